// The sweep's drop of the cookies a request carried, over arbitrary bytes
// as the "Cookie" field and the host: each value is one header value that
// names one cookie as it came (nothing a field or an attribute could be
// read into), and the whole stays within its bound.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "client/start_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 70000) return 0;
    // The host first, up to a NUL; the rest is the field.
    const char* text = (const char*)data;
    size_t hostLength = strnlen(text, size);
    const std::string host(text, hostLength);
    const std::string cookies = hostLength < size ? std::string(text + hostLength + 1, size - hostLength - 1)
                                                  : std::string();
    const std::string field = cookies.c_str();
    size_t bytes = 0;
    for (const std::string& e : StartCode::CookieExpiries(field.c_str(), host, "/client/sweep")) {
        bytes += e.size();
        size_t eq = e.find('=');
        if (eq == 0 || eq == std::string::npos) __builtin_trap();
        for (char c : e)
            if ((unsigned char)c < ' ' || (unsigned char)c == 127) __builtin_trap();
        const std::string name = e.substr(0, eq);
        if (name.find(';') != std::string::npos || name.front() == ' ' || name.back() == ' ') __builtin_trap();
        if (field.find(name) == std::string::npos) __builtin_trap();
        if (e.compare(eq, 12, "=; Max-Age=0") != 0) __builtin_trap();
    }
    if (bytes > StartCode::MAX_EXPIRY_BYTES) __builtin_trap();
    return 0;
}
