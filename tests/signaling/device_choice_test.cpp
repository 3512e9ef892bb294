// The phone's device and ringtone choices as the device I/O objects report
// them: which hook device is started and told the phone is idle, which
// ringtone reaches the call screen, what the device lists set when the
// registration comes up, and where an audio route change goes. Each step
// goes in through the user the device I/O was given and is read off the
// device I/O, the call screen and the call's monitors.
#include <gtest/gtest.h>

#include <functional>

#include "tests/signaling/call_fixture.h"

using namespace sigtest;

namespace {

// A follower of the calls that keeps the names of the events it is given.
class RouteMonitor : public SignalingRegistrationMonitor {
public:
    class Call : public SignalingCallMonitor {
    public:
        Call(SignalingCall* c, std::vector<std::string>* seen) : SignalingCallMonitor(c), seen(seen) {}
        void MonitorXmit(const char* type, json_io*, uint16) override { seen->push_back(type); }
        void MonitorRecv(const char*, json_io*, uint16) override {}
        void MonitorSync() override {}
        std::vector<std::string>* seen;
    };
    RouteMonitor() : SignalingRegistrationMonitor(0) {}
    void RegistrationState(bool) override {}
    SignalingCallMonitor* CallAdded(SignalingCall* call) override { return new Call(call, &seen); }
    void CallMessage(const char*, json_io*, uint16) override {}
    std::vector<std::string> seen;
};

class DeviceChoiceTest : public CallFixture {
protected:
    void SetUp() override
    {
        CallFixture::SetUp();
        ringer->selected["hw1"] = "Bell";
        ringer->ringtones["hw1"] = "tone-2";
        video->selected["hw1"] = "cam1";
    }
    void TearDown() override
    {
        signaling->RemoveRegistrationMonitor(&monitor);
        CallFixture::TearDown();
    }
    // The device I/O calls from index from on, without the channel lines.
    std::vector<std::string> Devices(size_t from)
    {
        std::vector<std::string> out;
        for (size_t i = from; i < recorder.calls.size(); i++)
            if (recorder.calls[i].compare(0, 6, "audio.") == 0) out.push_back(recorder.calls[i]);
        return out;
    }
    USelectDeviceIo* Select() { return audio->selectUser; }
    RecordingUser user;
    RouteMonitor monitor;
};

// Choosing the audio device: a hook device is started and sent the idle
// message 148; the hook device no longer chosen is stopped first; choices
// for another phone, before the registration, repeated or empty change
// nothing.
TEST_F(DeviceChoiceTest, ChoosingAnAudioDeviceMovesTheHookDevice)
{
    ASSERT_NE(Select(), nullptr) << "signaling is the audio I/O's device-selection user";
    size_t mark = recorder.calls.size();
    Select()->SelectAudioDevice(audio, "hw1", "Handsfree | Handsfree", 1);
    EXPECT_EQ(Devices(mark), std::vector<std::string>{}) << "no registration yet";
    Register();

    struct {
        const char* name;
        const char* app;
        const char* device;
        std::vector<std::string> calls;
    } cases[] = {
        { "another phone's choice", "hw9", "Handsfree | Handsfree", {} },
        { "a hook device", "hw1", "Handsfree | Handsfree",
          { "audio.StartHookDevice Handsfree | Handsfree", "audio.HookDeviceSend Handsfree | Handsfree 148 0 0 0" } },
        { "the same again", "hw1", "Handsfree | Handsfree", {} },
        { "another hook device", "hw1", "Headset | Headset",
          { "audio.StopHookDevice Handsfree | Handsfree", "audio.StartHookDevice Headset | Headset",
            "audio.HookDeviceSend Headset | Headset 148 0 0 0" } },
        { "no device", "hw1", nullptr, {} },
        { "a plain device", "hw1", "Speaker | Microphone", { "audio.StopHookDevice Headset | Headset" } },
        { "back to a hook device", "hw1", "Handsfree | Handsfree",
          { "audio.StartHookDevice Handsfree | Handsfree", "audio.HookDeviceSend Handsfree | Handsfree 148 0 0 0" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark = recorder.calls.size();
        Select()->SelectAudioDevice(audio, c.app, c.device, 1);
        EXPECT_EQ(Devices(mark), c.calls) << recorder.All();
    }
}

// The device lists: when the registration comes up the audio, video and
// ringer choices for its hw id are taken, and a hook device among them is
// started at once; while calls run the audio choice stays.
TEST_F(DeviceChoiceTest, TheRegistrationComingUpTakesTheChosenDevices)
{
    audio->selected["hw1"] = "Handsfree | Handsfree";
    size_t mark = recorder.calls.size();
    Select()->AudioDeviceList();
    EXPECT_EQ(Devices(mark), std::vector<std::string>{}) << "no registration yet";
    Register();
    EXPECT_EQ(Devices(mark), (std::vector<std::string>{ "audio.StartHookDevice Handsfree | Handsfree",
                                                        "audio.HookDeviceSend Handsfree | Handsfree 148 0 0 0" }));

    struct {
        const char* name;
        const char* selected;
        bool withCall;
        std::vector<std::string> calls;
    } cases[] = {
        { "the list again, unchanged", "Handsfree | Handsfree", false, {} },
        { "another device while a call runs", "Headset | Headset", true, {} },
        { "the list after the call", "Headset | Headset", false,
          { "audio.StartHookDevice Headset | Headset", "audio.HookDeviceSend Headset | Headset 148 0 0 0" } },
        { "a plain device", "Speaker | Microphone", false, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio->selected["hw1"] = c.selected;
        SignalingCall* call = nullptr;
        if (c.withCall) {
            Offer(10);
            call = CallOf(10);
            ASSERT_NE(call, nullptr);
        }
        mark = recorder.calls.size();
        Select()->AudioDeviceList();
        EXPECT_EQ(Devices(mark), c.calls) << recorder.All();
        if (call) {
            call->ClearCall(16);
            media.Pump();
            ASSERT_EQ(signaling->CallCount(), 0u);
        }
    }

    // The hook device the list chose is the one a plain choice stops.
    audio->selected["hw1"] = "Handsfree | Handsfree";
    Select()->AudioDeviceList();
    mark = recorder.calls.size();
    Select()->SelectAudioDevice(audio, "hw1", "Speaker | Microphone", 1);
    EXPECT_EQ(Devices(mark), std::vector<std::string>{ "audio.StopHookDevice Handsfree | Handsfree" });
}

// A ringtone the user chooses after the registration reaches the call
// screen as the ringer reports it for the phone; other phones' choices and
// choices before the registration do not.
TEST_F(DeviceChoiceTest, AChosenRingtoneReachesTheCallScreen)
{
    ASSERT_NE(ringer->selectUser, nullptr);
    signaling->SetSignalingUser(&user);
    ringer->selectUser->SelectRingtone(ringer, "hw1", "tone-2");
    EXPECT_TRUE(user.reports.empty()) << "no registration yet";
    Register();
    struct {
        const char* name;
        const char* app;
        const char* reported;   // the ringer's ringtone for hw1
        std::vector<std::string> reports;
    } cases[] = {
        { "the phone's choice", "hw1", "tone-3", { "RingtoneSelected tone-3" } },
        { "another phone's choice", "hw9", "tone-4", {} },
        { "the default tone", "hw1", nullptr, { "RingtoneSelected (null)" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reported) ringer->ringtones["hw1"] = c.reported;
        else ringer->ringtones.erase("hw1");
        user.reports.clear();
        ringer->selectUser->SelectRingtone(ringer, c.app, c.reported);
        EXPECT_EQ(user.reports, c.reports);
    }
}

// A route change from the platform goes to the audio I/O for the phone and,
// with a call active, to the call's monitors; nothing goes to the PBX.
TEST_F(DeviceChoiceTest, ARouteChangeReachesTheAudioIoAndTheMonitors)
{
    signaling->AddRegistrationMonitor(&monitor);
    size_t mark = recorder.calls.size();
    Select()->AudioRouteChanged("Handsfree | Handsfree");
    EXPECT_EQ(Devices(mark), std::vector<std::string>{}) << "no registration yet";
    Register();
    SignalingCall* call = nullptr;
    struct {
        const char* name;
        const char* device;
        bool withCall;
        std::vector<std::string> calls;
        std::vector<std::string> events;
    } cases[] = {
        { "no call", "Handsfree | Handsfree", false, { "audio.ChangeDevice hw1 Handsfree | Handsfree" }, {} },
        { "no route", nullptr, false, {}, {} },
        { "a connected call", "Speaker | Microphone", true, { "audio.ChangeDevice hw1 Speaker | Microphone" },
          { "facility_audio_route_changed" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withCall && !call) {
            call = Dial();
            ASSERT_NE(call, nullptr);
            Signal(call->id, SelectSig("conn"));
        }
        monitor.seen.clear();
        size_t sent = clients.sent.size();
        mark = recorder.calls.size();
        Select()->AudioRouteChanged(c.device);
        EXPECT_EQ(Devices(mark), c.calls) << recorder.All();
        EXPECT_EQ(monitor.seen, c.events);
        EXPECT_EQ(clients.sent.size(), sent) << "nothing goes to the PBX";
    }
    call->ClearCall(16);
    media.Pump();
}

}  // namespace
