// Tests in a user and network namespace of their own, and the peers they
// start there (coturn, tinyproxy, turnutils_peer).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stun_test_helpers.h"

namespace netns {

inline bool writeProc(const char* path, const std::string& value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, value.data(), value.size()) == ssize_t(value.size());
    close(fd);
    return ok;
}

// Runs body in a child in new user and network namespaces (root mapped to
// the caller), falling back to a network namespace alone; setup (a shell
// command) runs there first. "" on success, "SKIP: ..." when namespaces are
// not available, else the failures body returned.
inline std::string run(const std::string& setup, const std::function<std::string()>& body)
{
    int p[2];
    if (pipe(p) != 0) return "pipe() failed";
    fflush(nullptr);
    uid_t uid = getuid();
    gid_t gid = getgid();
    pid_t pid = fork();
    if (pid < 0) return "fork() failed";
    if (pid == 0) {
        close(p[0]);
        std::string result;
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            writeProc("/proc/self/setgroups", "deny");
            writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        else if (unshare(CLONE_NEWNET) != 0) {
            result = std::string("SKIP: cannot make a network namespace (") + strerror(errno) + ")";
        }
        if (result.empty()) {
            std::string cmd = "ip link set lo up && " + setup;
            if (system(cmd.c_str()) != 0)
                result = "SKIP: cannot set addresses up in the namespace (ip from iproute2 missing?)";
            else
                result = body();
        }
        ssize_t ignored = write(p[1], result.data(), result.size());
        (void)ignored;
        close(p[1]);
        _exit(0);
    }
    close(p[1]);
    std::string result;
    char buf[1024];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) result.append(buf, size_t(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result += " (namespace child ended abnormally, status " + std::to_string(status) + ")";
    return result;
}

// A phone runs its core and audio threads at the highest real-time
// priority, or at a nice value of -20 where that is refused, and the
// program asks for it; inside a user namespace neither can be had. A test
// that judges audio by the millisecond takes the same priority before it
// enters its namespace, and the processes and threads started there
// inherit it. Where the machine refuses both (not root) nothing changes;
// the calling thread's old policy and nice value come back at the end.
class RealTimePriority {
public:
    RealTimePriority()
    {
        policy = sched_getscheduler(0);
        sched_getparam(0, &param);
        nice = getpriority(PRIO_PROCESS, 0);
        sched_param top{};
        top.sched_priority = sched_get_priority_max(SCHED_FIFO);
        if (sched_setscheduler(0, SCHED_FIFO, &top) == 0)
            taken = "real-time";
        else if (setpriority(PRIO_PROCESS, 0, -20) == 0)
            taken = "nice -20";
    }
    ~RealTimePriority()
    {
        sched_setscheduler(0, policy, &param);
        setpriority(PRIO_PROCESS, 0, nice);
    }
    RealTimePriority(const RealTimePriority&) = delete;
    RealTimePriority& operator=(const RealTimePriority&) = delete;

    const char* taken = nullptr;   // what was had, or null

private:
    int policy, nice;
    sched_param param;
};

// addr:port in the /proc/net form ("0100630A:0D96" for 10.99.0.1:3478).
inline std::string procAddress(const char* addr, uint16_t port)
{
    unsigned a, b, c, d;
    sscanf(addr, "%u.%u.%u.%u", &a, &b, &c, &d);
    char s[32];
    snprintf(s, sizeof s, "%02X%02X%02X%02X:%04X", d, c, b, a, port);
    return s;
}

// Waits until something listens on addr:port ("udp" or "tcp"); false when
// pid ended first or the time ran out.
inline bool waitListening(const char* proto, const char* addr, uint16_t port, pid_t pid, int timeoutMs,
                          const std::string& procDir = "/proc/net/")
{
    std::string key = procAddress(addr, port);
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        int status;
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) return false;
        if (stun_test::run("cat " + procDir + proto).find(key) != std::string::npos) return true;
        usleep(20000);
    }
    return false;
}

// Starts a program with its output in logFile; the pid or -1.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& logFile)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline void stop(pid_t pid, int sig = SIGTERM)
{
    if (pid <= 0) return;
    kill(pid, sig);
    int status;
    waitpid(pid, &status, 0);
}

struct Coturn {
    static constexpr const char* USER = "alice";
    static constexpr const char* PASSWORD = "wonderland";
    static constexpr const char* REALM = "ordalis.test";
    pid_t pid = -1;
    std::string log;

    // coturn with long-term credentials on ip:port, UDP and TCP.
    // inPid: run it in the network namespace of that process.
    // relayIp (default ip) relays; alsoListen is a second listening address.
    bool start(const std::string& dir, const char* ip, uint16_t port = 3478, pid_t inPid = 0,
               const char* relayIp = nullptr, const char* alsoListen = nullptr)
    {
        log = dir + "/turnserver.log";
        if (access((dir + "/turnserver.conf").c_str(), F_OK) != 0) stun_test::writefile(dir + "/turnserver.conf", "");
        std::vector<std::string> prefix;
        std::string procDir = "/proc/net/";
        if (inPid) {
            prefix = {"nsenter", "--net=/proc/" + std::to_string(inPid) + "/ns/net"};
            procDir = "/proc/" + std::to_string(inPid) + "/net/";
        }
        std::vector<std::string> args = {"turnserver", "-c", dir + "/turnserver.conf", std::string("--listening-ip=") + ip,
                     "--listening-port=" + std::to_string(port), std::string("--relay-ip=") + (relayIp ? relayIp : ip),
                     "--min-port=49152", "--max-port=49300", "--lt-cred-mech",
                     std::string("--user=") + USER + ":" + PASSWORD, std::string("--realm=") + REALM, "--no-tls",
                     "--no-dtls", "--no-cli", "--log-file=stdout", "--verbose", "--userdb=" + dir + "/turndb",
                     "--pidfile=" + dir + "/turnserver.pid", "--allow-loopback-peers"};
        if (alsoListen) args.push_back(std::string("--listening-ip=") + alsoListen);
        args.insert(args.begin(), prefix.begin(), prefix.end());
        pid = spawn(args, log);
        return pid > 0 && waitListening("udp", ip, port, pid, 30000, procDir) &&
               waitListening("tcp", ip, port, pid, 30000, procDir);
    }
    std::string logText() const { return stun_test::run("cat " + log); }
    void terminate(int sig = SIGTERM)
    {
        stop(pid, sig);
        pid = -1;
    }
    ~Coturn() { terminate(); }
};

inline bool have(const char* program)
{
    return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

}

namespace netns {

// A packet capture with dumpcap while alive, read back with tshark.
struct Capture {
    pid_t pid = -1;
    std::string file;
    // dumpcap reports "Capturing on" before its capture runs, and packets
    // sent in the next milliseconds (more on a loaded machine) are not in the
    // file: start waits for the "File:" line, written once the capture is
    // open. On lo (or with probeTo, an address reached through the
    // interface) it also sends a marked datagram until the file shows it.
    bool start(const std::string& dir, const char* interface = "lo", const char* probeTo = nullptr)
    {
        file = dir + "/capture.pcapng";
        std::string log = dir + "/dumpcap.log";
        pid = spawn({"dumpcap", "-i", interface, "-w", file}, log);
        if (!probeTo && strcmp(interface, "lo") == 0) probeTo = "127.0.0.1";
        bool open = false;
        for (int waited = 0; pid > 0 && !open && waited < 30000; waited += 20) {
            open = stun_test::run("cat " + log).find("File:") != std::string::npos;
            int status;
            if (!open && waitpid(pid, &status, WNOHANG) == pid) pid = -1;
            if (!open) usleep(20000);
        }
        if (!open) return false;
        if (!probeTo) return true;
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, probeTo, &to.sin_addr);
        // To a port of its own, so that nothing answers with an ICMP error.
        socklen_t length = sizeof to;
        bool ready = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                     getsockname(probe, reinterpret_cast<sockaddr*>(&to), &length) == 0;
        bool seen = false;
        for (int tries = 0; ready && !seen && tries < 300; tries++) {
            sendto(probe, PROBE, strlen(PROBE), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            seen = count(std::string("frame contains \"") + PROBE + "\"") > 0;
            if (!seen) usleep(100000);
        }
        if (probe >= 0) close(probe);
        return seen;
    }
    static constexpr const char* PROBE = "capture-ready-probe";
    void stop()
    {
        if (pid <= 0) return;
        // On a loaded machine dumpcap may still be reading: wait until the
        // file has stopped growing for a while (at most 10 s).
        long last = -1;
        for (int stable = 0, waited = 0; stable < 4 && waited < 10000; waited += 250) {
            usleep(250000);
            struct stat st;
            long size = ::stat(file.c_str(), &st) == 0 ? long(st.st_size) : -1;
            stable = size == last ? stable + 1 : 0;
            last = size;
        }
        stop(pid, SIGINT);
        pid = -1;
    }
    static void stop(pid_t p, int sig) { netns::stop(p, sig); }
    // Packets matching a display filter.
    unsigned count(const std::string& filter) const
    {
        return unsigned(atoi(stun_test::run("tshark -n -r " + file + " -Y '" + filter + "' 2>/dev/null | wc -l").c_str()));
    }
    ~Capture() { stop(); }
};

}

namespace netns {

// A child sitting in a network namespace of its own (inside the test's user
// namespace), for topologies of several hosts joined by veth pairs.
struct Host {
    pid_t pid = -1;
    // newNamespace false: the child holds the current namespace, so that it
    // lives on when the caller moves to another one.
    bool start(bool newNamespace = true)
    {
        int p[2];
        if (pipe(p) != 0) return false;
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            char ok = !newNamespace || unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            ssize_t ignored = write(p[1], &ok, 1);
            (void)ignored;
            close(p[1]);
            for (;;) pause();
        }
        close(p[1]);
        char ok = 0;
        bool done = read(p[0], &ok, 1) == 1 && ok;
        close(p[0]);
        return pid > 0 && done;
    }
    std::string net() const { return "/proc/" + std::to_string(pid) + "/ns/net"; }
    // A shell command run in this host's namespace.
    bool run(const std::string& command) const
    {
        return system(("nsenter --net=" + net() + " sh -c '" + command + "'").c_str()) == 0;
    }
    // Moves the calling process into this host's namespace.
    bool enter() const
    {
        int fd = open(net().c_str(), O_RDONLY);
        if (fd < 0) return false;
        bool ok = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return ok;
    }
    ~Host() { stop(pid, SIGKILL); }
};

}
