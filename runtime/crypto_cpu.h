// Run-time choice between the portable hash and cipher code and the
// processor's own SHA, AES and carry-less multiply instructions.
#pragma once

// True when the processor has the SHA extensions (with SSE4.1) and the
// accelerated path has not been turned off.
bool crypto_cpu_sha();
// True when the processor has AES-NI (with SSE4.1) and the accelerated path
// has not been turned off.
bool crypto_cpu_aes();
// True when crypto_cpu_aes() and the processor has PCLMULQDQ.
bool crypto_cpu_aes_clmul();
// True when crypto_cpu_aes_clmul() and the processor also runs AES and the
// carry-less multiply on 256-bit registers (VAES, VPCLMULQDQ, AVX2, with
// the system saving those registers), unless limited to 128 bits.
bool crypto_cpu_aes_clmul_256();
// True when crypto_cpu_aes_clmul_256() and the processor also runs them on
// 512-bit registers (AVX-512F, BW and VL with VAES and VPCLMULQDQ, the
// system saving the 512-bit and mask registers), unless limited to fewer bits.
bool crypto_cpu_aes_clmul_512();

// Forces the portable code even where the instructions exist. Tests use it to
// check both paths against each other, the benchmark to show both. Not for
// use while other threads hash or encrypt.
void crypto_cpu_force_portable(bool on);
// Keeps the accelerated code to registers of at most `bits` bits (128, 256
// or 512; 0 lifts the limit), for the same purpose.
void crypto_cpu_force_width(unsigned bits);
