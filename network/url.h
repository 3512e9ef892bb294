// URL splitting without copies, and composition of chosen parts.
#pragma once

#include <cstddef>

// One component of a parsed URL: a range inside the caller's text. An absent
// component has both pointers null; a present but empty one has begin == end.
struct UrlRange {
    const char* begin = nullptr;
    const char* end = nullptr;

    bool Present() const { return begin != nullptr; }
    size_t Length() const { return begin ? static_cast<size_t>(end - begin) : 0; }
    void Clear() { begin = end = nullptr; }
};

// Selection bits of UrlParser::Compose.
enum : unsigned {
    URL_SCHEME = 0x001,
    URL_SLASHES = 0x002,
    URL_USER = 0x004,
    URL_PASSWORD = 0x008,
    URL_HOST = 0x010,
    URL_PORT = 0x020,
    URL_PATH = 0x040,
    URL_FILE = 0x080,
    URL_FRAGMENT = 0x100,
    URL_QUERY = 0x200,
    URL_PARAMS = 0x400,
    // What an HTTP request line carries: everything from the path on.
    URL_REQUEST_RESOURCE = 0x7C0,
};

class UrlParser {
public:
    UrlParser();

    // Splits text into the ranges below. False for a null or empty text (the
    // ranges keep their old values) and for a text whose first ':' is its
    // last character (all ranges absent). The text must outlive the ranges.
    bool Parse(const char* text);

    // Writes the selected parts into out (at most size - 1 characters, always
    // NUL-terminated; size must be at least 1) and returns the position of the
    // terminating NUL. A selection that holds the path or the file is a
    // request target: the fragment is never written and neither the file nor
    // the query runs into it, and the params are not repeated (the file
    // already holds them).
    char* Compose(char* out, size_t size, unsigned bits) const;

    // The host as given: the IP literal when there is one, else the host name.
    const UrlRange& Host() const { return ipLiteral.Present() ? ipLiteral : hostName; }

    // The ranges overlap on purpose: file includes ";params", params reach up
    // to the fragment and the query includes the fragment.
    UrlRange scheme;
    UrlRange slashes;   // "/" or "//" after the scheme's ':'
    UrlRange user;
    UrlRange password;
    UrlRange ipLiteral; // with the brackets of an IPv6 address
    UrlRange hostName;
    UrlRange port;
    UrlRange path;      // from the start of the path to its last '/' inclusive
    UrlRange file;      // after the last '/' up to the query or fragment
    UrlRange fragment;
    UrlRange query;
    UrlRange params;

private:
    void ClearAll();
};
