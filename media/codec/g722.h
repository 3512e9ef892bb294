// The G.722 wideband codec: sub-band ADPCM at 16000 samples per second, one
// code byte per pair of samples (bits 7-6 the higher band, bits 5-0 the lower
// band). Encoding is at 64 kbit/s; decoding in the three modes of the
// standard. Plain fixed-point state, one per direction and channel.
#pragma once

#include "runtime/int_types.h"

// The ADPCM state of one sub-band.
struct g722_band {
    int16 s;        // predicted signal
    int16 sp;       // pole part of the prediction
    int16 sz;       // zero part of the prediction
    int16 r[3];     // reconstructed signal, [1] and [2] the delayed values
    int16 a[3];     // pole predictor coefficients [1], [2]
    int16 p[3];     // partial reconstructed signal, [1] and [2] delayed
    int16 d[7];     // quantized difference, [1] to [6] delayed
    int16 b[7];     // zero predictor coefficients [1] to [6]
    int16 nb;       // logarithmic quantizer scale factor
    int16 det;      // quantizer step size
};

struct g722_state {
    int16 qmf[24];  // QMF delay line, newest pair at pos
    uint8 pos;      // 22 after reset, moving down by 2 per pair
    g722_band band[2];  // [0] lower, [1] higher sub-band
};

enum : int {
    G722_MODE_64K = 1,  // 6-bit lower band
    G722_MODE_56K = 2,  // lowest lower-band bit ignored
    G722_MODE_48K = 3,  // two lowest lower-band bits ignored
};

void g722_encoder_init(g722_state* state);
// Encodes a pair of samples, the earlier first.
uint8 g722_encode(g722_state* state, const int16 samples[2]);

// The mode argument of the receive side plays no part in the reset.
void g722_decoder_init(g722_state* state, int mode = G722_MODE_64K);
// Decodes one code byte into two samples; true when the output had to be
// clipped. Mode 0 acts as mode 1, modes above 3 as mode 3.
bool g722_decode(g722_state* state, int mode, uint8 code, int16 samples[2]);
