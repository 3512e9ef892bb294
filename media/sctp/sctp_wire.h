// Big-endian field access and chunk constants shared by the association's
// two halves. Private to media/sctp.
#pragma once

#include "runtime/int_types.h"

namespace sctp {

inline uint16 get16(const uint8* p) { return uint16(p[0] << 8 | p[1]); }
inline uint32 get32(const uint8* p) { return uint32(p[0]) << 24 | uint32(p[1]) << 16 | uint32(p[2]) << 8 | p[3]; }
inline void put16(uint8* p, uint16 v)
{
    p[0] = uint8(v >> 8);
    p[1] = uint8(v);
}
inline void put32(uint8* p, uint32 v)
{
    p[0] = uint8(v >> 24);
    p[1] = uint8(v >> 16);
    p[2] = uint8(v >> 8);
    p[3] = uint8(v);
}
inline unsigned pad4(unsigned n) { return (n + 3) & ~3u; }

constexpr unsigned COMMON_HEADER = 12;

// Walks the parameters (or causes) in [p, end); calls f(type, value, valueLength)
// for each. False when one runs past the end: the caller stops.
template <class F> bool walk_tlv(const uint8* p, const uint8* end, F f)
{
    while (end - p >= 4) {
        uint16 type = get16(p);
        uint16 length = get16(p + 2);
        if (length < 4 || length > end - p) return false;
        f(type, p + 4, unsigned(length - 4));
        unsigned padded = pad4(length);
        if (padded >= unsigned(end - p)) break;
        p += padded;
    }
    return true;
}


enum ChunkType : uint8 {
    CHUNK_DATA = 0,
    CHUNK_INIT = 1,
    CHUNK_INIT_ACK = 2,
    CHUNK_SACK = 3,
    CHUNK_HEARTBEAT = 4,
    CHUNK_HEARTBEAT_ACK = 5,
    CHUNK_ABORT = 6,
    CHUNK_SHUTDOWN = 7,
    CHUNK_SHUTDOWN_ACK = 8,
    CHUNK_ERROR = 9,
    CHUNK_COOKIE_ECHO = 10,
    CHUNK_COOKIE_ACK = 11,
    CHUNK_SHUTDOWN_COMPLETE = 14,
    CHUNK_RECONFIG = 130,
    CHUNK_FORWARD_TSN = 192,
};

constexpr uint8 DATA_FLAG_E = 0x01;
constexpr uint8 DATA_FLAG_B = 0x02;
constexpr uint8 DATA_FLAG_U = 0x04;
constexpr uint8 DATA_FLAG_I = 0x08;   // RFC 7053: the sender asks for its SACK at once

// Payload protocol identifiers of WebRTC data channels.
constexpr uint32 PPID_DCEP = 50;
constexpr uint32 PPID_STRING = 51;
constexpr uint32 PPID_BINARY_PARTIAL = 52;
constexpr uint32 PPID_BINARY = 53;

constexpr uint8 DCEP_ACK = 2;
constexpr uint8 DCEP_OPEN = 3;

}  // namespace sctp

#define SCTP_LOG(...)                                                   \
    do {                                                                \
        if (log) log->Log(LOG_APP_SHARING, __VA_ARGS__);                \
    } while (0)
