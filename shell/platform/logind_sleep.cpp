/*
 * Turns the login manager's sleep signal into an application's life-cycle callbacks: the
 * constructor installs the bus match, OnSignal decodes the boolean, and PrepareForSleep passes on
 * real changes in a fixed order.
 */
#include "shell/platform/logind_sleep.h"

#include <string.h>
#include <systemd/sd-bus.h>

#include "shell/platform/dbus_bus.h"
#include "runtime/debug.h"

LogindSleep::LogindSleep(DBusBus* bus, ULogindSleep* user) : bus(bus), user(user)
{
    if (!bus) return;
    // The bus delivers the signal only from the current owner of the
    // manager's name: no other client can put the program to sleep.
    int r = sd_bus_match_signal(bus->bus(), &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", OnSignal, this);
    if (r < 0) {
        // Not fatal: slot stays null, so Watching() is false and no sleep is reported.
        debug->printf("LogindSleep: no match for PrepareForSleep (%s)", strerror(-r));
        slot = nullptr;
        return;
    }
    bus->Schedule();
}

LogindSleep::~LogindSleep()
{
    if (slot) sd_bus_slot_unref(slot);
}

int LogindSleep::OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) {
        debug->printf("LogindSleep: PrepareForSleep without a boolean ignored");
        return 0;
    }
    static_cast<LogindSleep*>(userdata)->PrepareForSleep(start != 0);
    return 0;
}

void LogindSleep::PrepareForSleep(bool start)
{
    if (start == sleeping) return;
    // Set before the callbacks, so Sleeping() already gives the new state inside them and a repeat
    // made from within one ends at the check above.
    sleeping = start;
    if (start) {
        user->SleepResignActive();
        user->SleepEnterBackground();
        user->SleepBackgroundTasksExpire();
    }
    else {
        user->SleepEnterForeground();
        user->SleepBecomeActive();
    }
}
