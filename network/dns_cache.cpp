/*
 * Names live in one tree of buckets, and a bucket holds the A and AAAA entries of its name in two
 * lists. Entries with a lifetime also stand in a second tree ordered by expiry, which finds the
 * next name to drop. Add fills both trees and enforces the bound; Resolve drops what has expired,
 * collects a name's entries, ranks them and marks the winner as used. Use and failure are kept as
 * one bit per port in each entry, and the bit's position comes from the port table of the bucket.
 * An entry has to leave the expiry tree before it is deleted or its expiry changes. Result lists
 * link the cached entries themselves through next, so a new query that includes an entry relinks
 * it.
 */
#include "network/dns_cache.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/address_text.h"
#include "runtime/btree.h"
#include "runtime/istd_list.h"
#include "runtime/str.h"
#include "runtime/time_helpers.h"

const char* dns_rr_type_name(unsigned rrType)
{
    switch (rrType) {
    case 0: return "ANY";
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 35: return "NAPTR";
    default: return "?";
    }
}

// The precedence an address ranks with: the default policy table of RFC 6724,
// except that IPv4 ranks above global IPv6, which is where our peers answer
// reliably.
static unsigned RankingPrecedence(const IPaddr& a)
{
    // The first matching row wins, so ::1 must stand before the ::/96 row that also covers it, and
    // the row with 0 bits, which matches everything, must be last. Precedences have to stay below
    // 64, because SortResults has six bits for them.
    static const struct {
        uint8_t prefix[16];
        unsigned bits;
        unsigned precedence;
    } table[] = {
        { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 128, 50 },
        { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff }, 96, 60 },
        { { 0 }, 96, 1 },
        { { 0x20, 0x01 }, 32, 5 },
        { { 0x20, 0x02 }, 16, 30 },
        { { 0x3f, 0xfe }, 16, 1 },
        { { 0xfe, 0xc0 }, 10, 1 },
        { { 0xfc, 0x00 }, 7, 3 },
        { { 0 }, 0, 40 },
    };
    for (const auto& row : table) {
        unsigned full = row.bits / 8;
        if (memcmp(a.b, row.prefix, full) != 0) continue;
        unsigned rest = row.bits % 8;
        if (rest) {
            // Compares the bits of a prefix that does not end on a byte. For fec0::/10 one full
            // byte is compared and 2 bits remain, so the mask is 0xc0: fec0:: matches, while
            // fe80:: gives 0x80 instead of 0xc0 and goes on to the last row.
            uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
            if ((a.b[full] & mask) != (row.prefix[full] & mask)) continue;
        }
        return row.precedence;
    }
    return 40;
}

static bool IsNullAddress(const IPaddr& a)
{
    static const uint8_t mappedZero[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0 };
    return a.IsZero() || memcmp(a.b, mappedZero, 16) == 0;
}

// ---------------------------------------------------------------------------
// Buckets and entries

class DnsEntry;

// The entries of one name and the port table their mark bits refer to. Destroying a bucket deletes
// its entries without touching the expiry tree or timedCount, so the caller must have settled both
// before.
class DnsBucket : public btree {
public:
    DnsBucket(DnsDB* db, const char* name) : db(db), name(name), portCount(0) {}
    ~DnsBucket() override;

    int compare(const void* key) override { return utf8_compare(static_cast<const char*>(key), name.c_str()); }
    int compare(btree* node) override { return utf8_compare(static_cast<DnsBucket*>(node)->name.c_str(), name.c_str()); }

    // The port's position in the table; a new port is appended, and when the
    // table is full the oldest port and its marks make room.
    int PortPosition(unsigned port);
    istd::list<DnsEntry>& List(uint16_t rrType) { return rrType == DNS_RR_A ? a : aaaa; }
    bool Empty() const { return a.empty() && aaaa.empty(); }
    template <class F> void ForEach(F f);

    DnsDB* db;
    std::string name;
    istd::list<DnsEntry> a;
    istd::list<DnsEntry> aaaa;
    // Position i in this table belongs to bit i of usedMask and unsuitableMask in every entry of
    // the bucket. Only the first portCount elements are set.
    uint16_t ports[DNS_MAX_PORTS];
    unsigned portCount;
};

// An entry is a member of its bucket's list, a possible node of the expiry tree and a link of a
// result list at once. While inExpiryTree is set, permanent is false and expiry must not change,
// since it determines the node's place in the tree.
class DnsEntry : public btree, public DnsCacheResult, public istd::listElement<DnsEntry> {
public:
    DnsEntry(DnsBucket* bucket, uint16_t type, unsigned st, const IPaddr& addr)
        : bucket(bucket), expiry(0), permanent(false), inExpiryTree(false), usedMask(0), unsuitableMask(0)
    {
        rrType = type;
        status = static_cast<uint16_t>(st);
        address = addr;
    }

    // By expiry; equal expiries by identity, so that every entry has its place.
    int compare(btree* node) override
    {
        DnsEntry* other = static_cast<DnsEntry*>(node);
        if (other->expiry != expiry) return other->expiry < expiry ? -1 : 1;
        if (other == this) return 0;
        return other < this ? -1 : 1;
    }

    const char* Name() const override { return bucket->name.c_str(); }
    int RemainingLifetime() const override
    {
        if (permanent) return -1;
        int64_t left = expiry - bucket->db->Now();
        // An entry past its expiry stays until RemoveExpired runs; it reports 1 until then, so
        // that the value is not confused with the -1 of a permanent entry.
        if (left < 1) left = 1;
        if (left > DNS_LIFETIME_MAX) left = DNS_LIFETIME_MAX;
        return static_cast<int>(left);
    }
    int RecordLine(char* buf, int size) const override;

    DnsBucket* bucket;
    int64_t expiry;   // seconds since 1970
    bool permanent;
    bool inExpiryTree;
    uint32_t usedMask;
    uint32_t unsuitableMask;
};

DnsBucket::~DnsBucket()
{
    while (DnsEntry* e = a.front()) delete e;
    while (DnsEntry* e = aaaa.front()) delete e;
}

// The successor is fetched before f runs, so f may delete the entry it is given.
// RemoveTimedEntries and RemovePermanentRecords depend on this.
template <class F>
void DnsBucket::ForEach(F f)
{
    for (DnsEntry* e = a.front(); e;) {
        DnsEntry* n = e->goNext();
        f(e);
        e = n;
    }
    for (DnsEntry* e = aaaa.front(); e;) {
        DnsEntry* n = e->goNext();
        f(e);
        e = n;
    }
}

int DnsBucket::PortPosition(unsigned port)
{
    for (unsigned i = 0; i < portCount; i++) {
        if (ports[i] == port) return static_cast<int>(i);
    }
    if (portCount < DNS_MAX_PORTS) {
        ports[portCount] = static_cast<uint16_t>(port);
        return static_cast<int>(portCount++);
    }
    // The table is full: port 0 drops out and the others move down one place. The masks must shift
    // with them, so the marks of the port that moves from place 5 to 4 move from bit 5 to bit 4.
    // The shift also clears bit 31, so the new port starts without marks.
    memmove(ports, ports + 1, sizeof(ports[0]) * (DNS_MAX_PORTS - 1));
    ports[DNS_MAX_PORTS - 1] = static_cast<uint16_t>(port);
    ForEach([](DnsEntry* e) {
        e->usedMask >>= 1;
        e->unsuitableMask >>= 1;
    });
    return static_cast<int>(DNS_MAX_PORTS - 1);
}

int DnsEntry::RecordLine(char* buf, int size) const
{
    if (!buf || size <= 0) return 0;
    char addr[64];
    ip_address_to_text(addr, sizeof(addr), &address, 0);
    char numbers[64];
    snprintf(numbers, sizeof(numbers), " rr-type=\"%u\" rr-name=\"", static_cast<unsigned>(rrType));
    std::string line = "<rr";
    line += numbers;
    line += dns_rr_type_name(rrType);
    line += "\" name=\"";
    line += bucket->name;
    snprintf(numbers, sizeof(numbers), "\" ttl=\"%u\"", static_cast<unsigned>(RemainingLifetime()));
    line += numbers;
    if (rrType == DNS_RR_A) line += std::string(" address=\"") + addr + "\"";
    else if (rrType == DNS_RR_AAAA) line += std::string(" ip6address=\"") + addr + "\"";
    line += "/>";
    // Cut to the caller's buffer, always terminated.
    size_t n = line.size() < static_cast<size_t>(size) ? line.size() : static_cast<size_t>(size) - 1;
    memcpy(buf, line.data(), n);
    buf[n] = 0;
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// The cache

static int64_t WallClockSeconds()
{
    return time_ms_now() / 1000;
}

DnsDB::DnsDB(Clock clock) : names(nullptr), expiry(nullptr), timedCount(0), clock(clock ? clock : WallClockSeconds)
{
}

DnsDB::~DnsDB()
{
    ClearAll();
}

int64_t DnsDB::Now() const
{
    return clock();
}

DnsBucket* DnsDB::FindBucket(const char* name) const
{
    if (!name) return nullptr;
    return static_cast<DnsBucket*>(btree_find(names, name));
}

// Adds an address or refreshes the entry that already has it; a refresh keeps the used and
// unsuitable marks. Null and empty names are ignored. timedCount counts the entries that are not
// permanent, which is why a new entry is counted first and taken back if it turns out to be
// permanent.
void DnsDB::Add(const char* name, uint16_t rrType, int lifetime, unsigned status, const IPaddr& address)
{
    if (!name || !*name) return;
    DnsBucket* bucket = FindBucket(name);
    if (!bucket) {
        bucket = new DnsBucket(this, name);
        names = btree_put(names, bucket);
    }
    istd::list<DnsEntry>& list = bucket->List(rrType);
    DnsEntry* entry = list.front();
    while (entry && entry->address != address) entry = entry->goNext();
    if (entry) {
        entry->status = static_cast<uint16_t>(status);
    }
    else {
        entry = new DnsEntry(bucket, rrType, status, address);
        list.push_back(entry);
        timedCount++;
    }

    // The entry has to leave the tree while its old expiry still holds, because the tree finds it
    // by that value.
    if (entry->inExpiryTree) {
        expiry = btree_get(expiry, entry);
        entry->inExpiryTree = false;
    }
    if (lifetime == DNS_LIFETIME_PERMANENT) {
        if (!entry->permanent) timedCount--;
        entry->permanent = true;
        return;
    }
    if (entry->permanent) timedCount++;
    entry->permanent = false;
    if (lifetime > DNS_LIFETIME_MAX) lifetime = DNS_LIFETIME_MAX;
    // 64 bits: now plus the longest lifetime does not fit 32.
    entry->expiry = Now() + lifetime;
    expiry = btree_put(expiry, entry);
    entry->inExpiryTree = true;

    // Over the bound, the name whose entry expires soonest loses its timed entries together. That
    // can be the name just added, so bucket and entry must not be used after this loop.
    while (timedCount > DNS_MAX_TIMED_ENTRIES && expiry) {
        RemoveTimedEntries(static_cast<DnsEntry*>(btree_first(expiry))->bucket);
    }
}

void DnsDB::AddARecord(const char* name, int lifetime, int, unsigned status, const IPaddr& address)
{
    Add(name, DNS_RR_A, lifetime, status, address);
}

void DnsDB::AddAAAARecord(const char* name, int lifetime, int, unsigned status, const IPaddr& address)
{
    Add(name, DNS_RR_AAAA, lifetime, status, address);
}

// Deletes the name's entries that have a lifetime, and the bucket too when nothing permanent
// remains. The caller must not use the bucket afterwards.
void DnsDB::RemoveTimedEntries(DnsBucket* bucket)
{
    bucket->ForEach([this](DnsEntry* e) {
        if (e->permanent) return;
        if (e->inExpiryTree) expiry = btree_get(expiry, e);
        timedCount--;
        delete e;
    });
    if (bucket->Empty()) {
        names = btree_get(names, bucket);
        delete bucket;
    }
}

// Rotation works through the used bit, which ranks an address behind unused ones of equal
// precedence. With addresses A and B, the first request takes A and the second B. On the third
// both are used, A leads again by list order, its bit is found set, the round is cleared and A
// alone is marked, so B is next.
int DnsDB::MarkUsed(const char* name, const IPaddr& address, unsigned port)
{
    DnsBucket* bucket = FindBucket(name);
    if (!bucket) return 0;
    int pos = bucket->PortPosition(port);
    uint32_t bit = 1u << pos;
    bool again = false;
    bucket->ForEach([&](DnsEntry* e) {
        if (e->address == address && (e->usedMask & bit)) again = true;
    });
    // Every address had its turn: the round starts over with this one.
    if (again) bucket->ForEach([bit](DnsEntry* e) { e->usedMask &= ~bit; });
    bucket->ForEach([&](DnsEntry* e) {
        if (e->address == address) e->usedMask |= bit;
    });
    return pos;
}

// Marks the address for the port and meanwhile looks for another real address without that mark.
// Negative entries do not count as a remaining choice.
bool DnsDB::MarkUnsuitable(const char* name, const IPaddr& address, unsigned port)
{
    DnsBucket* bucket = FindBucket(name);
    if (!bucket) return true;
    uint32_t bit = 1u << bucket->PortPosition(port);
    bool all = true;
    bucket->ForEach([&](DnsEntry* e) {
        if (e->address == address) e->unsuitableMask |= bit;
        else if (!IsNullAddress(e->address) && !(e->unsuitableMask & bit)) all = false;
    });
    return all;
}

int DnsDB::ClearUnsuitable(const char* name, unsigned port)
{
    DnsBucket* bucket = FindBucket(name);
    if (!bucket) return 0;
    int pos = bucket->PortPosition(port);
    uint32_t bit = 1u << pos;
    bucket->ForEach([bit](DnsEntry* e) { e->unsuitableMask &= ~bit; });
    return pos;
}

// The status of the list is FOUND as soon as one entry has it, otherwise that of the last entry.
// Negative entries contribute their status but are not linked. The flags are computed for this
// port and overwrite those of an earlier request.
unsigned DnsDB::GetRecords(const char* name, uint16_t rrType, unsigned port, DnsCacheResult*** tail)
{
    DnsBucket* bucket = FindBucket(name);
    if (!bucket) return DNS_STATUS_UNKNOWN;
    uint32_t bit = 1u << bucket->PortPosition(port);
    unsigned status = DNS_STATUS_UNKNOWN;
    for (DnsEntry* e = bucket->List(rrType).front(); e; e = e->goNext()) {
        if (status != DNS_STATUS_FOUND) status = e->status;
        if (IsNullAddress(e->address)) continue;
        e->flags = static_cast<uint16_t>(((e->unsuitableMask & bit) ? DNS_RESULT_UNSUITABLE : 0) |
                                         ((e->usedMask & bit) ? DNS_RESULT_USED : 0) |
                                         (e->permanent ? DNS_RESULT_PERMANENT : 0));
        e->next = nullptr;
        **tail = e;
        *tail = &e->next;
    }
    return status;
}

unsigned DnsDB::GetARecords(const char* name, unsigned port, DnsCacheResult*** tail)
{
    return GetRecords(name, DNS_RR_A, port, tail);
}

unsigned DnsDB::GetAAAARecords(const char* name, unsigned port, DnsCacheResult*** tail)
{
    return GetRecords(name, DNS_RR_AAAA, port, tail);
}

// Gathers both address types unless the flags exclude one; an excluded type counts as UNKNOWN and
// so does not outweigh the other's answer. After sorting, the first address decides: it is
// unsuitable only when the others are too, because that bit outranks the rest of the key.
unsigned DnsDB::Resolve(const char* name, unsigned flags, unsigned port, const char*, DnsCacheResult** results)
{
    *results = nullptr;
    RemoveExpired();
    if (!FindBucket(name)) return DNS_STATUS_UNKNOWN;

    DnsCacheResult** tail = results;
    unsigned u = (flags & DNS_CACHE_NO_A) ? DNS_STATUS_UNKNOWN : GetARecords(name, port, &tail);
    unsigned v = (flags & DNS_CACHE_NO_AAAA) ? DNS_STATUS_UNKNOWN : GetAAAARecords(name, port, &tail);

    if (*results) {
        SortResults(results);
        bool firstUnsuitable = ((*results)->flags & DNS_RESULT_UNSUITABLE) != 0;
        bool reportUnusable = (flags & DNS_CACHE_REPORT_UNUSABLE) && !(flags & DNS_CACHE_ALL);
        if (!(reportUnusable && firstUnsuitable)) MarkUsed(name, (*results)->address, port);
        if (firstUnsuitable) {
            // Every address failed for this port: forget the marks and the
            // name, so that the next lookup asks the network again.
            ClearUnsuitable(name, port);
            *results = nullptr;
            // The result list is dropped first, since this deletes the timed entries it links.
            // Permanent entries remain and, with their marks cleared, are offered again next time.
            RemoveName(name);
            u = v = (flags & DNS_CACHE_REPORT_UNUSABLE) ? DNS_STATUS_NO_USABLE_ADDRESS : DNS_STATUS_UNKNOWN;
        }
    }
    // FOUND is 0, so an error is returned here only when neither type was found, and a specific
    // status goes before UNKNOWN: 3 for A and 19 for AAAA give 3.
    unsigned c = u != DNS_STATUS_UNKNOWN ? u : v;
    if (u && v && c) return c;
    return *results ? DNS_STATUS_FOUND : DNS_STATUS_NO_USABLE_ADDRESS;
}

// The key has 8 bits: suitable in the top bit, six bits of precedence, unused in the lowest. A
// fresh IPv4 address gets 0x80 | 60 << 1 | 1 = 249 and 248 once used, still ahead of a fresh
// global IPv6 address with 0x80 | 40 << 1 | 1 = 209. Permanent entries rank with 63, above the
// table's values.
void DnsDB::SortResults(DnsCacheResult** results)
{
    for (DnsCacheResult* r = *results; r; r = r->next) {
        unsigned precedence = (r->flags & DNS_RESULT_PERMANENT) ? 63 : RankingPrecedence(r->address);
        r->sortKey = static_cast<uint8_t>(((r->flags & DNS_RESULT_UNSUITABLE) ? 0 : 0x80) | (precedence << 1) |
                                          ((r->flags & DNS_RESULT_USED) ? 0 : 1));
    }
    // Stable insertion: among equal keys the earlier entry stays first.
    DnsCacheResult* sorted = nullptr;
    DnsCacheResult* r = *results;
    while (r) {
        DnsCacheResult* next = r->next;
        DnsCacheResult** at = &sorted;
        while (*at && (*at)->sortKey >= r->sortKey) at = &(*at)->next;
        r->next = *at;
        *at = r;
        r = next;
    }
    *results = sorted;
}

void DnsDB::GetRecords(DnsCacheResult** results, bool permanentOnly)
{
    DnsCacheResult** tail = results;
    *results = nullptr;
    for (btree* n = btree_find_next(names, nullptr); n; n = btree_find_next(names, static_cast<DnsBucket*>(n)->name.c_str())) {
        static_cast<DnsBucket*>(n)->ForEach([&](DnsEntry* e) {
            if (permanentOnly && !e->permanent) return;
            e->next = nullptr;
            *tail = e;
            tail = &e->next;
        });
    }
}

void DnsDB::GetAllRecords(DnsCacheResult** results)
{
    GetRecords(results, false);
}

void DnsDB::GetPermanentRecords(DnsCacheResult** results)
{
    GetRecords(results, true);
}

// The buckets delete their entries while the expiry tree still points at them, so that tree is
// dropped as a whole afterwards without being walked.
void DnsDB::ClearAll()
{
    while (names) {
        DnsBucket* b = static_cast<DnsBucket*>(names);
        names = btree_get(names, b);
        delete b;
    }
    expiry = nullptr;
    timedCount = 0;
}

// Permanent entries are neither in the expiry tree nor in timedCount, so deleting them needs no
// other bookkeeping. The next bucket is looked up before this one may be deleted.
void DnsDB::RemovePermanentRecords()
{
    for (btree* n = btree_find_next(names, nullptr); n;) {
        DnsBucket* b = static_cast<DnsBucket*>(n);
        n = btree_find_next(names, b->name.c_str());
        b->ForEach([](DnsEntry* e) {
            if (e->permanent) delete e;
        });
        if (b->Empty()) {
            names = btree_get(names, b);
            delete b;
        }
    }
}

void DnsDB::RemoveName(const char* name)
{
    DnsBucket* bucket = FindBucket(name);
    if (bucket) RemoveTimedEntries(bucket);
}

void DnsDB::RemoveAllNames()
{
    for (btree* n = btree_find_next(names, nullptr); n;) {
        DnsBucket* b = static_cast<DnsBucket*>(n);
        n = btree_find_next(names, b->name.c_str());
        RemoveTimedEntries(b);
    }
}

// A name goes with its earliest entry: if its A record lasts 60 seconds and its AAAA record 300,
// both are dropped after 60, so no partial set of addresses is served. An entry whose expiry
// equals now counts as expired.
void DnsDB::RemoveExpired()
{
    int64_t now = Now();
    while (expiry) {
        DnsEntry* first = static_cast<DnsEntry*>(btree_first(expiry));
        if (first->expiry > now) break;
        RemoveTimedEntries(first->bucket);
    }
}
