// The core thread with the real bridge and a test core: its start (thread,
// command line, the first calls towards the shell), the event-word requests
// and the stop, through the shell's end of both rings.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/ios_main.h"
#include "bridge/platform/ios_shell_hooks.h"
#include "bridge/platform/ios_system.h"
#include "deviceio/platform/ios_shell.h"
#include "test_core.h"
#include "test_shell.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// Each fixture test puts a recording core in place of the real one, starts the core thread on a
// scratch directory, and plays the shell from the test thread. Input travels as ring events or as
// bits in the event word. Results come back as call records in test_core, as shell calls seen
// through RunUntil, or as bits in the acknowledge word. Work for the loop thread itself is wrapped
// in an ExecLambda. The core and data path must be set before the start, and the core must have
// ended before the shell and the core table go away.
struct ExecLambda : UIoExec {
    std::function<void()> fn;
    void IoExec(void*) override { fn(); }
};

class CoreThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_core::reset();
        core = test_core::table();
        // The address of a member is installed, so the table stays valid until TearDown installs
        // null.
        ios_core_install(&core);
        char tmpl[] = "/tmp/ordalis-ios-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array.
        dir = mkdtemp(tmpl);
        ios_main_set_data_path(dir.c_str());
        // Only the variable is set and the directory is not created, so by default there is no
        // managed configuration and no --server argument.
        setenv("ORDALIS_MANAGED_DIR", (dir + "/managed").c_str(), 1);
        shell.reset(new TestShell());
        shell->writer.wake = ios_main_wake;
    }
    // The core ends first, while its table and the shell still exist, and its files are removed
    // last. Tests that stop the core themselves clear started, which keeps this from stopping it
    // twice.
    void TearDown() override
    {
        if (started) Stop();
        shell.reset();
        ios_core_install(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    void Start()
    {
        ios_main_start();
        // Set before the wait, so that TearDown still stops the thread when phone_run is not seen
        // in time.
        started = true;
        ASSERT_TRUE(test_core::wait_for("phone_run"));
    }
    void Stop()
    {
        started = false;
        // A loop held by the test core could not read the shutdown event, so it is let go before
        // the event is queued.
        test_core::release();
        shell->writer.enqueue(IOS_EVENT_PROPERTY, {u"CPU/SHUTDOWN", u""});
        ASSERT_TRUE(test_core::wait_for("phone_run returned"));
        EXPECT_TRUE(ios_main_stop());
    }
    // Runs fn on the core's loop and waits until it has.
    void OnCore(std::function<void()> fn)
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        ExecLambda e;
        e.fn = [&] {
            fn();
            // done changes under m, so the waiter cannot miss it between its check and its sleep.
            // Notifying with m held also keeps the waiter from returning and destroying cv during
            // the call.
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_all();
        };
        test_core::loop->SetExecLocked(&e, nullptr);
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return done; }));
    }

    IosClientCore core;
    std::string dir;
    std::unique_ptr<TestShell> shell;
    bool started = false;
};

TEST_F(CoreThread, StartsNamedThreadWithCommandLineAndFirstCalls)
{
    Start();
    {
        // The core thread writes these records, so they are read under the lock they share.
        std::lock_guard<std::mutex> g(test_core::lock);
        EXPECT_EQ("main_thread", test_core::threadName);
        EXPECT_GE(test_core::stackSize, size_t(0x100000));
        // Real-time scheduling where the process may have it; elsewhere
        // (a user namespace) the thread runs on with the logged fallback.
        if (test_core::policy == SCHED_FIFO) {
            EXPECT_EQ(sched_get_priority_max(SCHED_FIFO), test_core::priority);
        }
        std::vector<std::string> expected = {"client", "--webserver=" + dir + "/w", "--http=10008", "--https=10009",
                                             "--apirelay=" + dir + "/a"};
        EXPECT_EQ(expected, test_core::argv);
    }
    // Calls show up in the list only as the shell runs its end of the ring. More than five may
    // have come by then, so just the first five are compared.
    ASSERT_TRUE(shell->RunUntil([&] { return shell->calls.size() >= 5; }));
    std::vector<std::string> first(shell->calls.begin(), shell->calls.begin() + 5);
    std::vector<std::string> expected = {
        "forms_add_localized_text 0 \"Phone account not enabled ! Click here to repair !\"",
        "forms_add_localized_text 0 \"Smartphone restart needed if incoming calls do not ring !\"",
        "forms_add_localized_text 0 \"Overlaying permission needed ! Click here to grant !\"",
        "forms_create 0",
        "forms_cp_create 0 1",
    };
    EXPECT_EQ(expected, first);
}

TEST_F(CoreThread, ShutdownEventEndsLoopThenStopIsQuick)
{
    // The counter belongs to the process and may already be above zero from earlier tests, so only
    // its growth counts.
    unsigned resets = ios_reset_notify_count();
    Start();
    shell->writer.enqueue(IOS_EVENT_PROPERTY, {u"CPU/SHUTDOWN", u""});
    ASSERT_TRUE(test_core::wait_for("phone_run returned"));
    // Polls for up to 1000 times 10 ms, ten seconds, since the notice may follow the return of
    // phone_run.
    for (int i = 0; i < 1000 && ios_reset_notify_count() == resets; i++) usleep(10000);
    EXPECT_EQ(resets + 1, ios_reset_notify_count());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ios_main_stop());
    started = false;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(CoreThread, BlockedLoopLeavesStopUnacknowledgedAfterTwoSeconds)
{
    // Must be set before the start, so that the loop is held from its beginning.
    test_core::holdLoop = true;
    Start();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ios_main_stop());
    auto waited = std::chrono::steady_clock::now() - t0;
    // 100 ms below the two seconds, as slack for timer and clock differences.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    // The core gets going again and takes the stop that is still pending.
    test_core::release();
    shell->writer.enqueue(IOS_EVENT_PROPERTY, {u"CPU/SHUTDOWN", u""});
    ASSERT_TRUE(test_core::wait_for("phone_run returned"));
    EXPECT_TRUE(ios_main_stop());
    started = false;
}

// Requests made while the core cannot read: any number gives one action.
TEST_F(CoreThread, RequestsBeforeTheCoreReadsActOnce)
{
    Start();
    for (int n = 1; n <= 5; n++) {
        SCOPED_TRACE(n);
        size_t rebinds = test_core::count("phone_rebind_sockets");
        size_t closes = test_core::count("phone_close_tcp_sockets");
        // The field keeps its value from round to round, so each round measures from here.
        uint32_t dspBefore = ios_event_word.load() & IOS_EVENT_UPDATE_DSP;
        std::mutex m;
        std::condition_variable cv;
        bool held = false, go = false;
        ExecLambda block;
        block.fn = [&] {
            std::unique_lock<std::mutex> g(m);
            held = true;
            cv.notify_all();
            // Parks the loop thread. The wait gives up m, which lets the test thread see held and
            // later set go.
            cv.wait(g, [&] { return go; });
        };
        test_core::loop->SetExecLocked(&block, nullptr);
        {
            std::unique_lock<std::mutex> g(m);
            // Requests may begin only once the loop is really parked; otherwise it could act on
            // the first and then again on the rest.
            cv.wait(g, [&] { return held; });
        }
        for (int i = 0; i < n; i++) {
            ios_main_request_rebind_sockets();
            ios_main_request_close_tcp_sockets();
            ios_main_request_update_dsp();
        }
        {
            std::lock_guard<std::mutex> g(m);
            go = true;
            cv.notify_all();
        }
        ASSERT_TRUE(test_core::wait_for("phone_rebind_sockets") || n == 0);
        // A round trip through the loop: when it is back, block.fn has returned and no longer uses
        // this round's locals.
        OnCore([] {});
        ASSERT_TRUE(shell->RunUntil([] {
            // The exclusive or leaves a bit set wherever request and acknowledgement differ, so
            // zero means that nothing is pending apart from the stop bits, which are masked out.
            return ((ios_event_word.load() ^ ios_event_ack_word.load()) & ~IOS_EVENT_STOP) == 0;
        }));
        EXPECT_EQ(rebinds + 1, test_core::count("phone_rebind_sockets"));
        EXPECT_EQ(closes + 1, test_core::count("phone_close_tcp_sockets"));
        EXPECT_EQ(test_core::count("phone_rebind_sockets"), test_core::count("phone_unbind_sockets"));
        uint32_t dspAfter = ios_event_word.load() & IOS_EVENT_UPDATE_DSP;
        // The field moves by one step however many requests were made: in the round with n = 5 the
        // difference is 1 << 24, not 5 << 24. The second mask drops borrows, so a wrap to zero
        // also counts as one step.
        EXPECT_EQ(1u << 24, (dspAfter - dspBefore) & IOS_EVENT_UPDATE_DSP);
    }
}

// Ring calls from the main thread while two threads keep asking for DSP
// updates and the connectivity counter moves: every call arrives and every
// request bit ends acknowledged.
TEST_F(CoreThread, RequestsFromOtherThreadsDoNotDisturbTheRing)
{
    Start();
    std::atomic<bool> stop{false};
    auto asker = [&] {
        while (!stop) ios_main_request_update_dsp();
    };
    std::thread a(asker), b(asker);
    constexpr int CALLS = 3000;
    for (int i = 0; i < CALLS; i++) {
        // The last digit cycles through 0 to 9, so 3000 calls give 300 for each address.
        shell->writer.enqueue(IOS_EVENT_PROPERTY, {u"PHONE/START-CHAT", std::u16string(u"sip:") + char16_t('0' + i % 10)});
        if (i % 100 == 0) ios_main_set_connectivity(1, i % 200 == 0);
        if (i % 500 == 0) shell->writer.flush();
    }
    // The last change in the loop, at i = 2900, passes false because 2900 % 200 is 100. This one
    // makes the final state Wi-Fi, as checked at the end.
    ios_main_set_connectivity(1, 1);
    stop = true;
    // The askers have to be finished before the words are compared, or new requests could keep
    // them apart.
    a.join();
    b.join();
    // The last call, i = 2999, goes to sip:9. With the ring in order, its 300th arrival means the
    // others are in too, so sip:0 is counted without a wait.
    ASSERT_TRUE(shell->RunUntil([&] { return test_core::count("phone_chat \"sip:9\"") == CALLS / 10; }, 30000));
    ASSERT_TRUE(shell->RunUntil([] {
        return ((ios_event_word.load() ^ ios_event_ack_word.load()) & ~IOS_EVENT_STOP) == 0;
    }));
    EXPECT_EQ(size_t(CALLS / 10), test_core::count("phone_chat \"sip:0\""));
    EXPECT_EQ(0u, shell->writer.waiting());
    EXPECT_TRUE(ios_main_on_wifi());
}

struct CommandLineCase {
    const char* managed;  // the domain file, or null for none
    const char* server;   // expected --server value, or null for five arguments
};

TEST_F(CoreThread, CommandLineFromManagedConfiguration)
{
    // A server counts inside the managed dictionary or at the top level. An empty value, a wrong
    // type, a missing key or unreadable text all count as none.
    const CommandLineCase cases[] = {
        {nullptr, nullptr},
        {"{\"com.apple.configuration.managed\":{\"server\":\"pbx.example.com\"}}", "pbx.example.com"},
        {"{\"com.apple.configuration.managed\":{\"other\":\"x\"}}", nullptr},
        {"{\"com.apple.configuration.managed\":\"not a dictionary\"}", nullptr},
        {"{\"server\":\"app.example.com\"}", "app.example.com"},
        {"{\"server\":\"\"}", nullptr},
        {"not json", nullptr},
    };
    std::string managed = dir + "/managed";
    mkdir(managed.c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.managed ? c.managed : "(none)");
        std::string file = managed + "/com.velmora.clientios.json";
        unlink(file.c_str());
        // The temporary stream closes at the end of this statement, so the text is on file before
        // it is read.
        if (c.managed) std::ofstream(file) << c.managed;
        std::string server;
        bool have = ios_managed_server(&server);
        EXPECT_EQ(c.server != nullptr, have);
        if (c.server) {
            EXPECT_EQ(c.server, server);
        }
        auto args = ios_main_command_line("/data", have ? server.c_str() : nullptr);
        EXPECT_EQ(c.server ? 6u : 5u, args.size());
        if (c.server) {
            EXPECT_EQ(std::string("--server=") + c.server, args[5]);
        }
    }
    // A long documents path is passed whole.
    std::string longPath = "/" + std::string(2000, 'd');
    auto args = ios_main_command_line(longPath.c_str(), nullptr);
    // The path has 2001 characters and the whole argument 2015, so a fixed buffer of a common
    // small size would show here.
    EXPECT_EQ("--webserver=" + longPath + "/w", args[1]);
    EXPECT_EQ("--apirelay=" + longPath + "/a", args[4]);
}

// Runs without the fixture: no core thread exists to acknowledge, and the stop must still report
// success.
TEST(CoreThreadStop, StopBeforeStartOnlyClosesPipes)
{
    EXPECT_TRUE(ios_main_stop());
}

}  // namespace
