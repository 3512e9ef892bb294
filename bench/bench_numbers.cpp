// The shell's number rules against libphonenumber: 100,000 numbers as users
// pick them (national, with the international prefix, "+" forms, short
// internal ones, with separators) are normalised and tested against the
// PBX's range list. libphonenumber parses each with the region and formats
// it as E.164, and its result is tested against the same ranges in E.164.
#include <phonenumbers/phonenumberutil.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "shell/number_rules.h"

namespace {

constexpr size_t COUNT = 100000;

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

const std::vector<std::string> RANGES_E164 = {"+49891234", "+4930777", "+49894711"};

bool StartsWithAny(const std::string& n)
{
    for (const std::string& r : RANGES_E164)
        if (n.compare(0, r.size(), r) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_numbers", argc, argv);
    const std::vector<std::string> numbers = Numbers();
    DialLocation location;
    location.Parse("cc 49 ac 89 ntp 0 itp 00 pbx 0891234\\,+4930777\\,4711");
    using i18n::phonenumbers::PhoneNumber;
    using i18n::phonenumbers::PhoneNumberUtil;
    PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();

    // Both sides must agree on which numbers are internal.
    size_t oursInternal = 0, anchorInternal = 0;
    auto ours = [&] {
        size_t internal = 0;
        double s = BenchSeconds([&] {
            for (const std::string& q : numbers) internal += call_is_internal(location, contact_number(location, q));
        });
        oursInternal = internal;
        return double(COUNT) / s;
    };
    auto anchor = [&] {
        size_t internal = 0;
        double s = BenchSeconds([&] {
            PhoneNumber pn;
            std::string e164;
            for (const std::string& q : numbers) {
                if (util->Parse(q, "DE", &pn) != PhoneNumberUtil::NO_PARSING_ERROR) continue;
                util->Format(pn, PhoneNumberUtil::E164, &e164);
                internal += StartsWithAny(e164);
            }
        });
        anchorInternal = internal;
        return double(COUNT) / s;
    };
    if (bench.Wants("normalise and range-test 100,000 numbers"))
        bench.Compare("normalise and range-test 100,000 numbers", "numbers/s", BENCH_HIGHER_IS_BETTER, ours,
                      {{"libphonenumber Parse(region DE) + Format(E164)", anchor, 1.0}});
    if (oursInternal != anchorInternal) {
        fprintf(stderr, "bench_numbers: internal numbers differ: ours %zu, libphonenumber %zu\n", oursInternal,
                anchorInternal);
        return 1;
    }
    return bench.Finish();
}
