// The app proxy's state document: any bytes parse without harm, and what is
// read composes again within the limits.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "appservice/appproxy/appproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::set<std::string> m, r, c;
    if (!appproxy::ParseState((const char*)data, size, &m, &r, &c)) return 0;
    unsigned dropped = 0;
    std::string doc = appproxy::ComposeState(m, r, c, &dropped);
    if (doc.size() > 60000) __builtin_trap();
    std::set<std::string> m2, r2, c2;
    if (!appproxy::ParseState(doc.data(), doc.size(), &m2, &r2, &c2)) __builtin_trap();
    return 0;
}
