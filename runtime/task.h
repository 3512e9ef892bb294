// Tasks: blocking work whose outcome reaches a UTask user on the loop thread.
//
// STask runs its TaskRun on a pooled worker thread of its STaskContext and
// reports back to the loop as posted work. A context keeps as many threads as
// it ever had tasks running at once and reuses idle ones, first idle first.
//
//   class Lookup : public STask {
//       void TaskRun() override { ...blocking work...; PostComplete(); }
//   };
//   UTaskTemplate<Owner, Lookup> user(this, &Owner::LookupDone, &Owner::LookupFailed);
//   lookup->Start(&user);          // loop thread
#pragma once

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
    // one. A worker that cannot be created fails the task on the loop.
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
    // Loop thread: wakes the worker's Wait.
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
    STaskContext* context;
    STaskThread* thread;   // attached worker, null when none
};

// Owner of a task pool (base class of the objects that run tasks).
class STaskContext {
public:
    explicit STaskContext(IIoMux* iomux);
    // Ends and joins the idle workers. Busy workers left are a programming error.
    ~STaskContext();
    STaskContext(const STaskContext&) = delete;
    STaskContext& operator=(const STaskContext&) = delete;

    IIoMux* iomux;
    istd::list<STaskThread> idle;
    istd::list<STaskThread> busy;
};
