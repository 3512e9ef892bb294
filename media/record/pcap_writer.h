// The capture format of call recordings: a pcap stream (big-endian, Ethernet
// link type) whose records wrap each payload in Ethernet, IPv4 and UDP
// headers, so that packet analysers decode the synthetic SIP call and the RTP
// of a recording as if it had been captured on the wire.
#pragma once

#include <vector>

#include "runtime/int_types.h"

namespace pcap {

constexpr unsigned GLOBAL_HEADER_SIZE = 24;
constexpr unsigned RECORD_HEADER_SIZE = 16;
constexpr unsigned ETHERNET_HEADER_SIZE = 14;
constexpr unsigned IPV4_HEADER_SIZE = 20;
constexpr unsigned UDP_HEADER_SIZE = 8;
constexpr unsigned FRAME_OVERHEAD = ETHERNET_HEADER_SIZE + IPV4_HEADER_SIZE + UDP_HEADER_SIZE;
constexpr uint32 SNAPSHOT_LENGTH = 65535;
// The largest payload whose frame still fits the snapshot length: a record is
// never truncated, a longer payload is not recorded.
constexpr unsigned MAX_PAYLOAD = SNAPSHOT_LENGTH - FRAME_OVERHEAD;

// Both ends of the synthetic Ethernet link. A locally administered address:
// the recording is not tied to a real interface.
extern const uint8 mac[6];

// One side of a packet: IPv4 address in network order and port.
struct Endpoint {
    const uint8* address;
    uint16 port;
};

void AppendGlobalHeader(std::vector<uint8>& out);

// Appends one record stamped with the given time; false (nothing appended)
// for a null payload with a length or a payload longer than MAX_PAYLOAD.
bool AppendRecord(std::vector<uint8>& out, uint32 seconds, uint32 microseconds, const Endpoint& source,
                  const Endpoint& destination, const uint8* payload, unsigned length);

// The same, stamped with the current Unix time.
bool AppendRecordNow(std::vector<uint8>& out, const Endpoint& source, const Endpoint& destination,
                     const uint8* payload, unsigned length);

// RFC 791 header checksum: one's complement of the one's-complement sum of
// the 16-bit words (a header whose checksum field is set sums to 0).
uint16 Ipv4Checksum(const uint8* header, unsigned length);

}
