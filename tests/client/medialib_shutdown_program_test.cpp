// The program stopped while web apps hold media sessions of every kind open
// ("/medialib/audio", "/medialib/video" and, where the build serves it,
// "/medialib/appsharing"): the stop does not wait for the pages, it ends
// before the platform's 1.8 s limit ("shutdown did not finish in 1800 ms")
// and closes the device I/O in order: sharing, then video, then audio.
#include <string>

#include <gtest/gtest.h>

#include "tests/client/media_program.h"

namespace {

using media_program::MediaProgram;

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
    std::string missing = MediaProgram::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    MediaProgram program("ordalis-medialib-stop");
    ASSERT_TRUE(program.Start()) << program.Log();
    program.StartPage(PAGES, {});
    ASSERT_TRUE(program.PageSays("open True")) << program.PageOut() << program.Log();

    std::string log = media_program::ExpectCleanStop(program);
    size_t sharing = log.find("CloseAppSharingIoComplete");
    size_t video = log.find("CloseVideoIoComplete");
    ASSERT_NE(video, std::string::npos);
    // The sessions go first; the sharing device I/O (where the build has
    // one) closes before video.
    EXPECT_LT(log.rfind("RemoveSession", video), video) << log;
    if (sharing != std::string::npos) {
        EXPECT_LT(sharing, video);
    }
}

}  // namespace
