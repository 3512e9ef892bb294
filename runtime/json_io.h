// JSON composer, parser and writer over caller-owned text.
//
// A document is a flat table of nodes in depth-first order; every node knows
// its parent and, for objects and arrays, how many nodes its subtree holds.
// Names and values point into caller-owned text: the input buffer after
// decode, or the caller's strings and scratch buffer when composing. Nothing
// is allocated. A json_io lives on the caller's stack for one message and must
// not outlive the texts its nodes point into.
//
// Composing:
//   char out[1000], scratch[100], *cursor = scratch;
//   json_io json(out);
//   uint16 base = json.add_object(JSON_ID_NONE, nullptr);
//   json.add_string(base, "mt", "AppLogin");
//   json.add_int(base, "n", 5, &cursor);
//   unsigned len = json.encode();          // {"mt":"AppLogin","n":5}
//
// Reading:
//   json_io json(text);                    // text is modified in place
//   if (json.decode()) {
//       uint16 base = json.get_object(JSON_ID_NONE, nullptr);
//       const char* mt = json.get_string(base, "mt");
//   }
#pragma once

#include <cstdarg>

#include "runtime/int_types.h"
#include "runtime/json_number.h"

// Node index meaning "none": as a parent the top level, as a result not found
// or the end of an iteration.
constexpr uint16 JSON_ID_NONE = 0xffff;
// Nodes a document can hold, and how deep decode lets containers nest.
constexpr unsigned JSON_MAX_NODES = 3071;
constexpr unsigned JSON_MAX_DEPTH = 20;

// json_number_end over a NUL-terminated text; decode refuses a number out
// of range.
const char* json_number_end(const char* p, bool* outOfRange);

// Node types.
constexpr uint8 JSON_TYPE_OBJECT = 0;
constexpr uint8 JSON_TYPE_ARRAY = 1;
constexpr uint8 JSON_TYPE_VALUE = 2;

// Node flags.
constexpr uint8 JSON_FLAG_QUOTED = 1;     // a string value
constexpr uint8 JSON_FLAG_PARSING = 2;    // container still open in decode
constexpr uint8 JSON_FLAG_COMPLETE = 4;   // container gets its closing bracket

class json_io {
public:
    explicit json_io(char* buffer);

    // Forgets all nodes; the buffer stays.
    void reset();
    // Parses the buffer (NUL-terminated) in place. False for a null buffer,
    // a syntax error, more than JSON_MAX_NODES nodes or containers nested
    // deeper than JSON_MAX_DEPTH; the nodes are then not to be used. Text of
    // only whitespace is an empty document.
    bool decode();
    // Writes the document into the buffer from its start, without a
    // terminating NUL, and returns the length; 0 for an empty document.
    unsigned encode();
    // Writes the node at index with its subtree (not its own name) at *cursor
    // and advances the cursor. No terminating NUL.
    void encode_item(uint16 index, char** cursor);
    // The exact length encode would write, so that a caller can size (or
    // refuse) the output before writing it.
    unsigned encoded_length() const;
    // Points encode at another output buffer.
    void set_buffer(char* out) { buffer = out; }

    // Adding. Each returns the new node, or JSON_ID_NONE when nothing was
    // added: the table is full, the parent is no container or its subtree
    // does not end at the end of the table (nodes are added depth-first), or
    // at the top level, where only one node may stand. A node under an object
    // must have a name; under an array or at the top level it is optional
    // (and not written).
    uint16 add_object(uint16 parent, const char* name);
    uint16 add_array(uint16 parent, const char* name);
    // A quoted string; len -1 means strlen. A null text adds nothing.
    uint16 add_string(uint16 parent, const char* name, const char* text, int len = -1);
    // Sets the text of the string member of that name, or adds one. A null
    // text leaves the member out of the output.
    uint16 add_replace_string(uint16 parent, const char* name, const char* text, int len = -1);
    // Raw JSON text written unchanged; a null text adds nothing.
    uint16 add_json(uint16 parent, const char* name, const char* text, int len = -1);
    // Numbers are written as text at *cursor (with a NUL), which then moves
    // past the NUL; the scratch buffer must live until encode.
    uint16 add_int(uint16 parent, const char* name, int value, char** cursor);
    uint16 add_unsigned(uint16 parent, const char* name, unsigned value, char** cursor);
    uint16 add_ulong64(uint16 parent, const char* name, uint64 value, char** cursor);
    // A quoted string formatted with the core's formatter at *cursor.
    uint16 add_printf(uint16 parent, const char* name, char** cursor, const char* fmt, ...);
    uint16 add_printfv(uint16 parent, const char* name, char** cursor, const char* fmt, va_list args);
    // The bytes as a quoted lower-case hex string at *cursor.
    uint16 add_hexstring(uint16 parent, const char* name, const uint8* data, unsigned len, char** cursor);
    uint16 add_bool(uint16 parent, const char* name, bool value);
    // The general form behind all of the above.
    uint16 add_node(uint8 type, uint8 flags, uint16 parent, const char* name, const char* text, int len);

    // Reading. node is a node index or JSON_ID_NONE for the top level;
    // present (optional) tells whether the member was found.
    //
    // First object / array child with that name (a null name matches an
    // unnamed child), or JSON_ID_NONE.
    uint16 get_object(uint16 node, const char* name);
    uint16 get_array(uint16 node, const char* name);
    // Text of the first value child with that name whose quoting equals
    // quoted; present becomes true when a value child of that name exists.
    const char* get_value(uint16 node, bool quoted, const char* name, bool* present = nullptr);
    const char* get_string(uint16 node, const char* name, bool* present = nullptr);
    // Numbers are unquoted values in decimal; absent ones read as 0 with
    // present false (a number sent as a string is not one).
    int get_int(uint16 node, const char* name, bool* present = nullptr);
    unsigned get_unsigned(uint16 node, const char* name, bool* present = nullptr);
    uint64 get_ulong64(uint16 node, const char* name, bool* present = nullptr);
    // True only for the unquoted value true.
    bool get_bool(uint16 node, const char* name, bool* present = nullptr);
    // The child after previous (start with previous = node) with its type,
    // flags, name and value (each output optional); JSON_ID_NONE at the end.
    uint16 get_next(uint16 node, uint16 previous, uint8* type, uint8* flags, const char** name,
                    const char** value);
    // Iteration with a cursor that starts at node: the next child, returned
    // only when it is an object (JSON_ID_NONE otherwise and at the end).
    uint16 get_next_object(uint16 node, uint16* cursor);
    // The same iteration over values: the text of a string child, else null;
    // present tells whether the child is a value at all.
    const char* get_next_string(uint16 node, uint16* cursor, bool* present = nullptr);

    // Number of nodes in the table.
    unsigned node_count() const { return count; }

private:
    struct node {
        uint32 length;   // value: text length; container: nodes in its subtree
        uint8 type;
        uint8 flags;
        uint16 parent;
        const char* name;
        const char* value;
    };

    uint16 add_checked(uint8 type, uint8 flags, uint16 parent, const char* name, const char* text, int len,
                       const char* what);
    uint16 first_child(uint16 node) const;
    uint16 child_end(uint16 node) const;
    uint16 next_sibling(uint16 index) const;
    uint16 find_child(uint16 node, uint8 type, const char* name) const;
    uint16 advance(uint16 node, uint16* cursor) const;
    char* write_node(uint16 index, char* out) const;
    uint32 measure_node(uint16 index) const;

    char* buffer;
    uint16 count;
    node nodes[JSON_MAX_NODES];
};
