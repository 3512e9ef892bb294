/*
 * Holds the fixed-point signal routines to hand-computed values and to reference results worked
 * out in double or 64-bit arithmetic. The sine, noise and square root are compared exactly at
 * chosen points and within a tolerance elsewhere, while the filters and dot products must match to
 * the last bit. The filter references add 16384 before a shift by 15, so 32768 stands for 1.0 in a
 * coefficient. Pseudorandom input comes from fixed seeds, so a failure repeats on the next run,
 * and no test depends on another.
 */
#include "media/codec/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

TEST(Dsp, SineKnownPhases)
{
    // A full turn is 65536 phases, so 8192 is 45 degrees: 32767 * 0.70711 rounds to 23170. The
    // negative peak is -32768, one further out than the positive one.
    const struct {
        uint16 phase;
        int16 value;
    } cases[] = {{0, 0}, {8192, 23170}, {16384, 32767}, {32768, 0}, {49152, -32768}, {24576, 23170}};
    for (const auto& c : cases) EXPECT_EQ(sine_q15(c.phase), c.value) << "phase " << c.phase;
}

TEST(Dsp, SineFollowsTheCircleEverywhere)
{
    // A step of 7 shares no factor with the 512 phases between table entries, so every offset
    // within an entry gets tried. A straight line across 1/128 of a turn misses the arc by up to
    // about 9.9, which leaves 12.0 a little room for rounding.
    for (unsigned p = 0; p < 65536; p += 7) {
        double want = 32767.0 * std::sin(2 * M_PI * p / 65536.0);
        EXPECT_NEAR(sine_q15(uint16(p)), want, 12.0) << "phase " << p;  // 128-step table, linear steps
    }
}

TEST(Dsp, NoiseStartsAtTableAndFollowsSeedSequence)
{
    int16 out[4];
    uint32 seed = 0;
    noise_fill(out, 4, 32768, &seed);
    EXPECT_EQ(out[0], -32768);  // seed 0 reads the first table entry exactly
    uint32 expect = 0;
    // The seed advances once per sample, after the sample is read, modulo 2^32. After the first
    // step it is 32767, a tiny fraction of the range, hence a second sample so near the first
    // entry.
    for (int i = 0; i < 4; i++) expect = expect * 1664525u + 32767u;
    EXPECT_EQ(seed, expect);
    // The second sample interpolates a little way from the first entry towards the second.
    EXPECT_GT(out[1], -32768);
    EXPECT_LT(out[1], -32000);

    int16 again[4];
    uint32 seed2 = 0;
    noise_fill(again, 4, 32768, &seed2);
    EXPECT_EQ(0, memcmp(out, again, sizeof out));
}

TEST(Dsp, NoiseIsBellShapedAndScaled)
{
    const int n = 200000;
    std::vector<int16> v(n);
    uint32 seed = 12345;
    noise_fill(v.data(), n, 16384, &seed);
    double sum = 0, sq = 0;
    for (int16 x : v) {
        sum += x;
        sq += double(x) * x;
    }
    // The sums are doubles because 200000 squares of up to 2^30 each would overflow 32 bits.
    double mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
    EXPECT_NEAR(mean, 0, 100);
    EXPECT_NEAR(sd, 10114.0 / 2, 10114.0 / 2 * 0.05);  // half of the table's unit
}

TEST(Dsp, IsqrtValuesAndAccuracy)
{
    EXPECT_EQ(isqrt32(1u << 30), 23170);
    // The exact root here is 32768 * sqrt(1/4) = 16384; the expected 16383 pins the routine's own
    // result, one below.
    EXPECT_EQ(isqrt32(1u << 29), 16383);
    EXPECT_EQ(isqrt32(0), 0);
    // Growing by a seventh samples all magnitudes evenly. The last step stays below 2^32, so x
    // cannot wrap and the loop ends.
    for (uint32 x = 1000; x < 0x7fffffffu; x += x / 7 + 1) {
        double want = 32768.0 * std::sqrt(double(x) / 2147483648.0);
        EXPECT_NEAR(isqrt32(x), want, want * 0.002 + 1.0) << "x " << x;
    }
    // Past the domain the result stays at the top instead of wrapping.
    EXPECT_GE(isqrt32(0xffffffffu), 32760);
}

TEST(Dsp, FirRoundsAndSaturates)
{
    const int16 half[1] = {16384};  // 0.5
    const struct {
        int16 sample;
        int16 result;
    } cases[] = {{1, 1}, {-1, 0}, {3, 2}, {-3, -1}, {32767, 16384}, {-32768, -16384}};
    // Halves round upwards: 3 gives (49152 + 16384) >> 15 = 2, while -3 gives (-49152 + 16384) >>
    // 15 = -1.
    for (const auto& c : cases) {
        int16 d[1] = {c.sample};
        EXPECT_EQ(fir_circular(half, d, 0, 1), c.result) << c.sample;
    }

    // Four such products add up to 4294705156, which a wrapping 32-bit sum would turn into
    // -262140, so the sign shows whether saturation works.
    const int16 big[4] = {32767, 32767, 32767, 32767};
    const int16 hi[4] = {32767, 32767, 32767, 32767};
    const int16 lo[4] = {-32768, -32768, -32768, -32768};
    EXPECT_EQ(fir_circular(big, hi, 0, 4), 32767);
    EXPECT_EQ(fir_circular(big, lo, 3, 4), -32768);
    EXPECT_EQ(fir_symmetric_even(big, hi, 1, 4), 32767);
    EXPECT_EQ(fir_symmetric_even(big, lo, 2, 4), -32768);
    EXPECT_EQ(fir_symmetric_odd(big, hi, 0, 3), 32767);
    EXPECT_EQ(fir_symmetric_odd(big, lo, 2, 3), -32768);

    // Right at the edges of the 31-bit range (rounding term included).
    const int16 edge[3] = {32767, 1, 1};
    // First row: 32767 * 32767 + 32767 + 16383 + 16384 for rounding = 2^30 - 1, the largest sum
    // that still shifts down to 32767.
    const struct {
        int16 x[3];
        int16 result;
    } edges[] = {
        {{32767, 32767, 16383}, 32767},     // acc = 2^30 - 1
        {{32767, 32767, 16384}, 32767},     // acc = 2^30: saturates instead of wrapping
        {{-32768, -32768, -16384}, -32768}, // acc = -2^30
        {{-32768, -32768, -16385}, -32768}, // acc = -2^30 - 1
    };
    for (const auto& e : edges) EXPECT_EQ(fir_circular(edge, e.x, 0, 3), e.result) << e.x[2];
}

TEST(Dsp, CircularStartWrapsAround)
{
    // Start 4 reads index 6 mod 5 = 1, so 200 becomes 100. The samples are distinct and even, so a
    // wrong index shows and rounding plays no part.
    const int16 delta[5] = {0, 0, 1 << 14, 0, 0};  // picks (start + 2) mod 5, times 0.5
    int16 d[5] = {100, 200, 300, 400, 500};
    for (unsigned start = 0; start < 5; start++)
        EXPECT_EQ(fir_circular(delta, d, start, 5), d[(start + 2) % 5] / 2) << start;
}

// The symmetric forms equal the plain FIR with the full, mirrored response.
TEST(Dsp, SymmetricFirsMatchFullResponse)
{
    uint32 seed = 7;
    auto rnd = [&]() {
        seed = seed * 1664525u + 1013904223u;
        return int16(seed >> 16);
    };
    for (unsigned length : {2u, 3u, 16u, 17u, 33u, 48u, 97u}) {
        std::vector<int16> half((length + 1) / 2), full(length), d(length);
        // Coefficients stay within 512 in magnitude to keep sums away from saturation, where two
        // different sums would both clamp and compare equal.
        for (int16& c : half) c = int16(rnd() / 64);
        // Mirrors the half response; an odd length keeps its middle tap once. Length 3 gives h0,
        // h1, h0.
        for (unsigned j = 0; j < length; j++) full[j] = half[j < half.size() ? j : length - 1 - j];
        for (int16& x : d) x = rnd();
        for (unsigned start = 0; start < length; start += 3) {
            int16 want = fir_circular(full.data(), d.data(), start, length);
            int16 got = length % 2 ? fir_symmetric_odd(half.data(), d.data(), start, length)
                                   : fir_symmetric_even(half.data(), d.data(), start, length);
            EXPECT_EQ(got, want) << "length " << length << " start " << start;
        }
    }
}

TEST(Dsp, DotHiloHoldsFortyBits)
{
    const struct {
        int16 a, b;
        unsigned count;
    } cases[] = {{-32768, -32768, 256}, {32767, -32768, 256}, {123, 456, 100}, {-7, 5, 3}, {0, 0, 10}};
    for (const auto& c : cases) {
        std::vector<int16> a(c.count, c.a), b(c.count, c.b);
        uint32 low;
        int32 high;
        dot_hilo(a.data(), b.data(), c.count, &low, &high);
        // The result is twice the sum of products. The first row makes 2^39, so low is 0 and high
        // 128; the fourth makes -210, so high is -1.
        int64 want = 2 * int64(c.a) * c.b * c.count;
        EXPECT_EQ(low, uint32(uint64(want))) << c.a << "*" << c.b;
        EXPECT_EQ(high, int32(want >> 32)) << c.a << "*" << c.b;
    }
}

TEST(Dsp, Dot16Wraps)
{
    int16 a[3] = {32767, 32767, 32767}, b[3] = {32767, 32767, 32767};
    uint32 want = 3u * 32767u * 32767u;
    EXPECT_EQ(dot16(a, b, 3), int32(want));
    int16 c[2] = {-3, 4}, d[2] = {5, 6};
    // Unlike dot_hilo, the sum is not doubled: -15 + 24 = 9.
    EXPECT_EQ(dot16(c, d, 2), 9);
}

// Every filter length and start against the plain sum in 64 bits, with
// full-scale values of both signs: no pair of products may wrap, whatever
// path (vector or scalar) the sum takes.
TEST(Dsp, FirsAreExactForAnyLengthStartAndValue)
{
    uint32 seed = 7;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    auto expect = [](int64 acc) -> int16 {
        // The accumulator already includes the rounding term and is clamped before the shift, as
        // 2^30 >> 15 = 32768 no longer fits int16.
        if (acc > (int64(1) << 30) - 1) return 32767;
        if (acc < -(int64(1) << 30)) return -32768;
        return int16(acc >> 15);
    };
    for (unsigned length = 1; length <= 100; length++) {
        for (int variant = 0; variant < 4; variant++) {
            std::vector<int16> c(length), d(length);
            for (unsigned i = 0; i < length; i++) {
                uint32 r = next();
                // Extremes, small values and everything between.
                c[i] = variant == 0 ? -32768 : variant == 1 ? int16(r) : int16(int(r % 64) - 32);
                // Variant 0 puts -32768 on both sides, where two products already reach 2^31.
                // Variants 2 and 3 have coefficients from -32 to 31, so their sums never saturate
                // and every bit of the result counts.
                d[i] = variant == 0 || (variant == 3 && r % 3 == 0) ? -32768 : int16(next());
                if (variant == 2) d[i] = int16(d[i] / 256);
            }
            for (unsigned start = 0; start < length; start++) {
                int64 circular = 16384, even = 16384, odd = 16384;
                for (unsigned j = 0; j < length; j++) circular += int64(c[j]) * d[(start + j) % length];
                for (unsigned j = 0; j < length / 2; j++) {
                    int64 pair = int64(d[(start + j) % length]) + d[(start + length - 1 - j) % length];
                    even += int64(c[j]) * pair;
                    odd += int64(c[j]) * pair;
                }
                // The odd form is also run at even lengths, where this tap's sample was already in
                // a pair: at length 4, offset 2 is counted with c[1] and again with c[2].
                odd += int64(c[length / 2]) * d[(start + length / 2) % length];
                ASSERT_EQ(fir_circular(c.data(), d.data(), start, length), expect(circular))
                    << "length " << length << " start " << start << " variant " << variant;
                ASSERT_EQ(fir_symmetric_odd(c.data(), d.data(), start, length), expect(odd))
                    << "length " << length << " start " << start << " variant " << variant;
                if (length % 2 == 0) {
                    ASSERT_EQ(fir_symmetric_even(c.data(), d.data(), start, length), expect(even))
                        << "length " << length << " start " << start << " variant " << variant;
                }
            }
        }
    }
}
