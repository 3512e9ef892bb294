// The audio device I/O driven through a scripted platform driver: when the
// platform device runs, device lists and each application's choice, hook
// devices, and close.
#include "deviceio/audio_io.h"

#include "tests/deviceio/device_test_support.h"

namespace {

struct ChannelUser : UMediaIoChannel {
    void MediaIoRtpSend(const uint8*, unsigned, uint32, int, int) override { sent++; }
    int sent = 0;
};

struct CloseUser : UAudioIo {
    void CloseAudioIoComplete() override { done = true; }
    bool done = false;
};

class AudioIoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        iomux = IIoMux::Create(true, 0);
        phone = new ScriptedAudioPhone(iomux);
        phone->devices = {{"Handset", 1, 3, "Handset"}, {"Handsfree", 3, 3, "Handsfree"}};
        audio = new AudioIo(iomux, phone, &log, 160, &config);
        audio->SetUsers(&closeUser, &user);
        audio->SetSelectDeviceUser(&select);
        select.audio = audio;
    }
    void TearDown() override
    {
        delete audio;
        delete phone;
        delete iomux;
    }
    bool has(const std::string& line) { return count_of(user.lines, line) > 0; }

    FileStorage storage;
    TestLog log;
    ClientMediaConfig config;
    IIoMux* iomux = nullptr;
    ScriptedAudioPhone* phone = nullptr;
    AudioIo* audio = nullptr;
    DeviceUser user;
    SelectUser select;
    CloseUser closeUser;
    ChannelUser channelUser;
    SessionRequestContext phoneApp{nullptr, "src", "phone"};
};

}  // namespace

// The first attached channel starts the platform device at 16 kHz both
// ways; only the last detach stops it. Channels are set up either order.
TEST_F(AudioIoTest, PlatformDeviceRunsWhileChannelsAreAttached)
{
    EXPECT_STREQ(audio->StartDevice(0, 0, "Handset", 2), "Handset");
    EXPECT_TRUE(phone->starts.empty()) << "no channel needs the device yet";

    IAudioIoChannel* a = audio->CreateChannel(&channelUser);
    IAudioIoChannel* b = audio->CreateChannel(&channelUser);
    ASSERT_TRUE(a && b);
    audio->InitializeChannel(a, 1, false, 20);
    EXPECT_TRUE(phone->starts.empty()) << "initialised, not open";
    a->Open();
    EXPECT_EQ(phone->starts, std::vector<std::string>({"Handset 2 16000/16000"}));
    EXPECT_EQ(static_cast<AudioIoChannel*>(a)->FrameLength(), 160u) << "the channel runs its codec";

    b->Open();
    audio->InitializeChannel(b, 26, false, 20);
    EXPECT_EQ(phone->starts.size(), 1u);
    EXPECT_EQ(static_cast<AudioIoChannel*>(b)->FrameLength(), 20u);

    a->Close();
    EXPECT_TRUE(phone->stops.empty()) << "one channel still attached";
    b->Close();
    EXPECT_EQ(phone->stops, std::vector<std::string>({"Handset"}));
    EXPECT_EQ(user.lines, std::vector<std::string>({"started Handset", "stopped Handset"}));

    a->Open();  // attaching again starts it again
    EXPECT_EQ(phone->starts.size(), 2u);
    delete a;
    delete b;
    EXPECT_EQ(phone->stops.size(), 2u);
}

// Close waits for the channels: it ends only after the last one is gone.
TEST_F(AudioIoTest, CloseEndsOnlyAfterChannelDestroyed)
{
    IAudioIoChannel* ch = audio->CreateChannel(&channelUser);
    audio->InitializeChannel(ch, 2, false, 20);
    ch->Open();
    Script script(iomux);
    ASSERT_TRUE(script.Run({
        {[&] { audio->Close(&closeUser); }, nullptr},
        {[&] { ch->SendExec(phone->record); }, nullptr},
        {nullptr, [&] { return script.iterations > 20; }},
        {[&] {
             EXPECT_FALSE(closeUser.done) << "a channel is still there";
             delete ch;
         },
         [&] { return closeUser.done; }},
    }));
    EXPECT_EQ(phone->stops.size(), 1u);
    // The choices are written on close.
    EXPECT_EQ(storage.Text("audioSelectedDevices"), "{\"devices\":[]}");
}

// Close with a remote device user still registered ends after its removal,
// and the loop sleeps meanwhile (no work re-posted every turn).
TEST_F(AudioIoTest, CloseWaitsForRemoteUsersWithoutSpinning)
{
    DeviceUser other;
    audio->AddDeviceIoUser(&other);
    audio->AddDeviceIoUser(&other);
    Script script(iomux);
    unsigned before = 0;
    ITimer wait(iomux, nullptr);
    bool waited = false;
    TimerFn waitDone([&](ITimer*) { waited = true; });
    ITimer timer(iomux, &waitDone);
    ASSERT_TRUE(script.Run({
        {[&] { audio->Close(&closeUser); }, nullptr},
        {[&] {
             before = script.iterations;
             timer.Start(200);
         },
         [&] { return waited; }},
        {[&] {
             EXPECT_FALSE(closeUser.done);
             // 200 ms of a 5 ms ticker: about 40 turns; a spinning close
             // would take thousands.
             EXPECT_LT(script.iterations - before, 150u);
             audio->RemoveDeviceIoUser(&other);
         },
         [&] { return closeUser.done; }},
    }));
}

// A selected remote device that goes away is reported to signaling; the
// next device list of the driver announces the application's next choice.
TEST_F(AudioIoTest, RemovedRemoteSelectionLeadsToNewSelection)
{
    Script script(iomux);
    ASSERT_TRUE(script.Run({
        {[&] { audio->QueryDevices(&phoneApp); }, [&] { return has("result"); }},
        {[&] {
             EXPECT_EQ(user.lines, std::vector<std::string>({"added Handset 1", "added Handsfree 3", "result"}));
             audio->SelectDevice("phone", "Handsfree");
             audio->RemoteMediaIoDeviceAdded("R1", 1, 3, "Remote handset");
             audio->SelectDevice("phone", "R1");
             EXPECT_STREQ(audio->GetDeviceIo("phone"), "R1");
             user.lines.clear();
             audio->RemoteMediaIoDeviceRemoved("R1");
             EXPECT_EQ(count_of(select.lines, "audio removed R1"), 1);
             EXPECT_EQ(user.lines, std::vector<std::string>({"removed R1"}));
             user.lines.clear();
             phone->Changed();
         },
         [&] { return count_of(select.lines, "audio list") == 2; }},
    }));
    ASSERT_GE(user.lines.size(), 2u);
    EXPECT_EQ(user.lines[user.lines.size() - 2], "removed Handsfree");
    EXPECT_EQ(user.lines.back(), "added Handsfree 3 selected (all)");
    EXPECT_STREQ(audio->GetDeviceIo("phone"), "Handsfree");
}

// A hook device must be started as one before use: signaling is told once,
// with the five arguments it takes, and the mark survives a re-read.
TEST_F(AudioIoTest, HookDeviceIsStartedOnce)
{
    phone->devices.push_back({"Headset", AudioIo::HOOK_DEVICE_TYPE, 0x17, "Headset"});
    Script script(iomux);
    ASSERT_TRUE(script.Run({
        {[&] { audio->QueryDevices(&phoneApp); }, [&] { return has("result"); }},
        {[&] {
             audio->SelectDevice("phone", "Headset");
             EXPECT_EQ(count_of(select.lines, "select phone Headset 2"), 1);
             EXPECT_STREQ(audio->GetDeviceIo("phone"), "Headset");
             EXPECT_STREQ(audio->GetDeviceIo("phone"), "Headset");
             user.lines.clear();
             audio->QueryDevices(&phoneApp);
         },
         [&] { return has("result"); }},
    }));
    EXPECT_EQ(count_of(select.lines, "hook Headset 148 0 0 0"), 1);
    EXPECT_EQ(phone->hookStarts, std::vector<std::string>({"Headset"}));
    EXPECT_TRUE(has("added Headset 2 selected"));
}

// Without a platform driver there are no channels and no device; queries
// are answered from remote devices only when local devices are suppressed.
TEST_F(AudioIoTest, WithoutDriver)
{
    AudioIo bare(iomux, nullptr, &log, 160, &config);
    DeviceUser u;
    bare.SetUsers(&closeUser, &u);
    EXPECT_EQ(bare.CreateChannel(&channelUser), nullptr);
    EXPECT_EQ(bare.StartDevice(0, 0, "Handset", 2), nullptr);
    bare.RemoteMediaIoDeviceAdded("R1", 1, 3, "Remote");
    bare.QueryDevices(&phoneApp);
    EXPECT_TRUE(u.lines.empty());
    config.noLocalDevices = true;
    bare.QueryDevices(&phoneApp);
    EXPECT_EQ(u.lines, std::vector<std::string>({"added R1 1", "result"}));
}

// At most 256 remote devices are kept; more are ignored.
TEST_F(AudioIoTest, RemoteDevicesAreBounded)
{
    for (unsigned i = 0; i < AudioIo::MAX_REMOTE_DEVICES + 10; i++)
        audio->RemoteMediaIoDeviceAdded(("R" + std::to_string(i)).c_str(), 1, 3, "Remote");
    EXPECT_NE(audio->GetDeviceNameByIndex(AudioIo::MAX_REMOTE_DEVICES - 1), nullptr);
    EXPECT_EQ(audio->GetDeviceNameByIndex(AudioIo::MAX_REMOTE_DEVICES), nullptr);
}
