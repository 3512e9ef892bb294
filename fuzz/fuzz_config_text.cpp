// A configuration file as a person may write it: any bytes, through the
// byte-order-mark reading and the description of what is wrong with it.
//
// Input: the bytes of the file.
//
// Checked: a text the description finds no fault in is one the program's
// own JSON parser reads (up to its limit of names and values); a fault is
// always said with its line and column, on a line and column the text has.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/config_text.h"
#include "runtime/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string why;
    if (!ConfigTextToUtf8(&text, &why)) {
        if (why.empty()) abort();
        return 0;
    }
    std::string problem = ConfigTextProblem(text, JSON_MAX_DEPTH);
    if (!problem.empty()) {
        unsigned long line = 0, column = 0;
        if (sscanf(problem.c_str(), "line %lu, column %lu: ", &line, &column) != 2) abort();
        size_t lines = 1;
        for (char c : text) lines += c == '\n';
        if (line < 1 || line > lines || column < 1 || column > text.size() + 1) abort();
        return 0;
    }
    // A zero byte is always a fault: the parser would read up to it only.
    if (memchr(text.data(), 0, text.size())) abort();
    std::string buffer = text;
    json_io json(&buffer[0]);
    if (!json.decode()) {
        // Only its limit of nodes may keep it from a document without a fault.
        unsigned marks = 0;
        for (char c : text) marks += c == ',' || c == '{' || c == '[' || c == ':';
        if (marks < JSON_MAX_NODES / 2) abort();
    }
    return 0;
}
