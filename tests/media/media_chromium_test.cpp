// Our media channel against the peer connection a user meets most: headless
// chromium's own WebRTC stack (its fake capture device as the microphone),
// in a host of its own behind a veth pair. Audio both ways and a data
// channel both ways, chromium offering and answering, and a data channel
// under loss in the kernel. A failing row shows chromium's own log of what
// it saw.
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

enum class Kind { Audio, Data, Count };

struct ChromiumCase {
    const char* name;
    Kind kind;
    bool weOffer;
    uint32 coder;        // audio
    bool kernelLoss;     // a tenth of all UDP packets dropped in our namespace, each way, once connected
    // Why the row cannot pass yet, or null.
    const char* knownFault = nullptr;
};

const ChromiumCase CASES[] = {
    {"AudioPcmuChromiumOffers", Kind::Audio, false, CODER_G711U, false},
    {"AudioPcmuWeOffer", Kind::Audio, true, CODER_G711U, false},
    {"AudioOpusChromiumOffers", Kind::Audio, false, CODER_OPUS_WB, false},
    {"DataChromiumOffers", Kind::Data, false, 0, false},
    // We offer, chromium answers as DTLS client: chromium starts the
    // association itself and opens no channel of its own, so ours, as the
    // side that answered its INIT, has to open the channel.
    {"DataWeOffer", Kind::Data, true, 0, false},
    {"DataCountChromiumOffersUnderKernelLoss", Kind::Count, false, 0, true},
};

const uint8 OPUS_SILENCE[] = {0xf8, 0xff, 0xfe};
const unsigned COUNT = 100;

class MediaChromium : public ::testing::TestWithParam<ChromiumCase> {};

}

TEST_P(MediaChromium, CarriesMediaWithChromiumsOwnStack)
{
    const ChromiumCase& c = GetParam();
    if (!chromiumtest::HaveChromium()) GTEST_SKIP() << "chromium or python3-websockets is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    if (c.kernelLoss && !netns::have("nft")) GTEST_SKIP() << "nft is not installed";
    if (c.knownFault && !getenv("ORDALIS_CHROMIUM_ALL_ROWS")) GTEST_SKIP() << c.knownFault;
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
        if (c.kind == Kind::Data) {
            o.echo = true;
            o.untilMessages = 2;
            args.insert(args.end(), {"data", "60"});
        }
        if (c.kind == Kind::Count) {
            for (unsigned i = 0; i < COUNT; i++) o.messages.push_back("o" + std::to_string(i));
            o.expectMessages = COUNT;
            o.runMs = 120000;
            args.insert(args.end(), {"count", "150", std::to_string(COUNT)});
        }
        if (c.kernelLoss)
            o.onConnectedCommand = "nft add table inet chromeloss && "
                                   "nft add chain inet chromeloss in '{ type filter hook input priority 0; }' && "
                                   "nft add chain inet chromeloss out '{ type filter hook output priority 0; }' && "
                                   "nft add rule inet chromeloss in meta l4proto udp numgen random mod 10 '<' 1 drop && "
                                   "nft add rule inet chromeloss out meta l4proto udp numgen random mod 10 '<' 1 drop";
        std::string log = dir + "/chromium.log";
        std::string peer;
        Report r = chromiumtest::WithChromium(net.b, log, o, args, &peer);
        if (c.kernelLoss && system("nft delete table inet chromeloss 2>/dev/null") != 0) {}
        std::string f;
        if (r.Get("connect") != "ok") f += "not connected; ";
        if (r.Get("timeout") == "1") f += "did not finish in time; ";
        if (!r.Get("errors").empty()) f += "errors reported; ";
        if (peer.empty()) f += "chromium reported nothing; ";
        if (Field(peer, "state") != "\"connected\"") f += "chromium's state " + Field(peer, "state") + "; ";
        if (c.kernelLoss && r.Get("command") != "0") f += "nft refused the rule; ";
        std::string ours = r.Get("messages");
        if (c.kind == Kind::Audio) {
            if (r.Num("received") < 200) f += "few packets from chromium; ";
            if (r.Get("encrypted") != "1" || r.Num("srtpFailures")) f += "SRTP; ";
            if (atoi(Field(peer, "packetsReceived").c_str()) < 200) f += "chromium got few packets; ";
            std::string rtt = Field(peer, "roundTripTime");
            if (rtt.empty() || atof(rtt.c_str()) <= 0 || atof(rtt.c_str()) > 1)
                f += "chromium has no round trip from our reports; ";
        }
        if (c.kind == Kind::Data) {
            if (ours.find("hello from chromium;") == std::string::npos) f += "chromium's message did not arrive; ";
            if (ours.find("echo:hello from ordalis;") == std::string::npos) f += "our message was not echoed; ";
            if (peer.find("\"echo:hello from chromium\"") == std::string::npos ||
                peer.find("\"hello from ordalis\"") == std::string::npos)
                f += "chromium did not get our messages; ";
        }
        if (c.kind == Kind::Count) {
            // Everything, in order, each way.
            std::string expectOurs, expectTheirs;
            for (unsigned i = 0; i < COUNT; i++) {
                expectOurs += "a" + std::to_string(i) + ";";
                expectTheirs += std::string(i ? ", " : "") + "\"o" + std::to_string(i) + "\"";
            }
            if (ours != expectOurs) f += "chromium's messages not all in order; ";
            if (peer.find("\"messages\": [" + expectTheirs + "]") == std::string::npos)
                f += "ours not all in order at chromium; ";
            if (r.Num("acks") < long(COUNT)) f += "ours not all acknowledged; ";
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
