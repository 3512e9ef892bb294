// Camera capture: the arithmetic of preset, format, frame rate, output size
// and time stamps, and synthetic cameras driven through the shell calls.
#include "deviceio/video/platform/camera_capture.h"
#include "deviceio/video/video_format.h"

#include "tests/deviceio/video_test_support.h"

namespace {

// Checks camera capture in two layers. The arithmetic tests call the pure functions for
// orientation, preset, format, rate, output size, time stamps and copying with tables of numbers.
// The fixture tests register two synthetic cameras with the platform, push frames in with
// CaptureFrame and read what comes out through the installed Events recorder. Starting, stopping,
// turning and blanking take effect through the loop, so steps wait for Settled before they judge a
// camera. RunSteps repeats a step until it returns true.
TEST(VideoCameraArithmeticTest, OrientationPresetFormatAndRate)
{
    // The flag tells a front camera. Landscape left needs no turn for the back camera but half a
    // turn for the front one, which in turn needs none in landscape right.
    EXPECT_EQ(camera_display_orientation(ORIENTATION_PORTRAIT, false), 270);
    EXPECT_EQ(camera_display_orientation(ORIENTATION_LANDSCAPE_LEFT, true), 180);
    EXPECT_EQ(camera_display_orientation(ORIENTATION_LANDSCAPE_LEFT, false), 0);
    EXPECT_EQ(camera_display_orientation(ORIENTATION_LANDSCAPE_RIGHT, true), 0);
    EXPECT_EQ(camera_display_orientation(ORIENTATION_PORTRAIT_UPSIDE_DOWN, true), 90);

    // A width of 0 means none was asked and a default applies: 640, or 720 in the rotated case,
    // where the short side of a 1280 x 720 picture becomes its width. An asked width such as 352
    // is taken as it is.
    EXPECT_EQ(capture_target_width(0, false, 0), 640);
    EXPECT_EQ(capture_target_width(0, true, 270), 720);
    EXPECT_EQ(capture_target_width(352, true, 0), 352);
    // The flags say which presets the camera offers. Without the two HD ones a wish for 1280 falls
    // back to index 1, the nearest still on offer.
    const bool all[4] = {true, true, true, true}, noHd[4] = {true, true, false, false};
    EXPECT_EQ(capture_choose_preset(all, 0, 640), 1);
    EXPECT_EQ(capture_choose_preset(all, 270, 720), 2);   // by height when rotated
    EXPECT_EQ(capture_choose_preset(noHd, 0, 1280), 1);
    EXPECT_EQ(capture_choose_preset(all, 0, 496), 0);      // 352 and 640 equally close: the first stays

    std::vector<CameraFormat> formats = {{640, 480, {}}, {1280, 720, {}}, {1920, 1080, {}}};
    // 1280 is 80 away from 1200 and 640 is 560 away, so index 1 wins. In the next line the quarter
    // turn makes the heights count: 1080 is 80 away from 1000, 720 is 280 away.
    EXPECT_EQ(capture_choose_format(formats, 0, 1200), 1);
    EXPECT_EQ(capture_choose_format(formats, 90, 1000), 2);

    struct RateCase {
        std::vector<CameraFrameRateRange> ranges;
        int fps;
    };
    // The aim is 10 frames a second. A range that contains 10 gives 10, and no range at all gives
    // 0.
    const RateCase rates[] = {{{{1, 30}}, 10},
                              {{{2, 5}, {1, 8}}, 8},          // fastest below 10
                              {{{15, 30}, {12, 60}}, 12},      // all faster: the slowest
                              {{}, 0}};
    for (const RateCase& r : rates) EXPECT_EQ(capture_frame_rate(r.ranges), r.fps);
}

TEST(VideoCameraArithmeticTest, OutputSizeAndTimeStamps)
{
    struct SizeCase {
        int ws, hs, pw, ph, rotation, w, h;
    };
    // Columns are the source as it stands after rotation, the size asked, the rotation and the
    // result. Asking 0 x 0 keeps the source size. For 16:9 out of a source 720 wide, 720 x 405
    // would have an odd height; 704 x 396 is the largest exact 16:9 size with even sides that
    // fits. The last case halves the source in both directions and so keeps its 3:4 shape.
    const SizeCase sizes[] = {{1280, 720, 1280, 720, 0, 1280, 720},
                              {720, 1280, 1280, 720, 270, 704, 396},
                              {640, 480, 640, 480, 0, 640, 480},
                              {1280, 720, 0, 0, 0, 1280, 720},
                              {480, 640, 500, 300, 90, 240, 320}};
    for (const SizeCase& s : sizes) {
        int w = 0, h = 0;
        capture_output_size(s.ws, s.hs, s.pw, s.ph, s.rotation, &w, &h);
        EXPECT_EQ(w, s.w) << s.ws << "x" << s.hs << " rotation " << s.rotation;
        EXPECT_EQ(h, s.h) << s.ws << "x" << s.hs << " rotation " << s.rotation;
    }
    // Steps close to the 375-tick grid snap to it: 3004 and 2996 are both 4 off 3000, which is 8
    // times 375. 3011 is 11 off and stays as measured.
    EXPECT_EQ(capture_rtp_delta(3004), 3000);
    EXPECT_EQ(capture_rtp_delta(2996), 3000);
    EXPECT_EQ(capture_rtp_delta(3011), 3011);
    EXPECT_EQ(capture_rtp_delta(3000), 3000);
}

TEST(VideoCameraArithmeticTest, CropRotatesAndBlackensWhatLiesOutside)
{
    // A 4 x 2 source, pixel value = 10 * y + x.
    uint8_t y[8] = {0, 1, 2, 3, 10, 11, 12, 13}, u[2] = {50, 51}, v[2] = {60, 61};
    // The three planes, their strides, then width and height. Each chroma plane has half the width
    // and height, here 2 x 1.
    PlanarPicture src{{y, u, v}, {4, 2, 2}, 4, 2};
    struct Case {
        int rotation, w, h;
        std::vector<uint8_t> luma;
    };
    // In the quarter turn by 90 the right column of the source, 3 and 13, becomes the top row. In
    // the 4 x 4 case the two source rows sit in the middle with one black row above and one below.
    const Case cases[] = {
        {0, 2, 2, {1, 2, 11, 12}},                  // centre crop
        {180, 2, 2, {12, 11, 2, 1}},
        {90, 2, 4, {3, 13, 2, 12, 1, 11, 0, 10}},   // a quarter turn counter-clockwise
        {270, 2, 4, {10, 0, 11, 1, 12, 2, 13, 3}},  // clockwise
        {0, 4, 4, {0, 0, 0, 0, 0, 1, 2, 3, 10, 11, 12, 13, 0, 0, 0, 0}},   // missing rows black
    };
    for (const Case& c : cases) {
        // Holds luma and both chroma planes in one block; 2 x 2 needs 4 + 1 + 1 = 6 bytes. The
        // fill value occurs in no expected result, so a luma pixel left unwritten shows up.
        std::vector<uint8_t> out((size_t)c.w * c.h + 2 * (size_t)(c.w / 2) * (c.h / 2), 0xEE);
        uint8_t* ou = out.data() + c.w * c.h;
        PlanarPicture dst{{out.data(), ou, ou + (c.w / 2) * (c.h / 2)}, {c.w, c.w / 2, c.w / 2}, c.w, c.h};
        capture_copy(dst, src, c.rotation);
        // Only the luma part is compared; the chroma planes are there because the copy writes all
        // three.
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.w * c.h), c.luma) << "rotation " << c.rotation;
    }
}

struct Events : UWebcamEvents {
    std::vector<std::string> log;
    struct Sample {
        std::string id;
        uint32_t ts;
        int length, w, h, stride, format;
        uint8_t firstLuma;
    };
    std::vector<Sample> samples;
    void WebcamAdded(const char* id, bool front, int orientation, const char* context, const char* description) override
    {
        log.push_back(std::string("added ") + id + " " + (front ? "1" : "0") + " " + std::to_string(orientation) + " " +
                      context + " " + description);
    }
    void WebcamRemoved(const char* id) override { log.push_back(std::string("removed ") + id); }
    void WebcamQueryResult(const char* context) override { log.push_back(std::string("query ") + context); }
    void WebcamFailed(const char* id, const char* context) override
    {
        log.push_back(std::string("failed ") + id + " " + context);
    }
    void WebcamSample(const char* id, uint32_t ts, int length, const uint8_t* data, int w, int h, int stride,
                      int format) override
    {
        // Keeps one luma byte and the numbers, not the data pointer, so a sample stays readable
        // after the picture's buffer is used again.
        samples.push_back({id, ts, length, w, h, stride, format, data[0]});
    }
};

class VideoCameraTest : public VideoLoopTest {
protected:
    Events events;
    void SetUp() override
    {
        // The base goes first because it provides the platform that the cameras are added to.
        VideoLoopTest::SetUp();
        video_webcam_events_install(&events);
        // Added before the front camera on purpose of order: the detection test expects the front
        // one first, which the order of adding alone would not give.
        SyntheticCamera back{"cam-back", "Back Camera", false, {{640, 480, {{1, 30}}}, {1280, 720, {{1, 30}}}}};
        SyntheticCamera front{"cam-front", "Front Camera", true, {{1280, 720, {{15, 30}}}}};
        platform->AddCamera(back);
        platform->AddCamera(front);
    }
    void TearDown() override
    {
        // Events are cut off before the base takes the platform down, while the recorder is still
        // whole.
        video_webcam_events_install(nullptr);
        VideoLoopTest::TearDown();
    }
};

TEST_F(VideoCameraTest, DetectListsFrontCamerasFirstThenAnswers)
{
    // All three calls are made in one step, so the log must show them in the order of the calls.
    // The wait for 5 counts two cameras, the query's end, one removal and one failure.
    RunSteps({[&] {
                  platform->DetectWebcams("ctx-1");
                  platform->RaiseWebcamRemoved("cam-back");
                  platform->RaiseWebcamFailed("cam-front", "ctx-2");
                  return true;
              },
              [&] { return events.log.size() == 5; }});
    EXPECT_EQ(events.log, (std::vector<std::string>{"added cam-front 1 0 ctx-1 Front Camera",
                                                    "added cam-back 0 0 ctx-1 Back Camera", "query ctx-1",
                                                    "removed cam-back", "failed cam-front ctx-2"}));
}

TEST_F(VideoCameraTest, RunningCameraPostsUprightFramesInARingOfFour)
{
    int captured = 0, refused = 0;
    RunSteps({[&] {
                  platform->SetOrientation(ORIENTATION_LANDSCAPE_LEFT);   // back camera: no rotation
                  platform->StartWebcam("cam-back", "ctx", 1280, 720, true);
                  return true;
              },
              [&] {
                  // The step is repeated until the camera runs. The early return stands before the
                  // loop, so the five pictures are offered exactly once.
                  ActiveCamera* c = platform->Camera("cam-back");
                  if (!platform->Settled() || !c) return false;
                  // Five pictures before the loop hands any to the core: the
                  // ring of four is full for the fifth.
                  for (int i = 0; i < 5; i++)
                      (platform->CaptureFrame("cam-back", 3004 * (i + 1), 90000) ? captured : refused)++;
                  return true;
              },
              [&] { return (int)events.samples.size() == captured && platform->Settled(); },
              [&] {
                  // Released again: capture goes on; then the portrait
                  // orientation restarts the camera rotated.
                  EXPECT_TRUE(platform->CaptureFrame("cam-back", 5 * 3004 + 3000, 90000));
                  platform->SetOrientation(ORIENTATION_PORTRAIT);
                  return true;
              },
              [&] { return platform->Settled(); },
              [&] {
                  EXPECT_TRUE(platform->CaptureFrame("cam-back", 30000, 90000));
                  platform->StopWebcam("cam-back");
                  return true;
              },
              [&] { return platform->Settled(); }});
    // Four pictures fill the ring and the fifth finds no slot, as all five are offered within one
    // step.
    EXPECT_EQ(captured, 4);
    EXPECT_EQ(refused, 1);
    // Four from the first burst, one after the release and one after the turn to portrait.
    ASSERT_EQ(events.samples.size(), 6u);
    const Events::Sample& s = events.samples[0];
    EXPECT_EQ(s.w, 1280);
    EXPECT_EQ(s.h, 720);
    EXPECT_EQ(s.stride, 1280);
    EXPECT_EQ(s.format, VIDEO_PIXEL_I420);
    // I420 has a full luma plane and two quarter-size chroma planes, hence one and a half bytes a
    // pixel.
    EXPECT_EQ(s.length, 1280 * 720 * 3 / 2);
    // Time stamps on the 375-tick grid: 3004 ticks become 3000.
    EXPECT_EQ(events.samples[1].ts - events.samples[0].ts, 3000u);
    // The fourth picture came at 12016 and the next accepted one at 18020; the 6004 ticks between
    // them snap to 6000.
    EXPECT_EQ(events.samples[4].ts - events.samples[3].ts, 6000u);   // the refused picture left no trace
    // Rotated by 270 for portrait: 720 x 1280 source, 16:9 asked.
    EXPECT_EQ(events.samples[5].w, 704);
    EXPECT_EQ(events.samples[5].h, 396);
    EXPECT_EQ(events.samples[5].stride, 704);
    EXPECT_FALSE(platform->CaptureFrame("cam-back", 40000, 90000)) << "stopped";
}

TEST_F(VideoCameraTest, BackgroundAndBlankingStopCameras)
{
    RunSteps({[&] {
                  // A size of 0 x 0 asks for none in particular; this test looks only at whether
                  // frames are taken.
                  platform->StartWebcam("cam-front", "ctx", 0, 0, false);
                  return true;
              },
              [&] { return platform->Settled(); },
              [&] {
                  EXPECT_TRUE(platform->CaptureFrame("cam-front", 9000, 90000));
                  platform->BlankCameras(true);
                  return true;
              },
              [&] { return platform->Settled(); },
              [&] {
                  // The refusal is checked only after Settled, because the blanking is carried out
                  // by the loop and not within the call.
                  EXPECT_FALSE(platform->CaptureFrame("cam-front", 18000, 90000));
                  platform->BlankCameras(false);
                  return true;
              },
              [&] { return platform->Settled(); },
              [&] {
                  // The camera is back without a second StartWebcam: blanking suspends it but does
                  // not forget the request.
                  EXPECT_TRUE(platform->CaptureFrame("cam-front", 27000, 90000));
                  platform->SetActive(false);
                  return true;
              },
              [&] { return platform->Settled(); },
              [&] {
                  // Going inactive has the same effect on a running camera as blanking.
                  EXPECT_FALSE(platform->CaptureFrame("cam-front", 36000, 90000));
                  return true;
              }});
}

}  // namespace
