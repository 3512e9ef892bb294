/*
 * Issues the one-time code, judges codes that are brought back, and derives from a code the ids
 * and the proof used for the browser sweeps. Issue moves a code still unused into a ring of
 * earlier ones before it draws the next; Redeem compares a given code with the one taken last, the
 * current one and then that ring. OpenSwept leaves a timestamp that OpenReady uses up, so one
 * sweep allows one navigation. The caller passes in the time, and the functions for host names and
 * cookies touch none of this state.
 */
#include "client/start_code.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "network/http_cookies.h"
#include "runtime/hash.h"
#include "runtime/identifiers.h"

namespace {

bool SameText(const std::string& a, const std::string& b)
{
    // The length is no secret (every code has the same one); the digits
    // are compared without an early exit.
    if (a.size() != b.size()) return false;
    // Differing bits are only ever added to diff, so one wrong character anywhere leaves it
    // nonzero.
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// 32 hexadecimal digits of SHA-256 over label and code: nothing of the
// code can be had from them.
std::string Derived(const char* label, const std::string& code)
{
    static const char DIGITS[] = "0123456789abcdef";
    hash h;
    h.init(HASH_SHA256);
    // The label keeps the derived values apart: one code gives unrelated results under different
    // labels, so a sweep id seen in an address does not tell the proof.
    h.update(label, strlen(label));
    h.update(code.data(), code.size());
    uint8 digest[32];
    h.final(digest);
    std::string id;
    // The first 16 of the 32 digest bytes give two digits each, 32 in all; a byte 0x3f becomes
    // "3f".
    for (unsigned i = 0; i < StartCode::LENGTH / 2; i++) {
        id += DIGITS[digest[i] >> 4];
        id += DIGITS[digest[i] & 15];
    }
    return id;
}

}  // namespace

std::string StartCode::Issue(uint64 nowMs)
{
    static const char DIGITS[] = "0123456789abcdef";
    uint8 bits[LENGTH / 2];
    random_bytes(bits, sizeof(bits));
    // The order matters: KeepEarlier copies the code and its deadline, which Forget then clears,
    // and the loop below appends to a code that has to be empty.
    KeepEarlier(false);
    Forget();
    // With the room taken at once, appending does not reallocate and leave parts of the code in
    // freed memory.
    code.reserve(LENGTH);
    for (uint8 b : bits) {
        code += DIGITS[b >> 4];
        code += DIGITS[b & 15];
    }
    std::fill(bits, bits + sizeof(bits), 0);
    expiresMs = nowMs + LIFETIME_MS;
    sweepId = SweepIdOf(code);
    sweepProof = SweepProofOf(code);
    // The index is advanced only on the next line, so a code and its sweep id share a slot number.
    // The ninth code takes the slot of the first.
    sweepBlanked[nextBlanked % CODES_BLANKED].Set(sweepId);
    blanked[nextBlanked++ % CODES_BLANKED].Set(code);
    // Only the first code finds this empty; later ones leave the printed address's id as it is.
    if (openId.empty()) {
        openId = OpenIdOf(code);
        openIdSecret.Set(openId);
    }
    return code;
}

std::string StartCode::SweepIdOf(const std::string& code) { return Derived("ordalis start page sweep ", code); }

std::string StartCode::SweepProofOf(const std::string& code) { return Derived("ordalis start page swept ", code); }

std::string StartCode::OpenIdOf(const std::string& code) { return Derived("ordalis start address ", code); }

std::string StartCode::Sweep(const std::string& id) const
{
    // Before the first Issue sweepId is empty and would equal an empty id. Redeem leaves the id
    // and the proof alone, so a sweep is still answered after its code was used.
    if (sweepId.empty() || !SameText(sweepId, id)) return std::string();
    return sweepProof;
}

bool StartCode::IsRunHost(const std::string& host)
{
    // Cuts the port at the last colon, but leaves a bracketed IPv6 address whole, which then fails
    // the test for "run".
    std::string name = host.substr(0, host.rfind(':') == std::string::npos || host[0] == '[' ? host.size()
                                                                                               : host.rfind(':'));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return (char)tolower(c); });
    // "run" and 24 digits are 27 characters, so the dot has to stand at index 27 and the name has
    // to be longer than that.
    const size_t label = 3 + RUN_LABEL_DIGITS;
    if (name.size() <= label || name.compare(0, 3, "run") || name[label] != '.') return false;
    for (size_t i = 3; i < label; i++)
        if (!isxdigit((unsigned char)name[i])) return false;
    const std::string below = name.substr(label + 1);
    const std::string localhost = "localhost";
    // The dot is part of the comparison: "a.localhost" passes, while "mylocalhost" and a bare
    // ".localhost" do not.
    return below == localhost || (below.size() > localhost.size() + 1 &&
                                  !below.compare(below.size() - localhost.size() - 1, std::string::npos, ".localhost"));
}

// Tests the characters first, then reads the input as IPv6, as an IPv4 number and last as a name.
// The first failure fills *why and returns an empty string; why must not be null.
std::string StartCode::LocalHostName(const std::string& given, std::string* why)
{
    static const char NOT_OURS[] =
        "must be localhost, a name below it (ordalis.localhost), 127.0.0.1 or ::1: the program listens on "
        "127.0.0.1 and ::1 only, and a browser keeps what an earlier program on the port left there out of "
        "reach only at these names";
    static const char WITH_PORT[] =
        "must be a host name or an IP address, without a port (--http= and --https= give the ports)";
    why->clear();
    auto refuse = [&](const char* text) {
        *why = text;
        return std::string();
    };
    for (char c : given) {
        if (isalnum((unsigned char)c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']') continue;
        // What is wrong is said: a name that looks right to the person
        // (my_desk, bücher) is refused by the rules of host names alone.
        if ((unsigned char)c >= 0x80) {
            *why = "must be a host name in ASCII: a name in other letters is given in the xn-- form a browser "
                   "turns it into (bücher.localhost is xn--bcher-kva.localhost)";
            return std::string();
        }
        std::string shown = c >= 0x20 && c < 0x7f ? "\"" + std::string(1, c) + "\""
                                                 : "byte " + std::to_string((unsigned char)c);
        *why = "must be a host name: " + shown + " is not allowed in one (letters a to z, digits, \"-\" and \".\" "
               "are)";
        return std::string();
    }
    // Ports are not taken, so a colon or bracket can only mean IPv6. "localhost:80" fails in
    // inet_pton and gets the text about ports; "::1" and "[::1]" both come out as "[::1]".
    if (given.find_first_of(":[]") != std::string::npos) {
        bool bracketed = given.size() > 2 && given.front() == '[' && given.back() == ']';
        std::string bare = bracketed ? given.substr(1, given.size() - 2) : given;
        in6_addr v6;
        if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return refuse(WITH_PORT);
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return "[::1]";
        static const uint8 MAPPED_LOOPBACK[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1 };
        if (!memcmp(v6.s6_addr, MAPPED_LOOPBACK, 16)) return "127.0.0.1";
        return refuse(NOT_OURS);
    }
    std::string name = given;
    // Takes off one final dot only: "localhost.." still ends in a dot afterwards and is refused
    // below.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name[0] == '.' || name.find("..") != std::string::npos || name.back() == '.')
        return refuse("must be a host name");
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return (char)tolower(c); });
    // A browser reads a name whose last label is a number (decimal, octal
    // with a leading 0, hexadecimal with 0x) as an IPv4 address, as
    // inet_aton does, and takes none that is no address.
    std::string last = name.substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
    bool number = last.compare(0, 2, "0x") == 0 ? last.find_first_not_of("0123456789abcdef", 2) == std::string::npos
                                                : last.find_first_not_of("0123456789") == std::string::npos;
    if (number) {
        in_addr v4;
        if (!inet_aton(name.c_str(), &v4)) return refuse("must be a host name or an IP address");
        if (ntohl(v4.s_addr) != INADDR_LOOPBACK) return refuse(NOT_OURS);
        return "127.0.0.1";
    }
    static const std::string LOCALHOST = "localhost";
    bool below = name.size() > LOCALHOST.size() + 1 &&
                 !name.compare(name.size() - LOCALHOST.size() - 1, std::string::npos, "." + LOCALHOST);
    if (name != LOCALHOST && !below) return refuse(NOT_OURS);
    // The run's own host is drawn below it ("run" and the digits, a label
    // of its own), and a browser resolves no name with a label longer than
    // 63 characters or longer than 253 in all: the addresses would lead
    // nowhere.
    for (size_t at = 0, dot; at <= name.size(); at = dot + 1) {
        dot = name.find('.', at);
        if (dot == std::string::npos) dot = name.size();
        if (dot - at > MAX_LABEL) return refuse("has a label longer than 63 characters, which a browser does not resolve");
    }
    // 4 characters for "run." and 24 digits leave 225 of the 253 for the name itself.
    if (sizeof("run.") - 1 + RUN_LABEL_DIGITS + name.size() > MAX_NAME)
        return refuse("is too long: with the run's own label in front of it (28 characters) a browser would not "
                      "resolve it (253 at most)");
    return name;
}

bool StartCode::IsOpenId(const std::string& id) const { return !openId.empty() && SameText(openId, id); }

// Zero stands for no sweep, so a time of 0 is stored as 1.
void StartCode::OpenSwept(uint64 nowMs) { openSweptMs = nowMs ? nowMs : 1; }

bool StartCode::OpenReady(uint64 nowMs)
{
    // After a sweep at 5000 this holds from 6000 up to, but not including, 65000. A call that
    // comes too early leaves the mark in place, so a later one can still succeed.
    if (!openSweptMs || nowMs < openSweptMs + SWEEP_SETTLE_MS || nowMs >= openSweptMs + OPEN_WINDOW_MS) return false;
    openSweptMs = 0;
    return true;
}

void StartCode::KeepEarlier(bool expired)
{
    if (code.empty()) return;
    // The ninth code kept overwrites the first, which Redeem then answers with Refused like a
    // guess.
    Earlier& e = earlier[nextEarlier++ % EARLIER_KEPT];
    std::fill(e.code.begin(), e.code.end(), 0);
    e.code = code;
    e.expiresMs = expiresMs;
    e.expired = expired;
}

StartCode::Result StartCode::Redeem(const std::string& given, uint64 nowMs)
{
    // Tested first, so that a code brought twice is called Used even when a newer one has been
    // issued since.
    if (!taken.empty() && SameText(taken, given)) return Result::Used;
    // Done before the comparison: the expired code moves to the earlier ones, where the loop below
    // finds it and answers Expired.
    if (!code.empty() && nowMs >= expiresMs) {
        KeepEarlier(true);
        Forget();
    }
    if (code.empty() || !SameText(code, given)) {
        // A replaced code keeps its own deadline: replaced after one minute, it is Replaced until
        // its five minutes are over and Expired from then on.
        for (const Earlier& e : earlier)
            if (!e.code.empty() && SameText(e.code, given))
                return e.expired || nowMs >= e.expiresMs ? Result::Expired : Result::Replaced;
        return Result::Refused;
    }
    std::fill(taken.begin(), taken.end(), 0);
    taken = code;
    Forget();
    return Result::Taken;
}

void StartCode::Forget()
{
    std::fill(code.begin(), code.end(), 0);
    code.clear();
    expiresMs = 0;
}

std::vector<std::string> StartCode::CookieExpiries(const char* cookies, const std::string& host,
                                                   const std::string& path, const char* dropped)
{
    // Past this many, no answer has room for one more name.
    const size_t MOST_NAMES = MAX_EXPIRY_BYTES / 64;
    // MOST_NAMES is 384, from 24 * 1024 / 64.
    std::vector<std::string> names = HTTPCookieNames(cookies, MOST_NAMES);
    // The names of the cookies the web server read past ("a; b"), as a
    // Cookie field's pairs.
    std::string pairs;
    // "a; b" becomes "a=; b=;". The step over the semicolon is left out at the end of the text, so
    // that the pointer does not pass the final zero.
    for (const char* at = dropped ? dropped : ""; *at;) {
        size_t n = strcspn(at, ";");
        pairs.append(at, n).append("=;");
        at += n + (at[n] ? 1 : 0);
    }
    for (const std::string& name : HTTPCookieNames(pairs.c_str(), MOST_NAMES))
        if (names.size() < MOST_NAMES && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    if (names.empty()) return {};
    return HTTPCookieExpiries(names, host, path, MAX_EXPIRY_BYTES);
}
