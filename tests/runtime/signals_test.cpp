// Signals, child processes and shutdown. Every test that sends a signal runs
// its loop in a forked child, so that no signal or reaped child can reach
// another test.
#include <errno.h>
#include <signal.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/iomux.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// Runs body in a forked child and returns what it reports: "" when all its
// checks held, else the first failed check.
std::string in_child(const std::function<std::string()>& body)
{
    int p[2];
    if (pipe(p) != 0) return "pipe() failed";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return "fork() failed";
    if (pid == 0) {
        close(p[0]);
        std::string r = body();
        if (write(p[1], r.data(), r.size()) < 0) _exit(3);
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return out + " [child ended with status " + std::to_string(status) + "]";
    }
    return out;
}

#define CHILD_CHECK(cond)                                                                  \
    do {                                                                                   \
        if (!(cond)) return std::string("check failed at line ") + std::to_string(__LINE__) \
                            + ": " #cond;                                                  \
    } while (0)

struct Recorder : ISignalHandler {
    std::vector<int> got;
    void OnSignal(int signal) override { got.push_back(signal); }
};

// Sleeps the whole time even when signals arrive meanwhile.
void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Where a line is in the log, or npos.
size_t at(const std::string& log, const char* line)
{
    return log.find(line);
}

// SIGHUP and SIGUSR1 arriving together are logged and delivered SIGHUP first,
// to every registered handler; SIGPIPE only wakes the loop.
TEST(Signals, HupAndUsr1DeliveredInOrder)
{
    std::string r = in_child([] {
        LogCapture log;
        IIoMux* iomux = IIoMux::Create(true, 0);
        Recorder one, two;
        iomux->RegisterSignalHandler(&one);
        iomux->RegisterSignalHandler(&two);
        ExecFn send([](void*) {
            kill(getpid(), SIGUSR1);
            kill(getpid(), SIGHUP);
        });
        size_t afterPipe = 0;
        TimerFn laterUser;
        ITimer later(iomux, &laterUser);
        int step = 0;
        laterUser.fn = [&](ITimer* t) {
            if (step++ == 0) {
                kill(getpid(), SIGPIPE);  // must not end the process
                afterPipe = one.got.size();
                t->Start(100);
            }
            else {
                iomux->OnShutdown();
            }
        };
        iomux->SetExec(&send, nullptr);
        later.Start(200);
        iomux->Run();
        std::string text = log.Text();
        delete iomux;
        CHILD_CHECK(one.got == std::vector<int>({SIGHUP, SIGUSR1}));
        CHILD_CHECK(two.got == std::vector<int>({SIGHUP, SIGUSR1}));
        CHILD_CHECK(afterPipe == one.got.size());
        CHILD_CHECK(at(text, "IoMux::CheckSignals SIGHUP") != std::string::npos);
        CHILD_CHECK(at(text, "IoMux::CheckSignals SIGHUP") < at(text, "IoMux::CheckSignals SIGUSR1"));
        CHILD_CHECK(at(text, "IoMux::CheckSignals SIGUSR1") != std::string::npos);
        // after Run the signals have their default disposition again
        struct sigaction sa;
        sigaction(SIGTERM, nullptr, &sa);
        CHILD_CHECK(sa.sa_handler == SIG_DFL);
        return std::string();
    });
    EXPECT_EQ(r, "");
}

struct AsyncCloser : IShutdownHandler {
    IIoMux* iomux;
    bool immediate;
    int shutdowns = 0;
    int timeouts = 0;
    std::function<void()> onShutdown;
    AsyncCloser(IIoMux* m, bool imm) : iomux(m), immediate(imm) {}
    void Shutdown() override
    {
        shutdowns++;
        if (onShutdown) onShutdown();
        if (immediate) iomux->UnregisterShutdownHandler(this);
    }
    void ShutdownTimeout() override
    {
        timeouts++;
        iomux->UnregisterShutdownHandler(this);
    }
};

// SIGTERM starts the shutdown; the loop runs on until the last handler has
// unregistered.
TEST(Signals, TermEndsLoopWhenLastHandlerLeaves)
{
    std::string r = in_child([] {
        LogCapture log;
        IIoMux* iomux = IIoMux::Create(true, 0);
        AsyncCloser quick(iomux, true), slow(iomux, false);
        iomux->RegisterShutdownHandler(&quick);
        iomux->RegisterShutdownHandler(&slow);
        bool ranDuringShutdown = false;
        TimerFn finishUser([&](ITimer*) {
            ranDuringShutdown = true;
            iomux->UnregisterShutdownHandler(&slow);
        });
        ITimer finish(iomux, &finishUser);
        slow.onShutdown = [&] { finish.Start(100); };
        ExecFn send([](void*) { kill(getpid(), SIGTERM); });
        iomux->SetExec(&send, nullptr);
        iomux->Run();
        std::string text = log.Text();
        delete iomux;
        CHILD_CHECK(quick.shutdowns == 1);
        CHILD_CHECK(slow.shutdowns == 1);
        CHILD_CHECK(ranDuringShutdown);
        CHILD_CHECK(at(text, "IoMux::CheckSignals shutdown") != std::string::npos);
        CHILD_CHECK(at(text, "IoMux::OnShutdown e=0") != std::string::npos);
        return std::string();
    });
    EXPECT_EQ(r, "");
}

// SIGINT too; and a SIGTERM and a SIGCHLD arriving together run the shutdown
// before the children are reaped, all of them in one pass.
TEST(Signals, ChildrenReapedAfterShutdown)
{
    std::string r = in_child([] {
        LogCapture log;
        IIoMux* iomux = IIoMux::Create(true, 0);
        IterationCounter it;
        iomux->SetMainLoopExtension(&it);
        struct Exit {
            int pid, sig, code;
            bool crashed;
            int iteration;
        };
        std::vector<Exit> exits;
        struct Children : IChildHandler {
            std::function<void(int, int, int, bool)> fn;
            void OnChildExit(int pid, int sig, int code, bool crashed) override { fn(pid, sig, code, crashed); }
        } children, removed;
        children.fn = [&](int pid, int sig, int code, bool crashed) {
            exits.push_back({pid, sig, code, crashed, it.iteration});
        };
        int removedCalls = 0;
        removed.fn = [&](int, int, int, bool) { removedCalls++; };
        iomux->RegisterChildHandler(&children);
        iomux->RegisterChildHandler(&removed);
        iomux->UnregisterChildHandler(&removed);

        size_t exitsAtShutdown = 99;
        AsyncCloser closer(iomux, false);
        closer.onShutdown = [&] {
            exitsAtShutdown = exits.size();
            iomux->UnregisterShutdownHandler(&closer);
        };
        iomux->RegisterShutdownHandler(&closer);

        std::vector<int> pids;
        ExecFn spawn([&](void*) {
            for (int code = 0; code < 3; code++) {
                pid_t pid = fork();
                if (pid == 0) _exit(code + 4);
                pids.push_back(pid);
            }
            int ready[2];
            if (pipe(ready) != 0) return;
            pid_t crasher = fork();
            if (crasher == 0) {
                // die of the signal itself, not through a sanitizer's handler
                signal(SIGSEGV, SIG_DFL);
                if (write(ready[1], "r", 1) != 1) _exit(1);
                pause();
                _exit(0);
            }
            char c;
            if (read(ready[0], &c, 1) != 1) return;
            close(ready[0]);
            close(ready[1]);
            pids.push_back(crasher);
            kill(crasher, SIGSEGV);
            sleep_ms(300);  // all have ended before the loop looks
            kill(getpid(), SIGINT);
        });
        iomux->SetExec(&spawn, nullptr);
        iomux->Run();
        std::string text = log.Text();
        delete iomux;
        CHILD_CHECK(exitsAtShutdown == 0);
        CHILD_CHECK(exits.size() == 4);
        CHILD_CHECK(removedCalls == 0);
        int normal = 0, crashed = 0;
        for (const Exit& e : exits) {
            CHILD_CHECK(e.iteration == exits[0].iteration);
            CHILD_CHECK(std::find(pids.begin(), pids.end(), e.pid) != pids.end());
            if (e.crashed) {
                crashed++;
                CHILD_CHECK(e.sig == SIGSEGV);
            }
            else {
                normal++;
                CHILD_CHECK(e.sig == 0);
                CHILD_CHECK(e.code >= 4 && e.code <= 6);
            }
        }
        CHILD_CHECK(normal == 3 && crashed == 1);
        CHILD_CHECK(at(text, "IoMux::CheckSignals shutdown") < at(text, "IoMux::CheckSignals SIGCHLD"));
        CHILD_CHECK(at(text, "IoMux::CheckSignals SIGCHLD") != std::string::npos);
        return std::string();
    });
    EXPECT_EQ(r, "");
}

// A child started before the loop runs, and ended before it installs its
// handler, is reported all the same.
TEST(Signals, ChildEndedBeforeTheLoopRanIsReported)
{
    std::string r = in_child([] {
        IIoMux* iomux = IIoMux::Create(true, 0);
        struct Children : IChildHandler {
            std::vector<int> pids, codes;
            void OnChildExit(int pid, int, int code, bool) override
            {
                pids.push_back(pid);
                codes.push_back(code);
            }
        } children;
        iomux->RegisterChildHandler(&children);
        pid_t pid = fork();
        if (pid == 0) _exit(7);
        // Ended and waiting to be reaped before the loop starts.
        siginfo_t info;
        waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT);
        TimerFn giveUp([&](ITimer*) { iomux->OnShutdown(); });
        ITimer timer(iomux, &giveUp);
        timer.Start(60000);
        struct Stopper : IChildHandler {
            IIoMux* iomux;
            void OnChildExit(int, int, int, bool) override { iomux->OnShutdown(); }
        } stopper;
        stopper.iomux = iomux;
        iomux->RegisterChildHandler(&stopper);
        iomux->Run();
        timer.Cancel();
        delete iomux;
        CHILD_CHECK(children.pids == std::vector<int>{pid});
        CHILD_CHECK(children.codes == std::vector<int>{7});
        return std::string();
    });
    EXPECT_EQ(r, "");
}

// ---------------------------------------------------------------- shutdown without signals

using Shutdown = LoopTest;

// With no handler, the loop ends after the current iteration: work posted
// after the shutdown began does not run.
TEST_F(Shutdown, WithoutHandlersEndsAfterIteration)
{
    LogCapture log;
    bool lateRan = false, sameRan = false;
    ExecFn late([&](void*) { lateRan = true; });
    ExecFn same([&](void*) { sameRan = true; });
    ExecFn begin([&](void*) {
        iomux->OnShutdown();
        iomux->SetExec(&late, nullptr);
    });
    iomux->SetExec(&begin, nullptr);
    iomux->SetExec(&same, nullptr);
    RunLoop();
    EXPECT_TRUE(sameRan);
    EXPECT_FALSE(lateRan);
    EXPECT_TRUE(log.Has("IoMux::OnShutdown e=1")) << log.Text();
}

// A handler that never finishes on its own is made to by ShutdownTimeout; a
// second OnShutdown calls the remaining handlers again.
TEST_F(Shutdown, TimeoutForcesTheLastHandler)
{
    AsyncCloser stubborn(iomux, false);
    iomux->RegisterShutdownHandler(&stubborn);
    TimerFn againUser([&](ITimer*) { iomux->OnShutdown(); });
    ITimer again(iomux, &againUser);
    TimerFn forceUser([&](ITimer*) { iomux->ShutdownTimeout(); });
    ITimer force(iomux, &forceUser);
    ExecFn begin([&](void*) {
        iomux->OnShutdown();
        again.Start(20);
        force.Start(60);
    });
    iomux->SetExec(&begin, nullptr);
    RunLoop();
    EXPECT_EQ(stubborn.shutdowns, 2);
    EXPECT_EQ(stubborn.timeouts, 1);
}

// A handler registered twice is called twice; unregistering removes both.
TEST_F(Shutdown, TwiceRegisteredHandler)
{
    AsyncCloser twice(iomux, false);
    iomux->RegisterShutdownHandler(&twice);
    iomux->RegisterShutdownHandler(&twice);
    ExecFn begin([&](void*) { iomux->OnShutdown(); });
    ExecFn finish([&](void*) { iomux->UnregisterShutdownHandler(&twice); });
    twice.onShutdown = [&] {
        if (twice.shutdowns == 2) iomux->SetExec(&finish, nullptr);
    };
    iomux->SetExec(&begin, nullptr);
    RunLoop();
    EXPECT_EQ(twice.shutdowns, 2);
}

}
