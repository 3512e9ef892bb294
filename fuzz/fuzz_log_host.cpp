// The log's own hosts by the Host field, over arbitrary bytes: nothing is
// read past the field, and below a run's host only a label the program
// drew passes; any digit of one changed passes no more.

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
