// Helpers for the socket tests: a recording socket user, peer processes
// (socat), free ports, and running a scenario inside a private network
// namespace.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/socket.h"
#include "runtime/debug.h"
#include "tests/network/test_ports.h"
#include "tests/peer_programs.h"
#include "tests/runtime/loop_helpers.h"

// A socket user that records what it is told and runs optional hooks.
struct SocketUser : USocket {
    std::vector<std::string> events;
    uint32_t shutdownReason = 0xffffffff;
    int shutdowns = 0;
    int sendResults = 0;
    int recvCanceled = 0;
    std::string received;
    std::string bindAddress;
    uint16_t bindPort = 0;
    ISocket* accepted = nullptr;

    std::function<void(ISocket*)> onConnect;
    std::function<void(ISocket*, const char*, uint16_t)> onBind;
    std::function<void(ISocket*, const char*, uint16_t)> onListen;
    std::function<void(ISocket*)> onAccept;
    std::function<void(ISocket*, uint32_t)> onShutdown;
    std::function<void(ISocket*)> onSend;
    std::function<void(ISocket*, void*, size_t)> onRecv;
    std::function<void(ISocket*, void*, size_t, const uint8_t*, uint16_t)> onRecvFrom;
    std::function<void(ISocket*, void*)> onCanceled;

    void SocketConnectComplete(ISocket* s) override
    {
        events.push_back("connect");
        if (onConnect) onConnect(s);
    }
    void SocketBindResult(ISocket* s, const char* address, uint16_t port) override
    {
        events.push_back("bind");
        bindAddress = address ? address : "";
        bindPort = port;
        if (onBind) onBind(s, address, port);
    }
    void SocketListenResult(ISocket* s, const char* address, uint16_t port) override
    {
        events.push_back("listen");
        if (onListen) onListen(s, address, port);
    }
    void SocketAcceptComplete(ISocket* s) override
    {
        events.push_back("accept");
        accepted = s;
        if (onAccept) onAccept(s);
    }
    void SocketShutdown(ISocket* s, uint32_t reason) override
    {
        events.push_back("shutdown:" + std::to_string(reason));
        shutdowns++;
        shutdownReason = reason;
        if (onShutdown) onShutdown(s, reason);
    }
    void SocketSendResult(ISocket* s) override
    {
        events.push_back("send");
        sendResults++;
        if (onSend) onSend(s);
    }
    void SocketRecvResult(ISocket* s, void* buffer, size_t length) override
    {
        events.push_back("recv:" + std::to_string(length));
        received.append((const char*)buffer, length);
        if (onRecv) onRecv(s, buffer, length);
    }
    void SocketRecvFromResult(ISocket* s, void* buffer, size_t length, uint64_t a, uint64_t b,
                              uint16_t port) override
    {
        events.push_back("recvfrom:" + std::to_string(length));
        received.append((const char*)buffer, length);
        uint8_t address[16];
        socket_address_from_halves(a, b, address);
        if (onRecvFrom) onRecvFrom(s, buffer, length, address, port);
    }
    void SocketRecvCanceled(ISocket* s, void* buffer) override
    {
        events.push_back("canceled");
        recvCanceled++;
        if (onCanceled) onCanceled(s, buffer);
    }

    bool Saw(const std::string& e) const
    {
        for (const std::string& x : events)
            if (x == e) return true;
        return false;
    }
};

// A log identity that prints the given flags.
struct TestLog : IInstanceLog {
    explicit TestLog(uint64 flags) { logFlags = flags; }
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "network"; }
};

// A loopback port for a peer that is told its port up front, reserved for
// this test program (see test_ports.h).
inline uint16_t FreePort(int type = SOCK_STREAM, int family = AF_INET)
{
    if (uint16_t reserved = testports::ReservePort()) return reserved;
    int s = socket(family, type, 0);
    sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    socklen_t len;
    if (family == AF_INET6) {
        sockaddr_in6* s6 = (sockaddr_in6*)&a;
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = in6addr_loopback;
        len = sizeof(*s6);
    }
    else {
        sockaddr_in* s4 = (sockaddr_in*)&a;
        s4->sin_family = AF_INET;
        s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*s4);
    }
    bind(s, (sockaddr*)&a, len);
    getsockname(s, (sockaddr*)&a, &len);
    close(s);
    return family == AF_INET6 ? ntohs(((sockaddr_in6*)&a)->sin6_port) : ntohs(((sockaddr_in*)&a)->sin_port);
}

// Starts "sh -c command"; returns its pid (or -1). The child is told to end
// when the test process dies, so a failing test leaves no peer behind.
inline pid_t Spawn(const std::string& command)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
        _exit(127);
    }
    return pid;
}

inline void StopProcess(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Whether the child process has ended (or is gone: reaped by a loop's
// SIGCHLD handler). It is not reaped here, so that StopProcess still can.
inline bool ProcessEnded(pid_t pid)
{
    siginfo_t info = {};
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

// Waits until something accepts TCP connections on 127.0.0.1:port (or
// [::1]:port); the probe connection is closed at once. With the peer's pid,
// the wait ends as soon as the peer does: one that could not start is not
// waited for.
inline bool WaitForTcp(uint16_t port, bool ipv6 = false, int timeoutMs = 30000, pid_t peer = -1)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (testports::Connectable(port, ipv6)) return true;
        if (peer > 0 && ProcessEnded(peer)) return testports::Connectable(port, ipv6);
        usleep(20000);
    }
    return false;
}

// Waits until a file exists.
inline bool WaitForPath(const std::string& path, int timeoutMs = 30000)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (access(path.c_str(), F_OK) == 0) return true;
        usleep(20000);
    }
    return false;
}

inline std::string ReadFile(const std::string& path)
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

// Waits until a UDP socket is bound to port (any address) on this machine.
inline bool WaitForUdp(uint16_t port, int timeoutMs = 30000)
{
    char hex[8];
    snprintf(hex, sizeof(hex), ":%04X ", port);
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (ReadFile("/proc/net/udp").find(hex) != std::string::npos ||
            ReadFile("/proc/net/udp6").find(hex) != std::string::npos)
            return true;
        usleep(20000);
    }
    return false;
}

// Runs body in a child process inside a new network namespace (with lo up).
// body returns "" on success or a description of what failed. The result is
// "" on success, "SKIP: ..." when the machine does not allow namespaces, or
// the failure text.
inline std::string RunInNetworkNamespace(const std::function<std::string()>& body)
{
    int p[2];
    if (pipe(p) != 0) return "pipe() failed";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "fork() failed";
    if (pid == 0) {
        close(p[0]);
        std::string result;
        if (unshare(CLONE_NEWNET) != 0)
            result = std::string("SKIP: cannot make a network namespace (") + strerror(errno) + ")";
        else if (system("ip link set lo up") != 0)
            result = "SKIP: cannot bring lo up in the namespace (ip from iproute2 missing?)";
        else
            result = body();
        ssize_t ignored = write(p[1], result.data(), result.size());
        (void)ignored;
        close(p[1]);
        _exit(0);
    }
    close(p[1]);
    std::string result;
    char buf[1024];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) result.append(buf, (size_t)n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result += " (namespace child ended abnormally, status " + std::to_string(status) + ")";
    return result;
}

// Ends a loop that runs inside a namespace child when a scenario hangs. Its
// sockets are then still open and must be left undeleted.
struct LoopGuard : UTimer {
    IIoMux* iomux;
    std::string* failures;
    bool fired = false;
    ITimer timer;
    LoopGuard(IIoMux* iomux, std::string* failures, unsigned ms = 10000)
        : iomux(iomux), failures(failures), timer(iomux, this)
    {
        timer.Start(ms);
    }
    void TimerOnTimeout(ITimer*) override
    {
        *failures += "the loop did not end in time; ";
        fired = true;
        iomux->OnShutdown();
    }
};

#define CHILD_EXPECT(cond, what)                               \
    do {                                                       \
        if (!(cond)) failures += std::string(what) + "; ";     \
    } while (0)

#define NAMESPACE_RESULT(result)                                   \
    do {                                                           \
        std::string r_ = (result);                                 \
        if (r_.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << r_;    \
        EXPECT_EQ(r_, "");                                         \
    } while (0)

// A loop test with a socket provider made fresh for each test:
//   class TcpSocketTest : public ProviderTest<ClientTCPSocketProvider, CreateClientTCPSocketProvider> {};
template <class Provider, Provider* (*Make)()>
class ProviderTest : public LoopTest {
protected:
    Provider* provider = nullptr;
    IInstanceLog* log = nullptr;

    void SetUp() override
    {
        LoopTest::SetUp();
        provider = Make();
    }
    void TearDown() override
    {
        delete provider;
        LoopTest::TearDown();
    }
    ISocket* Create(SocketUser* user, bool ipv6 = false)
    {
        return provider->CreateSocket(iomux, user, log, ipv6, nullptr);
    }
};
