// Message digests (MD4, MD5, SHA-1, SHA-2) selected by a type number, and
// HMAC over any of them. Both are plain values used on the caller's thread:
//
//     hash h;                         hmac m;
//     h.init(HASH_SHA256);            m.init(HASH_SHA1, key, keyLength);
//     h.update(data, length);         m.update(data, length);
//     h.final(digest);                m.final(mac);
//
// After final() a context must be initialised again before further use.
#pragma once

#include <cstddef>

#include "runtime/int_types.h"

// Type numbers; the same numbers select the digest of an hmac.
enum : uint32 {
    HASH_NONE = 0,
    HASH_MD4 = 1,
    HASH_MD5 = 2,
    HASH_SHA1 = 3,
    HASH_SHA224 = 4,
    HASH_SHA256 = 5,
    HASH_SHA384 = 6,
    HASH_SHA512 = 7,
    HASH_SHA512_224 = 8,
    HASH_SHA512_256 = 9,
};

constexpr uint32 HASH_TYPE_COUNT = 10;
constexpr size_t HASH_MAX_DIGEST = 64;     // bytes, SHA-512
constexpr size_t HASH_MAX_BLOCK = 128;     // bytes, the SHA-512 family

// Digest length in bytes of each type, indexed by type number.
extern const uint64 hash_digest_size[HASH_TYPE_COUNT];

class hash {
public:
    hash();

    // Loads the initial state of the type with an empty message; HASH_NONE
    // leaves an inert context. A type past HASH_SHA512_256 is a programming
    // error.
    void init(uint32 type);
    void update(const void* data, uint64 length);
    // Pads, processes the last block(s) and writes size() bytes to out.
    void final(uint8* out);
    // Digest length of the current type.
    uint64 size() const;

private:
    struct Md {                 // MD4 and MD5
        uint32 state[4];
        uint64 bits;
        uint8 block[64];
        uint32 fill;
    };
    struct Sha1 {
        uint32 state[5];
        uint64 bits;
        uint8 block[64];
        uint32 fill;
    };
    struct Sha256 {             // SHA-224 and SHA-256
        uint32 state[8];
        uint64 bits;
        uint8 block[64];
        uint32 fill;
        uint32 digestLength;
    };
    struct Sha512 {             // SHA-384, SHA-512 and the truncated SHA-512/t
        uint64 state[8];
        uint64 bits[2];         // [0] high word, [1] low word
        uint8 block[128];
        uint32 fill;
        uint32 digestLength;
    };

    union {
        Md md;
        Sha1 sha1;
        Sha256 sha256;
        Sha512 sha512;
    } u;
    uint32 type;
};

class hmac {
public:
    hmac();

    // Keys longer than the digest's block size are hashed first, as HMAC
    // requires. HASH_NONE leaves an inert context.
    void init(uint32 type, const void* key, size_t keyLength);
    void update(const void* data, uint64 length);
    // Writes the digest length of the type (hash_digest_size) to out.
    void final(uint8* out);

private:
    uint8 outerKey[HASH_MAX_BLOCK];
    hash inner;
    uint32 type;
};
