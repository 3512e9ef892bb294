// The start address's one-time code: random, good once and for a few
// minutes, only the last one issued; a wrong guess leaves it valid.
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/start_code.h"

namespace {

constexpr uint64 T0 = 1000000;
constexpr uint64 LIFETIME = StartCode::LIFETIME_MS;

TEST(StartCode, CodesAreLongRandomAndSafeInAnAddress)
{
    StartCode codes;
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        std::string c = codes.Issue(T0);
        ASSERT_EQ(c.size(), StartCode::LENGTH);
        EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos) << c;
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Each row: what is redeemed when, after one code was issued at T0; then
// what the right code brings at T0 + 1: still taken, or used already once
// it was taken, or expired still once it ran out (a code of this run is
// never taken for a guess or an earlier run's).
TEST(StartCode, RedeemedOnceWithinItsLifetime)
{
    enum Given { Right, Wrong, Prefix, Longer, Empty };
    struct Case {
        const char* what;
        Given given;
        uint64 at;
        StartCode::Result result;
        StartCode::Result then;
    } cases[] = {
        { "right code at once", Right, T0, StartCode::Result::Taken, StartCode::Result::Used },
        { "right code just before the end", Right, T0 + LIFETIME - 1, StartCode::Result::Taken, StartCode::Result::Used },
        { "right code at the end", Right, T0 + LIFETIME, StartCode::Result::Expired, StartCode::Result::Expired },
        { "right code long after", Right, T0 + 10 * LIFETIME, StartCode::Result::Expired, StartCode::Result::Expired },
        { "wrong code of the same length", Wrong, T0, StartCode::Result::Refused, StartCode::Result::Taken },
        { "the code's first half", Prefix, T0, StartCode::Result::Refused, StartCode::Result::Taken },
        { "the code with more after it", Longer, T0, StartCode::Result::Refused, StartCode::Result::Taken },
        { "nothing", Empty, T0, StartCode::Result::Refused, StartCode::Result::Taken },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartCode codes;
        std::string code = codes.Issue(T0);
        std::string given = code;
        if (c.given == Wrong) given[5] = given[5] == 'a' ? 'b' : 'a';
        if (c.given == Prefix) given = code.substr(0, code.size() / 2);
        if (c.given == Longer) given = code + "0";
        if (c.given == Empty) given.clear();
        EXPECT_EQ(codes.Redeem(given, c.at), c.result);
        EXPECT_EQ(codes.Redeem(code, T0 + 1), c.then);
    }
}

TEST(StartCode, ANewCodeEndsTheOneBefore)
{
    StartCode codes;
    EXPECT_EQ(codes.Redeem("", T0), StartCode::Result::Refused) << "nothing issued yet";
    std::string first = codes.Issue(T0);
    std::string second = codes.Issue(T0 + 10);
    EXPECT_NE(first, second);
    EXPECT_EQ(codes.Redeem(first, T0 + 20), StartCode::Result::Replaced);
    // The new code's lifetime counts from its own issue.
    EXPECT_EQ(codes.Redeem(second, T0 + 10 + LIFETIME - 1), StartCode::Result::Taken);
    EXPECT_EQ(codes.Redeem(second, T0 + 10 + LIFETIME - 1), StartCode::Result::Used);
}

// A code brought after it was taken is told apart from a guess: whoever
// brings it second is not the one who has the password. Only the code taken
// last counts, and telling it costs the valid code nothing.
TEST(StartCode, TheCodeTakenLastIsUsedNotAGuess)
{
    StartCode codes;
    std::string first = codes.Issue(T0);
    ASSERT_EQ(codes.Redeem(first, T0 + 1), StartCode::Result::Taken);
    std::string second = codes.Issue(T0 + 2);
    std::string wrong = second;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    std::string expired = codes.Issue(T0 + 3);
    EXPECT_EQ(codes.Redeem(expired, T0 + 3 + LIFETIME), StartCode::Result::Expired);
    std::string third = codes.Issue(T0 + 4);
    struct {
        const char* what;
        std::string given;
        StartCode::Result result;
    } const cases[] = {
        { "the code taken last", first, StartCode::Result::Used },
        { "a code ended by a newer one", second, StartCode::Result::Replaced },
        { "a code that ran out untaken", expired, StartCode::Result::Expired },
        { "a guess", wrong, StartCode::Result::Refused },
        { "nothing", "", StartCode::Result::Refused },
        { "the valid code, still good after all of them", third, StartCode::Result::Taken },
        { "the valid code, now taken", third, StartCode::Result::Used },
        { "the code taken before it", first, StartCode::Result::Refused },
    };
    for (const auto& c : cases) EXPECT_EQ(codes.Redeem(c.given, T0 + 5), c.result) << c.what;
}

// The start page file names the sweep of its code by an id derived from the
// code, and waits for a proof derived from it too: only that id is
// answered, the code issued last's, used or not, with that proof.
TEST(StartCode, OnlyTheLastCodesSweepCounts)
{
    StartCode codes;
    std::string old = codes.Issue(T0);
    std::string code = codes.Issue(T0 + 1);
    const std::string id = StartCode::SweepIdOf(code), proof = StartCode::SweepProofOf(code);
    for (const std::string& derived : { id, proof, StartCode::OpenIdOf(code) }) {
        EXPECT_EQ(derived.size(), StartCode::LENGTH);
        EXPECT_EQ(derived.find_first_not_of("0123456789abcdef"), std::string::npos) << derived;
        EXPECT_EQ(derived.find(code.substr(0, 8)), std::string::npos) << "shows nothing of the code";
    }
    EXPECT_NE(id, proof);
    EXPECT_NE(id, StartCode::SweepIdOf(old));
    struct {
        const char* what;
        std::string id;
        std::string proof;
    } const sweeps[] = {
        { "a code ended by a newer one", StartCode::SweepIdOf(old), "" },
        { "the code itself", code, "" },
        { "the proof", proof, "" },
        { "nothing", "", "" },
        { "the last code's", id, proof },
    };
    for (const auto& s : sweeps) EXPECT_EQ(codes.Sweep(s.id), s.proof) << s.what;
    // The file goes on with a used code too (the page then says it was used).
    ASSERT_EQ(codes.Redeem(code, T0 + 20), StartCode::Result::Taken);
    EXPECT_EQ(codes.Sweep(id), proof);
    const std::string next = codes.Issue(T0 + 30);
    EXPECT_EQ(codes.Sweep(id), "");
    EXPECT_EQ(codes.Sweep(StartCode::SweepIdOf(next)), StartCode::SweepProofOf(next));
}

// The printed address names the run by an id of its first code, valid for
// the whole run; it leads on once for each sweep, from a moment after it
// until a minute after it.
TEST(StartCode, ThePrintedAddressLeadsOnOnceForEachSweep)
{
    StartCode codes;
    EXPECT_FALSE(codes.IsOpenId("")) << "nothing issued yet";
    std::string first = codes.Issue(T0);
    const std::string id = StartCode::OpenIdOf(first);
    codes.Issue(T0 + 1);
    EXPECT_TRUE(codes.IsOpenId(id)) << "a new code leaves the run's id";
    EXPECT_FALSE(codes.IsOpenId(StartCode::SweepIdOf(first)));
    const uint64 settle = StartCode::SWEEP_SETTLE_MS, window = StartCode::OPEN_WINDOW_MS;
    EXPECT_FALSE(codes.OpenReady(T0 + 2 * settle)) << "no sweep yet";
    struct {
        const char* what;
        uint64 sweptAt, askedAt;
        bool ready;
    } const cases[] = {
        { "at once", T0, T0, false },
        { "just before it settled", T0, T0 + settle - 1, false },
        { "once it settled", T0, T0 + settle, true },
        { "just before the window ends", T0, T0 + window - 1, true },
        { "after the window", T0, T0 + window, false },
    };
    for (const auto& c : cases) {
        codes.OpenSwept(c.sweptAt);
        EXPECT_EQ(codes.OpenReady(c.askedAt), c.ready) << c.what;
        if (c.ready) {
            EXPECT_FALSE(codes.OpenReady(c.askedAt)) << c.what << ": once";
        }
    }
}

// Only a host drawn for a run below "localhost" or a name below it is one
// no earlier program on the port served; a name every run shares, or one
// that merely looks like a run's, is not.
TEST(StartCode, ARunsOwnHostIsALabelDrawnBelowLocalhost)
{
    const std::string label = "run0123456789abcdef01234567";
    struct Case {
        std::string host;
        bool own;
    } cases[] = {
        { label + ".localhost:10008", true },
        { label + ".localhost", true },
        { "RUN0123456789ABCDEF01234567.LocalHost:80", true },
        { label + ".ordalis.localhost:10008", true },
        { "localhost:10008", false },
        { "ordalis.localhost:10008", false },
        { "127.0.0.1:10008", false },
        { "[::1]:10008", false },
        { "run0123456789abcdef0123456.localhost:10008", false },
        { "run0123456789abcdef012345678.localhost:10008", false },
        { "run0123456789abcdef0123456g.localhost:10008", false },
        { label + ".localhost.example.com:10008", false },
        { label + ".notlocalhost:10008", false },
        { label + "..localhost:10008", false },
        { "x" + label + ".localhost:10008", false },
        { label + ".example.com:10008", false },
        { "", false },
    };
    for (const Case& c : cases) EXPECT_EQ(StartCode::IsRunHost(c.host), c.own) << c.host;
}

// Every form of a host name the option may be given in comes out in the
// one form a browser writes the same host, or is refused with words: a
// name the browser keys what it stores by differently from the addresses
// would leave the start page file's sweep clearing another origin than the
// start page's, and an address nothing listens on leads nowhere.
TEST(StartCode, TheLocalHostNameIsTheBrowsersFormOrRefused)
{
    // The run's own host ("run" and 24 digits, then a dot) goes in front of
    // a name below localhost: a browser resolves it with labels of up to
    // 63 characters and 253 in all, the longest such name 225 characters.
    const std::string label63 = std::string(63, 'a') + ".localhost", label64 = std::string(64, 'a') + ".localhost";
    const std::string long225 = std::string(61, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') +
                                "." + std::string(25, 'e') + ".localhost";
    const std::string long226 = "e" + long225, long225dot = long225 + ".";
    const struct {
        const char* given;
        const char* taken;  // empty: refused
        const char* said;   // the start of the words then
    } cases[] = {
        { "localhost", "localhost", "" },
        { "LocalHost", "localhost", "" },
        { "localhost.", "localhost", "" },
        { "Ordalis.LOCALHOST.", "ordalis.localhost", "" },
        { "a-b.c.localhost", "a-b.c.localhost", "" },
        { "127.0.0.1", "127.0.0.1", "" },
        { "127.1", "127.0.0.1", "" },
        { "127.0.0.1.", "127.0.0.1", "" },
        { "127.000.000.001", "127.0.0.1", "" },
        { "2130706433", "127.0.0.1", "" },
        { "0x7f.1", "127.0.0.1", "" },
        { "0X7F000001", "127.0.0.1", "" },
        { "::1", "[::1]", "" },
        { "[::1]", "[::1]", "" },
        { "0:0:0:0:0:0:0:1", "[::1]", "" },
        { "[0000::0001]", "[::1]", "" },
        { "::ffff:127.0.0.1", "127.0.0.1", "" },
        { "[::FFFF:7F00:1]", "127.0.0.1", "" },
        // Nothing listens there.
        { "127.0.0.2", "", "must be localhost, a name below it" },
        { "127.2", "", "must be localhost, a name below it" },
        { "0177.0.0.1", "127.0.0.1", "" },  // octal, as a browser reads it
        { "0127.0.0.1", "", "must be localhost, a name below it" },  // 87.0.0.1
        { "::2", "", "must be localhost, a name below it" },
        { "::ffff:127.0.0.2", "", "must be localhost, a name below it" },
        { "10.0.0.1", "", "must be localhost, a name below it" },
        // A browser treats none of these as the loopback's secure
        // context, and the web server answers no name outside localhost.
        { "ip6-localhost", "", "must be localhost, a name below it" },
        { "example.com", "", "must be localhost, a name below it" },
        { "localhost.example", "", "must be localhost, a name below it" },
        { "notlocalhost", "", "must be localhost, a name below it" },
        // No address, no name.
        { "256.0.0.1", "", "must be a host name or an IP address" },
        { "1.2.3.4.5", "", "must be a host name or an IP address" },
        { "x.localhost.5", "", "must be a host name or an IP address" },
        { "localhost:8080", "", "must be a host name or an IP address, without a port" },
        { "[localhost]", "", "must be a host name or an IP address, without a port" },
        { "[::1]:80", "", "must be a host name or an IP address, without a port" },
        { "", "", "must be a host name" },
        { ".", "", "must be a host name" },
        { ".localhost", "", "must be a host name" },
        { "x..localhost", "", "must be a host name" },
        { "localhost..", "", "must be a host name" },
        { "a_b.localhost", "", "must be a host name: \"_\" is not allowed in one" },
        { "a b.localhost", "", "must be a host name: \" \" is not allowed in one" },
        { "a\tb.localhost", "", "must be a host name: byte 9 is not allowed in one" },
        { "b\xc3\xbc" "cher.localhost", "", "must be a host name in ASCII: a name in other letters is given in the xn-- form" },
        { "xn--bcher-kva.localhost", "xn--bcher-kva.localhost", "" },
        { label63.c_str(), label63.c_str(), "" },
        { label64.c_str(), "", "has a label longer than 63 characters" },
        { long225.c_str(), long225.c_str(), "" },
        { long226.c_str(), "", "is too long" },
        { long225dot.c_str(), long225.c_str(), "" },
    };
    for (const auto& c : cases) {
        std::string why = "left over";
        EXPECT_EQ(StartCode::LocalHostName(c.given, &why), c.taken) << c.given;
        EXPECT_EQ(why.compare(0, strlen(c.said), c.said), 0) << c.given << ": " << why;
        EXPECT_EQ(why.empty(), *c.taken != 0) << c.given << ": " << why;
    }
}

// The sweep's answer drops each cookie its request carried, by name: at
// every path on the way to the request's and, at a name, for every domain
// from the host up to localhost; a name goes out only as it came, and the
// whole stays within its bound.
TEST(StartCode, EachCookieARequestCarriedIsDroppedByItsName)
{
    const std::string gone = "=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=";
    const struct {
        const char* cookies;
        const char* host;
        std::vector<std::string> expiries;
    } cases[] = {
        { "a=1; b=x=y", "127.0.0.1:8080",
          { "a" + gone + "/", "a" + gone + "/client", "a" + gone + "/client/", "a" + gone + "/client/sweep",
            "b" + gone + "/", "b" + gone + "/client", "b" + gone + "/client/", "b" + gone + "/client/sweep" } },
        { " a=1 ;a=2", "[::1]:8080",
          { "a" + gone + "/", "a" + gone + "/client", "a" + gone + "/client/", "a" + gone + "/client/sweep" } },
        { "a=1", "run0.localhost:8080",
          { "a" + gone + "/", "a" + gone + "/client", "a" + gone + "/client/", "a" + gone + "/client/sweep",
            "a" + gone + "/; Domain=run0.localhost", "a" + gone + "/client; Domain=run0.localhost",
            "a" + gone + "/client/; Domain=run0.localhost", "a" + gone + "/client/sweep; Domain=run0.localhost",
            "a" + gone + "/; Domain=localhost", "a" + gone + "/client; Domain=localhost",
            "a" + gone + "/client/; Domain=localhost", "a" + gone + "/client/sweep; Domain=localhost" } },
        { "__Host-a=1; __Secure-b=2", "127.0.0.1:8080",
          { "__Host-a" + gone + "/; Secure", "__Secure-b" + gone + "/; Secure", "__Secure-b" + gone + "/client; Secure",
            "__Secure-b" + gone + "/client/; Secure", "__Secure-b" + gone + "/client/sweep; Secure" } },
        // A comma or a blank inside a name is a browser's name too, and
        // goes out as it came; a control byte (nothing a header could be
        // read into) does not.
        { "a,b=1; c d=3; e\x7f=4; ;", "127.0.0.1:8080",
          { "a,b" + gone + "/", "a,b" + gone + "/client", "a,b" + gone + "/client/", "a,b" + gone + "/client/sweep",
            "c d" + gone + "/", "c d" + gone + "/client", "c d" + gone + "/client/", "c d" + gone + "/client/sweep" } },
        { "e\x7f=4; f\x01g=5; ;", "127.0.0.1:8080", {} },
        // A value alone (or after an empty name) is the cookie with no
        // name, dropped by a value alone.
        { "alone; =2", "127.0.0.1:8080",
          { "ordalis-nameless; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/",
            "ordalis-nameless; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/client",
            "ordalis-nameless; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/client/",
            "ordalis-nameless; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/client/sweep" } },
        { nullptr, "127.0.0.1:8080", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cookies ? c.cookies : "(none)");
        EXPECT_EQ(StartCode::CookieExpiries(c.cookies, c.host, "/client/sweep?0123"), c.expiries);
    }
    // More names than an answer's header holds: as many as fit, each whole.
    std::string many;
    for (int i = 0; i < 2000; i++) many += "cookie" + std::to_string(i) + "=" + std::string(20, 'x') + "; ";
    std::vector<std::string> expiries = StartCode::CookieExpiries(many.c_str(), "run0.localhost", "/client/sweep");
    size_t bytes = 0;
    for (const std::string& e : expiries) bytes += e.size();
    EXPECT_LE(bytes, StartCode::MAX_EXPIRY_BYTES);
    EXPECT_GT(bytes, StartCode::MAX_EXPIRY_BYTES - 200);
    EXPECT_EQ(expiries.front(), "cookie0" + gone + "/");
}

}  // namespace
