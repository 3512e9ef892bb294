#include "runtime/encoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string& data)
{
    std::vector<char> out(4 * ((data.size() + 2) / 3) + 1, '#');
    int n = base64_encode(data.data(), out.data(), int(data.size()));
    EXPECT_EQ(size_t(n), strlen(out.data()));
    return std::string(out.data(), size_t(n));
}

// Decodes into a buffer of outSize bytes (with a guard byte behind it) and
// returns the bytes written; checks the NUL after them and the guard.
std::string decode(const char* text, int outSize, int* result = nullptr)
{
    std::vector<char> out(size_t(outSize > 0 ? outSize : 0) + 1, '#');
    int n = base64_decode(text, out.data(), outSize);
    if (result) *result = n;
    EXPECT_EQ(out.back(), '#') << "wrote past outSize for " << text;
    if (outSize < 1) {
        EXPECT_EQ(n, 0);
        return std::string();
    }
    EXPECT_LE(n, outSize - 1);
    EXPECT_EQ(out[size_t(n)], 0) << text;
    return std::string(out.data(), size_t(n));
}

// RFC 4648 section 10 and the edge cases of the encoder.
TEST(Base64, EncodeVectors)
{
    const struct {
        const char* data;
        const char* text;
    } cases[] = {
        { "", "" },           { "f", "Zg==" },         { "fo", "Zm8=" },
        { "foo", "Zm9v" },    { "foob", "Zm9vYg==" },  { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" }, { "a", "YQ==" },     { "ab", "YWI=" },
        { "abc", "YWJj" },
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.data), c.text) << c.data;
    EXPECT_EQ(encode(std::string("\xfb\xff\xbf", 3)), "+/+/");

    char out[4] = "xyz";
    EXPECT_EQ(base64_encode("abc", out, 0), 0);
    EXPECT_EQ(out[0], 0);
    out[0] = 'x';
    EXPECT_EQ(base64_encode("abc", out, -5), 0);
    EXPECT_EQ(out[0], 0);
}

TEST(Base64, DecodeCases)
{
    const struct {
        const char* text;
        int outSize;
        std::string expected;
    } cases[] = {
        { "YWJj", 100, "abc" },
        { "YWI=", 100, "ab" },
        { "YQ==", 100, "a" },
        { "Zm9vYmFy", 100, "foobar" },
        { "", 100, "" },
        // A final group of fewer than four characters yields nothing.
        { "YQ", 100, "" },
        { "YWJjYQ", 100, "abc" },
        // Other characters take the value of the one before: the blank is a
        // second "W" here, and the trailing "j" stays an incomplete group.
        { "YW Jj", 100, std::string("a\x65\x89", 3) },
        // The padding count runs over the whole text.
        { "YQ==YWJj", 100, "aa" },
        { "YQ==YQ==YWJj", 100, "a" },
        // The output stops before a group that does not fit.
        { "YWJjYWJj", 4, "abc" },
        { "YWJjYWJj", 6, "abc" },
        { "YWJjYWJj", 7, "abcabc" },
        { "YWJj", 3, "" },
        { "YWJj", 1, "" },
        { "+/+/", 100, "\xfb\xff\xbf" },
        // A character before any alphabet character counts as "A".
        { "*WJj", 100, std::string("\x01\x62\x63", 3) },
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text, c.outSize), c.expected) << c.text << " size " << c.outSize;

    int n = -1;
    decode("YWJj", 0, &n);
    EXPECT_EQ(n, 0);
    decode("YWJj", -1, &n);
    EXPECT_EQ(n, 0);
}

TEST(Base64, RoundTripsRandomData)
{
    std::mt19937 rng(1);
    for (int length = 0; length < 300; length++) {
        std::string data(size_t(length), '\0');
        for (auto& c : data) c = char(rng());
        std::string text = encode(data);
        EXPECT_EQ(text.size(), 4 * ((data.size() + 2) / 3));
        EXPECT_EQ(decode(text.c_str(), length + 1), data) << length;
    }
}

TEST(Crc32, Vectors)
{
    EXPECT_EQ(crc32_update(0, "123456789", 9), 0xcbf43926u);
    EXPECT_EQ(crc32_update(0, "abc", 3), 0x352441c2u);
    EXPECT_EQ(crc32_update(0, "", 0), 0u);
    EXPECT_EQ(crc32_update(0x12345678, "abc", 0), 0x12345678u);
    EXPECT_EQ(crc32_update(0x12345678, "abc", -1), 0x12345678u);
    EXPECT_EQ(crc32_update(0, "The quick brown fox jumps over the lazy dog", 43), 0x414fa339u);
}

TEST(Crc32, ContinuesOverPieces)
{
    std::mt19937 rng(7);
    std::vector<uint8> data(1000);
    for (auto& b : data) b = uint8(rng());
    const uint32 whole = crc32_update(0, data.data(), int(data.size()));
    for (int split : { 0, 1, 499, 999, 1000 }) {
        uint32 crc = crc32_update(0, data.data(), split);
        crc = crc32_update(crc, data.data() + split, int(data.size()) - split);
        EXPECT_EQ(crc, whole) << split;
    }
}

}  // namespace
