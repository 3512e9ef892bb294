// Address text and host names.

#include "runtime/address_text.h"

#include <cstdlib>
#include <cstring>

#include "runtime/idna_table.h"
#include "runtime/str.h"

namespace {

inline bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The caller must have checked the character with is_hex. Setting bit 0x20 turns upper case into
// lower case, so 'F' and 'f' both give 15.
inline unsigned hex_value(char c)
{
    if (c <= '9') return (unsigned)(c - '0');
    return (unsigned)((c | 0x20) - 'a' + 10);
}

// Appends to a fixed scratch buffer; all texts here are short.
struct Text {
    // put() does not check the length. The longest text is an IPv6 address of eight four-digit
    // groups, seven colons and two brackets, 41 characters, which leaves room for the terminator.
    char buf[64];
    int len = 0;

    void put(char c) { buf[len++] = c; }
    // Digits come out lowest first and are then written in reverse, without leading zeros; the
    // do-while makes 0 print as "0". The scratch array holds four digits, so v must not exceed
    // 0xffff.
    void hex(unsigned v)
    {
        static const char digits[] = "0123456789abcdef";
        char tmp[4];
        int n = 0;
        do {
            tmp[n++] = digits[v & 15];
            v >>= 4;
        } while (v);
        while (n) put(tmp[--n]);
    }
    void dec(unsigned v)
    {
        char tmp[10];
        int n = 0;
        do {
            tmp[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) put(tmp[--n]);
    }
};

// A character that may continue a host name: a dotted quad followed by one
// ("10.0.0.1.example.com", "1.2.3.4a") is a name, not an address.
inline bool host_char(char c)
{
    return c == '.' || c == '-' || c == '_' || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A dotted quad of four decimal numbers of one to three digits, each at most
// 255. Returns the position after it, or null.
const char* parse_dotted(const char* p, uint8 out[4])
{
    for (int i = 0; i < 4; i++) {
        if (i && *p++ != '.') return nullptr;
        unsigned v = 0;
        int digits = 0;
        // Reading up to four digits lets "1234" be recognised as too long below, while the limit
        // keeps v from overflowing on a long run of digits.
        while (is_digit(*p) && digits < 4) {
            v = v * 10 + (unsigned)(*p++ - '0');
            digits++;
        }
        if (!digits || digits > 3 || v > 255) return nullptr;
        out[i] = (uint8)v;
    }
    return p;
}

// One to four hex digits, as every IPv6 text writer produces them. Returns
// the position after them or null.
const char* parse_group(const char* p, uint16* out)
{
    unsigned v = 0;
    int digits = 0;
    while (is_hex(*p)) {
        // A fifth digit fails the whole group instead of ending it, so "12345" is not read as
        // "1234" followed by "5".
        if (++digits > 4) return nullptr;
        v = (v << 4) | hex_value(*p++);
    }
    if (!digits) return nullptr;
    *out = (uint16)v;
    return p;
}

// The body of ip_address_from_text; returns the end position or null.
const char* parse_address(const char* text, IPaddr* addr, uint16* prefix)
{
    const char* p = text;
    bool bracket = *p == '[';
    if (bracket) p++;

    uint16 groups[8];
    int count = 0;
    int mark = -1;          // group count at the "::"
    bool separator = false; // a single ":" was read
    // Set only when the dotted quad is the entire address, with no colon before it; the result is
    // then built by FromV4 instead of from eight groups.
    bool plainV4 = false;

    for (;;) {
        if (p[0] == ':') {
            if (p[1] == ':') {
                // A second "::" would make the number of zero groups ambiguous, and ":::" is
                // malformed.
                if (mark >= 0 || p[2] == ':') return nullptr;
                mark = count;
                p += 2;
                // After "::" the address may end at once ("::", "1::").
                if (!is_hex(*p)) break;
            }
            else {
                // An address cannot begin with a single colon. A trailing one, as in "1:2:", fails
                // later because parse_group finds no digit after it.
                if (!count) return nullptr;
                separator = true;
                p++;
            }
        }
        else if (count) {
            break;
        }

        // A group, or a dotted quad making up the last two groups.
        const char* q = p;
        while (is_hex(*q)) q++;
        // The run of hex digits is scanned ahead without moving p, since "10" may start either a
        // group or a quad; only the character after the run decides.
        if (*q == '.') {
            uint8 v4[4];
            const char* e = parse_dotted(p, v4);
            // A quad fills two groups, so at most six may come before it.
            if (!e || count > 6 || host_char(*e)) return nullptr;
            groups[count++] = (uint16)(v4[0] << 8 | v4[1]);
            groups[count++] = (uint16)(v4[2] << 8 | v4[3]);
            p = e;
            plainV4 = mark < 0 && !separator && count == 2;
            // The quad is the end of the address; a ":" may follow only a
            // plain IPv4 address (a port).
            if (!plainV4 && *p == ':') return nullptr;
            break;
        }
        p = parse_group(p, &groups[count]);
        if (!p) return nullptr;
        count++;
        if (count == 8) {
            if (*p == ':') return nullptr;   // a ninth group or a stray colon
            break;
        }
        if (*p != ':') {
            break;
        }
    }

    // The prefix length is read only if the caller asked for it; otherwise parsing stops at the
    // slash. It comes before the bracket check, so the accepted form is "[::1/64]".
    if (prefix && *p == '/' && is_digit(p[1])) {
        char* e;
        unsigned long v = strtoul(p + 1, &e, 0);
        if (v > 128) return nullptr;
        *prefix = (uint16)v;
        p = e;
    }
    if (bracket) {
        if (*p != ']') return nullptr;
        p++;
    }

    if (plainV4) {
        const uint8 v4[4] = { (uint8)(groups[0] >> 8), (uint8)groups[0], (uint8)(groups[1] >> 8), (uint8)groups[1] };
        *addr = IPaddr::FromV4(v4);
        return p;
    }
    uint16 full[8] = {};
    if (mark < 0) {
        if (count != 8) return nullptr;
        memcpy(full, groups, sizeof(full));
    }
    else {
        // "::" stands for at least one zero group.
        if (count > 7) return nullptr;
        // Groups before the mark go to the front, those after it to the end, and the gap stays
        // zero. For "1:2::5" count is 3 and mark is 2, so after is 1: 1 and 2 land in full[0] and
        // full[1], and 5 in full[7].
        int after = count - mark;
        memcpy(full, groups, (size_t)mark * sizeof(uint16));
        memcpy(full + 8 - after, groups + mark, (size_t)after * sizeof(uint16));
    }
    for (int i = 0; i < 8; i++) {
        addr->b[2 * i] = (uint8)(full[i] >> 8);
        addr->b[2 * i + 1] = (uint8)full[i];
    }
    return p;
}

// RFC 3492 bias adaptation.
uint32 adapt(uint32 delta, uint32 points, bool first)
{
    const uint32 base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    // The first delta is usually far larger than later ones, so it is divided by 700 instead of 2.
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    uint32 k = 0;
    // The limit is 35 * 26 / 2 = 455. Each round divides by 35 and moves the bias up by one digit
    // position, which is 36.
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

// Values 0 to 25 become 'a' to 'z' and 26 to 35 become '0' to '9'; d must be below 36.
inline char puny_digit(uint32 d)
{
    return (char)(d < 26 ? 'a' + d : '0' + d - 26);
}

// Binary search, so idna_fold_table must stay sorted by source in ascending order. Null means the
// unit has no mapping and convert_label keeps it.
const idna_fold_entry* fold_lookup(uint16 c)
{
    int lo = 0, hi = IDNA_FOLD_COUNT - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        uint16 s = idna_fold_table[mid].source;
        if (s == c) return &idna_fold_table[mid];
        if (s < c)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

// Limits of one label's conversion.
constexpr int LABEL_BYTES = 255;
constexpr int LABEL_UNITS = 511;
constexpr int FOLDED_UNITS = 512;
// The array in convert_label is one larger than this, because punycode_encode writes its
// terminator beyond the size it is given.
constexpr int PUNYCODE_CHARS = 256;

// Bounded writer for the converted host. It silently drops what does not fit and holds back one
// byte, so idna_to_ascii can always store the terminator at out[len].
struct Output {
    char* out;
    int size;
    int len = 0;

    void put(const char* s, int n)
    {
        for (int i = 0; i < n && len < size - 1; i++) out[len++] = s[i];
    }
};

// Maps one label and writes it (without the dot) to o.
void convert_label(const char* label, Output& o)
{
    uint16 units[LABEL_UNITS];
    int n = utf8_to_utf16(label, units, LABEL_UNITS);

    int kept = 0;
    // Compacts in place; kept never runs ahead of i, so no unread unit is overwritten.
    for (int i = 0; i < n; i++)
        if (!idna_removed(units[i])) units[kept++] = units[i];
    n = kept;

    uint16 folded[FOLDED_UNITS];
    int f = 0;
    for (int i = 0; i < n; i++) {
        const idna_fold_entry* e = fold_lookup(units[i]);
        int len = 0;
        if (e)
            while (len < 4 && e->target[len]) len++;
        // The label never grows to FOLDED_UNITS units: an expansion that
        // would get there is left out and the unit stays as it is.
        if (e && f + len + (n - i - 1) < FOLDED_UNITS) {
            // The check counts one slot for each unit still to come, so the branch that copies a
            // unit unchanged always has room. An entry with an empty target writes nothing and
            // thereby drops the unit.
            for (int k = 0; k < len; k++) folded[f++] = e->target[k];
        }
        else {
            folded[f++] = units[i];
        }
    }

    char text[LABEL_BYTES + 1];
    int textLen = utf16n_to_utf8(folded, f, text, sizeof(text));
    // Tested after the mapping, because folding can leave a label with ASCII characters only, and
    // such a label needs no "xn--" form.
    bool ascii = true;
    for (int i = 0; i < textLen; i++)
        if ((uint8)text[i] >= 0x80) ascii = false;
    if (!ascii) {
        uint16 mapped[LABEL_BYTES];
        int m = utf8_to_utf16(text, mapped, LABEL_BYTES);
        uint32 cps[LABEL_BYTES];
        for (int i = 0; i < m; i++) cps[i] = mapped[i];
        char puny[PUNYCODE_CHARS + 1];
        int p = punycode_encode(cps, m, puny, PUNYCODE_CHARS);
        if (p >= 0) {
            o.put("xn--", 4);
            o.put(puny, p);
            return;
        }
    }
    // Reached when the mapped label is plain ASCII, and also when punycode_encode returned -1; the
    // mapped text is then written as it is.
    o.put(text, textLen);
}

}  // namespace

// A null address is written as "NULL". IPv4-mapped addresses appear as a dotted quad and ignore
// brackets. The text is built in full first and then copied within the caller's size.
int ip_address_to_text(char* out, int size, const IPaddr* address, int brackets)
{
    if (!out || size <= 0) return 0;
    if (!address) return string_copy_bounded("NULL", out, size);
    Text t;
    if (address->IsV4Mapped()) {
        const uint8* v4 = address->V4();
        for (int i = 0; i < 4; i++) {
            if (i) t.put('.');
            t.dec(v4[i]);
        }
    }
    else {
        unsigned g[8];
        for (int i = 0; i < 8; i++) g[i] = (unsigned)address->b[2 * i] << 8 | address->b[2 * i + 1];
        // Starting at length 1 means a lone zero group is never shortened, and the strict
        // comparison below keeps the first of equally long runs. 1:0:0:2:0:0:0:3 gives best 4 and
        // bestLen 3, written as "1:0:0:2::3".
        int best = -1, bestLen = 1;
        for (int i = 0; i < 8;) {
            if (g[i]) {
                i++;
                continue;
            }
            int j = i;
            while (j < 8 && !g[j]) j++;
            if (j - i > bestLen) {
                best = i;
                bestLen = j - i;
            }
            i = j;
        }
        // Any nonzero value opens the bracket, but only bit 0 closes it, so a value of 2 yields
        // "[" without "]".
        if (brackets) t.put('[');
        for (int i = 0; i < 8; i++) {
            if (i == best) {
                t.put(':');
                t.put(':');
                // Together with the loop's own increment this lands on the first group after the
                // run.
                i += bestLen - 1;
                continue;
            }
            // The group right after the run gets no colon, since "::" already separates it.
            // Without a run, best + bestLen is -1 + 1 = 0, so no other separator is lost.
            if (i && i != best + bestLen) t.put(':');
            t.hex(g[i]);
        }
        if (brackets & 1) t.put(']');
    }
    t.buf[t.len] = 0;
    return string_copy_bounded(t.buf, out, size);
}

// On failure *end equals text and *prefix is 128. Success always consumes at least one character,
// so comparing end with text is how a caller detects a failure.
IPaddr ip_address_from_text(const char* text, const char** end, uint16* prefix)
{
    if (prefix) *prefix = 128;
    IPaddr addr = IPaddr::Zero();
    if (!text) {
        if (end) *end = nullptr;
        return addr;
    }
    // A local copy is used because parsing can fail after the prefix was read, as in "[::1/64"
    // without its closing bracket; the caller's value then stays 128.
    uint16 pfx = 128;
    const char* e = parse_address(text, &addr, prefix ? &pfx : nullptr);
    if (!e) {
        if (end) *end = text;
        return IPaddr::Zero();
    }
    if (prefix) *prefix = pfx;
    if (end) *end = e;
    return addr;
}

// Returns the length without the terminator, or -1 for bad arguments, too little room or overflow.
// Up to size characters may be written before the terminator, so out must hold size + 1.
int punycode_encode(const uint32* input, int count, char* out, int size)
{
    const uint32 base = 36, tmin = 1, tmax = 26;
    const uint32 maxint = 0xffffffffu;
    if (!out || size < 0 || count < 0 || (count && !input)) return -1;
    int o = 0;
    for (int i = 0; i < count; i++) {
        if (input[i] < 0x80) {
            if (o >= size) return -1;
            out[o++] = (char)input[i];
        }
    }
    // h counts the code points already handled and b the ASCII ones copied above. The '-'
    // delimiter is written only if there were ASCII ones.
    uint32 h = (uint32)o, b = (uint32)o;
    if (b) {
        if (o >= size) return -1;
        out[o++] = '-';
    }
    uint32 n = 0x80, delta = 0, bias = 72;
    while (h < (uint32)count) {
        // Finds the smallest code point not yet handled. One exists because h is still below
        // count.
        uint32 m = maxint;
        for (int i = 0; i < count; i++)
            if (input[i] >= n && input[i] < m) m = input[i];
        // Checked by division before multiplying, so that the addition to delta cannot wrap
        // around.
        if (m - n > (maxint - delta) / (h + 1)) return -1;
        delta += (m - n) * (h + 1);
        n = m;
        for (int i = 0; i < count; i++) {
            if (input[i] < n && ++delta == 0) return -1;
            if (input[i] != n) continue;
            // Writes delta as a variable-length number, lowest digit first; a digit below its
            // threshold t ends it. For "bücher", delta is 124 * 6 = 744, plus 1 for the "b" before
            // the "ü". 745 gives digits 10, 21 and 0, so the result is "bcher-kva".
            uint32 q = delta;
            for (uint32 k = base;; k += base) {
                uint32 t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
                if (q < t) break;
                if (o >= size) return -1;
                out[o++] = puny_digit(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            if (o >= size) return -1;
            out[o++] = puny_digit(q);
            // h == b holds only for the first encoded code point, which selects the stronger
            // damping in adapt.
            bias = adapt(delta, h + 1, h == b);
            delta = 0;
            h++;
        }
        delta++;
        n++;
    }
    out[o] = 0;
    return o;
}

// A pure ASCII host is copied unchanged, upper case included. One non-ASCII byte anywhere sends
// every label through convert_label, the ASCII ones too.
int idna_to_ascii(const char* host, char* out, int size)
{
    if (!out || size <= 0) return 0;
    if (!host) {
        out[0] = 0;
        return 0;
    }
    bool ascii = true;
    for (const char* p = host; *p; p++)
        if ((uint8)*p >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return string_copy_bounded(host, out, size);

    Output o{ out, size };
    const char* p = host;
    for (bool first = true;; first = false) {
        const char* dot = strchr(p, '.');
        size_t len = dot ? (size_t)(dot - p) : strlen(p);
        // An overlong label is clipped to the buffer and ends the loop, so labels after it are not
        // written.
        bool cut = len > (size_t)LABEL_BYTES;
        if (cut) len = LABEL_BYTES;
        char label[LABEL_BYTES + 1];
        memcpy(label, p, len);
        label[len] = 0;
        // The dot is skipped while nothing has been written, so empty labels at the start leave no
        // leading dot.
        if (!first && o.len) o.put(".", 1);
        convert_label(label, o);
        if (cut || !dot) break;
        p = dot + 1;
    }
    out[o.len] = 0;
    return o.len;
}
