// The tone generator of the audio device I/O: plays a queue of tone
// segments (call-progress tones, DTMF digits) at 8 or 16 kHz, into the send
// path and the playback path of one device period. The state is a plain value
// so that both runs of a period can start from the same stored state.
#pragma once

#include "media/tone_sink.h"
#include "runtime/int_types.h"

// Flags beyond those of tone_sink.h.
enum : unsigned {
    TONE_MODULATE = 0x01,
    TONE_SEND_ONLY = 0x10,
    TONE_DIRECTION = 0x30,
};

// Level in 1/256 dB to a Q15 amplitude (32768 = 1.0): 0 below -30207,
// 32768 from 2560 (10 dB) on.
uint32 tone_level_amplitude(int level);
// The modulation depth amplitude from the level difference p1 - p0.
uint32 tone_modulation_amplitude(int difference);

struct ToneState {
    unsigned index;
    bool on;
    int16 last;
    uint32 remaining;   // 1/16 ms, i.e. 16 kHz samples; 0 = no tone
    uint32 phaseA, phaseB;
    uint32 incA, incB;
    uint32 amp0, amp1;
};

class ToneGenerator {
public:
    // More queued segments than this are logged by the caller and dropped.
    static constexpr unsigned MAX_SEGMENTS = 1024;

    ToneGenerator();
    ~ToneGenerator();
    ToneGenerator(const ToneGenerator&) = delete;
    ToneGenerator& operator=(const ToneGenerator&) = delete;

    bool Active() const { return state.remaining != 0; }
    unsigned Flags() const { return flags; }
    // Starts or extends a sequence; returns how many segments were taken
    // (fewer than count when the queue would pass MAX_SEGMENTS).
    unsigned Play(unsigned flags, unsigned count, const ToneSegment* segments);
    // Ends the sequence: with finish the waveform runs on to its next zero
    // crossing; without, it is cut at once.
    void Stop(bool finish);
    // Cuts a tone that is only finishing its waveform.
    void DropFinishing();
    // Writes count samples at rate (8000 or 16000) into out; under is the
    // signal passed through where no tone plays (may equal out); received:
    // a channel delivered a real frame this period; the amplitude is divided
    // by 2^shift (1 for a half-scale buffer, 2 more for a quarter).
    void Generate(int16* out, unsigned count, unsigned rate, const int16* under, bool received, unsigned shift);

    ToneState state;

private:
    void NextSegment();
    void StartSegment();
    void Clear();

    unsigned flags;
    ToneSegment* table;
    unsigned capacity;
    unsigned count;
};
