// A D-Bus connection (sd-bus) driven by the shell's main loop: the bus's
// descriptor is watched by the IoMux and its timeouts run on a loop timer, so
// replies, signals and method calls are handled on the main thread like
// everything else of the shell. Users talk to the bus with the sd-bus API on
// bus(); after sending they call Schedule() so that timeouts are armed.
//
// The system bus honours DBUS_SYSTEM_BUS_ADDRESS and the session bus
// DBUS_SESSION_BUS_ADDRESS, so that tests run against private buses.
#pragma once

#include <systemd/sd-bus.h>

#include "runtime/iomux.h"

class DBusBus final : public UIoContext, public UTimer {
public:
    enum class Kind { System, Session };
    // Null (logged) when the bus cannot be reached.
    static DBusBus* Open(IIoMux* iomux, Kind kind);
    // An existing connection (taken over: closed with the object).
    DBusBus(IIoMux* iomux, sd_bus* bus);
    ~DBusBus() override;
    DBusBus(const DBusBus&) = delete;
    DBusBus& operator=(const DBusBus&) = delete;

    sd_bus* bus() const { return connection; }
    // Runs what the bus has queued on the next loop pass and re-arms the
    // timeout of pending calls.
    void Schedule();

    void IoContextNotify(bool readable, bool writable) override;
    void TimerOnTimeout(ITimer* timer) override;

private:
    void Process();

    IIoMux* iomux;
    sd_bus* connection;
    ITimer timer;
};
