// Byte-to-text encoders of the core: base64 (RFC 4648, standard alphabet)
// and the CRC-32 of IEEE 802.3.
#pragma once

#include "runtime/int_types.h"

// Base64 with "=" padding and no line breaks, NUL-terminated. out must hold
// 4 * ceil(length / 3) + 1 bytes; a length below 1 writes only the NUL.
// Returns the text length.
int base64_encode(const void* data, char* out, int length);

// Decodes text up to its NUL into at most outSize - 1 bytes followed by a
// NUL; returns the byte count (0 and nothing written for outSize below 1).
// Lenient in the way peers rely on: a character outside the alphabet takes
// the value of the one before it, every "=" counts as padding, a final group
// of fewer than four characters yields nothing, and decoding stops before a
// group that would not fit.
int base64_decode(const char* text, void* out, int outSize);

// CRC-32 (reflected polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF). Start with crc 0; passing a previous result continues it over
// further data. A length of 0 or below returns crc unchanged.
uint32 crc32_update(uint32 crc, const void* data, int length);
