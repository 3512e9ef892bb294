// The camera and transcoding bridge with the synthetic cameras: its answers
// (calls 6, 8 and 12) go through the real ring into the core's handlers,
// which hand them to the webcam provider's receiver and the core's table of
// transcoders; cameras run on the video queue only while wanted, active and
// not blanked; a real VP8 encode comes back to the core's transcoder, and a
// frame handed over in the background is freed (LeakSanitizer checks).
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/camera_bridge.h"
#include "bridge/ios_event.h"
#include "bridge/ios_tables.h"
#include "deviceio/video/video_format.h"
#include "deviceio/video/video_platform.h"
#include "deviceio/video/video_transcoder.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// The webcam provider's receiver and a transcoder's user in the core.
struct Core : UWebcamEvents, UMediaTranscoder {
    std::vector<std::string> lines;
    std::vector<uint8_t> result;
    int width = 0, height = 0;
    uint32_t timestamp = 0;
    int results = 0, closes = 0;

    static std::string s(const char* v) { return v ? v : "nil"; }
    void WebcamAdded(const char* id, bool front, int orientation, const char* context, const char* d) override
    {
        lines.push_back("added " + s(id) + " " + std::to_string(front) + " " + std::to_string(orientation) + " " +
                        s(context) + " " + s(d));
    }
    void WebcamRemoved(const char* id) override { lines.push_back("removed " + s(id)); }
    void WebcamQueryResult(const char* context) override { lines.push_back("query " + s(context)); }
    void WebcamFailed(const char* id, const char*) override { lines.push_back("failed " + s(id)); }
    void WebcamSample(const char* id, uint32_t ts, int length, const uint8_t* data, int w, int h, int stride,
                      int format) override
    {
        // The whole picture must be readable (ASan checks the bytes).
        unsigned sum = 0;
        for (int i = 0; i < length; i++) sum += data[i];
        lines.push_back("sample " + s(id) + " " + std::to_string(ts) + " " + std::to_string(length) + " " +
                        std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(stride) + " " +
                        std::to_string(format) + (sum ? "" : " blank"));
    }
    void TranscodeResult(IMediaTranscoder*, const uint8_t* data, int length, uint32_t ts, int, int16_t, int w, int h,
                         int, int) override
    {
        results++;
        result.assign(data, data + length);
        timestamp = ts;
        width = w;
        height = h;
    }
    void TranscoderCloseComplete(IMediaTranscoder*) override { closes++; }
};

const int VP8_FLAGS = TRANSCODE_KEY_FRAME | (4 << TRANSCODE_QMIN_SHIFT) | (56 << TRANSCODE_QMAX_SHIFT) |
                      (300 << TRANSCODE_BITRATE_SHIFT);

const SyntheticCamera BACK{"cam-back", "Back Camera", false, {{640, 480, {{1, 30}}}, {1280, 720, {{1, 30}}}}};
const SyntheticCamera FRONT{"cam-front", "Front Camera", true, {{1280, 720, {{15, 30}}}}};
const SyntheticCamera USB{"cam-usb", "USB Camera", false, {{320, 240, {{5, 30}}}}};

class CameraBridgeTest : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        ring = {slots.get(), &word, &ack};
        writer.reset(new IosEventWriter(ios_event_table, IOS_EVENT_CALLS, ring));
        events.reset(new ios_event(ring));
        ASSERT_EQ(1, events->init(ios_event_table, IOS_EVENT_CALLS));
        video_webcam_events_install(&core);
        state.iomux = iomux;
        state.ios_event = writer.get();
        state.didBecomeActive = true;
        state.videoPermissionGranted = true;
        bridge.reset(new CameraBridge(state));
        for (const SyntheticCamera& c : {BACK, FRONT, USB}) bridge->AddCamera(c);
    }
    void TearDown() override
    {
        bridge.reset();
        Dispatch();
        video_webcam_events_install(nullptr);
        events.reset();
        writer.reset();
        LoopTest::TearDown();
    }
    // Runs the core's end of the ring.
    void Dispatch()
    {
        while (!events->empty()) events->run_one();
    }
    std::vector<std::string> Lines()
    {
        Dispatch();
        std::vector<std::string> out = core.lines;
        core.lines.clear();
        return out;
    }
    // Everything asked so far has had its effect: the video queue has run,
    // its answers have run on the main loop and the core has taken them.
    void Settle()
    {
        bridge->SyncQueue();
        bridge->IoExec(nullptr);
        Dispatch();
    }
    // The log written since the last call.
    std::string NewLog()
    {
        std::string t = log.Text();
        std::string out = t.substr(std::min(logSeen, t.size()));
        logSeen = t.size();
        return out;
    }
    bool Running(const char* id)
    {
        BridgeCamera* c = bridge->Camera(id);
        if (!c) return false;
        std::lock_guard<std::mutex> g(c->capture.mutex);
        return c->capture.running;
    }
    // A transcoder of the core holding an id of the bridge's sessions.
    IMediaTranscoder* CoreTranscoder(int* id)
    {
        IMediaTranscoder* t = IMediaTranscoder::Create(iomux, &core, nullptr, VIDEO_CODER_RAW, VIDEO_CODER_VP8);
        const uint8_t none = 0;
        t->Transcode(&none, 0, 0, 0, 0, 0, 0, 0, 0);  // takes a free id (no platform to reach)
        *id = static_cast<VideoTranscoder*>(t)->Slot();
        return t;
    }
    // A grey 4:2:0 picture, malloc'ed as the forms bridge hands frames over.
    static uint8_t* Picture(int w, int h, int* length)
    {
        *length = w * h * 3 / 2;
        uint8_t* p = static_cast<uint8_t*>(malloc(size_t(*length)));
        memset(p, 0x80, size_t(*length));
        for (int i = 0; i < w * h; i++) p[i] = uint8_t(i * 7);
        return p;
    }

    LogCapture log;
    size_t logSeen = 0;
    std::unique_ptr<uint64_t[]> slots{new uint64_t[IOS_RING_SLOTS]()};
    std::atomic<uint32_t> word{0}, ack{0};
    IosRingMemory ring;
    std::unique_ptr<IosEventWriter> writer;
    std::unique_ptr<ios_event> events;
    Core core;
    PhoneIosState state;
    std::unique_ptr<CameraBridge> bridge;
};

TEST_F(CameraBridgeTest, DetectionReportsFrontCamerasFirstAndEndsWithTheQueryResult)
{
    struct Case {
        bool permission;
        IosString context;
        std::vector<std::string> lines;
    } cases[] = {
        {true, u"1f",
         {"added cam-front 1 0 1f Front Camera", "added cam-back 0 0 1f Back Camera", "added cam-usb 0 0 1f USB Camera",
          "query 1f"}},
        {false, u"20", {"query 20"}},
        {true, std::nullopt,
         {"added cam-front 1 0 nil Front Camera", "added cam-back 0 0 nil Back Camera",
          "added cam-usb 0 0 nil USB Camera", "query nil"}},
    };
    for (const Case& c : cases) {
        state.videoPermissionGranted = c.permission;
        bridge->DetectWebcams(c.context);
        EXPECT_EQ(c.lines, Lines());
    }
    EXPECT_TRUE(bridge->CameraFacingFront("cam-front"));
    EXPECT_FALSE(bridge->CameraFacingFront("cam-back"));
    EXPECT_FALSE(bridge->CameraFacingFront("nope"));
}

TEST_F(CameraBridgeTest, CamerasRunWhileWantedActiveAndNotBlanked)
{
    state.previewCoder = 5;
    bridge->StartWebcam(u"cam-front", u"c1", 640, 480, true);
    bridge->StartWebcam(u"cam-back", u"c2", 320, 240, false);
    Settle();
    EXPECT_TRUE(Running("cam-front"));
    EXPECT_TRUE(Running("cam-back"));
    EXPECT_TRUE(state.webcam_active);
    ASSERT_EQ(2u, bridge->ActiveCameras().size());
    EXPECT_EQ(5, bridge->Camera("cam-front")->previewCoder);
    EXPECT_EQ(1, bridge->Camera("cam-front")->webcamCoder);
    EXPECT_EQ(1280, bridge->Camera("cam-front")->capture.sourceWidth);

    // A start for a camera in the list reuses it with the new parameters.
    bridge->StartWebcam(u"cam-front", u"c3", 1280, 720, false);
    ASSERT_EQ(2u, bridge->ActiveCameras().size());
    EXPECT_EQ("c3", bridge->Camera("cam-front")->capture.context);
    EXPECT_EQ(1280, bridge->Camera("cam-front")->capture.preferredWidth);
    EXPECT_FALSE(bridge->Camera("cam-front")->capture.hdVideo);

    // Stopping one of two keeps the webcam active; cameras stay listed.
    bridge->StopWebcam(u"cam-back");
    Settle();
    EXPECT_FALSE(Running("cam-back"));
    EXPECT_TRUE(Running("cam-front"));
    EXPECT_TRUE(state.webcam_active);
    EXPECT_EQ(2u, bridge->ActiveCameras().size());

    // The core hears whether to stop feeding its video containers.
    struct Case {
        const char* what;
        bool blanked, near, active;
        bool frontRuns;
        const char* feed;
    } cases[] = {
        {"blanked by the proximity sensor", true, true, true, false, "phone_stop_feed_video_containers 1"},
        {"blanked, sensor gone", true, false, true, false, "phone_stop_feed_video_containers 0"},
        {"in the background", false, false, false, false, "phone_stop_feed_video_containers 1"},
        {"back again", false, false, true, true, "phone_stop_feed_video_containers 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.camerasBlanked = c.blanked;
        state.proximitySensorOn = c.near;
        state.proximityNearby = c.near;
        state.didBecomeActive = c.active;
        NewLog();
        bridge->ConfigureVideoSessions();
        Settle();
        EXPECT_EQ(c.frontRuns, Running("cam-front"));
        EXPECT_FALSE(Running("cam-back"));
        EXPECT_NE(std::string::npos, NewLog().find(c.feed));
    }

    // A turned display restarts the camera for its new rotation.
    int before = bridge->Camera("cam-front")->capture.rotation;
    bridge->SetOrientation(ORIENTATION_LANDSCAPE_RIGHT);
    bridge->ConfigureVideoSessions();
    Settle();
    EXPECT_TRUE(Running("cam-front"));
    EXPECT_EQ(camera_display_orientation(ORIENTATION_LANDSCAPE_RIGHT, true),
              bridge->Camera("cam-front")->capture.rotation);
    EXPECT_NE(before, bridge->Camera("cam-front")->capture.rotation);

    bridge->WebcamFullIntraRequest(u"cam-front");
    bridge->WebcamFullIntraRequest(u"unknown");
    EXPECT_EQ(1u, bridge->Camera("cam-front")->fullIntraRequests);
    bridge->ChangeWebcamCoder(2);
    EXPECT_EQ(2, bridge->Camera("cam-back")->webcamCoder);

    bridge->StopWebcam(u"unknown");
    bridge->StopWebcam(u"cam-front");
    Settle();
    EXPECT_FALSE(Running("cam-front"));
    EXPECT_FALSE(state.webcam_active);
}

TEST_F(CameraBridgeTest, CamerasNeedPermissionAndFrontOnesStartBlankWhenNear)
{
    state.videoPermissionGranted = false;
    state.proximitySensorOn = true;
    state.proximityNearby = true;
    bridge->StartWebcam(u"cam-front", u"c", 640, 480, false);
    bridge->StartWebcam(u"cam-usb", u"c", 640, 480, false);
    bridge->StartWebcam(u"cam-none", u"c", 640, 480, false);
    Settle();
    EXPECT_FALSE(Running("cam-front"));
    EXPECT_TRUE(state.webcam_active);
    EXPECT_TRUE(bridge->Camera("cam-front")->capture.blankOut);
    EXPECT_FALSE(bridge->Camera("cam-usb")->capture.blankOut);

    state.videoPermissionGranted = true;
    bridge->ConfigureVideoSessions();
    Settle();
    EXPECT_TRUE(Running("cam-front"));
    EXPECT_TRUE(Running("cam-usb"));
    // A camera the platform does not have never runs.
    EXPECT_FALSE(Running("cam-none"));
    EXPECT_TRUE(log.Has("Could not create video device input: cam-none"));
}

TEST_F(CameraBridgeTest, RunningCamerasSendPicturesUntilTheCoreHoldsEveryBuffer)
{
    EXPECT_FALSE(bridge->CaptureFrame("cam-back", 0, 30));
    bridge->StartWebcam(u"cam-back", u"c", 320, 240, false);
    Settle();
    // Frames 1/30 s apart: 3000 ticks of the 90 kHz clock each.
    for (int i = 1; i <= CAPTURE_RING; i++) ASSERT_TRUE(bridge->CaptureFrame("cam-back", i, 30));
    // Every buffer of the ring is with the core.
    EXPECT_FALSE(bridge->CaptureFrame("cam-back", 5, 30));
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(size_t(CAPTURE_RING), lines.size());
    // The picture the capture arithmetic makes of the 640x480 source turned
    // for the portrait display, rows padded to 64 bytes.
    int rotation = bridge->Camera("cam-back")->capture.rotation;
    bool turned = rotation == 90 || rotation == 270;
    int w = 0, h = 0;
    capture_output_size(turned ? 480 : 640, turned ? 640 : 480, 320, 240, rotation, &w, &h);
    int stride = (w + 63) & ~63;
    EXPECT_EQ("sample cam-back 6000 " + std::to_string(stride * h * 3 / 2) + " " + std::to_string(w) + "x" +
                  std::to_string(h) + " " + std::to_string(stride) + " 7",
              lines[1]);
    // The core has handled them: the ring is free again.
    EXPECT_TRUE(bridge->CaptureFrame("cam-back", 6, 30));
    bridge->StopWebcam(u"cam-back");
    Settle();
    EXPECT_FALSE(bridge->CaptureFrame("cam-back", 7, 30));
    EXPECT_EQ(1u, Lines().size());
}

TEST_F(CameraBridgeTest, TranscodeResultsAndTheCloseReachTheCoresTranscoder)
{
    int id = -1;
    std::unique_ptr<IMediaTranscoder> t(CoreTranscoder(&id));
    ASSERT_GE(id, 0);
    int length = 0;
    uint8_t* frame = Picture(64, 48, &length);
    bridge->VideoTranscode(id, 9000, 3000, 0, frame, length, 64, 48, 64, VP8_FLAGS, TRANSCODE_CODE_RAW,
                           TRANSCODE_CODE_VP8);
    EXPECT_EQ(std::vector<int>{id}, bridge->TranscodingSessions());
    Settle();
    ASSERT_EQ(1, core.results);
    EXPECT_EQ(9000u, core.timestamp);
    int w = 0, h = 0;
    ASSERT_TRUE(vp8_key_frame_size(core.result.data(), core.result.size(), &w, &h));
    EXPECT_EQ(64, w);
    EXPECT_EQ(48, h);

    // The core closes the session: the bridge forgets it and answers with an
    // empty call 12, which frees the core's id.
    bridge->VideoTranscode(id, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, TRANSCODE_CODE_RAW, TRANSCODE_CODE_VP8);
    EXPECT_TRUE(bridge->TranscodingSessions().empty());
    Settle();
    EXPECT_EQ(1, core.closes);
    EXPECT_EQ(-1, static_cast<VideoTranscoder*>(t.get())->Slot());
}

TEST_F(CameraBridgeTest, CloseOfAnUnknownSessionStillAnswers)
{
    int id = -1;
    std::unique_ptr<IMediaTranscoder> t(CoreTranscoder(&id));
    ASSERT_GE(id, 0);
    bridge->VideoTranscode(id, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0);
    Settle();
    EXPECT_EQ(1, core.closes);
    EXPECT_EQ(0, core.results);
}

TEST_F(CameraBridgeTest, BackgroundTranscodeFreesItsFrameAndSendsNothing)
{
    int id = -1;
    std::unique_ptr<IMediaTranscoder> t(CoreTranscoder(&id));
    int length = 0;
    // A session opened while active, then a frame in the background.
    uint8_t* frame = Picture(32, 32, &length);
    bridge->VideoTranscode(id, 1, 1, 0, frame, length, 32, 32, 32, VP8_FLAGS, 0, 1);
    Settle();
    ASSERT_EQ(1, core.results);
    core.results = 0;
    state.didBecomeActive = false;
    frame = Picture(32, 32, &length);
    bridge->VideoTranscode(id, 2, 1, 0, frame, length, 32, 32, 32, VP8_FLAGS, 0, 1);
    EXPECT_TRUE(bridge->TranscodingSessions().empty());
    // A bad raw frame while active is dropped, freed as well.
    state.didBecomeActive = true;
    frame = Picture(32, 32, &length);
    bridge->VideoTranscode(id + 1, 3, 1, 0, frame, 100, 32, 32, 32, VP8_FLAGS, 0, 1);
    Settle();
    EXPECT_EQ(0, core.results);
    EXPECT_EQ(0, core.closes);
    EXPECT_TRUE(Lines().empty());
    bridge->DeleteTranscodingSession(id + 1);
    EXPECT_TRUE(bridge->TranscodingSessions().empty());
}

}  // namespace
