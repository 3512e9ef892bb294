// Identifiers and randomness of the core: UUIDs and the process-wide random
// source behind nonces, keys, masks, challenges and passwords. Everything
// random here is drawn from the operating system's CSPRNG, so the functions
// may be called from any thread.
#pragma once

#include "runtime/int_types.h"

// A new random UUID (16 bytes).
void uuid_create(uint8* out);
// A new random UUID as text: 36 characters grouped 8-4-4-4-12 and a NUL
// (out holds 37 bytes).
void uuid_create_text(char* out);

// A uniformly random value in 0 .. 0x7fffffff.
int random_source();
// One value of random_source().
int random_number();
// count characters (no NUL) from a 64-character alphabet: letters and digits
// followed by "!_" (alphabetFlag 0) or "+/" (alphabetFlag non-zero).
void random_chars(char* out, uint32 count, int alphabetFlag);
// count uniformly random bytes.
void random_bytes(void* out, uint32 count);
// 32 uniformly random bits for values needed once per message (frame
// masks): drawn from libcrypto's CSPRNG a block at a time per thread rather
// than a system call each; a forked child never reuses its parent's block.
uint32 random_word();
