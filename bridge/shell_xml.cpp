/*
 * Builds an XML document as a flat table of nodes in document order, writes it out as UTF-16 text,
 * and separately resolves character references in UTF-8 text. Adding a node appends it at the end
 * of the table and raises the count of its enclosing elements, so an element's subtree is the run
 * of nodes just after it. The writer relies on those counts to step from child to child. An
 * element must therefore be filled before a following sibling is added. Resolving references uses
 * neither the table nor any other shared state.
 */
#include "bridge/shell_xml.h"

#include <string.h>

#include <algorithm>
#include <string>

namespace {

// Widens byte by byte, so it is right for ASCII only, such as the digits and minus sign of
// std::to_string.
std::u16string ascii(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// The caller keeps n within s.size(). Line breaks become references because an XML reader turns
// raw ones in an attribute into spaces.
void escape_attribute(const std::u16string& s, size_t n, std::u16string& out)
{
    for (size_t i = 0; i < n; i++) {
        char16_t c = s[i];
        switch (c) {
        case u'\n': out += u"&#xA;"; break;
        case u'\r': out += u"&#xD;"; break;
        case u'"': out += u"&quot;"; break;
        case u'&': out += u"&amp;"; break;
        case u'\'': out += u"&apos;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        default: out += c;
        }
    }
}

// The UTF-8 bytes of a character reference's number; "&" for none or 0,
// "." for surrogates and numbers past U+10FFFF.
int utf8(uint32_t v, char* b)
{
    if (v == 0) {
        b[0] = '&';
        return 1;
    }
    if (v < 0x80) {
        b[0] = char(v);
        return 1;
    }
    if (v < 0x800) {
        b[0] = char(0xc0 | (v >> 6));
        b[1] = char(0x80 | (v & 0x3f));
        return 2;
    }
    if (v < 0x10000) {
        if (v >= 0xd800 && v <= 0xdfff) {
            b[0] = '.';
            return 1;
        }
        b[0] = char(0xe0 | (v >> 12));
        b[1] = char(0x80 | ((v >> 6) & 0x3f));
        b[2] = char(0x80 | (v & 0x3f));
        return 3;
    }
    if (v <= 0x10ffff) {
        b[0] = char(0xf0 | (v >> 18));
        b[1] = char(0x80 | ((v >> 12) & 0x3f));
        b[2] = char(0x80 | ((v >> 6) & 0x3f));
        b[3] = char(0x80 | (v & 0x3f));
        return 4;
    }
    b[0] = '.';
    return 1;
}

// The replacement of one reference r (from "&", without ";") of n bytes;
// never longer than n.
int reference(const char* r, int n, char* b)
{
    if (n >= 2 && r[1] == '#') {
        bool hex = n >= 3 && r[2] == 'x';
        uint32_t v = 0;
        bool digits = false;
        // Reading stops at the first character that is no digit, so "&#65x" still gives "A".
        for (int i = hex ? 3 : 2; i < n; i++) {
            char c = r[i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else break;
            digits = true;
            v = v * (hex ? 16 : 10) + uint32_t(d);
            // The cap also keeps the next multiplication within 32 bits; without it a long run of
            // digits could wrap round to a valid character.
            if (v > 0x10ffff) v = 0x110000;  // past the last character: stays there
        }
        if (!digits) {
            b[0] = '&';
            return 1;
        }
        return utf8(v, b);
    }
    static const struct {
        const char* name;
        const char* text;
    } names[] = {{"&lt", "<"}, {"&gt", ">"}, {"&amp", "&"}, {"&quot", "\""}, {"&apos", "'"}, {"&nbsp", "\xc2\xa0"}};
    for (const auto& e : names) {
        // The lengths must match first, which keeps memcmp inside both texts and rules out mere
        // prefixes.
        if (size_t(n) == strlen(e.name) && memcmp(r, e.name, size_t(n)) == 0) {
            size_t k = strlen(e.text);
            memcpy(b, e.text, k);
            return int(k);
        }
    }
    // An unknown name is dropped whole: "&foo;" leaves just "&".
    b[0] = '&';
    return 1;
}

}  // namespace

// Both vectors grow together, so one index serves both. A null node marks the entry empty but
// keeps its place, and later indices stay valid.
void XmlContentArray::set(size_t i, const XmlContent* node)
{
    if (i > nodes.size()) return;
    if (i == nodes.size()) {
        nodes.push_back(node ? *node : XmlContent());
        present.push_back(node != nullptr);
        return;
    }
    if (node) nodes[i] = *node;
    present[i] = node != nullptr;
}

void IOSXmlIo::reset()
{
    error = 0;
    index = 0;
    content.clear();
}

// With an element at 0 holding one attribute (nodes 1 and 2, count 2), a child of 0 lands at 0 + 2
// + 1 = 3, which must equal index. A node then added under 3 lands at 4 and raises the counts of
// both 3 and 0. Once 0 gets another child, 3 is closed and refuses more. With NONE as base only
// the very first node is accepted, and its index is 0 as well.
uint16_t IOSXmlIo::add(unsigned type, uint16_t base, std::u16string_view text)
{
    if (type > 7 || index >= MAX_NODES) return 0;
    if ((type == ATTRIB_NAME || type == ATTRIB_VALUE) && text.size() >= MAX_ATTRIB_TEXT) return 0;
    uint32_t pos = 0;
    if (base != NONE) {
        // Only the last node's enclosing elements take children.
        const XmlContent* parent = base < index ? content.get(base) : nullptr;
        if (!parent || parent->get_type() != TAG) return 0;
        pos = uint32_t(base) + parent->get_count() + 1;
    }
    if (pos != index) return 0;
    XmlContent node;
    // Content is written whole; its count is only kept within its field.
    unsigned count = type == TAG ? 0 : unsigned(std::min<size_t>(text.size(), 0x1fff));
    node.set_desc(type, count, 0, 0, base & 0xfff);
    node.info.assign(text.data(), text.size());
    content.set(index, &node);
    index++;
    // Every enclosing element grows by one; the top level's stored parent
    // (4095) is never below index, which stays under MAX_NODES.
    for (unsigned b = base; b < pos;) {
        XmlContent* c = content.at(b);
        if (!c) break;
        c->set_count(c->get_count() + 1);
        b = c->get_base();
    }
    return uint16_t(pos);
}

void IOSXmlIo::set_complete(uint16_t i)
{
    if (XmlContent* c = i < index ? content.at(i) : nullptr) c->set_flags(1);
}

// The top-level node gives its stored 4095, while an index without a node gives NONE.
unsigned IOSXmlIo::get_base(uint16_t i) const
{
    const XmlContent* c = i < index ? content.get(i) : nullptr;
    return c ? c->get_base() : NONE;
}

uint16_t IOSXmlIo::add_attrib(uint16_t base, std::u16string_view name, std::u16string_view value)
{
    // Inside an element the name's index is at least 1, so 0 here means refused. The value must
    // come directly after the name, where Attribute looks for it.
    uint16_t at = add(ATTRIB_NAME, base, name);
    if (!at) return 0;
    return add(ATTRIB_VALUE, base, value) ? at : 0;
}

uint16_t IOSXmlIo::add_attrib_bool(uint16_t base, std::u16string_view name, bool value)
{
    return add_attrib(base, name, value ? u"true" : u"false");
}

uint16_t IOSXmlIo::add_attrib_int(uint16_t base, std::u16string_view name, int32_t value)
{
    // The temporary string outlives the call, and add copies the text into the node, so passing a
    // view of it is enough.
    return add_attrib(base, name, ascii(std::to_string(value)));
}

uint16_t IOSXmlIo::add_attrib_unsigned(uint16_t base, std::u16string_view name, uint32_t value)
{
    return add_attrib(base, name, ascii(std::to_string(value)));
}

void IOSXmlIo::Attribute(uint32_t nameAt, std::u16string& out) const
{
    const XmlContent* name = content.get(nameAt);
    size_t n = std::min<size_t>(name->get_count(), name->info.size());
    // An attribute with an empty name is left out together with its value. A name with no value
    // node behind it is written with an empty value.
    if (n == 0) return;
    out += u' ';
    out.append(name->info, 0, n);
    out += u"=\"";
    const XmlContent* value = nameAt + 1 < index ? content.get(nameAt + 1) : nullptr;
    if (value && value->get_type() == ATTRIB_VALUE)
        escape_attribute(value->info, std::min<size_t>(value->get_count(), value->info.size()), out);
    out += u'"';
}

void IOSXmlIo::encode_to_string(uint16_t i, std::u16string& out) const
{
    const XmlContent* c = i < index ? content.get(i) : nullptr;
    if (!c) return;
    if (c->get_type() == CONTENT) {
        // Content is copied without escaping, unlike attribute values, so it must already be valid
        // markup when added.
        out += c->info;
        return;
    }
    if (c->get_type() != TAG) return;
    out += u'<';
    out += c->info;
    // Two passes over the children: attributes go into the start tag first, then content and
    // elements, so an attribute added after a child is still written in the right place.
    uint32_t end = std::min<uint32_t>(uint32_t(i) + c->get_count() + 1, index);
    bool hasContent = false;
    for (uint32_t k = uint32_t(i) + 1; k < end;) {
        const XmlContent* child = content.get(k);
        unsigned type = child ? child->get_type() : 7;
        if (type == ATTRIB_NAME) Attribute(k, out);
        else if (type == CONTENT || type == TAG) hasContent = true;
        // A child element is skipped with its subtree: one at 3 with count 2 leads to 6. Without
        // this, its attributes would be taken for the parent's.
        k += type == TAG ? child->get_count() + 1 : 1;
    }
    // Even an empty content node counts as content and gives a separate end tag instead of the
    // short form.
    if (!hasContent) {
        out += u"/>";
        return;
    }
    out += u'>';
    for (uint32_t k = uint32_t(i) + 1; k < end;) {
        const XmlContent* child = content.get(k);
        unsigned type = child ? child->get_type() : 7;
        // Recursion goes as deep as the elements are nested.
        if (type == CONTENT || type == TAG) encode_to_string(uint16_t(k), out);
        k += type == TAG ? child->get_count() + 1 : 1;
    }
    out += u"</";
    out += c->info;
    out += u'>';
}

void IOSXmlIo::encode(std::u16string& out) const
{
    if (index) encode_to_string(0, out);
}

// Reads up to length bytes or the first zero byte, and returns the length written without the
// terminator: "a&lt;b" gives "a<b" and 3. out needs room for length + 1 bytes, since text without
// references keeps its size. A length of zero or less gives an empty string.
int IOSXmlIo::xml_to_str(char* out, const char* in, int length)
{
    int n = length > 0 ? length : 0;
    int i = 0, o = 0;
    while (i < n && in[i]) {
        if (in[i] != '&') {
            out[o++] = in[i++];
            continue;
        }
        int e = i + 1;
        while (e < n && in[e] && in[e] != ';') e++;
        if (e >= n || !in[e]) {
            // No ";" follows: the rest as it is, the "&" included.
            while (i < n && in[i]) out[o++] = in[i++];
            break;
        }
        // The replacement is never longer than the reference it replaces,
        // so writing behind the reading position is safe in place.
        char b[4];
        int k = reference(in + i, e - i, b);
        i = e + 1;
        memcpy(out + o, b, size_t(k));
        o += k;
    }
    out[o] = 0;
    return o;
}
