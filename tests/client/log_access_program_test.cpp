// The program as a person starts it with scripts/run: without
// ORDALIS_SERVICE_PASSWORD. The terminal says how to get the log bundle and
// with which password, the README's command gets it with that password,
// and what a page holds still does not; the log's refusal says which login
// it wants. The system client's local login (SYSCLIENT) keeps to the count
// of wrong passwords, and a login line is taken once. With --no-plain-http
// the terminal names the certificate the https addresses use, and curl
// trusts it as the README says.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/encoders.h"
#include "runtime/hash.h"
#include "runtime/str.h"
#include "tests/network/test_ports.h"
#include "tests/test_paths.h"
#include "tests/webserver/server_process.h"
#include "tests/test_certificates.h"
#include "webserver/webserver.h"

namespace {

using namespace wstest;

const char* const PROGRAM = testpaths::Built("/ordalis");

bool Have(const char* program) { return !Shell(std::string("command -v ") + program).empty(); }

std::string Year()
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    return std::to_string(utc.tm_year + 1900);
}

class LogAccessProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
        if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
        char dir[] = "/tmp/ordalis-logaccess-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        documents = dir;
    }
    void TearDown() override
    {
        if (pid > 0) Stop(pid);
        if (!documents.empty()) Shell("rm -rf '" + documents + "'");
    }
    // As scripts/run starts it: no service password of the person's unless
    // given. Started once the terminal says READY (at a host name every run
    // has, no start address is printed).
    void Start(const std::vector<std::string>& extra = {}, const char* servicePassword = nullptr,
               const char* ready = "ordalis: open ")
    {
        runs++;
        out = documents + "/stdout" + std::to_string(runs);
        err = documents + "/stderr" + std::to_string(runs);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        httpPort = testports::LoopbackPort();
        httpsPort = testports::LoopbackPort();
        if (servicePassword)
            setenv("ORDALIS_SERVICE_PASSWORD", servicePassword, 1);
        else
            unsetenv("ORDALIS_SERVICE_PASSWORD");
        std::vector<std::string> args = wrapper;
        for (const std::string& a : { std::string(PROGRAM), "--documents=" + documents,
                                      "--http=" + std::to_string(httpPort), "--https=" + std::to_string(httpsPort) })
            args.push_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        pid = Spawn(args, o, e);
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        close(o);
        close(e);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForText(out, ready, pid, 120000)) << ReadAll(err).substr(0, 4000);
    }
    void StopProgram()
    {
        if (pid > 0) Stop(pid);
        pid = -1;
    }
    std::string Http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort) + path; }
    // This run's credential, traded for the start page file's code as the
    // start page does (the printed address carries no code).
    std::string RunCredential() const
    {
        std::smatch m;
        std::string text = ReadAll(documents + "/start.html");
        // As the start page does, from the run's own origin.
        if (!std::regex_search(text, m, std::regex("href=\"(https?://[^/\"]*)/client/[^\"]*startCode=([0-9a-f]{32})")))
            return "";
        std::string own = m[1].str();
        std::string answer = Shell("curl -s -f -X POST --data-binary " + m[2].str() + " -H 'Origin: " + own + "' " +
                                   own + "/client/startcode");
        return answer.size() == 32 ? answer : "";
    }
    // What digest_login.py says for these words (its modes are its own),
    // at the http port or (tls) the https port.
    std::string DigestLogin(const std::string& words, bool tls = false) const
    {
        size_t mode = words.find(' ');
        const std::string port = tls ? "https:" + std::to_string(httpsPort) : std::to_string(httpPort);
        return Shell("timeout 300 " + std::string(Python()) + " " + testpaths::Source("/tests/client/digest_login.py") +
                     " " + words.substr(0, mode) + " " + port + words.substr(mode) + " 2>&1");
    }
    // Over TLS at the port the Host (the second word) names.
    std::string DigestLoginAtItsPort(const std::string& words) const
    {
        size_t mode = words.find(' ');
        const std::string host = words.substr(mode + 1, words.find(' ', mode + 1) - mode - 1);
        return Shell("timeout 300 " + std::string(Python()) + " " + testpaths::Source("/tests/client/digest_login.py") +
                     " " + words.substr(0, mode) + " https:" + host.substr(host.rfind(':') + 1) + words.substr(mode) +
                     " 2>&1");
    }
    // The run's own host and port, as the printed start address names them.
    std::string RunHost() const
    {
        std::smatch m;
        std::string terminal = ReadAll(out);
        return std::regex_search(terminal, m, std::regex("ordalis: open http://([^/]+)/")) ? m[1].str() : "";
    }
    std::string Trace() const
    {
        std::string all;
        for (const char* name : { "trace.txt", "trace0.txt", "trace1.txt" }) all += ReadAll(documents + "/" + name);
        return all;
    }

    std::string documents, out, err;
    // What the program is started through (a network of its own), if any.
    std::vector<std::string> wrapper;
    unsigned runs = 0;
    uint16_t httpPort = 0, httpsPort = 0;
    pid_t pid = -1;
};

// A person who ran only scripts/run: the terminal's line names the command,
// the user and this run's service password; the command gets the bundle
// with it, and the credential a page holds is still refused. The password
// is on that line only: not in the trace, on standard error or in the
// bundle. A refusal's page says which login the log wants. A password of
// the person's own is named, not shown.
TEST_F(LogAccessProgram, TheTerminalSaysHowToGetTheLog)
{
    Start();
    std::string terminal = ReadAll(out);
    std::smatch m;
    // At the run's own host, as the printed start address.
    ASSERT_TRUE(std::regex_search(terminal, m, std::regex("ordalis: open (http://run[0-9a-f]{24}\\.localhost:" +
                                                          std::to_string(httpPort) + ")/client/open\\?")))
        << terminal;
    const std::string runOrigin = m[1].str();
    const std::string address = runOrigin + "/client/log";
    ASSERT_TRUE(std::regex_search(terminal, m,
                                  std::regex("ordalis: the log bundle: (curl -f --digest -u log -OJ (\\S+)) .* "
                                             "this run's service password (\\S+) \\(shown only here")))
        << terminal;
    std::string command = m[1].str(), password = m[3].str();
    EXPECT_EQ(m[2].str(), address);
    ASSERT_EQ(password.size(), 32u) << terminal;

    // The line's command, with the password given where curl would ask.
    std::string folder = documents + "/download";
    mkdir(folder.c_str(), 0700);
    command.replace(command.find("-u log"), 6, "-u 'log:" + password + "'");
    int status = -1;
    Shell("cd '" + folder + "' && " + command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << command;
    std::string bundle = ReadAll(folder + "/log.txt");
    EXPECT_NE(bundle.find("start signaling"), std::string::npos) << bundle.substr(0, 2000);

    // What a page holds opens everything else, never the log; its refusal
    // says which login it wants.
    std::string credential = RunCredential();
    ASSERT_EQ(credential.size(), 32u) << terminal;
    std::string refused = Shell("curl -s -w ' %{http_code}' --digest -u 'log:" + credential + "' " + Http("/client/log"));
    EXPECT_EQ(refused.substr(refused.size() - 4), " 401") << refused;
    EXPECT_NE(refused.find("the user name <b>log</b> and the service password"), std::string::npos) << refused;
    EXPECT_NE(refused.find("\"ordalis: the log bundle: ...\""), std::string::npos) << refused;

    // The password stays on that one line.
    EXPECT_EQ(CountOf(terminal, password), 1) << terminal;
    EXPECT_EQ(Trace().find(password), std::string::npos);
    EXPECT_EQ(ReadAll(err).find(password), std::string::npos);
    EXPECT_EQ(bundle.find(password), std::string::npos);

    // Once the person gave the password, the browser sends it with every
    // request of the origin, a script's too: a page's script (a PBX page's,
    // through the app proxy) gets no log to read and send on. A navigation
    // a page of the origin starts (its window, a frame it adds) is sent on
    // unlooked at to a host of the log's own (302), and so is the address
    // the person typed: the login the browser asks for there it keeps for
    // that host alone, not for the run's origin, which whoever holds the
    // port next would be sent it at. Programs (curl) get the log at the
    // run's host. A tab at another name of the port (sent there by a page
    // of that name, with a password in its address) is refused whatever it
    // brings.
    const std::string login = "curl -s -o /dev/null -w '%{http_code}' --digest -u 'log:" + password + "' ";
    const struct {
        const char* what;
        const char* site;
        const char* mode;
        const char* dest;
        std::string at;
        const char* status;
    } ways[] = {
        { "a script's fetch", "same-origin", "cors", "empty", address, "401" },
        { "a script's fetch of its own origin", "same-origin", "same-origin", "empty", address, "401" },
        { "a script's no-cors fetch", "same-origin", "no-cors", "empty", address, "401" },
        { "a script element", "same-origin", "no-cors", "script", address, "401" },
        { "a page's tab", "same-origin", "navigate", "document", address, "302" },
        { "a frame of the origin", "same-origin", "navigate", "iframe", address, "302" },
        { "the address typed", "none", "navigate", "document", address, "302" },
        { "a tab at 127.0.0.1 of the port", "same-origin", "navigate", "document", Http("/client/log"), "401" },
        { "a tab at localhost of the port", "same-origin", "navigate", "document",
          "http://localhost:" + std::to_string(httpPort) + "/client/log", "401" },
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        EXPECT_EQ(Shell(login + "-H 'Sec-Fetch-Site: " + way.site + "' -H 'Sec-Fetch-Mode: " + way.mode +
                        "' -H 'Sec-Fetch-Dest: " + way.dest + "' " + way.at),
                  way.status);
    }
    // The build's log.txt, shown inline (should a browser show it), is a
    // page of no origin: no page of the origin reads it from its window.
    std::string inline_ = Shell("curl -s -D - -o /dev/null --digest -u 'log:" + password + "' " + runOrigin +
                                "/client/1611009/log.txt");
    EXPECT_NE(inline_.find("\r\nHTTP/1.1 200 "), std::string::npos) << inline_;
    EXPECT_NE(inline_.find("\r\nContent-Security-Policy: sandbox\r\n"), std::string::npos) << inline_;

    // With the person's own password the line names it, and shows none.
    StopProgram();
    const char own[] = "a-password-of-my-own";
    Start({}, own);
    terminal = ReadAll(out);
    ASSERT_TRUE(std::regex_search(terminal, m, std::regex("ordalis: open (http://run[0-9a-f]{24}\\.localhost:" +
                                                          std::to_string(httpPort) + ")/client/open\\?")))
        << terminal;
    EXPECT_NE(terminal.find("ordalis: the log bundle: curl -f --digest -u log -OJ " + m[1].str() +
                            "/client/log (or Download on the settings page) asks for the "
                                                       "user log and your ORDALIS_SERVICE_PASSWORD\n"),
              std::string::npos)
        << terminal;
    EXPECT_EQ(terminal.find(own), std::string::npos) << terminal;
    std::string head = Shell("curl -s -o /dev/null -w '%{http_code}' --digest -u 'log:" + std::string(own) + "' " +
                             Http("/client/log"));
    EXPECT_EQ(head, "200");
}

// The settings page in chromium, in the tab the start address opened (at a
// host name every run has, the start page file): it says which user and
// password its Download wants and where the password is; a prompt answered
// wrong and then given up leaves the tab on the settings page, which shows
// the log's refusal saying the same, in words that fit a frame of the page
// as well as a tab of its own; the password the terminal showed then
// saves log.txt, the tab still there. At each name the program takes.
TEST_F(LogAccessProgram, TheSettingsPageLeadsToTheLog)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (Shell(std::string(Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    for (const char* name : { "", "127.0.0.1", "::1" }) {
        SCOPED_TRACE(std::string("host name ") + name);
        if (*name)
            Start({ std::string("--http-hostname=") + name }, nullptr, "ordalis: the log bundle: ");
        else
            Start();
        std::string terminal = ReadAll(out);
        std::smatch m;
        std::string start = "file://" + documents + "/start.html";
        if (!*name) {
            ASSERT_TRUE(std::regex_search(terminal, m, std::regex("ordalis: open (\\S+)"))) << terminal;
            start = m[1].str();
        }
        ASSERT_TRUE(std::regex_search(terminal, m, std::regex("this run's service password (\\S+) "))) << terminal;
        std::string password = m[1].str();
        std::string work = documents + "/download" + std::to_string(runs);
        std::string peer = Shell("timeout 300 " + std::string(Python()) + " " +
                                 testpaths::Source("/tests/client/log_download_peer.py") + " '" + start + "' '" + work +
                                 "' '" + password + "' 2>&1");
        StopProgram();
        auto value = [&](const char* key) {
            std::smatch v;
            return std::regex_search(peer, v, std::regex(std::string("(^|\n)") + key + " ([^\n]*)")) ? v[2].str() : "";
        };
        std::string hint = value("hint");
        EXPECT_NE(hint.find("the user log and the service password"), std::string::npos) << peer;
        EXPECT_NE(hint.find("ordalis: the log bundle: ..."), std::string::npos) << peer;
        std::string wrong = value("wrong");
        const std::regex settings("[12] /client/[0-9]{32}/config\\.htm ?");
        EXPECT_TRUE(std::regex_match(wrong.substr(0, wrong.find('"')), settings)) << peer;
        EXPECT_EQ(wrong.compare(0, 2, "2 "), 0) << peer;
        EXPECT_NE(wrong.find("The log of ordalis asks for the user name log and the service password"),
                  std::string::npos)
            << peer;
        // Words that fit where the refusal shows: in the page's frame, or
        // in the Download's own tab.
        EXPECT_NE(wrong.find("Press Download on the settings page again, or use the curl command of that line."),
                  std::string::npos)
            << peer;
        EXPECT_EQ(wrong.find("Close this tab"), std::string::npos) << peer;
        std::string right = value("right");
        EXPECT_TRUE(std::regex_match(right.substr(0, right.rfind(' ')), settings)) << peer;
        EXPECT_EQ(right.compare(0, 2, "1 "), 0) << peer;
        EXPECT_GT(atol(right.substr(right.rfind(' ') + 1).c_str()), 0) << peer;
    }
}

// Each request is challenged in the realm of what sent it: a request naming
// a page's origin in the pages' own, a program's (curl) in the person's. A
// credential made for the one is none in the other: not compared, the
// challenge goes out again. A browser's navigation (the address typed, a
// page's, a frame, a prerender) is refused with no challenge, before any
// login is asked: the login the browser would keep for the run's origin
// outlives the run.
TEST_F(LogAccessProgram, APagesLoginIsAskedForInARealmOfItsOwn)
{
    const char password[] = "a-password-of-my-own";
    // With plain HTTP, and without plain HTTP listeners (every address
    // https, the pages at "localhost").
    for (bool tls : { false, true }) {
        SCOPED_TRACE(tls ? "no plain listener" : "plain HTTP");
        if (tls)
            Start({ "--disable-http" }, password, "ordalis: the log bundle: ");
        else
            Start({}, password);
        const std::string host = tls ? "localhost:" + std::to_string(httpsPort) : RunHost();
        ASSERT_FALSE(host.empty()) << ReadAll(out);
        const std::string path = "/client/1611009/cert.mobileconfig";
        const char* const person = "Velmora";
        const char* const pages = "Velmora pages";
        const struct {
            const char* sender;  // as digest_login.py names them
            const char* realm;   // nullptr: refused unasked
        } senders[] = {
            { "prerender", nullptr }, { "origin", pages }, { "page", nullptr }, { "frame", nullptr },
            { "typed", nullptr },     { "program", person },
        };
        for (const auto& s : senders) {
            SCOPED_TRACE(s.sender);
            if (!s.realm) {
                EXPECT_EQ(DigestLogin("realm " + host + " " + path + " " + s.sender, tls), "status 401 \n");
                EXPECT_EQ(DigestLogin("made-for " + host + " " + path + " " + s.sender + " '" + person + "' " + password,
                                      tls),
                          "status 401 -\n");
                continue;
            }
            EXPECT_EQ(DigestLogin("realm " + host + " " + path + " " + s.sender, tls),
                      std::string("realm ") + s.realm + "\n");
            const char* other = s.realm == person ? pages : person;
            EXPECT_EQ(DigestLogin("made-for " + host + " " + path + " " + s.sender + " '" + other + "' " + password, tls),
                      std::string("status 401 ") + s.realm + "\n");
            EXPECT_EQ(DigestLogin("made-for " + host + " " + path + " " + s.sender + " '" + s.realm + "' " + password, tls),
                      "status 200 -\n");
        }
        StopProgram();
    }
}

// The browser sends a login it holds for a host with every later request
// there, whoever makes it, and a page opened at the top with a login in its
// address passes that login on to each frame of its origin it adds, and a
// login kept for the run's origin outlives the run. So no navigation of the
// run's origin, the address the person typed neither, is taken there: each
// is sent on, unlooked at, to a host of the log's own, drawn for it, where
// the browser asks the person; a program's request (curl) is answered. There nothing but the
// log is served (no page is of that origin), a page's own window is
// refused, and once the log was had the next request is sent to another
// such host: the login the person gave answers that one download only.
TEST_F(LogAccessProgram, ThePersonsLoginAnswersNoRequestOfAPage)
{
    const char password[] = "a-password-of-my-own";
    Start({}, password);
    const std::string host = RunHost();
    ASSERT_FALSE(host.empty()) << ReadAll(out);
    const std::string port = std::to_string(httpPort);
    const std::string name = host.substr(0, host.rfind(':'));
    const std::regex elsewhere("status 302 http://(log[0-9a-f]{16}\\." + name + ":" + port + ")/client/log\\?x\n");
    auto logIn = [&](const std::string& at, const char* sender) {
        return DigestLogin("made-for " + at + " /client/log?x " + sender + " Velmora " + password);
    };
    std::smatch m;
    std::string first = logIn(host, "frame");
    ASSERT_TRUE(std::regex_match(first, m, elsewhere)) << first;
    const std::string logHost = m[1].str();
    EXPECT_TRUE(std::regex_match(logIn(host, "page"), elsewhere));
    std::string typed = logIn(host, "typed");
    ASSERT_TRUE(std::regex_match(typed, m, elsewhere)) << typed;
    EXPECT_EQ(logIn(m[1].str(), "typed"), "status 200 -\n");
    EXPECT_EQ(logIn(host, "program"), "status 200 -\n");

    EXPECT_EQ(DigestLogin("realm " + logHost + " /client/log?x frame"), "realm Velmora\n");
    EXPECT_EQ(logIn(logHost, "frame"), "status 200 -\n");
    std::string again = logIn(logHost, "frame");
    ASSERT_TRUE(std::regex_match(again, m, elsewhere)) << again;
    const std::string next = m[1].str();
    EXPECT_NE(next, logHost);
    for (const char* sender : { "page", "prerender" }) {
        SCOPED_TRACE(sender);
        std::string refused = DigestLogin("realm " + next + " /client/log?x " + sender);
        EXPECT_EQ(refused.find("status "), 0u) << refused;
        EXPECT_EQ(refused.find("status 2"), std::string::npos) << refused;
    }
    // "/" leads nowhere there (elsewhere it leads to a page), and no icon
    // is answered there.
    for (const char* path : { "/client/1611009/config.htm", "/client/1611009/start.htm", "/appproxy/ext/x/y.htm",
                              "/client/logx", "/client/1611009/log.txt", "/", "/favicon.ico" }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -H 'Host: " + next + "' " + Http(path)), "404");
    }
    // The log host's login counted as the person's all along.
    EXPECT_EQ(logIn(next, "frame"), "status 200 -\n");
}

// Where a host of the log's own is of another site than the pages (here
// the pages at 127.0.0.1, the log's hosts below a name of the run's own
// under localhost), the browser asks no login for a frame of it, and the
// settings page opens its Download in a window: a window's login at a host
// the program drew for it is the person's answer to the browser's prompt,
// taken once. A page names no such host: a window at a name it made up
// (with a login it made up) is refused before any login is looked at, and
// the address the person typed goes to such a host too.
TEST_F(LogAccessProgram, TheDownloadsWindowAtAHostDrawnForItIsThePersons)
{
    const char password[] = "a-password-of-my-own";
    Start({ "--http-hostname=127.0.0.1" }, password, "ordalis: the log bundle: ");
    const std::string port = std::to_string(httpPort);
    const std::string host = "127.0.0.1:" + port;
    const std::regex elsewhere("status 302 http://(log[0-9a-f]{16}\\.run[0-9a-f]{24}\\.localhost:" + port +
                               ")/client/log\\?x\n");
    auto logIn = [&](const std::string& at, const char* sender) {
        return DigestLogin("made-for " + at + " /client/log?x " + sender + " Velmora " + password);
    };
    std::smatch m;
    std::string sent = logIn(host, "page");
    EXPECT_TRUE(std::regex_match(sent, elsewhere)) << sent;
    std::string typed = logIn(host, "typed");
    ASSERT_TRUE(std::regex_match(typed, m, elsewhere)) << typed;
    EXPECT_EQ(logIn(m[1].str(), "typed"), "status 200 -\n");
    // A frame gets, whatever login it brings, unlooked at, a page that has
    // the page that framed it open the log in a window; its one script is
    // the one its policy names.
    std::string framed = Shell("curl -s -i --digest -u 'log:" + std::string(password) +
                               "' -H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Mode: navigate'"
                               " -H 'Sec-Fetch-Dest: iframe' http://" + host + "/client/log");
    EXPECT_EQ(framed.find("HTTP/1.1 200 "), 0u) << framed;
    EXPECT_EQ(framed.find("WWW-Authenticate"), std::string::npos) << framed;
    ASSERT_TRUE(std::regex_search(framed, m, std::regex("Content-Security-Policy: default-src 'none'; "
                                                        "script-src 'sha256-([A-Za-z0-9+/=]+)'\r\n")))
        << framed;
    const std::string hash = m[1].str();
    ASSERT_TRUE(std::regex_search(framed, m, std::regex("<script>([^<]*)</script>"))) << framed;
    EXPECT_NE(m[1].str().find("parent.postMessage(\"ordalis-log-window\""), std::string::npos) << framed;
    std::ofstream(documents + "/script.js") << m[1].str();
    EXPECT_EQ(Shell("openssl dgst -sha256 -binary '" + documents + "/script.js' | base64 | tr -d '\\n'"), hash);

    std::string drawn = logIn(host, "page");
    ASSERT_TRUE(std::regex_match(drawn, m, elsewhere)) << drawn;
    const std::string logHost = m[1].str();
    EXPECT_EQ(DigestLogin("realm " + logHost + " /client/log?x page"), "realm Velmora\n");
    std::string prerender = DigestLogin("realm " + logHost + " /client/log?x prerender");
    EXPECT_EQ(prerender.find("status 4"), 0u) << prerender;
    EXPECT_EQ(logIn(logHost, "page"), "status 200 -\n");
    // Taken once: the browser keeps the login for the host.
    std::string again = logIn(logHost, "page");
    ASSERT_TRUE(std::regex_match(again, m, elsewhere)) << again;
    EXPECT_NE(m[1].str(), logHost);

    std::string changed = m[1].str();
    changed[3 + 15] = changed[3 + 15] == '0' ? '1' : '0';
    for (const std::string& at : { changed, "log0123456789abcdef." + logHost.substr(20) }) {
        SCOPED_TRACE(at);
        std::string refused = DigestLogin("realm " + at + " /client/log?x page");
        EXPECT_EQ(refused.find("status 4"), 0u) << refused;
        refused = logIn(at, "page");
        EXPECT_EQ(refused.find("status 4"), 0u) << refused;
    }
}

// Without plain HTTP listeners the log has no hosts of its own (the
// certificate made here names no name below "localhost"): the Download's
// window goes to another loopback name the certificate names (the pages
// at "localhost": 127.0.0.1, else ::1; at an address: "localhost", else the
// other address), at an address marked for it; with a certificate of the
// person's own, by what its subject alternative names name, as a browser
// reads them; where it names none besides the pages' own, to the pages'
// name at a https port of the log's own (another origin), which serves a
// fresh mark alone, and no address naming that port reaches the pages'
// port. A frame at the pages' host gets, unlooked at, the page
// that has the settings page open a window, whatever login it inherited;
// a window and the typed address are sent on to a fresh mark; curl is
// taken there as before. At a mark only a window's own navigation with a
// mark this run drew is taken, before any login is looked at, each mark
// once and in a realm of its own: the login the browser keeps for one mark
// answers no later one.
struct MarkedRow {
    const char* hostname;  // --http-hostname, empty: none
    const char* pages;     // the pages' host
    const char* other;     // the marks' host, empty: none
    // The subjectAltName of a certificate of the person's own, given
    // with --https-cert; empty: the one made here.
    const char* names;
    // The marks are at the pages' name, at a port of the log's own.
    bool ownPort = false;
};

const MarkedRow MARKED_ROWS[] = {
    { "", "localhost", "127.0.0.1", "" },
    { "127.0.0.1", "127.0.0.1", "localhost", "" },
    { "::1", "[::1]", "localhost", "" },
    // The person's own: the other name it names, whatever the case of
    // its letters; a wildcard below "localhost" names no "localhost".
    { "", "localhost", "127.0.0.1", "DNS:localhost,IP:127.0.0.1,IP:::1" },
    { "", "localhost", "[::1]", "DNS:localhost,IP:::1" },
    { "127.0.0.1", "127.0.0.1", "localhost", "DNS:LocalHost,IP:127.0.0.1" },
    { "::1", "[::1]", "127.0.0.1", "DNS:*.localhost,IP:127.0.0.1,IP:::1" },
    { "127.0.0.1", "127.0.0.1", "[::1]", "DNS:127.0.0.1,IP:127.0.0.1,IP:::1" },
    // None besides the pages' own: a port of the log's own.
    { "", "localhost", "localhost", "DNS:localhost", true },
    { "127.0.0.1", "127.0.0.1", "127.0.0.1", "DNS:localhost.,DNS:*.0.0.1,IP:127.0.0.1", true },
    { "::1", "[::1]", "[::1]", "IP:::1", true },
};

void PrintTo(const MarkedRow& row, std::ostream* os)
{
    *os << "pages at " << row.pages << ", certificate " << (*row.names ? row.names : "made by the program");
}

// One test per row: each starts the program under the sanitizers and asks
// it a few dozen things, too long for a table in one test on a loaded
// machine.
class LogAccessMarked : public LogAccessProgram, public ::testing::WithParamInterface<MarkedRow> {};

TEST_P(LogAccessMarked, WithoutPlainHttpListenersTheDownloadsWindowIsAtAnAddressMarkedForIt)
{
    const char password[] = "a-password-of-my-own";
    const MarkedRow& row = GetParam();
    SCOPED_TRACE(std::string(row.pages) + " " + row.names);
    std::vector<std::string> options = { "--disable-http" };
    if (*row.hostname) options.push_back(std::string("--http-hostname=") + row.hostname);
    if (*row.names) {
        const std::string file = documents + "/own.pem";
        int made = -1;
        Shell(OwnCertificateCommand(file, row.names), &made);
        ASSERT_EQ(made, 0);
        options.push_back("--https-cert=" + file);
    }
    Start(options, password, "ordalis: the log bundle: ");
    const std::string pagesPort = std::to_string(httpsPort);
    std::string port = pagesPort;
    EXPECT_EQ(ReadAll(err).find("ordalis: the certificate names no other name"), std::string::npos)
        << ReadAll(err);
    if (row.ownPort) {
        // The program's log lines may come after the line on stdout
        // that Start waits for.
        EXPECT_TRUE(WaitForText(err, ", a port of its own\n", pid, 30000)) << ReadAll(err);
        std::smatch said;
        const std::string text = ReadAll(err);
        ASSERT_TRUE(std::regex_search(text, said,
                                      std::regex("ordalis: the settings page's Download is at https://" +
                                                 std::regex_replace(std::string(row.pages),
                                                                    std::regex("[\\[\\].]"), "\\$&") +
                                                 ":([0-9]+), a port of its own\n")))
            << text;
        port = said[1].str();
        ASSERT_NE(port, pagesPort);
    }
    else {
        EXPECT_EQ(ReadAll(err).find("a port of its own"), std::string::npos) << ReadAll(err);
    }
    const std::string pages = std::string(row.pages) + ":" + pagesPort;
    const std::regex elsewhere("status 302 https://(" +
                               std::regex_replace(std::string(row.other), std::regex("[\\[\\].]"), "\\$&") +
                               ":" + port +
                               ")(/client/log/[0-9a-f]{16}/)\\?x\n");
    // Refused with no challenge: nothing was looked at.
    const std::regex refused("status 4[0-9][0-9] \n");
    auto isRefused = [&](const std::string& words) {
        std::string said = DigestLoginAtItsPort(words);
        if (std::regex_match(said, refused)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << said;
    };
    auto logIn = [&](const std::string& at, const std::string& path, const char* sender,
                     const std::string& realm = "Velmora") {
        return DigestLoginAtItsPort("made-for " + at + " " + path + " " + sender + " '" + realm + "' " + password);
    };
    // A frame, with the login a page passes on to it.
    std::string framed = Shell("curl -g -s -i -k --digest -u 'log:" + std::string(password) +
                               "' -H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Mode: navigate'"
                               " -H 'Sec-Fetch-Dest: iframe' --connect-to ::127.0.0.1: https://" + pages +
                               "/client/log");
    EXPECT_EQ(framed.find("HTTP/1.1 200 "), 0u) << framed;
    EXPECT_EQ(framed.find("WWW-Authenticate"), std::string::npos) << framed;
    EXPECT_NE(framed.find("parent.postMessage(\"ordalis-log-window\""), std::string::npos) << framed;
    EXPECT_EQ(framed.find("start signaling"), std::string::npos) << framed;
    {
        std::smatch typed;
        const std::string said = logIn(pages, "/client/log?x", "typed");
        ASSERT_TRUE(std::regex_match(said, typed, elsewhere)) << said;
        EXPECT_EQ(logIn(typed[1].str(), typed[2].str() + "?x", "typed", "="), "status 200 -\n");
    }
    EXPECT_EQ(logIn(pages, "/client/log?x", "program"), "status 200 -\n");
    // The marks' name serves the log alone: a page there (a PBX's app
    // through the proxy, moved there by itself) would be of the origin
    // of the windows sent to a mark, read the mark of one whose login
    // prompt the person cancelled, and guess there as the person. The
    // pages' own name serves them as before.
    auto served = [&](const std::string& at, const std::string& path) {
        return Shell("curl -g -s -k -L -o /dev/null -w '%{http_code}' -H 'Sec-Fetch-Site: none'"
                     " -H 'Sec-Fetch-Mode: navigate' -H 'Sec-Fetch-Dest: document' --connect-to ::127.0.0.1:"
                     " 'https://" + at + path + "'");
    };
    const std::string marksName = std::string(row.other) + ":" + port;
    for (const char* path : { "/", "/client/start.htm", "/client/trusted.htm", "/client/websocket",
                              "/appproxy/ext/localhost:9/page.htm", "/client/logs", "/client/log.htm" }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(served(marksName, path), "404");
    }
    EXPECT_EQ(served(pages, "/client/start.htm"), "200");
    // Nor does "/" lead anywhere there (at the pages it leads to a page of
    // theirs), nor is a browser's icon answered there but at the pages.
    const std::string asked = "curl -g -s -k -o /dev/null -w '%{http_code}' --connect-to ::127.0.0.1: 'https://";
    EXPECT_EQ(Shell(asked + marksName + "/'"), "404");
    EXPECT_EQ(Shell(asked + marksName + "/favicon.ico'"), "404");
    EXPECT_EQ(Shell(asked + pages + "/favicon.ico'"), "204");
    EXPECT_EQ(Shell(asked + pages + "/'"), "302");
    if (row.ownPort) {
        // The log's own port serves the marks alone; no address naming
        // it reaches the pages' port.
        for (const char* path : { "/client/log", "/client/log?x", "/client/logs/x", "/client/log/",
                                  "/client/log/0123456789abcdef/x", "/client/log/0123456789abcde",
                                  "/client/log/0123456789abcdef" }) {
            SCOPED_TRACE(path);
            EXPECT_EQ(served(marksName, path), "404");
        }
        EXPECT_EQ(logIn(marksName, "/client/log?x", "program").find("status 404"), 0u);
        EXPECT_EQ(Shell("curl -g -s -k -o /dev/null -w '%{http_code}' --connect-to ::127.0.0.1:" + pagesPort +
                        " 'https://" + marksName + "/client/start.htm'"),
                  "404");
        // Nor a websocket of a page of the pages' origin, whatever its
        // address: the pages' session would answer it there.
        for (const char* path : { "/client/log/0123456789abcdef/", "/client/log/0123456789abcdef/?x" }) {
            SCOPED_TRACE(path);
            const std::string upgraded =
                Shell("curl -g -s -k -i --max-time 10 -H 'Origin: https://" + pages +
                      "' -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13'"
                      " -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' --connect-to ::127.0.0.1: 'https://" +
                      marksName + path + "'");
            EXPECT_EQ(upgraded.find("HTTP/1.1 404 "), 0u) << upgraded.substr(0, 200);
        }
    }
    else {
        EXPECT_EQ(logIn(marksName, "/client/log?x", "program"), "status 200 -\n");
    }

    std::smatch m;
    std::string sent = logIn(pages, "/client/log?x", "page");
    ASSERT_TRUE(std::regex_match(sent, m, elsewhere)) << sent;
    const std::string other = m[1].str(), path = m[2].str(), mark = path.substr(12, 16);
    EXPECT_EQ(DigestLoginAtItsPort("realm " + other + " " + path + "?x page"), "realm Velmora log " + mark + "\n");
    // What a page may send there, and the mark at the pages' own host,
    // refused before any login is looked at.
    for (const char* sender : { "frame", "prerender", "origin" }) {
        SCOPED_TRACE(sender);
        EXPECT_TRUE(isRefused("realm " + other + " " + path + "?x " + sender));
    }
    EXPECT_TRUE(isRefused("realm " + pages + " " + path + "?x page"));
    // A mark made up: a digit changed, a label of a log host's form.
    std::string changed = path;
    changed[changed.size() - 2] = changed[changed.size() - 2] == '0' ? '1' : '0';
    for (const std::string& madeUp : { changed, std::string("/client/log/0123456789abcdef/"),
                                       path.substr(0, path.size() - 1) }) {
        SCOPED_TRACE(madeUp);
        EXPECT_TRUE(isRefused("realm " + other + " " + madeUp + "?x page"));
    }
    // The person's answer to the prompt.
    EXPECT_EQ(logIn(other, path + "?x", "page", "="), "status 200 -\n");
    // Taken once: the browser comes back with the login it keeps, sent
    // on to a fresh mark, where that login is not compared.
    std::string again = logIn(other, path + "?x", "page", "=");
    ASSERT_TRUE(std::regex_match(again, m, elsewhere)) << again;
    const std::string next = m[2].str();
    EXPECT_NE(next, path);
    EXPECT_EQ(logIn(other, next + "?x", "page", "Velmora log " + mark),
              "status 401 Velmora log " + next.substr(12, 16) + "\n");
    EXPECT_EQ(logIn(other, next + "?x", "page", "="), "status 200 -\n");
    StopProgram();
}

INSTANTIATE_TEST_SUITE_P(Rows, LogAccessMarked, ::testing::ValuesIn(MARKED_ROWS),
                         [](const ::testing::TestParamInfo<MarkedRow>& info) {
                             const MarkedRow& r = info.param;
                             std::string name = std::string(*r.hostname ? r.hostname : "default") + "_" +
                                                (*r.names ? r.names : "ours") + (r.ownPort ? "_ownport" : "");
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return std::to_string(info.index) + "_" + name;
                         });

// A machine without ::1 (IPv6 switched off): the https listener is up at
// 127.0.0.1 alone, so a certificate that names ::1 as the other name still
// leaves the Download at the pages' name. The start says why as it is: the
// certificate is not at fault, and naming ::1 in it (as it already does)
// would not help; where it names no other name, the Download is at a port
// of the log's own, and the start says so. The start names the server's
// addresses as they are.
TEST_F(LogAccessProgram, WithoutPlainHttpListenersTheStartSaysWhereTheDownloadIs)
{
    if (Shell("unshare -rn sh -c 'echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6 && echo ok' 2>/dev/null") !=
        "ok\n")
        GTEST_SKIP() << "no network namespace of its own with IPv6 off (unshare -rn)";
    const struct {
        const char* hostname;  // --http-hostname
        const char* names;     // the certificate's subjectAltName
        const char* said;      // what the start says (a part of it)
    } rows[] = {
        // ::1 is named but not served here.
        { "127.0.0.1", "IP:127.0.0.1,IP:::1",
          "ordalis: the certificate names ::1 besides 127.0.0.1, but the web server could not listen at ::1: the "
          "settings page's Download stays at https://127.0.0.1:" },
        // Named nowhere else: the pages' name at a port of the log's own.
        { "127.0.0.1", "IP:127.0.0.1", "ordalis: the settings page's Download is at https://127.0.0.1:" },
    };
    wrapper = { "unshare", "-rn", "sh", "-c",
                "echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6 && ip link set lo up && exec \"$0\" \"$@\"" };
    int certificates = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.names);
        const std::string file = documents + "/own" + std::to_string(certificates++) + ".pem";
        int made = -1;
        Shell(OwnCertificateCommand(file, row.names), &made);
        ASSERT_EQ(made, 0);
        Start({ "--disable-http", std::string("--http-hostname=") + row.hostname, "--https-cert=" + file }, nullptr,
              "ordalis: the log bundle: ");
        EXPECT_TRUE(WaitForText(err, row.said, pid, 30000)) << ReadAll(err);
        // Nor does the start name ::1 among the server's addresses.
        EXPECT_TRUE(WaitForText(err, "ordalis: web server on 127.0.0.1, https port " + std::to_string(httpsPort) +
                                         " (no plain HTTP",
                                pid, 30000))
            << ReadAll(err);
        StopProgram();
    }
}

// At https port 443 a browser writes no port in the Host field: the
// Download's window at the other name is taken there all the same. The
// program runs in a network namespace of its own, where it may take 443,
// and the requests are made from inside it.
TEST_F(LogAccessProgram, WithoutPlainHttpListenersTheDownloadsWindowIsTakenAtPort443)
{
    if (Shell("unshare -rn true 2>/dev/null && echo ok") != "ok\n")
        GTEST_SKIP() << "no network namespace of its own (unshare -rn)";
    const struct {
        const char* hostname;  // --http-hostname, empty: none
        const char* pages;     // the pages' host as a browser writes it at 443
        const char* other;     // the marks' host likewise
    } rows[] = {
        { "", "localhost", "127.0.0.1" },
        { "127.0.0.1", "127.0.0.1", "localhost" },
    };
    wrapper = { "unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"" };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pages);
        std::vector<std::string> options = { "--disable-http", "--https=443" };
        if (*row.hostname) options.push_back(std::string("--http-hostname=") + row.hostname);
        Start(options, "a-password-of-my-own", "ordalis: the log bundle: ");
        const std::string inside = "nsenter -t " + std::to_string(pid) + " -n ";
        if (Shell(inside + "true 2>/dev/null && echo ok") != "ok\n") {
            StopProgram();
            GTEST_SKIP() << "cannot enter the program's network namespace (nsenter)";
        }
        // The settings page's window, sent on to a mark at the other name.
        const std::string window = " -H 'Sec-Fetch-Mode: navigate' -H 'Sec-Fetch-Dest: document' ";
        std::string sent = Shell(inside + "curl -s -k -i -H 'Sec-Fetch-Site: same-origin'" + window + "https://" +
                                 row.pages + "/client/log");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(sent, m, std::regex("\r\nLocation: https://([^/:]+)(:443)?(/client/log/([0-9a-f]{16})/)")))
            << sent;
        EXPECT_EQ(m[1].str(), row.other) << sent;
        const std::string mark = m[4].str();
        // As the browser asks for it there: "Host: <other>", no port.
        std::string asked = Shell(inside + "curl -s -k -i -H 'Sec-Fetch-Site: cross-site'" + window + "https://" +
                                  row.other + m[3].str());
        EXPECT_NE(asked.find("WWW-Authenticate: Digest realm=\"Velmora log " + mark + "\""), std::string::npos)
            << asked;
        StopProgram();
    }
}

// The log's own port at a name ("localhost") is taken only where it is
// ours at each loopback address the pages are served at: the browser tries
// ::1 and 127.0.0.1 for the name, so with someone else at [::1] on the port
// the system gave us at 127.0.0.1 the person's window (and the login they
// give there) would go to them. Here the system has one port to give, and
// another program holds it at ::1 alone.
TEST_F(LogAccessProgram, TheLogsOwnPortHeldAtOneLoopbackAddressBySomeoneElseIsNotWhereTheDownloadGoes)
{
    if (Shell("unshare -rn sh -c 'ip link set lo up && echo 40000 40000 > /proc/sys/net/ipv4/ip_local_port_range"
              " && echo ok' 2>/dev/null") != "ok\n")
        GTEST_SKIP() << "no network namespace of its own (unshare -rn)";
    // Holds [::1]:40000 (not 127.0.0.1) from before the program starts
    // (the shell that runs it becomes the program) until it ends.
    const std::string holder =
        std::string(Python()) +
        " -c 'import os, socket, time\n"
        "s = socket.socket(socket.AF_INET6)\n"
        "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
        "s.bind((\"::1\", 40000))\n"
        "s.listen(8)\n"
        "program = os.getppid()\n"
        "os.fork() and os._exit(0)\n"
        "while os.path.exists(\"/proc/%d\" % program): time.sleep(0.5)'";
    wrapper = { "unshare", "-rn", "sh", "-c",
                "ip link set lo up && echo 40000 40000 > /proc/sys/net/ipv4/ip_local_port_range && " + holder +
                    " && exec \"$0\" \"$@\"" };
    const std::string file = documents + "/own.pem";
    int made = -1;
    Shell(OwnCertificateCommand(file, "DNS:localhost"), &made);
    ASSERT_EQ(made, 0);
    Start({ "--disable-http", "--https-cert=" + file }, nullptr, "ordalis: the log bundle: ");
    ASSERT_TRUE(WaitForText(err, "the settings page's Download ", pid, 30000)) << ReadAll(err);
    const std::string said = ReadAll(err);
    EXPECT_EQ(said.find("Download is at https://localhost:40000"), std::string::npos) << said;
    EXPECT_NE(said.find("the settings page's Download stays at https://localhost:" + std::to_string(httpsPort)),
              std::string::npos)
        << said;
    StopProgram();
}

// Wrong logins that wait for their turn and are then given up (their
// connections closed, as a page's frames are when it moves on) lose their
// place: the right login behind them is compared within a wait or two,
// not after each of theirs, whatever sent them.
TEST_F(LogAccessProgram, ALoginWhoseClientWentAwayCostsNoOneATurn)
{
    const char password[] = "a-password-of-my-own";
    Start({}, password);
    const std::string host = RunHost();
    ASSERT_FALSE(host.empty()) << ReadAll(out);
    const struct {
        const char* sender;
        const char* path;
    } rows[] = {
        { "program", "/client/log" },
        { "origin", "/client/1611009/cert.mobileconfig" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sender);
        std::string said = DigestLogin(std::string("abandoned ") + host + " " + row.path + " " + row.sender +
                                       " wrong 8 " + password);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(said, m, std::regex("waited (\\d+)\nright (\\d+) ([0-9.]+)\n"))) << said;
        // Most were still waiting when given up: all but those whose turn
        // came while the script looked (one, or a few on a loaded machine).
        EXPECT_GE(std::stoi(m[1].str()), 4) << said;
        EXPECT_EQ(m[2].str(), "200") << said;
        EXPECT_LT(std::stod(m[3].str()), 8.0) << said;
    }
}

std::string Sha256Hex(const std::string& text)
{
    hash h;
    h.init(HASH_SHA256);
    h.update(text.data(), text.size());
    uint8 d[32];
    h.final(d);
    char hex[65];
    hex_encode(d, sizeof(d), hex);
    return hex;
}

// The system client's login line: SYSCLIENT with the nonce and the digest
// over it and the server password, URL-encoded JSON in the target; a page
// of the client's own behind it on the same connection. The status lines
// of both answers.
std::string LocalLogin(uint16_t port, const std::string& nonce, const std::string& password)
{
    std::string json = "{\"digest\":\"" + Sha256Hex(nonce + password) + "\",\"nonce\":\"" + nonce + "\"}";
    char encoded[512];
    url_encode(json.c_str(), encoded, sizeof(encoded));
    // The run's page folder, as the redirect of a page named without it
    // says.
    std::string redirect = Shell("curl -s -D - -o /dev/null http://127.0.0.1:" + std::to_string(port) +
                                 "/client/start.htm");
    std::smatch m;
    std::string page = std::regex_search(redirect, m, std::regex("Location: \\./([0-9]+/start\\.htm)"))
                           ? "/client/" + m[1].str()
                           : "/client/start.htm";
    RawClient c(port);
    c.Send(std::string("SYSCLIENT /") + encoded + " HTTP/1.1\r\nHost: localhost\r\n\r\n"
           "GET " + page + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string reply = c.Read(30000);
    std::string lines;
    for (size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1))
        lines += reply.substr(at + 9, 3) + " ";
    return lines;
}

// The system client's local login: right, it opens the connection and the
// page behind it is served; the same line again (read off the wire, or
// sent twice) is refused; wrong ones count with the program's other logins
// (after three, the next is answered a second later at the earliest), and
// the right one works again after the wait.
TEST_F(LogAccessProgram, TheSystemClientsLoginIsGuardedAndTakenOnce)
{
    const char password[] = "the-server-password-of-this-test";
    std::string option(webserver_password_option_size(password), 0);
    webserver_password_to_option(password, &option[0]);
    option.resize(strlen(option.c_str()));
    Start({ "--app-password=" + option });

    EXPECT_EQ(LocalLogin(httpPort, "nonce-one-4f1c", password), "200 ");
    EXPECT_EQ(LocalLogin(httpPort, "nonce-one-4f1c", password), "401 200 ") << "a login line was taken twice";
    EXPECT_EQ(LocalLogin(httpPort, "nonce-two-77a0", password), "200 ");

    for (int i = 0; i < 2; i++) EXPECT_EQ(LocalLogin(httpPort, "wrong-" + std::to_string(i), "wrong"), "401 200 ");
    auto third = std::chrono::steady_clock::now();
    EXPECT_EQ(LocalLogin(httpPort, "wrong-3", "wrong"), "401 200 ");
    std::string slowed = LocalLogin(httpPort, "wrong-4", "wrong");
    EXPECT_EQ(slowed, "401 200 ");
    EXPECT_GE(std::chrono::steady_clock::now() - third, std::chrono::milliseconds(900))
        << "the fourth wrong login was not slowed";
    EXPECT_EQ(LocalLogin(httpPort, "nonce-three-9b2e", password), "200 ");
}

// With --no-plain-http the start names the certificate the https addresses
// use, and curl trusts the https address with --cacert on that file, as the
// README says (and refuses it without).
TEST_F(LogAccessProgram, TheTerminalNamesTheCertificateOfTheHttpsAddresses)
{
    Start({ "--no-plain-http" });
    std::string file = documents + "/cert" + Year() + ".pem";
    std::string line = "ordalis: the https addresses use " + file + ", a certificate made here, which a browser "
                       "trusts only once you add it (the README's \"Trusting certificates\" says how), or give "
                       "--https-cert=FILE with one your browser trusts";
    EXPECT_TRUE(WaitForText(err, line, pid, 30000)) << ReadAll(err).substr(0, 4000);
    std::string page = "https://localhost:" + std::to_string(httpsPort) + "/client/start.htm";
    EXPECT_EQ(Shell("curl -sL -o /dev/null -w '%{http_code}' --cacert '" + file + "' " + page), "200");
    EXPECT_NE(Shell("curl -sL -o /dev/null -w '%{http_code}' " + page), "200");

    // The address the start page file has the person open once and accept
    // (https://localhost:PORT/) shows a page that says what that did and
    // how to go on, to curl trusting the certificate and to a browser that
    // accepted it.
    const std::string root = "https://localhost:" + std::to_string(httpsPort) + "/";
    std::string shown = Shell("curl -s -L -w ' %{http_code}' --cacert '" + file + "' " + root);
    EXPECT_EQ(shown.substr(shown.size() < 4 ? 0 : shown.size() - 4), " 200") << shown;
    EXPECT_NE(shown.find("this browser now trusts the certificate of ordalis"), std::string::npos) << shown;
    if (Have("chromium")) {
        std::string dom = Shell("timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                                "--ignore-certificate-errors --user-data-dir='" + documents + "/accepted' "
                                "--virtual-time-budget=5000 --dump-dom '" + root + "' 2>/dev/null");
        std::smatch said;
        ASSERT_TRUE(std::regex_search(dom, said, std::regex("<p id=\"trusted\">([^<]*)<span id=\"origin\">([^<]*)</span>")))
            << dom;
        EXPECT_NE(said[1].str().find("this browser now trusts the certificate of ordalis at"), std::string::npos) << dom;
        EXPECT_EQ(said[2].str(), "https://localhost:" + std::to_string(httpsPort)) << dom;
        EXPECT_NE(dom.find("<p id=\"plain\" hidden=\"\">"), std::string::npos) << dom;
    }

    // Plain addresses say nothing of it.
    StopProgram();
    Start();
    EXPECT_TRUE(WaitForText(err, "ordalis: web server on", pid, 30000));
    EXPECT_EQ(ReadAll(err).find("the https addresses use"), std::string::npos) << ReadAll(err);
}

// A certificate of the person's own (--https-cert=) is taken as it is, but
// one that does not name the https addresses' name (--http-hostname=,
// localhost without it) in its subject alternative names is said at the
// start, with the name and the file, as the start refuses such a name with
// the certificate made here: a browser warns at each of those addresses,
// and a tool that checks names may refuse them. Not that curl refuses
// them: curl takes the subject's common name of a certificate with no
// alternative names, as it is shown doing here. One that names it, and
// pages over plain HTTP, get no word of it.
TEST_F(LogAccessProgram, TheStartSaysACertificateOfOnesOwnThatDoesNotNameThePagesName)
{
    const struct {
        const char* option;    // how the pages are had: --no-plain-http, --disable-http or plain ("")
        const char* hostname;  // --http-hostname, empty: none
        const char* names;     // the certificate's subjectAltName, empty: none, the hostname its common name
        const char* lacking;   // the name the start says it lacks, empty: none said
    } rows[] = {
        { "--no-plain-http", "127.0.0.1", "DNS:localhost", "127.0.0.1" },
        { "--no-plain-http", "ordalis.localhost", "", "ordalis.localhost" },
        { "--no-plain-http", "ordalis.localhost", "DNS:localhost,IP:127.0.0.1", "ordalis.localhost" },
        { "--disable-http", "", "IP:127.0.0.1,IP:::1", "localhost" },
        { "--no-plain-http", "::1", "DNS:localhost,IP:::1", "" },
        { "--no-plain-http", "ordalis.localhost", "DNS:ordalis.localhost", "" },
        { "", "127.0.0.1", "DNS:localhost", "" },
    };
    int certificates = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.option) + " " + row.hostname + " " + row.names);
        const std::string file = documents + "/own" + std::to_string(certificates++) + ".pem";
        int made = -1;
        std::string command = OwnCertificateCommand(file, row.names);
        if (!*row.names) {
            const std::string sans = " -addext 'subjectAltName='", subject = "/CN=localhost";
            command.erase(command.find(sans), sans.size());
            command.replace(command.find(subject), subject.size(), std::string("/CN=") + row.hostname);
        }
        Shell(command, &made);
        ASSERT_EQ(made, 0);
        std::vector<std::string> options = { "--https-cert=" + file };
        if (*row.option) options.push_back(row.option);
        if (*row.hostname) options.push_back(std::string("--http-hostname=") + row.hostname);
        Start(options, nullptr, "ordalis: the log bundle: ");
        const std::string said = "ordalis: warning: the certificate of --https-cert=" + file + " does not name ";
        if (*row.lacking) {
            EXPECT_TRUE(WaitForText(err, said + row.lacking + ", the name of the https addresses: a browser warns at "
                                                              "each of them, and tools that check names (curl) may "
                                                              "refuse them; give one that names " + row.lacking,
                                    pid, 30000))
                << ReadAll(err);
        }
        else {
            EXPECT_TRUE(WaitForText(err, "ordalis: web server on", pid, 30000)) << ReadAll(err);
            EXPECT_EQ(ReadAll(err).find(said), std::string::npos) << ReadAll(err);
        }
        if (!*row.names) {
            // curl takes the common name: what the start says holds for it.
            int status = -1;
            const std::string code = Shell("curl -s -o /dev/null -w '%{http_code}' --cacert '" + file +
                                           "' --connect-to ::127.0.0.1: 'https://" + row.hostname + ":" +
                                           std::to_string(httpsPort) + "/client/start.htm'",
                                           &status);
            EXPECT_EQ(status, 0) << code;
            EXPECT_NE(code, "000");
            EXPECT_EQ(ReadAll(err).find("curl refuses"), std::string::npos) << ReadAll(err);
        }
        StopProgram();
    }
}

// Without plain HTTP listeners (--disable-http) every address the
// terminal gives leads in: the start address and the log bundle's curl line
// are https at the https port (nothing listens at the http port), and the
// line of the web server names no http port.
TEST_F(LogAccessProgram, WithoutPlainHttpListenersEveryAddressGivenIsHttps)
{
    Start({ "--disable-http" });
    ASSERT_TRUE(WaitForText(out, "ordalis: the log bundle: ", pid, 30000)) << ReadAll(out) << ReadAll(err);
    const std::string text = ReadAll(out) + ReadAll(err);
    const std::string https = "https://localhost:" + std::to_string(httpsPort) + "/";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("ordalis: open (\\S+)"))) << text;
    EXPECT_EQ(m[1].str().find(https + "client/open?"), 0u) << text;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("ordalis: the log bundle: (curl -f --digest -u log .*-OJ (\\S+)) "
                                                      "\\(or Download"))) << text;
    const std::string command = m[1].str(), log = m[2].str();
    EXPECT_EQ(log, https + "client/log") << text;
    const std::string file = documents + "/cert" + Year() + ".pem";
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --cacert '" + file + "' " + log), "401") << text;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("service password (\\S+) "))) << text;
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --digest -u 'log:" + m[1].str() + "' --cacert '" + file +
                    "' " + log),
              "200")
        << text;
    // The line's command as printed, from another folder, with the
    // password given where curl asks for it (no terminal: curl reads it
    // from its input).
    const std::string folder = documents + "/download", answer = documents + "/answer";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    Shell("printf '%s\\n' '" + m[1].str() + "' > '" + answer + "'");
    int status = -1;
    const std::string said = Shell("cd '" + folder + "' && setsid " + command + " < '" + answer + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << command << "\n" << said;
    EXPECT_NE(ReadAll(folder + "/log.txt").find("start signaling"), std::string::npos) << command << "\n" << said;
    // The server's line is a log line, on the other stream: it may come
    // after the lines on standard output read above.
    const std::string server = "ordalis: web server on 127.0.0.1 and ::1, https port " + std::to_string(httpsPort) +
                               " (no plain HTTP: --disable-http)";
    EXPECT_TRUE(WaitForText(err, server, pid, 30000)) << ReadAll(err);
    const std::string started = ReadAll(out) + ReadAll(err);
    EXPECT_EQ(started.find("http port"), std::string::npos) << started;
}

}  // namespace
