// The TLS socket on a real event loop over real TCP sockets, against
// openssl s_server and s_client.
#include <sys/prctl.h>

#include <functional>
#include <memory>
#include <string>

#include "network/tcp_socket.h"
#include "network/tls_socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "tls_test_support.h"

using namespace tlstest;

namespace {

// Sockets from the TLS provider, layered over the TCP provider, run here on an event loop in the
// test's own thread. A test sets hooks on a User, starts a Connect or Bind and calls Loop::Run,
// which blocks while the hooks send, receive and shut down; the shutdown hook normally calls Stop.
// The counters and data that User gathered are checked afterwards. Sockets are deleted after Run
// has returned but while their Loop still exists. The fixture's context is shared by the
// connections of a test, and with it the trust settings and cached sessions.
class TestLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "tls"; }
};

// Turns the timer callback into a replaceable function, which Loop::Run sets for the time it runs.
struct Tick final : UTimer {
    std::function<void()> fn;
    void TimerOnTimeout(ITimer*) override { fn(); }
};

// One event loop per test; Run returns when Stop is called or time is up.
class Loop {
public:
    // The members are built in the order they are declared, so iomux and tick have to stay
    // declared before timer, which is made from both.
    Loop() : iomux(IIoMux::Create(true)), timer(iomux, &tick) {}
    ~Loop() { delete iomux; }

    // check runs every 20 ms on the loop thread.
    bool Run(std::function<void()> check, int timeoutMs = 15000)
    {
        // Time is counted in ticks of 20 ms, so the default limit of 15000 is 750 ticks; a hook
        // that blocks the loop does not use it up.
        int elapsed = 0;
        // The function refers to locals of this call, so it must not fire once Run has returned.
        tick.fn = [&]() {
            elapsed += 20;
            if (check) check();
            // The check may have called Stop; the timer is then not armed again.
            if (stopped) return;
            if (elapsed >= timeoutMs) {
                timedOut = true;
                Stop();
                return;
            }
            // Each tick arms the next one, so a slow check delays the following tick instead of
            // overlapping it.
            timer.Start(20);
        };
        timer.Start(20);
        iomux->Run();
        // Stop can come from a hook while a tick is pending. Cancelling keeps that tick from using
        // the locals of this call, and leaves nothing armed when the destructor deletes iomux
        // ahead of the timer member.
        timer.Cancel();
        return !timedOut;
    }
    void Stop()
    {
        // Several hooks and the time limit may each ask to stop; the loop is told once.
        if (stopped) return;
        stopped = true;
        iomux->OnShutdown();
    }

    IIoMux* iomux;
    Tick tick;
    ITimer timer;
    // Never reset, so a Loop serves for one Run; a test with a second phase creates a second Loop.
    bool stopped = false;
    bool timedOut = false;
};

// Records what a socket reports and lets a test react.
class User : public USocket {
public:
    void SocketConnectComplete(ISocket* s) override
    {
        connected++;
        if (onConnect) onConnect(s);
    }
    void SocketBindResult(ISocket* s, const char* address, uint16_t port) override
    {
        // Stored before the hook is called, because the hooks read boundPort to tell the client
        // where to connect.
        boundPort = port;
        (void)address;
        if (onBind) onBind(s);
    }
    void SocketListenResult(ISocket* s, const char*, uint16_t) override
    {
        if (onListen) onListen(s);
    }
    void SocketAcceptComplete(ISocket* s) override
    {
        acceptedCount++;
        if (onAccept) onAccept(s);
    }
    void SocketShutdown(ISocket* s, uint32_t r) override
    {
        shutdowns++;
        reason = r;
        if (onShutdown) onShutdown(s);
    }
    void SocketSendResult(ISocket*) override { sendResults++; }
    void SocketRecvResult(ISocket* s, void* buffer, size_t length) override
    {
        // The data is appended before the hook runs, so a hook sees it in received and may clear
        // it there, as SlowReaderHoldsAFastOriginBack does.
        received.append(static_cast<char*>(buffer), length);
        recvResults++;
        if (onRecv) onRecv(s, length);
    }
    // Counts receives that were given back without data because the socket shut down first.
    void SocketRecvCanceled(ISocket*, void*) override { canceled++; }
    void SocketUpgradeToTLSComplete(ISocket* s) override
    {
        upgraded++;
        if (onUpgrade) onUpgrade(s);
    }
    // The return value is the verdict on the protocol: with false the connection ends as
    // SOCKET_ALPN_REFUSED and is never reported as connected. The name is empty when none was
    // negotiated.
    bool SocketAlpnSelected(ISocket*, const char* protocol) override
    {
        alpn = protocol;
        alpnAsked++;
        return acceptAlpn;
    }

    // Hooks left unset are skipped, so a test fills in just those it reacts to.
    std::function<void(ISocket*)> onConnect, onBind, onListen, onAccept, onShutdown, onUpgrade;
    std::function<void(ISocket*, size_t)> onRecv;
    int connected = 0, acceptedCount = 0, shutdowns = 0, sendResults = 0, recvResults = 0, canceled = 0,
        upgraded = 0, alpnAsked = 0;
    // Keeps 99 until a shutdown is reported, so a missing report does not look like a zero code.
    uint32_t reason = 99;
    uint16_t boundPort = 0;
    std::string received;
    std::string alpn;
    bool acceptAlpn = true;
    // Receives write straight into this buffer, so the User must stay in place and alive while one
    // is pending, and a request may not exceed 65536 bytes.
    char buffer[65536];
};

class TlsSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
        ASSERT_TRUE(Pki().ok);
        // The TLS provider is built on the tcp member, which is declared first and so outlives it.
        tls.reset(CreateTLSSocketProvider(&tcp));
        context = static_cast<ISSLSocketContext*>(tls->CreateSocketContext(&log));
        // Only the root is trusted; servers therefore have to send the intermediate, which
        // ChainServer arranges.
        context->AddTrustAnchor(Pki().rootCert.data(), Pki().rootCert.size());
    }
    // Also runs after a skipped SetUp, when context is still null.
    void TearDown() override { delete context; }

    // Starts a server whose chain leads to the trusted root. Options in extra are passed along, so
    // a test can fix the protocol version or ALPN.
    std::unique_ptr<OpensslPeer> ChainServer(int port, std::vector<std::string> extra)
    {
        extra.insert(extra.end(), {"-cert_chain", Pki().Path("int.pem")});
        return StartServer(port, Pki().Path("leaf.pem"), Pki().Path("leaf.key"), extra);
    }

    // Holds copies, since the User may be a local of ConnectOnce that is gone when the caller
    // looks.
    struct Outcome {
        int connected;
        uint32_t reason;
        std::string alpn;
    };

    // Connects, then shuts down at once; what the user saw.
    Outcome ConnectOnce(int port, const char* serverName, User* u = nullptr)
    {
        Loop loop;
        User local;
        // A caller passes its own User to preset the ALPN verdict or to look at more counters than
        // Outcome carries.
        User& user = u ? *u : local;
        ISocket* s = tls->CreateSocket(loop.iomux, &user, &log, false, context);
        user.onConnect = [](ISocket* sock) { sock->Shutdown(); };
        // A refused connection is reported here as well, with its reason and without onConnect, so
        // the loop ends in either case.
        user.onShutdown = [&](ISocket*) { loop.Stop(); };
        // The address says where to connect and serverName what to check. With a null name the
        // certificate is checked against the address.
        s->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), serverName);
        EXPECT_TRUE(loop.Run(nullptr));
        delete s;
        return {user.connected, user.reason, user.alpn};
    }

    TestLog log;
    TCPSocketProvider tcp;
    std::unique_ptr<TLSSocketProvider> tls;
    ISSLSocketContext* context = nullptr;
};

// Data both ways, byte for byte, and a close with close-notify, for both
// protocol versions.
TEST_F(TlsSocketTest, ClientExchangesDataWithOpensslServer)
{
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        int port = FreePort();
        auto peer = ChainServer(port, {version});
        // Both payloads are larger than one TLS record of 16384 bytes: 50000 bytes need at least
        // four records and 30000 at least two.
        std::string toServer = Payload(50000, 1);
        std::string toClient = Payload(30000, 2);

        Loop loop;
        User user;
        ISocket* s = tls->CreateSocket(loop.iomux, &user, &log, false, context);
        user.onConnect = [&](ISocket* sock) {
            sock->Send(toServer.data(), toServer.size());
            // With false as the last argument the receive completes once, with the full count;
            // recvResults is expected to be 1 for 30000 bytes.
            sock->Recv(user.buffer, toClient.size(), false);
            peer->Write(toClient);
        };
        // Shuts down without waiting for a send result; the wait for toServer below checks that
        // queued data still goes out ahead of the close-notify.
        user.onRecv = [&](ISocket* sock, size_t) { sock->Shutdown(); };
        user.onShutdown = [&](ISocket*) { loop.Stop(); };
        s->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), "localhost");
        EXPECT_TRUE(loop.Run(nullptr)) << peer->Output();
        delete s;

        EXPECT_EQ(user.connected, 1);
        // The user is asked once even though no protocol was offered, and then gets an empty name.
        EXPECT_EQ(user.alpnAsked, 1);
        EXPECT_EQ(user.alpn, "");
        EXPECT_EQ(user.recvResults, 1);
        EXPECT_EQ(user.received, toClient);
        // The server answers the close-notify and closes, which may arrive before this side's own
        // close completes, so both endings are accepted.
        EXPECT_LE(user.reason, SOCKET_CLOSED_BY_PEER);
        EXPECT_TRUE(peer->WaitFor(toServer)) << "server did not get the data";
        // openssl reports a close-notify as DONE, a bare close as an error.
        EXPECT_TRUE(peer->WaitFor("DONE")) << peer->Output();
        EXPECT_EQ(peer->Output().find("unexpected eof"), std::string::npos);
        // The suite's prefix shows which protocol version was really used, as TLS 1.3 suites have
        // names of their own.
        std::string cipher = std::string(version) == "-tls1_3" ? "CIPHER is TLS_AES_" : "CIPHER is ECDHE-ECDSA-";
        EXPECT_NE(peer->Output().find(cipher), std::string::npos) << peer->Output();
    }
}

TEST_F(TlsSocketTest, AlpnSelectionAndRefusal)
{
    const char* protocols[] = {"h2", "http/1.1", nullptr};
    context->SetALPNProcotols(protocols);
    int port = FreePort();
    // The server knows only the client's second choice, so the expected "http/1.1" cannot come
    // from simply taking the first offer.
    auto peer = ChainServer(port, {"-alpn", "http/1.1"});

    User accepting;
    Outcome a = ConnectOnce(port, "localhost", &accepting);
    EXPECT_EQ(a.connected, 1);
    EXPECT_EQ(a.alpn, "http/1.1");
    EXPECT_LE(a.reason, SOCKET_CLOSED_BY_PEER);

    User refusing;
    refusing.acceptAlpn = false;
    Outcome r = ConnectOnce(port, "localhost", &refusing);
    // The verdict is asked for before the connection is reported, so a refusal means that
    // onConnect never runs.
    EXPECT_EQ(r.connected, 0);
    EXPECT_EQ(refusing.alpnAsked, 1);
    EXPECT_EQ(r.reason, SOCKET_ALPN_REFUSED);
}

TEST_F(TlsSocketTest, ServerNameSelectsTheServerCertificate)
{
    int port = FreePort();
    // The default certificate is the self-signed one; the name pbx.test
    // switches to the leaf, which is the one this client pins.
    auto peer = StartServer(port, Pki().Path("self.pem"), Pki().Path("self.key"),
                            {"-servername", "pbx.test", "-cert2", Pki().Path("leaf.pem"), "-key2",
                             Pki().Path("leaf.key")});
    // A pin needs no anchor or matching name, so success depends only on which certificate the
    // server chose to send.
    ISSLSocketContext* pinned = static_cast<ISSLSocketContext*>(tls->CreateSocketContext(&log));
    size_t n = 0;
    uint8_t* fp = GetSSLProvider()->CertificateFingerprint(nullptr, Pki().leafCert.data(), Pki().leafCert.size(), &n,
                                                           CERT_FINGERPRINT_SHA256);
    ASSERT_TRUE(pinned->PinPeerCertificate(fp, n));
    // The digest was allocated for the caller and is released with free.
    std::free(fp);
    // ConnectOnce uses the context member, so the pinned one is put in its place for the two
    // connections. It is swapped back afterwards, so that TearDown deletes the original and the
    // pinned one is deleted here.
    std::swap(context, pinned);
    Outcome other = ConnectOnce(port, "other.test");
    Outcome named = ConnectOnce(port, "pbx.test");
    std::swap(context, pinned);
    delete pinned;
    EXPECT_EQ(other.connected, 0);
    // Without the matching name the server sent its default certificate, which does not fit the
    // pin.
    EXPECT_EQ(other.reason, SOCKET_TLS_FAILED);
    EXPECT_EQ(named.connected, 1) << peer->Output();
    EXPECT_TRUE(peer->WaitFor("Switching server context")) << peer->Output();
}

TEST_F(TlsSocketTest, SessionIsResumed)
{
    int port = FreePort();
    auto peer = ChainServer(port, {});
    // Each round has a new loop and socket; the context is what carries the session from the first
    // to the second.
    for (int i = 0; i < 2; i++) {
        Loop loop;
        User user;
        ISocket* s = tls->CreateSocket(loop.iomux, &user, &log, false, context);
        std::string reply = "reply" + std::to_string(i);
        // Reading lets the client take in the server's session tickets.
        user.onConnect = [&](ISocket* sock) {
            sock->Recv(user.buffer, reply.size(), false);
            peer->Write(reply);
        };
        user.onRecv = [&](ISocket* sock, size_t) { sock->Shutdown(); };
        user.onShutdown = [&](ISocket*) { loop.Stop(); };
        s->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), "localhost");
        EXPECT_TRUE(loop.Run(nullptr)) << peer->Output();
        EXPECT_EQ(user.received, reply);
        // Deleting the socket ends its TLS connection, and that is when the client's session goes
        // into the cache, so it must happen before the next round.
        delete s;
        // The first round waits until the server has closed the connection, since it serves one at
        // a time; the second waits for the sign of a resumed session.
        ASSERT_TRUE(peer->WaitFor(i == 0 ? "CONNECTION CLOSED" : "Reused session-id")) << peer->Output();
    }
    EXPECT_NE(peer->Output().find("Reused session-id"), std::string::npos) << peer->Output();
}

// A resumed session skips the certificate check: a session made for one
// name must not be offered when the same address is reached under another
// name, or that name would go unchecked.
TEST_F(TlsSocketTest, SessionIsResumedOnlyForTheNameItWasCheckedFor)
{
    int port = FreePort();
    auto peer = ChainServer(port, {});
    // The rows build on each other: the first leaves a session for "localhost", the second must
    // not use it, and the third must find it still there.
    struct Attempt {
        const char* name;
        bool connects;
        bool resumed;
    } attempts[] = {
        {"localhost", true, false},
        {"wrong.example", false, false},   // the leaf does not name it
        {"localhost", true, true},         // the session made for it is still there
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.name);
        Loop loop;
        User user;
        ISocket* s = tls->CreateSocket(loop.iomux, &user, &log, false, context);
        // Reading lets the client take in the server's session tickets.
        user.onConnect = [&](ISocket* sock) {
            // Five is the length of "reply".
            sock->Recv(user.buffer, 5, false);
            peer->Write("reply");
        };
        user.onRecv = [&](ISocket* sock, size_t) { sock->Shutdown(); };
        user.onShutdown = [&](ISocket*) { loop.Stop(); };
        s->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), a.name);
        EXPECT_TRUE(loop.Run(nullptr)) << peer->Output();
        // Puts the session into the cache before the next row runs.
        delete s;
        EXPECT_EQ(user.connected, a.connects ? 1 : 0);
        if (a.connects) EXPECT_EQ(user.received, "reply");
        else EXPECT_EQ(user.reason, SOCKET_TLS_FAILED);
        // s_server tells of a resumed session before it sends anything.
        std::string out = peer->Output();
        // The output grows over the attempts and is searched from the start. This works because
        // the resumed row is the last; one added after it would find the same text again.
        EXPECT_EQ(out.find("Reused session-id") != std::string::npos, a.resumed) << out;
    }
}

TEST_F(TlsSocketTest, Profiles)
{
    int port11 = FreePort();
    // OpenSSL's default security level may refuse TLS 1.1, so the level is lowered for this server
    // to make the client's profile the deciding side.
    auto tls11 = ChainServer(port11, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
    int port12 = FreePort();
    auto tls12 = ChainServer(port12, {"-tls1_2"});
    int port13 = FreePort();
    auto tls13 = ChainServer(port13, {"-tls1_3"});

    // Taken together the rows say that the fast profile still accepts TLS 1.1, the normal one
    // refuses 1.1 but takes 1.2 and 1.3, and the strict one refuses 1.2 and takes 1.3.
    struct Case {
        int profile;
        int port;
        bool connects;
    } cases[] = {
        {TLS_PROFILE_NORMAL, port11, false}, {TLS_PROFILE_FAST, port11, true},  {TLS_PROFILE_NORMAL, port12, true},
        {TLS_PROFILE_STRICT, port12, false}, {TLS_PROFILE_STRICT, port13, true}, {TLS_PROFILE_NORMAL, port13, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("profile " + std::to_string(c.profile) + " port " + std::to_string(c.port));
        // The profile is changed on the shared context and applies to the socket that ConnectOnce
        // creates next.
        context->SetTlsProfile(c.profile);
        Outcome o = ConnectOnce(c.port, "localhost");
        EXPECT_EQ(o.connected, c.connects ? 1 : 0);
        if (c.connects) EXPECT_LE(o.reason, SOCKET_CLOSED_BY_PEER);
        else EXPECT_EQ(o.reason, SOCKET_TLS_FAILED);
    }
    // Strict negotiates one of the two AES-GCM suites.
    EXPECT_NE(tls13->Output().find("CIPHER is TLS_AES_256_GCM_SHA384"), std::string::npos) << tls13->Output();
}

// Goes through the ways one self-signed server can become acceptable: as an added anchor, where
// the name must still fit, or by its fingerprint, where the name does not matter.
TEST_F(TlsSocketTest, ServerIdentityIsChecked)
{
    int port = FreePort();
    auto selfSigned = StartServer(port, Pki().Path("self.pem"), Pki().Path("self.key"), {});

    // Untrusted self-signed certificate: refused.
    Outcome o = ConnectOnce(port, "localhost");
    EXPECT_EQ(o.connected, 0);
    EXPECT_EQ(o.reason, SOCKET_TLS_FAILED);

    // The same server, its certificate added as an anchor: accepted.
    context->AddTrustAnchor(Pki().selfCert.data(), Pki().selfCert.size());
    o = ConnectOnce(port, "localhost");
    EXPECT_EQ(o.connected, 1);
    // ... but not under another name, nor without a name when the address
    // is not in it.
    o = ConnectOnce(port, "wrong.example");
    EXPECT_EQ(o.connected, 0);
    EXPECT_EQ(o.reason, SOCKET_TLS_FAILED);
    o = ConnectOnce(port, nullptr);   // checked against 127.0.0.1, which it names
    EXPECT_EQ(o.connected, 1);

    // A fresh context that pins the fingerprint instead.
    ISSLSocketContext* pinned = static_cast<ISSLSocketContext*>(tls->CreateSocketContext(&log));
    size_t n = 0;
    uint8_t* fp = GetSSLProvider()->CertificateFingerprint(nullptr, Pki().selfCert.data(), Pki().selfCert.size(), &n,
                                                           CERT_FINGERPRINT_SHA256);
    ASSERT_TRUE(pinned->PinPeerCertificate(fp, n));
    std::free(fp);
    // The pinned context stands in for the member during one ConnectOnce and is swapped back, so
    // that each context is deleted once.
    std::swap(context, pinned);
    // The leaf does not carry this name; the pin alone decides.
    o = ConnectOnce(port, "any.name");
    EXPECT_EQ(o.connected, 1);
    std::swap(context, pinned);
    delete pinned;
}

TEST_F(TlsSocketTest, ServerExchangesDataWithOpensslClient)
{
    std::string pem = Pki().LeafWithChainAndKey();
    context->SetServerCertificate(pem.data(), pem.size(), "localhost");
    TempDir tmp;
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        std::string toServer = Payload(40000, 3);
        std::string toClient = Payload(25000, 4);
        // A new loop per version, because a stopped one cannot run again.
        Loop loop;
        User listenerUser, connUser;
        std::unique_ptr<OpensslPeer> client;
        ISocket* listener = tls->CreateSocket(loop.iomux, &listenerUser, &log, false, context);
        ISocket* conn = nullptr;
        // Bind asked for port 0, so the port is known only now. Listening starts before the client
        // process does, so its connection cannot be refused.
        listenerUser.onBind = [&](ISocket* l) {
            l->Listen();
            client.reset(new OpensslPeer({"s_client", "-connect", "127.0.0.1:" + std::to_string(listenerUser.boundPort),
                                          version, "-servername", "localhost", "-sess_out", tmp.File("sess"),
                                          "-ign_eof"}));
            client->Write(toServer);
        };
        // Accepts the one connection, with a User of its own so that its events stay apart from
        // the listener's.
        listenerUser.onListen = [&](ISocket* l) { l->Accept(&connUser); };
        connUser.onAccept = [&](ISocket* c) {
            // Kept because the test has to delete the accepted socket itself after the loop has
            // ended.
            conn = c;
            c->Send(toClient.data(), toClient.size());
            c->Recv(connUser.buffer, toServer.size(), false);
        };
        connUser.onRecv = [&](ISocket* c, size_t) { c->Shutdown(); };
        // The endings are chained: the connection's shutdown shuts the listener, whose own
        // shutdown stops the loop, so both have reported before either is deleted.
        connUser.onShutdown = [&](ISocket*) { listener->Shutdown(); };
        listenerUser.onShutdown = [&](ISocket*) { loop.Stop(); };
        listener->Bind("127.0.0.1", 0);
        EXPECT_TRUE(loop.Run(nullptr)) << (client ? client->Output() : std::string());
        // The client is created in a hook; if binding failed it is null and the checks below could
        // not use it.
        ASSERT_TRUE(client);
        EXPECT_EQ(connUser.acceptedCount, 1);
        EXPECT_EQ(connUser.received, toServer);
        // The client answers the close-notify and closes; that may reach the
        // connection before its own close completes.
        EXPECT_LE(connUser.reason, SOCKET_CLOSED_BY_PEER);
        EXPECT_TRUE(client->WaitFor(toClient)) << "client did not get the data";
        EXPECT_TRUE(client->WaitExit(10000)) << "client did not end";
        // s_client says "closed" for a close-notify, never for a bare close.
        EXPECT_TRUE(client->WaitFor("closed\n")) << "client did not see the close-notify";
        std::string out = client->Output();
        EXPECT_NE(out.find(std::string(version) == "-tls1_3" ? "New, TLSv1.3" : "New, TLSv1.2"), std::string::npos)
            << out;
        delete conn;
        delete listener;
    }
}

TEST_F(TlsSocketTest, ServerResumesAnOpensslClientSession)
{
    std::string pem = Pki().LeafWithChainAndKey();
    context->SetServerCertificate(pem.data(), pem.size(), "localhost");
    TempDir tmp;
    Loop loop;
    User listenerUser;
    // Users are held by pointer so that their addresses stay the same when the vector grows: the
    // sockets and pending receives refer to them.
    std::vector<std::unique_ptr<User>> users;
    std::vector<ISocket*> conns;
    std::unique_ptr<OpensslPeer> client;
    int round = 0;
    ISocket* listener = tls->CreateSocket(loop.iomux, &listenerUser, &log, false, context);
    // Round 0 has s_client save its session to a file, round 1 has it offer that file, and each
    // sends "ping" with the round's number.
    auto startClient = [&]() {
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(listenerUser.boundPort),
                                         "-tls1_3", "-ign_eof"};
        args.push_back(round == 0 ? "-sess_out" : "-sess_in");
        args.push_back(tmp.File("sess"));
        client.reset(new OpensslPeer(args));
        client->Write("ping" + std::to_string(round));
    };
    listenerUser.onBind = [&](ISocket* l) {
        l->Listen();
        startClient();
    };
    listenerUser.onListen = [&](ISocket* l) {
        // Each incoming connection gets a new User, set up before Accept hands it to the socket.
        users.emplace_back(new User);
        User* u = users.back().get();
        // The pointer u is captured by value, as it is a local of the enclosing hook and gone by
        // the time the connection is accepted.
        u->onAccept = [&, u](ISocket* c) {
            conns.push_back(c);
            // "ping0" and "ping1" are both five bytes long.
            c->Recv(u->buffer, 5, false);
        };
        u->onRecv = [](ISocket* c, size_t) { c->Shutdown(); };
        u->onShutdown = [&](ISocket*) {
            // Blocks the loop for up to five seconds on purpose: the first client should have
            // ended, and written its session file, before the next one reads it.
            client->WaitExit(5000);
            // The counter goes up before the choice: after the first connection it is 1 and a
            // client with -sess_in starts, after the second it is 2 and the listener closes.
            if (++round == 2) listener->Shutdown();
            else startClient();
        };
        l->Accept(u);
    };
    listenerUser.onShutdown = [&](ISocket*) { loop.Stop(); };
    listener->Bind("127.0.0.1", 0);
    EXPECT_TRUE(loop.Run(nullptr));
    // Fatal, because the next line reads the second entry.
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[1]->received, "ping1");
    // client is by now the second process, so a reused session can only be the one saved by the
    // first.
    EXPECT_NE(client->Output().find("Reused, TLSv1.3"), std::string::npos) << client->Output();
    for (ISocket* c : conns) delete c;
    delete listener;
}

TEST_F(TlsSocketTest, UpgradeOfAConnectedTcpSocket)
{
    int port = FreePort();
    auto peer = ChainServer(port, {});
    Loop loop;
    User tcpUser, tlsUser;
    // A plain TCP socket without a TLS context; the context comes in with the upgrade.
    ISocket* tcpSocket = tcp.CreateSocket(loop.iomux, &tcpUser, &log, false, nullptr);
    ISocket* upgraded = nullptr;
    tcpUser.onConnect = [&](ISocket* s) {
        // The TCP socket keeps the name it was connected with; the TLS
        // client sends and checks it.
        upgraded = tls->UpgradeToTLSSocket(s, loop.iomux, &tlsUser, &log, context);
    };
    // An upgraded socket reports the end of its handshake here and not through onConnect, which
    // the counters below confirm.
    tlsUser.onUpgrade = [&](ISocket* s) {
        s->Send("upgraded", 8);
        // Follows the send directly, so the eight bytes have to be flushed before the
        // close-notify.
        s->Shutdown();
    };
    tlsUser.onShutdown = [&](ISocket*) { loop.Stop(); };
    tcpSocket->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), "localhost");
    EXPECT_TRUE(loop.Run(nullptr)) << peer->Output();
    EXPECT_EQ(tlsUser.upgraded, 1);
    EXPECT_EQ(tlsUser.connected, 0);
    // The server answers the close-notify and may close before we do.
    EXPECT_LE(tlsUser.reason, SOCKET_CLOSED_BY_PEER);
    EXPECT_TRUE(peer->WaitFor("upgraded")) << peer->Output();
    delete upgraded;   // owns the TCP socket
}

TEST_F(TlsSocketTest, PlaintextSentBeforeTheHandshakeGoesOutInOrder)
{
    int port = FreePort();
    auto peer = ChainServer(port, {});
    Loop loop;
    User user;
    ISocket* s = tls->CreateSocket(loop.iomux, &user, &log, false, context);
    user.onConnect = [&](ISocket* sock) {
        sock->Send("third", 5);
        sock->Shutdown();
    };
    user.onShutdown = [&](ISocket*) { loop.Stop(); };
    s->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), "localhost");
    // Connect has only been started and the loop is not running yet, so these two sends are queued
    // before any handshake step. The one in onConnect must come out behind them.
    s->Send("first-", 6);
    s->Send("second-", 7);
    EXPECT_TRUE(loop.Run(nullptr));
    // Searched as a single string, so a lost, repeated or reordered part fails the test.
    EXPECT_TRUE(peer->WaitFor("first-second-third")) << peer->Output();
    delete s;
}

TEST_F(TlsSocketTest, ZeroLengthReceiveAndEarlyShutdown)
{
    int port = FreePort();
    auto peer = ChainServer(port, {});
    Loop loop;
    User user;
    ISocket* s = tls->CreateSocket(loop.iomux, &user, &log, false, context);
    // True only while Recv is on the stack, which lets onRecv detect a result delivered from
    // inside the call. Results have to come from the loop, so that callers are not re-entered.
    bool insideRecv = false;
    user.onConnect = [&](ISocket* sock) {
        insideRecv = true;
        // Asks for nothing and still must complete, with length 0.
        sock->Recv(user.buffer, 0, false);
        insideRecv = false;
    };
    user.onRecv = [&](ISocket* sock, size_t length) {
        EXPECT_FALSE(insideRecv);
        EXPECT_EQ(length, 0u);
        // A pending receive comes back before the shutdown is reported.
        sock->Recv(user.buffer, 100, false);
        sock->Shutdown();
    };
    user.onShutdown = [&](ISocket*) { loop.Stop(); };
    s->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), "localhost");
    EXPECT_TRUE(loop.Run(nullptr));
    // Only the empty receive completed; the one for 100 bytes came back as canceled.
    EXPECT_EQ(user.recvResults, 1);
    EXPECT_EQ(user.canceled, 1);
    EXPECT_EQ(user.shutdowns, 1);
    delete s;

    // Shutdown while the handshake runs: no close-notify, a plain end.
    Loop loop2;
    User early;
    ISocket* e = tls->CreateSocket(loop2.iomux, &early, &log, false, context);
    early.onShutdown = [&](ISocket*) { loop2.Stop(); };
    e->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), "localhost");
    // Posted before the handshake can have started, so no data can fill it and the shutdown has to
    // hand it back.
    e->Recv(early.buffer, 10, false);
    e->Shutdown();
    // Read before the loop runs, so a report made inside Shutdown itself would show up here.
    bool reportedInside = early.shutdowns != 0;
    EXPECT_TRUE(loop2.Run(nullptr));
    EXPECT_FALSE(reportedInside);
    EXPECT_EQ(early.connected, 0);
    EXPECT_EQ(early.canceled, 1);
    EXPECT_EQ(early.shutdowns, 1);
    delete e;
}

// An origin that sends as fast as it can (python3's ssl module over
// OpenSSL): it writes the bytes i % 251 until it has sent total, noting in
// status.txt "blocked <sent>" once a write made no progress for two
// seconds, and "done <sent>" at the end.
const char FAST_ORIGIN[] = R"(
import socket, ssl, sys
port, chain, key, total, status = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(chain, key)
listener = socket.create_server(('127.0.0.1', port))
open(status, 'w').write('listening\n')
conn, _ = listener.accept()
tls = ctx.wrap_socket(conn, server_side=True)
pattern = bytes(i % 251 for i in range(65536 + 251))
sent, blocked = 0, False
tls.settimeout(2)
while sent < total:
    start = sent % 251
    chunk = pattern[start:start + min(65536, total - sent)]
    try:
        sent += tls.send(chunk)
    except (socket.timeout, ssl.SSLWantWriteError):
        if not blocked:
            blocked = True
            open(status, 'a').write('blocked %d\n' % sent)
            tls.settimeout(None)
open(status, 'a').write('done %d\n' % sent)
conn.close()
)";

// A peer that sends faster than the user reads is held back: the socket
// reads from the network only while a receive waits, so the origin's writes
// stall at what the TCP buffers hold instead of the bytes piling up in this
// process. Everything still arrives, in order, once the user reads.
TEST_F(TlsSocketTest, SlowReaderHoldsAFastOriginBack)
{
    if (RunCommand("python3 -c 'import ssl'") != 0) GTEST_SKIP() << "python3 with ssl is not installed";
    // 48 MiB, meant to be far more than the TCP buffers of both ends hold, so an origin that
    // nobody reads from has to stall on the way.
    const size_t total = 48u << 20;
    TempDir dir;
    WriteFile(dir.File("origin.py"), FAST_ORIGIN);
    int port = FreePort();
    std::string status = dir.File("status.txt");
    pid_t origin = fork();
    if (origin == 0) {
        // Has the system end the origin if the test program dies, so a crash leaves no process
        // holding the port.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execlp("python3", "python3", dir.File("origin.py").c_str(), std::to_string(port).c_str(),
               Pki().Path("chain.pem").c_str(), Pki().Path("leaf.key").c_str(), std::to_string(total).c_str(),
               status.c_str(), (char*)nullptr);
        // Reached only if python3 could not be started; _exit leaves without running the exit
        // handlers inherited from the test program.
        _exit(127);
    }
    ASSERT_GT(origin, 0);
    // Waits up to 30 seconds, in steps of 20 ms, for the origin to note that it listens;
    // connecting earlier could be refused.
    for (int waited = 0; waited < 30000 && ReadFile(status).find("listening") == std::string::npos; waited += 20)
        usleep(20000);

    Loop loop;
    User user;
    ISocket* s = tls->CreateSocket(loop.iomux, &user, &log, false, context);
    // Stays -1 if the origin never reported a stall, which the check for at least 0 catches.
    long long blockedAt = -1;
    bool doneBeforeBlocked = false;
    bool reading = false;
    size_t got = 0;
    size_t mismatches = 0;
    // Byte p of the stream must be p % 251, and got + i is that position: with 65536 bytes
    // received, the next one must be 65536 % 251 = 25. As 251 does not divide a power of two, a
    // lost or repeated block of such a size shifts the pattern and is noticed.
    user.onRecv = [&](ISocket* sock, size_t length) {
        for (size_t i = 0; i < length; i++)
            if (static_cast<uint8_t>(user.buffer[i]) != (got + i) % 251) mismatches++;
        got += length;
        // User appends whatever arrives; clearing it here keeps the 48 MiB from piling up in the
        // test itself.
        user.received.clear();
        // With true a receive completes with whatever is there, up to the buffer's size, so the
        // next one is posted until the total is reached.
        if (got < total) sock->Recv(user.buffer, sizeof(user.buffer), true);
        else sock->Shutdown();
    };
    user.onShutdown = [&](ISocket*) { loop.Stop(); };
    s->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), "localhost");
    // The user does not read until the origin is held back (or is done,
    // which means nothing held it).
    EXPECT_TRUE(loop.Run(
        [&]() {
            // The first receive is posted once; from then on onRecv keeps the reading going.
            if (reading) return;
            std::string text = ReadFile(status);
            size_t b = text.find("blocked ");
            // Skips the eight characters of "blocked " to read how many bytes the origin had sent
            // when it stalled.
            if (b != std::string::npos) blockedAt = std::atoll(text.c_str() + b + 8);
            else if (text.find("done ") != std::string::npos) doneBeforeBlocked = true;
            else return;
            // Set in both outcomes, so the transfer also runs to its end when nothing held the
            // origin back, and the expectations below then report it.
            reading = true;
            s->Recv(user.buffer, sizeof(user.buffer), true);
        },
        120000));
    delete s;
    kill(origin, SIGTERM);
    // Collects the ended child, so no zombie is left behind.
    waitpid(origin, nullptr, 0);

    EXPECT_FALSE(doneBeforeBlocked) << "the origin sent everything while nobody read";
    EXPECT_GE(blockedAt, 0);
    // The stall must come before half of the total, 25165824 bytes; a socket that read ahead
    // without limit would let the origin get past that.
    EXPECT_LT(blockedAt, static_cast<long long>(total / 2));
    EXPECT_EQ(got, total);
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(TlsSocketTest, ShutdownOfASocketThatNeverConnected)
{
    Loop loop;
    User user;
    // Created without a context and never connected, so there is neither a handshake nor a peer to
    // wait for.
    ISocket* s = tls->CreateSocketInstance(loop.iomux, &user, &log);
    user.onShutdown = [&](ISocket*) { loop.Stop(); };
    s->Shutdown();
    EXPECT_EQ(user.shutdowns, 0);   // reported from the loop, not inside the call
    EXPECT_TRUE(loop.Run(nullptr));
    EXPECT_EQ(user.shutdowns, 1);
    // Having never connected is not an error: the reason is that of an ordinary shutdown.
    EXPECT_EQ(user.reason, SOCKET_SHUTDOWN_NORMAL);
    delete s;
}

} // namespace
