// Fixed-point primitives. Accumulation is done in 64 bits where a 32-bit sum
// could overflow for full-scale input, so the saturation below sees the true
// value instead of a wrapped one.
#include "media/codec/dsp.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// 32767 * sin(2 pi k / 128), with the negative peak at -32768.
const int16 sine_table[129] = {
    0, 1608, 3212, 4808, 6393, 7962, 9512, 11039, 12539, 14010, 15446, 16846, 18204, 19519, 20787, 22005,
    23170, 24279, 25329, 26319, 27245, 28105, 28898, 29621, 30273, 30852, 31356, 31785, 32137, 32412, 32609, 32728,
    32767, 32728, 32609, 32412, 32137, 31785, 31356, 30852, 30273, 29621, 28898, 28105, 27245, 26319, 25329, 24279,
    23170, 22005, 20787, 19519, 18204, 16846, 15446, 14010, 12539, 11039, 9512, 7962, 6393, 4808, 3212, 1608,
    0, -1608, -3212, -4808, -6393, -7962, -9512, -11039, -12539, -14010, -15446, -16846, -18204, -19519, -20787, -22005,
    -23170, -24279, -25329, -26319, -27245, -28105, -28898, -29621, -30273, -30852, -31356, -31785, -32137, -32412, -32609, -32728,
    -32768, -32728, -32609, -32412, -32137, -31785, -31356, -30852, -30273, -29621, -28898, -28105, -27245, -26319, -25329, -24279,
    -23170, -22005, -20787, -19519, -18204, -16846, -15446, -14010, -12539, -11039, -9512, -7962, -6393, -4808, -3212, -1608,
    0,
};

// About 10114 * inverse normal distribution of i / 256, clamped to the 16-bit
// range at both ends.
const int16 noise_table[257] = {
    -32768, -26904, -24451, -22921, -21784, -20871, -20101, -19433, -18840, -18305, -17818, -17368, -16950, -16560, -16193, -15845,
    -15516, -15202, -14903, -14615, -14340, -14074, -13818, -13570, -13330, -13098, -12872, -12653, -12439, -12230, -12027, -11829,
    -11633, -11445, -11259, -11077, -10898, -10723, -10551, -10381, -10215, -10051, -9890, -9732, -9576, -9422, -9270, -9120,
    -8973, -8827, -8683, -8540, -8400, -8261, -8123, -7987, -7853, -7720, -7588, -7457, -7328, -7200, -7073, -6947,
    -6821, -6698, -6575, -6453, -6332, -6212, -6093, -5975, -5857, -5741, -5625, -5509, -5395, -5281, -5168, -5055,
    -4943, -4832, -4721, -4611, -4502, -4393, -4284, -4176, -4068, -3961, -3855, -3748, -3642, -3537, -3432, -3327,
    -3223, -3119, -3015, -2912, -2809, -2706, -2603, -2501, -2399, -2297, -2196, -2095, -1993, -1893, -1792, -1691,
    -1591, -1491, -1391, -1291, -1191, -1091, -992, -892, -793, -694, -595, -495, -396, -297, -198, -99,
    0, 99, 198, 297, 396, 495, 595, 694, 793, 892, 992, 1091, 1191, 1291, 1391, 1491,
    1591, 1691, 1792, 1893, 1993, 2095, 2196, 2297, 2399, 2501, 2603, 2706, 2809, 2912, 3015, 3119,
    3223, 3327, 3432, 3537, 3642, 3748, 3855, 3961, 4068, 4176, 4284, 4393, 4502, 4611, 4721, 4832,
    4943, 5055, 5168, 5281, 5395, 5509, 5625, 5741, 5857, 5975, 6093, 6212, 6332, 6453, 6575, 6698,
    6820, 6947, 7073, 7200, 7328, 7457, 7588, 7720, 7853, 7987, 8123, 8261, 8400, 8540, 8683, 8827,
    8973, 9120, 9270, 9422, 9576, 9732, 9890, 10051, 10215, 10381, 10551, 10723, 10898, 11077, 11259, 11445,
    11635, 11829, 12027, 12230, 12439, 12653, 12872, 13098, 13330, 13570, 13818, 14074, 14340, 14615, 14903, 15202,
    15516, 15845, 16193, 16560, 16950, 17368, 17818, 18305, 18840, 19433, 20101, 20871, 21784, 22921, 24451, 26905,
    32767,
};

// Leading zeros of each 8-bit value, built at compile time: count[0] is 8, count[1] is 7, count[5]
// is 5 and count[255] is 0.
struct LeadingZeros {
    uint8 count[256];
    constexpr LeadingZeros() : count()
    {
        for (int v = 0; v < 256; v++) {
            int n = 8;
            for (int b = v; b; b >>= 1) n--;
            count[v] = uint8(n);
        }
    }
};
constexpr LeadingZeros leadingZeros;

// Finds the highest non-zero byte, looks it up and adds 8 for each byte above it: 0x00012345 gives
// 8 + count[1] = 15. Zero falls through to 24 + 8 = 32.
unsigned count_leading_zeros(uint32 x)
{
    if (x >> 24) return leadingZeros.count[x >> 24];
    if (x >> 16) return 8 + leadingZeros.count[x >> 16];
    if (x >> 8) return 16 + leadingZeros.count[x >> 8];
    return 24 + leadingZeros.count[x];
}

// Turns a Q30 sum into Q15. The shift rounds down, so callers add 16384, half an output step,
// beforehand. The limits are the last sums that fit: 2^30 - 1 gives 32767 and -2^30 gives -32768.
int16 round_saturate(int64 acc)
{
    if (acc > (int64(1) << 30) - 1) return 32767;
    if (acc < -(int64(1) << 30)) return -32768;
    return int16(acc >> 15);
}

#if defined(__SSE2__)
// Adds the four 32-bit pair sums of a multiply-add to two 64-bit lanes. A
// pair sum wraps only when both products are (-32768)^2: a lane that reads
// INT32_MIN is +2^31.
inline __m128i add_pairs64(__m128i acc, __m128i pairs)
{
    // SSE2 has no 32-to-64-bit sign extension, so each value is interleaved with a word of copies
    // of its sign bit. Clearing that word for a wrapped lane makes 0x80000000 read as +2147483648.
    __m128i sign = _mm_srai_epi32(pairs, 31);
    __m128i wrapped = _mm_cmpeq_epi32(pairs, _mm_set1_epi32(int32(0x80000000u)));
    sign = _mm_andnot_si128(wrapped, sign);     // a wrapped lane is positive
    __m128i lo = _mm_unpacklo_epi32(pairs, sign);
    __m128i hi = _mm_unpackhi_epi32(pairs, sign);
    return _mm_add_epi64(acc, _mm_add_epi64(lo, hi));
}

inline int64 sum64(__m128i acc)
{
    int64 lanes[2];
    // The unaligned store is needed because the array is only guaranteed the alignment of int64.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
    return lanes[0] + lanes[1];
}

// Reverses eight 16-bit lanes.
inline __m128i reverse16(__m128i v)
{
    // Swaps the 64-bit halves, then reverses the four lanes in each: 01234567 becomes 45670123,
    // then 76543210.
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    return _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
}
#endif

// sum c[k] * d[k] for k < n, exact.
inline int64 dot_forward(const int16* c, const int16* d, unsigned n)
{
    int64 acc = 0;
    unsigned k = 0;
#if defined(__SSE2__)
    __m128i v = _mm_setzero_si128();
    // Whole blocks of eight only, so nothing past n is loaded; for n = 19 this covers 16 elements
    // and the scalar loop the last 3.
    for (; k + 8 <= n; k += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k));
        v = add_pairs64(v, _mm_madd_epi16(a, b));
    }
    acc = sum64(v);
#endif
    for (; k < n; k++) acc += int32(c[k]) * d[k];
    return acc;
}

// sum c[k] * d[-k] for k < n, exact: d walks down.
inline int64 dot_backward(const int16* c, const int16* d, unsigned n)
{
    int64 acc = 0;
    unsigned k = 0;
#if defined(__SSE2__)
    __m128i v = _mm_setzero_si128();
    for (; k + 8 <= n; k += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k));
        // Loads d[-k-7] to d[-k] and reverses them, so that d[-k] lines up with c[k]. For k = 8
        // the block is d[-15] to d[-8].
        __m128i b = reverse16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d - k - 7)));
        v = add_pairs64(v, _mm_madd_epi16(a, b));
    }
    acc = sum64(v);
#endif
    // k must be made signed before it is negated; an unsigned negation would wrap to a huge
    // positive index on 64-bit targets.
    for (; k < n; k++) acc += int32(c[k]) * d[-int(k)];
    return acc;
}

// sum c[j] * delay[(from + j) mod length] for j < n.
int64 circular_forward(const int16* c, const int16* delay, unsigned from, unsigned n, unsigned length)
{
    // Splits the walk where the line wraps: from 7, n 5, length 10 takes slots 7, 8, 9, then 0, 1.
    // from must not exceed length, or the subtraction wraps, and n must not exceed length, as only
    // one wrap is handled.
    unsigned first = length - from < n ? length - from : n;
    int64 acc = dot_forward(c, delay + from, first);
    if (first < n) acc += dot_forward(c + first, delay, n - first);
    return acc;
}

// sum c[j] * delay[(from - j) mod length] for j < n.
int64 circular_backward(const int16* c, const int16* delay, unsigned from, unsigned n, unsigned length)
{
    // Going down, slots from to 0 come first, then the walk resumes at length - 1: from 2, n 5,
    // length 10 takes 2, 1, 0, 9, 8.
    unsigned first = from + 1 < n ? from + 1 : n;
    int64 acc = dot_backward(c, delay + from, first);
    if (first < n) acc += dot_backward(c + first, delay + length - 1, n - first);
    return acc;
}

}  // namespace

// A full turn is 65536 phase steps. The top 7 bits pick a table entry and the low 9, scaled to a
// 16-bit fraction, interpolate to the next: phase 256 gives (1608 * 32768) >> 16 = 804. The
// table's 129th entry serves k + 1 when k is 127.
int16 sine_q15(uint16 phase)
{
    unsigned k = phase >> 9;
    int32 f = int32(phase & 511) * 128;
    int32 s = sine_table[k];
    return int16(s + (((sine_table[k + 1] - s) * f) >> 16));
}

// Each sample takes the top 8 bits of the generator state as table index and the next 16 as
// fraction. State 0x80800000 gives entry 128 and fraction 0x8000, so v is 49, and amplitude 16384
// halves it to 24. The state is written back, so successive calls continue one sequence.
void noise_fill(int16* out, unsigned count, int32 amplitude, uint32* seed)
{
    uint32 s = *seed;
    for (unsigned n = 0; n < count; n++) {
        unsigned i = s >> 24;
        int32 frac = int32((s >> 8) & 0xffff);
        int32 v = noise_table[i] + int32((int64(noise_table[i + 1] - noise_table[i]) * frac) >> 16);
        // Nothing saturates here; an amplitude from 0 to 32768 keeps the result within 16 bits.
        out[n] = int16((int64(v) * amplitude) >> 15);
        s = s * 1664525u + 32767u;
    }
    *seed = s;
}

// Treats x as a Q31 fraction and returns its square root in Q15, which is about sqrt(x / 2) as
// plain integers. 0x20000000, a quarter, gives 16383, just under one half. Zero gives 0, because
// the final shift by 16 clears the polynomial's constant term.
int32 isqrt32(uint32 x)
{
    // The clamp also keeps n at 1 or more, so the shift by n - 1 below stays valid.
    if (x > 0x7fffffffu) x = 0x7fffffffu;  // the domain ends below 2^31
    unsigned n = count_leading_zeros(x);
    // Moves the top set bit to bit 30, so m lies in 16384 to 32767 for non-zero x, the range the
    // quadratic below approximates: m = 16384 gives r = 23170.
    int32 m = int32((x << (n - 1)) >> 16);
    int32 c = ((m * m) >> 15) * -6685 + m * 29223 + 335216640;
    uint32 r = uint32(c >> 15) & 0xffff;
    // For even n the normalizing shift n - 1 is odd, and halving it leaves a factor of sqrt(2),
    // which 46341 / 32768 supplies.
    if ((n & 1) == 0) r = (r * 46341u) >> 15;
    return int32(r >> (n / 2));
}

// coeffs[0] meets delay[start], and the walk covers the whole line once; 16384 makes the final
// shift round to nearest.
int16 fir_circular(const int16* coeffs, const int16* delay, unsigned start, unsigned length)
{
    return round_saturate(16384 + circular_forward(coeffs, delay, start, length, length));
}

// The oldest sample pairs with the newest: the two halves of the line are
// two dot products with the same coefficients, one walking up from the
// oldest, one walking down from the newest.
int16 fir_symmetric_even(const int16* half, const int16* delay, unsigned start, unsigned length)
{
    // The newest sample sits just before start, which is the last slot when start is 0.
    unsigned newest = start ? start - 1 : length - 1;
    unsigned pairs = length / 2;
    // half holds length / 2 coefficients. With length 8 and start 3, half[0] meets slots 3 and 2,
    // and half[3] meets 6 and 7. Separate products avoid adding two samples first, a sum that may
    // not fit 16 bits.
    int64 acc = 16384 + circular_forward(half, delay, start, pairs, length) +
                circular_backward(half, delay, newest, pairs, length);
    return round_saturate(acc);
}

int16 fir_symmetric_odd(const int16* half, const int16* delay, unsigned start, unsigned length)
{
    unsigned newest = start ? start - 1 : length - 1;
    unsigned pairs = length / 2;
    int64 acc = 16384 + circular_forward(half, delay, start, pairs, length) +
                circular_backward(half, delay, newest, pairs, length);
    // The middle sample has no partner and is added once, with half[pairs], so half needs length /
    // 2 + 1 entries. With length 7 and start 5, the middle slot is 8 - 7 = 1.
    unsigned middle = start + pairs;
    if (middle >= length) middle -= length;
    acc += int32(half[pairs]) * delay[middle];
    return round_saturate(acc);
}

// Returns twice the exact sum as a 64-bit value in two words, without saturation. One pair of
// -32768 gives 2^31: low 0x80000000, high 0. A sum of -1 gives low 0xfffffffe, high -1.
void dot_hilo(const int16* a, const int16* b, unsigned count, uint32* low, int32* high)
{
    int64 sum = 0;
    for (unsigned i = 0; i < count; i++) sum += int32(a[i]) * b[i];
    sum *= 2;
    *low = uint32(uint64(sum));
    *high = int32(sum >> 32);
}

// The sum wraps modulo 2^32 instead of saturating, and is kept unsigned because signed overflow is
// undefined. Two products of (-32768)^2 already reach 2^31 and come back as the most negative
// int32, so callers must bound their input if they need the true value.
int32 dot16(const int16* a, const int16* b, unsigned count)
{
    uint32 sum = 0;
    for (unsigned i = 0; i < count; i++) sum += uint32(int32(a[i]) * b[i]);
    return int32(sum);
}
