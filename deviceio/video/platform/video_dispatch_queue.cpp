/*
 * Runs queued items one at a time, in order, on a single worker thread: Async wakes it, Sync waits
 * for a marker item of its own, and the destructor joins it once the queue is empty.
 */
#include "deviceio/video/platform/video_dispatch_queue.h"

#include <pthread.h>

#include <future>

// The thread is the last member declared, so the mutex, condition and flags exist before Run uses
// them.
VideoDispatchQueue::VideoDispatchQueue() : thread([this] { Run(); }) {}

VideoDispatchQueue::~VideoDispatchQueue()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    wake.notify_one();
    thread.join();
}

void VideoDispatchQueue::Async(std::function<void()> item)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        work.push_back(std::move(item));
    }
    wake.notify_one();
}

void VideoDispatchQueue::Sync()
{
    std::promise<void> done;
    Async([&done] { done.set_value(); });
    done.get_future().wait();
}

bool VideoDispatchQueue::Idle()
{
    std::lock_guard<std::mutex> lock(mutex);
    return work.empty() && !busy;
}

void VideoDispatchQueue::Run()
{
    pthread_setname_np(pthread_self(), "videoDispatchQ");
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return ending || !work.empty(); });
        if (work.empty()) return;
        std::function<void()> item = std::move(work.front());
        work.pop_front();
        busy = true;
        lock.unlock();
        item();
        // Destroys what the item captured while the mutex is free and busy still set, so Idle
        // stays false until that is done.
        item = nullptr;
        lock.lock();
        busy = false;
    }
}
