// The ordalis program: runs its event loop until SIGTERM or SIGINT and then
// exits cleanly; refuses unknown options.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

const char* program = ORDALIS_BINARY_DIR "/ordalis";

pid_t start(const char* arg, int errFd)
{
    pid_t pid = fork();
    if (pid == 0) {
        dup2(errFd, STDERR_FILENO);
        execl(program, program, arg, (char*)nullptr);
        _exit(127);
    }
    return pid;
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
    for (int sig : {SIGTERM, SIGINT}) {
        pid_t pid = start("--documents=/tmp", devnull);
        ASSERT_GT(pid, 0);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!catches(pid, sig) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
}

TEST(Program, RefusesUnknownOption)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = start("--no-such-option", p[1]);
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
