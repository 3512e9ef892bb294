// The encoders' policy as it shows in the flags word of the bridge call:
// key frames on request and on NACKs of the last key frame, the quantizer
// bounds and frame skipping of application sharing.
#include "deviceio/video/video_encoder.h"

#include "tests/deviceio/video_test_support.h"

namespace {

struct FlagsShell : UVideoPlatform {
    std::vector<int> flags;
    std::vector<uint32_t> timestamps;
    void DetectWebcams(const char*) override {}
    void StartWebcam(const char*, const char*, int, int, bool) override {}
    void StopWebcam(const char*) override {}
    void WebcamFullIntraRequest(const char*) override {}
    void VideoTranscode(int, int ts, int, int, const uint8_t* frame, int, int, int, int, int f, int, int) override
    {
        if (!frame) return;
        flags.push_back(f);
        timestamps.push_back((uint32_t)ts);
    }
};

struct NullUser : UMediaEncoder {
    void EncodeResult(IMediaEncoder*, const uint8_t*, int, uint32_t, int) override {}
    void MediaEncoderCloseResult(IMediaEncoder*) override {}
};

class VideoEncoderPolicyTest : public ::testing::Test {
protected:
    IIoMux* iomux = nullptr;
    FlagsShell shell;
    NullUser user;
    uint8_t frame[24] = {};
    VideoSampleFormat format;
    void SetUp() override
    {
        Debug::Instance()->SetLogging(false);
        iomux = IIoMux::Create(true, 0);
        video_platform_install(&shell);
        format.width = 4, format.height = 4, format.stride = 4, format.bitrateKbit = 1000;
    }
    void TearDown() override
    {
        video_platform_install(nullptr);
        delete iomux;
        Debug::Instance()->SetLogging(true);
    }
    bool KeyFlag() const { return !shell.flags.empty() && (shell.flags.back() & 1); }
};

TEST_F(VideoEncoderPolicyTest, NackOfTheLastKeyFrameAsksForOne)
{
    struct Case {
        uint16_t first, last, id, mask;
        bool key;
    };
    const Case cases[] = {
        {100, 110, 105, 0, true},      {100, 110, 90, 0, false},  {100, 110, 95, 0x0010, true},   // 95 + 4 + 1
        {100, 110, 95, 0x0008, false}, {100, 100, 100, 0, false},  // an empty range
        {65530, 4, 2, 0, true},        {65530, 4, 65520, 0x0200, true},   // 65520 + 9 + 1 wraps in
        {65530, 4, 10, 0, false},      {65530, 4, 65500, 0x8000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last) + " id " + std::to_string(c.id));
        VideoEncoderVPX e(iomux, &user, nullptr, false);
        e.Initialize(format);
        uint8_t record[8] = {0, 0, 0x10, 0, (uint8_t)(c.last >> 8), (uint8_t)c.last, (uint8_t)(c.first >> 8),
                             (uint8_t)c.first};
        e.KeyFrameSequences(record);
        uint8_t nack[4] = {(uint8_t)(c.id >> 8), (uint8_t)c.id, (uint8_t)(c.mask >> 8), (uint8_t)c.mask};
        e.RtpNackMessage(nack);
        e.EncodeSample(frame, sizeof(frame), 0, 0, format);
        EXPECT_EQ(KeyFlag(), c.key);
    }
}

TEST_F(VideoEncoderPolicyTest, FlagsWordAndRequestsBetweenFrames)
{
    VideoEncoderH264 h(iomux, &user, nullptr);
    uint32_t before = KeyFrameRequestCount;
    h.FullIntraRequest();
    h.FullIntraRequest();
    h.EncodeSample(frame, sizeof(frame), 0, 0, format);
    h.EncodeSample(frame, sizeof(frame), 1, 0, format);
    ASSERT_EQ(shell.flags.size(), 2u);
    EXPECT_EQ(shell.flags[0], 1000 << 16 | 1);
    EXPECT_EQ(shell.flags[1], 1000 << 16);
    EXPECT_EQ(KeyFrameRequestCount - before, 2u);

    VideoEncoderVPX v(iomux, &user, nullptr, false);
    v.Initialize(format);
    v.EncodeSample(frame, sizeof(frame), 2, 0, format);
    EXPECT_EQ(shell.flags.back(), 1000 << 16 | 63 << 10 | 4 << 4);
    v.Close();
    v.EncodeSample(frame, sizeof(frame), 3, 0, format);
    EXPECT_EQ(shell.flags.size(), 3u) << "nothing after Close";
}

TEST_F(VideoEncoderPolicyTest, SharingLowersBoundsOnSmallFramesAndSkipsOverBudget)
{
    VideoSampleFormat sharing = format;
    sharing.appSharing = 1;
    VideoEncoderVPX e(iomux, &user, nullptr, false);
    e.Initialize(sharing);
    EXPECT_EQ(SharingEncoder.encoder, &e);
    // Bounds start at 12, 45 for sharing; raise them with a key frame after a
    // huge one, then small frames walk them down to 40 and 52.
    uint8_t big[1] = {0};
    e.TranscodeResult(nullptr, big, 90000, 0, 0, 0, 0, 0, 0, 1);   // a key frame of 90000 bytes
    e.FullIntraRequest();
    e.EncodeSample(frame, sizeof(frame), 100, 0, sharing);
    EXPECT_EQ(e.MinQuantizer(), 60);   // after a key frame above 80000 bytes
    EXPECT_EQ(e.MaxQuantizer(), 63);
    for (int i = 0; i < 30; i++) e.TranscodeResult(nullptr, big, 100, 200 + (uint32_t)i, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(e.MinQuantizer(), 40);
    EXPECT_EQ(e.MaxQuantizer(), 52);
    // 1000 kbit/s: 125000 bytes a second; recent frames above 187500 bytes
    // with a long-run figure above 1250 skip the next frame.
    VideoEncoderVPX s(iomux, &user, nullptr, false);
    s.Initialize(sharing);
    s.EncodeSample(frame, sizeof(frame), 0, 0, sharing);   // sets the byte rate
    size_t sent = shell.flags.size();
    for (int i = 0; i < 10; i++) s.TranscodeResult(nullptr, big, 20000, (uint32_t)(i * 100), 0, 0, 0, 0, 0, 0);
    s.EncodeSample(frame, sizeof(frame), 1000, 0, sharing);
    EXPECT_EQ(shell.flags.size(), sent) << "skipped";
    e.Close();
    EXPECT_EQ(SharingEncoder.encoder, &s);
    s.Close();
    EXPECT_EQ(SharingEncoder.encoder, nullptr);
}

}  // namespace
