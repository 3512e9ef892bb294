// The application's idle timer on Linux: while it is disabled the shell
// holds an inhibit of the desktop's screen saver on the session bus
// (org.freedesktop.ScreenSaver Inhibit; UnInhibit with its cookie when the
// timer is enabled again), so the display stays on.
#pragma once

#include <cstdint>

#include "shell/platform/dbus_bus.h"

class IdleTimer {
public:
    // bus: the session bus (not owned; null: nothing is inhibited).
    explicit IdleTimer(DBusBus* bus);
    ~IdleTimer();
    IdleTimer(const IdleTimer&) = delete;
    IdleTimer& operator=(const IdleTimer&) = delete;

    void setIdleTimerDisabled(bool disabled);
    bool idleTimerDisabled() const { return wanted; }
    // The screen saver's cookie while an inhibit is held.
    bool Held() const { return held; }

    void Inhibited(sd_bus_message* reply);

private:
    void Release();

    DBusBus* bus;
    bool wanted = false;
    bool held = false;
    uint32_t cookie = 0;
    sd_bus_slot* call = nullptr;
};
