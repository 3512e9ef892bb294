// Address text parsing over arbitrary bytes: whatever parses writes back as
// text that parses to the same address.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/address_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    std::vector<char> text(data, data + size);
    // The parser takes a C string, so the bytes need a terminator; a NUL among them may end the
    // text sooner.
    text.push_back(0);

    const char* end = nullptr;
    uint16 prefix = 0;
    IPaddr a = ip_address_from_text(text.data(), &end, &prefix);
    if (end < text.data() || end > text.data() + size) __builtin_trap();
    if (prefix > 128) __builtin_trap();
    if (end == text.data()) {
        // Nothing was consumed, so the address has to be zero.
        if (!a.IsZero()) __builtin_trap();
    }
    else {
        char out[64];
        int n = ip_address_to_text(out, sizeof(out), &a, 1);
        if (n <= 0 || n >= (int)sizeof(out)) __builtin_trap();
        const char* e2;
        IPaddr b = ip_address_from_text(out, &e2);
        // Writing and parsing again must give the same address with no text left over.
        if (!(a == b) || *e2) __builtin_trap();
    }

    // Any 16 bytes write as text that reads back.
    if (size >= 16) {
        IPaddr raw;
        memcpy(raw.b, data, 16);
        char out[64];
        ip_address_to_text(out, sizeof(out), &raw, 1);
        const char* e2;
        IPaddr b = ip_address_from_text(out, &e2);
        if (!(raw == b) || *e2) __builtin_trap();
        // Lengths 0 to 11 are too short for many addresses: whatever is written must fit,
        // terminator included. Length 0 has no room for one, so its result is not tested.
        for (int s = 0; s < 12; s++) {
            char small[12];
            int n = ip_address_to_text(small, s, &raw, 1);
            if (s && (n >= s || small[n])) __builtin_trap();
        }
    }
    return 0;
}
