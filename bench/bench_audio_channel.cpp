// CPU per second of call audio through one audio channel, per coder: every
// 20 ms period one received payload is decoded to 16 kHz and 20 ms of 16 kHz
// capture is encoded. The anchor does the same work with the libraries
// called directly: spandsp's G.711 and G.722, bcg729, libopus (the same
// complexity as the channel), with speexdsp resampling narrowband coders
// between 8 and 16 kHz (its VoIP quality). Ours includes the jitter buffer
// and loss concealment bookkeeping the anchor does not have.
//
// Ours and the anchor run in alternating rounds through bench_compare.h; the
// figure is CPU milliseconds per audio second (target: at most 1.1 times the
// anchor's).
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#include <opus/opus.h>
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g722.h>
#include <speex/speex_resampler.h>

#include "bench/bench_compare.h"
#include "deviceio/audio_io_channel.h"
#include "runtime/debug.h"

namespace {

constexpr unsigned PERIODS = 1500;     // 30 s of audio per measurement
constexpr unsigned WIDE = 320;         // 20 ms at 16 kHz
// Also 20 ms, at 8 kHz. For G.729 it is two frames of 80 samples, which is why the offset 80
// appears below.
constexpr unsigned NARROW = 160;

// Counts only the CPU time of the calling thread, so waiting or being preempted does not add to
// the figure, but neither would work done on another thread.
double cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Two tones plus a little noise from a generator with a fixed seed, so each call with the same
// arguments gives the same samples. The sum stays within about 4628 either way (3000 + 1500 +
// 128), far from the int16 limits, so nothing wraps.
std::vector<int16> test_signal(unsigned rate, unsigned samples)
{
    std::vector<int16> s(samples);
    uint32 seed = 1;
    for (unsigned i = 0; i < samples; i++) {
        seed = seed * 1103515245u + 12345u;
        double t = double(i) / rate;
        s[i] = int16(3000 * sin(2 * M_PI * 440 * t) + 1500 * sin(2 * M_PI * 1230 * t) + int(seed >> 24) - 128);
    }
    return s;
}

// Takes the packets the channel sends and only adds up their lengths; nothing goes to a network.
struct Sink : UMediaIoChannel {
    void MediaIoRtpSend(const uint8*, unsigned length, uint32, int, int) override { bytes += length; }
    unsigned long bytes = 0;
};

// The anchor: one coder's libraries called directly.
class Anchor {
public:
    // Creates only the codec state its coder number needs; the other pointers stay null, which the
    // destructor relies on. Both resamplers are made for every coder, even the wideband ones that
    // bypass them. The object owns raw library states, so it must not be copied.
    explicit Anchor(unsigned coder) : coder(coder)
    {
        int err;
        up = speex_resampler_init(1, 8000, 16000, SPEEX_RESAMPLER_QUALITY_VOIP, &err);
        down = speex_resampler_init(1, 16000, 8000, SPEEX_RESAMPLER_QUALITY_VOIP, &err);
        if (coder == 22) {
            g722enc = g722_encode_init(nullptr, 64000, 0);
            g722dec = g722_decode_init(nullptr, 64000, 0);
        }
        if (coder >= 5 && coder <= 8) {
            // 0 turns voice activity detection off, so every 10 ms frame is a full 10 bytes.
            // Decode depends on that when it splits a payload at byte 10.
            g729enc = initBcg729EncoderChannel(0);
            g729dec = initBcg729DecoderChannel();
        }
        if (coder == 25 || coder == 26) {
            int rate = coder == 26 ? 16000 : 8000;
            opusEnc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
            opus_encoder_ctl(opusEnc, OPUS_SET_COMPLEXITY(5));
            opusDec = opus_decoder_create(rate, 1, &err);
        }
    }
    ~Anchor()
    {
        speex_resampler_destroy(up);
        speex_resampler_destroy(down);
        if (g722enc) g722_encode_free(g722enc);
        if (g722dec) g722_decode_free(g722dec);
        if (g729enc) closeBcg729EncoderChannel(g729enc);
        if (g729dec) closeBcg729DecoderChannel(g729dec);
        if (opusEnc) opus_encoder_destroy(opusEnc);
        if (opusDec) opus_decoder_destroy(opusDec);
    }
    // Decides in both directions whether the codec works on the 16 kHz samples directly or goes
    // through a resampler.
    bool Wideband() const { return coder == 22 || coder == 26; }

    // Encodes 20 ms of 16 kHz capture; returns the payload length.
    unsigned Encode(const int16* capture, uint8* out)
    {
        int16 narrow[NARROW];
        const int16* in = capture;
        if (!Wideband()) {
            // The lengths are in and out parameters: the resampler overwrites them with what it
            // consumed and produced, so they are set afresh for each call.
            spx_uint32_t inLen = WIDE, outLen = NARROW;
            speex_resampler_process_int(down, 0, capture, &inLen, narrow, &outLen);
            in = narrow;
        }
        switch (coder) {
        case 1:
            for (unsigned i = 0; i < NARROW; i++) out[i] = linear_to_alaw(in[i]);
            return NARROW;
        case 2:
            for (unsigned i = 0; i < NARROW; i++) out[i] = linear_to_ulaw(in[i]);
            return NARROW;
        case 22:
            return unsigned(g722_encode(g722enc, out, in, WIDE));
        case 25:
        case 26: {
            // 1500 is the room the encoder may use, so the caller's buffer must be at least that
            // large. An error comes back negative and becomes an empty payload.
            int n = opus_encode(opusEnc, in, Wideband() ? WIDE : NARROW, out, 1500);
            return n > 0 ? unsigned(n) : 0;
        }
        // Any number without a case of its own lands here and is treated as G.729, so a new coder
        // needs a case here and in Decode as well as its state in the constructor.
        default: {
            uint8 l1 = 0, l2 = 0;
            bcg729Encoder(g729enc, in, out, &l1);
            // The second 10 ms frame goes right behind the first: with l1 = 10 it starts at byte
            // 10 and the payload is 20 bytes.
            bcg729Encoder(g729enc, in + 80, out + l1, &l2);
            return unsigned(l1 + l2);
        }
        }
    }

    // Decodes one 20 ms payload to 16 kHz.
    void Decode(const uint8* payload, unsigned length, int16* out)
    {
        int16 narrow[NARROW];
        int16* target = Wideband() ? out : narrow;
        switch (coder) {
        case 1:
            for (unsigned i = 0; i < length && i < NARROW; i++) narrow[i] = alaw_to_linear(payload[i]);
            break;
        case 2:
            for (unsigned i = 0; i < length && i < NARROW; i++) narrow[i] = ulaw_to_linear(payload[i]);
            break;
        case 22:
            // Each byte yields two samples, so the 160 bytes Encode makes fill the 320 samples of
            // out exactly.
            g722_decode(g722dec, out, payload, int(length));
            break;
        case 25:
        case 26:
            if (opus_decode(opusDec, payload, opus_int32(length), target, Wideband() ? WIDE : NARROW, 0) < 0) target[0] = 0;
            break;
        default:
            // Does not look at length: the payload must hold two 10-byte frames. The three zeros
            // say that the frame is neither lost, nor a silence descriptor, nor in RFC 3389 form.
            bcg729Decoder(g729dec, payload, 10, 0, 0, 0, narrow);
            bcg729Decoder(g729dec, payload + 10, 10, 0, 0, 0, narrow + 80);
            break;
        }
        if (!Wideband()) {
            spx_uint32_t inLen = NARROW, outLen = WIDE;
            speex_resampler_process_int(up, 0, narrow, &inLen, out, &outLen);
        }
    }

private:
    unsigned coder;
    SpeexResamplerState* up;
    SpeexResamplerState* down;
    g722_encode_state_t* g722enc = nullptr;
    g722_decode_state_t* g722dec = nullptr;
    bcg729EncoderChannelContextStruct* g729enc = nullptr;
    bcg729DecoderChannelContextStruct* g729dec = nullptr;
    OpusEncoder* opusEnc = nullptr;
    OpusDecoder* opusDec = nullptr;
};

struct Coder {
    const char* name;
    unsigned coder;
};

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_audio_channel", argc, argv);
    debug->SetLogging(false);   // the channel reports the stream start as lost
    const Coder coders[] = {{"G.711 A-law", 1}, {"G.711 mu-law", 2}, {"G.722", 22},
                            {"G.729", 5},       {"Opus NB", 25},     {"Opus WB", 26}};
    std::vector<int16> capture = test_signal(16000, WIDE * PERIODS);
    const double seconds = PERIODS / 50.0;
    bench.Note("work: per 20 ms period one received payload decoded to 16 kHz and 20 ms of 16 kHz capture encoded, " +
               std::to_string(PERIODS / 50) + " s of audio a side a round; figure: CPU ms per audio second; "
               "ours: one audio channel (jitter buffer and concealment included); anchor: spandsp G.711/G.722, "
               "bcg729, libopus complexity 5, speexdsp VoIP-quality resampling for narrowband coders");
    // Storing a decoded sample in a volatile each period keeps the decoding from being optimised
    // away.
    volatile int16 keep = 0;
    for (const Coder& c : coders) {
        const std::string what = std::string("audio channel ") + c.name;
        if (!bench.Wants(what)) continue;
        // The payloads both sides decode: the anchor's own encoding.
        std::vector<std::vector<uint8>> payloads;
        {
            // One encoder codes all periods in order, so the payloads form a continuous stream as
            // the decoders' state expects. It is freed before any timing starts.
            Anchor enc(c.coder);
            for (unsigned k = 0; k < PERIODS; k++) {
                uint8 out[1500];
                unsigned n = enc.Encode(&capture[k * WIDE], out);
                payloads.emplace_back(out, out + n);
            }
        }
        // Each measurement gets a new channel, and the clock starts only after Open, so setup is
        // not counted.
        auto ours = [&] {
            Sink sink;
            AudioIoChannel ch(nullptr, &sink);
            ch.Initialize(c.coder, false, 20, 160, 960, 16000, 16000);
            ch.Open();
            // The RTP timestamp step for 20 ms: Opus always uses a 48 kHz clock (960), the others
            // 8 kHz (160), G.722 included although it samples at 16 kHz.
            uint32 step = (c.coder == 25 || c.coder == 26) ? 960 : 160;
            const double t0 = cpu_seconds();
            for (unsigned k = 0; k < PERIODS; k++) {
                // The payload goes in before ReceiveExec, so the period's playout can draw on it;
                // the timestamps carry on without a gap, for example 0, 160, 320.
                ch.RtpRecv(payloads[k].data(), unsigned(payloads[k].size()), k * step, 0, false);
                ch.ReceiveExec();
                keep = ch.PlayoutBuffer()[k % WIDE];
                ch.SendExec(&capture[k * WIDE]);
            }
            // CPU milliseconds over the audio's length: 0.06 s of CPU for 30 s of audio gives 2.
            return (cpu_seconds() - t0) * 1000 / seconds;
        };
        // The same order of work on the same payloads and capture, again with setup outside the
        // clock, so the two figures can be compared.
        auto anchor = [&] {
            Anchor a(c.coder);
            int16 sinkBuffer[WIDE];
            const double t0 = cpu_seconds();
            for (unsigned k = 0; k < PERIODS; k++) {
                a.Decode(payloads[k].data(), unsigned(payloads[k].size()), sinkBuffer);
                keep = sinkBuffer[k % WIDE];
                uint8 out[1500];
                a.Encode(&capture[k * WIDE], out);
            }
            return (cpu_seconds() - t0) * 1000 / seconds;
        };
        // Both lambdas hold references to payloads and c, so they may only run within this pass of
        // the loop.
        bench.Compare(what, "CPU ms/s", BENCH_LOWER_IS_BETTER, ours,
                      {{"spandsp/bcg729/libopus + speexdsp", anchor, 1.1}});
    }
    (void)keep;
    return bench.Finish();
}
