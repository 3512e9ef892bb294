/*
 * Answers questions about the device and reads managed preferences from one JSON file per domain.
 * For the server, ios_managed_server tries the managed dictionary in the domain file, then the
 * shell's user defaults, and last a plain top-level "server" string. A source that exists but
 * lacks the key ends the search instead of passing it on. The file is read anew on each lookup, so
 * an edit takes effect with the next call.
 */
#include "bridge/platform/ios_system.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <vector>

#include "bridge/platform/ios_shell_hooks.h"
#include "deviceio/platform/ios_shell.h"
#include "runtime/json_io.h"

// Also the domain whose file ios_managed_server reads, so changing it moves that file too.
const char* const IOS_BUNDLE_IDENTIFIER = "com.velmora.clientios";

namespace {

const char* const MANAGED_KEY = "com.apple.configuration.managed";
const char* const MANAGED_DEFAULT_DIR = "/etc/ordalis/managed";
constexpr size_t MANAGED_MAX_FILE = 256 * 1024;

// Type ids the lookup logs: what a preference value is.
enum : unsigned { TYPE_NONE = 0, TYPE_STRING = 1, TYPE_NUMBER = 2, TYPE_ARRAY = 3, TYPE_DICTIONARY = 4 };

const char* const DEVICES[][2] = {
    {"iPhone1,1", "iPhone 1G"},          {"iPhone1,2", "iPhone 3G"},
    {"iPhone2,1", "iPhone 3GS"},         {"iPhone3,1", "iPhone 4 (GSM)"},
    {"iPhone3,3", "iPhone 4 (CDMA)"},    {"iPhone4,1", "iPhone 4S"},
    {"iPhone5,1", "iPhone 5 (GSM)"},     {"iPhone5,2", "iPhone 5 (GSM+CDMA)"},
    {"iPhone5,3", "iPhone 5c (GSM)"},    {"iPhone5,4", "iPhone 5c (GSM+CDMA)"},
    {"iPhone6,1", "iPhone 5s (GSM)"},    {"iPhone6,2", "iPhone 5s (GSM+CDMA)"},
    {"iPhone7,1", "iPhone 6 (GSM)"},     {"iPhone7,2", "iPhone 6 (GSM+CDMA)"},
    {"iPhone8,1", "iPhone 6+ (GSM)"},    {"iPhone8,2", "iPhone 6+ (Global)"},
    {"iPod1,1", "iPod Touch 1G"},        {"iPod2,1", "iPod Touch 2G"},
    {"iPod3,1", "iPod Touch 3G"},        {"iPod4,1", "iPod Touch 4G"},
    {"iPod5,1", "iPod Touch 5G"},        {"iPad1,1", "iPad"},
    {"iPad2,1", "iPad 2 (WiFi)"},        {"iPad2,2", "iPad 2 (GSM)"},
    {"iPad2,3", "iPad 2 (CDMA)"},        {"iPad2,4", "iPad 2 (WiFi)"},
    {"iPad2,5", "iPad Mini (WiFi)"},     {"iPad2,6", "iPad Mini (GSM)"},
    {"iPad2,7", "iPad Mini (GSM+CDMA)"}, {"iPad3,1", "iPad 3 (WiFi)"},
    {"iPad3,2", "iPad 3 (GSM+CDMA)"},    {"iPad3,3", "iPad 3 (GSM)"},
    {"iPad3,4", "iPad 4 (WiFi)"},        {"iPad3,5", "iPad 4 (GSM)"},
    {"iPad3,6", "iPad 4 (GSM+CDMA)"},    {"iPad4,1", "iPad Air (WiFi)"},
    {"iPad4,2", "iPad Air (GSM)"},       {"iPad4,4", "iPad Mini Retina (WiFi)"},
    {"iPad4,5", "iPad Mini Retina (GSM)"}, {"i386", "Simulator"},
    {"x86_64", "Simulator"},
};

std::string managed_dir()
{
    const char* env = getenv("ORDALIS_MANAGED_DIR");
    // A variable set to the empty string counts as unset.
    return env && *env ? env : MANAGED_DEFAULT_DIR;
}

// The domain's file; empty when missing, unreadable or too large.
std::vector<char> read_domain(const char* domain)
{
    std::vector<char> text;
    // A domain is a reverse-DNS name; anything that could leave the folder is refused.
    if (!domain || !*domain || strchr(domain, '/') || strstr(domain, "..")) return text;
    std::string path = managed_dir() + "/" + domain + ".json";
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && text.size() <= MANAGED_MAX_FILE) text.insert(text.end(), buf, buf + n);
    fclose(f);
    // The loop stops only once the limit is passed, so an oversized file is noticed here and
    // refused whole, not cut short. A file of exactly 262144 bytes still passes.
    if (text.size() > MANAGED_MAX_FILE) text.clear();
    else text.push_back(0);
    // An empty file comes back as a single zero byte, so an empty vector means that there was no
    // usable file.
    return text;
}

// Finds member key of the top object: its type and (for a string) value.
unsigned member(json_io& json, const char* key, uint16* node, const char** value)
{
    uint16 root = json.get_object(JSON_ID_NONE, nullptr);
    if (root == JSON_ID_NONE) return TYPE_NONE;
    uint8 type, flags;
    const char* name;
    const char* v;
    for (uint16 i = json.get_next(root, root, &type, &flags, &name, &v); i != JSON_ID_NONE;
         i = json.get_next(root, i, &type, &flags, &name, &v)) {
        // With a repeated key the first match wins; node and value stay untouched when none
        // matches.
        if (!name || strcmp(name, key) != 0) continue;
        if (node) *node = i;
        if (value) *value = v;
        if (type == JSON_TYPE_OBJECT) return TYPE_DICTIONARY;
        if (type == JSON_TYPE_ARRAY) return TYPE_ARRAY;
        // An unquoted scalar counts as a number, and so do true, false and null.
        return flags & JSON_FLAG_QUOTED ? TYPE_STRING : TYPE_NUMBER;
    }
    return TYPE_NONE;
}

}  // namespace

std::string ios_sysctl_machine()
{
    struct utsname u;
    return uname(&u) == 0 ? u.machine : "unknown";
}

std::string ios_sysctl_model()
{
    return ios_sysctl_machine();
}

int ios_sysctl_cpu_count()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the number is unknown; callers still get at least 1.
    return n > 0 ? int(n) : 1;
}

std::string ios_sysctl_architecture()
{
    return ios_sysctl_machine();
}

bool ios_sysctl_neon()
{
#if defined(__aarch64__) || defined(__ARM_NEON)
    return true;
#else
    return false;
#endif
}

const char* ios_device_name(const char* machine)
{
    // Whole identifiers are compared: "x86_64" gives "Simulator", while null or a model not listed
    // gives "unknown".
    for (const auto& d : DEVICES)
        if (machine && strcmp(machine, d[0]) == 0) return d[1];
    return "unknown";
}

bool ios_managed_value(const char* domain, const char* key, std::string* json)
{
    std::vector<char> text = read_domain(domain);
    if (text.empty()) return false;
    json_io j(text.data());
    if (!j.decode()) return false;
    const char* v = nullptr;
    unsigned type = member(j, key, nullptr, &v);
    if (type == TYPE_NONE) return false;
    // A member without text of its own still counts as found, with an empty string as its value.
    if (json) *json = v ? v : "";
    return true;
}

bool ios_managed_server(std::string* server)
{
    // The preference stores this platform has are one: the current user's,
    // any user's and the application's values all come from the domain file.
    static const char* const STEPS[] = {"CFPreferencesCopyValue CurrentUser %p %u %u",
                                        "CFPreferencesCopyValue AnyUser %p %u %u",
                                        "CFPreferencesCopyAppValue %p %u %u"};
    std::vector<char> text = read_domain(IOS_BUNDLE_IDENTIFIER);
    json_io j(text.empty() ? nullptr : text.data());
    // The test for an empty text comes first, so decode does not run on the null buffer.
    bool parsed = !text.empty() && j.decode();
    uint16 node = JSON_ID_NONE;
    unsigned type = TYPE_NONE;
    // Each step asks the same parsed file, so they differ only in the log: a key that is found
    // leaves one line, a missing one leaves three. The format strings must all take a pointer and
    // two unsigned values.
    for (const char* step : STEPS) {
        type = parsed ? member(j, MANAGED_KEY, &node, nullptr) : TYPE_NONE;
        ios_log(step, type ? static_cast<void*>(&node) : nullptr, type, unsigned(TYPE_DICTIONARY));
        // TYPE_NONE is 0, so a value of any type ends the steps, even one that is no dictionary.
        if (type) break;
    }
    if (type == TYPE_DICTIONARY) {
        bool present = false;
        const char* s = j.get_string(node, "server", &present);
        if (!s) {
            ios_log("CFPreferencesCopyValue no key 'server'");
            return false;
        }
        *server = s;
        return true;
    }
    // The managed key exists but is no dictionary: the user defaults and the plain "server" member
    // are not tried.
    if (type) return false;
    std::map<std::string, std::string> defaults;
    if (ios_user_defaults_dictionary(MANAGED_KEY, &defaults)) {
        auto it = defaults.find("server");
        if (it == defaults.end()) {
            ios_log("UserDefaultsCopyDictionaryForKey no key 'server'");
            return false;
        }
        *server = it->second;
        return true;
    }
    const char* v = nullptr;
    unsigned t = parsed ? member(j, "server", nullptr, &v) : TYPE_NONE;
    ios_log("CFPreferencesCopyAppValue server %p %u %u", t ? static_cast<const void*>(v) : nullptr, t,
            unsigned(TYPE_STRING));
    // Only a quoted, non-empty string is accepted; a bare 5 is found and logged, yet refused.
    if (t != TYPE_STRING || !v || !*v) return false;
    *server = v;
    return true;
}
