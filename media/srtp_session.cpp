// SRTP sessions. The HMAC pads are hashed once per session, so each packet
// costs the SHA-1 of its bytes and one block more on each side of the HMAC.
// Received packets are length-checked before any arithmetic on their fields,
// authenticated before anything is decrypted, and checked against the replay
// window both before (cheaply) and after authentication; only authentic, new
// packets move the receive state.
#include "media/srtp_session.h"

#include "media/srtp_keys.h"

#include <cstring>

#include "runtime/cipher.h"
#include "runtime/debug.h"
#include "runtime/hash.h"

namespace {

// One row of the suite table.
struct SrtpSuite {
    uint32 number;
    // keyLength is the length of the master key fed to the derivation; cipherKeyLength,
    // cipherSaltLength and authKeyLength say how many bytes SetUp derives into Direction's fixed
    // arrays, so they must stay within MAX_KEY, SRTP_SALT_BYTES and AUTH_KEY.
    uint8 keyLength;
    uint8 saltLength;
    uint8 blockSize;
    uint8 cipherKeyLength;
    uint8 cipherSaltLength;
    uint8 authKeyLength;
    // Bytes of the 20-byte SHA-1 result that are kept. This length, plus 4 for the SRTCP index
    // word, has to fit in PROTECT_SPARE: at most 10 + 4 = 14 of 24.
    uint8 tagLength;
    uint8 reserved;
};

enum : uint32 {
    SUITE_AES128_CM_SHA1_80 = 1,
    SUITE_AES128_CM_SHA1_32 = 2,
};

const SrtpSuite suite_80 = {SUITE_AES128_CM_SHA1_80, 16, 14, 16, 16, 14, 20, 10, 0};
const SrtpSuite suite_32 = {SUITE_AES128_CM_SHA1_32, 16, 14, 16, 16, 14, 20, 4, 0};

const struct {
    const char* name;
    const SrtpSuite* rtp;
    // SRTCP keeps the 80-bit tag with both profiles, as RFC 5764 gives it
    // and as DTLS-SRTP peers expect.
    const SrtpSuite* rtcp;
} profiles[] = {
    {"SRTP_AES128_CM_SHA1_80", &suite_80, &suite_80},
    {"SRTP_AES128_CM_SHA1_32", &suite_32, &suite_80},
};

enum : uint8 {
    LABEL_RTP_ENCRYPTION = 0,
    LABEL_RTP_AUTH = 1,
    LABEL_RTP_SALT = 2,
    LABEL_RTCP_ENCRYPTION = 3,
    LABEL_RTCP_AUTH = 4,
    LABEL_RTCP_SALT = 5,
};

constexpr unsigned RTP_HEADER = 12;
constexpr unsigned RTCP_CLEAR = 8;      // first header word and sender SSRC
constexpr unsigned RTCP_INDEX_WORD = 4;
constexpr unsigned PROTECT_SPARE = 24;
constexpr unsigned HMAC_BLOCK = 64;
constexpr unsigned SHA1_DIGEST = 20;
constexpr unsigned MAX_KEY = 32;
constexpr unsigned AUTH_KEY = 20;
constexpr unsigned REPLAY_WINDOW = 64;
constexpr uint32 RTCP_E_FLAG = 0x80000000u;
constexpr uint32 RTCP_INDEX_MASK = 0x7fffffffu;
// When sending, sequence numbers below 0x2000 and from 0xe000 up count as the two sides of a wrap:
// 0xfffe followed by 0x0001 raises roc, while a jump such as 0x3000 to 0x0001 leaves it alone.
constexpr uint16 SEQ_WRAP_LOW = 0x2000;
constexpr uint16 SEQ_WRAP_HIGH = 0xe000;

inline uint16 get16(const uint8* p)
{
    return uint16((p[0] << 8) | p[1]);
}

inline uint32 get32(const uint8* p)
{
    return (uint32(p[0]) << 24) | (uint32(p[1]) << 16) | (uint32(p[2]) << 8) | p[3];
}

inline void put32(uint8* p, uint32 v)
{
    p[0] = uint8(v >> 24);
    p[1] = uint8(v >> 16);
    p[2] = uint8(v >> 8);
    p[3] = uint8(v);
}

// ORs the differences over the whole length instead of stopping at the first mismatch, so the time
// taken does not tell how many leading bytes of a tag were right.
bool tags_equal(const uint8* a, const uint8* b, unsigned length)
{
    uint8 diff = 0;
    for (unsigned i = 0; i < length; i++) diff |= uint8(a[i] ^ b[i]);
    return diff == 0;
}

// Received packets seen within a window below the highest index.
struct ReplayWindow {
    bool valid = false;
    uint64 highest = 0;
    uint64 seen = 0;        // bit i: highest - i has been accepted

    // Changes nothing, so it can run before the packet is authenticated. With highest at 100,
    // index 37 is looked up in bit 63, while 36 is 64 behind and is refused because the window no
    // longer remembers it.
    bool Fresh(uint64 index) const
    {
        if (!valid || index > highest) return true;
        uint64 delta = highest - index;
        if (delta >= REPLAY_WINDOW) return false;
        return !((seen >> delta) & 1);
    }

    // Requires that Fresh has returned true for index: the last branch shifts by highest - index,
    // which must be below 64.
    void Accept(uint64 index)
    {
        if (!valid) {
            valid = true;
            highest = index;
            seen = 1;
        }
        else if (index > highest) {
            uint64 shift = index - highest;
            // A jump of 64 or more empties the window, and shifting a uint64 that far would be
            // undefined. From highest 10 with seen 1, accepting 12 gives binary 101: bit 0 for 12,
            // bit 2 for 10.
            seen = shift >= REPLAY_WINDOW ? 1 : (seen << shift) | 1;
            highest = index;
        }
        else {
            seen |= uint64(1) << (highest - index);
        }
    }
};

// Keys, HMAC state and cipher of one of the two protocols (SRTP, SRTCP).
struct Direction {
    const SrtpSuite* suite;
    uint8 key[MAX_KEY];
    uint8 salt[SRTP_SALT_BYTES];
    uint8 authKey[AUTH_KEY];
    uint8 counter[SRTP_BLOCK_BYTES];
    hash inner;     // SHA-1 with the inner pad already hashed
    hash outer;     // and with the outer pad
    Cipher cipher;

    // HMAC-SHA1 of data followed by trailer, cut to tagLength. Working on copies keeps inner and
    // outer at the state just after their pads, ready for the next packet. SRTP passes the
    // rollover counter as trailer because it is not in the packet; SRTCP passes none, as its index
    // word is already part of data.
    void Tag(const uint8* data, unsigned length, const uint8* trailer, unsigned trailerLength, uint8* tag)
    {
        uint8 digest[SHA1_DIGEST];
        hash h = inner;
        h.update(data, length);
        if (trailerLength) h.update(trailer, trailerLength);
        h.final(digest);
        hash o = outer;
        o.update(digest, SHA1_DIGEST);
        o.final(digest);
        memcpy(tag, digest, suite->tagLength);
    }

    // Counter mode XORs a key stream onto the data, so this one method both encrypts and decrypts
    // in place. The caller must have filled counter for this packet first.
    void Crypt(uint8* data, unsigned length)
    {
        cipher.Reset();
        cipher.CtrCrypt(data, data, int(length), counter);
    }
};

class SrtpSession : public ISrtpSession {
public:
    SrtpSession(const uint8* masterKey, const uint8* masterSalt, const SrtpSuite* rtpSuite,
                const SrtpSuite* rtcpSuite);
    ~SrtpSession() override {}

    uint8* ProtectRtp(const uint8* header, unsigned headerLength, const uint8* payload, unsigned payloadLength,
                      unsigned* outLength) override;
    unsigned UnprotectRtp(uint8* packet, unsigned length) override;
    uint8* ProtectRtcp(const uint8* packet, unsigned length, unsigned* outLength) override;
    unsigned UnprotectRtcp(uint8* packet, unsigned length) override;

private:
    static void SetUp(Direction& d, const uint8* masterKey, const uint8* masterSalt, const SrtpSuite* suite,
                      uint8 keyLabel, uint8 authLabel, uint8 saltLabel);

    uint32 roc = 0;             // rollover counter of the latest packet protected or accepted
    uint16 lastSeq = 0;
    bool seqValid = false;      // a packet has been accepted in the receive direction
    bool rtcpEncrypt = true;
    uint32 rtcpIndex = 0;       // next SRTCP index to send
    ReplayWindow rtpReplay;
    ReplayWindow rtcpReplay;
    Direction rtp;
    Direction rtcp;
};

SrtpSession::SrtpSession(const uint8* masterKey, const uint8* masterSalt, const SrtpSuite* rtpSuite,
                         const SrtpSuite* rtcpSuite)
{
    SetUp(rtp, masterKey, masterSalt, rtpSuite, LABEL_RTP_ENCRYPTION, LABEL_RTP_AUTH, LABEL_RTP_SALT);
    SetUp(rtcp, masterKey, masterSalt, rtcpSuite, LABEL_RTCP_ENCRYPTION, LABEL_RTCP_AUTH, LABEL_RTCP_SALT);
}

void SrtpSession::SetUp(Direction& d, const uint8* masterKey, const uint8* masterSalt, const SrtpSuite* suite,
                        uint8 keyLabel, uint8 authLabel, uint8 saltLabel)
{
    d.suite = suite;
    srtp_derive_key(masterKey, suite->keyLength, masterSalt, keyLabel, d.key, suite->cipherKeyLength);
    srtp_derive_key(masterKey, suite->keyLength, masterSalt, authLabel, d.authKey, suite->authKeyLength);
    srtp_derive_key(masterKey, suite->keyLength, masterSalt, saltLabel, d.salt, suite->cipherSaltLength);
    memset(d.counter, 0, SRTP_BLOCK_BYTES);
    d.cipher.Init(CHIPHER_AES, d.key, suite->cipherKeyLength, true);

    uint8 pad[HMAC_BLOCK];
    // HMAC pads the key with zeros to a full block, so XORing only the authKeyLength bytes and
    // leaving the other 0x36 bytes as they are gives the same block.
    memset(pad, 0x36, HMAC_BLOCK);
    for (unsigned i = 0; i < suite->authKeyLength; i++) pad[i] ^= d.authKey[i];
    d.inner.init(HASH_SHA1);
    d.inner.update(pad, HMAC_BLOCK);
    memset(pad, 0x5c, HMAC_BLOCK);
    for (unsigned i = 0; i < suite->authKeyLength; i++) pad[i] ^= d.authKey[i];
    d.outer.init(HASH_SHA1);
    d.outer.update(pad, HMAC_BLOCK);
}

uint8* SrtpSession::ProtectRtp(const uint8* header, unsigned headerLength, const uint8* payload,
                               unsigned payloadLength, unsigned* outLength)
{
    *outLength = 0;
    if (!header || headerLength < RTP_HEADER || (payloadLength && !payload)) return nullptr;
    uint16 seq = get16(header + 2);
    // Our own sequence numbers only move forward, apart from a packet sent
    // again from just before a wrap.
    if (seq < SEQ_WRAP_LOW && lastSeq >= SEQ_WRAP_HIGH)
        roc++;
    else if (roc && lastSeq < SEQ_WRAP_LOW && seq >= SEQ_WRAP_HIGH)
        roc--;
    // Stored even when the packet is an old one sent again: after 0x0001, resending 0xffff lowers
    // roc, and the next 0x0002 raises it back.
    lastSeq = seq;

    unsigned length = headerLength + payloadLength;
    uint8* out = new uint8[length + PROTECT_SPARE];
    memcpy(out, header, headerLength);
    if (payloadLength) memcpy(out + headerLength, payload, payloadLength);
    srtp_rtp_counter(rtp.counter, rtp.salt, get32(header + 8), roc, seq);
    rtp.Crypt(out + headerLength, payloadLength);
    uint8 rocBytes[4];
    put32(rocBytes, roc);
    // Computed after encryption, over the clear header and the encrypted payload, so the receiver
    // can check it before decrypting anything.
    rtp.Tag(out, length, rocBytes, 4, out + length);
    *outLength = length + rtp.suite->tagLength;
    return out;
}

unsigned SrtpSession::UnprotectRtp(uint8* packet, unsigned length)
{
    const unsigned tagLength = rtp.suite->tagLength;
    if (!packet || length < RTP_HEADER + tagLength) return 0;
    const unsigned authenticated = length - tagLength;
    // The encrypted part starts after the whole header: CSRCs and extension.
    unsigned headerLength = RTP_HEADER + 4 * (packet[0] & 0x0f);
    if (headerLength > authenticated) return 0;
    if (packet[0] & 0x10) {
        if (headerLength + 4 > authenticated) return 0;
        // The extension starts with 4 bytes whose second half counts the 32-bit words that follow.
        // With no CSRCs and a count of 2 the header is 12 + 4 + 8 = 24 bytes; the check above
        // makes sure the count itself can be read.
        headerLength += 4 + 4 * unsigned(get16(packet + headerLength + 2));
        if (headerLength > authenticated) return 0;
    }

    const uint16 seq = get16(packet + 2);
    // Rollover counter of this packet, estimated from the highest one
    // accepted so far (RFC 3711, Appendix A); the first packet takes 0.
    uint32 guess = 0;
    // Picks the rollover count that puts seq nearest to lastSeq. With roc 0 and lastSeq 0xfff0,
    // seq 5 gives 0x7ff0 > 5 and so a guess of 1; with roc 1 and lastSeq 5, seq 0xfffe is 0xfff9
    // ahead and so belongs to 0.
    if (seqValid) {
        guess = roc;
        if (lastSeq < 0x8000) {
            if (seq > lastSeq && seq - lastSeq > 0x8000) {
                if (roc == 0) return 0;     // from before the stream began
                guess = roc - 1;
            }
        }
        else if (lastSeq - 0x8000 > seq) {
            guess = roc + 1;
        }
    }
    // Joining both numbers lets packets be compared across wraps: guess 1 and seq 5 give 65541,
    // just above the 65535 of guess 0 and seq 0xffff.
    const uint64 index = (uint64(guess) << 16) | seq;
    if (!rtpReplay.Fresh(index)) return 0;

    uint8 rocBytes[4];
    put32(rocBytes, guess);
    uint8 tag[SHA1_DIGEST];
    rtp.Tag(packet, authenticated, rocBytes, 4, tag);
    if (!tags_equal(tag, packet + authenticated, tagLength)) return 0;

    srtp_rtp_counter(rtp.counter, rtp.salt, get32(packet + 8), guess, seq);
    rtp.Crypt(packet + headerLength, authenticated - headerLength);

    // Must run before Accept raises highest; afterwards the test would fail for the newest packet
    // and the estimate would stop following the stream. An older packet inside the window leaves
    // roc and lastSeq alone.
    if (!rtpReplay.valid || index > rtpReplay.highest) {
        roc = guess;
        lastSeq = seq;
    }
    rtpReplay.Accept(index);
    seqValid = true;
    return authenticated;
}

uint8* SrtpSession::ProtectRtcp(const uint8* packet, unsigned length, unsigned* outLength)
{
    *outLength = 0;
    if (!packet || length < RTCP_CLEAR) return nullptr;
    uint8* out = new uint8[length + PROTECT_SPARE];
    memcpy(out, packet, length);
    // Taken before the increment, so the word sent carries the index that the counter block was
    // built from.
    uint32 word = rtcpIndex;
    if (rtcpEncrypt) {
        srtp_rtcp_counter(rtcp.counter, rtcp.salt, get32(packet + 4), rtcpIndex);
        rtcp.Crypt(out + RTCP_CLEAR, length - RTCP_CLEAR);
        word |= RTCP_E_FLAG;
        rtcpIndex = (rtcpIndex + 1) & RTCP_INDEX_MASK;
    }
    put32(out + length, word);
    rtcp.Tag(out, length + RTCP_INDEX_WORD, nullptr, 0, out + length + RTCP_INDEX_WORD);
    *outLength = length + RTCP_INDEX_WORD + rtcp.suite->tagLength;
    return out;
}

unsigned SrtpSession::UnprotectRtcp(uint8* packet, unsigned length)
{
    const unsigned tagLength = rtcp.suite->tagLength;
    if (!packet || length < RTCP_CLEAR + RTCP_INDEX_WORD + tagLength) return 0;
    const unsigned authenticated = length - tagLength;
    // From the end backwards come the tag, the index word, then the packet proper. The length
    // check above guarantees that plain is at least 8, so the subtraction in the Crypt call cannot
    // wrap.
    const unsigned plain = authenticated - RTCP_INDEX_WORD;
    const uint32 word = get32(packet + plain);
    const uint32 index = word & RTCP_INDEX_MASK;
    if (!rtcpReplay.Fresh(index)) return 0;

    uint8 tag[SHA1_DIGEST];
    rtcp.Tag(packet, authenticated, nullptr, 0, tag);
    if (!tags_equal(tag, packet + authenticated, tagLength)) return 0;

    if (word & RTCP_E_FLAG) {
        srtp_rtcp_counter(rtcp.counter, rtcp.salt, get32(packet + 4), index);
        rtcp.Crypt(packet + RTCP_CLEAR, plain - RTCP_CLEAR);
    }
    rtcpReplay.Accept(index);
    return plain;
}

}  // namespace

void srtp_derive_key(const uint8* masterKey, unsigned masterKeyLength, const uint8 masterSalt[SRTP_SALT_BYTES],
                     uint8 label, uint8* out, unsigned length)
{
    Cipher master;
    master.Init(CHIPHER_AES, masterKey, int(masterKeyLength), true);
    uint8 counter[SRTP_BLOCK_BYTES] = {};
    memcpy(counter, masterSalt, SRTP_SALT_BYTES);
    counter[7] ^= label;
    // The cipher XORs its stream into out, so out must be zero first for the bare stream to
    // remain.
    memset(out, 0, length);
    master.CtrCrypt(out, out, int(length), counter);
}

static void xor32(uint8* p, uint32 v)
{
    p[0] ^= uint8(v >> 24);
    p[1] ^= uint8(v >> 16);
    p[2] ^= uint8(v >> 8);
    p[3] ^= uint8(v);
}

void srtp_rtp_counter(uint8 counter[SRTP_BLOCK_BYTES], const uint8 salt[SRTP_SALT_BYTES], uint32 ssrc, uint32 roc,
                      uint16 seq)
{
    // The salt fills bytes 0 to 13; the SSRC goes over bytes 4 to 7, roc over 8 to 11 and seq over
    // 12 and 13. Bytes 14 and 15 start at 0 to number the blocks within the packet.
    memcpy(counter, salt, SRTP_SALT_BYTES);
    xor32(counter + 4, ssrc);
    xor32(counter + 8, roc);
    counter[12] ^= uint8(seq >> 8);
    counter[13] ^= uint8(seq);
    counter[14] = counter[15] = 0;
}

void srtp_rtcp_counter(uint8 counter[SRTP_BLOCK_BYTES], const uint8 salt[SRTP_SALT_BYTES], uint32 ssrc,
                       uint32 index)
{
    memcpy(counter, salt, SRTP_SALT_BYTES);
    xor32(counter + 4, ssrc);
    // The index covers bytes 10 to 13, so bytes 8 and 9 remain plain salt.
    xor32(counter + 10, index);
    counter[14] = counter[15] = 0;
}

ISrtpSession* ISrtpSession::Create(const uint8* masterKey, const uint8* masterSalt, const char* profile)
{
    const char* name = profile ? profile : profiles[0].name;
    for (const auto& p : profiles)
        if (strcmp(p.name, name) == 0) return new SrtpSession(masterKey, masterSalt, p.rtp, p.rtcp);
    debug->printf("ISrtpSession::Create Unknown Profile! %s", name);
    return nullptr;
}
