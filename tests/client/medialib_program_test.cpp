// The media bridge "/medialib" as a web app meets it in the running
// program: the login with the service password, device listings with their
// source, refused paths and plain HTTP, a page that drops its connection
// with the microphone on, and a stop with sessions open. The web app is
// python3-websockets; the sound card is the WAV file device.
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
const char* const PEER = testpaths::Source("/tests/client/medialib_peer.py");
const char SERVICE_PASSWORD[] = "a-media-password-for-tests";

// The child prints 1 only after the import has succeeded. With the interpreter or the module
// missing, the error text goes to /dev/null and no 1 comes back.
bool HaveWebsockets()
{
    return Shell(std::string(Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') !=
           std::string::npos;
}

// Gives each test a program of its own, with a fresh directory and log. A positive pid means a
// child that still has to be stopped; code that reaps it must set pid to -1, or TearDown would act
// on a process number the system may have given away again.
class MedialibProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        // A program that is not built fails the test, while a missing Python module only skips it.
        // TearDown runs after either, with documents still empty and nothing to remove.
        ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
        if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
        char dir[] = "/tmp/ordalis-medialib-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        documents = dir;
        logPath = documents + "/out.log";
        httpPort = testports::LoopbackPort();
        uint16_t httpsPort = testports::LoopbackPort();
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        // No sound card: silence in, the played samples to a file.
        setenv("ORDALIS_AUDIO_FILES", (":" + documents + "/out.wav").c_str(), 1);
        pid = Spawn({ PROGRAM, "--documents=" + documents, "--http=" + std::to_string(httpPort),
                      "--https=" + std::to_string(httpsPort), "--log-flags=1" },
                    log, log);
        // The child has its copy of the environment by now. Removing both variables keeps them
        // from the Python and curl children started later.
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        unsetenv("ORDALIS_AUDIO_FILES");
        close(log);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForLog("client ready")) << Log();
    }
    void TearDown() override
    {
        if (pid > 0) Stop(pid);
        if (!documents.empty()) Shell("rm -rf '" + documents + "'");
    }
    std::string Log() const { return ReadAll(logPath); }
    // Looks for the text anywhere in the log since the program's start, so a line already written
    // counts at once. Only the sleeps count towards ms: the default 60000 allows 3000 looks, and
    // the time spent reading comes on top.
    bool WaitForLog(const std::string& text, int ms = 60000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (Log().find(text) != std::string::npos) return true;
            // A program that has ended can write no more, so waiting on is pointless. This waitpid
            // reaps it, hence the -1, and the log is read once more because the text may have come
            // between the last look and the exit.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return Log().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Standard error is merged into the result, so a Python traceback breaks the exact comparisons
    // and shows up in the failure message.
    std::string Peer(const std::string& command)
    {
        return Shell("timeout 120 " + std::string(Python()) + " " + PEER + " " + command + " ws://127.0.0.1:" +
                     std::to_string(httpPort) + "/medialib " + SERVICE_PASSWORD + " 2>&1");
    }

    std::string documents;
    std::string logPath;
    uint16_t httpPort = 0;
    pid_t pid = -1;
};

TEST_F(MedialibProgram, DeviceListingsCarryTheirSource)
{
    EXPECT_EQ(Peer("devices"),
              "login True\n"
              "listing q1 True True True q1\n"
              "listing q1 True True True q1\n"
              "listing q2 True True True q2\n")
        << Log();
    // A wrong password gets no session.
    std::string out = Shell("timeout 60 " + std::string(Python()) + " " + PEER + " devices ws://127.0.0.1:" +
                            std::to_string(httpPort) + "/medialib wrong 2>&1");
    EXPECT_EQ(out.find("login True"), std::string::npos) << out;
}

TEST_F(MedialibProgram, OtherPathsAndPlainHttpAreRefused)
{
    std::string out = Peer("other");
    EXPECT_EQ(out.find("other open"), std::string::npos) << out;
    // A position of 0 means the output begins with that text. Either a refused handshake or a
    // connection closed afterwards will do.
    EXPECT_TRUE(out.find("other refused") == 0 || out.find("other closed") == 0) << out;
    if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    // The body is thrown away and only the status code printed, so the whole output is the three
    // digits.
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(httpPort) +
                    "/medialib"),
              "404");
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(httpPort) +
                    "/medialib/audio"),
              "404");
}

TEST_F(MedialibProgram, ADroppedPageStopsWhatItStarted)
{
    EXPECT_EQ(Peer("drop"), "started True\nstopped True\n") << Log();
}

TEST_F(MedialibProgram, StopWithSessionsOpenClosesVideoThenAudio)
{
    // A page that stays: the stop must not wait for it.
    pid_t page = Spawn({ Python(), "-c",
                         "import asyncio, websockets, hashlib, json\n"
                         "async def main():\n"
                         "    async with websockets.connect('ws://127.0.0.1:" + std::to_string(httpPort) +
                             "/medialib/audio') as ws:\n"
                             "        await ws.send(json.dumps({'mt': 'AppChallenge'}))\n"
                             "        await ws.recv()\n"
                             "        print('open', flush=True)\n"
                             "        await asyncio.sleep(300)\n"
                             "asyncio.run(main())\n" });
    ASSERT_GT(page, 0);
    ASSERT_TRUE(WaitForLog("AppClientMediaSession(")) << Log();
    kill(pid, SIGTERM);
    int status = WaitFor(pid, 15000);
    // Ends the page before the assertions below, which could return early and leave it sleeping
    // for its 300 seconds.
    Stop(page, SIGKILL);
    ASSERT_NE(status, -1) << Log();
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Log();
    std::string log = Log();
    EXPECT_EQ(log.find("shutdown did not finish in time"), std::string::npos) << log;
    size_t video = log.find("CloseVideoIoComplete");
    size_t audio = log.find("CloseAudioIoComplete");
    ASSERT_NE(video, std::string::npos) << log;
    ASSERT_NE(audio, std::string::npos) << log;
    // Compares first occurrences. A missing RemoveSession gives npos, the largest size_t, and
    // fails here; video was checked against npos above because a missing one would let this pass.
    EXPECT_LT(log.find("RemoveSession"), video);
    EXPECT_LT(video, audio);
}

}  // namespace
