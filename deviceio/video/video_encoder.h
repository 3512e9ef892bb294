// Video encoders: the policy around the platform's compression of one
// outgoing stream. They decide key frames and skipped frames, set the
// quantizer bounds and bitrate that travel with each frame, and react to the
// receiver's key-frame requests, loss reports and negative acknowledgements.
#pragma once

#include <cstdint>

#include "deviceio/video/video_format.h"
#include "deviceio/video/video_transcoder.h"
#include "runtime/iomux.h"

class IIoMux;
class IInstanceLog;
class IMediaEncoder;

class UMediaEncoder {
public:
    // One encoded frame (H.264 as Annex B, VP8 as one frame); valid during
    // the call only.
    virtual void EncodeResult(IMediaEncoder* encoder, const uint8_t* data, int length, uint32_t timestamp,
                              int duration) = 0;
    // The close has finished; the user deletes the encoder.
    virtual void MediaEncoderCloseResult(IMediaEncoder* encoder) = 0;

protected:
    ~UMediaEncoder() {}
};

class IMediaEncoder {
public:
    // 129 VP8, 128 (and any other number) H.264; VP9 (130) and AV1 (131) have
    // no encoder here and give null.
    static IMediaEncoder* Create(IIoMux* iomux, UMediaEncoder* user, IInstanceLog* log, int coder);
    virtual ~IMediaEncoder() {}
    virtual bool Initialize(const VideoSampleFormat& format) = 0;
    virtual void EncodeSample(const uint8_t* frame, int length, uint32_t timestamp, int duration,
                              const VideoSampleFormat& format) = 0;
    virtual void PacketLostIndication() = 0;
    virtual bool FullIntraRequest() = 0;
    // One generic NACK entry: packet id and bitmask, both 16-bit big-endian.
    virtual void RtpNackMessage(const uint8_t entry[4]) = 0;
    // Frame length (32-bit), last and first sequence number (16-bit), all
    // big-endian.
    virtual void KeyFrameSequences(const uint8_t record[8]) = 0;
    virtual int GetCoder() = 0;
    virtual void Close() = 0;
};

// The encoder last initialised for application sharing, with its user; the
// broadcast receiver hands already encoded frames to that user.
struct SharingEncoderLink {
    IMediaEncoder* encoder = nullptr;
    UMediaEncoder* user = nullptr;
};
extern SharingEncoderLink SharingEncoder;
// Raised whenever an encoder wants a key frame.
extern uint32_t KeyFrameRequestCount;

class VideoEncoderH264 : public IMediaEncoder, public UMediaTranscoder {
public:
    VideoEncoderH264(IIoMux* iomux, UMediaEncoder* user, IInstanceLog* log);
    ~VideoEncoderH264() override;
    bool Initialize(const VideoSampleFormat& format) override;
    void EncodeSample(const uint8_t* frame, int length, uint32_t timestamp, int duration,
                      const VideoSampleFormat& format) override;
    void PacketLostIndication() override {}
    bool FullIntraRequest() override;
    void RtpNackMessage(const uint8_t*) override {}
    void KeyFrameSequences(const uint8_t*) override {}
    int GetCoder() override { return VIDEO_CODER_H264; }
    void Close() override;
    void TranscodeResult(IMediaTranscoder* transcoder, const uint8_t* data, int length, uint32_t timestamp,
                         int duration, int16_t sequenceDiff, int width, int height, int stride, int flags) override;
    void TranscoderCloseComplete(IMediaTranscoder* transcoder) override;

private:
    UMediaEncoder* user;
    IInstanceLog* log;
    IMediaTranscoder* transcoder;
    uint32_t requests = 0;
    uint32_t requestsAtLastFrame = 0;
    bool closed = false;
};

struct VideoEncoderKeyFrameTimer {};
struct VideoEncoderQualityTimer {};

class VideoEncoderVPX : public IMediaEncoder,
                        public UMediaTranscoder,
                        public UTimerSubclass<VideoEncoderKeyFrameTimer>,
                        public UTimerSubclass<VideoEncoderQualityTimer> {
public:
    VideoEncoderVPX(IIoMux* iomux, UMediaEncoder* user, IInstanceLog* log, bool vp9);
    ~VideoEncoderVPX() override;
    bool Initialize(const VideoSampleFormat& format) override;
    void EncodeSample(const uint8_t* frame, int length, uint32_t timestamp, int duration,
                      const VideoSampleFormat& format) override;
    void PacketLostIndication() override;
    bool FullIntraRequest() override;
    void RtpNackMessage(const uint8_t entry[4]) override;
    void KeyFrameSequences(const uint8_t record[8]) override;
    int GetCoder() override { return vp9 ? VIDEO_CODER_VP9 : VIDEO_CODER_VP8; }
    void Close() override;
    void TranscodeResult(IMediaTranscoder* transcoder, const uint8_t* data, int length, uint32_t timestamp,
                         int duration, int16_t sequenceDiff, int width, int height, int stride, int flags) override;
    void TranscoderCloseComplete(IMediaTranscoder* transcoder) override;
    using UTimerSubclass<VideoEncoderKeyFrameTimer>::TimerOnTimeout;
    using UTimerSubclass<VideoEncoderQualityTimer>::TimerOnTimeout;
    void TimerOnTimeout(VideoEncoderKeyFrameTimer*, ITimer* timer) override;
    void TimerOnTimeout(VideoEncoderQualityTimer*, ITimer* timer) override;

    // Exposed for tests of the rate control.
    int MinQuantizer() const { return qmin; }
    int MaxQuantizer() const { return qmax; }
    bool SkipTest() const;

    static constexpr int HISTORY = 200;

private:
    void HistoryAdd(int size, uint32_t timestamp);
    UMediaEncoder* user;
    IInstanceLog* log;
    IMediaTranscoder* transcoder;
    bool vp9;
    bool appSharing = false;
    bool closed = false;
    ITimer keyFrameTimer;
    bool forceKeyFrame = false;
    int deferredRequests = 0;
    ITimer qualityTimer;
    unsigned qualityInterval = 5000;
    int qmin = 0;
    int qmax = 63;
    bool reference = false;
    int64_t byteRate = 0;
    uint32_t historySize[HISTORY] = {};
    uint32_t historyDelta[HISTORY] = {};
    int historyIndex = 0;
    uint32_t historyTimestamp = 0;
    bool historyHasTimestamp = false;
    int lastKeyFrameSize = 0;
    uint16_t keyFirst = 0;
    uint16_t keyLast = 0;
};
