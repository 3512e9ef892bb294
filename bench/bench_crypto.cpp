// Digests, HMAC, AES-128 counter mode and AES-GCM records next to
// OpenSSL's EVP interface on the same inputs (OpenSSL as its users call it: algorithms fetched once,
// one context reused, its assembly paths for this processor). Rows named
// "portable" run our code with the SHA/AES instructions turned off.
//
//   scripts/bench bench_crypto [--only SHA-512] [--rounds N]
#include <cstdio>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "bench/bench_compare.h"
#include "runtime/aes_gcm.h"
#include "runtime/cipher.h"
#include "runtime/crypto_cpu.h"
#include "runtime/hash.h"

namespace {

// Measures throughput in MB/s of digests, HMAC, AES-CTR and AES-GCM, with one function for our
// code and one for OpenSSL per kind of work. main builds each input and row name, then gives
// Compare closures over those functions. Each function does its own set-up and lets BenchRate time
// only the inner lambda. The switches for portable code and register width live outside these
// functions, so a function that sets one puts it back before it returns; otherwise the next row
// would run under the wrong setting.
const size_t SIZES[] = {64, 1024, 65536};
constexpr double SECONDS = 0.1;    // per side and round

// Byte i is i * 131 + 7 modulo 256, so the data starts 7, 138, 13. As 131 is odd, each run of 256
// bytes holds every value once. The result depends on n alone, which gives both sides and every
// run the same input.
std::vector<uint8> input(size_t n)
{
    std::vector<uint8> b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8(i * 131 + 7);
    return b;
}

// The division drops any remainder, so sizes from 1024 up should be whole KiB: 65536 gives "64
// KiB", 64 gives "64 B", but 1536 would give "1 KiB".
std::string sizeName(size_t n)
{
    return n >= 1024 ? std::to_string(n / 1024) + " KiB" : std::to_string(n) + " B";
}

// The fields type and evpName select the algorithm for our side and for OpenSSL. They must mean
// the same one, since the rows compare speed and not the digests themselves.
struct Digest {
    const char* name;
    uint32 type;
    const char* evpName;
    bool targeted;      // 0.9x at every size
};

// The order matters: main takes entries 1 and 2 by index for the HMAC rows.
const Digest DIGESTS[] = {
    {"MD5", HASH_MD5, "MD5", false},
    {"SHA-1", HASH_SHA1, "SHA1", false},
    {"SHA-256", HASH_SHA256, "SHA256", false},
    {"SHA-512", HASH_SHA512, "SHA512", true},
};

// HMAC uses all 20 bytes; the AES-CTR functions read only the first 16.
const uint8 KEY[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Hashes the whole input from init to final on each pass. One pass counts as data.size() / 1e6 MB,
// so 65536 bytes are 0.065536 MB.
double oursDigest(uint32 type, const std::vector<uint8>& data, bool portable)
{
    crypto_cpu_force_portable(portable);
    uint8 out[HASH_MAX_DIGEST];
    double rate = BenchRate(SECONDS, data.size() / 1e6, [&] {
        hash h;
        h.init(type);
        h.update(data.data(), data.size());
        h.final(out);
        // The empty assembly emits no instruction but tells the compiler that the digest may be
        // read, so it cannot drop the hashing as unused work.
        __asm__ volatile("" : : "r"(out) : "memory");
    });
    crypto_cpu_force_portable(false);
    return rate;
}

double opensslDigest(const char* evpName, const std::vector<uint8>& data)
{
    // Fetching by name and allocating the context stay outside the timed lambda, so only init,
    // update and final are measured.
    EVP_MD* md = EVP_MD_fetch(nullptr, evpName, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8 out[EVP_MAX_MD_SIZE];
    unsigned outLength = 0;
    double rate = BenchRate(SECONDS, data.size() / 1e6, [&] {
        // Starts a new digest in the same context after the previous final, with no new
        // allocation.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &outLength);
        __asm__ volatile("" : : "r"(out) : "memory");
    });
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return rate;
}

// A message authenticated with a fresh key set-up each time, as STUN does
// per message.
double oursHmac(uint32 type, const std::vector<uint8>& data)
{
    uint8 out[HASH_MAX_DIGEST];
    return BenchRate(SECONDS, data.size() / 1e6, [&] {
        // Key set-up is timed on purpose and weighs most on short messages. With a 64-byte
        // message, HMAC-SHA-256 runs three compressions for the inner hash and two for the outer,
        // against two for a plain digest of the same bytes.
        hmac m;
        m.init(type, KEY, sizeof(KEY));
        m.update(data.data(), data.size());
        m.final(out);
        __asm__ volatile("" : : "r"(out) : "memory");
    });
}

double opensslHmac(const char* evpName, const std::vector<uint8>& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // OSSL_PARAM takes a non-const char pointer, hence the writable copy. It must outlive the
    // set_params call; the length 0 makes OpenSSL measure the string itself.
    std::string digest = evpName;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, &digest[0], 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    uint8 out[EVP_MAX_MD_SIZE];
    size_t outLength = 0;
    double rate = BenchRate(SECONDS, data.size() / 1e6, [&] {
        // Passing the key again repeats the key set-up for each message, as oursHmac does. A null
        // key would reuse the earlier one and make the comparison uneven.
        EVP_MAC_init(ctx, KEY, sizeof(KEY), nullptr);
        EVP_MAC_update(ctx, data.data(), data.size());
        EVP_MAC_final(ctx, out, &outLength, sizeof(out));
        __asm__ volatile("" : : "r"(out) : "memory");
    });
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return rate;
}

// One continuing key stream, encrypted in place, key set up once.
double oursAesCtr(std::vector<uint8> data, bool portable)
{
    // data came in by value because the loop encrypts it in place: each pass works on the output
    // of the one before, and the caller's input stays intact for the other side.
    crypto_cpu_force_portable(portable);
    uint8 counter[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0, 0, 0, 0};
    Cipher c;
    c.Init(CHIPHER_AES, KEY, 16, true);
    double rate = BenchRate(SECONDS, data.size() / 1e6, [&] {
        c.CtrCrypt(data.data(), data.data(), int(data.size()), counter);
        __asm__ volatile("" : : "r"(data.data()) : "memory");
    });
    crypto_cpu_force_portable(false);
    return rate;
}

double opensslAesCtr(std::vector<uint8> data)
{
    // The same start value as in oursAesCtr. The last four bytes start at zero, so a carry into
    // the 0xfb byte would take 2^32 blocks, or 64 GiB.
    uint8 iv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0, 0, 0, 0};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, KEY, iv);
    int outLength = 0;
    double rate = BenchRate(SECONDS, data.size() / 1e6, [&] {
        // With no init between passes the context carries its counter on, which matches the
        // continuing stream of oursAesCtr. Input and output may be the same buffer, and counter
        // mode has no padding, so no final call is needed.
        EVP_EncryptUpdate(ctx, data.data(), &outLength, data.data(), int(data.size()));
        __asm__ volatile("" : : "r"(data.data()) : "memory");
    });
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return rate;
}

// AES-GCM records as DTLS seals them: a 12-byte nonce that changes per
// record, 13 bytes of additional data, the tag; sealed, or opened and
// checked. Keys of 16 bytes, and of 32 as the sharing sessions negotiate.
const uint8 HEADER[13] = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 7, 4, 80};
// AES-128 takes the first 16 bytes and AES-256 all 32, as keyBytes says.
const uint8 GCM_KEY[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Times either sealing or opening, with the key set once before the loop. A width of 0 forces
// nothing; main passes 256 to hold our code to narrower registers.
double oursGcm(unsigned keyBytes, const std::vector<uint8>& plain, bool open, unsigned width = 0)
{
    crypto_cpu_force_width(width);
    AesGcm gcm;
    gcm.SetKey(GCM_KEY, keyBytes);
    uint8 nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0};
    std::vector<uint8> sealed(plain.size()), out(plain.size());
    uint8 tag[16];
    // This first seal gives the open case a valid record and tag. Opening then repeats that one
    // record, so its nonce must stay unchanged.
    gcm.Seal(nonce, HEADER, sizeof HEADER, plain.data(), plain.size(), sealed.data(), tag);
    double rate = BenchRate(SECONDS, plain.size() / 1e6, [&] {
        if (open) {
            if (!gcm.Open(nonce, HEADER, sizeof HEADER, sealed.data(), sealed.size(), tag, out.data())) BenchFail("open");
        } else {
            // Only the last byte moves, wrapping from 255 to 0, so that successive records get
            // different nonces.
            nonce[11]++;
            gcm.Seal(nonce, HEADER, sizeof HEADER, plain.data(), plain.size(), out.data(), tag);
        }
        __asm__ volatile("" : : "r"(out.data()) : "memory");
    });
    crypto_cpu_force_width(0);
    return rate;
}

// A context per direction keyed once; per record the nonce, the additional
// data, the bytes and the tag.
double opensslGcm(unsigned keyBytes, const std::vector<uint8>& plain, bool open)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, keyBytes == 16 ? "AES-128-GCM" : "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8 nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0};
    std::vector<uint8> sealed(plain.size()), out(plain.size());
    uint8 tag[16];
    int n = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, GCM_KEY, nonce);
    // A null output pointer marks the bytes as additional data, which must go in before the
    // plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &n, HEADER, sizeof HEADER);
    EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + plain.size(), &n);
    // The tag exists only after the final call, so it is read last.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    // The context was keyed for encryption by the seal above. Switching it to decryption here
    // keeps that key set-up out of the timed loop.
    if (open) EVP_DecryptInit_ex(ctx, cipher, nullptr, GCM_KEY, nonce);
    double rate = BenchRate(SECONDS, plain.size() / 1e6, [&] {
        if (open) {
            // Null cipher and key keep the ones already set, so only the nonce changes for this
            // record.
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
            EVP_DecryptUpdate(ctx, nullptr, &n, HEADER, sizeof HEADER);
            EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), int(sealed.size()));
            // The final call compares the tag set above and returns 1 only on a match. GCM writes
            // no bytes here, so the pointer just past the output is fine.
            if (EVP_DecryptFinal_ex(ctx, out.data() + n, &n) != 1) BenchFail("open");
        } else {
            nonce[11]++;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
            EVP_EncryptUpdate(ctx, nullptr, &n, HEADER, sizeof HEADER);
            EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size()));
            EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        }
        __asm__ volatile("" : : "r"(out.data()) : "memory");
    });
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return rate;
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_crypto", argc, argv);
    const char* anchor = "OpenSSL EVP";
    for (size_t n : SIZES) {
        const std::vector<uint8> data = input(n);
        const std::string size = sizeName(n);
        for (const Digest& d : DIGESTS) {
            const std::string what = std::string(d.name) + " " + size;
            // SHA-512 gets 0.9 at every size, SHA-1 and SHA-256 only at 1 KiB, and MD5 gets 0
            // throughout: SHA-256 at 64 bytes has 0, at 1024 bytes 0.9.
            const double target = d.targeted || (n == 1024 && d.type != HASH_MD5) ? 0.9 : 0;
            if (bench.Wants(what))
                bench.Compare(what, "MB/s", BENCH_HIGHER_IS_BETTER, [&] { return oursDigest(d.type, data, false); },
                              {{anchor, [&] { return opensslDigest(d.evpName, data); }, target}});
            // The portable row has its own name and its own Wants test, so it can be selected
            // apart from the plain row.
            if ((d.type == HASH_SHA1 || d.type == HASH_SHA256) && bench.Wants(what + " portable"))
                bench.Compare(what + " portable", "MB/s", BENCH_HIGHER_IS_BETTER,
                              [&] { return oursDigest(d.type, data, true); },
                              {{anchor, [&] { return opensslDigest(d.evpName, data); }, 0}});
        }
        for (const Digest& d : {DIGESTS[1], DIGESTS[2]}) {
            const std::string what = "HMAC-" + std::string(d.evpName) + " " + size;
            if (bench.Wants(what))
                bench.Compare(what, "MB/s", BENCH_HIGHER_IS_BETTER, [&] { return oursHmac(d.type, data); },
                              {{"OpenSSL EVP_MAC (key set per message)",
                                [&] { return opensslHmac(d.evpName, data); }, 0.9}});
        }
        const std::string what = "AES-128-CTR " + size;
        if (bench.Wants(what))
            bench.Compare(what, "MB/s", BENCH_HIGHER_IS_BETTER, [&] { return oursAesCtr(data, false); },
                          {{anchor, [&] { return opensslAesCtr(data); }, n == 1024 ? 0.9 : 0}});
        if (bench.Wants(what + " portable"))
            bench.Compare(what + " portable", "MB/s", BENCH_HIGHER_IS_BETTER, [&] { return oursAesCtr(data, true); },
                          {{anchor, [&] { return opensslAesCtr(data); }, 0}});
    }
    // A DTLS record of a full SCTP packet, and a 16 KiB record.
    for (unsigned keyBytes : {16u, 32u}) {
        for (size_t n : {size_t(1104), size_t(16384)}) {
            const std::vector<uint8> data = input(n);
            for (bool open : {false, true}) {
                const std::string what = "AES-" + std::to_string(keyBytes * 8) + "-GCM " + (open ? "open " : "seal ") +
                                         std::to_string(n) + " B";
                // Without AES-GCM support for our side the whole row is skipped, OpenSSL included,
                // as there would be nothing to compare.
                if (!AesGcm::Supported() || !bench.Wants(what)) continue;
                // The closures hold references to keyBytes, data and open, so they must be used
                // within this iteration, as the Compare call below does.
                std::vector<BenchAnchor> anchors = {{"OpenSSL EVP, a context keyed once, nonce set per record",
                                                     [&] { return opensslGcm(keyBytes, data, open); }, 0}};
                // Where ours runs on 512-bit registers, also against itself on 256-bit ones.
                if (crypto_cpu_aes_clmul_512())
                    anchors.push_back({"ours on 256-bit registers", [&] { return oursGcm(keyBytes, data, open, 256); }, 0});
                bench.Compare(what, "MB/s", BENCH_HIGHER_IS_BETTER, [&] { return oursGcm(keyBytes, data, open); },
                              anchors);
            }
        }
    }
    return bench.Finish();
}
