// The core's single-threaded event loop: descriptors watched by poll(),
// posted work, one-shot timers, signals, child processes and shutdown.
//
// Everything here belongs to the loop thread, except IIoMux::SetExecLocked (and
// Lock + SetExec + Unlock), which any thread may use to hand work to the loop.
//
// One iteration of IIoMux::Run, in this fixed order:
//   main-loop extension hook, poll-set compaction, poll(), clock update,
//   descriptor callbacks in slot order, POLLOUT re-arming, expired timers in
//   expiry order (equal expiries in start order), posted work in posting order
//   (work posted during that pass runs in the next iteration), turn ends in
//   the order they were asked for.
#pragma once

#include <cstdint>

#include "runtime/btree.h"

class IIoMux;
class ITimer;

// Base of every object that owns a descriptor watched by the loop.
class UIoContext {
public:
    UIoContext() : fd(-1), error(false), hangup(false), registered(false) {}

protected:
    // Never destroyed through this type.
    virtual ~UIoContext() {}

public:
    // Called on the loop thread when poll() reported something for fd. The
    // error and hangup flags are already set when a hang-up or an error is
    // the cause, so the owner tests them here.
    virtual void IoContextNotify(bool readable, bool writable) = 0;

    int fd;            // -1 when none
    bool error;        // set by the loop on POLLERR or an invalid descriptor
    bool hangup;       // set by the loop on POLLHUP
    bool registered;   // true while in the poll set
};

// Base of every postable work item. Posting a queued item again queues
// another run: every post runs exactly once, in posting order. A destroyed
// item never runs.
class UIoExec {
public:
    UIoExec();
    UIoExec(const UIoExec&) = delete;
    UIoExec& operator=(const UIoExec&) = delete;

protected:
    // Drops every pending run. Never destroyed through this type.
    virtual ~UIoExec();

public:
    virtual void IoExec(void* execContext) = 0;

    // In the loop's exec queue (loop thread). A post from another thread that
    // the loop has not taken in yet does not count.
    bool IsQueued() const { return queueNext != this; }

private:
    friend class IoMux;
    friend class UIoExecAnchor;
    void Unlink();          // from the exec queue
    void DeleteAnchors();

    void* execContext;
    UIoExec* owner;         // this, or for an extra anchor the item it belongs to
    UIoExec* anchorNext;    // ring of the extra anchors of this item
    UIoExec* anchorPrev;
    UIoExec* queueNext;     // links in the loop's exec queue, this when not queued
    UIoExec* queuePrev;
};

// Lets one class own several independent postable parts, one per tag type:
//   class Conn : public UIoExecSubclass<ConnClose>, public UIoExecSubclass<ConnRetry> {
//       using UIoExecSubclass<ConnClose>::IoExec;   // keeps the forwarders visible
//       using UIoExecSubclass<ConnRetry>::IoExec;   // (else clang warns of hiding)
//       void IoExec(ConnClose*, void* execContext) override;
//       void IoExec(ConnRetry*, void* execContext) override;
//   };
//   iomux->SetExec(static_cast<UIoExecSubclass<ConnClose>*>(this), nullptr);
template <class T>
class UIoExecSubclass : public UIoExec {
public:
    void IoExec(void* execContext) final { IoExec(static_cast<T*>(nullptr), execContext); }
    virtual void IoExec(T* tag, void* execContext) = 0;
};

// Work that waits for the end of the loop's current turn: once the turn's
// descriptor callbacks, timers and posted work have run, before the loop may
// sleep. What a turn gathers (the datagrams of a burst) is handed on there in
// one piece. Asked for with IIoMux::AtTurnEnd, once per turn however often it
// is asked; a destroyed item is not called.
class UIoTurnEnd {
public:
    UIoTurnEnd() : turnNext(nullptr), turnPrev(nullptr) {}
    UIoTurnEnd(const UIoTurnEnd&) = delete;
    UIoTurnEnd& operator=(const UIoTurnEnd&) = delete;

    virtual void IoTurnEnd() = 0;
    bool TurnEndPending() const { return turnNext != nullptr; }

protected:
    // Leaves the loop's list. Never destroyed through this type.
    virtual ~UIoTurnEnd();

private:
    friend class IoMux;
    friend class IoTurnEndRing;
    void TurnEndUnlink();
    UIoTurnEnd* turnNext;  // null when not asked for; the loop's list is a ring
    UIoTurnEnd* turnPrev;
};

// The user of a timer.
class UTimer {
public:
    virtual void TimerOnTimeout(ITimer* timer) = 0;

protected:
    ~UTimer() {}
};

// Lets one class own several timers, one per tag type:
//   class Call : public UTimerSubclass<RingTimer>, public UTimerSubclass<HoldTimer> {
//       using UTimerSubclass<RingTimer>::TimerOnTimeout;
//       using UTimerSubclass<HoldTimer>::TimerOnTimeout;
//       void TimerOnTimeout(RingTimer*, ITimer* timer) override;
//       void TimerOnTimeout(HoldTimer*, ITimer* timer) override;
//       ITimer ring{iomux, static_cast<UTimerSubclass<RingTimer>*>(this)};
//   };
template <class T>
class UTimerSubclass : public UTimer {
public:
    void TimerOnTimeout(ITimer* timer) final { TimerOnTimeout(static_cast<T*>(nullptr), timer); }
    virtual void TimerOnTimeout(T* tag, ITimer* timer) = 0;

protected:
    ~UTimerSubclass() {}
};

// A one-shot timer on the loop (loop thread only). Its user is called once
// per Start, on expiry; the timer is stopped before that call, so the user may
// restart or delete it there. A timer started inside a timer callback counts
// from that callback's expiry, so a periodic timer catches up after the loop
// was blocked.
class ITimer : public btree {
public:
    ITimer(IIoMux* iomux, UTimer* user);
    ~ITimer() override;
    ITimer(const ITimer&) = delete;
    ITimer& operator=(const ITimer&) = delete;

    // Starts the timer for ms milliseconds; a running timer is restarted.
    void Start(unsigned ms);
    // Stops the timer if it runs; no callback follows.
    void Cancel();
    bool IsRunning() const { return running; }

    // Key: the expiry as a signed 32-bit difference, so that comparisons stay
    // right across a wrap of the 32-bit loop clock.
    int compare(const void* key) override;
    int compare(btree* node) override;

private:
    friend class IoMux;
    IIoMux* iomux;
    UTimer* user;
    bool running;
    uint32_t expiry;      // loop-clock milliseconds
    uint32_t delta;       // after the previous timer (the first: after the loop clock)
    ITimer* next;
    ITimer* prev;
};

class ISignalHandler {
public:
    // SIGHUP or SIGUSR1 arrived (delivered on the loop thread).
    virtual void OnSignal(int signal) = 0;

protected:
    ~ISignalHandler() {}
};

class IChildHandler {
public:
    // A child process ended (or stopped): the signal that ended it, its exit
    // code, and whether it died of SIGSEGV.
    virtual void OnChildExit(int pid, int termSignal, int exitCode, bool crashed) = 0;

protected:
    ~IChildHandler() {}
};

// A service that must finish work before the process ends. It closes what it
// owns and then calls IIoMux::UnregisterShutdownHandler; the loop ends when the
// last one has left.
class IShutdownHandler {
public:
    virtual void Shutdown() = 0;
    // Abandon what is still pending and unregister.
    virtual void ShutdownTimeout() = 0;

protected:
    ~IShutdownHandler() {}
};

// Called before every poll() with the timeout about to be used (-1 without
// limit, 0 when work is queued, else milliseconds); it cannot change it.
class IIoMainLoopExtension {
public:
    virtual void MainLoopHook(int timeout) = 0;

protected:
    ~IIoMainLoopExtension() {}
};

class IIoMux {
public:
    // Creates the process's loop on the calling thread, which then holds the
    // loop mutex and must call Run. maxFdConfig 0 keeps the default limit.
    static IIoMux* Create(bool reserved = true, int maxFdConfig = 0);
    // Raises the process's soft limit of open descriptors to its hard limit
    // and returns the limit then in force: the maxFdConfig for Create of a
    // process that serves many connections. 0 when the limit cannot be read.
    static int RaiseDescriptorLimit();

    virtual ~IIoMux() {}
    // Runs the loop until shutdown has ended; returns with the mutex unlocked.
    virtual void Run() = 0;

    // Stores fd in ctx and watches it (POLLIN, plus POLLOUT when asked). A
    // registered ctx only gets the new fd. A full poll set refuses with a log
    // line; callers that create descriptors on demand ask CanAcceptFD first.
    virtual void FDAdd(int fd, UIoContext* ctx, bool pollout) = 0;
    // Stops watching ctx and closes its fd (also when not registered).
    virtual void FDClose(UIoContext* ctx) = 0;
    // Stops watching ctx; the fd stays open.
    virtual void FDRemove(UIoContext* ctx) = 0;
    // FDRemove, then FDAdd with the same fd: fresh state, one-shot mode ends.
    virtual void FDReAdd(UIoContext* ctx, bool pollout) = 0;
    // Makes fd non-blocking; returns the fcntl(F_SETFL) result.
    virtual int FDUnblock(int fd) = 0;
    // Whether a new descriptor may be registered (logs when not).
    virtual bool CanAcceptFD() = 0;

    virtual void RegisterSignalHandler(ISignalHandler* handler) = 0;
    virtual void RegisterShutdownHandler(IShutdownHandler* handler) = 0;
    virtual void Hook11(void* arg) = 0;
    virtual void RegisterChildHandler(IChildHandler* handler) = 0;
    virtual void UnregisterChildHandler(IChildHandler* handler) = 0;

    // The loop mutex. The loop thread holds it except inside poll().
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual void Hook16(void* arg) = 0;
    virtual void Hook17(void* arg) = 0;

    // Queues one run of exec->IoExec(execContext); the mutex must be held
    // (always so on the loop thread).
    virtual void SetExec(UIoExec* exec, void* execContext) = 0;
    // How any other thread hands work to the loop: the effect of Lock,
    // SetExec, Unlock, without waiting for the loop to sit in poll(). The
    // item must stay alive until the loop has run (or dropped) the post.
    virtual void SetExecLocked(UIoExec* exec, void* execContext) = 0;
    // Drops every pending run of exec, posts from other threads included.
    virtual void CancelSetExec(UIoExec* exec) = 0;

    // Begins shutdown: every shutdown handler's Shutdown(), or with none the
    // loop ends after the current iteration.
    virtual void OnShutdown() = 0;
    // Forces shutdown: every handler's ShutdownTimeout().
    virtual void ShutdownTimeout() = 0;
    // Removes every entry of handler; the last one leaving during shutdown
    // ends the loop.
    virtual void UnregisterShutdownHandler(IShutdownHandler* handler) = 0;
    virtual void Hook24(void* arg) = 0;
    // Sets or (null) clears the main-loop extension.
    virtual void SetMainLoopExtension(IIoMainLoopExtension* extension) = 0;
    // One-shot arming: the slot becomes one-shot and events (plus POLLOUT when
    // asked) are added to what is polled. A reported POLLIN or POLLOUT is
    // taken off until armed again; FDReAdd ends one-shot mode.
    virtual void FDSetEvents(UIoContext* ctx, short events, bool pollout) = 0;
    // Calls item->IoTurnEnd once at the end of the current turn (loop
    // thread). Asked during the turn-end pass itself, it runs in that pass.
    virtual void AtTurnEnd(UIoTurnEnd* item) = 0;
};

// The timer entry points of the loop, used by ITimer.
class IIoMuxEx : public IIoMux {
public:
    virtual void TimerStart(ITimer* timer, unsigned ms) = 0;
    virtual void TimerCancel(ITimer* timer) = 0;
};
