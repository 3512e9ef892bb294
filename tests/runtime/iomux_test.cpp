// The event loop: iteration order, the poll set, POLLOUT pacing and posted work.
#include "runtime/iomux.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/iomux_internal.h"
#include "tests/runtime/loop_helpers.h"

namespace {

struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        r = p[0];
        w = p[1];
    }
    ~Pipe()
    {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    void Put() { EXPECT_EQ(write(w, "x", 1), 1); }
    void Drain()
    {
        char buf[64];
        while (read(r, buf, sizeof(buf)) == (ssize_t)sizeof(buf)) {
        }
    }
};

using IoMuxTest = LoopTest;

// Descriptors, then timers, then posted work; work posted by posted work runs
// in the next iteration, after that iteration's descriptors.
TEST_F(IoMuxTest, IterationOrder)
{
    IterationCounter it;
    iomux->SetMainLoopExtension(&it);
    std::vector<std::string> seen;
    auto note = [&](const char* what) { seen.push_back(std::string(what) + "@" + std::to_string(it.iteration)); };

    Pipe p;
    iomux->FDUnblock(p.r);
    ContextFn ctx([&](bool readable, bool) {
        EXPECT_TRUE(readable);
        p.Drain();
        note("fd");
    });
    iomux->FDAdd(p.r, &ctx, false);

    TimerFn timerUser([&](ITimer*) { note("timer"); });
    ITimer timer(iomux, &timerUser);
    ExecFn second([&](void*) {
        note("exec2");
        Stop();
    });
    ExecFn first([&](void*) {
        note("exec1");
        // posted during the exec pass: next iteration, after its descriptor
        iomux->SetExec(&second, nullptr);
        p.Put();
    });
    ExecFn setup([&](void*) {
        note("setup");
        p.Put();
        timer.Start(1);
        usleep(20000);  // the timer is due by the next poll
        iomux->SetExec(&first, nullptr);
    });
    iomux->SetExec(&setup, nullptr);
    RunLoop();
    iomux->FDRemove(&ctx);
    std::vector<std::string> want = {"setup@1", "fd@2", "timer@2", "exec1@2", "fd@3", "exec2@3"};
    EXPECT_EQ(seen, want);
}

struct TurnEndFn final : UIoTurnEnd {
    std::function<void()> fn;
    explicit TurnEndFn(std::function<void()> f = nullptr) : fn(std::move(f)) {}
    void IoTurnEnd() override { fn(); }
};

// A turn end asked for from a descriptor callback, a timer and posted work
// runs once, after all of them and before the loop polls again; one asked
// for from a turn end runs in the same pass; one destroyed before the end is
// not called; work posted from a turn end runs without the loop sleeping.
TEST_F(IoMuxTest, TurnEndRunsOnceAfterTheTurnsWork)
{
    IterationCounter it;
    iomux->SetMainLoopExtension(&it);
    std::vector<std::string> seen;
    auto note = [&](const std::string& what) { seen.push_back(what + "@" + std::to_string(it.iteration)); };

    TurnEndFn* doomed = new TurnEndFn([&] { note("doomed"); });
    TurnEndFn late([&] { note("late"); });
    ExecFn afterEnd([&](void*) {
        note("posted-by-end");
        Stop();
    });
    bool once = true;
    TurnEndFn end([&] {
        note("end");
        if (!once) return;
        once = false;
        iomux->AtTurnEnd(&late);
        iomux->SetExec(&afterEnd, nullptr);
    });
    Pipe p;
    iomux->FDUnblock(p.r);
    ContextFn ctx([&](bool, bool) {
        p.Drain();
        note("fd");
        iomux->AtTurnEnd(&end);
        iomux->AtTurnEnd(doomed);
    });
    iomux->FDAdd(p.r, &ctx, false);
    TimerFn timerUser([&](ITimer*) {
        note("timer");
        iomux->AtTurnEnd(&end);
    });
    ITimer timer(iomux, &timerUser);
    ExecFn work([&](void*) {
        note("exec");
        iomux->AtTurnEnd(&end);
        delete doomed;
    });
    ExecFn setup([&](void*) {
        p.Put();
        timer.Start(1);
        usleep(20000);
        iomux->SetExec(&work, nullptr);
    });
    iomux->SetExec(&setup, nullptr);
    RunLoop();
    iomux->FDRemove(&ctx);
    std::vector<std::string> want = {"fd@2", "timer@2", "exec@2", "end@2", "late@2", "posted-by-end@3"};
    EXPECT_EQ(seen, want);
    ASSERT_GE(it.timeouts.size(), 3u);
    EXPECT_EQ(it.timeouts[2], 0);  // the posted work was seen before poll()
}

// A socket that stays writable is reported 8 times on an idle loop, then not
// again until something else happens (here: a due timer), which re-arms it.
TEST_F(IoMuxTest, PolloutCountdown)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int writable = 0, quietWritable = 0;
    ContextFn ctx([&](bool, bool w) { writable += w; });
    ContextFn quiet([&](bool, bool w) { quietWritable += w; });
    iomux->FDAdd(sv[0], &ctx, true);
    iomux->FDAdd(sv[1], &quiet, false);

    std::vector<int> atTimer;
    ExecFn startSecond;
    TimerFn user([&](ITimer*) {
        atTimer.push_back(writable);
        if (atTimer.size() < 2) iomux->SetExec(&startSecond, nullptr);
        else Stop();
    });
    ITimer timer(iomux, &user);
    // The second period counts from the end of the first timer's pass, not
    // from its expiry: a loop held up for two periods would otherwise run
    // both timers in one catch-up pass, with no turn between them to report
    // the socket again.
    startSecond.fn = [&](void*) { timer.Start(200); };
    timer.Start(200);
    RunLoop();
    iomux->FDClose(&ctx);
    iomux->FDClose(&quiet);
    ASSERT_EQ(atTimer.size(), 2u);
    EXPECT_EQ(atTimer[0], 8);
    EXPECT_EQ(atTimer[1], 16);
    EXPECT_EQ(quietWritable, 0);
}

// Callbacks may add and remove contexts: a removed one is not called again in
// that iteration, an added one is first polled in the next.
TEST_F(IoMuxTest, ContextsChangedDuringDispatch)
{
    IterationCounter it;
    iomux->SetMainLoopExtension(&it);
    Pipe a, b, c;
    a.Put();
    b.Put();
    c.Put();
    int bCalls = 0;
    std::vector<int> cIterations;
    ContextFn cctx([&](bool, bool) {
        cIterations.push_back(it.iteration);
        iomux->FDRemove(&cctx);
        Stop();
    });
    ContextFn bctx([&](bool, bool) { bCalls++; });
    ContextFn actx([&](bool, bool) {
        iomux->FDRemove(&actx);
        iomux->FDRemove(&bctx);
        iomux->FDAdd(c.r, &cctx, false);
    });
    iomux->FDAdd(a.r, &actx, false);
    iomux->FDAdd(b.r, &bctx, false);
    RunLoop();
    EXPECT_EQ(bCalls, 0);
    EXPECT_EQ(cIterations, std::vector<int>({2}));
    EXPECT_FALSE(bctx.registered);
    EXPECT_EQ(bctx.fd, b.r);  // FDRemove leaves the descriptor with the context
}

// One-shot arming: a reported POLLIN is taken off until armed again; a
// hang-up is still reported.
TEST_F(IoMuxTest, OneShotSlot)
{
    Pipe p;
    int step = 0;
    std::vector<std::string> seen;
    ContextFn ctx;
    ExecFn rearm([&](void*) { iomux->FDSetEvents(&ctx, POLLIN, false); });
    ExecFn hangup([&](void*) {
        close(p.w);
        p.w = -1;
    });
    TimerFn quietUser([&](ITimer*) {
        // nothing read, still readable, but not armed: no report in between
        seen.push_back("quiet");
        iomux->SetExec(&rearm, nullptr);
    });
    ITimer quiet(iomux, &quietUser);
    ctx.fn = [&](bool readable, bool) {
        step++;
        if (ctx.hangup) {
            seen.push_back("hangup");
            iomux->FDRemove(&ctx);
            Stop();
            return;
        }
        seen.push_back(readable ? "read" : "other");
        if (step == 1) quiet.Start(100);
        if (step == 2) iomux->SetExec(&hangup, nullptr);
    };
    iomux->FDAdd(p.r, &ctx, false);
    iomux->FDSetEvents(&ctx, POLLIN, false);
    p.Put();
    RunLoop();
    EXPECT_EQ(seen, std::vector<std::string>({"read", "quiet", "read", "hangup"}));
}

TEST_F(IoMuxTest, InvalidDescriptorIsAnError)
{
    LogCapture log;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    bool error = false;
    ContextFn ctx([&](bool, bool) {
        error = ctx.error;
        iomux->FDRemove(&ctx);
        Stop();
    });
    iomux->FDAdd(fds[0], &ctx, false);
    RunLoop();
    EXPECT_TRUE(error);
    EXPECT_TRUE(log.Has("IoMux::Run poll error:00000020!")) << log.Text();
}

TEST_F(IoMuxTest, RemoveAndCloseEdgeCases)
{
    Pipe p;
    ContextFn none;  // fd -1
    iomux->FDClose(&none);
    iomux->FDRemove(&none);

    // FDClose of an unregistered context with a descriptor still closes it
    ContextFn loose;
    int dupFd = dup(p.r);
    loose.fd = dupFd;
    iomux->FDClose(&loose);
    EXPECT_EQ(fcntl(dupFd, F_GETFD), -1);

    // FDRemove keeps the descriptor open; FDReAdd registers it again
    ContextFn ctx;
    iomux->FDAdd(p.r, &ctx, false);
    EXPECT_TRUE(ctx.registered);
    iomux->FDRemove(&ctx);
    EXPECT_FALSE(ctx.registered);
    EXPECT_NE(fcntl(p.r, F_GETFD), -1);
    iomux->FDReAdd(&ctx, true);
    EXPECT_TRUE(ctx.registered);
    EXPECT_EQ(ctx.fd, p.r);
    iomux->FDRemove(&ctx);

    EXPECT_EQ(iomux->FDUnblock(p.w), 0);
    EXPECT_TRUE(fcntl(p.w, F_GETFL) & O_NONBLOCK);
}

// The count starts at 1 and the wake-up pipe counts too: with the default
// limit of 500, the 499th registered context (wake-up pipe included) ends
// admission.
TEST_F(IoMuxTest, CanAcceptFDLimit)
{
    LogCapture log;
    Pipe p;
    std::vector<std::unique_ptr<ContextFn>> ctxs;
    for (int i = 0; i < 497; i++) {
        ctxs.emplace_back(new ContextFn);
        iomux->FDAdd(p.r, ctxs.back().get(), false);
    }
    EXPECT_TRUE(iomux->CanAcceptFD());
    ctxs.emplace_back(new ContextFn);
    iomux->FDAdd(p.r, ctxs.back().get(), false);
    EXPECT_FALSE(iomux->CanAcceptFD());
    EXPECT_TRUE(log.Has("IoMux::CanAcceptFD out of FDs cur:500!")) << log.Text();
    // A run of refusals is logged once, the next run again.
    for (int i = 0; i < 10; i++) EXPECT_FALSE(iomux->CanAcceptFD());
    auto lines = [&log] {
        std::string t = log.Text();
        size_t n = 0;
        for (size_t at = t.find("out of FDs"); at != std::string::npos; at = t.find("out of FDs", at + 1)) n++;
        return n;
    };
    EXPECT_EQ(lines(), 1u) << log.Text();
    // One descriptor coming and going at the edge does not end the run...
    iomux->FDRemove(ctxs.back().get());
    EXPECT_TRUE(iomux->CanAcceptFD());
    iomux->FDAdd(p.r, ctxs.back().get(), false);
    EXPECT_FALSE(iomux->CanAcceptFD());
    EXPECT_EQ(lines(), 1u) << log.Text();
    // ...a tenth of the limit free again does.
    for (int i = 0; i < 60; i++) iomux->FDRemove(ctxs[i].get());
    EXPECT_TRUE(iomux->CanAcceptFD());
    for (int i = 0; i < 60; i++) iomux->FDAdd(p.r, ctxs[i].get(), false);
    EXPECT_FALSE(iomux->CanAcceptFD());
    EXPECT_EQ(lines(), 2u) << log.Text();
    for (auto& c : ctxs) iomux->FDRemove(c.get());
    EXPECT_TRUE(iomux->CanAcceptFD());
}

// The poll set holds 2000 slots; one more registration is refused and logged
// rather than written past the table.
TEST_F(IoMuxTest, FullPollSetRefuses)
{
    LogCapture log;
    Pipe p;
    std::vector<std::unique_ptr<ContextFn>> ctxs;
    for (int i = 0; i < IoMux::POLL_CAPACITY - 1; i++) {
        ctxs.emplace_back(new ContextFn);
        iomux->FDAdd(p.r, ctxs.back().get(), false);
        ASSERT_TRUE(ctxs.back()->registered);
    }
    ContextFn extra;
    iomux->FDAdd(p.r, &extra, false);
    EXPECT_FALSE(extra.registered);
    EXPECT_TRUE(log.Has("IoMux::FDAdd poll set full")) << log.Text();
    // after a removal and a loop iteration (compaction) the slot is free again
    iomux->FDRemove(ctxs[5].get());
    ExecFn stop([&](void*) { Stop(); });
    iomux->SetExec(&stop, nullptr);
    RunLoop();
    iomux->FDAdd(p.r, &extra, false);
    EXPECT_TRUE(extra.registered);
    iomux->FDRemove(&extra);
    for (auto& c : ctxs) iomux->FDRemove(c.get());
}

TEST(IoMuxConfig, MaxFdFromConfiguration)
{
    struct Case {
        int config;
        int maxFd;
    } cases[] = {{0, 500}, {400, 500}, {510, 500}, {1000, 990}, {5000, IoMux::POLL_CAPACITY - IoMux::FD_RESERVE}};
    for (const Case& c : cases) {
        LogCapture log;
        IoMux* iomux = static_cast<IoMux*>(IIoMux::Create(true, c.config));
        ExecFn stop([&](void*) { iomux->OnShutdown(); });
        iomux->SetExec(&stop, nullptr);
        iomux->Run();
        EXPECT_EQ(iomux->MaxFd(), c.maxFd) << "config " << c.config;
        if (c.config) {
            EXPECT_TRUE(log.Has("IoMux::SetConfig maxFd:" + std::to_string(c.maxFd))) << log.Text();
        }
        delete iomux;
    }
}

// A process that serves many connections takes every descriptor it may
// open: the soft limit goes up to the hard one, and the loop admits that
// many (bounded by its poll set).
TEST(IoMuxConfig, DescriptorLimitRaisedToTheHardLimit)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 600) GTEST_SKIP() << "hard descriptor limit below 600";
    struct rlimit low = saved;
    low.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int limit = IIoMux::RaiseDescriptorLimit();
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ((rlim_t)limit, std::min<rlim_t>(saved.rlim_max, INT_MAX));
    IoMux* iomux = static_cast<IoMux*>(IIoMux::Create(true, limit));
    ExecFn stop([&](void*) { iomux->OnShutdown(); });
    iomux->SetExec(&stop, nullptr);
    iomux->Run();
    EXPECT_EQ(iomux->MaxFd(), (int)std::min<rlim_t>(saved.rlim_max - 10, IoMux::POLL_CAPACITY - IoMux::FD_RESERVE));
    delete iomux;
    setrlimit(RLIMIT_NOFILE, &saved);
}

// ---------------------------------------------------------------- posted work

TEST_F(IoMuxTest, SamePostedThreeTimesRunsThreeTimesInOrder)
{
    std::vector<intptr_t> seen;
    ExecFn e([&](void* c) { seen.push_back((intptr_t)c); });
    ExecFn other([&](void* c) { seen.push_back(100 + (intptr_t)c); });
    ExecFn stop([&](void*) { Stop(); });
    iomux->SetExec(&e, (void*)1);
    iomux->SetExec(&other, (void*)0);
    iomux->SetExec(&e, (void*)2);
    iomux->SetExec(&e, (void*)3);
    iomux->SetExec(&stop, nullptr);
    RunLoop();
    EXPECT_EQ(seen, std::vector<intptr_t>({1, 100, 2, 3}));
}

TEST_F(IoMuxTest, CancelledOrDeletedWorkDoesNotRun)
{
    int runs = 0;
    ExecFn cancelled([&](void*) { runs++; });
    iomux->SetExec(&cancelled, nullptr);
    iomux->SetExec(&cancelled, nullptr);
    iomux->SetExec(&cancelled, nullptr);
    iomux->CancelSetExec(&cancelled);

    // deleted while queued, with and without extra posts
    auto* gone1 = new ExecFn([&](void*) { runs++; });
    auto* gone2 = new ExecFn([&](void*) { runs++; });
    iomux->SetExec(gone1, nullptr);
    iomux->SetExec(gone2, nullptr);
    iomux->SetExec(gone2, nullptr);
    delete gone1;
    delete gone2;

    // deleted by work of the same pass that runs before it
    auto* victim = new ExecFn([&](void*) { runs++; });
    ExecFn killer([&](void*) { delete victim; });
    // deletes itself inside its own run while more of its posts wait
    auto* self = new ExecFn;
    int selfRuns = 0;
    self->fn = [&](void*) {
        selfRuns++;
        delete self;
    };
    ExecFn stop([&](void*) { Stop(); });
    iomux->SetExec(&killer, nullptr);
    iomux->SetExec(victim, nullptr);
    iomux->SetExec(self, nullptr);
    iomux->SetExec(self, nullptr);
    iomux->SetExec(&stop, nullptr);
    RunLoop();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(selfRuns, 1);
}

TEST_F(IoMuxTest, PostAgainFromOwnRun)
{
    IterationCounter it;
    iomux->SetMainLoopExtension(&it);
    std::vector<int> iterations;
    ExecFn e;
    e.fn = [&](void*) {
        iterations.push_back(it.iteration);
        if (iterations.size() < 3) iomux->SetExec(&e, nullptr);
        else Stop();
    };
    iomux->SetExec(&e, nullptr);
    RunLoop();
    EXPECT_EQ(iterations, std::vector<int>({1, 2, 3}));
    // work was queued before each poll: no waiting
    for (int t : it.timeouts) EXPECT_EQ(t, 0);
}

// Many threads post to the loop at once: every post arrives exactly once and,
// per thread, in posting order.
TEST_F(IoMuxTest, CrossThreadPosting)
{
    constexpr int THREADS = 8;
    constexpr int POSTS = 5000;
    struct Counter : UIoExec {
        std::vector<intptr_t> seen;
        void IoExec(void* c) override { seen.push_back((intptr_t)c); }
    };
    Counter perThread[THREADS];
    std::atomic<int> finished{0};
    ExecFn done([&](void*) {
        if (++finished == THREADS) Stop();
    });
    std::vector<std::thread> threads;
    ExecFn start([&](void*) {
        for (int t = 0; t < THREADS; t++) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < POSTS; i++) {
                    iomux->SetExecLocked(&perThread[t], (void*)(intptr_t)i);
                    if (i % 512 == 0) std::this_thread::yield();
                }
                iomux->SetExecLocked(&done, nullptr);
            });
        }
    });
    iomux->SetExec(&start, nullptr);
    RunLoop(60000);
    for (auto& t : threads) t.join();
    for (int t = 0; t < THREADS; t++) {
        ASSERT_EQ(perThread[t].seen.size(), (size_t)POSTS) << "thread " << t;
        for (int i = 0; i < POSTS; i++) ASSERT_EQ(perThread[t].seen[i], i) << "thread " << t;
    }
}

TEST_F(IoMuxTest, MainLoopHookSeesTimeout)
{
    IterationCounter it;
    iomux->SetMainLoopExtension(&it);
    TimerFn user([&](ITimer*) { Stop(); });
    ITimer timer(iomux, &user);
    ExecFn start([&](void*) { timer.Start(300); });
    iomux->SetExec(&start, nullptr);
    RunLoop();
    ASSERT_GE(it.timeouts.size(), 2u);
    EXPECT_EQ(it.timeouts[0], 0);
    EXPECT_GT(it.timeouts[1], 250);
    EXPECT_LE(it.timeouts[1], 300);
    iomux->SetMainLoopExtension(nullptr);
}

}

namespace {

// Far more wake-ups than the pipe holds: a full pipe already means "woken",
// so nothing blocks and nothing is logged; the loop drains it in one go.
TEST_F(IoMuxTest, WakeupPipeNeverBlocks)
{
    LogCapture log;
    IoMux* mux = static_cast<IoMux*>(iomux);
    for (int i = 0; i < 200000; i++) mux->SignalReceived(SIGPIPE);  // wakes, sets no flag
    ExecFn stop([&](void*) { Stop(); });
    iomux->SetExec(&stop, nullptr);
    RunLoop();
    EXPECT_FALSE(log.Has("WriteByte write() error")) << log.Text();
    EXPECT_FALSE(log.Has("IoMux::CheckSignals")) << log.Text();
}

}

namespace {

// Posts from other threads that the loop has not taken in yet are pending
// runs like any other: cancelling or deleting the item drops them, repeated
// posts of one item each run once, and work the loop posts after such posts
// runs after them. Each post here has completed (its thread joined) before
// the loop acts, and all of it happens during an exec pass, so nothing runs
// before the next iteration, whose poll() must not wait.
TEST_F(IoMuxTest, PostsFromOtherThreadsBeforeTheLoopTakesThemIn)
{
    IterationCounter it;
    iomux->SetMainLoopExtension(&it);
    std::vector<std::string> seen;
    auto note = [&](const std::string& what, void* c) {
        seen.push_back(what + std::to_string((intptr_t)c) + "@" + std::to_string(it.iteration));
    };
    ExecFn cancelled([&](void* c) { note("cancelled", c); });
    ExecFn repeated([&](void* c) { note("repeated", c); });
    ExecFn fromLoop([&](void* c) { note("loop", c); });
    ExecFn stop([&](void*) { Stop(); });
    auto* deleted = new ExecFn([&](void* c) { note("deleted", c); });
    auto postFromThread = [&](UIoExec* e, std::vector<intptr_t> contexts) {
        std::thread t([&] {
            for (intptr_t c : contexts) iomux->SetExecLocked(e, (void*)c);
        });
        t.join();
    };
    ExecFn start([&](void*) {
        iomux->SetExec(&repeated, (void*)1);  // queued already, then more from a thread
        postFromThread(&cancelled, {1, 2, 3});
        postFromThread(&repeated, {2, 3});
        iomux->CancelSetExec(&cancelled);
        postFromThread(deleted, {1, 2});
        delete deleted;
        iomux->SetExec(&fromLoop, (void*)1);
        postFromThread(&repeated, {4});
        iomux->SetExec(&stop, nullptr);
    });
    iomux->SetExec(&start, nullptr);
    RunLoop();
    EXPECT_EQ(seen, std::vector<std::string>({"repeated1@2", "repeated2@2", "repeated3@2", "loop1@2", "repeated4@2"}));
    ASSERT_GE(it.timeouts.size(), 2u);
    EXPECT_EQ(it.timeouts[1], 0);
    iomux->SetMainLoopExtension(nullptr);
}

// A post that arrives during an exec pass, with nothing queued on the loop
// itself, still makes the next poll() return at once.
TEST_F(IoMuxTest, PostDuringExecPassRunsNextIterationWithoutWaiting)
{
    IterationCounter it;
    iomux->SetMainLoopExtension(&it);
    std::vector<int> iterations;
    ExecFn posted([&](void*) {
        iterations.push_back(it.iteration);
        Stop();
    });
    ExecFn start([&](void*) {
        std::thread t([&] { iomux->SetExecLocked(&posted, nullptr); });
        t.join();
    });
    iomux->SetExec(&start, nullptr);
    RunLoop();
    EXPECT_EQ(iterations, std::vector<int>({2}));
    ASSERT_GE(it.timeouts.size(), 2u);
    EXPECT_EQ(it.timeouts[1], 0);
    iomux->SetMainLoopExtension(nullptr);
}

// A thread that posts both ways, SetExecLocked and Lock + SetExec + Unlock,
// sees its posts run in the order it made them.
TEST_F(IoMuxTest, MixedPostingKeepsThreadOrder)
{
    constexpr int ROUNDS = 300;
    std::vector<intptr_t> seen;
    ExecFn e([&](void* c) { seen.push_back((intptr_t)c); });
    ExecFn stop([&](void*) { Stop(); });
    std::thread poster([&] {
        intptr_t n = 0;
        for (int r = 0; r < ROUNDS; r++) {
            iomux->SetExecLocked(&e, (void*)n++);
            iomux->SetExecLocked(&e, (void*)n++);
            iomux->Lock();
            iomux->SetExec(&e, (void*)n++);
            iomux->Unlock();
        }
        iomux->SetExecLocked(&stop, nullptr);
    });
    RunLoop(60000);
    poster.join();
    ASSERT_EQ(seen.size(), (size_t)ROUNDS * 3);
    for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], (intptr_t)i);
}

// Many threads post shared items (so most posts find the item's own entry
// taken and bring an extra one), items the loop keeps cancelling and posting
// again itself, and short-lived items that the loop deletes as soon as their
// thread lets go of them, pending posts or not. Every thread's posts that
// run must run in its posting order, once; the posts of items never
// cancelled or deleted must all run.
TEST_F(IoMuxTest, StressPostCancelRepostDelete)
{
    constexpr int THREADS = 8;
    constexpr int POSTS = 20000;
    constexpr int SHARED = 3;
    constexpr int VICTIMS = 3;
    constexpr int LOOP = THREADS;  // the loop's own posts, in the same check
    constexpr intptr_t TAG = 16;   // context = sequence * TAG + poster

    intptr_t last[THREADS + 1] = {};
    int orderFaults = 0;
    int stableRuns[THREADS + 1] = {};
    auto check = [&](void* c) {
        intptr_t v = (intptr_t)c;
        int who = (int)(v % TAG);
        if (who > LOOP || v / TAG <= last[who]) {
            orderFaults++;
            return -1;
        }
        last[who] = v / TAG;
        return who;
    };
    struct Item final : UIoExec {
        std::function<void(void*)> fn;
        void IoExec(void* c) override { fn(c); }
    };
    Item stable[SHARED], victims[VICTIMS];
    auto countStable = [&](void* c) {
        int who = check(c);
        if (who >= 0) stableRuns[who]++;
    };
    for (Item& s : stable) s.fn = countStable;
    for (Item& v : victims) v.fn = [&](void* c) { check(c); };

    std::mutex releasedLock;
    std::vector<Item*> released;  // handed to the loop for deletion
    int doneCount = 0;
    ExecFn done([&](void*) {
        if (++doneCount == THREADS) Stop();
    });

    std::mt19937 rng(7);
    intptr_t loopSeq = 0;
    int cancels = 0, deletes = 0;
    TimerFn churnUser([&](ITimer* t) {
        for (int k = 0; k < 4; k++) {
            Item& v = victims[rng() % VICTIMS];
            iomux->CancelSetExec(&v);
            cancels++;
            if (rng() % 2) {
                iomux->SetExec(&v, (void*)(++loopSeq * TAG + LOOP));
                iomux->SetExec(&v, (void*)(++loopSeq * TAG + LOOP));
            }
        }
        std::vector<Item*> gone;
        {
            std::lock_guard<std::mutex> lock(releasedLock);
            gone.swap(released);
        }
        for (Item* d : gone) delete d;
        deletes += (int)gone.size();
        t->Start(1);
    });
    ITimer churn(iomux, &churnUser);
    churn.Start(1);

    int stablePosts[THREADS] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            intptr_t seq = 0;
            auto ctx = [&] { return (void*)(++seq * TAG + t); };
            for (int i = 0; i < POSTS; i++) {
                switch (i % 8) {
                case 4:
                case 5: iomux->SetExecLocked(&victims[(i + t) % VICTIMS], ctx()); break;
                case 6:
                    if (i % 64 == 6) {
                        auto* d = new Item;
                        d->fn = [&](void* c) { check(c); };
                        for (int k = 0; k < 3; k++) iomux->SetExecLocked(d, ctx());
                        std::lock_guard<std::mutex> lock(releasedLock);
                        released.push_back(d);
                        break;
                    }
                    // fall through
                default:
                    iomux->SetExecLocked(&stable[(i / 8 + t) % SHARED], ctx());
                    stablePosts[t]++;
                }
                // let the loop catch up and sleep now and then
                if (i % 1024 == 0) usleep(100);
            }
            iomux->SetExecLocked(&done, nullptr);
        });
    }
    RunLoop(120000);
    for (auto& t : threads) t.join();
    for (Item* d : released) delete d;
    EXPECT_EQ(orderFaults, 0);
    for (int t = 0; t < THREADS; t++) EXPECT_EQ(stableRuns[t], stablePosts[t]) << "thread " << t;
    EXPECT_GT(cancels, 0);
    EXPECT_GT(deletes, 0);
}

// The last post ends the loop, whose owner deletes it at once while the
// posting thread may still be returning from SetExecLocked (and writing the
// wake-up byte it owes).
TEST(IoMuxLifetime, LoopDeletedRightAfterTheLastPost)
{
    LogCapture log;  // every round logs its shutdown
    for (int round = 0; round < 200; round++) {
        IIoMux* mux = IIoMux::Create(true, 0);
        constexpr int THREADS = 3;
        std::atomic<int> left{THREADS};
        // Every post runs once and in posting order, and all the other posts
        // were made before the last one: the last finds them all run.
        int someRuns = 0, lastRuns = 0, someRunsAtLast = -1;
        ExecFn last([&](void*) {
            lastRuns++;
            someRunsAtLast = someRuns;
            mux->OnShutdown();
        });
        ExecFn some([&](void*) { someRuns++; });
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++) {
            threads.emplace_back([&] {
                for (int i = 0; i < round % 7; i++) mux->SetExecLocked(&some, nullptr);
                if (--left == 0) mux->SetExecLocked(&last, nullptr);
            });
        }
        mux->Run();
        delete mux;
        for (auto& t : threads) t.join();
        ASSERT_EQ(lastRuns, 1) << "round " << round;
        ASSERT_EQ(someRunsAtLast, THREADS * (round % 7)) << "round " << round;
        ASSERT_EQ(someRuns, THREADS * (round % 7)) << "round " << round;
    }
}

// A thread that posts to two loops in turn, and threads that come and go
// while one loop lives: every post arrives, in each thread's order.
TEST(IoMuxLifetime, ThreadsPostingToSeveralLoops)
{
    IIoMux* a = IIoMux::Create(true, 0);
    IIoMux* b = IIoMux::Create(true, 0);
    std::vector<intptr_t> seenA, seenB;
    ExecFn toA([&](void* c) { seenA.push_back((intptr_t)c); });
    ExecFn toB([&](void* c) { seenB.push_back((intptr_t)c); });
    constexpr int POSTS = 300;
    std::thread both([&] {
        for (int i = 0; i < POSTS; i++) {
            a->SetExecLocked(&toA, (void*)(intptr_t)i);
            b->SetExecLocked(&toB, (void*)(intptr_t)i);
        }
    });
    both.join();
    // short-lived threads, one after the other, each with a run of posts
    for (int t = 1; t <= 20; t++) {
        std::thread([&, t] {
            for (int i = 0; i < 100; i++) a->SetExecLocked(&toA, (void*)(intptr_t)(t * 1000 + i));
        }).join();
    }
    ExecFn stopA([&](void*) { a->OnShutdown(); });
    ExecFn stopB([&](void*) { b->OnShutdown(); });
    a->SetExec(&stopA, nullptr);
    b->SetExec(&stopB, nullptr);
    {
        LogCapture log;
        a->Run();
        b->Run();
    }
    delete b;
    delete a;
    ASSERT_EQ(seenA.size(), (size_t)POSTS + 20 * 100);
    ASSERT_EQ(seenB.size(), (size_t)POSTS);
    for (int i = 0; i < POSTS; i++) {
        ASSERT_EQ(seenA[i], i);
        ASSERT_EQ(seenB[i], i);
    }
    for (size_t i = POSTS; i < seenA.size(); i++) {
        size_t k = i - POSTS;
        ASSERT_EQ(seenA[i], (intptr_t)((k / 100 + 1) * 1000 + k % 100));
    }
}

// Items find the loops of the thread they are destroyed on, so a loop must be
// destroyed on the thread that created it.
TEST(IoMuxDeathTest, DestroyedOnAnotherThread)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            IIoMux* mux = IIoMux::Create(true, 0);
            std::thread([&] { delete mux; }).join();
        },
        "IoMux destroyed on another thread than the one that created it");
}

}
