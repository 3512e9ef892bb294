// Splits arbitrary text as a URL and composes every selection of parts,
// checking that compositions stay inside their buffers and ranges inside the
// text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "network/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the parser takes NUL-terminated text
    UrlParser url;
    if (!url.Parse(text.c_str())) return 0;
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    for (const UrlRange* r : {&url.scheme, &url.slashes, &url.user, &url.password, &url.ipLiteral, &url.hostName,
                              &url.port, &url.path, &url.file, &url.fragment, &url.query, &url.params}) {
        if (!r->Present()) continue;
        if (r->begin < begin || r->end > end || r->end < r->begin) __builtin_trap();
    }
    char out[64];
    unsigned bits = size ? data[0] | (size > 1 ? data[1] << 8 : 0) : 0x7FF;
    for (unsigned b : {bits & 0xFFFu, 0x7C0u, 0x03Fu, 0x7FFu}) {
        for (size_t n : {size_t(1), size_t(7), sizeof out}) {
            char* nul = url.Compose(out, n, b);
            if (nul < out || nul >= out + n || *nul != '\0' || std::strlen(out) != size_t(nul - out)) __builtin_trap();
        }
    }
    return 0;
}
