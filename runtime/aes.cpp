/*
 * Computes AES: key expansion, whole-block encryption and decryption, and counter-mode XOR.
 * aes_set_keys comes first, because it builds the shared lookup tables and turns a raw key into
 * two schedules, one for encryption and one for decryption. The block and counter functions then
 * take a schedule and choose at run time between the x86 AES instructions and table-driven code;
 * both read the same schedule layout, so either can serve any key. Counter mode needs just the
 * encryption schedule and carries its position in the caller's counter block. The tables are
 * filled once and from then on only read.
 */
#include "runtime/aes.h"

#include <cstring>
#include <mutex>

#include "runtime/crypto_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Says that the intrinsics can be compiled for this target; whether the running processor has them
// is asked separately through crypto_cpu_aes().
#define ORDALIS_HAVE_AES_NI 1
#endif

namespace {

// Round tables in the little-endian column form: byte r of a word is row r
// of a state column. te[k] / td[k] are te[0] / td[0] rotated by 8k bits.
struct AesTables {
    // Also used by the key expansion and by inv_mix_column, so it is needed even when the blocks
    // themselves go through the AES instructions.
    uint8 sbox[256];
    uint8 inverse[256];
    uint32 te[4][256];        // forward rounds: SubBytes + MixColumns
    uint32 td[4][256];        // inverse rounds: InvSubBytes + InvMixColumns
    // The last round has no MixColumns, hence separate tables: entry k holds the plain S-box byte
    // shifted to byte k of the word.
    uint32 teLast[4][256];    // forward last round: SubBytes only
    uint32 tdLast[4][256];    // inverse last round
    // Ten entries cover the longest use: a 16-byte key reaches i = 40, which reads rcon[40 / 4 -
    // 1] = rcon[9]. Longer keys stop earlier.
    uint32 rcon[10];
};

// Read without a lock. The portable functions do not build it themselves; they rely on
// aes_set_keys having done so before a schedule exists.
AesTables tables;
std::once_flag tablesOnce;

// The test for zero is needed because shifting a 32-bit value by 32 is undefined; generate_tables
// does call this with n = 0.
inline uint32 rotl(uint32 x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }
inline uint8 rotl8(uint8 x, int n) { return uint8((x << n) | (x >> (8 - n))); }
// Multiplies by 2 in GF(2^8). A bit shifted out of the top is reduced by 0x11b: 0x80 becomes
// 0x100, and 0x100 ^ 0x11b = 0x1b.
inline uint8 xtime(uint8 x) { return uint8((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Assembled byte by byte, so neither the alignment of p nor the byte order of the host matters.
inline uint32 load_le32(const uint8* p)
{
    return uint32(p[0]) | uint32(p[1]) << 8 | uint32(p[2]) << 16 | uint32(p[3]) << 24;
}

inline void store_le32(uint8* p, uint32 v)
{
    p[0] = uint8(v);
    p[1] = uint8(v >> 8);
    p[2] = uint8(v >> 16);
    p[3] = uint8(v >> 24);
}

// Must run to completion before any table is read. The S-box comes first, since the round tables
// are derived from it and its inverse.
void generate_tables()
{
    // Powers and logarithms of the generator 3 in GF(2^8) mod 0x11b give
    // inverses and products without a search.
    uint8 pow[255], log[256] = {};
    uint8 x = 1;
    for (int i = 0; i < 255; i++) {
        pow[i] = x;
        log[x] = uint8(i);
        // x ^ 2x is 3x, so x runs through 1, 3, 5, 15, ... and meets all 255 non-zero bytes once
        // before it would repeat.
        x ^= xtime(x);
    }
    // Zero has no logarithm and is handled apart. Otherwise logarithms add modulo 255: for 2 * 3,
    // log[2] + log[3] = 25 + 1, and pow[26] = 6.
    auto mul = [&](uint8 a, uint8 b) -> uint8 { return a && b ? pow[(log[a] + log[b]) % 255] : 0; };

    uint8 rc = 1;
    // Successive doublings: 1, 2, 4, ... 0x80, then 0x1b and 0x36 after the reduction.
    for (int i = 0; i < 10; i++, rc = xtime(rc)) tables.rcon[i] = rc;

    for (int i = 0; i < 256; i++) {
        // The inverse of 3^n is 3^(255 - n). The modulo is for i = 1, whose logarithm 0 would
        // otherwise index pow[255], past the end. Zero is mapped to itself.
        uint8 inv = i ? pow[(255 - log[i]) % 255] : 0;
        // The affine step of the S-box. For i = 1 the rotations give 0x01 ^ 0x02 ^ 0x04 ^ 0x08 ^
        // 0x10 = 0x1f, and 0x1f ^ 0x63 = 0x7c.
        uint8 s = uint8(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
        tables.sbox[i] = s;
        tables.inverse[s] = uint8(i);
    }
    // A separate loop, because inverse[] is filled in the order of s, not of i, and is complete
    // only once the loop above has ended.
    for (int i = 0; i < 256; i++) {
        uint8 s = tables.sbox[i];
        uint8 v = tables.inverse[i];
        // One MixColumns column (2, 1, 1, 3) times the S-box byte, row 0 in the low byte. For i =
        // 0, s = 0x63 gives 0xa56363c6.
        uint32 te = uint32(mul(s, 2)) | uint32(s) << 8 | uint32(s) << 16 | uint32(mul(s, 3)) << 24;
        // The InvMixColumns column (14, 9, 13, 11) times the inverse S-box byte, packed the same
        // way.
        uint32 td = uint32(mul(v, 14)) | uint32(mul(v, 9)) << 8 | uint32(mul(v, 13)) << 16 | uint32(mul(v, 11)) << 24;
        for (int k = 0; k < 4; k++) {
            tables.te[k][i] = rotl(te, 8 * k);
            tables.td[k][i] = rotl(td, 8 * k);
            tables.teLast[k][i] = uint32(s) << (8 * k);
            tables.tdLast[k][i] = uint32(v) << (8 * k);
        }
    }
}

inline uint32 sub_word(uint32 w)
{
    const uint8* s = tables.sbox;
    return uint32(s[w & 0xff]) | uint32(s[(w >> 8) & 0xff]) << 8 | uint32(s[(w >> 16) & 0xff]) << 16 |
           uint32(s[w >> 24]) << 24;
}

// The td tables undo the S-box before they mix. Sending each byte through sbox first cancels that
// step, which leaves InvMixColumns alone.
inline uint32 inv_mix_column(uint32 w)
{
    const uint8* s = tables.sbox;
    return tables.td[0][s[w & 0xff]] ^ tables.td[1][s[(w >> 8) & 0xff]] ^ tables.td[2][s[(w >> 16) & 0xff]] ^
           tables.td[3][s[w >> 24]];
}

// A block is loaded completely before its output is stored, so in and out may be equal;
// ctr_portable depends on this to encrypt its stream buffer in place.
void encrypt_portable(const AesKey& key, const uint8* in, uint8* out, size_t blocks)
{
    const int rounds = key.rounds16 / 16;
    const uint32(&te)[4][256] = tables.te;
    const uint32(&tl)[4][256] = tables.teLast;
    for (; blocks; blocks--, in += 16, out += 16) {
        const uint32* rk = key.rk;
        uint32 s0 = load_le32(in) ^ rk[0], s1 = load_le32(in + 4) ^ rk[1];
        uint32 s2 = load_le32(in + 8) ^ rk[2], s3 = load_le32(in + 12) ^ rk[3];
        for (int r = 1; r < rounds; r++) {
            rk += 4;
            // ShiftRows is done by the choice of words: row r of column c is taken from column c +
            // r modulo 4, so t0 reads s0, s1, s2, s3 and t1 starts at s1.
            uint32 t0 = te[0][s0 & 0xff] ^ te[1][(s1 >> 8) & 0xff] ^ te[2][(s2 >> 16) & 0xff] ^ te[3][s3 >> 24] ^ rk[0];
            uint32 t1 = te[0][s1 & 0xff] ^ te[1][(s2 >> 8) & 0xff] ^ te[2][(s3 >> 16) & 0xff] ^ te[3][s0 >> 24] ^ rk[1];
            uint32 t2 = te[0][s2 & 0xff] ^ te[1][(s3 >> 8) & 0xff] ^ te[2][(s0 >> 16) & 0xff] ^ te[3][s1 >> 24] ^ rk[2];
            uint32 t3 = te[0][s3 & 0xff] ^ te[1][(s0 >> 8) & 0xff] ^ te[2][(s1 >> 16) & 0xff] ^ te[3][s2 >> 24] ^ rk[3];
            // Every new column needs bytes of all four old ones, so the state may be replaced only
            // after t0 to t3 are complete.
            s0 = t0, s1 = t1, s2 = t2, s3 = t3;
        }
        rk += 4;
        uint32 t0 = tl[0][s0 & 0xff] ^ tl[1][(s1 >> 8) & 0xff] ^ tl[2][(s2 >> 16) & 0xff] ^ tl[3][s3 >> 24] ^ rk[0];
        uint32 t1 = tl[0][s1 & 0xff] ^ tl[1][(s2 >> 8) & 0xff] ^ tl[2][(s3 >> 16) & 0xff] ^ tl[3][s0 >> 24] ^ rk[1];
        uint32 t2 = tl[0][s2 & 0xff] ^ tl[1][(s3 >> 8) & 0xff] ^ tl[2][(s0 >> 16) & 0xff] ^ tl[3][s1 >> 24] ^ rk[2];
        uint32 t3 = tl[0][s3 & 0xff] ^ tl[1][(s0 >> 8) & 0xff] ^ tl[2][(s1 >> 16) & 0xff] ^ tl[3][s2 >> 24] ^ rk[3];
        store_le32(out, t0);
        store_le32(out + 4, t1);
        store_le32(out + 8, t2);
        store_le32(out + 12, t3);
    }
}

// Has the same shape as encryption because the decryption schedule is already reversed and its
// inner keys mixed. The encryption schedule would give wrong output here.
void decrypt_portable(const AesKey& key, const uint8* in, uint8* out, size_t blocks)
{
    const int rounds = key.rounds16 / 16;
    const uint32(&td)[4][256] = tables.td;
    const uint32(&tl)[4][256] = tables.tdLast;
    for (; blocks; blocks--, in += 16, out += 16) {
        const uint32* rk = key.rk;
        uint32 s0 = load_le32(in) ^ rk[0], s1 = load_le32(in + 4) ^ rk[1];
        uint32 s2 = load_le32(in + 8) ^ rk[2], s3 = load_le32(in + 12) ^ rk[3];
        for (int r = 1; r < rounds; r++) {
            rk += 4;
            // The rows shift the other way from encryption: row r of column c comes from column c
            // - r modulo 4, so t0 reads s0, s3, s2, s1.
            uint32 t0 = td[0][s0 & 0xff] ^ td[1][(s3 >> 8) & 0xff] ^ td[2][(s2 >> 16) & 0xff] ^ td[3][s1 >> 24] ^ rk[0];
            uint32 t1 = td[0][s1 & 0xff] ^ td[1][(s0 >> 8) & 0xff] ^ td[2][(s3 >> 16) & 0xff] ^ td[3][s2 >> 24] ^ rk[1];
            uint32 t2 = td[0][s2 & 0xff] ^ td[1][(s1 >> 8) & 0xff] ^ td[2][(s0 >> 16) & 0xff] ^ td[3][s3 >> 24] ^ rk[2];
            uint32 t3 = td[0][s3 & 0xff] ^ td[1][(s2 >> 8) & 0xff] ^ td[2][(s1 >> 16) & 0xff] ^ td[3][s0 >> 24] ^ rk[3];
            s0 = t0, s1 = t1, s2 = t2, s3 = t3;
        }
        rk += 4;
        uint32 t0 = tl[0][s0 & 0xff] ^ tl[1][(s3 >> 8) & 0xff] ^ tl[2][(s2 >> 16) & 0xff] ^ tl[3][s1 >> 24] ^ rk[0];
        uint32 t1 = tl[0][s1 & 0xff] ^ tl[1][(s0 >> 8) & 0xff] ^ tl[2][(s3 >> 16) & 0xff] ^ tl[3][s2 >> 24] ^ rk[1];
        uint32 t2 = tl[0][s2 & 0xff] ^ tl[1][(s1 >> 8) & 0xff] ^ tl[2][(s0 >> 16) & 0xff] ^ tl[3][s3 >> 24] ^ rk[2];
        uint32 t3 = tl[0][s3 & 0xff] ^ tl[1][(s2 >> 8) & 0xff] ^ tl[2][(s1 >> 16) & 0xff] ^ tl[3][s0 >> 24] ^ rk[3];
        store_le32(out, t0);
        store_le32(out + 4, t1);
        store_le32(out + 8, t2);
        store_le32(out + 12, t3);
    }
}

// Portable counter mode: up to eight counter blocks per pass through a
// 128-byte key-stream buffer.
void ctr_portable(const AesKey& key, uint8 counter[16], const uint8* in, uint8* out, size_t length)
{
    uint8 stream[128];
    while (length) {
        size_t chunk = length < sizeof(stream) ? length : sizeof(stream);
        size_t whole = chunk / 16;
        for (size_t i = 0; i < whole; i++) {
            memcpy(stream + 16 * i, counter, 16);
            aes_ctr_increment(counter);
        }
        size_t blocks = whole;
        // A partial block uses the counter without incrementing it. With chunk = 40, two counters
        // are written and stepped past, the third is only copied, and three blocks are encrypted
        // for 40 bytes of stream. A chunk below 128 is the last one, so no later pass reuses that
        // counter.
        if (chunk % 16) memcpy(stream + 16 * blocks++, counter, 16);
        encrypt_portable(key, stream, stream, blocks);
        for (size_t i = 0; i < chunk; i++) out[i] = in[i] ^ stream[i];
        in += chunk;
        out += chunk;
        length -= chunk;
    }
}

#ifdef ORDALIS_HAVE_AES_NI

// Lets single functions use these instructions while the rest of the file is built for the
// baseline processor. They may therefore be entered only after crypto_cpu_aes() has said yes.
#define AES_NI __attribute__((target("aes,sse4.1")))

// Expects a variable named key in the calling scope. The aligned load is valid because rk is
// aligned to 16 bytes and a round key fills exactly 16.
#define ROUND_KEY(r) _mm_load_si128(reinterpret_cast<const __m128i*>(key.rk + 4 * (r)))

// Four independent blocks are interleaved so that the processor can overlap their rounds instead
// of waiting for each result.
AES_NI void encrypt_ni(const AesKey& key, const uint8* in, uint8* out, size_t blocks)
{
    const int rounds = key.rounds16 / 16;
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        __m128i k = ROUND_KEY(0);
        __m128i b0 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k);
        __m128i b1 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), k);
        __m128i b2 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), k);
        __m128i b3 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)), k);
        for (int r = 1; r < rounds; r++) {
            k = ROUND_KEY(r);
            b0 = _mm_aesenc_si128(b0, k);
            b1 = _mm_aesenc_si128(b1, k);
            b2 = _mm_aesenc_si128(b2, k);
            b3 = _mm_aesenc_si128(b3, k);
        }
        k = ROUND_KEY(rounds);
        // All four inputs are in registers by now, so these stores cannot disturb unread input
        // when in and out are the same buffer.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesenclast_si128(b0, k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_aesenclast_si128(b1, k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_aesenclast_si128(b2, k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_aesenclast_si128(b3, k));
    }
    // The zero to three blocks left over from the groups of four.
    for (; blocks; blocks--, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), ROUND_KEY(0));
        for (int r = 1; r < rounds; r++) b = _mm_aesenc_si128(b, ROUND_KEY(r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesenclast_si128(b, ROUND_KEY(rounds)));
    }
}

// The decryption instructions work on the equivalent inverse cipher, so they take the schedule in
// dec exactly as aes_set_keys lays it out.
AES_NI void decrypt_ni(const AesKey& key, const uint8* in, uint8* out, size_t blocks)
{
    const int rounds = key.rounds16 / 16;
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) {
        __m128i k = ROUND_KEY(0);
        __m128i b0 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k);
        __m128i b1 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), k);
        __m128i b2 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), k);
        __m128i b3 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)), k);
        for (int r = 1; r < rounds; r++) {
            k = ROUND_KEY(r);
            b0 = _mm_aesdec_si128(b0, k);
            b1 = _mm_aesdec_si128(b1, k);
            b2 = _mm_aesdec_si128(b2, k);
            b3 = _mm_aesdec_si128(b3, k);
        }
        k = ROUND_KEY(rounds);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesdeclast_si128(b0, k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_aesdeclast_si128(b1, k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_aesdeclast_si128(b2, k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_aesdeclast_si128(b3, k));
    }
    for (; blocks; blocks--, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), ROUND_KEY(0));
        for (int r = 1; r < rounds; r++) b = _mm_aesdec_si128(b, ROUND_KEY(r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesdeclast_si128(b, ROUND_KEY(rounds)));
    }
}

// Eight counter blocks at a time, all in registers. The counter is kept as
// two host-order 64-bit halves; while the low half cannot wrap within the
// next eight blocks the blocks come from one vector add and a byte reversal.
// Counter block number i after (hi, lo): the low half goes first in the
// vector so that the byte reversal gives big-endian hi || lo.
AES_NI inline __m128i counter_block(uint64 hi, uint64 lo, uint64 i)
{
    // The arguments run from the highest byte down, so result byte 0 takes source byte 15, the
    // most significant byte of the high half.
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    uint64 l = lo + i;
    // An unsigned sum smaller than its operand has wrapped: lo = 2^64 - 1 with i = 1 gives l = 0
    // and carries one into the high half.
    uint64 h = hi + (l < lo ? 1 : 0);
    return _mm_shuffle_epi8(_mm_set_epi64x(int64(h), int64(l)), reverse);
}

// Eight counter blocks at a time, all in registers. The counter is kept as
// two host-order 64-bit halves; while the low half cannot wrap within the
// next eight blocks the blocks come from one vector add and a byte reversal.
template <int ROUNDS>
AES_NI void ctr_ni_rounds(const AesKey& key, uint8 counter[16], const uint8* in, uint8* out, size_t length)
{
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    uint64 hi, lo;
    memcpy(&hi, counter, 8);
    memcpy(&lo, counter + 8, 8);
    // The counter is big-endian in memory; swapping the halves makes ordinary 64-bit addition
    // count correctly.
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);

    while (length >= 128) {
        __m128i b[8];
        // The vector add does not carry from the low lane into the high one. This bound keeps lo +
        // 7 at or below 2^64 - 2, so no carry can arise.
        if (lo <= ~uint64(0) - 8) {
            const __m128i base = _mm_set_epi64x(int64(hi), int64(lo));
            for (int i = 0; i < 8; i++)
                b[i] = _mm_shuffle_epi8(_mm_add_epi64(base, _mm_set_epi64x(0, i)), reverse);
        } else {
            // Close to the wrap, the carry is worked out for each block on its own.
            for (int i = 0; i < 8; i++) b[i] = counter_block(hi, lo, uint64(i));
        }
        lo += 8;
        // After adding 8, a low half below 8 means that it wrapped; from 2^64 - 3 it becomes 5 and
        // the high half takes the carry.
        if (lo < 8) hi++;

        __m128i k = ROUND_KEY(0);
        for (int i = 0; i < 8; i++) b[i] = _mm_xor_si128(b[i], k);
        for (int r = 1; r < ROUNDS; r++) {
            k = ROUND_KEY(r);
            for (int i = 0; i < 8; i++) b[i] = _mm_aesenc_si128(b[i], k);
        }
        k = ROUND_KEY(ROUNDS);
        for (int i = 0; i < 8; i++) {
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
            // Input is read just before output is written at the same offset, which keeps equal in
            // and out buffers correct.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(d, _mm_aesenclast_si128(b[i], k)));
        }
        in += 128;
        out += 128;
        length -= 128;
    }

    // The last 1..127 bytes: four blocks side by side while there are, then
    // one at a time. Whole blocks advance the counter; a final partial one
    // uses the block the counter then names.
    if (length >= 64) {
        // Runs at most once, as fewer than 128 bytes remain. counter_block deals with a wrap among
        // these four, so lo needs no test beforehand.
        __m128i b0 = _mm_xor_si128(counter_block(hi, lo, 0), ROUND_KEY(0));
        __m128i b1 = _mm_xor_si128(counter_block(hi, lo, 1), ROUND_KEY(0));
        __m128i b2 = _mm_xor_si128(counter_block(hi, lo, 2), ROUND_KEY(0));
        __m128i b3 = _mm_xor_si128(counter_block(hi, lo, 3), ROUND_KEY(0));
        for (int r = 1; r < ROUNDS; r++) {
            const __m128i k = ROUND_KEY(r);
            b0 = _mm_aesenc_si128(b0, k);
            b1 = _mm_aesenc_si128(b1, k);
            b2 = _mm_aesenc_si128(b2, k);
            b3 = _mm_aesenc_si128(b3, k);
        }
        const __m128i k = ROUND_KEY(ROUNDS);
        const __m128i* src = reinterpret_cast<const __m128i*>(in);
        __m128i* dst = reinterpret_cast<__m128i*>(out);
        _mm_storeu_si128(dst, _mm_xor_si128(_mm_loadu_si128(src), _mm_aesenclast_si128(b0, k)));
        _mm_storeu_si128(dst + 1, _mm_xor_si128(_mm_loadu_si128(src + 1), _mm_aesenclast_si128(b1, k)));
        _mm_storeu_si128(dst + 2, _mm_xor_si128(_mm_loadu_si128(src + 2), _mm_aesenclast_si128(b2, k)));
        _mm_storeu_si128(dst + 3, _mm_xor_si128(_mm_loadu_si128(src + 3), _mm_aesenclast_si128(b3, k)));
        lo += 4;
        if (lo < 4) hi++;
        in += 64;
        out += 64;
        length -= 64;
    }
    while (length) {
        __m128i b = _mm_xor_si128(counter_block(hi, lo, 0), ROUND_KEY(0));
        for (int r = 1; r < ROUNDS; r++) b = _mm_aesenc_si128(b, ROUND_KEY(r));
        b = _mm_aesenclast_si128(b, ROUND_KEY(ROUNDS));
        // The tail goes through a stack buffer, since a full vector load or store would touch
        // bytes beyond length. Leaving by break skips the increment, so the counter still names
        // this block.
        if (length < 16) {
            alignas(16) uint8 stream[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(stream), b);
            for (size_t i = 0; i < length; i++) out[i] = in[i] ^ stream[i];
            break;
        }
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(d, b));
        if (++lo == 0) hi++;
        in += 16;
        out += 16;
        length -= 16;
    }

    // Back to big-endian, so that the caller's counter block can be passed on to the next call.
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
    memcpy(counter, &hi, 8);
    memcpy(counter + 8, &lo, 8);
}

#undef ROUND_KEY

// Turns the round count into a template argument, which gives each key size its own loop with a
// constant bound.
void ctr_ni(const AesKey& key, uint8 counter[16], const uint8* in, uint8* out, size_t length)
{
    switch (key.rounds16 / 16) {
    case 10: return ctr_ni_rounds<10>(key, counter, in, out, length);
    case 12: return ctr_ni_rounds<12>(key, counter, in, out, length);
    default: return ctr_ni_rounds<14>(key, counter, in, out, length);
    }
}

#endif  // ORDALIS_HAVE_AES_NI

}  // namespace

// Later calls return without rebuilding, and a thread that arrives during the first build waits
// until the tables are complete.
void aes_tables_init() { std::call_once(tablesOnce, generate_tables); }

void aes_set_keys(AesKey& enc, AesKey& dec, const uint8* key, unsigned keyBytes)
{
    // Needed on the hardware path too, because sub_word and inv_mix_column below read the tables.
    aes_tables_init();
    // Keys of 16, 24 and 32 bytes give nk = 4, 6 and 8, thus 10, 12 and 14 rounds and 44, 52 and
    // 60 words; the last exactly fills rk.
    const int nk = int(keyBytes / 4);
    const int rounds = nk + 6;
    const int words = 4 * (rounds + 1);
    uint32* w = enc.rk;
    for (int i = 0; i < nk; i++) w[i] = load_le32(key + 4 * i);
    for (int i = nk; i < words; i++) {
        uint32 t = w[i - 1];
        // In little-endian words, rotating left by 24 moves the first byte to the end, as RotWord
        // does, and the round constant lands in the first byte. Keys with nk = 8 get an extra
        // substitution halfway through each group of eight words.
        if (i % nk == 0)
            t = sub_word(rotl(t, 24)) ^ tables.rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }
    enc.rounds16 = uint8(16 * rounds);
    enc.ctrPos = 0;

    // Equivalent inverse cipher: the round keys in reverse order, the inner
    // ones through InvMixColumns.
    for (int r = 0; r <= rounds; r++) {
        for (int c = 0; c < 4; c++) {
            // With 10 rounds, decryption key 0 is encryption words 40 to 43 and key 10 is words 0
            // to 3.
            uint32 k = enc.rk[4 * (rounds - r) + c];
            // The first and last keys stay unmixed, because they are added outside the rounds that
            // contain InvMixColumns.
            dec.rk[4 * r + c] = (r == 0 || r == rounds) ? k : inv_mix_column(k);
        }
    }
    dec.rounds16 = enc.rounds16;
    dec.ctrPos = 0;
}

void aes_encrypt_blocks(const AesKey& enc, const uint8* in, uint8* out, size_t blocks)
{
#ifdef ORDALIS_HAVE_AES_NI
    if (crypto_cpu_aes()) return encrypt_ni(enc, in, out, blocks);
#endif
    encrypt_portable(enc, in, out, blocks);
}

void aes_decrypt_blocks(const AesKey& dec, const uint8* in, uint8* out, size_t blocks)
{
#ifdef ORDALIS_HAVE_AES_NI
    if (crypto_cpu_aes()) return decrypt_ni(dec, in, out, blocks);
#endif
    decrypt_portable(dec, in, out, blocks);
}

// Encrypts and decrypts alike, since XOR with the same stream undoes itself; both directions take
// the encryption schedule.
void aes_ctr_xor(const AesKey& enc, uint8 counter[16], const uint8* in, uint8* out, size_t length)
{
    if (!length) return;
#ifdef ORDALIS_HAVE_AES_NI
    if (crypto_cpu_aes()) return ctr_ni(enc, counter, in, out, length);
#endif
    ctr_portable(enc, counter, in, out, length);
}

void aes_ctr_increment(uint8 counter[16])
{
    // Goes on to the next higher byte only while a byte wraps to zero: a tail of 00 ff becomes 01
    // 00. A counter of all 0xff bytes becomes all zero.
    for (int i = 15; i >= 0; i--)
        if (++counter[i]) break;
}
