// The ordalis program as the application, in a network namespace of its own
// (the core's fixed ports 10008 and 10009 are then its own): it starts the
// core, which answers on both ports, makes the ringtone folders and ends
// with 0 on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "delegate_fixture.h"
#include "tests/media/netns.h"

namespace {

// The directory macro has to be a string literal, because it is joined with "/ordalis" at compile
// time.
const char* const PROGRAM = ORDALIS_BINARY_DIR "/ordalis";

// A completed TCP connect to loopback counts as an answer; no data is exchanged.
bool Answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (struct sockaddr*)&a, sizeof(a)) == 0;
    close(fd);
    return ok;
}

TEST(DelegateProgram, StartsTheCoreOnItsPortsAndEndsWithZeroOnSigterm)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    std::string documents = delegate_test::MakeDir("ordalis-program");
    // Problems are collected as text and returned, and the test judges the string at the end; an
    // empty one means success.
    std::string result = netns::run("true", [&]() -> std::string {
        std::string log = documents + "/out.log";
        pid_t pid = netns::spawn({PROGRAM, "--documents=" + documents}, log);
        if (pid <= 0) return "cannot start ordalis";
        bool up = false;
        // Up to 6000 rounds with 20 ms of sleep give a slow start about two minutes.
        for (int i = 0; i < 6000 && !up; i++) {
            up = Answers(10008) && Answers(10009);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int status;
            // Notices a program that died during start-up at once instead of waiting out the loop.
            // This waitpid also reaps it, so nothing is left to kill.
            if (waitpid(pid, &status, WNOHANG) == pid) return "ordalis ended early, status " + std::to_string(status);
        }
        std::string failures;
        if (!up) failures += "10008 and 10009 never answered; ";
        struct stat s;
        if (stat((documents + "/Ringtones").c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) failures += "no Ringtones/; ";
        kill(pid, SIGTERM);
        // Polls for about 15 seconds. If the program never ends, status keeps -1, which WIFEXITED
        // does not take for a normal exit, so a timeout is reported like a bad exit.
        int status = -1;
        for (int i = 0; i < 1500 && waitpid(pid, &status, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            failures += "status after SIGTERM " + std::to_string(status) + "; ";
        }
        if (!failures.empty()) {
            FILE* f = fopen(log.c_str(), "r");
            char buf[4096];
            size_t n;
            std::string text;
            while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
            if (f) fclose(f);
            // Keeps the last 6000 bytes of the log: with 10000 bytes the text starts at offset
            // 4000.
            failures += "\n" + text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
        }
        return failures;
    });
    // The log lies in this directory, so it is removed only after the failure text has been built.
    system(("rm -rf '" + documents + "'").c_str());
    // rfind with position 0 matches only at the start, so "SKIP" further inside a failure text
    // does not skip the test.
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
