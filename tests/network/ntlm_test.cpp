// The NTLM messages against the published NTLM test vectors (fixed server
// challenge, client challenge and time), plus the layout and the refusal of
// broken challenge messages.
#include "network/ntlm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/encoders.h"

namespace {

// Reads two digits per byte and skips spaces between pairs, so "03 82" gives 0x03, 0x82. The text
// must consist of whole pairs: after a lone last digit, p would step over the terminator.
std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        unsigned v;
        sscanf(p, "%2x", &v);
        out.push_back(uint8_t(v));
        p += 2;
    }
    return out;
}

// Four characters for every three bytes begun, plus one spare: 32 bytes reserve 4 * 11 + 1 = 45.
// The spare also keeps &out[0] valid for empty input. The string is then cut to the length the
// encoder returns.
std::string Base64(const std::vector<uint8_t>& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(size_t(base64_encode(bytes.data(), &out[0], int(bytes.size()))));
    return out;
}

// Little-endian: the bytes 33 82 8a e2 give 0xe28a8233. Each byte is widened before the shift, so
// the top one cannot overflow a signed int.
uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Buffer {
    size_t length;
    size_t offset;
};

// Reads an eight-byte descriptor: a 16-bit length, a second 16-bit size that is skipped, and a
// 32-bit offset. At 12 in challengeV2, 0c00 0c00 38000000 gives length 12 and offset 56.
Buffer BufferAt(const uint8_t* message, size_t at)
{
    return {size_t(message[at] | message[at + 1] << 8), Get32(message + at + 4)};
}

// Offsets count from the start of the message. Nothing is checked here, so the descriptor must lie
// within the message.
std::vector<uint8_t> Bytes(const uint8_t* message, Buffer b)
{
    return std::vector<uint8_t>(message + b.offset, message + b.offset + b.length);
}

// The challenge messages of the published examples: the server challenge
// 0123456789abcdef and the target name "Server"; the NTLMv2 one has extended
// session security and the target information Domain/Server.
const char* challengeV1 =
    "4e544c4d53535000020000000c000c0038000000338202e20123456789abcdef0000000000000000000000000000000006007017000000"
    "0f53006500720076006500720000";
// The header takes 56 bytes, the target name 12 and the target information 36 at offset 68, 104 in
// all. The broken messages in the last test are made from these positions.
const char* challengeV2 =
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef00000000000000002400240044000000060070170000000f"
    "53006500720076006500720002000c0044006f006d00610069006e0001000c0053006500720076006500720000000000";

const uint8_t clientChallenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

}

TEST(Ntlm, Type1CarriesTheClientFlags)
{
    NTLMType1Message m(nullptr, nullptr);
    // The flags add up to 0x88203, which is 03 82 08 00 in the message.
    m.AddFlags(0x2 | 0x1 | 0x200 | 0x80000 | 0x8000);
    ASSERT_EQ(m.GetSize(), 32u);
    const uint8_t* d = m.GetData();
    EXPECT_EQ(memcmp(d, "NTLMSSP\0", 8), 0);
    EXPECT_EQ(Get32(d + 8), 1u);
    EXPECT_EQ(std::vector<uint8_t>(d + 12, d + 16), Hex("03820800"));
    EXPECT_EQ(std::vector<uint8_t>(d + 16, d + 32), std::vector<uint8_t>(16, 0));

    NTLMType1Message named("DOM", "WS");
    const uint8_t* n = named.GetData();
    // The 32-byte header plus three and two bytes: the names are stored with one byte per
    // character here, unlike the UTF-16 names of the type 3 message.
    ASSERT_EQ(named.GetSize(), 37u);
    EXPECT_EQ(Get32(n + 12), 0x1000u | 0x2000u);
    EXPECT_EQ(Bytes(n, BufferAt(n, 16)), Hex("444f4d"));
    EXPECT_EQ(Bytes(n, BufferAt(n, 24)), Hex("5753"));
}

TEST(Ntlm, Type2ReadsTheChallenge)
{
    NTLMType2Message m(Base64(Hex(challengeV2)).c_str());
    EXPECT_EQ(m.GetFlags(), 0xe28a8233u);
    EXPECT_EQ(m.GetTargetName(), "Server");
    EXPECT_EQ(std::vector<uint8_t>(m.GetServerChallenge(), m.GetServerChallenge() + 8), Hex("0123456789abcdef"));
    // Two entries of 4 + 12 bytes and a four-byte terminator make 36.
    EXPECT_EQ(m.GetTargetInfoLength(), 36u);
    EXPECT_EQ(m.GetTargetInfo()[0], 0x02);
}

// NTLMv1 (no extended session security): user "User", password "Password".
TEST(Ntlm, Type3Version1MatchesThePublishedResponses)
{
    NTLMType2Message challenge(Base64(Hex(challengeV1)).c_str());
    NTLMType3Message m("User", "Password", "Domain", "COMPUTER", &challenge);
    m.AddFlags(0x4);
    const uint8_t* d = m.GetData();
    ASSERT_GE(m.GetSize(), 64u);
    EXPECT_EQ(Bytes(d, BufferAt(d, 12)), Hex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"));
    EXPECT_EQ(Bytes(d, BufferAt(d, 20)), Hex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"));
    EXPECT_EQ(Bytes(d, BufferAt(d, 28)), Hex("44006f006d00610069006e00"));
    EXPECT_EQ(Bytes(d, BufferAt(d, 36)), Hex("5500730065007200"));
    EXPECT_EQ(Bytes(d, BufferAt(d, 44)), Hex("43004f004d0050005500540045005200"));
    // The flags are not an echo of the challenge, which also has bits such as 0x2 and 0x30. NTLMv1
    // keeps 0x200; the NTLMv2 test below expects 0x80000 in its place.
    EXPECT_EQ(Get32(d + 60), 0x8205u);
    // 88 is the 64-byte header with the 24-byte LM response. The NT response adds 24, and the
    // UTF-16 domain, user and workstation names add 12, 8 and 16, for 148 bytes.
    EXPECT_EQ(m.GetSize(), 88u + 24u + 12u + 8u + 16u);
}

// NTLMv2: the same user in the domain "Domain", client challenge aa..aa, time 0.
TEST(Ntlm, Type3Version2MatchesThePublishedResponses)
{
    NTLMType2Message challenge(Base64(Hex(challengeV2)).c_str());
    NTLMType3Message m("User", "Password", "Domain", "COMPUTER", &challenge);
    m.AddFlags(0x4);
    // Both values differ from message to message unless they are set, and the responses are
    // computed from them, so this has to come before the bytes are compared.
    m.SetClientChallenge(clientChallenge, 0);
    const uint8_t* d = m.GetData();
    EXPECT_EQ(Bytes(d, BufferAt(d, 12)), Hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    Buffer nt = BufferAt(d, 20);
    // 36 bytes are the target information copied from the challenge. The other 48 are the 16-byte
    // proof, 28 bytes of fixed fields with time and client challenge, and four zero bytes at the
    // end. The iterators below rely on this length.
    ASSERT_EQ(nt.length, 36u + 48u);
    std::vector<uint8_t> response = Bytes(d, nt);
    EXPECT_EQ(std::vector<uint8_t>(response.begin(), response.begin() + 16), Hex("68cd0ab851e51c96aabc927bebef6a1c"));
    EXPECT_EQ(std::vector<uint8_t>(response.begin() + 16, response.end()),
              Hex("0101000000000000 0000000000000000 aaaaaaaaaaaaaaaa 00000000"
                  "02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000000000"));
    EXPECT_EQ(Get32(d + 60), 0x88005u);
    EXPECT_EQ(nt.offset, BufferAt(d, 12).offset + 24);
}

TEST(Ntlm, Type3LayoutAndLongPasswords)
{
    // The client's own use: no domain or workstation, Unicode.
    NTLMType2Message challenge(Base64(Hex(challengeV1)).c_str());
    NTLMType3Message m("user", "pw", nullptr, nullptr, &challenge);
    const uint8_t* d = m.GetData();
    // With no domain, the user name comes first, right after the 64-byte header. Its four
    // characters take eight bytes, which puts the LM response at 72.
    EXPECT_EQ(BufferAt(d, 36).offset, 64u);
    EXPECT_EQ(BufferAt(d, 36).length, 8u);
    EXPECT_EQ(BufferAt(d, 12).offset, 72u);
    EXPECT_EQ(std::vector<uint8_t>(d + 52, d + 60), std::vector<uint8_t>(8, 0));

    // Only the first 14 bytes of the password go into the LM response.
    auto lm = [&](const char* password) {
        // Uses the NTLMv1 challenge on purpose: its response depends only on the password and the
        // server challenge, so two messages can be compared.
        NTLMType3Message t("user", password, nullptr, nullptr, &challenge);
        const uint8_t* p = t.GetData();
        return Bytes(p, BufferAt(p, 12));
    };
    EXPECT_EQ(lm("abcdefghijklmnXYZ"), lm("ABCDEFGHIJKLMN"));
    // Thirteen against fourteen characters shows that the fourteenth still counts.
    EXPECT_NE(lm("abcdefghijklm"), lm("abcdefghijklmn"));

    // Random client values differ between two messages.
    NTLMType2Message v2(Base64(Hex(challengeV2)).c_str());
    NTLMType3Message a("user", "pw", nullptr, nullptr, &v2), b("user", "pw", nullptr, nullptr, &v2);
    EXPECT_NE(std::vector<uint8_t>(a.GetData(), a.GetData() + a.GetSize()),
              std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetSize()));

    EXPECT_THROW(NTLMType3Message("", "pw", nullptr, nullptr, &challenge), std::runtime_error);
}

TEST(Ntlm, Type2RefusesBrokenMessages)
{
    std::vector<uint8_t> good = Hex(challengeV2);
    // Overwrites bytes in a fresh copy of the good message, so each case differs from it in one
    // place only. The patch must fit inside the message.
    auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> m = good;
        for (size_t i = 0; i < bytes.size(); i++) m[at + i] = bytes[i];
        return Base64(m);
    };
    struct Case {
        std::string text;
        // A part of the exception text, matched as it is spelled there.
        const char* error;
    };
    // The cut to 47 bytes encodes to 64 characters, as many as 48 bytes would. A length of 0x25 at
    // offset 68 ends at 105, one byte past the message. Offset 0xfffffff0 plus 36 wraps to 20 in
    // 32 bits, so a bounds check that adds in 32 bits would accept it.
    std::vector<Case> cases = {
        {"", "to short"},
        {Base64(std::vector<uint8_t>(good.begin(), good.begin() + 30)), "to short"},
        // long enough as text, but the decoded header is cut
        {Base64(std::vector<uint8_t>(good.begin(), good.begin() + 47)), "to short"},
        {patched(0, {'X'}), "not a valid type 2"},
        {patched(8, {3}), "not a valid type 2"},
        {patched(20, {0x33, 0x80, 0x00, 0xe2}), "neither support"},
        {patched(12, {0xff, 0x00}), "target name not available"},
        {patched(16, {0xff, 0xff, 0xff, 0xff}), "target name not available"},
        {patched(40, {0x25, 0x00}), "target information not available"},
        {patched(44, {0xf0, 0xff, 0xff, 0xff}), "target information not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            NTLMType2Message m(c.text.c_str());
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}
