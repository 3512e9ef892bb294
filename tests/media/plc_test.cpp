#include "media/codec/plc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double RATE = 8000;

double sine_at(double freq, double amplitude, unsigned i)
{
    return amplitude * std::sin(2 * M_PI * freq * i / RATE);
}

// Runs an 8 kHz signal through the concealment (each sample as both members
// of a pair); samples in [lossFrom, lossTo) are missing.
std::vector<int16> run(const std::vector<int16>& in, unsigned lossFrom, unsigned lossTo, plc_state* s = nullptr)
{
    plc_state local;
    if (!s) s = &local;
    plc_init(s);
    std::vector<int16> out(in.size());
    for (unsigned i = 0; i < in.size(); i++) {
        int16 second;  // the caller of an 8 kHz stream uses the first result only
        out[i] = i >= lossFrom && i < lossTo ? plc_conceal_sample(s, &second) : plc_add_sample(s, in[i], in[i], &second);
    }
    return out;
}

std::vector<int16> sine(double freq, double amplitude, unsigned n)
{
    std::vector<int16> v(n);
    for (unsigned i = 0; i < n; i++) v[i] = int16(std::lround(sine_at(freq, amplitude, i)));
    return v;
}

// Positions of upward zero crossings, interpolated between samples.
std::vector<double> crossings(const std::vector<int16>& v, unsigned from, unsigned to)
{
    std::vector<double> c;
    for (unsigned i = from + 1; i < to; i++)
        if (v[i - 1] < 0 && v[i] >= 0) c.push_back(i - 1 + double(-v[i - 1]) / (v[i] - v[i - 1]));
    return c;
}

double rms(const std::vector<int16>& v, unsigned from, unsigned to)
{
    double s = 0;
    for (unsigned i = from; i < to; i++) s += double(v[i]) * v[i];
    return std::sqrt(s / (to - from));
}

}  // namespace

TEST(Plc, ReceivedAudioPassesUnchanged)
{
    auto in = sine(440, 12000, 4000);
    EXPECT_EQ(run(in, 0, 0), in);
}

TEST(Plc, ToneContinuesAtItsPitch)
{
    const unsigned loss = 8000, n = 480;   // 60 ms
    auto in = sine(200, 10000, loss + n + 800);
    auto out = run(in, loss, loss + n);
    auto c = crossings(out, loss, loss + n);
    ASSERT_GE(c.size(), 10u);
    for (size_t i = 1; i < c.size(); i++) EXPECT_NEAR(c[i] - c[i - 1], 40.0, 1.0) << "period " << i;
    // It continues the tone where it left off, at about the same level.
    double err = 0;
    for (unsigned i = loss; i < loss + 160; i++) err += std::pow(out[i] - in[i], 2);
    EXPECT_LT(std::sqrt(err / 160), 0.15 * 10000 / std::sqrt(2.0));
    EXPECT_GT(rms(out, loss + n - 80, loss + n), 0.7 * 10000 / std::sqrt(2.0)) << "decays only slowly";
    // After the loss the received signal takes over within about 80 samples.
    for (unsigned i = loss + n + 90; i < out.size(); i++) ASSERT_EQ(out[i], in[i]) << i;
}

TEST(Plc, FractionalPitchMakesSomePeriodsLonger)
{
    // A period of 60.25 samples: every fourth concealed period is 61 long.
    const double period = 60.25;
    const unsigned loss = 8000, n = 1200;
    auto in = sine(RATE / period, 10000, loss + n);
    auto out = run(in, loss, loss + n);
    auto c = crossings(out, loss + 100, loss + n - 100);
    ASSERT_GE(c.size(), 12u);
    double mean = (c.back() - c.front()) / (c.size() - 1);
    EXPECT_NEAR(mean, period, 0.1);
}

TEST(Plc, LongLossFadesToSilence)
{
    const unsigned loss = 8000, n = 2400;  // 300 ms
    auto in = sine(300, 12000, loss + n + 400);
    auto out = run(in, loss, loss + n);
    EXPECT_GT(rms(out, loss + 700, loss + 800), 0.5 * 12000 / std::sqrt(2.0)) << "full level for about 800";
    EXPECT_LT(rms(out, loss + 1300, loss + 1400), rms(out, loss + 900, loss + 1000)) << "then fading";
    for (unsigned i = loss + 1640; i < loss + n; i++) ASSERT_EQ(out[i], 0) << i;
    // The received audio fades back in over about 80 samples.
    EXPECT_LT(std::abs(out[loss + n]), 600);
    for (unsigned i = loss + n + 90; i < out.size(); i++) ASSERT_EQ(out[i], in[i]) << i;
}

// The pitch search can settle on lags from 38 to 121 samples; the period
// buffers must hold the longest (run under the address sanitizer).
TEST(Plc, PitchRangeEdges)
{
    unsigned longest = 0, shortest = 1000;
    for (double period : {40.0, 41.3, 80.5, 119.7, 120.0, 120.6, 121.0, 121.4, 125.0}) {
        // A pulse-like signal with clear periodicity at the given lag.
        std::vector<int16> in(8000 + 800);
        for (unsigned i = 0; i < in.size(); i++) {
            double ph = std::fmod(i / period, 1.0);
            in[i] = int16(std::lround(9000 * std::sin(2 * M_PI * ph) + 3000 * std::sin(4 * M_PI * ph)));
        }
        plc_state s;
        auto out = run(in, 8000, 8800, &s);
        EXPECT_GT(rms(out, 8000, 8400), 1000) << period;
        longest = std::max(longest, s.lag);
        shortest = std::min(shortest, s.lag);
        auto c = crossings(out, 8000, 8800);
        if (period <= 121.5 && c.size() >= 3) {
            EXPECT_NEAR((c.back() - c.front()) / (c.size() - 1), period, 1.0) << period;
        }
    }
    EXPECT_EQ(longest, PLC_MAX_LAG) << "the longest lag was reached";
    EXPECT_LE(shortest, 41u);
}

// A new loss within the fade back into received audio continues the earlier
// concealment rather than analysing the half-restored history again.
TEST(Plc, LossDuringCrossFadeContinuesConcealment)
{
    const unsigned loss = 8000;
    auto in = sine(200, 10000, loss + 1000);
    plc_state s;
    plc_init(&s);
    std::vector<int16> out;
    for (unsigned i = 0; i < in.size(); i++) {
        int16 second;
        bool lost = (i >= loss && i < loss + 160) || (i >= loss + 200 && i < loss + 360);
        out.push_back(lost ? plc_conceal_sample(&s, &second) : plc_add_sample(&s, in[i], in[i], &second));
        if (i == loss + 220) {
            EXPECT_TRUE(s.inConcealment);
        }
    }
    auto c = crossings(out, loss, loss + 360);
    for (size_t i = 1; i < c.size(); i++) EXPECT_NEAR(c[i] - c[i - 1], 40.0, 1.5);
}

TEST(Plc, NoiseIsConcealedAsNoiseAtAModestLevel)
{
    std::vector<int16> in(8000 + 800);
    uint32 x = 1;
    for (int16& v : in) {
        x = x * 1103515245u + 12345u;
        v = int16(int32(x >> 16) % 6000 - 3000);
    }
    auto out = run(in, 8000, 8800);
    double level = rms(in, 7000, 8000), concealed = rms(out, 8000, 8400);
    EXPECT_GT(concealed, 0.05 * level) << "not silence";
    EXPECT_LT(concealed, 1.5 * level) << "not louder than the signal";
}

// At 16 kHz both members carry their own samples; the second is concealed
// with the first one's pitch.
TEST(Plc, SecondMemberFollowsItsOwnSignal)
{
    plc_state s;
    plc_init(&s);
    const unsigned pairs = 4000, lost = 320;
    std::vector<int16> first, second;
    for (unsigned i = 0; i < pairs + lost; i++) {
        int16 a = int16(std::lround(sine_at(100, 8000, 2 * i))), b = int16(std::lround(sine_at(100, 8000, 2 * i + 1)));
        int16 o2;
        int16 o1 = i < pairs ? plc_add_sample(&s, a, b, &o2) : plc_conceal_sample(&s, &o2);
        first.push_back(o1);
        second.push_back(o2);
    }
    // The two members stay one 16 kHz sample apart: nearly equal, the
    // second slightly ahead on a rising slope.
    double diff = 0;
    for (unsigned i = pairs; i < pairs + 160; i++) diff += std::abs(first[i] - second[i]);
    EXPECT_LT(diff / 160, 400);
    EXPECT_GT(rms(second, pairs, pairs + 160), 3000);
}
