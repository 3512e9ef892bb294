// The ordalis program: runs its event loop until SIGTERM or SIGINT and then
// exits cleanly; refuses unknown options.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/network/test_ports.h"

namespace {

const char* program = ORDALIS_BINARY_DIR "/ordalis";

pid_t start(const std::vector<std::string>& args, int errFd)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(errFd, STDERR_FILENO);
        execv(program, argv.data());
        _exit(127);
    }
    return pid;
}

// A loopback port reserved for this test program (see test_ports.h).
unsigned freePort()
{
    return testports::LoopbackPort();
}

// True once the process has its handler for sig installed, that is once its
// loop runs.
bool catches(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (sig - 1)) & 1;
        }
    }
    return false;
}

// Waits up to ms for the process to end; its wait status, or -1.
int wait_for(pid_t pid, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST(Program, EndsCleanlyOnSignal)
{
    struct stat st;
    ASSERT_EQ(stat(program, &st), 0) << program << " is not built";
    int devnull = open("/dev/null", O_WRONLY);
    char dir[] = "/tmp/ordalis-program-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    for (int sig : {SIGTERM, SIGINT}) {
        // Ports of its own, so that a running ordalis does not get in the way.
        pid_t pid = start({ std::string("--documents=") + dir, "--http=" + std::to_string(freePort()),
                            "--https=" + std::to_string(freePort()) },
                          devnull);
        ASSERT_GT(pid, 0);
        // The signal goes in the moment the loop runs, while the web server
        // is still starting: stopping then is a clean end too, not a failed
        // start.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!catches(pid, sig) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_TRUE(catches(pid, sig)) << "the program never started its loop";
        kill(pid, sig);
        int status = wait_for(pid, 2000);
        if (status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            FAIL() << "still running 2 s after signal " << sig;
        }
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig << ", status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
    }
    close(devnull);
    std::string cleanup = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

TEST(Program, RefusesUnknownOption)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = start({ "--no-such-option" }, p[1]);
    close(p[1]);
    std::string err;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) err.append(buf, (size_t)n);
    close(p[0]);
    int status = wait_for(pid, 10000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(err.find("--no-such-option"), std::string::npos) << err;
}

}
