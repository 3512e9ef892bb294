#include "runtime/crc32c.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <nmmintrin.h>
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
__attribute__((target("sse4.2"))) uint32 hw(uint32 crc, const uint8* p, uint32 n)
{
    uint32 c = ~crc;
#if defined(__x86_64__)
    uint64 c64 = c;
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
