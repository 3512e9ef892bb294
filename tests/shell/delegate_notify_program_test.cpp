// The ordalis program with a recording notification server on a private
// session bus, in a network namespace of its own: a "notification" push
// handed in on the control socket shows with its title, body and the
// "call" actions, the server's "accept" reaches the core (the same signal
// from another client does not) and an "obsolete" push closes it; an incoming
// call of the scripted PBX shows on the server with the "call" actions (the
// program has no call screen) and "accept" connects it at the PBX.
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
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/shell/dbus_test_bus.h"
#include "tests/shell/notification_server.h"
#include "tests/shell/push_encrypt.h"
#include "tests/media/netns.h"
#include "tests/webserver/server_process.h"

namespace {

const char* const PROGRAM = ORDALIS_BINARY_DIR "/ordalis";
const char* const PBX = ORDALIS_SOURCE_DIR "/tests/signaling/fake_pbx.py";
const char PUSH_PASSWORD[] = "0a1b2c3d4e5f";
const char PBX_PASSWORD[] = "pbx password";
const char HW[] = "notify1";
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
    bool Start(std::vector<std::string> env)
    {
        log = documents + "/out.log";
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {PROGRAM, "--documents=" + documents, "--log-flags=1"});
        pid = wstest::Spawn(argv, fd, fd);
        close(fd);
        return pid > 0 && WaitUntil([&] { return HasText(log, "client ready"); }, 90000, pid);
    }
    ~Program() { wstest::Stop(pid); }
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

        // The scripted PBX on the namespace's loopback, its commands on a pipe.
        std::string pbxLog = documents + "/pbx.log";
        int fd = open(pbxLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int toPbx[2];
        if (pipe(toPbx) != 0 || fcntl(toPbx[1], F_SETFD, FD_CLOEXEC) != 0) return std::string("pipe failed");
        pid_t pbx = wstest::Spawn({"sh", "-c",
                                   "exec " + std::string(wstest::Python()) + " " + PBX + " '" + PBX_PASSWORD +
                                       "' ordalis-app-session-key1: <&" + std::to_string(toPbx[0])},
                                  fd, fd);
        close(fd);
        close(toPbx[0]);
        struct PbxEnd {
            pid_t pid;
            int in;
            ~PbxEnd()
            {
                close(in);
                wstest::Stop(pid);
            }
        } pbxEnd{pbx, toPbx[1]};
        if (!WaitUntil([&] { return HasText(pbxLog, "READY "); }, 30000, pbx))
            return "the PBX did not start:\n" + wstest::ReadAll(pbxLog);
        std::string ready = wstest::ReadAll(pbxLog);
        int pbxPort = atoi(ready.c_str() + ready.find("READY ") + 6);

        int status = -1;
        wstest::Shell("jq -n --arg url 'ws://127.0.0.1:" + std::to_string(pbxPort) + "/pbx' --arg pwd '" +
                          PBX_PASSWORD + "' --arg hw '" + HW +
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
        if (!WaitUntil([&] { return HasText(pbxLog, "presence_subscribe"); }, 60000, program.pid))
            return "the registration did not come up:\n" + wstest::ReadAll(pbxLog) + Tail(program.log);

        std::string offer = R"({"cmd":"offer","call":10,"cg":{"num":"201","sip":"bob"}})"
                            "\n";
        if (write(toPbx[1], offer.data(), offer.size()) != ssize_t(offer.size())) return std::string("no offer");
        if (!WaitServer(server, [&] { return server.Count("notify") >= 1; }, program.pid))
            return "the call did not show:\n" + Tail(program.log);
        NotificationServer::Event shown = server.Last("notify");
        std::string failures;
        if (shown.actions != "default||accept|Accept|reject|Reject") failures += "actions " + shown.actions + "; ";
        if (HasText(pbxLog, "\"type\":\"conn\"")) failures += "connected before the accept; ";
        server.Invoke(shown.id, "accept");
        if (!WaitUntil([&] { return HasText(pbxLog, "\"type\":\"conn\""); }, 60000, program.pid))
            failures += "the PBX saw no connect:\n" + Tail(pbxLog) + "\n---\n" + Tail(program.log);
        return failures;
    });
    wstest::Shell("rm -rf '" + documents + "'");
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
