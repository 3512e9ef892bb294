#include "bridge/shell_json.h"

#include <algorithm>
#include <string>

#include "runtime/json_number.h"

namespace {

inline bool is_space(char16_t c)
{
    return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ';
}

// The characters that may begin or run on a bare token (numbers, true,
// false, null).
inline bool is_token(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-';
}

// The end of the number or word (true, false, null) at p, by JSON's
// grammar as the core reads it: a file a person wrote with 1.5 or 1E+5 in
// it is read here as the core reads it. p itself when none begins there,
// and for a number beyond a double: the core refuses the whole file, and so
// does the shell, or it would read keys from a file the core holds as
// unreadable.
size_t token_end(std::u16string_view t, size_t p)
{
    for (std::u16string_view word : {u"true", u"false", u"null"})
        if (t.substr(p, word.size()) == word) return p + word.size();
    const char16_t* begin = t.data() + p;
    bool outOfRange;
    const char16_t* end = json_number_end(begin, t.data() + t.size(), &outOfRange);
    if (!end || outOfRange) return p;
    return p + size_t(end - begin);
}

inline int hex_digit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Unescapes from p (just after the opening quotation mark) onto out; the
// position of the closing quotation mark, or the text's length when the text
// ends first.
size_t unescape(std::u16string_view t, size_t p, std::u16string& out)
{
    const size_t n = t.size();
    while (p < n) {
        size_t run = p;
        while (run < n && t[run] != u'"' && t[run] != u'\\') run++;
        out.append(t.data() + p, run - p);
        p = run;
        if (p >= n) break;
        if (t[p] == u'"') return p;
        if (p + 1 >= n) return n;
        char16_t e = t[p + 1];
        p += 2;
        switch (e) {
        case u'"':
        case u'/':
        case u'\\': out += e; break;
        case u'b': out += u'\b'; break;
        case u'f': out += u'\f'; break;
        case u'n': out += u'\n'; break;
        case u'r': out += u'\r'; break;
        case u't': out += u'\t'; break;
        case u'u': {
            if (n - p < 4) return n;
            // As many of the four as are hexadecimal digits make the number.
            unsigned v = 0;
            for (size_t k = 0; k < 4; k++) {
                int h = hex_digit(t[p + k]);
                if (h < 0) break;
                v = v * 16 + unsigned(h);
            }
            out += char16_t(v);
            p += 4;
            break;
        }
        default: break;  // an unknown escape drops both characters
        }
    }
    return n;
}

void escape(const char16_t* s, size_t n, std::u16string& out)
{
    static const char16_t hex[] = u"0123456789abcdef";
    out += u'"';
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run < n && s[run] >= 0x20 && s[run] != u'"' && s[run] != u'\\') run++;
        out.append(s + i, run - i);
        i = run;
        if (i >= n) break;
        char16_t c = s[i++];
        switch (c) {
        case u'"': out += u"\\\""; break;
        case u'\\': out += u"\\\\"; break;
        case u'\b': out += u"\\b"; break;
        case u'\t': out += u"\\t"; break;
        case u'\n': out += u"\\n"; break;
        case u'\f': out += u"\\f"; break;
        case u'\r': out += u"\\r"; break;
        default:
            out += u"\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    out += u'"';
}

std::u16string ascii(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

}  // namespace

void JsonContentArray::set(size_t i, const JsonContent* node)
{
    if (i > nodes.size()) return;
    if (i == nodes.size()) {
        nodes.push_back(node ? *node : JsonContent());
        present.push_back(node != nullptr);
        return;
    }
    if (node) nodes[i] = *node;
    present[i] = node != nullptr;
}

void JsonIo::reset()
{
    index = 0;
    content.clear();
    texts.clear();
}

uint32_t JsonIo::Store(std::u16string_view text)
{
    uint32_t at = uint32_t(texts.size());
    texts.append(text.data(), text.size());
    return at;
}

bool JsonIo::Put(unsigned type, unsigned flags, unsigned base, uint32_t nameAt, uint32_t nameLength, bool hasName,
                 uint32_t infoAt, uint32_t infoLength, bool hasInfo)
{
    JsonContent node;
    node.set_desc(type, type == VALUE ? infoLength : 0, flags, base & 0xfff);
    node.nameAt = nameAt;
    node.nameLength = nameLength;
    node.hasName = hasName;
    node.infoAt = infoAt;
    node.infoLength = infoLength;
    node.hasInfo = hasInfo;
    content.set(index, &node);
    index++;
    return true;
}

uint16_t JsonIo::add(unsigned type, unsigned flags, uint16_t base, JsonText name, JsonText info)
{
    if (type > VALUE || flags > 3) return 0;
    if (info && info->size() >= MAX_TEXT) return 0;
    if (index >= MAX_BUILT) return 0;
    uint32_t pos = 0;
    if (base != NONE) {
        // Only the last node's enclosing containers take children.
        const JsonContent* parent = base < index ? content.get(base) : nullptr;
        if (!parent || parent->get_type() == VALUE) return 0;
        pos = uint32_t(base) + parent->get_count() + 1;
    }
    if (pos != index) return 0;
    // A name or text taken from this document would move as the store grows.
    std::u16string nameCopy, infoCopy;
    auto inside = [&](JsonText v) {
        return v && !texts.empty() && v->data() >= texts.data() && v->data() < texts.data() + texts.size();
    };
    if (inside(name)) name = nameCopy.assign(name->begin(), name->end());
    if (inside(info)) info = infoCopy.assign(info->begin(), info->end());
    uint32_t nameAt = name ? Store(*name) : 0;
    uint32_t infoAt = info ? Store(*info) : 0;
    Put(type, flags, base, nameAt, name ? uint32_t(name->size()) : 0, bool(name), infoAt,
        info ? uint32_t(info->size()) : 0, bool(info));
    // Every enclosing container grows by one; the top level's stored parent
    // (4095) is never below index, which stays under MAX_BUILT.
    for (unsigned b = base; b < pos;) {
        JsonContent* c = content.at(b);
        if (!c) break;
        c->set_count(c->get_count() + 1);
        b = c->get_base();
    }
    return uint16_t(pos);
}

uint16_t JsonIo::add_string(uint16_t base, JsonText name, JsonText value)
{
    return value ? add(VALUE, FLAG_STRING, base, name, value) : 0;
}

uint16_t JsonIo::add_json(uint16_t base, JsonText name, JsonText value)
{
    return value ? add(VALUE, 0, base, name, value) : 0;
}

uint16_t JsonIo::add_int(uint16_t base, JsonText name, int32_t value)
{
    return add(VALUE, 0, base, name, std::u16string_view(ascii(std::to_string(value))));
}

uint16_t JsonIo::add_unsigned(uint16_t base, JsonText name, uint32_t value)
{
    return add(VALUE, 0, base, name, std::u16string_view(ascii(std::to_string(value))));
}

uint16_t JsonIo::add_bool(uint16_t base, JsonText name, bool value)
{
    return add(VALUE, 0, base, name, value ? std::u16string_view(u"true") : std::u16string_view(u"false"));
}

JsonText JsonIo::name_of(uint16_t i) const
{
    const JsonContent* c = i < index ? content.get(i) : nullptr;
    if (!c || !c->hasName) return std::nullopt;
    return std::u16string_view(texts.data() + c->nameAt, c->nameLength);
}

JsonText JsonIo::info_of(uint16_t i) const
{
    const JsonContent* c = i < index ? content.get(i) : nullptr;
    if (!c || !c->hasInfo) return std::nullopt;
    return std::u16string_view(texts.data() + c->infoAt, c->infoLength);
}

unsigned JsonIo::encode_to_string(uint16_t i, std::u16string& out) const
{
    const JsonContent* top = i < index ? content.get(i) : nullptr;
    if (!top) return 0;
    auto value = [&](const JsonContent* c) {
        if (!c->hasInfo) return;
        // Never more than the text holds, whatever the count says.
        size_t n = std::min<size_t>(c->get_count(), c->infoLength);
        if (c->get_flags() & FLAG_STRING) escape(texts.data() + c->infoAt, n, out);
        else out.append(texts.data() + c->infoAt, n);
    };
    if (top->get_type() == VALUE) {
        value(top);
        return 1;
    }
    // Nodes come in document order: one pass, with the open containers on a
    // stack (no recursion, so any depth is fine).
    struct Open {
        uint32_t last;  // last node of the subtree
        bool object;
        bool first;
    };
    std::vector<Open> open;
    auto begin = [&](uint32_t at, const JsonContent* c) {
        bool object = c->get_type() == OBJECT;
        out += object ? u'{' : u'[';
        open.push_back({at + c->get_count(), object, true});
    };
    begin(i, top);
    uint32_t j = uint32_t(i) + 1;
    while (!open.empty()) {
        Open& o = open.back();
        if (j > o.last || j >= index) {
            out += o.object ? u'}' : u']';
            open.pop_back();
            continue;
        }
        const JsonContent* c = content.get(j);
        if (!c) {
            j++;
            continue;
        }
        // A value without text is left out with its separator.
        if (c->get_type() == VALUE && !c->hasInfo) {
            j++;
            continue;
        }
        if (!o.first) out += u',';
        o.first = false;
        if (o.object) {
            out += u'"';
            out.append(texts.data() + c->nameAt, c->hasName ? c->nameLength : 0);
            out += u"\":";
        }
        if (c->get_type() == VALUE) value(c);
        else begin(j, c);
        j++;
    }
    return 1 + top->get_count();
}

void JsonIo::encode(std::u16string& out) const
{
    if (index) encode_to_string(0, out);
}

bool JsonIo::decode(std::u16string_view t)
{
    index = 0;
    content.clear();
    texts.clear();
    const size_t n = t.size();
    size_t p = 0;
    auto skip = [&] {
        while (p < n && is_space(t[p])) p++;
    };
    skip();
    if (p == n) return true;

    struct Open {
        uint32_t node;
        bool object;
        bool first;
    };
    std::vector<Open> open;
    uint32_t nameAt = 0, nameLength = 0;
    bool hasName = false;
    for (;;) {
        // One value at p, named by the member it belongs to.
        skip();
        if (p >= n || index >= MAX_DECODED) return false;
        unsigned base = open.empty() ? NONE : open.back().node;
        char16_t c = t[p];
        if (c == u'{' || c == u'[') {
            Put(c == u'{' ? OBJECT : ARRAY, 0, base, nameAt, nameLength, hasName, 0, 0, false);
            open.push_back({index - 1, c == u'{', true});
            p++;
        }
        else if (c == u'"') {
            uint32_t at = uint32_t(texts.size());
            size_t q = unescape(t, p + 1, texts);
            if (q >= n || texts.size() - at >= MAX_TEXT) return false;
            Put(VALUE, FLAG_STRING, base, nameAt, nameLength, hasName, at, uint32_t(texts.size() - at), true);
            p = q + 1;
        }
        else if (is_token(c)) {
            size_t b = p;
            p = token_end(t, p);
            // What follows must part it from the next value: 01 or truex is
            // no token.
            if (p == b || (p < n && is_token(t[p]))) return false;
            // Inside a container something must follow the token.
            if ((!open.empty() && p >= n) || p - b >= MAX_TEXT) return false;
            uint32_t at = Store(t.substr(b, p - b));
            Put(VALUE, 0, base, nameAt, nameLength, hasName, at, uint32_t(p - b), true);
        }
        else
            return false;
        hasName = false;

        // Close what ends here, then step to the next element or member.
        for (;;) {
            if (open.empty()) {
                skip();
                return p == n;
            }
            Open& o = open.back();
            skip();
            if (p >= n) return false;
            char16_t d = t[p];
            if (d == (o.object ? u'}' : u']')) {
                content.at(o.node)->set_count(index - o.node - 1);
                open.pop_back();
                p++;
                continue;
            }
            if (!o.first) {
                if (d != u',') return false;
                p++;
            }
            o.first = false;
            if (o.object) {
                skip();
                if (p >= n || t[p] != u'"') return false;
                uint32_t at = uint32_t(texts.size());
                size_t q = unescape(t, p + 1, texts);
                if (q >= n) return false;
                nameAt = at;
                nameLength = uint32_t(texts.size() - at);
                hasName = true;
                p = q + 1;
                skip();
                if (p >= n || t[p] != u':') return false;
                p++;
            }
            break;
        }
    }
}

bool JsonIo::Children(uint16_t base, uint32_t* first, uint32_t* end) const
{
    if (base == NONE) {
        *first = 0;
        *end = index;
        return index > 0;
    }
    const JsonContent* c = base < index ? content.get(base) : nullptr;
    if (!c || c->get_type() == VALUE) return false;
    *first = uint32_t(base) + 1;
    *end = std::min<uint32_t>(uint32_t(base) + c->get_count() + 1, index);
    return true;
}

uint32_t JsonIo::Next(uint32_t i) const
{
    const JsonContent* c = content.get(i);
    return c && c->get_type() != VALUE ? i + c->get_count() + 1 : i + 1;
}

uint16_t JsonIo::get_first(unsigned type, uint16_t base) const
{
    uint32_t i, end;
    if (!Children(base, &i, &end)) return NONE;
    for (; i < end; i = Next(i)) {
        const JsonContent* c = content.get(i);
        if (c && (type == ANY || c->get_type() == type)) return uint16_t(i);
    }
    return NONE;
}

uint16_t JsonIo::get_next(unsigned type, uint16_t base, uint16_t last) const
{
    uint32_t first, end;
    if (!Children(base, &first, &end) || last < first || last >= end) return NONE;
    for (uint32_t i = Next(last); i < end; i = Next(i)) {
        const JsonContent* c = content.get(i);
        if (c && (type == ANY || c->get_type() == type)) return uint16_t(i);
    }
    return NONE;
}

uint16_t JsonIo::get_id(unsigned type, uint16_t base, unsigned flags, JsonText name) const
{
    uint32_t i, end;
    if (!Children(base, &i, &end)) return NONE;
    for (; i < end; i = Next(i)) {
        const JsonContent* c = content.get(i);
        if (!c || c->get_type() != type || c->get_flags() != flags || c->hasName != bool(name)) continue;
        if (!name || std::u16string_view(texts.data() + c->nameAt, c->nameLength) == *name) return uint16_t(i);
    }
    return NONE;
}

JsonText JsonIo::get_value_view(uint16_t base, unsigned flags, JsonText name) const
{
    uint16_t i = get_id(VALUE, base, flags, name);
    return i == NONE ? std::nullopt : info_of(i);
}

std::optional<std::u16string> JsonIo::get_value(uint16_t base, unsigned flags, JsonText name) const
{
    JsonText v = get_value_view(base, flags, name);
    if (!v) return std::nullopt;
    return std::u16string(*v);
}
