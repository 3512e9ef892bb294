/*
 * Expands a printf-like format into a caller's buffer of fixed size, without allocating.
 * string_vformat walks the format, parses each conversion into a Spec and hands it to a reader or
 * emitter chosen by the conversion letter. Short texts such as addresses and dates are first built
 * in a Scratch and then padded by EmitText; numbers go through ReadInteger and EmitInteger; other
 * emitters write straight to the Output. The emitters share that Output, whose position carries
 * the length so far and whose limit cuts off what does not fit. The remaining entry points wrap
 * string_vformat and differ in limit and terminator, and oid_decode also serves callers outside
 * the formatter.
 */
#include "runtime/formatter.h"

#include <climits>
#include <cstring>
#include <ctime>

#include "runtime/ipaddr.h"

namespace {

// Longest text of the two functions that take no buffer size. string_sprintf adds one to it for
// the NUL.
constexpr int SPRINTF_LIMIT = 0x7fff;
// Defaults of the UTF-16 and URL conversions when no width or precision
// bounds them.
constexpr int DEFAULT_TEXT_LIMIT = 1024;
constexpr int DUMP_LINE_BYTES = 16;
// 16 bytes at three characters each make 48, a further space after every fourth byte makes 52, one
// more before the text column 53, and the 16 text characters 69. Changing the layout in
// EmitDumpLine means changing this number too.
constexpr int DUMP_LINE_LENGTH = 69;
// Address, date and name texts are built here before padding.
constexpr int SCRATCH_SIZE = 80;

const char hexLower[] = "0123456789abcdef";
const char hexUpper[] = "0123456789ABCDEF";
const uint16 nullText16[] = { '(', 'N', 'U', 'L', 'L', ')', 0 };

// The argument list travels by reference through the helpers.
struct Args {
    // Wrapped in a struct because va_list is an array type on some platforms and would decay to a
    // pointer as a parameter. With a reference to the struct, each va_arg in a helper moves the
    // same list on.
    va_list ap;
};

// n is both the write position and the result of the formatting. Every append checks it against
// limit, so 0 <= n <= limit holds and text that does not fit is cut without an error. A negative
// length or count writes nothing, which lets callers pass the result of a subtraction.
struct Output {
    char* out;
    int limit;
    int n;

    int Room() const { return limit - n; }
    bool Full() const { return n >= limit; }
    void Put(char c)
    {
        if (n < limit) out[n++] = c;
    }
    void Put(const char* s, long len)
    {
        while (len-- > 0 && n < limit) out[n++] = *s++;
    }
    void Repeat(char c, long count)
    {
        while (count-- > 0 && n < limit) out[n++] = c;
    }
};

// One parsed conversion. Width and precision keep -1 for "not given" because 0 is meaningful: a
// precision of 0 prints an empty string, for example. Several emitters read the two as limits
// instead of as padding.
struct Spec {
    bool left = false;
    bool zero = false;
    bool alt = false;
    bool shortInt = false;
    bool longLong = false;
    char sign = 0;   // ' ' or '+' from the flags
    int width = -1;  // -1: none
    int prec = -1;   // -1: none
};

// Bounded text builder for the scratch texts.
struct Scratch {
    char buf[SCRATCH_SIZE];
    int len = 0;

    void Add(char c)
    {
        if (len < SCRATCH_SIZE) buf[len++] = c;
    }
    void Add(const char* s)
    {
        while (*s) Add(*s++);
    }
    // minDigits counts digits without the sign, so -5 with two digits becomes "-05".
    void Dec(long long v, int minDigits = 1)
    {
        // Negating in unsigned arithmetic also works for the smallest long long, whose positive
        // counterpart does not fit the signed type.
        unsigned long long mag = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
        if (v < 0) Add('-');
        Unsigned(mag, minDigits);
    }
    void Unsigned(unsigned long long v, int minDigits = 1)
    {
        // Digits come out lowest first and are added in reverse. 24 places are enough, as a 64-bit
        // value has at most 20 decimal digits.
        char digits[24];
        int dl = 0;
        do {
            digits[dl++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        for (int i = dl; i < minDigits; i++) Add('0');
        while (dl) Add(digits[--dl]);
    }
    void Hex2(uint8 b)
    {
        Add(hexLower[b >> 4]);
        Add(hexLower[b & 0xf]);
    }
    void Hex(unsigned v)
    {
        char digits[8];
        int dl = 0;
        do {
            digits[dl++] = hexLower[v & 0xf];
            v >>= 4;
        } while (v);
        while (dl) Add(digits[--dl]);
    }
};

// Writes one padded field: spaces, the prefix (sign and/or "0x"), zeros for
// the zero flag, zeros for the precision, the body, trailing spaces.
void EmitField(Output& o, const Spec& s, const char* prefix, int prefixLen, long precZeros, const char* body,
               long bodyLen)
{
    long total = prefixLen + precZeros + bodyLen;
    // Width is a minimum: a field that is already longer is written in full, with no padding.
    long pad = s.width > total ? s.width - total : 0;
    // Space padding goes before the prefix and zero padding after it. With width 5, -42 has a
    // prefix of 1 and a body of 2, so the pad is 2: spaces give "  -42", the zero flag gives
    // "-0042".
    if (!s.left && !s.zero) o.Repeat(' ', pad);
    o.Put(prefix, prefixLen);
    if (s.zero && !s.left) o.Repeat('0', pad);
    o.Repeat('0', precZeros);
    o.Put(body, bodyLen);
    if (s.left) o.Repeat(' ', pad);
}

void EmitInteger(Output& o, Spec s, unsigned long long mag, bool negative, unsigned base, bool upper,
                 bool hexPrefix, bool allowSign)
{
    // A precision already fixes the number of digits, so it switches the zero flag off and the
    // width is filled with spaces. s is a copy, so the caller's Spec keeps its flag.
    if (s.prec >= 0) s.zero = false;
    char digits[24];
    int dl = 0;
    // Precision 0 with value 0 prints no digits at all, as in standard printf; a prefix or a width
    // still applies.
    if (!(s.prec == 0 && mag == 0)) {
        const char* set = upper ? hexUpper : hexLower;
        char rev[24];
        int rl = 0;
        do {
            rev[rl++] = set[mag % base];
            mag /= base;
        } while (mag);
        while (rl) digits[dl++] = rev[--rl];
    }
    char prefix[3];
    int pl = 0;
    if (negative)
        prefix[pl++] = '-';
    else if (allowSign && s.sign)
        prefix[pl++] = s.sign;
    if (hexPrefix) {
        prefix[pl++] = '0';
        prefix[pl++] = upper ? 'X' : 'x';
    }
    // Precision is the minimum number of digits: 7 with precision 3 has one digit, gets two zeros
    // and prints as "007".
    long precZeros = s.prec > dl ? s.prec - dl : 0;
    EmitField(o, s, prefix, pl, precZeros, digits, dl);
}

void EmitText(Output& o, const Spec& s, const char* text, long len, bool allowSign)
{
    // Precision cuts the text, while width later pads it. The sign flag is put in front only for
    // conversions that allow it and does not count towards the precision.
    if (s.prec >= 0 && len > s.prec) len = s.prec;
    char prefix[1] = { s.sign };
    EmitField(o, s, prefix, allowSign && s.sign ? 1 : 0, 0, text, len);
}

// Reads an integer argument with the length modifier: 32 bits by default,
// 16 with "h", 64 with "ll". asSigned picks the sign-extended reading.
void ReadInteger(Args& a, const Spec& s, bool asSigned, unsigned long long* mag, bool* negative)
{
    long long v;
    if (s.longLong) {
        unsigned long long raw = va_arg(a.ap, unsigned long long);
        v = (long long)raw;
        // The unsigned 64-bit case leaves early, because the sign test at the end would take a
        // value with the top bit set for a negative one.
        if (!asSigned) {
            *mag = raw;
            *negative = false;
            return;
        }
    } else {
        // The argument is read as a full unsigned even with "h", since variadic calls promote
        // short to int. Only then is it cut to 16 bits: 0xffff gives -1 when signed and 65535 when
        // not.
        unsigned raw = va_arg(a.ap, unsigned);
        if (s.shortInt) {
            uint16 low = (uint16)raw;
            v = asSigned ? (long long)(int16)low : (long long)low;
        } else {
            v = asSigned ? (long long)(int32)raw : (long long)raw;
        }
    }
    *negative = v < 0;
    *mag = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
}

// IPv6 groups with the longest zero run as "::"; a lone zero group is only
// folded when it ends the address.
void Ipv6Text(Scratch& t, const IPaddr& a, bool brackets)
{
    unsigned groups[8];
    // The address bytes are in network order, so the first byte of each pair is the high half of
    // the group.
    for (int i = 0; i < 8; i++) groups[i] = ((unsigned)a.b[2 * i] << 8) | a.b[2 * i + 1];
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i]) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && !groups[j]) j++;
        // The strict comparison keeps the first of several equally long runs.
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    // A lone zero in the last group is folded only if no other group is zero, since an earlier one
    // would have been chosen above. Clearing bestStart alone is enough: no index then matches it,
    // and the colon test below still holds for every group after the first.
    if (bestLen == 1 && bestStart != 7) bestStart = -1;
    if (brackets) t.Add('[');
    for (int i = 0; i < 8; i++) {
        if (i == bestStart) {
            t.Add("::");
            // Steps to the last group of the run, and the loop's own increment goes past it. For
            // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so i becomes 6 and then 7.
            // Group 7 gets no colon because "::" already separates it, which gives "2001:db8::1".
            i += bestLen - 1;
            continue;
        }
        if (i && i != bestStart + bestLen) t.Add(':');
        t.Hex(groups[i]);
    }
    if (brackets) t.Add(']');
}

void Ipv4Text(Scratch& t, const uint8* b)
{
    for (int i = 0; i < 4; i++) {
        if (i) t.Add('.');
        t.Unsigned(b[i]);
    }
}

// Encodes one UTF-16 unit as 1 to 3 bytes of UTF-8; surrogates are not paired.
int Utf8Encode(unsigned u, char* out)
{
    // For example 0x20ac needs three bytes: 0xe0 | 2, 0x80 | 2 and 0x80 | 0x2c, that is e2 82 ac.
    if (u < 0x80) {
        out[0] = (char)u;
        return 1;
    }
    if (u < 0x800) {
        out[0] = (char)(0xc0 | (u >> 6));
        out[1] = (char)(0x80 | (u & 0x3f));
        return 2;
    }
    out[0] = (char)(0xe0 | (u >> 12));
    out[1] = (char)(0x80 | ((u >> 6) & 0x3f));
    out[2] = (char)(0x80 | (u & 0x3f));
    return 3;
}

void EmitUtf16(Output& o, const Spec& s, const uint16* src)
{
    if (!src) src = nullText16;
    // Here precision limits the UTF-16 units read and width the bytes written; nothing is padded.
    // A text without a terminating zero therefore needs a precision that stays within it.
    int units = s.prec >= 0 ? s.prec : DEFAULT_TEXT_LIMIT;
    long byteLimit = s.width >= 0 ? s.width : DEFAULT_TEXT_LIMIT;
    if (byteLimit > o.Room()) byteLimit = o.Room();
    long written = 0;
    for (int i = 0; i < units && src[i]; i++) {
        char enc[3];
        int el = Utf8Encode(src[i], enc);
        // Stops before a character that does not fit as a whole, so the output never ends in the
        // middle of a UTF-8 sequence.
        if (written + el > byteLimit) break;
        o.Put(enc, el);
        written += el;
    }
}

// Source and output limits of the URL conversions from width and precision.
bool UrlLimits(const Output& o, const Spec& s, long long* srcLimit, long long* outLimit)
{
    // Precision limits the source and width the output. If one is missing it is derived from the
    // other by a factor of three, the length of a %XX escape: precision 10 alone allows 30 bytes
    // out, width 10 alone allows 30 bytes in. The long long factors keep a huge value from
    // overflowing.
    if (s.prec == 0) return false;
    if (s.width < 0 && s.prec < 0) {
        *srcLimit = DEFAULT_TEXT_LIMIT;
        *outLimit = DEFAULT_TEXT_LIMIT;
    } else if (s.width < 0) {
        *srcLimit = s.prec;
        *outLimit = 3LL * s.prec;
    } else if (s.prec < 0) {
        *outLimit = s.width;
        *srcLimit = 3LL * s.width;
    } else {
        *outLimit = s.width;
        *srcLimit = s.prec;
    }
    // With the output limit held within the room, the callers' own counting decides where to stop,
    // and Output never cuts an escape in half.
    if (*outLimit > o.Room()) *outLimit = o.Room();
    return true;
}

bool UrlUnreserved(unsigned c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

// Writes one URL-encoded byte; false when it does not fit entirely.
bool UrlPutByte(Output& o, long long* left, uint8 c)
{
    char enc[3];
    int el;
    if (UrlUnreserved(c)) {
        enc[0] = (char)c;
        el = 1;
    } else if (c == ' ') {
        enc[0] = '+';
        el = 1;
    } else {
        enc[0] = '%';
        enc[1] = hexUpper[c >> 4];
        enc[2] = hexUpper[c & 0xf];
        el = 3;
    }
    // Nothing is written unless all of it fits; the callers end the text at that point rather than
    // go on with a shorter character.
    if (el > *left) return false;
    o.Put(enc, el);
    *left -= el;
    return true;
}

void EmitUrlEncoded(Output& o, const Spec& s, const char* src)
{
    long long srcLimit, outLimit;
    if (!UrlLimits(o, s, &srcLimit, &outLimit)) return;
    if (!src) src = "(NULL)";
    for (long long i = 0; i < srcLimit && src[i]; i++)
        if (!UrlPutByte(o, &outLimit, (uint8)src[i])) return;
}

void EmitUrlEncoded16(Output& o, const Spec& s, const uint16* src)
{
    long long srcLimit, outLimit;
    if (!UrlLimits(o, s, &srcLimit, &outLimit)) return;
    if (!src) src = nullText16;
    for (long long i = 0; i < srcLimit && src[i]; i++)
        if (!UrlPutByte(o, &outLimit, (uint8)src[i])) return;
}

unsigned HexNibble(char c)
{
    if (c >= '0' && c <= '9') return (unsigned)(c - '0');
    if (c >= 'a' && c <= 'f') return (unsigned)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (unsigned)(c - 'A' + 10);
    // Any other character counts as 0, so the decoder turns "%4g" into 0x40.
    return 0;
}

void EmitUrlDecoded(Output& o, const Spec& s, const char* src)
{
    long long srcLimit, outLimit;
    if (!UrlLimits(o, s, &srcLimit, &outLimit)) return;
    if (!src) src = "(NULL)";
    long long i = 0;
    while (i < srcLimit && src[i] && outLimit > 0) {
        char c = src[i];
        if (c == '+') {
            c = ' ';
            i++;
        } else if (c == '%' && i + 1 < srcLimit && src[i + 1] == '%') {
            i += 2;
        } else if (c == '%' && i + 2 < srcLimit && src[i + 1] && src[i + 2]) {
            c = (char)((HexNibble(src[i + 1]) << 4) | HexNibble(src[i + 2]));
            i += 3;
            // An escape that decodes to zero is dropped, so decoded text holds no NUL that would
            // end it early for a reader of C strings.
            if (!c) continue;
        } else {
            i++;
        }
        o.Put(c);
        outLimit--;
    }
}

// false: there was no room for the whole dump, which ends the formatting.
bool EmitHex(Output& o, const Spec& s, const uint8* data)
{
    // Precision is the number of bytes; without it, the width is the number of hex characters, two
    // per byte. With neither, nothing is printed.
    long count = s.prec >= 0 ? s.prec : (s.width >= 0 ? s.width / 2 : 0);
    if (!data || count <= 0) return true;
    if (2 * count > o.Room()) return false;
    for (long i = 0; i < count; i++) {
        o.Put(hexLower[data[i] >> 4]);
        o.Put(hexLower[data[i] & 0xf]);
    }
    return true;
}

// One dump line of exactly DUMP_LINE_LENGTH characters, or nothing at all
// when the room left is smaller: a width never lets it run past the limit.
bool EmitDumpLine(Output& o, int count, const uint8* data)
{
    if (!data) return true;
    if (o.Room() < DUMP_LINE_LENGTH) return false;
    for (int i = 0; i < DUMP_LINE_BYTES; i++) {
        if (i < count) {
            o.Put(hexLower[data[i] >> 4]);
            o.Put(hexLower[data[i] & 0xf]);
        } else {
            // Missing bytes are filled with spaces in both columns, so the text column starts at
            // the same place on a short last line.
            o.Repeat(' ', 2);
        }
        o.Put(' ');
        if (i % 4 == 3) o.Put(' ');
    }
    o.Put(' ');
    for (int i = 0; i < DUMP_LINE_BYTES; i++) {
        if (i >= count)
            o.Put(' ');
        else
            o.Put(data[i] < 0x20 || data[i] > 0x7f ? '.' : (char)data[i]);
    }
    return true;
}

void EmitNumberRecord(Output& o, const Spec& s, const uint8* rec)
{
    // The record is a length byte, a type byte and then the digits. With the top bit of the type
    // set the digits follow directly; otherwise one more byte comes first, and its bits 5 and 6
    // with the value 1 add an 'R'. Bytes 04 91 and "123" give the prefix "I" for type bits 1, then
    // 4 - 1 = 3 digits: "I123".
    if (!rec || !rec[0]) return;
    unsigned len = rec[0];
    uint8 type = rec[1];
    bool noPresentation = type & 0x80;
    bool restricted = false;
    const char* digits;
    long digitCount;
    if (noPresentation) {
        digits = (const char*)rec + 2;
        digitCount = (long)len - 1;
    } else {
        restricted = len >= 2 && ((rec[2] >> 5) & 3) == 1;
        digits = (const char*)rec + 3;
        digitCount = (long)len - 2;
    }
    // A length of 1 without the top bit leaves -1 digits, as the extra byte is not covered by the
    // length.
    if (digitCount < 0) digitCount = 0;
    static const char* const typePrefix[8] = { "", "I", "N", "X", "S", "", "A", "" };
    int start = o.n;
    o.Put(typePrefix[(type >> 4) & 7], (long)strlen(typePrefix[(type >> 4) & 7]));
    if (restricted) o.Put('R');
    o.Put(digits, digitCount);
    // The width pads on the right whatever the flags say, and counts the prefix letters as well.
    o.Repeat(' ', (long)s.width - (o.n - start));
}

void EmitOid(Output& o, const uint8* oid)
{
    if (!oid) return;
    int arcs[OID_MAX_ARCS];
    unsigned count = oid_decode(oid, arcs);
    for (unsigned i = 0; i < count; i++) {
        Scratch t;
        if (i) t.Add('.');
        t.Unsigned((unsigned)arcs[i]);
        o.Put(t.buf, t.len);
    }
}

void DateText(Scratch& t, const struct tm* tm, bool compact)
{
    // tm_year counts from 1900 and tm_mon from 0. 5 March 2024, 07:08:09 gives "20240305-070809"
    // when compact and "05.03.2024-07:08:09" otherwise.
    if (compact) {
        t.Dec(tm->tm_year + 1900LL, 4);
        t.Dec(tm->tm_mon + 1LL, 2);
        t.Dec(tm->tm_mday, 2);
        t.Add('-');
        t.Dec(tm->tm_hour, 2);
        t.Dec(tm->tm_min, 2);
        t.Dec(tm->tm_sec, 2);
    } else {
        t.Dec(tm->tm_mday, 2);
        t.Add('.');
        t.Dec(tm->tm_mon + 1LL, 2);
        t.Add('.');
        t.Dec(tm->tm_year + 1900LL, 4);
        t.Add('-');
        t.Dec(tm->tm_hour, 2);
        t.Add(':');
        t.Dec(tm->tm_min, 2);
        t.Add(':');
        t.Dec(tm->tm_sec, 2);
    }
}

int ReadCount(const char*& f)
{
    long long v = 0;
    while (*f >= '0' && *f <= '9') {
        // Once the value reaches INT_MAX it stops growing, but the digits are still consumed so
        // that parsing resumes behind them. Without any digit the result is 0, which makes "%.s" a
        // precision of 0.
        if (v < INT_MAX) v = v * 10 + (*f - '0');
        f++;
    }
    return v > INT_MAX ? INT_MAX : (int)v;
}

}  // namespace

int string_vformat(char* out, int limit, const char* fmt, va_list args)
{
    if (!out || !fmt || limit <= 0) return 0;
    Output o{ out, limit, 0 };
    Args a;
    // Works on a copy, so the caller's list is not moved on. Every way out after this point has to
    // pass the va_end at done.
    va_copy(a.ap, args);
    const char* f = fmt;
    while (*f && !o.Full()) {
        if (*f != '%') {
            o.Put(*f++);
            continue;
        }
        f++;
        Spec s;
        // Flags may come in any order and repeat: '-' overrides '0', and '+' overrides a space,
        // whichever comes first.
        for (;; f++) {
            if (*f == '-') {
                s.left = true;
                s.zero = false;
            } else if (*f == '0') {
                if (!s.left) s.zero = true;
            } else if (*f == '+') {
                s.sign = '+';
            } else if (*f == ' ') {
                if (s.sign != '+') s.sign = ' ';
            } else if (*f == '#') {
                s.alt = true;
            } else {
                break;
            }
        }
        if (*f == '*') {
            f++;
            int w = va_arg(a.ap, int);
            // A negative width argument means left alignment with the positive width. INT_MIN has
            // no positive counterpart and becomes INT_MAX.
            if (w < 0) {
                s.left = true;
                s.zero = false;
                w = w == INT_MIN ? INT_MAX : -w;
            }
            s.width = w;
        } else if (*f >= '0' && *f <= '9') {
            s.width = ReadCount(f);
        }
        if (*f == '.') {
            f++;
            if (*f == '*') {
                f++;
                int p = va_arg(a.ap, int);
                s.prec = p < 0 ? -1 : p;
            } else {
                s.prec = ReadCount(f);
            }
        }
        for (int longs = 0; *f == 'h' || *f == 'l'; f++) {
            if (*f == 'h')
                s.shortInt = true;
            else if (++longs >= 2)
                s.longLong = true;
        }
        char letter = *f;
        // A format that ends inside a conversion stops here, and the unfinished part prints
        // nothing.
        if (!letter) break;
        f++;

        unsigned long long mag;
        bool negative;
        Scratch t;
        switch (letter) {
        case 'i':
            ReadInteger(a, s, true, &mag, &negative);
            EmitInteger(o, s, mag, negative, 10, false, false, true);
            break;
        case 'u':
            // The '#' flag asks for the signed reading: the 32-bit value 0xffffffff prints as
            // 4294967295 with %u and as -1 with %#u.
            ReadInteger(a, s, s.alt, &mag, &negative);
            EmitInteger(o, s, mag, negative, 10, false, false, false);
            break;
        case 'x':
        case 'X':
            ReadInteger(a, s, s.alt, &mag, &negative);
            // Zero gets no "0x". As '#' also reads the value as signed, 0xffffffff prints as
            // "-0x1" with %#x.
            EmitInteger(o, s, mag, negative, 16, letter == 'X', s.alt && mag, false);
            break;
        case 'p':
            EmitInteger(o, s, (unsigned long long)(uintptr_t)va_arg(a.ap, void*), false, 16, false, false, false);
            break;
        case 'c':
            t.Add((char)va_arg(a.ap, int));
            EmitText(o, s, t.buf, t.len, false);
            break;
        case 's': {
            const char* str = va_arg(a.ap, const char*);
            if (!str) str = "(NULL)";
            // With a precision at most that many bytes are looked at, so the string needs no
            // terminator within them.
            size_t len = s.prec >= 0 ? strnlen(str, (size_t)s.prec) : strlen(str);
            EmitText(o, s, str, len > (size_t)INT_MAX ? INT_MAX : (long)len, false);
            break;
        }
        case 'S':
        case 'N':
            EmitUtf16(o, s, va_arg(a.ap, const uint16*));
            break;
        case 'A': {
            const uint8* v4 = va_arg(a.ap, const uint8*);
            if (v4)
                Ipv4Text(t, v4);
            else
                t.Add("NULL");
            EmitText(o, s, t.buf, t.len, true);
            break;
        }
        case 'a': {
            const IPaddr* addr = va_arg(a.ap, const IPaddr*);
            if (!addr)
                t.Add("NULL");
            else if (addr->IsV4Mapped())
                Ipv4Text(t, addr->V4());
            else
                Ipv6Text(t, *addr, s.alt);
            EmitText(o, s, t.buf, t.len, true);
            break;
        }
        case 'm': {
            const uint8* mac = va_arg(a.ap, const uint8*);
            if (mac) {
                for (int i = 0; i < 6; i++) {
                    if (i) t.Add('-');
                    t.Hex2(mac[i]);
                }
            } else {
                t.Add("NULL");
            }
            EmitText(o, s, t.buf, t.len, true);
            break;
        }
        case 'd':
        case 'D': {
            const struct tm* tm = va_arg(a.ap, const struct tm*);
            if (tm)
                DateText(t, tm, letter == 'D');
            else
                t.Add("NULL");
            EmitText(o, s, t.buf, t.len, true);
            break;
        }
        case 'E':
            EmitUrlEncoded(o, s, va_arg(a.ap, const char*));
            break;
        case 'U':
            EmitUrlEncoded16(o, s, va_arg(a.ap, const uint16*));
            break;
        case 'e':
            EmitUrlDecoded(o, s, va_arg(a.ap, const char*));
            break;
        case 'H':
            if (s.alt) {
                if (s.prec == 0) break;
                int count = s.prec < 0 || s.prec > DUMP_LINE_BYTES ? DUMP_LINE_BYTES : s.prec;
                if (!EmitDumpLine(o, count, va_arg(a.ap, const uint8*))) goto done;
            } else if (!EmitHex(o, s, va_arg(a.ap, const uint8*))) {
                goto done;
            }
            break;
        case 'I': {
            unsigned long long tag = va_arg(a.ap, unsigned long long);
            if (!tag) {
                t.Add('*');
            } else {
                char bytes[8];
                // Takes the characters in the order they lie in memory, up to the first zero byte.
                // A tag that uses all eight has no terminator, hence the bound in the loop.
                memcpy(bytes, &tag, 8);
                for (int i = 0; i < 8 && bytes[i]; i++) t.Add(bytes[i]);
            }
            EmitText(o, s, t.buf, t.len, true);
            break;
        }
        case 'n':
            EmitNumberRecord(o, s, va_arg(a.ap, const uint8*));
            break;
        case 'o':
            EmitOid(o, va_arg(a.ap, const uint8*));
            break;
        case 't':
            o.Repeat(' ', va_arg(a.ap, int));
            break;
        default:
            // An unknown letter prints itself and takes no argument. This is also how "%%" yields
            // a percent sign.
            o.Put(letter);
            break;
        }
    }
done:
    va_end(a.ap);
    return o.n;
}

int string_vsnprintf(char* buf, int size, const char* fmt, va_list args)
{
    if (!buf || size <= 0) return 0;
    // One place is kept for the NUL. With size 1 the limit is 0, nothing is formatted and the
    // buffer becomes an empty string.
    int n = string_vformat(buf, size - 1, fmt, args);
    buf[n] = 0;
    return n;
}

int string_snprintf(char* buf, int size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = string_vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

int string_sprintf(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = string_vsnprintf(buf, SPRINTF_LIMIT + 1, fmt, args);
    va_end(args);
    return n;
}

int string_vsprintf(char* buf, const char* fmt, va_list args)
{
    return string_vformat(buf, SPRINTF_LIMIT, fmt, args);
}

unsigned oid_decode(const uint8* oid, int* arcs)
{
    // The caller must provide oid[0] bytes behind the length byte and room for OID_MAX_ARCS arcs.
    if (!oid || !arcs) return 0;
    unsigned len = oid[0];
    const uint8* p = oid + 1;
    const uint8* end = p + len;
    unsigned count = 0;
    bool first = true;
    while (p < end && count < (unsigned)OID_MAX_ARCS) {
        unsigned value = 0;
        while (p < end) {
            uint8 b = *p++;
            // Each byte adds seven bits, highest first, and a clear top bit ends the arc: 86 48
            // gives 6 * 128 + 72 = 840.
            value = (value << 7) | (b & 0x7f);
            if (!(b & 0x80)) break;
        }
        if (first) {
            // The first encoded value holds two arcs as top * 40 + second, where top is at most 2.
            // 42 gives 1 and 2; 1079 is past 119, so it gives 2 and 1079 - 80 = 999.
            unsigned top = value < 120 ? value / 40 : 2;
            arcs[count++] = (int)top;
            if (count < (unsigned)OID_MAX_ARCS) arcs[count++] = (int)(value - top * 40);
            first = false;
        } else {
            arcs[count++] = (int)value;
        }
    }
    return count;
}
