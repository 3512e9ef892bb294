// A registration that cannot come up says why: the built program, in a
// network namespace of its own (so that a name lookup reaches no server),
// set up for the scripted PBX on loopback. Each row lets several tries
// fail and expects the cause once on the terminal and once in trace.txt,
// not once per try; when the cause changes, or the registration comes up
// or goes down, that is said once as well.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_registration.h"
#include "tests/media/netns.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using wstest::CountOf;
using wstest::ReadAll;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const PBX = testpaths::Source("/tests/signaling/fake_pbx.py");
const char USER[] = "ann";
const char PBX_PASSWORD[] = "pbx password";
const char PBX_PORT[] = "10130";
// Each try of the client is one such line in the trace (signaling log on).
const char TRY_CLOSED[] = "SignalingClient::AppWebsocketClientClosed";
// Tries that must pass after a cause was said before it is counted.
constexpr int MORE_TRIES = 3;
constexpr int WAIT_MS = 90000;

const std::string REFUSED = std::string("ordalis: the PBX refused the login of ") + USER + ": wrong password";
const std::string NO_PBX =
    std::string("ordalis: the PBX at 127.0.0.1:") + PBX_PORT + " cannot be reached: the connection was refused or failed";
const std::string NO_NAME =
    std::string("ordalis: the PBX at pbx.invalid:") + PBX_PORT + " cannot be reached: the name does not resolve";
const char UP[] = "ordalis: registered with the PBX";
const char DOWN[] = "ordalis: not registered with the PBX";

// One thing that happens in a row, in order.
enum class Step {
    PbxWrongPassword,  // the PBX starts, knowing another password than the program's
    PbxStarts,         // the PBX starts with the program's password
    PbxKilled,         // the PBX dies as a crash leaves it
    Said,              // the line is said, then stays said once over MORE_TRIES more tries
};

struct Action {
    Step step;
    std::string line;  // for Said
};

struct Row {
    const char* name;
    const char* host;  // of the PBX address the program is set up with
    std::vector<Action> actions;
};

struct Run {
    std::string dir, out, trace, pbxLog;
    pid_t program = -1, pbx = -1;
    ~Run()
    {
        wstest::Stop(program);
        wstest::Stop(pbx, SIGKILL);
        if (pbxIn >= 0) close(pbxIn);
    }

    int pbxIn = -1;  // the PBX's commands; it ends when this closes
    int pbxStarts = 0;
    bool StartPbx(const char* password)
    {
        // A log of its own for each start: its READY is this start's.
        pbxLog = dir + "/pbx" + std::to_string(++pbxStarts) + ".log";
        int fd = open(pbxLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int toPbx[2];
        if (pipe(toPbx) != 0 || fcntl(toPbx[1], F_SETFD, FD_CLOEXEC) != 0) return false;
        pbx = wstest::Spawn({ "sh", "-c",
                              "exec " + std::string(wstest::Python()) + " " + PBX + " '" + password +
                                  "' ordalis-app-session-key1: --port " + PBX_PORT + " <&" +
                                  std::to_string(toPbx[0]) },
                            fd, fd);
        close(fd);
        close(toPbx[0]);
        pbxIn = toPbx[1];
        return pbx > 0 && wstest::WaitForText(pbxLog, "READY", pbx, 30000);
    }
    // Dies as a crash leaves it: no close frame.
    void KillPbx()
    {
        wstest::Stop(pbx, SIGKILL);
        pbx = -1;
        close(pbxIn);
        pbxIn = -1;
    }
    int Tries() const { return CountOf(ReadAll(trace), TRY_CLOSED); }

    // The line on the terminal and in the trace, and still once there after
    // MORE_TRIES more tries; "" when so.
    std::string Said(const std::string& line, int expected)
    {
        // Said as often as expected by now (an earlier time does not count).
        for (int waited = 0; CountOf(ReadAll(out), line + "\n") < expected; waited += 50) {
            if (waited > WAIT_MS) return "not said: " + line;
            if (waitpid(program, nullptr, WNOHANG) == program) return "the program ended";
            usleep(50000);
        }
        // Once registered, no try follows: the count is taken at once.
        int until = line == UP ? 0 : Tries() + MORE_TRIES;
        for (int waited = 0; Tries() < until; waited += 50) {
            if (waited > WAIT_MS) return "no more tries after: " + line;
            if (waitpid(program, nullptr, WNOHANG) == program) return "the program ended";
            usleep(50000);
        }
        std::string where[] = { out, trace };
        for (const std::string& file : where) {
            int n = CountOf(ReadAll(file), line + "\n");
            if (n != expected)
                return "in " + file + " " + std::to_string(n) + " times, not " + std::to_string(expected) + ": " + line;
        }
        return "";
    }
};

std::string RunRow(const Row& row, const std::string& dir)
{
    Run r;
    r.dir = dir;
    r.out = dir + "/out.log";
    r.trace = dir + "/trace.txt";
    std::string url = std::string("ws://") + row.host + ":" + PBX_PORT + "/pbx";
    if (!WritePbxRegistration(dir, USER, url, PBX_PASSWORD)) return "cannot write config.json";
    auto diagnosis = [&]() { return "\n--- terminal:\n" + ReadAll(r.out) + "\n--- PBX:\n" + wstest::Shell("cat " + dir + "/pbx*.log"); };
    size_t at = 0;
    // The PBX lines of the row before the program starts come first.
    for (; at < row.actions.size() && row.actions[at].step != Step::Said; at++) {
        const char* password = row.actions[at].step == Step::PbxStarts ? PBX_PASSWORD : "another password";
        if (!r.StartPbx(password)) return "the PBX did not start" + diagnosis();
    }
    int fd = open(r.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Only the signaling log is on: the person's lines go to the terminal
    // all the same, and each try leaves its line in the trace.
    r.program = wstest::Spawn({ "env", "ORDALIS_SERVICE_PASSWORD=a-trouble-password-for-tests", "HOME=" + dir,
                                PROGRAM, "--documents=" + dir, "--http=10108", "--https=10109",
                                "--log-flags=800000000" },
                              fd, fd);
    close(fd);
    // How often each line has been expected so far.
    std::vector<std::pair<std::string, int>> counts;
    for (; at < row.actions.size(); at++) {
        const Action& a = row.actions[at];
        if (a.step == Step::PbxStarts || a.step == Step::PbxWrongPassword) {
            if (!r.StartPbx(a.step == Step::PbxStarts ? PBX_PASSWORD : "another password"))
                return "the PBX did not start" + diagnosis();
            continue;
        }
        if (a.step == Step::PbxKilled) {
            r.KillPbx();
            continue;
        }
        int expected = 1;
        for (auto& c : counts)
            if (c.first == a.line) expected = ++c.second;
        if (expected == 1) counts.push_back({ a.line, 1 });
        std::string failed = r.Said(a.line, expected);
        if (!failed.empty()) return failed + diagnosis();
    }
    // No other cause was said than the row's.
    for (const std::string& other : { REFUSED, NO_PBX, NO_NAME }) {
        bool expected = false;
        for (auto& c : counts) expected = expected || c.first == other;
        if (!expected && ReadAll(r.out).find(other) != std::string::npos) return "said too: " + other + diagnosis();
    }
    return "";
}

const Row ROWS[] = {
    { "wrong password", "127.0.0.1", { { Step::PbxWrongPassword, "" }, { Step::Said, REFUSED } } },
    { "nothing listens at the address", "127.0.0.1", { { Step::Said, NO_PBX } } },
    { "the name does not resolve", "pbx.invalid", { { Step::Said, NO_NAME } } },
    { "the PBX comes up later", "127.0.0.1", { { Step::Said, NO_PBX }, { Step::PbxStarts, "" }, { Step::Said, UP } } },
    { "the PBX goes away and comes back",
      "127.0.0.1",
      { { Step::PbxStarts, "" },
        { Step::Said, UP },
        { Step::PbxKilled, "" },
        { Step::Said, DOWN },
        { Step::Said, NO_PBX },
        { Step::PbxStarts, "" },
        { Step::Said, UP } } },
    { "the cause changes: no PBX, then one refusing the login, then none again",
      "127.0.0.1",
      { { Step::Said, NO_PBX },
        { Step::PbxWrongPassword, "" },
        { Step::Said, REFUSED },
        { Step::PbxKilled, "" },
        { Step::Said, NO_PBX } } },
};

// The row's name in the test's name and messages.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class RegistrationTrouble : public ::testing::TestWithParam<Row> {};

TEST_P(RegistrationTrouble, SaidOnceEachAndAgainWhenItChanges)
{
    const Row& row = GetParam();
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
        std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    char dir[] = "/tmp/ordalis-trouble-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string result = netns::run("true", [&]() { return RunRow(row, dir); });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "") << row.name;
    if (result.empty()) wstest::Shell(std::string("rm -rf '") + dir + "'");
}

INSTANTIATE_TEST_SUITE_P(Causes, RegistrationTrouble, ::testing::ValuesIn(ROWS));

}  // namespace
