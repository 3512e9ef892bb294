// GHASH works on byte-reversed blocks, so that the carry-less multiply's bit
// order is the field's: the product of two reversed blocks, shifted left by
// one and reduced modulo x^128 + x^7 + x^2 + x + 1, is the reversed GHASH
// product. A run of n blocks X1..Xn is taken in with one reduction:
// Y' = (Y ^ X1)·H^n ^ X2·H^(n-1) ^ ... ^ Xn·H, the partial products summed
// unreduced (shift and reduction are linear). Counter mode is the
// runtime's (aes_ctr_xor): its 128-bit increment is the standard's inc32
// here, as a nonce's counter starts at 2 and MAX_LENGTH keeps it from
// wrapping. The 256- and 512-bit paths keep their counters in registers,
// reversed so that adding to the lowest 32-bit lane of each is inc32.
// Where the processor has them, the 512-bit path takes a whole record on
// 512-bit registers, the short end of it in masked loads and stores, with
// a reduction per sixteen blocks and none but the key's and the tag mask's
// work on 128-bit registers.
#include "runtime/aes_gcm.h"

#include <openssl/crypto.h>

#include <cstring>

#include "runtime/crypto_cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ORDALIS_HAVE_GCM_NI 1
#endif

#ifdef ORDALIS_HAVE_GCM_NI

#define GCM_NI __attribute__((target("aes,pclmul,ssse3,sse4.1")))
#define GCM_WIDE __attribute__((target("aes,pclmul,ssse3,sse4.1,avx,avx2,vaes,vpclmulqdq")))
#define GCM_512 __attribute__((target("aes,pclmul,ssse3,sse4.1,avx,avx2,vaes,vpclmulqdq,avx512f,avx512bw,avx512vl")))
// Helpers of the 512-bit path: inlined also where nothing is optimised, as
// their register arrays are meant to stay registers.
#define GCM_512_INLINE GCM_512 inline __attribute__((always_inline))

namespace {

constexpr unsigned WIDTH = 8;    // blocks in flight on 128- and 256-bit registers
constexpr unsigned POWERS = 16;  // and on 512-bit ones: H^16 .. H^1 are kept

struct Product {
    __m128i lo, mid, hi;
};

GCM_NI inline __m128i reversed(__m128i x)
{
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

GCM_NI inline __m128i load(const uint8* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
GCM_NI inline void store(uint8* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }

GCM_NI inline Product zero_product()
{
    __m128i z = _mm_setzero_si128();
    return Product{z, z, z};
}

GCM_NI inline void multiply_add(Product& p, __m128i a, __m128i b)
{
    p.lo = _mm_xor_si128(p.lo, _mm_clmulepi64_si128(a, b, 0x00));
    p.hi = _mm_xor_si128(p.hi, _mm_clmulepi64_si128(a, b, 0x11));
    p.mid = _mm_xor_si128(p.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
}

// The 256-bit product hi:lo (with the middle terms folded in), shifted left
// by one bit and reduced.
GCM_NI inline __m128i reduce(const Product& p)
{
    __m128i lo = _mm_xor_si128(p.lo, _mm_slli_si128(p.mid, 8));
    __m128i hi = _mm_xor_si128(p.hi, _mm_srli_si128(p.mid, 8));

    __m128i carryLo = _mm_srli_epi32(lo, 31);
    __m128i carryHi = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    __m128i across = _mm_srli_si128(carryLo, 12);
    lo = _mm_or_si128(lo, _mm_slli_si128(carryLo, 4));
    hi = _mm_or_si128(_mm_or_si128(hi, _mm_slli_si128(carryHi, 4)), across);

    __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
    __m128i spill = _mm_srli_si128(t, 4);
    lo = _mm_xor_si128(lo, _mm_slli_si128(t, 12));
    __m128i u = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    u = _mm_xor_si128(u, spill);
    lo = _mm_xor_si128(lo, u);
    return _mm_xor_si128(hi, lo);
}

GCM_NI inline __m128i multiply(__m128i a, __m128i b)
{
    Product p = zero_product();
    multiply_add(p, a, b);
    return reduce(p);
}

// Takes n (1..8) whole reversed-order blocks at data into y.
GCM_NI __m128i absorb(__m128i y, const uint8 (*powers)[16], const uint8* data, unsigned n)
{
    const uint8(*h)[16] = powers + (WIDTH - n);
    Product p = zero_product();
    multiply_add(p, _mm_xor_si128(y, reversed(load(data))), load(h[0]));
    for (unsigned i = 1; i < n; i++) multiply_add(p, reversed(load(data + 16 * i)), load(h[i]));
    return reduce(p);
}

// One group of eight reversed-order blocks at data taken into y on 256-bit
// registers, two blocks to a register; h holds H^8 .. H^1 in pairs.
GCM_WIDE inline __m128i hash_group_wide(__m128i y, const __m256i* h, const uint8* data)
{
    const __m256i mask = _mm256_broadcastsi128_si256(
        _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    __m256i lo = _mm256_setzero_si256(), mid = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
        __m256i x = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * j)), mask);
        if (j == 0) x = _mm256_xor_si256(x, _mm256_inserti128_si256(_mm256_setzero_si256(), y, 0));
        lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(x, h[j], 0x00));
        hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(x, h[j], 0x11));
        mid = _mm256_xor_si256(mid, _mm256_xor_si256(_mm256_clmulepi64_epi128(x, h[j], 0x01),
                                                     _mm256_clmulepi64_epi128(x, h[j], 0x10)));
    }
    Product p;
    p.lo = _mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
    p.mid = _mm_xor_si128(_mm256_castsi256_si128(mid), _mm256_extracti128_si256(mid, 1));
    p.hi = _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
    return reduce(p);
}

// GHASH of length bytes (the last block zero-padded) taken into y.
GCM_NI __m128i ghash(__m128i y, const uint8 (*powers)[16], const uint8* data, size_t length)
{
    for (; length >= 16 * WIDTH; data += 16 * WIDTH, length -= 16 * WIDTH) y = absorb(y, powers, data, WIDTH);
    if (length >= 16) {
        unsigned n = unsigned(length / 16);
        y = absorb(y, powers, data, n);
        data += 16 * n;
        length -= 16 * n;
    }
    if (length) {
        alignas(16) uint8 last[16] = {};
        std::memcpy(last, data, length);
        y = absorb(y, powers, last, 1);
    }
    return y;
}

// Counter mode over whole groups of eight blocks on 256-bit registers, two
// counter blocks to a register, with the GHASH of the sealed bytes worked
// in, so that the AES and the carry-less multiply run side by side. Sealing
// hashes the group it wrote the turn before (the last one after the loop);
// opening hashes each group before decrypting it, so that in and out may be
// one buffer.
GCM_WIDE __m128i crypt_hash_wide(const AesKey& key, uint8 counter[16], const uint8 (*powers)[16], __m128i y,
                                 const uint8* in, uint8* out, size_t groups, bool sealing)
{
    const __m128i ctr = reversed(load(counter));
    const __m128i* rk = reinterpret_cast<const __m128i*>(key.rk);
    const int rounds = key.rounds16 / 16;
    const __m256i mask = _mm256_broadcastsi128_si256(
        _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
    __m256i h[4];
    for (int j = 0; j < 4; j++) h[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(powers[2 * j]));
    // Lanes: the counter and the one after it.
    __m256i c = _mm256_add_epi32(_mm256_broadcastsi128_si256(ctr), _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
    for (size_t g = 0; g < groups; g++, in += 16 * WIDTH, out += 16 * WIDTH) {
        __m256i b[4];
        const __m256i first = _mm256_broadcastsi128_si256(_mm_load_si128(rk));
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) {
            b[j] = _mm256_xor_si256(_mm256_shuffle_epi8(c, mask), first);
            c = _mm256_add_epi32(c, two);
        }
        if (!sealing)
            y = hash_group_wide(y, h, in);
        else if (g > 0)
            y = hash_group_wide(y, h, out - 16 * WIDTH);
        for (int r = 1; r < rounds; r++) {
            const __m256i k = _mm256_broadcastsi128_si256(_mm_load_si128(rk + r));
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) b[j] = _mm256_aesenc_epi128(b[j], k);
        }
        const __m256i last = _mm256_broadcastsi128_si256(_mm_load_si128(rk + rounds));
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) {
            __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j),
                                _mm256_xor_si256(_mm256_aesenclast_epi128(b[j], last), x));
        }
    }
    if (sealing && groups) y = hash_group_wide(y, h, out - 16 * WIDTH);
    store(counter, reversed(_mm256_castsi256_si128(c)));
    return y;
}

// The whole groups of eight blocks of length bytes, where the processor
// runs them on 256-bit registers: how many bytes that did.
GCM_NI size_t wide_groups(const AesKey& key, uint8 counter[16], const uint8 (*powers)[16], __m128i& y,
                          const uint8* in, uint8* out, size_t length, bool sealing)
{
    if (!crypto_cpu_aes_clmul_256()) return 0;
    const size_t groups = length / (16 * WIDTH);
    y = crypt_hash_wide(key, counter, powers, y, in, out, groups, sealing);
    return groups * 16 * WIDTH;
}

struct Start {
    __m128i mask;                  // E(J0), which the tag is masked with
    alignas(16) uint8 counter[16]; // inc32(J0), the first block's counter
};

GCM_NI Start start(const AesKey& key, const uint8* nonce)
{
    Start s;
    alignas(16) uint8 j0[16] = {};
    std::memcpy(j0, nonce, AesGcm::NONCE);
    j0[15] = 1;
    aes_encrypt_blocks(key, j0, j0, 1);
    s.mask = load(j0);
    std::memcpy(s.counter, nonce, AesGcm::NONCE);
    s.counter[12] = s.counter[13] = s.counter[14] = 0;
    s.counter[15] = 2;
    return s;
}

// The tag from the GHASH of the additional data and the sealed bytes.
GCM_NI __m128i finish(const uint8 (*powers)[16], __m128i y, __m128i mask, size_t aadLength, size_t length)
{
    // The lengths in bits, reversed: the sealed bytes' in the low half.
    __m128i lengths = _mm_set_epi64x((long long)(aadLength * 8), (long long)(length * 8));
    y = multiply(_mm_xor_si128(y, lengths), load(powers[WIDTH - 1]));
    return _mm_xor_si128(reversed(y), mask);
}

GCM_NI void set_powers(const AesKey& key, uint8 (*powers)[16])
{
    alignas(16) uint8 zero[16] = {};
    aes_encrypt_blocks(key, zero, zero, 1);
    __m128i h = reversed(load(zero));
    __m128i p = h;
    for (unsigned k = 1; k <= POWERS; k++) {
        store(powers[POWERS - k], p);
        p = multiply(p, h);
    }
}

// 512-bit registers: four blocks to a register, sixteen to a group.

// A 128-bit value in all four lanes. (The all-ones masked forms of the
// broadcast and the extractions below are the plain instructions; they
// keep the compiler from warning of the undefined register its plain forms
// start from.)
GCM_512_INLINE __m512i all_lanes(__m128i x) { return _mm512_maskz_broadcast_i32x4(__mmask16(0xffff), x); }

GCM_512_INLINE __m512i reversed_512(__m512i x)
{
    return _mm512_shuffle_epi8(x, all_lanes(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
}

// The bytes of a register that hold data when left bytes are left.
GCM_512_INLINE __mmask64 byte_mask(size_t left)
{
    return left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
}

GCM_512_INLINE __m128i fold(__m512i x)
{
    __m256i t = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(__mmask8(0xff), x, 0),
                                 _mm512_maskz_extracti64x4_epi64(__mmask8(0xff), x, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

// N registers of reversed blocks (y added to the first block) multiplied by
// the powers in h, summed and reduced once.
template <int N>
GCM_512_INLINE __m128i hash_512(__m128i y, const __m512i* x, const __m512i* h)
{
    __m512i lo = _mm512_setzero_si512(), mid = lo, hi = lo;
    for (int j = 0; j < N; j++) {
        const __m512i a = j == 0 ? _mm512_xor_si512(x[0], _mm512_zextsi128_si512(y)) : x[j];
        lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(a, h[j], 0x00));
        hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(a, h[j], 0x11));
        mid = _mm512_ternarylogic_epi64(mid, _mm512_clmulepi64_epi128(a, h[j], 0x01),
                                        _mm512_clmulepi64_epi128(a, h[j], 0x10), 0x96);
    }
    return reduce(Product{fold(lo), fold(mid), fold(hi)});
}

// A run of m (1..16) reversed blocks in N = ceil(m / 4) registers, zeros
// after the run, taken into y: multiplied by H^m .. H^1, zeros after them.
template <int N>
GCM_512_INLINE __m128i hash_run_512(__m128i y, const __m512i* x, const uint8 (*powers)[16], unsigned m)
{
    __m512i h[N];
    for (int j = 0; j < N; j++) {
        const unsigned blocks = m - 4 * j;
        const __mmask8 k = blocks >= 4 ? __mmask8(0xff) : __mmask8((1u << (2 * blocks)) - 1);
        h[j] = _mm512_maskz_loadu_epi64(k, powers[POWERS - m + 4 * j]);
    }
    return hash_512<N>(y, x, h);
}

// The last length (1..255) bytes of a run, zero-padded to whole blocks.
template <int N>
GCM_512_INLINE __m128i hash_short_512(__m128i y, const uint8 (*powers)[16], const uint8* data, size_t length)
{
    __m512i x[N];
    for (int j = 0; j < N; j++)
        x[j] = reversed_512(_mm512_maskz_loadu_epi8(byte_mask(length - 64 * j), data + 64 * j));
    return hash_run_512<N>(y, x, powers, unsigned((length + 15) / 16));
}

// GHASH of length bytes (the last block zero-padded) taken into y.
GCM_512 __m128i ghash_512(__m128i y, const uint8 (*powers)[16], const uint8* data, size_t length)
{
    const __m512i* h = reinterpret_cast<const __m512i*>(powers);
    for (; length >= 16 * POWERS; data += 16 * POWERS, length -= 16 * POWERS) {
        __m512i x[4];
        for (int j = 0; j < 4; j++) x[j] = reversed_512(_mm512_loadu_si512(data + 64 * j));
        y = hash_512<4>(y, x, h);
    }
    switch ((length + 63) / 64) {
    case 1: return hash_short_512<1>(y, powers, data, length);
    case 2: return hash_short_512<2>(y, powers, data, length);
    case 3: return hash_short_512<3>(y, powers, data, length);
    case 4: return hash_short_512<4>(y, powers, data, length);
    }
    return y;
}

// The round keys, each in all four lanes.
struct Keys512 {
    __m512i rk[15];
    int rounds;
};

GCM_512_INLINE Keys512 keys_512(const AesKey& key)
{
    Keys512 k;
    const __m128i* rk = reinterpret_cast<const __m128i*>(key.rk);
    k.rounds = key.rounds16 / 16;
    for (int r = 0; r <= k.rounds; r++) k.rk[r] = all_lanes(_mm_load_si128(rk + r));
    return k;
}

// N registers of counter blocks through the first round key; the counters
// advance past them.
template <int N>
GCM_512_INLINE void counter_blocks(__m512i* b, __m512i& c, const Keys512& k)
{
    const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
    for (int j = 0; j < N; j++) {
        b[j] = _mm512_xor_si512(reversed_512(c), k.rk[0]);
        c = _mm512_add_epi32(c, four);
    }
}

template <int N>
GCM_512_INLINE void rounds_512(__m512i* b, const Keys512& k)
{
    for (int r = 1; r < k.rounds; r++)
        for (int j = 0; j < N; j++) b[j] = _mm512_aesenc_epi128(b[j], k.rk[r]);
    for (int j = 0; j < N; j++) b[j] = _mm512_aesenclast_epi128(b[j], k.rk[k.rounds]);
}

// The text's last left (0..255) bytes, counter blocks in N = ceil(left / 64)
// registers, masked to the bytes there are; then their GHASH and the lengths
// block's (which follows the text's last block) with one reduction. Sealing
// first hashes the whole group written before (pending) alongside the AES.
template <bool SEALING, int N>
GCM_512_INLINE __m128i crypt_hash_short_512(const Keys512& k, const uint8 (*powers)[16], __m512i c, __m128i y,
                                            __m128i lengths, const __m512i* pending, bool hasPending,
                                            const uint8* in, uint8* out, size_t left)
{
    const __m512i* h = reinterpret_cast<const __m512i*>(powers);
    __m512i b[N + 1], x[N + 1];
    counter_blocks<N>(b, c, k);
    if (SEALING && hasPending) y = hash_512<4>(y, pending, h);
    rounds_512<N>(b, k);
    for (int j = 0; j < N; j++) {
        const __mmask64 m = byte_mask(left - 64 * j);
        const __m512i text = _mm512_maskz_loadu_epi8(m, in + 64 * j);
        const __m512i e = _mm512_xor_si512(b[j], text);
        _mm512_mask_storeu_epi8(out + 64 * j, m, e);
        x[j] = reversed_512(SEALING ? _mm512_maskz_mov_epi8(m, e) : text);
    }
    x[N] = _mm512_setzero_si512();
    const unsigned blocks = unsigned((left + 15) / 16);
    if (blocks == POWERS) {
        y = hash_512<4>(y, x, h);
        return multiply(_mm_xor_si128(y, lengths), load(powers[POWERS - 1]));
    }
    // The lengths block after the last one: in a register of its own when
    // the text fills its registers' blocks.
    for (int j = 0; j <= N; j++)
        if (unsigned(j) == blocks / 4)
            x[j] = _mm512_mask_broadcast_i32x4(x[j], __mmask16(0xf << (4 * (blocks % 4))), lengths);
    if constexpr (N < 4) {
        if (blocks % 4 == 0) return hash_run_512<N + 1>(y, x, powers, blocks + 1);
    }
    return hash_run_512<N>(y, x, powers, blocks + 1);
}

// Counter mode and GHASH over a whole text on 512-bit registers, ending
// with the lengths block: groups of sixteen blocks with the hashing worked
// in, as on 256-bit registers (sealing hashes the group written the turn
// before, opening each group before decrypting it, so that in and out may
// be one buffer), then the short end masked.
template <bool SEALING>
GCM_512_INLINE __m128i crypt_hash_512(const uint8 (*powers)[16], const Keys512& k, __m128i counter, __m128i y,
                                      __m128i lengths, const uint8* in, uint8* out, size_t length)
{
    const __m512i* h = reinterpret_cast<const __m512i*>(powers);
    __m512i hv[4];
    for (int j = 0; j < 4; j++) hv[j] = _mm512_load_si512(h + j);
    // Lanes: the (reversed) counter and the three after it.
    __m512i c = _mm512_add_epi32(all_lanes(counter),
                                 _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
    __m512i pending[4];
    const size_t groups = length / (16 * POWERS);
    for (size_t g = 0; g < groups; g++, in += 16 * POWERS, out += 16 * POWERS) {
        __m512i b[4], x[4];
        counter_blocks<4>(b, c, k);
        for (int j = 0; j < 4; j++) x[j] = _mm512_loadu_si512(in + 64 * j);
        if (!SEALING) {
            __m512i r[4];
            for (int j = 0; j < 4; j++) r[j] = reversed_512(x[j]);
            y = hash_512<4>(y, r, hv);
        } else if (g > 0) {
            y = hash_512<4>(y, pending, hv);
        }
        rounds_512<4>(b, k);
        for (int j = 0; j < 4; j++) {
            const __m512i e = _mm512_xor_si512(b[j], x[j]);
            _mm512_storeu_si512(out + 64 * j, e);
            if (SEALING) pending[j] = reversed_512(e);
        }
    }
    const size_t left = length - groups * 16 * POWERS;
    const bool hasPending = SEALING && groups > 0;
    switch ((left + 63) / 64) {
    case 1: return crypt_hash_short_512<SEALING, 1>(k, powers, c, y, lengths, pending, hasPending, in, out, left);
    case 2: return crypt_hash_short_512<SEALING, 2>(k, powers, c, y, lengths, pending, hasPending, in, out, left);
    case 3: return crypt_hash_short_512<SEALING, 3>(k, powers, c, y, lengths, pending, hasPending, in, out, left);
    case 4: return crypt_hash_short_512<SEALING, 4>(k, powers, c, y, lengths, pending, hasPending, in, out, left);
    }
    return crypt_hash_short_512<SEALING, 0>(k, powers, c, y, lengths, pending, hasPending, in, out, left);
}

// A record's tag (to be compared, when opening) and its counter mode, all on
// 512-bit registers but for E(J0), which runs on 128-bit ones alongside.
template <bool SEALING>
GCM_512 __m128i gcm_512(const AesKey& key, const uint8 (*powers)[16], const uint8* nonce, const uint8* aad,
                        size_t aadLength, const uint8* in, uint8* out, size_t length)
{
    const Keys512 k = keys_512(key);
    // J0 is the nonce with the 32-bit counter 1; the text's counters start at 2.
    const __m128i n = _mm_maskz_loadu_epi8(__mmask16(0x0fff), nonce);
    const __m128i* rk = reinterpret_cast<const __m128i*>(key.rk);
    __m128i mask = _mm_xor_si128(_mm_insert_epi8(n, 1, 15), _mm_load_si128(rk));
    for (int r = 1; r < k.rounds; r++) mask = _mm_aesenc_si128(mask, _mm_load_si128(rk + r));
    mask = _mm_aesenclast_si128(mask, _mm_load_si128(rk + k.rounds));
    const __m128i y = ghash_512(_mm_setzero_si128(), powers, aad, aadLength);
    const __m128i lengths = _mm_set_epi64x((long long)(aadLength * 8), (long long)(length * 8));
    const __m128i counter = reversed(_mm_insert_epi8(n, 2, 15));
    return _mm_xor_si128(reversed(crypt_hash_512<SEALING>(powers, k, counter, y, lengths, in, out, length)), mask);
}

GCM_NI void gcm_seal(const AesKey& key, const uint8 (*allPowers)[16], const uint8* nonce, const uint8* aad,
                     size_t aadLength, const uint8* plain, size_t length, uint8* out, uint8* tag)
{
    if (crypto_cpu_aes_clmul_512()) {
        store(tag, gcm_512<true>(key, allPowers, nonce, aad, aadLength, plain, out, length));
        return;
    }
    Start s = start(key, nonce);
    const uint8(*powers)[16] = allPowers + (POWERS - WIDTH);
    __m128i y = ghash(_mm_setzero_si128(), powers, aad, aadLength);
    const size_t done = wide_groups(key, s.counter, powers, y, plain, out, length, true);
    aes_ctr_xor(key, s.counter, plain + done, out + done, length - done);
    y = ghash(y, powers, out + done, length - done);
    store(tag, finish(powers, y, s.mask, aadLength, length));
}

// True when expected is the record's tag; otherwise false and out's length
// bytes wiped.
GCM_NI bool accept(__m128i expected, const uint8* tag, uint8* out, size_t length)
{
    const __m128i difference = _mm_xor_si128(expected, load(tag));
    if (_mm_testz_si128(difference, difference)) return true;
    if (length) OPENSSL_cleanse(out, length);
    return false;
}

GCM_NI bool gcm_open(const AesKey& key, const uint8 (*allPowers)[16], const uint8* nonce, const uint8* aad,
                     size_t aadLength, const uint8* sealed, size_t length, const uint8* tag, uint8* out)
{
    // The 512-bit code decrypts as it hashes: a refused record's bytes are wiped.
    if (crypto_cpu_aes_clmul_512())
        return accept(gcm_512<false>(key, allPowers, nonce, aad, aadLength, sealed, out, length), tag, out, length);
    Start s = start(key, nonce);
    const uint8(*powers)[16] = allPowers + (POWERS - WIDTH);
    __m128i y = ghash(_mm_setzero_si128(), powers, aad, aadLength);
    const size_t done = wide_groups(key, s.counter, powers, y, sealed, out, length, false);
    // The rest is hashed before it is decrypted, also in place.
    y = ghash(y, powers, sealed + done, length - done);
    if (!accept(finish(powers, y, s.mask, aadLength, length), tag, out, length)) return false;
    aes_ctr_xor(key, s.counter, sealed + done, out + done, length - done);
    return true;
}

}  // namespace

bool AesGcm::Supported() { return crypto_cpu_aes_clmul(); }

bool AesGcm::SetKey(const uint8* key, unsigned keyBytes)
{
    keyed = false;
    if (!Supported() || (keyBytes != 16 && keyBytes != 24 && keyBytes != 32)) return false;
    AesKey dec;
    aes_set_keys(enc, dec, key, keyBytes);
    OPENSSL_cleanse(&dec, sizeof dec);
    set_powers(enc, powers);
    keyed = true;
    return true;
}

bool AesGcm::Seal(const uint8* nonce, const uint8* aad, size_t aadLength, const uint8* plain, size_t length,
                  uint8* out, uint8* tag) const
{
    if (!keyed || length > MAX_LENGTH) return false;
    gcm_seal(enc, powers, nonce, aad, aadLength, plain, length, out, tag);
    return true;
}

bool AesGcm::Open(const uint8* nonce, const uint8* aad, size_t aadLength, const uint8* sealed, size_t length,
                  const uint8* tag, uint8* out) const
{
    if (!keyed || length > MAX_LENGTH) return false;
    return gcm_open(enc, powers, nonce, aad, aadLength, sealed, length, tag, out);
}

#else

bool AesGcm::Supported() { return false; }
bool AesGcm::SetKey(const uint8*, unsigned) { return false; }
bool AesGcm::Seal(const uint8*, const uint8*, size_t, const uint8*, size_t, uint8*, uint8*) const { return false; }
bool AesGcm::Open(const uint8*, const uint8*, size_t, const uint8*, size_t, const uint8*, uint8*) const
{
    return false;
}

#endif

AesGcm::~AesGcm()
{
    OPENSSL_cleanse(&enc, sizeof enc);
    OPENSSL_cleanse(powers, sizeof powers);
}
