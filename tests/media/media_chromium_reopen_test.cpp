// Chromium's own data channels closing and opening again on our association:
// chromium opens a channel, a message crosses each way, chromium sends one
// more, closes the channel at once (the message still in flight must arrive)
// and waits until the close completes, twenty times, with chromium offering
// and with us offering. Chromium closes by resetting its outgoing stream and
// the channel is closed (and its id free) only once we reset ours in answer;
// without that a close never completes and chromium runs out of ids. Again
// with a tenth of every UDP packet lost each way in the kernel: RE-CONFIG
// requests and answers, OPENs and SACKs lost, both sides on their own timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "chromium_harness.h"
#include "netns.h"

using aiortctest::Field;
using aiortctest::Net;
using mediatest::PartyOptions;
using mediatest::Report;

namespace {

struct ReopenPeer : aiortctest::Peer {
    ReopenPeer() { script = aiortctest::Script("chromium_reopen_peer.py"); }
};

const unsigned ROUNDS = 20;

struct Row {
    bool weOffer, kernelLoss;
};

class MediaChromiumReopen : public ::testing::TestWithParam<Row> { };

}  // namespace

TEST_P(MediaChromiumReopen, ClosesCompleteAndIdsAreUsedAgain)
{
    const bool weOffer = GetParam().weOffer, kernelLoss = GetParam().kernelLoss;
    if (!chromiumtest::HaveChromium()) GTEST_SKIP() << "chromium or python3-websockets is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    if (kernelLoss && !netns::have("nft")) GTEST_SKIP() << "nft is not installed";
    std::string result = netns::run("true", [weOffer, kernelLoss] {
        std::string dir = stun_test::tempdir();
        Net net;
        std::string setup = net.Setup();
        if (!setup.empty()) return setup;
        PartyOptions o;
        o.type = MEDIA_TYPE_APPSHARING;
        o.offerer = weOffer;
        o.iceRole = weOffer ? 2 : 1;
        o.answerRole = "passive";
        o.rtcpMux = true;
        o.connectTimeoutMs = 60000;
        // Twenty rounds of several round trips each, with a tenth lost and
        // a loaded machine: the bound is far past what a sound run needs,
        // which ends as soon as both sides have what they wait for.
        o.runMs = 260000;
        o.echo = true;
        o.untilMessages = 2 * ROUNDS;   // "open I" and "last I" each round
        if (kernelLoss)
            o.onConnectedCommand = "nft add table inet closeloss && "
                                   "nft add chain inet closeloss in '{ type filter hook input priority 0; }' && "
                                   "nft add chain inet closeloss out '{ type filter hook output priority 0; }' && "
                                   "nft add rule inet closeloss in meta l4proto udp numgen random mod 10 '<' 1 drop && "
                                   "nft add rule inet closeloss out meta l4proto udp numgen random mod 10 '<' 1 drop";
        std::string log = dir + "/chromium.log";
        ReopenPeer peer;
        Report r;
        if (peer.Start(net.b, { weOffer ? "answer" : "offer", "250", std::to_string(ROUNDS) }, log)) {
            r = mediatest::RunParty(
                o,
                [&](const std::string& mine) {
                    std::string theirs;
                    if (!weOffer && !mediatest::ReadMessage(peer.fd, &theirs)) return std::string();
                    mediatest::WriteMessage(peer.fd, mine);
                    if (weOffer && !mediatest::ReadMessage(peer.fd, &theirs)) return std::string();
                    return theirs;
                },
                peer.fd);
        }
        const std::string theirs = peer.Finish();
        if (kernelLoss && system("nft delete table inet closeloss 2>/dev/null") != 0) {}
        std::string f;
        if (r.Get("connect") != "ok") f += "not connected; ";
        if (kernelLoss && r.Get("command") != "0") f += "nft refused the rule; ";
        // A channel always stays open beside those closing: nothing to warn of.
        if (!r.Get("errors").empty()) f += "errors " + r.Get("errors") + "; ";
        if (theirs.empty()) f += "chromium reported nothing; ";
        if (!Field(theirs, "error").empty()) f += "chromium: " + Field(theirs, "error") + "; ";
        if (Field(theirs, "closed") != std::to_string(ROUNDS)) f += Field(theirs, "closed") + " closes completed; ";
        // Chromium takes the lowest free id of its parity: with every close
        // complete, one id (two while one settles), never twenty.
        std::string ids;
        const size_t at = theirs.find("\"ids\": [");
        if (at != std::string::npos) ids = theirs.substr(at + 8, theirs.find(']', at) - at - 8);
        ids.erase(std::remove(ids.begin(), ids.end(), ' '), ids.end());
        std::vector<std::string> distinct;
        for (size_t p = 0; p < ids.size();) {
            size_t end = ids.find(',', p);
            std::string id = ids.substr(p, end == std::string::npos ? std::string::npos : end - p);
            if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
            if (end == std::string::npos) break;
            p = end + 1;
        }
        if (distinct.empty() || distinct.size() > 2) f += "ids [" + ids + "] not used again; ";
        const std::string ours = r.Get("messages");
        for (unsigned i = 0; i < ROUNDS; i++)
            if (ours.find("open " + std::to_string(i) + ";") == std::string::npos ||
                ours.find("last " + std::to_string(i) + ";") == std::string::npos) {
                f += "round " + std::to_string(i) + "'s messages did not arrive; ";
                break;
            }
        std::string shown = f.empty() ? f : f + "\n" + r.Text() + "chromium: " + theirs + "\n" + chromiumtest::Log(log);
        stun_test::removedir(dir);
        return shown;
    });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, MediaChromiumReopen,
                         ::testing::Values(Row{false, false}, Row{true, false}, Row{false, true}, Row{true, true}),
                         [](const ::testing::TestParamInfo<Row>& i) {
                             return std::string(i.param.weOffer ? "WeOffer" : "ChromiumOffers") +
                                    (i.param.kernelLoss ? "TenthLost" : "");
                         });
