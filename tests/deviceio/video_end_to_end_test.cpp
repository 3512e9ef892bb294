// The whole path with real codecs: the synthetic camera through the local
// session's VP8 and H.264 encoders and the channels into video endpoints,
// decoded by GStreamer; and GStreamer's streams into a call, relayed or
// re-encoded for the local view.
#include <algorithm>
#include <cmath>

#include "deviceio/video/videoio.h"
#include "media/rtp/video_endpoint.h"
#include "tests/deviceio/video_routing_support.h"
#include "tests/deviceio/video_test_support.h"
#include "tests/media/video_endpoint_support.h"

namespace {

// The camera announces this size, PatternLuma draws at it and GstDecode cuts its output by it, so
// all of them must change together. FRAMES counts the synthetic camera's pictures only; the
// relayed streams have ten of their own.
constexpr int W = 640, H = 480, FRAMES = 20;

// A media connection: what the channel sends goes through an endpoint.
struct Connection : ChannelUser {
    // Declared before the endpoint, which holds a pointer to it, so it is built first and
    // destroyed last.
    endpointtest::Channel rtp;
    std::unique_ptr<VideoEndpoint> endpoint;
    Connection(IIoMux* iomux, int coder) : endpoint(new VideoEndpoint(iomux, (uint32)coder, &rtp, nullptr)) {}
    // Runs the base class's handling first, so its records stay usable for the tests, then hands
    // the same payload to the endpoint, whose packets end up in rtp.
    void MediaIoRtpSend(const uint8* p, unsigned n, uint32 ts, int kind, int conference) override
    {
        ChannelUser::MediaIoRtpSend(p, n, ts, kind, conference);
        endpoint->Send(p, n, ts, 0, (uint32)kind, conference != 0);
    }
    void MediaIoCloseComplete(IMediaIoChannel* c) override
    {
        closeComplete = true;
        // The channel is deleted from inside its own callback. Clearing the pointer afterwards
        // turns the delete in TearDown into a harmless delete of null.
        delete c;
        channel = nullptr;
    }
};

// The synthetic camera's luma at frame t.
std::vector<uint8_t> PatternLuma(unsigned t)
{
    std::vector<uint8_t> y((size_t)W * H);
    // A diagonal ramp between 16 and 143 that moves by 8 each frame: x = 10, y = 5, t = 3 gives 16
    // + (10 + 10 + 24) = 60. The mask wraps at 128, so the picture repeats after 16 frames and t =
    // 16 equals t = 0.
    for (int yy = 0; yy < H; yy++)
        for (int xx = 0; xx < W; xx++) y[(size_t)yy * W + xx] = (uint8_t)(16 + ((xx + 2 * yy + 8 * t) & 0x7F));
    return y;
}

// Peak signal-to-noise ratio in dB over n samples, from the mean squared error se / n. If every
// sample is off by one, the result is about 48.1; the tests' limit of 32 corresponds to a mean
// squared error of about 41.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; i++) {
        double d = (double)a[i] - b[i];
        se += d * d;
    }
    // Identical pictures would divide by zero, so they get a fixed value well above the limit.
    if (se == 0) return 99;
    return 10 * log10(255.0 * 255.0 * (double)n / se);
}

// GStreamer's decode of one RTP stream into I420 frames.
std::vector<std::vector<uint8_t>> GstDecode(const TempDir& dir, const std::string& name, const std::string& stream,
                                            const char* encoding, const char* decode)
{
    std::string rtp = dir / (name + ".rtp"), yuv = dir / (name + ".yuv");
    WriteFile(rtp, stream.data(), stream.size());
    // The file carries no description of its contents, so the caps name the media, clock rate and
    // encoding. rtpstreamdepay then splits the byte stream at the length prefix in front of each
    // packet.
    RunCommand("gst-launch-1.0 -q filesrc location=" + rtp +
               " ! 'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=" + encoding +
               "' ! rtpstreamdepay ! " + decode + " ! videoconvert ! video/x-raw,format=I420 ! filesink location=" +
               yuv + " 2>&1");
    std::vector<uint8_t> all = ReadFile(yuv);
    std::vector<std::vector<uint8_t>> frames;
    // I420 has a full luma plane and two quarter-size chroma planes: 640 * 480 * 3 / 2 = 460800
    // bytes.
    size_t frame = (size_t)W * H * 3 / 2;
    // Only whole frames are taken; 1000000 bytes would give two frames and leave the last 78400
    // bytes out.
    for (size_t off = 0; off + frame <= all.size(); off += frame)
        frames.emplace_back(all.begin() + (long)off, all.begin() + (long)(off + frame));
    return frames;
}

class VideoEndToEndTest : public VideoLoopTest {
protected:
    ClientMediaConfig config;
    VideoIoUser ioUser;
    VideoIo* io = nullptr;
    // Held by pointer because each channel keeps its Connection as its user and Open returns
    // references, which must both survive the vector growing.
    std::vector<std::unique_ptr<Connection>> connections;

    void TearDown() override
    {
        // Channels go before the VideoIo that created them. The Connections are still alive here,
        // as they are members destroyed after TearDown, so a channel never outlives its user.
        for (auto& c : connections) delete c->channel;
        delete ioUser.io;
        VideoLoopTest::TearDown();
    }
    // Builds the endpoint for the same coder as the channel, so what the channel sends is
    // packetized in the matching format. Channels opened with the same id belong to one stream,
    // which is how a viewer is tied to its call.
    Connection& Open(const char* id, int coder, int type, void* context)
    {
        connections.push_back(std::make_unique<Connection>(iomux, coder));
        Connection& c = *connections.back();
        c.channel = io->CreateChannel(&c);
        c.channel->Initialize(context, id, coder, type, false);
        c.channel->Open();
        return c;
    }
};

TEST_F(VideoEndToEndTest, CameraThroughBothEncodersDecodesInGStreamer)
{
    if (!HaveGstElements({"rtpstreamdepay", "rtpvp8depay", "vp8dec", "rtph264depay", "avdec_h264", "videoconvert"}))
        GTEST_SKIP() << "GStreamer with its VP8 and H.264 RTP depayloaders and decoders is not installed";
    // In this orientation the back camera's picture is not rotated, so the decoded frames stay 640
    // x 480 and can be compared with the pattern directly.
    platform->SetOrientation(ORIENTATION_LANDSCAPE_LEFT);
    platform->AddCamera({"back", "Back Camera", false, {{W, H, {{1, 30}}}}});
    io = new VideoIo(iomux, nullptr, &config);
    ioUser.io = io;
    io->Initialize(&ioUser, nullptr, nullptr);
    io->QueryDevices(nullptr);
    Connection* local = nullptr;
    Connection* far = nullptr;
    int captured = 0;
    int64_t lastCapture = 0;
    ASSERT_TRUE(RunSteps({
        [&] { return io->Cameras().front() != nullptr; },
        [&] {
            io->StartLocalVideoEncoder(this, "local", VIDEO_CODER_VP8, false);
            // Both channels are open before the camera starts, so no picture can be captured ahead
            // of them.
            local = &Open("local", VIDEO_CODER_VP8, VIDEO_LOCAL_VIDEO_STREAM, this);
            far = &Open("call", VIDEO_CODER_H264, VIDEO_REMOTE_RTP, nullptr);
            return io->StartVideoDevice(this, nullptr, "back", W, H, VIDEO_MODE_RECORD) != nullptr;
        },
        [&] {
            // 10 pictures a second in real time (the channels stamp frames
            // with the 90 kHz clock as they leave), each once the one
            // before has left both channels, so that a loaded machine makes
            // the steps longer rather than the encoders skip pictures.
            int64_t now = time_ms_now();
            bool previousSent = local->sent.size() >= (size_t)captured && far->sent.size() >= (size_t)captured;
            // CaptureFrame comes last in the condition, so it runs only when a picture is due, and
            // a refused capture is tried again on a later poll. After 3 seconds the next picture
            // goes out even if the previous one never left both channels, so one skipped picture
            // cannot stall the test. Timestamps advance by 9000 at 90 kHz, which is 100 ms.
            if (captured < FRAMES && now - lastCapture >= 100 && (previousSent || now - lastCapture > 3000) &&
                platform->CaptureFrame("back", (int64_t)captured * 9000, 90000)) {
                captured++;
                lastCapture = now;
            }
            return captured == FRAMES;
        },
        [&] { return platform->Settled() && time_ms_now() - lastCapture > 1000; },
    }));
    // Half the pictures are enough here, because an encoder may skip some; the exact counts are
    // compared per stream below.
    EXPECT_GE(local->sent.size(), (size_t)FRAMES / 2);
    EXPECT_GE(far->sent.size(), (size_t)FRAMES / 2);
    EXPECT_EQ(local->SentFrom(VIDEO_CODER_VP8), 0);   // real frames, not fakes
    TempDir dir;
    struct Stream {
        Connection* c;
        const char* encoding;
        const char* decode;
    };
    for (const Stream& s : {Stream{local, "VP8", "rtpvp8depay ! vp8dec"},
                            Stream{far, "H264", "rtph264depay ! avdec_h264"}}) {
        std::vector<uint32> stamps;
        // Packets of one frame share a timestamp, so a change of timestamp marks a new frame:
        // packets stamped 9000, 9000, 18000 count as two frames.
        for (const auto& p : s.c->rtp.sent)
            if (stamps.empty() || stamps.back() != p.timestamp) stamps.push_back(p.timestamp);
        std::vector<std::vector<uint8_t>> frames = GstDecode(dir, s.encoding, s.c->rtp.RtpStream(), s.encoding, s.decode);
        EXPECT_EQ(frames.size(), stamps.size()) << s.encoding << ": every frame sent decodes";
        EXPECT_EQ(stamps.size(), s.c->sent.size()) << s.encoding;
        std::vector<uint32_t> steps;
        // Unsigned subtraction stays right when the timestamp wraps: 0x00001328 - 0xFFFFF000 is
        // still 9000.
        for (size_t i = 1; i < stamps.size(); i++) steps.push_back(stamps[i] - stamps[i - 1]);
        ASSERT_FALSE(steps.empty());
        std::sort(steps.begin(), steps.end());
        // The median ignores a few slow frames, which would distort an average. The assertion
        // above keeps this index valid.
        uint32_t median = steps[steps.size() / 2];
        // Near 9000 on an idle machine; uneven when encoding times vary.
        EXPECT_GT(median, 4500u) << s.encoding;
        // The limits allow 50 to 400 ms between frames, from half to four times the nominal 100
        // ms.
        EXPECT_LT(median, 36000u) << s.encoding;
        std::vector<std::vector<uint8_t>> pattern;
        for (unsigned t = 0; t < (unsigned)FRAMES; t++) pattern.push_back(PatternLuma(t));
        for (size_t i = 0; i < frames.size(); i++) {
            double best = 0;
            // Each frame is matched against all the pictures, since a skipped one shifts the
            // numbering. The length is the pattern's, so only the luma plane at the start of the
            // I420 frame is compared.
            for (const auto& p : pattern) best = std::max(best, Psnr(frames[i].data(), p.data(), p.size()));
            EXPECT_GT(best, 32.0) << s.encoding << " frame " << i;
        }
    }
}

TEST_F(VideoEndToEndTest, CallStreamRelayedOrReencodedForTheLocalView)
{
    if (!HaveGstElements({"videotestsrc", "vp8enc", "rtpvp8pay", "x264enc", "rtph264pay", "rtpstreampay",
                          "rtpstreamdepay", "rtpvp8depay", "vp8dec", "videoconvert"}))
        GTEST_SKIP() << "GStreamer with its VP8 and H.264 encoders and payloaders is not installed";
    TempDir dir;
    // Encodes ten test frames at 10 per second into an RTP file and returns its packets.
    auto make = [&](const std::string& name, const std::string& encode) {
        std::string rtp = dir / (name + ".rtp");
        RunCommand("gst-launch-1.0 -q videotestsrc num-buffers=10 pattern=ball ! video/x-raw,width=" +
                   std::to_string(W) + ",height=" + std::to_string(H) + ",framerate=10/1 ! " + encode +
                   " ! rtpstreampay ! filesink location=" + rtp + " 2>&1");
        return ReadRtpStream(ReadFile(rtp));
    };
    std::vector<RtpPacket> vp8 = make("vp8", "vp8enc deadline=1 keyframe-max-dist=10 ! rtpvp8pay mtu=1000");
    // The zerolatency tuning turns off B-frames, so frames arrive in display order and their
    // timestamps only grow.
    std::vector<RtpPacket> h264 =
        make("h264", "x264enc tune=zerolatency key-int-max=10 ! rtph264pay mtu=1000 aggregate-mode=zero-latency");
    ASSERT_FALSE(vp8.empty());
    ASSERT_FALSE(h264.empty());
    config.noLocalDevices = true;
    io = new VideoIo(iomux, nullptr, &config);
    ioUser.io = io;
    io->Initialize(&ioUser, nullptr, nullptr);
    Connection& callVp8 = Open("c1", VIDEO_CODER_VP8, VIDEO_REMOTE_RTP, nullptr);
    // The viewer uses the coder of its call, so packets can be relayed unchanged. The pair below
    // differs, H.264 in and VP8 out, which forces decoding and encoding again.
    Connection& viewVp8 = Open("c1", VIDEO_CODER_VP8, VIDEO_REMOTE_VIDEO_STREAM, this);
    Connection& callH264 = Open("c2", VIDEO_CODER_H264, VIDEO_REMOTE_RTP, nullptr);
    Connection& viewOfH264 = Open("c2", VIDEO_CODER_VP8, VIDEO_REMOTE_VIDEO_STREAM, this);
    size_t next = 0;
    ASSERT_TRUE(RunSteps({
        [&] {
            // A frame at a time, as they arrive from the network.
            if (!platform->Settled()) return false;
            uint32_t ts = h264[next].timestamp;
            // Feeds all packets that share one timestamp, then returns so that the platform
            // settles before the next frame; next keeps the position between polls.
            for (; next < h264.size() && h264[next].timestamp == ts; next++) {
                callH264.channel->RtpRecv(h264[next].payload.data(), (unsigned)h264[next].payload.size(),
                                          h264[next].timestamp, 0, h264[next].marker);
            }
            return next == h264.size();
        },
        [&] {
            uint8_t end = 0x10;
            // Stamped one frame period after the last packet: 90000 / 10 = 9000 ticks.
            callH264.channel->RtpRecv(&end, 1, h264.back().timestamp + 9000, 0, true);
            return true;
        },
        [&] { return platform->Settled() && viewOfH264.sent.size() >= 5; },
    }));
    // Relaying happens within RtpRecv itself: the whole stream is fed in one go and the viewer's
    // packets are checked right after, with no polling in between.
    for (const RtpPacket& p : vp8) callVp8.channel->RtpRecv(p.payload.data(), (unsigned)p.payload.size(), p.timestamp, 0, p.marker);
    ASSERT_EQ(viewVp8.forwarded.size(), vp8.size());
    for (size_t i = 0; i < vp8.size(); i++) {
        EXPECT_EQ(viewVp8.forwarded[i].data, vp8[i].payload) << "packet " << i;
        EXPECT_EQ(viewVp8.forwarded[i].timestamp, vp8[i].timestamp);
    }
    // The H.264 call decodes for its VP8 viewer, whose frames decode again.
    EXPECT_TRUE(static_cast<VideoIoChannel*>(callH264.channel)->decodeStream);
    // Nothing may be passed through here, as the viewer cannot use H.264 packets; its frames come
    // from the encoder and are counted in sent.
    EXPECT_EQ(viewOfH264.forwarded.size(), 0u);
    std::vector<std::vector<uint8_t>> frames =
        GstDecode(dir, "view", viewOfH264.rtp.RtpStream(), "VP8", "rtpvp8depay ! vp8dec");
    EXPECT_GE(frames.size(), 5u);
}

}  // namespace
