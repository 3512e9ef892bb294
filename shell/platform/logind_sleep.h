// The system's sleep and wake, as the login manager announces them on the
// system bus (PrepareForSleep on org.freedesktop.login1.Manager, sent by the
// bus name's owner only): sleeping stands for the user leaving a phone's
// application, waking for coming back.
//
//   PrepareForSleep(true):  resign active, enter background, background
//                           tasks expire (the time granted is over)
//   PrepareForSleep(false): enter foreground, become active
//
// A repeated announcement of the state already reported changes nothing.
// Main loop only.
#pragma once

#include <systemd/sd-bus.h>

class DBusBus;

class ULogindSleep {
public:
    virtual void SleepResignActive() = 0;
    virtual void SleepEnterBackground() = 0;
    virtual void SleepBackgroundTasksExpire() = 0;
    virtual void SleepEnterForeground() = 0;
    virtual void SleepBecomeActive() = 0;

protected:
    ~ULogindSleep() {}
};

class LogindSleep {
public:
    // bus: the system bus (DBusBus::Open with Kind::System), not owned.
    LogindSleep(DBusBus* bus, ULogindSleep* user);
    ~LogindSleep();
    LogindSleep(const LogindSleep&) = delete;
    LogindSleep& operator=(const LogindSleep&) = delete;

    // The signal match is in place.
    bool Watching() const { return slot != nullptr; }
    bool Sleeping() const { return sleeping; }

    // What a PrepareForSleep signal does (public for tests of the order).
    void PrepareForSleep(bool start);

private:
    static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);

    DBusBus* bus;
    ULogindSleep* user;
    sd_bus_slot* slot = nullptr;
    bool sleeping = false;
};
