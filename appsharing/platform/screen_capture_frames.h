// Frames of the screen capture that the shell delivers: a centred crop of at
// most 1920 x 1080 with even sides, converted to planar YUV 4:2:0 in one
// buffer that grows only for a larger frame, handed to the capturing image
// source's user.
#pragma once

#include "runtime/int_types.h"

class UImageBuffer;

// The shell's pixel formats; only R, G, B, X bytes are delivered today.
constexpr int SCREEN_PIXELS_RGBX = 0;

class ScreenCaptureFrames {
public:
    static constexpr int MAX_WIDTH = 1920;
    static constexpr int MAX_HEIGHT = 1080;

    ScreenCaptureFrames() {}
    ~ScreenCaptureFrames() { delete[] buffer; }
    ScreenCaptureFrames(const ScreenCaptureFrames&) = delete;
    ScreenCaptureFrames& operator=(const ScreenCaptureFrames&) = delete;

    // length: bytes at pixels. False when the frame is dropped: no user, an
    // unknown format, or rows of the crop reaching past the length.
    bool Frame(UImageBuffer* user, uint32 timestamp, unsigned length, const uint8* pixels, int width, int height,
               int bytesPerRow, int pixelFormat);

    // Where the last crop started and its size (tests).
    int lastTop = 0, lastLeft = 0, lastWidth = 0, lastHeight = 0;
    unsigned Capacity() const { return capacity; }

private:
    uint8* buffer = nullptr;
    unsigned capacity = 0;
};
