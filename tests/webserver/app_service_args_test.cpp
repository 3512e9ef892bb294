// The service command line the web server reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webserver/app_service_args.h"

namespace {

// Feeds made-up command lines to the service option parser and checks the fields that come back.
// Parse puts a program name in front of the words, builds an argv over them and copies the parsed
// result out, while Text makes a null string field comparable. The words live in a static vector,
// so pointers into argv outlast the call, but the next Parse replaces them: check the text of one
// result before parsing again. The last test asks the option and TLS profile helpers directly,
// without a command line.
AppServiceArgs Parse(std::vector<std::string> words)
{
    static std::vector<std::string> keep;
    keep = words;
    keep.insert(keep.begin(), "program");
    std::vector<char*> argv;
    for (std::string& w : keep) argv.push_back(&w[0]);
    return *ParseAppServiceArgs((int)argv.size(), argv.data());
}

std::string Text(const char* t)
{
    return t ? t : "(none)";
}

TEST(AppServiceArgs, DefaultsAndValues)
{
    AppServiceArgs d = Parse({});
    EXPECT_STREQ(d.programName, "program");
    EXPECT_EQ(d.httpPort, 80);
    EXPECT_EQ(d.httpsPort, 443);
    EXPECT_EQ(d.tlsProfile, 1);
    EXPECT_TRUE(d.reuseAddress);
    EXPECT_FALSE(d.tlsUpgrade || d.disableHttp || d.disableHexdumps || d.segfaulted);
    EXPECT_EQ(Text(d.manager), "(none)");

    // A word that is no option and an option with an unknown name stand among the others, and the
    // expected values show that neither stops the parse.
    AppServiceArgs a = Parse({ "--app-password=secret", "--manager=10.0.0.1:80", "--service-id=web",
                               "--webserver=/tmp/w", "--default-path=/start.htm", "--tls-profile=strict",
                               "--tls-upgrade", "--disable-http", "--log-flags=0x200000000", "--http=10008",
                               "--https=10009", "--disable-hexdumps", "--log-size=100000", "--do-not-reuse-addr",
                               "--segfaulted", "not-an-option", "--unknown=1" });
    EXPECT_EQ(Text(a.appPassword), "secret");
    EXPECT_EQ(Text(a.manager), "10.0.0.1:80");
    EXPECT_EQ(Text(a.serviceId), "web");
    EXPECT_EQ(Text(a.webserver), "/tmp/w");
    EXPECT_EQ(Text(a.defaultPath), "/start.htm");
    EXPECT_EQ(a.tlsProfile, 2);
    EXPECT_TRUE(a.tlsUpgrade && a.disableHttp && a.disableHexdumps && a.segfaulted);
    EXPECT_FALSE(a.reuseAddress);
    // The value is 2 to the power 33, so a field or a conversion of 32 bits would lose it.
    EXPECT_EQ(a.logFlags, 0x200000000ull);
    EXPECT_EQ(a.httpPort, 10008);
    EXPECT_EQ(a.httpsPort, 10009);
    EXPECT_EQ(a.logSize, 100000u);
}

// Each row names the fields it expects after one odd command line; a value that is refused leaves
// the default, 80 for the HTTP port and 1 for the profile.
TEST(AppServiceArgs, ShortOrMalformedValues)
{
    struct Case {
        std::vector<std::string> words;
        std::string manager;
        int tlsProfile;
        unsigned httpPort;
        unsigned long long logFlags;
    } cases[] = {
        { { "--manager=x" }, "(none)", 1, 80, 0 },                    // one character says nothing
        { { "--manager" }, "(none)", 1, 80, 0 },                      // no "="
        { { "--manager=ab", "--manager=cd" }, "cd", 1, 80, 0 },        // the later one wins
        { { "--tls-profile=fast" }, "(none)", 0, 80, 0 },
        { { "--tls-profile=xx" }, "(none)", 1, 80, 0 },
        { { "--tls-profile=s" }, "(none)", 1, 80, 0 },
        { { "--http=8" }, "(none)", 1, 8, 0 },                         // a port of one digit is a port
        { { "--http=" }, "(none)", 1, 80, 0 },
        { { "--http=70000" }, "(none)", 1, 80, 0 },                    // not wrapped to another port
        { { "--http=12ab" }, "(none)", 1, 80, 0 },
        { { "--log-flags=010" }, "(none)", 1, 80, 8 },                 // octal
        { { "--log-flags=" }, "(none)", 1, 80, 0 },
        { { "--tls-upgradeX" }, "(none)", 1, 80, 0 },
    };
    for (const Case& t : cases) {
        AppServiceArgs a = Parse(t.words);
        std::string what = t.words[0];
        EXPECT_EQ(Text(a.manager), t.manager) << what;
        EXPECT_EQ(a.tlsProfile, t.tlsProfile) << what;
        EXPECT_EQ(a.httpPort, t.httpPort) << what;
        EXPECT_EQ(a.logFlags, t.logFlags) << what;
        // This holds for all rows but matters for "--tls-upgradeX": a flag with letters after it
        // must not count as the flag.
        EXPECT_FALSE(a.tlsUpgrade) << what;
    }
}

// An option that takes a value is known by its name with the "=", even when nothing follows, and a
// flag is known only without one. So "--https=" passes, while "--webserver" and "--tls-upgrade=1"
// do not.
TEST(AppServiceArgs, KnownOptions)
{
    struct Case {
        const char* argument;
        bool known;
    } cases[] = {
        { "--http=1", true },      { "--https=", true },         { "--tls-upgrade", true },
        { "--tls-upgrade=1", false }, { "--webserver", false },  { "--documents=/x", false },
        { "-http=1", false },      { "http=1", false },          { "--log-flags=3", true },
    };
    for (const Case& t : cases) EXPECT_EQ(IsAppServiceOption(t.argument), t.known) << t.argument;
    // Null and empty text both give 1, the same profile a command line without the option gets.
    EXPECT_EQ(TlsProfileFromText(nullptr), 1);
    EXPECT_EQ(TlsProfileFromText(""), 1);
    EXPECT_EQ(TlsProfileFromText("strict"), 2);
    EXPECT_EQ(TlsProfileFromText("fast"), 0);
}

}  // namespace
