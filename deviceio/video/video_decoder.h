// Video decoders: RTP payloads of one incoming H.264 or VP8 stream become
// whole frames, which the transcoder's platform session turns into raw
// pictures for the user, the video channel.
#pragma once

#include <cstdint>

#include "deviceio/video/video_depacketizer.h"
#include "deviceio/video/video_format.h"
#include "deviceio/video/video_transcoder.h"

class IIoMux;
class IInstanceLog;
class IMediaDecoder;

class UMediaDecoder {
public:
    // One raw picture, Y, U, V; valid during the call only.
    virtual void DecodeResult(IMediaDecoder* decoder, const uint8_t* data, int length, uint32_t timestamp,
                              int duration, const VideoSampleFormat& format) = 0;
    // The close has finished; the user deletes the decoder.
    virtual void MediaDecoderCloseResult(IMediaDecoder* decoder) = 0;
    // A frame was lost (missing or malformed packets, or the platform could
    // not decode it); pictures resume with the next key frame, which the
    // user may ask the sender for.
    virtual void DecoderFrameLost(IMediaDecoder* decoder) = 0;

protected:
    ~UMediaDecoder() {}
};

class IMediaDecoder {
public:
    // 129 VP8, 128 (and any other number) H.264; VP9 (130) and AV1 (131) have
    // no decoder here and give null.
    static IMediaDecoder* Create(IIoMux* iomux, UMediaDecoder* user, IInstanceLog* log, int coder);
    virtual ~IMediaDecoder() {}
    // A whole compressed frame.
    virtual void DecodeSample(const uint8_t* frame, int length, uint32_t timestamp) = 0;
    // One RTP payload.
    virtual void Recv(const uint8_t* payload, int length, uint32_t timestamp, int sequenceDiff, bool marker) = 0;
    virtual int GetCoder() = 0;
    virtual void Close() = 0;
};

// The sample format handed up with a decoded picture.
VideoSampleFormat video_decoded_format(int width, int height, int stride);

// Both decoders; they differ in their depacketizer and their names.
class VideoDecoder : public IMediaDecoder, public UMediaTranscoder, public UVideoDepacketizer {
public:
    VideoDecoder(IIoMux* iomux, UMediaDecoder* user, IInstanceLog* log, int coder);
    ~VideoDecoder() override;
    void DecodeSample(const uint8_t* frame, int length, uint32_t timestamp) override;
    void Recv(const uint8_t* payload, int length, uint32_t timestamp, int sequenceDiff, bool marker) override;
    int GetCoder() override { return coder; }
    void Close() override;

    void TranscodeResult(IMediaTranscoder* transcoder, const uint8_t* data, int length, uint32_t timestamp,
                         int duration, int16_t sequenceDiff, int width, int height, int stride, int flags) override;
    void TranscoderCloseComplete(IMediaTranscoder* transcoder) override;

    void DepacketizedFrame(const uint8_t* frame, size_t length, uint32_t timestamp) override;
    void DepacketizedFrameLost() override;

private:
    const char* Name() const;
    UMediaDecoder* user;
    IInstanceLog* log;
    int coder;
    IMediaTranscoder* transcoder;
    VideoDepacketizer* depacketizer;
    bool closed = false;
    int lostFrames = 0;   // dropped since the last frame passed on
};

using VideoDecoderH264 = VideoDecoder;
using VideoDecoderVPX = VideoDecoder;
