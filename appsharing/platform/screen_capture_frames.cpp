/*
 * Checks one captured frame, crops and converts it, and passes it to the user within the same
 * call. A rejected frame leaves the buffer and the last crop untouched.
 */
#include "appsharing/platform/screen_capture_frames.h"

#include "deviceio/video/image_source.h"
#include "deviceio/video/pixel_convert.h"

bool ScreenCaptureFrames::Frame(UImageBuffer* user, uint32 timestamp, unsigned length, const uint8* pixels,
                                int width, int height, int bytesPerRow, int pixelFormat)
{
    if (!user || !pixels || pixelFormat != SCREEN_PIXELS_RGBX || width < 2 || height < 2) return false;
    // The 64-bit product cannot overflow, and a negative bytesPerRow fails here, before it is cast
    // to unsigned below.
    if (int64(bytesPerRow) < int64(width) * 4) return false;
    const int w = width > MAX_WIDTH ? MAX_WIDTH : width & ~1;
    const int h = height > MAX_HEIGHT ? MAX_HEIGHT : height & ~1;
    // A 1179 x 2556 frame gives w = 1178, h = 1080, left = 0 and top = 738.
    const int top = (height - h) / 2, left = (width - w) / 2;
    // Every byte of the crop must lie inside what the shell handed over.
    const uint64 end = uint64(top + h - 1) * uint64(bytesPerRow) + uint64(left + w) * 4;
    if (end > length) return false;
    const unsigned size = unsigned(w) * unsigned(h) + unsigned(w) * unsigned(h) / 2;
    if (capacity < size) {
        delete[] buffer;
        buffer = new uint8[size];
        capacity = size;
    }
    const uint8* first = pixels + uint64(top) * uint64(bytesPerRow) + uint64(left) * 4;
    convert_rgbx_to_i420(buffer, w, first, bytesPerRow, w, h);
    lastTop = top;
    lastLeft = left;
    lastWidth = w;
    lastHeight = h;
    user->ImageBufferSample(0, buffer, int(size), w, h, timestamp, 9000);
    return true;
}
