// Tasks: blocking work whose outcome reaches a UTask user on the loop thread.
//
// STask runs its TaskRun on a pooled worker thread of its STaskContext and
// reports back to the loop as posted work. A context runs at most a fixed
// number of workers at once; tasks started beyond that wait, in order, for
// the next worker to come free. Idle workers are reused newest first, so that
// the ones not needed any more age out and end after a while without work.
//
//   class Lookup : public STask {
//       void TaskRun() override { ...blocking work...; PostComplete(); }
//   };
//   UTaskTemplate<Owner, Lookup> user(this, &Owner::LookupDone, &Owner::LookupFailed);
//   lookup->Start(&user);          // loop thread
#pragma once

#include <deque>

#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class UTask;

class ITask {
public:
    ITask() : user(nullptr), failed(false), stopRequested(false), done(false) {}

protected:
    // Never destroyed through this type.
    virtual ~ITask() {}

public:
    virtual void Hook2() {}
    virtual void Start(UTask* user) = 0;
    // Asks the running work to stop; the work polls stopRequested.
    virtual void Stop();
    virtual void Complete();
    virtual void Failed();
    virtual void Progress(void* value);
    virtual void Hook8() {}

    UTask* user;          // null until Start
    bool failed;
    bool stopRequested;
    bool done;
};

class UTask {
public:
    virtual void TaskComplete(ITask* task) = 0;
    virtual void TaskFailed(ITask* task) = 0;
    virtual void TaskProgress(ITask* task, void* value);

protected:
    // Never destroyed through this type.
    virtual ~UTask() {}
};

// Part of the task's failure path: "taskComplete undefined" / "taskFailed
// undefined" for a template bound without those members.
[[noreturn]] void task_member_missing(const char* what, unsigned line);

// Forwards a task's outcome to member functions of an owner. Progress is
// optional; complete and failed are required when the event happens.
template <class Owner, class Task>
class UTaskTemplate : public UTask {
public:
    typedef void (Owner::*Member)(Task* task);
    typedef void (Owner::*ProgressMember)(Task* task, void* value);

    UTaskTemplate(Owner* owner, Member complete, Member failed = nullptr,
                  ProgressMember progress = nullptr)
        : owner(owner), complete(complete), failed(failed), progress(progress)
    {
    }
    ~UTaskTemplate() override {}

    void TaskComplete(ITask* task) override
    {
        if (!complete) task_member_missing("taskComplete undefined", __LINE__);
        task->failed = false;
        (owner->*complete)(static_cast<Task*>(task));
    }
    void TaskFailed(ITask* task) override
    {
        if (!failed) task_member_missing("taskFailed undefined", __LINE__);
        task->failed = true;
        (owner->*failed)(static_cast<Task*>(task));
    }
    void TaskProgress(ITask* task, void* value) override
    {
        if (progress) (owner->*progress)(static_cast<Task*>(task), value);
    }

private:
    Owner* owner;
    Member complete;
    Member failed;
    ProgressMember progress;
};

class STask;
class STaskContext;

// A worker thread of a context's pool.
class STaskThread : public istd::listElement<STaskThread> {
public:
    virtual void startTask(STask* task) = 0;
    // Worker side: blocks until Signal was called (then consumes it).
    virtual void Wait() = 0;
    // Loop side: wakes a Wait (or lets the next Wait return at once).
    virtual void Signal() = 0;

    // Loop thread: when the worker last came back to the idle list (ms of
    // the monotonic clock).
    unsigned long long idleSince = 0;
};

// Tags of the three postable parts of a task.
class STaskComplete;
class STaskFailed;
class STaskProgress;

class STask : public ITask,
              public UIoExecSubclass<STaskComplete>,
              public UIoExecSubclass<STaskFailed>,
              public UIoExecSubclass<STaskProgress> {
public:
    explicit STask(STaskContext* context);
    // Deleting a task whose worker has not reported complete or failed is a
    // programming error.
    ~STask() override;

    // Loop thread: runs TaskRun on an idle worker of the context, or on a new
    // one while the context is below its worker limit; otherwise the task
    // waits for a worker. A worker that cannot be created fails the task on
    // the loop, unless another worker is busy and will take it later.
    void Start(UTask* user) override;

    // Loop side of the three results.
    virtual void IoExecComplete();
    virtual void IoExecFailed();
    virtual void IoExecProgress(void* value);
    // Worker thread: the blocking work. It ends with exactly one of
    // PostComplete or PostFailed as its last action on the task.
    virtual void TaskRun() = 0;

    // Worker thread: hand results to the loop; each post arrives once, in order.
    void PostComplete();
    void PostFailed();
    void PostProgress(void* value);

    // Worker thread: waits for the loop's Signal (between chunks of work).
    void Wait();
    // Loop thread: wakes the worker's Wait (a task still waiting for a
    // worker gets the wake-up when it runs).
    void Signal();

    STaskContext* GetContext() const { return context; }

private:
    // the forwarders of the three parts stay visible next to the overloads
    using UIoExecSubclass<STaskComplete>::IoExec;
    using UIoExecSubclass<STaskFailed>::IoExec;
    using UIoExecSubclass<STaskProgress>::IoExec;
    void IoExec(STaskComplete*, void*) override;
    void IoExec(STaskFailed*, void*) override;
    void IoExec(STaskProgress*, void* value) override;

    friend class STaskContext;
    // Loop thread: runs the task on a worker taken from the idle list or
    // handed on by the task before.
    void RunOn(STaskThread* t);
    STaskContext* context;
    STaskThread* thread;   // attached worker, null when none
    bool queued;           // started, waiting for a worker
    bool signalled;        // Signal came while queued
};

// At most this many workers of one context run at once: a burst of work
// (every proxied file read or write is a task) must not leave hundreds of
// threads behind.
constexpr unsigned TASK_WORKERS_MAX = 32;
// An idle worker ends after this long without work.
constexpr unsigned TASK_WORKER_IDLE_MS = 10000;

// Owner of a task pool (base class of the objects that run tasks).
class STaskContext {
public:
    explicit STaskContext(IIoMux* iomux, unsigned maxWorkers = TASK_WORKERS_MAX,
                          unsigned idleMs = TASK_WORKER_IDLE_MS);
    // Ends and joins the idle workers. Busy workers or waiting tasks left are
    // a programming error.
    ~STaskContext();
    STaskContext(const STaskContext&) = delete;
    STaskContext& operator=(const STaskContext&) = delete;

    IIoMux* iomux;
    istd::list<STaskThread> idle;   // the one idle longest first
    istd::list<STaskThread> busy;

private:
    friend class STask;
    // A worker came free: the next waiting task gets it, or it goes idle.
    void Released(STaskThread* t);
    void EndIdle();
    static unsigned long long Now();

    struct IdleTimer : UTimer {
        explicit IdleTimer(STaskContext* c) : context(c) {}
        void TimerOnTimeout(ITimer*) override { context->EndIdle(); }
        STaskContext* context;
    } idleUser;
    ITimer idleTimer;
    unsigned maxWorkers;
    unsigned idleMs;
    unsigned busyCount = 0;
    std::deque<STask*> waiting;   // started tasks without a worker, in order
};
