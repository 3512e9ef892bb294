/*
 * Exercises the STUN writers and readers of IceStun against the RFC 5769 vectors, against each
 * other, and against Python, tshark and aioice; a test that needs one of those programs skips
 * itself when it is absent. Writers return a heap buffer and its length, which take() turns into
 * Bytes. Readers get those bytes with the fragments, password or transaction to expect, and report
 * through out parameters. For the refusal tests edited() alters a message and repairs its length
 * and FINGERPRINT, so that one fault is tested at a time. A request's local and remote fragments
 * swap places between writer and reader.
 */
#include "media/ice/stun_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/address_text.h"
#include "runtime/debug.h"
#include "stun_test_helpers.h"

using namespace IceStun;
using stun_test::Bytes;
using stun_test::hex;

namespace {

// RFC 5769 section 2: the three Binding vectors (short-term credentials).
const char* const RFC_PASSWORD = "VOgYmcXo6WrTqBz/QlBxDz";
// USERNAME here is the 9 characters evtj:h6vY followed by three padding bytes that are spaces, so
// a reader may not insist on zero padding.
const Bytes rfcRequest = hex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74002400046e0001ff"
    "80290008932ff9b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249"
    "c1b571a280280004e57a3bcf");
// The address is XORed with the magic cookie: a147 ^ 2112 = 8055, which is port 32853, and
// e112a643 ^ 2112a442 = c0000201, which is 192.0.2.1.
const Bytes rfcResponse4 = hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");
const Bytes rfcResponse6 = hex(
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f722000200014" "0002a1470113a9fa"
    "a5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c");

// Keeps expected refusals out of the log for a scope. The destructor sets logging to true whatever
// it was before, so use one at a time: a nested Quiet would switch logging on while the outer one
// still lives.
struct Quiet {
    Quiet() { debug->logging = false; }
    ~Quiet() { debug->logging = true; }
};

// By reference: the length is written by the writer call in the same
// argument list.
Bytes take(uint8* m, const unsigned& length)
{
    // Takes over the buffer, which is copied and freed here. A writer that refused returns null,
    // and that gives an empty Bytes.
    Bytes v;
    if (m) v.assign(m, m + length);
    delete[] m;
    return v;
}

// Points at the 16 bytes after type and length, cookie and transaction ID together, which is the
// form the readers expect. The pointer is valid only while m lives unchanged.
const uint8* tx(const Bytes& m)
{
    return m.data() + 4;
}

IPaddr addr(const char* text)
{
    return ip_address_from_text(text);
}

std::string text(const IPaddr& a)
{
    char buf[64];
    ip_address_to_text(buf, sizeof buf, &a, 0);
    return buf;
}

TEST(StunMessage, Rfc5769Vectors)
{
    uint8 t[16];
    uint32 priority = 0;
    // Both flags start true and are expected false, so the reader has to write them.
    bool controlling = true, use = true;
    uint64 tie = 0;
    ASSERT_TRUE(isStun(rfcRequest.data(), unsigned(rfcRequest.size())));
    // The receiver's own fragment stands before the colon in USERNAME, so evtj is the local one
    // here. Zero means accepted, and the final false rules out the 64-byte-padded HMAC.
    EXPECT_EQ(readRequest(rfcRequest.data(), unsigned(rfcRequest.size()), "evtj", "h6vY", RFC_PASSWORD, t, &priority,
                          &controlling, &tie, &use, false),
              0u);
    EXPECT_EQ(memcmp(t, tx(rfcRequest), 16), 0);
    EXPECT_EQ(priority, 0x6e0001ffu);
    EXPECT_FALSE(controlling);
    EXPECT_EQ(tie, 0x932ff9b151263b36ull);
    EXPECT_FALSE(use);
    EXPECT_EQ(readRequest(rfcRequest.data(), unsigned(rfcRequest.size()), "evtj", "h6vY", "wrong", t, &priority,
                          &controlling, &tie, &use, false),
              ERROR_UNAUTHORIZED);
    // Swapped fragments give the same code as a wrong password, although the integrity itself
    // would match.
    EXPECT_EQ(readRequest(rfcRequest.data(), unsigned(rfcRequest.size()), "h6vY", "evtj", RFC_PASSWORD, t, &priority,
                          &controlling, &tie, &use, false),
              ERROR_UNAUTHORIZED);

    struct {
        const Bytes* m;
        const char* address;
    } responses[] = {{&rfcResponse4, "192.0.2.1"}, {&rfcResponse6, "2001:db8:1234:5678:11:2233:4455:6677"}};
    for (auto& r : responses) {
        SCOPED_TRACE(r.address);
        IPaddr mapped;
        uint16 port = 0;
        ASSERT_TRUE(readResponse(r.m->data(), unsigned(r.m->size()), RFC_PASSWORD, tx(*r.m), &mapped, &port, false));
        EXPECT_EQ(text(mapped), r.address);
        EXPECT_EQ(port, 32853);
        // A null password skips the integrity check, and the address is still read.
        ASSERT_TRUE(readResponse(r.m->data(), unsigned(r.m->size()), nullptr, tx(*r.m), &mapped, &port, false));
        Quiet quiet;
        // mapped holds the address from the accepted call above, so the zero check shows that a
        // refusal clears it.
        EXPECT_FALSE(readResponse(r.m->data(), unsigned(r.m->size()), "other", tx(*r.m), &mapped, &port, true));
        EXPECT_TRUE(mapped.IsZero());
    }
}

// Every kind of message we write, verified by Python's hmac and zlib.crc32.
TEST(StunMessage, OurMessagesMatchPython)
{
    if (system("python3 -c 1 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    uint8 t[16];
    newTransaction(t);
    IPaddr v4 = addr("192.0.2.33"), v6 = addr("2001:db8::5");
    unsigned n = 0;
    struct Msg {
        std::string name;
        Bytes bytes;
        std::string key;    // empty: no MESSAGE-INTEGRITY
        bool padded;
    };
    // All the writers share n. That works because a braced list is evaluated in order: each take()
    // has copied its buffer before the next writer changes n.
    std::vector<Msg> msgs = {
        {"gather", take(writeGatherRequest(t, &n), n), "", false},
        {"request", take(writeRequest(t, "abcd", "remote1", "pass-remote-22-chars!!", 0x7e0000ff, true,
                                      0x0102030405060708ull, false, &n, false), n),
         "pass-remote-22-chars!!", false},
        {"request ms", take(writeRequest(t, "abcd", "rem", "pw", 1, false, 7, false, &n, true), n), "pw", true},
        {"nominate", take(writeRequest(t, "abcd", "remote1", "pw", 1, true, 7, true, &n, false), n), "pw", false},
        {"response v4", take(writeResponse(t, "local-pw", &v4, 40000, &n, false), n), "local-pw", false},
        {"response v6 ms", take(writeResponse(t, "local-pw", &v6, 40001, &n, true, "abcd", "remote"), n), "local-pw",
         true},
        {"error keyed", take(writeErrorResponse(t, ERROR_ROLE_CONFLICT, "k", &n), n), "k", false},
        {"error", take(writeErrorResponse(t, ERROR_BAD_REQUEST, nullptr, &n), n), "", false},
    };
    std::string input;
    // One line of four fields for each message. The script splits at white space, so a name is cut
    // to its first word, the key travels as hex and a missing key as a dash.
    for (auto& m : msgs) input += m.name.substr(0, m.name.find(' ')) + " " + stun_test::tohex(m.bytes) + " " +
                                  (m.key.empty() ? "-" : stun_test::tohex(Bytes(m.key.begin(), m.key.end()))) +
                                  (m.padded ? " 1" : " 0") + "\n";
    // FINGERPRINT is the last 8 bytes and MESSAGE-INTEGRITY the 24 before it, so p = len - 32. The
    // standard HMAC input has its header length rewritten to end at the integrity: (p - 20) + 24 =
    // p + 4. The padded form keeps the header as sent and adds zeros up to a multiple of 64: for
    // "request ms" p is 20 + 12 + 8 + 12 = 52, so 12 zeros follow.
    const char* script = R"PY(
import sys, hmac, hashlib, zlib, struct
for line in open(sys.argv[1]):
    name, m, key, padded = line.split()
    m = bytes.fromhex(m)
    ok = struct.unpack('>H', m[2:4])[0] + 20 == len(m) and len(m) % 4 == 0
    ok = ok and m[-8:-6] == b'\x80\x28' and (zlib.crc32(m[:-8]) ^ 0x5354554e) == struct.unpack('>I', m[-4:])[0]
    if key != '-':
        p = len(m) - 32
        ok = ok and m[p:p+4] == b'\x00\x08\x00\x14'
        if padded == '1':
            data = m[:p] + bytes((64 - p % 64) % 64)
        else:
            data = m[:2] + struct.pack('>H', p + 4) + m[4:p]
        ok = ok and hmac.new(bytes.fromhex(key), data, hashlib.sha1).digest() == m[p+4:p+24]
    print(name, 'ok' if ok else 'BAD')
)PY";
    std::string dir = stun_test::tempdir();
    stun_test::writefile(dir + "/check.py", script);
    stun_test::writefile(dir + "/msgs.txt", input);
    std::string out = stun_test::run("python3 " + dir + "/check.py " + dir + "/msgs.txt");
    stun_test::removedir(dir);
    // Comparing the whole output also catches a script that stops part way, since its missing
    // lines make the strings differ.
    EXPECT_EQ(out, "gather ok\nrequest ok\nrequest ok\nnominate ok\nresponse ok\nresponse ok\nerror ok\nerror ok\n");
}

// Round trips through our own readers, both address families, both roles.
TEST(StunMessage, RoundTrips)
{
    uint8 t[16], got[16];
    newTransaction(t);
    EXPECT_EQ(get32(t), MAGIC_COOKIE);
    unsigned n = 0;
    struct {
        bool controlling, use, microsoft;
    } checks[] = {{true, false, false}, {false, false, false}, {true, true, false}, {true, false, true}};
    for (auto& c : checks) {
        Bytes m = take(writeRequest(t, "LOCL", "remote-frag", "remote-password", 12345, c.controlling, 0xfeedull,
                                    c.use, &n, c.microsoft),
                       n);
        uint32 priority = 0, version = 99;
        bool controlling = false, use = false;
        uint64 tie = 0;
        // The receiver's local fragment is our remote one.
        ASSERT_EQ(readRequest(m.data(), n, "remote-frag", "LOCL", "remote-password", got, &priority, &controlling, &tie,
                              &use, c.microsoft, nullptr, 0, &version),
                  0u);
        EXPECT_EQ(priority, 12345u);
        EXPECT_EQ(use, c.use);
        EXPECT_EQ(controlling, c.controlling);
        EXPECT_EQ(tie, 0xfeedull);
        EXPECT_EQ(version, 99u);    // none sent, none written
    }

    // A padded response fails the standard check first, which is logged.
    Quiet quiet;
    const char* sources[] = {"203.0.113.7", "2001:db8:aaaa::1:2"};
    for (const char* s : sources) {
        for (bool ms : {false, true}) {
            IPaddr a = addr(s), mapped;
            uint16 port = 0;
            Bytes m = take(writeResponse(t, "pw", &a, 61000, &n, ms, "abcd", "efgh"), n);
            ASSERT_TRUE(readResponse(m.data(), n, "pw", t, &mapped, &port, ms)) << s;
            EXPECT_EQ(text(mapped), s);
            EXPECT_EQ(port, 61000);
        }
    }

    // Each code is written twice, with a key and without; the reader is given null for the second,
    // because asking for a password would make an unkeyed error fail.
    for (unsigned code : {ERROR_BAD_REQUEST, ERROR_UNAUTHORIZED, ERROR_ROLE_CONFLICT}) {
        unsigned got = 0;
        Bytes m = take(writeErrorResponse(t, code, "key", &n), n);
        EXPECT_TRUE(readErrorResponse(m.data(), n, t, "key", &got, false));
        EXPECT_EQ(got, code);
        m = take(writeErrorResponse(t, code, nullptr, &n), n);
        EXPECT_TRUE(readErrorResponse(m.data(), n, t, nullptr, &got, false));
        EXPECT_EQ(got, code);
    }
    EXPECT_STREQ(errorReason(ERROR_ROLE_CONFLICT), "Role Conflict");
    // A code with no known text gives an empty string, not null.
    EXPECT_STREQ(errorReason(0x0500), "");
}

// The padded variant: a 7-character USERNAME is announced as 8 only in the
// microsoft form, and its 64-byte-padded HMAC passes only with padding
// allowed.
TEST(StunMessage, PaddedVariantTable)
{
    // xy:abcd has 7 characters, so the two forms announce different lengths, 7 and 8; xyz:abcd has
    // 8, and they differ only in the HMAC. Allowing padding widens what is accepted: the standard
    // rows still pass.
    struct Case {
        const char* remote;     // with local "abcd": "remote:abcd"
        bool microsoft;
        unsigned lengthField;
        bool passStrict, passPadded;
    } cases[] = {
        {"xy", false, 7, true, true},
        {"xy", true, 8, false, true},
        {"xyz", false, 8, true, true},
        {"xyz", true, 8, false, true},
    };
    uint8 t[16], got[16];
    newTransaction(t);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.remote) + (c.microsoft ? " microsoft" : " standard"));
        unsigned n = 0;
        Bytes m = take(writeRequest(t, "abcd", c.remote, "pw", 5, true, 1, false, &n, c.microsoft), n);
        // USERNAME is the first attribute: its type is at 20, its length at 22 and its value from
        // 24.
        ASSERT_EQ(get16(m.data() + 20), ATTR_USERNAME);
        EXPECT_EQ(get16(m.data() + 22), c.lengthField);
        std::string user(reinterpret_cast<const char*>(m.data() + 24), 8);
        // Eight bytes are compared in both forms, since an announced length of 7 is still followed
        // by one zero byte of padding.
        EXPECT_EQ(user, std::string(c.remote) + ":abcd" + (strlen(c.remote) == 2 ? std::string(1, '\0') : ""));
        for (bool padding : {false, true}) {
            uint32 priority;
            bool ctl, use;
            uint64 tie;
            unsigned r = readRequest(m.data(), n, c.remote, "abcd", "pw", got, &priority, &ctl, &tie, &use, padding);
            EXPECT_EQ(r == 0, padding ? c.passPadded : c.passStrict) << "padding " << padding << " result " << r;
            if (r) {
            EXPECT_EQ(r, ERROR_UNAUTHORIZED);
        }
        }
    }
}

// Rewrites a message: f edits the bytes, then the header length and (when
// the message has one) FINGERPRINT are made right again, so only what the
// edit did is wrong.
Bytes edited(Bytes m, const std::function<void(Bytes&)>& f, bool refreshFingerprint = true)
{
    // f may shorten or extend the message but must leave the 20-byte header, because the length
    // written next is size - 20.
    f(m);
    put16(m.data() + 2, uint16(m.size() - 20));
    // Has to follow the length update, because the CRC covers the header. The size test keeps the
    // type read out of the header, and a message that does not end in FINGERPRINT is left alone.
    // MESSAGE-INTEGRITY is not recomputed, so a change to the bytes it covers still shows.
    if (refreshFingerprint && m.size() >= 28 && get16(m.data() + m.size() - 8) == ATTR_FINGERPRINT)
        put32(m.data() + m.size() - 4, stun_test::crc(m.data(), unsigned(m.size() - 8)) ^ FINGERPRINT_XOR);
    return m;
}

// Inserts bytes in front of the final FINGERPRINT.
void beforeFingerprint(Bytes& m, const Bytes& attribute)
{
    // m must end in the 8-byte FINGERPRINT, and attribute must include its own padding to a
    // multiple of four. Repeated calls keep their order, the later attribute landing nearer the
    // end.
    m.insert(m.end() - 8, attribute.begin(), attribute.end());
}

TEST(StunMessage, RefusedMessages)
{
    uint8 t[16], got[16];
    newTransaction(t);
    unsigned n = 0;
    Bytes request = take(writeRequest(t, "abcd", "efgh", "pw", 1, false, 9, false, &n, false), n);
    // The HMAC does not cover attributes placed behind it, so those must be ignored: such a
    // request is accepted with use and controlling still false. In these rows broken structure, a
    // wrong or stale FINGERPRINT and a missing MESSAGE-INTEGRITY give ERROR_BAD_REQUEST; an
    // integrity that is present but wrong gives ERROR_UNAUTHORIZED.
    struct RequestCase {
        const char* what;
        Bytes m;
        unsigned result;
        bool use = false, controlling = false;
    } requests[] = {
        {"as written", request, 0, false, false},
        {"USE-CANDIDATE appended after the integrity", edited(request, [](Bytes& m) { beforeFingerprint(m, hex("00250000")); }),
         0, false, false},
        {"ICE-CONTROLLING appended after the integrity",
         edited(request, [](Bytes& m) { beforeFingerprint(m, hex("802a00080000000000000001")); }), 0, false, false},
        {"attribute appended, FINGERPRINT stale",
         edited(request, [](Bytes& m) { beforeFingerprint(m, hex("00250000")); }, false), ERROR_BAD_REQUEST},
        {"wrong FINGERPRINT", edited(request, [](Bytes& m) { m.back() ^= 1; }, false), ERROR_BAD_REQUEST},
        {"flipped integrity byte", edited(request, [](Bytes& m) { m[m.size() - 20] ^= 1; }), ERROR_UNAUTHORIZED},
        {"attribute overruns the message", edited(request, [](Bytes& m) { put16(m.data() + 22, 200); }),
         ERROR_BAD_REQUEST},
        {"attribute header cut", edited(request, [](Bytes& m) { m.resize(m.size() - 2); }, false), ERROR_BAD_REQUEST},
        {"no attributes", edited(request, [](Bytes& m) { m.resize(20); }), ERROR_BAD_REQUEST},
        {"length field off", [&] { Bytes m = request; m.push_back(0); return m; }(), ERROR_BAD_REQUEST},
        {"wrong type", edited(request, [](Bytes& m) { m[1] = 0x03; }), ERROR_BAD_REQUEST},
        {"no integrity", edited(request, [](Bytes& m) { m.erase(m.end() - 32, m.end() - 8); }), ERROR_BAD_REQUEST},
    };
    for (auto& c : requests) {
        SCOPED_TRACE(c.what);
        const Bytes& m = c.m;
        // 77 here and 5 for version show that a refusal leaves these outputs alone. ctl and use
        // start true, so an accepted request has to set them to false.
        uint32 priority = 77;
        bool ctl = true, use = true;
        uint64 tie = 0;
        uint32 version = 5;
        unsigned r = readRequest(m.data(), unsigned(m.size()), "efgh", "abcd", "pw", got, &priority, &ctl, &tie, &use,
                                 true, nullptr, 0, &version);
        EXPECT_EQ(r, c.result);
        if (r == 0) {
            EXPECT_EQ(use, c.use);
            EXPECT_EQ(ctl, c.controlling);
        }
        else {
            EXPECT_EQ(priority, 77u);
            EXPECT_EQ(version, 5u);
        }
    }

    // Error responses: with a password only a covered, authentic code counts.
    Bytes keyed = take(writeErrorResponse(t, ERROR_ROLE_CONFLICT, "pw", &n), n);
    Bytes bare = take(writeErrorResponse(t, ERROR_ROLE_CONFLICT, nullptr, &n), n);
    struct ErrorCase {
        const char* what;
        Bytes m;
        const char* password;
        bool ok;
    } errors[] = {
        {"487 with integrity", keyed, "pw", true},
        {"487 with integrity, other password", keyed, "px", false},
        {"487 without integrity", bare, "pw", false},
        {"487 without integrity, no password asked", bare, nullptr, true},
        {"487 flipped integrity byte", edited(keyed, [](Bytes& m) { m[m.size() - 20] ^= 0x80; }), "pw", false},
        {"code after the integrity",
         edited(bare, [](Bytes& m) {
             // bare has just ERROR-CODE between header and FINGERPRINT. It is copied before the
             // erase and then put behind a zeroed 24-byte MESSAGE-INTEGRITY, so the code lies
             // outside what that attribute covers.
             Bytes code(m.begin() + 20, m.end() - 8);
             m.erase(m.begin() + 20, m.end() - 8);
             beforeFingerprint(m, hex("000800140000000000000000000000000000000000000000"));
             beforeFingerprint(m, code);
         }),
         "pw", false},
        {"ERROR-CODE overruns", edited(bare, [](Bytes& m) { put16(m.data() + 22, 90); }), nullptr, false},
        {"wrong transaction", edited(keyed, [](Bytes& m) { m[10] ^= 1; }), "pw", false},
    };
    for (auto& c : errors) {
        SCOPED_TRACE(c.what);
        // Starts at 1 because a refusal must write 0 here, unlike in readRequest, where a refusal
        // leaves priority and version as they were.
        unsigned code = 1;
        EXPECT_EQ(readErrorResponse(c.m.data(), unsigned(c.m.size()), t, c.password, &code, true), c.ok);
        EXPECT_EQ(code, c.ok ? ERROR_ROLE_CONFLICT : 0u);
    }

    // Success responses.
    IPaddr a = addr("198.51.100.4"), zero = IPaddr::Zero(), mapped;
    uint16 port;
    Bytes response = take(writeResponse(t, "pw", &a, 5000, &n, false), n);
    Bytes zeroAddress = take(writeResponse(t, "pw", &zero, 5000, &n, false), n);
    Bytes zeroPort = take(writeResponse(t, "pw", &a, 0, &n, false), n);
    // Cuts MESSAGE-INTEGRITY (24 bytes) and FINGERPRINT (8). What is left does not end in a
    // FINGERPRINT, so edited() only corrects the header length.
    Bytes gatherAnswer = edited(response, [](Bytes& m) { m.erase(m.end() - 32, m.end()); });
    struct ResponseCase {
        const char* what;
        Bytes m;
        const char* password;
        bool ok;
    } responses[] = {
        {"as written", response, "pw", true},
        {"address appended after the integrity",
         edited(response, [](Bytes& m) { beforeFingerprint(m, hex("002000080001e1baed6f3d4a")); }), "pw", true},
        {"server answer without integrity or FINGERPRINT", gatherAnswer, nullptr, true},
        {"the same with a password asked", gatherAnswer, "pw", false},
        // A connectivity check's answer carries FINGERPRINT (RFC 8445 7.2.2):
        // one without it is not taken, however good its integrity.
        {"integrity without FINGERPRINT, a password asked", edited(response, [](Bytes& m) { m.resize(m.size() - 8); }),
         "pw", false},
        {"zero address", zeroAddress, "pw", false},
        {"zero port", zeroPort, "pw", false},
        {"attribute overruns", edited(response, [](Bytes& m) { put16(m.data() + 22, 0xfff0); }), "pw", false},
        {"wrong FINGERPRINT", edited(response, [](Bytes& m) { m.back() ^= 1; }, false), "pw", false},
        {"wrong transaction", edited(response, [](Bytes& m) { m[19] ^= 1; }), "pw", false},
    };
    Quiet quiet;
    for (auto& c : responses) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readResponse(c.m.data(), unsigned(c.m.size()), c.password, t, &mapped, &port, true), c.ok);
        // mapped and port are shared by all the rows, so they are compared only after a call that
        // was accepted.
        if (c.ok) {
            EXPECT_EQ(text(mapped), "198.51.100.4");
            EXPECT_EQ(port, 5000);
        }
    }
}

TEST(StunMessage, WritersRefuseOverlongUsernames)
{
    uint8 t[16];
    newTransaction(t);
    unsigned n = 1;
    // "remote:abcd": 180 bytes with padding is the most a request holds.
    std::string fits(175, 'r'), over(176, 'r');
    // 175 + 1 + 4 = 180 characters. Header 20, USERNAME 4 + 180, PRIORITY 8, role 12, integrity 24
    // and FINGERPRINT 8 add up to 256. One character more pads to 184 and would need 260.
    uint8* m = writeRequest(t, "abcd", fits.c_str(), "pw", 1, true, 1, false, &n, true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(n, 256u);
    delete[] m;
    // The limit holds for the standard form too, and a refusal sets n to 0 besides returning null.
    EXPECT_EQ(writeRequest(t, "abcd", over.c_str(), "pw", 1, true, 1, false, &n, false), nullptr);
    EXPECT_EQ(n, 0u);

    IPaddr v6 = addr("2001:db8::1");
    // A padded IPv6 response has less room for USERNAME: 147 + 1 + 4 = 152 characters bring it to
    // 256 bytes, while 153 would pad to 156 and pass that limit.
    std::string fits2(147, 'r'), over2(148, 'r');
    m = writeResponse(t, "pw", &v6, 1, &n, true, "abcd", fits2.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(n, 256u);
    delete[] m;
    EXPECT_EQ(writeResponse(t, "pw", &v6, 1, &n, true, "abcd", over2.c_str()), nullptr);
    // The standard form carries no USERNAME, so nothing limits it.
    m = writeResponse(t, "pw", &v6, 1, &n, false, "abcd", over2.c_str());
    EXPECT_NE(m, nullptr);
    delete[] m;
}

TEST(StunMessage, IsStunAndNames)
{
    uint8 t[16];
    newTransaction(t);
    unsigned n = 0;
    Bytes g = take(writeGatherRequest(t, &n), n);
    // A gather request is the 20-byte header and the 8-byte FINGERPRINT with nothing between them.
    EXPECT_EQ(n, 28u);
    EXPECT_TRUE(isStun(g.data(), n));
    // One byte less disagrees with the length in the header, and 7 bytes are too few even for a
    // header.
    EXPECT_FALSE(isStun(g.data(), n - 1));
    EXPECT_FALSE(isStun(g.data(), 7));
    Bytes badFp = g;
    // Byte 23 is the low byte of FINGERPRINT's length, which is 4 when well formed.
    badFp[23] = 8;
    EXPECT_FALSE(isStun(badFp.data(), n));
    Bytes turn = g;
    // Changes the type from 0x0001 to 0x0003, which is no longer a Binding request; the name
    // lookup below then answers Unknown.
    turn[1] = 0x03;
    EXPECT_FALSE(isStun(turn.data(), n));
    EXPECT_STREQ(messageName(g.data()), "Request");
    EXPECT_STREQ(messageName(turn.data()), "Unknown");
    EXPECT_STREQ(messageName(rfcResponse4.data()), "Response");
}

// tshark's STUN dissector reads every message we write without complaint.
TEST(StunMessage, TsharkDecodesOurMessages)
{
    if (system("tshark --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    uint8 t[16];
    newTransaction(t);
    unsigned n = 0;
    IPaddr v4 = addr("192.0.2.33"), v6 = addr("2001:db8::5");
    std::vector<Bytes> msgs = {
        take(writeGatherRequest(t, &n), n),
        take(writeRequest(t, "abcd", "remote1", "pw", 0x7e0000ff, true, 0x0102030405060708ull, false, &n, false), n),
        take(writeRequest(t, "abcd", "rem", "pw", 1, false, 7, false, &n, true), n),
        take(writeRequest(t, "abcd", "remote1", "pw", 1, true, 7, true, &n, false), n),
        take(writeResponse(t, "pw", &v4, 40000, &n, false), n),
        take(writeResponse(t, "pw", &v6, 40001, &n, true, "abcd", "remote"), n),
        take(writeErrorResponse(t, ERROR_ROLE_CONFLICT, "k", &n), n),
        take(writeErrorResponse(t, ERROR_UNAUTHORIZED, nullptr, &n), n),
    };
    std::string dir = stun_test::tempdir();
    std::string pcap = dir + "/stun.pcap";
    // 3478 is the standard STUN port, which lets tshark choose its STUN dissector.
    stun_test::writePcap(pcap, msgs, 3478);
    // -n keeps addresses numeric for the search for 2001:db8::5 below, -V prints the attributes,
    // and 2>&1 brings tshark's own errors into the failure text.
    std::string out = stun_test::run("tshark -n -r " + pcap + " -V 2>&1");
    stun_test::removedir(dir);
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
    // The two searches above would also pass for packets not read as STUN at all. Counting the
    // protocol's heading shows that each message was dissected.
    size_t count = 0;
    for (size_t p = out.find("Session Traversal Utilities for NAT"); p != std::string::npos;
         p = out.find("Session Traversal Utilities for NAT", p + 1))
        count++;
    EXPECT_EQ(count, msgs.size()) << out;
    EXPECT_NE(out.find("ICE-CONTROLLING"), std::string::npos);
    EXPECT_NE(out.find("USE-CANDIDATE"), std::string::npos);
    EXPECT_NE(out.find("Role Conflict"), std::string::npos);
    EXPECT_NE(out.find("2001:db8::5"), std::string::npos);
}

// aioice reads the role and tie-breaker of every check we write, the
// nominating one included (a peer that also thinks itself controlling must
// see the conflict there too); and our reader takes aioice's nominating
// requests with ICE-CONTROLLING and without it, as older peers send them.
TEST(StunMessage, RoleAttributesAgainstAioice)
{
    if (system("/usr/bin/python3 -c 'import aioice' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-aioice is not installed";
    uint8 t[16];
    newTransaction(t);
    unsigned n = 0;
    // In decimal this is 81985529216486895, the number in the rows below, because the script
    // prints it with %d.
    const uint64 tie = 0x0123456789abcdefull;
    struct Row {
        const char* name;
        bool controlling, nominate;
        const char* seen;
    } rows[] = {
        {"check-controlling", true, false, "ICE-CONTROLLING=81985529216486895"},
        {"check-controlled", false, false, "ICE-CONTROLLED=81985529216486895"},
        {"nomination", true, true, "ICE-CONTROLLING=81985529216486895 USE-CANDIDATE"},
    };
    std::string input;
    for (const Row& r : rows)
        input += std::string(r.name) + " " +
                 stun_test::tohex(take(writeRequest(t, "efgh", "abcd", "pass-remote-22-chars!!", 7, r.controlling,
                                                    tie, r.nominate, &n, false),
                                       n)) +
                 "\n";
    // parse_message raises when the integrity does not match the key. The traceback then lands in
    // out through 2>&1, and the comparison with expected fails. The script's second half prints
    // two nominations of aioice's own, the one with the role attribute first, and the loop further
    // down relies on that order.
    const char* script = R"PY(
import sys
from aioice import stun
for line in open(sys.argv[1]):
    name, m = line.split()
    msg = stun.parse_message(bytes.fromhex(m), integrity_key=b'pass-remote-22-chars!!')
    seen = ['%s=%d' % (a, msg.attributes[a]) for a in ('ICE-CONTROLLING', 'ICE-CONTROLLED') if a in msg.attributes]
    seen += ['USE-CANDIDATE'] if 'USE-CANDIDATE' in msg.attributes else []
    print(name, ' '.join(seen))
# aioice's own nominations, with and without the role attribute.
for role in (True, False):
    msg = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
    msg.attributes['USERNAME'] = 'abcd:efgh'
    msg.attributes['PRIORITY'] = 9
    msg.attributes['USE-CANDIDATE'] = None
    if role:
        msg.attributes['ICE-CONTROLLING'] = 42
    msg.add_message_integrity(b'pass-local-22-chars!!!')
    print('aioice', bytes(msg).hex())
)PY";
    std::string dir = stun_test::tempdir();
    stun_test::writefile(dir + "/roles.py", script);
    stun_test::writefile(dir + "/msgs.txt", input);
    std::string out = stun_test::run("/usr/bin/python3 " + dir + "/roles.py " + dir + "/msgs.txt 2>&1");
    stun_test::removedir(dir);
    std::string expected;
    for (const Row& r : rows) expected += std::string(r.name) + " " + r.seen + "\n";
    ASSERT_EQ(out.substr(0, expected.size()), expected) << out;

    // The aioice lines follow the compared prefix. at then moves to the end of each line read, so
    // the second pass finds the second request.
    size_t at = expected.size();
    for (bool role : {true, false}) {
        size_t p = out.find("aioice ", at);
        ASSERT_NE(p, std::string::npos) << out;
        size_t e = out.find('\n', p);
        // Skips the 7 characters of the "aioice " prefix, leaving the hex up to the end of the
        // line.
        Bytes m = hex(out.substr(p + 7, e - p - 7));
        at = e;
        uint8 got[16];
        uint32 priority = 0;
        // Starts as the opposite of what is expected, and theirs starts at 1: without a role
        // attribute the reader must itself report not controlling and a tie-breaker of 0.
        bool controlling = !role, use = false;
        uint64 theirs = 1;
        EXPECT_EQ(readRequest(m.data(), unsigned(m.size()), "abcd", "efgh", "pass-local-22-chars!!!", got, &priority,
                              &controlling, &theirs, &use, false),
                  0u)
            << (role ? "with" : "without") << " ICE-CONTROLLING";
        EXPECT_TRUE(use);
        EXPECT_EQ(priority, 9u);
        EXPECT_EQ(controlling, role);
        EXPECT_EQ(theirs, role ? 42u : 0u);
    }
}

// Before the peer's candidates (and fragment) are known only our half of
// USERNAME can be checked: a null remote fragment takes any non-empty one,
// never another local fragment.
TEST(StunMessage, RequestBeforeThePeersFragmentIsKnown)
{
    uint8 t[16], got[16];
    newTransaction(t);
    unsigned n = 0;
    // LoC:lanypeer has the letters of LoCl at its front apart from the colon, so the colon's
    // position has to be compared as well as the letters.
    struct {
        const char* to;        // USERNAME is to ":" from
        const char* from;
        unsigned result;
    } rows[] = {
        {"LoCl", "anypeer", 0},
        {"LoCl", "x", 0},
        {"LoCl", "", ERROR_UNAUTHORIZED},
        {"Other", "anypeer", ERROR_UNAUTHORIZED},
        {"LoC", "lanypeer", ERROR_UNAUTHORIZED},
    };
    for (auto& r : rows) {
        // Written from the peer's side: r.from is local to the writer and r.to remote, which puts
        // our fragment first in USERNAME.
        Bytes m = take(writeRequest(t, r.from, r.to, "localpasswordlocalpass", 3, true, 5, false, &n, false), n);
        uint32 priority = 0;
        bool ctl = false, use = false;
        uint64 tie = 0;
        EXPECT_EQ(readRequest(m.data(), n, "LoCl", nullptr, "localpasswordlocalpass", got, &priority, &ctl, &tie, &use,
                              true),
                  r.result)
            << r.to << ":" << r.from;
    }
    // Our half right, the integrity under another password: refused.
    Bytes m = take(writeRequest(t, "anypeer", "LoCl", "wrongpassword-wrongpass", 3, true, 5, false, &n, false), n);
    uint32 priority = 0;
    bool ctl = false, use = false;
    uint64 tie = 0;
    // A null remote fragment loosens only the USERNAME check; the password must still match.
    EXPECT_EQ(readRequest(m.data(), n, "LoCl", nullptr, "localpasswordlocalpass", got, &priority, &ctl, &tie, &use,
                          true),
              ERROR_UNAUTHORIZED);
}

}
