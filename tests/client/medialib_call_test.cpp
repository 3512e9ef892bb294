// Two programs in two network namespaces joined by a veth pair, each with the
// WAV file device as its sound card playing a 1 kHz tone. A web app on each
// side (python3-websockets) sets up an audio channel through "/medialib" and
// hands the other side's "channels" into its "ConnectChannel", with the ICE
// and DTLS roles given either way. Both connect; the capture on the veth
// shows STUN, DTLS and SRTP both ways; each output WAV holds the other's
// tone; telephone events sent with a payload type arrive as digits.
// On "/medialib/video" A's synthetic camera reaches B as VP8.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>
// spandsp brings in the TIFF library's header, whose own uint8, uint16 and
// uint32 are marked deprecated and would pass the mark on to ours; without
// them ours stand alone.
#define TIFF_DISABLE_DEPRECATED
#include <spandsp.h>

#include "tests/client/wav_tone.h"
#include "tests/media/netns.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using wstest::WaitForText;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const DRIVER = testpaths::Source("/tests/client/medialib_call.py");
const char SERVICE_PASSWORD[] = "a-media-password-for-tests";
// The level each side sends, in dBFS.
constexpr double SENT_LEVEL = -20.0;

// The DTMF digits spandsp's receiver finds in a 16 kHz WAV written by the
// file device (its header is written last, so the samples are read from
// byte 44 on). A tone split by a missed real-time slice counts once.
std::string DigitsIn(const std::string& path)
{
    std::string data = wstest::ReadAll(path);
    if (data.size() <= 44) return "";
    size_t n = (data.size() - 44) / 2;
    const int16_t* wide = reinterpret_cast<const int16_t*>(data.data() + 44);
    std::vector<int16_t> narrow(n / 2);
    for (size_t i = 0; i < narrow.size(); i++) narrow[i] = int16_t((int(wide[2 * i]) + wide[2 * i + 1]) / 2);
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    std::string heard;
    char digits[128];
    for (size_t i = 0; i < narrow.size(); i += 160) {
        dtmf_rx(rx, narrow.data() + i, int(std::min<size_t>(160, narrow.size() - i)));
        int got = dtmf_rx_get(rx, digits, sizeof(digits) - 1);
        for (int k = 0; k < got; k++)
            if (heard.empty() || heard.back() != digits[k]) heard += digits[k];
    }
    dtmf_rx_free(rx);
    return heard;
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
        // The tone ends before the in-band digits are sent.
        if (!WriteWav(dir + "/in.wav", 16000, ToneSamples(16000, 1000.0, SENT_LEVEL, 6))) return false;
        log = dir + "/out.log";
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        setenv("ORDALIS_AUDIO_FILES", (dir + "/in.wav:" + dir + "/out.wav").c_str(), 1);
        pid = wstest::Spawn({ "nsenter", "--net=" + host.net(), PROGRAM, "--documents=" + dir, "--http=10108",
                              "--https=10109", "--log-flags=1" },
                            fd, fd);
        close(fd);
        return pid > 0 && WaitForText(log, "client ready", pid, 60000);
    }
};

class MedialibCall : public ::testing::TestWithParam<const char*> {};

TEST_P(MedialibCall, TwoProgramsConnectAndHearEachOther)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
        std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    std::string roles = GetParam();
    char base[] = "/tmp/ordalis-medialib-call-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = netns::run("true", [&]() -> std::string {
        Side a, b;
        if (!a.host.start() || !b.host.start()) return std::string("SKIP: cannot make nested network namespaces");
        std::string cmd = "ip link add va type veth peer name vb && ip link set va netns " + std::to_string(a.host.pid) +
                          " && ip link set vb netns " + std::to_string(b.host.pid);
        if (system(cmd.c_str()) != 0) return std::string("SKIP: cannot make a veth pair");
        if (!a.host.run("ip link set lo up && ip addr add 10.82.0.1/24 dev va && ip link set va up") ||
            !b.host.run("ip link set lo up && ip addr add 10.82.0.2/24 dev vb && ip link set vb up"))
            return std::string("cannot set the addresses up");
        if (!a.Start(dir, "a")) return "program A did not get ready:\n" + wstest::ReadAll(a.log);
        if (!b.Start(dir, "b")) return "program B did not get ready:\n" + wstest::ReadAll(b.log);
        if (!a.host.enter()) return std::string("cannot enter A's namespace");
        netns::Capture capture;
        bool capturing = netns::have("tshark") && netns::have("dumpcap") && capture.start(dir, "va");
        std::string out = wstest::Shell("timeout 200 " + std::string(wstest::Python()) + " " + DRIVER + " call " +
                                        a.host.net() + " " + b.host.net() + " 10108 10108 " + SERVICE_PASSWORD + " " +
                                        roles + " 4 159# 2>" + dir + "/driver.err");
        capture.stop();
        wstest::Stop(a.pid);
        wstest::Stop(b.pid);
        a.pid = b.pid = -1;
        std::string failures;
        std::string expected = "login True True\n"
                               "alloc True True\n"
                               "connect connected connected  \n"
                               "rtp digits 159#\n"
                               "in-band rtp digits \n";
        if (out.compare(0, expected.size(), expected) != 0 || out.find("rtprecv audio\n") == std::string::npos ||
            out.find("released\n") == std::string::npos)
            failures += "driver said:\n" + out + wstest::ReadAll(dir + "/driver.err") + "\n";
        for (Side* s : { &a, &b }) {
            std::string level = wstest::Shell(std::string(wstest::Python()) + " " + DRIVER + " level " + s->dir +
                                              "/out.wav 1000");
            double got = atof(level.c_str());
            // Received audio plays at the level it was sent.
            if (level.empty() || std::fabs(got - SENT_LEVEL) > 1.0)
                failures += "the tone in " + s->dir + "/out.wav is at " + level + " dBFS; ";
        }
        std::string inBand = DigitsIn(b.dir + "/out.wav");
        if (inBand.find("159#") == std::string::npos) failures += "B's output WAV holds the digits " + inBand + "; ";
        if (capturing) {
            std::string tshark = "tshark -n -o rtp.heuristic_rtp:TRUE -r " + capture.file;
            // An ICMP error quotes the other side's datagram under its own
            // sender's address: only datagrams of their own count.
            struct Seen {
                const char* what;
                std::string filter;
            } seen[] = {
                { "STUN from A", "!icmp && stun && ip.src == 10.82.0.1" },
                { "STUN from B", "!icmp && stun && ip.src == 10.82.0.2" },
                { "DTLS from A", "!icmp && dtls && ip.src == 10.82.0.1" },
                { "DTLS from B", "!icmp && dtls && ip.src == 10.82.0.2" },
                { "SRTP from A", "!icmp && srtp.auth_tag && ip.src == 10.82.0.1" },
                { "SRTP from B", "!icmp && srtp.auth_tag && ip.src == 10.82.0.2" },
            };
            for (const Seen& s : seen)
                if (atoi(wstest::Shell(tshark + " -Y '" + s.filter + "' 2>/dev/null | wc -l").c_str()) == 0)
                    failures += std::string("capture lacks ") + s.what + "; ";
            std::string malformed = tshark + " -Y '_ws.malformed && !(_ws.expert.message == \"New fragment overlaps "
                                             "old data (retransmission?)\")' 2>/dev/null | wc -l";
            if (atoi(wstest::Shell(malformed).c_str()) != 0) failures += "malformed packets in the capture; ";
        }
        if (!failures.empty()) failures += "\n--- A\n" + wstest::ReadAll(a.log).substr(0, 6000);
        return failures;
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

INSTANTIATE_TEST_SUITE_P(Roles, MedialibCall, ::testing::Values("role", "remote", "swapped"));

// A's page starts the application shell's synthetic camera on a video
// session and connects a VP8 channel to B: B's page hears of video arriving
// with VP8's payload type.
TEST(MedialibVideoCall, SyntheticCameraReachesTheOtherSideAsVp8)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
        std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    char base[] = "/tmp/ordalis-medialib-video-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = netns::run("true", [&]() -> std::string {
        Side a, b;
        if (!a.host.start() || !b.host.start()) return std::string("SKIP: cannot make nested network namespaces");
        std::string cmd = "ip link add va type veth peer name vb && ip link set va netns " + std::to_string(a.host.pid) +
                          " && ip link set vb netns " + std::to_string(b.host.pid);
        if (system(cmd.c_str()) != 0) return std::string("SKIP: cannot make a veth pair");
        if (!a.host.run("ip link set lo up && ip addr add 10.82.0.1/24 dev va && ip link set va up") ||
            !b.host.run("ip link set lo up && ip addr add 10.82.0.2/24 dev vb && ip link set vb up"))
            return std::string("cannot set the addresses up");
        if (!a.Start(dir, "a")) return "program A did not get ready:\n" + wstest::ReadAll(a.log);
        if (!b.Start(dir, "b")) return "program B did not get ready:\n" + wstest::ReadAll(b.log);
        std::string out = wstest::Shell("timeout 200 " + std::string(wstest::Python()) + " " + DRIVER + " video " +
                                        a.host.net() + " " + b.host.net() + " 10108 10108 " + SERVICE_PASSWORD +
                                        " 30 2>" + dir + "/driver.err");
        // Both stop cleanly with the camera and the encoder having run.
        kill(a.pid, SIGTERM);
        kill(b.pid, SIGTERM);
        int statusA = wstest::WaitFor(a.pid, 30000), statusB = wstest::WaitFor(b.pid, 30000);
        if (statusA != -1) a.pid = -1;
        if (statusB != -1) b.pid = -1;
        for (int status : { statusA, statusB })
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return "a program did not exit 0 (" + std::to_string(statusA) + ", " + std::to_string(statusB) +
                       "):\n" + out + "\n--- A\n" + wstest::ReadAll(a.log) + "\n--- B\n" + wstest::ReadAll(b.log);
        std::string expected = "login True True\n"
                               "camera True\n"
                               "alloc True True True\n"
                               "connect connected connected  \n"
                               "rtprecv video True\n"
                               "released\n";
        if (out != expected)
            return "driver said:\n" + out + wstest::ReadAll(dir + "/driver.err") + "\n--- A\n" +
                   wstest::ReadAll(a.log).substr(0, 6000);
        // The pictures came from the application shell's camera.
        if (wstest::ReadAll(a.log).find("camera synthetic-camera started") == std::string::npos)
            return "A's camera did not run in the shell:\n" + wstest::ReadAll(a.log).substr(0, 6000);
        return std::string();
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
