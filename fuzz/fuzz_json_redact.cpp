// The hexdump's blanking of secret JSON values on any bytes: it reads and
// writes only inside the piece, changes bytes only to '*', and leaves the
// length as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/debug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the input's bytes, so that a read past them is seen.
    std::vector<uint8_t> bytes(data, data + size);
    debug_redact_json_secrets(bytes.data(), bytes.size());
    for (size_t i = 0; i < size; i++)
        if (bytes[i] != data[i] && bytes[i] != '*') abort();
    return 0;
}
