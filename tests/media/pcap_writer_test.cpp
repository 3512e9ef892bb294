// The capture records: lengths, headers and the IPv4 checksum for payloads
// up to the snapshot length, and nothing for longer ones.
#include "media/record/pcap_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

TEST(PcapWriter, RecordsWrapPayloadsUpToTheSnapshotLength)
{
    const uint8_t a[4] = { 192, 168, 7, 1 }, b[4] = { 10, 255, 0, 254 };
    const unsigned lengths[] = { 0, 1, 172, 1500, pcap::MAX_PAYLOAD };
    for (unsigned length : lengths) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> payload(length);
        // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so a
        // payload shifted by a few bytes would not compare equal.
        for (unsigned i = 0; i < length; i++) payload[i] = uint8_t(i * 7);
        std::vector<uint8_t> out;
        ASSERT_TRUE(pcap::AppendRecord(out, 1797000000, 999999, { a, 16386 }, { b, 16388 }, payload.data(), length));
        ASSERT_EQ(out.size(), pcap::RECORD_HEADER_SIZE + pcap::FRAME_OVERHEAD + length);
        const uint8_t* r = out.data();
        EXPECT_EQ(Be32(r), 1797000000u);
        EXPECT_EQ(Be32(r + 4), 999999u);
        EXPECT_EQ(Be32(r + 8), pcap::FRAME_OVERHEAD + length);
        EXPECT_EQ(Be32(r + 12), pcap::FRAME_OVERHEAD + length);
        EXPECT_LE(Be32(r + 8), pcap::SNAPSHOT_LENGTH);
        // The record header takes 16 bytes and the Ethernet header 14, so the IPv4 header starts
        // at byte 30, with the EtherType in the two bytes before it.
        const uint8_t* ip = r + 16 + 14;
        EXPECT_EQ(Be16(r + 16 + 12), 0x0800);
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(Be16(ip + 2), 28 + length);
        EXPECT_EQ(ip[9], 17);
        EXPECT_EQ(pcap::Ipv4Checksum(ip, 20), 0) << "a header with its checksum sums to zero";
        EXPECT_EQ(std::vector<uint8_t>(ip + 12, ip + 16), std::vector<uint8_t>(a, a + 4));
        EXPECT_EQ(Be16(ip + 20), 16386);
        EXPECT_EQ(Be16(ip + 22), 16388);
        // The UDP length counts its own 8 header bytes but not the 20 of IPv4: for a payload of
        // 172 it is 180, while the IPv4 total length is 200.
        EXPECT_EQ(Be16(ip + 24), 8 + length);
        EXPECT_EQ(std::vector<uint8_t>(ip + 28, ip + 28 + length), payload);
    }
    std::vector<uint8_t> out;
    std::vector<uint8_t> tooLong(pcap::MAX_PAYLOAD + 1);
    EXPECT_FALSE(pcap::AppendRecord(out, 0, 0, { a, 1 }, { b, 2 }, tooLong.data(), unsigned(tooLong.size())));
    // Null is refused here because the length is 5; the zero-length case above may also pass a
    // null data(), and that one has to succeed. Both refusals must leave out empty.
    EXPECT_FALSE(pcap::AppendRecord(out, 0, 0, { a, 1 }, { b, 2 }, nullptr, 5));
    EXPECT_TRUE(out.empty());
}

TEST(PcapWriter, GlobalHeaderIsBigEndianEthernet)
{
    std::vector<uint8_t> out;
    pcap::AppendGlobalHeader(out);
    // Bytes 16 to 19 are the snapshot length, 65535, and the last four the link type, 1 for
    // Ethernet.
    const std::vector<uint8_t> want = { 0xa1, 0xb2, 0xc3, 0xd4, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0xff, 0xff, 0, 0, 0, 1 };
    EXPECT_EQ(out, want);
}

}
