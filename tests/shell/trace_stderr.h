// Standard error pointed at a file of the test's own while alive, so that the
// trace file's "saved standard error" is something a test can read back.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

struct TraceTestStderr {
    int original = -1;
    int stream = -1;
    std::string dir;

    TraceTestStderr()
    {
        char tmpl[] = "/tmp/ordalis-trace-XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
        fflush(stderr);
        original = dup(STDERR_FILENO);
        char path[] = "/tmp/ordalis-trace-stream-XXXXXX";
        stream = mkstemp(path);
        unlink(path);
        dup2(stream, STDERR_FILENO);
    }
    ~TraceTestStderr()
    {
        fflush(stderr);
        dup2(original, STDERR_FILENO);
        close(original);
        close(stream);
        if (!dir.empty()) {
            std::string cmd = "rm -rf " + dir;
            if (system(cmd.c_str()) != 0) {
                // a leftover temporary folder harms nobody
            }
        }
    }
    // What reached the saved standard error.
    std::string Saved() const { return Read(stream); }
    static std::string Read(int fd)
    {
        std::string out;
        char buf[65536];
        off_t off = 0;
        ssize_t n;
        while ((n = pread(fd, buf, sizeof(buf), off)) > 0) {
            out.append(buf, size_t(n));
            off += n;
        }
        return out;
    }
    static long Size(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
    }
};
