/*
 * Tests the TURN client at two levels. The first tests drive a Turn object by hand through a
 * recording user: they fire its timer and feed it constructed answers, so no server is needed. The
 * others run a whole media channel, in all but one case against a real coturn server, inside a
 * network namespace, with optional helpers for the echoing peer and the HTTP proxy. Those
 * scenarios report by string: an empty result is a pass, and any other text is the failure message
 * or a reason to skip.
 */
#include "media/ice/turn.h"

#include <gtest/gtest.h>

#include <memory>

#include "ice_harness.h"
#include "media/ice/turn_message.h"
#include "netns.h"

using harness::Channel;
using harness::Scenario;

namespace {

constexpr const char* SERVER = "10.99.0.1";
constexpr const char* CLIENT = "10.99.0.2";
constexpr const char* PEER = "10.99.0.3";
constexpr const char* PROXY = "10.99.0.4";
// Shell command that prepares the namespace. All four parties live on the loopback device, each
// with its own address, so they can be told apart without a real network.
const char* const SETUP =
    "ip addr add 10.99.0.1/32 dev lo && ip addr add 10.99.0.2/32 dev lo && ip addr add 10.99.0.3/32 dev lo && "
    "ip addr add 10.99.0.4/32 dev lo";

// A user that only records, for the client on its own.
struct Recorder : TurnUser {
    // Copies of the messages in the order sent. The tests count them and also take the last one as
    // the request to answer.
    std::vector<std::vector<uint8>> sent;
    // timerMs is the delay last asked for and goes back to 0 when the timer is stopped. failedCode
    // stays 0 until a failure is reported.
    unsigned timerMs = 0, failedCode = 0, allocatedCount = 0;
    std::string failedText;
    void TurnSend(void*, const uint8* d, unsigned n) override { sent.emplace_back(d, d + n); }
    void TurnTimerStart(void*, unsigned ms) override { timerMs = ms; }
    void TurnTimerStop(void*) override { timerMs = 0; }
    void TurnAllocated(void*) override { allocatedCount++; }
    void TurnReleased(void*) override {}
    void turnFailed(void*, unsigned code, const char* text) override
    {
        failedCode = code;
        failedText = text;
    }
};

// A result of 0 means that the frame is not complete yet; otherwise it is the number of bytes to
// take off the stream. ChannelData is a 4-byte header plus data, padded to 4 over TCP: length 5
// gives 4 + 5 = 9, so 12. A STUN message is 20 bytes plus its length field: the one with length 8
// needs 28 and only 8 have arrived.
TEST(TurnClient, TcpFraming)
{
    struct Case {
        std::vector<uint8> bytes;
        unsigned expected;
    } cases[] = {
        {{0x40, 0x00, 0x00}, 0},                                   // fewer than 4 bytes
        {{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, 0},              // padding still missing
        {{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}, 12},    // ChannelData padded to 4
        {{0x7f, 0xff, 0x00, 0x00, 9}, 4},                          // empty ChannelData, more behind it
        {std::vector<uint8>(20, 0), 20},                           // STUN header alone
        {{0x01, 0x01, 0x00, 0x08, 0, 0, 0, 0}, 0},                 // STUN body missing
        {{0x80, 0x00, 0xff, 0xff}, 0},                             // longer than any buffer: never complete
    };
    for (const Case& c : cases)
        EXPECT_EQ(Turn::tcpFrameLength(c.bytes.data(), unsigned(c.bytes.size())), c.expected);
}

TEST(TurnClient, DataBeforeAllocationWaitsAndBindFails)
{
    Recorder user;
    Turn turn(nullptr, harness::silentLog(), &user, nullptr, 0);
    IPaddr peer = IPaddr::FromV4(10, 0, 0, 9);
    // Binding a channel is refused both before the allocation is started and, further down, while
    // it is still pending.
    EXPECT_FALSE(turn.bind(&peer, 5000));
    turn.startAllocation(TURN_START_RTP);
    ASSERT_EQ(user.sent.size(), 2u);   // a new request over UDP leaves twice
    EXPECT_EQ(user.timerMs, 100u);
    EXPECT_FALSE(turn.bind(&peer, 5000));
    const uint8 data[] = "early";
    turn.stunSend(data, 5, &peer, 5000);
    // The payload must not leave before there is an allocation to carry it, so the count stays at
    // the two copies of the request.
    EXPECT_EQ(user.sent.size(), 2u);   // kept, not sent
    // Retransmissions leave once; the fourth fails the allocation.
    for (int i = 0; i < 5 && !user.failedCode; i++) turn.TimerOnTimeout();
    // Two copies of the first request and four single retransmissions. The early payload would
    // show here as an extra message.
    EXPECT_EQ(user.sent.size(), 6u);
    EXPECT_EQ(user.failedCode, 1u);
    EXPECT_EQ(user.failedText, "Allocation failed");
    EXPECT_EQ(turn.state(), TURN_IDLE);
}

// A 300 is followed once, to a server of the same family; a second fails.
TEST(TurnClient, AlternateServerFollowedOnce)
{
    Recorder user;
    Turn turn(nullptr, harness::silentLog(), &user, nullptr, 0);
    // Set by hand because no server was passed in. The answers below claim to come from this
    // address and port.
    turn.serverAddr = IPaddr::FromV4(10, 0, 0, 1);
    turn.serverPort = 3478;
    turn.startAllocation(TURN_START_RTP);
    // Builds an Allocate error answer to the latest request. It reads the request and the server
    // address at the time of the call, so the second answer matches the request sent to the new
    // server and appears to come from there.
    auto answer300 = [&](const IPaddr& alt, uint16 port) {
        const std::vector<uint8>& req = user.sent.back();
        uint8 m[64] = {};
        IceStun::put16(m, TURN_ALLOCATE_ERROR);
        // Copies the magic cookie and the transaction ID, bytes 4 to 19. A STUN client pairs an
        // answer with its request by that ID.
        memcpy(m + 4, req.data() + 4, 16);
        unsigned pos = 20;
        // The error code is split into hundreds and remainder: 3 and 0 make 300. The reason text
        // follows.
        uint8 code[8] = {0, 0, 3, 0, 'T', 'r', 'y', ' '};
        pos = IceStun::putAttribute(m, pos, IceStun::ATTR_ERROR_CODE, code, 8);
        // Family 1 is IPv4. The port is in network order and, unlike in the XOR address
        // attributes, is sent plain.
        uint8 a[8] = {0, 1, uint8(port >> 8), uint8(port)};
        memcpy(a + 4, alt.V4(), 4);
        pos = IceStun::putAttribute(m, pos, TURN_ATTR_ALTERNATE_SERVER, a, 8);
        // Filled in last, when the size is known. The length leaves out the 20-byte header: two
        // attributes of 4 + 8 bytes end at 44, so it is 24.
        IceStun::put16(m + 2, uint16(pos - 20));
        turn.iceTurnRecv(nullptr, &turn.serverAddr, turn.serverPort, &turn.serverAddr, 1, m, pos);
    };
    answer300(IPaddr::FromV4(10, 0, 0, 7), 3479);
    // The first redirect is no failure. The client has taken over the new address and port and
    // goes on from there.
    EXPECT_EQ(user.failedCode, 0u);
    EXPECT_EQ(harness::text(turn.serverAddr), "10.0.0.7");
    EXPECT_EQ(turn.serverPort, 3479);
    answer300(IPaddr::FromV4(10, 0, 0, 8), 3480);
    // The code is reported with the hundreds in the high byte, so 300 arrives as 0x0300.
    EXPECT_EQ(user.failedCode, 0x0300u);
    EXPECT_EQ(turn.state(), TURN_IDLE);
}

// Adds the end of the server log to the message, because the directory that holds the log is
// removed before the result is shown. Pass no server when none was started.
std::string fail(const std::string& what, const netns::Coturn* coturn = nullptr)
{
    std::string s = what;
    if (coturn) s += "\ncoturn log:\n" + stun_test::run("tail -40 " + coturn->log);
    return s;
}

bool contains(const std::string& s, const char* what)
{
    return s.find(what) != std::string::npos;
}

// Allocation, channel bind, ChannelData to turnutils_peer and back, the
// refresh round and the release, over UDP, TCP or a proxy tunnel.
std::string allocationScenario(const std::string& dir, int transport)
{
    // transport 0 is UDP, 1 is TCP and 2 is TCP through the proxy. The helper processes must be
    // listening before the client starts, and each early return stops those already spawned.
    netns::Coturn coturn;
    if (!coturn.start(dir, SERVER)) return fail("turnserver did not come up", &coturn);
    pid_t peer = netns::spawn({"turnutils_peer", "-L", PEER, "-p", "3480"}, dir + "/peer.log");
    // Stays -1 without a proxy, and the calls of netns::stop below receive it like that.
    pid_t proxy = -1;
    if (transport == 2) {
        // The proxy may open tunnels only to port 3478, the TURN port, and serves only clients
        // from the test network.
        stun_test::writefile(dir + "/tinyproxy.conf", std::string("Port 8888\nListen ") + PROXY +
                                                          "\nTimeout 60\nConnectPort 3478\nAllow 10.99.0.0/24\n"
                                                          "LogLevel Info\nLogFile \"" + dir + "/tinyproxy.log\"\n");
        proxy = netns::spawn({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/tinyproxy.out");
        if (!netns::waitListening("tcp", PROXY, 8888, proxy, 30000)) {
            netns::stop(proxy);
            netns::stop(peer);
            return fail("tinyproxy did not come up: " + stun_test::run("cat " + dir + "/tinyproxy.out"));
        }
    }
    if (!netns::waitListening("udp", PEER, 3480, peer, 30000)) {
        netns::stop(proxy);
        netns::stop(peer);
        return "turnutils_peer did not come up";
    }
    std::string failures;
    {
        // The multiplexer is created before the channel and the scenario, so it is destroyed after
        // them. The block ends before the server log is read.
        std::unique_ptr<IIoMux> iomux(IIoMux::Create(true, 0));
        Channel::Config cfg;
        cfg.ip = CLIENT;
        cfg.rtcpMux = true;
        cfg.turnServer = SERVER;
        cfg.turnTcp = transport != 0;
        cfg.proxy = transport == 2 ? PROXY : nullptr;
        Channel ch(iomux.get(), cfg);
        IPaddr peerAddr = ip_address_from_text(PEER);
        const std::string payload = "ordalis relay payload";
        uint64_t boundAt = 0;
        Scenario s(iomux.get());
        // Steps that act return true at once; steps that wait return their condition.
        s.add("start", [&] { ch.start(); return true; });
        std::string relayed;
        s.add("allocated", [&] {
            // Taken down as text now, since the check comes only after the allocation has been
            // released.
            relayed = harness::text(ch.turnRtp->relayedAddr);
            // A reported failure also ends this wait, as it does the next ones up to the refresh.
            // The run then moves on and the failure is added to the text below.
            return ch.allocated == 1 || ch.failures;
        });
        s.add("bind", [&] {
            if (ch.failures) return true;
            if (!ch.turnRtp->bind(&peerAddr, 3480)) failures += "bind refused; ";
            return true;
        });
        s.add("bound", [&] {
            // Overwritten each time the condition is tested, so it ends up as the time at which
            // the bound state was first seen.
            boundAt = harness::nowMs();
            return ch.failures || ch.turnRtp->state() == TURN_BOUND;
        });
        s.add("send", [&] {
            ch.turnRtp->stunSend(reinterpret_cast<const uint8*>(payload.data()), unsigned(payload.size()), &peerAddr,
                                 3480);
            return true;
        });
        s.add("echo", [&] { return ch.failures || !ch.relayData.empty(); });
        // One refresh round completes after 5 s.
        s.add("refreshed", [&] {
            // Allows half a second beyond the 5 s. The state has to be bound again by then, so a
            // refresh still under way does not count.
            return ch.failures || (harness::nowMs() > boundAt + 5500 && ch.turnRtp->state() == TURN_BOUND);
        });
        s.add("release", [&] { ch.turnRtp->releaseAllocation(); return true; });
        s.add("released", [&] { return ch.released > 0; });
        std::string r = s.run(30000);
        if (!r.empty()) failures += r + "; ";
        if (ch.failures) failures += "turnFailed " + std::to_string(ch.failCode) + " " + ch.failText + "; ";
        if (ch.relayData.empty() ||
            std::string(ch.relayData[0].begin(), ch.relayData[0].end()) != payload)
            failures += "ChannelData did not come back; ";
        // The server relays on its own address, so the relayed address must equal SERVER.
        if (relayed != SERVER) failures += "relayed address " + relayed + "; ";
    }
    // coturn saw every step.
    std::string log = coturn.logText();
    // Looks at the exchange from the server's side. The last text stands for the release: in TURN,
    // a Refresh with lifetime 0 deletes the allocation.
    for (const char* what : {"ALLOCATE processed, success", "CHANNEL_BIND processed, success",
                             "REFRESH processed, success", "lifetime=0"}) {
        if (!contains(log, what)) failures += std::string("coturn log lacks \"") + what + "\"; ";
    }
    netns::stop(proxy);
    netns::stop(peer);
    if (!failures.empty()) return fail(failures, &coturn);
    return "";
}

// which selects the failure: 0 is a wrong password, 1 is no server at all, 2 is a TCP server
// killed after the allocation succeeded. It also indexes the expected codes and texts.
std::string failureScenario(const std::string& dir, int which)
{
    netns::Coturn coturn;
    if (which != 1 && !coturn.start(dir, SERVER)) return fail("turnserver did not come up", &coturn);
    std::string failures;
    std::unique_ptr<IIoMux> iomux(IIoMux::Create(true, 0));
    Channel::Config cfg;
    cfg.ip = CLIENT;
    cfg.rtcpMux = true;
    cfg.turnServer = SERVER;
    if (which == 0) cfg.turnPassword = "wrong";
    cfg.turnTcp = which == 2;
    Channel ch(iomux.get(), cfg);
    Scenario s(iomux.get());
    s.add("start", [&] { ch.start(); return true; });
    if (which == 2) {
        s.add("allocated", [&] { return ch.allocated == 1; });
        // SIGKILL gives the server no chance to end the session itself. The client can learn of it
        // only from its broken connection.
        s.add("kill", [&] { coturn.terminate(SIGKILL); return true; });
    }
    s.add("failed", [&] { return ch.failures > 0; });
    std::string r = s.run(20000);
    if (!r.empty()) failures += r + "; ";
    // 0x0401 is the server's 401 with the hundreds in the high byte. 1 is the same code that the
    // test without a server above gets when its retransmissions run out.
    static const unsigned codes[] = {0x0401, 1, 4};
    static const char* const texts[] = {"Unauthorized", "Allocation failed", "Abnormal shutdown"};
    if (ch.failCode != codes[which] || ch.failText != texts[which])
        failures += "turnFailed " + std::to_string(ch.failCode) + " \"" + ch.failText + "\"; ";
    // No answer: the Allocate left twice, then four retransmissions.
    if (which == 1 && ch.turnSends != 6) failures += "sends " + std::to_string(ch.turnSends) + "; ";
    // Gathering has to finish even when the relay fails, in each of the three cases.
    if (ch.initialized != true) failures += "gathering did not end; ";
    if (!failures.empty()) return fail(failures, which == 1 ? nullptr : &coturn);
    return "";
}

// Runs a scenario in its own namespace and turns its string into a gtest result: empty passes, a
// text starting with "SKIP:" skips, anything else fails and is printed.
void runInNamespace(const std::function<std::string(const std::string&)>& body)
{
    if (!netns::have("turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    std::string dir = stun_test::tempdir();
    std::string result = netns::run(SETUP, [&] { return body(dir); });
    // Has to come before the skip below, because GTEST_SKIP returns from the function.
    stun_test::removedir(dir);
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// The parameter is the transport number that allocationScenario takes.
class TurnClientCoturn : public ::testing::TestWithParam<int> {};

TEST_P(TurnClientCoturn, AllocateBindEchoRefreshRelease)
{
    int transport = GetParam();
    // Only the proxy run depends on tinyproxy, so the UDP and TCP runs still take place without
    // it.
    if (transport == 2 && !netns::have("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    if (!netns::have("turnutils_peer")) GTEST_SKIP() << "turnutils_peer (Debian package coturn) is not installed";
    runInNamespace([&](const std::string& dir) { return allocationScenario(dir, transport); });
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnClientCoturn, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& i) {
                             // Gives the runs readable names in place of indexes. gtest accepts
                             // only letters, digits and underscores here.
                             return std::string(i.param == 0 ? "Udp" : i.param == 1 ? "Tcp" : "TcpThroughProxy");
                         });

TEST(TurnClient, WrongPasswordGives401)
{
    runInNamespace([](const std::string& dir) { return failureScenario(dir, 0); });
}

// Also pins the number of messages sent: 2 + 4 = 6, as in the test with the hand-driven timer.
TEST(TurnClient, NoServerGivesAllocationFailed)
{
    runInNamespace([](const std::string& dir) { return failureScenario(dir, 1); });
}

// Needs TCP: over UDP there is no connection whose loss could report the dead server.
TEST(TurnClient, KilledTcpGivesAbnormalShutdown)
{
    runInNamespace([](const std::string& dir) { return failureScenario(dir, 2); });
}

}
