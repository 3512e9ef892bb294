/*
 * Checks the writers of TURN requests and the readers of TURN responses, first on bytes built in
 * the process and then in a live exchange with coturn. Requests arrive as new[] buffers that take
 * turns into Bytes; responses, whether assembled by response or received by UdpClient, are read
 * through an Answer, which lends its own fields as the outs. Realm is both input and output there:
 * the integrity key depends on it, so a test seeds it when the message may carry none. The live
 * scenario depends on its order, since the first refusal supplies the realm and nonce for the
 * later requests. It collects its failures in a string, and an empty string means success.
 */
#include "media/ice/turn_message.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/ice/stun_message.h"
#include "runtime/address_text.h"
#include "runtime/hash.h"
#include "netns.h"
#include "stun_test_helpers.h"

using namespace IceStun;
using stun_test::Bytes;
using stun_test::hex;

namespace {

// Takes ownership of a writer's new[] buffer; a null one gives empty Bytes. The length is a
// reference on purpose: callers write take(write...(&n), n), and the order in which arguments are
// evaluated is unspecified. By value, n could be copied before the writer has set it; through the
// reference it is read in the body, after the writer has returned.
Bytes take(uint8* m, const unsigned& length)
{
    Bytes v;
    if (m) v.assign(m, m + length);
    delete[] m;
    return v;
}

std::string text(const IPaddr& a)
{
    char buf[64];
    ip_address_to_text(buf, sizeof buf, &a, 0);
    return buf;
}

// The reader's outs in one place.
struct Answer {
    // Both strings are released with free, so a test that seeds realm must use strdup, not a
    // literal or new[]. An Answer must not be copied, or two destructors would free the same
    // pointers.
    char* realm = nullptr;
    char* nonce = nullptr;
    uint32 flags = 0, lifetime = 0;
    unsigned code = 0;
    IPaddr relayed = IPaddr::Zero(), mapped = IPaddr::Zero(), alternate = IPaddr::Zero();
    uint16 relayedPort = 0, mappedPort = 0, alternatePort = 0, channel = 0;
    uint8 token[8] = {};
    ~Answer()
    {
        free(realm);
        free(nonce);
    }
    // The outs keep their values from one call to the next, so a realm seeded or read earlier
    // takes part in checking the next message.
    bool allocate(const Bytes& m, const char* user, const char* password, const uint8* t)
    {
        return readAllocateResponse(m.data(), unsigned(m.size()), user, password, t, &realm, &nonce, &flags, &code,
                                    &lifetime, &relayed, &relayedPort, &mapped, &mappedPort, token, &alternate,
                                    &alternatePort);
    }
    bool refresh(const Bytes& m, const char* user, const char* password, const uint8* t)
    {
        return readRefreshResponse(m.data(), unsigned(m.size()), user, password, t, &realm, &nonce, &flags, &code,
                                   &lifetime);
    }
    // t is the transaction as it was generated, without the channel: the last two of its 16 bytes
    // may differ in the answer, and the reader reports them as channel.
    bool bind(const Bytes& m, const char* user, const char* password, const uint8* t)
    {
        return readChannelBindResponse(m.data(), unsigned(m.size()), user, password, t, &realm, &nonce, &channel,
                                       &flags, &code);
    }
};

// A response put together attribute by attribute, with a MESSAGE-INTEGRITY
// under the key when one is given.
Bytes response(uint16 type, const uint8* t, const std::vector<Bytes>& attributes, const uint8* key = nullptr,
               const std::vector<Bytes>& after = {})
{
    // The 20-byte header is type (2), length (2), then the 16 bytes of t, which hold the magic
    // cookie and the transaction ID. The length stays 0 until the attributes are in.
    Bytes m(20, 0);
    put16(m.data(), type);
    memcpy(m.data() + 4, t, 16);
    for (const Bytes& a : attributes) m.insert(m.end(), a.begin(), a.end());
    if (key) {
        unsigned pos = unsigned(m.size());
        m.resize(pos + 24);
        // The length field is part of what is hashed, so it has to be set before the MAC is
        // computed, and it must count the integrity attribute itself (4 + 20 bytes). With one
        // 12-byte attribute pos is 32 and the field becomes 36, which is 12 + 24.
        put16(m.data() + 2, uint16(pos + 4));
        uint8 mac[20];
        integrity(m.data(), pos, pos + 4, key, 16, false, mac);
        put16(m.data() + pos, ATTR_MESSAGE_INTEGRITY);
        put16(m.data() + pos + 2, 20);
        memcpy(m.data() + pos + 4, mac, 20);
    }
    // These attributes follow the integrity and are not covered by it, which lets a test place a
    // genuine looking attribute where the reader must ignore it.
    for (const Bytes& a : after) m.insert(m.end(), a.begin(), a.end());
    // Covers the whole body, including what was added after the integrity. Without such additions
    // it writes the same value as was hashed.
    put16(m.data() + 2, uint16(m.size() - 20));
    return m;
}

Bytes attribute(uint16 type, const Bytes& value)
{
    // Space is rounded up to a multiple of four and zero filled, while the length field keeps the
    // unpadded size. A 10-byte value takes 4 + 12 = 16 bytes and says 10.
    Bytes a(4 + ((value.size() + 3) & ~size_t(3)), 0);
    put16(a.data(), type);
    put16(a.data() + 2, uint16(value.size()));
    memcpy(a.data() + 4, value.data(), value.size());
    return a;
}

Bytes text_attribute(uint16 type, const std::string& s)
{
    return attribute(type, Bytes(s.begin(), s.end()));
}

// XOR-RELAYED-ADDRESS 192.0.2.15:49152 (port ^ 0x2112, address ^ cookie).
const Bytes relayedV4 = attribute(TURN_ATTR_XOR_RELAYED_ADDRESS, hex("0001e112e112a64d"));

// RFC 5769 section 2.4: a request with long-term credentials, user name
// and password already prepared (SASLprep) as the vector gives them.
TEST(TurnMessage, Rfc5769LongTermVector)
{
    const Bytes m = hex(
        "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe382b900000015001c"
        "662f2f3439396b39353464364f4c33346f4c394653547679363473410014000b6578616d706c652e6f72670000080014f67024656dd64a3e02b8e0712e85c9a28ca89666");
    const char* user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
    uint8 key[16];
    longTermKey(user, "example.org", "TheMatrIX", key);
    // The integrity attribute is the last 24 bytes of the message, so its offset is the size less
    // 24: 116 - 24 = 92.
    EXPECT_TRUE(checkIntegrity(m.data(), unsigned(m.size() - 24), key, 16));
    // Differs from the right password only in the case of two letters, and must yield a key that
    // fails.
    longTermKey(user, "example.org", "TheMatrix", key);
    EXPECT_FALSE(checkIntegrity(m.data(), unsigned(m.size() - 24), key, 16));

    // An empty realm: MD5 over user, two colons, password.
    uint8 expected[16];
    hash h;
    h.init(HASH_MD5);
    h.update("bob::pw", 7);
    h.final(expected);
    // A null realm has to count as an empty one, leaving the two colons side by side in the hashed
    // text.
    longTermKey("bob", nullptr, "pw", key);
    EXPECT_EQ(memcmp(key, expected, 16), 0);
}

TEST(TurnMessage, RequestsAsWritten)
{
    uint8 t[16], token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    newTransaction(t);
    unsigned n = 0;
    // No password: no credentials at all.
    Bytes a = take(writeAllocateRequest(t, "user", nullptr, "realm", "nonce",
                                        (17u << 24) | TURN_REQ_EVEN_PORT | 0x80 | TURN_REQ_LIFETIME |
                                            TURN_REQ_DONT_FRAGMENT | TURN_REQ_RESERVATION_TOKEN,
                                        600, token, &n),
                   n);
    // The body is compared byte for byte, so the order of the attributes counts too. The top byte
    // of the flags, 17 (UDP), becomes 11000000 in the first attribute; 600 is 0x258; the 0x80
    // given with TURN_REQ_EVEN_PORT becomes the first value byte of 0018; 001a has no value. User,
    // realm and nonce were passed, yet none of them appears, because the password is null.
    EXPECT_EQ(stun_test::tohex(Bytes(a.begin() + 20, a.end())),
              "0019000411000000" "000d000400000258" "0018000180000000" "002200080102030405060708" "001a0000");
    EXPECT_EQ(get16(a.data() + 2), n - 20);

    // ChannelBind: the channel closes the transaction field, and an IPv6 peer
    // is XORed with that field as written.
    IPaddr peer = ip_address_from_text("2001:db8::7");
    Bytes b = take(writeChannelBindRequest(t, "u", "p", "r", "n", 0x4001, &peer, 5000, &n), n);
    // Bytes 4 to 19 are the transaction field, so 18 and 19 are its last two. The first 14 stay as
    // generated, which is what an answer can be matched by.
    EXPECT_EQ(b[18], 0x40);
    EXPECT_EQ(b[19], 0x01);
    EXPECT_EQ(memcmp(b.data() + 4, t, 14), 0);
    IPaddr got;
    uint16 port;
    // The address value starts at 32: 20 bytes of header, 8 for the channel attribute and 4 for
    // the address attribute's own header. Its 20 bytes are 4 for family and port and 16 for the
    // address. The mask is read from the message and not from t, since the two differ in the last
    // two bytes and the end of the address would decode wrongly.
    ASSERT_TRUE(getXorAddress(b.data() + 32, 20, b.data() + 4, &got, &port));
    EXPECT_EQ(text(got), "2001:db8::7");
    EXPECT_EQ(port, 5000);
    uint8 key[16];
    longTermKey("u", "r", "p", key);
    EXPECT_TRUE(checkIntegrity(b.data(), n - 24, key, 16));

    // User name, realm and nonce share 928 bytes with their padding.
    std::string realm(400, 'r'), nonce(400, 'n'), fits(128, 'u'), over(129, 'u');
    // 128 + 400 + 400 is exactly the 928 that fit. The 992 bytes expected below are 20 of header,
    // 132 + 404 + 404 for the three strings with their attribute headers, 8 for the lifetime and
    // 24 for the integrity.
    uint8* m = writeRefreshRequest(t, fits.c_str(), "pw", realm.c_str(), nonce.c_str(), TURN_REQ_LIFETIME, 0, &n);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(n, 992u);
    delete[] m;
    // One byte more in the user name pads to 132, which makes 932 and must be refused with null,
    // leaving nothing to delete.
    EXPECT_EQ(writeRefreshRequest(t, over.c_str(), "pw", realm.c_str(), nonce.c_str(), TURN_REQ_LIFETIME, 0, &n),
              nullptr);
    EXPECT_EQ(writeAllocateRequest(t, over.c_str(), "pw", realm.c_str(), nonce.c_str(), 0xffffffffu, 1, token, &n),
              nullptr);
    // With every flag set, the optional attributes add 8 + 8 + 8 + 4 + 12 = 40 bytes to the 20 of
    // header, 940 of strings and 24 of integrity, so the fullest Allocate is exactly 1024 bytes.
    m = writeAllocateRequest(t, fits.c_str(), "pw", realm.c_str(), nonce.c_str(), 0xffffffffu, 1, token, &n);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(n, 1024u);
    delete[] m;
    EXPECT_EQ(writeChannelBindRequest(t, over.c_str(), "pw", realm.c_str(), nonce.c_str(), 0x4000, &peer, 1, &n),
              nullptr);

    EXPECT_STREQ(turnMessageName(b.data()), "ChannelBind Request");
    // Codes are kept as they stand on the wire, with the class in the high byte and the number
    // within it, in binary, in the low byte. 438 is therefore 0x0426, as 38 is 0x26, and 486 is
    // 0x0456. An unknown code gives an empty string, not null.
    EXPECT_STREQ(turnErrorReason(0x0426), "Stale Nonce");
    EXPECT_STREQ(turnErrorReason(0x0456), "Allocation Quota Reached");
    EXPECT_STREQ(turnErrorReason(0x0499), "");
}

// The readers on responses built here: what is believed and what is not.
TEST(TurnMessage, ReadersRefuseWhatTheyCannotTrust)
{
    uint8 t[16];
    newTransaction(t);
    uint8 key[16], oldKey[16];
    longTermKey("alice", "realm.test", "secret", key);
    // Matches the realm each Answer below starts with, for a success that names no realm of its
    // own.
    longTermKey("alice", "old.test", "secret", oldKey);
    const Bytes lifetime = attribute(TURN_ATTR_LIFETIME, hex("00000258"));
    const Bytes realm = text_attribute(TURN_ATTR_REALM, "realm.test");
    const Bytes nonce = text_attribute(TURN_ATTR_NONCE, "abcdef0123");
    const Bytes error401 = attribute(ATTR_ERROR_CODE, hex("00000401556e617574686f72697a6564"));
    // Holds class and number but no reason phrase. The message still counts as an error, but the
    // code stays 0 and TURN_RES_ERROR_CODE stays unset.
    const Bytes shortError = attribute(ATTR_ERROR_CODE, hex("00000401"));

    // flags and code are compared only where ok is true, so refused rows leave them out. The rows
    // pin down one difference between the classes: an error is read without integrity, as a client
    // has no realm to sign with before the first challenge, while a success needs a valid one.
    // They also fix the longest realm accepted at 763 bytes.
    struct Case {
        const char* what;
        Bytes m;
        const char* password;
        bool ok;
        uint32 flags = 0;
        unsigned code = 0;
    } cases[] = {
        {"401 challenge", response(TURN_ALLOCATE_ERROR, t, {error401, realm, nonce}), nullptr, true,
         TURN_RES_ERROR | TURN_RES_ERROR_CODE | TURN_RES_REALM | TURN_RES_NONCE, 0x0401},
        {"error without attributes", response(TURN_ALLOCATE_ERROR, t, {}), "secret", true, TURN_RES_ERROR, 0},
        {"short ERROR-CODE is skipped", response(TURN_ALLOCATE_ERROR, t, {shortError}), "secret", true,
         TURN_RES_ERROR, 0},
        {"success with integrity", response(TURN_ALLOCATE_RESPONSE, t, {relayedV4, lifetime, realm}, key), "secret",
         true, TURN_RES_RELAYED | TURN_RES_LIFETIME | TURN_RES_REALM, 0},
        {"success, integrity under the realm known before",
         response(TURN_ALLOCATE_RESPONSE, t, {relayedV4}, oldKey), "secret", true, TURN_RES_RELAYED, 0},
        {"success without attributes", response(TURN_ALLOCATE_RESPONSE, t, {}), "secret", false},
        {"success without integrity", response(TURN_ALLOCATE_RESPONSE, t, {relayedV4, lifetime}), "secret", false},
        {"success under another password", response(TURN_ALLOCATE_RESPONSE, t, {relayedV4}, key), "wrong", false},
        {"success without relayed address", response(TURN_ALLOCATE_RESPONSE, t, {lifetime}, key), "secret", false},
        {"relayed address after the integrity",
         response(TURN_ALLOCATE_RESPONSE, t, {lifetime}, key, {relayedV4}), "secret", false},
        {"attribute overruns", [&] {
             Bytes m = response(TURN_ALLOCATE_RESPONSE, t, {relayedV4}, key);
             // Offset 22 is the length of the first attribute, after the 20-byte header and its
             // 2-byte type. The whole message has 20 + 12 + 24 = 56 bytes, so 300 runs past its
             // end.
             put16(m.data() + 22, 300);
             return m;
         }(), "secret", false},
        {"overlong realm", response(TURN_ALLOCATE_ERROR, t, {error401, text_attribute(TURN_ATTR_REALM, std::string(764, 'x'))}),
         nullptr, false},
        {"realm of 763 bytes", response(TURN_ALLOCATE_ERROR, t, {error401, text_attribute(TURN_ATTR_REALM, std::string(763, 'x'))}),
         nullptr, true, TURN_RES_ERROR | TURN_RES_ERROR_CODE | TURN_RES_REALM, 0x0401},
        {"overlong nonce", response(TURN_ALLOCATE_ERROR, t, {error401, text_attribute(TURN_ATTR_NONCE, std::string(800, 'x'))}),
         nullptr, false},
        {"wrong method", response(TURN_REFRESH_RESPONSE, t, {relayedV4}, key), "secret", false},
        {"wrong transaction", [&] {
             Bytes m = response(TURN_ALLOCATE_RESPONSE, t, {relayedV4}, key);
             // Byte 12 lies in the transaction ID, after the type, length and cookie.
             m[12] ^= 1;
             return m;
         }(), "secret", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a;
        // Serves twice: as the realm for the key when the message has none, and as a marker that
        // shows whether a refused message touched the outs.
        a.realm = strdup("old.test");
        EXPECT_EQ(a.allocate(c.m, "alice", c.password, t), c.ok);
        if (c.ok) {
            EXPECT_EQ(a.flags, c.flags);
            EXPECT_EQ(a.code, c.code);
        }
        if (c.ok && (c.flags & TURN_RES_REALM)) {
            // Only a change is asked for, because the accepted rows carry different realms, one of
            // them 763 bytes long.
            EXPECT_NE(std::string(a.realm), "old.test");
        }
        else {
            EXPECT_STREQ(a.realm, "old.test");    // a refused message changes nothing
        }
        if (c.ok && (c.flags & TURN_RES_RELAYED)) {
            EXPECT_EQ(text(a.relayed), "192.0.2.15");
            EXPECT_EQ(a.relayedPort, 49152);
        }
    }

    // Refresh and ChannelBind: the same rules without the relayed address.
    Answer r;
    r.realm = strdup("realm.test");
    // The message has no realm attribute, so the key comes from the one seeded above, and the same
    // body without integrity is refused below.
    EXPECT_TRUE(r.refresh(response(TURN_REFRESH_RESPONSE, t, {lifetime}, key), "alice", "secret", t));
    EXPECT_EQ(r.lifetime, 600u);
    EXPECT_FALSE(r.refresh(response(TURN_REFRESH_RESPONSE, t, {lifetime}), "alice", "secret", t));
    uint8 bound[16];
    memcpy(bound, t, 16);
    // Positions 14 and 15 of the field are bytes 18 and 19 of the message, where a ChannelBind
    // carries its channel. The answer is built with bound but read against t, so the reader has to
    // compare the first 14 bytes only.
    bound[14] = 0x40;
    bound[15] = 0x01;
    Answer c;
    c.realm = strdup("realm.test");
    // No attribute besides the integrity is required here, since the channel comes from the
    // header.
    EXPECT_TRUE(c.bind(response(TURN_CHANNEL_BIND_RESPONSE, bound, {}, key), "alice", "secret", t));
    EXPECT_EQ(c.channel, 0x4001);
    EXPECT_FALSE(c.bind(response(TURN_CHANNEL_BIND_RESPONSE, bound, {}), "alice", "secret", t));
}

// ---------------------------------------------------------------------------
// Against coturn in a user and network namespace of the test's own.

constexpr const char* SERVER = "10.99.0.1";
// Both addresses are put on the loopback device of the test's namespace, so client and server need
// no link between them.
constexpr const char* CLIENT = "10.99.0.2";
// The turnserver options and the search in waitForServer spell this port and the server's address
// out again; all of them have to change together.
constexpr uint16 SERVER_PORT = 3478;
constexpr const char* USER = "alice";
constexpr const char* PASSWORD = "wonderland";
constexpr const char* REALM = "ordalis.test";

// A plain UDP socket towards the server.
struct UdpClient {
    int fd = -1;
    sockaddr_in server = {};
    UdpClient()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, CLIENT, &local.sin_addr);
        // Fixes the source address, which the server reports back as the mapped address and the
        // scenario compares with CLIENT. The port is left at 0 for the kernel to choose.
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        server.sin_family = AF_INET;
        server.sin_port = htons(SERVER_PORT);
        inet_pton(AF_INET, SERVER, &server.sin_addr);
    }
    ~UdpClient() { close(fd); }
    // Sends and waits for the answer with the request's transaction (the
    // first 14 bytes, so ChannelBind answers match too), sending again
    // every second.
    Bytes exchange(const Bytes& request)
    {
        // Up to ten sends. After each one packets are read until a second passes without any, so a
        // late answer to an earlier send is still accepted, as the repeated request has the same
        // transaction.
        for (int attempt = 0; attempt < 10; attempt++) {
            sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
            pollfd pfd = {fd, POLLIN, 0};
            while (poll(&pfd, 1, 1000) > 0) {
                uint8 buf[2048];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                // The check for 20 bytes comes first, so that the comparison stays within what was
                // received. Anything else is dropped and the wait goes on.
                if (n >= 20 && memcmp(buf + 4, request.data() + 4, 14) == 0) return Bytes(buf, buf + n);
            }
        }
        // Nothing came. The empty message then goes to a reader, whose refusal is recorded as a
        // failed check.
        return {};
    }
};

bool waitForServer(pid_t server, int timeoutMs)
{
    // 10.99.0.1:3478 as /proc/net/udp shows it.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        int status;
        // Ends the wait early when the server has exited, for example with 127 because exec
        // failed, instead of using up the whole timeout.
        if (waitpid(server, &status, WNOHANG) == server) return false;
        // The kernel prints the address as one 32-bit number in host order, so on a little-endian
        // machine its four bytes appear reversed; the port is plain hex, 3478 being 0D96.
        if (stun_test::run("cat /proc/net/udp").find("0100630A:0D96") != std::string::npos) return true;
        usleep(20000);
    }
    return false;
}

// Needs a std::string named failures in the enclosing scope. It records the text and carries on,
// so one run can report several failures, and what is evaluated only when the condition is false.
#define CHILD_EXPECT(cond, what)                          \
    do {                                                  \
        if (!(cond)) failures += std::string(what) + "; "; \
    } while (0)

// Starts turnserver in a child, waits for its socket, runs the exchange, then stops and reaps it.
// Returns an empty string when each check held, otherwise the failed checks followed by the end of
// the server's log.
std::string coturnScenario(const std::string& dir)
{
    // Given to the server with -c, so its settings come from the command line below.
    stun_test::writefile(dir + "/turnserver.conf", "");
    pid_t server = fork();
    if (server == 0) {
        int log = open((dir + "/turnserver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both output streams go to the log file, which together with --log-file=stdout puts the
        // server's messages where the failure report reads them.
        dup2(log, 1);
        dup2(log, 2);
        std::string user = std::string("--user=") + USER + ":" + PASSWORD;
        std::string realm = std::string("--realm=") + REALM;
        std::string conf = dir + "/turnserver.conf";
        std::string db = "--userdb=" + dir + "/turndb";
        std::string pidfile = "--pidfile=" + dir + "/turnserver.pid";
        // The port range given here is the one the relayed port is checked against later. The list
        // must end in a pointer-typed null, because a plain 0 would pass through the variable
        // arguments as an int.
        execlp("turnserver", "turnserver", "-c", conf.c_str(), "--listening-ip=10.99.0.1", "--listening-port=3478",
               "--relay-ip=10.99.0.1", "--min-port=49152", "--max-port=49300", "--lt-cred-mech", user.c_str(),
               realm.c_str(), "--no-tls", "--no-dtls", "--no-cli", "--log-file=stdout", db.c_str(), pidfile.c_str(),
               static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit skips the exit handlers and stream buffers inherited
        // from the test process, which would otherwise run or be written twice.
        _exit(127);
    }
    if (server < 0) return "fork() failed";
    std::string failures;
    if (!waitForServer(server, 30000)) {
        failures = "turnserver did not come up: " + stun_test::run("tail -20 " + dir + "/turnserver.log");
    }
    else {
        UdpClient client;
        uint8 t[16];
        unsigned n = 0;
        // The top byte is the requested transport, 17 for UDP, as in RequestsAsWritten.
        const uint32 flags = (17u << 24) | TURN_REQ_LIFETIME;

        // Allocate without credentials: 401 with realm and nonce.
        newTransaction(t);
        // Lives to the end of the scenario: its nonce goes into all the later requests.
        Answer a;
        Bytes answer = client.exchange(take(writeAllocateRequest(t, USER, nullptr, nullptr, nullptr, flags, 600,
                                                                 nullptr, &n), n));
        CHILD_EXPECT(a.allocate(answer, USER, PASSWORD, t), "401 answer not read");
        CHILD_EXPECT(a.flags & TURN_RES_ERROR, "first Allocate not refused");
        CHILD_EXPECT(a.code == 0x0401, "first Allocate not answered with 401");
        CHILD_EXPECT(a.realm && std::string(a.realm) == REALM, "realm not taken from the 401");
        CHILD_EXPECT(a.nonce && *a.nonce, "nonce not taken from the 401");

        // With credentials: coturn accepts our integrity, we accept its.
        newTransaction(t);
        Bytes request = take(writeAllocateRequest(t, USER, PASSWORD, a.realm, a.nonce, flags, 600, nullptr, &n), n);
        Bytes allocated = client.exchange(request);
        Answer b;
        // The success need not repeat the realm, and without it the key for checking the integrity
        // could not be derived.
        b.realm = strdup(a.realm);
        CHILD_EXPECT(b.allocate(allocated, USER, PASSWORD, t), "Allocate success not accepted");
        CHILD_EXPECT(!(b.flags & TURN_RES_ERROR), "Allocate with credentials refused: code " + std::to_string(b.code));
        CHILD_EXPECT((b.flags & (TURN_RES_RELAYED | TURN_RES_MAPPED | TURN_RES_LIFETIME)) ==
                         (TURN_RES_RELAYED | TURN_RES_MAPPED | TURN_RES_LIFETIME),
                     "Allocate success lacks relayed, mapped or lifetime");
        CHILD_EXPECT(text(b.relayed) == SERVER && b.relayedPort >= 49152 && b.relayedPort <= 49300,
                     "relayed address " + text(b.relayed) + ":" + std::to_string(b.relayedPort));
        CHILD_EXPECT(text(b.mapped) == CLIENT, "mapped address " + text(b.mapped));
        CHILD_EXPECT(b.lifetime == 600, "lifetime " + std::to_string(b.lifetime));

        // coturn's answer with one integrity byte flipped, or under another
        // password, is refused.
        Bytes flipped = allocated;
        Answer c;
        if (flipped.size() > 40) {
            // Walks the attributes from the end of the header. Asking for 24 bytes at pos
            // guarantees that a whole integrity attribute fits there before it is changed.
            for (unsigned pos = 20; pos + 24 <= flipped.size();) {
                uint16 type = get16(flipped.data() + pos), len = get16(flipped.data() + pos + 2);
                if (type == ATTR_MESSAGE_INTEGRITY) {
                    // Four bytes of attribute header and then the seventh byte of the MAC, so only
                    // the MAC changes and the structure stays valid.
                    flipped[pos + 10] ^= 0x01;
                    break;
                }
                // Steps over the value with its padding: a length of 10 advances by 4 + 12 = 16.
                pos += 4 + ((len + 3) & ~3u);
            }
        }
        CHILD_EXPECT(!c.allocate(flipped, USER, PASSWORD, t), "flipped integrity byte accepted");
        CHILD_EXPECT(!c.allocate(allocated, USER, "other", t), "answer accepted under another password");

        // The same answer rebuilt without its relayed address, under a
        // correct integrity, is refused; rebuilt with it, accepted.
        uint8 key[16];
        longTermKey(USER, REALM, PASSWORD, key);
        std::vector<Bytes> kept, withRelayed;
        for (unsigned pos = 20; pos + 4 <= allocated.size();) {
            uint16 type = get16(allocated.data() + pos), len = get16(allocated.data() + pos + 2);
            unsigned size = 4 + ((len + 3) & ~3u);
            // Stops at the integrity because response computes a new one; whatever follows it is
            // left out. An attribute reaching past the end stops the copy as well.
            if (type == ATTR_MESSAGE_INTEGRITY || pos + size > allocated.size()) break;
            Bytes attr(allocated.begin() + pos, allocated.begin() + pos + size);
            withRelayed.push_back(attr);
            if (type != TURN_ATTR_XOR_RELAYED_ADDRESS) kept.push_back(attr);
            pos += size;
        }
        Answer d, e;
        d.realm = strdup(REALM);
        e.realm = strdup(REALM);
        // The control for the check after it: once the rebuilt answer is accepted with its
        // address, the refusal of the other can only come from the missing address.
        CHILD_EXPECT(d.allocate(response(TURN_ALLOCATE_RESPONSE, t, withRelayed, key), USER, PASSWORD, t),
                     "rebuilt answer refused");
        CHILD_EXPECT(!e.allocate(response(TURN_ALLOCATE_RESPONSE, t, kept, key), USER, PASSWORD, t),
                     "answer without relayed address accepted");

        // Refresh.
        newTransaction(t);
        Answer r;
        r.realm = strdup(b.realm);
        Bytes refreshed = client.exchange(take(writeRefreshRequest(t, USER, PASSWORD, b.realm, a.nonce,
                                                                   TURN_REQ_LIFETIME, 1200, &n), n));
        CHILD_EXPECT(r.refresh(refreshed, USER, PASSWORD, t), "Refresh answer not accepted");
        CHILD_EXPECT(!(r.flags & TURN_RES_ERROR), "Refresh refused: code " + std::to_string(r.code));
        CHILD_EXPECT(r.lifetime == 1200, "Refresh lifetime " + std::to_string(r.lifetime));

        // Our request with a flipped integrity byte: coturn answers 401.
        newTransaction(t);
        Bytes bad = take(writeRefreshRequest(t, USER, PASSWORD, b.realm, a.nonce, TURN_REQ_LIFETIME, 300, &n), n);
        // The MAC fills the last 20 bytes, so n - 5 falls inside it and the request stays well
        // formed.
        bad[n - 5] ^= 0x01;
        Answer f;
        f.realm = strdup(REALM);
        // The reader has to return true here, as a refusal by the server is still a readable
        // answer; the flags and code tell that it is an error.
        CHILD_EXPECT(f.refresh(client.exchange(bad), USER, PASSWORD, t), "answer to a forged Refresh not read");
        CHILD_EXPECT((f.flags & TURN_RES_ERROR) && f.code == 0x0401,
                     "forged Refresh not refused with 401: code " + std::to_string(f.code));

        // ChannelBind: the answer names the channel.
        newTransaction(t);
        // No interface has this address. Only the binding is tested and nothing is sent to the
        // peer.
        IPaddr peer = ip_address_from_text("10.99.0.3");
        Answer cb;
        cb.realm = strdup(REALM);
        Bytes boundAnswer = client.exchange(
            take(writeChannelBindRequest(t, USER, PASSWORD, REALM, a.nonce, 0x4001, &peer, 5000, &n), n));
        CHILD_EXPECT(cb.bind(boundAnswer, USER, PASSWORD, t), "ChannelBind answer not accepted");
        CHILD_EXPECT(!(cb.flags & TURN_RES_ERROR), "ChannelBind refused: code " + std::to_string(cb.code));
        CHILD_EXPECT(cb.channel == 0x4001, "ChannelBind channel " + std::to_string(cb.channel));

        // Release.
        newTransaction(t);
        // A Refresh with lifetime 0 deletes the allocation, so it comes last; the binding above
        // needs the allocation alive.
        Answer rel;
        rel.realm = strdup(REALM);
        CHILD_EXPECT(rel.refresh(client.exchange(take(writeRefreshRequest(t, USER, PASSWORD, REALM, a.nonce,
                                                                          TURN_REQ_LIFETIME, 0, &n), n)),
                                 USER, PASSWORD, t) &&
                         !(rel.flags & TURN_RES_ERROR),
                     "release refused");
    }
    kill(server, SIGTERM);
    int status;
    // Waiting for the exit leaves no zombie, and makes the log complete before its end is read and
    // before the caller removes the directory.
    waitpid(server, &status, 0);
    if (!failures.empty()) failures += "\nturnserver log:\n" + stun_test::run("tail -30 " + dir + "/turnserver.log");
    return failures;
}

TEST(TurnMessage, AgainstCoturn)
{
    if (system("command -v turnserver >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    std::string dir = stun_test::tempdir();
    // The command gives the namespace both addresses before the scenario runs. The result is the
    // scenario's string, or one starting with SKIP: when the test cannot be run here.
    std::string result = netns::run(std::string("ip addr add ") + SERVER + "/32 dev lo && ip addr add " + CLIENT +
                                        "/32 dev lo",
                                    [&] { return coturnScenario(dir); });
    // Comes before the checks because GTEST_SKIP returns from the test, which would leave the
    // directory behind.
    stun_test::removedir(dir);
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}
