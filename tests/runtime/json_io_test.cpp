#include "runtime/json_io.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/runtime/json_corpus.h"

namespace {

// Encodes the whole document and returns it as a string.
std::string encoded(json_io& json, char* out)
{
    unsigned n = json.encode();
    return std::string(out, n);
}

// A NUL-terminated copy of text for decoding in place.
std::vector<char> cstr(const std::string& text)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    return buf;
}

// Decodes text and writes it back compactly.
std::string reencode(const std::string& text, bool* ok)
{
    std::vector<char> buf = cstr(text);
    json_io json(buf.data());
    *ok = json.decode();
    if (!*ok || !json.node_count()) return "";
    std::vector<char> out(text.size() * 2 + 64);
    char* cursor = out.data();
    json.encode_item(0, &cursor);
    return std::string(out.data(), cursor);
}

std::string temp_file(const std::string& content)
{
    char path[] = "/tmp/json_io_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    ssize_t w = write(fd, content.data(), content.size());
    close(fd);
    if (w != (ssize_t)content.size()) return "";
    return path;
}

// Hands the texts to python3's json module, NUL-separated, and returns its
// compact re-print of each ("ERR" for a text it refuses). False when
// python3 cannot be run.
bool python_canonical(const std::vector<std::string>& texts, std::vector<std::string>* out)
{
    std::string all;
    for (const std::string& t : texts) all += t + std::string(1, '\0');
    std::string in = temp_file(all);
    if (in.empty()) return false;
    const char* script =
        "import sys, json\n"
        "out = []\n"
        "for d in sys.stdin.buffer.read().split(b\"\\0\")[:-1]:\n"
        "    try:\n"
        "        v = json.loads(d.decode(\"utf-8\"))\n"
        "        out.append(json.dumps(v, separators=(\",\", \":\"), ensure_ascii=False).encode(\"utf-8\"))\n"
        "    except Exception:\n"
        "        out.append(b\"ERR\")\n"
        "sys.stdout.buffer.write(b\"\\0\".join(out) + b\"\\0\")\n";
    std::string cmd = std::string("python3 -c '") + script + "' < " + in + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return false;
    std::string result;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) result.append(chunk, n);
    int rc = pclose(f);
    unlink(in.c_str());
    if (rc != 0) return false;
    size_t start = 0;
    for (size_t i = 0; i < result.size(); i++) {
        if (result[i] == 0) {
            out->push_back(result.substr(start, i - start));
            start = i + 1;
        }
    }
    return out->size() == texts.size();
}

}  // namespace

TEST(JsonCompose, LoginMessageExactly)
{
    char out[256], scratch[32], *cursor = scratch;
    json_io json(out);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    EXPECT_EQ(base, 0);
    json.add_string(base, "mt", "AppLogin");
    json.add_int(base, "n", 5, &cursor);
    EXPECT_EQ(encoded(json, out), R"({"mt":"AppLogin","n":5})");
}

TEST(JsonCompose, EscapesValuesAndNames)
{
    char out[256];
    json_io json(out);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(base, "t", "line\n\"q\"\x01\\/\b\f\r\tü");
    json.add_string(base, "na\"me\n", "v");   // names are escaped like values
    json.add_string(base, "cut", "abcdef", 3);
    json.add_string(base, "nul", "ab\0cd", 5);   // the text ends at its NUL
    EXPECT_EQ(encoded(json, out),
              "{\"t\":\"line\\n\\\"q\\\"\\u0001\\\\/\\b\\f\\r\\tü\",\"na\\\"me\\n\":\"v\",\"cut\":\"abc\",\"nul\":\"ab\"}");
}

TEST(JsonCompose, AllKindsParseInPython)
{
    char out[4096], scratch[1024], *cursor = scratch;
    json_io json(out);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(base, "mt", "Signaling");
    json.add_int(base, "min", INT_MIN, &cursor);
    json.add_int(base, "neg", -42, &cursor);
    json.add_unsigned(base, "umax", UINT_MAX, &cursor);
    json.add_ulong64(base, "u64", UINT64_MAX, &cursor);
    json.add_bool(base, "yes", true);
    json.add_bool(base, "no", false);
    json.add_json(base, "raw", R"({"x":[1,2]})");
    const uint8 bytes[] = { 0x00, 0x7f, 0xab, 0xff };
    json.add_hexstring(base, "hex", bytes, sizeof(bytes), &cursor);
    json.add_printf(base, "fmt", &cursor, "%s-%i-%u", "call", -7, 9u);
    uint16 sig = json.add_object(base, "sig");
    json.add_string(sig, "type", "setup");
    uint16 channels = json.add_array(sig, "channel");
    for (int i = 0; i < 3; i++) {
        uint16 ch = json.add_object(channels, nullptr);
        json.add_int(ch, "id", i, &cursor);
        json.add_array(ch, "coder");   // stays empty
    }
    uint16 list = json.add_array(channels, nullptr);
    json.add_string(list, "ignored-name", "elements of arrays carry no name");
    json.add_array(base, "empty");
    json.add_object(base, "none");
    json.add_string(base, "unicode", "Grüße 😀 \x7f");

    std::string text = encoded(json, out);
    EXPECT_EQ(text,
              "{\"mt\":\"Signaling\",\"min\":-2147483648,\"neg\":-42,\"umax\":4294967295,"
              "\"u64\":18446744073709551615,\"yes\":true,\"no\":false,\"raw\":{\"x\":[1,2]},\"hex\":\"007fabff\","
              "\"fmt\":\"call--7-9\",\"sig\":{\"type\":\"setup\",\"channel\":[{\"id\":0,\"coder\":[]},"
              "{\"id\":1,\"coder\":[]},{\"id\":2,\"coder\":[]},[\"elements of arrays carry no name\"]]},"
              "\"empty\":[],\"none\":{},\"unicode\":\"Grüße 😀 \x7f\"}");

    std::string path = temp_file(text);
    ASSERT_FALSE(path.empty());
    int rc = system("python3 -c 'import sys' 2>/dev/null");
    if (rc != 0) {
        unlink(path.c_str());
        GTEST_SKIP() << "python3 is not available";
    }
    rc = system(("python3 -m json.tool " + path + " >/dev/null").c_str());
    unlink(path.c_str());
    EXPECT_EQ(rc, 0) << text;
}

TEST(JsonCompose, WhatItComposesReadsBack)
{
    // Every byte from 1 to 255 in a value and a name survives a round trip.
    std::string all;
    for (int i = 1; i < 256; i++) all += (char)i;
    char out[2048], scratch[64], *cursor = scratch;
    json_io json(out);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(base, all.c_str(), all.c_str());
    json.add_int(base, "n", -123456, &cursor);
    json.add_ulong64(base, "big", 18446744073709551615ULL, &cursor);
    json.add_bool(base, "b", true);
    unsigned n = json.encode();
    out[n] = 0;

    json_io back(out);
    ASSERT_TRUE(back.decode());
    uint16 root = back.get_object(JSON_ID_NONE, nullptr);
    ASSERT_NE(root, JSON_ID_NONE);
    const char* s = back.get_string(root, all.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), all);
    EXPECT_EQ(back.get_int(root, "n"), -123456);
    EXPECT_EQ(back.get_ulong64(root, "big"), 18446744073709551615ULL);
    EXPECT_TRUE(back.get_bool(root, "b"));
}

TEST(JsonCompose, ReplaceString)
{
    char out[256];
    json_io json(out);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(base, "a", "1");
    json.add_string(base, "b", "2");
    json.add_string(base, "c", "3");
    EXPECT_EQ(json.add_replace_string(base, "b", "two"), 2);
    EXPECT_EQ(encoded(json, out), R"({"a":"1","b":"two","c":"3"})");
    json.add_replace_string(base, "b", nullptr);   // dropped from the output
    json.add_replace_string(base, "a", nullptr);
    EXPECT_EQ(encoded(json, out), R"({"c":"3"})");
    EXPECT_NE(json.add_replace_string(base, "d", "4"), JSON_ID_NONE);   // added when absent
    EXPECT_EQ(json.add_replace_string(base, "e", nullptr), JSON_ID_NONE);
    EXPECT_EQ(encoded(json, out), R"({"c":"3","d":"4"})");
}

TEST(JsonCompose, AddsOnlyDepthFirst)
{
    char out[256];
    json_io json(out);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    uint16 a = json.add_object(base, "a");
    json.add_string(a, "x", "1");
    uint16 b = json.add_array(base, "b");
    // a's subtree no longer ends at the end of the table.
    EXPECT_EQ(json.add_string(a, "y", "2"), JSON_ID_NONE);
    EXPECT_EQ(json.add_object(JSON_ID_NONE, nullptr), JSON_ID_NONE);   // one top-level node
    uint16 v = json.add_string(b, nullptr, "3");
    EXPECT_EQ(json.add_string(v, "under-a-value", "4"), JSON_ID_NONE);
    EXPECT_EQ(json.add_string(999, "no-such-node", "4"), JSON_ID_NONE);
    EXPECT_EQ(json.add_string(base, "null-text", nullptr), JSON_ID_NONE);
    EXPECT_EQ(json.add_json(base, "null-json", nullptr), JSON_ID_NONE);
    EXPECT_EQ(encoded(json, out), R"({"a":{"x":"1"},"b":["3"]})");

    json.reset();
    EXPECT_EQ(json.encode(), 0u);
    EXPECT_EQ(json.add_array(JSON_ID_NONE, nullptr), 0);
}

TEST(JsonCompose, CapacityIsEnforced)
{
    static char out[64 * 1024];
    json_io json(out);
    uint16 arr = json.add_array(JSON_ID_NONE, nullptr);
    for (unsigned i = 1; i < JSON_MAX_NODES; i++) ASSERT_EQ(json.add_bool(arr, nullptr, true), i);
    EXPECT_EQ(json.node_count(), JSON_MAX_NODES);
    EXPECT_EQ(json.add_bool(arr, nullptr, false), JSON_ID_NONE);
    EXPECT_EQ(json.node_count(), JSON_MAX_NODES);
    unsigned n = json.encode();
    EXPECT_EQ(n, 2 + 5 * (JSON_MAX_NODES - 1) - 1);
}

TEST(JsonComposeDeath, MemberWithoutName)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char out[64], scratch[16], *cursor = scratch;
    json_io json(out);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    EXPECT_DEATH(json.add_int(base, nullptr, 1, &cursor), "json_io::add_int - item must have a name");
    EXPECT_DEATH(json.add_object(base, nullptr), "json_io::add_object - item must have a name");
}

TEST(JsonDecode, ArrayNodesAndTerminators)
{
    char text[] = "[\"a\",\"b\"]";
    json_io json(text);
    ASSERT_TRUE(json.decode());
    EXPECT_EQ(json.node_count(), 3u);
    uint8 type, flags;
    const char *name, *value;
    EXPECT_EQ(json.get_next(JSON_ID_NONE, JSON_ID_NONE, &type, &flags, &name, &value), 0);
    EXPECT_EQ(type, JSON_TYPE_ARRAY);
    EXPECT_EQ(flags, JSON_FLAG_COMPLETE);
    uint16 i = json.get_next(0, 0, &type, &flags, &name, &value);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(type, JSON_TYPE_VALUE);
    EXPECT_EQ(flags, JSON_FLAG_QUOTED);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(value, text + 2);
    EXPECT_STREQ(value, "a");
    EXPECT_EQ(json.get_next(0, i, nullptr, nullptr, nullptr, &value), 2);
    EXPECT_STREQ(value, "b");
    EXPECT_EQ(json.get_next(0, 2, nullptr, nullptr, nullptr, nullptr), JSON_ID_NONE);
}

TEST(JsonDecode, EmptyDocuments)
{
    const char* texts[] = { "", "   \t\r\n " };
    for (const char* t : texts) {
        std::vector<char> buf(t, t + strlen(t) + 1);
        json_io json(buf.data());
        EXPECT_TRUE(json.decode()) << t;
        EXPECT_EQ(json.node_count(), 0u);
        EXPECT_EQ(json.encode(), 0u);
        EXPECT_EQ(json.get_object(JSON_ID_NONE, nullptr), JSON_ID_NONE);
    }
    json_io none(nullptr);
    EXPECT_FALSE(none.decode());
}

TEST(JsonDecode, AcceptsTopLevelForms)
{
    struct Case {
        const char* text;
        const char* reencoded;
    } cases[] = {
        { "123", "123" },
        { " true ", "true" },
        { "\"s\"", "\"s\"" },
        { "{}", "{}" },
        { "[ ]", "[]" },
        { "{ \"a\" : [ 1 , { } , [ ] ] }", "{\"a\":[1,{},[]]}" },
        { "[1.5,-2,null]", "[1.5,-2,null]" },
        { "{\"a\\\"b\":1}", "{\"a\\\"b\":1}" },   // escaped quote inside a name
        { "{\"\\u00e9\":\"\\u00e9\"}", "{\"é\":\"é\"}" },
        { "[\"\\/\"]", "[\"/\"]" },
    };
    for (const Case& c : cases) {
        bool ok;
        EXPECT_EQ(reencode(c.text, &ok), c.reencoded) << c.text;
        EXPECT_TRUE(ok) << c.text;
    }
}

TEST(JsonDecode, RejectsMalformed)
{
    const char* bad[] = {
        "{", "[", "}", "]", "[1,]", "[,1]", "{,}", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{a:1}", "{\"a\":1,}",
        "[1 2]", "[1]]", "[1]x", "{}{}", "\"abc", "[\"abc]", "{\"ab", "{\"a\":\"b}", "[\"\\x\"]", "[\"\\u12\"]",
        "[\"\\u12G4\"]", "[\"\\", "[\"\\u", "'a'", "[+1]", "@", "[1,\n", "{\"a\":[}", "{\"a\":{]}", "[{]}",
        "123 456", "nul\x01l",
    };
    for (const char* t : bad) {
        std::vector<char> buf(t, t + strlen(t) + 1);
        json_io json(buf.data());
        EXPECT_FALSE(json.decode()) << t;
    }
}

// Numbers follow RFC 8259's grammar exactly: what it allows is read (and
// read as its value), what it refuses fails the document, and a number too
// large for any double is refused rather than read as something else.
TEST(JsonDecode, NumbersFollowTheGrammar)
{
    struct Case {
        const char* number;
        bool ok;
        int asInt;   // get_int of it, when ok
    } cases[] = {
        { "0", true, 0 },
        { "-0", true, 0 },
        { "7", true, 7 },
        { "-12", true, -12 },
        { "1E+5", true, 100000 },
        { "1e+5", true, 100000 },
        { "1E5", true, 100000 },
        { "1e-5", true, 0 },
        { "1.5E3", true, 1500 },
        { "-2.5e+1", true, -25 },
        { "0.5", true, 0 },
        { "0e0", true, 0 },
        { "12.75", true, 12 },
        { "1E-400", true, 0 },           // too small for a double: 0
        { "0.00001E+309", true, INT_MAX },  // 1E304: held, and beyond an int
        { "1E+308", true, INT_MAX },
        { "1E+309", false, 0 },          // beyond any double
        { "1.7976931348623157e308", true, INT_MAX },   // the largest double
        { "-179769313486231580793728971405303e276", true, INT_MIN },   // that, written out further
        { "1.7976931348623159e308", false, 0 },   // rounds to infinity
        { "-17976931348623159e292", false, 0 },
        { "9.99e308", false, 0 },
        { "1E+1111111", false, 0 },
        { "-1E+99999999999999999999", false, 0 },
        { "01", false, 0 },
        { "-01", false, 0 },
        { "00", false, 0 },
        { "1.", false, 0 },
        { ".5", false, 0 },
        { "-.5", false, 0 },
        { "+1", false, 0 },
        { "1e", false, 0 },
        { "1e+", false, 0 },
        { "1E-", false, 0 },
        { "1.e5", false, 0 },
        { "-", false, 0 },
        { "--1", false, 0 },
        { "1x", false, 0 },
        { "1-2", false, 0 },
        { "1e5e5", false, 0 },
        { "1.5.5", false, 0 },
        { "0x10", false, 0 },
        { "Infinity", false, 0 },
        { "NaN", false, 0 },
        { "truex", false, 0 },
        { "nul", false, 0 },
    };
    for (const Case& c : cases) {
        for (const std::string& text : { std::string(c.number), "{\"a\":" + std::string(c.number) + "}",
                                         "[" + std::string(c.number) + ",1]" }) {
            SCOPED_TRACE(text);
            std::vector<char> buf(text.begin(), text.end());
            buf.push_back(0);
            json_io json(buf.data());
            ASSERT_EQ(json.decode(), c.ok);
            if (!c.ok || text[0] != '{') continue;
            bool present = false;
            EXPECT_EQ(json.get_int(0, "a", &present), c.asInt);
            EXPECT_TRUE(present);
        }
    }
}

TEST(JsonDecode, UnicodeEscapes)
{
    struct Case {
        const char* text;
        const char* value;
    } cases[] = {
        { "[\"\\ud83d\\ude00\"]", "\xf0\x9f\x98\x80" },
        { "[\"\\uD83D\\uDE00!\"]", "\xf0\x9f\x98\x80!" },
        { "[\"\\udbff\\udfff\"]", "\xf4\x8f\xbf\xbf" },   // the last pair, U+10FFFF
        { "[\"a\\ud83d\"]", "a\xef\xbf\xbd" },             // lone high half
        { "[\"\\ude00b\"]", "\xef\xbf\xbd" "b" },          // lone low half
        { "[\"\\ud83d\\u0041\"]", "\xef\xbf\xbd" "A" },   // high half followed by no low half
        { "[\"\\u0041\\u00e9\\u20ac\"]", "A\xc3\xa9\xe2\x82\xac" },
    };
    for (const Case& c : cases) {
        std::vector<char> buf = cstr(c.text);
        json_io json(buf.data());
        ASSERT_TRUE(json.decode()) << c.text;
        uint16 cursor = 0;
        bool present = false;
        const char* v = json.get_next_string(0, &cursor, &present);
        EXPECT_TRUE(present);
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, c.value) << c.text;
    }
}

TEST(JsonDecode, Getters)
{
    std::vector<char> buf = cstr(R"({"q":"5","n":5,"neg":-17,"big":99999999999,
        "u":4294967295,"u64":18446744073709551615,"over":18446744073709551616,"t":true,"f":false,"st":"true",
        "o":{"x":1},"a":[1],"nul":null})");
    json_io json(buf.data());
    ASSERT_TRUE(json.decode());
    uint16 r = json.get_object(JSON_ID_NONE, nullptr);
    ASSERT_EQ(r, 0);
    bool present = true;
    EXPECT_EQ(json.get_int(r, "q", &present), 0);   // a number sent as a string is none
    EXPECT_FALSE(present);
    EXPECT_STREQ(json.get_string(r, "q"), "5");
    EXPECT_EQ(json.get_int(r, "n", &present), 5);
    EXPECT_TRUE(present);
    EXPECT_EQ(json.get_string(r, "n", &present), nullptr);
    EXPECT_TRUE(present);   // a value of that name exists, just not quoted
    EXPECT_EQ(json.get_int(r, "neg"), -17);
    // (010 and 0x10 are no JSON numbers: the document is refused, see
    // NumbersFollowTheGrammar.)
    EXPECT_EQ(json.get_int(r, "big"), INT_MAX);
    EXPECT_EQ(json.get_unsigned(r, "u"), 4294967295u);
    EXPECT_EQ(json.get_unsigned(r, "neg"), 0u);
    EXPECT_EQ(json.get_ulong64(r, "u64"), 18446744073709551615ULL);
    EXPECT_EQ(json.get_ulong64(r, "over"), 18446744073709551615ULL);
    EXPECT_EQ(json.get_int(r, "missing", &present), 0);
    EXPECT_FALSE(present);
    EXPECT_TRUE(json.get_bool(r, "t"));
    EXPECT_FALSE(json.get_bool(r, "f", &present));
    EXPECT_TRUE(present);
    EXPECT_FALSE(json.get_bool(r, "st", &present));   // quoted "true" is not true
    EXPECT_FALSE(present);
    EXPECT_STREQ(json.get_value(r, false, "nul"), "null");
    EXPECT_NE(json.get_object(r, "o"), JSON_ID_NONE);
    EXPECT_EQ(json.get_object(r, "a"), JSON_ID_NONE);
    EXPECT_NE(json.get_array(r, "a"), JSON_ID_NONE);
    EXPECT_EQ(json.get_int(json.get_object(r, "o"), "x"), 1);
    EXPECT_EQ(json.get_int(r, "x"), 0);   // grandchildren are not children
}

TEST(JsonDecode, Iteration)
{
    std::vector<char> buf = cstr(R"({"list":[{"id":1,"sub":{"deep":[1,2,3]}},{"id":2},{"id":3},"x",{"id":4}],
        "names":["a",1,"b",{"c":1},"d"]})");
    json_io json(buf.data());
    ASSERT_TRUE(json.decode());
    uint16 list = json.get_array(0, "list");
    ASSERT_NE(list, JSON_ID_NONE);
    std::vector<int> ids;
    uint16 cursor = list;
    for (uint16 o; (o = json.get_next_object(list, &cursor)) != JSON_ID_NONE;) ids.push_back(json.get_int(o, "id"));
    EXPECT_EQ(ids, (std::vector<int>{ 1, 2, 3 }));   // stops at the first non-object
    // The iteration went on past the string, so the next call finds the last object.
    uint16 last = json.get_next_object(list, &cursor);
    ASSERT_NE(last, JSON_ID_NONE);
    EXPECT_EQ(json.get_int(last, "id"), 4);
    EXPECT_EQ(json.get_next_object(list, &cursor), JSON_ID_NONE);

    uint16 names = json.get_array(0, "names");
    std::vector<std::string> strings;
    std::vector<bool> values;
    cursor = 0;
    for (int i = 0; i < 6; i++) {
        bool present;
        const char* s = json.get_next_string(names, &cursor, &present);
        strings.push_back(s ? s : "(null)");
        values.push_back(present);
    }
    EXPECT_EQ(strings, (std::vector<std::string>{ "a", "(null)", "b", "(null)", "d", "(null)" }));
    EXPECT_EQ(values, (std::vector<bool>{ true, true, true, false, true, false }));
    // Once at the end, the iteration stays there.
    EXPECT_EQ(cursor, JSON_ID_NONE);
    EXPECT_EQ(json.get_next_string(names, &cursor), nullptr);

    // get_next walks the members of the root with their names.
    std::vector<std::string> members;
    uint8 type;
    const char* name;
    for (uint16 i = 0; (i = json.get_next(0, i, &type, nullptr, &name, nullptr)) != JSON_ID_NONE;)
        members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{ "list", "names" }));
}

// At the top level the cursor starts at JSON_ID_NONE; an iteration that has
// ended there must stay ended rather than start over at the first item.
TEST(JsonDecode, TopLevelIterationStaysEnded)
{
    std::vector<char> obj = cstr(R"({"a":1})");
    json_io json(obj.data());
    ASSERT_TRUE(json.decode());
    uint16 cursor = JSON_ID_NONE;
    EXPECT_EQ(json.get_next_object(JSON_ID_NONE, &cursor), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(json.get_next_object(JSON_ID_NONE, &cursor), JSON_ID_NONE) << "call " << i;

    std::vector<char> str = cstr(R"("s")");
    json_io value(str.data());
    ASSERT_TRUE(value.decode());
    cursor = JSON_ID_NONE;
    bool present = false;
    const char* s = value.get_next_string(JSON_ID_NONE, &cursor, &present);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "s");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(value.get_next_string(JSON_ID_NONE, &cursor, &present), nullptr) << "call " << i;
        EXPECT_FALSE(present) << "call " << i;
    }
}

TEST(JsonDecode, ForwardsSubObject)
{
    std::vector<char> buf = cstr(R"({"mt":"Signaling","sig" : { "type" : "setup", "cg" : {"num":"1\n"} , "x":[1, 2]} })");
    json_io json(buf.data());
    ASSERT_TRUE(json.decode());
    uint16 sig = json.get_object(0, "sig");
    char out[256];
    char* cursor = out;
    json.encode_item(sig, &cursor);
    EXPECT_EQ(std::string(out, cursor), R"({"type":"setup","cg":{"num":"1\n"},"x":[1,2]})");
    // A decoded document composes further under its last open subtree.
    char scratch[16], *sc = scratch;
    EXPECT_NE(json.add_int(json.get_array(sig, "x"), nullptr, 3, &sc), JSON_ID_NONE);
    cursor = out;
    json.encode_item(0, &cursor);
    EXPECT_EQ(std::string(out, cursor), R"({"mt":"Signaling","sig":{"type":"setup","cg":{"num":"1\n"},"x":[1,2,3]}})");
}

TEST(JsonDecode, NodeLimit)
{
    // An array of n values is n + 1 nodes.
    auto array_of = [](unsigned n) {
        std::string s = "[";
        for (unsigned i = 0; i < n; i++) s += i ? ",1" : "1";
        return s + "]";
    };
    bool ok;
    reencode(array_of(JSON_MAX_NODES - 1), &ok);
    EXPECT_TRUE(ok);
    reencode(array_of(JSON_MAX_NODES), &ok);
    EXPECT_FALSE(ok);
    // Names do not count; members do.
    std::string obj = "{";
    for (unsigned i = 0; i < JSON_MAX_NODES; i++) obj += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{}";
    obj += "}";
    reencode(obj, &ok);
    EXPECT_FALSE(ok);
}

TEST(JsonDecode, DepthLimit)
{
    auto nested = [](unsigned depth, const char* inner) {
        std::string s;
        for (unsigned i = 0; i < depth; i++) s += i % 2 ? "{\"k\":" : "[";
        s += inner;
        for (unsigned i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
        return s;
    };
    bool ok;
    EXPECT_EQ(reencode(nested(JSON_MAX_DEPTH, "1"), &ok), nested(JSON_MAX_DEPTH, "1"));
    EXPECT_TRUE(ok);
    reencode(nested(JSON_MAX_DEPTH + 1, "1"), &ok);
    EXPECT_FALSE(ok);
    reencode(nested(5000, ""), &ok);
    EXPECT_FALSE(ok);
}

TEST(JsonCorpus, RoundTripsAgreeWithPython)
{
    std::vector<std::string> texts(json_corpus, json_corpus + json_corpus_count);
    std::vector<std::string> ours;
    for (const std::string& t : texts) {
        bool ok;
        std::string once = reencode(t, &ok);
        EXPECT_TRUE(ok) << t;
        // A second pass over our own output changes nothing.
        std::string twice = reencode(once, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(once, twice);
        ours.push_back(once);
    }
    std::vector<std::string> python;
    if (!python_canonical(texts, &python)) GTEST_SKIP() << "python3 is not available";
    for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(ours[i], python[i]) << texts[i];
}

TEST(JsonCorpus, ReadsRealMessages)
{
    std::vector<char> buf = cstr(json_corpus[4]);
    json_io json(buf.data());
    ASSERT_TRUE(json.decode());
    uint16 root = json.get_object(JSON_ID_NONE, nullptr);
    EXPECT_STREQ(json.get_string(root, "mt"), "Signaling");
    EXPECT_EQ(json.get_int(root, "call"), 4711);
    uint16 sig = json.get_object(root, "sig");
    EXPECT_STREQ(json.get_string(json.get_object(sig, "cg"), "dn"), "Alice Müller");
    EXPECT_STREQ(json.get_string(json.get_object(sig, "cd"), "dn"), "Bob \"the builder\"");
    uint16 channels = json.get_object(sig, "channels");
    EXPECT_STREQ(json.get_string(json.get_object(channels, "ice"), "pwd"), "aQ9/mT2+lS8wR4vB6nC1yE7u");
    uint16 list = json.get_array(channels, "channel");
    uint16 cursor = list;
    uint16 audio = json.get_next_object(list, &cursor);
    uint16 video = json.get_next_object(list, &cursor);
    EXPECT_STREQ(json.get_string(audio, "type"), "audio");
    EXPECT_STREQ(json.get_string(video, "type"), "video");
    EXPECT_TRUE(json.get_bool(video, "rtcp-mux"));
    std::vector<unsigned> numbers;
    uint16 coders = json.get_array(audio, "coder");
    uint16 c2 = coders;
    for (uint16 c; (c = json.get_next_object(coders, &c2)) != JSON_ID_NONE;)
        numbers.push_back(json.get_unsigned(c, "number"));
    EXPECT_EQ(numbers, (std::vector<unsigned>{ 111, 9, 8, 18 }));
    uint16 cands = json.get_array(audio, "candidate");
    uint16 c3 = cands;
    json.get_next_object(cands, &c3);
    uint16 srflx = json.get_next_object(cands, &c3);
    EXPECT_EQ(json.get_unsigned(srflx, "priority"), 1694498815u);
    EXPECT_EQ(json.get_int(srflx, "rport"), 50000);
}
