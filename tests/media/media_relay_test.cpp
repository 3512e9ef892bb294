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
