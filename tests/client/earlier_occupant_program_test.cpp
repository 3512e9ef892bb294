// Another user of this machine held the program's port between two runs,
// or holds another port of the loopback, and left in the person's browser
// (headless chromium on a profile kept across the runs) what a web server
// can leave there: a service worker, cookies. The program then runs again
// on the port, and the person comes in by the ways the terminal names. The
// other user runs as "nobody" (setpriv), with a collector of its own that
// must hear nothing of the new run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/start_code.h"
#include "tests/network/test_ports.h"
#include "tests/test_paths.h"
#include "tests/webserver/server_process.h"

namespace {

using namespace wstest;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char SERVICE_PASSWORD[] = "a-service-password-for-tests";
const char PYTHON[] = "/usr/bin/python3";

bool Have(const char* program) { return !Shell(std::string("command -v ") + program).empty(); }

class EarlierOccupantProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
        if (getuid() != 0 || !Have("setpriv")) GTEST_SKIP() << "another user needs root and setpriv";
        if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
        if (Shell(std::string(PYTHON) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
            GTEST_SKIP() << "python3-websockets is not installed";
        char dir[] = "/tmp/ordalis-occupant-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        work = dir;
        documents = work + "/documents";
        profile = work + "/profile";
        httpPort = testports::LoopbackPort();
        httpsPort = testports::LoopbackPort();
        // The other user's collector, for the whole test.
        collector = OtherUser({ "collect", std::to_string(collectorPort = testports::LoopbackPort()) }, "told.txt");
        ASSERT_TRUE(WaitForPort(collectorPort));
    }
    void TearDown() override
    {
        if (program > 0) Stop(program);
        for (pid_t p : others) Stop(p);
        if (!work.empty()) Shell("rm -rf '" + work + "'");
    }
    // The peer as the other user; what it prints goes to work/OUT, a file
    // of ours it only writes to.
    pid_t OtherUser(const std::vector<std::string>& args, const std::string& out)
    {
        int fd = open((work + "/" + out).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::string> argv = { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PYTHON,
                                          testpaths::Source("/tests/client/earlier_occupant_peer.py") };
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = Spawn(argv, fd, fd);
        close(fd);
        others.push_back(pid);
        return pid;
    }
    void EndOtherUser(pid_t pid)
    {
        Stop(pid);
        for (pid_t& p : others)
            if (p == pid) p = -1;
    }
    // The other user held the port and had the person's browser open a
    // page of it at NAME, which left its worker for the origin (KIND: the
    // peer's "occupy" kind); then it left the port.
    void LeaveWorker(const std::string& name, const std::string& kind = "")
    {
        std::vector<std::string> args = { "occupy", std::to_string(httpPort), std::to_string(collectorPort) };
        if (!kind.empty()) args.push_back(kind);
        pid_t occupant = OtherUser(args, "occupant.txt");
        ASSERT_TRUE(WaitForPort(httpPort));
        const std::string scope = "http://" + name + ":" + std::to_string(httpPort) + "/";
        ASSERT_EQ(Person("register '" + profile + "' " + scope + "client/config.htm"), "registered " + scope + "\n");
        EndOtherUser(occupant);
    }
    // The person's chromium, on the kept profile.
    std::string Person(const std::string& args)
    {
        return Shell("timeout 300 " + std::string(PYTHON) + " " +
                     testpaths::Source("/tests/client/earlier_occupant_peer.py ") + args + " 2>&1");
    }
    void StartProgram(const std::vector<std::string>& extra = {})
    {
        mkdir(documents.c_str(), 0700);
        // Each run's terminal of its own.
        int log = open((documents + "/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        std::vector<std::string> args = { PROGRAM, "--documents=" + documents, "--http=" + std::to_string(httpPort),
                                          "--https=" + std::to_string(httpsPort) };
        args.insert(args.end(), extra.begin(), extra.end());
        program = Spawn(args, log, log);
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        close(log);
        ASSERT_GT(program, 0);
        ASSERT_TRUE(WaitForText(documents + "/out.log", "ordalis: the log bundle: ", program)) << Terminal();
    }
    void StopProgram()
    {
        Stop(program);
        program = -1;
    }
    std::string Terminal() const { return ReadAll(documents + "/out.log"); }
    // What the terminal line beginning with START says after it, to the
    // first blank.
    std::string Named(const std::string& start) const
    {
        std::string terminal = Terminal();
        size_t at = terminal.find(start);
        if (at == std::string::npos) return std::string();
        at += start.size();
        return terminal.substr(at, terminal.find_first_of(" \n", at) - at);
    }
    std::string Told() const { return ReadAll(work + "/told.txt"); }

    std::string work, documents, profile;
    uint16_t httpPort = 0, httpsPort = 0, collectorPort = 0;
    pid_t program = -1, collector = -1;
    std::vector<pid_t> others;
};

// The other user held the port and a tab of an earlier run, reloaded then,
// got its service worker for the port's plain name. The log bundle's
// address the terminal names (which a terminal opens in the browser with a
// click) must not be at an origin that worker reaches: the person is asked
// for the login (at a host drawn for the log) and gets the bundle, and the worker sees nothing of it.
// With HTTPS alone the log is still had over plain HTTP, on that port. With
// a host name every run shares (127.0.0.1, ::1), where the worker was left
// for that name, the address is at a host of the run's own all the same.
TEST_F(EarlierOccupantProgram, TheLogLinesAddressIsBeyondTheOccupantsWorker)
{
    struct Run {
        bool httpsOnly;
        const char* option;  // --http-hostname= (none: the default)
        const char* name;    // as in an address
    } runs[] = {
        { false, nullptr, "localhost" },
        { true, nullptr, "localhost" },
        { false, "127.0.0.1", "127.0.0.1" },
        { false, "::1", "[::1]" },
        { true, "127.0.0.1", "127.0.0.1" },
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(std::string(run.httpsOnly ? "https only, " : "plain http, ") + run.name);
        const std::string port = std::to_string(httpPort);
        ASSERT_NO_FATAL_FAILURE(LeaveWorker(run.name));
        size_t told = Told().size();
        std::vector<std::string> options;
        if (run.httpsOnly) options.push_back("--no-plain-http");
        if (run.option) options.push_back(std::string("--http-hostname=") + run.option);
        ASSERT_NO_FATAL_FAILURE(StartProgram(options));

        std::string address = Named("ordalis: the log bundle: curl -f --digest -u log -OJ ");
        EXPECT_TRUE(std::regex_match(address, std::regex("http://run[0-9a-f]{24}\\.localhost:" + port + "/client/log")))
            << Terminal();
        // Over plain HTTP the same host as the printed start address.
        std::string printed = Named("ordalis: open ");
        if (!run.httpsOnly && !run.option) {
            EXPECT_EQ(address, printed.substr(0, printed.find("/client/")) + "/client/log") << Terminal();
        }
        std::string downloads = work + "/downloads-" + std::to_string(&run - runs);
        mkdir(downloads.c_str(), 0700);
        std::string out = Person("log '" + profile + "' '" + address + "' " + SERVICE_PASSWORD + " '" + downloads + "'");
        // A browser is asked for the login only at a host drawn for the
        // log below the run's own, which no later occupant is asked for.
        EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)asked http://log[0-9a-f]{16}\\." +
                                                      address.substr(sizeof("http://") - 1) + "\n")))
            << out;
        EXPECT_NE(out.find("bundle has the start\n"), std::string::npos) << out;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::string heard = Told().substr(told);
        EXPECT_TRUE(heard.empty()) << heard.substr(0, 600) << "\n" << out;
        StopProgram();
    }
}

// With HTTPS alone, the browser does not trust the program's certificate
// until the person has followed the certificate repair page, which the
// program hands to the system's opener: that page is over plain HTTP, and
// must not be at the plain name of the port, where the other user, having
// held it, left a worker that would show a repair page of its own (one
// that has the person trust a certificate of its choosing).
TEST_F(EarlierOccupantProgram, TheCertificateRepairPageIsBeyondTheOccupantsWorker)
{
    const std::string port = std::to_string(httpPort);
    // The system's opener, first on PATH: it notes the address it is given.
    const std::string bin = work + "/bin", opened = work + "/opened";
    mkdir(bin.c_str(), 0700);
    FILE* f = fopen((bin + "/xdg-open").c_str(), "w");
    ASSERT_TRUE(f);
    fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s'\n", opened.c_str());
    fclose(f);
    chmod((bin + "/xdg-open").c_str(), 0700);
    // A host name of the person's every run shares (an address of the
    // loopback) as well as the default one: the repair page is at a host
    // of the run's own all the same.
    const struct {
        const char* option;  // --http-hostname= (none: the default)
        const char* name;    // as in an address
    } hosts[] = { { nullptr, "localhost" }, { "127.0.0.1", "127.0.0.1" }, { "::1", "[::1]" } };
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.name);
        ASSERT_NO_FATAL_FAILURE(LeaveWorker(h.name));
        unlink(opened.c_str());
        std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (bin + ":" + path).c_str(), 1);
        std::vector<std::string> options = { "--no-plain-http" };
        if (h.option) options.push_back(std::string("--http-hostname=") + h.option);
        StartProgram(options);
        setenv("PATH", path.c_str(), 1);
        ASSERT_GT(program, 0);

        std::string asked = Shell("timeout 120 " + std::string(PYTHON) + " " +
                                  testpaths::Source("/tests/client/client_peer.py") + " fixcert ws://127.0.0.1:" +
                                  port + "/client/websocket " + SERVICE_PASSWORD + " 2>&1");
        ASSERT_EQ(asked, "login True\nhandled after\n");
        std::string address;
        for (int waited = 0; waited < 20000 && address.empty(); waited += 50) {
            address = ReadAll(opened);
            if (address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!address.empty()) address.pop_back();
        EXPECT_TRUE(std::regex_match(address, std::regex("http://run[0-9a-f]{24}\\.localhost:" + port +
                                                         "/client/fixcert\\.htm")))
            << address;
        size_t told = Told().size();
        std::string out = Person("visit '" + profile + "' '" + address + "'");
        EXPECT_NE(out.find("fixcert.js"), std::string::npos) << out;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::string heard = Told().substr(told);
        EXPECT_TRUE(heard.empty()) << heard.substr(0, 600) << "\n" << out;
        StopProgram();
    }
}

// Cookies are the host's, not the port's: the other user's server on
// another port gets pages of its at several names of the loopback opened
// in the person's browser (a link, a frame), which set cookies for every
// path, host-only and for the whole of localhost, by the answer and by
// script; the run's own host is one nobody can name in advance (a guess at
// one is among them). None of them reaches the start page of the next run,
// whichever way the person comes in.
TEST_F(EarlierOccupantProgram, NoCookieOfAnotherPortOrNameReachesTheRunsHost)
{
    const uint16_t other = testports::LoopbackPort();
    const std::string port = std::to_string(other);
    OtherUser({ "cookies", port }, "cookies.txt");
    ASSERT_TRUE(WaitForPort(other));
    std::string planted = Person("plant '" + profile + "' http://localhost:" + port + "/ http://127.0.0.1:" + port +
                                 "/ http://x.localhost:" + port + "/ http://run0123456789abcdef01234567.localhost:" +
                                 port + "/");
    size_t count = 0;
    for (size_t at = 0; (at = planted.find("planted ", at)) != std::string::npos; at++) count++;
    EXPECT_EQ(count, 4u) << planted;
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    struct Way {
        const char* what;
        std::string address;
    } ways[] = {
        { "the printed address", Named("ordalis: open ") },
        { "the start page file", Named("ordalis: or open file://") },
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.what);
        ASSERT_FALSE(w.address.empty()) << Terminal();
        std::string out = Person("open '" + profile + "' '" + w.address + "'");
        EXPECT_NE(out.find("start form\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("cookie "), std::string::npos) << out;
    }
    // The run's host is no secret once the run is on (a browser's command
    // line shows it to every user): the other user, having read it, has
    // the person's browser open a page of its at that host on its own port,
    // which sets more cookies there than a server takes in a header. Both
    // ways in still lead in.
    std::string printed = Named("ordalis: open ");
    std::string host = printed.substr(7, printed.rfind(':') - 7);
    planted = Person("plant '" + profile + "' http://" + host + ":" + port + "/bomb");
    ASSERT_NE(planted.find("planted "), std::string::npos) << planted;
    for (const Way& w : ways) {
        SCOPED_TRACE(std::string(w.what) + ", cookies at the run's host");
        planted = Person("plant '" + profile + "' http://" + host + ":" + port + "/bomb");
        std::string out = Person("open '" + profile + "' '" + w.address + "'");
        EXPECT_NE(out.find("start form\n"), std::string::npos) << out;
    }
}

// The person gave the web server a host name of their own: a plain name of
// the loopback (127.0.0.1, ::1) or one below localhost. The other user held
// the port and had the person's browser open a page of it at that name,
// which left a worker for the origin that keeps itself: it takes the
// unregistering out of the printed address's pages and lets the browser
// fetch every other navigation itself, so that the way on looks like the
// tab's own and the worker sees the address the browser is sent on to. By
// either way in the terminal names, no worker sees a start code or the
// credential it trades for: below localhost the run has a host of its own
// below the name, as with the default one; at an address of the loopback,
// which every run shares, the terminal names no address, only the start
// page file, which clears the worker before it sends the code.
TEST_F(EarlierOccupantProgram, NoWorkerOfTheOccupantSeesACodeAtAnyHostName)
{
    const std::string port = std::to_string(httpPort);
    struct Host {
        const char* option;  // --http-hostname= (none: the default)
        const char* name;    // as in an address
        bool fresh;          // a host of the run's own below it
        bool worker = true;  // one can be left there (a browser's secure context)
    } hosts[] = {
        { nullptr, "localhost", true },
        { "127.0.0.1", "127.0.0.1", false },
        { "::1", "[::1]", false },
        // An IP literal in another form than the browser's: the addresses
        // are in the browser's, or the program takes none of its requests
        // for the pages' host and neither way leads in. An IPv4 address in
        // IPv6 form is no secure context to a browser: the addresses are at
        // the IPv4 one.
        { "0:0:0:0:0:0:0:1", "[::1]", false },
        { "::ffff:127.0.0.1", "127.0.0.1", false, false },
        { "ordalis.localhost", "ordalis.localhost", true },
    };
    struct Way {
        const char* what;
        const char* line;  // the terminal line that names it
    } ways[] = {
        { "the printed address", "ordalis: open " },
        { "the start page file", "ordalis: or open file://" },
    };
    for (const Host& h : hosts) {
        for (const Way& w : ways) {
            SCOPED_TRACE(std::string(h.name) + ", " + w.what);
            if (h.worker) {
                ASSERT_NO_FATAL_FAILURE(LeaveWorker(h.name, "strip"));
            }
            size_t told = Told().size();
            if (h.option) ASSERT_NO_FATAL_FAILURE(StartProgram({ std::string("--http-hostname=") + h.option }));
            else ASSERT_NO_FATAL_FAILURE(StartProgram());
            std::string name = std::regex_replace(h.name, std::regex("[.\\[\\]]"), "\\$&") + ":" + port;
            std::string printed = Named("ordalis: open ");
            if (h.fresh)
                EXPECT_TRUE(std::regex_match(printed, std::regex("http://run[0-9a-f]{24}\\." + name +
                                                                 "/client/open\\?[0-9a-f]{32}")))
                    << Terminal();
            else {
                EXPECT_TRUE(printed.empty() && Terminal().find(std::string("ordalis: no start address to open at ") +
                                                               h.name + ":" + port + ": ") != std::string::npos)
                    << Terminal();
                // The address it would name there leads nowhere: the tab's
                // visit and its way on a moment later (a worker's, as the
                // browser marks them) are refused without a code.
                std::string page = ReadAll(documents + "/start.html");
                std::smatch m;
                ASSERT_TRUE(std::regex_search(page, m, std::regex("startCode=([0-9a-f]{32})"))) << page;
                const std::string open = std::string("curl -sg -D - -H 'Sec-Fetch-Mode: navigate' ") +
                                         "-H 'Sec-Fetch-Dest: document' 'http://" + h.name + ":" + port +
                                         "/client/open?" + StartCode::OpenIdOf(m[1].str());
                for (const char* step : { "", "&go" }) {
                    std::string answer = Shell(open + step + "' 2>&1");
                    EXPECT_EQ(answer.find("HTTP/1.1 403 "), 0u) << step << "\n" << answer;
                    EXPECT_EQ(answer.find("startCode"), std::string::npos) << step << "\n" << answer;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                }
            }

            std::string address = Named(w.line);
            if (!address.empty()) {
                std::string out = Person("open '" + profile + "' '" + address + "'");
                EXPECT_NE(out.find("start form\n"), std::string::npos) << out << Terminal();
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::string heard = Told().substr(told);
            EXPECT_EQ(heard.find("startCode"), std::string::npos) << heard.substr(0, 2000);
            EXPECT_EQ(heard.find("/client/startcode"), std::string::npos) << heard.substr(0, 2000);
            StopProgram();
        }
    }
}

// The other user held the port and had the person's browser open a page
// of it at the name the person then gives the program (as an address
// writes it), which filled the browser's HTTP cache with its own copies of
// every script and style sheet the start page loads (answered for a year,
// telling its collector the page's address and the credential the page
// holds) and registered its worker. By every way in the terminal names at
// that name (the start page file, and the printed address where there is
// one), the start page is logged in, and the collector learns neither the
// code nor the credential, nor runs a script of the other user's in it: the
// way in cleared the worker, the cache and the cookies of the start page's
// own origin, whichever form the name was given in.
TEST_F(EarlierOccupantProgram, NoCachedScriptOrWorkerOfTheOccupantRunsInTheStartPageAtAnyHostName)
{
    const std::string port = std::to_string(httpPort);
    const std::string peer = "timeout 300 " + std::string(PYTHON) + " " +
                             testpaths::Source("/tests/client/worker_attack_peer.py") + " ";
    // The longest name taken: the run's own host below it is as long as a
    // browser resolves.
    const std::string longest = std::string(61, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + "." +
                                std::string(25, 'e') + ".localhost";
    const struct {
        const char* option;    // --http-hostname= (none: the default)
        const char* occupied;  // where the other user's page was, as an address writes it
        bool worker;           // a worker can be left there (a browser's secure context)
    } hosts[] = {
        { nullptr, "localhost", true },
        { "127.0.0.1", "127.0.0.1", true },
        // The run writes it as 127.0.0.1: the other user's page is at the
        // address as the browser writes it.
        { "127.1", "127.0.0.1", true },
        { "0x7f.1", "127.0.0.1", true },
        { "2130706433", "127.0.0.1", true },
        { "::1", "[::1]", true },
        { "[::1]", "[::1]", true },
        { "[0:0::0001]", "[::1]", true },
        { "LOCALHOST.", "localhost", true },
        { "localhost.", "localhost.", true },
        { "ordalis.localhost.", "ordalis.localhost.", true },
        { "ordalis.localhost", "ordalis.localhost", true },
        { longest.c_str(), longest.c_str(), true },
        // Not a secure context: no worker, but the cache is filled.
        { "::ffff:127.0.0.1", "[::ffff:7f00:1]", false },
    };
    for (const auto& h : hosts) {
        for (const char* way : { "ordalis: open ", "ordalis: or open file://" }) {
            SCOPED_TRACE(std::string(h.occupied) + ", " + way);
            const std::string collector = std::to_string(testports::LoopbackPort());
            // The other user's page is set up once more when the browser
            // was too slow to come up for it (a busy machine): that is the
            // attacker's setup, not the program under test.
            const char* expected = h.worker ? "registered http://" : "refused ";
            std::string installed;
            for (int attempt = 0; attempt < 2 && installed.find(expected) != 0; attempt++)
                installed = Shell(peer + "occupant " + port + " '" + profile + "' " + collector + " '" +
                                  h.occupied + "' 2>&1");
            EXPECT_EQ(installed.find(expected), 0u) << installed;
            if (h.option) ASSERT_NO_FATAL_FAILURE(StartProgram({ std::string("--http-hostname=") + h.option }));
            else ASSERT_NO_FATAL_FAILURE(StartProgram());
            std::string address = Named(way);
            std::string start = ReadAll(documents + "/start.html");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(start, m, std::regex("startCode=([0-9a-f]{32})"))) << start;
            const std::string code = m[1].str();
            if (!address.empty()) {
                std::string out = Shell(peer + "open " + port + " '" + profile + "' " + collector + " '" + address +
                                        "' 2>&1");
                ASSERT_TRUE(std::regex_search(out, m, std::regex("start (\\S+)\ncredential (\\S+)\n"))) << out;
                EXPECT_EQ(m[1].str(), "form") << out;
                const std::string credential = m[2].str();
                EXPECT_NE(credential, "-") << out;
                // The credential only where the tab said it, the code nowhere.
                EXPECT_EQ(out.find(credential, m.position(2) + credential.size()), std::string::npos) << out;
                EXPECT_EQ(out.find(code), std::string::npos) << out;
                for (const char* said : { "startCode=", "/client/startcode", "/client/start.htm", "told cached" })
                    EXPECT_EQ(out.find(said), std::string::npos) << said << "\n" << out;
            }
            else {
                // Only the start page file leads in at a name every run
                // shares; the terminal says so.
                EXPECT_NE(Terminal().find("ordalis: no start address to open at "), std::string::npos) << Terminal();
            }
            StopProgram();
        }
    }
}

// The person's tab stayed on the start page of a run when the program
// stopped, in a browser that kept running (or was started again on the
// same profile before the next run). The other user took the port and
// the tab was reloaded: the other user's page in the start page's place
// filled the browser's cache, for a year, at every address of the client's
// scripts, style sheets and pages it could name from the tab's address
// (each loaded by the page and fetched again past the cache), with copies
// that tell its collector the credential of the tab they run in; it set
// cookies for every path of the host, more than a server takes in a
// request, and registered its worker. Then it left the port. The next run,
// at the same name given in any of its forms, is opened by its start page
// file in that browser, then the settings page as the start page names
// it: both are logged in, no copy of the other user's runs in them, and
// no cookie of the other user's is left for the run's pages; also in a
// browser that does not drop the origin's cache and cookies on the start
// page file's order.
TEST_F(EarlierOccupantProgram, NothingTheOccupantLeftAtAReloadedStartPageReachesTheNextRunsPages)
{
    const std::string port = std::to_string(httpPort);
    const struct {
        const char* option;  // --http-hostname= (none: the default)
        // The peer's way between the runs: the browser kept running, the
        // person's tab the occupant's page was in going on ("");
        // "restart": started again on the profile; "tab": the occupant's
        // page left open in its tab, the person going on in a new one;
        // "keeps": the browser drops the worker on the sweep's order but
        // keeps the cache and the cookies (as chromium did at [::1]).
        const char* how;
    } rows[] = {
        { nullptr, "" },
        { "127.0.0.1", "" },
        { "::1", "" },
        { "[::1]", "" },
        { "::0:1", "" },
        { "0:0:0:0:0:0:0:1", "" },
        { "ordalis.localhost", "" },
        { nullptr, "restart" },
        { "127.0.0.1", "restart" },
        { "::1", "restart" },
        { "::1", "tab" },
        { nullptr, "keeps" },
        { "127.0.0.1", "tab-keeps" },
        { "::1", "keeps" },
        { "[::1]", "restart-keeps" },
        { "0:0:0:0:0:0:0:1", "keeps" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.option ? row.option : "localhost") + ", " + (*row.how ? row.how : "kept"));
        std::vector<std::string> options;
        if (row.option) options.push_back(std::string("--http-hostname=") + row.option);
        const std::string kept = profile + "-" + std::to_string(&row - rows);
        const std::string out = work + "/reloaded-" + std::to_string(&row - rows) + ".txt";
        ASSERT_NO_FATAL_FAILURE(StartProgram(options));
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = { PYTHON, testpaths::Source("/tests/client/worker_attack_peer.py"),
                                          "reloaded", port, kept, std::to_string(testports::LoopbackPort()),
                                          documents + "/start.html" };
        if (*row.how) args.push_back(row.how);
        pid_t peer = Spawn(args, fd, fd);
        close(fd);
        ASSERT_GT(peer, 0);
        others.push_back(peer);
        ASSERT_TRUE(WaitForText(out, "a opened\n", -1, 120000)) << ReadAll(out);
        StopProgram();
        // The next run writes the file anew.
        unlink((documents + "/start.html").c_str());
        ASSERT_TRUE(WaitForText(out, "released\n", -1, 120000)) << ReadAll(out);
        ASSERT_NO_FATAL_FAILURE(StartProgram(options));
        const std::string file = ReadAll(documents + "/start.html");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(file, m, std::regex("startCode=([0-9a-f]{32})"))) << file;
        const std::string code = m[1].str();
        if (WaitFor(peer, 300000) == -1) Stop(peer, SIGKILL);
        EndOtherUser(peer);
        const std::string said = ReadAll(out);
        EXPECT_NE(said.find("a start form\n"), std::string::npos) << said;
        EXPECT_NE(said.find("\nregistered http://"), std::string::npos) << said;
        ASSERT_TRUE(std::regex_search(said, m, std::regex("\nstart (\\S+)\ncredential (\\S+)\n"))) << said;
        EXPECT_EQ(m[1].str(), "form") << said;
        const std::string credential = m[2].str();
        EXPECT_NE(credential, "-") << said;
        // The credential only where the tab said it, the code nowhere.
        EXPECT_EQ(said.find(credential, m.position(2) + credential.size()), std::string::npos) << said;
        EXPECT_EQ(said.find(code), std::string::npos) << said;
        EXPECT_NE(said.find("\nsettings connected\n"), std::string::npos) << said;
        for (const char* left : { "told cached", "cookie ", "startCode=", "/client/startcode" })
            EXPECT_EQ(said.find(left), std::string::npos) << left << "\n" << said;
        StopProgram();
    }
}

}  // namespace
