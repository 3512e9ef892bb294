// The process's service command line: the options every app service and the
// embedded web server read ("--app-password=", "--manager=", "--webserver=",
// "--http=", "--https=" ...). The web server keeps a pointer to the record
// and writes the ports it actually bound back into it, so the record lives
// beside the server rather than with the app platform above it.
#pragma once

#include "runtime/int_types.h"

// TLS profiles as the options name them.
constexpr int APP_TLS_PROFILE_FAST = 0;
constexpr int APP_TLS_PROFILE_NORMAL = 1;
constexpr int APP_TLS_PROFILE_STRICT = 2;

constexpr uint16 APP_DEFAULT_HTTP_PORT = 80;
constexpr uint16 APP_DEFAULT_HTTPS_PORT = 443;

// Text fields point into the argument vector (or, for the app password, into
// a buffer the caller owns); nothing is copied.
struct AppServiceArgs {
    const char* programName;
    char* appPassword;           // "--app-password=", rewritten in place by the web server
    const char* manager;         // "--manager="
    const char* serviceId;       // "--service-id="
    const char* webserver;       // "--webserver=": the plugin socket's path
    const char* defaultPath;     // "--default-path=": where "/" redirects to
    int32 tlsProfile;            // "--tls-profile=" fast / normal / strict
    bool tlsUpgrade;             // "--tls-upgrade": plain HTTP requests go to HTTPS
    bool disableHttp;            // "--disable-http": no plain listeners
    uint64 logFlags;             // "--log-flags="
    bool segfaulted;             // "--segfaulted": restarted after a crash
    uint16 httpPort;             // "--http="
    uint16 httpsPort;            // "--https="
    bool disableHexdumps;        // "--disable-hexdumps"
    uint64 logSize;              // "--log-size="
    bool reuseAddress;           // cleared by "--do-not-reuse-addr"
    uint32 headerTimeout;        // "--header-timeout=": seconds for a request's header (0: the default)
    uint32 idleTimeout;          // "--idle-timeout=": seconds a kept-alive connection may idle (0: the default)
};

constexpr uint32 APP_DEFAULT_HEADER_TIMEOUT = 30;
constexpr uint32 APP_DEFAULT_IDLE_TIMEOUT = 120;

// "fast" 0, "strict" 2, anything else (or nothing) 1.
int TlsProfileFromText(const char* text);

// Resets the process-wide record to its defaults, fills it from the
// arguments and returns it. Options it does not know, and values too short
// to mean anything, are skipped; a later occurrence overrides an earlier one.
AppServiceArgs* ParseAppServiceArgs(int argc, char** argv);

// Fills a caller-owned record the same way (ParseAppServiceArgs uses it on
// the process-wide one).
void ParseAppServiceArgsInto(AppServiceArgs* args, int argc, char** argv);

// Whether the argument is one of the options above (with its "=" for the
// options with a value), so that a program can refuse everything else.
bool IsAppServiceOption(const char* argument);
