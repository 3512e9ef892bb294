// Application sharing through "/medialib" between two programs in two
// network namespaces joined by a veth pair. A web app on each side opens
// "/appsharing", B's user interface also "/appsharing/share1/" to view the
// channel "share1" (a container path without the "/" after the channel id is
// refused). A's application list arrives with the name encrypted under the
// session's own key; both connect a sharing channel (ICE, plain DTLS); A
// shares its screen, which starts the broadcast receiver on 127.0.0.1:10010
// in A's namespace until the screen is unshared; the broadcast stand-in
// replays a VP8 file to the receiver meanwhile. The sharing channel's SCTP
// association opens its data channel (both programs' logs show the request
// and its acknowledgement).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/client/wav_tone.h"
#include "tests/media/netns.h"
#include "tests/webserver/server_process.h"

namespace {

const char* const PROGRAM = ORDALIS_BINARY_DIR "/ordalis";
const char* const DRIVER = ORDALIS_SOURCE_DIR "/tests/client/medialib_call.py";
const char* const SENDER = ORDALIS_SOURCE_DIR "/tests/appsharing/broadcast_sender.py";
const char SERVICE_PASSWORD[] = "a-media-password-for-tests";

bool WaitForText(const std::string& path, const std::string& text, pid_t pid, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (wstest::ReadAll(path).find(text) != std::string::npos) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Log lines of the association's data channel (the programs run with the
// sharing log flag): the open request sent and its acknowledgement taken,
// or the request taken and acknowledged.
bool DataChannelOpener(const std::string& log)
{
    return log.find("GenerateWebrtcDcepMessage") != std::string::npos
           && log.find("ProcessWebrtcDcepOkMsg DCEP Ok") != std::string::npos;
}

bool DataChannelAcceptor(const std::string& log)
{
    return log.find("ProcessWebrtcDcepMsg msg=3") != std::string::npos
           && log.find("GenerateWebrtcDcepOkMessage") != std::string::npos;
}

std::string SctpLines(const std::string& log)
{
    std::string lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.find("SCTP") != std::string::npos) lines += line + "\n";
        at = end + 1;
    }
    return lines.substr(0, 6000);
}

struct Side {
    netns::Host host;
    std::string dir, log;
    pid_t pid = -1;
    ~Side() { wstest::Stop(pid); }
    bool Start(const std::string& base, const char* name)
    {
        dir = base + "/" + name;
        mkdir(dir.c_str(), 0700);
        if (!WriteWav(dir + "/in.wav", 16000, std::vector<int16_t>(16000))) return false;
        log = dir + "/out.log";
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        setenv("ORDALIS_AUDIO_FILES", (dir + "/in.wav:" + dir + "/out.wav").c_str(), 1);
        pid = wstest::Spawn({ "nsenter", "--net=" + host.net(), PROGRAM, "--documents=" + dir, "--http=10108",
                              "--https=10109", "--log-flags=8000001" },   // with the sharing and SCTP log
                            fd, fd);
        close(fd);
        return pid > 0 && WaitForText(log, "client ready", pid, 60000);
    }
};

TEST(MedialibSharing, AnnouncedScreenIsSharedAndTheBroadcastReceiverRunsWhileShared)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    if (!netns::have("ss")) GTEST_SKIP() << "ss (iproute2) is not installed";
    if (!netns::have("vpxenc")) GTEST_SKIP() << "vpxenc (vpx-tools) is not installed";
    const std::string python = wstest::Python();
    if (wstest::Shell(python + " -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    if (wstest::Shell(python + " -c 'from Cryptodome.Cipher import ARC4; print(1)' 2>/dev/null").find('1')
        == std::string::npos)
        GTEST_SKIP() << "python3-pycryptodome is not installed";
    char base[] = "/tmp/ordalis-medialib-share-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    // 20 frames of a moving 64 x 48 picture, a key frame every 10.
    const std::string ivf = dir + "/screen.ivf";
    const std::string make
        = python
          + " -c \"import sys\nw,h=64,48\nsys.stdout.buffer.write(b'YUV4MPEG2 W64 H48 F30:1 Ip C420\\n')"
            "\nfor i in range(20):\n sys.stdout.buffer.write(b'FRAME\\n'+bytes((x*3+i*7)%256 for x in "
            "range(w*h))+bytes([128])*(w*h//2))\" | vpxenc --codec=vp8 --ivf --kf-max-dist=10 "
            "--kf-min-dist=10 -q -o "
          + ivf + " - 2>/dev/null";
    ASSERT_EQ(system(make.c_str()), 0);
    std::string result = netns::run("true", [&]() -> std::string {
        Side a, b;
        if (!a.host.start() || !b.host.start()) return std::string("SKIP: cannot make nested network namespaces");
        std::string cmd = "ip link add va type veth peer name vb && ip link set va netns " + std::to_string(a.host.pid)
                          + " && ip link set vb netns " + std::to_string(b.host.pid);
        if (system(cmd.c_str()) != 0) return std::string("SKIP: cannot make a veth pair");
        if (!a.host.run("ip link set lo up && ip addr add 10.83.0.1/24 dev va && ip link set va up")
            || !b.host.run("ip link set lo up && ip addr add 10.83.0.2/24 dev vb && ip link set vb up"))
            return std::string("cannot set the addresses up");
        if (!a.Start(dir, "a")) return "program A did not get ready:\n" + wstest::ReadAll(a.log);
        if (!b.Start(dir, "b")) return "program B did not get ready:\n" + wstest::ReadAll(b.log);
        std::string out = wstest::Shell("timeout 200 " + python + " " + DRIVER + " share " + a.host.net() + " "
                                        + b.host.net() + " 10108 10108 " + SERVICE_PASSWORD + " " + SENDER + " " + ivf
                                        + " 2>" + dir + "/driver.err");
        wstest::Stop(a.pid);
        wstest::Stop(b.pid);
        a.pid = b.pid = -1;
        const std::string expected = "unterminated refused\n"
                                     "login True True True\n"
                                     "app 0 Primary desktop False\n"
                                     "alloc True True ['JRFB', 'JRFB2', 'VIDEO_CODER']\n"
                                     "connect connected connected  \n"
                                     "listening False True\n"
                                     "sender 0 ";
        if (out.compare(0, expected.size(), expected) != 0
            || out.find("unshared False\nreleased\n") == std::string::npos)
            return "driver said:\n" + out + wstest::ReadAll(dir + "/driver.err") + "\n--- A\n"
                   + wstest::ReadAll(a.log).substr(0, 6000) + "\n--- B\n" + wstest::ReadAll(b.log).substr(0, 6000);
        // The pair's data channel opened: the side that opened the
        // association asked for the channel and had it acknowledged, the
        // other side took the request and acknowledged it.
        std::string logA = wstest::ReadAll(a.log), logB = wstest::ReadAll(b.log);
        if (!(DataChannelOpener(logA) && DataChannelAcceptor(logB))
            && !(DataChannelOpener(logB) && DataChannelAcceptor(logA)))
            return "the data channel did not open:\n--- A\n" + SctpLines(logA) + "--- B\n" + SctpLines(logB);
        return std::string();
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
