// A channel stand-in for the endpoint tests: records what an endpoint hands
// to its channel and can build RTP packets of it.
#pragma once

#include <string>
#include <vector>

#include "media/media.h"

namespace endpointtest {

// Channel copies what arrives through the media callbacks into public vectors and counts the other
// requests, while the RTCP and SCTP callbacks do nothing. RtpSend appends to sent in call order,
// and RtpStream wraps whatever has been collected by then. The sequence number reported by
// QueryChannelValue advances with each RtpSend, but RtpStream numbers its packets separately.
struct Sent {
    std::vector<uint8> payload;
    uint32 timestamp;
    bool marker;
};
struct Received {
    std::vector<uint8> payload;
    uint32 timestamp;
    int difference;
    bool marker;
};

struct Channel : UMediaEndpoint {
    void RtpRecvResult(const uint8* p, unsigned n, uint32 ts, unsigned diff, bool marker) override
    {
        // The bytes are copied, so the record stays valid after the caller reuses its buffer.
        received.push_back({std::vector<uint8>(p, p + n), ts, int(diff), marker});
    }
    void RtpSendResult() override { sendResults++; }
    void RtpSend(const uint8* p, unsigned n, uint32 ts, unsigned, bool marker) override
    {
        sent.push_back({std::vector<uint8>(p, p + n), ts, marker});
        sequence++;
    }
    void RtcpSend(const uint8*) override {}
    void SctpRecvResult(const uint8*, unsigned) override {}
    void SctpRecvAck(uint32) override {}
    void SctpSendResult() override {}
    void SctpSend(const uint8*, unsigned, uint32) override {}
    uint32 QueryChannelValue() override { return sequence; }
    void SendFullIntraRequest(int) override { fullIntraRequests++; }
    void EventReceived(uint32 type, void* data) override
    {
        events.push_back(type);
        const uint8* d = static_cast<const uint8*>(data);
        // Reads eight bytes for every event type, so data must point to at least that many. Only
        // the latest event's data is kept, whereas events keeps all the types.
        eventData.assign(d, d + 8);
    }

    // The packets as RTP (payload type 96), each with a two-byte length
    // before it (RFC 4571 framing).
    std::string RtpStream() const
    {
        std::string out;
        uint16 seq = 1000;
        for (const Sent& s : sent) {
            unsigned n = 12 + unsigned(s.payload.size());
            // The length counts the 12 header bytes but not its own two: a 1003-byte payload gives
            // 1015, sent as 03 f7. The byte 0x80 means RTP version 2 without extras, and the
            // marker turns 96 into 0xe0.
            uint8 h[14] = {uint8(n >> 8), uint8(n), 0x80, uint8(96 | (s.marker ? 0x80 : 0)), uint8(seq >> 8),
                           uint8(seq), uint8(s.timestamp >> 24), uint8(s.timestamp >> 16), uint8(s.timestamp >> 8),
                           uint8(s.timestamp), 0x12, 0x34, 0x56, 0x78};
            seq++;
            out.append(reinterpret_cast<const char*>(h), sizeof h);
            out.append(reinterpret_cast<const char*>(s.payload.data()), s.payload.size());
        }
        return out;
    }

    std::vector<Sent> sent;
    std::vector<Received> received;
    std::vector<uint32> events;
    std::vector<uint8> eventData;
    int sendResults = 0;
    int fullIntraRequests = 0;
    // Starts at 500, which is 01 f4 in the key-frame event data that the endpoint tests compare.
    uint32 sequence = 500;
};

} // namespace endpointtest
