// AES (FIPS 197) block operations and the counter-mode key stream of
// SP 800-38A, under the Cipher context (runtime/cipher.h). The processor's
// AES instructions are used where it has them (crypto_cpu_aes()); the
// portable four-table code gives the same results everywhere else.
#pragma once

#include <cstddef>

#include "runtime/int_types.h"

// One key schedule. Each round-key word holds four key bytes in memory order,
// so that a round key is the 16 bytes of rk[4r .. 4r+3] as they lie.
struct AesKey {
    alignas(16) uint32 rk[60];
    uint8 rounds16;     // 16 × the number of rounds: 160, 192 or 224
    uint8 ctrPos;       // bytes used of the current counter-mode key-stream block, 0..16
};

// Builds the process-wide tables once; safe to call from any thread.
void aes_tables_init();

// Expands a 16-, 24- or 32-byte key into the encryption schedule and the
// decryption schedule (equivalent inverse cipher); both positions become 0.
void aes_set_keys(AesKey& enc, AesKey& dec, const uint8* key, unsigned keyBytes);

// Whole 16-byte blocks, each on its own; in and out may be the same buffer.
void aes_encrypt_blocks(const AesKey& enc, const uint8* in, uint8* out, size_t blocks);
void aes_decrypt_blocks(const AesKey& dec, const uint8* in, uint8* out, size_t blocks);

// XORs length bytes with the key stream E(counter), E(counter + 1), ...,
// starting at byte 0 of E(counter). The counter (a big-endian 128-bit number)
// is incremented past every whole block; a final partial block leaves it
// naming that block. in and out may be the same buffer.
void aes_ctr_xor(const AesKey& enc, uint8 counter[16], const uint8* in, uint8* out, size_t length);

// Increments the 16-byte counter block as one big-endian 128-bit number.
void aes_ctr_increment(uint8 counter[16]);
