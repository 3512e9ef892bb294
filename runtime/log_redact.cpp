#include "runtime/log_redact.h"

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
// The longest start of an escape a cut may leave: "\\u00e" (and what may
// be left of one at the start of the next piece).
constexpr size_t CUT_ESCAPE_MAX = 5;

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
        bool cut = end == t.length && edges;
        if (end > start && (end < t.length ? t.bytes[end] == '@' : cut)) {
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
    if (!edges) return;
    // The secret's start at the end of the piece, its end at the start. A
    // reading of a piece may also end in the first bytes of an escape the
    // cut left undecoded ("%2", "\\u00"), and begin with the rest of one.
    size_t min = form.kind & FORM_BASE64 ? BASE64_FORM_MIN : LOG_SECRET_EDGE_MIN;
    bool found = false;
    for (size_t cut = 0; cut <= CUT_ESCAPE_MAX && cut < length && !found; cut++) {
        if (cut && data[length - cut] != '%' && data[length - cut] != '\\') continue;
        for (size_t k = std::min(n - 1, length - cut); k >= min && !found; k--) {
            if (!memcmp(data + length - cut - k, f, k)) {
                BlankFound(t, length - cut - k, k + cut, form);
                found = true;
            }
        }
    }
    found = false;
    for (size_t cut = 0; cut <= CUT_ESCAPE_MAX && cut < length && !found; cut++) {
        if (cut && (!data[cut - 1] || !strchr("0123456789abcdefABCDEFu\"\\/nrt", data[cut - 1]))) break;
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
}

bool IsKnownOpcode(uint8 op) { return op <= 2 || (op >= 8 && op <= 10); }

// The last LOG_STREAM_CONTEXT bytes of what a stream's reading showed.
void KeepEnd(std::vector<uint8>* context, const uint8* bytes, size_t n)
{
    size_t keep = std::min(n, LOG_STREAM_CONTEXT);
    context->assign(bytes + n - keep, bytes + n);
}

struct MaskedHeader {
    size_t length;     // with the mask
    uint64 payload;
    const uint8* key;
};

// A masked websocket frame's header that stands whole at at, as RFC 6455
// allows it (known opcode, no reserved bit, control frames final and short,
// lengths in their shortest encoding).
bool MaskedHeaderAt(const uint8* data, size_t length, size_t at, MaskedHeader* h)
{
    if (at + 2 > length) return false;
    uint8 b0 = data[at], b1 = data[at + 1];
    uint8 op = b0 & 0x0f;
    if ((b0 & 0x70) || !(b1 & 0x80) || !IsKnownOpcode(op)) return false;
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
    if (at + header + 4 > length) return false;
    h->length = header + 4;
    h->payload = payload;
    h->key = data + at + header;
    return true;
}

// Payload bytes under a mask (phase: where in the mask the first one
// stands) are blanked where the plain payload would be. With context (the
// plain bytes just before them, as blanked), a credential that began there
// is found as well; context gets the plain bytes' end in turn.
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
    if (context) KeepEnd(context, plain.data(), plain.size());
    std::fill(read.begin(), read.end(), 0);
}

// Masked websocket frames in a piece of a stream (what a browser sends us,
// and what we send a server): the payload is read unmasked with the key of
// its header and blanked where the plain payload would be. A frame may
// start anywhere in the piece (after an upgrade's header, behind another
// frame) and run past its end.
void BlankMaskedFrames(uint8* data, size_t length, const std::vector<Secret>* secrets)
{
    MaskedHeader h;
    for (size_t at = 0; at + 2 <= length; at++) {
        if (!MaskedHeaderAt(data, length, at, &h)) continue;
        size_t start = at + h.length;
        BlankUnderMask(data + start, (size_t)std::min<uint64>(h.payload, length - start), h.key, 0, secrets);
    }
}

// Follows the frames of a stream from at on, frame after frame, and keeps
// in stream the one that runs past the end of the piece.
void FollowFrames(LogStream* stream, uint8* data, size_t length, size_t at, const std::vector<Secret>* secrets)
{
    MaskedHeader h;
    stream->framesNext = false;
    while (at < length && MaskedHeaderAt(data, length, at, &h)) {
        size_t start = at + h.length;
        size_t n = (size_t)std::min<uint64>(h.payload, length - start);
        // The key is read before the payload's blanking can change it.
        uint8 key[4];
        memcpy(key, h.key, 4);
        stream->frameEnd.clear();
        BlankUnderMask(data + start, n, key, 0, secrets, &stream->frameEnd);
        at = start + n;
        if (h.payload > n) {
            stream->payloadLeft = h.payload - n;
            memcpy(stream->key, key, 4);
            stream->phase = (uint8)(n & 3);
            return;
        }
        stream->framesNext = at == length;
    }
}

void RedactStream(LogStream* stream, uint8* data, size_t length, const std::vector<Secret>* secrets)
{
    size_t at = 0;
    if (stream->payloadLeft) {
        // The rest of the frame the last piece ended in, read on from where
        // that piece left it.
        size_t n = (size_t)std::min<uint64>(stream->payloadLeft, length);
        BlankUnderMask(data, n, stream->key, stream->phase, secrets, &stream->frameEnd);
        stream->payloadLeft -= n;
        stream->phase = (uint8)((stream->phase + n) & 3);
        at = n;
        stream->framesNext = !stream->payloadLeft;
    }
    if (at < length) {
        // Frames begin behind the last one, at the start of a piece, or
        // behind the header of an upgrade.
        MaskedHeader h;
        if (!stream->framesNext && !(at == 0 && MaskedHeaderAt(data, length, 0, &h))) {
            const uint8 end[] = { '\r', '\n', '\r', '\n' };
            const uint8* found = nullptr;
            for (const uint8* p = data + at; p + 4 <= data + length; p++)
                if (!memcmp(p, end, 4)) found = p;
            at = found ? (size_t)(found + 4 - data) : length;
        }
        FollowFrames(stream, data, length, at, secrets);
    }
    // The piece is read on from the end of the one before, so that a
    // credential a read cut in two is found in its second part as well.
    size_t before = stream->streamEnd.size();
    std::vector<uint8> joined(before + length);
    if (before) memcpy(joined.data(), stream->streamEnd.data(), before);
    memcpy(joined.data() + before, data, length);
    RedactPiece(joined.data(), joined.size(), true, secrets, false);
    memcpy(data, joined.data() + before, length);
    KeepEnd(&stream->streamEnd, joined.data(), joined.size());
}

void RedactPiece(uint8* data, size_t length, bool edges, const std::vector<Secret>* secrets, bool inFrame)
{
    if (!inFrame) BlankMaskedFrames(data, length, secrets);
    ApplyRulesToReadings(Text{ data, length, data, nullptr, nullptr }, edges, secrets, 0);
    if (inFrame || !edges || !secrets) return;
    for (const Secret& s : *secrets)
        for (const Form& f : s.forms)
            if (f.kind & FORM_MASKED) BlankMaskedForm(data, length, f, edges);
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

void log_redact_stream(LogStream* stream, uint8* data, size_t length)
{
    if (!stream) {
        log_redact(data, length, true);
        return;
    }
    if (!data || !length) return;
    Registry& r = Secrets();
    if (!r.count.load(std::memory_order_acquire)) {
        RedactStream(stream, data, length, nullptr);
        return;
    }
    std::lock_guard<std::mutex> hold(r.lock);
    RedactStream(stream, data, length, &r.secrets);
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
