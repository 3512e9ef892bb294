// UTF-8 and UTF-16 conversions and the comparisons over arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/str.h"

namespace {

int sign(int v)
{
    return v < 0 ? -1 : v > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) return 0;
    std::vector<char> text(data, data + size);
    text.push_back(0);

    // Decoding yields no surrogates and no zero units, so what it decodes
    // encodes and decodes back to the same units.
    std::vector<uint16> units(size + 1);
    int n = utf8_to_utf16(text.data(), units.data(), (int)size);
    if (n < 0 || n > (int)size) __builtin_trap();
    for (int i = 0; i < n; i++)
        if (!units[i] || (units[i] >= 0xd800 && units[i] < 0xe000)) __builtin_trap();
    units[n] = 0;
    std::vector<char> utf8(3 * (size_t)n + 1);
    int len = utf16_to_utf8(units.data(), utf8.data(), (int)utf8.size());
    if (len < 0 || len >= (int)utf8.size() || utf8[len]) __builtin_trap();
    std::vector<uint16> back(size + 1);
    int m = utf8_to_utf16(utf8.data(), back.data(), (int)size + 1);
    if (m != n || memcmp(back.data(), units.data(), (size_t)n * 2) != 0) __builtin_trap();

    // Arbitrary units (the input's bytes pairwise), bounded outputs.
    std::vector<uint16> raw(size / 2 + 1);
    memcpy(raw.data(), data, size / 2 * 2);
    raw[size / 2] = 0;
    char small[7];
    for (int s = 0; s <= 7; s++) {
        int w = utf16_to_utf8(raw.data(), small, s);
        if (s && (w >= s || small[w])) __builtin_trap();
        w = utf16n_to_utf8(raw.data(), (int)(size / 2), small, s);
        if (s && w >= s) __builtin_trap();
    }
    for (int limit = 0; limit <= 6; limit++) {
        int w = utf16_to_utf8_surrogates(raw.data(), small, limit);
        if (w > limit || small[w]) __builtin_trap();
    }
    std::vector<char> big(4 * (size / 2) + 1);
    utf16_to_utf8_surrogates(raw.data(), big.data(), (int)big.size() - 1);
    latin1_to_utf16(text.data(), units.data(), (int)size);

    // The comparisons: split the input in two strings; they must agree with
    // themselves and be antisymmetric.
    size_t half = size / 2;
    std::vector<char> a(data, data + half), b(data + half, data + size);
    a.push_back(0);
    b.push_back(0);
    if (utf8_compare(a.data(), a.data()) != 0) __builtin_trap();
    if (sign(utf8_compare(a.data(), b.data())) != -sign(utf8_compare(b.data(), a.data()))) __builtin_trap();
    size_t shorter = strlen(a.data()) < strlen(b.data()) ? strlen(a.data()) : strlen(b.data());
    for (int k = 0; k <= (int)shorter + 1; k += 1 + (int)shorter / 8)
        if (sign(utf8_compare_n(a.data(), b.data(), k)) != -sign(utf8_compare_n(b.data(), a.data(), k)))
            __builtin_trap();
    if (sign(ascii_casecmp(a.data(), b.data())) != -sign(ascii_casecmp(b.data(), a.data()))) __builtin_trap();
    if (half <= b.size()) ascii_casecmp_n(a.data(), b.data(), (int)half);
    return 0;
}
