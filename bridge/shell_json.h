// The shell's own JSON reader and writer: a document is a flat table of
// nodes in document order, each container followed by every node of its
// subtree, every node addressed by its 16-bit index. Building appends nodes
// (in document order only), writing walks the table, reading fills it and
// answers queries by index. Texts are UTF-16 (std::u16string); lengths count
// UTF-16 units.
//
// One thread at a time per instance; instances share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A member name or value text, or nothing.
typedef std::optional<std::u16string_view> JsonText;

// One node. The descriptor packs type (bits 0-1: 0 object, 1 array,
// 2 value), count (bits 2-17: a container's subtree size, a value's text
// length), flags (bits 18-19: bit 18 set for a JSON string) and the parent's
// index (bits 20-31; 4095 for the top-level node). Names and texts are held
// as ranges of the document's text store.
struct JsonContent {
    uint32_t desc = 0;
    uint32_t nameAt = 0, nameLength = 0;
    uint32_t infoAt = 0, infoLength = 0;
    bool hasName = false;
    bool hasInfo = false;

    unsigned get_type() const { return desc & 0x3; }
    unsigned get_count() const { return (desc >> 2) & 0xffff; }
    unsigned get_flags() const { return (desc >> 18) & 0x3; }
    unsigned get_base() const { return desc >> 20; }
    // The setters do not cut the value to the field: callers keep it in range.
    void set_type(unsigned v) { desc = (desc & ~0x3u) | v; }
    void set_count(unsigned v) { desc = (desc & ~(0xffffu << 2)) | (v << 2); }
    void set_flags(unsigned v) { desc = (desc & ~(0x3u << 18)) | (v << 18); }
    void set_base(unsigned v) { desc = (desc & 0xfffffu) | (v << 20); }
    void set_desc(unsigned type, unsigned count, unsigned flags, unsigned base)
    {
        desc = type | (count << 2) | (flags << 18) | (base << 20);
    }
};

// The growable node table; an entry may be empty (read back as nothing).
class JsonContentArray {
public:
    // Null for an empty entry or one beyond the end.
    const JsonContent* get(size_t i) const { return i < nodes.size() && present[i] ? &nodes[i] : nullptr; }
    JsonContent* at(size_t i) { return i < nodes.size() && present[i] ? &nodes[i] : nullptr; }
    // Replaces entry i; i == size() appends. An index beyond that is ignored.
    void set(size_t i, const JsonContent* node);
    void add(const JsonContent* node) { set(nodes.size(), node); }
    size_t size() const { return nodes.size(); }
    void clear()
    {
        nodes.clear();
        present.clear();
    }
    void reserve(size_t n)
    {
        nodes.reserve(n);
        present.reserve(n);
    }

private:
    std::vector<JsonContent> nodes;
    std::vector<bool> present;
};

class JsonIo {
public:
    static constexpr uint16_t NONE = 0xffff;   // no node; the top level as a base
    static constexpr unsigned ANY = 255;       // any type in get_first and get_next
    static constexpr unsigned OBJECT = 0, ARRAY = 1, VALUE = 2;
    static constexpr unsigned FLAG_STRING = 1;
    // The add operations build at most this many nodes (parents are held in
    // 12 bits); decode reads at most MAX_DECODED (indices are 16-bit).
    static constexpr unsigned MAX_BUILT = 4095;
    static constexpr unsigned MAX_DECODED = 65535;
    // A value's text must be shorter than this (its length is a 16-bit count).
    static constexpr size_t MAX_TEXT = 65536;

    JsonIo() {}

    void reset();

    // Index of the new node, or 0 when refused: a node that would not land
    // at the end of the table, a child of a value, a text of MAX_TEXT units or
    // more, or a node beyond MAX_BUILT.
    uint16_t add(unsigned type, unsigned flags, uint16_t base, JsonText name, JsonText info);
    uint16_t add_object(uint16_t base, JsonText name) { return add(OBJECT, 0, base, name, std::nullopt); }
    uint16_t add_array(uint16_t base, JsonText name) { return add(ARRAY, 0, base, name, std::nullopt); }
    // Nothing is added for no value (result 0).
    uint16_t add_string(uint16_t base, JsonText name, JsonText value);
    // The text is written unchanged (ready-made JSON, numbers, words).
    uint16_t add_json(uint16_t base, JsonText name, JsonText value);
    uint16_t add_int(uint16_t base, JsonText name, int32_t value);
    uint16_t add_unsigned(uint16_t base, JsonText name, uint32_t value);
    uint16_t add_bool(uint16_t base, JsonText name, bool value);

    // Appends node i and its subtree; returns the number of nodes written over.
    unsigned encode_to_string(uint16_t i, std::u16string& out) const;
    // Appends the whole document (nothing for an empty one).
    void encode(std::u16string& out) const;

    // True when the whole text is one JSON document (or only whitespace).
    // Malformed text gives false; the table then holds the nodes read up to
    // the error. Texts of MAX_TEXT units or more and documents of more than
    // MAX_DECODED nodes are malformed here.
    bool decode(std::u16string_view text);

    uint16_t get_first(unsigned type, uint16_t base) const;
    uint16_t get_next(unsigned type, uint16_t base, uint16_t last) const;
    // The first child of base of that type whose flags equal flags and whose
    // name equals name (with no name: the first such child without a name).
    uint16_t get_id(unsigned type, uint16_t base, unsigned flags, JsonText name) const;
    // The text of the value child get_id(VALUE, base, flags, name).
    std::optional<std::u16string> get_value(uint16_t base, unsigned flags, JsonText name) const;
    // The same without a copy; valid until the document changes.
    JsonText get_value_view(uint16_t base, unsigned flags, JsonText name) const;
    uint16_t get_object(uint16_t base, JsonText name) const { return get_id(OBJECT, base, 0, name); }
    uint16_t get_array(uint16_t base, JsonText name) const { return get_id(ARRAY, base, 0, name); }
    // Only JSON strings.
    std::optional<std::u16string> get_string(uint16_t base, JsonText name) const
    {
        return get_value(base, FLAG_STRING, name);
    }

    // A node's name and text (nothing when absent).
    JsonText name_of(uint16_t i) const;
    JsonText info_of(uint16_t i) const;

    unsigned index = 0;
    JsonContentArray content;

private:
    uint32_t Store(std::u16string_view text);
    // The children of base: [first, end) in node indices; false when base
    // has none (no such node, or a value).
    bool Children(uint16_t base, uint32_t* first, uint32_t* end) const;
    uint32_t Next(uint32_t i) const;
    bool Put(unsigned type, unsigned flags, unsigned base, uint32_t nameAt, uint32_t nameLength, bool hasName,
             uint32_t infoAt, uint32_t infoLength, bool hasInfo);

    std::u16string texts;   // names and value texts of every node
};
