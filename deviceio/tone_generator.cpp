/*
 * Turns a queue of tone segments into samples with two phase accumulators, one per frequency. Play
 * fills the table and starts a segment; Generate counts its time down, in units of 1/16 ms at
 * either rate, and NextSegment then moves on, repeats or ends. The latest tone sample, kept in
 * last, links these steps: while it is not zero the waveform runs on past its on-phase to the next
 * zero crossing, which avoids a click.
 */
#include "deviceio/tone_generator.h"

#include <stdlib.h>
#include <string.h>

#include "media/codec/dsp.h"

namespace {

constexpr unsigned INITIAL_SEGMENTS = 16;
constexpr uint32 PHASE_PER_HZ = 268435;     // about 2^32 / 16000

// 32768 * 2^(k/16), rounded, k = 0..16.
const int32 OCTAVE[17] = {32768, 34219, 35734, 37316, 38968, 40693, 42495, 44376, 46341,
                          48393, 50535, 52773, 55109, 57549, 60097, 62757, 65536};

// Gain of a negative level x (1/256 dB), 6 dB per octave.
uint32 gain(int32 x)
{
    // y is about x / 1536 in 16.16 fixed point: its negated floor n counts halvings, its fraction
    // picks and interpolates an OCTAVE entry. For x = -1536 (-6 dB), y = -65537, n = 2, k = 15, f
    // = 4095 and g = 65535, giving 16384, one half.
    int32 y = x * 42 + ((x * 21846) >> 15);
    int32 n = -(y >> 16);
    if (n > 15) return 0;
    int32 k = (y >> 12) & 15;
    int32 f = y & 4095;
    int32 g = OCTAVE[k] + ((f * 16 * (OCTAVE[k + 1] - OCTAVE[k])) >> 16);
    return uint32(((int64(32768 >> n) * g) + 16384) >> 15);
}

// The shared Q15 sine table, copied at start-up so that the steady part of a
// tone runs without a call per sample; the interpolation is the same, so the
// samples are the same.
struct SineTable {
    int32 v[129];
    SineTable()
    {
        for (unsigned k = 0; k < 128; k++) v[k] = sine_q15(uint16(k << 9));
        // Repeats the first entry so that interpolation from k = 127 wraps round the cycle.
        v[128] = v[0];
    }
};
const SineTable sine;

inline int32 fast_sine(uint32 phase)
{
    unsigned k = (phase >> 9) & 127;
    int32 f = int32(phase & 511) * 128;
    int32 a = sine.v[k];
    return int16(a + (((sine.v[k + 1] - a) * f) >> 16));
}

}  // namespace

uint32 tone_level_amplitude(int level)
{
    if (level < -30207) return 0;
    if (level >= 2560) return 32768;
    return gain(level - 2560);
}

uint32 tone_modulation_amplitude(int difference)
{
    if (difference < -31231) return 0;
    if (difference >= 1536) return 32768;
    // Equal levels give gain(-1536) = 16384, half depth; p1 being 6 dB higher gives full depth.
    return gain(difference - 1536);
}

ToneGenerator::ToneGenerator()
    : state(), flags(0), table(static_cast<ToneSegment*>(calloc(INITIAL_SEGMENTS, sizeof(ToneSegment)))),
      capacity(INITIAL_SEGMENTS), count(0)
{
}

ToneGenerator::~ToneGenerator()
{
    free(table);
}

void ToneGenerator::Clear()
{
    state.last = 0;
    state.on = false;
    state.remaining = 0;
    state.phaseA = state.phaseB = 0;
}

unsigned ToneGenerator::Play(unsigned newFlags, unsigned n, const ToneSegment* segments)
{
    if (!segments) n = 0;
    // A stopped or repeating sequence, or one with other flags, is not extended but dropped at
    // once, even when no new segments come.
    if (Active() && newFlags == flags && !(flags & TONE_REPEAT) && state.index < count) {
        // A queue (DTMF digits): the current segment and those behind it
        // move to the front, the new ones go behind them.
        memmove(table, table + state.index, (count - state.index) * sizeof(ToneSegment));
        count -= state.index;
        state.index = 0;
    }
    else {
        Clear();
        count = 0;
        state.index = 0;
    }
    if (n > MAX_SEGMENTS - count) n = MAX_SEGMENTS - count;
    if (count + n > capacity) {
        unsigned bigger = capacity;
        while (bigger < count + n) bigger *= 2;
        ToneSegment* t = static_cast<ToneSegment*>(realloc(table, bigger * sizeof(ToneSegment)));
        // The old table survives a failed realloc: an extended queue plays on, while a replaced
        // sequence is already cleared and leaves the generator idle.
        if (!t) return 0;
        table = t;
        capacity = bigger;
    }
    flags = newFlags;
    memcpy(table + count, segments, n * sizeof(ToneSegment));
    count += n;
    if (!Active() && count) {
        state.index = 0;
        StartSegment();
    }
    return n;
}

void ToneGenerator::Stop(bool finish)
{
    // An index at count marks the sequence as over, so even a repeating one does not restart. The
    // remaining of 1 below is no duration; it keeps the generator active until the waveform
    // crosses zero.
    state.index = count;
    state.on = false;
    if (finish && state.last != 0)
        state.remaining = 1;
    else
        Clear();
}

void ToneGenerator::DropFinishing()
{
    if (Active() && !state.on && state.index >= count) Clear();
}

void ToneGenerator::StartSegment()
{
    const ToneSegment& s = table[state.index];
    state.on = s.on != 0;
    // A segment without on time is a pause and starts with its off time; 100 ms become 1600 units.
    // The phases are not reset here, so a still running waveform continues from where it is.
    state.remaining = uint32(s.on ? s.on : s.off) * 16;
    state.incA = uint32(s.f0) * PHASE_PER_HZ;
    state.incB = uint32(s.f1) * PHASE_PER_HZ;
    state.amp0 = tone_level_amplitude(s.p0);
    state.amp1 = (flags & TONE_MODULATE) ? tone_modulation_amplitude(int(s.p1) - int(s.p0))
                                         : tone_level_amplitude(s.p1);
}

void ToneGenerator::NextSegment()
{
    // A sequence already at its end (stopped, or finishing) never repeats.
    const bool atEnd = state.index >= count;
    if (!atEnd) state.index++;
    if (state.index >= count) {
        if ((flags & TONE_REPEAT) && count && !atEnd) {
            // A leading pause is played once and left out of the repetitions.
            state.index = (table[0].on == 0 && count > 1) ? 1 : 0;
        }
        else {
            // The waveform finishes before the tone ends.
            state.index = count;
            state.on = false;
            state.remaining = state.last != 0 ? 1 : 0;
            if (!state.remaining) state.phaseA = state.phaseB = 0;
            return;
        }
    }
    StartSegment();
}

void ToneGenerator::Generate(int16* out, unsigned n, unsigned rate, const int16* under, bool received, unsigned shift)
{
    const uint32 step = rate >= 16000 ? 1 : 16000 / (rate ? rate : 16000);
    ToneState& s = state;
    if ((flags & TONE_STOP_ON_AUDIO) && received && s.remaining) {
        s.index = count;
        s.on = false;
        s.remaining = s.last != 0 ? 1 : 0;
        if (s.last == 0) s.phaseA = s.phaseB = 0;
    }
    const bool pass = flags & TONE_PASS_SIGNAL;
    for (unsigned i = 0; i < n; i++) {
        // The run leaves more than one step, so the sample that ends the phase is made by the code
        // further down. With step 1 and remaining 1600, run is at most 1598 and leaves 2.
        if (s.on && !(flags & TONE_MODULATE) && s.remaining > 2 * step) {
            // The steady part of an on-phase: no phase ends within this run.
            unsigned run = (s.remaining - step - 1) / step;
            if (run > n - i) run = n - i;
            uint32 a = s.phaseA, b = s.phaseB;
            const uint32 da = step * s.incA, db = step * s.incB;
            const int64 amp0 = s.amp0, amp1 = s.amp1;
            int16 sample = 0;
            for (unsigned j = 0; j < run; j++) {
                a += da;
                b += db;
                // Sine and amplitude are both Q15, so two full tones can reach 2^31; hence the
                // 64-bit sum and the clipping at 2^30.
                int64 v = fast_sine(a >> 16) * amp0 + fast_sine(b >> 16) * amp1;
                v >>= shift;
                sample = v < -(int64(1) << 30) ? -32768 : v > (int64(1) << 30) - 1 ? 32767 : int16(v >> 15);
                out[i + j] = sample;
            }
            s.phaseA = a;
            s.phaseB = b;
            s.remaining -= run * step;
            if (run) s.last = sample;
            i += run;
            if (i >= n) break;
        }
        int16 u = under ? under[i] : 0;
        if (!s.remaining) {
            // Without a tone the signal passes whatever the flags; in the pauses of a tone it
            // needs TONE_PASS_SIGNAL.
            out[i] = u;
            continue;
        }
        // Taken now because the on branch may begin a new phase, whose time this same sample must
        // not shorten.
        const bool wasOn = s.on;
        int16 sample;
        if (s.on || s.last != 0) {
            s.phaseA += step * s.incA;
            s.phaseB += step * s.incB;
            int64 sa = sine_q15(uint16(s.phaseA >> 16));
            int64 sb = sine_q15(uint16(s.phaseB >> 16));
            int64 v;
            if (flags & TONE_MODULATE) {
                int64 a1 = s.amp1;
                // The second tone forms an envelope between 1 - 2 * a1 and 1 on the first: with a1
                // = 16384 it swings from about 0 to full, so the peak stays at amp0.
                v = ((((((sb * a1) >> 15) - a1 + 32768) * sa) >> 15) * int64(s.amp0));
            }
            else {
                v = sa * s.amp0 + sb * s.amp1;
            }
            v >>= shift;
            sample = v < -(int64(1) << 30) ? -32768 : v > (int64(1) << 30) - 1 ? 32767 : int16(v >> 15);
            if (s.on) {
                s.remaining = s.remaining > step ? s.remaining - step : 0;
                s.last = sample;
                if (s.remaining <= step) {
                    s.on = false;
                    uint16 off = table[s.index].off;
                    if (off) {
                        s.remaining = uint32(off) * 16;
                        if (sample == 0) s.phaseA = s.phaseB = 0;
                    }
                    else {
                        NextSegment();
                    }
                }
            }
            else {
                // Finishing outside the on-phase: stop at the zero crossing.
                if ((s.last < 0 && sample >= 0) || (s.last > 0 && sample <= 0)) {
                    // The crossing sample is still written; clearing last silences those after it.
                    s.phaseA = s.phaseB = 0;
                    s.last = 0;
                }
                else {
                    s.last = sample;
                }
            }
        }
        else {
            sample = pass ? u : 0;
        }
        out[i] = sample;
        if (!wasOn && s.remaining) {
            // While a tone is finishing, remaining is 1, so each sample calls NextSegment, which
            // sets it to 1 again until last is zero.
            if (s.remaining <= step) {
                s.remaining = 0;
                NextSegment();
            }
            else {
                s.remaining -= step;
            }
        }
    }
}
