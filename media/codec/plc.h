// Waveform concealment of missing audio for coders without their own (G.711,
// G.722): pitch repetition with a fractional pitch, a decay taken from the
// signal, added noise, and cross-fades into and out of the concealed signal.
// It works on pairs: at 16 kHz a pair is two consecutive samples; at 8 kHz the
// caller feeds each sample as both members and uses the first result.
#pragma once

#include "runtime/int_types.h"

constexpr unsigned PLC_HISTORY = 280;
// The longest pitch lag the search can settle on: best lag 121 with the
// parabola's vertex up to half a sample further.
constexpr unsigned PLC_MAX_LAG = 121;

struct plc_member {
    int16 history[PLC_HISTORY];
    int16 period[4][PLC_MAX_LAG];   // first, joining, and the two steady-state periods
    int16 b0, b1;                   // boundary samples of a carried period end
};

struct plc_state {
    plc_member member[2];
    uint16 writePos;            // shared by both histories
    uint32 lambda;              // lag in 1/65536 samples
    uint32 lag;                 // its integer part
    uint16 accumulator;         // fraction of the lag carried from period to period
    uint16 readIndex;
    uint8 current;              // period buffer being read
    uint8 noCarryNext;          // buffer after a period end without a carry
    uint8 carryNext;            // and with one
    bool inConcealment;
    uint16 crossfadeGain;       // into received audio
    bool tailActive;
    uint16 tailGain;            // Q15
    uint16 tailDecay;           // per pair
    bool outputFade;
    uint16 outputGain;          // 64767 at rest, counts down while concealing
    int16 noiseAmplitude;
    uint32 noiseSeed;
};

void plc_init(plc_state* state);
// A received pair; returns the first result and stores the second.
int16 plc_add_sample(plc_state* state, int16 first, int16 second, int16* secondOut);
// A missing pair; returns the first concealed result and stores the second.
int16 plc_conceal_sample(plc_state* state, int16* secondOut);
