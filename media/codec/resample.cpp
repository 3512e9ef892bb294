// Rate converters. Decimators of integer ratio run one symmetric FIR per
// output, computed right after the first input of its group has entered the
// delay line; the fractional ones and the interpolator pick one phase filter
// per output by the output's position between input samples. All filters
// have unity gain in the pass band.
#include "media/codec/resample.h"

#include "media/codec/dsp.h"

namespace {

// 2:1, 33 taps, listed from the outermost tap to the middle one.
const int16 dec2_half[17] = {
    -33, 41, 72, -51, -179, 30, 378, 101, -661, -449, 987, 1197, -1295, -2874, 1515, 10215, 14785,
};

// 3:1, 4:1 and 6:1: Kaiser-windowed low-pass designs with the pass band at
// 90 % of the output's Nyquist frequency, 49, 65 and 97 taps.
const int16 dec3_half[25] = {
    -7, 6, 29, 36, 0, -68, -107, -45, 110, 236, 173, -112,
    -424, -440, 0, 650, 930, 370, -871, -1867, -1428, 1032, 4871, 8397,
    9826,
};
// The 32 outer values add up to 12700, so the mirrored filter sums to 2 * 12700 + 7368 = 32768,
// unity gain at 15 fraction bits. A changed tap has to keep that sum.
const int16 dec4_half[33] = {
    -5, 1, 12, 23, 25, 9, -24, -60, -77, -52, 19, 110,
    172, 155, 38, -147, -313, -354, -202, 120, 484, 692, 570, 74,
    -651, -1279, -1413, -749, 774, 2897, 5097, 6754, 7368,
};
const int16 dec6_half[49] = {
    -3, -1, 2, 7, 12, 16, 16, 11, 0, -15, -31, -44,
    -49, -42, -21, 12, 52, 89, 112, 112, 83, 25, -54, -138,
    -206, -237, -215, -133, 0, 163, 320, 432, 459, 378, 183, -103,
    -432, -734, -929, -940, -712, -220, 515, 1433, 2434, 3397, 4198, 4728,
    4908,
};

// 3:2: phase 0 (centred on tap 11) and the half-sample phase (symmetric).
const int16 dec_m4_p0[24] = {
    41, 0, -180, 194, 317, -798, 0, 1814, -1717, -2838, 9727, 19648,
    9727, -2838, -1717, 1814, 0, -798, 317, 194, -180, 0, 41, 0,
};
// Half a sample past tap 11 lies midway between taps 11 and 12, so the 24 taps mirror without a
// middle one and 12 values describe them.
const int16 dec_m4_p1_half[12] = {
    8, 54, -112, -78, 425, -209, -837, 1259, 726, -3699, 2058, 16788,
};

// 4:3: phases 0, 1/3 and 2/3 of an input sample past tap 11.
const int16 dec_m5_p0[24] = {
    -42, 69, 44, -315, 410, 131, -1175, 1545, 229, -4306, 8729, 22130,
    8729, -4306, 229, 1545, -1175, 131, 410, -315, 44, 69, -42, 0,
};
const int16 dec_m5_p1[24] = {
    -27, 6, 125, -256, 72, 553, -1055, 389, 1785, -3917, 2338, 20286,
    15328, -2272, -2006, 2185, -661, -505, 628, -205, -105, 124, -34, -8,
};
// This is the 1/3 phase in reverse order, since 2/3 past tap 11 is 1/3 before tap 12. A change to
// one table needs the same change in the other.
const int16 dec_m5_p2[24] = {
    -8, -34, 124, -105, -205, 628, -505, -661, 2185, -2006, -2272, 15328,
    20286, 2338, -3917, 1785, 389, -1055, 553, 72, -256, 125, 6, -27,
};

// 8:3: phases 0, 2/3 and 1/3 past tap 23, in the order the outputs use them.
const int16 dec_m6_p0[48] = {
    -9, -21, -9, 35, 67, 22, -93, -157, -41, 205, 317, 66,
    -407, -587, -92, 772, 1068, 115, -1539, -2153, -131, 4364, 9061, 11062,
    9061, 4364, -131, -2153, -1539, 115, 1068, 772, -92, -587, -407, 66,
    317, 205, -41, -157, -93, 22, 67, 35, -9, -21, -9, 0,
};
// Two thirds past tap 23 is nearer to tap 24, hence 10829 there against 10143 on tap 23. The 1/3
// table below is this one reversed.
const int16 dec_m6_p1[48] = {
    0, -14, -21, 3, 50, 62, -12, -128, -142, 36, 273, 277,
    -88, -528, -500, 195, 984, 893, -428, -1959, -1811, 1169, 6059, 10143,
    10829, 7664, 2698, -1136, -2186, -1003, 568, 1092, 495, -330, -594, -253,
    191, 314, 122, -102, -151, -52, 48, 62, 18, -17, -18, -4,
};
const int16 dec_m6_p2[48] = {
    -4, -18, -17, 18, 62, 48, -52, -151, -102, 122, 314, 191,
    -253, -594, -330, 495, 1092, 568, -1003, -2186, -1136, 2698, 7664, 10829,
    10143, 6059, 1169, -1811, -1959, -428, 893, 984, 195, -500, -528, -88,
    277, 273, 36, -142, -128, -12, 62, 50, 3, -21, -14, 0,
};

// Interpolator phases, 16 taps from the oldest sample; phase f sits f of an
// input sample past tap 7. Phase 1/2 is symmetric and kept as its half.
const int16 up_phase_0[16] = {
    143, -358, 756, -1321, 1975, -2591, 3032, 29511, 3032, -2591, 1975, -1321, 756, -358, 143, 0,
};
// Only 8 values are stored here, so a filter that reads 16 coefficients would run past the end;
// up_phase() gives this table its own call.
const int16 up_phase_1_2_half[8] = {82, -103, 62, 197, -893, 2385, -5735, 20393};
const int16 up_phase_1_8[16] = {
    131, -336, 641, -980, 1205, -1019, -472, 28961, 7069, -3994, 2530, -1507, 790, -341, 108, -18,
};
const int16 up_phase_1_6[16] = {
    127, -318, 586, -851, 942, -523, -1452, 28473, 8530, -4420, 2671, -1534, 777, -322, 95, -13,
};
const int16 up_phase_1_4[16] = {
    114, -272, 462, -577, 416, 409, -3127, 27110, 11539, -5144, 2852, -1523, 712, -264, 62, -1,
};
const int16 up_phase_1_3[16] = {
    96, -216, 324, -296, -86, 1228, -4403, 25270, 14587, -5644, 2878, -1418, 596, -181, 18, 15,
};
const int16 up_phase_3_8[16] = {
    86, -186, 254, -158, -319, 1585, -4889, 24186, 16097, -5792, 2828, -1329, 520, -131, -8, 24,
};
// From here on each table mirrors an earlier one: 5/8 is 3/8 reversed, 2/3 is 1/3, 3/4 is 1/4, 5/6
// is 1/6 and 7/8 is 1/8.
const int16 up_phase_5_8[16] = {
    24, -8, -131, 520, -1329, 2828, -5792, 16097, 24186, -4889, 1585, -319, -158, 254, -186, 86,
};
const int16 up_phase_2_3[16] = {
    15, 18, -181, 596, -1418, 2878, -5644, 14587, 25270, -4403, 1228, -86, -296, 324, -216, 96,
};
const int16 up_phase_3_4[16] = {
    -1, 62, -264, 712, -1523, 2852, -5144, 11539, 27110, -3127, 409, 416, -577, 462, -272, 114,
};
const int16 up_phase_5_6[16] = {
    -13, 95, -322, 777, -1534, 2671, -4420, 8530, 28473, -1452, -523, 942, -851, 586, -318, 127,
};
const int16 up_phase_7_8[16] = {
    -18, 108, -341, 790, -1507, 2530, -3994, 7069, 28961, -472, -1019, 1205, -980, 641, -336, 131,
};

// The values index up_phases, so both lists must keep the same order.
enum Phase : uint8 {
    PH_0, PH_1_8, PH_1_6, PH_1_4, PH_1_3, PH_3_8, PH_1_2, PH_5_8, PH_2_3, PH_3_4, PH_5_6, PH_7_8, PH_COUNT
};

const int16* const up_phases[PH_COUNT] = {
    up_phase_0, up_phase_1_8, up_phase_1_6, up_phase_1_4, up_phase_1_3, up_phase_3_8,
    up_phase_1_2_half, up_phase_5_8, up_phase_2_3, up_phase_3_4, up_phase_5_6, up_phase_7_8,
};

// Up to three input steps per group, each followed by up to six outputs.
struct UpPlan {
    uint8 inputs;
    // Outputs due after each input step; steps beyond inputs stay zero and are not visited.
    uint8 count[3];
    uint8 phase[3][6];
};

// Rows follow the mode numbers. Outputs lie inputs / outputs of a sample apart, and a whole step
// passed means one more input first. For x8/3 the spacing is 3/8: 0, 3/8, 6/8, then 9/8 becomes
// 1/8 after the second input, and 18/8 becomes 1/4 after the third.
const UpPlan up_plans[RESAMPLE_MODES] = {
    {1, {2}, {{PH_0, PH_1_2}}},
    {1, {3}, {{PH_0, PH_1_3, PH_2_3}}},
    {1, {4}, {{PH_0, PH_1_4, PH_1_2, PH_3_4}}},
    {1, {6}, {{PH_0, PH_1_6, PH_1_3, PH_1_2, PH_2_3, PH_5_6}}},
    {2, {2, 1}, {{PH_0, PH_2_3}, {PH_1_3}}},
    {3, {2, 1, 1}, {{PH_0, PH_3_4}, {PH_1_2}, {PH_1_4}}},
    {3, {3, 3, 2}, {{PH_0, PH_3_8, PH_3_4}, {PH_1_8, PH_1_2, PH_7_8}, {PH_1_4, PH_5_8}}},
};

// Indexed by mode, and equal to the full length of that mode's filters. It is also the distance
// between the two copies in the delay line, so no entry may exceed RESAMPLE_DOWN_MAX_TAPS.
const uint16 down_taps[RESAMPLE_MODES] = {33, 49, 65, 97, 24, 24, 48};

// Computes one output from the 16 newest inputs. After a push, pos is the oldest sample's place,
// so the run from there ends at the newest.
int16 up_phase(const resample_up_state* s, uint8 phase)
{
    if (phase == PH_1_2) return fir_symmetric_even(up_phase_1_2_half, s->delay + s->pos, 0, RESAMPLE_UP_TAPS);
    return fir_circular(up_phases[phase], s->delay + s->pos, 0, RESAMPLE_UP_TAPS);
}

// Every sample is stored twice, taps apart, so that the line from the oldest
// sample to the newest is one straight run for the filters.
inline void down_push(resample_down_state* s, int16 x, unsigned taps)
{
    // With 33 taps and pos 4 the sample goes to 4 and 37; pos becomes 5, and the run 5 to 37 ends
    // at the new sample.
    s->delay[s->pos] = x;
    s->delay[s->pos + taps] = x;
    if (++s->pos == taps) s->pos = 0;
}

}  // namespace

int resample_mode_of_ratio(unsigned ratio)
{
    static const struct {
        uint8 ratio;
        uint8 mode;
    } table[] = {{2, RESAMPLE_2}, {3, RESAMPLE_3}, {4, RESAMPLE_4}, {6, RESAMPLE_6}};
    for (const auto& e : table)
        if (e.ratio == ratio) return e.mode;
    // The fractional modes have no integer ratio and must be chosen by their constants.
    return -1;
}

void resample_down_init(resample_down_state* state, uint16 mode)
{
    state->mode = mode;
    state->pos = 0;
    // An unknown mode is stored as it is and the delay line stays unset; resample_down() returns
    // on such a mode before it reads the line.
    if (mode < RESAMPLE_MODES)
        for (int16& d : state->delay) d = 0;
}

unsigned resample_down(resample_down_state* s, const int16* in, unsigned count, int16* out)
{
    // This must come before the table lookup, which an unknown mode would index out of range.
    if (s->mode >= RESAMPLE_MODES) return 0;
    unsigned taps = down_taps[s->mode];
    const int16* start = in;
    switch (s->mode) {
    case RESAMPLE_2:
    case RESAMPLE_3:
    case RESAMPLE_4:
    case RESAMPLE_6: {
        // Both tables rely on RESAMPLE_2 to RESAMPLE_6 being 0 to 3.
        static const int16* const halves[4] = {dec2_half, dec3_half, dec4_half, dec6_half};
        static const uint8 ratios[4] = {2, 3, 4, 6};
        const int16* half = halves[s->mode];
        unsigned ratio = ratios[s->mode];
        for (unsigned o = 0; o < count; o++) {
            down_push(s, *in++, taps);
            out[o] = fir_symmetric_odd(half, s->delay + s->pos, 0, taps);
            // The rest of the group only enters the delay line. It must still be pushed, or the
            // next output would be filtered over a line with gaps.
            for (unsigned r = 1; r < ratio; r++) down_push(s, *in++, taps);
        }
        break;
    }
    case RESAMPLE_3_2:
        // An odd count is rounded down: 5 gives two groups, 4 outputs and 6 inputs consumed.
        for (unsigned g = 0; g < count / 2; g++) {
            down_push(s, *in++, taps);
            *out++ = fir_circular(dec_m4_p0, s->delay + s->pos, 0, taps);
            down_push(s, *in++, taps);
            *out++ = fir_symmetric_even(dec_m4_p1_half, s->delay + s->pos, 0, taps);
            // The third input has no output of its own. The outputs sit at 0 and 1.5 input
            // samples, and the next group starts at 3.
            down_push(s, *in++, taps);
        }
        break;
    case RESAMPLE_4_3:
        // Outputs are 4/3 of an input apart: 0, 1 + 1/3 and 2 + 2/3. One push before each filter
        // supplies the whole part and the phase table the fraction.
        for (unsigned g = 0; g < count / 3; g++) {
            down_push(s, *in++, taps);
            *out++ = fir_circular(dec_m5_p0, s->delay + s->pos, 0, taps);
            down_push(s, *in++, taps);
            *out++ = fir_circular(dec_m5_p1, s->delay + s->pos, 0, taps);
            down_push(s, *in++, taps);
            *out++ = fir_circular(dec_m5_p2, s->delay + s->pos, 0, taps);
            down_push(s, *in++, taps);
        }
        break;
    case RESAMPLE_8_3:
        // Outputs are 8/3 of an input apart: 0, 2 + 2/3 and 5 + 1/3. The pushes before them, 1, 2
        // and 3, follow the whole parts, and the last two complete the eight.
        for (unsigned g = 0; g < count / 3; g++) {
            down_push(s, *in++, taps);
            *out++ = fir_circular(dec_m6_p0, s->delay + s->pos, 0, taps);
            down_push(s, *in++, taps);
            down_push(s, *in++, taps);
            *out++ = fir_circular(dec_m6_p1, s->delay + s->pos, 0, taps);
            down_push(s, *in++, taps);
            down_push(s, *in++, taps);
            down_push(s, *in++, taps);
            *out++ = fir_circular(dec_m6_p2, s->delay + s->pos, 0, taps);
            down_push(s, *in++, taps);
            down_push(s, *in++, taps);
        }
        break;
    }
    return unsigned(in - start);
}

void resample_up_init(resample_up_state* state, uint16 mode)
{
    state->mode = mode;
    state->pos = 0;
    // Zeros stand for silence before the stream, so the first outputs rise out of it.
    for (int16& d : state->delay) d = 0;
}

// Output outgrows input, so out must not start at in: writes would overtake samples not yet read.
unsigned resample_up(resample_up_state* s, const int16* in, unsigned count, int16* out)
{
    if (s->mode >= RESAMPLE_MODES) return 0;
    const UpPlan& plan = up_plans[s->mode];
    int16* start = out;
    // Inputs left over from an incomplete group are neither read nor kept; the caller has to pass
    // them again.
    for (unsigned g = 0; g < count / plan.inputs; g++) {
        for (unsigned step = 0; step < plan.inputs; step++) {
            s->delay[s->pos] = s->delay[s->pos + RESAMPLE_UP_TAPS] = *in++;
            if (++s->pos == RESAMPLE_UP_TAPS) s->pos = 0;
            // The outputs of one step share the same 16 samples and differ only in the phase
            // filter.
            for (unsigned k = 0; k < plan.count[step]; k++) *out++ = up_phase(s, plan.phase[step][k]);
        }
    }
    return unsigned(out - start);
}
