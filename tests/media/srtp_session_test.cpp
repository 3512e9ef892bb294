/*
 * Checks ISrtpSession and the key-derivation and counter helpers beneath it, first against RFC
 * 3711 vectors and libcrypto, then by passing packets from a sending session to a receiving one.
 * All sessions share one master key and salt, so a sender and a receiver made with the same
 * profile can read each other's packets. Small helpers build headers and payloads and wrap the
 * raw-buffer calls, so that the tests handle vectors. A session keeps rollover and replay state
 * between calls, so the order in which a test feeds packets decides which are accepted.
 */
#include "media/srtp_session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/srtp_keys.h"
#include "runtime/cipher.h"

namespace {

std::vector<uint8> hex(const std::string& s)
{
    std::vector<uint8> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(uint8(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

const char* const P80 = "SRTP_AES128_CM_SHA1_80";
const char* const P32 = "SRTP_AES128_CM_SHA1_32";

const std::vector<uint8> key = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
const std::vector<uint8> salt = hex("0EC675AD498AFEEBB6960B3AABE6");

// The caller owns the session. The pointer is empty when Create refuses the profile; a null
// profile is accepted and gives the 80-bit tags.
std::unique_ptr<ISrtpSession> make(const char* profile)
{
    return std::unique_ptr<ISrtpSession>(ISrtpSession::Create(key.data(), salt.data(), profile));
}

// An RTP header: version 2, optional CSRCs and a one-word header extension.
std::vector<uint8> rtp_header(uint16 seq, uint32 ssrc, unsigned csrcs = 0, bool extension = false)
{
    // The CSRC count sits in the low four bits of the first byte, so csrcs must not exceed 15. One
    // CSRC and an extension give 0x80 | 0x10 | 1 = 0x91.
    std::vector<uint8> h = {uint8(0x80 | (extension ? 0x10 : 0) | csrcs), 0x60, uint8(seq >> 8), uint8(seq),
                            0x12, 0x34, 0x56, 0x78, uint8(ssrc >> 24), uint8(ssrc >> 16), uint8(ssrc >> 8), uint8(ssrc)};
    for (unsigned i = 0; i < csrcs; i++)
        for (int b = 0; b < 4; b++) h.push_back(uint8(0xc0 + i * 4 + b));
    if (extension) {
        for (uint8 b : {0xbe, 0xde, 0x00, 0x01, 0x10, 0xaa, 0xbb, 0xcc}) h.push_back(b);
    }
    return h;
}

std::vector<uint8> payload(unsigned n, uint8 seed)
{
    std::vector<uint8> p(n);
    for (unsigned i = 0; i < n; i++) p[i] = uint8(seed + i * 13);
    return p;
}

std::vector<uint8> protect(ISrtpSession* s, const std::vector<uint8>& header, const std::vector<uint8>& body)
{
    // ProtectRtp returns a new[] buffer that must be freed here and writes its size to length. A
    // refusal gives null and 0, which becomes an empty vector.
    unsigned length = 0;
    uint8* out = s->ProtectRtp(header.data(), unsigned(header.size()), body.data(), unsigned(body.size()), &length);
    std::vector<uint8> v(out, out + length);
    delete[] out;
    return v;
}

// Unprotects a copy; empty when refused.
std::vector<uint8> unprotect(ISrtpSession* s, std::vector<uint8> packet)
{
    // Decryption is in place and returns the plain length, so cutting to n removes the tag. The
    // packet came by value, so a caller can offer the same one again, as the replay test does.
    unsigned n = s->UnprotectRtp(packet.data(), unsigned(packet.size()));
    packet.resize(n);
    return packet;
}

std::vector<uint8> concat(std::vector<uint8> a, const std::vector<uint8>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// RFC 3711, B.2: the AES counter-mode key stream with the counter blocks the
// session builds (salt F0..FD, SSRC 0, index 0).
TEST(SrtpVectors, CounterModeKeyStream)
{
    auto sessionSalt = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
    uint8 counter[16];
    // With SSRC, rollover and sequence all zero, nothing changes the salt: the block is its 14
    // bytes followed by a zero 16-bit block counter.
    srtp_rtp_counter(counter, sessionSalt.data(), 0, 0, 0);
    EXPECT_EQ(std::vector<uint8>(counter, counter + 16), hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"));

    auto sessionKey = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    Cipher c;
    c.Init(CHIPHER_AES, sessionKey.data(), 16, true);
    std::vector<uint8> stream(48, 0);
    c.CtrCrypt(stream.data(), stream.data(), 48, counter);
    EXPECT_EQ(stream, hex("E03EAD0935C95E80E166B16DD92B4EB4"
                          "D23513162B02D0F72A43A2FE4A5F97AB"
                          "41E95B3BB0A2E8DD477901E4FCA894C0"));
    // Further on in the same stream, across the carry into byte 14.
    counter[14] = 0xfe;
    counter[15] = 0xff;
    c.Reset();
    c.CtrCrypt(stream.data(), stream.data(), 48, counter);
    std::vector<uint8> zeros(48, 0);
    Cipher again;
    again.Init(CHIPHER_AES, sessionKey.data(), 16, true);
    uint8 ctr2[16];
    srtp_rtp_counter(ctr2, sessionSalt.data(), 0, 0, 0);
    ctr2[14] = 0xfe;
    ctr2[15] = 0xff;
    // From 0xfeff the three blocks use 0xfeff, 0xff00 and 0xff01, so the second is right only if
    // the carry leaves byte 15.
    again.CtrCrypt(zeros.data(), zeros.data(), 48, ctr2);
    EXPECT_EQ(zeros, hex("EC8CDF7398607CB0F2D21675EA9EA1E4"
                         "362B7C3C6773516318A077D7FC5073AE"
                         "6A2CC3787889374FBEB4C81B17BA6C44"));
}

// RFC 3711, B.3: key derivation.
TEST(SrtpVectors, KeyDerivation)
{
    // Label 0 gives the cipher key, 2 the salt and 1 the authentication key. The 94 bytes wanted
    // for label 1 take five full AES blocks and 14 bytes of a sixth, so a partial last block is
    // tested too.
    const struct {
        uint8 label;
        const char* want;
    } cases[] = {
        {0, "C61E7A93744F39EE10734AFE3FF7A087"},
        {2, "30CBBC08863D8C85D49DB34A9AE1"},
        {1, "CEE518CD1F5209C74600F8D3EB46D8F445A83CD58F0A0ACF3C34E2359E6CDBCE"
            "E049646C43D9327AD175578EF7227098"
            "6371C10C9A369AC2F94A8C5FBCDDDC25"
            "6D6E919A48B610EF17C2041E47403576"
            "6B68642C59BBFC2F34DB60DBDFB2"},
    };
    for (const auto& c : cases) {
        auto want = hex(c.want);
        std::vector<uint8> got(want.size());
        srtp_derive_key(key.data(), 16, salt.data(), c.label, got.data(), unsigned(got.size()));
        EXPECT_EQ(got, want) << "label " << int(c.label);
    }
}

// The session uses those derived keys: a protected packet equals what
// libcrypto computes from the B.3 session keys.
TEST(SrtpVectors, ProtectedPacketUsesDerivedKeys)
{
    auto encKey = hex("C61E7A93744F39EE10734AFE3FF7A087");
    auto encSalt = hex("30CBBC08863D8C85D49DB34A9AE1");
    auto authKey = hex("CEE518CD1F5209C74600F8D3EB46D8F445A83CD5");
    for (const char* profile : {P80, P32}) {
        auto s = make(profile);
        // One CSRC and the extension make the header 12 + 4 + 8 = 24 bytes, which must stay in
        // clear. The 77-byte body ends 13 bytes into its fifth cipher block.
        auto header = rtp_header(0x1234, 0xcafebabe, 1, true);
        auto body = payload(77, 5);
        auto packet = protect(s.get(), header, body);

        uint8 iv[16];
        srtp_rtp_counter(iv, encSalt.data(), 0xcafebabe, 0, 0x1234);
        std::vector<uint8> enc(body.size());
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, encKey.data(), iv);
        EVP_EncryptUpdate(ctx, enc.data(), &n, body.data(), int(body.size()));
        EVP_CIPHER_CTX_free(ctx);
        // The MAC covers the header, the ciphertext and the 32-bit rollover counter. The counter
        // is not sent, so the expected packet is built from authenticated and not from withRoc.
        auto authenticated = concat(header, enc);
        auto withRoc = concat(authenticated, {0, 0, 0, 0});
        uint8 mac[20];
        unsigned macLength = 0;
        HMAC(EVP_sha1(), authKey.data(), int(authKey.size()), withRoc.data(), withRoc.size(), mac, &macLength);
        // Comparing pointers is enough because the loop runs over P80 and P32 themselves. The
        // 20-byte HMAC is cut to its first 10 or 4 bytes.
        unsigned tag = profile == P80 ? 10 : 4;
        EXPECT_EQ(packet, concat(authenticated, std::vector<uint8>(mac, mac + tag))) << profile;
    }
}

TEST(Srtp, ProfilesAndTagLengths)
{
    const struct {
        const char* profile;
        unsigned rtpTag, rtcpTag;
    } cases[] = {{P80, 10, 10}, {nullptr, 10, 10}, {P32, 4, 10}};
    for (const auto& c : cases) {
        auto s = make(c.profile);
        ASSERT_TRUE(s);
        auto header = rtp_header(1, 2);
        auto body = payload(160, 1);
        EXPECT_EQ(protect(s.get(), header, body).size(), 12 + 160 + c.rtpTag);
        std::vector<uint8> rtcp(28, 7);
        unsigned length = 0;
        uint8* out = s->ProtectRtcp(rtcp.data(), 28, &length);
        // The extra four bytes are the word with the E flag and the SRTCP index. The tag stays at
        // 10 bytes even under P32, so 28 becomes 42 for each profile.
        EXPECT_EQ(length, 28 + 4 + c.rtcpTag);
        delete[] out;
    }
    EXPECT_EQ(ISrtpSession::Create(key.data(), salt.data(), "SRTP_AES256_CM_SHA1_80"), nullptr);
    EXPECT_EQ(ISrtpSession::Create(key.data(), salt.data(), ""), nullptr);
}

// Our own sender and receiver: every kind of header, across a wrap.
TEST(Srtp, RoundTripAcrossSequenceWrap)
{
    for (const char* profile : {P80, P32}) {
        auto tx = make(profile), rx = make(profile);
        for (unsigned i = 0; i < 40; i++) {
            // The first 32 packets run up to 0xffff; i = 32 wraps to 0x0000, so the last eight
            // need rollover 1 on both sides.
            uint16 seq = uint16(0xffe0 + i);
            auto header = rtp_header(seq, 0x11223344, i % 3, i % 2);
            auto body = payload(i * 5, uint8(i));
            auto packet = protect(tx.get(), header, body);
            EXPECT_NE(std::vector<uint8>(packet.begin() + long(header.size()), packet.end()), body);
            EXPECT_EQ(unprotect(rx.get(), packet), concat(header, body)) << profile << " seq " << seq;
        }
    }
}

TEST(Srtp, ReceiverEstimatesRolloverAroundTheWrap)
{
    auto tx = make(P80), rx = make(P80);
    std::vector<std::vector<uint8>> sent;
    for (uint16 seq : {0xfffe, 0xffff, 0x0000, 0x0001}) sent.push_back(protect(tx.get(), rtp_header(seq, 9), payload(20, 3)));
    // Received as 0xfffe, 0x0000, a late 0xffff (rollover 0), then 0x0001 (rollover 1).
    for (int i : {0, 2, 1, 3}) EXPECT_FALSE(unprotect(rx.get(), sent[size_t(i)]).empty()) << "packet " << i;
}

TEST(Srtp, FirstPacketTakesRolloverZeroAtAnySequence)
{
    // A first sequence such as 0xfff0 lies just behind 0 in modular terms, but must not be read as
    // part of an earlier rollover, because the sender starts at 0 as well.
    for (uint16 first : {0x0000, 0x7fff, 0x8000, 0xfff0}) {
        auto tx = make(P80), rx = make(P80);
        EXPECT_FALSE(unprotect(rx.get(), protect(tx.get(), rtp_header(first, 1), payload(10, 1))).empty()) << first;
    }
}

TEST(Srtp, TamperedPacketsAreRefusedAndChangeNothing)
{
    auto tx = make(P32), rx = make(P32);
    auto packet = protect(tx.get(), rtp_header(500, 77, 2, true), payload(40, 9));
    // The 72 bytes are 28 of header, 40 of ciphertext and 4 of tag, so the flips also hit the CSRC
    // count and the sequence number, which steer parsing and the index.
    for (size_t i = 0; i < packet.size(); i++) {
        auto bad = packet;
        bad[i] ^= 0x01;
        auto copy = bad;
        EXPECT_EQ(rx->UnprotectRtp(bad.data(), unsigned(bad.size())), 0u) << "byte " << i;
        EXPECT_EQ(bad, copy) << "a refused packet is left as it was";
    }
    // No refused copy may have marked this index as seen, or the packet would now be dropped as a
    // replay.
    EXPECT_FALSE(unprotect(rx.get(), packet).empty()) << "the genuine packet is still accepted";

    std::vector<uint8> rtcp(40, 3);
    unsigned length = 0;
    uint8* out = tx->ProtectRtcp(rtcp.data(), 40, &length);
    std::vector<uint8> srtcp(out, out + length);
    delete[] out;
    for (size_t i = 0; i < srtcp.size(); i++) {
        auto bad = srtcp;
        bad[i] ^= 0x80;
        EXPECT_EQ(rx->UnprotectRtcp(bad.data(), unsigned(bad.size())), 0u) << "byte " << i;
    }
    EXPECT_EQ(rx->UnprotectRtcp(srtcp.data(), unsigned(srtcp.size())), 40u);
    srtcp.resize(40);
    EXPECT_EQ(srtcp, rtcp);
}

TEST(Srtp, ReplayWindow)
{
    auto tx = make(P80), rx = make(P80);
    std::vector<std::vector<uint8>> sent;
    for (unsigned i = 0; i < 200; i++) sent.push_back(protect(tx.get(), rtp_header(uint16(1000 + i), 5), payload(30, uint8(i))));
    EXPECT_FALSE(unprotect(rx.get(), sent[100]).empty());
    EXPECT_TRUE(unprotect(rx.get(), sent[100]).empty()) << "replay";
    EXPECT_FALSE(unprotect(rx.get(), sent[90]).empty()) << "reordered within the window";
    EXPECT_TRUE(unprotect(rx.get(), sent[90]).empty()) << "replay of a reordered one";
    // The window holds 64 indexes ending at the highest accepted, here 100. The oldest inside is
    // 100 - 63 = 37, and 36 is refused although it never arrived.
    EXPECT_FALSE(unprotect(rx.get(), sent[37]).empty()) << "63 behind: still inside";
    EXPECT_TRUE(unprotect(rx.get(), sent[36]).empty()) << "64 behind: too old";
    EXPECT_FALSE(unprotect(rx.get(), sent[199]).empty()) << "a jump forward";
    EXPECT_TRUE(unprotect(rx.get(), sent[101]).empty()) << "now too old";
    EXPECT_FALSE(unprotect(rx.get(), sent[198]).empty());

    // SRTCP by its index.
    std::vector<std::vector<uint8>> rtcp;
    // Each ProtectRtcp call uses the next index, so vector positions stand for indexes below: 10
    // is 60 behind 70 and inside the window, 6 is 64 behind and outside.
    for (unsigned i = 0; i < 80; i++) {
        std::vector<uint8> p(20, uint8(i));
        unsigned length = 0;
        uint8* out = tx->ProtectRtcp(p.data(), 20, &length);
        rtcp.emplace_back(out, out + length);
        delete[] out;
    }
    auto accept = [&](size_t i) {
        auto p = rtcp[i];
        return rx->UnprotectRtcp(p.data(), unsigned(p.size())) != 0;
    };
    EXPECT_TRUE(accept(70));
    EXPECT_FALSE(accept(70));
    EXPECT_TRUE(accept(10));
    EXPECT_FALSE(accept(6));
    EXPECT_TRUE(accept(79));
}

// Lengths are checked before any field is trusted.
TEST(Srtp, MalformedPacketsAreRefused)
{
    auto tx = make(P80), rx = make(P80);
    // 62 bytes: 12 of header, 40 of payload, 10 of tag. The rows make a length no longer fit: 21
    // is one short of header plus tag, 15 CSRCs need 72 bytes, and a cut to 24 leaves 14 before
    // the tag, where the extension header would end at 16.
    auto good = protect(tx.get(), rtp_header(1, 1, 0, false), payload(40, 1));
    const struct {
        const char* what;
        std::vector<uint8> packet;
    } cases[] = {
        {"empty", {}},
        {"shorter than header and tag", std::vector<uint8>(good.begin(), good.begin() + 21)},
        {"15 CSRCs in a short packet", [&] {
             auto p = good;
             p[0] |= 0x0f;
             return p;
         }()},
        {"extension flag without room for it", [&] {
             auto p = std::vector<uint8>(good.begin(), good.begin() + 24);
             p[0] |= 0x10;
             return p;
         }()},
        {"extension longer than the packet", [&] {
             auto p = good;
             p[0] |= 0x10;
             p[14] = 0xff;
             p[15] = 0xff;
             return p;
         }()},
    };
    for (const auto& c : cases) {
        auto p = c.packet;
        EXPECT_EQ(rx->UnprotectRtp(p.empty() ? nullptr : p.data(), unsigned(p.size())), 0u) << c.what;
    }
    uint8 tiny[13] = {};
    EXPECT_EQ(rx->UnprotectRtcp(tiny, sizeof tiny), 0u);
    // Starts at 99 so that the check for 0 shows a refusal writing the length. The 11 and 7 bytes
    // passed are each one short of the fixed RTP and RTCP headers.
    unsigned length = 99;
    EXPECT_EQ(tx->ProtectRtp(tiny, 11, tiny, 1, &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(tx->ProtectRtcp(tiny, 7, &length), nullptr);
    EXPECT_FALSE(unprotect(rx.get(), good).empty());
}

// A sender's packet with the X bit whose extension length word claims more
// than the packet holds, protected with a genuine tag: the tag checks, so
// only the header's own bound stands between the claimed length and the
// decryption. Each is refused and left as it was; the packet lies in a
// buffer of exactly its size, so a read or write past it is caught. An
// extension that ends exactly at the authenticated end is a header with an
// empty payload and is taken.
TEST(Srtp, AnExtensionPastTheAuthenticatedEndIsRefused)
{
    const unsigned body = 40;
    // The claimed header ends at 12 + 4 + 4 * words. With the 40-byte body the authenticated end
    // is at 60: 11 words reach it, 12 reach 64, and 13 reach 68, inside the 80-bit tag that ends
    // at 70. Under P32, 64 is the end of the packet. Without a body the authenticated end is at
    // 20, and 2 words reach 24.
    const struct {
        const char* what;
        const char* profile;
        unsigned words;   // the extension length the header claims, in 32-bit words
        bool taken;
    } rows[] = {
        {"ends at the authenticated end", P80, 1 + body / 4, true},
        {"one word past it", P80, 2 + body / 4, false},
        {"into the 80-bit tag", P80, 3 + body / 4, false},
        {"to the end of the 32-bit tag", P32, 2 + body / 4, false},
        {"far past the packet", P32, 0xffff, false},
        {"past it with no payload", P80, 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto tx = make(row.profile), rx = make(row.profile);
        // The fixed header, then the extension header and the one word it has.
        std::vector<uint8> header = rtp_header(700, 9);
        header[0] |= 0x10;
        const uint8 extension[8] = {0xbe, 0xde, uint8(row.words >> 8), uint8(row.words), 0x10, 0xaa, 0xbb, 0xcc};
        header.insert(header.end(), extension, extension + 8);
        const std::vector<uint8> payloadBytes = row.words == 2 ? std::vector<uint8>() : payload(body, 3);
        const std::vector<uint8> packet = protect(tx.get(), header, payloadBytes);
        ASSERT_FALSE(packet.empty());
        std::unique_ptr<uint8[]> exact(new uint8[packet.size()]);
        memcpy(exact.get(), packet.data(), packet.size());
        const unsigned n = rx->UnprotectRtp(exact.get(), unsigned(packet.size()));
        if (row.taken) {
            // By the claimed length the 40 body bytes belong to the header and are not decrypted,
            // so the length is compared and not the content.
            EXPECT_EQ(n, header.size() + payloadBytes.size());
        } else {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(memcmp(exact.get(), packet.data(), packet.size()), 0) << "a refused packet is left as it was";
        }
    }
}

