// The ordalis program with a recording notification server on a private
// session bus, in a network namespace of its own: a "notification" push
// handed in on the control socket shows with its title, body and the
// "call" actions, the server's "accept" reaches the core (the same signal
// from another client does not) and an "obsolete" push closes it; an incoming
// call of the scripted PBX shows on the server with the "call" actions (the
// program has no call screen) and "accept" connects it at the PBX; the
// settings page's "desktop notifications" switch decides whether a missed
// call shows, while a ringing call shows either way.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/client/pbx_registration.h"
#include "tests/network/test_ports.h"
#include "tests/shell/dbus_test_bus.h"
#include "tests/shell/notification_server.h"
#include "tests/shell/push_encrypt.h"
#include "tests/media/netns.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const PBX = testpaths::Source("/tests/signaling/fake_pbx.py");
const char PUSH_PASSWORD[] = "0a1b2c3d4e5f";
const char PBX_PASSWORD[] = "pbx password";
const char HW[] = "notify1";
const char SERVICE_PASSWORD[] = "a-service-password-for-tests";
// The namespace's one network beside loopback: a call needs the device to
// have a network, and the PBX's media address (192.0.2.77) stays out of
// reach.
const char NETWORK[] =
    "ip link add n0 type veth peer name n1 && ip addr add 10.84.0.1/24 dev n0 && ip link set n0 up && "
    "ip link set n1 up";

// Waits until done() holds (polling every 20 ms) or ms pass; false when the
// process pid ended first.
bool WaitUntil(const std::function<bool()>& done, int ms, pid_t pid = -1)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (done()) return true;
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

bool HasText(const std::string& path, const std::string& text)
{
    return wstest::ReadAll(path).find(text) != std::string::npos;
}

std::string Tail(const std::string& path)
{
    std::string text = wstest::ReadAll(path);
    return text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
}

// Sends one line to the program's control socket and reads its answer.
std::string Control(const std::string& documents, const std::string& line)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, (documents + "/p").c_str(), sizeof(addr.sun_path) - 1);
    if (connect(s, (sockaddr*)&addr, sizeof(addr)) != 0) {
        close(s);
        return "cannot connect";
    }
    std::string answer;
    if (write(s, line.data(), line.size()) == ssize_t(line.size())) {
        struct timeval tv = {60, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char c;
        while (read(s, &c, 1) == 1 && c != '\n') answer += c;
    }
    close(s);
    return answer;
}

// The program on the documents folder, its output in out.log; stopped with
// SIGTERM when the object goes.
struct Program {
    explicit Program(std::string documents) : documents(std::move(documents)) {}
    std::string documents, log;
    pid_t pid = -1;
    bool Start(std::vector<std::string> env, std::vector<std::string> options = {})
    {
        log = documents + "/out.log";
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {PROGRAM, "--documents=" + documents, "--log-flags=1"});
        argv.insert(argv.end(), options.begin(), options.end());
        pid = wstest::Spawn(argv, fd, fd);
        close(fd);
        return pid > 0 && WaitUntil([&] { return HasText(log, "client ready"); }, 90000, pid);
    }
    ~Program() { wstest::Stop(pid); }
};

// The scripted PBX on the namespace's loopback, its commands on a pipe;
// stopped when the object goes.
struct ScriptedPbx {
    std::string log;
    pid_t pid = -1;
    int in = -1;
    int port = 0;
    // "" once it listens, else what went wrong.
    std::string Start(const std::string& documents)
    {
        log = documents + "/pbx.log";
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int toPbx[2];
        if (pipe(toPbx) != 0 || fcntl(toPbx[1], F_SETFD, FD_CLOEXEC) != 0) return "pipe failed";
        pid = wstest::Spawn({"sh", "-c",
                             "exec " + std::string(wstest::Python()) + " " + PBX + " '" + PBX_PASSWORD +
                                 "' ordalis-app-session-key1: <&" + std::to_string(toPbx[0])},
                            fd, fd);
        close(fd);
        close(toPbx[0]);
        in = toPbx[1];
        if (!WaitUntil([&] { return HasText(log, "READY "); }, 30000, pid))
            return "the PBX did not start:\n" + wstest::ReadAll(log);
        std::string ready = wstest::ReadAll(log);
        port = atoi(ready.c_str() + ready.find("READY ") + 6);
        return "";
    }
    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/pbx"; }
    bool Send(const std::string& json)
    {
        std::string line = json + "\n";
        return write(in, line.data(), line.size()) == ssize_t(line.size());
    }
    ~ScriptedPbx()
    {
        if (in >= 0) close(in);
        wstest::Stop(pid);
    }
};

// Skips unless every peer is there.
#define NEED_PEERS()                                                                                    \
    struct stat st;                                                                                     \
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";                                     \
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";      \
    if (!NotificationServer::Available()) GTEST_SKIP() << "python3-dbus or python3-gi is not installed"

// The server's lines polled until done() holds.
bool WaitServer(NotificationServer& server, const std::function<bool()>& done, pid_t program)
{
    return WaitUntil(
        [&] {
            server.Poll();
            return done();
        },
        60000, program);
}

TEST(NotifyProgram, NotificationPushShowsAndItsAcceptReachesTheCore)
{
    NEED_PEERS();
    if (!push_test::HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    std::vector<std::string> hex = push_test::Encrypt(
        "pr0g", PUSH_PASSWORD,
        {R"({"ref":"call-7","type":"PhoneCall","title":"Ann Lee","text":"calls you","acceptTitle":"Accept"})",
         R"({"ref":"call-"})"});
    ASSERT_EQ(hex.size(), 2u);
    std::string documents = wstest::Shell("mktemp -d /tmp/ordalis-notify-program-XXXXXX");
    while (!documents.empty() && documents.back() == '\n') documents.pop_back();
    ASSERT_FALSE(documents.empty());
    std::ofstream(documents + "/config.json") << "{\"pushPassword\":\"" << PUSH_PASSWORD << "\"}";

    std::string result = netns::run("true", [&]() -> std::string {
        DBusTestBus bus;
        if (!bus.ok()) return "the private session bus did not start";
        NotificationServer server;
        if (!WaitServer(server, [&] { return server.Ready(); }, -1)) return "the notification server did not start";
        Program program(documents);
        if (!program.Start({"HOME=" + documents})) return "the program did not get ready:\n" + Tail(program.log);

        std::string answer =
            Control(documents, push_test::ControlLine("voip", push_test::Push("notification", "pr0g", hex[0])));
        if (answer != R"({"type":"push","result":"done"})") return "control socket answered " + answer;
        if (!WaitServer(server, [&] { return server.Count("notify") == 1; }, program.pid))
            return "no Notify:\n" + Tail(program.log);
        NotificationServer::Event shown = server.Last("notify");
        std::string failures;
        if (shown.title != "Ann Lee") failures += "title " + shown.title + "; ";
        if (shown.body != "calls you") failures += "body " + shown.body + "; ";
        if (shown.actions != "default||accept|Accept|reject|Reject") failures += "actions " + shown.actions + "; ";
        // A client that does not own the service's name cannot answer.
        server.Invoke(shown.id, "reject", true);
        server.Invoke(shown.id, "accept");
        if (!WaitUntil([&] { return HasText(program.log, "phone_local_notification_accept call-7"); }, 60000,
                       program.pid))
            failures += "the core got no accept:\n" + Tail(program.log);
        if (HasText(program.log, "phone_local_notification_reject")) failures += "the other client's reject counted; ";
        // An "obsolete" push withdraws by prefix.
        answer = Control(documents, push_test::ControlLine("alert", push_test::Push("obsolete", "pr0g", hex[1])));
        if (answer != R"({"type":"push","result":"done"})") failures += "control socket answered " + answer + "; ";
        if (!WaitServer(server, [&] { return server.Count("close") == 1; }, program.pid))
            failures += "the obsolete push closed nothing; ";
        else if (server.Last("close").id != shown.id) failures += "another notification closed; ";
        return failures;
    });
    wstest::Shell("rm -rf '" + documents + "'");
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

TEST(NotifyProgram, IncomingPbxCallShowsAndAcceptConnectsIt)
{
    NEED_PEERS();
    if (!wstest::Shell("command -v jq").size()) GTEST_SKIP() << "jq is not installed";
    if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
        std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    std::string documents = wstest::Shell("mktemp -d /tmp/ordalis-notify-pbx-XXXXXX");
    while (!documents.empty() && documents.back() == '\n') documents.pop_back();
    ASSERT_FALSE(documents.empty());

    std::string result = netns::run(NETWORK, [&]() -> std::string {
        DBusTestBus bus;
        if (!bus.ok()) return "the private session bus did not start";
        NotificationServer server;
        if (!WaitServer(server, [&] { return server.Ready(); }, -1)) return "the notification server did not start";

        ScriptedPbx pbx;
        std::string failed = pbx.Start(documents);
        if (!failed.empty()) return failed;
        int status = -1;
        wstest::Shell("jq -n --arg url '" + pbx.Url() + "' --arg pwd '" + PBX_PASSWORD + "' --arg hw '" + HW +
                          "' '{localStorage: {SignalingServiceUrl: $url, SignalingServiceApp: \"phoneapp\", "
                          "SignalingServiceUsr: \"alice\", SignalingServicePwd: $pwd, SignalingServiceDomain: "
                          "\"example.com\", SignalingServiceHw: $hw}}' > " +
                          documents + "/config.json",
                      &status);
        if (status != 0) return std::string("cannot write the configuration");
        // No sound device is needed: the ringer plays into nothing, call
        // audio goes to a file.
        std::ofstream(documents + "/.asoundrc") << "pcm.!default { type null }\n";
        Program program(documents);
        if (!program.Start({"HOME=" + documents, "ORDALIS_AUDIO_FILES=:" + documents + "/call.wav"}))
            return "the program did not get ready:\n" + Tail(program.log);
        if (!WaitUntil([&] { return HasText(pbx.log, "presence_subscribe"); }, 60000, program.pid))
            return "the registration did not come up:\n" + wstest::ReadAll(pbx.log) + Tail(program.log);

        if (!pbx.Send(R"({"cmd":"offer","call":10,"cg":{"num":"201","sip":"bob"}})")) return std::string("no offer");
        if (!WaitServer(server, [&] { return server.Count("notify") >= 1; }, program.pid))
            return "the call did not show:\n" + Tail(program.log);
        NotificationServer::Event shown = server.Last("notify");
        std::string failures;
        if (shown.actions != "default||accept|Accept|reject|Reject") failures += "actions " + shown.actions + "; ";
        if (HasText(pbx.log, "\"type\":\"conn\"")) failures += "connected before the accept; ";
        server.Invoke(shown.id, "accept");
        if (!WaitUntil([&] { return HasText(pbx.log, "\"type\":\"conn\""); }, 60000, program.pid))
            failures += "the PBX saw no connect:\n" + Tail(pbx.log) + "\n---\n" + Tail(program.log);
        return failures;
    });
    wstest::Shell("rm -rf '" + documents + "'");
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// The program registered at the scripted PBX, with a recording notification
// server, its settings page on an HTTP port of its own; failures gather in
// one text.
struct SwitchRun {
    NotificationServer& server;
    ScriptedPbx& pbx;
    Program& program;
    uint16_t httpPort;
    std::string failures;

    // The switch set as the settings page sets it.
    void Set(const char* value)
    {
        std::string answer = wstest::Shell(
            "timeout 120 " + std::string(wstest::Python()) + " " + testpaths::Source("/tests/client/client_peer.py set ws://127.0.0.1:") + std::to_string(httpPort) + "/client/websocket " +
            SERVICE_PASSWORD + " showDesktopNotifications " + value + " 2>&1");
        std::string expected = std::string("login True\nshowDesktopNotifications ") + value + "\n";
        if (answer != expected) failures += "the page got " + answer + "; ";
    }
    // Call n from number n rings and shows with its accept and reject; the
    // PBX ends it unanswered and its notification is withdrawn.
    bool RingAndEnd(int n)
    {
        std::string call = std::to_string(n);
        std::string title = "Call from " + call;
        if (!pbx.Send(R"({"cmd":"offer","call":)" + call + R"(,"cg":{"num":")" + call + R"("}})")) {
            failures += "no offer " + call + "; ";
            return false;
        }
        if (!WaitServer(server, [&] { return server.Last("notify").title == title; }, program.pid)) {
            failures += "call " + call + " did not show:\n" + Tail(program.log) + "\n";
            return false;
        }
        NotificationServer::Event shown = server.Last("notify");
        if (shown.actions != "default||accept|Accept|reject|Reject")
            failures += "call " + call + " shows the actions " + shown.actions + "; ";
        size_t closed = server.Count("close");
        if (!pbx.Send(R"({"cmd":"release","call":)" + call + "}")) return false;
        if (!WaitServer(server, [&] { return server.Count("close") > closed; }, program.pid)) {
            failures += "call " + call + " was not withdrawn:\n" + Tail(program.log) + "\n";
            return false;
        }
        return true;
    }
    bool Shows(const std::string& title)
    {
        return WaitServer(server, [&] { return server.Last("notify").title == title; }, program.pid);
    }
    // The titles of every notification shown so far, in order.
    std::string Titles() const
    {
        std::string titles;
        for (const NotificationServer::Event& e : server.All("notify")) titles += e.title + "|";
        return titles;
    }
};

// Runs body on the program with its configuration (registration and
// config, members added to config.json) in a namespace of its own.
void RunSwitch(const std::string& config, const std::function<void(SwitchRun&)>& body)
{
    if (!wstest::Shell("command -v jq").size()) GTEST_SKIP() << "jq is not installed";
    if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
        std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    std::string documents = wstest::Shell("mktemp -d /tmp/ordalis-notify-switch-XXXXXX");
    while (!documents.empty() && documents.back() == '\n') documents.pop_back();
    ASSERT_FALSE(documents.empty());

    std::string result = netns::run(NETWORK, [&]() -> std::string {
        DBusTestBus bus;
        if (!bus.ok()) return "the private session bus did not start";
        NotificationServer server;
        if (!WaitServer(server, [&] { return server.Ready(); }, -1)) return "the notification server did not start";
        ScriptedPbx pbx;
        std::string failed = pbx.Start(documents);
        if (!failed.empty()) return failed;
        int status = -1;
        if (!WritePbxRegistration(documents, "notify2", pbx.Url(), PBX_PASSWORD) ||
            (wstest::Shell("jq '. + " + config + "' " + documents + "/config.json > " + documents + "/c.json && mv " +
                               documents + "/c.json " + documents + "/config.json",
                           &status),
             status != 0))
            return std::string("cannot write the configuration");
        std::ofstream(documents + "/.asoundrc") << "pcm.!default { type null }\n";
        uint16_t httpPort = testports::LoopbackPort();
        Program program(documents);
        if (!program.Start({"HOME=" + documents, "ORDALIS_AUDIO_FILES=:" + documents + "/call.wav",
                            std::string("ORDALIS_SERVICE_PASSWORD=") + SERVICE_PASSWORD},
                           {"--http=" + std::to_string(httpPort)}))
            return "the program did not get ready:\n" + Tail(program.log);
        if (!WaitUntil([&] { return HasText(pbx.log, "presence_subscribe"); }, 60000, program.pid))
            return "the registration did not come up:\n" + wstest::ReadAll(pbx.log) + Tail(program.log);
        SwitchRun run{server, pbx, program, httpPort, ""};
        body(run);
        return run.failures;
    });
    wstest::Shell("rm -rf '" + documents + "'");
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// The settings page's "desktop notifications" switch, from off (its
// default) to on and back: a missed call of the scripted PBX shows on the
// notification server only while it is on, and a ringing call shows with
// its accept and reject either way (a desktop has no call screen). Each
// call is ended by the PBX before the next is offered; the program hands
// its notifications on in order, so a missed call shown by mistake would
// come before the next call's notification.
TEST(NotifyProgram, DesktopNotificationsSwitchShowsMissedCallsOnlyWhenOn)
{
    NEED_PEERS();
    RunSwitch("{}", [](SwitchRun& run) {
        // Off as configured by default: call 11's missed call does not show.
        if (!run.RingAndEnd(11)) return;
        run.Set("true");
        if (!run.RingAndEnd(12)) return;
        if (!run.Shows("Missed call from 12")) run.failures += "the missed call did not show while on; ";
        run.Set("false");
        // Switching off withdraws nothing: the one close is call 13's.
        size_t closed = run.server.Count("close");
        if (!run.RingAndEnd(13)) return;
        if (run.server.Count("close") != closed + 1) run.failures += "switching off withdrew a notification; ";
        if (!run.RingAndEnd(14)) return;
        std::string expected = "Call from 11|Call from 12|Missed call from 12|Call from 13|Call from 14|";
        if (run.Titles() != expected) run.failures += "shown " + run.Titles() + " instead of " + expected;
    });
}

// The switch as stored holds from the start: switched on before, a missed
// call shows without the page.
TEST(NotifyProgram, StoredDesktopNotificationsSwitchHoldsFromTheStart)
{
    NEED_PEERS();
    RunSwitch(R"({"showDesktopNotifications": {"value": true, "force": false}})", [](SwitchRun& run) {
        if (!run.RingAndEnd(21)) return;
        if (!run.Shows("Missed call from 21"))
            run.failures += "the missed call did not show: " + run.Titles() + "\n" + Tail(run.program.log);
    });
}

}  // namespace

// The call id of the last setup of ours the PBX got, or -1.
int LastSetupCall(const std::string& pbxLog)
{
    std::string text = wstest::ReadAll(pbxLog);
    size_t line = text.rfind("\"type\":\"setup\"");
    if (line == std::string::npos) return -1;
    size_t msg = text.find("\"msg\":{", text.rfind('\n', line) + 1);
    size_t call = msg == std::string::npos ? msg : text.find("\"call\":", msg);
    return call == std::string::npos ? -1 : atoi(text.c_str() + call + 7);
}

// Whether the program sent a release for its last setup's call: the
// log's lines are the messages the PBX got, each naming its call (an
// earlier dial's release, late or not, names another or comes before).
bool ReleasedByUs(const std::string& pbxLog, int call)
{
    std::string text = wstest::ReadAll(pbxLog);
    size_t setup = text.rfind("\"type\":\"setup\"");
    if (setup == std::string::npos) return false;
    std::istringstream lines(text.substr(setup));
    const std::string id = "\"call\":" + std::to_string(call);
    for (std::string line; std::getline(lines, line);) {
        size_t msg = line.find("\"msg\":{");
        if (msg == std::string::npos) continue;
        size_t at = line.find(id, msg);
        if (at == std::string::npos || isdigit(static_cast<unsigned char>(line[at + id.size()]))) continue;
        if (line.find("\"type\":\"rel", msg) != std::string::npos) return true;
    }
    return false;
}

// One call is dialled at a time: a missed call's call back, tapped on its
// notification while the person's own dial (a URL handed over) is still
// being set up, kept at the PBX or ringing at the callee, places no call
// beside it; the terminal says why, and the dial goes on. Once nothing is
// being set up, the call back is placed.
TEST(NotifyProgram, ACallBackWhileADialIsBeingSetUpPlacesNothing)
{
    NEED_PEERS();
    RunSwitch(R"({"showDesktopNotifications": {"value": true, "force": false}})", [](SwitchRun& run) {
        const std::string& log = run.program.log;
        const std::string& pbxLog = run.pbx.log;
        auto setups = [&] { return wstest::CountOf(wstest::ReadAll(pbxLog), "\"type\":\"setup\""); };
        // Three missed calls, one for each tap.
        std::vector<uint32_t> missed;
        for (int n : { 31, 32, 33 }) {
            if (!run.RingAndEnd(n)) return;
            std::string title = "Missed call from " + std::to_string(n);
            if (!run.Shows(title)) {
                run.failures += title + " did not show: " + run.Titles() + "\n" + Tail(log);
                return;
            }
            NotificationServer::Event shown = run.server.Last("notify");
            if (shown.actions.find("callback|") == std::string::npos)
                run.failures += title + " shows the actions " + shown.actions + "; ";
            missed.push_back(shown.id);
        }
        const struct {
            const char* name;
            bool ringing;  // else kept at the PBX
            int from;
        } rows[] = { { "kept at the PBX", false, 31 }, { "ringing at the callee", true, 32 } };
        for (size_t i = 0; i < 2; i++) {
            const auto& row = rows[i];
            const size_t term = wstest::ReadAll(log).size();
            const int before = setups();
            std::string taken = Control(run.program.documents, R"({"type":"url","url":"tel:200"})" "\n");
            if (taken.find("\"taken\"") == std::string::npos) {
                run.failures += std::string(row.name) + ": tel:200 was not taken: " + taken;
                return;
            }
            if (!WaitUntil([&] { return setups() > before; }, 60000, run.program.pid)) {
                run.failures += std::string(row.name) + ": the PBX got no setup for 200:\n" + Tail(log);
                return;
            }
            const int call = LastSetupCall(pbxLog);
            if (row.ringing) {
                size_t shown = run.server.Count("notify");
                run.pbx.Send(R"({"cmd":"send","msg":{"mt":"Signaling","api":"PbxSignal","src":"registration","call":)" +
                             std::to_string(call) + R"(,"sig":{"type":"alert"}}})");
                // With no call screen the ringing dial shows as the active call.
                if (!WaitServer(run.server, [&] { return run.server.Count("notify") > shown; }, run.program.pid)) {
                    run.failures += std::string(row.name) + ": the dial's ringing did not show:\n" + Tail(log);
                    return;
                }
            }
            const std::string said = "ordalis: the call to " + std::to_string(row.from) +
                                     " was not made: the call to 200 is still being set up";
            run.server.Invoke(missed[i], "callback");
            if (!WaitUntil([&] { return wstest::ReadAll(log).find(said, term) != std::string::npos; }, 30000,
                           run.program.pid))
                run.failures += std::string(row.name) + ": the terminal did not say \"" + said + "\"\n" +
                                wstest::ReadAll(log).substr(term) + "\n";
            // Nothing of the call back comes later.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            if (setups() != before + 1)
                run.failures += std::string(row.name) + ": the call back placed a call beside the dial:\n" +
                                Tail(pbxLog) + "\n";
            if (wstest::ReadAll(log).find("ordalis: call with 200 ended", term) != std::string::npos ||
                ReleasedByUs(pbxLog, call))
                run.failures += std::string(row.name) + ": the dial ended with the call back\n" +
                                wstest::ReadAll(log).substr(term) + "\n";
            run.pbx.Send(R"({"cmd":"release","call":)" + std::to_string(call) + "}");
            // The refusal is said first and the call's end right after it:
            // the next row reads the terminal from past both, or this dial's
            // end would be taken for the next one's.
            if (!WaitUntil([&] {
                    std::string text = wstest::ReadAll(log);
                    size_t refused = text.find("ordalis: the call to 200 was refused", term);
                    return refused != std::string::npos &&
                           text.find("ordalis: call with 200 ended", refused) != std::string::npos;
                }, 30000, run.program.pid)) {
                run.failures += std::string(row.name) + ": the PBX's release of the dial was not said, or not its end\n" +
                                wstest::ReadAll(log).substr(term) + "\n";
                return;
            }
        }
        // Nothing being set up: the third call back is placed.
        const int before = setups();
        run.server.Invoke(missed[2], "callback");
        if (!WaitUntil([&] { return setups() > before; }, 30000, run.program.pid) ||
            wstest::ReadAll(pbxLog).find("33", wstest::ReadAll(pbxLog).rfind("\"type\":\"setup\"")) ==
                std::string::npos)
            run.failures += "the call back with nothing being set up placed no call to 33:\n" + Tail(pbxLog) + "\n";
    });
}
