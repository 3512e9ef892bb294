/*
 * Converts between address texts and socket addresses, and prepares and connects descriptors for
 * the socket classes. The connect and bind parsers split a text into host and port, then let
 * inet_pton judge the host, so it must be a numeric address, not a name. Failures return false and
 * leave the descriptor open for the caller to deal with. The guard functions at the end keep a
 * stack of running methods, linked through a head pointer that the guards share by reference.
 */
#include "network/socket_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "network/socket.h"

namespace {

bool ParsePort(const char* text, uint16_t* port)
{
    if (!*text) return false;
    unsigned long value = 0;
    int digits = 0;
    for (const char* p = text; *p; p++) {
        // Signs and spaces fail here, and so does a sixth digit, even a leading zero: "000080" is
        // refused. Five digits keep value at 99999 or less, so it cannot overflow before the range
        // check.
        if (*p < '0' || *p > '9' || ++digits > 5) return false;
        value = value * 10 + (unsigned long)(*p - '0');
    }
    if (value > 0xffff) return false;
    *port = (uint16_t)value;
    return true;
}

bool CopyHost(const char* from, size_t length, SocketAddressText* out)
{
    // A host of 127 characters still leaves room for the terminator; a longer one is refused, not
    // cut short.
    if (length >= sizeof(out->host)) return false;
    memcpy(out->host, from, length);
    out->host[length] = 0;
    return true;
}

}  // namespace

bool socket_split_ipv4(const char* text, SocketAddressText* out)
{
    // The outputs are set before the first possible failure, so a caller may log the host even
    // after a null text.
    out->hasPort = false;
    out->port = 0;
    out->host[0] = 0;
    if (!text) return false;
    const char* colon = strchr(text, ':');
    if (!colon) return CopyHost(text, strlen(text), out);
    if (!CopyHost(text, (size_t)(colon - text), out)) return false;
    out->hasPort = true;
    return ParsePort(colon + 1, &out->port);
}

bool socket_split_ipv6(const char* text, SocketAddressText* out)
{
    out->hasPort = false;
    out->port = 0;
    out->host[0] = 0;
    if (!text) return false;
    // Without brackets, colons cannot mark a port, so "::1:80" is taken whole as the host.
    if (text[0] != '[') return CopyHost(text, strlen(text), out);
    const char* close = strchr(text, ']');
    if (!close) return false;
    // For "[::1]:443" the closing bracket is at index 4, so three characters, "::1", are copied
    // and the port text starts two places after the bracket.
    if (!CopyHost(text + 1, (size_t)(close - text - 1), out)) return false;
    if (close[1] == 0) return true;
    if (close[1] != ':') return false;
    out->hasPort = true;
    return ParsePort(close + 2, &out->port);
}

bool socket_connect_address_ipv4(const char* text, struct sockaddr_in* out, SocketAddressText* parts)
{
    memset(out, 0, sizeof(*out));
    if (!socket_split_ipv4(text, parts) || !parts->hasPort || parts->port == 0) return false;
    out->sin_family = AF_INET;
    out->sin_port = htons(parts->port);
    return inet_pton(AF_INET, parts->host, &out->sin_addr) == 1;
}

bool socket_connect_address_ipv6(const char* text, struct sockaddr_in6* out, SocketAddressText* parts)
{
    memset(out, 0, sizeof(*out));
    if (!socket_split_ipv6(text, parts) || !parts->hasPort || parts->port == 0) return false;
    out->sin6_family = AF_INET6;
    out->sin6_port = htons(parts->port);
    return inet_pton(AF_INET6, parts->host, &out->sin6_addr) == 1;
}

bool socket_bind_address_ipv4(const char* text, uint16_t port, struct sockaddr_in* out, SocketAddressText* parts)
{
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    parts->hasPort = false;
    parts->port = 0;
    parts->host[0] = 0;
    if (!text) {
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (!socket_split_ipv4(text, parts)) return false;
    if (parts->hasPort) out->sin_port = htons(parts->port);
    return inet_pton(AF_INET, parts->host, &out->sin_addr) == 1;
}

bool socket_bind_address_ipv6(const char* text, uint16_t port, struct sockaddr_in6* out, SocketAddressText* parts)
{
    memset(out, 0, sizeof(*out));
    out->sin6_family = AF_INET6;
    out->sin6_port = htons(port);
    parts->hasPort = false;
    parts->port = 0;
    parts->host[0] = 0;
    if (!text) {
        out->sin6_addr = in6addr_any;
        return true;
    }
    if (!socket_split_ipv6(text, parts)) return false;
    if (parts->hasPort) out->sin6_port = htons(parts->port);
    return inet_pton(AF_INET6, parts->host, &out->sin6_addr) == 1;
}

char* socket_strdup(const char* text)
{
    // The copy comes from malloc, so its owner releases it with free.
    return text ? strdup(text) : nullptr;
}

bool socket_prepare_descriptor(int fd, IInstanceLog* log, uint64 flag, const char* kind, const void* self,
                               const void* user)
{
    // Descriptors must not leak into child processes the core starts.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int on = 1;
    ioctl(fd, FIONBIO, &on);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        SOCKET_LOG(log, flag, "%s(%08x,%08x)::OpenSocket fcntl(F_GETFL) failed (%u : %s)", kind, socket_ptr(self),
                   socket_ptr(user), errno, strerror(errno));
        return false;
    }
    // The flags just read are kept and only O_NONBLOCK is added; F_SETFL with that flag alone
    // would clear the others.
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        SOCKET_LOG(log, flag, "%s(%08x,%08x)::OpenSocket fcntl(F_SETFL) failed (%u : %s)", kind, socket_ptr(self),
                   socket_ptr(user), errno, strerror(errno));
        return false;
    }
    return true;
}

bool socket_connect_ip(int fd, bool ipv6, const char* address, struct sockaddr_in* v4, struct sockaddr_in6* v6,
                       IInstanceLog* log, uint64 flag, const char* kind, const void* self, const void* user,
                       uint32_t* reason)
{
    SocketAddressText parts;
    // Only the structure of the chosen family is written.
    bool valid = ipv6 ? socket_connect_address_ipv6(address, v6, &parts) : socket_connect_address_ipv4(address, v4, &parts);
    if (!valid) {
        // The IPv4 line names the address part, the IPv6 line the whole text.
        SOCKET_LOG(log, flag, "%s(%08x,%08x)::%s \"%s\" is not a valid %s address", kind, socket_ptr(self),
                   socket_ptr(user), ipv6 ? "ConnectIPv6" : "ConnectIPv4",
                   ipv6 ? (address ? address : "(null)") : parts.host, ipv6 ? "IPv6" : "IPv4");
        *reason = SOCKET_ADDRESS_INVALID;
        return false;
    }
    const sockaddr* to = ipv6 ? (const sockaddr*)v6 : (const sockaddr*)v4;
    socklen_t length = ipv6 ? sizeof(*v6) : sizeof(*v4);
    // On a non-blocking descriptor EINPROGRESS means the attempt has started, so true does not yet
    // mean connected; the outcome shows later, once the descriptor turns writable.
    if (connect(fd, to, length) != 0 && errno != EINPROGRESS) {
        SOCKET_LOG(log, flag, "%s(%08x,%08x)::%s address:%s connect() failed (%u : %s)", kind, socket_ptr(self),
                   socket_ptr(user), ipv6 ? "ConnectIPv6" : "ConnectIPv4", address, errno, strerror(errno));
        *reason = SOCKET_CONNECT_FAILED;
        return false;
    }
    return true;
}

bool socket_address_text(const struct sockaddr_storage& address, char* text, size_t size, uint16_t* port)
{
    if (address.ss_family == AF_INET6) {
        const sockaddr_in6* a = (const sockaddr_in6*)&address;
        // A buffer too small for the text makes inet_ntop fail, and port is then left unchanged.
        if (!inet_ntop(AF_INET6, &a->sin6_addr, text, (socklen_t)size)) return false;
        *port = ntohs(a->sin6_port);
        return true;
    }
    if (address.ss_family == AF_INET) {
        const sockaddr_in* a = (const sockaddr_in*)&address;
        if (!inet_ntop(AF_INET, &a->sin_addr, text, (socklen_t)size)) return false;
        *port = ntohs(a->sin_port);
        return true;
    }
    return false;
}

// prev takes the old top of the stack before head moves to this guard, so nested calls on one
// socket form a chain that SocketDeleted can walk.
SocketLifeGuard::SocketLifeGuard(SocketLifeGuard*& head) : head(head), prev(head)
{
    head = this;
}

SocketLifeGuard::~SocketLifeGuard()
{
    // After the socket's deletion head refers to a member that no longer exists, so only a live
    // guard may write it. Restoring prev relies on guards ending in reverse order, as local
    // variables do.
    if (alive) head = prev;
}
