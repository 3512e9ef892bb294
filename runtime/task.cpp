// Tasks and the pooled worker threads that run them.
#include "runtime/task.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "runtime/debug.h"

// ---------------------------------------------------------------- ITask / UTask

void ITask::Stop()
{
    stopRequested = true;
}

void ITask::Complete()
{
    done = true;
    if (user) user->TaskComplete(this);
}

void ITask::Failed()
{
    done = true;
    if (user) {
        user->TaskFailed(this);
    }
    else {
        failed = true;
        Complete();
    }
}

void ITask::Progress(void* value)
{
    if (user) user->TaskProgress(this, value);
}

void UTask::TaskProgress(ITask*, void*) {}

void task_member_missing(const char* what, unsigned line)
{
    debug_assert_failed(what, "UTaskTemplate", "task", line);
}

// ---------------------------------------------------------------- worker thread

namespace {

class STaskLinuxThread : public STaskThread {
public:
    explicit STaskLinuxThread(STask* first);
    // Starts the thread on its first task; false when it cannot be created.
    bool Launch();
    ~STaskLinuxThread() override;

    void startTask(STask* task) override;
    void Wait() override;
    void Signal() override;

private:
    static void* ThreadMain(void* arg);
    void Loop();

    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    STask* next;     // handed over, not yet taken up by the thread
    bool run;        // a Signal not yet consumed by Wait
    bool stop;
    bool started;
};

STaskLinuxThread::STaskLinuxThread(STask* first) : next(first), run(false), stop(false), started(false)
{
    ASSERT(first, "STaskLinuxThread::STaskLinuxThread no user");
    // Mutex and condition exist before the thread does, so that the loop may
    // signal it at once.
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&cond, nullptr);
}

bool STaskLinuxThread::Launch()
{
    int err = pthread_create(&thread, nullptr, ThreadMain, this);
    if (err != 0) {
        debug->printf("STaskLinuxThread::STaskLinuxThread pthread_create() failed (%u : %s)", (unsigned)err,
                      strerror(err));
        return false;
    }
    started = true;
    return true;
}

STaskLinuxThread::~STaskLinuxThread()
{
    if (started) {
        pthread_mutex_lock(&mutex);
        stop = true;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
        pthread_join(thread, nullptr);
    }
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
    remove();
}

void* STaskLinuxThread::ThreadMain(void* arg)
{
    static_cast<STaskLinuxThread*>(arg)->Loop();
    return nullptr;
}

void STaskLinuxThread::Loop()
{
    pthread_mutex_lock(&mutex);
    for (;;) {
        // The loop may hand over the next task before this one is back here
        // from the last: it waits in next.
        while (!next && !stop) pthread_cond_wait(&cond, &mutex);
        if (!next) break;
        STask* current = next;
        next = nullptr;
        pthread_mutex_unlock(&mutex);
        current->TaskRun();
        pthread_mutex_lock(&mutex);
    }
    pthread_mutex_unlock(&mutex);
}

void STaskLinuxThread::startTask(STask* task)
{
    ASSERT(task, "STaskLinuxThread::startTask no user");
    pthread_mutex_lock(&mutex);
    next = task;
    // A wake-up meant for the task before is not this one's.
    run = false;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
}

void STaskLinuxThread::Signal()
{
    pthread_mutex_lock(&mutex);
    run = true;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
}

void STaskLinuxThread::Wait()
{
    pthread_mutex_lock(&mutex);
    while (!run) pthread_cond_wait(&cond, &mutex);
    run = false;
    pthread_mutex_unlock(&mutex);
}

}

// ---------------------------------------------------------------- STask

STask::STask(STaskContext* context) : context(context), thread(nullptr), queued(false), signalled(false) {}

STask::~STask()
{
    ASSERT(!thread && !queued, "STask::~STask deleted without waiting for complete or failed");
}

void STask::Start(UTask* user)
{
    this->user = user;
    done = false;
    signalled = false;
    if (STaskThread* t = context->idle.back()) {
        RunOn(t);
        return;
    }
    if (context->busyCount < context->maxWorkers) {
        STaskLinuxThread* created = new STaskLinuxThread(this);
        // The worker may call Wait or Signal as soon as it runs the task, so
        // the task knows its thread before the thread runs.
        thread = created;
        if (created->Launch()) {
            context->busy.push_back(created);
            context->busyCount++;
            return;
        }
        thread = nullptr;
        delete created;
        if (context->busyCount == 0) {
            // reported like any other failure of the work: on the loop, after
            // Start has returned
            context->iomux->SetExec(static_cast<UIoExecSubclass<STaskFailed>*>(this), nullptr);
            return;
        }
        // a busy worker takes it when it comes free
    }
    queued = true;
    context->waiting.push_back(this);
}

void STask::RunOn(STaskThread* t)
{
    if (!t->getList() || t->getList() != &context->busy) {
        context->busy.push_back(t);
        context->busyCount++;
    }
    thread = t;
    t->startTask(this);
    if (signalled) {
        signalled = false;
        t->Signal();
    }
}

void STask::PostComplete()
{
    context->iomux->SetExecLocked(static_cast<UIoExecSubclass<STaskComplete>*>(this), nullptr);
}

void STask::PostFailed()
{
    context->iomux->SetExecLocked(static_cast<UIoExecSubclass<STaskFailed>*>(this), nullptr);
}

void STask::PostProgress(void* value)
{
    context->iomux->SetExecLocked(static_cast<UIoExecSubclass<STaskProgress>*>(this), value);
}

void STask::Wait()
{
    ASSERT(thread, "STask::Wait without a thread");
    thread->Wait();
}

void STask::Signal()
{
    if (!thread && queued) {
        signalled = true;
        return;
    }
    ASSERT(thread, "STask::Signal without a thread");
    thread->Signal();
}

void STask::IoExec(STaskComplete*, void*)
{
    IoExecComplete();
}

void STask::IoExec(STaskFailed*, void*)
{
    IoExecFailed();
}

void STask::IoExec(STaskProgress*, void* value)
{
    IoExecProgress(value);
}

void STask::IoExecComplete()
{
    if (thread) {
        STaskThread* t = thread;
        thread = nullptr;
        context->Released(t);
    }
    done = true;
    if (user) user->TaskComplete(this);
}

void STask::IoExecFailed()
{
    if (thread) {
        STaskThread* t = thread;
        thread = nullptr;
        context->Released(t);
    }
    done = true;
    if (user) user->TaskFailed(this);
}

void STask::IoExecProgress(void* value)
{
    if (user) user->TaskProgress(this, value);
}

// ---------------------------------------------------------------- STaskContext

STaskContext::STaskContext(IIoMux* iomux, unsigned maxWorkers, unsigned idleMs)
    : iomux(iomux), idleUser(this), idleTimer(iomux, &idleUser), maxWorkers(maxWorkers ? maxWorkers : 1),
      idleMs(idleMs)
{
}

STaskContext::~STaskContext()
{
    if (!busy.empty() || !waiting.empty())
        debug_assert_failed("STaskContext still busy threads", "~STaskContext", "stask", __LINE__);
    while (STaskThread* t = idle.front()) delete t;
}

unsigned long long STaskContext::Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000 + (unsigned long long)ts.tv_nsec / 1000000;
}

void STaskContext::Released(STaskThread* t)
{
    if (!waiting.empty()) {
        STask* next = waiting.front();
        waiting.pop_front();
        next->queued = false;
        next->RunOn(t);
        return;
    }
    busyCount--;
    t->idleSince = Now();
    idle.push_back(t);
    if (!idleTimer.IsRunning()) idleTimer.Start(idleMs);
}

void STaskContext::EndIdle()
{
    // Reuse takes the newest idle worker, so the front has waited longest.
    unsigned long long now = Now();
    while (STaskThread* t = idle.front()) {
        unsigned long long idleFor = now - t->idleSince;
        if (idleFor < idleMs) {
            idleTimer.Start((unsigned)(idleMs - idleFor));
            return;
        }
        delete t;
    }
}
