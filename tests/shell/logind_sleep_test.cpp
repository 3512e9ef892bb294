// Sleep and wake from a login-manager mock (python3-dbus) on a private
// system bus: the announcements become the lifecycle steps in order, and the
// same signal from a client that does not own the manager's name is ignored.
#include "shell/platform/logind_sleep.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell/platform/dbus_bus.h"
#include "tests/shell/dbus_test_bus.h"
#include "tests/shell/logind_mock.h"
#include "tests/runtime/loop_helpers.h"

namespace {

class Steps : public ULogindSleep {
public:
    void SleepResignActive() override { steps.push_back("resign"); }
    void SleepEnterBackground() override { steps.push_back("background"); }
    void SleepBackgroundTasksExpire() override { steps.push_back("expire"); }
    void SleepEnterForeground() override { steps.push_back("foreground"); }
    void SleepBecomeActive() override { steps.push_back("active"); }
    std::vector<std::string> steps;
};

}  // namespace

TEST(LogindSleep, SleepAndWakeBecomeTheLifecycleStepsInOrder)
{
    DBusTestBus daemon("DBUS_SYSTEM_BUS_ADDRESS");
    if (!daemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!LogindMock::Available()) GTEST_SKIP() << "python3-dbus is not installed";
    LogindMock mock;
    ASSERT_EQ(mock.ReadLine(), "ready");

    IIoMux* iomux = IIoMux::Create(true, 0);
    DBusBus* bus = DBusBus::Open(iomux, DBusBus::Kind::System);
    ASSERT_NE(bus, nullptr);
    Steps user;
    LogindSleep sleep(bus, &user);
    ASSERT_TRUE(sleep.Watching());
    sd_bus* other = nullptr;
    ASSERT_GE(sd_bus_open_system(&other), 0);

    const std::vector<std::string> all = {"resign", "background", "expire", "foreground", "active"};
    // Each stage waits for what the previous one must have reported.
    int stage = 0;
    unsigned waited = 0;
    TimerFn step([&](ITimer* t) {
        if (stage == 0) {
            ASSERT_TRUE(mock.Emit(true));
            stage = 1;
        }
        else if (stage == 1 && user.steps.size() >= 3) {
            // A client that does not own the manager's name: if it counted,
            // the repeated sleep below would be reported once more.
            sd_bus_emit_signal(other, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", 0);
            sd_bus_flush(other);
            ASSERT_TRUE(mock.Emit(true));
            ASSERT_TRUE(mock.Emit(false));
            stage = 2;
        }
        else if (stage == 2 && user.steps.size() >= 5) {
            stage = 3;
        }
        else if (stage >= 3 && ++stage > 43) {
            // 200 ms more on the loop for anything that should not come.
            iomux->OnShutdown();
            return;
        }
        if (++waited > 4000) {
            ADD_FAILURE() << "no announcement arrived";
            iomux->OnShutdown();
            return;
        }
        t->Start(5);
    });
    ITimer timer(iomux, &step);
    timer.Start(0);
    iomux->Run();
    EXPECT_EQ(user.steps, all);
    EXPECT_FALSE(sleep.Sleeping());
    sd_bus_flush_close_unref(other);
    delete bus;
    delete iomux;
}
