/*
 * Checks the DNS address cache against a clock that the tests move by hand, so lifetimes of
 * seconds or decades pass at once and no network is used. Records go in with a name, a lifetime
 * and a status; Resolve hands back a linked list, filtered by family and put in rank order, which
 * the fixture turns into text for comparing. Rotation and unsuitable marks are kept per name and
 * port, so tests pick different ports to get independent state. Asking for a single address moves
 * the rotation on, which makes the order of calls part of what many tests expect.
 */
#include "network/dns_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/address_text.h"

namespace {

int64_t fakeNow = 1700000000;  // seconds; past 2^31 once a full lifetime is added
// Handed to DnsDB as a plain function, which is why the time it returns is a global and not a
// member of the fixture.
int64_t FakeClock()
{
    return fakeNow;
}

// IPv4 text gives an address in IPv4-mapped form, which the Ranking test relies on to choose the
// record type.
IPaddr A(const char* text)
{
    return ip_address_from_text(text);
}

std::string Text(const IPaddr& a)
{
    char buf[64];
    ip_address_to_text(buf, sizeof(buf), &a, 0);
    return buf;
}

class DnsCacheTest : public testing::Test {
protected:
    // The clock is global and outlives each fixture, so time moved by one test must be put back
    // for the next.
    void SetUp() override { fakeNow = 1700000000; }

    // The addresses Resolve hands out, in rank order.
    std::vector<std::string> Resolve(const char* name, unsigned flags, unsigned port, unsigned* status = nullptr)
    {
        DnsCacheResult* list = nullptr;
        unsigned s = db.Resolve(name, flags, port, nullptr, &list);
        if (status) *status = s;
        std::vector<std::string> out;
        // The texts are copied out, so a result can still be compared after later calls have
        // changed the cache.
        for (DnsCacheResult* r = list; r; r = r->next) out.push_back(Text(r->address));
        return out;
    }

    // Uses no flags, so each call takes the next address in turn for that port. Two calls in a row
    // may differ. An empty string means that no address came back.
    std::string First(const char* name, unsigned port)
    {
        std::vector<std::string> r = Resolve(name, 0, port);
        return r.empty() ? "" : r[0];
    }

    // Counts records, not names: a name with two addresses counts twice, and permanent records are
    // included.
    int Entries()
    {
        DnsCacheResult* all = nullptr;
        db.GetAllRecords(&all);
        int n = 0;
        for (; all; all = all->next) n++;
        return n;
    }

    DnsDB db{ FakeClock };
};

TEST_F(DnsCacheTest, UnknownNames)
{
    unsigned status;
    EXPECT_TRUE(Resolve("nowhere", 0, 80, &status).empty());
    EXPECT_EQ(status, DNS_STATUS_UNKNOWN);
    EXPECT_EQ(db.MarkUsed("nowhere", A("1.2.3.4"), 80), 0);
    // True means that no usable address is left for the port, which also holds for a name that has
    // none at all.
    EXPECT_TRUE(db.MarkUnsuitable("nowhere", A("1.2.3.4"), 80));
    EXPECT_EQ(db.ClearUnsuitable("nowhere", 80), 0);
    DnsCacheResult* list = nullptr;
    // GetARecords appends through a pointer to the end of the list. For an unknown name the list
    // must stay as it was, here empty.
    DnsCacheResult** tail = &list;
    EXPECT_EQ(db.GetARecords("nowhere", 80, &tail), DNS_STATUS_UNKNOWN);
    EXPECT_EQ(list, nullptr);
    db.RemoveName("nowhere");
}

TEST_F(DnsCacheTest, SameAddressTwiceRenews)
{
    db.AddARecord("h.test", 100, 0, 7, A("192.0.2.1"));
    fakeNow += 50;
    // The same name and address renew the record in place: the status is replaced and the lifetime
    // starts again from now. Added at 0 and renewed at 50, it ends at 150 instead of 100.
    db.AddARecord("h.test", 100, 0, DNS_STATUS_FOUND, A("192.0.2.1"));
    EXPECT_EQ(Entries(), 1);
    EXPECT_EQ(db.TimedEntries(), 1);
    DnsCacheResult* all = nullptr;
    db.GetAllRecords(&all);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->status, DNS_STATUS_FOUND);
    EXPECT_EQ(all->RemainingLifetime(), 100);
    // Second 149 of the timeline, the last one in which the record is alive.
    fakeNow += 99;
    EXPECT_EQ(Resolve("h.test", 0, 80), std::vector<std::string>{ "192.0.2.1" });
    // At second 150 the remaining lifetime is zero, and that already counts as expired.
    fakeNow += 1;
    EXPECT_TRUE(Resolve("h.test", 0, 80).empty());
    EXPECT_EQ(Entries(), 0);
}

TEST_F(DnsCacheTest, LongestLifetimeDoesNotExpireAtOnce)
{
    // now + 0x3fffffff does not fit 32 bits; the entry must still be alive.
    db.AddARecord("long.test", DNS_LIFETIME_MAX, 0, 0, A("192.0.2.1"));
    db.AddARecord("capped.test", 0x7fffffff, 0, 0, A("192.0.2.2"));
    // 1700000000 + 1073741823 is 2773741823, above the signed 32-bit limit of 2147483647. A
    // wrapped expiry would lie in the past and be removed here.
    db.RemoveExpired();
    EXPECT_EQ(First("long.test", 80), "192.0.2.1");
    EXPECT_EQ(First("capped.test", 80), "192.0.2.2");
    DnsCacheResult* all = nullptr;
    db.GetAllRecords(&all);
    // The larger lifetime of capped.test was cut to the maximum when it was added, so both records
    // report the same value.
    for (; all; all = all->next) EXPECT_EQ(all->RemainingLifetime(), DNS_LIFETIME_MAX);
    fakeNow += DNS_LIFETIME_MAX;
    db.RemoveExpired();
    EXPECT_EQ(Entries(), 0);
}

TEST_F(DnsCacheTest, BoundOnTimedEntries)
{
    for (int i = 0; i < 101; i++) {
        std::string name = "n" + std::to_string(i) + ".test";
        IPaddr a = IPaddr::FromV4(10, 0, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256));
        // Lifetimes grow with i, so n0 expires first and is the one to go when the last record
        // exceeds the bound.
        db.AddARecord(name.c_str(), 1000 + i, 0, 0, a);
    }
    EXPECT_EQ(db.TimedEntries(), DNS_MAX_TIMED_ENTRIES);
    EXPECT_TRUE(Resolve("n0.test", 0, 80).empty());
    EXPECT_EQ(First("n1.test", 80), "10.0.0.1");
    // The record whose arrival caused the eviction is itself kept.
    EXPECT_EQ(First("n100.test", 80), "10.0.0.100");

    // Permanent entries do not count.
    db.AddARecord("fixed.test", DNS_LIFETIME_PERMANENT, 0, 0, A("10.9.9.9"));
    EXPECT_EQ(db.TimedEntries(), DNS_MAX_TIMED_ENTRIES);
    EXPECT_EQ(First("n1.test", 80), "10.0.0.1");
}

TEST_F(DnsCacheTest, EvictionTakesTheWholeName)
{
    db.AddARecord("old.test", 10, 0, 0, A("10.0.0.1"));
    // This lifetime is the longest in the test, yet the record goes too, because its name also
    // holds the earliest expiry.
    db.AddAAAARecord("old.test", 5000, 0, 0, A("2001:db8::1"));
    db.AddARecord("old.test", DNS_LIFETIME_PERMANENT, 0, 0, A("10.0.0.2"));
    // With the two timed records above, the last of these makes 101. Dropping both records of
    // old.test leaves 99, one fewer than evicting a single record would.
    for (int i = 0; i < 99; i++) {
        std::string name = "n" + std::to_string(i) + ".test";
        db.AddARecord(name.c_str(), 1000, 0, 0, IPaddr::FromV4(10, 1, 0, static_cast<uint8_t>(i)));
    }
    // 101 timed entries: the earliest expiry goes, with every timed entry of
    // its name; the permanent one stays.
    EXPECT_EQ(db.TimedEntries(), 99);
    EXPECT_EQ(Resolve("old.test", DNS_CACHE_ALL, 80), std::vector<std::string>{ "10.0.0.2" });
}

TEST_F(DnsCacheTest, RequestsRotateThroughAddresses)
{
    db.AddARecord("two.test", 1000, 0, 0, A("192.0.2.1"));
    db.AddARecord("two.test", 1000, 0, 0, A("192.0.2.2"));
    std::vector<std::string> seen;
    for (int i = 0; i < 5; i++) seen.push_back(First("two.test", 443));
    EXPECT_EQ(seen, (std::vector<std::string>{ "192.0.2.1", "192.0.2.2", "192.0.2.1", "192.0.2.2", "192.0.2.1" }));

    // Each port keeps its own rotation.
    EXPECT_EQ(First("two.test", 80), "192.0.2.1");
    EXPECT_EQ(First("two.test", 443), "192.0.2.2");
    EXPECT_EQ(First("two.test", 80), "192.0.2.2");

    // Names compare ignoring case.
    EXPECT_EQ(First("TWO.Test", 80), "192.0.2.1");
}

TEST_F(DnsCacheTest, Ranking)
{
    struct Case {
        std::vector<const char*> added;  // in this order, all A or AAAA by their form
        std::vector<std::string> ranked;
    };
    // Taken together the rows give this order: IPv4, then ::1, then other IPv6 addresses with
    // 2002:: after 2a00::, then fc00 and fd00, and fec0 last. Every row adds its addresses in
    // another order than the ranked one, so a list in insertion order fails.
    const Case cases[] = {
        { { "2001:db8::1", "192.0.2.1" }, { "192.0.2.1", "2001:db8::1" } },
        { { "2a00::1", "::1" }, { "::1", "2a00::1" } },
        { { "fd00::1", "2a00::1", "2002::1" }, { "2a00::1", "2002::1", "fd00::1" } },
        { { "fec0::1", "2001::1", "fc00::5" }, { "2001::1", "fc00::5", "fec0::1" } },
        { { "::1", "192.0.2.9" }, { "192.0.2.9", "::1" } },
    };
    for (const Case& c : cases) {
        // A new cache for each row, since all rows use the same name and would otherwise mix their
        // addresses.
        DnsDB cache(FakeClock);
        for (const char* t : c.added) {
            IPaddr a = A(t);
            if (a.IsV4Mapped()) cache.AddARecord("r.test", 1000, 0, 0, a);
            else cache.AddAAAARecord("r.test", 1000, 0, 0, a);
        }
        DnsCacheResult* list = nullptr;
        EXPECT_EQ(cache.Resolve("r.test", DNS_CACHE_ALL, 80, nullptr, &list), DNS_STATUS_FOUND);
        std::vector<std::string> ranked;
        for (; list; list = list->next) ranked.push_back(Text(list->address));
        EXPECT_EQ(ranked, c.ranked) << c.added[0];
    }

    // A permanent entry ranks above every address with a lifetime.
    db.AddARecord("p.test", 1000, 0, 0, A("192.0.2.1"));
    // IPv4 ranks before IPv6 in the table above, so only the permanent lifetime can put this
    // address first.
    db.AddAAAARecord("p.test", DNS_LIFETIME_PERMANENT, 0, 0, A("2a00::7"));
    EXPECT_EQ(Resolve("p.test", DNS_CACHE_ALL, 80), (std::vector<std::string>{ "2a00::7", "192.0.2.1" }));
}

TEST_F(DnsCacheTest, FamilyFlags)
{
    db.AddARecord("f.test", 1000, 0, 0, A("192.0.2.1"));
    db.AddAAAARecord("f.test", 1000, 0, 0, A("2001:db8::1"));
    EXPECT_EQ(Resolve("f.test", DNS_CACHE_NO_A | DNS_CACHE_ALL, 80), std::vector<std::string>{ "2001:db8::1" });
    EXPECT_EQ(Resolve("f.test", DNS_CACHE_NO_AAAA | DNS_CACHE_ALL, 80), std::vector<std::string>{ "192.0.2.1" });
    unsigned status;
    db.AddARecord("v4only.test", 1000, 0, 0, A("192.0.2.3"));
    // When the family filter leaves nothing, the status is the same as for a name never seen, even
    // though the A record is still cached.
    EXPECT_TRUE(Resolve("v4only.test", DNS_CACHE_NO_A, 80, &status).empty());
    EXPECT_EQ(status, DNS_STATUS_UNKNOWN);
}

TEST_F(DnsCacheTest, UnsuitableAddresses)
{
    db.AddARecord("u.test", 1000, 0, 0, A("192.0.2.1"));
    db.AddARecord("u.test", 1000, 0, 0, A("192.0.2.2"));
    EXPECT_FALSE(db.MarkUnsuitable("u.test", A("192.0.2.1"), 443));
    // The rotation passes over the marked address, so the same one comes back each time.
    for (int i = 0; i < 3; i++) EXPECT_EQ(First("u.test", 443), "192.0.2.2");
    // Only for that port.
    EXPECT_EQ(First("u.test", 80), "192.0.2.1");

    // The second mark leaves no address for port 443, and the return value says so.
    EXPECT_TRUE(db.MarkUnsuitable("u.test", A("192.0.2.2"), 443));
    unsigned status;
    // With this flag the caller learns that addresses were known but none can be used. The same
    // call drops the name, so that status is given once.
    EXPECT_TRUE(Resolve("u.test", DNS_CACHE_REPORT_UNUSABLE, 443, &status).empty());
    EXPECT_EQ(status, DNS_STATUS_NO_USABLE_ADDRESS);
    // The name is forgotten, so the next lookup asks the network again.
    EXPECT_TRUE(Resolve("u.test", 0, 443, &status).empty());
    EXPECT_EQ(status, DNS_STATUS_UNKNOWN);

    db.AddARecord("w.test", 1000, 0, 0, A("192.0.2.5"));
    db.MarkUnsuitable("w.test", A("192.0.2.5"), 443);
    // Without the flag the same situation is reported as an unknown name.
    EXPECT_TRUE(Resolve("w.test", 0, 443, &status).empty());
    EXPECT_EQ(status, DNS_STATUS_UNKNOWN);

    // ClearUnsuitable gives an address back.
    db.AddARecord("c.test", 1000, 0, 0, A("192.0.2.6"));
    db.AddARecord("c.test", 1000, 0, 0, A("192.0.2.7"));
    db.MarkUnsuitable("c.test", A("192.0.2.6"), 443);
    db.ClearUnsuitable("c.test", 443);
    EXPECT_EQ(First("c.test", 443), "192.0.2.6");
}

TEST_F(DnsCacheTest, ThirtyThirdPortDropsTheFirst)
{
    db.AddARecord("p.test", 1000, 0, 0, A("192.0.2.1"));
    db.AddARecord("p.test", 1000, 0, 0, A("192.0.2.2"));
    db.MarkUnsuitable("p.test", A("192.0.2.1"), 1000);
    db.MarkUnsuitable("p.test", A("192.0.2.1"), 1001);
    // ClearUnsuitable returns the place of the port in the name's list, and adds the port if it is
    // new. Ports 1000 and 1001 hold places 0 and 1, so 1002 gets 2 and 1031 gets 31, which fills
    // the 32 places.
    for (unsigned port = 1002; port < 1032; port++) EXPECT_EQ(db.ClearUnsuitable("p.test", port), int(port - 1000));
    EXPECT_EQ(First("p.test", 1001), "192.0.2.2");
    // The 33rd port takes the last place; the first port's marks are gone.
    // The 33rd port takes the last place; the first port's marks are gone,
    // the second port's moved along with it.
    EXPECT_EQ(db.ClearUnsuitable("p.test", 1032), 31);
    EXPECT_EQ(First("p.test", 1001), "192.0.2.2");
    // Port 1000 now counts as a new port, without a mark and with its rotation at the start. It is
    // asked last because a new port pushes out the first one, by now 1001.
    EXPECT_EQ(First("p.test", 1000), "192.0.2.1");
}

TEST_F(DnsCacheTest, NegativeEntries)
{
    // A negative record has no address, so a zero one is passed. Each family gets its own record.
    db.AddARecord("gone.test", 60, 0, DNS_STATUS_NO_SUCH_NAME, IPaddr::Zero());
    db.AddAAAARecord("gone.test", 60, 0, DNS_STATUS_NO_SUCH_NAME, IPaddr::Zero());
    unsigned status;
    EXPECT_TRUE(Resolve("gone.test", 0, 80, &status).empty());
    EXPECT_EQ(status, DNS_STATUS_NO_SUCH_NAME);
    // One real address is enough to make the name found, although the negative AAAA record has not
    // expired.
    db.AddARecord("gone.test", 1000, 0, 0, A("192.0.2.1"));
    EXPECT_EQ(Resolve("gone.test", 0, 80, &status), std::vector<std::string>{ "192.0.2.1" });
    EXPECT_EQ(status, DNS_STATUS_FOUND);

    // A negative entry lives for its lifetime only.
    db.AddARecord("gone2.test", 60, 0, DNS_STATUS_NO_SUCH_NAME, IPaddr::Zero());
    // Exactly the lifetime: the answer changes from "no such name" to unknown.
    fakeNow += 60;
    Resolve("gone2.test", 0, 80, &status);
    EXPECT_EQ(status, DNS_STATUS_UNKNOWN);
}

TEST_F(DnsCacheTest, RemovingNames)
{
    db.AddARecord("a.test", 1000, 0, 0, A("192.0.2.1"));
    db.AddARecord("a.test", DNS_LIFETIME_PERMANENT, 0, 0, A("192.0.2.2"));
    db.AddARecord("b.test", 1000, 0, 0, A("192.0.2.3"));
    db.AddAAAARecord("c.test", DNS_LIFETIME_PERMANENT, 0, 0, A("2001:db8::3"));
    EXPECT_EQ(Entries(), 4);

    DnsCacheResult* list = nullptr;
    db.GetPermanentRecords(&list);
    std::vector<std::string> permanent;
    for (; list; list = list->next) permanent.push_back(std::string(list->Name()) + " " + Text(list->address));
    EXPECT_EQ(permanent, (std::vector<std::string>{ "a.test 192.0.2.2", "c.test 2001:db8::3" }));

    // Removes only what has a lifetime; the permanent address of the same name still resolves.
    db.RemoveName("a.test");
    EXPECT_EQ(Resolve("a.test", DNS_CACHE_ALL, 80), std::vector<std::string>{ "192.0.2.2" });
    // Permanent records survive this too: the two left are those of a.test and c.test.
    db.RemoveAllNames();
    EXPECT_EQ(Entries(), 2);
    db.RemovePermanentRecords();
    EXPECT_EQ(Entries(), 0);

    db.AddARecord("a.test", 1000, 0, 0, A("192.0.2.1"));
    db.AddARecord("z.test", DNS_LIFETIME_PERMANENT, 0, 0, A("192.0.2.2"));
    // Unlike the calls above, this drops timed and permanent records together and brings the timed
    // count back to zero.
    db.ClearAll();
    EXPECT_EQ(Entries(), 0);
    EXPECT_EQ(db.TimedEntries(), 0);
}

TEST_F(DnsCacheTest, RecordLines)
{
    db.AddARecord("line.test", 300, 0, 0, A("192.0.2.1"));
    db.AddAAAARecord("line.test", DNS_LIFETIME_PERMANENT, 0, 0, A("2001:db8::1"));
    DnsCacheResult* all = nullptr;
    // Here the timed A record comes before the permanent AAAA one, the reverse of the order in
    // which Resolve ranks them.
    db.GetAllRecords(&all);
    ASSERT_NE(all, nullptr);
    ASSERT_NE(all->next, nullptr);
    char line[256];
    int n = all->RecordLine(line, sizeof(line));
    EXPECT_STREQ(line, "<rr rr-type=\"1\" rr-name=\"A\" name=\"line.test\" ttl=\"300\" address=\"192.0.2.1\"/>");
    // The return value is the length written, without the terminating zero.
    EXPECT_EQ(n, static_cast<int>(strlen(line)));
    all->next->RecordLine(line, sizeof(line));
    // A permanent lifetime is printed as an unsigned 32-bit number with all bits set.
    EXPECT_STREQ(line, "<rr rr-type=\"28\" rr-name=\"AAAA\" name=\"line.test\" ttl=\"4294967295\" "
                       "ip6address=\"2001:db8::1\"/>");
    // Cut to the buffer, always terminated.
    n = all->RecordLine(line, 10);
    // Ten bytes hold nine characters and the terminator. The result is what fitted, not the full
    // length that snprintf would return.
    EXPECT_EQ(n, 9);
    EXPECT_STREQ(line, "<rr rr-ty");

    EXPECT_STREQ(dns_rr_type_name(33), "SRV");
    EXPECT_STREQ(dns_rr_type_name(35), "NAPTR");
    // A type without a known name gives a printable "?" and not null.
    EXPECT_STREQ(dns_rr_type_name(99), "?");
}

}
