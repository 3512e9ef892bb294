// Asynchronous name resolution. A user makes its own resolver with
// IDns::Create and asks it for the addresses of a host name, or for a raw DNS
// query; the answer arrives later through UDns on the event loop. The
// blocking system calls run on a worker thread that belongs to the resolver
// while it lives. Every answer passes through the process-wide DNS cache, so
// a lookup that fails or times out can still be answered with a known
// address, and repeated requests for a name rotate through its addresses.
#pragma once

#include <cstddef>
#include <cstdint>

class IIoMux;
class IInstanceLog;
class IDnsCache;

// Flags of IDns::GetHostByName.
constexpr unsigned DNS_IPV4_ONLY = 0x2;
// A request that fails because every known address is marked unsuitable is
// answered with status 18 instead of 19 (seen in the failure log line).
constexpr unsigned DNS_REPORT_UNUSABLE = 0x8;
constexpr unsigned DNS_IPV6_ONLY = 0x10;
// Set by the resolver for timeouts of DNS_LOCAL_STORAGE_TIMEOUT ms or less:
// the last good addresses are kept in the client's local storage and used
// when the network lookup fails.
constexpr unsigned DNS_USE_LOCAL_STORAGE = 0x40000000;
// One DnsGetHostByNameResult per address instead of one per request.
constexpr unsigned DNS_ALL_ADDRESSES = 0x80000000;

// Whether the n bytes at name are "localhost" or a name below it
// ("run1.localhost"), with or without the root's dot: the loopback, as
// browsers take it (RFC 6761 6.3). The system's resolver knows only
// "localhost" itself from the hosts file and would ask the network for the
// rest, so the resolver answers them all with the loopback.
bool DnsBelowLocalhost(const char* name, size_t n);

constexpr int DNS_LOCAL_STORAGE_TIMEOUT = 3000;
// Timeouts outside 1 .. DNS_TIMEOUT_MAX ms mean DNS_TIMEOUT_MAX.
constexpr int DNS_TIMEOUT_MAX = 0x3fffffff;

// The user of a resolver. Every request is answered exactly once (once per
// address with DNS_ALL_ADDRESSES), on the loop, never inside the call.
class UDns {
public:
    // The address as text, or null when the name could not be resolved
    // (timeouts included).
    virtual void DnsGetHostByNameResult(const char* address, bool isIPv6) = 0;
    // The raw answer message of a query, or null and 0 when it failed.
    virtual void DnsQueryResult(const uint8_t* answer, int length)
    {
        (void)answer;
        (void)length;
    }

protected:
    ~UDns() {}
};

class IDns {
public:
    // A new resolver. Delete it only once every request has been answered.
    static IDns* Create(IIoMux* iomux);
    // The process-wide cache, or null before the first resolver and after
    // the loop's shutdown.
    static IDnsCache* Cache();

    virtual ~IDns() {}
    // port and service name what the address is for; the cache remembers per
    // port which addresses were used and which failed.
    virtual void GetHostByName(const char* hostName, UDns* user, IInstanceLog* log, int timeoutMs,
                               unsigned flags = 0, unsigned port = 0, const char* service = nullptr) = 0;
    // This address of the name did not work for the port: the next requests
    // for that port prefer the name's other addresses.
    virtual void UnsuitableAddress(const char* hostName, IInstanceLog* log, const char* address, unsigned port,
                                   const char* service) = 0;
    // A raw query of the record type (1 A, 28 AAAA, 33 SRV, ...).
    virtual void Query(const char* hostName, UDns* user, IInstanceLog* log, int queryType) = 0;
};
