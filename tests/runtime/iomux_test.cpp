// The event loop: iteration order, the poll set, POLLOUT pacing and posted work.
#include "runtime/iomux.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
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
    TimerFn user([&](ITimer* t) {
        atTimer.push_back(writable);
        if (atTimer.size() < 2) t->Start(200);
        else Stop();
    });
    ITimer timer(iomux, &user);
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
    } cases[] = {{0, 500}, {400, 500}, {510, 500}, {1000, 990}, {5000, 2000}};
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
