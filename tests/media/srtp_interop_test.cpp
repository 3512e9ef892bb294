// Our SRTP sessions against libsrtp2, an independent implementation: each
// side protects, the other unprotects, for both DTLS-SRTP profiles, RTP and
// RTCP, across a sequence-number wrap, with CSRCs and header extensions.
#include "media/srtp_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#if __has_include(<srtp2/srtp.h>)
#include <srtp2/srtp.h>
// Defined only where the libsrtp2 header is found; without it the file compiles to a single
// skipped test, so a build lacking the library still succeeds and shows the gap.
#define HAVE_LIBSRTP2 1
#endif

#ifdef HAVE_LIBSRTP2

namespace {

// Key and salt lengths in bytes for both AES-128 profiles; together they make the 30 bytes that
// libsrtp2 reads from one buffer.
constexpr unsigned MASTER_KEY = 16;
constexpr unsigned MASTER_SALT = 14;

// One row drives both sides: name selects the profile in our session, lib selects it in libsrtp2,
// and rtpTag is the number of bytes an RTP packet must grow by.
struct Profile {
    const char* name;
    srtp_profile_t lib;
    unsigned rtpTag;
};
const Profile profiles[] = {
    {"SRTP_AES128_CM_SHA1_80", srtp_profile_aes128_cm_sha1_80, 10},
    {"SRTP_AES128_CM_SHA1_32", srtp_profile_aes128_cm_sha1_32, 4},
};

// One libsrtp2 session for one direction, set up as a DTLS-SRTP peer does.
class LibSession {
public:
    // A session works in one direction only, so a test creates it as sender or receiver. With
    // rtcpEncrypted false, SRTCP is still authenticated but its payload stays readable.
    LibSession(const Profile& p, std::vector<uint8> keyAndSalt, bool inbound, bool rtcpEncrypted = true)
        : material(std::move(keyAndSalt))
    {
        // The function-local static runs srtp_init once per process, however many sessions the
        // tests create; later constructions only check the stored result.
        static bool initialised = srtp_init() == srtp_err_status_ok;
        EXPECT_TRUE(initialised);
        srtp_policy_t policy;
        // Zeroing also leaves policy.next null, which ends the policy list that srtp_create walks.
        memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, p.lib);
        srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, p.lib);
        if (!rtcpEncrypted) policy.rtcp.sec_serv = sec_serv_auth;
        // A wildcard SSRC lets the session take up whichever stream arrives first, so the tests
        // need not announce theirs.
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        policy.key = material.data();
        policy.window_size = 128;
        EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
    }
    ~LibSession() { srtp_dealloc(session); }

    std::vector<uint8> protect(std::vector<uint8> p)
    {
        int length = int(p.size());
        // libsrtp2 protects in place and appends the tag, so the buffer is enlarged first and then
        // cut to the length reported back.
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        EXPECT_EQ(srtp_protect(session, p.data(), &length), srtp_err_status_ok);
        p.resize(size_t(length));
        return p;
    }
    std::vector<uint8> protect_rtcp(std::vector<uint8> p)
    {
        int length = int(p.size());
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        EXPECT_EQ(srtp_protect_rtcp(session, p.data(), &length), srtp_err_status_ok);
        p.resize(size_t(length));
        return p;
    }
    // Empty when refused.
    std::vector<uint8> unprotect(std::vector<uint8> p)
    {
        int length = int(p.size());
        // An empty result is unambiguous, because the packets built here always have at least a
        // header.
        if (srtp_unprotect(session, p.data(), &length) != srtp_err_status_ok) return {};
        p.resize(size_t(length));
        return p;
    }
    std::vector<uint8> unprotect_rtcp(std::vector<uint8> p)
    {
        int length = int(p.size());
        if (srtp_unprotect_rtcp(session, p.data(), &length) != srtp_err_status_ok) return {};
        p.resize(size_t(length));
        return p;
    }

private:
    // policy.key points into this buffer while the session is created, so it is filled in the
    // initializer list, before the constructor body runs.
    std::vector<uint8> material;
    srtp_t session = nullptr;
};

struct Keys {
    std::vector<uint8> key, salt;
    // Key first, then salt, the order libsrtp2 expects; our own Create takes the two separately.
    std::vector<uint8> both() const
    {
        auto v = key;
        v.insert(v.end(), salt.begin(), salt.end());
        return v;
    }
};

// The generator is passed by reference, so each profile gets different keys, while the fixed seed
// in each test makes a failure repeatable.
Keys random_keys(std::mt19937& rng)
{
    Keys k;
    for (unsigned i = 0; i < MASTER_KEY; i++) k.key.push_back(uint8(rng()));
    for (unsigned i = 0; i < MASTER_SALT; i++) k.salt.push_back(uint8(rng()));
    return k;
}

std::unique_ptr<ISrtpSession> ours(const Profile& p, const Keys& k)
{
    // No lengths are passed, so the vectors must hold the full 16 and 14 bytes.
    return std::unique_ptr<ISrtpSession>(ISrtpSession::Create(k.key.data(), k.salt.data(), p.name));
}

// Header with CSRCs and a header extension; the payload follows.
std::vector<uint8> rtp_header(uint16 seq, uint32 ts, uint32 ssrc, unsigned csrcs, bool extension)
{
    // The first byte combines version 2, the extension bit and the CSRC count, which must stay
    // below 16: two CSRCs with an extension give 0x92.
    std::vector<uint8> h = {uint8(0x80 | (extension ? 0x10 : 0) | csrcs), 0x00, uint8(seq >> 8), uint8(seq),
                            uint8(ts >> 24), uint8(ts >> 16), uint8(ts >> 8), uint8(ts),
                            uint8(ssrc >> 24), uint8(ssrc >> 16), uint8(ssrc >> 8), uint8(ssrc)};
    for (unsigned i = 0; i < csrcs; i++)
        for (int b = 0; b < 4; b++) h.push_back(uint8(0x10 * i + b));
    if (extension) {
        // one-byte-header extension (RFC 8285) with an audio level element
        for (uint8 b : {0xbe, 0xde, 0x00, 0x02, 0x10, 0x7f, 0x22, 0x01, 0x02, 0x03, 0x00, 0x00}) h.push_back(b);
    }
    return h;
}

// The seed changes the first byte, so payloads of different packets differ and a mix-up would show
// in the comparison.
std::vector<uint8> body(unsigned n, unsigned seed)
{
    std::vector<uint8> p(n);
    for (unsigned i = 0; i < n; i++) p[i] = uint8(seed * 31 + i * 7);
    return p;
}

// A sender report followed by a receiver report block.
std::vector<uint8> rtcp_packet(uint32 ssrc, unsigned seed)
{
    // The length field counts 32-bit words minus one: 0x0c means 13 words, 52 bytes, which is the
    // 8 here plus the 44 below.
    std::vector<uint8> p = {0x81, 200, 0x00, 0x0c, uint8(ssrc >> 24), uint8(ssrc >> 16), uint8(ssrc >> 8), uint8(ssrc)};
    for (unsigned i = 0; i < 44; i++) p.push_back(uint8(seed + i));
    return p;
}

std::vector<uint8> plain(const std::vector<uint8>& header, const std::vector<uint8>& payload)
{
    auto v = header;
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

// The packets of one call leg: sequence numbers wrap half way.
struct Packet {
    std::vector<uint8> header, payload;
};
std::vector<Packet> stream(uint32 ssrc)
{
    std::vector<Packet> v;
    for (unsigned i = 0; i < 60; i++) {
        // The cast does the wrap: packet 29 has 0xffff and packet 30 has 0. From there both sides
        // must have advanced their rollover counter, or authentication fails.
        uint16 seq = uint16(0xffe2 + i);
        // The periods 4 and 3 share no factor, so 60 packets cover all twelve pairings of CSRC
        // count and extension, five times each.
        v.push_back({rtp_header(seq, 160 * i, ssrc, i % 4, i % 3 != 1), body(160, i)});
    }
    return v;
}

}  // namespace

TEST(SrtpInterop, OursProtectsLibsrtpUnprotects)
{
    std::mt19937 rng(1);
    for (const Profile& p : profiles) {
        Keys k = random_keys(rng);
        auto tx = ours(p, k);
        LibSession rx(p, k.both(), true);
        for (const Packet& pk : stream(0x5eed0001)) {
            unsigned length = 0;
            // ProtectRtp returns a new array that the caller must release with delete[], hence the
            // copy into a vector first.
            uint8* out = tx->ProtectRtp(pk.header.data(), unsigned(pk.header.size()), pk.payload.data(),
                                        unsigned(pk.payload.size()), &length);
            std::vector<uint8> srtp(out, out + length);
            delete[] out;
            // Only the tag is added. Packet 0 has a 24-byte header and 160 of payload, so it
            // becomes 194 bytes with the 10-byte tag and 188 with the 4-byte one.
            EXPECT_EQ(srtp.size(), pk.header.size() + pk.payload.size() + p.rtpTag);
            EXPECT_EQ(rx.unprotect(srtp), plain(pk.header, pk.payload)) << p.name;
            EXPECT_TRUE(rx.unprotect(srtp).empty()) << "libsrtp2 refuses our replay too";
        }
        for (unsigned i = 0; i < 5; i++) {
            auto rtcp = rtcp_packet(0x5eed0001, i);
            unsigned length = 0;
            uint8* out = tx->ProtectRtcp(rtcp.data(), unsigned(rtcp.size()), &length);
            std::vector<uint8> srtcp(out, out + length);
            delete[] out;
            // The extra 4 bytes are the word holding the E flag and the SRTCP index.
            EXPECT_EQ(srtcp.size(), rtcp.size() + 4 + 10) << "SRTCP keeps the 80-bit tag";
            EXPECT_EQ(rx.unprotect_rtcp(srtcp), rtcp) << p.name << " RTCP " << i;
        }
    }
}

TEST(SrtpInterop, LibsrtpProtectsOursUnprotects)
{
    std::mt19937 rng(2);
    for (const Profile& p : profiles) {
        Keys k = random_keys(rng);
        LibSession tx(p, k.both(), false);
        auto rx = ours(p, k);
        std::vector<std::vector<uint8>> sent;
        for (const Packet& pk : stream(0x5eed0002)) {
            auto srtp = tx.protect(plain(pk.header, pk.payload));
            sent.push_back(srtp);
            // UnprotectRtp decrypts in place and returns the plain length, so it works on a copy
            // and the protected bytes stay intact for the replays below.
            auto copy = srtp;
            unsigned n = rx->UnprotectRtp(copy.data(), unsigned(copy.size()));
            copy.resize(n);
            EXPECT_EQ(copy, plain(pk.header, pk.payload)) << p.name;
        }
        // Replays and tampered packets are refused, and leave the session working.
        for (size_t i : {size_t(0), size_t(29), size_t(30), sent.size() - 1}) {
            auto copy = sent[i];
            EXPECT_EQ(rx->UnprotectRtp(copy.data(), unsigned(copy.size())), 0u) << "replay of " << i;
        }
        Packet next = {rtp_header(uint16(0xffe2 + 60), 9600, 0x5eed0002, 2, true), body(160, 60)};
        auto fresh = tx.protect(plain(next.header, next.payload));
        // With two CSRCs the header is 32 bytes, so these offsets hit the sequence number, the
        // start of the extension, the encrypted payload and the tag.
        for (size_t at : {size_t(2), size_t(20), fresh.size() / 2, fresh.size() - 1}) {
            auto bad = fresh;
            bad[at] ^= 0x40;
            EXPECT_EQ(rx->UnprotectRtp(bad.data(), unsigned(bad.size())), 0u) << "tampered at " << at;
        }
        // The untouched packet must still pass after its four damaged copies, which shows that a
        // refusal neither marks its index as seen nor moves the rollover state.
        EXPECT_EQ(rx->UnprotectRtp(fresh.data(), unsigned(fresh.size())), next.header.size() + next.payload.size());

        std::vector<std::vector<uint8>> rtcpSent;
        for (unsigned i = 0; i < 5; i++) {
            auto rtcp = rtcp_packet(0x5eed0002, i);
            auto srtcp = tx.protect_rtcp(rtcp);
            // Saved before the in-place decryption, so that the replay sends the protected form.
            rtcpSent.push_back(srtcp);
            unsigned n = rx->UnprotectRtcp(srtcp.data(), unsigned(srtcp.size()));
            srtcp.resize(n);
            EXPECT_EQ(srtcp, rtcp) << p.name << " RTCP " << i;
        }
        auto replay = rtcpSent[2];
        EXPECT_EQ(rx->UnprotectRtcp(replay.data(), unsigned(replay.size())), 0u) << "SRTCP replay";
        // A newly protected packet carries an unused index, so its refusal comes from the altered
        // byte and not from replay protection.
        auto bad = tx.protect_rtcp(rtcp_packet(0x5eed0002, 9));
        bad[10] ^= 1;
        EXPECT_EQ(rx->UnprotectRtcp(bad.data(), unsigned(bad.size())), 0u) << "tampered SRTCP";
    }
}

// SRTCP that the peer only authenticates (E flag clear) is accepted as it is.
TEST(SrtpInterop, UnencryptedSrtcpIsAccepted)
{
    std::mt19937 rng(3);
    for (const Profile& p : profiles) {
        Keys k = random_keys(rng);
        LibSession tx(p, k.both(), false, false);
        auto rx = ours(p, k);
        auto rtcp = rtcp_packet(0x5eed0003, 1);
        auto srtcp = tx.protect_rtcp(rtcp);
        EXPECT_EQ(0, memcmp(srtcp.data(), rtcp.data(), rtcp.size())) << "sent in the clear";
        // The flag is the top bit of the first byte after the RTCP packet; the receiver must skip
        // decryption when it is clear, yet still check the tag and strip the 14 trailing bytes.
        EXPECT_EQ(srtcp[rtcp.size()] & 0x80, 0) << "E flag clear";
        unsigned n = rx->UnprotectRtcp(srtcp.data(), unsigned(srtcp.size()));
        srtcp.resize(n);
        EXPECT_EQ(srtcp, rtcp);
    }
}

#else

// Reports as skipped instead of vanishing from the test list.
TEST(SrtpInterop, NeedsLibsrtp2)
{
    GTEST_SKIP() << "libsrtp2 (libsrtp2-dev) is not installed; the SRTP interoperability tests need it";
}

#endif
