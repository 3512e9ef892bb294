/*
 * Wakes the main loop for both directions of the core bridge: Signal queues IoExec, which drains
 * the reader, and a writer that asks for a retry starts a short timer that flushes it.
 */
#include "shell/platform/ios_shell_loop.h"

#include <mutex>

namespace {

constexpr unsigned RETRY_MS = 1;

// The core thread's signal may race the loop's end: both go through this.
std::mutex lock;
IosShellLoop* current = nullptr;
IIoMux* currentLoop = nullptr;

}  // namespace

IosShellLoop::IosShellLoop(IIoMux* iomux, IosAsyncReader* reader, IosEventWriter* writer)
    : iomux(iomux), reader(reader), writer(writer), retry(iomux, this)
{
    {
        std::lock_guard<std::mutex> g(lock);
        current = this;
        currentLoop = iomux;
    }
    ios_async_signal_hook = Signal;
    writer->retry = Retry;
    writer->retryContext = this;
}

IosShellLoop::~IosShellLoop()
{
    std::lock_guard<std::mutex> g(lock);
    if (current == this) {
        current = nullptr;
        currentLoop = nullptr;
    }
    writer->retry = nullptr;
    iomux->CancelSetExec(this);
}

void IosShellLoop::Signal(IosAsyncReader*)
{
    std::lock_guard<std::mutex> g(lock);
    // The lock is held over the post, so the destructor cannot clear current and cancel between
    // the check and the call.
    if (current) currentLoop->SetExecLocked(current, nullptr);
}

void IosShellLoop::IoExec(void*)
{
    reader->signal->ios_async_signal_handler(reader);
}

void IosShellLoop::Retry(void* context)
{
    IosShellLoop* self = static_cast<IosShellLoop*>(context);
    // Requests made while the timer runs share its one flush.
    if (!self->retry.IsRunning()) self->retry.Start(RETRY_MS);
}

void IosShellLoop::TimerOnTimeout(ITimer*)
{
    writer->flush();
}
