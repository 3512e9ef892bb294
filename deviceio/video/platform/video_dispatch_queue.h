// The serial queue "videoDispatchQueue": one worker thread that runs codec
// work and camera start and stop in the order queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class VideoDispatchQueue {
public:
    VideoDispatchQueue();
    // Runs what is queued, then ends the thread.
    ~VideoDispatchQueue();
    VideoDispatchQueue(const VideoDispatchQueue&) = delete;
    VideoDispatchQueue& operator=(const VideoDispatchQueue&) = delete;

    void Async(std::function<void()> work);
    // Waits until everything queued before this call has run (not from the
    // worker itself).
    void Sync();
    // Nothing queued and nothing running.
    bool Idle();

private:
    void Run();
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool ending = false;
    bool busy = false;
    std::thread thread;
};
