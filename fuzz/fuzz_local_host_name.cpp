// The host name the local addresses are written with, over arbitrary bytes:
// a name taken comes back in one form that is taken again as itself, fits
// what a browser resolves with the run's label in front, and a name refused
// says why.

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/start_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    const std::string given((const char*)data, size);
    std::string why;
    const std::string taken = StartCode::LocalHostName(given, &why);
    if (taken.empty()) {
        if (why.empty()) __builtin_trap();
        return 0;
    }
    if (!why.empty()) __builtin_trap();
    for (char c : taken)
        if (c >= 'A' && c <= 'Z') __builtin_trap();
    if (taken.back() == '.' || taken.size() > StartCode::MAX_NAME) __builtin_trap();
    std::string again = StartCode::LocalHostName(taken, &why);
    if (again != taken || !why.empty()) __builtin_trap();
    return 0;
}
