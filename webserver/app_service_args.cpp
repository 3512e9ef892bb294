/*
 * Turns a command line into an AppServiceArgs record and tells whether an argument is a known
 * option. A parse sets the defaults first, then walks the arguments once and passes the text
 * behind a matching name to a field or to a checked number reader. Parser and lookup share the
 * name constants but not the matching code, so a new option needs both a branch in the parser and
 * an entry in one of the two lists. The process-wide record is filled in place: a second parse
 * changes what earlier callers hold.
 */
#include "webserver/app_service_args.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Options with a value; they match only with their "=".
const char OPT_APP_PASSWORD[] = "app-password=";
const char OPT_MANAGER[] = "manager=";
const char OPT_SERVICE_ID[] = "service-id=";
const char OPT_WEBSERVER[] = "webserver=";
const char OPT_DEFAULT_PATH[] = "default-path=";
const char OPT_LOG_FLAGS[] = "log-flags=";
const char OPT_LOG_SIZE[] = "log-size=";
const char OPT_HTTP[] = "http=";
const char OPT_HTTPS[] = "https=";
const char OPT_TLS_PROFILE[] = "tls-profile=";
const char OPT_HEADER_TIMEOUT[] = "header-timeout=";
const char OPT_IDLE_TIMEOUT[] = "idle-timeout=";

// Flags; they match only as the whole argument.
const char OPT_TLS_UPGRADE[] = "tls-upgrade";
const char OPT_DISABLE_HTTP[] = "disable-http";
const char OPT_NO_REUSE[] = "do-not-reuse-addr";
const char OPT_SEGFAULTED[] = "segfaulted";
const char OPT_DISABLE_HEXDUMPS[] = "disable-hexdumps";

const char* const valueOptions[] = { OPT_APP_PASSWORD, OPT_MANAGER, OPT_SERVICE_ID, OPT_WEBSERVER, OPT_DEFAULT_PATH,
                                     OPT_LOG_FLAGS,    OPT_LOG_SIZE, OPT_HTTP,      OPT_HTTPS,     OPT_TLS_PROFILE,
                                     OPT_HEADER_TIMEOUT, OPT_IDLE_TIMEOUT };
const char* const flagOptions[] = { OPT_TLS_UPGRADE, OPT_DISABLE_HTTP, OPT_NO_REUSE, OPT_SEGFAULTED,
                                    OPT_DISABLE_HEXDUMPS };

// Values shorter than this say nothing (a lone character is taken as a typo).
constexpr size_t MIN_VALUE_LENGTH = 2;

AppServiceArgs processArgs;

// The value behind "--name=" when the argument is exactly that option.
char* ValueOf(char* option, const char* name)
{
    size_t n = strlen(name);
    // The "=" is part of the name, so "https=8443" does not match "http=". For "--http=" the
    // result points at an empty text, not null, and the option counts as found.
    return strncmp(option, name, n) == 0 ? option + n : nullptr;
}

bool LongEnough(const char* value)
{
    return strlen(value) >= MIN_VALUE_LENGTH;
}

// A port in decimal; a text that is not one (or is out of range) leaves the
// port as it was, rather than wrapping to some other port.
void ReadPort(const char* value, uint16* port)
{
    // strtol reads an empty text as 0 and stops at its end, which would pass the checks below and
    // set port 0.
    if (!*value) return;
    char* end = nullptr;
    errno = 0;
    long v = strtol(value, &end, 10);
    // "8080" is taken; "80x" fails on the leftover text, "70000" on the range, and a number too
    // big for long on errno.
    if (errno || *end || v < 0 || v > 65535) return;
    *port = (uint16)v;
}

// Seconds, from 1 to a day; anything else leaves the value as it was.
void ReadSeconds(const char* value, uint32* seconds)
{
    if (!*value) return;
    char* end = nullptr;
    errno = 0;
    long v = strtol(value, &end, 10);
    // 86400 is the last value accepted; 0 and 86401 both keep the previous setting.
    if (errno || *end || v < 1 || v > 86400) return;
    *seconds = (uint32)v;
}

}  // namespace

int TlsProfileFromText(const char* text)
{
    // Null and unknown names end at the normal profile. The comparison is exact, so "Fast" is
    // normal too.
    if (!text) return APP_TLS_PROFILE_NORMAL;
    if (!strcmp(text, "fast")) return APP_TLS_PROFILE_FAST;
    if (!strcmp(text, "strict")) return APP_TLS_PROFILE_STRICT;
    return APP_TLS_PROFILE_NORMAL;
}

void ParseAppServiceArgsInto(AppServiceArgs* a, int argc, char** argv)
{
    // Zeroing the bytes works because the record holds nothing but pointers, numbers and flags.
    // What must not start at zero is set right after.
    memset(a, 0, sizeof(*a));
    a->tlsProfile = APP_TLS_PROFILE_NORMAL;
    a->httpPort = APP_DEFAULT_HTTP_PORT;
    a->httpsPort = APP_DEFAULT_HTTPS_PORT;
    a->reuseAddress = true;
    a->headerTimeout = APP_DEFAULT_HEADER_TIMEOUT;
    a->idleTimeout = APP_DEFAULT_IDLE_TIMEOUT;
    // The defaults are in place by now, so an empty command line still yields a usable record.
    if (argc < 1 || !argv) return;
    a->programName = argv[0];
    for (int i = 1; i < argc; i++) {
        char* arg = argv[i];
        if (!arg || strncmp(arg, "--", 2) != 0) continue;
        char* option = arg + 2;
        char* v;
        // A matched name ends the chain even if its value is then dropped: "--manager=x" is too
        // short and leaves an earlier manager as it was.
        if ((v = ValueOf(option, OPT_APP_PASSWORD))) {
            if (LongEnough(v)) a->appPassword = v;
        }
        else if ((v = ValueOf(option, OPT_MANAGER))) {
            if (LongEnough(v)) a->manager = v;
        }
        else if ((v = ValueOf(option, OPT_SERVICE_ID))) {
            if (LongEnough(v)) a->serviceId = v;
        }
        else if ((v = ValueOf(option, OPT_WEBSERVER))) {
            if (LongEnough(v)) a->webserver = v;
        }
        else if ((v = ValueOf(option, OPT_DEFAULT_PATH))) {
            if (LongEnough(v)) a->defaultPath = v;
        }
        else if ((v = ValueOf(option, OPT_LOG_SIZE))) {
            if (LongEnough(v)) a->logSize = strtoull(v, nullptr, 10);
        }
        else if ((v = ValueOf(option, OPT_TLS_PROFILE))) {
            if (LongEnough(v)) a->tlsProfile = TlsProfileFromText(v);
        }
        else if ((v = ValueOf(option, OPT_LOG_FLAGS))) {
            // Base 0 takes "0x10" as 16 and "010" as 8. A single digit counts here, unlike with
            // the log size, and an empty value resets the flags to 0.
            a->logFlags = *v ? strtoull(v, nullptr, 0) : 0;
        }
        else if ((v = ValueOf(option, OPT_HEADER_TIMEOUT))) {
            ReadSeconds(v, &a->headerTimeout);
        }
        else if ((v = ValueOf(option, OPT_IDLE_TIMEOUT))) {
            ReadSeconds(v, &a->idleTimeout);
        }
        else if ((v = ValueOf(option, OPT_HTTPS))) {
            ReadPort(v, &a->httpsPort);
        }
        else if ((v = ValueOf(option, OPT_HTTP))) {
            ReadPort(v, &a->httpPort);
        }
        else if (!strcmp(option, OPT_TLS_UPGRADE)) {
            a->tlsUpgrade = true;
        }
        else if (!strcmp(option, OPT_DISABLE_HTTP)) {
            a->disableHttp = true;
        }
        else if (!strcmp(option, OPT_NO_REUSE)) {
            a->reuseAddress = false;
        }
        else if (!strcmp(option, OPT_SEGFAULTED)) {
            a->segfaulted = true;
        }
        else if (!strcmp(option, OPT_DISABLE_HEXDUMPS)) {
            a->disableHexdumps = true;
        }
    }
}

AppServiceArgs* ParseAppServiceArgs(int argc, char** argv)
{
    ParseAppServiceArgsInto(&processArgs, argc, argv);
    return &processArgs;
}

bool IsAppServiceOption(const char* argument)
{
    if (!argument || strncmp(argument, "--", 2) != 0) return false;
    const char* option = argument + 2;
    // A value option matches by its beginning and the value is not looked at: "--http=abc" is
    // known although the parser keeps the old port. "--http" and "--tls-upgrade=1" are not known.
    for (const char* name : valueOptions)
        if (!strncmp(option, name, strlen(name))) return true;
    for (const char* name : flagOptions)
        if (!strcmp(option, name)) return true;
    return false;
}
