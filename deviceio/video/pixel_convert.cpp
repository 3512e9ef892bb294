#include "deviceio/video/pixel_convert.h"

#include <cstring>

// Integer BT.601 studio range; the shift is taken on the sum, so every result
// lies in 16..235 (Y) or 16..240 (U, V) and needs no clamping.
static inline uint8_t LumaOf(int r, int g, int b) { return (uint8_t)(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
static inline uint8_t UOf(int r, int g, int b) { return (uint8_t)(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128); }
static inline uint8_t VOf(int r, int g, int b) { return (uint8_t)(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }

static inline int ChromaSamples(int dstStride, int width)
{
    int n = (width + 1) / 2;
    return n < dstStride / 2 ? n : dstStride / 2;
}

// One template for the three 32-bit byte orders: R, G and B at offsets R, G, B.
// The loops run per plane and per row without branches so that the compiler
// turns them into vector code; every loop stops at the row's last pixel, so
// any width converts without reading or writing past the row.
template <int R, int G, int B>
static void Convert32(uint8_t* dst, int S, const uint8_t* src, int srcStride, int width, int height)
{
    if (height < 2 || width < 1) return;
    uint8_t* u = dst + (size_t)S * height;
    uint8_t* v = u + (size_t)(S / 2) * (height / 2);
    int cw = ChromaSamples(S, width);
    for (int r = 0; r < height / 2; r++) {
        const uint8_t* s0 = src + (size_t)(2 * r) * srcStride;
        const uint8_t* s1 = s0 + srcStride;
        uint8_t* y0 = dst + (size_t)(2 * r) * S;
        uint8_t* y1 = y0 + S;
        for (int x = 0; x < width; x++) y0[x] = LumaOf(s0[4 * x + R], s0[4 * x + G], s0[4 * x + B]);
        for (int x = 0; x < width; x++) y1[x] = LumaOf(s1[4 * x + R], s1[4 * x + G], s1[4 * x + B]);
        uint8_t* ur = u + (size_t)r * (S / 2);
        uint8_t* vr = v + (size_t)r * (S / 2);
        // Chroma from the top-left pixel of every 2 x 2 block, not averaged.
        for (int c = 0; c < cw; c++) {
            const uint8_t* p = s0 + 8 * c;
            ur[c] = UOf(p[R], p[G], p[B]);
            vr[c] = VOf(p[R], p[G], p[B]);
        }
    }
}

void convert_bgrx_to_i420(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width, int height)
{
    Convert32<2, 1, 0>(dst, dstStride, src, srcStride, width, height);
}

void convert_xrgb_to_i420(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width, int height)
{
    Convert32<1, 2, 3>(dst, dstStride, src, srcStride, width, height);
}

void convert_rgbx_to_i420(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width, int height)
{
    Convert32<0, 1, 2>(dst, dstStride, src, srcStride, width, height);
}

void convert_yuyv_to_i420(uint8_t* dst, int S, const uint8_t* src, int srcStride, int width, int height)
{
    if (height < 2 || width < 1) return;
    uint8_t* u = dst + (size_t)S * height;
    uint8_t* v = u + (size_t)(S / 2) * (height / 2);
    int cw = ChromaSamples(S, width);
    for (int r = 0; r < height / 2; r++) {
        const uint8_t* s0 = src + (size_t)(2 * r) * srcStride;
        const uint8_t* s1 = s0 + srcStride;
        uint8_t* y0 = dst + (size_t)(2 * r) * S;
        uint8_t* y1 = y0 + S;
        for (int x = 0; x < width; x++) y0[x] = s0[2 * x];
        for (int x = 0; x < width; x++) y1[x] = s1[2 * x];
        uint8_t* ur = u + (size_t)r * (S / 2);
        uint8_t* vr = v + (size_t)r * (S / 2);
        // The second row's U and V are dropped.
        for (int c = 0; c < cw; c++) {
            ur[c] = s0[4 * c + 1];
            vr[c] = s0[4 * c + 3];
        }
    }
}

void copy_scaled_rgb24(uint8_t* dst, int dstStride, int w, int h, const uint8_t* src, int srcStride, int sw, int sh)
{
    if (h < 1 || w < 1) return;
    int xs = sw / w, xr = sw % w, ys = sh / h, yr = sh % h;
    const uint8_t* row = src + (size_t)(yr / 2) * srcStride + (size_t)(xr / 2) * 3;
    for (int y = 0; y < h; y++) {
        const uint8_t* s = row;
        uint8_t* d = dst + (size_t)y * dstStride;
        for (int x = 0; x < w; x++) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d += 3;
            s += 3 * xs;
        }
        row += (size_t)ys * srcStride;
    }
}

void copy_scaled_pairs(uint8_t* dst, int dstStride, int w, int h, const uint8_t* src, int srcStride, int sw, int sh)
{
    if (h < 1 || w < 2) return;
    int xs = sw / w, xr = sw % w, ys = sh / h, yr = sh % h;
    size_t dstRow = (size_t)(dstStride & ~3);
    size_t srcRow = (size_t)(srcStride & ~3);
    // The window starts on a whole pixel pair.
    const uint8_t* row = src + (size_t)(yr / 2) * srcRow + (size_t)((xr / 2) & ~1) * 2;
    for (int y = 0; y < h; y++) {
        const uint8_t* s = row;
        uint8_t* d = dst + (size_t)y * dstRow;
        for (int x = 0; x + 1 < w; x += 2) {
            memcpy(d, s, 4);
            d += 4;
            s += 4 * (size_t)xs;
        }
        row += (size_t)ys * srcRow;
    }
}
