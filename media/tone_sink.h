// The tone generator's side of call-progress and DTMF tones: signaling and
// the media sessions hand tone sequences to whoever plays audio (the audio
// device I/O) through this sink, so the media engine needs no device code.
#pragma once

#include <cstdint>

// One step of a tone sequence: f0 and f1 play for `on` ms, then silence for
// `off` ms. Levels are in 1/256 dB; 2560 (10 dB) is full amplitude and
// -32768 is silent.
struct ToneSegment {
    uint16_t on;
    uint16_t off;
    uint16_t f0;
    int16_t p0;
    uint16_t f1;
    int16_t p1;
};

// Tone flags.
enum : unsigned {
    TONE_REPEAT = 0x02,
    TONE_STOP_ON_AUDIO = 0x04,
    TONE_PASS_SIGNAL = 0x08,
    TONE_SEND_FAR_END = 0x20,
};

class IToneSink {
public:
    virtual ~IToneSink() = default;
    // Starts a tone sequence, or queues the segments behind a running one
    // with the same flags that does not repeat.
    virtual void PlayTone(unsigned flags, unsigned count, const ToneSegment* segments) = 0;
    virtual void StopTone() = 0;
};
