// The checks a request target goes through before anything of it reaches a
// path or a request line: the input is split into a host segment and a key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "appservice/appproxy/appproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string in((const char*)data, size);
    size_t cut = in.find('/');
    std::string segment = in.substr(0, cut);
    std::string host, port;
    bool literal = false;
    if (appproxy::CheckOriginHost(segment, &host, &port, &literal)) {
        for (char ch : host)
            if ((unsigned char)ch < 0x21 || ch == '/' || ch == '\\' || ch == '@') __builtin_trap();
        if (!port.empty() && (port.size() > 5 || strspn(port.c_str(), "0123456789") != port.size())) __builtin_trap();
    }
    std::string key = "appproxy/ext/" + in;
    if (appproxy::CheckKey(key, "appproxy/ext/")) {
        if (key.find("/../") != std::string::npos || key.find("//") != std::string::npos ||
            key.find('\\') != std::string::npos || key.find('\0') != std::string::npos)
            __builtin_trap();
        if (key.size() >= 3 && key.compare(key.size() - 3, 3, "/..") == 0) __builtin_trap();
    }
    if (appproxy::CheckVariantName(in) && (in.find('/') != std::string::npos || in[0] == '.')) __builtin_trap();
    appproxy::ExtensionOfType(in.c_str());
    appproxy::TypeOfName(in.c_str());
    return 0;
}
