// URL decoding of arbitrary text stays inside the destination, always
// terminates it, and undoes the encoder.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16) return 0;

    const int dstSize = int(data[0]) + 1;
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    std::vector<char> dst(size_t(dstSize) + 4, 'Z');
    const int n = url_decode(text.data(), dst.data(), dstSize);
    if (n < 0 || n > dstSize - 1 || dst[size_t(n)] != 0) abort();
    for (size_t i = size_t(dstSize); i < dst.size(); i++)
        if (dst[i] != 'Z') abort();

    // In place never grows the text.
    std::vector<char> copy(text);
    const int m = url_decode_in_place(copy.data());
    if (m < 0 || size_t(m) > strlen(text.data()) || copy[size_t(m)] != 0) abort();

    // Encoding a NUL-free text and decoding it gives it back.
    std::string plain(text.data());
    std::vector<char> encoded(3 * plain.size() + 1);
    const int e = url_encode(plain.c_str(), encoded.data(), int(encoded.size()));
    if (e < 0) abort();
    // The size bounds the input read as well, so give room for all of it.
    std::vector<char> back(encoded.size() + 1);
    const int b = url_decode(encoded.data(), back.data(), int(back.size()));
    if (size_t(b) != plain.size() || memcmp(back.data(), plain.data(), plain.size()) != 0) abort();
    return 0;
}
