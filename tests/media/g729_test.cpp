/*
 * Runs the g729_* functions beside direct bcg729 calls on the same input and expects the same
 * frames and samples. encode_both yields each frame as payload bytes and as serial words;
 * decode_glue takes the words and decode_direct the bytes, so a test can damage the one and flag
 * the other as erased. Frames must be fed in order through a single state per stream, because the
 * codec predicts from earlier frames. The last test gives the payload to ffmpeg and compares the
 * signals by correlation and level.
 */
#include "media/codec/g729.h"

// The library's headers declare C functions without saying so.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr unsigned N = G729_FRAME_SAMPLES;

// A voiced, slowly modulated signal with a few harmonics, 8 kHz.
std::vector<int16> voice(unsigned frames)
{
    std::vector<int16> v(frames * N);
    for (size_t i = 0; i < v.size(); i++) {
        double t = i / 8000.0;
        // The envelope swings between 0.2 and 1.0 three times a second, so the signal never fades
        // out completely.
        double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
        double s = 0;
        // The phase h keeps the harmonics from all starting at zero together. The weights 1/h add
        // up to 2.45 for six harmonics, so the peak stays below 6000 * 2.45 = 14700, well inside
        // int16.
        for (int h = 1; h <= 6; h++) s += std::sin(2 * M_PI * 140 * h * t + h) / h;
        v[i] = int16(std::lround(6000 * env * s));
    }
    return v;
}

// Owns the library's encoder context and closes it on scope exit. A copy would close the same
// context twice, so keep it a plain local.
struct DirectEncoder {
    bcg729EncoderChannelContextStruct* c;
    explicit DirectEncoder(bool vad) : c(initBcg729EncoderChannel(vad)) {}
    ~DirectEncoder() { closeBcg729EncoderChannel(c); }
};

struct DirectDecoder {
    bcg729DecoderChannelContextStruct* c;
    DirectDecoder() : c(initBcg729DecoderChannel()) {}
    ~DirectDecoder() { closeBcg729DecoderChannel(c); }
};

// The serial frame for a payload, as the audio channel builds it.
std::vector<uint16> serial_of(const uint8* bytes, unsigned length)
{
    std::vector<uint16> s(G729_SERIAL_WORDS, 0);
    s[0] = G729_SERIAL_SYNC;
    // The length word counts bits, not bytes: 80 for a 10-byte speech frame, 16 for a 2-byte SID
    // frame, 0 for an untransmitted one. 2 + 8 * length must not exceed G729_SERIAL_WORDS.
    s[1] = uint16(8 * length);
    // One word per bit, the highest bit of each byte first: i = 9 takes byte 1 shifted right by 6.
    for (unsigned i = 0; i < 8 * length; i++) s[2 + i] = (bytes[i / 8] >> (7 - i % 8)) & 1 ? G729_SERIAL_ONE : G729_SERIAL_ZERO;
    return s;
}

// One encoded frame in both forms; bytes is empty when the encoder sent nothing.
struct Frame {
    std::vector<uint8> bytes;
    std::vector<uint16> serial;
};

// Encodes through the glue and directly, checking both agree frame by frame.
std::vector<Frame> encode_both(const std::vector<int16>& in, bool vad)
{
    g729_encoder_state glue;
    g729_encoder_init(&glue, vad);
    DirectEncoder direct(vad);
    std::vector<Frame> frames;
    // Samples after the last whole frame are ignored.
    for (size_t f = 0; f + N <= in.size(); f += N) {
        Frame fr;
        fr.serial.assign(G729_SERIAL_WORDS, 0);
        g729_encode(&glue, &in[f], fr.serial.data());
        uint8 bytes[G729_FRAME_BYTES];
        uint8 length = 0;
        bcg729Encoder(direct.c, &in[f], bytes, &length);
        // Only length bytes are taken, as the library need not have filled the rest of the array.
        fr.bytes.assign(bytes, bytes + length);
        EXPECT_EQ(fr.serial[0], G729_SERIAL_SYNC);
        EXPECT_EQ(fr.serial[1], 8u * length) << "frame " << f / N;
        auto want = serial_of(bytes, length);
        // Compares the two header words and the bits in use, not the words after them; for an
        // untransmitted frame that is the header alone.
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + 2 + 8 * length, fr.serial.begin())) << "frame " << f / N;
        frames.push_back(fr);
    }
    return frames;
}

std::vector<int16> decode_glue(const std::vector<std::vector<uint16>>& serials)
{
    // A single state for the whole list, since concealing a lost frame draws on the frames before
    // it.
    g729_decoder_state s;
    g729_decoder_init(&s);
    std::vector<int16> out;
    for (const auto& f : serials) {
        int16 pcm[N];
        g729_decode(&s, f.data(), pcm);
        out.insert(out.end(), pcm, pcm + N);
    }
    return out;
}

// Frames as (bytes, erased) decoded by a direct library call.
std::vector<int16> decode_direct(const std::vector<std::pair<std::vector<uint8>, bool>>& frames)
{
    DirectDecoder d;
    std::vector<int16> out;
    for (const auto& f : frames) {
        // Zeroed so that a short or empty payload still hands the library a full, defined buffer.
        uint8 bytes[G729_FRAME_BYTES] = {};
        std::copy(f.first.begin(), f.first.end(), bytes);
        int16 pcm[N];
        // The library is told of a SID frame by a flag, derived here from the payload length; an
        // erased frame is not flagged as SID.
        bool sid = !f.second && f.first.size() == G729_SID_BYTES;
        bcg729Decoder(d.c, bytes, uint8(f.first.size()), f.second, sid, 0, pcm);
        out.insert(out.end(), pcm, pcm + N);
    }
    return out;
}

}  // namespace

TEST(G729, SpeechFramesMatchTheLibraryDirectly)
{
    auto frames = encode_both(voice(200), false);
    std::vector<std::vector<uint16>> serials;
    std::vector<std::pair<std::vector<uint8>, bool>> direct;
    for (const auto& f : frames) {
        // With VAD off, every frame must be a full speech frame.
        EXPECT_EQ(f.bytes.size(), G729_FRAME_BYTES);
        serials.push_back(f.serial);
        direct.push_back({f.bytes, false});
    }
    EXPECT_EQ(decode_glue(serials), decode_direct(direct));
}

// With VAD, silence turns into SID frames and then untransmitted frames.
TEST(G729, SilenceGivesSidAndEmptyFrames)
{
    auto in = voice(60);
    in.resize(in.size() + 100 * N, 0);
    auto frames = encode_both(in, true);
    unsigned sid = 0, empty = 0, speech = 0;
    std::vector<std::vector<uint16>> serials;
    std::vector<std::pair<std::vector<uint8>, bool>> direct;
    for (const auto& f : frames) {
        // The payload length alone tells the three kinds apart: SID, untransmitted and speech.
        sid += f.bytes.size() == G729_SID_BYTES;
        empty += f.bytes.empty();
        speech += f.bytes.size() == G729_FRAME_BYTES;
        serials.push_back(f.serial);
        direct.push_back({f.bytes, false});
    }
    // The input is 60 voiced frames and then 100 silent ones, so these limits leave room for the
    // encoder to switch over late.
    EXPECT_GT(speech, 40u);
    EXPECT_GE(sid, 1u);
    EXPECT_GT(empty, 50u);
    EXPECT_EQ(frames.back().serial[1], 0u);
    EXPECT_EQ(decode_glue(serials), decode_direct(direct));
}

// Frames the glue must treat as lost, against the library's own concealment.
TEST(G729, DamagedFramesAreConcealed)
{
    auto frames = encode_both(voice(30), false);
    const struct {
        const char* what;
        // A plain function pointer is enough, since the damaging lambdas capture nothing.
        void (*damage)(std::vector<uint16>&);
    } cases[] = {
        {"sync word 0x6b20", [](std::vector<uint16>& s) { s[0] = 0x6b20; }},
        {"an erased bit", [](std::vector<uint16>& s) { s[2 + 17] = 0; }},
        {"80 zero bit words (a missing frame)", [](std::vector<uint16>& s) {
             // The sync and length words stay valid, so only the bit words can reveal the loss.
             std::fill(s.begin() + 2, s.end(), 0);
         }},
        {"more bits than a frame", [](std::vector<uint16>& s) { s[1] = 8 * 200; }},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<uint16>> serials;
        std::vector<std::pair<std::vector<uint8>, bool>> direct;
        for (size_t i = 0; i < frames.size(); i++) {
            auto s = frames[i].serial;
            // Of 30 frames, numbers 3, 10, 17 and 24 are lost: each has good frames before it, to
            // conceal from, and six or five after it, where the recovery is compared too.
            bool lost = i % 7 == 3;
            if (lost) c.damage(s);
            serials.push_back(s);
            // The direct side gets the undamaged payload with the erasure flag set, so equal
            // output means the glue found the loss by itself.
            direct.push_back({frames[i].bytes, lost});
        }
        EXPECT_EQ(decode_glue(serials), decode_direct(direct)) << c.what;
    }
}

TEST(G729, SidPayloadDecodesAsSid)
{
    auto in = voice(20);
    in.resize(in.size() + 20 * N, 0);
    auto frames = encode_both(in, true);
    std::vector<std::vector<uint16>> serials;
    std::vector<std::pair<std::vector<uint8>, bool>> direct;
    for (const auto& f : frames) {
        // The channel's path: a received payload becomes a serial frame.
        serials.push_back(serial_of(f.bytes.data(), unsigned(f.bytes.size())));
        direct.push_back({f.bytes, false});
    }
    EXPECT_EQ(decode_glue(serials), decode_direct(direct));
}

// ffmpeg is an independent G.729 decoder: a stream of 10-byte frames must
// decode to nearly the same signal. (Its decoder has no Annex B: 2-byte SID
// frames are checked against the library above.)
TEST(G729, SpeechStreamDecodesWithFfmpeg)
{
    if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed; the G.729 interoperability check needs it";
    char tmpl[] = "/tmp/ordalis_g729_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;

    // VAD stays off because the stream has no frame lengths in it: the reader relies on 10 bytes
    // per frame.
    auto frames = encode_both(voice(300), false);
    std::vector<std::vector<uint16>> serials;
    {
        // The inner block closes the file, and so flushes it, before ffmpeg reads it.
        std::ofstream f(dir + "/ours.g729", std::ios::binary);
        for (const auto& fr : frames) {
            f.write(reinterpret_cast<const char*>(fr.bytes.data()), std::streamsize(fr.bytes.size()));
            serials.push_back(fr.serial);
        }
    }
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f g729 -i " + dir + "/ours.g729 -f s16le -ar 8000 " +
                      dir + "/theirs.raw";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(dir + "/theirs.raw", std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::system(("rm -rf '" + dir + "'").c_str());
    std::vector<int16> theirs(raw.size() / 2);
    memcpy(theirs.data(), raw.data(), theirs.size() * 2);
    auto ours = decode_glue(serials);
    ASSERT_EQ(theirs.size(), ours.size());

    // Both decoders follow the same bit stream: the signals agree closely,
    // though not bit for bit (post-filters differ between implementations).
    double dot = 0, a2 = 0, b2 = 0;
    // Skips 800 samples, or 100 ms, while the decoders settle.
    for (size_t i = 800; i < ours.size(); i++) {
        dot += double(ours[i]) * theirs[i];
        a2 += double(ours[i]) * ours[i];
        b2 += double(theirs[i]) * theirs[i];
    }
    // Normalised, so it ignores loudness: a signal twice as loud still gives 1, which is why the
    // level is checked separately. Silence from ffmpeg gives 0/0, a NaN that fails the check.
    double correlation = dot / std::sqrt(a2 * b2);
    EXPECT_GT(correlation, 0.9);
    // 3 dB allows the energies to differ by a factor of about two either way.
    EXPECT_NEAR(10 * std::log10(a2 / b2), 0, 3) << "levels differ";
}
