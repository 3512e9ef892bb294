#include "runtime/str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

int sign(int v)
{
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

std::u16string units(const uint16* p, int n)
{
    return std::u16string((const char16_t*)p, (size_t)n);
}

}  // namespace

TEST(Utf8Compare, FoldsLatinAndCyrillicOnly)
{
    struct Case {
        const char* a;
        const char* b;
        int expect;   // sign
    } cases[] = {
        { "straße", "STRASSE", 1 },   // no expansion of sharp s
        { "ÄRGER", "ärger", 0 },
        { "Ω", "ω", -1 },              // Greek is not folded
        { "Москва", "МОСКВА", 0 },
        { "ѐ", "Ѐ", 0 },               // U+0450 folds by 0x50
        { "ÿ", "Ÿ", 0 },               // U+00FF to U+0178
        { "ā", "Ā", 0 },               // odd Latin Extended-A
        { "ĺ", "Ĺ", 0 },               // even Latin Extended-A
        { "abc", "ABD", -1 },
        { "abc", "ab", 1 },
        { "", "", 0 },
        { "a", "é", -1 },              // ASCII against a lead byte
        { "é", "a", 1 },
        { "日本", "日本", 0 },
        { "日", "本", -1 },              // U+65E5 < U+672C
        { "😀", "😁", -1 },
        { "x\xff", "x\xfe", 1 },       // malformed: plain bytes
        { "x\xc3", "x\xc3", 0 },       // lead without continuation: bytes
    };
    for (const Case& c : cases) EXPECT_EQ(sign(utf8_compare(c.a, c.b)), c.expect) << c.a << " / " << c.b;
    // Overlong forms are malformed, so they fall back to byte order and do
    // not compare equal to the character they would spell.
    EXPECT_NE(utf8_compare("\xc1\x81", "A"), 0);
    EXPECT_NE(utf8_compare("\xe0\x81\x81", "\xc1\x81"), 0);
}

TEST(Utf8Compare, LimitedLength)
{
    EXPECT_EQ(utf8_compare_n("FILE://x", "file://y", 7), 0);
    EXPECT_NE(utf8_compare_n("FILE://x", "file://y", 8), 0);
    EXPECT_EQ(utf8_compare_n("abc", "xyz", 0), 0);
    // The limit cuts a two-byte character: the bytes left in range compare
    // as bytes (é and è share their lead byte).
    EXPECT_EQ(utf8_compare_n("aé", "aè", 2), 0);
    EXPECT_GT(utf8_compare_n("aé", "aè", 3), 0);
    EXPECT_EQ(utf8_compare_n("aé", "aÉ", 3), 0);
    EXPECT_EQ(utf8_compare_n("ÄRGER!", "ärger?", 6), 0);
}

TEST(AsciiCasecmp, Rules)
{
    EXPECT_GT(ascii_casecmp("_", "a"), 0);   // a folds to A (0x41 < 0x5F)
    EXPECT_EQ(ascii_casecmp("Content-Length", "content-length"), 0);
    EXPECT_EQ(ascii_casecmp("", ""), 0);
    EXPECT_EQ(ascii_casecmp("", "b"), -'b');
    EXPECT_GT(ascii_casecmp("ab", "a"), 0);
    EXPECT_EQ(ascii_casecmp("\xe4", "\xc4"), 0xe4 - 0xc4);   // no folding at 0x80 and above
    EXPECT_EQ(ascii_casecmp_n("HOST:", "host:", 5), 0);
    EXPECT_EQ(ascii_casecmp_n("ab\0x", "AB\0y", 3), 0);
    EXPECT_NE(ascii_casecmp_n("ab\0x", "AB\0y", 4), 0);   // NUL does not stop it
}

TEST(StringCopy, BoundedCopyLengthAndLowercase)
{
    char buf[6];
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(string_copy_bounded("hello world", buf, 6), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(string_copy_bounded("hi", buf, 6), 2);
    EXPECT_STREQ(buf, "hi");
    EXPECT_EQ(string_copy_bounded(nullptr, buf, 6), 0);
    EXPECT_STREQ(buf, "");
    buf[0] = 'q';
    EXPECT_EQ(string_copy_bounded("abc", buf, 0), 0);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(string_copy_bounded("abc", nullptr, 4), 0);

    EXPECT_EQ(string_length_bounded("abcdef", 3), 3);
    EXPECT_EQ(string_length_bounded("ab", 3), 2);
    EXPECT_EQ(string_length_bounded("abcdef", -1), 6);

    char mixed[] = "MiXeD 123 ÄB";
    EXPECT_STREQ(ascii_lowercase(mixed), "mixed 123 Äb");
}

TEST(StringSplit, PartsAndTerminators)
{
    char s[] = "a,b,c,d";
    char* parts[4] = {};
    EXPECT_EQ(string_split(s, parts, 2, ","), 2);
    EXPECT_STREQ(parts[0], "a");
    EXPECT_STREQ(parts[1], "b");
    EXPECT_EQ(memcmp(s, "a\0b\0c\0d", 8), 0);   // every comma was overwritten

    char t[] = "k1=>v1=>v2";
    EXPECT_EQ(string_split(t, parts, 4, "=>"), 3);
    EXPECT_STREQ(parts[0], "k1");
    EXPECT_STREQ(parts[1], "v1");
    EXPECT_STREQ(parts[2], "v2");

    char u[] = "nothing";
    EXPECT_EQ(string_split(u, parts, 4, ";"), 1);
    EXPECT_EQ(string_split(u, parts, 4, ""), 1);
    EXPECT_EQ(string_split(u, parts, 4, nullptr), 1);
    parts[0] = nullptr;
    EXPECT_EQ(string_split(u, parts, 0, ";"), 0);
    EXPECT_EQ(parts[0], nullptr);

    char v[] = ",x,";
    EXPECT_EQ(string_split(v, parts, 4, ","), 3);
    EXPECT_STREQ(parts[0], "");
    EXPECT_STREQ(parts[1], "x");
    EXPECT_STREQ(parts[2], "");
}

TEST(Utf8ToUtf16, DecodesAndSkipsInvalid)
{
    struct Case {
        const char* in;
        std::u16string out;
    } cases[] = {
        { "abc", u"abc" },
        { "é日", u"\u00e9\u65e5" },
        { "a\xf0\x9f\x98\x80\xc3\xa9" "b", u"ab" },   // 4-byte sequence and the é after it skipped together
        { "a\x80" "b", u"ab" },                       // stray continuation
        { "a\xc3" "b", u"ab" },                       // missing continuation
        { "a\xc0\xaf" "b", u"ab" },                   // overlong '/'
        { "a\xe0\x80\xaf" "b", u"ab" },               // overlong 3-byte
        { "a\xed\xa0\x80" "b", u"ab" },               // encoded surrogate
        { "\xef\xbf\xbd", u"\ufffd" },
        { "\xed\x9f\xbf", u"\ud7ff" },
        { "\xee\x80\x80", u"\ue000" },
        { "\xdf\xbf", u"\u07ff" },
    };
    for (const Case& c : cases) {
        uint16 out[16];
        int n = utf8_to_utf16(c.in, out, 16);
        EXPECT_EQ(units(out, n), c.out) << c.in;
    }
    uint16 two[2];
    EXPECT_EQ(utf8_to_utf16("abcdef", two, 2), 2);
    EXPECT_EQ(utf8_to_utf16(nullptr, two, 2), 0);
    EXPECT_EQ(latin1_to_utf16("\xe9t\xe9", two, 2), 2);
    EXPECT_EQ(two[0], 0xe9);
    EXPECT_EQ(two[1], 't');
}

// Well-formed UTF-8 and nothing else: the shortest form of each character,
// no encoded surrogates, nothing beyond U+10FFFF, no sequence cut short.
TEST(Utf8Valid, WellFormedSequencesOnly)
{
    const struct {
        std::string text;
        bool valid;
        int firstLength;   // utf8_sequence_length at the first byte from 0x80 on
    } cases[] = {
        { "", true, -1 },
        { "plain", true, -1 },
        { std::string("a\0b", 3), true, -1 },
        { "\xc2\x80", true, 2 },                 // U+0080, the first 2-byte one
        { "\xdf\xbf", true, 2 },                 // U+07FF
        { "\xe0\xa0\x80", true, 3 },             // U+0800
        { "\xed\x9f\xbf", true, 3 },             // U+D7FF, before the surrogates
        { "\xee\x80\x80", true, 3 },             // U+E000, after them
        { "\xef\xbf\xbf", true, 3 },             // U+FFFF
        { "\xf0\x90\x80\x80", true, 4 },         // U+10000
        { "\xf4\x8f\xbf\xbf", true, 4 },         // U+10FFFF, the last
        { "x\xc3\xa9y\xe2\x82\xac", true, 2 },
        { "\xc0\xaf", false, 0 },                // overlong '/'
        { "\xc1\xbf", false, 0 },                // overlong U+007F
        { "\xe0\x9f\xbf", false, 0 },            // overlong U+07FF
        { "\xf0\x8f\xbf\xbf", false, 0 },        // overlong U+FFFF
        { "\xed\xa0\x80", false, 0 },            // U+D800, a surrogate
        { "\xed\xbf\xbf", false, 0 },            // U+DFFF
        { "\xf4\x90\x80\x80", false, 0 },        // U+110000
        { "\xf5\x80\x80\x80", false, 0 },
        { "\xff", false, 0 },
        { "\x80", false, 0 },                    // a stray continuation byte
        { "a\xbf", false, 0 },
        { "\xc3", false, 0 },                    // cut short at the end
        { "\xe2\x82", false, 0 },
        { "\xf0\x9f\x98", false, 0 },
        { "\xc3" "a", false, 0 },                // a continuation missing
        { "\xe2\x82" "a", false, 0 },
        { std::string("\xc3\0", 2), false, 0 },  // a NUL is no continuation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(utf8_valid(c.text.data(), (int)c.text.size()), c.valid);
        size_t at = 0;
        while (at < c.text.size() && (unsigned char)c.text[at] < 0x80) at++;
        if (c.firstLength >= 0) {
            EXPECT_EQ(utf8_sequence_length(c.text.data() + at, (int)(c.text.size() - at)), c.firstLength);
        }
    }
    // The length given bounds the read: a whole sequence past it is cut short.
    EXPECT_EQ(utf8_sequence_length("\xe2\x82\xac", 2), 0);
    EXPECT_FALSE(utf8_valid("\xe2\x82\xac", 2));
    EXPECT_TRUE(utf8_valid("\xe2\x82\xac", 0));
}

TEST(Utf16ToUtf8, UnitsSizesAndPairs)
{
    const uint16 text[] = { 'a', 0xe9, 0x65e5, 0xd83d, 0xde00, 0 };
    char out[32];
    EXPECT_EQ(utf16_to_utf8(text, out, sizeof(out)), 1 + 2 + 3 + 3 + 3);
    EXPECT_STREQ(out, "a\xc3\xa9\xe6\x97\xa5\xed\xa0\xbd\xed\xb8\x80");
    // Stops before a character that does not fit into size - 1 bytes.
    EXPECT_EQ(utf16_to_utf8(text, out, 5), 3);
    EXPECT_STREQ(out, "a\xc3\xa9");
    EXPECT_EQ(utf16_to_utf8(text, out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(utf16_to_utf8(nullptr, out, 4), 0);
    EXPECT_STREQ(out, "");

    const uint16 withZero[] = { 'x', 0, 'y' };
    EXPECT_EQ(utf16n_to_utf8(withZero, 3, out, sizeof(out)), 3);
    EXPECT_EQ(memcmp(out, "x\0y\0", 4), 0);

    const uint16 pair[] = { 0xd83d, 0xde00, 0 };
    EXPECT_EQ(utf16_to_utf8_surrogates(pair, out, 4), 4);
    EXPECT_STREQ(out, "\xf0\x9f\x98\x80");
    EXPECT_EQ(utf16_to_utf8_surrogates(pair, out, 3), 0);   // does not fit

    struct Lone {
        std::vector<uint16> in;
        const char* out;
    } lone[] = {
        { { 0xd83d, 0 }, "\xef\xbf\xbd" },            // high half at the end
        { { 0xde00, 'a', 0 }, "\xef\xbf\xbd" "a" },   // low half first
        { { 0xd83d, 'a', 0 }, "\xef\xbf\xbd" "a" },
        { { 'a', 0xe9, 0 }, "a\xc3\xa9" },
    };
    for (const Lone& l : lone) {
        utf16_to_utf8_surrogates(l.in.data(), out, 16);
        EXPECT_STREQ(out, l.out);
    }
}

TEST(Hex, EncodeAndDecode)
{
    const uint8 data[] = { 0x00, 0x0a, 0xff, 0x5c };
    char text[9];
    EXPECT_STREQ(hex_encode(data, 4, text), "000aff5c");

    struct Case {
        const char* in;
        int size;
        int count;
        int endOffset;
        std::vector<uint8> out;
    } cases[] = {
        { "0aZ1", 4, 1, 2, { 0x0a, 0, 0, 0 } },        // stops at a pair whose first char is not hex
        { "0a1Z", 4, 1, 3, { 0x0a, 0, 0, 0 } },        // end at the bad second character
        { "DEADbeef", 4, 4, 8, { 0xde, 0xad, 0xbe, 0xef } },
        { "DEADbeef00", 2, 2, 4, { 0xde, 0xad } },     // size reached
        { "", 2, 0, 0, { 0, 0 } },
    };
    for (const Case& c : cases) {
        uint8 out[8];
        memset(out, 0x77, sizeof(out));
        const char* end = nullptr;
        EXPECT_EQ(hex_decode_end(c.in, &end, out, c.size, 1), c.count) << c.in;
        EXPECT_EQ(end - c.in, c.endOffset) << c.in;
        EXPECT_EQ(std::vector<uint8>(out, out + c.size), c.out) << c.in;
    }
    uint8 keep[3] = { 9, 9, 9 };
    EXPECT_EQ(hex_decode("01", keep, 3, 0), 1);
    EXPECT_EQ(keep[1], 9);   // no zero fill requested
    EXPECT_EQ(hex_decode(nullptr, keep, 3, 1), 0);
    EXPECT_EQ(keep[0] | keep[1] | keep[2], 0);
}

TEST(Url, EncodeDecode)
{
    char out[32];
    EXPECT_EQ(url_encode("a b~", out, sizeof(out)), 6);
    EXPECT_STREQ(out, "a+b%7E");
    EXPECT_EQ(url_encode("Az09-_.*/\xc3\xa9", out, sizeof(out)), 8 + 3 + 6);
    EXPECT_STREQ(out, "Az09-_.*%2F%C3%A9");
    // An escape that does not fit ends the output.
    EXPECT_EQ(url_encode("ab/", out, 5), 2);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(url_encode("ab/", out, 6), 5);
    EXPECT_EQ(url_encode(nullptr, out, 6), 0);
    EXPECT_STREQ(out, "");

    EXPECT_EQ(url_decode("%41%2x%00+", out, sizeof(out)), 5);
    EXPECT_STREQ(out, "A%2x ");
    EXPECT_EQ(url_decode("%4", out, sizeof(out)), 2);
    EXPECT_STREQ(out, "%4");
    // At most size - 1 input units, an escape counting as one.
    EXPECT_EQ(url_decode("%41%42%43", out, 3), 2);
    EXPECT_STREQ(out, "AB");

    char inPlace[] = "name%3Dj%C3%BCrgen+m";
    EXPECT_EQ(url_decode_in_place(inPlace), 14);
    EXPECT_STREQ(inPlace, "name=jürgen m");
    EXPECT_EQ(url_decode_in_place(nullptr), 0);

    // Everything url_encode writes decodes back to the original.
    char all[256];
    for (int i = 1; i < 256; i++) all[i - 1] = (char)i;
    all[255] = 0;
    char enc[800], dec[256];
    url_encode(all, enc, sizeof(enc));
    url_decode(enc, dec, sizeof(dec) + 600);
    EXPECT_STREQ(dec, all);
}

TEST(Language, Find)
{
    struct Case {
        const char* name;
        int id;
    } cases[] = {
        { "de", 11 }, { "deu", 11 }, { "DE", 6 }, { "xx", 6 }, { "ba", 0 }, { "tur", 27 },
        { "", 6 }, { "d", 6 }, { "deutsch", 6 }, { "rs", 21 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(language_find(c.name, language_table, LANGUAGE_COUNT, LANGUAGE_DEFAULT), c.id) << c.name;
    EXPECT_EQ(language_find(nullptr, language_table, LANGUAGE_COUNT, LANGUAGE_DEFAULT), 6);
    EXPECT_STREQ(language_table[20].name, "Русский");
}
