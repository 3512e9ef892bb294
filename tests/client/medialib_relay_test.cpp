// A web app's "AllocChannel" through the running program in a network
// namespace of the test's own, with coturn (static user) as STUN and TURN
// server: the local description that comes back holds at most ten
// candidates, exactly one of them a relay, none on loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/media/netns.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const PEER = testpaths::Source("/tests/client/medialib_peer.py");
const char SERVICE_PASSWORD[] = "a-media-password-for-tests";
// Twelve addresses on one interface: more candidates than a web app gets.
constexpr int ADDRESSES = 12;

std::string AddressesSetup()
{
    std::string s = "ip link add d0 type veth peer name d1 && ip link set d0 up && ip link set d1 up";
    for (int i = 1; i <= ADDRESSES; i++) s += " && ip addr add 10.81.1." + std::to_string(i) + "/24 dev d0";
    return s;
}

// Gives up as soon as the process has ended, not only after ms. That waitpid reaps the child.
bool WaitForText(const std::string& path, const std::string& text, pid_t pid, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (wstest::ReadAll(path).find(text) != std::string::npos) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(MedialibRelay, AllocChannelSendsAtMostTenCandidatesWithOneRelay)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    if (!netns::have("turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
        std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    char dir[] = "/tmp/ordalis-medialib-relay-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string documents = dir;
    // The body reports through its return value: empty text is success, anything else becomes the
    // failure message below.
    std::string result = netns::run(AddressesSetup(), [&]() -> std::string {
        netns::Coturn turn;
        if (!turn.start(documents, "10.81.1.1")) return "turnserver did not come up: " + turn.logText();
        std::string log = documents + "/out.log";
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        setenv("ORDALIS_AUDIO_FILES", (":" + documents + "/out.wav").c_str(), 1);
        // Fixed ports will do here, since the namespace has a port space of its own.
        pid_t pid = wstest::Spawn({ PROGRAM, "--documents=" + documents, "--http=10108", "--https=10109" }, fd, fd);
        close(fd);
        if (pid <= 0) return std::string("the program did not start");
        std::string failure;
        // The start address is printed once the client is ready.
        if (!WaitForText(log, "ordalis: open ", pid, 60000))
            failure = "the program did not get ready:\n" + wstest::ReadAll(log) + wstest::ReadAll(documents + "/trace.txt");
        else {
            // The raw strings are split only to insert the user and password. The JSON is passed
            // to the shell in single quotes, so it must not contain one itself.
            std::string members = std::string(R"({"iceServers":[{"urls":"stun:10.81.1.1:3478"},)") +
                                  R"({"urls":["turn:10.81.1.1:3478?transport=udp"],"username":")" +
                                  netns::Coturn::USER + R"(","credential":")" + netns::Coturn::PASSWORD + R"("}]})";
            // Standard error goes to a file so that only the peer's result line is compared; the
            // file is added to the message on a mismatch.
            std::string out = wstest::Shell("timeout 150 " + std::string(wstest::Python()) + " " + PEER +
                                            " alloc ws://127.0.0.1:10108/medialib " + SERVICE_PASSWORD + " '" +
                                            members + "' 2>" + documents + "/peer.err");
            // Twelve host addresses alone would exceed the limit of ten, so the relay has to keep
            // its place when the list is cut: one relay and nine others.
            std::string expected = "result c1 RemoteRtp candidates 10 relay 1 loopback 0 codecs "
                                   "G711_A,G711_u,G722,G729,G729A,G729B,G729AB,OPUS_NB,OPUS_WB,DTMF\n";
            if (out != expected)
                failure = "got: " + out + "wanted: " + expected + wstest::ReadAll(documents + "/peer.err") +
                          "\n--- turnserver\n" + turn.logText().substr(0, 4000);
        }
        // Failures above are collected instead of returned, so the program is stopped on every
        // path that got this far.
        wstest::Stop(pid);
        return failure;
    });
    // The logs can go now, because the parts a failure needs were already copied into result.
    wstest::Shell("rm -rf '" + documents + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
