// Feeds arbitrary texts, byte strings, widths, precisions and buffer sizes to
// the formatter's text and dump conversions; the output buffer is allocated
// to its exact size so that any write past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/formatter.h"
#include "runtime/ipaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    int bufSize = data[0] % 96;
    int width = data[1] % 80;
    int prec = (int)(data[2] % 40) - 4;  // negative: none
    uint8_t which = data[3];
    data += 4;
    size -= 4;

    std::string text((const char*)data, size);  // NUL-terminated copy
    std::vector<uint16> wide(size / 2 + 1, 0);
    for (size_t i = 0; i + 1 < size; i += 2) wide[i / 2] = (uint16)(data[i] | (data[i + 1] << 8));
    // Dump conversions read exactly their byte count: keep it within the input.
    std::vector<uint8> bytes(data, data + size);
    bytes.resize(80, 0);
    int hexPrec = prec < 0 ? 0 : (prec > (int)size ? (int)size : prec);
    std::vector<uint8> oid(1 + size);
    oid[0] = (uint8)(size > 255 ? 255 : size);
    memcpy(oid.data() + 1, data, size);
    IPaddr addr = IPaddr::Zero();
    memcpy(addr.b, data, size < 16 ? size : 16);

    char* out = (char*)malloc(bufSize ? (size_t)bufSize : 1);
    switch (which % 9) {
    case 0: string_snprintf(out, bufSize, "<%*.*E>", width, prec, text.c_str()); break;
    case 1: string_snprintf(out, bufSize, "<%*.*e>", width, prec, text.c_str()); break;
    case 2: string_snprintf(out, bufSize, "<%*.*S>", width, prec, wide.data()); break;
    case 3: string_snprintf(out, bufSize, "<%*.*U>", width, prec, wide.data()); break;
    case 4: string_snprintf(out, bufSize, "<%*.*H>", width, hexPrec, bytes.data()); break;
    case 5: string_snprintf(out, bufSize, "<%#*.*H>", width, hexPrec, bytes.data()); break;
    case 6: string_snprintf(out, bufSize, "<%o>", oid.data()); break;
    case 7: string_snprintf(out, bufSize, "<%#*.*a|%-*.*s>", width, prec, &addr, width, prec, text.c_str()); break;
    case 8:
        // The text as a format with integer conversions only, and no more
        // of them than there are arguments.
        int conversions = 0;
        for (char& c : text) {
            if (c == '%' && ++conversions > 16) c = 'x';
            if (!strchr("iuxXct%-+ #0123456789.hl", c) && (unsigned char)c >= 0x20) c = 'x';
        }
        string_snprintf(out, bufSize, text.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
        break;
    }
    free(out);
    return 0;
}
