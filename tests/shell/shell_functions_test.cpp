// The functions the core's threads call on the shell: they return at once and
// leave the delegate state alone, the work runs on the main loop in the order
// of the calls, texts are copied; and the call-state handlers behind them as a
// table of call sequences and the hook state they leave.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ios_event.h"
#include "bridge/ios_tables.h"
#include "shell/shell_functions.h"
#include "deviceio/platform/ios_shell.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// Drives the shell functions from a second thread and directly, and compares the texts that
// recorders collect. A call such as ios_dial_number goes through the installed IosShell table, is
// posted to the main loop and ends there in the Shell delegate, which notes it in calls. Handlers
// also change the shared PhoneIosState, and their traces travel through the event ring to a core
// in the same process, where record_trace notes them. traces and platformMutes are globals because
// plain function pointers carry no object; SetUp empties both. Posted work stays queued until a
// test runs the loop.
std::vector<std::string> traces;
std::vector<int> platformMutes;

// The shell table's own mute (on Linux: the capture's).
void platform_mute(int mute)
{
    platformMutes.push_back(mute);
}

// The core's end of the ring with the trace handler recording.
void record_trace(ios_event* event)
{
    const char* t = event->get_string();
    traces.push_back(t ? t : "nil");
}

// The delegate as a recorder: one list for all functions, so a test sees the order across them. It
// has no lock; what another thread adds is read after that thread was joined.
struct Shell : UShellFunctions {
    std::vector<std::string> calls;
    std::thread::id addressBookThread;

    void ShellStopProximitySensor() override { calls.push_back("stop-proximity"); }
    void ShellUpdateProximitySensor() override { calls.push_back("update-proximity"); }
    void ShellCheckNotifyCall() override { calls.push_back("notify-call"); }
    void ShellCheckNotifyMessage() override { calls.push_back("notify-message"); }
    void ShellStartReachabilityTask() override { calls.push_back("reachability-task"); }
    void ShellIdleTimerDisabled(bool d) override { calls.push_back("idle-timer-disabled " + std::to_string(d)); }
    void ShellDialNumber(const std::string& n) override { calls.push_back("dialNumber " + n); }
    void ShellAudioFocus(bool loss) override { calls.push_back(loss ? "audioFocusLoss" : "audioFocusGain"); }
    void ShellAudioSessionActive(bool a) override
    {
        calls.push_back(a ? "onAudioSessionActive" : "onAudioSessionInactive");
    }
    void ShellAudioRouteChanged(const std::optional<IosUuid>& call, const std::string& device) override
    {
        // The first and last byte stand for the whole UUID: 0011...EEFF gives 0/255, which shows
        // that both ends were converted.
        calls.push_back("route " + std::string(call ? std::to_string((*call)[0]) + "/" + std::to_string((*call)[15]) : "none") +
                        " " + device);
    }
    void ShellMicrophoneMute(bool m) override { calls.push_back(m ? "setMicrophoneMute" : "setMicrophoneUnmute"); }
    // Runs on the thread that reports the change, so that thread's id is kept. The book is read as
    // a C string, so a test with a delegate has to pass a text.
    void ShellAddressBookChanged(void* book, void*, void*) override
    {
        addressBookThread = std::this_thread::get_id();
        calls.push_back("addressBookChanged " + std::string(static_cast<const char*>(book)));
    }

    // Joins the calls with " | " and empties the list, so the next Take shows later calls alone;
    // no calls give "".
    std::string Take()
    {
        std::string all;
        for (const std::string& c : calls) all += (all.empty() ? "" : " | ") + c;
        calls.clear();
        return all;
    }
};

class ShellFunctionsTest : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        traces.clear();
        // The loop includes entry IOS_EVENT_CALLS, hence the array's extra place. Working on a
        // copy keeps the trace handler set next out of the program's own table.
        for (unsigned i = 0; i <= IOS_EVENT_CALLS; i++) table[i] = ios_event_table[i];
        table[IOS_EVENT_TRC].handler = record_trace;
        ring = {slots.get(), &word, &ack};
        writer.reset(new IosEventWriter(table, IOS_EVENT_CALLS, ring));
        core.reset(new ios_event(ring));
        ASSERT_EQ(1, core->init(table, IOS_EVENT_CALLS));
        state.iomux = iomux;
        state.ios_event = writer.get();
        functions.reset(new ShellFunctions(state, &shell));
        installed = *ios_shell_linux();
        // Has to be set before FillShellTable: the filled table's mute still calls this one, as
        // the {7, 0} check below shows.
        installed.microphone_mute = platform_mute;
        platformMutes.clear();
        ShellFunctions::FillShellTable(&installed);
        ios_shell_install(&installed);
    }
    void TearDown() override
    {
        // The table goes first, so no ios_ call comes in through it during the teardown; functions
        // goes before the writer that state points to.
        ios_shell_install(nullptr);
        functions.reset();
        core.reset();
        writer.reset();
        LoopTest::TearDown();
    }
    // The traces that reached the core since the last call.
    std::vector<std::string> Traces()
    {
        while (!core->empty()) core->run_one();
        std::vector<std::string> out = traces;
        traces.clear();
        return out;
    }
    // Runs the main loop until everything posted so far has run.
    void RunPosted()
    {
        // Posted work runs in the order of the calls, so a Stop posted last ends the loop after
        // all that came before. It needs a delegate: without one Post returns false.
        ASSERT_TRUE(ShellFunctions::Post([this](ShellFunctions&) { Stop(); }));
        RunLoop();
    }

    LogCapture log;
    tag_ios_event_handler table[IOS_EVENT_CALLS + 1];
    std::unique_ptr<uint64_t[]> slots{new uint64_t[IOS_RING_SLOTS]()};
    std::atomic<uint32_t> word{0}, ack{0};
    IosRingMemory ring;
    std::unique_ptr<IosEventWriter> writer;
    std::unique_ptr<ios_event> core;
    PhoneIosState state;
    Shell shell;
    std::unique_ptr<ShellFunctions> functions;
    IosShell installed;
};

// The ten call-state flags, one letter each ("." when clear): off Hook,
// Speakerphone enabled, Muted, Dtmf, speakerphone switched (s), headset
// switched (h), Presentation, Locked, Restricted, Video.
std::string Flags(const PhoneIosState& s)
{
    std::string f;
    f += s.hookstateOffhook ? 'H' : '.';
    f += s.speakerphoneEnabled ? 'S' : '.';
    f += s.microphoneMuted ? 'M' : '.';
    f += s.dtmfActive ? 'D' : '.';
    f += s.speakerphoneSwitched ? 's' : '.';
    f += s.headsetSwitched ? 'h' : '.';
    f += s.callPresentation ? 'P' : '.';
    f += s.lockedPresentation ? 'L' : '.';
    f += s.restrictedUse ? 'R' : '.';
    f += s.videoUp ? 'V' : '.';
    return f;
}

// The reverse of Flags, with the same ten positions. The text needs ten characters, and a letter
// in the wrong place reads as clear: an h at index 4 sets nothing.
void SetFlags(PhoneIosState& s, const std::string& f)
{
    s.hookstateOffhook = f[0] == 'H';
    s.speakerphoneEnabled = f[1] == 'S';
    s.microphoneMuted = f[2] == 'M';
    s.dtmfActive = f[3] == 'D';
    s.speakerphoneSwitched = f[4] == 's';
    s.headsetSwitched = f[5] == 'h';
    s.callPresentation = f[6] == 'P';
    s.lockedPresentation = f[7] == 'L';
    s.restrictedUse = f[8] == 'R';
    s.videoUp = f[9] == 'V';
}

struct HookCase {
    const char* what;
    const char* before;
    std::vector<void (ShellFunctions::*)()> calls;
    const char* after;
    std::vector<std::string> traces;
    const char* shellCalls;
};

TEST_F(ShellFunctionsTest, CallStateHandlers)
{
    using F = ShellFunctions;
    // An ONHOOK trace is expected exactly where H goes from set to clear. In the row with three
    // calls, OnHandsetStart turns "......P..." into "H.........", OnHeadsetStart adds h, and
    // OnHandsetEnd then finds h set and keeps the hook. The ends are not alike: without its switch
    // OnSpeakerphoneEnd still clears R and updates the proximity sensor, while OnHeadsetEnd leaves
    // everything.
    const HookCase cases[] = {
        {"presentation starts", "..........", {&F::OnCallPresentationStart}, "......P...", {},
         "stop-proximity | notify-call | notify-message | reachability-task"},
        {"presentation while off hook goes on hook first", "HSMDsh....", {&F::OnCallPresentationStart}, "......P...",
         {"onCallPresentationStart: ONHOOK"}, "stop-proximity | notify-call | notify-message | reachability-task"},
        {"a second presentation changes only the switched flags", "...DshP...", {&F::OnCallPresentationStart},
         "...D..P...", {}, ""},
        {"a second presentation off hook also puts the call on hook", "HSMDshP...", {&F::OnCallPresentationStart},
         "......P...", {"onCallPresentationStart: ONHOOK"}, ""},
        {"presentation ends", "......PLR.", {&F::OnCallPresentationEnd}, "..........", {}, "update-proximity"},
        {"presentation end off hook", "HSMDshPLR.", {&F::OnCallPresentationEnd}, "..........",
         {"onCallPresentationEnd: ONHOOK"}, "update-proximity"},
        {"presentation end without presentation clears only the lock", "H......LR.", {&F::OnCallPresentationEnd},
         "H.......R.", {}, ""},
        {"handset takes the call", "......PL..", {&F::OnHandsetStart}, "H.........", {}, "update-proximity"},
        {"handset end puts it on hook", "HSMD....R.", {&F::OnHandsetEnd}, "..........", {"onHandsetEnd: ONHOOK"},
         "update-proximity"},
        {"handset end while the headset took over stays off hook", "......P...",
         {&F::OnHandsetStart, &F::OnHeadsetStart, &F::OnHandsetEnd}, "H....h....", {},
         "update-proximity | update-proximity | update-proximity"},
        {"speakerphone takes the call", ".....hPL..", {&F::OnSpeakerphoneStart}, "H...s.....", {}, "update-proximity"},
        {"speakerphone start twice", "H...s.....", {&F::OnSpeakerphoneStart}, "H...s.....", {}, ""},
        {"speakerphone end", "HSM.s...R.", {&F::OnSpeakerphoneEnd}, "..........", {"onSpeakerphoneEnd: ONHOOK"},
         "update-proximity"},
        {"speakerphone end without its switch keeps the hook", "H.......R.", {&F::OnSpeakerphoneEnd}, "H.........", {},
         "update-proximity"},
        {"headset takes the call from the speakerphone", "H...s.P...", {&F::OnHeadsetStart}, "H....h....", {},
         "update-proximity"},
        {"headset end", "HSMD.h..R.", {&F::OnHeadsetEnd}, "..........", {"onHeadsetEnd: ONHOOK"}, "update-proximity"},
        {"headset end not off hook changes nothing", ".....h..R.", {&F::OnHeadsetEnd}, ".....h..R.", {}, ""},
        {"headset end without its switch changes nothing", "H.......R.", {&F::OnHeadsetEnd}, "H.......R.", {}, ""},
        {"video keeps the screen on", "..........", {&F::OnVideoStart}, ".........V", {}, "idle-timer-disabled 1"},
        {"video ends", ".........V", {&F::OnVideoEnd}, "..........", {}, "idle-timer-disabled 0"},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigned in place, because functions works on this very object. The reset also
        // overwrites the loop and writer pointers, so both are set again before a handler runs.
        state = PhoneIosState();
        state.iomux = iomux;
        state.ios_event = writer.get();
        SetFlags(state, c.before);
        shell.calls.clear();
        for (auto m : c.calls) (functions.get()->*m)();
        EXPECT_EQ(c.after, Flags(state));
        // Traces drains the ring for rows without traces too, so nothing is left over for the next
        // row.
        EXPECT_EQ(c.traces, Traces());
        EXPECT_EQ(c.shellCalls, shell.Take());
    }
}

TEST_F(ShellFunctionsTest, FunctionsHopToTheMainLoopInOrder)
{
    const char* addressBook = "book";
    // The thread is joined before the loop runs, so a call that waited for the main loop would
    // hang the test there.
    std::thread caller([&] {
        // Texts are the caller's to free as soon as the call returns.
        char* number = strdup("+4930123");
        char* uuid = strdup("00112233445566778899AABBCCDDEEFF");
        char* device = strdup("Speaker");
        ios_call_presentation_start();
        ios_headset_start();
        ios_dial_number(number);
        ios_audio_route_changed(uuid, device);
        // Overwritten before the free, so a pointer kept instead of a copy would show up as x's in
        // the delegate's texts.
        memset(number, 'x', strlen(number));
        memset(device, 'x', strlen(device));
        free(number);
        free(uuid);
        free(device);
        // Neither the text "null" nor a null pointer is a UUID; both give "route none".
        ios_audio_route_changed("null", "Receiver");
        ios_audio_route_changed(nullptr, "Receiver");
        // 7 counts as mute: the platform gets the number unchanged, the delegate just true.
        ios_microphone_mute(7);
        ios_microphone_mute(0);
        ios_audio_focus(2);
        ios_audio_focus(0);
        ios_audio_session_active(1);
        ios_audio_session_active(0);
        // These two leave no entry in the delegate's list below.
        ios_communication_start();
        ios_communication_end();
        ShellFunctions::VideoStart();
        ios_handset_start();
        ios_handset_end();
        ios_address_book_changed(const_cast<char*>(addressBook), nullptr, nullptr);
    });
    caller.join();
    // Only the address-book callback and the platform's own mute ran, on the
    // caller's thread.
    EXPECT_EQ("addressBookChanged book", shell.Take());
    EXPECT_EQ((std::vector<int>{7, 0}), platformMutes);
    EXPECT_NE(std::this_thread::get_id(), shell.addressBookThread);
    // The presentation and headset calls were made, but their handlers still wait in the queue, so
    // no flag is set yet.
    EXPECT_EQ("..........", Flags(state));

    RunPosted();
    EXPECT_EQ("stop-proximity | notify-call | notify-message | reachability-task | update-proximity | "
              "dialNumber +4930123 | route 0/255 Speaker | route none Receiver | route none Receiver | "
              "setMicrophoneMute | setMicrophoneUnmute | audioFocusLoss | audioFocusGain | onAudioSessionActive | "
              "onAudioSessionInactive | idle-timer-disabled 1 | update-proximity | update-proximity",
              shell.Take());
    // The headset took the call; the handset's end leaves it off hook.
    EXPECT_EQ("H....h...V", Flags(state));
}

TEST_F(ShellFunctionsTest, WithoutDelegateCallsAreDropped)
{
    ios_headset_start();
    functions.reset();
    EXPECT_FALSE(ShellFunctions::Post([](ShellFunctions&) { ADD_FAILURE() << "ran without a delegate"; }));
    ios_dial_number("100");
    // The null book does not get as far as Shell, which would read it as text.
    ios_address_book_changed(nullptr, nullptr, nullptr);
    EXPECT_TRUE(log.Has("shell function dropped: no delegate"));
    // The loop has nothing left to run: what was posted went with the delegate.
    TimerFn end([this](ITimer*) { Stop(); });
    // RunPosted would fail without a delegate, so a timer ends the loop. Its 20 ms give left-over
    // work the chance to run and set H and h.
    ITimer timer(iomux, &end);
    timer.Start(20);
    RunLoop();
    EXPECT_EQ("", shell.Take());
    EXPECT_EQ("..........", Flags(state));
}

TEST(CallIdText, OnlyThirtyTwoHexDigitsMakeAUuid)
{
    // The rejected texts have 31 or 33 digits, dashes, a g among 32 characters, or no digits at
    // all; upper and lower case both pass.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"00112233445566778899aabbccddeeff", true},
        {"00112233445566778899AABBCCDDEEFF", true},
        {"00112233445566778899aabbccddeef", false},
        {"00112233445566778899aabbccddeeff0", false},
        {"00112233-4455-6677-8899-aabbccddeeff", false},
        {"0011223344556677889gaabbccddeeff", false},
        {"null", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "nullptr");
        std::optional<IosUuid> id = ios_uuid_with_string(c.text);
        ASSERT_EQ(c.valid, id.has_value());
        // Each byte is its index times 0x11: byte 1 is 0x11, byte 10 is 0xAA, byte 15 is 0xFF. For
        // a rejected text id is empty and the loop does not start.
        for (size_t i = 0; id && i < 16; i++) EXPECT_EQ(uint8_t(i * 0x11), (*id)[i]);
    }
}

}  // namespace
