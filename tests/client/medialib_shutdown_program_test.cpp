// The program stopped while web apps hold media sessions of every kind open
// ("/medialib/audio", "/medialib/video" and, where the build serves it,
// "/medialib/appsharing"): the stop does not wait for the pages, it ends
// before the platform's 1.8 s limit ("shutdown did not finish in 1800 ms")
// and closes the device I/O in order: sharing, then video, then audio.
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

namespace {

using namespace wstest;

const char* const PROGRAM = ORDALIS_BINARY_DIR "/ordalis";
const char SERVICE_PASSWORD[] = "a-media-password-for-tests";

// Pages that log in on each path, say "open" and stay.
const char PAGES[] = R"(
import asyncio, hashlib, json, sys, websockets
async def page(url, password):
    ws = await websockets.connect(url)
    await ws.send(json.dumps({"mt": "AppChallenge"}))
    c = json.loads(await ws.recv())["challenge"]
    d = hashlib.sha256(("medialib:::::" + c + ":" + password).encode()).hexdigest()
    await ws.send(json.dumps({"mt": "AppLogin", "app": "medialib", "domain": "", "sip": "", "guid": "", "dn": "",
                              "digest": d}))
    ok = json.loads(await ws.recv()).get("ok")
    await ws.send(json.dumps({"mt": "QueryDevices", "src": "q", "app": "phone"}))
    return ws, ok
async def main(base, password):
    pages = [await page(base + kind, password) for kind in ("/audio", "/video")]
    try:
        # A build without the sharing device I/O refuses this one.
        pages.append(await page(base + "/appsharing", password))
    except websockets.InvalidStatusCode:
        pass
    print("open", all(ok for _, ok in pages), flush=True)
    await asyncio.sleep(300)
asyncio.run(main(sys.argv[1], sys.argv[2]))
)";

TEST(MedialibShutdown, OpenSessionsOfEveryKindCloseSharingVideoAudioInTime)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    if (Shell(std::string(Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    char made[] = "/tmp/ordalis-medialib-stop-XXXXXX";
    ASSERT_TRUE(mkdtemp(made));
    const std::string documents = made;
    struct Cleanup {
        std::string dir;
        pid_t program = -1, pages = -1;
        ~Cleanup()
        {
            Stop(pages, SIGKILL);
            Stop(program);
            Shell("rm -rf '" + dir + "'");
        }
    } cleanup{ documents };
    const std::string logPath = documents + "/out.log", pagesPath = documents + "/pages.out";
    uint16_t httpPort = testports::LoopbackPort(), httpsPort = testports::LoopbackPort();
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    cleanup.program = Spawn({ "env", "ORDALIS_SERVICE_PASSWORD=" + std::string(SERVICE_PASSWORD),
                              "ORDALIS_AUDIO_FILES=:" + documents + "/out.wav", PROGRAM, "--documents=" + documents,
                              "--http=" + std::to_string(httpPort), "--https=" + std::to_string(httpsPort),
                              "--log-flags=1" },
                            fd, fd);
    close(fd);
    auto waitFor = [](const std::string& path, const std::string& text, pid_t pid) {
        for (int waited = 0; waited < 60000; waited += 20) {
            if (ReadAll(path).find(text) != std::string::npos) return true;
            if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    ASSERT_TRUE(waitFor(logPath, "client ready", cleanup.program)) << ReadAll(logPath);
    fd = open(pagesPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    cleanup.pages = Spawn({ Python(), "-c", PAGES, "ws://127.0.0.1:" + std::to_string(httpPort) + "/medialib",
                            SERVICE_PASSWORD },
                          fd, fd);
    close(fd);
    ASSERT_TRUE(waitFor(pagesPath, "open True", cleanup.pages)) << ReadAll(pagesPath) << ReadAll(logPath);

    kill(cleanup.program, SIGTERM);
    int status = WaitFor(cleanup.program, 30000);
    ASSERT_NE(status, -1) << ReadAll(logPath);
    cleanup.program = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string log = ReadAll(logPath);
    EXPECT_EQ(log.find("shutdown did not finish"), std::string::npos) << log;
    size_t sharing = log.find("CloseAppSharingIoComplete");
    size_t video = log.find("CloseVideoIoComplete");
    size_t audio = log.find("CloseAudioIoComplete");
    ASSERT_NE(video, std::string::npos) << log;
    ASSERT_NE(audio, std::string::npos) << log;
    // The sessions go first; the sharing device I/O (where the build has
    // one) closes before video, video before audio.
    EXPECT_LT(log.rfind("RemoveSession", video), video) << log;
    if (sharing != std::string::npos) EXPECT_LT(sharing, video);
    EXPECT_LT(video, audio);
}

}  // namespace
