// The converters against the coefficients' own values and against ffmpeg's
// conversion of the same pictures (nearest-neighbour chroma).
#include "deviceio/video/pixel_convert.h"

#include <random>

#include "tests/deviceio/video_test_support.h"

namespace {

struct Rgb {
    int r, g, b;
};

// One pixel in a 4 x 2 picture, every pixel the same colour.
std::vector<uint8_t> Uniform32(Rgb c, int order /* 0 RGBX, 1 BGRX, 2 XRGB */, int w, int h)
{
    // Rows are packed without padding, so the source stride is 4 * w.
    std::vector<uint8_t> p((size_t)w * h * 4);
    for (size_t i = 0; i < p.size(); i += 4) {
        uint8_t px[4];
        // The unused byte is not zero, so a converter that took it for a colour would get black
        // and red wrong.
        if (order == 0) px[0] = c.r, px[1] = c.g, px[2] = c.b, px[3] = 0x55;
        else if (order == 1) px[0] = c.b, px[1] = c.g, px[2] = c.r, px[3] = 0x55;
        else px[0] = 0x55, px[1] = c.r, px[2] = c.g, px[3] = c.b;
        memcpy(&p[i], px, 4);
    }
    return p;
}

using Converter = void (*)(uint8_t*, int, const uint8_t*, int, int, int);
// The index must match the order argument of Uniform32.
const Converter converters32[3] = {convert_rgbx_to_i420, convert_bgrx_to_i420, convert_xrgb_to_i420};

TEST(VideoPixelConvertTest, StudioRangeValuesInEveryByteOrder)
{
    struct Case {
        Rgb c;
        int y, u, v;
    };
    // Studio range puts white at 235 and black at 16, and greys have neutral chroma of 128. For
    // red, U is ((-38 * 255 + 128) >> 8) + 128 = -38 + 128 = 90, where the shift rounds down.
    const Case cases[] = {{{255, 255, 255}, 235, 128, 128}, {{0, 0, 0}, 16, 128, 128}, {{255, 0, 0}, 82, 90, 240}};
    for (const Case& c : cases)
        for (int order = 0; order < 3; order++) {
            std::vector<uint8_t> src = Uniform32(c.c, order, 4, 2);
            // Eight luma bytes, then two for U and two for V, as each chroma sample covers 2 x 2
            // pixels.
            std::vector<uint8_t> dst(4 * 2 + 2 + 2, 0);
            converters32[order](dst.data(), 4, src.data(), 16, 4, 2);
            const std::vector<uint8_t> want = {(uint8_t)c.y, (uint8_t)c.y, (uint8_t)c.y, (uint8_t)c.y,
                                               (uint8_t)c.y, (uint8_t)c.y, (uint8_t)c.y, (uint8_t)c.y,
                                               (uint8_t)c.u, (uint8_t)c.u, (uint8_t)c.v, (uint8_t)c.v};
            EXPECT_EQ(dst, want) << "order " << order << " colour " << c.c.r << "," << c.c.g << "," << c.c.b;
        }
}

TEST(VideoPixelConvertTest, RowPairsAndTopLeftChroma)
{
    // Chroma from pixels 0 and 2 of the first row only.
    uint8_t src[4 * 4 * 2];
    // Every pixel gets its own colour, so the chroma shows which pixel it was taken from: pixel 0
    // is (0, 255, 0) and pixel 2 is (60, 195, 14).
    for (int i = 0; i < 8; i++) {
        src[4 * i] = (uint8_t)(i * 30), src[4 * i + 1] = (uint8_t)(255 - i * 30), src[4 * i + 2] = (uint8_t)(i * 7);
        src[4 * i + 3] = 0;
    }
    uint8_t dst[12];
    convert_rgbx_to_i420(dst, 4, src, 16, 4, 2);
    // Pixel 0 gives 54 and pixel 2 gives 69, while pixel 1 would give 62, so averaging or taking a
    // neighbour would fail.
    auto u = [](int r, int g, int b) { return (uint8_t)(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128); };
    EXPECT_EQ(dst[8], u(0, 255, 0));
    EXPECT_EQ(dst[9], u(60, 195, 14));
    // Height 1 writes nothing; height 5 converts four rows.
    uint8_t untouched[12];
    // The marker 0xEE is 238, above the highest luma of 235, so no converted luma can be mistaken
    // for it.
    memset(untouched, 0xEE, sizeof(untouched));
    convert_rgbx_to_i420(untouched, 4, src, 16, 4, 1);
    for (uint8_t b : untouched) EXPECT_EQ(b, 0xEE);
    // Room for five luma rows of 4 bytes and two 2 x 2 chroma planes. Rows are converted in pairs,
    // so the fifth has no partner. It must keep its marker, which also shows that the chroma does
    // not start right after the fourth row.
    std::vector<uint8_t> tall(4 * 5 * 4, 0x80), out(4 * 5 + 2 * 2 * 2, 0xEE);
    convert_rgbx_to_i420(out.data(), 4, tall.data(), 16, 4, 5);
    for (int x = 0; x < 4; x++) {
        EXPECT_NE(out[3 * 4 + x], 0xEE);
        EXPECT_EQ(out[4 * 4 + x], 0xEE) << "the fifth row stays";
    }
}

// Pictures of random 16 x 16 blocks, exactly sized buffers, against ffmpeg.
TEST(VideoPixelConvertTest, RandomBlocksMatchFfmpeg)
{
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    struct Format {
        const char* ffmpeg;
        Converter convert;
        int bytes;   // per pixel
        bool evenOnly;
    };
    const Format formats[] = {{"rgb0", convert_rgbx_to_i420, 4, false},
                              {"bgr0", convert_bgrx_to_i420, 4, false},
                              {"0rgb", convert_xrgb_to_i420, 4, false},
                              {"yuyv422", convert_yuyv_to_i420, 2, true}};
    std::vector<int> widths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1170};
    // The fixed seed gives the same pictures in each run, so a failure can be repeated.
    std::mt19937 rng(25);
    TempDir dir;
    for (const Format& f : formats)
        for (int w : widths)
            for (int extra : {0, 6}) {
                // Two YUYV pixels share one 4-byte group, so odd widths are left out for it.
                if (f.evenOnly && (w & 1)) continue;
                // The other byte orders share the code: two widths suffice.
                if ((f.convert == convert_bgrx_to_i420 || f.convert == convert_xrgb_to_i420) && w != 5 && w != 1170)
                    continue;
                // Small widths: even ones exact, odd ones with a stride above
                // the width; the wide picture both ways.
                if (w < 16 && extra != ((w & 1) ? 6 : 0)) continue;
                // Two rows more than two blocks, so a partial block row is covered; being even, it
                // gives both sides 17 chroma rows.
                const int h = 34;
                // Width 5 with 6 extra gives 5 + 1 + 6 = 12, so a chroma row has 6 bytes for its 3
                // samples.
                int stride = w + (w & 1) + extra;   // chroma of odd widths needs the room
                if (extra == 0 && (w & 1)) stride = w;
                SCOPED_TRACE(std::string(f.ffmpeg) + " width " + std::to_string(w) + " stride " +
                             std::to_string(stride));
                // YUYV takes 4 bytes for each pair of pixels: width 6 needs 12 bytes, where the
                // 32-bit formats need 24.
                int srcStride = f.bytes == 4 ? 4 * w : 4 * ((w + 1) / 2);
                std::vector<uint8_t> src((size_t)srcStride * h);
                // One random value per 16 x 16 block and byte position.
                std::vector<uint8_t> blocks(64 * 4 * ((w + 15) / 16 + 1));
                for (uint8_t& b : blocks) b = (uint8_t)rng();
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < srcStride; x++) {
                        // Both pixels of a YUYV group count as its first one, so the group's four
                        // bytes come from the same block.
                        int px = f.bytes == 4 ? x / 4 : (x / 4) * 2;
                        // Blocks start on even coordinates, so a 2 x 2 chroma area never spans two
                        // colours and the choice of sample inside it does not matter. For width
                        // 1170 there are 75 blocks per row, so y = 20, x = 70 in a 32-bit format
                        // reads blocks[(75 + 1) * 4 + 2] = blocks[306].
                        src[(size_t)y * srcStride + x] = blocks[((y / 16) * ((w + 15) / 16 + 1) + px / 16) * 4 + x % 4];
                    }
                // There is no slack after the last chroma row, so a write past the picture leaves
                // the buffer.
                std::vector<uint8_t> ours((size_t)stride * h + 2 * (size_t)(stride / 2) * (h / 2));
                f.convert(ours.data(), stride, src.data(), srcStride, w, h);

                WriteFile(dir / "in.raw", src.data(), src.size());
                int rc = 0;
                // Raw video has no header, so ffmpeg has to be told the pixel format and size.
                RunCommand("ffmpeg -v error -y -f rawvideo -pix_fmt " + std::string(f.ffmpeg) + " -s " +
                               std::to_string(f.bytes == 4 ? w : srcStride / 2) + "x" + std::to_string(h) +
                               " -i " + dir / "in.raw" + " -sws_flags neighbor -pix_fmt yuv420p -f rawvideo " +
                               dir / "out.yuv" + " 2>&1",
                           &rc);
                ASSERT_EQ(rc, 0);
                std::vector<uint8_t> theirs = ReadFile(dir / "out.yuv");
                int fw = f.bytes == 4 ? w : srcStride / 2;
                // ffmpeg rounds chroma sizes up: width 5 has 3 columns there, of which only the
                // first 2 cover whole blocks.
                int cw = (fw + 1) / 2, ch = (h + 1) / 2;
                // Checked before the loops, which index this buffer by the computed plane sizes.
                ASSERT_EQ(theirs.size(), (size_t)fw * h + 2 * (size_t)cw * ch);
                int worst = 0;
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        worst = std::max(worst, abs(ours[(size_t)y * stride + x] - theirs[(size_t)y * fw + x]));
                // A difference of one is allowed for rounding; anything larger is a wrong
                // coefficient or position.
                EXPECT_LE(worst, 1) << "luma";
                // ffmpeg's chroma of an odd width's last column (half a block)
                // mixes in what lies past the row; only whole 2 x 2 blocks
                // are compared, the last column is checked below.
                int ourCw = std::min(w / 2, stride / 2);
                worst = 0;
                for (int p = 0; p < 2; p++)
                    for (int y = 0; y < h / 2; y++)
                        for (int x = 0; x < ourCw; x++) {
                            // The two layouts differ: our chroma rows are stride / 2 apart,
                            // ffmpeg's are packed at cw. p selects U, then V.
                            int a = ours[(size_t)stride * h + (size_t)p * (stride / 2) * (h / 2) +
                                         (size_t)y * (stride / 2) + x];
                            int b = theirs[(size_t)fw * h + (size_t)p * cw * ch + (size_t)y * cw + x];
                            worst = std::max(worst, abs(a - b));
                        }
                EXPECT_LE(worst, 1) << "chroma";
                // Needs an odd width and a chroma row with room for the extra column: for width 5
                // and stride 12, 6 > 2.
                if ((w & 1) && stride / 2 > w / 2 && f.bytes == 4) {
                    // The last pixel's own chroma (no row past it is read).
                    uint8_t one[4 * 2], out[4 + 1 + 1];
                    memcpy(one, &src[(size_t)(w - 1) * 4], 4);
                    memcpy(one + 4, &src[(size_t)srcStride + (size_t)(w - 1) * 4], 4);
                    // Converts the last pixel of the first two rows as a picture of its own, 1 x 2
                    // with stride 2. That makes 4 luma bytes, so U is out[4] and V is out[5].
                    f.convert(out, 2, one, 4, 1, 2);
                    EXPECT_EQ(ours[(size_t)stride * h + (size_t)(w / 2)], out[4]);
                    EXPECT_EQ(ours[(size_t)stride * h + (size_t)(stride / 2) * (h / 2) + (size_t)(w / 2)], out[5]);
                }
            }
}

TEST(VideoPixelConvertTest, ScaledCopiesKeepCentredPixels)
{
    // Pixel (x, y) of the source holds x (two bytes) and y.
    struct Case {
        int sw, sh, w, h;
        bool pairs;
        int startX;   // first source column kept
    };
    // Each case scales by 2 and crops evenly on both sides: of 700 columns 640 are used, which
    // leaves (700 - 640) / 2 = 30 on the left. For 704 it is 32, an even column, so a pair is not
    // split.
    const Case cases[] = {{640, 480, 320, 240, false, 0},
                          {700, 480, 320, 240, false, 30},
                          {704, 480, 320, 240, true, 32},
                          {640, 480, 320, 240, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + (c.pairs ? " pairs" : " rgb24"));
        int bpp = c.pairs ? 2 : 3;   // a 4-byte pair holds two pixels
        int srcStride = c.sw * bpp;
        std::vector<uint8_t> src((size_t)srcStride * c.sh);
        for (int y = 0; y < c.sh; y++)
            for (int x = 0; x < c.sw; x++) {
                uint8_t* p = &src[(size_t)y * srcStride + (size_t)x * bpp];
                // Columns go past 255, so the number is split into a low and a high byte: 699 is
                // 0xBB and 0x02.
                p[0] = (uint8_t)(x & 0xFF);
                p[1] = (uint8_t)(x >> 8 | (c.pairs ? 0 : 0));
                if (!c.pairs) p[2] = (uint8_t)y;
            }
        int dstStride = c.w * bpp;
        std::vector<uint8_t> dst((size_t)dstStride * c.h);
        if (c.pairs)
            copy_scaled_pairs(dst.data(), dstStride, c.w, c.h, src.data(), srcStride, c.sw, c.sh);
        else
            copy_scaled_rgb24(dst.data(), dstStride, c.w, c.h, src.data(), srcStride, c.sw, c.sh);
        // Whole-number division: 700 / 320 gives 2, and the columns left over are the ones
        // cropped.
        int xs = c.sw / c.w;
        for (int y = 0; y < c.h; y += 37)
            for (int x = 0; x < c.w; x += c.pairs ? 2 : 1) {
                const uint8_t* p = &dst[(size_t)y * dstStride + (size_t)x * bpp];
                // For pairs x advances by 2, so the first pixel of each 4-byte group is checked:
                // with 704 columns, x = 2 must come from column 32 + 2 * 2 = 36.
                int sx = c.startX + x * xs;
                ASSERT_EQ(p[0] | p[1] << 8, sx) << x << "," << y;
                if (!c.pairs) {
                    // Only the low byte of the row was stored, so the expected row is cut the same
                    // way: row 148 comes from 296, stored as 40.
                    ASSERT_EQ(p[2], (uint8_t)(y * (c.sh / c.h)));
                }
            }
    }
}

}  // namespace
