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
// Appending `bytes` zero bytes to the register as the instruction keeps it
// (reflected, not inverted) is linear in the register, so four lookups give
// it: t[k][b] is the result for byte b in place k of an otherwise zero
// register.
struct Shift {
    uint32 t[4][256];
    explicit Shift(uint32 bytes)
    {
        const Tables& T = tables();
        uint32 basis[32];
        for (int i = 0; i < 32; i++) {
            uint32 c = 1u << i;
            for (uint32 k = 0; k < bytes; k++) c = (c >> 8) ^ T.t[0][c & 0xff];
            basis[i] = c;
        }
        for (int k = 0; k < 4; k++)
            for (uint32 b = 0; b < 256; b++) {
                uint32 v = 0;
                for (int i = 0; i < 8; i++)
                    if (b >> i & 1) v ^= basis[8 * k + i];
                t[k][b] = v;
            }
    }
    uint32 operator()(uint32 c) const
    {
        return t[0][c & 0xff] ^ t[1][(c >> 8) & 0xff] ^ t[2][(c >> 16) & 0xff] ^ t[3][c >> 24];
    }
};

// Block lengths of the three streams, longest first: an SCTP packet of up
// to about 1,100 bytes still goes mostly three streams at a time.
constexpr uint32 BLOCKS[] = {1024, 256, 64, 32};

const Shift& shift_for(int i)
{
    static const Shift s0(BLOCKS[0]), s1(BLOCKS[1]), s2(BLOCKS[2]), s3(BLOCKS[3]);
    static const Shift* const all[] = {&s0, &s1, &s2, &s3};
    return *all[i];
}

#if defined(__x86_64__)
// The instruction takes three cycles but can start one each cycle: three
// blocks side by side keep it busy, and their registers are joined after
// each round by shifting over the blocks that followed.
__attribute__((target("sse4.2"))) uint64 three_streams(uint64 c0, const uint8*& p, uint32& n, uint32 block,
                                                       const Shift& shift)
{
    while (n >= 3 * block) {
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
        c0 = shift(uint32(c0)) ^ uint32(c1);
        c0 = shift(uint32(c0)) ^ uint32(c2);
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
    for (int i = 0; i < 4; i++)
        if (n >= 3 * BLOCKS[i]) c64 = three_streams(c64, p, n, BLOCKS[i], shift_for(i));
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
