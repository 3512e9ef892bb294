// Which of the machine's interfaces stand for the device's Wi-Fi and
// cellular links, and which are VPN tunnels. The names are configurable; by
// default the primary interface is the one of the default route and there is
// no secondary one.
#pragma once

#include <cstddef>

class NetworkInterfaces {
public:
    // Null or empty names restore the defaults. Loop thread only.
    static void Configure(const char* primary, const char* secondary);
    // The configured primary interface, else the default route's; false when
    // there is none.
    static bool Primary(char* name, size_t size);
    // The configured secondary interface; false when none is configured.
    static bool Secondary(char* name, size_t size);
    // The interface of the default route with the lowest metric (IPv4 first,
    // then IPv6); false when there is no default route.
    static bool DefaultRouteInterface(char* name, size_t size);
    // Tunnels of VPN software: tun*, wg*, ppp* and ipsec*.
    static bool IsVpn(const char* name);
    // Point-to-point links (ppp*), which may also be the only uplink.
    static bool IsPointToPoint(const char* name);
};
