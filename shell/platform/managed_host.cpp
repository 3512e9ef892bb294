/*
 * Reads an optional host name from the managed-configuration JSON file named after the bundle
 * identifier; every failure, from an absent file to an ill-formed name, returns false before the
 * caller's string is touched.
 */
#include "shell/platform/managed_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bridge/platform/ios_system.h"
#include "runtime/json_io.h"

namespace {

const char* const MANAGED_KEY = "com.apple.configuration.managed";
const char* const HOST_KEY = "configurationServiceHost";
constexpr size_t MAX_FILE = 256 * 1024;

// A host name and nothing else: no path, port, user or blank may ride along
// into the link prefix it makes.
bool plain_host(const char* s)
{
    // 253 characters is the DNS limit for a full name. "a:80" fails below at the colon, a
    // non-ASCII letter at its first byte.
    if (!*s || strlen(s) > 253) return false;
    for (const char* p = s; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '.'))
            return false;
    return true;
}

}  // namespace

bool ios_managed_config_host(std::string* host)
{
    const char* env = getenv("ORDALIS_MANAGED_DIR");
    std::string path = std::string(env && *env ? env : "/etc/ordalis/managed") + "/" + IOS_BUNDLE_IDENTIFIER + ".json";
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) return false;
    std::vector<char> text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && text.size() <= MAX_FILE) text.insert(text.end(), buf, buf + n);
    fclose(f);
    // Reading stops once the limit is passed, so a huge file is not loaded whole: 262144 bytes are
    // accepted, 262145 refused.
    if (text.empty() || text.size() > MAX_FILE) return false;
    // json_io is given no length, so the text has to end in a zero.
    text.push_back(0);
    json_io j(text.data());
    if (!j.decode()) return false;
    uint16 root = j.get_object(JSON_ID_NONE, nullptr);
    if (root == JSON_ID_NONE) return false;
    uint16 managed = j.get_object(root, MANAGED_KEY);
    if (managed == JSON_ID_NONE) return false;
    const char* value = j.get_string(managed, HOST_KEY);
    if (!value || !plain_host(value)) return false;
    *host = value;
    return true;
}
