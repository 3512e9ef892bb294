// AES-GCM against libcrypto's, on each register width the processor has
// (128, 256 and 512 bits): every length up to a few blocks past a group of
// sixteen, then lengths across records and groups, with additional data of
// every length up to past a group; forged tags, bytes, nonces and
// additional data are refused with no plaintext left.
#include "runtime/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "tests/runtime/crypto_test_util.h"

using namespace crypto_test;

namespace {

struct Sealed {
    Bytes body;
    Bytes tag;
};

Sealed libcrypto_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain)
{
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm()
                                                                                        : EVP_aes_256_gcm();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Sealed s{Bytes(plain.size()), Bytes(16)};
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()), 1);
    if (!aad.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())), 1);
    }
    if (!plain.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx, s.body.data(), &n, plain.data(), int(plain.size())), 1);
    }
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, s.body.data() + plain.size(), &n), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return s;
}

// The code for one register width, limited to it; skipped where the
// processor lacks that width.
class AesGcmWidths : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override
    {
        if (!AesGcm::Supported()) GTEST_SKIP() << "the processor has no AES-NI and PCLMULQDQ";
        crypto_cpu_force_width(GetParam());
        if (GetParam() == 256 && !crypto_cpu_aes_clmul_256())
            GTEST_SKIP() << "the processor has no VAES and VPCLMULQDQ on 256-bit registers";
        if (GetParam() == 512 && !crypto_cpu_aes_clmul_512())
            GTEST_SKIP() << "the processor has no AVX-512 VAES and VPCLMULQDQ";
    }
    void TearDown() override { crypto_cpu_force_width(0); }
};

std::string width_name(const ::testing::TestParamInfo<unsigned>& info) { return "Bits" + std::to_string(info.param); }

// Seals as libcrypto does and opens what it sealed, apart and in place.
void expect_as_libcrypto(std::mt19937& rng, unsigned keyBytes, size_t length, size_t aadLength)
{
    Bytes key = random_bytes_of(keyBytes, rng), nonce = random_bytes_of(12, rng);
    Bytes aad = random_bytes_of(aadLength, rng);
    Bytes plain = random_bytes_of(length, rng);
    Sealed expected = libcrypto_seal(key, nonce, aad, plain);
    AesGcm gcm;
    ASSERT_TRUE(gcm.SetKey(key.data(), keyBytes));
    Bytes body(length), tag(16);
    ASSERT_TRUE(gcm.Seal(nonce.data(), aad.data(), aad.size(), plain.data(), length, body.data(), tag.data()));
    ASSERT_EQ(hex(body), hex(expected.body)) << "key " << keyBytes << " length " << length << " aad " << aad.size();
    ASSERT_EQ(hex(tag), hex(expected.tag)) << "key " << keyBytes << " length " << length << " aad " << aad.size();
    Bytes opened(length, 0xa5);
    ASSERT_TRUE(gcm.Open(nonce.data(), aad.data(), aad.size(), expected.body.data(), length, expected.tag.data(),
                         opened.data()))
        << "key " << keyBytes << " length " << length << " aad " << aad.size();
    ASSERT_EQ(opened, plain) << "key " << keyBytes << " length " << length;
    // In place, both ways.
    Bytes inPlace = plain;
    ASSERT_TRUE(gcm.Seal(nonce.data(), aad.data(), aad.size(), inPlace.data(), length, inPlace.data(), tag.data()));
    ASSERT_EQ(inPlace, expected.body) << "length " << length;
    ASSERT_TRUE(gcm.Open(nonce.data(), aad.data(), aad.size(), inPlace.data(), length, tag.data(), inPlace.data()));
    ASSERT_EQ(inPlace, plain) << "length " << length;
}

TEST_P(AesGcmWidths, KnownVectors)
{
    // The all-zero key and nonce: no data, then one block of zeros.
    Bytes key(16), nonce(12), block(16), out(16), tag(16);
    AesGcm gcm;
    ASSERT_TRUE(gcm.SetKey(key.data(), 16));
    ASSERT_TRUE(gcm.Seal(nonce.data(), nullptr, 0, nullptr, 0, nullptr, tag.data()));
    EXPECT_EQ(hex(tag), "58e2fccefa7e3061367f1d57a4e7455a");
    ASSERT_TRUE(gcm.Seal(nonce.data(), nullptr, 0, block.data(), 16, out.data(), tag.data()));
    EXPECT_EQ(hex(out), "0388dace60b6a392f328c2b971b2fe78");
    EXPECT_EQ(hex(tag), "ab6e47d42cec13bdf53a67b21257bddf");
}

TEST_P(AesGcmWidths, SealsAndOpensAsLibcryptoDoes)
{
    std::mt19937 rng(20261215);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
    for (size_t n = 301; n < 17000; n += 37) lengths.push_back(n);
    for (size_t n : {511, 512, 513, 1104, 1105, 1200, 4096, 16384, 16400}) lengths.push_back(n);
    const size_t aads[] = {0, 1, 13, 15, 16, 17, 127, 128, 129, 255, 256, 257, 300};
    for (unsigned keyBytes : {16u, 24u, 32u}) {
        for (size_t i = 0; i < lengths.size(); i++) {
            expect_as_libcrypto(rng, keyBytes, lengths[i], aads[i % (sizeof aads / sizeof aads[0])]);
            if (HasFatalFailure()) return;
        }
        // Every length of additional data, with no text, a short one and a record's.
        for (size_t aadLength = 0; aadLength <= 300; aadLength++) {
            for (size_t length : {0, 5, 1104}) {
                expect_as_libcrypto(rng, keyBytes, length, aadLength);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Every single bit changed in the tag, the sealed bytes, the additional
// data or the nonce: refused, and the output holds zeros, not the
// plaintext (nor, opened in place, the sealed bytes).
TEST_P(AesGcmWidths, AnyChangedBitIsRefusedWithNoPlaintextLeft)
{
    std::mt19937 rng(7);
    for (size_t length : {size_t(0), size_t(5), size_t(16), size_t(131), size_t(256), size_t(300), size_t(1104)}) {
        const unsigned keyBytes = length % 2 ? 32 : 16;
        Bytes key = random_bytes_of(keyBytes, rng), nonce = random_bytes_of(12, rng), aad = random_bytes_of(13, rng);
        Bytes plain = random_bytes_of(length, rng);
        AesGcm gcm;
        ASSERT_TRUE(gcm.SetKey(key.data(), keyBytes));
        Bytes body(length), tag(16);
        ASSERT_TRUE(gcm.Seal(nonce.data(), aad.data(), aad.size(), plain.data(), length, body.data(), tag.data()));
        Bytes* parts[] = {&tag, &body, &aad, &nonce};
        const char* names[] = {"tag", "sealed bytes", "additional data", "nonce"};
        for (int p = 0; p < 4; p++) {
            Bytes& part = *parts[p];
            // Every bit of short parts; a spread of bits of long ones.
            size_t bits = part.size() * 8, step = bits > 512 ? 61 : 1;
            for (size_t bit = 0; bit < bits; bit += step) {
                part[bit / 8] ^= uint8(1u << (bit % 8));
                Bytes out(length, 0x5a);
                EXPECT_FALSE(gcm.Open(nonce.data(), aad.data(), aad.size(), body.data(), length, tag.data(), out.data()))
                    << names[p] << " bit " << bit << " length " << length;
                EXPECT_EQ(out, Bytes(length, 0)) << names[p] << " bit " << bit;
                Bytes inPlace = body;
                EXPECT_FALSE(gcm.Open(nonce.data(), aad.data(), aad.size(), inPlace.data(), length, tag.data(),
                                      inPlace.data()));
                EXPECT_EQ(inPlace, Bytes(length, 0)) << names[p] << " bit " << bit << ", in place";
                part[bit / 8] ^= uint8(1u << (bit % 8));
            }
        }
        // A record cut short or with a byte more is another record.
        if (length > 0) {
            Bytes out(length, 0x5a);
            EXPECT_FALSE(gcm.Open(nonce.data(), aad.data(), aad.size(), body.data(), length - 1, tag.data(), out.data()));
            EXPECT_FALSE(gcm.Open(nonce.data(), aad.data(), aad.size() - 1, body.data(), length, tag.data(), out.data()));
        }
        Bytes out(length);
        EXPECT_TRUE(gcm.Open(nonce.data(), aad.data(), aad.size(), body.data(), length, tag.data(), out.data()));
        EXPECT_EQ(out, plain);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, AesGcmWidths, ::testing::Values(128u, 256u, 512u), width_name);

TEST(AesGcm, RefusesWhatItCannotSeal)
{
    Bytes key(32), nonce(12), data(32), tag(16);
    AesGcm unkeyed;
    EXPECT_FALSE(unkeyed.Seal(nonce.data(), nullptr, 0, data.data(), 16, data.data(), tag.data()));
    EXPECT_FALSE(unkeyed.Open(nonce.data(), nullptr, 0, data.data(), 16, tag.data(), data.data()));
    AesGcm gcm;
    for (unsigned bad : {0u, 8u, 20u, 33u}) EXPECT_FALSE(gcm.SetKey(key.data(), bad)) << bad;
    EXPECT_FALSE(gcm.Seal(nonce.data(), nullptr, 0, data.data(), 16, data.data(), tag.data()));
    // The portable code has no GCM: a caller keeps its general code then.
    crypto_cpu_force_portable(true);
    EXPECT_FALSE(AesGcm::Supported());
    EXPECT_FALSE(gcm.SetKey(key.data(), 32));
    crypto_cpu_force_portable(false);
    if (AesGcm::Supported()) {
        ASSERT_TRUE(gcm.SetKey(key.data(), 32));
        EXPECT_FALSE(gcm.Seal(nonce.data(), nullptr, 0, data.data(), AesGcm::MAX_LENGTH + 1, data.data(), tag.data()));
    }
}

}  // namespace
