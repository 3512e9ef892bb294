// The video payload endpoint. Sending turns each encoded frame into RTP
// payloads: VP8 (and VP9, handled alike) with the RFC 7741 descriptor,
// H.264 as single NAL unit, STAP-A and FU-A packets (RFC 6184), AV1 with the
// aggregation header of its RTP payload format; VP8 and AV1 of shared
// applications are paced. Receiving passes every payload on unchanged while
// it follows frame boundaries, key frames and damaged frames, keeps the
// statistics and asks the sender for a key frame when needed.
#pragma once

#include "media/rtp/media_endpoint.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class IInstanceLog;

// One finished RTP payload waiting for its pacing tick.
class VideoChunk : public istd::listElement<VideoChunk> {
public:
    VideoChunk() : data(new uint8[BUFFER]) {}
    ~VideoChunk() override { delete[] data; }
    // Payload plus the largest descriptor.
    static constexpr unsigned BUFFER = 1292;
    uint8* data;
    unsigned length = 0;
    uint32 timestamp = 0;
    bool marker = false;
};

struct VideoPacingTimer {};
struct VideoKeyFrameTimer {};
struct VideoMapTimer {};

class VideoEndpoint : public IMediaEndpoint, public UTimerSubclass<VideoPacingTimer>,
                      public UTimerSubclass<VideoKeyFrameTimer>, public UTimerSubclass<VideoMapTimer> {
public:
    static constexpr unsigned MAX_PAYLOAD = 1216;
    static constexpr unsigned MAP_SLOTS = 2048;
    static constexpr unsigned MAP_BASE = 512;
    static constexpr unsigned PACING_MS = 30;
    static constexpr unsigned KEY_FRAME_MS = 5000;
    static constexpr unsigned MAP_MS = 3000;
    static constexpr unsigned BUDGET_CONFERENCE = 4000;
    static constexpr unsigned BUDGET_NORMAL = 6000;
    // Event type of UMediaEndpoint::EventReceived after a key frame was sent;
    // its 8 bytes (valid during the call): frame length (32-bit), sequence
    // number after the frame's queued packets, sequence number at the frame
    // (16-bit each, all big-endian).
    static constexpr uint32 EVENT_KEY_FRAME_SENT = 2;

    VideoEndpoint(IIoMux* iomux, uint32 coder, UMediaEndpoint* user, IInstanceLog* log);
    ~VideoEndpoint() override;

    void Recv(const uint8* data, unsigned length, uint32 timestamp, int sequenceDifference, bool marker) override;
    void Send(const uint8* data, unsigned length, uint32 timestamp, uint32 value, uint32 mode,
              bool conference) override;

    using UTimerSubclass<VideoPacingTimer>::TimerOnTimeout;
    using UTimerSubclass<VideoKeyFrameTimer>::TimerOnTimeout;
    using UTimerSubclass<VideoMapTimer>::TimerOnTimeout;
    void TimerOnTimeout(VideoPacingTimer*, ITimer* timer) override;
    void TimerOnTimeout(VideoKeyFrameTimer*, ITimer* timer) override;
    void TimerOnTimeout(VideoMapTimer*, ITimer* timer) override;

    const RtpReceiveStatistics& Statistics() const { return stats; }
    unsigned CompleteKeyFrames() const { return keyFramesReceived; }
    unsigned QueuedChunks() const { return queuedChunks; }

private:
    void SendVp8OrAv1(const uint8* data, unsigned length, uint32 timestamp, uint32 mode, bool av1);
    void SendH264(const uint8* data, unsigned length, uint32 timestamp);
    void SendPayload(const uint8* data, unsigned length, uint32 timestamp, bool marker, bool paced);
    void DropQueue();
    void RecvVp8(const uint8* data, unsigned length, uint32 timestamp, int sequenceDifference, bool marker);
    void RecvAv1(const uint8* data, unsigned length, uint32 timestamp, int sequenceDifference, bool marker);
    void RecvH264(const uint8* data, unsigned length, uint32 timestamp, int sequenceDifference, bool marker);
    void ClearMap();
    void StoreParameterSet(uint8*& store, unsigned& storeLength, const uint8* unit, unsigned length);

    IIoMux* iomux;
    UMediaEndpoint* user;
    IInstanceLog* log;
    uint32 coder;

    // Sending
    uint32 pictureId = 0;
    bool av1NewSequence = true;
    uint8* sps = nullptr;
    unsigned spsLength = 0;
    uint8* pps = nullptr;
    unsigned ppsLength = 0;
    istd::list<VideoChunk> queue;
    unsigned queuedChunks = 0;
    unsigned budget = BUDGET_NORMAL;

    // Receiving
    bool frameStarted = false;
    uint32 frameTimestamp = 0;
    bool lastMarker = false;
    bool dropFrame = false;
    bool keyFrame = false;
    unsigned keyFrameLength = 0;
    unsigned keyFramesReceived = 0;
    RtpReceiveStatistics stats;
    uint8 map[MAP_SLOTS];
    unsigned writeSlot = MAP_BASE;
    unsigned highestSlot = MAP_BASE;
    unsigned mapPackets = 0;

    ITimer pacingTimer;
    ITimer keyFrameTimer;
    ITimer mapTimer;
};
