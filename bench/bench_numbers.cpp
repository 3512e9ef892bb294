// The shell's number rules: 100,000 numbers as users pick them (national,
// with the international prefix, "+" forms, short internal ones, with
// separators) are normalised with the dial location and tested against the
// PBX's range list.
//
// Anchor: the same rules written plainly, the way a developer would write
// them from their description with std::string (separators dropped in one
// loop, prefixes tested with compare, the range list split once when the
// location is read), same inputs and same outputs; before the rounds every
// output of the two is compared, and the benchmark fails when one differs.
//
// libphonenumber (Debian's) is no anchor: it parses each number against its
// metadata of numbering plans, a different and larger job than swapping a
// prefix. It serves as a cross-check of what the rules make of numbers it
// understands: where it parses a number with region DE, its E.164 form must
// be ours.
#include <phonenumbers/phonenumberutil.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "shell/number_rules.h"

namespace {

constexpr size_t COUNT = 100000;
const char* const LOCATION = "cc 49 ac 89 ntp 0 itp 00 pbx 0891234\\,+4930777\\,4711";

std::vector<std::string> Numbers()
{
    std::vector<std::string> out;
    out.reserve(COUNT);
    uint32_t x = 12345;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    const char* areas[] = {"89", "30", "40", "221", "711", "1512", "171", "6131"};
    for (size_t i = 0; i < COUNT; i++) {
        std::string area = areas[next() % 8];
        std::string sub = std::to_string(1000000 + next() % 9000000);
        switch (next() % 5) {
        case 0: out.push_back("0" + area + " " + sub.substr(0, 3) + "-" + sub.substr(3)); break;
        case 1: out.push_back("0049 " + area + " " + sub); break;
        case 2: out.push_back("+49 (" + area + ") " + sub); break;
        case 3: out.push_back("0" + area + "/" + sub); break;
        default: out.push_back("089 1234 " + sub.substr(0, 3)); break;  // in the PBX's range
        }
    }
    return out;
}

// The rules written plainly.
class PlainRules {
public:
    explicit PlainRules(const DialLocation& l)
        : cc(l.countryCode), ac(l.areaCode), ntp(l.nationalPrefix), itp(l.internationalPrefix)
    {
        const std::string separator = "\\,";
        std::string rest = l.subscriberNumbers;
        for (;;) {
            size_t at = rest.find(separator);
            std::string entry = rest.substr(0, at);
            if (!entry.empty()) ranges.push_back(entry);
            if (at == std::string::npos) break;
            rest = rest.substr(at + separator.size());
        }
        anyRange = !l.subscriberNumbers.empty();
    }

    std::string Normalise(const std::string& number) const
    {
        std::string s;
        for (char c : number)
            if ((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == ',') s += c;
        if (!s.empty() && s[0] == '+') return s;
        if (cc.empty() || !ntp || !itp) return s;
        if (StartsWith(s, *itp)) return "+" + s.substr(itp->size());
        if (StartsWith(s, *ntp)) {
            if (cc == "39") return "+39" + s;   // Italy keeps the leading zero
            return "+" + cc + s.substr(ntp->size());
        }
        return s;
    }

    bool Internal(const std::string& n) const
    {
        if (cc.empty() || !ntp || !itp || !anyRange) return false;
        for (const std::string& r : ranges) {
            if (StartsWith(r, *itp)) {
                if (StartsWith(n, "+" + r.substr(itp->size()))) return true;
            } else if (StartsWith(r, *ntp)) {
                if (StartsWith(n, "+" + cc + r) || StartsWith(n, "+" + cc + r.substr(ntp->size()))) return true;
            } else if (r[0] == '+') {
                if (StartsWith(n, r)) return true;
            } else if (StartsWith(n, "+" + cc + ac + r) || StartsWith(n, "+" + cc + *ntp + ac + r)) {
                return true;
            }
        }
        return false;
    }

private:
    // An empty prefix is no prefix of anything.
    static bool StartsWith(const std::string& s, const std::string& prefix)
    {
        return !prefix.empty() && s.compare(0, prefix.size(), prefix) == 0;
    }

    std::string cc, ac;
    std::optional<std::string> ntp, itp;
    std::vector<std::string> ranges;
    bool anyRange = false;
};

// Every number through both, under the benchmark's location and a few
// others that take the rules' other branches; the first difference, or
// nothing when they agree.
std::optional<std::string> Disagreement(const std::vector<std::string>& numbers)
{
    const char* locations[] = {LOCATION, "cc 39 ac 06 ntp 0 itp 00 pbx 06555\\,00396777\\,\\,12",
                               "cc 1 ac 212 ntp 1 itp 011 pbx +1212555", "ac 89 pbx 4711", ""};
    const std::vector<std::string> extra = {"", "+", "0", "00", "4711 2", "0039 06 5551", "06 5551 234", "1 212 555 0100",
                                      "011 49 89 4711", "#31#0891234", "*21*0891234,5", "+1 (212) 555-0100"};
    for (const char* text : locations) {
        DialLocation location;
        location.Parse(text);
        PlainRules plain(location);
        for (const std::vector<std::string>* list : {&extra, &numbers}) {
            for (const std::string& q : *list) {
                const std::string ours = contact_number(location, q), theirs = plain.Normalise(q);
                if (ours != theirs)
                    return "\"" + q + "\" under \"" + text + "\": ours " + ours + ", plain " + theirs;
                if (call_is_internal(location, ours) != plain.Internal(theirs))
                    return "\"" + q + "\" under \"" + text + "\": internal differs";
            }
        }
    }
    return std::nullopt;
}

// Ours against libphonenumber's E.164 for each number it parses; the first
// difference, or nothing. `compared` counts the numbers it parsed.
std::optional<std::string> PhoneNumberDisagreement(const std::vector<std::string>& numbers, size_t* compared)
{
    using i18n::phonenumbers::PhoneNumber;
    using i18n::phonenumbers::PhoneNumberUtil;
    PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
    DialLocation location;
    location.Parse(LOCATION);
    *compared = 0;
    PhoneNumber pn;
    std::string e164;
    for (const std::string& q : numbers) {
        if (util->Parse(q, "DE", &pn) != PhoneNumberUtil::NO_PARSING_ERROR) continue;
        util->Format(pn, PhoneNumberUtil::E164, &e164);
        (*compared)++;
        const std::string ours = contact_number(location, q);
        if (ours != e164) return "\"" + q + "\": ours " + ours + ", libphonenumber " + e164;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_numbers", argc, argv);
    const std::vector<std::string> numbers = Numbers();
    if (std::optional<std::string> d = Disagreement(numbers)) {
        fprintf(stderr, "bench_numbers: ours and the plain rules differ: %s\n", d->c_str());
        return 1;
    }
    size_t compared = 0;
    if (std::optional<std::string> d = PhoneNumberDisagreement(numbers, &compared)) {
        fprintf(stderr, "bench_numbers: ours and libphonenumber differ: %s\n", d->c_str());
        return 1;
    }
    bench.Note("outputs: ours and the plain rules agree on every number; libphonenumber (Parse region DE, Format "
               "E164) parsed " + std::to_string(compared) + " of " + std::to_string(numbers.size()) +
               " and agrees on each");

    DialLocation location;
    location.Parse(LOCATION);
    const PlainRules plain(location);
    // Both sides count the internal numbers, so that neither loop can be
    // optimised away, and must count what ours counts before the rounds.
    size_t expected = 0;
    for (const std::string& q : numbers) expected += call_is_internal(location, contact_number(location, q));
    // A round passes over all the numbers for at least 0.3 s, so that one
    // pass's few milliseconds do not decide it on a loaded machine.
    auto ours = [&] {
        size_t internal = 0;
        double rate = BenchRate(0.3, double(COUNT), [&] {
            internal = 0;
            for (const std::string& q : numbers) internal += call_is_internal(location, contact_number(location, q));
        });
        return internal == expected ? rate : BenchFail("ours counted other internal numbers");
    };
    auto anchor = [&] {
        size_t internal = 0;
        double rate = BenchRate(0.3, double(COUNT), [&] {
            internal = 0;
            for (const std::string& q : numbers) internal += plain.Internal(plain.Normalise(q));
        });
        return internal == expected ? rate : BenchFail("internal numbers differ from ours");
    };
    if (bench.Wants("normalise and range-test 100,000 numbers"))
        bench.Compare("normalise and range-test 100,000 numbers", "numbers/s", BENCH_HIGHER_IS_BETTER, ours,
                      {{"the same rules written plainly", anchor, 1.0}});
    return bench.Finish();
}
