// The DTLS engine against openssl over UDP, in both roles: the exported
// DTLS-SRTP keys equal openssl's, libsrtp2 unprotects our SRTP (and we its)
// under either role's key split, a certificate other than the pinned one
// fails before any key is exported, and no datagram exceeds 1180 bytes.
#include "media/dtls/dtls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <random>

#include "dtls_test_support.h"
#include "media/srtp_session.h"
#include "network/tls/ssl.h"
#include "runtime/crypto_cpu.h"
#include "runtime/debug.h"
#include "tests/network/tls_test_support.h"
#include "tests/peer_programs.h"
#include "tests/runtime/loop_helpers.h"

#if __has_include(<srtp2/srtp.h>)
#include <srtp2/srtp.h>
#define HAVE_LIBSRTP2 1
#endif

using dtlstest::ForgedHello;
using dtlstest::HelloType;
using dtlstest::MessageSeq;
using dtlstest::Recorder;
using namespace tlstest;

namespace {

const bool quiet = (debug->SetLogging(false), true);

class TestLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "dtls"; }
};

// Our certificate: RSA-4096, so that our flights need more than one datagram.
struct OwnCertificate {
    std::string pem;
    bool ok = false;
};
const OwnCertificate& Own()
{
    static TempDir dir;
    static OwnCertificate own;
    static bool made = false;
    if (made) return own;
    made = true;
    std::string out;
    int rc = RunCommand("openssl req -x509 -newkey rsa:4096 -nodes -days 2 -subj /CN=ordalis-media -keyout '" +
                            dir.File("own.key") + "' -out '" + dir.File("own.pem") + "'",
                        &out);
    own.pem = ReadFile(dir.File("own.pem")) + ReadFile(dir.File("own.key"));
    own.ok = rc == 0 && !own.pem.empty();
    return own;
}

std::vector<uint8> Digest(const std::string& pem, int method)
{
    TestLog log;
    size_t n = 0;
    uint8_t* fp = GetSSLProvider()->CertificateFingerprint(&log, pem.data(), pem.size(), &n, method);
    std::vector<uint8> d(fp, fp + n);
    free(fp);
    return d;
}

std::vector<uint8> FromHex(const std::string& hex)
{
    std::vector<uint8> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string KeyingMaterialOf(const std::string& output)
{
    size_t at = output.find("Keying material: ");
    if (at == std::string::npos) return std::string();
    at += std::strlen("Keying material: ");
    return output.substr(at, output.find_first_of("\r\n", at) - at);
}

// One UDP socket on loopback feeding an engine from the loop.
class Leg {
public:
    Leg(IIoMux* iomux, Recorder* user) : iomux(iomux)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        user->send = [this](const uint8* d, unsigned n) {
            if (havePeer) sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        };
    }
    ~Leg()
    {
        if (ctx.registered) iomux->FDClose(&ctx);
        else close(fd);
    }
    bool Bind(uint16_t port)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void SetPeer(uint16_t port)
    {
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        havePeer = true;
    }
    void Start(IDtls* engine)
    {
        ctx.fn = [this, engine](bool, bool) {
            uint8 buf[65536];
            sockaddr_in from = {};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0) return;
            if (lose && lose(buf, unsigned(n))) return;
            if (!havePeer) {
                peer = from;
                havePeer = true;
            }
            uint8 addr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            memcpy(addr + 12, &from.sin_addr, 4);
            if (before) before(addr, ntohs(from.sin_port));
            engine->dtlsRecv(buf, unsigned(n), addr, ntohs(from.sin_port));
        };
        iomux->FDAdd(fd, &ctx, false);
    }

    IIoMux* iomux;
    // Set: a datagram from the peer for which it returns true never reaches
    // the engine, as if lost on the way.
    std::function<bool(const uint8*, unsigned)> lose;
    // Set: called before each datagram of the peer reaches the engine, with
    // the peer's address as the engine gets it.
    std::function<void(const uint8*, uint16)> before;
    int fd;
    ContextFn ctx;
    sockaddr_in peer = {};
    bool havePeer = false;
};

// Steps of a test on the one run of its loop: each stage is polled every
// 20 ms until it returns true (having done its step); then the next. After
// the last, `stop` ends the loop.
class Stages {
public:
    Stages(IIoMux* iomux, std::function<void()> stop) : stop(std::move(stop)), timer(iomux, &user)
    {
        user.fn = [this](ITimer*) { Poll(); };
    }
    void Add(const char* name, std::function<bool()> stage) { stages.push_back({name, std::move(stage)}); }
    void Start() { timer.Start(20); }
    // The stage that never completed, or empty.
    std::string Pending() const { return at < stages.size() ? stages[at].first : std::string(); }

private:
    void Poll()
    {
        while (at < stages.size() && stages[at].second()) at++;
        if (at == stages.size()) stop();
        else timer.Start(20);
    }
    std::function<void()> stop;
    TimerFn user;
    ITimer timer;
    std::vector<std::pair<std::string, std::function<bool()>>> stages;
    size_t at = 0;
};

// A man in the middle on loopback UDP between an engine's leg and openssl.
// It passes every datagram both ways until `cut` returns true for one of
// the engine's; from then on it passes nothing, and sends the engine the
// last datagram it passed from the peer again every `replayMs` (or what
// `forge` makes of it), counting the bytes it replays and the bytes the
// engine sends meanwhile. Without a cut it can replay beside the datagrams
// it passes, from StartReplays on.
class Relay {
public:
    explicit Relay(IIoMux* iomux) : iomux(iomux), timer(iomux, &timerUser), delayTimer(iomux, &delayUser)
    {
        delayUser.fn = [this](ITimer*) { SendDelayed(); };
        near = Open(&nearPort);
        far = Open(&farPort);
        nearContext.fn = [this](bool, bool) { FromEngine(); };
        farContext.fn = [this](bool, bool) { FromPeer(); };
        timerUser.fn = [this](ITimer*) { Replay(); };
        iomux->FDAdd(near, &nearContext, false);
        iomux->FDAdd(far, &farContext, false);
    }
    ~Relay()
    {
        iomux->FDClose(&nearContext);
        iomux->FDClose(&farContext);
    }
    // The engine sends to the near port, openssl to the far one; each side's
    // address is learnt from its first datagram unless set.
    void SetEngine(uint16 port) { engine = Loopback(port); }
    void SetPeer(uint16 port) { peer = Loopback(port); }

    std::function<bool(const uint8*, unsigned)> cut;
    // Until the cut, the path's way with each datagram passed, both ways:
    // how many copies of it arrive (0: lost), and which datagram the same
    // side passed earlier (by its index) arrives again behind it, if any.
    std::function<unsigned()> copies;
    std::function<int(size_t passed)> earlier;
    // The peer's datagrams this is true for wait until the next one it is
    // not true for has passed (a reordering path).
    std::function<bool(const uint8*, unsigned)> holdBack;
    // Set: the engine's datagrams it is true for are lost on the way.
    std::function<bool(const uint8*, unsigned)> loseFromEngine;
    // Set: each of the peer's datagrams is split where it says (an offset
    // below the datagram's length; else it passes whole), and what comes
    // from there reaches the engine `lateMs` after the rest, with the
    // peer's datagrams meanwhile behind it.
    std::function<unsigned(const uint8*, unsigned)> lateFrom;
    unsigned lateMs = 0;
    // Set: what goes to the engine for the n-th replay (from 1), made from
    // the peer's last datagram.
    std::function<std::vector<uint8>(const std::vector<uint8>& last, unsigned n)> forge;
    // Set: called with each datagram of each side as it reaches the relay.
    std::function<void(const uint8*, unsigned)> onEngine, onPeer;
    unsigned replayMs = 10;
    // Each datagram passed reaches the other side this much later (half of
    // the round trip the relay adds), in the order it came.
    unsigned delayMs = 0;
    uint16 nearPort = 0, farPort = 0;
    bool cutting = false;
    unsigned replays = 0;
    uint64 replayedBytes = 0;
    uint64 answeredBytes = 0;   // the engine's, from the first replay on

    void StartReplays()
    {
        if (!replaying) timer.Start(replayMs);
        replaying = true;
    }

private:
    static sockaddr_in Loopback(uint16 port)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static int Open(uint16* port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Loopback(0);
        socklen_t length = sizeof a;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        *port = ntohs(a.sin_port);
        return fd;
    }
    static ssize_t Receive(int fd, std::vector<uint8>* d, sockaddr_in* from)
    {
        d->resize(65536);
        socklen_t length = sizeof *from;
        ssize_t n = recvfrom(fd, d->data(), d->size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &length);
        d->resize(n > 0 ? size_t(n) : 0);
        return n;
    }
    static void Send(int fd, const std::vector<uint8>& d, const sockaddr_in& to)
    {
        if (to.sin_port) sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void FromEngine()
    {
        std::vector<uint8> d;
        sockaddr_in from;
        if (Receive(near, &d, &from) <= 0) return;
        if (!engine.sin_port) engine = from;
        if (onEngine) onEngine(d.data(), unsigned(d.size()));
        if (!cutting && cut && cut(d.data(), unsigned(d.size()))) {
            cutting = true;
            StartReplays();
        }
        if (!cutting && loseFromEngine && loseFromEngine(d.data(), unsigned(d.size()))) return;
        if (!cutting) Pass(far, d, peer, &fromEngine);
        else if (replays > 0) answeredBytes += d.size();
    }
    void FromPeer()
    {
        std::vector<uint8> d;
        sockaddr_in from;
        if (Receive(far, &d, &from) <= 0 || cutting) return;
        if (!peer.sin_port) peer = from;
        if (onPeer) onPeer(d.data(), unsigned(d.size()));
        if (lateFrom) {
            // The path keeps the order: what the peer sends next waits
            // behind the late piece.
            if (!delayed.empty()) {
                delayed.push_back({delayed.back().due, near, d, engine});
                return;
            }
            const unsigned at = lateFrom(d.data(), unsigned(d.size()));
            if (at < d.size()) {
                if (delayed.empty()) delayTimer.Start(lateMs);
                delayed.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(lateMs), near,
                                   std::vector<uint8>(d.begin() + at, d.end()), engine});
                d.resize(at);
                if (d.empty()) return;
            }
        }
        last = d;
        if (holdBack && holdBack(d.data(), unsigned(d.size()))) {
            heldBack.push_back(d);
            return;
        }
        Pass(near, d, engine, &fromPeer);
        for (const std::vector<uint8>& h : heldBack) Pass(near, h, engine, &fromPeer);
        heldBack.clear();
    }
    void Pass(int fd, const std::vector<uint8>& d, const sockaddr_in& to, std::vector<std::vector<uint8>>* passed)
    {
        if (delayMs) {
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
            if (delayed.empty()) delayTimer.Start(delayMs);
            delayed.push_back({due, fd, d, to});
            passed->push_back(d);
            return;
        }
        for (unsigned i = copies ? copies() : 1; i > 0; i--) Send(fd, d, to);
        passed->push_back(d);
        int again = earlier ? earlier(passed->size()) : -1;
        if (again >= 0 && size_t(again) < passed->size()) Send(fd, (*passed)[size_t(again)], to);
    }
    void SendDelayed()
    {
        const auto now = std::chrono::steady_clock::now();
        while (!delayed.empty() && delayed.front().due <= now) {
            Send(delayed.front().fd, delayed.front().d, delayed.front().to);
            delayed.pop_front();
        }
        if (delayed.empty()) return;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(delayed.front().due - now).count();
        delayTimer.Start(unsigned(wait > 0 ? wait : 1));
    }
    void Replay()
    {
        replays++;
        const std::vector<uint8> d = forge ? forge(last, replays) : last;
        Send(near, d, engine);
        replayedBytes += d.size();
        timer.Start(replayMs);
    }

    IIoMux* iomux;
    int near = -1, far = -1;
    ContextFn nearContext, farContext;
    TimerFn timerUser;
    ITimer timer;
    sockaddr_in engine = {}, peer = {};
    std::vector<uint8> last;
    std::vector<std::vector<uint8>> fromEngine, fromPeer, heldBack;
    bool replaying = false;
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        int fd;
        std::vector<uint8> d;
        sockaddr_in to;
    };
    std::deque<Delayed> delayed;
    TimerFn delayUser;
    ITimer delayTimer;
};

struct RoleCase {
    bool server;        // our role
    bool wrongPin;
};

void PrintTo(const RoleCase& c, std::ostream* os)
{
    *os << (c.server ? "server" : "client") << (c.wrongPin ? ", wrong fingerprint" : "");
}

// Our RSA-4096 certificate on a DTLS context with SRTP, in both roles.
class DtlsPeerTest : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        if (!HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
        ASSERT_TRUE(Pki().ok);
        ASSERT_TRUE(Own().ok);
        context = GetSSLProvider()->CreateSSLSocketContext(&log);
        context->EnableDtls(true);
        context->SetServerCertificate(Own().pem.data(), Own().pem.size(), nullptr);
        context->SetClientCertificate(Own().pem.data(), Own().pem.size(), nullptr);
    }
    void TearDown() override
    {
        delete context;
        LoopTest::TearDown();
    }
    // Connects the engine on its leg with openssl in the other role and
    // these options: s_client toward our server on a free port, or the
    // s_server that our client connects to; with a relay, through it. Null
    // when the leg has no port.
    std::unique_ptr<OpensslPeer> ConnectWithOpenssl(bool server, Dtls* engine, Leg* leg, const std::vector<uint8>& pin,
                                                    const std::vector<std::string>& options, Relay* relay = nullptr)
    {
        int port = FreePort(true);
        std::string address = "127.0.0.1:" + std::to_string(port);
        std::unique_ptr<OpensslPeer> peer;
        if (server) {
            if (!leg->Bind(uint16_t(port))) return nullptr;
            leg->Start(engine);
            engine->dtlsConnect(true, DTLS_OPTIONS_MEDIA, address.c_str(), context, pin.data(), unsigned(pin.size()),
                                false);
            if (relay) relay->SetEngine(uint16_t(port));
            std::string target = relay ? "127.0.0.1:" + std::to_string(relay->farPort) : address;
            std::vector<std::string> args = {"s_client", "-connect", target, "-cert", Pki().Path("self.pem"),
                                             "-key", Pki().Path("self.key")};
            args.insert(args.end(), options.begin(), options.end());
            peer.reset(new OpensslPeer(args));
            return peer;
        }
        peer = StartServer(port, Pki().Path("self.pem"), Pki().Path("self.key"), options);
        if (!leg->Bind(0)) return nullptr;
        if (relay) relay->SetPeer(uint16_t(port));
        leg->SetPeer(relay ? relay->nearPort : uint16_t(port));
        leg->Start(engine);
        engine->dtlsConnect(false, DTLS_OPTIONS_MEDIA, address.c_str(), context, pin.data(), unsigned(pin.size()),
                            false);
        return peer;
    }

    // Runs the loop until the engine has connected with openssl's keying
    // material printed, then each side's line has reached the other (openssl
    // as server is given its line once connected); the stages not reached.
    std::string RunToDataBothWays(bool server, Dtls* engine, Recorder* user, OpensslPeer* peer,
                                  const std::string& ours, const std::string& theirs, unsigned guardMs)
    {
        if (server) peer->Write(theirs);
        Stages stages(iomux, [this] { Stop(); });
        stages.Add("connected", [&] {
            if (!user->closes.empty()) Stop();
            if (!user->connected || peer->Output().find("Keying material: ") == std::string::npos) return false;
            if (!server) peer->Write(theirs);
            engine->sendApplicationData(reinterpret_cast<const uint8*>(ours.data()), unsigned(ours.size()));
            return true;
        });
        stages.Add("our record at the peer", [&] { return peer->Output().find(ours) != std::string::npos; });
        stages.Add("the peer's record here", [&] { return Received(*user, theirs); });
        stages.Start();
        RunLoop(guardMs);
        return stages.Pending();
    }
    // Our server on its leg, and gnutls-cli or openssl's s_client connecting
    // to it through the relay. Null when the leg has no port.
    std::unique_ptr<OpensslPeer> ConnectClientThroughRelay(bool gnutls, Dtls* engine, Leg* leg,
                                                           const std::vector<uint8>& pin, Relay* relay)
    {
        if (!gnutls) {
            return ConnectWithOpenssl(true, engine, leg, pin, {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80"},
                                      relay);
        }
        const int port = FreePort(true);
        if (!leg->Bind(uint16_t(port))) return nullptr;
        leg->Start(engine);
        const std::string address = "127.0.0.1:" + std::to_string(port);
        engine->dtlsConnect(true, DTLS_OPTIONS_MEDIA, address.c_str(), context, pin.data(), unsigned(pin.size()),
                            false);
        relay->SetEngine(uint16_t(port));
        return std::unique_ptr<OpensslPeer>(
            new OpensslPeer({"--udp", "--insecure", "-p", std::to_string(relay->farPort), "--x509certfile",
                             Pki().Path("self.pem"), "--x509keyfile", Pki().Path("self.key"), "127.0.0.1"},
                            "gnutls-cli"));
    }
    int64 ConnectedAfterLossBesideCopies(bool server,
                                         std::function<std::vector<uint8>(const std::vector<uint8>&, unsigned)> forge);
    static bool Received(const Recorder& user, const std::string& text)
    {
        for (const std::string& r : user.received) {
            if (r.find(text) != std::string::npos) return true;
        }
        return false;
    }

    TestLog log;
    ISSLSocketContext* context = nullptr;
};

class DtlsInteropTest : public DtlsPeerTest, public ::testing::WithParamInterface<RoleCase> {};

#ifdef HAVE_LIBSRTP2
// libsrtp2 for one direction, keyed as a DTLS-SRTP peer of the given split.
class LibSrtp {
public:
    LibSrtp(const std::vector<uint8>& key, const std::vector<uint8>& salt, bool inbound)
    {
        static bool initialised = srtp_init() == srtp_err_status_ok;
        EXPECT_TRUE(initialised);
        material = key;
        material.insert(material.end(), salt.begin(), salt.end());
        srtp_policy_t policy;
        memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, srtp_profile_aes128_cm_sha1_80);
        srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, srtp_profile_aes128_cm_sha1_80);
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        policy.key = material.data();
        policy.window_size = 128;
        EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
    }
    ~LibSrtp() { srtp_dealloc(session); }
    srtp_t session = nullptr;
    std::vector<uint8> material;
};
#endif

TEST_P(DtlsInteropTest, AgainstOpenssl)
{
    const RoleCase& k = GetParam();
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    std::string peerPem = Pki().selfCert + Pki().selfKey;
    std::vector<uint8> pin = Digest(peerPem, CERT_FINGERPRINT_SHA256);
    if (k.wrongPin) pin[0] ^= 0x80;
    std::vector<std::string> options = {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                                        "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"};
    // Asking for our certificate makes our final flight large too.
    if (!k.server) options.insert(options.end(), {"-verify", "1"});
    std::unique_ptr<OpensslPeer> peer = ConnectWithOpenssl(k.server, &engine, &leg, pin, options);
    ASSERT_NE(peer, nullptr);
    user.onConnected = [this]() { Stop(); };
    user.onClosed = [this](unsigned) { Stop(); };
    RunLoop();

    for (const auto& d : user.sent) EXPECT_LE(d.size(), 1180u);
    unsigned largestFlight = 0;
    for (unsigned f : user.flights) largestFlight = std::max(largestFlight, f);
    if (!k.wrongPin) {
        EXPECT_GE(largestFlight, 2u) << "a flight with the RSA-4096 certificate fits no single datagram";
    }

    if (k.wrongPin) {
        ASSERT_EQ(user.closes.size(), 1u) << peer->Output();
        EXPECT_EQ(user.closes[0], unsigned(DTLS_CLOSE_HANDSHAKE_FAILED));
        EXPECT_TRUE(user.keys.empty());
        EXPECT_EQ(user.connected, 0);
        return;
    }
    ASSERT_EQ(user.connected, 1) << peer->Output();
    EXPECT_TRUE(user.closes.empty());
    ASSERT_TRUE(peer->WaitFor("Keying material: ")) << peer->Output();
    EXPECT_EQ(user.profile, "SRTP_AES128_CM_SHA1_80");
    std::string theirs = KeyingMaterialOf(peer->Output());
    EXPECT_EQ(user.KeysHex(), theirs);

#ifdef HAVE_LIBSRTP2
    // The peer's view of the material, split by hand: it sends with its own
    // role's key and receives with ours.
    std::vector<uint8> m = FromHex(theirs);
    ASSERT_EQ(m.size(), 60u);
    std::vector<uint8> clientKey(m.begin(), m.begin() + 16), serverKey(m.begin() + 16, m.begin() + 32);
    std::vector<uint8> clientSalt(m.begin() + 32, m.begin() + 46), serverSalt(m.begin() + 46, m.end());
    LibSrtp theirRecv(k.server ? serverKey : clientKey, k.server ? serverSalt : clientSalt, true);
    LibSrtp theirSend(k.server ? clientKey : serverKey, k.server ? clientSalt : serverSalt, false);

    DtlsSrtpKeys ours;
    dtls_srtp_split_keys(user.keys.data(), k.server, &ours);
    std::unique_ptr<ISrtpSession> tx(ISrtpSession::Create(ours.sendKey, ours.sendSalt, user.profile.c_str()));
    std::unique_ptr<ISrtpSession> rx(ISrtpSession::Create(ours.recvKey, ours.recvSalt, user.profile.c_str()));
    const uint8 header[12] = {0x80, 0, 0x12, 0x34, 0, 0, 0x01, 0x40, 0xca, 0xfe, 0xba, 0xbe};
    std::vector<uint8> payload(160, 0xd5);
    unsigned n = 0;
    uint8* packet = tx->ProtectRtp(header, 12, payload.data(), unsigned(payload.size()), &n);
    ASSERT_NE(packet, nullptr);
    int length = int(n);
    EXPECT_EQ(srtp_unprotect(theirRecv.session, packet, &length), srtp_err_status_ok);
    EXPECT_EQ(length, 172);
    EXPECT_EQ(0, memcmp(packet + 12, payload.data(), payload.size()));
    delete[] packet;

    std::vector<uint8> back(12 + payload.size() + SRTP_MAX_TRAILER_LEN, 0);
    std::copy(header, header + 12, back.begin());
    back[11] = 0xbf;
    std::copy(payload.begin(), payload.end(), back.begin() + 12);
    length = 172;
    ASSERT_EQ(srtp_protect(theirSend.session, back.data(), &length), srtp_err_status_ok);
    EXPECT_EQ(rx->UnprotectRtp(back.data(), unsigned(length)), 172u);
    EXPECT_EQ(0, memcmp(back.data() + 12, payload.data(), payload.size()));
#else
    ADD_FAILURE() << "libsrtp2 headers missing (libsrtp2-dev)";
#endif

}

INSTANTIATE_TEST_SUITE_P(Roles, DtlsInteropTest,
                         ::testing::Values(RoleCase{false, false}, RoleCase{true, false}, RoleCase{false, true},
                                           RoleCase{true, true}),
                         [](const ::testing::TestParamInfo<RoleCase>& i) {
                             return std::string(i.param.server ? "Server" : "Client") +
                                    (i.param.wrongPin ? "WrongFingerprint" : "");
                         });

// Every record in the datagrams one side sent, by epoch and sequence number:
// one number must never carry two records, not even a second copy of the
// same one, since a peer drops that copy as a replay (a flight sent again
// goes out in new records).
bool SequencesUnique(const std::vector<std::vector<uint8>>& sent, std::string* clash)
{
    std::map<std::pair<unsigned, uint64>, uint8> seen;
    for (const auto& d : sent) {
        for (size_t at = 0; at + 13 <= d.size();) {
            size_t length = 13 + (size_t(d[at + 11]) << 8 | d[at + 12]);
            if (at + length > d.size()) break;
            unsigned epoch = unsigned(d[at + 3]) << 8 | d[at + 4];
            uint64 sequence = 0;
            for (size_t i = 5; i < 11; i++) sequence = sequence << 8 | d[at + i];
            auto found = seen.find({epoch, sequence});
            if (found != seen.end()) {
                *clash = "epoch " + std::to_string(epoch) + " sequence " + std::to_string(sequence) +
                         " carries two records (types " + std::to_string(found->second) + " and " +
                         std::to_string(d[at]) + ")";
                return false;
            }
            seen.emplace(std::make_pair(epoch, sequence), d[at]);
            at += length;
        }
    }
    return true;
}

struct SuiteCase {
    bool server;          // our role
    const char* suite;    // the only one the peer allows
    // Our records sealed by the library's cipher, as on a processor without
    // AES-NI and the carry-less multiply.
    bool libraryCipher = false;
};

void PrintTo(const SuiteCase& c, std::ostream* os)
{
    *os << (c.server ? "server, " : "client, ") << c.suite
        << (c.libraryCipher ? ", library cipher" : "");
}

class DtlsRecordsTest : public DtlsPeerTest, public ::testing::WithParamInterface<SuiteCase> {
protected:
    void SetUp() override
    {
        crypto_cpu_force_portable(GetParam().libraryCipher);
        DtlsPeerTest::SetUp();
    }
    void TearDown() override
    {
        DtlsPeerTest::TearDown();
        crypto_cpu_force_portable(false);
    }
    // Connects the engine on its leg with openssl in the row's other role,
    // which allows the row's suite only; both sides use the self-signed
    // certificate. Null when the leg has no port.
    std::unique_ptr<OpensslPeer> ConnectUnderTheSuite(Dtls* engine, Leg* leg)
    {
        const SuiteCase& k = GetParam();
        std::vector<std::string> options = {"-dtls1_2", "-cipher", k.suite, "-use_srtp", "SRTP_AES128_CM_SHA1_80",
                                            "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"};
        std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
        return ConnectWithOpenssl(k.server, engine, leg, pin, options);
    }
};

// Application data both ways under each suite, against openssl's own record
// layer: more records than the peer's replay window holds, one from the
// peer, then our close. The close_notify the library seals after our
// records reaches the peer only if it takes a sequence number of ours; with
// the library's own count it repeats one of our data records' numbers, and
// the peer drops it as a replay.
TEST_P(DtlsRecordsTest, CarryDataBothWaysAndCloseAfterThem)
{
    const SuiteCase& k = GetParam();
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    std::unique_ptr<OpensslPeer> peer = ConnectUnderTheSuite(&engine, &leg);
    ASSERT_NE(peer, nullptr);
    const int records = 150;
    auto line = [](int i) { return "ordalis record " + std::to_string(i) + "\n"; };
    Stages stages(iomux, [this] { Stop(); });
    // s_client sometimes never reads a line written after its handshake
    // (with the library's records too): it gets the line at once and reads
    // it once the handshake is done. s_server would try to write it before
    // any client came, so it gets the line after the handshake.
    const std::string peerLine = "a line from the peer\n";
    if (k.server) peer->Write(peerLine);
    stages.Add("handshake", [&] {
        if (!user.connected || peer->Output().find("Keying material: ") == std::string::npos) return false;
        if (!k.server) peer->Write(peerLine);
        for (int i = 0; i < records; i++) {
            std::string text = line(i);
            engine.sendApplicationData(reinterpret_cast<const uint8*>(text.data()), unsigned(text.size()));
        }
        return true;
    });
    stages.Add("our records at the peer", [&] {
        return peer->Output().find(line(records - 1)) != std::string::npos;
    });
    stages.Add("the peer's record here", [&] {
        for (const std::string& r : user.received) {
            if (r.find("a line from the peer") != std::string::npos) {
                engine.Close();
                return true;
            }
        }
        return false;
    });
    stages.Add("close_notify at the peer", [&] {
        std::string out = peer->Output();
        // s_server and s_client say so in their own words.
        return out.find("CONNECTION CLOSED") != std::string::npos || out.find("\nclosed\n") != std::string::npos;
    });
    stages.Start();
    RunLoop(40000);
    EXPECT_EQ(stages.Pending(), "") << peer->Output();
    std::string out = peer->Output();
    EXPECT_NE(out.find(k.suite), std::string::npos) << out;
    size_t at = 0;
    for (int i = 0; i < records; i++) {
        size_t found = out.find(line(i), at);
        ASSERT_NE(found, std::string::npos) << "record " << i << " missing or out of order:\n" << out;
        at = found;
    }
    std::string clash;
    EXPECT_TRUE(SequencesUnique(user.sent, &clash)) << clash;
    EXPECT_EQ(user.closes, std::vector<unsigned>{DTLS_CLOSE_NORMAL});
    // Our application data records, one per datagram. Sealed here, the
    // explicit nonce is the record's epoch and sequence number (the library
    // counts up from a random start instead).
    unsigned data = 0;
    for (const auto& d : user.sent) {
        if (d.size() < 13 + 24 || d[0] != 23) continue;
        data++;
        EXPECT_TRUE(std::equal(d.begin() + 3, d.begin() + 11, d.begin() + 13)) << "record " << data;
    }
    EXPECT_EQ(data, unsigned(records));
}

INSTANTIATE_TEST_SUITE_P(Suites, DtlsRecordsTest,
                         ::testing::Values(SuiteCase{false, "ECDHE-ECDSA-AES128-GCM-SHA256"},
                                           SuiteCase{false, "ECDHE-ECDSA-AES256-GCM-SHA384"},
                                           SuiteCase{true, "ECDHE-RSA-AES128-GCM-SHA256"},
                                           SuiteCase{true, "ECDHE-RSA-AES256-GCM-SHA384"},
                                           SuiteCase{false, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
                                           SuiteCase{true, "ECDHE-RSA-AES256-GCM-SHA384", true}),
                         [](const ::testing::TestParamInfo<SuiteCase>& i) {
                             std::string name = std::string(i.param.server ? "Server_" : "Client_") + i.param.suite +
                                                (i.param.libraryCipher ? "_LibraryCipher" : "");
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// Records anyone on the path could send from the peer's address, each
// claiming to come from the peer: every type of epoch 1 with a body too
// short to hold the explicit nonce and the tag, or of a length a record of
// either suite could have, and alerts of epochs 0 and 2.
std::vector<std::vector<uint8>> ForgedRecords()
{
    std::vector<uint8> lengths;
    for (uint8 length = 1; length < 24; length++) lengths.push_back(length);
    lengths.insert(lengths.end(), {26, 48, 64, 80, 96, 200});
    std::vector<std::vector<uint8>> forged;
    uint16 sequence = 5000;
    for (uint8 type : {uint8(21), uint8(22), uint8(20), uint8(23)}) {
        for (uint8 length : lengths) {
            std::vector<uint8> r = {type, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, uint8(sequence >> 8), uint8(sequence), 0, length};
            sequence++;
            for (unsigned i = 0; i < length; i++) r.push_back(i == 0 ? 2 : i == 1 ? 40 : uint8(i * 13));
            forged.push_back(r);
        }
    }
    for (uint8 epoch : {uint8(0), uint8(2)}) forged.push_back({21, 0xfe, 0xfd, 0, epoch, 0, 0, 0, 0, 0, 9, 0, 2, 2, 40});
    return forged;
}

// Forged records from the peer's address leave the leg up under each suite,
// in both roles: data passes both ways after them. Then s_client closes, and
// its close_notify reaches our user once, as the peer's close (s_server
// shuts its socket before its close_notify can leave: that row ends there).
TEST_P(DtlsRecordsTest, ForgedRecordsIgnoredAndThePeersCloseReported)
{
    const SuiteCase& k = GetParam();
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    std::unique_ptr<OpensslPeer> peer = ConnectUnderTheSuite(&engine, &leg);
    ASSERT_NE(peer, nullptr);
    const std::string ours = "ours after the forged records\n", theirs = "theirs after the forged records\n";
    std::vector<std::string> left;   // forged records after which the leg was down
    // The forged records come as soon as we are connected, before the
    // peer's first record.
    user.onConnected = [&] {
        uint8 from[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        memcpy(from + 12, &leg.peer.sin_addr, 4);
        for (const std::vector<uint8>& r : ForgedRecords()) {
            engine.dtlsRecv(r.data(), unsigned(r.size()), from, ntohs(leg.peer.sin_port));
            if (!user.closes.empty() || engine.State() != DTLS_STATE_CONNECTED) {
                left.push_back("type " + std::to_string(r[0]) + " epoch " + std::to_string(r[4]) + " body " +
                               std::to_string(r[12]));
                return;
            }
        }
    };
    // s_client reads a line given before its handshake once it is through
    // (see above); s_server gets it after the handshake.
    if (k.server) peer->Write(theirs);
    Stages stages(iomux, [this] { Stop(); });
    stages.Add("handshake", [&] {
        if (!user.connected || peer->Output().find("Keying material: ") == std::string::npos) return false;
        engine.sendApplicationData(reinterpret_cast<const uint8*>(ours.data()), unsigned(ours.size()));
        if (!k.server) peer->Write(theirs);
        return true;
    });
    stages.Add("data both ways after them", [&] {
        if (peer->Output().find(ours) == std::string::npos) return false;
        for (const std::string& r : user.received) {
            if (r == theirs) {
                if (k.server) peer->Write("Q\n");
                return true;
            }
        }
        return false;
    });
    // s_client at times reads nothing written after its handshake: the
    // command goes again, and once it says DONE its close_notify is out and
    // must arrive. When it never takes the command the row cannot see the
    // close (the engine test has the library's own close_notify).
    unsigned polls = 0;
    auto commandTaken = [&] { return peer->Output().find("DONE") != std::string::npos; };
    if (k.server) {
        stages.Add("the peer's close here", [&] {
            if (!user.closes.empty()) return true;
            if (commandTaken()) return false;
            if (++polls % 25 == 0) peer->Write("Q\n");
            return polls > 250;
        });
    }
    stages.Start();
    RunLoop(30000);
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(stages.Pending(), "") << peer->Output();
    if (k.server && (commandTaken() || !user.closes.empty())) {
        EXPECT_EQ(user.closes, std::vector<unsigned>{DTLS_CLOSE_PEER_CLOSED}) << peer->Output();
    }
    else {
        EXPECT_TRUE(user.closes.empty()) << peer->Output();
        if (k.server) printf("s_client took no command after its handshake: no close to see\n");
    }
}

// The suites we offer and accept on DTLS are the AES-GCM ones: a peer that
// allows only a CBC suite finds none in common, in either role, and the
// handshake fails before any key is exported.
struct CbcCase {
    bool server;          // our role
    const char* suite;    // the only one the peer allows
};

void PrintTo(const CbcCase& c, std::ostream* os)
{
    *os << (c.server ? "server, " : "client, ") << c.suite;
}

class DtlsCbcTest : public DtlsPeerTest, public ::testing::WithParamInterface<CbcCase> {};

TEST_P(DtlsCbcTest, CbcSuitesAreNeitherOfferedNorAccepted)
{
    const CbcCase& k = GetParam();
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    std::unique_ptr<OpensslPeer> peer =
        ConnectWithOpenssl(k.server, &engine, &leg, pin,
                           {"-dtls1_2", "-cipher", k.suite, "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                            "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
    ASSERT_NE(peer, nullptr);
    user.onConnected = [this]() { Stop(); };
    user.onClosed = [this](unsigned) { Stop(); };
    RunLoop(20000);
    EXPECT_EQ(user.connected, 0) << "connected under " << k.suite << "\n" << peer->Output();
    EXPECT_EQ(user.closes, std::vector<unsigned>{DTLS_CLOSE_HANDSHAKE_FAILED}) << peer->Output();
    EXPECT_TRUE(user.keys.empty());
}

INSTANTIATE_TEST_SUITE_P(Suites, DtlsCbcTest,
                         ::testing::Values(CbcCase{false, "ECDHE-ECDSA-AES128-SHA256"},
                                           CbcCase{false, "ECDHE-ECDSA-AES256-SHA384"},
                                           CbcCase{true, "ECDHE-RSA-AES128-SHA256"},
                                           CbcCase{true, "ECDHE-RSA-AES256-SHA384"}),
                         [](const ::testing::TestParamInfo<CbcCase>& i) {
                             std::string name = std::string(i.param.server ? "Server_" : "Client_") + i.param.suite;
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// Forged epoch-1 records of every type and of bodies of 1 to 23 bytes and
// of lengths a sealed record could have, from the peer's address while the
// handshake runs: before the peer's first datagram reaches us, or before
// each of its datagrams until we are connected (so also between its key
// exchange and its Finished, and after our own Finished). openssl completes
// through them on its own; so must we, under each suite, in either role,
// and data then passes both ways.
struct HandshakeForgeryCase {
    bool server;          // our role
    const char* suite;    // the only one the peer allows
    bool everyDatagram;   // else only before the first
    bool libraryCipher = false;
};

void PrintTo(const HandshakeForgeryCase& c, std::ostream* os)
{
    *os << (c.server ? "server, " : "client, ") << c.suite << (c.everyDatagram ? ", every datagram" : ", first")
        << (c.libraryCipher ? ", library cipher" : "");
}

class DtlsHandshakeForgeryTest : public DtlsPeerTest, public ::testing::WithParamInterface<HandshakeForgeryCase> {
protected:
    void SetUp() override
    {
        crypto_cpu_force_portable(GetParam().libraryCipher);
        DtlsPeerTest::SetUp();
    }
    void TearDown() override
    {
        DtlsPeerTest::TearDown();
        crypto_cpu_force_portable(false);
    }
};

TEST_P(DtlsHandshakeForgeryTest, ForgedEpochOneRecordsLeaveTheHandshakeAlone)
{
    const HandshakeForgeryCase& k = GetParam();
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    std::vector<std::vector<uint8>> forged;
    for (const std::vector<uint8>& r : ForgedRecords()) {
        if (r[4] == 1) forged.push_back(r);
    }
    unsigned datagrams = 0, sentForged = 0;
    leg.before = [&](const uint8* from, uint16 port) {
        if (user.connected || !user.closes.empty() || (!k.everyDatagram && datagrams > 0)) return;
        datagrams++;
        for (const std::vector<uint8>& r : forged) {
            engine.dtlsRecv(r.data(), unsigned(r.size()), from, port);
            sentForged++;
            if (!user.closes.empty()) return;
        }
    };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    std::unique_ptr<OpensslPeer> peer =
        ConnectWithOpenssl(k.server, &engine, &leg, pin,
                           {"-dtls1_2", "-cipher", k.suite, "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                            "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
    ASSERT_NE(peer, nullptr);
    const std::string ours = "ours after the forged records\n", theirs = "theirs after the forged records\n";
    if (k.server) peer->Write(theirs);
    Stages stages(iomux, [this] { Stop(); });
    stages.Add("handshake", [&] {
        if (!user.closes.empty()) Stop();
        if (!user.connected || peer->Output().find("Keying material: ") == std::string::npos) return false;
        engine.sendApplicationData(reinterpret_cast<const uint8*>(ours.data()), unsigned(ours.size()));
        if (!k.server) peer->Write(theirs);
        return true;
    });
    stages.Add("data both ways", [&] {
        if (peer->Output().find(ours) == std::string::npos) return false;
        for (const std::string& r : user.received) {
            if (r == theirs) return true;
        }
        return false;
    });
    stages.Start();
    RunLoop(30000);
    EXPECT_TRUE(user.closes.empty()) << "closed with reason " << user.closes.at(0) << " after " << sentForged
                                     << " forged records\n" << peer->Output();
    EXPECT_EQ(stages.Pending(), "") << peer->Output();
    EXPECT_GE(datagrams, k.everyDatagram ? 2u : 1u);
    EXPECT_NE(peer->Output().find(k.suite), std::string::npos) << peer->Output();
    EXPECT_EQ(user.KeysHex(), KeyingMaterialOf(peer->Output()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DtlsHandshakeForgeryTest,
    ::testing::Values(HandshakeForgeryCase{false, "ECDHE-ECDSA-AES128-GCM-SHA256", false},
                      HandshakeForgeryCase{false, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
                      HandshakeForgeryCase{false, "ECDHE-ECDSA-AES256-GCM-SHA384", false},
                      HandshakeForgeryCase{false, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
                      HandshakeForgeryCase{true, "ECDHE-RSA-AES128-GCM-SHA256", false},
                      HandshakeForgeryCase{true, "ECDHE-RSA-AES128-GCM-SHA256", true},
                      HandshakeForgeryCase{true, "ECDHE-RSA-AES256-GCM-SHA384", false},
                      HandshakeForgeryCase{true, "ECDHE-RSA-AES256-GCM-SHA384", true},
                      HandshakeForgeryCase{false, "ECDHE-ECDSA-AES256-GCM-SHA384", true, true},
                      HandshakeForgeryCase{true, "ECDHE-RSA-AES128-GCM-SHA256", true, true}),
    [](const ::testing::TestParamInfo<HandshakeForgeryCase>& i) {
        std::string name = std::string(i.param.server ? "Server_" : "Client_") + i.param.suite +
                           (i.param.everyDatagram ? "_EveryDatagram" : "_FirstDatagram") +
                           (i.param.libraryCipher ? "_LibraryCipher" : "");
        for (char& c : name) {
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Our server's final flight is lost all three times it goes out by itself:
// openssl's client repeats its last flight (after its own timer, a second)
// and our answer to that repeat completes its handshake. Meanwhile we are
// connected and send records the client cannot read yet; the library answers
// the repeat with its own copy of our final flight, whose Finished must not
// take a sequence number one of our records had. The client then reads what
// we send and our close.
TEST_F(DtlsInteropTest, LostFinalFlightAnsweredWhenTheClientRepeats)
{
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    int port = FreePort(true);
    ASSERT_TRUE(leg.Bind(uint16_t(port)));
    leg.Start(&engine);
    auto toPeer = user.send;
    unsigned finalSends = 0, finalLost = 0;
    user.send = [&](const uint8* d, unsigned n) {
        // The final flight starts with the session ticket or the
        // ChangeCipherSpec; no earlier flight of a server does.
        if (n > 13 && (d[0] == 20 || (d[0] == 22 && d[13] == 4))) {
            if (++finalSends <= 3) {
                finalLost++;
                return;
            }
        }
        toPeer(d, n);
    };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    engine.dtlsConnect(true, DTLS_OPTIONS_MEDIA, ("127.0.0.1:" + std::to_string(port)).c_str(), context, pin.data(),
                       unsigned(pin.size()), false);
    OpensslPeer peer({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cert", Pki().Path("self.pem"),
                      "-key", Pki().Path("self.key"), "-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80",
                      "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
    auto send = [&](const std::string& text) {
        engine.sendApplicationData(reinterpret_cast<const uint8*>(text.data()), unsigned(text.size()));
    };
    // The loop answers the client's repeats while we wait for it to finish.
    Stages stages(iomux, [this] { Stop(); });
    stages.Add("connected", [&] {
        if (!user.connected) return false;
        for (int i = 0; i < 5; i++) send("unread " + std::to_string(i) + "\n");
        return true;
    });
    stages.Add("the client's handshake", [&] {
        if (peer.Output().find("Keying material: ") == std::string::npos) return false;
        for (int i = 0; i < 5; i++) send("read " + std::to_string(i) + "\n");
        return true;
    });
    stages.Add("our records at the client", [&] {
        if (peer.Output().find("read 4\n") == std::string::npos) return false;
        engine.Close();
        return true;
    });
    stages.Add("close_notify at the client", [&] { return peer.Output().find("\nclosed\n") != std::string::npos; });
    stages.Start();
    RunLoop(20000);
    EXPECT_EQ(stages.Pending(), "") << peer.Output();
    ASSERT_EQ(user.connected, 1) << peer.Output();
    EXPECT_EQ(finalLost, 3u);
    EXPECT_GT(finalSends, 3u);
    EXPECT_EQ(user.KeysHex(), KeyingMaterialOf(peer.Output()));
    std::string out = peer.Output();
    for (int i = 0; i < 5; i++) EXPECT_NE(out.find("\nread " + std::to_string(i) + "\n"), std::string::npos) << out;
    std::string clash;
    EXPECT_TRUE(SequencesUnique(user.sent, &clash)) << clash;
}

// gnutls' client never gets our final flight the first times we send it:
// it sends its own flight again, its Finished in new records, on its timer,
// and our connected server answers each repeat and stays up; gnutls
// completes and reads our records.
TEST_F(DtlsInteropTest, LostFinalFlightAnsweredWhenGnutlsRepeats)
{
    REQUIRE_PROGRAM("gnutls-cli");
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    int port = FreePort(true);
    ASSERT_TRUE(leg.Bind(uint16_t(port)));
    leg.Start(&engine);
    auto toPeer = user.send;
    unsigned finalSends = 0, finalLost = 0;
    user.send = [&](const uint8* d, unsigned n) {
        // The final flight starts with the ChangeCipherSpec; no earlier
        // flight of a server does.
        if (n > 13 && d[0] == 20 && ++finalSends <= 3) {
            finalLost++;
            return;
        }
        toPeer(d, n);
    };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    engine.dtlsConnect(true, DTLS_OPTIONS_MEDIA, ("127.0.0.1:" + std::to_string(port)).c_str(), context, pin.data(),
                       unsigned(pin.size()), false);
    OpensslPeer peer({ "--udp", "--insecure", "-p", std::to_string(port), "--x509certfile", Pki().Path("self.pem"),
                       "--x509keyfile", Pki().Path("self.key"), "127.0.0.1" },
                     "gnutls-cli");
    Stages stages(iomux, [this] { Stop(); });
    stages.Add("connected", [&] { return user.connected > 0; });
    stages.Add("the client's handshake", [&] {
        if (peer.Output().find("Handshake was completed") == std::string::npos) return false;
        const std::string text = "ordalis after the lost final flight\n";
        engine.sendApplicationData(reinterpret_cast<const uint8*>(text.data()), unsigned(text.size()));
        return true;
    });
    stages.Add("our record at the client",
               [&] { return peer.Output().find("ordalis after the lost final flight") != std::string::npos; });
    stages.Start();
    RunLoop(25000);
    EXPECT_EQ(stages.Pending(), "") << peer.Output();
    EXPECT_TRUE(user.closes.empty()) << "closed with reason " << user.closes.at(0) << "\n" << peer.Output();
    EXPECT_EQ(user.connected, 1) << peer.Output();
    EXPECT_EQ(finalLost, 3u);
    EXPECT_GT(finalSends, 3u);
}

// gnutls' server final flight never reaches our client the first two times:
// our client sends its flight again, gnutls answers, our client completes and
// its records are echoed back.
TEST_F(DtlsInteropTest, GnutlsServersLostFinalFlightAnsweredWhenWeRepeat)
{
    REQUIRE_PROGRAM("gnutls-serv");
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    unsigned finalLost = 0;
    leg.lose = [&](const uint8* d, unsigned n) { return n > 13 && d[0] == 20 && ++finalLost <= 2; };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    const int port = FreePort(true);
    OpensslPeer peer({ "--udp", "--echo", "-p", std::to_string(port), "--x509certfile", Pki().Path("self.pem"),
                       "--x509keyfile", Pki().Path("self.key") },
                     "gnutls-serv");
    ASSERT_TRUE(peer.WaitFor("listening on IPv4")) << peer.Output();
    ASSERT_TRUE(leg.Bind(0));
    leg.SetPeer(uint16(port));
    leg.Start(&engine);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    engine.dtlsConnect(false, DTLS_OPTIONS_MEDIA, address.c_str(), context, pin.data(), unsigned(pin.size()), false);
    const std::string text = "ordalis after the lost final flight\n";
    Stages stages(iomux, [this] { Stop(); });
    stages.Add("connected", [&] {
        if (!user.connected) return false;
        engine.sendApplicationData(reinterpret_cast<const uint8*>(text.data()), unsigned(text.size()));
        return true;
    });
    stages.Add("our record echoed", [&] { return Received(user, text); });
    stages.Start();
    RunLoop(25000);
    EXPECT_EQ(stages.Pending(), "") << peer.Output();
    EXPECT_TRUE(user.closes.empty()) << "closed with reason " << user.closes.at(0) << "\n" << peer.Output();
    EXPECT_GE(finalLost, 3u) << "the server's final flight was not lost twice and then sent again";
}

struct LostFlightCase {
    const char* name;
    bool server;          // our role
    const char* suite;    // the only one the peer allows
};

void PrintTo(const LostFlightCase& c, std::ostream* os)
{
    *os << c.name;
}

// Whether a datagram of openssl's starts its final flight's part of one
// kind: as server its session ticket, ChangeCipherSpec and Finished; as
// client its certificate, key exchange, certificate verify, ChangeCipherSpec
// and Finished (the first epoch-1 handshake record in either role). Each
// kind is its own datagram with openssl.
int FinalFlightKind(bool fromServer, const uint8* d, unsigned n)
{
    if (n < 14) return 0;
    const unsigned epoch = unsigned(d[3]) << 8 | d[4];
    if (d[0] == 20) return 20;
    if (d[0] != 22) return 0;
    if (epoch == 1) return 1000;
    const uint8 message = d[13];
    if (fromServer) return message == 4 ? message : 0;
    return message == 11 || message == 16 || message == 15 ? message : 0;
}

class DtlsLostFlightTest : public DtlsPeerTest, public ::testing::WithParamInterface<LostFlightCase> {};

// openssl's final flight never reaches us the first time it is sent. As
// server, openssl then has its keys and waits: only our final flight sent
// again in new records, its Finished sealed under a new sequence number,
// makes it send its own again (a copy with the numbers it had is dropped as
// a replay, and we would give up after 20 s). As client, openssl resends its
// flight on its own timer, which our server answers. Then data both ways,
// and no record number of ours carries two records.
TEST_P(DtlsLostFlightTest, HandshakeCompletesWhenThePeersFinalFlightIsLostOnce)
{
    const LostFlightCase& k = GetParam();
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    std::set<int> lostKinds;
    leg.lose = [&](const uint8* d, unsigned n) {
        int kind = FinalFlightKind(!k.server, d, n);
        return kind != 0 && lostKinds.insert(kind).second;
    };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    std::unique_ptr<OpensslPeer> peer =
        ConnectWithOpenssl(k.server, &engine, &leg, pin,
                           {"-dtls1_2", "-cipher", k.suite, "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                            "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
    ASSERT_NE(peer, nullptr);
    const std::string pending = RunToDataBothWays(k.server, &engine, &user, peer.get(), "ordalis after the lost flight\n",
                                                  "openssl after the lost flight\n", 30000);
    EXPECT_TRUE(user.closes.empty()) << "closed with reason " << user.closes.at(0) << "\n" << peer->Output();
    EXPECT_EQ(pending, "") << peer->Output();
    EXPECT_GE(lostKinds.size(), k.server ? 3u : 2u) << "the peer's final flight was not lost";
    EXPECT_NE(peer->Output().find(k.suite), std::string::npos) << peer->Output();
    EXPECT_EQ(user.KeysHex(), KeyingMaterialOf(peer->Output()));
    std::string clash;
    EXPECT_TRUE(SequencesUnique(user.sent, &clash)) << clash;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DtlsLostFlightTest,
    ::testing::Values(LostFlightCase{"ClientAes128Gcm", false, "ECDHE-ECDSA-AES128-GCM-SHA256"},
                      LostFlightCase{"ClientAes256Gcm", false, "ECDHE-ECDSA-AES256-GCM-SHA384"},
                      LostFlightCase{"ServerAes128Gcm", true, "ECDHE-RSA-AES128-GCM-SHA256"},
                      LostFlightCase{"ServerAes256Gcm", true, "ECDHE-RSA-AES256-GCM-SHA384"}),
    [](const ::testing::TestParamInfo<LostFlightCase>& i) { return std::string(i.param.name); });

// A man in the middle cuts the handshake as soon as our flight with a
// certificate starts (as server: ServerHello to ServerHelloDone; as client:
// our certificate to our Finished) and from then on replays openssl's last
// datagram to us every 10 ms. Our flight answers it at most once in a period
// of our timer, so we send far fewer bytes than the replays bring, and the
// stalled handshake still ends at the flight's retransmission limit.
class DtlsReplayTest : public DtlsPeerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DtlsReplayTest, ReplayedPeerDatagramAnsweredOncePerPeriodAndTheHandshakeEnds)
{
    const bool server = GetParam();
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    Relay relay(iomux);
    relay.cut = [](const uint8* d, unsigned n) {
        return n > 13 && d[0] == 22 && d[4] == 0 && (d[13] == 2 || d[13] == 11);
    };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    std::vector<std::string> options = {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80"};
    if (!server) options.insert(options.end(), {"-verify", "1"});
    std::unique_ptr<OpensslPeer> peer = ConnectWithOpenssl(server, &engine, &leg, pin, options, &relay);
    ASSERT_NE(peer, nullptr);
    user.onConnected = [this]() { Stop(); };
    user.onClosed = [this](unsigned) { Stop(); };
    RunLoop(40000);
    ASSERT_TRUE(relay.cutting) << peer->Output();
    EXPECT_EQ(user.connected, 0);
    EXPECT_EQ(user.closes, std::vector<unsigned>{DTLS_CLOSE_RETRANSMIT_LIMIT})
        << "after " << relay.replays << " replays";
    ASSERT_GE(relay.replays, 200u);
    const double ratio = double(relay.answeredBytes) / double(relay.replayedBytes);
    printf("%u replays of %llu bytes in all, answered with %llu bytes: %.3f out per byte in\n", relay.replays,
           static_cast<unsigned long long>(relay.replayedBytes), static_cast<unsigned long long>(relay.answeredBytes),
           ratio);
    EXPECT_LT(ratio, 0.25);
}

INSTANTIATE_TEST_SUITE_P(Roles, DtlsReplayTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Server" : "Client"; });

// The handshake stalls after its first hellos (the relay passes nothing
// more), and a forger sends us the peer's hello again every 10 s as a new
// message: as client a HelloVerifyRequest with a new cookie, after the
// genuine one of openssl's server took us through its cookie exchange; as
// server a first ClientHello. Each makes the library send a new hello of
// ours, a new flight; the handshake still ends at its bound.
class DtlsForgedHelloTest : public DtlsPeerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DtlsForgedHelloTest, StalledHandshakeEndsAtItsBound)
{
    const bool server = GetParam();
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    Relay relay(iomux);
    relay.replayMs = 10000;
    relay.forge = ForgedHello;
    // Cut at our second ClientHello (with the cookie) or at our HelloVerifyRequest.
    relay.cut = [server](const uint8* d, unsigned n) {
        const int type = HelloType(d, n);
        return server ? type == 3 : type == 1 && MessageSeq(d) >= 1;
    };
    unsigned peerVerifies = 0, newHellos = 0;
    relay.onPeer = [&](const uint8* d, unsigned n) { peerVerifies += HelloType(d, n) == 3; };
    // Our hellos to the forged ones: a ClientHello or a HelloVerifyRequest of
    // a message_seq not sent before the cut.
    relay.onEngine = [&](const uint8* d, unsigned n) {
        const int type = HelloType(d, n);
        newHellos += relay.cutting && type == (server ? 3 : 1) && MessageSeq(d) >= (server ? 1u : 2u);
    };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<OpensslPeer> peer =
        ConnectWithOpenssl(server, &engine, &leg, pin, {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80"}, &relay);
    ASSERT_NE(peer, nullptr);
    int64 closedAfterMs = -1;
    user.onConnected = [this]() { Stop(); };
    user.onClosed = [&](unsigned) {
        closedAfterMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        Stop();
    };
    RunLoop(45000);
    ASSERT_TRUE(relay.cutting) << peer->Output();
    if (!server) {
        EXPECT_EQ(peerVerifies, 1u) << "openssl's server sent no HelloVerifyRequest";
    }
    EXPECT_GE(relay.replays, 2u);
    EXPECT_GE(newHellos, 2u) << "the forged hellos were not taken as new";
    EXPECT_EQ(user.connected, 0);
    EXPECT_EQ(user.closes, std::vector<unsigned>{DTLS_CLOSE_RETRANSMIT_LIMIT})
        << "still open after 45 s, " << relay.replays << " forged hellos, " << newHellos << " new hellos of ours";
    printf("closed after %lld ms, %u forged hellos, %u new hellos of ours\n", static_cast<long long>(closedAfterMs),
           relay.replays, newHellos);
    EXPECT_LE(closedAfterMs, 32000);
}

// openssl's server takes a client through its cookie exchange and then
// falls silent, and a forger sends the client a HelloVerifyRequest with a
// new cookie at 1 or 3 a second, each of which the client answers with a
// new ClientHello. What the client sends in 10 s from its hello with the
// genuine cookie: ours stays within twice what it sends with no forged
// request (its one flight on its own schedule); openssl's s_client in its
// place is printed beside it for reference. The three run at once, each
// against a server of its own.
class DtlsForgedVerifyTest : public DtlsPeerTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(DtlsForgedVerifyTest, ForgedHelloVerifyRequestsDrawNoMoreThanOurFlight)
{
    const unsigned perSecond = GetParam();
    const unsigned windowMs = 10000;
    const std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    struct Run {
        bool ours;
        unsigned perSecond;
        std::unique_ptr<Recorder> user;
        std::unique_ptr<Dtls> engine;
        std::unique_ptr<Leg> leg;
        std::unique_ptr<Relay> relay;
        std::unique_ptr<OpensslPeer> server, client;
        std::chrono::steady_clock::time_point cutAt;
        uint64 out = 0;
    };
    Run runs[3];
    runs[0].ours = true, runs[0].perSecond = 0;
    runs[1].ours = true, runs[1].perSecond = perSecond;
    runs[2].ours = false, runs[2].perSecond = perSecond;
    for (Run& r : runs) {
        r.user.reset(new Recorder(iomux, true));
        r.engine.reset(new Dtls(iomux, r.user.get(), DTLS_CONTEXT_RTP, &log));
        r.user->engine = r.engine.get();
        r.leg.reset(new Leg(iomux, r.user.get()));
        r.relay.reset(new Relay(iomux));
        Relay* relay = r.relay.get();
        relay->replayMs = r.perSecond ? 1000 / r.perSecond : 600000;
        relay->forge = ForgedHello;
        relay->cut = [&r](const uint8* d, unsigned n) {
            const bool cut = HelloType(d, n) == 1 && MessageSeq(d) >= 1;
            if (cut) r.cutAt = std::chrono::steady_clock::now();
            return cut;
        };
        relay->onEngine = [&r, windowMs](const uint8*, unsigned n) {
            if (r.relay->cutting && std::chrono::steady_clock::now() - r.cutAt < std::chrono::milliseconds(windowMs))
                r.out += n;
        };
        if (r.ours) {
            r.server = ConnectWithOpenssl(false, r.engine.get(), r.leg.get(), pin,
                                          {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80"}, relay);
            ASSERT_NE(r.server, nullptr);
        }
        else {
            const int port = FreePort(true);
            r.server = StartServer(port, Pki().Path("self.pem"), Pki().Path("self.key"),
                                   {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80"});
            relay->SetPeer(uint16(port));
            r.client.reset(new OpensslPeer({"s_client", "-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80",
                                            "-connect", "127.0.0.1:" + std::to_string(relay->nearPort)}));
        }
    }
    TimerFn endUser([this](ITimer*) { Stop(); });
    ITimer end(iomux, &endUser);
    end.Start(windowMs + 3000);
    RunLoop(windowMs + 15000);
    for (const Run& r : runs) ASSERT_TRUE(r.relay->cutting) << r.server->Output();
    auto perByte = [](const Run& r) {
        return r.relay->replayedBytes ? double(r.out) / double(r.relay->replayedBytes) : 0.0;
    };
    printf("%u forged HelloVerifyRequests a second for %u s: ours %llu bytes out for %llu in (%.1f per byte), %llu "
           "without them; s_client %llu out for %llu in (%.1f per byte)\n",
           perSecond, windowMs / 1000, static_cast<unsigned long long>(runs[1].out),
           static_cast<unsigned long long>(runs[1].relay->replayedBytes), perByte(runs[1]),
           static_cast<unsigned long long>(runs[0].out), static_cast<unsigned long long>(runs[2].out),
           static_cast<unsigned long long>(runs[2].relay->replayedBytes), perByte(runs[2]));
    EXPECT_GE(runs[1].relay->replays, perSecond * windowMs / 1000 - 1);
    EXPECT_LE(runs[1].out, 2 * runs[0].out);
}

INSTANTIATE_TEST_SUITE_P(Rates, DtlsForgedVerifyTest, ::testing::Values(1u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                             return std::to_string(i.param) + "PerSecond";
                         });

INSTANTIATE_TEST_SUITE_P(Roles, DtlsForgedHelloTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Server" : "Client"; });

// Our flight (with a certificate) is lost while openssl's last datagram is
// sent to us again every 5 ms (as it was, or as `forge` makes it); the loss
// ends as openssl sends its flight again the second time (its timer: 1 s,
// then 2 s). How long after the loss's end the handshake completed, -1 when
// it did not.
int64 DtlsPeerTest::ConnectedAfterLossBesideCopies(
    bool server, std::function<std::vector<uint8>(const std::vector<uint8>&, unsigned)> forge)
{
    DtlsPeerTest* test = this;
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    Relay relay(iomux);
    relay.replayMs = 5;
    relay.forge = std::move(forge);
    // openssl's flight starts with its ClientHello with the cookie, or its ServerHello.
    const int peerFlightStart = server ? 1 : 2;
    bool losing = false, lossOver = false;
    unsigned peerFlights = 0, lost = 0;
    std::chrono::steady_clock::time_point lossEnd;
    relay.onPeer = [&](const uint8* d, unsigned n) {
        if (HelloType(d, n) != peerFlightStart || (server && MessageSeq(d) == 0)) return;
        if (losing && ++peerFlights == 2) {
            losing = false;
            lossOver = true;
            lossEnd = std::chrono::steady_clock::now();
        }
    };
    relay.loseFromEngine = [&](const uint8* d, unsigned n) {
        const int type = HelloType(d, n);
        if (!losing && !lossOver && type == (server ? 2 : 11)) {
            losing = true;
            relay.StartReplays();
        }
        lost += losing;
        return losing;
    };
    int64 connectedAfterLossMs = -1;
    user.onConnected = [&]() {
        if (lossOver) {
            connectedAfterLossMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lossEnd)
                    .count();
        }
        test->Stop();
    };
    user.onClosed = [test](unsigned) { test->Stop(); };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    std::vector<std::string> options = {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80"};
    if (!server) options.insert(options.end(), {"-verify", "1"});
    std::unique_ptr<OpensslPeer> peer = test->ConnectWithOpenssl(server, &engine, &leg, pin, options, &relay);
    EXPECT_NE(peer, nullptr);
    if (!peer) return -1;
    test->RunLoop(20000);
    EXPECT_TRUE(lossOver) << "openssl did not send its flight twice more; " << lost << " datagrams of ours lost\n"
                          << peer->Output();
    EXPECT_GE(relay.replays, 200u);
    EXPECT_TRUE(user.closes.empty()) << "closed with reason " << user.closes.at(0);
    EXPECT_EQ(user.connected, 1) << peer->Output();
    printf("connected %lld ms after the loss ended (%u copies)\n", static_cast<long long>(connectedAfterLossMs),
           relay.replays);
    return lossOver ? connectedAfterLossMs : -1;
}

// Replays as they were: openssl's genuine retransmission comes in new
// records, and is answered at once, though the replays took the period's
// answer: the handshake completes right after the loss, not when our own
// timer next resends (5.1 s after our flight).
TEST_P(DtlsReplayTest, PeersRetransmissionAnsweredAtOnceBesideReplays)
{
    const int64 connectedAfterLossMs = ConnectedAfterLossBesideCopies(GetParam(), nullptr);
    EXPECT_GE(connectedAfterLossMs, 0);
    EXPECT_LE(connectedAfterLossMs, 1000);
}

// The copies in new records, as openssl's own retransmission numbers its
// records: all numbered one above openssl's last datagram (its next
// retransmission's numbers), or each one higher than the one before (a
// stream that runs far past openssl's numbers). Nothing tells openssl's
// retransmission from them; it still has our flight within a second of the
// loss's end, and its later records are not taken for old ones.
class DtlsRenumberedCopyTest : public DtlsPeerTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(DtlsRenumberedCopyTest, PeersRetransmissionAnsweredBesideRenumberedCopies)
{
    const bool server = std::get<0>(GetParam()), eachHigher = std::get<1>(GetParam());
    const int64 connectedAfterLossMs = ConnectedAfterLossBesideCopies(
        server, [eachHigher](const std::vector<uint8>& last, unsigned n) {
            return dtlstest::Renumbered(last, dtlstest::NextRecordNumber(last) + (eachHigher ? n - 1 : 0));
        });
    EXPECT_GE(connectedAfterLossMs, 0);
    EXPECT_LE(connectedAfterLossMs, 1000);
}

INSTANTIATE_TEST_SUITE_P(Roles, DtlsRenumberedCopyTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& i) {
                             return std::string(std::get<0>(i.param) ? "Server" : "Client") +
                                    (std::get<1>(i.param) ? "EachOneHigher" : "OneAbove");
                         });

// A path that loses 3 in 10 datagrams each way (in the first seconds),
// brings 2 in 10 twice and, behind 3 in 10, one the same side sent earlier
// (any flight, a fragment of one, a record already taken): the copies are
// answered at most once a period, yet every real loss is made good by a
// retransmission, and the handshake ends with openssl's keys. From the
// connect on the path is clean, and data goes both ways.
class DtlsLossyPathTest : public DtlsPeerTest, public ::testing::WithParamInterface<std::tuple<bool, unsigned>> {};

TEST_P(DtlsLossyPathTest, HandshakeCompletesThroughLossAndReplays)
{
    const bool server = std::get<0>(GetParam());
    const unsigned seed = std::get<1>(GetParam());
    {
        Recorder user(iomux, true);
        Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
        user.engine = &engine;
        Leg leg(iomux, &user);
        Relay relay(iomux);
        std::mt19937 random(seed);
        bool lossy = true;
        user.onConnected = [&]() { lossy = false; };
        // Losses for the first 4 s: openssl sends a flight again on its own
        // timer only (1 s, doubling), so a flight lost often enough later
        // would end even a faultless handshake at our limit of 20 s.
        const auto lossEnds = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        relay.copies = [&]() {
            const unsigned r = lossy ? unsigned(random() % 10) : 9;
            return r < 3 ? (std::chrono::steady_clock::now() < lossEnds ? 0u : 1u) : r < 5 ? 2u : 1u;
        };
        relay.earlier = [&](size_t passed) { return lossy && random() % 10 < 3 ? int(random() % passed) : -1; };
        std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
        std::vector<std::string> options = {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                                            "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"};
        std::unique_ptr<OpensslPeer> peer = ConnectWithOpenssl(server, &engine, &leg, pin, options, &relay);
        ASSERT_NE(peer, nullptr);
        const std::string pending = RunToDataBothWays(server, &engine, &user, peer.get(), "ordalis after the lossy path\n",
                                                      "openssl after the lossy path\n", 60000);
        EXPECT_TRUE(user.closes.empty()) << "closed with reason " << user.closes.at(0) << "\n" << peer->Output();
        EXPECT_EQ(pending, "") << peer->Output();
        EXPECT_EQ(user.KeysHex(), KeyingMaterialOf(peer->Output()));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, DtlsLossyPathTest, ::testing::Combine(::testing::Bool(), ::testing::Range(1u, 6u)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, unsigned>>& i) {
                             return std::string(std::get<0>(i.param) ? "Server" : "Client") +
                                    std::to_string(std::get<1>(i.param));
                         });

// A path of a 1.5 s round trip (750 ms each way): the server's
// HelloVerifyRequest reaches our client long after its first ClientHello,
// when the library's own timer has run out. What our client sends from then
// on is the ClientHello with the cookie alone (message_seq 1), never the
// first one again in front of it; a server that reads each datagram's first
// hello (gnutls-serv) would otherwise answer every one with another
// HelloVerifyRequest, for ever. Against openssl's and gnutls' servers.
struct SlowPathPeer {
    const char* name;
    bool gnutls;
};

void PrintTo(const SlowPathPeer& c, std::ostream* os)
{
    *os << c.name;
}

class DtlsSlowPathTest : public DtlsPeerTest, public ::testing::WithParamInterface<SlowPathPeer> {};

TEST_P(DtlsSlowPathTest, LateHelloVerifyRequestAnsweredWithTheCookiesHelloAlone)
{
    const SlowPathPeer& k = GetParam();
    if (k.gnutls) REQUIRE_PROGRAM("gnutls-serv");
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    Relay relay(iomux);
    relay.delayMs = 750;
    unsigned verifies = 0;
    leg.lose = [&](const uint8* d, unsigned n) {
        verifies += HelloType(d, n) == 3;
        return false;
    };
    // Each ClientHello datagram of ours once a HelloVerifyRequest reached us.
    std::vector<std::vector<std::pair<int, unsigned>>> hellos;
    relay.onEngine = [&](const uint8* d, unsigned n) {
        if (verifies && HelloType(d, n) == 1) hellos.push_back(dtlstest::Messages(std::vector<uint8>(d, d + n)));
    };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    std::unique_ptr<OpensslPeer> peer;
    const auto start = std::chrono::steady_clock::now();
    if (k.gnutls) {
        const int port = FreePort(true);
        peer.reset(new OpensslPeer({"--udp", "-p", std::to_string(port), "--x509certfile", Pki().Path("self.pem"),
                                    "--x509keyfile", Pki().Path("self.key")},
                                   "gnutls-serv"));
        ASSERT_TRUE(peer->WaitFor("listening on IPv4")) << peer->Output();
        ASSERT_TRUE(leg.Bind(0));
        relay.SetPeer(uint16(port));
        leg.SetPeer(relay.nearPort);
        leg.Start(&engine);
        const std::string address = "127.0.0.1:" + std::to_string(port);
        engine.dtlsConnect(false, DTLS_OPTIONS_MEDIA, address.c_str(), context, pin.data(), unsigned(pin.size()),
                           false);
    }
    else {
        peer = ConnectWithOpenssl(false, &engine, &leg, pin, {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80"},
                                  &relay);
    }
    ASSERT_NE(peer, nullptr);
    user.onConnected = [this]() { Stop(); };
    user.onClosed = [this](unsigned) { Stop(); };
    RunLoop(25000);
    printf("%s through a 1.5 s round trip: %s after %lld ms, %u HelloVerifyRequests, %zu ClientHello datagrams "
           "after the first\n",
           k.name, user.connected ? "connected" : "not connected",
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count()),
           verifies, hellos.size());
    ASSERT_GE(verifies, 1u) << peer->Output();
    ASSERT_FALSE(hellos.empty());
    for (size_t i = 0; i < hellos.size(); i++) {
        EXPECT_EQ(hellos[i], (std::vector<std::pair<int, unsigned>>{{1, 1}})) << "ClientHello datagram " << i;
    }
    EXPECT_TRUE(user.closes.empty()) << "closed with reason " << user.closes.at(0) << "\n" << peer->Output();
    EXPECT_EQ(user.connected, 1) << peer->Output();
}

INSTANTIATE_TEST_SUITE_P(Peers, DtlsSlowPathTest,
                         ::testing::Values(SlowPathPeer{"OpensslServer", false}, SlowPathPeer{"GnutlsServer", true}),
                         [](const ::testing::TestParamInfo<SlowPathPeer>& i) { return std::string(i.param.name); });

// Our server answers the client's ClientHello with a HelloVerifyRequest in
// that hello's record number, after the client's first two copies of it were
// lost (the one that came is numbered 2), and the handshake goes on with our
// later records above that number: against openssl's and gnutls' clients.
class DtlsVerifyNumberTest : public DtlsPeerTest, public ::testing::WithParamInterface<SlowPathPeer> {};

TEST_P(DtlsVerifyNumberTest, HelloVerifyRequestTakesTheClientHellosRecordNumber)
{
    const SlowPathPeer& k = GetParam();
    if (k.gnutls) REQUIRE_PROGRAM("gnutls-cli");
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    Relay relay(iomux);
    unsigned firstHellos = 0;
    std::vector<uint64> helloNumbers, verifyNumbers;
    leg.lose = [&](const uint8* d, unsigned n) {
        if (HelloType(d, n) != 1 || MessageSeq(d) != 0) return false;
        if (++firstHellos <= 2) return true;
        helloNumbers.push_back(dtlstest::NextRecordNumber(std::vector<uint8>(d, d + n)) - 1);
        return false;
    };
    // Our plaintext records after the first HelloVerifyRequest.
    std::vector<uint64> laterNumbers;
    relay.onEngine = [&](const uint8* d, unsigned n) {
        const std::vector<uint8> datagram(d, d + n);
        if (!verifyNumbers.empty()) {
            for (uint64 number : dtlstest::RecordNumbers(datagram)) {
                if (number >> 48 == 0) laterNumbers.push_back(number);
            }
        }
        if (HelloType(d, n) == 3) verifyNumbers.push_back(dtlstest::NextRecordNumber(datagram) - 1);
    };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    std::unique_ptr<OpensslPeer> peer = ConnectClientThroughRelay(k.gnutls, &engine, &leg, pin, &relay);
    ASSERT_NE(peer, nullptr);
    user.onConnected = [this]() { Stop(); };
    user.onClosed = [this](unsigned) { Stop(); };
    RunLoop(20000);
    EXPECT_TRUE(user.closes.empty()) << "closed with reason " << user.closes.at(0) << "\n" << peer->Output();
    EXPECT_EQ(user.connected, 1) << peer->Output();
    ASSERT_FALSE(helloNumbers.empty()) << peer->Output();
    EXPECT_EQ(helloNumbers.front(), 2u);
    ASSERT_FALSE(verifyNumbers.empty());
    EXPECT_EQ(verifyNumbers.front(), helloNumbers.front());
    ASSERT_FALSE(laterNumbers.empty());
    for (uint64 number : laterNumbers) EXPECT_GT(number, verifyNumbers.front());
}

INSTANTIATE_TEST_SUITE_P(Peers, DtlsVerifyNumberTest,
                         ::testing::Values(SlowPathPeer{"OpensslClient", false}, SlowPathPeer{"GnutlsClient", true}),
                         [](const ::testing::TestParamInfo<SlowPathPeer>& i) { return std::string(i.param.name); });

// The client's last flight comes in two pieces 1.2 s apart: its Finished
// (with whatever follows it in its datagram) after the rest, by then after
// the library's own timer ran out (openssl's client resends a flight one
// record per datagram, so a lossy path can split it so). Our server is
// connected only once its ChangeCipherSpec and Finished have left, and the
// client completes and reads our record: against openssl's and gnutls'
// clients.
class DtlsSplitFinishedTest : public DtlsPeerTest, public ::testing::WithParamInterface<SlowPathPeer> {};

TEST_P(DtlsSplitFinishedTest, ServersLastFlightLeavesWhenTheClientsFinishedComesLate)
{
    const SlowPathPeer& k = GetParam();
    if (k.gnutls) REQUIRE_PROGRAM("gnutls-cli");
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    Relay relay(iomux);
    unsigned split = 0;
    relay.lateMs = 1200;
    relay.lateFrom = [&](const uint8* d, unsigned n) {
        for (unsigned at = 0; split == 0 && at + 13 <= n; at += 13 + (unsigned(d[at + 11]) << 8 | d[at + 12])) {
            if (d[at] == 22 && d[at + 3] == 0 && d[at + 4] == 1) {
                split++;
                return at;
            }
        }
        return n;
    };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    std::unique_ptr<OpensslPeer> peer = ConnectClientThroughRelay(k.gnutls, &engine, &leg, pin, &relay);
    ASSERT_NE(peer, nullptr);
    const std::string text = "ordalis after the late Finished\n";
    Stages stages(iomux, [this] { Stop(); });
    stages.Add("connected", [&] {
        if (!user.closes.empty()) Stop();
        if (!user.connected) return false;
        engine.sendApplicationData(reinterpret_cast<const uint8*>(text.data()), unsigned(text.size()));
        return true;
    });
    stages.Add("our record at the client", [&] { return peer->Output().find(text) != std::string::npos; });
    stages.Start();
    RunLoop(15000);
    EXPECT_EQ(split, 1u) << "the client's Finished never came";
    EXPECT_EQ(stages.Pending(), "") << peer->Output();
    EXPECT_TRUE(user.closes.empty()) << "closed with reason " << user.closes.at(0) << "\n" << peer->Output();
}

INSTANTIATE_TEST_SUITE_P(Peers, DtlsSplitFinishedTest,
                         ::testing::Values(SlowPathPeer{"OpensslClient", false}, SlowPathPeer{"GnutlsClient", true}),
                         [](const ::testing::TestParamInfo<SlowPathPeer>& i) { return std::string(i.param.name); });

// openssl as server sends its data right behind its Finished, and the path
// brings it to our client before openssl's ChangeCipherSpec and Finished:
// our client holds its keys from its own Finished, so the record is the
// peer's, held, and delivered at the connect.
TEST_F(DtlsPeerTest, PeersDataBeforeItsFinishedIsDeliveredAtTheConnect)
{
    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    Relay relay(iomux);
    unsigned heldBack = 0;
    relay.holdBack = [&](const uint8* d, unsigned n) {
        const bool finalFlight = n > 13 && (d[0] == 20 || (d[0] == 22 && d[4] == 1));
        heldBack += finalFlight;
        return finalFlight;
    };
    std::vector<uint8> pin = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    std::unique_ptr<OpensslPeer> peer = ConnectWithOpenssl(
        false, &engine, &leg, pin, {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-verify", "1"}, &relay);
    ASSERT_NE(peer, nullptr);
    const std::string theirs = "openssl right behind its Finished\n";
    peer->Write(theirs);
    Stages stages(iomux, [this] { Stop(); });
    stages.Add("connected", [&] {
        if (!user.closes.empty()) Stop();
        return user.connected != 0;
    });
    stages.Add("the peer's record here", [&] { return Received(user, theirs); });
    stages.Start();
    RunLoop(30000);
    EXPECT_TRUE(user.closes.empty()) << peer->Output();
    EXPECT_EQ(stages.Pending(), "") << peer->Output();
    EXPECT_GE(heldBack, 1u) << "openssl's ChangeCipherSpec and Finished were not held back";
}

// A client toward a peer that never answers: the same ClientHello again and
// again on the loop's own timer, each time in a new record. The times are
// printed, not asserted (the schedule itself is checked without a clock in
// the engine test).
TEST_F(DtlsInteropTest, ResendsTowardsASilentPeer)
{
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t al = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &al);

    Recorder user(iomux, true);
    Dtls engine(iomux, &user, DTLS_CONTEXT_RTP, &log);
    user.engine = &engine;
    Leg leg(iomux, &user);
    ASSERT_TRUE(leg.Bind(0));
    leg.SetPeer(ntohs(a.sin_port));
    leg.Start(&engine);
    std::vector<uint8> pin(32, 1);
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::vector<std::vector<uint8>> datagrams;
    ContextFn sink([&](bool, bool) {
        uint8 buf[2048];
        ssize_t n = recv(silent, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        arrivals.push_back(std::chrono::steady_clock::now());
        datagrams.emplace_back(buf, buf + n);
        if (datagrams.size() == 4) Stop();
    });
    iomux->FDAdd(silent, &sink, false);
    engine.dtlsConnect(false, DTLS_OPTIONS_MEDIA, "127.0.0.1:9", context, pin.data(), 32, false);
    RunLoop();
    ASSERT_EQ(datagrams.size(), 4u);
    std::string times;
    for (auto& t : arrivals) {
        times += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - arrivals[0]).count()) + " ";
    }
    printf("ClientHello sent at %sms (expected 0 20 60 140)\n", times.c_str());
    for (size_t i = 1; i < datagrams.size(); i++) {
        EXPECT_EQ(dtlstest::WithoutSequenceNumbers(datagrams[i]), dtlstest::WithoutSequenceNumbers(datagrams[0]));
        EXPECT_TRUE(dtlstest::InNewRecords(datagrams[i - 1], datagrams[i])) << "datagram " << i;
    }
    EXPECT_TRUE(user.closes.empty());
    iomux->FDClose(&sink);
}

} // namespace

// Every leg checks the peer's certificate against its pin, and a resumed
// session would skip that check: our server leaves a client nothing to
// resume (s_client's -sess_out writes no session), and a client that
// offers the session of an earlier leg on the same context anyway
// (-sess_in) gets a full handshake: the certificate pinned connects,
// another does not.
TEST_F(DtlsPeerTest, SessionOfAnEarlierLegIsNotResumed)
{
    TempDir dir;
    const std::string session = dir.File("session.pem");
    const std::vector<std::string> options = {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                                              "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"};
    const std::vector<uint8> self = Digest(Pki().selfCert + Pki().selfKey, CERT_FINGERPRINT_SHA256);
    const std::vector<uint8> leaf = Digest(Pki().leafCert + Pki().leafKey, CERT_FINGERPRINT_SHA256);
    struct Leg2 {
        const char* what;
        std::vector<uint8> pin;
        const char* sessionOption;
        bool connects;
    } legs[] = {
        {"the first leg", self, "-sess_out", true},
        {"a leg that pins the same certificate", self, "-sess_in", true},
        {"a leg that pins another certificate", leaf, "-sess_in", false},
    };
    struct Run {
        std::unique_ptr<Recorder> user;
        std::unique_ptr<Dtls> engine;
        std::unique_ptr<Leg> leg;
        std::unique_ptr<OpensslPeer> peer;
        std::vector<unsigned> closes;   // when the leg ended, before the peer was stopped
    };
    std::vector<Run> runs(3);
    size_t at = 0;
    auto start = [&] {
        Run& r = runs[at];
        r.user.reset(new Recorder(iomux, true));
        r.engine.reset(new Dtls(iomux, r.user.get(), DTLS_CONTEXT_RTP, &log));
        r.user->engine = r.engine.get();
        r.leg.reset(new Leg(iomux, r.user.get()));
        std::vector<std::string> o = options;
        if (at == 0 || !ReadFile(session).empty()) o.insert(o.end(), {legs[at].sessionOption, session});
        r.peer = ConnectWithOpenssl(true, r.engine.get(), r.leg.get(), legs[at].pin, o);
    };
    start();
    ASSERT_NE(runs[0].peer, nullptr);
    // Each leg ends (connected with the keys at the peer too, or closed)
    // before the next one starts.
    Stages stages(iomux, [this] { Stop(); });
    for (size_t i = 0; i < 3; i++) {
        stages.Add(legs[i].what, [&, i] {
            Run& r = runs[i];
            const bool through = r.user->connected && r.peer->Output().find("Keying material") != std::string::npos;
            if (!through && r.user->closes.empty()) return false;
            r.closes = r.user->closes;
            r.peer->Stop();
            if (++at < runs.size()) start();
            return true;
        });
    }
    stages.Start();
    RunLoop(30000);
    EXPECT_EQ(stages.Pending(), "") << (at < runs.size() && runs[at].peer ? runs[at].peer->Output() : "");
    EXPECT_TRUE(ReadFile(session).empty()) << "s_client got a session to resume";
    for (size_t i = 0; i < at && i < runs.size(); i++) {
        const Run& r = runs[i];
        SCOPED_TRACE(legs[i].what);
        const std::string out = r.peer->Output();
        EXPECT_EQ(r.user->connected, legs[i].connects ? 1 : 0) << out;
        EXPECT_EQ(out.find("Reused,"), std::string::npos) << out;
        if (legs[i].connects) {
            EXPECT_TRUE(r.closes.empty()) << "closed with reason " << r.closes.at(0) << "\n" << out;
            EXPECT_EQ(r.user->KeysHex(), KeyingMaterialOf(out));
        }
        else {
            EXPECT_TRUE(r.user->keys.empty());
        }
    }
}
