// The delegate as the process's end: with the real core thread in a child
// process, a core loop that ends unasked makes the process exec a fresh
// one, and SIGTERM against a core that never answers still ends it with 0;
// the browser redirect in a network namespace of its own; the local-network
// trigger's datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/ios_core.h"
#include "bridge/ios_main.h"
#include "delegate_fixture.h"
#include "tests/media/netns.h"

namespace {

using delegate_test::DelegateFixture;
using delegate_test::MakeDir;

// Drives the delegate up to the moment its process ends, and checks what an outsider can see: pipe
// output, exit status, an HTTP answer, a datagram. The two process tests fork a child that runs
// the real application on a stub core and reports over a pipe, so the parent must see "ready"
// before its other findings mean anything. The redirect tests stay in process and call the reset
// handler directly, reading the recorded exits from the fixture. Tests using a namespace hand back
// a failure text, which is judged outside it.
std::string ReadAllFrom(int fd, int ms)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Recomputed on each pass, so the limit covers the whole read: with ms = 60000 and 45 s
        // gone, the next poll waits at most 15 s.
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        // 0 is the end of the pipe, which comes once every copy of its write end is closed,
        // normally when the child has ended.
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// What the child's core does once started.
enum class CoreKind { EndsAtOnce, NeverAnswers };

// Returning straight away is what makes the core's loop end without anyone having asked for it.
int EndsAtOnce(IIoMux*, UAppClientMain*, int, char**)
{
    return 0;
}

// pause() comes back after a handled signal, so the loop goes round again and the core thread
// never returns by itself.
int NeverAnswers(IIoMux*, UAppClientMain*, int, char**)
{
    for (;;) pause();
}

// A child running the application with the real bridge; its standard
// output goes to out. It writes "ready" once its loop runs.
pid_t StartApplication(CoreKind kind, const std::string& documents, int out)
{
    // Text still buffered in stdio would be copied by fork, and the child could then write it a
    // second time.
    fflush(nullptr);
    pid_t pid = fork();
    // The parent leaves here, also with -1 when fork failed; the callers' ASSERT_GT catches that.
    if (pid != 0) return pid;
    // Descriptor 1 made by dup2 stays open across exec, so what the fresh program prints reaches
    // the same pipe as "ready".
    dup2(out, STDOUT_FILENO);
    // Static storage keeps the table valid for as long as the process runs, whatever thread uses
    // it; apart from phone_run its entries stay zero.
    static IosClientCore table = {};
    table.phone_run = kind == CoreKind::EndsAtOnce ? EndsAtOnce : NeverAnswers;
    ios_core_install(&table);
    IIoMux* iomux = IIoMux::Create(true, 0);
    IosApplication app(iomux, documents, documents);
    // The fresh process lists this test and ends.
    app.argv = {"delegate_process_test", "--gtest_list_tests",
                "--gtest_filter=DelegateProcess.ALoopEndingUnaskedExecsAFreshProcess"};
    PhoneIosDelegate delegate(&app);
    // Posted before run(), so it is carried out by the loop itself. A plain write leaves nothing
    // in a stdio buffer that exec would drop.
    app.post([] {
        if (write(STDOUT_FILENO, "ready\n", 6) != 6) _exit(3);
    });
    app.run(&delegate);
    // Reached only if run() returns. Like the 3 above, 2 is a status that the tests' check for 0
    // turns into a failure.
    _exit(2);
}

TEST(DelegateProcess, ALoopEndingUnaskedExecsAFreshProcess)
{
    std::string documents = MakeDir("ordalis-restart");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = StartApplication(CoreKind::EndsAtOnce, documents, p[1]);
    ASSERT_GT(pid, 0);
    // With the parent's own write end open the pipe would never reach its end, and the read below
    // would last the full 60 s.
    close(p[1]);
    std::string out = ReadAllFrom(p[0], 60000);
    close(p[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(out.find("ready\n"), std::string::npos) << out;
    // The listing comes from the exec'd program, the same process.
    EXPECT_NE(out.find("DelegateProcess.\n  ALoopEndingUnaskedExecsAFreshProcess"), std::string::npos) << out;
    system(("rm -rf '" + documents + "'").c_str());
}

TEST(DelegateProcess, SigtermEndsWithZeroEvenWithASilentCore)
{
    std::string documents = MakeDir("ordalis-silent");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = StartApplication(CoreKind::NeverAnswers, documents, p[1]);
    ASSERT_GT(pid, 0);
    close(p[1]);
    std::string out;
    struct pollfd pf = {p[0], POLLIN, 0};
    // SIGTERM must not come before the loop runs. The text is gathered because a read may bring
    // only part of the word; the 60 s apply to each wait, not to the total.
    while (out.find("ready\n") == std::string::npos && poll(&pf, 1, 60000) > 0) {
        char buf[256];
        ssize_t n = read(p[0], buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ASSERT_NE(out.find("ready\n"), std::string::npos) << out;
    auto begin = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = -1;
    // The design: 2 s for the core's answer, 2 s for its thread's stop.
    for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The loop above gives up after 3000 waits of 10 ms, about 30 s. If it had already collected
    // the child, waitpid returns -1 here and status is no longer -1, so only a child still running
    // is killed.
    if (waitpid(pid, &status, WNOHANG) == 0 && status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "still running after SIGTERM";
    }
    // Kept open until the child is gone, as a write to a pipe without a reader would raise SIGPIPE
    // and change how it ends.
    close(p[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(seconds, 2.0) << "ended before the 2 s rule";
    RecordProperty("seconds", std::to_string(seconds));
    system(("rm -rf '" + documents + "'").c_str());
}

class DelegateRedirect : public DelegateFixture {};

// With the restart address refused and 10008, 10009 taken the browser is
// sent to the start address through 10010.
TEST_F(DelegateRedirect, BrowserRedirectOnTheFirstFreePort)
{
    if (!netns::have("curl")) GTEST_SKIP() << "curl (Debian package curl) is not installed";
    std::string result = netns::run("true", [this]() -> std::string {
        int taken[2];
        for (int i = 0; i < 2; i++) {
            taken[i] = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(10008 + i));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(taken[i], (struct sockaddr*)&a, sizeof(a)) != 0 || listen(taken[i], 1) != 0)
                return "cannot take port " + std::to_string(10008 + i);
        }
        restartOpens = false;
        Make();
        Launch();
        std::future<std::string> curl;
        std::string announced;
        delegate->redirectOpen = [&](const std::string& url) {
            announced = url;
            // Curl runs on a thread of its own and its future lives outside the callback: the
            // destructor of a local one would block until curl had finished. With -i the headers
            // come before the body, as the checks below expect.
            curl = std::async(std::launch::async, [] {
                std::string out;
                FILE* f = popen("curl -si --max-time 10 http://127.0.0.1:10010/ 2>&1", "r");
                if (!f) return out;
                char buf[4096];
                size_t n;
                while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
                pclose(f);
                return out;
            });
        };
        delegate->onResetNotify_();
        // Compares the whole list, so a second exit fails as well as a wrong status.
        if (exits != std::vector<int>{0}) return "the process did not end with 0";
        if (app->restartRequested) return "the refused restart address was taken";
        if (announced != "http://localhost:10010") return "announced " + announced;
        if (delegate->redirectPort != 10010) return "port " + std::to_string(delegate->redirectPort);
        // The check of the announced address has shown that the callback ran, so the future is
        // set; --max-time bounds the wait.
        std::string got = curl.get();
        std::string failures;
        if (got.find("HTTP/1.0 200 OK\r\n") != 0) failures += "status line; ";
        if (got.find("\r\nRefresh: 0;com.velmora.clientiosstart:\r\n") == std::string::npos) failures += "refresh; ";
        size_t head = got.find("\r\n\r\n");
        size_t cl = got.find("Content-Length: ");
        if (head == std::string::npos || cl == std::string::npos) return failures + "no header end: " + got;
        // "Content-Length: " is 16 characters long; for "Content-Length: 120" stoul reads 120 and
        // stops at the carriage return.
        size_t length = std::stoul(got.substr(cl + 16));
        std::string body = got.substr(head + 4);
        if (body.size() != length) failures += "length " + std::to_string(length) + " for " + std::to_string(body.size());
        if (body.find("<h1>Ordalis reset<br/>Please confirm opening to restart it.</h1>") == std::string::npos)
            failures += "body; ";
        return failures.empty() ? failures : failures + "\n" + got;
    });
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// Every port to the last one taken: logged, and the process still ends 0.
TEST_F(DelegateRedirect, NoFreePortStillEndsTheProcess)
{
    Make();
    Launch();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (struct sockaddr*)&a, sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, (struct sockaddr*)&a, &len);
    ASSERT_EQ(listen(fd, 1), 0);
    // The last port of the range is the one taken.
    delegate->redirectFirstPort = 32767;
    int last = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in b = a;
    b.sin_port = htons(32767);
    bool haveLast = bind(last, (struct sockaddr*)&b, sizeof(b)) == 0 && listen(last, 1) == 0;
    // This test uses the machine's own network, so another process may hold the port.
    if (!haveLast) {
        close(fd);
        close(last);
        GTEST_SKIP() << "port 32767 is in use here";
    }
    restartOpens = false;
    bool announced = false;
    delegate->redirectOpen = [&](const std::string&) { announced = true; };
    delegate->onResetNotify_();
    EXPECT_FALSE(announced);
    EXPECT_EQ(delegate->redirectPort, 0);
    EXPECT_EQ(exits, std::vector<int>{0});
    close(fd);
    close(last);
}

// One zero byte to port 9 of each broadcast address, seen by a receiver in
// the namespace.
TEST(LocalNetworkTrigger, SendsToEveryBroadcastInterface)
{
    // Where the dummy type is not available a veth pair takes its place; its peer has to be up
    // too, or the link carries nothing.
    std::string result = netns::run(
        "{ ip link add dummy0 type dummy 2>/dev/null || "
        "{ ip link add dummy0 type veth peer name dummy0p && ip link set dummy0p up; }; } && "
        "ip addr add 10.78.0.2/24 dev dummy0 && ip link set dummy0 up",
        []() -> std::string {
            int r = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(9);
            a.sin_addr.s_addr = inet_addr("10.78.0.2");
            if (bind(r, (struct sockaddr*)&a, sizeof(a)) != 0) return "cannot bind port 9";
            int sent = phone_ios_local_network_trigger();
            if (sent < 1) return "sent " + std::to_string(sent);
            // Starts at 1, so a 0 afterwards can only have come from the datagram.
            char byte = 1;
            struct pollfd p = {r, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return "nothing arrived";
            if (recv(r, &byte, 1, 0) != 1 || byte != 0) return "not one zero byte";
            return "";
        });
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
