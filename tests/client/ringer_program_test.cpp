// The ringer app as the phone app meets it in the running program
// (python3-websockets on "/ringer"): devices, the WAV files of Ringtones/,
// ringing into the ALSA default device (a file here, read with sox), the
// ringing ending with the session, and the selections in config.json (jq).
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

// Runs the built program with a scratch folder as its home, rings through it from a Python
// WebSocket peer and measures the sound that came out. The fixture makes two test tones, points
// ALSA's default device at a raw file, picks ports, starts the program and waits for its ready
// line in the log. The test compares the peer's output, waits until the sound file stops growing
// and checks its pitch. It stops the program before reading the selections from config.json.
const char* const PROGRAM = testpaths::Built("/ordalis");
const char SERVICE_PASSWORD[] = "a-service-password-for-tests";
const char PYTHON[] = "/usr/bin/python3";

bool Have(const char* program) { return !Shell(std::string("command -v ") + program).empty(); }

class RingerProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
        // A skip up to here leaves documents empty and pid at -1, so TearDown finds nothing to
        // stop or remove.
        if (!Have("sox") || !Have("jq")) GTEST_SKIP() << "sox and jq are needed";
        if (Shell(std::string(PYTHON) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
            GTEST_SKIP() << "python3-websockets is not installed";
        char dir[] = "/tmp/ordalis-ringer-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        documents = dir;
        mkdir((documents + "/Ringtones").c_str(), 0700);
        // Bell is 440 Hz and Chime 880 Hz, an octave apart, so the pitch measured later tells
        // which one rang.
        Shell("sox -n -r 8000 -c 1 -b 16 " + documents + "/Ringtones/Bell.wav synth 0.5 sine 440 2>&1");
        Shell("sox -n -r 8000 -c 1 -b 16 " + documents + "/Ringtones/Chime.wav synth 0.5 sine 880 2>&1");
        // The ALSA default device of the program is a file.
        FILE* f = fopen((documents + "/.asoundrc").c_str(), "w");
        // The null slave needs no sound hardware; the file plugin in front of it writes the
        // samples to out.raw without a header.
        fprintf(f, "pcm.!default { type file slave.pcm \"null\" file \"%s/out.raw\" format \"raw\" }\n",
                documents.c_str());
        fclose(f);
        logPath = documents + "/out.log";
        httpPort = testports::LoopbackPort();
        httpsPort = testports::LoopbackPort();
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::string home = getenv("HOME") ? getenv("HOME") : "";
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        // ALSA reads .asoundrc from the home directory and the child inherits this environment, so
        // HOME is changed just around the spawn.
        setenv("HOME", documents.c_str(), 1);
        pid = Spawn({ PROGRAM, "--documents=" + documents, "--http=" + std::to_string(httpPort),
                      "--https=" + std::to_string(httpsPort) },
                    log, log);
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        setenv("HOME", home.c_str(), 1);
        close(log);
        ASSERT_GT(pid, 0);
        // The start address is printed once the client is ready.
        ASSERT_TRUE(WaitForLog("ordalis: open ")) << ReadAll(logPath) << ReadAll(documents + "/trace.txt");
    }
    void TearDown() override
    {
        if (pid > 0) Stop(pid);
        if (!documents.empty()) Shell("rm -rf '" + documents + "'");
    }
    // Polls the log every 20 ms, up to 3000 times by default, and gives up early when the program
    // has exited.
    bool WaitForLog(const std::string& text, int ms = 60000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (ReadAll(logPath).find(text) != std::string::npos) return true;
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                // waitpid has reaped the child, so its number may be reused: TearDown must not
                // signal it.
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string documents, logPath;
    uint16_t httpPort = 0, httpsPort = 0;
    pid_t pid = -1;
};

TEST_F(RingerProgram, RingsTheChosenRingtoneUntilTheSessionCloses)
{
    std::string url = "ws://127.0.0.1:" + std::to_string(httpPort) + "/ringer";
    std::string out = Shell("timeout 120 " + std::string(PYTHON) + " " + testpaths::Source("/tests/client/ringer_peer.py ") + url + " " + SERVICE_PASSWORD + " 2 2>&1");
    EXPECT_EQ(out, "login True\n"
                   "device d1 RingerSpeaker True\n"
                   "ringtone r1 Bell\n"
                   "ringtone r1 Chime\n"
                   "end r1\n"
                   "ringing\n");
    std::string played = documents + "/out.raw";
    // The session closed: the ringing ends, the file stops growing.
    off_t size = -1;
    // At most 100 rounds of 300 ms: settled means some sound was written and none was added during
    // one round.
    for (int i = 0; i < 100; i++) {
        size = SizeOf(played);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (size > 0 && SizeOf(played) == size) break;
    }
    // 8000 bytes are 4000 samples of 16 bits, half a second at 8000 Hz: more than one pass of the
    // ringtone.
    ASSERT_GT(size, 8000) << ReadAll(documents + "/trace.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(SizeOf(played), size);
    std::string stat = Shell("sox -t raw -r 8000 -e signed -b 16 -c 1 " + played + " -n stat 2>&1");
    size_t at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    int frequency = atoi(stat.c_str() + at + strlen("Rough   frequency:"));
    // The margin allows 420 to 460 Hz, which Bell meets and Chime's 880 Hz cannot.
    EXPECT_NEAR(frequency, 440, 20) << stat;

    // The selections are kept with the configuration.
    Stop(pid);
    // Already stopped, so TearDown must not do it again.
    pid = -1;
    // The stored value is itself a string of JSON, hence fromjson.
    std::string selected =
        Shell("jq -c '.localStorage.ringerSelectedRingtones|fromjson' " + documents + "/config.json 2>&1");
    EXPECT_NE(selected.find("No Ringtone"), std::string::npos) << selected;
    EXPECT_NE(selected.find("phone"), std::string::npos) << selected;
}

}  // namespace
