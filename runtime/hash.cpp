/*
 * Computes MD4, MD5, SHA-1 and SHA-2 digests piece by piece, and HMACs on top of them. A hash runs
 * through init, any number of updates and final; the type chosen in init selects the member of the
 * union u that holds chaining state, bit count and buffered tail. absorb and pad do the block
 * handling for all algorithms and call the matching block function. hmac keeps an inner hash
 * running over the message and adds the outer hash in its final. HASH_NONE is accepted throughout
 * and produces no output.
 */
#include "runtime/hash.h"

#include <cstring>

#include <openssl/crypto.h>

#include "runtime/debug.h"
#include "runtime/hash_blocks.h"

// Digest lengths in bytes, indexed by hash type, so the entries must stay in the order of the type
// constants.
const uint64 hash_digest_size[HASH_TYPE_COUNT] = { 0, 16, 16, 20, 28, 32, 48, 64, 28, 32 };

namespace {

const uint32 MD_INIT[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
const uint32 SHA1_INIT[5] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0 };
const uint32 SHA224_INIT[8] = { 0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4 };
const uint32 SHA256_INIT[8] = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
const uint64 SHA384_INIT[8] = { 0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                                0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                                0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL };
const uint64 SHA512_INIT[8] = { 0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL };
const uint64 SHA512_224_INIT[8] = { 0x8c3d37c819544da2ULL, 0x73e1996689dcd4d6ULL, 0x1dfab7ae32ff9c82ULL,
                                    0x679dd514582f9fcfULL, 0x0f6d2b697bd44da8ULL, 0x77e36f7304c48942ULL,
                                    0x3f9d85a86a1d36c8ULL, 0x1112e6ad91d692a1ULL };
const uint64 SHA512_256_INIT[8] = { 0x22312194fc2bf72cULL, 0x9f555fa3c84c64c2ULL, 0x2393b86b6f53b151ULL,
                                    0x963877195940eabdULL, 0x96283ee2a88effe3ULL, 0xbe5e1e2553863992ULL,
                                    0x2b0199fc2c85b8aaULL, 0x0eb72ddc81c52ca2ULL };

// Relies on the numbering of the types: those from HASH_SHA384 upwards are the ones with 128-byte
// blocks.
inline uint64 block_size(uint32 type) { return type >= HASH_SHA384 ? 128 : 64; }

// Completes a pending partial block, compresses every whole block straight
// from the caller's data and keeps the tail.
template <size_t B, typename Compress>
void absorb(uint8* block, uint32& fill, const uint8* p, uint64 n, Compress compress)
{
    // With B = 64, 60 bytes pending and 200 new ones, 4 complete the block, three whole blocks
    // take 192 directly from the input, and the last 4 are kept for the next call.
    if (fill) {
        uint64 take = B - fill < n ? B - fill : n;
        memcpy(block + fill, p, size_t(take));
        fill += uint32(take);
        p += take;
        n -= take;
        // The input was too short to complete the block and is now fully buffered. Compressing
        // here would mix in bytes that are not part of the message.
        if (fill < B) return;
        compress(block, 1);
        fill = 0;
    }
    uint64 whole = n / B;
    if (whole) {
        compress(p, size_t(whole));
        p += whole * B;
        n -= whole * B;
    }
    // The tail is shorter than a block, so fill stays below B between calls. pad depends on that
    // for its first byte.
    if (n) {
        memcpy(block, p, size_t(n));
        fill = uint32(n);
    }
}

// Standard padding: 0x80, zeros, and the bit length in the last lengthBytes of
// a block, with one extra block when the tail leaves no room.
template <size_t B, typename Compress>
void pad(uint8* block, uint32 fill, const uint8* length, size_t lengthBytes, Compress compress)
{
    block[fill++] = 0x80;
    // With 64-byte blocks and an 8-byte length, a tail of 55 bytes makes fill 56 and the length
    // just fits. A tail of 56 makes it 57, so this block is filled with zeros and the length goes
    // into another one.
    if (fill > B - lengthBytes) {
        memset(block + fill, 0, B - fill);
        compress(block, 1);
        fill = 0;
    }
    memset(block + fill, 0, B - lengthBytes - fill);
    memcpy(block + B - lengthBytes, length, lengthBytes);
    compress(block, 1);
}

inline void store_be32(uint8* p, uint32 v)
{
    // Shifts give the same byte order on every host, which copying the word's memory would not.
    p[0] = uint8(v >> 24);
    p[1] = uint8(v >> 16);
    p[2] = uint8(v >> 8);
    p[3] = uint8(v);
}

inline void store_be64(uint8* p, uint64 v)
{
    store_be32(p, uint32(v >> 32));
    store_be32(p + 4, uint32(v));
}

inline void store_le32(uint8* p, uint32 v)
{
    p[0] = uint8(v);
    p[1] = uint8(v >> 8);
    p[2] = uint8(v >> 16);
    p[3] = uint8(v >> 24);
}

}  // namespace

// Starts as HASH_NONE, so update and final do nothing until init has chosen an algorithm.
hash::hash() : type(HASH_NONE) {}

void hash::init(uint32 t)
{
    ASSERT(t < HASH_TYPE_COUNT, "hash::init not implemented");
    type = t;
    switch (t) {
    case HASH_NONE:
        return;
    case HASH_MD4:
    case HASH_MD5:
        memcpy(u.md.state, MD_INIT, sizeof(MD_INIT));
        u.md.bits = 0;
        u.md.fill = 0;
        return;
    case HASH_SHA1:
        memcpy(u.sha1.state, SHA1_INIT, sizeof(SHA1_INIT));
        u.sha1.bits = 0;
        u.sha1.fill = 0;
        return;
    case HASH_SHA224:
    case HASH_SHA256:
        // SHA-224 is SHA-256 with other starting values and a shorter result, so both share the
        // state, and digestLength tells final where to cut.
        memcpy(u.sha256.state, t == HASH_SHA224 ? SHA224_INIT : SHA256_INIT, sizeof(SHA256_INIT));
        u.sha256.bits = 0;
        u.sha256.fill = 0;
        u.sha256.digestLength = uint32(hash_digest_size[t]);
        return;
    default: {
        // The remaining types share the SHA-512 state and differ in starting values and digest
        // length. A type added to the table without a case of its own would end up here with the
        // values of SHA-512/256.
        const uint64* iv = t == HASH_SHA384       ? SHA384_INIT
                           : t == HASH_SHA512     ? SHA512_INIT
                           : t == HASH_SHA512_224 ? SHA512_224_INIT
                                                  : SHA512_256_INIT;
        memcpy(u.sha512.state, iv, sizeof(SHA512_INIT));
        u.sha512.bits[0] = 0;
        u.sha512.bits[1] = 0;
        u.sha512.fill = 0;
        u.sha512.digestLength = uint32(hash_digest_size[t]);
        return;
    }
    }
}

void hash::update(const void* data, uint64 length)
{
    ASSERT(type < HASH_TYPE_COUNT, "hash::update not implemented");
    // An empty update returns before the pointer is used, so data may be null when length is 0.
    if (type == HASH_NONE || length == 0) return;
    const uint8* p = static_cast<const uint8*>(data);
    switch (type) {
    case HASH_MD4:
        u.md.bits += length << 3;
        absorb<64>(u.md.block, u.md.fill, p, length, [&](const uint8* b, size_t n) { md4_blocks(u.md.state, b, n); });
        return;
    case HASH_MD5:
        u.md.bits += length << 3;
        absorb<64>(u.md.block, u.md.fill, p, length, [&](const uint8* b, size_t n) { md5_blocks(u.md.state, b, n); });
        return;
    case HASH_SHA1:
        u.sha1.bits += length << 3;
        absorb<64>(u.sha1.block, u.sha1.fill, p, length,
                   [&](const uint8* b, size_t n) { sha1_blocks(u.sha1.state, b, n); });
        return;
    case HASH_SHA224:
    case HASH_SHA256:
        u.sha256.bits += length << 3;
        absorb<64>(u.sha256.block, u.sha256.fill, p, length,
                   [&](const uint8* b, size_t n) { sha256_blocks(u.sha256.state, b, n); });
        return;
    default: {
        // The bit count has 128 bits, with the high word in bits[0]. The shift by 3 loses the top
        // three bits of length, which length >> 61 brings back. A sum smaller than the old low
        // word means a carry: with 2^64 - 8 bits counted, one more byte makes the low word 0 and
        // adds 1 to the high word.
        uint64 low = u.sha512.bits[1] + (length << 3);
        u.sha512.bits[0] += (length >> 61) + (low < u.sha512.bits[1] ? 1 : 0);
        u.sha512.bits[1] = low;
        absorb<128>(u.sha512.block, u.sha512.fill, p, length,
                    [&](const uint8* b, size_t n) { sha512_blocks(u.sha512.state, b, n); });
        return;
    }
    }
}

// Writes size() bytes to out. The type survives but the state does not, so the object needs init
// before it can hash another message.
void hash::final(uint8* out)
{
    ASSERT(type < HASH_TYPE_COUNT, "hash::Final not implemented");
    uint8 length[16];
    switch (type) {
    case HASH_NONE:
        return;
    case HASH_MD4:
    case HASH_MD5: {
        // MD4 and MD5 store the length and the digest words with the lowest byte first, the SHA
        // family with the highest byte first.
        for (int i = 0; i < 8; i++) length[i] = uint8(u.md.bits >> (8 * i));
        if (type == HASH_MD4)
            pad<64>(u.md.block, u.md.fill, length, 8, [&](const uint8* b, size_t n) { md4_blocks(u.md.state, b, n); });
        else
            pad<64>(u.md.block, u.md.fill, length, 8, [&](const uint8* b, size_t n) { md5_blocks(u.md.state, b, n); });
        for (int i = 0; i < 4; i++) store_le32(out + 4 * i, u.md.state[i]);
        break;
    }
    case HASH_SHA1:
        store_be64(length, u.sha1.bits);
        pad<64>(u.sha1.block, u.sha1.fill, length, 8, [&](const uint8* b, size_t n) { sha1_blocks(u.sha1.state, b, n); });
        for (int i = 0; i < 5; i++) store_be32(out + 4 * i, u.sha1.state[i]);
        break;
    case HASH_SHA224:
    case HASH_SHA256: {
        store_be64(length, u.sha256.bits);
        pad<64>(u.sha256.block, u.sha256.fill, length, 8,
                [&](const uint8* b, size_t n) { sha256_blocks(u.sha256.state, b, n); });
        // The whole state is laid out here and then cut, so out needs room only for the chosen
        // digest, such as 28 bytes for SHA-224.
        uint8 full[32];
        for (int i = 0; i < 8; i++) store_be32(full + 4 * i, u.sha256.state[i]);
        memcpy(out, full, u.sha256.digestLength);
        break;
    }
    default: {
        // High word first, which makes the two words one 16-byte big-endian number.
        store_be64(length, u.sha512.bits[0]);
        store_be64(length + 8, u.sha512.bits[1]);
        pad<128>(u.sha512.block, u.sha512.fill, length, 16,
                 [&](const uint8* b, size_t n) { sha512_blocks(u.sha512.state, b, n); });
        uint8 full[64];
        for (int i = 0; i < 8; i++) store_be64(full + 8 * i, u.sha512.state[i]);
        memcpy(out, full, u.sha512.digestLength);
        break;
    }
    }
    // The state and the buffered tail are parts of the message (a password or
    // an HMAC key); nothing of them stays behind once the digest is out.
    OPENSSL_cleanse(&u, sizeof(u));
}

uint64 hash::size() const
{
    ASSERT(type < HASH_TYPE_COUNT, "hash not initialized");
    return hash_digest_size[type];
}

hmac::hmac() : type(HASH_NONE) { inner.init(HASH_NONE); }

void hmac::init(uint32 t, const void* key, size_t keyLength)
{
    type = t;
    if (t == HASH_NONE) {
        inner.init(HASH_NONE);
        return;
    }
    // A type outside the table ends here with the hash's own assertion.
    inner.init(t);

    const size_t b = size_t(block_size(t));
    // The zeros are needed: a key shorter than the block counts as padded with them.
    uint8 k[HASH_MAX_BLOCK] = {};
    // A key longer than a block is replaced by its digest. For SHA-256 a 100-byte key becomes 32
    // bytes of digest followed by 32 zeros, while a key of exactly 64 bytes is used as it is.
    if (keyLength > b) {
        hash h;
        h.init(t);
        h.update(key, keyLength);
        h.final(k);
    } else if (keyLength) {
        memcpy(k, key, keyLength);
    }
    uint8 ipad[HASH_MAX_BLOCK];
    for (size_t i = 0; i < b; i++) {
        // The outer key is needed only in final and is kept until then. The inner one goes into
        // the running hash right away, so the caller's key is not needed after init.
        outerKey[i] = k[i] ^ 0x5c;
        ipad[i] = k[i] ^ 0x36;
    }
    inner.update(ipad, b);
    // Both buffers give away the key, as ipad differs from it only by a constant. A plain memset
    // before the end of the function could be optimised away.
    OPENSSL_cleanse(k, sizeof(k));
    OPENSSL_cleanse(ipad, sizeof(ipad));
}

void hmac::update(const void* data, uint64 length)
{
    if (type == HASH_NONE) return;
    inner.update(data, length);
}

void hmac::final(uint8* out)
{
    if (type == HASH_NONE) return;
    const uint64 digestLength = inner.size();
    // out first receives the inner digest and then the result. This works because outer.update has
    // taken in the inner digest before outer.final overwrites it.
    inner.final(out);
    hash outer;
    outer.init(type);
    outer.update(outerKey, block_size(type));
    outer.update(out, digestLength);
    outer.final(out);
    // With the outer key wiped, the next message needs init with the key again.
    OPENSSL_cleanse(outerKey, sizeof(outerKey));
}
