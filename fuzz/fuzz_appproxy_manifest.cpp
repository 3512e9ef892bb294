// A start page's manifest block: any bytes parse without harm, and every
// file name that passes the check stays below the manifest's directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "appservice/appproxy/appproxy.h"

// Parses the raw input once, then joins each name that CheckManifestName accepts to a fixed base
// and traps if the resulting key breaks a path rule. Refused names are skipped, along with their
// header texts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<appproxy::ManifestEntry> files;
    appproxy::ManifestBlock r = appproxy::ParseManifestBlock((const char*)data, size, &files);
    // Only MARKER_BLOCK may come with entries.
    if (r != appproxy::MARKER_BLOCK && !files.empty()) __builtin_trap();
    const std::string prefix = "appproxy/ext/";
    const std::string base = prefix + "pbx:443/app/123/";
    for (const appproxy::ManifestEntry& e : files) {
        if (e.name.empty()) __builtin_trap();
        if (!appproxy::CheckManifestName(prefix, base, e.name)) continue;
        std::string key = base + e.name;
        // Searching the joined key also catches a bad start of the name: base ends in "/", so
        // "../x" gives "/../" and "/x" gives "//".
        if (key.find("/../") != std::string::npos || key.find("/./") != std::string::npos ||
            key.find("//") != std::string::npos || key.find('\\') != std::string::npos ||
            key.find('\0') != std::string::npos || key.find(' ') != std::string::npos || key.size() > 2000)
            __builtin_trap();
        // A name of just ".." has no slash after it, so the "/../" search misses it.
        if (key.size() >= 3 && key.compare(key.size() - 3, 3, "/..") == 0) __builtin_trap();
        // The results are ignored; these calls only have to survive arbitrary text.
        appproxy::CheckHeaderText(e.encoding);
        appproxy::CheckHeaderText(e.type);
    }
    return 0;
}
