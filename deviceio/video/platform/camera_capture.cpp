/*
 * Turns a camera's capabilities and the requested size into a capture setup, and source pictures
 * into output pictures. The preset is chosen first from a target width, and its size can then
 * steer the choice of format, from whose ranges the frame rate follows. For each picture the
 * output size is computed, and the copy cuts that window out of the source while turning it.
 * Nothing here keeps state, so the order of calls is up to the caller, who must pass the same
 * rotation throughout.
 */
#include "deviceio/video/platform/camera_capture.h"

#include <cstdlib>
#include <cstring>

const CaptureSessionPreset captureSessionPresets[4] = {{"AVCaptureSessionPreset352x288", 352, 288},
                                                       {"AVCaptureSessionPreset640x480", 640, 480},
                                                       {"AVCaptureSessionPreset1280x720", 1280, 720},
                                                       {"AVCaptureSessionPreset1920x1080", 1920, 1080}};

static bool Rotated(int rotation) { return rotation == 90 || rotation == 270; }

int camera_display_orientation(int orientation, bool front)
{
    switch (orientation) {
    case ORIENTATION_PORTRAIT_UPSIDE_DOWN: return 90;
    case ORIENTATION_LANDSCAPE_LEFT: return front ? 180 : 0;
    case ORIENTATION_LANDSCAPE_RIGHT: return front ? 0 : 180;
    default: return 270;
    }
}

int capture_target_width(int preferredWidth, bool hd, int rotation)
{
    if (preferredWidth) return preferredWidth;
    if (Rotated(rotation)) return hd ? 720 : 480;
    return hd ? 1280 : 640;
}

// A tie keeps the lower index, since a later preset must be strictly closer. Rotated with target
// 720, the heights 288, 480, 720 and 1080 lie 432, 240, 0 and 360 away, so index 2 wins.
int capture_choose_preset(const bool accepted[4], int rotation, int target)
{
    int best = -1;
    int bestDistance = 0;
    for (int i = 0; i < 4; i++) {
        if (!accepted[i]) continue;
        int dim = Rotated(rotation) ? captureSessionPresets[i].height : captureSessionPresets[i].width;
        int distance = abs(dim - target);
        if (best < 0 || distance < bestDistance) best = i, bestDistance = distance;
    }
    return best;
}

int capture_choose_format(const std::vector<CameraFormat>& formats, int rotation, int want)
{
    int best = -1;
    int bestDistance = 0;
    for (size_t i = 0; i < formats.size(); i++) {
        int dim = Rotated(rotation) ? formats[i].height : formats[i].width;
        int distance = abs(dim - want);
        if (best < 0 || distance < bestDistance) best = (int)i, bestDistance = distance;
    }
    return best;
}

int capture_frame_rate(const std::vector<CameraFrameRateRange>& ranges)
{
    const int aim = 10;
    int slower = 0;   // among ranges no faster than 10: the fastest
    int faster = 0;   // among ranges no slower than 10: the slowest
    for (const CameraFrameRateRange& r : ranges) {
        // A range holding 10 ends the search at once, whatever was noted before. Otherwise ranges
        // 2-8 and 15-30 give 8, and 15-30 with 24-60 gives 15.
        if (r.minFps <= aim && aim <= r.maxFps) return aim;
        if (r.maxFps <= aim && r.maxFps > slower) slower = r.maxFps;
        if (r.minFps >= aim && (!faster || r.minFps < faster)) faster = r.minFps;
    }
    return slower ? slower : faster;
}

void capture_output_size(int ws, int hs, int pw, int ph, int rotation, int* w, int* h)
{
    // Cross-multiplying compares the ratios without rounding. A preferred size of 0 x 0 also
    // matches here and gets 16:9. The width is cut to a multiple of 64 so that the height divides
    // exactly: 1280 gives 720, and 480 gives 448 x 252. The source height is not consulted, so 4:3
    // from 1280x720 gives 1280x960, taller than the source.
    if ((int64_t)pw * 9 == (int64_t)ph * 16) {
        *w = ws & ~63;
        *h = *w / 2 + *w / 16;
    }
    else if ((int64_t)pw * 3 == (int64_t)ph * 4) {
        *w = ws & ~63;
        *h = *w / 2 + *w / 4;
    }
    else {
        *w = ws;
        *h = hs;
        if (Rotated(rotation)) {
            *w /= 2;
            *h /= 2;
        }
    }
}

int64_t capture_rtp_delta(int64_t delta)
{
    // Small timing errors are pulled to the nearest grid point: 3003 leaves 3 and becomes 3000,
    // 2995 leaves 370 and also becomes 3000. A rest from 11 to 364 passes unchanged, and so does a
    // negative delta, whose rest is never positive.
    int64_t rest = delta % 375;
    if (rest >= 1 && rest <= 10) return delta - rest;
    if (rest > 364) return delta - rest + 375;
    return delta;
}

// Walks the destination and looks up the source position of each pixel, so no output pixel is left
// unwritten. At 90 degrees the output's top left pixel comes from the window's top right corner.
static void CopyPlane(uint8_t* dst, int dstStride, int w, int h, const uint8_t* src, int srcStride, int sw, int sh,
                      int rotation, uint8_t black)
{
    // The window in source coordinates, centred; it may reach past the source.
    int winW = Rotated(rotation) ? h : w;
    int winH = Rotated(rotation) ? w : h;
    int ox = (sw - winW) / 2, oy = (sh - winH) / 2;
    for (int y = 0; y < h; y++) {
        uint8_t* d = dst + (size_t)y * dstStride;
        for (int x = 0; x < w; x++) {
            int wx, wy;   // position in the window
            switch (rotation) {
            case 90: wx = winW - 1 - y, wy = x; break;     // a quarter turn counter-clockwise
            case 270: wx = y, wy = winH - 1 - x; break;    // a quarter turn clockwise
            case 180: wx = winW - 1 - x, wy = winH - 1 - y; break;
            default: wx = x, wy = y; break;
            }
            int sx = ox + wx, sy = oy + wy;
            // The signs are tested before the cast to size_t, which would turn a negative row into
            // a huge offset.
            d[x] = (sx >= 0 && sy >= 0 && sx < sw && sy < sh) ? src[(size_t)sy * srcStride + sx] : black;
        }
    }
}

void capture_copy(const PlanarPicture& dst, const PlanarPicture& src, int rotation)
{
    CopyPlane(dst.planes[0], dst.strides[0], dst.width, dst.height, src.planes[0], src.strides[0], src.width,
              src.height, rotation, 0);
    for (int p = 1; p < 3; p++)
        CopyPlane(dst.planes[p], dst.strides[p], dst.width / 2, dst.height / 2, src.planes[p], src.strides[p],
                  src.width / 2, src.height / 2, rotation, 128);
}
