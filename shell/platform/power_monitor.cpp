/*
 * Keeps a battery state in step with UPower's display device. Start watches for property changes
 * and makes a first read; each change signal leads to another Query, whose reply reaches Answer.
 * onChange runs only when the translated state differs from the last one, which State() still
 * returns after Stop.
 */
#include "shell/platform/power_monitor.h"

#include <string.h>

#include "runtime/debug.h"

namespace {

constexpr const char* SERVICE = "org.freedesktop.UPower";
constexpr const char* DISPLAY_DEVICE = "/org/freedesktop/UPower/devices/DisplayDevice";
constexpr const char* DEVICE_INTERFACE = "org.freedesktop.UPower.Device";

int on_changed(sd_bus_message*, void* userdata, sd_bus_error*)
{
    static_cast<PowerMonitor*>(userdata)->Query();
    return 0;
}

int on_state(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    static_cast<PowerMonitor*>(userdata)->Answer(m);
    return 0;
}

}  // namespace

PowerMonitor::BatteryState PowerMonitor::FromUPowerState(unsigned s)
{
    // Pending charge (5) counts as Charging, empty (3) and pending discharge (6) as Unplugged; 0
    // or a number not listed gives Unknown.
    switch (s) {
    case 1:
    case 5: return Charging;
    case 4: return Full;
    case 2:
    case 3:
    case 6: return Unplugged;
    default: return Unknown;
    }
}

PowerMonitor::PowerMonitor(DBusBus* bus) : bus(bus)
{
}

PowerMonitor::~PowerMonitor()
{
    Stop();
}

void PowerMonitor::Start()
{
    if (!bus || match) return;
    // Any change of the device's properties is followed by a fresh read:
    // the signal carries only what changed.
    int r = sd_bus_match_signal(bus->bus(), &match, nullptr, DISPLAY_DEVICE, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", on_changed, this);
    if (r < 0) {
        debug->printf("power: cannot watch %s: %s", SERVICE, strerror(-r));
        return;
    }
    // Asked after the match is in place, so a change between the two is not missed.
    Query();
}

void PowerMonitor::Stop()
{
    call = sd_bus_slot_unref(call);
    match = sd_bus_slot_unref(match);
    if (bus) bus->Schedule();
}

void PowerMonitor::Query()
{
    if (!bus || !match) return;
    // Drops a question still under way: after two quick signals only the later reply reaches
    // Answer.
    call = sd_bus_slot_unref(call);
    int r = sd_bus_call_method_async(bus->bus(), &call, SERVICE, DISPLAY_DEVICE, "org.freedesktop.DBus.Properties",
                                     "Get", on_state, this, "ss", DEVICE_INTERFACE, "State");
    if (r < 0) debug->printf("power: cannot ask %s: %s", SERVICE, strerror(-r));
    bus->Schedule();
}

void PowerMonitor::Answer(sd_bus_message* m)
{
    call = sd_bus_slot_unref(call);
    unsigned s = 0;
    BatteryState now = Unknown;
    // An error reply, such as when no power service runs, leaves now at Unknown instead of keeping
    // the old state.
    if (sd_bus_message_is_method_error(m, nullptr)) {
        debug->printf("power: %s: %s", SERVICE, sd_bus_message_get_error(m)->message);
    }
    else if (sd_bus_message_read(m, "v", "u", &s) >= 0) {
        now = FromUPowerState(s);
    }
    if (now == state) return;
    state = now;
    if (onChange) onChange(now);
}
