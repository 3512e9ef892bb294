/*
 * Turns plain function calls made on the core's threads into work on the main loop. A call passes
 * through post into the receiver's queue; the loop then runs IoExec, which hands each queued
 * function the ShellFunctions object. The handlers behind it keep the call state in PhoneIosState
 * and ask UShellFunctions for the sensor, notification and screen work that follows. Receiver and
 * queue are shared between threads under one process-wide mutex, and queued functions run with it
 * released.
 */
#include "shell/shell_functions.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "bridge/ios_data.h"
#include "bridge/ios_event.h"
#include "bridge/ios_tables.h"
#include "bridge/platform/ios_shell_hooks.h"
#include "deviceio/platform/ios_shell.h"
#include "runtime/debug.h"

namespace {

// Guards the receiver and its queue: the core's threads post while the main
// loop runs the queue and the delegate may go away.
std::mutex lock;
// Null while no delegate listens: calls are then dropped with a log line, not kept for a later
// receiver.
ShellFunctions* receiver = nullptr;
// The thread that built the receiver. Post takes it for the loop's thread, so a ShellFunctions
// object has to be constructed on the thread that runs the loop.
std::thread::id loopThread;
// The table's own mute entry from before FillShellTable: on Linux it is what
// mutes the capture, so it keeps running on the caller's thread.
std::atomic<void (*)(int)> platformMute{nullptr};

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void post(std::function<void(ShellFunctions&)> work)
{
    if (!ShellFunctions::Post(std::move(work))) debug->printf("shell function dropped: no delegate");
}

}  // namespace

std::optional<IosUuid> ios_uuid_with_string(const char* text)
{
    if (!text) return std::nullopt;
    IosUuid id{};
    size_t i = 0;
    for (; text[i]; i++) {
        // Checked before the store: 32 digits fill indexes 0 to 15, and a 33rd would go to index
        // 16.
        if (i >= 32) return std::nullopt;
        int v = hex_digit(text[i]);
        if (v < 0) return std::nullopt;
        // Two digits make a byte, high half first: for "4f", i = 0 stores 0x40 and i = 1 adds
        // 0x0f, giving 0x4f. The OR relies on id starting out zeroed.
        id[i / 2] = uint8_t(id[i / 2] | (i % 2 ? v : v << 4));
    }
    if (i != 32) return std::nullopt;
    return id;
}

ShellFunctions::ShellFunctions(PhoneIosState& state, UShellFunctions* user) : state(state), user(user)
{
    std::lock_guard<std::mutex> g(lock);
    receiver = this;
    loopThread = std::this_thread::get_id();
    // The hooks are static and find the object through the receiver, so they stay callable after
    // it is destroyed; their calls are then dropped.
    ios_shell_video_hooks_install(&ShellFunctions::VideoStart, &ShellFunctions::VideoEnd);
}

ShellFunctions::~ShellFunctions()
{
    {
        std::lock_guard<std::mutex> g(lock);
        // A newer object may have taken over as receiver, and its registration must survive the
        // end of the older one.
        if (receiver == this) receiver = nullptr;
        work.clear();
    }
    // Comes after the receiver is cleared: Post can no longer request a run for this object, so
    // none follows the cancelled one.
    if (state.iomux) state.iomux->CancelSetExec(this);
}

bool ShellFunctions::Post(std::function<void(ShellFunctions&)> fn)
{
    std::lock_guard<std::mutex> g(lock);
    if (!receiver || !receiver->state.iomux) return false;
    receiver->work.push_back(std::move(fn));
    // The request is made under the mutex, so that the receiver cannot be destroyed between the
    // check above and this call.
    if (std::this_thread::get_id() == loopThread) receiver->state.iomux->SetExec(receiver, nullptr);
    else receiver->state.iomux->SetExecLocked(receiver, nullptr);
    return true;
}

void ShellFunctions::IoExec(void*)
{
    // Posts from other threads may be merged into one run: run all waiting.
    for (;;) {
        std::function<void(ShellFunctions&)> fn;
        {
            std::lock_guard<std::mutex> g(lock);
            if (work.empty()) return;
            fn = std::move(work.front());
            work.pop_front();
        }
        // Runs without the mutex, because a queued function may itself call Post, which locks it,
        // and std::mutex is not recursive. Work posted that way is picked up by this same loop.
        fn(*this);
    }
}

void ShellFunctions::FillShellTable(IosShell* table)
{
    // Lambdas without captures convert to the table's plain function pointers, so the object is
    // looked up at call time and not bound here.
    table->call_presentation_start = [] { post([](ShellFunctions& s) { s.OnCallPresentationStart(); }); };
    table->call_presentation_end = [] { post([](ShellFunctions& s) { s.OnCallPresentationEnd(); }); };
    table->handset_start = [] { post([](ShellFunctions& s) { s.OnHandsetStart(); }); };
    table->handset_end = [] { post([](ShellFunctions& s) { s.OnHandsetEnd(); }); };
    table->speakerphone_start = [] { post([](ShellFunctions& s) { s.OnSpeakerphoneStart(); }); };
    table->speakerphone_end = [] { post([](ShellFunctions& s) { s.OnSpeakerphoneEnd(); }); };
    table->headset_start = [] { post([](ShellFunctions& s) { s.OnHeadsetStart(); }); };
    table->headset_end = [] { post([](ShellFunctions& s) { s.OnHeadsetEnd(); }); };
    void (*mute)(int) = [](int m) {
        if (auto f = platformMute.load()) f(m);
        post([on = m != 0](ShellFunctions& s) { s.User()->ShellMicrophoneMute(on); });
    };
    // On a second fill the entry is already this one; saving it as platformMute would make mute
    // call itself without end.
    if (table->microphone_mute != mute) platformMute = table->microphone_mute;
    table->microphone_mute = mute;
}

void ShellFunctions::VideoStart()
{
    post([](ShellFunctions& s) { s.OnVideoStart(); });
}

void ShellFunctions::VideoEnd()
{
    post([](ShellFunctions& s) { s.OnVideoEnd(); });
}

void ShellFunctions::Trace(const char16_t* line)
{
    if (state.ios_event) state.ios_event->enqueue(IOS_EVENT_TRC, {line});
}

// The call went on hook: the hook state and what goes with it are cleared.
void ShellFunctions::OnHook(const char16_t* line)
{
    state.hookstateOffhook = false;
    state.speakerphoneEnabled = false;
    state.microphoneMuted = false;
    Trace(line);
    state.dtmfActive = false;
}

void ShellFunctions::OnCallPresentationStart()
{
    // A call still marked off hook is ended first, so that the new presentation does not inherit
    // its mute, speakerphone or hook state.
    if (state.hookstateOffhook) OnHook(u"onCallPresentationStart: ONHOOK");
    state.speakerphoneSwitched = false;
    state.headsetSwitched = false;
    // A repeated start ends here, so the sensor, the notifications and the background task are
    // triggered once per presentation.
    if (state.callPresentation) return;
    state.callPresentation = true;
    state.dtmfActive = false;
    user->ShellStopProximitySensor();
    user->ShellCheckNotifyCall();
    user->ShellCheckNotifyMessage();
    user->ShellStartReachabilityTask();
}

void ShellFunctions::OnCallPresentationEnd()
{
    state.lockedPresentation = false;
    // An answered call leaves here: the handset, speakerphone and headset starts have already
    // cleared callPresentation, so the end of the presentation does not put that call on hook.
    if (!state.callPresentation) return;
    state.callPresentation = false;
    if (state.hookstateOffhook) {
        state.headsetSwitched = false;
        state.speakerphoneSwitched = false;
        OnHook(u"onCallPresentationEnd: ONHOOK");
    }
    // No calls or messages are left to display on this platform.
    state.restrictedUse = false;
    user->ShellUpdateProximitySensor();
}

void ShellFunctions::OnHandsetStart()
{
    state.callPresentation = false;
    state.lockedPresentation = false;
    state.hookstateOffhook = true;
    user->ShellUpdateProximitySensor();
}

void ShellFunctions::OnHandsetEnd()
{
    // Headset or speakerphone took the call over: it stays off hook.
    if (state.hookstateOffhook && !state.headsetSwitched && !state.speakerphoneSwitched)
        OnHook(u"onHandsetEnd: ONHOOK");
    state.restrictedUse = false;
    user->ShellUpdateProximitySensor();
}

void ShellFunctions::OnSpeakerphoneStart()
{
    state.callPresentation = false;
    state.lockedPresentation = false;
    // Clearing the other device's flag lets a call move over: after headset, then speakerphone, a
    // late OnHeadsetEnd finds headsetSwitched false and returns, leaving the call off hook.
    state.headsetSwitched = false;
    if (state.speakerphoneSwitched) return;
    state.hookstateOffhook = true;
    state.speakerphoneSwitched = true;
    user->ShellUpdateProximitySensor();
}

void ShellFunctions::OnSpeakerphoneEnd()
{
    // If the headset has taken over, OnHeadsetStart has cleared speakerphoneSwitched and the call
    // stays off hook; the sensor is still updated below.
    if (state.speakerphoneSwitched && state.hookstateOffhook) {
        state.speakerphoneSwitched = false;
        OnHook(u"onSpeakerphoneEnd: ONHOOK");
    }
    state.restrictedUse = false;
    user->ShellUpdateProximitySensor();
}

void ShellFunctions::OnHeadsetStart()
{
    state.callPresentation = false;
    state.lockedPresentation = false;
    state.speakerphoneSwitched = false;
    if (state.headsetSwitched) return;
    state.hookstateOffhook = true;
    state.headsetSwitched = true;
    user->ShellUpdateProximitySensor();
}

void ShellFunctions::OnHeadsetEnd()
{
    // Acts only while the headset still holds the call. For handset, then headset, OnHandsetEnd
    // leaves the call up because headsetSwitched is set, and this end is what puts it on hook.
    if (!state.headsetSwitched || !state.hookstateOffhook) return;
    state.headsetSwitched = false;
    OnHook(u"onHeadsetEnd: ONHOOK");
    state.restrictedUse = false;
    user->ShellUpdateProximitySensor();
}

// The screen stays on while video runs.
void ShellFunctions::OnVideoStart()
{
    state.videoUp = true;
    user->ShellIdleTimerDisabled(true);
}

void ShellFunctions::OnVideoEnd()
{
    state.videoUp = false;
    user->ShellIdleTimerDisabled(false);
}

// ---- the functions of the core's threads ----

void ios_dial_number(const char* number)
{
    // A null number arrives as an empty string, since a std::string must not be built from a null
    // pointer.
    post([n = std::string(number ? number : "")](ShellFunctions& s) { s.User()->ShellDialNumber(n); });
}

void ios_communication_start()
{
    post([](ShellFunctions& s) { s.OnCommunicationStart(); });
}

void ios_communication_end()
{
    post([](ShellFunctions& s) { s.OnCommunicationEnd(); });
}

void ios_audio_focus(int loss)
{
    post([on = loss != 0](ShellFunctions& s) { s.User()->ShellAudioFocus(on); });
}

void ios_audio_session_active(int active)
{
    post([on = active != 0](ShellFunctions& s) { s.User()->ShellAudioSessionActive(on); });
}

void ios_audio_route_changed(const char* uuid, const char* device)
{
    // Converted here, so that only the copy travels.
    std::optional<IosUuid> call = ios_uuid_with_string(uuid);
    // A missing device becomes an empty string and a malformed call id an empty optional; the
    // route change is handed on in both cases.
    post([call, d = std::string(device ? device : "")](ShellFunctions& s) { s.User()->ShellAudioRouteChanged(call, d); });
}

void ios_address_book_changed(void* book, void* info, void* context)
{
    std::unique_lock<std::mutex> g(lock);
    UShellFunctions* user = receiver ? receiver->User() : nullptr;
    g.unlock();
    if (user) user->ShellAddressBookChanged(book, info, context);
}
