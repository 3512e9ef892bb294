// The shell's reference decoder on any bytes and any length, in place: it
// never writes more than it read and never reads past the length or a zero
// byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge/shell_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // The first byte picks the length given: up to the whole input.
    size_t length = size - 1;
    if (data[0] < 64 && length) length = data[0] % (length + 1);
    // Exactly the input's bytes and room for the terminating zero.
    std::vector<char> buf(data + 1, data + size);
    buf.push_back('\0');
    size_t before = strnlen(buf.data(), length);
    int n = IOSXmlIo::xml_to_str(buf.data(), buf.data(), int(length));
    if (n < 0 || size_t(n) > before || buf[size_t(n)] != '\0') abort();
    return 0;
}
