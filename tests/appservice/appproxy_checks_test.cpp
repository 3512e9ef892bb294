// The checks that keep outside text from leaving the cache directory or
// reaching a request line, the content-type tables and the state document.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "appservice/appproxy/appproxy.h"

namespace {

// Holds the proxy's text checks to tables of inputs and the exact answers expected for them,
// calling the functions directly, without a server or fixture. Origin hosts take three steps:
// CheckOriginHost splits and checks a path segment, CanonicalHost brings a host to one spelling,
// and OriginMatches compares host and port with the configured PBX. The redirect test uses
// OriginMatches as its callback, so a change there can show in both tests. The others cover cache
// keys and names, content types, the state document, a built-in image and the chunk decoder.
TEST(AppProxyChecks, OriginHosts)
{
    // The segment is percent-decoded before it is judged: %5b::1%5d:81 yields host [::1] and port
    // 81, while a%2fb turns into a name with a slash and is refused. A bare fe80::1 is taken
    // whole, without a port, and gets brackets. After a colon the port must lie from 1 to 65535,
    // so host:, host:0 and host:65536 fail.
    struct Case {
        const char* segment;
        bool ok;
        const char* host;
        const char* port;
        bool literal;
    } cases[] = {
        { "127.0.0.1:8080", true, "127.0.0.1", "8080", true },
        { "pbx.example.com", true, "pbx.example.com", "", false },
        { "pbx.example.com:443", true, "pbx.example.com", "443", false },
        { "[::1]", true, "[::1]", "", true },
        { "[::1]:8443", true, "[::1]", "8443", true },
        { "%5b::1%5d:81", true, "[::1]", "81", true },
        { "fe80::1", true, "[fe80::1]", "", true },
        { "a%0d%0aX:1", false, "", "", false },
        { "a%0aX", false, "", "", false },
        { "a b", false, "", "", false },
        { "..", false, "", "", false },
        { "host:0", false, "", "", false },
        { "host:65536", false, "", "", false },
        { "host:99999999", false, "", "", false },
        { "host:", false, "", "", false },
        { "a%2fb", false, "", "", false },
        { "%zz", false, "", "", false },
        { "%4", false, "", "", false },
        { "", false, "", "", false },
        { "[::1", false, "", "", false },
        { "[::1]x", false, "", "", false },
        { "user@host", false, "", "", false },
    };
    for (const Case& c : cases) {
        std::string host, port;
        bool literal = false;
        bool ok = appproxy::CheckOriginHost(c.segment, &host, &port, &literal);
        EXPECT_EQ(c.ok, ok) << c.segment;
        // The outputs are compared just for accepted segments; for a refused one the test demands
        // nothing of host, port and literal.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(c.host, host) << c.segment;
        EXPECT_EQ(c.port, port) << c.segment;
        EXPECT_EQ(c.literal, literal) << c.segment;
    }
}

TEST(AppProxyChecks, Keys)
{
    const std::string p = "appproxy/ext/";
    // Dot segments are refused in plain form and as %2e in either letter case, but three dots are
    // an ordinary name. The key must open with the prefix itself, without a slash before it. The
    // long key has 13 + 2 + 2000 = 2015 characters, which is over the limit. The literal with \x01
    // is split because the escape would otherwise take the b as another hex digit.
    struct Case {
        std::string key;
        bool ok;
    } cases[] = {
        { p + "h:1/app/123/index.htm", true },
        { p + "h/a/x.json", true },
        { p + "h/../x", false },
        { p + "h/a/./x", false },
        { p + "h/a/%2e%2E/x", false },
        { p + "h/a/%2e/x", false },
        { p + "h//x", false },
        { p + "h/a\\b", false },
        { p + "h/a\x01" "b", false },
        { p + "h/a%2fb", false },
        { p + "h/a%00b", false },
        { "/" + p + "h/x", false },
        { "other/ext/h/x", false },
        { p + "h/" + std::string(2000, 'a'), false },
        { p + "h/...", true },
    };
    for (const Case& c : cases) EXPECT_EQ(c.ok, appproxy::CheckKey(c.key, p)) << c.key;
}

// The name must be a single path segment, so a slash is refused even when encoded. A leading dot
// is refused too, although a key may have a segment of three dots. Other escapes pass, as %41
// does.
TEST(AppProxyChecks, VariantNames)
{
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        { "42", true }, { "a.b-c_d~e%41+f", true }, { ".hidden", false }, { "..", false },
        { "../../x", false }, { "a/b", false }, { "a%2fb", false }, { "%2e%2e", false },
        { "", false }, { "a b", false },
    };
    for (const Case& c : cases) EXPECT_EQ(c.ok, appproxy::CheckVariantName(c.name)) << c.name;
}

TEST(AppProxyChecks, ContentTypes)
{
    EXPECT_STREQ("htm", appproxy::ExtensionOfType("text/html; charset=utf-8"));
    EXPECT_STREQ("png", appproxy::ExtensionOfType("IMAGE/PNG"));
    EXPECT_STREQ("json", appproxy::ExtensionOfType("application/json"));
    EXPECT_STREQ("txt", appproxy::ExtensionOfType("application/x-unknown"));
    EXPECT_STREQ("txt", appproxy::ExtensionOfType(nullptr));
    EXPECT_STREQ("text/plain", appproxy::TypeOfName("README"));
    EXPECT_STREQ("text/javascript", appproxy::TypeOfName("a.MJS"));
    EXPECT_STREQ("image/jpeg", appproxy::TypeOfName("x.y.jfif"));
    EXPECT_STREQ("application/vnd.ms-excel", appproxy::TypeOfName("t.xlsx"));
}

TEST(AppProxyChecks, StateRoundTripAndLimits)
{
    std::set<std::string> m = { "appproxy/ext/h/app/1/index.htm" }, r = { "appproxy/ext/h/img/2/a.png" },
                          c = { "appproxy/ext/h/a/\"q\".json" };
    // Starts at 9 so that the zero below proves ComposeState sets it even when nothing is left
    // out.
    unsigned dropped = 9;
    std::string doc = appproxy::ComposeState(m, r, c, &dropped);
    EXPECT_EQ(0u, dropped);
    std::set<std::string> m2, r2, c2;
    ASSERT_TRUE(appproxy::ParseState(doc.data(), doc.size(), &m2, &r2, &c2)) << doc;
    EXPECT_EQ(m, m2);
    EXPECT_EQ(r, r2);
    EXPECT_EQ(c, c2);

    // More than fits: the entries that fit are written, the rest counted.
    std::set<std::string> many;
    // The keys alone come to 128890 characters, 22 fixed ones in each plus 18890 digits, more than
    // twice the 60000 allowed.
    for (int i = 0; i < 5000; i++) many.insert("appproxy/ext/h/a/" + std::to_string(i) + ".json");
    doc = appproxy::ComposeState(many, {}, {}, &dropped);
    EXPECT_LE(doc.size(), 60000u);
    EXPECT_GT(dropped, 0u);
    std::set<std::string> back;
    // The limit must fall between entries, not within one: the shortened document still parses,
    // and the entries read back plus those dropped make 5000 again.
    ASSERT_TRUE(appproxy::ParseState(doc.data(), doc.size(), &back, &r2, &c2));
    EXPECT_EQ(many.size(), back.size() + dropped);

    // Valid JSON, but an array where an object is needed. The text after it is an object cut off
    // behind its first name.
    EXPECT_FALSE(appproxy::ParseState("[1,2]", 5, &m2, &r2, &c2));
    EXPECT_FALSE(appproxy::ParseState("{\"manifests\":", 13, &m2, &r2, &c2));
}

// A configured PBX text against the host and port of a request.
TEST(AppProxyChecks, OriginMatchesTheConfiguredPbx)
{
    struct Case {
        const char* configured;
        const char* host;
        const char* port;
        bool match;
    } cases[] = {
        { "pbx.example.com", "pbx.example.com", "", true },
        { "pbx.example.com", "PBX.Example.com", "", true },
        { "pbx.example.com", "pbx.example.com", "443", true },
        { "pbx.example.com", "pbx.example.com", "80", true },
        { "pbx.example.com", "pbx.example.com", "8443", false },
        { "pbx.example.com:8443", "pbx.example.com", "8443", true },
        { "pbx.example.com:8443", "pbx.example.com", "", false },
        { "pbx.example.com/PBX0?x=1", "pbx.example.com", "", true },
        { "pbx.example.com#frag", "pbx.example.com", "", true },
        { "wss://pbx.example.com:4443/PBX0/APPS/websocket", "pbx.example.com", "4443", true },
        { "ws://pbx", "pbx", "", true },
        { "pbx.example.com", "evil.example.com", "", false },
        { "pbx.example.com", "pbx.example.com.evil.com", "", false },
        { "example.com", "pbx.example.com", "", false },
        { "pbx.example.com.", "pbx.example.com", "", true },
        { "pbx.example.com", "PBX.EXAMPLE.COM.", "443", true },
        { "pbx.example.com:08443", "pbx.example.com", "8443", true },
        { "127.0.0.2", "0x7f.0.0.2", "", true },
        { "127.0.0.2", "2130706434", "", true },
        { "127.0.0.2", "127.2", "", true },
        { "127.0.0.2", "0177.0.0.02", "", true },
        { "127.0.0.2", "[::ffff:127.0.0.2]", "", true },
        { "127.0.0.2", "[::FFFF:7F00:2]", "80", true },
        { "2130706434", "127.0.0.2", "", true },
        { "[::ffff:127.0.0.2]:8443", "127.2", "8443", true },
        { "[0:0::1]", "[::1]", "", true },
        { "127.0.0.2", "127.0.0.3", "", false },
        { "127.0.0.2", "0x7f.0.0.3", "", false },
        { "127.0.0.2", "[::127.0.0.2]", "", false },
        { "127.0.0.2", "127.0.0.2.", "", true },
        // ends like a number but is no address: matches nothing
        { "127.0.0.256", "127.0.0.256", "", false },
        { "1.2.3.4.5", "1.2.3.4.5", "", false },
        { "0x7g.0.0.1", "0x7g.0.0.1", "", false },
        { "[::1]:8443", "[::1]", "8443", true },
        { "127.0.0.1", "127.0.0.2", "", false },
        { "", "pbx", "", false },
        { "a b", "a b", "", false },
        { "/pbx.example.com", "pbx.example.com", "", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.match, appproxy::OriginMatches(c.configured, c.host, c.port))
            << c.configured << " " << c.host << ":" << c.port;
}

// One host in the form every comparison of origins uses, whatever
// spelling a browser takes for it.
TEST(AppProxyChecks, CanonicalHosts)
{
    struct Case {
        const char* host;
        const char* canonical;
    } cases[] = {
        { "pbx.example.com", "pbx.example.com" },
        { "PBX.Example.COM.", "pbx.example.com" },
        { "127.0.0.2", "127.0.0.2" },
        { "127.0.0.2.", "127.0.0.2" },
        { "2130706434", "127.0.0.2" },
        { "127.2", "127.0.0.2" },
        { "127.0.2", "127.0.0.2" },
        { "0x7f.0.0.2", "127.0.0.2" },
        { "0X7F.0x0.0.0x2", "127.0.0.2" },
        { "0x7f000002", "127.0.0.2" },
        { "0177.0.0.02", "127.0.0.2" },
        { "017700000002", "127.0.0.2" },
        { "0x", "0.0.0.0" },
        { "1.0x", "1.0.0.0" },
        { "4294967295", "255.255.255.255" },
        { "[::ffff:127.0.0.2]", "127.0.0.2" },
        { "[::FFFF:7f00:2]", "127.0.0.2" },
        { "[0:0:0:0:0:0:0:1]", "[::1]" },
        { "[FE80:0::1]", "[fe80::1]" },
        { "[::127.0.0.2]", "[::7f00:2]" },
        { "[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]" },
        { "[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]" },
        { "[1:0:2:3:4:5:6:7]", "[1:0:2:3:4:5:6:7]" },
        { "[::]", "[::]" },
        { "[1::]", "[1::]" },
        // no address, though they end like one: refused
        { "4294967296", "" },
        { "127.0.0.256", "" },
        { "256.0.0.1", "" },
        { "1.2.3.4.5", "" },
        { "09.0.0.1", "" },
        { "0x1g", "0x1g" },
        { "99999999999999999999999", "" },
        { "[1::2::3]", "" },
        { "[::1", "" },
        { "", "" },
        // names that merely hold digits
        { "1.2.3.a", "1.2.3.a" },
        { "pbx1", "pbx1" },
    };
    // Bracketed addresses come out in lower case with the longest run of zero groups shortened,
    // the first on a tie; a single zero group stays. [1:0:0:2:0:0:0:3] has runs of two and three,
    // so the second is shortened.
    for (const Case& c : cases) EXPECT_EQ(c.canonical, appproxy::CanonicalHost(c.host)) << c.host;
}

// A Location that names a host: the person's PBX (in any spelling) and the
// local server itself lead back into the proxy, every other host leaves
// it, as an absolute address of that host; paths on the page's own origin
// stay as they are.
TEST(AppProxyChecks, LocationsLeadIntoTheProxyOnlyForThePbx)
{
    // Holds no scheme: a Location that names one gets it put in front, and one that starts with
    // two slashes stays without.
    const std::string local = "//localhost:10008/appproxy/ext/";
    // Neither configured host has a port, so //pbx:443 leads into the proxy and //pbx:8443 leaves
    // it.
    auto pbx = [](const std::string& host, const std::string& port) {
        return appproxy::OriginMatches("pbx", host, port) || appproxy::OriginMatches("127.0.0.2", host, port);
    };
    struct Case {
        const char* value;
        // Turns https into http and wss into ws for addresses that lead into the proxy, keeping
        // the letter case, so HTTPS becomes HTTP. Addresses that leave keep the scheme they name.
        bool downgrade;   // plain local side, TLS origins
        // A scheme without slashes is relative if it is the page's own: http:evil.example/x stays
        // unchanged on a plain page, but on a TLS page it names a host and leaves the proxy.
        bool localTls;    // the page came over TLS
        // Settles the scheme of an address that leaves without naming one: //evil.example/x
        // becomes https when the PBX is reached over TLS, http when it is not.
        bool originTls;   // the PBX is reached over TLS
        std::string rewritten;
    } cases[] = {
        { "http://pbx/x", false, false, false, "http:" + local + "pbx/x" },
        { "HTTPS://pbx/x?a=1", true, false, true, "HTTP:" + local + "pbx/x?a=1" },
        { "https://pbx/x", false, true, true, "https:" + local + "pbx/x" },
        { "wss://pbx/ws", true, false, true, "ws:" + local + "pbx/ws" },
        { "//pbx/x", false, false, true, local + "pbx/x" },
        { "\\\\PBX./x", false, false, false, local + "PBX./x" },
        { "/\\pbx:443/x", false, false, false, local + "pbx:443/x" },
        { "https:pbx/x", true, false, true, "http:" + local + "pbx/x" },
        { "http://pbx\\@evil.example/x", false, false, false, "http:" + local + "pbx\\@evil.example/x" },
        { "http://0x7f.0.0.2/x", false, false, false, "http:" + local + "0x7f.0.0.2/x" },
        { "//2130706434/x", false, false, false, local + "2130706434/x" },
        { "//127.2/x", false, false, false, local + "127.2/x" },
        { "//[::ffff:127.0.0.2]/x", false, false, false, local + "[::ffff:127.0.0.2]/x" },
        // the local server itself: the proxy refuses it
        { "http://localhost:10008/client/x", false, false, false, "http:" + local + "localhost:10008/client/x" },
        { "//LOCALHOST.:10008/x", false, false, false, local + "LOCALHOST.:10008/x" },
        // already inside the proxy
        { "//localhost:10008/appproxy/ext/pbx/x", false, false, false, local + "pbx/x" },
        { "http://localhost:10008/appproxy/ext/evil.example/x", false, false, false,
          "http:" + local + "evil.example/x" },
        // other hosts leave
        { "//evil.example/x", false, false, false, "http://evil.example/x" },
        { "//evil.example/x", true, false, true, "https://evil.example/x" },
        { "//evil.example:8443", false, false, false, "http://evil.example:8443" },
        { "\\\\evil.example/x", false, false, false, "http://evil.example/x" },
        { "/\\evil.example/x", false, false, false, "http://evil.example/x" },
        { "\\/evil.example/x", false, false, false, "http://evil.example/x" },
        { "///evil.example/x", false, false, false, "http://evil.example/x" },
        { " //evil.example/x ", false, false, false, "http://evil.example/x" },
        { "\x01//evil.example/x", false, false, false, "http://evil.example/x" },
        { "/\t/evil.example/x", false, false, false, "http://evil.example/x" },
        { "https://evil.example/x?next=//pbx/", true, false, true, "https://evil.example/x?next=//pbx/" },
        { "https:evil.example/x", false, false, true, "https://evil.example/x" },
        { "https:evil.example/x", true, false, true, "https://evil.example/x" },
        { "http:evil.example/x", false, true, true, "http://evil.example/x" },
        { "http:\\\\evil.example/x", false, false, false, "http://evil.example/x" },
        { "http:/\\evil.example/x", false, false, false, "http://evil.example/x" },
        { "ws:evil.example/x", false, false, false, "ws://evil.example/x" },
        { "//[::1]:8080/x", false, false, false, "http://[::1]:8080/x" },
        { "//user@evil.example/x", false, false, false, "http://user@evil.example/x" },
        { "//pbx@evil.example/x", false, false, false, "http://pbx@evil.example/x" },
        { "//pbx.evil.example/x", false, false, false, "http://pbx.evil.example/x" },
        { "//pbx:8443/x", false, false, false, "http://pbx:8443/x" },
        { "//127.0.0.3/x", false, false, false, "http://127.0.0.3/x" },
        { "//0x7f.0.0.3/x", false, false, false, "http://0x7f.0.0.3/x" },
        { "//evil.example%40pbx/x", false, false, false, "http://evil.example%40pbx/x" },
        { "//localhost:10009/x", false, false, false, "http://localhost:10009/x" },
        // on the page's own origin: unchanged
        { "http:evil.example/x", false, false, false, "http:evil.example/x" },
        { "http:/x", false, false, false, "http:/x" },
        { "https:/x", false, true, true, "https:/x" },
        { "/x/y", false, false, false, "/x/y" },
        { "x/y", false, false, false, "x/y" },
        { "./123/index.htm?x=1", false, false, false, "./123/index.htm?x=1" },
        { "?a=1", false, false, false, "?a=1" },
        { "#top", false, false, false, "#top" },
        { "/", false, false, false, "/" },
        { "", false, false, false, "" },
        // not followed by a browser: unchanged
        { "mailto:a@b.example", false, false, false, "mailto:a@b.example" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        EXPECT_EQ(c.rewritten, appproxy::RewriteLocation(c.value, "localhost:10008", "appproxy/ext/", c.downgrade,
                                                         c.localTls, c.originTls, pbx));
    }
}

TEST(AppProxyChecks, TransparentPngIsAPng)
{
    unsigned n = 0;
    const unsigned char* png = appproxy::TransparentPng(&n);
    // The signature takes 8 bytes and the IHDR chunk 25, so more than 33 means that something
    // follows them. The assertion also ends the test before the reads below if the data is too
    // short.
    ASSERT_GT(n, 33u);
    EXPECT_EQ(0, memcmp(png, "\x89PNG\r\n\x1a\n", 8));
    // IHDR: 100 x 100, 8-bit RGBA.
    EXPECT_EQ(0, memcmp(png + 16, "\0\0\0\x64\0\0\0\x64\x08\x06", 10));
}

// The body of a chunked message, in one piece and a byte at a time: the data
// handed on, where the body ended, and a body whose end cannot be told
// refused. Right behind a chunk's data comes its CR LF and nothing else:
// text there is not the chunk's end, or a body would end where another
// reader of the same bytes does not.
TEST(AppProxyChecks, ChunkDecoderEndsTheBodyOnlyWhereItEnds)
{
    using appproxy::ChunkDecoder;
    const std::string next = "GET / HTTP/1.1\r\n";
    struct Case {
        const char* what;
        // Decides whether a bare line feed may stand for CR LF after a chunk's data: refused when
        // strict, accepted otherwise. Other text in that place is refused in both modes.
        bool strict;
        std::string body;
        // BAD_SIZE covers more than an unreadable size: with size 2 and the text abc, the decoder
        // takes ab and refuses c, because the line end is due there.
        ChunkDecoder::Result result;
        std::string data;   // handed on, when the body ended
    } cases[] = {
        { "two chunks, then the next request", true, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" + next,
          ChunkDecoder::DONE, "abcde" },
        { "an extension and a trailer", true, "3;x=1\r\nabc\r\n0\r\nT: 1\r\n\r\n" + next, ChunkDecoder::DONE,
          "abc" },
        { "text after a chunk's data", true, "3\r\nabcX\r\n0\r\n\r\n" + next, ChunkDecoder::BAD_SIZE, "" },
        { "text after a chunk's data, answers", false, "3\r\nabcX\r\n0\r\n\r\n" + next, ChunkDecoder::BAD_SIZE,
          "" },
        { "a chunk longer than its size", false, "2\r\nabc\r\n0\r\n\r\n" + next, ChunkDecoder::BAD_SIZE, "" },
        { "a blank after a chunk's data", false, "3\r\nabc \r\n0\r\n\r\n" + next, ChunkDecoder::BAD_SIZE, "" },
        { "the last chunk's size after a chunk's data", false, "3\r\nabc0\r\n\r\n" + next,
          ChunkDecoder::BAD_SIZE, "" },
        { "a bare line feed after a chunk's data", true, "3\r\nabc\n0\r\n\r\n" + next, ChunkDecoder::BAD_SIZE,
          "" },
        { "a bare line feed after a chunk's data, answers", false, "3\r\nabc\n0\r\n\r\n" + next,
          ChunkDecoder::DONE, "abc" },
        { "a size that is no number", false, "zz\r\nabc\r\n0\r\n\r\n", ChunkDecoder::BAD_SIZE, "" },
    };
    for (const Case& c : cases) {
        // Step 0 feeds the whole rest at once. Step 1 checks that the decoder keeps its place
        // between calls, even in the middle of a size line or a CR LF.
        for (size_t step : { size_t(0), size_t(1) }) {
            SCOPED_TRACE(std::string(c.what) + (step ? ", a byte at a time" : ", in one piece"));
            ChunkDecoder decoder(c.strict);
            std::string data;
            ChunkDecoder::Result r = ChunkDecoder::MORE;
            size_t at = 0;
            while (r == ChunkDecoder::MORE && at < c.body.size()) {
                const size_t n = step ? step : c.body.size() - at;
                size_t used = 0;
                r = decoder.Feed(c.body.data() + at, n, [&](const char* p, size_t k) { data.append(p, k); }, &used);
                // Feed may take less than it was given, as it stops at the body's end. While it
                // returns MORE it has to take at least one byte, or this loop would not end.
                at += used;
            }
            EXPECT_EQ(r, c.result);
            // Data handed on before a refusal is not compared, since the good part of a chunk may
            // have been passed on before the bad byte came.
            if (c.result != ChunkDecoder::DONE) continue;
            EXPECT_EQ(data, c.data);
            // In the first case the body is 20 bytes long, so at must be 20 here and what is left
            // must be the next request, untouched.
            EXPECT_EQ(c.body.substr(at), next) << "the body ended elsewhere";
        }
    }
}

}  // namespace
