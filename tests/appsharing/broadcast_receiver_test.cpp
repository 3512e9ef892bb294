// The broadcast receiver in a network namespace of its own: the stand-in
// extension replays a VP8 file starting on a non-key frame, gets exactly one
// key-frame request and the encoder's user gets the file's frames byte for
// byte from the key frame it answered with; and the datagram rules on
// datagrams put straight into the receiver.
#include "appsharing/platform/ios_screen_capture_receiver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../media/netns.h"
#include "deviceio/video/image_source.h"
#include "deviceio/video/video_encoder.h"
#include "runtime/debug.h"
#include "tests/test_paths.h"

namespace {

struct Frames : UMediaEncoder, UImageBuffer, UIosScreenCaptureReceiver, UTimer {
    IIoMux* iomux = nullptr;
    std::vector<std::vector<uint8>> frames;
    std::vector<bool> running;
    unsigned samples = 0;
    void EncodeResult(IMediaEncoder*, const uint8_t* d, int n, uint32_t, int) override { frames.emplace_back(d, d + n); }
    void MediaEncoderCloseResult(IMediaEncoder*) override {}
    void ImageBufferSample(int, const uint8_t*, int, int, int, uint32_t, int) override { samples++; }
    void ScreenCaptureRunning(bool r) override
    {
        running.push_back(r);
        if (!r && iomux) iomux->OnShutdown();
    }
    void TimerOnTimeout(ITimer*) override { iomux->OnShutdown(); }
};

std::string source_dir()
{
    return testpaths::Source("/tests/appsharing");
}

// The IVF's frames, in file order.
std::vector<std::vector<uint8>> ivf_frames(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8>> out;
    if (d.size() < 32) return out;
    size_t pos = d[6] | d[7] << 8;
    while (pos + 12 <= d.size()) {
        const size_t n = d[pos] | d[pos + 1] << 8 | d[pos + 2] << 16 | size_t(d[pos + 3]) << 24;
        if (pos + 12 + n > d.size()) break;
        out.emplace_back(d.begin() + long(pos + 12), d.begin() + long(pos + 12 + n));
        pos += 12 + n;
    }
    return out;
}

class BroadcastReceiverTest : public ::testing::Test {
protected:
    void SetUp() override { debug->SetLogging(false); }
    void TearDown() override { debug->SetLogging(true); }
};

}  // namespace

TEST_F(BroadcastReceiverTest, ReplayFromANonKeyFrame)
{
    if (system("command -v vpxenc >/dev/null 2>&1") != 0) GTEST_SKIP() << "vpxenc (vpx-tools) is missing";
    char dir[] = "/tmp/ordalis_broadcast_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string ivf = std::string(dir) + "/screen.ivf";
    // 40 frames of a moving picture, a key frame every 10.
    const std::string make = "python3 -c \"import sys\nw,h=64,48\nsys.stdout.buffer.write(b'YUV4MPEG2 W64 H48 F30:1 "
                             "Ip C420\\n')\nfor i in range(40):\n sys.stdout.buffer.write(b'FRAME\\n'+bytes((x*3+i*7)%256 "
                             "for x in range(w*h))+bytes([128])*(w*h//2))\" | vpxenc --codec=vp8 --ivf --kf-max-dist=10 "
                             "--kf-min-dist=10 -q -o " +
                             ivf + " - 2>/dev/null";
    ASSERT_EQ(system(make.c_str()), 0);
    const std::vector<std::vector<uint8>> file = ivf_frames(ivf);
    ASSERT_EQ(file.size(), 40u);

    const std::string result = netns::run("true", [&]() -> std::string {
        IIoMux* iomux = IIoMux::Create(true, 0);
        Frames user;
        user.iomux = iomux;
        IMediaEncoder* fakeEncoder = reinterpret_cast<IMediaEncoder*>(&user);
        SharingEncoder.encoder = fakeEncoder;
        SharingEncoder.user = &user;
        IosScreenCaptureReceiver::SetImageSourceUser(&user);
        IosScreenCaptureReceiver* rx = new IosScreenCaptureReceiver(iomux, &user, nullptr);
        std::string failures;
        if (system("ss -uln | grep -q '127.0.0.1:10010'") != 0) failures += "not listening on 127.0.0.1:10010; ";
        const std::string cmd = "python3 " + source_dir() + "/broadcast_sender.py " + ivf + " --start 3";
        FILE* sender = popen(cmd.c_str(), "r");
        ITimer guard(iomux, &user);
        guard.Start(60000);
        iomux->Run();
        char line[64] = {};
        if (!fgets(line, sizeof line, sender)) failures += "sender said nothing; ";
        pclose(sender);
        if (atoi(line) != 1) failures += std::string("requests seen by the sender: ") + line + "; ";
        // From the first frame passed on, the file's frames in order, byte
        // for byte, and the first one a key frame.
        if (user.frames.empty()) failures += "no frames; ";
        else {
            size_t first = 0;
            while (first < file.size() && file[first] != user.frames[0]) first++;
            if (first == file.size() || first % 10 != 0) failures += "first frame is not one of the key frames; ";
            else if (user.frames.size() != file.size() - first) failures += "frames missing; ";
            else
                for (size_t i = 0; i < user.frames.size(); i++)
                    if (user.frames[i] != file[first + i]) failures += "frame " + std::to_string(i) + " differs; ";
        }
        if (user.running != std::vector<bool>({true, false})) failures += "running states wrong; ";
        if (rx->Counters().requests != 1) failures += "requests sent != 1; ";
        delete rx;
        IosScreenCaptureReceiver::SetImageSourceUser(nullptr);
        SharingEncoder = SharingEncoderLink();
        delete iomux;
        return failures;
    });
    system((std::string("rm -rf ") + dir).c_str());
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

namespace {

// The bytes of one frame on the link: data, pad when even, trailer.
std::vector<uint8> link_frame(unsigned n, bool key, uint8 fillByte, bool pad = true)
{
    std::vector<uint8> f(n, fillByte);
    if (pad && n % 2 == 0) f.push_back(0);
    const uint8 t[16] = {uint8(n), uint8(n >> 8), uint8(n >> 16), uint8(n >> 24), 1, 0, 0, 0,
                         0x10, 0,  uint8(key ? 1 : 0), 0, 64, 0, 48, 0};
    f.insert(f.end(), t, t + 16);
    return f;
}

}  // namespace

TEST_F(BroadcastReceiverTest, DatagramRules)
{
    const std::string result = netns::run("true", [&]() -> std::string {
        IIoMux* iomux = IIoMux::Create(true, 0);
        Frames user;
        SharingEncoder.user = &user;
        IosScreenCaptureReceiver::SetImageSourceUser(&user);
        IosScreenCaptureReceiver rx(iomux, &user, nullptr);
        std::string failures;
        auto feed = [&](const std::vector<uint8>& bytes, bool ours = true) {
            memcpy(rx.FreeSpace(), bytes.data(), std::min<size_t>(bytes.size(), rx.FreeLength()));
            rx.Datagram(unsigned(bytes.size()), ours);
        };
        auto check = [&](bool ok, const char* what) {
            if (!ok) failures += std::string(what) + "; ";
        };
        const uint32 requests0 = KeyFrameRequestCount;
        // 1300 bytes as 1000 + 317: the first waits, the second completes.
        std::vector<uint8> f = link_frame(1300, true, 7);
        check(f.size() == 1317, "padded length");
        feed(std::vector<uint8>(f.begin(), f.begin() + 1000));
        check(user.frames.empty(), "even datagram waits");
        // A foreign datagram in between changes nothing.
        feed(std::vector<uint8>(9, 0xee), false);
        feed(std::vector<uint8>(f.begin() + 1000, f.end()));
        check(user.frames.size() == 1 && user.frames[0] == std::vector<uint8>(1300, 7), "1300 in two");
        // 1301 in one datagram without pad.
        feed(link_frame(1301, false, 8));
        check(user.frames.size() == 2 && user.frames[1].size() == 1301, "1301 in one");
        // Length 1 in 17 bytes is a frame.
        feed(link_frame(1, false, 9));
        check(user.frames.size() == 3 && user.frames[2] == std::vector<uint8>(1, 9), "1-byte frame");
        check(KeyFrameRequestCount == requests0, "no request while all is well");
        // A trailer that does not match: dropped, one request, then frames
        // are withheld until a key frame.
        std::vector<uint8> bad = link_frame(101, false, 1);
        bad[bad.size() - 16] = 50;
        feed(bad);
        check(KeyFrameRequestCount == requests0 + 1, "request after a corrupt frame");
        feed(link_frame(11, false, 2));
        check(user.frames.size() == 3, "withheld until a key frame");
        feed(link_frame(11, true, 3));
        check(user.frames.size() == 4, "key frame passes");
        // An overlong frame overruns, nothing past the buffer.
        for (unsigned i = 0; i < 140 && rx.FreeLength() > 1000; i++) feed(std::vector<uint8>(1000, 4));
        feed(std::vector<uint8>(rx.FreeLength(), 4));
        check(rx.Counters().overruns == 1, "overrun");
        // Too short to hold a trailer.
        feed(std::vector<uint8>(15, 0));
        check(rx.Counters().corrupt == 2, "short frame corrupt");
        // The empty frame stops, and the resumed stream waits for a key frame.
        feed(link_frame(11, true, 3));
        const size_t before = user.frames.size();
        feed(link_frame(0, false, 0));
        check(!rx.Running() && user.running.back() == false, "stop");
        feed(link_frame(11, false, 5));
        check(user.frames.size() == before, "resumed stream waits for a key frame");
        // Without an image source nothing is passed and running stays.
        IosScreenCaptureReceiver::SetImageSourceUser(nullptr);
        const unsigned samples = user.samples;
        feed(link_frame(11, true, 6));
        check(user.samples == samples && user.frames.size() == before, "not capturing");
        // Without an encoder the sample is still announced.
        IosScreenCaptureReceiver::SetImageSourceUser(&user);
        SharingEncoder.user = nullptr;
        feed(link_frame(11, true, 6));
        check(user.samples == samples + 1 && user.frames.size() == before, "not sharing");
        IosScreenCaptureReceiver::SetImageSourceUser(nullptr);
        SharingEncoder = SharingEncoderLink();
        return failures;
    });
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}
