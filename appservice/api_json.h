// Composition helpers shared by the API relay and its clients: a json_io
// document written into a buffer large enough for any document the
// protocol carries (escapes included), and a node of a read document
// written back as JSON text.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "runtime/json_io.h"

// Any text written from a document of at most 65535 bytes of input, each
// byte escaped to at most six.
constexpr size_t API_JSON_SCRATCH = 6 * 65536 + 8192;

inline std::unique_ptr<char[]> ApiJsonScratch()
{
    return std::unique_ptr<char[]>(new char[API_JSON_SCRATCH]);
}

// Room for a message whose string members total stringBytes (each byte
// escaped to at most six) besides rawBytes of JSON written unchanged.
inline std::unique_ptr<char[]> ApiJsonBuffer(size_t stringBytes, size_t rawBytes)
{
    return std::unique_ptr<char[]>(new char[stringBytes * 6 + rawBytes + 1024]);
}

// The total length of the texts (none counts 0).
inline size_t ApiJsonLengths(std::initializer_list<const char*> texts)
{
    size_t n = 0;
    for (const char* t : texts) n += t ? strlen(t) : 0;
    return n;
}

// The node with its subtree as JSON text.
inline std::string ApiJsonNodeText(json_io* json, uint16 node)
{
    std::unique_ptr<char[]> out = ApiJsonScratch();
    char* cursor = out.get();
    json->encode_item(node, &cursor);
    return std::string(out.get(), (size_t)(cursor - out.get()));
}
