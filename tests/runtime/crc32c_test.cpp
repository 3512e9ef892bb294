// CRC32c against the iSCSI test vectors (RFC 3720 B.4) and the check value,
// on both the instruction path and the table path, and the two paths against
// each other over every length and alignment that the tail loops care about.
#include "runtime/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8> bytes(unsigned n, uint8 (*f)(unsigned))
{
    std::vector<uint8> v(n);
    for (unsigned i = 0; i < n; i++) v[i] = f(i);
    return v;
}

struct Vector {
    const char* name;
    std::vector<uint8> data;
    uint32 crc;
};

std::vector<Vector> vectors()
{
    const uint8 readPdu[48] = {0x01, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0x14, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0x14, 0, 0, 0, 0x18,
                               0x28, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    const char* check = "123456789";
    return {
        {"32 zeros", bytes(32, [](unsigned) { return uint8(0); }), 0x8a9136aa},
        {"32 ones", bytes(32, [](unsigned) { return uint8(0xff); }), 0x62a8ab43},
        {"incrementing", bytes(32, [](unsigned i) { return uint8(i); }), 0x46dd794e},
        {"decrementing", bytes(32, [](unsigned i) { return uint8(31 - i); }), 0x113fdb5c},
        {"iSCSI read PDU", std::vector<uint8>(readPdu, readPdu + 48), 0xd9963a56},
        {"check value", std::vector<uint8>(check, check + 9), 0xe3069283},
    };
}

TEST(Crc32c, Rfc3720VectorsOnBothPaths)
{
    for (const Vector& v : vectors()) {
        const uint32 n = uint32(v.data.size());
        EXPECT_EQ(crc32c_portable(0, v.data.data(), n), v.crc) << v.name;
        EXPECT_EQ(crc32c_hardware(0, v.data.data(), n), v.crc) << v.name;
        EXPECT_EQ(crc32c(v.data.data(), n), v.crc) << v.name;
        // Continuing over a split gives the same value.
        uint32 split = crc32c_update(crc32c_update(0, v.data.data(), 5), v.data.data() + 5, n - 5);
        EXPECT_EQ(split, v.crc) << v.name;
    }
    if (!crc32c_cpu()) std::printf("note: no SSE4.2 here, both runs used the table path\n");
}

TEST(Crc32c, PathsAgreeOnEveryLengthAndAlignment)
{
    // Long enough for the hardware path's side-by-side blocks of every
    // length, its rounds of the longest, and every remainder behind them.
    std::vector<uint8> buf(7000);
    // No period, so blocks side by side never hold the same bytes.
    uint32 x = 12345;
    for (auto& b : buf) {
        x = x * 1103515245 + 12345;
        b = uint8(x >> 16);
    }
    for (unsigned offset = 0; offset < 8; offset++)
        for (unsigned n = 0; n + offset <= buf.size(); n += n < 1200 ? 1 : 13)
            ASSERT_EQ(crc32c_portable(0x1234, buf.data() + offset, n), crc32c_hardware(0x1234, buf.data() + offset, n))
                << "offset " << offset << " length " << n;
}

}  // namespace
