// This platform's screen source: it offers the screen under its localized
// name, starts one broadcast for all applications through the capture hook
// (which runs the broadcast receiver, in a network namespace of the test's
// own), the newest live source takes the shell's frames, and a closed or
// deleted source takes nothing.
#include "appsharing/platform/image_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../media/netns.h"
#include "appsharing/platform/screen_capture_hook.h"
#include "deviceio/client_media_config.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

// Records each offer, removal and close as a string so a test can compare whole sequences, and
// keeps just the size of the last sample, which is enough to tell which source a frame went to.
struct User : UImageBuffer {
    std::vector<std::string> calls;
    int width = 0, height = 0, length = 0;
    bool deleteOnClose = false;
    IImageBuffer* source = nullptr;
    void Add(int id, const char* name, const char*, const char* hwId, const char* icon, const char* thumbnail, void*,
             bool) override
    {
        // The hw, thumb and icon suffixes appear for non-null pointers, so expecting "add 0
        // Primary desktop icon" also asserts that no hardware id and no thumbnail were passed.
        calls.push_back("add " + std::to_string(id) + " " + name + (hwId ? " hw" : "") + (thumbnail ? " thumb" : "") +
                        (icon ? " icon" : ""));
    }
    void Remove(int id) override { calls.push_back("remove " + std::to_string(id)); }
    void CloseComplete() override
    {
        calls.push_back("closed");
        // Deletes the source from inside its own callback, so the source must not touch its
        // members once CloseComplete returns.
        if (deleteOnClose) delete source;
    }
    void ImageBufferSample(int, const uint8_t*, int n, int w, int h, uint32_t, int duration) override
    {
        width = w;
        height = h;
        length = n;
        EXPECT_EQ(duration, 9000);
    }
};

class ImageBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        image_buffer_factory_install(nullptr);
        image_buffer_install();
    }
    void TearDown() override
    {
        image_buffer_factory_install(nullptr);
        debug->SetLogging(true);
    }
};

// Four bytes per pixel without row padding, which is why the callers pass width * 4 as the row
// length.
std::vector<uint8> frame(int width, int height) { return std::vector<uint8>(size_t(width) * size_t(height) * 4, 0x80); }

}  // namespace

TEST_F(ImageBufferTest, OffersTheScreenUnderItsLocalizedName)
{
    ClientMediaConfig config;
    User user;
    // The unknown language 99 must fall back to the same name as language 6.
    struct Case {
        unsigned language;
        const char* name;
    } cases[] = {{6, "Primary desktop"}, {11, "Primärer Desktop"}, {3, "Primární desktop/plocha"}, {99, "Primary desktop"}};
    for (const Case& c : cases) {
        config.languageIndex = c.language;
        IImageBuffer* b = IImageBuffer::Create(nullptr, &user, nullptr, nullptr, &config);
        ASSERT_NE(b, nullptr);
        b->Subscribe();
        EXPECT_EQ(user.calls.back(), std::string("add 0 ") + c.name + " icon");
        delete b;
    }
    IImageBuffer* b = IImageBuffer::Create(nullptr, &user, nullptr, nullptr, nullptr);
    // Forgets what was recorded so far, so the comparison below covers just what the stop causes:
    // the screen is withdrawn and offered again under the same id 0. Without a configuration the
    // name is the English one.
    user.calls.clear();
    phone_screen_capture_stopped();
    EXPECT_EQ(user.calls, (std::vector<std::string>{"remove 0", "add 0 Primary desktop icon"}));
    delete b;
}

TEST_F(ImageBufferTest, TheNewestLiveSourceTakesTheFrames)
{
    User first, second;
    IImageBuffer* a = IImageBuffer::Create(nullptr, &first, nullptr, nullptr, nullptr);
    IImageBuffer* b = IImageBuffer::Create(nullptr, &second, nullptr, nullptr, nullptr);
    std::vector<uint8> f = frame(1170, 2532);
    phone_screen_capture_frame(1, unsigned(f.size()), f.data(), 1170, 2532, 1170 * 4, 0);
    EXPECT_EQ(second.width, 1170);
    EXPECT_EQ(second.height, 1080);
    // The width stays 1170 and the height 2532 becomes 1080; the sample then has one and a half
    // bytes per pixel: 1170 * 1080 * 3 / 2 = 1895400.
    EXPECT_EQ(second.length, 1895400);
    EXPECT_EQ(first.length, 0);
    // Deleted without a close: the older source is current again, nothing
    // dangles.
    delete b;
    // Odd sizes on purpose: 1921 x 1081 must arrive as 1920 x 1080.
    f = frame(1921, 1081);
    phone_screen_capture_frame(2, unsigned(f.size()), f.data(), 1921, 1081, 1921 * 4, 0);
    EXPECT_EQ(first.width, 1920);
    EXPECT_EQ(first.height, 1080);
    // Closed: its user deletes it during the answer; frames go nowhere.
    first.deleteOnClose = true;
    // From here the close callback owns the deletion of a, so the test must not delete it again.
    first.source = a;
    a->CloseImageBuffer();
    EXPECT_EQ(first.calls.back(), "closed");
    EXPECT_EQ(ImageBuffer::Current(), nullptr);
    // This frame has another size than the last one, so a delivery would change the recorded width
    // from 1920. The stop after it must also cope with there being no current source.
    f = frame(641, 481);
    phone_screen_capture_frame(3, unsigned(f.size()), f.data(), 641, 481, 641 * 4, 0);
    phone_screen_capture_stopped();
    EXPECT_EQ(first.width, 1920);
}

TEST_F(ImageBufferTest, OneBroadcastForAllApplicationsThroughTheHook)
{
    // The body reports through its returned string: each failed check appends its text, an empty
    // string means success, and a result starting with SKIP skips the test.
    const std::string result = netns::run("true", []() -> std::string {
        debug->SetLogging(false);
        image_buffer_install();
        IIoMux* iomux = IIoMux::Create(true, 0);
        User user;
        ScreenCaptureHook* hook = screen_capture_stand_in();
        hook->calls.clear();
        IImageBuffer* b = IImageBuffer::Create(iomux, &user, nullptr, nullptr, nullptr);
        std::string failed;
        // Two applications start a capture, yet the hook may see a single
        // forms_start_screen_capture.
        b->StartCapture(0, nullptr, 193);
        b->StartCapture(7, nullptr, 192);
        if (!hook->Receiver()) failed += "no receiver; ";
        // The receiver listens where the extension sends.
        if (!netns::waitListening("udp", "127.0.0.1", IosScreenCaptureReceiver::PORT, 0, 5000))
            failed += "not listening on 127.0.0.1:10010; ";
        hook->ScreenCaptureRunning(true);
        // Two stops match the two starts; after the second the receiver must be gone, with one
        // forms_stop_screen_capture recorded.
        b->StopCapture(0);
        b->StopCapture(0);
        if (hook->Receiver()) failed += "receiver kept; ";
        const std::vector<std::string> want = {"forms_start_screen_capture", "FORMS/SCREEN-CAPTURE-RUNNING=1",
                                               "forms_stop_screen_capture"};
        if (hook->calls != want) {
            failed += "calls:";
            for (auto& c : hook->calls) failed += " " + c;
        }
        // The source was created on iomux, so it goes first.
        delete b;
        delete iomux;
        return failed;
    });
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}
