// The activity tracker of the client sockets, its platform object and the
// device address lookup.
#include "network/client_sockets.h"
#include "network/client_tcp_socket.h"
#include "network/client_udp_socket.h"
#include "network/ios_sockets.h"
#include "network/network_interfaces.h"
#include "tests/network/socket_test_helpers.h"

namespace {

// What the platform object was told, in order.
std::vector<std::string> platformCalls;
// Set by the factory and cleared when the recording object is deleted, so it may be used only
// while a provider keeps the platform object alive. Tests call TimerExpired through it to play the
// part of the timer.
UClientSockets* platformUser = nullptr;

// Runs no timer of its own: StartActivityTimer just records the request, so the countdown moves on
// only when a test calls TimerExpired. That makes the order of entries independent of real time.
struct RecordingPlatform : IClientSockets {
    explicit RecordingPlatform(UClientSockets* user) { platformUser = user; }
    // The "deleted" entry lets a test see at which point the tracker gives up its platform object.
    ~RecordingPlatform() override
    {
        platformCalls.push_back("deleted");
        platformUser = nullptr;
    }
    void StartActivityTimer(unsigned ms) override { platformCalls.push_back("start:" + std::to_string(ms)); }
    void StopActivityTimer() override { platformCalls.push_back("stop"); }
    void SocketsActive(int active) override { platformCalls.push_back("sockets:" + std::to_string(active)); }
    void CommunicationActive(bool active) override
    {
        platformCalls.push_back(std::string("communication:") + (active ? "1" : "0"));
    }
    void MulticastReceiveActive(int active) override
    {
        platformCalls.push_back("multicast:" + std::to_string(active));
    }
    void TimerExpired() override { platformUser->TimerExpired(); }
};

// Has the signature SetPlatformFactory expects. The mux goes unused because no real timer has to
// be scheduled.
IClientSockets* MakeRecordingPlatform(IIoMux*, UClientSockets* user)
{
    return new RecordingPlatform(user);
}

// Installs the recording factory for the length of one test. The clientSockets state outlives a
// test, so each test must delete its sockets and providers before it ends.
class ClientSocketsTest : public LoopTest {
protected:
    IInstanceLog* log = nullptr;
    void SetUp() override
    {
        LoopTest::SetUp();
        // The list is global and still holds the previous test's entries, which would break the
        // comparisons of whole lists.
        platformCalls.clear();
        ClientSockets::SetPlatformFactory(MakeRecordingPlatform);
    }
    // Puts the default factory back, then checks that the test left both counters at zero and no
    // platform object behind. Anything left over would carry into the next test.
    void TearDown() override
    {
        ClientSockets::SetPlatformFactory(nullptr);
        EXPECT_EQ(clientSockets.providers, 0);
        EXPECT_EQ(clientSockets.udpActive, 0);
        EXPECT_EQ(clientSockets.platform, nullptr);
        LoopTest::TearDown();
    }
};

// The callbacks form a chain: the second successful bind passes its port to sf, the failed bind of
// sf shuts sa down, then sb and sf follow, and the last shutdown stops the loop. The platform
// should hear of activity at the first bind and of its end only when the second bound socket
// closes.
TEST_F(ClientSocketsTest, BoundUdpSocketsAreCountedOnceWhileAnyIsBound)
{
    ClientUDPSocketProvider* provider = CreateClientUDPSocketProvider();
    SocketUser a, b, failing;
    ISocket* sa = provider->CreateSocket(iomux, &a, log, false, nullptr);
    ISocket* sb = provider->CreateSocket(iomux, &b, log, false, nullptr);
    ISocket* sf = provider->CreateSocket(iomux, &failing, log, false, nullptr);
    std::vector<std::string> afterBinds, afterFirstClose;
    int bound = 0;
    auto onBind = [&](ISocket*, const char*, uint16_t port) {
        // Either socket may report first, so the port is taken from whichever bind comes second.
        // The test on port keeps a failed bind, which reports 0, from counting.
        if (port && ++bound == 2) sf->Bind("127.0.0.1", port);  // in use: reported with port 0, not counted
    };
    a.onBind = b.onBind = onBind;
    failing.onBind = [&](ISocket*, const char*, uint16_t) {
        // Copied after two good binds and one failed one. The expected list still has a single
        // communication:1 and sockets:1 pair.
        afterBinds = platformCalls;
        sa->Shutdown();
    };
    a.onShutdown = [&](ISocket*, uint32_t) {
        // At this point sb is still bound, so the list must equal the one taken before sa closed.
        afterFirstClose = platformCalls;
        sb->Shutdown();
    };
    b.onShutdown = [&](ISocket*, uint32_t) { sf->Shutdown(); };
    failing.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    sa->Bind("127.0.0.1", 0);
    sb->Bind("127.0.0.1", 0);
    RunLoop();
    EXPECT_EQ(failing.bindPort, 0);
    EXPECT_EQ(afterBinds, (std::vector<std::string>{ "communication:1", "sockets:1" }));
    EXPECT_EQ(afterFirstClose, afterBinds);
    EXPECT_EQ(platformCalls,
              (std::vector<std::string>{ "communication:1", "sockets:1", "communication:0", "sockets:0" }));
    delete sa;
    delete sb;
    delete sf;
    delete provider;
    EXPECT_EQ(platformCalls.back(), "deleted");
}

// Works in two rounds. The first receive runs with no UDP socket bound and must announce sockets:1
// and later sockets:0. The second runs with one bound, and then only the timer requests may show
// up.
TEST_F(ClientSocketsTest, TcpReceiveKeepsSocketsActiveForThreeTimerSteps)
{
    ClientTCPSocketProvider* tcp = CreateClientTCPSocketProvider();
    ClientUDPSocketProvider* udp = CreateClientUDPSocketProvider();
    SocketUser listenerUser, serverUser, clientUser, udpUser;
    ISocket* listener = tcp->CreateSocket(iomux, &listenerUser, log, false, nullptr);
    ISocket* client = tcp->CreateSocket(iomux, &clientUser, log, false, nullptr);
    ISocket* server = nullptr;
    ISocket* udpSocket = udp->CreateSocket(iomux, &udpUser, log, false, nullptr);
    char buffer[4];
    std::vector<std::string> afterReceive, afterSteps, withUdp;

    listenerUser.onBind = [&](ISocket*, const char*, uint16_t port) {
        client->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
    };
    listenerUser.onListen = [&](ISocket* l, const char*, uint16_t) { l->Accept(&serverUser); };
    serverUser.onAccept = [&](ISocket* s) {
        server = s;
        s->Recv(buffer, 4, false);
    };
    clientUser.onConnect = [&](ISocket* s) { s->Send("data", 4); };
    serverUser.onRecv = [&](ISocket*, void*, size_t) {
        afterReceive = platformCalls;
        // The receive has already started the timer once. Expiries one and two each start it
        // again, and the third announces sockets:0 instead, which gives the three start entries in
        // afterSteps.
        for (int i = 0; i < 3; i++) platformUser->TimerExpired();
        afterSteps = platformCalls;
        // With a UDP socket bound, TCP activity changes are not announced.
        udpSocket->Bind("127.0.0.1", 0);
    };
    udpUser.onBind = [&](ISocket*, const char*, uint16_t) {
        // Drops the first round and what the UDP bind itself announced, so that withUdp shows only
        // what the second TCP receive and its countdown cause.
        platformCalls.clear();
        server->Recv(buffer, 4, false);
        client->Send("more", 4);
    };
    int received = 0;
    // The init-capture copies the earlier handler before the assignment replaces it. Receive one
    // goes to that copy, and receive two runs the countdown again and closes all four sockets.
    serverUser.onRecv = [&, first = serverUser.onRecv](ISocket* s, void* b, size_t n) {
        if (++received == 1) return first(s, b, n);
        for (int i = 0; i < 3; i++) platformUser->TimerExpired();
        withUdp = platformCalls;
        listener->Shutdown();
        client->Shutdown();
        server->Shutdown();
        udpSocket->Shutdown();
    };
    int closed = 0;
    // The four users share one handler, since their shutdowns may arrive in any order. The loop
    // stops at the last of them.
    listenerUser.onShutdown = clientUser.onShutdown = serverUser.onShutdown = udpUser.onShutdown =
        [&](ISocket*, uint32_t) {
            if (++closed == 4) Stop();
        };
    listener->Bind("127.0.0.1", 0);
    listener->Listen();
    RunLoop();
    // An ASSERT rather than an EXPECT, because the next lines index the vector and must not run on
    // a shorter one.
    ASSERT_GE(afterReceive.size(), 2u);
    EXPECT_EQ(afterReceive[0], "sockets:1");
    EXPECT_EQ(afterReceive[1], "start:1000");
    // Later receives within the countdown announce nothing new.
    EXPECT_EQ(afterReceive.size(), 2u);
    EXPECT_EQ(afterSteps, (std::vector<std::string>{ "sockets:1", "start:1000", "start:1000", "start:1000",
                                                     "sockets:0" }));
    // The countdown still asks for the timer three times, but neither sockets:1 nor sockets:0
    // appears while UDP is bound.
    EXPECT_EQ(withUdp, (std::vector<std::string>{ "start:1000", "start:1000", "start:1000" }));
    delete listener;
    delete client;
    delete server;
    delete udpSocket;
    delete tcp;
    EXPECT_NE(platformCalls.back(), "deleted");  // the UDP provider still holds it
    delete udp;
    EXPECT_EQ(platformCalls.back(), "deleted");
}

// The platform object of this platform: a real timer, log lines.
TEST(IosSocketsTest, ActivityTimerExpiresIntoTheUser)
{
    // Counts expiries and ends the loop at the first one, so Run returns as soon as the timer has
    // worked.
    struct User : UClientSockets {
        IIoMux* iomux;
        int expired = 0;
        void TimerExpired() override
        {
            expired++;
            iomux->OnShutdown();
        }
    } user;
    IIoMux* iomux = IIoMux::Create(true, 0);
    user.iomux = iomux;
    IClientSockets* platform = CreateIosSockets(iomux, &user);
    // Must exist before the platform calls below, as their log lines are what the test looks for.
    LogCapture capture;
    platform->StartActivityTimer(10);
    platform->SocketsActive(1);
    platform->MulticastReceiveActive(0);
    iomux->Run();
    EXPECT_EQ(user.expired, 1);
    EXPECT_TRUE(capture.Has("Sockets active 1"));
    EXPECT_TRUE(capture.Has("Multicast receive active 0"));
    // Armed and stopped with the loop no longer running, so this covers stopping a pending timer,
    // not its expiry.
    platform->StartActivityTimer(10);
    platform->StopActivityTimer();
    delete platform;  // cancels the timer
    // Deleted after the platform object, whose destruction still has to cancel a timer on this
    // mux.
    delete iomux;
}

TEST(IosSocketsTest, DeviceAddressFromTheConfiguredInterfaces)
{
    // The expected address is in network byte order. The rows cover a usable primary, a fallback
    // to the secondary, and neither name existing, which gives 0.
    struct Case {
        const char* primary;
        const char* secondary;
        uint32_t expected;
    } cases[] = {
        { "lo", nullptr, htonl(INADDR_LOOPBACK) },
        { "no-such0", "lo", htonl(INADDR_LOOPBACK) },
        { "no-such0", "no-such1", 0 },
    };
    for (const Case& c : cases) {
        NetworkInterfaces::Configure(c.primary, c.secondary);
        EXPECT_EQ(ios_sockets_get_ip_address(), c.expected) << c.primary << " " << (c.secondary ? c.secondary : "");
    }
    // The configuration is static and would otherwise stay in force for later tests.
    NetworkInterfaces::Configure(nullptr, nullptr);
}

}  // namespace
