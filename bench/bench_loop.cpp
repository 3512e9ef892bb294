// The event loop against libuv doing the same work:
//  - posted work: producer threads hand work items to a running loop, which
//    runs them. Two anchors: libuv the usual way (a mutex-guarded queue and
//    uv_async_send), and libuv with an inbox of the same design as ours (one
//    atomic exchange per post, the loop takes the whole inbox with another
//    and restores posting order), so that the second figure compares the
//    loops rather than the queues;
//  - timers: start N timers spread over 20 ms (few distinct due times) and
//    over 2 s (many), let them fall due, fire them all in one pass. Only
//    starting and firing are timed, not the wait in between.
//
//   scripts/bench bench_loop [--only timers] [--rounds N]
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <uv.h>

#include "bench/bench_compare.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

constexpr int POSTS_PER_THREAD = 100000;
constexpr int TIMERS = 100000;
constexpr double SECONDS = 0.3;     // least timed work per side and round

// Runs `run` (which returns the seconds it timed, or a negative number on
// failure) until at least `seconds` were timed; returns units per second.
template <class F>
double Repeat(double seconds, double unitsPerRun, F run)
{
    double timed = 0;
    int runs = 0;
    do {
        const double t = run();
        if (t < 0) return -1;
        timed += t;
        runs++;
    } while (timed < seconds);
    return runs * unitsPerRun / timed;
}

// ---------------------------------------------------------------- posted work
//
// A loop lives as long as the program, so each side keeps one running on its
// own thread for all the runs of a round; a run is: start the producers,
// each posts its share, and the last item run on the loop wakes the timing
// thread. Both sides are timed from the producers' start to that wake-up.

// The end of a run, signalled from the loop thread.
struct RunEnd {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;

    void Signal()
    {
        std::lock_guard<std::mutex> lock(m);
        ended = true;
        cv.notify_one();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return ended; });
        ended = false;
    }
};

struct PostRun {
    int done = 0;
    int total = 0;
    RunEnd end;
};

struct Item : UIoExec {
    void IoExec(void* execContext) override
    {
        PostRun* run = static_cast<PostRun*>(execContext);
        if (++run->done == run->total) run->end.Signal();
    }
};

struct Stop : UIoExec {
    IIoMux* iomux = nullptr;
    void IoExec(void*) override { iomux->OnShutdown(); }
};

// Starts `threads` producers, each calling post(i) for its items, and waits
// for the end of the run. Returns the seconds taken.
template <class Post>
double Produce(int threads, RunEnd* end, Post post)
{
    const double start = BenchNow();
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; t++) {
        producers.emplace_back([&, t] {
            for (int i = t * POSTS_PER_THREAD; i < (t + 1) * POSTS_PER_THREAD; i++) post(i);
        });
    }
    end->Wait();
    const double took = BenchNow() - start;
    for (auto& p : producers) p.join();
    return took;
}

double PostIoMux(int threads)
{
    const int total = threads * POSTS_PER_THREAD;
    std::vector<Item> items(total);
    PostRun run;
    run.total = total;
    std::atomic<IIoMux*> loop{nullptr};
    Stop stop;
    std::thread loopThread([&] {
        IIoMux* iomux = IIoMux::Create(true, 0);
        stop.iomux = iomux;
        loop.store(iomux);
        iomux->Run();
        loop.store(nullptr);
        delete iomux;
    });
    while (!loop.load()) std::this_thread::yield();
    IIoMux* iomux = loop.load();
    bool lost = false;
    const double rate = Repeat(SECONDS, total, [&] {
        run.done = 0;
        const double took = Produce(threads, &run.end, [&](int i) { iomux->SetExecLocked(&items[i], &run); });
        lost |= run.done != total;
        return took;
    });
    iomux->SetExecLocked(&stop, nullptr);
    loopThread.join();
    return lost ? BenchFail("lost work") : rate;
}

// The anchors' items are as large as ours (a work item with its queue
// links), so that the loops move the same memory from the producers' cores.
constexpr size_t ITEM_SIZE = sizeof(Item);

// libuv the usual way: a mutex-guarded list and uv_async_send.
struct UvItem {
    UvItem* next = nullptr;
    char payload[ITEM_SIZE - sizeof(UvItem*)];
};

struct UvQueue {
    std::mutex m;
    UvItem* head = nullptr;
    UvItem* tail = nullptr;
    uv_async_t async;
    std::atomic<bool> stop{false};
    int done = 0;
    int total = 0;
    RunEnd end;
};

void UvQueueRun(uv_async_t* a)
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
        list->next = nullptr;
        __asm__ volatile("" : : "r"(list) : "memory");
        if (++q->done == q->total) q->end.Signal();
        list = next;
    }
    if (q->stop.load()) uv_close((uv_handle_t*)&q->async, nullptr);
}

// Runs a libuv loop with the queue's async handle on its own thread for the
// runs of one round.
template <class Queue, class Runs>
double WithUvLoop(Queue* q, uv_async_cb cb, Runs runs)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    uv_async_init(&loop, &q->async, cb);
    q->async.data = q;
    std::thread loopThread([&] { uv_run(&loop, UV_RUN_DEFAULT); });
    const double rate = runs();
    q->stop.store(true);
    uv_async_send(&q->async);
    loopThread.join();
    uv_loop_close(&loop);
    return rate;
}

double PostLibuvMutex(int threads)
{
    const int total = threads * POSTS_PER_THREAD;
    std::vector<UvItem> items(total);
    UvQueue q;
    q.total = total;
    bool lost = false;
    const double rate = WithUvLoop(&q, UvQueueRun, [&] {
        return Repeat(SECONDS, total, [&] {
            q.done = 0;
            const double took = Produce(threads, &q.end, [&](int i) {
                {
                    std::lock_guard<std::mutex> lock(q.m);
                    if (q.tail) q.tail->next = &items[i];
                    else q.head = &items[i];
                    q.tail = &items[i];
                }
                uv_async_send(&q.async);
            });
            lost |= q.done != total;
            return took;
        });
    });
    return lost ? BenchFail("lost work") : rate;
}

// libuv with the inbox our loop uses: a post is pushed with one exchange and
// linked right after; the loop takes the whole stack with one exchange and
// walks it, waiting for a link still being written.
struct LfItem {
    std::atomic<LfItem*> next{nullptr};
    char payload[ITEM_SIZE - sizeof(std::atomic<LfItem*>)];
};

LfItem* const UNLINKED = reinterpret_cast<LfItem*>(uintptr_t(1));

struct LfQueue {
    std::atomic<LfItem*> inbox{nullptr};
    uv_async_t async;
    std::atomic<bool> stop{false};
    int done = 0;
    int total = 0;
    RunEnd end;
};

void LfQueueRun(uv_async_t* a)
{
    LfQueue* q = static_cast<LfQueue*>(a->data);
    LfItem* n = q->inbox.exchange(nullptr, std::memory_order_acquire);
    LfItem* ordered = nullptr;     // newest first on the stack: reverse
    while (n) {
        LfItem* older = n->next.load(std::memory_order_acquire);
        for (int spin = 0; older == UNLINKED; spin++) {
            if (spin >= 100) sched_yield();
            older = n->next.load(std::memory_order_acquire);
        }
        n->next.store(ordered, std::memory_order_relaxed);
        ordered = n;
        n = older;
    }
    while (ordered) {
        LfItem* next = ordered->next.load(std::memory_order_relaxed);
        __asm__ volatile("" : : "r"(ordered) : "memory");
        if (++q->done == q->total) q->end.Signal();
        ordered = next;
    }
    if (q->stop.load()) uv_close((uv_handle_t*)&q->async, nullptr);
}

double PostLibuvLockFree(int threads)
{
    const int total = threads * POSTS_PER_THREAD;
    std::vector<LfItem> items(total);
    LfQueue q;
    q.total = total;
    bool lost = false;
    const double rate = WithUvLoop(&q, LfQueueRun, [&] {
        return Repeat(SECONDS, total, [&] {
            q.done = 0;
            const double took = Produce(threads, &q.end, [&](int i) {
                items[i].next.store(UNLINKED, std::memory_order_relaxed);
                LfItem* below = q.inbox.exchange(&items[i], std::memory_order_release);
                items[i].next.store(below, std::memory_order_release);
                uv_async_send(&q.async);   // libuv writes its wake-up only when none is pending
            });
            lost |= q.done != total;
            return took;
        });
    });
    return lost ? BenchFail("lost work") : rate;
}

// ---------------------------------------------------------------- timers

std::vector<unsigned> TimerValues(unsigned spreadMs)
{
    std::vector<unsigned> v(TIMERS);
    std::mt19937 rng(42);
    for (unsigned& ms : v) ms = 1 + rng() % spreadMs;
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

// Seconds taken to start the timers and, once all are due, to fire them.
double TimersIoMux(const std::vector<unsigned>& values, unsigned spreadMs)
{
    IIoMux* iomux = IIoMux::Create(true, 0);
    Fired fired;
    StopAfterPass stop;
    stop.iomux = iomux;
    std::vector<std::unique_ptr<ITimer>> timers;
    timers.reserve(TIMERS);
    for (int i = 0; i < TIMERS; i++) timers.emplace_back(new ITimer(iomux, &fired));

    double took = BenchSeconds([&] {
        for (int i = 0; i < TIMERS; i++) timers[i]->Start(values[i]);
    });
    usleep((spreadMs + 2) * 1000);
    took += BenchSeconds([&] {
        iomux->SetExec(&stop, nullptr);  // poll() without waiting, then end
        iomux->Run();                     // one iteration: every timer is due
    });
    const bool all = fired.count == TIMERS;
    timers.clear();
    delete iomux;
    return all ? took : BenchFail("timers missing");
}

struct UvTimers {
    std::vector<uv_timer_t> timers;
    int count = 0;
};

void UvFired(uv_timer_t* t)
{
    static_cast<UvTimers*>(t->data)->count++;
}

double TimersLibuv(const std::vector<unsigned>& values, unsigned spreadMs)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    UvTimers u;
    u.timers.resize(TIMERS);
    for (uv_timer_t& t : u.timers) {
        uv_timer_init(&loop, &t);
        t.data = &u;
    }
    uv_update_time(&loop);
    double took = BenchSeconds([&] {
        for (int i = 0; i < TIMERS; i++) uv_timer_start(&u.timers[i], UvFired, values[i], 0);
    });
    usleep((spreadMs + 2) * 1000);
    took += BenchSeconds([&] { uv_run(&loop, UV_RUN_NOWAIT); });  // one iteration: every timer is due
    const bool all = u.count == TIMERS;
    for (uv_timer_t& t : u.timers) uv_close((uv_handle_t*)&t, nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    return all ? took : BenchFail("timers missing");
}

}  // namespace

int main(int argc, char** argv)
{
    debug->SetLogging(false);  // the loop's shutdown lines would mix into the figures
    BenchRounds bench("bench_loop", argc, argv);
    for (int threads : {1, 4}) {
        const std::string what = "posted work, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
        if (!bench.Wants(what)) continue;
        bench.Compare(what, "M posts/s", BENCH_HIGHER_IS_BETTER, [&] { return PostIoMux(threads) / 1e6; },
                      {{"libuv (mutex queue, uv_async_send)", [&] { return PostLibuvMutex(threads) / 1e6; }, 1.0},
                       {"libuv (lock-free inbox like ours)", [&] { return PostLibuvLockFree(threads) / 1e6; }, 1.0}});
    }
    for (unsigned spread : {20u, 2000u}) {
        const std::string what = "timers spread over " + (spread < 1000 ? std::to_string(spread) + " ms"
                                                                          : std::to_string(spread / 1000) + " s");
        if (!bench.Wants(what)) continue;
        const std::vector<unsigned> values = TimerValues(spread);
        // Short spreads repeat within a round so that each figure covers
        // enough work; long ones are one pass each.
        const double least = spread < 1000 ? SECONDS : 0;
        bench.Compare(what, "M timers/s", BENCH_HIGHER_IS_BETTER,
                      [&] { return Repeat(least, TIMERS, [&] { return TimersIoMux(values, spread); }) / 1e6; },
                      {{"libuv", [&] { return Repeat(least, TIMERS, [&] { return TimersLibuv(values, spread); }) / 1e6; },
                        1.0}});
    }
    return bench.Finish();
}
