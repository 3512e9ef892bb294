#include "network/http_cookies.h"

#include <algorithm>
#include <cstring>

std::vector<std::string> HTTPCookieNames(const char* cookies, size_t most)
{
    std::vector<std::string> names;
    if (!cookies) return names;
    for (const char* at = cookies; *at && names.size() < most;) {
        const char* end = strchr(at, ';');
        size_t n = end ? (size_t)(end - at) : strlen(at);
        std::string pair(at, n);
        at += n + (end ? 1 : 0);
        size_t first = pair.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        size_t eq = pair.find('=', first);
        // A value alone (or after an empty name) is the cookie with no
        // name, one at each path: "" names it.
        std::string name = eq == std::string::npos ? std::string() : pair.substr(first, eq - first);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        // Blanks, commas and bytes beyond ASCII inside a name are a
        // browser's name too (it keeps them, and drops such a cookie by an
        // answer naming it); controls are not.
        bool ok = true;
        for (char c : name)
            if ((unsigned char)c < ' ' || (unsigned char)c == 127 || c == ';' || c == '=') ok = false;
        if (ok && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

std::vector<std::string> HTTPCookieExpiries(const std::vector<std::string>& names, const std::string& host,
                                            const std::string& path, size_t maxBytes,
                                            const std::function<bool(const std::string&, const std::string&)>& keep)
{
    std::vector<std::string> out;
    // The paths: each one the request's path lies below, with and without
    // its final slash, and the path itself.
    std::vector<std::string> paths = { "/" };
    std::string p = path.substr(0, path.find_first_of("?#"));
    for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        paths.push_back(p.substr(0, slash));
        paths.push_back(p.substr(0, slash + 1));
    }
    if (p.size() > 1 && p.back() != '/') paths.push_back(p);
    // The domains: none (host-only), and at a name each from the host up
    // to the last label; an IP address has none but itself.
    std::string name = host[0] == '[' ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
    std::vector<std::string> domains = { "" };
    // Only a plain name has domains to name (what else would come here the
    // web server does not serve).
    bool address = name.empty() || name[0] == '[' ||
                   name.find_first_not_of("0123456789.") == std::string::npos ||
                   name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                       std::string::npos;
    for (size_t at = 0; !address;) {
        domains.push_back(name.substr(at));
        size_t dot = name.find('.', at);
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    size_t bytes = 0;
    for (const std::string& cookie : names)
        for (const std::string& domain : domains) {
            bool hostPrefix = !strncmp(cookie.c_str(), "__Host-", 7);
            bool secure = hostPrefix || !strncmp(cookie.c_str(), "__Secure-", 9);
            if (hostPrefix && !domain.empty()) continue;
            for (const std::string& at : paths) {
                if (hostPrefix && at != "/") continue;
                if (keep && domain.empty() && keep(cookie, at)) continue;
                // A value alone with no "=" sets (here drops) the cookie
                // with no name at that path and domain.
                std::string line = (cookie.empty() ? std::string(HTTP_NAMELESS_EXPIRY) : cookie + "=") +
                                   "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=" + at;
                if (!domain.empty()) line += "; Domain=" + domain;
                if (secure) line += "; Secure";
                if (bytes + line.size() > maxBytes) return out;
                bytes += line.size();
                out.push_back(line);
            }
        }
    return out;
}
