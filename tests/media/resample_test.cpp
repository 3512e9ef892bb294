/*
 * Measures the sample-rate converters from the outside, with tones, impulses and streams cut into
 * pieces. The tone tests generate a sine, convert it with a fresh state, and then compare its
 * fitted level, or the power of what is left over, with a limit in decibels. One table of ratios
 * serves both directions, with its two group sizes swapped for interpolation. A state is
 * initialised with its mode before use and then carries the stream from call to call, which the
 * test in pieces relies on.
 */
#include "media/codec/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<int16> tone(double freq, double rate, unsigned n, double amplitude)
{
    std::vector<int16> v(n);
    for (unsigned i = 0; i < n; i++) v[i] = int16(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
    return v;
}

// Amplitude of the component at freq, fitted over samples [from, to).
double level(const std::vector<int16>& v, double freq, double rate, unsigned from, unsigned to)
{
    // Correlating with a cosine and a sine makes the result independent of the phase the filters
    // add. A sine of amplitude A over N samples gives b of about A * N / 2, hence the factor 2 / N
    // at the end. The fit is exact over whole periods: 1000 Hz at 16000 Hz over samples 1000 to
    // 15000 is 875 periods of 16.
    double a = 0, b = 0;
    for (unsigned i = from; i < to; i++) {
        a += v[i] * std::cos(2 * M_PI * freq * i / rate);
        b += v[i] * std::sin(2 * M_PI * freq * i / rate);
    }
    return 2 * std::hypot(a, b) / (to - from);
}

double rms(const std::vector<int16>& v, unsigned from, unsigned to)
{
    double s = 0;
    for (unsigned i = from; i < to; i++) s += double(v[i]) * v[i];
    return std::sqrt(s / (to - from));
}

double db(double ratio)
{
    // For amplitudes, -40 dB is a ratio of 0.01, and 0.5 dB is about 6 percent.
    return 20 * std::log10(ratio);
}

// Everything in [from, to) that is not the tone at freq (images, aliases,
// timing errors between output phases), relative to the tone's amplitude.
double residue_db(const std::vector<int16>& v, double freq, double rate, unsigned from, unsigned to)
{
    double a = 0, b = 0;
    for (unsigned i = from; i < to; i++) {
        a += v[i] * std::cos(2 * M_PI * freq * i / rate);
        b += v[i] * std::sin(2 * M_PI * freq * i / rate);
    }
    a *= 2.0 / (to - from);
    b *= 2.0 / (to - from);
    double residue = 0;
    for (unsigned i = from; i < to; i++) {
        double fit = a * std::cos(2 * M_PI * freq * i / rate) + b * std::sin(2 * M_PI * freq * i / rate);
        residue += (v[i] - fit) * (v[i] - fit);
    }
    // The residue is an RMS value, so the fitted amplitude is divided by the square root of 2 to
    // compare like with like. For a tone of 12000, about 8485 RMS, a limit of -40 dB allows an
    // error of about 85 RMS.
    return db(std::sqrt(residue / (to - from)) / (std::hypot(a, b) / std::sqrt(2.0)));
}

struct Ratio {
    uint16 mode;
    // Named for decimation: in counts samples at the higher rate, out at the lower one.
    unsigned in, out;   // samples per group
};
const Ratio ratios[] = {
    {RESAMPLE_2, 2, 1}, {RESAMPLE_3, 3, 1}, {RESAMPLE_4, 4, 1}, {RESAMPLE_6, 6, 1},
    {RESAMPLE_3_2, 3, 2}, {RESAMPLE_4_3, 4, 3}, {RESAMPLE_8_3, 8, 3},
};

std::vector<int16> down(uint16 mode, const std::vector<int16>& in, unsigned groupIn, unsigned groupOut)
{
    resample_down_state s;
    resample_down_init(&s, mode);
    // Dividing first drops an incomplete last group. For 8:3, 48000 samples are 6000 groups and
    // give 18000 outputs.
    unsigned outCount = unsigned(in.size()) / groupIn * groupOut;
    std::vector<int16> out(outCount);
    // The count passed here is of outputs wanted, and the result is the inputs consumed;
    // resample_up works the other way, taking the input count and returning the outputs made.
    unsigned used = resample_down(&s, in.data(), outCount, out.data());
    EXPECT_EQ(used, outCount / groupOut * groupIn);
    return out;
}

std::vector<int16> up(uint16 mode, const std::vector<int16>& in, unsigned groupIn, unsigned groupOut)
{
    resample_up_state s;
    resample_up_init(&s, mode);
    // The buffer has room for whole groups only, while the whole input is handed over, so callers
    // pass a multiple of groupIn.
    std::vector<int16> out(in.size() / groupIn * groupOut);
    unsigned made = resample_up(&s, in.data(), unsigned(in.size()), out.data());
    EXPECT_EQ(made, out.size());
    return out;
}

}  // namespace

TEST(Resample, ModeOfRatio)
{
    EXPECT_EQ(resample_mode_of_ratio(2), RESAMPLE_2);
    EXPECT_EQ(resample_mode_of_ratio(3), RESAMPLE_3);
    EXPECT_EQ(resample_mode_of_ratio(4), RESAMPLE_4);
    EXPECT_EQ(resample_mode_of_ratio(6), RESAMPLE_6);
    EXPECT_EQ(resample_mode_of_ratio(5), -1);
}

// The path an 8 kHz codec takes to a 16 kHz device and back.
TEST(Resample, EightToSixteenAndBackKeepsToneLevel)
{
    auto in = tone(1000, 8000, 8000, 10000);
    auto wide = up(RESAMPLE_2, in, 1, 2);
    ASSERT_EQ(wide.size(), 16000u);
    // The window leaves out 1000 samples at each end, so that the filter's start from an empty
    // history does not count.
    EXPECT_LT(std::fabs(db(level(wide, 1000, 16000, 1000, 15000) / 10000)), 0.5);
    // The image of the tone at 7 kHz is filtered out.
    EXPECT_LT(db(level(wide, 7000, 16000, 1000, 15000) / 10000), -40);

    auto back = down(RESAMPLE_2, wide, 2, 1);
    ASSERT_EQ(back.size(), 8000u);
    EXPECT_LT(std::fabs(db(level(back, 1000, 8000, 500, 7500) / 10000)), 0.5);
}

TEST(Resample, SixteenToEightRejectsToneAboveNewNyquist)
{
    for (double f : {4500.0, 5000.0, 6000.0, 7000.0}) {
        auto in = tone(f, 16000, 16000, 16000);
        auto out = down(RESAMPLE_2, in, 2, 1);
        // A tone above 4000 Hz would fold back to another frequency, 5000 Hz to 3000 for example.
        // The RMS of the whole output catches it wherever it lands.
        EXPECT_LT(db(rms(out, 200, 7800) / rms(in, 200, 15800)), -40) << f << " Hz";
    }
}

// Every decimator keeps a pass-band tone and rejects one between the output's
// Nyquist frequency and the input's.
TEST(Resample, AllDecimatorsPassAndReject)
{
    const double inRate = 48000;
    for (const Ratio& r : ratios) {
        double outRate = inRate * r.out / r.in;
        double nyquist = outRate / 2;
        auto pass = tone(0.3 * nyquist, inRate, 48000, 12000);
        auto outPass = down(r.mode, pass, r.in, r.out);
        unsigned n = unsigned(outPass.size());
        EXPECT_LT(std::fabs(db(level(outPass, 0.3 * nyquist, outRate, n / 10, n - n / 10) / 12000)), 0.5)
            << "mode " << r.mode;
        EXPECT_LT(residue_db(outPass, 0.3 * nyquist, outRate, n / 10, n - n / 10), -40) << "mode " << r.mode;

        for (double k : {1.25, 1.6}) {
            // The input cannot carry a tone at or above 24000 Hz. For 3:2 the output's Nyquist
            // frequency is 16000, so 1.25 gives a usable 20000 but 1.6 would give 25600 and is
            // skipped.
            if (k * nyquist >= inRate / 2) continue;
            auto stop = tone(k * nyquist, inRate, 48000, 12000);
            auto outStop = down(r.mode, stop, r.in, r.out);
            EXPECT_LT(db(rms(outStop, n / 10, n - n / 10) / rms(stop, 1000, 47000)), -40)
                << "mode " << r.mode << " at " << k << " x Nyquist";
        }
    }
}

// Every interpolator keeps a tone and suppresses its images.
TEST(Resample, AllInterpolatorsKeepToneWithoutImages)
{
    const double inRate = 8000;
    for (const Ratio& r : ratios) {
        // Interpolation runs the ratio the other way round.
        double outRate = inRate * r.in / r.out;
        double f = 0.25 * inRate / 2;
        auto in = tone(f, inRate, 24000, 12000);
        // With the groups swapped, RESAMPLE_3_2 makes 3 samples from 2, and 24000 inputs become
        // 36000.
        auto out = up(r.mode, in, r.out, r.in);
        unsigned n = unsigned(out.size());
        double kept = level(out, f, outRate, n / 10, n - n / 10);
        EXPECT_LT(std::fabs(db(kept / 12000)), 0.5) << "mode " << r.mode;
        EXPECT_LT(residue_db(out, f, outRate, n / 10, n - n / 10), -40) << "mode " << r.mode;
    }
}

// The integer-ratio paths in impulse responses: mode 0 shows its filters.
TEST(Resample, ModeZeroImpulseResponses)
{
    const int16 phase0[16] = {143, -358, 756, -1321, 1975, -2591, 3032, 29511, 3032, -2591, 1975, -1321, 756, -358, 143, 0};
    const int16 halfStored[8] = {82, -103, 62, 197, -893, 2385, -5735, 20393};
    // The impulse is 32767, just under 1.0 in 15-bit fixed point, so large coefficients come out
    // one lower after rounding: 29511 gives 29510, while 143 stays 143.
    auto scaled = [](int c) { return int16((int64(c) * 32767 + 16384) >> 15); };

    std::vector<int16> impulse(16, 0);
    impulse[0] = 32767;
    auto out = up(RESAMPLE_2, impulse, 1, 2);
    for (unsigned n = 0; n < 16; n++) {
        // The odd-phase filter is symmetric with 16 taps, of which 8 are stored; the index is the
        // smaller of n and 15 - n.
        int full = halfStored[15 - n < 8 ? 15 - n : n];
        // The newest input meets the last coefficient, so the impulse walks through the table
        // backwards and the peak at index 7 appears at n = 8.
        EXPECT_EQ(out[2 * n], scaled(phase0[15 - n])) << n;
        EXPECT_EQ(out[2 * n + 1], scaled(full)) << n;
    }

    const int16 dec[17] = {-33, 41, 72, -51, -179, 30, 378, 101, -661, -449, 987, 1197, -1295, -2874, 1515, 10215, 14785};
    // Mirrors the 17 stored values into 33 taps around index 16; tap(20) is dec[12].
    auto tap = [&](int k) { return dec[k < 17 ? k : 32 - k]; };
    // Each output advances by two inputs, so an impulse at 0 meets only the even taps and one at 1
    // only the odd ones; both are needed to cover all 33.
    for (unsigned at : {0u, 1u}) {
        std::vector<int16> in(40, 0);
        in[at] = 32767;
        auto o = down(RESAMPLE_2, in, 2, 1);
        // Output o follows input 2o; the impulse then sits 2o - at samples back.
        for (unsigned k = 0; k < 17; k++) {
            int back = int(2 * k) - int(at);
            // With the impulse at 1, output 0 gives back = -1: the impulse has not arrived yet.
            if (back < 0 || back > 32) continue;
            EXPECT_EQ(o[k], scaled(tap(32 - back))) << "impulse " << at << " output " << k;
        }
    }
}

TEST(Resample, PiecesGiveTheSameStream)
{
    auto in = tone(700, 8000, 960, 20000);
    for (const Ratio& r : ratios) {
        // Down: one call for 96 groups, or calls of 48 groups each.
        resample_down_state a, b;
        resample_down_init(&a, r.mode);
        resample_down_init(&b, r.mode);
        unsigned groups = unsigned(in.size()) / r.in;
        std::vector<int16> oa(groups * r.out), ob(groups * r.out);
        resample_down(&a, in.data(), groups * r.out, oa.data());
        unsigned half = groups / 2;
        unsigned used = resample_down(&b, in.data(), half * r.out, ob.data());
        // The second call resumes at the input the first one reported as consumed. The outputs
        // match exactly only if the state keeps the filter history across the seam.
        resample_down(&b, in.data() + used, (groups - half) * r.out, ob.data() + half * r.out);
        EXPECT_EQ(oa, ob) << "down mode " << r.mode;

        // Up: 160 samples at once or in pieces of 80 (fitting the group).
        resample_up_state c, d;
        resample_up_init(&c, r.mode);
        resample_up_init(&d, r.mode);
        unsigned count = 480 / r.out * r.out;
        std::vector<int16> uc(count / r.out * r.in), ud(count / r.out * r.in);
        resample_up(&c, in.data(), count, uc.data());
        // Rounded down to whole groups; for the ratios listed, count is 480 and piece 240.
        unsigned piece = count / 2 / r.out * r.out;
        unsigned made = resample_up(&d, in.data(), piece, ud.data());
        resample_up(&d, in.data() + piece, count - piece, ud.data() + made);
        EXPECT_EQ(uc, ud) << "up mode " << r.mode;
    }
}

TEST(Resample, UnknownModeDoesNothing)
{
    resample_down_state s;
    // The state is an uninitialised local, so even with an unknown mode the init call has to leave
    // it such that converting returns 0 and writes nothing.
    resample_down_init(&s, 9);
    int16 in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {};
    EXPECT_EQ(resample_down(&s, in, 4, out), 0u);
    resample_up_state u;
    resample_up_init(&u, 9);
    EXPECT_EQ(resample_up(&u, in, 4, out), 0u);
    for (int16 x : out) EXPECT_EQ(x, 0);
}
