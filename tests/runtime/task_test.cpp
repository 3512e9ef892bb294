// Tasks on pooled worker threads, reporting back on the loop thread.
#include "runtime/task.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/loop_helpers.h"

namespace {

// A task whose work is a lambda run on the worker thread.
class FnTask : public STask {
public:
    FnTask(STaskContext* ctx, std::function<void(FnTask*)> work) : STask(ctx), work(std::move(work)) {}
    void TaskRun() override
    {
        worker = pthread_self();
        work(this);
    }
    std::function<void(FnTask*)> work;
    pthread_t worker{};
};

// The user of tasks that should all complete: each completion goes to fn.
struct FnUser : UTask {
    std::function<void(ITask*)> fn;
    void TaskComplete(ITask* t) override { fn(t); }
    void TaskFailed(ITask*) override { ADD_FAILURE() << "failed"; }
};

size_t count(const istd::list<STaskThread>& l)
{
    size_t n = 0;
    for (STaskThread* t = l.front(); t; t = t->goNext()) n++;
    return n;
}

// The threads of this process, as the kernel lists them.
unsigned LiveThreads()
{
    unsigned n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Takes the larger value into a running maximum from any thread.
void RaiseTo(std::atomic<unsigned>* max, unsigned value)
{
    unsigned seen = max->load();
    while (value > seen && !max->compare_exchange_weak(seen, value)) {
    }
}

class TaskTest : public LoopTest {
public:
    std::vector<std::string> events;
    pthread_t loopThread = pthread_self();

    void Note(const std::string& e)
    {
        EXPECT_TRUE(pthread_equal(pthread_self(), loopThread)) << e << " off the loop thread";
        events.push_back(e);
    }
    void Done(FnTask*) { Note("complete"); }
    void Fail(FnTask*) { Note("failed"); }
    void Progress(FnTask*, void* v) { Note("progress" + std::to_string((intptr_t)v)); }
};

// Progress posts arrive in order before the completion, all on the loop
// thread; the worker can wait for the loop between chunks.
TEST_F(TaskTest, ProgressThenCompleteInOrder)
{
    STaskContext ctx(iomux);
    FnTask task(&ctx, [](FnTask* t) {
        for (intptr_t i = 1; i <= 3; i++) {
            t->PostProgress((void*)i);
            t->Wait();  // the loop signals after taking the chunk
        }
        t->PostComplete();
    });
    UTaskTemplate<TaskTest, FnTask> user(this, &TaskTest::Done, &TaskTest::Fail, &TaskTest::Progress);
    struct Signaller : UTask {
        UTask* inner;
        IIoMux* iomux;
        void TaskComplete(ITask* t) override
        {
            inner->TaskComplete(t);
            iomux->OnShutdown();
        }
        void TaskFailed(ITask* t) override { inner->TaskFailed(t); }
        void TaskProgress(ITask* t, void* v) override
        {
            inner->TaskProgress(t, v);
            static_cast<STask*>(t)->Signal();
        }
    } signaller;
    signaller.inner = &user;
    signaller.iomux = iomux;
    ExecFn start([&](void*) { task.Start(&signaller); });
    iomux->SetExec(&start, nullptr);
    RunLoop();
    EXPECT_EQ(events, std::vector<std::string>({"progress1", "progress2", "progress3", "complete"}));
    EXPECT_TRUE(task.done);
    EXPECT_FALSE(task.failed);
    EXPECT_FALSE(pthread_equal(task.worker, loopThread));
}

// Tasks started one after the other on an idle context share one thread;
// tasks running at once get one each; all end up idle.
TEST_F(TaskTest, ThreadsAreReused)
{
    STaskContext ctx(iomux);
    std::atomic<bool> release{false};
    auto quick = [](FnTask* t) { t->PostComplete(); };
    auto held = [&](FnTask* t) {
        while (!release) usleep(1000);
        t->PostComplete();
    };
    FnTask a(&ctx, quick), b(&ctx, quick), c(&ctx, held), d(&ctx, quick);
    int completed = 0;
    FnUser user;
    user.fn = [&](ITask* t) {
        completed++;
        if (t == &a) {
            EXPECT_EQ(count(ctx.idle), 1u);
            b.Start(&user);  // reuses a's thread
        }
        else if (t == &b) {
            EXPECT_TRUE(pthread_equal(a.worker, b.worker));
            c.Start(&user);  // takes the idle thread and holds it
            d.Start(&user);  // needs a second one
            EXPECT_EQ(count(ctx.busy), 2u);
            EXPECT_EQ(count(ctx.idle), 0u);
        }
        else if (t == &d) {
            release = true;
        }
        else if (t == &c) {
            EXPECT_FALSE(pthread_equal(c.worker, d.worker));
            iomux->OnShutdown();
        }
    };
    ExecFn start([&](void*) { a.Start(&user); });
    iomux->SetExec(&start, nullptr);
    RunLoop();
    EXPECT_EQ(completed, 4);
    EXPECT_EQ(count(ctx.idle), 2u);
    EXPECT_EQ(count(ctx.busy), 0u);
}

// A burst of tasks runs on no more workers than the context allows, the
// rest wait for a worker and all complete; the workers end once idle for
// the idle time, so nothing of the burst stays behind.
TEST_F(TaskTest, BurstRunsWithinTheWorkerLimitAndIdleWorkersEnd)
{
    constexpr unsigned LIMIT = 4;
    constexpr unsigned IDLE_MS = 300;
    struct Case {
        const char* name;
        unsigned tasks;
        unsigned workMs;
    } cases[] = {
        { "one more than the limit", LIMIT + 1, 30 },
        { "a burst of 60", 60, 10 },
        { "a burst of quick ones", 200, 0 },
    };
    bool firstCase = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!firstCase) {
            // a loop runs once: every case gets its own
            delete iomux;
            iomux = IIoMux::Create(true, 0);
        }
        firstCase = false;
        const unsigned before = LiveThreads();
        STaskContext ctx(iomux, LIMIT, IDLE_MS);
        std::atomic<unsigned> running{0}, mostRunning{0}, mostThreads{0};
        // On a loaded machine a new worker may start only after the tasks
        // before it are done. A task that works holds its worker until the
        // limit was reached once (or long past any start-up): whether the
        // context ever runs LIMIT tasks at once is then up to the context
        // alone, not to how fast the system starts threads.
        std::mutex limitMutex;
        std::condition_variable limitReached;
        const auto holdUntil = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        std::vector<std::unique_ptr<FnTask>> tasks;
        for (unsigned i = 0; i < c.tasks; i++) {
            tasks.emplace_back(new FnTask(&ctx, [&](FnTask* t) {
                RaiseTo(&mostRunning, ++running);
                RaiseTo(&mostThreads, LiveThreads() - before);
                if (c.workMs) {
                    std::unique_lock<std::mutex> lock(limitMutex);
                    limitReached.notify_all();
                    limitReached.wait_until(lock, holdUntil, [&] { return mostRunning.load() >= LIMIT; });
                }
                if (c.workMs) usleep(c.workMs * 1000);
                running--;
                t->PostComplete();
            }));
        }
        unsigned completed = 0;
        unsigned threadsAtEnd = 0;
        FnUser user;
        // Once all completed: polls until the workers are gone.
        TimerFn pollUser([&](ITimer* timer) {
            threadsAtEnd = LiveThreads();
            if (threadsAtEnd == before) iomux->OnShutdown();
            else timer->Start(20);
        });
        ITimer poll(iomux, &pollUser);
        user.fn = [&](ITask*) {
            RaiseTo(&mostThreads, LiveThreads() - before);
            if (++completed == c.tasks) poll.Start(20);
        };
        ExecFn start([&](void*) {
            for (auto& t : tasks) t->Start(&user);
        });
        iomux->SetExec(&start, nullptr);
        RunLoop(30000);
        EXPECT_EQ(completed, c.tasks);
        EXPECT_LE(mostRunning.load(), LIMIT);
        EXPECT_LE(mostThreads.load(), LIMIT);
        if (c.workMs) {
            EXPECT_EQ(mostRunning.load(), LIMIT) << "the limit was never used";
        }
        EXPECT_EQ(threadsAtEnd, before);
        EXPECT_EQ(count(ctx.idle), 0u);
        EXPECT_EQ(count(ctx.busy), 0u);
    }
}

// A task that waits for a worker keeps a wake-up (a stop, a block to
// write) given before it runs, and gets the worker the task before it
// leaves.
TEST_F(TaskTest, WaitingTaskKeepsItsWakeUp)
{
    STaskContext ctx(iomux, 1, TASK_WORKER_IDLE_MS);
    std::atomic<int> step{0};
    FnTask first(&ctx, [&](FnTask* t) {
        t->Wait();
        step = 1;
        t->PostComplete();
    });
    FnTask second(&ctx, [&](FnTask* t) {
        t->Wait();   // signalled while it still waited for the worker
        step = 2;
        t->PostComplete();
    });
    FnUser user;
    std::vector<std::string> order;
    user.fn = [&](ITask* t) {
        order.push_back(t == &first ? "first" : "second");
        if (t == &second) iomux->OnShutdown();
    };
    ExecFn start([&](void*) {
        first.Start(&user);
        second.Start(&user);
        EXPECT_EQ(count(ctx.busy), 1u);
        second.Signal();
        first.Signal();
    });
    iomux->SetExec(&start, nullptr);
    RunLoop(20000);
    EXPECT_EQ(order, std::vector<std::string>({ "first", "second" }));
    EXPECT_EQ(step.load(), 2);
    EXPECT_TRUE(pthread_equal(first.worker, second.worker));
}

// The user may delete the task inside its completion; a task may be started
// again after it completed.
TEST_F(TaskTest, DeleteOrRestartInCompletion)
{
    STaskContext ctx(iomux);
    int runs = 0;
    FnTask* doomed = new FnTask(&ctx, [](FnTask* t) { t->PostComplete(); });
    FnTask again(&ctx, [&](FnTask* t) {
        runs++;
        t->PostComplete();
    });
    FnUser user;
    int doneCount = 0;
    int againDone = 0;
    user.fn = [&](ITask* t) {
        doneCount++;
        if (t == doomed) {
            delete doomed;
            doomed = nullptr;
        }
        else if (++againDone < 3) {
            again.Start(&user);
        }
        if (!doomed && againDone == 3) iomux->OnShutdown();
    };
    ExecFn start([&](void*) {
        doomed->Start(&user);
        again.Start(&user);
    });
    iomux->SetExec(&start, nullptr);
    RunLoop();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(doneCount, 4);
}

// The template forwards to members: failed sets the task's failed flag,
// complete clears it, and no progress member means progress is ignored.
TEST_F(TaskTest, TemplateForwarding)
{
    STaskContext ctx(iomux);
    FnTask failing(&ctx, [](FnTask* t) {
        t->PostProgress((void*)7);
        t->PostFailed();
    });
    UTaskTemplate<TaskTest, FnTask> user(this, &TaskTest::Done, &TaskTest::Fail);
    ExecFn stop([&](void*) { iomux->OnShutdown(); });
    struct Chain : UTask {
        UTask* inner;
        std::function<void()> after;
        void TaskComplete(ITask* t) override { inner->TaskComplete(t), after(); }
        void TaskFailed(ITask* t) override { inner->TaskFailed(t), after(); }
        void TaskProgress(ITask* t, void* v) override { inner->TaskProgress(t, v); }
    } chain;
    chain.inner = &user;
    chain.after = [&] { iomux->SetExec(&stop, nullptr); };
    ExecFn start([&](void*) { failing.Start(&chain); });
    iomux->SetExec(&start, nullptr);
    RunLoop();
    EXPECT_EQ(events, std::vector<std::string>({"failed"}));
    EXPECT_TRUE(failing.failed);
    EXPECT_TRUE(failing.done);

    // complete clears a failed flag left from before
    user.TaskComplete(&failing);
    EXPECT_FALSE(failing.failed);
}

// A worker that cannot be created fails the task on the loop, after Start
// has returned, and leaves no thread behind.
TEST_F(TaskTest, ThreadCreationFailureFailsTask)
{
    LogCapture log;
    STaskContext ctx(iomux);
    FnTask task(&ctx, [](FnTask* t) { t->PostComplete(); });
    UTaskTemplate<TaskTest, FnTask> user(this, &TaskTest::Done, &TaskTest::Fail);
    ExecFn stop([&](void*) { iomux->OnShutdown(); });
    ExecFn start([&](void*) {
        pthread_attr_t saved, huge;
        ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
        pthread_attr_init(&huge);
        // no address space holds a stack this large
        pthread_attr_setstacksize(&huge, (size_t)1 << 46);
        ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
        task.Start(&user);
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&huge);
        pthread_attr_destroy(&saved);
        EXPECT_TRUE(events.empty());  // not inside Start
        iomux->SetExec(&stop, nullptr);
    });
    iomux->SetExec(&start, nullptr);
    RunLoop();
    EXPECT_EQ(events, std::vector<std::string>({"failed"}));
    EXPECT_EQ(count(ctx.busy), 0u);
    EXPECT_EQ(count(ctx.idle), 0u);
    EXPECT_TRUE(log.Has("pthread_create() failed")) << log.Text();
}

TEST(TaskDeath, ProgrammingErrors)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            IIoMux* iomux = IIoMux::Create(true, 0);
            STaskContext ctx(iomux);
            std::atomic<bool> running{false};
            auto* t = new FnTask(&ctx, [&](FnTask*) {
                running = true;
                pause();
            });
            t->Start(nullptr);
            while (!running) usleep(1000);  // inside its work, not about to start it
            delete t;
        },
        "STask::~STask deleted without waiting for complete or failed");
    struct Owner {
        void Done(FnTask*) {}
    } owner;
    UTaskTemplate<Owner, FnTask> noFailed(&owner, &Owner::Done);
    UTaskTemplate<Owner, FnTask> noComplete(&owner, nullptr, &Owner::Done);
    IIoMux* iomux = IIoMux::Create(true, 0);
    STaskContext ctx(iomux);
    FnTask t(&ctx, [](FnTask*) {});
    EXPECT_DEATH(noFailed.TaskFailed(&t), "taskFailed undefined");
    EXPECT_DEATH(noComplete.TaskComplete(&t), "taskComplete undefined");
    // progress without a member is ignored
    noFailed.TaskProgress(&t, nullptr);
    delete iomux;
}

}
