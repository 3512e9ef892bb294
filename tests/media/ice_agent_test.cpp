/*
 * Runs the ICE agent from ice.h through harness channels in network namespaces set up for each
 * case, against STUN and TURN servers, a second channel and the Python library aioice. A test
 * hands a body to runIn; the body builds the network, then the poll loop, the channels and a
 * Scenario of steps that are asked again until they return true. Steps go from start to gathered
 * and, where there is a peer, on to connect and connected; connect has to come after gathering
 * because it takes the other side's finished candidate table. Results travel as text: empty
 * passes, a "SKIP:" prefix skips, other text fails.
 */
#include "media/ice/ice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "ice_harness.h"
#include "netns.h"

using harness::Channel;
using harness::Scenario;

namespace {

const char* const SETUP =
    "ip addr add 10.99.0.1/32 dev lo && ip addr add 10.99.0.2/32 dev lo && ip addr add 10.99.0.3/32 dev lo && "
    "ip addr add 10.99.0.5/32 dev lo";

// The body gets a fresh temporary directory, which is removed only after netns::run has returned,
// so files such as server logs can be read inside the body but not by the caller. Whatever the
// caller needs from them has to be part of the returned string.
std::string runIn(const std::string& setup, const std::function<std::string(const std::string&)>& body)
{
    std::string dir = stun_test::tempdir();
    std::string result = netns::run(setup, [&] { return body(dir); });
    stun_test::removedir(dir);
    return result;
}

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body and not
// in the lambdas, which return strings. Inside a loop a skip therefore ends the whole test, while
// a failed EXPECT_EQ lets the next round run. A result shorter than five characters is fine, as
// compare stops at its end.
#define CHECK_RESULT(result)                                            \
    do {                                                                \
        std::string r_ = (result);                                      \
        if (r_.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << r_;         \
        EXPECT_EQ(r_, "");                                              \
    } while (0)

// Spacing of the gathering rounds, used to work out when the last request is due at the earliest.
constexpr uint64_t GATHER_ROUND_MS = 100;
// Our clock and the loop's count whole milliseconds, each truncated.
constexpr uint64_t CLOCK_ROUNDING_MS = 2;

// An unanswering STUN target gets the first request and then one per 100 ms
// round: 3 rounds, 18 with stunSlow; then gathering ends without it.
TEST(IceAgent, UnansweredStunTargetRounds)
{
    for (uint8_t slow : {0, 1}) {
        CHECK_RESULT(runIn(SETUP, [slow](const std::string&) {
            // Declared before the channel and the scenario, which get the bare pointer, so that it
            // is destroyed after them. The other tests keep the same order.
            std::unique_ptr<IIoMux> iomux(IIoMux::Create(true, 0));
            Channel::Config cfg;
            cfg.rtcpMux = true;
            cfg.stunSlow = slow;
            cfg.stun = {{"10.99.0.9", 3478}};
            Channel ch(iomux.get(), cfg);
            Scenario s(iomux.get());
            s.add("start", [&] { ch.start(); return true; });
            s.add("gathered", [&] { return ch.initialized; });
            // The start runs in the run's first timer pass, whose loop time is
            // this moment or later.
            const uint64_t runFrom = harness::nowMs();
            std::string failures = s.run(20000);
            // The first request plus the rounds: 1 + 3 = 4 normally and 1 + 18 = 19 with stunSlow.
            unsigned expected = slow ? 19 : 4;
            if (ch.sentTo("10.99.0.9", 3478) != expected)
                failures += "requests " + std::to_string(ch.sentTo("10.99.0.9", 3478)) + "; ";
            // The rounds are due 100 ms apart, timer to timer, from the loop
            // time of the start: a loaded loop runs each one late, the later
            // ones closer to the one before, but never the last one sooner.
            // Only that is bounded, never a gap as seen: a late first round
            // leaves the next ones less than 100 ms behind it.
            const uint64_t lastDue = runFrom + (expected - 1) * GATHER_ROUND_MS - CLOCK_ROUNDING_MS;
            // With 4 requests the last is due no sooner than 3 * 100 - 2 = 298 ms after runFrom,
            // with 19 no sooner than 18 * 100 - 2 = 1798 ms. The size test keeps back() off an
            // empty list; a wrong number of requests has already been reported above.
            if (ch.sent.size() > 2 && ch.sent.back().at < lastDue)
                failures += "last round " + std::to_string(ch.sent.back().at - runFrom) + " ms after the start; ";
            // The count is tested first, so entries[0] is looked at only when the table holds
            // exactly one entry.
            if (ch.localTable.count != 1 || ch.localTable.entries[0].type != ICE_HOST)
                failures += "table is not the host alone; ";
            return failures;
        }));
    }
}

// Answers from targets 1 and 3 close gathering early; the requests to 2 and
// 4 are not repeated.
TEST(IceAgent, AnsweredTargetsCloseGatheringEarly)
{
    if (!netns::have("turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    CHECK_RESULT(runIn(SETUP, [](const std::string& dir) {
        netns::Coturn stun1, stun3;
        if (!stun1.start(dir, "10.99.0.1")) return std::string("turnserver did not come up");
        std::string dir3 = dir + "/3";
        mkdir(dir3.c_str(), 0700);
        if (!stun3.start(dir3, "10.99.0.5")) return std::string("second turnserver did not come up");
        std::unique_ptr<IIoMux> iomux(IIoMux::Create(true, 0));
        Channel::Config cfg;
        cfg.rtcpMux = true;
        // Targets 2 and 4 share the silent address and differ only in the port, so their requests
        // are counted by port and added up.
        cfg.stun = {{"10.99.0.1", 3478}, {"10.99.0.9", 3478}, {"10.99.0.5", 3478}, {"10.99.0.9", 3479}};
        Channel ch(iomux.get(), cfg);
        uint64_t started = 0;
        Scenario s(iomux.get());
        s.add("start", [&] {
            started = harness::nowMs();
            ch.start();
            return true;
        });
        // Two silent targets asked through all rounds would get 2 * (1 + 3) = 8 requests, so fewer
        // than 8 shows that gathering ended before the last round.
        unsigned atGathered = 0;
        // The count is taken anew on each call, before initialized is returned. What stays in
        // atGathered is thus the count from the call that ended the step, and the comparison after
        // the run can tell if more requests followed.
        s.add("gathered", [&] {
            atGathered = ch.sentTo("10.99.0.9", 3478) + ch.sentTo("10.99.0.9", 3479);
            return ch.initialized;
        });
        // Waits five round lengths past the end of gathering, long enough for a request that is
        // still being repeated to show up in the count.
        s.add("a while", [&] { return harness::nowMs() > ch.gatheredAt + 500; });
        std::string failures = s.run(20000);
        // Before the last of the three rounds, and nothing more to 2 and 4.
        if (atGathered >= 8) failures += "gathering waited for all rounds; ";
        if (ch.sentTo("10.99.0.9", 3478) + ch.sentTo("10.99.0.9", 3479) != atGathered)
            failures += "unanswered targets asked after gathering; ";
        // Counts what was reported as found, not the entries of the table: one server-reflexive
        // candidate is expected from each of the two answering servers.
        unsigned srflx = 0;
        for (const std::string& f : ch.found)
            if (f.compare(0, 6, "SRFLX ") == 0) srflx++;
        if (srflx != 2) failures += "server-reflexive candidates found: " + std::to_string(srflx) + "; ";
        return failures;
    }));
}

// Behind a router that masquerades with nft, the server-reflexive candidate
// carries the router's address: client 10.98.0.2 -> router -> 10.97.0.2.
TEST(IceAgent, ServerReflexiveBehindNat)
{
    if (!netns::have("turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    if (!netns::have("nft") || !netns::have("nsenter")) GTEST_SKIP() << "nft (nftables) or nsenter is not installed";
    // The setup command does nothing here, because the links need the process ids of the hosts,
    // which exist only once the body has started them.
    CHECK_RESULT(runIn("true", [](const std::string& dir) {
        netns::Host client, server, keeper;
        if (!client.start() || !server.start() || !keeper.start(false))
            return std::string("SKIP: cannot make nested network namespaces");
        std::string c = std::to_string(client.pid), sv = std::to_string(server.pid);
        std::string router =
            "ip link add vc type veth peer name eth0 netns " + c + " && ip link add vs type veth peer name eth0 netns " +
            sv + " && ip addr add 10.98.0.1/24 dev vc && ip addr add 10.97.0.1/24 dev vs && ip link set vc up && "
            "ip link set vs up && echo 1 > /proc/sys/net/ipv4/ip_forward && nft add table ip nat && "
            "nft add chain ip nat post \\{ type nat hook postrouting priority 100 \\; \\} && "
            "nft add rule ip nat post oifname vs masquerade";
        if (system(router.c_str()) != 0) return std::string("SKIP: cannot set the router up (veth or nft refused)");
        if (!client.run("ip link set lo up && ip addr add 10.98.0.2/24 dev eth0 && ip link set eth0 up && "
                        "ip route add default via 10.98.0.1") ||
            !server.run("ip link set lo up && ip addr add 10.97.0.2/24 dev eth0 && ip link set eth0 up && "
                        "ip route add default via 10.97.0.1"))
            return std::string("cannot set the hosts up");
        netns::Coturn stun;
        if (!stun.start(dir, "10.97.0.2", 3478, server.pid)) return std::string("turnserver did not come up");
        // Comes after the router, the hosts and the server are set up, since the router commands
        // have to run in the outer namespace. The poll loop and the channel are made after this
        // point, so their sockets belong to the client.
        if (!client.enter()) return std::string("cannot enter the client's namespace");
        std::unique_ptr<IIoMux> iomux(IIoMux::Create(true, 0));
        Channel::Config cfg;
        cfg.ip = "10.98.0.2";
        cfg.rtcpMux = true;
        cfg.stun = {{"10.97.0.2", 3478}};
        Channel ch(iomux.get(), cfg);
        Scenario s(iomux.get());
        s.add("start", [&] { ch.start(); return true; });
        s.add("gathered", [&] { return ch.initialized; });
        std::string failures = s.run(20000);
        bool srflx = false;
        for (const std::string& f : ch.found)
            if (f.compare(0, 16, "SRFLX 10.97.0.1:") == 0 && f.find("base 10.98.0.2:40000") != std::string::npos)
                srflx = true;
        if (!srflx) {
            failures += "no server-reflexive candidate at the router's address:";
            for (const std::string& f : ch.found) failures += " [" + f + "]";
        }
        // The host candidate is expected in entry 0 and the server-reflexive one after it. The
        // count is checked first, so entry 1 is read only if it is there.
        if (ch.localTable.count != 2 || ch.localTable.entries[1].type != ICE_SRFLX)
            failures += "table lacks the server-reflexive entry; ";
        // The details are added only when something has failed already, since any text at all,
        // even a log excerpt, would turn a pass into a failure.
        if (!failures.empty())
            failures += "\nsent " + std::to_string(ch.sent.size()) + "\n" + stun_test::run("tail -5 " + stun.log) +
                        stun_test::run("ip -br addr");
        return failures;
    }));
}

// Two of our agents, both told to be controlling: one switches once.
TEST(IceAgent, BothControllingSettle)
{
    for (bool mux : {true, false}) {
        CHECK_RESULT(runIn(SETUP, [mux](const std::string&) {
            std::unique_ptr<IIoMux> iomux(IIoMux::Create(true, 0));
            Channel::Config ca, cb;
            ca.ip = "10.99.0.2";
            cb.ip = "10.99.0.3";
            cb.rtpPort = 42000;
            ca.rtcpMux = cb.rtcpMux = mux;
            Channel a(iomux.get(), ca), b(iomux.get(), cb);
            // b gets credentials of its own, set before start. Their lengths, 4 and 22 characters,
            // are the shortest that ICE allows for a user name fragment and a password.
            b.usr = "bbbb";
            b.pwd = "0123456789012345678901";
            Scenario s(iomux.get());
            s.add("start", [&] {
                a.start();
                b.start();
                return true;
            });
            // Each side is about to be given the other's localTable, so both have to be done
            // gathering, not just one.
            s.add("gathered", [&] { return a.initialized && b.initialized; });
            s.add("connect", [&] {
                a.connect(b.localTable, true);
                b.connect(a.localTable, true);
                return true;
            });
            s.add("connected", [&] { return a.connected && b.connected; });
            std::string failures = s.run(20000);
            if (!a.resultOk || !b.resultOk) failures += "no pair: " + a.result + " / " + b.result + "; ";
            // The form is local address:RTP,RTCP -> remote address:RTP,RTCP. With RTCP multiplexed
            // there is no second port and 0 stands in its place; otherwise RTCP uses the port
            // after RTP, 40001 and 42001.
            std::string expectA = mux ? "10.99.0.2:40000,0 -> 10.99.0.3:42000,0"
                                      : "10.99.0.2:40000,40001 -> 10.99.0.3:42000,42001";
            if (a.result != expectA) failures += "A selected " + a.result + "; ";
            if (a.resultControlling == b.resultControlling) failures += "roles did not settle; ";
            // None at all is allowed too. By the ICE rules the agent with the larger tie-breaker
            // answers a conflicting check with 487, but if the other one receives a check first,
            // it changes its role by itself and no error is sent.
            if (a.errorsSent + b.errorsSent > 1) failures += "more than one 487; ";
            return failures;
        }));
    }
}

// The relayed path between two turnOnly channels through coturn.
TEST(IceAgent, RelayOnly)
{
    if (!netns::have("turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    CHECK_RESULT(runIn(SETUP, [](const std::string& dir) {
        netns::Coturn coturn;
        if (!coturn.start(dir, "10.99.0.1")) return std::string("turnserver did not come up");
        netns::Capture capture;
        bool capturing = netns::have("tshark");
        // The capture is an extra that runs only where tshark is installed, but once chosen it has
        // to work. It starts before the channels do, so that the Allocate requests are part of it.
        if (capturing && !capture.start(dir)) return std::string("dumpcap did not start capturing");
        std::unique_ptr<IIoMux> iomux(IIoMux::Create(true, 0));
        Channel::Config ca, cb;
        ca.ip = "10.99.0.2";
        cb.ip = "10.99.0.3";
        cb.rtpPort = 42000;
        ca.turnOnly = cb.turnOnly = true;
        ca.turnServer = cb.turnServer = "10.99.0.1";
        Channel a(iomux.get(), ca), b(iomux.get(), cb);
        b.usr = "bbbb";
        b.pwd = "0123456789012345678901";
        Scenario s(iomux.get());
        s.add("start", [&] {
            a.start();
            b.start();
            return true;
        });
        s.add("gathered", [&] { return a.initialized && b.initialized; });
        s.add("connect", [&] {
            a.connect(b.localTable, true);
            b.connect(a.localTable, false);
            return true;
        });
        s.add("connected", [&] { return a.connected && b.connected; });
        std::string failures = s.run(30000);
        for (Channel* c : {&a, &b}) {
            if (c->localTable.count != 1 || c->localTable.entries[0].type != ICE_RELAY)
                failures += "table is not the relayed candidate alone; ";
            if (!c->resultOk || !c->resultTurn) failures += "not connected via TURN: " + c->result + "; ";
            if (c->result.compare(0, 10, "10.99.0.1:") != 0) failures += "local end " + c->result + "; ";
            for (const harness::Sent& m : c->sent)
                if (!m.turn) failures += "a check left outside the relay; ";
        }
        if (capturing) {
            // tshark decodes STUN, TURN and ChannelData, nothing malformed,
            // and no check goes between the two hosts directly.
            capture.stop();
            if (capture.count("_ws.malformed") != 0) failures += "malformed packets in the capture; ";
            if (capture.count("stun.type == 0x0003") == 0) failures += "no Allocate in the capture; ";
            if (capture.count("stun.type == 0x0009") == 0) failures += "no ChannelBind in the capture; ";
            if (capture.count("stun.channel") == 0) failures += "no ChannelData in the capture; ";
            if (capture.count("stun.type == 0x0001 && ip.dst != 10.99.0.1") != 0)
                failures += "a check outside the relay in the capture; ";
        }
        if (!failures.empty()) failures += "\n" + stun_test::run("tail -30 " + coturn.log);
        return failures;
    }));
}

// Two hosts without a route to each other (each knows only its own subnet)
// both reach coturn on the router, whose relayed addresses neither can reach
// directly: only the relayed pair can work, and it is reported via TURN.
TEST(IceAgent, RelayedPathBetweenUnroutedHosts)
{
    if (!netns::have("turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    CHECK_RESULT(runIn("true", [](const std::string& dir) {
        netns::Host ha, hb, keeper;
        if (!ha.start() || !hb.start() || !keeper.start(false))
            return std::string("SKIP: cannot make nested network namespaces");
        std::string router = "ip link add va type veth peer name eth0 netns " + std::to_string(ha.pid) +
                             " && ip link add vb type veth peer name eth0 netns " + std::to_string(hb.pid) +
                             " && ip addr add 10.98.0.1/24 dev va && ip addr add 10.97.0.1/24 dev vb && "
                             "ip link set va up && ip link set vb up && ip addr add 10.96.0.1/32 dev lo";
        if (system(router.c_str()) != 0) return std::string("SKIP: cannot set the router up (veth refused)");
        if (!ha.run("ip link set lo up && ip addr add 10.98.0.2/24 dev eth0 && ip link set eth0 up") ||
            !hb.run("ip link set lo up && ip addr add 10.97.0.2/24 dev eth0 && ip link set eth0 up"))
            return std::string("cannot set the hosts up");
        // coturn listens on both subnets and relays from an address of its own.
        netns::Coturn coturn;
        if (!coturn.start(dir, "10.98.0.1", 3478, 0, "10.96.0.1", "10.97.0.1"))
            return std::string("turnserver did not come up");
        Channel::Config ca, cb;
        ca.ip = "10.98.0.2";
        cb.ip = "10.97.0.2";
        cb.rtpPort = 42000;
        ca.turnServer = "10.98.0.1";
        cb.turnServer = "10.97.0.1";
        // Keeps a handle on the router's namespace, taken before the first enter(), as it is the
        // only way back for the setns call below.
        int home = open("/proc/self/ns/net", O_RDONLY);
        std::unique_ptr<IIoMux> iomux(IIoMux::Create(true, 0));
        // Each channel's sockets live in its host's namespace.
        if (!ha.enter()) return std::string("cannot enter host A");
        auto a = std::make_unique<Channel>(iomux.get(), ca);
        // A socket stays in the namespace in which it was created, wherever the process goes
        // later. So each channel is constructed right after entering its host, and one poll loop
        // can then serve both from the router's namespace, where start() and everything after it
        // run.
        if (!hb.enter()) return std::string("cannot enter host B");
        auto b = std::make_unique<Channel>(iomux.get(), cb);
        setns(home, CLONE_NEWNET);
        close(home);
        b->usr = "bbbb";
        b->pwd = "0123456789012345678901";
        Scenario s(iomux.get());
        s.add("start", [&] {
            a->start();
            b->start();
            return true;
        });
        s.add("gathered", [&] { return a->initialized && b->initialized; });
        s.add("connect", [&] {
            a->connect(b->localTable, true);
            b->connect(a->localTable, false);
            return true;
        });
        s.add("connected", [&] { return a->connected && b->connected; });
        std::string failures = s.run(30000);
        for (Channel* c : {a.get(), b.get()}) {
            bool relay = false;
            // turnOnly is not set here, so host candidates may be in the table as well and the
            // relayed one has to be looked for.
            for (unsigned i = 0; i < c->localTable.count; i++)
                if (c->localTable.entries[i].type == ICE_RELAY) relay = true;
            if (!relay) failures += "no relayed candidate; ";
            // Both ends of the pair must be relayed: the local end is checked at the start of the
            // text and the remote one after the arrow.
            if (!c->resultOk || !c->resultTurn || c->result.compare(0, 10, "10.96.0.1:") != 0 ||
                c->result.find("-> 10.96.0.1:") == std::string::npos)
                failures += "not the relayed pair via TURN: " + c->result + "; ";
        }
        if (!failures.empty()) failures += "\n" + stun_test::run("tail -30 " + coturn.log);
        return failures;
    }));
}

// ---------------------------------------------------------------------------
// Against aioice as the remote agent.

const char* const AIOICE_PEER = R"PY(
import asyncio, sys
import aioice

async def main():
    controlling = sys.argv[1] == "1"
    components = int(sys.argv[2])
    conn = aioice.Connection(ice_controlling=controlling, components=components, use_ipv6=False)
    if len(sys.argv) > 3:
        conn._tie_breaker = int(sys.argv[3])
    await conn.gather_candidates()
    print("CRED", conn.local_username, conn.local_password)
    for c in conn.local_candidates:
        print("CAND", c.component, c.host, c.port, c.priority)
    print("END", flush=True)
    loop = asyncio.get_event_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    _, conn.remote_username, conn.remote_password = line.split()
    while True:
        parts = (await loop.run_in_executor(None, sys.stdin.readline)).split()
        if not parts or parts[0] == "END":
            break
        _, comp, host, port, prio = parts
        await conn.add_remote_candidate(aioice.Candidate(foundation="1", component=int(comp), transport="udp",
                                                         priority=int(prio), host=host, port=int(port), type="host"))
    await conn.add_remote_candidate(None)
    try:
        await asyncio.wait_for(conn.connect(), 20)
    except Exception as e:
        print("FAILED", repr(e), flush=True)
        await loop.run_in_executor(None, sys.stdin.readline)
        return
    print("ROLE", 1 if conn.ice_controlling else 0, flush=True)
    for comp, pair in sorted(conn._nominated.items()):
        print("PAIR", comp, pair.local_candidate.host, pair.local_candidate.port, pair.remote_candidate.host,
              pair.remote_candidate.port, flush=True)
    print("DONE", flush=True)
    await loop.run_in_executor(None, sys.stdin.readline)
    await conn.close()

asyncio.run(main())
)PY";

// Runs a program with its standard input and output on pipes and reads its output line by line.
// The object owns both pipe ends and the process until its destructor, so it is used in place and
// not copied. A value of -1 means not opened or not started.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buffered;
    bool start(const std::vector<std::string>& args)
    {
        // a carries our text to the child's standard input, b its standard output back to us.
        int a[2], b[2];
        if (pipe(a) || pipe(b)) return false;
        // Empties the stdio buffers first, so that the fork does not copy output that is still
        // pending.
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(a[0], 0);
            dup2(b[1], 1);
            // If the child kept the write end of its own input open, it would never see the end of
            // that input after we close ours.
            close(a[1]);
            close(b[0]);
            std::vector<char*> argv;
            // execv wants pointers that are not const, ended by a null. They point into args,
            // which outlives the call.
            for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
            argv.push_back(nullptr);
            // execv does not search PATH, so args[0] has to be a full path. If it fails, _exit
            // leaves without running the exit handlers copied from the test process. start() still
            // returns true in the parent then; the failure shows as the end of the output in
            // line().
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent lets go of the child's ends. With b[1] still open here, read() would never
        // report the end of the output when the child exits.
        close(a[0]);
        close(b[1]);
        in = a[1];
        out = b[0];
        return pid > 0;
    }
    // One line, waiting at most ms; false at the end or on time-out.
    bool line(std::string* l, int ms)
    {
        // Buffered text is used before anything is read, because one read can bring several lines.
        // For "ROLE 1\nDONE\n" the first call returns "ROLE 1" and the second "DONE" without
        // touching the pipe.
        for (;;) {
            size_t nl = buffered.find('\n');
            if (nl != std::string::npos) {
                *l = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return true;
            }
            pollfd p = {out, POLLIN, 0};
            // ms applies to each wait for more data, so a line arriving in pieces can take longer
            // in total. With 0 the call takes only what is already there, which lets a scenario
            // step ask without holding up the poll loop.
            if (poll(&p, 1, ms) <= 0) return false;
            char buf[1024];
            ssize_t n = read(out, buf, sizeof buf);
            // At the end of the output a last piece without a newline is not returned as a line;
            // it stays in the buffer.
            if (n <= 0) return false;
            buffered.append(buf, size_t(n));
        }
    }
    // The global function needs the :: because this member hides its name. The result goes into a
    // variable since a plain cast to void does not silence the compiler's warning about an unused
    // result.
    void write(const std::string& s)
    {
        ssize_t ignored = ::write(in, s.data(), s.size());
        (void)ignored;
    }
    // Closing the input first gives a peer that waits for a line the end of its input, before the
    // process is stopped.
    ~Child()
    {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid > 0) netns::stop(pid);
    }
};

// One way of running aioiceScenario. early and conflict are used one at a time: with both set,
// connect would be called in the exchange step and again in the step for early checks.
struct AioiceCase {
    bool oursControlling = false;
    bool mux = false;
    // aioice has our candidates and checks before we have its own.
    bool early = false;
    // Both sides start in our role, aioice with the tie-breaker 0 (ours is
    // larger) or 2^64 - 1 (ours is smaller). Our checks are held back until
    // aioice's first check reached us, so that the conflict is found by us.
    enum { NONE, OURS_LARGER, OURS_SMALLER } conflict = NONE;
};

// A STUN header is 20 bytes long and begins with the message type. Anything shorter counts as type
// 0, which is neither kind of answer, so nothing is read past its end.
bool isAnswer(const harness::Sent& m)
{
    uint16 type = m.data.size() >= 20 ? IceStun::get16(m.data.data()) : 0;
    return type == IceStun::BINDING_RESPONSE || type == IceStun::BINDING_ERROR;
}

// Runs one connection between our channel and the Python script and returns the failures as text.
// The script prints CRED, its CAND lines and END, then reads the same from us and starts checking.
// Later it prints ROLE, one PAIR per component and DONE, or else FAILED, and waits for one more
// line before it leaves. The steps below follow that order, and the checks after the run compare
// both sides' view of the result.
std::string aioiceScenario(const std::string& dir, const AioiceCase& k)
{
    bool oursControlling = k.oursControlling, mux = k.mux;
    stun_test::writefile(dir + "/peer.py", AIOICE_PEER);
    Child peer;
    // The script's argument is 1 if aioice is to control, so normally it gets the opposite of our
    // role. The second one is the number of components: one with RTCP multiplexed, two without.
    std::vector<std::string> args = {"/usr/bin/python3", dir + "/peer.py", oursControlling ? "0" : "1",
                                     mux ? "1" : "2"};
    // In a conflict aioice gets our role instead, and a third argument sets its tie-breaker.
    // args[2] is the script's sys.argv[1], as the interpreter comes first in args.
    if (k.conflict != AioiceCase::NONE) {
        args[2] = oursControlling ? "1" : "0";
        args.push_back(k.conflict == AioiceCase::OURS_LARGER ? "0" : "18446744073709551615");
    }
    if (!peer.start(args)) return "cannot start python3";
    std::unique_ptr<IIoMux> iomux(IIoMux::Create(true, 0));
    Channel::Config cfg;
    cfg.rtcpMux = mux;
    Channel ch(iomux.get(), cfg);
    std::string failures;
    std::vector<std::string> pairs;
    IceCandidateTable peerTable;
    peerTable.clear();
    Scenario s(iomux.get());
    s.add("start", [&] { ch.start(); return true; });
    s.add("gathered", [&] { return ch.initialized; });
    // This step blocks while it reads, up to 20 s for each wait. That holds up nothing, because
    // aioice cannot check before it has our candidates, which are written only at the end of the
    // step.
    s.add("exchange", [&] {
        std::string l;
        while (peer.line(&l, 20000) && l != "END") {
            std::istringstream in(l);
            std::string word;
            in >> word;
            if (word == "CRED") {
                std::string u, p;
                in >> u >> p;
                // snprintf cuts a text that is too long for the field and always ends it with a
                // zero.
                snprintf(peerTable.usr, sizeof peerTable.usr, "%s", u.c_str());
                snprintf(peerTable.pwd, sizeof peerTable.pwd, "%s", p.c_str());
            }
            else if (word == "CAND") {
                unsigned comp, port, prio;
                std::string host;
                in >> comp >> host >> port >> prio;
                IPaddr a = ip_address_from_text(host.c_str());
                IceCandidateEntry* e = nullptr;
                for (unsigned i = 0; i < peerTable.count; i++)
                    if (memcmp(peerTable.entries[i].address.b, a.b, 16) == 0) e = &peerTable.entries[i];
                if (!e && peerTable.count < ICE_MAX_CANDIDATES) {
                    e = &peerTable.entries[peerTable.count++];
                    e->address = a;
                    e->related = IPaddr::FromV4(0, 0, 0, 0);
                }
                if (!e) continue;
                if (comp == 1) {
                    e->rtpPort = uint16_t(port);
                    e->rtpPriority = prio;
                }
                else {
                    e->rtcpPort = uint16_t(port);
                    e->rtcpPriority = prio;
                }
            }
        }
        peerTable.rtcpMux = mux;
        std::string out = "CRED " + ch.usr + " " + ch.pwd + "\n";
        for (unsigned i = 0; i < ch.localTable.count; i++) {
            const IceCandidateEntry& e = ch.localTable.entries[i];
            out += "CAND 1 " + harness::text(e.address) + " " + std::to_string(e.rtpPort) + " " +
                   std::to_string(e.rtpPriority) + "\n";
            // aioice expects a second component only when RTCP has a port of its own, so with mux
            // no such line is sent.
            if (!mux && e.rtcpPort)
                out += "CAND 2 " + harness::text(e.address) + " " + std::to_string(e.rtcpPort) + " " +
                       std::to_string(e.rtcpPriority) + "\n";
        }
        if (!peerTable.count) failures += "aioice offered no candidate; ";
        // The order matters: requests are held before connect can send any, and connect comes
        // before our candidates go out. So the first check from aioice finds us already checking
        // in the same role, with none of our own requests sent yet.
        if (k.conflict != AioiceCase::NONE) {
            ch.holdRequests = true;
            ch.connect(peerTable, oursControlling);
        }
        peer.write(out + "END\n");
        // The plain case starts right after the write. In the early case connect waits for its own
        // step below, so aioice's checks arrive while we have no candidates of its own.
        if (k.conflict == AioiceCase::NONE && !k.early) ch.connect(peerTable, oursControlling);
        return true;
    });
    if (k.early) {
        s.add("aioice checks before we have its candidates", [&] {
            // An answer among the sent messages proves that a check from aioice came in and was
            // dealt with before connect was called.
            if (std::none_of(ch.sent.begin(), ch.sent.end(), isAnswer)) return false;
            ch.connect(peerTable, oursControlling);
            return true;
        });
    }
    if (k.conflict != AioiceCase::NONE) {
        s.add("aioice's check reached us first", [&] {
            // Once a check has arrived during our own checking, the conflict has been seen on our
            // side and our requests may go out.
            if (!ch.requestsWhileChecking) return false;
            ch.holdRequests = false;
            return true;
        });
    }
    s.add("connected", [&] { return ch.connected; });
    // aioice concludes on its own checks, which our agent has to go on
    // answering after it concluded: the loop keeps running until aioice
    // reports its selection.
    bool peerDone = false;
    std::string peerRole;
    s.add("aioice done", [&] {
        std::string l;
        // Takes the lines that are there and returns at once, so the loop goes on answering aioice
        // between calls. FAILED also ends the step; otherwise the run would go on waiting for a
        // DONE that never comes.
        while (!peerDone && peer.line(&l, 0)) {
            if (l == "DONE")
                peerDone = true;
            else if (l.compare(0, 7, "FAILED ") == 0)
                failures += "aioice: " + l + "; ", peerDone = true;
            else if (l.compare(0, 5, "ROLE ") == 0)
                peerRole = l.substr(5);
            else if (l.compare(0, 5, "PAIR ") == 0)
                pairs.push_back(l);
        }
        return peerDone;
    });
    std::string r = s.run(30000);
    if (!r.empty()) failures += r + "; ";
    // The script waits for this line after DONE and after FAILED alike, and ends once it has it.
    peer.write("\n");
    if (!ch.resultOk) failures += "no pair: " + ch.result + "; ";
    // Without a conflict nobody changes role; with one, the larger
    // tie-breaker ends controlling, whichever role both started in.
    bool oursEnds = k.conflict == AioiceCase::NONE ? oursControlling : k.conflict == AioiceCase::OURS_LARGER;
    if (ch.resultControlling != oursEnds)
        failures += std::string("we ended ") + (ch.resultControlling ? "controlling" : "controlled") + "; ";
    // aioice must hold the opposite role, "0" when we control. After FAILED there was no ROLE
    // line, so the role is empty and this is reported too.
    if (peerDone && peerRole != (oursEnds ? "0" : "1"))
        failures += "aioice ended " + std::string(peerRole == "1" ? "controlling" : "controlled") + "; ";
    if (k.early) {
        for (const harness::Sent& m : ch.sent)
            if (isAnswer(m) && IceStun::get16(m.data.data()) == IceStun::BINDING_ERROR)
                failures += "an early check was refused; ";
    }
    // Every request of ours carries our role, the nominating ones included.
    for (const harness::Sent& m : ch.sent) {
        if (m.data.size() < 20 || IceStun::get16(m.data.data()) != IceStun::BINDING_REQUEST) continue;
        // Only the controlling agent may nominate, so a request with USE-CANDIDATE must carry
        // ICE-CONTROLLING and not just either role. After a role switch this catches a nomination
        // still sent in the old role.
        bool role = stun_test::attribute(m.data, IceStun::ATTR_ICE_CONTROLLING) ||
                    stun_test::attribute(m.data, IceStun::ATTR_ICE_CONTROLLED);
        bool nominating = stun_test::attribute(m.data, IceStun::ATTR_USE_CANDIDATE) != nullptr;
        if (!role || (nominating && !stun_test::attribute(m.data, IceStun::ATTR_ICE_CONTROLLING))) {
            failures += std::string("a ") + (nominating ? "nominating " : "") + "request without its role; ";
            break;
        }
    }
    // aioice's selection, seen from our side.
    std::string rtp, rtcp = "0";
    std::string remote;
    for (const std::string& p : pairs) {
        std::istringstream in(p);
        std::string w, lh, rh;
        unsigned comp, lp, rp;
        in >> w >> comp >> lh >> lp >> rh >> rp;
        if (comp == 1) {
            rtp = rh + ":" + std::to_string(rp);
            remote = lh + ":" + std::to_string(lp);
        }
        else {
            rtcp = std::to_string(rp);
            remote += "," + std::to_string(lp);
        }
    }
    if (mux) remote += ",0";
    std::string expected = rtp + "," + rtcp + " -> " + remote;
    // The number of pairs is checked as well as the text, one for each component.
    if (pairs.size() != (mux ? 1u : 2u) || ch.result != expected)
        failures += "we selected " + ch.result + ", aioice " + expected + "; ";
    return failures;
}

// The first parameter is whether we control, the second whether RTCP is multiplexed.
class IceAgainstAioice : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(IceAgainstAioice, Connects)
{
    // Asks the same interpreter that the scenario starts by its full path, so a module installed
    // for another Python does not count. It is done here because the skip has to return from the
    // test itself.
    if (system("/usr/bin/python3 -c 'import aioice' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-aioice is not installed";
    AioiceCase k;
    k.oursControlling = std::get<0>(GetParam());
    k.mux = std::get<1>(GetParam());
    CHECK_RESULT(runIn("ip addr add 10.99.0.2/32 dev lo", [&](const std::string& dir) { return aioiceScenario(dir, k); }));
}

// We offer, aioice answers and starts checking as soon as it has our
// candidates, before its own reach us: its checks are answered at once and
// checked back when its candidates arrive. Both roles, both RTCP forms.
TEST_P(IceAgainstAioice, ChecksBeforeItsCandidatesReachUs)
{
    if (system("/usr/bin/python3 -c 'import aioice' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-aioice is not installed";
    AioiceCase k;
    k.oursControlling = std::get<0>(GetParam());
    k.mux = std::get<1>(GetParam());
    k.early = true;
    CHECK_RESULT(runIn("ip addr add 10.99.0.2/32 dev lo", [&](const std::string& dir) { return aioiceScenario(dir, k); }));
}

// Both sides start in the same role; the conflict is found by our agent on
// aioice's check, and the side with the larger tie-breaker ends controlling
// (RFC 8445 7.3.1.1). Our role x which tie-breaker is larger.
TEST(IceAgainstAioiceRoleConflict, LargerTieBreakerEndsControlling)
{
    if (system("/usr/bin/python3 -c 'import aioice' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-aioice is not installed";
    // In rows one and four we keep our role and aioice changes; in rows two and three we are the
    // side that changes. The enum in AioiceCase has no name, so decltype supplies its type.
    struct {
        bool bothControlling;
        decltype(AioiceCase::conflict) conflict;
    } rows[] = {
        {true, AioiceCase::OURS_LARGER},
        {true, AioiceCase::OURS_SMALLER},
        {false, AioiceCase::OURS_LARGER},
        {false, AioiceCase::OURS_SMALLER},
    };
    for (auto& r : rows) {
        AioiceCase k;
        k.oursControlling = r.bothControlling;
        k.mux = true;
        k.conflict = r.conflict;
        std::string row = std::string(r.bothControlling ? "both controlling" : "both controlled") +
                          (r.conflict == AioiceCase::OURS_LARGER ? ", ours larger: " : ", ours smaller: ");
        std::string result =
            runIn("ip addr add 10.99.0.2/32 dev lo", [&](const std::string& dir) { return aioiceScenario(dir, k); });
        // Does by hand what CHECK_RESULT does, so that the failure message can name the row. A
        // failed row does not stop the ones after it, but a skip does.
        if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
        EXPECT_EQ(result, "") << row;
    }
}

// Two booleans combined give four cases, and each runs both TEST_P bodies, eight tests in all.
INSTANTIATE_TEST_SUITE_P(Roles, IceAgainstAioice, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& i) {
                             // The names must be unique and made of letters, digits or
                             // underscores; (true, false) becomes OursControllingSeparateRtcp.
                             return std::string(std::get<0>(i.param) ? "OursControlling" : "OursControlled") +
                                    (std::get<1>(i.param) ? "RtcpMux" : "SeparateRtcp");
                         });

}
