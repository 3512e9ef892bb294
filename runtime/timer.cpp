// One-shot timers on the event loop.
//
// Running timers form a list ordered by expiry in which each timer holds its
// distance (delta) to the previous one, so the poll timeout and the timer pass
// only look at the first timer. A tree keyed by expiry finds the place of a new
// timer; it holds only the first timer of each group of equal expiry, so that
// equal expiries fire in start order.
#include <dlfcn.h>

#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/iomux_internal.h"

// Longest timer: the loop clock's differences must stay positive as signed
// 32-bit values.
static constexpr uint32 TIMER_MAX_MS = 0x7fffffff;
// Shorter timers read the clock at start, so that they count from now rather
// than from the last poll().
static constexpr unsigned TIMER_FRESH_CLOCK_MS = 500;

ITimer::ITimer(IIoMux* iomux, UTimer* user)
    : iomux(iomux), user(user), running(false), expiry(0), delta(0), next(nullptr), prev(nullptr)
{
}

ITimer::~ITimer()
{
    if (running) Cancel();
}

void ITimer::Start(unsigned ms)
{
    static_cast<IoMux*>(iomux)->TimerStartFrom(this, ms, __builtin_return_address(0));
}

void ITimer::Cancel()
{
    if (running) static_cast<IIoMuxEx*>(iomux)->TimerCancel(this);
}

int ITimer::compare(const void* key)
{
    return (int32)(*static_cast<const uint32*>(key) - expiry);
}

int ITimer::compare(btree* node)
{
    return (int32)(static_cast<ITimer*>(node)->expiry - expiry);
}

static unsigned caller_offset(const void* caller)
{
    Dl_info info;
    if (caller && dladdr(caller, &info) && info.dli_fbase) {
        return (unsigned)((const char*)caller - (const char*)info.dli_fbase);
    }
    return (unsigned)(uintptr_t)caller;
}

void IoMux::TimerStart(ITimer* timer, unsigned ms)
{
    TimerStartFrom(timer, ms, __builtin_return_address(0));
}

void IoMux::TimerStartFrom(ITimer* timer, unsigned ms, const void* caller)
{
    if (timer->running) TimerCancel(timer);

    if (!inTimers) {
        if (ms < TIMER_FRESH_CLOCK_MS) UpdateClock();
        uint32 limit = pendingElapsed > 0 ? TIMER_MAX_MS - (uint32)pendingElapsed : TIMER_MAX_MS;
        if (ms > limit) {
            debug->printf("IoMux::TimerStart timer:%p started with a very high value:%u, lowering value to:%u "
                          "(caller:%x)",
                          (void*)timer, ms, limit, caller_offset(caller));
            ms = limit;
        }
        // the loop clock lags real time by the pending elapsed time
        if (pendingElapsed > 0) ms += (uint32)pendingElapsed;
    }
    else if (ms > TIMER_MAX_MS) {
        debug->printf("IoMux::TimerStart timer:%p started with a very high value:%u, lowering value to:%u "
                      "(caller:%x)",
                      (void*)timer, ms, TIMER_MAX_MS, caller_offset(caller));
        ms = TIMER_MAX_MS;
    }

    timer->expiry = loopClock + ms;
    ITimer* succ = static_cast<ITimer*>(btree_find_next(timerRoot, &timer->expiry));
    ITimer* pred = succ ? succ->prev : timerLast;
    if (pred && pred->expiry == timer->expiry) {
        timer->delta = 0;
    }
    else {
        timerRoot = btree_put(timerRoot, timer);
        timer->delta = pred ? timer->expiry - pred->expiry : ms;
    }
    timer->prev = pred;
    timer->next = succ;
    if (pred) pred->next = timer;
    else timerFirst = timer;
    if (succ) {
        succ->prev = timer;
        succ->delta -= timer->delta;
    }
    else {
        timerLast = timer;
    }
    timer->running = true;
}

void IoMux::TimerCancel(ITimer* timer)
{
    if (!timer->running) return;
    ITimer* pred = timer->prev;
    ITimer* succ = timer->next;
    if (!(pred && pred->expiry == timer->expiry)) {
        // first of its group: the next of the same expiry takes its place
        timerRoot = btree_get(timerRoot, timer);
        if (succ && succ->expiry == timer->expiry) timerRoot = btree_put(timerRoot, succ);
    }
    if (succ) {
        succ->delta += timer->delta;
        succ->prev = pred;
    }
    else {
        timerLast = pred;
    }
    if (pred) pred->next = succ;
    else timerFirst = succ;
    timer->next = timer->prev = nullptr;
    timer->running = false;
}

void IoMux::RunTimers()
{
    // The loop clock steps to each timer's expiry before its callback, so a
    // timer started in a callback counts from that expiry: a periodic timer
    // catches up after the loop was blocked.
    inTimers = true;
    while (pendingElapsed > 0) {
        if (!timerFirst) {
            loopClock += (uint32)pendingElapsed;
            pendingElapsed = 0;
            break;
        }
        uint32 step = timerFirst->delta < (uint32)pendingElapsed ? timerFirst->delta : (uint32)pendingElapsed;
        pendingElapsed -= (int32)step;
        loopClock += step;
        timerFirst->delta -= step;
        while (timerFirst && timerFirst->delta == 0) {
            ITimer* t = timerFirst;
            ITimer* succ = t->next;
            timerFirst = succ;
            if (succ) succ->prev = nullptr;
            else timerLast = nullptr;
            t->next = t->prev = nullptr;
            t->running = false;
            timerRoot = btree_get(timerRoot, t);
            if (succ && succ->expiry == t->expiry) timerRoot = btree_put(timerRoot, succ);
            t->user->TimerOnTimeout(t);
        }
    }
    inTimers = false;
}
