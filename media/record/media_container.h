// Media containers: turn a stream of encoded video frames into a streamable
// file format, piece by piece, for a user that plays or stores the pieces in
// the order they come.
#pragma once

#include "runtime/int_types.h"

class UMediaContainer {
public:
    // One finished piece of the file; the data is valid during the call only.
    virtual void ContainerSample(const uint8* data, unsigned length) = 0;

protected:
    ~UMediaContainer() {}
};

class IMediaContainer {
public:
    virtual ~IMediaContainer() {}
    // One encoded frame; timestamps count 1/100000 s (the file's timescale).
    virtual void PutSample(const uint8* data, unsigned length, uint32 timestamp) = 0;
    // Starts a new file with the next frame.
    virtual void Initialize() = 0;
};

// The log flag of the containers (shared with video I/O).
constexpr uint64 LOG_CONTAINER = 0x20000000ULL;

// Time units of the containers.
constexpr uint32 CONTAINER_TIMESCALE = 100000;
