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
// and its acknowledgement). The screen's pictures travel as video: shared
// from A's "/video" page, the replayed frames reach B's video channel.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/wav_tone.h"
#include "tests/media/netns.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using wstest::WaitForText;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const DRIVER = testpaths::Source("/tests/client/medialib_call.py");
const char* const SENDER = testpaths::Source("/tests/appsharing/broadcast_sender.py");
const char SERVICE_PASSWORD[] = "a-media-password-for-tests";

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

// The frames of an IVF file: size and key-frame flag, in file order.
struct IvfFrame {
    size_t size;
    bool key;
};

std::vector<IvfFrame> IvfFrames(const std::string& path)
{
    const std::string d = wstest::ReadAll(path);
    std::vector<IvfFrame> out;
    if (d.size() < 32) return out;
    const auto byte = [&](size_t i) { return size_t(uint8_t(d[i])); };
    size_t pos = byte(6) | byte(7) << 8;
    while (pos + 12 <= d.size()) {
        const size_t n = byte(pos) | byte(pos + 1) << 8 | byte(pos + 2) << 16 | byte(pos + 3) << 24;
        if (n == 0 || pos + 12 + n > d.size()) break;
        // A VP8 key frame has bit 0 of its first byte clear.
        out.push_back({ n, (byte(pos + 12) & 1) == 0 });
        pos += 12 + n;
    }
    return out;
}

// The RTP payload lengths of the VP8 packets B's video channel took, in
// order (B runs with the video log).
std::vector<size_t> ReceivedVp8Payloads(const std::string& log)
{
    std::vector<size_t> out;
    const std::string marker = "::RecvVp8 len=";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        out.push_back(size_t(strtoul(log.c_str() + at + marker.size(), nullptr, 10)));
    return out;
}

struct Side {
    netns::Host host;
    std::string dir, log;
    pid_t pid = -1;
    ~Side() { wstest::Stop(pid); }
    bool Start(const std::string& base, const char* name, const char* logFlags = "8000001")
    {
        dir = base + "/" + name;
        mkdir(dir.c_str(), 0700);
        if (!WriteWav(dir + "/in.wav", 16000, std::vector<int16_t>(16000))) return false;
        log = dir + "/out.log";
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        setenv("ORDALIS_AUDIO_FILES", (dir + "/in.wav:" + dir + "/out.wav").c_str(), 1);
        pid = wstest::Spawn({ "nsenter", "--net=" + host.net(), PROGRAM, "--documents=" + dir, "--http=10108",
                              "--https=10109", std::string("--log-flags=") + logFlags },
                            fd, fd);
        close(fd);
        return pid > 0 && WaitForText(log, "client ready", pid, 60000);
    }
};

// Why the screen-sharing tests cannot run here, or an empty text.
std::string MissingScreenPeer(const std::string& python)
{
    if (!netns::have("nsenter")) return "nsenter is not installed";
    if (!netns::have("ss")) return "ss (iproute2) is not installed";
    if (!netns::have("vpxenc")) return "vpxenc (vpx-tools) is not installed";
    if (wstest::Shell(python + " -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
        return "python3-websockets is not installed";
    if (wstest::Shell(python + " -c 'from Cryptodome.Cipher import ARC4; print(1)' 2>/dev/null").find('1')
        == std::string::npos)
        return "python3-pycryptodome is not installed";
    return "";
}

// A VP8 file of frames moving 64 x 48 pictures, a key frame every 10.
bool MakeScreenIvf(const std::string& python, const std::string& ivf, int frames)
{
    const std::string make
        = python
          + " -c \"import sys\nw,h=64,48\nsys.stdout.buffer.write(b'YUV4MPEG2 W64 H48 F30:1 Ip C420\\n')"
            "\nfor i in range(" + std::to_string(frames) + "):\n sys.stdout.buffer.write(b'FRAME\\n'+bytes((x*3+i*7)%256 for x in "
            "range(w*h))+bytes([128])*(w*h//2))\" | vpxenc --codec=vp8 --ivf --kf-max-dist=10 "
            "--kf-min-dist=10 -q -o "
          + ivf + " - 2>/dev/null";
    return system(make.c_str()) == 0;
}

TEST(MedialibSharing, AnnouncedScreenIsSharedAndTheBroadcastReceiverRunsWhileShared)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    const std::string python = wstest::Python();
    std::string missing = MissingScreenPeer(python);
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-medialib-share-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    // 20 frames of a moving 64 x 48 picture, a key frame every 10.
    const std::string ivf = dir + "/screen.ivf";
    ASSERT_TRUE(MakeScreenIvf(python, ivf, 20));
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

// The sharing web apps of a program may come and go; only when the last one
// closes is nothing left shared (the screen is no longer captured: the
// broadcast receiver stops) and the application list unsubscribed. The
// application is shared before any channel exists, so that no channel's end
// withdraws it in the web apps' place.
TEST(MedialibSharing, LastSharingWebAppClosingWithdrawsTheSharedApplications)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    const std::string python = wstest::Python();
    std::string missing = MissingScreenPeer(python);
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-medialib-withdraw-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = netns::run("true", [&]() -> std::string {
        Side a;
        if (!a.host.start()) return std::string("SKIP: cannot make nested network namespaces");
        if (!a.host.run("ip link set lo up")) return std::string("cannot set the loopback up");
        if (!a.Start(dir, "a")) return "the program did not get ready:\n" + wstest::ReadAll(a.log);
        std::string out = wstest::Shell("timeout 200 " + python + " " + DRIVER + " withdraw " + a.host.net()
                                        + " 10108 " + SERVICE_PASSWORD + " " + a.log + " 2>" + dir + "/driver.err");
        wstest::Stop(a.pid);
        a.pid = -1;
        // After the second web app: nothing withdrawn, the screen still
        // captured. After the last: unshared, unsubscribed, not captured.
        const std::string expected = "login True True\n"
                                     "shared True\n"
                                     "second closed True [False, False] True\n"
                                     "last closed True [True, True] False\n";
        if (out != expected)
            return "driver said:\n" + out + wstest::ReadAll(dir + "/driver.err") + "\n--- log\n"
                   + wstest::ReadAll(a.log).substr(0, 8000);
        return std::string();
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// This platform shares its screen as video: A's page on "/video" shares the
// screen, the broadcast stand-in replays a VP8 file to A's receiver, and B's
// video channel takes the file's frames, from the key frame the stand-in
// resumed with (it starts on a non-key frame and is asked for a key frame
// once) to the file's end, in order.
TEST(MedialibSharing, BroadcastFramesReachTheOtherSideAsTheSharedScreen)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    const std::string python = wstest::Python();
    std::string missing = MissingScreenPeer(python);
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-medialib-screen-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    // 30 frames of a moving 64 x 48 picture, a key frame every 10: each
    // fits one RTP packet.
    const std::string ivf = dir + "/screen.ivf";
    ASSERT_TRUE(MakeScreenIvf(python, ivf, 30));
    const std::vector<IvfFrame> file = IvfFrames(ivf);
    ASSERT_EQ(file.size(), 30u);
    std::string result = netns::run("true", [&]() -> std::string {
        Side a, b;
        if (!a.host.start() || !b.host.start()) return std::string("SKIP: cannot make nested network namespaces");
        std::string cmd = "ip link add va type veth peer name vb && ip link set va netns " + std::to_string(a.host.pid)
                          + " && ip link set vb netns " + std::to_string(b.host.pid);
        if (system(cmd.c_str()) != 0) return std::string("SKIP: cannot make a veth pair");
        if (!a.host.run("ip link set lo up && ip addr add 10.84.0.1/24 dev va && ip link set va up")
            || !b.host.run("ip link set lo up && ip addr add 10.84.0.2/24 dev vb && ip link set vb up"))
            return std::string("cannot set the addresses up");
        // With the sharing and the video log.
        if (!a.Start(dir, "a", "28000001")) return "program A did not get ready:\n" + wstest::ReadAll(a.log);
        if (!b.Start(dir, "b", "28000001")) return "program B did not get ready:\n" + wstest::ReadAll(b.log);
        std::string out = wstest::Shell("timeout 200 " + python + " " + DRIVER + " screen " + a.host.net() + " "
                                        + b.host.net() + " 10108 10108 " + SERVICE_PASSWORD + " " + SENDER + " " + ivf
                                        + " 2>" + dir + "/driver.err");
        wstest::Stop(a.pid);
        wstest::Stop(b.pid);
        a.pid = b.pid = -1;
        const std::string logA = wstest::ReadAll(a.log), logB = wstest::ReadAll(b.log);
        const std::string expected = "login True True\n"
                                     "app 0 Primary desktop\n"
                                     "connect connected connected  \n"
                                     "listening True\n"
                                     "rtprecv video True\n"
                                     "sender 0 ";
        const size_t tail = out.find("\nunshared False\nreleased\n");
        if (out.compare(0, expected.size(), expected) != 0 || tail == std::string::npos)
            return "driver said:\n" + out + wstest::ReadAll(dir + "/driver.err") + "\n--- A\n" + logA.substr(0, 8000)
                   + "\n--- B\n" + logB.substr(0, 4000);
        // The stand-in was asked for a key frame at least once: it started
        // on a non-key frame.
        if (atoi(out.c_str() + expected.size()) < 1) return "the stand-in got no key-frame request:\n" + out;
        // One packet per frame, each payload behind a 3-byte descriptor
        // (picture ids below 128). The frames follow the file; where the
        // stand-in was asked for a key frame again it went on from the next
        // one, so a gap ends on a key frame. The last frame is the file's.
        const std::vector<size_t> got = ReceivedVp8Payloads(logB);
        std::string sizes;
        for (size_t n : got) sizes += std::to_string(n) + " ";
        size_t at = 0;
        for (size_t i = 0; i < got.size(); i++) {
            if (i > 0 && at + 1 < file.size() && file[at + 1].size + 3 == got[i]) {
                at++;
                continue;
            }
            size_t k = i == 0 ? 3 : at + 1;   // the stand-in starts on frame 3
            while (k < file.size() && !(file[k].key && file[k].size + 3 == got[i])) k++;
            if (k == file.size())
                return "frame " + std::to_string(i) + " of B is not the file's next one or a later key frame: " + sizes;
            at = k;
        }
        if (got.empty() || at + 1 != file.size()) return "B did not get the file's frames to its end: " + sizes;
        return std::string();
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
