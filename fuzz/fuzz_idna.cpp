// Host-name conversion over arbitrary bytes, with room to spare and cut short.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/address_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return 0;
    std::vector<char> host(data, data + size);
    host.push_back(0);

    // The resolver's room: the host's length plus 1024.
    std::vector<char> out(strlen(host.data()) + 1024);
    int n = idna_to_ascii(host.data(), out.data(), (int)out.size());
    if (n < 0 || n >= (int)out.size() || out[n] || (int)strlen(out.data()) != n) __builtin_trap();

    for (int s = 0; s < 24; s += 5) {
        char small[24];
        int m = idna_to_ascii(host.data(), small, s);
        if (s && (m >= s || small[m])) __builtin_trap();
        if (s && strncmp(small, out.data(), (size_t)m) != 0) __builtin_trap();
    }

    // Punycode of arbitrary code points stays within its bound.
    std::vector<uint32> cps(size / 4);
    memcpy(cps.data(), data, cps.size() * 4);
    for (uint32& c : cps) c &= 0x1fffff;
    char puny[257];
    int p = punycode_encode(cps.data(), (int)cps.size(), puny, 256);
    if (p > 256 || (p >= 0 && puny[p])) __builtin_trap();
    return 0;
}
