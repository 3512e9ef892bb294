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

bool IsSpace(uint8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A JSON text read at a nesting level: level 0 is the text as it stands,
// level 1 the text of a string inside it (every '"' and '\' of the inner
// text escaped by a '\'). A unit is one character of the level's text: one
// byte, or at level 1 an escape pair.
struct Level {
    uint8* data;
    size_t length;
    bool escaped;

    size_t UnitSize(size_t at) const
    {
        return escaped && data[at] == '\\' && at + 1 < length ? 2 : 1;
    }
    uint8 Unit(size_t at) const { return UnitSize(at) == 2 ? data[at + 1] : data[at]; }
    // True when a quote of this level stands at at (and moves past it).
    bool Quote(size_t* at) const
    {
        if (*at >= length) return false;
        if (escaped) {
            if (data[*at] != '\\' || *at + 1 >= length || data[*at + 1] != '"') return false;
            *at += 2;
            return true;
        }
        if (data[*at] != '"') return false;
        *at += 1;
        return true;
    }
    void SkipSpace(size_t* at) const
    {
        while (*at < length && IsSpace(data[*at])) (*at)++;
    }
    void Blank(size_t at, size_t n) const { memset(data + at, '*', std::min(n, length - at)); }
};

// The member name that starts at at (just past its opening quote), if it
// is a secret one; returns where its value's first character is, or 0.
size_t SecretValueStart(const Level& level, size_t at)
{
    for (const char* name : JSON_SECRET_NAMES) {
        size_t n = strlen(name);
        if (at + n > level.length || memcmp(level.data + at, name, n)) continue;
        size_t p = at + n;
        if (!level.Quote(&p)) continue;
        level.SkipSpace(&p);
        if (p >= level.length || level.data[p] != ':') return 0;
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
    while (at < level.length) {
        size_t unit = level.UnitSize(at);
        uint8 c = level.Unit(at);
        if (c == '"') break;
        if (c == '\\') {
            // An escape of the value's own level: its next unit is part of
            // the value whatever it is, a quote included.
            level.Blank(at, unit);
            at += unit;
            if (at >= level.length) break;
            unit = level.UnitSize(at);
        }
        level.Blank(at, unit);
        at += unit;
    }
    return at;
}

// -------------------------------------------------------------- secrets

struct Form {
    std::string bytes;
    bool noCase;   // percent-encoded: either case of the hex digits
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

std::string JsonEscaped(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            else
                out += (char)c;
        }
    }
    return out;
}

// Percent-encoded as an address carries it: kept are the characters in
// keep besides letters and digits; a space is '+' in form encoding.
std::string PercentEncoded(const std::string& text, const char* keep, bool plusForSpace)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c && strchr(keep, c)))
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
    auto add = [&](std::string bytes, bool noCase) {
        for (const Form& f : forms)
            if (f.bytes == bytes) return;
        forms.push_back(Form{ std::move(bytes), noCase });
    };
    add(text, false);
    add(JsonEscaped(text), false);
    // RFC 3986's unreserved characters, and what a page's encodeURIComponent
    // leaves as well.
    add(PercentEncoded(text, "-._~", false), true);
    add(PercentEncoded(text, "-._~!'()*", false), true);
    add(PercentEncoded(text, "-._~", true), true);
    return forms;
}

bool SameBytes(const uint8* a, const std::string& b, size_t n, size_t bFrom, bool noCase)
{
    for (size_t i = 0; i < n; i++) {
        uint8 x = a[i], y = (uint8)b[bFrom + i];
        if (noCase) {
            if (x >= 'a' && x <= 'z') x = (uint8)(x - 32);
            if (y >= 'a' && y <= 'z') y = (uint8)(y - 32);
        }
        if (x != y) return false;
    }
    return true;
}

void BlankForm(uint8* data, size_t length, const Form& form, bool edges)
{
    size_t n = form.bytes.size();
    if (!n) return;
    for (size_t at = 0; at + n <= length;) {
        if (SameBytes(data + at, form.bytes, n, 0, form.noCase)) {
            memset(data + at, '*', n);
            at += n;
        }
        else
            at++;
    }
    if (!edges) return;
    // The secret's start at the end of the piece, its end at the start.
    for (size_t k = std::min(n - 1, length); k >= LOG_SECRET_EDGE_MIN; k--) {
        if (SameBytes(data + length - k, form.bytes, k, 0, form.noCase)) {
            memset(data + length - k, '*', k);
            break;
        }
    }
    for (size_t k = std::min(n - 1, length); k >= LOG_SECRET_EDGE_MIN; k--) {
        if (SameBytes(data, form.bytes, k, n - k, form.noCase)) {
            memset(data, '*', k);
            break;
        }
    }
}

}  // namespace

void debug_redact_json_secrets(uint8* data, size_t length)
{
    for (size_t at = 0; at < length; at++) {
        if (data[at] != '"') continue;
        // A quote with a backslash before it is one of a message carried in
        // another's string.
        Level level{ data, length, at > 0 && data[at - 1] == '\\' };
        size_t value = SecretValueStart(level, at + 1);
        if (!value) continue;
        size_t end = BlankValue(level, value);
        if (end > at) at = end - 1;
    }
}

void log_redact(uint8* data, size_t length, bool edges)
{
    if (!data || !length) return;
    debug_redact_json_secrets(data, length);
    Registry& r = Secrets();
    if (!r.count.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(r.lock);
    for (const Secret& s : r.secrets)
        for (const Form& f : s.forms) BlankForm(data, length, f, edges);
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
