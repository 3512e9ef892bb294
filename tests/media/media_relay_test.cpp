// A call with no route between the two sides: both reach a TURN server
// (coturn) in a third namespace, over UDP, and over TCP through an HTTP
// proxy (tinyproxy) with a CONNECT tunnel.
#include <gtest/gtest.h>

#include "media_session_support.h"
#include "netns.h"
#include "turn_triangle.h"

using mediatest::PartyOptions;
using mediatest::Report;
using turntest::Triangle;

namespace {

#define CHECK_RESULT(result)                                            \
    do {                                                                \
        std::string r_ = (result);                                      \
        if (r_.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << r_;         \
        EXPECT_EQ(r_, "");                                              \
    } while (0)

std::string Describe(const char* who, const Report& r)
{
    return std::string("\n--- ") + who + "\n" + r.Text();
}

}

TEST(MediaRelay, CallConnectsThroughTurn)
{
    if (!netns::have("turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    bool proxyAvailable = netns::have("tinyproxy");
    CHECK_RESULT(netns::run("true", [proxyAvailable] {
        std::string dir = stun_test::tempdir();
        Triangle net;
        std::string setup = net.Setup();
        if (!setup.empty()) return setup;
        netns::Coturn coturn;
        if (!coturn.start(dir, "10.71.0.2", 3478, net.t.pid, "10.73.0.1", "10.72.0.2"))
            return std::string("turnserver did not come up");
        pid_t proxy = -1;
        if (proxyAvailable) {
            stun_test::writefile(dir + "/tinyproxy.conf",
                                 "Port 8888\nListen 10.71.0.2\nTimeout 60\nConnectPort 3478\nAllow 10.71.0.0/24\n"
                                 "LogLevel Info\nLogFile \"" + dir + "/tinyproxy.log\"\n");
            proxy = netns::spawn({"nsenter", "--net=" + net.t.net(), "tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"},
                                 dir + "/tinyproxy.out");
            if (!netns::waitListening("tcp", "10.71.0.2", 8888, proxy, 30000,
                                      "/proc/" + std::to_string(net.t.pid) + "/net/"))
                return std::string("tinyproxy did not come up");
        }
        struct Case {
            const char* name;
            const char* turnA;
            bool proxy;
            int portMin;
        } cases[] = {
            {"UDP", "10.71.0.2:3478", false, 41000},
            {"TCP through the proxy", "10.71.0.2:3478?transport=tcp", true, 41200},
        };
        std::string failures;
        for (const Case& c : cases) {
            if (c.proxy && !proxyAvailable) continue;
            PartyOptions a, b;
            b.offerer = false;
            b.iceRole = 1;
            a.turn = c.turnA;
            b.turn = "10.72.0.2:3478";
            // Each case on ports of its own: the TURN server may still hold
            // the previous call's allocation for the same addresses and
            // would answer 437.
            a.portMin = b.portMin = c.portMin;
            a.portMax = b.portMax = c.portMin + 99;
            // Until each side has its packets, however slowly they come.
            a.untilReceived = b.untilReceived = 80;
            a.runMs = b.runMs = 60000;
            a.connectTimeoutMs = b.connectTimeoutMs = 30000;
            if (c.proxy) setenv("http_proxy", "http://10.71.0.2:8888", 1);
            Report ra, rb;
            std::string e = mediatest::CallAcross([&net] { return net.b.enter(); }, a, b, &ra, &rb);
            unsetenv("http_proxy");
            if (!e.empty()) return e;
            std::string f;
            for (const Report* r : {&ra, &rb}) {
                if (r->Get("connect") != "ok") f += "not connected; ";
                if (r->Get("viaTurn") != "1") f += "not via TURN; ";
                if (r->Num("received") < 80) f += "few packets; ";
                if (r->Get("encrypted") != "1") f += "not encrypted; ";
            }
            if (c.proxy && stun_test::run("cat " + dir + "/tinyproxy.log").find("CONNECT") == std::string::npos)
                f += "the proxy saw no CONNECT; ";
            if (!f.empty())
                failures += std::string(c.name) + ": " + f + Describe("A", ra) + Describe("B", rb) +
                            stun_test::run("tail -20 " + coturn.log);
        }
        netns::stop(proxy);
        // A TURN server refusing the credentials: its error goes with the
        // failed connect in place of the generic one.
        {
            PartyOptions a, b;
            b.offerer = false;
            b.iceRole = 1;
            a.turn = "10.71.0.2:3478";
            a.turnPassword = "not the password";
            a.portMin = b.portMin = 41400;
            a.portMax = b.portMax = 41499;
            a.runMs = b.runMs = 500;
            a.connectTimeoutMs = b.connectTimeoutMs = 60000;
            Report ra, rb;
            std::string e = mediatest::CallAcross([&net] { return net.b.enter(); }, a, b, &ra, &rb);
            if (!e.empty()) return e;
            if (ra.Get("connect") != "IceFailed" || ra.Get("errors").compare(0, 6, "51401:") != 0 ||
                ra.Get("errors").find(":TURN-RTP;") == std::string::npos)
                failures += "refused credentials" + Describe("A", ra) + Describe("B", rb);
        }
        coturn.terminate();
        stun_test::removedir(dir);
        return failures;
    }));
}

// Server texts: a STUN name that does not resolve raises 0x50007 and the
// call goes on; of two TURN servers the one that answers takes over; a
// TURN name that does not resolve leaves the side without relay, and with
// no path left both sides fail ICE (0x50008); a TURN failure is the error
// reported with a failed connect.
TEST(MediaRelay, ServerTextsAndFailures)
{
    if (!netns::have("turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    CHECK_RESULT(netns::run("true", [] {
        std::string dir = stun_test::tempdir();
        Triangle net;
        std::string setup = net.Setup();
        if (!setup.empty()) return setup;
        netns::Coturn coturn;
        if (!coturn.start(dir, "10.71.0.2", 3478, net.t.pid, "10.73.0.1", "10.72.0.2"))
            return std::string("turnserver did not come up");
        std::string failures;
        {
            PartyOptions a, b;
            b.offerer = false;
            b.iceRole = 1;
            a.stun = "stun.name.invalid";
            a.turn = "10.71.0.9:3478,10.71.0.2:3478";
            b.turn = "10.72.0.2:3478";
            a.runMs = b.runMs = 1500;
            a.connectTimeoutMs = b.connectTimeoutMs = 30000;
            Report ra, rb;
            std::string e = mediatest::CallAcross([&net] { return net.b.enter(); }, a, b, &ra, &rb);
            if (!e.empty()) return e;
            if (ra.Get("connect") != "ok" || ra.Get("viaTurn") != "1" || rb.Get("connect") != "ok" ||
                ra.Get("errors") != "50007:DNS name of STUN server 1 could not be resolved:RTP;")
                failures += "alternative server" + Describe("A", ra) + Describe("B", rb);
        }
        {
            PartyOptions a, b;
            b.offerer = false;
            b.iceRole = 1;
            a.turn = "turn.name.invalid";
            b.turn = "10.72.0.2:3478";
            // Ports of their own: coturn still holds the last call's.
            a.portMin = b.portMin = 41300;
            a.portMax = b.portMax = 41399;
            a.runMs = b.runMs = 500;
            a.connectTimeoutMs = b.connectTimeoutMs = 60000;
            Report ra, rb;
            std::string e = mediatest::CallAcross([&net] { return net.b.enter(); }, a, b, &ra, &rb);
            if (!e.empty()) return e;
            if (ra.Get("connect") != "IceFailed" ||
                ra.Get("errors") != "50007:DNS name of TURN server 1 could not be resolved:RTP;50008:ICE: No network "
                                    "connection between endpoints:RTP;" ||
                rb.Get("connect") != "IceFailed")
                failures += "no relay" + Describe("A", ra) + Describe("B", rb);
        }
        // A TURN server refusing the credentials: its error goes with the
        // failed connect in place of the generic one.
        {
            PartyOptions a, b;
            b.offerer = false;
            b.iceRole = 1;
            a.turn = "10.71.0.2:3478";
            a.turnPassword = "not the password";
            a.portMin = b.portMin = 41400;
            a.portMax = b.portMax = 41499;
            a.runMs = b.runMs = 500;
            a.connectTimeoutMs = b.connectTimeoutMs = 60000;
            Report ra, rb;
            std::string e = mediatest::CallAcross([&net] { return net.b.enter(); }, a, b, &ra, &rb);
            if (!e.empty()) return e;
            if (ra.Get("connect") != "IceFailed" || ra.Get("errors").compare(0, 6, "51401:") != 0 ||
                ra.Get("errors").find(":TURN-RTP;") == std::string::npos)
                failures += "refused credentials" + Describe("A", ra) + Describe("B", rb);
        }
        coturn.terminate();
        stun_test::removedir(dir);
        return failures;
    }));
}

namespace {

enum class Mux { Offered, Refused, NotOffered };

struct MuxCase {
    const char* name;
    Mux mux;
    bool relayOnly;
    int portMin;
};

const MuxCase MUX_CASES[] = {
    {"MuxOfferedHost", Mux::Offered, false, 42000},
    {"MuxRefusedHost", Mux::Refused, false, 42100},
    {"MuxNotOfferedHost", Mux::NotOffered, false, 42200},
    {"MuxOfferedRelayOnly", Mux::Offered, true, 42300},
    {"MuxRefusedRelayOnly", Mux::Refused, true, 42400},
    {"MuxNotOfferedRelayOnly", Mux::NotOffered, true, 42500},
};

class MediaRelayMux : public ::testing::TestWithParam<MuxCase> {};

}

// A offers rtcp-mux or not, B takes it, refuses it or was never offered
// it; the two reach each other directly or only through their relays at
// coturn. Every way, RTP and RTCP flow both ways, encrypted, with no error
// event: RTCP apart has relayed addresses of its own also when A offered
// one port and B refused it.
TEST_P(MediaRelayMux, RtpAndRtcpFlowWhateverTheAnswerSaysOfMux)
{
    const MuxCase& c = GetParam();
    if (c.relayOnly && !netns::have("turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    CHECK_RESULT(netns::run("true", [&c] {
        std::string dir = stun_test::tempdir();
        PartyOptions a, b;
        b.offerer = false;
        b.iceRole = 1;
        a.rtcpMux = c.mux != Mux::NotOffered;
        a.rtcpFallback = c.mux == Mux::Refused;
        b.rtcpMux = c.mux == Mux::Offered;
        b.refuseMux = c.mux == Mux::Refused;
        a.portMin = b.portMin = c.portMin;
        a.portMax = b.portMax = c.portMin + 99;
        // Until each side has its packets and the peer's reports, however
        // slowly they come.
        a.untilReceived = b.untilReceived = 80;
        a.untilPeerStats = b.untilPeerStats = 1;
        a.runMs = b.runMs = 60000;
        a.connectTimeoutMs = b.connectTimeoutMs = 40000;
        Report ra, rb;
        std::string e;
        std::string coturnLog;
        if (c.relayOnly) {
            Triangle net;
            std::string setup = net.Setup();
            if (!setup.empty()) return setup;
            netns::Coturn coturn;
            if (!coturn.start(dir, "10.71.0.2", 3478, net.t.pid, "10.73.0.1", "10.72.0.2"))
                return std::string("turnserver did not come up");
            a.turn = "10.71.0.2:3478";
            b.turn = "10.72.0.2:3478";
            a.turnOnly = b.turnOnly = true;
            e = mediatest::CallAcross([&net] { return net.b.enter(); }, a, b, &ra, &rb);
            coturn.terminate();
            coturnLog = stun_test::run("tail -30 " + coturn.log);
        }
        else {
            netns::Host peer;
            if (!peer.start()) return std::string("SKIP: cannot make a nested network namespace");
            std::string cmd = "ip link add va type veth peer name eth0 netns " + std::to_string(peer.pid) +
                              " && ip addr add 10.78.0.1/24 dev va && ip link set va up";
            if (system(cmd.c_str()) != 0) return std::string("SKIP: cannot make a veth pair in the namespace");
            if (!peer.run("ip link set lo up && ip addr add 10.78.0.2/24 dev eth0 && ip link set eth0 up"))
                return std::string("cannot set side B up");
            e = mediatest::CallAcross([&peer] { return peer.enter(); }, a, b, &ra, &rb);
        }
        if (!e.empty()) return e;
        std::string f;
        for (const Report* r : {&ra, &rb}) {
            const char* side = r == &ra ? "A: " : "B: ";
            if (r->Get("connect") != "ok") f += side + std::string("not connected; ");
            if (r->Get("viaTurn") != (c.relayOnly ? "1" : "0")) f += side + std::string("viaTurn ") + r->Get("viaTurn") + "; ";
            if (r->Num("received") < 80) f += side + std::string("few packets; ");
            if (r->Get("encrypted") != "1") f += side + std::string("not encrypted; ");
            if (r->Num("rtcpReceived") < 1 || r->Num("statsPeer") < 1) f += side + std::string("no RTCP from the peer; ");
            if (!r->Get("errors").empty()) f += side + std::string("error events ") + r->Get("errors") + "; ";
        }
        stun_test::removedir(dir);
        return f.empty() ? f : f + Describe("A", ra) + Describe("B", rb) + coturnLog;
    }));
}

INSTANTIATE_TEST_SUITE_P(Rows, MediaRelayMux, ::testing::ValuesIn(MUX_CASES),
                         [](const ::testing::TestParamInfo<MuxCase>& info) { return std::string(info.param.name); });
