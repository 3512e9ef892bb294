// Our video packets decoded by GStreamer: ffmpeg encodes a test picture as
// VP8 and as H.264, the endpoint packetises every frame, and
// rtpvp8depay/vp8dec and rtph264depay/avdec_h264 must turn the RTP stream
// back into exactly as many pictures.
#include "media/rtp/video_endpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "tests/network/tls_test_support.h"
#include "video_endpoint_support.h"

using endpointtest::Channel;
using tlstest::ReadFile;
using tlstest::RunCommand;
using tlstest::TempDir;
using tlstest::WriteFile;

namespace {

// Runs ffmpeg's frames through a VideoEndpoint and on into a GStreamer pipeline. The encoder's
// file is cut up by IvfFrames or H264AccessUnits, depending on the codec, and each frame goes to
// Send with a timestamp of its own. Channel records the resulting payloads, and its RtpStream puts
// them into a file that gst-launch-1.0 decodes to raw I420. The steps hand their results on
// through files in one TempDir, so each needs the one before it. Decoded pictures are counted by
// the size of the raw output.
const bool quiet = (debug->SetLogging(false), true);

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int FRAMES = 30;

// Judges each tool by the exit status of a harmless query. The text in missing is set only when
// the result is false.
bool HaveTools(std::string* missing)
{
    const char* elements[] = {"rtpstreamdepay", "rtpvp8depay", "vp8dec", "rtph264depay", "avdec_h264", "videoconvert"};
    if (RunCommand("ffmpeg -hide_banner -version") != 0) {
        *missing = "ffmpeg";
        return false;
    }
    // The elements are probed one by one because they belong to different plugin packages, so
    // having gst-launch-1.0 does not mean that all of them exist.
    for (const char* e : elements) {
        if (RunCommand(std::string("gst-inspect-1.0 ") + e) != 0) {
            *missing = std::string("GStreamer element ") + e;
            return false;
        }
    }
    return true;
}

// The frames of an IVF file.
std::vector<std::string> IvfFrames(const std::string& file)
{
    std::vector<std::string> frames;
    // An IVF file opens with a 32-byte header; anything shorter holds no frame.
    if (file.size() < 32) return frames;
    size_t at = 32;
    while (at + 12 <= file.size()) {
        const uint8* h = reinterpret_cast<const uint8*>(file.data() + at);
        // The size is little-endian: 10 27 00 00 gives 10000. The cast on the top byte keeps a
        // value of 0x80 or more from being shifted into the sign bit of an int.
        size_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (size_t(h[3]) << 24);
        // The frame header is the four size bytes and an eight-byte timestamp, which is skipped
        // because the test makes its own times.
        at += 12;
        // A frame cut off by the end of the file is left out, so the caller's count comes up
        // short.
        if (at + n > file.size()) break;
        frames.push_back(file.substr(at, n));
        at += n;
    }
    return frames;
}

// Access units of an Annex-B stream made with access unit delimiters; the
// delimiters themselves are left out, as an encoder hands over a frame.
std::vector<std::string> H264AccessUnits(const std::string& s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 <= s.size(); i++) {
        // Only the last five bits hold the NAL type, and 9 is the delimiter. A four-byte start
        // code matches at its second zero, which leaves its first zero at the end of the previous
        // unit; Annex B allows such trailing zeros.
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1f) == 9) starts.push_back(i);
    }
    std::vector<std::string> units;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t from = starts[k] + 5;     // start code, delimiter byte, primary_pic_type byte
        size_t to = k + 1 < starts.size() ? starts[k + 1] : s.size();
        if (to > from) units.push_back(s.substr(from, to - from));
    }
    return units;
}

struct Case {
    const char* name;
    // Selects both the endpoint's packet format and the function that splits the encoded file.
    uint32 coder;
    const char* ffmpeg;     // encoder arguments and container
    const char* output;
    // Starts inside the quoted caps string of the pipeline, so the text brings the closing quote
    // itself.
    const char* gst;        // encoding name, depayloader and decoder
};

// Found by GoogleTest through argument-dependent lookup; without it a failure would print the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class VideoEndpointInteropTest : public ::testing::TestWithParam<Case> {};

TEST_P(VideoEndpointInteropTest, GStreamerDecodesEveryFrame)
{
    std::string missing;
    if (!HaveTools(&missing)) GTEST_SKIP() << missing << " is not installed (ffmpeg, gstreamer1.0-tools, "
                                                        "gstreamer1.0-plugins-good, gstreamer1.0-libav)";
    const Case& k = GetParam();
    TempDir dir;
    std::string encoded = dir.File(k.output);
    std::string out;
    ASSERT_EQ(RunCommand("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=" + std::to_string(WIDTH) +
                             "x" + std::to_string(HEIGHT) + ":rate=30 -frames:v " + std::to_string(FRAMES) + " " +
                             k.ffmpeg + " '" + encoded + "'",
                         &out),
              0)
        << out;
    std::string data = ReadFile(encoded);
    std::vector<std::string> frames = k.coder == CODER_VP8 ? IvfFrames(data) : H264AccessUnits(data);
    // Must stop the test here, as the send loop indexes frames up to FRAMES.
    ASSERT_EQ(frames.size(), size_t(FRAMES));

    IIoMux* iomux = IIoMux::Create(true, 0);
    Channel channel;
    size_t largest = 0;
    {
        // The inner scope destroys the endpoint before the iomux it was given is deleted.
        VideoEndpoint endpoint(iomux, k.coder, &channel, nullptr);
        for (int i = 0; i < FRAMES; i++) {
            largest = std::max(largest, frames[size_t(i)].size());
            // A step of 3000 is one frame at 30 fps on the 90 kHz RTP clock. Mode 1 sends
            // directly, so channel.sent is full without running an event loop.
            endpoint.Send(reinterpret_cast<const uint8*>(frames[size_t(i)].data()),
                          unsigned(frames[size_t(i)].size()), uint32(i * 3000), 0, 1, false);
        }
    }
    delete iomux;
    EXPECT_GT(largest, 1216u) << "some frame must need several packets";
    EXPECT_GT(channel.sent.size(), frames.size());
    for (const auto& s : channel.sent) EXPECT_LE(s.payload.size(), 1218u);
    std::string stream = dir.File("stream.rtp");
    WriteFile(stream, channel.RtpStream());

    std::string yuv = dir.File("out.yuv");
    // The payload type and framing named here have to agree with what RtpStream writes.
    std::string pipeline = "gst-launch-1.0 -q filesrc location='" + stream +
                           "' ! 'application/x-rtp-stream,media=video,clock-rate=90000,payload=96,encoding-name=" +
                           k.gst + " ! videoconvert ! video/x-raw,format=I420 ! filesink location='" + yuv + "'";
    ASSERT_EQ(RunCommand(pipeline, &out), 0) << out;
    // I420 takes one and a half bytes per pixel: 640 * 480 * 3 / 2 = 460800 bytes a picture,
    // 13824000 for all 30. A lost or repeated picture changes the size.
    EXPECT_EQ(ReadFile(yuv).size(), size_t(FRAMES) * WIDTH * HEIGHT * 3 / 2) << out;
}

// The aud=1 option is required, because H264AccessUnits splits at delimiters and would find no
// frames without them.
INSTANTIATE_TEST_SUITE_P(
    Codecs, VideoEndpointInteropTest,
    ::testing::Values(Case{"VP8", CODER_VP8, "-c:v libvpx -b:v 3M -f ivf", "video.ivf",
                           "VP8' ! rtpstreamdepay ! rtpvp8depay ! vp8dec"},
                      Case{"H264", CODER_H264,
                           "-c:v libx264 -crf 12 -x264-params aud=1 -bsf:v h264_mp4toannexb -f h264", "video.h264",
                           "H264' ! rtpstreamdepay ! rtph264depay ! avdec_h264"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
