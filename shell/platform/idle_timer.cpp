/*
 * Keeps at most one screen saver inhibit in step with the last wish. setIdleTimerDisabled records
 * the wish and sends Inhibit without waiting; the answer reaches Inhibited, which stores the
 * cookie and gives it back at once if the wish has changed meanwhile. Release hands that cookie to
 * UnInhibit.
 */
#include "shell/platform/idle_timer.h"

#include <string.h>

#include "runtime/debug.h"

namespace {

constexpr const char* SERVICE = "org.freedesktop.ScreenSaver";
constexpr const char* PATH = "/org/freedesktop/ScreenSaver";

int on_inhibit(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    static_cast<IdleTimer*>(userdata)->Inhibited(m);
    return 0;
}

}  // namespace

IdleTimer::IdleTimer(DBusBus* bus) : bus(bus)
{
}

IdleTimer::~IdleTimer()
{
    // Dropping the slot cancels the pending reply, whose callback would otherwise use a destroyed
    // object.
    call = sd_bus_slot_unref(call);
    wanted = false;
    Release();
    if (bus) sd_bus_flush(bus->bus());
}

void IdleTimer::setIdleTimerDisabled(bool disabled)
{
    if (disabled == wanted) return;
    wanted = disabled;
    if (!bus) return;
    if (!disabled) {
        // An inhibit still on its way is released when its answer comes.
        Release();
        return;
    }
    // One request serves quick toggles: disable, enable, disable before the answer sends a single
    // Inhibit, and its cookie is kept.
    if (held || call) return;
    int r = sd_bus_call_method_async(bus->bus(), &call, SERVICE, PATH, SERVICE, "Inhibit", on_inhibit, this, "ss",
                                     "Ordalis", "call in progress");
    if (r < 0) debug->printf("idle timer: cannot ask %s: %s", SERVICE, strerror(-r));
    bus->Schedule();
}

void IdleTimer::Inhibited(sd_bus_message* m)
{
    call = sd_bus_slot_unref(call);
    if (sd_bus_message_is_method_error(m, nullptr)) {
        debug->printf("idle timer: %s: %s", SERVICE, sd_bus_message_get_error(m)->message);
        return;
    }
    uint32_t c = 0;
    if (sd_bus_message_read(m, "u", &c) < 0) return;
    held = true;
    cookie = c;
    if (!wanted) Release();
}

void IdleTimer::Release()
{
    if (!held || !bus) return;
    // Cleared before sending, so a second Release does not return the same cookie twice.
    held = false;
    sd_bus_call_method_async(bus->bus(), nullptr, SERVICE, PATH, SERVICE, "UnInhibit", nullptr, nullptr, "u", cookie);
    bus->Schedule();
}
