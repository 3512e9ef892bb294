/*
 * Checks the hash and hmac contexts against published vectors, against the openssl command line,
 * and against the same input fed differently. The digest and mac helpers wrap one whole run of
 * init, update and final; tests about splitting, alignment or reuse drive a context by hand.
 * Output buffers are sized before final, which takes only a pointer and cannot check the room it
 * has. TEST_P cases run once per bool parameter, the plain TEST cases once.
 */
#include "runtime/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/crypto_test_util.h"

using namespace crypto_test;

namespace {

// Hashes the message in a single update. The size is asked for after init, since a fresh context
// reports 0 and the buffer would have no room for final.
Bytes digest(uint32 type, const Bytes& message)
{
    hash h;
    h.init(type);
    h.update(message.data(), message.size());
    Bytes out(h.size());
    h.final(out.data());
    return out;
}

// The tag is as long as the digest of the underlying hash, so its length comes from the table: 20
// bytes for HASH_SHA1. init runs first and ends the process for a type past the table, before the
// index is used.
Bytes mac(uint32 type, const Bytes& key, const Bytes& message)
{
    hmac m;
    m.init(type, key.data(), key.size());
    m.update(message.data(), message.size());
    Bytes out(hash_digest_size[type]);
    m.final(out.data());
    return out;
}

// 56 bytes. With the 0x80 byte and the 8-byte length that makes 65, one more than a 64-byte block,
// so the padding needs a second block.
const std::string M448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same case for 128-byte blocks: 112 + 1 + 16 = 129.
const std::string M896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

struct DigestVector {
    uint32 type;
    std::string message;
    // How many copies of message form the input: "1234567890" with 8 gives 80 bytes.
    size_t repeat;
    const char* expected;
};

// RFC 1320 and RFC 1321 test suites; FIPS 180-4 example messages.
const DigestVector DIGEST_VECTORS[] = {
    { HASH_MD4, "", 1, "31d6cfe0d16ae931b73c59d7e0c089c0" },
    { HASH_MD4, "a", 1, "bde52cb31de33e46245e05fbdbd6fb24" },
    { HASH_MD4, "abc", 1, "a448017aaf21d8525fc10ae87aa6729d" },
    { HASH_MD4, "message digest", 1, "d9130a8164549fe818874806e1c7014b" },
    { HASH_MD4, "abcdefghijklmnopqrstuvwxyz", 1, "d79e1c308aa5bbcdeea8ed63df412da9" },
    { HASH_MD4, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
      "043f8582f241db351ce627e153e7f0e4" },
    { HASH_MD4, "1234567890", 8, "e33b4ddc9c38f2199c3e7b164fcc0536" },
    { HASH_MD5, "", 1, "d41d8cd98f00b204e9800998ecf8427e" },
    { HASH_MD5, "a", 1, "0cc175b9c0f1b6a831c399e269772661" },
    { HASH_MD5, "abc", 1, "900150983cd24fb0d6963f7d28e17f72" },
    { HASH_MD5, "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0" },
    { HASH_MD5, "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b" },
    { HASH_MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
      "d174ab98d277d9f5a5611c2c9f419d9f" },
    { HASH_MD5, "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a" },
    { HASH_SHA1, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
    { HASH_SHA1, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d" },
    { HASH_SHA1, M448, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
    { HASH_SHA1, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
    { HASH_SHA224, "", 1, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f" },
    { HASH_SHA224, "abc", 1, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7" },
    { HASH_SHA224, M448, 1, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525" },
    { HASH_SHA256, "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
    { HASH_SHA256, "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
    { HASH_SHA256, M448, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
    { HASH_SHA256, "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    { HASH_SHA384, "", 1,
      "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b" },
    { HASH_SHA384, "abc", 1,
      "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7" },
    { HASH_SHA384, M896, 1,
      "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039" },
    { HASH_SHA512, "", 1,
      "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e" },
    { HASH_SHA512, "abc", 1,
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f" },
    { HASH_SHA512, M896, 1,
      "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909" },
    { HASH_SHA512_224, "", 1, "6ed0dd02806fa89e25de060c19d3ac86cabb87d6a0ddd05c333b84f4" },
    { HASH_SHA512_224, "abc", 1, "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa" },
    { HASH_SHA512_224, M896, 1, "23fec5bb94d60b23308192640b0c453335d664734fe40e7268674af9" },
    { HASH_SHA512_256, "", 1, "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a" },
    { HASH_SHA512_256, "abc", 1, "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23" },
    { HASH_SHA512_256, M896, 1, "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a" },
};

struct MacVector {
    uint32 type;
    Bytes key;
    std::string message;
    const char* expected;
};

const std::string LARGE_KEY_MESSAGE = "Test Using Larger Than Block-Size Key - Hash Key First";
// 73 bytes, so the data alone also exceeds the 64-byte block of MD5 and SHA-1, the hashes it is
// used with.
const std::string LARGE_BOTH_MESSAGE = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";

// RFC 2202 (HMAC-MD5, HMAC-SHA1) and RFC 4231 (HMAC-SHA-2).
std::vector<MacVector> mac_vectors()
{
    const Bytes jefe = bytes_of("Jefe");
    const std::string what = "what do ya want for nothing?";
    const std::string dd50(50, '\xdd');
    // Keys of 80 and 131 bytes are longer than the block of their hash (64 bytes, or 128 for
    // HASH_SHA512), so HMAC replaces them by their digest. The other keys, at most 20 bytes, are
    // used directly.
    return {
        { HASH_MD5, Bytes(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d" },
        { HASH_MD5, jefe, what, "750c783e6ab0b503eaa86e310a5db738" },
        { HASH_MD5, Bytes(16, 0xaa), dd50, "56be34521d144c88dbb8c733f0e8b3f6" },
        { HASH_MD5, Bytes(80, 0xaa), LARGE_KEY_MESSAGE, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd" },
        { HASH_MD5, Bytes(80, 0xaa), LARGE_BOTH_MESSAGE, "6f630fad67cda0ee1fb1f562db3aa53e" },
        { HASH_SHA1, Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00" },
        { HASH_SHA1, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" },
        { HASH_SHA1, Bytes(20, 0xaa), dd50, "125d7342b9ac11cd91a39af48aa17b4f63f175d3" },
        { HASH_SHA1, Bytes(80, 0xaa), LARGE_KEY_MESSAGE, "aa4ae5e15272d00e95705637ce8a3b55ed402112" },
        { HASH_SHA1, Bytes(80, 0xaa), LARGE_BOTH_MESSAGE, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91" },
        { HASH_SHA224, Bytes(20, 0x0b), "Hi There", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22" },
        { HASH_SHA224, jefe, what, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44" },
        { HASH_SHA256, Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
        { HASH_SHA256, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
        { HASH_SHA256, Bytes(131, 0xaa), LARGE_KEY_MESSAGE,
          "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
        { HASH_SHA384, Bytes(20, 0x0b), "Hi There",
          "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6" },
        { HASH_SHA384, jefe, what,
          "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649" },
        { HASH_SHA512, Bytes(20, 0x0b), "Hi There",
          "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854" },
        { HASH_SHA512, jefe, what,
          "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737" },
        { HASH_SHA512, Bytes(131, 0xaa), LARGE_KEY_MESSAGE,
          "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598" },
    };
}

// openssl names of the types, with the provider options MD4 needs.
struct OpensslName {
    uint32 type;
    const char* dgst;
    const char* mac;
};

// MD4 lives in the legacy provider of OpenSSL 3. Naming a provider stops the default one from
// loading by itself, so both are named.
const OpensslName OPENSSL_NAMES[] = {
    { HASH_MD4, "-md4 -provider legacy -provider default", "-provider legacy -provider default -digest MD4" },
    { HASH_MD5, "-md5", "-digest MD5" },
    { HASH_SHA1, "-sha1", "-digest SHA1" },
    { HASH_SHA224, "-sha224", "-digest SHA224" },
    { HASH_SHA256, "-sha256", "-digest SHA256" },
    { HASH_SHA384, "-sha384", "-digest SHA384" },
    { HASH_SHA512, "-sha512", "-digest SHA512" },
    { HASH_SHA512_224, "-sha512-224", "-digest SHA512-224" },
    { HASH_SHA512_256, "-sha512-256", "-digest SHA512-256" },
};

// Relies on the numeric order of the types: those from HASH_SHA384 up must be the ones with
// 128-byte blocks. A 64-byte-block type added after it would get key lengths that miss its real
// boundary.
uint64 block_of(uint32 type) { return type >= HASH_SHA384 ? 128 : 64; }

using HashPaths = BothPaths;

TEST_P(HashPaths, PublishedDigests)
{
    for (const auto& v : DIGEST_VECTORS) {
        std::string message;
        for (size_t i = 0; i < v.repeat; i++) message += v.message;
        EXPECT_EQ(hex(digest(v.type, bytes_of(message))), v.expected)
            << "type " << v.type << " message \"" << v.message.substr(0, 20) << "\" x" << v.repeat;
    }
}

TEST_P(HashPaths, PublishedHmacs)
{
    for (const auto& v : mac_vectors())
        EXPECT_EQ(hex(mac(v.type, v.key, bytes_of(v.message))), v.expected)
            << "type " << v.type << " key length " << v.key.size() << " message \"" << v.message.substr(0, 20) << "\"";
}

// Pieces of every awkward size around the block boundaries, including empty
// updates, must give the digest of one call.
TEST_P(HashPaths, SplitUpdatesMatchOneCall)
{
    std::mt19937 rng(11);
    const Bytes message = random_bytes_of(3000, rng);
    // 63 to 65 and 127 to 129 straddle the two block sizes; 55 to 57 and 111 to 113 straddle the
    // last fill that leaves room for the padding. The 17 sizes add up to 1288, so 3000 bytes go
    // round the table more than twice.
    const size_t pieces[] = { 0, 1, 63, 64, 65, 0, 127, 128, 129, 7, 55, 56, 57, 111, 112, 113, 200 };
    for (uint32 type = HASH_MD4; type < HASH_TYPE_COUNT; type++) {
        const Bytes whole = digest(type, message);
        // Each start gives the context's buffer a different fill: start 1 feeds 1 then 63 bytes,
        // exactly one 64-byte block, while start 2 feeds 63 then 64 and crosses the boundary.
        for (size_t start = 0; start < 5; start++) {
            hash h;
            h.init(type);
            size_t at = 0;
            // The end depends on at, not on i, which is wrapped by the modulo. A piece of 0 leaves
            // at unchanged, but a later non-zero one moves it on, so the loop ends.
            for (size_t i = start; at < message.size(); i++) {
                size_t n = std::min(pieces[i % (sizeof(pieces) / sizeof(pieces[0]))], message.size() - at);
                h.update(message.data() + at, n);
                at += n;
            }
            Bytes out(h.size());
            h.final(out.data());
            EXPECT_EQ(hex(out), hex(whole)) << "type " << type << " start " << start;
        }
    }
}

// Messages of every length around the padding boundaries, from unaligned
// addresses, agree with openssl dgst.
TEST_P(HashPaths, AgreesWithOpensslDgst)
{
    SKIP_WITHOUT_OPENSSL();
    ScratchDir dir;
    std::mt19937 rng(5);
    // With the 0x80 byte and an 8-byte length, 55 bytes still fit one 64-byte block and 56 need
    // two; 119 and 120 are the same step one block later. For 128-byte blocks the step is from 111
    // to 112.
    std::vector<size_t> lengths = { 0, 1, 3, 55, 56, 57, 63, 64, 65, 111, 112, 113, 119, 120, 127, 128, 129, 1000, 4099 };
    std::vector<Bytes> messages;
    std::string files;
    for (size_t i = 0; i < lengths.size(); i++) {
        messages.push_back(random_bytes_of(lengths[i], rng));
        // Paths are joined in the order of lengths, so line i of the output belongs to
        // messages[i].
        files += " " + dir.Write("m" + std::to_string(i), messages.back());
    }
    for (const auto& name : OPENSSL_NAMES) {
        std::istringstream lines(run(std::string("openssl dgst -r ") + name.dgst + files + " 2>/dev/null"));
        for (size_t i = 0; i < messages.size(); i++) {
            std::string expected;
            // If openssl fails or prints too few lines, expected stays empty and the comparison
            // below fails.
            std::getline(lines, expected);
            expected = expected.substr(0, expected.find(' '));
            // Hash from an odd address to take the unaligned path.
            Bytes shifted(messages[i].size() + 1);
            // An empty vector may have a null data(), which memcpy must not be given even for 0
            // bytes. The extra byte in shifted keeps data() + 1 valid in that case.
            if (!messages[i].empty()) memcpy(shifted.data() + 1, messages[i].data(), messages[i].size());
            hash h;
            h.init(name.type);
            h.update(shifted.data() + 1, messages[i].size());
            Bytes out(h.size());
            h.final(out.data());
            EXPECT_EQ(hex(out), expected) << name.dgst << " length " << lengths[i];
        }
    }
}

// Keys around the block size (hashed first only when longer) agree with
// openssl mac.
TEST_P(HashPaths, HmacKeysAroundBlockSizeAgreeWithOpensslMac)
{
    SKIP_WITHOUT_OPENSSL();
    ScratchDir dir;
    std::mt19937 rng(9);
    const Bytes message = random_bytes_of(300, rng);
    const std::string file = dir.Write("message", message);
    for (const auto& name : OPENSSL_NAMES) {
        const size_t b = size_t(block_of(name.type));
        // For a 64-byte block these are 1, 20, 63, 64, 65 and 131 bytes. At 64 the key is still
        // used directly and at 65 its digest takes its place, so a wrong comparison shows there.
        for (size_t keyLength : { size_t(1), size_t(20), b - 1, b, b + 1, 2 * b + 3 }) {
            const Bytes key = random_bytes_of(keyLength, rng);
            std::string expected = run(std::string("openssl mac ") + name.mac + " -macopt hexkey:" + hex(key) +
                                       " -in " + file + " HMAC 2>/dev/null");
            while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
            // openssl mac prints upper-case hex, while hex gives lower case.
            for (auto& c : expected) c = char(tolower(c));
            EXPECT_EQ(hex(mac(name.type, key, message)), expected) << name.mac << " key length " << keyLength;
        }
    }
}

// Bool supplies false and true, so each TEST_P case above runs twice, with path_name making the
// suffix of its name.
INSTANTIATE_TEST_SUITE_P(Hash, HashPaths, ::testing::Bool(), path_name);

// The processor's instructions and the portable code agree on large random
// inputs fed in uneven pieces.
TEST(Hash, NativeAndPortableAgree)
{
    std::mt19937 rng(3);
    const Bytes message = random_bytes_of(100000, rng);
    for (uint32 type : { HASH_SHA1, HASH_SHA224, HASH_SHA256 }) {
        Bytes results[2];
        for (int portable = 0; portable < 2; portable++) {
            crypto_cpu_force_portable(portable != 0);
            hash h;
            h.init(type);
            // rng is not seeded again between the two passes, so they also split the message
            // differently, and the digests must still match. A draw of 0 makes an empty update and
            // the loop draws again.
            for (size_t at = 0; at < message.size();) {
                size_t n = std::min<size_t>(rng() % 5000, message.size() - at);
                h.update(message.data() + at, n);
                at += n;
            }
            results[portable].resize(h.size());
            h.final(results[portable].data());
        }
        // The setting outlives the context, so it is put back for the tests that follow.
        crypto_cpu_force_portable(false);
        EXPECT_EQ(hex(results[0]), hex(results[1])) << "type " << type;
    }
}

TEST(Hash, SizesFollowTheTypeTable)
{
    // Indexed by the numeric type, so the order must follow the enumeration. A type added without
    // a size here gets a zero-filled slot, and the test fails unless its digest is empty.
    const uint64 expected[HASH_TYPE_COUNT] = { 0, 16, 16, 20, 28, 32, 48, 64, 28, 32 };
    for (uint32 type = 0; type < HASH_TYPE_COUNT; type++) {
        hash h;
        h.init(type);
        EXPECT_EQ(h.size(), expected[type]) << "type " << type;
    }
}

TEST(Hash, NoneIsInert)
{
    uint8 out[8];
    // The pattern makes a write by final visible; the hmac half below reuses the buffer and
    // expects it still intact.
    memset(out, 0xa5, sizeof(out));
    hash h;
    EXPECT_EQ(h.size(), 0u);
    h.init(HASH_NONE);
    h.update("abc", 3);
    h.final(out);
    EXPECT_EQ(hex(out, sizeof(out)), "a5a5a5a5a5a5a5a5");

    hmac m;
    m.init(HASH_NONE, "key", 3);
    m.update("abc", 3);
    m.final(out);
    EXPECT_EQ(hex(out, sizeof(out)), "a5a5a5a5a5a5a5a5");
}

// A context initialised again after final starts from scratch.
TEST(Hash, InitAgainAfterFinal)
{
    hash h;
    uint8 out[32];
    h.init(HASH_MD5);
    h.update("garbage", 7);
    h.final(out);
    // The type changes too, so neither the 7 earlier bytes, their count nor the MD5 state may show
    // in the result.
    h.init(HASH_SHA256);
    h.update("abc", 3);
    h.final(out);
    EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// HASH_TYPE_COUNT is the first value past the table. The hmac case expects the message of
// hash::init as well, so hmac must leave the rejection to the hash beneath it.
TEST(HashDeathTest, TypeOutsideTheTableIsFatal)
{
    hash h;
    EXPECT_DEATH(h.init(HASH_TYPE_COUNT), "hash::init not implemented");
    hmac m;
    EXPECT_DEATH(m.init(42, "k", 1), "hash::init not implemented");
}

}  // namespace
