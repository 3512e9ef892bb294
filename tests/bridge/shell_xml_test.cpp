// The shell's XML writer and reference decoder: the writer's forms, python3's
// xml.dom.minidom reading attribute values back, and the decoder beside
// python3's html.unescape where the two agree.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ios_data.h"
#include "bridge/shell_xml.h"
#include "tests/test_paths.h"

namespace {

// Checks IOSXmlIo, which builds XML from elements, attributes and content added in document order,
// and its separate decoder for character references. Fixed cases pin the written forms, the
// refusals and the decoded bytes. Random cases pass through files to a python3 helper, whose
// answers come back as hex, one line per input; these tests skip when python3 is missing.
const uint16_t TOP = IOSXmlIo::NONE;

std::string Encode(const IOSXmlIo& x)
{
    std::u16string out;
    x.encode(out);
    return ios_utf8(out);
}

std::string Capture(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Two lower-case digits per byte, so values with newlines or blanks still fit on one line when
// compared with the helper's output.
std::string Hex(const std::string& bytes)
{
    std::string out;
    char h[3];
    for (unsigned char b : bytes) {
        snprintf(h, sizeof(h), "%02x", b);
        out += h;
    }
    return out;
}

std::string Peer()
{
    return std::string("python3 ") + testpaths::Source("/tests/bridge/shell_text_peer.py ");
}

bool HavePython()
{
    return system("python3 -c 'import xml.dom.minidom, html' 2>/dev/null") == 0;
}

// Source and destination are the same buffer, so this also tests decoding in place. It can work
// because the decoded form is no longer than the reference it replaces: the six bytes of &#233;
// become two.
std::string Decode(const std::string& in, int length)
{
    std::string buf = in;
    // Leaves room for the terminator when nothing shrinks.
    buf.push_back('\0');
    int n = IOSXmlIo::xml_to_str(&buf[0], buf.data(), length);
    // The returned length must agree with where the terminator was put; a zero byte inside the
    // result would fail here.
    EXPECT_EQ(size_t(n), strlen(buf.c_str()));
    return buf.substr(0, size_t(n));
}

TEST(ShellXml, WritesElementsAttributesAndContent)
{
    IOSXmlIo x;
    EXPECT_EQ(0, x.add_tag(TOP, u"no-media-call"));
    EXPECT_EQ(1, x.add_attrib_bool(0, u"on", true));
    EXPECT_EQ("<no-media-call on=\"true\"/>", Encode(x));

    x.reset();
    x.add_tag(TOP, u"a");
    // Newline and carriage return must leave as numeric references, since an XML parser turns raw
    // ones in an attribute into blanks. The tab stays raw.
    x.add_attrib(0, u"v", u"a<b & \"c\"\n\r'>\tz");
    // Content is written as it stands, unlike attribute values: the expected text holds both this
    // bare less-than sign and the bare ampersand added later.
    x.add_content(0, u"x<y");
    uint16_t child = x.add_tag(0, u"b");
    x.add_attrib_int(child, u"n", -5);
    x.add_attrib(0, u"", u"hidden");   // an empty name writes neither
    // Added after content and a child, yet written in the start tag: the writer gathers an
    // element's attributes before its content.
    x.add_attrib_unsigned(0, u"late", 7u);
    x.add_content(0, u"&tail");
    EXPECT_EQ("<a v=\"a&lt;b &amp; &quot;c&quot;&#xA;&#xD;&apos;&gt;\tz\" late=\"7\">x<y<b n=\"-5\"/>&tail</a>",
              Encode(x));
    // Leaving out the attribute with the empty name does not count as an error.
    EXPECT_EQ(0u, x.error);
    x.set_complete(child);
    EXPECT_EQ(1u, x.content.get(child)->get_flags());
    EXPECT_EQ(0u, x.get_base(child));
    // The root has no parent and reports 4095 in place of one.
    EXPECT_EQ(4095u, x.get_base(0));

    // Out of order, under a non-element, too long, too many.
    EXPECT_EQ(0, x.add_tag(TOP, u"second"));
    // The child was closed when further nodes were added to the root after it.
    EXPECT_EQ(0, x.add_content(child, u"late"));
    // Node 1 is the attribute v, which cannot hold an element.
    EXPECT_EQ(0, x.add_tag(1, u"x"));
    EXPECT_EQ(0, x.add_attrib(0, u"long", std::u16string(IOSXmlIo::MAX_ATTRIB_TEXT, u'v')));
    while (x.index < IOSXmlIo::MAX_NODES) ASSERT_NE(0, x.add_content(0, u"c"));
    EXPECT_EQ(0, x.add_content(0, u"c"));
}

TEST(ShellXml, MinidomReadsAttributeValuesBack)
{
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    std::mt19937 rnd(99);
    // There is no tab here: the writer leaves it raw, and a parser would hand back a blank
    // instead.
    const std::u16string alphabet = u"ab <>&\"'\n\r=/;#\u00e9\u20ac\xd83d\xde00";
    std::vector<std::vector<std::u16string>> values;
    std::vector<std::string> docs;
    for (int d = 0; d < 200; d++) {
        IOSXmlIo x;
        x.add_tag(TOP, u"e");
        std::vector<std::u16string> v;
        int n = 1 + int(rnd() % 4);
        for (int a = 0; a < n; a++) {
            std::u16string s;
            int len = int(rnd() % 12);
            for (int i = 0; i < len; i++) {
                // The range leaves out the last unit, the low surrogate, so it enters a value only
                // as part of a whole pair.
                char16_t c = alphabet[rnd() % (alphabet.size() - 1)];
                if (c == 0xd83d) s += u"\xd83d\xde00";
                else s += c;
            }
            x.add_attrib(0, u"a" + std::u16string(1, char16_t(u'0' + a)), s);
            v.push_back(s);
        }
        values.push_back(v);
        docs.push_back(Encode(x));
    }
    char tmpl[] = "/tmp/ordalis-shell-xml-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    {
        std::ofstream f(dir + "/docs.txt", std::ios::binary);
        for (auto& d : docs) f << d << "\n";
    }
    std::vector<std::string> back = Lines(Capture(Peer() + "xml-attrs " + dir + "/docs.txt"));
    ASSERT_EQ(docs.size(), back.size());
    for (size_t i = 0; i < docs.size(); i++) {
        std::string want;
        // An empty value has no hex digits and is shown as a dash, so that it keeps its place: an
        // empty value followed by ab gives "- 6162".
        for (auto& s : values[i]) want += (want.empty() ? "" : " ") + (s.empty() ? std::string("-") : Hex(ios_utf8(s)));
        EXPECT_EQ(want, back[i]) << docs[i];
    }
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

TEST(ShellXml, ReferencesDecodeInPlace)
{
    // A reference runs from an ampersand to the next semicolon, and an unknown one shrinks to a
    // bare ampersand; so &a&b;c gives &c. Numbers that are no character, such as a surrogate, one
    // above 0x10FFFF or one too large for 32 bits, give a dot.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"A&amp;B&#233;&#x20AC;&unknown;Z", "A&B\xc3\xa9\xe2\x82\xac&Z"},
        {"&lt;&gt;&quot;&apos;&nbsp;", "<>\"'\xc2\xa0"},
        {"&#65;&#x41;&#0065;", "AAA"},
        {"&#x1F600;&#128512;", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
        {"&#;&#x;&#0;&#abc;", "&&&&"},          // no number, or 0: "&" (byte 0 cut the text)
        {"&#xD800;&#x110000;&#99999999999;", "..."},
        {"&#X41;", "&"},                          // only a lower-case x marks hexadecimal
        {"a & b", "a & b"},                       // no ";": the rest as it is
        {"x&amp", "x&amp"},
        {"&a&b;c", "&c"},
        {"&AMP;", "&"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, Decode(c.in, int(strlen(c.in)))) << c.in;
    // The length ends the text even without a zero byte; 0 gives nothing.
    EXPECT_EQ("ab&", Decode("ab&amp;cd", 3));
    // The semicolon lies in the buffer just past the given length and must not complete the
    // reference.
    EXPECT_EQ("ab&lt", Decode("ab&lt;", 5));
    EXPECT_EQ("", Decode("abc", 0));
    // The explicit size of 8 keeps the embedded zero byte in the string; decoding stops there
    // although the length goes on.
    EXPECT_EQ("ab", Decode(std::string("ab\0&amp;", 8), 8));
}

TEST(ShellXml, ReferencesAgreeWithHtmlUnescape)
{
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    // Texts of the references both read alike: the six names and numbers of
    // characters that HTML does not remap or refuse.
    std::mt19937 rnd(7);
    // Draws printable ASCII, then ranges that avoid 0x80 to 0x9f, which HTML remaps, the
    // surrogates, and the noncharacters from 0xfdd0 and at the end of the plane. The last range
    // ends at 0x1ffef.
    auto number = [&]() -> uint32_t {
        switch (rnd() % 4) {
        case 0: return 0x20 + rnd() % 0x5f;
        case 1: return 0xa0 + rnd() % (0xd800 - 0xa0);
        case 2: return 0xe000 + rnd() % (0xfdd0 - 0xe000);
        default: return 0x10000 + rnd() % 0xfff0;
        }
    };
    const char* names[] = {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;", "&nbsp;"};
    std::vector<std::string> inputs;
    for (int i = 0; i < 500; i++) {
        std::string s;
        int parts = int(rnd() % 6);
        for (int p = 0; p < parts; p++) {
            char buf[32];
            switch (rnd() % 4) {
            case 0: s += names[rnd() % 6]; break;
            case 1: snprintf(buf, sizeof(buf), "&#%u;", number()); s += buf; break;
            // The digits may be upper case, but the x must be lower case for the decoder to take
            // the number as hexadecimal.
            case 2: snprintf(buf, sizeof(buf), "&#x%X;", number()); s += buf; break;
            default: s += "ab c"; break;
            }
        }
        inputs.push_back(s);
    }
    char tmpl[] = "/tmp/ordalis-shell-xml-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    {
        std::ofstream f(dir + "/refs.txt", std::ios::binary);
        for (auto& s : inputs) f << s << "\n";
    }
    std::vector<std::string> back = Lines(Capture(Peer() + "unescape " + dir + "/refs.txt"));
    ASSERT_EQ(inputs.size(), back.size());
    for (size_t i = 0; i < inputs.size(); i++)
        EXPECT_EQ(back[i], Hex(Decode(inputs[i], int(inputs[i].size())))) << inputs[i];
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

}  // namespace
