// The decoders against GStreamer: RTP files written by its payloaders decode
// to the same pictures as its own depayloaders and decoders, each frame as
// soon as its marker packet is in; lost, late and damaged packets drop their
// frame, which is reported lost, and the pictures resume at the next key
// frame.
#include "deviceio/video/video_decoder.h"

#include <map>
#include <set>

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
    const char* source;   // videotestsrc settings
    const char* encode;   // GStreamer encoder and payloader
    const char* decode;   // its depayloader and decoder
    std::vector<std::string> elements;
};

// The VP8 pictures move enough for several packets a frame.
const StreamCase streams[] = {
    // The payloader's default: no picture ID, so only the RTP timestamp
    // tells the frames apart.
    {"vp8", VIDEO_CODER_VP8, "pattern=smpte horizontal-speed=4",
     "vp8enc deadline=1 keyframe-max-dist=10 ! rtpvp8pay mtu=400", "rtpvp8depay ! vp8dec",
     {"vp8enc", "rtpvp8pay", "vp8dec"}},
    {"vp8-picture-id", VIDEO_CODER_VP8, "pattern=smpte horizontal-speed=4",
     "vp8enc deadline=1 keyframe-max-dist=10 ! rtpvp8pay picture-id-mode=15-bit mtu=400", "rtpvp8depay ! vp8dec",
     {"vp8enc", "rtpvp8pay", "vp8dec"}},
    {"h264-400", VIDEO_CODER_H264, "pattern=ball",
     "x264enc tune=zerolatency key-int-max=10 ! rtph264pay mtu=400 aggregate-mode=zero-latency",
     "rtph264depay ! avdec_h264", {"x264enc", "rtph264pay", "avdec_h264"}},
    {"h264-1400", VIDEO_CODER_H264, "pattern=ball", "x264enc tune=zerolatency key-int-max=10 ! rtph264pay mtu=1400",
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
                   " " + c.source + " ! video/x-raw,width=" + std::to_string(W) + ",height=" + std::to_string(H) +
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
    // Feeds the packets with their sequence differences counted from the
    // newest number seen, as the media channel counts them, then closes:
    // the close result follows every picture. Nothing follows the last
    // frame: its marker alone must bring it out.
    Decoded Decode(int coder, const std::vector<RtpPacket>& packets)
    {
        FreshLoop();
        Decoded out;
        DecoderUser user(&out);
        IMediaDecoder* decoder = IMediaDecoder::Create(iomux, &user, nullptr, coder);
        size_t next = 0;
        int newest = -1;
        RunSteps({[&] {
                      // One frame at a time, as a camera sends them.
                      if (!platform->Settled()) return false;
                      uint32_t ts = next < packets.size() ? packets[next].timestamp : 0;
                      while (next < packets.size() && packets[next].timestamp == ts) {
                          const RtpPacket& p = packets[next++];
                          int diff = 0;
                          if (newest >= 0) {
                              int d = (int16_t)(uint16_t)(p.seq - newest);
                              diff = d - 1;
                              if (d > 0) newest = p.seq;
                          }
                          else {
                              newest = p.seq;
                          }
                          decoder->Recv(p.payload.data(), (int)p.payload.size(), p.timestamp, diff, p.marker);
                      }
                      return next == packets.size();
                  },
                  [&] {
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

// The frame index of every packet (frames are told apart by timestamp).
std::vector<int> FrameOfPacket(const std::vector<RtpPacket>& packets)
{
    std::vector<int> out;
    int frame = -1;
    for (size_t i = 0; i < packets.size(); i++) {
        if (i == 0 || packets[i].timestamp != packets[i - 1].timestamp) frame++;
        out.push_back(frame);
    }
    return out;
}

TEST_F(VideoDecoderTest, LossesDropFramesUntilTheNextKeyFrame)
{
    // Key frames at 0, 10 and 20. Each damage returns the frames it spoils;
    // each of them is reported lost once, the frames before it come out and
    // then nothing until the next key frame: the platform decodes nothing on
    // a lost reference. The frames around a damaged one are not harmed.
    struct Damage {
        const char* name;
        std::function<std::set<int>(std::vector<RtpPacket>&)> apply;
    };
    const Damage damages[] = {
        {"dropped packet",
         [](std::vector<RtpPacket>& p) {
             p.erase(p.begin() + (long)PacketsOfFrame(p, 4)[0]);
             return std::set<int>{4};
         }},
        {"late packet",
         [](std::vector<RtpPacket>& p) {
             size_t first = PacketsOfFrame(p, 4)[0];
             size_t after = PacketsOfFrame(p, 5).back();
             RtpPacket late = p[first];
             p.insert(p.begin() + (long)after + 1, late);
             p.erase(p.begin() + (long)first);
             return std::set<int>{4};
         }},
        {"repeated packets",
         [](std::vector<RtpPacket>& p) {
             std::vector<size_t> f = PacketsOfFrame(p, 4);
             p.insert(p.begin() + (long)f.back() + 1, p[f.back()]);
             p.insert(p.begin() + (long)f[0] + 1, p[f[0]]);
             return std::set<int>{};
         }},
        {"no marker",
         [](std::vector<RtpPacket>& p) {
             p[PacketsOfFrame(p, 4).back()].marker = false;
             return std::set<int>{4};
         }},
        {"lost fragment",
         [](std::vector<RtpPacket>& p) {
             std::vector<size_t> f = PacketsOfFrame(p, 4);
             p.erase(p.begin() + (long)f[f.size() / 2]);
             return std::set<int>{4};
         }},
        // The key frame after a frame without its end stands on its own.
        {"lost marker packet before a key frame",
         [](std::vector<RtpPacket>& p) {
             p.erase(p.begin() + (long)PacketsOfFrame(p, 9).back());
             return std::set<int>{9};
         }},
        {"lost frame before a key frame",
         [](std::vector<RtpPacket>& p) {
             std::vector<size_t> f = PacketsOfFrame(p, 9);
             p.erase(p.begin() + (long)f[0], p.begin() + (long)f.back() + 1);
             return std::set<int>{9};
         }},
        {"lost first packet of a key frame",
         [](std::vector<RtpPacket>& p) {
             p.erase(p.begin() + (long)PacketsOfFrame(p, 10)[0]);
             return std::set<int>{10};
         }},
        {"every 37th packet",
         [](std::vector<RtpPacket>& p) {
             std::vector<int> frame = FrameOfPacket(p);
             std::set<int> spoilt;
             std::vector<RtpPacket> kept;
             // The last packet stays: nothing after it would show its loss.
             for (size_t i = 0; i < p.size(); i++) {
                 if (i % 37 == 36 && i + 1 < p.size()) spoilt.insert(frame[i]);
                 else kept.push_back(p[i]);
             }
             p = kept;
             return spoilt;
         }},
    };
    for (const StreamCase& c : streams) {
        if (!HaveGstElements(c.elements)) GTEST_SKIP() << "GStreamer with " << c.encode << " is not installed";
        TempDir dir;
        std::vector<RtpPacket> packets;
        std::vector<std::vector<uint8_t>> reference;
        ASSERT_TRUE(MakeStream(dir, c, &packets, &reference));
        ASSERT_EQ(reference.size(), (size_t)FRAMES);
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(c.name) + ": " + d.name);
            std::vector<RtpPacket> damaged = packets;
            std::set<int> spoilt = d.apply(damaged);
            std::vector<int> expected;
            bool decodable = false;
            for (int f = 0; f < FRAMES; f++) {
                decodable = !spoilt.count(f) && (f % 10 == 0 || decodable);
                if (decodable) expected.push_back(f);
            }
            Decoded out = Decode(c.coder, damaged);
            EXPECT_EQ(out.lost, (int)spoilt.size());
            ASSERT_EQ(out.frames.size(), expected.size());
            for (size_t i = 0; i < expected.size(); i++)
                EXPECT_TRUE(out.frames[i] == reference[(size_t)expected[i]]) << "frame " << expected[i];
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
// frames still come out. Fed to a decoder without platform (no output).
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
        // A whole first slice (first_mb_in_slice 0), a VP8 frame start.
        std::vector<uint8_t> good = c.vp8 ? std::vector<uint8_t>{0x10, 0x00, 0x11} : std::vector<uint8_t>{0x41, 0x88};
        d->Recv(good.data(), good.size(), 100, 0, false);
        d->Recv(c.bad.data(), c.bad.size(), 100, 0, true);
        d->Recv(good.data(), good.size(), 200, 0, true);
        d->Recv(good.data(), good.size(), 300, 0, true);
        EXPECT_EQ(sink.lost, 1);
        EXPECT_EQ(sink.frames, 2);
    }
}

// Frame boundaries, payload by payload: what each payload must bring about
// at once ("F<timestamp>:<length>" a frame handed on, "L" a frame reported
// lost).
TEST(VideoDepacketizerTest, FramesEndAtTheirMarkerAndLossesStayInTheirFrame)
{
    struct Sink : UVideoDepacketizer {
        std::string events;
        void DepacketizedFrame(const uint8_t*, size_t n, uint32_t ts) override
        {
            events += (events.empty() ? "F" : " F") + std::to_string(ts) + ":" + std::to_string(n);
        }
        void DepacketizedFrameLost() override { events += events.empty() ? "L" : " L"; }
    };
    typedef std::vector<uint8_t> Bytes;
    // VP8: a frame start (S, partition 0, two bytes of data) and a
    // continuation (one byte), without and with picture IDs 7 and 8; the
    // start of partition 1 within the frame (one byte).
    const Bytes S = {0x10, 0x00, 0x11}, C = {0x00, 0x22}, P1 = {0x11, 0x33};
    const Bytes S7 = {0x90, 0x80, 0x07, 0x00, 0x11}, C7 = {0x80, 0x80, 0x07, 0x22}, C8 = {0x80, 0x80, 0x08, 0x22};
    // H.264: access unit delimiter, SPS, the first slice of a P picture, a
    // later slice, an IDR slice (six bytes each with the start code), an
    // FU-A start of a first slice and its end (six and one).
    const Bytes AUD = {0x09, 0xF0}, SPS = {0x67, 0x42}, FIRST = {0x41, 0x88}, LATER = {0x41, 0x40}, IDR = {0x65, 0x88},
                FU_START = {0x7C, 0x81, 0x88}, FU_END = {0x7C, 0x41, 0x99};
    struct Packet {
        Bytes payload;
        uint32_t ts;
        int diff;
        bool marker;
        const char* events;   // what this payload adds
    };
    struct Case {
        const char* name;
        bool vp8;
        std::vector<Packet> packets;
    };
    const Case cases[] = {
        {"handed on at the marker", true, {{S, 1, 0, false, ""}, {C, 1, 0, true, "F1:3"}, {S, 2, 0, true, "F2:2"}}},
        {"partitions of one frame", true, {{S, 1, 0, false, ""}, {P1, 1, 0, false, ""}, {C, 1, 0, true, "F1:4"}}},
        {"lost marker spoils only its frame", true, {{S, 1, 0, false, ""}, {S, 2, 1, true, "L F2:2"}}},
        {"frame missing whole", true, {{S, 1, 0, true, "F1:2"}, {S, 3, 2, true, "L F3:2"}}},
        {"first packet missing", true, {{S, 1, 0, true, "F1:2"}, {C, 2, 1, false, ""}, {C, 2, 0, true, "L"}}},
        {"stream joined within a frame", true, {{C, 1, 0, true, "L"}, {S, 2, 0, true, "F2:2"}}},
        {"packet missing within the frame", true,
         {{S, 1, 0, false, ""}, {C, 1, 1, true, "L"}, {S, 2, 0, true, "F2:2"}}},
        {"repeated and late packets", true,
         {{S, 1, 0, false, ""}, {C, 1, 0, false, ""}, {C, 1, -1, false, ""}, {C, 1, 0, true, "F1:4"},
          {C, 1, -3, false, ""}, {S, 2, 0, true, "F2:2"}}},
        {"reordered within the frame", true,
         {{S, 1, 0, false, ""}, {C, 1, 1, false, ""}, {C, 1, -2, false, ""}, {C, 1, 0, true, "L"}}},
        {"nothing after the marker", true, {{S, 1, 0, true, "F1:2"}, {C, 1, 0, false, ""}, {S, 2, 0, true, "F2:2"}}},
        {"second start under one timestamp", true, {{S, 1, 0, false, ""}, {S, 1, 0, true, "L"}}},
        {"one picture ID", true, {{S7, 1, 0, false, ""}, {C7, 1, 0, true, "F1:3"}}},
        {"another picture ID under one timestamp", true, {{S7, 1, 0, false, ""}, {C8, 1, 0, true, "L"}}},
        {"picture ID and none mixed", true, {{S7, 1, 0, false, ""}, {C, 1, 0, true, "L"}}},
        {"h264 handed on at the marker", false, {{SPS, 1, 0, false, ""}, {IDR, 1, 0, true, "F1:12"}}},
        {"h264 lost marker spoils only its frame", false,
         {{SPS, 1, 0, false, ""}, {IDR, 1, 0, false, ""}, {FIRST, 2, 1, true, "L F2:6"}}},
        {"h264 lost marker before a fragmented first slice", false,
         {{FIRST, 1, 0, false, ""}, {FU_START, 2, 1, false, "L"}, {FU_END, 2, 0, true, "F2:7"}}},
        {"h264 later slice after a gap", false, {{FIRST, 1, 0, true, "F1:6"}, {LATER, 2, 1, true, "L"}}},
        {"h264 IDR slice after a gap", false, {{FIRST, 1, 0, true, "F1:6"}, {IDR, 2, 1, true, "L"}}},
        {"h264 stream joined within a frame", false, {{LATER, 1, 0, true, "L"}, {FIRST, 2, 0, true, "F2:6"}}},
        // Where the sender sends delimiters, only a delimiter opens a frame.
        {"h264 delimiters", false,
         {{AUD, 1, 0, false, ""}, {FIRST, 1, 0, true, "F1:12"}, {SPS, 2, 1, false, ""}, {FIRST, 2, 0, true, "L"},
          {AUD, 3, 0, false, ""}, {FIRST, 3, 0, false, ""}, {AUD, 4, 1, false, "L"}, {FIRST, 4, 0, true, "F4:12"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        std::unique_ptr<VideoDepacketizer> d;
        if (c.vp8)
            d.reset(new Vp8Depacketizer(&sink, nullptr, nullptr));
        else
            d.reset(new H264Depacketizer(&sink, nullptr, nullptr));
        for (size_t i = 0; i < c.packets.size(); i++) {
            const Packet& p = c.packets[i];
            sink.events.clear();
            d->Recv(p.payload.data(), p.payload.size(), p.ts, p.diff, p.marker);
            EXPECT_EQ(sink.events, p.events) << "payload " << i;
        }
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
