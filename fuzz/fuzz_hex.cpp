// Hex decoding of arbitrary text into buffers of every size stays inside the
// buffer and undoes the encoder exactly.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16) return 0;

    // The first byte picks the output size and the zero-fill flag.
    const int outSize = data[0] >> 1;
    const int zeroFill = data[0] & 1;
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    // Guard bytes behind the buffer show a write past it even without ASan.
    std::vector<uint8_t> out(size_t(outSize) + 4, 0xa5);
    const char* end = nullptr;
    const int n = hex_decode_end(text.data(), &end, out.data(), outSize, zeroFill);
    if (n < 0 || n > outSize) abort();
    if (end < text.data() || end > text.data() + text.size() - 1) abort();
    for (size_t i = size_t(outSize); i < out.size(); i++)
        if (out[i] != 0xa5) abort();

    std::vector<char> encoded(2 * (size - 1) + 1);
    hex_encode(data + 1, int(size - 1), encoded.data());
    if (strlen(encoded.data()) != 2 * (size - 1)) abort();
    std::vector<uint8_t> back(size);
    if (hex_decode(encoded.data(), back.data(), int(size - 1), 0) != int(size - 1)) abort();
    if (memcmp(back.data(), data + 1, size - 1) != 0) abort();
    return 0;
}
