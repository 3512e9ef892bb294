// ICE on hosts with several addresses: our session makes one channel per
// local address, each with an agent of its own, while the peer sees one
// media stream. aiortc (python3-aiortc, its ICE from python3-aioice) as the
// controlling offerer puts USE-CANDIDATE in every check; one of our
// channels must end up with the selected pair and the one DTLS
// association, whatever the count of addresses on either side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <set>

#include "aiortc_harness.h"
#include "media_session_support.h"
#include "netns.h"
#include "turn_triangle.h"
#include "runtime/address_text.h"

using aiortctest::Field;
using aiortctest::HaveAiortc;
using aiortctest::Net;
using aiortctest::Peer;
using mediatest::PartyOptions;
using mediatest::Report;
using turntest::Triangle;

namespace {

struct NominationCase {
    const char* name;
    std::vector<const char*> ours, theirs;
    bool data;
    // aiortc on our own host: every pair of our addresses (loopback
    // too) with its own works, so every one of our channels can take a
    // nomination.
    bool sameHost;
    // We connect this long after the descriptions were traded, so that
    // aiortc's first checks (each one nominating) come early.
    unsigned connectDelayMs;
};

const NominationCase NOMINATION_CASES[] = {
    {"audio, we have two addresses", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2"}, false, false, 0},
    {"data, we have two addresses", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2"}, true, false, 0},
    {"audio, both have two addresses", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2", "10.77.0.4"}, false, false, 0},
    {"data, both have two addresses", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2", "10.77.0.4"}, true, false, 0},
    {"audio, only the peer has two", {"10.77.0.1"}, {"10.77.0.2", "10.77.0.4"}, false, false, 0},
    {"audio, one host with two addresses", {"10.77.0.1", "10.77.0.3"}, {}, false, true, 0},
    {"data, one host with two addresses", {"10.77.0.1", "10.77.0.3"}, {}, true, true, 0},
    {"data, one host with one address and loopback", {"10.77.0.1"}, {}, true, true, 0},
    {"audio, two addresses, checks before our candidates", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2"}, false,
     false, 600},
    {"data, two addresses, checks before our candidates", {"10.77.0.1", "10.77.0.3"}, {"10.77.0.2"}, true,
     false, 600},
    {"data, one host, checks before our candidates", {"10.77.0.1"}, {}, true, true, 600},
};

// Each row in its own namespaces, as a test of its own: the rows take
// seconds each and run side by side under ctest.
class IceAddressesNomination : public ::testing::TestWithParam<NominationCase> {};

}  // namespace

// aiortc offers and controls with aggressive nomination; we answer as the
// controlled side. Every check it sends on every pair nominates, so each of
// our per-address agents sees a nomination. Only one of them may take it:
// one channel starts DTLS, audio and the data channel carry both ways.
TEST_P(IceAddressesNomination, AggressiveNominationGivesOneSelectedPairAndOneDtlsAssociation)
{
    if (!HaveAiortc()) GTEST_SKIP() << "python3-aiortc is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    const NominationCase& c = GetParam();
    std::string result = netns::run("true", [&c] {
        std::string dir = stun_test::tempdir();
        Net net;
        std::string setup = net.Setup(c.ours, c.theirs);
        if (!setup.empty()) return setup;
        netns::Host here;
        if (c.sameHost && !here.start(false)) return std::string("cannot hold our own namespace");
        PartyOptions o;
        o.offerer = false;
        o.iceRole = 1;
        o.rtcpMux = true;
        o.runMs = 40000;
        o.connectDelayMs = c.connectDelayMs;
        std::vector<std::string> args;
        if (c.data) {
            o.type = MEDIA_TYPE_APPSHARING;
            o.answerRole = "passive";
            o.echo = true;
            o.untilMessages = 2;
            args = {"offer", "data", "40"};
        }
        else {
            // We are the DTLS client: the role whose second client broke
            // the call.
            o.answerRole = "active";
            o.coders = {CODER_G711U};
            o.untilReceived = 250;
            args = {"offer", "audio", "40", "PCMU"};
        }
        Peer peer;
        if (!peer.Start(c.sameHost ? here : net.b, args, dir + "/aiortc.log")) return std::string("aiortc did not start");
        Report r = mediatest::RunParty(
            o,
            [&](const std::string& mine) {
                std::string theirs;
                if (!mediatest::ReadMessage(peer.fd, &theirs)) return std::string();
                mediatest::WriteMessage(peer.fd, mine);
                return theirs;
            },
            peer.fd);
        std::string theirs = peer.Finish();
        if (theirs.empty()) theirs = "(nothing) " + stun_test::run("tail -20 " + dir + "/aiortc.log");
        std::string f;
        if (r.Get("connect") != "ok") f += "not connected; ";
        if (r.Get("dtlsChannels") != "1") f += "DTLS started on " + r.Get("dtlsChannels") + " channels; ";
        // One candidate per address of ours, for every kind alike: none
        // on the loopback address.
        if (r.Get("localCandidates") != std::to_string(c.ours.size()))
            f += r.Get("localCandidates") + " candidates offered; ";
        if (c.data) {
            std::string ours = r.Get("messages");
            if (ours.find("hello from aiortc;") == std::string::npos) f += "aiortc's message did not arrive; ";
            if (ours.find("echo:hello from ordalis;") == std::string::npos) f += "our message was not echoed; ";
            if (theirs.find("\"echo:hello from aiortc\"") == std::string::npos ||
                theirs.find("\"hello from ordalis\"") == std::string::npos)
                f += "aiortc did not get our messages; ";
        }
        else {
            if (r.Num("received") < 200) f += "few packets from aiortc; ";
            if (atoi(Field(theirs, "packetsReceived").c_str()) < 200) f += "aiortc got few packets; ";
        }
        stun_test::removedir(dir);
        return f.empty() ? f : f + "\n" + r.Text() + "aiortc: " + theirs;
    });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, IceAddressesNomination, ::testing::ValuesIn(NOMINATION_CASES),
                         [](const ::testing::TestParamInfo<NominationCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; p++)
                                 if (isalnum((unsigned char)*p)) name += *p;
                             return name;
                         });

namespace {

// The local description of one session initialised on this host, each
// candidate as "address:port type rtp-priority/rtcp-priority"; mismatches
// between what a channel's agent checks with and what it offered.
struct Offered {
    uint32 type, rtp_prio, rtcp_prio;
};

struct Gathered {
    std::vector<Offered> candidates;
    std::vector<std::string> texts;
    std::string mismatches;
    bool closed = false;
};

Gathered Gather(uint32 type, bool tcpChannels)
{
    debug->logging = false;
    Gathered out;
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        mediatest::SilentLog log;
        std::unique_ptr<ISocketProvider> udp(CreateClientUDPSocketProvider());
        std::unique_ptr<ISocketProvider> tcp(CreateClientTCPSocketProvider());
        std::unique_ptr<ISSLSocketContext> context(mediatest::NewDtlsContext(&log));
        mediatest::CodecRows rows;
        mediatest::CallUser user(iomux);
        std::unique_ptr<IMediaProvider> provider(IMediaProvider::Create());
        IMedia* media = provider->CreateMedia(iomux, &user, &log, true);
        user.onInitialized = [&](MediaConfig* local) {
            const Media* m = static_cast<Media*>(media);
            for (IceCandidate* k = local->ice ? local->ice->candidates.front() : nullptr; k; k = k->goNext()) {
                out.texts.push_back(std::string(k->addr) + ":" + std::to_string(k->rtp) + " " +
                                    candidate_type_name(k->type) + " " + std::to_string(k->rtp_prio) + "/" +
                                    std::to_string(k->rtcp_prio));
                out.candidates.push_back({k->type, k->rtp_prio, k->rtcp_prio});
                // The agent that offered it pairs it with these priorities.
                bool found = false;
                for (MediaChannel* c = m->Channels().front(); c; c = c->goNext()) {
                    const IceCandidateTable& t = c->iceLocalTable();
                    for (unsigned i = 0; i < t.count; i++) {
                        const IceCandidateEntry& e = t.entries[i];
                        if (e.type != k->type || e.rtpPort != k->rtp || e.address != ip_address_from_text(k->addr))
                            continue;
                        found = true;
                        if (e.rtpPriority != k->rtp_prio || e.rtcpPriority != k->rtcp_prio)
                            out.mismatches += out.texts.back() + " checked as " + std::to_string(e.rtpPriority) +
                                              "/" + std::to_string(e.rtcpPriority) + "; ";
                    }
                }
                if (!found) out.mismatches += out.texts.back() + " in no agent's table; ";
            }
            delete local;
            media->Close();
        };
        user.onClosed = [&] { iomux->OnShutdown(); };
        mediatest::TimerFnT guard(iomux);
        guard.fn = [&] { iomux->OnShutdown(); };
        guard.timer.Start(20000);
        media->Initialize(udp.get(), tcp.get(), context.get(), 50000, 50099, nullptr, nullptr, nullptr, nullptr, type,
                          false, false, false, tcpChannels, 0, 0, nullptr, false, &rows.list, false, nullptr, nullptr,
                          nullptr, nullptr, false, false, nullptr, nullptr, nullptr);
        iomux->Run();
        out.closed = user.closed;
        if (user.closed) delete media;
    }
    delete iomux;
    return out;
}

}

// Host candidates of a session on a host with three addresses: one per
// address and kind (never the loopback address, whatever the kind), each
// with priorities of its own per component, and the priorities offered are
// those the agents pair with.
TEST(IceAddresses, HostCandidatesOfEveryAddressHaveTheirOwnPriority)
{
    std::string result = netns::run(
        "ip addr add 10.66.0.1/24 dev lo && ip addr add 10.66.0.2/24 dev lo && ip addr add 10.66.0.3/24 dev lo", [] {
            struct Case {
                const char* name;
                uint32 type;
                bool tcp;
                unsigned expected;
            } cases[] = {
                {"audio", MEDIA_TYPE_AUDIO, false, 3},
                {"video", MEDIA_TYPE_VIDEO, false, 3},
                {"sharing", MEDIA_TYPE_APPSHARING, false, 3},
                {"audio with RTP over TCP", MEDIA_TYPE_AUDIO, true, 6},
            };
            std::string failures;
            for (const Case& c : cases) {
                Gathered g = Gather(c.type, c.tcp);
                std::string all;
                for (const std::string& t : g.texts) all += t + "; ";
                std::string f;
                if (g.candidates.size() != c.expected) f += "candidate count; ";
                for (const Offered& k : g.candidates)
                    if (k.type != CANDIDATE_HOST && k.type != CANDIDATE_HOST_TCP_PASSIVE) f += "not a host candidate; ";
                for (size_t i = 0; i < g.candidates.size(); i++)
                    for (size_t j = i + 1; j < g.candidates.size(); j++) {
                        const Offered& a = g.candidates[i];
                        const Offered& b = g.candidates[j];
                        if (a.rtp_prio == b.rtp_prio) f += "same RTP priority " + std::to_string(a.rtp_prio) + "; ";
                        if (a.rtcp_prio && a.rtcp_prio == b.rtcp_prio)
                            f += "same RTCP priority " + std::to_string(a.rtcp_prio) + "; ";
                    }
                if (c.type == MEDIA_TYPE_AUDIO)
                    for (const Offered& k : g.candidates)
                        if (k.type == CANDIDATE_HOST && !k.rtcp_prio) f += "audio without RTCP priority; ";
                f += g.mismatches;
                if (!g.closed) f += "not closed; ";
                if (!f.empty()) failures += std::string(c.name) + ": " + f + "(" + all + ")\n";
            }
            return failures;
        });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

namespace {

// coturn's sessions (one per client transport address) that allocated;
// a retransmitted request is logged again under the same session.
std::set<std::string> AllocatingSessions(const std::string& log)
{
    std::set<std::string> sessions;
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        size_t s = line.find("session ");
        if (s == std::string::npos || line.find("ALLOCATE processed, success") == std::string::npos) continue;
        sessions.insert(line.substr(s + 8, line.find(':', s) - s - 8));
    }
    return sessions;
}

}

// Each side allocates a relayed address for RTP and one for RTCP at
// coturn, over UDP, over TCP and when a second server races the first: with
// RTCP apart it needs both; offering RTP and RTCP on one port it keeps the
// RTCP one until the answer (a peer may refuse the one port) and then gives
// it back. No allocation gives the user an error event.
TEST(IceAddresses, TurnAllocatesWhatTheDescriptionOffers)
{
    if (!netns::have("turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    struct Case {
        const char* name;
        const char* turnA;
        bool rtcpMux;
        size_t allocations;   // at coturn, both sides together
    } cases[] = {
        {"UDP", "10.71.0.2:3478", true, 4},
        {"TCP", "10.71.0.2:3478?transport=tcp", true, 4},
        {"UDP raced by TCP to the same server", "10.71.0.2:3478,10.71.0.2:3478?transport=tcp", true, 4},
        {"TCP raced by UDP to the same server", "10.71.0.2:3478?transport=tcp,10.71.0.2:3478", true, 4},
        // RTCP on a port of its own is offered relayed too.
        {"UDP, RTCP apart", "10.71.0.2:3478", false, 4},
        {"TCP, RTCP apart", "10.71.0.2:3478?transport=tcp", false, 4},
    };
    std::string failures;
    for (const Case& c : cases) {
        std::string result = netns::run("true", [&c] {
            std::string dir = stun_test::tempdir();
            Triangle net;
            std::string setup = net.Setup();
            if (!setup.empty()) return setup;
            netns::Coturn coturn;
            if (!coturn.start(dir, "10.71.0.2", 3478, net.t.pid, "10.73.0.1", "10.72.0.2"))
                return std::string("turnserver did not come up");
            PartyOptions a, b;
            b.offerer = false;
            b.iceRole = 1;
            a.rtcpMux = b.rtcpMux = c.rtcpMux;
            a.turn = c.turnA;
            b.turn = "10.72.0.2:3478";
            a.untilReceived = b.untilReceived = 80;
            a.runMs = b.runMs = 60000;
            a.connectTimeoutMs = b.connectTimeoutMs = 30000;
            Report ra, rb;
            std::string e = mediatest::CallAcross([&net] { return net.b.enter(); }, a, b, &ra, &rb);
            if (!e.empty()) return e;
            coturn.terminate();
            std::string log = coturn.logText();
            std::string f;
            for (const Report* r : {&ra, &rb}) {
                if (r->Get("connect") != "ok") f += "not connected; ";
                if (r->Get("viaTurn") != "1") f += "not via TURN; ";
                if (r->Num("received") < 80) f += "few packets; ";
                if (!r->Get("errors").empty()) f += "error events " + r->Get("errors") + "; ";
            }
            size_t allocations = AllocatingSessions(log).size();
            if (allocations != c.allocations) {
                f += std::to_string(allocations) + " allocations at coturn for two channels:\n";
                for (size_t at = 0, end; at < log.size(); at = end + 1) {
                    end = log.find('\n', at);
                    if (end == std::string::npos) end = log.size();
                    std::string line = log.substr(at, end - at);
                    if (line.find("ALLOCATE") != std::string::npos) f += line + "\n";
                }
            }
            stun_test::removedir(dir);
            return f.empty() ? f : f + "\n--- A\n" + ra.Text() + "--- B\n" + rb.Text();
        });
        if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
        if (!result.empty()) failures += std::string(c.name) + ": " + result + "\n";
    }
    EXPECT_EQ(failures, "");
}

namespace {

// Our party with a far-end script that answers what we offer.
Report OfferTo(Peer& peer, const PartyOptions& o)
{
    return mediatest::RunParty(
        o,
        [&](const std::string& mine) {
            std::string theirs;
            mediatest::WriteMessage(peer.fd, mine);
            if (!mediatest::ReadMessage(peer.fd, &theirs)) return std::string();
            return theirs;
        },
        peer.fd);
}

}

// A controlling peer (aioice's STUN codec) nominates at once on every host
// candidate of ours, all before we have its candidates. Our session has a
// channel, and an agent, per address; only one of them may answer a
// nomination, whichever agent sees its check first: the others leave the
// peer's checks unanswered until Connect, or the peer would hold a
// selected pair on each.
TEST(IceAddresses, OneAgentOfTheSessionAnswersEarlyNominations)
{
    if (!HaveAiortc()) GTEST_SKIP() << "python3-aioice is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    std::string result = netns::run("true", [] {
        std::string dir = stun_test::tempdir();
        Net net;
        std::string setup = net.Setup({"10.77.0.1", "10.77.0.3", "10.77.0.5"}, {"10.77.0.2"});
        if (!setup.empty()) return setup;
        PartyOptions o;
        o.iceRole = 1;
        o.rtcpMux = true;
        o.coders = {CODER_G711U};
        // The peer's checks run 3 s from our description on; we connect
        // (and stop at the latest) well after.
        o.connectDelayMs = 9000;
        o.connectTimeoutMs = 8000;
        o.runMs = 100;
        Peer peer;
        peer.script = aiortctest::Script("nominating_peer.py");
        if (!peer.Start(net.b, {"3"}, dir + "/peer.log")) return std::string("the peer did not start");
        Report r = OfferTo(peer, o);
        std::string theirs = peer.Finish();
        if (theirs.empty()) theirs = "(nothing) " + stun_test::run("tail -20 " + dir + "/peer.log");
        std::string f;
        size_t checked = 0, answered = 0;
        for (const char* a : {"10.77.0.1:", "10.77.0.3:", "10.77.0.5:"}) {
            size_t at = theirs.find(a);
            if (at != std::string::npos) checked++;
            size_t list = theirs.find("\"answered\"");
            if (list != std::string::npos && theirs.find(a, list) != std::string::npos &&
                theirs.find(a, list) < theirs.find("\"errors\"")) answered++;
        }
        if (checked != 3) f += "the peer checked " + std::to_string(checked) + " of our 3 addresses; ";
        if (answered != 1) f += std::to_string(answered) + " of our agents answered a nomination; ";
        stun_test::removedir(dir);
        return f.empty() ? f : f + "\npeer: " + theirs + "\n" + r.Text();
    });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// Both hosts have only IPv6 (global addresses, besides the link-local ones
// of the link): our session offers a host candidate on its global address
// and its fingerprint, and audio flows with aiortc both ways.
TEST(IceAddresses, AudioBetweenHostsWithOnlyIpv6)
{
    if (!HaveAiortc()) GTEST_SKIP() << "python3-aiortc is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    std::string result = netns::run("true", [] {
        std::string dir = stun_test::tempdir();
        netns::Host b;
        if (!b.start()) return std::string("SKIP: cannot make a nested network namespace");
        std::string cmd = "ip link add va type veth peer name eth0 netns " + std::to_string(b.pid) +
                          " && ip -6 addr add 2001:db8:77::1/64 dev va nodad && ip link set va up";
        if (system(cmd.c_str()) != 0) return std::string("SKIP: cannot make a veth pair in the namespace");
        if (!b.run("ip link set lo up && ip -6 addr add 2001:db8:77::2/64 dev eth0 nodad && ip link set eth0 up"))
            return std::string("cannot set side B up");
        PartyOptions o;
        o.offerer = true;
        o.iceRole = 2;
        o.rtcpMux = true;
        o.coders = {CODER_G711U};
        o.untilReceived = 250;
        o.runMs = 40000;
        Peer peer;
        if (!peer.Start(b, {"answer", "audio", "40", "PCMU"}, dir + "/aiortc.log"))
            return std::string("aiortc did not start");
        Report r = OfferTo(peer, o);
        std::string theirs = peer.Finish();
        if (theirs.empty()) theirs = "(nothing) " + stun_test::run("tail -20 " + dir + "/aiortc.log");
        std::string f;
        if (r.Get("localCandidates") != "1") f += r.Get("localCandidates") + " candidates offered; ";
        if (r.Get("connect") != "ok") f += "not connected; ";
        if (r.Num("received") < 200) f += "few packets from aiortc; ";
        if (atoi(Field(theirs, "packetsReceived").c_str()) < 200) f += "aiortc got few packets; ";
        stun_test::removedir(dir);
        return f.empty() ? f : f + "\n" + r.Text() + "aiortc: " + theirs;
    });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}
