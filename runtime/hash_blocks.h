// Compression functions of the digests, private to the hash component. Each
// processes `blocks` whole blocks straight from `data` (any alignment) into
// the chaining state; the SHA-1 and SHA-256 ones use the processor's SHA
// instructions when crypto_cpu_sha() allows.
#pragma once

#include <cstddef>

#include "runtime/int_types.h"

void md4_blocks(uint32 state[4], const uint8* data, size_t blocks);
void md5_blocks(uint32 state[4], const uint8* data, size_t blocks);
void sha1_blocks(uint32 state[5], const uint8* data, size_t blocks);
void sha256_blocks(uint32 state[8], const uint8* data, size_t blocks);
void sha512_blocks(uint64 state[8], const uint8* data, size_t blocks);
