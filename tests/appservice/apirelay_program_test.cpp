// The program's API relay and launcher: socat on the relay's Unix-domain
// socket, a peer of another user (setpriv), and a python3-websockets web
// app that logs in with the service password and reads the launcher's model.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/network/test_ports.h"
#include "tests/webserver/plugin_test_support.h"
#include "tests/test_paths.h"

using plugintest::MakeTempDir;
using plugintest::Shell;

namespace {

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const SERVICE_PASSWORD = "program service password";

std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

class ApiRelayProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
        if (Shell("command -v socat").empty()) GTEST_SKIP() << "socat is not installed";
        folder = MakeTempDir("apirelay-program");
        socketPath = folder + "/a";
        httpPort = testports::LoopbackPort();
        uint16_t httpsPort = testports::LoopbackPort();
        pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDERR_FILENO);
            setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
            std::string docs = "--documents=" + folder;
            std::string http = "--http=" + std::to_string(httpPort);
            std::string https = "--https=" + std::to_string(httpsPort);
            execl(PROGRAM, PROGRAM, docs.c_str(), http.c_str(), https.c_str(), (char*)nullptr);
            _exit(127);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (stat(socketPath.c_str(), &st) == 0 && testports::Connectable(httpPort)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(stat(socketPath.c_str(), &st), 0) << "the relay's socket did not appear";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The services after the relay are started in the same step; a web
        // app that connects before it is through waits for it, which on a
        // loaded machine can outlast the web app's patience.
        while (std::chrono::steady_clock::now() < until &&
               Shell("grep -q 'client ready' '" + folder + "/trace.txt' 2>/dev/null && echo ready") != "ready\n")
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        if (!folder.empty()) Shell("rm -rf " + folder);
    }
    std::string Socat(const std::string& prefix = "")
    {
        return Shell("(sleep 2) | timeout 20 " + prefix + "socat - UNIX-CONNECT:" + socketPath + " 2>/dev/null");
    }

    std::string folder;
    std::string socketPath;
    uint16_t httpPort = 0;
    pid_t pid = -1;
};

TEST_F(ApiRelayProgram, SocatIsGreetedAndAPeerOfAnotherUserGetsNothing)
{
    std::string out = Socat();
    EXPECT_TRUE(std::regex_match(out, std::regex("\\{\"mt\":\"Info\",\"name\":\"@local-[0-9a-f-]{36}\"\\}"
                                                 "\\{\"mt\":\"ApiUpdate\",\"apis\":\\{\\}\\}")))
        << out;
    // Another user that may pass the file's permissions (a process with
    // DAC override) is still refused by its peer credentials.
    std::string probe = Shell("setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override "
                              "--ambient-caps=+dac_override true 2>&1 && echo can-switch");
    if (probe.find("can-switch") == std::string::npos)
        GTEST_SKIP() << "cannot run a process of another user here (setpriv: " << Trim(probe) << ")";
    EXPECT_EQ(Socat("setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override "
                    "--ambient-caps=+dac_override "),
              "");
}

TEST_F(ApiRelayProgram, AWebAppReadsTheLauncherModel)
{
    if (Shell("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    std::string url = "ws://127.0.0.1:" + std::to_string(httpPort) + "/apirelay/client";
    std::string out = Shell(std::string("timeout 60 /usr/bin/python3 ") + testpaths::Source("/tests/appservice/api_peer.py model ") +
                            url + " '" + SERVICE_PASSWORD + "' 2>&1");
    std::string host = Trim(Shell("hostname"));
    std::string user = Trim(Shell("id -un"));
    EXPECT_NE(out.find("login True\nregister True\n"), std::string::npos) << out;
    const std::string members[] = {
        "\"version\":\"", "\"build\":\"", "\"computername\":\"" + host + "\"", "\"username\":\"" + user + "\"",
        "\"close\":true", "\"noPushAutostart\":{}", "\"autoOffline\":{\"offline\":false}",
    };
    for (const std::string& m : members) EXPECT_NE(out.find(m), std::string::npos) << m << " in " << out;
    // At the run's own host, where the start page leads the tab.
    EXPECT_TRUE(std::regex_search(out, std::regex("\"configApp\":\"http://run[0-9a-f]{24}\\.localhost:" +
                                                  std::to_string(httpPort) + "/client/[0-9]{32}/config\\.htm\""))) << out;
    // The wrong password gets no further than the login.
    std::string wrong = Shell(std::string("timeout 60 /usr/bin/python3 ") + testpaths::Source("/tests/appservice/api_peer.py model ") +
                              url + " 'not it' 2>&1");
    EXPECT_EQ(wrong.find("register True"), std::string::npos) << wrong;
}
