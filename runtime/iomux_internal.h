// The event loop's implementation class, shared by iomux.cpp, timer.cpp and
// signals.cpp. Code outside the runtime uses IIoMux.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <vector>

#include "runtime/int_types.h"
#include "runtime/iomux.h"

class IoMux;
struct ExecPoster;

// The process-wide loop that the signal handler reaches: the first one
// constructed (set true) until it is destroyed (set false).
void iomux_set_process_loop(IoMux* iomux, bool set);

// A queue element without work of its own: the head of the exec queue, and
// the extra element for a second, third, ... post of an item already queued.
class UIoExecAnchor : public UIoExec {
public:
    // A queue head: it belongs to no item.
    UIoExecAnchor() { owner = nullptr; }
    // An extra element of owner, in owner's ring of anchors.
    UIoExecAnchor(UIoExec* owner, void* execContext);
    ~UIoExecAnchor() override {}
    void IoExec(void* execContext) override;

    bool Empty() const { return queueNext == this; }
    UIoExec* First() const { return queueNext; }
    void Append(UIoExec* e);
    void Prepend(UIoExec* e);
    // Moves every queued element behind this (empty) head.
    void TakeAll(UIoExecAnchor* from);
    // Moves every element of from to the end of this queue.
    void AppendAll(UIoExecAnchor* from);
};

// Owns the wake-up pipe. Byte 0: work was queued or the loop is to stop;
// byte 1: a signal is pending.
class IoCancelEpollWaitHelper : public UIoContext {
public:
    explicit IoCancelEpollWaitHelper(IoMux* iomux) : writeFd(-1), readFd(-1), iomux(iomux) {}
    ~IoCancelEpollWaitHelper() override;
    void Init();
    // Safe in signal context: one write() and nothing else.
    void WriteByte(uint8 byte);
    void IoContextNotify(bool readable, bool writable) override;
    // Closes the write end, then the read end through the loop.
    void Close();

    int writeFd;
    int readFd;
    IoMux* iomux;
};

// The head of the ring of turn-end items asked for.
class IoTurnEndRing : public UIoTurnEnd {
public:
    IoTurnEndRing() { turnNext = turnPrev = this; }
    ~IoTurnEndRing() override;
    void IoTurnEnd() override {}
    bool Empty() const { return turnNext == this; }
    UIoTurnEnd* First() const { return turnNext; }
    void Append(UIoTurnEnd* item);
    // Moves every item behind this (empty) head.
    void TakeAll(IoTurnEndRing* from);
};

class IoMux : public IIoMuxEx {
public:
    static constexpr int POLL_CAPACITY = 2000;
    static constexpr int DEFAULT_MAX_FD = 500;
    // Slots beyond any admission limit, for registrations made without
    // asking CanAcceptFD.
    static constexpr int FD_RESERVE = 100;
    static constexpr short POLLOUT_COUNTDOWN = 9;

    IoMux(bool reserved, int maxFdConfig);
    ~IoMux() override;

    void Run() override;
    void FDAdd(int fd, UIoContext* ctx, bool pollout) override;
    void FDClose(UIoContext* ctx) override;
    void FDRemove(UIoContext* ctx) override;
    void FDReAdd(UIoContext* ctx, bool pollout) override;
    int FDUnblock(int fd) override;
    bool CanAcceptFD() override;
    void RegisterSignalHandler(ISignalHandler* handler) override;
    void RegisterShutdownHandler(IShutdownHandler* handler) override;
    void Hook11(void*) override {}
    void RegisterChildHandler(IChildHandler* handler) override;
    void UnregisterChildHandler(IChildHandler* handler) override;
    void Lock() override;
    void Unlock() override;
    void Hook16(void*) override {}
    void Hook17(void*) override {}
    void SetExec(UIoExec* exec, void* execContext) override;
    void SetExecLocked(UIoExec* exec, void* execContext) override;
    void CancelSetExec(UIoExec* exec) override;
    void OnShutdown() override;
    void ShutdownTimeout() override;
    void UnregisterShutdownHandler(IShutdownHandler* handler) override;
    void Hook24(void*) override {}
    void SetMainLoopExtension(IIoMainLoopExtension* extension) override;
    void FDSetEvents(UIoContext* ctx, short events, bool pollout) override;
    void AtTurnEnd(UIoTurnEnd* item) override;

    void TimerStart(ITimer* timer, unsigned ms) override;
    void TimerCancel(ITimer* timer) override;
    void TimerStartFrom(ITimer* timer, unsigned ms, const void* caller);

    // Signal context: one flag and one wake-up byte.
    void SignalReceived(int sig);
    // Loop thread: delivers the pending signals.
    void CheckSignals();

    // The loop's clock, for tests: loop-clock milliseconds and the time
    // already elapsed that the timers have not consumed yet.
    uint32 LoopClock() const { return loopClock; }
    int32 PendingElapsed() const { return pendingElapsed; }
    int MaxFd() const { return maxFd; }

private:
    friend class IoCancelEpollWaitHelper;

    void ReadClock(int64* sec, int32* ms);
    void UpdateClock();
    void Compact();
    void Dispatch(short* mask);
    bool TimerDue() const;
    void RearmPollout();
    void RunTimers();
    void RunExecs();
    void RunTurnEnds();
    UIoExec* QueueEntry(UIoExec* exec, void* execContext);
    int PollTimeout(bool* inPoll);
    bool TakeInbox();
    void Wake();
    int FindSlot(UIoContext* ctx) const;
    void Unregister(UIoContext* ctx);
    void InstallSignals(bool install);
    void EndLoop();

    ExecPoster* PosterOfThisThread();

public:
    // Loop thread or a holder of the mutex: moves the posts waiting in the
    // inbox to the end of the exec queue, in posting order.
    void DrainInbox();
    // The same for every loop created on the calling thread: before an item
    // is destroyed there, no post waiting in an inbox may still name it.
    static void DrainLoopsOfThisThread();

private:

    // handler lists, in registration order
    std::vector<ISignalHandler*> signalHandlers;
    std::vector<IShutdownHandler*> shutdownHandlers;
    std::vector<IChildHandler*> childHandlers;

    // clock: the last reading, the elapsed time the timers have not consumed,
    // and the loop clock (advanced only by the timer pass)
    int64 lastSec;
    int32 lastMs;
    int32 pendingElapsed;
    uint32 loopClock;

    ITimer* timerFirst;
    ITimer* timerLast;
    btree* timerRoot;

    IIoMainLoopExtension* extension;
    IoCancelEpollWaitHelper wakeup;
    pthread_mutex_t mutex;
    bool loopHoldsMutex;

    bool running;
    bool inTimers;
    bool shuttingDown;

    bool reserved;
    int maxFdConfig;

    // the poll set: fixed arrays, no allocation per iteration
    int registeredCount;
    int maxFd;
    bool outOfFds = false;
    int nfds;
    int highWater;
    int validCount;
    int16 countdown[POLL_CAPACITY];
    uint8 oneShot[POLL_CAPACITY];
    UIoContext* contexts[POLL_CAPACITY];
    struct pollfd fds[POLL_CAPACITY];

    volatile sig_atomic_t sigHup;
    volatile sig_atomic_t sigChld;
    volatile sig_atomic_t sigShutdown;
    volatile sig_atomic_t sigUsr1;

    UIoExecAnchor execQueue;

    // the turn-end items asked for in this turn, in asking order
    IoTurnEndRing turnEnds;

    // Tells this loop from a later one at the same address, for the posting
    // threads' caches; and the other loops created on the same thread.
    uint64 id;
    IoMux* nextOnThread;
    // The node supplies of the threads that post here, kept until the end.
    std::atomic<ExecPoster*> posters;

    // Posts from other threads: a stack of nodes, newest first, that a poster
    // pushes with one atomic exchange and the loop takes whole. Its lowest bit
    // is the in-poll flag: set by the loop when it is about to sleep in
    // poll(), taken (cleared) by the first poster, who then owes the wake-up
    // byte.
    static constexpr uintptr_t INBOX_IN_POLL = 1;
    alignas(64) std::atomic<uintptr_t> inbox;
    // Wake-up bytes owed by posters who took the in-poll flag (counted by the
    // loop when it finds the flag gone) and written by them (counted by the
    // posters once they are done with this object), so that destruction can
    // wait for the last one.
    uint32 wakesOwed;
    std::atomic<uint32> wakesDone;
};
