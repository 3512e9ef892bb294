// The ordalis program as the application, in a network namespace of its own
// (the core's fixed ports 10008 and 10009 are then its own): it starts the
// core, which answers on both ports, makes the ringtone folders and ends
// with 0 on SIGTERM; a second ordalis on the same folder hands its URL to
// the running one; every log line lands in trace.txt once; SIGTERM ends it
// cleanly whatever its calls and its PBX link are doing.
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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "delegate_fixture.h"
#include "tests/client/pbx_registration.h"
#include "tests/media/netns.h"
#include "tests/test_paths.h"

namespace {

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const PBX = testpaths::Source("/tests/signaling/fake_pbx.py");
const char PBX_PASSWORD[] = "pbx password";
const char PBX_PORT[] = "10130";

bool Answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (struct sockaddr*)&a, sizeof(a)) == 0;
    close(fd);
    return ok;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// ordalis on a documents folder, its output in DIR/out.log (at the default
// log flags the person's lines only; DIR/trace.txt has every line).
struct Program {
    std::string documents, log;
    std::vector<std::string> options;
    pid_t pid = -1;
    explicit Program(const std::string& documents) : documents(documents), log(documents + "/out.log") {}
    // Started and answering on 10008 and 10009; else why not.
    std::string Start()
    {
        std::vector<std::string> argv = {PROGRAM, "--documents=" + documents};
        argv.insert(argv.end(), options.begin(), options.end());
        pid = netns::spawn(argv, log);
        if (pid <= 0) return "cannot start ordalis";
        for (int i = 0; i < 6000; i++) {
            if (Answers(10008) && Answers(10009)) return "";
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return "ordalis ended early, status " + std::to_string(status) + Tail();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "10008 and 10009 never answered" + Tail();
    }
    // SIGTERM; the exit status, -1 when it did not end within 15 s.
    int Stop()
    {
        if (pid <= 0) return -1;
        kill(pid, SIGTERM);
        int status = -1;
        for (int i = 0; i < 1500 && waitpid(pid, &status, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!WIFEXITED(status)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            status = -1;
        }
        pid = -1;
        return status < 0 ? -1 : WEXITSTATUS(status);
    }
    bool Running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    std::string Tail()
    {
        std::string text = ReadFile(log);
        return "\n" + text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
    }
    ~Program()
    {
        if (pid > 0) Stop();
    }
};

// A second ordalis run with a URL: its exit status (-1: did not end in 30 s).
int HandOver(const std::string& documents, const std::string& url)
{
    pid_t pid = netns::spawn({PROGRAM, "--documents=" + documents, url}, documents + "/second.log");
    if (pid <= 0) return -1;
    int status = -1;
    for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WEXITSTATUS(status);
}

// The lines of a text, each with its count.
std::map<std::string, int> Lines(const std::string& text)
{
    std::map<std::string, int> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out[line]++;
    return out;
}

TEST(DelegateProgram, StartsTheCoreOnItsPortsAndEndsWithZeroOnSigterm)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    std::string documents = delegate_test::MakeDir("ordalis-program");
    std::string result = netns::run("true", [&]() -> std::string {
        std::string log = documents + "/out.log";
        pid_t pid = netns::spawn({PROGRAM, "--documents=" + documents}, log);
        if (pid <= 0) return "cannot start ordalis";
        bool up = false;
        for (int i = 0; i < 6000 && !up; i++) {
            up = Answers(10008) && Answers(10009);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) return "ordalis ended early, status " + std::to_string(status);
        }
        std::string failures;
        if (!up) failures += "10008 and 10009 never answered; ";
        struct stat s;
        if (stat((documents + "/Ringtones").c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) failures += "no Ringtones/; ";
        kill(pid, SIGTERM);
        int status = -1;
        for (int i = 0; i < 1500 && waitpid(pid, &status, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            failures += "status after SIGTERM " + std::to_string(status) + "; ";
        }
        if (!failures.empty()) {
            FILE* f = fopen(log.c_str(), "r");
            char buf[4096];
            size_t n;
            std::string text;
            while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
            if (f) fclose(f);
            failures += "\n" + text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
        }
        return failures;
    });
    system(("rm -rf '" + documents + "'").c_str());
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// The scripted PBX on 127.0.0.1 of the test's namespace, its commands on a
// pipe held open until it is stopped (at the end of its input it ends).
struct LoopbackPbx {
    pid_t pid = -1;
    int in = -1;
    std::string log;
    bool Start(const std::string& logPath)
    {
        log = logPath;
        int p[2];
        if (pipe(p) != 0 || fcntl(p[1], F_SETFD, FD_CLOEXEC) != 0) return false;
        pid = netns::spawn({ "sh", "-c",
                             std::string("exec ") + wstest::Python() + " " + PBX + " '" + PBX_PASSWORD +
                                 "' ordalis-app-session-key1: --port " + PBX_PORT + " <&" + std::to_string(p[0]) },
                           log);
        close(p[0]);
        in = p[1];
        return pid > 0 && wstest::WaitForText(log, "READY", pid, 30000);
    }
    // One command line on its input.
    bool Command(const std::string& json)
    {
        std::string line = json + "\n";
        return in >= 0 && write(in, line.data(), line.size()) == ssize_t(line.size());
    }
    // Stops answering at all (its process held), as a PBX that hangs or
    // whose network went; the kernel still takes what is sent to it.
    void Freeze() { frozen = pid > 0 && kill(pid, SIGSTOP) == 0; }
    ~LoopbackPbx()
    {
        if (frozen) kill(pid, SIGCONT);
        if (in >= 0) close(in);
        if (pid > 0) netns::stop(pid);
    }
    bool frozen = false;
};

// The call id of the last setup of ours the PBX got, or -1.
int LastSetupCall(const std::string& pbxLog)
{
    std::string text = ReadFile(pbxLog);
    size_t line = text.rfind("\"type\":\"setup\"");
    if (line == std::string::npos) return -1;
    size_t msg = text.find("\"msg\":{", text.rfind('\n', line) + 1);
    size_t call = msg == std::string::npos ? msg : text.find("\"call\":", msg);
    return call == std::string::npos ? -1 : atoi(text.c_str() + call + 7);
}

// A second ordalis on the same folder hands its URL to the running one over
// the control socket and ends: 0 when taken, 1 when refused, saying why. A
// call needs the PBX: while the running one is not registered it takes no
// tel: or sip: URL, and both terminals say so, instead of a call that
// vanishes without a word. Registered, a URL it takes is a call that starts
// (its terminal says "calling"); one that names nothing it can dial is
// refused with that cause, on both terminals, and nothing is dialled.
TEST(DelegateProgram, ASecondProgramHandsItsUrlToTheRunningOne)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    std::string base = delegate_test::MakeDir("ordalis-handover");
    std::string result = netns::run("true", [&]() -> std::string {
        std::string failures;
        auto dials = [&](const std::string& documents) {
            std::string text = ReadFile(documents + "/trace.txt");
            size_t n = 0;
            for (size_t at = text.find("phone_dial_number"); at != std::string::npos;
                 at = text.find("phone_dial_number", at + 1))
                n++;
            return n;
        };
        const char NOT_REGISTERED[] = "it is not registered with a PBX, so nobody would put the call through";
        const char NO_NUMBER[] = "it names no number to dial: a tel: URL holds a phone number";
        const char BLANKS[] = "a URL holds no blanks or control characters";
        const char NOT_DIALLED_BLANKS[] = "not dialled: a URL holds no blanks or control characters";
        const char NOT_DIALLED_NO_NUMBER[] = "not dialled: it names no number to dial: a tel: URL holds a phone number";
        const char IM_NUMBER[] = "an im: URL opens a chat with a name, such as im:alice, or an internal number of the "
                                 "PBX, and 200 is an outside number";
        const char IM_NOT_TAKEN[] = "not taken: an im: URL opens a chat with a name, such as im:alice, or an internal "
                                    "number of the PBX, and 200 is an outside number";
        // A URL it does not take ends with status 1 and says why; the
        // running program's terminal says what it did not dial, and why.
        const struct {
            bool registered;
            const char* url;
            const char* why;
            const char* runningSays;  // after "was handed over and ", or null
        } refusals[] = {
            { false, "tel:123", NOT_REGISTERED, "not dialled: not registered" },
            { false, "sip:ann@example.invalid", NOT_REGISTERED, "not dialled: not registered" },
            { false, "TEL:+4930123", NOT_REGISTERED, "not dialled: not registered" },
            // Not a call: refused all the same, and said on both terminals.
            { false, "mailto:a@example.invalid", "it takes tel: and sip: URLs",
              "not taken: it takes tel: and sip: URLs" },
            // Not a link of the configured service: refused, nothing dialed.
            { true, "http://example.invalid/elsewhere", "it opens links of its configuration service only",
              "not taken: it opens links of its configuration service only" },
            { true, "https://example.invalid/", "it opens links of its configuration service only",
              "not taken: it opens links of its configuration service only" },
            { true, "mailto:a@example.invalid", "it takes tel: and sip: URLs", "not taken: it takes tel: and sip: URLs" },
            // A chat is with a name or an internal number, not an outside one.
            { true, "im:200", IM_NUMBER, IM_NOT_TAKEN },
            { true, "tel:112", "it does not call an emergency number", "not dialled: it does not call an emergency number" },
            // Names, not numbers: nothing to dial in them.
            { true, "tel:b", NO_NUMBER, NOT_DIALLED_NO_NUMBER },
            { true, "tel:", NO_NUMBER, NOT_DIALLED_NO_NUMBER },
            { true, "sip:", "it names no address to call", "not dialled: it names no address to call" },
            // Not a URL at all: the cause said is the one the trace gives.
            { true, "tel:+49 30 123", BLANKS, NOT_DIALLED_BLANKS },
        };
        for (bool registered : { false, true }) {
            std::string documents = base + (registered ? "/registered" : "/alone");
            mkdir(documents.c_str(), 0700);
            LoopbackPbx pbx;
            if (registered) {
                if (!pbx.Start(documents + "/pbx.log")) return "the scripted PBX did not start";
                std::string url = std::string("ws://127.0.0.1:") + PBX_PORT + "/pbx";
                if (!WritePbxRegistration(documents, "me", url, PBX_PASSWORD)) return "cannot write config.json";
            }
            Program first(documents);
            failures = first.Start();
            if (!failures.empty()) return failures;
            if (registered && !wstest::WaitForText(first.log, "ordalis: registered with the PBX", first.pid, 60000))
                return "never registered" + first.Tail() + "\npbx: " + ReadFile(pbx.log);
            for (const auto& r : refusals) {
                if (r.registered != registered) continue;
                int refused = HandOver(documents, r.url);
                if (refused != 1) failures += std::string(r.url) + " ended with status " + std::to_string(refused) + "; ";
                std::string said = ReadFile(documents + "/second.log");
                if (said.find("did not take " + std::string(r.url) + ": " + r.why) == std::string::npos)
                    failures += std::string(r.url) + " refused with: " + said + "; ";
                std::string line =
                    "ordalis: " + std::string(r.url) + " was handed over and " + (r.runningSays ? r.runningSays : "");
                if (r.runningSays && !wstest::WaitForText(first.log, line, first.pid, 10000))
                    failures += "the running program did not say \"" + line + "\"; ";
            }
            if (dials(documents) != 0) failures += "a refused URL was dialled; ";
            if (registered) {
                // Taken is called: the running program's terminal says so.
                auto taken = [&](const std::string& url, const std::string& calling) {
                    int status = HandOver(documents, url);
                    if (status != 0) failures += url + " handed over with status " + std::to_string(status) + "; ";
                    if (!wstest::WaitForText(first.log, calling, first.pid, 10000))
                        failures += url + " was taken and no call started; ";
                    if (ReadFile(documents + "/second.log").find("took " + url) == std::string::npos)
                        failures += url + " taken without a word on the second terminal; ";
                };
                taken("tel:123", "ordalis: calling 123");
                // The scripted PBX answers no setup: the call to 123 is still
                // being set up, and one call is dialled at a time. A URL
                // handed over now is not dialled, and the running program
                // says why; once the PBX has released the first call, the
                // same URL is called.
                const size_t pbxBefore = ReadFile(pbx.log).size();
                const std::string NOT_MADE =
                    "ordalis: the call to b@example.com was not made: the call to 123 is still being set up";
                // The program that handed it over says so too, and ends with 1.
                int status = HandOver(documents, "sip:b@example.com");
                const std::string NOT_TAKEN = "did not take sip:b@example.com: the call to 123 is still being set up";
                if (status != 1 || ReadFile(documents + "/second.log").find(NOT_TAKEN) == std::string::npos)
                    failures += "the program that handed sip:b@example.com over did not say \"" + NOT_TAKEN +
                                "\" (status " + std::to_string(status) + "); ";
                if (!wstest::WaitForText(first.log, NOT_MADE, first.pid, 10000))
                    failures += "the running program did not say \"" + NOT_MADE + "\"; ";
                if (ReadFile(first.log).find("ordalis: calling b") != std::string::npos ||
                    ReadFile(pbx.log).find("b@example.com", pbxBefore) != std::string::npos)
                    failures += "sip:b@example.com was dialled beside the call to 123 still being set up; ";
                pbx.Command(R"({"cmd":"release","call":)" + std::to_string(LastSetupCall(pbx.log)) + "}");
                if (!wstest::WaitForText(first.log, "ordalis: the call to 123 was refused", first.pid, 10000))
                    failures += "the PBX's release of the call to 123 was not said; ";
                taken("sip:b@example.com", "ordalis: calling b");
                // A chat with a name is taken, and both terminals say so.
                for (const char* chat : { "im:alice", "com.velmora.im:bob" }) {
                    int status = HandOver(documents, chat);
                    if (status != 0) failures += std::string(chat) + " handed over with status " + std::to_string(status) + "; ";
                    if (ReadFile(documents + "/second.log").find("took " + std::string(chat)) == std::string::npos)
                        failures += std::string(chat) + " taken without a word on the second terminal; ";
                    std::string line = "ordalis: " + std::string(chat) + " was handed over and taken: a chat is opened";
                    if (!wstest::WaitForText(first.log, line, first.pid, 10000))
                        failures += "the running program did not say \"" + line + "\"; ";
                }
            }
            size_t expected = registered ? 1 : 0;
            if (!first.Running()) failures += "the running program ended; ";
            int status = first.Stop();
            if (status != 0) failures += "status after SIGTERM " + std::to_string(status) + "; ";
            if (dials(documents) != expected)
                failures += "dialed " + std::to_string(dials(documents)) + " times in the end; ";
            if (!failures.empty())
                return failures + "\nsecond: " + ReadFile(documents + "/second.log") + first.Tail();
        }
        return failures;
    });
    system(("rm -rf '" + base + "'").c_str());
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// SIGTERM ends the program with 0 and nothing left behind (the sanitizer's
// leak check makes any leftover a non-zero status), whatever its calls are
// doing and whether the PBX answers the close of the link or not: the stop
// closes the link and waits for the PBX's answer, and no longer than the
// shutdown's time. The link's close used to be left running: when the rest
// of the stop was done first (a PBX slow to answer on a loaded machine, one
// that answered nothing) the program ended with the PBX connection, and
// everything hanging on it, never deleted.
// A URL given at the start is the launch URL: a call is dialled once the
// program is registered with the PBX, and its terminal says so at the start
// and when it dials, for every form a person gives.
TEST(DelegateProgram, ACallGivenAtTheStartIsDialledOnceRegistered)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    std::string base = delegate_test::MakeDir("ordalis-launch");
    std::string result = netns::run("true", [&]() -> std::string {
        // The number as the PBX's rules dial it is the call's business: a
        // call starting is what is looked for.
        const struct {
            const char* url;
            const char* calling;
        } rows[] = { { "tel:4930123", "ordalis: calling " },
                     { "TEL:+4930123", "ordalis: calling " },
                     { "sip:b@example.com", "ordalis: calling b" },
                     { "com.velmora.tel:123", "ordalis: calling 123" } };
        std::string failures;
        int n = 0;
        for (const auto& r : rows) {
            std::string documents = base + "/" + std::to_string(n++);
            mkdir(documents.c_str(), 0700);
            LoopbackPbx pbx;
            if (!pbx.Start(documents + "/pbx.log")) return "the scripted PBX did not start";
            std::string url = std::string("ws://127.0.0.1:") + PBX_PORT + "/pbx";
            if (!WritePbxRegistration(documents, "me", url, PBX_PASSWORD)) return "cannot write config.json";
            Program program(documents);
            program.options.push_back(r.url);
            std::string started = program.Start();
            if (!started.empty()) return started;
            std::string waiting = "ordalis: " + std::string(r.url) + ", given at the start, is dialled once registered";
            std::string dialled = "ordalis: " + std::string(r.url) + ", given at the start, is dialled now";
            // Registration may come before the launch is through: then it is
            // dialled at once and the waiting line is not said.
            if (!wstest::WaitForText(program.log, dialled, program.pid, 60000))
                failures += std::string(r.url) + " was not dialled once registered; ";
            if (!wstest::WaitForText(program.log, r.calling, program.pid, 20000))
                failures += std::string(r.url) + ": no \"" + r.calling + "\"; ";
            std::string log = ReadFile(program.log);
            size_t registered = log.find("ordalis: registered with the PBX");
            size_t waited = log.find(waiting);
            if (waited != std::string::npos && registered != std::string::npos && waited > registered)
                failures += std::string(r.url) + " said to wait after the registration came; ";
            // config.json sets the registration up: the wait is not said to be endless.
            if (log.find("no registration is set up") != std::string::npos)
                failures += std::string(r.url) + " was said to have no registration set up; ";
            program.Stop();
            if (!failures.empty()) return failures + program.Tail();
        }
        return failures;
    });
    system(("rm -rf '" + base + "'").c_str());
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

TEST(DelegateProgram, SigtermEndsCleanlyWhateverTheCallsAndThePbxLinkDo)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    std::string base = delegate_test::MakeDir("ordalis-sigterm");
    enum Moment { REGISTERED, CALLING, REFUSED, RINGING, REGISTRATION_REFUSED };
    const struct {
        const char* name;
        Moment moment;
        const char* ended;  // the terminal says this once by the end, or null
    } rows[] = {
        { "registered, no call", REGISTERED, nullptr },
        { "a call of ours being set up", CALLING, "ordalis: call with 123 ended" },
        { "a call of ours refused, its busy tone playing", REFUSED, "ordalis: call with 123 ended" },
        { "a call offered to us ringing", RINGING, "ordalis: call with 301 ended" },
        { "the PBX refusing the registration", REGISTRATION_REFUSED, nullptr },
    };
    std::string result = netns::run("true", [&]() -> std::string {
        std::string failures;
        int n = 0;
        for (const auto& row : rows)
            for (bool answers : { true, false }) {
                std::string documents = base + "/" + std::to_string(n++);
                mkdir(documents.c_str(), 0700);
                std::string name = std::string(row.name) + (answers ? "" : ", the PBX answering nothing") + ": ";
                LoopbackPbx pbx;
                if (!pbx.Start(documents + "/pbx.log")) return name + "the scripted PBX did not start";
                std::string url = std::string("ws://127.0.0.1:") + PBX_PORT + "/pbx";
                if (!WritePbxRegistration(documents, "me", url, PBX_PASSWORD)) return "cannot write config.json";
                if (row.moment == REGISTRATION_REFUSED)
                    pbx.Command(R"({"cmd":"register_err","count":1000,"err":"no such user"})");
                Program program(documents);
                // A log flag on: the stop's lines, the shutdown timeout's
                // among them, show.
                program.options = {"--log-flags=1"};
                std::string why = program.Start();
                if (!why.empty()) return name + why;
                auto wait = [&](const std::string& path, const std::string& text) {
                    if (wstest::WaitForText(path, text, program.pid, 60000)) return true;
                    why = "never saw \"" + text + "\"";
                    return false;
                };
                bool ready = wait(program.log, row.moment == REGISTRATION_REFUSED
                                                   ? "ordalis: the PBX refused the registration of me"
                                                   : "ordalis: registered with the PBX");
                if (ready && (row.moment == CALLING || row.moment == REFUSED)) {
                    ready = HandOver(documents, "tel:123") == 0 && wait(program.log, "ordalis: calling 123") &&
                            wait(pbx.log, "\"type\":\"setup\"");
                    if (ready && row.moment == REFUSED) {
                        pbx.Command(R"({"cmd":"release","call":)" + std::to_string(LastSetupCall(pbx.log)) +
                                    R"(,"cause":17})");
                        // The busy tone plays 10 s from here.
                        ready = wait(program.log, "ordalis: the call to 123 was refused: user busy");
                    }
                }
                if (ready && row.moment == RINGING) {
                    pbx.Command(R"({"cmd":"offer","call":77,"cg":{"num":"301","sip":"carol"}})");
                    ready = wait(program.log, "ordalis: call from 301");
                }
                if (!ready) {
                    failures += name + why + program.Tail() + "\n";
                    continue;
                }
                if (!answers) pbx.Freeze();
                int status = program.Stop();
                std::string said = ReadFile(program.log);
                if (status != 0) {
                    // The sanitizer's summary says what was left, else the end of the output.
                    size_t summary = said.rfind("SUMMARY: ");
                    failures += name + "status after SIGTERM " + std::to_string(status) +
                                (summary != std::string::npos ? "; " + said.substr(summary) : program.Tail()) + "\n";
                }
                // A PBX that answers nothing holds the stop up no longer than
                // a PBX takes to answer: the stop ends by itself, never by
                // the shutdown's forced end.
                size_t forced = said.find("::ShutdownTimeout");
                if (forced != std::string::npos) {
                    size_t line = said.rfind('\n', forced) + 1;   // npos + 1: the first line
                    failures += name + "the stop ended only at the shutdown timeout: " +
                                said.substr(line, said.find('\n', forced) - line) + "\n";
                }
                if (row.ended && wstest::CountOf(said, row.ended) != 1)
                    failures += name + "\"" + row.ended + "\" said " + std::to_string(wstest::CountOf(said, row.ended)) +
                                " times\n";
            }
        return failures;
    });
    system(("rm -rf '" + base + "'").c_str());
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// Every line the program logged while its trace ran lands in trace.txt as
// often as on its standard error: once. The stop's last flush used to write
// again what a second writer of the file had written already.
TEST(DelegateProgram, EachLogLineLandsInTheTraceFileOnce)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    std::string documents = delegate_test::MakeDir("ordalis-trace");
    std::string result = netns::run("true", [&]() -> std::string {
        Program program(documents);
        // A log flag on: the terminal shows every line, as the trace has them.
        program.options = {"--log-flags=1"};
        std::string failures = program.Start();
        if (!failures.empty()) return failures;
        int status = program.Stop();
        if (status != 0) failures += "status after SIGTERM " + std::to_string(status) + "; ";
        std::map<std::string, int> trace = Lines(ReadFile(documents + "/trace.txt"));
        std::map<std::string, int> out = Lines(ReadFile(program.log));
        for (const char* expected : {"didFinishLaunchingWithOptions", "stop requested"}) {
            int n = 0;
            for (auto& l : trace)
                if (l.first.find(expected) != std::string::npos) n += l.second;
            if (n != 1) failures += std::string("\"") + expected + "\" " + std::to_string(n) + " times in trace.txt; ";
        }
        for (auto& l : trace) {
            if (l.first.rfind("--------- version", 0) == 0) continue;
            if (l.second > out[l.first])
                failures += std::to_string(l.second) + " times in trace.txt, " + std::to_string(out[l.first]) +
                            " on standard error: " + l.first + "\n";
        }
        return failures;
    });
    system(("rm -rf '" + documents + "'").c_str());
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
