// Our media channel against the peer connection a user meets most: headless
// chromium's own WebRTC stack (its fake capture device as the microphone),
// in a host of its own behind a veth pair. Audio both ways and a data
// channel both ways, chromium offering and answering, and chromium's
// reliable channel under loss, in bursts and at random, in each of our
// roles. A failing row shows chromium's own log of what it saw.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "chromium_harness.h"
#include "netns.h"

using aiortctest::Field;
using aiortctest::Net;
using mediatest::PartyOptions;
using mediatest::Report;

namespace {

// Close: the data channel both ways, then chromium closes its peer
// connection, which ends the association with an ABORT: our user hears it.
enum class Kind { Audio, Data, Close };

struct ChromiumCase {
    const char* name;
    Kind kind;
    bool weOffer;
    uint32 coder;        // audio
};

const ChromiumCase CASES[] = {
    {"AudioPcmuChromiumOffers", Kind::Audio, false, CODER_G711U},
    {"AudioPcmuWeOffer", Kind::Audio, true, CODER_G711U},
    {"AudioOpusChromiumOffers", Kind::Audio, false, CODER_OPUS_WB},
    {"DataChromiumOffers", Kind::Data, false, 0},
    // We offer, chromium answers as DTLS client: chromium starts the
    // association itself and opens no channel of its own, so ours, as the
    // side that answered its INIT, has to open the channel.
    {"DataWeOffer", Kind::Data, true, 0},
    {"ChromiumClosesItsConnection", Kind::Close, false, 0},
    {"ChromiumClosesItsConnectionWeOffer", Kind::Close, true, 0},
};

const uint8 OPUS_SILENCE[] = {0xf8, 0xff, 0xfe};

class MediaChromium : public ::testing::TestWithParam<ChromiumCase> {};

}

TEST_P(MediaChromium, CarriesMediaWithChromiumsOwnStack)
{
    const ChromiumCase& c = GetParam();
    if (!chromiumtest::HaveChromium()) GTEST_SKIP() << "chromium or python3-websockets is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    std::string result = netns::run("true", [&c] {
        std::string dir = stun_test::tempdir();
        Net net;
        std::string setup = net.Setup();
        if (!setup.empty()) return setup;
        PartyOptions o;
        o.offerer = c.weOffer;
        o.iceRole = c.weOffer ? 2 : 1;
        // Chromium takes RTP and RTCP on one port only.
        o.rtcpMux = true;
        // Bounds only: chromium starting and a loaded machine make it slow.
        o.connectTimeoutMs = 60000;
        o.runMs = 60000;
        std::vector<std::string> args = {c.weOffer ? "answer" : "offer"};
        if (c.kind == Kind::Audio) {
            o.answerRole = "active";
            o.coders = {c.coder};
            o.untilReceived = 250;
            if (c.coder == CODER_OPUS_WB) {
                o.payload.assign(OPUS_SILENCE, OPUS_SILENCE + sizeof OPUS_SILENCE);
                o.frameTicks = 960;
            }
            args.insert(args.end(), {"audio", "60", c.coder == CODER_OPUS_WB ? "opus" : "PCMU"});
        }
        else {
            o.type = MEDIA_TYPE_APPSHARING;
            o.answerRole = "passive";
        }
        char sctpError[16];
        snprintf(sctpError, sizeof sctpError, "%x", unsigned(MEDIA_ERROR_SCTP));
        if (c.kind != Kind::Audio) {
            o.echo = true;
            o.untilMessages = 2;
            args.insert(args.end(), {c.kind == Kind::Close ? "dataclose" : "data", "60"});
        }
        if (c.kind == Kind::Close) o.untilError = sctpError;
        std::string log = dir + "/chromium.log";
        std::string peer;
        Report r = chromiumtest::WithChromium(net.b, log, o, args, &peer);
        std::string f;
        if (r.Get("connect") != "ok") f += "not connected; ";
        if (r.Get("timeout") == "1") f += "did not finish in time; ";
        if (c.kind != Kind::Close && !r.Get("errors").empty()) f += "errors reported; ";
        if (peer.empty()) f += "chromium reported nothing; ";
        const char* state = c.kind == Kind::Close ? "\"closed\"" : "\"connected\"";
        if (Field(peer, "state") != state) f += "chromium's state " + Field(peer, "state") + "; ";
        std::string ours = r.Get("messages");
        if (c.kind == Kind::Audio) {
            if (r.Num("received") < 200) f += "few packets from chromium; ";
            if (r.Get("encrypted") != "1" || r.Num("srtpFailures")) f += "SRTP; ";
            if (atoi(Field(peer, "packetsReceived").c_str()) < 200) f += "chromium got few packets; ";
            std::string rtt = Field(peer, "roundTripTime");
            if (rtt.empty() || atof(rtt.c_str()) <= 0 || atof(rtt.c_str()) > 1)
                f += "chromium has no round trip from our reports; ";
        }
        if (c.kind == Kind::Close) {
            // Once, as the end of the association, and nothing else.
            const std::string all = r.Get("errors") + r.Get("errorsAfterPeerDone");
            const std::string aborted =
                std::string(sctpError) + ":SCTP association failed (the peer aborted the association):SCTP;";
            if (all != aborted) f += "not told of chromium's ABORT once: " + all + "; ";
            if (r.Get("connectResults") != "1") f += r.Get("connectResults") + " connect results; ";
        }
        if (c.kind != Kind::Audio) {
            if (ours.find("hello from chromium;") == std::string::npos) f += "chromium's message did not arrive; ";
            if (ours.find("echo:hello from ordalis;") == std::string::npos) f += "our message was not echoed; ";
            if (peer.find("\"echo:hello from chromium\"") == std::string::npos ||
                peer.find("\"hello from ordalis\"") == std::string::npos)
                f += "chromium did not get our messages; ";
        }
        std::string shown = f.empty() ? f : f + "\n" + r.Text() + "chromium: " + peer + "\n" + chromiumtest::Log(log);
        stun_test::removedir(dir);
        return shown;
    });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, MediaChromium, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ChromiumCase>& info) { return std::string(info.param.name); });

namespace {

// Our roles with chromium, which opens an ordered reliable channel in each.
enum class Role {
    Server,   // chromium offers, we answer passive: DTLS and SCTP server
    Client,   // chromium offers, we answer active: DTLS and SCTP client
    Offer,    // we offer, chromium answers (as DTLS client) and opens its channel beside ours
};

// Our party for a data channel with chromium in the role.
PartyOptions DataOptions(Role role)
{
    PartyOptions o;
    o.type = MEDIA_TYPE_APPSHARING;
    o.offerer = role == Role::Offer;
    o.iceRole = o.offerer ? 2 : 1;
    o.answerRole = role == Role::Client ? "active" : "passive";
    o.rtcpMux = true;
    o.connectTimeoutMs = 60000;   // a bound: chromium starting on a loaded machine is slow
    return o;
}

// Who loses datagrams once the channel is open.
enum class Dropper {
    Ours,     // the association's own drops of the DATA packets it sends, in bursts of 1-4 (retransmissions too)
    Kernel,   // the kernel, at random, every kind of datagram (DATA, SACK, heartbeat, DTLS record), each way
};

struct LossRow {
    const char* name;
    Role role;
    Dropper by;
    unsigned loss;    // percent
    unsigned size;    // bytes of each message (0: just its number, "o12")
    unsigned count;   // messages each way, all queued at once
};

// Messages of one chunk and of several; the largest go 200 at a time,
// within what our side keeps for retransmission.
const LossRow LOSS_ROWS[] = {
    {"ServerOurs10", Role::Server, Dropper::Ours, 10, 0, 300},
    {"ServerOurs10Of5000B", Role::Server, Dropper::Ours, 10, 5000, 200},
    {"ServerOurs20Of1200B", Role::Server, Dropper::Ours, 20, 1200, 300},
    {"ServerOurs20Of5000B", Role::Server, Dropper::Ours, 20, 5000, 200},
    {"ServerKernel10", Role::Server, Dropper::Kernel, 10, 0, 300},
    {"ServerKernel10Of1200B", Role::Server, Dropper::Kernel, 10, 1200, 300},
    {"ClientOurs10", Role::Client, Dropper::Ours, 10, 0, 300},
    {"ClientOurs10Of5000B", Role::Client, Dropper::Ours, 10, 5000, 200},
    {"ClientOurs20Of1200B", Role::Client, Dropper::Ours, 20, 1200, 300},
    {"ClientOurs20Of5000B", Role::Client, Dropper::Ours, 20, 5000, 200},
    {"ClientKernel10", Role::Client, Dropper::Kernel, 10, 0, 300},
    {"ClientKernel10Of1200B", Role::Client, Dropper::Kernel, 10, 1200, 300},
    {"OfferOurs10", Role::Offer, Dropper::Ours, 10, 0, 300},
    {"OfferOurs10Of5000B", Role::Offer, Dropper::Ours, 10, 5000, 200},
    {"OfferOurs20Of1200B", Role::Offer, Dropper::Ours, 20, 1200, 300},
    {"OfferOurs20Of5000B", Role::Offer, Dropper::Ours, 20, 5000, 200},
    {"OfferKernel10", Role::Offer, Dropper::Kernel, 10, 0, 300},
    {"OfferKernel10Of5000B", Role::Offer, Dropper::Kernel, 10, 5000, 200},
};

void PrintTo(const LossRow& row, std::ostream* os) { *os << row.name; }

// Message i of a side ("o" ours, "a" chromium's), padded to size.
std::string Numbered(const char* prefix, unsigned i, unsigned size)
{
    std::string m = prefix + std::to_string(i);
    if (size) {
        m += ":";
        if (m.size() < size) m.resize(size, 'x');
    }
    return m;
}

// The messages of chromium's JSON result (plain strings, no escapes).
std::vector<std::string> PeerMessages(const std::string& json)
{
    std::vector<std::string> out;
    size_t at = json.find("\"messages\": [");
    if (at == std::string::npos) return out;
    at += 13;
    while (at < json.size() && json[at] == '"') {
        size_t end = json.find('"', at + 1);
        if (end == std::string::npos) break;
        out.push_back(json.substr(at + 1, end - at - 1));
        at = end + 1;
        if (json.compare(at, 2, ", ") == 0) at += 2;
    }
    return out;
}

std::vector<std::string> Split(const std::string& joined)
{
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = joined.find(';', at)) != std::string::npos; at = end + 1)
        out.push_back(joined.substr(at, end - at));
    return out;
}

// "" when got is all of expected, in order; else what went wrong, briefly
// (the messages may be large).
std::string InOrder(const std::vector<std::string>& got, const std::vector<std::string>& expected)
{
    size_t same = 0;
    while (same < got.size() && same < expected.size() && got[same] == expected[same]) same++;
    if (same == expected.size() && got.size() == expected.size()) return "";
    std::string s = std::to_string(got.size()) + " of " + std::to_string(expected.size()) + " arrived, the first " +
                    std::to_string(same) + " in order";
    if (same < got.size()) s += ", then " + got[same].substr(0, 12);
    return s;
}

class MediaChromiumUnderLoss : public ::testing::TestWithParam<LossRow> {};

}  // namespace

// Chromium opens an ordered reliable channel and each side queues all its
// messages at once while datagrams are lost, in bursts or at random: a
// chunk lost again and again must still fill its gap, or ordered delivery
// stops behind it for good. Every message arrives, in order, each way, and
// every one we sent is acknowledged, well inside the bound.
TEST_P(MediaChromiumUnderLoss, DeliversInOrder)
{
    const LossRow& row = GetParam();
    if (!chromiumtest::HaveChromium()) GTEST_SKIP() << "chromium or python3-websockets is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    if (row.by == Dropper::Kernel && !netns::have("nft")) GTEST_SKIP() << "nft is not installed";
    std::string result = netns::run("true", [&row] {
        std::string dir = stun_test::tempdir();
        Net net;
        std::string setup = net.Setup();
        if (!setup.empty()) return setup;
        PartyOptions o = DataOptions(row.role);
        // Only a bound: a row ends as soon as everything arrived and was
        // acknowledged, in seconds even at 20% (half a minute on a loaded
        // machine for the largest messages).
        o.runMs = 90000;
        // Where both ends open a channel, ours go on chromium's.
        o.sendAfterPeersFirst = o.offerer;
        if (row.by == Dropper::Ours) {
            o.dropTx = row.loss;
        } else {
            // Our sender hands a run of equal datagrams to the kernel as one
            // segmented send, which the output hook would drop as one: a
            // route MTU below every datagram makes each meet the rule alone
            // (crossing the veth in IP fragments, which nothing drops).
            const std::string random =
                " meta l4proto udp numgen random mod 100 '<' " + std::to_string(row.loss) + " drop";
            o.onConnectedCommand = "ip route replace 10.77.0.0/24 dev va mtu lock 100 && "
                                   "nft add table inet chromeloss && "
                                   "nft add chain inet chromeloss in '{ type filter hook input priority 0; }' && "
                                   "nft add chain inet chromeloss out '{ type filter hook output priority 0; }' && "
                                   "nft add rule inet chromeloss in iifname va" + random + " && "
                                   "nft add rule inet chromeloss out oifname va" + random;
        }
        std::vector<std::string> theirs;
        for (unsigned i = 0; i < row.count; i++) {
            o.messages.push_back(Numbered("o", i, row.size));
            theirs.push_back(Numbered("a", i, row.size));
        }
        o.expectMessages = row.count;
        std::string log = dir + "/chromium.log";
        std::string peer;
        const std::vector<std::string> args = {o.offerer ? "answer" : "offer", "count", "150",
                                               std::to_string(row.count), std::to_string(row.size)};
        Report r = chromiumtest::WithChromium(net.b, log, o, args, &peer);
        std::string f;
        if (row.by == Dropper::Kernel && r.Get("command") != "0") f += "ip or nft refused the route or rule; ";
        if (r.Get("connect") != "ok") f += "not connected; ";
        if (r.Get("timeout") == "1") f += "did not connect in time; ";
        if (!r.Get("errors").empty()) f += "errors " + r.Get("errors") + "; ";
        if (peer.empty()) f += "chromium reported nothing; ";
        std::string wrong = InOrder(Split(r.Get("messages")), theirs);
        if (!wrong.empty()) f += "chromium's messages: " + wrong + "; ";
        wrong = InOrder(PeerMessages(peer), o.messages);
        if (!wrong.empty()) f += "ours at chromium: " + wrong + "; ";
        if (r.Get("acks") != std::to_string(row.count)) f += r.Get("acks") + " of ours acknowledged; ";
        if (!f.empty())
            f += "\n(" + r.Get("sctpDataPackets") + " DATA packets received, " + r.Get("sctpRetransmissions") +
                 " resent, chromium's state " + Field(peer, "state") + ")\n" + chromiumtest::Log(log);
        stun_test::removedir(dir);
        return f;
    });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "") << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, MediaChromiumUnderLoss, ::testing::ValuesIn(LOSS_ROWS),
                         [](const ::testing::TestParamInfo<LossRow>& i) { return std::string(i.param.name); });

namespace {

// "" when every message of `got` is one of prefix's numbered messages of
// `size` bytes, whole, each at most once; else the first that is not.
std::string WholeAndOnce(const std::vector<std::string>& got, const char* prefix, unsigned count, unsigned size)
{
    std::vector<bool> seen(count);
    for (const std::string& m : got) {
        unsigned i = count;
        for (unsigned k = 0; k < count && i == count; k++)
            if (m == Numbered(prefix, k, size)) i = k;
        if (i == count) return "a message of " + std::to_string(m.size()) + " bytes not whole (" + m.substr(0, 12) + ")";
        if (seen[i]) return m.substr(0, 12) + " twice";
        seen[i] = true;
    }
    return "";
}

struct GiveUpRow {
    Role role;
    unsigned loss;   // percent of our DATA packets lost each way, in bursts
    unsigned size;   // bytes of each message
};

class MediaChromiumGivesUp : public ::testing::TestWithParam<GiveUpRow> {};

}  // namespace

// Chromium opens a channel that is unordered and never retransmits, and each
// side queues thirty messages of many chunks on it at once while our session
// drops DATA each way: both ends give messages up with FORWARD-TSN over
// whatever part of them had arrived. What either side delivers is whole and
// delivered once, and neither ends the association. At a fifth lost, 64 KiB
// messages (61 packets) hardly ever get through whole. At 3% the drops come
// in bursts of b packets (1 to 4) with at least 33 * b - 1 passing between
// them, so a message of 12 KiB (12 packets) wholly inside such a run arrives
// whole in every sound run, each way; a 64 KiB one would need a run of 61,
// which only the rarer longer bursts leave, and a slow run may see few.
TEST_P(MediaChromiumGivesUp, LargeMessagesUnderLossNeverEndTheAssociation)
{
    const GiveUpRow row = GetParam();
    if (!chromiumtest::HaveChromium()) GTEST_SKIP() << "chromium or python3-websockets is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    std::string result = netns::run("true", [row] {
        std::string dir = stun_test::tempdir();
        Net net;
        std::string setup = net.Setup();
        if (!setup.empty()) return setup;
        const unsigned count = 30, size = row.size;
        PartyOptions o = DataOptions(row.role);
        o.runMs = 15000;   // what is given up never arrives: the row runs this long
        o.sendAfterPeersFirst = o.offerer;
        o.dropTx = o.dropRx = row.loss;
        for (unsigned i = 0; i < count; i++) o.messages.push_back(Numbered("o", i, size));
        o.expectMessages = count;
        std::string log = dir + "/chromium.log";
        std::string peer;
        const std::vector<std::string> args = {o.offerer ? "answer" : "offer", "skipcount", "90",
                                               std::to_string(count), std::to_string(size)};
        Report r = chromiumtest::WithChromium(net.b, log, o, args, &peer);
        std::string f;
        if (r.Get("connect") != "ok") f += "not connected; ";
        char code[16];
        snprintf(code, sizeof code, "%x:", unsigned(MEDIA_ERROR_SCTP));
        if (r.Get("errors").find(code) != std::string::npos) f += "the association ended: " + r.Get("errors") + "; ";
        if (peer.empty()) f += "chromium reported nothing; ";
        if (Field(peer, "state") != "\"connected\"") f += "chromium's state " + Field(peer, "state") + "; ";
        std::string wrong = WholeAndOnce(Split(r.Get("messages")), "a", count, size);
        if (!wrong.empty()) f += "chromium's messages: " + wrong + "; ";
        wrong = WholeAndOnce(PeerMessages(peer), "o", count, size);
        if (!wrong.empty()) f += "ours at chromium: " + wrong + "; ";
        if (row.loss < 10 && (Split(r.Get("messages")).empty() || PeerMessages(peer).empty()))
            f += "no message whole one way or the other; ";
        if (!f.empty())
            f += "\n(" + std::to_string(Split(r.Get("messages")).size()) + " of chromium's and " +
                 std::to_string(PeerMessages(peer).size()) + " of ours delivered, " + r.Get("sctpDataPackets") +
                 " DATA packets received)\n" + chromiumtest::Log(log);
        stun_test::removedir(dir);
        return f;
    });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, MediaChromiumGivesUp,
                         ::testing::Values(GiveUpRow{Role::Server, 20, SctpRtc::MAX_MESSAGE_SIZE},
                                           GiveUpRow{Role::Client, 20, SctpRtc::MAX_MESSAGE_SIZE},
                                           GiveUpRow{Role::Offer, 20, SctpRtc::MAX_MESSAGE_SIZE},
                                           GiveUpRow{Role::Server, 3, 12 * 1024}, GiveUpRow{Role::Client, 3, 12 * 1024},
                                           GiveUpRow{Role::Offer, 3, 12 * 1024}),
                         [](const ::testing::TestParamInfo<GiveUpRow>& i) {
                             const Role r = i.param.role;
                             return std::string(r == Role::Server ? "Server" : r == Role::Client ? "Client" : "Offer") +
                                    std::to_string(i.param.loss) + "Lost";
                         });
