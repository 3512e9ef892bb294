// Video channels: RTP timestamps of sent frames, restamping of the web
// interface's camera packets, coder changes, key-frame requests after lost
// frames, and the screen kept on while channels live.
#include "deviceio/video/video_channel.h"

#include "tests/deviceio/video_routing_support.h"
#include "tests/deviceio/video_test_support.h"

namespace {

using VideoChannelTest = RoutingTest;

// Sends frames and packets through video channels and checks what each channel's recording user
// receives. Open makes a channel with its user, Ch gives the channel to feed, and DecoderOf the
// fake decoder behind it. One group of tests covers outgoing timestamps and the relaying of web
// packets to the other channel; the rest cover decoder replacement, the pacing of key-frame
// requests and the platform's start and end of video.
TEST_F(VideoChannelTest, FramesWithinOneMillisecondGetConsecutiveTimestamps)
{
    ChannelUser& u = Open("c1", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    const uint8_t frame[4] = {1, 2, 3, 4};
    int sameTick = 0;
    // Whether two calls share a millisecond depends on the machine, so pairs are tried until three
    // did, with 2000 rounds as the limit.
    for (int i = 0; i < 2000 && sameTick < 3; i++) {
        u.sent.clear();
        Ch(u)->VideoSample(frame, 4, 0, 0, VIDEO_KIND_CAMERA);
        Ch(u)->VideoSample(frame, 4, 0, 0, VIDEO_KIND_CAMERA);
        // Unsigned subtraction gives the right distance even if the timestamp wraps between the
        // two frames.
        uint32_t d = u.sent[1].timestamp - u.sent[0].timestamp;
        // The clock has 90 ticks a millisecond. Two frames in the same one would get equal stamps,
        // so the second is moved on by a single tick.
        if (d == 1)
            sameTick++;
        else
            EXPECT_EQ(d % 90, 0u) << "frames a millisecond or more apart differ by whole milliseconds";
    }
    EXPECT_GT(sameTick, 0);
    EXPECT_EQ(u.sent[0].kind, VIDEO_KIND_CAMERA);
}

TEST_F(VideoChannelTest, RelayedWebcamFrameSharesOneTimestamp)
{
    ChannelUser& far = Open("call", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    ChannelUser& web = Open("web", VIDEO_CODER_VP8, VIDEO_LOCAL_WEBCAM_STREAM, this);
    const uint8_t p1[3] = {1, 1, 1}, p2[3] = {2, 2, 2}, p3[3] = {3, 3, 3};
    // One frame in three packets: they share the timestamp, and only the last carries the marker
    // that ends the frame.
    auto frame = [&](uint32_t ts) {
        Ch(web)->RtpRecv(p1, 3, ts, 1, false);
        Ch(web)->RtpRecv(p2, 3, ts, 1, false);
        Ch(web)->RtpRecv(p3, 3, ts, 1, true);
    };
    frame(1000);
    ASSERT_EQ(far.forwarded.size(), 3u);
    for (auto& f : far.forwarded) EXPECT_EQ(f.timestamp, far.forwarded[0].timestamp);
    EXPECT_EQ(far.forwarded[0].data, std::vector<uint8_t>(p1, p1 + 3));
    EXPECT_EQ(far.forwarded[2].marker, 1);
    // After a frame of our own the next relayed frame skips one sequence
    // number, so the far end sees no gap fill in the middle of our numbering.
    const uint8_t own[2] = {9, 9};
    Ch(far)->VideoSample(own, 2, 0, 0, VIDEO_KIND_CAMERA);
    frame(2000);
    ASSERT_EQ(far.forwarded.size(), 6u);
    // The step of 2 is one for the packet itself and one for the frame sent in between; the
    // packets after it are back to 1.
    EXPECT_EQ(far.forwarded[3].diff, 2);
    EXPECT_EQ(far.forwarded[4].diff, 1);
    EXPECT_EQ(far.forwarded[3].timestamp, far.forwarded[5].timestamp);
}

TEST_F(VideoChannelTest, CoderChangeReplacesTheDecoder)
{
    ChannelUser& u = Open("c1", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    FakeDecoder* vp8 = DecoderOf(u);
    ASSERT_NE(vp8, nullptr);
    u.channel->Initialize(nullptr, "c1", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP, false);   // same coder: nothing
    EXPECT_EQ(DecoderOf(u), vp8);
    u.channel->Initialize(nullptr, "c1", VIDEO_CODER_H264, VIDEO_REMOTE_RTP, false);
    ASSERT_NE(DecoderOf(u), nullptr);
    EXPECT_EQ(DecoderOf(u)->coder, VIDEO_CODER_H264);
    // The old fake is still read after its replacement, so it has to outlive its close.
    EXPECT_TRUE(vp8->closed);
    // Relay-only coders get no decoder at all.
    u.channel->Initialize(nullptr, "c1", VIDEO_CODER_AV1, VIDEO_REMOTE_RTP, false);
    EXPECT_EQ(DecoderOf(u), nullptr);
    // Close completes once every codec has answered.
    u.channel->Close();
    EXPECT_TRUE(RunUntil([&] { return u.closeComplete; }));
}

TEST_F(VideoChannelTest, LostFramesAskForAKeyFrameAtMostOnceASecond)
{
    ChannelUser& a = Open("a", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    Open("b", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    // Opening may already have asked for key frames, so the test counts from here.
    int before = a.firs;
    FakeDecoder* d = DecoderOf(a);
    d->Lose();
    d->Lose();
    d->Lose();
    EXPECT_EQ(a.firs, before + 1);
    int64_t start = time_ms_now();
    // Frames are lost on every pass; only the time limit holds the second request back.
    ASSERT_TRUE(RunUntil([&] {
        d->Lose();
        return a.firs == before + 2;
    }));
    // The clock was read after the first request went out, so slightly less than a full second may
    // be measured.
    EXPECT_GE(time_ms_now() - start, 900);
}

TEST(VideoChannelScreenTest, ShellToldOnceForTwoChannels)
{
    Debug::Instance()->SetLogging(false);
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        LinuxVideoPlatform platform(iomux);
        ClientMediaConfig config;
        config.noLocalDevices = true;
        VideoIo* io = new VideoIo(iomux, nullptr, &config);
        ChannelUser u1, u2;
        IVideoIoChannel* a = io->CreateChannel(&u1);
        IVideoIoChannel* b = io->CreateChannel(&u2);
        // The second channel adds no further start; likewise the end comes only with the deletion
        // of the last channel.
        EXPECT_EQ(platform.videoStarts, 1u);
        EXPECT_TRUE(platform.videoRunning);
        delete a;
        EXPECT_EQ(platform.videoEnds, 0u);
        delete b;
        EXPECT_EQ(platform.videoEnds, 1u);
        EXPECT_FALSE(platform.videoRunning);
        // The VideoIo goes before the platform, which ends with this block, and the loop that both
        // use is deleted last.
        delete io;
    }
    delete iomux;
    Debug::Instance()->SetLogging(true);
}

}  // namespace
