#include "runtime/crc32c.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <nmmintrin.h>
#include <wmmintrin.h>
#define CRC32C_X86 1
#endif

namespace {

constexpr uint32 POLY = 0x82F63B78;

// Slicing by eight: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
    uint32 t[8][256];
    Tables()
    {
        for (uint32 b = 0; b < 256; b++) {
            uint32 c = b;
            for (int i = 0; i < 8; i++) c = (c >> 1) ^ (POLY & (0u - (c & 1)));
            t[0][b] = c;
        }
        for (uint32 b = 0; b < 256; b++)
            for (int k = 1; k < 8; k++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
    }
};

const Tables& tables()
{
    static const Tables tbl;
    return tbl;
}

bool detect()
{
#ifdef CRC32C_X86
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c >> 20) & 1;
#else
    return false;
#endif
}

const bool haveSse42 = detect();

#ifdef CRC32C_X86
bool detect_clmul()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c >> 1) & 1;
}

const bool haveClmul = haveSse42 && detect_clmul();

#if defined(__x86_64__)
// Three blocks side by side keep the crc32 instruction busy (it takes three
// cycles but can start one each cycle); their registers are joined after
// each round. Moving a register over the `block` bytes behind it is a
// multiplication by x^(8 block) modulo the polynomial: a carry-less multiply
// by x^(8 block - 33) followed by the instruction on zero, whose reduction
// adds the other 33. keys[i] is that factor, reflected, for a block of
// 8 (i + 1) bytes.
constexpr uint32 MAX_BLOCK = 1024;

struct Keys {
    uint32 k[MAX_BLOCK / 8];
    Keys()
    {
        // Multiplying by x in the reflected form is a shift right that
        // folds the polynomial back in.
        auto times_x = [](uint32 v) { return (v >> 1) ^ (POLY & (0u - (v & 1))); };
        uint32 v = 0x80000000u;   // 1
        for (int i = 0; i < 8 * 8 - 33; i++) v = times_x(v);
        for (uint32 i = 0; i < MAX_BLOCK / 8; i++) {
            k[i] = v;
            for (int j = 0; j < 64; j++) v = times_x(v);
        }
    }
};

const Keys& keys()
{
    static const Keys k;
    return k;
}

__attribute__((target("sse4.2,pclmul"))) uint64 shift(uint64 crc, uint32 key)
{
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(int(uint32(crc))), _mm_cvtsi32_si128(int(key)), 0);
    return _mm_crc32_u64(0, uint64(_mm_cvtsi128_si64(product)));
}

// Below this a round's joining costs about what the streams save.
constexpr uint32 LEAST_THREE = 192;

__attribute__((target("sse4.2,pclmul"))) uint64 three_streams(uint64 c0, const uint8*& p, uint32& n)
{
    const Keys& k = keys();
    while (n >= LEAST_THREE) {
        // The whole of a packet-sized run in one round; longer runs in
        // rounds of the longest block.
        const uint32 block = n >= 3 * MAX_BLOCK ? MAX_BLOCK : n / 24 * 8;
        uint64 c1 = 0, c2 = 0;
        for (uint32 i = 0; i < block; i += 8) {
            uint64 a, b, c;
            memcpy(&a, p + i, 8);
            memcpy(&b, p + block + i, 8);
            memcpy(&c, p + 2 * block + i, 8);
            c0 = _mm_crc32_u64(c0, a);
            c1 = _mm_crc32_u64(c1, b);
            c2 = _mm_crc32_u64(c2, c);
        }
        const uint32 key = k.k[block / 8 - 1];
        c0 = shift(c0, key) ^ c1;
        c0 = shift(c0, key) ^ c2;
        p += 3 * block;
        n -= 3 * block;
    }
    return c0;
}
#endif

__attribute__((target("sse4.2"))) uint32 hw(uint32 crc, const uint8* p, uint32 n)
{
    uint32 c = ~crc;
#if defined(__x86_64__)
    uint64 c64 = c;
    if (haveClmul && n >= LEAST_THREE) c64 = three_streams(c64, p, n);
    while (n >= 8) {
        uint64 v;
        memcpy(&v, p, 8);
        c64 = _mm_crc32_u64(c64, v);
        p += 8;
        n -= 8;
    }
    c = uint32(c64);
#endif
    while (n >= 4) {
        uint32 v;
        memcpy(&v, p, 4);
        c = _mm_crc32_u32(c, v);
        p += 4;
        n -= 4;
    }
    while (n--) c = _mm_crc32_u8(c, *p++);
    return ~c;
}
#endif

}  // namespace

uint32 crc32c_portable(uint32 crc, const void* data, uint32 length)
{
    const Tables& T = tables();
    const uint8* p = static_cast<const uint8*>(data);
    uint32 c = ~crc;
    while (length >= 8) {
        uint32 lo = c ^ (uint32(p[0]) | uint32(p[1]) << 8 | uint32(p[2]) << 16 | uint32(p[3]) << 24);
        c = T.t[7][lo & 0xff] ^ T.t[6][(lo >> 8) & 0xff] ^ T.t[5][(lo >> 16) & 0xff] ^ T.t[4][lo >> 24] ^
            T.t[3][p[4]] ^ T.t[2][p[5]] ^ T.t[1][p[6]] ^ T.t[0][p[7]];
        p += 8;
        length -= 8;
    }
    while (length--) c = (c >> 8) ^ T.t[0][(c ^ *p++) & 0xff];
    return ~c;
}

uint32 crc32c_hardware(uint32 crc, const void* data, uint32 length)
{
#ifdef CRC32C_X86
    if (haveSse42) return hw(crc, static_cast<const uint8*>(data), length);
#endif
    return crc32c_portable(crc, data, length);
}

bool crc32c_cpu() { return haveSse42; }

uint32 crc32c_update(uint32 crc, const void* data, uint32 length)
{
    if (length == 0) return crc;
    return crc32c_hardware(crc, data, length);
}
