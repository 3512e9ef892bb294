// Two of our media sessions carry a G.711 call between two network
// namespaces joined by a veth pair: ICE, DTLS-SRTP, RTP both ways, RTCP,
// telephone events; the capture on the veth is read back with tshark.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

#include "media/ice/stun_message.h"
#include "media/record/pcap_writer.h"
#include "media_session_support.h"
#include "netns.h"

using mediatest::PartyOptions;
using mediatest::Report;

namespace {

#define CHECK_RESULT(result)                                            \
    do {                                                                \
        std::string r_ = (result);                                      \
        if (r_.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << r_;         \
        EXPECT_EQ(r_, "");                                              \
    } while (0)

// Side A stays in the test's namespace (10.77.0.1 on va), side B sits in a
// namespace of its own (10.77.0.2 on its eth0).
struct Pair {
    netns::Host b;
    std::string Setup()
    {
        if (!b.start()) return "SKIP: cannot make a nested network namespace";
        std::string cmd = "ip link add va type veth peer name eth0 netns " + std::to_string(b.pid) +
                          " && ip addr add 10.77.0.1/24 dev va && ip link set va up";
        if (system(cmd.c_str()) != 0) return "SKIP: cannot make a veth pair in the namespace";
        if (!b.run("ip link set lo up && ip addr add 10.77.0.2/24 dev eth0 && ip link set eth0 up"))
            return "cannot set side B up";
        return "";
    }
    std::string Call(const PartyOptions& oa, const PartyOptions& ob, Report* ra, Report* rb)
    {
        return mediatest::CallAcross([this] { return b.enter(); }, oa, ob, ra, rb);
    }
};

std::string runIn(const std::function<std::string(const std::string&)>& body)
{
    std::string dir = stun_test::tempdir();
    std::string result = netns::run("true", [&] { return body(dir); });
    stun_test::removedir(dir);
    return result;
}

std::string Describe(const char* who, const Report& r)
{
    return std::string("\n--- ") + who + "\n" + r.Text();
}

// The capture's reader: separate RTCP ports are told to it; media it finds
// by its heuristics and the DTLS-SRTP handshakes.
std::string Reader(const std::string& file)
{
    return "tshark -n -o rtp.heuristic_rtp:TRUE -d udp.port==41001,rtcp -d udp.port==41201,rtcp -r " + file;
}

// One sender report as the capture shows it.
struct SentReport {
    double ntp;        // the sender's clock as it built the report
    double captured;   // when the capture saw it
    std::string ssrc, packets;
};

// The sender reports that left address:port. Not those an ICMP error from
// that address quotes: the error for a datagram that came to a closed port
// carries the datagram, whose UDP and RTCP fields the reader shows beside
// the error's own source address. (The peer's last report, arriving at a
// port its side had closed a moment before, was read so as one of this
// side's 20 ms after its own.)
std::vector<SentReport> SentReports(const std::string& reader, const std::string& address, unsigned port)
{
    std::string filter =
        "!icmp && rtcp.pt == 200 && ip.src == " + address + " && udp.srcport == " + std::to_string(port);
    std::string fields = stun_test::run(reader + " -Y '" + filter + "' -T fields -e rtcp.timestamp.ntp.msw "
                                        "-e rtcp.timestamp.ntp.lsw -e frame.time_relative -e rtcp.senderssrc "
                                        "-e rtcp.sender.packetcount 2>/dev/null");
    std::vector<SentReport> reports;
    std::istringstream in(fields);
    double msw, lsw, at;
    std::string ssrc, packets;
    while (in >> msw >> lsw >> at >> ssrc >> packets) reports.push_back({msw + lsw / 4294967296.0, at, ssrc, packets});
    return reports;
}

// One sender's reports every 5 s, by the NTP time each report carries. The
// capture's own times also hold how long the kernel took to pass a packet to
// the capture; both are said when a gap is off, with each report's sender
// and packet count. None may come early (what a loop turn sends goes out at
// its end: some slack for that); each counts from the one before, so a
// loaded loop sends late, and the upper bound is only there to tell 5 s
// from 10 s. They are one stream's: a second sender on the port is a
// fault of its own, whatever its times.
std::string ReportGaps(const std::vector<SentReport>& t)
{
    std::string failures;
    if (t.size() < 2) failures += "fewer than two clear reports; ";
    for (size_t i = 1; i < t.size(); i++) {
        if (t[i].ssrc != t[0].ssrc)
            failures += "a second sender " + t[i].ssrc + " beside " + t[0].ssrc + " on the port; ";
        double gap = t[i].ntp - t[i - 1].ntp;
        if (gap < 4.5 || gap > 7.5)
            failures += "report gap " + std::to_string(gap) + " s (captured " +
                        std::to_string(t[i].captured - t[i - 1].captured) + " s apart; " + t[i - 1].ssrc + " after " +
                        t[i - 1].packets + " packets, then " + t[i].ssrc + " after " + t[i].packets + " packets); ";
    }
    return failures;
}

}

TEST(MediaCall, G711BothWaysThroughIceDtlsSrtp)
{
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    bool tshark = netns::have("tshark") && netns::have("dumpcap");
    CHECK_RESULT(runIn([tshark](const std::string& dir) {
        Pair pair;
        std::string setup = pair.Setup();
        if (!setup.empty()) return setup;
        netns::Capture capture;
        bool capturing = tshark && capture.start(dir, "va");
        std::string failures;
        // Encrypted: both DTLS roles, RTCP on its own port and multiplexed.
        struct Case {
            const char* name;
            const char* answerRole;
            bool mux;
        };
        const Case cases[] = {{"B active, own RTCP port", "active", false}, {"B passive, rtcp-mux", "passive", true}};
        for (const Case& c : cases) {
            PartyOptions a, b;
            a.offerer = true;
            a.iceRole = 2;
            b.offerer = false;
            b.iceRole = 1;
            b.answerRole = c.answerRole;
            a.rtcpMux = b.rtcpMux = c.mux;
            // Until both have 300 packets (6 s of them, a report of the
            // peer's among them): a loaded machine sends fewer in a given
            // time, which only makes the call longer. runMs is the bound.
            a.untilReceived = b.untilReceived = 300;
            a.runMs = b.runMs = 40000;
            b.dtmf = "1#";
            Report ra, rb;
            std::string e = pair.Call(a, b, &ra, &rb);
            if (!e.empty()) return e;
            std::string f;
            for (const Report* r : {&ra, &rb}) {
                const Report* peer = r == &ra ? &rb : &ra;
                if (r->Get("connect") != "ok") f += "not connected; ";
                // What was sent arrives, but for the first packets before
                // this side had its keys and the last ones of the close.
                if (r->Num("received") < 300 || r->Num("received") < peer->Num("sent") - 50)
                    f += "few packets received; ";
                if (r->Get("encrypted") != "1") f += "not encrypted; ";
                if (r->Num("srtpFailures") || r->Num("badRtp")) f += "refused packets; ";
                if (r->Num("rtcpReceived") < 1) f += "no RTCP received; ";
                if (r->Get("closed") != "1") f += "not closed; ";
                if (r->Get("errors") != "") f += "errors; ";
            }
            if (ra.Get("dtmfStarted") != "1#" || ra.Get("dtmfEnded") != "1#") f += "telephone events; ";
            if (!f.empty()) failures += std::string(c.name) + ": " + f + Describe("A", ra) + Describe("B", rb);
        }
        // Without a fingerprint the call runs in the clear (the capture shows
        // the reports and events then).
        {
            PartyOptions a, b;
            b.offerer = false;
            b.iceRole = 1;
            a.stripFingerprint = b.stripFingerprint = true;
            // Ports of their own: the capture's reader would still take the
            // encrypted calls' ports for SRTP.
            a.portMin = b.portMin = 41200;
            a.portMax = b.portMax = 41299;
            // Until both have their packets and the round trip, and A has
            // sent the two reports whose gap the capture shows. The round
            // trip comes with the first report that carries the time of one
            // of the other side's: the second side to report may give it in
            // its first, so the round trips alone can end the call before A
            // reported twice. A fixed length would leave either to chance.
            // runMs is only the bound.
            a.untilReceived = b.untilReceived = 200;
            a.untilPeerStats = b.untilPeerStats = 1;
            a.untilReportsSent = 2;
            a.runMs = b.runMs = 40000;
            b.dtmf = "5";
            Report ra, rb;
            std::string e = pair.Call(a, b, &ra, &rb);
            if (!e.empty()) return e;
            if (ra.Get("connect") != "ok" || rb.Get("connect") != "ok" || ra.Num("received") < 200 ||
                rb.Get("errors").find("50005:No Encryption:RTP") == std::string::npos || ra.Get("dtmfEnded") != "5" ||
                // A report that carries the time of one of the other's:
                // both learn the round trip.
                ra.Num("statsPeer") < 1 || rb.Num("statsPeer") < 1)
                failures += "plain call" + Describe("A", ra) + Describe("B", rb);
        }
        if (capturing) {
            capture.stop();
            if (getenv("KEEP_CAPTURE")) stun_test::run("cp " + capture.file + " " + getenv("KEEP_CAPTURE"));
            struct Seen {
                const char* what;
                std::string filter;
            } seen[] = {
                {"STUN", "stun"},
                {"DTLS handshake", "dtls.handshake"},
                {"DTLS-SRTP offered", "dtls.use_srtp.protection_profile"},
                {"SRTP", "srtp.auth_tag"},
                {"SRTCP sender report", "rtcp.pt == 200 && srtcp.auth_tag"},
                {"DSCP EF on media", "ip.dsfield.dscp == 46 && udp"},
                {"sender report with SDES in the clear", "rtcp.pt == 200 && rtcp.sdes.text == \"velmora\""},
                {"telephone events", "rtpevent.event_id == 5"},
            };
            std::string reader = Reader(capture.file);
            for (const Seen& s : seen) {
                std::string cmd = reader + " -Y '" + s.filter + "' 2>/dev/null | wc -l";
                if (atoi(stun_test::run(cmd).c_str()) == 0) failures += std::string("capture lacks ") + s.what + "; ";
            }
            // A resent DTLS flight (a loaded machine answers late) is marked
            // by the reader as overlapping what it already had; nothing else
            // may be malformed.
            std::string malformed = reader + " -Y '_ws.malformed && !(_ws.expert.message == \"New fragment overlaps "
                                             "old data (retransmission?)\")' 2>/dev/null | wc -l";
            if (atoi(stun_test::run(malformed).c_str()) != 0) failures += "malformed packets in the capture; ";
            // Reports every 5 s: the gaps between A's clear reports.
            failures += ReportGaps(SentReports(reader, "10.77.0.1", 41201));
        }
        return failures;
    }));
}

// A's reports as the call test reads them from a capture, in captures made
// up here: A's two reports 5 s apart, then what else a capture of the call
// holds around them. The call ends on A's side once A sent its second
// report; B, a moment from its own close, may send one more report to A's
// port that is closed by then, and A's kernel answers with an ICMP error
// that quotes B's report whole. Only A's own reports count: B's, quoted or
// not, is no early report of A's, while a report of A's that does come
// early, and a second sender on A's port, still fail.
TEST(MediaCall, ReportGapsCountOnlyTheSidesOwnReports)
{
    using IceStun::put16;
    using IceStun::put32;
    if (!netns::have("tshark")) GTEST_SKIP() << "tshark is not installed";
    const uint8 a[4] = {10, 77, 0, 1}, b[4] = {10, 77, 0, 2};
    const uint32 ntpStart = 4006297604u, A = 0x44b1d247, B = 0x1410b258, OTHER = 0x5eed0001;
    // A sender report without report blocks, at ms after the start.
    auto sr = [&](uint32 ssrc, unsigned ms, uint32 packets) {
        std::vector<uint8> p(28, 0);
        p[0] = 0x80;
        p[1] = 200;
        p[3] = 6;
        put32(p.data() + 4, ssrc);
        put32(p.data() + 8, ntpStart + ms / 1000);
        put32(p.data() + 12, uint32((uint64(ms % 1000) << 32) / 1000));
        put32(p.data() + 20, packets);
        return p;
    };
    struct Frame {
        unsigned ms;
        const uint8* from;
        std::vector<uint8> report;
        bool quotedInIcmp;   // sent by the peer to A's closed port: A's ICMP error carries it
    };
    const struct {
        const char* name;
        std::vector<Frame> more;   // after A's reports at 0 and 5000 ms
        const char* failure;       // a text the failures hold, "" for none
    } rows[] = {
        {"nothing more", {}, ""},
        {"B's report", {{5023, b, sr(B, 5023, 487), false}}, ""},
        {"B's report quoted in A's ICMP error", {{5023, b, sr(B, 5023, 487), false}, {5023, b, sr(B, 5023, 487), true}},
         ""},
        {"an early report of A's", {{5020, a, sr(A, 5020, 501), false}}, "report gap 0.020"},
        {"a second sender on A's port", {{10000, a, sr(OTHER, 10000, 10), false}}, "second sender"},
    };
    std::string dir = stun_test::tempdir();
    for (const auto& r : rows) {
        std::vector<uint8> file;
        pcap::AppendGlobalHeader(file);
        auto udp = [](std::vector<uint8>& out, unsigned ms, const uint8* from, const uint8* to,
                      const std::vector<uint8>& payload) {
            pcap::AppendRecord(out, 1797000000 + ms / 1000, (ms % 1000) * 1000, {from, 41201}, {to, 41201},
                               payload.data(), unsigned(payload.size()));
        };
        std::vector<Frame> frames = {{0, a, sr(A, 0, 249), false}, {5000, a, sr(A, 5000, 500), false}};
        frames.insert(frames.end(), r.more.begin(), r.more.end());
        for (const Frame& f : frames) {
            const uint8* to = f.from == a ? b : a;
            if (!f.quotedInIcmp) {
                udp(file, f.ms, f.from, to, f.report);
                continue;
            }
            // Port unreachable from A to B, quoting B's datagram from its IP
            // header on.
            std::vector<uint8> record;
            udp(record, f.ms, f.from, to, f.report);
            std::vector<uint8> quoted(record.begin() + pcap::RECORD_HEADER_SIZE + pcap::ETHERNET_HEADER_SIZE,
                                      record.end());
            std::vector<uint8> frame(pcap::ETHERNET_HEADER_SIZE + pcap::IPV4_HEADER_SIZE + 8);
            memcpy(frame.data(), pcap::mac, 6);
            memcpy(frame.data() + 6, pcap::mac, 6);
            put16(frame.data() + 12, 0x0800);
            uint8* ip = frame.data() + pcap::ETHERNET_HEADER_SIZE;
            ip[0] = 0x45;
            put16(ip + 2, uint16(pcap::IPV4_HEADER_SIZE + 8 + quoted.size()));
            ip[8] = 64;
            ip[9] = 1;
            memcpy(ip + 12, a, 4);
            memcpy(ip + 16, b, 4);
            put16(ip + 10, pcap::Ipv4Checksum(ip, pcap::IPV4_HEADER_SIZE));
            frame.insert(frame.end(), quoted.begin(), quoted.end());
            uint8* icmp = frame.data() + pcap::ETHERNET_HEADER_SIZE + pcap::IPV4_HEADER_SIZE;
            icmp[0] = 3;   // destination unreachable
            icmp[1] = 3;   // port unreachable
            put16(icmp + 2, pcap::Ipv4Checksum(icmp, unsigned(frame.size() - (icmp - frame.data()))));
            uint8 header[pcap::RECORD_HEADER_SIZE];
            put32(header, 1797000000 + f.ms / 1000);
            put32(header + 4, (f.ms % 1000) * 1000 + 30);
            put32(header + 8, uint32(frame.size()));
            put32(header + 12, uint32(frame.size()));
            file.insert(file.end(), header, header + sizeof header);
            file.insert(file.end(), frame.begin(), frame.end());
        }
        std::string path = dir + "/reports.pcap";
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_TRUE(out);
        ASSERT_EQ(fwrite(file.data(), 1, file.size(), out), file.size());
        fclose(out);
        std::string failures = ReportGaps(SentReports(Reader(path), "10.77.0.1", 41201));
        if (!*r.failure)
            EXPECT_EQ(failures, "") << r.name;
        else
            EXPECT_NE(failures.find(r.failure), std::string::npos) << r.name << ": " << failures;
    }
    stun_test::removedir(dir);
}

// 80% of B's incoming RTP dropped by nft (eight of every ten): one 0x5000d
// on B's audio. The packets that arrive before the rule is in place count
// in the window too, and on a loaded machine putting the rule in place
// takes seconds (the loop waits for it while A sends on): the call runs
// until B reported the loss and three rate checks more, runMs being only
// the bound.
TEST(MediaCall, HeavyLossIsReportedOnce)
{
    if (!netns::have("nsenter") || !netns::have("nft")) GTEST_SKIP() << "nsenter or nft (nftables) is not installed";
    CHECK_RESULT(runIn([](const std::string&) {
        Pair pair;
        std::string setup = pair.Setup();
        if (!setup.empty()) return setup;
        PartyOptions a, b;
        b.offerer = false;
        b.iceRole = 1;
        a.runMs = b.runMs = 40000;
        // A only has to hear B to let the call end.
        a.untilReceived = 1;
        b.untilError = "5000d";
        b.afterErrorMs = 3000;
        b.onConnectedCommand = "nft add table inet loss && nft add chain inet loss in "
                               "'{ type filter hook input priority 0; }' && nft add rule inet loss in "
                               "udp dport 41000 numgen inc mod 10 '<' 8 drop";
        Report ra, rb;
        std::string e = pair.Call(a, b, &ra, &rb);
        if (!e.empty()) return e;
        if (rb.Get("command") != "0") return std::string("SKIP: nft refused the rule in the namespace");
        std::string f;
        if (rb.Get("connect") != "ok") f += "not connected; ";
        std::string errors = rb.Get("errors");
        size_t first = errors.find("5000d:Excessive loss of Data (");
        if (first == std::string::npos || errors.find("5000d:", first + 1) != std::string::npos)
            f += "not exactly one 0x5000d; ";
        if (errors.find("%/10s):RTP;", first) == std::string::npos) f += "text or source; ";
        if (ra.Get("errors").find("5000d") != std::string::npos) f += "A lost nothing yet reported; ";
        if (rb.Num("cumLost") < 50) f += "losses not counted; ";
        return f.empty() ? f : f + Describe("A", ra) + Describe("B", rb);
    }));
}

// Audio channels that never got a packet, closed more than 10 s after they
// connected, raise 0x50001; a wrong fingerprint ends the connect with
// "DtlsFailed"; a channel whose keys were cleared neither sends nor accepts
// media in the clear.
TEST(MediaCall, SilenceFingerprintAndClearedKeys)
{
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    CHECK_RESULT(runIn([](const std::string&) {
        Pair pair;
        std::string setup = pair.Setup();
        if (!setup.empty()) return setup;
        std::string f;
        {
            PartyOptions a, b;
            b.offerer = false;
            b.iceRole = 1;
            a.send = b.send = false;
            a.runMs = b.runMs = 500;
            a.advanceClockMs = b.advanceClockMs = 11000;
            Report ra, rb;
            std::string e = pair.Call(a, b, &ra, &rb);
            if (!e.empty()) return e;
            for (const Report* r : {&ra, &rb})
                if (r->Get("connect") != "ok" || r->Get("errors") != "50001:No Media Data received:RTP;")
                    f += "silent call" + Describe(r == &ra ? "A" : "B", *r);
        }
        {
            PartyOptions a, b;
            b.offerer = false;
            b.iceRole = 1;
            a.corruptFingerprint = true;
            a.runMs = b.runMs = 500;
            a.connectTimeoutMs = b.connectTimeoutMs = 15000;
            Report ra, rb;
            std::string e = pair.Call(a, b, &ra, &rb);
            if (!e.empty()) return e;
            if (ra.Get("connect") != "DtlsFailed" || ra.Get("errors").find("50009:DTLS failed with error code 3:RTP") ==
                                                        std::string::npos)
                f += "wrong fingerprint" + Describe("A", ra);
            if (rb.Get("connect") == "ok" && rb.Num("received") > 0) f += "B got media from a refused peer; ";
        }
        // Keys taken away: nothing goes out in the clear, nothing comes in.
        {
            PartyOptions a, b;
            b.offerer = false;
            b.iceRole = 1;
            // A second of packets, counted: a loaded machine sends fewer in
            // a second.
            a.clearSrtpAfterMs = 1000;
            a.clearSrtpAfterSent = 50;
            a.runMs = b.runMs = 3000;
            Report ra, rb;
            std::string e = pair.Call(a, b, &ra, &rb);
            if (!e.empty()) return e;
            if (ra.Get("connect") != "ok" || ra.Get("receivedAtClear").empty() ||
                ra.Num("received") != ra.Num("receivedAtClear") || rb.Num("received") > 70 ||
                rb.Num("received") < 30 || rb.Num("srtpFailures") != 0)
                f += "keys cleared" + Describe("A", ra) + Describe("B", rb);
        }
        return f;
    }));
}
