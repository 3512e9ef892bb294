// G.722 sub-band ADPCM. The block names in the comments (QUANTL, INVQAL,
// LOGSCL, SCALEL, UPPOL1/2, UPZERO, FILTEP, FILTEZ) are those of the
// standard's fixed-point description, whose 16-bit arithmetic, saturation and
// truncation are kept exactly so that any conforming peer decodes our bytes
// sample-for-sample and we decode theirs.
#include "media/codec/g722.h"

namespace {

// QMF coefficients, doubled: h0 to h23.
const int16 qmf_coeffs[24] = {
    6, -22, -22, 106, 24, -312, 64, 724, -420, -1610, 1902, 7752,
    7752, 1902, -1610, -420, 724, 64, -312, 24, 106, -22, -22, 6,
};

// Lower band: decision levels of the 6-bit quantizer and the code of each
// interval for negative and positive differences.
const int16 q6[32] = {
    0, 35, 72, 110, 150, 190, 233, 276, 323, 370, 422, 473, 530, 587, 650, 714,
    786, 858, 940, 1023, 1121, 1219, 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0, 0,
};
const uint8 iln[32] = {
    0, 63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
    18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 0,
};
const uint8 ilp[32] = {
    0, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
    46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0,
};

// Inverse quantizer outputs for 6, 5, 4 (and, higher band, 2) bit codes.
const int16 qm6[64] = {
    -136, -136, -136, -136, -24808, -21904, -19008, -16704,
    -14984, -13512, -12280, -11192, -10232, -9360, -8576, -7856,
    -7192, -6576, -6000, -5456, -4944, -4464, -4008, -3576,
    -3168, -2776, -2400, -2032, -1688, -1360, -1040, -728,
    24808, 21904, 19008, 16704, 14984, 13512, 12280, 11192,
    10232, 9360, 8576, 7856, 7192, 6576, 6000, 5456,
    4944, 4464, 4008, 3576, 3168, 2776, 2400, 2032,
    1688, 1360, 1040, 728, 432, 136, -432, -136,
};
const int16 qm5[32] = {
    -280, -280, -23352, -17560, -14120, -11664, -9752, -8184,
    -6864, -5712, -4696, -3784, -2960, -2208, -1520, -880,
    23352, 17560, 14120, 11664, 9752, 8184, 6864, 5712,
    4696, 3784, 2960, 2208, 1520, 880, 280, -280,
};
const int16 qm4[16] = {
    0, -20456, -12896, -8968, -6288, -4240, -2584, -1200,
    20456, 12896, 8968, 6288, 4240, 2584, 1200, 0,
};
const int16 qm2[4] = {-7408, -1616, 7408, 1616};

// Scale-factor adaptation: multipliers by the 4-bit lower code's magnitude
// and by the higher code, and the inverse-logarithm table.
const int16 wl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
const uint8 rl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
const int16 wh[3] = {0, -214, 798};
const uint8 rh2[4] = {2, 1, 2, 1};
const int16 ilb[32] = {
    2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543, 2599, 2656, 2714, 2774, 2834,
    2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008,
};

// Higher band: 2-bit codes for negative and positive differences.
const uint8 ihn[3] = {0, 1, 0};
const uint8 ihp[3] = {0, 3, 2};

constexpr int16 LOW_DET_INIT = 32;
constexpr int16 HIGH_DET_INIT = 8;

inline int16 sat16(int32 x)
{
    if (x > 32767) return 32767;
    if (x < -32768) return -32768;
    return int16(x);
}

inline int16 limit_band(int32 x)
{
    if (x > 16383) return 16383;
    if (x < -16384) return -16384;
    return int16(x);
}

inline int16 mul15(int32 a, int32 b)
{
    return int16((a * b) >> 15);
}

void reset(g722_state* s)
{
    for (int16& x : s->qmf) x = 0;
    s->pos = 22;
    s->band[0] = g722_band();
    s->band[1] = g722_band();
    s->band[0].det = LOW_DET_INIT;
    s->band[1].det = HIGH_DET_INIT;
}

// Pushes a pair into the QMF delay line (first member older) and returns the
// even- and odd-coefficient sums over the last 24 entries.
void qmf_pair(g722_state* s, int16 older, int16 newer, int32* even, int32* odd)
{
    s->qmf[s->pos] = newer;
    s->qmf[s->pos + 1] = older;
    int32 e = 0, o = 0;
    unsigned p = s->pos;
    for (int i = 0; i < 12; i++) {
        e += int32(qmf_coeffs[2 * i]) * s->qmf[p];
        o += int32(qmf_coeffs[2 * i + 1]) * s->qmf[p + 1];
        p += 2;
        if (p == 24) p = 0;
    }
    s->pos = s->pos ? uint8(s->pos - 2) : 22;
    *even = e;
    *odd = o;
}

// SCALEL / SCALEH: step size from the log scale factor.
int16 scale(int16 nb, int shiftBase)
{
    int32 wd1 = (nb >> 6) & 31;
    int32 wd2 = shiftBase - (nb >> 11);
    int32 wd3 = wd2 < 0 ? int32(ilb[wd1]) << -wd2 : int32(ilb[wd1]) >> wd2;
    return int16(wd3 << 2);
}

// LOGSCL and SCALEL with the 4-bit lower code.
void adapt_low_scale(g722_band* b, unsigned il4bits)
{
    int32 nb = mul15(b->nb, 32512) + wl[rl42[il4bits]];
    if (nb < 0) nb = 0;
    if (nb > 18432) nb = 18432;
    b->nb = int16(nb);
    b->det = scale(b->nb, 8);
}

// LOGSCH and SCALEH.
void adapt_high_scale(g722_band* b, unsigned ih)
{
    int32 nb = mul15(b->nb, 32512) + wh[rh2[ih]];
    if (nb < 0) nb = 0;
    if (nb > 22528) nb = 22528;
    b->nb = int16(nb);
    b->det = scale(b->nb, 10);
}

// Reconstruction, predictor adaptation and the next prediction of one band
// from its quantized difference d.
void adapt_predictor(g722_band* b, int16 d)
{
    int16 r = sat16(int32(b->s) + d);
    int16 p = sat16(int32(b->sz) + d);

    // UPPOL2
    int32 sg0 = p >> 15, sg1 = b->p[1] >> 15, sg2 = b->p[2] >> 15;
    int32 wd1 = sat16(int32(b->a[1]) * 4);
    int32 wd2 = sg0 == sg1 ? -wd1 : wd1;
    if (wd2 > 32767) wd2 = 32767;
    wd2 >>= 7;
    int32 wd3 = sg0 == sg2 ? 128 : -128;
    int32 a2 = wd2 + wd3 + mul15(b->a[2], 32512);
    if (a2 > 12288) a2 = 12288;
    if (a2 < -12288) a2 = -12288;

    // UPPOL1
    int32 a1 = sat16((sg0 == sg1 ? 192 : -192) + mul15(b->a[1], 32640));
    int32 lim = sat16(15360 - a2);
    if (a1 > lim) a1 = lim;
    if (a1 < -lim) a1 = -lim;

    // UPZERO: leak by 255/256, step by 128 towards the sign product.
    int32 step = d == 0 ? 0 : 128;
    int32 sgd = d >> 15;
    for (int i = 1; i <= 6; i++) {
        int32 w = (b->d[i] >> 15) == sgd ? step : -step;
        b->b[i] = sat16(w + mul15(b->b[i], 32640));
    }

    // DELAYA
    for (int i = 6; i > 1; i--) b->d[i] = b->d[i - 1];
    b->d[1] = d;
    b->a[1] = int16(a1);
    b->a[2] = int16(a2);
    b->p[2] = b->p[1];
    b->p[1] = p;
    b->r[2] = b->r[1];
    b->r[1] = r;

    // FILTEP
    int32 sp = mul15(b->a[1], sat16(int32(b->r[1]) * 2)) + mul15(b->a[2], sat16(int32(b->r[2]) * 2));
    b->sp = sat16(sp);

    // FILTEZ
    int16 sz = 0;
    for (int i = 6; i >= 1; i--) sz = sat16(int32(sz) + mul15(b->b[i], sat16(int32(b->d[i]) * 2)));
    b->sz = sz;

    // PREDIC
    b->s = sat16(int32(b->sp) + b->sz);
}

}  // namespace

void g722_encoder_init(g722_state* state)
{
    reset(state);
}

uint8 g722_encode(g722_state* state, const int16 samples[2])
{
    int32 even, odd;
    qmf_pair(state, samples[0], samples[1], &even, &odd);
    int16 xl = limit_band((even + odd) >> 15);
    int16 xh = limit_band((even - odd) >> 15);

    // Lower band: QUANTL, INVQAL, scale factor, predictor.
    g722_band* lo = &state->band[0];
    int16 el = sat16(int32(xl) - lo->s);
    int32 mag = el >= 0 ? el : -(int32(el) + 1);
    int i = 1;
    for (; i < 30; i++)
        if (mag < ((int32(q6[i]) * lo->det) >> 12)) break;
    unsigned il = el < 0 ? iln[i] : ilp[i];
    int16 dlt = mul15(lo->det, qm4[il >> 2]);
    adapt_low_scale(lo, il >> 2);
    adapt_predictor(lo, dlt);

    // Higher band: QUANTH, INVQAH, scale factor, predictor.
    g722_band* hi = &state->band[1];
    int16 eh = sat16(int32(xh) - hi->s);
    mag = eh >= 0 ? eh : -(int32(eh) + 1);
    int mih = mag >= ((564 * int32(hi->det)) >> 12) ? 2 : 1;
    unsigned ih = eh < 0 ? ihn[mih] : ihp[mih];
    int16 dh = mul15(hi->det, qm2[ih]);
    adapt_high_scale(hi, ih);
    adapt_predictor(hi, dh);

    return uint8((ih << 6) | il);
}

void g722_decoder_init(g722_state* state, int)
{
    reset(state);
}

bool g722_decode(g722_state* state, int mode, uint8 code, int16 samples[2])
{
    unsigned il = code & 0x3f;
    unsigned ih = code >> 6;

    g722_band* lo = &state->band[0];
    int16 q;
    if (mode >= G722_MODE_48K)
        q = qm4[il >> 2];
    else if (mode == G722_MODE_56K)
        q = qm5[il >> 1];
    else
        q = qm6[il];
    int16 rl = limit_band(int32(lo->s) + mul15(lo->det, q));
    int16 dlt = mul15(lo->det, qm4[il >> 2]);
    adapt_low_scale(lo, il >> 2);
    adapt_predictor(lo, dlt);

    g722_band* hi = &state->band[1];
    int16 dh = mul15(hi->det, qm2[ih]);
    int16 rh = limit_band(int32(hi->s) + dh);
    adapt_high_scale(hi, ih);
    adapt_predictor(hi, dh);

    int32 xout1, xout2;
    qmf_pair(state, sat16(int32(rl) + rh), sat16(int32(rl) - rh), &xout1, &xout2);
    xout1 >>= 12;
    xout2 >>= 12;
    samples[0] = sat16(xout1);
    samples[1] = sat16(xout2);
    return samples[0] != xout1 || samples[1] != xout2;
}
