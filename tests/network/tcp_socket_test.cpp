// TCP sockets on a real event loop, against socat and the kernel's own TCP
// as peers.
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <memory>

#include "network/client_tcp_socket.h"
#include "tests/network/socket_test_helpers.h"

namespace {

// The byte depends on the stream offset alone, so a receiver can check data without keeping a copy
// of what was sent. The product walks through all 256 values and then repeats; the shifted part
// changes once per 512 bytes, so blocks that swap places or go missing show up. Offsets 1 and 2
// give 131 and 6, offset 0 gives 0 and offset 512 gives 1.
uint8_t PatternByte(uint64_t i)
{
    return (uint8_t)((i * 131) ^ (i >> 9));
}

// The offset is the position in the whole stream, not in out, so successive chunks filled with a
// running offset join into one unbroken pattern.
void FillPattern(uint8_t* out, size_t length, uint64_t offset)
{
    for (size_t i = 0; i < length; i++) out[i] = PatternByte(offset + i);
}

// Casts across from the socket interface to the loop's context class to reach the descriptor. The
// object must derive from both, because the cast's result is used unchecked.
int FdOf(ISocket* s)
{
    return dynamic_cast<UIoContext*>(s)->fd;
}

// A plain listening socket on 127.0.0.1 standing in for a remote peer.
struct RawListener {
    int fd = -1;
    uint16_t port = 0;
    // The zeroed sin_port asks the kernel for a free port, and getsockname reads back which one it
    // chose, so tests do not compete for fixed ports. The kernel completes handshakes from the
    // backlog, so a client's connect finishes before accept is called here.
    RawListener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr*)&a, sizeof(a));
        listen(fd, 8);
        // getsockname reads this length as the room available and writes the real size back, so it
        // must be set before the call.
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~RawListener() { close(fd); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

class TcpSocketTest : public ProviderTest<ClientTCPSocketProvider, CreateClientTCPSocketProvider> {
};

// ---------------------------------------------------------------- echo against socat

struct EchoCase {
    bool ipv6;
    // True runs the case on a TCPSocketProvider made inside the test, false on the provider of the
    // fixture.
    bool plainProvider;
};

class TcpEchoTest : public TcpSocketTest, public ::testing::WithParamInterface<EchoCase> {
};

// Sending and receiving overlap: one Send is outstanding at a time, its result starts the next,
// and receives are armed again on their own until the whole payload has come back.
TEST_P(TcpEchoTest, EchoThroughSocat)
{
    if (!HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
    EchoCase c = GetParam();
    uint16_t port = FreePort(SOCK_STREAM, c.ipv6 ? AF_INET6 : AF_INET);
    // With fork, socat serves a connection in a child process and keeps listening, so one
    // connection does not use up the listener.
    std::string listen = c.ipv6 ? "TCP6-LISTEN:" + std::to_string(port) + ",bind=[::1],reuseaddr,fork"
                                : "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
    // exec replaces the shell with socat, so the pid kept for StopProcess is that of socat itself.
    pid_t peer = Spawn("exec socat " + listen + " PIPE");
    ASSERT_TRUE(WaitForTcp(port, c.ipv6)) << "socat did not start";

    TCPSocketProvider plain;
    ISocketProvider* p = c.plainProvider ? (ISocketProvider*)&plain : (ISocketProvider*)provider;
    // 300000 bytes in pieces of 50000 make six sends, which is the number of send results expected
    // at the end. Change both together.
    const size_t total = 300000;
    std::vector<uint8_t> payload(total);
    FillPattern(payload.data(), total, 0);
    std::vector<uint8_t> buffer(8192);
    size_t sent = 0;
    SocketUser user;
    ISocket* s = p->CreateSocket(iomux, &user, log, c.ipv6, nullptr);
    auto sendNext = [&](ISocket* sock) {
        if (sent == total) return;
        size_t n = std::min<size_t>(50000, total - sent);
        sock->Send(payload.data() + sent, n);
        sent += n;
    };
    user.onConnect = [&](ISocket* sock) {
        sendNext(sock);
        // The last argument lets a receive complete before the buffer is full. The test depends on
        // it: 300000 bytes are 36 full buffers of 8192 and 5088 bytes more, and those last bytes
        // would never fill a buffer.
        sock->Recv(buffer.data(), buffer.size(), true);
    };
    // onSend gets a copy of the lambda, but the copy captures by reference, so it advances the
    // same counter as the call made from onConnect. The sixth result finds nothing left and sends
    // no more.
    user.onSend = sendNext;
    // The size test works because received already includes the current bytes when this callback
    // runs.
    user.onRecv = [&](ISocket* sock, void*, size_t) {
        if (user.received.size() == total)
            sock->Shutdown();
        else
            sock->Recv(buffer.data(), buffer.size(), true);
    };
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    s->Connect(c.ipv6 ? ("[::1]:" + std::to_string(port)).c_str() : ("127.0.0.1:" + std::to_string(port)).c_str(),
               "peer.example");
    RunLoop();
    delete s;
    StopProcess(peer);

    EXPECT_EQ(user.events.front(), "connect");
    EXPECT_EQ(user.sendResults, 6);
    EXPECT_EQ(user.shutdownReason, SOCKET_SHUTDOWN_NORMAL);
    ASSERT_EQ(user.received.size(), total);
    EXPECT_TRUE(memcmp(user.received.data(), payload.data(), total) == 0);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpEchoTest,
                         ::testing::Values(EchoCase{ false, false }, EchoCase{ true, false }, EchoCase{ false, true }));

// ---------------------------------------------------------------- listener against socat

TEST_F(TcpSocketTest, ListenerAnswersSocatClient)
{
    if (!HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
    // The process id keeps the output files of test runs in parallel apart.
    std::string out = "/tmp/ordalis-tcp-" + std::to_string(getpid()) + ".out";
    SocketUser listenerUser, connUser;
    ISocket* listener = Create(&listenerUser);
    ISocket* conn = nullptr;
    std::string listenAddress, remote;
    uint16_t listenPort = 0, remotePort = 0;
    char buffer[256];
    pid_t client = -1;

    // The client can start only here, because port 0 was requested and the real port is first
    // known from the bind result. The sleep holds socat's input open after the text; without it
    // socat would see the end of its input and might leave before the reply.
    listenerUser.onBind = [&](ISocket*, const char*, uint16_t port) {
        client = Spawn("(printf 'ping from socat'; sleep 1) | socat - TCP4:127.0.0.1:" + std::to_string(port) + " > " +
                       out);
    };
    // The address and port given here are those of the connecting peer, whereas onBind gets the
    // local ones. That is why listenPort is later compared with the result of GetRemoteAddress.
    listenerUser.onListen = [&](ISocket* l, const char* address, uint16_t port) {
        listenAddress = address;
        listenPort = port;
        l->Accept(&connUser);
    };
    connUser.onAccept = [&](ISocket* s) {
        conn = s;
        char text[64];
        s->GetRemoteAddress(text, sizeof(text), &remotePort);
        remote = text;
        // The text the client prints is exactly 15 bytes long, so this receive completes once the
        // whole of it has arrived, even if it comes in pieces.
        s->Recv(buffer, 15, false);
    };
    // Shutdown follows Send without waiting for the send result, so the reply reaches the client
    // only if the close lets queued data out first.
    connUser.onRecv = [&](ISocket* s, void*, size_t) {
        s->Send("pong", 4);
        s->Shutdown();
    };
    connUser.onShutdown = [&](ISocket*, uint32_t) { listener->Shutdown(); };
    listenerUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    listener->Bind("127.0.0.1", 0);
    listener->Listen();
    RunLoop();
    delete conn;
    delete listener;
    waitpid(client, nullptr, 0);

    EXPECT_EQ(connUser.received, "ping from socat");
    EXPECT_EQ(listenAddress, "127.0.0.1");
    EXPECT_EQ(remote, "127.0.0.1");
    EXPECT_EQ(remotePort, listenPort);
    EXPECT_NE(listenPort, 0);
    EXPECT_EQ(listenerUser.bindAddress, "127.0.0.1");
    // Bind then Listen at once: the bind result still comes.
    EXPECT_EQ(listenerUser.events.front(), "bind");
    EXPECT_EQ(connUser.shutdownReason, SOCKET_SHUTDOWN_NORMAL);
    // Checks the file up to 100 times, 20 ms apart, so the wait is about two seconds at most and
    // ends as soon as the reply is there.
    for (int i = 0; i < 100 && ReadFile(out) != "pong"; i++) usleep(20000);
    EXPECT_EQ(ReadFile(out), "pong");
    unlink(out.c_str());
}

// ---------------------------------------------------------------- close reasons

struct PeerEndCase {
    const char* name;
    // True ends the connection with a reset, false with an orderly close.
    bool reset;
    // Whether a receive is already pending when the peer ends the connection.
    bool bufferLent;
};

class TcpPeerEndTest : public TcpSocketTest, public ::testing::WithParamInterface<PeerEndCase> {
};

// Runs the four combinations of how the peer ends and whether a receive is pending. The reason
// must be the same in each; what differs is whether a canceled receive precedes it and whether a
// receive is needed to notice the end.
TEST_P(TcpPeerEndTest, PeerEndArrivesAsClosedByPeer)
{
    PeerEndCase c = GetParam();
    RawListener peer;
    int peerConn = -1;
    SocketUser user;
    ISocket* s = Create(&user);
    char buffer[64];
    TimerFn endPeer([&](ITimer*) {
        if (c.reset) {
            // Lingering switched on with a time of zero makes close drop the connection with a
            // reset instead of the orderly end.
            linger l = { 1, 0 };
            setsockopt(peerConn, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        close(peerConn);
    });
    ITimer endTimer(iomux, &endPeer);
    // A peer's orderly end waits in the system until the next receive: an
    // idle socket can still answer a peer that only stopped sending.
    bool lateRecv = !c.bufferLent && !c.reset;
    TimerFn receive([&](ITimer*) { s->Recv(buffer, sizeof(buffer), false); });
    ITimer receiveTimer(iomux, &receive);
    user.onConnect = [&](ISocket* sock) {
        // This accept does not hold up the loop: the client is connected, so the finished
        // connection already waits in the backlog. It must come before the timer starts, since
        // endPeer closes peerConn.
        peerConn = accept(peer.fd, nullptr, nullptr);
        if (c.bufferLent) sock->Recv(buffer, sizeof(buffer), false);
        endTimer.Start(50);
        // Counted from the connect, the peer ends at 50 and the receive comes at 150, so the end
        // is already waiting when the receive is made.
        if (lateRecv) receiveTimer.Start(150);
    };
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    s->Connect(peer.Address().c_str(), nullptr);
    RunLoop();
    delete s;

    EXPECT_EQ(user.shutdownReason, SOCKET_CLOSED_BY_PEER);
    // A lent buffer comes back before the shutdown.
    if (c.bufferLent || lateRecv) {
        // The three events are the connect, the canceled receive and the shutdown, in that order.
        ASSERT_EQ(user.events.size(), 3u);
        EXPECT_EQ(user.events[1], "canceled");
    }
    else {
        EXPECT_EQ(user.recvCanceled, 0);
    }
}

// The lambda at the end makes the name field part of the test's name, so the names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ends, TcpPeerEndTest,
                         ::testing::Values(PeerEndCase{ "close", false, true }, PeerEndCase{ "close_idle", false, false },
                                           PeerEndCase{ "reset", true, true }, PeerEndCase{ "reset_idle", true, false }),
                         [](const ::testing::TestParamInfo<PeerEndCase>& i) { return std::string(i.param.name); });

// A peer that resets the connection while bytes it sent wait unread: the
// loop reports the hang-up on every pass whatever is armed, so the socket
// must stop being polled until someone reads, or the loop spins. The data
// and the close still come, once each, when the user reads.
TEST_F(TcpSocketTest, ResetWithUnreadDataLeavesTheLoopIdle)
{
    RawListener peer;
    SocketUser user;
    IterationCounter counter;
    // The counter is a local hooked into the loop to count its passes, so it has to be unhooked
    // before the test returns.
    iomux->SetMainLoopExtension(&counter);
    ISocket* s = Create(&user);
    char buffer[64];
    int windowStart = 0;
    // Stays at -1 unless the read timer fires, which lets the check for at least 0 tell a quiet
    // loop from a window that was never measured.
    int windowIterations = -1;
    TimerFn read([&](ITimer*) {
        windowIterations = counter.iteration - windowStart;
        s->Recv(buffer, sizeof(buffer), true);
    });
    ITimer readTimer(iomux, &read);
    // The reset reaches the loop at its next poll; the window of the count
    // starts well after that.
    TimerFn startWindow([&](ITimer*) {
        // Counted from the connect, the window opens at 200 and closes at 500, when the read timer
        // fires. Only passes between the two are counted, so the work of connecting and of the
        // reset stays out.
        windowStart = counter.iteration;
        readTimer.Start(300);
    });
    ITimer windowTimer(iomux, &startWindow);
    user.onConnect = [&](ISocket*) {
        int peerConn = accept(peer.fd, nullptr, nullptr);
        // A failed ASSERT inside a lambda leaves only the lambda, not the test.
        ASSERT_EQ(send(peerConn, "hello", 5, 0), 5);
        linger l = { 1, 0 };
        setsockopt(peerConn, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(peerConn);
        windowTimer.Start(200);
    };
    // The first receive returns the five bytes. This second one finds only the reset, so it is
    // canceled and the shutdown follows.
    user.onRecv = [&](ISocket* sock, void*, size_t) { sock->Recv(buffer, sizeof(buffer), true); };
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    s->Connect(peer.Address().c_str(), nullptr);
    RunLoop();
    iomux->SetMainLoopExtension(nullptr);
    delete s;

    // An idle loop wakes for the timer; a spinning one thousands of times.
    EXPECT_GE(windowIterations, 0);
    EXPECT_LT(windowIterations, 20);
    EXPECT_EQ(user.events, (std::vector<std::string>{ "connect", "recv:5", "canceled", "shutdown:1" }));
    EXPECT_EQ(user.received, "hello");
}

// Nothing listens on the free port, so the kernel refuses the connection. The single expected
// event also shows that no connect is reported first.
TEST_F(TcpSocketTest, RefusedConnectIsConnectFailed)
{
    uint16_t port = FreePort();
    SocketUser user;
    ISocket* s = Create(&user);
    // The socket is gone after this callback, so unlike in the other tests there is no delete
    // after the loop.
    user.onShutdown = [&](ISocket* sock, uint32_t) {
        delete sock;  // deleting inside SocketShutdown is allowed
        Stop();
    };
    s->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
    RunLoop();
    EXPECT_EQ(user.events, std::vector<std::string>{ "shutdown:5" });
}

TEST_F(TcpSocketTest, InvalidAddressesGiveAddressInvalid)
{
    struct Case {
        const char* address;
        bool ipv6;
    } cases[] = {
        { "10.0.0.1", false },      { "10.0.0.1:0", false },      { "[::1]:80", false },
        { "300.1.1.1:80", false },  { "1.2.3.4:99999", false },   { "1.2.3.4:80x", false },
        { "1.2.3.4:", false },      { "::1:80", true },           { "[::1]", true },
        { "[::1]:0", true },        { "[1.2.3.4]:80", true },     { "[::1:80", true },
    };
    // Makes 203 characters, far longer than an address can be, to test that length alone is
    // handled as an invalid address.
    std::string tooLong(200, '1');
    tooLong += ":80";
    // The users sit behind pointers because the sockets keep their addresses; stored by value they
    // would move when the vector grows.
    std::vector<std::unique_ptr<SocketUser>> users;
    std::vector<ISocket*> sockets;
    size_t closed = 0;
    // The 12 table entries and the long address make 13. The last index, 12, stands for the long
    // one, which is why the table is read only below count - 1.
    size_t count = sizeof(cases) / sizeof(cases[0]) + 1;
    for (size_t i = 0; i < count; i++) {
        users.emplace_back(new SocketUser);
        // The loop stops after the last of the 13 shutdowns, so a socket that reports nothing
        // keeps it from stopping here.
        users.back()->onShutdown = [&](ISocket*, uint32_t) {
            if (++closed == count) Stop();
        };
        bool ipv6 = i < count - 1 ? cases[i].ipv6 : false;
        sockets.push_back(Create(users.back().get(), ipv6));
        // Nothing is reported from inside the call.
        sockets.back()->Connect(i < count - 1 ? cases[i].address : tooLong.c_str(), nullptr);
        EXPECT_TRUE(users.back()->events.empty());
    }
    RunLoop();
    for (size_t i = 0; i < count; i++) {
        EXPECT_EQ(users[i]->events, std::vector<std::string>{ "shutdown:3" })
            << (i < count - 1 ? cases[i].address : "long address");
        delete sockets[i];
    }
}

TEST_F(TcpSocketTest, BindToPortInUseGivesAddressInUse)
{
    SocketUser firstUser, secondUser;
    ISocket* first = Create(&firstUser);
    ISocket* second = Create(&secondUser);
    // The second bind waits for this result because the port is not known earlier.
    firstUser.onBind = [&](ISocket*, const char*, uint16_t port) {
        second->Bind("127.0.0.1", port);
    };
    secondUser.onShutdown = [&](ISocket*, uint32_t) { first->Shutdown(); };
    firstUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    first->Bind("127.0.0.1:0", 9);  // the port in the text wins
    // Needed for the conflict: Linux lets two sockets with SO_REUSEADDR bind the same port as long
    // as neither of them listens.
    first->Listen();
    RunLoop();
    // The lone shutdown shows that a failed bind gives no bind event before it.
    EXPECT_EQ(secondUser.events, std::vector<std::string>{ "shutdown:11" });
    EXPECT_EQ(firstUser.shutdownReason, SOCKET_SHUTDOWN_NORMAL);
    EXPECT_NE(firstUser.bindPort, 9);
    delete first;
    delete second;
}

TEST_F(TcpSocketTest, ShutdownBeforeOpenOrAfterCloseGivesNoCallback)
{
    SocketUser neverUser, user;
    // CreateSocketInstance makes the socket without opening it, which is the state this half of
    // the test needs.
    ISocket* never = provider->CreateSocketInstance(iomux, &neverUser, log);
    never->Shutdown();
    ISocket* s = Create(&user);
    TimerFn end([&](ITimer*) { Stop(); });
    ITimer endTimer(iomux, &end);
    // Calls Shutdown again from inside the callback, then lets the loop run on for a while, so a
    // second callback would have time to arrive and show in the events.
    user.onShutdown = [&](ISocket* sock, uint32_t) {
        sock->Shutdown();
        endTimer.Start(50);
    };
    s->Shutdown();
    RunLoop();
    EXPECT_TRUE(neverUser.events.empty());
    EXPECT_EQ(user.events, std::vector<std::string>{ "shutdown:0" });
    delete s;
    delete never;
}

// ---------------------------------------------------------------- data paths

// A listener and a connected pair made through it, both on the loop.
class TcpPairTest : public TcpSocketTest {
protected:
    // The users are members because the sockets refer to them until TearDown deletes the sockets.
    SocketUser listenerUser, serverUser, clientUser;
    ISocket* listener = nullptr;
    ISocket* server = nullptr;
    ISocket* client = nullptr;
    // Runs once both ends exist and the listener has closed. It must be set before the loop runs.
    std::function<void()> onPair;

    // Only starts the sequence and returns; the steps happen inside RunLoop. The bind result gives
    // the port for the client's connect, the listen result accepts it, and the accept closes the
    // listener, whose shutdown calls onPair. Pair does not wait for the client's own connect
    // event.
    void Pair()
    {
        listener = Create(&listenerUser);
        client = Create(&clientUser);
        listenerUser.onBind = [&](ISocket*, const char*, uint16_t port) {
            client->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
        };
        listenerUser.onListen = [&](ISocket* l, const char*, uint16_t) { l->Accept(&serverUser); };
        serverUser.onAccept = [&](ISocket* s) {
            server = s;
            listener->Shutdown();
        };
        listenerUser.onShutdown = [&](ISocket*, uint32_t) {
            if (onPair) onPair();
        };
        listener->Bind("127.0.0.1", 0);
        listener->Listen();
    }
    // Runs after the test body's locals are gone, so callbacks that capture them must be finished
    // by then. Deleting a null pointer does nothing, so a test can set server and client to null
    // to leave sockets alone that are still open.
    void TearDown() override
    {
        delete listener;
        delete server;
        delete client;
        TcpSocketTest::TearDown();
    }
};

// The client streams the pattern while the server sends back what it gets. The client regenerates
// the expected bytes from its count of checked bytes, so no copy of the stream is needed for the
// comparison.
TEST_F(TcpPairTest, HundredMegabytesEchoByteForByte)
{
    const uint64_t total = 100ull * 1024 * 1024;
    const size_t chunk = 256 * 1024;
    std::vector<uint8_t> out(chunk), in(chunk), echo(64 * 1024);
    uint64_t sent = 0, checked = 0;
    bool mismatch = false;
    auto sendNext = [&](ISocket* s) {
        if (sent == total) return;
        size_t n = (size_t)std::min<uint64_t>(chunk, total - sent);
        FillPattern(out.data(), n, sent);
        s->Send(out.data(), n);  // the buffer may be reused when Send returns
        sent += n;
    };
    onPair = [&]() {
        server->Recv(echo.data(), echo.size(), true);
        client->Recv(in.data(), in.size(), true);
        sendNext(client);
    };
    // The receive reuses the buffer that was just sent, which is right only because Send is done
    // with the buffer when it returns.
    serverUser.onRecv = [&](ISocket* s, void* buffer, size_t n) {
        s->Send(buffer, n);
        s->Recv(echo.data(), echo.size(), true);
    };
    clientUser.onSend = sendNext;
    clientUser.onRecv = [&](ISocket* s, void* buffer, size_t n) {
        const uint8_t* b = (const uint8_t*)buffer;
        for (size_t i = 0; i < n && !mismatch; i++)
            if (b[i] != PatternByte(checked + i)) mismatch = true;
        // Advances after the comparison, because the loop uses the old value as the stream offset
        // of the first byte in this buffer.
        checked += n;
        // Keeps the client's copy of the received data from growing to 100 MiB.
        clientUser.received.clear();
        if (checked == total || mismatch)
            s->Shutdown();
        else
            s->Recv(in.data(), in.size(), true);
    };
    clientUser.onShutdown = [&](ISocket*, uint32_t) { server->Shutdown(); };
    serverUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    Pair();
    RunLoop(120000);
    EXPECT_FALSE(mismatch);
    EXPECT_EQ(checked, total);
    // 104857600 bytes in chunks of 262144 make 400 sends, with one result for each.
    EXPECT_EQ(clientUser.sendResults, (int)(total / chunk));
    EXPECT_EQ(clientUser.shutdownReason, SOCKET_SHUTDOWN_NORMAL);
}

// Several sends are queued at once while the peer reads slowly, so results must be matched to
// sends by their order. Each result is checked against the bytes the kernel really holds, and the
// stream is compared at the end.
TEST_F(TcpPairTest, OneSendResultPerSendInOrderWithSlowReader)
{
    const int sends = 40;
    const size_t size = 100000;
    std::vector<uint8_t> data(size);
    uint64_t queuedTotal = 0;   // bytes of all Send calls so far
    // Entry k-1 is the stream offset where the k-th send ends, so the third entry is 300000.
    std::vector<uint64_t> sendEnds;
    uint64_t readByPeer = 0;
    bool handedEarly = false;
    int issued = 0;
    std::vector<uint8_t> readBuffer(16384);
    std::string sink;

    auto issue = [&](ISocket* s, int n) {
        for (int i = 0; i < n && issued < sends; i++, issued++) {
            // Overwrites the buffer used by the previous Send, which may still be queued. A socket
            // that kept the pointer instead of the bytes would fail the final comparison.
            FillPattern(data.data(), size, queuedTotal);
            s->Send(data.data(), size);
            queuedTotal += size;
            sendEnds.push_back(queuedTotal);
        }
    };
    TimerFn slowRead([&](ITimer*) { server->Recv(readBuffer.data(), readBuffer.size(), true); });
    ITimer readTimer(iomux, &slowRead);
    onPair = [&]() {
        // Three sends now and two more per result make the backlog grow: after k results 3+2k
        // sends have been issued, until the limit of 40 is reached at the 19th.
        issue(client, 3);
        server->Recv(readBuffer.data(), readBuffer.size(), true);
    };
    serverUser.onRecv = [&](ISocket*, void* b, size_t n) {
        // Collects the stream here because received is cleared on each read.
        sink.append((const char*)b, n);
        readByPeer += n;
        serverUser.received.clear();
        if (readByPeer == (uint64_t)sends * size)
            client->Shutdown();
        else
            readTimer.Start(2);
    };
    clientUser.onSend = [&](ISocket* s) {
        // The k-th result means the first k sends were handed to the system:
        // their bytes are read by the peer or wait in one of the two kernels.
        int k = clientUser.sendResults;
        int outq = 0, inq = 0;
        // The client's unacknowledged bytes are read first and the server's unread ones second.
        // Bytes that move across in between are then counted twice rather than missed, so they
        // cannot raise a false alarm.
        ioctl(FdOf(client), SIOCOUTQ, &outq);
        ioctl(FdOf(server), SIOCINQ, &inq);
        // For the third result the sum must be at least 300000. With 200000 read, 40000 waiting at
        // the server and 50000 at the client it would be 290000, so the result came before its
        // bytes were handed over. The index k-1 is valid because sendResults already counts this
        // result.
        if (readByPeer + (uint64_t)inq + (uint64_t)outq < sendEnds[(size_t)k - 1]) handedEarly = true;
        issue(s, 2);
    };
    clientUser.onShutdown = [&](ISocket*, uint32_t) { server->Shutdown(); };
    serverUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    Pair();
    RunLoop(60000);
    EXPECT_EQ(clientUser.sendResults, sends);
    EXPECT_FALSE(handedEarly);
    ASSERT_EQ(sink.size(), (size_t)sends * size);
    bool same = true;
    for (size_t i = 0; i < sink.size() && same; i++) same = (uint8_t)sink[i] == PatternByte(i);
    EXPECT_TRUE(same);
}

TEST_F(TcpPairTest, ShutdownWaitsForQueuedData)
{
    const size_t size = 4 * 1024 * 1024;
    std::vector<uint8_t> data(size);
    FillPattern(data.data(), size, 0);
    std::vector<uint8_t> readBuffer(65536);
    size_t got = 0;
    TimerFn startReading([&](ITimer*) { server->Recv(readBuffer.data(), readBuffer.size(), true); });
    ITimer readTimer(iomux, &startReading);
    onPair = [&]() {
        client->Send(data.data(), size);
        client->Shutdown();
        client->Send("late", 4);  // dropped: a shutdown is pending
        // Reading starts late so that the 4 MiB cannot all have drained before Shutdown and the
        // late Send are called.
        readTimer.Start(100);
    };
    serverUser.onRecv = [&](ISocket* s, void*, size_t n) {
        got += n;
        serverUser.received.clear();
        s->Recv(readBuffer.data(), readBuffer.size(), true);
    };
    // The loop ends on the server's close, because that is when the last queued byte has been read
    // and the count is final.
    serverUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    Pair();
    RunLoop(30000);
    EXPECT_EQ(clientUser.events, (std::vector<std::string>{ "connect", "send", "shutdown:0" }));
    // Had the late send gone out, four more bytes would have arrived here.
    EXPECT_EQ(got, size);
    EXPECT_EQ(serverUser.shutdownReason, SOCKET_CLOSED_BY_PEER);
}

// A peer that does not read: what the system does not take waits in the
// queue, but only up to its bound; a peer that leaves more unread is closed
// as lost, and the queue goes with the close.
TEST_F(TcpPairTest, PeerThatDoesNotReadIsClosedOverTheQueueBound)
{
    const size_t chunk = 1u << 20;
    std::vector<uint8_t> data(chunk, 0x5a);
    int sends = 0;
    onPair = [&]() {
        // Far more than the system's buffers and the bound together.
        for (; sends < 64 && serverUser.shutdowns == 0; sends++) server->Send(data.data(), data.size());
    };
    serverUser.onShutdown = [&](ISocket*, uint32_t) { client->Shutdown(); };
    clientUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    // Sockets still open cannot be deleted: a failure leaves them be.
    bool gaveUp = false;
    TimerFn giveUp([&](ITimer*) {
        gaveUp = true;
        Stop();
    });
    ITimer giveUpTimer(iomux, &giveUp);
    giveUpTimer.Start(20000);
    Pair();
    RunLoop();
    // Keeps TearDown from deleting sockets that may still be open.
    if (gaveUp) server = client = nullptr;
    EXPECT_EQ(serverUser.shutdowns, 1) << "a peer that never reads kept " << sends << " MiB queued";
    EXPECT_EQ(serverUser.shutdownReason, SOCKET_LOST);
    // Only what the system took is reported sent.
    EXPECT_LT(serverUser.sendResults, 8);
}

// A close that waits for queued data waits only while the peer takes some:
// a peer that takes nothing ends it as lost, and the queue goes with it.
TEST_F(TcpPairTest, CloseGivesUpOnAPeerThatTakesNothing)
{
    // One send is taken whole, whatever its size; the system takes only
    // part of it.
    std::vector<uint8_t> data(32u << 20, 0x5a);
    onPair = [&]() {
        server->Send(data.data(), data.size());
        server->Shutdown();
    };
    // The client does nothing until the server has given up, so its own close cannot be what ends
    // the wait.
    serverUser.onShutdown = [&](ISocket*, uint32_t) { client->Shutdown(); };
    clientUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    bool gaveUp = false;
    TimerFn giveUp([&](ITimer*) {
        gaveUp = true;
        Stop();
    });
    ITimer giveUpTimer(iomux, &giveUp);
    // Shorter than the limit given to RunLoop, so this handler acts first and TearDown finds the
    // pointers cleared.
    giveUpTimer.Start(60000);
    Pair();
    RunLoop(90000);
    if (gaveUp) server = client = nullptr;
    EXPECT_EQ(serverUser.shutdowns, 1);
    EXPECT_EQ(serverUser.shutdownReason, SOCKET_LOST);
    // The one send was never handed over whole, so it must not be reported as sent.
    EXPECT_EQ(serverUser.sendResults, 0);
}

TEST_F(TcpPairTest, UnreadDataComesBeforeTheClose)
{
    char buffer[16];
    onPair = [&]() {
        server->Send("abc", 3);
        server->Shutdown();
    };
    TimerFn lateRead([&](ITimer*) { client->Recv(buffer, 3, false); });
    ITimer readTimer(iomux, &lateRead);
    // The read waits until the server has closed and some time has passed, so both the data and
    // the end are already at the client. The first receive must return the three bytes, and only
    // the next one may meet the end.
    serverUser.onShutdown = [&](ISocket*, uint32_t) { readTimer.Start(100); };
    clientUser.onRecv = [&](ISocket* s, void*, size_t) { s->Recv(buffer, sizeof(buffer), false); };
    clientUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    Pair();
    RunLoop();
    EXPECT_EQ(clientUser.events, (std::vector<std::string>{ "connect", "recv:3", "canceled", "shutdown:1" }));
    EXPECT_EQ(clientUser.received, "abc");
}

TEST_F(TcpPairTest, ZeroLengthRecvCompletesOnTheLoop)
{
    char buffer[1];
    // Is true only while Recv is on the stack, so onRecv can tell a callback made from inside the
    // call from one made by the loop.
    bool insideCall = false;
    onPair = [&]() {
        insideCall = true;
        client->Recv(buffer, 0, false);
        insideCall = false;
    };
    clientUser.onRecv = [&](ISocket*, void*, size_t) {
        EXPECT_FALSE(insideCall);
        client->Shutdown();
        server->Shutdown();
    };
    int closed = 0;
    // Both users get copies of one lambda that share the counter by reference, so the loop stops
    // after the second close, whichever side comes first.
    clientUser.onShutdown = serverUser.onShutdown = [&](ISocket*, uint32_t) {
        if (++closed == 2) Stop();
    };
    Pair();
    RunLoop();
    EXPECT_TRUE(clientUser.Saw("recv:0"));
}

TEST_F(TcpPairTest, QosSetsTrafficClassForVoiceAndVideoOnly)
{
    int tos = -1;
    std::vector<int> seen;
    onPair = [&]() {
        int fd = FdOf(client);
        socklen_t len = sizeof(tos);
        // The expected values are 0 for class 0, 0xb8 for classes 2 and 7, and 0x88 for class 1.
        // The upper six bits are the DSCP code point: 0xb8 carries 46 and 0x88 carries 34. Ending
        // with class 1 shows that a later call replaces an earlier value.
        for (int cls : { 0, 2, 7, 1 }) {
            client->SetQoS(cls);
            getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len);
            seen.push_back(tos);
        }
        client->Shutdown();
        server->Shutdown();
    };
    int closed = 0;
    clientUser.onShutdown = serverUser.onShutdown = [&](ISocket*, uint32_t) {
        if (++closed == 2) Stop();
    };
    Pair();
    RunLoop();
    EXPECT_EQ(seen, (std::vector<int>{ 0, 0xb8, 0xb8, 0x88 }));
}

// With the TCP flag every step is logged and the data is hexdumped.
TEST_F(TcpPairTest, LogLinesNameTheSocketAndTheStep)
{
    TestLog logged(LOG_TCP);
    // Set before Pair, because the sockets are created there.
    log = &logged;
    LogCapture capture;
    char buffer[8];
    onPair = [&]() {
        client->Send("logged!", 7);
        server->Recv(buffer, 7, false);
    };
    serverUser.onRecv = [&](ISocket*, void*, size_t) {
        client->Shutdown();
        server->Shutdown();
    };
    int closed = 0;
    clientUser.onShutdown = serverUser.onShutdown = [&](ISocket*, uint32_t) {
        if (++closed == 2) Stop();
    };
    Pair();
    RunLoop();
    char line[128];
    // The log line holds the low 32 bits of the two pointers, so the expected text cuts them the
    // same way: 0x7f0012345678 becomes 12345678.
    snprintf(line, sizeof(line), "TCPSocket(%08x,%08x)::Send len:7", (unsigned)(uintptr_t)client,
             (unsigned)(uintptr_t)&clientUser);
    EXPECT_TRUE(capture.Has(line)) << line;
    EXPECT_TRUE(capture.Has("::SocketRecvResult len:7"));
    EXPECT_TRUE(capture.Has("::SocketShutdown reason:0"));
    EXPECT_TRUE(capture.Has("::Bind localAddr:127.0.0.1 localPort:0 reuseAddr=1"));
    EXPECT_TRUE(capture.Has("logged!"));  // the hexdump's text column
    // The log object is a local, so the fixture must not keep a pointer to it after the test.
    log = nullptr;
}

TEST_F(TcpSocketTest, AcceptNullRefusesAndTheNextConnectionFollows)
{
    SocketUser listenerUser, connUser;
    ISocket* listener = Create(&listenerUser);
    ISocket* conn = nullptr;
    int raw[2] = { -1, -1 };
    int listens = 0;
    // Both connections are made before the first listen result, so the second one is already
    // waiting when the first is refused.
    listenerUser.onBind = [&](ISocket*, const char*, uint16_t port) {
        for (int& r : raw) {
            r = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a;
            memset(&a, 0, sizeof(a));
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            connect(r, (sockaddr*)&a, sizeof(a));  // completes from the backlog
        }
    };
    listenerUser.onListen = [&](ISocket* l, const char*, uint16_t) {
        // A null user refuses the connection. The listener must then report the next one by
        // itself, with no new Listen call.
        if (++listens == 1)
            l->Accept(nullptr);
        else
            l->Accept(&connUser);
    };
    connUser.onAccept = [&](ISocket* s) {
        conn = s;
        s->Shutdown();
    };
    connUser.onShutdown = [&](ISocket*, uint32_t) { listener->Shutdown(); };
    listenerUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    listener->Bind("127.0.0.1", 0);
    listener->Listen();
    RunLoop();
    EXPECT_EQ(listens, 2);
    // The refused connection is closed: its peer reads the end at once.
    char c;
    // raw[0] connected first, so it is the one that was refused. A result of 0 means an orderly
    // end; a reset would give -1.
    EXPECT_EQ(recv(raw[0], &c, 1, 0), 0);
    for (int r : raw) close(r);
    delete conn;
    delete listener;
}

}  // namespace
