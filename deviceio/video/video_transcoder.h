// The core-side proxy of one platform transcoding session. Every video
// encoder and decoder owns one; frames go to the shell with the call
// "forms_video_transcode" under a small id (0-7) that names the session on
// both sides, results come back as event 12 (video_transcode_result).
#pragma once

#include <cstdint>

#include "runtime/iomux.h"

class IIoMux;
class IInstanceLog;
class IMediaTranscoder;

class UMediaTranscoder {
public:
    // One frame out: compressed for encoders (flags bit 0 = key frame), raw
    // Y, U, V with the given stride for decoders. Valid during the call only.
    virtual void TranscodeResult(IMediaTranscoder* transcoder, const uint8_t* data, int length, uint32_t timestamp,
                                 int duration, int16_t sequenceDiff, int width, int height, int stride,
                                 int flags) = 0;
    // The close has finished; the user deletes the transcoder.
    virtual void TranscoderCloseComplete(IMediaTranscoder* transcoder) = 0;

protected:
    ~UMediaTranscoder() {}
};

// Flags word of an encoding Transcode.
constexpr int TRANSCODE_KEY_FRAME = 0x1;
constexpr int TRANSCODE_SCREEN = 0x2;
constexpr int TRANSCODE_REFERENCE = 0x4;
constexpr int TRANSCODE_QMIN_SHIFT = 4;
constexpr int TRANSCODE_QMAX_SHIFT = 10;
constexpr int TRANSCODE_BITRATE_SHIFT = 16;

class IMediaTranscoder {
public:
    // source and target: coder numbers, 0 raw, 128 H.264, 129 VP8, 130 VP9.
    static IMediaTranscoder* Create(IIoMux* iomux, UMediaTranscoder* user, IInstanceLog* log, int sourceCoder,
                                    int targetCoder);
    virtual ~IMediaTranscoder() {}
    // One frame in; the frame stays the caller's.
    virtual void Transcode(const uint8_t* frame, int length, uint32_t timestamp, int duration, int sequenceDiff,
                           int width, int height, int stride, int flags) = 0;
    virtual void Close() = 0;
};

constexpr int VIDEO_TRANSCODERS = 8;

// The bridge's codes of the coders: 2 H.264, 1 VP8, 0 anything else.
int video_bridge_code(int coder);

struct VideoTranscoderClose {};

class VideoTranscoder : public IMediaTranscoder, public UIoExecSubclass<VideoTranscoderClose> {
public:
    VideoTranscoder(IIoMux* iomux, UMediaTranscoder* user, int sourceCoder, int targetCoder);
    ~VideoTranscoder() override;
    void Transcode(const uint8_t* frame, int length, uint32_t timestamp, int duration, int sequenceDiff, int width,
                   int height, int stride, int flags) override;
    void Close() override;
    void IoExec(VideoTranscoderClose*, void* execContext) override;

    int Slot() const { return slot; }

private:
    friend void video_transcode_result(int, uint32_t, int, int16_t, int, int, const uint8_t*, int, int, int, int);
    IIoMux* iomux;
    UMediaTranscoder* user;
    int sourceCoder;
    int targetCoder;
    int slot = -1;
    bool reportedFull = false;
};
