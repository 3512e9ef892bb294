#include "network/socket_internal.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

bool ParsePort(const char* text, uint16_t* port)
{
    if (!*text) return false;
    unsigned long value = 0;
    int digits = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9' || ++digits > 5) return false;
        value = value * 10 + (unsigned long)(*p - '0');
    }
    if (value > 0xffff) return false;
    *port = (uint16_t)value;
    return true;
}

bool CopyHost(const char* from, size_t length, SocketAddressText* out)
{
    if (length >= sizeof(out->host)) return false;
    memcpy(out->host, from, length);
    out->host[length] = 0;
    return true;
}

}  // namespace

bool socket_split_ipv4(const char* text, SocketAddressText* out)
{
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
    if (text[0] != '[') return CopyHost(text, strlen(text), out);
    const char* close = strchr(text, ']');
    if (!close) return false;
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
    return text ? strdup(text) : nullptr;
}
