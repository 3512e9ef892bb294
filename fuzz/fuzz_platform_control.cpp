// Lines of the control socket as a local client sends them: the parser must
// never read outside the line, whatever the bytes, escapes or nesting, and a
// push's payload it passes on must itself be one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/platform/control_socket.h"
#include "runtime/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    ControlMessage m;
    std::string reason;
    if (ParseControlLine(text, size, &m, &reason) == ControlParse::Ok && m.type == ControlType::Push) {
        std::string payload = m.payload;
        json_io json(&payload[0]);
        if (!json.decode() || json.get_object(JSON_ID_NONE, nullptr) == JSON_ID_NONE) abort();
    }
    return 0;
}
