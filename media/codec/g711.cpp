#include "media/codec/g711.h"

namespace {

constexpr int ULAW_BIAS = 33;
constexpr int ULAW_CLIP = 8158;     // + bias: the largest magnitude of segment 7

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
        // The negative zero decodes to the smallest negative step, not to 0.
        ulaw[0x7f] = -4;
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

int16 g711_alaw_decode(uint8 code)
{
    return tables.alaw[code];
}

int16 g711_ulaw_decode(uint8 code)
{
    return tables.ulaw[code];
}
