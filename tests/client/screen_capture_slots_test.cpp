// The Linux platform's screen-capture slots: starting a capture opens the
// broadcast link on 127.0.0.1:10010 (once, however often it is asked),
// stopping closes it again. In a network namespace of the test's own, since
// the port is fixed.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "appsharing/platform/screen_capture_hook.h"
#include "client/linux_app_client.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "tests/media/netns.h"

namespace {

bool Listening()
{
    return system("ss -uln | grep -q '127.0.0.1:10010 '") == 0;
}

TEST(ScreenCaptureSlots, StartOpensTheBroadcastLinkAndStopClosesIt)
{
    if (system("command -v ss >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss (iproute2) is not installed";
    char dir[] = "/tmp/ordalis-capture-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string result = netns::run("true", [&]() -> std::string {
        debug->SetLogging(false);
        IIoMux* iomux = IIoMux::Create(true, 0);
        std::string failures;
        {
            LinuxAppClient platform(iomux, dir);
            if (Listening()) failures += "listening before a capture; ";
            platform.StartScreenCapture();
            platform.StartScreenCapture();
            if (!Listening()) failures += "not listening on 127.0.0.1:10010; ";
            if (system("test $(ss -uln | grep -c '127.0.0.1:10010 ') -eq 1") != 0) failures += "more than one socket; ";
            platform.StopScreenCapture();
            if (Listening()) failures += "still listening after the stop; ";
            platform.StopScreenCapture();
            platform.StartScreenCapture();
            if (!Listening()) failures += "not listening after a second start; ";
        }
        // The platform going away closes a capture left running.
        if (Listening()) failures += "still listening after the platform went; ";
        delete iomux;
        debug->SetLogging(true);
        return failures;
    });
    system((std::string("rm -rf ") + dir).c_str());
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// A sharing session's screen source and the slots share one receiver: the
// platform takes the screen-capture hook over while it exists, so the port
// has one owner however the capture is started and stopped.
TEST(ScreenCaptureSlots, ScreenSourceAndSlotsShareOneReceiver)
{
    if (system("command -v ss >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss (iproute2) is not installed";
    char dir[] = "/tmp/ordalis-capture-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string result = netns::run("true", [&]() -> std::string {
        debug->SetLogging(false);
        IIoMux* iomux = IIoMux::Create(true, 0);
        std::string failures;
        {
            LinuxAppClient platform(iomux, dir);
            if (screen_capture_platform() != &platform) failures += "the hook is not the platform's; ";
            screen_capture_platform()->StartScreenCapture(iomux, nullptr);
            if (!platform.ScreenCaptureReceiver()) failures += "no receiver after the hook's start; ";
            IosScreenCaptureReceiver* first = platform.ScreenCaptureReceiver();
            platform.StartScreenCapture();
            if (platform.ScreenCaptureReceiver() != first) failures += "the slot made a second receiver; ";
            if (system("test $(ss -uln | grep -c '127.0.0.1:10010 ') -eq 1") != 0) failures += "not one socket; ";
            if (screen_capture_stand_in()->Receiver()) failures += "the stand-in made a receiver; ";
            screen_capture_platform()->StopScreenCapture();
            if (Listening() || platform.ScreenCaptureReceiver()) failures += "still listening after the hook's stop; ";
        }
        // Gone with the platform: the stand-in is back.
        if (screen_capture_platform() != screen_capture_stand_in()) failures += "the hook outlived the platform; ";
        delete iomux;
        debug->SetLogging(true);
        return failures;
    });
    system((std::string("rm -rf ") + dir).c_str());
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
