// The shell's number rules: 100,000 numbers as users pick them (national,
// with the international prefix, "+" forms, short internal ones, with
// separators) are normalised with the dial location and tested against the
// PBX's range list.
//
// No anchor: no library here does this work. libphonenumber (Debian's)
// parses each number against its metadata of numbering plans, a different
// and larger job than swapping a prefix, and knows nothing of a PBX's
// ranges; a ratio against the same rules written again for the benchmark
// would measure nothing about a peer. So this is a check of our own speed
// (numbers per second, no ratio), and libphonenumber serves as a
// cross-check of what the rules make of numbers it understands: where it
// parses a number with region DE, its E.164 form must be ours.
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
    size_t compared = 0;
    if (std::optional<std::string> d = PhoneNumberDisagreement(numbers, &compared)) {
        fprintf(stderr, "bench_numbers: ours and libphonenumber differ: %s\n", d->c_str());
        return 1;
    }
    bench.Note("outputs: libphonenumber (Parse region DE, Format E164) parsed " + std::to_string(compared) + " of " +
               std::to_string(numbers.size()) + " and agrees with ours on each");

    DialLocation location;
    location.Parse(LOCATION);
    // The rounds count the internal numbers, so that the loop cannot be
    // optimised away, and must count what the first pass counted.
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
    if (bench.Wants("normalise and range-test 100,000 numbers"))
        bench.Measure("normalise and range-test 100,000 numbers", "numbers/s", BENCH_HIGHER_IS_BETTER, ours);
    return bench.Finish();
}
