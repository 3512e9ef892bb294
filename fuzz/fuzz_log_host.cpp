// The log's own hosts by the Host field, over arbitrary bytes: nothing is
// read past the field, and below a run's host only a label the program
// drew passes; any digit of one changed passes no more. The same of the
// marked addresses of the log by the request's path: only a mark drawn
// passes, with or without a query, and no label of a host stands for one.

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/client_plugin.h"
#include "client/start_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    // The field as the web server hands it: up to the first NUL.
    const std::string field = std::string((const char*)data, size).c_str();
    Client::IsDrawnLogHost(field.c_str());
    Client::LogPathMark(field.c_str());
    const std::string mark = Client::DrawLogPathMark();
    if (Client::LogPathMark(("/log/" + mark).c_str()) != mark) __builtin_trap();
    if (Client::LogPathMark(("/log/" + mark + "?" + field).c_str()) != mark) __builtin_trap();
    if (!field.empty() && field[0] != '?' && !Client::LogPathMark(("/log/" + mark + field).c_str()).empty())
        __builtin_trap();
    for (size_t i = 0; i < mark.size(); i++) {
        std::string changed = "/log/" + mark;
        changed[5 + i] = changed[5 + i] == '0' ? '1' : '0';
        if (!Client::LogPathMark(changed.c_str()).empty()) __builtin_trap();
    }
    if (!Client::LogPathMark(("/log/" + Client::DrawLogHostLabel().substr(3)).c_str()).empty()) __builtin_trap();
    // The field as the name a drawn label is below.
    const std::string label = Client::DrawLogHostLabel();
    const std::string name = label + "." + field;
    const bool below = StartCode::IsRunHost(field);
    if (Client::IsDrawnLogHost(name.c_str()) != below) __builtin_trap();
    if (!below) return 0;
    for (size_t i = 3; i < label.size(); i++) {
        std::string changed = name;
        changed[i] = changed[i] == '0' ? '1' : '0';
        if (Client::IsDrawnLogHost(changed.c_str())) __builtin_trap();
    }
    return 0;
}
