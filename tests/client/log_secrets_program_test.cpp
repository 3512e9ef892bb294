// No log shows a secret, whatever is traced: the program runs with trace
// flags (every one at once, the settings page's "App WebSocket" alone, the
// hexdumps of sockets and plugin messages), logs in to the scripted PBX with
// the PBX password (handed over by the phone page's "SetClient", or read
// from config.json), answers the start page's code with the service
// password and hands out its log bundle. Neither the service password, nor
// the start code, nor the PBX password (as it is, or as an address would
// carry it) is then in trace.txt, on the terminal (standard error, and
// standard output but for the start address itself) or in the bundle.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_registration.h"
#include "tests/network/test_ports.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using wstest::ReadAll;
using wstest::Shell;
using wstest::WaitForText;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const PBX = testpaths::Source("/tests/signaling/fake_pbx.py");
const char* const PHONE_PAGE = testpaths::Source("/tests/signaling/local_peer.py");
const char SERVICE_PASSWORD[] = "svc-Secret-4711-for-the-log-test";
// As local_peer.py's "SetClient" carries it.
const char PBX_PASSWORD[] = "pbx password";
const char START_LINE[] = "ordalis: open ";
const char TRACE_FILES[][11] = { "trace.txt", "trace0.txt", "trace1.txt", "trace2.txt", "trace3.txt" };

// The first line of text that holds what, "" when none does.
std::string LineWith(const std::string& text, const std::string& what)
{
    size_t at = text.find(what);
    if (at == std::string::npos) return "";
    size_t from = text.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    return text.substr(from, text.find('\n', at) - from);
}

// Whether a log line of a hexdump is in text: after the line's prefix six
// spaces, an address of eight hex digits and " - ".
bool HasHexdump(const std::string& text)
{
    const std::string start = "]       ";
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        std::string address = text.substr(at + start.size(), 11);
        if (address.size() == 11 && address.find_first_not_of("0123456789ABCDEF") == 8 && address.substr(8) == " - ")
            return true;
    }
    return false;
}

// The bytes the hexdumps and packet traces in text show, joined in their
// order: a secret cut over two lines of a dump is whole again here.
std::string DumpedBytes(const std::string& text)
{
    // A hexdump line's characters start after the address and 16 bytes.
    const size_t textColumn = 6 + 8 + 2 + 16 * 3 + 4 + 2;
    std::string bytes;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t open = text.find("] ", at);
        if (open != std::string::npos && open < end) {
            std::string line = text.substr(open + 2, end - open - 2);
            bool spaced = line.compare(0, 6, "      ") == 0;
            std::string rest = spaced ? line.substr(6) : "";
            if (spaced && rest.size() > 11 && rest.find_first_not_of("0123456789ABCDEF") == 8 &&
                rest.compare(8, 3, " - ") == 0) {
                if (line.size() > textColumn) bytes += line.substr(textColumn);
            }
            else if (spaced && !rest.empty() && rest.size() % 2 == 0 &&
                     rest.find_first_not_of("0123456789abcdef") == std::string::npos) {
                for (size_t i = 0; i < rest.size(); i += 2) bytes += (char)std::stoi(rest.substr(i, 2), nullptr, 16);
            }
        }
        at = end + 1;
    }
    return bytes;
}

bool Have(const char* program) { return !Shell(std::string("command -v ") + program).empty(); }

struct Secret {
    const char* name;
    std::string text;
};

struct Place {
    const char* name;
    std::string text;
};

class LogSecretsProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
        if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
        if (Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
            std::string::npos)
            GTEST_SKIP() << "python3-websockets is not installed";
        if (!Have("jq")) GTEST_SKIP() << "jq is not installed";
        char dir[] = "/tmp/ordalis-secrets-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        base = dir;
    }
    void TearDown() override
    {
        wstest::Stop(program);
        StopPbx();
        if (!base.empty()) Shell("rm -rf '" + base + "'");
    }

    // The scripted PBX on loopback; its commands come on a pipe that stays
    // open for as long as it runs.
    void StartPbx(const std::string& dir)
    {
        pbxLog = dir + "/pbx.log";
        int fd = open(pbxLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(fcntl(ends[1], F_SETFD, FD_CLOEXEC), 0);
        pbx = wstest::Spawn({ "sh", "-c",
                              std::string("exec ") + wstest::Python() + " " + PBX + " '" + PBX_PASSWORD +
                                  "' ordalis-app-session-key1: <&" + std::to_string(ends[0]) },
                            fd, fd);
        close(fd);
        close(ends[0]);
        toPbx = ends[1];
        ASSERT_TRUE(WaitForText(pbxLog, "READY ", pbx, 30000)) << ReadAll(pbxLog);
        std::string log = ReadAll(pbxLog);
        pbxPort = (uint16_t)atoi(log.c_str() + log.find("READY ") + 6);
        ASSERT_GT(pbxPort, 0) << log;
    }
    void StopPbx()
    {
        if (toPbx >= 0) close(toPbx);
        toPbx = -1;
        wstest::Stop(pbx);
        pbx = -1;
    }

    std::string base, pbxLog;
    pid_t program = -1, pbx = -1;
    int toPbx = -1;
    uint16_t pbxPort = 0;
};

TEST_F(LogSecretsProgram, NoTraceFlagPutsASecretIntoAnyLog)
{
    const struct Run {
        const char* name;
        const char* flags;
        bool fromConfig;        // the PBX password comes from config.json, not from the phone page
        bool messagesLogged;    // the received messages themselves are in the trace
        bool hexdumps;          // and hexdumps of what the sockets carried
    } runs[] = {
        { "every flag", "ffffffffffffffff", false, true, true },
        { "App WebSocket", "8000", false, true, false },
        { "hexdumps of sockets and plugin messages", "7c80", true, false, true },
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        std::string dir = base + "/" + std::to_string(&run - runs);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        StartPbx(dir);
        std::string pbxUrl = "ws://127.0.0.1:" + std::to_string(pbxPort) + "/pbx";
        if (run.fromConfig) {
            ASSERT_TRUE(WritePbxRegistration(dir, "alice", pbxUrl, PBX_PASSWORD));
        }

        uint16_t http = testports::LoopbackPort(), https = testports::LoopbackPort();
        std::string out = dir + "/stdout", err = dir + "/stderr";
        int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        program = wstest::Spawn({ PROGRAM, "--documents=" + dir, "--http=" + std::to_string(http),
                                  "--https=" + std::to_string(https), std::string("--log-flags=") + run.flags },
                                outFd, errFd);
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        close(outFd);
        close(errFd);
        ASSERT_TRUE(WaitForText(out, START_LINE, program, 120000)) << ReadAll(err).substr(0, 4000);
        std::string stdoutText = ReadAll(out);
        size_t at = stdoutText.find("startCode=");
        ASSERT_NE(at, std::string::npos) << stdoutText;
        std::string code = stdoutText.substr(at + 10, 32);
        ASSERT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}"))) << code;

        // The PBX password reaches the program, and the program logs in.
        if (!run.fromConfig) {
            std::string page = Shell("timeout 120 " + std::string(wstest::Python()) + " " + PHONE_PAGE +
                                     " phone ws://127.0.0.1:" + std::to_string(http) + "/signaling " +
                                     SERVICE_PASSWORD + " " + pbxUrl + " 2>&1");
            EXPECT_NE(page.find("\nmsg {\"mt\":\"SetRTPTP4Result\""), std::string::npos) << page;
        }
        EXPECT_TRUE(WaitForText(pbxLog, "\"ev\":\"login\",", pbx, 60000) &&
                    WaitForText(pbxLog, "\"ok\":true}", pbx, 60000))
            << ReadAll(pbxLog);

        // The start page's exchange answers this run's browser credential.
        std::string own = "http://127.0.0.1:" + std::to_string(http);
        std::string answer = Shell("curl -s -X POST --data-binary " + code + " -H 'Origin: " + own + "' " + own +
                                   "/client/startcode");
        EXPECT_EQ(answer.size(), 32u) << answer;
        EXPECT_NE(answer, SERVICE_PASSWORD);

        // The bundle a user sends to support.
        std::string bundle = Shell("curl -s -f --digest -u log:" + std::string(SERVICE_PASSWORD) + " " + own +
                                   "/client/log");
        EXPECT_NE(bundle.find("start signaling"), std::string::npos) << bundle.substr(0, 2000);

        kill(program, SIGTERM);
        EXPECT_NE(wstest::WaitFor(program, 30000), -1);
        program = -1;
        StopPbx();

        std::string trace;
        for (const char* name : TRACE_FILES) trace += ReadAll(dir + "/" + name);
        // Standard output but for the start address, the one place the
        // code is for.
        std::string terminal = ReadAll(out);
        size_t line = terminal.find(START_LINE);
        ASSERT_NE(line, std::string::npos);
        terminal.erase(line, terminal.find('\n', line) - line);
        const Place places[] = { { "trace files", trace },
                                 { "hexdumps and packet traces of the trace files", DumpedBytes(trace) },
                                 { "standard error", ReadAll(err) },
                                 { "standard output", terminal },
                                 { "log bundle", bundle },
                                 { "hexdumps and packet traces of the log bundle", DumpedBytes(bundle) } };
        const Secret secrets[] = {
            { "service password", SERVICE_PASSWORD },
            { "start code", code },
            { "this run's browser credential", answer },
            { "PBX password", PBX_PASSWORD },
            { "PBX password in an address", "pbx%20password" },
            { "PBX password in a form", "pbx+password" },
        };
        for (const Place& place : places) {
            for (const Secret& secret : secrets) {
                size_t found = place.text.find(secret.text);
                EXPECT_EQ(found, std::string::npos)
                    << secret.name << " in the " << place.name << ": ..."
                    << place.text.substr(found > 300 ? found - 300 : 0, 600) << "...";
            }
        }
        // What was traced is there, its secrets blanked.
        EXPECT_NE(trace.find("start signaling"), std::string::npos);
        if (run.messagesLogged) {
            std::string line = LineWith(trace, "AppWebsocketRecvResult {\"mt\": \"SetClient\"");
            EXPECT_NE(line.find("\"pwd\": \"************\""), std::string::npos) << line;
        }
        if (run.hexdumps) {
            EXPECT_TRUE(HasHexdump(trace)) << "no hexdump in the trace";
        }
    }
}

}  // namespace
