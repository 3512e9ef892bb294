/*
 * Wraps C library calls for clock, calendar, host name and user name; a failure that is checked
 * becomes 0, false, null or zeroed fields rather than an error code.
 */
#include "runtime/time_helpers.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

int64 time_ms_now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void time_ms_to_utc(int64 ms, struct tm* out)
{
    time_t t = (time_t)(ms / 1000);
    if (!gmtime_r(&t, out)) memset(out, 0, sizeof(*out));
}

int64 time_tm_to_ms(const struct tm* tm)
{
    if (!tm) return 0;
    // mktime normalizes the struct it is given, so it works on a copy and the caller's fields stay
    // unchanged.
    struct tm local = *tm;
    time_t t = mktime(&local);
    if (t == (time_t)-1) return 0;
    return (int64)t * 1000;
}

namespace {

bool CopyCut(char* buf, size_t size, const char* text)
{
    if (!buf || !size || !text) return false;
    size_t len = strlen(text);
    // With size 4, "abcdef" is copied as "abc" plus the terminator.
    if (len >= size) len = size - 1;
    memcpy(buf, text, len);
    buf[len] = 0;
    return true;
}

}  // namespace

bool sysinfo_computer_name(char* buf, size_t size)
{
    if (!buf || !size) return false;
    char name[256];
    if (gethostname(name, sizeof(name)) != 0) return false;
    // gethostname need not terminate a name it had to cut.
    name[sizeof(name) - 1] = 0;
    return CopyCut(buf, size, name);
}

bool sysinfo_user_name(char* buf, size_t size)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    char strings[4096];
    if (getpwuid_r(geteuid(), &pw, strings, sizeof(strings), &found) != 0 || !found) return false;
    // found->pw_name points into strings, so the name is copied out before returning.
    return CopyCut(buf, size, found->pw_name);
}

bool sysinfo_client_name(char*, size_t)
{
    return false;
}

char* string_dup(const char* text)
{
    if (!text) return nullptr;
    size_t len = strlen(text) + 1;
    char* copy = (char*)malloc(len);
    if (copy) memcpy(copy, text, len);
    return copy;
}
