// G.729 (Annex A and B) through the bcg729 library, with frames exchanged in
// the serial bit-stream form of ITU-T G.192: word 0 the synchronisation word,
// word 1 the number of bits n, words 2 to n+1 one bit each in transmission
// order. 80 bits are a speech frame (10 bytes), 16 a SID frame (2 bytes), 0 a
// frame that was not transmitted.
#pragma once

#include "runtime/int_types.h"

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

constexpr unsigned G729_FRAME_SAMPLES = 80;         // 10 ms at 8000 Hz
constexpr unsigned G729_FRAME_BYTES = 10;
constexpr unsigned G729_SID_BYTES = 2;
constexpr unsigned G729_SERIAL_WORDS = 2 + 8 * G729_FRAME_BYTES;
constexpr uint16 G729_SERIAL_SYNC = 0x6b21;
constexpr uint16 G729_SERIAL_ONE = 0x0081;
constexpr uint16 G729_SERIAL_ZERO = 0x007f;

// The library's channel contexts live as long as the state; init replaces a
// context the state already holds.
struct g729_encoder_state {
    bcg729EncoderChannelContextStruct_struct* context = nullptr;
    g729_encoder_state() = default;
    g729_encoder_state(const g729_encoder_state&) = delete;
    g729_encoder_state& operator=(const g729_encoder_state&) = delete;
    ~g729_encoder_state();
};

struct g729_decoder_state {
    bcg729DecoderChannelContextStruct_struct* context = nullptr;
    g729_decoder_state() = default;
    g729_decoder_state(const g729_decoder_state&) = delete;
    g729_decoder_state& operator=(const g729_decoder_state&) = delete;
    ~g729_decoder_state();
};

// vad: voice activity detection with discontinuous transmission (Annex B).
void g729_encoder_init(g729_encoder_state* state, bool vad);
// Encodes 80 samples into a serial frame of G729_SERIAL_WORDS words at most.
void g729_encode(g729_encoder_state* state, const int16 samples[G729_FRAME_SAMPLES],
                 uint16 serial[G729_SERIAL_WORDS]);

void g729_decoder_init(g729_decoder_state* state);
// Decodes one serial frame of up to G729_SERIAL_WORDS words into 80 samples.
// A frame with a wrong synchronisation word, an erased bit (a zero word) or
// more bits than a speech frame has is concealed as a lost frame.
void g729_decode(g729_decoder_state* state, const uint16 serial[G729_SERIAL_WORDS],
                 int16 samples[G729_FRAME_SAMPLES]);
