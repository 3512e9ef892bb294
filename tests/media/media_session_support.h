// Calls between media sessions for the session tests: the descriptions
// written as SDP (so that our sessions and other programs can trade them as
// text), a UMedia user that sends G.711 at 50 packets per second and counts
// what arrives, and a party that runs one session on its own loop.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/media_channel.h"
#include "media/media_session.h"
#include "network/client_tcp_socket.h"
#include "network/client_udp_socket.h"
#include "network/tls/ssl.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace mediatest {

class SilentLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "test"; }
};

inline std::string Upper(std::string s)
{
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

inline std::string Lower(std::string s)
{
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

struct CoderSdp {
    uint32 coder;
    const char* name;   // rtpmap encoding
    unsigned clock;
    const char* extra;  // channels
};

inline const CoderSdp* SdpOfCoder(uint32 coder)
{
    static const CoderSdp table[] = {
        {CODER_G711U, "PCMU", 8000, ""}, {CODER_G711A, "PCMA", 8000, ""}, {CODER_OPUS_WB, "opus", 48000, "/2"},
        {CODER_G722, "G722", 8000, ""}, {CODER_G729AB, "G729", 8000, ""}, {CODER_OPUS_NB, "opus", 48000, "/2"},
        {CODER_VP8, "VP8", 90000, ""},
    };
    for (const CoderSdp& c : table)
        if (c.coder == coder) return &c;
    return nullptr;
}

inline uint32 CoderOfSdp(const std::string& name)
{
    std::string n = Upper(name);
    if (n == "PCMU") return CODER_G711U;
    if (n == "PCMA") return CODER_G711A;
    if (n == "OPUS") return CODER_OPUS_WB;
    if (n == "G722") return CODER_G722;
    if (n == "G729") return CODER_G729AB;
    if (n == "VP8") return CODER_VP8;
    return 0;
}

// One media section of the description. setupRole: what this side offers
// ("actpass", "active", "passive").
// rtcpFallback: RTCP candidates also beside rtcp-mux, as an offer carries
// them for a peer that may refuse it (RFC 5761 5.1.3).
inline std::string ToSdp(const MediaConfig* c, const std::string& setupRole, bool withFingerprint = true,
                         bool rtcpFallback = false)
{
    std::ostringstream s;
    const char* addr = c->addr ? c->addr : "0.0.0.0";
    s << "v=0\r\no=- 1 1 IN IP4 " << addr << "\r\ns=-\r\nt=0 0\r\n";
    bool sharing = c->type == MEDIA_TYPE_APPSHARING;
    bool video = c->type == MEDIA_TYPE_VIDEO;
    if (sharing) {
        s << "m=application " << c->port << " UDP/DTLS/SCTP webrtc-datachannel\r\n";
    }
    else {
        s << (video ? "m=video " : "m=audio ") << c->port << " UDP/TLS/RTP/SAVPF";
        for (Codec* k = c->codecs.front(); k; k = k->goNext())
            if (SdpOfCoder(k->coder)) s << " " << k->pt;
        if (!video) s << " " << unsigned(c->dtmfRecvPt);
        s << "\r\n";
    }
    s << "c=IN IP4 " << addr << "\r\na=mid:0\r\n";
    if (!sharing) s << "a=sendrecv\r\n";
    const MediaIceConfig* ice = c->ice;
    bool mux = ice && ice->rtcpMux;
    if (mux && !sharing) s << "a=rtcp-mux\r\n";
    if (ice) {
        s << "a=ice-ufrag:" << ice->usr << "\r\na=ice-pwd:" << ice->pwd << "\r\n";
        if (withFingerprint && ice->fingerprint) {
            s << "a=fingerprint:sha-256 ";
            std::string fp = ice->fingerprint;
            for (size_t i = 0; i < fp.size(); i += 2) s << (i ? ":" : "") << fp.substr(i, 2);
            s << "\r\n";
        }
        s << "a=setup:" << setupRole << "\r\n";
    }
    if (!sharing) {
        for (Codec* k = c->codecs.front(); k; k = k->goNext()) {
            const CoderSdp* m = SdpOfCoder(k->coder);
            if (m) s << "a=rtpmap:" << k->pt << " " << m->name << "/" << m->clock << m->extra << "\r\n";
        }
        if (!video) s << "a=rtpmap:" << unsigned(c->dtmfRecvPt) << " telephone-event/8000\r\n";
    }
    else {
        // The largest message our association takes whole, as peers that
        // honour the attribute keep to it.
        s << "a=sctp-port:5000\r\na=max-message-size:" << SctpRtc::MAX_MESSAGE_SIZE << "\r\n";
    }
    if (ice) {
        for (IceCandidate* k = ice->candidates.front(); k; k = k->goNext()) {
            for (int component = 1; component <= 2; component++) {
                uint16 port = component == 1 ? k->rtp : k->rtcp;
                if (!port || (component == 2 && ((mux && !rtcpFallback) || sharing))) continue;
                s << "a=candidate:" << (k->foundation ? k->foundation : "0") << " " << component << " udp "
                  << (component == 1 ? k->rtp_prio : k->rtcp_prio) << " " << k->addr << " " << port << " typ "
                  << Lower(candidate_type_name(k->type));
                if (k->r_addr) s << " raddr " << k->r_addr << " rport " << (component == 1 ? k->r_rtp : k->r_rtcp);
                s << "\r\n";
            }
        }
        s << "a=end-of-candidates\r\n";
    }
    return s.str();
}


inline std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

// The peer's description. setupRole gets its DTLS role (1 active, 2 passive,
// 3 actpass); the first m= section is read.
inline MediaConfig* FromSdp(const std::string& sdp, uint32* setupRole = nullptr)
{
    MediaConfig* c = new MediaConfig;
    c->ice = new MediaIceConfig;
    std::istringstream in(sdp);
    std::string line;
    std::vector<unsigned> pts;
    std::map<unsigned, std::string> rtpmap;
    bool inMedia = false, done = false;
    std::map<std::string, IceCandidate*> byFoundation;
    while (std::getline(in, line) && !done) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 2, "m=") == 0) {
            if (inMedia) break;
            inMedia = true;
            std::vector<std::string> w = Words(line.substr(2));
            if (w.size() >= 2) c->port = uint16(atoi(w[1].c_str()));
            c->type = w.size() && w[0] == "application" ? MEDIA_TYPE_APPSHARING
                      : w.size() && w[0] == "video"     ? MEDIA_TYPE_VIDEO
                                                        : MEDIA_TYPE_AUDIO;
            for (size_t i = 3; i < w.size(); i++) pts.push_back(unsigned(atoi(w[i].c_str())));
            continue;
        }
        if (line.compare(0, 9, "c=IN IP4 ") == 0) {
            media_free(c->addr);
            c->addr = media_strdup(line.substr(9).c_str());
            continue;
        }
        if (line.compare(0, 2, "a=") != 0) continue;
        std::string a = line.substr(2);
        auto value = [&](const char* key) -> const char* {
            size_t n = strlen(key);
            return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char* v = value("ice-ufrag:")) {
            media_free(c->ice->usr);
            c->ice->usr = media_strdup(v);
        }
        else if (const char* v2 = value("ice-pwd:")) {
            media_free(c->ice->pwd);
            c->ice->pwd = media_strdup(v2);
        }
        else if (const char* v3 = value("fingerprint:")) {
            std::vector<std::string> w = Words(v3);
            std::string hex;
            if (w.size() == 2)
                for (char ch : w[1])
                    if (ch != ':') hex += char(toupper(static_cast<unsigned char>(ch)));
            media_free(c->ice->fingerprint);
            c->ice->fingerprint = media_strdup(hex.c_str());
        }
        else if (const char* v4 = value("setup:")) {
            c->ice->setupRole = setup_role_from_name(v4);
        }
        else if (a == "rtcp-mux") {
            c->ice->rtcpMux = 1;
        }
        else if (const char* v5 = value("rtpmap:")) {
            std::vector<std::string> w = Words(v5);
            if (w.size() == 2) rtpmap[unsigned(atoi(w[0].c_str()))] = w[1].substr(0, w[1].find('/'));
        }
        else if (const char* v6 = value("candidate:")) {
            std::vector<std::string> w = Words(v6);
            if (w.size() < 8 || Upper(w[2]) != "UDP") continue;
            int component = atoi(w[1].c_str());
            std::string key = w[0] + " " + w[4];
            IceCandidate* k = byFoundation[key];
            if (!k) {
                k = new IceCandidate;
                k->foundation = media_strdup(w[0].c_str());
                k->addr = media_strdup(w[4].c_str());
                uint32 t = CANDIDATE_HOST;
                candidate_type_from_name(Upper(w[7]).c_str(), &t);
                k->type = t;
                byFoundation[key] = k;
                c->ice->candidates.push_back(k);
                c->ice->candidateCount++;
            }
            uint16 port = uint16(atoi(w[5].c_str()));
            uint32 prio = uint32(strtoul(w[3].c_str(), nullptr, 10));
            uint16 rport = 0;
            std::string raddr;
            for (size_t i = 8; i + 1 < w.size(); i += 2) {
                if (w[i] == "raddr") raddr = w[i + 1];
                if (w[i] == "rport") rport = uint16(atoi(w[i + 1].c_str()));
            }
            if (component == 1) {
                k->rtp = port;
                k->rtp_prio = prio;
                k->r_rtp = rport;
            }
            else {
                k->rtcp = port;
                k->rtcp_prio = prio;
                k->r_rtcp = rport;
            }
            if (!raddr.empty() && !k->r_addr && k->type != CANDIDATE_HOST) k->r_addr = media_strdup(raddr.c_str());
        }
    }
    if (setupRole) *setupRole = c->ice->setupRole;
    if (c->type == MEDIA_TYPE_APPSHARING) {
        Codec* k = new Codec;
        k->coder = CODER_JRFB;
        k->pt = 5000;
        k->addr = media_strdup(c->addr);
        k->port = c->port;
        c->codecs.push_back(k);
        return c;
    }
    for (unsigned pt : pts) {
        std::string name = rtpmap.count(pt) ? rtpmap[pt] : pt == 0 ? "PCMU" : pt == 8 ? "PCMA" : "";
        if (Upper(name) == "TELEPHONE-EVENT") {
            c->dtmfPt = uint8(pt);
            c->dtmfRecvPt = uint8(pt);
            continue;
        }
        uint32 coder = CoderOfSdp(name);
        if (!coder) continue;
        Codec* k = new Codec;
        k->coder = coder;
        k->pt = pt;
        k->addr = media_strdup(c->addr);
        k->port = c->port;
        c->codecs.push_back(k);
    }
    return c;
}

// What a party saw, as "key=value" lines.
struct Report {
    std::map<std::string, std::string> values;
    std::string Get(const std::string& k) const
    {
        auto i = values.find(k);
        return i == values.end() ? "" : i->second;
    }
    long Num(const std::string& k) const { return atol(Get(k).c_str()); }
    std::string Text() const
    {
        std::string s;
        for (auto& kv : values) s += kv.first + "=" + kv.second + "\n";
        return s;
    }
    static Report Parse(const std::string& text)
    {
        Report r;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) r.values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return r;
    }
};

// A session's user that carries a G.711 call.
class CallUser : public UMedia, public UTimer {
public:
    CallUser(IIoMux* iomux) : iomux(iomux), sendTimer(iomux, this) {}
    virtual ~CallUser() {}
    std::vector<uint32> audioCoders = {CODER_G711U, CODER_G711A};
    std::function<void(MediaConfig*)> onInitialized;
    std::function<void(const char*)> onConnected;
    std::function<void()> onClosed;
    IMedia* media = nullptr;
    bool send = true;
    unsigned frameBytes = 160;
    unsigned frameTicks = 160;
    std::string connectResult = "(none)";
    int connectResults = 0;
    unsigned received = 0, sent = 0, recvBytes = 0;
    std::string dtmfStarted, dtmfEnded;
    std::vector<std::string> errors;   // "code:text:src"
    // The end of the association once the peer said it has what it waited
    // for: a peer that is done closes its connection (its ABORT is heard)
    // whether or not this side has finished yet.
    std::function<bool()> peerDone;
    std::vector<std::string> afterPeerDone;
    unsigned statsOwn = 0, statsPeer = 0;
    uint32 lastRoundTrip = 0;
    bool closed = false;
    std::vector<std::string> messages;   // data-channel messages
    unsigned acks = 0;                    // of ours, acknowledged by the peer
    std::function<void()> onProgress;     // a message arrived or one of ours was acknowledged
    bool echo = false;                    // answer data-channel messages, greet once
    bool greeted = false;
    std::vector<uint8> payload;           // what goes out each 20 ms (default: 160 bytes of G.711 silence)
    unsigned rtpRecvCalls = 0;

    void MediaInitializeComplete(IMedia*, MediaConfig* local) override
    {
        if (onInitialized) onInitialized(local);
        else delete local;
    }
    void MediaConnectResult(IMedia*, const char* error) override
    {
        connectResults++;
        connectResult = error ? error : "ok";
        if (!error && send) sendTimer.Start(20);
        if (onConnected) onConnected(error);
    }
    void MediaRtpSendResult(IMedia*) override {}
    void MediaSctpSendResult(IMedia*) override {}
    void MediaRtpRecvResult(IMedia*, const uint8*, unsigned length, uint32, unsigned, bool) override
    {
        received++;
        recvBytes += length;
    }
    void MediaSctpRecvResult(IMedia*, const uint8* data, unsigned length) override
    {
        std::string text(reinterpret_cast<const char*>(data), length);
        messages.push_back(text);
        if (onProgress) onProgress();
        if (!echo || !media) return;
        if (text.compare(0, 5, "echo:") != 0) {
            std::string reply = "echo:" + text;
            media->EndpointSendType3(reply.data(), unsigned(reply.size()), 1);
        }
        if (!greeted) {
            greeted = true;
            static const char hello[] = "hello from ordalis";
            media->EndpointSendType3(hello, sizeof hello - 1, 2);
        }
    }
    void MediaSctpRecvAck(IMedia*, uint32) override
    {
        acks++;
        if (onProgress) onProgress();
    }
    void MediaCloseComplete(IMedia*) override
    {
        closed = true;
        if (onClosed) onClosed();
    }
    void MediaEventReceived(IMedia*, uint32 eventType, void* data) override
    {
        if (eventType == CHANNEL_MEDIA_ERROR || eventType == CHANNEL_MEDIA_WARNING) {
            ChannelMediaError* e = static_cast<ChannelMediaError*>(data);
            char code[16];
            snprintf(code, sizeof code, "%x", e->code);
            std::string text = std::string(code) + ":" + (e->errorText ? e->errorText : "") + ":" +
                               (e->src ? e->src : "");
            // The peer's end of the association or of its DTLS leg.
            const bool peerEnd = e->code == MEDIA_ERROR_SCTP || e->code == MEDIA_ERROR_DTLS;
            if (peerEnd && peerDone && peerDone()) afterPeerDone.push_back(text);
            else errors.push_back(text);
            delete e;
        }
        else if (eventType == CHANNEL_MEDIA_STATISTICS) {
            ChannelMediaStatistics* s = static_cast<ChannelMediaStatistics*>(data);
            if (s->xmit) {
                statsPeer++;
                lastRoundTrip = s->roundTrip;
            }
            else {
                statsOwn++;
            }
            delete s;
        }
    }
    void MediaRtpRecv(IMedia*, const char*, uint16, uint32, uint8) override { rtpRecvCalls++; }
    void MediaRtpDtmfNearStart(char digit) override { dtmfStarted += digit; }
    void MediaRtpDtmfNear(char digit) override { dtmfEnded += digit; }
    uint32 AvailableAudioCoder(uint32 index) override { return index < audioCoders.size() ? audioCoders[index] : 0; }
    uint32 AvailableVideoCoder(uint32 index) override { return index == 0 ? uint32(CODER_VP8) : 0u; }
    uint32 AvailableAppSharingCoder(uint32 index) override { return index == 0 ? uint32(CODER_JRFB) : 0u; }
    uint32 NumAudioCoders() override { return uint32(audioCoders.size()); }
    uint32 NumVideoCoders() override { return 1; }
    uint32 NumAppSharingCoders() override { return 1; }
    void RecordingStopped(const char*) override {}
    void RecordingStarted() override {}

    void TimerOnTimeout(ITimer*) override
    {
        if (!media || closed) return;
        uint8 frame[960];
        memset(frame, 0xd5, sizeof frame);
        if (payload.empty())
            media->EndpointSend(frame, frameBytes, timestamp, 0, 0);
        else
            media->EndpointSend(payload.data(), unsigned(payload.size()), timestamp, 0, 0);
        timestamp += frameTicks;
        sent++;
        sendTimer.Start(20);
    }
    void Stop() { sendTimer.Cancel(); }
    bool HasError(const char* code) const
    {
        for (const std::string& e : errors)
            if (e.compare(0, strlen(code), code) == 0 && e[strlen(code)] == ':') return true;
        return false;
    }
    unsigned CountError(const char* code) const
    {
        unsigned n = 0;
        for (const std::string& e : errors)
            if (e.compare(0, strlen(code), code) == 0 && e[strlen(code)] == ':') n++;
        return n;
    }

    IIoMux* iomux;
    ITimer sendTimer;
    uint32 timestamp = 1000;
};

// A self-signed certificate for DTLS, made once per process.
inline ISSLSocketContext* NewDtlsContext(IInstanceLog* log)
{
    static std::string pem;
    if (pem.empty()) {
        size_t n = 0;
        char* p = GetSSLProvider()->CreateCertificate(log, &n, 0);
        if (p) pem.assign(p, n);
        free(p);
    }
    ISSLSocketContext* context = GetSSLProvider()->CreateSSLSocketContext(log);
    context->EnableDtls(true);
    context->SetServerCertificate(pem.data(), pem.size(), nullptr);
    context->SetClientCertificate(pem.data(), pem.size(), nullptr);
    return context;
}

// Lines over a socket pair between the two parties.
inline bool WriteMessage(int fd, const std::string& text)
{
    uint32 n = uint32(text.size());
    if (write(fd, &n, 4) != 4) return false;
    return write(fd, text.data(), n) == ssize_t(n);
}

inline bool ReadMessage(int fd, std::string* text)
{
    uint32 n = 0;
    size_t got = 0;
    while (got < 4) {
        ssize_t r = read(fd, reinterpret_cast<char*>(&n) + got, 4 - got);
        if (r <= 0) return false;
        got += size_t(r);
    }
    text->assign(n, 0);
    got = 0;
    while (got < n) {
        ssize_t r = read(fd, &(*text)[got], n - got);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}


struct TimerFnT : UTimer {
    std::function<void()> fn;
    ITimer timer;
    explicit TimerFnT(IIoMux* iomux) : timer(iomux, this) {}
    void TimerOnTimeout(ITimer*) override
    {
        if (fn) fn();
    }
};

// One side of a call: its own loop and session, the descriptions traded
// over fd, then the call for runMs and the close.
struct PartyOptions {
    uint32 type = MEDIA_TYPE_AUDIO;
    bool offerer = true;          // offers "actpass"; the answerer picks answerRole
    std::string answerRole = "active";
    uint32 iceRole = 2;           // 1: starts controlled
    bool rtcpMux = false;
    // Offering rtcp-mux: RTCP candidates go with it, for a peer that refuses.
    bool rtcpFallback = false;
    // Answering: the offer's rtcp-mux is refused (RTCP on ports of its own).
    bool refuseMux = false;
    std::vector<uint32> coders = {CODER_G711U, CODER_G711A};
    std::string stun, turn;
    bool turnOnly = false;
    bool send = true;
    std::string dtmf;             // digits queued 500 ms after connecting
    unsigned runMs = 3000;
    // With a peer to tell (CallAcross): the call runs until both sides have
    // received this many packets, runMs being then only its bound.
    unsigned untilReceived = 0;
    // Likewise: until this side has learnt the round trip from the peer's
    // reports this many times, and has this many data-channel messages.
    unsigned untilPeerStats = 0;
    unsigned untilMessages = 0;
    // Likewise: until this side's channel has sent this many reports.
    unsigned untilReportsSent = 0;
    // Likewise: until this side was told of the error with this code (hex,
    // as in the report's errors), and then afterErrorMs more, so that a
    // repeat of it would show.
    std::string untilError;
    unsigned afterErrorMs = 0;
    unsigned connectTimeoutMs = 20000;
    // Connect this long after the descriptions were traded: the peer's
    // checks come before it has our candidates, as over a slow signaling
    // path.
    unsigned connectDelayMs = 0;
    int64 advanceClockMs = 0;     // moved forward before closing
    std::string onConnectedCommand;
    bool stripFingerprint = false;
    bool corruptFingerprint = false;
    uint16 portMin = 41000, portMax = 41099;
    std::vector<std::string> messages;   // data-channel messages to send once open
    // ... or once the peer's first message has come, so that they go on the
    // channel the peer opened where both ends open one.
    bool sendAfterPeersFirst = false;
    // With a count: the call ends (before runMs) once that many messages
    // arrived and every one sent was acknowledged.
    unsigned expectMessages = 0;
    uint32 dropTx = 0, dropRx = 0;       // the media's test drop percentages
    unsigned frameBytes = 160, frameTicks = 160;
    std::vector<uint8> payload;
    bool echo = false;
    unsigned clearSrtpAfterMs = 0;       // ClearSrtpSessions this long after connecting
    unsigned clearSrtpAfterSent = 0;     // ... and not before this many packets went out
    std::string turnPassword = "wonderland";
    std::function<CallUser*(IIoMux*)> makeUser;   // a user of the test's own (default: CallUser)
};

struct CodecRows {
    istd::list<CodecAssignments> list;
    CodecRows()
    {
        list.push_back(new CodecAssignments(CODER_G711U, 0));
        list.push_back(new CodecAssignments(CODER_G711A, 8));
        list.push_back(new CodecAssignments(CODER_OPUS_WB, 111));
        list.push_back(new CodecAssignments(CODER_G722, 9));
    }
    ~CodecRows()
    {
        while (CodecAssignments* a = list.front()) delete a;
    }
};

// Exchange: gets our SDP, returns the peer's (empty on failure).
using SdpExchange = std::function<std::string(const std::string&)>;

// The note a side sends over the exchange socket once it has received
// untilReceived packets.
const char* const RECEIVED_NOTE = "received enough";
// How often a side looks whether it has all it waits for.
constexpr unsigned ENOUGH_POLL_MS = 20;

// peerFd: the exchange socket, for the notes of untilReceived.
inline Report RunParty(const PartyOptions& o, const SdpExchange& exchange, int peerFd = -1)
{
    debug->logging = false;
    Report r;
    IIoMux* iomux = IIoMux::Create(true, 0);
    SilentLog log;
    ISocketProvider* udp = CreateClientUDPSocketProvider();
    ISocketProvider* tcp = CreateClientTCPSocketProvider();
    ISSLSocketContext* context = NewDtlsContext(&log);
    CodecRows rows;
    std::unique_ptr<CallUser> owner(o.makeUser ? o.makeUser(iomux) : new CallUser(iomux));
    CallUser& user = *owner;
    user.audioCoders = o.coders;
    user.send = o.send && o.type != MEDIA_TYPE_APPSHARING;
    user.frameBytes = o.frameBytes;
    user.frameTicks = o.frameTicks;
    user.payload = o.payload;
    user.echo = o.echo;
    IMediaProvider* provider = IMediaProvider::Create();
    IMedia* media = provider->CreateMedia(iomux, &user, &log, false);
    user.media = media;
    std::unique_ptr<TimerFnT> timers[5] = {std::unique_ptr<TimerFnT>(new TimerFnT(iomux)),
                                           std::unique_ptr<TimerFnT>(new TimerFnT(iomux)),
                                           std::unique_ptr<TimerFnT>(new TimerFnT(iomux)),
                                           std::unique_ptr<TimerFnT>(new TimerFnT(iomux)),
                                           std::unique_ptr<TimerFnT>(new TimerFnT(iomux))};
    TimerFnT& clear = *timers[3];
    clear.fn = [&] {
        if (user.sent < o.clearSrtpAfterSent) {
            clear.timer.Start(20);
            return;
        }
        r.values["receivedAtClear"] = std::to_string(user.received);
        r.values["sentAtClear"] = std::to_string(user.sent);
        media->ClearSrtpSessions();
    };
    TimerFnT& deadline = *timers[0];
    TimerFnT& run = *timers[1];
    TimerFnT& dtmf = *timers[2];
    TimerFnT& enough = *timers[4];
    std::unique_ptr<TimerFnT> connectLater(new TimerFnT(iomux));
    MediaConfig* delayedRemote = nullptr;
    bool closing = false;
    auto finish = [&] {
        if (closing) return;
        closing = true;
        user.Stop();
        deadline.timer.Cancel();
        run.timer.Cancel();
        clear.timer.Cancel();
        enough.timer.Cancel();
        connectLater->timer.Cancel();
        delete delayedRemote;
        delayedRemote = nullptr;
        Media* m = static_cast<Media*>(media);
        // Channels that started a DTLS association: one component has one.
        unsigned dtlsChannels = 0;
        for (MediaChannel* c = m->Channels().front(); c; c = c->goNext()) dtlsChannels += c->Encrypted();
        r.values["dtlsChannels"] = std::to_string(dtlsChannels);
        if (MediaChannel* c = m->ActiveChannel()) {
            const MediaChannelCounters& k = c->Counters();
            r.values["srtpFailures"] = std::to_string(k.srtpFailures);
            r.values["badRtp"] = std::to_string(k.badRtp);
            r.values["rtcpReceived"] = std::to_string(k.rtcpReceived);
            r.values["rtcpSent"] = std::to_string(k.rtcpSent);
            r.values["encrypted"] = std::to_string(c->Encrypted());
            r.values["viaTurn"] = std::to_string(c->ViaTurn());
            r.values["cumLost"] = std::to_string(c->CumulativeLost());
            const SctpCounters& s = static_cast<const SctpRtc*>(c)->Counters();
            r.values["sctpDataPackets"] = std::to_string(s.dataPackets);
            r.values["sctpDuplicateData"] = std::to_string(s.duplicateData);
            r.values["sctpSacks"] = std::to_string(s.sacks);
            r.values["sctpRetransmissions"] = std::to_string(s.retransmissions);
        }
        if (o.advanceClockMs) media_channel_advance_clock(o.advanceClockMs);
        media->Close();
    };
    deadline.fn = [&] {
        r.values["timeout"] = "1";
        finish();
    };
    run.fn = finish;
    // Ending on packets counted rather than on time: a side that is slow to
    // connect or to send (a loaded machine) only makes the call longer.
    bool told = false, peerTold = false;
    // The peer's note waits to be read.
    auto notePending = [&] {
        uint32 n = uint32(strlen(RECEIVED_NOTE));
        std::string head(4 + n, '\0');
        return recv(peerFd, &head[0], head.size(), MSG_PEEK | MSG_DONTWAIT) == ssize_t(head.size()) &&
               memcmp(&head[0], &n, 4) == 0 && head.compare(4, n, RECEIVED_NOTE) == 0;
    };
    if (peerFd >= 0) user.peerDone = [&] { return peerTold || notePending(); };
    // Loop time since the error came, counted in the polls' steps: they run
    // timer to timer, so a held-up loop catches them up.
    unsigned sinceErrorMs = 0;
    enough.fn = [&] {
        MediaChannel* active = static_cast<Media*>(media)->ActiveChannel();
        unsigned reportsSent = active ? active->Counters().rtcpSent : 0;
        bool errorDone = o.untilError.empty();
        if (!errorDone) {
            const std::string code = o.untilError + ":";
            for (const auto* list : {&user.errors, &user.afterPeerDone})
                for (const std::string& e : *list)
                    if (e.compare(0, code.size(), code) == 0) errorDone = true;
            if (errorDone) {
                errorDone = sinceErrorMs >= o.afterErrorMs;
                sinceErrorMs += ENOUGH_POLL_MS;
            }
        }
        if (!told && user.received >= o.untilReceived && user.statsPeer >= o.untilPeerStats &&
            user.messages.size() >= o.untilMessages && reportsSent >= o.untilReportsSent && errorDone)
            told = WriteMessage(peerFd, RECEIVED_NOTE);
        // Only the note is taken here; anything else (the peer's report,
        // when it gave up) stays for CallAcross.
        if (!peerTold && notePending()) {
            std::string note;
            peerTold = ReadMessage(peerFd, &note);
        }
        if (told && peerTold)
            finish();
        else
            enough.timer.Start(ENOUGH_POLL_MS);
    };
    dtmf.fn = [&] {
        for (char d : o.dtmf) media->SendDtmf(d, 101);
    };
    user.onInitialized = [&](MediaConfig* local) {
        unsigned candidates = local->ice ? local->ice->candidateCount : 0;
        r.values["localCandidates"] = std::to_string(candidates);
        std::string role = o.offerer ? "actpass" : o.answerRole;
        std::string peer = exchange(ToSdp(local, role, !o.stripFingerprint, o.rtcpFallback));
        delete local;
        if (peer.empty()) {
            r.values["exchange"] = "failed";
            finish();
            return;
        }
        if (o.corruptFingerprint) {
            size_t at = peer.find("a=fingerprint:sha-256 ");
            if (at != std::string::npos) {
                char& c = peer[at + 22];
                c = c == 'A' ? 'B' : 'A';
            }
        }
        uint32 peerRole = 0;
        MediaConfig* remote = FromSdp(peer, &peerRole);
        if (o.refuseMux && remote->ice) remote->ice->rtcpMux = 0;
        // What signaling negotiates: the peer's codecs we have, its payload
        // types, our order of preference.
        for (Codec* k = o.type == MEDIA_TYPE_APPSHARING ? nullptr : remote->codecs.front(); k;) {
            Codec* next = k->goNext();
            if (std::find(o.coders.begin(), o.coders.end(), k->coder) == o.coders.end()) delete k;
            k = next;
        }
        uint32 setup = peerRole;
        if (!o.offerer) setup = o.answerRole == "active" ? SETUP_ROLE_PASSIVE : SETUP_ROLE_ACTIVE;
        deadline.timer.Start(o.connectTimeoutMs);
        if (!o.connectDelayMs) {
            media->Connect(remote, o.iceRole, setup);
            return;
        }
        delayedRemote = remote;
        connectLater->fn = [&, setup] {
            MediaConfig* later = delayedRemote;
            delayedRemote = nullptr;
            media->Connect(later, o.iceRole, setup);
        };
        connectLater->timer.Start(o.connectDelayMs);
    };
    bool allSent = false;
    auto sendAll = [&] {
        if (allSent) return;
        allSent = true;
        for (const std::string& m : o.messages) media->EndpointSendType3(m.data(), unsigned(m.size()), 7);
    };
    user.onConnected = [&](const char* error) {
        if (error) {
            finish();
            return;
        }
        if (!o.onConnectedCommand.empty()) r.values["command"] = std::to_string(system(o.onConnectedCommand.c_str()));
        if (!o.dtmf.empty()) dtmf.timer.Start(500);
        if (o.clearSrtpAfterMs) clear.timer.Start(o.clearSrtpAfterMs);
        if (!o.sendAfterPeersFirst) sendAll();
        deadline.timer.Cancel();
        run.timer.Start(o.runMs);
        if ((o.untilReceived || o.untilPeerStats || o.untilMessages || o.untilReportsSent || !o.untilError.empty()) &&
            peerFd >= 0)
            enough.timer.Start(ENOUGH_POLL_MS);
    };
    user.onClosed = [&] { iomux->OnShutdown(); };
    if (o.expectMessages || o.sendAfterPeersFirst)
        user.onProgress = [&] {
            if (o.sendAfterPeersFirst && !user.messages.empty()) sendAll();
            if (o.expectMessages && user.messages.size() >= o.expectMessages && user.acks >= o.messages.size())
                finish();
        };
    media->Initialize(udp, tcp, context, o.portMin, o.portMax, o.stun.empty() ? nullptr : o.stun.c_str(),
                      o.turn.empty() ? nullptr : o.turn.c_str(), "alice", o.turnPassword.c_str(), o.type, false, o.turnOnly,
                      false, false, o.dropTx, o.dropRx, nullptr, false, &rows.list, o.rtcpMux, nullptr, nullptr, nullptr, nullptr,
                      false, false, nullptr, nullptr, nullptr);
    iomux->Run();
    user.peerDone = nullptr;
    r.values["connect"] = user.connectResult;
    r.values["connectResults"] = std::to_string(user.connectResults);
    r.values["received"] = std::to_string(user.received);
    r.values["sent"] = std::to_string(user.sent);
    r.values["acks"] = std::to_string(user.acks);
    r.values["dtmfStarted"] = user.dtmfStarted;
    r.values["dtmfEnded"] = user.dtmfEnded;
    std::string errors;
    for (const std::string& e : user.errors) errors += e + ";";
    r.values["errors"] = errors;
    std::string after;
    for (const std::string& e : user.afterPeerDone) after += e + ";";
    r.values["errorsAfterPeerDone"] = after;
    r.values["statsOwn"] = std::to_string(user.statsOwn);
    r.values["statsPeer"] = std::to_string(user.statsPeer);
    r.values["roundTrip"] = std::to_string(user.lastRoundTrip);
    r.values["closed"] = std::to_string(user.closed);
    r.values["rtpRecvCalls"] = std::to_string(user.rtpRecvCalls);
    std::string messages;
    for (const std::string& m : user.messages) messages += m + ";";
    r.values["messages"] = messages;
    if (user.closed) delete media;
    for (auto& t : timers) t.reset();
    connectLater.reset();
    owner.reset();
    delete provider;
    delete context;
    delete udp;
    delete tcp;
    delete iomux;
    return r;
}

// Runs a party over one end of a socket pair.
inline Report RunPartyOver(const PartyOptions& o, int fd)
{
    return RunParty(o, [fd](const std::string& mine) {
        std::string peer;
        if (!WriteMessage(fd, mine) || !ReadMessage(fd, &peer)) return std::string();
        return peer;
    }, fd);
}


// Runs both parties: A here, B in a child that enterB moved into B's
// namespace. B's report comes back over the socket pair.
inline std::string CallAcross(const std::function<bool()>& enterB, const PartyOptions& oa, const PartyOptions& ob,
                              Report* ra, Report* rb)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "socketpair failed";
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        if (!enterB()) _exit(3);
        Report r = RunPartyOver(ob, sv[1]);
        WriteMessage(sv[1], r.Text());
        _exit(0);
    }
    close(sv[1]);
    *ra = RunPartyOver(oa, sv[0]);
    std::string text;
    bool got = ReadMessage(sv[0], &text);
    // A note of B's that A did not wait for comes before the report.
    while (got && text == RECEIVED_NOTE) got = ReadMessage(sv[0], &text);
    close(sv[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got) return "side B reported nothing (status " + std::to_string(status) + ")";
    *rb = Report::Parse(text);
    return "";
}

}
