/*
 * Keeps the platform object that starts and stops the broadcast, and falls back to a
 * function-local hook that exists from its first use.
 */
#include "appsharing/platform/screen_capture_hook.h"

namespace {
UScreenCapturePlatform* installed = nullptr;
}  // namespace

ScreenCaptureHook* screen_capture_stand_in()
{
    static ScreenCaptureHook hook;
    return &hook;
}

void screen_capture_platform_install(UScreenCapturePlatform* platform) { installed = platform; }

UScreenCapturePlatform* screen_capture_platform() { return installed ? installed : screen_capture_stand_in(); }

void ScreenCaptureHook::StartScreenCapture(IIoMux* iomux, IInstanceLog* log)
{
    // A repeated start keeps the receiver but is recorded again.
    if (!receiver) receiver = new IosScreenCaptureReceiver(iomux, this, log);
    calls.push_back("forms_start_screen_capture");
}

void ScreenCaptureHook::StopScreenCapture()
{
    // Deleting null does nothing, so a stop without a start is only recorded.
    delete receiver;
    receiver = nullptr;
    calls.push_back("forms_stop_screen_capture");
}

void ScreenCaptureHook::ScreenCaptureRunning(bool running)
{
    calls.push_back(std::string("FORMS/SCREEN-CAPTURE-RUNNING=") + (running ? "1" : "0"));
}
