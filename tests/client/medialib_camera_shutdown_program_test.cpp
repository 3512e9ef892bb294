// The program stopped after a web app used the platform's synthetic camera
// on "/medialib/video": whether the camera was started and stopped again or
// is still running, the stop ends within the platform's 1.8 s limit
// ("shutdown did not finish in 1800 ms" never appears) and the program
// exits 0 with the video I/O closed before the audio I/O.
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

// A page that logs in on "/medialib/video", starts the first camera, waits
// until the program's log shows the platform starting it and, with "stop",
// stops it again and waits for the platform to stop it. Then it says "done"
// and stays.
const char PAGE[] = R"(
import asyncio, hashlib, json, sys, websockets
async def until(log, text):
    for _ in range(3000):
        with open(log, errors="replace") as f:
            if text in f.read():
                return True
        await asyncio.sleep(0.02)
    return False
async def main(url, password, log, mode):
    ws = await websockets.connect(url)
    await ws.send(json.dumps({"mt": "AppChallenge"}))
    c = json.loads(await ws.recv())["challenge"]
    d = hashlib.sha256(("medialib:::::" + c + ":" + password).encode()).hexdigest()
    await ws.send(json.dumps({"mt": "AppLogin", "app": "medialib", "domain": "", "sip": "", "guid": "", "dn": "",
                              "digest": d}))
    ok = json.loads(await ws.recv()).get("ok")
    await ws.send(json.dumps({"mt": "QueryDevices", "src": "q", "app": "phone"}))
    device = None
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), 60))
        if m.get("mt") == "AddMediaDevice" and device is None:
            device = m.get("device")
        elif m.get("mt") == "QueryDevicesResult":
            break
    print("camera", ok, device, flush=True)
    await ws.send(json.dumps({"mt": "StartDevice", "device": device, "mode": "Communication"}))
    started = await until(log, "platform: StartWebcam " + str(device))
    stopped = True
    if mode == "stop":
        await ws.send(json.dumps({"mt": "StopDevice", "device": device}))
        stopped = await until(log, "platform: StopWebcam " + str(device))
    print("done", started, stopped, flush=True)
    await asyncio.sleep(300)
asyncio.run(main(*sys.argv[1:5]))
)";

bool WaitForText(const std::string& path, const std::string& text, pid_t pid)
{
    for (int waited = 0; waited < 60000; waited += 20) {
        if (ReadAll(path).find(text) != std::string::npos) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class CameraShutdown : public ::testing::TestWithParam<const char*> {};

TEST_P(CameraShutdown, EndsInTimeWithExitZero)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    if (Shell(std::string(Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    char made[] = "/tmp/ordalis-camera-stop-XXXXXX";
    ASSERT_TRUE(mkdtemp(made));
    const std::string documents = made;
    struct Cleanup {
        std::string dir;
        pid_t program = -1, page = -1;
        ~Cleanup()
        {
            Stop(page, SIGKILL);
            Stop(program);
            Shell("rm -rf '" + dir + "'");
        }
    } cleanup{ documents };
    const std::string logPath = documents + "/out.log", pagePath = documents + "/page.out";
    uint16_t httpPort = testports::LoopbackPort(), httpsPort = testports::LoopbackPort();
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    cleanup.program = Spawn({ "env", "ORDALIS_SERVICE_PASSWORD=" + std::string(SERVICE_PASSWORD),
                              "ORDALIS_AUDIO_FILES=:" + documents + "/out.wav", PROGRAM, "--documents=" + documents,
                              "--http=" + std::to_string(httpPort), "--https=" + std::to_string(httpsPort),
                              "--log-flags=1" },
                            fd, fd);
    close(fd);
    ASSERT_TRUE(WaitForText(logPath, "client ready", cleanup.program)) << ReadAll(logPath);
    fd = open(pagePath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    cleanup.page = Spawn({ Python(), "-c", PAGE, "ws://127.0.0.1:" + std::to_string(httpPort) + "/medialib/video",
                           SERVICE_PASSWORD, logPath, GetParam() },
                         fd, fd);
    close(fd);
    ASSERT_TRUE(WaitForText(pagePath, "done", cleanup.page)) << ReadAll(pagePath) << ReadAll(logPath);
    std::string page = ReadAll(pagePath);
    ASSERT_NE(page.find("camera True synthetic-camera"), std::string::npos) << page;
    ASSERT_NE(page.find("done True True"), std::string::npos) << page << ReadAll(logPath);

    kill(cleanup.program, SIGTERM);
    int status = WaitFor(cleanup.program, 30000);
    ASSERT_NE(status, -1) << ReadAll(logPath);
    cleanup.program = -1;
    std::string log = ReadAll(logPath);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
    EXPECT_EQ(log.find("shutdown did not finish"), std::string::npos) << log;
    size_t video = log.find("CloseVideoIoComplete");
    size_t audio = log.find("CloseAudioIoComplete");
    ASSERT_NE(video, std::string::npos) << log;
    EXPECT_LT(video, audio) << log;
}

// "stop": started and stopped before the shutdown; "running": still running.
INSTANTIATE_TEST_SUITE_P(Camera, CameraShutdown, ::testing::Values("stop", "running"));

}  // namespace
