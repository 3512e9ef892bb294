/*
 * Runs a DBusBus on a loop of its own against a private daemon. An async GetId call and a signal
 * from a second connection must both end in OnReply, while a 5 ms timer sends the signal once the
 * id is there and ends the loop when both strings are filled.
 */
#include "shell/platform/dbus_bus.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/shell/dbus_test_bus.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// Serves both the method reply and the signal match; userdata is the string to fill. A message
// without a readable string gives "error", so the wait still ends.
int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* out = static_cast<std::string*>(userdata);
    const char* id = nullptr;
    if (sd_bus_message_read(m, "s", &id) >= 0 && id) *out = id;
    else *out = "error";
    return 0;
}

}  // namespace

// A call sent from the loop gets its reply on the loop, through the watched
// descriptor; a second connection's signal reaches a match the same way.
TEST(DBusBus, RepliesAndSignalsArriveOnTheLoop)
{
    DBusTestBus daemon;
    if (!daemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
    IIoMux* iomux = IIoMux::Create(true, 0);
    DBusBus* bus = DBusBus::Open(iomux, DBusBus::Kind::Session);
    ASSERT_NE(bus, nullptr);
    std::string id, signalled;
    ASSERT_GE(sd_bus_call_method_async(bus->bus(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetId", OnReply, &id, ""),
              0);
    ASSERT_GE(sd_bus_match_signal(bus->bus(), nullptr, nullptr, "/test", "test.Ordalis", "Ping", OnReply, &signalled),
              0);
    bus->Schedule();
    sd_bus* other = nullptr;
    ASSERT_GE(sd_bus_open_user(&other), 0);
    unsigned waited = 0;
    bool sent = false;
    TimerFn check([&](ITimer* t) {
        if (!id.empty() && !sent) {
            sent = sd_bus_emit_signal(other, "/test", "test.Ordalis", "Ping", "s", "hello") >= 0;
            sd_bus_flush(other);
        }
        // 2000 passes of 5 ms give up after about 10 seconds.
        if ((!id.empty() && !signalled.empty()) || ++waited > 2000) {
            iomux->OnShutdown();
            return;
        }
        t->Start(5);
    });
    ITimer timer(iomux, &check);
    timer.Start(5);
    iomux->Run();
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(signalled, "hello");
    sd_bus_flush_close_unref(other);
    // The bus was opened on this loop, so it goes first.
    delete bus;
    delete iomux;
}
