// Fixed-ratio sample-rate converters for 16-bit audio: a decimator with
// anti-alias FIR filters for 2:1, 3:1, 4:1, 6:1, 3:2, 4:3 and 8:3, and a
// 16-tap polyphase interpolator for x2, x3, x4, x6, x3/2, x4/3 and x8/3.
// Both keep their delay line across calls, so a stream may be fed in pieces
// of any size that fits the mode's grouping.
#pragma once

#include "runtime/int_types.h"

enum : uint16 {
    RESAMPLE_2 = 0,     // 2:1 down, x2 up
    RESAMPLE_3 = 1,     // 3:1, x3
    RESAMPLE_4 = 2,     // 4:1, x4
    RESAMPLE_6 = 3,     // 6:1, x6
    RESAMPLE_3_2 = 4,   // 3 in : 2 out down, 2 in : 3 out up
    RESAMPLE_4_3 = 5,   // 4:3 down, 3:4 up
    RESAMPLE_8_3 = 6,   // 8:3 down, 3:8 up
    RESAMPLE_MODES = 7,
};

constexpr unsigned RESAMPLE_DOWN_MAX_TAPS = 97;
constexpr unsigned RESAMPLE_UP_TAPS = 16;

struct resample_down_state {
    uint16 mode;
    uint16 pos;         // next write position in the delay line
    int16 delay[2 * RESAMPLE_DOWN_MAX_TAPS];     // each sample twice, taps apart
};

struct resample_up_state {
    uint16 mode;
    uint16 pos;
    int16 delay[2 * RESAMPLE_UP_TAPS];
};

// The mode of an integer ratio (2, 3, 4 or 6), or -1 for any other.
int resample_mode_of_ratio(unsigned ratio);

void resample_down_init(resample_down_state* state, uint16 mode);
// Writes count output samples (modes 4 to 6: in whole groups of 2 or 3) and
// returns the number of input samples consumed: count * 2, 3, 4 or 6, or
// count / 2 * 3, count / 3 * 4, count / 3 * 8. An unknown mode does nothing.
unsigned resample_down(resample_down_state* state, const int16* in, unsigned count, int16* out);

void resample_up_init(resample_up_state* state, uint16 mode);
// Consumes count input samples (modes 4 to 6: in whole groups of 2 or 3) and
// returns the number of output samples written: count * 2, 3, 4 or 6, or
// count / 2 * 3, count / 3 * 4, count / 3 * 8. An unknown mode does nothing.
unsigned resample_up(resample_up_state* state, const int16* in, unsigned count, int16* out);
