// The app proxy's record of the cookies each origin set, over arbitrary
// bytes as a run of answers' cookies and requests' Cookie fields. What a
// request passes on is its own pairs as they came (blanks around each
// taken off), in their order, each one a cookie that origin set; the rest
// is counted as dropped. A cookie just set comes back whole. The cookies a
// request passed on outlast any number of names set after it. The record
// stays within its bounds.
//
// Each line of the input is one step: its first byte says which, its
// second which origin (more of them than are kept).
//   0: an answer sets the cookie (the rest: "name=value", a tab, the path)
//   1: the same, then a request sends that cookie back alone
//   2: a request's Cookie field (the rest)
//   3: a request's Cookie field (the rest after one byte), then the byte
//      times two new names set, then the pairs passed on sent again

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "appservice/appproxy/appproxy.h"

namespace {

using appproxy::OriginCookies;

constexpr unsigned ORIGINS = OriginCookies::MAX_COOKIE_ORIGINS + 6;
// The names this target sets of its own: none of the input's starts so.
const std::string OWN_NAMES = "\x7f" "fuzz";

std::string Trim(const std::string& t)
{
    size_t b = t.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    return t.substr(b, t.find_last_not_of(" \t") - b + 1);
}

// A pair as the origin set it: the name and the value without blanks
// around them ("a = 1" is "a=1"), a pair without "=" a value alone.
std::string Normal(const std::string& pair)
{
    size_t eq = pair.find('=');
    if (eq == std::string::npos) return "=" + Trim(pair);
    return Trim(pair.substr(0, eq)) + "=" + Trim(pair.substr(eq + 1));
}

// The pairs of a Cookie field, blanks around each taken off; blank ones
// are none.
std::vector<std::string> Pairs(const std::string& field)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= field.size()) {
        size_t end = std::min(field.find(';', at), field.size());
        std::string pair = Trim(field.substr(at, end - at));
        if (!pair.empty()) out.push_back(pair);
        at = end + 1;
    }
    return out;
}

struct Run {
    OriginCookies cookies;
    // Every pair each origin set in this run, as Normal gives it.
    std::map<std::string, std::set<std::string>> everSet;
    size_t mostInUse = 0;
    unsigned fresh = 0;

    void Set(const std::string& origin, const std::string& nameValue, const std::string& path)
    {
        cookies.Set(origin, nameValue, path);
        everSet[origin].insert(Normal(nameValue));
    }

    // The field sent; what passed on, checked against what was sent.
    std::string Send(const std::string& origin, const std::string& field)
    {
        const bool known = cookies.Kept(origin) != 0;
        unsigned dropped = 0;
        const std::string own = cookies.Own(origin, field, &dropped);
        const std::vector<std::string> sent = Pairs(field);
        // "a=1; b=2": the pairs passed on, one blank after each ";".
        std::vector<std::string> passed;
        for (size_t at = 0; !own.empty() && at <= own.size();) {
            size_t end = std::min(own.find(';', at), own.size());
            std::string pair = own.substr(at, end - at);
            if (at && (pair.empty() || pair[0] != ' ')) __builtin_trap();
            passed.push_back(at ? pair.substr(1) : pair);
            at = end + 1;
        }
        if (passed.size() + dropped != sent.size()) __builtin_trap();
        // No more than the field, but for the blank after each ";".
        if (own.size() > field.size() + passed.size()) __builtin_trap();
        if (!known && !passed.empty()) __builtin_trap();
        // In the field's order, each as it came, each one the origin set.
        size_t next = 0;
        for (const std::string& p : passed) {
            while (next < sent.size() && sent[next] != p) next++;
            if (next == sent.size()) __builtin_trap();
            next++;
            if (!everSet[origin].count(Normal(p))) __builtin_trap();
        }
        const size_t inUse = cookies.InUse(origin);
        if (inUse > passed.size() || inUse > cookies.Kept(origin)) __builtin_trap();
        mostInUse = std::max(mostInUse, inUse);
        return own;
    }

    // After a step of the origin (the others only lose theirs).
    void Bounds(const std::string& origin) const
    {
        if (cookies.Origins() > OriginCookies::MAX_COOKIE_ORIGINS) __builtin_trap();
        // Past the bound only while the cookies of one request fill it.
        const size_t most = std::max(OriginCookies::MAX_SET_COOKIES, mostInUse + 1);
        if (cookies.Kept(origin) > most) __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 200000) return 0;
    const std::string in((const char*)data, size);
    Run run;
    for (size_t at = 0; at < in.size();) {
        size_t end = std::min(in.find('\n', at), in.size());
        const std::string step = in.substr(at, end - at);
        at = end + 1;
        if (step.size() < 2) continue;
        const unsigned kind = (uint8_t)step[0] & 3;
        const std::string origin = "o" + std::to_string((uint8_t)step[1] % ORIGINS);
        const std::string rest = step.substr(2);
        if (kind <= 1) {
            // As an answer's Set-Cookie gives them: the pair ends at ";".
            size_t tab = rest.find('\t');
            std::string nameValue = rest.substr(0, tab);
            nameValue = nameValue.substr(0, nameValue.find(';'));
            if (Trim(nameValue).compare(0, OWN_NAMES.size(), OWN_NAMES) == 0) continue;
            run.Set(origin, nameValue, tab == std::string::npos ? "/" : rest.substr(tab + 1));
            if (kind == 1 && !Trim(nameValue).empty()) {
                unsigned dropped = 0;
                if (run.cookies.Own(origin, nameValue, &dropped) != Trim(nameValue) || dropped) __builtin_trap();
            }
        }
        else if (kind == 2) {
            run.Send(origin, rest);
        }
        else if (!rest.empty()) {
            const std::string own = run.Send(origin, rest.substr(1));
            const unsigned more = (uint8_t)rest[0] * 2u;
            for (unsigned i = 0; i < more; i++) {
                std::string name = OWN_NAMES + std::to_string(run.fresh++);
                run.Set(origin, name + "=x", "/");
            }
            unsigned dropped = 0;
            if (run.cookies.Own(origin, own, &dropped) != own || dropped) __builtin_trap();
        }
        run.Bounds(origin);
    }
    return 0;
}
