/*
 * Finds the host's own IP addresses and the proxy for a URL. GetLocalAddresses takes the system's
 * interface list, or one handed in, filters its IPv4 and then its IPv6 entries, and gives new
 * addresses to a builder that creates the elements and marks tunnels; Finish must follow the last
 * Add. GetProxiesForUrl reads the environment anew on each call, asks Bypassed first, and lets
 * ParseProxy turn the chosen value into at most one element. Elements hold heap copies of their
 * texts, so a result stays valid after the interface list is freed or the environment changes.
 */
#include "network/network_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "network/network_interfaces.h"
#include "runtime/debug.h"
#include "runtime/str.h"

namespace {

// Longest proxy host, user or password taken from the settings.
constexpr size_t PROXY_TEXT_MAX = 4095;

// Null stays null, so an absent user or password remains distinct from an empty one. The copy
// comes from strdup and has to be released with free, as the element destructors do.
char* Copy(const char* text)
{
    return text ? strdup(text) : nullptr;
}

// ---------------------------------------------------------------- local addresses

bool UsableV4(const sockaddr* sa)
{
    if (!sa || sa->sa_family != AF_INET) return false;
    sockaddr_in sin;
    memcpy(&sin, sa, sizeof(sin));
    uint32_t a = ntohl(sin.sin_addr.s_addr);
    return a != 0x7f000001 && (a & 0xffff0000) != 0xa9fe0000;
}

bool GlobalV6(const sockaddr* sa)
{
    if (!sa || sa->sa_family != AF_INET6) return false;
    sockaddr_in6 sin6;
    memcpy(&sin6, sa, sizeof(sin6));
    // A first byte of 0x20 to 0x3f is the global unicast range 2000::/3. Link-local fe80::, unique
    // local fc00::/7 and ::1 fall outside it.
    return sin6.sin6_addr.s6_addr[0] >= 0x20 && sin6.sin6_addr.s6_addr[0] <= 0x3f;
}

bool SameV4(const sockaddr* a, const sockaddr* b)
{
    if (!a || !b || a->sa_family != AF_INET || b->sa_family != AF_INET) return false;
    return ((const sockaddr_in*)a)->sin_addr.s_addr == ((const sockaddr_in*)b)->sin_addr.s_addr;
}

bool SameName(const ifaddrs* a, const ifaddrs* b)
{
    return a->ifa_name && b->ifa_name && strcmp(a->ifa_name, b->ifa_name) == 0;
}

// The text is empty for a null address or another family, so the caller can print it in any case.
// The buffer needs INET6_ADDRSTRLEN bytes to hold every address.
void AddressText(const sockaddr* sa, char* text, size_t size)
{
    text[0] = 0;
    if (!sa) return;
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &((const sockaddr_in*)sa)->sin_addr, text, (socklen_t)size);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &((const sockaddr_in6*)sa)->sin6_addr, text, (socklen_t)size);
}

class LocalAddressBuilder {
public:
    explicit LocalAddressBuilder(istd::list<LocalAddr>* list) : list(list)
    {
        // Looked up once per list, since without a configured name this reads the routing tables.
        hasPrimary = NetworkInterfaces::Primary(primary, sizeof(primary));
    }

    void Add(const ifaddrs* entry, const char* text, bool ipv6, bool preferred)
    {
        const char* name = entry->ifa_name ? entry->ifa_name : "";
        // These two flags cover only entries that reach Add; interfaces whose addresses were
        // filtered out or were duplicates do not count for Finish.
        if (NetworkInterfaces::IsPointToPoint(name)) pointToPointSeen = true;
        if (hasPrimary && strcmp(name, primary) == 0) primarySeen = true;
        bool vpn = NetworkInterfaces::IsVpn(name);
        list->push_back(new LocalAddr(text, ipv6, preferred, vpn));
        char mask[INET6_ADDRSTRLEN], destination[INET6_ADDRSTRLEN];
        AddressText(entry->ifa_netmask, mask, sizeof(mask));
        AddressText(entry->ifa_dstaddr, destination, sizeof(destination));
        debug->printf("INetwork::GetLocalAddresses %d %s %s %x %s %s %u %u %u", ipv6 ? AF_INET6 : AF_INET, text, name,
                      entry->ifa_flags, mask, destination, ipv6, preferred, vpn);
    }

    // A point-to-point link without the primary interface is the uplink
    // itself, not a tunnel beside it.
    void Finish()
    {
        if (!pointToPointSeen || primarySeen) return;
        // Clears the mark on the whole list, not just on the ppp entries, so this can run only
        // when all addresses are in.
        for (LocalAddr* a = list->front(); a; a = a->goNext()) a->vpn = false;
    }

private:
    // Borrowed: GetLocalAddresses creates the list and returns it to its caller.
    istd::list<LocalAddr>* list;
    // Holds a name only when hasPrimary is true; Add tests that flag before comparing.
    char primary[IF_NAMESIZE];
    bool hasPrimary = false;
    bool primarySeen = false;
    bool pointToPointSeen = false;
};

// ---------------------------------------------------------------- proxies

std::string Lower(std::string s)
{
    // The cast matters: tolower is undefined for negative values, which a plain char above 0x7f
    // may give.
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

bool StartsWithNoCase(const char* text, const char* prefix)
{
    size_t n = strlen(prefix);
    return strlen(text) >= n && ascii_casecmp_n(text, prefix, (int)n) == 0;
}

// The host of a URL, lower-cased and without brackets, port or user info.
std::string UrlHost(const std::string& url)
{
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last "@" ends the user info, so an "@" inside a password does not become part of the
    // host.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        // "[2001:DB8::1]:443" gives "2001:db8::1". The colons inside the brackets must not be
        // taken for the port separator below.
        return Lower(authority.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    }
    size_t colon = authority.find(':');
    return Lower(authority.substr(0, colon));
}

// An empty variable counts as unset, so the upper-case name is tried and a caller can fall back
// further. A null upper turns that second lookup off.
const char* Env(const char* lower, const char* upper)
{
    const char* v = getenv(lower);
    if ((!v || !*v) && upper) v = getenv(upper);
    return v && *v ? v : nullptr;
}

// no_proxy: names separated by commas (or blanks); "*" matches every host, a
// name matches itself and its sub-domains; a leading dot and a port are
// ignored.
bool Bypassed(const std::string& host)
{
    const char* value = Env("no_proxy", "NO_PROXY");
    if (!value || host.empty()) return false;
    std::string list(value);
    size_t pos = 0;
    // An end at list.size() moves pos one past it, which ends the loop after the last entry.
    while (pos <= list.size()) {
        size_t end = list.find_first_of(", \t", pos);
        if (end == std::string::npos) end = list.size();
        std::string entry = Lower(list.substr(pos, end - pos));
        pos = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry[0] == '[') {
            size_t close = entry.find(']');
            entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        }
        else if (entry.find(':') == entry.rfind(':')) {
            // one colon at most: a name or IPv4 address with a port
            entry = entry.substr(0, entry.find(':'));
        }
        while (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        // An entry such as "." or ":80" is empty by now; the suffix test would otherwise compare
        // against nothing.
        if (entry.empty()) continue;
        if (host == entry) return true;
        // The character before the suffix must be a dot: "example.com" covers "a.example.com" but
        // not "badexample.com".
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// %XX escapes of user info; a "+" stays a "+" there.
std::string Decoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // Only a "%" with two hex digits after it is an escape: "p%40x" becomes "p@x", while "50%"
        // and "%zz" are copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit((unsigned char)text[i + 1]) &&
            isxdigit((unsigned char)text[i + 2])) {
            out += (char)strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        }
        else {
            out += text[i];
        }
    }
    return out;
}

// "[scheme://][user[:password]@]host[:port][/]" into an element, or null
// when the value names no proxy this core can use.
HTTPProxy* ParseProxy(const char* value, uint32_t type)
{
    std::string v(value);
    size_t schemeEnd = v.find("://");
    std::string rest = v;
    if (schemeEnd != std::string::npos) {
        std::string scheme = Lower(v.substr(0, schemeEnd));
        rest = v.substr(schemeEnd + 3);
        // The prefix test takes in "socks4", "socks5" and "socks5h" alike.
        if (scheme.compare(0, 5, "socks") == 0)
            type = PROXY_TYPE_SOCKS;
        else if (scheme != "http")
            // The clients talk to a proxy in plain HTTP only.
            return nullptr;
    }
    // The path goes first, so a slash within user or password has to be written as %2F.
    size_t slash = rest.find('/');
    if (slash != std::string::npos) rest = rest.substr(0, slash);
    std::string user, password;
    bool hasUser = false, hasPassword = false;
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string info = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // Split before decoding, so an escaped colon can be part of the user name. The first plain
        // colon separates; later ones belong to the password. "u:" gives an empty password, "u"
        // gives none.
        size_t colon = info.find(':');
        user = Decoded(info.substr(0, colon));
        hasUser = true;
        if (colon != std::string::npos) {
            password = Decoded(info.substr(colon + 1));
            hasPassword = true;
        }
    }
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return nullptr;
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            // After the bracket only a port may follow: "[::1]:3128" is accepted, "[::1]3128" is
            // refused.
            if (rest[close + 1] != ':') return nullptr;
            port = rest.substr(close + 2);
        }
    }
    else {
        // An IPv6 address without brackets fails here by design of the split: "fe80::1" leaves
        // ":1" as the port, which the digit check refuses.
        size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (host.empty() || host.size() > PROXY_TEXT_MAX || user.size() > PROXY_TEXT_MAX ||
        password.size() > PROXY_TEXT_MAX)
        return nullptr;
    unsigned long portNumber = 0;
    if (!port.empty()) {
        // Five digits at most keep strtoul far from overflow; the range check then refuses 65536
        // to 99999. An empty port, as in "host:", stays 0.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return nullptr;
        portNumber = strtoul(port.c_str(), nullptr, 10);
        if (portNumber > 0xffff) return nullptr;
    }
    return new HTTPProxy(host.c_str(), (uint16_t)portNumber, type, hasUser ? user.c_str() : nullptr,
                         hasPassword ? password.c_str() : nullptr);
}

}  // namespace

// ---------------------------------------------------------------- elements

LocalAddr::LocalAddr(const char* address, bool ipv6, bool preferred, bool vpn)
    : preferred(preferred), ipv6(ipv6), vpn(vpn), address(Copy(address))
{
}

LocalAddr::~LocalAddr()
{
    free(address);
}

HTTPProxy::HTTPProxy(const char* host, uint16_t port, uint32_t type, const char* user, const char* password)
    : host(Copy(host)), port(port), type(type), user(Copy(user)), password(Copy(password))
{
}

HTTPProxy::~HTTPProxy()
{
    free(host);
    free(user);
    free(password);
}

istd::list<HTTPProxy>* FreeHTTPProxyList(istd::list<HTTPProxy>* list)
{
    // The loop reads front again after each delete, so it relies on an element leaving the list
    // when it is destroyed.
    if (!list) return nullptr;
    while (HTTPProxy* p = list->front()) delete p;
    return list;
}

// ---------------------------------------------------------------- INetwork

istd::list<LocalAddr>* INetwork::GetLocalAddresses()
{
    ifaddrs* interfaces = nullptr;
    // A failure is treated as no interfaces, and the overload then answers with the loopback
    // address alone.
    if (getifaddrs(&interfaces) != 0) interfaces = nullptr;
    istd::list<LocalAddr>* list = GetLocalAddresses(interfaces);
    // Can be freed now because the elements hold the addresses as text of their own.
    if (interfaces) freeifaddrs(interfaces);
    return list;
}

istd::list<LocalAddr>* INetwork::GetLocalAddresses(const ifaddrs* interfaces)
{
    istd::list<LocalAddr>* list = new istd::list<LocalAddr>;
    list->push_back(new LocalAddr("127.0.0.1", false, true, false));
    if (!interfaces) return list;
    LocalAddressBuilder builder(list);

    for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
        if (!UsableV4(i->ifa_addr)) continue;
        bool seen = false;
        // Looks for the same address earlier in the list. The first interface carrying it wins and
        // supplies the name for the VPN test.
        for (const ifaddrs* e = interfaces; e != i && !seen; e = e->ifa_next) seen = SameV4(e->ifa_addr, i->ifa_addr);
        if (seen) continue;
        char text[INET6_ADDRSTRLEN];
        AddressText(i->ifa_addr, text, sizeof(text));
        builder.Add(i, text, false, true);
    }

    // On a host without any usable IPv4 address the global IPv6 addresses
    // are all it has: each interface's first one is used as such, or no
    // call could carry media at all.
    bool hostUsableV4 = false;
    for (const ifaddrs* e = interfaces; e && !hostUsableV4; e = e->ifa_next) hostUsableV4 = UsableV4(e->ifa_addr);
    for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
        if (!GlobalV6(i->ifa_addr)) continue;
        // Beside IPv4 only where the interface has IPv4 too.
        bool qualifies = !hostUsableV4;
        // The IPv4 address may sit anywhere in the list, before or after this entry, so the whole
        // list is searched.
        for (const ifaddrs* e = interfaces; e && !qualifies; e = e->ifa_next)
            qualifies = SameName(e, i) && UsableV4(e->ifa_addr);
        // Counts global addresses of this interface only; a second one is listed too, but not as
        // preferred.
        bool first = true;
        for (const ifaddrs* e = interfaces; e != i && first; e = e->ifa_next)
            if (SameName(e, i) && GlobalV6(e->ifa_addr)) first = false;
        char text[INET6_ADDRSTRLEN];
        AddressText(i->ifa_addr, text, sizeof(text));
        LocalAddr* existing = list->front();
        while (existing && !(existing->ipv6 && strcmp(existing->address, text) == 0)) existing = existing->goNext();
        if (existing) {
            // The address was listed through an earlier entry. It can still become preferred
            // through this one, but never loses the mark.
            if (first && qualifies) existing->preferred = true;
            continue;
        }
        builder.Add(i, text, true, first && qualifies);
    }
    builder.Finish();
    return list;
}

istd::list<HTTPProxy>* INetwork::GetProxiesForUrl(const char* url)
{
    istd::list<HTTPProxy>* list = new istd::list<HTTPProxy>;
    if (!url) return list;
    std::string target(url);
    if (StartsWithNoCase(url, "ws://"))
        target = "http://" + target.substr(5);
    else if (StartsWithNoCase(url, "wss://"))
        target = "https://" + target.substr(6);
    size_t schemeEnd = target.find("://");
    std::string scheme = schemeEnd == std::string::npos ? "http" : Lower(target.substr(0, schemeEnd));
    // Tested before any proxy variable, so no_proxy also overrides all_proxy.
    if (Bypassed(UrlHost(target))) return list;

    const char* value = nullptr;
    uint32_t type = PROXY_TYPE_HTTP;
    if (scheme == "https") {
        value = Env("https_proxy", "HTTPS_PROXY");
        type = PROXY_TYPE_HTTPS;
    }
    else if (scheme == "http") {
        // Only the lower-case name: the upper-case one can be set by a
        // request header in CGI programs.
        value = Env("http_proxy", nullptr);
    }
    else if (scheme == "ftp") {
        // No variable of its own is read for ftp; only all_proxy can supply a proxy.
        type = PROXY_TYPE_FTP;
    }
    // The fallback is for an unset or empty variable. A value that ParseProxy refuses leads to an
    // empty list, not to all_proxy.
    if (!value) value = Env("all_proxy", "ALL_PROXY");
    if (!value) return list;
    if (HTTPProxy* proxy = ParseProxy(value, type)) list->push_back(proxy);
    return list;
}
