// The shell's JSON reader on any UTF-16 text: decode, a few queries, encode
// what was read, and decode that again: it must read as the same document
// (names aside that hold a quote or a backslash: names are not escaped).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/shell_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string text(size / 2, u'\0');
    for (size_t i = 0; i < text.size(); i++) text[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
    JsonIo j;
    bool ok = j.decode(text);
    uint16_t root = j.get_first(JsonIo::ANY, JsonIo::NONE);
    for (uint16_t i = j.get_first(JsonIo::ANY, root); i != JsonIo::NONE; i = j.get_next(JsonIo::ANY, root, i)) {
        j.get_value(root, JsonIo::FLAG_STRING, j.name_of(i));
        j.get_first(JsonIo::ANY, i);
    }
    j.get_string(root, std::u16string_view(u"mt"));
    std::u16string out;
    j.encode(out);
    if (!ok) return 0;
    // Names are written as they are: one with a quote or a backslash (only
    // an escape in the input makes one) does not read back.
    for (unsigned i = 0; i < j.index; i++) {
        JsonText name = j.name_of(uint16_t(i));
        if (name && name->find_first_of(u"\"\\") != std::u16string_view::npos) return 0;
    }
    JsonIo again;
    if (!again.decode(out)) abort();
    std::u16string out2;
    again.encode(out2);
    if (out2 != out) abort();
    return 0;
}
