// Guessing the service password of the running program (login_guesser.py):
// every way in that compares it (the settings page's and the phone page's
// websocket login, the login check, the log download, a contact photo, the
// certificate profile, the start page's server form) counts one guesser's
// wrong passwords as one, whichever connection and path they come on; the
// right password works again after the wait. Another local user's guesses
// count for that user: they never keep the person out, not even when that
// user's connections share the person's local ports.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "appservice/login_guard.h"
#include "tests/network/test_ports.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using wstest::ReadAll;
using wstest::Shell;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const GUESSER = testpaths::Source("/tests/client/login_guesser.py");
const char SERVICE_PASSWORD[] = "the-guessed-service-password";
// Every way in, as login_guesser.py names them.
const char* const PATHS[] = { "/client/websocket", "/signaling", "AppCheckLogin", "/client/log",
                              "/client/contactsphoto", "/client/cert.mobileconfig", "/client/server" };
constexpr size_t PATH_COUNT = sizeof(PATHS) / sizeof(PATHS[0]);
// Those a program sends on: all but the last, the server form, which goes
// as the browser sends the person's own click. The person's own user (as
// which these guessers run) is counted apart by sender, so that a page
// guessing in the person's browser never holds the person's programs or
// clicks back.
constexpr size_t PROGRAM_PATH_COUNT = PATH_COUNT - 1;
// The wait before a comparison after the free wrong guesses.
constexpr double FIRST_WAIT_S = 1.0;
// The program counts whole milliseconds; the guesser prints its times
// rounded to them.
constexpr double CLOCK_ROUNDING_S = 0.003;

struct Answer {
    bool ok = false;
    double seconds = 0;
    double at = 0;   // when it came, on the system's monotonic clock
    std::string text;
    // When it was sent: the program compared its password after this, and
    // before the answer came.
    double sent() const { return at - seconds; }
};

class LoginGuesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
        if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
        if (Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
            std::string::npos)
            GTEST_SKIP() << "python3-websockets is not installed";
        char dir[] = "/tmp/ordalis-guesses-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        documents = dir;
        log = documents + "/out.log";
        uint16_t http = testports::LoopbackPort(), https = testports::LoopbackPort();
        base = "127.0.0.1:" + std::to_string(http);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        program = wstest::Spawn({ PROGRAM, "--documents=" + documents, "--http=" + std::to_string(http),
                                  "--https=" + std::to_string(https) },
                                fd, fd);
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        close(fd);
        ASSERT_TRUE(wstest::WaitForText(log, "ordalis: open ", program, 120000)) << ReadAll(log);
    }
    void TearDown() override
    {
        wstest::Stop(program);
        if (!documents.empty()) Shell("rm -rf '" + documents + "'");
    }

    // The tries (a way in and a password each) one after another in one
    // guesser, so that nothing but the program's answers sets their pace.
    std::vector<Answer> Tries(const std::vector<std::pair<std::string, std::string>>& tries)
    {
        std::string command = "timeout 300 " + std::string(wstest::Python()) + " " + GUESSER + " try " + base;
        for (const auto& t : tries) command += " " + t.first + " '" + t.second + "'";
        std::string out = Shell(command + " 2>&1");
        std::vector<Answer> answers;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            Answer a;
            a.text = out.substr(at, end - at);
            a.ok = a.text.compare(0, 3, "ok ") == 0;
            if (sscanf(a.text.c_str(), "%*s %lf %lf", &a.seconds, &a.at) == 2) answers.push_back(a);
            at = end + 1;
        }
        EXPECT_EQ(answers.size(), tries.size()) << out;
        answers.resize(tries.size());
        return answers;
    }

    // The right password twice over every way in, one after another: each
    // is taken.
    void RightPasswordTakenTwiceOnEveryWayIn()
    {
        std::vector<std::pair<std::string, std::string>> tries;
        for (unsigned round = 0; round < 2; round++)
            for (const char* path : PATHS) tries.push_back({ path, SERVICE_PASSWORD });
        std::vector<Answer> a = Tries(tries);
        for (size_t i = 0; i < tries.size(); i++) EXPECT_TRUE(a[i].ok) << tries[i].first << ": " << a[i].text;
    }

    std::string documents, log, base;
    pid_t program = -1;
};

// The free wrong passwords on each way in, in turn, make the next guess on
// another way a program sends on wait (the server form's, the next on the
// form): one count for every path and connection of a sender. The right
// password then works there.
TEST_F(LoginGuesses, WrongPasswordsOnEveryPathCountAsOne)
{
    for (size_t p = 0; p < PATH_COUNT; p++) {
        const char* path = PATHS[p];
        const char* next = p >= PROGRAM_PATH_COUNT ? path : PATHS[(p + 1) % PROGRAM_PATH_COUNT];
        SCOPED_TRACE(path);
        std::vector<std::pair<std::string, std::string>> tries;
        for (unsigned i = 0; i < 3; i++) tries.push_back({ path, "wrong-" + std::to_string(i) });
        tries.push_back({ next, "wrong-next" });
        tries.push_back({ next, SERVICE_PASSWORD });
        std::vector<Answer> a = Tries(tries);
        for (unsigned i = 0; i < 4; i++) EXPECT_FALSE(a[i].ok) << tries[i].first << ": " << a[i].text;
        // The wait is counted from the last wrong password, wherever it came.
        // It was compared after it was sent, so the next answer comes a full
        // wait after that at the earliest; from when its answer came, the
        // wait looks shorter by however long that answer took to arrive.
        EXPECT_GE(a[3].at - a[2].sent(), FIRST_WAIT_S - CLOCK_ROUNDING_S) << a[2].text << " / " << a[3].text;
        // The right password after the wait, which also ends the count.
        EXPECT_TRUE(a[4].ok) << a[4].text;
        EXPECT_GE(a[4].at - a[3].sent(), FIRST_WAIT_S - CLOCK_ROUNDING_S) << a[3].text << " / " << a[4].text;
    }
}

// The lines of a guesser's output so far.
size_t Lines(const std::string& file)
{
    std::string text = ReadAll(file);
    return (size_t)std::count(text.begin(), text.end(), '\n');
}

// The answers in a guesser's output.
std::vector<Answer> AnswersIn(const std::string& text)
{
    std::vector<Answer> its;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        Answer g;
        g.text = text.substr(at, end - at);
        if (sscanf(g.text.c_str(), "%*s %lf %lf", &g.seconds, &g.at) == 2) its.push_back(g);
        at = end + 1;
    }
    return its;
}

// Another local user (nobody, uid 65534) running the guesser, from a folder
// it can read.
class OtherUser {
public:
    // Empty, or why there is no other user to run it as.
    std::string Prepare()
    {
        if (getuid() != 0) return "needs root to run a guesser as the user nobody (uid 65534)";
        if (Shell("command -v setpriv").empty()) return "setpriv (util-linux) is not installed";
        char dir[] = "/tmp/ordalis-guesser-XXXXXX";
        if (!mkdtemp(dir)) return "no folder for the guesser";
        shared = dir;
        chmod(dir, 0755);
        Shell("cp '" + std::string(GUESSER) + "' '" + shared + "/' && chmod 644 '" + shared + "/login_guesser.py'");
        std::string can = Shell(std::string(AS_NOBODY) + wstest::Python() + " -c 'import websockets; print(1)' 2>&1");
        if (can.find('1') == std::string::npos) return "the user nobody cannot run python3 with websockets: " + can;
        return "";
    }
    ~OtherUser()
    {
        for (pid_t p : running) wstest::Stop(p);
        if (!shared.empty()) Shell("rm -rf '" + shared + "'");
    }
    // The guesser with these arguments; its output goes to the returned file.
    std::string Run(const std::string& name, std::vector<std::string> args)
    {
        std::string out = shared + "/" + name + ".log";
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> command = { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             wstest::Python(), shared + "/login_guesser.py" };
        command.insert(command.end(), args.begin(), args.end());
        running.push_back(wstest::Spawn(command, fd, fd));
        close(fd);
        return out;
    }
    void StopAll()
    {
        for (pid_t p : running) wstest::Stop(p);
        running.clear();
    }

private:
    static constexpr const char* AS_NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    std::string shared;
    std::vector<pid_t> running;
};

// The other user guessing wrong passwords without a pause, waited for until
// it is past its free ones (or two minutes); its output goes to the
// returned file.
std::string GuessingPastTheFreeOnes(OtherUser& other, const std::string& base)
{
    std::string guesses = other.Run("guesses", { "loop", "600", base, "/client/websocket", "wrong" });
    for (int waited = 0; waited < 120000 && Lines(guesses) < LOGIN_FREE_FAILURES + 1; waited += 50) usleep(50000);
    return guesses;
}

// Another local user guessing without a pause all the while: the person's
// right password is taken at once on every way in, and the guesser's own
// guesses are still slowed.
TEST_F(LoginGuesses, AnotherUsersGuessesDoNotKeepThePersonOut)
{
    OtherUser other;
    std::string why = other.Prepare();
    if (!why.empty()) GTEST_SKIP() << why;
    // Past its free wrong passwords: its logins wait now.
    std::string guesses = GuessingPastTheFreeOnes(other, base);
    ASSERT_GE(Lines(guesses), LOGIN_FREE_FAILURES + 1u) << ReadAll(guesses);
    // Twice over every way in, while it goes on.
    RightPasswordTakenTwiceOnEveryWayIn();
    size_t during = Lines(guesses);
    other.StopAll();
    // The guesser's own back-off held: after its free guesses each took a
    // wait at least.
    std::string text = ReadAll(guesses);
    std::vector<Answer> its = AnswersIn(text);
    ASSERT_GT(its.size(), LOGIN_FREE_FAILURES) << text;
    for (const Answer& g : its) EXPECT_EQ(g.text.compare(0, 6, "wrong "), 0) << text;
    EXPECT_GE(its[LOGIN_FREE_FAILURES].at - its[LOGIN_FREE_FAILURES - 1].sent(), FIRST_WAIT_S - CLOCK_ROUNDING_S)
        << text;
    EXPECT_GE(during, LOGIN_FREE_FAILURES + 1u);
}

// The program in a network namespace of its own, where the system's
// ephemeral ports are few: every local port a connection comes from can be
// shared with many connections of someone else to other places.
class LoginGuessesSharedPorts : public LoginGuesses {
protected:
    // The ephemeral ports while the test runs: as many as the other user
    // holds connections to each of its listeners.
    static constexpr unsigned FIRST_EPHEMERAL = 40000, EPHEMERAL = 256;
    static constexpr size_t DESTINATIONS = 32;

    void SetUp() override
    {
        if (getuid() != 0) GTEST_SKIP() << "needs root for a network namespace and the user nobody";
        if (unshare(CLONE_NEWNET)) GTEST_SKIP() << "no network namespace: " << strerror(errno);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        strcpy(lo.ifr_name, "lo");
        bool up = s >= 0 && !ioctl(s, SIOCGIFFLAGS, &lo) && ((lo.ifr_flags |= IFF_UP), !ioctl(s, SIOCSIFFLAGS, &lo));
        if (s >= 0) close(s);
        ASSERT_TRUE(up) << "loopback of the new namespace not up: " << strerror(errno);
        LoginGuesses::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // The test ports are outside the system's range, so the program's are.
        FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
        ASSERT_TRUE(f) << strerror(errno);
        fprintf(f, "%u %u\n", FIRST_EPHEMERAL, FIRST_EPHEMERAL + EPHEMERAL - 1);
        ASSERT_EQ(fclose(f), 0) << strerror(errno);
    }
};

// Another local user holds thousands of idle connections that share their
// local ports with every connection the person makes to the program (the
// system gives one local port to connections to different places), and
// guesses all the while: each of the person's logins is the person's, on
// every way in, and the right password is taken.
TEST_F(LoginGuessesSharedPorts, AnotherUsersSocketsOnTheSamePortsDoNotSpeakForThePerson)
{
    OtherUser other;
    std::string why = other.Prepare();
    if (!why.empty()) GTEST_SKIP() << why;
    std::vector<std::string> hold = { "hold", "600" };
    for (size_t i = 0; i < DESTINATIONS; i++) hold.push_back(std::to_string(testports::LoopbackPort()));
    std::string holding = other.Run("holding", hold);
    for (int waited = 0; waited < 120000 && Lines(holding) < 1; waited += 50) usleep(50000);
    unsigned held = 0;
    ASSERT_EQ(sscanf(ReadAll(holding).c_str(), "holding %u", &held), 1) << ReadAll(holding);
    // Nearly every ephemeral port towards each listener.
    EXPECT_GE(held, DESTINATIONS * (EPHEMERAL - 16));
    std::string guesses = GuessingPastTheFreeOnes(other, base);
    ASSERT_GE(Lines(guesses), LOGIN_FREE_FAILURES + 1u) << ReadAll(guesses);
    RightPasswordTakenTwiceOnEveryWayIn();
    // The guesser was slowed all the while: it is its own.
    std::vector<Answer> its = AnswersIn(ReadAll(guesses));
    for (const Answer& g : its) EXPECT_EQ(g.text.compare(0, 6, "wrong "), 0) << g.text;
}

// Many wrong guesses at once, over every way in, get no more comparisons
// than one guesser: past the free ones each is compared a wait after the
// one before, none refused unseen, so the burst takes the sum of those
// waits. The right password that follows them is taken after its wait.
TEST_F(LoginGuesses, ParallelGuessesAreSlowedAsOne)
{
    constexpr unsigned BURST = 8;
    std::string burst = Shell("timeout 600 " + std::string(wstest::Python()) + " " + GUESSER + " burst " +
                              std::to_string(BURST) + " " + base + " wrong- " + SERVICE_PASSWORD + " 2>&1");
    std::string done = "done " + std::to_string(BURST) + " ok 0 errors 0 ";
    ASSERT_EQ(burst.find(done), 0u) << burst;
    double waits = 0;
    for (unsigned i = LOGIN_FREE_FAILURES; i < BURST; i++)
        waits += std::min(FIRST_WAIT_S * (1u << (i - LOGIN_FREE_FAILURES)), LOGIN_MAX_DELAY_MS / 1000.0);
    EXPECT_GE(atof(burst.c_str() + done.size()), waits - CLOCK_ROUNDING_S) << burst;
    size_t first = burst.find("\nright ");
    ASSERT_NE(first, std::string::npos) << burst;
    ASSERT_EQ(burst.compare(first + 7, 3, "ok "), 0) << burst;
    EXPECT_GE(atof(burst.c_str() + first + 10), FIRST_WAIT_S) << burst;
}

}  // namespace
