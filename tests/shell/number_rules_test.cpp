// The shell's number rules and dialing: normalisation against
// python3-phonenumbers, the PBX's own ranges, where calls go for each
// gsm_use, emergency numbers, the PBX's cellular requests and the URLs other
// applications open, with a recording shell around the rules.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/number_rules.h"
#include "bridge/platform/ios_system.h"
#include "shell/platform/managed_host.h"
#include "tests/runtime/loop_helpers.h"
#include "tests/webserver/plugin_test_support.h"
#include "tests/test_paths.h"

namespace {

// What the rules asked of the shell, one line each.
struct Recorder : UDialing {
    std::vector<std::string> calls;
    // The address beginnings this shell can open. With both present the rules choose "telephony:";
    // tests shorten the list to reach the fallbacks.
    std::vector<std::string> openable = {"telephony:", "tel:"};
    // 1 is Wi-Fi; tests set other values to move calls off it.
    int status = 1;
    bool coreRunning = true;

    void DialingDialNumber(const std::string& n) override { calls.push_back("DIAL-NUMBER " + n); }
    void DialingTransferToNumber(const std::string& n) override { calls.push_back("TRANSFER-TO-NUMBER " + n); }
    void DialingDialSip(const std::string& a) override { calls.push_back("DIAL-SIP " + a); }
    void DialingStartChat(const std::string& a) override { calls.push_back("START-CHAT " + a); }
    void DialingMobility(const std::string& x) override { calls.push_back("MOBILITY " + x); }
    void DialingDialNumberLater(const std::string& n) override { calls.push_back("ios_dial_number " + n); }
    bool DialingOpenPermalink(const std::string& c) override
    {
        if (coreRunning) calls.push_back("permalink " + c);
        // False tells the rules that nobody took the commands, and they then keep them for
        // TakeCommands().
        return coreRunning;
    }
    bool DialingCanOpenUrl(const std::string& url) override
    {
        for (const std::string& s : openable)
            if (url.compare(0, s.size(), s) == 0) return true;
        return false;
    }
    void DialingOpenUrl(const std::string& url) override { calls.push_back("open " + url); }
    void DialingShowToast(const std::string& t) override { calls.push_back("toast " + t); }
    int DialingReachabilityStatus() override { return status; }

    // Empties the list as it reads it, so each check sees only what was asked since the one
    // before. An empty result means that nothing was asked.
    std::string Take()
    {
        std::string all;
        for (const std::string& c : calls) all += (all.empty() ? "" : " | ") + c;
        calls.clear();
        return all;
    }
};

DialLocation Location(const std::string& value)
{
    DialLocation l;
    l.Parse(value);
    return l;
}

// A Dialing on the test loop with a recording shell and a German dial location. Its own
// registration state, gsm_use and flags start at their defaults, so a test sets those it depends
// on.
class DialingTest : public LoopTest {
protected:
    Recorder shell;
    Dialing* dialing = nullptr;
    void SetUp() override
    {
        LoopTest::SetUp();
        // The third argument is the application's own identifier, whose tel addresses it refuses
        // to open; the fourth is the one host whose links it accepts.
        dialing = new Dialing(iomux, &shell, "com.velmora.clientios", "config.example.net");
        // The literal's "\\," is a backslash and a comma, which separate the two ranges: one in
        // national form, one with "+". The tests rely on the second, and on the length 3 that
        // makes "123" internal.
        dialing->SetFormsProperty("PHONE/DIAL-LOCATION", "cc 49 ac 89 ntp 0 itp 00 pbx 0891234\\,+49301234 len 3");
    }
    void TearDown() override
    {
        // Must go before the base class ends the loop that it was given.
        delete dialing;
        LoopTest::TearDown();
    }
};

}  // namespace

TEST(NumberRules, NormalisationAgreesWithPhonenumbers)
{
    // The error output is joined in, so that a missing Python module can be recognised in the
    // text.
    std::string out = plugintest::Shell(std::string("/usr/bin/python3 ") + testpaths::Source("/tests/shell/number_rules_cases.py 2>&1"));
    if (out.find("No module named 'phonenumbers'") != std::string::npos)
        GTEST_SKIP() << "python3-phonenumbers is not installed (scripts/setup test)";
    std::istringstream lines(out);
    std::string line;
    int cases = 0;
    bool italy = false;
    while (std::getline(lines, line)) {
        // A line of another form, such as a Python traceback, stops the test and shows the start
        // of the output.
        ASSERT_EQ(line.compare(0, 5, "CASE "), 0) << out.substr(0, 500);
        // Tabs separate the head, the typed number and the expected result, because the numbers
        // themselves may contain blanks.
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        ASSERT_NE(t2, std::string::npos) << line;
        std::istringstream head(line.substr(5, t1 - 5));
        std::string region, cc, ntp, itp;
        head >> region >> cc >> ntp >> itp;
        std::string input = line.substr(t1 + 1, t2 - t1 - 1), expected = line.substr(t2 + 1);
        DialLocation l = Location("cc " + cc + " ntp " + ntp + " itp " + itp);
        EXPECT_EQ(contact_number(l, input), expected) << region << " " << input;
        // Italian numbers keep their leading 0 behind the country code, unlike German ones, so the
        // test insists that the script covered such a number.
        italy |= region == "IT" && input[0] == '0';
        cases++;
    }
    // Keeps a script that prints little or nothing from passing as a success.
    EXPECT_GT(cases, 60);
    EXPECT_TRUE(italy) << "no Italian number in the national form";
}

TEST(NumberRules, NormalisationEdges)
{
    DialLocation germany = Location("cc 49 ntp 0 itp 00");
    DialLocation noCountry = Location("ntp 0 itp 00");
    DialLocation emptyPrefixes = Location("cc 49");  // prefixes present but empty
    DialLocation absent;                             // no dial location yet
    // With Germany's prefixes, "0049 89 12345" loses 00 and "089 12345" loses 0, and both become
    // +498912345. "1234" begins with neither and stays as it is. Letters, blanks and brackets are
    // dropped, while "*", "#" and "," remain. Without a country code, or with empty prefixes, only
    // this cleaning is done.
    struct Case {
        const DialLocation* l;
        const char* in;
        const char* out;
    } cases[] = {
        { &germany, "+49 (89) 123-45", "+498912345" },
        { &germany, "0049 89 12345", "+498912345" },
        { &germany, "089 12345", "+498912345" },
        { &germany, "1234", "1234" },
        { &germany, "ab*21#,5", "*21#,5" },
        { &noCountry, "089 12345", "08912345" },
        { &emptyPrefixes, "089 12345", "08912345" },
        { &absent, "0049 89", "004989" },
        { &germany, "", "" },
    };
    for (const Case& c : cases) EXPECT_EQ(contact_number(*c.l, c.in), c.out) << c.in;
}

TEST(NumberRules, DialLocationAndIntegers)
{
    // Keys are read whatever their case, runs of blanks do not matter, and the stray "xx" does not
    // end up in the ranges.
    DialLocation l = Location("  CC 33  ntp 0 itp 00   len 2 pbx 0123 xx");
    EXPECT_EQ(l.countryCode, "33");
    EXPECT_EQ(l.nationalPrefix, std::string("0"));
    EXPECT_EQ(l.internationalPrefix, std::string("00"));
    // The text says 2. Together with the negative value and the 5 below, this shows 3 as the lower
    // bound: smaller lengths are raised to it, larger ones are kept.
    EXPECT_EQ(l.internalLength, 3);
    EXPECT_EQ(l.subscriberNumbers, "0123");
    // Too many digits stop at the largest int instead of wrapping round to a small or negative
    // length.
    EXPECT_EQ(Location("len 99999999999999999999").internalLength, INT_MAX);
    EXPECT_EQ(Location("len -99999999999999999999").internalLength, 3);
    EXPECT_EQ(Location("len 5").internalLength, 5);
    // Reading stops at the first character that is no digit; text without digits gives 0.
    EXPECT_EQ(forms_int("4x"), 4);
    EXPECT_EQ(forms_int(""), 0);
    // One below the smallest int, so it is held at the limit.
    EXPECT_EQ(forms_int("-2147483649"), INT_MIN);
    EXPECT_EQ(forms_int(std::string(100000, '9')), INT_MAX);
}

TEST(NumberRules, InternalRanges)
{
    // One national entry and one international one; an area code for plain
    // entries.
    DialLocation l = Location("cc 49 ac 89 ntp 0 itp 00 pbx 0301234\\,00431555\\,+4940777\\,4711\\,");
    // An entry is brought to "+" form and then compared as a prefix: 0301234 becomes +49301234,
    // which +493012345678 begins with, while +4930123 is too short. 4711 has no prefix of its own
    // and gets country and area code, +49894711; behind another area code it does not count.
    struct Case {
        const char* n;
        bool internal;
    } cases[] = {
        { "+49301234", true },      // "+", country, national entry without its prefix
        { "+493012345678", true },
        { "+490301234", true },     // the national entry with its prefix
        { "+4930123", false },      // shares only the first digits
        { "+431555", true },        // international entry without its prefix
        { "+43155", false },
        { "+4940777", true },       // an entry given with "+"
        { "+49894711", true },      // plain entry after country and area code
        { "+490894711", true },     // ... or with the national prefix
        { "+49304711", false },
        { "+49", false },           // the empty last entry names no range
        { "123", false },
    };
    for (const Case& c : cases) EXPECT_EQ(call_is_internal(l, c.n), c.internal) << c.n;
    // A dial location without ranges makes no number internal by range, and neither does one that
    // was never set.
    EXPECT_FALSE(call_is_internal(Location("cc 49 ntp 0 itp 00"), "+49301234"));
    EXPECT_FALSE(call_is_internal(DialLocation(), "+49301234"));
}

TEST(NumberRules, EmergencyAndNames)
{
    // Blanks, brackets, dots and hyphens are ignored, but "+" or "#" makes it a different number,
    // and the match must be complete.
    for (const char* n : { "112", "911", "999", "1-1-2", "(9 1 1)", "9.9.9" }) EXPECT_TRUE(is_emergency_number(n)) << n;
    for (const char* n : { "1120", "+112", "112#", "", "11" }) EXPECT_FALSE(is_emergency_number(n)) << n;
    EXPECT_FALSE(number_is_h323("+49 (89) 123-45,6#"));
    EXPECT_FALSE(number_is_h323(""));
    EXPECT_TRUE(number_is_h323("alice"));
    EXPECT_TRUE(number_is_h323("123a"));
    // The length is given because a C string would end at the zero byte, which must count as a
    // character that is not dialable. The literal is split so that the 3 is not read as part of
    // the escape.
    EXPECT_TRUE(number_is_h323(std::string("12\0" "3", 4)));
}

TEST_F(DialingTest, WhereAContactIsCalled)
{
    // The table shows gsm_use 0 calling through the PBX and 3 through the phone's own dialer. 2
    // sends internal numbers to the PBX and others to the dialer, unless method 1 applies while
    // registered. 4 goes by the reachability status, 1 by the registration. The PBX gets the
    // normalised number, the dialer the typed one with blanks escaped.
    struct Case {
        int gsmUse;
        int method;
        bool registered;
        int status;
        const char* number;
        const char* expect;
    } cases[] = {
        { 0, 0, true, 1, "089 555 66", "ios_dial_number +498955566" },
        { 0, 0, true, 1, "123", "DIAL-NUMBER 123" },
        { 0, 0, false, 1, "089 555 66", "ios_dial_number +498955566" },
        { 3, 0, true, 1, "123", "open telephony:123" },
        { 2, 0, true, 1, "123", "DIAL-NUMBER 123" },                       // internal length 3
        { 2, 0, true, 1, "0301234 5", "ios_dial_number +493012345" },      // internal range
        { 2, 0, true, 1, "030 999", "open telephony:030%20999" },
        { 2, 1, true, 1, "030 999", "ios_dial_number +4930999" },          // call-through: the PBX
        { 2, 1, false, 1, "030 999", "open telephony:030%20999" },
        { 4, 0, true, 1, "030999", "ios_dial_number +4930999" },
        { 4, 0, true, 2, "030999", "open telephony:030999" },
        { 1, 0, false, 1, "030999", "open telephony:030999" },
        { 1, 0, true, 1, "030999", "ios_dial_number +4930999" },
        { 0, 0, true, 1, "1-1-2", "open telephony:1-1-2" },                // emergency, whatever gsm_use
        { 0, 0, true, 1, "+49 30 999#", "ios_dial_number +4930999#" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.number) + " gsm_use " + std::to_string(c.gsmUse));
        // All four settings are written for each row, because the rows share one Dialing and one
        // shell.
        dialing->gsmUse = c.gsmUse;
        dialing->gsmCallMethod = c.method;
        dialing->registrationStateUp = c.registered;
        shell.status = c.status;
        dialing->DialContact(c.number);
        EXPECT_EQ(shell.Take(), c.expect);
    }
}

TEST_F(DialingTest, EmergencyWithoutDialerGoesThroughThePbx)
{
    // Without "telephony:" the call falls back to "tel:"; with neither, the PBX has to take it.
    shell.openable = {"tel:"};
    dialing->DialContact("112");
    EXPECT_EQ(shell.Take(), "open tel:112");
    shell.openable.clear();
    LogCapture log;
    dialing->DialContact("9-1-1");
    // The PBX gets the bare digits, although "9-1-1" was typed.
    EXPECT_EQ(shell.Take(), "DIAL-NUMBER 911");
    EXPECT_TRUE(log.Has("emergency number 911 through the PBX"));
}

TEST_F(DialingTest, TransfersAndDialNumber)
{
    // An external transfer goes in two parts: the number is handed over to be dialed later, and
    // the DialNumber() that comes back for it becomes a transfer because of the flag set here.
    dialing->TransferToContact("089 12");
    EXPECT_EQ(shell.Take(), "ios_dial_number +498912");
    dialing->DialNumber("+498912");
    EXPECT_EQ(shell.Take(), "TRANSFER-TO-NUMBER +498912");
    dialing->DialNumber("+498913");  // the flag stays until a dial clears it
    EXPECT_EQ(shell.Take(), "TRANSFER-TO-NUMBER +498913");
    // "12" is internal, so the transfer is sent directly without the detour.
    dialing->TransferToContact("12");
    EXPECT_EQ(shell.Take(), "TRANSFER-TO-NUMBER 12");
    // A plain dial clears the transfer flag, so the DialNumber() after it is a call again.
    dialing->DialContact("089 12");
    dialing->DialNumber("+498912");
    EXPECT_EQ(shell.Take(), "ios_dial_number +498912 | DIAL-NUMBER +498912");
}

TEST_F(DialingTest, PbxCellularRequests)
{
    // The part before ";" is the number for a direct call, the part after it the one the PBX is to
    // reach. Method 2 asks for a callback. Method 1 announces a call-through and dials the
    // mobility number; when not registered it cannot announce, so it dials that number with the
    // target after a comma, escaped for the address. Without a mobility number the direct call
    // remains.
    struct Case {
        int method;
        bool registered;
        const char* mobility;
        const char* value;
        const char* expect;
    } cases[] = {
        { 0, true, "", "0301;777", "open telephony:0301" },
        { 0, true, "", "0301", "open telephony:0301" },   // no ";": the whole value
        { 2, true, "", "0301;777", "MOBILITY <callback num=\"777\" hw=\"dev1\"/> | toast Callback..." },
        { 1, true, "+4917", "0301;777", "MOBILITY <callthru num=\"777\" hw=\"dev1\"/> | open telephony:+4917" },
        { 1, true, "", "0301;777", "open telephony:0301" },
        { 1, false, "+4917", "0301;777", "open telephony:+4917,777" },
        { 2, false, "+4917", "0301;7\"7", "open telephony:+4917,7%227" },
        { 0, true, "", ";777", "" },                        // no number
    };
    dialing->mobilityDeviceId = "dev1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        dialing->gsmCallMethod = c.method;
        dialing->registrationStateUp = c.registered;
        dialing->mobilityPhoneNumber = c.mobility;
        // Cleared by hand, or the ten-second hold from the row before would swallow this request.
        dialing->dialingGsm = false;
        // The property counts as handled even when the value names no number and nothing is
        // dialed.
        EXPECT_TRUE(dialing->SetFormsProperty("PHONE/DIAL-GSM", c.value));
        std::string got = shell.Take();
        // The XML writer may write the attributes' quotes either way.
        for (char& ch : got)
            if (ch == '\'') ch = '"';
        EXPECT_EQ(got, c.expect);
    }
    // A second request within 10 s is ignored.
    dialing->gsmCallMethod = 0;
    // The loop does not run between the two requests, so the hold cannot end and the second is
    // dropped.
    dialing->dialingGsm = false;
    dialing->SetFormsProperty("PHONE/DIAL-GSM", "0301;1");
    dialing->SetFormsProperty("PHONE/DIAL-GSM", "0302;1");
    EXPECT_EQ(shell.Take(), "open telephony:0301");
    EXPECT_TRUE(dialing->dialingGsm);
}

TEST_F(DialingTest, DialingFlagClearsAfterTenSeconds)
{
    dialing->DialDirectGsm("0301");
    EXPECT_TRUE(dialing->dialingGsm);
    TimerFn poll([&](ITimer* t) {
        if (!dialing->dialingGsm) Stop();
        else t->Start(100);
    });
    ITimer timer(iomux, &poll);
    // The first look comes after 9 s, shortly before the flag is due to clear, and then one every
    // 100 ms.
    timer.Start(9000);
    RunLoop(30000);
    EXPECT_FALSE(dialing->dialingGsm);
}

TEST_F(DialingTest, NoMediaCallMode)
{
    dialing->SetFormsProperty("ANDROID/GSM-USE", "3");
    EXPECT_EQ(shell.Take(), "");  // not registered: nothing sent
    // Registering sends the mode that could not be sent before: gsm_use is 3 by now, hence the
    // first on="true".
    dialing->RegistrationState(1);
    dialing->SetFormsProperty("ANDROID/GSM-USE", "4");
    shell.status = 1;
    dialing->UpdateNoMediaCall();
    shell.status = 0;
    // Repeated updates are sent even when the mode has not changed, which is why on="false"
    // appears twice.
    dialing->UpdateNoMediaCall();
    std::string got = shell.Take();
    for (char& ch : got)
        if (ch == '\'') ch = '"';
    // gsm_use 3; 4 on Wi-Fi (twice); 4 off Wi-Fi.
    EXPECT_EQ(got, "MOBILITY <no-media-call on=\"true\"/> | MOBILITY <no-media-call on=\"false\"/> | "
                   "MOBILITY <no-media-call on=\"false\"/> | MOBILITY <no-media-call on=\"true\"/>");
    // State 2 counts as not registered, unlike state 1.
    dialing->RegistrationState(2);
    EXPECT_FALSE(dialing->registrationStateUp);
}

TEST_F(DialingTest, Urls)
{
    // One answer serves for both entry points: what ShouldOpenUrl() promises, OpenUrl() must keep.
    struct Case {
        const char* url;
        const char* source;
        bool answer;
        const char* expect;
    } cases[] = {
        { "com.velmora.clientiosstart:", "x", true, "" },
        { "tel:089%2012", "com.velmora.clientios", false, "" },   // opened by ourselves
        { "TEL:089%2012", "x", true, "ios_dial_number +498912" },
        { "com.velmora.tel:030999", "x", true, "ios_dial_number +4930999" },
        { "tel:112", "x", false, "" },
        { "tel:1-1-2", "x", false, "" },                            // separators do not hide 112
        { "tel:%E2%80%8B911", "x", false, "" },                     // a zero-width blank is no digit either
        { "tel:0%zz1", "x", false, "" },                            // bad escape
        { "tel:%ff", "x", false, "" },                              // no UTF-8
        { "tel:12%", "x", false, "" },
        { "sip:alice%40example.com", "x", true, "DIAL-SIP alice@example.com" },
        { "sip:%4", "x", false, "" },
        // Nothing to dial: refused when asked as when acted on (the fuzz
        // target's input: a letter and a three-byte character).
        { "tel:m\xea\x97\xbb", "x", false, "" },
        { "tel:", "x", false, "" },
        { "tel:-()", "x", false, "" },
        { "sip:", "x", false, "" },
        { "im:bob%20smith&x=1", "x", true, "START-CHAT bob smith" },
        { "im:+49%20301234-9", "x", true, "START-CHAT +49 301234-9" },  // internal once stripped
        { "im:5551234", "x", false, "" },                            // external number
        { "com.velmora.ordalis:open+app%3Dchat", "x", true, "permalink open app=chat" },
        { "https://config.example.net/com.velmora.ordalis/a%20b", "x", true, "permalink a%20b" },
        { "https://config.example.net/other/a", "x", false, "" },
        { "http://evil.example/com.velmora.ordalis/a", "x", false, "" },
        { "mailto:a@b", "x", false, "" },
        { "no scheme", "x", false, "" },
        { ":x", "x", false, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A tel address is refused while this flag is set, so a row must not inherit it.
        dialing->dialingGsm = false;
        EXPECT_EQ(dialing->ShouldOpenUrl(std::string(c.url), c.source), c.answer);
        // Asking must have no effect; only the opening below may reach the shell.
        EXPECT_EQ(shell.Take(), "");
        EXPECT_EQ(dialing->OpenUrl(std::string(c.url), c.source), c.answer);
        EXPECT_EQ(shell.Take(), c.expect);
    }
    // Being opened without an address is accepted.
    EXPECT_TRUE(dialing->OpenUrl(std::nullopt, "x"));
    // A tel URL while a cellular call is handed over is refused.
    dialing->DialDirectGsm("1");
    shell.Take();
    EXPECT_FALSE(dialing->OpenUrl(std::string("tel:030999"), "x"));
    // Without the core the commands wait for the start-up.
    shell.coreRunning = false;
    EXPECT_TRUE(dialing->OpenUrl(std::string("com.velmora.ordalis:"), "x"));
    // The address carries no commands, and still an empty string is kept, distinct from nothing at
    // all. Taking it empties the store, so a second call finds none.
    EXPECT_EQ(dialing->TakeCommands(), std::string(""));
    EXPECT_EQ(dialing->TakeCommands(), std::nullopt);
}

TEST_F(DialingTest, NoConfigurationHostRefusesLinks)
{
    Dialing plain(iomux, &shell, "com.velmora.clientios", "");
    EXPECT_FALSE(plain.OpenUrl(std::string("https://config.example.net/com.velmora.ordalis/x"), "x"));
    // An address that names no host must not pass for a match when no host is configured.
    EXPECT_FALSE(plain.OpenUrl(std::string("https:///com.velmora.ordalis/x"), "x"));
    EXPECT_EQ(shell.Take(), "");
}

TEST(NumberRules, ConfigurationHostFromTheManagedConfiguration)
{
    char tmpl[] = "/tmp/ordalis-managed-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    setenv("ORDALIS_MANAGED_DIR", dir.c_str(), 1);
    // The configuration is looked up by the bundle identifier inside the directory the environment
    // names.
    std::string file = dir + "/" + IOS_BUNDLE_IDENTIFIER + ".json";
    // The host is accepted only inside the managed object and only as a bare host: one followed by
    // a path is refused, and so are an empty one, one at the top level and a file that does not
    // parse.
    struct Case {
        const char* json;  // null: no file
        const char* host;  // null: none
    } cases[] = {
        { nullptr, nullptr },
        { "{\"com.apple.configuration.managed\":{\"server\":\"pbx\"}}", nullptr },
        { "{\"com.apple.configuration.managed\":{\"configurationServiceHost\":\"config.example.net\"}}",
          "config.example.net" },
        { "{\"com.apple.configuration.managed\":{\"configurationServiceHost\":\"evil.example/x\"}}", nullptr },
        { "{\"com.apple.configuration.managed\":{\"configurationServiceHost\":\"\"}}", nullptr },
        { "{\"configurationServiceHost\":\"config.example.net\"}", nullptr },
        { "{broken", nullptr },
    };
    for (const Case& c : cases) {
        // Removes the file of the row before, so a row without JSON really finds none.
        unlink(file.c_str());
        if (c.json) {
            FILE* f = fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(c.json, f);
            fclose(f);
        }
        // A marker: when no host is found the caller's string must stay untouched.
        std::string host = "unchanged";
        bool found = ios_managed_config_host(&host);
        EXPECT_EQ(found, c.host != nullptr) << (c.json ? c.json : "no file");
        EXPECT_EQ(host, c.host ? c.host : "unchanged");
    }
    // The file goes first, because rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir.c_str());
    // The variable belongs to the whole process and would otherwise reach later tests.
    unsetenv("ORDALIS_MANAGED_DIR");
}
