// A test's connection to the shell's control socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Connects to the Unix socket at path; type flags (SOCK_NONBLOCK,
// SOCK_CLOEXEC) as for socket(). -1 when it cannot.
inline int ConnectControl(const std::string& path, int flags = 0)
{
    int s = socket(AF_UNIX, SOCK_STREAM | flags, 0);
    if (s < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(s, (sockaddr*)&addr, sizeof(addr)) != 0) {
        close(s);
        return -1;
    }
    return s;
}
