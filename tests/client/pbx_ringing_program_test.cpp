// A call the PBX offers rings: the program registers at the scripted PBX
// from the SignalingService* settings in its config.json (jq), its ringtone
// for that registration is chosen on "/ringer", and while the offered call
// waits, the ALSA default device (a file here, read with sox) plays that
// ringtone; the caller giving up ends the ringing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/network/test_ports.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using namespace wstest;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const PBX = testpaths::Source("/tests/signaling/fake_pbx.py");
const char SERVICE_PASSWORD[] = "a-ringing-password-for-tests";
const char PBX_PASSWORD[] = "pbx password";
const char HW[] = "ring1";

bool Have(const char* program) { return !Shell(std::string("command -v ") + program).empty(); }

off_t SizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool WaitForText(const std::string& path, const std::string& text, pid_t pid, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (ReadAll(path).find(text) != std::string::npos) return true;
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The phone app's ringtone choice for the registration, on "/ringer".
const char* const SELECT = testpaths::Source("/tests/client/select_ringtone.py");

TEST(PbxRinging, AnOfferedCallRingsTheChosenRingtoneUntilTheCallerGivesUp)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    if (!Have("sox") || !Have("jq")) GTEST_SKIP() << "sox and jq are needed";
    if (Shell(std::string(Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    if (stat("/usr/share/alsa/alsa.conf", &st) != 0)
        GTEST_SKIP() << "alsa-lib's configuration (and its file plugin) is not installed";
    char made[] = "/tmp/ordalis-pbx-ringing-XXXXXX";
    ASSERT_TRUE(mkdtemp(made));
    const std::string documents = made;
    struct Cleanup {
        std::string dir;
        pid_t pbx = -1, program = -1;
        int toPbx = -1;
        ~Cleanup()
        {
            Stop(program);
            if (toPbx >= 0) close(toPbx);
            Stop(pbx);
            Shell("rm -rf '" + dir + "'");
        }
    } cleanup{ documents };

    // The scripted PBX on loopback, its commands on a pipe.
    std::string pbxLog = documents + "/pbx.log";
    int fd = open(pbxLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int toPbx[2];
    ASSERT_EQ(pipe(toPbx), 0);
    ASSERT_EQ(fcntl(toPbx[1], F_SETFD, FD_CLOEXEC), 0);
    cleanup.pbx = Spawn({ "sh", "-c",
                          "exec " + std::string(Python()) + " " + PBX + " '" + PBX_PASSWORD +
                              "' ordalis-app-session-key1: <&" + std::to_string(toPbx[0]) },
                        fd, fd);
    close(fd);
    close(toPbx[0]);
    cleanup.toPbx = toPbx[1];
    ASSERT_TRUE(WaitForText(pbxLog, "READY ", cleanup.pbx, 30000)) << ReadAll(pbxLog);
    std::string ready = ReadAll(pbxLog);
    int pbxPort = atoi(ready.c_str() + ready.find("READY ") + 6);
    auto command = [&](const std::string& json) {
        std::string line = json + "\n";
        ASSERT_EQ(write(cleanup.toPbx, line.data(), line.size()), ssize_t(line.size()));
    };

    // The registration's settings; the ringtone; the ALSA default a file.
    int status = -1;
    Shell("jq -n --arg url 'ws://127.0.0.1:" + std::to_string(pbxPort) + "/pbx' --arg pwd '" + PBX_PASSWORD +
              "' --arg hw '" + HW +
              "' '{localStorage: {SignalingServiceUrl: $url, SignalingServiceApp: \"phoneapp\", "
              "SignalingServiceUsr: \"alice\", SignalingServicePwd: $pwd, SignalingServiceDomain: \"example.com\", "
              "SignalingServiceHw: $hw}}' > " +
              documents + "/config.json",
          &status);
    ASSERT_EQ(status, 0);
    mkdir((documents + "/Ringtones").c_str(), 0700);
    Shell("sox -n -r 8000 -c 1 -b 16 " + documents + "/Ringtones/Bell.wav synth 0.5 sine 440 2>&1");
    FILE* f = fopen((documents + "/.asoundrc").c_str(), "w");
    ASSERT_TRUE(f);
    fprintf(f, "pcm.!default { type file slave.pcm \"null\" file \"%s/rung.raw\" format \"raw\" }\n",
            documents.c_str());
    fclose(f);

    std::string logPath = documents + "/out.log";
    uint16_t httpPort = testports::LoopbackPort(), httpsPort = testports::LoopbackPort();
    fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Call audio (none here) on the WAV file device; the ringer on ALSA.
    cleanup.program = Spawn({ "env", "ORDALIS_SERVICE_PASSWORD=" + std::string(SERVICE_PASSWORD),
                              "ORDALIS_AUDIO_FILES=:" + documents + "/call.wav", "HOME=" + documents, PROGRAM,
                              "--documents=" + documents, "--http=" + std::to_string(httpPort),
                              "--https=" + std::to_string(httpsPort) },
                            fd, fd);
    close(fd);
    // The start address is printed once the client is ready.
    ASSERT_TRUE(WaitForText(logPath, "ordalis: open ", cleanup.program, 60000))
        << ReadAll(logPath) << ReadAll(documents + "/trace.txt");
    ASSERT_TRUE(WaitForText(pbxLog, std::string("\"hw\":\"") + HW + "\"", cleanup.pbx, 60000))
        << ReadAll(pbxLog) << ReadAll(documents + "/trace.txt");

    std::string selected = Shell("timeout 120 " + std::string(Python()) + " " + SELECT + " ws://127.0.0.1:" +
                                 std::to_string(httpPort) + "/ringer " + SERVICE_PASSWORD + " " + HW + " 2>&1");
    ASSERT_EQ(selected, "login True\nselected Bell\n");

    // The registration is up once the presence subscription went out.
    ASSERT_TRUE(WaitForText(pbxLog, "presence_subscribe", cleanup.pbx, 60000)) << ReadAll(pbxLog);
    const std::string rung = documents + "/rung.raw";
    EXPECT_LE(SizeOf(rung), 0) << "rang before any call";
    command(R"({"cmd":"offer","call":10,"cg":{"num":"201","sip":"bob"}})");
    // Rings while offered: the file grows past a second of sound.
    for (int waited = 0; waited < 60000 && SizeOf(rung) < 16000; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(SizeOf(rung), 16000) << ReadAll(pbxLog) << ReadAll(documents + "/trace.txt");
    EXPECT_TRUE(WaitForText(pbxLog, "\"type\":\"alert\"", cleanup.pbx, 30000)) << ReadAll(pbxLog);

    // The caller gives up: the ringing ends, the file stops growing.
    command(R"({"cmd":"release","call":10})");
    off_t size = -1;
    for (int i = 0; i < 100; i++) {
        size = SizeOf(rung);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (SizeOf(rung) == size) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(SizeOf(rung), size) << "still ringing";
    std::string stat = Shell("sox -t raw -r 8000 -e signed -b 16 -c 1 " + rung + " -n stat 2>&1");
    size_t at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_NEAR(atoi(stat.c_str() + at + strlen("Rough   frequency:")), 440, 20) << stat;
}

}  // namespace
