// The video device I/O's cameras: which camera a report selects, replacement
// after a loss, the fallback of GetDeviceIo, the persisted choices, restarts
// after failures and the close that waits for additional users.
#include "deviceio/video/videoio.h"

#include "runtime/time_helpers.h"
#include "tests/deviceio/device_test_support.h"
#include "tests/deviceio/video_routing_support.h"
#include "tests/deviceio/video_test_support.h"

namespace {

class VideoIoTest : public VideoLoopTest {
protected:
    FileStorage storage;
    ClientMediaConfig config;
    VideoDeviceUser user;
    VideoIoUser ioUser;
    VideoIo* io = nullptr;
    std::vector<std::unique_ptr<FakeWebcam>> cams;

    void Make(const std::string& choices = "")
    {
        if (!choices.empty()) storage.Put("videoSelectedDevices", "{\"devices\":[" + choices + "]}");
        config.noLocalDevices = true;   // the test announces the cameras itself
        io = new VideoIo(iomux, nullptr, &config);
        ioUser.io = io;
        io->Initialize(&ioUser, &user, nullptr);
    }
    void TearDown() override
    {
        delete ioUser.io;
        VideoLoopTest::TearDown();
    }
    FakeWebcam* Cam(const std::string& id)
    {
        for (auto& c : cams)
            if (c->id == id) return c.get();
        cams.push_back(std::make_unique<FakeWebcam>(id));
        return cams.back().get();
    }
    void AddCams(const std::vector<std::string>& ids)
    {
        for (const std::string& id : ids) io->WebcamAdded(Cam(id), nullptr);
    }
    std::string Take()
    {
        std::string s = user.Text();
        user.events.clear();
        return s;
    }
};

TEST_F(VideoIoTest, ReportsSelectTheRequestersCamera)
{
    SessionRequestContext ctxA{nullptr, nullptr, "A"};
    struct Step {
        std::function<void()> act;
        const char* events;
    };
    Make("{\"app\":\"A\",\"device\":\"cam2\"},{\"app\":\"A\",\"device\":\"cam1\"}");
    const Step steps[] = {
        // No requester known: the cameras are announced, none selected.
        {[&] { AddCams({"cam1"}); io->ReportDeviceList(0); }, "added:cam1"},
        // A's first choice is absent: its second, cam1, is the fallback.
        {[&] { io->QueryDevices(&ctxA); }, "added:cam1* result"},
        // cam2 arrives: the preferred camera takes over.
        {[&] { AddCams({"cam2"}); io->QueryDevices(&ctxA); }, "added:cam1 added:cam2* result"},
        // Remote cameras follow the local ones, announced to the main user.
        {[&] { io->RemoteMediaIoDeviceAdded("r1", 128, 0, "Remote"); io->QueryDevices(&ctxA); },
         "added:cam1 added:cam2* added:r1 result"},
        // An unknown remote id changes nothing.
        {[&] { io->RemoteMediaIoDeviceRemoved("nope"); io->RemoteMediaIoDeviceFailed("nope"); }, ""},
        {[&] { io->RemoteMediaIoDeviceRemoved("r1"); }, "removed:r1"},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(Take(), s.events);
    }
}

TEST_F(VideoIoTest, LostSelectedCameraReannouncesTheNextChoice)
{
    Make("{\"app\":\"A\",\"device\":\"cam1\"},{\"app\":\"A\",\"device\":\"cam2\"}");
    AddCams({"cam1", "cam2", "cam3"});
    EXPECT_STREQ(io->GetDeviceIo("A"), "cam1");   // A becomes the last application
    io->ReportDeviceList(0);
    EXPECT_EQ(Take(), "added:cam1* added:cam2 added:cam3");
    io->WebcamLost(Cam("cam1"), nullptr);
    EXPECT_EQ(Take(), "removed:cam1");
    io->ReportDeviceList(0);
    EXPECT_EQ(Take(), "removed:cam2 added:cam2*");
    // The flag is spent: the next report re-announces nothing.
    io->ReportDeviceList(0);
    EXPECT_EQ(Take(), "");
}

TEST_F(VideoIoTest, GetDeviceIoFallsBackToTheFirstLocalCamera)
{
    Make("{\"app\":\"A\",\"device\":\"gone\"},{\"app\":\"A\",\"device\":\"cam2\"}");
    io->RemoteMediaIoDeviceAdded("r1", 128, 0, "Remote");
    EXPECT_EQ(io->GetDeviceIo("A"), nullptr);   // remote cameras are never the fallback
    AddCams({"cam1", "cam2"});
    io->ReportDeviceList(0);
    // cam2 is A's first available choice.
    EXPECT_STREQ(io->GetDeviceIo("A"), "cam2");
    // The first available choice's camera is gone: the first local camera
    // answers, not A's next choice.
    io->WebcamClosed(Cam("cam2"));
    io->SelectDevice("A", "cam3");   // not present: kept in memory only
    EXPECT_STREQ(io->GetDeviceIo("A"), "cam1");
    EXPECT_STREQ(io->GetDeviceIo("B"), "cam1");
}

TEST_F(VideoIoTest, ChoicesArePersisted)
{
    if (!have_jq()) GTEST_SKIP() << "jq is not installed";
    Make();
    AddCams({"cam1", "cam2"});
    io->SelectDevice("A", "cam2");
    io->SelectDevice("B", "cam1");
    io->SelectDevice("A", "cam1");
    EXPECT_EQ(storage.Jq("videoSelectedDevices", "[.devices[] | .app + \"=\" + .device] | join(\",\")"),
              "A=cam1,B=cam1,A=cam2");
    // A selection of a camera that is not there waits for the next write.
    io->SelectDevice("C", "cam9");
    EXPECT_EQ(storage.Jq("videoSelectedDevices", ".devices | length"), "3");
    io->Close();
    EXPECT_EQ(storage.Jq("videoSelectedDevices", ".devices[0].app"), "C");
}

TEST_F(VideoIoTest, FailedCameraRestartsAfterOneTwoThreeSecondsThenIsReported)
{
    Make();
    AddCams({"cam1"});
    FakeWebcam* cam = Cam("cam1");
    io->StartLocalVideoEncoder(nullptr, "ch", VIDEO_CODER_VP8, false);
    ASSERT_STREQ(io->StartVideoDevice(this, nullptr, "cam1", 640, 480, VIDEO_MODE_RECORD), "cam1");
    // A camera already started answers null.
    EXPECT_EQ(io->StartVideoDevice(this, nullptr, "cam1", 640, 480, VIDEO_MODE_RECORD), nullptr);
    // Unknown ids change nothing.
    EXPECT_EQ(io->StartVideoDevice(this, nullptr, "nope", 640, 480, VIDEO_MODE_RECORD), nullptr);
    io->StopDevice(nullptr, nullptr);

    std::vector<int64_t> failedAt;
    size_t seen = 1;
    auto failAgain = [&] {
        if (cam->starts.size() <= seen) return false;
        seen = cam->starts.size();
        failedAt.push_back(time_ms_now());
        io->WebcamFailed(cam, nullptr);
        return true;
    };
    failedAt.push_back(time_ms_now());
    io->WebcamFailed(cam, nullptr);
    EXPECT_TRUE(io->RestartPending());
    ASSERT_TRUE(RunSteps({failAgain, failAgain, failAgain}, 60000));
    ASSERT_EQ(cam->starts.size(), 4u);
    for (int i = 1; i <= 3; i++)
        EXPECT_GE(cam->starts[(size_t)i] - failedAt[(size_t)i - 1], 1000 * i - 100) << "restart " << i;
    EXPECT_EQ(Take(), "failed:cam1");
    EXPECT_FALSE(io->RestartPending());
    // Stopped through StopDevice, the count starts afresh; a start cancels a
    // pending restart.
    io->StopDevice(nullptr, "cam1");
    ASSERT_STREQ(io->StartVideoDevice(this, nullptr, "cam1", 640, 480, VIDEO_MODE_RECORD), "cam1");
    io->WebcamFailed(cam, nullptr);
    EXPECT_TRUE(io->RestartPending());
    EXPECT_EQ(Take(), "");
    ASSERT_STREQ(io->StartVideoDevice(this, nullptr, "cam1", 640, 480, VIDEO_MODE_RECORD), "cam1");
    EXPECT_FALSE(io->RestartPending());
    // A start that fails is reported at once.
    io->StopDevice(nullptr, "cam1");
    cam->failStart = true;
    EXPECT_EQ(io->StartVideoDevice(this, nullptr, "cam1", 640, 480, VIDEO_MODE_RECORD), nullptr);
    EXPECT_EQ(Take(), "failed:cam1");
}

TEST_F(VideoIoTest, CloseWaitsForAdditionalUsersWithoutSpinning)
{
    Make();
    VideoDeviceUser extra;
    io->AddDeviceIoUser(&extra);
    io->AddDeviceIoUser(&extra);
    IterationCounter counter;
    iomux->SetMainLoopExtension(&counter);
    int atClose = 0;
    TimerFn remover([&](ITimer*) {
        atClose = counter.iteration;
        EXPECT_FALSE(ioUser.complete);
        io->RemoveDeviceIoUser(&extra);
    });
    ITimer removeTimer(iomux, &remover);
    io->Close();
    removeTimer.Start(300);
    ASSERT_TRUE(RunSteps({[&] { return ioUser.complete; }}, 30000));
    iomux->SetMainLoopExtension(nullptr);
    // The steps poll every millisecond; a loop spinning on posted work would
    // run far more often than that.
    EXPECT_LT(atClose, 2000);
}

// Cameras of the synthetic platform reach a started session's encoder.
TEST_F(VideoIoTest, SyntheticCameraFeedsTheLocalEncoder)
{
    FakeCodecs codecs(iomux);
    platform->SetOrientation(ORIENTATION_LANDSCAPE_LEFT);   // no rotation for the back camera
    platform->AddCamera({"back", "Back Camera", false, {{640, 480, {{1, 30}}}}});
    platform->AddCamera({"front", "Front Camera", true, {{640, 480, {{1, 30}}}}});
    config.noLocalDevices = false;
    io = new VideoIo(iomux, nullptr, &config);
    ioUser.io = io;
    io->Initialize(&ioUser, &user, nullptr);
    io->QueryDevices(nullptr);
    FakeEncoder* enc = nullptr;
    int64_t pts = 0;
    ASSERT_TRUE(RunSteps({
        [&] { return io->Cameras().front() && io->Cameras().front()->goNext() && !user.events.empty(); },
        [&] {
            // The shell reports front cameras first.
            EXPECT_EQ(Take(), "added:front added:back");
            io->StartLocalVideoEncoder(nullptr, "local", VIDEO_CODER_VP8, false);
            return io->StartVideoDevice(this, nullptr, "back", 640, 480, VIDEO_MODE_RECORD) != nullptr;
        },
        [&] {
            platform->SyncQueue();
            enc = codecs.EncoderOf(io);
            if (!enc) return false;
            platform->CaptureFrame("back", pts, 90000);
            pts += 9000;
            return enc->frames >= 3;
        },
    }));
    EXPECT_EQ(enc->initialized.size(), 1u);
    EXPECT_EQ(enc->formats.back().visibleWidth, 640);
    EXPECT_EQ(enc->formats.back().pixelFormat, VIDEO_PIXEL_I420);
    // A re-query closes the known cameras and asks the shell again.
    io->QueryDevices(nullptr);
    EXPECT_TRUE(RunSteps({[&] { return user.Text() == "added:front added:back"; }}));
}

}  // namespace
