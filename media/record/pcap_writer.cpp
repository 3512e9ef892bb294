/*
 * Serialises pcap data into a byte vector that the caller owns: one global header, then records
 * that each hold a made-up Ethernet, IPv4 and UDP frame around a payload. AppendGlobalHeader has
 * to come first in a stream, since readers take the byte order and link type from it.
 * AppendRecordNow reads the clock and passes on to AppendRecord, which builds the frame in place
 * and calls Ipv4Checksum for its IP header. No state is kept between calls.
 */
#include "media/record/pcap_writer.h"

#include <string.h>
#include <time.h>

namespace pcap {

const uint8 mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x00 };

namespace {

// Written high byte first like the fields after it; a reader compares it to learn the byte order.
constexpr uint32 MAGIC = 0xa1b2c3d4;
constexpr uint16 VERSION_MAJOR = 2;
constexpr uint16 VERSION_MINOR = 4;
constexpr uint32 LINK_TYPE_ETHERNET = 1;
constexpr uint16 ETHERTYPE_IPV4 = 0x0800;
constexpr uint8 IPV4_VERSION_IHL = 0x45;
constexpr uint16 IPV4_DONT_FRAGMENT = 0x4000;
constexpr uint8 IPV4_TTL = 127;
constexpr uint8 IPPROTO_UDP_NUMBER = 17;

inline uint8* Put16(uint8* p, uint16 v)
{
    p[0] = uint8(v >> 8);
    p[1] = uint8(v);
    return p + 2;
}

inline uint8* Put32(uint8* p, uint32 v)
{
    p[0] = uint8(v >> 24);
    p[1] = uint8(v >> 16);
    p[2] = uint8(v >> 8);
    p[3] = uint8(v);
    return p + 4;
}

}

void AppendGlobalHeader(std::vector<uint8>& out)
{
    uint8 h[GLOBAL_HEADER_SIZE];
    uint8* p = Put32(h, MAGIC);
    p = Put16(p, VERSION_MAJOR);
    p = Put16(p, VERSION_MINOR);
    p = Put32(p, 0);  // time zone
    p = Put32(p, 0);  // timestamp accuracy
    p = Put32(p, SNAPSHOT_LENGTH);
    Put32(p, LINK_TYPE_ETHERNET);
    out.insert(out.end(), h, h + sizeof(h));
}

uint16 Ipv4Checksum(const uint8* header, unsigned length)
{
    uint32 sum = 0;
    for (unsigned i = 0; i + 1 < length; i += 2) sum += uint32(header[i]) << 8 | header[i + 1];
    // An odd last byte counts as the high half of a word padded with zero.
    if (length & 1) sum += uint32(header[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16(~sum);
}

bool AppendRecord(std::vector<uint8>& out, uint32 seconds, uint32 microseconds, const Endpoint& source,
                  const Endpoint& destination, const uint8* payload, unsigned length)
{
    if (length > MAX_PAYLOAD || (!payload && length)) return false;
    unsigned frameLength = FRAME_OVERHEAD + length;
    size_t start = out.size();
    // Growing may move the buffer, so p is taken afterwards, and payload must not point into out.
    out.resize(start + RECORD_HEADER_SIZE + frameLength);
    uint8* p = out.data() + start;
    p = Put32(p, seconds);
    p = Put32(p, microseconds);
    p = Put32(p, frameLength);
    p = Put32(p, frameLength);

    for (int i = 0; i < 6; i++) *p++ = mac[i];
    for (int i = 0; i < 6; i++) *p++ = mac[i];
    p = Put16(p, ETHERTYPE_IPV4);

    uint8* ip = p;
    *p++ = IPV4_VERSION_IHL;
    *p++ = 0;
    // Cannot wrap: the largest payload is 65535 - 42 = 65493 bytes, which gives 65493 + 28 =
    // 65521.
    p = Put16(p, uint16(IPV4_HEADER_SIZE + UDP_HEADER_SIZE + length));
    p = Put16(p, 0);  // identification
    p = Put16(p, IPV4_DONT_FRAGMENT);
    *p++ = IPV4_TTL;
    *p++ = IPPROTO_UDP_NUMBER;
    uint8* checksum = p;
    p = Put16(p, 0);
    for (int i = 0; i < 4; i++) *p++ = source.address[i];
    for (int i = 0; i < 4; i++) *p++ = destination.address[i];
    // The sum covers the addresses and needs its own field at zero, so it is filled in last.
    Put16(checksum, Ipv4Checksum(ip, IPV4_HEADER_SIZE));

    p = Put16(p, source.port);
    p = Put16(p, destination.port);
    p = Put16(p, uint16(UDP_HEADER_SIZE + length));
    p = Put16(p, 0);  // no UDP checksum
    if (length) memcpy(p, payload, length);
    return true;
}

bool AppendRecordNow(std::vector<uint8>& out, const Endpoint& source, const Endpoint& destination,
                     const uint8* payload, unsigned length)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return AppendRecord(out, uint32(now.tv_sec), uint32(now.tv_nsec / 1000), source, destination, payload,
                        length);
}

}
