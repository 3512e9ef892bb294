// The charger on Linux: the power service's display device on the system bus
// (org.freedesktop.UPower, its State), read when monitoring starts and again
// on every change of its properties, reported as the platform's battery
// state (unknown, unplugged, charging, full).
#pragma once

#include <functional>

#include "shell/platform/dbus_bus.h"

class PowerMonitor {
public:
    enum BatteryState { Unknown = 0, Unplugged = 1, Charging = 2, Full = 3 };
    // The power service's State: 1 charging, 2 discharging, 3 empty,
    // 4 fully charged, 5 pending charge, 6 pending discharge, else unknown.
    static BatteryState FromUPowerState(unsigned state);

    // bus: the system bus (not owned; null: the state stays unknown).
    explicit PowerMonitor(DBusBus* bus);
    ~PowerMonitor();
    PowerMonitor(const PowerMonitor&) = delete;
    PowerMonitor& operator=(const PowerMonitor&) = delete;

    void Start();
    void Stop();
    bool Running() const { return match != nullptr; }
    BatteryState State() const { return state; }

    // Called on the main loop when the state changes.
    std::function<void(BatteryState)> onChange;

    void Query();
    void Answer(sd_bus_message* reply);

private:
    DBusBus* bus;
    sd_bus_slot* match = nullptr;
    sd_bus_slot* call = nullptr;
    BatteryState state = Unknown;
};
