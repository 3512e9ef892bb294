/*
 * Checks the G.722 encoder and decoder against ffmpeg and against themselves. Samples at 16 kHz go
 * through encode, which makes one byte of two samples, and back through decode, which makes two
 * samples of one byte; snr_db then lines the signals up and measures the error. The ffmpeg tests
 * trade raw files in a scratch directory and also expect identical samples, while the rest run
 * without outside programs.
 */
#include "media/codec/g722.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr double RATE = 16000;

std::vector<int16> sine(double freq, unsigned n, double amplitude)
{
    std::vector<int16> v(n);
    // The cast to int16 does not saturate, so the amplitude must stay within 32767. At 1000 Hz a
    // period is 16 samples: sample 4 is the first peak.
    for (unsigned i = 0; i < n; i++) v[i] = int16(std::lround(amplitude * std::sin(2 * M_PI * freq * i / RATE)));
    return v;
}

std::vector<uint8> encode(const std::vector<int16>& in)
{
    g722_state s;
    g722_encoder_init(&s);
    std::vector<uint8> out;
    // An odd last sample is dropped, as a byte needs a full pair: 32000 samples give 16000 bytes.
    for (size_t i = 0; i + 1 < in.size(); i += 2) out.push_back(g722_encode(&s, &in[i]));
    return out;
}

std::vector<int16> decode(const std::vector<uint8>& in, int mode, unsigned* clipped = nullptr)
{
    // One state serves the whole stream, since the codec adapts from byte to byte; being local, it
    // starts afresh with each call.
    g722_state s;
    g722_decoder_init(&s, mode);
    std::vector<int16> out(in.size() * 2);
    unsigned clips = 0;
    for (size_t i = 0; i < in.size(); i++) clips += g722_decode(&s, mode, in[i], &out[2 * i]);
    if (clipped) *clipped = clips;
    return out;
}

// SNR of out against in, at the codec's delay (found by correlation).
double snr_db(const std::vector<int16>& in, const std::vector<int16>& out)
{
    unsigned bestDelay = 0;
    // Low enough that delay 0 is taken even when its correlation is negative.
    double best = -1e300;
    for (unsigned d = 0; d < 80; d++) {
        double c = 0;
        // The first 2000 samples are left out so that the codec's adaptation at the start does not
        // count. With a 1000 Hz tone the correlation repeats every 16 samples, so a delay off by
        // whole periods serves as well.
        for (size_t i = 2000; i + d < out.size() && i < in.size(); i++) c += double(in[i]) * out[i + d];
        if (c > best) {
            best = c;
            bestDelay = d;
        }
    }
    double sig = 0, err = 0;
    for (size_t i = 2000; i + bestDelay < out.size() && i < in.size(); i++) {
        double e = out[i + bestDelay] - in[i];
        sig += double(in[i]) * in[i];
        err += e * e;
    }
    // 30 dB means a signal energy 1000 times that of the error. Identical signals give infinity,
    // which passes; signals too short to compare give 0/0, a NaN that fails every EXPECT_GT.
    return 10 * std::log10(sig / err);
}

template <typename T>
void write_file(const std::string& path, const std::vector<T>& v)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
}

template <typename T>
std::vector<T> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // cannot be opened gives an empty vector, which the callers' size checks catch.
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A trailing partial element is dropped: 5 bytes read as int16 give 2 values.
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

// A scratch directory and ffmpeg, the independent G.722 implementation.
class G722Ffmpeg : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg is not installed; the G.722 interoperability checks need it";
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/ordalis_g722_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when dir is still empty and there is
        // nothing to remove.
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    bool ffmpeg(const std::string& args)
    {
        return std::system(("ffmpeg -hide_banner -loglevel error -y " + args + " 2>&1").c_str()) == 0;
    }
    std::string dir;
};

const std::vector<int16> input = sine(1000, 32000, 10000);

}  // namespace

TEST_F(G722Ffmpeg, OurBytesDecodeWithFfmpeg)
{
    auto bytes = encode(input);
    write_file(dir + "/ours.g722", bytes);
    ASSERT_TRUE(ffmpeg("-f g722 -i " + dir + "/ours.g722 -f s16le " + dir + "/theirs.raw"));
    auto theirs = read_file<int16>(dir + "/theirs.raw");
    ASSERT_EQ(theirs.size(), input.size());
    EXPECT_GT(snr_db(input, theirs), 30);
    // A conforming decoder gives exactly what ours gives.
    EXPECT_EQ(theirs, decode(bytes, G722_MODE_64K));
}

// ffmpeg's encoding, decoded by us in each mode, against ffmpeg's decoder
// run with the same number of lower-band bits.
TEST_F(G722Ffmpeg, WeDecodeFfmpegBytesInEveryMode)
{
    write_file(dir + "/in.raw", input);
    // The raw file has no header, so the rate and channel count must be given before -i.
    ASSERT_TRUE(ffmpeg("-f s16le -ar 16000 -ac 1 -i " + dir + "/in.raw -c:a g722 -f g722 " + dir + "/theirs.g722"));
    auto bytes = read_file<uint8>(dir + "/theirs.g722");
    ASSERT_EQ(bytes.size(), input.size() / 2);
    EXPECT_EQ(bytes, encode(input)) << "the plain encoder is deterministic: both sides give the same bytes";

    // At 8000 codewords a second, 8, 7 and 6 bits give 64, 56 and 48 kbit/s.
    const struct {
        int mode;
        int bitsPerCodeword;
    } modes[] = {{G722_MODE_64K, 8}, {G722_MODE_56K, 7}, {G722_MODE_48K, 6}};
    for (const auto& m : modes) {
        auto ours = decode(bytes, m.mode);
        EXPECT_GT(snr_db(input, ours), 30) << "mode " << m.mode;
        std::string out = dir + "/theirs" + std::to_string(m.mode) + ".raw";
        ASSERT_TRUE(ffmpeg("-f g722 -bits_per_codeword " + std::to_string(m.bitsPerCodeword) + " -i " + dir +
                           "/theirs.g722 -f s16le " + out));
        EXPECT_EQ(read_file<int16>(out), ours) << "mode " << m.mode;
    }
}

TEST(G722, LowerModesIgnoreLowBits)
{
    auto bytes = encode(sine(1000, 8000, 10000));
    std::vector<uint8> bit0 = bytes, bits01 = bytes;
    // XOR changes the bit in every byte, whatever its value, so no byte is left equal by chance.
    for (uint8& b : bit0) b ^= 0x01;
    for (uint8& b : bits01) b ^= 0x03;
    EXPECT_EQ(decode(bytes, G722_MODE_56K), decode(bit0, G722_MODE_56K));
    EXPECT_EQ(decode(bytes, G722_MODE_48K), decode(bits01, G722_MODE_48K));
    // Shows that the flipped bit does matter in the full mode; without this the equalities above
    // could hold for a decoder that ignores it everywhere.
    EXPECT_NE(decode(bytes, G722_MODE_64K), decode(bit0, G722_MODE_64K));
    // Out-of-range modes fold onto the nearest one.
    EXPECT_EQ(decode(bytes, 0), decode(bytes, G722_MODE_64K));
    EXPECT_EQ(decode(bytes, 7), decode(bytes, G722_MODE_48K));
}

TEST(G722, ClippingIsReported)
{
    unsigned clipped = 0;
    decode(encode(sine(1000, 8000, 10000)), G722_MODE_64K, &clipped);
    EXPECT_EQ(clipped, 0u);

    // A full-scale square wave overshoots in the receive filter.
    std::vector<int16> square(8000);
    // Each level lasts 40 samples, so a period is 80 samples, or 200 Hz.
    for (size_t i = 0; i < square.size(); i++) square[i] = (i / 40) % 2 ? 32767 : -32768;
    auto out = decode(encode(square), G722_MODE_64K, &clipped);
    EXPECT_GT(clipped, 0u);
    unsigned atRails = 0;
    for (int16 x : out) atRails += x == 32767 || x == -32768;
    // A sample may land on a limit without having been clipped, so the count at the limits can
    // exceed the reported one but not fall below it.
    EXPECT_GE(atRails, clipped);
}

TEST(G722, EncoderAndDecoderRoundTrip)
{
    auto in = sine(1000, 16000, 8000);
    EXPECT_GT(snr_db(in, decode(encode(in), G722_MODE_64K)), 30);
    // A fresh state after init: the same bytes decode the same way again.
    EXPECT_EQ(decode(encode(in), G722_MODE_64K), decode(encode(in), G722_MODE_64K));
}
