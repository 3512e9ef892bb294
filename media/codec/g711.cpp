#include "media/codec/g711.h"

namespace {

constexpr int ULAW_BIAS = 33;
constexpr int ULAW_CLIP = 8158;     // + bias: the largest magnitude of segment 7
constexpr int ULAW_BIAS_LINEAR = 4 * ULAW_BIAS;    // the bias on the 16-bit scale

// The segment of a magnitude on the 16-bit scale: 0 below 256, then one
// more per doubling; 8 is beyond the last segment.
int segment(int magnitude)
{
    int seg = 0;
    while (seg < 8 && magnitude >= (256 << seg)) seg++;
    return seg;
}

struct Tables {
    int16 alaw[256];
    int16 ulaw[256];
    Tables()
    {
        for (int c = 0; c < 256; c++) {
            int a = c ^ 0x55;
            int t = (a & 0x0f) << 4;
            int seg = (a & 0x70) >> 4;
            if (seg == 0)
                t += 8;
            else
                t = (t + 0x108) << (seg - 1);
            alaw[c] = int16((a & 0x80) ? t : -t);

            int u = ~c & 0xff;
            int m = (((u & 0x0f) << 3) + 0x84) << ((u & 0x70) >> 4);
            ulaw[c] = int16((u & 0x80) ? (0x84 - m) : (m - 0x84));
        }
    }
};

const Tables tables;

}  // namespace

uint8 g711_alaw_encode(int v)
{
    if (v > 4095) v = 4095;
    if (v < -4096) v = -4096;
    int mag = v >= 0 ? v : ~v;
    int code;
    if (mag < 32) {
        code = mag >> 1;
    }
    else {
        int seg = 1;
        while (mag >= (64 << (seg - 1))) seg++;
        code = (seg << 4) | ((mag >> seg) & 0x0f);
    }
    if (v >= 0) code |= 0x80;
    return uint8(code ^ 0x55);
}

uint8 g711_ulaw_encode(int v)
{
    if (v == -1) return 0x7f;
    if (v > 8191) v = 8191;
    if (v < -8192) v = -8192;
    int mag = v < 0 ? -v : v;
    if (mag > ULAW_CLIP) mag = ULAW_CLIP;
    mag += ULAW_BIAS;
    int seg = 1;
    for (int i = mag >> 6; i; i >>= 1) seg++;
    int code = ((8 - seg) << 4) | (15 - ((mag >> seg) & 0x0f));
    if (v >= 0) code |= 0x80;
    return uint8(code);
}

uint8 g711_alaw_from_linear(int16 x)
{
    // The magnitude of a negative sample is its ones' complement, so that
    // -1 .. -8 share the code of 0 .. 7 with the sign cleared.
    const int mask = x >= 0 ? 0xd5 : 0x55;
    const int mag = x >= 0 ? x : ~int(x);
    const int seg = segment(mag);
    const int code = (seg << 4) | ((mag >> (seg ? seg + 3 : 4)) & 0x0f);
    return uint8(code ^ mask);
}

uint8 g711_ulaw_from_linear(int16 x)
{
    const int mask = x >= 0 ? 0xff : 0x7f;
    const int mag = ULAW_BIAS_LINEAR + (x >= 0 ? int(x) : -int(x));
    const int seg = segment(mag);
    if (seg >= 8) return uint8(0x7f ^ mask);    // beyond the last segment: the largest code
    return uint8(((seg << 4) | ((mag >> (seg + 3)) & 0x0f)) ^ mask);
}

int16 g711_alaw_decode(uint8 code)
{
    return tables.alaw[code];
}

int16 g711_ulaw_decode(uint8 code)
{
    return tables.ulaw[code];
}
