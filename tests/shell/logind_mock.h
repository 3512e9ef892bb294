// The login-manager mock (logind_mock.py, python3-dbus) as a child on the
// system bus the environment names, with its standard input and output on
// pipes: "ready" once it owns the manager's name; each Emit() sends
// PrepareForSleep and returns once the mock has flushed it.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include "tests/test_paths.h"

class LogindMock {
public:
    LogindMock()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", testpaths::Source("/tests/shell/logind_mock.py"), (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toMock = in[1];
        fromMock = out[0];
    }
    ~LogindMock()
    {
        if (toMock >= 0) close(toMock);
        if (fromMock >= 0) close(fromMock);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    LogindMock(const LogindMock&) = delete;
    LogindMock& operator=(const LogindMock&) = delete;

    std::string ReadLine()
    {
        std::string line;
        char c;
        while (read(fromMock, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    bool Emit(bool start)
    {
        const char* line = start ? "true\n" : "false\n";
        if (write(toMock, line, strlen(line)) != ssize_t(strlen(line))) return false;
        return ReadLine() == "sent";
    }
    // The Debian python3 has the dbus module.
    static bool Available() { return system("/usr/bin/python3 -c 'import dbus' >/dev/null 2>&1") == 0; }

    pid_t pid = -1;
    int toMock = -1, fromMock = -1;
};
