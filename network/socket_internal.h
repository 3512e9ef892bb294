// Helpers shared by the socket implementations of this folder: log and
// hexdump wrappers and the address-text parsers of Connect and Bind.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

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

inline void socket_hexdump(IInstanceLog* log, uint64 flag, const void* data, size_t length)
{
    if (socket_log_on(log, flag) && data && length) debug->hexdump(data, (unsigned)length);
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

// Lets a method notice that a user callback it made deleted the socket it
// runs on (allowed inside SocketShutdown, which the client providers may
// deliver from inside another callback of the same socket). The socket's
// destructor marks every guard on its stack.
class SocketLifeGuard {
public:
    explicit SocketLifeGuard(SocketLifeGuard*& head) : head(head), prev(head) { head = this; }
    ~SocketLifeGuard()
    {
        if (alive) head = prev;
    }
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
