// The configuration key readers over config.json files built with jq, and
// the files the core never writes: broken JSON, quoted values, a selection
// that is no JSON, oversized and non-UTF-8 files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/shell_config.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// Every test works in a temporary folder of its own, puts a config.json there and compares what a
// ShellConfig built on that folder reads with the values it expects. jq builds the files that have
// to be valid JSON, and write() puts down exact bytes. The rows of a table share the folder, so
// each row replaces or removes the file before a new ShellConfig looks at it.
class ShellConfigTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/ordalis-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string file() const { return dir + "/config.json"; }
    void write(const std::string& bytes) const
    {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a ShellConfig opens it.
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
    }
    // Builds config.json with jq -n from a filter; false when jq is missing.
    bool jq(const std::string& filter) const
    {
        std::string quoted;
        for (char c : filter) {
            if (c == '\'') quoted += "'\\''";
            else quoted += c;
        }
        return std::system(("jq -n '" + quoted + "' > " + file() + " 2>/dev/null").c_str()) == 0;
    }
};

struct Expect {
    // The opposite of the file's noPushAutostart: {value:true} there means false here.
    bool autostart;
    std::optional<std::string> password;
    std::optional<std::string> ringtone;
    bool hide;
    bool warned;
};

void check(const ShellConfig& c, const Expect& e)
{
    EXPECT_EQ(c.push_autostart(), e.autostart);
    EXPECT_EQ(c.push_password(), e.password);
    EXPECT_EQ(c.selected_ringtone(), e.ringtone);
    EXPECT_EQ(c.hide_from_native_call_list(), e.hide);
    EXPECT_EQ(c.address_book_inaccessible_warned(), e.warned);
}

const std::optional<std::string> none;

}  // namespace

TEST_F(ShellConfigTest, KeysFromJqFixtures)
{
    if (std::system("command -v jq >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed (scripts/setup test)";
    // The selection is JSON text inside a JSON string, as the ringer writes it.
    const std::string sel = "({ringtones:[{app:\"phone\",ringtone:\"Bells\",remote:false},{ringtone:\"Other\"}]}|tojson)";
    // Missing or wrongly typed keys expect the same values as the empty object. Of the ringtones
    // the first element alone counts: ["x",{ringtone:"B"}] gives none and not B, while an object
    // without the array falls back to its own ringtone.
    struct Case {
        const char* name;
        std::string filter;
        Expect expect;
    } cases[] = {
        { "empty object", "{}", { true, none, none, false, false } },
        { "everything set",
          "{noPushAutostart:{value:true,force:false},pushPassword:\"s3cr\\u00e9t\",localStorage:{ringerSelectedRingtones:" +
              sel + "},hideFromNativeCallList:{value:true},addressBookInaccessibleWarned:true}",
          { false, "s3cr\xc3\xa9t", "Bells", true, true } },
        { "value false", "{noPushAutostart:{value:false},hideFromNativeCallList:{value:false},addressBookInaccessibleWarned:false}",
          { true, none, none, false, false } },
        { "item without value", "{noPushAutostart:{force:true},hideFromNativeCallList:{set:true}}",
          { true, none, none, false, false } },
        { "quoted values count as missing",
          "{noPushAutostart:{value:\"true\"},hideFromNativeCallList:{value:\"true\"},addressBookInaccessibleWarned:\"true\",pushPassword:42}",
          { true, none, none, false, false } },
        { "empty ringtones array", "{localStorage:{ringerSelectedRingtones:({ringtones:[]}|tojson)}}",
          { true, none, none, false, false } },
        { "no ringtones array: the inner object's own ringtone",
          "{localStorage:{ringerSelectedRingtones:({ringtone:\"Direct\"}|tojson)}}", { true, none, "Direct", false, false } },
        { "first element not an object", "{localStorage:{ringerSelectedRingtones:({ringtones:[\"x\",{ringtone:\"B\"}]}|tojson)}}",
          { true, none, none, false, false } },
        { "selection not JSON", "{localStorage:{ringerSelectedRingtones:\"{ringtones:[\"}}", { true, none, none, false, false } },
        { "selection an object, not text", "{localStorage:{ringerSelectedRingtones:{ringtones:[{ringtone:\"B\"}]}}}",
          { true, none, none, false, false } },
        { "top level an array", "[{pushPassword:\"p\"}]", { true, none, none, false, false } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shell's redirection empties config.json before jq starts, and an empty file reads
        // like the default rows, so a failing filter has to stop the test instead of passing.
        ASSERT_TRUE(jq(c.filter)) << c.filter;
        check(ShellConfig(dir), c.expect);
    }
}

TEST_F(ShellConfigTest, FilesTheCoreNeverWrites)
{
    const std::string good = "{\"noPushAutostart\":{\"value\":true},\"pushPassword\":\"p\",\"addressBookInaccessibleWarned\":true}";
    std::string big = good;
    // The padding goes in before the closing brace, so the file stays valid JSON and can be
    // refused for its size alone. The pad by itself has SHELL_CONFIG_MAX_FILE bytes; the keys
    // around it push the file over the limit.
    big.insert(big.size() - 1, ",\"pad\":\"" + std::string(SHELL_CONFIG_MAX_FILE, 'x') + "\"");
    // Failures come in two kinds that differ in push_autostart. Text that is read but does not
    // parse gives true, as if the key were missing; a file that is absent, a directory, too big or
    // not UTF-8 gives false.
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // nothing: no file
        Expect expect;
    } cases[] = {
        { "no file (first start)", std::nullopt, { false, none, none, false, false } },
        { "the sample itself", good, { false, "p", none, false, true } },
        // A half-written file: the keys read before the cut do not count.
        { "cut short", good.substr(0, good.size() - 1), { true, none, none, false, false } },
        { "not JSON", "noPushAutostart=true", { true, none, none, false, false } },
        { "empty", "", { true, none, none, false, false } },
        { "over 1 MiB", big, { false, none, none, false, false } },
        { "not UTF-8", "{\"pushPassword\":\"\xff\xfe\"}", { false, none, none, false, false } },
        { "a surrogate in UTF-8", "{\"pushPassword\":\"\xed\xa0\x80\"}", { false, none, none, false, false } },
        { "a directory", std::nullopt, { false, none, none, false, false } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(file().c_str());
        // unlink does not remove a directory, so one left by an earlier row needs rmdir. The call
        // that does not fit fails, and that is ignored.
        rmdir(file().c_str());
        if (c.bytes) write(*c.bytes);
        // This has to match the row's name exactly: without the directory the row would be a
        // second missing file, which expects the same values and would pass.
        if (std::string(c.name) == "a directory") mkdir(file().c_str(), 0700);
        check(ShellConfig(dir), c.expect);
    }
}

TEST_F(ShellConfigTest, NoPasswordNeverLogsTheFile)
{
    write("{\"SignalingServicePwd\":\"topsecret\",\"other\":\"hidden\"}");
    LogCapture log;
    EXPECT_EQ(ShellConfig(dir).push_password(), none);
    EXPECT_TRUE(log.Has("no password"));
    EXPECT_FALSE(log.Has("topsecret"));
    EXPECT_FALSE(log.Has("hidden"));
}

// A person's config.json with numbers as JSON writes them anywhere in it: the
// shell reads its keys as the core reads the file. A number JSON refuses
// leaves the file without keys, as a broken one.
TEST_F(ShellConfigTest, NumbersAPersonWritesLeaveTheKeysRead)
{
    const std::string keys = "\"noPushAutostart\":{\"value\":true},\"pushPassword\":\"p\",\"hideFromNativeCallList\":{\"value\":true}";
    const Expect read = { false, "p", none, true, false };
    const Expect broken = { true, none, none, false, false };
    // The broken ones miss JSON's grammar (leading zero, no digit on one side of the point, plus
    // sign, hex, empty exponent) or overflow a double: 1.7976931348623157e308 is the largest
    // finite one, and 1.7976931348623159e308 already rounds to infinity.
    struct Case {
        const char* number;
        Expect expect;
    } cases[] = {
        { "1.5", read },    { "1E+5", read },  { "1e-5", read }, { "-0", read },
        { "-0.0E+00", read }, { "0.25e3", read }, { "01", broken }, { "1.", broken },
        { ".5", broken },   { "+1", broken },  { "0x10", broken }, { "1e", broken }, { "1E309", broken },
        { "1.7976931348623157e308", read }, { "1.7976931348623159e308", broken },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // The number stands before the keys and again nested behind them, so the parser has to get
        // past it in both places for the keys to count.
        write(std::string("{\"volume\":") + c.number + "," + keys + ",\"localStorage\":{\"zoom\":[" + c.number + "]}}");
        check(ShellConfig(dir), c.expect);
    }
}
