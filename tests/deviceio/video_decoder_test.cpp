// The decoders against GStreamer: RTP files written by its payloaders decode
// to the same pictures as its own depayloaders and decoders; lost, late and
// damaged packets drop frames until the next key frame.
#include "deviceio/video/video_decoder.h"

#include <map>

#include "tests/deviceio/video_test_support.h"

namespace {

struct Decoded {
    std::vector<std::vector<uint8_t>> frames;   // packed I420
    std::vector<VideoSampleFormat> formats;
    int lost = 0;
    bool closed = false;
};

struct DecoderUser : UMediaDecoder {
    Decoded* out;
    explicit DecoderUser(Decoded* d) : out(d) {}
    void DecodeResult(IMediaDecoder*, const uint8_t* data, int, uint32_t, int, const VideoSampleFormat& f) override
    {
        out->frames.push_back(PackI420(data, f.width, f.height, f.stride));
        out->formats.push_back(f);
    }
    void MediaDecoderCloseResult(IMediaDecoder* d) override
    {
        out->closed = true;
        delete d;
    }
    void DecoderFrameLost(IMediaDecoder*) override { out->lost++; }
};

struct StreamCase {
    const char* name;
    int coder;
    const char* encode;   // GStreamer encoder and payloader
    const char* decode;   // its depayloader and decoder
    std::vector<std::string> elements;
};

const StreamCase streams[] = {
    {"vp8", VIDEO_CODER_VP8, "vp8enc deadline=1 keyframe-max-dist=10 ! rtpvp8pay picture-id-mode=15-bit mtu=400",
     "rtpvp8depay ! vp8dec", {"vp8enc", "rtpvp8pay", "vp8dec"}},
    {"h264-400", VIDEO_CODER_H264,
     "x264enc tune=zerolatency key-int-max=10 ! rtph264pay mtu=400 aggregate-mode=zero-latency",
     "rtph264depay ! avdec_h264", {"x264enc", "rtph264pay", "avdec_h264"}},
    {"h264-1400", VIDEO_CODER_H264, "x264enc tune=zerolatency key-int-max=10 ! rtph264pay mtu=1400",
     "rtph264depay ! avdec_h264", {"x264enc", "rtph264pay", "avdec_h264"}},
};

const int W = 320, H = 240, FRAMES = 30;

// Writes the RTP file and GStreamer's own decode of it.
bool MakeStream(const TempDir& dir, const StreamCase& c, std::vector<RtpPacket>* packets,
                std::vector<std::vector<uint8_t>>* reference)
{
    std::string rtp = dir / (std::string(c.name) + ".rtp"), yuv = dir / (std::string(c.name) + ".yuv");
    std::string caps = std::string("application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=") +
                       (c.coder == VIDEO_CODER_VP8 ? "VP8" : "H264");
    int rc1 = 0, rc2 = 0;
    RunCommand("gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(FRAMES) +
                   " pattern=ball ! video/x-raw,width=" + std::to_string(W) + ",height=" + std::to_string(H) +
                   ",framerate=10/1 ! " + c.encode + " ! rtpstreampay ! filesink location=" + rtp + " 2>&1",
               &rc1);
    RunCommand("gst-launch-1.0 -q filesrc location=" + rtp + " ! '" + caps + "' ! rtpstreamdepay ! " + c.decode +
                   " ! video/x-raw,format=I420 ! filesink location=" + yuv + " 2>&1",
               &rc2);
    if (rc1 != 0 || rc2 != 0) return false;
    *packets = ReadRtpStream(ReadFile(rtp));
    std::vector<uint8_t> all = ReadFile(yuv);
    size_t frame = (size_t)W * H * 3 / 2;
    for (size_t off = 0; off + frame <= all.size(); off += frame)
        reference->emplace_back(all.begin() + (long)off, all.begin() + (long)(off + frame));
    return !packets->empty() && !reference->empty();
}

class VideoDecoderTest : public VideoLoopTest {
protected:
    // Feeds the packets (their sequence differences from the RTP numbers),
    // then a payload of a new timestamp so that the last frame is decoded,
    // then closes: the close result follows every picture.
    Decoded Decode(int coder, const std::vector<RtpPacket>& packets)
    {
        FreshLoop();
        Decoded out;
        DecoderUser user(&out);
        IMediaDecoder* decoder = IMediaDecoder::Create(iomux, &user, nullptr, coder);
        size_t next = 0;
        int prev = -1;
        RunSteps({[&] {
                      // One frame at a time, as a camera sends them.
                      if (!platform->Settled()) return false;
                      uint32_t ts = next < packets.size() ? packets[next].timestamp : 0;
                      while (next < packets.size() && packets[next].timestamp == ts) {
                          const RtpPacket& p = packets[next++];
                          int diff = prev < 0 ? 0 : (int16_t)(uint16_t)(p.seq - prev - 1);
                          prev = p.seq;
                          decoder->Recv(p.payload.data(), (int)p.payload.size(), p.timestamp, diff, p.marker);
                      }
                      return next == packets.size();
                  },
                  [&] {
                      uint8_t end = 0x10;
                      decoder->Recv(&end, 1, packets.empty() ? 1 : packets.back().timestamp + 9000, 0, true);
                      decoder->Close();
                      return true;
                  },
                  [&] { return out.closed; }});
        return out;
    }
};

TEST_F(VideoDecoderTest, PicturesEqualGStreamersOwnDecode)
{
    for (const StreamCase& c : streams) {
        SCOPED_TRACE(c.name);
        if (!HaveGstElements(c.elements)) GTEST_SKIP() << "GStreamer with " << c.encode << " is not installed";
        TempDir dir;
        std::vector<RtpPacket> packets;
        std::vector<std::vector<uint8_t>> reference;
        ASSERT_TRUE(MakeStream(dir, c, &packets, &reference));
        Decoded out = Decode(c.coder, packets);
        ASSERT_EQ(out.frames.size(), reference.size());
        for (size_t i = 0; i < reference.size(); i++) EXPECT_TRUE(out.frames[i] == reference[i]) << "frame " << i;
        EXPECT_EQ(out.lost, 0);
        EXPECT_EQ(out.formats[0].bitrateKbit, 350);
        EXPECT_EQ(out.formats[0].aspectWidth, 4);
    }
}

// The RTP packets of frame index f (frames are told apart by timestamp).
std::vector<size_t> PacketsOfFrame(const std::vector<RtpPacket>& packets, int f)
{
    std::vector<size_t> out;
    int frame = -1;
    uint32_t ts = 0;
    for (size_t i = 0; i < packets.size(); i++) {
        if (i == 0 || packets[i].timestamp != ts) frame++, ts = packets[i].timestamp;
        if (frame == f) out.push_back(i);
    }
    return out;
}

TEST_F(VideoDecoderTest, LossesDropFramesUntilTheNextKeyFrame)
{
    // Key frames at 0, 10 and 20; the damage is in frame 4. Frames 0-3 come
    // out, then nothing until key frame 10; the platform decodes nothing on
    // the lost reference meanwhile.
    struct Damage {
        const char* name;
        std::function<void(std::vector<RtpPacket>&)> apply;
    };
    const Damage damages[] = {
        {"dropped packet", [](std::vector<RtpPacket>& p) { p.erase(p.begin() + (long)PacketsOfFrame(p, 4)[0]); }},
        {"late packet",
         [](std::vector<RtpPacket>& p) {
             size_t first = PacketsOfFrame(p, 4)[0];
             size_t after = PacketsOfFrame(p, 5).back();
             RtpPacket late = p[first];
             p.erase(p.begin() + (long)first);
             p.insert(p.begin() + (long)after, late);
         }},
        {"no marker", [](std::vector<RtpPacket>& p) { p[PacketsOfFrame(p, 4).back()].marker = false; }},
        {"lost fragment",
         [](std::vector<RtpPacket>& p) {
             std::vector<size_t> f = PacketsOfFrame(p, 4);
             p.erase(p.begin() + (long)f[f.size() / 2]);
         }},
    };
    for (const StreamCase& c : streams) {
        if (!HaveGstElements(c.elements)) GTEST_SKIP() << "GStreamer with " << c.encode << " is not installed";
        TempDir dir;
        std::vector<RtpPacket> packets;
        std::vector<std::vector<uint8_t>> reference;
        ASSERT_TRUE(MakeStream(dir, c, &packets, &reference));
        // Every damage needs frame 4 in more than one packet.
        if (PacketsOfFrame(packets, 4).size() < 2) continue;
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(c.name) + ": " + d.name);
            std::vector<RtpPacket> damaged = packets;
            d.apply(damaged);
            Decoded out = Decode(c.coder, damaged);
            EXPECT_GE(out.lost, 1);
            // 4 before the damage, then key frame 10 onwards (20 frames).
            ASSERT_EQ(out.frames.size(), 4u + 20u);
            for (size_t i = 0; i < 4; i++) EXPECT_TRUE(out.frames[i] == reference[i]) << i;
            for (size_t i = 4; i < out.frames.size(); i++) EXPECT_TRUE(out.frames[i] == reference[i + 6]) << i;
        }
    }
}

TEST_F(VideoDecoderTest, KeyFrameAfterALossCarriesTheLossCount)
{
    const StreamCase& c = streams[0];
    if (!HaveGstElements(c.elements)) GTEST_SKIP() << "GStreamer with " << c.encode << " is not installed";
    TempDir dir;
    std::vector<RtpPacket> packets;
    std::vector<std::vector<uint8_t>> reference;
    ASSERT_TRUE(MakeStream(dir, c, &packets, &reference));
    // Whole VP8 frames out of the RTP packets.
    struct Frames : UVideoDepacketizer {
        std::vector<std::vector<uint8_t>> all;
        void DepacketizedFrame(const uint8_t* f, size_t n, uint32_t) override { all.emplace_back(f, f + n); }
        void DepacketizedFrameLost() override {}
    } frames;
    Vp8Depacketizer d(&frames, nullptr, nullptr);
    for (const RtpPacket& p : packets) d.Recv(p.payload.data(), p.payload.size(), p.timestamp, 0, p.marker);
    uint8_t end = 0x10;
    d.Recv(&end, 1, packets.back().timestamp + 9000, 0, true);
    ASSERT_EQ(frames.all.size(), (size_t)FRAMES);

    struct User : UMediaTranscoder {
        std::map<uint32_t, int> diffs;   // frame index -> loss count in its result
        std::vector<IMediaTranscoder*> closed;
        void TranscodeResult(IMediaTranscoder*, const uint8_t*, int length, uint32_t ts, int, int16_t diff, int, int,
                             int, int) override
        {
            if (length > 0) diffs[ts] = diff;
        }
        void TranscoderCloseComplete(IMediaTranscoder* t) override { closed.push_back(t); }
    } user;
    std::unique_ptr<IMediaTranscoder> t(IMediaTranscoder::Create(iomux, &user, nullptr, VIDEO_CODER_VP8, 0));
    size_t next = 0;
    RunSteps({[&] {
                  if (!platform->Settled()) return false;
                  // Frame 4 never arrives: frame 5 says so.
                  if (next != 4)
                      t->Transcode(frames.all[next].data(), (int)frames.all[next].size(), (uint32_t)next, 0,
                                   next == 5 ? 1 : 0, 0, 0, 0, 0);
                  return ++next == frames.all.size();
              },
              [&] {
                  t->Close();
                  return true;
              },
              [&] { return !user.closed.empty(); }});
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(user.diffs.count(i), 1u) << i;
    for (uint32_t i = 4; i < 10; i++) EXPECT_EQ(user.diffs.count(i), 0u) << i;
    ASSERT_EQ(user.diffs.count(10), 1u);
    EXPECT_GT(user.diffs[10], 0);
    EXPECT_EQ(user.diffs[11], 0);
}

// Malformed payloads are dropped and damage their frame; the next good
// frame still decodes. Fed to a decoder without platform (no output).
TEST(VideoDepacketizerTest, MalformedPayloadsDamageTheFrame)
{
    struct Sink : UVideoDepacketizer {
        int frames = 0, lost = 0;
        std::vector<uint8_t> last;
        void DepacketizedFrame(const uint8_t* f, size_t n, uint32_t) override
        {
            frames++;
            last.assign(f, f + n);
        }
        void DepacketizedFrameLost() override { lost++; }
    };
    struct Case {
        const char* name;
        bool vp8;
        std::vector<uint8_t> bad;
    };
    const Case cases[] = {
        {"h264 empty", false, {}},
        {"h264 FU-A of one byte", false, {0x7C}},
        {"h264 STAP-A size past the end", false, {0x78, 0x00, 0x05, 0x65, 0x01}},
        {"h264 STAP-A truncated size", false, {0x78, 0x00, 0x02, 0x65, 0x01, 0x00}},
        {"vp8 descriptor reaching the end", true, {0x90, 0x80, 0x81}},
        {"vp8 descriptor only", true, {0x10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        std::unique_ptr<VideoDepacketizer> d;
        if (c.vp8)
            d.reset(new Vp8Depacketizer(&sink, nullptr, nullptr));
        else
            d.reset(new H264Depacketizer(&sink, nullptr, nullptr));
        std::vector<uint8_t> good = c.vp8 ? std::vector<uint8_t>{0x10, 0x00, 0x11} : std::vector<uint8_t>{0x65, 0x11};
        d->Recv(good.data(), good.size(), 100, 0, false);
        d->Recv(c.bad.data(), c.bad.size(), 100, 0, true);
        d->Recv(good.data(), good.size(), 200, 0, true);
        d->Recv(good.data(), good.size(), 300, 0, true);
        EXPECT_EQ(sink.lost, 1);
        EXPECT_EQ(sink.frames, 1);
    }
}

TEST(VideoDepacketizerTest, StapAUnitsAndOversizedFrames)
{
    struct Sink : UVideoDepacketizer {
        std::vector<std::vector<uint8_t>> frames;
        int lost = 0;
        void DepacketizedFrame(const uint8_t* f, size_t n, uint32_t) override { frames.emplace_back(f, f + n); }
        void DepacketizedFrameLost() override { lost++; }
    } sink;
    H264Depacketizer d(&sink, nullptr, nullptr);
    const uint8_t stap[] = {0x78, 0x00, 0x02, 0x67, 0xAA, 0x00, 0x02, 0x68, 0xBB, 0x00, 0x02, 0x65, 0xCC};
    d.Recv(stap, sizeof(stap), 1, 0, true);
    // A frame past the buffer is dropped whole.
    std::vector<uint8_t> big(1400, 0x41);
    big[0] = 0x41;
    for (size_t n = 0; n * 1404 <= VIDEO_FRAME_BUFFER; n++) d.Recv(big.data(), big.size(), 2, 0, false);
    d.Recv(big.data(), big.size(), 2, 0, true);
    d.Recv(stap, sizeof(stap), 3, 0, true);
    d.Recv(stap, sizeof(stap), 4, 0, true);
    const std::vector<uint8_t> units = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC};
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[0], units);
    EXPECT_EQ(sink.frames[1], units);
    EXPECT_EQ(sink.lost, 1);
}

TEST(VideoDecoderFormatTest, SampleFormatOfDecodedPictures)
{
    VideoSampleFormat hd = video_decoded_format(1280, 720, 1280);
    EXPECT_EQ(hd.bitrateKbit, 700);
    EXPECT_EQ(hd.hd, 1);
    EXPECT_EQ(hd.aspectWidth, 16);
    EXPECT_EQ(hd.frameSize, 720 * 1920);
    VideoSampleFormat sd = video_decoded_format(640, 480, 640);
    EXPECT_EQ(sd.bitrateKbit, 350);
    EXPECT_EQ(sd.aspectHeight, 3);
    EXPECT_EQ(IMediaDecoder::Create(nullptr, nullptr, nullptr, VIDEO_CODER_VP9), nullptr);
    EXPECT_EQ(IMediaDecoder::Create(nullptr, nullptr, nullptr, VIDEO_CODER_AV1), nullptr);
}

}  // namespace
