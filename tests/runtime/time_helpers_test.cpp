/*
 * Checks the time conversions, the system name lookups and string_dup against what the C library
 * reports or against values worked out beforehand. The time tests compare millisecond counts with
 * gettimeofday, fixed UTC dates and localtime_r; the local-time test changes the process-wide TZ
 * and puts it back at its end. The name tests also pass short buffers to pin down how a result is
 * cut.
 */
#include "runtime/time_helpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace {

TEST(TimeHelpers, NowFollowsTheWallClock)
{
    // The two readings enclose the call. Dividing tv_usec by 1000 rounds down to whole
    // milliseconds, so equality at either end is allowed.
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    int64 now = time_ms_now();
    gettimeofday(&after, nullptr);
    EXPECT_GE(now, (int64)before.tv_sec * 1000 + before.tv_usec / 1000);
    EXPECT_LE(now, (int64)after.tv_sec * 1000 + after.tv_usec / 1000);
}

TEST(TimeHelpers, UtcFields)
{
    // tm_year counts from 1900 and tm_mon from 0, so 124, 2, 5 is 5 March 2024. The row with -1000
    // ms is the last second of 1969.
    struct {
        int64 ms;
        int year, mon, mday, hour, min, sec;
    } cases[] = {
        { 0, 70, 0, 1, 0, 0, 0 },
        { 999, 70, 0, 1, 0, 0, 0 },
        { 1709622489123LL, 124, 2, 5, 7, 8, 9 },
        { 951782400000LL, 100, 1, 29, 0, 0, 0 },  // leap day 2000
        { -1000, 69, 11, 31, 23, 59, 59 },
    };
    for (const auto& c : cases) {
        struct tm tm;
        // Filled with a pattern so that a field left unwritten shows up as a wrong number.
        memset(&tm, 0x55, sizeof(tm));
        time_ms_to_utc(c.ms, &tm);
        EXPECT_EQ(tm.tm_year, c.year) << c.ms;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.ms;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.ms;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.ms;
        EXPECT_EQ(tm.tm_min, c.min) << c.ms;
        EXPECT_EQ(tm.tm_sec, c.sec) << c.ms;
    }
}

// Local fields round-trip through the local time zone, whatever it is.
TEST(TimeHelpers, LocalFieldsToMilliseconds)
{
    const char* zones[] = { "UTC", "Europe/Berlin", "America/New_York" };
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old just tells
    // whether TZ was set.
    std::string saved = old ? old : "";
    for (const char* zone : zones) {
        setenv("TZ", zone, 1);
        tzset();
        time_t t = 1709622489;
        struct tm local;
        localtime_r(&t, &local);
        EXPECT_EQ(time_tm_to_ms(&local), (int64)t * 1000) << zone;
    }
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm tm = {};
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    tm.tm_isdst = 0;
    EXPECT_EQ(time_tm_to_ms(&tm), 1709622489000LL);

    // Fields that mktime cannot turn into a time give 0.
    tm.tm_year = INT_MAX;
    tm.tm_mon = INT_MAX;
    EXPECT_EQ(time_tm_to_ms(&tm), 0);
    EXPECT_EQ(time_tm_to_ms(nullptr), 0);

    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(SysInfo, Names)
{
    char expectHost[256] = "";
    ASSERT_EQ(gethostname(expectHost, sizeof(expectHost)), 0);
    char buf[300];
    ASSERT_TRUE(sysinfo_computer_name(buf, sizeof(buf)));
    EXPECT_STREQ(buf, expectHost);
    // Three bytes hold two characters and the terminator; a cut name still counts as success.
    char tiny[3] = { '@', '@', '@' };
    ASSERT_TRUE(sysinfo_computer_name(tiny, sizeof(tiny)));
    EXPECT_EQ(std::string(tiny), std::string(expectHost).substr(0, 2));

    struct passwd* pw = getpwuid(geteuid());
    if (pw) {
        std::string user = pw->pw_name;
        ASSERT_TRUE(sysinfo_user_name(buf, sizeof(buf)));
        EXPECT_EQ(std::string(buf), user);
        char cut[3];
        ASSERT_TRUE(sysinfo_user_name(cut, sizeof(cut)));
        EXPECT_EQ(std::string(cut), user.substr(0, 2));
    }
    EXPECT_FALSE(sysinfo_user_name(buf, 0));

    // The fill shows that a refused call leaves the buffer as it was.
    memset(buf, 'k', sizeof(buf));
    EXPECT_FALSE(sysinfo_client_name(buf, sizeof(buf)));
    for (char c : buf) ASSERT_EQ(c, 'k');
}

TEST(StringDup, Copies)
{
    EXPECT_EQ(string_dup(nullptr), nullptr);
    const char* texts[] = { "", "x", "a longer text with \xc3\xa4" };
    for (const char* t : texts) {
        char* copy = string_dup(t);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, t);
        EXPECT_STREQ(copy, t);
        free(copy);
    }
}

}  // namespace
