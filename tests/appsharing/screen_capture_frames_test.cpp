// Shell frames cropped around the centre to at most 1920 x 1080 with even
// sides, converted once, and dropped when their rows reach past the bytes
// handed over.
#include "appsharing/platform/screen_capture_frames.h"

#include <gtest/gtest.h>

#include <vector>

#include "deviceio/video/image_source.h"

namespace {
struct User : UImageBuffer {
    int width = 0, height = 0, length = 0, calls = 0;
    uint8 firstLuma = 0;
    void ImageBufferSample(int, const uint8_t* d, int n, int w, int h, uint32_t, int) override
    {
        width = w;
        height = h;
        length = n;
        firstLuma = d[0];
        calls++;
    }
};
}  // namespace

TEST(ScreenCaptureFrames, CropsAroundTheCentre)
{
    struct Case {
        int width, height, w, h, top, left;
    };
    const Case cases[] = {
        {1170, 2532, 1170, 1080, 726, 0},
        {1921, 1081, 1920, 1080, 0, 0},
        {641, 481, 640, 480, 0, 0},
    };
    for (const Case& c : cases) {
        const int stride = c.width * 4 + 8;
        // White pixels inside the crop, black outside: the converted frame
        // starts with white luma only when the crop starts where it should.
        std::vector<uint8> px(size_t(stride) * size_t(c.height), 0);
        for (int y = c.top; y < c.top + c.h; y++)
            for (int x = c.left; x < c.left + c.w; x++)
                for (int k = 0; k < 4; k++) px[size_t(y) * size_t(stride) + size_t(x) * 4 + size_t(k)] = 255;
        ScreenCaptureFrames f;
        User u;
        ASSERT_TRUE(f.Frame(&u, 90, unsigned(px.size()), px.data(), c.width, c.height, stride, SCREEN_PIXELS_RGBX));
        EXPECT_EQ(u.width, c.w) << c.width;
        EXPECT_EQ(u.height, c.h) << c.width;
        EXPECT_EQ(f.lastTop, c.top) << c.width;
        EXPECT_EQ(f.lastLeft, c.left) << c.width;
        EXPECT_EQ(u.length, c.w * c.h * 3 / 2);
        EXPECT_GT(u.firstLuma, 200) << c.width;
    }
    EXPECT_EQ(1170 * 1080 * 3 / 2, 1895400);
}

TEST(ScreenCaptureFrames, ShortFramesAreDroppedAndTheBufferIsKept)
{
    ScreenCaptureFrames f;
    User u;
    const int stride = 640 * 4;
    std::vector<uint8> px(size_t(stride) * 480, 50);
    // One byte short of the last row.
    EXPECT_FALSE(f.Frame(&u, 1, unsigned(px.size() - 1), px.data(), 640, 480, stride, SCREEN_PIXELS_RGBX));
    EXPECT_FALSE(f.Frame(&u, 1, unsigned(px.size()), px.data(), 640, 480, 100, SCREEN_PIXELS_RGBX));
    EXPECT_FALSE(f.Frame(nullptr, 1, unsigned(px.size()), px.data(), 640, 480, stride, SCREEN_PIXELS_RGBX));
    EXPECT_EQ(u.calls, 0);
    ASSERT_TRUE(f.Frame(&u, 1, unsigned(px.size()), px.data(), 640, 480, stride, SCREEN_PIXELS_RGBX));
    const unsigned cap = f.Capacity();
    ASSERT_TRUE(f.Frame(&u, 2, unsigned(px.size()), px.data(), 320, 240, stride, SCREEN_PIXELS_RGBX));
    EXPECT_EQ(f.Capacity(), cap);
    EXPECT_EQ(u.calls, 2);
}
