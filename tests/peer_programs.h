// Peer programs of the tests (curl, socat, nginx, openssl ...): whether one
// is installed, and a skip with a clear message where it is not (the macro
// needs GoogleTest; the rest serves the benchmarks too).
//
// The search walks PATH itself rather than asking a shell: a test whose loop
// reaps every child (SIGCHLD) cannot trust the exit status of system().
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>


inline bool HaveProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    const char* env = getenv("PATH");
    std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = end > start ? path.substr(start, end - start) : ".";
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The Debian package that brings a peer program, for the skip message.
inline const char* PeerPackage(const std::string& name)
{
    static const struct {
        const char* program;
        const char* package;
    } packages[] = {
        { "nginx", "nginx-light" },    { "tinyproxy", "tinyproxy-bin" }, { "setpriv", "util-linux" },
        { "ip", "iproute2" },          { "ffprobe", "ffmpeg" },          { "wrk", "wrk" },
        { "tshark", "tshark" },        { "gnutls-serv", "gnutls-bin" },
    };
    for (const auto& p : packages)
        if (name == p.program) return p.package;
    return nullptr;
}

inline std::string MissingProgram(const std::string& name)
{
    const char* package = PeerPackage(name);
    return name + " is not installed (Debian package " + (package ? package : name) +
           "; scripts/setup test installs it)";
}

// Skips the running test when the program is missing.
#define REQUIRE_PROGRAM(name)                                                                                          \
    do {                                                                                                               \
        if (!HaveProgram(name)) GTEST_SKIP() << MissingProgram(name);                                                  \
    } while (0)
