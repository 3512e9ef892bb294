// Random RTP packets into a capture: every record's lengths agree with each
// other and stay within the snapshot length, and every IPv4 header checksum
// verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/record/pcap_writer.h"

namespace {

// The casts come before the shifts, because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Walks the records and the payloads side by side. Payloads over the limit have no record, so the
// index steps over them before each comparison.
void Check(const std::vector<uint8_t>& capture, const std::vector<std::vector<uint8_t>>& payloads)
{
    const uint8_t* d = capture.data();
    size_t pos = pcap::GLOBAL_HEADER_SIZE;
    size_t index = 0;
    while (pos < capture.size()) {
        if (capture.size() - pos < pcap::RECORD_HEADER_SIZE) abort();
        uint32_t captured = Be32(d + pos + 8), original = Be32(d + pos + 12);
        // The lower bound also keeps the subtractions below from wrapping around.
        if (captured != original || captured > pcap::SNAPSHOT_LENGTH || captured < pcap::FRAME_OVERHEAD) abort();
        pos += pcap::RECORD_HEADER_SIZE;
        if (capture.size() - pos < captured) abort();
        const uint8_t* ip = d + pos + pcap::ETHERNET_HEADER_SIZE;
        if (Be16(ip + 2) != captured - pcap::ETHERNET_HEADER_SIZE) abort();
        // The UDP header follows the 20-byte IPv4 header, and its length field is 4 bytes in: 20 +
        // 4 = 24. The payload starts at 20 + 8 = 28.
        if (Be16(ip + 24) != captured - pcap::ETHERNET_HEADER_SIZE - pcap::IPV4_HEADER_SIZE) abort();
        // Summed over a header that includes its own stored checksum, the result is 0 when that
        // checksum is right.
        if (pcap::Ipv4Checksum(ip, pcap::IPV4_HEADER_SIZE) != 0) abort();
        while (index < payloads.size() && payloads[index].size() > pcap::MAX_PAYLOAD) index++;
        if (index >= payloads.size()) abort();
        const std::vector<uint8_t>& p = payloads[index++];
        if (p.size() != captured - pcap::FRAME_OVERHEAD) abort();
        if (!p.empty() && memcmp(ip + 28, p.data(), p.size()) != 0) abort();
        pos += captured;
    }
}

}

// Packets: addresses and ports from 6 bytes, a 16-bit length (stretched to
// reach past the snapshot length), then the bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> capture;
    pcap::AppendGlobalHeader(capture);
    std::vector<std::vector<uint8_t>> payloads;
    size_t pos = 0;
    while (pos + 8 <= size) {
        uint8_t a[4] = { data[pos], data[pos + 1], 0, 1 }, b[4] = { 10, 0, data[pos + 2], data[pos + 3] };
        uint16_t sport = Be16(data + pos + 4);
        size_t length = Be16(data + pos + 6);
        pos += 8;
        std::vector<uint8_t> payload;
        if (length > 60000) {
            // Long packets: filled up, some past the limit.
            payload.assign(length + (length & 0xff) * 8, uint8_t(length));
        } else {
            if (length > size - pos) length = size - pos;
            // Only this branch consumes payload bytes; a long packet is made from its length
            // alone, so 65535 gives 65535 + 255 * 8 = 67575 bytes.
            payload.assign(data + pos, data + pos + length);
            pos += length;
        }
        // The input position serves as a repeatable clock, and the modulo keeps the second time
        // value below one million.
        bool ok = pcap::AppendRecord(capture, uint32_t(pos), uint32_t(pos % 1000000), { a, sport }, { b, 16388 },
                                     payload.data(), unsigned(payload.size()));
        if (ok != (payload.size() <= pcap::MAX_PAYLOAD)) abort();
        // Refused payloads are kept as well; Check skips them by the same size limit.
        payloads.push_back(std::move(payload));
    }
    Check(capture, payloads);
    return 0;
}
