// The event loop against libuv doing the same work:
//  - posted work: producer threads hand work items to the loop, which runs
//    them (libuv: a mutex-guarded queue and uv_async_send, the usual way to
//    hand work to a libuv loop from other threads);
//  - timers: start N timers spread over 20 ms, let them fall due, fire them
//    all. Only starting and firing are timed, not the wait in between.
// After the runs it prints ours/libuv for each pair.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <uv.h>

#include "bench/bench_times.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

// Per producer: with 4 threads one iteration hands over 400000 items.
constexpr int POSTS_PER_THREAD = 100000;
constexpr int TIMERS = 100000;
constexpr int TIMER_SPREAD_MS = 20;

// ---------------------------------------------------------------- posted work

// What the loop counts; the items reach it through their exec context, as
// the libuv side reaches its counters through the async handle.
struct PostRun {
    // Changed only by items running on the loop's thread, so it needs neither a lock nor an
    // atomic. total and iomux are set before the producers start.
    int done = 0;
    int total = 0;
    IIoMux* iomux = nullptr;
};

struct Item : UIoExec {
    void IoExec(void* execContext) override
    {
        PostRun* run = static_cast<PostRun*>(execContext);
        // Only the last item ends the loop. If one were lost, done would never reach total and Run
        // would not be told to stop.
        if (++run->done == run->total) run->iomux->OnShutdown();
    }
};

void BM_PostIoMux(benchmark::State& state)
{
    const int threads = (int)state.range(0);
    const int total = threads * POSTS_PER_THREAD;
    // Allocated once and reused by every iteration, which works because all items have run before
    // an iteration ends.
    std::vector<Item> items(total);
    for (auto _ : state) {
        state.PauseTiming();
        PostRun run;
        run.total = total;
        run.iomux = IIoMux::Create(true, 0);
        state.ResumeTiming();
        std::vector<std::thread> producers;
        for (int t = 0; t < threads; t++) {
            producers.emplace_back([&, t] {
                // Each producer has its own slice, so no item is posted twice in an iteration:
                // producer 2 starts at item 200000.
                Item* mine = &items[(size_t)t * POSTS_PER_THREAD];
                // Posted from a thread other than the loop's, hence the Locked call; the timer
                // benchmark posts from the loop's own thread and uses SetExec.
                for (int i = 0; i < POSTS_PER_THREAD; i++) run.iomux->SetExecLocked(&mine[i], &run);
            });
        }
        run.iomux->Run();
        // The loop can finish the last item while a producer is still returning from its post. The
        // join keeps run and iomux alive until no thread uses them.
        for (auto& p : producers) p.join();
        state.PauseTiming();
        if (run.done != total) state.SkipWithError("lost work");
        delete run.iomux;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * total);
}

struct UvItem {
    // The link sits in the item itself, so queueing allocates nothing.
    UvItem* next = nullptr;
};

struct UvQueue {
    // Guards head and tail, which are both null or both set. done is touched only on the loop's
    // thread.
    std::mutex m;
    UvItem* head = nullptr;
    UvItem* tail = nullptr;
    uv_async_t async;
    int done = 0;
    int total = 0;
};

// libuv may merge several uv_async_send calls into one callback, so each call takes the whole list
// instead of one item. The lock is held only to detach it; producers then start a new list and no
// longer touch this one.
void uv_queue_run(uv_async_t* a)
{
    UvQueue* q = static_cast<UvQueue*>(a->data);
    UvItem* list;
    {
        std::lock_guard<std::mutex> lock(q->m);
        list = q->head;
        q->head = q->tail = nullptr;
    }
    while (list) {
        UvItem* next = list->next;
        // The push never clears the link of the item it adds. A link left from this iteration
        // would lead the next one past its tail into items not queued yet.
        list->next = nullptr;
        benchmark::DoNotOptimize(list);
        // This is the loop's only handle, so closing it after the last item lets uv_run return.
        if (++q->done == q->total) uv_close((uv_handle_t*)&q->async, nullptr);
        list = next;
    }
}

void BM_PostLibuv(benchmark::State& state)
{
    const int threads = (int)state.range(0);
    const int total = threads * POSTS_PER_THREAD;
    std::vector<UvItem> items(total);
    for (auto _ : state) {
        state.PauseTiming();
        uv_loop_t loop;
        uv_loop_init(&loop);
        UvQueue q;
        q.total = total;
        uv_async_init(&loop, &q.async, uv_queue_run);
        // uv_queue_run finds the queue through this pointer, so it is set before any producer can
        // signal.
        q.async.data = &q;
        state.ResumeTiming();
        std::vector<std::thread> producers;
        for (int t = 0; t < threads; t++) {
            producers.emplace_back([&, t] {
                UvItem* mine = &items[(size_t)t * POSTS_PER_THREAD];
                for (int i = 0; i < POSTS_PER_THREAD; i++) {
                    {
                        std::lock_guard<std::mutex> lock(q.m);
                        if (q.tail) q.tail->next = &mine[i];
                        else q.head = &mine[i];
                        q.tail = &mine[i];
                    }
                    // Sent after the push, so the wakeup finds the item, and outside the lock, so
                    // the woken loop does not have to wait for this thread to release it.
                    uv_async_send(&q.async);
                }
            });
        }
        uv_run(&loop, UV_RUN_DEFAULT);
        for (auto& p : producers) p.join();
        state.PauseTiming();
        if (q.done != total) state.SkipWithError("lost work");
        // A loop can be closed only once its handles are; uv_run has already completed the close
        // of the async handle.
        uv_loop_close(&loop);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * total);
}

// ---------------------------------------------------------------- timers

std::vector<unsigned> timer_values()
{
    std::vector<unsigned> v(TIMERS);
    // The fixed seed gives both sides the same durations in the same order.
    std::mt19937 rng(42);
    // The remainder is 0 to 19, so the durations are 1 to 20 ms and never zero.
    for (unsigned& ms : v) ms = 1 + rng() % TIMER_SPREAD_MS;
    return v;
}

struct Fired : UTimer {
    int count = 0;
    void TimerOnTimeout(ITimer*) override { count++; }
};

struct StopAfterPass : UIoExec {
    IIoMux* iomux = nullptr;
    void IoExec(void*) override { iomux->OnShutdown(); }
};

void BM_TimersIoMux(benchmark::State& state)
{
    const std::vector<unsigned> values = timer_values();
    for (auto _ : state) {
        state.PauseTiming();
        IIoMux* iomux = IIoMux::Create(true, 0);
        Fired fired;
        StopAfterPass stop;
        stop.iomux = iomux;
        std::vector<std::unique_ptr<ITimer>> timers;
        timers.reserve(TIMERS);
        for (int i = 0; i < TIMERS; i++) timers.emplace_back(new ITimer(iomux, &fired));
        state.ResumeTiming();

        for (int i = 0; i < TIMERS; i++) timers[i]->Start(values[i]);

        state.PauseTiming();
        // 22 ms, counted from after the last start, is longer than the longest timer of 20 ms, so
        // the timed pass finds them all due.
        usleep((TIMER_SPREAD_MS + 2) * 1000);
        state.ResumeTiming();

        iomux->SetExec(&stop, nullptr);  // poll() without waiting, then end
        iomux->Run();                     // one iteration: every timer is due

        state.PauseTiming();
        // A timer that did not fire in the single pass makes the run an error instead of a better
        // rate.
        if (fired.count != TIMERS) state.SkipWithError("timers missing");
        // The timers were built on this iomux, so they are destroyed before it.
        timers.clear();
        delete iomux;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * TIMERS);
}

struct UvTimers {
    std::vector<uv_timer_t> timers;
    int count = 0;
};

void uv_fired(uv_timer_t* t)
{
    static_cast<UvTimers*>(t->data)->count++;
}

void BM_TimersLibuv(benchmark::State& state)
{
    const std::vector<unsigned> values = timer_values();
    for (auto _ : state) {
        state.PauseTiming();
        uv_loop_t loop;
        uv_loop_init(&loop);
        UvTimers u;
        // Sized once before the handles are initialized: libuv keeps their addresses, so the
        // vector must not reallocate afterwards.
        u.timers.resize(TIMERS);
        for (uv_timer_t& t : u.timers) {
            uv_timer_init(&loop, &t);
            t.data = &u;
        }
        // uv_timer_start counts from the loop's cached time. Setting up 100000 handles may have
        // left that behind, which would make the timers due early.
        uv_update_time(&loop);
        state.ResumeTiming();

        for (int i = 0; i < TIMERS; i++) uv_timer_start(&u.timers[i], uv_fired, values[i], 0);

        state.PauseTiming();
        usleep((TIMER_SPREAD_MS + 2) * 1000);
        state.ResumeTiming();

        uv_run(&loop, UV_RUN_NOWAIT);  // one iteration: every timer is due

        state.PauseTiming();
        if (u.count != TIMERS) state.SkipWithError("timers missing");
        for (uv_timer_t& t : u.timers) uv_close((uv_handle_t*)&t, nullptr);
        // uv_close only requests the close. This run completes it, so that the loop can be closed
        // and the handles freed.
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * TIMERS);
}

// Wall time is measured because producers work on other threads, whose CPU time the main thread's
// clock would miss. Arg and UseRealTime also form the names, such as BM_PostIoMux/4/real_time,
// which the table in main must match exactly.
BENCHMARK(BM_PostIoMux)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostLibuv)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimersIoMux)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimersLibuv)->UseRealTime()->Unit(benchmark::kMillisecond);


}

int main(int argc, char** argv)
{
    debug->SetLogging(false);  // the loop's shutdown lines would mix into the table
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* pairs[][3] = {
        {"posted work, 1 thread", "BM_PostIoMux/1/real_time", "BM_PostLibuv/1/real_time"},
        {"posted work, 4 threads", "BM_PostIoMux/4/real_time", "BM_PostLibuv/4/real_time"},
        {"timers started+fired", "BM_TimersIoMux/real_time", "BM_TimersLibuv/real_time"},
    };
    printf("\nours / libuv (items per second; above 1 means faster than libuv)\n");
    for (auto& p : pairs) {
        auto a = reporter.rates.find(p[1]);
        auto b = reporter.rates.find(p[2]);
        // A pair is left out when a filter skipped one of its sides, or when the divisor is zero.
        if (a == reporter.rates.end() || b == reporter.rates.end() || b->second == 0) continue;
        printf("  %-24s %12.0f / %12.0f = %.2f\n", p[0], a->second, b->second, a->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}
