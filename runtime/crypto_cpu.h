// Run-time choice between the portable hash and cipher code and the
// processor's own SHA and AES instructions.
#pragma once

// True when the processor has the SHA extensions (with SSE4.1) and the
// accelerated path has not been turned off.
bool crypto_cpu_sha();
// True when the processor has AES-NI (with SSE4.1) and the accelerated path
// has not been turned off.
bool crypto_cpu_aes();

// Forces the portable code even where the instructions exist. Tests use it to
// check both paths against each other, the benchmark to show both. Not for
// use while other threads hash or encrypt.
void crypto_cpu_force_portable(bool on);
