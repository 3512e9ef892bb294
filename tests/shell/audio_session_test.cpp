// The Linux audio session: USB sound cards as ports that come and go with
// their device nodes (route changes on the loop), the route the settings
// give, and failures injected into the setters.
#include "shell/platform/audio_session.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/loop_thread.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// Turns each callback into a line of text in arrival order, so a test can check the order, the
// kind and the count of notifications by comparing vectors of strings.
struct Observer : UAudioSessionObserver {
    std::vector<std::string> notes;
    void AudioSessionInterruption(int type) override { notes.push_back("interruption " + std::to_string(type)); }
    void AudioSessionRouteChange(AudioRouteChangeReason reason) override
    {
        notes.push_back("route " + std::to_string(int(reason)));
    }
    void AudioSessionMediaServicesReset() override { notes.push_back("reset"); }
};

std::vector<std::string> Uids(const std::vector<AudioPort>& ports)
{
    std::vector<std::string> out;
    for (const AudioPort& p : ports) out.push_back(p.uid);
    return out;
}

// Formatted the same way as AudioSessionRouteChange above, so the comparison holds whatever
// integers the enum values have.
const std::string NEW_DEVICE = "route " + std::to_string(int(AudioRouteChangeReason::NewDeviceAvailable));
const std::string OLD_DEVICE = "route " + std::to_string(int(AudioRouteChangeReason::OldDeviceUnavailable));

}  // namespace

// Only USB cards that capture are ports; plugging one moves the route to it
// and is a route change, unplugging it moves the route back.
TEST(AudioSession, UsbSoundCardsAreRouteChanges)
{
    // mkdtemp writes the final name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ordalis-snd-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string snd = root + "/snd", proc = root + "/asound";
    auto card = [&](int n, bool usb, const char* id) {
        std::string d = proc + "/card" + std::to_string(n);
        mkdir(d.c_str(), 0700);
        std::ofstream(d + "/id") << id << "\n";
        if (usb) std::ofstream(d + "/usbid") << "0d8c:0014\n";
    };
    mkdir(snd.c_str(), 0700);
    mkdir(proc.c_str(), 0700);
    // Each card tests one condition: card 0 captures but is not USB, card 3 is USB but has only a
    // playback node, and card 1 meets both. So hw:1 is the one card expected beside the built-in
    // microphone.
    card(0, false, "PCH");
    card(1, true, "Headset");
    card(3, true, "Speakers");
    for (const char* node : { "pcmC0D0c", "pcmC0D0p", "pcmC1D0c", "pcmC1D0p", "pcmC3D0p", "controlC1" })
        std::ofstream(snd + "/" + node);

    testloop::LoopThread loop;
    AudioSession session;
    Observer observer;
    // The observer is added before the watch starts, because card 1 is already present and its
    // arrival must be recorded too.
    loop.Run([&] {
        session.SetLoop(loop.iomux);
        session.AddObserver(&observer);
        session.WatchSoundCards(snd, proc);
    });
    std::vector<AudioPort> inputs = session.AvailableInputs();
    ASSERT_EQ(Uids(inputs), (std::vector<std::string>{ "Built-In Microphone", "hw:1" }));
    EXPECT_EQ(inputs[1].type, AudioPortType::USBAudio);
    EXPECT_EQ(inputs[1].name, "Headset");
    EXPECT_EQ(inputs[1].pcm, "plughw:1");
    // Compares the whole list, so a notification for card 0 or card 3 would fail the test as
    // surely as a missing one for card 1.
    ASSERT_TRUE(loop.WaitFor([&] { return observer.notes == std::vector<std::string>{ NEW_DEVICE }; }));

    // The description is written before the device node, so it can already be read when the node's
    // appearance is noticed.
    card(2, true, "Dock");
    std::ofstream(snd + "/pcmC2D0c");
    ASSERT_TRUE(loop.WaitFor([&] { return observer.notes.size() == 2; }));
    EXPECT_EQ(observer.notes[1], NEW_DEVICE);
    auto route = session.CurrentRoute();
    ASSERT_TRUE(route);
    EXPECT_EQ(Uids(route->inputs), std::vector<std::string>{ "hw:2" });
    // Card 2 got only a capture node, yet the output is expected to move to it together with the
    // input.
    EXPECT_EQ(Uids(route->outputs), std::vector<std::string>{ "hw:2" });

    // Only the node goes; the card2 directory stays under proc. The node alone decides presence,
    // and the route returns to the USB card still attached, not to the built-in microphone.
    unlink((snd + "/pcmC2D0c").c_str());
    ASSERT_TRUE(loop.WaitFor([&] { return observer.notes.size() == 3; }));
    EXPECT_EQ(observer.notes[2], OLD_DEVICE);
    EXPECT_EQ(Uids(session.CurrentRoute()->inputs), std::vector<std::string>{ "hw:1" });

    // A node of a card that does not capture changes nothing.
    std::ofstream(snd + "/pcmC3D1p");
    // Card 1 keeps its capture node, so losing the playback node must not count as the port going
    // away.
    unlink((snd + "/pcmC1D0p").c_str());
    loop.Run([] {});
    // There is no event to wait for when nothing should happen, so the test gives a stray
    // notification 200 ms to arrive before it counts.
    usleep(200000);
    loop.Run([&] { EXPECT_EQ(observer.notes.size(), 3u); });
    // The observer is declared after the session and so is destroyed first; it has to be removed
    // while both still exist.
    loop.Run([&] {
        session.RemoveObserver(&observer);
        session.SetLoop(nullptr);
    });
    std::system(("rm -rf " + root).c_str());
}

TEST(AudioSession, RouteFollowsPreferenceAndOverride)
{
    AudioSession s;
    AudioPort bt{ AudioPortType::BluetoothHFP, "bt", "Car kit", false, "" };
    AudioPort phones{ AudioPortType::Headphones, "phones", "Headphones", false, "" };
    AudioPort mic{ AudioPortType::BuiltInMic, "Built-In Microphone", "", false, "" };
    AudioPort absent{ AudioPortType::USBAudio, "gone", "", false, "" };
    // The rows share one session and run in order, each starting from the ports, preference and
    // override the previous rows left. Moving or removing a row changes what the later ones should
    // expect.
    struct Case {
        const char* name;
        std::function<int()> act;
        int result;
        std::vector<std::string> inputs, outputs;
    } cases[] = {
        { "built-in", [] { return 0; }, 0, { "Built-In Microphone" }, { "Built-In Receiver" } },
        { "a device attached takes the route",
          [&] {
              s.AttachPort(bt);
              return 0;
          },
          0,
          { "bt" },
          { "bt" } },
        { "headphones only play",
          [&] {
              // bt stays attached although it loses the route, which is why the next row can
              // prefer it.
              s.AttachPort(phones);
              return 0;
          },
          0,
          { "Built-In Microphone" },
          { "phones" } },
        { "preferring a port", [&] { return s.SetPreferredInput(&bt); }, 0, { "bt" }, { "bt" } },
        { "preferring an absent port fails",
          [&] { return s.SetPreferredInput(&absent); },
          AUDIO_SESSION_ERR_BAD_PARAM,
          { "bt" },
          { "bt" } },
        { "the loudspeaker override",
          [&] { return s.OverrideOutputAudioPort(true); },
          0,
          { "Built-In Microphone" },
          { "Built-In Speaker" } },
        { "a failing override changes nothing",
          [&] {
              // The injected code must come back unchanged from the setter, and the route must
              // still show the speaker although the call asked to turn the override off.
              s.Fail(AudioSession::Step::OverrideOutput, 561017449);
              return s.OverrideOutputAudioPort(false);
          },
          561017449,
          { "Built-In Microphone" },
          { "Built-In Speaker" } },
        { "preferring the microphone ends the override",
          [&] {
              // The failure injected by the previous row is dropped first. The headphones are
              // still attached here, yet choosing the built-in microphone brings the output to the
              // receiver and not to them.
              s.ClearFailures();
              return s.SetPreferredInput(&mic);
          },
          0,
          { "Built-In Microphone" },
          { "Built-In Receiver" } },
        { "the preferred port going away",
          [&] {
              // bt is made the preferred port again so that detaching it removes the port in use.
              // The output then falls to the headphones attached earlier, and the input to the
              // microphone, since headphones only play.
              s.SetPreferredInput(&bt);
              s.DetachPort("bt");
              return 0;
          },
          0,
          { "Built-In Microphone" },
          { "phones" } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.act(), c.result) << c.name;
        auto route = s.CurrentRoute();
        ASSERT_TRUE(route) << c.name;
        EXPECT_EQ(Uids(route->inputs), c.inputs) << c.name;
        EXPECT_EQ(Uids(route->outputs), c.outputs) << c.name;
    }
    // Comes last because the loop above requires a route after every row.
    s.SetRouteMissing(true);
    EXPECT_FALSE(s.CurrentRoute());
}

TEST(AudioSession, InjectedFailuresLeaveSettingsAlone)
{
    AudioSession s;
    // These starting values differ from the ones the failing calls pass, so a setter that stored
    // its argument before failing would show up as 48000 instead of 16000, or 0.01 instead of
    // 0.02.
    ASSERT_EQ(s.SetPreferredSampleRate(16000), 0);
    ASSERT_EQ(s.SetPreferredIOBufferDuration(0.02), 0);
    struct Case {
        AudioSession::Step step;
        std::function<int()> act;
    } cases[] = {
        { AudioSession::Step::Activate, [&] { return s.SetActive(true); } },
        { AudioSession::Step::SampleRate, [&] { return s.SetPreferredSampleRate(48000); } },
        { AudioSession::Step::BufferDuration, [&] { return s.SetPreferredIOBufferDuration(0.01); } },
        { AudioSession::Step::Category, [&] { return s.SetCategory(AudioSession::CategoryPlayAndRecord); } },
        { AudioSession::Step::LegacyOverride, [&] { return s.SetLegacyOverrideSpeaker(true); } },
    };
    for (const Case& c : cases) {
        s.Fail(c.step, 1718449215);
        EXPECT_EQ(c.act(), 1718449215);
        // A code of 0 disarms the step, so each case runs with its own failure only.
        s.Fail(c.step, 0);
    }
    AudioSession::Settings got = s.Current();
    EXPECT_FALSE(got.active);
    EXPECT_EQ(got.sampleRate, 16000);
    EXPECT_EQ(got.bufferDuration, 0.02);
    EXPECT_EQ(got.category, AudioSession::CategoryNone);
    EXPECT_FALSE(got.legacySpeaker);
    // No failure is injected at this point: a rate of 0 is refused by the setter's own check.
    EXPECT_EQ(s.SetPreferredSampleRate(0), AUDIO_SESSION_ERR_BAD_PARAM);

    unsigned id = 0;
    EXPECT_EQ(s.CreateSystemSound("/nonexistent/tone.wav", &id), AUDIO_SESSION_ERR_NO_FILE);
    EXPECT_EQ(id, 0u);
}
