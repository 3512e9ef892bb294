// Where camera pictures, encoded frames, relayed packets and decoded
// pictures go between the local session's encoders and the channels; the
// conference picture checked by ffmpeg.
#include "deviceio/video/videoio.h"

#include "tests/deviceio/video_routing_support.h"
#include "tests/deviceio/video_test_support.h"

namespace {

using VideoRoutingTest = RoutingTest;

TEST_F(VideoRoutingTest, SameCoderOneEncoderServesEveryChannel)
{
    io->StartLocalVideoEncoder(this, "local", VIDEO_CODER_VP8, false);
    ChannelUser& local = Open("local", VIDEO_CODER_VP8, VIDEO_LOCAL_VIDEO_STREAM, this);
    ChannelUser& far = Open("call", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    io->StartRemoteVideoEncoder(nullptr, "call", VIDEO_CODER_VP8);
    StartCamera();
    Picture();
    Picture();
    EXPECT_EQ(codecs->encodersMade, 1);
    EXPECT_EQ(local.SentFrom(VIDEO_CODER_VP8), 2);
    EXPECT_EQ(far.SentFrom(VIDEO_CODER_VP8), 2);
    // The encoder was initialised once, with the camera's started format.
    FakeEncoder* enc = codecs->EncoderOf(io);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->initialized.size(), 1u);
    EXPECT_EQ(enc->initialized[0].width, 640);
}

TEST_F(VideoRoutingTest, OtherFarCoderGetsItsOwnEncoderAndChannel)
{
    io->StartLocalVideoEncoder(this, "local", VIDEO_CODER_VP8, false);
    ChannelUser& local = Open("local", VIDEO_CODER_VP8, VIDEO_LOCAL_VIDEO_STREAM, this);
    ChannelUser& local2 = Open("local2", VIDEO_CODER_VP8, VIDEO_LOCAL_VIDEO_STREAM, this);
    // An H.264 call asks for its encoder itself, before the camera runs.
    ChannelUser& far = Open("call", VIDEO_CODER_H264, VIDEO_REMOTE_RTP);
    EXPECT_TRUE(io->RemoteVideoPending());
    EXPECT_EQ(codecs->encodersMade, 0);
    StartCamera();
    ASSERT_EQ(codecs->encodersMade, 2);
    FakeEncoder* remote = codecs->EncoderOf(io, VIDEO_CODER_H264);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->initialized.size(), 1u);   // at once, with the camera's format
    Picture();
    EXPECT_EQ(far.SentFrom(VIDEO_CODER_H264), 1);
    EXPECT_EQ(far.SentFrom(VIDEO_CODER_VP8), 0);
    EXPECT_EQ(local.SentFrom(VIDEO_CODER_VP8), 1);
    EXPECT_EQ(local.SentFrom(VIDEO_CODER_H264), 0);
    EXPECT_EQ(local2.sent.size(), 0u);   // the first local stream only
    // A picture of another camera is dropped.
    FakeWebcam other("other");
    io->WebcamAdded(&other, nullptr);
    std::vector<uint8_t> p = FlatPicture(640, 480, 1);
    io->WebcamSample(&other, p.data(), (int)p.size(), 0, 0, I420Format(640, 480));
    EXPECT_EQ(remote->frames, 1);
}

TEST_F(VideoRoutingTest, ConferenceChannelsRelayToEachOther)
{
    ChannelUser& a = Open("a", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    ChannelUser& b = Open("b", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    ChannelUser& c = Open("c", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    for (ChannelUser* u : {&a, &b, &c}) EXPECT_TRUE(Ch(*u)->conference);
    const uint8_t packet[5] = {0x90, 1, 2, 3, 4};
    Ch(a)->RtpRecv(packet, 5, 1234, 1, true);
    EXPECT_EQ(a.forwarded.size(), 0u);
    for (ChannelUser* u : {&b, &c}) {
        ASSERT_EQ(u->forwarded.size(), 1u);
        EXPECT_EQ(u->forwarded[0].data, std::vector<uint8_t>(packet, packet + 5));
        EXPECT_EQ(u->forwarded[0].timestamp, 1234u);
    }
    // Still decoded (conference channels), but with one coder and no camera
    // nothing is stored or re-encoded.
    EXPECT_EQ(DecoderOf(a)->packets.size(), 1u);
    DecoderOf(a)->Emit(FlatPicture(320, 240, 80), I420Format(320, 240));
    EXPECT_EQ(codecs->encodersMade, 0);
    EXPECT_TRUE(io->ConferenceSamples().empty());
    // Closing down to one channel ends the conference.
    b.channel->Close();
    EXPECT_TRUE(Ch(a)->conference);
    c.channel->Close();
    EXPECT_FALSE(Ch(a)->conference);
    EXPECT_TRUE(RunUntil([&] { return b.closeComplete && c.closeComplete; }));
}

TEST_F(VideoRoutingTest, DifferentCodersReencodeEachOthersPictures)
{
    ChannelUser& h264 = Open("a", VIDEO_CODER_H264, VIDEO_REMOTE_RTP);
    ChannelUser& vp8 = Open("b", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    ChannelUser& av1 = Open("c", VIDEO_CODER_AV1, VIDEO_REMOTE_RTP);
    const uint8_t packet[3] = {1, 2, 3};
    Ch(vp8)->RtpRecv(packet, 3, 1, 1, true);
    EXPECT_EQ(h264.forwarded.size(), 0u);   // other coder: not relayed
    DecoderOf(vp8)->Emit(FlatPicture(320, 240, 80), I420Format(320, 240));
    EXPECT_EQ(h264.SentFrom(VIDEO_CODER_H264), 1);
    DecoderOf(h264)->Emit(FlatPicture(320, 240, 90), I420Format(320, 240));
    EXPECT_EQ(vp8.SentFrom(VIDEO_CODER_VP8), 1);
    // AV1 relays only: its channel has no decoder, and no encoder takes its
    // pictures.
    EXPECT_EQ(DecoderOf(av1), nullptr);
    EXPECT_EQ(av1.sent.size(), 0u);
    // A picture shorter than its format is counted, not encoded.
    std::vector<uint8_t> shortPicture(320 * 240);
    DecoderOf(vp8)->Emit(shortPicture, I420Format(320, 240));
    EXPECT_EQ(h264.SentFrom(VIDEO_CODER_H264), 1);
    EXPECT_EQ(Ch(h264)->droppedPictures, 1u);
}

TEST_F(VideoRoutingTest, RemoteVideoStreamOfTheSameCallRelaysOrDecodes)
{
    struct Case {
        int viewerCoder;
        bool fir;           // the call is asked for a key frame
        bool decodeStream;  // the call decodes for the viewer instead
    };
    const Case cases[] = {{VIDEO_CODER_VP8, true, false}, {VIDEO_CODER_H264, false, true}};
    for (const Case& k : cases) {
        ChannelUser& call = Open("call", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
        int firs = call.firs;
        ChannelUser& view = Open("call", k.viewerCoder, VIDEO_REMOTE_VIDEO_STREAM, this);
        EXPECT_EQ(call.firs, firs + (k.fir ? 1 : 0));
        EXPECT_EQ(Ch(call)->decodeStream, k.decodeStream);
        const uint8_t packet[4] = {0x10, 0, 7, 7};
        Ch(call)->RtpRecv(packet, 4, 90, 1, true);
        if (!k.decodeStream) {
            ASSERT_EQ(view.forwarded.size(), 1u);
            EXPECT_EQ(view.forwarded[0].data, std::vector<uint8_t>(packet, packet + 4));
        }
        else {
            EXPECT_EQ(view.forwarded.size(), 0u);
            ASSERT_EQ(DecoderOf(call)->packets.size(), 1u);
            DecoderOf(call)->Emit(FlatPicture(320, 240, 60), I420Format(320, 240));
            EXPECT_EQ(view.SentFrom(VIDEO_CODER_H264), 1);
        }
        call.channel->Close();
        view.channel->Close();
    }
}

TEST_F(VideoRoutingTest, KeyFramesWhenAChannelOpensThenAfterOneAndEveryFiveSeconds)
{
    io->StartLocalVideoEncoder(this, "local", VIDEO_CODER_VP8, false);
    StartCamera();
    FakeEncoder* enc = codecs->EncoderOf(io);
    ASSERT_NE(enc, nullptr);
    int64_t opened = time_ms_now();
    Open("call", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    EXPECT_EQ(enc->firs, 1);
    std::vector<int64_t> at;
    int seen = 1;
    ASSERT_TRUE(RunUntil([&] {
        if (enc->firs > seen) {
            seen = enc->firs;
            at.push_back(time_ms_now() - opened);
        }
        return at.size() == 2;
    }));
    // Seen when the loop looks, so only ever late: the bounds are from the
    // opening, where being seen late cannot make a key frame look early.
    EXPECT_GE(at[0], 900);
    EXPECT_GE(at[1], 5900);
}

TEST_F(VideoRoutingTest, CameraPictureMixesOnceWithEveryOtherParticipant)
{
    ChannelUser& a = Open("a", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    ChannelUser& b = Open("b", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    ChannelUser& c = Open("c", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    io->StartLocalVideoEncoder(this, "local", VIDEO_CODER_VP8, false);
    StartCamera();
    // With the camera running, participants' pictures are stored, not relayed.
    const uint8_t packet[3] = {1, 2, 3};
    Ch(a)->RtpRecv(packet, 3, 1, 1, true);
    EXPECT_EQ(b.forwarded.size(), 0u);
    DecoderOf(a)->Emit(FlatPicture(320, 240, 200), I420Format(320, 240));
    DecoderOf(b)->Emit(FlatPicture(640, 360, 30), I420Format(640, 360));
    ASSERT_NE(io->ConferenceSamples().front(), nullptr);
    Picture(100);
    // a mixes b's picture, b mixes a's, c mixes both: one frame each.
    EXPECT_EQ(a.sent.size(), 1u);
    EXPECT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(c.sent.size(), 2u);
    FakeEncoder* ea = EncoderOf(a);
    ASSERT_NE(ea, nullptr);
    EXPECT_EQ(ea->formats[0].visibleWidth, 640 + 640);
    EXPECT_EQ(ea->formats[0].visibleHeight, 480);
    FakeEncoder* ec = EncoderOf(c);
    EXPECT_EQ(ec->formats[1].visibleWidth, 640 + 640);   // size changes keep the encoder
    EXPECT_EQ(ec->initialized.size(), 1u);
}

// A lone 640 x 480 picture mixes to 1280 x 480 with a dark grey right half.
TEST_F(VideoRoutingTest, LonePictureMixesBesideDarkGrey)
{
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ChannelUser& a = Open("a", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    Open("b", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    io->StartLocalVideoEncoder(this, "local", VIDEO_CODER_VP8, false);
    StartCamera();
    Picture(180);
    FakeEncoder* enc = EncoderOf(a);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(enc->pictures.size(), 1u);
    const VideoSampleFormat& f = enc->formats[0];
    ASSERT_EQ(f.visibleWidth, 1280);
    ASSERT_EQ(f.visibleHeight, 480);
    TempDir dir;
    const std::vector<uint8_t>& pic = enc->pictures[0];
    WriteFile(dir / "mix.yuv", pic.data(), (size_t)1280 * 480 * 3 / 2);
    auto stats = [&](int x) {
        return RunCommand("ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -s 1280x480 -i '" +
                          (dir / "mix.yuv") + "' -vf crop=640:480:" + std::to_string(x) +
                          ":0,signalstats,metadata=print:file=- -f null - 2>&1");
    };
    std::string right = stats(640), left = stats(0);
    EXPECT_NE(right.find("lavfi.signalstats.YAVG=50\n"), std::string::npos) << right;
    EXPECT_NE(right.find("lavfi.signalstats.UAVG=127\n"), std::string::npos) << right;
    EXPECT_NE(right.find("lavfi.signalstats.VAVG=127\n"), std::string::npos) << right;
    EXPECT_NE(left.find("lavfi.signalstats.YAVG=180\n"), std::string::npos) << left;
    EXPECT_NE(left.find("lavfi.signalstats.UAVG=128\n"), std::string::npos) << left;
}

}  // namespace

namespace {

TEST_F(VideoRoutingTest, PrioritisedParticipantIsRelayedWhileTheCameraRuns)
{
    ChannelUser& a = Open("a", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    ChannelUser& b = Open("b", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP);
    io->StartLocalVideoEncoder(this, "local", VIDEO_CODER_VP8, false);
    StartCamera();
    int firs = a.firs;
    io->RemoteVideoPriority(this, "a", true);
    EXPECT_EQ(a.firs, firs + 1);   // the prioritised far end is asked for a key frame
    EXPECT_STREQ(Ch(b)->priorityChannelId, "a");
    const uint8_t packet[3] = {5, 6, 7};
    Ch(a)->RtpRecv(packet, 3, 1, 1, true);
    ASSERT_EQ(b.forwarded.size(), 1u);
    EXPECT_EQ(DecoderOf(a)->packets.size(), 0u);   // no longer decoded for the mix
    // b holds a priority id: it gets no mixed pictures.
    Picture();
    EXPECT_EQ(b.sent.size(), 0u);
    EXPECT_EQ(a.sent.size(), 1u);
    io->RemoteVideoPriority(this, "a", false);
    EXPECT_EQ(Ch(b)->priorityChannelId, nullptr);
    io->RemoteVideoPriority(this, nullptr, true);   // no id: nothing changes
    EXPECT_EQ(Ch(b)->priorityChannelId, nullptr);
}

TEST_F(VideoRoutingTest, HighDefinitionLocalStreamGetsReducedCopiesOfPackedPictures)
{
    config.hdVideo = true;
    io->StartLocalVideoEncoder(this, "local", VIDEO_CODER_VP8, false);
    Open("local", VIDEO_CODER_VP8, VIDEO_LOCAL_VIDEO_STREAM, this);
    Open("call", VIDEO_CODER_H264, VIDEO_REMOTE_RTP);
    StartCamera();
    FakeEncoder* local = codecs->EncoderOf(io, VIDEO_CODER_VP8);
    FakeEncoder* remote = codecs->EncoderOf(io, VIDEO_CODER_H264);
    ASSERT_TRUE(local && remote);
    struct Case {
        int pixelFormat, stride, reducedStride;
    };
    const Case cases[] = {{VIDEO_PIXEL_RGB24, 1280 * 3, 960}, {VIDEO_PIXEL_YUYV, 1280 * 2, 640}, {VIDEO_PIXEL_I420, 1280, 0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> p((size_t)c.stride * 720 * 2, 90);
        VideoSampleFormat f = webcam_format(1280, 720, c.stride, (int)p.size(), true, c.pixelFormat);
        io->WebcamSample(&cam, p.data(), (int)p.size(), 0, 0, f);
        const VideoSampleFormat& got = local->formats.back();
        if (c.reducedStride) {
            EXPECT_EQ(got.visibleWidth, 320);
            EXPECT_EQ(got.visibleHeight, 240);
            EXPECT_EQ(got.stride, c.reducedStride);
            EXPECT_EQ(local->pictures.back().size(), (size_t)c.reducedStride * 240);
        }
        else {
            EXPECT_EQ(got.visibleWidth, 1280);
        }
        EXPECT_EQ(remote->formats.back().visibleWidth, 1280) << "the far end keeps the full picture";
    }
}

}  // namespace
