// The description of a picture stream that travels with every picture
// between cameras, encoders, decoders and channels, and the video coder
// numbers of media connections.
#pragma once

#include <cstdint>

constexpr int VIDEO_CODER_H264 = 128;
constexpr int VIDEO_CODER_VP8 = 129;
constexpr int VIDEO_CODER_VP9 = 130;
constexpr int VIDEO_CODER_AV1 = 131;
constexpr int VIDEO_CODER_RAW = 0;   // raw frames: planar YUV 4:2:0

constexpr int32_t VIDEO_PIXEL_I420 = 7;     // planar YUV 4:2:0
constexpr int32_t VIDEO_PIXEL_RGB24 = 1;    // packed 24-bit
constexpr int32_t VIDEO_PIXEL_YUYV = 4;     // packed 4:2:2
constexpr int32_t VIDEO_PIXEL_ENCODED = 8;  // already encoded

// Pictures larger than this are refused everywhere on the decode and encode
// paths (4096 x 2304), so that a hostile header cannot make us allocate more.
constexpr int64_t VIDEO_MAX_PIXELS = 4096LL * 2304LL;

struct VideoSampleFormat {
    int32_t width = 0;            // picture buffer size
    int32_t height = 0;
    int32_t visibleWidth = 0;     // the part to use
    int32_t visibleHeight = 0;
    int32_t stride = 0;           // bytes per row of the first plane
    int32_t bitrate = 0;          // bit/s
    int32_t bitrateKbit = 0;      // kbit/s, the value the encoders use
    int32_t frameSize = 0;        // bytes
    uint8_t hd = 0;
    uint8_t appSharing = 0;
    int32_t pixelFormat = 0;      // VIDEO_PIXEL_...
    int32_t further = 0;          // 0 for camera formats, 1 for sharing
    int32_t frameRateNum = 0;
    int32_t frameRateDen = 0;
    int32_t aspectWidth = 0;
    int32_t aspectHeight = 0;
};
