// The shell's main thread as a loop (IoMux): the core's wake-up posts the
// drain of the ring towards the shell to it, and calls towards the core that
// found the ring full are retried on a 1 ms timer. One per process; created
// and deleted on the loop's thread.
#pragma once

#include "bridge/ios_async.h"
#include "bridge/ios_event.h"
#include "runtime/iomux.h"

class IosShellLoop : public UIoExec, public UTimer {
public:
    IosShellLoop(IIoMux* iomux, IosAsyncReader* reader, IosEventWriter* writer);
    ~IosShellLoop() override;

    void IoExec(void* context) override;
    void TimerOnTimeout(ITimer* timer) override;

private:
    static void Signal(IosAsyncReader* reader);
    static void Retry(void* context);

    IIoMux* iomux;
    IosAsyncReader* reader;
    IosEventWriter* writer;
    ITimer retry;
};
