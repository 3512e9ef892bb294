// The checks and tables of the app proxy that need no loop: origin hosts,
// URL keys, variant names, content types and the state document.
#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "appservice/appproxy/appproxy.h"
#include "network/http_parser.h"
#include "runtime/json_io.h"

namespace appproxy {

namespace {

int Hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; an escape without two hex digits fails.
bool Decode(const std::string& in, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int h = Hex(in[i + 1]), l = Hex(in[i + 2]);
        if (h < 0 || l < 0) return false;
        out->push_back((char)(h * 16 + l));
        i += 2;
    }
    return true;
}

bool CheckPort(const std::string& p)
{
    if (p.empty() || p.size() > 5) return false;
    for (char c : p)
        if (!isdigit((unsigned char)c)) return false;
    long v = strtol(p.c_str(), nullptr, 10);
    return v >= 1 && v <= 65535;
}

bool IsV6Text(const std::string& t)
{
    if (t.empty() || t.find(':') == std::string::npos) return false;
    for (char c : t)
        if (!isxdigit((unsigned char)c) && c != ':' && c != '.') return false;
    return true;
}

bool IsV4Text(const std::string& t)
{
    int dots = 0, digits = 0;
    for (char c : t) {
        if (c == '.') {
            if (!digits) return false;
            dots++;
            digits = 0;
        }
        else if (isdigit((unsigned char)c)) {
            if (++digits > 3) return false;
        }
        else return false;
    }
    return dots == 3 && digits > 0;
}

bool IsHostName(const std::string& t)
{
    if (t.empty() || t.size() > 253 || t[0] == '.' || t[0] == '-') return false;
    for (char c : t)
        if (!isalnum((unsigned char)c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

}  // namespace

bool CheckOriginHost(const std::string& segment, std::string* host, std::string* port, bool* literal)
{
    std::string t;
    if (!Decode(segment, &t)) return false;
    host->clear();
    port->clear();
    *literal = false;
    if (!t.empty() && t[0] == '[') {
        size_t close = t.find(']');
        if (close == std::string::npos || !IsV6Text(t.substr(1, close - 1))) return false;
        *host = t.substr(0, close + 1);
        *literal = true;
        if (close + 1 == t.size()) return true;
        if (t[close + 1] != ':' || !CheckPort(t.substr(close + 2))) return false;
        *port = t.substr(close + 2);
        return true;
    }
    size_t colon = t.find(':');
    if (colon != std::string::npos && t.find(':', colon + 1) != std::string::npos) {
        // An IPv6 address without brackets carries no port.
        if (!IsV6Text(t)) return false;
        *host = "[" + t + "]";
        *literal = true;
        return true;
    }
    std::string name = colon == std::string::npos ? t : t.substr(0, colon);
    if (colon != std::string::npos) {
        if (!CheckPort(t.substr(colon + 1))) return false;
        *port = t.substr(colon + 1);
    }
    if (IsV4Text(name)) *literal = true;
    else if (!IsHostName(name)) return false;
    *host = name;
    return true;
}

bool CheckKey(const std::string& key, const std::string& prefix)
{
    if (key.size() > 2000 || key.compare(0, prefix.size(), prefix) != 0) return false;
    if (key.empty() || key[0] == '/') return false;
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('/', start);
        if (end == std::string::npos) end = key.size();
        std::string seg = key.substr(start, end - start);
        if (seg.empty()) return false;
        std::string low;
        for (char c : seg) low.push_back((char)tolower((unsigned char)c));
        // "." and ".." also when written as %2e.
        size_t p = 0;
        while ((p = low.find("%2e", p)) != std::string::npos) low.replace(p, 3, ".");
        if (low == "." || low == "..") return false;
        for (char c : seg)
            if ((unsigned char)c < 0x20 || c == 0x7f || c == '\\') return false;
        // An escaped "/" or "\" would turn into a separator later.
        if (low.find("%2f") != std::string::npos || low.find("%5c") != std::string::npos ||
            low.find("%00") != std::string::npos)
            return false;
        start = end + 1;
    }
    return true;
}

bool CheckVariantName(const std::string& name)
{
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && !strchr("._~%+-", c)) return false;
    std::string low;
    for (char c : name) low.push_back((char)tolower((unsigned char)c));
    return low.find("%2f") == std::string::npos && low.find("%5c") == std::string::npos &&
           low.find("%00") == std::string::npos && low.compare(0, 3, "%2e") != 0;
}

namespace {

struct TypeRow {
    const char* ext;
    const char* type;
};

const TypeRow NAME_TYPES[] = {
    { "htm", "text/html" }, { "html", "text/html" }, { "xsl", "text/xslt+xml" }, { "js", "text/javascript" },
    { "mjs", "text/javascript" }, { "css", "text/css" }, { "xml", "text/xml" }, { "png", "image/png" },
    { "svg", "image/svg+xml" }, { "ttf", "application/octet-stream" }, { "tflite", "application/octet-stream" },
    { "jpg", "image/jpeg" }, { "jpeg", "image/jpeg" }, { "jiff", "image/jpeg" }, { "jfif", "image/jpeg" },
    { "gif", "image/gif" }, { "bmp", "image/bmp" }, { "ico", "image/x-icon" }, { "mp1", "audio/mpeg" },
    { "mp2", "audio/mpeg" }, { "mp3", "audio/mpeg" }, { "wav", "audio/wav" }, { "ogg", "audio/ogg" },
    { "mpg", "video/mpeg" }, { "mpe", "video/mpeg" }, { "mp4", "video/mpeg" }, { "mpv", "video/mpeg" },
    { "webm", "video/webm" }, { "json", "application/json" }, { "wasm", "application/wasm" },
    { "gz", "application/gzip" }, { "zip", "application/zip" }, { "pdf", "application/pdf" },
    { "doc", "application/msword" }, { "dot", "application/msword" }, { "xls", "application/vnd.ms-excel" },
    { "xlsx", "application/vnd.ms-excel" }, { "xlsm", "application/vnd.ms-excel" },
    { "xlsb", "application/vnd.ms-excel" }, { "xlt", "application/vnd.ms-excel" },
    { "xltx", "application/vnd.ms-excel" }, { "xlm", "application/vnd.ms-excel" },
    { "xla", "application/vnd.ms-excel" }, { "ppt", "application/vnd.ms-powerpoint" },
    { "potx", "application/vnd.ms-powerpoint" }, { "ppsx", "application/vnd.ms-powerpoint" },
    { "ppam", "application/vnd.ms-powerpoint" },
};

const TypeRow TYPE_EXTENSIONS[] = {
    { "htm", "text/html" }, { "xsl", "text/xslt+xml" }, { "js", "text/javascript" }, { "css", "text/css" },
    { "xml", "text/xml" }, { "png", "image/png" }, { "svg", "image/svg+xml" }, { "jpg", "image/jpeg" },
    { "gif", "image/gif" }, { "bmp", "image/bmp" }, { "ico", "image/x-icon" }, { "mp3", "audio/mpeg" },
    { "wav", "audio/wav" }, { "ogg", "audio/ogg" }, { "mp4", "video/mpeg" }, { "webm", "video/webm" },
    { "json", "application/json" }, { "wasm", "application/wasm" }, { "gz", "application/gzip" },
    { "zip", "application/zip" }, { "pdf", "application/pdf" }, { "doc", "application/msword" },
    { "xls", "application/vnd.ms-excel" }, { "ppt", "application/vnd.ms-powerpoint" },
};

}  // namespace

const char* ExtensionOfType(const char* type)
{
    if (!type) return "txt";
    // The media type alone: parameters such as a charset do not change
    // what the file is.
    std::string media;
    for (const char* p = type; *p && *p != ';'; p++) media.push_back(*p);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
    size_t lead = media.find_first_not_of(" \t");
    media = lead == std::string::npos ? "" : media.substr(lead);
    for (const TypeRow& r : TYPE_EXTENSIONS)
        if (!strcasecmp(media.c_str(), r.type)) return r.ext;
    return "txt";
}

const char* TypeOfName(const char* name)
{
    const char* dot = name ? strrchr(name, '.') : nullptr;
    if (!dot) return "text/plain";
    for (const TypeRow& r : NAME_TYPES)
        if (!strcasecmp(dot + 1, r.ext)) return r.type;
    return "text/plain";
}

namespace {
constexpr size_t STATE_MAX_BYTES = 60000;
constexpr unsigned STATE_MAX_NODES = 3071;
}  // namespace

std::string ComposeState(const std::set<std::string>& manifests, const std::set<std::string>& redirects,
                         const std::set<std::string>& cacheables, unsigned* dropped)
{
    *dropped = 0;
    std::vector<char> out(STATE_MAX_BYTES * 2 + 64);
    json_io json(out.data());
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    // The frame: braces, three names with their brackets and commas.
    size_t bytes = 2 + 3 * 20;
    unsigned nodes = 4;
    const std::set<std::string>* lists[] = { &manifests, &redirects, &cacheables };
    const char* names[] = { "manifests", "redirects", "cacheables" };
    for (int i = 0; i < 3; i++) {
        uint16 arr = json.add_array(base, names[i]);
        for (const std::string& e : *lists[i]) {
            // Quotes and backslashes are escaped with one more byte; keys
            // hold no control characters.
            size_t worst = 2 * e.size() + 3;
            if (bytes + worst > STATE_MAX_BYTES || nodes + 1 > STATE_MAX_NODES) {
                (*dropped)++;
                continue;
            }
            if (json.add_string(arr, nullptr, e.c_str()) == JSON_ID_NONE) {
                (*dropped)++;
                continue;
            }
            bytes += worst;
            nodes++;
        }
    }
    unsigned len = json.encode();
    return std::string(out.data(), len);
}

bool ParseState(const char* text, size_t length, std::set<std::string>* manifests, std::set<std::string>* redirects,
                std::set<std::string>* cacheables)
{
    if (length > STATE_MAX_BYTES) length = STATE_MAX_BYTES;
    std::vector<char> buf(text, text + length);
    buf.push_back(0);
    json_io json(buf.data());
    if (!json.decode()) return false;
    uint16 base = json.get_object(JSON_ID_NONE, nullptr);
    if (base == JSON_ID_NONE) return false;
    std::set<std::string>* lists[] = { manifests, redirects, cacheables };
    const char* names[] = { "manifests", "redirects", "cacheables" };
    for (int i = 0; i < 3; i++) {
        uint16 arr = json.get_array(base, names[i]);
        if (arr == JSON_ID_NONE) continue;
        uint16 cursor = arr;
        bool present = true;
        while (true) {
            const char* s = json.get_next_string(arr, &cursor, &present);
            if (cursor == JSON_ID_NONE) break;
            if (s) lists[i]->insert(s);
        }
    }
    return true;
}


namespace {
const char MARKER[] = "velmora.manifest";
constexpr size_t MARKER_WINDOW = 9999;
}  // namespace

long FindManifestMarker(const char* data, size_t length)
{
    size_t window = length < MARKER_WINDOW ? length : MARKER_WINDOW;
    size_t m = sizeof(MARKER) - 1;
    for (size_t i = 0; i + m <= window; i++)
        if (data[i] == 'v' && memcmp(data + i, MARKER, m) == 0) return (long)i;
    return -1;
}

ManifestBlock ParseManifestBlock(const char* data, size_t length, std::vector<ManifestEntry>* files)
{
    files->clear();
    long at = FindManifestMarker(data, length);
    if (at < 0) return MARKER_NONE;
    // The object: from the first "{" to the "}" that closes it; braces in
    // strings do not count. A "}" before any "{" means there is none.
    size_t i = (size_t)at + sizeof(MARKER) - 1;
    size_t open = std::string::npos;
    for (; i < length; i++) {
        if (data[i] == '}') return MARKER_NO_BLOCK;
        if (data[i] == '{') {
            open = i;
            break;
        }
    }
    if (open == std::string::npos) return MARKER_NO_BLOCK;
    int depth = 0;
    bool quoted = false;
    size_t close = std::string::npos;
    for (i = open; i < length; i++) {
        char c = data[i];
        if (quoted) {
            if (c == '\\') i++;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == '{') depth++;
        else if (c == '}' && --depth == 0) {
            close = i;
            break;
        }
    }
    if (close == std::string::npos) return MARKER_NO_BLOCK;
    std::vector<char> text(data + open, data + close + 1);
    text.push_back(0);
    json_io json(text.data());
    if (!json.decode()) return MARKER_NO_BLOCK;
    uint16 base = json.get_object(JSON_ID_NONE, nullptr);
    if (base == JSON_ID_NONE) return MARKER_NO_BLOCK;
    uint16 arr = json.get_array(base, "files");
    if (arr == JSON_ID_NONE) return MARKER_NO_BLOCK;
    uint16 cursor = arr;
    while (true) {
        bool present = false;
        const char* s = json.get_next_string(arr, &cursor, &present);
        if (cursor == JSON_ID_NONE) break;
        if (!s) continue;
        // "name|encoding|type"; an empty field is absent, a further "|" ends
        // the type.
        ManifestEntry e;
        std::string v = s;
        size_t a = v.find('|');
        e.name = v.substr(0, a);
        if (a != std::string::npos) {
            size_t b = v.find('|', a + 1);
            e.encoding = v.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
            if (b != std::string::npos) {
                size_t c = v.find('|', b + 1);
                e.type = v.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
            }
        }
        if (!e.name.empty()) files->push_back(e);
    }
    return MARKER_BLOCK;
}

bool CheckManifestName(const std::string& prefix, const std::string& base, const std::string& name)
{
    if (name.empty() || name.find_first_of(" ?#") != std::string::npos) return false;
    return CheckKey(base + name, prefix);
}

bool CheckHeaderText(const std::string& text)
{
    for (char c : text)
        if ((unsigned char)c < 0x20 || c == 0x7f) return false;
    return true;
}

namespace {

// The chunk extensions behind a chunk's size as RFC 9112 7.1.1 writes them:
// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ). Blanks
// only in front of a ';' or around a '='; a quoted string ends on its line.
bool ChunkExtensionsValid(const std::string& l, size_t at)
{
    auto blanks = [&]() {
        while (at < l.size() && (l[at] == ' ' || l[at] == '\t')) at++;
    };
    auto token = [&]() {
        size_t from = at;
        while (at < l.size() && HTTPLib::HTTPTokenChar(l[at])) at++;
        return at > from;
    };
    while (at < l.size()) {
        blanks();
        if (at == l.size() || l[at] != ';') return false;
        at++;
        blanks();
        if (!token()) return false;
        size_t before = at;
        blanks();
        if (at == l.size() || l[at] != '=') {
            // No value: the next ';' follows, or the line ends (no blanks
            // in front of its end).
            if (at == l.size() ? at > before : l[at] != ';') return false;
            continue;
        }
        at++;
        blanks();
        if (at < l.size() && l[at] == '"') {
            at++;
            bool closed = false;
            while (at < l.size() && !closed) {
                unsigned char c = (unsigned char)l[at++];
                if (c == '"') closed = true;
                else if (c == '\\') {
                    if (at == l.size()) return false;
                    unsigned char q = (unsigned char)l[at++];
                    if ((q < 0x20 && q != '\t') || q == 0x7f) return false;
                }
                else if ((c < 0x20 && c != '\t') || c == 0x7f)
                    return false;
            }
            if (!closed) return false;
        }
        else if (!token())
            return false;
        if (at < l.size() && l[at] != ';' && l[at] != ' ' && l[at] != '\t') return false;
        size_t end = at;
        blanks();
        // Blanks behind the last extension belong to no rule.
        if (at == l.size() && at > end) return false;
    }
    return true;
}

}  // namespace

namespace {

// A trailer field that would frame the message: whoever merges trailers
// into the header reads another length than the chunks gave.
bool FramingField(const std::string& line)
{
    for (const char* name : { "content-length:", "transfer-encoding:" })
        if (strncasecmp(line.c_str(), name, strlen(name)) == 0) return true;
    return false;
}

}  // namespace

ChunkDecoder::Result ChunkDecoder::Feed(const char* p, size_t n,
                                        const std::function<void(const char*, size_t)>& sink, size_t* used)
{
    size_t i = 0;
    Result r = MORE;
    while (i < n && r == MORE) {
        if (state == DATA) {
            size_t take = n - i < remaining ? n - i : (size_t)remaining;
            sink(p + i, take);
            remaining -= take;
            i += take;
            if (remaining == 0) state = DATA_END;
            continue;
        }
        char c = p[i++];
        if (c != '\n') {
            line.push_back(c);
            if (line.size() > 8192) r = state == TRAILER ? BAD_END : BAD_SIZE;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        else if (strict) {
            r = state == TRAILER ? BAD_END : BAD_SIZE;
            continue;
        }
        std::string l;
        l.swap(line);
        if (strict && l.find('\r') != std::string::npos) {
            r = state == TRAILER ? BAD_END : BAD_SIZE;
            continue;
        }
        if (state == DATA_END) {
            if (!l.empty()) r = BAD_SIZE;
            else state = SIZE;
            continue;
        }
        if (state == TRAILER) {
            // Trailer fields are passed by; the empty line ends the answer.
            if (l.empty()) r = DONE;
            else if (strict && (!HTTPLib::HTTPRequestFieldLineValid(l.data(), l.size()) || FramingField(l)))
                r = BAD_END;
            continue;
        }
        uint64 size = 0;
        size_t digits = 0;
        while (digits < l.size() && isxdigit((unsigned char)l[digits])) {
            if (digits >= 15) return BAD_SIZE;
            size = size * 16 + (uint64)Hex(l[digits]);
            digits++;
        }
        // After the digits only chunk extensions or blanks.
        if (!digits || (digits < l.size() && l[digits] != ';' && l[digits] != ' ' && l[digits] != '\t') ||
            (strict && !ChunkExtensionsValid(l, digits))) {
            r = BAD_SIZE;
            continue;
        }
        if (size == 0) state = TRAILER;
        else {
            remaining = size;
            state = DATA;
        }
    }
    *used = i;
    return r;
}

namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }

// The value as a browser reads it: C0 controls and spaces around it dropped,
// tabs and line breaks inside it dropped.
std::string BrowserForm(const std::string& value)
{
    size_t b = 0, e = value.size();
    while (b < e && (unsigned char)value[b] <= 0x20) b++;
    while (e > b && (unsigned char)value[e - 1] <= 0x20) e--;
    std::string v;
    for (size_t i = b; i < e; i++)
        if (value[i] != '\t' && value[i] != '\n' && value[i] != '\r') v.push_back(value[i]);
    return v;
}

// The length of a leading "scheme:", 0 when there is none.
size_t SchemeLength(const std::string& v)
{
    if (v.empty() || !isalpha((unsigned char)v[0])) return 0;
    for (size_t i = 1; i < v.size(); i++) {
        char c = v[i];
        if (c == ':') return i + 1;
        if (!isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

}  // namespace

std::string RewriteLocation(const std::string& value, const std::string& localHost, const std::string& keyPrefix,
                            bool downgrade, bool localTls, bool originTls, const OriginCheck& configured)
{
    // The browser resolves the value against the proxied page's local
    // address, in every form a browser accepts: an absolute address,
    // "//host", backslashes for slashes, "https:host". Whatever names a host
    // is decided here: the person's own PBXs (and the local server itself)
    // lead back into the proxy, every other host is left to the browser, in
    // its own origin. Carrying another host into the proxy would run its
    // pages on the origin of the local services, so an open redirect of a
    // PBX ("/login?next=...") would hand them to any site.
    std::string v = BrowserForm(value);
    size_t schemeLength = SchemeLength(v);
    std::string scheme;   // as the value wrote it; empty: the page's own
    bool secure = false;
    if (schemeLength) {
        scheme = v.substr(0, schemeLength - 1);
        std::string lower;
        for (char c : scheme) lower.push_back((char)tolower((unsigned char)c));
        if (lower != "http" && lower != "https" && lower != "ws" && lower != "wss") return value;
        size_t slashes = 0;
        while (schemeLength + slashes < v.size() && IsSlash(v[schemeLength + slashes])) slashes++;
        // The page's own scheme without "//" is a path on the local origin.
        if (lower == (localTls ? "https" : "http") && slashes < 2) return value;
        secure = lower == "https" || lower == "wss";
    }
    else if (v.size() < 2 || !IsSlash(v[0]) || !IsSlash(v[1])) {
        return value;   // relative: stays on the local origin
    }
    size_t at = schemeLength;
    while (at < v.size() && IsSlash(v[at])) at++;
    std::string rest = v.substr(at);
    std::string prefix = localHost + "/" + keyPrefix;
    bool inside = rest.compare(0, prefix.size(), prefix) == 0;
    if (!inside) {
        // The host the browser would go to: the authority up to where the
        // path, query or fragment starts, after any user info.
        std::string authority = rest.substr(0, rest.find_first_of("/\\?#"));
        size_t userEnd = authority.rfind('@');
        std::string named = userEnd == std::string::npos ? authority : authority.substr(userEnd + 1);
        std::string host, port, ownHost, ownPort;
        bool literal = false;
        bool known = CheckOriginHost(named, &host, &port, &literal);
        bool own = known && CheckOriginHost(localHost, &ownHost, &ownPort, &literal) &&
                   SameOrigin(ownHost, ownPort, host, port);
        if (!own && !(known && configured(host, port))) {
            // Passed on as an absolute address; one without a scheme meant
            // the scheme of the PBX page that sent it.
            return (scheme.empty() ? std::string(originTls ? "https" : "http") : scheme) + "://" + rest;
        }
    }
    if (secure && downgrade) scheme.pop_back();
    std::string out = scheme.empty() ? "//" : scheme + "://";
    if (!inside) out += prefix;
    return out + rest;
}

namespace {

// The web ports of an origin: a PBX named without a port is reached on one
// of them, and the proxy itself moves "host:80" to 443 over TLS.
bool DefaultPort(const std::string& port) { return port.empty() || port == "80" || port == "443"; }

// A port as a number reads it ("080" is 80); empty stays empty.
std::string CanonicalPort(const std::string& port)
{
    size_t zeros = 0;
    while (zeros + 1 < port.size() && port[zeros] == '0') zeros++;
    return port.substr(zeros);
}

// One part of a dotted IPv4 address the way browsers read it: "0x" leads a
// hexadecimal number, a leading "0" an octal one. False when it is none.
bool Ipv4Number(const std::string& part, uint64* value)
{
    if (part.empty()) return false;
    std::string digits = part;
    int radix = 10;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        radix = 16;
    }
    else if (digits.size() >= 2 && digits[0] == '0') {
        digits = digits.substr(1);
        radix = 8;
    }
    *value = 0;
    for (char c : digits) {
        int d = Hex(c);
        if (d < 0 || d >= radix) return false;
        // Anything past 32 bits fails below; stop counting before it wraps.
        if (*value <= 0xffffffffULL) *value = *value * (uint64)radix + (uint64)d;
    }
    return true;
}

// An IPv4 address in any form a browser takes for one ("127.1",
// "2130706433", "0x7f.0.0.1", "0177.0.0.1"), as four decimal parts.
// Returns 1 with text set, 0 when the host is a name, -1 when it ends like
// a number but is no address (a browser refuses such a host).
int Ipv4Text(const std::string& host, std::string* text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    const std::string& last = parts.back();
    uint64 ignored = 0;
    bool digitsOnly = !last.empty();
    for (char c : last)
        if (!isdigit((unsigned char)c)) digitsOnly = false;
    bool hexNumber = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && Ipv4Number(last, &ignored);
    if (!digitsOnly && !hexNumber) return 0;
    if (parts.size() > 4) return -1;
    std::vector<uint64> numbers;
    for (const std::string& part : parts) {
        uint64 n = 0;
        if (!Ipv4Number(part, &n)) return -1;
        numbers.push_back(n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); i++)
        if (numbers[i] > 255) return -1;
    if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return -1;
    uint64 address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); i++) address += numbers[i] << (8 * (3 - i));
    char out[16];
    snprintf(out, sizeof(out), "%u.%u.%u.%u", (unsigned)(address >> 24), (unsigned)(address >> 16 & 255),
             (unsigned)(address >> 8 & 255), (unsigned)(address & 255));
    *text = out;
    return 1;
}

}  // namespace

std::string CanonicalHost(const std::string& host)
{
    if (host.empty()) return std::string();
    if (host[0] == '[') {
        if (host.back() != ']') return std::string();
        std::string inner = host.substr(1, host.size() - 2);
        in6_addr a;
        if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return std::string();
        // An IPv4-mapped address reaches the IPv4 host it names.
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            char v4[INET_ADDRSTRLEN];
            if (!inet_ntop(AF_INET, &a.s6_addr[12], v4, sizeof(v4))) return std::string();
            return v4;
        }
        // Written as browsers write it: lower-case hex pieces, the first
        // longest run of two or more zero pieces as "::", no dotted tail.
        unsigned pieces[8];
        for (int i = 0; i < 8; i++) pieces[i] = (unsigned)a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1];
        int runStart = -1, runLength = 1;
        for (int i = 0; i < 8;) {
            int j = i;
            while (j < 8 && pieces[j] == 0) j++;
            if (j - i > runLength) {
                runStart = i;
                runLength = j - i;
            }
            i = j > i ? j : i + 1;
        }
        std::string out = "[";
        for (int i = 0; i < 8; i++) {
            if (i == runStart) {
                out += "::";
                i += runLength - 1;
                continue;
            }
            char piece[6];
            snprintf(piece, sizeof(piece), "%x", pieces[i]);
            if (out.size() > 1 && out.back() != ':') out += ":";
            out += piece;
        }
        return out + "]";
    }
    std::string lower;
    for (char c : host) lower.push_back((char)tolower((unsigned char)c));
    std::string v4;
    int number = Ipv4Text(lower, &v4);
    if (number > 0) return v4;
    if (number < 0) return std::string();
    // A name and the same name rooted by a final dot are one host.
    if (lower.size() > 1 && lower.back() == '.') lower.pop_back();
    return lower;
}

bool SameOrigin(const std::string& hostA, const std::string& portA, const std::string& hostB,
                const std::string& portB)
{
    std::string a = CanonicalHost(hostA);
    if (a.empty() || a != CanonicalHost(hostB)) return false;
    std::string pa = CanonicalPort(portA), pb = CanonicalPort(portB);
    return pa == pb || (DefaultPort(pa) && DefaultPort(pb));
}

bool OriginMatches(const std::string& configured, const std::string& host, const std::string& port)
{
    std::string t = configured;
    size_t scheme = t.find("://");
    if (scheme != std::string::npos && t.find_first_of("/?#") > scheme) t = t.substr(scheme + 3);
    t = t.substr(0, t.find_first_of("/?#"));
    std::string h, p;
    bool literal = false;
    if (t.empty() || !CheckOriginHost(t, &h, &p, &literal)) return false;
    return SameOrigin(h, p, host, port);
}

namespace {
// 100 by 100 pixels, 8-bit RGBA, every pixel fully transparent.
const unsigned char TRANSPARENT_PNG[] = { 0x89,0x50,0x4e,0x47,0x0d,0x0a,0x1a,0x0a,0x00,0x00,0x00,0x0d,0x49,0x48,0x44,0x52,0x00,0x00,0x00,0x64,0x00,0x00,0x00,0x64,0x08,0x06,0x00,0x00,0x00,0x70,0xe2,0x95,0x54,0x00,0x00,0x00,0x3e,0x49,0x44,0x41,0x54,0x78,0xda,0xed,0xc1,0x31,0x01,0x00,0x00,0x00,0xc2,0xa0,0xf5,0x4f,0x6d,0x0b,0x2f,0xa0,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x80,0xa7,0x01,0x9c,0xa4,0x00,0x01,0xd8,0x7b,0x1c,0x5e,0x00,0x00,0x00,0x00,0x49,0x45,0x4e,0x44,0xae,0x42,0x60,0x82 };
}  // namespace

const unsigned char* TransparentPng(unsigned* length)
{
    *length = sizeof(TRANSPARENT_PNG);
    return TRANSPARENT_PNG;
}

}  // namespace appproxy
