// One-shot timers: expiry order, equal expiries, cancel, restart, catch-up.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/iomux.h"
#include "runtime/iomux_internal.h"
#include "tests/runtime/loop_helpers.h"

namespace {

using TimerTest = LoopTest;

// Equal expiry for certain: timers started inside one timer callback count
// from the same loop-clock instant.
TEST_F(TimerTest, EqualExpiryFiresInStartOrder)
{
    std::vector<int> fired;
    struct Numbered final : UTimer {
        std::vector<int>* fired;
        int n;
        void TimerOnTimeout(ITimer*) override { fired->push_back(n); }
    };
    constexpr int N = 8;
    Numbered users[N];
    std::vector<std::unique_ptr<ITimer>> timers;
    for (int i = 0; i < N; i++) {
        users[i].fired = &fired;
        users[i].n = i;
        timers.emplace_back(new ITimer(iomux, &users[i]));
    }
    TimerFn kickUser([&](ITimer*) {
        for (int i = 0; i < N; i++) timers[i]->Start(20);
        timers[0]->Cancel();          // the group's tree entry moves to 1
        timers[3]->Start(20);         // restarted: behind the others
    });
    ITimer kick(iomux, &kickUser);
    TimerFn stopUser([&](ITimer*) { Stop(); });
    ITimer stop(iomux, &stopUser);
    kick.Start(5);
    stop.Start(200);
    RunLoop();
    EXPECT_EQ(fired, std::vector<int>({1, 2, 4, 5, 6, 7, 3}));
}

// A periodic 100 ms timer restarted in its callback catches up after the loop
// was blocked for a second: ten callbacks in one timer pass.
TEST_F(TimerTest, PeriodicTimerCatchesUpAfterBlockedLoop)
{
    IterationCounter it;
    iomux->SetMainLoopExtension(&it);
    std::vector<int> iterations;
    TimerFn periodicUser;
    ITimer periodic(iomux, &periodicUser);
    periodicUser.fn = [&](ITimer* t) {
        iterations.push_back(it.iteration);
        t->Start(100);
    };
    long blockedMs = 0;
    ExecFn block([&](void*) {
        auto from = std::chrono::steady_clock::now();
        periodic.Start(100);
        usleep(1000 * 1000);
        blockedMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
                        .count();
    });
    TimerFn stopUser([&](ITimer*) { Stop(); });
    ITimer stop(iomux, &stopUser);
    ExecFn startStop([&](void*) { stop.Start(1); });
    iomux->SetExec(&block, nullptr);
    iomux->SetExec(&startStop, nullptr);  // due right after the blocked second
    RunLoop();
    periodic.Cancel();
    // all catch-up callbacks came in the first iteration after the block: one
    // per period of the blocked time (ten for the second, more if the machine
    // overslept)
    ASSERT_GE(iterations.size(), 10u);
    long sameIteration = (long)std::count(iterations.begin(), iterations.end(), iterations[0]);
    EXPECT_GE(sameIteration, 10);
    EXPECT_LE(sameIteration, blockedMs / 100 + 1);
}

// A short timer started after long work on the loop thread counts from its
// start, not from the last poll(). Work is still queued after the start, so
// the next iteration does not wait in poll() but reads the clock at once:
// a timer that counted from the stale loop clock would fire right then.
TEST_F(TimerTest, ShortTimerCountsFromStart)
{
    auto now = [] { return std::chrono::steady_clock::now(); };
    std::chrono::steady_clock::time_point started, fired;
    TimerFn user([&](ITimer*) {
        fired = now();
        Stop();
    });
    ITimer timer(iomux, &user);
    int rounds = 0;
    ExecFn busy;
    busy.fn = [&](void*) {
        if (++rounds < 3) iomux->SetExec(&busy, nullptr);
    };
    ExecFn work([&](void*) {
        usleep(300 * 1000);  // long work since the last poll()
        started = now();
        timer.Start(50);
        iomux->SetExec(&busy, nullptr);
    });
    iomux->SetExec(&work, nullptr);
    RunLoop();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fired - started).count();
    EXPECT_GE(ms, 49);
    EXPECT_LT(ms, 250);
}

TEST_F(TimerTest, VeryHighValueIsLowered)
{
    LogCapture log;
    TimerFn user([&](ITimer*) { ADD_FAILURE() << "fired"; });
    ITimer timer(iomux, &user);
    TimerFn shortUser([&](ITimer*) {});
    ITimer shortTimer(iomux, &shortUser);
    ExecFn work([&](void*) {
        usleep(20 * 1000);
        shortTimer.Start(1);  // a short start reads the clock: 20 ms are pending now
        timer.Start(0xffffffffu);
        EXPECT_TRUE(timer.IsRunning());
        // it runs for 0x7fffffff less the pending time, counted from the loop clock
        Stop();
    });
    iomux->SetExec(&work, nullptr);
    RunLoop();
    EXPECT_TRUE(log.Has("IoMux::TimerStart timer:")) << log.Text();
    EXPECT_TRUE(log.Has("started with a very high value:4294967295, lowering value to:")) << log.Text();
    // the line names the lowered value: 0x7fffffff less the pending time
    std::string text = log.Text();
    size_t at = text.find("lowering value to:");
    ASSERT_NE(at, std::string::npos);
    unsigned long lowered = strtoul(text.c_str() + at + strlen("lowering value to:"), nullptr, 10);
    EXPECT_LT(lowered, 0x7fffffffUL);
    EXPECT_GT(lowered, 0x7fffffffUL - 1000);
    timer.Cancel();
    shortTimer.Cancel();
}

// A timer may be restarted, cancelled or deleted inside its own callback, and
// a timer started with 0 inside a callback fires within the same pass.
TEST_F(TimerTest, CallbacksMayRestartCancelAndDelete)
{
    IterationCounter it;
    iomux->SetMainLoopExtension(&it);
    std::vector<std::string> seen;
    TimerFn zeroUser([&](ITimer*) { seen.push_back("zero@" + std::to_string(it.iteration)); });
    ITimer zero(iomux, &zeroUser);
    auto* doomedUser = new TimerFn;
    auto* doomed = new ITimer(iomux, doomedUser);
    doomedUser->fn = [&](ITimer* t) {
        seen.push_back("doomed@" + std::to_string(it.iteration));
        zero.Start(0);
        t->Start(10);  // restarted, then deleted while running
        delete t;
    };
    TimerFn stopUser([&](ITimer*) { Stop(); });
    ITimer stop(iomux, &stopUser);
    ExecFn start([&](void*) {
        doomed->Start(20);
        stop.Start(150);
    });
    iomux->SetExec(&start, nullptr);
    RunLoop();
    delete doomedUser;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].substr(0, 7), "doomed@");
    EXPECT_EQ(seen[1], "zero@" + seen[0].substr(7));
}

// Random starts, restarts and cancels against a model: every running timer
// fires once, in expiry order, equal expiries in start order.
TEST_F(TimerTest, RandomScheduleMatchesModel)
{
    constexpr int N = 200;
    IoMux* mux = static_cast<IoMux*>(iomux);
    struct Entry final : UTimer {
        std::vector<int>* fired;
        int id;
        void TimerOnTimeout(ITimer*) override { fired->push_back(id); }
    };
    std::vector<int> fired;
    std::vector<Entry> users(N);
    std::vector<std::unique_ptr<ITimer>> timers;
    struct Model {
        bool running = false;
        uint32 expiry = 0;
        uint64_t seq = 0;
    };
    std::vector<Model> model(N);
    for (int i = 0; i < N; i++) {
        users[i].fired = &fired;
        users[i].id = i;
        timers.emplace_back(new ITimer(iomux, &users[i]));
    }
    std::mt19937 rng(1234);
    uint64_t seq = 0;
    TimerFn driveUser([&](ITimer*) {
        // inside the timer pass the clock is not read: every expiry is exact
        for (int step = 0; step < 2000; step++) {
            int i = (int)(rng() % N);
            if (rng() % 4 == 0) {
                timers[i]->Cancel();
                model[i].running = false;
            }
            else {
                unsigned ms = 1 + rng() % 40;  // many equal expiries
                timers[i]->Start(ms);
                model[i] = {true, mux->LoopClock() + ms, seq++};
            }
        }
    });
    ITimer drive(iomux, &driveUser);
    TimerFn stopUser([&](ITimer*) { Stop(); });
    ITimer stop(iomux, &stopUser);
    drive.Start(5);
    stop.Start(300);
    RunLoop();
    std::vector<int> want;
    for (int i = 0; i < N; i++)
        if (model[i].running) want.push_back(i);
    std::sort(want.begin(), want.end(), [&](int a, int b) {
        if (model[a].expiry != model[b].expiry) return model[a].expiry < model[b].expiry;
        return model[a].seq < model[b].seq;
    });
    EXPECT_EQ(fired, want);
}

}

namespace {

// A loop destroyed with timers still running stops them; destroying the
// timers afterwards does not touch the loop.
TEST(TimerLifetime, LoopDestroyedFirst)
{
    IIoMux* iomux = IIoMux::Create(true, 0);
    TimerFn user([](ITimer*) {});
    auto a = std::make_unique<ITimer>(iomux, &user);
    auto b = std::make_unique<ITimer>(iomux, &user);
    a->Start(1000);
    b->Start(1000);
    delete iomux;
    EXPECT_FALSE(a->IsRunning());
    EXPECT_FALSE(b->IsRunning());
}

}
