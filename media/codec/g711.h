// G.711 A-law and mu-law (ITU-T G.711): one code byte per 8 kHz sample.
// The linear encoders take a 16-bit sample and quantize it as the standard
// does (by truncation to the law's resolution); the others take the value
// already reduced to 13 bits (A-law) or 14 (mu-law). Decoding gives the
// standard's table scaled to 16 bits.
#pragma once

#include "runtime/int_types.h"

// v in -4096..4095 (clamped); 0 gives 0xd5, -1 gives 0x55.
uint8 g711_alaw_encode(int v);
// v in -8192..8191 (clamped); 0 gives 0xff, -1 gives 0x7f.
uint8 g711_ulaw_encode(int v);
// A 16-bit sample as G.711 codes it: 0 gives 0xd5, -1 gives 0x55.
uint8 g711_alaw_from_linear(int16 x);
// A 16-bit sample as G.711 codes it: 0 gives 0xff, -1 .. -3 give 0x7f.
uint8 g711_ulaw_from_linear(int16 x);
// 0x00 gives -5504.
int16 g711_alaw_decode(uint8 code);
// 0x00 gives -32124; both zeros, 0xff and 0x7f, give 0.
int16 g711_ulaw_decode(uint8 code);
