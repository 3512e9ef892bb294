// G.711 A-law and mu-law (ITU-T G.711): one code byte per 8 kHz sample.
// Encoding takes the value already reduced to the law's resolution (13 bits
// for A-law, 14 for mu-law), so callers choose their own rounding; decoding
// gives the standard's table scaled to 16 bits.
#pragma once

#include "runtime/int_types.h"

// v in -4096..4095 (clamped); 0 gives 0xd5, -1 gives 0x55.
uint8 g711_alaw_encode(int v);
// v in -8192..8191 (clamped); 0 gives 0xff, -1 gives 0x7f.
uint8 g711_ulaw_encode(int v);
// 0x00 gives -5504.
int16 g711_alaw_decode(uint8 code);
// 0x00 gives -32124; the negative zero 0x7f gives -4.
int16 g711_ulaw_decode(uint8 code);
