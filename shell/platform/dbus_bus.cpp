/*
 * Pumps an sd-bus connection from the main loop: descriptor readiness and the timer both lead to
 * Process, which dispatches until nothing is queued, flushes output and re-arms the timer for
 * sd-bus's next deadline. Code that sends calls Schedule, or a new call's timeout may stay unarmed
 * until something else wakes the loop.
 */
#include "shell/platform/dbus_bus.h"

#include <poll.h>
#include <string.h>
#include <time.h>

#include "runtime/debug.h"

DBusBus* DBusBus::Open(IIoMux* iomux, Kind kind)
{
    sd_bus* bus = nullptr;
    int r = kind == Kind::System ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    if (r < 0) {
        debug->printf("DBusBus: %s bus not reachable (%s)", kind == Kind::System ? "system" : "session",
                      strerror(-r));
        return nullptr;
    }
    return new DBusBus(iomux, bus);
}

DBusBus::DBusBus(IIoMux* iomux, sd_bus* bus) : iomux(iomux), connection(bus), timer(iomux, this)
{
    int fd = sd_bus_get_fd(connection);
    if (fd >= 0) iomux->FDAdd(fd, this, false);
    // Messages may already sit in sd-bus's own buffer, which the descriptor does not signal, so a
    // first pass is asked for.
    Schedule();
}

DBusBus::~DBusBus()
{
    timer.Cancel();
    if (fd >= 0) iomux->FDRemove(this);
    fd = -1;
    sd_bus_flush_close_unref(connection);
}

void DBusBus::Schedule()
{
    timer.Start(0);
}

void DBusBus::IoContextNotify(bool, bool)
{
    Process();
}

void DBusBus::TimerOnTimeout(ITimer*)
{
    Process();
}

void DBusBus::Process()
{
    int r;
    // A handler may send; sd_bus_process returns > 0 while there is more.
    while ((r = sd_bus_process(connection, nullptr)) > 0) {
    }
    if (r < 0) {
        debug->printf("DBusBus: connection lost (%s)", strerror(-r));
        timer.Cancel();
        if (fd >= 0) iomux->FDRemove(this);
        fd = -1;
        return;
    }
    // Output that could not be written at once (a full socket) is pushed
    // out now; the peer is a local bus daemon.
    if (sd_bus_get_events(connection) & POLLOUT) sd_bus_flush(connection);
    uint64_t usec = 0;
    if (sd_bus_get_timeout(connection, &usec) >= 0 && usec != UINT64_MAX) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUsec = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
        // The deadline is absolute monotonic time, rounded up so the timer does not fire early:
        // 1500 microseconds left give 2 ms. A wait cut to 60000 ms only runs Process sooner, which
        // re-arms.
        uint64_t ms = usec > nowUsec ? (usec - nowUsec + 999) / 1000 : 0;
        timer.Start(ms > 60000 ? 60000 : unsigned(ms));
    }
}
