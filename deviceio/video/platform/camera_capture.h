// Camera capture on Linux: synthetic cameras with the capture arithmetic of
// the phone's camera object (preset, format and frame-rate choice, output
// size, centre crop with rotation, 90 kHz time stamps), kept as pure
// functions, and the per-camera state the platform drives.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Interface orientations as the phone reports them.
constexpr int ORIENTATION_PORTRAIT = 1;
constexpr int ORIENTATION_PORTRAIT_UPSIDE_DOWN = 2;
constexpr int ORIENTATION_LANDSCAPE_RIGHT = 3;
constexpr int ORIENTATION_LANDSCAPE_LEFT = 4;

struct CameraFrameRateRange {
    int minFps;   // the longest frame duration is 1/minFps
    int maxFps;   // the shortest is 1/maxFps
};

struct CameraFormat {
    int width;
    int height;
    std::vector<CameraFrameRateRange> ranges;
};

// A synthetic camera as its creator describes it.
struct SyntheticCamera {
    std::string id;
    std::string name;
    bool front = false;
    std::vector<CameraFormat> formats;
};

struct CaptureSessionPreset {
    const char* preset;
    int width;
    int height;
};
extern const CaptureSessionPreset captureSessionPresets[4];

// Rotation in degrees for the interface orientation and camera position.
int camera_display_orientation(int orientation, bool front);
// The width aimed at when choosing a preset.
int capture_target_width(int preferredWidth, bool hdVideo, int rotation);
// Index of the accepted preset whose width (height when rotated by 90 or 270)
// is closest to target; -1 when none is accepted.
int capture_choose_preset(const bool accepted[4], int rotation, int target);
// Index of the format whose width (height when rotated) is closest to want.
int capture_choose_format(const std::vector<CameraFormat>& formats, int rotation, int want);
// Frames per second aimed at 10: 10 when a range holds it, else the fastest
// rate below 10, else the slowest above; 0 without ranges.
int capture_frame_rate(const std::vector<CameraFrameRateRange>& ranges);
// Output size for a source of ws x hs (already swapped for 90 and 270).
void capture_output_size(int ws, int hs, int preferredWidth, int preferredHeight, int rotation, int* w, int* h);
// A frame time delta in 90 kHz ticks, snapped to the 375-tick grid of the
// common frame rates.
int64_t capture_rtp_delta(int64_t delta);

// Planar 4:2:0 picture description.
struct PlanarPicture {
    uint8_t* planes[3];
    int strides[3];
    int width;
    int height;
};

// Copies the centred window of the output size out of src, rotated; where
// the window reaches past the source the output is black.
void capture_copy(const PlanarPicture& dst, const PlanarPicture& src, int rotation);

// One output buffer of the ring: description, Y, U, V, tail.
struct CaptureBuffer {
    std::vector<uint8_t> memory;
    int width = 0;
    int height = 0;
    int rowBytes = 0;        // c = (W + 63) & ~63
    size_t yOffset = 0;      // 64-byte aligned start of the Y plane
    bool held = false;       // with the core until its event has been handled (loop thread)
};

constexpr int CAPTURE_RING = 4;

struct ActiveCamera {
    std::string uniqueID;
    bool startFlag = false;
    int preferredWidth = 0;
    int preferredHeight = 0;
    bool hdVideo = false;
    int rotation = 0;
    int nextRotation = 0;
    bool blankOut = false;
    std::string context;

    // Written by start and stop on the queue, read by captures.
    std::mutex mutex;
    bool running = false;
    int sourceWidth = 0;
    int sourceHeight = 0;
    int fps = 0;
    int64_t presentationTimestamp = 0;
    bool havePresentation = false;
    uint32_t rtpTimestamp = 0;
    std::vector<std::shared_ptr<CaptureBuffer>> processBuffers;
    unsigned processUsedPos = 0;
    unsigned frameCounter = 0;
};
