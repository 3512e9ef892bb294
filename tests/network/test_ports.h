// Loopback ports for test peers that must be told their port before they
// start (openssl s_server, nginx, socat, the ordalis program ...).
//
// A port that was merely free a moment ago is not good enough when many test
// programs run side by side: the system hands the same number out again, as
// a connection's source port or to a server that binds port 0, and another
// program probing at the same time may pick it too. So a port comes from
// outside the system's ephemeral range (which source ports and port 0 are
// taken from), is locked in a lock file shared by all test programs (one
// byte per port, released by the system when the program ends, even after a
// crash) and is held until the program ends. Nothing else of ours takes it
// meanwhile, so it also serves as a port where nobody listens.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace testports {

// True when nothing holds the port on the loopback address of the family
// (no SO_REUSEADDR: a port with connections still in TIME_WAIT is passed
// over as well). A family the machine lacks counts as free.
inline bool PortFree(uint16_t port, int type, int family)
{
    int s = socket(family, type | SOCK_CLOEXEC, 0);
    if (s < 0) return true;
    int r;
    if (family == AF_INET6) {
        int on = 1;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        sockaddr_in6 a;
        memset(&a, 0, sizeof(a));
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        r = bind(s, (sockaddr*)&a, sizeof(a));
        if (r != 0 && errno == EADDRNOTAVAIL) r = 0;
    }
    else {
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        r = bind(s, (sockaddr*)&a, sizeof(a));
    }
    close(s);
    return r == 0;
}

// The port ranges outside the ephemeral one, above the well-known ports.
inline std::vector<std::pair<uint16_t, uint16_t>> CandidateRanges()
{
    unsigned low = 32768, high = 60999;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%u %u", &low, &high) != 2) low = 32768, high = 60999;
        fclose(f);
    }
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
    const unsigned first = 10000;
    if (low > first + 100) ranges.push_back({ (uint16_t)first, (uint16_t)(low - 1) });
    if (high < 65535 - 100) ranges.push_back({ (uint16_t)(high + 1), (uint16_t)65535 });
    return ranges;
}

struct Reservations {
    std::mutex lock;
    std::set<uint16_t> held;   // by this program
    int fd = -2;               // the shared lock file; -1 when unusable
    std::mt19937 random{ std::random_device{}() };
};

inline Reservations& State()
{
    static Reservations* r = new Reservations;   // lives until the end, like the locks
    return *r;
}

// Locks byte `port` of the shared lock file; false when another program
// holds it.
inline bool LockPort(Reservations& r, uint16_t port)
{
    if (r.fd == -2) {
        r.fd = open("/tmp/ordalis-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (r.fd >= 0) fchmod(r.fd, 0666);
    }
    if (r.fd < 0) return true;
    struct flock l;
    memset(&l, 0, sizeof(l));
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    return fcntl(r.fd, F_SETLK, &l) == 0;
}

inline void UnlockPort(Reservations& r, uint16_t port)
{
    if (r.fd < 0) return;
    struct flock l;
    memset(&l, 0, sizeof(l));
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    fcntl(r.fd, F_SETLK, &l);
}

// A loopback port free for TCP and UDP over IPv4 and IPv6, reserved for
// this program until it ends. 0 when none could be found.
inline uint16_t ReservePort()
{
    Reservations& r = State();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<std::pair<uint16_t, uint16_t>> ranges = CandidateRanges();
    unsigned total = 0;
    for (auto& range : ranges) total += range.second - range.first + 1u;
    for (int attempt = 0; total > 0 && attempt < 2000; attempt++) {
        unsigned pick = std::uniform_int_distribution<unsigned>(0, total - 1)(r.random);
        uint16_t port = 0;
        for (auto& range : ranges) {
            unsigned size = range.second - range.first + 1u;
            if (pick < size) {
                port = (uint16_t)(range.first + pick);
                break;
            }
            pick -= size;
        }
        if (r.held.count(port) || !LockPort(r, port)) continue;
        if (PortFree(port, SOCK_STREAM, AF_INET) && PortFree(port, SOCK_STREAM, AF_INET6) &&
            PortFree(port, SOCK_DGRAM, AF_INET) && PortFree(port, SOCK_DGRAM, AF_INET6)) {
            r.held.insert(port);
            return port;
        }
        UnlockPort(r, port);
    }
    return 0;
}

// A reserved port, or one the system picks when none can be reserved.
inline uint16_t LoopbackPort()
{
    if (uint16_t reserved = ReservePort()) return reserved;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, (sockaddr*)&a, len);
    getsockname(s, (sockaddr*)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

// True when something accepts connections on the loopback port; the probe
// connection is closed at once.
inline bool Connectable(uint16_t port, bool ipv6 = false)
{
    int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r;
    if (ipv6) {
        sockaddr_in6 a;
        memset(&a, 0, sizeof(a));
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        r = connect(s, (sockaddr*)&a, sizeof(a));
    }
    else {
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        r = connect(s, (sockaddr*)&a, sizeof(a));
    }
    close(s);
    return r == 0;
}

}  // namespace testports
