// The 16-byte IP address shared by sockets, address texts, the formatter and
// the packet trace: network byte order, IPv4 held in IPv4-mapped form
// (ten zero bytes, 0xff 0xff, then the four IPv4 bytes).
#pragma once

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "runtime/int_types.h"

struct IPaddr {
    uint8 b[16];

    bool IsV4Mapped() const
    {
        static const uint8 prefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
        return memcmp(b, prefix, sizeof(prefix)) == 0;
    }

    // The all-zero address stands for "no address".
    bool IsZero() const
    {
        for (uint8 x : b)
            if (x) return false;
        return true;
    }

    // The IPv4 bytes of a mapped address (meaningful only when IsV4Mapped()).
    const uint8* V4() const { return b + 12; }

    static IPaddr Zero()
    {
        IPaddr a;
        memset(a.b, 0, sizeof(a.b));
        return a;
    }

    // a.b.c.d given as four bytes in network order.
    static IPaddr FromV4(const uint8 v4[4])
    {
        IPaddr a = Zero();
        a.b[10] = a.b[11] = 0xff;
        memcpy(a.b + 12, v4, 4);
        return a;
    }

    static IPaddr FromV4(uint8 a0, uint8 a1, uint8 a2, uint8 a3)
    {
        const uint8 v4[4] = { a0, a1, a2, a3 };
        return FromV4(v4);
    }

    static IPaddr FromV6(const uint8 v6[16])
    {
        IPaddr a;
        memcpy(a.b, v6, 16);
        return a;
    }

    // Reads an AF_INET or AF_INET6 socket address; port (optional) gets the
    // port in host order. Returns false for any other family or a short length.
    static bool FromSockaddr(const struct sockaddr* sa, socklen_t len, IPaddr* out, uint16* port = nullptr)
    {
        if (!sa || !out) return false;
        if (sa->sa_family == AF_INET && len >= (socklen_t)sizeof(sockaddr_in)) {
            sockaddr_in sin;
            memcpy(&sin, sa, sizeof(sin));
            *out = FromV4((const uint8*)&sin.sin_addr);
            if (port) *port = ntohs(sin.sin_port);
            return true;
        }
        if (sa->sa_family == AF_INET6 && len >= (socklen_t)sizeof(sockaddr_in6)) {
            sockaddr_in6 sin6;
            memcpy(&sin6, sa, sizeof(sin6));
            *out = FromV6(sin6.sin6_addr.s6_addr);
            if (port) *port = ntohs(sin6.sin6_port);
            return true;
        }
        return false;
    }

    // Writes the address with a port (host order). A mapped address becomes
    // AF_INET unless asV6 is set (for dual-stack IPv6 sockets). Returns the
    // length of the socket address written.
    socklen_t ToSockaddr(uint16 port, struct sockaddr_storage* out, bool asV6 = false) const
    {
        memset(out, 0, sizeof(*out));
        if (IsV4Mapped() && !asV6) {
            sockaddr_in sin;
            memset(&sin, 0, sizeof(sin));
            sin.sin_family = AF_INET;
            sin.sin_port = htons(port);
            memcpy(&sin.sin_addr, b + 12, 4);
            memcpy(out, &sin, sizeof(sin));
            return sizeof(sin);
        }
        sockaddr_in6 sin6;
        memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        memcpy(sin6.sin6_addr.s6_addr, b, 16);
        memcpy(out, &sin6, sizeof(sin6));
        return sizeof(sin6);
    }

    bool operator==(const IPaddr& o) const { return memcmp(b, o.b, 16) == 0; }
    bool operator!=(const IPaddr& o) const { return !(*this == o); }
};

static_assert(sizeof(IPaddr) == 16, "IPaddr is exactly 16 bytes");
