// Local addresses and proxy settings.
#include <ifaddrs.h>
#include <net/if.h>

#include <deque>

#include "network/ios_sockets.h"
#include "network/network_info.h"
#include "network/network_interfaces.h"
#include "tests/network/socket_test_helpers.h"

namespace {

// An interface list built by hand, in the system's own form.
class FakeInterfaces {
public:
    // The text of the address picks the family: a colon makes it IPv6, anything else IPv4. A null
    // address leaves ifa_addr null from the memset, which is how the system lists an interface
    // that has no address.
    void Add(const char* name, const char* address)
    {
        entries.emplace_back();
        Entry& e = entries.back();
        memset(&e.ifa, 0, sizeof(e.ifa));
        memset(&e.addr, 0, sizeof(e.addr));
        e.name = name;
        // Every entry counts as up, so a table row cannot describe an interface that is down.
        e.ifa.ifa_flags = IFF_UP;
        if (address && strchr(address, ':')) {
            sockaddr_in6* s6 = (sockaddr_in6*)&e.addr;
            s6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &s6->sin6_addr);
            e.ifa.ifa_addr = (sockaddr*)&e.addr;
        }
        else if (address) {
            sockaddr_in* s4 = (sockaddr_in*)&e.addr;
            s4->sin_family = AF_INET;
            inet_pton(AF_INET, address, &s4->sin_addr);
            e.ifa.ifa_addr = (sockaddr*)&e.addr;
        }
    }
    // Links the entries from back to front, so each one can point at the entry handled just before
    // it, and the head returned is the first one added. Without entries the result is null. The
    // nodes belong to this object: they must not go to freeifaddrs, and they are valid only while
    // it lives. After a further Add, call this again, or the chain still ends at the former last
    // entry.
    ifaddrs* List()
    {
        ifaddrs* next = nullptr;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            it->ifa.ifa_name = (char*)it->name.c_str();
            it->ifa.ifa_next = next;
            next = &it->ifa;
        }
        return next;
    }

private:
    struct Entry {
        ifaddrs ifa;
        sockaddr_storage addr;
        std::string name;
    };
    // A deque keeps its elements in place when it grows at the end. ifa_addr points into its own
    // Entry, so a container that moves elements, such as a vector, would leave those pointers
    // dangling.
    std::deque<Entry> entries;
};

// "address" plus " p" (preferred), " 6" (IPv6), " vpn" as they apply.
std::vector<std::string> Describe(istd::list<LocalAddr>* list)
{
    // Takes over the list: the texts are copied out first, then the elements and the list are
    // deleted, so the caller must not use it afterwards.
    std::vector<std::string> out;
    for (LocalAddr* a = list->front(); a; a = a->goNext())
        out.push_back(std::string(a->address) + (a->preferred ? " p" : "") + (a->ipv6 ? " 6" : "") +
                      (a->vpn ? " vpn" : ""));
    while (LocalAddr* a = list->front()) delete a;
    // The loop above can end only because deleting an element also takes it off the list; what is
    // left to free here is the empty list.
    delete list;
    return out;
}

TEST(LocalAddressesTest, InterfaceListTable)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> interfaces;
        std::vector<std::string> expected;
    } cases[] = {
        { "wifi, cellular and IPv6 on wifi",
          { { "lo", "127.0.0.1" }, { "lo", "::1" }, { "wlan0", "192.168.1.20" }, { "wwan0", "10.1.2.3" },
            { "wlan0", "2001:db8::5" }, { "wlan0", "fe80::1" } },
          { "127.0.0.1 p", "192.168.1.20 p", "10.1.2.3 p", "2001:db8::5 p 6" } },
        { "an address on two entries is listed once",
          { { "eth0", "10.0.0.5" }, { "eth1", "10.0.0.5" } },
          { "127.0.0.1 p", "10.0.0.5 p" } },
        { "second global IPv6 and IPv6 without IPv4 are not preferred",
          { { "wlan0", "192.168.1.20" }, { "wlan0", "2001:db8::5" }, { "wlan0", "2001:db8::6" },
            { "eth1", "2001:db8:1::7" } },
          { "127.0.0.1 p", "192.168.1.20 p", "2001:db8::5 p 6", "2001:db8::6 6", "2001:db8:1::7 6" } },
        { "on a host without IPv4 each interface's first global IPv6 address is preferred",
          { { "lo", "127.0.0.1" }, { "lo", "::1" }, { "eth0", "fe80::1" }, { "eth0", "2001:db8::5" },
            { "eth0", "2001:db8::6" }, { "eth1", "2001:db8:1::7" }, { "eth1", "169.254.1.1" } },
          { "127.0.0.1 p", "2001:db8::5 p 6", "2001:db8::6 6", "2001:db8:1::7 p 6" } },
        { "link-local, loop-back and unique-local addresses are left out",
          { { "eth0", "169.254.3.4" }, { "eth0", "fd00::1" }, { "eth0", "fe80::2" }, { "eth0", "::1" },
            { "eth0", "127.0.0.1" }, { "eth0", nullptr } },
          { "127.0.0.1 p" } },
        { "tunnels beside the primary interface are VPN",
          { { "wlan0", "192.168.1.20" }, { "tun0", "10.8.0.2" }, { "wg0", "10.9.0.2" }, { "ipsec0", "10.7.0.2" } },
          { "127.0.0.1 p", "192.168.1.20 p", "10.8.0.2 p vpn", "10.9.0.2 p vpn", "10.7.0.2 p vpn" } },
        { "ppp beside the primary interface is VPN",
          { { "wlan0", "192.168.1.20" }, { "ppp0", "10.64.0.2" } },
          { "127.0.0.1 p", "192.168.1.20 p", "10.64.0.2 p vpn" } },
        { "ppp without the primary interface is the uplink",
          { { "ppp0", "10.64.0.2" }, { "tun0", "10.8.0.2" } },
          { "127.0.0.1 p", "10.64.0.2 p", "10.8.0.2 p" } },
        { "an IPv6 address seen again becomes preferred where it qualifies",
          { { "eth1", "2001:db8::9" }, { "wlan0", "192.168.1.20" }, { "wlan0", "2001:db8::9" } },
          { "127.0.0.1 p", "192.168.1.20 p", "2001:db8::9 p 6" } },
    };
    // Names the primary interface for all rows, so the result does not depend on the machine. The
    // VPN rows hinge on it: tun0 is a VPN when wlan0 is in the list and an ordinary address when
    // it is not.
    NetworkInterfaces::Configure("wlan0", nullptr);
    for (Case& c : cases) {
        FakeInterfaces f;
        for (auto& e : c.interfaces) f.Add(e.first, e.second);
        EXPECT_EQ(Describe(INetwork::GetLocalAddresses(f.List())), c.expected) << c.name;
    }
    // A null list is valid input and still yields the loopback address.
    EXPECT_EQ(Describe(INetwork::GetLocalAddresses(nullptr)), std::vector<std::string>{ "127.0.0.1 p" });
    // The setting outlives the test, so it is taken back here; the namespace test below expects
    // the primary interface to come from the default route.
    NetworkInterfaces::Configure(nullptr, nullptr);
}

TEST(LocalAddressesTest, ThisMachineStartsWithLoopback)
{
    std::vector<std::string> list = Describe(INetwork::GetLocalAddresses());
    // The other addresses depend on the machine, so only the first is checked. The assertion has
    // to stop the test on an empty list, since front() would then be undefined.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), "127.0.0.1 p");
}

// Real interfaces in a namespace of the test's own; the primary interface is
// the one of the default route.
TEST(LocalAddressesTest, NamespaceWithWifiAndTunnel)
{
    // The body runs in a forked child, where a failed EXPECT would not reach this process.
    // CHILD_EXPECT therefore appends to the local string named failures, which is returned through
    // a pipe; an empty string means success.
    NAMESPACE_RESULT(RunInNetworkNamespace([]() -> std::string {
        // A veth interface has a carrier only while both ends are up, hence peer0. With nodad the
        // IPv6 address is usable at once instead of after duplicate address detection. The
        // commands are chained, so a failure in any of them skips the test.
        if (system("ip link add wlan0 type veth peer name peer0 && ip link set wlan0 up && ip link set peer0 up && "
                   "ip addr add 192.168.1.20/24 dev wlan0 && ip -6 addr add 2001:db8::5/64 dev wlan0 nodad && "
                   "ip tuntap add tun0 mode tun && ip addr add 10.8.0.2/24 dev tun0 && "
                   "ip route add default dev wlan0") != 0)
            return "SKIP: cannot make interfaces in the namespace";
        std::string failures;
        char primary[IF_NAMESIZE] = "";
        NetworkInterfaces::Primary(primary, sizeof(primary));
        CHILD_EXPECT(std::string(primary) == "wlan0", std::string("primary interface ") + primary);
        std::vector<std::string> list = Describe(INetwork::GetLocalAddresses());
        // The order is the same as in the table: the tunnel's IPv4 address comes before the IPv6
        // address of wlan0. The link-local address the kernel may give wlan0 must not show up.
        std::vector<std::string> expected{ "127.0.0.1 p", "192.168.1.20 p", "10.8.0.2 p vpn", "2001:db8::5 p 6" };
        CHILD_EXPECT(list == expected, "local addresses differ");
        uint32_t address = ios_sockets_get_ip_address();
        // inet_addr gives network byte order, so the device address is expected in that order too.
        CHILD_EXPECT(address == inet_addr("192.168.1.20"), "device address");
        return failures;
    }));
}

// ---------------------------------------------------------------- proxies

const char* proxyVariables[] = { "http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY" };

// Proxy settings of the machine running the tests would otherwise leak into the results.
void ClearProxyVariables()
{
    for (const char* v : proxyVariables) unsetenv(v);
}

// "host port type user password" of every element, "-" for null.
std::vector<std::string> Proxies(const char* url)
{
    std::vector<std::string> out;
    istd::list<HTTPProxy>* list = INetwork::GetProxiesForUrl(url);
    for (HTTPProxy* p = list->front(); p; p = p->goNext())
        out.push_back(std::string(p->host) + " " + std::to_string(p->port) + " " + std::to_string(p->type) + " " +
                      (p->user ? p->user : "-") + " " + (p->password ? p->password : "-"));
    // The host, user and password texts have been copied into out by now, so nothing returned
    // refers to the list.
    delete FreeHTTPProxyList(list);
    return out;
}

TEST(ProxiesTest, EnvironmentTable)
{
    struct Case {
        const char* url;
        std::vector<std::pair<const char*, const char*>> env;
        // The third field is the type: 2 for http and ws URLs, 3 for https and wss, 1 for ftp, and
        // 4 when the proxy itself is socks5. A proxy without a port gives 0. In
        // "user:p%40ss+word@[2001:db8::1]:8080/" the %40 becomes @, the plus stays and the
        // brackets go.
        std::vector<std::string> expected;
    } cases[] = {
        { "http://example.com/x", { { "http_proxy", "http://proxy:3128" } }, { "proxy 3128 2 - -" } },
        { "http://example.com/x", {}, {} },
        { "https://example.com/", { { "https_proxy", "user:p%40ss+word@[2001:db8::1]:8080/" } },
          { "2001:db8::1 8080 3 user p@ss+word" } },
        { "WSS://example.com/chat", { { "https_proxy", "secure-proxy:443" }, { "http_proxy", "plain:80" } },
          { "secure-proxy 443 3 - -" } },
        { "ws://example.com/chat", { { "https_proxy", "secure-proxy:443" }, { "http_proxy", "plain:80" } },
          { "plain 80 2 - -" } },
        { "http://www.example.com/", { { "http_proxy", "proxy:3128" }, { "no_proxy", "localhost, .example.com" } },
          {} },
        { "http://example.com:8080/", { { "http_proxy", "proxy:3128" }, { "no_proxy", "example.com:8080" } }, {} },
        { "http://notexample.com/", { { "http_proxy", "proxy:3128" }, { "no_proxy", "example.com" } },
          { "proxy 3128 2 - -" } },
        { "http://[2001:db8::7]/", { { "http_proxy", "proxy:3128" }, { "NO_PROXY", "[2001:db8::7]" } }, {} },
        { "http://anything/", { { "http_proxy", "proxy:3128" }, { "no_proxy", "*" } }, {} },
        { "https://example.com/", { { "all_proxy", "socks5://socks.example:1080" } },
          { "socks.example 1080 4 - -" } },
        { "ftp://files.example/", { { "all_proxy", "proxy" } }, { "proxy 0 1 - -" } },
        { "https://example.com/", { { "HTTPS_PROXY", "upper:3128" } }, { "upper 3128 3 - -" } },
        // The upper-case name can come from a request header in CGI programs.
        { "http://example.com/", { { "HTTP_PROXY", "injected:3128" } }, {} },
        // Proxies spoken to in TLS, without a host, or with a bad port give no element.
        { "http://example.com/", { { "http_proxy", "https://tls-proxy:443" } }, {} },
        { "http://example.com/", { { "http_proxy", "http://:8080" } }, {} },
        { "http://example.com/", { { "http_proxy", "proxy:99999" } }, {} },
        { "http://example.com/", { { "http_proxy", "proxy:80a" } }, {} },
    };
    for (Case& c : cases) {
        // Rows share one process environment, so a variable left from the row before would change
        // this one.
        ClearProxyVariables();
        std::string env;
        for (auto& e : c.env) {
            setenv(e.first, e.second, 1);
            env += std::string(e.first) + "=" + e.second + " ";
        }
        EXPECT_EQ(Proxies(c.url), c.expected) << c.url << " with " << env;
    }
    ClearProxyVariables();
    // A null URL gives an empty list rather than a null pointer, so callers can walk and free the
    // result without a special case.
    istd::list<HTTPProxy>* none = INetwork::GetProxiesForUrl(nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->empty());
    delete FreeHTTPProxyList(none);
}

}  // namespace
