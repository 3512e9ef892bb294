// The device side of one video media connection: a call's video or one of
// the local web interface's video connections. It decodes received RTP where
// its role needs pictures, hands the rest to the video device I/O for
// relaying, sends the encoders' frames as RTP through its user, restamps the
// web interface's camera packets and answers key-frame requests.
#pragma once

#include <cstdint>

#include "deviceio/device_io.h"
#include "deviceio/video/video_decoder.h"
#include "deviceio/video/video_encoder.h"
#include "deviceio/video/video_format.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class IIoMux;
class IInstanceLog;
class IVideoIo;
class VideoIo;
class IRenderVideoStream;

// Connection types.
constexpr int VIDEO_REMOTE_RTP = 0;
constexpr int VIDEO_REMOTE_VIDEO_STREAM = 1;
constexpr int VIDEO_LOCAL_VIDEO_STREAM = 2;
constexpr int VIDEO_LOCAL_SHARING_STREAM = 3;
constexpr int VIDEO_LOCAL_WEBCAM_STREAM = 4;

const char* video_connection_type_name(int type);

// Kinds of a sent frame.
constexpr int VIDEO_KIND_CAMERA = 1;
constexpr int VIDEO_KIND_SHARING = 2;

// Events of EventRecv.
constexpr int VIDEO_EVENT_FIR = 0;
constexpr int VIDEO_EVENT_PACKET_LOST = 1;
constexpr int VIDEO_EVENT_KEY_FRAME_SEQUENCES = 2;
constexpr int VIDEO_EVENT_NACK = 3;

class URenderVideoStream {
public:
    virtual void RenderVideoStreamCloseResult(IRenderVideoStream* stream) = 0;

protected:
    ~URenderVideoStream() {}
};

class IRenderVideoStream {
public:
    virtual ~IRenderVideoStream() {}
    virtual void Close() = 0;
};

class IVideoIoChannel : public IMediaIoChannel {
public:
    static IVideoIoChannel* Create(IIoMux* iomux, IVideoIo* owner, UMediaIoChannel* user, IInstanceLog* log);
    virtual void Initialize(void* context, const char* channelId, int coder, int type, bool remoteServices) = 0;
    virtual void TryClose() = 0;
};

// Where channels get their encoders and decoders; tests and benchmarks put
// their own in place of the platform's.
struct VideoCodecFactory {
    IMediaEncoder* (*encoder)(IIoMux* iomux, UMediaEncoder* user, IInstanceLog* log, int coder);
    IMediaDecoder* (*decoder)(IIoMux* iomux, UMediaDecoder* user, IInstanceLog* log, int coder);
};
extern VideoCodecFactory videoCodecFactory;

// Channels of the platform alive now; the first one created asks the shell to
// keep the screen on, the last one deleted lets it go.
extern unsigned videoIoChannelCount;

class VideoIoChannel : public IVideoIoChannel,
                       public istd::listElement<VideoIoChannel>,
                       public UMediaEncoder,
                       public UMediaDecoder,
                       public URenderVideoStream,
                       public UIoExec,
                       public UTimer {
public:
    VideoIoChannel(IIoMux* iomux, VideoIo* owner, UMediaIoChannel* user, IInstanceLog* log);
    ~VideoIoChannel() override;

    void Open() override;
    void RtpRecv(const uint8* packet, unsigned length, uint32 timestamp, int sequenceDiff, bool marker) override;
    void SctpRecv(const uint8*, unsigned) override {}
    void Close() override;
    void EventRecv(int event, void* context) override;
    void Initialize(void* context, const char* channelId, int coder, int type, bool remoteServices) override;
    void TryClose() override;
    void TimerOnTimeout(ITimer*) override {}

    void EncodeResult(IMediaEncoder* encoder, const uint8_t* data, int length, uint32_t timestamp,
                      int duration) override;
    void MediaEncoderCloseResult(IMediaEncoder* encoder) override;
    void DecodeResult(IMediaDecoder* decoder, const uint8_t* data, int length, uint32_t timestamp, int duration,
                      const VideoSampleFormat& format) override;
    void MediaDecoderCloseResult(IMediaDecoder* decoder) override;
    void DecoderFrameLost(IMediaDecoder* decoder) override;
    void RenderVideoStreamCloseResult(IRenderVideoStream* stream) override;
    void IoExec(void* context) override;

    void VideoSample(const uint8_t* data, int length, uint32_t timestamp, int duration, int kind);
    void ForwardRtp(const uint8_t* packet, int length, uint32_t timestamp, int sequenceDiff, bool marker,
                    int sourceType);
    void FullIntraRequest();
    void RemoteVideoPriority(bool on);
    void Transcoding(const uint8_t* picture, int length, uint32_t timestamp, int duration,
                     const VideoSampleFormat& format);
    void Mix(const uint8_t* p1, int length1, const VideoSampleFormat& f1, const uint8_t* p2, int length2,
             const VideoSampleFormat* f2, uint32_t timestamp, int duration);

    IIoMux* iomux;
    VideoIo* owner;
    UMediaIoChannel* user;
    IInstanceLog* log;
    IRenderVideoStream* renderStream = nullptr;
    IRenderVideoStream* renderStreamClosing = nullptr;
    IMediaDecoder* decoder = nullptr;
    IMediaEncoder* encoder = nullptr;
    IMediaDecoder* decoderClosing = nullptr;
    IMediaEncoder* encoderClosing = nullptr;
    int coder = 0;
    int mixWidth = 0;
    int mixHeight = 0;
    VideoSampleFormat conferenceFormat;
    void* context = nullptr;
    char* channelId = nullptr;
    int type = 0;
    bool opened = false;
    bool conference = false;
    bool decodeStream = false;
    uint32_t lastBase = 0;
    uint32_t sameTick = 0;
    uint32_t forwardedTimestamp = 0;
    bool lastForwardedMarker = true;
    bool sequenceBump = false;
    struct Statistics {
        int64_t start = 0;
        int64_t periodStart = 0;
        uint32_t periodBytes = 0;
        uint32_t totalBytes = 0;
        uint32_t count = 0;
    };
    Statistics tx, rx;
    bool remoteVideoPriority = false;
    char* priorityChannelId = nullptr;
    bool remoteServices = false;

    // Key-frame requests after lost frames, at most one a second.
    int64_t lastLossFir = 0;
    bool lossFirSent = false;
    // Codecs asked to close whose results are still to come: a second coder
    // change can replace the one being closed before its result arrives,
    // and the channel must outlive both.
    int closesPending = 0;
    // Pictures refused because they were shorter than their format.
    unsigned droppedPictures = 0;

private:
    uint32_t Clock();
    void Count(Statistics& s, int length, const char* what);
    void Closed(bool wasOpen);
};

class IosVideoIoChannel : public VideoIoChannel {
public:
    IosVideoIoChannel(IIoMux* iomux, VideoIo* owner, UMediaIoChannel* user, IInstanceLog* log);
    ~IosVideoIoChannel() override;
};

// Bytes a planar 4:2:0 picture of this format needs; 0 when unusable.
int64_t video_i420_bytes(const VideoSampleFormat& f);
