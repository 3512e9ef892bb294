// Where the screen source asks the platform to start and stop the screen
// broadcast. The platform bridge installs its own; until then a stand-in
// does what the bridge would: it creates and deletes the broadcast receiver
// and keeps the shell calls and the "FORMS/SCREEN-CAPTURE-RUNNING" values it
// would have posted. Loop thread only.
#pragma once

#include <string>
#include <vector>

#include "appsharing/platform/ios_screen_capture_receiver.h"

class IIoMux;
class IInstanceLog;

class UScreenCapturePlatform {
public:
    // "forms_start_screen_capture": the shell lets the user start the
    // broadcast; the broadcast's receiver is created once.
    virtual void StartScreenCapture(IIoMux* iomux, IInstanceLog* log) = 0;
    // "forms_stop_screen_capture"; the receiver is deleted.
    virtual void StopScreenCapture() = 0;

protected:
    ~UScreenCapturePlatform() {}
};

// Null puts the stand-in back.
void screen_capture_platform_install(UScreenCapturePlatform* platform);
UScreenCapturePlatform* screen_capture_platform();

class ScreenCaptureHook : public UScreenCapturePlatform, public UIosScreenCaptureReceiver {
public:
    ScreenCaptureHook() {}
    // A receiver still running at exit is left to the process's end: its
    // event loop may be gone by then.
    ~ScreenCaptureHook() {}
    ScreenCaptureHook(const ScreenCaptureHook&) = delete;
    ScreenCaptureHook& operator=(const ScreenCaptureHook&) = delete;

    void StartScreenCapture(IIoMux* iomux, IInstanceLog* log) override;
    void StopScreenCapture() override;
    void ScreenCaptureRunning(bool running) override;

    IosScreenCaptureReceiver* Receiver() const { return receiver; }
    // "forms_start_screen_capture", "forms_stop_screen_capture" and
    // "FORMS/SCREEN-CAPTURE-RUNNING=0|1", in their order.
    std::vector<std::string> calls;

private:
    IosScreenCaptureReceiver* receiver = nullptr;
};

// The stand-in itself (tests read its calls).
ScreenCaptureHook* screen_capture_stand_in();
