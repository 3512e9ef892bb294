// The timers of the registration and its calls run on the loop's clock, or
// on the clock a test put into the service (ISignalingTimerSource).
#pragma once

#include "runtime/iomux.h"
#include "signaling/signaling.h"

// Milliseconds on the monotonic clock: spans between events, unmoved by a
// step of the wall clock.
uint64 MonotonicMs();

// Now on the clock the signaling timers run on: spans between a call's
// events measured on it agree with its timers.
inline uint64 SignalingNowMs(Signaling* s)
{
    if (ISignalingTimerSource* src = s->service->timerSource) return src->NowMs();
    return MonotonicMs();
}

inline void SignalingTimerStart(Signaling* s, ITimer* t, UTimer* u, unsigned ms)
{
    if (ISignalingTimerSource* src = s->service->timerSource) src->TimerStart(t, u, ms);
    else t->Start(ms);
}

inline void SignalingTimerCancel(Signaling* s, ITimer* t)
{
    if (ISignalingTimerSource* src = s->service->timerSource) src->TimerCancel(t);
    else t->Cancel();
}

inline bool SignalingTimerRunning(Signaling* s, ITimer* t)
{
    if (ISignalingTimerSource* src = s->service->timerSource) return src->TimerRunning(t);
    return t->IsRunning();
}
