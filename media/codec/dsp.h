// Small integer signal routines shared by loss concealment, the rate
// converters and the tone generator: a table sine, a bell-shaped noise source,
// an integer square root, FIR filters over circular delay lines and two dot
// products. Samples are signed 16-bit, coefficients Q15.
#pragma once

#include "runtime/int_types.h"

// Q15 sine of a phase where 65536 units are one period (linear interpolation
// in a 128-step table).
int16 sine_q15(uint16 phase);

// Fills count samples of noise scaled by amplitude (Q15, 32768 = table scale)
// and advances the caller's 32-bit seed; the same seed gives the same noise.
void noise_fill(int16* out, unsigned count, int32 amplitude, uint32* seed);

// The Q15 square root of x read as Q31 (about sqrt(x / 2)); x below 2^31.
int32 isqrt32(uint32 x);

// FIR over a circular delay line, coefficient 0 against the sample at start
// (the oldest). The sum is rounded (16384 added) and saturated to 16 bits.
int16 fir_circular(const int16* coeffs, const int16* delay, unsigned start, unsigned length);

// Symmetric FIRs of even or odd length given by their first half (for odd
// length the last stored coefficient is the middle tap). The oldest sample is
// at start, the newest right before it.
int16 fir_symmetric_even(const int16* half, const int16* delay, unsigned start, unsigned length);
int16 fir_symmetric_odd(const int16* half, const int16* delay, unsigned start, unsigned length);

// 2 * sum(a[i] * b[i]) as a 40-bit value: its low 32 bits in low, its signed
// upper 8 bits in high.
void dot_hilo(const int16* a, const int16* b, unsigned count, uint32* low, int32* high);

// sum(a[i] * b[i]) wrapping in 32 bits.
int32 dot16(const int16* a, const int16* b, unsigned count);
