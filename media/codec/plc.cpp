// Pitch-repetition concealment. A loss starts with one analysis of the
// history: a coarse pitch search on the 2:1 decimated signal over lags 40 to
// 120, a fine search around it refined to a fractional lag by a parabola, the
// levels of the last two periods (for the decay and the noise level), and the
// construction of the periods that are then played in a loop. Periods last L
// or L + 1 samples so that their mean is the fractional lag.
#include "media/codec/plc.h"

#include "media/codec/dsp.h"

namespace {

// Fractional-delay interpolators: phase p puts the output 7 + ((64 - p) mod
// 64) / 64 samples after the first of its 16 inputs. Kaiser-windowed sinc,
// gain 0.985 at 0 Hz.
const int16 frac_filter[64 * 16] = {
    121, -350, 749, -1313, 1971, -2600, 3056, 29008, 3056, -2600, 1971, -1313, 749, -350, 121, 0,
    -22, 119, -349, 757, -1343, 2052, -2786, 3530, 29018, 2596, -2417, 1890, -1282, 741, -351, 123,
    -21, 117, -347, 762, -1371, 2128, -2968, 4011, 28986, 2144, -2230, 1806, -1248, 732, -350, 125,
    -20, 114, -344, 766, -1396, 2202, -3148, 4501, 28937, 1702, -2043, 1719, -1212, 721, -349, 126,
    -19, 111, -341, 768, -1418, 2273, -3325, 4998, 28871, 1270, -1856, 1631, -1174, 708, -347, 126,
    -18, 107, -337, 769, -1439, 2340, -3499, 5504, 28784, 850, -1668, 1541, -1135, 695, -345, 127,
    -16, 104, -331, 769, -1456, 2403, -3669, 6017, 28674, 441, -1481, 1449, -1094, 680, -341, 127,
    -15, 99, -325, 766, -1471, 2463, -3836, 6536, 28553, 43, -1295, 1356, -1052, 665, -338, 127,
    -13, 95, -319, 762, -1483, 2519, -3998, 7062, 28407, -342, -1109, 1262, -1008, 648, -333, 126,
    -11, 90, -311, 757, -1492, 2571, -4156, 7594, 28242, -715, -925, 1167, -963, 630, -328, 126,
    -10, 84, -302, 749, -1499, 2618, -4308, 8131, 28064, -1076, -743, 1071, -917, 611, -322, 125,
    -7, 79, -293, 740, -1502, 2661, -4455, 8673, 27863, -1424, -563, 975, -870, 592, -316, 123,
    -5, 73, -282, 729, -1503, 2699, -4596, 9219, 27645, -1759, -385, 879, -822, 571, -309, 122,
    -3, 66, -271, 717, -1500, 2733, -4731, 9768, 27411, -2081, -210, 782, -773, 550, -302, 120,
    -1, 60, -259, 702, -1494, 2761, -4860, 10321, 27161, -2390, -38, 686, -724, 528, -295, 118,
    2, 52, -246, 686, -1485, 2785, -4981, 10875, 26891, -2686, 131, 590, -674, 506, -286, 116,
    5, 45, -233, 669, -1473, 2803, -5095, 11432, 26604, -2968, 297, 494, -623, 483, -278, 114,
    7, 37, -218, 649, -1458, 2816, -5201, 11990, 26304, -3236, 458, 399, -572, 459, -269, 111,
    10, 29, -203, 628, -1439, 2823, -5298, 12549, 25983, -3490, 616, 305, -521, 435, -260, 109,
    13, 21, -187, 605, -1417, 2824, -5387, 13107, 25649, -3731, 770, 212, -470, 411, -250, 106,
    16, 12, -170, 580, -1392, 2820, -5468, 13666, 25301, -3958, 919, 120, -419, 386, -240, 103,
    20, 3, -152, 554, -1363, 2810, -5538, 14223, 24935, -4171, 1063, 30, -368, 361, -230, 99,
    23, -6, -134, 526, -1331, 2795, -5600, 14778, 24557, -4371, 1203, -59, -317, 336, -220, 96,
    26, -16, -115, 496, -1296, 2773, -5651, 15330, 24166, -4556, 1337, -146, -266, 310, -209, 93,
    30, -25, -95, 464, -1257, 2745, -5692, 15880, 23760, -4728, 1467, -232, -216, 285, -199, 89,
    33, -35, -75, 432, -1215, 2711, -5722, 16426, 23340, -4886, 1591, -315, -166, 259, -188, 86,
    37, -46, -54, 397, -1170, 2671, -5742, 16968, 22910, -5030, 1710, -397, -117, 234, -177, 82,
    41, -56, -32, 361, -1122, 2624, -5750, 17504, 22468, -5160, 1823, -476, -69, 208, -166, 78,
    44, -67, -10, 324, -1071, 2572, -5747, 18036, 22013, -5277, 1930, -553, -21, 183, -155, 75,
    48, -77, 13, 285, -1016, 2513, -5732, 18561, 21547, -5381, 2031, -627, 26, 158, -144, 71,
    52, -88, 36, 245, -959, 2448, -5705, 19079, 21071, -5471, 2127, -699, 72, 133, -132, 67,
    56, -99, 60, 203, -898, 2377, -5665, 19590, 20586, -5549, 2216, -768, 117, 108, -121, 63,
    59, -110, 84, 161, -834, 2300, -5613, 20089, 20093, -5613, 2300, -834, 161, 84, -110, 59,
    63, -121, 108, 117, -768, 2216, -5549, 20586, 19590, -5665, 2377, -898, 203, 60, -99, 56,
    67, -132, 133, 72, -699, 2127, -5471, 21071, 19079, -5705, 2448, -959, 245, 36, -88, 52,
    71, -144, 158, 26, -627, 2031, -5381, 21547, 18561, -5732, 2513, -1016, 285, 13, -77, 48,
    75, -155, 183, -21, -553, 1930, -5277, 22013, 18036, -5747, 2572, -1071, 324, -10, -67, 44,
    78, -166, 208, -69, -476, 1823, -5160, 22468, 17504, -5750, 2624, -1122, 361, -32, -56, 41,
    82, -177, 234, -117, -397, 1710, -5030, 22910, 16968, -5742, 2671, -1170, 397, -54, -46, 37,
    86, -188, 259, -166, -315, 1591, -4886, 23340, 16426, -5722, 2711, -1215, 432, -75, -35, 33,
    89, -199, 285, -216, -232, 1467, -4728, 23760, 15880, -5692, 2745, -1257, 464, -95, -25, 30,
    93, -209, 310, -266, -146, 1337, -4556, 24166, 15330, -5651, 2773, -1296, 496, -115, -16, 26,
    96, -220, 336, -317, -59, 1203, -4371, 24557, 14778, -5600, 2795, -1331, 526, -134, -6, 23,
    99, -230, 361, -368, 30, 1063, -4171, 24935, 14223, -5538, 2810, -1363, 554, -152, 3, 20,
    103, -240, 386, -419, 120, 919, -3958, 25301, 13666, -5468, 2820, -1392, 580, -170, 12, 16,
    106, -250, 411, -470, 212, 770, -3731, 25649, 13107, -5387, 2824, -1417, 605, -187, 21, 13,
    109, -260, 435, -521, 305, 616, -3490, 25983, 12549, -5298, 2823, -1439, 628, -203, 29, 10,
    111, -269, 459, -572, 399, 458, -3236, 26304, 11990, -5201, 2816, -1458, 649, -218, 37, 7,
    114, -278, 483, -623, 494, 297, -2968, 26604, 11432, -5095, 2803, -1473, 669, -233, 45, 5,
    116, -286, 506, -674, 590, 131, -2686, 26891, 10875, -4981, 2785, -1485, 686, -246, 52, 2,
    118, -295, 528, -724, 686, -38, -2390, 27161, 10321, -4860, 2761, -1494, 702, -259, 60, -1,
    120, -302, 550, -773, 782, -210, -2081, 27411, 9768, -4731, 2733, -1500, 717, -271, 66, -3,
    122, -309, 571, -822, 879, -385, -1759, 27645, 9219, -4596, 2699, -1503, 729, -282, 73, -5,
    123, -316, 592, -870, 975, -563, -1424, 27863, 8673, -4455, 2661, -1502, 740, -293, 79, -7,
    125, -322, 611, -917, 1071, -743, -1076, 28064, 8131, -4308, 2618, -1499, 749, -302, 84, -10,
    126, -328, 630, -963, 1167, -925, -715, 28242, 7594, -4156, 2571, -1492, 757, -311, 90, -11,
    126, -333, 648, -1008, 1262, -1109, -342, 28407, 7062, -3998, 2519, -1483, 762, -319, 95, -13,
    127, -338, 665, -1052, 1356, -1295, 43, 28553, 6536, -3836, 2463, -1471, 766, -325, 99, -15,
    127, -341, 680, -1094, 1449, -1481, 441, 28674, 6017, -3669, 2403, -1456, 769, -331, 104, -16,
    127, -345, 695, -1135, 1541, -1668, 850, 28784, 5504, -3499, 2340, -1439, 769, -337, 107, -18,
    126, -347, 708, -1174, 1631, -1856, 1270, 28871, 4998, -3325, 2273, -1418, 768, -341, 111, -19,
    126, -349, 721, -1212, 1719, -2043, 1702, 28937, 4501, -3148, 2202, -1396, 766, -344, 114, -20,
    125, -350, 732, -1248, 1806, -2230, 2144, 28986, 4011, -2968, 2128, -1371, 762, -347, 117, -21,
    123, -351, 741, -1282, 1890, -2417, 2596, 29018, 3530, -2786, 2052, -1343, 757, -349, 119, -22,
};

// Slots of the period buffers. PA holds at most one valid sample, its last; PB joins the history
// to the loop and is played once; PC and PD then repeat, PD after a boundary that inserted an
// extra sample.
enum Period : uint8 { PA, PB, PC, PD };

constexpr unsigned DECIMATED = PLC_HISTORY / 2;
// 60 + 80 = 140 decimated samples, so the reference is the newest part of the history. Candidate k
// lies 60 - k decimated samples before it, a lag of 120 - 2k.
constexpr unsigned COARSE_REFERENCE = 60;
constexpr unsigned COARSE_LENGTH = 80;
constexpr unsigned COARSE_CANDIDATES = 41;
constexpr int MAX_PITCH = 120;
constexpr int MIN_PITCH = 40;
constexpr unsigned X_SIZE = PLC_HISTORY + 2 + PLC_MAX_LAG + 1;  // history, continuation up to 281 + L
// Starting above 32768, where the applied gain is capped, gives a hold before the fade: at 40 per
// pair the first 800 concealed pairs pass at full level, and about 820 more take the gain to 0.
constexpr uint16 OUTPUT_GAIN_REST = 64767;
constexpr uint16 OUTPUT_GAIN_STEP = 40;
constexpr uint16 FADE_IN_STEP = 409;
// 32767 - 409: above this, one more step would pass full scale. A ramp from 0 ends with its 81st
// pair, at a gain of 80 * 409 = 32720.
constexpr uint16 FADE_IN_DONE = 32358;
constexpr int64 ISQRT_MAX = 0x7fffffff;

int16 sat16(int32 x)
{
    if (x > 32767) return 32767;
    if (x < -32768) return -32768;
    return int16(x);
}

// Brings x into the range isqrt32 accepts. The upper bound is reachable: samples all at -32768
// have a doubled mean product of 2^31, one too many.
int64 clamp31(int64 x)
{
    if (x < 0) return 0;
    return x > ISQRT_MAX ? ISQRT_MAX : x;
}

// Mean of the products of a and b (twice the mean, as the 40-bit sum is).
int64 mean_product(const int16* a, const int16* b, int count)
{
    uint32 low;
    int32 high;
    dot_hilo(a, b, unsigned(count), &low, &high);
    int64 v = int64((uint64(uint32(high)) << 32) | low);
    // The doubled scale suits isqrt32, which halves: samples all at 100 give 20000 here and a root
    // of about 100, the RMS level.
    return ((v * 32768) / count) >> 15;
}

// w is the Q15 weight of older, so 0 returns newer unchanged. Callers keep w below 32768, so the
// result lies between the two inputs and needs no saturation.
int16 blend(uint16 w, int16 older, int16 newer)
{
    return int16((int32(w) * older + (32768 - int32(w)) * newer) >> 15);
}

// With start 0 and length 16 the circular filter reads its inputs in a straight line from first.
// The mask keeps the phase inside the 64 rows of the table.
int16 frac_phase(unsigned phase, const int16* first)
{
    return fir_circular(frac_filter + 16 * (phase & 63), first, 0, 16);
}

// Prepares everything tail_pair plays from. Lag and levels come from member 0 alone, and both
// members get the same lag, decay and period boundaries, so they stay aligned. The stored history
// is only read; the taper and the continuation are made in the local copy x.
void analyse(plc_state* s)
{
    int16 x[2][X_SIZE];
    // writePos is the next slot to be overwritten, hence the oldest sample, so x runs from the
    // oldest at 0 to the newest at PLC_HISTORY - 1.
    for (unsigned m = 0; m < 2; m++)
        for (unsigned i = 0; i < PLC_HISTORY; i++) x[m][i] = s->member[m].history[(s->writePos + i) % PLC_HISTORY];
    const int16* x1 = x[0];

    // Coarse pitch on the decimated signal; ties go to the longest pitch.
    int16 d[DECIMATED];
    // The shift leaves 13-bit values so that the wrapping sum in dot16 cannot overflow: 80 * 4096
    // * 4096 = 1342177280 is below 2^31.
    for (unsigned i = 0; i < DECIMATED; i++) d[i] = int16(x1[2 * i] >> 3);
    unsigned bestK = 0;
    int32 bestC = 0;
    for (unsigned k = 0; k < COARSE_CANDIDATES; k++) {
        int32 c = dot16(d + k, d + COARSE_REFERENCE, COARSE_LENGTH);
        if (k == 0 || c > bestC) {
            bestC = c;
            bestK = k;
        }
    }
    const int p0 = MAX_PITCH - 2 * int(bestK);

    // Fine pitch around it.
    const int16* r = x1 + PLC_HISTORY - p0;
    auto corr = [&](int l) { return mean_product(r, r - l, p0); };
    int64 cP = corr(p0), cLonger = corr(p0 + 1), cShorter = corr(p0 - 1);
    // On equal values the longer lag wins over p0, while the shorter one has to be strictly
    // better.
    int lb = cLonger >= cP ? p0 + 1 : p0;
    int64 best = cLonger >= cP ? cLonger : cP;
    if (cShorter > best) {
        lb = p0 - 1;
        best = cShorter;
    }
    int64 yMinus, yPlus;    // neighbours at the shorter and the longer lag
    if (lb == p0 + 1) {
        int64 c2 = corr(p0 + 2);
        // Capping the neighbour at the peak keeps the parabola from opening upwards. At p0 = 120
        // the cap is cP, so yPlus cannot exceed yMinus, the offset is not negative and the lag
        // stays at 121 or below.
        int64 other = p0 == MAX_PITCH ? cP : cLonger;
        yPlus = c2 < other ? c2 : other;
        yMinus = cP;
    }
    else if (lb == p0 - 1) {
        int64 c2 = corr(p0 - 2);
        // The mirror case: at p0 = 40 yMinus cannot exceed yPlus, so the lag does not fall below
        // 39.
        int64 other = p0 == MIN_PITCH ? cP : cShorter;
        yMinus = c2 < other ? c2 : other;
        yPlus = cP;
    }
    else {
        yMinus = cShorter;
        yPlus = cLonger;
    }
    // For silence or a negative best correlation this gives a peak of 1 between neighbours of 0,
    // and so an offset of 0.
    int64 y0 = best < 1 ? 1 : best;
    if (yMinus < 0) yMinus = 0;
    if (yPlus < 0) yPlus = 0;
    // Vertex of the parabola through the three points. With y0 = 1000, yMinus = 900 and yPlus =
    // 800 the denominator is 600, the offset 10922 (a sixth of a sample towards the shorter lag)
    // and the peak 1004. Three equal values give 0, and the integer lag stands.
    int64 denominator = 2 * (2 * y0 - yMinus - yPlus);
    int64 offset = 0, peak = y0;
    if (denominator > 0) {
        offset = (65536 * (yMinus - yPlus)) / denominator;
        if (offset > 32768) offset = 32768;
        if (offset < -32768) offset = -32768;
        peak = y0 + (yMinus - yPlus) * (yMinus - yPlus) / (4 * denominator);
    }
    int64 c = clamp31(peak);
    uint32 lambda = uint32(lb * 65536 - offset);
    if ((lambda >> 16) > PLC_MAX_LAG) lambda = PLC_MAX_LAG << 16;   // cannot happen; keeps the buffers safe

    // Levels of the last period and of the one a lag before it.
    int32 ka = isqrt32(uint32(clamp31(mean_product(r, r, p0))));
    const int16* before = r - lb;
    int32 kb = isqrt32(uint32(clamp31(mean_product(before, before, p0))));
    // Twice the product of the two RMS levels is on the scale of c, so a signal that repeats
    // exactly at lb has c close to mm.
    int64 mm = clamp31(2 * int64(ka) * kb);

    int32 noise = 0;
    // The part of mm that the repetition does not explain becomes noise, limited by the part it
    // does explain. Levels of 1000 give mm = 2000000; with c = 1500000 the smaller part is 500000
    // and the noise level about 500. The smaller part is below 2^30, so the root fits int16.
    if (c < mm) noise = isqrt32(uint32(c < mm - c ? c : mm - c));

    // Relative fall in level per sample, Q15: kb = 1000, ka = 800 and lb = 80 give 81, about a
    // fifth over one period.
    int32 d1 = ka < kb ? int32((int64(kb - ka) * 32768) / (int64(kb) * lb)) : 0;
    int32 a = c < mm ? isqrt32(uint32(mm)) - isqrt32(uint32(c)) : 0;
    // The same measure for lost periodicity. When a reaches ka the tail is to vanish within about
    // one period; this branch also takes ka = 0, which would otherwise divide by zero.
    int32 d2 = a < ka ? int32((int64(a) * 32768) / (int64(ka) * lb)) : 32768 / lb;
    int32 decay = d1 > d2 ? d1 : d2;

    const unsigned lag = lambda >> 16;
    const uint32 phi = lambda & 0xffff;

    // Taper the newest samples so that the repeated periods play at the level
    // the signal has reached, not the one it had a period ago.
    for (unsigned m = 0; m < 2; m++) {
        // g shrinks going back, so the sample n places before the newest is scaled by 1 - (n + 1)
        // * decay. The range covers every history sample that the continuation and the periods
        // read below.
        int32 g = 32768 - decay;
        for (int i = int(PLC_HISTORY) - 1; i >= int(PLC_HISTORY) - 9 - 2 * int(lag); i--) {
            x[m][i] = int16((int32(x[m][i]) * g) >> 15);
            g -= decay;
            if (g < 0) g = 0;
        }
    }

    // The continuation X[280...]: from the fractional position into the
    // integer-lag repetition.
    const uint16 wStep = uint16(32768 / lag);
    const unsigned f6 = phi >> 10;
    const unsigned ph = (64 - f6) & 63;
    const unsigned h = PLC_HISTORY;
    unsigned r0;
    for (unsigned m = 0; m < 2; m++) {
        int16* xm = x[m];
        if (phi < 32768) {
            unsigned blendCount = lag < f6 ? lag : f6;
            // The phase moves by 1/64 sample per step, so after f6 steps the reading position
            // falls on whole samples and the plain copy follows without a jump. With f6 = 0 only
            // the copy runs.
            for (unsigned k = 0; k < blendCount; k++) {
                int16 u = frac_phase(ph + k, xm + h - 7 + k - lag);
                xm[h + k] = blend(uint16(k * wStep), xm[h + k - lag], u);
            }
            for (unsigned j = h + blendCount; j <= h + lag; j++) xm[j] = xm[j - lag];
        }
        else {
            // Here the fraction is at least a half, so the repetition distance is lag + 1 and the
            // continuation gets one interpolated sample in front. The phase then counts down
            // towards 0, where the copy takes over.
            xm[h] = frac_phase(ph, xm + h - 9 - lag);
            unsigned blendCount = ph - 1 < lag ? ph - 1 : lag;
            for (unsigned k = 0; k < blendCount; k++) {
                int16 u = frac_phase(ph - 1 - k, xm + h - 8 + k - lag);
                xm[h + 1 + k] = blend(uint16(k * wStep), xm[h + k - lag], u);
            }
            for (unsigned j = h + 1 + blendCount; j <= h + 1 + lag; j++) xm[j] = xm[j - lag - 1];
        }
    }
    // Where playback enters PA: lag means PA is already finished, lag - 1 plays its one valid
    // sample, xm[h], first.
    r0 = phi < 32768 ? lag : lag - 1;

    // The periods: the joining one blends the continuation into the period
    // two lags back, the steady ones the last period into the one before it.
    uint16 acc = uint16(phi - 32768);
    // The same sum tail_pair forms at its first period boundary, needed early because PB and b0
    // depend on it; the two must stay in step. phi = 16384 wraps acc to 49152, and 49152 + 16384 =
    // 65536 carries.
    bool carry = uint32(acc) + phi > 0xffff;
    unsigned e = carry ? 1 : 0;
    for (unsigned m = 0; m < 2; m++) {
        int16* xm = x[m];
        plc_member& pm = s->member[m];
        // b0 is the extra sample played at a boundary that carries, after which b1 replaces it. If
        // the first boundary carries, b0 must continue the joining stretch; later ones need the
        // sample one lag before the end of the history.
        pm.b1 = xm[h - lag];
        pm.b0 = carry ? xm[h + lag - r0] : xm[h - lag];
        if (phi >= 32768) pm.period[PA][lag - 1] = xm[h];
        for (unsigned k = 0; k < lag; k++) {
            uint16 w = uint16(k * wStep);
            int16 q = xm[h + k - 2 * lag];
            // With a carry b0 has already played the next sample of the continuation, so e starts
            // PB one sample later.
            pm.period[PB][k] = blend(w, q, xm[h + k + lag - r0 + e]);
            // The period starts as the last one and ends as the one before it, whose natural
            // successor is xm[h - lag], the sample the loop starts with again. That hides the
            // seam.
            pm.period[PC][k] = blend(w, q, xm[h + k - lag]);
            pm.period[PD][k] = blend(w, q, xm[h + 1 + k - lag]);
        }
    }

    s->lambda = lambda;
    s->lag = lag;
    s->accumulator = acc;
    s->readIndex = uint16(r0);
    s->current = PA;
    // Both lead to PB because the carry is already built into it; tail_pair puts PC and PD here at
    // the first boundary.
    s->noCarryNext = PB;
    s->carryNext = PB;
    s->noiseAmplitude = int16(noise);
    s->tailDecay = uint16(decay);
    s->tailActive = true;
    s->tailGain = 32768;
    s->inConcealment = true;
    s->crossfadeGain = 0;
    s->outputFade = true;
}

// The next pair of the concealed tail, with its gain applied.
void tail_pair(plc_state* s, int16 out[2])
{
    if (!s->tailActive) {
        out[0] = out[1] = 0;
        return;
    }
    int16 v[2];
    if (s->readIndex >= s->lag) {
        // The fraction of the lag adds up over the boundaries, and an overflow lengthens the
        // period by one sample. A lag of 80.25 carries at every fourth boundary: 3 * 80 + 81 = 321
        // samples for four periods.
        uint32 sum = uint32(s->accumulator) + (s->lambda & 0xffff);
        s->accumulator = uint16(sum);
        if (sum > 0xffff) {
            for (unsigned m = 0; m < 2; m++) {
                v[m] = s->member[m].b0;
                s->member[m].b0 = s->member[m].b1;
            }
            s->current = s->carryNext;
            // The extra sample was played in this call, so the new period starts at index 0 in the
            // next; without a carry index 0 is played now.
            s->readIndex = 0;
        }
        else {
            s->current = s->noCarryNext;
            for (unsigned m = 0; m < 2; m++) v[m] = s->member[m].period[s->current][0];
            s->readIndex = 1;
        }
        s->noCarryNext = PC;
        s->carryNext = PD;
    }
    else {
        for (unsigned m = 0; m < 2; m++) v[m] = s->member[m].period[s->current][s->readIndex];
        s->readIndex++;
    }
    for (unsigned m = 0; m < 2; m++) out[m] = int16((int32(v[m]) * s->tailGain) >> 15);
    // The gain falls in a straight line: a decay of 81 lasts 405 pairs. With a decay of 0 the tail
    // does not end by itself, and the output gain has to silence it.
    if (s->tailGain < s->tailDecay)
        s->tailActive = false;
    else
        s->tailGain = uint16(s->tailGain - s->tailDecay);
}

void concealed_pair(plc_state* s, int16 out[2])
{
    int16 t[2], n[2];
    tail_pair(s, t);
    // The noise does not follow tailGain, so it goes on at its own level after the tail has ended.
    noise_fill(n, 2, s->noiseAmplitude, &s->noiseSeed);
    out[0] = sat16(int32(t[0]) + n[0]);
    out[1] = sat16(int32(t[1]) + n[1]);
}

void push_history(plc_state* s, const int16 v[2])
{
    s->member[0].history[s->writePos] = v[0];
    s->member[1].history[s->writePos] = v[1];
    if (++s->writePos == PLC_HISTORY) s->writePos = 0;
}

}  // namespace

void plc_init(plc_state* state)
{
    *state = plc_state();
    state->outputGain = OUTPUT_GAIN_REST;
    state->noiseSeed = 0;
}

int16 plc_add_sample(plc_state* s, int16 first, int16 second, int16* secondOut)
{
    int16 v[2] = {first, second};
    if (s->inConcealment) {
        int16 c[2];
        concealed_pair(s, c);
        uint16 g = s->crossfadeGain;
        // g is 0 for the first received pair, which is therefore replaced entirely by the
        // concealed one; the tail keeps running underneath until the crossfade is over.
        for (unsigned m = 0; m < 2; m++) v[m] = int16((int32(v[m]) * g + (32768 - int32(g)) * c[m]) >> 15);
        if (g > FADE_IN_DONE)
            s->inConcealment = false;
        else
            s->crossfadeGain = uint16(g + FADE_IN_STEP);
    }
    // Stored before the output gain is applied, so that a later analysis sees the signal at its
    // own level.
    push_history(s, v);
    if (s->outputFade) {
        uint16 gain = s->outputGain;
        // After a short loss the gain is still above 32768, so the pair passes at full level and
        // the ramp ends at once. After a long one it climbs from where the fade had got to.
        int32 w = gain < 32768 ? gain : 32768;
        for (int16& x : v) x = int16((int32(x) * w) >> 15);
        if (gain > FADE_IN_DONE) {
            s->outputGain = OUTPUT_GAIN_REST;
            s->outputFade = false;
        }
        else {
            s->outputGain = uint16(gain + FADE_IN_STEP);
        }
    }
    *secondOut = v[1];
    return v[0];
}

int16 plc_conceal_sample(plc_state* s, int16* secondOut)
{
    // A loss that resumes during the crossfade finds inConcealment still set and goes on with the
    // present tail instead of analysing again.
    if (!s->inConcealment) analyse(s);
    int16 v[2];
    concealed_pair(s, v);
    // Concealed pairs enter the history too, so it has no gap when the next loss is analysed.
    push_history(s, v);
    int32 w = s->outputGain < 32768 ? s->outputGain : 32768;
    s->outputGain = s->outputGain > OUTPUT_GAIN_STEP ? uint16(s->outputGain - OUTPUT_GAIN_STEP) : 0;
    *secondOut = int16((int32(v[1]) * w) >> 15);
    return int16((int32(v[0]) * w) >> 15);
}
