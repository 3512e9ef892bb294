// Decodes arbitrary bytes as JSON; whatever decodes must read back through
// every getter and write out as text that decodes to the same text again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/json_io.h"

namespace {

void walk(json_io& json, uint16 node, unsigned depth)
{
    if (depth > JSON_MAX_DEPTH + 1) __builtin_trap();
    uint8 type, flags;
    const char *name, *value;
    // The call comes before the comparison, so the walk can start at JSON_ID_NONE, which is both
    // the root and the end mark.
    for (uint16 i = node; (i = json.get_next(node, i, &type, &flags, &name, &value)) != JSON_ID_NONE;) {
        if (type != JSON_TYPE_VALUE) {
            walk(json, i, depth + 1);
            continue;
        }
        bool present;
        // Each getter is tried on each plain value whatever its kind, so mismatched reads are
        // covered too.
        json.get_int(node, name, &present);
        json.get_unsigned(node, name, &present);
        json.get_ulong64(node, name, &present);
        json.get_bool(node, name, &present);
        json.get_string(node, name, &present);
        json.get_object(node, name);
        json.get_array(node, name);
    }
    uint16 cursor = node;
    while (json.get_next_object(node, &cursor) != JSON_ID_NONE) {
    }
    cursor = node;
    bool present = true;
    // A null string with present still set does not end the loop; the guard stops a cursor that
    // makes no progress.
    for (int guard = 0; guard < 4000 && (json.get_next_string(node, &cursor, &present) || present); guard++) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256 * 1024) return 0;
    std::vector<char> text(data, data + size);
    text.push_back(0);
    static json_io json(nullptr);
    json = json_io(text.data());
    if (!json.decode()) return 0;
    walk(json, JSON_ID_NONE, 0);
    if (!json.node_count()) return 0;

    // Escaping makes a byte at most six.
    std::vector<char> out(size * 6 + 16);
    // encode_item() is given no size, so the room must be there beforehand: ten input bytes get
    // 76.
    char* cursor = out.data();
    json.encode_item(0, &cursor);
    size_t len = (size_t)(cursor - out.data());
    if (len > out.size()) __builtin_trap();
    std::vector<char> again(out.data(), cursor);
    again.push_back(0);

    static json_io second(nullptr);
    second = json_io(again.data());
    if (!second.decode()) __builtin_trap();
    std::vector<char> out2(len * 6 + 16);
    char* c2 = out2.data();
    second.encode_item(0, &c2);
    // The two outputs are compared, not output and input, since the first pass may change spacing
    // or escapes. From then on the text must stay the same.
    if ((size_t)(c2 - out2.data()) != len || memcmp(out2.data(), out.data(), len) != 0) __builtin_trap();
    return 0;
}
