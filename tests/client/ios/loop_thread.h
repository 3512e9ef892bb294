// The shell's main loop on a thread of its own, so that a test can wait for
// what the loop does between its steps (a loop runs only once): Do() runs a
// step on the loop and waits for it, Until() asks a condition on the loop
// until it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/iomux.h"

class LoopThread : public UIoExec {
public:
    LoopThread() : iomux(IIoMux::Create(true, 0))
    {
        thread = std::thread([this] { iomux->Run(); });
    }
    ~LoopThread() override
    {
        Do([this] { iomux->OnShutdown(); });
        thread.join();
        delete iomux;
    }
    void Do(const std::function<void()>& fn)
    {
        std::unique_lock<std::mutex> g(lock);
        step = &fn;
        done = false;
        iomux->SetExecLocked(this, nullptr);
        finished.wait(g, [this] { return done; });
    }
    // False when pred did not hold within ms.
    bool Until(const std::function<bool()>& pred, unsigned ms = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            bool ok = false;
            Do([&] { ok = pred(); });
            if (ok) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void IoExec(void*) override
    {
        (*step)();
        std::lock_guard<std::mutex> g(lock);
        done = true;
        finished.notify_all();
    }

    IIoMux* const iomux;

private:
    std::thread thread;
    std::mutex lock;
    std::condition_variable finished;
    const std::function<void()>* step = nullptr;
    bool done = false;
};
