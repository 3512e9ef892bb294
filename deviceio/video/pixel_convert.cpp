#include "deviceio/video/pixel_convert.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define ORDALIS_CONVERT_AVX2 1
#endif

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

#if ORDALIS_CONVERT_AVX2
// Eight pixels of one 32-bit byte order weighted by coef (16-bit, one
// weight per byte position) and summed per pixel, as 32-bit lanes in order.
__attribute__((target("avx2"))) static inline __m256i Weigh8(__m256i px, __m256i coef)
{
    __m256i zero = _mm256_setzero_si256();
    __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), coef);   // pixels 0 1 | 4 5
    __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), coef);   // pixels 2 3 | 6 7
    return _mm256_hadd_epi32(lo, hi);                                       // 0 1 2 3 | 4 5 6 7
}

__attribute__((target("avx2"))) static inline __m256i Scale(__m256i sum, int offset)
{
    return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8),
                            _mm256_set1_epi32(offset));
}

__attribute__((target("avx2"))) static inline __m256i CoefOf(int r, int g, int b, int R, int G, int B)
{
    short c[4] = {0, 0, 0, 0};
    c[R] = (short)r, c[G] = (short)g, c[B] = (short)b;
    return _mm256_setr_epi16(c[0], c[1], c[2], c[3], c[0], c[1], c[2], c[3], c[0], c[1], c[2], c[3], c[0], c[1],
                             c[2], c[3]);
}

// Luma of 16 pixels per step and, on the first row of a pair, the chroma
// of their 8 even pixels from the same loads; returns how many pixels (and
// chroma samples) were done, the rest is left to the plain loops.
template <int R, int G, int B>
__attribute__((target("avx2"))) static int RowAvx2(uint8_t* y, uint8_t* u, uint8_t* v, const uint8_t* s, int width,
                                                  int samples, int* chromaDone)
{
    const __m256i coef = CoefOf(66, 129, 25, R, G, B);
    const __m256i cu = CoefOf(-38, -74, 112, R, G, B), cv = CoefOf(112, -94, -18, R, G, B);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i pa = _mm256_loadu_si256((const __m256i*)(s + 4 * x));
        __m256i pb = _mm256_loadu_si256((const __m256i*)(s + 4 * x + 32));
        __m256i a = Scale(Weigh8(pa, coef), 16);
        __m256i b = Scale(Weigh8(pb, coef), 16);
        __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_setzero_si256());
        bytes = _mm256_permutevar8x32_epi32(bytes, order);
        _mm_storeu_si128((__m128i*)(y + x), _mm256_castsi256_si128(bytes));
        int c = x / 2;
        if (u && c + 8 <= samples) {
            __m256i px = _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(pa, even),
                                                   _mm256_permutevar8x32_epi32(pb, even), 0x20);
            __m256i us = Scale(Weigh8(px, cu), 128), vs = Scale(Weigh8(px, cv), 128);
            __m256i uv = _mm256_packus_epi16(_mm256_packs_epi32(us, vs), _mm256_setzero_si256());
            uv = _mm256_permutevar8x32_epi32(uv, order);   // U0-3 U4-7 V0-3 V4-7
            __m128i low = _mm256_castsi256_si128(uv);
            _mm_storel_epi64((__m128i*)(u + c), low);
            _mm_storel_epi64((__m128i*)(v + c), _mm_srli_si128(low, 8));
            *chromaDone = c + 8;
        }
    }
    return x;
}

static bool HaveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// One template for the three 32-bit byte orders: R, G and B at offsets R, G, B.
// Every loop stops at the row's last pixel, so any width converts without
// reading or writing past the row; the vector steps, where the processor
// has them, do whole groups and leave the rest of a row to the plain loop.
template <int R, int G, int B>
static void Convert32(uint8_t* dst, int S, const uint8_t* src, int srcStride, int width, int height)
{
    if (height < 2 || width < 1) return;
    uint8_t* u = dst + (size_t)S * height;
    uint8_t* v = u + (size_t)(S / 2) * (height / 2);
    int cw = ChromaSamples(S, width);
#if ORDALIS_CONVERT_AVX2
    const bool vector = HaveAvx2();
#else
    const bool vector = false;
#endif
    for (int r = 0; r < height / 2; r++) {
        const uint8_t* s0 = src + (size_t)(2 * r) * srcStride;
        const uint8_t* s1 = s0 + srcStride;
        uint8_t* y0 = dst + (size_t)(2 * r) * S;
        uint8_t* y1 = y0 + S;
        uint8_t* ur = u + (size_t)r * (S / 2);
        uint8_t* vr = v + (size_t)r * (S / 2);
        int x0 = 0, x1 = 0, c = 0;
#if ORDALIS_CONVERT_AVX2
        if (vector) {
            x0 = RowAvx2<R, G, B>(y0, ur, vr, s0, width, cw, &c);
            x1 = RowAvx2<R, G, B>(y1, nullptr, nullptr, s1, width, 0, &c);
        }
#endif
        for (int x = x0; x < width; x++) y0[x] = LumaOf(s0[4 * x + R], s0[4 * x + G], s0[4 * x + B]);
        for (int x = x1; x < width; x++) y1[x] = LumaOf(s1[4 * x + R], s1[4 * x + G], s1[4 * x + B]);
        // Chroma from the top-left pixel of every 2 x 2 block, not averaged.
        for (; c < cw; c++) {
            const uint8_t* p = s0 + 8 * c;
            ur[c] = UOf(p[R], p[G], p[B]);
            vr[c] = VOf(p[R], p[G], p[B]);
        }
    }
    (void)vector;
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
