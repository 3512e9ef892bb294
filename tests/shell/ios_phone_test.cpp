// The shell's audio session keeper over the session model on a real loop:
// device selection and the device list as tables, the delayed route reports,
// session set-up failures, tones through alsa-lib's file plugin and the tone
// lookup of the call screen.
#include "shell/ios_phone.h"

#include "deviceio/platform/linux_audio.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/loop_thread.h"
#include "tests/client/wav_tone.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// The display name is derived from the UID, so Port(type, "car") is listed as "name of car"; the
// expected strings of the device list tests rely on that form.
AudioPort Port(AudioPortType type, const char* uid, bool voice = false, const char* pcm = "")
{
    return AudioPort{ type, uid, std::string("name of ") + uid, voice, pcm };
}

const AudioPort CAR = Port(AudioPortType::CarAudio, "car");
const AudioPort BT = Port(AudioPortType::BluetoothHFP, "bt");
// The PCM name "ext" must match the pcm.ext entry that SetUpTestSuite writes. That entry is what
// makes a tone on this port land in ext.raw instead of out.raw.
const AudioPort USB = Port(AudioPortType::USBAudio, "usb", false, "ext");
// Written out instead of built with Port because the name has to stay empty. The UID "Built-In
// Microphone" is the string that Settings::preferredInput and the "setPreferredInput" log line
// show when this port is preferred.
const AudioPort MIC_PREFERENCE = { AudioPortType::BuiltInMic, "Built-In Microphone", "", false, "" };

// Turns each callback into a line of text with its argument, so a test can compare kind, value and
// order of the calls in one vector comparison.
struct Recorder : UIosPhone {
    std::vector<std::string> calls;
    // Runs parallel to calls: the index that Find returns also picks the time of that call. A test
    // that clears calls alone must not use times afterwards.
    std::vector<std::chrono::steady_clock::time_point> times;
    void Add(const std::string& s)
    {
        calls.push_back(s);
        times.push_back(std::chrono::steady_clock::now());
    }
    void IosPhoneAudioFocus(int loss) override { Add("focus " + std::to_string(loss)); }
    void IosPhoneSessionActive(int active) override { Add("active " + std::to_string(active)); }
    void IosPhoneRouteChanged(const std::string& device) override { Add("route " + device); }
    void IosPhoneSetAudioUnitRunning(int running) override { Add("running " + std::to_string(running)); }
    void IosPhoneRequestUpdateDsp() override { Add("update dsp"); }
    // Gives the index of the first equal line, or -1. A repeated call is therefore not visible
    // here; tests that care about repeats count the lines or clear them first.
    int Find(const std::string& s) const
    {
        for (size_t i = 0; i < calls.size(); i++)
            if (calls[i] == s) return int(i);
        return -1;
    }
};

}  // namespace

// alsa-lib reads its configuration once per process: the default PCM and an
// external port's PCM ("ext") are files of this folder.
class IosPhoneTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/ordalis-phone-XXXXXX";
        dir = mkdtemp(tmpl);
        // The file plugin writes the samples to a raw file while its slave, the null PCM, discards
        // them. Playback thus needs no sound hardware, and the tests can compare the output sample
        // by sample.
        std::ofstream(dir + "/.asoundrc") << "pcm.!default { type file slave.pcm \"null\" file \"" << dir
                                          << "/out.raw\" format \"raw\" }\n"
                                             "pcm.ext { type file slave.pcm \"null\" file \""
                                          << dir << "/ext.raw\" format \"raw\" }\n";
        // These have to be set before alsa-lib is first used in the process. HOME leads it to the
        // .asoundrc above, and the two variables removed next could bring in configuration from
        // elsewhere.
        setenv("HOME", dir.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("ALSA_CONFIG_PATH");
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }

    void SetUp() override
    {
        loop.reset(new testloop::LoopThread);
        iomux = loop->iomux;
        // Session and keeper are built on the loop thread. The session gets its loop before the
        // keeper is constructed over it, and the keeper holds on to both the recorder and the
        // session, so both must outlive it.
        loop->Run([&] {
            session.reset(new AudioSession);
            session->SetLoop(iomux);
            phone.reset(new IosPhone(iomux, &recorder, *session));
        });
    }
    void TearDown() override
    {
        // The keeper goes before the session it was built over, and the loop goes last because
        // both are destroyed on its thread.
        loop->Run([&] {
            phone.reset();
            session.reset();
        });
        loop.reset();
    }
    // A fresh session and keeper.
    void Renew()
    {
        // The old keeper has to be gone before session.reset deletes the session under it. The
        // loop and the recorder are kept, so calls recorded earlier in the same test are still in
        // the recorder.
        loop->Run([&] {
            phone.reset();
            session.reset(new AudioSession);
            session->SetLoop(iomux);
            phone.reset(new IosPhone(iomux, &recorder, *session));
        });
    }

    bool RunUntil(const std::function<bool()>& pred, unsigned ms = 20000) { return loop->WaitFor(pred, ms); }
    // Sleeps on the test thread while the loop thread goes on working. Tests use it to show that
    // nothing more happens, where there is no condition to wait for.
    void RunFor(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // A selection, run to its end on the loop.
    void Select(const char* name, LogCapture& log)
    {
        // The selection finishes on the loop after set_device has returned, so its end is
        // recognised by one more log line than before. With an earlier selection in the same log
        // the wait is for the second line, not for the one already there. A failed ASSERT leaves
        // only this helper; the calling test continues.
        size_t before = Count(log, "setAudioSessionDevice ");
        phone->set_device(name);
        ASSERT_TRUE(RunUntil([&] { return Count(log, "setAudioSessionDevice ") > before; })) << log.Text();
    }
    static size_t Count(const LogCapture& log, const std::string& what)
    {
        std::string text = log.Text();
        size_t n = 0;
        // Counts occurrences of the substring, not whole lines, so "setPreferredInput" matches the
        // line of whichever port was preferred.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }

    std::unique_ptr<testloop::LoopThread> loop;
    static std::string dir;
    IIoMux* iomux = nullptr;
    Recorder recorder;
    std::unique_ptr<AudioSession> session;
    std::unique_ptr<IosPhone> phone;
};
std::string IosPhoneTest::dir;

TEST(IosPhonePortRank, RanksOfEveryPortType)
{
    // Voice processing adds one to a listed type and never lifts it past the next type: Bluetooth
    // HFP with voice is 6, still below plain USB at 7. Types of rank 0 stay at 0 even with voice
    // processing.
    struct Case {
        AudioPortType type;
        unsigned plain, voice;
    } cases[] = {
        { AudioPortType::CarAudio, 9, 10 },      { AudioPortType::USBAudio, 7, 8 },
        { AudioPortType::BluetoothHFP, 5, 6 },   { AudioPortType::BluetoothA2DP, 3, 4 },
        { AudioPortType::BluetoothLE, 1, 2 },    { AudioPortType::BuiltInReceiver, 0, 0 },
        { AudioPortType::BuiltInSpeaker, 0, 0 }, { AudioPortType::BuiltInMic, 0, 0 },
        { AudioPortType::HeadsetMic, 0, 0 },     { AudioPortType::Headphones, 0, 0 },
        { AudioPortType::AirPlay, 0, 0 },
    };
    for (const Case& c : cases) {
        AudioPort p = Port(c.type, "x");
        EXPECT_EQ(ios_phone_port_rank(&p), c.plain) << audio_port_type_name(c.type);
        p.voiceProcessing = true;
        EXPECT_EQ(ios_phone_port_rank(&p), c.voice) << audio_port_type_name(c.type);
    }
    // A null port is a valid argument and ranks like a port that can't be chosen.
    EXPECT_EQ(ios_phone_port_rank(nullptr), 0u);
}

TEST_F(IosPhoneTest, DeviceListsInRankOrder)
{
    // The two built-in entries come first in every case, then the external ports by falling rank.
    // Plain USB is 7 and HFP with voice processing 6, so "bv" follows both USB ports, while "u2"
    // stays ahead of "u1" because it was attached first. Without input selection one general
    // "Headset" entry replaces the separate ports.
    struct Case {
        const char* name;
        std::vector<AudioPort> attached;  // in platform order
        bool canSelect;
        std::vector<std::string> expected;  // id name handsfree external voice
    } cases[] = {
        { "car 9 and Bluetooth 5",
          { BT, CAR },
          true,
          { "Handset Handset 0 0 1", "Handsfree Handsfree 1 0 1", "car name of car 0 1 1", "bt name of bt 0 1 0" } },
        { "equal ranks keep the platform order, voice processing ranks higher",
          { Port(AudioPortType::USBAudio, "u2"), Port(AudioPortType::USBAudio, "u1"),
            Port(AudioPortType::BluetoothHFP, "bv", true) },
          true,
          { "Handset Handset 0 0 1", "Handsfree Handsfree 1 0 1", "u2 name of u2 0 1 0", "u1 name of u1 0 1 0",
            "bv name of bv 0 1 1" } },
        { "rank 0 is not listed",
          { Port(AudioPortType::HeadsetMic, "wired") },
          true,
          { "Handset Handset 0 0 1", "Handsfree Handsfree 1 0 1" } },
        { "no single input selection",
          { BT, CAR },
          false,
          { "Handset Handset 0 0 1", "Handsfree Handsfree 1 0 1", "Headset Headset 0 1 1" } },
    };
    for (const Case& c : cases)
        loop->Run([&] {
            AudioSession s;
            for (const AudioPort& p : c.attached) s.AttachPort(p);
            s.SetCanSelectInputs(c.canSelect);
            // Declared after the session so that it is destroyed first; the keeper refers to the
            // session for its whole life.
            IosPhone listing(iomux, &recorder, s);
            std::vector<std::string> got;
            LogCapture quiet;
            // The lambda captures nothing, so it can serve as a plain function pointer, and the
            // result vector travels through the user pointer. The list must be complete when
            // get_devices returns, since it is compared straight afterwards.
            listing.get_devices(
                [](void* u, const char* id, const char* name, int hf, int ext, int voice) {
                    static_cast<std::vector<std::string>*>(u)->push_back(
                        std::string(id) + " " + name + " " + std::to_string(hf) + " " + std::to_string(ext) + " "
                        + std::to_string(voice));
                },
                &got);
            EXPECT_EQ(got, c.expected) << c.name;
        });
}

// Each case: ports attached (the last one attached carries the route unless
// the built-in microphone is preferred), the name selected, and what the
// session prefers and overrides afterwards.
TEST_F(IosPhoneTest, DeviceSelection)
{
    // Ranks decide only when an external port has to be picked: with BT at 5 and CAR at 9 on a
    // built-in route, "Default" prefers "car". When the car already carries the route, the same
    // request leaves the preference empty and logs no "setPreferredInput". "Handsfree" over the
    // car needs two changes, the built-in microphone as input and the loudspeaker override.
    struct Case {
        const char* name;
        std::vector<AudioPort> attached;
        // Prefers the built-in microphone before the selection, so the external ports are attached
        // but don't carry the route.
        bool builtInRoute;
        const char* before;  // selected first ("" none)
        const char* requested;
        const char* preferred;  // the preferred input afterwards
        bool speaker;           // the loudspeaker override afterwards
        // An empty string is a check too: the selection must then add no "setPreferredInput" line.
        const char* logged;     // a line the selection logs ("" none)
        const char* current;    // the device name afterwards
    } cases[] = {
        { "Handset while Bluetooth carries the call",
          { BT },
          false,
          "",
          "Handset",
          "Built-In Microphone",
          false,
          "setPreferredInput Built-In Microphone",
          "Handset" },
        { "Handsfree from Handset", {}, false, "", "Handsfree", "", true, "", "Handsfree" },
        { "Handset after Handsfree", {}, false, "Handsfree", "Handset", "", false, "", "Handset" },
        { "a port UID on a built-in route", { CAR, BT }, true, "", "bt", "bt", false, "setPreferredInput bt", "bt" },
        { "Default on a built-in route takes the best rank",
          { BT, CAR },
          true,
          "",
          "Default",
          "car",
          false,
          "setPreferredInput car",
          "car" },
        { "Default with no external port",
          {},
          false,
          "",
          "Default",
          "",
          false,
          "Couldn't set headset 1 (null)",
          "Handset" },
        { "Default while car audio is in use", { BT, CAR }, false, "", "Default", "", false, "", "car" },
        { "the current external name again", { BT, CAR }, false, "", "car", "", false, "", "car" },
        { "another external port while one is in use",
          { BT, CAR },
          false,
          "",
          "bt",
          "bt",
          false,
          "setPreferredInput bt",
          "bt" },
        { "Handsfree while car audio is in use",
          { CAR },
          false,
          "",
          "Handsfree",
          "Built-In Microphone",
          true,
          "setPreferredInput Built-In Microphone",
          "Handsfree" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preferred input, speaker override and attached ports live in the session, so each case
        // needs a new one to start from the same state.
        Renew();
        for (const AudioPort& p : c.attached) session->AttachPort(p);
        if (c.builtInRoute) {
            ASSERT_EQ(session->SetPreferredInput(&MIC_PREFERENCE), 0);
        }
        // Capturing starts after the ports and the built-in preference are set up, so only the
        // selections can supply the lines checked below.
        LogCapture log;
        if (*c.before) Select(c.before, log);
        // Taken after the preparing selection, so that its lines aren't counted against the
        // requested one.
        size_t before = Count(log, "setPreferredInput");
        Select(c.requested, log);
        AudioSession::Settings s = session->Current();
        // An empty expectation means that the selection left the preference as the set-up made it,
        // which is the built-in microphone if builtInRoute was set and nothing otherwise.
        std::string expectedPreferred = *c.preferred ? c.preferred : (c.builtInRoute ? "Built-In Microphone" : "");
        EXPECT_EQ(s.preferredInput, expectedPreferred);
        EXPECT_EQ(s.overrideSpeaker, c.speaker);
        // The override and the older speaker setting have to move together, both when the
        // loudspeaker is taken and when it is given back.
        EXPECT_EQ(s.legacySpeaker, c.speaker);
        if (*c.logged) {
            EXPECT_TRUE(log.Has(c.logged)) << log.Text();
        }
        else {
            EXPECT_EQ(Count(log, "setPreferredInput"), before) << log.Text();
        }
        // The two names may differ: after "Default" with the car in use, the current device is
        // "car" while the selection is still "Default".
        EXPECT_EQ(phone->CurrentDeviceName(), c.current);
        EXPECT_EQ(phone->SelectedDevice(), c.requested);
    }
}

// A new device is reported 0.1 s after its notification (and told to the
// driver's handler); selecting "Handset" away from it is reported 1.0 s after
// the selection, and the route change in between schedules no earlier report.
TEST_F(IosPhoneTest, RouteReportsAfterTheirDelays)
{
    LogCapture log;
    int changed = 0;
    phone->set_devices_changed_handler([](void* c) { ++*static_cast<int*>(c); }, &changed);
    ASSERT_EQ(phone->setup_audio_session(160, 16000), 0);
    // Waits until the focus report of the set-up has arrived, so the set-up is over before the
    // clock for the route report starts.
    ASSERT_TRUE(RunUntil([&] { return recorder.Find("focus 0") >= 0; }));
    // Read before the port is attached, so the measured time can't come out shorter than the real
    // delay.
    auto attached = std::chrono::steady_clock::now();
    session->AttachPort(BT);
    ASSERT_TRUE(RunUntil([&] { return recorder.Find("route bt") >= 0; })) << log.Text();
    auto took = recorder.times[size_t(recorder.Find("route bt"))] - attached;
    // The limit is 5 ms under the 0.1 s delay to allow for timer rounding. There is no upper
    // limit, as a busy machine may deliver the report late.
    EXPECT_GE(took, std::chrono::milliseconds(95));
    EXPECT_EQ(changed, 1);

    auto selected = std::chrono::steady_clock::now();
    phone->set_device("Handset");
    ASSERT_TRUE(RunUntil([&] { return recorder.Find("route Handset") >= 0; })) << log.Text();
    took = recorder.times[size_t(recorder.Find("route Handset"))] - selected;
    // Again 5 ms under the nominal 1.0 s. If the route change had scheduled a report with the
    // ordinary 0.1 s delay, it would arrive far too early and fail here.
    EXPECT_GE(took, std::chrono::milliseconds(995));
    // Once the delayed report is out, the flag must be cleared and the reported name remembered;
    // that name is what the repeated route change below is measured against.
    EXPECT_FALSE(phone->audioRouteReportDelayed);
    EXPECT_EQ(phone->reportedDeviceId, "Handset");

    // The same route again is not reported twice.
    loop->Run([&] { phone->handleRouteChange(AudioRouteChangeReason::Unknown); });
    // Three times the ordinary 0.1 s delay, so a second report would have been recorded by now.
    RunFor(300);
    loop->Run([&] { EXPECT_EQ(std::count(recorder.calls.begin(), recorder.calls.end(), "route Handset"), 1); });
}

TEST_F(IosPhoneTest, SetupFailuresReturnTheFirstFailingStep)
{
    // The first three rows walk down the category fallbacks: everything works and the options are
    // 0x24; without CategoryWithMode they are 4; without CategoryOptions as well they are 0, and
    // set-up still succeeds. Only when the plain Category step fails too does set-up return an
    // error. The later steps have no fallback, so one failure is enough.
    struct Case {
        std::vector<AudioSession::Step> failing;
        int result;
        const char* logged;
        unsigned options;  // the category options that took
    } cases[] = {
        { {}, 0, "", 0x24 },
        { { AudioSession::Step::CategoryWithMode }, 0, "", 4 },
        { { AudioSession::Step::CategoryWithMode, AudioSession::Step::CategoryOptions }, 0, "", 0 },
        { { AudioSession::Step::CategoryWithMode, AudioSession::Step::CategoryOptions, AudioSession::Step::Category },
          7,
          "Couldn't set audio session category 7",
          0 },
        { { AudioSession::Step::LegacyMode }, 7, "Couldn't set VoiceChat on audio session 7", 0x24 },
        { { AudioSession::Step::LegacyBluetooth }, 7, "Couldn't enable Bluetooth on audio session 7", 0x24 },
        { { AudioSession::Step::BufferDuration }, 7, "Couldn't set audio session interval 7", 0x24 },
        { { AudioSession::Step::SampleRate }, 7, "Couldn't set audio session sample rate 7", 0x24 },
    };
    for (const Case& c : cases)
        loop->Run([&] {
            AudioSession s;
            // The 7 is an arbitrary code that can be followed through: it must come back as the
            // result and stand at the end of the log line.
            for (auto step : c.failing) s.Fail(step, 7);
            IosPhone p(iomux, &recorder, s);
            LogCapture log;
            EXPECT_EQ(p.setup_audio_session(160, 16000), c.result) << c.logged;
            if (*c.logged) {
                EXPECT_TRUE(log.Has(c.logged)) << log.Text();
            }
            // The settings are compared only after success, since a failed set-up stops part of
            // the way.
            if (c.result == 0) {
                AudioSession::Settings got = s.Current();
                EXPECT_EQ(got.options, c.options);
                EXPECT_EQ(got.category, AudioSession::CategoryPlayAndRecord);
                EXPECT_DOUBLE_EQ(got.bufferDuration, 0.02);
                EXPECT_DOUBLE_EQ(got.sampleRate, 16000);
                EXPECT_TRUE(got.legacyVoiceChat && got.legacyBluetooth);
            }
            // Activation is only tried after a set-up that worked.
            s.Fail(AudioSession::Step::Activate, 9);
            LogCapture log2;
            // The two codes tell the steps apart: 7 means that set-up failed and activation was
            // not reached, 9 that set-up worked and activation itself was refused.
            EXPECT_EQ(p.start_audio_session(160, 8000), c.result ? c.result : 9);
        });
}

// Activation re-applies the selected device and reports the session active;
// an interruption stops and restarts the audio unit with focus loss and gain,
// and its end restarts the unit even when re-activation fails.
TEST_F(IosPhoneTest, ActivationInterruptionAndReset)
{
    LogCapture log;
    ASSERT_EQ(phone->setup_audio_session(160, 16000), 0);
    phone->set_device("Handsfree");
    ASSERT_EQ(phone->activate_audio_session(), 0);
    // Two lines are expected: one from set_device and one from the activation that applies the
    // same selection again.
    ASSERT_TRUE(RunUntil([&] { return recorder.Find("active 1") >= 0 && Count(log, "setAudioSessionDevice") == 2; }));
    EXPECT_TRUE(phone->audioSessionActive);
    EXPECT_EQ(phone->SelectedDevice(), "Handsfree");
    EXPECT_TRUE(session->Current().overrideSpeaker);

    // Drops the calls of set-up and activation, so the whole vector can be compared with the
    // expected sequence below. It runs on the loop to keep clear of a callback being recorded.
    loop->Run([&] { recorder.calls.clear(); });
    session->PostInterruption(AudioInterruptionType::Began);
    // Set between the two notifications so that the re-activation at the end of the interruption
    // is the one that fails.
    session->Fail(AudioSession::Step::Activate, 5);
    session->PostInterruption(AudioInterruptionType::Ended);
    session->PostMediaServicesReset();
    // The media services reset was posted last, so its "update dsp" also marks the end of the two
    // interruption notifications.
    ASSERT_TRUE(RunUntil([&] { return recorder.Find("update dsp") >= 0; }));
    // The beginning gives "running 0" and "focus 1", the end gives "running 1" and "focus 0". The
    // second pair has to appear although activation failed with 5, which the log line below
    // confirms.
    std::vector<std::string> expected = { "running 0", "focus 1", "running 1", "focus 0", "update dsp" };
    EXPECT_EQ(recorder.calls, expected);
    EXPECT_TRUE(log.Has("AVAudioSession set active failed with error: 5"));

    ASSERT_EQ(phone->deactivate_audio_session(), 0);
    ASSERT_TRUE(RunUntil([&] { return recorder.Find("active 0") >= 0; }));
    EXPECT_FALSE(session->Current().active);
}

TEST_F(IosPhoneTest, PresenceOfHeadsetAndExternalDevices)
{
    // Wired headset and external device are separate answers: a headset microphone or headphones
    // count only as the first, Bluetooth only as the second.
    struct Case {
        std::vector<AudioPort> attached;
        bool speaker;
        bool headset, external;
    } cases[] = {
        { {}, false, false, false },
        { { Port(AudioPortType::HeadsetMic, "wired") }, false, true, false },
        { { Port(AudioPortType::Headphones, "phones") }, false, true, false },
        { { BT }, false, false, true },
        { { BT }, true, false, false },  // the loudspeaker route hides it
    };
    for (const Case& c : cases)
        loop->Run([&] {
            AudioSession s;
            for (const AudioPort& p : c.attached) s.AttachPort(p);
            if (c.speaker) s.OverrideOutputAudioPort(true);
            IosPhone p(iomux, &recorder, s);
            EXPECT_EQ(p.headset_present(), c.headset);
            EXPECT_EQ(p.external_device_present(), c.external);
        });
}

namespace {

// A missing file gives an empty vector. The size is halved with rounding down, so an odd byte at
// the end is dropped and only whole samples in native byte order are returned.
std::vector<int16_t> ReadRaw(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out(bytes.size() / 2);
    memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

}  // namespace

// A ringtone from the documents' Ringtones folder plays through the route's
// PCM, repeats until it is stopped, and on an external route takes the
// loudspeaker (the default PCM) unless it should ring in the headset.
TEST_F(IosPhoneTest, RingtoneRepeatsUntilStoppedOnTheRightOutput)
{
    std::string docs = dir + "/docs";
    mkdir(docs.c_str(), 0700);
    mkdir((docs + "/Ringtones").c_str(), 0700);
    std::vector<int16_t> tone(800);
    // A ramp from -14000 to 799 * 37 - 14000 = 15563: it fits 16 bits and no value occurs twice,
    // so a lost, repeated or shifted sample shows up in the comparison.
    for (size_t i = 0; i < tone.size(); i++) tone[i] = int16_t(i * 37 - 14000);
    ASSERT_TRUE(WriteWav(docs + "/Ringtones/Bell.wav", 8000, tone));
    phone->SetPaths(docs, "");
    session->AttachPort(USB);

    struct Case {
        bool ringInHeadset;
        const char* file;  // where the tone lands
        bool speaker;
    } cases[] = { { false, "/out.raw", true }, { true, "/ext.raw", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Both files are removed so that the samples read below come from this case alone.
        unlink((dir + "/out.raw").c_str());
        unlink((dir + "/ext.raw").c_str());
        phone->SetRingInHeadset(c.ringInHeadset);
        LogCapture log;
        // The counter runs on for the life of the session, so the checks work with the difference.
        unsigned before = session->SoundsCompleted();
        ASSERT_EQ(phone->play_ringtone("Bell", 1), 0);
        ASSERT_NE(phone->ToneSoundId(), 0u) << log.Text();
        EXPECT_EQ(session->Current().overrideSpeaker, c.speaker);
        // Three completed sounds prove that the tone repeats. The player is part of the condition
        // because the checks below dereference it.
        ASSERT_TRUE(RunUntil([&] { return session->SoundsCompleted() >= before + 3 && phone->ringtonePlayer; }))
            << log.Text();
        EXPECT_EQ(phone->ringtonePlayer->loops, -1);
        // The player runs at volume 0; the audible tone is the session sound behind ToneSoundId,
        // whose completions are counted here.
        EXPECT_EQ(phone->ringtonePlayer->volume, 0.0);
        phone->stop_ringtone();
        EXPECT_EQ(phone->ToneSoundId(), 0u);
        EXPECT_FALSE(session->Current().overrideSpeaker);
        unsigned stopped = session->SoundsCompleted();
        std::vector<int16_t> played = ReadRaw(dir + c.file);
        ASSERT_GE(played.size(), tone.size() * 3) << log.Text();
        // The first 2400 samples must be the 800 of the tone three times over, with no gap or
        // silence between the repeats.
        for (size_t i = 0; i < tone.size() * 3; i++) ASSERT_EQ(played[i], tone[i % tone.size()]) << i;
        EXPECT_TRUE(RunUntil([&] { return !phone->ringtonePlayer; }));
        // 800 samples at 8000 Hz last 0.1 s, so this waits for the length of one more repeat.
        // Neither the counter nor the file may grow in that time.
        RunFor(100);
        EXPECT_EQ(session->SoundsCompleted(), stopped);
        EXPECT_EQ(ReadRaw(dir + c.file).size(), played.size());
        EXPECT_TRUE(log.Has("Starting ringtone 1 0 \"" + docs + "/Ringtones/Bell.wav\"")) << log.Text();
    }
    // Takes the external port away, so the tones that follow play on the built-in route.
    session->DetachPort("usb");

    // A notification tone plays once; a file outside the documents not at all.
    LogCapture log;
    unsigned before = session->SoundsCompleted();
    mkdir((docs + "/NotificationTones").c_str(), 0700);
    ASSERT_TRUE(WriteWav(docs + "/NotificationTones/Ding.wav", 8000, tone));
    phone->play_notification_tone("Ding", 1);
    ASSERT_TRUE(RunUntil([&] { return session->SoundsCompleted() == before + 1; }));
    // Gives a wrongly repeated tone the time to complete once more, which the next check would
    // notice.
    RunFor(100);
    EXPECT_EQ(session->SoundsCompleted(), before + 1);
    ASSERT_TRUE(WriteWav(dir + "/outside.wav", 8000, tone));
    // The path starts with the documents folder but leaves it through "..". The file was written
    // just before, so the refusal is due to its place and not to a missing file.
    std::string outside = "file://" + docs + "/../outside.wav";
    phone->play_ringtone(outside.c_str(), 1);
    EXPECT_EQ(phone->ToneSoundId(), 0u);
    // The same form of URL with a file inside the documents is accepted, even though it lies in
    // the notification folder and is played as a ringtone.
    std::string inside = "file://" + docs + "/NotificationTones/Ding.wav";
    phone->play_ringtone(inside.c_str(), 1);
    EXPECT_NE(phone->ToneSoundId(), 0u);
    phone->stop_ringtone();
}

TEST(IosPhoneTones, PathFromIdent)
{
    char tmpl[] = "/tmp/ordalis-tones-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string docs = root + "/docs", bundle = root + "/bundle";
    for (const std::string& d :
         { docs, docs + "/Ringtones", bundle, bundle + "/Ringtones", bundle + "/NotificationTones" })
        mkdir(d.c_str(), 0700);
    // Longer than the 255 bytes a title may have; 255 is also the usual limit for a file name on
    // Linux, so the file below carries the shortened title.
    std::string longTitle(300, 'x');
    for (const std::string& f :
         { docs + "/Ringtones/Mine.wav", bundle + "/Ringtones/A.mak", bundle + "/Ringtones/B.caf",
           bundle + "/Ringtones/C & D.caf", bundle + "/NotificationTones/N.caf",
           bundle + "/Ringtones/" + longTitle.substr(0, 255) })
        std::ofstream(f) << "x";
    // Tag 3 names "A", for which only A.mak exists, and tag 5 names a tune without a file. Both
    // fall back to B.caf, the first usable file of the bundle folder.
    std::string tunes = "<tunes><tune tag='1' title='Mine'/><tune tag='2' title='C &amp; D'/>"
                        "<tune tag='3' title='A'/><tune tag='4' title='"
                        + longTitle
                        + "'/>"
                          "<tune tag='5' title='Gone'/></tunes>";
    std::string tones = "<tones><tone tag='1' title='N'/></tones>";
    struct Case {
        const char* ident;
        bool notification;
        std::string expected;
    } cases[] = {
        { "", false, "silent_ringtone.mp3" },
        { "1", false, docs + "/Ringtones/Mine.wav" },
        { "2", false, "Ringtones/C & D.caf" },  // escapes decoded, bundle-relative
        { "3", false, "Ringtones/B.caf" },      // ".mak" skipped: the first file instead
        { "5", false, "Ringtones/B.caf" },
        { "4", false, "Ringtones/" + longTitle.substr(0, 255) },  // the title stops at 255 bytes
        { "1", true, "NotificationTones/N.caf" },
    };
    // A file found in the documents comes back as a full path, one from the bundle relative to it;
    // an empty ident gives the silent ringtone without a lookup.
    for (const Case& c : cases)
        EXPECT_EQ(tone_path_from_ident(c.ident, c.notification, tunes, tones, docs, bundle), c.expected) << c.ident;
    std::string title;
    EXPECT_FALSE(tone_title_from_ident("9", tunes, &title));
    EXPECT_TRUE(tone_title_from_ident("4", tunes, &title));
    EXPECT_EQ(title.size(), 255u);
    std::system(("rm -rf " + root).c_str());
}

// Device I/O's driver and ringer reach the keeper through the shell table.
TEST_F(IosPhoneTest, DeviceIoCallsThroughTheShellTable)
{
    LogCapture log;
    // From here on the free ios_phone_ functions reach this keeper instead of the default Linux
    // shell table.
    phone->Install();
    EXPECT_EQ(ios_phone_setup_audio_session(160, 16000), 0);
    EXPECT_DOUBLE_EQ(session->Current().bufferDuration, 0.02);
    session->AttachPort(CAR);
    std::vector<std::string> ids;
    ios_phone_get_devices([](void* u, const char* id, const char*, int, int,
                             int) { static_cast<std::vector<std::string>*>(u)->push_back(id); },
                          &ids);
    EXPECT_EQ(ids, (std::vector<std::string>{ "Handset", "Handsfree", "car" }));
    ios_phone_set_device("Handsfree");
    ASSERT_TRUE(RunUntil([&] { return Count(log, "setAudioSessionDevice ") == 1; }));
    EXPECT_TRUE(session->Current().overrideSpeaker);
    // The Linux audio unit opens what the route stands for.
    EXPECT_EQ(linux_audio_selected_device(), "Handsfree");
    // Has to happen before TearDown destroys the keeper, or the shell table would go on leading to
    // it. The check below confirms that the default table is back in place.
    phone->Uninstall();
    EXPECT_EQ(ios_shell(), ios_shell_linux());
}
