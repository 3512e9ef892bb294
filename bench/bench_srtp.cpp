// SRTP protect and unprotect of 160-byte RTP payloads (20 ms of G.711 or
// G.722), for both profiles, ours next to SRTP written directly on OpenSSL,
// the practical limit: EVP AES-128-CTR keyed once per session (only the IV
// set per packet), HMAC-SHA1 with the inner and outer pads hashed once per
// session (per packet a copy of the two SHA-1 states), producing
// byte-identical packets (checked before the rounds).
//
// libsrtp2 is no anchor here: Debian builds it on NSS, which is not how a
// user who cares for speed builds it, so its figures say more about that
// build than about SRTP.
// Unprotect runs over a ring of 4096 different packets; each side starts a
// new receive session when the ring starts over (its replay window would
// refuse the second pass).
//
//   scripts/bench bench_srtp [--only unprotect] [--rounds N]
#define OPENSSL_SUPPRESS_DEPRECATED   // SHA1_Update on a copied SHA_CTX: the cheapest HMAC OpenSSL offers
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "media/srtp_session.h"

namespace {

constexpr unsigned PAYLOAD = 160;
constexpr unsigned HEADER = 12;
constexpr unsigned RING = 4096;
constexpr double SECONDS = 0.2;

const uint8 masterKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8 masterSalt[14] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};

struct Profile {
    const char* label;
    const char* name;
    unsigned tag;
};
const Profile PROFILES[] = {{"80", "SRTP_AES128_CM_SHA1_80", 10}, {"32", "SRTP_AES128_CM_SHA1_32", 4}};

void header(uint8* h, uint16 seq)
{
    const uint8 fixed[HEADER] = {0x80, 0x08, 0, 0, 0x00, 0x01, 0x02, 0x03, 0xde, 0xad, 0xbe, 0xef};
    memcpy(h, fixed, HEADER);
    h[2] = uint8(seq >> 8);
    h[3] = uint8(seq);
    h[4] = uint8(seq >> 8);     // timestamp moves with the sequence
}

std::vector<uint8> payload()
{
    std::vector<uint8> p(PAYLOAD);
    for (unsigned i = 0; i < PAYLOAD; i++) p[i] = uint8(i * 37 + 1);
    return p;
}

// ---------------------------------------------------------------- ours

std::unique_ptr<ISrtpSession> ours(const Profile& p)
{
    return std::unique_ptr<ISrtpSession>(ISrtpSession::Create(masterKey, masterSalt, p.name));
}

std::vector<std::vector<uint8>> oursRing(const Profile& p)
{
    auto tx = ours(p);
    auto body = payload();
    std::vector<std::vector<uint8>> ring;
    for (unsigned i = 0; i < RING; i++) {
        uint8 h[HEADER];
        header(h, uint16(i));
        unsigned length;
        uint8* out = tx->ProtectRtp(h, HEADER, body.data(), PAYLOAD, &length);
        ring.emplace_back(out, out + length);
        delete[] out;
    }
    return ring;
}

double oursProtect(const Profile& p)
{
    auto s = ours(p);
    auto body = payload();
    uint8 h[HEADER];
    uint16 seq = 0;
    return BenchRate(SECONDS, 1e-6, [&] {
        header(h, seq++);
        unsigned length;
        uint8* out = s->ProtectRtp(h, HEADER, body.data(), PAYLOAD, &length);
        __asm__ volatile("" : : "r"(out) : "memory");
        delete[] out;
    });
}

double oursUnprotect(const Profile& p, const std::vector<std::vector<uint8>>& ring)
{
    auto rx = ours(p);
    std::vector<uint8> scratch(ring[0].size());
    unsigned i = 0;
    bool refused = false;
    double rate = BenchRate(SECONDS, 1e-6, [&] {
        if (i == RING) {
            rx = ours(p);
            i = 0;
        }
        memcpy(scratch.data(), ring[i].data(), scratch.size());
        refused |= rx->UnprotectRtp(scratch.data(), unsigned(scratch.size())) != HEADER + PAYLOAD;
        i++;
    });
    return refused ? BenchFail("unprotect refused a packet") : rate;
}

// ---------------------------------------------------------------- SRTP directly on OpenSSL

class OpensslSrtp {
public:
    OpensslSrtp(const Profile& p) : tag(p.tag)
    {
        ctx = EVP_CIPHER_CTX_new();
        uint8 key[16], authKey[20];
        Derive(0, key, 16);
        Derive(1, authKey, 20);
        Derive(2, salt, 14);
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, nullptr);
        uint8 pad[64];
        memset(pad, 0x36, 64);
        for (int i = 0; i < 20; i++) pad[i] ^= authKey[i];
        SHA1_Init(&inner);
        SHA1_Update(&inner, pad, 64);
        memset(pad, 0x5c, 64);
        for (int i = 0; i < 20; i++) pad[i] ^= authKey[i];
        SHA1_Init(&outer);
        SHA1_Update(&outer, pad, 64);
    }
    ~OpensslSrtp() { EVP_CIPHER_CTX_free(ctx); }

    // `packet` holds the header and payload, with room for the tag after.
    unsigned Protect(uint8* packet, unsigned length)
    {
        const uint16 seq = uint16((packet[2] << 8) | packet[3]);
        if (seq < 0x2000 && lastSeq >= 0xe000) roc++;
        lastSeq = seq;
        Crypt(packet, HEADER, length, roc, seq);
        Tag(packet, length, roc, packet + length);
        return length + tag;
    }

    // Returns the length without the tag, 0 when refused.
    unsigned Unprotect(uint8* packet, unsigned length)
    {
        if (length < HEADER + tag) return 0;
        const unsigned authenticated = length - tag;
        const unsigned headerLength = HEADER + 4 * (packet[0] & 0x0f);
        if (headerLength > authenticated || (packet[0] & 0x10)) return 0;
        const uint16 seq = uint16((packet[2] << 8) | packet[3]);
        uint32 guess = 0;
        if (seqValid) {
            guess = roc;
            if (lastSeq < 0x8000) {
                if (seq > lastSeq && seq - lastSeq > 0x8000) {
                    if (!roc) return 0;
                    guess = roc - 1;
                }
            } else if (lastSeq - 0x8000 > seq) {
                guess = roc + 1;
            }
        }
        const uint64 index = (uint64(guess) << 16) | seq;
        if (seqValid && index <= highest && (highest - index >= 64 || ((seen >> (highest - index)) & 1))) return 0;
        uint8 expected[20];
        Tag(packet, authenticated, guess, expected);
        if (CRYPTO_memcmp(expected, packet + authenticated, tag) != 0) return 0;
        Crypt(packet, headerLength, authenticated, guess, seq);
        if (!seqValid || index > highest) {
            seen = !seqValid || index - highest >= 64 ? 1 : (seen << (index - highest)) | 1;
            highest = index;
            roc = guess;
            lastSeq = seq;
        } else {
            seen |= uint64(1) << (highest - index);
        }
        seqValid = true;
        return authenticated;
    }

private:
    void Derive(uint8 label, uint8* out, int length)
    {
        uint8 iv[16] = {};
        memcpy(iv, masterSalt, 14);
        iv[7] ^= label;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, masterKey, iv);
        memset(out, 0, size_t(length));
        int n = 0;
        EVP_EncryptUpdate(c, out, &n, out, length);
        EVP_CIPHER_CTX_free(c);
    }

    void Crypt(uint8* packet, unsigned from, unsigned to, uint32 r, uint16 seq)
    {
        uint8 iv[16] = {};
        memcpy(iv, salt, 14);
        for (int i = 0; i < 4; i++) iv[4 + i] ^= packet[8 + i];
        iv[8] ^= uint8(r >> 24);
        iv[9] ^= uint8(r >> 16);
        iv[10] ^= uint8(r >> 8);
        iv[11] ^= uint8(r);
        iv[12] ^= uint8(seq >> 8);
        iv[13] ^= uint8(seq);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        int n = 0;
        EVP_EncryptUpdate(ctx, packet + from, &n, packet + from, int(to - from));
    }

    void Tag(const uint8* packet, unsigned length, uint32 r, uint8* out)
    {
        const uint8 rocBytes[4] = {uint8(r >> 24), uint8(r >> 16), uint8(r >> 8), uint8(r)};
        uint8 digest[20];
        SHA_CTX h = inner;
        SHA1_Update(&h, packet, length);
        SHA1_Update(&h, rocBytes, 4);
        SHA1_Final(digest, &h);
        h = outer;
        SHA1_Update(&h, digest, 20);
        SHA1_Final(digest, &h);
        memcpy(out, digest, tag);
    }

    unsigned tag;
    EVP_CIPHER_CTX* ctx;
    uint8 salt[14];
    SHA_CTX inner, outer;
    uint32 roc = 0;
    uint16 lastSeq = 0;
    bool seqValid = false;
    uint64 highest = 0;
    uint64 seen = 0;
};

double opensslProtect(const Profile& p)
{
    OpensslSrtp s(p);
    auto body = payload();
    std::vector<uint8> buffer(HEADER + PAYLOAD + 16);
    uint16 seq = 0;
    return BenchRate(SECONDS, 1e-6, [&] {
        header(buffer.data(), seq++);
        memcpy(buffer.data() + HEADER, body.data(), PAYLOAD);
        unsigned n = s.Protect(buffer.data(), HEADER + PAYLOAD);
        __asm__ volatile("" : : "r"(buffer.data()), "r"(n) : "memory");
    });
}

double opensslUnprotect(const Profile& p, const std::vector<std::vector<uint8>>& ring)
{
    auto rx = std::make_unique<OpensslSrtp>(p);
    std::vector<uint8> scratch(ring[0].size());
    unsigned i = 0;
    bool refused = false;
    double rate = BenchRate(SECONDS, 1e-6, [&] {
        if (i == RING) {
            rx = std::make_unique<OpensslSrtp>(p);
            i = 0;
        }
        memcpy(scratch.data(), ring[i].data(), scratch.size());
        refused |= rx->Unprotect(scratch.data(), unsigned(scratch.size())) != HEADER + PAYLOAD;
        i++;
    });
    return refused ? BenchFail("OpenSSL-direct unprotect refused a packet") : rate;
}

// Protects the ring's packets again with the OpenSSL-direct sender: the two
// must agree byte for byte, or the comparison is not of the same work.
bool sameBytes(const Profile& p, const std::vector<std::vector<uint8>>& ring)
{
    OpensslSrtp s(p);
    auto body = payload();
    for (unsigned i = 0; i < RING; i++) {
        std::vector<uint8> b(HEADER + PAYLOAD + 16);
        header(b.data(), uint16(i));
        memcpy(b.data() + HEADER, body.data(), PAYLOAD);
        b.resize(s.Protect(b.data(), HEADER + PAYLOAD));
        if (b != ring[i]) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_srtp", argc, argv);
    bench.Note(std::string("OpenSSL-direct: ") + OpenSSL_version(OPENSSL_VERSION) +
               ", EVP AES-128-CTR keyed once, HMAC-SHA1 pads hashed once per session; 160-byte payloads");
    for (const Profile& p : PROFILES) {
        const std::vector<std::vector<uint8>> ring = oursRing(p);
        if (!sameBytes(p, ring)) {
            bench.Note(std::string("profile ") + p.label + ": OpenSSL-direct packets differ from ours: not compared");
            continue;
        }
        const std::string protect = std::string("protect ") + p.label;
        if (bench.Wants(protect)) {
            bench.Compare(protect, "M packets/s", BENCH_HIGHER_IS_BETTER, [&] { return oursProtect(p); },
                          {{"OpenSSL-direct", [&] { return opensslProtect(p); }, 1.0}});
        }
        const std::string unprotect = std::string("unprotect ") + p.label;
        if (bench.Wants(unprotect)) {
            bench.Compare(unprotect, "M packets/s", BENCH_HIGHER_IS_BETTER, [&] { return oursUnprotect(p, ring); },
                          {{"OpenSSL-direct", [&] { return opensslUnprotect(p, ring); }, 1.0}});
        }
    }
    return bench.Finish();
}
