// The program stopped after a web app used the shell's synthetic camera on
// "/medialib/video": whether the camera was started and stopped again or is
// still running, the stop ends within the platform's 1.8 s limit ("shutdown
// did not finish in 1800 ms" never appears) and the program exits 0 with
// the video I/O closed before the audio I/O.
#include <string>

#include <gtest/gtest.h>

#include "tests/client/media_program.h"

namespace {

using media_program::MediaProgram;

// A page that logs in on "/medialib/video", starts the first camera, waits
// until the program's log shows the shell's camera running and, with
// "stop", stops it again and waits for the camera to stop. Then it says
// "done" and stays.
const char PAGE[] = R"(
import asyncio, hashlib, json, sys, websockets
async def until(log, text):
    for _ in range(3000):
        with open(log, errors="replace") as f:
            if text in f.read():
                return True
        await asyncio.sleep(0.02)
    return False
async def main(base, password, log, mode):
    ws = await websockets.connect(base + "/video")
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
    started = await until(log, "camera " + str(device) + " started")
    stopped = True
    if mode == "stop":
        await ws.send(json.dumps({"mt": "StopDevice", "device": device}))
        stopped = await until(log, "camera " + str(device) + " stopped")
    print("done", started, stopped, flush=True)
    await asyncio.sleep(300)
asyncio.run(main(*sys.argv[1:5]))
)";

class CameraShutdown : public ::testing::TestWithParam<const char*> {};

TEST_P(CameraShutdown, EndsInTimeWithExitZero)
{
    std::string missing = MediaProgram::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    MediaProgram program("ordalis-camera-stop");
    ASSERT_TRUE(program.Start()) << program.Log();
    program.StartPage(PAGE, { program.logPath, GetParam() });
    ASSERT_TRUE(program.PageSays("done")) << program.PageOut() << program.Log();
    std::string page = program.PageOut();
    ASSERT_NE(page.find("camera True synthetic-camera"), std::string::npos) << page;
    ASSERT_NE(page.find("done True True"), std::string::npos) << page << program.Log();

    media_program::ExpectCleanStop(program);
}

// "stop": started and stopped before the shutdown; "running": still running.
INSTANTIATE_TEST_SUITE_P(Camera, CameraShutdown, ::testing::Values("stop", "running"));

}  // namespace
