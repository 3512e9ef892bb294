// The audio jitter buffer: reorders received RTP payloads by timestamp, holds
// them for a delay it adapts to the observed fill, and hands out exactly one
// frame per request (an empty frame where one is missing). It knows the frame
// structure of the coders it serves: byte streams that may be cut anywhere
// (G.711, G.722), G.723.1 frames typed by their first byte, fixed-size frames
// (G.729, G.726, AMR-WB) and Opus packets of any duration.
//
// Positions and times are counted in 8 kHz samples ("ticks"). Everything is
// inside the object: no allocation, every operation bounded by the slot ring.
#pragma once

#include "runtime/int_types.h"

class UJitterBuffer {
public:
    // One call per non-skipping Get: the frame's bytes, or a null payload and
    // length 0 for an empty frame (nothing to play). A complete frame with no
    // bytes (the rest of a longer Opus packet) comes with a non-null payload.
    virtual void JitterBufferFrame(const uint8* payload, unsigned length) = 0;

protected:
    ~UJitterBuffer() {}
};

class IJitterBuffer {
public:
    virtual ~IJitterBuffer() {}
    // Sets the coder up and returns the frame length in ticks, or 0 for a
    // coder (or frame length) it does not serve. frameLength is the coder's
    // frame in ticks (bytes per frame for G.726 and AMR-WB); packetTime is
    // not used. The next Get drops everything stored.
    virtual unsigned Init(int coder, unsigned packetTime, unsigned frameLength, unsigned minDelayMs,
                          unsigned initialDelayMs, unsigned maxDelayMs) = 0;
    virtual void SetDelay(unsigned initialDelayMs) = 0;
    // Ticks stored ahead of the play position.
    virtual unsigned GetFill() = 0;
    virtual void Put(const uint8* payload, unsigned length, uint32 timestamp) = 0;
    // Hands out the next frame through the user, unless skip is set; true
    // when a complete frame was (or, skipping, would have been) handed out.
    virtual bool Get(bool skip) = 0;
};

class jitter_buffer : public IJitterBuffer {
public:
    explicit jitter_buffer(UJitterBuffer* user);
    jitter_buffer(const jitter_buffer&) = delete;
    jitter_buffer& operator=(const jitter_buffer&) = delete;

    unsigned Init(int coder, unsigned packetTime, unsigned frameLength, unsigned minDelayMs, unsigned initialDelayMs,
                  unsigned maxDelayMs) override;
    void SetDelay(unsigned initialDelayMs) override;
    unsigned GetFill() override;
    void Put(const uint8* payload, unsigned length, uint32 timestamp) override;
    bool Get(bool skip) override;

    static constexpr unsigned SLOTS = 512;
    static constexpr unsigned STORE_BYTES = 9600;
    static constexpr unsigned REASSEMBLY_BYTES = 2048;
    static constexpr int32 HORIZON_TICKS = 3200;        // 400 ms

private:
    enum SlotState : uint8 {
        SLOT_EMPTY = 0,
        SLOT_COMPLETE = 1,
        SLOT_TAIL = 2,      // partial with its tail present; for Opus an expected frame
        SLOT_HEAD = 3,      // partial with its head present
    };

    struct Slot {
        uint8 state;
        uint16 length;      // ticks, the frame length once occupied
        uint16 dataLength;  // bytes
        uint16 offset;      // into the store
    };

    Slot& slot(uint32 index) { return slots[index % SLOTS]; }
    void FreeSlot(Slot& s);
    void Occupy(Slot& s);
    void AssignOffsets(uint32 first, uint32 count);
    unsigned FramesOfDelay(unsigned ms) const;
    void PutByteStream(const uint8* payload, unsigned length, int32 pos);
    void PutG723(const uint8* payload, unsigned length, int32 pos);
    void PutFixed(const uint8* payload, unsigned length, int32 pos);
    void PutOpus(const uint8* payload, unsigned length, int32 pos);
    void Emit(bool skip, const uint8* payload, unsigned length);
    void Adapt();

    UJitterBuffer* user;
    int coder;
    int32 minTarget;        // ticks
    uint32 initialDelay;    // frames
    int32 maxTarget;        // ticks
    bool resetPending;
    uint32 putIndex;
    uint32 playIndex;
    uint32 units;           // RTP timestamp units per tick
    uint32 horizon;         // frames
    uint32 frameLength;     // F, ticks
    uint32 slotBytes;       // B
    uint32 timestampBase;
    int32 fill;             // ticks
    int32 highestFill;
    int32 lowestFill;
    int32 adjustment;       // > 0: frames still to insert, < 0: frames skipped
    int32 windowCountdown;
    int32 windowLength;
    bool started;
    uint32 nextOffset;
    Slot slots[SLOTS];
    uint8 store[STORE_BYTES + REASSEMBLY_BYTES];
};
