// Helpers of the web server tests: the ordalis program as a process on free
// ports, the test plugin (test_plugin.py) as a process, commands with their
// output, and raw HTTP over a plain socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/test_ports.h"
#include "tests/peer_programs.h"
#include "tests/test_paths.h"

extern char** environ;

namespace wstest {

// The interpreter with python3-websockets (the Debian one, not a user's).
inline const char* Python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// A loopback port reserved for this test program (see test_ports.h).
inline uint16_t FreePort()
{
    return testports::LoopbackPort();
}

// Runs "sh -c command" and returns its standard output; status gets the
// exit status (or -1).
inline std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline pid_t Spawn(const std::vector<std::string>& argv, int outFd = -1, int errFd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits up to ms for the process to end; its wait status, or -1.
inline int WaitFor(pid_t pid, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

inline void Stop(pid_t pid, int sig = SIGTERM)
{
    if (pid <= 0) return;
    kill(pid, sig);
    if (WaitFor(pid, 5000) == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

using testports::Connectable;

inline bool WaitForPort(uint16_t port, int ms = 20000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (Connectable(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline std::string ReadAll(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Waits until the file at path holds text; false after ms, or as soon as
// pid (when above 0) has ended without it.
inline bool WaitForText(const std::string& path, const std::string& text, pid_t pid, int ms = 60000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (ReadAll(path).find(text) != std::string::npos) return true;
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The size of the file at path, -1 when there is none.
inline off_t SizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A plain TCP connection to 127.0.0.1 for raw HTTP.
class RawClient {
public:
    explicit RawClient(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~RawClient()
    {
        if (fd >= 0) close(fd);
    }
    bool Ok() const { return fd >= 0; }
    bool Send(const std::string& data)
    {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }
    // Reads until the peer closes, until `until` appears, or until ms pass
    // without data.
    std::string Read(int ms = 5000, const std::string& until = std::string())
    {
        std::string out;
        for (;;) {
            if (!until.empty() && out.find(until) != std::string::npos) return out;
            pollfd p = { fd, POLLIN, 0 };
            if (poll(&p, 1, ms) <= 0) return out;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                closed = true;
                return out;
            }
            out.append(buf, (size_t)n);
        }
    }
    bool closed = false;
    int fd;
};

inline int CountOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The ordalis program on free ports with a fresh documents directory.
class ServerProcess {
public:
    // documentsDir: the folder of an earlier run, to start again from its
    // state; empty for a fresh one.
    bool Start(const std::vector<std::string>& extra = {}, const std::string& documentsDir = std::string())
    {
        char dir[] = "/tmp/ordalis-ws-XXXXXX";
        if (documentsDir.empty() && !mkdtemp(dir)) return false;
        documents = documentsDir.empty() ? std::string(dir) : documentsDir;
        socketPath = documents + "/w";
        logPath = documents + "/server.log";
        // A restart on the same folder appends to its trace: this run's part
        // starts where the file ends now.
        traceStart = ReadAll(documents + "/trace.txt").size();
        // A program that finds a port taken after all (by something that is
        // not one of ours) ends at once; it gets other ports then.
        for (int attempt = 0; attempt < 3; attempt++) {
            httpPort = FreePort();
            do httpsPort = FreePort();
            while (httpsPort == httpPort);
            std::vector<std::string> argv = { testpaths::Built("/ordalis"), "--documents=" + documents,
                                              "--http=" + std::to_string(httpPort),
                                              "--https=" + std::to_string(httpsPort) };
            for (const std::string& e : extra) argv.push_back(e);
            int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            pid = Spawn(argv, -1, log);
            close(log);
            if (pid <= 0) return false;
            // Ready once both ports answer and the plugin socket is there.
            for (int waited = 0; waited < 30000; waited += 20) {
                if (Connectable(httpPort) && Connectable(httpsPort) && access(socketPath.c_str(), F_OK) == 0)
                    return true;
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid > 0) return false;   // still starting after all that time
        }
        return false;
    }
    bool WaitForPath(const std::string& path, int ms = 20000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (access(path.c_str(), F_OK) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // SIGTERM; the exit status, or -1 when it was still running after ms.
    int Terminate(int ms = 2000)
    {
        if (pid <= 0) return -1;
        kill(pid, SIGTERM);
        int status = WaitFor(pid, ms);
        if (status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        return status;
    }
    ~ServerProcess()
    {
        if (pid > 0) Terminate(5000);
        if (!documents.empty()) Shell("rm -rf '" + documents + "'");
    }
    // What the program said on its terminal: at the default log flags the
    // person's lines only.
    std::string Log() const { return ReadAll(logPath); }
    // Every line this run logged: its part of trace.txt.
    std::string Trace() const
    {
        std::string trace = ReadAll(documents + "/trace.txt");
        return trace.size() >= traceStart ? trace.substr(traceStart) : trace;
    }
    std::string Http(const std::string& path) const
    {
        return "http://localhost:" + std::to_string(httpPort) + path;
    }
    // The run's own origin over plain HTTP (the start address's, as the
    // trace names it): the one whose pages the server takes websockets
    // from; empty when the trace names none.
    std::string RunOrigin() const
    {
        std::string trace = ReadAll(documents + "/trace.txt");
        size_t at = trace.find("set url: http://");
        if (at == std::string::npos) return std::string();
        at += 9;
        size_t end = trace.find("/client/", at);
        return end == std::string::npos ? std::string() : trace.substr(at, end - at);
    }
    std::string Https(const std::string& path) const
    {
        return "https://localhost:" + std::to_string(httpsPort) + path;
    }

    pid_t pid = -1;
    std::string documents;
    std::string socketPath;
    std::string logPath;
    size_t traceStart = 0;
    uint16_t httpPort = 0;
    uint16_t httpsPort = 0;
};

// The test plugin, connected to a server's plugin socket.
class PluginProcess {
public:
    // True once the plugin has all its paths registered.
    bool Start(const std::string& socketPath, const std::string& root = "/test",
               const std::vector<std::string>& extra = {})
    {
        int p[2];
        if (pipe(p) != 0) return false;
        std::vector<std::string> argv = { Python(), testpaths::Source("/tests/webserver/test_plugin.py"), socketPath,
                                          root };
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid = Spawn(argv, p[1]);
        close(p[1]);
        if (pid <= 0) {
            close(p[0]);
            return false;
        }
        std::string line;
        pollfd pf = { p[0], POLLIN, 0 };
        while (line.find('\n') == std::string::npos && poll(&pf, 1, 20000) > 0) {
            char buf[256];
            ssize_t n = read(p[0], buf, sizeof(buf));
            if (n <= 0) break;
            line.append(buf, (size_t)n);
        }
        close(p[0]);
        return line.rfind("ready", 0) == 0;
    }
    void Kill()
    {
        if (pid > 0) Stop(pid, SIGKILL);
        pid = -1;
    }
    ~PluginProcess() { Kill(); }
    pid_t pid = -1;
};

}  // namespace wstest
