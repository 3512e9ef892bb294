// UDP sockets on a real event loop, against socat and plain kernel sockets.
#include <memory>

#include "network/client_udp_socket.h"
#include "runtime/address_text.h"
#include "tests/network/socket_test_helpers.h"

namespace {

// Drives UDP sockets of both families through the event loop and compares what their callbacks saw
// with what a socat echo or a plain kernel socket sent and got. RawUdp is that plain peer;
// Mapped() and Text() turn addresses into the 16-byte form the sockets take and back into text,
// and FdOf() reaches the descriptor for direct kernel calls. A test sets its callbacks on a
// SocketUser, starts the socket and runs the loop. Where there is traffic, onBind or onConnect
// starts it; onShutdown ends the loop, and the socket is deleted after that.
IPaddr Mapped(const char* dotted)
{
    uint8_t v4[4];
    inet_pton(AF_INET, dotted, v4);
    return IPaddr::FromV4(v4);
}

std::string Text(const uint8_t address[16])
{
    IPaddr a;
    memcpy(a.b, address, 16);
    char text[64];
    ip_address_to_text(text, sizeof(text), &a, 0);
    return text;
}

// The cast crosses from one base of the object to another and so needs a socket that is a
// UIoContext too. The descriptor still belongs to the socket: do not close it.
int FdOf(ISocket* s)
{
    return dynamic_cast<UIoContext*>(s)->fd;
}

// A plain datagram socket on a loopback address standing in for a peer.
struct RawUdp {
    int fd;
    uint16_t port = 0;
    bool v6;
    // A null address means loopback of the chosen family. The port stays 0 from the memset, so the
    // kernel picks a free one.
    explicit RawUdp(bool ipv6 = false, const char* address = nullptr) : v6(ipv6)
    {
        fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage a;
        memset(&a, 0, sizeof(a));
        socklen_t len;
        if (ipv6) {
            sockaddr_in6* s6 = (sockaddr_in6*)&a;
            s6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address ? address : "::1", &s6->sin6_addr);
            len = sizeof(*s6);
        }
        else {
            sockaddr_in* s4 = (sockaddr_in*)&a;
            s4->sin_family = AF_INET;
            inet_pton(AF_INET, address ? address : "127.0.0.1", &s4->sin_addr);
            len = sizeof(*s4);
        }
        bind(fd, (sockaddr*)&a, len);
        getsockname(fd, (sockaddr*)&a, &len);
        port = ipv6 ? ntohs(((sockaddr_in6*)&a)->sin6_port) : ntohs(((sockaddr_in*)&a)->sin_port);
    }
    ~RawUdp() { close(fd); }
    void SendTo(const char* address, uint16_t toPort, const std::string& data) const
    {
        sockaddr_storage a;
        memset(&a, 0, sizeof(a));
        socklen_t len;
        if (v6) {
            sockaddr_in6* s6 = (sockaddr_in6*)&a;
            s6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &s6->sin6_addr);
            s6->sin6_port = htons(toPort);
            len = sizeof(*s6);
        }
        else {
            sockaddr_in* s4 = (sockaddr_in*)&a;
            s4->sin_family = AF_INET;
            inet_pton(AF_INET, address, &s4->sin_addr);
            s4->sin_port = htons(toPort);
            len = sizeof(*s4);
        }
        sendto(fd, data.data(), data.size(), 0, (sockaddr*)&a, len);
    }
    // Does not wait: with nothing there it returns an empty string, just as for an empty datagram.
    // The tests therefore call it from onSend, once the socket has reported the send.
    std::string Receive(uint16_t* fromPort = nullptr) const
    {
        char buf[2048];
        sockaddr_storage from;
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (sockaddr*)&from, &len);
        if (fromPort) *fromPort = v6 ? ntohs(((sockaddr_in6*)&from)->sin6_port) : ntohs(((sockaddr_in*)&from)->sin_port);
        return n < 0 ? std::string() : std::string(buf, (size_t)n);
    }
};

class UdpSocketTest : public ProviderTest<ClientUDPSocketProvider, CreateClientUDPSocketProvider> {
};

// The parameter is true for IPv6.
class UdpEchoTest : public UdpSocketTest, public ::testing::WithParamInterface<bool> {
};

TEST_P(UdpEchoTest, EchoThroughSocat)
{
    if (!HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
    bool ipv6 = GetParam();
    uint16_t port = FreePort(SOCK_DGRAM, ipv6 ? AF_INET6 : AF_INET);
    pid_t peer = Spawn(ipv6 ? "exec socat UDP6-LISTEN:" + std::to_string(port) + ",bind=[::1] PIPE"
                            : "exec socat UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1 PIPE");
    ASSERT_TRUE(WaitForUdp(port)) << "socat did not start";
    IPaddr peerAddress = IPaddr::Zero();
    if (ipv6)
        peerAddress.b[15] = 1;
    else
        peerAddress = Mapped("127.0.0.1");
    uint64_t first, last;
    socket_address_to_halves(peerAddress.b, &first, &last);

    const int datagrams = 20;
    char buffer[1500];
    std::vector<std::string> echoes;
    std::vector<uint16_t> sources;
    std::vector<std::string> sourceTexts;
    SocketUser user;
    ISocket* s = Create(&user, ipv6);
    // One datagram at a time: socat's pipe would join datagrams that wait
    // in it together.
    auto sendNext = [&](ISocket* sock) {
        // The number of echoes so far is the index of the next datagram. Lengths grow from 10
        // bytes for index 0 to 11 + 950 = 961 for index 19, all within the 1500-byte buffer.
        size_t i = echoes.size();
        std::string d = "datagram " + std::to_string(i) + std::string(i * 50, 'x');
        sock->SendTo(d.data(), d.size(), first, last, port);
    };
    user.onBind = [&](ISocket* sock, const char*, uint16_t) {
        sock->Recv(buffer, sizeof(buffer), false);
        sendNext(sock);
    };
    user.onRecvFrom = [&](ISocket* sock, void* b, size_t n, const uint8_t* from, uint16_t fromPort) {
        // Copied first, because the same buffer is lent out again below.
        echoes.emplace_back((const char*)b, n);
        sources.push_back(fromPort);
        sourceTexts.push_back(Text(from));
        // Also lent after the last echo, so that the close finds a buffer to give back; the
        // "canceled" event checked at the end comes from this.
        sock->Recv(buffer, sizeof(buffer), false);
        if ((int)echoes.size() == datagrams)
            sock->Shutdown();
        else
            sendNext(sock);
    };
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    s->Bind(ipv6 ? "::1" : "127.0.0.1", 0);
    RunLoop();
    delete s;
    StopProcess(peer);

    ASSERT_EQ(echoes.size(), (size_t)datagrams);
    for (int i = 0; i < datagrams; i++) {
        EXPECT_EQ(echoes[(size_t)i], "datagram " + std::to_string(i) + std::string((size_t)i * 50, 'x'));
        EXPECT_EQ(sources[(size_t)i], port);
        EXPECT_EQ(sourceTexts[(size_t)i], ipv6 ? "::1" : "127.0.0.1");
    }
    EXPECT_EQ(user.sendResults, datagrams);
    EXPECT_EQ(user.events.back(), "shutdown:0");
    // The buffer lent at the close comes back first.
    EXPECT_EQ(user.events[user.events.size() - 2], "canceled");
}

INSTANTIATE_TEST_SUITE_P(Families, UdpEchoTest, ::testing::Values(false, true));

// The local address of a socket bound to the any address is the destination
// of the last datagram, from the packet information.
TEST_F(UdpSocketTest, DestinationAddressFromPacketInfo)
{
    struct Case {
        bool ipv6;
        const char* destination;
    } cases[] = { { false, "127.0.0.2" }, { false, "127.0.0.1" }, { true, "::1" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        // Each case has a loop and provider of its own, so the close ends this loop through
        // OnShutdown() and not the fixture's through Stop().
        IIoMux* loop = IIoMux::Create(true, 0);
        ClientUDPSocketProvider* own = CreateClientUDPSocketProvider();
        RawUdp peer(c.ipv6);
        SocketUser user;
        ISocket* s = own->CreateSocket(loop, &user, log, c.ipv6, nullptr);
        char buffer[64];
        std::string before, after;
        uint16_t localPort = 0;
        user.onBind = [&](ISocket* sock, const char*, uint16_t port) {
            char text[64] = "";
            sock->GetLocalAddress(text, sizeof(text), &localPort);
            before = text;
            sock->Recv(buffer, sizeof(buffer), false);
            peer.SendTo(c.destination, port, "where did this go");
        };
        user.onRecvFrom = [&](ISocket* sock, void*, size_t, const uint8_t*, uint16_t) {
            char text[64] = "";
            // Asked inside the callback, while this is still the last datagram.
            sock->GetLocalAddress(text, sizeof(text), &localPort);
            after = text;
            sock->Shutdown();
        };
        user.onShutdown = [&](ISocket*, uint32_t) { loop->OnShutdown(); };
        s->Bind(nullptr, 0);
        loop->Run();
        delete s;
        delete own;
        delete loop;
        EXPECT_EQ(before, "::");  // nothing received yet
        EXPECT_EQ(after, c.destination);
        EXPECT_EQ(localPort, user.bindPort);
        EXPECT_EQ(user.received, "where did this go");
    }
}

TEST_F(UdpSocketTest, BindToPortInUseReportsPortZeroAndMayBindAgain)
{
    // Keeps its port until the test ends, so the first bind has to fail.
    RawUdp taken;
    SocketUser user;
    ISocket* s = Create(&user);
    std::vector<uint16_t> ports;
    user.onBind = [&](ISocket* sock, const char*, uint16_t port) {
        ports.push_back(port);
        // Port 0 is how a failed bind is reported; the socket stays open, so it can bind again.
        // ports ends up as 0 and then the port the kernel picked.
        if (port == 0)
            sock->Bind("127.0.0.1", 0);  // again, from inside the callback
        else
            sock->Shutdown();
    };
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    s->Bind("127.0.0.1", taken.port);
    RunLoop();
    delete s;
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0], 0);
    EXPECT_NE(ports[1], 0);
    EXPECT_EQ(user.shutdownReason, SOCKET_SHUTDOWN_NORMAL);
}

TEST_F(UdpSocketTest, ConnectedSocketSendsAndReceivesItsPeer)
{
    RawUdp peer;
    SocketUser user;
    ISocket* s = Create(&user);
    // Smaller than the answer on purpose: of "a datagram longer than the buffer" the first 8
    // bytes, "a datagr", arrive and the rest is lost, as a datagram can be read only once.
    char buffer[8];
    std::string atPeer;
    uint16_t ourPort = 0;
    user.onConnect = [&](ISocket* sock) {
        char text[64];
        sock->GetLocalAddress(text, sizeof(text), &ourPort);
        EXPECT_STREQ(text, "127.0.0.1");
        sock->Send("to peer", 7);
        sock->Recv(buffer, sizeof(buffer), false);
    };
    user.onSend = [&](ISocket*) {
        atPeer = peer.Receive();
        peer.SendTo("127.0.0.1", ourPort, "a datagram longer than the buffer");
    };
    user.onRecv = [&](ISocket* sock, void*, size_t) { sock->Shutdown(); };
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    s->Connect(("127.0.0.1:" + std::to_string(peer.port)).c_str(), "ignored");
    RunLoop();
    delete s;
    EXPECT_EQ(atPeer, "to peer");
    // Cut to the buffer's length.
    EXPECT_EQ(user.events, (std::vector<std::string>{ "connect", "send", "recv:8", "shutdown:0" }));
    EXPECT_EQ(user.received, "a datagr");
}

TEST_F(UdpSocketTest, FailedSendsStillGiveOneResultEach)
{
    SocketUser user;
    ISocket* s = Create(&user);
    user.onBind = [&](ISocket* sock, const char*, uint16_t) {
        sock->Send("nobody", 6);  // not connected: the send fails
        IPaddr mapped = Mapped("127.0.0.1");
        uint64_t first, last;
        socket_address_to_halves(mapped.b, &first, &last);
        // Linux refuses port 0 as a destination, so this send fails too.
        sock->SendTo("port zero", 9, first, last, 0);
    };
    user.onSend = [&](ISocket* sock) {
        // Closing waits for the second result; if a failed send gave none, the loop would not end
        // here.
        if (user.sendResults == 2) sock->Shutdown();
    };
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    s->Bind("127.0.0.1", 0);
    RunLoop();
    delete s;
    EXPECT_EQ(user.events, (std::vector<std::string>{ "bind", "send", "send", "shutdown:0" }));
}

TEST_F(UdpSocketTest, SendToIPv4SocketUsesTheMappedAddress)
{
    TestLog logged(LOG_UDP);
    log = &logged;
    LogCapture capture;
    RawUdp peer;
    SocketUser user;
    ISocket* s = Create(&user);
    uint16_t from = 0;
    std::string got;
    user.onBind = [&](ISocket* sock, const char*, uint16_t) {
        IPaddr mapped = Mapped("127.0.0.1");
        uint64_t first, last;
        socket_address_to_halves(mapped.b, &first, &last);
        sock->SendTo("hi", 2, first, last, peer.port);
    };
    user.onSend = [&](ISocket* sock) {
        got = peer.Receive(&from);
        sock->Shutdown();
    };
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    s->Bind(nullptr, 0);
    RunLoop();
    delete s;
    EXPECT_EQ(got, "hi");
    EXPECT_EQ(from, user.bindPort);
    // The IPv4-mapped destination is logged in dotted form. The source is the any address, so
    // "src-addr:" is followed by "::".
    EXPECT_TRUE(capture.Has("::SendTo len:2 dst-addr:127.0.0.1:" + std::to_string(peer.port) + " src-addr:::"));
    EXPECT_TRUE(capture.Has("::OpenSocketIPv4"));
    // logged ends with the test, so the pointer must not stay behind.
    log = nullptr;
}

// A peer's burst lands while the loop is busy elsewhere: the kernel holds it
// for the socket, where its default buffer (208 KiB) held about a hundred
// full-size datagrams and dropped the rest. Bound and connected sockets of
// both families, the burst read straight off the descriptor in the callback.
struct BurstRow {
    // Becomes part of the test's name, so letters, digits and underscores only.
    const char* name;
    bool ipv6;
    bool connected;
};
const BurstRow BURST_ROWS[] = {
    {"IPv4_bound", false, false},
    {"IPv4_connected", false, true},
    {"IPv6_bound", true, false},
    {"IPv6_connected", true, true},
};

class UdpBurstTest : public UdpSocketTest, public ::testing::WithParamInterface<BurstRow> {
};

TEST_P(UdpBurstTest, BurstWhileTheLoopIsBusyIsHeldWhole)
{
    FILE* f = fopen("/proc/sys/net/core/rmem_max", "r");
    long rmemMax = 0;
    if (f) {
        if (fscanf(f, "%ld", &rmemMax) != 1) rmemMax = 0;
        fclose(f);
    }
    // The kernel caps a requested receive buffer at this limit without an error, so below it the
    // burst could be dropped whatever the socket asked for.
    if (rmemMax < UDPSocket::MEDIA_RECEIVE_BUFFER)
        GTEST_SKIP() << "net.core.rmem_max is " << rmemMax << ", below what media sockets ask for";
    constexpr unsigned DATAGRAMS = 400, SIZE = 1200;   // about 480 KB, a DATA packet's size each
    const BurstRow& row = GetParam();
    const char* loopback = row.ipv6 ? "::1" : "127.0.0.1";
    RawUdp peer(row.ipv6);
    SocketUser user;
    ISocket* s = Create(&user, row.ipv6);
    size_t bytes = 0;
    bool burst = false;
    // Runs inside the callback, so the loop cannot read in between: the whole burst has to fit in
    // the kernel's buffer. Port 0, a failed bind, sends nothing and leaves burst false; the socket
    // is closed all the same, so the test fails instead of hanging.
    auto burstAt = [&](ISocket* sock, uint16_t port) {
        burst = port != 0;
        for (unsigned i = 0; burst && i < DATAGRAMS; i++)
            peer.SendTo(loopback, port, std::string(SIZE, char('a' + i % 26)));
        char buffer[65536];
        // Reads until the kernel has nothing left. No Recv() was called, so this loop is the
        // reader. One lost datagram leaves the sum 1,200 short of 400 * 1,200 = 480,000.
        for (ssize_t n; (n = recv(FdOf(sock), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) bytes += size_t(n);
        sock->Shutdown();
    };
    user.onBind = [&](ISocket* sock, const char*, uint16_t port) { burstAt(sock, port); };
    user.onConnect = [&](ISocket* sock) {
        char text[64];
        uint16_t port = 0;
        sock->GetLocalAddress(text, sizeof(text), &port);
        burstAt(sock, port);
    };
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    // A connected socket takes datagrams from its peer alone, so it connects to the port of the
    // RawUdp that sends the burst.
    if (row.connected)
        s->Connect(((row.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(peer.port)).c_str(), "ignored");
    else
        s->Bind(loopback, 0);
    RunLoop();
    delete s;
    EXPECT_TRUE(burst);
    EXPECT_EQ(bytes, size_t(DATAGRAMS) * SIZE);
}

INSTANTIATE_TEST_SUITE_P(Sockets, UdpBurstTest, ::testing::ValuesIn(BURST_ROWS),
                         [](const ::testing::TestParamInfo<BurstRow>& i) { return std::string(i.param.name); });

TEST_F(UdpSocketTest, TrafficClassStartsAtVoiceAndFollowsEveryClass)
{
    SocketUser user;
    ISocket* v4 = Create(&user);
    ISocket* v6 = Create(&user, true);
    // Asks the kernel for the value in force; -1 is left if it gives none.
    auto tos = [&](ISocket* s, bool ipv6) {
        int value = -1;
        socklen_t len = sizeof(value);
        getsockopt(FdOf(s), ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_TCLASS : IP_TOS, &value, &len);
        return value;
    };
    std::vector<int> seen{ tos(v4, false), tos(v6, true) };
    // 9 is marked like QOS_OTHER. seen holds an IPv4 and an IPv6 value per step: the start and
    // QOS_VOICE give 0xb8, QOS_OTHER and 9 give 0x68, QOS_VIDEO gives 0x88.
    for (int cls : { QOS_OTHER, QOS_VIDEO, QOS_VOICE, 9 }) {
        v4->SetQoS(cls);
        v6->SetQoS(cls);
        seen.push_back(tos(v4, false));
        seen.push_back(tos(v6, true));
    }
    EXPECT_EQ(seen, (std::vector<int>{ 0xb8, 0xb8, 0x68, 0x68, 0x88, 0x88, 0xb8, 0xb8, 0x68, 0x68 }));
    int closed = 0;
    user.onShutdown = [&](ISocket*, uint32_t) {
        if (++closed == 2) Stop();
    };
    v4->Shutdown();
    v6->Shutdown();
    RunLoop();
    delete v4;
    delete v6;
}

TEST_F(UdpSocketTest, InvalidConnectAddressClosesTheSocket)
{
    SocketUser user;
    ISocket* s = Create(&user);
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    // An IPv6 address on a socket made for IPv4: it is refused with reason 3, and no connect event
    // comes first.
    s->Connect("[::1]:5060", nullptr);
    RunLoop();
    delete s;
    EXPECT_EQ(user.events, std::vector<std::string>{ "shutdown:3" });
}

}  // namespace
