// Tasks and the pooled worker threads that run them.
#include "runtime/task.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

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
    STask* task;
    bool run;
    bool stop;
    bool started;
};

STaskLinuxThread::STaskLinuxThread(STask* first) : task(first), run(true), stop(false), started(false)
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
        run = true;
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
        run = false;
        STask* current = task;
        pthread_mutex_unlock(&mutex);
        current->TaskRun();
        pthread_mutex_lock(&mutex);
        // startTask may already have handed over the next task
        while (!run && !stop) pthread_cond_wait(&cond, &mutex);
        if (stop) break;
    }
    pthread_mutex_unlock(&mutex);
}

void STaskLinuxThread::startTask(STask* next)
{
    ASSERT(next, "STaskLinuxThread::startTask no user");
    pthread_mutex_lock(&mutex);
    task = next;
    pthread_mutex_unlock(&mutex);
    Signal();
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

STask::STask(STaskContext* context) : context(context), thread(nullptr) {}

STask::~STask()
{
    ASSERT(!thread, "STask::~STask deleted without waiting for complete or failed");
}

void STask::Start(UTask* user)
{
    this->user = user;
    done = false;
    // The worker may call Wait or Signal as soon as it runs the task, so the
    // task knows its thread before the thread is handed the task.
    STaskThread* t = context->idle.front();
    if (t) {
        t->remove();
        thread = t;
        t->startTask(this);
    }
    else {
        STaskLinuxThread* created = new STaskLinuxThread(this);
        thread = created;
        if (!created->Launch()) {
            thread = nullptr;
            delete created;
            // reported like any other failure of the work: on the loop, after
            // Start has returned
            context->iomux->SetExec(static_cast<UIoExecSubclass<STaskFailed>*>(this), nullptr);
            return;
        }
        t = created;
    }
    context->busy.push_back(t);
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
        context->idle.push_back(thread);
        thread = nullptr;
    }
    done = true;
    if (user) user->TaskComplete(this);
}

void STask::IoExecFailed()
{
    if (thread) {
        context->idle.push_back(thread);
        thread = nullptr;
    }
    done = true;
    if (user) user->TaskFailed(this);
}

void STask::IoExecProgress(void* value)
{
    if (user) user->TaskProgress(this, value);
}

// ---------------------------------------------------------------- STaskContext

STaskContext::STaskContext(IIoMux* iomux) : iomux(iomux) {}

STaskContext::~STaskContext()
{
    if (!busy.empty()) debug_assert_failed("STaskContext still busy threads", "~STaskContext", "stask", __LINE__);
    while (STaskThread* t = idle.front()) delete t;
}
