// String library: comparison, conversion, hex, URL encoding, languages.

#include "runtime/str.h"

#include <climits>
#include <cstring>

namespace {

// Upper-case form of U+0000-U+07FF: ASCII, Latin-1, the Latin Extended-A
// pairs that case-map by one and basic Cyrillic. Greek is deliberately left
// alone; host names and user names compare the same way everywhere.
struct FoldTable {
    // Indexed by code point and holding the folded code point. Each value stays below 2048, so 16
    // bits are enough.
    uint16 up[2048];
};

// Starts from the identity, so a code point without a rule folds to itself, and then overwrites
// the ranges that have an upper-case form. The identity pass has to come first or it would undo
// the others.
constexpr FoldTable make_fold_table()
{
    FoldTable f{};
    for (int c = 0; c < 2048; c++) f.up[c] = (uint16)c;
    for (int c = 0x61; c <= 0x7a; c++) f.up[c] = (uint16)(c - 0x20);
    // U+00F7 is the division sign in the middle of the lower-case letters; folding it would make
    // it equal to the multiplication sign U+00D7.
    for (int c = 0xe0; c <= 0xfe; c++)
        if (c != 0xf7) f.up[c] = (uint16)(c - 0x20);
    // The upper-case form of this letter lies outside Latin-1, so the fixed distance of 0x20 does
    // not apply.
    f.up[0xff] = 0x178;
    // In these two ranges the upper-case letter is the even code point and the lower-case one the
    // odd: 0x101 becomes 0x100.
    for (int c = 0x101; c <= 0x137; c += 2) f.up[c] = (uint16)(c - 1);
    for (int c = 0x14b; c <= 0x177; c += 2) f.up[c] = (uint16)(c - 1);
    // Here the parity is reversed, with upper case on the odd code point: 0x13a becomes 0x139.
    // Merging these ranges with the ones above would fold upper-case letters onto unrelated
    // neighbours.
    for (int c = 0x13a; c <= 0x148; c += 2) f.up[c] = (uint16)(c - 1);
    for (int c = 0x17a; c <= 0x17e; c += 2) f.up[c] = (uint16)(c - 1);
    for (int c = 0x430; c <= 0x44f; c++) f.up[c] = (uint16)(c - 0x20);
    // The second lower-case Cyrillic row sits 0x50 above its capitals, not 0x20: 0x450 becomes
    // 0x400.
    for (int c = 0x450; c <= 0x45f; c++) f.up[c] = (uint16)(c - 0x50);
    return f;
}

// Computed at compile time, so comparisons made during static initialisation already find it
// filled.
constexpr FoldTable fold_table = make_fold_table();

inline int fold(uint32 c)
{
    return c < 2048 ? fold_table.up[c] : (int)c;
}

inline bool is_hex(uint8 c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only meaningful for a byte that is_hex accepts. Digits sort below both letter ranges, so one
// test separates them; setting bit 0x20 turns upper case into lower: 'B' (0x42) becomes 0x62 and
// gives 11.
inline uint8 hex_value(uint8 c)
{
    if (c <= '9') return (uint8)(c - '0');
    return (uint8)((c | 0x20) - 'a' + 10);
}

inline bool is_cont(uint8 c)
{
    return (c & 0xc0) == 0x80;
}

// One UTF-8 sequence at p: its length (1 to 4) and code point, or 0 when it
// is malformed. Overlong forms and encoded surrogates count as malformed so
// that no two byte strings decode to the same text. Never reads past a NUL,
// since a NUL is no continuation byte.
int utf8_decode(const uint8* p, uint32* cp)
{
    uint8 c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    if (c < 0xc2) return 0;   // stray continuation byte, or overlong C0/C1 lead
    if (c < 0xe0) {
        if (!is_cont(p[1])) return 0;
        *cp = ((uint32)(c & 0x1f) << 6) | (p[1] & 0x3f);
        return 2;
    }
    if (c < 0xf0) {
        // The tests run left to right and stop at the first failure, so p[2] is read only when
        // p[1] was a continuation byte and therefore not the NUL.
        if (!is_cont(p[1]) || !is_cont(p[2])) return 0;
        uint32 v = ((uint32)(c & 0x0f) << 12) | ((uint32)(p[1] & 0x3f) << 6) | (p[2] & 0x3f);
        // The bytes E0 80 80 would decode to 0, which has a shorter form; anything below 0x800 is
        // rejected for that reason.
        if (v < 0x800 || (v >= 0xd800 && v < 0xe000)) return 0;
        *cp = v;
        return 3;
    }
    if (c < 0xf8) {
        if (!is_cont(p[1]) || !is_cont(p[2]) || !is_cont(p[3])) return 0;
        uint32 v = ((uint32)(c & 0x07) << 18) | ((uint32)(p[1] & 0x3f) << 12) | ((uint32)(p[2] & 0x3f) << 6) |
                   (p[3] & 0x3f);
        if (v < 0x10000) return 0;
        *cp = v;
        return 4;
    }
    return 0;
}

// Shared walk of utf8_compare and utf8_compare_n; n < 0 means no limit.
int compare_utf8(const uint8* a, const uint8* b, int n)
{
    for (;;) {
        // A limit counts down to exactly 0. A negative n is left unchanged below, so it does not
        // end the walk here.
        if (n == 0) return 0;
        uint8 ca = *a, cb = *b;
        if (ca < 0x80 && cb < 0x80) {
            if (ca != cb) {
                // A NUL on one side only also ends here: no other ASCII byte folds to 0, so the
                // difference is not 0 and neither pointer passes its terminator.
                int d = fold(ca) - fold(cb);
                if (d) return d;
            }
            else if (!ca) {
                return 0;
            }
            a++;
            b++;
            if (n > 0) n--;
            continue;
        }
        // A byte below 0x80, the terminating NUL included, sorts before any multi-byte character
        // without decoding either side.
        if (ca < 0x80) return -1;
        if (cb < 0x80) return 1;
        uint32 va = 0, vb = 0;
        int la = utf8_decode(a, &va);
        int lb = utf8_decode(b, &vb);
        // Besides malformed input, this catches a character of a that would straddle the limit:
        // with n = 1 and a 2-byte character, only the first byte may count, so strncmp decides.
        if (!la || !lb || (n > 0 && la > n))
            return n < 0 ? strcmp((const char*)a, (const char*)b) : strncmp((const char*)a, (const char*)b, n);
        // Only 2-byte sequences lie in the table's non-ASCII range, U+0080-U+07FF; longer ones
        // compare by their plain code point.
        int fa = la == 2 ? fold(va) : (int)va;
        int fb = lb == 2 ? fold(vb) : (int)vb;
        if (fa != fb) return fa - fb;
        a += la;
        b += lb;
        // The limit is measured in bytes of a, so b's length is not charged against it.
        if (n > 0) n -= la;
    }
}

// Writes one unit as 1 to 3 bytes when room allows; returns the bytes or 0.
inline int put_unit(uint32 v, char* out, int room)
{
    // Each branch checks the room before its first write, so a character that does not fit leaves
    // no partial bytes behind.
    if (v < 0x80) {
        if (room < 1) return 0;
        out[0] = (char)v;
        return 1;
    }
    if (v < 0x800) {
        if (room < 2) return 0;
        out[0] = (char)(0xc0 | (v >> 6));
        out[1] = (char)(0x80 | (v & 0x3f));
        return 2;
    }
    if (v < 0x10000) {
        if (room < 3) return 0;
        out[0] = (char)(0xe0 | (v >> 12));
        out[1] = (char)(0x80 | ((v >> 6) & 0x3f));
        out[2] = (char)(0x80 | (v & 0x3f));
        return 3;
    }
    // Single 16-bit units do not get this far; only a pair joined by utf16_to_utf8_surrogates
    // reaches 0x10000.
    if (room < 4) return 0;
    out[0] = (char)(0xf0 | (v >> 18));
    out[1] = (char)(0x80 | ((v >> 12) & 0x3f));
    out[2] = (char)(0x80 | ((v >> 6) & 0x3f));
    out[3] = (char)(0x80 | (v & 0x3f));
    return 4;
}

bool url_keep(uint8 c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '*';
}

}  // namespace

int utf8_compare(const char* a, const char* b)
{
    return compare_utf8((const uint8*)a, (const uint8*)b, -1);
}

int utf8_compare_n(const char* a, const char* b, int n)
{
    // A negative n must be stopped here, because compare_utf8 would take it as no limit.
    if (n <= 0) return 0;
    return compare_utf8((const uint8*)a, (const uint8*)b, n);
}

int ascii_casecmp(const char* a, const char* b)
{
    const uint8* p = (const uint8*)a;
    const uint8* q = (const uint8*)b;
    for (;; p++, q++) {
        uint8 x = *p, y = *q;
        // Gives 0 when b ends here too and a negative value when b goes on. From here on x is not
        // 0, so a NUL in b differs from it and returns below, before q can run past the end.
        if (!x) return -(int)y;
        if (x == y) continue;
        if (x < 0x80 && y < 0x80) {
            int d = fold(x) - fold(y);
            if (d) return d;
        }
        else {
            return (int)x - (int)y;
        }
    }
}

int ascii_casecmp_n(const char* a, const char* b, int n)
{
    const uint8* p = (const uint8*)a;
    const uint8* q = (const uint8*)b;
    for (int i = 0; i < n; i++) {
        uint8 x = p[i], y = q[i];
        if (x == y) continue;
        if (x < 0x80 && y < 0x80) {
            int d = fold(x) - fold(y);
            if (d) return d;
        }
        else {
            return (int)x - (int)y;
        }
    }
    return 0;
}

char* ascii_lowercase(char* s)
{
    if (!s) return s;
    // Bytes of multi-byte UTF-8 characters fall outside A-Z, so they stay as they are.
    for (char* p = s; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = (char)(*p + 0x20);
    return s;
}

int string_copy_bounded(const char* src, char* dst, int size)
{
    if (!dst || size <= 0) return 0;
    if (!src) {
        dst[0] = 0;
        return 0;
    }
    int n = 0;
    // The size is tested before src is read, so at most size - 1 bytes of src are touched. With
    // size 4, "hello" gives "hel" and the result 3.
    while (n < size - 1 && src[n]) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = 0;
    return n;
}

int string_length_bounded(const char* s, int limit)
{
    if (!s) return 0;
    if (limit < 0) return (int)strlen(s);
    // Looks at no more than limit bytes, so s needs no NUL within them.
    const void* z = memchr(s, 0, (size_t)limit);
    return z ? (int)((const char*)z - s) : limit;
}

int string_split(char* s, char** parts, int count, const char* separator)
{
    if (count <= 0 || !parts) return 0;
    parts[0] = s;
    // A null s is still recorded as parts[0] and counted as one part.
    if (!s || !separator || !*separator) return 1;
    size_t len = strlen(separator);
    int n = 1;
    // The walk goes on after parts is full, so later separators are cut as well: "a,b,c" with
    // count 2 records "a" and "b", and the last part does not contain ",c". Adjacent separators
    // give an empty part.
    for (char* p = strstr(s, separator); p; p = strstr(p, separator)) {
        *p = 0;
        p += len;
        if (n < count) parts[n++] = p;
    }
    return n;
}

int utf8_to_utf16(const char* text, uint16* out, int count)
{
    if (!text || !out || count <= 0) return 0;
    const uint8* p = (const uint8*)text;
    int n = 0;
    while (*p && n < count) {
        uint32 v;
        int l = utf8_decode(p, &v);
        // A 4-byte character does not fit into one unit and takes the skipping branch. That branch
        // makes progress because a byte below 0x80 decodes with length 1 and so does not get
        // there.
        if (l >= 1 && l <= 3) {
            out[n++] = (uint16)v;
            p += l;
        }
        else {
            while (*p >= 0x80) p++;
        }
    }
    return n;
}

int latin1_to_utf16(const char* text, uint16* out, int count)
{
    if (!text || !out || count <= 0) return 0;
    int n = 0;
    while (n < count && text[n]) {
        // The cast prevents sign extension where char is signed: byte 0xE9 becomes 0x00E9 instead
        // of 0xFFE9.
        out[n] = (uint8)text[n];
        n++;
    }
    return n;
}

int utf16_to_utf8(const uint16* units, char* out, int size)
{
    if (!out || size <= 0) return 0;
    int o = 0;
    if (units) {
        for (; *units; units++) {
            // The 1 taken off the size keeps a byte for the NUL. A result of 0 can only mean lack
            // of room, since a unit needs at least one byte.
            int l = put_unit(*units, out + o, size - 1 - o);
            if (!l) break;
            o += l;
        }
    }
    out[o] = 0;
    return o;
}

int utf16n_to_utf8(const uint16* units, int count, char* out, int size)
{
    if (!out || size <= 0) return 0;
    int o = 0;
    if (units) {
        for (int i = 0; i < count; i++) {
            // A unit 0 does not stop this loop, so the text may contain NULs and its length is the
            // return value, not strlen(out).
            int l = put_unit(units[i], out + o, size - 1 - o);
            if (!l) break;
            o += l;
        }
    }
    out[o] = 0;
    return o;
}

int utf16_to_utf8_surrogates(const uint16* units, char* out, int limit)
{
    if (!out) return 0;
    // Even a limit of 0 or below writes the NUL, so out must hold at least one byte.
    if (limit < 0) limit = 0;
    int o = 0;
    if (units) {
        while (*units) {
            uint32 v = *units++;
            // units already points at the next unit here, at worst the terminator, so looking
            // ahead stays inside the text. The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600, written as F0 9F 98 80.
            if (v >= 0xd800 && v < 0xe000) {
                // Only a high half followed by a low half forms a character;
                // a lone half is not text, so it becomes the replacement
                // character rather than an encoded surrogate.
                if (v < 0xdc00 && *units >= 0xdc00 && *units < 0xe000)
                    v = 0x10000 + ((v - 0xd800) << 10) + (*units++ - 0xdc00);
                else
                    v = 0xfffd;
            }
            // Unlike the size of the functions above, limit does not include the NUL, so nothing
            // is taken off.
            int l = put_unit(v, out + o, limit - o);
            if (!l) break;
            o += l;
        }
    }
    out[o] = 0;
    return o;
}

int utf8_sequence_length(const char* p, int available)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
    if (available < 1) return 0;
    unsigned c = s[0];
    int n;
    unsigned v, min;
    // The lead byte fixes the length, its own payload bits and the smallest value that needs that
    // length. An ASCII byte gives 0, which is why utf8_valid steps over those itself.
    if (c >= 0xc2 && c <= 0xdf) n = 2, v = c & 0x1f, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef) n = 3, v = c & 0x0f, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4) n = 4, v = c & 0x07, min = 0x10000;
    else return 0;
    // Must precede the loop, which reads up to s[n - 1].
    if (available < n) return 0;
    for (int k = 1; k < n; k++) {
        if ((s[k] & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC runs through 0x2 and 0x82 to 0x20AC.
        v = (v << 6) | (s[k] & 0x3f);
    }
    // The lead F4 alone still allows values past the end of Unicode: F4 90 80 80 gives 0x110000
    // and is refused here.
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
    return n;
}

bool utf8_valid(const char* text, int len)
{
    for (int i = 0; i < len;) {
        if ((unsigned char)text[i] < 0x80) {
            i++;
            continue;
        }
        int n = utf8_sequence_length(text + i, len - i);
        if (!n) return false;
        i += n;
    }
    return true;
}

char* hex_encode(const void* data, int length, char* out)
{
    static const char digits[] = "0123456789abcdef";
    const uint8* p = (const uint8*)data;
    char* o = out;
    for (int i = 0; i < length; i++) {
        *o++ = digits[p[i] >> 4];
        *o++ = digits[p[i] & 15];
    }
    *o = 0;
    return out;
}

int hex_decode(const char* text, uint8* out, int size, int zeroFill)
{
    return hex_decode_end(text, nullptr, out, size, zeroFill);
}

int hex_decode_end(const char* text, const char** end, uint8* out, int size, int zeroFill)
{
    // Set before the early returns, so that end is defined on those paths too.
    if (end) *end = text;
    if (!out || size <= 0) return 0;
    if (!text) {
        if (zeroFill) memset(out, 0, (size_t)size);
        return 0;
    }
    const uint8* p = (const uint8*)text;
    int n = 0;
    while (n < size) {
        if (!is_hex(p[0])) break;
        // A lone last digit is passed over but not stored: "4f7" yields the one byte 4f, and end
        // points behind the 7.
        if (!is_hex(p[1])) {
            p++;
            break;
        }
        out[n++] = (uint8)((hex_value(p[0]) << 4) | hex_value(p[1]));
        p += 2;
    }
    if (n < size && zeroFill) memset(out + n, 0, (size_t)(size - n));
    if (end) *end = (const char*)p;
    return n;
}

int url_encode(const char* src, char* out, int size)
{
    static const char digits[] = "0123456789ABCDEF";
    if (!out || size <= 0) return 0;
    int o = 0;
    if (src) {
        for (const uint8* p = (const uint8*)src; *p; p++) {
            uint8 c = *p;
            if (url_keep(c) || c == ' ') {
                if (o + 1 > size - 1) break;
                out[o++] = c == ' ' ? '+' : (char)c;
            }
            else {
                // An escape goes out whole or not at all, but each byte is judged alone: with size
                // 4, the two bytes C3 A9 produce just "%C3".
                if (o + 3 > size - 1) break;
                out[o++] = '%';
                out[o++] = digits[c >> 4];
                out[o++] = digits[c & 15];
            }
        }
    }
    out[o] = 0;
    return o;
}

int url_decode(const char* src, char* dst, int size)
{
    if (!dst || size == 0) return 0;
    if (!src) {
        dst[0] = 0;
        return 0;
    }
    // Output never runs ahead of input, so decoding in place is safe.
    long units = size < 0 ? LONG_MAX : (long)size - 1;
    const uint8* p = (const uint8*)src;
    int o = 0;
    while (*p && units > 0) {
        // Counts input units, where a whole %XX is one. A dropped %00 uses one up as well, so the
        // output can be shorter than the limit allows.
        units--;
        // Testing p[1] before p[2] keeps a % at the very end from reading past the NUL.
        if (p[0] == '%' && is_hex(p[1]) && is_hex(p[2])) {
            uint8 v = (uint8)((hex_value(p[1]) << 4) | hex_value(p[2]));
            // A zero byte would end the decoded string early for callers that rely on the NUL.
            if (v) dst[o++] = (char)v;
            p += 3;
        }
        else if (p[0] == '+') {
            dst[o++] = ' ';
            p++;
        }
        else {
            dst[o++] = (char)*p++;
        }
    }
    dst[o] = 0;
    return o;
}

int url_decode_in_place(char* s)
{
    // The empty string returns before anything is written to s.
    if (!s || !*s) return 0;
    return url_decode(s, s, -1);
}

// The position of a row is its id, so inserting or reordering rows changes the meaning of stored
// ids and of LANGUAGE_DEFAULT, which must stay on the "en" row.
const language_entry language_table[LANGUAGE_COUNT] = {
    { "ba", "босански", "bos" },
    { "ca", "Català", "cat" },
    { "hr", "Hrvatski", "hrv" },
    { "cs", "Cestina", "ces" },
    { "da", "Dansk", "dan" },
    { "nl", "Nederlands", "nld" },
    { "en", "English", "eng" },
    { "et", "Eesti", "est" },
    { "eu", "Euskara", "eus" },
    { "fi", "Suomi", "fin" },
    { "fr", "Français", "fra" },
    { "de", "Deutsch", "deu" },
    { "hu", "Magyar", "hun" },
    { "it", "Italiano", "ita" },
    { "lv", "Latviešu", "lav" },
    { "mk", "македонски јазик", "mkd" },
    { "no", "Norsk", "nor" },
    { "pl", "Polski", "pol" },
    { "pt", "Português", "por" },
    { "ro", "Română", "ron" },
    { "ru", "Русский", "rus" },
    { "rs", "српски", "srp" },
    { "sk", "slovenčina", "slk" },
    { "si", "Slovenija", "slv" },
    { "es", "Español", "spa" },
    { "sv", "Svenska", "swe" },
    { "th", "ภาษาไทย", "tha" },
    { "tr", "Türkçe", "tur" },
};

int language_find(const char* name, const language_entry* table, int count, int def)
{
    if (!name || !table) return def;
    // The length of name picks the column to search: "de" is looked up in code and "deu" in code3,
    // and both give row 11. Case matters, so "DE" gives def.
    bool shortName = strlen(name) < 3;
    for (int i = 0; i < count; i++) {
        const char* code = shortName ? table[i].code : table[i].code3;
        if (code && strcmp(code, name) == 0) return i;
    }
    return def;
}
