// The process-wide cache of resolved addresses behind every resolver. It
// keeps the IPv4 and IPv6 addresses of each name with a lifetime and a
// status, remembers per service port which address was used last and which
// failed, ranks the addresses of a name for a request, and forgets names by
// lifetime and by a fixed bound. Loop thread only.
#pragma once

#include <cstdint>

#include "runtime/ipaddr.h"

class btree;

// Statuses of lookups in the cache.
constexpr unsigned DNS_STATUS_FOUND = 0;
constexpr unsigned DNS_STATUS_NO_SUCH_NAME = 3;        // a negative entry
constexpr unsigned DNS_STATUS_NO_USABLE_ADDRESS = 18;  // every address is unsuitable
constexpr unsigned DNS_STATUS_UNKNOWN = 19;            // nothing known

// Flags of IDnsCache::Resolve.
constexpr unsigned DNS_CACHE_ALL = 0x1;              // the request wants every address
constexpr unsigned DNS_CACHE_NO_AAAA = 0x2;
constexpr unsigned DNS_CACHE_REPORT_UNUSABLE = 0x4;  // 18 instead of 19 when every address is unsuitable
constexpr unsigned DNS_CACHE_NO_A = 0x8;

// DnsCacheResult::flags, computed for the port of a request.
constexpr uint16_t DNS_RESULT_UNSUITABLE = 0x1;
constexpr uint16_t DNS_RESULT_USED = 0x2;
constexpr uint16_t DNS_RESULT_PERMANENT = 0x4;

// Record types.
constexpr uint16_t DNS_RR_A = 1;
constexpr uint16_t DNS_RR_AAAA = 28;

constexpr int DNS_LIFETIME_PERMANENT = -1;
constexpr int DNS_LIFETIME_MAX = 0x3fffffff;   // seconds
constexpr int DNS_MAX_TIMED_ENTRIES = 100;
constexpr unsigned DNS_MAX_PORTS = 32;

// The record type's name: "A", "AAAA", "SRV", ..., "?" for others.
const char* dns_rr_type_name(unsigned rrType);

// One cached address as handed out in a result list. A result list links
// entries of the cache itself: it is valid until the cache is changed.
class DnsCacheResult {
public:
    virtual ~DnsCacheResult() {}
    virtual const char* Name() const = 0;
    // Seconds left, at least 1; -1 for a permanent entry.
    virtual int RemainingLifetime() const = 0;
    // "<rr rr-type=.. rr-name=.. name=.. ttl=.. address=../>" into buf;
    // returns the number of characters written.
    virtual int RecordLine(char* buf, int size) const = 0;

    DnsCacheResult* next = nullptr;
    uint16_t flags = 0;
    uint8_t sortKey = 0;
    uint16_t rrType = 0;
    uint16_t status = 0;
    IPaddr address = IPaddr::Zero();  // IPv4 in the IPv4-mapped form
};

class IDnsCache {
public:
    virtual ~IDnsCache() {}
    // lifetime in seconds, or DNS_LIFETIME_PERMANENT. The null address makes
    // a negative entry that carries only a status.
    virtual void AddARecord(const char* name, int lifetime, int reserved, unsigned status, const IPaddr& address) = 0;
    virtual void AddAAAARecord(const char* name, int lifetime, int reserved, unsigned status,
                               const IPaddr& address) = 0;
    // Returns the port's position (0 for an unknown name).
    virtual int MarkUsed(const char* name, const IPaddr& address, unsigned port) = 0;
    // Returns whether every other address of the name is unsuitable for the
    // port too (true for an unknown name).
    virtual bool MarkUnsuitable(const char* name, const IPaddr& address, unsigned port) = 0;
    virtual int ClearUnsuitable(const char* name, unsigned port) = 0;
    // Append the name's addresses to the result list whose tail (the link
    // to fill next) *tail points at, and advance *tail; return the status.
    virtual unsigned GetARecords(const char* name, unsigned port, DnsCacheResult*** tail) = 0;
    virtual unsigned GetAAAARecords(const char* name, unsigned port, DnsCacheResult*** tail) = 0;
    // The ranked addresses of a name for a request (DNS_CACHE_* flags); the
    // first one is marked used for the port, so requests rotate.
    virtual unsigned Resolve(const char* name, unsigned flags, unsigned port, const char* service,
                             DnsCacheResult** results) = 0;
    virtual void SortResults(DnsCacheResult** results) = 0;
    virtual void GetAllRecords(DnsCacheResult** results) = 0;
    virtual void GetPermanentRecords(DnsCacheResult** results) = 0;
    virtual void ClearAll() = 0;
    virtual void RemovePermanentRecords() = 0;
    // Forget the name's entries that have a lifetime.
    virtual void RemoveName(const char* name) = 0;
    virtual void RemoveAllNames() = 0;
    virtual void RemoveExpired() = 0;
};

// The cache. The clock (seconds) is the wall clock unless a test gives one.
class DnsDB : public IDnsCache {
public:
    typedef int64_t (*Clock)();
    explicit DnsDB(Clock clock = nullptr);
    ~DnsDB() override;
    DnsDB(const DnsDB&) = delete;
    DnsDB& operator=(const DnsDB&) = delete;

    void AddARecord(const char* name, int lifetime, int reserved, unsigned status, const IPaddr& address) override;
    void AddAAAARecord(const char* name, int lifetime, int reserved, unsigned status,
                       const IPaddr& address) override;
    int MarkUsed(const char* name, const IPaddr& address, unsigned port) override;
    bool MarkUnsuitable(const char* name, const IPaddr& address, unsigned port) override;
    int ClearUnsuitable(const char* name, unsigned port) override;
    unsigned GetARecords(const char* name, unsigned port, DnsCacheResult*** tail) override;
    unsigned GetAAAARecords(const char* name, unsigned port, DnsCacheResult*** tail) override;
    unsigned Resolve(const char* name, unsigned flags, unsigned port, const char* service,
                     DnsCacheResult** results) override;
    void SortResults(DnsCacheResult** results) override;
    void GetAllRecords(DnsCacheResult** results) override;
    void GetPermanentRecords(DnsCacheResult** results) override;
    void ClearAll() override;
    void RemovePermanentRecords() override;
    void RemoveName(const char* name) override;
    void RemoveAllNames() override;
    void RemoveExpired() override;

    int64_t Now() const;
    int TimedEntries() const { return timedCount; }

private:
    friend class DnsBucket;
    friend class DnsEntry;
    class DnsBucket* FindBucket(const char* name) const;
    void Add(const char* name, uint16_t rrType, int lifetime, unsigned status, const IPaddr& address);
    unsigned GetRecords(const char* name, uint16_t rrType, unsigned port, DnsCacheResult*** tail);
    void RemoveTimedEntries(class DnsBucket* bucket);
    void GetRecords(DnsCacheResult** results, bool permanentOnly);

    btree* names;    // DnsBucket by name
    btree* expiry;   // DnsEntry with a lifetime, by expiry
    int timedCount;  // entries that have a lifetime
    Clock clock;
};
