#include "runtime/log_redact.h"

#include "runtime/html_references.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Members whose values never reach the log, as the text lines blank them.
const char* const JSON_SECRET_NAMES[] = { "pwd", "password", "digest", "turnPwd", "servicePwd",
                                          "pushPassword", "SignalingServicePwd", "recordingUsrEncrypted",
                                          "recordingPwdEncrypted", "appPassword", "dbPassword" };

// Parameters of an address or a form whose values are credentials, in any
// case ("?password=...", "&pwd=...").
const char* const PARAMETER_SECRET_NAMES[] = { "password", "passwd", "pass", "pwd", "servicePwd", "turnPwd",
                                               "pushPassword", "appPassword", "dbPassword", "secret",
                                               "client_secret", "token", "access_token", "digest" };

// A registered secret is looked for in masked websocket frames without
// their header (the rest of a frame that an earlier read began) only from
// this many bytes on: four of them give the mask, the rest must match
// under it, and fewer would blank ordinary bytes.
constexpr size_t MASKED_SECRET_MIN = 8;
// The base64 forms of a secret are looked for from this many characters
// on, also where a piece cuts them.
constexpr size_t BASE64_FORM_MIN = 8;
// How deep readings of a piece go (JSON escapes undone, percent-encoding
// undone, and both over each other): a message carried in another's string
// and logged as JSON once more is three levels deep.
constexpr int DECODE_DEPTH = 4;
// The longest start of an escape a cut may leave: "\\u00e", "&#x1F60" (and
// what may be left of one at the start of the next piece: "600;").
constexpr size_t CUT_ESCAPE_MAX = 8;
// A piece is read as UTF-16 (in the byte order and at the alignment that
// shows it) where it holds this many ASCII characters in a row in that form.
constexpr size_t UTF16_RUN_MIN = 4;
// Of an HTTP message's lines only their start is kept: field names and
// the codings a value names.
constexpr size_t HTTP_LINE_KEPT = 256;
// A chunk-size line longer than this is no chunk-size line: the rest of the
// stream is not read any more.
constexpr size_t HTTP_CHUNK_LINE_MAX = 1024;

bool IsSpace(uint8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlnum(uint8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
uint8 Lower(uint8 c) { return c >= 'A' && c <= 'Z' ? (uint8)(c + 32) : c; }

int HexValue(uint8 c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// -------------------------------------------------------------- texts

// A text the rules read: the piece itself, or the piece as a decoder reads
// it (JSON escapes or percent-encoding undone). Every byte of a decoded
// text knows the bytes of the piece it came from, so that blanking it
// blanks them there; the piece keeps its length.
struct Text {
    uint8* bytes;
    size_t length;
    uint8* piece;
    const uint32* from;   // null: bytes are the piece
    const uint32* to;

    uint32 From(size_t at) const { return from ? from[at] : (uint32)at; }
    uint32 To(size_t at) const { return to ? to[at] : (uint32)at + 1; }
    void Blank(size_t at, size_t end) const
    {
        end = std::min(end, length);
        if (at >= end) return;
        memset(bytes + at, '*', end - at);
        if (from) memset(piece + from[at], '*', to[end - 1] - from[at]);
    }
};

struct Decoded {
    std::vector<uint8> bytes;
    std::vector<uint32> from, to;
    bool changed = false;   // something was decoded: the reading differs

    void Put(uint8 b, uint32 f, uint32 t)
    {
        bytes.push_back(b);
        from.push_back(f);
        to.push_back(t);
    }
    void PutUtf8(uint32 cp, uint32 f, uint32 t)
    {
        if (cp < 0x80)
            Put((uint8)cp, f, t);
        else if (cp < 0x800) {
            Put((uint8)(0xc0 | cp >> 6), f, t);
            Put((uint8)(0x80 | (cp & 0x3f)), f, t);
        }
        else if (cp < 0x10000) {
            Put((uint8)(0xe0 | cp >> 12), f, t);
            Put((uint8)(0x80 | ((cp >> 6) & 0x3f)), f, t);
            Put((uint8)(0x80 | (cp & 0x3f)), f, t);
        }
        else {
            Put((uint8)(0xf0 | cp >> 18), f, t);
            Put((uint8)(0x80 | ((cp >> 12) & 0x3f)), f, t);
            Put((uint8)(0x80 | ((cp >> 6) & 0x3f)), f, t);
            Put((uint8)(0x80 | (cp & 0x3f)), f, t);
        }
    }
    Text AsText(uint8* piece) { return Text{ bytes.data(), bytes.size(), piece, from.data(), to.data() }; }
};

// The four hex digits of a "\uXXXX" at at, or -1.
long Utf16Unit(const Text& t, size_t at)
{
    if (at + 6 > t.length || t.bytes[at] != '\\' || t.bytes[at + 1] != 'u') return -1;
    long v = 0;
    for (size_t i = at + 2; i < at + 6; i++) {
        int h = HexValue(t.bytes[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// The text with one level of JSON string escapes undone, wherever they
// stand: "\"", "\/", "\n", "\u00e4", a pair of surrogates. A backslash
// that starts no escape (or one the piece cuts) stays as it is.
void JsonUnescaped(const Text& t, Decoded* out)
{
    for (size_t at = 0; at < t.length;) {
        uint8 c = t.bytes[at];
        if (c == '\\' && at + 1 < t.length) {
            uint8 e = t.bytes[at + 1];
            const char* simple = strchr("\"\\/bfnrt", e);
            if (e && simple) {
                static const uint8 meaning[] = { '"', '\\', '/', '\b', '\f', '\n', '\r', '\t' };
                out->Put(meaning[simple - "\"\\/bfnrt"], t.From(at), t.To(at + 1));
                out->changed = true;
                at += 2;
                continue;
            }
            long unit = Utf16Unit(t, at);
            if (unit >= 0) {
                size_t end = at + 6;
                uint32 cp = (uint32)unit;
                long low = Utf16Unit(t, end);
                if (unit >= 0xd800 && unit < 0xdc00 && low >= 0xdc00 && low < 0xe000) {
                    cp = 0x10000 + (((uint32)unit - 0xd800) << 10) + ((uint32)low - 0xdc00);
                    end += 6;
                }
                out->PutUtf8(cp, t.From(at), t.To(end - 1));
                out->changed = true;
                at = end;
                continue;
            }
        }
        out->Put(c, t.From(at), t.To(at));
        at++;
    }
}

// The text with percent-encoding undone ("%C3%A4", either case), and '+'
// read as the space of form encoding.
void PercentDecoded(const Text& t, Decoded* out)
{
    for (size_t at = 0; at < t.length;) {
        uint8 c = t.bytes[at];
        if (c == '%' && at + 2 < t.length) {
            int hi = HexValue(t.bytes[at + 1]), lo = HexValue(t.bytes[at + 2]);
            if (hi >= 0 && lo >= 0) {
                out->Put((uint8)(hi * 16 + lo), t.From(at), t.To(at + 2));
                out->changed = true;
                at += 3;
                continue;
            }
        }
        out->Put(c == '+' ? ' ' : c, t.From(at), t.To(at));
        out->changed |= c == '+';
        at++;
    }
}

// What a numeric character reference stands for in a page: the code
// points 0x80 to 0x9f are read as windows-1252 (RFC-less but what every
// browser does), a NUL, a surrogate or a number past Unicode as U+FFFD.
uint32 NumericReferenceValue(uint32 v)
{
    static const uint16 windows1252[32] = { 0x20ac, 0x81,   0x201a, 0x192,  0x201e, 0x2026, 0x2020, 0x2021,
                                            0x2c6,  0x2030, 0x160,  0x2039, 0x152,  0x8d,   0x17d,  0x8f,
                                            0x90,   0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
                                            0x2dc,  0x2122, 0x161,  0x203a, 0x153,  0x9d,   0x17e,  0x178 };
    if (v >= 0x80 && v < 0xa0) return windows1252[v - 0x80];
    if (v == 0 || v > 0x10ffff || (v >= 0xd800 && v < 0xe000)) return 0xfffd;
    return v;
}

// "&#115;" or "&#x73;" at at (its ';' may be missing): its end and value.
bool NumericReference(const Text& t, size_t at, size_t* end, uint32* value)
{
    size_t p = at + 2;
    if (p > t.length || t.bytes[at + 1] != '#') return false;
    bool hex = p < t.length && (t.bytes[p] == 'x' || t.bytes[p] == 'X');
    if (hex) p++;
    size_t digits = p;
    uint32 v = 0;
    for (; p < t.length; p++) {
        int d = hex ? HexValue(t.bytes[p]) : (t.bytes[p] >= '0' && t.bytes[p] <= '9' ? t.bytes[p] - '0' : -1);
        if (d < 0) break;
        v = std::min<uint32>(v * (hex ? 16 : 10) + (uint32)d, 0x110000);
    }
    if (p == digits) return false;
    if (p < t.length && t.bytes[p] == ';') p++;
    *end = p;
    *value = NumericReferenceValue(v);
    return true;
}

// The text with HTML character references undone, as a browser reads them
// in a page: numeric ones, and named ones ("&quot;", "&auml;", and the
// older ones without their ';').
void HtmlDecoded(const Text& t, Decoded* out)
{
    for (size_t at = 0; at < t.length;) {
        if (t.bytes[at] == '&' && at + 2 < t.length) {
            size_t end = 0;
            uint32 value = 0;
            if (NumericReference(t, at, &end, &value)) {
                out->PutUtf8(value, t.From(at), t.To(end - 1));
                out->changed = true;
                at = end;
                continue;
            }
            const char* text = nullptr;
            size_t n = std::min(HTML_REFERENCE_NAME_MAX, t.length - at - 1);
            for (; n >= 2 && !text; n--) text = html_reference(reinterpret_cast<const char*>(t.bytes) + at + 1, n);
            if (text) {
                n++;
                for (const char* c = text; *c; c++) out->Put((uint8)*c, t.From(at), t.To(at + n));
                out->changed = true;
                at += n + 1;
                continue;
            }
        }
        out->Put(t.bytes[at], t.From(at), t.To(at));
        at++;
    }
}

uint32 Utf16CodeUnit(const uint8* b, bool bigEndian)
{
    return bigEndian ? (uint32)b[0] << 8 | b[1] : (uint32)b[1] << 8 | b[0];
}

// Whether the piece holds, from offset on, a run of ASCII characters in
// UTF-16 of that byte order.
bool HasUtf16Run(const Text& t, size_t offset, bool bigEndian)
{
    size_t run = 0;
    for (size_t at = offset; at + 1 < t.length && run < UTF16_RUN_MIN; at += 2) {
        uint32 u = Utf16CodeUnit(t.bytes + at, bigEndian);
        run = u >= 0x20 && u < 0x7f ? run + 1 : 0;
    }
    return run >= UTF16_RUN_MIN;
}

// The piece read as UTF-16 from offset on, in UTF-8.
void Utf16Decoded(const Text& t, size_t offset, bool bigEndian, Decoded* out)
{
    for (size_t at = offset; at + 1 < t.length;) {
        uint32 u = Utf16CodeUnit(t.bytes + at, bigEndian);
        size_t end = at + 2;
        if (u >= 0xd800 && u < 0xdc00 && end + 1 < t.length) {
            uint32 low = Utf16CodeUnit(t.bytes + end, bigEndian);
            if (low >= 0xdc00 && low < 0xe000) {
                u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
                end += 2;
            }
        }
        if (u >= 0xd800 && u < 0xe000) u = 0xfffd;
        out->PutUtf8(u, t.From(at), t.To(end - 1));
        at = end;
    }
    out->changed = true;
}

bool Has(const Text& t, const char* chars)
{
    for (size_t i = 0; i < t.length; i++)
        if (strchr(chars, t.bytes[i]) && t.bytes[i]) return true;
    return false;
}

// -------------------------------------------------------------- JSON members

// A JSON text read at a nesting level: level 0 is the text as it stands,
// level 1 the text of a string inside it (every '"' and '\' of the inner
// text escaped by a '\'). A unit is one character of the level's text: one
// byte, or at level 1 an escape pair.
struct Level {
    const Text& text;
    bool escaped;

    uint8 At(size_t at) const { return text.bytes[at]; }
    size_t Length() const { return text.length; }
    size_t UnitSize(size_t at) const
    {
        return escaped && At(at) == '\\' && at + 1 < Length() ? 2 : 1;
    }
    uint8 Unit(size_t at) const { return UnitSize(at) == 2 ? At(at + 1) : At(at); }
    // True when a quote of this level stands at at (and moves past it).
    bool Quote(size_t* at) const
    {
        if (*at >= Length()) return false;
        if (escaped) {
            if (At(*at) != '\\' || *at + 1 >= Length() || At(*at + 1) != '"') return false;
            *at += 2;
            return true;
        }
        if (At(*at) != '"') return false;
        *at += 1;
        return true;
    }
    void SkipSpace(size_t* at) const
    {
        while (*at < Length() && IsSpace(At(*at))) (*at)++;
    }
    void Blank(size_t at, size_t n) const { text.Blank(at, at + n); }
};

// The member name that starts at at (just past its opening quote), if it
// is a secret one; returns where its value's first character is, or 0.
size_t SecretValueStart(const Level& level, size_t at)
{
    for (const char* name : JSON_SECRET_NAMES) {
        size_t n = strlen(name);
        if (at + n > level.Length() || memcmp(level.text.bytes + at, name, n)) continue;
        size_t p = at + n;
        if (!level.Quote(&p)) continue;
        level.SkipSpace(&p);
        if (p >= level.Length() || level.At(p) != ':') return 0;
        p++;
        level.SkipSpace(&p);
        return level.Quote(&p) ? p : 0;
    }
    return 0;
}

// Blanks a string value from at up to its closing quote (or the end of what
// is shown: the rest may come in the next piece); returns the position of
// the closing quote.
size_t BlankValue(const Level& level, size_t at)
{
    while (at < level.Length()) {
        size_t unit = level.UnitSize(at);
        uint8 c = level.Unit(at);
        if (c == '"') break;
        if (c == '\\') {
            // An escape of the value's own level: its next unit is part of
            // the value whatever it is, a quote included.
            level.Blank(at, unit);
            at += unit;
            if (at >= level.Length()) break;
            unit = level.UnitSize(at);
        }
        level.Blank(at, unit);
        at += unit;
    }
    return at;
}

void BlankJsonMembers(const Text& t)
{
    for (size_t at = 0; at < t.length; at++) {
        if (t.bytes[at] != '"') continue;
        // A quote with a backslash before it is one of a message carried in
        // another's string.
        Level level{ t, at > 0 && t.bytes[at - 1] == '\\' };
        size_t value = SecretValueStart(level, at + 1);
        if (!value) continue;
        size_t end = BlankValue(level, value);
        if (end > at) at = end - 1;
    }
}

// -------------------------------------------------------------- addresses

// Characters of an address's user information (RFC 3986: unreserved,
// percent-encoded, sub-delims and ':').
bool IsUserInfo(uint8 c) { return IsAlnum(c) || (c && strchr("-._~%!$&'()*+,;=:", c)); }

// Whether what stands from at on is all that a cut left of an escape or
// a character reference ("%4", "\\u00", "&#10") at the end of a piece,
// or nothing.
bool EndsInCutEscape(const Text& t, size_t at)
{
    if (t.length - at > CUT_ESCAPE_MAX) return false;
    for (size_t i = at; i < t.length; i++)
        if (!IsAlnum(t.bytes[i]) && !strchr("&#%\\", t.bytes[i])) return false;
    return true;
}

// "scheme://user:password@host": the password is blanked, and a user
// information without a password (a token standing as the user) whole. A
// piece of a stream that ends inside it blanks what follows the ':'.
void BlankUserInfo(const Text& t, bool edges)
{
    for (size_t at = 0; at + 2 < t.length; at++) {
        if (t.bytes[at] != '/' || t.bytes[at + 1] != '/') continue;
        size_t start = at + 2, end = start, colon = 0;
        while (end < t.length && IsUserInfo(t.bytes[end])) {
            if (t.bytes[end] == ':' && !colon) colon = end;
            end++;
        }
        bool cut = edges && EndsInCutEscape(t, end);
        if (end > start && ((end < t.length && t.bytes[end] == '@') || cut)) {
            if (colon)
                t.Blank(colon + 1, end);
            else if (!cut)
                t.Blank(start, end);
        }
        at = end > at + 1 ? end - 1 : at + 1;
    }
}

bool IsNameCharacter(uint8 c) { return IsAlnum(c) || c == '_' || c == '-' || c == '.'; }

// "?password=...", "&pwd=...", a form's "servicePwd=...": the value up to
// the next parameter, fragment or the end of the address.
void BlankParameters(const Text& t)
{
    for (size_t at = 0; at < t.length; at++) {
        if (t.bytes[at] != '=' || at == 0) continue;
        size_t nameStart = at;
        while (nameStart > 0 && IsNameCharacter(t.bytes[nameStart - 1])) nameStart--;
        size_t n = at - nameStart;
        bool secret = false;
        for (const char* name : PARAMETER_SECRET_NAMES) {
            if (strlen(name) != n) continue;
            size_t i = 0;
            while (i < n && Lower(t.bytes[nameStart + i]) == Lower((uint8)name[i])) i++;
            if (i == n) {
                secret = true;
                break;
            }
        }
        if (!secret) continue;
        size_t end = at + 1;
        while (end < t.length && !IsSpace(t.bytes[end]) && !strchr("&#;\"'<>", t.bytes[end]) && t.bytes[end] >= 0x20)
            end++;
        t.Blank(at + 1, end);
        at = end > at ? end - 1 : at;
    }
}

// -------------------------------------------------------------- secrets

enum FormKind : uint8 {
    FORM_TEXT = 1,     // looked for in every reading of a piece
    FORM_BASE64 = 2,   // a base64 run: its neighbours carry bits of the secret too
    FORM_MASKED = 4,   // looked for under any websocket mask
};

struct Form {
    std::string bytes;
    uint8 kind;
};

struct Secret {
    uint64 id;
    std::vector<Form> forms;
};

struct Registry {
    std::mutex lock;
    std::vector<Secret> secrets;
    uint64 nextId = 1;
    std::atomic<size_t> count{ 0 };
};

Registry& Secrets()
{
    static Registry* registry = new Registry;   // outlives static destructors that log
    return *registry;
}

void Wipe(std::vector<Form>* forms)
{
    for (Form& f : *forms) std::fill(f.bytes.begin(), f.bytes.end(), 0);
    forms->clear();
}

// Escaped as a JSON string carries it: as a page's JSON.stringify writes it,
// or (ascii) with every character past ASCII as "\u" escapes, as Python's
// json does.
std::string JsonEscaped(const std::string& text, bool ascii)
{
    static const char hex[] = "0123456789abcdef";
    auto unit = [&](std::string* out, uint32 u) {
        *out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) *out += hex[(u >> shift) & 15];
    };
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        }
        if (c < 0x20) {
            unit(&out, c);
            continue;
        }
        size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        if (!ascii || c < 0x80 || i + n > text.size()) {
            out += (char)c;
            continue;
        }
        uint32 cp = n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; k < n; k++) cp = cp << 6 | ((unsigned char)text[i + k] & 0x3f);
        if (cp >= 0x10000) {
            unit(&out, 0xd800 + ((cp - 0x10000) >> 10));
            unit(&out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
        }
        else
            unit(&out, cp);
        i += n - 1;
    }
    return out;
}

// The base64 characters that the secret alone decides when it starts at
// byte align (0 to 2) of a three-byte group of a longer encoded run, as in
// "Authorization: Basic" with "user:" before it.
std::string Base64Part(const std::string& text, size_t align, bool urlSafe)
{
    const char* alphabet = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                   : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string stream(align, '\0');
    stream += text;
    while (stream.size() % 3) stream += '\0';
    std::string all;
    for (size_t i = 0; i < stream.size(); i += 3) {
        uint32 v = (uint32)(uint8)stream[i] << 16 | (uint32)(uint8)stream[i + 1] << 8 | (uint8)stream[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) all += alphabet[(v >> shift) & 63];
    }
    size_t first = (8 * align + 5) / 6, end = 8 * (align + text.size()) / 6;
    std::string part = end > first ? all.substr(first, end - first) : std::string();
    std::fill(stream.begin(), stream.end(), 0);
    std::fill(all.begin(), all.end(), 0);
    return part;
}

// Percent-encoded as an address carries it: kept are the characters in
// keep besides letters and digits; a space is '+' in form encoding.
std::string PercentEncoded(const std::string& text, const char* keep, bool plusForSpace, bool lower)
{
    const char* hex = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (IsAlnum(c) || (c && strchr(keep, c)))
            out += (char)c;
        else if (c == ' ' && plusForSpace)
            out += '+';
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The UTF-8 text in UTF-16, as a page's script or a Windows peer may
// carry it.
std::string Utf16Encoded(const std::string& text, bool bigEndian)
{
    std::string out;
    auto unit = [&](uint32 u) {
        out += (char)(bigEndian ? u >> 8 : u & 0xff);
        out += (char)(bigEndian ? u & 0xff : u >> 8);
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        if (i + n > text.size()) n = 1;
        uint32 cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; k < n; k++) cp = cp << 6 | ((unsigned char)text[i + k] & 0x3f);
        if (cp >= 0x10000) {
            unit(0xd800 + ((cp - 0x10000) >> 10));
            unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
        }
        else
            unit(cp);
        i += n;
    }
    return out;
}

std::vector<Form> FormsOf(const std::string& text)
{
    std::vector<Form> forms;
    auto add = [&](std::string bytes, uint8 kind) {
        if (bytes.size() < MASKED_SECRET_MIN) kind &= ~FORM_MASKED;
        if (!kind || bytes.empty()) return;
        for (Form& f : forms)
            if (f.bytes == bytes) {
                f.kind |= kind;
                return;
            }
        forms.push_back(Form{ std::move(bytes), kind });
    };
    add(text, FORM_TEXT | FORM_MASKED);
    for (size_t align = 0; align < 3; align++)
        for (bool urlSafe : { false, true }) {
            std::string part = Base64Part(text, align, urlSafe);
            if (part.size() >= BASE64_FORM_MIN) add(part, FORM_TEXT | FORM_BASE64 | FORM_MASKED);
        }
    // Escapes and percent-encoding are undone by reading the piece again;
    // only under a mask must their forms be known as they stand: JSON as a
    // page or Python writes it, once or as a message inside another's
    // string, and an address's encodings (RFC 3986's unreserved characters,
    // what encodeURIComponent leaves, form encoding) in either case.
    for (bool ascii : { false, true }) {
        std::string json = JsonEscaped(text, ascii);
        add(json, FORM_MASKED);
        add(JsonEscaped(json, false), FORM_MASKED);
    }
    for (bool bigEndian : { false, true }) add(Utf16Encoded(text, bigEndian), FORM_MASKED);
    for (bool lower : { false, true }) {
        add(PercentEncoded(text, "-._~", false, lower), FORM_MASKED);
        add(PercentEncoded(text, "-._~!'()*", false, lower), FORM_MASKED);
        add(PercentEncoded(text, "-._~", true, lower), FORM_MASKED);
    }
    return forms;
}

bool IsBase64(uint8 c) { return IsAlnum(c) || c == '+' || c == '/' || c == '-' || c == '_' || c == '='; }

void BlankFound(const Text& t, size_t at, size_t n, const Form& form)
{
    size_t end = at + n;
    // The characters next to a base64 run hold bits of the secret as well.
    if (form.kind & FORM_BASE64) {
        if (at > 0 && IsBase64(t.bytes[at - 1])) at--;
        if (end < t.length && IsBase64(t.bytes[end])) end++;
    }
    t.Blank(at, end);
}

// The headers that may stand between two parts of one message in a stream
// the log sees: a websocket frame's without a mask (2, 4 or 10 bytes) where
// a message goes on in a continuation frame, and the 12 bytes of the
// messages the web server and its plugins exchange, which carry such a
// message's parts one by one.
const size_t PART_HEADER_LENGTHS[] = { 2, 4, 10, 12 };
constexpr size_t PART_HEADER_MAX = 12;

// A secret cut in two by such a header: its start right before the
// header, its rest right after. All of it must be there, so a start of a
// byte or two is enough (a read that ended just after the secret began);
// only a short secret needs LOG_SECRET_EDGE_MIN bytes of it on that side.
void BlankAroundHeaders(const Text& t, const uint8* f, size_t n, const Form& form)
{
    const uint8* data = t.bytes;
    const size_t least = n >= 2 * LOG_SECRET_EDGE_MIN ? 1 : LOG_SECRET_EDGE_MIN;
    for (size_t at = 0; at + least <= t.length; at++) {
        if (data[at] != f[0]) continue;
        size_t k = 0;
        while (k < n - 1 && at + k < t.length && data[at + k] == f[k]) k++;
        if (k < least || k == n) continue;
        for (size_t gap : PART_HEADER_LENGTHS) {
            size_t rest = at + k + gap;
            if (rest >= t.length) continue;
            // The text may end within the rest (a reading that took the
            // header for part of the payload ends that much early): what
            // shows of it, with the start, must be enough to tell.
            size_t shown = std::min(n - k, t.length - rest);
            if (shown < n - k && (shown < LOG_SECRET_EDGE_MIN || k + shown < MASKED_SECRET_MIN)) continue;
            if (memcmp(data + rest, f + k, shown)) continue;
            BlankFound(t, at, k, form);
            BlankFound(t, rest, shown, form);
            break;
        }
    }
}

void BlankForm(const Text& t, const Form& form, bool edges)
{
    const uint8* data = t.bytes;
    size_t length = t.length, n = form.bytes.size();
    const uint8* f = reinterpret_cast<const uint8*>(form.bytes.data());
    for (size_t at = 0; at + n <= length;) {
        if (data[at] == f[0] && !memcmp(data + at, f, n)) {
            BlankFound(t, at, n, form);
            at += n;
        }
        else
            at++;
    }
    if (n > LOG_SECRET_EDGE_MIN) BlankAroundHeaders(t, f, n, form);
    if (!edges) return;
    // The secret's start at the end of the piece, its end at the start. A
    // reading of a piece may also end in the first bytes of an escape or a
    // character reference the cut left undecoded ("%2", "\\u00", "&#x7"),
    // and begin with the rest of one ("3;", "uml;").
    size_t min = form.kind & FORM_BASE64 ? BASE64_FORM_MIN : LOG_SECRET_EDGE_MIN;
    bool found = false;
    for (size_t cut = 0; cut <= CUT_ESCAPE_MAX && cut < length && !found; cut++) {
        if (cut && data[length - cut] != '%' && data[length - cut] != '\\' && data[length - cut] != '&') continue;
        for (size_t k = std::min(n - 1, length - cut); k >= min && !found; k--) {
            if (!memcmp(data + length - cut - k, f, k)) {
                BlankFound(t, length - cut - k, k + cut, form);
                found = true;
            }
        }
    }
    // Or with (a part of) the header of its next part behind it: a binary
    // byte (a frame's first, a plugin message's connection) right after it.
    for (size_t tail = 1; tail <= PART_HEADER_MAX && tail < length && !found; tail++) {
        uint8 next = data[length - tail];
        if (!((next < 0x20 && !IsSpace(next)) || next == 0x80)) continue;
        for (size_t k = std::min(n - 1, length - tail); k >= min && !found; k--)
            if (!memcmp(data + length - tail - k, f, k)) {
                BlankFound(t, length - tail - k, k, form);
                found = true;
            }
    }
    found = false;
    for (size_t cut = 0; cut <= CUT_ESCAPE_MAX && cut < length && !found; cut++) {
        if (cut && !IsAlnum(data[cut - 1]) && (!data[cut - 1] || !strchr("\"\\/;#", data[cut - 1]))) break;
        for (size_t k = std::min(n - 1, length - cut); k >= min && !found; k--) {
            if (!memcmp(data + cut, f + n - k, k)) {
                BlankFound(t, 0, cut + k, form);
                found = true;
            }
        }
    }
}

// Whether data holds f[from, from + n) masked by some four-byte key (the
// first four bytes give the key, the rest must match under it).
bool SameUnderMask(const uint8* data, const std::string& form, size_t from, size_t n)
{
    uint8 key[4];
    for (size_t j = 0; j < 4; j++) key[j] = data[j] ^ (uint8)form[from + j];
    for (size_t i = 4; i < n; i++)
        if ((uint8)(data[i] ^ key[i & 3]) != (uint8)form[from + i]) return false;
    return true;
}

// A secret in the payload of a masked websocket frame whose header is not
// in the piece (an earlier read had it): found under any mask.
void BlankMaskedForm(uint8* data, size_t length, const Form& form, bool edges)
{
    size_t n = form.bytes.size();
    for (size_t at = 0; at + n <= length;) {
        if (SameUnderMask(data + at, form.bytes, 0, n)) {
            memset(data + at, '*', n);
            at += n;
        }
        else
            at++;
    }
    if (!edges) return;
    for (size_t k = std::min(n - 1, length); k >= MASKED_SECRET_MIN; k--) {
        if (SameUnderMask(data + length - k, form.bytes, 0, k)) {
            memset(data + length - k, '*', k);
            break;
        }
    }
    for (size_t k = std::min(n - 1, length); k >= MASKED_SECRET_MIN; k--) {
        if (SameUnderMask(data, form.bytes, n - k, k)) {
            memset(data, '*', k);
            break;
        }
    }
}

// -------------------------------------------------------------- pieces

void RedactPiece(uint8* data, size_t length, bool edges, const std::vector<Secret>* secrets, bool inFrame);

void ApplyRules(const Text& t, bool edges, const std::vector<Secret>* secrets)
{
    BlankJsonMembers(t);
    BlankUserInfo(t, edges);
    BlankParameters(t);
    if (!secrets) return;
    for (const Secret& s : *secrets)
        for (const Form& f : s.forms)
            if (f.kind & FORM_TEXT) BlankForm(t, f, edges);
}

// The text and its readings with escapes undone, each reading made from
// what the rules left of the one before.
void ApplyRulesToReadings(const Text& t, bool edges, const std::vector<Secret>* secrets, int depth)
{
    ApplyRules(t, edges, secrets);
    if (depth >= DECODE_DEPTH) return;
    if (Has(t, "\\")) {
        Decoded d;
        JsonUnescaped(t, &d);
        if (d.changed) ApplyRulesToReadings(d.AsText(t.piece), edges, secrets, depth + 1);
    }
    if (Has(t, "%+")) {
        Decoded d;
        PercentDecoded(t, &d);
        if (d.changed) ApplyRulesToReadings(d.AsText(t.piece), edges, secrets, depth + 1);
    }
    if (Has(t, "&")) {
        Decoded d;
        HtmlDecoded(t, &d);
        if (d.changed) ApplyRulesToReadings(d.AsText(t.piece), edges, secrets, depth + 1);
    }
    // UTF-16 is a reading of the bytes themselves, in either byte order and
    // at either alignment (a read may cut a character in two).
    if (depth) return;
    for (bool bigEndian : { false, true })
        for (size_t offset : { (size_t)0, (size_t)1 }) {
            if (!HasUtf16Run(t, offset, bigEndian)) continue;
            Decoded d;
            Utf16Decoded(t, offset, bigEndian, &d);
            ApplyRulesToReadings(d.AsText(t.piece), edges, secrets, depth + 1);
        }
}

bool IsKnownOpcode(uint8 op) { return op <= 2 || (op >= 8 && op <= 10); }

// The last LOG_STREAM_CONTEXT bytes of what a stream's reading showed.
void KeepEnd(std::vector<uint8>* context, const uint8* bytes, size_t n)
{
    size_t keep = std::min(n, LOG_STREAM_CONTEXT);
    context->assign(bytes + n - keep, bytes + n);
}

struct FrameHeader {
    size_t length;     // with the mask
    uint64 payload;
    const uint8* key;  // four 0 bytes for a frame without a mask
    uint8 opcode;
    bool compressed;   // RSV1: the message's payload is compressed
};

const uint8 NO_MASK[4] = { 0, 0, 0, 0 };

// A websocket frame's header that stands whole at at, as RFC 6455 allows
// it (known opcode, control frames final and short, lengths in their
// shortest encoding). Found anywhere in a piece, it must be masked and use
// no reserved bit; where a frame is known to begin (following the frames
// of a stream), it may also be a server's frame without a mask, or a
// compressed one (RSV1 on a data frame).
bool FrameHeaderAt(const uint8* data, size_t length, size_t at, bool following, FrameHeader* h)
{
    if (at + 2 > length) return false;
    uint8 b0 = data[at], b1 = data[at + 1];
    uint8 op = b0 & 0x0f;
    bool masked = (b1 & 0x80) != 0;
    uint8 reserved = following && op < 8 ? 0x30 : 0x70;
    if ((b0 & reserved) || !(masked || following) || !IsKnownOpcode(op)) return false;
    uint64 payload = b1 & 0x7f;
    size_t header = 2;
    if (op >= 8 && (!(b0 & 0x80) || payload > 125)) return false;
    if (payload == 126) {
        if (at + 4 > length) return false;
        payload = (uint64)data[at + 2] << 8 | data[at + 3];
        if (payload < 126) return false;
        header = 4;
    }
    else if (payload == 127) {
        if (at + 10 > length) return false;
        payload = 0;
        for (size_t i = 2; i < 10; i++) payload = payload << 8 | data[at + i];
        if (payload < 0x10000 || payload >> 63) return false;
        header = 10;
    }
    size_t mask = masked ? 4 : 0;
    if (at + header + mask > length) return false;
    h->length = header + mask;
    h->payload = payload;
    h->key = masked ? data + at + header : NO_MASK;
    h->opcode = op;
    h->compressed = (b0 & 0x40) != 0;
    return true;
}

// Payload bytes under a mask (phase: where in the mask the first one
// stands) are blanked where the plain payload would be. With context (the
// plain bytes just before them, as they were), a credential that began
// there is found as well, whole, whatever its spelling; context gets the
// plain bytes' end in turn. The context stays in memory only.
void BlankUnderMask(uint8* data, size_t n, const uint8 key[4], size_t phase, const std::vector<Secret>* secrets,
                    std::vector<uint8>* context = nullptr)
{
    if (!n) return;
    size_t before = context ? context->size() : 0;
    std::vector<uint8> plain(before + n), read;
    if (before) memcpy(plain.data(), context->data(), before);
    for (size_t i = 0; i < n; i++) plain[before + i] = data[i] ^ key[(phase + i) & 3];
    read = plain;
    RedactPiece(plain.data(), plain.size(), true, secrets, true);
    for (size_t i = 0; i < n; i++)
        if (plain[before + i] != read[before + i]) data[i] = '*';
    if (context) {
        std::fill(context->begin(), context->end(), 0);
        KeepEnd(context, read.data(), read.size());
    }
    std::fill(read.begin(), read.end(), 0);
    std::fill(plain.begin(), plain.end(), 0);
}

// Masked websocket frames in a piece of a stream (what a browser sends us,
// and what we send a server): the payload is read unmasked with the key of
// its header and blanked where the plain payload would be. A frame may
// start anywhere in the piece (after an upgrade's header, behind another
// frame) and run past its end.
void BlankMaskedFrames(uint8* data, size_t length, const std::vector<Secret>* secrets)
{
    FrameHeader h;
    for (size_t at = 0; at + 2 <= length; at++) {
        if (!FrameHeaderAt(data, length, at, false, &h)) continue;
        size_t start = at + h.length;
        BlankUnderMask(data + start, (size_t)std::min<uint64>(h.payload, length - start), h.key, 0, secrets);
    }
}

enum FrameKind : uint8 {
    FRAME_DATA,         // read with what its message showed before it
    FRAME_CONTROL,      // read alone: it may stand between two parts of a message
    FRAME_COMPRESSED,   // nobody can read it here: only its length shows
};

void BlankPayload(LogStream* stream, uint8* data, size_t n, const uint8 key[4], size_t phase,
                  const std::vector<Secret>* secrets)
{
    if (stream->frameKind == FRAME_COMPRESSED)
        memset(data, '*', n);
    else if (stream->frameKind == FRAME_CONTROL)
        BlankUnderMask(data, n, key, phase, secrets);
    else
        BlankUnderMask(data, n, key, phase, secrets, &stream->frameEnd);
}

// The payload of the frame whose header h is starts: what it is read as.
void StartFrame(LogStream* stream, const FrameHeader& h)
{
    if (h.opcode == 1 || h.opcode == 2) {
        // A new message.
        stream->frameEnd.clear();
        stream->compressed = h.compressed;
    }
    stream->frameKind = h.opcode >= 8 ? FRAME_CONTROL : stream->compressed ? FRAME_COMPRESSED : FRAME_DATA;
}

// The longest frame header, its mask included.
constexpr size_t FRAME_HEADER_MAX = 14;

// Whether the bytes from at on are the start of a frame header that the
// piece cut.
bool CutFrameHeader(const uint8* data, size_t length, size_t at)
{
    if (length - at >= FRAME_HEADER_MAX) return false;
    uint8 padded[2 * FRAME_HEADER_MAX] = {};
    memcpy(padded, data + at, length - at);
    // A 64-bit length that the padding would make too short.
    for (size_t i = length - at; i < FRAME_HEADER_MAX; i++) padded[i] = 0x7f;
    FrameHeader h;
    return FrameHeaderAt(padded, sizeof(padded), 0, true, &h);
}

// Follows the frames of a stream from at on, frame after frame, and keeps
// in stream the one that runs past the end of the piece. A message's
// continuation frames are read on from where its frames before left it,
// so that a credential cut between two of them is found in both.
void FollowFrames(LogStream* stream, uint8* data, size_t length, size_t at, const std::vector<Secret>* secrets)
{
    FrameHeader h;
    stream->framesNext = false;
    while (at < length && FrameHeaderAt(data, length, at, true, &h)) {
        size_t start = at + h.length;
        size_t n = (size_t)std::min<uint64>(h.payload, length - start);
        // The key is read before the payload's blanking can change it.
        uint8 key[4];
        memcpy(key, h.key, 4);
        StartFrame(stream, h);
        BlankPayload(stream, data + start, n, key, 0, secrets);
        at = start + n;
        if (h.payload > n) {
            stream->payloadLeft = h.payload - n;
            memcpy(stream->key, key, 4);
            stream->phase = (uint8)(n & 3);
            return;
        }
        stream->framesNext = at == length;
    }
    if (at < length && CutFrameHeader(data, length, at)) stream->headerPart.assign(data + at, data + length);
}

// The header the last piece ended in, completed by the first bytes of this
// one: the frame is followed from there. Returns the header bytes of this
// piece.
size_t ResumeFrame(LogStream* stream, const uint8* data, size_t length)
{
    std::vector<uint8> joined;
    joined.swap(stream->headerPart);
    size_t before = joined.size();
    joined.insert(joined.end(), data, data + std::min(length, FRAME_HEADER_MAX));
    FrameHeader h;
    if (!FrameHeaderAt(joined.data(), joined.size(), 0, true, &h)) {
        if (length < FRAME_HEADER_MAX && CutFrameHeader(joined.data(), joined.size(), 0)) stream->headerPart = joined;
        return 0;
    }
    StartFrame(stream, h);
    memcpy(stream->key, h.key, 4);
    stream->phase = 0;
    stream->payloadLeft = h.payload;
    stream->framesNext = !h.payload;
    return h.length - before;
}

enum HttpPlace : uint8 {
    HTTP_HEADER,        // in a message's header, or in a body not followed
    HTTP_CODED_BODY,    // in a body under a coding, httpLeft bytes to come
    HTTP_CHUNK_SIZE,    // on the size line of a coded body's next chunk
    HTTP_CHUNK_DATA,    // in a coded body's chunk, httpLeft bytes to come
    HTTP_CODED_TO_END,  // in a coded body that ends with the stream
    HTTP_CODED_TAIL,    // behind a coded body by its length, until the next message's "HTTP/1."
};

// What ends the blanking behind a coded body by its length: a stream may
// hold other bytes within the body than the length counts (the headers of
// the messages a plugin's connection carries it in), so the body's end is
// taken to be where the next message shows its version.
const char HTTP_VERSION_MARK[] = "HTTP/1.";

bool StartsNoCase(const std::string& line, const char* prefix)
{
    size_t n = strlen(prefix);
    if (line.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (Lower((uint8)line[i]) != (uint8)prefix[i]) return false;
    return true;
}

// One line of a header (its line end removed).
void HttpHeaderLine(LogStream* stream, const std::string& line)
{
    if (stream->httpLines++ == 0) {
        stream->httpResponse = StartsNoCase(line, "http/");
        return;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    std::string value = line.substr(colon + 1);
    if (StartsNoCase(line, "content-length:")) {
        size_t i = value.find_first_not_of(" \t");
        uint64 n = 0;
        size_t digits = 0;
        for (; i != std::string::npos && i < value.size() && value[i] >= '0' && value[i] <= '9' && digits < 19;
             i++, digits++)
            n = n * 10 + (uint64)(value[i] - '0');
        if (digits) {
            stream->httpLength = true;
            stream->httpLeft = n;
        }
        return;
    }
    bool content = StartsNoCase(line, "content-encoding:");
    if (!content && !StartsNoCase(line, "transfer-encoding:")) return;
    // Every coding but identity (and chunked, which frames a transfer)
    // leaves bytes nobody reads here.
    for (size_t from = 0; from <= value.size();) {
        size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        std::string coding = value.substr(from, comma - from);
        size_t b = coding.find_first_not_of(" \t");
        coding = b == std::string::npos ? std::string() : coding.substr(b, coding.find_last_not_of(" \t") + 1 - b);
        if (!content && StartsNoCase(coding, "chunked") && coding.size() == 7)
            stream->httpChunked = true;
        else if (!coding.empty() && !(StartsNoCase(coding, "identity") && coding.size() == 8))
            stream->httpCoded = true;
        from = comma + 1;
    }
}

// The empty line that ends a header: where its body goes.
void HttpHeaderEnd(LogStream* stream)
{
    if (stream->httpCoded) {
        if (stream->httpChunked)
            stream->http = HTTP_CHUNK_SIZE;
        else if (stream->httpLength)
            stream->http = stream->httpLeft ? HTTP_CODED_BODY : HTTP_HEADER;
        else if (stream->httpResponse)
            stream->http = HTTP_CODED_TO_END;
    }
    stream->httpCoded = stream->httpChunked = stream->httpLength = stream->httpResponse = false;
    stream->httpLines = 0;
}

// Follows the stream's HTTP messages and blanks the bodies that are under
// a coding, keeping their length (and the chunk lines that frame them).
// Any stream is read this way: bytes that only look like a header blank
// more than needed, never less.
void BlankCodedBodies(LogStream* stream, uint8* data, size_t length)
{
    for (size_t at = 0; at < length;) {
        switch (stream->http) {
        case HTTP_CODED_TO_END:
            memset(data + at, '*', length - at);
            return;
        case HTTP_CODED_BODY:
        case HTTP_CHUNK_DATA: {
            size_t n = (size_t)std::min<uint64>(stream->httpLeft, length - at);
            memset(data + at, '*', n);
            at += n;
            stream->httpLeft -= n;
            if (!stream->httpLeft) {
                stream->http = stream->http == HTTP_CHUNK_DATA ? HTTP_CHUNK_SIZE : HTTP_CODED_TAIL;
                stream->httpLines = 0;
            }
            break;
        }
        case HTTP_CODED_TAIL: {
            const size_t mark = sizeof(HTTP_VERSION_MARK) - 1;
            uint8 c = data[at];
            if (c == (uint8)HTTP_VERSION_MARK[stream->httpLines]) stream->httpLines++;
            else stream->httpLines = c == 'H' ? 1 : 0;
            if (stream->httpLines < mark) {
                data[at++] = '*';
                break;
            }
            // The next message: its first line is read from here.
            at++;
            stream->http = HTTP_HEADER;
            stream->httpLines = 0;
            stream->httpLine = HTTP_VERSION_MARK;
            break;
        }
        default: {
            uint8 c = data[at++];
            if (c != '\n') {
                if (stream->httpLine.size() < HTTP_LINE_KEPT) stream->httpLine += (char)c;
                else if (stream->http == HTTP_CHUNK_SIZE) stream->http = HTTP_CODED_TO_END;
                continue;
            }
            std::string line;
            line.swap(stream->httpLine);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (stream->http == HTTP_CHUNK_SIZE) {
                // The line end behind a chunk's data comes first.
                if (line.empty()) continue;
                uint64 size = 0;
                size_t digits = 0;
                while (digits < line.size() && digits < 16 && HexValue((uint8)line[digits]) >= 0)
                    size = size * 16 + (uint64)HexValue((uint8)line[digits++]);
                if (!digits || (digits < line.size() && !strchr("; \t", line[digits]))) {
                    // No chunk framing any more: nothing after it is shown.
                    stream->http = HTTP_CODED_TO_END;
                    continue;
                }
                stream->httpLeft = size;
                stream->http = size ? HTTP_CHUNK_DATA : HTTP_HEADER;   // the trailer reads as a header
                continue;
            }
            if (line.empty()) {
                if (stream->httpLines) HttpHeaderEnd(stream);
                continue;
            }
            HttpHeaderLine(stream, line);
            break;
        }
        }
    }
}

void RedactStream(LogStream* stream, uint8* data, size_t length, const std::vector<Secret>* secrets)
{
    // Each reading below sees the bytes as they came: one that blanked a
    // part of a secret (the start of a value, a frame it took for a
    // compressed one) must not hide the rest of it from the others.
    std::vector<uint8> raw(data, data + length);
    BlankCodedBodies(stream, data, length);
    size_t at = stream->headerPart.empty() ? 0 : ResumeFrame(stream, data, length);
    if (stream->payloadLeft && at < length) {
        // The rest of the frame the last piece ended in, read on from where
        // that piece left it.
        size_t n = (size_t)std::min<uint64>(stream->payloadLeft, length - at);
        BlankPayload(stream, data + at, n, stream->key, stream->phase, secrets);
        stream->payloadLeft -= n;
        stream->phase = (uint8)((stream->phase + n) & 3);
        at += n;
        stream->framesNext = !stream->payloadLeft;
    }
    if (at < length) {
        // Frames begin behind the last one, at the start of a piece, or
        // behind the header of an upgrade (whose empty line a read may
        // have cut).
        FrameHeader h;
        if (!stream->framesNext && !(at == 0 && FrameHeaderAt(data, length, 0, false, &h))) {
            const uint8 end[] = { '\r', '\n', '\r', '\n' };
            size_t kept = at ? 0 : std::min<size_t>(3, stream->streamEnd.size());
            std::vector<uint8> seen(stream->streamEnd.end() - kept, stream->streamEnd.end());
            seen.insert(seen.end(), data + at, data + length);
            size_t found = 0;
            for (size_t p = 0; p + 4 <= seen.size(); p++)
                if (!memcmp(seen.data() + p, end, 4)) found = p + 4;
            at = found ? at + found - kept : length;
        }
        FollowFrames(stream, data, length, at, secrets);
    }
    // The piece is read on from the end of the one before, so that a
    // credential a read cut in two is found in its second part as well.
    size_t before = stream->streamEnd.size();
    std::vector<uint8> joined(before + length);
    if (before) memcpy(joined.data(), stream->streamEnd.data(), before);
    memcpy(joined.data() + before, raw.data(), length);
    // The end is kept as it was: a secret that began there is found whole
    // behind it, whatever stands between its parts.
    std::fill(stream->streamEnd.begin(), stream->streamEnd.end(), 0);
    KeepEnd(&stream->streamEnd, joined.data(), joined.size());
    RedactPiece(joined.data(), joined.size(), true, secrets, false);
    // What this reading blanked is blanked as well as what the frames'
    // and the bodies' readings did.
    for (size_t i = 0; i < length; i++)
        if (joined[before + i] != raw[i]) data[i] = '*';
    std::fill(joined.begin(), joined.end(), 0);
    std::fill(raw.begin(), raw.end(), 0);
}

// Blanks in data what a reading blanked in its copy of the bytes.
void BlankWhereChanged(uint8* data, const std::vector<uint8>& read, const std::vector<uint8>& raw)
{
    for (size_t i = 0; i < raw.size(); i++)
        if (read[i] != raw[i]) data[i] = '*';
}

void RedactPiece(uint8* data, size_t length, bool edges, const std::vector<Secret>* secrets, bool inFrame)
{
    if (inFrame) {
        ApplyRulesToReadings(Text{ data, length, data, nullptr, nullptr }, edges, secrets, 0);
        return;
    }
    // Each reading sees the bytes as they came: a frame header found by
    // chance in a payload unmasks it with a wrong key and may blank a few
    // bytes of a secret, which must not hide the rest of it from the search
    // under any mask.
    std::vector<uint8> raw(data, data + length), read(raw);
    BlankMaskedFrames(read.data(), length, secrets);
    BlankWhereChanged(data, read, raw);
    read = raw;
    ApplyRulesToReadings(Text{ read.data(), length, read.data(), nullptr, nullptr }, edges, secrets, 0);
    BlankWhereChanged(data, read, raw);
    if (edges && secrets) {
        read = raw;
        for (const Secret& s : *secrets)
            for (const Form& f : s.forms)
                if (f.kind & FORM_MASKED) BlankMaskedForm(read.data(), length, f, edges);
        BlankWhereChanged(data, read, raw);
    }
    std::fill(read.begin(), read.end(), 0);
    std::fill(raw.begin(), raw.end(), 0);
}

}  // namespace

void debug_redact_json_secrets(uint8* data, size_t length)
{
    if (!data || !length) return;
    BlankJsonMembers(Text{ data, length, data, nullptr, nullptr });
}

void log_redact(uint8* data, size_t length, bool edges)
{
    if (!data || !length) return;
    Registry& r = Secrets();
    if (!r.count.load(std::memory_order_acquire)) {
        RedactPiece(data, length, edges, nullptr, false);
        return;
    }
    std::lock_guard<std::mutex> hold(r.lock);
    RedactPiece(data, length, edges, &r.secrets, false);
}

namespace {

// A piece of a stream of messages: the headers are followed and left as
// they are, each message's data is read on in its connection's stream.
void RedactMessages(LogStream* stream, uint8* data, size_t length, const std::vector<Secret>* secrets)
{
    const size_t header = stream->messageHeader;
    for (size_t at = 0; at < length;) {
        if (!stream->messageLeft) {
            size_t n = std::min(header - stream->messageHead.size(), length - at);
            stream->messageHead.insert(stream->messageHead.end(), data + at, data + at + n);
            at += n;
            if (stream->messageHead.size() < header) return;
            const uint8* h = stream->messageHead.data();
            stream->messageLeft = (uint32)h[header - 2] << 8 | h[header - 1];
            uint32 connection = (uint32)h[0] << 24 | (uint32)h[1] << 16 | (uint32)h[2] << 8 | h[3];
            stream->messageHead.clear();
            if (!stream->connections.count(connection) &&
                stream->connections.size() >= LOG_MESSAGE_CONNECTIONS_MAX)
                stream->connections.erase(stream->connections.begin());
            std::unique_ptr<LogStream>& c = stream->connections[connection];
            if (!c) c.reset(new LogStream);
            stream->messageConnection = connection;
            continue;
        }
        size_t n = std::min<size_t>(stream->messageLeft, length - at);
        RedactStream(stream->connections[stream->messageConnection].get(), data + at, n, secrets);
        stream->messageLeft -= (uint32)n;
        at += n;
    }
}

void RedactAnyStream(LogStream* stream, uint8* data, size_t length, const std::vector<Secret>* secrets)
{
    if (stream->messageHeader >= 6)
        RedactMessages(stream, data, length, secrets);
    else
        RedactStream(stream, data, length, secrets);
}

}  // namespace

void log_redact_stream(LogStream* stream, uint8* data, size_t length)
{
    if (!stream) {
        log_redact(data, length, true);
        return;
    }
    if (!data || !length) return;
    Registry& r = Secrets();
    if (!r.count.load(std::memory_order_acquire)) {
        RedactAnyStream(stream, data, length, nullptr);
        return;
    }
    std::lock_guard<std::mutex> hold(r.lock);
    RedactAnyStream(stream, data, length, &r.secrets);
}

void LogSecret::Set(const std::string& text)
{
    Registry& r = Secrets();
    std::lock_guard<std::mutex> hold(r.lock);
    if (id) {
        for (auto it = r.secrets.begin(); it != r.secrets.end(); ++it)
            if (it->id == id) {
                Wipe(&it->forms);
                r.secrets.erase(it);
                break;
            }
        id = 0;
    }
    if (!text.empty()) {
        if (r.secrets.size() >= LOG_SECRETS_MAX) {
            Wipe(&r.secrets.front().forms);
            r.secrets.erase(r.secrets.begin());
        }
        id = r.nextId++;
        r.secrets.push_back(Secret{ id, FormsOf(text) });
    }
    r.count.store(r.secrets.size(), std::memory_order_release);
}
