// The audio payload endpoint: one encoded frame is one RTP payload, passed
// through unchanged both ways while the reception statistics are kept.
#pragma once

#include "media/rtp/media_endpoint.h"

class IInstanceLog;

class AudioEndpoint : public IMediaEndpoint {
public:
    AudioEndpoint(uint32 coder, UMediaEndpoint* user, IInstanceLog* log);
    // Logs the statistics once when anything was received.
    ~AudioEndpoint() override;

    void Recv(const uint8* data, unsigned length, uint32 timestamp, int sequenceDifference, bool marker) override;
    // Every frame leaves as one packet without the marker bit.
    void Send(const uint8* data, unsigned length, uint32 timestamp, uint32 value = 0, uint32 mode = 0,
              bool conference = false) override;

    const RtpReceiveStatistics& Statistics() const { return stats; }

private:
    UMediaEndpoint* user;
    IInstanceLog* log;
    uint32 coder;
    RtpReceiveStatistics stats;
};
