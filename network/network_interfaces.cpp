/*
 * Picks interface names from configured values or, failing those, from the kernel's routing tables
 * under /proc/net. Configure fills two static buffers that Primary and Secondary consult; only
 * Primary falls back to the default route, read afresh on each call, with IPv6 tried when IPv4
 * yields nothing. The tunnel tests look at name prefixes alone and use no state.
 */
#include "network/network_interfaces.h"

#include <net/if.h>

#include <cstdio>
#include <cstring>

namespace {

// An empty name means "not configured". Static storage starts zeroed, so the defaults hold before
// the first Configure.
char primaryName[IF_NAMESIZE];
char secondaryName[IF_NAMESIZE];

void CopyName(const char* from, char* to, size_t size)
{
    if (!size) return;
    // Always terminates, cutting a longer name to size - 1 characters; null becomes the empty
    // string.
    snprintf(to, size, "%s", from ? from : "");
}

bool StartsWith(const char* name, const char* prefix)
{
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

// /proc/net/route: "Iface Destination Gateway Flags RefCnt Use Metric Mask ...",
// addresses in hex.
bool DefaultRouteV4(char* name, size_t size)
{
    FILE* f = fopen("/proc/net/route", "re");
    if (!f) return false;
    char line[512];
    bool found = false;
    unsigned long best = 0;
    // The first line holds the column titles.
    if (!fgets(line, sizeof(line), f)) {
        fclose(f);
        return false;
    }
    while (fgets(line, sizeof(line), f)) {
        char iface[64];
        unsigned long destination, gateway, flags, refCount, use, metric, mask;
        if (sscanf(line, "%63s %lx %lx %lx %lu %lu %lu %lx", iface, &destination, &gateway, &flags, &refCount, &use,
                   &metric, &mask) != 8)
            continue;
        const unsigned long RTF_UP_FLAG = 0x1;
        if (destination != 0 || mask != 0 || !(flags & RTF_UP_FLAG)) continue;
        // With metrics 600 and 100 the second wins; on a tie the earlier line stays.
        if (!found || metric < best) {
            CopyName(iface, name, size);
            best = metric;
            found = true;
        }
    }
    fclose(f);
    return found;
}

// /proc/net/ipv6_route: "dest plen src splen nexthop metric refcnt use flags iface".
bool DefaultRouteV6(char* name, size_t size)
{
    FILE* f = fopen("/proc/net/ipv6_route", "re");
    if (!f) return false;
    char line[512];
    bool found = false;
    unsigned long best = 0;
    while (fgets(line, sizeof(line), f)) {
        char destination[40], source[40], nextHop[40], iface[64];
        unsigned prefix, sourcePrefix;
        unsigned long metric, refCount, use, flags;
        // Unlike the IPv4 table, this one has no title line and gives the metric in hex.
        if (sscanf(line, "%39s %x %39s %x %39s %lx %lx %lx %lx %63s", destination, &prefix, source, &sourcePrefix,
                   nextHop, &metric, &refCount, &use, &flags, iface) != 10)
            continue;
        const unsigned long RTF_UP_FLAG = 0x1;
        // A default route has prefix length 0 and an address of 32 zero digits. Entries on lo do
        // not lead out of the machine.
        if (prefix != 0 || strspn(destination, "0") != 32 || !(flags & RTF_UP_FLAG) || strcmp(iface, "lo") == 0)
            continue;
        if (!found || metric < best) {
            CopyName(iface, name, size);
            best = metric;
            found = true;
        }
    }
    fclose(f);
    return found;
}

}  // namespace

void NetworkInterfaces::Configure(const char* primary, const char* secondary)
{
    CopyName(primary, primaryName, sizeof(primaryName));
    CopyName(secondary, secondaryName, sizeof(secondaryName));
}

bool NetworkInterfaces::Primary(char* name, size_t size)
{
    // The configured name is returned as it is, whether or not such an interface exists.
    if (primaryName[0]) {
        CopyName(primaryName, name, size);
        return true;
    }
    return DefaultRouteInterface(name, size);
}

bool NetworkInterfaces::Secondary(char* name, size_t size)
{
    if (!secondaryName[0]) return false;
    CopyName(secondaryName, name, size);
    return true;
}

bool NetworkInterfaces::DefaultRouteInterface(char* name, size_t size)
{
    // A failed IPv4 lookup leaves name untouched.
    return DefaultRouteV4(name, size) || DefaultRouteV6(name, size);
}

bool NetworkInterfaces::IsVpn(const char* name)
{
    if (!name) return false;
    return StartsWith(name, "tun") || StartsWith(name, "wg") || StartsWith(name, "ppp") || StartsWith(name, "ipsec");
}

bool NetworkInterfaces::IsPointToPoint(const char* name)
{
    return name && StartsWith(name, "ppp");
}
