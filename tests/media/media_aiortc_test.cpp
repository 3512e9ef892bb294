// Our media session against aiortc (python3-aiortc) in another network
// namespace, the descriptions turned into SDP and back by the test's shim:
// PCMU and Opus both ways with either side offering (so both DTLS roles),
// the round trip aiortc learns from our reports, a wrong fingerprint, and a
// data channel of an application-sharing session.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/wait.h>

#include "aiortc_harness.h"
#include "media_session_support.h"
#include "netns.h"

using aiortctest::Field;
using aiortctest::HaveAiortc;
using aiortctest::Net;
using aiortctest::Peer;
using mediatest::PartyOptions;
using mediatest::Report;

namespace {

#define CHECK_RESULT(result)                                            \
    do {                                                                \
        std::string r_ = (result);                                      \
        if (r_.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << r_;         \
        EXPECT_EQ(r_, "");                                              \
    } while (0)

// Runs `test` in a network namespace of its own with aiortc's host set up
// beside ours, and a scratch folder for logs that goes once it returns;
// "SKIP: ..." where aiortc or nsenter is missing.
std::string InAiortcNet(const std::function<std::string(const Net&, const std::string&)>& test)
{
    if (!HaveAiortc()) return "SKIP: python3-aiortc is not installed";
    if (!netns::have("nsenter")) return "SKIP: nsenter is not installed";
    return netns::run("true", [&] {
        std::string dir = stun_test::tempdir();
        Net net;
        std::string result = net.Setup();
        if (result.empty()) result = test(net, dir);
        stun_test::removedir(dir);
        return result;
    });
}

// What our party answers when aiortc offers a data channel of application
// sharing: the SCTP role `role` ("active": we are the client), ICE as
// the controlled side, and time to connect through any loss.
PartyOptions AnswerAiortcChannel(const char* role)
{
    PartyOptions o;
    o.type = MEDIA_TYPE_APPSHARING;
    o.offerer = false;
    o.answerRole = role;
    o.iceRole = 1;
    o.connectTimeoutMs = 40000;
    return o;
}

// The head of the error our party reports when its association ends.
std::string SctpErrorHead()
{
    char code[16];
    snprintf(code, sizeof code, "%x:", unsigned(MEDIA_ERROR_SCTP));
    return code;
}

// An answer takes the offer's payload type for Opus (ours is 111).
std::string AnswerPayloadTypes(std::string answer, const std::string& offer)
{
    size_t at = offer.find(" opus/48000");
    if (at == std::string::npos) return answer;
    size_t start = offer.rfind(':', at) + 1;
    std::string pt = offer.substr(start, at - start);
    for (const char* pattern : {" 111", ":111 "}) {
        size_t p = answer.find(pattern);
        if (p == std::string::npos) continue;
        std::string with = pattern[0] == ' ' ? " " + pt : ":" + pt + " ";
        answer.replace(p, strlen(pattern), with);
    }
    return answer;
}

// Our party with aiortc as the far end; its JSON result in *peerResult.
Report WithAiortc(const Net& net, const std::string& dir, PartyOptions o, const std::vector<std::string>& args,
                  std::string* peerResult)
{
    Peer peer;
    if (!peer.Start(net.b, args, dir + "/aiortc.log")) return Report();
    bool peerOffers = args[0] == "offer";
    Report r = mediatest::RunParty(
        o,
        [&](const std::string& mine) {
            std::string theirs;
            if (peerOffers) {
                if (!mediatest::ReadMessage(peer.fd, &theirs)) return std::string();
                mediatest::WriteMessage(peer.fd, AnswerPayloadTypes(mine, theirs));
            }
            else {
                mediatest::WriteMessage(peer.fd, mine);
                if (!mediatest::ReadMessage(peer.fd, &theirs)) return std::string();
            }
            return theirs;
        },
        peer.fd);
    *peerResult = peer.Finish();
    if (peerResult->empty()) *peerResult = "(nothing) " + stun_test::run("tail -20 " + dir + "/aiortc.log");
    return r;
}

// aiortc offers, run with these arguments; our party answers, and once it
// is done aiortc is told so and reports. False when aiortc did not start;
// its JSON result in *peerResult. With CountingWithAiortc it sends `count`
// numbered messages on a channel of its own (kind "count": reliable and
// ordered; "skipcount": unordered, never retransmitted), `seconds` its
// bound.
bool OfferingAiortc(const Net& net, const std::string& dir, const PartyOptions& o,
                    const std::vector<std::string>& args, Report* r, std::string* peerResult)
{
    Peer peer;
    if (!peer.Start(net.b, args, dir + "/aiortc.log")) return false;
    *r = mediatest::RunParty(o, [&](const std::string& mine) {
        std::string theirs;
        if (!mediatest::ReadMessage(peer.fd, &theirs)) return std::string();
        mediatest::WriteMessage(peer.fd, mine);
        return theirs;
    });
    mediatest::WriteMessage(peer.fd, "done");
    *peerResult = peer.Finish();
    return true;
}

bool CountingWithAiortc(const Net& net, const std::string& dir, const PartyOptions& o, unsigned seconds,
                        unsigned count, Report* r, std::string* peerResult, const char* kind = "count")
{
    return OfferingAiortc(net, dir, o, {"offer", kind, std::to_string(seconds), std::to_string(count)}, r,
                          peerResult);
}

const uint8 OPUS_SILENCE[] = {0xf8, 0xff, 0xfe};

}

TEST(MediaAiortc, AudioBothWaysInBothRoles)
{
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        struct Case {
            const char* name;
            bool weOffer;
            uint32 coder;
        } cases[] = {
            {"PCMU, we offer (DTLS server)", true, CODER_G711U},
            {"PCMU, aiortc offers (DTLS client)", false, CODER_G711U},
            {"Opus, we offer (DTLS server)", true, CODER_OPUS_WB},
            {"Opus, aiortc offers (DTLS client)", false, CODER_OPUS_WB},
        };
        std::string failures;
        for (const Case& c : cases) {
            PartyOptions o;
            o.offerer = c.weOffer;
            o.answerRole = "active";
            o.iceRole = c.weOffer ? 2 : 1;
            o.rtcpMux = true;
            o.coders = {c.coder};
            // Until both ends have received enough and aiortc has its round
            // trip, this being only the bound.
            o.untilReceived = 250;
            o.runMs = 40000;
            if (c.coder == CODER_OPUS_WB) {
                o.payload.assign(OPUS_SILENCE, OPUS_SILENCE + sizeof OPUS_SILENCE);
                o.frameTicks = 960;
            }
            std::string peer;
            Report r = WithAiortc(net, dir, o,
                                  {c.weOffer ? "answer" : "offer", "audio", "40",
                                   c.coder == CODER_OPUS_WB ? "opus" : "PCMU"},
                                  &peer);
            std::string f;
            if (r.Get("connect") != "ok") f += "not connected; ";
            if (r.Num("received") < 200) f += "few packets from aiortc; ";
            if (r.Get("encrypted") != "1" || r.Num("srtpFailures")) f += "SRTP; ";
            if (atoi(Field(peer, "packetsReceived").c_str()) < 200) f += "aiortc got few packets; ";
            if (atoi(Field(peer, "framesReceived").c_str()) < 100) f += "aiortc decoded few frames; ";
            std::string rtt = Field(peer, "roundTripTime");
            if (rtt.empty() || rtt == "null" || atof(rtt.c_str()) <= 0 || atof(rtt.c_str()) > 1)
                f += "aiortc has no round trip from our reports; ";
            if (!f.empty()) failures += std::string(c.name) + ": " + f + "\n" + r.Text() + "aiortc: " + peer + "\n";
        }
        // Its fingerprint changed on the way: our DTLS refuses its certificate.
        {
            PartyOptions o;
            o.rtcpMux = true;
            o.coders = {CODER_G711U};
            o.corruptFingerprint = true;
            o.runMs = 500;
            std::string peer;
            Report r = WithAiortc(net, dir, o, {"answer", "audio", "3", "PCMU"}, &peer);
            if (r.Get("connect") != "DtlsFailed" || r.Get("errors").find("50009:") == std::string::npos)
                failures += "wrong fingerprint: " + r.Text();
        }
        return failures;
    }));
}

TEST(MediaAiortc, DataChannelOfApplicationSharing)
{
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        PartyOptions o;
        o.type = MEDIA_TYPE_APPSHARING;
        o.offerer = false;
        o.answerRole = "passive";
        o.iceRole = 1;
        o.echo = true;
        // Until aiortc's greeting and the echo of ours have come, and aiortc
        // has ours and the echo of its own: the channel opens after ICE,
        // DTLS and SCTP, which a loaded machine makes slow. 40 s is only
        // the bound.
        o.untilMessages = 2;
        o.runMs = 40000;
        std::string peer;
        Report r = WithAiortc(net, dir, o, {"offer", "data", "40"}, &peer);
        std::string f;
        if (r.Get("connect") != "ok") f += "not connected; ";
        std::string ours = r.Get("messages");
        if (ours.find("hello from aiortc;") == std::string::npos) f += "aiortc's message did not arrive; ";
        if (ours.find("echo:hello from ordalis;") == std::string::npos) f += "our message was not echoed; ";
        if (peer.find("\"echo:hello from aiortc\"") == std::string::npos ||
            peer.find("\"hello from ordalis\"") == std::string::npos)
            f += "aiortc did not get our messages; ";
        return f.empty() ? f : f + "\n" + r.Text() + "aiortc: " + peer;
    }));
}

// The data channel with aiortc in every role it can take: offering or
// answering, DTLS client or server, SCTP client or server (aiortc takes the
// SCTP role from ICE, we from DTLS, and the side that stays server for a
// second starts the association itself), opening a channel of its own or
// only taking ours. Both greetings and both echoes arrive in every row.
TEST(MediaAiortc, DataChannelInEveryRole)
{
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        const struct {
            const char* name;
            bool weOffer;
            const char* ourAnswerRole;   // when aiortc offers
            const char* kind;            // "data": only the offerer opens; "owndata": aiortc opens too
        } cases[] = {
            {"aiortc offers, we answer passive", false, "passive", "data"},
            {"aiortc offers, we answer active", false, "active", "data"},
            {"we offer, aiortc answers and takes our channel", true, "", "data"},
            {"we offer, aiortc answers and opens its own", true, "", "owndata"},
        };
        std::string failures;
        for (const auto& c : cases) {
            PartyOptions o;
            o.type = MEDIA_TYPE_APPSHARING;
            o.offerer = c.weOffer;
            if (!c.weOffer) o.answerRole = c.ourAnswerRole;
            o.iceRole = c.weOffer ? 2 : 1;
            o.echo = true;
            o.untilMessages = 2;
            // Bounds only: a loaded machine makes ICE and DTLS slow.
            o.connectTimeoutMs = 40000;
            o.runMs = 40000;
            std::string peer;
            Report r = WithAiortc(net, dir, o, {c.weOffer ? "answer" : "offer", c.kind, "80"}, &peer);
            std::string f;
            if (r.Get("connect") != "ok") f += "not connected; ";
            if (r.Get("timeout") == "1") f += "did not finish in time; ";
            std::string ours = r.Get("messages");
            if (ours.find("hello from aiortc;") == std::string::npos) f += "aiortc's message did not arrive; ";
            if (ours.find("echo:hello from ordalis;") == std::string::npos) f += "our message was not echoed; ";
            if (peer.find("\"echo:hello from aiortc\"") == std::string::npos ||
                peer.find("\"hello from ordalis\"") == std::string::npos)
                f += "aiortc did not get our messages; ";
            if (!r.Get("errors").empty()) f += "errors reported; ";
            if (!f.empty()) failures += std::string(c.name) + ": " + f + "\n" + r.Text() + "aiortc: " + peer + "\n";
        }
        return failures;
    }));
}

// aiortc opens a channel, it carries a message each way, aiortc closes it
// and waits until the close completes (our side resets its stream in
// answer), twenty times in a row, offering and answering: every close
// completes and the stream ids come back. Offering, aiortc keeps another
// channel open beside them, which must not take the answers.
TEST(MediaAiortc, ChannelsCloseAndTheirIdsAreUsedAgain)
{
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        const unsigned ROUNDS = 20;
        std::string failures;
        for (bool weOffer : {false, true}) {
            PartyOptions o;
            o.type = MEDIA_TYPE_APPSHARING;
            o.offerer = weOffer;
            if (!weOffer) o.answerRole = "passive";
            o.iceRole = weOffer ? 2 : 1;
            o.echo = true;
            o.untilMessages = ROUNDS;
            o.connectTimeoutMs = 40000;
            o.runMs = 120000;
            std::string peer;
            Report r = WithAiortc(net, dir, o, {weOffer ? "answer" : "offer", "reopen", "110", std::to_string(ROUNDS)},
                                  &peer);
            std::string f;
            if (r.Get("connect") != "ok") f += "not connected; ";
            // A channel always stays open beside those closing: nothing to warn of.
            if (!r.Get("errors").empty()) f += "errors " + r.Get("errors") + "; ";
            if (!Field(peer, "error").empty()) f += "aiortc: " + Field(peer, "error") + "; ";
            if (Field(peer, "closed") != std::to_string(ROUNDS)) f += Field(peer, "closed") + " closes completed; ";
            // Each new channel takes the lowest id that is free: one id, or
            // two while a close is still settling, never twenty.
            std::string ids;
            const size_t idsAt = peer.find("\"ids\": [");
            if (idsAt != std::string::npos) ids = peer.substr(idsAt + 8, peer.find(']', idsAt) - idsAt - 7);
            std::vector<std::string> distinct;
            for (size_t at = 0; at < ids.size();) {
                size_t end = ids.find_first_of(",]", at);
                std::string id = ids.substr(at, end - at);
                id.erase(0, id.find_first_not_of(" ["));
                if (!id.empty() && std::find(distinct.begin(), distinct.end(), id) == distinct.end())
                    distinct.push_back(id);
                if (end == std::string::npos) break;
                at = end + 1;
            }
            if (distinct.empty() || distinct.size() > 2) f += "ids " + ids + " not used again; ";
            for (unsigned i = 0; i < ROUNDS; i++)
                if (peer.find("\"echo:open " + std::to_string(i) + "\"") == std::string::npos) {
                    f += "no echo of round " + std::to_string(i) + "; ";
                    break;
                }
            if (!f.empty())
                failures += std::string(weOffer ? "we offer" : "aiortc offers") + ": " + f + "\n" + r.Text() +
                            "aiortc: " + peer + "\n";
        }
        return failures;
    }));
}

// How we acknowledge aiortc's DATA, as SCTP server and as SCTP client (our
// DTLS role decides ours): about one SACK for every two packets of a steady
// stream, and never a chunk that aiortc has to send again for want of our
// SACK; nor does aiortc's own delayed SACK make us send our channel ACK
// again. Under loss each way, in our session's drops (DATA only) or in the
// kernel (every packet, SACKs too), everything still arrives, in order.
// Where we send too, our 300 small messages go as one burst (our window
// counts message bytes, and these are a few bytes each): on a loaded machine aiortc then takes longer than
// either side's RTO to get to the SACKs behind it, and both sides resend
// on their timers; what is resent is counted only where aiortc alone
// sends. The library test counts ours on a simulated clock.
TEST(MediaAiortc, AcknowledgementsInBothRoles)
{
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        const unsigned count = 300;
        const struct {
            const char* name;
            const char* answerRole;   // passive: DTLS and SCTP server; active: client
            bool weSend;
            uint32 loss;              // percent of DATA packets our session drops, each way
            bool kernelLoss;          // a tenth of all UDP packets dropped in our namespace, each way
        } cases[] = {
            {"SCTP server, aiortc sends", "passive", false, 0, false},
            {"SCTP client, aiortc sends", "active", false, 0, false},
            {"SCTP server, both send", "passive", true, 0, false},
            {"SCTP client, both send", "active", true, 0, false},
            {"SCTP server, both send, 10% lost", "passive", true, 10, false},
            {"SCTP client, both send, 10% lost", "active", true, 10, false},
            {"SCTP server, both send, 10% lost in the kernel", "passive", true, 0, true},
            {"SCTP client, both send, 10% lost in the kernel", "active", true, 0, true},
        };
        const bool haveNft = netns::have("nft");
        std::string skipped;
        std::string failures;
        for (const auto& c : cases) {
            if (c.kernelLoss && !haveNft) {
                skipped += std::string(c.name) + "; ";
                continue;
            }
            PartyOptions o;
            o.type = MEDIA_TYPE_APPSHARING;
            o.offerer = false;
            o.answerRole = c.answerRole;
            if (c.kernelLoss)
                o.onConnectedCommand = "nft add table inet sackloss && "
                                       "nft add chain inet sackloss in '{ type filter hook input priority 0; }' && "
                                       "nft add chain inet sackloss out '{ type filter hook output priority 0; }' && "
                                       "nft add rule inet sackloss in meta l4proto udp numgen random mod 10 '<' 1 drop && "
                                       "nft add rule inet sackloss out meta l4proto udp numgen random mod 10 '<' 1 drop";
            o.iceRole = 1;
            o.dropTx = c.loss;
            o.dropRx = c.loss;
            o.connectTimeoutMs = 40000;
            o.expectMessages = count;
            o.runMs = 120000;
            if (c.weSend)
                for (unsigned i = 0; i < count; i++) o.messages.push_back("o" + std::to_string(i));
            Report r;
            std::string theirs;
            if (!CountingWithAiortc(net, dir, o, 150, count, &r, &theirs))
                return std::string("aiortc did not start");
            if (c.kernelLoss && system("nft delete table inet sackloss 2>/dev/null") != 0) {}
            std::string f;
            if (r.Get("connect") != "ok") f += "not connected; ";
            if (r.Get("timeout") == "1") f += "did not finish in time; ";
            if (c.kernelLoss && r.Get("command") != "0") f += "nft refused the rule; ";
            std::string expectOurs, expectTheirs;
            for (unsigned i = 0; i < count; i++) {
                expectOurs += "a" + std::to_string(i) + ";";
                if (c.weSend) expectTheirs += std::string(i ? ", " : "") + "\"o" + std::to_string(i) + "\"";
            }
            if (r.Get("messages") != expectOurs) f += "aiortc's messages incomplete or out of order; ";
            if (theirs.find("\"messages\": [" + expectTheirs + "]") == std::string::npos)
                f += "our messages incomplete or out of order at aiortc; ";
            const long packets = r.Num("sctpDataPackets"), sacks = r.Num("sctpSacks");
            if (packets < long(count) / 2) f += "few DATA packets counted; ";
            // Never more than one for a packet; one for every two in a
            // stream we only receive.
            if (sacks > packets + 2) f += "more SACKs than packets of DATA; ";
            if (!c.weSend && (2 * sacks > packets + 6 || 5 * sacks < 2 * packets))
                f += "not about one SACK for every two packets; ";
            const bool lossless = !c.loss && !c.kernelLoss;
            if (lossless && !c.weSend && r.Num("sctpDuplicateData")) f += "aiortc sent again what we had; ";
            if (lossless && !c.weSend && r.Num("sctpRetransmissions")) f += "we sent again what aiortc had; ";
            if (!f.empty())
                failures += std::string(c.name) + ": " + f + "(" + std::to_string(sacks) + " SACKs for " +
                            std::to_string(packets) + " packets, " + r.Get("sctpDuplicateData") + " duplicates, " +
                            r.Get("sctpRetransmissions") + " resent)\n";
        }
        if (failures.empty() && !skipped.empty()) return "SKIP: nft (nftables) is not installed: not run: " + skipped;
        return failures;
    }));
}

// aiortc opens a channel as application sharing opens its own, unordered
// and never retransmitted, and we answer as SCTP server and as SCTP client
// with a burst of 300 messages of 1000 bytes, about three times what a
// default socket buffer holds. Our DATA keeps to our congestion window and
// aiortc's window, so nothing is lost on the way: every message arrives,
// once, and every one is acknowledged; aiortc's own messages arrive too.
TEST(MediaAiortc, UnreliableChannelBurstArrivesWhole)
{
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        const unsigned theirs = 20, ours = 300, size = 1000;
        const struct {
            const char* name;
            const char* answerRole;   // passive: DTLS and SCTP server; active: client
        } cases[] = {{"SCTP server", "passive"}, {"SCTP client", "active"}};
        std::string failures;
        for (const auto& c : cases) {
            PartyOptions o = AnswerAiortcChannel(c.answerRole);
            o.expectMessages = theirs;
            o.runMs = 120000;   // a bound only: the call ends once everything is acknowledged
            for (unsigned i = 0; i < ours; i++) {
                std::string m = "o" + std::to_string(i) + "x";
                m.resize(size, 'x');
                o.messages.push_back(m);
            }
            Report r;
            std::string peer;
            if (!CountingWithAiortc(net, dir, o, 150, theirs, &r, &peer, "skipcount"))
                return std::string("aiortc did not start");
            std::string f;
            if (r.Get("connect") != "ok") f += "not connected; ";
            if (r.Get("timeout") == "1") f += "did not finish in time; ";
            if (r.Get("acks") != std::to_string(ours)) f += "acknowledged " + r.Get("acks") + " of ours; ";
            unsigned missing = 0, twice = 0;
            for (unsigned i = 0; i < ours; i++) {
                const std::string head = "\"o" + std::to_string(i) + "x";
                const size_t at = peer.find(head);
                if (at == std::string::npos) missing++;
                else if (peer.find(head, at + 1) != std::string::npos) twice++;
            }
            if (missing) f += std::to_string(missing) + " of ours missing at aiortc; ";
            if (twice) f += std::to_string(twice) + " of ours twice at aiortc; ";
            for (unsigned i = 0; i < theirs; i++)
                if (r.Get("messages").find("a" + std::to_string(i) + ";") == std::string::npos) {
                    f += "aiortc's messages incomplete; ";
                    break;
                }
            if (!f.empty())
                failures += std::string(c.name) + ": " + f + "(" + r.Get("sctpDataPackets") + " DATA packets, " +
                            r.Get("sctpRetransmissions") + " resent)\n";
        }
        return failures;
    }));
}

// aiortc opens its data channel as it does by default, reliable and ordered,
// and 300 numbered messages go each way while our side loses about a tenth
// of the SCTP packets in both directions (its test drops). Every message
// arrives, in order, on both sides.
TEST(MediaAiortc, ReliableChannelOpenedByAiortcLosesNothing)
{
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        const unsigned count = 300;
        PartyOptions o;
        o.type = MEDIA_TYPE_APPSHARING;
        o.offerer = false;
        o.answerRole = "passive";
        o.iceRole = 1;
        o.dropTx = 10;
        o.dropRx = 10;
        o.expectMessages = count;
        o.runMs = 90000;
        for (unsigned i = 0; i < count; i++) o.messages.push_back("o" + std::to_string(i));
        Report r;
        std::string theirs;
        if (!CountingWithAiortc(net, dir, o, 120, count, &r, &theirs))
            return std::string("aiortc did not start");
        std::string f;
        if (r.Get("connect") != "ok") f += "not connected; ";
        if (r.Get("timeout") == "1") f += "did not finish in time; ";
        std::string expectOurs, expectTheirs;
        for (unsigned i = 0; i < count; i++) {
            expectOurs += "a" + std::to_string(i) + ";";
            expectTheirs += std::string(i ? ", " : "") + "\"o" + std::to_string(i) + "\"";
        }
        if (r.Get("messages") != expectOurs) f += "aiortc's messages incomplete or out of order; ";
        if (theirs.find("\"messages\": [" + expectTheirs + "]") == std::string::npos)
            f += "our messages incomplete or out of order at aiortc; ";
        return f.empty() ? f : f + "\nours: " + r.Get("messages") + "\naiortc: " + theirs;
    }));
}

// aiortc offers and so starts the association itself (its ICE role makes
// it the SCTP client), ignoring our INIT, and its first two INITs are lost
// (the kernel drops its first two datagrams of DTLS application data): its
// third comes 6 s after the first. We answer it, as SCTP client and as
// server, and the channel opens, with no failure reported before or after;
// messages go both ways.
TEST(MediaAiortc, LateInitOfAiortcIsAnswered)
{
    if (!netns::have("nft")) GTEST_SKIP() << "nft (nftables) is not installed";
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        std::string failures;
        for (const char* role : {"active", "passive"}) {
            // Byte 0 of the UDP payload is the DTLS content type: 23,
            // application data, is SCTP; the numbering counts only those.
            const std::string rule = "nft add table inet lateinit && "
                                     "nft add chain inet lateinit in '{ type filter hook input priority 0; }' && "
                                     "nft add rule inet lateinit in iifname va meta l4proto udp @th,64,8 23 "
                                     "numgen inc mod 1000000 '<' 2 counter drop";
            if (system(rule.c_str()) != 0) return std::string("SKIP: nft refused the rule");
            PartyOptions o;
            o.type = MEDIA_TYPE_APPSHARING;
            o.offerer = false;
            o.answerRole = role;
            o.iceRole = 1;
            o.echo = true;
            o.untilMessages = 2;
            o.connectTimeoutMs = 60000;
            o.runMs = 40000;
            std::string peer;
            Report r = WithAiortc(net, dir, o, {"offer", "data", "90"}, &peer);
            const std::string counted = stun_test::run("nft list chain inet lateinit in");
            if (system("nft delete table inet lateinit") != 0) {}
            std::string f;
            if (counted.find("counter packets 2 ") == std::string::npos) f += "aiortc's first INITs were not dropped; ";
            if (r.Get("connect") != "ok") f += "connect " + r.Get("connect") + "; ";
            if (r.Get("connectResults") != "1") f += r.Get("connectResults") + " connect results; ";
            if (!r.Get("errors").empty()) f += "errors " + r.Get("errors") + "; ";
            const std::string ours = r.Get("messages");
            if (ours.find("hello from aiortc;") == std::string::npos) f += "aiortc's message did not arrive; ";
            if (peer.find("\"hello from ordalis\"") == std::string::npos) f += "aiortc did not get ours; ";
            if (!f.empty()) failures += std::string(role) + ": " + f + "\n" + counted + "\n";
        }
        return failures;
    }));
}

// aiortc offers and is the DTLS server (we answer "active"); the kernel
// drops its final flight on the way in the first time: the first datagram
// that starts with its session ticket, its ChangeCipherSpec or a handshake
// record of epoch 1 (its Finished), whichever way it packs them. aiortc then
// has its keys and waits: it sends its flight again only when our final
// flight comes again with a Finished it has not seen, that is in new
// records. Audio then flows both ways.
TEST(MediaAiortc, LostFinalDtlsFlightOfAiortcIsSentAgain)
{
    if (!netns::have("nft")) GTEST_SKIP() << "nft (nftables) is not installed";
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        // Byte 0 of the UDP payload is the content type, bytes 3-4 the
        // epoch, byte 13 the handshake message type; each rule drops only
        // the first datagram it matches.
        std::string rules = "nft add table inet lostflight && "
                            "nft add chain inet lostflight in '{ type filter hook input priority 0; }'";
        for (const char* match : {"@th,64,8 22 @th,88,16 0 @th,168,8 4", "@th,64,8 20", "@th,64,8 22 @th,88,16 1"}) {
            rules += std::string(" && nft add rule inet lostflight in iifname va meta l4proto udp ") + match +
                     " numgen inc mod 1000000 '<' 1 counter drop";
        }
        if (system(rules.c_str()) != 0) return std::string("SKIP: nft refused the rules");
        PartyOptions o;
        o.offerer = false;
        o.answerRole = "active";
        o.iceRole = 1;
        o.rtcpMux = true;
        o.coders = {CODER_G711U};
        o.untilReceived = 250;
        o.runMs = 40000;
        std::string peer;
        Report r = WithAiortc(net, dir, o, {"offer", "audio", "40", "PCMU"}, &peer);
        const std::string counted = stun_test::run("nft list chain inet lostflight in");
        if (system("nft delete table inet lostflight") != 0) {}
        std::string f;
        if (counted.find("counter packets 1 ") == std::string::npos) f += "aiortc's final flight was not dropped; ";
        if (r.Get("connect") != "ok") f += "connect " + r.Get("connect") + "; ";
        if (r.Num("received") < 200) f += "few packets from aiortc; ";
        if (r.Get("encrypted") != "1" || r.Num("srtpFailures")) f += "SRTP; ";
        if (atoi(Field(peer, "packetsReceived").c_str()) < 200) f += "aiortc got few packets; ";
        return f.empty() ? f : f + "\n" + counted + "\n" + r.Text() + "aiortc: " + peer;
    }));
}

// A third host (10.78.0.2, behind a veth pair of its own) sends our media
// ports DTLS datagrams the whole time a call is set up and runs: a fatal
// alert in plaintext and one of epoch 1, as the peer could send them before
// and after the connectivity checks chose the pair. DTLS is read only from
// the address the checks chose: the call connects with aiortc in either
// DTLS role and audio flows both ways.
TEST(MediaAiortc, DtlsFromAnotherAddressIsNotRead)
{
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        netns::Host other;
        if (!other.start()) return std::string("SKIP: cannot make a second nested network namespace");
        if (system(("ip link add vc type veth peer name eth0 netns " + std::to_string(other.pid) +
                    " && ip addr add 10.78.0.1/24 dev vc && ip link set vc up")
                       .c_str()) != 0) {
            return std::string("SKIP: cannot make a second veth pair in the namespace");
        }
        if (!other.run("ip link set lo up && ip addr add 10.78.0.2/24 dev eth0 && ip link set eth0 up && "
                       "ip route add default via 10.78.0.1")) {
            return std::string("cannot set the other host up");
        }
        // Both records go to every port our party may take, on each of our
        // addresses, every 5 ms.
        const char* spray =
            "import socket, sys, time\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('10.78.0.2', 0))\n"
            "plain = bytes.fromhex('15fefd0000000000000000000202' + '28')\n"
            "sealed = bytes.fromhex('15fefd0001000000000000000f') + bytes([2, 40] + [7] * 13)\n"
            "end = time.time() + float(sys.argv[1])\n"
            "while time.time() < end:\n"
            "    for host in ('10.77.0.1', '10.78.0.1'):\n"
            "        for port in range(41000, 41020):\n"
            "            for d in (plain, sealed):\n"
            "                try:\n"
            "                    s.sendto(d, (host, port))\n"
            "                except OSError:\n"
            "                    pass\n"
            "    time.sleep(0.005)\n";
        pid_t sprayer = netns::spawn({"nsenter", "--net=" + other.net(), aiortctest::PYTHON, "-c", spray, "120"},
                                     dir + "/spray.log");
        if (sprayer <= 0) return std::string("cannot start the sender of forged datagrams");
        struct Case {
            const char* name;
            bool weOffer;
        } cases[] = {
            {"we offer (DTLS server)", true},
            {"aiortc offers (DTLS client)", false},
        };
        std::string failures;
        for (const Case& c : cases) {
            PartyOptions o;
            o.offerer = c.weOffer;
            o.answerRole = "active";
            o.iceRole = c.weOffer ? 2 : 1;
            o.rtcpMux = true;
            o.coders = {CODER_G711U};
            o.untilReceived = 250;
            o.runMs = 40000;
            std::string peer;
            Report r = WithAiortc(net, dir, o, {c.weOffer ? "answer" : "offer", "audio", "40", "PCMU"}, &peer);
            std::string f;
            if (r.Get("connect") != "ok") f += "connect " + r.Get("connect") + "; ";
            if (r.Num("received") < 200) f += "few packets from aiortc; ";
            if (r.Get("encrypted") != "1" || r.Num("srtpFailures")) f += "SRTP; ";
            if (atoi(Field(peer, "packetsReceived").c_str()) < 200) f += "aiortc got few packets; ";
            if (!f.empty()) failures += std::string(c.name) + ": " + f + "\n" + r.Text() + "aiortc: " + peer + "\n";
        }
        netns::stop(sprayer);
        const std::string sprayLog = stun_test::run("cat " + dir + "/spray.log");
        if (!sprayLog.empty()) failures += "the sender of forged datagrams: " + sprayLog;
        return failures;
    }));
}

// aiortc opens its channel and sends, all at once, two messages of the
// size our description offers and then one of 256 KiB, which aiortc sends
// whatever the size offered and whatever our window. The two arrive; the
// large one, past what our window takes whole, ends the association with
// an error that names it, in either SCTP role, within seconds, not a
// window closed for good without a word.
TEST(MediaAiortc, MessageLargerThanOurWindowEndsWithAnError)
{
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        const std::string offered = std::to_string(SctpRtc::MAX_MESSAGE_SIZE);
        std::string failures;
        for (const char* role : {"passive", "active"}) {
            PartyOptions o = AnswerAiortcChannel(role);
            // A bound: the error comes seconds after the channel opens.
            o.runMs = 30000;
            Report r;
            std::string peer;
            if (!OfferingAiortc(net, dir, o, {"offer", "sizes", "60", offered + "," + offered + ",262144"}, &r, &peer))
                return std::string("aiortc did not start");
            std::string f;
            if (r.Get("connect") != "ok") f += "not connected; ";
            const std::string messages = r.Get("messages");
            size_t offeredSize = 0;
            for (size_t at = messages.find("s" + offered + ":"); at != std::string::npos;
                 at = messages.find("s" + offered + ":", at + 1))
                offeredSize++;
            if (offeredSize != 2) f += std::to_string(offeredSize) + " of the two messages of the offered size; ";
            if (messages.find("s262144:") != std::string::npos) f += "the 256 KiB message arrived; ";
            const std::string code = SctpErrorHead();
            const std::string errors = r.Get("errors");
            if (errors.find(code) == std::string::npos ||
                errors.find("larger than the receive window") == std::string::npos)
                f += "no error that names the message: " + errors + "; ";
            if (!f.empty()) failures += std::string(role) + ": " + f + "\n";
        }
        return failures;
    }));
}

// aiortc opens a partially reliable channel (never retransmitted, or a
// 2 s lifetime and unordered) and sends twenty 64 KiB messages at once,
// while our session drops a fifth of the DATA each way (its test drops, in
// bursts); in both SCTP roles. aiortc gives messages up with FORWARD-TSN
// over whatever part of them had arrived: what we deliver is whole, and the
// association lives on to the end (a skipped message's start joined to the
// next one's middle filled our window, and we ended the association as if
// aiortc had sent a message larger than it).
TEST(MediaAiortc, LargeMessagesGivenUpUnderLossNeverEndTheAssociation)
{
    CHECK_RESULT(InAiortcNet([](const Net& net, const std::string& dir) {
        const unsigned size = SctpRtc::MAX_MESSAGE_SIZE, count = 20;
        std::string sizes;
        for (unsigned i = 0; i < count; i++) sizes += (i ? "," : "") + std::to_string(size);
        const std::string whole = [&] {
            std::string m = "s" + std::to_string(size) + ":";
            m.resize(size, 'x');
            return m;
        }();
        std::string failures;
        for (const char* policy : {"rtx0", "life2000"})
            for (const char* role : {"passive", "active"}) {
                PartyOptions o = AnswerAiortcChannel(role);
                o.dropTx = o.dropRx = 20;
                o.runMs = 12000;
                Report r;
                std::string peer;
                if (!OfferingAiortc(net, dir, o, {"offer", "sizes", "60", sizes, policy}, &r, &peer))
                    return std::string("aiortc did not start");
                std::string f;
                if (r.Get("connect") != "ok") f += "not connected; ";
                const std::string code = SctpErrorHead();
                if (r.Get("errors").find(code) != std::string::npos) f += "the association ended: " + r.Get("errors") + "; ";
                if (Field(peer, "state") != "\"connected\"") f += "aiortc ended " + Field(peer, "state") + "; ";
                const std::string messages = r.Get("messages");
                unsigned delivered = 0;
                for (size_t at = 0, end; (end = messages.find(';', at)) != std::string::npos; at = end + 1) {
                    if (messages.compare(at, end - at, whole) != 0) {
                        f += "a message of " + std::to_string(end - at) + " bytes not whole; ";
                        break;
                    }
                    delivered++;
                }
                if (!f.empty())
                    failures += std::string(policy) + ", " + role + ": " + f + "(" + std::to_string(delivered) +
                                " delivered)\n";
            }
        return failures;
    }));
}

namespace {

// Who drops our outgoing datagrams once the channel is open.
enum class Dropper {
    Ours,          // the association's own drop of its DATA packets, in bursts of 1-4 that last while
                   // packets go out together (retransmissions too), nothing else
    KernelAll,     // the kernel, every kind: DATA, SACK, heartbeat, DTLS record
    KernelLarge,   // the kernel, only datagrams above SMALL_DATAGRAM (those that carry DATA)
};

struct LossRow {
    const char* name;
    bool sctpClient;  // we are DTLS and SCTP client (else server)
    Dropper by;
    unsigned loss;    // percent dropped
    unsigned size;    // bytes of each of our messages (0: just its number, "o12")
    unsigned count;   // messages each way (within the send side's bound)
};

// Above a SACK, below a DATA chunk of 1,075 bytes.
constexpr unsigned SMALL_DATAGRAM = 200;

// Messages of one chunk and of several, all queued at once, so that the
// windows and the gap-ack walk span many chunks and aiortc's socket buffer
// sees our bursts.
const LossRow LOSS_ROWS[] = {
    {"Ours5", false, Dropper::Ours, 5, 0, 300},
    {"Ours10", false, Dropper::Ours, 10, 0, 300},
    {"Ours15", false, Dropper::Ours, 15, 0, 300},
    {"Ours20", false, Dropper::Ours, 20, 0, 300},
    {"Ours10Of200B", false, Dropper::Ours, 10, 200, 300},
    {"Ours20Of200B", false, Dropper::Ours, 20, 200, 300},
    {"Kernel5Of100B", false, Dropper::KernelAll, 5, 100, 300},
    {"Kernel10Of100B", false, Dropper::KernelAll, 10, 100, 300},
    {"Kernel20Of100B", false, Dropper::KernelAll, 20, 100, 300},
    {"Kernel5Of1200B", false, Dropper::KernelAll, 5, 1200, 300},
    {"Kernel10Of1200B", false, Dropper::KernelAll, 10, 1200, 300},
    {"Kernel20Of1200B", false, Dropper::KernelAll, 20, 1200, 300},
    {"KernelLarge10Of1200B", false, Dropper::KernelLarge, 10, 1200, 300},
    {"Kernel10Of5000B", false, Dropper::KernelAll, 10, 5000, 200},
    {"KernelLarge20Of5000B", false, Dropper::KernelLarge, 20, 5000, 200},
    {"ClientOurs10", true, Dropper::Ours, 10, 0, 300},
    {"ClientOurs10Of200B", true, Dropper::Ours, 10, 200, 300},
    {"ClientOurs20Of200B", true, Dropper::Ours, 20, 200, 300},
    {"ClientKernel10Of100B", true, Dropper::KernelAll, 10, 100, 300},
    {"ClientKernel20Of1200B", true, Dropper::KernelAll, 20, 1200, 300},
    {"ClientKernelLarge20Of5000B", true, Dropper::KernelLarge, 20, 5000, 200},
};

void PrintTo(const LossRow& row, std::ostream* os) { *os << row.name; }

class ReliableChannelUnderLoss : public ::testing::TestWithParam<LossRow> {};

}  // namespace

// aiortc opens an ordered reliable channel; we are ICE-controlled, DTLS
// and SCTP server or client, and a share of our datagrams is lost, in
// bursts or at random. A chunk lost again and again must still fill its
// gap, or aiortc's ordered delivery stops behind it for good; every message
// arrives, in order, each way, and every one we sent is acknowledged, well
// inside the deadline.
TEST_P(ReliableChannelUnderLoss, DeliversInOrder)
{
    const LossRow& row = GetParam();
    if (row.by != Dropper::Ours && !netns::have("nft")) GTEST_SKIP() << "nft (nftables) is not installed";
    // Our sender hands a run of equal datagrams to the kernel as one
    // segmented send, which the output hook sees, and drops, as one packet.
    // A route MTU below every datagram makes the kernel refuse the
    // segmented send, so each datagram meets the rule alone (and crosses
    // the veth in IP fragments, which nothing drops).
    const std::string perDatagram = "ip route replace 10.77.0.0/24 dev va mtu lock 100";
    CHECK_RESULT(InAiortcNet([&](const Net& net, const std::string& dir) {
        const unsigned count = row.count;
        PartyOptions o = AnswerAiortcChannel(row.sctpClient ? "active" : "passive");
        o.expectMessages = count;
        o.runMs = 120000;
        if (row.by == Dropper::Ours) {
            o.dropTx = row.loss;
        } else {
            o.onConnectedCommand = perDatagram +
                                   " && nft add table inet loss && nft add chain inet loss out "
                                   "'{ type filter hook output priority 0; }' && nft add rule inet loss out "
                                   "oifname va meta l4proto udp " +
                                   (row.by == Dropper::KernelLarge
                                        ? "meta length '>' " + std::to_string(SMALL_DATAGRAM) + " "
                                        : "") +
                                   "numgen random mod 100 '<' " + std::to_string(row.loss) + " drop";
        }
        for (unsigned i = 0; i < count; i++) {
            std::string m = "o" + std::to_string(i);
            if (row.size) {
                m += ":";
                m.resize(row.size, 'x');
            }
            o.messages.push_back(m);
        }
        Report r;
        std::string theirs;
        if (!CountingWithAiortc(net, dir, o, 150, count, &r, &theirs))
            return std::string("aiortc did not start");
        if (row.by != Dropper::Ours && r.Get("command") != "0")
            return std::string("SKIP: ip or nft refused the route or rule in the namespace");
        std::string f;
        if (r.Get("connect") != "ok") f += "not connected; ";
        if (r.Get("timeout") == "1") f += "did not finish in time; ";
        if (r.Get("acks") != std::to_string(count)) f += "only " + r.Get("acks") + " acknowledged; ";
        std::string expectOurs, expectTheirs;
        for (unsigned i = 0; i < count; i++) {
            expectOurs += "a" + std::to_string(i) + ";";
            expectTheirs += std::string(i ? ", " : "") + "\"" + o.messages[i] + "\"";
        }
        if (r.Get("messages") != expectOurs) f += "aiortc's messages incomplete or out of order; ";
        if (theirs.find("\"messages\": [" + expectTheirs + "]") == std::string::npos) {
            size_t at = theirs.find("\"messages\": [");
            size_t n = 0;
            for (size_t i = at; at != std::string::npos && i < theirs.size() && theirs[i] != ']'; i++)
                n += theirs[i] == ',';
            f += "ours incomplete or out of order at aiortc (about " + std::to_string(n + 1) + "); ";
        }
        return f;
    }));
}

INSTANTIATE_TEST_SUITE_P(Rows, ReliableChannelUnderLoss, ::testing::ValuesIn(LOSS_ROWS),
                         [](const ::testing::TestParamInfo<LossRow>& i) { return std::string(i.param.name); });
