// The audio channel against independent codecs: sox makes the tone, ffmpeg
// decodes what we send and encodes what we receive (G.729 through bcg729,
// Opus through libopus); levels follow the half-scale convention (the
// channel doubles what it sends and halves what it decodes).
#include "deviceio/audio_io_channel.h"

extern "C" {
#include <bcg729/encoder.h>
}
#include <opus/opus.h>
#include <unistd.h>

// spandsp marks the integer type names this code base also uses as deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <spandsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/runtime/loop_helpers.h"

namespace {

struct Packet {
    std::vector<uint8> bytes;
    uint32 timestamp;
};

struct Recorder : UMediaIoChannel {
    std::vector<Packet> packets;
    void MediaIoRtpSend(const uint8* payload, unsigned length, uint32 timestamp, int, int) override
    {
        packets.push_back({std::vector<uint8>(payload, payload + length), timestamp});
    }
};

bool have(const char* program)
{
    return std::system((std::string(program) + " --version >/dev/null 2>&1").c_str()) == 0 ||
           std::system((std::string(program) + " -version >/dev/null 2>&1").c_str()) == 0;
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/ordalis-achan-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

bool run(const std::string& cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<int16> read_raw(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16> s(b.size() / 2);
    memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

void write_bytes(const std::string& file, const std::vector<uint8>& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A 1 kHz tone from sox, 2 s at the rate, amplitude in dBFS.
std::vector<int16> sox_tone(const TempDir& dir, unsigned rate, int db)
{
    std::string f = dir / ("tone" + std::to_string(rate) + ".raw");
    // -R: the same dither on every run, so that a coder's result does not
    // vary from run to run with the tone's last bit.
    if (!run("sox -R -n -r " + std::to_string(rate) + " -c 1 -b 16 -e signed-integer " + f + " synth 2 sine 1000 vol " +
             std::to_string(db) + "dB"))
        return {};
    return read_raw(f);
}

// Level (peak amplitude in dBFS) and SNR of a 1 kHz tone, by a least-squares
// fit of the tone to the samples from skip on.
struct ToneFit {
    double level;
    double snr;
};

ToneFit fit_tone(const std::vector<int16>& s, unsigned rate, size_t skip, size_t count)
{
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    size_t end = std::min(s.size(), skip + count);
    for (size_t i = skip; i < end; i++) {
        double w = 2 * M_PI * 1000.0 * double(i) / rate;
        double si = sin(w), co = cos(w);
        ss += si * si;
        cc += co * co;
        sc += si * co;
        ys += s[i] * si;
        yc += s[i] * co;
    }
    double det = ss * cc - sc * sc;
    double a = (ys * cc - yc * sc) / det;
    double b = (yc * ss - ys * sc) / det;
    double noise = 0, signal = 0;
    for (size_t i = skip; i < end; i++) {
        double w = 2 * M_PI * 1000.0 * double(i) / rate;
        double fitted = a * sin(w) + b * cos(w);
        signal += fitted * fitted;
        noise += (s[i] - fitted) * (s[i] - fitted);
    }
    double amplitude = sqrt(a * a + b * b);
    return {20 * log10(amplitude / 32768.0), 10 * log10(signal / (noise > 0 ? noise : 1e-9))};
}

// ---- an Ogg Opus file for ffmpeg ----

uint32 ogg_crc(const std::vector<uint8>& page)
{
    uint32 crc = 0;
    for (uint8 byte : page) {
        crc ^= uint32(byte) << 24;
        for (int k = 0; k < 8; k++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

void put_le(std::vector<uint8>& v, uint64 x, int bytes)
{
    for (int i = 0; i < bytes; i++) v.push_back(uint8(x >> (8 * i)));
}

void ogg_page(std::vector<uint8>& out, const std::vector<uint8>& packet, uint8 flags, uint64 granule, uint32 seq)
{
    std::vector<uint8> p = {'O', 'g', 'g', 'S', 0, flags};
    put_le(p, granule, 8);
    put_le(p, 0x4f524441, 4);
    put_le(p, seq, 4);
    put_le(p, 0, 4);
    size_t segments = packet.size() / 255 + 1;
    p.push_back(uint8(segments));
    for (size_t i = 0; i + 1 < segments; i++) p.push_back(255);
    p.push_back(uint8(packet.size() % 255));
    p.insert(p.end(), packet.begin(), packet.end());
    uint32 crc = ogg_crc(p);
    for (int i = 0; i < 4; i++) p[22 + i] = uint8(crc >> (8 * i));
    out.insert(out.end(), p.begin(), p.end());
}

std::vector<uint8> ogg_opus(const std::vector<Packet>& packets, unsigned rate)
{
    std::vector<uint8> out;
    std::vector<uint8> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
    put_le(head, 0, 2);     // pre-skip: the measurement skips the start anyway
    put_le(head, rate, 4);
    put_le(head, 0, 2);
    head.push_back(0);
    ogg_page(out, head, 0x02, 0, 0);
    std::vector<uint8> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put_le(tags, 4, 4);
    tags.insert(tags.end(), {'t', 'e', 's', 't'});
    put_le(tags, 0, 4);
    ogg_page(out, tags, 0, 0, 1);
    uint64 granule = 0;
    for (size_t i = 0; i < packets.size(); i++) {
        granule += 960;
        ogg_page(out, packets[i].bytes, i + 1 == packets.size() ? 0x04 : 0, granule, uint32(i + 2));
    }
    return out;
}

struct SendCase {
    const char* name;
    unsigned coder;
    bool vad;
    const char* format;     // ffmpeg input format, or "ogg" for Opus
    unsigned rate;          // the coder's sample rate
    uint32 timestampStep;   // per 20 ms packet
    double minSnr;          // 0: level only
};

class AudioChannelCodecs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have("sox")) GTEST_SKIP() << "sox is not installed; the channel codec checks need its tone";
        if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; the channel codec checks need it";
        tone16 = sox_tone(dir, 16000, -20);
        ASSERT_EQ(tone16.size(), 32000u);
    }
    TempDir dir;
    std::vector<int16> tone16;
};

}  // namespace

// Our encodings of a -20 dBFS tone decode with ffmpeg at -14 dBFS.
TEST_F(AudioChannelCodecs, SendDecodesWithFfmpeg)
{
    const SendCase cases[] = {
        {"A-law", 1, false, "alaw", 8000, 160, 30},
        {"mu-law", 2, false, "mulaw", 8000, 160, 30},
        {"G.722", 22, false, "g722", 16000, 160, 25},
        {"G.729", 5, false, "g729", 8000, 160, 0},
        {"G.729A", 6, false, "g729", 8000, 160, 0},
        {"G.729B VAD", 7, true, "g729", 8000, 160, 0},
        {"G.729AB VAD", 8, true, "g729", 8000, 160, 0},
        {"Opus NB", 25, false, "ogg", 8000, 960, 0},
        {"Opus WB", 26, false, "ogg", 16000, 960, 0},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        AudioIoChannel ch(nullptr, &rec);
        ch.Initialize(c.coder, c.vad, 20, 160, 960, 16000, 16000);
        ch.Open();
        for (size_t i = 0; i + 320 <= tone16.size(); i += 320) ch.SendExec(&tone16[i]);
        ASSERT_GE(rec.packets.size(), 99u);
        std::vector<uint8> stream;
        for (size_t i = 0; i < rec.packets.size(); i++) {
            if (i) {
                EXPECT_EQ(rec.packets[i].timestamp - rec.packets[i - 1].timestamp, c.timestampStep);
            }
            stream.insert(stream.end(), rec.packets[i].bytes.begin(), rec.packets[i].bytes.end());
        }
        std::string in = dir / "sent", out = dir / "decoded.raw";
        std::string format;
        if (std::string(c.format) == "ogg") {
            write_bytes(in, ogg_opus(rec.packets, c.rate));
        }
        else {
            write_bytes(in, stream);
            format = std::string("-f ") + c.format + (c.coder <= 2 ? " -ar 8000 -ac 1" : "");
        }
        ASSERT_TRUE(run("ffmpeg -hide_banner -loglevel error -y " + format + " -i " + in + " -f s16le -ac 1 -ar " +
                        std::to_string(c.rate) + " " + out));
        std::vector<int16> decoded = read_raw(out);
        ASSERT_GT(decoded.size(), c.rate);
        ToneFit f = fit_tone(decoded, c.rate, c.rate / 5, c.rate);
        EXPECT_NEAR(f.level, -14.0, 1.0);
        if (c.minSnr > 0) {
            EXPECT_GE(f.snr, c.minSnr);
        }
    }
}

namespace {

struct ReceiveCase {
    const char* name;
    unsigned coder;
    const char* ffmpegArgs;    // encoder and format, or null for a library
    unsigned rate;
    unsigned bytesPerPacket;   // for byte streams cut into 20 ms packets
    uint32 timestampStep;
    double minSnr;
};

std::vector<std::vector<uint8>> library_packets(unsigned coder, const std::vector<int16>& tone, unsigned rate)
{
    std::vector<std::vector<uint8>> packets;
    unsigned per = rate / 50;
    if (coder >= 5 && coder <= 8) {
        bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
        for (size_t i = 0; i + per <= tone.size(); i += per) {
            std::vector<uint8> p(20);
            uint8 len1 = 0, len2 = 0;
            bcg729Encoder(enc, &tone[i], &p[0], &len1);
            bcg729Encoder(enc, &tone[i + 80], &p[10], &len2);
            packets.push_back(p);
        }
        closeBcg729EncoderChannel(enc);
    }
    else {
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(int(rate), 1, OPUS_APPLICATION_VOIP, &err);
        for (size_t i = 0; i + per <= tone.size(); i += per) {
            uint8 out[1500];
            int n = opus_encode(enc, &tone[i], int(per), out, sizeof(out));
            packets.emplace_back(out, out + (n > 0 ? n : 0));
        }
        opus_encoder_destroy(enc);
    }
    return packets;
}

}  // namespace

// ffmpeg's (and the libraries') encodings of a -20 dBFS tone play at
// -26 dBFS at 16 kHz.
TEST_F(AudioChannelCodecs, ReceiveDecodesPeerEncodings)
{
    const ReceiveCase cases[] = {
        {"A-law", 1, "-c:a pcm_alaw -f alaw", 8000, 160, 160, 30},
        {"mu-law", 2, "-c:a pcm_mulaw -f mulaw", 8000, 160, 160, 30},
        {"G.722", 22, "-c:a g722 -f g722", 16000, 160, 160, 25},
        {"G.729", 5, nullptr, 8000, 0, 160, 0},
        {"Opus NB", 25, nullptr, 8000, 0, 960, 0},
        {"Opus WB", 26, nullptr, 16000, 0, 960, 0},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16> tone = c.rate == 16000 ? tone16 : sox_tone(dir, 8000, -20);
        std::vector<std::vector<uint8>> packets;
        if (c.ffmpegArgs) {
            std::string in = dir / "in.raw", out = dir / "encoded";
            std::ofstream(in, std::ios::binary)
                .write(reinterpret_cast<const char*>(tone.data()), std::streamsize(tone.size() * 2));
            ASSERT_TRUE(run("ffmpeg -hide_banner -loglevel error -y -f s16le -ar " + std::to_string(c.rate) +
                            " -ac 1 -i " + in + " " + c.ffmpegArgs + " " + out));
            std::ifstream f(out, std::ios::binary);
            std::vector<uint8> stream((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            for (size_t i = 0; i + c.bytesPerPacket <= stream.size(); i += c.bytesPerPacket)
                packets.emplace_back(stream.begin() + long(i), stream.begin() + long(i + c.bytesPerPacket));
        }
        else {
            packets = library_packets(c.coder, tone, c.rate);
        }
        ASSERT_GE(packets.size(), 99u);
        Recorder rec;
        AudioIoChannel ch(nullptr, &rec);
        ch.Initialize(c.coder, false, 20, 160, 960, 16000, 16000);
        ch.Open();
        std::vector<int16> played, conference;
        LogCapture log;     // the start of the stream is reported as lost
        for (size_t k = 0; k < packets.size() + 10; k++) {
            if (k < packets.size())
                ch.RtpRecv(packets[k].data(), unsigned(packets[k].size()), uint32(k * c.timestampStep), 0, false);
            ch.ReceiveExec();
            played.insert(played.end(), ch.PlayoutBuffer(), ch.PlayoutBuffer() + 320);
            conference.insert(conference.end(), ch.ConferenceBuffer(), ch.ConferenceBuffer() + 320);
        }
        // From 1 s on: the jitter buffer settles its delay during the first
        // half second, and Opus resynchronising after a concealed frame
        // plays a tone louder for a while.
        ToneFit f = fit_tone(played, 16000, 16000, 14000);
        EXPECT_NEAR(f.level, -26.0, 1.0);
        if (c.minSnr > 0) {
            EXPECT_GE(f.snr, c.minSnr);
        }
        EXPECT_EQ(played, conference) << "both rates are 16 kHz";
    }
}

// The packet time each coder gets for a request.
// Every half-scale sample the device I/O can hand over is coded as G.711
// codes the doubled 16-bit sample, byte for byte as spandsp's coder does.
TEST(AudioChannel, G711CodesEverySampleAsSpandsp)
{
    std::vector<int16> all;
    for (int x = -32768; x <= 32767; x++) all.push_back(int16(x));
    all.resize((all.size() + 159) / 160 * 160, 0);
    const struct {
        const char* name;
        unsigned coder;
        uint8 (*reference)(int);
    } laws[] = {{"A-law", 1, linear_to_alaw}, {"mu-law", 2, linear_to_ulaw}};
    for (auto& law : laws) {
        SCOPED_TRACE(law.name);
        Recorder rec;
        AudioIoChannel ch(nullptr, &rec);
        ch.Initialize(law.coder, false, 20, 160, 960, 8000, 8000);
        ch.Open();
        for (size_t i = 0; i < all.size(); i += 160) ch.SendExec(&all[i]);
        std::vector<uint8> sent;
        for (const Packet& p : rec.packets) sent.insert(sent.end(), p.bytes.begin(), p.bytes.end());
        ASSERT_EQ(sent.size(), all.size());
        unsigned differ = 0;
        std::string first;
        for (size_t i = 0; i < all.size(); i++) {
            const int x = all[i];
            const int doubled = x < -16384 ? -32768 : x >= 16384 ? 32767 : 2 * x;
            const uint8 expected = law.reference(doubled);
            if (sent[i] == expected) continue;
            if (!differ++)
                first = std::to_string(x) + ": " + std::to_string(sent[i]) + " not " + std::to_string(expected);
        }
        EXPECT_EQ(differ, 0u) << "first: " << first;
    }
}

TEST(AudioChannel, PacketTimeClamps)
{
    const struct {
        unsigned coder, requested, expected;
    } cases[] = {
        {26, 10, 20}, {1, 70, 70}, {1, 100, 80}, {1, 5, 20},   {25, 50, 40},   {3, 20, 30}, {3, 400, 300},
        {5, 330, 320}, {5, 25, 20}, {9, 60, 40}, {22, 85, 80}, {27, 35, 30}, {0, 0, 20},
    };
    for (auto& c : cases) {
        EXPECT_EQ(AudioIoChannel::ClampPacketTime(c.coder, c.requested), c.expected)
            << "coder " << c.coder << " requested " << c.requested;
    }
}

// G.729 payloads of 20 bytes are two frames; 22 bytes two speech frames and
// a SID frame; each plays a full period and nothing hangs.
TEST(AudioChannel, G729PayloadSizes)
{
    for (unsigned size : {20u, 22u, 2u, 10u, 21u}) {
        Recorder rec;
        AudioIoChannel ch(nullptr, &rec);
        ch.Initialize(5, false, 20, 160, 960, 16000, 16000);
        ch.Open();
        ASSERT_EQ(ch.FrameLength(), 80u);
        std::vector<uint8> payload(size, 0x5a);
        LogCapture log;
        for (unsigned k = 0; k < 30; k++) {
            ch.RtpRecv(payload.data(), size, k * 160, 0, false);
            ch.ReceiveExec();
        }
    }
}

// Coders the jitter buffer does not frame play silence and send nothing;
// coder 0 stores nothing; coders 3 and 27 are framed but coded as A-law,
// and only the bytes a frame holds are read.
TEST(AudioChannel, OtherCodersNeitherHangNorOverread)
{
    const struct {
        unsigned coder;
        bool plays;
    } cases[] = {{0, false}, {3, true}, {27, true}, {99, false}, {13, false}, {23, false}};
    std::vector<int16> loud(320, 12000);
    for (auto& c : cases) {
        SCOPED_TRACE(c.coder);
        Recorder rec;
        AudioIoChannel ch(nullptr, &rec);
        ch.Initialize(c.coder, false, 20, 160, 960, 16000, 16000);
        ch.Open();
        EXPECT_EQ(ch.FrameLength() != 0, c.plays);
        LogCapture log;
        // Payloads far shorter than the frame (24-byte G.723 slots, 240 ticks).
        std::vector<uint8> payload(24, 0xd5);
        for (unsigned k = 0; k < 50; k++) {
            ch.RtpRecv(payload.data(), unsigned(payload.size()), k * 240, 0, false);
            ch.ReceiveExec();
            ch.SendExec(loud.data());
        }
        if (!c.plays) {
            EXPECT_TRUE(rec.packets.empty());
            const int16* p = ch.PlayoutBuffer();
            for (unsigned i = 0; i < 320; i++) ASSERT_EQ(p[i], 0);
        }
        else {
            EXPECT_FALSE(rec.packets.empty());
        }
    }
}

// Payloads of 0 to 65535 bytes for every coder: nothing read outside them
// (ASan watches) and no hang.
TEST(AudioChannel, PayloadsOfAnyLength)
{
    std::vector<uint8> big(65535);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8(i * 37);
    LogCapture log;
    for (unsigned coder : {1u, 2u, 5u, 8u, 22u, 25u, 26u, 27u}) {
        AudioIoChannel ch(nullptr, nullptr);
        ch.Initialize(coder, true, 20, 160, 960, 16000, 16000);
        ch.Open();
        unsigned ts = 0;
        for (unsigned len : {0u, 1u, 2u, 9u, 10u, 11u, 159u, 160u, 161u, 1275u, 1500u, 9600u, 65535u}) {
            std::vector<uint8> exact(big.begin(), big.begin() + len);
            ch.RtpRecv(exact.data(), len, ts, 0, false);
            ts += 160 * (coder >= 25 && coder <= 26 ? 6 : 1);
            ch.ReceiveExec();
        }
    }
}

// The loss trace of the jitter buffer's tests: concealment where packets are
// missing, and the "RTP lost or late" totals when audio resumes.
TEST(AudioChannel, LossTraceReportsLostTime)
{
    for (unsigned coder : {1u, 22u}) {
        SCOPED_TRACE(coder);
        AudioIoChannel ch(nullptr, nullptr);
        ch.Initialize(coder, false, 20, 160, 960, 16000, 16000);
        ch.Open();
        auto send_step = [](unsigned n) -> int {
            if (n == 17 || n == 18 || n == 55 || n == 90) return -1;
            if (n < 5) return int(n);
            return int(n) + int((n * 7919) % 3);
        };
        std::vector<std::vector<unsigned>> schedule(140);
        for (unsigned n = 0; n < 120; n++)
            if (send_step(n) >= 0) schedule[unsigned(send_step(n))].push_back(n);
        LogCapture log;
        std::vector<uint8> payload(160);
        size_t silentPeriods = 0;
        for (unsigned step = 0; step < 130; step++) {
            for (unsigned n : schedule[step]) {
                for (unsigned i = 0; i < 160; i++) payload[i] = uint8(0x80 + ((i * 16 + n) & 0x3f));
                ch.RtpRecv(payload.data(), 160, n * 160, 0, false);
            }
            ch.ReceiveExec();
            bool silent = true;
            for (unsigned i = 0; i < 320; i++) {
                if (ch.PlayoutBuffer()[i]) silent = false;
            }
            if (step > 10 && step < 120 && silent) silentPeriods++;
        }
        EXPECT_EQ(silentPeriods, 0u) << "lost packets are concealed, not muted";
        std::string text = log.Text();
        // 140 ms before the first packet (the jitter buffer's reset frame and
        // its 120 ms of initial delay), then the three gaps of the trace.
        EXPECT_NE(text.find("RTP lost or late 140 ms all 140 ms"), std::string::npos) << text;
        EXPECT_NE(text.find("RTP lost or late 40 ms all 180 ms"), std::string::npos) << text;
        EXPECT_NE(text.find("RTP lost or late 20 ms all 200 ms"), std::string::npos) << text;
        EXPECT_NE(text.find("RTP lost or late 20 ms all 220 ms"), std::string::npos) << text;
        EXPECT_EQ(ch.TotalMissing(), 11u);
    }
}

// An Opus packet of 20 ms is played out over eight frames, and a loss after
// it conceals another 20 ms.
TEST(AudioChannel, OpusPacketSpansFramesAndLossIsConcealed)
{
    TempDir dir;
    std::vector<int16> tone(16000);
    for (size_t i = 0; i < tone.size(); i++) tone[i] = int16(3000 * sin(2 * M_PI * 1000 * double(i) / 16000));
    auto packets = library_packets(26, tone, 16000);
    AudioIoChannel ch(nullptr, nullptr);
    ch.Initialize(26, false, 20, 160, 960, 16000, 16000);
    ch.Open();
    LogCapture log;
    std::vector<int16> played;
    for (size_t k = 0; k < packets.size(); k++) {
        if (k != 30) ch.RtpRecv(packets[k].data(), unsigned(packets[k].size()), uint32(k * 960), 0, false);
        ch.ReceiveExec();
        played.insert(played.end(), ch.PlayoutBuffer(), ch.PlayoutBuffer() + 320);
    }
    // The lost packet plays at step 36 (120 ms of initial delay): concealed,
    // so the tone goes on rather than dropping to silence.
    double energy = 0;
    for (size_t i = 36 * 320; i < 37 * 320; i++) energy += double(played[i]) * played[i];
    EXPECT_GT(sqrt(energy / 320), 300.0);
    // One missing frame is counted: the concealment covers the rest of the
    // packet (the report counts whole ms of 2.5 ms frames).
    EXPECT_NE(log.Text().find("RTP lost or late 2 ms"), std::string::npos) << log.Text();
}
