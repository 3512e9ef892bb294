// The delegate's cameras and transcoding over the rings: the core's webcam
// calls reach the camera bridge with the delegate's synthetic cameras and
// the answers come back to the core as calls 6, 8, 11 and 12; cameras run
// only while the application is active, front cameras follow the proximity
// sensor's blanking; and ios_main hands device I/O's video start and end to
// the shell's functions.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/async_forms.h"
#include "bridge/ios_async.h"
#include "shell/shell_functions.h"
#include "deviceio/video/video_platform.h"
#include "deviceio/video/video_transcoder.h"
#include "tests/bridge/bridge_fixture.h"
#include "delegate_fixture.h"
#include "tests/runtime/loop_helpers.h"

namespace {

using delegate_test::DelegateFixture;

const SyntheticCamera BACK{"cam-back", "Back Camera", false, {{640, 480, {{1, 30}}}}};
const SyntheticCamera FRONT{"cam-front", "Front Camera", true, {{320, 240, {{1, 30}}}}};

const int VP8_FLAGS = TRANSCODE_KEY_FRAME | (4 << TRANSCODE_QMIN_SHIFT) | (56 << TRANSCODE_QMAX_SHIFT) |
                      (300 << TRANSCODE_BITRATE_SHIFT);

bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

class DelegateCameras : public DelegateFixture {
protected:
    void SetUp() override
    {
        DelegateFixture::SetUp();
        coreQueue.reset(new ios_async(toShell));
        ASSERT_EQ(1, coreQueue->init(ios_async_table, IOS_ASYNC_CALLS));
    }
    void TearDown() override
    {
        DelegateFixture::TearDown();
        coreQueue.reset();
    }

    // Launched with the two cameras, every permission answered, active.
    void Started(bool camera = true)
    {
        Make();
        delegate->cameraDevices = {BACK, FRONT};
        Launch();
        AnswerNext(IosPermission::Microphone, true);
        AnswerNext(IosPermission::Contacts, true);
        AnswerNext(IosPermission::Camera, camera);
        app->applicationState = IosApplicationState::Active;
        delegate->applicationDidBecomeActive(app.get());
        Take();
    }

    // The core's call crosses the ring; the shell's loop performs it.
    void FromCore(const std::function<void(ios_async*)>& call)
    {
        call(coreQueue.get());
        coreQueue->flush();
        ios_async_signal();
    }

    // The fixture's steps, with what reaches the core during each step in
    // `seen`.
    bool Run(std::vector<Step> steps)
    {
        for (Step& s : steps) {
            s.act = [this, act = s.act] {
                seen.clear();
                if (act) act();
            };
            s.done = [this, done = s.done] {
                for (const std::string& line : Take()) seen.push_back(line);
                return done();
            };
        }
        if (DelegateFixture::Run(std::move(steps))) return true;
        ADD_FAILURE() << "a step did not finish; seen " << ::testing::PrintToString(seen);
        return false;
    }
    // Done once a call beginning with prefix has reached the core.
    std::function<bool()> Posted(const std::string& prefix)
    {
        return [this, prefix] { return Count(seen, prefix) > 0; };
    }
    // Done once ms have passed.
    static std::function<bool()> After(unsigned ms)
    {
        auto start = std::make_shared<std::chrono::steady_clock::time_point>();
        return [start, ms] {
            auto now = std::chrono::steady_clock::now();
            if (*start == std::chrono::steady_clock::time_point()) *start = now;
            return now - *start >= std::chrono::milliseconds(ms);
        };
    }
    // Done once the video queue has settled the camera as running or not.
    std::function<bool()> Settled(const char* id, bool running)
    {
        return [this, id, running] {
            delegate->cameraBridge()->SyncQueue();
            return Running(id) == running;
        };
    }
    bool Running(const char* id)
    {
        BridgeCamera* c = delegate->cameraBridge()->Camera(id);
        if (!c) return false;
        std::lock_guard<std::mutex> g(c->capture.mutex);
        return c->capture.running;
    }
    static size_t Count(const std::vector<std::string>& lines, const std::string& prefix)
    {
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return StartsWith(l, prefix); }));
    }
    void Resign()
    {
        app->applicationState = IosApplicationState::Inactive;
        delegate->applicationWillResignActive(app.get());
    }
    void Activate()
    {
        app->applicationState = IosApplicationState::Active;
        delegate->applicationDidBecomeActive(app.get());
    }

    std::unique_ptr<ios_async> coreQueue;
    std::vector<std::string> seen;
};

const std::string FEED = "1 \"PHONE/STOP_FEED_CONTAINERS\" \"0\"";
const std::string NO_FEED = "1 \"PHONE/STOP_FEED_CONTAINERS\" \"1\"";

// Detection answers with call 6 per camera, front cameras first, and ends
// with call 8; without camera permission only call 8 comes.
struct DetectCase {
    const char* name;
    bool permission;
    std::vector<std::string> answer;
};

void PrintTo(const DetectCase& c, std::ostream* os)
{
    *os << c.name;
}

class DelegateDetection : public DelegateCameras, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(DelegateDetection, ReportsTheCamerasFrontFirstAndEndsWithTheQueryResult)
{
    Started(GetParam().permission);
    EXPECT_TRUE(Run({{[&] { FromCore([](ios_async* q) { forms_detect_webcams(q, "1f"); }); }, Posted("8 "),
                      [&] { EXPECT_EQ(seen, GetParam().answer); }}}));
}

INSTANTIATE_TEST_SUITE_P(
    Permission, DelegateDetection,
    ::testing::Values(DetectCase{"permitted",
                                 true,
                                 {"6 \"cam-front\" 1 0 \"1f\" \"Front Camera\"",
                                  "6 \"cam-back\" 0 0 \"1f\" \"Back Camera\"", "8 \"1f\""}},
                      DetectCase{"refused", false, {"8 \"1f\""}}),
    [](const ::testing::TestParamInfo<DetectCase>& i) { return std::string(i.param.name); });

// Becoming active with camera permission tells the core the cameras again
// (without a query context).
TEST_F(DelegateCameras, BecomingActiveReportsTheCameras)
{
    Started();
    Resign();
    Take();
    Activate();
    std::vector<std::string> posted = Take();
    EXPECT_EQ(Count(posted, "6 \"cam-front\" 1 0 nil \"Front Camera\""), 1u) << ::testing::PrintToString(posted);
    EXPECT_EQ(Count(posted, "6 \"cam-back\" 0 0 nil \"Back Camera\""), 1u);
}

// A started camera sends its pictures (call 11) while the application is
// active; resigning stops it and tells the core to stop feeding its
// containers, becoming active starts it again; the core's stop ends it.
TEST_F(DelegateCameras, CamerasRunOnlyWhileActiveAndWanted)
{
    Started();
    EXPECT_TRUE(Run({
        {[&] { FromCore([](ios_async* q) { forms_start_webcam(q, "cam-back", "c1", 320, 240, 0); }); },
         Posted("11 \"cam-back\""),
         [&] {
             EXPECT_TRUE(delegate->state.webcam_active);
             EXPECT_EQ(Count(seen, FEED), 1u) << ::testing::PrintToString(seen);
         }},
        {[&] { Resign(); }, Settled("cam-back", false), [&] { EXPECT_EQ(Count(seen, NO_FEED), 1u); }},
        {nullptr, After(400), [&] { EXPECT_EQ(Count(seen, "11 "), 0u) << "pictures while inactive"; }},
        {[&] { Activate(); }, Posted("11 \"cam-back\""), [&] { EXPECT_EQ(Count(seen, FEED), 1u); }},
        {[&] {
             FromCore([](ios_async* q) {
                 forms_webcam_full_intra_request(q, "cam-back");
                 forms_stop_webcam(q, "cam-back");
             });
         },
         [&] { return !delegate->state.webcam_active && Settled("cam-back", false)(); },
         [&] { EXPECT_EQ(delegate->cameraBridge()->Camera("cam-back")->fullIntraRequests, 1u); }},
        {nullptr, After(400), [&] { EXPECT_EQ(Count(seen, "11 "), 0u) << "pictures after the stop"; }},
    }));
}

// A front camera made while the proximity sensor says near starts blanked;
// with the cameras blanked only the front one stops; blankOutVideo reaches
// the front cameras only.
TEST_F(DelegateCameras, ProximityBlanksOnlyFrontCameras)
{
    Started();
    auto bridge = [&] { return delegate->cameraBridge(); };
    EXPECT_TRUE(Run({
        {[&] {
             delegate->state.proximitySensorOn = true;
             delegate->state.proximityNearby = true;
             FromCore([](ios_async* q) {
                 forms_start_webcam(q, "cam-front", "c1", 320, 240, 0);
                 forms_start_webcam(q, "cam-back", "c2", 320, 240, 0);
             });
         },
         [&] { return bridge()->ActiveCameras().size() == 2 && Settled("cam-front", true)() && Running("cam-back"); },
         [&] {
             EXPECT_TRUE(bridge()->Camera("cam-front")->capture.blankOut);
             EXPECT_FALSE(bridge()->Camera("cam-back")->capture.blankOut);
         }},
        {[&] {
             delegate->state.camerasBlanked = true;
             delegate->configureVideoSessions();
         },
         Settled("cam-front", false), [&] { EXPECT_TRUE(Running("cam-back")); }},
        {[&] {
             delegate->state.camerasBlanked = false;
             delegate->state.proximityNearby = false;
             delegate->blankOutVideo(false);
             delegate->configureVideoSessions();
         },
         Settled("cam-front", true),
         [&] {
             EXPECT_FALSE(bridge()->Camera("cam-front")->capture.blankOut);
             delegate->blankOutVideo(true);
             EXPECT_TRUE(bridge()->Camera("cam-front")->capture.blankOut);
             EXPECT_FALSE(bridge()->Camera("cam-back")->capture.blankOut);
         }},
    }));
}

// A raw frame from the core comes back VP8-encoded as call 12 with its
// timestamp; the core's close (no frame) is answered with an empty call 12;
// in the background a frame is freed and its session deleted without an
// answer, and going to the background deletes every session.
TEST_F(DelegateCameras, TranscodingAnswersWithCall12)
{
    Started();
    const int w = 64, h = 48, length = w * h * 3 / 2;
    std::vector<uint8_t> picture(length, 0x80);
    for (int i = 0; i < w * h; i++) picture[size_t(i)] = uint8_t(i * 7);
    auto frame = [&](int session, int timestamp) {
        FromCore([&](ios_async* q) {
            forms_video_transcode(q, session, timestamp, 3000, 0, picture.data(), length, w, h, w, VP8_FLAGS,
                                  TRANSCODE_CODE_RAW, TRANSCODE_CODE_VP8);
        });
    };
    auto sessions = [&] { return delegate->cameraBridge()->TranscodingSessions(); };
    EXPECT_TRUE(Run({
        {[&] { frame(3, 9000); }, Posted("12 3 "),
         [&] {
             ASSERT_EQ(Count(seen, "12 "), 1u) << ::testing::PrintToString(seen);
             std::string result = seen.back();
             EXPECT_TRUE(StartsWith(result, "12 3 9000 3000 0 0 ")) << result;
             EXPECT_EQ(result.find("[0]"), std::string::npos) << "an encoded frame has bytes: " << result;
             EXPECT_EQ(sessions(), std::vector<int>{3});
         }},
        {[&] {
             FromCore([](ios_async* q) {
                 forms_video_transcode(q, 3, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, TRANSCODE_CODE_RAW,
                                       TRANSCODE_CODE_VP8);
             });
         },
         Posted("12 3 "),
         [&] {
             EXPECT_EQ(seen.back(), "12 3 0 0 0 0 0 [0] 0 0 0 0");
             EXPECT_TRUE(sessions().empty());
         }},
        // A session while active, then a frame in the background: freed,
        // the session gone, nothing answered (LeakSanitizer checks the frame).
        {[&] { frame(4, 100); }, Posted("12 4 100 "), nullptr},
        {[&] {
             Resign();
             frame(4, 200);
         },
         [&] { return sessions().empty(); }, nullptr},
        {nullptr, After(300), [&] { EXPECT_EQ(Count(seen, "12 "), 0u) << ::testing::PrintToString(seen); }},
        // Sessions opened while active go with the background.
        {[&] {
             Activate();
             frame(5, 1);
             frame(6, 1);
         },
         [&] { return sessions().size() == 2; },
         [&] {
             Resign();
             app->applicationState = IosApplicationState::Background;
             delegate->applicationDidEnterBackground(app.get());
             EXPECT_TRUE(sessions().empty());
         }},
    }));
}

// The answers' forwarders post calls 6, 8 and 9 as the blocks hand them.
TEST_F(DelegateCameras, ForwardersPostTheWebcamCalls)
{
    Started();
    delegate->blocks.forms_event_webcam_added("cam-x", true, 90, "c", "X Camera");
    delegate->blocks.forms_event_webcam_query_result("c");
    delegate->blocks.forms_event_webcam_failed("cam-x", "c");
    EXPECT_EQ(Take(), (std::vector<std::string>{"6 \"cam-x\" 1 90 \"c\" \"X Camera\"", "8 \"c\"",
                                                "9 \"cam-x\" \"c\""}));
}

// Device I/O's first video channel and last one reach the shell's functions
// through ios_main, the core's video platform: the screen stays on while
// video runs.
class VideoStartToShell : public BridgeFixture {};

TEST_F(VideoStartToShell, IosMainHandsVideoStartAndEndToTheShell)
{
    struct Shell : UShellFunctions {
        std::vector<bool> idleTimerDisabled;
        void ShellIdleTimerDisabled(bool d) override { idleTimerDisabled.push_back(d); }
    } shellUser;
    PhoneIosState state;
    state.iomux = iomux;
    ShellFunctions functions(state, &shellUser);
    ASSERT_EQ(video_platform(), static_cast<UVideoPlatform*>(top));

    ios_video_start();
    ios_video_end();
    // The work reaches the main loop in the order of the calls.
    TimerFn poll;
    ITimer timer(iomux, &poll);
    int waited = 0;
    poll.fn = [&](ITimer*) {
        if (shellUser.idleTimerDisabled.size() >= 2 || (waited += 5) > 20000) iomux->OnShutdown();
        else timer.Start(5);
    };
    timer.Start(1);
    iomux->Run();
    EXPECT_FALSE(state.videoUp);
    EXPECT_EQ(shellUser.idleTimerDisabled, (std::vector<bool>{true, false}));
}

}  // namespace
