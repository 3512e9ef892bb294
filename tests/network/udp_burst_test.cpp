// Bursts through the UDP socket against plain kernel sockets: what one loop
// turn sends arrives at a plain recvfrom() peer as the same datagrams in the
// same order, whichever way the kernel was handed them, and what a peer sends
// back to back (one by one, or segmented by its kernel) comes up datagram by
// datagram with its source.
#include <netinet/udp.h>
#include <poll.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "network/client_udp_socket.h"
#include "tests/network/socket_test_helpers.h"

namespace {

// A plain datagram socket standing in for a peer: no coalescing asked for,
// so the kernel hands it every datagram on its own.
struct PlainPeer {
    int fd = -1;
    uint16_t port = 0;
    bool v6;
    explicit PlainPeer(bool ipv6) : v6(ipv6)
    {
        fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_storage a = Address(0);
        bind(fd, (sockaddr*)&a, Length());
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr*)&a, &len);
        port = ntohs(v6 ? ((sockaddr_in6*)&a)->sin6_port : ((sockaddr_in*)&a)->sin_port);
    }
    ~PlainPeer() { close(fd); }
    sockaddr_storage Address(uint16_t p) const
    {
        sockaddr_storage a;
        memset(&a, 0, sizeof(a));
        if (v6) {
            sockaddr_in6* s6 = (sockaddr_in6*)&a;
            s6->sin6_family = AF_INET6;
            s6->sin6_addr = in6addr_loopback;
            s6->sin6_port = htons(p);
        }
        else {
            sockaddr_in* s4 = (sockaddr_in*)&a;
            s4->sin_family = AF_INET;
            s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            s4->sin_port = htons(p);
        }
        return a;
    }
    socklen_t Length() const { return v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
    // The 16-byte address of this peer, as the socket takes it.
    void Halves(uint64_t* first, uint64_t* last) const
    {
        IPaddr a = IPaddr::Zero();
        if (v6)
            a.b[15] = 1;
        else {
            const uint8_t lo[4] = { 127, 0, 0, 1 };
            a = IPaddr::FromV4(lo);
        }
        socket_address_to_halves(a.b, first, last);
    }
    // Up to want datagrams, waiting at most timeoutMs for each.
    std::vector<std::string> Receive(size_t want, int timeoutMs = 10000) const
    {
        std::vector<std::string> got;
        std::vector<char> buf(70000);
        while (got.size() < want) {
            pollfd p = { fd, POLLIN, 0 };
            if (poll(&p, 1, timeoutMs) <= 0) break;
            ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) continue;
            got.emplace_back(buf.data(), (size_t)n);
        }
        return got;
    }
    void Send(uint16_t to, const std::string& d) const
    {
        sockaddr_storage a = Address(to);
        sendto(fd, d.data(), d.size(), 0, (sockaddr*)&a, Length());
    }
    // The datagrams of one run in one segmented send: the kernel cuts them.
    bool SendSegmented(uint16_t to, const std::vector<std::string>& run) const
    {
        std::string all;
        for (const std::string& d : run) all += d;
        sockaddr_storage a = Address(to);
        iovec iov = { (void*)all.data(), all.size() };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr m = {};
        m.msg_name = &a;
        m.msg_namelen = Length();
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t size = (uint16_t)run[0].size();
        memcpy(CMSG_DATA(c), &size, sizeof(size));
        return sendmsg(fd, &m, 0) == (ssize_t)all.size();
    }
};

// A datagram that tells its place: its index in every byte, shifted by the
// byte's position, so that a swap, a cut or a join shows.
std::string Datagram(size_t index, size_t length)
{
    std::string d(length, '\0');
    for (size_t i = 0; i < length; i++) d[i] = (char)(index * 7 + i);
    return d;
}

// Sizes of a burst: runs of equal sizes (one longer than the 64 segments a
// segmented send takes, and longer than its 64 KiB), shorter last ones, an
// empty datagram, single ones, sizes up to 1,500.
std::vector<size_t> BurstSizes()
{
    std::vector<size_t> sizes;
    for (int i = 0; i < 70; i++) sizes.push_back(1200);
    sizes.push_back(700);
    for (int i = 0; i < 5; i++) sizes.push_back(1500);
    for (int i = 0; i < 3; i++) sizes.push_back(1);
    sizes.push_back(0);
    for (int i = 0; i < 10; i++) sizes.push_back(300);
    sizes.push_back(1400);
    for (int i = 0; i < 6; i++) sizes.push_back(i % 2 ? 200 : 100);
    for (int i = 0; i < 3; i++) sizes.push_back(1472);
    sizes.push_back(1471);
    return sizes;
}

struct Scenario {
    const char* name;
    bool ipv6;
    // The best path the socket may use (PATH_SEGMENTS: no limit).
    UdpBurstSender::Path limit;
    // Shell commands to run in a network namespace of its own first (null:
    // none, on the machine's loopback).
    const char* setup;
    UdpBurstSender::Path pathAfter;
};

// One burst out to two plain peers (interleaved), one burst in from one of
// them; "" or what went wrong.
std::string RoundTrip(const Scenario& c)
{
    std::string failures;
    IIoMux* iomux = IIoMux::Create(true, 0);
    LoopGuard guard(iomux, &failures, 60000);
    ClientUDPSocketProvider* provider = CreateClientUDPSocketProvider();
    PlainPeer a(c.ipv6), b(c.ipv6);
    SocketUser user;
    ISocket* s = provider->CreateSocket(iomux, &user, nullptr, c.ipv6, nullptr);
    UDPSocket* udp = dynamic_cast<UDPSocket*>(s);
    udp->LimitSendPath(c.limit);

    // Out: every fourth datagram of the burst goes to b, the rest to a.
    const std::vector<size_t> sizes = BurstSizes();
    std::vector<std::string> toA, toB;
    // In: from a, one by one and then one run segmented by its kernel.
    std::vector<std::string> in;
    for (size_t i = 0; i < 80; i++) in.push_back(Datagram(1000 + i, i < 66 ? 1000 : 40 + i));
    std::vector<std::string> segmented;
    for (size_t i = 0; i < 20; i++) segmented.push_back(Datagram(2000 + i, i < 19 ? 1100 : 500));
    std::vector<std::string> received;
    std::vector<uint16_t> sources;
    std::vector<std::string> gotA, gotB;
    bool peerSegmented = false;
    uint16_t ourPort = 0;
    char buffer[2048];

    user.onBind = [&](ISocket* sock, const char*, uint16_t port) {
        ourPort = port;
        sock->Recv(buffer, sizeof(buffer), false);
        uint64_t first, last;
        a.Halves(&first, &last);
        for (size_t i = 0; i < sizes.size(); i++) {
            std::string d = Datagram(i, sizes[i]);
            bool second = i % 4 == 3;
            (second ? toB : toA).push_back(d);
            sock->SendTo(d.data(), d.size(), first, last, second ? b.port : a.port);
        }
    };
    user.onSend = [&](ISocket*) {
        if ((size_t)user.sendResults != sizes.size()) return;
        gotA = a.Receive(toA.size());
        gotB = b.Receive(toB.size());
        for (const std::string& d : in) a.Send(ourPort, d);
        peerSegmented = a.SendSegmented(ourPort, segmented);
        if (!peerSegmented)
            for (const std::string& d : segmented) a.Send(ourPort, d);
    };
    user.onRecvFrom = [&](ISocket* sock, void* data, size_t n, const uint8_t*, uint16_t fromPort) {
        received.emplace_back((const char*)data, n);
        sources.push_back(fromPort);
        if (received.size() == in.size() + segmented.size())
            sock->Shutdown();
        else
            sock->Recv(buffer, sizeof(buffer), false);
    };
    user.onShutdown = [&](ISocket*, uint32_t) { iomux->OnShutdown(); };
    s->Bind(c.ipv6 ? "::1" : "127.0.0.1", 0);
    iomux->Run();

    CHILD_EXPECT(gotA == toA, "peer a got " + std::to_string(gotA.size()) + " of " + std::to_string(toA.size())
                                  + " datagrams, or not the same ones in the same order");
    CHILD_EXPECT(gotB == toB, "peer b got " + std::to_string(gotB.size()) + " of " + std::to_string(toB.size())
                                  + " datagrams, or not the same ones in the same order");
    CHILD_EXPECT(user.sendResults == (int)sizes.size(), "one send result per datagram");
    std::vector<std::string> wantIn = in;
    wantIn.insert(wantIn.end(), segmented.begin(), segmented.end());
    CHILD_EXPECT(received == wantIn, "received " + std::to_string(received.size()) + " of "
                                         + std::to_string(wantIn.size()) + " datagrams, or not whole, or not in order");
    bool fromA = !sources.empty();
    for (uint16_t p : sources) fromA = fromA && p == a.port;
    CHILD_EXPECT(fromA, "every datagram from peer a's port");
    CHILD_EXPECT(peerSegmented || c.setup, "the peer's kernel refused a segmented send");
    CHILD_EXPECT(udp->SendPath() == c.pathAfter,
                 "send path " + std::to_string(udp->SendPath()) + ", want " + std::to_string(c.pathAfter));
    if (guard.fired) return failures;
    delete s;
    delete provider;
    guard.timer.Cancel();
    delete iomux;
    return failures;
}

const Scenario SCENARIOS[] = {
    { "segmented", false, UdpBurstSender::PATH_SEGMENTS, nullptr, UdpBurstSender::PATH_SEGMENTS },
    { "segmented-ipv6", true, UdpBurstSender::PATH_SEGMENTS, nullptr, UdpBurstSender::PATH_SEGMENTS },
    { "batch", false, UdpBurstSender::PATH_BATCH, nullptr, UdpBurstSender::PATH_BATCH },
    { "single", false, UdpBurstSender::PATH_SINGLE, nullptr, UdpBurstSender::PATH_SINGLE },
    { "single-ipv6", true, UdpBurstSender::PATH_SINGLE, nullptr, UdpBurstSender::PATH_SINGLE },
    // A route whose MTU is below the larger datagrams: the kernel refuses to
    // segment them and fragments each sent on its own, as it always did.
    { "route-refuses-segments", false, UdpBurstSender::PATH_SEGMENTS, "ip link set lo mtu 1280",
      UdpBurstSender::PATH_BATCH },
    { "route-refuses-segments-ipv6", true, UdpBurstSender::PATH_SEGMENTS, "ip link set lo mtu 1280",
      UdpBurstSender::PATH_BATCH },
};

void PrintTo(const Scenario& c, std::ostream* os)
{
    *os << c.name;
}

// Packets a device of this namespace has sent, from /proc/net/dev.
uint64_t PacketsSent(const std::string& device)
{
    std::ifstream in("/proc/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != device) continue;
        std::istringstream fields(line.substr(colon + 1));
        uint64_t v[10] = {};
        for (uint64_t& f : v) fields >> f;
        return v[9];
    }
    return 0;
}

// A socket buffer that fills in the middle of a burst (a slow queue in front
// of the device, the smallest buffer the kernel allows): what the kernel does
// not take stays queued and goes once the socket is writable, every datagram
// with its own result, none lost.
TEST(UdpBurstBackPressureTest, FullSocketBufferKeepsTheRestQueued)
{
    NAMESPACE_RESULT(RunInNetworkNamespace([]() -> std::string {
        // The peer's address answers for itself (a fixed neighbour entry);
        // what reaches the far end of the pair is dropped there, counted
        // here as sent.
        if (system("echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 && "
                   "ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && "
                   "ip link set v1 up && ip link set v0 up && "
                   "ip neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev v0 nud permanent && "
                   "tc qdisc add dev v0 root tbf rate 4mbit burst 2kb limit 4mb")
            != 0)
            return "SKIP: cannot set up a device pair with a slow queue";
        std::string failures;
        IIoMux* iomux = IIoMux::Create(true, 0);
        LoopGuard guard(iomux, &failures, 60000);
        ClientUDPSocketProvider* provider = CreateClientUDPSocketProvider();
        SocketUser user;
        ISocket* s = provider->CreateSocket(iomux, &user, nullptr, false, nullptr);
        int small = 1;
        setsockopt(dynamic_cast<UIoContext*>(s)->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        const size_t count = 300;
        const uint64_t before = PacketsSent("v0");
        uint64_t sent = 0;
        user.onBind = [&](ISocket* sock, const char*, uint16_t) {
            const uint8_t peer[4] = { 10, 77, 0, 2 };
            IPaddr a = IPaddr::FromV4(peer);
            uint64_t first, last;
            socket_address_to_halves(a.b, &first, &last);
            for (size_t i = 0; i < count; i++) {
                std::string d = Datagram(i, 1200);
                sock->SendTo(d.data(), d.size(), first, last, 9);
            }
        };
        user.onSend = [&](ISocket* sock) {
            if ((size_t)user.sendResults != count) return;
            // Handed to the kernel; the queue in front of the device sends
            // them at its pace.
            for (int waited = 0; waited < 10000 && PacketsSent("v0") - before < count; waited += 10) usleep(10000);
            sent = PacketsSent("v0") - before;
            sock->Shutdown();
        };
        user.onShutdown = [&](ISocket*, uint32_t) { iomux->OnShutdown(); };
        s->Bind(nullptr, 0);
        iomux->Run();
        CHILD_EXPECT(user.sendResults == (int)count, "one send result per datagram");
        CHILD_EXPECT(sent == count, "the device sent " + std::to_string(sent) + " of " + std::to_string(count));
        if (guard.fired) return failures;
        delete s;
        delete provider;
        guard.timer.Cancel();
        delete iomux;
        return failures;
    }));
}

class UdpBurstTest : public ::testing::TestWithParam<Scenario> { };

TEST_P(UdpBurstTest, SameDatagramsInSameOrderBothWays)
{
    const Scenario& c = GetParam();
    if (!c.setup) {
        EXPECT_EQ(RoundTrip(c), "");
        return;
    }
    NAMESPACE_RESULT(RunInNetworkNamespace([&c]() -> std::string {
        if (system(c.setup) != 0) return std::string("SKIP: ") + c.setup + " failed";
        return RoundTrip(c);
    }));
}

INSTANTIATE_TEST_SUITE_P(Paths, UdpBurstTest, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

}  // namespace
