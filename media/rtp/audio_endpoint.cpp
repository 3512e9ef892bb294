/*
 * Passes received RTP payloads and encoded audio frames straight through to the UMediaEndpoint
 * user and counts what arrives. Recv feeds the statistics, and the destructor logs them; sending
 * is not counted.
 */
#include "media/rtp/audio_endpoint.h"

#include "media/media.h"
#include "runtime/debug.h"
#include "runtime/time_helpers.h"

void RtpReceiveStatistics::Packet(int64 nowMs, int sequenceDifference)
{
    if (firstPacketMs == 0) firstPacketMs = nowMs;
    lastPacketMs = nowMs;
    packets++;
    if (sequenceDifference > 0) {
        // A difference of 3 means three packets are missing before this one: lostSum grows by 3,
        // lostEvents by 1.
        lostSum += sequenceDifference;
        lostEvents++;
    }
    else if (sequenceDifference < 0) {
        // This sum runs negative: a packet that is 2 late adds -2.
        outOfOrderSum += sequenceDifference;
        outOfOrderEvents++;
    }
}

void RtpReceiveStatistics::LogStats(const char* who, const void* endpoint) const
{
    if (bytes == 0) return;
    uint32 duration = uint32(lastPacketMs - firstPacketMs);
    // Bits per millisecond equal kbps: 125000 bytes in 1000 ms give 1000. A zero duration, as
    // after a single packet, reports 0.
    uint32 bitrate = duration ? uint32(bytes * 8u) / duration : 0;
    debug->printf("%s(%p)::%s stats seq=%d ooo(%d)=%d lost(%d)=%d bitrate(%d,%d)=%d kbps", who, endpoint, who,
                  int(packets), int(outOfOrderEvents), int(outOfOrderSum), int(lostEvents), int(lostSum), int(bytes),
                  int(duration), int(bitrate));
}

AudioEndpoint::AudioEndpoint(uint32 coder, UMediaEndpoint* user, IInstanceLog* log)
    : user(user), log(log), coder(coder)
{
}

AudioEndpoint::~AudioEndpoint()
{
    stats.LogStats("AudioEndpoint", this);
}

void AudioEndpoint::Recv(const uint8* data, unsigned length, uint32 timestamp, int sequenceDifference, bool marker)
{
    user->RtpRecvResult(data, length, timestamp, static_cast<unsigned>(sequenceDifference), marker);
    stats.Packet(time_ms_now(), sequenceDifference);
    stats.bytes += length;
}

void AudioEndpoint::Send(const uint8* data, unsigned length, uint32 timestamp, uint32, uint32, bool)
{
    user->RtpSend(data, length, timestamp, 0, false);
}
