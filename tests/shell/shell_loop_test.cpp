// The shell's main thread as a loop: the core's wake-up drains the ring
// towards the shell on it, and calls towards the core that found the ring
// full reach the core through the loop's 1 ms retries.
#include <gtest/gtest.h>

#include "bridge/ios_main.h"
#include "shell/platform/ios_shell_loop.h"
#include "tests/bridge/test_core.h"
#include "tests/bridge/test_shell.h"
#include "tests/runtime/loop_helpers.h"

namespace {

struct ExecLambda : UIoExec {
    std::function<void()> fn;
    void IoExec(void*) override { fn(); }
};

TEST(ShellLoop, DrainsOnWakeAndRetriesAFullRing)
{
    test_core::reset();
    IosClientCore core = test_core::table();
    ios_core_install(&core);
    test_core::holdLoop = true;
    char tmpl[] = "/tmp/ordalis-ios-loop-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    ios_main_set_data_path(dir.c_str());

    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        TestShell shell;
        shell.writer.wake = ios_main_wake;
        IosShellLoop loop(iomux, &shell.reader, &shell.writer);
        ios_main_start();
        ASSERT_TRUE(test_core::wait_for("phone_run"));

        // The core's loop is held: more calls than the ring holds wait in
        // the shell's overflow queue.
        constexpr int CALLS = 6000;
        for (int i = 0; i < CALLS; i++) shell.writer.enqueue(IOS_EVENT_PROPERTY, {u"PHONE/START-CHAT", u"sip:x"});
        EXPECT_GT(shell.writer.waiting(), 0u);
        test_core::release();

        TimerFn check([&](ITimer* t) {
            if (test_core::count("phone_chat \"sip:x\"") == size_t(CALLS) && shell.Has("forms_cp_create 0 1"))
                iomux->OnShutdown();
            else
                t->Start(5);
        });
        ITimer checker(iomux, &check);
        checker.Start(5);
        TimerFn guardUser([&](ITimer*) {
            ADD_FAILURE() << "the calls did not all arrive";
            iomux->OnShutdown();
        });
        ITimer guard(iomux, &guardUser);
        guard.Start(60000);
        iomux->Run();
        EXPECT_EQ(0u, shell.writer.waiting());
        EXPECT_TRUE(shell.Has("forms_create 0"));

        shell.writer.enqueue(IOS_EVENT_PROPERTY, {u"CPU/SHUTDOWN", u""});
        ASSERT_TRUE(test_core::wait_for("phone_run returned"));
        EXPECT_TRUE(ios_main_stop());
    }
    delete iomux;
    ios_core_install(nullptr);
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

}  // namespace
