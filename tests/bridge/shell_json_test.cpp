// The shell's JSON reader and writer: building in document order, the
// writer's escapes, the reader's grammar beside python3's json as a table,
// random trees both ways through python3's json, the limits of the counts.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ios_data.h"
#include "bridge/shell_json.h"
#include "tests/test_paths.h"

namespace {

// Checks JsonIo from its writing and its reading side. The add calls append nodes in document
// order and return the new node's index, decode fills the same node list from text, and encode
// turns that list back into text. The first tests work on fixed documents and on the limits; the
// later ones run a python3 helper script through the shell and compare its output line by line, or
// skip when python3 is not there. Files for python go into a fresh temporary directory that is
// removed at the end of the test.
const uint16_t TOP = JsonIo::NONE;

std::string utf8(const std::u16string& s)
{
    return ios_utf8(s);
}

std::string Encode(const JsonIo& j)
{
    std::u16string out;
    j.encode(out);
    return utf8(out);
}

bool HavePython()
{
    // The shell's exit status decides: 0 only when python3 starts and can import json.
    return system("python3 -c 'import json' 2>/dev/null") == 0;
}

// Returns the command's standard output as raw bytes. When popen fails the result is empty, which
// the callers notice because they check the number of lines before indexing into them.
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
    // Empty lines are kept, and a final newline adds no extra line, so n lines written by the
    // helper give n entries here.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string Peer()
{
    // The trailing blank lets callers append the mode word and its arguments directly.
    return std::string("python3 ") + testpaths::Source("/tests/bridge/shell_text_peer.py ");
}

TEST(ShellJson, BuildsInDocumentOrderAndWritesWithoutBlanks)
{
    JsonIo j;
    // The first node has index 0, and 0 is also what a refused add returns. Only for nodes after
    // the root does a result of 0 mean refusal by itself.
    EXPECT_EQ(0, j.add_object(TOP, std::nullopt));
    EXPECT_EQ(1, j.add_string(0, u"mt", u"SearchResult"));
    EXPECT_EQ("{\"mt\":\"SearchResult\"}", Encode(j));

    j.reset();
    j.add_object(TOP, std::nullopt);
    // Holds a backslash followed by the letter t as well as a real tab; the output must keep them
    // apart as two backslashes and t against one backslash and t. The other control characters
    // become four-digit lower-case hex escapes, while the slash, U+00E9 and 0x7f go out as they
    // are.
    j.add_string(0, u"s", u"q\"b\\t\tc\x01/\u00e9\x1a\x7f");
    j.add_int(0, u"i", 1);
    j.add_bool(0, u"b", false);
    uint16_t a = j.add_array(0, u"a");
    uint16_t inner = j.add_array(a, std::nullopt);
    // 4294967295 is the largest 32-bit unsigned value; written through a signed int it would come
    // out as -1.
    j.add_unsigned(inner, std::nullopt, 4294967295u);
    j.add_array(a, std::nullopt);
    // Ready-made JSON is written as it stands and counts as one node, although it holds an object
    // of its own.
    j.add_json(0, u"j", u"{\"x\":null}");
    // A string without a value adds no node: the name is missing from the output below, and the
    // next index stays 9.
    EXPECT_EQ(0, j.add_string(0, u"none", std::nullopt));
    EXPECT_EQ("{\"s\":\"q\\\"b\\\\t\\tc\\u0001/\u00e9\\u001a\x7f\",\"i\":1,\"b\":false,\"a\":[[4294967295],[]],"
              "\"j\":{\"x\":null}}",
              Encode(j));
    // The counts are the subtree sizes.
    EXPECT_EQ(8u, j.content.get(0)->get_count());
    // The array's count of 3 covers the inner array, its number and the empty array, but not the
    // array itself. In the same way the root reports 8 for nine nodes.
    EXPECT_EQ(3u, j.content.get(a)->get_count());
    EXPECT_EQ(j.add_int(0, u"late", 2), 9);

    // Out of order: a second top level, a closed container, a value, an
    // unknown base.
    EXPECT_EQ(0, j.add_object(TOP, std::nullopt));
    // The inner array was closed when the empty array was added beside it; a late child would
    // break the document order that the subtree counts rely on.
    EXPECT_EQ(0, j.add_int(inner, u"x", 1));
    EXPECT_EQ(0, j.add_int(1, u"x", 1));
    EXPECT_EQ(0, j.add_int(500, u"x", 1));
    // Since 0 is both the root's index and the sign of refusal, the unchanged node count is the
    // proof that none of the four calls above added anything.
    EXPECT_EQ(10u, j.index);
}

TEST(ShellJson, LimitsOfTheCounts)
{
    JsonIo j;
    j.add_array(TOP, std::nullopt);
    // MAX_TEXT is the first length refused. Dropping one unit below gives the longest text that
    // fits, and the same string then serves for the decoding limits.
    std::u16string big(JsonIo::MAX_TEXT, u'x');
    EXPECT_EQ(0, j.add_string(0, std::nullopt, big));
    big.pop_back();
    EXPECT_EQ(1, j.add_string(0, std::nullopt, big));
    // Parents are held in 12 bits: the 4,096th node is refused.
    while (j.index < JsonIo::MAX_BUILT) ASSERT_NE(0, j.add_int(0, std::nullopt, 1));
    EXPECT_EQ(0, j.add_int(0, std::nullopt, 1));
    // The root's count leaves out the root itself, so a full tree of MAX_BUILT nodes shows one
    // less.
    EXPECT_EQ(JsonIo::MAX_BUILT - 1, j.content.get(0)->get_count());

    // Decoding: a text of 65,536 units is refused, one less read whole.
    EXPECT_FALSE(j.decode(u"[\"" + big + u"x\"]"));
    ASSERT_TRUE(j.decode(u"[\"" + big + u"\"]"));
    EXPECT_EQ(big.size(), j.info_of(1)->size());
    // At most 65,535 nodes, and any depth.
    std::u16string many = u"[";
    // 65,533 numbers here and one more in the closing piece make 65,534, and the array itself is
    // node 65,535. The variant with two closing numbers is one node too many.
    for (int i = 0; i < 65533; i++) many += u"1,";
    EXPECT_TRUE(j.decode(many + u"1]"));
    EXPECT_EQ(65535u, j.index);
    EXPECT_FALSE(j.decode(many + u"1,1]"));
    // Each bracket pair is one node, so 100,000 levels fail on the node limit, not on depth;
    // 60,000 levels fit and must also come back unchanged from the writer.
    std::u16string deep(100000, u'['), close(100000, u']');
    EXPECT_FALSE(j.decode(deep + close));
    EXPECT_TRUE(j.decode(deep.substr(0, 60000) + close.substr(0, 60000)));
    std::u16string out;
    j.encode(out);
    EXPECT_EQ(deep.substr(0, 60000) + close.substr(0, 60000), out);
}

TEST(ShellJson, QueriesOfADecodedDocument)
{
    JsonIo j;
    // Blanks stand around every token, and the nodes come out as 0 root, 1 first, 2 and 3 its
    // elements, 4 second, 5 o, 6 s.
    ASSERT_TRUE(j.decode(u" { \"first\" : [ 1 , \"x\\u0041\" ] , \"second\" : true , \"o\" : { } , \"s\" : \"\u305c\u015c\" } "));
    uint16_t root = j.get_object(TOP, std::nullopt);
    ASSERT_EQ(0, root);
    uint16_t a = j.get_array(root, u"first");
    ASSERT_NE(TOP, a);
    uint16_t e0 = j.get_first(JsonIo::ANY, a);
    // Siblings are walked by passing the previous child back in; NONE marks the end, as the third
    // step below shows.
    uint16_t e1 = j.get_next(JsonIo::ANY, a, e0);
    EXPECT_EQ(u"1", *j.info_of(e0));
    EXPECT_EQ(u"xA", *j.info_of(e1));
    EXPECT_EQ(TOP, j.get_next(JsonIo::ANY, a, e1));
    EXPECT_EQ(u"true", *j.get_value(root, 0, u"second"));
    // get_string gives nothing for a value that is not a string, while get_value above returns the
    // text of the same node.
    EXPECT_FALSE(j.get_string(root, u"second"));
    EXPECT_EQ(u"\u305c\u015c", *j.get_string(root, u"s"));
    EXPECT_NE(TOP, j.get_object(root, u"o"));
    EXPECT_EQ(TOP, j.get_first(JsonIo::ANY, j.get_object(root, u"o")));
    // Stepping over a container's subtree.
    EXPECT_EQ(j.get_object(root, u"o"), j.get_next(JsonIo::OBJECT, root, a));
    // A value has no children, whatever its count says.
    EXPECT_EQ(TOP, j.get_first(JsonIo::ANY, e1));
    // Only seven nodes exist, so an index far outside the tree must give NONE instead of reading
    // there.
    EXPECT_EQ(TOP, j.get_first(JsonIo::ANY, 60000));

    ASSERT_TRUE(j.decode(u"  \t\r\n"));
    // Blank text is accepted and leaves zero nodes, which also shows that decode drops the tree of
    // the previous document.
    EXPECT_EQ(0u, j.index);
    EXPECT_EQ(TOP, j.get_object(TOP, std::nullopt));
}

// The reader's grammar beside python3's: where they differ, and that they do.
TEST(ShellJson, GrammarBesidePython)
{
    // Each text carries two separate verdicts, so a difference from python is fixed as firmly as
    // an agreement. For 1E309 the reader must refuse and python must accept; a change on either
    // side fails the row.
    struct Case {
        const char* text;
        bool ours;
        bool python;
    } cases[] = {
        {"{\"a\":1}", true, true},
        {"42", true, true},
        {"[42", false, false},
        {"{\"a\":1", false, false},
        {"{\"a\":1 ", false, false},
        // Numbers and words by JSON's grammar, as the core reads them.
        {"{\"a\":1.5}", true, true},
        {"[1e5]", true, true},
        {"[1E+5,1e-5,-0,-0.0E+00,0.5e1]", true, true},
        {"[+1]", false, false},
        {"[-]", false, false},
        {"[01]", false, false},
        {"[-01]", false, false},
        {"[1.]", false, false},
        {"[.5]", false, false},
        {"[1.e5]", false, false},
        {"[1e]", false, false},
        {"[1e+]", false, false},
        {"[0x10]", false, false},
        {"[1.5.3]", false, false},
        {"[tru]", false, false},
        {"[truex]", false, false},
        {"[True]", false, false},
        {"1.5", true, true},
        // Beyond a double the core refuses the file; python reads it as inf.
        {"[1E309]", false, true},
        {"[1.7976931348623159e308]", false, true},
        {"[-1.7976931348623157e308]", true, true},
        {"[0.0001E312]", true, true},
        {"[-1.8E308]", false, true},
        {"[1E-400]", true, true},
        {"-", false, false},
        {"[\"\\x\"]", true, false},       // unknown escapes are dropped
        {"[\"\\u00zz\"]", true, false},   // as many hex digits as there are
        {"[\"\\u00\"]", false, false},
        {"[\"a", false, false},
        {"[1,]", false, false},
        {"{,}", false, false},
        {"{\"a\" 1}", false, false},
        {"[1 2]", false, false},
        {"[\"\x01\"]", true, false},      // control characters taken as they are
        {"[1]x", false, false},
        {"\xc4\xa0[1]", false, false},    // U+0120 is no whitespace
        {"", true, false},                // empty: a document without nodes
        {"[null,true,false]", true, true},
    };
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    char tmpl[] = "/tmp/ordalis-shell-json-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    {
        std::ofstream f(dir + "/texts.txt", std::ios::binary);
        for (const Case& c : cases) {
            // Texts go out as hex because some hold control characters or bytes above 0x7f. The
            // unsigned type matters: a negative char would be widened to eight hex digits and cut
            // off by the three-byte buffer.
            for (unsigned char b : std::string(c.text)) {
                char h[3];
                snprintf(h, sizeof(h), "%02x", b);
                f << h;
            }
            f << "\n";
        }
    }
    std::vector<std::string> python = Lines(Capture(Peer() + "json-valid " + dir + "/texts.txt"));
    // Must stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), python.size());
    for (size_t i = 0; i < python.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        JsonIo j;
        EXPECT_EQ(c.ours, j.decode(ios_utf16(c.text)));
        EXPECT_EQ(c.python ? "1" : "0", python[i]);
    }
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

// Random trees: python3 reads every document we write as the same
// structure, and we read python's documents as the same tree.
TEST(ShellJson, RandomTreesThroughPython)
{
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    std::mt19937 rnd(12345);
    const std::u16string alphabet = u"ab\"\\/\t\n\x01\x1f\x7f\u00e9\u305c\xd83d\xde00 {}[],:";
    auto text = [&](bool name) {
        std::u16string s;
        int n = int(rnd() % 10);
        for (int i = 0; i < n; i++) {
            size_t k = rnd() % (alphabet.size() - 1);
            char16_t c = alphabet[k];
            // A surrogate pair is added as a whole and its second half is skipped when drawn
            // alone, so a text never holds half a pair, which has no valid UTF-8 form.
            if (c == 0xd83d) {
                s += u"\xd83d\xde00";
                continue;
            }
            if (c == 0xde00) continue;
            // Names stay free of characters that JSON requires to be escaped; only string values
            // exercise the escapes here.
            if (name && (c == u'"' || c == u'\\' || c < 0x20)) continue;
            s += c;
        }
        return s;
    };
    std::vector<std::string> docs;
    for (int d = 0; d < 300; d++) {
        JsonIo j;
        j.add_array(TOP, std::nullopt);
        // A stack of the open containers, the root first. Nodes are added only to the innermost
        // one, and a popped container is never used again, which keeps to the document order the
        // add calls demand.
        std::vector<uint16_t> open = {0};
        for (int step = 0; step < 40 && !open.empty(); step++) {
            uint16_t base = open.back();
            bool object = j.content.get(base)->get_type() == JsonIo::OBJECT;
            // The letter taken from the step makes each name unique within its document. Python's
            // json keeps just the last of duplicate names, so a repeat would not survive the way
            // back.
            std::u16string name = u"n" + std::u16string(1, char16_t(u'a' + step)) + text(true);
            JsonText nm = object ? JsonText(name) : std::nullopt;
            switch (rnd() % 8) {
            case 0: j.add_int(base, nm, int32_t(rnd())); break;
            case 1: j.add_bool(base, nm, rnd() & 1); break;
            case 2: j.add_json(base, nm, u"null"); break;
            case 3:
            case 4: j.add_string(base, nm, text(false)); break;
            case 5: open.push_back(j.add_object(base, nm)); break;
            case 6: open.push_back(j.add_array(base, nm)); break;
            case 7: open.pop_back(); break;
            }
        }
        // Containers still on the stack need no closing call before encoding.
        docs.push_back(Encode(j));
    }
    char tmpl[] = "/tmp/ordalis-shell-json-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    {
        std::ofstream f(dir + "/ours.txt", std::ios::binary);
        // One document per line works because newlines inside values are written as escapes.
        for (auto& d : docs) f << d << "\n";
    }
    std::vector<std::string> back = Lines(Capture(Peer() + "json-read " + dir + "/ours.txt"));
    ASSERT_EQ(docs.size(), back.size());
    for (size_t i = 0; i < docs.size(); i++) EXPECT_EQ(docs[i], back[i]);

    std::vector<std::string> theirs = Lines(Capture(Peer() + "json-gen 300 7"));
    // The helper prints pairs: its own text of a document, then the form our writer should give
    // after reading it. 600 lines are 300 pairs, and the check keeps i + 1 within range.
    ASSERT_EQ(600u, theirs.size());
    for (size_t i = 0; i < theirs.size(); i += 2) {
        JsonIo j;
        ASSERT_TRUE(j.decode(ios_utf16(theirs[i].c_str()))) << theirs[i];
        EXPECT_EQ(theirs[i + 1], Encode(j)) << theirs[i];
    }
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

TEST(ShellJson, DecodingAnyUtf16StaysInside)
{
    // Texts cut anywhere: false or true, never a read past the end (the
    // sanitizers watch).
    const std::u16string doc = u"{\"a\":[1,\"x\\u0041\\\"\",{\"b\":true}],\"c\":\"\\";
    // Runs from the empty text up to the whole one, which itself ends inside an escape.
    for (size_t n = 0; n <= doc.size(); n++) {
        std::u16string cut(doc.data(), n);
        JsonIo j;
        j.decode(cut);
        std::u16string out;
        // The result of decode is ignored on purpose: writing and querying must also work on
        // whatever a refused text left behind.
        j.encode(out);
        j.get_value(0, 0, u"c");
    }
}

}  // namespace
