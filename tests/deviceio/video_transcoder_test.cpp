// Transcoder ids, the bridge call and the close handshake; over the Linux
// platform, sessions end with "active" and results reach only their sender.
#include "deviceio/video/video_decoder.h"
#include "deviceio/video/video_encoder.h"
#include "deviceio/video/video_transcoder.h"
#include "deviceio/video/platform/transcoding_session.h"

#include <map>
#include <set>

#include "tests/deviceio/video_test_support.h"

namespace {

// Records the bridge calls instead of a platform.
struct RecordingShell : UVideoPlatform {
    struct Call {
        int id, sourceCode, targetCode;
        // False for the call that ends an id, which carries no picture.
        bool frame;
    };
    std::vector<Call> calls;
    void DetectWebcams(const char*) override {}
    void StartWebcam(const char*, const char*, int, int, bool) override {}
    void StopWebcam(const char*) override {}
    void WebcamFullIntraRequest(const char*) override {}
    void VideoTranscode(int id, int, int, int, const uint8_t* frame, int, int, int, int, int, int s, int t) override
    {
        calls.push_back({id, s, t, frame != nullptr});
    }
};

// Notes which transcoders have finished closing but does not delete them: in these tests a
// unique_ptr owns each one, so a delete here would be a second one.
struct TranscoderUser : UMediaTranscoder {
    int results = 0;
    std::vector<IMediaTranscoder*> closed;
    void TranscodeResult(IMediaTranscoder*, const uint8_t*, int, uint32_t, int, int16_t, int, int, int, int) override
    {
        results++;
    }
    void TranscoderCloseComplete(IMediaTranscoder* t) override { closed.push_back(t); }
};

// Nothing here transcodes: the shell only records, so each test plays the platform's part itself
// by calling video_transcode_result.
class VideoTranscoderTest : public ::testing::Test {
protected:
    IIoMux* iomux = nullptr;
    RecordingShell shell;
    void SetUp() override
    {
        Debug::Instance()->SetLogging(false);
        iomux = IIoMux::Create(true, 0);
        video_platform_install(&shell);
    }
    void TearDown() override
    {
        // The platform was installed by address and shell is a member of this fixture, so the
        // installation has to end before the fixture does.
        video_platform_install(nullptr);
        delete iomux;
        Debug::Instance()->SetLogging(true);
    }
};

// Ids run from 0 to 7 and are handed out at the first frame, not at creation. Sending the first
// frames backwards tells the two apart: t[8] gets id 0, t[i] gets 8 - i, and t[0], the ninth to
// send, finds no id left.
TEST_F(VideoTranscoderTest, EightIdsInOrderOfFirstFramesTheNinthWaits)
{
    TranscoderUser user;
    std::vector<std::unique_ptr<IMediaTranscoder>> t;
    uint8_t frame[16] = {};
    for (int i = 0; i < 9; i++) t.emplace_back(IMediaTranscoder::Create(iomux, &user, nullptr, 0, 129));
    // First frames in reverse creation order.
    for (int i = 8; i >= 0; i--) t[(size_t)i]->Transcode(frame, 16, 0, 0, 0, 4, 2, 4, 0);
    // Eight calls for nine frames: a transcoder without an id makes no bridge call.
    ASSERT_EQ(shell.calls.size(), 8u);
    for (int k = 0; k < 8; k++) EXPECT_EQ(shell.calls[(size_t)k].id, k);
    EXPECT_EQ(static_cast<VideoTranscoder*>(t[8].get())->Slot(), 0);
    EXPECT_EQ(static_cast<VideoTranscoder*>(t[1].get())->Slot(), 7);
    EXPECT_EQ(static_cast<VideoTranscoder*>(t[0].get())->Slot(), -1);
    t[0]->Transcode(frame, 16, 0, 0, 0, 4, 2, 4, 0);
    EXPECT_EQ(shell.calls.size(), 8u);

    // Id 3 closes: the end call, then the shell's confirmation frees it and
    // the waiting transcoder takes it with its next frame.
    IMediaTranscoder* holder = t[5].get();
    // t[5] holds id 8 - 5 = 3. Close only announces the end to the shell; the id stays taken until
    // the shell answers, which keeps a late result from reaching a new holder.
    holder->Close();
    ASSERT_EQ(shell.calls.size(), 9u);
    EXPECT_FALSE(shell.calls.back().frame);
    EXPECT_EQ(shell.calls.back().id, 3);
    // A result with null data and zero length is the shell's confirmation. It reaches the user as
    // TranscoderCloseComplete, not as TranscodeResult.
    video_transcode_result(3, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0);
    ASSERT_EQ(user.closed.size(), 1u);
    EXPECT_EQ(user.closed[0], holder);
    video_transcode_result(3, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0);   // an empty id: nothing
    EXPECT_EQ(user.closed.size(), 1u);
    t[0]->Transcode(frame, 16, 0, 0, 0, 4, 2, 4, 0);
    EXPECT_EQ(shell.calls.back().id, 3);
    EXPECT_TRUE(shell.calls.back().frame);
    // Results for ids outside the table or empty entries go nowhere.
    video_transcode_result(-1, 0, 0, 0, 0, 1, frame, 0, 0, 0, 0);
    // 8 is the first number past the table. Both calls carry data, so they would be counted if
    // they were delivered.
    video_transcode_result(8, 0, 0, 0, 0, 1, frame, 0, 0, 0, 0);
    EXPECT_EQ(user.results, 0);
    for (auto& x : t) x.reset();
}

TEST_F(VideoTranscoderTest, BridgeCodesAndCloseWithoutId)
{
    struct Case {
        int source, target, sourceCode, targetCode;
    };
    // Read as source, target, expected source code, expected target code. The mapping is the same
    // on both sides: 128 becomes 2, 129 becomes 1, and 0 and 130 both become 0.
    const Case cases[] = {{0, 128, 0, 2}, {0, 129, 0, 1}, {128, 0, 2, 0}, {129, 0, 1, 0}, {0, 130, 0, 0}};
    uint8_t frame[16] = {};
    for (const Case& c : cases) {
        TranscoderUser user;
        std::unique_ptr<IMediaTranscoder> t(IMediaTranscoder::Create(iomux, &user, nullptr, c.source, c.target));
        t->Transcode(frame, 16, 0, 0, 0, 4, 2, 4, 0);
        EXPECT_EQ(shell.calls.back().sourceCode, c.sourceCode);
        EXPECT_EQ(shell.calls.back().targetCode, c.targetCode);
        t->Close();
        // After Close the last recorded call is the end call, and its id is the one to confirm.
        // The confirmation also frees the id before the next round.
        video_transcode_result(shell.calls.back().id, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0);
        EXPECT_EQ(user.closed.size(), 1u);
    }
    // A transcoder that never sent a frame closes through the loop, without
    // a bridge call.
    size_t before = shell.calls.size();
    TranscoderUser user;
    std::unique_ptr<IMediaTranscoder> t(IMediaTranscoder::Create(iomux, &user, nullptr, 0, 129));
    t->Close();
    EXPECT_EQ(shell.calls.size(), before);
    // The completion does not come from inside Close, so the caller is not re-entered while it is
    // still closing.
    EXPECT_TRUE(user.closed.empty());
    struct Stop : UIoExec {
        IIoMux* m;
        void IoExec(void*) override { m->OnShutdown(); }
    } stop;
    stop.m = iomux;
    // Posted after Close, so that the completion is delivered before this item shuts the loop
    // down. Posted first, it could stop the loop with the close still outstanding.
    iomux->SetExec(&stop, nullptr);
    iomux->Run();
    EXPECT_EQ(user.closed.size(), 1u);
    // Create answers these two coders with null, so a caller has to check the pointer.
    EXPECT_EQ(IMediaEncoder::Create(iomux, nullptr, nullptr, VIDEO_CODER_VP9), nullptr);
    EXPECT_EQ(IMediaEncoder::Create(iomux, nullptr, nullptr, VIDEO_CODER_AV1), nullptr);
}

// ---- over the Linux platform ----

class VideoSessionTest : public VideoLoopTest {};

TEST_F(VideoSessionTest, CloseAndReopenCyclesGiveEachResultToItsSender)
{
    // Encoders open, send two frames and close at once, several at a time,
    // 1000 times: every result carries its sender's timestamp and none comes
    // after its sender's close (a deleted sender would be reached under ASan).
    const int w = 32, h = 16, cycles = 1000;
    std::vector<uint8_t> frame((size_t)w * h * 3 / 2, 0x80);
    struct User : UMediaEncoder {
        std::map<IMediaEncoder*, uint32_t> open;   // encoder -> its timestamp base
        int results = 0, wrong = 0, closed = 0;
        void EncodeResult(IMediaEncoder* e, const uint8_t*, int, uint32_t ts, int) override
        {
            results++;
            auto it = open.find(e);
            // The subtraction is unsigned, so one comparison covers both sides: with base 160 the
            // timestamps 160 and 161 pass, while 159 wraps round to 4294967295 and counts as
            // wrong.
            if (it == open.end() || ts - it->second > 1) wrong++;
        }
        void MediaEncoderCloseResult(IMediaEncoder* e) override
        {
            // Erased before the delete: a later encoder may be allocated at the same address and
            // must not meet an old entry.
            open.erase(e);
            closed++;
            delete e;
        }
    } user;
    VideoSampleFormat f;
    f.width = f.visibleWidth = w;
    f.height = f.visibleHeight = h;
    f.stride = w;
    f.bitrateKbit = 100;
    int started = 0;
    RunSteps({[&] {
                  // Tops the open encoders up to ten, then returns false so that the loop can run
                  // and deliver the closes that make room. The step ends once all 1000 have been
                  // started, the next one once all are closed.
                  while (started < cycles && user.open.size() < 10) {
                      IMediaEncoder* e = IMediaEncoder::Create(iomux, &user, nullptr, VIDEO_CODER_VP8);
                      // Bases are 16 apart and each encoder uses only its base and the next value,
                      // so no two encoders share a timestamp: number 3 sends 48 and 49, number 4
                      // sends 64 and 65.
                      uint32_t base = (uint32_t)started * 16;
                      user.open[e] = base;
                      e->Initialize(f);
                      e->EncodeSample(frame.data(), (int)frame.size(), base, 1, f);
                      e->EncodeSample(frame.data(), (int)frame.size(), base + 1, 1, f);
                      e->Close();
                      started++;
                  }
                  return started == cycles;
              },
              [&] { return user.closed == cycles; }},
             240000);
    EXPECT_EQ(user.wrong, 0);
    EXPECT_GT(user.results, 0);
}

TEST_F(VideoSessionTest, ClearingActiveEndsTheSessionAndAFreshOneStartsWithAKeyFrame)
{
    const int w = 64, h = 48;
    std::vector<uint8_t> frame((size_t)w * h * 3 / 2, 0x60);
    struct User : UMediaEncoder {
        std::vector<std::vector<uint8_t>> frames;
        bool closed = false;
        void EncodeResult(IMediaEncoder*, const uint8_t* d, int n, uint32_t, int) override { frames.emplace_back(d, d + n); }
        void MediaEncoderCloseResult(IMediaEncoder* e) override
        {
            closed = true;
            delete e;
        }
    } user;
    VideoSampleFormat f;
    f.width = f.visibleWidth = w;
    f.height = f.visibleHeight = h;
    f.stride = w;
    f.bitrateKbit = 100;
    IMediaEncoder* e = IMediaEncoder::Create(iomux, &user, nullptr, VIDEO_CODER_VP8);
    e->Initialize(f);
    uint32_t ts = 0;
    auto send = [&] {
        // ts is a multiple of 9000 and so of 50, which makes this byte 0 each time: it flips
        // between 0x60 and 0x71, and every picture differs from the one before.
        frame[ts % 50] ^= 0x11;
        e->EncodeSample(frame.data(), (int)frame.size(), ts, 9000, f);
        ts += 9000;
    };
    size_t beforeInactive = 0;
    RunSteps({[&] {
                  if (!platform->Settled()) return false;
                  send();
                  return ts == 3 * 9000;
              },
              [&] {
                  if (!platform->Settled()) return false;
                  beforeInactive = user.frames.size();
                  platform->SetActive(false);
                  send();   // dropped: the application is in the background
                  return true;
              },
              [&] {
                  if (!platform->Settled()) return false;
                  EXPECT_EQ(user.frames.size(), beforeInactive);
                  platform->SetActive(true);
                  send();
                  send();
                  // Close follows the two frames at once, yet both results still have to arrive,
                  // as the count of five below requires.
                  e->Close();
                  return true;
              },
              [&] { return user.closed; }});
    ASSERT_EQ(beforeInactive, 3u);
    ASSERT_EQ(user.frames.size(), 5u);
    // In VP8 the lowest bit of a frame's first byte is 0 for a key frame and 1 for a frame
    // predicted from earlier ones.
    EXPECT_EQ(user.frames[3][0] & 1, 0) << "a fresh session starts with a key frame";
    EXPECT_EQ(user.frames[4][0] & 1, 1);
}

TEST_F(VideoSessionTest, BadFramesAreDroppedByTheSession)
{
    // Short frames, a stride below the width and oversized pictures never
    // reach the encoder; a good frame after them does.
    struct User : UMediaEncoder {
        int frames = 0;
        bool closed = false;
        void EncodeResult(IMediaEncoder*, const uint8_t*, int, uint32_t, int) override { frames++; }
        void MediaEncoderCloseResult(IMediaEncoder* e) override
        {
            closed = true;
            delete e;
        }
    } user;
    IMediaEncoder* e = IMediaEncoder::Create(iomux, &user, nullptr, VIDEO_CODER_VP8);
    std::vector<uint8_t> buf((size_t)64 * 48 * 3 / 2, 0x40);
    struct Case {
        int w, h, stride, length;
    };
    // A 64 x 48 picture needs 64 * 48 * 3 / 2 = 4608 bytes. The rows fail in turn by length
    // (3072), by stride (32 under 64), by zero width, and by size, where buf holds far less than
    // the format claims.
    const Case bad[] = {{64, 48, 64, 64 * 48}, {64, 48, 32, 64 * 48 * 3 / 2}, {0, 48, 64, 64 * 48 * 3 / 2},
                        {8192, 8192, 8192, 64 * 48 * 3 / 2}};
    RunSteps({[&] {
                  for (const Case& c : bad) {
                      VideoSampleFormat f;
                      f.width = c.w, f.height = c.h, f.stride = c.stride, f.bitrateKbit = 100;
                      e->EncodeSample(buf.data(), c.length, 0, 9000, f);
                  }
                  VideoSampleFormat good;
                  good.width = 64, good.height = 48, good.stride = 64, good.bitrateKbit = 100;
                  // Initialize is not called in this test: the format passed along with the sample
                  // has to be enough to start encoding.
                  e->EncodeSample(buf.data(), (int)buf.size(), 9000, 9000, good);
                  e->Close();
                  return true;
              },
              [&] { return user.closed; }});
    EXPECT_EQ(user.frames, 1);
}

TEST(VideoActiveMapTest, ChangedBlocksByLumaAndChromaWithTheStride)
{
    // 100 x 40 with stride 112: 7 block columns (the last 4 pixels wide), 3
    // rows (the last 8 rows high).
    const int w = 100, h = 40, stride = 112;
    const size_t size = (size_t)stride * h * 3 / 2;
    // The map has one byte per 16 x 16 block, 7 * 3 = 21, and is prefilled with 0xEE so that an
    // entry left unwritten would show.
    std::vector<uint8_t> prev(size, 0x50), cur(size, 0x50), map(21, 0xEE);
    vp8_active_map(map.data(), cur.data(), prev.data(), w, h, stride);
    EXPECT_EQ(map, std::vector<uint8_t>(21, 0));
    // Bytes between the width and the stride are not picture: no change.
    cur[(size_t)5 * stride + 104] = 1;
    vp8_active_map(map.data(), cur.data(), prev.data(), w, h, stride);
    EXPECT_EQ(map, std::vector<uint8_t>(21, 0));
    // The last luma column of the edge block; a chroma byte of block (1, 2).
    cur[(size_t)20 * stride + 99] = 1;
    // Chroma is halved both ways, so a block covers 8 x 8 of it: row 17 and column 12 of the first
    // chroma plane fall into block row 17 / 8 = 2 and block column 12 / 8 = 1.
    cur[(size_t)stride * h + (size_t)(stride / 2) * 17 + 12] = 1;
    vp8_active_map(map.data(), cur.data(), prev.data(), w, h, stride);
    std::vector<uint8_t> want(21, 0);
    // Entries are stored row by row, 7 to a row. Luma row 20, column 99 gives block row 1, column
    // 6 and index 13; the chroma byte gives index 15.
    want[1 * 7 + 6] = 1;
    want[2 * 7 + 1] = 1;
    EXPECT_EQ(map, want);
}

}  // namespace
