// Whether a PBX's challenge or a request's credentials name one of the
// program's own realms, over arbitrary bytes as the field's value: the
// reading stays inside the value, names a realm only where a realm
// parameter stands, and a field that opens with a challenge in the
// program's realm is named whatever follows it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "webserver/plugin/http_auth_digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the value's size, so that a read past it is seen.
    std::unique_ptr<char[]> value(new char[size ? size : 1]);
    for (size_t i = 0; i < size; i++) value[i] = (char)data[i];
    const bool named = NamesOwnRealm(value.get(), size);
    if (named) {
        bool realm = false;
        for (size_t i = 0; i + 5 <= size && !realm; i++) realm = !strncasecmp(value.get() + i, "realm", 5);
        if (!realm) __builtin_trap();
    }
    if (IsOwnRealm(value.get(), size) && size < strlen(HTTP_DIGEST_REALM)) __builtin_trap();
    const std::string opened = std::string("Digest realm=\"") + HTTP_DIGEST_REALM + "\", " + std::string(value.get(), size);
    if (!NamesOwnRealm(opened.data(), opened.size())) __builtin_trap();
    return 0;
}
