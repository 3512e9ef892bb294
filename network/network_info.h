// Local network information: which local IP addresses can be offered to
// peers, and which proxies the system's settings prescribe for a URL. Both
// answers are freshly built lists that the caller owns.
#pragma once

#include <cstdint>

#include "runtime/istd_list.h"

struct ifaddrs;

class LocalAddr : public istd::listElement<LocalAddr> {
public:
    LocalAddr(const char* address, bool ipv6, bool preferred, bool vpn);
    ~LocalAddr() override;

    // Every IPv4 address, and the first global IPv6 address of an interface
    // that also has a usable IPv4 address.
    bool preferred;
    bool ipv6;
    // The address belongs to a VPN tunnel.
    bool vpn;
    // Dotted IPv4, or IPv6 without brackets.
    char* address;
};

constexpr uint32_t PROXY_TYPE_FTP = 1;
constexpr uint32_t PROXY_TYPE_HTTP = 2;
constexpr uint32_t PROXY_TYPE_HTTPS = 3;
constexpr uint32_t PROXY_TYPE_SOCKS = 4;

class HTTPProxy : public istd::listElement<HTTPProxy> {
public:
    HTTPProxy(const char* host, uint16_t port, uint32_t type, const char* user, const char* password);
    ~HTTPProxy() override;

    char* host;          // not empty; an IPv6 address without brackets
    uint16_t port;       // 0 when the settings give none
    uint32_t type;       // PROXY_TYPE_*
    char* user;          // or null
    char* password;      // or null
};

class INetwork {
public:
    // Never null; the first element is always "127.0.0.1".
    static istd::list<LocalAddr>* GetLocalAddresses();
    // The same answer for a given interface list.
    static istd::list<LocalAddr>* GetLocalAddresses(const struct ifaddrs* interfaces);
    // Never null; empty when no proxy applies (a direct connection). On this
    // platform the settings are the http_proxy, https_proxy, all_proxy and
    // no_proxy environment variables; "ws" and "wss" URLs are looked up as
    // "http" and "https".
    static istd::list<HTTPProxy>* GetProxiesForUrl(const char* url);
};

// Deletes every element of a list from GetProxiesForUrl and returns the
// list, now empty, for the caller to delete.
istd::list<HTTPProxy>* FreeHTTPProxyList(istd::list<HTTPProxy>* list);
