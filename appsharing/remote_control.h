// Injection of a controlling viewer's input into the local system. This
// platform allows none: RemoteControl takes the events and drops them,
// handing them to a recorder when one is installed (tests).
#pragma once

#include "runtime/int_types.h"

class IIoMux;
class IInstanceLog;

class URemoteControl {
public:
    virtual void MouseWheel(int delta) = 0;
    virtual void MouseButtonDown(int key) = 0;
    virtual void MouseButtonUp(int key) = 0;
    virtual void RemoteControlCloseComplete() = 0;

protected:
    ~URemoteControl() {}
};

class IRemoteControl {
public:
    static IRemoteControl* Create(IIoMux* iomux, URemoteControl* user, IInstanceLog* log);
    virtual ~IRemoteControl() {}
    // x0, y0: the shared window's position; scale in percent. The text is
    // the caller's, valid during the call.
    virtual void InputEvent(int x0, int y0, int scale, const char* text, unsigned length) = 0;
    virtual void PointerEvent(int x0, int y0, int x, int y, int scaledX, int scaledY, int scale) = 0;
    virtual void Close() = 0;
    virtual void ResolutionChanged(int value) = 0;
    virtual void AdminShareStarted() = 0;
};

class RemoteControl : public IRemoteControl {
public:
    RemoteControl(URemoteControl* user, IInstanceLog* log) : user(user), log(log) {}
    void InputEvent(int x0, int y0, int scale, const char* text, unsigned length) override;
    void PointerEvent(int x0, int y0, int x, int y, int scaledX, int scaledY, int scale) override;
    void Close() override;
    void ResolutionChanged(int value) override;
    void AdminShareStarted() override;

    // Receives every event of every RemoteControl while installed (its
    // Close is not called); null removes it. Loop thread only.
    static void SetRecorder(IRemoteControl* recorder);

private:
    URemoteControl* user;
    IInstanceLog* log;
};
