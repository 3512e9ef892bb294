// Digests, HMAC-SHA1 and AES-128 counter mode next to OpenSSL's EVP on the
// same inputs, in one run. After the usual table it prints, for every
// algorithm and size, our throughput divided by OpenSSL's (above 1: faster).
// Rows marked "portable" run our code with the SHA/AES instructions turned
// off, for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "bench/bench_times.h"
#include "runtime/cipher.h"
#include "runtime/crypto_cpu.h"
#include "runtime/hash.h"

namespace {

const size_t SIZES[] = { 64, 1024, 65536 };

std::vector<uint8> input(size_t n)
{
    std::vector<uint8> b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8(i * 131 + 7);
    return b;
}

struct Digest {
    const char* name;
    uint32 type;
    const char* evpName;
};

const Digest DIGESTS[] = {
    { "MD5", HASH_MD5, "MD5" },
    { "SHA-1", HASH_SHA1, "SHA1" },
    { "SHA-256", HASH_SHA256, "SHA256" },
    { "SHA-512", HASH_SHA512, "SHA512" },
};

void ours_digest(benchmark::State& state, uint32 type, size_t n, bool portable)
{
    crypto_cpu_force_portable(portable);
    const std::vector<uint8> data = input(n);
    uint8 out[HASH_MAX_DIGEST];
    for (auto _ : state) {
        hash h;
        h.init(type);
        h.update(data.data(), n);
        h.final(out);
        benchmark::DoNotOptimize(out);
    }
    crypto_cpu_force_portable(false);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void openssl_digest(benchmark::State& state, const char* evpName, size_t n)
{
    const std::vector<uint8> data = input(n);
    EVP_MD* md = EVP_MD_fetch(nullptr, evpName, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8 out[EVP_MAX_MD_SIZE];
    unsigned outLength = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), n);
        EVP_DigestFinal_ex(ctx, out, &outLength);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

const uint8 KEY[20] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 };

// A message authenticated with a fresh key set-up each time, as STUN and
// SRTP do per packet.
void ours_hmac_sha1(benchmark::State& state, size_t n, bool portable)
{
    crypto_cpu_force_portable(portable);
    const std::vector<uint8> data = input(n);
    uint8 out[20];
    for (auto _ : state) {
        hmac m;
        m.init(HASH_SHA1, KEY, sizeof(KEY));
        m.update(data.data(), n);
        m.final(out);
        benchmark::DoNotOptimize(out);
    }
    crypto_cpu_force_portable(false);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void openssl_hmac_sha1(benchmark::State& state, size_t n)
{
    const std::vector<uint8> data = input(n);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = { OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end() };
    EVP_MAC_CTX_set_params(ctx, params);
    uint8 out[EVP_MAX_MD_SIZE];
    size_t outLength = 0;
    for (auto _ : state) {
        EVP_MAC_init(ctx, KEY, sizeof(KEY), nullptr);
        EVP_MAC_update(ctx, data.data(), n);
        EVP_MAC_final(ctx, out, &outLength, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// One continuing key stream, encrypted in place, key set up once.
void ours_aes_ctr(benchmark::State& state, size_t n, bool portable)
{
    crypto_cpu_force_portable(portable);
    std::vector<uint8> data = input(n);
    uint8 counter[16] = { 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0, 0, 0, 0 };
    Cipher c;
    c.Init(CHIPHER_AES, KEY, 16, true);
    for (auto _ : state) {
        c.CtrCrypt(data.data(), data.data(), int(n), counter);
        benchmark::DoNotOptimize(data.data());
    }
    crypto_cpu_force_portable(false);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void openssl_aes_ctr(benchmark::State& state, size_t n)
{
    std::vector<uint8> data = input(n);
    uint8 iv[16] = { 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0, 0, 0, 0 };
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, KEY, iv);
    int outLength = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, data.data(), &outLength, data.data(), int(n));
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Names are "<algorithm>/<size>/<implementation>". Each runs a few times and
// reports its median, since the machine is shared.
void add(benchmark::internal::Benchmark* b) { b->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.1); }

void register_all()
{
    for (size_t n : SIZES) {
        const std::string size = std::to_string(n);
        for (const auto& d : DIGESTS) {
            const std::string base = std::string(d.name) + "/" + size + "/";
            add(benchmark::RegisterBenchmark((base + "ours").c_str(), ours_digest, d.type, n, false));
            if (d.type == HASH_SHA1 || d.type == HASH_SHA256)
                add(benchmark::RegisterBenchmark((base + "portable").c_str(), ours_digest, d.type, n, true));
            add(benchmark::RegisterBenchmark((base + "openssl").c_str(), openssl_digest, d.evpName, n));
        }
        const std::string hmacBase = "HMAC-SHA1/" + size + "/";
        add(benchmark::RegisterBenchmark((hmacBase + "ours").c_str(), ours_hmac_sha1, n, false));
        add(benchmark::RegisterBenchmark((hmacBase + "openssl").c_str(), openssl_hmac_sha1, n));
        const std::string aesBase = "AES-128-CTR/" + size + "/";
        add(benchmark::RegisterBenchmark((aesBase + "ours").c_str(), ours_aes_ctr, n, false));
        add(benchmark::RegisterBenchmark((aesBase + "portable").c_str(), ours_aes_ctr, n, true));
        add(benchmark::RegisterBenchmark((aesBase + "openssl").c_str(), openssl_aes_ctr, n));
    }
}

// Passes everything to the console and keeps the time per iteration of each
// benchmark for the ratio table.
class RatioReporter : public TimesReporter {
public:
    void PrintRatios() const
    {
        std::printf("\n%-14s %8s %14s %14s %10s\n", "algorithm", "bytes", "ours/openssl", "portable/ossl", "target");
        for (const char* algorithm : { "MD5", "SHA-1", "SHA-256", "SHA-512", "HMAC-SHA1", "AES-128-CTR" }) {
            for (size_t n : SIZES) {
                const std::string base = std::string(algorithm) + "/" + std::to_string(n) + "/";
                const double ours = TimeOf(base + "ours");
                const double openssl = TimeOf(base + "openssl");
                const double portable = TimeOf(base + "portable");
                if (ours <= 0 || openssl <= 0) continue;
                // Same bytes per iteration: the throughput ratio is the
                // inverse ratio of the times.
                const double ratio = openssl / ours;
                char portableText[32] = "-";
                if (portable > 0) std::snprintf(portableText, sizeof(portableText), "%.2fx", openssl / portable);
                const bool targeted = n == 1024 && (std::string(algorithm) == "SHA-1" || std::string(algorithm) == "SHA-256" ||
                                                    std::string(algorithm) == "AES-128-CTR");
                std::printf("%-14s %8zu %13.2fx %14s %10s\n", algorithm, n, ratio, portableText,
                            targeted ? (ratio >= 0.9 ? ">=0.9 ok" : ">=0.9 MISS") : "");
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
