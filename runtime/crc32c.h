// CRC32c (Castagnoli polynomial 0x1EDC6F41, reflected as 0x82F63B78; initial
// value and final XOR 0xFFFFFFFF), the checksum of SCTP and iSCSI. Uses the
// SSE4.2 crc32 instruction when the processor has it (checked once at run
// time) and a table-driven path elsewhere; both give the same values.
#pragma once

#include "runtime/int_types.h"

// Start with crc 0; passing a previous result continues it over further data.
uint32 crc32c_update(uint32 crc, const void* data, uint32 length);
inline uint32 crc32c(const void* data, uint32 length) { return crc32c_update(0, data, length); }

// The two paths on their own, so that tests and benchmarks can compare them.
// crc32c_hardware falls back to the portable code where the instruction is
// missing.
uint32 crc32c_portable(uint32 crc, const void* data, uint32 length);
uint32 crc32c_hardware(uint32 crc, const void* data, uint32 length);
// True when the processor has SSE4.2 and crc32c_update uses it.
bool crc32c_cpu();
