#include "network/http_cookies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The names of a Cookie field as a browser sends it: a name it keeps with
// blanks, commas or bytes beyond ASCII inside is a name it also drops by an
// answer naming it, so it is taken as it came; control bytes, which no
// answer could name it by, are not.
TEST(CookieNames, EachNameABrowserCouldBeToldToDropIsTakenAsItCame)
{
    const struct {
        const char* field;
        std::vector<std::string> names;
    } rows[] = {
        { "a=1; b=2", { "a", "b" } },
        { "held 0 x=4000", { "held 0 x" } },
        { "held,0=1; held,1=2", { "held,0", "held,1" } },
        { "  padded  =1", { "padded" } },
        { "a=1; a=2", { "a" } },
        { "value-alone; x=1", { "", "x" } },
        { "=after-an-empty-name", { "" } },
        { "tab\there=1; ok=1", { "ok" } },
        { "caf\xc3\xa9=1; hi\xff=2", { "caf\xc3\xa9", "hi\xff" } },
        { "del\x7f=1", {} },
        { "", {} },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        EXPECT_EQ(HTTPCookieNames(row.field, 100), row.names);
    }
}

// An expiry of a name with blanks or commas names it exactly, one field
// each, with nothing an attribute could be read from.
TEST(CookieNames, AnExpiryOfANameWithBlanksOrCommasNamesItExactly)
{
    const std::vector<std::string> out = HTTPCookieExpiries({ "held 0 x", "held,1" }, "127.0.0.1:9", "/appproxy/", 4096);
    ASSERT_EQ(out.size(), 6u);  // "/", "/appproxy", "/appproxy/" for each
    for (size_t i = 0; i < out.size(); i++) {
        const std::string name = i < 3 ? "held 0 x" : "held,1";
        EXPECT_EQ(out[i].compare(0, name.size() + 13, name + "=; Max-Age=0;"), 0) << out[i];
    }
}

}  // namespace
