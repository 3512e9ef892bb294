// A call of three of our media sessions (audio, video and an application
// sharing data channel) with aiortc as a whole WebRTC peer: one
// RTCPeerConnection, its ICE, DTLS and SCTP wired as aiortc wires them, in
// another network namespace. A table over who offers, how many addresses
// each host has and how much is lost; every row wants audio, video and data
// both ways.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>

#include "aiortc_harness.h"
#include "media_session_support.h"
#include "netns.h"

using aiortctest::HaveAiortc;
using aiortctest::Net;
using aiortctest::Peer;
using mediatest::CallUser;
using mediatest::Report;

namespace {

const char* const NOTE = mediatest::RECEIVED_NOTE;
constexpr uint32 VP8_PT = 97;   // aiortc's own number for VP8: its offers need no mapping
constexpr unsigned ENOUGH_AUDIO = 100, ENOUGH_VIDEO = 30;
constexpr unsigned BOUND_MS = 90000;   // only a deadline: every row ends on what it waits for

// Which of our sessions a media section belongs to.
int KindOf(const std::string& section)
{
    if (section.compare(0, 8, "m=audio ") == 0) return 0;
    if (section.compare(0, 8, "m=video ") == 0) return 1;
    if (section.compare(0, 14, "m=application ") == 0) return 2;
    return -1;
}

// The media sections of a description, each from its m= line up to the next.
std::vector<std::string> Sections(const std::string& sdp)
{
    std::vector<std::string> out;
    size_t at = sdp.find("m=");
    while (at != std::string::npos) {
        size_t next = sdp.find("\r\nm=", at);
        if (next == std::string::npos) next = sdp.find("\nm=", at);
        out.push_back(sdp.substr(at, next == std::string::npos ? std::string::npos : next + 2 - at));
        at = next == std::string::npos ? next : next + 2;
        if (at != std::string::npos && sdp[at] != 'm') at = sdp.find("m=", at);
    }
    return out;
}

std::string ValueOf(const std::string& section, const std::string& key)
{
    size_t at = section.find("a=" + key + ":");
    if (at == std::string::npos) return "";
    at += key.size() + 3;
    return section.substr(at, section.find_first_of("\r\n", at) - at);
}

// Our section for one session: its description without the session lines,
// under the given mid.
std::string OurSection(const MediaConfig* local, const std::string& role, const std::string& mid)
{
    std::string whole = mediatest::ToSdp(local, role);
    std::string section = whole.substr(whole.find("m="));
    size_t at = section.find("a=mid:0\r\n");
    if (at != std::string::npos) section.replace(at, 9, "a=mid:" + mid + "\r\n");
    return section;
}

struct Row {
    const char* name;
    bool weOffer;
    unsigned addresses;
    uint32 loss;   // percent, each way, at our end (RTP and SCTP DATA)
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Our side of one call: three sessions on one loop, the descriptions traded
// with aiortc, until both ends have enough of every medium.
Report RunCall(const Row& row, Peer& peer)
{
    debug->logging = false;
    Report r;
    IIoMux* iomux = IIoMux::Create(true, 0);
    mediatest::SilentLog log;
    ISocketProvider* udp = CreateClientUDPSocketProvider();
    ISocketProvider* tcp = CreateClientTCPSocketProvider();
    ISSLSocketContext* context = mediatest::NewDtlsContext(&log);
    mediatest::CodecRows rows;
    rows.list.push_back(new CodecAssignments(CODER_VP8, VP8_PT));
    IMediaProvider* provider = IMediaProvider::Create();
    const uint32 types[3] = {MEDIA_TYPE_AUDIO, MEDIA_TYPE_VIDEO, MEDIA_TYPE_APPSHARING};
    const char* names[3] = {"audio", "video", "data"};
    std::unique_ptr<CallUser> users[3];
    IMedia* media[3] = {};
    MediaConfig* locals[3] = {};
    unsigned initialized = 0, connected = 0, closed = 0;
    bool closing = false, told = false, peerTold = false;
    mediatest::TimerFnT deadline(iomux), enough(iomux), greet(iomux);

    auto finish = [&] {
        if (closing) return;
        closing = true;
        deadline.timer.Cancel();
        enough.timer.Cancel();
        greet.timer.Cancel();
        for (auto& u : users) u->Stop();
        for (IMedia* m : media) m->Close();
    };
    deadline.fn = [&] {
        r.values["timeout"] = "1";
        finish();
    };
    enough.fn = [&] {
        const std::vector<std::string>& got = users[2]->messages;
        bool data = std::find(got.begin(), got.end(), "hello from aiortc") != got.end() &&
                    std::find(got.begin(), got.end(), "echo:hello from ordalis") != got.end();
        if (!told && users[0]->received >= ENOUGH_AUDIO && users[1]->received >= ENOUGH_VIDEO && data)
            told = mediatest::WriteMessage(peer.fd, NOTE);
        uint32 n = uint32(strlen(NOTE));
        std::string head(4 + n, '\0');
        if (!peerTold && recv(peer.fd, &head[0], head.size(), MSG_PEEK | MSG_DONTWAIT) == ssize_t(head.size()) &&
            memcmp(&head[0], &n, 4) == 0 && head.compare(4, n, NOTE) == 0) {
            std::string note;
            peerTold = mediatest::ReadMessage(peer.fd, &note);
        }
        if (told && peerTold) finish();
        else enough.timer.Start(20);
    };

    // Our channel does not retransmit (it is announced so): under loss the
    // greeting goes again until its echo is back, as the sharing protocol
    // repeats what its peer did not confirm. Without loss each side greets
    // once: a greeting or echo lost at the channel's opening is a fault.
    greet.fn = [&] {
        const std::vector<std::string>& got = users[2]->messages;
        if (std::find(got.begin(), got.end(), "echo:hello from ordalis") != got.end()) return;
        static const char hello[] = "hello from ordalis";
        media[2]->EndpointSendType3(hello, sizeof hello - 1, 2);
        greet.timer.Start(500);
    };

    // Once all three have their descriptions: the offer and the answer.
    auto exchange = [&] {
        const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
        std::vector<std::string> theirs(3);
        std::string text;
        if (row.weOffer) {
            std::string offer = head;
            for (int i = 0; i < 3; i++) offer += OurSection(locals[i], "actpass", std::to_string(i));
            mediatest::WriteMessage(peer.fd, offer);
            if (!mediatest::ReadMessage(peer.fd, &text)) return false;
            for (const std::string& s : Sections(text))
                if (KindOf(s) >= 0) theirs[size_t(KindOf(s))] = s;
        }
        else {
            if (!mediatest::ReadMessage(peer.fd, &text)) return false;
            // The answer follows the offer's sections and mids, as a WebRTC
            // answerer does; we take the DTLS client's part.
            std::string answer = head;
            for (const std::string& s : Sections(text)) {
                int k = KindOf(s);
                if (k < 0) continue;
                theirs[size_t(k)] = s;
                answer += OurSection(locals[k], "active", ValueOf(s, "mid"));
            }
            mediatest::WriteMessage(peer.fd, answer);
        }
        for (int i = 0; i < 3; i++) {
            if (theirs[size_t(i)].empty()) return false;
            uint32 peerRole = 0;
            MediaConfig* remote = mediatest::FromSdp(head + theirs[size_t(i)], &peerRole);
            uint32 setup = row.weOffer ? peerRole : uint32(SETUP_ROLE_PASSIVE);
            media[i]->Connect(remote, row.weOffer ? 2 : 1, setup);
        }
        deadline.timer.Start(BOUND_MS);
        return true;
    };

    for (int i = 0; i < 3; i++) {
        users[i].reset(new CallUser(iomux));
        CallUser& u = *users[i];
        u.audioCoders = {CODER_G711U};
        u.send = types[i] != MEDIA_TYPE_APPSHARING;
        u.echo = types[i] == MEDIA_TYPE_APPSHARING;
        if (types[i] == MEDIA_TYPE_VIDEO) {
            // A VP8 payload descriptor (start of partition 0) before bytes
            // aiortc cannot decode: the packets count, the pictures do not.
            u.payload.assign(300, 0x5a);
            u.payload[0] = 0x10;
            u.frameTicks = 1800;
        }
        media[i] = provider->CreateMedia(iomux, &u, &log, false);
        u.media = media[i];
        u.onInitialized = [&, i](MediaConfig* local) {
            locals[i] = local;
            if (++initialized < 3) return;
            if (!exchange()) {
                r.values["exchange"] = "failed";
                finish();
            }
        };
        u.onConnected = [&, i](const char* error) {
            r.values[std::string(names[i]) + "Connect"] = error ? error : "ok";
            if (error) {
                finish();
                return;
            }
            if (types[i] == MEDIA_TYPE_APPSHARING && row.loss) greet.timer.Start(500);
            if (++connected == 3) enough.timer.Start(20);
        };
        u.onClosed = [&] {
            if (++closed == 3) iomux->OnShutdown();
        };
    }
    for (int i = 0; i < 3; i++)
        media[i]->Initialize(udp, tcp, context, uint16(41000 + 100 * i), uint16(41099 + 100 * i), nullptr, nullptr,
                             "alice", "wonderland", types[i], false, false, false, false, row.loss, row.loss, nullptr,
                             false, &rows.list, true, nullptr, nullptr, nullptr, nullptr, false, false, nullptr, nullptr,
                             nullptr);
    iomux->Run();
    for (int i = 0; i < 3; i++) {
        std::string n = names[i];
        r.values[n + "Received"] = std::to_string(users[i]->received);
        std::string errors;
        for (const std::string& e : users[i]->errors) errors += e + ";";
        r.values[n + "Errors"] = errors;
        delete locals[i];
    }
    std::string messages;
    for (const std::string& m : users[2]->messages) messages += m + ";";
    r.values["messages"] = messages;
    for (int i = 0; i < 3; i++) {
        if (users[i]->closed) delete media[i];
        users[i].reset();
    }
    delete provider;
    delete context;
    delete udp;
    delete tcp;
    delete iomux;
    return r;
}

// A JSON number by key, -1 when absent.
long Number(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : atol(json.c_str() + at + key.size() + 4);
}

std::string RunRow(const Row& row)
{
    return netns::run("true", [&row] {
        std::string dir = stun_test::tempdir();
        Net net;
        std::vector<const char*> ourAddresses = {"10.77.0.1"}, theirAddresses = {"10.77.0.2"};
        if (row.addresses == 2) {
            ourAddresses.push_back("10.77.1.1");
            theirAddresses.push_back("10.77.1.2");
        }
        std::string setup = net.Setup(ourAddresses, theirAddresses);
        if (!setup.empty()) return setup;
        Peer peer;
        peer.script = aiortctest::Script("aiortc_whole_peer.py");
        if (!peer.Start(net.b, {row.weOffer ? "answer" : "offer", std::to_string(BOUND_MS / 1000),
                                row.loss > 0 ? "repeat" : "once"},
                        dir + "/aiortc.log"))
            return std::string("aiortc did not start");
        Report r = RunCall(row, peer);
        std::string result = peer.Finish();
        std::string f;
        for (const char* n : {"audio", "video", "data"})
            if (r.Get(std::string(n) + "Connect") != "ok") f += std::string(n) + " not connected; ";
        if (r.Get("timeout") == "1") f += "not everything arrived in time; ";
        if (r.Num("audioReceived") < long(ENOUGH_AUDIO)) f += "few audio packets from aiortc; ";
        if (r.Num("videoReceived") < long(ENOUGH_VIDEO)) f += "few video packets from aiortc; ";
        if (Number(result, "audioPackets") < long(ENOUGH_AUDIO)) f += "aiortc got few audio packets; ";
        if (Number(result, "videoPackets") < long(ENOUGH_VIDEO)) f += "aiortc got few video packets; ";
        std::string ours = r.Get("messages");
        if (ours.find("hello from aiortc;") == std::string::npos) f += "aiortc's greeting did not arrive; ";
        if (ours.find("echo:hello from ordalis;") == std::string::npos) f += "our greeting was not echoed; ";
        if (result.find("\"hello from ordalis\"") == std::string::npos ||
            result.find("\"echo:hello from aiortc\"") == std::string::npos)
            f += "aiortc did not get our messages; ";
        if (!f.empty()) {
            f += "\n" + r.Text() + "aiortc: " + (result.empty() ? "(nothing)" : result) + "\n" +
                 stun_test::run("tail -15 " + dir + "/aiortc.log");
        }
        stun_test::removedir(dir);
        return f;
    });
}

class WholePeer : public ::testing::TestWithParam<Row> {};

TEST_P(WholePeer, AudioVideoAndDataBothWays)
{
    if (!HaveAiortc()) GTEST_SKIP() << "python3-aiortc is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    std::string r = RunRow(GetParam());
    if (r.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << r;
    EXPECT_EQ(r, "");
}

const Row ROWS[] = {
    {"WeOfferOneAddress", true, 1, 0},
    {"AiortcOffersOneAddress", false, 1, 0},
    {"WeOfferOneAddressLoss5", true, 1, 5},
    {"AiortcOffersOneAddressLoss5", false, 1, 5},
    {"WeOfferTwoAddresses", true, 2, 0},
    {"AiortcOffersTwoAddresses", false, 2, 0},
    {"WeOfferTwoAddressesLoss5", true, 2, 5},
    {"AiortcOffersTwoAddressesLoss5", false, 2, 5},
};

INSTANTIATE_TEST_SUITE_P(Rows, WholePeer, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
