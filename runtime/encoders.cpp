/*
 * Turns bytes into base64 text and back, and computes a CRC-32 that can run on over several calls.
 * Both lookup tables are built at compile time, so the functions share only constant data and need
 * no setup call. Encoder and decoder meet in a 24-bit group: four 6-bit values, the first in the
 * highest bits, standing for up to three bytes.
 */
#include "runtime/encoders.h"

#include <array>

namespace {

const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for the alphabet, -1 for everything else.
constexpr std::array<int8, 256> make_base64_values()
{
    std::array<int8, 256> v{};
    for (int i = 0; i < 256; i++) v[i] = -1;
    for (int i = 0; i < 26; i++) {
        v['A' + i] = int8(i);
        v['a' + i] = int8(26 + i);
    }
    for (int i = 0; i < 10; i++) v['0' + i] = int8(52 + i);
    v['+'] = 62;
    v['/'] = 63;
    return v;
}

constexpr std::array<int8, 256> BASE64_VALUES = make_base64_values();

constexpr std::array<uint32, 256> make_crc_table()
{
    std::array<uint32, 256> t{};
    for (uint32 i = 0; i < 256; i++) {
        uint32 c = i;
        // One step per bit, lowest bit first. Index 0x80 is down to 1 after seven shifts, and the
        // eighth makes its entry 0xedb88320.
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32, 256> CRC_TABLE = make_crc_table();

}  // namespace

int base64_encode(const void* data, char* out, int length)
{
    const uint8* p = static_cast<const uint8*>(data);
    char* o = out;
    for (int i = 0; i < length; i += 3) {
        // A short last group leaves its missing bytes zero: the single byte 0x41 gives group
        // 0x410000 and the text "QQ==".
        const int n = length - i < 3 ? length - i : 3;
        uint32 group = uint32(p[i]) << 16;
        if (n > 1) group |= uint32(p[i + 1]) << 8;
        if (n > 2) group |= p[i + 2];
        *o++ = BASE64_ALPHABET[(group >> 18) & 63];
        *o++ = BASE64_ALPHABET[(group >> 12) & 63];
        *o++ = n > 1 ? BASE64_ALPHABET[(group >> 6) & 63] : '=';
        *o++ = n > 2 ? BASE64_ALPHABET[group & 63] : '=';
    }
    *o = 0;
    return int(o - out);
}

int base64_decode(const char* text, void* out, int outSize)
{
    if (outSize < 1) return 0;
    uint8* o = static_cast<uint8*>(out);
    const int room = outSize - 1;
    int count = 0;
    int pad = 0;
    int chars = 0;
    uint32 group = 0;
    uint32 value = 0;
    for (const char* s = text; *s; s++) {
        const uint8 c = uint8(*s);
        if (BASE64_VALUES[c] >= 0) value = uint32(BASE64_VALUES[c]);
        if (c == '=') pad += 8;
        group = (group << 6) | value;
        if (++chars < 4) continue;
        // pad grows by 8 bits per "=", so "QQ==" has pad 16 and yields one byte, 0x41.
        const int bytes = pad == 0 ? 3 : pad == 8 ? 2 : pad == 16 ? 1 : 0;
        if (bytes > room - count) break;
        for (int i = 0; i < bytes; i++) o[count++] = uint8(group >> (16 - 8 * i));
        chars = 0;
        group = 0;
    }
    o[count] = 0;
    return count;
}

uint32 crc32_update(uint32 crc, const void* data, int length)
{
    if (length <= 0) return crc;
    const uint8* p = static_cast<const uint8*>(data);
    // Undoes the final XOR of the previous call, which is what lets a result be passed back in.
    uint32 c = crc ^ 0xffffffffu;
    for (int i = 0; i < length; i++) c = CRC_TABLE[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}
