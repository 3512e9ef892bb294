// Dialling rules: the call screen's examples as a table, the external-line
// prefix, and the country codes and trunk-zero removal against
// python3-phonenumbers.
#include <gtest/gtest.h>

#include <sstream>

#include "signaling/number_rules.h"
#include "tests/webserver/plugin_test_support.h"
#include "tests/test_paths.h"

namespace {

// Each test builds a NumberPlan through Plan, passes dial strings to the signaling functions and
// compares the returned text. Two tests use fixed tables, which also cover splitting a dialled
// string into number, DTMF and SIP parts. The last one takes its expected values from the output
// of a Python script, so it depends on the installed library and skips itself without it.
struct Plan {
    NumberPlan plan;
    // A null argument stands for a field the plan does not have. With maxIntern left at 0, numbers
    // of up to six digits still count as internal, as the 123456 row below shows.
    Plan(const char* intl, const char* ntl, const char* subs, const char* country, uint32 maxIntern = 0)
    {
        plan.Set(&plan.prefixIntl, intl);
        plan.Set(&plan.prefixNtl, ntl);
        plan.Set(&plan.prefixSubs, subs);
        plan.Set(&plan.country, country);
        plan.maxIntern = maxIntern;
    }
};

}  // namespace

TEST(NumberRules, DiallingExamples)
{
    // The first two rows differ only in the plan: with country 49 the (0) is dropped, giving
    // +498912345, while the empty plan keeps it.
    Plan germany("00", "0", nullptr, "49");
    Plan none(nullptr, nullptr, nullptr, nullptr);
    // Longer than the 1023 digits that are kept. The table holds only a pointer into this string,
    // so it has to outlive the loop.
    std::string longDigits(1500, '7');
    struct Case {
        const char* text;
        NumberPlan* plan;
        bool isSip;
        // The first comma ends the number and the rest is DTMF, later commas included: "12,,3#"
        // gives "12" and ",3#".
        std::string number, dtmf, sip;
    } cases[] = {
        { "+49 (0)89/123-45", &none.plan, false, "+4908912345", "", "" },
        { "+49 (0)89/123-45", &germany.plan, false, "+498912345", "", "" },
        { "0049 089 12345", &germany.plan, false, "00498912345", "", "" },
        { "+3906 1234567", &germany.plan, false, "+39061234567", "", "" },
        { "+242 06 123", &germany.plan, false, "+24206123", "", "" },
        { "+1 0123", &germany.plan, false, "+1123", "", "" },
        { "12,34", &none.plan, false, "12", "34", "" },
        { "12,,3#", &none.plan, false, "12", ",3#", "" },
        { ",12", &none.plan, true, "", "", ",12" },
        { "12+3", &none.plan, true, "", "", "12+3" },
        { "alice@example.com", &none.plan, true, "", "", "alice" },
        { "bob@other.example", &none.plan, true, "", "", "bob@other.example" },
        { "1\xc3\xa4" "2\r\n3", &none.plan, false, "123", "", "" },
        { "*21#", &none.plan, false, "*21#", "", "" },
        { longDigits.c_str(), &none.plan, false, std::string(1023, '7'), "", "" },
    };
    for (const Case& c : cases) {
        // Cut to 40 characters so that the 1500-digit row does not flood a failure message.
        SCOPED_TRACE(std::string(c.text).substr(0, 40));
        SignalingDialTarget t = signaling_dial_target(c.plan, c.text, "example.com");
        EXPECT_EQ(t.isSip, c.isSip);
        EXPECT_EQ(t.number, c.number);
        EXPECT_EQ(t.dtmf, c.dtmf);
        EXPECT_EQ(t.sip, c.sip);
    }
    EXPECT_EQ(signaling_add_domain("alice", "example.com"), "alice@example.com");
    EXPECT_EQ(signaling_add_domain("alice@x", "example.com"), "alice@x");
}

TEST(NumberRules, ExternalLinePrefix)
{
    Plan p("000", "00", "0", nullptr);
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        { "123456", "123456" },          // internal: six digits, neither prefix
        { "1234567", "01234567" },       // too long for an internal number
        { "0711", "00711" },             // national, "0" without the line prefix
        { "00331", "000331" },           // international, "00" without it
        { "000331", "000331" },          // already dialled with the line prefix
        { "+4989", "+4989" },
    };
    for (const Case& c : cases) EXPECT_EQ(signaling_normalize_number(&p.plan, c.in), c.out) << c.in;
    // Four digits is now the internal limit, so 12345 gets the leading 0 and 1234 stays.
    Plan four("00", "0", "0", nullptr, 4);
    EXPECT_EQ(signaling_normalize_number(&four.plan, "12345"), "012345");
    EXPECT_EQ(signaling_normalize_number(&four.plan, "1234"), "1234");
}

TEST(NumberRules, CountryCodesAndTrunkZeroAgreeWithPhonenumbers)
{
    // Error output is merged in, since the missing module is recognised by Python's message.
    std::string out = plugintest::Shell(std::string("/usr/bin/python3 ") + testpaths::Source("/tests/signaling/phonenumbers_cases.py 2>&1"));
    if (out.find("No module named 'phonenumbers'") != std::string::npos)
        GTEST_SKIP() << "python3-phonenumbers is not installed (scripts/setup test)";
    Plan germany("00", "0", nullptr, "49");
    std::istringstream lines(out);
    std::string kind, a, b;
    int codes = 0, numbers = 0;
    while (lines >> kind) {
        if (kind == "CC") {
            lines >> a;
            codes++;
            // The digits added behind the code check that matching stops at its end: 49123456789
            // must give 2.
            EXPECT_EQ(signaling_country_code_length((a + "123456789").c_str()), a.size()) << "code " << a;
        }
        else if (kind == "NUM") {
            lines >> a >> b;
            numbers++;
            EXPECT_EQ(signaling_remove_trunk_zero(&germany.plan, a), b) << a;
        }
        else FAIL() << "unexpected output: " << out.substr(0, 500);
    }
    // Without these minimums, a script that printed nothing would pass, as the loop would compare
    // nothing.
    EXPECT_GT(codes, 200);
    EXPECT_GT(numbers, 100);
    // The codes whose zero belongs to the number keep it.
    for (const char* n : { "+39061234567", "+242061234567", "+80001234567", "+80801234567", "+99201234567" })
        EXPECT_EQ(signaling_remove_trunk_zero(&germany.plan, n), n);
}
