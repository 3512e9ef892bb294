// The ordalis program: its command line, its start-up (failures named, signals
// during start-up, one instance per documents folder, the folder's and the
// key's permissions), and a clean end on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/network/test_ports.h"
#include "tests/test_paths.h"

namespace {

const char* program = testpaths::Built("/ordalis");

using Clock = std::chrono::steady_clock;

// A temporary folder, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        char dir[] = "/tmp/ordalis-program-XXXXXX";
        if (mkdtemp(dir)) path = dir;
    }
    ~TempDir()
    {
        if (!path.empty()) {
            EXPECT_EQ(system(("rm -rf " + path).c_str()), 0);
        }
    }
};

// One run of the program, its standard output and error in a file.
class Ordalis {
public:
    explicit Ordalis(const std::vector<std::string>& args)
    {
        char path[] = "/tmp/ordalis-program-out-XXXXXX";
        out = mkstemp(path);
        unlink(path);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execv(program, argv.data());
            _exit(127);
        }
    }
    ~Ordalis()
    {
        if (running()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(out);
    }

    bool running()
    {
        if (exited) return false;
        int s;
        if (waitpid(pid, &s, WNOHANG) == pid) {
            exited = true;
            status = s;
        }
        return !exited;
    }

    // Waits up to ms for the end; true when it ended. A program under the
    // sanitizers on a loaded machine has taken over 20 s for its --help.
    bool wait(int ms = 60000)
    {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (running() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !running();
    }

    // The exit code, or -1 when it did not exit normally (a signal ended it).
    int code() const { return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    std::string output() const
    {
        std::string text;
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        while ((n = pread(out, buf, sizeof(buf), off)) > 0) {
            text.append(buf, (size_t)n);
            off += n;
        }
        return text;
    }

    // Waits until the output holds the text, the program ended, or the time
    // is up.
    bool waitFor(const std::string& text, int ms = 30000)
    {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            if (output().find(text) != std::string::npos) return true;
            if (!running()) return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Up: its web server listens.
    bool waitUp() { return waitFor("ordalis: web server on"); }

    pid_t pid = -1;
    int status = 0;
    bool exited = false;

private:
    int out = -1;
};

// Arguments for a run on its own ports, so that a running ordalis does not
// get in the way.
std::vector<std::string> runArgs(const std::string& documents)
{
    return { "--documents=" + documents, "--http=" + std::to_string(testports::LoopbackPort()),
             "--https=" + std::to_string(testports::LoopbackPort()) };
}

// True once the process has its handler for sig installed, that is once its
// loop runs.
bool catches(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (sig - 1)) & 1;
        }
    }
    return false;
}

// The certificate file of this calendar year.
std::string certificateName()
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    return "/cert" + std::to_string(utc.tm_year + 1900) + ".pem";
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0xffff;
}

// Stops a running program with SIGTERM and expects a clean end. A signal
// that comes while the services are still being started is handled once the
// start step is through, which under sanitizers on a loaded machine takes
// seconds; the program's own guard bounds the stop itself.
void stopCleanly(Ordalis& o)
{
    ASSERT_TRUE(o.running()) << o.output();
    kill(o.pid, SIGTERM);
    ASSERT_TRUE(o.wait(15000)) << "still running 15 s after SIGTERM\n" << o.output();
    EXPECT_EQ(o.code(), 0) << o.output();
}

// A usage error: exit status 2, the one line naming the mistake and a
// pointer to --help, and not the whole usage, which would scroll that line
// off the screen.
void expectUsageError(Ordalis& o, const std::string& named)
{
    EXPECT_EQ(o.code(), 2) << o.output();
    std::string out = o.output();
    size_t firstEnd = out.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << out;
    std::string first = out.substr(0, firstEnd);
    EXPECT_EQ(first.compare(0, 9, "ordalis: "), 0) << out;
    EXPECT_NE(first.find(named), std::string::npos) << out;
    EXPECT_EQ(out.substr(firstEnd + 1), "ordalis: ordalis --help lists the options\n") << out;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(stat(program, &st), 0) << program << " is not built";
        ASSERT_FALSE(dir.path.empty());
    }
    TempDir dir;
};

TEST_F(Program, EndsCleanlyOnSignal)
{
    for (int sig : { SIGTERM, SIGINT }) {
        Ordalis o(runArgs(dir.path));
        // The signal goes in the moment the loop runs, while the web server
        // is still starting: stopping then is a clean end too, not a failed
        // start. A minute: a loaded machine under the sanitizers starts it
        // slowly.
        auto until = Clock::now() + std::chrono::seconds(60);
        while (!catches(o.pid, sig) && o.running() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_TRUE(catches(o.pid, sig)) << "the program never started its loop: " << o.output();
        kill(o.pid, sig);
        // Generous: the program's own guard bounds the stop; a loaded
        // machine running sanitizers must not make a clean end fail.
        ASSERT_TRUE(o.wait(15000)) << "still running 15 s after signal " << sig;
        EXPECT_EQ(o.code(), 0) << "signal " << sig << ": " << o.output();
        // Nothing of the running program is left in the folder.
        EXPECT_FALSE(exists(dir.path + "/p")) << "the control socket is left after signal " << sig;
        EXPECT_FALSE(exists(dir.path + "/w")) << "the plugin socket is left after signal " << sig;
    }
}

TEST_F(Program, HelpPrintsUsage)
{
    Ordalis o({ "--help" });
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.code(), 0);
    EXPECT_NE(o.output().find("usage: ordalis --documents=DIR"), std::string::npos) << o.output();
    EXPECT_NE(o.output().find("--tls-profile="), std::string::npos) << o.output();
    // Every option the program takes is there with a description: a line
    // that starts with it and says more than its name.
    std::string text = o.output();
    for (const char* name : { "documents=", "http=", "https=", "webserver=", "apirelay=", "server=", "http-hostname=",
                              "https-cert=", "no-plain-http", "no-appproxy", "tls-profile=", "log-flags=", "log-size=",
                              "app-password=", "header-timeout=", "idle-timeout=", "turn-only", "ice-no-host",
                              "phoneload", "hd-video", "record-rtp-stream", "appsharing-num-updates=",
                              "appsharing-jpeg-quality=", "appsharing-capture-timer=", "appsharing-bitrate=",
                              "appsharing-update-sum=", "appsharing-wait-milliseconds-ack=", "media-drop-packets-tx=",
                              "media-drop-packets-rx=", "exec-interval=", "autostart-settings-app=",
                              "no-update-service", "manager=", "service-id=", "default-path=", "tls-upgrade",
                              "disable-http", "do-not-reuse-addr", "disable-hexdumps", "segfaulted", "help",
                              "version" }) {
        SCOPED_TRACE(name);
        size_t at = text.find("\n  --" + std::string(name));
        ASSERT_NE(at, std::string::npos) << text;
        std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        // The option, its value's name, then words.
        size_t words = line.find_first_not_of(' ', line.find(' ', 2));
        EXPECT_TRUE(words != std::string::npos && line[words] != '-' && line.find(' ', words) != std::string::npos)
            << line;
    }
}

// --version prints the version and where the resources are, and ends.
TEST_F(Program, VersionPrintsTheVersion)
{
    Ordalis o({ "--version" });
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.code(), 0) << o.output();
    // Run from the build tree, it takes its resources from the sources.
    EXPECT_EQ(o.output(), std::string("ordalis " ORDALIS_VERSION "\nresources ") + testpaths::Source("/shell/resources\n"));
}

// A value the program cannot use is refused up front, naming the option,
// rather than the program running on a default the user did not ask for.
TEST_F(Program, BadOptionsAreNamed)
{
    const struct {
        std::string arg;
        std::string named;
        std::string second = "";  // an argument after arg
    } cases[] = {
        { "--http=abc", "--http" },
        { "--http=0", "--http" },
        { "--https=65536", "--https" },
        { "--https=-1", "--https" },
        { "--http=", "--http" },
        { "--tls-profile=fastest", "--tls-profile" },
        { "--log-flags=zz", "--log-flags" },
        { "--log-flags=0x", "--log-flags" },
        // A bit no flag stands for turns nothing on, yet would show the
        // whole log on the terminal as a flag given does.
        { "--log-flags=4", "option --log-flags must be made of log flags, the bits of 2effe0fca9 (that mask turns "
                           "every one on) (got \"4\", where 4 stands for no flag)" },
        { "--log-flags=ffffffffffffffff", "(got \"ffffffffffffffff\", where ffffffd1001f0356 stands for no flag)" },
        { "--http", "--http" },
        { "--log-flags", "--log-flags" },
        { "--disable-http=1", "--disable-http" },
        { "--no-such-option", "--no-such-option" },
        { "no-dashes", "no-dashes" },
        { "--webserver=", "--webserver" },
        { "--webserver=/" + std::string(200, 'a'), "--webserver" },
        { "--documents=", "--documents" },
        // A second state folder: which one was meant is not for it to guess.
        { "--documents=/tmp/ordalis-another-state-folder", "--documents" },
        { "--password=secret", "--password=" },
        // The host name goes into every local address: a port in it (the
        // ports are --http= and --https=) or an empty label makes none.
        { "--http-hostname=localhost:8080", "--http-hostname must be a host name or an IP address, without a port" },
        { "--http-hostname=[localhost]", "--http-hostname must be a host name or an IP address, without a port" },
        { "--http-hostname=127.0.0.1:80", "--http-hostname must be a host name or an IP address, without a port" },
        { "--http-hostname=[::1]:80", "--http-hostname must be a host name or an IP address, without a port" },
        { "--http-hostname=.localhost", "--http-hostname must be a host name (got" },
        { "--http-hostname=x..localhost", "--http-hostname must be a host name (got" },
        // Why a name that looks right is none: said.
        { "--http-hostname=my_desk.localhost", "--http-hostname must be a host name: \"_\" is not allowed in one "
                                               "(letters a to z, digits, \"-\" and \".\" are) (got \"my_desk.localhost\")" },
        { "--http-hostname=b\xc3\xbc" "cher.localhost",
          "--http-hostname must be a host name in ASCII: a name in other letters is given in the xn-- form a browser "
          "turns it into (b\xc3\xbc" "cher.localhost is xn--bcher-kva.localhost)" },
        // Nothing listens there, or the web server answers no such name,
        // or a browser would not drop there what an earlier occupant of
        // the port left: the start page file would lead nowhere, or unsafely.
        { "--http-hostname=127.0.0.2", "--http-hostname must be localhost, a name below it (ordalis.localhost), "
                                       "127.0.0.1 or ::1: the program listens on 127.0.0.1 and ::1 only" },
        { "--http-hostname=127.2", "--http-hostname must be localhost, a name below it" },
        { "--http-hostname=::ffff:127.0.0.2", "--http-hostname must be localhost, a name below it" },
        { "--http-hostname=ip6-localhost", "--http-hostname must be localhost, a name below it" },
        { "--http-hostname=ordalis.example", "--http-hostname must be localhost, a name below it" },
        { "--http-hostname=256.0.0.1", "--http-hostname must be a host name or an IP address (got" },
        // The run's own host drawn below it would be no name a browser
        // resolves: a label over 63 characters, over 253 in all.
        { "--http-hostname=" + std::string(64, 'a') + ".localhost",
          "--http-hostname has a label longer than 63 characters, which a browser does not resolve" },
        { "--http-hostname=" + std::string(55, 'a') + "." + std::string(55, 'b') + "." + std::string(55, 'c') + "." +
              std::string(55, 'd') + ".localhost",
          "--http-hostname is too long: with the run's own label in front of it" },
        // Out of the range --help gives: the range is said.
        { "--appsharing-jpeg-quality=0", "--appsharing-jpeg-quality must be a JPEG quality from 1 to 100 (got \"0\")" },
        { "--appsharing-jpeg-quality=101", "--appsharing-jpeg-quality must be a JPEG quality from 1 to 100" },
        { "--appsharing-jpeg-quality=1000", "--appsharing-jpeg-quality must be a JPEG quality from 1 to 100" },
        { "--media-drop-packets-tx=150", "--media-drop-packets-tx must be a percentage from 0 to 100" },
        { "--media-drop-packets-rx=101", "--media-drop-packets-rx must be a percentage from 0 to 100" },
        { "--exec-interval=0", "--exec-interval must be an audio period from 1 to 8000" },
        { "--appsharing-capture-timer=0", "--appsharing-capture-timer must be a capture period from 1 to 60000" },
        // A 0 that used to give the default, or nothing to send, without a word.
        { "--header-timeout=0", "--header-timeout must be a number of seconds from 1 to 86400 (a day) (got \"0\")" },
        { "--idle-timeout=0", "--idle-timeout must be a number of seconds from 1 to 86400" },
        { "--header-timeout=86401", "--header-timeout must be a number of seconds from 1 to 86400" },
        { "--appsharing-num-updates=0", "--appsharing-num-updates must be a number of updates from 1 to 2147483647" },
        { "--appsharing-update-sum=0", "--appsharing-update-sum must be an update sum from 1 to 2147483647" },
        // A number too large is out of the range, not no number.
        { "--appsharing-bitrate=99999999999",
          "--appsharing-bitrate must be a bitrate from 1 to 2147483647 kbit/s (got \"99999999999\")" },
        { "--appsharing-bitrate=0", "--appsharing-bitrate must be a bitrate from 1 to 2147483647 kbit/s" },
        { "--appsharing-jpeg-quality=000000000000000000000101",
          "--appsharing-jpeg-quality must be a JPEG quality from 1 to 100" },
        // The same of the numbers that take any value of nine digits.
        { "--appsharing-wait-milliseconds-ack=99999999999",
          "--appsharing-wait-milliseconds-ack must be a wait from 0 to 999999999 milliseconds (got \"99999999999\")" },
        { "--log-size=99999999999", "--log-size must be a size from 0 to 999999999 bytes (got \"99999999999\")" },
        // With https addresses alone the certificate made here must name
        // the host (it names localhost, 127.0.0.1 and ::1).
        { "--http-hostname=Ordalis.LocalHost.",
          "option --http-hostname=ordalis.localhost with --no-plain-http needs --https-cert=FILE with a certificate "
          "for ordalis.localhost: the certificate made here names localhost, 127.0.0.1 and ::1 only",
          "--no-plain-http" },
        { "--no-plain-http", "option --http-hostname=run.localhost with --no-plain-http needs --https-cert=FILE",
          "--http-hostname=run.localhost" },
        { "--disable-http", "option --http-hostname=run.localhost with --disable-http needs --https-cert=FILE",
          "--http-hostname=run.localhost" },
        // A second URL is no unknown option: one URL is opened per start.
        { "tel:4930123", "one URL at a time: tel:4930123 and sip:b@example.com are both given", "sip:b@example.com" },
    };
    // The rows do not touch one another (each its own folder and ports), so
    // every program starts at once: a sanitized start is seconds, mostly
    // waiting, and one after the other they took a minute.
    std::vector<std::unique_ptr<TempDir>> folders;
    std::vector<std::unique_ptr<Ordalis>> runs;
    for (const auto& c : cases) {
        folders.push_back(std::make_unique<TempDir>());
        std::vector<std::string> args = runArgs(folders.back()->path);
        args.push_back(c.arg);
        if (!c.second.empty()) args.push_back(c.second);
        runs.push_back(std::make_unique<Ordalis>(args));
    }
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(cases[i].arg);
        Ordalis& o = *runs[i];
        if (!o.wait(60000)) {
            ADD_FAILURE() << "it runs with " << cases[i].arg;
            continue;
        }
        expectUsageError(o, cases[i].named);
    }
    // Good values of every kind pass the check (and the program runs).
    std::vector<std::string> args = runArgs(dir.path);
    for (const char* a : { "--tls-profile=strict", "--log-flags=0", "--log-size=100000", "--disable-hexdumps",
                           "--appsharing-jpeg-quality=100", "--media-drop-packets-tx=0", "--media-drop-packets-rx=100",
                           "--exec-interval=320", "--appsharing-capture-timer=1", "--header-timeout=86400",
                           "--idle-timeout=1", "--appsharing-num-updates=1", "--appsharing-update-sum=2147483647",
                           "--appsharing-bitrate=2147483647",
                           "--appsharing-wait-milliseconds-ack=00000000000000000000200" })
        args.push_back(a);
    Ordalis o(args);
    ASSERT_TRUE(o.waitUp()) << o.output();
    // The log's size is fixed: the start says the option is not taken.
    EXPECT_NE(o.output().find("ordalis: --log-size=100000 is ignored: trace.txt always rotates at 1,000,000 bytes"),
              std::string::npos)
        << o.output();
    stopCleanly(o);
}

// A service password from the environment too short to be one is refused
// before anything starts, naming the variable and its length in characters;
// eight characters are taken.
TEST_F(Program, ShortServicePasswordsAreRefused)
{
    const struct {
        const char* password;
        const char* named;  // null: taken
    } cases[] = {
        { "x", "ORDALIS_SERVICE_PASSWORD is 1 character long" },
        { "*", "ORDALIS_SERVICE_PASSWORD is 1 character long" },
        { "1234567", "ORDALIS_SERVICE_PASSWORD is 7 characters long" },
        // Seven characters in fourteen bytes.
        { "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa4\xc3\xb6\xc3\xbc", "ORDALIS_SERVICE_PASSWORD is 7 characters long" },
        { "secret-a", nullptr },
        // Eight blanks are eight characters and no secret.
        { "        ", "ORDALIS_SERVICE_PASSWORD is only blanks" },
        { " \t \t \t \t", "ORDALIS_SERVICE_PASSWORD is only blanks" },
        // Nine bytes that are not UTF-8: said so, not "0 characters long".
        { "\x80\x81\x82\x83\x84\x85\x86\x87\x88", "ORDALIS_SERVICE_PASSWORD is not UTF-8 text (9 bytes)" },
        { "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7", "ORDALIS_SERVICE_PASSWORD is not UTF-8 text (9 bytes)" },
    };
    std::vector<std::unique_ptr<TempDir>> folders;
    std::vector<std::unique_ptr<Ordalis>> runs;
    for (const auto& c : cases) {
        folders.push_back(std::make_unique<TempDir>());
        setenv("ORDALIS_SERVICE_PASSWORD", c.password, 1);
        runs.push_back(std::make_unique<Ordalis>(runArgs(folders.back()->path)));
        unsetenv("ORDALIS_SERVICE_PASSWORD");
    }
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(cases[i].password);
        Ordalis& o = *runs[i];
        if (!cases[i].named) {
            ASSERT_TRUE(o.waitUp()) << o.output();
            stopCleanly(o);
            continue;
        }
        if (!o.wait(60000)) {
            ADD_FAILURE() << "it runs with the password " << cases[i].password;
            continue;
        }
        expectUsageError(o, cases[i].named);
        if (std::string(cases[i].named).find(" long") != std::string::npos) {
            EXPECT_NE(o.output().find("needs at least 8"), std::string::npos) << o.output();
        }
    }
}

// A URL given at the start with no program running on the folder: one the
// program would never open stops the start at once, saying why (exit 2);
// one it opens starts the program, whose terminal says what becomes of it.
TEST_F(Program, UrlsGivenAtTheStartAreTakenOrRefusedWithAWord)
{
    const struct {
        std::string url;
        std::string said;
        bool runs;
    } cases[] = {
        { "https://example.com/", "ordalis: https://example.com/ is not taken: it opens links of its configuration "
                                  "service only", false },
        { "mailto:a@example.com", "ordalis: mailto:a@example.com is not taken: it takes tel: and sip: URLs", false },
        { "ftp://example.com/", "ordalis: ftp://example.com/ is not taken: it takes tel: and sip: URLs", false },
        { "im:200", "ordalis: im:200 is not taken: an im: URL opens a chat with a name, such as im:alice, or an "
                    "internal number of the PBX, and 200 is an outside number", false },
        { "tel:112", "ordalis: tel:112 is not taken: it does not call an emergency number", false },
        { "tel:m\xea\x97\xbb", "is not taken: it names no number to dial", false },
        { "sip:", "ordalis: sip: is not taken: it names no address to call", false },
        { "tel:4930123", "ordalis: tel:4930123, given at the start, is dialled once registered with the PBX", true },
        { "sip:a@example.com", "ordalis: sip:a@example.com, given at the start, is dialled once registered with the PBX",
          true },
        { "im:alice", "ordalis: im:alice, given at the start, is opened as a chat once registered with the PBX", true },
        { "com.velmora.im:bob",
          "ordalis: com.velmora.im:bob, given at the start, is opened as a chat once registered with the PBX", true },
    };
    std::vector<std::unique_ptr<TempDir>> folders;
    std::vector<std::unique_ptr<Ordalis>> runs;
    for (const auto& c : cases) {
        folders.push_back(std::make_unique<TempDir>());
        std::vector<std::string> args = runArgs(folders.back()->path);
        args.push_back(c.url);
        runs.push_back(std::make_unique<Ordalis>(args));
    }
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(cases[i].url);
        Ordalis& o = *runs[i];
        if (cases[i].runs) {
            EXPECT_TRUE(o.waitFor(cases[i].said, 60000)) << o.output();
            // Nothing in the folder sets a registration up: the wait would
            // have no end, and the line says so.
            EXPECT_NE(o.output().find(cases[i].said + "; it is not registered with a PBX, and no registration is "
                                                      "set up (set the PBX up on its start page)"),
                      std::string::npos)
                << o.output();
            EXPECT_TRUE(o.running()) << o.output();
            stopCleanly(o);
            continue;
        }
        if (!o.wait(60000)) {
            ADD_FAILURE() << "it runs with " << cases[i].url;
            continue;
        }
        EXPECT_EQ(o.code(), 2) << o.output();
        EXPECT_NE(o.output().find(cases[i].said), std::string::npos) << o.output();
        // The person's line alone: the judging's own trace lines stay off
        // the terminal.
        std::string out = o.output();
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(out.find("openURL:"), std::string::npos) << out;
    }
}

// HTTP and HTTPS on one port cannot both listen: refused up front, naming
// the option, whether both are given or one meets the other's default.
TEST_F(Program, OnePortForHttpAndHttpsIsRefused)
{
    std::string port = std::to_string(testports::LoopbackPort());
    const struct {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        { { "--http=" + port, "--https=" + port }, "--http=" + port },
        { { "--https=10008" }, "--https=10008" },
        { { "--http=10009" }, "--http=10009" },
        { { "--http=" + port, "--https=1234", "--https=" + port }, "--http=" + port },
        // Zeros in front change no port.
        { { "--http=00" + port, "--https=" + port }, "--http=" + port },
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = { "--documents=" + dir.path };
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        Ordalis o(args);
        if (!o.wait(60000)) {
            ADD_FAILURE() << "it runs on one port for both";
            continue;
        }
        expectUsageError(o, "option " + c.named);
    }
}

// Zeros in front of a number change nothing, in the ports and the
// hexadecimal log flags as in the other numbers: the value is taken as the
// number it is (a port with them is the one the server listens on), and one
// out of range with them is said as out of range.
TEST_F(Program, ZerosInFrontOfANumberAreTakenInEveryOption)
{
    uint16_t http = testports::LoopbackPort(), https = testports::LoopbackPort();
    Ordalis o({ "--documents=" + dir.path, "--http=00" + std::to_string(http), "--https=0" + std::to_string(https),
                "--log-flags=0x00000000000000000001", "--header-timeout=000000000030" });
    ASSERT_TRUE(o.waitUp()) << o.output();
    EXPECT_NE(o.output().find("ordalis: web server on 127.0.0.1 and ::1, http port " + std::to_string(http) +
                              ", https port " + std::to_string(https) + "\n"),
              std::string::npos)
        << o.output();
    stopCleanly(o);
    const struct {
        const char* arg;
        const char* named;
    } refusedRows[] = {
        { "--http=000065536", "--http must be a port number from 1 to 65535 (got \"000065536\")" },
        { "--https=0000", "--https must be a port number from 1 to 65535 (got \"0000\")" },
    };
    for (const auto& row : refusedRows) {
        SCOPED_TRACE(row.arg);
        std::vector<std::string> args = runArgs(dir.path);
        args.push_back(row.arg);
        Ordalis o2(args);
        ASSERT_TRUE(o2.wait(60000)) << "it runs with " << row.arg;
        expectUsageError(o2, row.named);
    }
}

// A port that is taken moves the pair on (by two when the ports are
// adjacent, else by one), the terminal says which port was taken and which
// are used instead, and the start address says portsChanged; a start that
// other ports cannot help ends at once, naming what failed.
TEST_F(Program, TakenPortMovesThePairAndFailureIsNamed)
{
    const struct {
        const char* what;
        unsigned httpOffset, httpsOffset;  // from a base with four free ports
        unsigned takenOffset;
        int family;
        unsigned movedHttpOffset, movedHttpsOffset;
    } cases[] = {
        { "http port taken on 127.0.0.1, adjacent pair", 0, 1, 0, AF_INET, 2, 3 },
        { "https port taken on ::1, adjacent pair", 0, 1, 1, AF_INET6, 2, 3 },
        { "http port taken on 127.0.0.1, pair apart", 0, 2, 0, AF_INET, 1, 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned port = 0;
        // A base port with three more free above it.
        for (int attempt = 0; attempt < 50 && !port; attempt++) {
            unsigned p = testports::LoopbackPort();
            if (p + 3 > 65535) continue;
            bool free = true;
            for (unsigned q = p + 1; q <= p + 3; q++)
                free = free && testports::PortFree((uint16_t)q, SOCK_STREAM, AF_INET) &&
                       testports::PortFree((uint16_t)q, SOCK_STREAM, AF_INET6);
            if (free) port = p;
        }
        ASSERT_NE(port, 0u);
        unsigned takenPort = port + c.takenOffset;
        int taken = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(taken, 0);
        int one = 1;
        setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        int bound;
        if (c.family == AF_INET6) {
            setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            sockaddr_in6 a6 = {};
            a6.sin6_family = AF_INET6;
            a6.sin6_addr = in6addr_loopback;
            a6.sin6_port = htons((uint16_t)takenPort);
            bound = bind(taken, (sockaddr*)&a6, sizeof(a6));
        }
        else {
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)takenPort);
            bound = bind(taken, (sockaddr*)&a, sizeof(a));
        }
        if (bound != 0 && errno == EADDRNOTAVAIL) {
            close(taken);
            printf("skipped \"%s\": this machine has no ::1\n", c.what);
            continue;
        }
        ASSERT_EQ(bound, 0) << strerror(errno);
        ASSERT_EQ(listen(taken, 1), 0);
        {
            unsigned http = port + c.httpOffset, https = port + c.httpsOffset;
            unsigned movedHttp = port + c.movedHttpOffset, movedHttps = port + c.movedHttpsOffset;
            Ordalis o({ "--documents=" + dir.path, "--http=" + std::to_string(http),
                        "--https=" + std::to_string(https) });
            std::string moved = "http port " + std::to_string(movedHttp) + ", https port " + std::to_string(movedHttps);
            EXPECT_TRUE(o.waitFor(moved)) << o.output();
            std::string said = std::string("ordalis: port ") + std::to_string(takenPort) + " on " +
                               (c.family == AF_INET6 ? "::1" : "127.0.0.1") +
                               ": Address already in use; the web server uses http port " + std::to_string(movedHttp) +
                               " and https port " + std::to_string(movedHttps) + " instead of " +
                               std::to_string(http) + " and " + std::to_string(https) + "\n";
            EXPECT_NE(o.output().find(said), std::string::npos) << said << o.output();
            // Said before the line of the ports in use, so that it is read first.
            EXPECT_LT(o.output().find(said), o.output().find(moved)) << o.output();
            EXPECT_TRUE(o.waitFor(".localhost:" + std::to_string(movedHttp) + "/client/open?"))
                << o.output();
            // The start address the start page file holds tells the page.
            std::ifstream file(dir.path + "/start.html");
            std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            EXPECT_NE(page.find(".localhost:" + std::to_string(movedHttp) + "/client/start.htm?"),
                      std::string::npos) << page;
            EXPECT_NE(page.find("&amp;portsChanged=true"), std::string::npos) << page;
            stopCleanly(o);
        }
        close(taken);
    }
    // Free ports: no such line.
    {
        Ordalis o(runArgs(dir.path));
        ASSERT_TRUE(o.waitFor("ordalis: open http://run")) << o.output();
        EXPECT_EQ(o.output().find("instead of"), std::string::npos) << o.output();
        EXPECT_EQ(o.output().find("portsChanged"), std::string::npos) << o.output();
        stopCleanly(o);
    }

    // A plugin socket in a folder that does not exist.
    // A folder of its own: its trace.txt tells whether other ports were tried.
    std::vector<std::string> args = runArgs(dir.path + "/nofolder");
    args.push_back("--webserver=" + dir.path + "/none/w");
    Ordalis noFolder(args);
    ASSERT_TRUE(noFolder.wait(60000)) << noFolder.output();
    EXPECT_EQ(noFolder.code(), 1) << noFolder.output();
    std::string expected = "plugin socket " + dir.path + "/none/w: No such file or directory";
    EXPECT_NE(noFolder.output().find(expected), std::string::npos) << noFolder.output();
    std::string trace = readFile(dir.path + "/nofolder/trace.txt");
    EXPECT_NE(trace.find(expected), std::string::npos) << trace;
    EXPECT_EQ(trace.find("start webserver again"), std::string::npos)
        << "other ports cannot help a missing folder\n" << trace;
}

// A host name is written into the addresses (the start page file's, the
// printed one, the terminal's words) in the one form a browser writes it,
// which is the form the start page file's sweep clears and the web server's
// checks compare with: not as given.
TEST_F(Program, TheHostNameIsWrittenAsABrowserWritesIt)
{
    TempDir dir;
    const struct {
        const char* given;
        const char* host;  // in the start page file's address; "run": the run's own below the rest
    } cases[] = {
        { "127.1", "127.0.0.1" },
        { "2130706433", "127.0.0.1" },
        { "::ffff:127.0.0.1", "127.0.0.1" },
        { "0:0:0:0:0:0:0:1", "[::1]" },
        { "[::1]", "[::1]" },
        { "LocalHost.", "run.localhost" },
        { "Ordalis.LOCALHOST.", "run.ordalis.localhost" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        std::vector<std::string> args = runArgs(dir.path);
        const std::string port = args[1].substr(args[1].find('=') + 1);
        args.push_back(std::string("--http-hostname=") + c.given);
        Ordalis o(args);
        ASSERT_TRUE(o.waitFor("ordalis: the log bundle: ")) << o.output();
        std::string page = readFile(dir.path + "/start.html");
        std::string host = c.host;
        if (host.compare(0, 4, "run.") == 0) {
            std::string below = std::regex_replace(host.substr(4), std::regex("\\."), "\\.");
            EXPECT_TRUE(std::regex_search(page, std::regex("href=\"http://run[0-9a-f]{24}\\." + below + ":" + port +
                                                           "/client/start\\.htm\\?")))
                << page;
            EXPECT_TRUE(std::regex_search(o.output(), std::regex("ordalis: open http://run[0-9a-f]{24}\\." + below + ":" +
                                                                 port + "/client/open\\?")))
                << o.output();
        }
        else {
            EXPECT_NE(page.find("href=\"http://" + host + ":" + port + "/client/start.htm?"), std::string::npos) << page;
            EXPECT_NE(o.output().find("ordalis: no start address to open at " + host + ":" + port + ": "),
                      std::string::npos)
                << o.output();
        }
        stopCleanly(o);
    }
}

// A certificate file given with --https-cert that cannot serve ends the
// start, naming the file and what is wrong with it, instead of a server that
// announces HTTPS and fails every handshake (or quietly serves another
// certificate). A good one is served.
TEST_F(Program, HttpsCertificateFileThatCannotServeIsNamed)
{
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    std::string d = dir.path;
    auto make = [&](const std::string& name) {
        return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
               " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".crt 2>/dev/null";
    };
    ASSERT_EQ(system(make("one").c_str()), 0);
    ASSERT_EQ(system(make("two").c_str()), 0);
    ASSERT_EQ(system(("cat " + d + "/one.crt " + d + "/one.key > " + d + "/good.pem").c_str()), 0);
    ASSERT_EQ(system(("cat " + d + "/one.crt " + d + "/two.key > " + d + "/mismatch.pem").c_str()), 0);
    ASSERT_EQ(system(("echo 'this is not a certificate' > " + d + "/text.pem").c_str()), 0);
    const struct {
        std::string file;
        std::string why;
    } cases[] = {
        { d + "/missing.pem", "No such file or directory" },
        { d + "/text.pem", "not a PEM certificate" },
        { d + "/one.key", "not a PEM certificate" },
        { d + "/one.crt", "no private key" },
        { d + "/mismatch.pem", "the private key does not belong to the certificate" },
    };
    // Every file at once, each program with its own state folder and ports,
    // the good one among them.
    std::vector<std::unique_ptr<Ordalis>> runs;
    for (const auto& c : cases) {
        std::vector<std::string> args = runArgs(d + "/docs" + std::to_string(runs.size()));
        args.push_back("--https-cert=" + c.file);
        runs.push_back(std::make_unique<Ordalis>(args));
    }
    std::vector<std::string> args = runArgs(d + "/docs");
    std::string https = args[2].substr(8);
    args.push_back("--https-cert=" + d + "/good.pem");
    Ordalis good(args);
    for (size_t row = 0; row < runs.size(); row++) {
        const auto& c = cases[row];
        SCOPED_TRACE(c.file);
        Ordalis& o = *runs[row];
        if (!o.wait(60000)) {
            ADD_FAILURE() << "it runs with " << c.file << "\n" << o.output();
            continue;
        }
        EXPECT_EQ(o.code(), 1) << o.output();
        EXPECT_NE(o.output().find("ordalis: --https-cert=" + c.file + ": " + c.why), std::string::npos)
            << o.output();
        EXPECT_EQ(o.output().find("ordalis: web server on"), std::string::npos) << o.output();
    }
    // The good file is the certificate HTTPS shows.
    ASSERT_TRUE(good.waitUp()) << good.output();
    FILE* p = popen(("openssl s_client -connect 127.0.0.1:" + https +
                     " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    std::string subject = fgets(line, sizeof(line), p) ? line : "";
    pclose(p);
    EXPECT_NE(subject.find("CN = one"), std::string::npos) << subject;
    stopCleanly(good);
}

// Any path is a path: the current folder, one-letter names (relative to
// where the program was started).
TEST_F(Program, ShortPathsAreTaken)
{
    const struct {
        std::vector<std::string> args;
        std::string socket;  // where the plugin socket appears
    } cases[] = {
        { { "--documents=." }, "/w" },
        { { "--documents=d" }, "/d/w" },
        { { "--documents=e", "--webserver=s" }, "/s" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = runArgs(dir.path);
        args.erase(args.begin());
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The child starts in the test's folder.
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        Ordalis o(args);
        ASSERT_EQ(chdir(here), 0);
        ASSERT_TRUE(o.waitUp()) << o.output();
        EXPECT_TRUE(exists(dir.path + c.socket)) << o.output();
        stopCleanly(o);
    }
}

// A file of ORDALIS_AUDIO_FILES that the audio device cannot use (an 8 kHz
// WAV would be read an octave up, a stereo one as noise, a missing file or a
// folder as silence, an output nobody can write heard by nobody) refuses the
// start, exit status 1, naming the file and why; files it can use are taken
// and said so, an output in the state folder the program makes included.
TEST_F(Program, AudioFilesTheDeviceCannotUseRefuseTheStart)
{
    auto wav = [&](const std::string& name, unsigned rate, unsigned channels) {
        std::string path = dir.path + "/" + name;
        std::ofstream f(path, std::ios::binary);
        auto u32 = [&](uint32_t v) { f.put(char(v)).put(char(v >> 8)).put(char(v >> 16)).put(char(v >> 24)); };
        auto u16 = [&](uint16_t v) { f.put(char(v)).put(char(v >> 8)); };
        unsigned samples = rate / 10 * channels;
        f << "RIFF";
        u32(36 + samples * 2);
        f << "WAVEfmt ";
        u32(16), u16(1), u16(uint16_t(channels)), u32(rate), u32(rate * 2 * channels), u16(uint16_t(2 * channels)),
            u16(16);
        f << "data";
        u32(samples * 2);
        for (unsigned i = 0; i < samples; i++) u16(uint16_t(i * 300));
        return path;
    };
    std::string good = wav("wide.wav", 16000, 1);
    std::string narrow = wav("narrow.wav", 8000, 1);
    std::string stereo = wav("stereo.wav", 16000, 2);
    std::string folder = dir.path + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string out = dir.path + "/out.wav";
    const std::string convert = " (convert it, e.g. sox in.wav -r 16000 -c 1 -b 16 out.wav)";
    const struct {
        std::string files;
        std::string said;  // after "ordalis: ORDALIS_AUDIO_FILES: "; empty: the program runs
    } cases[] = {
        { narrow + ":" + out, narrow + " is a WAV of 8000 Hz; the audio device reads 16000 Hz" + convert },
        { stereo + ":" + out, stereo + " is not a 16-bit mono PCM WAV" + convert },
        { dir.path + "/none.wav:" + out, dir.path + "/none.wav is not readable (No such file or directory)" },
        { folder + ":" + out, folder + " is a folder, not a WAV file" },
        { narrow, narrow + " is a WAV of 8000 Hz; the audio device reads 16000 Hz" + convert },
        { good + ":" + folder, folder + " is a folder, not a file to write to" },
        { ":" + dir.path + "/none/out.wav",
          dir.path + "/none/out.wav is not writable: its folder " + dir.path + "/none: No such file or directory" },
        { good + ":" + out, "" },
        { ":" + out, "" },
        { good, "" },
        { good + ":DOCS/out.wav", "" },
    };
    // Each row has its own state folder and ports, so all programs start at
    // once (the variable is taken at the start) rather than one after the
    // other.
    std::vector<std::unique_ptr<Ordalis>> runs;
    for (size_t run = 0; run < std::size(cases); run++) {
        std::string documents = dir.path + "/docs" + std::to_string(run);
        std::string files = cases[run].files;
        if (files.find("DOCS") != std::string::npos) files.replace(files.find("DOCS"), 4, documents);
        setenv("ORDALIS_AUDIO_FILES", files.c_str(), 1);
        runs.push_back(std::make_unique<Ordalis>(runArgs(documents)));
        unsetenv("ORDALIS_AUDIO_FILES");
    }
    for (size_t run = 0; run < std::size(cases); run++) {
        const auto& c = cases[run];
        Ordalis& o = *runs[run];
        SCOPED_TRACE("ORDALIS_AUDIO_FILES=" + c.files);
        if (c.said.empty()) {
            ASSERT_TRUE(o.waitUp()) << o.output();
            EXPECT_EQ(o.output().find("ORDALIS_AUDIO_FILES:"), std::string::npos) << o.output();
            EXPECT_NE(o.output().find("ordalis: audio from "), std::string::npos) << o.output();
            stopCleanly(o);
            continue;
        }
        ASSERT_TRUE(o.wait(60000)) << "it runs\n" << o.output();
        EXPECT_EQ(o.code(), 1) << o.output();
        EXPECT_EQ(o.output(), "ordalis: ORDALIS_AUDIO_FILES: " + c.said + "\n");
    }
}

// At the default log flags the terminal shows what the person who started
// the program needs (the start address, the ports, the state folder) and
// none of the phone platform's chatter, which trace.txt keeps. With a log
// flag on, the terminal shows every line too.
TEST_F(Program, TerminalShowsThePersonsLinesAndTheTraceKeepsAll)
{
    // Lines of every start, none of them for a person.
    const char* const noise[] = { "Siri authorization status", "didUpdatePushCredentials: voip",
                                  "Device Simulator",          "registerUserNotificationSettings",
                                  "start webserver",           "client ready" };
    for (bool flags : { false, true }) {
        SCOPED_TRACE(flags ? "--log-flags=1" : "default log flags");
        std::string documents = dir.path + (flags ? "/traced" : "/plain");
        std::vector<std::string> args = runArgs(documents);
        if (flags) args.push_back("--log-flags=1");
        Ordalis o(args);
        ASSERT_TRUE(o.waitFor("ordalis: open http://run")) << o.output();
        // Every one of them was written before the terminal is judged.
        std::string trace;
        auto allIn = [&] {
            trace = readFile(documents + "/trace.txt");
            for (const char* n : noise)
                if (trace.find(n) == std::string::npos) return false;
            return true;
        };
        auto until = Clock::now() + std::chrono::seconds(60);
        while (!allIn() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stopCleanly(o);
        trace = readFile(documents + "/trace.txt");
        std::string out = o.output();
        for (const std::string& said : { std::string("ordalis: open http://run"),
                                         std::string("ordalis: web server on 127.0.0.1 and ::1, http port "),
                                         "ordalis: state folder " + documents })
            EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
        for (const char* n : noise) {
            EXPECT_NE(trace.find(n), std::string::npos) << "trace.txt lacks " << n;
            EXPECT_EQ(out.find(n) != std::string::npos, flags) << n << "\n" << out;
        }
    }
    // A trace flag of the settings (kept in config.json) shows the whole log
    // on the terminal too, from the moment the core has read it.
    std::string documents = dir.path + "/configured";
    ASSERT_EQ(mkdir(documents.c_str(), 0700), 0);
    std::ofstream(documents + "/config.json") << "{\"logFlags\":{\"value\":\"0000000000000001\"}}\n";
    ASSERT_EQ(chmod((documents + "/config.json").c_str(), 0600), 0);
    Ordalis o(runArgs(documents));
    ASSERT_TRUE(o.waitFor("ordalis: open http://run")) << o.output();
    // The flag reaches the terminal through the shell, a message after the
    // core read it: on a loaded machine that can come after the start
    // address, and a stop sent before it would find the terminal brief.
    // Its first sign is a start line of the platform; should the flag come
    // after all of them, the bound lets it arrive.
    o.waitFor("client ready", 10000);
    stopCleanly(o);
    EXPECT_NE(o.output().find("shutdown complete, deleting services"), std::string::npos) << o.output();
}

// A second ordalis on the same folder leaves the first one's plugin socket
// alone and says why it does not start; a first one killed outright does not
// keep the next one from starting.
TEST_F(Program, OneInstancePerDocumentsFolder)
{
    std::string socket = dir.path + "/w";
    {
        Ordalis first(runArgs(dir.path));
        ASSERT_TRUE(first.waitUp()) << first.output();
        ASSERT_TRUE(exists(socket));
        Ordalis second(runArgs(dir.path));
        ASSERT_TRUE(second.wait()) << "a second ordalis runs on the same folder";
        EXPECT_EQ(second.code(), 1);
        EXPECT_NE(second.output().find("another ordalis is running on the documents folder " + dir.path),
                  std::string::npos)
            << second.output();
        EXPECT_TRUE(exists(socket)) << "the second ordalis took the first one's plugin socket";
        EXPECT_TRUE(first.running());
        kill(first.pid, SIGKILL);
        ASSERT_TRUE(first.wait());
    }
    Ordalis third(runArgs(dir.path));
    ASSERT_TRUE(third.waitUp()) << third.output();
    stopCleanly(third);
}

// A documents folder whose parent is missing is not made: the start fails
// naming the parent, the folder that is missing, not only the one asked for.
TEST_F(Program, AMissingParentFolderIsNamed)
{
    const std::string parent = dir.path + "/not-made";
    Ordalis o({ "--documents=" + parent + "/state" });
    ASSERT_TRUE(o.wait(60000)) << "it runs without its folder";
    EXPECT_EQ(o.code(), 1) << o.output();
    EXPECT_NE(o.output().find("the folder above it, " + parent + ", does not exist"), std::string::npos)
        << o.output();
    EXPECT_FALSE(exists(parent)) << "the missing parent was made";
}

// A SIGHUP while the program starts (the certificate is being made) is
// logged and ignored, as it is once running.
TEST_F(Program, SighupDuringStartUpIsIgnored)
{
    std::string documents = dir.path + "/docs";
    Ordalis o(runArgs(documents));
    // The folder appears early in main, well before the loop runs: from then
    // on, SIGHUP goes in every millisecond until the server is up.
    auto until = Clock::now() + std::chrono::seconds(20);
    while (!exists(documents) && o.running() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(exists(documents)) << o.output();
    int sent = 0;
    until = Clock::now() + std::chrono::seconds(30);
    while (o.running() && Clock::now() < until && o.output().find("ordalis: web server on") == std::string::npos) {
        kill(o.pid, SIGHUP);
        sent++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(o.running()) << "ended after " << sent << " SIGHUP: status " << o.status << "\n" << o.output();
    ASSERT_TRUE(o.waitUp()) << o.output();
    kill(o.pid, SIGHUP);
    EXPECT_TRUE(o.waitFor("ordalis: SIGHUP ignored")) << o.output();
    stopCleanly(o);
}

// The key file is made owner-only; one found open to others is closed and
// the log says so.
TEST_F(Program, CertificateIsKeptOwnerOnly)
{
    std::string pem = dir.path + certificateName();
    {
        Ordalis o(runArgs(dir.path));
        ASSERT_TRUE(o.waitUp()) << o.output();
        stopCleanly(o);
    }
    ASSERT_EQ(modeOf(pem), 0600u);
    ASSERT_EQ(chmod(pem.c_str(), 0644), 0);
    Ordalis o(runArgs(dir.path));
    ASSERT_TRUE(o.waitUp()) << o.output();
    EXPECT_EQ(modeOf(pem), 0600u);
    EXPECT_NE(o.output().find(pem + " was open to other users (mode 0644); set to 0600"), std::string::npos)
        << o.output();
    stopCleanly(o);
}

// A documents folder that others can write is refused, naming it and its
// mode; nothing is put in it.
TEST_F(Program, RefusesFolderWritableByOthers)
{
    for (unsigned mode : { 0777u, 0770u, 01777u }) {
        SCOPED_TRACE(mode);
        std::string documents = dir.path + "/open" + std::to_string(mode);
        ASSERT_EQ(mkdir(documents.c_str(), 0700), 0);
        ASSERT_EQ(chmod(documents.c_str(), mode), 0);
        Ordalis o(runArgs(documents));
        ASSERT_TRUE(o.wait()) << "it runs from a folder of mode " << mode;
        EXPECT_EQ(o.code(), 1) << o.output();
        char text[8];
        snprintf(text, sizeof(text), "%04o", mode);
        EXPECT_NE(o.output().find("documents folder " + documents + " is writable by other users (mode " + text),
                  std::string::npos)
            << o.output();
        EXPECT_FALSE(exists(documents + certificateName()));
        EXPECT_FALSE(exists(documents + "/w"));
    }
}

// A documents folder whose parent (or a folder further up) another user
// may rename entries in can be swapped for theirs after the start, and later
// settings would go into it: such a folder is refused, naming the folder
// above it; a shared parent with the sticky bit (as /tmp) or one only this
// user and root can write is taken. Where root may act as user nobody, the
// stranger's swap itself is tried too: it works exactly where the start is
// refused.
TEST_F(Program, RefusesAFolderWhoseParentOthersCanSwap)
{
    const uid_t stranger = 65534;
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    bool asNobody = getuid() == 0 && system("command -v setpriv >/dev/null") == 0 &&
                    system((nobody + "true 2>/dev/null").c_str()) == 0;
    // The stranger reaches the folders below this test's folder.
    ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
    const struct {
        const char* name;
        unsigned mode;      // of the open folder
        bool strangers;     // the open folder belongs to user nobody
        bool grandparent;   // the open folder is the parent's parent
        bool link;          // the program is given a link (in a safe folder) to the documents folder
        bool refused;
        bool trySwap;       // nobody tries the swap (nobody is in no group of root's)
    } cases[] = {
        { "open to all", 0777, false, false, false, true, true },
        { "group writable", 0770, false, false, false, true, false },
        { "another user's", 0755, true, false, false, true, false },
        { "open grandparent", 0777, false, true, false, true, false },
        { "reached through a link", 0777, false, false, true, true, false },
        { "shared with the sticky bit", 01777, false, false, false, false, true },
        { "owner only", 0700, false, false, false, false, true },
    };
    // Every row's tree is made (and the swap tried) first; then all programs
    // start at once, each below its own folder on its own ports.
    std::vector<std::unique_ptr<Ordalis>> runs(std::size(cases));
    std::vector<std::string> opens(std::size(cases)), givens(std::size(cases)), documentsOf(std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.strangers && getuid() != 0) continue;   // chown needs root
        std::string open = dir.path + "/" + c.name;
        ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
        std::string parent = open;
        if (c.grandparent) {
            parent = open + "/middle";
            ASSERT_EQ(mkdir(parent.c_str(), 0711), 0);
        }
        std::string documents = parent + "/docs";
        ASSERT_EQ(mkdir(documents.c_str(), 0700), 0);
        ASSERT_EQ(chmod(open.c_str(), c.mode), 0);
        if (c.strangers) {
            ASSERT_EQ(chown(open.c_str(), stranger, stranger), 0);
        }
        std::string given = documents;
        if (c.link) {
            given = dir.path + "/link-" + std::to_string(&c - cases);
            ASSERT_EQ(symlink(documents.c_str(), given.c_str()), 0);
        }
        if (asNobody && c.trySwap) {
            // What the rule is about: can the stranger put another folder
            // where the program's was?
            std::string swap = nobody + "sh -c 'mv \"" + documents + "\" \"" + open + "/gone\" && mkdir \"" +
                               documents + "\"' 2>/dev/null";
            bool swapped = system(swap.c_str()) == 0;
            EXPECT_EQ(swapped, c.refused) << "the stranger's swap";
            if (swapped) {
                ASSERT_EQ(system(("rmdir '" + documents + "' && mv '" + open + "/gone' '" + documents + "'").c_str()),
                          0);
            }
        }
        size_t row = &c - cases;
        opens[row] = open;
        givens[row] = given;
        documentsOf[row] = documents;
    }
    for (size_t row = 0; row < std::size(cases); row++) {
        if (!givens[row].empty()) runs[row] = std::make_unique<Ordalis>(runArgs(givens[row]));
    }
    for (size_t row = 0; row < std::size(cases); row++) {
        const auto& c = cases[row];
        SCOPED_TRACE(c.name);
        if (!runs[row]) continue;
        Ordalis& o = *runs[row];
        const std::string& open = opens[row];
        const std::string& given = givens[row];
        const std::string& documents = documentsOf[row];
        if (c.refused) {
            ASSERT_TRUE(o.wait()) << "it runs below " << open;
            EXPECT_EQ(o.code(), 1) << o.output();
            EXPECT_NE(o.output().find("documents folder " + given + ": the folder " + open + " above it"),
                      std::string::npos)
                << o.output();
            EXPECT_FALSE(exists(documents + "/ordalis.lock"));
            EXPECT_FALSE(exists(documents + certificateName()));
        }
        else {
            ASSERT_TRUE(o.waitUp()) << o.output();
            stopCleanly(o);
        }
    }
}

}  // namespace

// A documents folder another user prepared (their configuration, their
// certificate and key) is not taken: the folder and everything the program
// reads from it must be the running user's. The stranger's entry is named,
// and the program puts nothing into the folder.
TEST_F(Program, RefusesWhatAnotherUserOwns)
{
    if (getuid() != 0) GTEST_SKIP() << "giving a file to another user needs root (chown)";
    const uid_t stranger = 65534;
    const struct {
        const char* name;
        const char* entry;   // given to the stranger; "" for the folder itself
        bool link;           // the entry is ours, a link to the stranger's file
    } cases[] = {
        { "folder", "", false },
        { "config", "/config.json", false },
        { "certificate", "", false },   // the entry is this year's certificate
        { "address book", "/Contacts/book.vcf", false },
        { "link", "/config.json", true },
    };
    // The trees are made first; then every program starts at once, each on
    // its own folder and ports.
    std::vector<std::string> documentsOf, namedOf, entryOf;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string documents = dir.path + "/" + c.name;
        ASSERT_EQ(mkdir(documents.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((documents + "/Contacts").c_str(), 0700), 0);
        std::string entry = !strcmp(c.name, "certificate") ? certificateName() : c.entry;
        std::string named = documents + entry;
        if (!entry.empty()) {
            std::string target = c.link ? dir.path + "/theirs-" + c.name : named;
            std::ofstream(target) << "{}";
            ASSERT_EQ(chown(target.c_str(), stranger, stranger), 0);
            if (c.link) {
                ASSERT_EQ(symlink(target.c_str(), named.c_str()), 0);
            }
        }
        else {
            ASSERT_EQ(chown(documents.c_str(), stranger, stranger), 0);
        }
        documentsOf.push_back(documents);
        namedOf.push_back(named);
        entryOf.push_back(entry);
    }
    // The same tree, all of it ours, is taken.
    std::string ours = dir.path + "/ours";
    ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((ours + "/Contacts").c_str(), 0700), 0);
    std::ofstream(ours + "/config.json") << "{}";
    ASSERT_EQ(symlink("/etc/hostname", (ours + "/Contacts/root.vcf").c_str()), 0);
    std::vector<std::unique_ptr<Ordalis>> runs;
    for (const std::string& documents : documentsOf) runs.push_back(std::make_unique<Ordalis>(runArgs(documents)));
    Ordalis taken(runArgs(ours));
    for (size_t row = 0; row < runs.size(); row++) {
        SCOPED_TRACE(cases[row].name);
        Ordalis& o = *runs[row];
        const std::string& documents = documentsOf[row];
        const std::string& named = namedOf[row];
        const std::string& entry = entryOf[row];
        ASSERT_TRUE(o.wait()) << "it runs with " << named << " of another user";
        EXPECT_EQ(o.code(), 1) << o.output();
        std::string expected = entry.empty() ? "documents folder " + documents + " belongs to another user (uid 65534)"
                                             : named + " belongs to another user (uid 65534)";
        EXPECT_NE(o.output().find(expected), std::string::npos) << o.output();
        EXPECT_FALSE(exists(documents + "/w"));
        EXPECT_FALSE(exists(documents + "/ordalis.lock"));
    }
    ASSERT_TRUE(taken.waitUp()) << taken.output();
    stopCleanly(taken);
}

namespace {

// The API relay's socket in a shared folder where another user listens
// first: the start ends naming the path, and the stranger, greeting like the
// relay, never gets a byte (the service password least of all).
TEST_F(Program, RelayPathTakenByAnotherUserEndsTheStart)
{
    if (getuid() != 0 || system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "another user's listener needs root and setpriv (util-linux)";
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (system((nobody + "true 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this machine does not let root switch to user nobody (a user namespace?)";
    const char password[] = "relay-test-service-password";
    // A shared folder, as /tmp is (the way to it open to the stranger).
    ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
    std::string shared = dir.path + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::string path = shared + "/relay";
    std::string received = shared + "/received";
    std::string script = shared + "/stranger.py";
    std::ofstream(script) << "import os, socket, sys, threading\n"
                             "s = socket.socket(socket.AF_UNIX)\n"
                             "s.bind(sys.argv[1])\n"
                             "os.chmod(sys.argv[1], 0o666)\n"
                             "s.listen(16)\n"
                             "out = open(sys.argv[2], 'ab', buffering=0)\n"
                             "def serve(c):\n"
                             "    try:\n"
                             "        c.sendall(b'{\"mt\":\"Info\",\"name\":\"@local-stranger\"}'\n"
                             "                  b'{\"mt\":\"ApiUpdate\",\"apis\":{}}')\n"
                             "        while True:\n"
                             "            d = c.recv(65536)\n"
                             "            if not d:\n"
                             "                break\n"
                             "            out.write(d)\n"
                             "    except OSError:\n"
                             "        pass\n"
                             "while True:\n"
                             "    c, _ = s.accept()\n"
                             "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n";
    chmod(script.c_str(), 0644);
    pid_t stranger = fork();
    if (stranger == 0) {
        std::string command = "exec " + nobody + "/usr/bin/python3 " + script + " " + path + " " + received;
        execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
        _exit(127);
    }
    auto until = Clock::now() + std::chrono::seconds(30);
    while (!exists(path) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists(path));

    std::vector<std::string> args = runArgs(dir.path + "/docs");
    args.push_back("--apirelay=" + path);
    setenv("ORDALIS_SERVICE_PASSWORD", password, 1);
    Ordalis o(args);
    unsetenv("ORDALIS_SERVICE_PASSWORD");
    bool ended = o.wait(60000);
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    ASSERT_TRUE(ended) << "it runs with the relay's path taken by another user\n" << o.output();
    EXPECT_EQ(o.code(), 1) << o.output();
    EXPECT_NE(o.output().find("API relay socket " + path + ": the path belongs to another user (uid 65534)"),
              std::string::npos)
        << o.output();
    std::ifstream in(received);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.find(password), std::string::npos) << got;
    EXPECT_EQ(got, "");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "their socket was removed";
    EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
