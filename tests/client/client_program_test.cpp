// The client as a person meets it: the program started with a known service
// password on its own ports, its start address and log, the "/client"
// sessions of a settings page (python3-websockets), the log download
// (curl with Digest), the compiled-in pages and the certificate.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/network/test_ports.h"
#include "tests/webserver/server_process.h"

namespace {

using namespace wstest;

const char* const PROGRAM = ORDALIS_BINARY_DIR "/ordalis";
const char SERVICE_PASSWORD[] = "a-service-password-for-tests";
const char PYTHON[] = "/usr/bin/python3";

bool HaveWebsockets()
{
    return Shell(std::string(PYTHON) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') != std::string::npos;
}

bool Have(const char* program) { return !Shell(std::string("command -v ") + program).empty(); }

std::string Year()
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    return std::to_string(utc.tm_year + 1900);
}

class ClientProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
        char dir[] = "/tmp/ordalis-client-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        documents = dir;
        Start();
    }
    void Start()
    {
        logPath = documents + "/out.log";
        httpPort = testports::LoopbackPort();
        httpsPort = testports::LoopbackPort();
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        pid = Spawn({ PROGRAM, "--documents=" + documents, "--http=" + std::to_string(httpPort),
                      "--https=" + std::to_string(httpsPort) },
                    log, log);
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        close(log);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForLog("ordalis: open ")) << Log();
        ASSERT_TRUE(WaitForLog("client ready")) << Log();
    }
    void TearDown() override
    {
        if (pid > 0) Stop(pid);
        if (!documents.empty()) Shell("rm -rf '" + documents + "'");
    }
    int Terminate()
    {
        kill(pid, SIGTERM);
        int status = WaitFor(pid, 5000);
        if (status != -1) pid = -1;
        return status;
    }
    std::string Log() const { return ReadAll(logPath); }
    bool WaitForLog(const std::string& text, int ms = 60000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (Log().find(text) != std::string::npos) return true;
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return Log().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string Http(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(httpPort) + path;
    }

    std::string documents;
    std::string logPath;
    uint16_t httpPort = 0, httpsPort = 0;
    pid_t pid = -1;
};

TEST_F(ClientProgram, PrintsTheStartAddressAndLogsTheStartInOrder)
{
    std::string log = Log();
    std::string port = std::to_string(httpPort);
    std::string expected = "ordalis: open http://localhost:" + port +
                           "/client/start.htm?launcherVersion=16r1&launcherBuild=1611009&proxy=http%3A%2F%2Flocalhost%3A" +
                           port + "%2Fappproxy%2Fext%2F&apirelay=ws%3A%2F%2Flocalhost%3A" + port +
                           "%2Fapirelay%2Fclient&servicePwd=" + SERVICE_PASSWORD + "\n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    size_t at = 0;
    for (const char* step : { "start browser", "start webserver", "start client", "start appproxy", "start apirelay",
                              "start launcherapi", "start signaling", "set url: ", "client ready" }) {
        size_t next = log.find(step, at);
        EXPECT_NE(next, std::string::npos) << step << " after position " << at << "\n" << log;
        if (next != std::string::npos) at = next;
    }
    // The password reaches the terminal once, in the address, and never the
    // log lines or the trace file.
    EXPECT_EQ(log.find(SERVICE_PASSWORD), log.rfind(SERVICE_PASSWORD));
    EXPECT_NE(log.find("servicePwd=***"), std::string::npos);
    std::string trace = ReadAll(documents + "/trace.txt");
    EXPECT_NE(trace.find("start signaling"), std::string::npos);
    EXPECT_EQ(trace.find(SERVICE_PASSWORD), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((documents + "/trace.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int status = Terminate();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Log();
}

TEST_F(ClientProgram, SettingsPagesShareChangesThroughTheConfiguration)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    std::string url = "ws://127.0.0.1:" + std::to_string(httpPort) + "/client/websocket";
    std::string out = Shell("timeout 120 " + std::string(PYTHON) + " " ORDALIS_SOURCE_DIR
                            "/tests/client/client_peer.py sessions " + url + " " + SERVICE_PASSWORD + " 2>&1");
    EXPECT_EQ(out,
              "login True True\n"
              "order LogFlagNames,EMailLogAvailable,ConfigOptions,ClientConfig\n"
              "flags 21 0000000000000001 App\n"
              "secrets False False\n"
              "offline 300000\n"
              "unchanged 300000 --none-- False\n"
              "a s1 600000 False\n"
              "b None 600000\n");
    // The change is stored; a page cannot force.
    std::string file;
    for (int waited = 0; waited < 20000; waited += 50) {
        file = ReadAll(documents + "/config_.json");
        if (file.find("\"offline\":{\"set\":true,\"force\":false,\"value\":600000}") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(file.find("\"offline\":{\"set\":true,\"force\":false,\"value\":600000}"), std::string::npos) << file;
    EXPECT_EQ(file, ReadAll(documents + "/config.json"));
    // A wrong password gets no session.
    out = Shell("timeout 60 " + std::string(PYTHON) + " " ORDALIS_SOURCE_DIR "/tests/client/client_peer.py login " +
                url + " wrong 2>&1");
    EXPECT_EQ(out.find("login True"), std::string::npos) << out;
}

// Clearing the logs from a settings page removes trace.txt; the lines that
// follow start a new one rather than going to the removed file.
TEST_F(ClientProgram, ClearedLogsStartANewTraceFile)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    ASSERT_NE(ReadAll(documents + "/trace.txt").find("start signaling"), std::string::npos);
    std::string url = "ws://127.0.0.1:" + std::to_string(httpPort) + "/client/websocket";
    std::string out = Shell("timeout 120 " + std::string(PYTHON) + " " ORDALIS_SOURCE_DIR
                            "/tests/client/client_peer.py clearlog " + url + " " + SERVICE_PASSWORD + " 2>&1");
    EXPECT_EQ(out, "login True\nhandled after\n");
    int status = Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Log();
    std::string trace = ReadAll(documents + "/trace.txt");
    EXPECT_EQ(trace.find("start signaling"), std::string::npos) << trace;
    EXPECT_NE(trace.find("stop requested"), std::string::npos) << trace;
}

TEST_F(ClientProgram, LogDownloadNeedsTheServicePassword)
{
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    std::string head = Shell("curl -s -o /dev/null -w '%{http_code}' " + Http("/client/log"));
    EXPECT_EQ(head, "401");
    head = Shell("curl -s -o /dev/null -w '%{http_code}' --digest -u log:wrong " + Http("/client/log"));
    EXPECT_EQ(head, "401");

    std::string folder = documents + "/download";
    mkdir(folder.c_str(), 0700);
    int status = -1;
    Shell("cd '" + folder + "' && curl -s -f --digest -u log:" + SERVICE_PASSWORD + " -OJ " + Http("/client/log"),
          &status);
    EXPECT_EQ(status, 0);
    std::string body = ReadAll(folder + "/log.txt");
    ASSERT_FALSE(body.empty()) << "no log.txt saved";
    // The configuration first, then the trace.
    EXPECT_EQ(body.compare(0, 2, "{\""), 0) << body.substr(0, 200);
    EXPECT_NE(body.find("\"signalingApp\":{\"value\":true,\"force\":false}"), std::string::npos);
    EXPECT_NE(body.find("start signaling"), std::string::npos);
    EXPECT_EQ(body.find(SERVICE_PASSWORD), std::string::npos);

    // The build's log.txt path shows the log inline.
    std::string headers = Shell("curl -s -D - -o /dev/null --digest -u log:" + std::string(SERVICE_PASSWORD) + " " +
                                Http("/client/1611009/LOG.TXT"));
    EXPECT_NE(headers.find(" 200 "), std::string::npos) << headers;
    EXPECT_EQ(headers.find("attachment"), std::string::npos) << headers;
}

// Every compiled-in file: its type, gzip for the shared libraries, the
// entity tag.
TEST_F(ClientProgram, CompiledInPagesAreServed)
{
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    struct Page {
        const char* path;
        const char* type;
        bool gzip;
    } pages[] = {
        { "start.htm", "text/html", false },
        { "config.htm", "text/html", false },
        { "config.js", "javascript", false },
        { "config.css", "text/css", false },
        { "config.png", "image/png", false },
        { "fixcert.htm", "text/html", false },
        { "fixcert-01-04.png", "image/png", false },
        { "appclient_logo.svg", "svg", false },
        { "web/lib1/velmora.lib1.js", "javascript", true },
        { "web/lib1/velmora.lib1.css", "text/css", true },
        { "web/appwebsocket/velmora.appwebsocket.Connection.js", "javascript", true },
        { "web/fonts/titilliumweb-regular.ttf", "", true },
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.path);
        std::string headers = Shell("curl -s -D - -o /dev/null -H 'Accept-Encoding: gzip' " + Http(std::string("/client/1611009/") + p.path));
        EXPECT_NE(headers.find(" 200 "), std::string::npos) << headers;
        EXPECT_NE(headers.find(p.type), std::string::npos) << headers;
        EXPECT_EQ(headers.find("Content-Encoding: gzip") != std::string::npos, p.gzip) << headers;
        if (!p.gzip) {
            // The entity tag is the MD5 of the file as it is stored.
            std::string md5 = Shell(std::string("md5sum < " ORDALIS_SOURCE_DIR "/client/web/client/") + p.path).substr(0, 32);
            EXPECT_NE(headers.find("Etag: \"" + md5 + "\""), std::string::npos) << headers;
        }
        else
            EXPECT_NE(headers.find("Etag: \""), std::string::npos) << headers;
    }
    // A page named without the build is sent there.
    std::string headers = Shell("curl -s -D - -o /dev/null " + Http("/client/start.htm?server=x"));
    EXPECT_NE(headers.find("Location: ./1611009/start.htm"), std::string::npos) << headers;
}

TEST_F(ClientProgram, HttpsServesTheStoredCertificate)
{
    if (!Have("openssl")) GTEST_SKIP() << "openssl is not installed";
    std::string file = documents + "/cert" + Year() + ".pem";
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string stored = Shell("openssl x509 -noout -fingerprint -sha256 -in '" + file + "'");
    std::string served = Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort) +
                               " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
    EXPECT_NE(stored.find("Fingerprint="), std::string::npos) << stored;
    EXPECT_EQ(served, stored);
}

// The pages in a real browser: the start page keeps its parameters in the
// browser's storage and shows the server form; the settings page logs in
// with the stored service password and shows the desktop tabs with one
// trace switch per flag the client announced.
TEST_F(ClientProgram, PagesWorkInHeadlessChromium)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    std::string profile = documents + "/chromium";
    std::string chromium = "timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                           profile + "' --virtual-time-budget=5000 --dump-dom ";
    std::string port = std::to_string(httpPort);
    std::string start = Shell(chromium + "'http://localhost:" + port +
                              "/client/start.htm?launcherVersion=16r1&proxy=http%3A%2F%2Flocalhost%3A" + port +
                              "%2Fappproxy%2Fext%2F&servicePwd=" + SERVICE_PASSWORD + "' 2>/dev/null");
    EXPECT_NE(start.find("id=\"server-form\""), std::string::npos) << start;
    // The page fills in from websocket messages; on a loaded machine the
    // browser may dump the document before the last of them arrived, so a
    // dump missing the mail button is taken again.
    std::string config;
    for (int attempt = 0; attempt < 5; attempt++) {
        config = Shell(chromium + "'http://localhost:" + port + "/client/config.htm' 2>/dev/null");
        if (config.find("class=\"secondary\" id=\"trace-mail\"") != std::string::npos) break;
    }
    for (const char* id : { "tab-settings", "tab-hotkeys", "tab-externalapps", "tab-trace", "trace-App", "trace-VDI-Plugin",
                            "trace-download" })
        EXPECT_NE(config.find(std::string("id=\"") + id + "\""), std::string::npos) << id << "\n" << config;
    // The mail button shows once "EMailLogAvailable" arrived.
    EXPECT_NE(config.find("class=\"secondary\" id=\"trace-mail\""), std::string::npos) << config;
    // Connected: no notice, the switches take changes.
    EXPECT_EQ(config.find("id=\"not-connected\""), std::string::npos) << config;
    EXPECT_EQ(config.find("id=\"switch-autostart\" disabled"), std::string::npos) << config;
}

// The settings page opened in a browser that never opened the start address
// has no service password: it cannot reach the client, so it says how to
// connect and its controls are disabled rather than taking changes it never
// saves. The start page with a PBX that cannot be reached says so instead of
// showing the form again as if nothing had been tried.
TEST_F(ClientProgram, PagesSayWhenTheyCannotConnect)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    std::string chromium = "timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                           documents + "/fresh' --virtual-time-budget=5000 --dump-dom ";
    std::string port = std::to_string(httpPort);
    std::string config = Shell(chromium + "'http://localhost:" + port + "/client/config.htm' 2>/dev/null");
    EXPECT_NE(config.find("id=\"not-connected\""), std::string::npos) << config;
    EXPECT_NE(config.find("open the start address printed by ordalis"), std::string::npos) << config;
    // Every control of the panes is disabled.
    std::string panes = config.substr(std::min(config.find("id=\"panes\""), config.size()));
    size_t controls = 0;
    for (std::regex control("<(input|select|button)[^>]*>"); ; ) {
        std::smatch m;
        if (!std::regex_search(panes, m, control)) break;
        controls++;
        EXPECT_NE(m.str().find("disabled"), std::string::npos) << m.str();
        panes = m.suffix();
    }
    EXPECT_GT(controls, 3u) << config;

    // A PBX address nobody answers at: the app proxy cannot reach it.
    uint16_t closed = testports::LoopbackPort();
    std::string start = Shell(chromium + "'http://localhost:" + port +
                              "/client/start.htm?launcherVersion=16r1&proxy=http%3A%2F%2Flocalhost%3A" + port +
                              "%2Fappproxy%2Fext%2F&servicePwd=" + SERVICE_PASSWORD + "&server=127.0.0.1%3A" +
                              std::to_string(closed) + "' 2>/dev/null");
    EXPECT_NE(start.find("id=\"server-form\""), std::string::npos) << start;
    EXPECT_NE(start.find("The server cannot be reached."), std::string::npos) << start;
}

// A person's way through the pages, in headless chromium driven over its
// DevTools protocol, against a stand-in PBX: the start address's
// parameters are kept in "appclient-config"; the server form opens the
// PBX's app through the app proxy, an old PBX gives the mismatch screen and
// a redirect out of the proxy opens nothing; on the settings page the "App"
// trace switch reaches config.json and the log download saves log.txt.
TEST_F(ClientProgram, ChromiumReachesTheAppThroughTheProxy)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!Have("jq")) GTEST_SKIP() << "jq is not installed";
    if (!Have("openssl")) GTEST_SKIP() << "openssl is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    // The app proxy reaches PBXs over TLS: the stand-in gets a certificate
    // for localhost from a test CA that the program is started to trust.
    int st = -1;
    Shell("cd '" + documents + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
          "-subj /CN=ordalis-test-ca 2>/dev/null && "
          "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null && "
          "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
          "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
          "-extfile ext.cnf 2>/dev/null",
          &st);
    ASSERT_EQ(st, 0);
    // How this first run ends is the stop tests' business.
    Stop(pid);
    pid = -1;
    setenv("SSL_CERT_FILE", (documents + "/ca.pem").c_str(), 1);
    Start();
    unsetenv("SSL_CERT_FILE");
    const std::string local = "http://localhost:" + std::to_string(httpPort);
    const uint16_t pbxPort = testports::LoopbackPort();
    setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
    std::string out = Shell("timeout 400 " + std::string(PYTHON) + " " ORDALIS_SOURCE_DIR "/tests/client/browser_peer.py " +
                            std::to_string(httpPort) + " " + std::to_string(pbxPort) + " '" + documents + "' 2>&1");
    unsetenv("ORDALIS_SERVICE_PASSWORD");
    auto value = [&](const std::string& key) {
        std::smatch m;
        return std::regex_search(out, m, std::regex("(^|\\n)" + key + " ([^\\n]*)")) ? m[2].str() : std::string("(none)");
    };
    EXPECT_EQ(value("form"), "1") << out;
    // The pages live in a versioned folder; the start page keeps where it is.
    std::string config = value("config");
    for (const std::string& member :
         std::vector<std::string>{ "\"launcherVersion\":\"16r1\"", std::string("\"servicePwd\":\"") + SERVICE_PASSWORD + "\"",
                                   "\"proxy\":\"" + local + "/appproxy/ext/\"", "\"start\":\"" + local + "/client/" })
        EXPECT_NE(config.find(member), std::string::npos) << member << "\n" << out;
    EXPECT_NE(config.find("/start.htm\""), std::string::npos) << out;
    EXPECT_EQ(value("opened"), local + "/appproxy/ext/localhost:" + std::to_string(pbxPort) + "/PBX0/APPCLIENT/appclient.htm")
        << out;
    EXPECT_EQ(value("mismatch"), "1") << out;
    // The browser followed the redirect to the other address, and the page
    // stayed where it was, saying the server cannot be reached.
    std::string foreign = value("foreign");
    std::string where = foreign.substr(0, foreign.find(' '));
    EXPECT_EQ(where.substr(0, local.size() + 8), local + "/client/") << out;
    EXPECT_NE(where.find("/start.htm?action=config"), std::string::npos) << out;
    EXPECT_NE(foreign.find("cannot be reached"), std::string::npos) << out;
    EXPECT_EQ(foreign.substr(foreign.rfind(' ') + 1), "1") << "the foreign address was fetched once\n" << out;
    for (const char* tab : { "tab-settings", "tab-hotkeys", "tab-externalapps", "tab-trace" })
        EXPECT_NE(value("tabs").find(tab), std::string::npos) << tab << "\n" << out;
    EXPECT_EQ(value("app-clicked"), "1") << out;
    std::string flags;
    for (int waited = 0; waited < 30000 && flags != "0000000000000001"; waited += 50) {
        flags = Shell("jq -j .logFlags.value '" + documents + "/config.json' 2>&1");
        if (flags != "0000000000000001") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(flags, "0000000000000001");
    EXPECT_GT(atol(value("downloaded").c_str()), 0) << out;
    // The bundle starts with the configuration.
    std::string saved = ReadAll(documents + "/downloads/log.txt");
    EXPECT_EQ(saved.find("{\"activeAfterCloseAsked\""), 0u) << saved.substr(0, 500);
    EXPECT_NE(saved.find("\"logFlags\""), std::string::npos) << saved.substr(0, 500);
}

}  // namespace
