/*
 * Checks Cipher with AES, DES and RC4 against published vectors, the openssl command and its own
 * portable code. The AES helpers each build and key a new Cipher, so nothing carries over between
 * helper calls except the counter block that the caller owns and passes in. Within one Cipher,
 * Init comes first, and counter mode then keeps the unused rest of a key-stream block from call to
 * call. The CipherPaths tests run once for each value of a bool parameter, and the last test
 * expects misuse to end the process.
 */
#include "runtime/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/runtime/crypto_test_util.h"

using namespace crypto_test;

namespace {

// Takes exactly one block: `in` must hold at least 16 bytes, and whatever follows them is ignored.
// The direction is fixed at Init, so encrypting and decrypting need separate Ciphers.
Bytes aes_block(const Bytes& key, const Bytes& in, bool encrypt)
{
    Cipher c;
    c.Init(CHIPHER_AES, key.data(), int(key.size()), encrypt);
    Bytes out(16);
    c.Block(in.data(), out.data());
    return out;
}

// The input must be a whole number of 16-byte blocks, as Crypt is fatal for AES on other lengths.
// Empty input is allowed and gives empty output.
Bytes aes_ecb(const Bytes& key, const Bytes& in, bool encrypt)
{
    Cipher c;
    c.Init(CHIPHER_AES, key.data(), int(key.size()), encrypt);
    Bytes out(in.size());
    c.Crypt(in.data(), out.data(), int(in.size()));
    return out;
}

// Counter mode over the message in pieces of the given sizes (cycled);
// returns the output and leaves the final counter in `counter`.
Bytes aes_ctr(const Bytes& key, Bytes& counter, const Bytes& in, const std::vector<size_t>& pieces)
{
    // One Cipher serves all the pieces because it remembers how far the current key-stream block
    // has been used. A new one for each piece would start again at byte 0 of that block.
    Cipher c;
    // Counter mode encrypts the counter in both directions, so this stays true even when the
    // helper decrypts.
    c.Init(CHIPHER_AES, key.data(), int(key.size()), true);
    Bytes out(in.size());
    size_t at = 0;
    for (size_t i = 0; at < in.size(); i++) {
        // The last piece is cut to what is left: 300 bytes in pieces of 129 and 7 go as 129, 7,
        // 129, 7, 28. The list must not be empty, and its sizes must not all be zero or the loop
        // would not end.
        size_t n = std::min(pieces[i % pieces.size()], in.size() - at);
        c.CtrCrypt(in.data() + at, out.data() + at, int(n), counter.data());
        at += n;
    }
    return out;
}

Bytes join(const std::vector<std::string>& hexBlocks)
{
    Bytes b;
    for (const auto& h : hexBlocks) {
        Bytes x = unhex(h);
        b.insert(b.end(), x.begin(), x.end());
    }
    return b;
}

// Four blocks, 64 bytes, shared by the code book and counter mode tests for all three key sizes.
const Bytes SP800_38A_PLAIN = join({ "6bc1bee22e409f96e93d7e117393172a", "ae2d8a571e03ac9c9eb76fac45af8e51",
                                     "30c81c46a35ce411e5fbc1191a0a52ef", "f69f2445df4f9b17ad2b417be66c3710" });
const Bytes KEY128 = unhex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes KEY192 = unhex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
const Bytes KEY256 = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// It ends in feff, so the very first increment already carries into the next byte and gives ff00.
const char* const SP800_38A_COUNTER = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

using CipherPaths = BothPaths;

// FIPS 197 appendix B and appendix C.1 to C.3, both directions.
TEST_P(CipherPaths, Fips197Blocks)
{
    struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } const vectors[] = {
        { "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32" },
        { "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a" },
        { "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
          "dda97ca4864cdfe06eaf70a0ec0d7191" },
        { "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
          "8ea2b7ca516745bfeafc49904b496089" },
    };
    // Each direction starts from the published value and not from the other's result, so two
    // matching mistakes cannot cancel out.
    for (const auto& v : vectors) {
        EXPECT_EQ(hex(aes_block(unhex(v.key), unhex(v.plain), true)), v.cipher) << v.key;
        EXPECT_EQ(hex(aes_block(unhex(v.key), unhex(v.cipher), false)), v.plain) << v.key;
    }
}

// The key length in bits selects the same cipher as in bytes.
TEST_P(CipherPaths, KeyLengthInBitsOrBytes)
{
    const Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes plain = unhex("00112233445566778899aabbccddeeff");
    // The byte lengths 16, 24 and 32 never coincide with the bit lengths 128, 192 and 256, so the
    // number alone tells which unit is meant. Only the first `bytes` bytes of the 32-byte key
    // count in each round.
    for (int bytes : { 16, 24, 32 }) {
        Cipher a, b;
        a.Init(CHIPHER_AES, key.data(), bytes, true);
        b.Init(CHIPHER_AES, key.data(), bytes * 8, true);
        uint8 x[16], y[16];
        a.Block(plain.data(), x);
        b.Block(plain.data(), y);
        EXPECT_EQ(hex(x, 16), hex(y, 16)) << bytes;
    }
}

// SP 800-38A F.1.1, F.1.3, F.1.5: electronic code book, both directions, in place.
TEST_P(CipherPaths, Sp800_38aEcb)
{
    struct {
        Bytes key;
        Bytes cipher;
    } const vectors[] = {
        { KEY128, join({ "3ad77bb40d7a3660a89ecaf32466ef97", "f5d3d58503b9699de785895a96fdbaaf",
                         "43b1cd7f598ece23881b00e3ed030688", "7b0c785e27e8ad3f8223207104725dd4" }) },
        { KEY192, join({ "bd334f1d6e45f25ff712a214571fa5cc", "974104846d0ad3ad7734ecb3ecee4eef",
                         "ef7afd2270e2e60adce0ba2face6444e", "9a4b41ba738d6c72fb16691603c18e0e" }) },
        { KEY256, join({ "f3eed1bdb5d2a03c064b5a7e3db181f8", "591ccb10d410ed26dc5ba74a31362870",
                         "b6ed21b99ca6f4f9f153e7b1beafed1d", "23304b7a39f9f3ff067d8d8f9e24ecc7" }) },
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(hex(aes_ecb(v.key, SP800_38A_PLAIN, true)), hex(v.cipher)) << v.key.size();
        EXPECT_EQ(hex(aes_ecb(v.key, v.cipher, false)), hex(SP800_38A_PLAIN)) << v.key.size();
        Cipher c;
        c.Init(CHIPHER_AES, v.key.data(), int(v.key.size()), true);
        // Source and destination are the same buffer here, so each block has to be read before its
        // place is written.
        Bytes buffer = SP800_38A_PLAIN;
        c.Crypt(buffer.data(), buffer.data(), int(buffer.size()));
        EXPECT_EQ(hex(buffer), hex(v.cipher));
    }
}

// SP 800-38A F.5.1, F.5.3, F.5.5: counter mode in one call and in pieces of
// 1, 15, 16, 17 and 33 bytes give the same output and the same final counter.
TEST_P(CipherPaths, Sp800_38aCtrInPieces)
{
    struct {
        Bytes key;
        Bytes cipher;
    } const vectors[] = {
        { KEY128, join({ "874d6191b620e3261bef6864990db6ce", "9806f66b7970fdff8617187bb9fffdff",
                         "5ae4df3edbd5d35e5b4f09020db03eab", "1e031dda2fbe03d1792170a0f3009cee" }) },
        { KEY192, join({ "1abc932417521ca24f2b0459fe7e6e0b", "090339ec0aa6faefd5ccc2c6f4ce8e94",
                         "1e36b26bd1ebc670d1bd1d665620abf7", "4f78a7f6d29809585a97daec58c6b050" }) },
        { KEY256, join({ "601ec313775789a5b7a7f504bbf3d228", "f443e3ca4d62b59aca84e990cacaf5c5",
                         "2b0930daa23de94ce87017ba2d84988d", "dfc9c58db67aada613c2dd08457941a6" }) },
    };
    const std::vector<std::vector<size_t>> splits = { { 64 }, { 1 }, { 15 }, { 16 }, { 17 }, { 33 }, { 1, 15, 16, 17, 33 } };
    // Every key size meets every split, each time with a fresh counter, because aes_ctr changes
    // the one it is given.
    for (const auto& v : vectors) {
        for (const auto& pieces : splits) {
            Bytes counter = unhex(SP800_38A_COUNTER);
            EXPECT_EQ(hex(aes_ctr(v.key, counter, SP800_38A_PLAIN, pieces)), hex(v.cipher))
                << "key " << v.key.size() << " first piece " << pieces[0];
            // A last call that reaches the end of the message through whole
            // blocks moves the counter past them; one that finishes a block
            // an earlier call began leaves it naming that used-up block.
            const bool endsWithWholeBlock = pieces.size() == 1 && (pieces[0] == 64 || pieces[0] == 16 || pieces[0] == 33);
            // The low bytes start at feff, so four blocks passed give ff03 and three give ff02.
            // Pieces of 33 go as 33 and 31; the 31 finish the third block with 15 bytes and take
            // the fourth whole, hence ff03. Pieces of 17 end with 13 bytes that only finish the
            // fourth block, hence ff02.
            EXPECT_EQ(hex(counter), endsWithWholeBlock ? "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03"
                                                       : "f0f1f2f3f4f5f6f7f8f9fafbfcfdff02")
                << pieces[0];
        }
        // Decryption is the same operation.
        Bytes counter = unhex(SP800_38A_COUNTER);
        // The same key stream is combined with the ciphertext, so the helper needs no direction,
        // only the counter back at its start.
        EXPECT_EQ(hex(aes_ctr(v.key, counter, v.cipher, { 64 })), hex(SP800_38A_PLAIN));
    }
}

// The final counter depends only on the bytes consumed: after whole blocks it
// has moved past each of them; a partly used block stays named.
TEST_P(CipherPaths, CtrCounterAfterPieces)
{
    std::mt19937 rng(21);
    // 300 is not a multiple of 16, so every split ends inside the same block and one final counter
    // fits them all.
    const Bytes message = random_bytes_of(300, rng);
    const std::vector<std::vector<size_t>> splits = { { 300 }, { 1 }, { 15 }, { 16 }, { 17 }, { 33 }, { 129, 7 } };
    Bytes first;
    Bytes firstCounter;
    for (const auto& pieces : splits) {
        Bytes counter = unhex(SP800_38A_COUNTER);
        Bytes out = aes_ctr(KEY128, counter, message, pieces);
        // The first split, the whole message in one call, becomes the reference for the others.
        if (first.empty()) {
            first = out;
            firstCounter = counter;
        }
        EXPECT_EQ(hex(out), hex(first)) << pieces[0];
        EXPECT_EQ(hex(counter), hex(firstCounter)) << pieces[0];
    }
    // 300 bytes = 18 whole blocks and 12 bytes of the 19th.
    EXPECT_EQ(hex(firstCounter), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff11");
}

// The counter is one big-endian 128-bit number: carries run towards byte 0,
// also across the middle of the block, and all-ones wraps to zero.
TEST_P(CipherPaths, CtrCounterCarries)
{
    // A last block used only in part does not move the counter. 200 bytes are 12 whole blocks and
    // a half, so a start ending in fffa moves by 12 and ends in 0006 with a carry into the upper
    // half. 1000 bytes are 62 and a half: from two below the wrap, 62 steps end at 60, which is
    // 0x3c.
    struct {
        const char* start;
        size_t length;
        const char* after;
    } const cases[] = {
        { "000000000000000000000000000fffff", 32, "00000000000000000000000000100001" },
        { "0000000000000000ffffffffffffffff", 16, "00000000000000010000000000000000" },
        { "0000000000000000fffffffffffffffa", 200, "00000000000000010000000000000006" },
        { "00ffffffffffffffffffffffffffffff", 16, "01000000000000000000000000000000" },
        { "ffffffffffffffffffffffffffffffff", 16, "00000000000000000000000000000000" },
        { "fffffffffffffffffffffffffffffffe", 1000, "0000000000000000000000000000003c" },
    };
    for (const auto& c : cases) {
        Bytes counter = unhex(c.start);
        // With a message of zeros the output is the key stream itself.
        Bytes message(c.length, 0);
        Bytes stream = aes_ctr(KEY128, counter, message, { c.length });
        EXPECT_EQ(hex(counter), c.after) << c.start;
        // Each key-stream block is E(counter) of its own counter value.
        Bytes expected;
        Bytes block = unhex(c.start);
        // Rebuilds the stream one block at a time with aes_ctr_increment, so the carries inside
        // CtrCrypt are compared with a separate step. The loop makes whole blocks, 208 bytes for a
        // length of 200, and the resize below trims the excess.
        for (size_t at = 0; at < c.length; at += 16) {
            Bytes e = aes_block(KEY128, block, true);
            expected.insert(expected.end(), e.begin(), e.end());
            aes_ctr_increment(block.data());
        }
        expected.resize(c.length);
        EXPECT_EQ(hex(stream), hex(expected)) << c.start;
    }
}

// Reset drops the rest of a partly used key-stream block: the next call
// starts at byte 0 of the block the caller's counter then names.
TEST_P(CipherPaths, ResetRestartsAtTheCounterBlock)
{
    Cipher c;
    c.Init(CHIPHER_AES, KEY128.data(), 16, true);
    Bytes counter = unhex(SP800_38A_COUNTER);
    uint8 out[16];
    c.CtrCrypt(SP800_38A_PLAIN.data(), out, 5, counter.data());
    // Five bytes do not use up the block, so the counter still names it.
    EXPECT_EQ(hex(counter), SP800_38A_COUNTER);

    c.Reset();
    // The 16 bytes are encrypted with a full first block of key stream; the result is the first
    // block of the published 128-bit counter mode vector. Had the five used bytes still counted,
    // the output would differ from its first byte.
    Bytes restart = unhex(SP800_38A_COUNTER);
    c.CtrCrypt(SP800_38A_PLAIN.data(), out, 16, restart.data());
    EXPECT_EQ(hex(out, 16), "874d6191b620e3261bef6864990db6ce");

    // Without Reset the same call would have continued at byte 5.
    Cipher d;
    d.Init(CHIPHER_AES, KEY128.data(), 16, true);
    Bytes counter2 = unhex(SP800_38A_COUNTER);
    uint8 first[5], rest[11];
    // Here the second call takes bytes 5 to 15 of the same key-stream block, so the two outputs
    // joined equal that vector's first block.
    d.CtrCrypt(SP800_38A_PLAIN.data(), first, 5, counter2.data());
    d.CtrCrypt(SP800_38A_PLAIN.data() + 5, rest, 11, counter2.data());
    EXPECT_EQ(hex(first, 5) + hex(rest, 11), "874d6191b620e3261bef6864990db6ce");
}

// Random keys, lengths and data against openssl enc, for every key size, in
// counter mode (unaligned buffers, uneven pieces) and electronic code book.
TEST_P(CipherPaths, AgreesWithOpensslEnc)
{
    SKIP_WITHOUT_OPENSSL();
    ScratchDir dir;
    std::mt19937 rng(17);
    for (size_t keyBytes : { 16, 24, 32 }) {
        // The lengths are less than one block, one byte short of eight blocks, exactly eight, and
        // 4173 bytes, which are 260 blocks and 13 bytes.
        for (size_t length : { size_t(1), size_t(127), size_t(128), size_t(4096 + 77) }) {
            const Bytes key = random_bytes_of(keyBytes, rng);
            const Bytes iv = random_bytes_of(16, rng);
            const Bytes plain = random_bytes_of(length, rng);
            const std::string in = dir.Write("plain", plain);
            const std::string bits = std::to_string(keyBytes * 8);

            run("openssl enc -aes-" + bits + "-ctr -K " + hex(key) + " -iv " + hex(iv) + " -in " + in + " -out " +
                dir.path + "/ctr");
            // The message starts three bytes into the buffer so that the data is not aligned to a
            // block, and it is encrypted in place.
            Bytes shifted(length + 3);
            memcpy(shifted.data() + 3, plain.data(), length);
            Cipher c;
            c.Init(CHIPHER_AES, key.data(), int(keyBytes), true);
            Bytes counter = iv;
            for (size_t at = 0; at < length;) {
                // Between 1 and 300 bytes, cut to what remains; never zero, so the loop always
                // advances.
                size_t n = std::min<size_t>(1 + rng() % 300, length - at);
                c.CtrCrypt(shifted.data() + 3 + at, shifted.data() + 3 + at, int(n), counter.data());
                at += n;
            }
            EXPECT_EQ(hex(shifted.data() + 3, length), hex(dir.Read("ctr"))) << "ctr key " << keyBytes << " length " << length;

            const size_t whole = length / 16 * 16;
            // A length of 1 has no whole block, which leaves nothing for the code book part to do.
            if (!whole) continue;
            const Bytes blocks(plain.begin(), plain.begin() + long(whole));
            dir.Write("blocks", blocks);
            // Without -nopad openssl would add a padding block, and its output would be 16 bytes
            // longer than that of Crypt.
            run("openssl enc -aes-" + bits + "-ecb -nopad -K " + hex(key) + " -in " + dir.path + "/blocks -out " +
                dir.path + "/ecb");
            EXPECT_EQ(hex(aes_ecb(key, blocks, true)), hex(dir.Read("ecb"))) << "ecb key " << keyBytes;
            EXPECT_EQ(hex(aes_ecb(key, dir.Read("ecb"), false)), hex(blocks)) << "ecb key " << keyBytes;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cipher, CipherPaths, ::testing::Bool(), path_name);

// The processor's instructions and the portable code give the same key
// stream and the same blocks, whatever the lengths.
TEST(Cipher, NativeAndPortableAgree)
{
    std::mt19937 rng(8);
    for (int round = 0; round < 40; round++) {
        // Rounds cycle through key sizes of 16, 24 and 32 bytes.
        const size_t keyBytes = 16 + 8 * (round % 3);
        const Bytes key = random_bytes_of(keyBytes, rng);
        const Bytes start = random_bytes_of(16, rng);
        const Bytes data = random_bytes_of(1 + rng() % 2000, rng);
        Bytes out[2], counters[2], ecb[2], back[2];
        for (int portable = 0; portable < 2; portable++) {
            // Set before the helpers build their Ciphers, so key setup and data run under the same
            // choice.
            crypto_cpu_force_portable(portable != 0);
            counters[portable] = start;
            out[portable] = aes_ctr(key, counters[portable], data, { 1 + rng() % 200 });
            // Rounded down to whole blocks; data shorter than 16 bytes gives an empty input, which
            // Crypt accepts.
            const Bytes blocks(data.begin(), data.begin() + long(data.size() / 16 * 16));
            ecb[portable] = aes_ecb(key, blocks, true);
            // Decrypts the random blocks directly, not the result of the encryption above. Any 16
            // bytes are a valid input for the inverse, so the two directions are compared
            // independently.
            back[portable] = aes_ecb(key, blocks, false);
        }
        // The switch belongs to no object, so it must be put back or the tests that run later
        // would keep the portable code.
        crypto_cpu_force_portable(false);
        EXPECT_EQ(hex(out[0]), hex(out[1]));
        EXPECT_EQ(hex(counters[0]), hex(counters[1]));
        EXPECT_EQ(hex(ecb[0]), hex(ecb[1]));
        EXPECT_EQ(hex(back[0]), hex(back[1]));
    }
}

TEST(Cipher, AesCryptOfNothingWritesNothing)
{
    Cipher c;
    c.Init(CHIPHER_AES, KEY128.data(), 16, true);
    uint8 buffer[16];
    // A known fill makes any stray write visible.
    memset(buffer, 0x5a, sizeof(buffer));
    c.Crypt(buffer, buffer, 0);
    EXPECT_EQ(hex(buffer, 16), "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
}

// FIPS 81 / the classic DES example, and the 7-byte key form equal to the
// 8-byte key it expands to.
TEST(Cipher, Des)
{
    const Bytes key = unhex("0123456789abcdef");
    const Bytes plain = bytes_of("Now is t");
    Cipher e, d;
    e.Init(CHIPHER_DES, key.data(), 8, true);
    d.Init(CHIPHER_DES, key.data(), 8, false);
    uint8 out[8], back[8];
    e.Block(plain.data(), out);
    EXPECT_EQ(hex(out, 8), "3fa40e8a984d4815");
    d.Block(out, back);
    EXPECT_EQ(hex(back, 8), hex(plain));

    // 56 key bits spread over 8 bytes, each byte's low (parity) bit free.
    const Bytes seven = unhex("0123456789abcd");
    uint8 spread[8];
    const uint8* k = seven.data();
    spread[0] = k[0];
    // Byte i takes its upper seven bits from key bits 7i to 7i+6, which straddle two source bytes.
    // With 01 and 23 at the front, spread[1] is 0x80 | 0x11 = 0x91. The low bit is whatever the
    // shift leaves there, and the cast drops the bits shifted out at the top.
    for (int i = 1; i < 7; i++) spread[i] = uint8(k[i - 1] << (8 - i) | k[i] >> i);
    spread[7] = uint8(k[6] << 1);
    Cipher a, b;
    // The seven raw bytes go in with the last argument true and the eight spread ones with false;
    // equal output shows that Init does the same spreading as the loop above.
    a.Init(CHIPHER_DES, seven.data(), 7, true, true);
    b.Init(CHIPHER_DES, spread, 8, true, false);
    uint8 x[8], y[8];
    a.Block(plain.data(), x);
    b.Block(plain.data(), y);
    EXPECT_EQ(hex(x, 8), hex(y, 8));
    // Parity is ignored by DES: flipping the low bits changes nothing.
    for (auto& byte : spread) byte ^= 1;
    // A second Init on the same Cipher replaces its key.
    b.Init(CHIPHER_DES, spread, 8, true, false);
    b.Block(plain.data(), y);
    EXPECT_EQ(hex(x, 8), hex(y, 8));
}

TEST(Cipher, DesAgreesWithOpensslEnc)
{
    SKIP_WITHOUT_OPENSSL();
    ScratchDir dir;
    std::mt19937 rng(4);
    for (int i = 0; i < 4; i++) {
        // The random key has arbitrary parity bits, which DES ignores, so it needs no adjusting.
        const Bytes key = random_bytes_of(8, rng);
        const Bytes plain = random_bytes_of(8, rng);
        dir.Write("plain", plain);
        // OpenSSL 3 keeps single DES in its legacy provider. Naming one provider stops the default
        // one from loading by itself, so both are given.
        run("openssl enc -des-ecb -provider legacy -provider default -nopad -K " + hex(key) + " -in " + dir.path +
            "/plain -out " + dir.path + "/des 2>/dev/null");
        Cipher c;
        c.Init(CHIPHER_DES, key.data(), 8, true);
        uint8 out[8];
        c.Block(plain.data(), out);
        EXPECT_EQ(hex(out, 8), hex(dir.Read("des")));
    }
}

// RFC 6229 key stream for the 40-bit key 0x0102030405, and RC4 as its own
// inverse across two contexts with the same key, fed in pieces.
TEST(Cipher, Rc4)
{
    const Bytes key = unhex("0102030405");
    Cipher c;
    c.Init(CHIPHER_RC4, key.data(), 5, true);
    // Encrypting zeros shows the key stream itself, which is what the RFC lists.
    uint8 zeros[16] = {}, stream[16];
    c.Crypt(zeros, stream, 16);
    EXPECT_EQ(hex(stream, 16), "b2396305f03dc027ccc3524a0a1118a8");

    std::mt19937 rng(2);
    const Bytes sessionKey = bytes_of("a session key text");
    const Bytes message = random_bytes_of(1000, rng);
    // Each direction has its own Cipher because RC4 state moves on with every byte; one object
    // used for both would decrypt with a later part of the stream.
    Cipher enc, dec;
    enc.Init(CHIPHER_RC4, sessionKey.data(), int(sessionKey.size()), true);
    dec.Init(CHIPHER_RC4, sessionKey.data(), int(sessionKey.size()), false);
    Bytes sealed(message.size()), opened(message.size());
    // Sealing splits at 300 and opening at 999, so the round trip works only if the state carries
    // over between calls at any byte.
    enc.Crypt(message.data(), sealed.data(), 300);
    enc.Crypt(message.data() + 300, sealed.data() + 300, 700);
    // Guards against a Crypt that merely copies, which would pass the round trip below.
    EXPECT_NE(hex(sealed), hex(message));
    dec.Crypt(sealed.data(), opened.data(), 999);
    dec.Crypt(sealed.data() + 999, opened.data() + 999, 1);
    EXPECT_EQ(hex(opened), hex(message));
}

TEST(Cipher, Rc4AgreesWithOpensslEnc)
{
    SKIP_WITHOUT_OPENSSL();
    ScratchDir dir;
    std::mt19937 rng(6);
    // The rc4 cipher of openssl enc takes a 128-bit key, hence 16 bytes. Being a stream cipher it
    // needs no padding, so the 777 bytes compare directly.
    const Bytes key = random_bytes_of(16, rng);
    const Bytes plain = random_bytes_of(777, rng);
    dir.Write("plain", plain);
    run("openssl enc -rc4 -provider legacy -provider default -K " + hex(key) + " -in " + dir.path + "/plain -out " +
        dir.path + "/rc4 2>/dev/null");
    Cipher c;
    c.Init(CHIPHER_RC4, key.data(), 16, true);
    Bytes out(plain.size());
    c.Crypt(plain.data(), out.data(), int(out.size()));
    EXPECT_EQ(hex(out), hex(dir.Read("rc4")));
}

TEST(CipherDeathTest, BrokenPreconditionsAreFatal)
{
    // 32 bytes are enough for every key length used below.
    const Bytes key(32, 1);
    uint8 buffer[32] = {};
    Cipher aes;
    EXPECT_DEATH(aes.Init(CHIPHER_AES, key.data(), 20, true),
                 "Cipher::Init\\(CHIPHER_AES\\): unsupported keyLen. Valid values are 16, 24, 32, 128, 192, 256");
    EXPECT_DEATH(aes.Init(9, key.data(), 16, true), "unsupported cipher");
    // The failed Init calls above died in child processes, so this object has not been keyed yet.
    aes.Init(CHIPHER_AES, key.data(), 16, true);
    EXPECT_DEATH(aes.Crypt(buffer, buffer, 17), "Input length is not a multipe of the AES block size of 16 bytes");

    Cipher des;
    // For DES only Block works: the calls that take a length or a counter, and Reset, end the
    // process even after a valid Init.
    des.Init(CHIPHER_DES, key.data(), 8, true);
    EXPECT_DEATH(des.Crypt(buffer, buffer, 17), "Not implemented for cipher");
    EXPECT_DEATH(des.CtrCrypt(buffer, buffer, 16, buffer + 16), "Not implemented for cipher");
    EXPECT_DEATH(des.Reset(), "Not implemented for cipher");

    // Triple DES and RC2 only take keys.
    Cipher des3, rc2;
    des3.Init(CHIPHER_3DES, key.data(), 24, true, true);
    des3.Init(CHIPHER_3DES, key.data(), 24, true, false);
    // Init succeeds for these two, and the failure comes only at the first Block.
    rc2.Init(CHIPHER_RC2, key.data(), 16, true);
    EXPECT_DEATH(des3.Block(buffer, buffer), "Not implemented for cipher");
    EXPECT_DEATH(rc2.Block(buffer, buffer), "Not implemented for cipher");

    Cipher rc4;
    // RC4 has no block operation; its data goes through Crypt.
    rc4.Init(CHIPHER_RC4, key.data(), 16, true);
    EXPECT_DEATH(rc4.Block(buffer, buffer), "Not implemented for cipher");
}

}  // namespace
