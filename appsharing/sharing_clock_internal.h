// The senders' pacing clock: monotonic milliseconds, so a change of the
// wall clock never stalls or floods a sender.
#pragma once

#include <time.h>

#include "runtime/int_types.h"

inline int64 sharing_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
