#include "runtime/crypto_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

struct CpuFeatures {
    bool sha = false;
    bool aes = false;
    bool clmul = false;
    bool wide = false;
    bool wider = false;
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
    bool pclmul = (c >> 1) & 1;
    bool osxsave = (c >> 27) & 1;
    bool avx = (c >> 28) & 1;
    f.aes = aesni && sse41 && ssse3;
    f.clmul = f.aes && pclmul;
    // The system saves the 256-bit registers only where XCR0 says so (the
    // SSE and AVX state), the 512-bit ones where it also saves the mask
    // registers and both halves of the 512-bit state.
    bool ymmSaved = false, zmmSaved = false;
    if (osxsave && avx) {
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymmSaved = (lo & 0x06) == 0x06;
        zmmSaved = (lo & 0xe6) == 0xe6;
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        f.sha = ((b >> 29) & 1) && sse41 && ssse3;
        bool avx2 = (b >> 5) & 1;
        bool vaes = (c >> 9) & 1;
        bool vpclmul = (c >> 10) & 1;
        f.wide = f.clmul && ymmSaved && avx2 && vaes && vpclmul;
        bool avx512f = (b >> 16) & 1;
        bool avx512bw = (b >> 30) & 1;
        bool avx512vl = (b >> 31) & 1;
        f.wider = f.wide && zmmSaved && avx512f && avx512bw && avx512vl;
    }
#endif
    return f;
}

// Read on every call; a caller that runs before this is initialised simply
// gets the portable code, which gives the same results.
const CpuFeatures features = detect();
bool forcePortable = false;
unsigned widthLimit = 0;

bool within_limit(unsigned bits) { return widthLimit == 0 || bits <= widthLimit; }

}  // namespace

bool crypto_cpu_sha() { return features.sha && !forcePortable; }
bool crypto_cpu_aes() { return features.aes && !forcePortable; }
bool crypto_cpu_aes_clmul() { return features.clmul && !forcePortable; }
bool crypto_cpu_aes_clmul_256() { return features.wide && !forcePortable && within_limit(256); }
bool crypto_cpu_aes_clmul_512() { return features.wider && !forcePortable && within_limit(512); }
void crypto_cpu_force_portable(bool on) { forcePortable = on; }
void crypto_cpu_force_width(unsigned bits) { widthLimit = bits; }
