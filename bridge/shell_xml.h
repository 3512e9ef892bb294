// The shell's small XML composer and writer, and the decoder of character
// references in byte strings. A document is a flat table of nodes in
// document order, like the shell's JSON (shell_json.h): every element is
// followed by all nodes of its subtree; an attribute is two children of its
// element, the name node and right after it the value node. There is no
// parser. Texts are UTF-16 (std::u16string).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One node. The descriptor packs type (bits 0-2: 0 element, 1 attribute
// name, 2 attribute value, 3 content; 4-7 are not written), count (bits
// 3-15: an element's subtree size, else the text's length), href (bits
// 16-18, always 0 here), the complete mark (bit 19) and the parent's index
// (bits 20-31; 4095 for the top-level element).
struct XmlContent {
    uint32_t desc = 0;
    std::u16string info;

    unsigned get_type() const { return desc & 0x7; }
    unsigned get_count() const { return (desc >> 3) & 0x1fff; }
    unsigned get_href() const { return (desc >> 16) & 0x7; }
    unsigned get_flags() const { return (desc >> 19) & 0x1; }
    unsigned get_base() const { return desc >> 20; }
    // The setters do not cut the value to the field: callers keep it in range.
    void set_type(unsigned v) { desc = (desc & ~0x7u) | v; }
    void set_count(unsigned v) { desc = (desc & ~(0x1fffu << 3)) | (v << 3); }
    void set_href(unsigned v) { desc = (desc & ~(0x7u << 16)) | (v << 16); }
    void set_flags(unsigned v) { desc = (desc & ~(0x1u << 19)) | (v << 19); }
    void set_base(unsigned v) { desc = (desc & 0xfffffu) | (v << 20); }
    void set_desc(unsigned type, unsigned count, unsigned href, unsigned flags, unsigned base)
    {
        desc = type | (count << 3) | (href << 16) | (flags << 19) | (base << 20);
    }
};

// The growable node table; an entry may be empty (read back as nothing).
class XmlContentArray {
public:
    const XmlContent* get(size_t i) const { return i < nodes.size() && present[i] ? &nodes[i] : nullptr; }
    XmlContent* at(size_t i) { return i < nodes.size() && present[i] ? &nodes[i] : nullptr; }
    // Replaces entry i; i == size() appends. An index beyond that is ignored.
    void set(size_t i, const XmlContent* node);
    void add(const XmlContent* node) { set(nodes.size(), node); }
    size_t size() const { return nodes.size(); }
    void clear()
    {
        nodes.clear();
        present.clear();
    }

private:
    std::vector<XmlContent> nodes;
    std::vector<bool> present;
};

class IOSXmlIo {
public:
    static constexpr uint16_t NONE = 0xffff;  // the top level as a base
    static constexpr unsigned TAG = 0, ATTRIB_NAME = 1, ATTRIB_VALUE = 2, CONTENT = 3;
    // Parents are held in 12 bits, attribute texts' lengths in 13.
    static constexpr unsigned MAX_NODES = 4095;
    static constexpr size_t MAX_ATTRIB_TEXT = 8192;

    IOSXmlIo() {}

    void reset();

    // Index of the new node, or 0 when refused: a node that would not land
    // at the end of the table, a child of anything but an element, an
    // attribute text of MAX_ATTRIB_TEXT units or more, or a node beyond
    // MAX_NODES.
    uint16_t add(unsigned type, uint16_t base, std::u16string_view text);
    void set_complete(uint16_t i);
    unsigned get_base(uint16_t i) const;
    uint16_t add_tag(uint16_t base, std::u16string_view name) { return add(TAG, base, name); }
    // The name node, then the value node (0 when either was refused).
    uint16_t add_attrib(uint16_t base, std::u16string_view name, std::u16string_view value);
    uint16_t add_attrib_string(uint16_t base, std::u16string_view name, std::u16string_view value)
    {
        return add_attrib(base, name, value);
    }
    uint16_t add_attrib_bool(uint16_t base, std::u16string_view name, bool value);
    uint16_t add_attrib_int(uint16_t base, std::u16string_view name, int32_t value);
    uint16_t add_attrib_unsigned(uint16_t base, std::u16string_view name, uint32_t value);
    uint16_t add_content(uint16_t base, std::u16string_view text) { return add(CONTENT, base, text); }

    // Appends node i (an element with its subtree).
    void encode_to_string(uint16_t i, std::u16string& out) const;
    // Appends the whole document (nothing for an empty one).
    void encode(std::u16string& out) const;

    // Decodes the character references of a zero-terminated byte string of
    // at most length bytes into out (zero-terminated); returns the bytes
    // written. out is never longer than in, so in place is fine. Unknown
    // references and numbers that cannot be read shrink to "&"; numbers up to
    // 0x10FFFF become UTF-8, surrogates and larger numbers ".".
    static int xml_to_str(char* out, const char* in, int length);

    uint32_t error = 0;
    unsigned index = 0;
    XmlContentArray content;

private:
    void Attribute(uint32_t nameAt, std::u16string& out) const;
};
