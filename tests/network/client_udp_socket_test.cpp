// The client UDP provider: re-binding after the application returns to the
// foreground, with group memberships and traffic class renewed.
#include "network/client_sockets.h"
#include "network/client_udp_socket.h"
#include "tests/network/socket_test_helpers.h"

namespace {

int FdOf(ISocket* s)
{
    // A pointer cast to a class the object does not have gives null, which would be dereferenced
    // here, so pass only sockets that also derive from UIoContext. The value is the descriptor of
    // this moment; ask again after a re-bind rather than keeping an old one.
    return dynamic_cast<UIoContext*>(s)->fd;
}

// A socket the provider did not create, so it stays open when the provider shuts its own down. The
// caller closes it.
int RawUdpSocket()
{
    return socket(AF_INET, SOCK_DGRAM, 0);
}

// Takes the address as dotted text and the port in host order. An unbound fd gets a local port
// from the kernel with this first send.
void RawSendTo(int fd, const char* address, uint16_t port, const std::string& data)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    sendto(fd, data.data(), data.size(), 0, (sockaddr*)&a, sizeof(a));
}

class ClientUdpTest : public ProviderTest<ClientUDPSocketProvider, CreateClientUDPSocketProvider> {
};

TEST_F(ClientUdpTest, BoundAndConnectedSocketsKeepPortPeerAndTrafficClass)
{
    int peer = RawUdpSocket();
    sockaddr_in pa;
    memset(&pa, 0, sizeof(pa));
    pa.sin_family = AF_INET;
    pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the memset, so the kernel picks a free one; getsockname then
    // reads it back for the connect below.
    bind(peer, (sockaddr*)&pa, sizeof(pa));
    socklen_t len = sizeof(pa);
    getsockname(peer, (sockaddr*)&pa, &len);
    uint16_t peerPort = ntohs(pa.sin_port);

    SocketUser boundUser, connectedUser;
    ISocket* bound = provider->CreateSocket(iomux, &boundUser, nullptr, false, nullptr);
    ISocket* connected = provider->CreateSocket(iomux, &connectedUser, nullptr, false, nullptr);
    char buffer[64], buffer2[64];
    uint16_t portAfter = 0;
    int tosAfter = 0;
    int fdBefore = -1;
    std::string atPeer;
    int ready = 0;
    // Bind and connect may complete in either order. Whichever callback comes second runs the
    // whole re-bind, so both sockets are open and have a receive pending by then.
    auto bothReady = [&]() {
        if (++ready < 2) return;
        fdBefore = FdOf(bound);
        // The re-bind is complete when RebindSockets returns: the address and the option are read
        // straight afterwards, without going back to the loop.
        provider->ShutdownSockets();
        provider->RebindSockets();
        char text[64];
        bound->GetLocalAddress(text, sizeof(text), &portAfter);
        socklen_t l = sizeof(tosAfter);
        // Asks the kernel about the current descriptor, so a class merely remembered by the socket
        // object would not pass.
        getsockopt(FdOf(bound), IPPROTO_IP, IP_TOS, &tosAfter, &l);
        // Both still work: the bound one receives on its port, the
        // connected one still sends to its peer.
        int sender = RawUdpSocket();
        // No new receive is posted after the re-bind. The datagram has to complete the one posted
        // in onBind.
        RawSendTo(sender, "127.0.0.1", boundUser.bindPort, "still here");
        close(sender);
        connected->Send("to the same peer", 16);
    };
    boundUser.onBind = [&](ISocket* s, const char*, uint16_t) {
        // Set once, before the re-bind, and not repeated by the test. 0x88 in the traffic class
        // byte is DSCP 34 shifted left by two bits.
        s->SetQoS(QOS_VIDEO);
        s->Recv(buffer, sizeof(buffer), false);
        bothReady();
    };
    connectedUser.onConnect = [&](ISocket* s) {
        s->Recv(buffer2, sizeof(buffer2), false);
        bothReady();
    };
    connectedUser.onSend = [&](ISocket*) {
        char b[64];
        // This recv blocks the loop's thread, which works because the send has already completed
        // and loopback has queued the datagram at the peer.
        ssize_t n = recv(peer, b, sizeof(b), 0);
        atPeer.assign(b, n > 0 ? (size_t)n : 0);
        // The receive posted in onConnect is still pending, so this shutdown ends it first; that
        // is the "canceled" event checked below.
        connected->Shutdown();
    };
    boundUser.onRecvFrom = [&](ISocket* s, void*, size_t, const uint8_t*, uint16_t) { s->Shutdown(); };
    int closed = 0;
    boundUser.onShutdown = connectedUser.onShutdown = [&](ISocket*, uint32_t) {
        // The loop ends only after both sockets have reported their shutdown, so they can be
        // deleted once RunLoop returns.
        if (++closed == 2) Stop();
    };
    bound->Bind("127.0.0.1", 0);
    connected->Connect(("127.0.0.1:" + std::to_string(peerPort)).c_str(), nullptr);
    RunLoop();
    close(peer);
    // Still -1 if the second callback never came, in which case the checks below would have tested
    // nothing.
    EXPECT_NE(fdBefore, -1);
    EXPECT_EQ(portAfter, boundUser.bindPort);
    EXPECT_EQ(tosAfter, 0x88);
    EXPECT_EQ(boundUser.received, "still here");
    EXPECT_EQ(atPeer, "to the same peer");
    // Nothing about the re-bind reaches the users.
    EXPECT_EQ(boundUser.events, (std::vector<std::string>{ "bind", "recvfrom:10", "shutdown:0" }));
    EXPECT_EQ(connectedUser.events, (std::vector<std::string>{ "connect", "send", "canceled", "shutdown:0" }));
    delete bound;
    delete connected;
}

// Another socket takes the port between shutdown and re-bind, so the provider cannot get it back.
TEST_F(ClientUdpTest, RebindThatFailsIsReported)
{
    SocketUser user;
    ISocket* s = provider->CreateSocket(iomux, &user, nullptr, false, nullptr);
    int squatter = -1;
    user.onBind = [&](ISocket*, const char*, uint16_t port) {
        // The port must be released here, or the bind of the other socket below would fail.
        provider->ShutdownSockets();
        // Kept open until the loop has ended, so the port stays taken for as long as the provider
        // could try it.
        squatter = RawUdpSocket();
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(bind(squatter, (sockaddr*)&a, sizeof(a)), 0);
        provider->RebindSockets();
    };
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    s->Bind("127.0.0.1", 0);
    RunLoop();
    close(squatter);
    // The failure arrives as a shutdown with a nonzero reason, and no second "bind" comes before
    // it.
    EXPECT_EQ(user.events, (std::vector<std::string>{ "bind", "shutdown:11" }));
    // Checked before the delete: the failed re-bind itself must take the socket out of the count.
    EXPECT_EQ(clientSockets.udpActive, 0);
    delete s;
}

// Multicast stays on the loopback interface of a namespace of the test's own.
TEST(ClientUdpMulticastTest, MembershipsAreRenewedAfterRebind)
{
    // The body reports through the returned string instead of the gtest macros: failures are
    // collected as text, and an empty string means none.
    NAMESPACE_RESULT(RunInNetworkNamespace([]() -> std::string {
        // Without these routes the kernel has no interface to choose for joining or sending to a
        // group in the new namespace.
        if (system("ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
                   "ip -6 route add ff00::/8 dev lo") != 0)
            return "SKIP: cannot route multicast over lo in the namespace";
        std::string failures;
        IIoMux* iomux = IIoMux::Create(true, 0);
        LoopGuard guard(iomux, &failures);
        ClientUDPSocketProvider* provider = CreateClientUDPSocketProvider();
        SocketUser v4User, v6User;
        ISocket* v4 = provider->CreateSocket(iomux, &v4User, nullptr, false, nullptr);
        ISocket* v6 = provider->CreateSocket(iomux, &v6User, nullptr, true, nullptr);
        // Both sockets use this port: the IPv4 one takes it from its address text, the IPv6 one
        // from the second argument of Bind.
        uint16_t port = FreePort(SOCK_DGRAM);
        char buffer[64];
        std::string igmpBefore, igmp6Before, igmpAfter, igmp6After;
        int multicastCounted = 0;
        int bound = 0;
        auto bothBound = [&]() {
            if (++bound < 2) return;
            multicastCounted = clientSockets.multicastActive;
            // This file shows the memberships of the reader's own network namespace, so groups
            // joined elsewhere on the machine cannot appear.
            igmpBefore = ReadFile("/proc/net/igmp");
            igmp6Before = ReadFile("/proc/net/igmp6");
            provider->ShutdownSockets();
            provider->RebindSockets();
            igmpAfter = ReadFile("/proc/net/igmp");
            igmp6After = ReadFile("/proc/net/igmp6");
            int sender = RawUdpSocket();
            // Sent only after the re-bind, so its arrival shows that the new socket is in the
            // group.
            RawSendTo(sender, "239.1.2.3", port, "to the group");
            close(sender);
        };
        v4User.onBind = [&](ISocket* s, const char*, uint16_t p) {
            if (p != port) failures += "IPv4 group bind gave port " + std::to_string(p) + "; ";
            s->Recv(buffer, sizeof(buffer), false);
            bothBound();
        };
        v6User.onBind = [&](ISocket*, const char*, uint16_t p) {
            if (p == 0) failures += "IPv6 group bind failed; ";
            bothBound();
        };
        v4User.onRecvFrom = [&](ISocket*, void*, size_t, const uint8_t*, uint16_t) {
            // Only the IPv4 socket receives; its datagram closes both sockets. The IPv6 side is
            // judged by the kernel's list alone.
            v4->Shutdown();
            v6->Shutdown();
        };
        int closed = 0;
        v4User.onShutdown = v6User.onShutdown = [&](ISocket*, uint32_t) {
            if (++closed == 2) iomux->OnShutdown();
        };
        v4->Bind(("239.1.2.3:" + std::to_string(port)).c_str(), 0);
        v6->Bind("[ff02::1:3]", port);
        iomux->Run();
        // 239.1.2.3 as the kernel lists it, and ff02::1:3.
        const char* group4 = "030201EF";
        const char* group6 = "ff020000000000000000000000010003";
        CHILD_EXPECT(multicastCounted == 2, "multicast receivers counted: " + std::to_string(multicastCounted));
        // The kernel prints the four address bytes in reverse here: EF 01 02 03 becomes 030201EF.
        CHILD_EXPECT(igmpBefore.find(group4) != std::string::npos, "not a member of 239.1.2.3");
        CHILD_EXPECT(igmpAfter.find(group4) != std::string::npos, "IPv4 membership not renewed");
        CHILD_EXPECT(igmp6Before.find(group6) != std::string::npos, "not a member of ff02::1:3");
        CHILD_EXPECT(igmp6After.find(group6) != std::string::npos, "IPv6 membership not renewed");
        CHILD_EXPECT(v4User.received == "to the group", "group datagram not received after the re-bind");
        CHILD_EXPECT(v4User.shutdownReason == 0 && v6User.shutdownReason == 0, "a socket closed with a reason");
        CHILD_EXPECT(clientSockets.multicastActive == 0, "multicast receivers left counted");
        // When the guard ended the loop, the sockets may not have finished closing, so nothing is
        // deleted on this path.
        if (guard.fired) return failures;
        delete v4;
        delete v6;
        delete provider;
        // The guard's timer belongs to this iomux and has to be cancelled before the iomux is
        // deleted.
        guard.timer.Cancel();
        delete iomux;
        return failures;
    }));
}

}  // namespace
