// The Exec line of the autostart entry, as the desktop entry format reads
// it: arguments with reserved characters quoted, their quote, backquote,
// dollar and backslash escaped, "%" doubled, and the value's backslashes
// escaped once more; and where the entry goes.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/platform/autostart_entry.h"

TEST(AutostartEntry, ExecLineQuotesAsTheDesktopEntryFormatAsks)
{
    struct Case {
        std::vector<std::string> argv;
        std::string exec;
    } cases[] = {
        {{"/usr/bin/ordalis", "--documents=/home/ann/.ordalis"}, "/usr/bin/ordalis --documents=/home/ann/.ordalis"},
        {{"/opt/my apps/ordalis", "--documents=/home/ann"}, "\"/opt/my apps/ordalis\" --documents=/home/ann"},
        {{"/usr/bin/ordalis", "--documents=/home/ann/100%"}, "/usr/bin/ordalis --documents=/home/ann/100%%"},
        {{"/usr/bin/ordalis", "--documents=/home/$x\"y`z"}, "/usr/bin/ordalis \"--documents=/home/\\\\$x\\\\\"y\\\\`z\""},
        {{"/usr/bin/ordalis", "--documents=/a\\b"}, "/usr/bin/ordalis \"--documents=/a\\\\\\\\b\""},
        {{"/usr/bin/ordalis", "--documents=/a\nb"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(AutostartEntry::ExecLine(c.argv), c.exec) << c.argv[1];
}

TEST(AutostartEntry, PathFollowsTheXdgConfigHome)
{
    const char* home = getenv("HOME");
    std::string savedHome = home ? home : "";
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string savedConfig = config ? config : "";
    setenv("HOME", "/home/ann", 1);
    setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    EXPECT_EQ(AutostartEntry::Path(), "/tmp/cfg/autostart/ordalis.desktop");
    // A relative value counts as unset.
    setenv("XDG_CONFIG_HOME", "cfg", 1);
    EXPECT_EQ(AutostartEntry::Path(), "/home/ann/.config/autostart/ordalis.desktop");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(AutostartEntry::Path(), "/home/ann/.config/autostart/ordalis.desktop");
    if (home) setenv("HOME", savedHome.c_str(), 1);
    if (config) setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
}
