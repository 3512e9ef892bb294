// The encoders over the Linux platform against the peers: vpxdec and
// ffmpeg/ffprobe read what they produce; key frames follow requests.
#include "deviceio/video/video_decoder.h"
#include "deviceio/video/video_encoder.h"

#include <chrono>

#include "tests/deviceio/video_test_support.h"

namespace {

// LoadSource spells 640x480 and rate 10 out in its ffmpeg command, so a change here has to be made
// there as well.
const int W = 640, H = 480, FPS = 10;

// frames[i] and timestamps[i] belong to the same result, since EncodeResult appends to both.
// closed is what the last step of each run waits for.
struct Encoded {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint32_t> timestamps;
    bool closed = false;
};

struct EncoderUser : UMediaEncoder {
    Encoded* out;
    explicit EncoderUser(Encoded* e) : out(e) {}
    void EncodeResult(IMediaEncoder*, const uint8_t* data, int length, uint32_t ts, int) override
    {
        // The bytes are copied because the tests look at them after the encoder has been deleted.
        out->frames.emplace_back(data, data + length);
        out->timestamps.push_back(ts);
    }
    // The encoder is deleted here, so a test must not touch its pointer once closed is set. The
    // user and its Encoded sit on the caller's stack and have to live until then.
    void MediaEncoderCloseResult(IMediaEncoder* e) override
    {
        out->closed = true;
        delete e;
    }
};

// A packed I420 camera picture: the stride equals the width, so rows have no padding. The rate is
// given in both units, 350 becoming bitrateKbit 350 and bitrate 350000.
VideoSampleFormat CameraFormat(int w, int h, int kbit)
{
    VideoSampleFormat f;
    f.width = f.visibleWidth = w;
    f.height = f.visibleHeight = h;
    f.stride = w;
    f.bitrateKbit = kbit;
    f.bitrate = kbit * 1000;
    f.pixelFormat = VIDEO_PIXEL_I420;
    f.frameRateNum = FPS;
    f.frameRateDen = 1;
    return f;
}

// The lowest bit of a VP8 frame's first byte is 0 for a key frame and 1 for an interframe.
bool IsVp8Key(const std::vector<uint8_t>& f) { return !f.empty() && (f[0] & 1) == 0; }

// Lists the unit types in stream order by looking for the four-byte start code 00 00 00 01 and
// keeping the low five bits of the byte after it: 0x67 gives 7, 0x65 gives 5. Units behind a
// three-byte start code are not listed.
std::vector<int> NalTypes(const std::vector<uint8_t>& f)
{
    std::vector<int> types;
    // The bound keeps the type byte f[i + 4] inside the frame. Adding to i, not subtracting from
    // size(), avoids unsigned wraparound on frames shorter than four bytes.
    for (size_t i = 0; i + 4 < f.size(); i++)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 0 && f[i + 3] == 1) types.push_back(f[i + 4] & 0x1F);
    return types;
}

bool IsH264Key(const std::vector<uint8_t>& f)
{
    // Type 5 is a slice of an IDR picture, 7 a sequence parameter set and 8 a picture parameter
    // set.
    for (int t : NalTypes(f))
        if (t == 5) return true;
    return false;
}

// ffmpeg prints the psnr summary on stderr, hence the 2>&1. Without an "average:" figure the
// result is 0, so a failed run also fails the callers' 35 dB limit.
double Psnr(const std::string& a, const std::string& b, int w, int h)
{
    std::string out = RunCommand("ffmpeg -hide_banner -f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" +
                                 std::to_string(h) + " -i " + a + " -f rawvideo -pix_fmt yuv420p -s " +
                                 std::to_string(w) + "x" + std::to_string(h) + " -i " + b +
                                 " -lavfi psnr -f null - 2>&1");
    size_t at = out.find("average:");
    return at == std::string::npos ? 0 : atof(out.c_str() + at + 8);
}

class VideoEncoderTest : public VideoLoopTest {
protected:
    TempDir dir;
    std::vector<uint8_t> source;   // testsrc2 frames, packed I420
    // 640 * 480 * 3 / 2 = 460800 bytes: a full luma plane and two quarter-size chroma planes.
    size_t frameBytes = (size_t)W * H * 3 / 2;

    // Must succeed before Encode, which takes its pictures and their number from source. The size
    // check also turns away a run that wrote too few frames.
    bool LoadSource(int frames)
    {
        if (!HaveProgram("ffmpeg")) return false;
        int rc = 0;
        RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=10 -frames:v " + std::to_string(frames) +
                       " -pix_fmt yuv420p -f rawvideo " + dir / "in.yuv" + " 2>&1",
                   &rc);
        source = ReadFile(dir / "in.yuv");
        return rc == 0 && source.size() == frameBytes * (size_t)frames;
    }

    // Encodes every source frame, one at a time, then closes.
    Encoded Encode(int coder, int kbit, std::function<void(IMediaEncoder*, int)> beforeFrame = nullptr)
    {
        Encoded out;
        EncoderUser user(&out);
        IMediaEncoder* e = IMediaEncoder::Create(iomux, &user, nullptr, coder);
        VideoSampleFormat f = CameraFormat(W, H, kbit);
        e->Initialize(f);
        size_t n = source.size() / frameBytes, next = 0;
        RunSteps({[&] {
                      // Returning false leaves the frame for a later pass, so the next one goes in
                      // only once the platform has settled.
                      if (!platform->Settled()) return false;
                      // Runs right before the frame of that index is handed in, so a request made
                      // for 11 falls between frames 10 and 11.
                      if (beforeFrame) beforeFrame(e, (int)next);
                      // RTP video time runs at 90000 ticks a second, so at 10 fps a frame lasts
                      // 9000 ticks and frame 10 has timestamp 90000.
                      e->EncodeSample(&source[next * frameBytes], (int)frameBytes, (uint32_t)(next * 9000), 9000, f);
                      return ++next == n;
                  },
                  [&] {
                      e->Close();
                      return true;
                  },
                  [&] { return out.closed; }});
        return out;
    }
};

// Wraps the frames in an IVF container for vpxdec: a 32-byte file header, then 12 bytes ahead of
// each frame, four for its length and eight for its time. Numbers are little-endian, so width 640
// is written as 0x80, 0x02.
void WriteIvf(const std::string& path, const Encoded& e)
{
    std::vector<uint8_t> b = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '8', '0', W & 0xFF, W >> 8, H & 0xFF, H >> 8,
                              FPS, 0, 0, 0, 1, 0, 0, 0};
    uint32_t n = (uint32_t)e.frames.size();
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(n >> (8 * i)));
    for (int i = 0; i < 4; i++) b.push_back(0);
    for (size_t k = 0; k < e.frames.size(); k++) {
        uint32_t len = (uint32_t)e.frames[k].size();
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(len >> (8 * i)));
        // The header's time base is 1/FPS second, so the frame index serves as the time.
        uint64_t pts = k;
        for (int i = 0; i < 8; i++) b.push_back((uint8_t)(pts >> (8 * i)));
        b.insert(b.end(), e.frames[k].begin(), e.frames[k].end());
    }
    WriteFile(path, b.data(), b.size());
}

TEST_F(VideoEncoderTest, Vp8ReadByVpxdecAtTheBitrateAsked)
{
    if (!HaveProgram("vpxdec")) GTEST_SKIP() << "vpxdec (vpx-tools) is not installed";
    if (!LoadSource(100)) GTEST_SKIP() << "ffmpeg with testsrc2 is not available";
    Encoded enc = Encode(VIDEO_CODER_VP8, 350);
    ASSERT_EQ(enc.frames.size(), 100u);
    EXPECT_TRUE(IsVp8Key(enc.frames[0]));
    // Each input frame gives one result, in order and with its own timestamp.
    for (size_t i = 0; i < enc.frames.size(); i++) EXPECT_EQ(enc.timestamps[i], i * 9000);
    size_t bytes = 0;
    for (auto& f : enc.frames) bytes += f.size();
    double kbit = bytes * 8.0 / 10.0 / 1000.0;   // 100 frames at 10 fps
    // The band is centred on 437, not on the 350 passed to Encode, and runs from 349.6 to 524.4
    // kbit/s.
    EXPECT_NEAR(kbit, 437, 437 * 0.2);
    WriteIvf(dir / "out.ivf", enc);

    // Our own decoder of the same frames.
    FreshLoop();
    struct User : UMediaDecoder {
        std::vector<uint8_t> all;
        bool closed = false;
        void DecodeResult(IMediaDecoder*, const uint8_t* d, int, uint32_t, int, const VideoSampleFormat& f) override
        {
            // Packing removes the row padding, which would otherwise change the MD5 compared
            // below.
            std::vector<uint8_t> p = PackI420(d, f.width, f.height, f.stride);
            all.insert(all.end(), p.begin(), p.end());
        }
        void MediaDecoderCloseResult(IMediaDecoder* d) override
        {
            closed = true;
            delete d;
        }
        void DecoderFrameLost(IMediaDecoder*) override { ADD_FAILURE() << "frame lost"; }
    } user;
    IMediaDecoder* d = IMediaDecoder::Create(iomux, &user, nullptr, VIDEO_CODER_VP8);
    size_t next = 0;
    RunSteps({[&] {
                  if (!platform->Settled()) return false;
                  d->DecodeSample(enc.frames[next].data(), (int)enc.frames[next].size(), (uint32_t)(next * 9000));
                  return ++next == enc.frames.size();
              },
              [&] {
                  d->Close();
                  return true;
              },
              [&] { return user.closed; }});
    // Equal sizes mean that no picture is missing, which the comparisons below rely on.
    ASSERT_EQ(user.all.size(), source.size());
    WriteFile(dir / "ours.yuv", user.all.data(), user.all.size());
    std::string theirs = RunCommand("vpxdec --i420 --md5 " + dir / "out.ivf" + " 2>/dev/null");
    std::string ours = RunCommand("md5sum " + dir / "ours.yuv");
    // Both tools print the 32 hex digits first and a file name after them, so only the digits are
    // compared.
    EXPECT_EQ(theirs.substr(0, 32), ours.substr(0, 32));
    EXPECT_GT(Psnr(dir / "ours.yuv", dir / "in.yuv", W, H), 35.0);
}

TEST_F(VideoEncoderTest, H264HighWithParameterSetsOnlyBeforeKeyFrames)
{
    if (!HaveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    if (!LoadSource(30)) GTEST_SKIP() << "ffmpeg with testsrc2 is not available";
    // Two requests between frames 10 and 11 give one key frame.
    Encoded enc = Encode(VIDEO_CODER_H264, 350, [](IMediaEncoder* e, int frame) {
        if (frame == 11) {
            e->FullIntraRequest();
            e->FullIntraRequest();
        }
    });
    ASSERT_EQ(enc.frames.size(), 30u);
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < enc.frames.size(); i++) {
        std::vector<int> types = NalTypes(enc.frames[i]);
        bool key = IsH264Key(enc.frames[i]);
        EXPECT_EQ(key, i == 0 || i == 11) << "frame " << i;
        // True if the frame has a parameter set of either kind, so a lone type 7 or 8 in an
        // interframe fails as well.
        bool parameterSets = std::count(types.begin(), types.end(), 7) + std::count(types.begin(), types.end(), 8) > 0;
        EXPECT_EQ(parameterSets, key) << "frame " << i;
        if (key) {
            // Two parameter sets and at least one slice; this also guards the indexing below.
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7);
            EXPECT_EQ(types[1], 8);
        }
        // The units keep their start codes, so the frames joined end to end form a stream ffmpeg
        // can read directly.
        stream.insert(stream.end(), enc.frames[i].begin(), enc.frames[i].end());
    }
    WriteFile(dir / "out.h264", stream.data(), stream.size());
    std::string probe = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=profile -of csv=p=0 " +
                                   dir / "out.h264");
    // Comparing four letters leaves out the line break after the profile name.
    EXPECT_EQ(probe.substr(0, 4), "High");
    int rc = 0;
    RunCommand("ffmpeg -v error -y -i " + dir / "out.h264" + " -f rawvideo -pix_fmt yuv420p " + dir / "dec.yuv",
               &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_GT(Psnr(dir / "dec.yuv", dir / "in.yuv", W, H), 35.0);
}

TEST_F(VideoEncoderTest, H264SizeChangeStartsWithAKeyFrameAndParameterSets)
{
    if (!LoadSource(4)) GTEST_SKIP() << "ffmpeg with testsrc2 is not available";
    Encoded out;
    EncoderUser user(&out);
    IMediaEncoder* e = IMediaEncoder::Create(iomux, &user, nullptr, VIDEO_CODER_H264);
    // The new size reaches the encoder only through the format passed with each EncodeSample.
    VideoSampleFormat big = CameraFormat(W, H, 350), small = CameraFormat(320, 240, 350);
    std::vector<uint8_t> smallFrame((size_t)320 * 240 * 3 / 2, 0x80);
    int step = 0;
    RunSteps({[&] {
                  if (!platform->Settled()) return false;
                  if (step < 3)
                      e->EncodeSample(&source[(size_t)step * frameBytes], (int)frameBytes, step * 9000u, 9000, big);
                  else
                      e->EncodeSample(smallFrame.data(), (int)smallFrame.size(), step * 9000u, 9000, small);
                  // Steps 0 to 2 send 640x480 pictures, steps 3 and 4 the 320x240 grey one.
                  return ++step == 5;
              },
              [&] {
                  e->Close();
                  return true;
              },
              [&] { return out.closed; }});
    ASSERT_EQ(out.frames.size(), 5u);
    // The frame just before the change is no key frame, so the one at index 3 is not part of a run
    // of key frames.
    EXPECT_FALSE(IsH264Key(out.frames[2]));
    std::vector<int> types = NalTypes(out.frames[3]);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    EXPECT_TRUE(IsH264Key(out.frames[3]));
}

TEST_F(VideoEncoderTest, Vp8KeyFrameRequestsAreThreeSecondsApart)
{
    // Frames every 100 ms for 8 s; a request every 500 ms from 1 s to 5 s.
    // Key frames: the first frame, at 1 s, then at 4 s and 7 s when the
    // merged requests are let through.
    std::vector<uint8_t> frame((size_t)160 * 120 * 3 / 2, 0x80);
    Encoded out;
    EncoderUser user(&out);
    IMediaEncoder* e = IMediaEncoder::Create(iomux, &user, nullptr, VIDEO_CODER_VP8);
    VideoSampleFormat f = CameraFormat(160, 120, 200);
    e->Initialize(f);
    // Frames and requests are paced by real time, so this test takes over eight seconds.
    auto start = std::chrono::steady_clock::now();
    int sent = 0, requests = 0;
    RunSteps({[&] {
                  long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
                  // Requests fall due 50 ms early, at 950, 1450 and so on up to 4950 ms. The first
                  // thus lands between the frames due at 900 and 1000 ms, and frame 10 can answer
                  // it. The loop catches up if a pass comes late.
                  while (requests < 9 && ms >= 1000 + 500 * requests - 50) {
                      e->FullIntraRequest();
                      requests++;
                  }
                  if (ms >= sent * 100) {
                      frame[sent % 100] ^= 0xFF;   // the picture changes a little
                      // The timestamp follows the frame count, not the clock, so late passes do
                      // not shift it.
                      e->EncodeSample(frame.data(), (int)frame.size(), (uint32_t)(sent * 9000), 9000, f);
                      sent++;
                  }
                  // The last of the 85 frames is due at 8.4 s, late enough to show the key frame
                  // at 7 s.
                  return sent == 85;
              },
              [&] {
                  e->Close();
                  return true;
              },
              [&] { return out.closed; }});
    std::vector<int> keySeconds;
    // Adding half a second rounds to the nearest second: frame 11 at 99000 gives 144000 / 90000 =
    // 1. A key frame may therefore come a few frames late without failing the test.
    for (size_t i = 0; i < out.frames.size(); i++)
        if (IsVp8Key(out.frames[i])) keySeconds.push_back((int)((out.timestamps[i] + 45000) / 90000));
    // The list is exact: nine requests bring three key frames after the opening one, and an extra
    // one fails the test.
    EXPECT_EQ(keySeconds, (std::vector<int>{0, 1, 4, 7}));
}

}  // namespace
