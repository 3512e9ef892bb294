// Linked into every test program: what the libraries (and peer programs the
// tests start) write to stderr is held back while a test runs, and shown only
// when that test fails, so that a passing run prints GoogleTest's lines and
// nothing else. ORDALIS_TEST_LOG=1 shows everything as it comes.
//
// A sanitizer report or an abort still reaches the real stderr: the held text
// is written out before the process ends.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

int realStderr = -1;
int held = -1;

// Copies what is held to the real stderr and empties the hold. Only system
// calls, so that a signal handler may use it.
void Release()
{
    if (held < 0 || realStderr < 0) return;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(held, buf, sizeof(buf), off)) > 0) {
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(realStderr, buf + done, (size_t)(n - done));
            if (w <= 0) break;
            done += w;
        }
        off += n;
    }
    if (ftruncate(held, 0) != 0) {
        // nothing more can be done about it here
    }
}

void Discard()
{
    if (held >= 0 && ftruncate(held, 0) != 0) {
        // the text stays held; it is only ever shown
    }
}

void Stop()
{
    if (held < 0) return;
    fflush(stderr);
    dup2(realStderr, STDERR_FILENO);
    close(held);
    held = -1;
}

void OnFatalSignal(int sig)
{
    Release();
    signal(sig, SIG_DFL);
    raise(sig);
}

// A re-executed death-test child must write to the pipe its parent reads.
bool IsDeathTestChild()
{
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string cmdline;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) cmdline.append(buf, (size_t)n);
    close(fd);
    return cmdline.find("--gtest_internal_run_death_test") != std::string::npos;
}

class HoldListener : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        fflush(stderr);
        if (info.result()->Failed())
            Release();
        else
            Discard();
    }
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override
    {
        fflush(stderr);
        if (unit.Failed() || unit.ad_hoc_test_result().Failed())
            Release();
        else
            Discard();
        // What comes after (leak reports at exit) goes out directly.
        Stop();
    }
};

struct Hold {
    Hold()
    {
        const char* show = getenv("ORDALIS_TEST_LOG");
        if ((show && *show && strcmp(show, "0") != 0) || IsDeathTestChild()) return;
        char path[] = "/tmp/ordalis-test-log-XXXXXX";
        held = mkstemp(path);
        if (held < 0) return;
        unlink(path);
        fcntl(held, F_SETFL, O_APPEND);
        realStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
        if (realStderr < 0) {
            close(held);
            held = -1;
            return;
        }
        fflush(stderr);
        dup2(held, STDERR_FILENO);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer keeps its own handlers for faults and reports
        // through them; it calls this before the process ends.
        __sanitizer_set_death_callback(Release);
        signal(SIGABRT, OnFatalSignal);
#else
        for (int sig : { SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV }) signal(sig, OnFatalSignal);
#endif
        ::testing::UnitTest::GetInstance()->listeners().Append(new HoldListener);
    }
};

// A run in which every test skipped (a row without the network namespace,
// the veth pair or the peer program it needs) ends with 77, which the build
// registers as the tests' skip status: ctest then shows them as skipped, not
// as passed. The status is the process's own, so a leak report or a crash
// at exit after the skip still makes the test fail.
class SkipStatus : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override
    {
        if (unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count() &&
            !unit.Failed()) {
            fflush(stdout);
            exit(77);
        }
    }
};

struct Skips {
    Skips()
    {
        if (!IsDeathTestChild()) ::testing::UnitTest::GetInstance()->listeners().Append(new SkipStatus);
    }
};

// Before the other static initialisers, which may log already. The skip
// status is listened for first: end events reach the listeners in reverse
// order, so the hold has given back the real stderr (for what the sanitizers
// report at exit) before the program ends.
__attribute__((init_priority(101))) Skips skips;
__attribute__((init_priority(101))) Hold hold;

}  // namespace
