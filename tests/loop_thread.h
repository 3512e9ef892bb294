// The event loop on its own thread, for tests and benchmarks that drive
// loop-owned objects from their main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/iomux.h"

namespace testloop {

// The event loop on its own thread; everything of the core runs there.
class LoopThread {
public:
    LoopThread()
    {
        std::unique_lock<std::mutex> lock(mutex);
        thread = std::thread([this] {
            IIoMux* mux = IIoMux::Create(true, 0);
            {
                std::lock_guard<std::mutex> g(mutex);
                iomux = mux;
            }
            cv.notify_all();
            mux->Run();
            // A loop ends on the thread that made it.
            delete mux;
        });
        cv.wait(lock, [this] { return iomux != nullptr; });
    }

    // Runs fn on the loop thread and waits for it.
    void Run(std::function<void()> fn)
    {
        struct Job : UIoExec {
            std::function<void()> fn;
            std::mutex m;
            std::condition_variable c;
            bool done = false;
            void IoExec(void*) override
            {
                fn();
                std::lock_guard<std::mutex> g(m);
                done = true;
                c.notify_all();
            }
        } job;
        job.fn = std::move(fn);
        iomux->SetExecLocked(&job, nullptr);
        std::unique_lock<std::mutex> lock(job.m);
        job.c.wait(lock, [&] { return job.done; });
    }

    // Waits (polling on the loop thread) until pred holds; false on timeout.
    bool WaitFor(const std::function<bool()>& pred, unsigned timeoutMs = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            bool ok = false;
            Run([&] { ok = pred(); });
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Shuts the loop down and joins it.
    void Stop()
    {
        if (!thread.joinable()) return;
        struct Shut : UIoExec {
            IIoMux* mux;
            void IoExec(void*) override { mux->OnShutdown(); }
        } shut;
        shut.mux = iomux;
        iomux->SetExecLocked(&shut, nullptr);
        thread.join();
        iomux = nullptr;
    }

    ~LoopThread() { Stop(); }

    IIoMux* iomux = nullptr;

private:
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
};

}  // namespace testloop
