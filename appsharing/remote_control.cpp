/*
 * Routes the event calls of all instances to one file-wide recorder pointer, which is not owned
 * here; Close alone goes to the user.
 */
#include "appsharing/remote_control.h"

namespace {
IRemoteControl* recorder = nullptr;
}  // namespace

IRemoteControl* IRemoteControl::Create(IIoMux*, URemoteControl* user, IInstanceLog* log)
{
    return new RemoteControl(user, log);
}

void RemoteControl::SetRecorder(IRemoteControl* r) { recorder = r; }

void RemoteControl::InputEvent(int x0, int y0, int scale, const char* text, unsigned length)
{
    if (recorder) recorder->InputEvent(x0, y0, scale, text, length);
}

void RemoteControl::PointerEvent(int x0, int y0, int x, int y, int scaledX, int scaledY, int scale)
{
    if (recorder) recorder->PointerEvent(x0, y0, x, y, scaledX, scaledY, scale);
}

void RemoteControl::Close()
{
    // Completion is reported inside Close itself, so the user must be ready for the callback
    // before Close returns.
    if (user) user->RemoteControlCloseComplete();
}

void RemoteControl::ResolutionChanged(int value)
{
    if (recorder) recorder->ResolutionChanged(value);
}

void RemoteControl::AdminShareStarted()
{
    if (recorder) recorder->AdminShareStarted();
}
