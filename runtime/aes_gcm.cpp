// GHASH works on byte-reversed blocks, so that the carry-less multiply's bit
// order is the field's: the product of two reversed blocks, shifted left by
// one and reduced modulo x^128 + x^7 + x^2 + x + 1, is the reversed GHASH
// product. A run of n blocks X1..Xn is taken in with one reduction:
// Y' = (Y ^ X1)·H^n ^ X2·H^(n-1) ^ ... ^ Xn·H, the partial products summed
// unreduced (shift and reduction are linear). Counter mode is the
// runtime's (aes_ctr_xor): its 128-bit increment is the standard's inc32
// here, as a nonce's counter starts at 2 and MAX_LENGTH keeps it from
// wrapping. Only the 256-bit path keeps its counters in registers, reversed
// so that adding to the lowest 32-bit lane of each is inc32.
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

namespace {

constexpr unsigned WIDTH = 8;    // blocks in flight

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
    for (unsigned k = 1; k <= WIDTH; k++) {
        store(powers[WIDTH - k], p);
        p = multiply(p, h);
    }
}

GCM_NI void gcm_seal(const AesKey& key, const uint8 (*powers)[16], const uint8* nonce, const uint8* aad,
                     size_t aadLength, const uint8* plain, size_t length, uint8* out, uint8* tag)
{
    Start s = start(key, nonce);
    __m128i y = ghash(_mm_setzero_si128(), powers, aad, aadLength);
    const size_t done = wide_groups(key, s.counter, powers, y, plain, out, length, true);
    aes_ctr_xor(key, s.counter, plain + done, out + done, length - done);
    y = ghash(y, powers, out + done, length - done);
    store(tag, finish(powers, y, s.mask, aadLength, length));
}

GCM_NI bool gcm_open(const AesKey& key, const uint8 (*powers)[16], const uint8* nonce, const uint8* aad,
                     size_t aadLength, const uint8* sealed, size_t length, const uint8* tag, uint8* out)
{
    Start s = start(key, nonce);
    __m128i y = ghash(_mm_setzero_si128(), powers, aad, aadLength);
    const size_t done = wide_groups(key, s.counter, powers, y, sealed, out, length, false);
    // The rest is hashed before it is decrypted, also in place.
    y = ghash(y, powers, sealed + done, length - done);
    __m128i difference = _mm_xor_si128(finish(powers, y, s.mask, aadLength, length), load(tag));
    if (!_mm_testz_si128(difference, difference)) {
        if (length) OPENSSL_cleanse(out, length);
        return false;
    }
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
