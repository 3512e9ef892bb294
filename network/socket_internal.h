// Helpers shared by the socket implementations of this folder: log and
// hexdump wrappers and the address-text parsers of Connect and Bind.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "network/http_status.h"
#include "runtime/debug.h"

// Pointers go into log lines as 32-bit hex, like every socket line.
inline unsigned socket_ptr(const void* p)
{
    return (unsigned)(uintptr_t)p;
}

// Sockets may be created without a log object.
#define SOCKET_LOG(log, flag, ...)                  \
    do {                                            \
        IInstanceLog* socketLog_ = (log);           \
        if (socketLog_) socketLog_->Log((flag), __VA_ARGS__); \
    } while (0)

inline bool socket_log_on(IInstanceLog* log, uint64 flag)
{
    return log && (log->logFlags & flag);
}

// Bytes of a stream as they pass; credentials in HTTP fields are blanked
// (HTTPRedactSecretValues), whatever the stream carries, and the stream's
// websocket frames are followed from one piece to the next (one LogStream
// for each direction), so that a frame's rest is read under its mask.
inline void socket_hexdump(IInstanceLog* log, uint64 flag, const void* data, size_t length,
                           LogStream* stream = nullptr)
{
    if (!socket_log_on(log, flag) || !data || !length) return;
    std::vector<uint8_t> shown((const uint8_t*)data, (const uint8_t*)data + length);
    HTTPRedactSecretValues(shown.data(), shown.size());
    log_redact_stream(stream, shown.data(), shown.size());
    debug->hexdump(shown.data(), (unsigned)length);
}

// An address text split into its address part and optional port.
struct SocketAddressText {
    char host[128];   // the address part, at most 127 characters
    bool hasPort;
    uint16_t port;
};

// "a.b.c.d" or "a.b.c.d:port". False when the address part is too long or
// the port is not a decimal number up to 65535.
bool socket_split_ipv4(const char* text, SocketAddressText* out);
// "[addr]:port", "[addr]" or "addr" (a port only after a closing bracket).
// False as above, and for an opening bracket without its closing one.
bool socket_split_ipv6(const char* text, SocketAddressText* out);

// Connect texts: the address must convert and the port must be present and
// not 0. False for anything else.
bool socket_connect_address_ipv4(const char* text, struct sockaddr_in* out, SocketAddressText* parts);
bool socket_connect_address_ipv6(const char* text, struct sockaddr_in6* out, SocketAddressText* parts);
// Bind texts: null means any address; a port in the text replaces port.
bool socket_bind_address_ipv4(const char* text, uint16_t port, struct sockaddr_in* out, SocketAddressText* parts);
bool socket_bind_address_ipv6(const char* text, uint16_t port, struct sockaddr_in6* out, SocketAddressText* parts);

// strdup that keeps null as null.
char* socket_strdup(const char* text);

// A fresh descriptor: closed on exec, non-blocking. A failing F_GETFL or
// F_SETFL is logged as "<kind>(this,user)::OpenSocket fcntl(...) failed" and
// gives false.
bool socket_prepare_descriptor(int fd, IInstanceLog* log, uint64 flag, const char* kind, const void* self,
                               const void* user);

// connect() to a Connect text of the family (v4 or v6 is filled). False with
// the reason (SOCKET_ADDRESS_INVALID, SOCKET_CONNECT_FAILED) and its log
// line, "<kind>(this,user)::ConnectIPv4 ..." or "...::ConnectIPv6 ...".
bool socket_connect_ip(int fd, bool ipv6, const char* address, struct sockaddr_in* v4, struct sockaddr_in6* v6,
                       IInstanceLog* log, uint64 flag, const char* kind, const void* self, const void* user,
                       uint32_t* reason);

// The text (inet_ntop) and port of an IPv4 or IPv6 socket address; false for
// another family.
bool socket_address_text(const struct sockaddr_storage& address, char* text, size_t size, uint16_t* port);

// Lets a method notice that a user callback it made deleted the socket it
// runs on (allowed inside SocketShutdown, which the client providers may
// deliver from inside another callback of the same socket). The socket's
// destructor marks every guard on its stack.
class SocketLifeGuard {
public:
    // Out of line: the compiler cannot tell that the destructor takes the
    // guard off the list again before it goes, and would warn.
    explicit SocketLifeGuard(SocketLifeGuard*& head);
    ~SocketLifeGuard();
    SocketLifeGuard(const SocketLifeGuard&) = delete;
    SocketLifeGuard& operator=(const SocketLifeGuard&) = delete;

    bool Alive() const { return alive; }
    static void SocketDeleted(SocketLifeGuard* head)
    {
        for (; head; head = head->prev) head->alive = false;
    }

private:
    SocketLifeGuard*& head;
    SocketLifeGuard* prev;
    bool alive = true;
};
