// Call recording against real upload servers on loopback: nginx (WebDAV PUT
// over HTTPS with Basic), apache2 (WebDAV with Digest over HTTP), a scripted
// peer that offers only Basic, and a peer that stops reading. The stored
// captures are read back by capinfos and tshark.
#include "media/record/media_recording.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "media/record/pcap_writer.h"
#include "network/tcp_socket.h"
#include "network/tls_socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "tests/network/http_test_servers.h"
#include "tests/runtime/loop_helpers.h"

namespace {

struct RecLog : IInstanceLog {
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "recording"; }
};

// RTP of one direction: version 2, 20 ms of audio per packet.
struct RtpSource {
    uint8_t pt;
    uint32_t ssrc;
    size_t payload;
    // When set, the payload of every packet (else filler of the given size).
    std::vector<uint8_t> body;
    uint16_t seq = 1000;
    uint32_t ts = 5000;
    std::vector<uint8_t> Next()
    {
        std::vector<uint8_t> p(12 + payload, 0x55);
        p[0] = 0x80;
        // An Opus packet of one 20 ms frame (code 0); any bytes for G.711.
        p[12] = 0xf8;
        if (!body.empty()) {
            p.resize(12);
            p.insert(p.end(), body.begin(), body.end());
        }
        p[1] = pt;
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        for (int i = 0; i < 4; i++) p[4 + i] = uint8_t(ts >> (24 - 8 * i));
        for (int i = 0; i < 4; i++) p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
        seq++;
        ts += 160;
        return p;
    }
};

uint8_t* Mapped(uint8_t (&out)[16], uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    IPaddr ip = IPaddr::FromV4(a, b, c, d);
    memcpy(out, ip.b, 16);
    return out;
}

const uint8_t recordingId[16] = { 0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xb };

// One recording on its own loop: what the user was told, and a pump that
// feeds RTP in both directions on a timer.
class Call : public MediaRecordingUser {
public:
    struct Setup {
        std::string url;
        const char* name = nullptr;
        const char* user = nullptr;
        const char* password = nullptr;
        int coder = 1;
        uint16_t pt = 8;
        uint16_t localDtmf = 101;
        uint16_t remoteDtmf = 0;
        size_t payload = 160;
    };

    Call(ISocketProvider* tcp, ISocketProvider* tls, const Setup& s)
        : iomux(IIoMux::Create(true, 0)), received{ uint8_t(s.pt), 0x11111111, s.payload, {} },
          sent{ uint8_t(s.pt), 0x22222222, s.payload, {} }
    {
        uint8_t local[16], remote[16];
        rec.reset(new MediaRecording(iomux, tcp, tls, Mapped(local, 10, 1, 1, 1), s.url.c_str(), recordingId, 0,
                                     &log, true, false, s.name, s.user, s.password));
        rec->Start(Mapped(remote, 10, 2, 2, 2), s.coder, s.pt, s.localDtmf, s.remoteDtmf, this);
    }
    ~Call()
    {
        rec.reset();
        delete iomux;
    }

    // Feeds packets per tick (each direction) until count were sent; then
    // calls done.
    void Pump(unsigned count, unsigned perTick, std::function<void()> done)
    {
        toPump = count;
        tickPackets = perTick;
        afterPump = std::move(done);
        pumpTimer.Start(1);
    }
    void Tick()
    {
        // A loaded machine may take long to set the upload up: the pump
        // waits for it instead of running into the limit for slow uploads.
        if (throttle && rec->PendingBytes() > MediaRecording::PENDING_LIMIT / 2) {
            pumpTimer.Start(5);
            return;
        }
        for (unsigned i = 0; i < tickPackets && pumped < toPump; i++, pumped++) {
            std::vector<uint8_t> in = received.Next(), out = sent.Next();
            rec->RecordReceived(in.data(), unsigned(in.size()));
            rec->RecordSent(out.data(), unsigned(out.size()));
            maxPending = std::max(maxPending, rec->PendingBytes());
        }
        if (pumped < toPump)
            pumpTimer.Start(1);
        else if (afterPump)
            std::exchange(afterPump, nullptr)();
    }
    // n packets each way at once.
    void Feed(unsigned n)
    {
        toPump += n;
        tickPackets = n;
        Tick();
    }
    // Runs the loop until RecordingCloseComplete (or a generous guard).
    void Run()
    {
        TimerFn guardUser([this](ITimer*) {
            ADD_FAILURE() << "the recording did not complete in time";
            iomux->OnShutdown();
        });
        ITimer guard(iomux, &guardUser);
        guard.Start(60000);
        iomux->Run();
    }

    void RecordingStopped(const char* reason) override { events.push_back(std::string("stopped ") + (reason ? reason : "-")); }
    void RecordingStarted() override
    {
        events.push_back("started");
        if (onStarted) onStarted();
    }
    void RecordingCloseComplete() override
    {
        events.push_back("close complete");
        iomux->OnShutdown();
    }
    int Count(const std::string& event) const { return int(std::count(events.begin(), events.end(), event)); }

    IIoMux* iomux;
    RecLog log;
    std::unique_ptr<MediaRecording> rec;
    std::vector<std::string> events;
    RtpSource received, sent;
    unsigned toPump = 0, pumped = 0, tickPackets = 1;
    size_t maxPending = 0;
    bool throttle = false;
    std::function<void()> afterPump;
    std::function<void()> onStarted;
    TimerFn pumpUser{ [this](ITimer*) { Tick(); } };
    ITimer pumpTimer{ iomux, &pumpUser };
};

// The one file in a folder whose name ends in .pcap.
std::vector<std::string> Captures(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".pcap") == 0) names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// tshark's output without its warning about running as root.
int Tshark(const std::string& args, std::string* out)
{
    int rc = tlstest::RunCommand("tshark " + args, out);
    const std::string root = "Running as user \"root\"";
    if (out->compare(0, root.size(), root) == 0) out->erase(0, out->find('\n') + 1);
    return rc;
}

// What the analysers make of a stored capture: the synthetic call around
// both RTP streams, decoded through the SDP.
void CheckCapture(const std::string& path, unsigned packets, const std::string& payloadName)
{
    std::string out;
    ASSERT_EQ(tlstest::RunCommand("capinfos -c -M " + path, &out), 0) << out;
    EXPECT_NE(out.find("Number of packets:   " + std::to_string(5 + 2 * packets)), std::string::npos) << out;

    // Record times are the wall clock's.
    std::string data = ReadFile(path);
    ASSERT_GT(data.size(), 40u);
    const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
    uint32_t seconds = uint32_t(d[24]) << 24 | d[25] << 16 | d[26] << 8 | d[27];
    EXPECT_LT(std::labs(long(seconds) - long(time(nullptr))), 120L);

    const std::string tshark = "-n -r " + path + " -o ip.check_checksum:TRUE -o rtp.heuristic_rtp:FALSE ";
    ASSERT_EQ(Tshark(tshark + "-Y '_ws.malformed || _ws.expert.severity >= error || "
                                           "ip.checksum.status == 0' -T fields -e frame.number", &out), 0) << out;
    EXPECT_EQ(out, "") << "malformed packets or bad checksums";

    ASSERT_EQ(Tshark(tshark + "-Y sip -T fields -E separator=, -e ip.src -e sip.Method "
                                           "-e sip.Status-Code -e sip.CSeq", &out), 0) << out;
    EXPECT_EQ(Lines(out), std::vector<std::string>({ "10.1.1.1,INVITE,,372 INVITE", "10.2.2.2,,200,372 INVITE",
                                                     "10.1.1.1,ACK,,372 ACK", "10.1.1.1,BYE,,13 BYE",
                                                     "10.2.2.2,,200,13 BYE" })) << out;

    ASSERT_EQ(Tshark(tshark + "-q -z rtp,streams", &out), 0) << out;
    std::vector<std::string> streams;
    for (const std::string& line : Lines(out))
        if (line.find("0x") != std::string::npos) streams.push_back(line);
    ASSERT_EQ(streams.size(), 2u) << out;
    for (const std::string& line : streams) {
        std::vector<std::string> f;
        std::istringstream in(line);
        std::string w;
        while (in >> w) f.push_back(w);
        ASSERT_GE(f.size(), 11u) << line;
        // start end src sport dst dport ssrc payload packets lost (pct) ...
        EXPECT_EQ(f[7], payloadName) << line;
        EXPECT_EQ(f[8], std::to_string(packets)) << line;
        EXPECT_EQ(f[9], "0") << "lost: " << line;
        EXPECT_EQ(line.find(" X"), std::string::npos) << "problems: " << line;
    }
}

class MediaRecordingTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // The upload verifies the server like any client: the test PKI's
        // root is the one trusted.
        if (tlstest::HaveOpenssl() && tlstest::Pki().ok)
            setenv("SSL_CERT_FILE", tlstest::Pki().Path("root.pem").c_str(), 1);
    }

protected:
    void SetUp() override
    {
        if (!HaveProgram("tshark") || !HaveProgram("capinfos")) GTEST_SKIP() << "tshark or capinfos is not installed";
        tls.reset(CreateTLSSocketProvider(&tcp));
    }

    TCPSocketProvider tcp;
    std::unique_ptr<TLSSocketProvider> tls;
};

struct Upload {
    const char* what;
    bool apache;
    const char* name;
    int coder;
    uint16_t pt;
    uint16_t remoteDtmf;
    const char* payloadName;
    std::string nameEnd;
    std::vector<std::string> sdp;   // media line and attributes of both sides
};

TEST_F(MediaRecordingTest, UploadsTheCaptureWhileTheCallRuns)
{
    const Upload uploads[] = {
        { "nginx, https, Basic", false, "a b", 25, 111, 101, "opus", "--a\\+b\\.pcap",
          { "audio 16386 RTP/AVP 111 101;rtpmap:111 opus/48000/2,rtpmap:101 telephone-event/8000",
            "audio 16388 RTP/AVP 111 101;rtpmap:111 opus/48000/2,rtpmap:101 telephone-event/8000" } },
        // No telephone events on the far side: 0 in the media line, no rtpmap.
        { "apache2, http, Digest", true, nullptr, 1, 8, 0, "g711A", "-\\.pcap",
          { "audio 16386 RTP/AVP 8 101;rtpmap:101 telephone-event/8000", "audio 16388 RTP/AVP 8 0;" } },
    };
    for (const Upload& u : uploads) {
        SCOPED_TRACE(u.what);
        std::string folder, url;
        if (u.apache) {
            httptest::Apache& a = httptest::SharedApache();
            if (!a.ok) GTEST_SKIP() << a.why;
            folder = a.dir.path + "/www/digestdav";
            url = a.Url("/digestdav/");
        } else {
            httptest::Nginx& n = httptest::SharedNginx();
            if (!n.ok) GTEST_SKIP() << n.why;
            folder = n.dir.path + "/www/davbasic";
            url = n.TlsUrl("/davbasic");
        }
        Call::Setup s;
        s.url = url;
        s.name = u.name;
        s.user = "user";
        s.password = "secret";
        s.coder = u.coder;
        s.pt = u.pt;
        s.remoteDtmf = u.remoteDtmf;
        Call call(&tcp, tls.get(), s);
        std::string uploadUrl = call.rec->UploadUrl();
        EXPECT_TRUE(call.rec->Busy());
        // 300 packets each way once the upload runs: many pieces of the
        // chunked body.
        call.throttle = true;
        call.onStarted = [&] { call.Pump(300, 5, [&] { call.rec->Close(); }); };
        call.Run();
        EXPECT_EQ(call.events, std::vector<std::string>({ "started", "close complete" }));
        EXPECT_FALSE(call.rec->Busy());

        std::vector<std::string> names = Captures(folder);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0], std::regex("deadbeef000102030405060708090a0b-020000000000-[0-9]+" +
                                                          u.nameEnd)))
            << names[0];
        CheckCapture(folder + "/" + names[0], 300, u.payloadName);
        std::string out;
        ASSERT_EQ(Tshark("-n -r " + folder + "/" + names[0] + " -Y sdp -T fields -E separator=';' -e sdp.media "
                         "-e sdp.media_attr", &out), 0) << out;
        EXPECT_EQ(Lines(out), u.sdp);
        unlink((folder + "/" + names[0]).c_str());
    }
}

TEST_F(MediaRecordingTest, ClosedBeforeConnectedStillArrivesWhole)
{
    httptest::Nginx& n = httptest::SharedNginx();
    if (!n.ok) GTEST_SKIP() << n.why;
    std::string folder = n.dir.path + "/www/dav/early";
    Call::Setup s;
    s.url = n.Url("/dav/early/");
    Call call(&tcp, tls.get(), s);
    call.Feed(20);  // before the loop runs: still connecting
    call.rec->Close();
    call.Run();
    EXPECT_EQ(call.events, std::vector<std::string>({ "started", "close complete" }));
    std::vector<std::string> names = Captures(folder);
    ASSERT_EQ(names.size(), 1u);
    CheckCapture(folder + "/" + names[0], 20, "g711A");
}

// Each side's SDP names the payload types it receives: received packets go
// from the far side to the channel, sent ones the other way, so that the
// analyser decodes both sides' telephone events through their own SDP.
TEST_F(MediaRecordingTest, BothDirectionsDecodeThroughTheirOwnSdp)
{
    httptest::Nginx& n = httptest::SharedNginx();
    if (!n.ok) GTEST_SKIP() << n.why;
    std::string folder = n.dir.path + "/www/dav/events";
    Call::Setup s;
    s.url = n.Url("/dav/events/");
    s.localDtmf = 101;   // what the channel receives
    s.remoteDtmf = 100;  // what it sends
    Call call(&tcp, tls.get(), s);
    // Digit 1 arrives, digit 9 leaves: volume 10, 20 ms each.
    call.received.pt = 101;
    call.received.body = { 1, 0x0a, 0x00, 0xa0 };
    call.sent.pt = 100;
    call.sent.body = { 9, 0x0a, 0x00, 0xa0 };
    call.Feed(20);
    call.rec->Close();
    call.Run();
    std::vector<std::string> names = Captures(folder);
    ASSERT_EQ(names.size(), 1u);
    std::string path = folder + "/" + names[0];

    // Where each side receives and the payload type of the telephone events
    // it receives, as its SDP in the capture says.
    std::string out;
    ASSERT_EQ(Tshark("-n -r " + path + " -Y sdp -T fields -E separator=';' -e sdp.connection_info.address "
                     "-e sdp.media.port -e sdp.media_attr", &out), 0) << out;
    std::map<std::string, std::string> eventsTo;   // "address:port" -> payload type
    for (const std::string& line : Lines(out)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex("^([0-9.]+);([0-9]+);.*rtpmap:([0-9]+) telephone-event")))
            << line;
        eventsTo[m[1].str() + ":" + m[2].str()] = m[3].str();
    }
    ASSERT_EQ(eventsTo.size(), 2u) << out;

    ASSERT_EQ(Tshark("-n -r " + path + " -o rtp.heuristic_rtp:FALSE -Y rtp -T fields -E separator=, -e ip.src "
                     "-e ip.dst -e udp.dstport -e rtp.ssrc -e rtp.p_type -e rtpevent.event_id",
                     &out), 0) << out;
    std::vector<std::string> packets = Lines(out);
    ASSERT_EQ(packets.size(), 40u) << out;
    unsigned fromFar = 0, fromUs = 0;
    for (const std::string& line : packets) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string w; std::getline(in, w, ',');) f.push_back(w);
        ASSERT_EQ(f.size(), 6u) << line;
        auto to = eventsTo.find(f[1] + ":" + f[2]);
        ASSERT_NE(to, eventsTo.end()) << "to no side of the call: " << line;
        EXPECT_EQ(f[4], to->second) << "not the receiver's telephone events: " << line;
        if (f[3] == "0x11111111") {
            fromFar++;
            EXPECT_EQ(f[0] + ">" + f[1] + " " + f[5], "10.2.2.2>10.1.1.1 1") << "received: " << line;
        } else {
            fromUs++;
            EXPECT_EQ(f[0] + ">" + f[1] + " " + f[5], "10.1.1.1>10.2.2.2 9") << "sent: " << line;
        }
    }
    EXPECT_EQ(fromFar, 20u);
    EXPECT_EQ(fromUs, 20u);
    unlink(path.c_str());
}

TEST_F(MediaRecordingTest, BasicOverPlainHttpGetsNoPassword)
{
    std::string answer = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"rec\"\r\n"
                         "Content-Length: 0\r\n\r\n";
    std::string step = "{\"send\": " + httptest::Json(answer) + ", \"read_body\": false, \"close\": true}";
    httptest::PythonScript peer(httptest::scriptedPeerScript, "[" + step + "," + step + "," + step + "]");
    if (!peer.ok) GTEST_SKIP() << peer.why;
    Call::Setup s;
    s.url = peer.Url("/up");
    s.user = "user";
    s.password = "secret";
    Call call(&tcp, tls.get(), s);
    call.Pump(50, 10, nullptr);
    call.Run();
    EXPECT_EQ(call.Count("stopped HTTP_AUTHENTICATION_FAILED"), 1);
    EXPECT_EQ(call.events.back(), "close complete");
    std::string log = peer.Log();
    EXPECT_NE(log.find("PUT /up/"), std::string::npos) << log;
    EXPECT_EQ(log.find("uthorization"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("dXNlcjpzZWNyZXQ"), std::string::npos) << log;   // user:secret in Base64
    // After the failure the recording stays off and says nothing more.
    size_t seen = call.events.size();
    call.rec->SetRecording(true);
    EXPECT_EQ(call.events.size(), seen);
    EXPECT_FALSE(call.rec->Busy());
}

// The lines of the request header in one line of the scripted peer's log
// (JSON with a "head" string), without their line ends.
std::vector<std::string> HeadLines(const std::string& logLine)
{
    const std::string key = "\"head\": \"";
    size_t at = logLine.find(key);
    if (at == std::string::npos) return {};
    std::string head;
    for (size_t i = at + key.size(); i < logLine.size() && logLine[i] != '"'; i++) {
        char ch = logLine[i];
        if (ch == '\\' && i + 1 < logLine.size()) {
            char e = logLine[++i];
            ch = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        }
        if (ch != '\r') head += ch;
    }
    std::vector<std::string> lines = Lines(head);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The upload's request header as a server gets it: only fields of HTTP
// itself, on the first request and on the one that answers a Digest
// challenge. A field named after the method is none and confuses servers
// that take unknown fields for the application's own.
TEST_F(MediaRecordingTest, UploadHeaderHoldsOnlyHttpFields)
{
    const std::string created = "{\"send\": " + httptest::Json("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n") + "}";
    const std::string digest =
        "{\"send\": " +
        httptest::Json("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"rec\", nonce=\"n1\", "
                       "qop=\"auth\"\r\nContent-Length: 0\r\n\r\n") +
        ", \"read_body\": false, \"close\": true}";
    const std::set<std::string> httpFields = { "host", "accept", "connection", "content-type", "content-length",
                                               "transfer-encoding", "expect", "authorization", "user-agent" };
    struct Case {
        const char* what;
        std::string script;
        const char* user;
        size_t requests;
    } cases[] = {
        { "no credentials", "[" + created + "]", nullptr, 1 },
        { "Digest", "[" + digest + "," + created + "]", "user", 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        httptest::PythonScript peer(httptest::scriptedPeerScript, c.script);
        if (!peer.ok) GTEST_SKIP() << peer.why;
        Call::Setup s;
        s.url = peer.Url("/up");
        s.user = c.user;
        s.password = c.user ? "secret" : nullptr;
        Call call(&tcp, tls.get(), s);
        call.onStarted = [&] { call.Pump(20, 5, [&] { call.rec->Close(); }); };
        call.Run();
        EXPECT_EQ(call.events.back(), "close complete");
        std::vector<std::string> requests = Lines(peer.Log());
        ASSERT_EQ(requests.size(), c.requests) << peer.Log();
        for (const std::string& line : requests) {
            std::vector<std::string> fields = HeadLines(line);
            ASSERT_FALSE(fields.empty()) << line;
            EXPECT_EQ(fields[0].compare(0, 8, "PUT /up/"), 0) << fields[0];
            for (size_t i = 1; i < fields.size(); i++) {
                std::string name = fields[i].substr(0, fields[i].find(':'));
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                EXPECT_EQ(httpFields.count(name), 1u) << fields[i];
            }
        }
    }
}

// Accepts one upload, reads its header and then nothing until the go file
// appears; then reads the whole body and answers 201. The receive buffer is
// small so that the sender's queue fills.
const char* const stallingPeer = R"PY(
import os, socket, sys, time
port, go, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind(('127.0.0.1', port)); s.listen(4)
while True:
    c, _ = s.accept()
    buf = b''
    while b'\r\n\r\n' not in buf:
        d = c.recv(4096)
        if not d: break
        buf += d
    if b'\r\n\r\n' not in buf:
        c.close(); continue
    while not os.path.exists(go): time.sleep(0.02)
    while not buf.endswith(b'\r\n0\r\n\r\n'):
        d = c.recv(65536)
        if not d: break
        buf += d
    with open(log, 'a') as f: f.write('%d\n' % len(buf))
    c.sendall(b'HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n')
    c.close()
)PY";

TEST_F(MediaRecordingTest, SlowReaderGivesWritingTooSlowOnceWithBoundedMemory)
{
    tlstest::TempDir dir;
    std::string go = dir.File("go");
    httptest::PythonScript peer(stallingPeer, "", go);
    if (!peer.ok) GTEST_SKIP() << peer.why;
    Call::Setup s;
    s.url = peer.Url("/slow");
    s.payload = 1200;
    Call call(&tcp, tls.get(), s);
    // Far more than the peer's buffers and the pending limit hold.
    call.Pump(6000, 20, [&] {
        httptest::Write(go, "go");
        call.rec->Close();
    });
    call.Run();
    EXPECT_EQ(call.Count("stopped HTTP_WRITING_TO_SLOW"), 1);
    EXPECT_EQ(call.events.back(), "close complete");
    // What waits plus the one piece handed to the client.
    EXPECT_LE(call.maxPending, 2 * (MediaRecording::PENDING_LIMIT + 1300));
    EXPECT_GT(call.maxPending, MediaRecording::PENDING_LIMIT);
    std::vector<std::string> lengths = Lines(peer.Log());
    ASSERT_EQ(lengths.size(), 1u) << peer.Log();
}

TEST_F(MediaRecordingTest, UploadNameAndUnusableAddresses)
{
    // With the name the address passes 255 characters.
    const std::string longUrl = "http://pbx.test/" + std::string(180, 'x');
    struct Case {
        const char* url;
        const char* name;
        const uint8_t* id;
        const char* want;   // regular expression of the upload address; null: none
    } cases[] = {
        { "https://pbx.test/rec/", nullptr, recordingId,
          "https://pbx\\.test/rec/deadbeef000102030405060708090a0b-020000000000-[0-9]+-\\.pcap" },
        { "http://pbx.test", "a b/\xc3\xa4", recordingId,
          "http://pbx\\.test/deadbeef000102030405060708090a0b-020000000000-[0-9]+--a\\+b%2F%C3%A4\\.pcap" },
        { "http://pbx.test/rec", "", recordingId, "http://pbx\\.test/rec/[0-9a-f]{32}-020000000000-[0-9]+-\\.pcap" },
        { "http://pbx.test/rec", nullptr, nullptr, nullptr },
        { "", nullptr, recordingId, nullptr },
        { "pbx.test/rec", nullptr, recordingId, nullptr },
        { "http://", nullptr, recordingId, nullptr },
        { "http://pbx.test/rec//", nullptr, recordingId, nullptr },
        { longUrl.c_str(), nullptr, recordingId, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Call::Setup s;
        s.url = c.url;
        s.name = c.name;
        std::unique_ptr<IIoMux> iomux(IIoMux::Create(true, 0));
        RecLog log;
        uint8_t local[16];
        MediaRecording rec(iomux.get(), &tcp, tls.get(), Mapped(local, 10, 1, 1, 1), c.url, c.id, 0, &log, false,
                           false, c.name, nullptr, nullptr);
        if (c.want) {
            EXPECT_TRUE(std::regex_match(rec.UploadUrl(), std::regex(c.want))) << rec.UploadUrl();
            continue;
        }
        EXPECT_EQ(rec.UploadUrl(), "");
        // Switching it on reports the failure once, never a start.
        struct Events : MediaRecordingUser {
            std::vector<std::string> seen;
            void RecordingStopped(const char* r) override { seen.push_back(r ? r : "-"); }
            void RecordingStarted() override { seen.push_back("started"); }
            void RecordingCloseComplete() override { seen.push_back("close complete"); }
        } user;
        uint8_t remote[16];
        rec.Start(Mapped(remote, 10, 2, 2, 2), 1, 8, 0, 0, &user);
        rec.SetRecording(true);
        rec.SetRecording(true);
        EXPECT_EQ(user.seen, std::vector<std::string>({ "HTTP_ADDRESS_INVALID" }));
        EXPECT_FALSE(rec.Busy());
    }
}

}

// The loop reports its shutdown to the global debug sink; tests stay quiet.
static const bool quiet = (debug->SetLogging(false), true);
