// What the log-flag registry needs of a service that holds several logging
// instances. The app service implements it; the runtime only sees this
// interface, so the dependency keeps pointing downwards.
#pragma once

#include "runtime/int_types.h"

class ILogFlagsTarget {
public:
    // Sets the mask of every instance the service holds, in the service's
    // own order, then the service's own mask. Cannot fail.
    virtual void SetLogFlagsAll(uint64 flags) = 0;

protected:
    ~ILogFlagsTarget() {}
};

