// Shared applications as video: the application list, capture pacing, the
// sharing encoder and its frames, and the return to the camera.
#include "deviceio/video/videoio.h"

#include "tests/deviceio/video_routing_support.h"

namespace {

int64_t fakeNow;
int64_t FakeClock() { return fakeNow; }

class VideoSharingTest : public RoutingTest {
protected:
    AppUser apps;
    ScriptedImageSource* source = nullptr;
    void SetUp() override
    {
        RoutingTest::SetUp();
        image_buffer_factory_install(ScriptedImageSource::Factory);
        io->Initialize(&ioUser, nullptr, &apps);
        io->SubscribeApplications(0);
        source = ScriptedImageSource::Current();
    }
    void TearDown() override
    {
        VideoIo::clock = time_ms_now;
        RoutingTest::TearDown();
        image_buffer_factory_install(nullptr);
    }
    void Screen(int w = 640, int h = 480, uint8_t luma = 70)
    {
        std::vector<uint8_t> p = FlatPicture(w, h, luma);
        io->ImageBufferSample(0, p.data(), (int)p.size(), w, h, 9000, 9000);
    }
};

TEST_F(VideoSharingTest, WithoutAnImageSourceNothingIsShared)
{
    image_buffer_factory_install(nullptr);
    ClientMediaConfig c;
    VideoIo* other = new VideoIo(iomux, nullptr, &c);
    other->SubscribeApplications(0);
    other->ShareApplication(nullptr, 0);
    EXPECT_EQ(other->SharingCount(), 0u);
    EXPECT_TRUE(other->Applications().empty());
    delete other;
}

TEST_F(VideoSharingTest, CapturesAtOnceAfterHalfASecondThenPerInterval)
{
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(apps.events, std::vector<std::string>{"add:0:Primary desktop"});
    config.appSharingCaptureTimer = 100;
    int64_t start = time_ms_now();
    io->ShareApplication(this, 0);
    ASSERT_EQ(source->captures.size(), 1u);
    ASSERT_TRUE(RunUntil([&] { return source->captures.size() >= 4; }));
    EXPECT_GE(source->captures[1] - start, 400);   // the loop clock may lag the wall clock
    EXPECT_GE(source->captures[2] - source->captures[1], 80);
    EXPECT_GE(source->captures[3] - source->captures[2], 80);
}

TEST_F(VideoSharingTest, PicturesCloserThanTheGapRequestNothing)
{
    VideoIo::clock = FakeClock;
    fakeNow = 100000;
    io->ShareApplication(this, 0);
    struct Step {
        int64_t after;
        size_t captures;
    };
    // The share asked once; the first picture comes long after the share.
    const Step steps[] = {{1000, 2}, {30, 2}, {30, 2}, {30, 2}, {60, 3}, {60, 4}, {51, 5}, {50, 5}};
    for (const Step& s : steps) {
        fakeNow += s.after;
        Screen();
        EXPECT_EQ(source->captures.size(), s.captures) << "after " << s.after << " ms";
    }
}

TEST_F(VideoSharingTest, SharingFramesReplaceTheCameraUntilTheLastUnshare)
{
    io->StartLocalVideoEncoder(this, "local", VIDEO_CODER_VP8, false);
    ChannelUser& far = Open("call", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    ChannelUser& view = Open("call", VIDEO_CODER_VP8, VIDEO_REMOTE_VIDEO_STREAM, this);
    ChannelUser& local = Open("local", VIDEO_CODER_VP8, VIDEO_LOCAL_VIDEO_STREAM, this);
    StartCamera();
    FakeEncoder* camera = codecs->EncoderOf(io);
    ASSERT_NE(camera, nullptr);
    io->ShareApplication(this, 0);
    Picture();
    EXPECT_EQ(camera->frames, 0);   // the camera is dropped while sharing
    Screen(640, 480);
    Screen(800, 600);
    ASSERT_EQ(codecs->encodersMade, 2);
    FakeEncoder* sharing = codecs->EncoderOf(io, 0);
    for (FakeEncoder* e : codecs->encoders)
        if (e != camera) sharing = e;
    EXPECT_EQ(sharing->initialized.size(), 1u);   // a new size keeps the encoder
    EXPECT_EQ(sharing->initialized[0].appSharing, 1);
    EXPECT_EQ(sharing->formats.back().visibleWidth, 800);
    EXPECT_EQ(io->SharingFormat().visibleHeight, 600);
    EXPECT_EQ(far.sent.size(), 2u);
    EXPECT_EQ(local.sent.size(), 2u);
    EXPECT_EQ(view.sent.size(), 0u);
    for (auto& s : far.sent) EXPECT_EQ(s.kind, VIDEO_KIND_SHARING);
    // Short pictures are counted, not encoded.
    std::vector<uint8_t> tiny(100);
    io->ImageBufferSample(0, tiny.data(), (int)tiny.size(), 640, 480, 0, 0);
    EXPECT_EQ(sharing->frames, 2);
    EXPECT_EQ(io->DroppedPictures(), 1u);

    int firs = far.firs;
    io->UnshareApplication(this, 0);
    EXPECT_TRUE(sharing->closed);
    EXPECT_EQ(source->stops, 1);
    EXPECT_GT(far.firs, firs);
    EXPECT_GT(camera->firs, 0);
    Picture();
    EXPECT_EQ(camera->frames, 1);
    EXPECT_EQ(far.sent.back().kind, VIDEO_KIND_CAMERA);
    EXPECT_TRUE(RunUntil([&] { return codecs->encoders.size() == 1; }));
}

// A source whose frames arrive already encoded announces each frame by its
// size alone (no data, length 0): that makes the sharing encoder and tells
// it of the frame; a sample that claims bytes it does not carry, or a size
// out of range, makes nothing.
TEST_F(VideoSharingTest, ASizeOnlySampleMakesTheSharingEncoder)
{
    struct Case {
        const char* what;
        int length, width, height;
        bool made;
    };
    const Case cases[] = {
        {"size only", 0, 64, 48, true},
        {"bytes claimed without data", 4608, 64, 48, false},
        {"no width", 0, 0, 48, false},
        {"too large", 0, 8192, 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        io->ShareApplication(this, 0);
        const unsigned dropped = io->DroppedPictures();
        const int made = codecs->encodersMade;
        io->ImageBufferSample(0, nullptr, c.length, c.width, c.height, 9000, 9000);
        ASSERT_EQ(codecs->encodersMade - made, c.made ? 1 : 0);
        EXPECT_EQ(io->DroppedPictures() - dropped, c.made ? 0u : 1u);
        if (c.made) {
            FakeEncoder* sharing = codecs->encoders.back();
            ASSERT_EQ(sharing->initialized.size(), 1u);
            EXPECT_EQ(sharing->initialized[0].appSharing, 1);
            EXPECT_EQ(sharing->initialized[0].visibleWidth, c.width);
            EXPECT_EQ(sharing->initialized[0].visibleHeight, c.height);
            EXPECT_EQ(sharing->frames, 1);
            ASSERT_EQ(sharing->pictures.size(), 1u);
            EXPECT_TRUE(sharing->pictures[0].empty());
        }
        io->UnshareApplication(this, 0);
    }
}

TEST_F(VideoSharingTest, RemoteApplicationsAreListedAboveTheLocalOnes)
{
    io->RemoteAddAppSharingApplication(7, "Remote desk", nullptr, nullptr, nullptr, true);
    EXPECT_EQ(apps.events.back(), "add:1031:Remote desk");
    ASSERT_NE(io->Applications().back(), nullptr);
    EXPECT_EQ(io->Applications().back()->id, 1031);
    EXPECT_STREQ(io->Applications().back()->description, "");
    // Sharing the screen and the remote application, then unsharing the
    // remote one, keeps the screen shared.
    io->ShareApplication(this, 0);
    io->ShareApplication(this, 1031);
    io->ShareApplication(this, 99);   // unknown: nothing
    EXPECT_EQ(io->SharingCount(), 1u);
    Screen();
    ASSERT_EQ(codecs->encoders.size(), 1u);
    io->UnshareApplication(this, 1031);
    EXPECT_EQ(io->SharingCount(), 1u);
    EXPECT_FALSE(codecs->encoders[0]->closed);
    io->RemoteRemoveAppSharingApplication(1031);
    EXPECT_EQ(apps.events.back(), "remove:1031");
    // The source withdrawing everything re-subscribes.
    apps.events.clear();
    io->RemoveAllApplications();
    EXPECT_EQ(apps.events, (std::vector<std::string>{"remove:0", "add:0:Primary desktop"}));
    EXPECT_EQ(io->SharingCount(), 1u);   // the shared copy lives on
    io->UnshareAllApplications(0);
    EXPECT_EQ(io->SharingCount(), 0u);
    EXPECT_TRUE(codecs->encoders[0]->closed);
}

}  // namespace
