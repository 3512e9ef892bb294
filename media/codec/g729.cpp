/*
 * Adapts the bcg729 library, which works on packed bytes, to serial frames that hold one word per
 * bit. Each state owns one library context: init creates it, the destructor closes it, and encode
 * and decode hand it on without a null check, so init has to come first. Encoding unpacks the
 * library's bytes into words, most significant bit first; decoding packs them again and derives
 * the erasure and SID flags.
 */
#include "media/codec/g729.h"

// The library's headers declare C functions without saying so.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

constexpr unsigned SID_BITS = 8 * G729_SID_BYTES;
constexpr unsigned FRAME_BITS = 8 * G729_FRAME_BYTES;

g729_encoder_state::~g729_encoder_state()
{
    if (context) closeBcg729EncoderChannel(context);
}

g729_decoder_state::~g729_decoder_state()
{
    if (context) closeBcg729DecoderChannel(context);
}

void g729_encoder_init(g729_encoder_state* state, bool vad)
{
    if (state->context) closeBcg729EncoderChannel(state->context);
    state->context = initBcg729EncoderChannel(vad ? 1 : 0);
}

void g729_encode(g729_encoder_state* state, const int16 samples[G729_FRAME_SAMPLES],
                 uint16 serial[G729_SERIAL_WORDS])
{
    uint8 bytes[G729_FRAME_BYTES] = {};
    uint8 length = 0;
    bcg729Encoder(state->context, samples, bytes, &length);
    if (length > G729_FRAME_BYTES) length = 0;  // the library never gives more
    serial[0] = G729_SERIAL_SYNC;
    // A length of 0 leaves just these two header words; 2 bytes give a count of 16, 10 bytes give
    // 80.
    serial[1] = uint16(8 * length);
    uint16* bit = serial + 2;
    for (unsigned i = 0; i < length; i++)
        for (int b = 7; b >= 0; b--) *bit++ = (bytes[i] >> b) & 1 ? G729_SERIAL_ONE : G729_SERIAL_ZERO;
}

void g729_decoder_init(g729_decoder_state* state)
{
    if (state->context) closeBcg729DecoderChannel(state->context);
    state->context = initBcg729DecoderChannel();
}

void g729_decode(g729_decoder_state* state, const uint16 serial[G729_SERIAL_WORDS],
                 int16 samples[G729_FRAME_SAMPLES])
{
    // The library reads a whole speech frame whatever length it is told, so
    // it always gets ten bytes, zero beyond the received bits.
    uint8 bytes[G729_FRAME_BYTES] = {};
    unsigned bits = serial[1];
    // The count is tested before any bit word is read, since a count above 80 would index past the
    // end of serial.
    bool erased = serial[0] != G729_SERIAL_SYNC || bits > FRAME_BITS;
    unsigned length = 0;
    if (!erased) {
        for (unsigned i = 0; i < bits; i++)
            if (serial[2 + i] == 0) erased = true;
        length = (bits >> 3) & 0xff;
        for (unsigned i = 0; i < length; i++) {
            uint8 v = 0;
            // Bit 7 tells the two words apart: 0x0081 >> 7 is 1, 0x007f >> 7 is 0.
            for (unsigned b = 0; b < 8; b++) v = uint8((v << 1) | ((serial[2 + 8 * i + b] >> 7) & 1));
            bytes[i] = v;
        }
    }
    bcg729Decoder(state->context, bytes, uint8(length), erased ? 1 : 0, !erased && bits == SID_BITS ? 1 : 0, 0,
                  samples);
}
