#include "runtime/crypto_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

struct CpuFeatures {
    bool sha = false;
    bool aes = false;
};

CpuFeatures detect()
{
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    bool sse41 = (c >> 19) & 1;
    bool ssse3 = (c >> 9) & 1;
    bool aesni = (c >> 25) & 1;
    f.aes = aesni && sse41 && ssse3;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) f.sha = ((b >> 29) & 1) && sse41 && ssse3;
#endif
    return f;
}

// Read on every call; a caller that runs before this is initialised simply
// gets the portable code, which gives the same results.
const CpuFeatures features = detect();
bool forcePortable = false;

}  // namespace

bool crypto_cpu_sha() { return features.sha && !forcePortable; }
bool crypto_cpu_aes() { return features.aes && !forcePortable; }
void crypto_cpu_force_portable(bool on) { forcePortable = on; }
