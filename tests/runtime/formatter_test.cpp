/*
 * Pins down the output of a printf-style formatter that has conversions of its own. Integer
 * conversions are compared with the C library over random formats and values, and the other
 * conversions are held against tables of expected text. Buffers are larger than the size passed in
 * and filled with '@', so a write past the limit shows up as a changed byte. Other tests go
 * through one helper that formats into a large buffer and checks the returned length against the
 * text. The decoder for object identifiers is also called directly.
 */
#include "runtime/formatter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "runtime/ipaddr.h"

namespace {

// Formats into a buffer larger than the texts expected here. Comparing the result with strlen
// checks that it counts the characters without the terminator, and that no NUL got into the text.
template <typename... T>
std::string Fmt(const char* fmt, T... args)
{
    char buf[4096];
    int n = string_snprintf(buf, sizeof(buf), fmt, args...);
    EXPECT_EQ((size_t)n, strlen(buf)) << fmt;
    return std::string(buf, (size_t)n);
}

// Stores the groups with the high byte first: 0x2001 becomes b[0] = 0x20 and b[1] = 0x01. Eight
// groups fill b[0] to b[15], so no more may be given; groups left out stay zero.
IPaddr V6(std::initializer_list<uint16> groups)
{
    IPaddr a = IPaddr::Zero();
    int i = 0;
    for (uint16 g : groups) {
        a.b[2 * i] = (uint8)(g >> 8);
        a.b[2 * i + 1] = (uint8)g;
        i++;
    }
    return a;
}

// ---------------------------------------------------------------------------
// Integer conversions against the C library: same flags, width, precision and
// length, with %i standing for the library's %d.

struct IntCase {
    std::string flags;
    int width;      // -1 none, -2 '*'
    int prec;       // -1 none, -2 '.*'
    // Empty, "h" or "ll"; it decides which argument type has to be passed.
    std::string length;
    char conv;
};

// Builds the format for either side. Flags "-", width 5, precision -2, length "ll" and 'i' give
// "<%-5.*lli>" for our formatter and "<%-5.*lld>" for the library. The angle brackets make padding
// at both ends visible.
std::string Build(const IntCase& c, bool own)
{
    std::string f = "%" + c.flags;
    if (c.width == -2)
        f += "*";
    else if (c.width >= 0)
        f += std::to_string(c.width);
    if (c.prec == -2)
        f += ".*";
    else if (c.prec >= 0)
        f += "." + std::to_string(c.prec);
    f += c.length;
    f += own ? c.conv : (c.conv == 'i' ? 'd' : c.conv);
    return "<" + f + ">";
}

// Runs one case through both formatters. A star argument is passed only if the format has the
// star, width before precision, because a surplus one would be taken for the value.
template <typename V>
void Compare(const IntCase& c, int starWidth, int starPrec, V value, int bufSize)
{
    std::string own = Build(c, true), lib = Build(c, false);
    // Eight spare bytes follow the size that is passed on, so a write just past it stays inside
    // the vector and can be detected.
    std::vector<char> a((size_t)bufSize + 8, '@'), b((size_t)bufSize + 8, '@');
    int na, nb;
    if (c.width == -2 && c.prec == -2) {
        na = string_snprintf(a.data(), bufSize, own.c_str(), starWidth, starPrec, value);
        nb = snprintf(b.data(), (size_t)bufSize, lib.c_str(), starWidth, starPrec, value);
    } else if (c.width == -2) {
        na = string_snprintf(a.data(), bufSize, own.c_str(), starWidth, value);
        nb = snprintf(b.data(), (size_t)bufSize, lib.c_str(), starWidth, value);
    } else if (c.prec == -2) {
        na = string_snprintf(a.data(), bufSize, own.c_str(), starPrec, value);
        nb = snprintf(b.data(), (size_t)bufSize, lib.c_str(), starPrec, value);
    } else {
        na = string_snprintf(a.data(), bufSize, own.c_str(), value);
        nb = snprintf(b.data(), (size_t)bufSize, lib.c_str(), value);
    }
    // The library reports the untruncated length; ours what it wrote.
    ASSERT_EQ(na, std::min(nb, bufSize - 1)) << own << " value " << +value << " size " << bufSize;
    ASSERT_STREQ(a.data(), b.data()) << own << " value " << +value << " star " << starWidth << "/" << starPrec;
    ASSERT_EQ(a[(size_t)bufSize], '@') << "wrote past the buffer: " << own;
}

TEST(FormatterIntegers, MatchTheCLibrary)
{
    // The fixed seed repeats the same cases in each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    const char flagChars[] = "-0+ #";
    const char convs[] = "iuxX";
    // Values around the points where sign or size changes. 74565 is 0x12345, which loses its top
    // digit when narrowed to 16 bits.
    const int64 interesting[] = { 0, 1, -1, 7, 42, -42, 255, 65535, 65536, 74565, INT_MAX, INT_MIN, 0x7fff, -32768,
                                  (int64)UINT32_MAX, (int64)1 << 32, INT64_MAX, INT64_MIN, 1234567890123LL };
    for (int iter = 0; iter < 20000; iter++) {
        IntCase c;
        for (int k = 0; k < 5; k++)
            if (rng() % 3 == 0) c.flags += flagChars[k];
        // 0 to 2 give no width, 3 a star, and 4 to 15 the widths 0 to 11. A width of 0 puts a '0'
        // into the format, which reads as the zero flag.
        int w = (int)(rng() % 16);
        c.width = w < 3 ? -1 : (w == 3 ? -2 : w - 4);
        // Same scheme for the precision: 0 to 2 none, 3 a star, 4 to 13 the values 0 to 9.
        int p = (int)(rng() % 14);
        c.prec = p < 3 ? -1 : (p == 3 ? -2 : p - 4);
        int l = (int)(rng() % 3);
        c.length = l == 0 ? "" : (l == 1 ? "h" : "ll");
        c.conv = convs[rng() % 4];
        // Star values run from -12 to 12 for the width and from -6 to 9 for the precision. A
        // negative width means left alignment, a negative precision counts as none.
        int starWidth = (int)(rng() % 25) - 12;
        int starPrec = (int)(rng() % 16) - 6;
        // About half of the values come from the table; the others are 64 random bits joined from
        // two draws.
        int64 v = rng() % 2 ? interesting[rng() % (sizeof(interesting) / sizeof(interesting[0]))]
                            : (int64)(((uint64)rng() << 32) | rng());
        // About one case in four gets a buffer of 1 to 10 bytes, so that truncation is compared as
        // well.
        int bufSize = rng() % 4 ? 64 : 1 + (int)(rng() % 10);

        // '#' on u, x and X turns negative values into signed text here,
        // which the library does not do: compare only where both agree.
        bool alt = c.flags.find('#') != std::string::npos;
        if (c.length == "ll") {
            if (alt && c.conv != 'i' && v < 0) continue;
            Compare(c, starWidth, starPrec, (long long)v, bufSize);
        } else if (c.length == "h") {
            // The sign that counts is the one after narrowing: 65535 becomes -1 as int16 and is
            // skipped.
            if (alt && c.conv != 'i' && (int16)v < 0) continue;
            // The library narrows %h arguments the same way.
            Compare(c, starWidth, starPrec, (int)(int32)v, bufSize);
        } else {
            if (alt && c.conv != 'i' && (int32)v < 0) continue;
            Compare(c, starWidth, starPrec, (int)(int32)v, bufSize);
        }
        // A failed ASSERT leaves only Compare, so the loop has to be ended here.
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------------------
// The buffer contract.

TEST(Formatter, BufferSizes)
{
    char buf[16];
    memset(buf, '@', sizeof(buf));
    // With size 0 not even a terminator is written; with size 1 the terminator is the whole
    // output.
    EXPECT_EQ(string_snprintf(buf, 0, "abc"), 0);
    EXPECT_EQ(buf[0], '@');
    EXPECT_EQ(string_snprintf(buf, 1, "abc"), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], '@');
    memset(buf, '@', sizeof(buf));
    EXPECT_EQ(string_snprintf(buf, 5, "%s", "abcdefgh"), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], '@');

    // string_vformat writes no terminator and never more than its limit.
    memset(buf, '@', sizeof(buf));
    char out[16];
    memset(out, '@', sizeof(out));
    // string_vformat takes a va_list, so a variadic lambda is needed to build one.
    auto vformat = [&](int limit, const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        int n = string_vformat(out, limit, fmt, args);
        va_end(args);
        return n;
    };
    // "12345-6" is cut after three characters, and the '@' behind them shows that no terminator
    // follows.
    EXPECT_EQ(vformat(3, "%i-%i", 12345, 6), 3);
    EXPECT_EQ(std::string(out, 4), "123@");

    // string_sprintf terminates, string_vsprintf does not.
    EXPECT_EQ(string_sprintf(buf, "x%iy", 5), 3);
    EXPECT_STREQ(buf, "x5y");
    memset(buf, '@', sizeof(buf));
    auto vsprintf = [&](const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        int n = string_vsprintf(buf, fmt, args);
        va_end(args);
        return n;
    };
    EXPECT_EQ(vsprintf("ab%s", "cd"), 4);
    EXPECT_EQ(std::string(buf, 5), "abcd@");
}

TEST(Formatter, SprintfStopsAtItsLimit)
{
    // The text has 0x8000 characters, one more than the limit of 0x7fff. The buffer is larger than
    // both, so an overrun would change big[0x8000] instead of foreign memory.
    std::vector<char> big(0x9000, '@');
    std::string longText(0x8000, 'z');
    EXPECT_EQ(string_sprintf(big.data(), "%s", longText.c_str()), 0x7fff);
    EXPECT_EQ(big[0x7fff], 0);
    EXPECT_EQ(big[0x8000], '@');
}

// ---------------------------------------------------------------------------
// Own conversions, one table per argument kind.

struct TextCase {
    const char* fmt;
    // Passed for each format, also for those such as "100%%" that take no argument; a surplus
    // variadic argument is ignored.
    int i;
    const char* expect;
};

TEST(Formatter, IntegersAndText)
{
    // Some rows differ from the C library: '#' makes %u and %x print a negative value with its
    // sign, %t prints as many blanks as its argument says and none for a negative one, and an
    // unknown letter such as %y prints itself. With "h", 74565 (0x12345) keeps 0x2345.
    const TextCase cases[] = {
        { "%5i", 42, "   42" },
        { "%-5i|", 42, "42   |" },
        { "%05i", -42, "-0042" },
        { "%.3i", 7, "007" },
        { "[%.0i]", 0, "[]" },
        { "%#x", 255, "0xff" },
        { "%#X", 255, "0XFF" },
        { "%x", 0, "0" },
        { "%#x", 0, "0" },
        { "%#x", -255, "-0xff" },
        { "%#u", -5, "-5" },
        { "%u", -5, "4294967291" },
        { "%+u", 5, "5" },
        { "%hx", 74565, "2345" },
        { "%hi", 65535, "-1" },
        { "%li", 7, "7" },
        { "%c", 'Q', "Q" },
        { "%3c|", 'Q', "  Q|" },
        { "%-3c|", 'Q', "Q  |" },
        { "%+c", 'Q', "Q" },
        { "100%%", 0, "100%" },
        { "%y", 0, "y" },
        { "[%t]", 3, "[   ]" },
        { "[%t]", -4, "[]" },
        { "[%t]", 0, "[]" },
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt(c.fmt, c.i), c.expect) << c.fmt;

    EXPECT_EQ(Fmt("%llx", 1ULL << 32), "100000000");
    // The magnitude of INT64_MIN does not fit into int64, so simply negating the value would
    // overflow.
    EXPECT_EQ(Fmt("%lli", (long long)INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Fmt("%#llx", (long long)-16), "-0x10");
    // %p prints bare hex digits without "0x".
    EXPECT_EQ(Fmt("%p", (void*)0x1234abcdULL), "1234abcd");
    EXPECT_EQ(Fmt("%018p", (void*)0xabcULL), "000000000000000abc");
    // A star width of -4 is read as left alignment in 4 columns. In the second conversion the '-'
    // flag does the same for width 3.
    EXPECT_EQ(Fmt("%*i|%-*i|", -4, 1, 3, 2), "1   |2  |");
    // Precision 3 fills up with zeros to "005"; -1 counts as no precision.
    EXPECT_EQ(Fmt("%.*i|%.*i", 3, 5, -1, 5), "005|5");

    EXPECT_EQ(Fmt("%s", "abc"), "abc");
    EXPECT_EQ(Fmt("%5s|%-5s|", "ab", "cd"), "   ab|cd   |");
    EXPECT_EQ(Fmt("%.2s", "abcdef"), "ab");
    EXPECT_EQ(Fmt("%05s", "ab"), "000ab");
    EXPECT_EQ(Fmt("%+s", "ab"), "ab");
    EXPECT_EQ(Fmt("%s", (const char*)nullptr), "(NULL)");
    // Precision must bound the read, not only the output.
    const char unterminated[3] = { 'x', 'y', 'z' };
    EXPECT_EQ(Fmt("%.3s", unterminated), "xyz");
    // A format ending inside a conversion stops there.
    EXPECT_EQ(Fmt("ab%-5"), "ab");
}

TEST(Formatter, Addresses)
{
    const IPaddr loop6 = V6({ 0, 0, 0, 0, 0, 0, 0, 1 });
    const IPaddr doc = V6({ 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1 });
    const IPaddr oneZero = V6({ 0x2001, 0xdb8, 0, 1, 1, 1, 1, 1 });
    const IPaddr trailingZero = V6({ 1, 2, 3, 4, 5, 6, 7, 0 });
    const IPaddr twoRuns = V6({ 0x2001, 0xdb8, 0, 0, 1, 0, 0, 1 });
    const IPaddr leadingZeros = V6({ 0, 0, 0, 5, 0, 0, 0, 0 });
    const IPaddr allZero = IPaddr::Zero();
    const IPaddr mapped = IPaddr::FromV4(192, 0, 2, 1);
    // The longest run of zero groups becomes "::", and the first one wins if two are equally long.
    // A single zero inside stays "0", but one at the end is shortened. With '#', IPv6 text gets
    // brackets while a mapped IPv4 address stays dotted. Precision cuts the finished text.
    struct {
        const char* fmt;
        const IPaddr* a;
        const char* expect;
    } cases[] = {
        { "%a", &loop6, "::1" },
        { "%a", &doc, "2001:db8::1" },
        { "%a", &oneZero, "2001:db8:0:1:1:1:1:1" },
        { "%a", &trailingZero, "1:2:3:4:5:6:7::" },
        { "%a", &twoRuns, "2001:db8::1:0:0:1" },
        { "%a", &leadingZeros, "0:0:0:5::" },
        { "%a", &allZero, "::" },
        { "%#a", &loop6, "[::1]" },
        { "%a", &mapped, "192.0.2.1" },
        { "%#a", &mapped, "192.0.2.1" },
        { "%12a|", &mapped, "   192.0.2.1|" },
        { "%-12a|", &mapped, "192.0.2.1   |" },
        { "%+a", &mapped, "+192.0.2.1" },
        { "%.5a", &mapped, "192.0" },
        { "%a", nullptr, "NULL" },
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt(c.fmt, c.a), c.expect) << c.fmt;

    // %A takes four raw address bytes instead of an IPaddr.
    const uint8 v4[4] = { 10, 0, 0, 254 };
    EXPECT_EQ(Fmt("%A", v4), "10.0.0.254");
    EXPECT_EQ(Fmt("% A", v4), " 10.0.0.254");
    const uint8 mac[6] = { 0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff };
    EXPECT_EQ(Fmt("%m", mac), "00-1a-2b-c3-d4-ff");
}

TEST(Formatter, Dates)
{
    struct tm tm = {};
    // tm_year counts from 1900 and tm_mon from 0, so month 2 prints as 03.
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    // %d takes a pointer to struct tm here and prints a date; integers use %i.
    EXPECT_EQ(Fmt("%d", &tm), "05.03.2024-07:08:09");
    EXPECT_EQ(Fmt("%D", &tm), "20240305-070809");
    // The date text has 19 characters, so width 21 puts two blanks in front.
    EXPECT_EQ(Fmt("%21d|", &tm), "  05.03.2024-07:08:09|");
    EXPECT_EQ(Fmt("%.10d", &tm), "05.03.2024");
    // Out-of-range fields still print, cut to the scratch text at worst.
    tm.tm_year = INT_MAX;
    tm.tm_mday = INT_MIN;
    std::string wild = Fmt("%d", &tm);
    // The day alone takes 11 characters; with its dot that makes the 12 compared. The rest of the
    // text is left open.
    EXPECT_EQ(wild.substr(0, 12), "-2147483648.");
}

TEST(Formatter, UrlEncoding)
{
    // %E encodes and %e decodes. Precision limits the characters read from the source, while width
    // limits the output and does not pad: "ab&cd" under %5E gives "ab%26", exactly 5 characters.
    // The null text "(NULL)" goes through the encoder like other input, hence its escaped
    // parentheses.
    struct {
        const char* fmt;
        const char* in;
        const char* expect;
    } cases[] = {
        { "%E", "a b&c", "a+b%26c" },
        { "%E", "A-Z_.*~", "A-Z_.*%7E" },
        { "%E", "\xc3\xa4", "%C3%A4" },
        { "%.2E", "a b&c", "a+" },
        { "%5E|", "ab&cd", "ab%26|" },
        { "%4E|", "ab&cd", "ab|" },       // the escape does not fit: the conversion ends
        { "%.0E|", "abc", "|" },
        { "%5.2E|", "abcdef", "ab|" },
        { "%E", nullptr, "%28NULL%29" },
        { "%e", "a+b%26c", "a b&c" },
        { "%e", "%41%6a%4A", "AjJ" },
        { "%e", "100%%", "100%" },
        { "%e", "a%00b", "ab" },          // a decoded NUL is dropped
        { "%e", "%zz", "" },              // non-hex digits count as 0: a NUL, dropped
        { "%e", "%G1", "\x01" },
        { "%e", "ab%4", "ab%4" },         // no two characters after '%': copied
        { "%e", "ab%", "ab%" },
        { "%.4e", "ab%41", "ab%4" },      // the source limit cuts the escape
        { "%2e|", "abcd", "ab|" },
        { "%e", nullptr, "(NULL)" },
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt(c.fmt, c.in), c.expect) << c.fmt << " of " << (c.in ? c.in : "null");

    // %U reads 16-bit characters but escapes just the low byte: 0x2603 comes out as %03.
    const uint16 wide[] = { 'a', ' ', 0x2603, '&', 0 };
    EXPECT_EQ(Fmt("%U", wide), "a+%03%26");

    // Without width or precision the output stops at 1024 characters.
    std::string longText(2000, 'a');
    EXPECT_EQ(Fmt("%E", longText.c_str()).size(), 1024u);
    EXPECT_EQ(Fmt("%e", longText.c_str()).size(), 1024u);
}

TEST(Formatter, Utf16)
{
    // In UTF-8 these take 1, 2, 3, 3 and 1 bytes. 0xd83d is half of a surrogate pair; standing
    // alone, it is encoded as it is in three bytes.
    const uint16 text[] = { 'h', 0xe4, 0x20ac, 0xd83d, '!', 0 };
    EXPECT_EQ(Fmt("%S", text), "h\xc3\xa4\xe2\x82\xac\xed\xa0\xbd!");
    EXPECT_EQ(Fmt("%N", text), Fmt("%S", text));
    // Precision counts 16-bit units, here 2 units giving 3 bytes. Width counts bytes: under %4S
    // the next character would need bytes 4 to 6, so the text ends after 3.
    EXPECT_EQ(Fmt("%.2S", text), "h\xc3\xa4");
    EXPECT_EQ(Fmt("[%.0S]", text), "[]");
    // A character that does not fit into the byte limit ends the text.
    EXPECT_EQ(Fmt("%4S|", text), "h\xc3\xa4|");
    EXPECT_EQ(Fmt("%S", (const uint16*)nullptr), "(NULL)");
}

TEST(Formatter, HexAndDumpLines)
{
    const uint8 bytes[20] = { 0x00, 0x41, 0x42, 0x7f, 0x80, 0xff, 0x20, 0x7e, 8, 9, 10, 11, 12, 13, 14, 15,
                              16, 17, 18, 19 };
    // Precision counts source bytes, while width counts output characters at two per byte, so .3
    // and 6 give the same text. With neither, nothing is printed.
    EXPECT_EQ(Fmt("%.3H", bytes), "004142");
    EXPECT_EQ(Fmt("%6H", bytes), "004142");
    EXPECT_EQ(Fmt("[%H]", bytes), "[]");
    EXPECT_EQ(Fmt("[%.2H]", (const uint8*)nullptr), "[]");

    // Five bytes take 16 characters of the hex column, including the extra blank after a group of
    // four. The whole line is 52 + 1 + 16 = 69 characters, plus the '|'.
    std::string line = Fmt("%#.5H|", bytes);
    // The hex column keeps its 52 characters, then a space and the text.
    EXPECT_EQ(line, "00 41 42 7f  80 " + std::string(52 - 16, ' ') + " .AB\x7f." + std::string(11, ' ') + "|");
    EXPECT_EQ(line.size(), 70u);
    std::string full = Fmt("%#H", bytes);
    EXPECT_EQ(full,
              "00 41 42 7f  80 ff 20 7e  08 09 0a 0b  0c 0d 0e 0f  "
              " .AB\x7f.. ~........");
    EXPECT_EQ(full.size(), 69u);
    // Precision above 16 shows one line of 16; precision 0 takes no argument.
    EXPECT_EQ(Fmt("%#.40H", bytes), full);
    // %i must print the 7, which shows that the dump with precision 0 has not consumed it.
    EXPECT_EQ(Fmt("[%#.0H]%i", 7), "[]7");
}

// Without room for a whole part the %H forms end the formatting, and they
// never write past the limit, whatever width is given.
TEST(Formatter, HexNeverWritesPastItsRoom)
{
    const uint8 bytes[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    const char* formats[] = { "ab%#Hcd", "ab%#10Hcd", "ab%#.4Hcd", "ab%#4.16Hcd", "ab%.16Hcd", "ab%2.16Hcd" };
    for (const char* fmt : formats) {
        // The range goes past 74, the size at which a dump line with "ab", "cd" and the terminator
        // fits completely.
        for (int size = 1; size <= 80; size++) {
            std::vector<char> buf(200, '@');
            int n = string_snprintf(buf.data(), size, fmt, bytes);
            ASSERT_LT(n, size) << fmt;
            ASSERT_EQ(buf[(size_t)n], 0) << fmt;
            for (size_t i = (size_t)size; i < buf.size(); i++) ASSERT_EQ(buf[i], '@') << fmt << " size " << size;
            // A dump line is 69 characters long even for 4 bytes, because its columns are fixed;
            // the plain form prints 16 bytes as 32 digits.
            bool dump = strstr(fmt, "#") != nullptr;
            int partLen = dump ? 69 : 32;
            // For the plain form, size 35 leaves room for 34 characters: "ab" and the 32 digits
            // fit and "cd" is cut. Size 34 leaves 33, so the output ends after "ab" and "cd" is
            // not written either.
            if (size - 1 >= 2 + partLen)
                ASSERT_EQ(n, std::min(size - 1, 2 + partLen + 2)) << fmt << " size " << size;
            else
                ASSERT_EQ(n, std::min(size - 1, 2)) << fmt << " size " << size;  // ended before the part
        }
    }
}

TEST(Formatter, TagsNumbersAndOids)
{
    // The tag's characters are its bytes in memory order, which memcpy gives on any byte order.
    // The zero bytes left over end the text; a full tag has eight characters and no terminator.
    uint64 tag = 0;
    memcpy(&tag, "SIP", 3);
    EXPECT_EQ(Fmt("%I", tag), "SIP");
    EXPECT_EQ(Fmt("%I", (uint64)0), "*");
    uint64 full;
    memcpy(&full, "ABCDEFGH", 8);
    EXPECT_EQ(Fmt("%I", full), "ABCDEFGH");
    EXPECT_EQ(Fmt("%5I|", tag), "  SIP|");

    // length, type octet, presentation octet, digits
    const uint8 nationalRestricted[] = { 6, 0x20, 0x20, '1', '2', '3', '4' };
    // The top bit of the type octet means that no presentation octet follows, so the digits start
    // right behind 0x90. In the record above the bit is clear, and its second 0x20 adds the "R".
    const uint8 international[] = { 4, 0x90, '4', '9', '1' };
    const uint8 subscriberAllowed[] = { 3, 0x40, 0x00, '7' };
    const uint8 unknownType[] = { 3, 0xd0, '5', '5' };
    const uint8 empty[] = { 0 };
    struct {
        const char* fmt;
        const uint8* rec;
        const char* expect;
    } numbers[] = {
        { "%n", nationalRestricted, "NR1234" },
        { "%n", international, "I491" },
        { "%n", subscriberAllowed, "S7" },
        { "%n", unknownType, "55" },
        { "%6n|", international, "I491  |" },
        { "[%n]", empty, "[]" },
        { "[%n]", nullptr, "[]" },
    };
    for (const auto& c : numbers) EXPECT_EQ(Fmt(c.fmt, c.rec), c.expect) << c.fmt;

    // Each arc is a group of 7-bit parts, with the top bit set on all but the last. 0x2a is 42 = 1
    // * 40 + 2, giving 1.2; 0x86 0x48 is 6 * 128 + 72 = 840.
    const uint8 rsa[] = { 6, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d };
    // The first group may span several bytes: 8 * 128 + 55 = 1079, and 1079 - 2 * 40 = 999.
    const uint8 joint[] = { 3, 0x88, 0x37, 0x03 };   // 2.999.3
    const uint8 ecdsa[] = { 7, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03 };
    EXPECT_EQ(Fmt("%o", rsa), "1.2.840.113549");
    EXPECT_EQ(Fmt("%o", joint), "2.999.3");
    EXPECT_EQ(Fmt("%o", ecdsa), "1.2.840.10045.4.3");
    EXPECT_EQ(Fmt("[%o]", (const uint8*)nullptr), "[]");
}

TEST(Formatter, OidDecodeCapsTheArcs)
{
    int arcs[OID_MAX_ARCS];
    const uint8 rsa[] = { 6, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d };
    ASSERT_EQ(oid_decode(rsa, arcs), 4u);
    EXPECT_EQ(arcs[0], 1);
    EXPECT_EQ(arcs[1], 2);
    EXPECT_EQ(arcs[2], 840);
    EXPECT_EQ(arcs[3], 113549);

    // The first byte yields two arcs and the other 199 one each, 201 in total; the count must stop
    // at the size of the array.
    uint8 many[201];
    many[0] = 200;
    memset(many + 1, 0x01, 200);
    EXPECT_EQ(oid_decode(many, arcs), (unsigned)OID_MAX_ARCS);

    const uint8 empty[] = { 0 };
    EXPECT_EQ(oid_decode(empty, arcs), 0u);
    // A group cut short by the length still yields an arc.
    const uint8 cut[] = { 2, 0x2a, 0x86 };
    // 0x2a gives two arcs, and the unfinished 0x86 adds the third.
    EXPECT_EQ(oid_decode(cut, arcs), 3u);
}

}  // namespace
