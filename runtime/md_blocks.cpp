// MD4 (RFC 1320) and MD5 (RFC 1321) compression: little-endian words.
#include <cstring>

#include "runtime/hash_blocks.h"

namespace {

// n must lie between 1 and 31, since a shift by 32 (n = 0) is undefined; the steps below pass 3 to
// 23.
inline uint32 rotl(uint32 x, int n) { return (x << n) | (x >> (32 - n)); }

// Putting the bytes together by shifts gives the same words on a host of either byte order and
// needs no alignment of p: the bytes 01 02 03 04 become 0x04030201. Reads 64 bytes.
inline void load_le(uint32 x[16], const uint8* p)
{
    for (int i = 0; i < 16; i++, p += 4)
        x[i] = uint32(p[0]) | uint32(p[1]) << 8 | uint32(p[2]) << 16 | uint32(p[3]) << 24;
}

}  // namespace

// Folds each 64-byte block into state in place, so a message can be fed over several calls as long
// as state is carried along. Nothing is padded here and no length is appended; data must hold
// blocks * 64 bytes, and with blocks 0 the state stays as it was.
void md4_blocks(uint32 state[4], const uint8* data, size_t blocks)
{
    static const int r1[4] = { 3, 7, 11, 19 };
    static const int r2[4] = { 3, 5, 9, 13 };
    static const int r3[4] = { 3, 9, 11, 15 };
    // The second round takes the words of the 4 by 4 block column by column.
    static const int order2[16] = { 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15 };
    // The third round takes them by the step number with its four bits reversed: step 1 (0001)
    // reads word 8 (1000), step 3 (0011) word 12 (1100).
    static const int order3[16] = { 0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15 };

    for (; blocks; blocks--, data += 64) {
        uint32 x[16];
        load_le(x, data);
        uint32 a = state[0], b = state[1], c = state[2], d = state[3];
        // Each step makes one new word and moves the others along by one name. Sixteen steps are
        // four full turns, so a to d are back in their places when the round ends.
        for (int i = 0; i < 16; i++) {
            // The function takes the bit of c where b has a 1 and the bit of d where it has a 0. i
            // & 3 runs through the four shifts again and again: step 5 rotates by r1[1] = 7.
            uint32 t = rotl(a + ((b & c) | (~b & d)) + x[i], r1[i & 3]);
            a = d; d = c; c = b; b = t;
        }
        for (int i = 0; i < 16; i++) {
            // Majority: a result bit is 1 when at least two of b, c and d have it set.
            uint32 t = rotl(a + ((b & c) | (b & d) | (c & d)) + x[order2[i]] + 0x5a827999u, r2[i & 3]);
            a = d; d = c; c = b; b = t;
        }
        for (int i = 0; i < 16; i++) {
            uint32 t = rotl(a + (b ^ c ^ d) + x[order3[i]] + 0x6ed9eba1u, r3[i & 3]);
            a = d; d = c; c = b; b = t;
        }
        // The sums wrap modulo 2^32, as unsigned arithmetic does. Without adding the old state the
        // steps could simply be run backwards from the result.
        state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    }
}

// The new word lands in the first argument, and the calls rotate the names instead of moving
// values. a and b are expanded more than once, so pass plain variables.
#define MD5_STEP(f, a, b, c, d, x, k, s)         \
    do {                                         \
        (a) += f((b), (c), (d)) + (x) + (k);     \
        (a) = rotl((a), (s)) + (b);              \
    } while (0)
// Selects c where b is 1, else d: for b = 1 the d cancels out (d ^ c ^ d = c). It saves the
// complement that md4_blocks uses.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// The same selection steered by d: b where d is 1, else c.
#define MD5_G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Same contract as md4_blocks: whole 64-byte blocks, state updated in place, padding left to the
// caller.
void md5_blocks(uint32 state[4], const uint8* data, size_t blocks)
{
    for (; blocks; blocks--, data += 64) {
        uint32 x[16];
        load_le(x, data);
        uint32 a = state[0], b = state[1], c = state[2], d = state[3];

        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);

        // From here the word index goes up by 5 modulo 16, starting at 1: 1, 6, 11, 0.
        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105du, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14edu, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20);

        // Index up by 3 from 5: 5, 8, 11, 14, 1.
        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);

        // Index up by 7 from 0: 0, 7, 14, 5.
        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);

        state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    }
}
