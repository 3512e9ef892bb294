// The payload endpoint a media channel makes for its stream: audio passes
// frames through unchanged, video packetises frames and watches what it
// receives. The channel implements UMediaEndpoint (media/media.h).
#pragma once

#include "runtime/int_types.h"

class UMediaEndpoint;

class IMediaEndpoint {
public:
    virtual ~IMediaEndpoint() {}
    // One received RTP payload (header already parsed by the channel).
    // sequenceDifference: 0 for the packet expected next, positive when
    // packets are missing before it, negative for a late packet.
    virtual void Recv(const uint8* data, unsigned length, uint32 timestamp, int sequenceDifference, bool marker) = 0;
    // One encoded frame to send. mode: 1 camera video, 2 application-sharing
    // video (paced); conference: set for conference calls.
    virtual void Send(const uint8* data, unsigned length, uint32 timestamp, uint32 value, uint32 mode,
                      bool conference) = 0;
};

// Reception statistics shared by the audio and video endpoints.
struct RtpReceiveStatistics {
    int64 firstPacketMs = 0;
    int64 lastPacketMs = 0;
    uint32 bytes = 0;
    uint32 packets = 0;
    int32 lostSum = 0;
    uint32 lostEvents = 0;
    int32 outOfOrderSum = 0;
    uint32 outOfOrderEvents = 0;

    // Counts one packet of a stream (not its bytes).
    void Packet(int64 nowMs, int sequenceDifference);
    // The destruction line of an endpoint through the global debug sink,
    // nothing when no byte was received. who: "AudioEndpoint" or "VideoEndpoint".
    void LogStats(const char* who, const void* endpoint) const;
};
