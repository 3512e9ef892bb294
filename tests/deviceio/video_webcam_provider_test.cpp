// The webcam provider: contexts coming back from the shell, re-queries,
// close, and the description of each picture.
#include "deviceio/video/webcam_provider.h"

#include "tests/deviceio/video_test_support.h"

namespace {

// Records detections and starts and answers nothing, so a test decides when, and with which
// context, the shell's replies arrive by calling the webcam functions itself.
struct CameraShell : UVideoPlatform {
    std::vector<std::string> detects;
    std::vector<std::string> starts;
    void DetectWebcams(const char* context) override { detects.push_back(context); }
    void StartWebcam(const char* id, const char* context, int w, int h, bool hd) override
    {
        starts.push_back(std::string(id) + " " + context + " " + std::to_string(w) + "x" + std::to_string(h) +
                         (hd ? " hd" : ""));
    }
    void StopWebcam(const char*) override {}
    void WebcamFullIntraRequest(const char*) override {}
    void VideoTranscode(int, int, int, int, const uint8_t*, int, int, int, int, int, int, int) override {}
};

// Takes both the provider's and the cameras' callbacks, so that one event list shows their order
// relative to each other. Contexts are kept for added, failed and result, but not for lost, which
// matters when indexing them. Pictures leave only their format and no event.
struct ProviderUser : UWebcamProvider, UWebcam {
    std::vector<std::string> events;
    std::vector<void*> contexts;
    std::vector<VideoSampleFormat> formats;
    IWebcamProvider* provider = nullptr;
    void WebcamLost(IWebcam* w, void*) override { events.push_back(std::string("lost:") + w->GetId()); }
    void WebcamFailed(IWebcam* w, void* ctx) override
    {
        events.push_back(std::string("failed:") + w->GetId());
        contexts.push_back(ctx);
    }
    void WebcamAdded(IWebcam* w, void* ctx) override
    {
        events.push_back(std::string("added:") + w->GetId());
        contexts.push_back(ctx);
    }
    void WebcamQueryResult(void* ctx) override
    {
        events.push_back("result");
        contexts.push_back(ctx);
    }
    void WebcamClosed(IWebcam* w) override { events.push_back(std::string("closed:") + w->GetId()); }
    // The provider is deleted from within its own close callback. The null pointer afterwards is
    // what the loop steps wait for, and it turns the delete in TearDown into a no-op.
    void WebcamProviderCloseResult() override
    {
        events.push_back("provider-closed");
        delete provider;
        provider = nullptr;
    }
    void WebcamSample(IWebcam*, const uint8_t*, int, uint32_t, int, const VideoSampleFormat& f) override
    {
        formats.push_back(f);
    }
    std::string Text() const
    {
        std::string s;
        for (const std::string& e : events) s += (s.empty() ? "" : " ") + e;
        return s;
    }
};

class WebcamProviderTest : public VideoLoopTest {
protected:
    CameraShell shell;
    ProviderUser user;
    void SetUp() override
    {
        VideoLoopTest::SetUp();
        // Must follow the base SetUp, which creates the Linux platform: from here on the recording
        // shell receives the provider's calls.
        video_platform_install(&shell);
        user.provider = IWebcamProvider::Create(iomux, &user, &user, nullptr);
    }
    void TearDown() override
    {
        // Comes before the base TearDown, since the provider was created on the loop that is
        // deleted there.
        delete user.provider;
        video_platform_install(nullptr);
        VideoLoopTest::TearDown();
    }
};

TEST(WebcamContextTest, HexDigitsOfEitherCaseCountAndNothingElse)
{
    struct Case {
        const char* text;
        uint64_t value;
    };
    // Characters that are not hex digits are skipped rather than ending the number: in "0x7f12ab"
    // the leading 0 adds nothing and the x is passed over, and "12 zz-34" gives 0x1234. The
    // literal before the last is split so that the 5 does not become part of the escape; its two
    // bytes above 127 must be ignored. Sixteen digits fill all 64 bits.
    const Case cases[] = {{"0x7f12ab", 0x7f12ab}, {"0X7F12AB", 0x7f12ab}, {"(nil)", 0}, {"", 0},
                          {"12 zz-34", 0x1234}, {"\xc3\xa9" "5", 5}, {"ffffffffffffffff", ~0ULL}};
    for (const Case& c : cases) EXPECT_EQ(webcam_parse_context(c.text), c.value) << c.text;
}

TEST_F(WebcamProviderTest, RequeryClosesKnownCamerasThenDetectsOnce)
{
    user.provider->QueryDevices(nullptr);
    ASSERT_EQ(shell.detects.size(), 1u);
    webcam_added("cam1", true, 0, shell.detects[0].c_str(), "Front");
    webcam_added("cam2", false, 0, shell.detects[0].c_str(), "Back");
    webcam_added("cam2", false, 0, "", "Back");   // a duplicate is ignored
    webcam_query_result(shell.detects[0].c_str());
    // With cameras known, the query has to close them first; no detection goes out yet, which is
    // why the count below is still 1.
    user.provider->QueryDevices(nullptr);
    user.provider->QueryDevices(nullptr);   // pending: ignored
    EXPECT_EQ(shell.detects.size(), 1u);
    ASSERT_TRUE(RunSteps({[&] {
                              // The second detection goes out once both cameras are closed. It is
                              // never answered here, and the Close below has to complete all the
                              // same.
                              if (shell.detects.size() != 2) return false;
                              EXPECT_EQ(user.Text(), "added:cam1 added:cam2 result closed:cam1 closed:cam2");
                              // Without cameras the close completes through one work item.
                              user.provider->Close();
                              return true;
                          },
                          [&] { return user.provider == nullptr; }}));
    EXPECT_EQ(user.events.back(), "provider-closed");
}

// A close that comes while the shell's answer to a query is still on its
// way (the program stopped right after a page asked for its devices): the
// cameras reported after the close are not taken, and the close completes.
TEST_F(WebcamProviderTest, CloseDuringAQueryCompletes)
{
    // The Linux platform replaces the recording shell, because this test needs a shell that
    // answers the query itself.
    video_platform_install(platform.get());
    platform->AddCamera({"cam1", "Front", true, {{640, 480, {{1, 30}}}}});
    user.provider->QueryDevices(nullptr);
    user.provider->Close();
    ASSERT_TRUE(RunSteps({[&] { return user.provider == nullptr; }}, 10000)) << user.Text();
    EXPECT_EQ(user.Text().find("added:"), std::string::npos) << user.Text();
    EXPECT_EQ(user.events.back(), "provider-closed") << user.Text();
    // With a known camera a query closes it first; a close right after it
    // waits for that camera and asks the shell nothing more.
    FreshLoop();
    // FreshLoop made a new platform object, so it has to be installed over the recording shell's
    // successor and given its camera again.
    video_platform_install(platform.get());
    platform->AddCamera({"cam1", "Front", true, {{640, 480, {{1, 30}}}}});
    user.events.clear();
    user.provider = IWebcamProvider::Create(iomux, &user, &user, nullptr);
    user.provider->QueryDevices(nullptr);
    ASSERT_TRUE(RunSteps({[&] {
                              // Waits for the first query to finish, then asks and closes in one
                              // step, with no loop turn in between.
                              if (user.Text() != "added:cam1 result") return false;
                              user.provider->QueryDevices(nullptr);
                              user.provider->Close();
                              return true;
                          },
                          [&] { return user.provider == nullptr; }},
                         10000))
        << user.Text();
    // No second result appears: the interrupted query ends without one, and the provider closes
    // only after its camera.
    EXPECT_EQ(user.Text(), "added:cam1 result closed:cam1 provider-closed");
}

TEST_F(WebcamProviderTest, OnlyTheOwnQueryContextComesBack)
{
    user.provider->QueryDevices(this);
    ASSERT_EQ(shell.detects.size(), 1u);
    webcam_added("cam1", false, 0, shell.detects[0].c_str(), "Cam");
    // A stale context from an earlier query, or any other text, becomes null.
    webcam_failed("cam1", "0xdeadbeef");
    webcam_failed("unknown", shell.detects[0].c_str());
    webcam_query_result(shell.detects[0].c_str());
    // Three contexts for four calls: the failure of an unknown id raises no event.
    ASSERT_EQ(user.contexts.size(), 3u);
    EXPECT_EQ(user.contexts[0], this);
    EXPECT_EQ(user.contexts[1], nullptr);
    EXPECT_EQ(user.contexts[2], this);
    webcam_removed("cam1");
    webcam_removed("cam1");
    EXPECT_EQ(user.Text(), "added:cam1 failed:cam1 result lost:cam1");
}

TEST_F(WebcamProviderTest, PicturesAreDescribedAndShortOnesDropped)
{
    user.provider->QueryDevices(nullptr);
    webcam_added("cam", false, 0, "", "Cam");
    struct Case {
        int w, h, stride, length;
        int bitrate;
        bool hd;
        int aspectW;
        bool passes;
    };
    const int full720 = 1280 * 720 * 3 / 2;
    // 1080 x 720 is 3:2, nearer to 4:3 than to 16:9, and is expected as 4. Its stride of 1088
    // counts towards the length: 1088 * 720 * 3 / 2 = 1175040. In the rows that do not pass, the
    // zeros are not compared.
    const Case cases[] = {
        {1280, 720, 1280, full720, 700000, true, 16, true},
        {640, 480, 640, 640 * 480 * 3 / 2, 350000, false, 4, true},
        {1080, 720, 1088, 1088 * 720 * 3 / 2, 700000, true, 4, true},
        {640, 480, 640, 640 * 480 * 3 / 2 - 1, 0, false, 0, false},   // one byte short
        {640, 480, 320, 640 * 480 * 3 / 2, 0, false, 0, false},       // stride below the width
        {0, 480, 640, 640 * 480 * 3 / 2, 0, false, 0, false},
    };
    // 2367488 bytes, more than the longest length in the table (1382400), so that each claimed
    // length is really there to read.
    std::vector<uint8_t> bytes((size_t)1088 * 1088 * 2);
    for (const Case& c : cases) {
        size_t before = user.formats.size();
        webcam_sample("cam", 9000, c.length, bytes.data(), c.w, c.h, c.stride, VIDEO_PIXEL_I420);
        ASSERT_EQ(user.formats.size(), before + (c.passes ? 1 : 0)) << c.w << "x" << c.h << " len " << c.length;
        if (!c.passes) continue;
        const VideoSampleFormat& f = user.formats.back();
        EXPECT_EQ(f.bitrate, c.bitrate);
        EXPECT_EQ(f.bitrateKbit, c.bitrate / 1000);
        EXPECT_EQ(f.hd, c.hd);
        EXPECT_EQ(f.aspectWidth, c.aspectW);
        EXPECT_EQ(f.frameSize, c.length);
        EXPECT_EQ(f.stride, c.stride);
        EXPECT_EQ(f.frameRateNum, 30);
    }
    IWebcam* cam = nullptr;
    // ProviderUser keeps only the cameras' names, while Start needs the camera object itself, so
    // this user hands the pointer out.
    struct Grab : UWebcamProvider {
        IWebcam** out;
        void WebcamLost(IWebcam*, void*) override {}
        void WebcamFailed(IWebcam*, void*) override {}
        void WebcamAdded(IWebcam* w, void*) override { *out = w; }
        void WebcamQueryResult(void*) override {}
        void WebcamClosed(IWebcam*) override {}
        void WebcamProviderCloseResult() override {}
    } grab;
    grab.out = &cam;
    IWebcamProvider* second = IWebcamProvider::Create(iomux, &grab, &user, nullptr);
    webcam_added("cam9", true, 0, "", "Front");
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->GetFlags(), WEBCAM_FLAG_FRONT);
    // The returned format belongs to the caller, hence the delete below.
    VideoSampleFormat* f = cam->Start(640, 360, false);
    EXPECT_EQ(f->bitrate, 350000);
    EXPECT_EQ(f->aspectWidth, 16);
    EXPECT_EQ(f->aspectHeight, 9);
    EXPECT_EQ(f->frameRateNum, 30);
    EXPECT_EQ(f->frameRateDen, 1);
    delete f;
    ASSERT_FALSE(shell.starts.empty());
    // The middle part is the text of a null context, which glibc prints as (nil); without hd
    // nothing follows the size.
    EXPECT_EQ(shell.starts.back(), "cam9 (nil) 640x360");
    // TearDown deletes only the fixture's own provider, so this one goes here, while grab and the
    // loop still exist.
    delete second;
}

}  // namespace
