// JSON composer, parser and writer.

#include "runtime/json_io.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/debug.h"
#include "runtime/formatter.h"
#include "runtime/str.h"

namespace {

// Character classes of the parser and the writer.
constexpr uint8 C_SPACE = 1;    // whitespace between items
constexpr uint8 C_TOKEN = 2;    // bare tokens: letters, digits, '-', '.'
constexpr uint8 C_STOP = 4;     // ends a plain run inside a string: '"', '\\', NUL
constexpr uint8 C_ESCAPE = 8;   // written escaped: control characters, '"', '\\'

// Indexed by byte value. One entry can carry several class bits, as tab does with C_SPACE and
// C_ESCAPE.
struct ClassTable {
    uint8 c[256];
};

constexpr ClassTable make_classes()
{
    // Starts all zero, so a byte not named below, 0x80 and up included, has no class and counts as
    // plain text inside a string.
    ClassTable t{};
    t.c[' '] = t.c['\t'] = t.c['\n'] = t.c['\r'] = C_SPACE;
    for (int i = 'a'; i <= 'z'; i++) t.c[i] |= C_TOKEN;
    for (int i = 'A'; i <= 'Z'; i++) t.c[i] |= C_TOKEN;
    for (int i = '0'; i <= '9'; i++) t.c[i] |= C_TOKEN;
    t.c['-'] |= C_TOKEN;
    t.c['.'] |= C_TOKEN;
    t.c['"'] |= C_STOP | C_ESCAPE;
    t.c['\\'] |= C_STOP | C_ESCAPE;
    t.c[0] |= C_STOP;
    // Or-ed in rather than assigned: tab, newline and carriage return already hold C_SPACE, and
    // NUL holds C_STOP.
    for (int i = 0; i < 0x20; i++) t.c[i] |= C_ESCAPE;
    return t;
}

constexpr ClassTable classes = make_classes();

inline uint8 cls(char c)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would otherwise be a
    // negative index.
    return classes.c[(uint8)c];
}

// Needs no length: the NUL that ends the text has no C_SPACE bit, so the scan stops there at the
// latest.
inline char* skip_space(char* p)
{
    while (cls(*p) & C_SPACE) p++;
    return p;
}

inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits; stops at the first that is not one (so never reads past a
// NUL).
bool hex4(const char* p, unsigned* out)
{
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_digit(p[i]);
        if (d < 0) return false;
        // Shifts in four bits per digit: "20ac" goes through 0x2, 0x20 and 0x20a to 0x20ac.
        v = (v << 4) | (unsigned)d;
    }
    *out = v;
    return true;
}

// Writes one to three bytes and no NUL, for values up to 0xffff; surrogate pairs take another way
// in parse_string. For example 0x20ac becomes e2 82 ac.
char* put_utf8(char* w, unsigned v)
{
    if (v < 0x80) {
        *w++ = (char)v;
    }
    else if (v < 0x800) {
        *w++ = (char)(0xc0 | (v >> 6));
        *w++ = (char)(0x80 | (v & 0x3f));
    }
    else {
        *w++ = (char)(0xe0 | (v >> 12));
        *w++ = (char)(0x80 | ((v >> 6) & 0x3f));
        *w++ = (char)(0x80 | (v & 0x3f));
    }
    return w;
}

// Parses the string whose opening quote is just before p, unescaping it in
// place and terminating it with a NUL. Returns the position after the
// closing quote, or null for a string without one or with a broken escape.
// Every escape is at least as long as what it stands for, so writing in
// place never overtakes reading.
char* parse_string(char* p, uint32* length)
{
    char* start = p;
    while (!(cls(*p) & C_STOP)) p++;
    // Without escapes the text is already in its final form, and the closing quote's own place
    // takes the NUL.
    if (*p == '"') {
        *p = 0;
        *length = (uint32)(p - start);
        return p + 1;
    }
    // The first backslash or the NUL has been reached. What lies before it is already in place, so
    // w starts here and falls behind p with each escape.
    char* w = p;
    for (;;) {
        while (!(cls(*p) & C_STOP)) *w++ = *p++;
        if (*p == '"') break;
        if (!*p) return nullptr;
        char e = p[1];
        switch (e) {
        case '"':
        case '\\':
        case '/': *w++ = e; break;
        case 'b': *w++ = '\b'; break;
        case 'f': *w++ = '\f'; break;
        case 'n': *w++ = '\n'; break;
        case 'r': *w++ = '\r'; break;
        case 't': *w++ = '\t'; break;
        case 'u': {
            unsigned u;
            if (!hex4(p + 2, &u)) return nullptr;
            p += 6;
            // First half of a surrogate pair. p is already past this escape, so p[0] is where the
            // second half has to begin.
            if (u >= 0xd800 && u < 0xdc00) {
                unsigned lo;
                // The tests run left to right and stop at the first failure, so a NUL in p[0] or
                // p[1] is never read past. If the second escape is no low half, p stays in front
                // of it and the next round reads it on its own.
                if (p[0] == '\\' && p[1] == 'u' && hex4(p + 2, &lo) && lo >= 0xdc00 && lo < 0xe000) {
                    const uint16 pair[3] = { (uint16)u, (uint16)lo, 0 };
                    char utf8[5];
                    int n = utf16_to_utf8_surrogates(pair, utf8, 4);
                    memcpy(w, utf8, (size_t)n);
                    w += n;
                    p += 6;
                }
                else {
                    // A lone half of a pair is no character: it reads as the
                    // replacement character instead of invalid UTF-8.
                    w = put_utf8(w, 0xfffd);
                }
            }
            else if (u >= 0xdc00 && u < 0xe000) {
                w = put_utf8(w, 0xfffd);
            }
            else {
                w = put_utf8(w, u);
            }
            // p already stands behind the whole escape, six or twelve characters, so the p += 2
            // for the short escapes must be skipped.
            continue;
        }
        default: return nullptr;   // unknown escape, or the text ends after the backslash
        }
        p += 2;
    }
    *w = 0;
    *length = (uint32)(w - start);
    return p + 1;
}

// Writes text of len bytes (stopping at a NUL) escaped.
char* put_escaped(char* w, const char* s, uint32 len)
{
    static const char hex[] = "0123456789abcdef";
    const char* end = s + len;
    while (s < end) {
        const char* run = s;
        while (s < end && !(cls(*s) & C_ESCAPE)) s++;
        // Plain text is copied a run at a time. NUL carries C_ESCAPE too, so a run ends there and
        // the test below can stop the loop.
        if (s > run) {
            memcpy(w, run, (size_t)(s - run));
            w += s - run;
        }
        if (s >= end || !*s) break;
        char c = *s++;
        *w++ = '\\';
        switch (c) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '\b': *w++ = 'b'; break;
        case '\t': *w++ = 't'; break;
        case '\n': *w++ = 'n'; break;
        case '\f': *w++ = 'f'; break;
        case '\r': *w++ = 'r'; break;
        default:
            *w++ = 'u';
            *w++ = '0';
            *w++ = '0';
            *w++ = hex[(uint8)c >> 4];
            *w++ = hex[c & 15];
        }
    }
    return w;
}

// Bytes put_escaped writes for the same text.
uint32 escaped_length(const char* s, uint32 len)
{
    uint32 n = 0;
    const char* end = s + len;
    while (s < end && *s) {
        char c = *s++;
        // Has to match put_escaped case by case, or a buffer sized from this count will not fit
        // the output. The text a, tab, 0x01 counts 1 + 2 + 6 = 9.
        if (!(cls(c) & C_ESCAPE)) n++;
        else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') n += 2;
        else n += 6;
    }
    return n;
}

// Writes the name, quoted and escaped, with its colon. A null name gives "": so that the object
// stays well-formed; measure_node counts the same three extra characters.
char* put_name(char* w, const char* name)
{
    *w++ = '"';
    if (name) w = put_escaped(w, name, (uint32)strlen(name));
    *w++ = '"';
    *w++ = ':';
    return w;
}

// Decimal digits of v at w; returns the count.
int put_decimal(char* w, uint64 v, bool negative)
{
    // The largest uint64 has 20 digits. They come out lowest first and are copied back in reverse
    // below; no NUL is written, callers add it.
    char tmp[24];
    int n = 0;
    // Tests after the first digit so that zero is written as "0" and not as nothing.
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    int len = 0;
    if (negative) w[len++] = '-';
    while (n) w[len++] = tmp[--n];
    return len;
}

// A decimal number: optional sign and digits. False when there is no digit.
bool read_decimal(const char* s, bool allowMinus, uint64* magnitude, bool* negative)
{
    *negative = false;
    if (*s == '-') {
        if (!allowMinus) return false;
        *negative = true;
        s++;
    }
    else if (*s == '+') {
        s++;
    }
    if (*s < '0' || *s > '9') return false;
    uint64 v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        unsigned d = (unsigned)(*s - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161 the
        // digit 5 still fits and gives exactly UINT64_MAX, while 6 makes the right side
        // 1844674407370955160 and saturates.
        if (v > (UINT64_MAX - d) / 10) {
            v = UINT64_MAX;   // saturate
            break;
        }
        v = v * 10 + d;
    }
    *magnitude = v;
    return true;
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A token's text runs on to the next structural character: "1x", "truex" or
// "1+2" are one bad token, not a value and garbage.
inline bool token_char(char c)
{
    return (cls(c) & C_TOKEN) || c == '+';
}

// A bare token is a number or one of the three words; the end of it, or null.
char* token_end(char* p)
{
    char* end = nullptr;
    for (const char* word : { "true", "false", "null" }) {
        size_t n = strlen(word);
        if (!strncmp(p, word, n)) end = p + n;
    }
    // None of the words matched, so it has to be a number. One that json_number_end reports as out
    // of range makes the token bad, and decode() fails with it.
    if (!end) {
        bool outOfRange;
        end = const_cast<char*>(json_number_end(p, &outOfRange));
        if (!end || outOfRange) return nullptr;
    }
    return token_char(*end) ? nullptr : end;
}

// A number read from a token with a fraction or an exponent: its integer
// part, saturated. False when there is no number or a minus is not allowed.
bool read_real(const char* s, bool allowMinus, uint64* magnitude, bool* negative)
{
    bool outOfRange;
    if (!json_number_end(s, &outOfRange) || outOfRange) return false;
    *negative = *s == '-';
    if (*negative && !allowMinus) return false;
    // Converts the text after the minus, so v is a magnitude and "-2.5e3" gives 2500 with negative
    // set. As a double the limit below is 2 to the power 64, so whatever is under it fits the cast
    // to uint64.
    double v = strtod(*negative ? s + 1 : s, nullptr);
    *magnitude = v >= 18446744073709551615.0 ? UINT64_MAX : (uint64)v;
    return true;
}

// Integers as written keep every digit; a number written with a fraction
// or an exponent (1E5, 2.5e3) reads as its value, cut to an integer.
bool read_number(const char* s, bool allowMinus, uint64* magnitude, bool* negative)
{
    // The character after the leading digits decides: "1E5" stops at E and goes through a double,
    // "18446744073709551615" stops at its end and stays an integer, since a double could not hold
    // all its digits.
    const char* p = *s == '-' ? s + 1 : s;
    while (is_digit(*p)) p++;
    if (*p == '.' || *p == 'e' || *p == 'E') return read_real(s, allowMinus, magnitude, negative);
    return read_decimal(s, allowMinus, magnitude, negative);
}

}  // namespace

const char* json_number_end(const char* p, bool* outOfRange)
{
    return json_number_end<char>(p, nullptr, outOfRange);
}

json_io::json_io(char* buffer) : buffer(buffer), count(0)
{
}

// Only the count goes back to zero; the buffer and the old node contents stay as they are, and
// add_checked() or decode() fills each node again when it is reused.
void json_io::reset()
{
    count = 0;
}

// --- decode ---------------------------------------------------------------

bool json_io::decode()
{
    // Decoding replaces whatever tree was there. Names and values will point into buffer, which is
    // rewritten in place, so it has to outlive their use and cannot be decoded a second time.
    count = 0;
    if (!buffer) return false;
    char* p = skip_space(buffer);
    // Empty or blank text succeeds with no nodes, so a true result does not mean that node 0
    // exists.
    if (!*p) return true;

    // Open containers of the current path. A bare token ends at the next
    // structural character, which must be read before the token's NUL can
    // be written over it: that position waits in pending.
    uint16 stack[JSON_MAX_DEPTH];
    unsigned depth = 0;
    uint16 parent = JSON_ID_NONE;
    const char* name = nullptr;
    char* pending = nullptr;

    for (;;) {
        // One item at p.
        if (count >= JSON_MAX_NODES) return false;
        // Nodes are numbered in the order their items start, which puts a container directly
        // before everything inside it. The walks by length further down depend on this.
        uint16 index = count;
        node& n = nodes[count++];
        n.parent = parent;
        n.name = name;
        char c = *p;
        if (c == '"') {
            char* e = parse_string(p + 1, &n.length);
            if (!e) return false;
            n.type = JSON_TYPE_VALUE;
            n.flags = JSON_FLAG_QUOTED;
            n.value = p + 1;
            p = e;
        }
        else if (c == '{' || c == '[') {
            if (depth >= JSON_MAX_DEPTH) return false;
            n.type = c == '{' ? JSON_TYPE_OBJECT : JSON_TYPE_ARRAY;
            // The flag turns to JSON_FLAG_COMPLETE and the length is filled in when the closing
            // bracket is met, so after a failed decode the containers still open keep this flag
            // and length 0.
            n.flags = JSON_FLAG_PARSING;
            n.value = nullptr;
            n.length = 0;
            stack[depth++] = index;
            parent = index;
            p = skip_space(p + 1);
            if (*p != (c == '{' ? '}' : ']')) {
                if (c == '{') {
                    if (*p != '"') return false;
                    uint32 len;
                    char* e = parse_string(p + 1, &len);
                    if (!e) return false;
                    // The key's NUL replaces its closing quote, not the colon, so parsing can go
                    // on at once and names need no pending.
                    name = p + 1;
                    p = skip_space(e);
                    if (*p != ':') return false;
                    p = skip_space(p + 1);
                }
                else {
                    name = nullptr;
                }
                continue;
            }
            // An empty container closes at once below.
        }
        else if (cls(c) & C_TOKEN) {
            char* s = p;
            p = token_end(p);
            if (!p) return false;
            n.type = JSON_TYPE_VALUE;
            n.flags = 0;
            n.value = s;
            n.length = (uint32)(p - s);
            pending = p;
        }
        else {
            return false;
        }

        // After an item: separators and closing brackets, until the next
        // item starts or the document ends.
        for (;;) {
            if (!depth) {
                p = skip_space(p);
                if (*p) return false;
                // Trailing whitespace may follow a lone token: in "5 " the NUL has to replace the
                // space for the value to read as "5".
                if (pending) *pending = 0;
                return true;
            }
            p = skip_space(p);
            c = *p;
            node& open = nodes[stack[depth - 1]];
            char close = open.type == JSON_TYPE_OBJECT ? '}' : ']';
            if (c == close) {
                if (pending) {
                    *pending = 0;
                    pending = nullptr;
                }
                // Everything added since the container opened lies inside it, at whatever depth.
                // In {"a":[1,2],"b":3} the array is node 1 and closes at count 4, giving 4 - 1 - 1
                // = 2; the object closes at count 5 and gets 4.
                open.length = (uint32)(count - stack[depth - 1] - 1);
                open.flags = JSON_FLAG_COMPLETE;
                depth--;
                parent = depth ? stack[depth - 1] : JSON_ID_NONE;
                p++;
                // The closed container is now itself a finished item of its parent, so the loop
                // looks for another separator or bracket instead of a new item.
                continue;
            }
            if (c != ',') return false;
            if (pending) {
                *pending = 0;
                pending = nullptr;
            }
            // Another item must follow a comma. "[1,]" fails because the outer loop finds ] where
            // an item should start, and {"a":1,} fails on the quote test.
            p = skip_space(p + 1);
            if (open.type == JSON_TYPE_OBJECT) {
                if (*p != '"') return false;
                uint32 len;
                char* e = parse_string(p + 1, &len);
                if (!e) return false;
                name = p + 1;
                p = skip_space(e);
                if (*p != ':') return false;
                p = skip_space(p + 1);
            }
            else {
                name = nullptr;
            }
            break;
        }
    }
}

// --- encode ---------------------------------------------------------------

char* json_io::write_node(uint16 index, char* w) const
{
    const node& top = nodes[index];
    if (top.type == JSON_TYPE_VALUE) {
        // A value without text takes no room at all; in the walk below it loses its comma and name
        // as well.
        if (!top.value) return w;
        if (top.flags & JSON_FLAG_QUOTED) {
            *w++ = '"';
            w = put_escaped(w, top.value, top.length);
            *w++ = '"';
        }
        else {
            // Unquoted text goes out unchanged, so numbers keep their spelling and text from
            // add_json() has to be valid JSON already.
            memcpy(w, top.value, top.length);
            w += top.length;
        }
        return w;
    }

    // Nodes are in depth-first order, so one pass writes them; open is the
    // innermost container still open, and each node's parent tells how many
    // containers end before it.
    uint32 end = (uint32)index + top.length + 1;
    uint16 open = index;
    bool first = true;
    *w++ = top.type == JSON_TYPE_OBJECT ? '{' : '[';
    for (uint32 i = (uint32)index + 1; i < end; i++) {
        const node& n = nodes[i];
        // Climbs from the last open container to the parent of n. After [[1],2] has written the 1,
        // open is the inner array while the parent of 2 is the outer one, so one bracket is
        // written here.
        while (open != n.parent) {
            const node& o = nodes[open];
            // Only containers marked complete get a closing bracket; one added through add_node()
            // without that flag is left open in the output.
            if (o.flags & JSON_FLAG_COMPLETE) *w++ = o.type == JSON_TYPE_OBJECT ? '}' : ']';
            open = o.parent;
            // The container just closed was an item of the one now open, so a comma is due before
            // the next.
            first = false;
        }
        // Must come before the comma is written, or the skipped value would leave a stray one
        // behind.
        if (n.type == JSON_TYPE_VALUE && !n.value) continue;
        if (!first) *w++ = ',';
        first = false;
        if (nodes[n.parent].type == JSON_TYPE_OBJECT) w = put_name(w, n.name);
        if (n.type == JSON_TYPE_VALUE) {
            if (n.flags & JSON_FLAG_QUOTED) {
                *w++ = '"';
                w = put_escaped(w, n.value, n.length);
                *w++ = '"';
            }
            else {
                memcpy(w, n.value, n.length);
                w += n.length;
            }
        }
        else {
            *w++ = n.type == JSON_TYPE_OBJECT ? '{' : '[';
            open = (uint16)i;
            first = true;
        }
    }
    // No later node is left to trigger the closing, so the containers still open end here,
    // innermost first and index last.
    for (;;) {
        const node& o = nodes[open];
        if (o.flags & JSON_FLAG_COMPLETE) *w++ = o.type == JSON_TYPE_OBJECT ? '}' : ']';
        if (open == index) break;
        open = o.parent;
    }
    return w;
}

// Each n++ stands for one character written by write_node(), so a change to one of the two walks
// has to be made in the other.
uint32 json_io::measure_node(uint16 index) const
{
    const node& top = nodes[index];
    if (top.type == JSON_TYPE_VALUE) {
        if (!top.value) return 0;
        return top.flags & JSON_FLAG_QUOTED ? escaped_length(top.value, top.length) + 2 : top.length;
    }
    // The same walk as write_node, counting instead of writing.
    uint32 n = 0;
    uint32 end = (uint32)index + top.length + 1;
    uint16 open = index;
    bool first = true;
    n++;
    for (uint32 i = (uint32)index + 1; i < end; i++) {
        const node& c = nodes[i];
        while (open != c.parent) {
            const node& o = nodes[open];
            if (o.flags & JSON_FLAG_COMPLETE) n++;
            open = o.parent;
            first = false;
        }
        if (c.type == JSON_TYPE_VALUE && !c.value) continue;
        if (!first) n++;
        first = false;
        // The 3 is for the two quotes and the colon of put_name(), which are written for a null
        // name too.
        if (nodes[c.parent].type == JSON_TYPE_OBJECT)
            n += (c.name ? escaped_length(c.name, (uint32)strlen(c.name)) : 0) + 3;
        if (c.type == JSON_TYPE_VALUE) {
            n += c.flags & JSON_FLAG_QUOTED ? escaped_length(c.value, c.length) + 2 : c.length;
        }
        else {
            n++;
            open = (uint16)i;
            first = true;
        }
    }
    for (;;) {
        const node& o = nodes[open];
        if (o.flags & JSON_FLAG_COMPLETE) n++;
        if (open == index) break;
        open = o.parent;
    }
    return n;
}

// Length of the text encode() produces from node 0, without room for a NUL, which encode() does
// not write either.
unsigned json_io::encoded_length() const
{
    if (!count) return 0;
    return measure_node(0);
}

unsigned json_io::encode()
{
    // buffer must have room for encoded_length() bytes. The result is not terminated, so the
    // returned length is the only mark of its end.
    if (!count || !buffer) return 0;
    char* w = write_node(0, buffer);
    return (unsigned)(w - buffer);
}

// Writes one node and all it contains at *cursor and moves the cursor behind it, so items can be
// written one after another into any memory with enough room. A bad index leaves the cursor alone.
void json_io::encode_item(uint16 index, char** cursor)
{
    if (index >= count || !cursor || !*cursor) return;
    *cursor = write_node(index, *cursor);
}

// --- adding ---------------------------------------------------------------

uint16 json_io::add_checked(uint8 type, uint8 flags, uint16 parent, const char* name, const char* text, int len,
                            const char* what)
{
    uint32 index;
    // A top-level item can only be node 0, so a second one fails the index test below.
    if (parent == JSON_ID_NONE) {
        index = 0;
    }
    else {
        if (parent >= count || nodes[parent].type == JSON_TYPE_VALUE) return JSON_ID_NONE;
        ASSERT(name || nodes[parent].type != JSON_TYPE_OBJECT, what);
        // Where the parent's contents end, and so the only place a new child may go.
        index = (uint32)parent + nodes[parent].length + 1;
    }
    // Nodes are only ever appended. With root 0 holding the empty objects 1 and 2, a child for 1
    // would belong at 1 + 0 + 1 = 2, but count is 3, so it is refused: finish one container before
    // adding its next sibling.
    if (index != count || count >= JSON_MAX_NODES) return JSON_ID_NONE;

    node& n = nodes[count++];
    n.type = type;
    n.flags = flags;
    n.parent = parent;
    n.name = name;
    if (type == JSON_TYPE_VALUE) {
        // Only the pointer is kept, so the text, like the name, must stay unchanged until the tree
        // is no longer used. A negative len means the text ends at its NUL.
        n.value = text;
        n.length = text ? (len < 0 ? (uint32)strlen(text) : (uint32)len) : 0;
    }
    else {
        n.value = nullptr;
        n.length = 0;
    }
    // Container lengths count nodes at every depth, so each ancestor grows by one, not just the
    // parent.
    for (uint16 a = parent; a != JSON_ID_NONE; a = nodes[a].parent) nodes[a].length++;
    return (uint16)index;
}

uint16 json_io::add_node(uint8 type, uint8 flags, uint16 parent, const char* name, const char* text, int len)
{
    return add_checked(type, flags, parent, name, text, len, "json_io::add_node - item must have a name");
}

uint16 json_io::add_object(uint16 parent, const char* name)
{
    return add_checked(JSON_TYPE_OBJECT, JSON_FLAG_COMPLETE, parent, name, nullptr, 0,
                       "json_io::add_object - item must have a name");
}

uint16 json_io::add_array(uint16 parent, const char* name)
{
    return add_checked(JSON_TYPE_ARRAY, JSON_FLAG_COMPLETE, parent, name, nullptr, 0,
                       "json_io::add_array - item must have a name");
}

// Null text adds no node and returns JSON_ID_NONE, unlike add_node(), which keeps a node that the
// writer skips. Escaping waits until the text is written.
uint16 json_io::add_string(uint16 parent, const char* name, const char* text, int len)
{
    if (!text) return JSON_ID_NONE;
    return add_checked(JSON_TYPE_VALUE, JSON_FLAG_QUOTED, parent, name, text, len,
                       "json_io::add_string - item must have a name");
}

uint16 json_io::add_replace_string(uint16 parent, const char* name, const char* text, int len)
{
    // Replacing works for any parent, since no node moves. Only when no quoted value has the name
    // does the call fall back to add_checked() and its append-only rule.
    uint16 i = first_child(parent);
    uint16 end = child_end(parent);
    for (; i < end; i = next_sibling(i)) {
        node& n = nodes[i];
        if (n.type == JSON_TYPE_VALUE && (n.flags & JSON_FLAG_QUOTED) && n.name && name && !strcmp(n.name, name)) {
            // Null text keeps the node but leaves it without a value, so the writer omits it; a
            // later call can give it text again.
            n.value = text;
            n.length = text ? (len < 0 ? (uint32)strlen(text) : (uint32)len) : 0;
            return i;
        }
    }
    if (!text) return JSON_ID_NONE;
    return add_checked(JSON_TYPE_VALUE, JSON_FLAG_QUOTED, parent, name, text, len,
                       "json_io::add_replace_string - item must have a name");
}

// Adds ready-made JSON as one unquoted value. Even if the text is an object or array it stays a
// single node, and the reading methods do not see inside it.
uint16 json_io::add_json(uint16 parent, const char* name, const char* text, int len)
{
    if (!text) return JSON_ID_NONE;
    return add_checked(JSON_TYPE_VALUE, 0, parent, name, text, len, "json_io::add_json - item must have a name");
}

uint16 json_io::add_int(uint16 parent, const char* name, int value, char** cursor)
{
    char* w = *cursor;
    // Widened to 64 bits before the sign is changed, because -INT_MIN does not fit an int:
    // -2147483648 gives the magnitude 2147483648.
    int len = put_decimal(w, value < 0 ? (uint64)(-(int64)value) : (uint64)value, value < 0);
    w[len] = 0;
    // The digits live at the caller's cursor, which needs room for them and the NUL. The cursor
    // moves past both even when the node is refused, so the next text cannot overwrite this one.
    uint16 i = add_checked(JSON_TYPE_VALUE, 0, parent, name, w, len, "json_io::add_int - item must have a name");
    *cursor = w + len + 1;
    return i;
}

uint16 json_io::add_unsigned(uint16 parent, const char* name, unsigned value, char** cursor)
{
    char* w = *cursor;
    int len = put_decimal(w, value, false);
    w[len] = 0;
    uint16 i =
        add_checked(JSON_TYPE_VALUE, 0, parent, name, w, len, "json_io::add_unsigned - item must have a name");
    *cursor = w + len + 1;
    return i;
}

// Takes up to 20 digits and a NUL at the cursor. get_ulong64() reads every such value back
// exactly, as digits without fraction or exponent never pass through a double.
uint16 json_io::add_ulong64(uint16 parent, const char* name, uint64 value, char** cursor)
{
    char* w = *cursor;
    int len = put_decimal(w, value, false);
    w[len] = 0;
    uint16 i =
        add_checked(JSON_TYPE_VALUE, 0, parent, name, w, len, "json_io::add_ulong64 - item must have a name");
    *cursor = w + len + 1;
    return i;
}

uint16 json_io::add_printf(uint16 parent, const char* name, char** cursor, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    uint16 i = add_printfv(parent, name, cursor, fmt, args);
    va_end(args);
    return i;
}

uint16 json_io::add_printfv(uint16 parent, const char* name, char** cursor, const char* fmt, va_list args)
{
    char* w = *cursor;
    // Formats straight into the caller's memory with no limit passed, so the cursor must have room
    // for the whole result and its NUL. Quotes or control characters in it are escaped later, by
    // the writer.
    int len = string_vsprintf(w, fmt, args);
    w[len] = 0;
    uint16 i = add_checked(JSON_TYPE_VALUE, JSON_FLAG_QUOTED, parent, name, w, len,
                           "json_io::add_printf - item must have a name");
    *cursor = w + len + 1;
    return i;
}

uint16 json_io::add_hexstring(uint16 parent, const char* name, const uint8* data, unsigned len, char** cursor)
{
    char* w = *cursor;
    hex_encode(data, (int)len, w);
    // Two digits per byte: 3 bytes of data give a value of length 6 and move the cursor by 7.
    uint16 i = add_checked(JSON_TYPE_VALUE, JSON_FLAG_QUOTED, parent, name, w, (int)(2 * len),
                           "json_io::add_hexstring - item must have a name");
    *cursor = w + 2 * len + 1;
    return i;
}

// Points at string literals, so unlike the number methods it needs no cursor memory.
uint16 json_io::add_bool(uint16 parent, const char* name, bool value)
{
    return add_checked(JSON_TYPE_VALUE, 0, parent, name, value ? "true" : "false", value ? 4 : 5,
                       "json_io::add_bool - item must have a name");
}

// --- reading --------------------------------------------------------------

uint16 json_io::first_child(uint16 node) const
{
    if (node == JSON_ID_NONE) return 0;
    return (uint16)(node + 1);
}

uint16 json_io::child_end(uint16 node) const
{
    if (node == JSON_ID_NONE) return count;
    // Zero makes the usual loop from first_child() to child_end() run no times for a value or a
    // bad index.
    if (node >= count || nodes[node].type == JSON_TYPE_VALUE) return 0;
    uint32 end = (uint32)node + nodes[node].length + 1;
    return (uint16)(end < count ? end : count);
}

uint16 json_io::next_sibling(uint16 index) const
{
    const node& n = nodes[index];
    // The length of a value counts bytes of text, that of a container counts nodes, so only the
    // latter is stepped over. An array at 1 with two values inside has its sibling at 1 + 1 + 2 =
    // 4.
    uint32 next = (uint32)index + 1 + (n.type == JSON_TYPE_VALUE ? 0 : n.length);
    return next < JSON_ID_NONE ? (uint16)next : JSON_ID_NONE;
}

uint16 json_io::find_child(uint16 node, uint8 type, const char* name) const
{
    uint16 end = child_end(node);
    for (uint16 i = first_child(node); i < end; i = next_sibling(i)) {
        // The keyword struct is needed because the parameter node hides the type of that name.
        const struct node& n = nodes[i];
        if (n.type != type) continue;
        // A null name matches only nameless items, such as array elements or the top item. Among
        // duplicates the first of the wanted type wins.
        if (name ? (n.name && !strcmp(n.name, name)) : !n.name) return i;
    }
    return JSON_ID_NONE;
}

uint16 json_io::get_object(uint16 node, const char* name)
{
    return find_child(node, JSON_TYPE_OBJECT, name);
}

uint16 json_io::get_array(uint16 node, const char* name)
{
    return find_child(node, JSON_TYPE_ARRAY, name);
}

const char* json_io::get_value(uint16 node, bool quoted, const char* name, bool* present)
{
    bool found = false;
    const char* result = nullptr;
    uint16 end = child_end(node);
    for (uint16 i = first_child(node); i < end; i = next_sibling(i)) {
        const struct node& n = nodes[i];
        if (n.type != JSON_TYPE_VALUE) continue;
        if (name ? !(n.name && !strcmp(n.name, name)) : n.name != nullptr) continue;
        // Set for a name match of either kind, so asking for the string "a" in {"a":5} returns
        // null with present true. The search goes on, as a later duplicate may have the wanted
        // kind.
        found = true;
        if (((n.flags & JSON_FLAG_QUOTED) != 0) == quoted) {
            result = n.value;
            break;
        }
    }
    if (present) *present = found;
    return result;
}

const char* json_io::get_string(uint16 node, const char* name, bool* present)
{
    return get_value(node, true, name, present);
}

int json_io::get_int(uint16 node, const char* name, bool* present)
{
    const char* s = get_value(node, false, name);
    uint64 m;
    bool negative;
    // m and negative are only set when ok is true, hence the return before they are used.
    bool ok = s && read_number(s, true, &m, &negative);
    // Tells that an unquoted value exists, not that it is a number: null or true reads as 0 with
    // present true, while a quoted "5" counts as absent.
    if (present) *present = s != nullptr;
    if (!ok) return 0;
    // Clamps instead of wrapping: -3000000000 gives INT_MIN. The magnitude 2147483648 is caught
    // here too, since it does not fit the cast to int.
    if (negative) return m >= (uint64)INT_MAX + 1 ? INT_MIN : -(int)m;
    return m > (uint64)INT_MAX ? INT_MAX : (int)m;
}

unsigned json_io::get_unsigned(uint16 node, const char* name, bool* present)
{
    const char* s = get_value(node, false, name);
    uint64 m;
    bool negative;
    // A minus is refused, so -1 reads as 0 instead of wrapping to a huge value; 4294967296 is
    // clamped to UINT_MAX.
    bool ok = s && read_number(s, false, &m, &negative);
    if (present) *present = s != nullptr;
    if (!ok) return 0;
    return m > UINT_MAX ? UINT_MAX : (unsigned)m;
}

uint64 json_io::get_ulong64(uint16 node, const char* name, bool* present)
{
    const char* s = get_value(node, false, name);
    uint64 m;
    bool negative;
    bool ok = s && read_number(s, false, &m, &negative);
    if (present) *present = s != nullptr;
    return ok ? m : 0;
}

bool json_io::get_bool(uint16 node, const char* name, bool* present)
{
    const char* s = get_value(node, false, name);
    if (present) *present = s != nullptr;
    // Compares the whole token, which works on decoded text because decode() puts a NUL behind
    // each one. Numbers, 1 included, read as false.
    return s && !strcmp(s, "true");
}

uint16 json_io::get_next(uint16 node, uint16 previous, uint8* type, uint8* flags, const char** name,
                         const char** value)
{
    uint16 end = child_end(node);
    // Passing node itself as previous starts the iteration, which also holds for JSON_ID_NONE at
    // top level; after that the caller passes back the last index returned. At the end the output
    // parameters are left untouched.
    uint16 i = previous == node ? first_child(node) : (previous < count ? next_sibling(previous) : JSON_ID_NONE);
    if (i >= end) return JSON_ID_NONE;
    const struct node& n = nodes[i];
    if (type) *type = n.type;
    if (flags) *flags = n.flags;
    if (name) *name = n.name;
    if (value) *value = n.value;
    return i;
}

// The cursor of a top-level iteration that has ended. A top-level iteration
// starts with the cursor at JSON_ID_NONE, so ending there as well would start
// it over at the first item; this value lies beyond every node index.
constexpr uint16 CURSOR_TOP_LEVEL_ENDED = 0xfffe;
static_assert(JSON_MAX_NODES < CURSOR_TOP_LEVEL_ENDED, "the end mark must not be a node index");

uint16 json_io::advance(uint16 node, uint16* cursor) const
{
    uint16 end = child_end(node);
    uint16 c = *cursor;
    uint16 i;
    // Comes first so that a finished cursor stays finished, however often the caller asks again.
    if ((c == JSON_ID_NONE && node != JSON_ID_NONE) || c == CURSOR_TOP_LEVEL_ENDED)
        i = JSON_ID_NONE;   // iteration already ended
    else if (node == JSON_ID_NONE ? c == JSON_ID_NONE : c <= node)
        i = first_child(node);
    else
        i = c < count ? next_sibling(c) : JSON_ID_NONE;
    if (i >= end) {
        *cursor = node == JSON_ID_NONE ? CURSOR_TOP_LEVEL_ENDED : JSON_ID_NONE;
        return JSON_ID_NONE;
    }
    *cursor = i;
    return i;
}

uint16 json_io::get_next_object(uint16 node, uint16* cursor)
{
    uint16 i = advance(node, cursor);
    // The cursor has already moved on, so JSON_ID_NONE can mean an item of another type as well as
    // the end. The cursor tells which: it holds the item's index or an end mark.
    if (i == JSON_ID_NONE || nodes[i].type != JSON_TYPE_OBJECT) return JSON_ID_NONE;
    return i;
}

const char* json_io::get_next_string(uint16 node, uint16* cursor, bool* present)
{
    uint16 i = advance(node, cursor);
    bool isValue = i != JSON_ID_NONE && nodes[i].type == JSON_TYPE_VALUE;
    // Lets the caller tell an unquoted value, null with present true, from the end or a container,
    // null with present false.
    if (present) *present = isValue;
    if (!isValue || !(nodes[i].flags & JSON_FLAG_QUOTED)) return nullptr;
    return nodes[i].value;
}
