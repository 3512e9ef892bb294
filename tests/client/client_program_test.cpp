// The client as a person meets it: the program started with a known service
// password on its own ports, its start address and log, the "/client"
// sessions of a settings page (python3-websockets), the log download
// (curl with Digest), the compiled-in pages and the certificate.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appservice/login_guard.h"
#include "tests/network/test_ports.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"
#include "tests/test_certificates.h"

namespace {

using namespace wstest;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char SERVICE_PASSWORD[] = "a-service-password-for-tests";
const char PYTHON[] = "/usr/bin/python3";

bool HaveWebsockets()
{
    return Shell(std::string(PYTHON) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') != std::string::npos;
}

bool Have(const char* program) { return !Shell(std::string("command -v ") + program).empty(); }

// What a test whose browser tab meets the stand-in PBX needs and this
// machine lacks: empty when chromium, openssl and python3-websockets are
// there.
std::string MissingForATab()
{
    if (!Have("chromium")) return "chromium is not installed";
    if (!Have("openssl")) return "openssl is not installed";
    if (!HaveWebsockets()) return "python3-websockets is not installed";
    return "";
}

// Empty, or why the peers cannot run a server of another local user (the
// user nobody, uid 65534, as the peers take it with setpriv).
std::string WhyNoOtherUser()
{
    if (getuid() != 0) return "another local user's server needs root (setpriv to uid 65534)";
    if (!Have("setpriv")) return "another local user's server needs setpriv (util-linux)";
    std::string ran = Shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(PYTHON) +
                            " -c 'print(1)' 2>&1");
    if (ran != "1\n") return "the user nobody (uid 65534) cannot run " + std::string(PYTHON) + ": " + ran;
    return "";
}

std::string Year()
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    return std::to_string(utc.tm_year + 1900);
}

// A config.json the program cannot wholly use, then as the person mends it.
struct MendRow {
    const char* name;
    std::string text;     // config.json, then as the person mends it
    std::string mended;
    std::string said;     // after "ordalis: FILE: "
    std::string alsoSaid; // another line, FILE its path, or ""
    std::string read;     // in config.json once it is mended and written again
};

const char KEPT_UNTIL_MENDED[] = "; the file is kept as it is until it is mended";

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
    void Start(const std::vector<std::string>& extra = {})
    {
        // A log of each run's own, so that a restart waits for its own lines.
        logPath = documents + "/out" + std::to_string(runs++) + ".log";
        if (!keepPorts) {
            httpPort = testports::LoopbackPort();
            httpsPort = testports::LoopbackPort();
        }
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        std::vector<std::string> args = { PROGRAM, "--documents=" + documents, "--http=" + std::to_string(httpPort),
                                          "--https=" + std::to_string(httpsPort) };
        args.insert(args.end(), extra.begin(), extra.end());
        pid = Spawn(args, log, log);
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        close(log);
        ASSERT_GT(pid, 0);
        // The address is printed once the client is ready ("client ready" in
        // the trace; the terminal keeps to the person's lines), the log's
        // last, also at a host name where no address is printed.
        ASSERT_TRUE(WaitForLog("ordalis: the log bundle: ")) << Log();
    }
    // client_peer.py COMMAND on the settings websocket with the service
    // password, then ARGS; its output with its errors.
    std::string Peer(const std::string& command, const std::string& args = "")
    {
        std::string url = "ws://127.0.0.1:" + std::to_string(httpPort) + "/client/websocket";
        return Shell("timeout 120 " + std::string(PYTHON) + " " + testpaths::Source("/tests/client/client_peer.py ") +
                     command + " " + url + " " + SERVICE_PASSWORD + (args.empty() ? "" : " " + args) + " 2>&1");
    }
    // Starts again with a program of the test's (SCRIPT, a shell script)
    // first on PATH under NAME, in documents/bin.
    void StartWithOnPath(const std::string& name, const std::string& script)
    {
        std::string bin = documents + "/bin";
        mkdir(bin.c_str(), 0700);
        FILE* f = fopen((bin + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(script.c_str(), f);
        fclose(f);
        chmod((bin + "/" + name).c_str(), 0700);
        std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (bin + ":" + path).c_str(), 1);
        // The new start's lines only.
        unlink(logPath.c_str());
        Start();
        setenv("PATH", path.c_str(), 1);
    }
    void TearDown() override
    {
        if (pid > 0) Stop(pid);
        for (const std::string& d : earlierDocuments) Shell("rm -rf '" + d + "'");
        if (!documents.empty()) Shell("rm -rf '" + documents + "'");
    }
    // The next start on the same ports with a state folder of its own.
    void StartAfreshOnTheSamePorts(const std::string& folder = std::string())
    {
        if (pid > 0) {
            ASSERT_NE(Terminate(), -1);
        }
        char dir[] = "/tmp/ordalis-client-XXXXXX";
        if (folder.empty()) {
            ASSERT_TRUE(mkdtemp(dir));
        }
        earlierDocuments.push_back(documents);
        documents = folder.empty() ? std::string(dir) : folder;
        keepPorts = true;
        Start();
        keepPorts = false;
    }
    int Terminate()
    {
        kill(pid, SIGTERM);
        int status = WaitFor(pid, 5000);
        if (status != -1) pid = -1;
        return status;
    }
    std::string Log() const { return ReadAll(logPath); }
    // A state folder of the test's own, removed at the end.
    std::string NewFolder()
    {
        char dir[] = "/tmp/ordalis-client-XXXXXX";
        if (!mkdtemp(dir)) return std::string();
        earlierDocuments.push_back(dir);
        return dir;
    }
    // Writes text to path, owner-only, as a person's editor leaves it.
    static void WriteFile(const std::string& path, const std::string& text)
    {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        chmod(path.c_str(), 0600);
    }
    // The trace once it holds text: the start address goes to the terminal
    // at once, while the loop drains the lines before it into the trace file
    // on its next turn.
    std::string TraceWith(const std::string& text, int ms = 30000) const
    {
        std::string trace = ReadAll(documents + "/trace.txt");
        for (int waited = 0; waited < ms && trace.find(text) == std::string::npos; waited += 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            trace = ReadAll(documents + "/trace.txt");
        }
        return trace;
    }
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
    // "/client/FOLDER/": where this run serves its pages and what they
    // load, as the redirect of a page named without it says.
    std::string PageFolder() const
    {
        std::string headers = Shell("curl -s -D - -o /dev/null " + Http("/client/start.htm"));
        std::smatch m;
        if (!std::regex_search(headers, m, std::regex("\r\nLocation: \\./([0-9]{32})/start\\.htm\r\n")))
            return "/client/none/";
        return "/client/" + m[1].str() + "/";
    }
    // The address the last start printed.
    // The start address with this run's current code, as the start page
    // file holds it (the printed address names the run, not a code).
    std::string StartAddress() const
    {
        std::string file = StartPageFile();
        std::smatch m;
        std::string page = file.empty() ? std::string() : ReadAll(file);
        if (!std::regex_search(page, m, std::regex("<a id=\"start\" hidden href=\"([^\"]*)\""))) return std::string();
        std::string address = m[1].str();
        for (size_t at; (at = address.find("&amp;")) != std::string::npos;) address.replace(at, 5, "&");
        return address;
    }
    // The address the terminal's first line names.
    std::string PrintedAddress() const
    {
        std::string log = Log();
        size_t at = log.rfind(START_LINE);
        if (at == std::string::npos) return std::string();
        at += sizeof(START_LINE) - 1;
        return log.substr(at, log.find('\n', at) - at);
    }
    static constexpr char START_LINE[] = "ordalis: open ";
    // This run's browser credential, traded for the last start's code as
    // the client's own page does; empty when the trade fails.
    std::string RunCredentialOfPage() const
    {
        std::string start = StartAddress();
        size_t at = start.find("&startCode=");
        if (at == std::string::npos) return std::string();
        std::string code = start.substr(at + 11, start.find('&', at + 11) - at - 11);
        // As the start page does, from the run's own origin.
        std::string origin = start.substr(0, start.find("/client/"));
        std::string answer = Shell("curl -s -f -X POST --data-binary " + code + " -H 'Origin: " + origin + "' " +
                                   origin + "/client/startcode 2>&1");
        return answer.size() == 32 ? answer : std::string();
    }
    // The start page file the last start printed beside the address.
    std::string StartPageFile() const
    {
        std::smatch m;
        std::string log = Log();
        return std::regex_search(log, m, std::regex("ordalis: or open file://([^ \\n]*) ")) ? m[1].str() : "";
    }

    // The app proxy reaches PBXs over TLS: the stand-in PBX of the browser
    // peers gets a certificate for localhost and 127.0.0.1 (documents/srv.pem
    // and srv.key) from a test CA that the program is started again to trust.
    void StartTrustingTheStandInPbx(const std::vector<std::string>& extra = {})
    {
        int st = -1;
        Shell("cd '" + documents + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
              "-subj /CN=ordalis-test-ca 2>/dev/null && "
              "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null && "
              "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
              "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
              "-extfile ext.cnf 2>/dev/null",
              &st);
        ASSERT_EQ(st, 0);
        // How this first run ends is the stop tests' business.
        Stop(pid);
        pid = -1;
        setenv("SSL_CERT_FILE", (documents + "/ca.pem").c_str(), 1);
        Start(extra);
        unsetenv("SSL_CERT_FILE");
    }

    // The program started for a stand-in PBX on a port of its own, whose
    // guessing page (through the app proxy at the run's own address) a
    // worker_attack_peer.py way then opens in the person's browser.
    // With options, the run's own address is own (the printed one
    // otherwise, below localhost over plain HTTP).
    void StartBesideAGuessingPage(const std::vector<std::string>& options = {}, const std::string& own = "")
    {
        guessPbxPort = testports::LoopbackPort();
        guessPbx = "localhost:" + std::to_string(guessPbxPort);
        std::vector<std::string> extra = options;
        extra.push_back("--server=" + guessPbx);
        ASSERT_NO_FATAL_FAILURE(StartTrustingTheStandInPbx(extra));
        guessStartFile = StartPageFile();
        ASSERT_FALSE(guessStartFile.empty()) << Log();
        if (!own.empty()) {
            guessOwn = own;
            return;
        }
        const std::string printed = PrintedAddress();
        guessOwn = printed.substr(0, printed.find("/client/"));
        ASSERT_NE(guessOwn.find(".localhost:" + std::to_string(httpPort)), std::string::npos) << printed;
    }

    // worker_attack_peer.py's way ("guessed", "beside") with its last
    // argument, on a profile of its own; what it printed.
    std::string BesideAGuessingPage(const std::string& way, const std::string& last)
    {
        std::string profile = documents + "/" + way + "-profile-" + std::to_string(guessProfiles++);
        return Shell("timeout 400 " + std::string(PYTHON) + " " +
                     testpaths::Source("/tests/client/worker_attack_peer.py") + " " + way + " '" + profile + "' '" +
                     guessOwn + "/appproxy/ext/" + guessPbx + "/SW/guess.htm' '" + guessStartFile + "' " + guessOwn +
                     " " + SERVICE_PASSWORD + " " + std::to_string(guessPbxPort) + " '" + documents + "' " + last +
                     " 2>&1");
    }
    uint16_t guessPbxPort = 0;
    std::string guessPbx, guessOwn, guessStartFile;
    int guessProfiles = 0;

    // stop_peer.py: the start address, then page in a tab while the
    // program is stopped and another takes its port; what it printed.
    std::string StopWithATabOn(const std::string& page)
    {
        std::string out = Shell("timeout 300 " + std::string(PYTHON) + " " +
                                testpaths::Source("/tests/client/stop_peer.py ") + std::to_string(httpPort) + " " +
                                std::to_string(pid) + " '" + StartAddress() + "' " + page + " 2>&1");
        if (WaitFor(pid, 30000) != -1) pid = -1;
        return out;
    }

    // Runs the program on the row's config.json: what is wrong is said
    // once, and the file is kept byte for byte while a change made meanwhile
    // waits in the copy. Once the person mends it, the next start takes the
    // mended file and the change alike.
    // meanwhile: also in the copy while the file is kept (a setting the
    // program took from the file it keeps), or "".
    void KeepsUntilMended(const MendRow& row, const std::string& meanwhile = std::string())
    {
        SCOPED_TRACE(row.name);
        const std::string kept = KEPT_UNTIL_MENDED;
        std::string folder = NewFolder();
        std::string file = folder + "/config.json";
        WriteFile(file, row.text);
        StartAfreshOnTheSamePorts(folder);
        for (std::string said : { "ordalis: " + file + ": " + row.said + kept + "\n", row.alsoSaid }) {
            if (said.empty()) continue;
            for (size_t at = said.find("FILE"); at != std::string::npos; at = said.find("FILE")) said.replace(at, 4, file);
            EXPECT_TRUE(WaitForLog(said, 15000)) << said << "\n---\n" << Log();
        }
        EXPECT_EQ(CountOf(Log(), kept), 1) << Log();
        // A change on the settings page, and the stop: the file stays as
        // the person wrote it.
        EXPECT_EQ(Peer("set", "hideFromNativeCallList true"), "login True\nhideFromNativeCallList true\n");
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(ReadAll(file), row.text) << "config.json was written over";
        if (!meanwhile.empty()) {
            const std::string copy = ReadAll(folder + "/config_.json");
            EXPECT_NE(copy.find(meanwhile), std::string::npos) << copy;
        }

        // Mended, it is read, and the change made meanwhile is taken.
        WriteFile(file, row.mended);
        StartAfreshOnTheSamePorts(folder);
        EXPECT_EQ(Peer("set", "ringInHeadset true"), "login True\nringInHeadset true\n");
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(Log().find(kept), std::string::npos) << Log();
        std::string now = ReadAll(file);
        EXPECT_NE(now.find(row.read), std::string::npos) << now;
        EXPECT_NE(now.find("\"hideFromNativeCallList\":{\"set\":true,\"force\":false,\"value\":true}"),
                  std::string::npos)
            << now;
    }

    std::string documents;
    std::vector<std::string> earlierDocuments;
    bool keepPorts = false;
    std::string logPath;
    unsigned runs = 0;
    uint16_t httpPort = 0, httpsPort = 0;
    pid_t pid = -1;
    // Runs the settings page peer in mode across a restart of the program at a
    // name every run shares (127.0.0.1), the browser kept open: the peer opens
    // the page of the first run, waits, and goes on once the next run is up.
    // Answers what the peer said, or "" with the failure recorded.
    std::string SettingsPeerAcrossARestart(const std::string& mode)
    {
        if (Terminate() == -1) {
            ADD_FAILURE() << "the program did not stop";
            return "";
        }
        Start({ "--http-hostname=127.0.0.1" });
        const std::string output = documents + "/" + mode + ".out", go = documents + "/" + mode + ".go";
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            ADD_FAILURE() << "cannot write " << output;
            return "";
        }
        pid_t peer = Spawn({ "timeout", "400", PYTHON, testpaths::Source("/tests/client/settings_again_peer.py"),
                             documents + "/" + mode + "-profile", "file://" + StartPageFile(),
                             documents + "/config.json", mode, go },
                           fd, fd);
        close(fd);
        if (peer <= 0) {
            ADD_FAILURE() << "the peer did not start";
            return "";
        }
        const bool waiting = WaitForText(output, "\nwaiting\n", peer, 200000);
        const bool stopped = Terminate() != -1;
        keepPorts = true;
        Start({ "--http-hostname=127.0.0.1" });
        keepPorts = false;
        WriteFile(go, "");
        const int status = WaitFor(peer, 400000);
        const std::string out = ReadAll(output);
        if (!waiting || !stopped || status == -1) {
            ADD_FAILURE() << (!waiting   ? "the peer did not open the first run's page"
                              : !stopped ? "the program did not stop"
                                         : "the peer did not finish")
                          << "\n"
                          << out;
            return "";
        }
        return out;
    }
};

TEST_F(ClientProgram, PrintsTheStartAddressAndLogsTheStartInOrder)
{
    std::string log = Log();
    std::string port = std::to_string(httpPort);
    // The terminal names the run; the start page file holds the start
    // address with its code.
    // Each run on a host of its own below "localhost", which nothing was
    // served from before.
    std::smatch host;
    // (First in the log, or after lines of the other stream: which of the
    // two the terminal shows first is the scheduler's choice.)
    ASSERT_TRUE(std::regex_search(log, host, std::regex("(?:^|\n)ordalis: open http://(run[0-9a-f]{24}\\.localhost):" +
                                                        port + "/client/open\\?[0-9a-f]{32}\n"))) << log;
    std::string expected = "http://" + host[1].str() + ":" + port +
                           "/client/start.htm?launcherVersion=16r1&launcherBuild=1611009&proxy=http%3A%2F%2F" +
                           host[1].str() + "%3A" + port + "%2Fappproxy%2Fext%2F&apirelay=ws%3A%2F%2F" + host[1].str() +
                           "%3A" + port +
                           "%2Fapirelay%2Fclient&startCode=";
    std::string start = StartAddress();
    ASSERT_EQ(start.find(expected), 0u) << start;
    std::string code = start.substr(expected.size());
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}"))) << code;
    // The steps are in the trace, in order.
    std::string trace = TraceWith("client ready");
    size_t at = 0;
    for (const char* step : { "start browser", "start webserver", "start client", "start appproxy", "start apirelay",
                              "start launcherapi", "start signaling", "set url: ", "client ready" }) {
        size_t next = trace.find(step, at);
        EXPECT_NE(next, std::string::npos) << step << " after position " << at << "\n" << trace;
        if (next != std::string::npos) at = next;
    }
    // The lasting password reaches neither the terminal nor the log; the
    // one-time code is in the start page file only, out of the terminal's
    // lines and the trace file.
    EXPECT_EQ(log.find(SERVICE_PASSWORD), std::string::npos) << log;
    EXPECT_EQ(log.find("servicePwd"), std::string::npos) << log;
    EXPECT_EQ(log.find(code), std::string::npos) << log;
    EXPECT_NE(trace.find("start signaling"), std::string::npos);
    EXPECT_EQ(trace.find(SERVICE_PASSWORD), std::string::npos);
    EXPECT_EQ(trace.find(code), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((documents + "/trace.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int status = Terminate();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Log();
}

// HEAD at each of the program's fixed addresses is answered as GET there:
// the same status and fields, the page's length among them. Tools ask
// with HEAD whether an address holds. Before, HEAD at
// "/favicon.ico" answered 404 where GET answered 204.
TEST_F(ClientProgram, HeadIsAnsweredAsGetAtEachFixedAddress)
{
    const std::string folder = PageFolder();
    ASSERT_NE(folder, "/client/none/");
    // The fields an answer of ours is told by, beside its status line.
    auto fields = [](const std::string& head) {
        std::string kept = head.substr(0, head.find("\r\n"));
        for (const char* name : { "Content-Length", "Content-Type", "Location", "Cache-Control", "ETag" }) {
            std::smatch m;
            if (std::regex_search(head, m, std::regex(std::string("\r\n") + name + ": ([^\r]*)\r\n",
                                                      std::regex::icase)))
                kept += std::string("\n") + name + ": " + m[1].str();
        }
        return kept;
    };
    for (const std::string& path : { std::string("/"), std::string("/favicon.ico"), std::string("/client/start.htm"),
                                     folder + "start.htm", folder + "config.htm", folder + "trusted.htm",
                                     folder + "config.js", std::string("/nobody/here") }) {
        SCOPED_TRACE(path);
        const std::string get = Shell("curl -s -D - -o /dev/null --max-time 20 '" + Http(path) + "'");
        const std::string head = Shell("curl -s -I --max-time 20 '" + Http(path) + "'");
        ASSERT_NE(get.find("\r\n\r\n"), std::string::npos) << get;
        EXPECT_EQ(fields(head), fields(get)) << head << "\n" << get;
    }
}

// The start page's exchange as any program can make it: the printed code is
// answered once, from the client's own origin only, with a credential of
// this run, never the lasting service password. The credential opens every
// way in that the service password opens (the lasting password still does,
// for the person's log download); the launcher's model hands web apps that
// credential; once the program stopped it opens nothing, and the next start
// prints a new code.
// Over plain HTTP the settings websocket is opened only from the run's own
// origin (scheme, host and port): an https origin names no page of the run,
// and "https://localhost:PORT" is the same name for every run, so a page an
// earlier occupant of the port left there could log in as the person's own.
TEST_F(ClientProgram, TheAppWebsocketTakesOnlyThisRunsOwnOrigin)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string printed = PrintedAddress();
    const std::string own = printed.substr(0, printed.find("/client/"));
    ASSERT_EQ(own.rfind("http://run", 0), 0u) << printed;
    const std::string ownHost = own.substr(7, own.rfind(':') - 7);
    const std::string http = std::to_string(httpPort), https = std::to_string(httpsPort);
    const struct {
        std::string origin;
        bool accepted;
    } rows[] = {
        { own, true },
        { "https://localhost:" + https, false },
        { "https://127.0.0.1:" + https, false },
        { "https://" + ownHost + ":" + https, false },
        { "http://localhost:" + http, false },
        { "http://" + ownHost + ":" + https, false },
    };
    std::string origins;
    for (const auto& r : rows) origins += " '" + r.origin + "'";
    const std::string out = Peer("origins", origins);
    for (const auto& r : rows) {
        EXPECT_NE(out.find(r.origin + (r.accepted ? " accepted login ok\n" : " refused 403\n")), std::string::npos)
            << r.origin << "\n" << out;
    }
}

TEST_F(ClientProgram, TheStartCodeGivesACredentialOfThisRunOnce)
{
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    std::string start = StartAddress();
    size_t at = start.find("&startCode=");
    ASSERT_NE(at, std::string::npos) << start;
    std::string code = start.substr(at + 11, start.find('&', at + 11) - at - 11);
    ASSERT_EQ(code.size(), 32u) << start;
    std::string wrong = code;
    wrong[7] = wrong[7] == '0' ? '1' : '0';
    // The run's own origin, the start address's.
    const std::string own = start.substr(0, start.find("/client/"));
    const std::string post = "curl -s -D - -X POST --data-binary ";
    // Each row: a request, and whether it gets the credential (200) or is
    // refused (403; a GET is no exchange at all).
    struct Try {
        const char* what;
        std::string command;
        bool credential;
    } tries[] = {
        { "a wrong code", post + wrong + " -H 'Origin: " + own + "' ", false },
        { "the code's first half", post + code.substr(0, 16) + " ", false },
        { "from a page of another site", post + code + " -H 'Origin: http://example.test' ", false },
        { "from a page on another port", post + code + " -H 'Origin: http://127.0.0.1:1' ", false },
        { "from a page of localhost on the port", post + code + " -H 'Origin: http://localhost:" +
                                                       std::to_string(httpPort) + "' ", false },
        { "asked for with GET", "curl -s -D - ", false },
        { "the code from the client's own page", post + code + " -H 'Origin: " + own + "' ", true },
        { "the same code again", post + code + " -H 'Origin: " + own + "' ", false },
        { "the same code from a program", post + code + " ", false },
    };
    std::string credential;
    for (const Try& t : tries) {
        SCOPED_TRACE(t.what);
        std::string answer = Shell(t.command + own + "/client/startcode 2>&1");
        std::string status = answer.substr(0, 13);
        if (t.credential)
            EXPECT_EQ(status, "HTTP/1.1 200 ") << answer;
        else if (t.command.find("-X POST") != std::string::npos)
            EXPECT_EQ(status, "HTTP/1.1 403 ") << answer;
        else
            EXPECT_NE(status, "HTTP/1.1 200 ") << answer;
        size_t body = answer.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << answer;
        EXPECT_EQ(answer.find(SERVICE_PASSWORD), std::string::npos) << "the lasting password left the program\n"
                                                                    << answer;
        if (t.credential) {
            credential = answer.substr(body + 4);
            EXPECT_EQ(credential.size(), 32u) << answer;
            EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << answer;
        }
    }
    ASSERT_FALSE(credential.empty());
    ASSERT_EQ(credential.find_first_of("'\\ "), std::string::npos) << credential;

    // Every way in that compares the service password, in turn: the
    // credential is taken everywhere but the log, the lasting password
    // everywhere.
    const char* const ways[] = { "/client/websocket", "/signaling", "AppCheckLogin", "/client/log",
                                 "/client/contactsphoto", "/client/cert.mobileconfig" };
    auto tryAll = [&](const std::string& password) {
        std::string command = "timeout 300 " + std::string(PYTHON) + " " +
                              testpaths::Source("/tests/client/login_guesser.py") + " try 127.0.0.1:" +
                              std::to_string(httpPort);
        for (const char* way : ways) command += std::string(" ") + way + " '" + password + "'";
        std::string out = Shell(command + " 2>&1");
        // The first word of each line: ok or wrong.
        std::string results;
        std::smatch m;
        for (std::string rest = out; std::regex_search(rest, m, std::regex("(^|\n)(\\S+)[^\n]*")); rest = m.suffix())
            results += m[2].str() + " ";
        return results;
    };
    // The log download alone takes the lasting password only.
    EXPECT_EQ(tryAll(credential), "ok ok ok wrong ok ok ");
    EXPECT_EQ(tryAll(SERVICE_PASSWORD), "ok ok ok ok ok ok ");
    // A web app on the API relay logs in with it, and the launcher's model
    // names it as the password of the local services.
    std::string model = Shell("timeout 60 " + std::string(PYTHON) + " " +
                              testpaths::Source("/tests/appservice/api_peer.py model ") + "ws://127.0.0.1:" +
                              std::to_string(httpPort) + "/apirelay/client '" + credential + "' 2>&1");
    EXPECT_NE(model.find("login True\nregister True\n"), std::string::npos) << model;
    EXPECT_NE(model.find("\"servicePwd\":\"" + credential + "\""), std::string::npos) << model;
    EXPECT_EQ(model.find(SERVICE_PASSWORD), std::string::npos) << model;

    // The next start prints a code of its own; the code and the credential
    // of the run before open nothing.
    ASSERT_NE(Terminate(), -1);
    Start();
    std::string next = StartAddress();
    ASSERT_NE(next, start);
    ASSERT_NE(next.find("&startCode="), std::string::npos) << next;
    std::string again = Shell(post + code + " " + Http("/client/startcode") + " 2>&1");
    EXPECT_EQ(again.substr(0, 13), "HTTP/1.1 403 ") << again;
    EXPECT_EQ(tryAll(credential), "wrong wrong wrong wrong wrong wrong ");
    EXPECT_EQ(tryAll(SERVICE_PASSWORD), "ok ok ok ok ok ok ");
}

TEST_F(ClientProgram, SettingsPagesShareChangesThroughTheConfiguration)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    std::string out = Peer("sessions");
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
    std::string url = "ws://127.0.0.1:" + std::to_string(httpPort) + "/client/websocket";
    out = Shell("timeout 60 " + std::string(PYTHON) + " " + testpaths::Source("/tests/client/client_peer.py login ") +
                url + " wrong 2>&1");
    EXPECT_EQ(out.find("login True"), std::string::npos) << out;
}

// Clearing the logs from a settings page removes trace.txt; the lines that
// follow start a new one rather than going to the removed file.
TEST_F(ClientProgram, ClearedLogsStartANewTraceFile)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    ASSERT_NE(TraceWith("start signaling").find("start signaling"), std::string::npos);
    std::string out = Peer("clearlog");
    EXPECT_EQ(out, "login True\nhandled after\n");
    int status = Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Log();
    std::string trace = ReadAll(documents + "/trace.txt");
    EXPECT_EQ(trace.find("start signaling"), std::string::npos) << trace;
    EXPECT_NE(trace.find("stop requested"), std::string::npos) << trace;
}

// The settings page's mail button reaches the desktop's mail program
// (xdg-email, here a recording one first on PATH) with the logs attached and
// the configuration's secrets masked.
TEST_F(ClientProgram, MailButtonHandsTheMaskedLogsToTheMailProgram)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    ASSERT_NE(Terminate(), -1);
    // A push password the program keeps in its configuration.
    std::string config = ReadAll(documents + "/config.json");
    if (config.empty() || config == "{}") config = "{\"pushPassword\":\"push-secret-of-the-test\"}";
    else config = "{\"pushPassword\":\"push-secret-of-the-test\"," + config.substr(1);
    { FILE* f = fopen((documents + "/config.json").c_str(), "w"); fputs(config.c_str(), f); fclose(f); }
    unlink((documents + "/config_.json").c_str());
    std::string record = documents + "/mail";
    ASSERT_EQ(mkdir(record.c_str(), 0700), 0);
    StartWithOnPath("xdg-email",
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do case \"$a\" in */config.json) cp \"$a\" '" + record + "/config.json';; esac; done\n"
                    "printf '%s\\n' \"$@\" > '" + record + "/args.new' && mv '" + record + "/args.new' '" + record + "/args'\n");

    std::string out = Peer("emaillog");
    EXPECT_EQ(out, "login True\navailable True\nhandled after\n");
    std::string args;
    for (int waited = 0; waited < 20000 && args.empty(); waited += 50) {
        args = ReadAll(record + "/args");
        if (args.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(args.find("--subject\nTraces for build 1611009\n"), std::string::npos) << args << Log();
    EXPECT_NE(args.find("--attach\n" + documents + "/trace.txt\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--attach\n" + documents + "/.mail/config.json\n"), std::string::npos) << args;
    std::string mailed = ReadAll(record + "/config.json");
    EXPECT_NE(mailed.find("\"pushPassword\":\"***\""), std::string::npos) << mailed;
    EXPECT_EQ(mailed.find("push-secret-of-the-test"), std::string::npos) << mailed;
}

// Without a mail program (xdg-email finds none: status 3, after many lines
// of its own on standard error), the mail button leaves one line on the
// terminal that says so and points to Download, and none of the desktop
// helpers' lines.
TEST_F(ClientProgram, MailWithoutAMailProgramSaysToUseDownload)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    ASSERT_NE(Terminate(), -1);
    StartWithOnPath("xdg-email",
                    "#!/bin/sh\n"
                    "i=0; while [ $i -lt 15 ]; do echo \"xdg-open: no method available for opening mailto ($i)\" >&2; "
                    "i=$((i+1)); done\n"
                    "echo 'xdg-email: no mail client found' \nexit 3\n");
    EXPECT_EQ(Peer("emaillog"), "login True\navailable True\nhandled after\n");
    const std::string line = "ordalis: there is no mail program here to send the logs with: use Download on the "
                             "settings page and attach the file to a mail yourself\n";
    for (int waited = 0; waited < 20000 && Log().find(line) == std::string::npos; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string log = Log();
    EXPECT_EQ(CountOf(log, line), 1) << log;
    EXPECT_EQ(log.find("no method available"), std::string::npos) << log;
    EXPECT_EQ(log.find("no mail client found"), std::string::npos) << log;
}

// A config.json written by hand that is not strict JSON (a comma after the
// last member, single quotes) is never written over: the terminal names the
// file, the line and column and what is wrong, and what the program runs
// with instead (an older copy in config_.json, said as such, or the
// defaults). A byte-order mark in front is read past, as the editors that
// write it mean it: that file's registration is tried.
TEST_F(ClientProgram, AHandWrittenConfigFileIsKeptAndWhatIsWrongIsSaid)
{
    const std::string registration =
        "\"SignalingServiceUrl\": \"ws://127.0.0.1:1/pbx\", \"SignalingServiceApp\": \"phoneapp\", "
        "\"SignalingServiceUsr\": \"ann\", \"SignalingServicePwd\": \"typed PBX password\", "
        "\"SignalingServiceDomain\": \"example.com\", \"SignalingServiceHw\": \"ann\"";
    const std::string halfCharacter = "{\"localStorage\": {\"SignalingServiceUsr\": \"J\\ud800rgen\"}}\n";
    const struct {
        const char* name;
        std::string text;
        bool olderCopy;      // a config_.json of an earlier run beside it
        std::string said;    // on the terminal, after "ordalis: DIR/config.json "
    } rows[] = {
        { "a comma after the last member", "{\n  \"localStorage\": {" + registration + ",},\n}\n", false,
          "cannot be read: it is not JSON: line 2, column " + std::to_string(20 + registration.size()) +
              ": a comma after the last member: JSON allows none before the }. It is kept as it is and not written "
              "over; the program runs with the default settings and keeps changes in {dir}/config_.json. Mend the "
              "file, or move it away, and start the program again" },
        { "single quotes", "{'localStorage': {'SignalingServiceUrl': 'ws://127.0.0.1:1/pbx'}}\n", false,
          "cannot be read: it is not JSON: line 1, column 2: a text in single quotes: JSON writes texts in double "
          "quotes. It is kept as it is and not written over" },
        { "single quotes, an older copy beside it", "{'localStorage': {}}", true,
          "cannot be read: it is not JSON: line 1, column 2: a text in single quotes: JSON writes texts in double "
          "quotes. It is kept as it is and not written over; the program runs with the settings of "
          "{dir}/config_.json, the copy of the settings it last wrote, and keeps changes there" },
        { "a UTF-8 byte-order mark", "\xef\xbb\xbf{\"localStorage\": {" + registration + "}}\n", false, "" },
        // JSON, but the reader would put a stand-in character in its place.
        { "half of a character written as two", halfCharacter, false,
          "cannot be read: it is JSON, but at line 1, column " + std::to_string(halfCharacter.find('\\') + 1) +
              ": \\ud800, half of a character written as two (an unpaired surrogate), which no setting can hold (it "
              "would be written back as another character). It is kept as it is and not written over" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        char dir[] = "/tmp/ordalis-client-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        std::string folder = dir;
        std::string file = folder + "/config.json";
        { FILE* f = fopen(file.c_str(), "w"); fputs(row.text.c_str(), f); fclose(f); }
        chmod(file.c_str(), 0600);
        if (row.olderCopy) {
            FILE* f = fopen((folder + "/config_.json").c_str(), "w");
            fputs("{\"localStorage\": {\"SignalingServiceUrl\": \"ws://127.0.0.1:2/older\"}}", f);
            fclose(f);
        }
        StartAfreshOnTheSamePorts(folder);
        std::string said = row.said;
        for (size_t at = said.find("{dir}"); at != std::string::npos; at = said.find("{dir}")) said.replace(at, 5, folder);
        if (!said.empty()) {
            const std::string line = "ordalis: " + file + " " + said;
            for (int waited = 0; waited < 10000 && Log().find(line) == std::string::npos; waited += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_NE(Log().find(line), std::string::npos) << line << "\n---\n" << Log();
            EXPECT_EQ(CountOf(Log(), "config.json cannot be read"), 1) << Log();
        }
        else {
            // Read: its registration is tried (and nothing is said of the file).
            for (int waited = 0; waited < 30000 && Log().find("ordalis: the PBX at 127.0.0.1:1 ") == std::string::npos;
                 waited += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_NE(Log().find("ordalis: the PBX at 127.0.0.1:1 cannot be reached"), std::string::npos) << Log();
            EXPECT_EQ(Log().find("cannot be read"), std::string::npos) << Log();
        }
        // A change of the settings, and the stop: what is written goes
        // elsewhere, or (for the file that was read) over it as JSON.
        if (HaveWebsockets()) {
            EXPECT_EQ(Peer("set", "autostart true"), "login True\nautostart true\n");
        }
        ASSERT_NE(Terminate(), -1);
        std::string now = ReadAll(file);
        if (!said.empty()) EXPECT_EQ(now, row.text) << "config.json was written over";
        else EXPECT_NE(now.find("typed PBX password"), std::string::npos) << now;
        if (row.olderCopy || !said.empty()) {
            EXPECT_NE(ReadAll(folder + "/config_.json").find(row.olderCopy ? "older" : "autostart"), std::string::npos)
                << ReadAll(folder + "/config_.json");
        }
    }
}

// Strict JSON whose values are of the wrong kind: each is said, naming the
// member and what it should be, and config.json is kept byte for byte while
// a change made meanwhile waits in the copy. Once the person mends the
// value, the next start takes the mended file and the change alike.
TEST_F(ClientProgram, AValueOfTheWrongKindKeepsTheFileAndIsSaid)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string registration =
        "\"SignalingServiceUrl\": \"ws://127.0.0.1:1/pbx\", \"SignalingServiceApp\": \"phoneapp\", "
        "\"SignalingServiceUsr\": \"ann\", \"SignalingServiceDomain\": \"example.com\", \"SignalingServiceHw\": \"ann\"";
    const MendRow rows[] = {
        { "a number for the device", "{\"localStorage\": {\"SignalingServiceHw\": 200}}\n",
          "{\"localStorage\": {\"SignalingServiceHw\": \"200\"}}\n",
          "\"SignalingServiceHw\" in \"localStorage\" should be a string, not a number", "",
          "\"SignalingServiceHw\":\"200\"" },
        { "a number for the password",
          "{\"localStorage\": {" + registration + ", \"SignalingServicePwd\": 12345678}}\n",
          "{\"localStorage\": {" + registration + ", \"SignalingServicePwd\": \"12345678\"}}\n",
          "\"SignalingServicePwd\" in \"localStorage\" should be a string, not a number",
          "ordalis: no registration is tried: SignalingServicePwd is not set; a registration needs SignalingServiceUrl, "
          "SignalingServiceApp, SignalingServiceUsr, SignalingServicePwd and SignalingServiceDomain (in FILE, read at "
          "the start; SignalingServicePwd is there, but as a number, not a string)",
          "\"SignalingServicePwd\":\"12345678\"" },
        { "an array for localStorage", "{\"localStorage\": [\"SignalingServiceUsr\", \"ann\"]}\n",
          "{\"localStorage\": {\"SignalingServiceUsr\": \"ann\"}}\n",
          "\"localStorage\" should be an object, not an array", "", "\"SignalingServiceUsr\":\"ann\"" },
        { "true for a setting's object", "{\"noVpnAddresses\": true}\n", "{\"noVpnAddresses\": {\"value\": true}}\n",
          "\"noVpnAddresses\" should be an object such as {\"value\": ...}, not true", "",
          "\"noVpnAddresses\":{\"set\":true,\"force\":false,\"value\":true}" },
        { "\"true\" in double quotes", "{\"docking\": {\"value\": \"true\"}}\n", "{\"docking\": {\"value\": true}}\n",
          "\"value\" in \"docking\" should be true or false, not a string", "",
          "\"docking\":{\"set\":true,\"force\":false,\"value\":true}" },
        { "a number in double quotes", "{\"offline\": {\"value\": \"60000\"}}\n", "{\"offline\": {\"value\": 60000}}\n",
          "\"value\" in \"offline\" should be a number, not a string", "",
          "\"offline\":{\"set\":true,\"force\":false,\"value\":60000}" },
        { "1 for true", "{\"showDesktopNotifications\": {\"set\": true, \"value\": 1}}\n",
          "{\"showDesktopNotifications\": {\"set\": true, \"value\": true}}\n",
          "\"value\" in \"showDesktopNotifications\" should be true or false, not a number", "",
          "\"showDesktopNotifications\":{\"set\":true,\"force\":false,\"value\":true}" },
        { "an object for the apps' list",
          "{\"externalApps\": {\"id\": 1, \"name\": \"Editor\", \"path\": \"/usr/bin/editor\"}}\n",
          "{\"externalApps\": [{\"id\": 1, \"name\": \"Editor\", \"path\": \"/usr/bin/editor\"}]}\n",
          "\"externalApps\" should be an array, not an object", "",
          "\"externalApps\":[{\"id\":1,\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":false}]" },
        { "a number in double quotes for a plain setting", "{\"pushNotifications\": \"1\"}\n",
          "{\"pushNotifications\": 1}\n", "\"pushNotifications\" should be a number, not a string", "",
          "\"pushNotifications\":1" },
        { "a number for a named value", "{\"displayOnIfCharging\": {\"value\": 2}}\n",
          "{\"displayOnIfCharging\": {\"value\": \"Bright\"}}\n",
          "\"value\" in \"displayOnIfCharging\" should be a string, not a number", "",
          "\"displayOnIfCharging\":{\"set\":true,\"force\":false,\"value\":\"Bright\"}" },
        { "a number for a hotkey's app link", "{\"hotkeyAppLink0\": {\"value\": \"F2\", \"appLink\": 5}}\n",
          "{\"hotkeyAppLink0\": {\"value\": \"F2\", \"appLink\": \"5\"}}\n",
          "\"appLink\" in \"hotkeyAppLink0\" should be a string, not a number", "",
          "\"hotkeyAppLink0\":{\"set\":true,\"force\":false,\"value\":\"F2\",\"appLink\":\"5\"}" },
        { "\"yes\" for set", "{\"docking\": {\"set\": \"yes\", \"value\": true}}\n",
          "{\"docking\": {\"set\": true, \"value\": true}}\n",
          "\"set\" in \"docking\" should be true or false, not a string", "",
          "\"docking\":{\"set\":true,\"force\":false,\"value\":true}" },
        { "a number for an app's path",
          "{\"externalApps\": [{\"id\": 1, \"name\": \"Editor\", \"path\": 7}]}\n",
          "{\"externalApps\": [{\"id\": 1, \"name\": \"Editor\", \"path\": \"/usr/bin/editor\"}]}\n",
          "\"path\" in \"externalApps\" should be a string, not a number", "",
          "\"externalApps\":[{\"id\":1,\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":false}]" },
        // Elements of another kind are said in one line, each kind once.
        { "numbers for the apps", "{\"externalApps\": [1, 2]}\n",
          "{\"externalApps\": [{\"id\": 1, \"name\": \"Editor\", \"path\": \"/usr/bin/editor\"}]}\n",
          "\"each element\" in \"externalApps\" should be an object, not a number", "",
          "\"externalApps\":[{\"id\":1,\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":false}]" },
        { "an app among numbers and texts",
          "{\"externalApps\": [1, \"Editor\", {\"id\": 1, \"name\": \"Editor\", \"path\": \"/usr/bin/editor\"}, 2, []]}\n",
          "{\"externalApps\": [{\"id\": 1, \"name\": \"Editor\", \"path\": \"/usr/bin/editor\"}]}\n",
          "\"each element\" in \"externalApps\" should be an object, not a number or a string or an array", "",
          "\"externalApps\":[{\"id\":1,\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":false}]" },
        // A name nothing reads is as lost as a value nothing reads.
        { "a misspelt member of a setting", "{\"offline\": {\"valeu\": 60000}}\n",
          "{\"offline\": {\"value\": 60000}}\n",
          "\"valeu\" in \"offline\" is no member the program knows (a misspelt name?)", "",
          "\"offline\":{\"set\":true,\"force\":false,\"value\":60000}" },
        // Only the app keys carry a link.
        { "an app link beside the dial's hotkey", "{\"hotkeyDial\": {\"value\": \"F2\", \"appLink\": \"x\"}}\n",
          "{\"hotkeyDial\": {\"value\": \"F2\"}}\n",
          "\"appLink\" in \"hotkeyDial\" is no member of this setting: only \"hotkeyAppLink0\", \"hotkeyAppLink1\" "
          "and \"hotkeyAppLink2\" have an app link",
          "", "\"hotkeyDial\":{\"set\":true,\"force\":false,\"value\":\"F2\"}" },
        { "a member of a setting given twice", "{\"offline\": {\"value\": 60000, \"value\": 120000}}\n",
          "{\"offline\": {\"value\": 120000}}\n", "\"value\" in \"offline\" is given twice: the first one counts", "",
          "\"offline\":{\"set\":true,\"force\":false,\"value\":120000}" },
        { "an app without its id", "{\"externalApps\": [{\"name\": \"Editor\", \"path\": \"/usr/bin/editor\"}]}\n",
          "{\"externalApps\": [{\"id\": 1, \"name\": \"Editor\", \"path\": \"/usr/bin/editor\"}]}\n",
          "\"id\" in \"externalApps\" is missing: the app is not taken", "",
          "\"externalApps\":[{\"id\":1,\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":false}]" },
        { "a misspelt member of an app",
          "{\"externalApps\": [{\"id\": 1, \"nmae\": \"Editor\", \"path\": \"/usr/bin/editor\"}]}\n",
          "{\"externalApps\": [{\"id\": 1, \"name\": \"Editor\", \"path\": \"/usr/bin/editor\"}]}\n",
          "\"nmae\" in \"externalApps\" is no member the program knows (a misspelt name?)", "",
          "\"externalApps\":[{\"id\":1,\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":false}]" },
        { "a misspelt setting", "{\"ofline\": {\"value\": 60000}}\n", "{\"offline\": {\"value\": 60000}}\n",
          "\"ofline\" is no setting the program knows (a misspelt name?)", "",
          "\"offline\":{\"set\":true,\"force\":false,\"value\":60000}" },
        { "a setting given twice", "{\"offline\": {\"value\": 60000}, \"offline\": {\"value\": 120000}}\n",
          "{\"offline\": {\"value\": 120000}}\n", "\"offline\" is given twice: the first one counts", "",
          "\"offline\":{\"set\":true,\"force\":false,\"value\":120000}" },
        { "a key given twice", "{\"localStorage\": {\"SignalingServiceUsr\": \"ann\", \"SignalingServiceUsr\": \"bob\"}}\n",
          "{\"localStorage\": {\"SignalingServiceUsr\": \"bob\"}}\n",
          "\"SignalingServiceUsr\" in \"localStorage\" is given twice: the first one counts", "",
          "\"SignalingServiceUsr\":\"bob\"" },
    };
    for (const auto& row : rows) KeepsUntilMended(row);

    // Only the administrator's settings force a setting: a "force" a person
    // wrote forces nothing, and read as false it would be written over with
    // false. Anything but false is said and kept; the value beside it is
    // taken all the same, and the copy holds it meanwhile.
    const std::string cannot = ": a person's own config.json cannot force a setting, only the administrator's "
                               "settings can";
    const std::string dockingTaken = "\"docking\":{\"set\":true,\"force\":false,\"value\":true}";
    const struct {
        MendRow row;
        std::string meanwhile;   // in config_.json while config.json is kept
    } forced[] = {
        { { "true for force", "{\"docking\": {\"force\": true, \"value\": true}}\n",
            "{\"docking\": {\"force\": false, \"value\": true}}\n",
            "\"force\" in \"docking\" should be false, not true" + cannot, "", dockingTaken },
          dockingTaken },
        { { "true for force beside set", "{\"docking\": {\"set\": true, \"force\": true, \"value\": true}}\n",
            "{\"docking\": {\"set\": true, \"value\": true}}\n",
            "\"force\" in \"docking\" should be false, not true" + cannot, "", dockingTaken },
          dockingTaken },
        { { "\"yes\" for force", "{\"docking\": {\"force\": \"yes\", \"value\": true}}\n",
            "{\"docking\": {\"force\": false, \"value\": true}}\n",
            "\"force\" in \"docking\" should be false, not \"yes\"" + cannot, "", dockingTaken },
          dockingTaken },
        { { "1 for force", "{\"autostart\": {\"force\": 1, \"value\": true}}\n",
            "{\"autostart\": {\"value\": true}}\n",
            "\"force\" in \"autostart\" should be false, not 1" + cannot, "",
            "\"autostart\":{\"set\":true,\"force\":false,\"value\":true}" },
          "\"autostart\":{\"set\":true,\"force\":false,\"value\":true}" },
        { { "null for force", "{\"offline\": {\"force\": null, \"value\": 60000}}\n",
            "{\"offline\": {\"value\": 60000}}\n",
            "\"force\" in \"offline\" should be false, not null" + cannot, "",
            "\"offline\":{\"set\":true,\"force\":false,\"value\":60000}" },
          "\"offline\":{\"set\":true,\"force\":false,\"value\":60000}" },
        { { "an object for force", "{\"hotkeyDial\": {\"force\": {\"value\": true}, \"value\": \"F2\"}}\n",
            "{\"hotkeyDial\": {\"force\": false, \"value\": \"F2\"}}\n",
            "\"force\" in \"hotkeyDial\" should be false, not an object" + cannot, "",
            "\"hotkeyDial\":{\"set\":true,\"force\":false,\"value\":\"F2\"}" },
          "\"hotkeyDial\":{\"set\":true,\"force\":false,\"value\":\"F2\"}" },
        { { "\"false\" in double quotes for force", "{\"docking\": {\"force\": \"false\", \"value\": true}}\n",
            "{\"docking\": {\"force\": false, \"value\": true}}\n",
            "\"force\" in \"docking\" should be false, not \"false\"" + cannot, "", dockingTaken },
          dockingTaken },
        { { "0 for a mask's force", "{\"logFlags\": {\"force\": 0, \"value\": \"1\"}}\n",
            "{\"logFlags\": {\"value\": \"1\"}}\n", "\"force\" in \"logFlags\" should be false, not 0" + cannot,
            "", "\"logFlags\":{\"set\":true,\"force\":false,\"value\":\"0000000000000001\"}" },
          "\"logFlags\":{\"set\":true,\"force\":false,\"value\":\"0000000000000001\"}" },
        { { "an array for an app key's force",
            "{\"hotkeyAppLink0\": {\"force\": [], \"value\": \"F2\", \"appLink\": \"x\"}}\n",
            "{\"hotkeyAppLink0\": {\"value\": \"F2\", \"appLink\": \"x\"}}\n",
            "\"force\" in \"hotkeyAppLink0\" should be false, not an array" + cannot, "",
            "\"hotkeyAppLink0\":{\"set\":true,\"force\":false,\"value\":\"F2\",\"appLink\":\"x\"}" },
          "\"hotkeyAppLink0\":{\"set\":true,\"force\":false,\"value\":\"F2\",\"appLink\":\"x\"}" },
        { { "\"yes\" for a named value's force",
            "{\"displayOnIfCharging\": {\"force\": \"yes\", \"value\": \"Bright\"}}\n",
            "{\"displayOnIfCharging\": {\"value\": \"Bright\"}}\n",
            "\"force\" in \"displayOnIfCharging\" should be false, not \"yes\"" + cannot, "",
            "\"displayOnIfCharging\":{\"set\":true,\"force\":false,\"value\":\"Bright\"}" },
          "\"displayOnIfCharging\":{\"set\":true,\"force\":false,\"value\":\"Bright\"}" },
        // Only true beside "set": false is the program's own form.
        { { "1 for force beside set false", "{\"offline\": {\"set\": false, \"force\": 1, \"value\": 60000}}\n",
            "{\"offline\": {\"set\": false, \"value\": 60000}}\n",
            "\"force\" in \"offline\" should be false, not 1" + cannot, "",
            "\"offline\":{\"set\":false,\"force\":false,\"value\":60000}" },
          "\"offline\":{\"set\":false,\"force\":false,\"value\":60000}" },
        // A second "force" is said as any member given twice; the first,
        // false, forces nothing and is not said again.
        { { "true for force after false", "{\"docking\": {\"force\": false, \"force\": true, \"value\": true}}\n",
            "{\"docking\": {\"force\": false, \"value\": true}}\n",
            "\"force\" in \"docking\" is given twice: the first one counts", "", dockingTaken },
          dockingTaken },
        // The program's own setting, never forced: it writes false there
        // whatever the file held.
        { { "true for the signaling app's force", "{\"signalingApp\": {\"value\": false, \"force\": true}}\n",
            "{\"signalingApp\": {\"value\": false}}\n",
            "\"force\" in \"signalingApp\" should be false, not true" + cannot, "",
            "\"signalingApp\":{\"value\":false,\"force\":false}" },
          "\"signalingApp\":{\"value\":false,\"force\":false}" },
        { { "\"yes\" for the signaling app's force", "{\"signalingApp\": {\"value\": false, \"force\": \"yes\"}}\n",
            "{\"signalingApp\": {\"value\": false, \"force\": false}}\n",
            "\"force\" in \"signalingApp\" should be false, not \"yes\"" + cannot, "",
            "\"signalingApp\":{\"value\":false,\"force\":false}" },
          "\"signalingApp\":{\"value\":false,\"force\":false}" },
    };
    for (const auto& f : forced) KeepsUntilMended(f.row, f.meanwhile);
}

// The administrator's settings come from the PBX's launcher app over the API
// relay, again with each change of its model. A member of another kind there
// is said once in config.json's words: a "force" forces nothing, and the
// value comes as the administrator's unforced one; a value, a link or a
// setting's whole object of another kind is not taken, and the setting keeps
// its own.
TEST_F(ClientProgram, AMemberOfAnotherKindFromTheAdministratorIsSaidOnce)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string unforced = "\"docking\":{\"set\":false,\"force\":false,\"value\":true}";
    const std::string untouched = "\"docking\":{\"set\":false,\"force\":false,\"value\":false}";
    auto force = [](const char* kind) {
        return "\"force\" in \"docking\" should be true or false, not " + std::string(kind) +
               ": the setting is not forced";
    };
    const struct {
        std::string settings;   // the administrator's, as JSON
        std::string said;       // after "ordalis: from the administrator's settings: ", or nothing
        std::string written;    // in config.json after the stop
        std::string again;      // in config.json after a start on it and a change
    } rows[] = {
        { "{\"docking\": {\"force\": \"yes\", \"value\": true}}", force("a string"), unforced, unforced },
        { "{\"docking\": {\"force\": 1, \"value\": true}}", force("a number"), unforced, unforced },
        { "{\"docking\": {\"force\": \"true\", \"value\": true}}", force("a string"), unforced, unforced },
        { "{\"docking\": {\"force\": true, \"value\": true}}", "",
          "\"docking\":{\"set\":false,\"force\":true,\"value\":true}", unforced },
        { "{\"docking\": {\"force\": true, \"value\": \"yes\"}}",
          "\"value\" in \"docking\" should be true or false, not a string: it is not taken",
          "\"docking\":{\"set\":false,\"force\":true,\"value\":false}", untouched },
        { "{\"docking\": {\"value\": 1}}",
          "\"value\" in \"docking\" should be true or false, not a number: it is not taken", untouched, untouched },
        { "{\"offline\": {\"value\": \"60000\"}}",
          "\"value\" in \"offline\" should be a number, not a string: it is not taken",
          "\"offline\":{\"set\":false,\"force\":false,\"value\":300000}",
          "\"offline\":{\"set\":false,\"force\":false,\"value\":300000}" },
        { "{\"docking\": true}",
          "\"docking\" should be an object such as {\"value\": ...}, not true: it is not taken", untouched, untouched },
        { "{\"hotkeyAppLink0\": {\"value\": \"F2\", \"appLink\": 5}}",
          "\"appLink\" in \"hotkeyAppLink0\" should be a string, not a number: it is not taken",
          "\"hotkeyAppLink0\":{\"set\":false,\"force\":false,\"value\":\"F2\"}",
          "\"hotkeyAppLink0\":{\"set\":false,\"force\":false,\"value\":\"F2\"}" },
        // Of the right kind, but nothing the setting can take: read, it
        // would come as some other value without a word.
        { "{\"displayOnIfCharging\": {\"value\": \"Sometimes\"}}",
          "\"displayOnIfCharging\" is \"Sometimes\", not \"No\", \"Dimmed\" or \"Bright\": it stays \"No\"",
          "\"displayOnIfCharging\":{\"set\":false,\"force\":false,\"value\":\"No\"}",
          "\"displayOnIfCharging\":{\"set\":false,\"force\":false,\"value\":\"No\"}" },
        { "{\"logFlags\": {\"force\": true, \"value\": \"zz\"}}",
          "\"logFlags\" is \"zz\", not 1 to 16 hexadecimal digits (0 to 9 and a to f, 0x in front or not): it stays "
          "\"0000000000000000\"",
          "\"logFlags\":{\"set\":false,\"force\":true,\"value\":\"0000000000000000\"}",
          "\"logFlags\":{\"set\":false,\"force\":false,\"value\":\"0000000000000000\"}" },
        { "{\"offline\": {\"value\": 1.5}}", "\"offline\" is 1.5, no whole number: it stays 300000",
          "\"offline\":{\"set\":false,\"force\":false,\"value\":300000}",
          "\"offline\":{\"set\":false,\"force\":false,\"value\":300000}" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.settings);
        StartAfreshOnTheSamePorts();
        const std::string url = "ws://127.0.0.1:" + std::to_string(httpPort) + "/apirelay/client";
        EXPECT_EQ(Shell("timeout 120 " + std::string(PYTHON) + " " +
                        testpaths::Source("/tests/appservice/api_peer.py admin ") + url + " '" + SERVICE_PASSWORD +
                        "' '" + row.settings + "' 2>&1"),
                  "login True\nsent 2\n");
        // Both reached the settings before the stop.
        std::string trace = TraceWith("::LauncherApiSetAdminSettings");
        for (int waited = 0; waited < 30000 && CountOf(trace, "::LauncherApiSetAdminSettings") < 2; waited += 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            trace = ReadAll(documents + "/trace.txt");
        }
        EXPECT_EQ(CountOf(trace, "::LauncherApiSetAdminSettings"), 2) << trace;
        ASSERT_NE(Terminate(), -1);
        if (!row.said.empty()) {
            const std::string said = "ordalis: from the administrator's settings: " + row.said + "\n";
            EXPECT_EQ(CountOf(Log(), said), 1) << said << "\n---\n" << Log();
            EXPECT_EQ(CountOf(Log(), "from the administrator's settings"), 1) << Log();
        }
        else {
            EXPECT_EQ(Log().find("from the administrator's settings"), std::string::npos) << Log();
        }
        const std::string now = ReadAll(documents + "/config.json");
        EXPECT_NE(now.find(row.written), std::string::npos) << now;
        // The program's own file, a forced setting in it, is read at the
        // next start without a word and written again at a change.
        StartAfreshOnTheSamePorts(documents);
        EXPECT_EQ(Peer("set", "hideFromNativeCallList true"), "login True\nhideFromNativeCallList true\n");
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(Log().find(KEPT_UNTIL_MENDED), std::string::npos) << Log();
        const std::string again = ReadAll(documents + "/config.json");
        EXPECT_NE(again.find("\"hideFromNativeCallList\":{\"set\":true,\"force\":false,\"value\":true}"),
                  std::string::npos)
            << again;
        EXPECT_NE(again.find(row.again), std::string::npos) << again;
    }
}

// Strict JSON whose values are of the right kind but hold what the setting
// cannot take: a name its list lacks, no hexadecimal mask, a number that is
// not whole or out of its range. Each is said with what it should be, and
// config.json is kept byte for byte as for a value of the wrong kind (the
// setting runs with its default meanwhile).
TEST_F(ClientProgram, AValueTheSettingCannotTakeKeepsTheFileAndIsSaid)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string hex = "1 to 16 hexadecimal digits (0 to 9 and a to f, 0x in front or not)";
    const std::string knownFlags =
        "a mask of the settings page's log flags (those of 0000002effe09c81; only they count meanwhile: the further "
        "bits --log-flags takes are for the command line)";
    const std::string unsignedRange = "a whole number from 0 to 4294967295";
    const std::string intRange = "a whole number from -2147483648 to 2147483647";
    const std::string app = "\"name\": \"Editor\", \"path\": \"/usr/bin/editor\"";
    const std::string appWritten =
        "\"externalApps\":[{\"id\":3,\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":false}]";
    auto admin = [](const char* name, const std::string& value) {
        return "{\"" + std::string(name) + "\": {\"value\": " + value + "}}\n";
    };
    auto adminWritten = [](const char* name, const std::string& value) {
        return "\"" + std::string(name) + "\":{\"set\":true,\"force\":false,\"value\":" + value + "}";
    };
    const MendRow rows[] = {
        { "no hexadecimal digit in the mask", admin("logFlags", "\"zz\""), admin("logFlags", "\"0\""),
          "\"value\" in \"logFlags\" should be " + hex + ", not \"zz\"", "",
          adminWritten("logFlags", "\"0000000000000000\"") },
        { "17 digits in the mask", admin("logFlags", "\"11111111111111111\""), admin("logFlags", "\"0x0\""),
          "\"value\" in \"logFlags\" should be " + hex + ", not \"11111111111111111\"", "",
          adminWritten("logFlags", "\"0000000000000000\"") },
        { "other text after the digits of the mask", admin("logFlags", "\"81 flags\""), admin("logFlags", "\"00\""),
          "\"value\" in \"logFlags\" should be " + hex + ", not \"81 flags\"", "",
          adminWritten("logFlags", "\"0000000000000000\"") },
        { "an empty mask", admin("logFlags", "\"\""), admin("logFlags", "\"0\""),
          "\"value\" in \"logFlags\" should be " + hex + ", not \"\"", "",
          adminWritten("logFlags", "\"0000000000000000\"") },
        // Bits no flag stands for: masked away, the file would be written
        // with another mask than the person's.
        { "a bit no flag stands for in the mask", admin("logFlags", "\"4\""), admin("logFlags", "\"1\""),
          "\"value\" in \"logFlags\" should be " + knownFlags + ", not \"4\"", "",
          adminWritten("logFlags", "\"0000000000000001\"") },
        // Lines of the runtime's own classes (web server messages, files):
        // --log-flags turns them on, the settings page has no flag for them.
        { "a bit --log-flags alone takes", admin("logFlags", "\"2000\""), admin("logFlags", "\"1\""),
          "\"value\" in \"logFlags\" should be " + knownFlags + ", not \"2000\"", "",
          adminWritten("logFlags", "\"0000000000000001\"") },
        { "every bit --log-flags takes", admin("logFlags", "\"2effe0fca9\""), admin("logFlags", "\"2effe09c81\""),
          "\"value\" in \"logFlags\" should be " + knownFlags + ", not \"2effe0fca9\"", "",
          adminWritten("logFlags", "\"0000002effe09c81\"") },
        { "every bit in the mask", admin("logFlags", "\"ffffffffffffffff\""), admin("logFlags", "\"0x2EFFE09C81\""),
          "\"value\" in \"logFlags\" should be " + knownFlags + ", not \"ffffffffffffffff\"", "",
          adminWritten("logFlags", "\"0000002effe09c81\"") },
        { "a name the list lacks", admin("displayOnIfCharging", "\"Sometimes\""),
          admin("displayOnIfCharging", "\"Dimmed\""),
          "\"value\" in \"displayOnIfCharging\" should be \"No\", \"Dimmed\" or \"Bright\", not \"Sometimes\"", "",
          adminWritten("displayOnIfCharging", "\"Dimmed\"") },
        { "a name of the list in other letters", admin("displayOnIfCharging", "\"bright\""),
          admin("displayOnIfCharging", "\"Bright\""),
          "\"value\" in \"displayOnIfCharging\" should be \"No\", \"Dimmed\" or \"Bright\", not \"bright\"", "",
          adminWritten("displayOnIfCharging", "\"Bright\"") },
        { "a fraction for an unsigned setting", admin("offline", "1.5"), admin("offline", "1"),
          "\"value\" in \"offline\" should be " + unsignedRange + ", not 1.5", "", adminWritten("offline", "1") },
        { "a negative unsigned setting", admin("offline", "-5"), admin("offline", "5"),
          "\"value\" in \"offline\" should be " + unsignedRange + ", not -5", "", adminWritten("offline", "5") },
        { "an unsigned setting past its range", admin("offline", "4294967296"), admin("offline", "4294967295"),
          "\"value\" in \"offline\" should be " + unsignedRange + ", not 4294967296", "",
          adminWritten("offline", "4294967295") },
        { "a fraction for a plain number", "{\"pushNotifications\": 2.5}\n", "{\"pushNotifications\": 2}\n",
          "\"pushNotifications\" should be " + intRange + ", not 2.5", "", "\"pushNotifications\":2" },
        { "a plain number past its range", "{\"pushNotifications\": 2147483648}\n", "{\"pushNotifications\": -2}\n",
          "\"pushNotifications\" should be " + intRange + ", not 2147483648", "", "\"pushNotifications\":-2" },
        { "a fraction for an app's id", "{\"externalApps\": [{\"id\": 1.5, " + app + "}]}\n",
          "{\"externalApps\": [{\"id\": 3, " + app + "}]}\n",
          "\"id\" in \"externalApps\" should be " + intRange + ", not 1.5", "", appWritten },
        { "an app's id past its range", "{\"externalApps\": [{\"id\": -2147483649, " + app + "}]}\n",
          "{\"externalApps\": [{\"id\": 3, " + app + "}]}\n",
          "\"id\" in \"externalApps\" should be " + intRange + ", not -2147483649", "", appWritten },
    };
    for (const auto& row : rows) KeepsUntilMended(row);
}

// Files of the state folder that a person placed or changed: each is kept
// (or written through, for a link) and what is wrong with it is said. A
// config.json that is a link is written where it points; a defaults.json
// that is no JSON, and a config.json of Latin-1 bytes, are named with the
// line and column and kept byte for byte; a certificate without its key is
// set aside under a name of its own; a FIFO in config.json's place is
// refused at once rather than waited on, and one in the certificate's is set
// aside.
TEST_F(ClientProgram, FilesPlacedInTheStateFolderAreKeptAndWhatIsWrongIsSaid)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    if (!Have("openssl")) GTEST_SKIP() << "openssl is not installed";
    const std::string year = Year();
    const std::string latin1 = "{\"localStorage\": {\"SignalingServiceUsr\": \"J\xfcrgen\"}}\n";
    const std::string linked = "{\"localStorage\": {\"SignalingServiceUsr\": \"ann\"}}\n";
    // Whether a written file holds the change the row makes beside the
    // settings it was given.
    auto holdsTheChange = [](const std::string& text) {
        return text.find("\"hideFromNativeCallList\":{\"set\":true,\"force\":false,\"value\":true}") !=
                   std::string::npos &&
               text.find("\"SignalingServiceUsr\":\"ann\"") != std::string::npos;
    };
    const std::string defaults = "{\"UserAgent\": \"mine\",}\n";
    const std::string notTexts =
        "{\"UserAgent\": 5, \"mine\": [1, 2], \"kept\": \"text\", \"more\": {\"a\": \"b\"}, \"none\": null, "
        "\"yes\": true}\n";
    const std::string twice =
        "{\"mine\": \"first\", \"UserAgent\": \"a\", \"mine\": \"second\", \"UserAgent\": \"b\", \"mine\": \"third\"}\n";
    const std::string mineDefaults = "{\"mine\": \"text\"}\n";
    const std::string escapedZero = "{\"mine\": \"a\\u0000b\"}\n";
    const std::string halfCharacter = "{\"mine\": \"a\\uDC00b\"}\n";
    const std::string keptDefaults = std::string(KEPT_UNTIL_MENDED) + "\n";
    const std::string cert = "cert" + year + ".pem";
    const std::string held = ". It is kept as it is and not written over";
    const std::string bindSocket =
        std::string(PYTHON) + " -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])'";
    auto stillASocket = [](const char* name) {
        return [name](const std::string& f) -> std::string {
            struct stat st;
            if (lstat((f + "/" + name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "the socket is gone";
            return "";
        };
    };
    auto sh = [](const std::string& folder, const std::string& command) {
        int status = -1;
        Shell("cd '" + folder + "' && " + command + " >/dev/null 2>&1", &status);
        return status == 0;
    };
    struct Row {
        const char* name;
        // Puts the file in place; false when it cannot.
        std::function<bool(const std::string& folder)> place;
        std::string said;   // on the terminal, {dir} the folder
        // After a change on the settings page and the stop: what is wrong, or "".
        std::function<std::string(const std::string& folder)> after;
    };
    const Row rows[] = {
        { "config.json a link to a file elsewhere",
          [&](const std::string& f) {
              WriteFile(f + "/settings.json", linked);
              return sh(f, "mkdir kept && mv settings.json kept/ && ln -s kept/settings.json config.json");
          },
          "",
          [&](const std::string& f) -> std::string {
              struct stat st;
              if (lstat((f + "/config.json").c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "the link is gone";
              std::string target = ReadAll(f + "/kept/settings.json");
              if (!holdsTheChange(target))
                  return "the change did not reach the link's target:\n" + target;
              return "";
          } },
        // The other name keeps what it held: said, as it cannot follow.
        { "config.json with another name (a hard link)",
          [&](const std::string& f) {
              WriteFile(f + "/mine.json", linked);
              return sh(f, "ln mine.json config.json");
          },
          "ordalis: {dir}/config.json has other names (hard links, 2 names in all): the program writes its settings "
          "to a new file under this name, and the other names keep the settings they hold now (a symbolic link is "
          "followed instead)",
          [&](const std::string& f) -> std::string {
              if (ReadAll(f + "/mine.json") != linked) return "the other name was changed";
              std::string now = ReadAll(f + "/config.json");
              if (!holdsTheChange(now))
                  return "config.json lacks the change or its settings:\n" + now;
              return "";
          } },
        // Through a symbolic link: the name the link leads to is the one
        // replaced, and said.
        { "config.json a link to a file with another name",
          [&](const std::string& f) {
              WriteFile(f + "/mine.json", linked);
              return sh(f, "ln mine.json other.json && ln -s mine.json config.json");
          },
          "ordalis: {dir}/config.json is a link to {dir}/mine.json, which has other names (hard links, 2 names in "
          "all): the program writes its settings to a new file under that name, and the other names keep the "
          "settings they hold now",
          [&](const std::string& f) -> std::string {
              if (ReadAll(f + "/other.json") != linked) return "the other name was changed";
              struct stat st;
              if (lstat((f + "/config.json").c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "the link is gone";
              std::string now = ReadAll(f + "/mine.json");
              if (!holdsTheChange(now))
                  return "the link's file lacks the change or its settings:\n" + now;
              return "";
          } },
        // Values that are not texts, each said in a line of its own.
        { "defaults.json with values that are not texts",
          [&](const std::string& f) {
              WriteFile(f + "/defaults.json", notTexts);
              return true;
          },
          "ordalis: {dir}/defaults.json: \"UserAgent\" should be a string, not a number" + keptDefaults +
              "ordalis: {dir}/defaults.json: \"mine\" should be a string, not an array" + keptDefaults +
              "ordalis: {dir}/defaults.json: \"more\" should be a string, not an object" + keptDefaults +
              "ordalis: {dir}/defaults.json: \"none\" should be a string, not null" + keptDefaults +
              "ordalis: {dir}/defaults.json: \"yes\" should be a string, not true" + keptDefaults,
          [&](const std::string& f) -> std::string {
              return ReadAll(f + "/defaults.json") == notTexts ? "" : "defaults.json was written over";
          } },
        // The person's first value would be gone from the file written
        // again; said as config.json says it, and kept.
        { "defaults.json with a key given twice",
          [&](const std::string& f) {
              WriteFile(f + "/defaults.json", twice);
              return true;
          },
          "ordalis: {dir}/defaults.json: \"mine\" is given twice: the first one counts" + keptDefaults +
              "ordalis: {dir}/defaults.json: \"UserAgent\" is given twice: the first one counts" + keptDefaults,
          [&](const std::string& f) -> std::string {
              return ReadAll(f + "/defaults.json") == twice ? "" : "defaults.json was written over";
          } },
        // The other name keeps what it held: said, as for config.json.
        { "defaults.json with another name (a hard link)",
          [&](const std::string& f) {
              WriteFile(f + "/mine.json", mineDefaults);
              return sh(f, "ln mine.json defaults.json");
          },
          "ordalis: {dir}/defaults.json has other names (hard links, 2 names in all): the program writes its values "
          "to a new file under this name, and the other names keep the values they hold now",
          [&](const std::string& f) -> std::string {
              if (ReadAll(f + "/mine.json") != mineDefaults) return "the other name was changed";
              std::string now = ReadAll(f + "/defaults.json");
              return now.find("\"mine\":\"text\"") != std::string::npos ? "" : "defaults.json lost its value:\n" + now;
          } },
        // Followed as config.json's link is: read, and written where it
        // leads.
        { "defaults.json a link to a file elsewhere",
          [&](const std::string& f) {
              WriteFile(f + "/mine.json", "{\"mine\": \"text\"}");
              return sh(f, "mkdir kept && mv mine.json kept/ && ln -s kept/mine.json defaults.json");
          },
          "",
          [&](const std::string& f) -> std::string {
              if (Log().find("defaults.json") != std::string::npos) return "defaults.json was said:\n" + Log();
              struct stat st;
              if (lstat((f + "/defaults.json").c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "the link is gone";
              std::string now = ReadAll(f + "/kept/mine.json");
              return now.find("\"mine\":\"text\"") != std::string::npos ? "" : "the link's file was not written:\n" + now;
          } },
        // Into a folder that is not there, as config.json's link is: said,
        // rather than each write of the program's values failing unheard.
        { "defaults.json a link into a folder that does not exist",
          [&](const std::string& f) { return sh(f, "ln -s gone/defaults.json defaults.json"); },
          "ordalis: {dir}/defaults.json is a link to {dir}/gone/defaults.json, in a folder that does not exist: no "
          "value of the program can be written there. Make the folder, or remove the link, and start the program "
          "again",
          [&](const std::string& f) -> std::string {
              struct stat st;
              if (lstat((f + "/defaults.json").c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "the link is gone";
              return "";
          } },
        // An editor's mark of the encoding in front: read as config.json
        // is, and written back as the program writes it.
        { "defaults.json with a UTF-8 byte-order mark",
          [&](const std::string& f) {
              WriteFile(f + "/defaults.json", "\xef\xbb\xbf" + mineDefaults);
              return true;
          },
          "",
          [&](const std::string& f) -> std::string {
              if (Log().find("defaults.json") != std::string::npos) return "defaults.json was said:\n" + Log();
              std::string now = ReadAll(f + "/defaults.json");
              return now.find("\"mine\":\"text\"") != std::string::npos ? "" : "defaults.json lost its value:\n" + now;
          } },
        { "defaults.json in UTF-16 with its byte-order mark",
          [&](const std::string& f) {
              std::string utf16 = "\xff\xfe";
              for (char c : mineDefaults) utf16 += std::string(1, c) + '\0';
              WriteFile(f + "/defaults.json", utf16);
              return true;
          },
          "",
          [&](const std::string& f) -> std::string {
              if (Log().find("defaults.json") != std::string::npos) return "defaults.json was said:\n" + Log();
              std::string now = ReadAll(f + "/defaults.json");
              return now.find("\"mine\":\"text\"") != std::string::npos ? "" : "defaults.json lost its value:\n" + now;
          } },
        // JSON, but not what the reader keeps: the rest of the text after
        // a zero, or a stand-in for half of a character.
        { "defaults.json with an escaped zero",
          [&](const std::string& f) {
              WriteFile(f + "/defaults.json", escapedZero);
              return true;
          },
          "ordalis: {dir}/defaults.json cannot be read: it is JSON, but at line 1, column 12: \\u0000, a zero character, "
          "which no setting can hold (what follows it would be lost)" + held,
          [&](const std::string& f) -> std::string {
              return ReadAll(f + "/defaults.json") == escapedZero ? "" : "defaults.json was written over";
          } },
        { "defaults.json with half of a character",
          [&](const std::string& f) {
              WriteFile(f + "/defaults.json", halfCharacter);
              return true;
          },
          "ordalis: {dir}/defaults.json cannot be read: it is JSON, but at line 1, column 12: \\uDC00, half of a "
          "character written as two (an unpaired surrogate), which no setting can hold (it would be written back as "
          "another character)" + held,
          [&](const std::string& f) -> std::string {
              return ReadAll(f + "/defaults.json") == halfCharacter ? "" : "defaults.json was written over";
          } },
        { "defaults.json with a comma after the last member",
          [&](const std::string& f) {
              WriteFile(f + "/defaults.json", defaults);
              return true;
          },
          "ordalis: {dir}/defaults.json cannot be read: it is not JSON: line 1, column 21: a comma after the last "
          "member: JSON allows none before the }" + held,
          [&](const std::string& f) -> std::string {
              return ReadAll(f + "/defaults.json") == defaults ? "" : "defaults.json was written over";
          } },
        { "config.json of Latin-1 bytes",
          [&](const std::string& f) {
              WriteFile(f + "/config.json", latin1);
              return true;
          },
          "ordalis: {dir}/config.json cannot be read: it is not JSON: line 1, column " +
              std::to_string(latin1.find('\xfc') + 1) + ": bytes that are not UTF-8 text (save the file as UTF-8)" + held,
          [&](const std::string& f) -> std::string {
              return ReadAll(f + "/config.json") == latin1 ? "" : "config.json was written over";
          } },
        { "a certificate placed without its key",
          [&](const std::string& f) {
              return sh(f, "openssl req -x509 -newkey rsa:2048 -nodes -keyout mine.key -out " + cert +
                               " -days 2 -subj /CN=mine && cp " + cert + " placed.pem");
          },
          "ordalis: {dir}/" + cert + " is not a usable certificate with its key (no private key after the "
          "certificate): it is kept as {dir}/" + cert + ".unusable, and a new one is made",
          [&](const std::string& f) -> std::string {
              if (ReadAll(f + "/" + cert + ".unusable") != ReadAll(f + "/placed.pem"))
                  return "the placed certificate is not kept aside";
              if (ReadAll(f + "/" + cert).find("PRIVATE KEY") == std::string::npos) return "no new certificate";
              return "";
          } },
        { "a FIFO in the certificate's place", [&](const std::string& f) { return sh(f, "mkfifo " + cert); },
          "ordalis: {dir}/" + cert + " is not a usable certificate with its key (it is not a regular file): it is kept "
          "as {dir}/" + cert + ".unusable, and a new one is made",
          [&](const std::string& f) -> std::string {
              struct stat st;
              if (lstat((f + "/" + cert + ".unusable").c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
                  return "the FIFO is not kept aside";
              if (ReadAll(f + "/" + cert).find("PRIVATE KEY") == std::string::npos) return "no new certificate";
              return "";
          } },
        // A socket cannot even be opened: its error names no device the
        // person has.
        { "config.json a socket", [&](const std::string& f) { return sh(f, bindSocket + " config.json"); },
          "ordalis: {dir}/config.json cannot be read: it is not a regular file" + held,
          stillASocket("config.json") },
        { "defaults.json a socket", [&](const std::string& f) { return sh(f, bindSocket + " defaults.json"); },
          "ordalis: {dir}/defaults.json cannot be read: it is not a regular file" + held,
          stillASocket("defaults.json") },
        { "config.json a FIFO", [&](const std::string& f) { return sh(f, "mkfifo config.json"); },
          "ordalis: {dir}/config.json cannot be read: it is not a regular file" + held,
          [](const std::string& f) -> std::string {
              struct stat st;
              if (lstat((f + "/config.json").c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return "the FIFO is gone";
              return "";
          } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string folder = NewFolder();
        ASSERT_TRUE(row.place(folder));
        StartAfreshOnTheSamePorts(folder);
        std::string said = row.said;
        for (size_t at = said.find("{dir}"); at != std::string::npos; at = said.find("{dir}")) said.replace(at, 5, folder);
        // Line by line: what the shell says before the loop runs has a
        // time in front.
        for (size_t from = 0; from < said.size();) {
            size_t end = std::min(said.find('\n', from), said.size());
            std::string line = said.substr(from, end - from);
            EXPECT_TRUE(WaitForLog(line, 15000)) << line << "\n---\n" << Log();
            EXPECT_EQ(CountOf(Log(), line), 1) << Log();
            from = end + 1;
        }
        EXPECT_EQ(Peer("set", "hideFromNativeCallList true"), "login True\nhideFromNativeCallList true\n");
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(row.after(folder), "");
    }
}

// A config.json that is a link into a folder that is not there: no write
// could reach where it leads. The start says so once, naming the link and
// where the changes go; they are kept in config_.json, run after run, and
// once the folder is made the next start writes them where the link leads.
TEST_F(ClientProgram, ALinkIntoAMissingFolderKeepsTheChangesInTheCopy)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string folder = NewFolder(), file = folder + "/config.json", copy = folder + "/config_.json";
    const std::string target = folder + "/elsewhere/settings.json";
    ASSERT_EQ(symlink("elsewhere/settings.json", file.c_str()), 0);
    const std::string link = "ordalis: " + file + " is a link to " + target +
                             ", in a folder that does not exist: no setting can be written there; ";
    const std::string mend = ". Make the folder, or remove the link, and start the program again\n";
    const struct {
        const char* said;     // after the link's words
        const char* setting;  // set on the settings page
    } runs[] = {
        { "the program keeps changes in {copy}", "noVpnAddresses" },
        { "the program runs with the settings of {copy}, the copy of the settings it last wrote, and keeps changes "
          "there",
          "hideFromNativeCallList" },
    };
    auto written = [](const std::string& setting) {
        return "\"" + setting + "\":{\"set\":true,\"force\":false,\"value\":true}";
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.setting);
        std::string said = link + run.said + mend;
        said.replace(said.find("{copy}"), 6, copy);
        StartAfreshOnTheSamePorts(folder);
        EXPECT_TRUE(WaitForLog(said, 15000)) << said << "\n---\n" << Log();
        EXPECT_EQ(Peer("set", std::string(run.setting) + " true"), "login True\n" + std::string(run.setting) + " true\n");
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(CountOf(Log(), " is a link to "), 1) << Log();
        EXPECT_NE(ReadAll(copy).find(written(run.setting)), std::string::npos) << ReadAll(copy);
        EXPECT_EQ(ReadAll(folder + "/trace.txt").find("WriteConfig config.json failed"), std::string::npos);
    }
    EXPECT_NE(ReadAll(copy).find(written("noVpnAddresses")), std::string::npos) << ReadAll(copy);

    // The folder made: the start says what is so (the link is there, its
    // file not yet), and writes the kept changes there at once, with no
    // change of the person's.
    ASSERT_EQ(mkdir((folder + "/elsewhere").c_str(), 0700), 0);
    StartAfreshOnTheSamePorts(folder);
    const std::string made = "ordalis: " + file + " is a link to " + target + ", which does not exist yet: the program "
                             "runs with the settings of " + copy + ", the copy of the settings it last wrote, and "
                             "writes them there now\n";
    EXPECT_TRUE(WaitForLog(made, 15000)) << made << "\n---\n" << Log();
    for (int waited = 0; waited < 15000 && ReadAll(target).find(written("hideFromNativeCallList")) == std::string::npos;
         waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(ReadAll(target).find(written("noVpnAddresses")), std::string::npos) << ReadAll(target);
    EXPECT_NE(ReadAll(target).find(written("hideFromNativeCallList")), std::string::npos) << ReadAll(target);
    EXPECT_EQ(Log().find(" is missing"), std::string::npos) << Log();
    EXPECT_EQ(Peer("set", "ringInHeadset true"), "login True\nringInHeadset true\n");
    ASSERT_NE(Terminate(), -1);
    EXPECT_EQ(CountOf(Log(), " is a link to "), 1) << Log();
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is gone";
    std::string now = ReadAll(target);
    for (const char* setting : { "noVpnAddresses", "hideFromNativeCallList", "ringInHeadset" })
        EXPECT_NE(now.find(written(setting)), std::string::npos) << setting << " is lost:\n" << now;
}

// A config.json that cannot be written where it is, though its folder is
// there: a link into a folder where no file can be made (/proc), or a
// folder in the place of its temporary file. The first failed write is said
// once on the terminal with why, and the page hears that the change is not
// saved; once a write can succeed again, it is said and the file holds what
// was changed meanwhile.
TEST_F(ClientProgram, ASettingsFileThatCannotBeWrittenIsSaid)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string change = "\"hideFromNativeCallList\":{\"set\":true,\"force\":false,\"value\":true}";
    const std::string nowhere = "/proc/ordalis-settings-" + std::to_string(getpid()) + ".json";
    const std::string kept = ". The changes are kept while the program runs and the write is tried again every 5 "
                             "seconds; the settings page shows them as not saved until one succeeds, and they are lost "
                             "if the program stops before";
    enum class Place {
        Link,        // config.json a link to nowhere
        Folder,      // a folder at config.json.tmp
        AfterCopy,   // the same once the copy (a link to nowhere) failed
    };
    const struct {
        const char* name;
        Place place;
        std::string why;     // after "cannot be written: ", {dir} the folder
    } rows[] = {
        { "a link into a folder where no file can be made", Place::Link,
          "No such file or directory (making " + nowhere + ".tmp)" },
        { "a folder in the temporary file's place", Place::Folder, "Is a directory (making {dir}/config.json.tmp)" },
        { "a folder in the temporary file's place once the copy could not be written", Place::AfterCopy,
          "Is a directory (making {dir}/config.json.tmp)" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = NewFolder(), file = folder + "/config.json";
        if (row.place == Place::Link) {
            ASSERT_EQ(symlink(nowhere.c_str(), file.c_str()), 0);
        }
        if (row.place == Place::Folder) {
            ASSERT_EQ(mkdir((file + ".tmp").c_str(), 0700), 0);
        }
        if (row.place == Place::AfterCopy) {
            ASSERT_EQ(symlink(nowhere.c_str(), (folder + "/config_.json").c_str()), 0);
        }
        std::string said = "ordalis: " + file + " cannot be written: " + row.why + kept + "\n";
        for (size_t at; (at = said.find("{dir}")) != std::string::npos;) said.replace(at, 5, folder);
        StartAfreshOnTheSamePorts(folder);
        if (row.place == Place::AfterCopy) {
            // config.json is written, its copy is not; then config.json
            // cannot be written either.
            EXPECT_EQ(Peer("set", "hideFromNativeCallList true"), "login True\nhideFromNativeCallList true\n");
            const std::string failed = "Browser::WriteConfig config_.json failed";
            for (int waited = 0; waited < 15000 && ReadAll(folder + "/trace.txt").find(failed) == std::string::npos;
                 waited += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_NE(ReadAll(folder + "/trace.txt").find(failed), std::string::npos);
            ASSERT_EQ(mkdir((file + ".tmp").c_str(), 0700), 0);
            EXPECT_EQ(Peer("set", "noVpnAddresses true"), "login True\nnoVpnAddresses true\nunsaved\n");
        }
        else
            EXPECT_EQ(Peer("set", "hideFromNativeCallList true"), "login True\nhideFromNativeCallList true\nunsaved\n");
        EXPECT_TRUE(WaitForLog(said, 15000)) << said << "\n---\n" << Log();
        if (row.place != Place::Link) {
            // The folder taken away: the next try writes the change.
            ASSERT_EQ(rmdir((file + ".tmp").c_str()), 0);
            EXPECT_TRUE(WaitForLog("ordalis: " + file + " is written again\n", 30000)) << Log();
            EXPECT_NE(ReadAll(file).find(change), std::string::npos) << ReadAll(file);
        }
        EXPECT_EQ(Peer("set", "ringInHeadset true"),
                  std::string("login True\nringInHeadset true\n") + (row.place == Place::Link ? "unsaved\n" : ""));
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(CountOf(Log(), " cannot be written: "), 1) << Log();
        if (row.place == Place::Link) EXPECT_NE(access(nowhere.c_str(), F_OK), 0);
        else EXPECT_NE(ReadAll(file).find("\"ringInHeadset\":{\"set\":true"), std::string::npos) << ReadAll(file);
    }
}

// A config_.json that is a link into a folder that is not there: no copy
// can ever be made. The start says so once, naming the link; what a change
// made on the settings page then reaches is said too: config.json when it
// can be written (alone, without its copy), else no file, and the page
// hears that the change is not saved. Nothing the person wrote is written
// over, and the link stays.
TEST_F(ClientProgram, ACopyThatIsALinkIntoAMissingFolderIsSaid)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string change = "\"hideFromNativeCallList\":{\"set\":true,\"force\":false,\"value\":true}";
    const std::string copyLink = "{copy} is a link to {dir}/gone/copy.json, in a folder that does not exist";
    const std::string mend = ". Make the folder, or remove the link, and start the program again\n";
    const struct {
        const char* name;
        std::string text;   // config.json; "" for none, "->" for a link into a missing folder
        std::string said;   // after "ordalis: ", {dir} the folder, {file} config.json, {copy} config_.json
        bool saved;         // config.json holds the change after the stop (else it is as it was)
    } rows[] = {
        { "config.json read", "{\"localStorage\": {\"SignalingServiceUsr\": \"ann\"}}\n",
          copyLink + ": no copy of the settings can be kept there; the program writes its settings to {file} alone" +
              mend,
          true },
        { "no config.json", "",
          copyLink + ": no copy of the settings can be kept there; the program writes its settings to {file} alone" +
              mend,
          true },
        { "config.json no JSON", "{'localStorage': {}}\n",
          "{file} cannot be read: it is not JSON: line 1, column 2: a text in single quotes: JSON writes texts in "
          "double quotes. It is kept as it is and not written over; {copy} cannot be read either (it is a link to "
          "{dir}/gone/copy.json, in a folder that does not exist): the program runs with the default settings and "
          "saves no change. Mend the file, or move it away, and start the program again\n",
          false },
        { "config.json with a value of the wrong kind", "{\"docking\": {\"value\": 1}}\n",
          copyLink + ": no copy of the settings can be kept there, and {file} is kept as it is until it is mended: "
                     "the program saves no change" + mend,
          false },
        { "config.json a link into a missing folder too", "->",
          "{file} is a link to {dir}/elsewhere/settings.json, in a folder that does not exist: no setting can be "
          "written there; {copy} cannot be read either (it is a link to {dir}/gone/copy.json, in a folder that does "
          "not exist): the program saves no change" + mend,
          false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = NewFolder(), file = folder + "/config.json", copy = folder + "/config_.json";
        ASSERT_EQ(symlink("gone/copy.json", copy.c_str()), 0);
        if (row.text == "->") ASSERT_EQ(symlink("elsewhere/settings.json", file.c_str()), 0);
        else if (!row.text.empty()) WriteFile(file, row.text);
        std::string said = "ordalis: " + row.said;
        for (const char* name : { "{dir}", "{file}", "{copy}" })
            for (size_t at; (at = said.find(name)) != std::string::npos;)
                said.replace(at, strlen(name), name[1] == 'd' ? folder : name[1] == 'f' ? file : copy);
        StartAfreshOnTheSamePorts(folder);
        EXPECT_TRUE(WaitForLog(said, 15000)) << said << "\n---\n" << Log();
        EXPECT_EQ(Peer("set", "hideFromNativeCallList true"),
                  std::string("login True\nhideFromNativeCallList true\n") + (row.saved ? "" : "unsaved\n"));
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(CountOf(Log(), "gone/copy.json"), 1) << Log();
        struct stat st;
        ASSERT_EQ(lstat(copy.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is gone";
        if (row.saved) EXPECT_NE(ReadAll(file).find(change), std::string::npos) << ReadAll(file);
        else if (row.text != "->") {
            EXPECT_EQ(ReadAll(file), row.text) << "config.json was written over";
        }
        // No write is tried where none can succeed, run after run.
        const std::string trace = ReadAll(folder + "/trace.txt");
        for (const char* failed : { "WriteConfig config.json failed", "WriteConfig config_.json failed" })
            EXPECT_EQ(trace.find(failed), std::string::npos) << failed;
    }
}

// What the program's reader would stop short of, and where the settings it
// runs with come from. A zero byte in config.json (what follows it would be
// lost when the file is written again, as after a crash that left the rest
// of the file behind it) keeps the file as it is, saying where the byte is.
// While config.json is held and the settings come from config_.json, a
// registration that is not tried names config_.json: that is where the
// settings it lacks are read from.
TEST_F(ClientProgram, AZeroByteKeepsTheFileAndTheCopysSettingsAreNamedThere)
{
    const std::string zero = "{\"localStorage\": {\"SignalingServiceUsr\": \"ann\"}}";
    const struct {
        const char* name;
        std::string text;   // config.json
        std::string copy;   // config_.json, "" for none
        std::string said;   // on the terminal, {dir} the folder
    } rows[] = {
        { "a zero byte after a document", zero + std::string("\0", 1) + "{\"SignalingServicePwd\": \"typed\"}\n", "",
          "ordalis: {dir}/config.json cannot be read: it is not JSON: line 1, column " + std::to_string(zero.size() + 1) +
              ": a zero byte, which no text holds (a file saved as UTF-16 without a byte-order mark?). It is kept as it "
              "is and not written over" },
        // The reader ends a text at an escaped zero: the rest of the text
        // would be lost when the file is written again.
        { "an escaped zero in a text", "{\"localStorage\": {\"SignalingServiceUsr\": \"ann\\u0000 and bob\"}}\n", "",
          "ordalis: {dir}/config.json cannot be read: it is JSON, but at line 1, column 46: \\u0000, a zero character, "
          "which no setting can hold (what follows it would be lost). It is kept as it is and not written over" },
        { "an empty config.json and a copy with part of a registration", "",
          "{\"localStorage\": {\"SignalingServiceUsr\": \"ann\", \"SignalingServiceUrl\": \"ws://127.0.0.1:1/pbx\"}}",
          "ordalis: no registration is tried: SignalingServiceApp, SignalingServicePwd and SignalingServiceDomain are "
          "not set; a registration needs SignalingServiceUrl, SignalingServiceApp, SignalingServiceUsr, "
          "SignalingServicePwd and SignalingServiceDomain (in {dir}/config_.json, read at the start)" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        char dir[] = "/tmp/ordalis-client-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        std::string folder = dir;
        std::string file = folder + "/config.json";
        auto write = [](const std::string& path, const std::string& text) {
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
            chmod(path.c_str(), 0600);
        };
        write(file, row.text);
        if (!row.copy.empty()) write(folder + "/config_.json", row.copy);
        StartAfreshOnTheSamePorts(folder);
        std::string said = row.said;
        for (size_t at = said.find("{dir}"); at != std::string::npos; at = said.find("{dir}")) said.replace(at, 5, folder);
        for (int waited = 0; waited < 15000 && Log().find(said) == std::string::npos; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(Log().find(said), std::string::npos) << said << "\n---\n" << Log();
        if (HaveWebsockets()) {
            EXPECT_EQ(Peer("set", "autostart true"), "login True\nautostart true\n");
        }
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(ReadAll(file), row.text) << "config.json was written over";
    }
}

// A change made on the settings page while config.json could not be read is
// kept in config_.json. When the person then mends config.json by hand (with
// other edits of their own) and starts again, the change is taken from the
// copy over the mended file, the hand edits stay, and one line names the
// settings taken. A copy that cannot be read by then says the change is
// lost; config.json moved away leaves the copy's settings, change and all.
TEST_F(ClientProgram, AChangeKeptInTheCopyWhileTheFileWasHeldOutlivesTheMending)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string broken = "{'localStorage': {'SignalingServiceUsr': 'ann'}}\n";
    const std::string handEdit = "\"SignalingServiceUsr\": \"mended-by-hand\"";
    const struct {
        const char* name;
        const char* command;    // client_peer.py's, with its arguments
        const char* answer;
        std::string inFile;     // what config.json holds after the change is taken
        std::string mended;     // config.json as mended; "" moves it away
        bool copyBroken;        // config_.json is damaged before the start
        const char* said;       // the start line after "ordalis: ", {dir} the folder
        const char* taken;      // a setting the line names (with others the program keeps there)
    } rows[] = {
        { "the registration's PBX, mended without its key", "admit", "pbx.test", "\"AppProxyServers\":\"pbx.test\"",
          "{\"localStorage\": {" + handEdit + "}}\n", false,
          "{dir}/config.json is mended; the settings changed while it was kept as it is are taken from "
          "{dir}/config_.json: ", "AppProxyServers" },
        { "the registration's PBX, mended with its key", "admit", "pbx.test", "\"AppProxyServers\":\"pbx.test\"",
          "{\"localStorage\": {\"AppProxyServers\": \"old.example\", " + handEdit + "}}\n", false,
          "{dir}/config.json is mended; the settings changed while it was kept as it is are taken from "
          "{dir}/config_.json: ", "AppProxyServers" },
        { "another setting, mended without it", "set", "noVpnAddresses true",
          "\"noVpnAddresses\":{\"set\":true,\"force\":false,\"value\":true}", "{\"localStorage\": {" + handEdit + "}}\n",
          false,
          "{dir}/config.json is mended; the settings changed while it was kept as it is are taken from "
          "{dir}/config_.json: ", "noVpnAddresses" },
        { "another setting, mended with it", "set", "noVpnAddresses true",
          "\"noVpnAddresses\":{\"set\":true,\"force\":false,\"value\":true}",
          "{\"noVpnAddresses\": {\"set\": true, \"force\": false, \"value\": false}, \"localStorage\": {" + handEdit +
              "}}\n",
          false,
          "{dir}/config.json is mended; the settings changed while it was kept as it is are taken from "
          "{dir}/config_.json: ", "noVpnAddresses" },
        { "the copy damaged before the mended start", "set", "noVpnAddresses true", "",
          "{\"localStorage\": {" + handEdit + "}}\n", true,
          "{dir}/config_.json holds settings changed while {dir}/config.json could not be read, but it cannot be "
          "read (it is not JSON: ", "" },
        { "config.json moved away instead", "admit", "pbx.test", "\"AppProxyServers\":\"pbx.test\"", "", false,
          "{dir}/config.json is missing: the program runs with the settings of {dir}/config_.json", "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        char dir[] = "/tmp/ordalis-client-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        std::string folder = dir;
        std::string file = folder + "/config.json", copy = folder + "/config_.json";
        auto write = [](const std::string& path, const std::string& text, const char* mode) {
            FILE* f = fopen(path.c_str(), mode);
            ASSERT_NE(f, nullptr);
            fputs(text.c_str(), f);
            fclose(f);
            chmod(path.c_str(), 0600);
        };
        write(file, broken, "w");
        StartAfreshOnTheSamePorts(folder);
        ASSERT_TRUE(WaitForLog("config.json cannot be read")) << Log();
        std::string command = row.command, answer = row.answer;
        if (command == "admit") EXPECT_EQ(Peer("admit", answer), "admitted 1\n");
        else EXPECT_EQ(Peer("set", answer), "login True\n" + answer + "\n");
        ASSERT_NE(Terminate(), -1);
        ASSERT_EQ(ReadAll(file), broken) << "config.json was written over";

        if (row.mended.empty()) unlink(file.c_str());
        else write(file, row.mended, "w");
        if (row.copyBroken) write(copy, ",", "a");
        StartAfreshOnTheSamePorts(folder);
        std::string said = "ordalis: " + std::string(row.said);
        for (size_t at = said.find("{dir}"); at != std::string::npos; at = said.find("{dir}")) said.replace(at, 5, folder);
        for (int waited = 0; waited < 10000 && Log().find(said) == std::string::npos; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(Log().find(said), std::string::npos) << said << "\n---\n" << Log();
        if (*row.taken) {
            size_t at = Log().find(said);
            std::string line = at == std::string::npos ? "" : Log().substr(at, Log().find('\n', at) - at);
            EXPECT_NE(line.find(row.taken), std::string::npos) << line;
            EXPECT_NE(line.find(". The rest of " + file + " is kept as written"), std::string::npos) << line;
        }
        EXPECT_LE(CountOf(Log(), "is mended;"), 1) << Log();
        // A change made now lands in config.json, and the stop has it written.
        EXPECT_EQ(Peer("set", "hideFromNativeCallList true"), "login True\nhideFromNativeCallList true\n");
        ASSERT_NE(Terminate(), -1);
        std::string now = ReadAll(file);
        if (*row.inFile.c_str()) {
            EXPECT_NE(now.find(row.inFile), std::string::npos) << "the change was lost:\n" << now;
        }
        if (!row.mended.empty()) {
            EXPECT_NE(now.find("mended-by-hand"), std::string::npos) << "the hand edit was lost:\n" << now;
        }
        // The copy no longer claims to be ahead of the file.
        EXPECT_EQ(ReadAll(copy).find("changedWhileConfigHeld"), std::string::npos) << ReadAll(copy);

        // And the next start says nothing more of it.
        StartAfreshOnTheSamePorts(folder);
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(Log().find("is mended;"), std::string::npos) << Log();
        EXPECT_EQ(Log().find("config.json cannot be read"), std::string::npos) << Log();
    }
}

// Two runs on the copy before the mending: the second run's copy still names
// what the first changed, and the mended start takes both; alike for a file
// that is no JSON, one with a value of the wrong kind and one with a
// "force" a person wrote, whose other settings the runs took.
TEST_F(ClientProgram, ChangesOfTwoRunsOnTheCopyAllOutliveTheMending)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    for (const char* held : { "{'localStorage': {}}\n", "{\"localStorage\": {}, \"docking\": {\"value\": 1}}\n",
                              "{\"localStorage\": {}, \"docking\": {\"force\": true, \"value\": true}}\n" }) {
        SCOPED_TRACE(held);
        std::string folder = NewFolder(), file = folder + "/config.json";
        WriteFile(file, held);
        StartAfreshOnTheSamePorts(folder);
        EXPECT_EQ(Peer("set", "noVpnAddresses true"), "login True\nnoVpnAddresses true\n");
        StartAfreshOnTheSamePorts(folder);
        EXPECT_EQ(Peer("set", "hideFromNativeCallList true"), "login True\nhideFromNativeCallList true\n");
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(ReadAll(file), held) << "config.json was written over";
        WriteFile(file, "{\"localStorage\": {}}\n");
        StartAfreshOnTheSamePorts(folder);
        std::string said = "ordalis: " + file + " is mended;";
        ASSERT_TRUE(WaitForLog(said, 10000)) << Log();
        size_t at = Log().find(said);
        std::string line = Log().substr(at, Log().find('\n', at) - at);
        EXPECT_NE(line.find("noVpnAddresses"), std::string::npos) << line;
        EXPECT_NE(line.find("hideFromNativeCallList"), std::string::npos) << line;
        ASSERT_NE(Terminate(), -1);
        std::string now = ReadAll(file);
        EXPECT_NE(now.find("\"noVpnAddresses\":{\"set\":true,\"force\":false,\"value\":true}"), std::string::npos)
            << now;
        EXPECT_NE(now.find("\"hideFromNativeCallList\":{\"set\":true,\"force\":false,\"value\":true}"),
                  std::string::npos)
            << now;
        EXPECT_EQ(now.find("changedWhileConfigHeld"), std::string::npos) << now;
    }
}

// What the program writes itself (a capability the platform reports at each
// start, its own items) is no change of the person's: a file kept as it is,
// started again and again and then mended, names nothing as changed
// meanwhile. Before, every second start and the mended one named
// "cxSupported".
TEST_F(ClientProgram, AKeptFileNobodyChangedNamesNoChangeMeanwhile)
{
    for (const char* held : { "{'localStorage': {}}\n", "{\"localStorage\": {}, \"docking\": {\"value\": 1}}\n" }) {
        SCOPED_TRACE(held);
        std::string folder = NewFolder(), file = folder + "/config.json", copy = folder + "/config_.json";
        WriteFile(file, held);
        std::string said;
        for (int run = 0; run < 3; run++) {
            StartAfreshOnTheSamePorts(folder);
            ASSERT_NE(Terminate(), -1);
            said += Log();
        }
        EXPECT_EQ(said.find("are taken from"), std::string::npos) << said;
        EXPECT_EQ(ReadAll(copy).find("changedWhileConfigHeld"), std::string::npos) << ReadAll(copy);
        EXPECT_EQ(ReadAll(file), held) << "config.json was written over";
        WriteFile(file, "{\"localStorage\": {}}\n");
        StartAfreshOnTheSamePorts(folder);
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(Log().find("are taken from"), std::string::npos) << Log();
    }
}

// A whole number written as JSON allows it (6E4, 60000.0) is that number,
// whether a person wrote it into config.json or the settings page sent it;
// one with a fraction is refused and the setting stays as it was.
TEST_F(ClientProgram, AWholeNumberWrittenWithAnExponentIsItsValue)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const struct {
        const char* name;
        const char* inFile;   // the offline member's value in config.json, or nothing
        const char* sent;     // what the page sends, as python writes it, or nothing
        const char* value;    // the setting then, as the page reads it back
        bool written;         // config.json holds the setting after the stop (else it is as it was)
    } rows[] = {
        { "the file, 6E4", "6E4", nullptr, "60000", true },
        { "the file, 6.0e+4", "6.0e+4", nullptr, "60000", true },
        // Kept as the person wrote it, as any value the setting cannot take.
        { "the file, a fraction", "1.5", nullptr, "300000", false },
        { "the page, 6E4 (python sends 60000.0)", nullptr, "6E4", "60000", true },
        { "the page, 1E+2 (python sends 100.0)", nullptr, "1E+2", "100", true },
        { "the page, a fraction", nullptr, "2.5", "300000", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        char dir[] = "/tmp/ordalis-client-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        std::string folder = dir, file = folder + "/config.json";
        if (row.inFile) {
            FILE* f = fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fprintf(f, "{\"offline\": {\"set\": true, \"force\": false, \"value\": %s}}\n", row.inFile);
            fclose(f);
            chmod(file.c_str(), 0600);
        }
        const std::string before = ReadAll(file);
        StartAfreshOnTheSamePorts(folder);
        if (row.sent)
            EXPECT_EQ(Peer("set", std::string("offline ") + row.sent), "login True\noffline " + std::string(row.value) + "\n");
        else   // another change has the file written again
            EXPECT_EQ(Peer("set", "hideFromNativeCallList true"), "login True\nhideFromNativeCallList true\n");
        ASSERT_NE(Terminate(), -1);
        std::string now = ReadAll(file);
        if (!row.written) {
            if (row.inFile) {
                EXPECT_EQ(now, before);
            }
            continue;
        }
        EXPECT_NE(now.find("\"offline\":{\"set\":true,\"force\":false,\"value\":" + std::string(row.value) + "}"),
                  std::string::npos)
            << now;
    }
}

// A fraction in a whole-number setting is refused wherever it comes from:
// cut to a whole number it would set what nobody wrote. The program says
// which setting, what it holds and why, and the setting stays as it was;
// config.json that holds it is kept as the person wrote it.
TEST_F(ClientProgram, AFractionInAWholeNumberSettingIsRefusedAndSaid)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string app = "\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":false";
    const std::string kept = KEPT_UNTIL_MENDED;
    const struct {
        const char* name;
        std::string inFile;   // config.json, or nothing
        std::string sent;     // the members of a settings message from the page, or nothing
        std::string said;     // what the program says after "ordalis: " (FILE: config.json's path), or nothing
        std::string kept;     // in config.json after the stop, or nothing
        std::string gone;     // not in config.json after the stop, or nothing
    } rows[] = {
        // The file is kept as the person wrote it.
        { "offline in the file", "{\"offline\":{\"set\":true,\"force\":false,\"value\":1.5}}", "",
          "FILE: \"value\" in \"offline\" should be a whole number from 0 to 4294967295, not 1.5" + kept,
          "{\"offline\":{\"set\":true,\"force\":false,\"value\":1.5}}", "" },
        { "pushNotifications in the file", "{\"pushNotifications\":2.5}", "",
          "FILE: \"pushNotifications\" should be a whole number from -2147483648 to 2147483647, not 2.5" + kept,
          "{\"pushNotifications\":2.5}", "" },
        { "an external app's id in the file", "{\"externalApps\":[{\"id\":1.5," + app + "}]}", "",
          "FILE: \"id\" in \"externalApps\" should be a whole number from -2147483648 to 2147483647, not 1.5" + kept,
          "{\"externalApps\":[{\"id\":1.5," + app + "}]}", "" },
        { "offline from the page", "", "{\"adminSettings\":{\"offline\":{\"value\":2.5,\"force\":false}}}",
          "from a settings page: \"offline\" is 2.5, no whole number: it stays 300000", "\"value\":300000}", "" },
        { "an external app's id from the page", "",
          "{\"externalAppId\":1.5,\"externalAppName\":\"Editor\",\"externalAppPath\":\"/usr/bin/editor\"}",
          "from a settings page: the external app id 1.5 is no whole number: no app is set or deleted", "", "Editor" },
        // A whole number written with an exponent is that number here too.
        { "an external app's id 3E0 in the file", "{\"externalApps\":[{\"id\":3E0," + app + "}]}", "", "",
          "\"externalApps\":[{\"id\":3," + app + "}]", "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        char dir[] = "/tmp/ordalis-client-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        std::string folder = dir, file = folder + "/config.json";
        if (!row.inFile.empty()) {
            FILE* f = fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(row.inFile.c_str(), f);
            fclose(f);
            chmod(file.c_str(), 0600);
        }
        StartAfreshOnTheSamePorts(folder);
        if (!row.sent.empty())
            EXPECT_EQ(Peer("send", "'" + row.sent + "'"), "login True\nanswered\n");
        else   // another change has the file written again
            EXPECT_EQ(Peer("set", "hideFromNativeCallList true"), "login True\nhideFromNativeCallList true\n");
        ASSERT_NE(Terminate(), -1);
        std::string said = row.said;
        if (said.compare(0, 4, "FILE") == 0) said = file + said.substr(4);
        if (!said.empty()) {
            EXPECT_NE(Log().find("ordalis: " + said + "\n"), std::string::npos) << said << "\n---\n" << Log();
        }
        std::string now = ReadAll(file);
        if (!row.kept.empty()) {
            EXPECT_NE(now.find(row.kept), std::string::npos) << now;
        }
        if (!row.gone.empty()) {
            EXPECT_EQ(now.find(row.gone), std::string::npos) << now;
        }
    }
}

// A value a settings page sends that the setting cannot take (a name its
// list lacks, no hexadecimal mask) sets nothing: taken, it would put a value
// nobody chose in place of the person's. The program says which setting,
// what came and what it should be; the setting, the page's answer and
// config.json keep what was set before.
TEST_F(ClientProgram, AValueFromAPageThatTheSettingCannotTakeIsRefusedAndSaid)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string hex = "1 to 16 hexadecimal digits (0 to 9 and a to f, 0x in front or not)";
    const std::string names = "\"No\", \"Dimmed\" or \"Bright\"";
    const struct {
        const char* setting;
        const char* before;   // set first, as JSON
        std::string sent;     // then sent, as JSON
        std::string said;     // after "ordalis: from a settings page: "
    } rows[] = {
        { "displayOnIfCharging", "\"Bright\"", "\"Sometimes\"",
          "\"displayOnIfCharging\" is \"Sometimes\", not " + names + ": it stays \"Bright\"" },
        { "displayOnIfCharging", "\"Dimmed\"", "\"bright\"",
          "\"displayOnIfCharging\" is \"bright\", not " + names + ": it stays \"Dimmed\"" },
        { "logFlags", "\"0000000000000001\"", "\"zz\"",
          "\"logFlags\" is \"zz\", not " + hex + ": it stays \"0000000000000001\"" },
        { "logFlags", "\"0000000000000001\"", "\"11111111111111111\"",
          "\"logFlags\" is \"11111111111111111\", not " + hex + ": it stays \"0000000000000001\"" },
        { "logFlags", "\"0000000000000001\"", "\"81 flags\"",
          "\"logFlags\" is \"81 flags\", not " + hex + ": it stays \"0000000000000001\"" },
        // Another kind than the setting's, and a text past what a page may
        // set: refused in words too.
        { "offline", "60000", "\"120000\"", "\"offline\" is a string, not a number: it is not taken" },
        { "docking", "true", "\"false\"", "\"docking\" is a string, not true or false: it is not taken" },
        { "displayOnIfCharging", "\"Bright\"", "0", "\"displayOnIfCharging\" is a number, not a string: it is not taken" },
        { "hotkeyDial", "\"F5\"", "\"" + std::string(5000, 'x') + "\"",
          "\"hotkeyDial\" is a text of 5000 bytes, longer than 4096: it stays \"F5\"" },
        // Hexadecimal, but no flag of the page's: masked, it was taken as 0.
        { "logFlags", "\"0000000000000001\"", "\"4\"",
          "\"logFlags\" is \"4\", not a mask of the settings page's log flags (those of 0000002effe09c81; the "
          "further bits --log-flags takes are for the command line): it stays \"0000000000000001\"" },
        { "logFlags", "\"0000000000000001\"", "\"0x800005\"",
          "\"logFlags\" is \"0x800005\", not a mask of the settings page's log flags (those of 0000002effe09c81; "
          "the further bits --log-flags takes are for the command line): it stays \"0000000000000001\"" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.setting) + " " + row.sent.substr(0, 20));
        StartAfreshOnTheSamePorts();
        const std::string set = std::string(row.setting) + " '" + row.before + "'";
        const std::string kept = "login True\n" + std::string(row.setting) + " " + row.before + "\n";
        EXPECT_EQ(Peer("set", set), kept);
        EXPECT_EQ(Peer("set", std::string(row.setting) + " '" + row.sent + "'"), kept);
        const std::string said = "ordalis: from a settings page: " + row.said + "\n";
        EXPECT_TRUE(WaitForLog(said, 15000)) << said << "\n---\n" << Log();
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(CountOf(Log(), said), 1) << Log();
        const std::string now = ReadAll(documents + "/config.json");
        EXPECT_NE(now.find("\"" + std::string(row.setting) + "\":{\"set\":true,\"force\":false,\"value\":" + row.before +
                           "}"),
                  std::string::npos)
            << now;
    }
}

// An app link beside a setting that is no app key is read by nothing: from
// a page it is refused in words, as from the file, while the key it came
// with is set; beside an app key it is taken without a word.
TEST_F(ClientProgram, AnAppLinkFromAPageBesideASettingWithoutOneIsSaid)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string said = "ordalis: from a settings page: \"appLink\" in \"hotkeyDial\" is no member of this "
                             "setting: only \"hotkeyAppLink0\", \"hotkeyAppLink1\" and \"hotkeyAppLink2\" have an "
                             "app link: it is not taken\n";
    const struct {
        const char* setting;
        const char* link;      // the app link sent, as JSON
        bool refused;
        const char* written;   // in config.json after the stop
    } rows[] = {
        { "hotkeyDial", "\"x\"", true, "\"hotkeyDial\":{\"set\":true,\"force\":false,\"value\":\"F5\"}" },
        { "hotkeyDial", "5", true, "\"hotkeyDial\":{\"set\":true,\"force\":false,\"value\":\"F5\"}" },
        { "hotkeyAppLink0", "\"x\"", false,
          "\"hotkeyAppLink0\":{\"set\":true,\"force\":false,\"value\":\"F5\",\"appLink\":\"x\"}" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.setting) + " " + row.link);
        StartAfreshOnTheSamePorts();
        const std::string sent = std::string("{\"adminSettings\":{\"") + row.setting +
                                 "\":{\"value\":\"F5\",\"force\":false,\"appLink\":" + row.link + "}}}";
        EXPECT_EQ(Peer("send", "'" + sent + "'"), "login True\nanswered\n");
        if (row.refused) {
            EXPECT_TRUE(WaitForLog(said, 15000)) << said << "\n---\n" << Log();
        }
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(CountOf(Log(), said), row.refused ? 1 : 0) << Log();
        const std::string now = ReadAll(documents + "/config.json");
        EXPECT_NE(now.find(row.written), std::string::npos) << now;
    }
}

// A name a page sends that nothing reads is said in the words config.json's
// are, and the rest of what it sent is taken. Before, it was dropped without
// a word.
TEST_F(ClientProgram, ANameFromAPageThatNothingReadsIsSaid)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const struct {
        std::string sent;   // the message's members beside "mt" and "src", as JSON
        std::string said;   // after "ordalis: from a settings page: "
    } rows[] = {
        { "{\"adminSettings\":{\"logFlag\":{\"value\":\"1\",\"force\":false},\"offline\":{\"value\":120000}}}",
          "\"logFlag\" is no setting the program knows (a misspelt name?): it is not taken" },
        // Without "adminSettings" the settings are the message's own
        // members: its "mt" and "src" are no settings, and not said.
        { "{\"logFlag\":{\"value\":\"1\",\"force\":false},\"offline\":{\"value\":120000}}",
          "\"logFlag\" is no setting the program knows (a misspelt name?): it is not taken" },
        { "{\"adminSettings\":{\"offline\":{\"valeu\":60000,\"value\":120000,\"force\":false}}}",
          "\"valeu\" in \"offline\" is no member the program knows (a misspelt name?): it is not taken" },
        // The program's own items are set by it alone.
        { "{\"adminSettings\":{\"pushPassword\":\"stolen\",\"offline\":{\"value\":120000}}}",
          "\"pushPassword\" is no setting a settings page changes: it is not taken" },
        // Names config.json holds but a page does not send: the apps come
        // one at a time ("externalAppId"), the copy's list is the program's.
        // Neither is a misspelling.
        { "{\"adminSettings\":{\"externalApps\":[],\"offline\":{\"value\":120000}}}",
          "\"externalApps\" is no setting a settings page changes: it is not taken" },
        { "{\"adminSettings\":{\"changedWhileConfigHeld\":{},\"offline\":{\"value\":120000}}}",
          "\"changedWhileConfigHeld\" is no setting a settings page changes: it is not taken" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sent);
        StartAfreshOnTheSamePorts();
        EXPECT_EQ(Peer("send", "'" + row.sent + "'"), "login True\nanswered\n");
        const std::string said = "ordalis: from a settings page: " + row.said + "\n";
        EXPECT_TRUE(WaitForLog(said, 15000)) << said << "\n---\n" << Log();
        ASSERT_NE(Terminate(), -1);
        EXPECT_EQ(CountOf(Log(), said), 1) << Log();
        EXPECT_EQ(CountOf(Log(), "ordalis: from a settings page: "), 1) << Log();
        // What it also sent is taken.
        const std::string now = ReadAll(documents + "/config.json");
        EXPECT_NE(now.find("\"offline\":{\"set\":true,\"force\":false,\"value\":120000}"), std::string::npos) << now;
    }
}

// "Start with the system" on the settings page is the desktop's autostart
// entry: switched on, "$XDG_CONFIG_HOME/autostart/ordalis.desktop" appears
// with an Exec line that starts this program on its documents folder (GLib's
// launcher runs it: the second program finds the folder taken); switched
// off, the entry is gone.
TEST_F(ClientProgram, StartWithTheSystemIsTheDesktopsAutostartEntry)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    ASSERT_NE(Terminate(), -1);
    std::string config = documents + "/xdg";
    std::string entry = config + "/autostart/ordalis.desktop";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    unlink(logPath.c_str());
    Start();
    unsetenv("XDG_CONFIG_HOME");
    auto set = [&](const char* value) { return Peer("set", std::string("autostart ") + value); };
    auto waitFor = [&](bool present) {
        struct stat st;
        for (int waited = 0; waited < 20000; waited += 50) {
            if ((stat(entry.c_str(), &st) == 0) == present) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };

    EXPECT_EQ(set("true"), "login True\nautostart true\n");
    ASSERT_TRUE(waitFor(true)) << Log();
    char program[PATH_MAX], folder[PATH_MAX];
    ASSERT_TRUE(realpath(PROGRAM, program));
    ASSERT_TRUE(realpath(documents.c_str(), folder));
    std::string text = ReadAll(entry);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=" + std::string(program) + " --documents=" + folder + "\n"), std::string::npos)
        << text;
    if (Have("gio")) {
        // The launched program inherits gio's standard error: the output
        // ends when both have ended.
        std::string launched = Shell("timeout 60 gio launch '" + entry + "' 2>&1");
        EXPECT_NE(launched.find(std::string("another ordalis is running on the documents folder ") + folder),
                  std::string::npos)
            << launched;
    }

    EXPECT_EQ(set("false"), "login True\nautostart false\n");
    EXPECT_TRUE(waitFor(false)) << Log();
}

// The settings page's certificate repair: the shell writes the certificate
// the program serves to cert.pem and opens the repair address with the
// desktop's opener (xdg-open, here a recording one first on PATH).
TEST_F(ClientProgram, CertificateRepairWritesTheCertificateAndOpensTheRepairPage)
{
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    if (!Have("openssl")) GTEST_SKIP() << "openssl is not installed";
    ASSERT_NE(Terminate(), -1);
    std::string opened = documents + "/opened";
    StartWithOnPath("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened + "'\n");

    std::string out = Peer("fixcert");
    EXPECT_EQ(out, "login True\nhandled after\n");
    std::string address;
    for (int waited = 0; waited < 20000 && address.empty(); waited += 50) {
        address = ReadAll(opened);
        if (address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // At the host the terminal names for this run, never at the plain name
    // of the port, where an earlier occupant's page or worker may be left.
    std::smatch run;
    // The start address's line is on standard output: it may come before the
    // first line of standard error, at the very start of the log.
    std::string log = "\n" + Log();
    ASSERT_TRUE(std::regex_search(log, run, std::regex("\nordalis: open (http://run[0-9a-f]{24}\\.localhost:" +
                                                       std::to_string(httpPort) + ")/client/open\\?")))
        << log;
    EXPECT_EQ(address, run[1].str() + "/client/fixcert.htm\n") << log;
    // The file holds the certificate the program serves, and no key.
    std::string pem = ReadAll(documents + "/cert.pem");
    EXPECT_EQ(pem.compare(0, 27, "-----BEGIN CERTIFICATE-----"), 0) << pem;
    EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos) << pem;
    std::string served = Shell("echo | timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort) +
                               " 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>&1");
    std::string stored = Shell("openssl x509 -noout -fingerprint -sha256 -in '" + documents + "/cert.pem' 2>&1");
    EXPECT_NE(stored.find("Fingerprint="), std::string::npos) << stored;
    EXPECT_EQ(stored, served);
}

TEST_F(ClientProgram, LogDownloadNeedsTheServicePassword)
{
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    std::string head = Shell("curl -s -o /dev/null -w '%{http_code}' " + Http("/client/log"));
    EXPECT_EQ(head, "401");
    head = Shell("curl -s -o /dev/null -w '%{http_code}' --digest -u log:wrong " + Http("/client/log"));
    EXPECT_EQ(head, "401");
    // The password under another user name than the one to use.
    head = Shell("curl -s -o /dev/null -w '%{http_code}' --digest -u admin:" + std::string(SERVICE_PASSWORD) + " " +
                 Http("/client/log"));
    EXPECT_EQ(head, "401");
    // Guessing on is slowed down: the third wrong guess is answered at once,
    // the one after it a second later at the earliest (less what the
    // answer before took to reach curl).
    head = Shell("curl -s -o /dev/null -w '%{http_code}' --digest -u log:wrong2 " + Http("/client/log"));
    EXPECT_EQ(head, "401");
    auto third = std::chrono::steady_clock::now();
    std::string slow = Shell("curl -s -o /dev/null -w '%{http_code} %{time_total}' --digest -u log:wrong3 " +
                             Http("/client/log"));
    EXPECT_EQ(slow.substr(0, 4), "401 ") << slow;
    EXPECT_GE(std::chrono::steady_clock::now() - third, std::chrono::milliseconds(800)) << slow;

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

    // What a page holds (this run's credential, which every other login
    // takes) does not open the log on either path; the lasting password
    // still does.
    std::string credential = RunCredentialOfPage();
    ASSERT_EQ(credential.size(), 32u) << Log();
    ASSERT_EQ(credential.find_first_of("'\\ "), std::string::npos) << credential;
    for (const char* path : { "/client/log", "/client/1611009/log.txt" }) {
        SCOPED_TRACE(path);
        head = Shell("curl -s -o /dev/null -w '%{http_code}' --digest -u log:" + credential + " " + Http(path));
        EXPECT_EQ(head, "401");
        head = Shell("curl -s -o /dev/null -w '%{http_code}' --digest -u log:" + std::string(SERVICE_PASSWORD) + " " +
                     Http(path));
        EXPECT_EQ(head, "200");
    }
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
    const std::string folder = PageFolder();
    for (const Page& p : pages) {
        SCOPED_TRACE(p.path);
        std::string headers = Shell("curl -s -D - -o /dev/null -H 'Accept-Encoding: gzip' " + Http(folder + p.path));
        EXPECT_NE(headers.find(" 200 "), std::string::npos) << headers;
        EXPECT_NE(headers.find(p.type), std::string::npos) << headers;
        EXPECT_EQ(headers.find("Content-Encoding: gzip") != std::string::npos, p.gzip) << headers;
        if (!p.gzip) {
            // The entity tag is the MD5 of the file as it is stored.
            std::string md5 = Shell(std::string("md5sum < ") + testpaths::Source("/client/web/client/") + p.path).substr(0, 32);
            EXPECT_NE(headers.find("Etag: \"" + md5 + "\""), std::string::npos) << headers;
        }
        else
            EXPECT_NE(headers.find("Etag: \""), std::string::npos) << headers;
    }
    // A page named without the folder is sent there, and so is one in the
    // build's folder or in an earlier run's. Nothing else is there: another
    // program that held the port before this run could have named those
    // addresses and left its own answers in a browser's cache.
    for (const char* page : { "/client/start.htm?server=x", "/client/1611009/start.htm?server=x",
                              "/client/01234567890123456789012345678901/start.htm?server=x" }) {
        std::string headers = Shell("curl -s -D - -o /dev/null " + Http(page));
        EXPECT_NE(headers.find("Location: " + std::string(page[8] == 's' ? "./" : "../") + folder.substr(8) +
                               "start.htm?server=x\r\n"),
                  std::string::npos)
            << page << "\n" << headers;
    }
    for (const char* file : { "/client/1611009/start.js", "/client/1611009/web/lib1/velmora.lib1.js",
                              "/client/1611009/config.js" })
        EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' " + Http(file)), "404") << file;
    // Each run has a folder of its own.
    ASSERT_NO_FATAL_FAILURE(StartAfreshOnTheSamePorts());
    EXPECT_NE(PageFolder(), folder);
    EXPECT_NE(PageFolder(), "/client/none/");
}

// Every answer of the client's own (each compiled-in file, the redirect of
// a page named without the build, the login's challenge, a page that is not
// there) may be framed by its own origin only; a foreign site's frame of a
// page stays empty in chromium.
TEST_F(ClientProgram, OwnPagesAreFramedByTheirOwnOriginOnly)
{
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    std::vector<std::string> paths;
    const std::string folder = PageFolder();
    for (const char* dir : { "/client/web/client", "/client/web/web" }) {
        std::string files = Shell(std::string("cd ") + testpaths::Source(dir) + " && find . -type f | sed 's|^./||'");
        for (size_t at = 0; at < files.size();) {
            size_t end = files.find('\n', at);
            if (end == std::string::npos) end = files.size();
            std::string f = files.substr(at, end - at);
            if (!f.empty()) paths.push_back(folder + (dir[12] == 'w' ? "web/" : "") + f);
            at = end + 1;
        }
    }
    ASSERT_GT(paths.size(), 20u);
    paths.insert(paths.end(), { "/client/start.htm", "/client/log", "/client/1611009/no-such-page.htm", "/" });
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::string headers = Shell("curl -s -D - -o /dev/null '" + Http(path) + "'");
        EXPECT_NE(headers.find("HTTP/1.1 "), std::string::npos) << headers;
        EXPECT_NE(headers.find("\r\nContent-Security-Policy: frame-ancestors 'self'\r\n"), std::string::npos) << headers;
        EXPECT_NE(headers.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << headers;
    }
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    std::string out = Shell(std::string("cd ") + testpaths::Source("/tests/client") + " && timeout 300 " + PYTHON +
                            " frame_peer.py " + std::to_string(httpPort) + " '" + documents +
                            "' start.htm config.htm fixcert.htm 2>&1");
    for (const char* page : { "start.htm", "config.htm", "fixcert.htm" })
        EXPECT_NE(out.find(std::string("frame ") + page + " blocked "), std::string::npos) << page << "\n" << out;
}

// Two requests to the program's own pages in one write are answered in
// order, whatever answers the first: a page, a redirect, a challenge, the
// web server itself (a websocket path asked without an upgrade, a path
// nobody serves); and the connection goes on.
TEST_F(ClientProgram, PipelinedRequestsToItsOwnPagesAreAnsweredInOrder)
{
    const std::string page = PageFolder() + "start.htm";
    const std::string second = "GET " + page + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (const std::string& first : { page, std::string("/client/start.htm"), std::string("/client/log"),
                                      std::string("/apirelay/client"), std::string("/client/1611009/no-such-page.htm") }) {
        SCOPED_TRACE(first);
        wstest::RawClient c(httpPort);
        ASSERT_TRUE(c.Ok());
        c.Send(std::string("GET ") + first + " HTTP/1.1\r\nHost: localhost\r\n\r\n" + second);
        // Everything that comes until the connection has been quiet a while.
        std::string reply = c.Read(1500);
        EXPECT_EQ(reply.compare(0, 9, "HTTP/1.1 "), 0) << reply.substr(0, 300);
        EXPECT_NE(reply.find("HTTP/1.1 200 OK", 1), std::string::npos) << "no answer to the second request:\n"
                                                                      << reply.substr(0, 600);
        EXPECT_FALSE(c.closed);
    }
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

// The pages in a real browser, at the run's own address (the only one whose
// pages the app websockets take): the start page keeps its parameters in
// the browser's storage and shows the server form; the settings page logs
// in with the stored service password and shows the desktop tabs with one
// trace switch per flag the client announced.
TEST_F(ClientProgram, PagesWorkInHeadlessChromium)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    std::string profile = documents + "/chromium";
    std::string chromium = "timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                           profile + "' --virtual-time-budget=5000 --dump-dom ";
    const std::string printed = PrintedAddress();
    const std::string own = printed.substr(0, printed.find("/client/"));
    ASSERT_NE(own.find(".localhost:" + std::to_string(httpPort)), std::string::npos) << printed;
    std::string proxy;
    for (char c : own + "/appproxy/ext/") proxy += c == ':' ? std::string("%3A") : c == '/' ? "%2F" : std::string(1, c);
    std::string start = Shell(chromium + "'" + own + "/client/start.htm?launcherVersion=16r1&proxy=" + proxy +
                              "&servicePwd=" + SERVICE_PASSWORD + "' 2>/dev/null");
    EXPECT_NE(start.find("id=\"server-form\""), std::string::npos) << start;
    // The page fills in from websocket messages (the settings, which
    // enable its controls, and the mail button's), in either order; on a
    // loaded machine the browser may dump the document before the last of
    // them arrived, so a dump missing either is taken again.
    std::string config;
    for (int attempt = 0; attempt < 5; attempt++) {
        config = Shell(chromium + "'" + own + "/client/config.htm?servicePwd=" + SERVICE_PASSWORD + "' 2>/dev/null");
        if (config.find("class=\"secondary\" id=\"trace-mail\"") != std::string::npos &&
            config.find("id=\"switch-autostart\" disabled") == std::string::npos)
            break;
    }
    for (const char* id : { "tab-settings", "tab-externalapps", "tab-trace", "switch-autostart", "trace-App",
                            "trace-VDI-Plugin", "trace-download" })
        EXPECT_NE(config.find(std::string("id=\"") + id + "\""), std::string::npos) << id << "\n" << config;
    // What nothing on Linux would carry out is not offered there: global
    // hotkeys, going offline after a time without use.
    for (const char* id : { "tab-hotkeys", "select-offline" })
        EXPECT_EQ(config.find(std::string("id=\"") + id + "\""), std::string::npos) << id << "\n" << config;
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
    EXPECT_NE(config.find("open the start page file printed by ordalis"), std::string::npos) << config;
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

    // A PBX address nobody answers at, given with "--server=": the app
    // proxy cannot reach it.
    uint16_t closed = testports::LoopbackPort();
    ASSERT_NE(Terminate(), -1);
    Start({ "--server=127.0.0.1:" + std::to_string(closed) });
    // The address the program printed names it. On a loaded machine the
    // browser may dump the document before the page's questions to the
    // client were answered: it is opened again, through the start page
    // file, which holds a code that works each time.
    std::string printed = StartAddress();
    ASSERT_NE(printed.find("&server=127.0.0.1%3A" + std::to_string(closed)), std::string::npos) << printed;
    // The browser's clock runs on past a question the client has not
    // answered yet: the budget outlasts the page's own waits, so that the
    // page shows what it does once it has the answer or gave up waiting.
    std::string slowChromium = chromium;
    slowChromium.replace(slowChromium.find("--virtual-time-budget=5000"), 26, "--virtual-time-budget=15000");
    std::string start;
    for (int attempt = 0; attempt < 5; attempt++) {
        start = Shell(slowChromium + "'" + (attempt ? "file://" + StartPageFile() : printed) + "' 2>/dev/null");
        if (start.find("id=\"server-form\"") != std::string::npos) break;
    }
    EXPECT_NE(start.find("id=\"server-form\""), std::string::npos) << start;
    EXPECT_NE(start.find("The server cannot be reached."), std::string::npos) << start;
}

// The settings page of a tab that is not connected to this run (one of an
// earlier run's host, or opened at localhost or 127.0.0.1) says how to
// connect, and doing what it says in that same tab ends connected. Before,
// it sent the person back to the address of the tab itself, which stays
// "Not connected" however often it is opened. The address the words give
// as an example is the one the file leads to, also at a host name every
// run shares (127.0.0.1).
TEST_F(ClientProgram, TheSettingsPageOfAStaleTabLeadsToOneThatIsConnected)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    for (const char* hostname : { "", "127.0.0.1" }) {
        SCOPED_TRACE(hostname);
        if (*hostname) {
            Stop(pid);
            pid = -1;
            Start({ std::string("--http-hostname=") + hostname });
        }
        const std::string port = std::to_string(httpPort);
        // Stale: of an earlier run's host, of a name of the port other than
        // the one the file leads to.
        std::string stale = "http://run0123456789abcdef01234567.localhost:" + port +
                            "/client/1611009/config.htm http://localhost:" + port + "/client/config.htm";
        if (!*hostname) stale += " http://127.0.0.1:" + port + "/client/config.htm";
        std::string out = Shell("timeout 400 " + std::string(PYTHON) + " " +
                                testpaths::Source("/tests/client/stale_settings_peer.py") + " '" + documents +
                                "/stale-profile" + hostname + "' '" + StartPageFile() + "' " + stale + " 2>&1");
        std::smatch m;
        std::string rest = out;
        int rows = 0;
        while (std::regex_search(rest, m,
                                 std::regex("notice ([^\n]*)\nfits ([01])\nwent ([^\n]*)\nconnected ([01])"))) {
            rows++;
            SCOPED_TRACE(m[1].str());
            EXPECT_NE(m[1].str().find("open the start page file printed by ordalis"), std::string::npos) << out;
            EXPECT_EQ(m[2].str(), "1") << "no example in the words is where the file led\n" << out;
            EXPECT_EQ(m[4].str(), "1") << "following the page's words led to " << m[3].str() << "\n" << out;
            rest = m.suffix();
        }
        EXPECT_EQ(rows, *hostname ? 2 : 3) << out;
    }
}

// The lines of settings_again_peer.py by their first word.
std::map<std::string, std::string> SaidBy(const std::string& out)
{
    std::map<std::string, std::string> said;
    std::smatch m;
    for (std::string rest = out; std::regex_search(rest, m, std::regex("(^|\n)(\\w+) ([^\n]*)")); rest = m.suffix())
        said[m[2].str()] = m[3].str();
    return said;
}

// Back from the settings page to the start page, then forward: chromium
// shows the settings page out of its back/forward cache, which closed its
// connection to the client when it kept the page. It comes back live:
// connected, its controls enabled, and a switch changed there is saved.
// Before, it said "Not connected" with every control disabled. No page
// load leaves an error in the browser's console: the icon a browser asks
// for at "/favicon.ico" is answered with none. Nor does the way back and
// forward: the page closes its connection as it goes and opens one again
// when it is shown. Before, the browser ended it as it kept the page
// ("WebSocket connection to ... failed: Page entered Back-Forward Cache.").
TEST_F(ClientProgram, TheSettingsPageShownAgainByBackAndForwardIsLive)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string out = Shell("timeout 400 " + std::string(PYTHON) + " " +
                                  testpaths::Source("/tests/client/settings_again_peer.py") + " '" + documents +
                                  "/again-profile' 'file://" + StartPageFile() + "' '" + documents +
                                  "/config.json' back 2>&1");
    auto said = SaidBy(out);
    EXPECT_EQ(said["first"], "1") << out;
    ASSERT_EQ(said["cached"], "1") << "chromium did not keep the page in its back/forward cache\n" << out;
    EXPECT_EQ(said["again"].substr(0, 1), "1") << out;
    EXPECT_EQ(said["saved"], "1") << out;
    EXPECT_EQ(said["errors"], "-") << out;
    EXPECT_EQ(said["console"], "-") << out;
}

// A settings page of an earlier run at a name every run shares
// (127.0.0.1), opened again as a bookmark once the program was started
// again, the browser kept open: the page is asked for again, and this
// run's redirect leads into this run's folder. Before, chromium showed the
// copy of the earlier run's page it kept for five minutes.
TEST_F(ClientProgram, ASettingsPageOfAnEarlierRunOpenedAgainLeadsToThisRunsOne)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string out = SettingsPeerAcrossARestart("bookmark");
    ASSERT_FALSE(out.empty());
    auto said = SaidBy(out);
    EXPECT_EQ(said["first"], "1") << out;
    const std::string here = "http://127.0.0.1:" + std::to_string(httpPort) + PageFolder() + "config.htm";
    ASSERT_NE(said["address"], here) << "the next run drew the same folder";
    EXPECT_EQ(said["went"], here) << out;
    EXPECT_EQ(said["errors"], "-") << out;
}

// The settings page of an earlier run at a name every run shares
// (127.0.0.1), shown again by Back once the program was started again,
// chromium keeping no page in its back/forward cache (as when a window the
// page opened is still open): chromium loads a page for Back or Forward out
// of its own cache without asking, whatever the page said of asking again.
// The page shown is this run's, at this run's folder, and says what this
// run says: the tab holds no credential of this run, so how to connect.
// Nothing in the console. Before, it was the earlier run's page kept in
// chromium's cache, at the earlier run's folder.
TEST_F(ClientProgram, TheSettingsPageShownByBackAfterARestartIsThisRuns)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string out = SettingsPeerAcrossARestart("restart");
    ASSERT_FALSE(out.empty());
    auto said = SaidBy(out);
    EXPECT_EQ(said["first"], "1") << out;
    EXPECT_EQ(said["cached"], "0") << out;
    const std::string here = "http://127.0.0.1:" + std::to_string(httpPort) + PageFolder() + "config.htm";
    ASSERT_NE(said["address"], here) << "the next run drew the same folder";
    EXPECT_EQ(said["went"], here) << out;
    EXPECT_EQ(said["again"].substr(0, 1), "0") << out;
    EXPECT_NE(said["again"].find("open the start page file printed by ordalis"), std::string::npos) << out;
    EXPECT_EQ(said["errors"], "-") << out;
    EXPECT_EQ(said["console"], "-") << out;
}

// A person's way through the pages, in headless chromium driven over its
// DevTools protocol, against a stand-in PBX: the printed start address
// brings the service password to the tab through its one-time code, which
// a tab without the password cannot use again; the start address's
// parameters are kept in "appclient-config"; the server form opens the
// PBX's app through the app proxy, an old PBX gives the mismatch screen and
// a redirect out of the proxy opens nothing; on the settings page the "App"
// trace switch reaches config.json and the log download saves log.txt.
TEST_F(ClientProgram, ChromiumReachesTheAppThroughTheProxy)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (!Have("jq")) GTEST_SKIP() << "jq is not installed";
    ASSERT_NO_FATAL_FAILURE(StartTrustingTheStandInPbx());
    const uint16_t pbxPort = testports::LoopbackPort();
    // The browser opens the address the program printed.
    std::string start = StartAddress();
    ASSERT_NE(start.find("&startCode="), std::string::npos) << Log();
    // The run's own origin: the whole session stays on it.
    const std::string local = start.substr(0, start.find("/client/"));
    ASSERT_TRUE(std::regex_match(local, std::regex("http://run[0-9a-f]{24}\\.localhost:" + std::to_string(httpPort))))
        << local;
    setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
    std::string out = Shell("timeout 400 " + std::string(PYTHON) + " " + testpaths::Source("/tests/client/browser_peer.py ") +
                            std::to_string(httpPort) + " " + std::to_string(pbxPort) + " '" + documents + "' '" + start +
                            "' 2>&1");
    unsetenv("ORDALIS_SERVICE_PASSWORD");
    auto value = [&](const std::string& key) {
        std::smatch m;
        return std::regex_search(out, m, std::regex("(^|\\n)" + key + " ([^\\n]*)")) ? m[2].str() : std::string("(none)");
    };
    EXPECT_EQ(value("form"), "1") << out;
    // The pages live in a versioned folder; the start page keeps where it is.
    std::string config = value("config");
    for (const std::string& member :
         std::vector<std::string>{ "\"launcherVersion\":\"16r1\"", "\"proxy\":\"" + local + "/appproxy/ext/\"",
                                   "\"start\":\"" + local + "/client/" })
        EXPECT_NE(config.find(member), std::string::npos) << member << "\n" << out;
    EXPECT_NE(config.find("/start.htm\""), std::string::npos) << out;
    // The service password stays in the tab's session: not in the lasting
    // storage every later page of the origin can read, not in the address.
    EXPECT_EQ(config.find("servicePwd"), std::string::npos) << out;
    EXPECT_EQ(config.find("left-behind"), std::string::npos) << out;
    EXPECT_EQ(out.find(SERVICE_PASSWORD), std::string::npos) << out;
    // The start address's one-time code brought the password to the tab's
    // session, and left the address and the stored parameters.
    EXPECT_EQ(value("session"), "1") << out;
    EXPECT_NE(value("address").find("launcherVersion=16r1"), std::string::npos) << out;
    EXPECT_EQ(value("address").find("servicePwd"), std::string::npos) << out;
    EXPECT_EQ(value("address").find("startCode"), std::string::npos) << out;
    EXPECT_EQ(config.find("startCode"), std::string::npos) << out;
    // The tab that took the code loads the same address again and goes on
    // with the password it holds; a tab without it is refused.
    EXPECT_EQ(value("reload"), "form") << out;
    std::string again = value("again");
    EXPECT_EQ(again.substr(0, 8), "refused ") << out;
    EXPECT_NE(again.find("Open the start page file that ordalis printed"), std::string::npos) << out;
    EXPECT_EQ(value("opened"), local + "/appproxy/ext/localhost:" + std::to_string(pbxPort) + "/PBX0/APPCLIENT/appclient.htm")
        << out;
    // The PBX's own app loads and logs in to the local services.
    EXPECT_EQ(value("app-login"), "yes") << out;
    // The same app under a name the client was never given is refused.
    EXPECT_EQ(value("foreign-origin").substr(0, 4), "403 ") << out;
    EXPECT_EQ(value("foreign-origin").find("stand-in app"), std::string::npos) << out;
    EXPECT_EQ(value("mismatch"), "1") << out;
    // The redirect to the other address left the proxy, so the start page
    // opened nothing: it stayed where it was, saying the server cannot be
    // reached.
    std::string foreign = value("foreign");
    std::string where = foreign.substr(0, foreign.find(' '));
    EXPECT_EQ(where.substr(0, local.size() + 8), local + "/client/") << out;
    EXPECT_NE(where.find("/start.htm"), std::string::npos) << out;
    EXPECT_NE(foreign.find("cannot be reached"), std::string::npos) << out;
    // A settings change that could not be written yet is noted on the page
    // as kept but not saved, and the note goes once it is written.
    EXPECT_NE(value("unsaved-shown").find("kept but not saved yet"), std::string::npos) << out;
    EXPECT_EQ(value("unsaved-gone"), "1") << out;
    EXPECT_EQ(foreign.substr(foreign.rfind(' ') + 1), "0") << "the other address was loaded\n" << out;
    for (const char* tab : { "tab-settings", "tab-externalapps", "tab-trace" })
        EXPECT_NE(value("tabs").find(tab), std::string::npos) << tab << "\n" << out;
    EXPECT_EQ(value("tabs").find("tab-hotkeys"), std::string::npos) << out;
    EXPECT_EQ(value("app-clicked"), "1") << out;
    std::string flags;
    for (int waited = 0; waited < 30000 && flags != "0000000000000001"; waited += 50) {
        flags = Shell("jq -j .logFlags.value '" + documents + "/config.json' 2>&1");
        if (flags != "0000000000000001") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(flags, "0000000000000001");
    // The log download asked the person for the lasting password once.
    EXPECT_EQ(value("log-asked"), "1") << out;
    EXPECT_GT(atol(value("downloaded").c_str()), 0) << out;
    // The bundle starts with the configuration.
    std::string saved = ReadAll(documents + "/downloads/log.txt");
    EXPECT_EQ(saved.find("{\"activeAfterCloseAsked\""), 0u) << saved.substr(0, 500);
    EXPECT_NE(saved.find("\"logFlags\""), std::string::npos) << saved.substr(0, 500);
}

// A hostile site against the start page in headless chromium: it sends the
// tab that opened the start address (or a fresh one, or writes the lasting
// storage) to the start page with a server of its own. The tab never
// reaches that server through the app proxy, and the proxy never admits it.
// Nor does any address make the page offer a device set-up that would send
// the password to a port this program does not own.
TEST_F(ClientProgram, AForeignSiteNamesNoServerThroughTheStartPage)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_NO_FATAL_FAILURE(StartTrustingTheStandInPbx());
    std::string start = StartAddress();
    ASSERT_NE(start.find("&startCode="), std::string::npos) << Log();
    const uint16_t pbxPort = testports::LoopbackPort();
    setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
    std::string out = Shell("timeout 400 " + std::string(PYTHON) + " " + testpaths::Source("/tests/client/start_attack_peer.py ") + std::to_string(httpPort) + " " +
                            std::to_string(pbxPort) + " '" + documents + "' '" + start + "' 2>&1");
    unsetenv("ORDALIS_SERVICE_PASSWORD");
    for (const char* attack : { "query", "query-with-platform", "fragment", "refused-code", "query-evil-example",
                                "planted-then-start", "stored-then-start" }) {
        SCOPED_TRACE(attack);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(std::string("attack ") + attack + " ([^\\n]*)"))) << out;
        EXPECT_EQ(m[1].str(), "landed=- evil-login=no proxy=403,403") << out;
    }
    // No device set-up button, however the page was opened, and nothing
    // sent to the port it used.
    for (const char* load : { "given", "planted" }) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(std::string("setup ") + load + " ([^\\n]*)"))) << out;
        EXPECT_EQ(m[1].str(), "buttons=0 sent=0") << load << "\n" << out;
    }
    // A tab without the password stays on the form, saying what to do.
    std::smatch said;
    ASSERT_TRUE(std::regex_search(out, said, std::regex("no-password ([^\\n]*)"))) << out;
    EXPECT_NE(said[1].str().find("open the start page file printed by ordalis"), std::string::npos) << out;
    EXPECT_NE(said[1].str().find("on-start-page=1"), std::string::npos) << out;
    std::string trace = ReadAll(documents + "/trace.txt");
    EXPECT_EQ(trace.find("Client server choice 127.0.0.1"), std::string::npos) << out;
    EXPECT_EQ(trace.find("Client server choice evil"), std::string::npos) << out;
}

// An open redirect of the person's own PBX ("/login?next=URL") sends the
// tab to a foreign site: the site's page runs in its own origin, never on
// the local services' one, so it reads nothing the tab holds there, cannot
// log in, and a click on it makes no server lasting. At no step, nor in the
// next run, is the foreign host served by the app proxy (in any spelling of
// its address) or kept in the configuration.
TEST_F(ClientProgram, APbxRedirectLeavesNoForeignSiteOnTheLocalOrigin)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(StartTrustingTheStandInPbx());
    std::string start = StartAddress();
    ASSERT_NE(start.find("&startCode="), std::string::npos) << Log();
    const uint16_t pbxPort = testports::LoopbackPort();
    const uint16_t evilPort = testports::LoopbackPort();
    const std::string pbx = "localhost:" + std::to_string(pbxPort);
    const std::string evil = "127.0.0.1:" + std::to_string(evilPort);
    setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
    std::string out = Shell("timeout 400 " + std::string(PYTHON) + " " +
                            testpaths::Source("/tests/client/redirect_attack_peer.py ") + std::to_string(httpPort) +
                            " " + std::to_string(pbxPort) + " " + std::to_string(evilPort) + " '" + documents + "' '" +
                            start + "' 2>&1");
    unsetenv("ORDALIS_SERVICE_PASSWORD");
    auto value = [&](const std::string& key) {
        std::smatch m;
        return std::regex_search(out, m, std::regex("(^|\\n)" + key + " ([^\\n]*)")) ? m[2].str() : std::string("(none)");
    };
    // The person's own PBX works as ever.
    EXPECT_EQ(value("start"), "held") << out;
    EXPECT_EQ(value("opened"), start.substr(0, start.find("/client/")) + "/appproxy/ext/" + pbx +
                                   "/PBX0/APPCLIENT/appclient.htm")
        << out;
    EXPECT_EQ(value("app-login"), "yes") << out;
    // The redirect left the proxy: evil's page ran on evil's own origin.
    EXPECT_EQ(value("landed"), "https://" + evil + "/steal.htm https://" + evil) << out;
    // (a login the local services turn away, or a socket they close)
    EXPECT_TRUE(std::regex_match(value("evil"), std::regex("storage=no login=(no|none) config=blocked"))) << out;
    EXPECT_EQ(value("posted").find("http://localhost:" + std::to_string(httpPort) + "/client/"), 0u) << out;
    const std::string refused = "403 403 403 403 403 403";
    for (const char* step : { "before", "landed", "clicked" }) {
        SCOPED_TRACE(step);
        EXPECT_EQ(value("served " + std::string(step)), refused) << out;
        EXPECT_EQ(value("stored " + std::string(step)), "no") << out;
    }
    EXPECT_EQ(ReadAll(documents + "/trace.txt").find("Client server choice " + evil), std::string::npos);

    // The next run: the person's PBX is still known, evil is neither kept
    // nor served.
    ASSERT_NE(Terminate(), -1);
    std::string config = ReadAll(documents + "/config.json");
    EXPECT_NE(config.find("AppProxyServers"), std::string::npos) << config;
    EXPECT_NE(config.find(pbx), std::string::npos) << config;
    EXPECT_EQ(config.find(evil), std::string::npos) << config;
    Start();
    EXPECT_EQ(Peer("admitcheck", pbx + " " + evil), pbx + " true\n" + evil + " false\n");
    for (const std::string& name : { evil, "2130706433:" + std::to_string(evilPort), "127.1:" + std::to_string(evilPort),
                                     "[::ffff:127.0.0.1]:" + std::to_string(evilPort) }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Shell("curl -g -s -o /dev/null -w '%{http_code}' '" + Http("/appproxy/ext/" + name + "/steal.htm") +
                        "'"),
                  "403");
    }
    EXPECT_EQ(ReadAll(documents + "/config.json").find(evil), std::string::npos);
}

// The client takes a new PBX only from the start page's form as the browser
// posts a form the person submitted, with the service password, from a page
// of this run's own origin; nothing else a page or a program can send
// widens what the app proxy reaches. A page at any other name of the port
// (the plain loopback names, an earlier run's host; a PBX's page through
// the app proxy there, or a page an occupant of the port left in the
// browser's cache) is refused, whatever password it brings.
TEST_F(ClientProgram, OnlyThePersonsFormWidensTheAppProxy)
{
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string port = std::to_string(httpPort);
    const std::string printed = PrintedAddress();
    const std::string own = printed.substr(0, printed.find("/client/"));
    ASSERT_NE(own.find(".localhost:" + port), std::string::npos) << printed;
    const std::string ip = "http://127.0.0.1:" + port, localhost = "http://localhost:" + port,
                      earlier = "http://run000000000000000000000000.localhost:" + port;
    const std::string person = " -H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Mode: navigate'"
                               " -H 'Sec-Fetch-User: ?1' -H 'Sec-Fetch-Dest: document'";
    const std::string right = std::string(" --data-urlencode servicePwd=") + SERVICE_PASSWORD;
    auto from = [&](const std::string& origin) { return person + " -H 'Origin: " + origin + "'"; };
    struct Try {
        const char* what;
        std::string server;
        std::string headers;
        std::string password;
        std::string at;   // the origin posted to
        int status;
    } tries[] = {
        { "a script's post (no click)", "evil1.example", " -H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Mode: navigate'"
                                                         " -H 'Sec-Fetch-Dest: document'", right, ip, 403 },
        { "a fetch of a page", "evil2.example", " -H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Mode: cors'"
                                                " -H 'Sec-Fetch-Dest: empty'", right, ip, 403 },
        { "a form of another site", "evil3.example", " -H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: navigate'"
                                                     " -H 'Sec-Fetch-User: ?1' -H 'Sec-Fetch-Dest: document'", right,
          ip, 403 },
        { "another site's origin", "evil4.example", from("http://example.test"), right, ip, 403 },
        { "without the password", "evil5.example", person, "", ip, 403 },
        { "a wrong password", "evil6.example", person, " --data-urlencode servicePwd=guess", ip, 403 },
        // The person's form as the browser posts it, with the password,
        // from a page of the port that is not this run's.
        { "a page at 127.0.0.1 of the port", "evil8.example", from(ip), right, ip, 403 },
        { "a page at localhost of the port", "evil9.example", from(localhost), right, localhost, 403 },
        { "a page of an earlier run's host", "evil10.example", from(earlier), right, earlier, 403 },
        { "a page of an opaque origin", "evil11.example", from("null"), right, own, 403 },
        { "the run's own page over https", "evil12.example", from("https" + own.substr(4)), right, own, 403 },
        { "the person's form", "pbx.test", from(own), right, own, 303 },
    };
    for (const Try& t : tries) {
        SCOPED_TRACE(t.what);
        std::string answer = Shell("curl -s -o /dev/null -w '%{http_code}' --data-urlencode server=" + t.server +
                                   t.password + t.headers + " '" + t.at + "/client/server' 2>&1");
        EXPECT_EQ(answer, std::to_string(t.status));
        // The app proxy answers 403 for a server it does not know.
        std::string proxy = Shell("curl -s -o /dev/null -w '%{http_code}' " + Http("/appproxy/ext/" + t.server + "/x"));
        EXPECT_EQ(proxy == "403", t.status == 403) << t.server << " " << proxy;
    }
    // A logged-in session may ask, but naming a server admits nothing.
    std::string named = Peer("admitcheck", "evil7.example pbx.test");
    EXPECT_EQ(named, "evil7.example false\npbx.test true\n");
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' " + Http("/appproxy/ext/evil7.example/x")), "403");
    // The person's choice lasts into the next run; nothing else does.
    ASSERT_NE(Terminate(), -1);
    Start();
    EXPECT_EQ(Peer("admitcheck", "pbx.test evil1.example"), "pbx.test true\nevil1.example false\n");
}

// The same in chromium, as the person meets it: a page that shows a server
// form like the start page's, with the service password in it, and the
// person presses its button. A PBX's page through the app proxy at another
// name of the port (the browser sends it as a form of the client's own
// host) and another local user's page on another port of localhost store no
// server; the same page at this run's own address does (it shares the
// start page's origin), which shows the click is the person's.
TEST_F(ClientProgram, APageOfAnotherAddressStoresNoServer)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const uint16_t pbxPort = testports::LoopbackPort();
    const std::string pbx = "localhost:" + std::to_string(pbxPort);
    ASSERT_NO_FATAL_FAILURE(StartTrustingTheStandInPbx({ "--server=" + pbx }));
    const std::string port = std::to_string(httpPort);
    const std::string printed = PrintedAddress();
    const std::string own = printed.substr(0, printed.find("/client/"));
    ASSERT_NE(own.find(".localhost:" + port), std::string::npos) << printed;
    const std::string form = "/appproxy/ext/" + pbx + "/SW/form.htm";
    const std::string otherUser = WhyNoOtherUser();
    struct Page {
        const char* what;
        std::string page;     // "other": another local user's server on another port
        std::string action;   // where the form posts; empty: /client/server at the page's host
        std::string server;
        bool stored;
    } pages[] = {
        { "a PBX page through the proxy at localhost", "http://localhost:" + port + form, "", "evil1.example", false },
        { "a PBX page through the proxy at 127.0.0.1", "http://127.0.0.1:" + port + form, "", "evil2.example", false },
        { "another user's page on another port", otherUser.empty() ? "other" : "", own + "/client/server",
          "evil3.example", false },
        { "a PBX page through the proxy at the run's own address", own + form, "", "pbx.test", true },
    };
    int profiles = 0;
    for (const Page& p : pages) {
        if (p.page.empty()) continue;
        SCOPED_TRACE(p.what);
        std::string out = Shell("timeout 300 " + std::string(PYTHON) + " " +
                                testpaths::Source("/tests/client/worker_attack_peer.py") + " form '" + documents +
                                "/form-profile" + std::to_string(profiles++) + "' '" + p.page + "' '" + p.action +
                                "' " + p.server + " " + SERVICE_PASSWORD + " " + std::to_string(pbxPort) + " '" +
                                documents + "' 2>&1");
        EXPECT_NE(out.find("landed "), std::string::npos) << out;
        EXPECT_EQ(std::regex_search(out, std::regex("landed /client/\\S*start\\.htm")), p.stored) << out;
        EXPECT_EQ(Peer("admitcheck", p.server), p.server + (p.stored ? " true\n" : " false\n")) << out;
    }
    ASSERT_NE(Terminate(), -1);
    std::string config = ReadAll(documents + "/config.json");
    EXPECT_NE(config.find("pbx.test"), std::string::npos) << config;
    for (const char* evil : { "evil1.example", "evil2.example", "evil3.example" })
        EXPECT_EQ(config.find(evil), std::string::npos) << evil << "\n" << config;
    if (!otherUser.empty()) GTEST_SKIP() << "the page on another port: " << otherUser;
}

// Logins are taken from pages of this run's own host only. A page at
// another name of the port (a PBX's page through the app proxy at the
// plain loopback names, a page an earlier occupant of the port left open
// there) runs in the person's browser, whose connections are the person's
// own to the login guard: were it let guess, each of its wrong logins would
// count against the person, and the person's own logins would wait
// behind them. It gets no app websocket (the
// client's, the API relay's, the media service's), and a window it sends to
// the log or the certificate profile with a password in the address is
// refused before that password is looked at. Another local user's page on
// another port gets no socket either. The same page at the run's own
// address (it shares the start page's origin) does get a challenge, which
// shows the page's sockets are the browser's to open.
TEST_F(ClientProgram, APageOfAnotherAddressGuessesNoLoginOfThePerson)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const uint16_t pbxPort = testports::LoopbackPort();
    const std::string pbx = "localhost:" + std::to_string(pbxPort);
    ASSERT_NO_FATAL_FAILURE(StartTrustingTheStandInPbx({ "--server=" + pbx }));
    const std::string port = std::to_string(httpPort);
    const std::string printed = PrintedAddress();
    const std::string own = printed.substr(0, printed.find("/client/"));
    ASSERT_NE(own.find(".localhost:" + port), std::string::npos) << printed;
    const std::string ownHost = own.substr(own.find("://") + 3);
    const std::string page = "/appproxy/ext/" + pbx + "/SW/guess.htm";
    const std::string otherUser = WhyNoOtherUser();
    struct Page {
        const char* what;
        std::string page;    // "other": another local user's server on another port
        std::string target;  // host:port the page's guesses go to; "-": its own
        const char* how;     // "guess" on the sockets, "ask" for challenges only, or a path to navigate to
        bool socket;         // the page gets a challenge
    } pages[] = {
        { "a PBX page through the proxy at localhost", "http://localhost:" + port + page, "-", "guess", false },
        { "a PBX page through the proxy at 127.0.0.1", "http://127.0.0.1:" + port + page, "-", "guess", false },
        { "another user's page on another port", otherUser.empty() ? "other" : "", ownHost, "guess", false },
        { "a PBX page at localhost sending a window to the log", "http://localhost:" + port + page, "-", "/client/log",
          false },
        { "a PBX page at 127.0.0.1 sending a window to the certificate profile", "http://127.0.0.1:" + port + page, "-",
          "/client/1611009/cert.mobileconfig", false },
        { "a PBX page through the proxy at the run's own address", own + page, "-", "ask", true },
    };
    int profiles = 0;
    for (const Page& p : pages) {
        if (p.page.empty()) continue;
        SCOPED_TRACE(p.what);
        std::string out = Shell("timeout 300 " + std::string(PYTHON) + " " +
                                testpaths::Source("/tests/client/worker_attack_peer.py") + " guess '" + documents +
                                "/guess-profile" + std::to_string(profiles++) + "' '" + p.page + "' " + p.target + " " +
                                p.how + " ws://" + ownHost + " " + SERVICE_PASSWORD + " " + std::to_string(pbxPort) +
                                " '" + documents + "' 2>&1");
        for (const char* path : { "/client/websocket", "/apirelay/client", "/medialib/audio" })
            EXPECT_NE(out.find(std::string("person ") + path + " ok\n"), std::string::npos) << path << "\n" << out;
        std::smatch seen;
        ASSERT_TRUE(std::regex_search(out, seen, std::regex("page opened (\\d+) challenged (\\d+) refused (\\d+)")))
            << out;
        if (p.socket)
            EXPECT_GT(std::stoi(seen[2]), 0) << out;
        else
            EXPECT_EQ(seen[2].str(), "0") << out;
        // The window the navigating page guesses in did open.
        if (p.how[0] == '/') {
            EXPECT_EQ(seen[1].str(), "1") << out;
        }
    }
    if (!otherUser.empty()) GTEST_SKIP() << "the page on another port: " << otherUser;
}

// A PBX page at the run's own address (through the app proxy) guesses in
// the person's own browser, whose connections are the person's to the
// login guard, and keeps wrong logins waiting for their turn all the
// while: one, or many at once (a page may open as many websockets as it
// likes). The person's right password by curl's Digest is compared at once,
// not behind the page's line; the certificate profile with this run's
// credential is had, the settings page in the tab that holds it connects
// and has a login over it checked (pages of the person's own and the
// guessing page send alike: the credential is what lets them by); and the
// page's own guesses stay slowed.
TEST_F(ClientProgram, APageGuessingInThePersonsBrowserDoesNotKeepThePersonOut)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(StartBesideAGuessingPage());
    for (int lanes : { 1, 20 }) {
        SCOPED_TRACE("lanes " + std::to_string(lanes));
        std::string out = BesideAGuessingPage("guessed", std::to_string(lanes));
        EXPECT_NE(out.find("person /client/log 200\n"), std::string::npos) << out;
        EXPECT_NE(out.find("person /client/1611009/cert.mobileconfig 200\n"), std::string::npos) << out;
        EXPECT_NE(out.find("person settings connected\n"), std::string::npos) << out;
        EXPECT_NE(out.find("person checklogin ok\n"), std::string::npos) << out;
        std::smatch seen;
        ASSERT_TRUE(std::regex_search(out, seen, std::regex("page opened (\\d+) challenged (\\d+) refused (\\d+)")))
            << out;
        // It guessed past its free wrong passwords, and no faster than the
        // waits let it: a handful in the minute or so it ran besides the
        // first of each lane, where an unslowed page makes thousands.
        EXPECT_GT(std::stoi(seen[2]), (int)LOGIN_FREE_FAILURES) << out;
        EXPECT_LT(std::stoi(seen[2]), 40 + lanes) << out;
    }
}

// Whatever a PBX page at the run's own address (through the app proxy) does
// to guess in the person's browser (wrong logins on the app websockets, 4
// or 20 at a time; a prerender of the log's address with a made-up
// password once a second, which the browser sends as if the person typed
// it; navigations with one, which the browser marks as the person's for
// seconds after a click on the page; the same at the loopback address in
// IPv6 form, where the browser marks nothing of the page at all; itself
// opened at the top with a made-up login in its address, again and again,
// adding frames of the log's address that take that login from it, as the
// settings page's Download is a frame of the same origin; frames of the
// log's address added all along, with no login of its own), each way
// the README gives the person
// to the log is answered within a few seconds of the right password: curl,
// the settings page's Download (the prompt answered in its frame) and the
// address typed into the tab. The browser sends what a page's prerenders
// left in its login cache with the person's own requests, unasked; none of
// it may count as the person's wrong passwords. Nor does the browser's
// login the person gave answer any of the page's windows or frames.
TEST_F(ClientProgram, ThePersonGetsTheLogBesideAGuessingPage)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(StartBesideAGuessingPage());
    for (const char* kind : { "lanes=4", "lanes=20", "prerender", "click", "mapped", "inherit", "frames" }) {
        SCOPED_TRACE(kind);
        std::string out = BesideAGuessingPage("beside", kind);
        for (const char* way : { "curl", "download", "typed" }) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(out, m, std::regex(std::string("person ") + way + " (\\S+) ([0-9.]+)")))
                << way << "\n" << out;
            EXPECT_EQ(m[1].str(), "200") << way << "\n" << out;
            EXPECT_LT(std::stod(m[2].str()), 8.0) << way << "\n" << out;
        }
        EXPECT_NE(out.find("page got 0 \n"), std::string::npos) << out;
    }
}

// One setup of the run's pages each: a row alone fits the test's time on a
// loaded machine.
struct LogBesideAPageSetup {
    const char* name;  // the test's name
    std::vector<std::string> options;
    const char* own;  // the run's own address, without the port
    bool tls;
    std::vector<const char*> kinds;
    // The name the log's marked addresses are at (empty: none), where the
    // page of "marks" moves itself.
    const char* marks = "";
    // The subjectAltName of a certificate of the person's own the run is
    // given (--https-cert), made here; empty: none.
    const char* names = "";
    // The marked addresses are at a https port of the log's own (the
    // certificate names no other name of this machine than the pages').
    bool ownPort = false;
};

const LogBesideAPageSetup LOG_BESIDE_A_PAGE_SETUPS[] = {
    { "Loopback4", { "--http-hostname=127.0.0.1" }, "http://127.0.0.1", false, { "inherit", "frames" } },
    { "Loopback6", { "--http-hostname=::1" }, "http://[::1]", false, { "inherit", "frames" } },
    { "Loopback6Bracketed", { "--http-hostname=[::1]" }, "http://[::1]", false, { "inherit", "frames" } },
    { "HttpsAlone", { "--no-plain-http" }, "https://localhost", true, { "inherit", "frames" } },
    // No plain HTTP listener: every address is https at the https port.
    // A window of the pages' own host would wait behind a page's
    // prerenders there.
    { "NoPlainListener", { "--disable-http" }, "https://localhost", true,
      { "inherit", "frames", "prerender", "marks" }, "127.0.0.1" },
    { "NoPlainListenerAtLoopback4", { "--disable-http", "--http-hostname=127.0.0.1" }, "https://127.0.0.1", true,
      { "inherit", "frames", "prerender", "marks" }, "localhost" },
    { "NoPlainListenerAtLoopback6", { "--disable-http", "--http-hostname=::1" }, "https://[::1]", true,
      { "inherit", "frames", "marks" }, "localhost" },
    // A certificate of the person's own: the other name it names.
    { "NoPlainListenerOwnCertificate", { "--disable-http" }, "https://localhost", true,
      { "inherit", "frames", "marks" }, "127.0.0.1", "DNS:localhost,IP:127.0.0.1,IP:::1" },
    { "NoPlainListenerOwnCertificateNamingLoopback6", { "--disable-http" }, "https://localhost", true,
      { "inherit", "frames", "marks" }, "[::1]", "DNS:LocalHost,IP:::1" },
    // One that names the pages' name alone: the pages' name, at a port of
    // the log's own.
    { "NoPlainListenerOwnCertificateNamingLocalhostAlone", { "--disable-http" }, "https://localhost", true,
      { "inherit", "frames", "marks" }, "localhost", "DNS:localhost", true },
};

// The same page opened at the top with a made-up login in its address,
// adding frames of the log's address that take that login from it, or
// adding frames of it all along with no login of its own, where the run's
// pages are at an address of the loopback (127.0.0.1, ::1) or over https
// (with the plain HTTP listener the log's hosts are at, --no-plain-http,
// and with none at all, --disable-http, where the Download's window goes
// to an address marked for it at another name the certificate names, the
// one made here or one of the person's own (--https-cert), or, where the
// person's names no other, at the pages' name on a port of the log's own;
// there also beside a page prerendering the log's address with a made-up
// login, and beside a page that moves itself to that other name, where a
// window it sends to the log gets its mark and the person cancels the login
// prompt: no page is served there to read the mark and guess at it as the
// person): the person's Download (in a window of its own here), curl and the
// typed address are answered within a few seconds of the right password,
// and none of the page's frames is answered with the log, before or after
// the person's own logins (the browser then holds the person's login for
// the host and would send it with them).
class ClientProgramLogBesideAPage : public ClientProgram, public ::testing::WithParamInterface<size_t> {};

TEST_P(ClientProgramLogBesideAPage, ThePersonGetsTheLogBesideAPageTakingItsLogin)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    const LogBesideAPageSetup& setup = LOG_BESIDE_A_PAGE_SETUPS[GetParam()];
    std::vector<std::string> options = setup.options;
    if (*setup.names) {
        const std::string file = documents + "/own.pem";
        int made = -1;
        Shell(OwnCertificateCommand(file, setup.names), &made);
        ASSERT_EQ(made, 0);
        options.push_back("--https-cert=" + file);
    }
    // The ports are drawn at each start.
    ASSERT_NO_FATAL_FAILURE(StartBesideAGuessingPage(options, "-"));
    guessOwn = std::string(setup.own) + ":" + std::to_string(setup.tls ? httpsPort : httpPort);
    std::string marksPort = std::to_string(httpsPort);
    if (setup.ownPort) {
        std::smatch m;
        const std::string log = Log();
        ASSERT_TRUE(std::regex_search(log, m,
                                      std::regex(std::string("ordalis: the settings page's Download is at https://") +
                                                 setup.marks + ":([0-9]+), a port of its own\n")))
            << log;
        marksPort = m[1].str();
        ASSERT_NE(marksPort, std::to_string(httpsPort));
    }
    for (std::string kind : setup.kinds) {
        SCOPED_TRACE(kind);
        if (kind == "marks") kind += "=" + std::string(setup.marks) + ":" + marksPort;
        std::string out = BesideAGuessingPage("beside", kind);
        for (const char* way : { "curl", "download", "typed" }) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(out, m, std::regex(std::string("person ") + way + " (\\S+) ([0-9.]+)")))
                << way << "\n" << out;
            EXPECT_EQ(m[1].str(), "200") << way << "\n" << out;
            EXPECT_LT(std::stod(m[2].str()), 8.0) << way << "\n" << out;
        }
        EXPECT_NE(out.find("page got 0 \n"), std::string::npos) << out;
        // No page is of the marks' origin to read one.
        if (kind.rfind("marks=", 0) == 0) {
            EXPECT_NE(out.find("page read marks -\n"), std::string::npos) << out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfAddress, ClientProgramLogBesideAPage,
                         ::testing::Range<size_t>(0, sizeof(LOG_BESIDE_A_PAGE_SETUPS) /
                                                         sizeof(LOG_BESIDE_A_PAGE_SETUPS[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(LOG_BESIDE_A_PAGE_SETUPS[info.param].name);
                         });

// The logins the person gives the program stay the program's, at each
// name the program takes (the run's own host, 127.0.0.1, [::1], and over
// https without plain HTTP listeners): the person types the log's address
// into the tab and answers the browser's prompt with the service
// password, and the tab fetches the certificate profile with its
// credential as the certificate guide page does. Then the PBX's page,
// through the app proxy at the run's origin, asks for addresses the PBX
// answers with challenges in the program's realms ("Velmora", Digest and
// Basic, also spelt otherwise; "Velmora pages") and in one of its own: the
// PBX gets no login of the program's, the page sees no challenge in the
// program's realms (so the browser is never asked to answer one) while
// the PBX's own comes through, as does a login of the app's own its
// script sends, and the browser asks the person only for the PBX's own.
// The person also types the README's contact photo address, refused there
// before any login is asked. Then the program stops and another local user takes the port and
// challenges in the program's realm: the person's tab of the run's origin,
// reloaded, a new tab on the log's address and, over https, one on a mark
// of its own making at the name the log was had at bring it no login.
struct TypedLoginSetup {
    const char* name;  // the test's name
    std::vector<std::string> options;
    const char* own;  // the run's own address without the port; empty: the printed one
    bool tls;
};

const TypedLoginSetup TYPED_LOGIN_SETUPS[] = {
    { "RunHost", {}, "", false },
    { "Loopback4", { "--http-hostname=127.0.0.1" }, "http://127.0.0.1", false },
    { "Loopback6", { "--http-hostname=::1" }, "http://[::1]", false },
    { "NoPlainListener", { "--disable-http" }, "https://localhost", true },
    { "NoPlainListenerAtLoopback4", { "--disable-http", "--http-hostname=127.0.0.1" }, "https://127.0.0.1", true },
};

class ClientProgramTypedLogin : public ClientProgram, public ::testing::WithParamInterface<size_t> {};

TEST_P(ClientProgramTypedLogin, NoLoginThePersonGaveReachesThePbxOrTheNextHolderOfThePort)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string noOther = WhyNoOtherUser();
    if (!noOther.empty()) GTEST_SKIP() << noOther;
    const TypedLoginSetup& setup = TYPED_LOGIN_SETUPS[GetParam()];
    ASSERT_NO_FATAL_FAILURE(StartBesideAGuessingPage(setup.options, *setup.own ? "-" : ""));
    if (*setup.own) guessOwn = std::string(setup.own) + ":" + std::to_string(setup.tls ? httpsPort : httpPort);
    const std::string profile = documents + "/typed-profile";
    const std::string out =
        Shell("timeout 400 " + std::string(PYTHON) + " " + testpaths::Source("/tests/client/worker_attack_peer.py") +
              " typed '" + profile + "' '" + guessOwn + "/appproxy/ext/" + guessPbx + "/SW/challenge.htm' '" +
              guessStartFile + "' " + guessOwn + " " + SERVICE_PASSWORD + " " + std::to_string(guessPbxPort) + " '" +
              documents + "' " + std::to_string(pid) + " 2>&1");
    if (WaitFor(pid, 30000) != -1) pid = -1;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("person typed (\\S+) ([0-9.]+)"))) << out;
    EXPECT_EQ(m[1].str(), "200") << out;
    EXPECT_NE(out.find("person profile 200\n"), std::string::npos) << out;
    // The contact photo's address typed is refused before the browser asks
    // the person for any login there.
    EXPECT_NE(out.find("person photo 401 asked 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("page saw digest 401 -, basic 401 -, pages 401 -, spaced 401 -, own 401 Digest, token 200\n"),
              std::string::npos)
        << out;
    // The browser asks the person only for the PBX's own realm.
    EXPECT_NE(out.find("page prompted own\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pbx got 1 /SW/token Bearer\n"), std::string::npos) << out;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("occupant asked ([0-9]+)([^\n]*)\n"))) << out;
    EXPECT_GE(std::stoi(m[1].str()), setup.tls ? 3 : 2) << out;
    // Each request it got came with no login.
    EXPECT_TRUE(std::regex_match(m[2].str(), std::regex("( \\S+ -)*"))) << out;
}

INSTANTIATE_TEST_SUITE_P(EveryName, ClientProgramTypedLogin,
                         ::testing::Range<size_t>(0, sizeof(TYPED_LOGIN_SETUPS) / sizeof(TYPED_LOGIN_SETUPS[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(TYPED_LOGIN_SETUPS[info.param].name);
                         });

// A PBX that challenges through the app proxy in the program's realm the
// ways a browser still reads (a proxy's 407, beside schemes with no
// realm, several challenges on one line, unquoted, in other letter case,
// a quote opened inside another parameter's unquoted value), on a
// websocket, that redirects to the run's own log and whose page registers
// a worker that asks for the log, after the person typed the log's
// address and gave its login. The person takes a prompt
// of the browser's in the program's realm at the program's origin for the
// program's own and answers it: the PBX must get no login of the
// person's, and the browser must show no prompt in the program's realms.
class ClientProgramChallengingPbx : public ClientProgram, public ::testing::WithParamInterface<size_t> {};

TEST_P(ClientProgramChallengingPbx, NoPromptInTheProgramsRealmsAndNoLoginOfThePersonsReachesThePbx)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const TypedLoginSetup& setup = TYPED_LOGIN_SETUPS[GetParam()];
    ASSERT_NO_FATAL_FAILURE(StartBesideAGuessingPage(setup.options, *setup.own ? "-" : ""));
    if (*setup.own) guessOwn = std::string(setup.own) + ":" + std::to_string(setup.tls ? httpsPort : httpPort);
    const std::string out =
        Shell("timeout 300 " + std::string(PYTHON) + " " + testpaths::Source("/tests/client/challenge_attack_peer.py") +
              " '" + documents + "/challenged-profile' '" + guessOwn + "/appproxy/ext/" + guessPbx +
              "/SW/attack.htm' '" + guessStartFile + "' " + guessOwn + " " + SERVICE_PASSWORD + " " +
              std::to_string(guessPbxPort) + " '" + documents + "' 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("person typed (\\S+) ([0-9.]+)"))) << out;
    EXPECT_EQ(m[1].str(), "200") << out;
    ASSERT_NE(out.find("\ndone\n"), std::string::npos) << out;
    // (Chromium asks for an NTLM login there too: a scheme with no realm,
    // the PBX's own to ask.)
    EXPECT_FALSE(std::regex_search(out, std::regex("\nprompted \\S+ \\S+ [Vv][Ee][Ll][Mm][Oo][Rr][Aa]"))) << out;
    EXPECT_EQ(out.find("pbx got "), std::string::npos) << out;
    // Nor does a worker of the PBX's page get the log.
    EXPECT_EQ(out.find("/client/log 200"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(EveryName, ClientProgramChallengingPbx,
                         ::testing::Range<size_t>(0, sizeof(TYPED_LOGIN_SETUPS) / sizeof(TYPED_LOGIN_SETUPS[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(TYPED_LOGIN_SETUPS[info.param].name);
                         });

// The start page file hands the start address to a browser through
// something only its user can read (a browser's command line is read by
// every user): owner-only, so that another uid reads nothing of it even
// where the folder lets it look.
TEST_F(ClientProgram, TheStartPageFileIsReadableOnlyByItsOwner)
{
    std::string file = StartPageFile();
    ASSERT_FALSE(file.empty()) << Log();
    EXPECT_EQ(file, documents + "/start.html") << Log();
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
    std::string printed = StartAddress();
    std::string code = printed.substr(printed.find("&startCode=") + 11);
    ASSERT_EQ(code.size(), 32u) << printed;
    EXPECT_NE(ReadAll(file).find("startCode=" + code), std::string::npos) << ReadAll(file);

    if (getuid() != 0 || !Have("setpriv")) GTEST_SKIP() << "another user's read needs root and setpriv (util-linux)";
    ASSERT_EQ(chmod(documents.c_str(), 0755), 0);
    std::string control = documents + "/readable.txt";
    Shell("echo readable > '" + control + "' && chmod 644 '" + control + "'");
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups cat ";
    EXPECT_EQ(Shell(asNobody + "'" + control + "' 2>&1"), "readable\n") << "the other uid reads what is open to it";
    std::string taken = Shell(asNobody + "'" + file + "' 2>&1");
    EXPECT_EQ(taken.find("startCode"), std::string::npos) << taken;
    EXPECT_NE(taken.find("Permission denied"), std::string::npos) << taken;
    ASSERT_EQ(chmod(documents.c_str(), 0700), 0);
}

// Opened in chromium, the start page file and the printed address lead to
// the logged-in start page, each time (the file holds a new code once its
// code was used, the printed address gets one each time). A page that
// brings a used code again is refused, and the terminal says so.
TEST_F(ClientProgram, TheStartPageFileLeadsChromiumInEachTime)
{
    std::string file = StartPageFile();
    ASSERT_FALSE(file.empty()) << Log();
    std::string printed = StartAddress();
    std::string code = printed.substr(printed.find("&startCode=") + 11);
    ASSERT_EQ(code.size(), 32u) << printed;
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    int profiles = 0;
    // What the start page shows for an address, opened as a person does in
    // a browser of its own ("form": logged in).
    auto open = [&](const std::string& address) {
        std::string out = Shell("timeout 300 " + std::string(PYTHON) + " " +
                                testpaths::Source("/tests/client/worker_attack_peer.py") + " open " +
                                std::to_string(httpPort) + " '" + documents + "/profile" +
                                std::to_string(profiles++) + "' 0 '" + address + "' 2>&1");
        std::smatch m;
        return std::regex_search(out, m, std::regex("start (\\S+)")) ? m[1].str() : out;
    };
    struct Step {
        const char* what;
        std::string address;
        const char* state;
        bool used;   // the terminal says a used code came back
    } steps[] = {
        { "the file", file, "form", false },
        { "the start address after the file used its code", printed, "refused", true },
        { "the file again, with a new code", file, "form", false },
        { "the printed address", PrintedAddress(), "form", false },
        { "the printed address again", PrintedAddress(), "form", false },
        { "the file after the printed address", file, "form", false },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::string before = Log();
        EXPECT_EQ(open(step.address), step.state);
        const char* said = "ordalis: a page brought a start code that was used already";
        bool used = false;
        for (int waited = 0; waited < 5000 && !used && step.used; waited += 50) {
            used = Log().find(said, before.size()) != std::string::npos;
            if (!used) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        used = Log().find(said, before.size()) != std::string::npos;
        EXPECT_EQ(used, step.used) << Log();
    }
    EXPECT_EQ(ReadAll(file).find(code), std::string::npos) << "the file holds a code of its own now";
    // The code stays off the terminal's other lines and out of the trace.
    std::string log = Log();
    EXPECT_EQ(log.find(code), log.rfind(code)) << log;
    EXPECT_EQ(ReadAll(documents + "/trace.txt").find(code), std::string::npos);
}

// A tab left open on the settings page while the program stops: the page
// drops the password from the tab's session, so that whoever takes the port
// next finds nothing in the tab when it reloads.
TEST_F(ClientProgram, ATabLeftOpenDropsThePasswordWhenTheProgramStops)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    std::string out = StopWithATabOn("config.htm");
    EXPECT_EQ(out, "connected 1\nstopped 1\nsession dropped\nstand-in saw nothing\n");
}

// A tab left open on the start page's form while the program stops keeps
// what the start address brought it; whoever takes the port next reads it
// on a reload. It is a credential of the stopped run: not the lasting
// service password, and the next run refuses it.
TEST_F(ClientProgram, ATabLeftOpenOnTheStartPageHoldsNothingThatOutlivesTheRun)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    std::string out = StopWithATabOn("start.htm");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("connected 1\nstopped 1\nsession \\S+\nstand-in saw (\\S+)\n")))
        << out;
    std::string seen = m[1].str();
    EXPECT_NE(seen, SERVICE_PASSWORD) << out;
    // Whatever the tab held is worth nothing to the next run.
    Start();
    EXPECT_EQ(Peer("login").find("login True"), 0u) << "the next run takes its own password";
    std::string url = "ws://127.0.0.1:" + std::to_string(httpPort) + "/client/websocket";
    std::string login = Shell("timeout 120 " + std::string(PYTHON) + " " + testpaths::Source("/tests/client/client_peer.py") +
                              " login " + url + " '" + seen + "' 2>&1");
    EXPECT_EQ(login.find("login True"), std::string::npos) << seen << ": " << login;
}

// A tab left open while the program is started again holds what the earlier
// run gave it: its form's credential and its start address's code are
// refused in words that lead the person back in (the start page file, opened
// again), on the page and once on the terminal. The settings page, opened in
// a tab that holds nothing, says where it connects.
TEST_F(ClientProgram, APageOfAnEarlierRunSaysHowToGetBackIn)
{
    std::string printed = StartAddress();
    std::string code = printed.substr(printed.find("&startCode=") + 11, 32);
    const std::string own = "-H 'Origin: http://127.0.0.1:" + std::to_string(httpPort) + "' ";
    // The earlier run's start page, at that run's own host.
    const std::string earlier = printed.substr(0, printed.find("/client/"));
    const std::string startPage = "-H 'Origin: " + earlier + "' ";
    std::string credential = Shell("curl -s -X POST --data-binary " + code + " " + startPage + earlier +
                                   "/client/startcode");
    ASSERT_EQ(credential.size(), 32u) << credential;
    ASSERT_EQ(credential.find('\''), std::string::npos) << credential;
    ASSERT_NE(Terminate(), -1);
    keepPorts = true;
    Start();
    keepPorts = false;
    const std::string form = "curl -s -w '\\n%{http_code}' -X POST " + own +
                             "-H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Mode: navigate' -H 'Sec-Fetch-User: ?1' "
                             "-H 'Sec-Fetch-Dest: document' --data-urlencode server=pbx.test --data-urlencode "
                             "'servicePwd=" + credential + "' " + Http("/client/server");
    const std::string address = "curl -s -w '\\n%{http_code}' -X POST --data-binary " + code + " " + startPage +
                                earlier + "/client/startcode";
    const char* oldForm = "ordalis: a start page of an earlier run (a tab left open while ordalis was started again) "
                          "asked to connect and was refused: open the start page file again";
    const char* oldCode = "ordalis: a page brought a start code that is not this run's";
    struct Step {
        const char* what;
        std::string command;
        std::string page;       // in the answer, which ends with its status
        const char* terminal;   // said by now
    } steps[] = {
        { "the start page's form", form, "Open the start page file that ordalis printed (the line \"ordalis: or "
                                         "open file://...\") in this browser again: the start page it opens is "
                                         "connected", oldForm },
        { "the start address it came from", address, "refused\n403", oldCode },
        { "the form once more", form, "This page was opened in an earlier run of ordalis", oldForm },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::string answer = Shell(step.command + " 2>&1");
        EXPECT_NE(answer.find(step.page), std::string::npos) << answer;
        EXPECT_EQ(answer.substr(answer.size() - 3), "403") << answer;
        EXPECT_TRUE(WaitForLog(step.terminal, 10000)) << Log();
    }
    // Once each: a page that keeps asking does not fill the terminal.
    std::string log = Log();
    EXPECT_EQ(log.find(oldForm), log.rfind(oldForm)) << log;
    EXPECT_EQ(log.find(credential), std::string::npos) << log;

    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    std::string settings = "http://localhost:" + std::to_string(httpPort) + "/client/config.htm";
    std::string dom = Shell("timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                            documents + "/settings-profile' --virtual-time-budget=5000 --dump-dom '" + settings +
                            "' 2>/dev/null");
    // It says how to reach this run's settings page, and does not send the
    // person back to its own address, which never connects.
    EXPECT_NE(dom.find("then, in the tab it opens, replace start.htm and what follows it in the address it shows by "
                       "config.htm"),
              std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("localhost:" + std::to_string(httpPort) + "/client/"), std::string::npos) << dom;
}

// The start page file's sweep: only the sweep named by the file's code
// (an id derived from it) is answered, with the order to drop the origin's
// cookies, cache and storage and the proof that the file waits for (derived
// from the code too), readable by the file (its origin is "null") with the
// browser's credentials, and only to this user's own programs. Neither the
// id nor the proof reaches the terminal or the trace.
TEST_F(ClientProgram, OnlyTheStartPageFilesOwnSweepIsAnswered)
{
    std::string file = ReadAll(StartPageFile());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(file, m, std::regex("data-sweep=\"([0-9a-f]{32})\" data-proof=\"([0-9a-f]{32})\"")))
        << file;
    const std::string id = m[1].str(), proof = m[2].str();
    std::string start = StartAddress();
    std::string code = start.substr(start.find("&startCode=") + 11, 32);
    EXPECT_EQ(file.find(id), file.rfind(id));
    for (const std::string& secret : { id, proof, code })
        EXPECT_EQ(PrintedAddress().find(secret), std::string::npos) << PrintedAddress();
    std::string wrong = id;
    wrong[3] = wrong[3] == '0' ? '1' : '0';
    const std::string head = "curl -s -D - -H 'Origin: null' ";
    bool otherUser = getuid() == 0 && Have("setpriv");
    struct Sweep {
        const char* what;
        std::string command;
        bool answered;
    } sweeps[] = {
        { "another id", head + Http("/client/sweep?" + wrong), false },
        { "no id", head + Http("/client/sweep"), false },
        { "the code in place of the id", head + Http("/client/sweep?" + code), false },
        { "the proof in place of the id", head + Http("/client/sweep?" + proof), false },
        { "another user's, with the id", otherUser ? "setpriv --reuid=65534 --regid=65534 --clear-groups " + head +
                                                         Http("/client/sweep?" + id) : std::string(), false },
        { "the file's own", head + Http("/client/sweep?" + id), true },
        { "the file's own again", head + Http("/client/sweep?" + id), true },
    };
    for (const Sweep& s : sweeps) {
        if (s.command.empty()) continue;
        SCOPED_TRACE(s.what);
        std::string answer = Shell(s.command + " 2>&1");
        EXPECT_EQ(answer.find(s.answered ? "HTTP/1.1 200 " : "HTTP/1.1 404 "), 0u) << answer;
        EXPECT_EQ(answer.find("Clear-Site-Data: \"cache\", \"cookies\", \"storage\"\r\n") != std::string::npos,
                  s.answered) << answer;
        EXPECT_EQ(answer.size() > proof.size() && answer.substr(answer.size() - proof.size()) == proof, s.answered)
            << answer;
        EXPECT_NE(answer.find("Access-Control-Allow-Origin: null\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Access-Control-Allow-Credentials: true\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << answer;
    }
    // A browser that keeps the origin's cookies on that order (at an
    // address of the loopback) is told to drop each one the sweep carried,
    // by its name, at each path on the way to the sweep's.
    std::string answer = Shell(head + "-H 'Cookie: bomb0=xx; occupant=1; __Host-x=1' " +
                               Http("/client/sweep?" + id) + " 2>&1");
    const std::string gone = "=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=";
    for (const std::string& dropped : { "bomb0" + gone + "/\r\n", "bomb0" + gone + "/client\r\n",
                                        "bomb0" + gone + "/client/\r\n", "occupant" + gone + "/client/sweep\r\n",
                                        "__Host-x" + gone + "/; Secure\r\n" })
        EXPECT_NE(answer.find("\r\nSet-Cookie: " + dropped), std::string::npos) << dropped << "\n" << answer;
    // The question the file asked of an earlier form is gone.
    EXPECT_EQ(Shell("curl -s -L -o /dev/null -w '%{http_code}' " + Http("/client/swept?" + id)), "404");
    std::string log = Log() + ReadAll(documents + "/trace.txt");
    for (const std::string& secret : { id, proof, code }) EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// The printed address names the run, not a code. Its first visit is
// answered, to this user's programs only, with the order to drop the
// origin's cookies and cache (its page unregisters the workers); a navigation of the same tab a
// moment later (never a script's or a worker's own request) gets the start
// address with a new code, once for each such visit; the start page file
// then holds that code. It works again and again while the program runs.
TEST_F(ClientProgram, ThePrintedAddressSweepsBeforeItGivesACode)
{
    std::string printed = PrintedAddress();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(printed, m, std::regex("^(http://run[0-9a-f]{24}\\.localhost:" +
                                                         std::to_string(httpPort) + ")/client/open\\?([0-9a-f]{32})$")))
        << printed;
    const std::string origin = m[1].str();
    const std::string id = m[2].str();
    std::string path = "/client/open?" + id;
    std::string wrong = id;
    wrong[3] = wrong[3] == '0' ? '1' : '0';
    auto Quoted = [&](const std::string& p) { return "'" + origin + p + "'"; };
    // The same path at another host of the port: a tab there may be one of
    // whoever held the port before.
    auto Elsewhere = [&](const std::string& host, const std::string& p) {
        return "'http://" + host + ":" + std::to_string(httpPort) + p + "'";
    };
    const std::string get = "curl -s -D - ";
    const std::string navigation = get + "-H 'Sec-Fetch-Mode: navigate' -H 'Sec-Fetch-Dest: document' "
                                         "-H 'Sec-Fetch-Site: same-origin' ";
    bool otherUser = getuid() == 0 && Have("setpriv");
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    struct Step {
        const char* what;
        std::string command;
        const char* status;
        bool clears;     // the answer orders the browser to drop the origin's data
        bool waitFirst;  // a moment after the visit before
    } steps[] = {
        { "on to the start page without a visit first", navigation + Quoted(path + "&go"), "403", false, false },
        { "another id", get + Quoted("/client/open?" + wrong), "403", false, false },
        { "another user's visit", otherUser ? asNobody + get + Quoted(path) : std::string(), "403", false, false },
        { "the visit at localhost", get + Elsewhere("localhost", path), "403", false, false },
        { "the visit", get + Quoted(path), "200", true, false },
        { "another user's way on", otherUser ? asNobody + navigation + Quoted(path + "&go") : std::string(), "403", false,
          true },
        { "a script's request on", get + "-H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Dest: empty' " + Quoted(path + "&go"),
          "403", false, true },
        { "the way on at localhost", navigation + Elsewhere("localhost", path + "&go"), "403", false, false },
        { "the way on at 127.0.0.1", navigation + Elsewhere("127.0.0.1", path + "&go"), "403", false, false },
        { "the way on at an earlier run's host", navigation + Elsewhere("run000000000000000000000000.localhost",
                                                                         path + "&go"), "403", false, false },
        { "the tab's way on", navigation + Quoted(path + "&go"), "303", false, false },
        { "the way on once more", navigation + Quoted(path + "&go"), "403", false, false },
        { "the visit again", get + Quoted(path), "200", true, false },
        { "the tab's way on again", navigation + Quoted(path + "&go"), "303", false, true },
    };
    std::string given;
    for (const Step& step : steps) {
        if (step.command.empty()) continue;
        SCOPED_TRACE(step.what);
        if (step.waitFirst) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        std::string answer = Shell(step.command + " 2>&1");
        EXPECT_EQ(answer.find(std::string("HTTP/1.1 ") + step.status + " "), 0u) << answer;
        EXPECT_EQ(answer.find("Clear-Site-Data: \"cache\", \"cookies\"\r\n") != std::string::npos, step.clears)
            << answer;
        EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << answer;
        std::smatch l;
        // Relative: the tab stays at the run's own host.
        bool led = std::regex_search(answer, l, std::regex("\r\nLocation: (/client/start\\.htm\\?"
                                                           "[^\r]*&startCode=([0-9a-f]{32}))\r\n"));
        EXPECT_EQ(led, std::string(step.status) == "303") << answer;
        if (!led) {
            EXPECT_EQ(answer.find("startCode"), std::string::npos) << answer;
            continue;
        }
        EXPECT_NE(l[2].str(), given) << "a new code each time";
        given = l[2].str();
        EXPECT_EQ(StartAddress(), origin + l[1].str()) << "the start page file holds the same code";
    }
    ASSERT_FALSE(given.empty());
    // Only a page of the run's own host trades the code; a page of any
    // other host of the port is refused, and its try spends nothing.
    const std::string post = "curl -s -X POST --data-binary " + given + " ";
    for (const std::string& other : { "http://localhost:" + std::to_string(httpPort), "http://127.0.0.1:" +
                                      std::to_string(httpPort), "http://run000000000000000000000000.localhost:" +
                                      std::to_string(httpPort) }) {
        std::string refused = Shell(post + "-H 'Origin: " + other + "' " + Elsewhere(other.substr(7, other.rfind(':') - 7),
                                                                                     "/client/startcode"));
        EXPECT_EQ(refused, "refused") << other;
    }
    std::string credential = Shell(post + "-H 'Origin: " + origin + "' " + Quoted("/client/startcode"));
    EXPECT_EQ(credential.size(), 32u) << credential;
    std::string log = Log() + ReadAll(documents + "/trace.txt");
    EXPECT_EQ(log.find(given), std::string::npos) << log;
}

// With JavaScript off, the start page file says what it needs and the way
// in that works without it (the printed address), which offers a link to
// follow; neither shows a code.
TEST_F(ClientProgram, WithoutJavaScriptBothWaysInSayWhatToDo)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    const std::string chromium = "timeout 120 " + std::string(PYTHON) + " " +
                                 testpaths::Source("/tests/client/worker_attack_peer.py") + " noscript '" + documents +
                                 "/noscript-profile' ";
    std::string start = StartAddress();
    std::string code = start.substr(start.find("&startCode=") + 11, 32);
    std::string file = Shell(chromium + "'" + StartPageFile() + "' 2>&1");
    EXPECT_NE(file.find("<p id=\"noscript\">ordalis: this file needs JavaScript"), std::string::npos) << file;
    EXPECT_NE(file.find("the line \"ordalis: open http...\""), std::string::npos) << file;
    std::string printed = Shell(chromium + "'" + PrintedAddress() + "' 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(printed, m, std::regex("<a id=\"go\" href=\"([^\"]*)\">this link</a>"))) << printed;
    EXPECT_EQ(printed.find("startCode"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(code), std::string::npos) << printed;
}

// Over HTTPS only, a browser that does not trust the program's certificate
// cannot reach it from the start page file: the file says that this may be
// why, and what to trust, rather than only that ordalis does not answer.
TEST_F(ClientProgram, TheStartPageFileNamesTheCertificateOverHttpsOnly)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    ASSERT_NE(Terminate(), -1);
    Start({ "--no-plain-http" });
    ASSERT_NE(PrintedAddress().find("https://localhost:"), std::string::npos) << Log();
    std::string out = Shell("timeout 300 " + std::string(PYTHON) + " " +
                            testpaths::Source("/tests/client/worker_attack_peer.py") + " said '" + documents +
                            "/https-profile' '" + StartPageFile() + "' 2>&1");
    EXPECT_NE(out.find("this browser does not trust its certificate (cert<YEAR>.pem in its state folder, or the one "
                       "given with --https-cert)"), std::string::npos) << out;
}

// Another program on the port (the program stopped), answering every
// request as if it were the program's: the start page file opened then
// sends its code nowhere, requests no start address and says why.
TEST_F(ClientProgram, TheStartPageFileSendsItsCodeOnlyToTheProgram)
{
    if (!Have("chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    std::string file = StartPageFile();
    std::string start = StartAddress();
    std::string code = start.substr(start.find("&startCode=") + 11, 32);
    ASSERT_EQ(code.size(), 32u) << start;
    ASSERT_NE(Terminate(), -1);
    std::string out = Shell("timeout 300 " + std::string(PYTHON) + " " +
                            testpaths::Source("/tests/client/worker_attack_peer.py") + " standin " +
                            std::to_string(httpPort) + " '" + documents + "/standin-profile' '" + file + "' 2>&1");
    EXPECT_TRUE(std::regex_search(out, std::regex("said Something other than this run of ordalis answers at "
                                                  "http://run[0-9a-f]{24}\\.localhost:" + std::to_string(httpPort) +
                                                  "/"))) << out;
    EXPECT_NE(out.find("asked /client/sweep?"), std::string::npos) << out;
    for (const char* never : { "asked /client/start", "asked /client/1611009/start", "startCode", "startcode" })
        EXPECT_EQ(out.find(never), std::string::npos) << never << "\n" << out;
    EXPECT_EQ(out.find(code), std::string::npos) << out;
}

// A service worker on the local origin reads every page of it that loads
// later: the start page's code and the credential it trades the code for.
// Two have the chance to install one: a page of a PBX, through the app
// proxy, and whoever listens on the port between two runs (another local
// user, whose collector is told what its workers and scripts see), when a
// tab left open reloads. The occupant also leaves its own copies of the client's scripts
// in the browser's HTTP cache, to be run by the next start page, and more
// cookies for the host than a server takes. The program's next run (a state
// folder of its own, the same port, the same browser profile) is opened
// with the address it printed or with the start page file, in chromium
// started again or in the same chromium, where a tab of the occupant's
// stayed open and keeps its worker running; the start page is logged in,
// and the installers' collector learns neither the code nor the credential,
// nor runs any of their scripts in it.
TEST_F(ClientProgram, NoWorkerOfAnEarlierRunSeesTheStartCodeOrTheCredential)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string otherUser = WhyNoOtherUser();
    if (!otherUser.empty()) GTEST_SKIP() << otherUser;
    const std::string peer = "timeout 300 " + std::string(PYTHON) + " " +
                             testpaths::Source("/tests/client/worker_attack_peer.py") + " ";
    struct Installer {
        const char* name;
        bool installs;   // whether the worker gets in at all
        bool printed;    // the next run is opened by the printed address, else by the file
    } installers[] = {
        { "pbx", false, false },
        { "occupant", true, false },
        { "occupant", true, true },
        // A worker whose script the browser keeps for a day and checks for
        // updates from its own cache, not by asking the program.
        { "occupant-cached", true, false },
        { "occupant-cached", true, true },
        { "kept", true, false },
        // The occupant's page kept open tries the printed address's way in
        // itself, knowing its id; then the person opens the address.
        { "kept", true, true },
    };
    for (const Installer& in : installers) {
        SCOPED_TRACE(std::string(in.name) + (in.printed ? " (printed address)" : " (start page file)"));
        const uint16_t pbxPort = testports::LoopbackPort();
        const uint16_t collector = testports::LoopbackPort();
        ASSERT_NO_FATAL_FAILURE(StartTrustingTheStandInPbx({ "--server=localhost:" + std::to_string(pbxPort) }));
        const std::string profile = documents + "/kept-profile";
        const std::string port = std::to_string(httpPort);
        const std::string what = in.name;
        std::string installed, out;
        pid_t browser = -1;
        const std::string peerOut = documents + "/kept-peer.txt";
        char next[] = "/tmp/ordalis-client-XXXXXX";
        ASSERT_TRUE(mkdtemp(next));
        // Where the kept page learns the printed address, once the next run
        // printed it.
        const std::string printedFile = std::string(next) + ".printed";
        if (what == "pbx") {
            installed = Shell(peer + "pbx " + port + " " + std::to_string(pbxPort) + " '" + documents + "' '" +
                              profile + "' " + std::to_string(collector) + " 2>&1");
        }
        else if (what.compare(0, 8, "occupant") == 0) {
            ASSERT_NE(Terminate(), -1);
            installed = Shell(peer + what + " " + port + " '" + profile + "' " + std::to_string(collector) + " 2>&1");
        }
        else {
            // The browser stays up: the peer opens the next run's start page
            // file once the program listens again.
            ASSERT_NE(Terminate(), -1);
            int fd = open(peerOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::vector<std::string> args = { PYTHON, testpaths::Source("/tests/client/worker_attack_peer.py"), "kept",
                                              port, profile, std::to_string(collector),
                                              std::string(next) + "/start.html" };
            if (in.printed) args.push_back(printedFile);
            browser = Spawn(args, fd, fd);
            close(fd);
            ASSERT_GT(browser, 0);
            for (int waited = 0; waited < 120000 && ReadAll(peerOut).find("released\n") == std::string::npos;
                 waited += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            installed = ReadAll(peerOut);
            ASSERT_NE(installed.find("released\n"), std::string::npos) << installed;
        }
        EXPECT_EQ(installed.find(in.installs ? "registered http://localhost:" + port + "/" : "refused "), 0u)
            << installed;
        // The profile goes on into the next run's folder.
        std::string kept = profile;
        ASSERT_NO_FATAL_FAILURE(StartAfreshOnTheSamePorts(next));
        ASSERT_EQ(std::to_string(httpPort), port);
        ASSERT_NE(PrintedAddress().find(".localhost:" + port + "/"), std::string::npos) << Log();
        std::string start = StartAddress();
        std::string code = start.substr(start.find("&startCode=") + 11, 32);
        if (browser > 0) {
            if (in.printed) {
                std::string printed = PrintedAddress();
                FILE* f = fopen((printedFile + ".new").c_str(), "w");
                ASSERT_TRUE(f);
                fprintf(f, "%s\n", printed.c_str());
                fclose(f);
                ASSERT_EQ(rename((printedFile + ".new").c_str(), printedFile.c_str()), 0);
            }
            if (WaitFor(browser, 300000) == -1) Stop(browser, SIGKILL);
            out = ReadAll(peerOut);
            unlink(printedFile.c_str());
            if (in.printed) {
                // The kept page tried, and got nothing of the new run's.
                EXPECT_NE(out.find("kept ran\n"), std::string::npos) << out;
                for (const char* got : { "kept saw", "kept credential", "kept fetched 303", "kept fetched 200" })
                    EXPECT_EQ(out.find(got), std::string::npos) << got << "\n" << out;
            }
        }
        else {
            out = Shell(peer + "open " + port + " '" + kept + "' " + std::to_string(collector) + " '" +
                        (in.printed ? PrintedAddress() : StartPageFile()) + "' 2>&1");
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("start (\\S+)\ncredential (\\S+)\n"))) << out;
        EXPECT_EQ(m[1].str(), "form") << out;
        std::string credential = m[2].str();
        EXPECT_NE(credential, "-") << out;
        EXPECT_EQ(out.find(code), std::string::npos) << out;
        if (credential != "-") {
            EXPECT_EQ(out.find(credential), (size_t)m.position(2)) << out;
            EXPECT_EQ(out.find(credential, m.position(2) + credential.size()), std::string::npos) << out;
        }
        // No window of its own, which a worker answering it could use to
        // steer the person's tab (its opener).
        EXPECT_NE(out.find("windows opened 0\n"), std::string::npos) << out;
        // Nothing of the new run's start reaches the collector: no code
        // (whichever the page got), no start page, no script of theirs.
        for (const char* said : { "startCode=", "/client/startcode", "/client/start.htm", "told cached" })
            EXPECT_EQ(out.find(said), std::string::npos) << said << "\n" << out;
        ASSERT_NE(Terminate(), -1);
    }
}

// Cookies are the host's, shared by every port: another local user's server
// on another port of it, or a PBX page through the app proxy, sets more of them than a
// server takes in a request header. The web server answers such a request
// (it uses no cookies; what is too large is dropped), the proxy keeps the
// cookies a PBX's answers set below that PBX's own local address (Path,
// Domain), and the printed address and the start page file still lead in,
// clearing the host's cookies.
TEST_F(ClientProgram, ACookieBombLocksNobodyOut)
{
    std::string big(80 * 1024, 'x');
    const std::string cookieFile = documents + "/cookies.txt";
    {
        FILE* f = fopen(cookieFile.c_str(), "w");
        ASSERT_TRUE(f);
        fprintf(f, "Cookie: bomb=%s\r\n", big.c_str());
        fclose(f);
        f = fopen((documents + "/field.txt").c_str(), "w");
        ASSERT_TRUE(f);
        fprintf(f, "X-Other: %s\r\n", big.c_str());
        fclose(f);
    }
    struct Request {
        const char* what;
        std::string header;
        std::string status;
    } requests[] = {
        { "80 KB of cookies", "-H @'" + cookieFile + "'", "307" },
        { "80 KB of another field", "-H @'" + documents + "/field.txt'", "000" },
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' " + r.header + " " + Http("/client/start.htm") + " 2>&1"),
                  r.status);
    }
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const uint16_t pbxPort = testports::LoopbackPort();
    ASSERT_NO_FATAL_FAILURE(StartTrustingTheStandInPbx({ "--server=localhost:" + std::to_string(pbxPort) }));
    struct Bomb {
        const char* way;
        bool printed;            // the printed address, else the start page file
        bool clientSeesCookies;  // the client's own pages get the cookies at all
        int set;                 // bytes of cookies the page that set them sees at least
    } bombs[] = {
        { "port", true, true, 64 * 1024 },
        { "port", false, true, 64 * 1024 },
        // A PBX page's script runs on the client's origin: what it sets
        // reaches the client's pages; what its answers set does not.
        { "proxy", true, true, 64 * 1024 },
        { "proxy-header", false, false, 40000 },
        // For the client's own path only, and on the other loopback name.
        { "port-client", true, true, 64 * 1024 },
        { "port-client", false, true, 64 * 1024 },
        { "ip", true, true, 64 * 1024 },
        { "ip", false, true, 64 * 1024 },
        { "proxy-ip", true, true, 64 * 1024 },
        { "proxy-ip", false, true, 64 * 1024 },
    };
    // The other port's server is another local user's.
    const std::string otherUser = WhyNoOtherUser();
    int profiles = 0;
    for (const Bomb& b : bombs) {
        if (!otherUser.empty() && std::string(b.way).compare(0, 5, "proxy") != 0) continue;
        SCOPED_TRACE(std::string(b.way) + (b.printed ? " (printed address)" : " (start page file)"));
        std::string out = Shell("timeout 300 " + std::string(PYTHON) + " " +
                                testpaths::Source("/tests/client/worker_attack_peer.py") + " bomb " +
                                std::to_string(httpPort) + " '" + documents + "/bomb-profile" +
                                std::to_string(profiles++) + "' " + b.way + " '" +
                                (b.printed ? PrintedAddress() : StartPageFile()) + "' " + std::to_string(pbxPort) +
                                " '" + documents + "' 2>&1");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("cookies ([0-9]+)\nclient cookies ([0-9]+)\n"))) << out;
        EXPECT_GE(std::stoi(m[1].str()), b.set) << out;
        EXPECT_EQ(std::stoi(m[2].str()) > 0, b.clientSeesCookies) << out;
        EXPECT_NE(out.find("client page ok\n"), std::string::npos) << out;
        EXPECT_NE(out.find("start form\n"), std::string::npos) << out;
    }
    if (!otherUser.empty()) GTEST_SKIP() << "the rows from another port: " << otherUser;
}

// Cookies the program did not set, of any size a browser sends, never make
// a way in fail: whoever held the port, a server on another port of the
// host or a PBX page's script may have left them, HttpOnly ones too. Each
// way in gets requests as chromium writes them (the Cookie field last but
// for a websocket's key) with cookies well under the web server's bound,
// just under the bound of the whole header and four times past it. The
// pages, the websocket and the log answer as without them; the sweep names
// each cookie for the browser to drop, those past the bound too; the app
// proxy, whose requests carry the PBX's own cookies among them, has the
// browser drop every cookie it read past (at each path and domain it may
// be at) and ask again, and when they come back all the same, says so on a
// page that names what the person can do, in place of "400".
TEST_F(ClientProgram, CookiesOfAnySizeNeverShutAWayIn)
{
    const uint16_t pbxPort = testports::LoopbackPort();
    const std::string pbx = "localhost:" + std::to_string(pbxPort);
    Stop(pid);
    pid = -1;
    ASSERT_NO_FATAL_FAILURE(Start({ "--server=" + pbx }));
    const std::string folder = PageFolder();
    ASSERT_NE(folder, "/client/none/") << Log();
    std::smatch m;
    const std::string file = ReadAll(StartPageFile());
    ASSERT_TRUE(std::regex_search(file, m, std::regex("data-sweep=\"([^\"]*)\""))) << file;
    const std::string sweep = "/client/sweep?" + m[1].str();
    const std::string host = "127.0.0.1:" + std::to_string(httpPort);
    const std::string log = Log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("-OJ http://([^/ ]+)(/\\S*)"))) << log;
    const std::string logHost = m[1].str(), logPath = m[2].str();
    // N cookies of SIZE bytes each named PREFIX and a number, as a Cookie field.
    auto cookies = [](const char* prefix, int n, size_t size) {
        std::string field = "Cookie: ";
        for (int i = 0; i < n; i++)
            field += std::string(i ? "; " : "") + prefix + std::to_string(i) + "=" + std::string(size, 'v');
        return field + "\r\n";
    };
    const std::string browser = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0\r\nAccept: */*\r\n"
                                "Accept-Encoding: gzip, deflate\r\nAccept-Language: en-US\r\n";
    const std::string upgrade = "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
    // Up to a few bytes short of the web server's 64 KB for a request's
    // fields with those before it in a websocket's request: the key after
    // it would pass the bound.
    const size_t before = ("Host: " + host + upgrade + browser).size() - 2;
    const std::string near = cookies("near", 1, 64 * 1024 - 60 - before - strlen("Cookie: near0=\r\n"));
    const struct Size {
        const char* what;
        std::string field;
        const char* name;   // the first cookie's name
        bool past;          // past what the program takes with a request
    } sizes[] = {
        { "40 KB", cookies("under", 10, 4000), "under0", false },
        { "just under 64 KB", near, "near0", true },
        { "240 KB", cookies("past", 60, 4000), "past0", true },
    };
    const std::string app = "/appproxy/ext/" + pbx + "/PBX0/APPCLIENT/appclient.htm";
    for (const Size& size : sizes) {
        SCOPED_TRACE(size.what);
        const struct Way {
            const char* what;
            std::string request;
            const char* status;
        } ways[] = {
            { "start page", "GET " + folder + "start.htm HTTP/1.1\r\nHost: " + host + "\r\n" + browser + size.field +
                                "\r\n", "200" },
            { "settings page", "GET " + folder + "config.htm HTTP/1.1\r\nHost: " + host + "\r\n" + browser +
                                   size.field + "\r\n", "200" },
            { "sweep", "GET " + sweep + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: null\r\n" + browser + size.field +
                           "\r\n", "200" },
            { "websocket", "GET /client/websocket HTTP/1.1\r\nHost: " + host + upgrade + browser + size.field +
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n",
              "101" },
            { "log", "GET " + logPath + " HTTP/1.1\r\nHost: " + logHost + "\r\n" + browser + size.field + "\r\n",
              "401" },
        };
        for (const Way& way : ways) {
            SCOPED_TRACE(way.what);
            WriteFile(documents + "/request.txt", way.request);
            std::string head = Shell(std::string(PYTHON) + " " + testpaths::Source("/tests/client/raw_request.py ") +
                                     std::to_string(way.what == std::string("log") ? std::stoi(
                                         logHost.substr(logHost.rfind(':') + 1)) : httpPort) +
                                     " '" + documents + "/request.txt' 2>&1");
            EXPECT_EQ(head.compare(0, 13, std::string("HTTP/1.1 ") + way.status + " "), 0) << head;
            if (way.what == std::string("sweep")) {
                EXPECT_NE(head.find(std::string("Set-Cookie: ") + size.name + "=; Max-Age=0"), std::string::npos)
                    << head;
            }
        }
        // The app proxy: twice the same request.
        WriteFile(documents + "/request.txt", "GET " + app + " HTTP/1.1\r\nHost: " + host + "\r\n" + browser +
                                                  size.field + "\r\n");
        std::string heads = Shell(std::string(PYTHON) + " " + testpaths::Source("/tests/client/raw_request.py ") +
                                  std::to_string(httpPort) + " '" + documents + "/request.txt' '" + documents +
                                  "/request.txt' 2>&1");
        SCOPED_TRACE(heads);
        size_t second = heads.find("\n--\n");
        ASSERT_NE(second, std::string::npos);
        std::string first = heads.substr(0, second);
        if (!size.past) {
            // Passed on (the stand-in PBX is not there): never refused.
            for (const char* refused : { "HTTP/1.1 400 ", "HTTP/1.1 431 ", "none" })
                EXPECT_NE(heads.compare(0, strlen(refused), refused), 0);
            continue;
        }
        EXPECT_EQ(first.compare(0, 13, "HTTP/1.1 307 "), 0);
        EXPECT_NE(first.find("\r\nLocation: " + app + "\r\n"), std::string::npos);
        for (const std::string& path :
             std::vector<std::string>{ "/", "/appproxy", "/appproxy/", "/appproxy/ext/" + pbx + "/PBX0/APPCLIENT/" })
            EXPECT_NE(first.find(std::string("Set-Cookie: ") + size.name + "=; Max-Age=0; Expires=Thu, 01 Jan 1970 "
                                 "00:00:00 GMT; Path=" + path + "\r\n"), std::string::npos) << path;
        // The browser kept them: the person is told what to do.
        std::string again = heads.substr(second + 4);
        EXPECT_EQ(again.compare(0, 13, "HTTP/1.1 431 "), 0);
        EXPECT_NE(again.find("Clear the cookies of 127.0.0.1 in the browser"), std::string::npos);
    }
}

// A cookie may have no name: chromium keeps "Set-Cookie: v; Path=/p" or
// a script's document.cookie = "v; path=/p" as a value alone, one at each
// path, and sends it as "v" with no "=". A page's script that leaves such
// cookies of 4 KB at a dozen paths above an app's address takes every
// request there past the bound: the web server reads past the whole Cookie
// line, the PBX's own session among it. They are named for the browser to
// drop like any other (a value alone with "Max-Age=0" drops the nameless
// one at that path), and the person is told when that does not help, never
// left with an app that silently gets no cookies.
TEST_F(ClientProgram, NamelessCookiesPastTheBoundAreDroppedToo)
{
    const uint16_t pbxPort = testports::LoopbackPort();
    const std::string pbx = "localhost:" + std::to_string(pbxPort);
    Stop(pid);
    pid = -1;
    ASSERT_NO_FATAL_FAILURE(Start({ "--server=" + pbx }));
    const std::string folder = PageFolder();
    std::smatch m;
    const std::string file = ReadAll(StartPageFile());
    ASSERT_TRUE(std::regex_search(file, m, std::regex("data-sweep=\"([^\"]*)\""))) << file;
    const std::string sweep = "/client/sweep?" + m[1].str();
    const std::string host = "127.0.0.1:" + std::to_string(httpPort);
    // As chromium sends them: 14 nameless values of 4000 bytes (one at
    // each path), no named one among them.
    std::string field = "Cookie: ";
    for (int i = 0; i < 14; i++) field += (i ? "; " : "") + std::string(3999, 'a' + i) + "x";
    field += "\r\n";
    const std::string browser = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0\r\nAccept: */*\r\n";
    const std::string app = "/appproxy/ext/" + pbx + "/PBX0/APPCLIENT/appclient.htm";
    WriteFile(documents + "/request.txt", "GET " + app + " HTTP/1.1\r\nHost: " + host + "\r\n" + browser + field +
                                              "\r\n");
    std::string heads = Shell(std::string(PYTHON) + " " + testpaths::Source("/tests/client/raw_request.py ") +
                              std::to_string(httpPort) + " '" + documents + "/request.txt' '" + documents +
                              "/request.txt' 2>&1");
    SCOPED_TRACE(heads);
    size_t second = heads.find("\n--\n");
    ASSERT_NE(second, std::string::npos);
    const std::string first = heads.substr(0, second);
    EXPECT_EQ(first.compare(0, 13, "HTTP/1.1 307 "), 0);
    // The nameless ones, at each path above the app.
    for (const std::string& path : { std::string("/"), std::string("/appproxy/"),
                                     "/appproxy/ext/" + pbx + "/PBX0/APPCLIENT/" })
        EXPECT_NE(first.find("; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=" + path + "\r\n"),
                  std::string::npos) << path;
    EXPECT_NE(first.find("\r\nSet-Cookie: ordalis-nameless; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
                         "Path=/appproxy/\r\n"),
              std::string::npos);
    std::string again = heads.substr(second + 4);
    EXPECT_EQ(again.compare(0, 13, "HTTP/1.1 431 "), 0);
    // The sweep names it too.
    WriteFile(documents + "/request.txt", "GET " + sweep + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: null\r\n" +
                                              browser + field + "\r\n");
    std::string swept = Shell(std::string(PYTHON) + " " + testpaths::Source("/tests/client/raw_request.py ") +
                              std::to_string(httpPort) + " '" + documents + "/request.txt' 2>&1");
    EXPECT_NE(swept.find("\r\nSet-Cookie: ordalis-nameless; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/\r\n"),
              std::string::npos) << swept;
}

// The person's browser holds more cookies for the run's host than a
// request carries, where no script of the client's pages can drop them:
// HttpOnly ones set by another local user's server on another port of the
// host (as whoever held the port between two runs could: cookies have no
// port) below the app proxy or for the whole host, or ones a PBX page's
// script set below the app proxy at the run's own origin. The browser goes
// on running, or is started again on its profile; then the person opens
// the run's start page file, and the start page leads on to the PBX's app
// through the app proxy as it does without them.
class CookiesNoPageCanDrop : public ClientProgram {
protected:
    struct Row {
        const char* way;      // worker_attack_peer.py shutout's WAY
        const char* how;      // "kept" or "restart"
        bool reaches = true;  // the cookies reach the run's host at all
    };
    void LeadOnToThePbxsApp(const std::vector<std::string>& options, const std::vector<Row>& rows)
    {
        const std::string missing = MissingForATab();
        if (!missing.empty()) GTEST_SKIP() << missing;
        const std::string otherUser = WhyNoOtherUser();
        const uint16_t pbxPort = testports::LoopbackPort();
        std::vector<std::string> extra = options;
        extra.push_back("--server=localhost:" + std::to_string(pbxPort));
        ASSERT_NO_FATAL_FAILURE(StartTrustingTheStandInPbx(extra));
        int profiles = 0;
        for (const Row& row : rows) {
            if (!otherUser.empty() && std::string(row.way).compare(0, 8, "occupant") == 0) continue;
            SCOPED_TRACE(std::string(row.way) + ", " + row.how);
            std::string out = Shell("timeout 300 " + std::string(PYTHON) + " " +
                                    testpaths::Source("/tests/client/worker_attack_peer.py") + " shutout " +
                                    std::to_string(httpPort) + " '" + documents + "/held-profile" +
                                    std::to_string(profiles++) + "' " + row.way + " '" + StartPageFile() + "' " +
                                    row.how + " " + std::to_string(pbxPort) + " '" + documents + "' 2>&1");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(out, m, std::regex("cookies set set ([0-9]+)\n"))) << out;
            // More than the web server takes with a request.
            if (row.reaches) EXPECT_GT(std::stoi(m[1].str()), 64 * 1024) << out;
            else EXPECT_EQ(m[1].str(), "0") << out;
            // The browser started again still holds them.
            if (row.reaches && std::string(row.how) == "restart") {
                ASSERT_TRUE(std::regex_search(out, m, std::regex("\nkept ([0-9]+)\n"))) << out;
                EXPECT_GT(std::stoi(m[1].str()), 64 * 1024) << out;
            }
            EXPECT_NE(out.find("\nlanded app\n"), std::string::npos) << out;
        }
        if (!otherUser.empty()) GTEST_SKIP() << "the rows of another local user's server: " << otherUser;
    }
};

TEST_F(CookiesNoPageCanDrop, LeadOnToThePbxsAppAt127_0_0_1)
{
    LeadOnToThePbxsApp({ "--http-hostname=127.0.0.1" },
                       { { "occupant-appproxy", "kept" }, { "occupant-root", "restart" }, { "pbx-script", "kept" } });
}

TEST_F(CookiesNoPageCanDrop, LeadOnToThePbxsAppAtIPv6Loopback)
{
    LeadOnToThePbxsApp({ "--http-hostname=::1" },
                       { { "occupant-appproxy", "restart" }, { "occupant-root", "kept" }, { "pbx-script", "restart" } });
}

// At the run's own host, drawn at its start, no other server's cookies
// reach the run's pages (chromium takes "Domain=localhost" for localhost
// alone), but a PBX page's script runs there.
TEST_F(CookiesNoPageCanDrop, LeadOnToThePbxsAppAtTheRunsOwnHost)
{
    LeadOnToThePbxsApp({}, { { "pbx-script", "kept" }, { "pbx-script", "restart" }, { "occupant-root", "kept", false } });
}

// A PBX page's script names its cookies past the bound as a browser takes
// them (and drops them again by an answer's Set-Cookie that names them at
// their path): with a blank inside, with a comma. The person's way in leads
// on to the PBX's app as with any other name.
TEST_F(CookiesNoPageCanDrop, NamedWithABlankOrACommaTheyLeadOnToThePbxsApp)
{
    LeadOnToThePbxsApp({}, { { "pbx-script-blank", "kept" }, { "pbx-script-comma", "restart" } });
}

TEST_F(CookiesNoPageCanDrop, NamedWithABlankOrACommaTheyLeadOnToThePbxsAppAt127_0_0_1)
{
    LeadOnToThePbxsApp({ "--http-hostname=127.0.0.1" },
                       { { "pbx-script-blank", "restart" }, { "pbx-script-comma", "kept" } });
}

// Chromium takes a name with a letter beyond ASCII too (in UTF-8), and
// drops it by an answer's Set-Cookie naming it so.
TEST_F(CookiesNoPageCanDrop, NamedWithALetterBeyondAsciiTheyLeadOnToThePbxsApp)
{
    LeadOnToThePbxsApp({}, { { "pbx-script-accent", "kept" }, { "pbx-script-accent", "restart" } });
}

// A foreign site plants start-page parameters (with an empty or a wrong
// password, in a tab that holds a credential and in one that does not) and
// stored addresses of its own, and the program's own password comes with
// addresses that are not the origin's own: the page takes parameters only
// with a password the program accepted, stores only this origin's own
// paths as "proxy" and "apirelay" and only a server the program knows, and
// never goes to the foreign site's copy of the PBX's app. What the tab keeps
// for a password it was given is this run's credential.
TEST_F(ClientProgram, ThePageTakesOnlyAcceptedParametersAndItsOwnAddresses)
{
    const std::string missing = MissingForATab();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const uint16_t pbxPort = testports::LoopbackPort();
    const std::string pbx = "localhost:" + std::to_string(pbxPort);
    ASSERT_NO_FATAL_FAILURE(StartTrustingTheStandInPbx({ "--server=" + pbx }));
    std::string start = StartAddress();
    ASSERT_NE(start.find("&startCode="), std::string::npos) << Log();
    setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
    std::string out = Shell("timeout 500 " + std::string(PYTHON) + " " +
                            testpaths::Source("/tests/client/start_params_peer.py ") + std::to_string(httpPort) + " " +
                            std::to_string(pbxPort) + " '" + documents + "' '" + start + "' 2>&1");
    unsetenv("ORDALIS_SERVICE_PASSWORD");
    const std::string kept = "version=16r1 proxy=own apirelay=own server=" + pbx + " form=" + pbx + " foreign=0";
    struct Attack {
        const char* name;
        std::string seen;
    } attacks[] = {
        { "empty-password", kept + " session=run" },
        { "wrong-password", kept + " session=run" },
        { "empty-password-fresh-tab", kept + " session=none" },
        { "stored", "version=16r1 proxy=none apirelay=none server=" + pbx + " form=" + pbx + " foreign=0 session=none" },
        { "right-password-near", kept + " session=run" },
        { "right-password-near-too", kept + " session=run" },
        { "right-password", "version=16r2 proxy=own apirelay=own server=" + pbx + " form=" + pbx +
                                " foreign=0 session=run" },
        { "right-password-unknown-server", "version=16r2 proxy=own apirelay=own server=None form= foreign=0 session=run" },
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.name);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(std::string("attack ") + a.name + " ([^\n]*)"))) << out;
        EXPECT_EQ(m[1].str(), a.seen) << out;
    }
    EXPECT_EQ(out.find(SERVICE_PASSWORD), std::string::npos) << out;
}

}  // namespace


namespace {

// On the scheme's own port (80 for http) a browser leaves the port out of
// "Host" and "Origin": the run's own address must still lead in and its
// start page still trade its code. curl, like a browser, sends the printed
// address's host without ":80". The PBX's app behind the app proxy, whose
// page address a browser writes without ":80" too, is known as the proxy's:
// a registration check (the network comes up) waits for its websocket
// through the proxy, and is answered once that is open. Port 80 is had in
// a network namespace of its own.
TEST(ClientProgramOnPort80, ThePrintedAddressAndTheStartCodeWorkWithoutThePort)
{
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    if (!Have("unshare") || Shell("unshare -rn true 2>&1; echo $?") != "0\n")
        GTEST_SKIP() << "no network namespace (unshare -rn)";
    char tmpl[] = "/tmp/ordalis-port80-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    // The stand-in PBX gets a certificate of a test CA the program trusts.
    const bool app = Have("openssl") && Have("ip") && HaveWebsockets();
    if (app) {
        int st = -1;
        Shell("cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
              "-subj /CN=ordalis-test-ca 2>/dev/null && "
              "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null && "
              "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
              "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
              "-extfile ext.cnf 2>/dev/null",
              &st);
        ASSERT_EQ(st, 0);
    }
    const char* pbxPort = "4433";
    std::string script = dir + "/run.sh";
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_TRUE(f);
    fprintf(f,
            "ip link set lo up 2>/dev/null || ifconfig lo up\n"
            "%s'%s' --documents='%s' --http=80 --https=443 --server=localhost:%s > '%s/out.txt' 2>&1 &\n"
            "P=$!\n"
            "for i in $(seq 300); do grep -q 'client/open' '%s/out.txt' && [ -s '%s/start.html' ] && break; "
            "sleep 0.1; done\n"
            "OPEN=$(grep -o 'http://run[0-9a-f]*\\.localhost:80/client/open?[0-9a-f]*' '%s/out.txt')\n"
            "HOST=$(echo \"$OPEN\" | sed 's|http://\\([^:/]*\\):80/.*|\\1|')\n"
            "CODE=$(grep -o 'startCode=[0-9a-f]*' '%s/start.html' | head -1 | cut -d= -f2)\n"
            "echo \"printed $OPEN\"\n"
            "curl -s -o /dev/null -w 'open %%{http_code}\\n' -H 'Sec-Fetch-Mode: navigate' "
            "-H 'Sec-Fetch-Dest: document' \"$OPEN\"\n"
            "curl -s -w '\\nstartcode %%{http_code}\\n' -H \"Origin: http://$HOST\" --data-binary \"$CODE\" "
            "\"http://$HOST:80/client/startcode\"\n"
            "%s"
            "kill $P; wait $P\n",
            app ? ("SSL_CERT_FILE='" + dir + "/ca.pem' ").c_str() : "", PROGRAM, dir.c_str(), pbxPort, dir.c_str(),
            dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(),
            app ? ("timeout 100 " + std::string(PYTHON) + " '" +
                   testpaths::Source("/tests/client/app_websocket_peer.py") + "' \"http://$HOST\" " + pbxPort + " '" +
                   dir + "' '" + dir + "/start.html' '" + dir + "/trace.txt'\n").c_str()
                : "");
    fclose(f);
    std::string out = Shell("timeout 180 unshare -rn sh '" + script + "' 2>&1");
    EXPECT_TRUE(std::regex_search(out, std::regex("printed http://run[0-9a-f]{24}\\.localhost:80/client/open\\?")))
        << out << Shell("cat '" + dir + "/out.txt'");
    // The first visit of the printed address: the page that clears the
    // origin, not the refusal of another host.
    EXPECT_NE(out.find("\nopen 200\n"), std::string::npos) << out;
    // The start page's trade at its own origin: this run's credential.
    EXPECT_NE(out.find("\nstartcode 200\n"), std::string::npos) << out;
    if (!app) {
        Shell("rm -rf '" + dir + "'");
        GTEST_SKIP() << "the app behind the proxy needs openssl, ip (iproute2) and python3-websockets";
    }
    // The app's websocket is the proxy's: the check waits for it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\nunconnected ([^\n]*)\n"))) << out;
    EXPECT_NE(m[1].str().find("Registration check request 1 0"), std::string::npos) << out;
    EXPECT_EQ(m[1].str().find("Registration check confirm"), std::string::npos) << out;
    EXPECT_NE(out.find("\npassthrough {\"mt\": \"CheckBuildResult\""), std::string::npos) << out;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\nconnected ([^\n]*)\n"))) << out;
    EXPECT_NE(m[1].str().find("Registration check confirm"), std::string::npos) << out;
    Shell("rm -rf '" + dir + "'");
}

}  // namespace

namespace {

// The start code is traded only by a page of this run's own origin: a page
// of any other origin of the loopback (an earlier run's host, the plain
// names, the same host with the root's dot or another scheme, an opaque
// origin such as a sandboxed frame's or a file's) is refused before the
// code is looked at, so the code still works for the start page after.
TEST_F(ClientProgram, OnlyThisRunsOriginTradesTheStartCode)
{
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    std::string start = StartAddress();
    size_t at = start.find("&startCode=");
    ASSERT_NE(at, std::string::npos) << Log();
    std::string code = start.substr(at + 11, start.find('&', at + 11) - at - 11);
    std::string own = start.substr(0, start.find("/client/"));
    std::string host = own.substr(7, own.rfind(':') - 7);
    std::string port = std::to_string(httpPort);
    const std::string others[] = {
        "null",                                                   // a sandboxed frame, a file
        "http://run0123456789abcdef01234567.localhost:" + port,   // an earlier run's host
        "http://localhost:" + port,
        "http://127.0.0.1:" + port,
        "https://" + host + ":" + port,
        "http://" + host + ".:" + port,
        "http://" + host + ":" + port + "0",
    };
    for (const std::string& origin : others) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary " + code + " -H 'Origin: " +
                        origin + "' " + own + "/client/startcode 2>&1"),
                  "403");
    }
    // A page at another name of the port posts to its own origin, as the
    // browser lets it: the origin is the request's own host, and still not
    // this run's.
    for (const std::string& origin : { others[1], others[2], others[3] }) {
        SCOPED_TRACE("at " + origin);
        EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary " + code + " -H 'Origin: " +
                        origin + "' " + origin + "/client/startcode 2>&1"),
                  "403");
    }
    std::string answer = Shell("curl -s -X POST --data-binary " + code + " -H 'Origin: " + own + "' " + own +
                               "/client/startcode 2>&1");
    EXPECT_EQ(answer.size(), 32u) << answer;
}

}  // namespace
