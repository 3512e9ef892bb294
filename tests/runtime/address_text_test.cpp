/*
 * Checks the conversion of IP addresses to and from text, and of host names to their ASCII form
 * with Punycode beneath it. Two kinds of evidence are used: tables of fixed expectations, and a
 * comparison with what python3 answers for the same inputs, which is skipped when the script gives
 * no usable result. The address tests build their values with v6() and mostly compare them through
 * text(), so a fault in the writer can also surface in the tests of the reader. The Punycode
 * samples serve twice, once for the bare encoder and once as labels of a host name. The tests
 * share only constant tables and can run in any order.
 */
#include "runtime/address_text.h"
#include "runtime/str.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Stores each group high byte first, so 0xdb8 becomes the bytes 0x0d, 0xb8. The list may hold at
// most eight groups, as nothing here checks the bound of the 16 address bytes; a shorter list
// leaves the remaining groups zero.
IPaddr v6(std::initializer_list<unsigned> groups)
{
    IPaddr a = IPaddr::Zero();
    int i = 0;
    for (unsigned g : groups) {
        a.b[2 * i] = (uint8)(g >> 8);
        a.b[2 * i + 1] = (uint8)g;
        i++;
    }
    return a;
}

// The longest colon form, eight groups of four digits in brackets, takes 41 characters, so 64
// bytes never cut a result. Truncation is tested separately with a small buffer.
std::string text(const IPaddr& a, int brackets = 0)
{
    char buf[64];
    ip_address_to_text(buf, sizeof(buf), &a, brackets);
    return buf;
}

// Runs a python3 script over the given input lines and returns its output
// lines; false when python3 cannot be run.
bool run_python(const char* script, const std::vector<std::string>& input, std::vector<std::string>* output)
{
    // mkstemp replaces the X run in place, so this has to be a writable array; afterwards it holds
    // the real name that the command and the unlink need.
    char inPath[] = "/tmp/addr_in_XXXXXX";
    int fd = mkstemp(inPath);
    if (fd < 0) return false;
    std::string all;
    for (const std::string& l : input) all += l + "\n";
    if (write(fd, all.data(), all.size()) != (ssize_t)all.size()) {
        close(fd);
        return false;
    }
    close(fd);
    // The script stands between single quotes on the shell's command line, so it must not contain
    // a single quote itself; the scripts here use double quotes throughout. Error output is
    // dropped, and a failure shows in the exit status instead.
    std::string cmd = std::string("python3 -c '") + script + "' < " + inPath + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return false;
    char line[512];
    // A line longer than the buffer would arrive in pieces and add more than one entry, which the
    // count check at the end then turns into false.
    while (fgets(line, sizeof(line), f)) {
        size_t n = strlen(line);
        // Only the newline goes; an empty line stays as an empty entry, so that outputs keep their
        // place beside the inputs.
        if (n && line[n - 1] == '\n') line[--n] = 0;
        output->push_back(line);
    }
    int rc = pclose(f);
    unlink(inPath);
    // One output line per input line is what lets callers index the output by input position
    // without a check of their own. The output vector is not cleared here, so it must be empty on
    // entry. A missing python3 or an uncaught exception gives a nonzero status and so false.
    return rc == 0 && output->size() == input.size();
}

// P text: the canonical text of the address or ERR. F hex: the text of the
// 16 address bytes. IPv4-mapped addresses print as a dotted quad, as ours do.
const char* pythonAddress =
    "import sys, ipaddress\n"
    "def show(a):\n"
    "    if a.version == 6 and a.ipv4_mapped is not None: return str(a.ipv4_mapped)\n"
    "    return str(a)\n"
    "for line in sys.stdin:\n"
    "    kind, arg = line.rstrip(\"\\n\").split(\" \", 1)\n"
    "    if kind == \"F\":\n"
    "        print(show(ipaddress.IPv6Address(bytes.fromhex(arg))))\n"
    "        continue\n"
    "    if arg.startswith(\"[\") and arg.endswith(\"]\"): arg = arg[1:-1]\n"
    "    try:\n"
    "        print(show(ipaddress.ip_address(arg)))\n"
    "    except ValueError:\n"
    "        print(\"ERR\")\n";

}  // namespace

// The input is UTF-16, but the tests widen it unit by unit to code points. That holds only while
// the samples stay free of surrogate pairs, as they are now; a character above U+FFFF would need
// real decoding first.
struct PunycodeSample {
    std::u16string in;
    const char* out;
};

// The sample strings of RFC 3492 section 7.1. The RFC shows some outputs
// with upper-case letters as case annotation, which this encoder does not
// produce; those compare case-insensitively.
const PunycodeSample punycode_samples[] = {
    { u"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
      "egbpdaj6bu4bxfgehfvwxn" },
    { u"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye" },
    { u"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb" },
    { u"\u0050\u0072\u006F\u010D\u0070\u0072\u006F\u0073\u0074\u011B\u006E\u0065\u006D\u006C\u0075\u0076\u00ED"
      u"\u010D\u0065\u0073\u006B\u0079",
      "Proprostnemluvesky-uyb24dma41a" },
    { u"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD"
      u"\u05E2\u05D1\u05E8\u05D9\u05EA",
      "4dbcagdahymbxekheh6e0a7fei0b" },
    { u"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902\u0928"
      u"\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
      "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd" },
    { u"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E"
      u"\u304B",
      "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa" },
    { u"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C\uB2E4"
      u"\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
      "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c" },
    { u"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E"
      u"\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
      "b1abfaaepdrnnbgefbaDotcwatmq2g4l" },
    { u"\u0050\u006F\u0072\u0071\u0075\u00E9\u006E\u006F\u0070\u0075\u0065\u0064\u0065\u006E\u0073\u0069\u006D"
      u"\u0070\u006C\u0065\u006D\u0065\u006E\u0074\u0065\u0068\u0061\u0062\u006C\u0061\u0072\u0065\u006E\u0045"
      u"\u0073\u0070\u0061\u00F1\u006F\u006C",
      "PorqunopuedensimplementehablarenEspaol-fmd56a" },
    { u"\u0054\u1EA1\u0069\u0073\u0061\u006F\u0068\u1ECD\u006B\u0068\u00F4\u006E\u0067\u0074\u0068\u1EC3\u0063"
      u"\u0068\u1EC9\u006E\u00F3\u0069\u0074\u0069\u1EBF\u006E\u0067\u0056\u0069\u1EC7\u0074",
      "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g" },
    { u"\u0033\u5E74\u0042\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b" },
    { u"\u5B89\u5BA4\u5948\u7F8E\u6075\u002D\u0077\u0069\u0074\u0068\u002D\u0053\u0055\u0050\u0045\u0052\u002D"
      u"\u004D\u004F\u004E\u004B\u0045\u0059\u0053",
      "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n" },
    { u"\u0048\u0065\u006C\u006C\u006F\u002D\u0041\u006E\u006F\u0074\u0068\u0065\u0072\u002D\u0057\u0061\u0079"
      u"\u002D\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
      "Hello-Another-Way--fc4qua05auwb3674vfr0b" },
    { u"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B\u0032", "2-u9tlzr9756bt3uc0v" },
    { u"\u004D\u0061\u006A\u0069\u3067\u004B\u006F\u0069\u3059\u308B\u0035\u79D2\u524D",
      "MajiKoi5-783gue6qz075azm5e" },
    { u"\u30D1\u30D5\u30A3\u30FC\u0064\u0065\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d" },
    { u"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp" },
    { u"\u002D\u003E\u0020\u0024\u0031\u002E\u0030\u0030\u0020\u003C\u002D", "-> $1.00 <--" },
};

// Covers which zero run is shortened, the bracket flags, and what happens with a short buffer or a
// null address. The run rule in numbers: 0:0:1:0:0:0:1:0 has runs of two, three and one zero
// groups, and the run of three becomes the "::".
TEST(AddressToText, Forms)
{
    struct Case {
        IPaddr addr;
        int brackets;
        const char* expect;
    } cases[] = {
        { IPaddr::FromV4(192, 0, 2, 1), 1, "192.0.2.1" },   // never bracketed
        { v6({ 0x2001, 0xdb8, 0, 0, 1, 0, 0, 1 }), 0, "2001:db8::1:0:0:1" },   // first of two equal runs
        { v6({ 1, 2, 3, 4, 5, 6, 7, 0 }), 0, "1:2:3:4:5:6:7:0" },               // a single zero group stays
        { v6({ 1, 0, 0, 0, 0, 0, 0, 0 }), 0, "1::" },
        { v6({ 0, 0, 0, 0, 0, 0, 0, 1 }), 1, "[::1]" },
        { v6({ 0, 0, 0, 0, 0, 0, 0, 1 }), 2, "[::1" },   // only bit 0 closes
        { IPaddr::Zero(), 0, "::" },
        { v6({ 0, 0, 1, 0, 0, 0, 1, 0 }), 0, "0:0:1::1:0" },
        { v6({ 0xfe80, 0, 0, 0, 0x1ff, 0xfe23, 0x4567, 0x890a }), 0, "fe80::1ff:fe23:4567:890a" },
        { v6({ 0, 0, 0, 0, 0, 0, 0x0102, 0x0304 }), 0, "::102:304" },
    };
    for (const Case& c : cases) EXPECT_EQ(text(c.addr, c.brackets), c.expect);

    char small[8];
    IPaddr a = v6({ 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1 });
    // The full text "[2001:db8::1]" has 13 characters. Eight bytes hold seven of them and the
    // terminator, and the return value is the 7 written, not the 13 needed.
    EXPECT_EQ(ip_address_to_text(small, sizeof(small), &a, 1), 7);
    EXPECT_STREQ(small, "[2001:d");
    // A null address is not an error: it is written as the word NULL, with its length returned.
    EXPECT_EQ(ip_address_to_text(small, sizeof(small), nullptr, 0), 4);
    EXPECT_STREQ(small, "NULL");
}

TEST(AddressFromText, AcceptsAndEnds)
{
    struct Case {
        const char* text;
        IPaddr addr;
        const char* rest;   // what is left after the address
        uint16 prefix;
    } cases[] = {
        { "1.2.3.4", IPaddr::FromV4(1, 2, 3, 4), "", 128 },
        { "1.2.3.4:80", IPaddr::FromV4(1, 2, 3, 4), ":80", 128 },
        { "[::1]:443", v6({ 0, 0, 0, 0, 0, 0, 0, 1 }), ":443", 128 },
        { "fe80::1/64", v6({ 0xfe80, 0, 0, 0, 0, 0, 0, 1 }), "", 64 },
        { "10.0.0.0/8", IPaddr::FromV4(10, 0, 0, 0), "", 8 },
        { "::ffff:1.2.3.4", IPaddr::FromV4(1, 2, 3, 4), "", 128 },
        { "::1.2.3.4", v6({ 0, 0, 0, 0, 0, 0, 0x0102, 0x0304 }), "", 128 },
        { "fe80::1%en0", v6({ 0xfe80, 0, 0, 0, 0, 0, 0, 1 }), "%en0", 128 },
        { "::", IPaddr::Zero(), "", 128 },
        { "1::", v6({ 1, 0, 0, 0, 0, 0, 0, 0 }), "", 128 },
        { "1:2:3:4:5:6:7::", v6({ 1, 2, 3, 4, 5, 6, 7, 0 }), "", 128 },
        { "1:2:3:4:5:6:7:8", v6({ 1, 2, 3, 4, 5, 6, 7, 8 }), "", 128 },
        { "1:2:3:4:5:6:1.2.3.4", v6({ 1, 2, 3, 4, 5, 6, 0x0102, 0x0304 }), "", 128 },
        { "[1.2.3.4]:5060", IPaddr::FromV4(1, 2, 3, 4), ":5060", 128 },
        { "ABCD::Ef", v6({ 0xabcd, 0, 0, 0, 0, 0, 0, 0xef }), "", 128 },
        { "127.0.0.1 tail", IPaddr::FromV4(127, 0, 0, 1), " tail", 128 },
    };
    for (const Case& c : cases) {
        const char* end = nullptr;
        // Starts at a value that no row expects, so the default of 128 has to come from the call.
        uint16 prefix = 0;
        IPaddr a = ip_address_from_text(c.text, &end, &prefix);
        EXPECT_EQ(text(a), text(c.addr)) << c.text;
        EXPECT_STREQ(end, c.rest) << c.text;
        EXPECT_EQ(prefix, c.prefix) << c.text;
    }
    // Without a prefix pointer the "/n" is left to the caller.
    const char* end = nullptr;
    ip_address_from_text("fe80::1/64", &end);
    EXPECT_STREQ(end, "/64");
}

TEST(AddressFromText, Rejects)
{
    // Some rows fail by counting groups. A dotted quad fills two, so seven groups before it make
    // nine; and in "1::2:3:4:5:6:7:8" all eight are written, which leaves none for the "::" to
    // stand for.
    const char* bad[] = {
        "1.2.3.256", "1:::2", "1::2::3", ":1::", "[::1", "1:2:3:4:5:6:7:8:9", "[fe80::1%en0]", "", "1",
        "1:2:3:4:5:6:7", "1:2:", "1.2.3", "1.2.3.", "1..2.3", "example.com", "deadbeef.com",
        "10.0.0.1.example.com",   // a host name that starts like an address
        "1.2.3.4a", "12345::1", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:5", "1::2:3:4:5:6:7:8",
        "fe80::1/129", "-1::", " 1::", "0x1::", "1.2.3.-4", "1.2.3.0004", "[]", "[1::2",
    };
    for (const char* t : bad) {
        const char* end = nullptr;
        uint16 prefix = 0;
        IPaddr a = ip_address_from_text(t, &end, &prefix);
        // The zero address alone does not mean refusal, since "::" reads as zero as well. The sign
        // of a refusal is that end still points at the start of the text; the comparison is of
        // pointers, not of characters.
        EXPECT_TRUE(a.IsZero()) << t;
        EXPECT_EQ(end, t) << t;
    }
    // Both variables start with values other than the expected ones, so the test shows that a null
    // text still sets them.
    const char* end = "x";
    uint16 prefix = 0;
    EXPECT_TRUE(ip_address_from_text(nullptr, &end, &prefix).IsZero());
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(prefix, 128);
}

TEST(AddressText, AgreesWithPythonIpaddress)
{
    // Texts that both must read the same way (or both refuse).
    std::vector<std::string> texts = {
        "1.2.3.4", "0.0.0.0", "255.255.255.255", "::", "::1", "1::", "fe80::1", "2001:db8::1:0:0:1",
        "2001:DB8:0:0:0:0:0:1", "0:0:0:0:0:0:0:0", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
        "::ffff:192.0.2.1", "::ffff:c000:201", "::192.0.2.1", "64:ff9b::192.0.2.33", "[2001:db8::7]",
        "1:0:0:2:0:0:0:3", "1:0:0:2:0:0:3:4", "0:1:0:0:0:0:0:0", "ff02::1:ff00:1234", "1.2.3.256", "1:::2",
        "1::2::3", ":1::", "1:2:3:4:5:6:7:8:9", "12345::1", "1:2:3:4:5:6:7", "1.2.3", "g::1", "1:2:3:4:5:6:1.2.3.4",
        "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4.5", "", "1.2.3.4/24x",
    };
    // Random addresses with zero runs of every length and place.
    std::mt19937 rng(20240305);
    // The seed is fixed, so a failure comes back when the same build runs again.
    std::vector<IPaddr> addrs;
    for (int i = 0; i < 400; i++) {
        IPaddr a;
        for (int g = 0; g < 8; g++) {
            // About a third of the groups are zero, which produces runs to shorten. The others are
            // drawn from 16 bits or from the low 4 bits, so that short groups, where leading zeros
            // must be dropped, are frequent too.
            unsigned v = (rng() % 3 == 0) ? 0 : (unsigned)(rng() & (rng() % 2 ? 0xffff : 0xf));
            a.b[2 * g] = (uint8)(v >> 8);
            a.b[2 * g + 1] = (uint8)v;
        }
        // Every tenth address, 40 of the 400, becomes ::ffff:a.b.c.d; the last four bytes keep
        // their random values.
        if (i % 10 == 0) {   // some IPv4-mapped ones
            memset(a.b, 0, 10);
            a.b[10] = a.b[11] = 0xff;
        }
        addrs.push_back(a);
    }

    std::vector<std::string> input;
    // The texts go first and the addresses second, and the index k below walks the answers in that
    // same order. An empty text is sent as "P " with its blank, which the script still splits into
    // a kind and an empty argument.
    for (const std::string& t : texts) input.push_back("P " + t);
    for (const IPaddr& a : addrs) {
        char hex[33];
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands at index 32, hence the 33 bytes.
        for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", a.b[i]);
        input.push_back(std::string("F ") + hex);
    }
    std::vector<std::string> out;
    if (!run_python(pythonAddress, input, &out)) GTEST_SKIP() << "python3 with ipaddress is not available";

    size_t k = 0;
    for (const std::string& t : texts) {
        const char* end = nullptr;
        IPaddr a = ip_address_from_text(t.c_str(), &end);
        bool whole = end != t.c_str() && *end == 0;
        std::string ours = whole ? text(a) : "ERR";
        EXPECT_EQ(ours, out[k]) << "text: " << t;
        k++;
    }
    for (const IPaddr& a : addrs) {
        std::string ours = text(a);
        EXPECT_EQ(ours, out[k]) << "address written as " << ours;
        // And our text reads back as the same address.
        const char* end = nullptr;
        IPaddr back = ip_address_from_text(ours.c_str(), &end);
        EXPECT_TRUE(back == a) << ours;
        EXPECT_EQ(*end, 0) << ours;
        k++;
    }
}

TEST(Punycode, Rfc3492Samples)
{
    for (const PunycodeSample& s : punycode_samples) {
        std::vector<uint32> cps(s.in.begin(), s.in.end());
        char out[257];
        // The capacity passed is one less than the array, which leaves room for the terminator
        // that the comparison below relies on.
        int n = punycode_encode(cps.data(), (int)cps.size(), out, 256);
        // A refusal ends the test here, before the output is read.
        ASSERT_GE(n, 0) << s.out;
        EXPECT_EQ(n, (int)strlen(s.out));
        EXPECT_EQ(strcasecmp(out, s.out), 0) << out << " vs " << s.out;
    }
    // Output that does not fit is refused, not cut.
    std::vector<uint32> cps(punycode_samples[0].in.begin(), punycode_samples[0].in.end());
    char out[16];
    // The first sample needs 22 characters, so a capacity of 15 must give -1. This differs from
    // the address and host name writers, which cut their output to fit.
    EXPECT_EQ(punycode_encode(cps.data(), (int)cps.size(), out, 15), -1);
}

// Runs the samples through the whole host name conversion, with ".example" added to show that an
// ASCII label beside them passes unchanged.
TEST(Idna, Rfc3492SamplesAsLabels)
{
    // Samples with nothing to fold or remove become "xn--" and their
    // Punycode (the RFC's case annotation aside).
    int used = 0;
    for (const PunycodeSample& s : punycode_samples) {
        bool upper = false, ascii = true;
        for (char16_t c : s.in) {
            upper = upper || (c >= 'A' && c <= 'Z');
            ascii = ascii && c < 0x80;
        }
        // Capital letters would be folded before encoding and give other Punycode than the table,
        // and a pure ASCII label gets no "xn--" at all, so neither kind can be compared.
        if (upper || ascii) continue;
        std::vector<uint16> units(s.in.begin(), s.in.end());
        char utf8[512];
        utf16n_to_utf8(units.data(), (int)units.size(), utf8, sizeof(utf8));
        std::string host = std::string(utf8) + ".example";
        char out[512];
        idna_to_ascii(host.c_str(), out, sizeof(out));
        std::string expect = "xn--" + std::string(s.out) + ".example";
        EXPECT_EQ(strcasecmp(out, expect.c_str()), 0) << out << " vs " << expect;
        used++;
    }
    // Guards the filter above: 8 of the 19 samples drop out, and a change that skipped more would
    // otherwise pass unnoticed.
    EXPECT_EQ(used, 11);
}

TEST(Idna, HostNames)
{
    // In "xn--bcher-kva" the ASCII letters come first, then a hyphen, then the code for the place
    // and value of the ü. Some literals are split after a hex escape because the letter that
    // follows, such as the c of "cher", would be taken as another hex digit.
    struct Case {
        const char* host;
        const char* ascii;
    } cases[] = {
        { "bücher.example", "xn--bcher-kva.example" },
        { "BÜCHER.Example", "xn--bcher-kva.example" },   // every label folded once any byte is non-ASCII
        { "Example.COM", "Example.COM" },                 // pure ASCII is left alone
        { "b\xc2\xad\xc3\xbc" "cher.example", "xn--bcher-kva.example" },                 // soft hyphen removed
        { "b\xc2\xad\xcd\x8f\xc3\xbc" "cher.example", "xn--bcher-kva.example" },         // two removed in a row
        { "straße.de", "strasse.de" },                     // folds to ASCII: no xn--
        { "ПРИМЕР.рф", "xn--e1afmkfd.xn--p1ai" },
        { "..bücher", "xn--bcher-kva" },                   // leading empty labels vanish
        { "a..bücher.", "a..xn--bcher-kva." },             // inner and trailing ones stay
        { "\xef\xbb\xbf" "a.ü", "a.xn--tda" },             // BOM removed
        { "München-Ost.de", "xn--mnchen-ost-9db.de" },
    };
    for (const Case& c : cases) {
        char out[256];
        int n = idna_to_ascii(c.host, out, sizeof(out));
        EXPECT_STREQ(out, c.ascii) << c.host;
        EXPECT_EQ(n, (int)strlen(c.ascii)) << c.host;
    }

    char small[10];
    // Nine characters and the terminator fill the buffer: the name is cut, and the length of the
    // cut text is returned.
    EXPECT_EQ(idna_to_ascii("bücher.example", small, sizeof(small)), 9);
    EXPECT_STREQ(small, "xn--bcher");
    // A null host gives an empty string and 0, and the buffer is still written.
    EXPECT_EQ(idna_to_ascii(nullptr, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");
}

TEST(Idna, AgreesWithPythonCodec)
{
    // Python's own IDNA codec maps with table B.2 and normalises, so only
    // names where that makes no difference are compared.
    std::vector<std::string> names = {
        "bücher.example", "ÄÖÜ.de", "παράδειγμα.δοκιμή", "пример.испытание", "例え.テスト", "مثال.إختبار",
        "उदाहरण.परीक्षा", "실례.테스트", "שלום.example", "ÉCOLE.fr", "façade.café", "ñandú.com.ar",
    };
    // Like the address script, this one may not contain a single quote. A name the codec refuses
    // raises an exception, so the test is then skipped rather than failed.
    const char* script =
        "import sys\n"
        "for line in sys.stdin:\n"
        "    print(line.rstrip(\"\\n\").encode(\"idna\").decode(\"ascii\"))\n";
    std::vector<std::string> out;
    if (!run_python(script, names, &out)) GTEST_SKIP() << "python3 is not available";
    for (size_t i = 0; i < names.size(); i++) {
        char buf[512];
        idna_to_ascii(names[i].c_str(), buf, sizeof(buf));
        EXPECT_EQ(std::string(buf), out[i]) << names[i];
    }
}

// Guards the limits on a single label in two ways: by input that is too long, and by input that is
// short enough but grows when folded.
TEST(Idna, LongLabelsStayBounded)
{
    // A label past 255 bytes ends the conversion after its first 255 bytes.
    std::string longLabel;
    for (int i = 0; i < 200; i++) longLabel += "ü";   // 400 bytes
    std::string host = longLabel + ".example";
    std::vector<char> out(host.size() + 1024);
    int n = idna_to_ascii(host.c_str(), out.data(), (int)out.size());
    EXPECT_GT(n, 0);
    // The conversion stops within the long label, so the rest of the name must be absent, while
    // the part that was read is still encoded as a label.
    EXPECT_EQ(std::string(out.data()).find(".example"), std::string::npos);
    EXPECT_EQ(std::string(out.data()).compare(0, 4, "xn--"), 0);

    // Characters folding to three units cannot grow a label past its bound.
    std::string expand;
    // Each character takes two bytes, so the input is only 170 bytes and passes the 255-byte
    // limit, yet folding makes 85 * 3 = 255 units of it.
    for (int i = 0; i < 85; i++) expand += "ΐ";   // U+0390 folds to three units
    n = idna_to_ascii(expand.c_str(), out.data(), (int)out.size());
    EXPECT_GT(n, 0);
    EXPECT_LT(n, (int)out.size());
}
