// Base64 decoding of arbitrary text into buffers of every size must stay
// inside outSize, terminate its output, and undo the encoder exactly.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/encoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16) return 0;

    // The first byte picks the output size; the rest is the text.
    const int outSize = int(data[0]) - 8;
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    std::vector<uint8_t> out(outSize > 0 ? size_t(outSize) : 1);
    const int n = base64_decode(text.data(), outSize > 0 ? out.data() : nullptr, outSize);
    if (outSize < 1) {
        if (n != 0) abort();
    } else {
        if (n < 0 || n > outSize - 1 || out[size_t(n)] != 0) abort();
    }

    // Encoding the raw input and decoding it again gives it back.
    std::vector<char> encoded(4 * ((size + 2) / 3) + 1);
    const int length = base64_encode(data, encoded.data(), int(size));
    if (length < 0 || size_t(length) != strlen(encoded.data())) abort();
    std::vector<uint8_t> decoded(size + 1);
    const int back = base64_decode(encoded.data(), decoded.data(), int(decoded.size()));
    if (size_t(back) != size || memcmp(decoded.data(), data, size) != 0) abort();
    return 0;
}
