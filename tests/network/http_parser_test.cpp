/*
 * Feeds literal messages to the HTTP header parser and the chunk size reader and compares the
 * outcome with tables of expected results. Feed hands a message over in pieces, and ParseAllWays
 * repeats that in several piece sizes and demands the same outcome, so most tests cover split
 * delivery without saying so. The parser passed in keeps the state of the delivery in one piece,
 * and the tests then read its members. Tests of pipelining, chunked bodies and chunk size lines
 * call ParseData directly, because there the caller must move its own offset past each header,
 * size line and body. Several tests reuse one parser on purpose, to show that nothing of the last
 * message leaks into the next.
 */
#include "network/http_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/runtime/loop_helpers.h"

using namespace HTTPLib;

namespace {

// What one delivery of a message came to. The result is the parser's parseResult when feeding
// stopped, which is HTTP_PARSE_MORE_DATA if the bytes ran out before the parser decided.
struct Outcome {
    int result;
    size_t consumed;  // through the end of the header block when complete
};

// Feeds msg in pieces of `step` bytes the way a connection does: whatever the
// parser did not consume is offered again together with the next piece.
Outcome Feed(HTTPParser& p, const std::string& msg, size_t step, UHTTPParser* user = nullptr)
{
    size_t offered = 0;  // bytes of msg handed over so far
    size_t start = 0;    // first byte not consumed yet
    for (;;) {
        // Only the end of the window moves by step; its start moves by what was consumed, so a
        // call can get more than step bytes. With step 7 and 10 bytes, if the first call consumes
        // none of its 7, the second gets all 10 from the beginning.
        offered = std::min(msg.size(), offered + step);
        size_t c = p.ParseData(msg.data() + start, offered - start, user);
        // The count of the deciding call must be added here, since start has not moved past it
        // yet. Without it, consumed would miss the part of the header taken last.
        if (p.parseResult != HTTP_PARSE_MORE_DATA) return { p.parseResult, start + c };
        start += c;
        // Once all bytes were offered, another round would hand the same rest to a parser that
        // waits for more, and the loop would not end.
        if (offered == msg.size()) return { p.parseResult, start };
    }
}

// Every way of delivering a message must give the same outcome.
Outcome ParseAllWays(HTTPParser& p, const std::string& msg)
{
    // The caller's parser sees the message in one piece only; the split deliveries go to fresh
    // parsers. Whatever a test reads from p afterwards therefore comes from this call. An empty
    // message is fed with step 1 and still reaches ParseData once, with no bytes.
    Outcome whole = Feed(p, msg, msg.size() ? msg.size() : 1);
    for (size_t step : { size_t(1), size_t(2), size_t(7) }) {
        HTTPParser q;
        Outcome o = Feed(q, msg, step);
        EXPECT_EQ(o.result, whole.result) << "step " << step << " of " << msg;
        // Members are compared for complete messages only. For a refused one just the result has
        // to agree, so the parser may notice the fault after a different number of bytes depending
        // on how they arrive.
        if (whole.result == HTTP_PARSE_COMPLETE) {
            EXPECT_EQ(o.consumed, whole.consumed) << "step " << step;
            EXPECT_EQ(q.method, p.method);
            EXPECT_EQ(q.version, p.version);
            EXPECT_EQ(q.copySize, p.copySize);
        }
    }
    return whole;
}

// Returns the parser's copy of all its fields as a string. The length comes from size and not from
// a terminator, because the copy holds NUL bytes between its parts. The buffer belongs to the
// caller and is released with free, and it may be null when there are no fields, in which case
// size has to be 0.
std::string Copy(const HTTPParser& p)
{
    char* buf;
    uint64_t size;
    p.CopyFieldsToNewBuffer(&buf, &size);
    std::string s(buf ? buf : "", size);
    free(buf);
    return s;
}

// The smallest complete request: no query and no fields leave null pointers, not empty strings or
// lists, and code that reads them has to allow for that.
TEST(HTTPParserRequest, SimpleGet)
{
    HTTPParser p;
    std::string msg = "GET / HTTP/1.1\r\n\r\nBODY";
    Outcome o = ParseAllWays(p, msg);
    EXPECT_EQ(o.result, HTTP_PARSE_COMPLETE);
    EXPECT_EQ(o.consumed, msg.size() - 4);  // the body is left to the caller
    EXPECT_EQ(p.state, HTTP_PARSER_HEADER_COMPLETE);
    EXPECT_EQ(p.method, HTTP_METHOD_GET);
    EXPECT_STREQ(p.target, "/");
    EXPECT_EQ(p.query, nullptr);
    // A version is the major number times 256 plus the minor one, so HTTP/1.1 is 1 * 256 + 1 = 257
    // and HTTP/1.0 is 256.
    EXPECT_EQ(p.version, 257u);
    EXPECT_EQ(p.fields, nullptr);
    EXPECT_EQ(Copy(p), "");
}

// Puts each field the parser interprets itself into one request and checks the member it fills
// beside the raw value that FindField gives. The mixed case and the extra blanks in the message
// are part of the test: "GZIP" and "WebSocket" must be recognised, and the blanks before the 5
// skipped.
TEST(HTTPParserRequest, FieldsAndInterpretation)
{
    HTTPParser p;
    std::string msg =
        "POST /upload/file.txt?x=1&y=2 HTTP/1.0\r\n"
        "Host: example.com:8080\r\n"
        "Accept: a\r\n"
        "Content-Length:   5\r\n"
        "accept: b\r\n"
        "Connection: Keep-Alive, Upgrade\r\n"
        "Upgrade: WebSocket\r\n"
        "Cookie: session=1\r\n"
        "Content-Type: text/plain\r\n"
        "Origin: http://localhost\r\n"
        "Accept-Encoding: deflate, GZIP\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: chat\r\n"
        "If-None-Match: \"abc\"\r\n"
        "Name-Of-A-Value: value with trailing blank \r\n"
        "\r\n"
        "hello";
    Outcome o = ParseAllWays(p, msg);
    ASSERT_EQ(o.result, HTTP_PARSE_COMPLETE);
    EXPECT_EQ(msg.substr(o.consumed), "hello");
    EXPECT_EQ(p.method, HTTP_METHOD_POST);
    // The target keeps its query, while query holds just the part behind the '?', so the two
    // overlap in content.
    EXPECT_STREQ(p.target, "/upload/file.txt?x=1&y=2");
    EXPECT_STREQ(p.query, "x=1&y=2");
    EXPECT_EQ(p.version, 256u);
    EXPECT_STREQ(p.host, "example.com:8080");
    EXPECT_EQ(p.contentLength, 5u);
    EXPECT_EQ(p.connectionOptions, HTTP_CONNECTION_KEEP_ALIVE | HTTP_CONNECTION_UPGRADE);
    EXPECT_TRUE(p.upgradeToWebsocket);
    EXPECT_STREQ(p.cookie, "session=1");
    EXPECT_STREQ(p.contentType, "text/plain");
    EXPECT_STREQ(p.origin, "http://localhost");
    EXPECT_TRUE(p.acceptsGzip);
    EXPECT_STREQ(p.websocketKey, "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(p.websocketVersion, 13);
    EXPECT_STREQ(p.websocketProtocol, "chat");
    // The interpreted member has lost the quotes of the entity tag, while the stored field further
    // down still has them. Code that compares tags must know which of the two it holds.
    EXPECT_STREQ(p.ifNoneMatch, "abc");
    EXPECT_FALSE(p.IsChunkedTransfer());

    // One record per name ignoring case, under the name as first received;
    // the end of a value is kept as sent.
    HTTPParser::HTTPFieldList* accept = p.FindField("ACCEPT");
    ASSERT_NE(accept, nullptr);
    EXPECT_STREQ(accept->name, "Accept");
    ASSERT_EQ(accept->count, 2u);
    EXPECT_STREQ(accept->values[0], "a");
    EXPECT_STREQ(accept->values[1], "b");
    HTTPParser::HTTPFieldList* blank = p.FindField("name-of-a-value");
    ASSERT_NE(blank, nullptr);
    EXPECT_STREQ(blank->values[0], "value with trailing blank ");
    EXPECT_STREQ(p.FindField("if-none-match")->values[0], "\"abc\"");
    EXPECT_EQ(p.FindField("Accept-Language"), nullptr);

}

// Pins the byte layout of the copy, which a reader walks as name, NUL, value, NUL. A field without
// a value still has its own terminator, so two NULs follow X-Empty and the pairs stay in step.
TEST(HTTPParserRequest, CopyOfAllFields)
{
    HTTPParser p;
    ASSERT_EQ(ParseAllWays(p, "GET / HTTP/1.1\r\nAccept: a\r\nHost: h\r\naccept: b\r\nX-Empty:\r\n\r\n").result,
              HTTP_PARSE_COMPLETE);
    // Newest name first, values joined by ", ", each part NUL-terminated.
    std::string copy = Copy(p);
    // The length is given because the literal holds NULs and would otherwise end at the first. It
    // adds up as 9 bytes for X-Empty, 7 for Host and 12 for Accept with its joined value, 28 in
    // all. The copySize the parser keeps must be that same number, terminators included.
    EXPECT_EQ(copy, std::string("X-Empty\0\0Host\0h\0Accept\0a, b\0", 28));
    EXPECT_EQ(copy.size(), p.copySize);
}

// Takes a single digit on each side of the dot and a major number of at least 1, so 9.9 passes as
// 0x909 while 0.9 and 1.10 fail. The parser does not turn down versions it knows nothing about; a
// caller that cares has to look at version itself.
TEST(HTTPParserRequest, Versions)
{
    struct Case {
        const char* version;
        int result;
        unsigned value;
    };
    const Case cases[] = {
        { "HTTP/1.0", HTTP_PARSE_COMPLETE, 256 }, { "HTTP/1.1", HTTP_PARSE_COMPLETE, 257 },
        { "HTTP/2.0", HTTP_PARSE_COMPLETE, 512 }, { "HTTP/9.9", HTTP_PARSE_COMPLETE, 0x909 },
        { "HTTP/0.9", HTTP_PARSE_BAD_MESSAGE, 0 }, { "HTTP/1.10", HTTP_PARSE_BAD_MESSAGE, 0 },
        { "HTTP/1", HTTP_PARSE_BAD_MESSAGE, 0 }, { "HTTP/1.", HTTP_PARSE_BAD_MESSAGE, 0 },
        { "HTTP1.1", HTTP_PARSE_BAD_MESSAGE, 0 }, { "HTTPS/1.1", HTTP_PARSE_BAD_MESSAGE, 0 },
        { "http/1.1", HTTP_PARSE_BAD_MESSAGE, 0 }, { "HTTP/1,1", HTTP_PARSE_BAD_MESSAGE, 0 },
        { "HTTP/a.1", HTTP_PARSE_BAD_MESSAGE, 0 }, { "", HTTP_PARSE_BAD_MESSAGE, 0 },
    };
    for (const Case& c : cases) {
        HTTPParser p;
        Outcome o = ParseAllWays(p, std::string("GET /x ") + c.version + "\r\n\r\n");
        EXPECT_EQ(o.result, c.result) << c.version;
        if (c.result == HTTP_PARSE_COMPLETE) {
            EXPECT_EQ(p.version, c.value) << c.version;
        }
        else {
            // For refused versions the value column is not compared; what counts is that the
            // parser ends in the failed state.
            EXPECT_EQ(p.state, HTTP_PARSER_FAILED);
        }
    }
}

// Methods are matched by exact case against a known set, so "get" and PATCH are bad messages. One
// blank separates the parts: a second one, or one inside the target, is refused. The method column
// is compared for accepted lines only.
TEST(HTTPParserRequest, MethodsAndTargets)
{
    struct Case {
        const char* line;
        int result;
        int method;
    };
    const Case cases[] = {
        { "GET / HTTP/1.1", HTTP_PARSE_COMPLETE, HTTP_METHOD_GET },
        { "DELETE /a HTTP/1.1", HTTP_PARSE_COMPLETE, HTTP_METHOD_DELETE },
        { "PROPPATCH /a HTTP/1.1", HTTP_PARSE_COMPLETE, HTTP_METHOD_PROPPATCH },
        { "SYSCLIENT /{} HTTP/1.1", HTTP_PARSE_COMPLETE, HTTP_METHOD_SYSCLIENT },
        { "OPTIONS * HTTP/1.1", HTTP_PARSE_COMPLETE, HTTP_METHOD_OPTIONS },
        { "CONNECT www.example.com:443 HTTP/1.1", HTTP_PARSE_COMPLETE, HTTP_METHOD_CONNECT },
        { "GET http://h/x HTTP/1.1", HTTP_PARSE_COMPLETE, HTTP_METHOD_GET },
        { "PATCH /a HTTP/1.1", HTTP_PARSE_BAD_MESSAGE, 0 },
        { "get /a HTTP/1.1", HTTP_PARSE_BAD_MESSAGE, 0 },
        { "GET x HTTP/1.1", HTTP_PARSE_BAD_MESSAGE, 0 },
        { "GET  / HTTP/1.1", HTTP_PARSE_BAD_MESSAGE, 0 },
        { "GET /", HTTP_PARSE_BAD_MESSAGE, 0 },
        { "GET /a b HTTP/1.1", HTTP_PARSE_BAD_MESSAGE, 0 },
        { "GET", HTTP_PARSE_BAD_MESSAGE, 0 },
        { "", HTTP_PARSE_BAD_MESSAGE, 0 },
    };
    for (const Case& c : cases) {
        HTTPParser p;
        Outcome o = ParseAllWays(p, std::string(c.line) + "\r\n\r\n");
        EXPECT_EQ(o.result, c.result) << c.line;
        if (c.result == HTTP_PARSE_COMPLETE) {
            EXPECT_EQ(p.method, c.method) << c.line;
        }
    }
}

TEST(HTTPParserRequest, LengthLimitsOfTheFirstLine)
{
    // The first line holds at most 16000 bytes counting its CR.
    for (size_t total : { size_t(15999), size_t(16000), size_t(16001) }) {
        // The query is sized so that the whole line has exactly total bytes: 6 for "GET /?", 9 for
        // " HTTP/1.1" and 1 for the CR. For 16000 that leaves 15984 times 'q'. Padding the query
        // keeps the separate limit on the path out of play.
        std::string line = "GET /?" + std::string(total - 1 - 6 - 9, 'q') + " HTTP/1.1\r";
        ASSERT_EQ(line.size(), total);
        HTTPParser p;
        Outcome o = Feed(p, line + "\n\r\n", 1000);
        EXPECT_EQ(o.result, total <= 16000 ? HTTP_PARSE_COMPLETE : HTTP_PARSE_BAD_MESSAGE) << total;
    }

    // The target before its '?' stays below 8000 characters; the query does not count.
    for (size_t len : { size_t(7999), size_t(8000) }) {
        std::string target = "/" + std::string(len - 1, 't');
        HTTPParser p;
        // With a path of 8000 characters the first line has 4 + 8000 + 1 + 5000 + 9 + 1 = 13015
        // bytes, below the 16000 of the line limit. The refusal can then come only from the limit
        // on the target before its '?'.
        Outcome o = ParseAllWays(p, "GET " + target + "?" + std::string(5000, 'q') + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(o.result, len < 8000 ? HTTP_PARSE_COMPLETE : HTTP_PARSE_BAD_MESSAGE) << len;
    }
}

// Malformed messages that must end as HTTP_PARSE_BAD_MESSAGE however they are split. The rows with
// a NUL pass their length to std::string, 29 and 19 bytes, because a plain literal would be cut at
// the NUL and test a shorter message. The overflow row is 2^64, one more than the largest length
// that fits.
TEST(HTTPParserRequest, BadMessages)
{
    struct Case {
        const char* why;
        std::string msg;
    };
    const Case cases[] = {
        { "LF without CR after the first line", "GET / HTTP/1.1\nHost: a\r\n\r\n" },
        { "LF without CR after a field line", "GET / HTTP/1.1\r\nHost: a\n\r\n" },
        { "bare LF as the empty line", "GET / HTTP/1.1\r\nHost: a\r\n\n" },
        { "field line without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n" },
        { "field line starting with colon", "GET / HTTP/1.1\r\n: a\r\n\r\n" },
        { "folded continuation line", "GET / HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n" },
        { "Content-Length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n" },
        { "Content-Length empty", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n" },
        { "Content-Length with junk", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n" },
        { "Content-Length negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n" },
        { "Content-Length with sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n" },
        { "Content-Length overflow", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n" },
        { "Content-Length conflicting", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n" },
        { "Content-Length conflicting list", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n" },
        { "Content-Length with chunked",
          "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" },
        { "chunked with Content-Length",
          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n" },
        { "Content-Length with a coding list ending in chunked",
          "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 5\r\n\r\n" },
        { "empty range after a comma", "GET / HTTP/1.1\r\nRange: bytes=0-9,\r\n\r\n" },
        { "NUL in a field line", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29) },
        { "NUL in the first line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19) },
        { "status line with code 0", "HTTP/1.1 000 Nothing\r\n\r\n" },
        { "status code with a letter", "HTTP/1.1 2x0 OK\r\n\r\n" },
        { "status code of two digits", "HTTP/1.1 20 OK\r\n\r\n" },
        { "status line without code", "HTTP/1.1\r\n\r\n" },
        { "CR only", "\r\n" },
    };
    for (const Case& c : cases) {
        HTTPParser p;
        Outcome o = ParseAllWays(p, c.msg);
        EXPECT_EQ(o.result, HTTP_PARSE_BAD_MESSAGE) << c.why;
        EXPECT_EQ(p.state, HTTP_PARSER_FAILED) << c.why;
    }
}

// Lengths that can be read in one way only are accepted: equal repeats, as two lines or as a list,
// leading zeros and a blank at the end. The largest value is 2^64 - 1. A request without the field
// gets 0, so contentLength alone does not tell a missing field from a zero.
TEST(HTTPParserRequest, ContentLengthForms)
{
    struct Case {
        const char* fields;
        uint64_t length;
    };
    const Case cases[] = {
        { "Content-Length: 0\r\n", 0 },
        { "Content-Length: 18446744073709551615\r\n", 18446744073709551615ULL },
        { "Content-Length: 7\r\ncontent-length: 7\r\n", 7 },
        { "Content-Length: 7, 7\r\n", 7 },
        { "Content-Length: 007\r\n", 7 },
        { "Content-Length: 12 \r\n", 12 },
        { "", 0 },
    };
    for (const Case& c : cases) {
        HTTPParser p;
        Outcome o = ParseAllWays(p, std::string("PUT /f HTTP/1.1\r\n") + c.fields + "\r\n");
        ASSERT_EQ(o.result, HTTP_PARSE_COMPLETE) << c.fields;
        EXPECT_EQ(p.contentLength, c.length) << c.fields;
    }
}

// The coding name is matched without regard to case or to blanks around it. A refusal of 0 means
// there is none.
TEST(HTTPParserRequest, ChunkedTransfer)
{
    for (const char* value : { "chunked", "CHUNKED", " chunked " }) {
        HTTPParser p;
        Outcome o = ParseAllWays(p, std::string("POST / HTTP/1.1\r\nTransfer-Encoding: ") + value + "\r\n\r\n");
        ASSERT_EQ(o.result, HTTP_PARSE_COMPLETE) << value;
        EXPECT_TRUE(p.IsChunkedTransfer()) << value;
        EXPECT_EQ(p.refusal, 0) << value;
    }
}

// A request whose body cannot be framed one way only, or whose fields can
// be read two ways, is refused with the status that says why; whatever
// follows it is never taken for the next request.
TEST(HTTPParserRequest, AmbiguousFramingAndFieldsAreRefused)
{
    LogCapture quiet;   // each refusal is logged
    // The refusal is the HTTP status to answer with. The version has a default, so a row names it
    // only when it needs HTTP/1.0.
    struct Case {
        const char* fields;
        int refusal;
        const char* version = "HTTP/1.1";
    };
    // The order of the checks shows in the status. A lone gzip is 501 in HTTP/1.1, a coding that
    // is not supported, but 400 in HTTP/1.0 or beside a Content-Length, where the framing itself
    // is in doubt. A second Host gives 400, while a second Origin gives 403, even with equal
    // values.
    const Case cases[] = {
        // RFC 9112 6.1: HTTP/1.0 knows no transfer coding, whatever it
        // names, and chunked must be the last coding by every reading.
        { "Transfer-Encoding: chunked\r\n", 400, "HTTP/1.0" },
        { "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400, "HTTP/1.0" },
        { "Transfer-Encoding: gzip\r\n", 400, "HTTP/1.0" },
        { "Transfer-Encoding: chunked,\r\n", 400 },
        { "Transfer-Encoding: chunked, \r\n", 400 },
        { "Transfer-Encoding: , chunked\r\n", 400 },
        { "Transfer-Encoding: gzip,,chunked\r\n", 400 },
        { "Transfer-Encoding: chunked\r\nTransfer-Encoding: ,\r\n", 400 },
        { "Transfer-Encoding: gzip\r\n", 501 },
        { "Transfer-Encoding: identity\r\n", 501 },
        { "Transfer-Encoding: chunked, identity\r\n", 400 },
        { "Transfer-Encoding: gzip, chunked\r\n", 400 },
        { "Transfer-Encoding: chunked, chunked\r\n", 400 },
        { "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 400 },
        { "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400 },
        { "Transfer-Encoding: \r\n", 400 },
        { "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400 },
        { "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", 400 },
        { "Content-Length: 5\r\nContent-Length: 6\r\n", 400 },
        { "Content-Length: 5, 6\r\n", 400 },
        { "Content-Length: -1\r\n", 400 },
        { "Content-Length : 5\r\n", 400 },
        { "Host\t: localhost\r\n", 400 },
        { "X-A: a\r\n b\r\n", 400 },
        { "X-A: a\r\n\tb\r\n", 400 },
        { "Host: localhost\r\nHost: localhost\r\n", 400 },
        { "Origin: http://localhost\r\nOrigin: http://localhost\r\n", 403 },
        // Names some servers read as a framing field, and lines that are
        // no field line of RFC 9110.
        { "Transfer_Encoding: chunked\r\n", 400 },
        { "content_length: 5\r\n", 400 },
        { "X(A): 1\r\n", 400 },
        { "Name With Blank: 1\r\n", 400 },
        { "X-A: a\x01b\r\n", 400 },
        { "X-A: a\x7f\r\n", 400 },
    };
    for (const Case& c : cases) {
        HTTPParser p;
        // A complete request follows the refused one in the same bytes. If the parser skipped the
        // bad header instead of stopping, it could go on to "GET /next" and report a complete
        // message.
        Outcome o = ParseAllWays(p, std::string("POST / ") + c.version + "\r\n" + c.fields +
                                        "\r\nGET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(o.result, HTTP_PARSE_BAD_MESSAGE) << c.fields;
        EXPECT_EQ(p.refusal, c.refusal) << c.fields;
        // In a single delivery the parser takes none of the bytes when it refuses, so the caller's
        // offset still stands at the start of the message.
        EXPECT_EQ(o.consumed, 0u) << c.fields;
    }
    // A fresh message after a refused one starts without the refusal.
    HTTPParser p;
    // The same parser object is used twice: the first message leaves a 501 in refusal, and the
    // start of the second has to clear it.
    ParseAllWays(p, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n");
    ASSERT_EQ(ParseAllWays(p, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").result, HTTP_PARSE_COMPLETE);
    EXPECT_EQ(p.refusal, 0);
}

// What a field line may hold and still be read one way: any token name
// (an underscore in another name too), tabs and bytes beyond ASCII in a
// value.
TEST(HTTPParserRequest, FieldLinesOfEveryTokenAreTaken)
{
    // These are the counterparts of names refused in the test before: an underscore is harmless
    // unless the name then resembles a framing field. Content-Length-X must not match as a prefix
    // either, which is why contentLength has to stay 0 for it.
    for (const char* fields : { "X_Trace_Id: 1\r\n", "x!#$%&'*+-.^_`|~9: 1\r\n", "X-A: a\tb \xc3\xa4\r\n",
                                "Content-Length-X: 5\r\n" }) {
        HTTPParser p;
        Outcome o = ParseAllWays(p, std::string("GET / HTTP/1.1\r\nHost: h\r\n") + fields + "\r\n");
        EXPECT_EQ(o.result, HTTP_PARSE_COMPLETE) << fields;
        EXPECT_EQ(p.refusal, 0) << fields;
        EXPECT_EQ(p.contentLength, 0u) << fields;
    }
}

// Answers are read as a client must read them: a coding list that ends in
// chunked frames by chunks, a blank before the colon is dropped.
TEST(HTTPParserResponse, LenientFramingOfAnswers)
{
    // Both things in this message are refused with 400 in a request: a coding in front of chunked,
    // and a blank between name and colon. Here the gzip is noted in transferGzip for whoever reads
    // the body, and the field is stored under its name without the blank.
    HTTPParser p;
    ASSERT_EQ(ParseAllWays(p, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nX-A : b\r\n\r\n").result,
              HTTP_PARSE_COMPLETE);
    EXPECT_TRUE(p.IsChunkedTransfer());
    EXPECT_TRUE(p.transferGzip);
    ASSERT_NE(p.FindField("X-A"), nullptr);
    EXPECT_STREQ(p.FindField("X-A")->values[0], "b");
}

TEST(HTTPParserRequest, FieldSectionLimits)
{
    // Builds a request with count fields of different names, so that none are merged into one
    // record. The number of lines and the size of the section can be pushed to their limits
    // separately.
    auto withFields = [](unsigned count, size_t valueLen) {
        std::string msg = "GET / HTTP/1.1\r\n";
        for (unsigned i = 0; i < count; i++) msg += "X-" + std::to_string(i) + ": " + std::string(valueLen, 'v') + "\r\n";
        return msg + "\r\n";
    };
    {
        HTTPParser p;
        EXPECT_EQ(Feed(p, withFields(HTTP_MAX_FIELD_LINES, 1), 4096).result, HTTP_PARSE_COMPLETE);
        // One short line more than allowed is enough to refuse the message. The parser has just
        // completed another one, so its line count must start again from zero.
        EXPECT_EQ(Feed(p, withFields(HTTP_MAX_FIELD_LINES + 1, 1), 4096).result, HTTP_PARSE_BAD_MESSAGE);
    }
    {
        // A field section of 60000 bytes passes, one beyond the bound does not,
        // also when it comes as a single line that never ends.
        HTTPParser p;
        // Each line is "X-0: " plus 10000 bytes plus CRLF, 10007 in all. Six lines make 60042
        // bytes, which fit; seven make 70049, which do not.
        EXPECT_EQ(Feed(p, withFields(6, 10000), 4096).result, HTTP_PARSE_COMPLETE);
        EXPECT_EQ(Feed(p, withFields(7, 10000), 4096).result, HTTP_PARSE_BAD_MESSAGE);
        std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(HTTP_MAX_FIELD_SECTION + 10, 'v');
        // The line never ends, so the parser must refuse it while still waiting for the CR. If it
        // checked the size only at the end of a line, the result would be HTTP_PARSE_MORE_DATA,
        // and a peer could make the buffer grow without limit.
        EXPECT_EQ(Feed(p, endless, 4096).result, HTTP_PARSE_BAD_MESSAGE);
    }
}

// Cookies are shared by every port of a host: whoever ran a server on one
// can make a browser send more of them than the bound. A Cookie line that
// would take the fields past the cookies' own bound (below the whole
// header's, so that the fields a browser sends after it still fit) is read
// past and dropped, however it is delivered; the fields around it stay,
// and the names of its cookies are said in a field of the parser's own,
// which no client can say for it. Only Cookie lines, only in requests, and
// only up to a bound of their own.
TEST(HTTPParserRequest, CookiesPastTheBoundAreDropped)
{
    const std::string bomb = std::string(80 * 1024, 'c');
    std::string many, names;
    // Each cookie is modest, but their sum of more than 240000 bytes takes the line past the
    // bound. The expected names are built in the same loop, so they come out in the order sent,
    // joined by "; ".
    for (int i = 0; i < 60; i++) {
        many += (i ? "; " : "") + std::string("n") + std::to_string(i) + "=" + std::string(4000, 'v');
        names += (i ? "; " : "") + std::string("n") + std::to_string(i);
    }
    // Just under the whole header's bound with the fields before it.
    const std::string near = "b=" + std::string(HTTP_MAX_FIELD_SECTION - 300, 'c');
    struct Case {
        const char* what;
        std::string msg;
        int result;
        const char* cookie;   // what is kept of the cookies
        // The names are joined by "; " in the order first seen, each once. A line with "x =1;y=2
        // ;x=3; =4; z; w=..." gives "x; y; =; w": blanks are trimmed, the second x is skipped, "
        // =4" counts as nameless and is written "=", and z is nameless too and so adds nothing.
        // The whole line is dropped, including its small cookies. An empty string means the parser
        // must add no field of its own.
        std::string dropped;  // the names said dropped
    } cases[] = {
        { "a bomb between fields", "GET / HTTP/1.1\r\nHost: a\r\nCookie: b=" + bomb + "\r\nX-After: 1\r\n\r\n",
          HTTP_PARSE_COMPLETE, nullptr, "b" },
        { "any case of the name", "GET / HTTP/1.1\r\ncOOKIE: b=" + bomb + "\r\nHost: a\r\nX-After: 1\r\n\r\n",
          HTTP_PARSE_COMPLETE, nullptr, "b" },
        { "a small cookie before the bomb",
          "GET / HTTP/1.1\r\nHost: a\r\nCookie: small=1\r\nCookie: b=" + bomb + "\r\nX-After: 1\r\n\r\n",
          HTTP_PARSE_COMPLETE, "small=1", "b" },
        { "sixty cookies of 4,000 bytes",
          "GET / HTTP/1.1\r\nHost: a\r\nX-After: 1\r\nCookie: " + many + "\r\n\r\n", HTTP_PARSE_COMPLETE, nullptr,
          names },
        { "blanks and names seen twice", "GET / HTTP/1.1\r\nHost: a\r\nX-After: 1\r\nCookie:  x =1;y=2 ;x=3; =4; z; w=" +
                                             bomb + "\r\n\r\n",
          HTTP_PARSE_COMPLETE, nullptr, "x; y; =; w" },
        // A value alone is the cookie with no name: "=" says it, once.
        { "cookies with no name", "GET / HTTP/1.1\r\nHost: a\r\nX-After: 1\r\nCookie: v1; " + bomb + "; v3\r\n\r\n",
          HTTP_PARSE_COMPLETE, nullptr, "=" },
        // A websocket's key and extensions come after the cookies.
        { "just under the header's bound, then fields", "GET / HTTP/1.1\r\nHost: a\r\nCookie: " + near +
                                                            "\r\nSec-WebSocket-Key: k\r\nX-After: 1\r\n\r\n",
          HTTP_PARSE_COMPLETE, nullptr, "b" },
        { "a client's own word of what was dropped",
          "GET / HTTP/1.1\r\nHost: a\r\nSec-Ordalis-Dropped-Cookies: forged\r\nCookie: s=1\r\nX-After: 1\r\n\r\n",
          HTTP_PARSE_COMPLETE, "s=1", "" },
        { "a client's word beside a bomb",
          "GET / HTTP/1.1\r\nHost: a\r\nsec-ordalis-dropped-cookies: forged\r\nCookie: b=" + bomb +
              "\r\nX-After: 1\r\n\r\n",
          HTTP_PARSE_COMPLETE, nullptr, "b" },
        { "a bomb without its CR", "GET / HTTP/1.1\r\nHost: a\r\nCookie: b=" + bomb + "\nX-After: 1\r\n\r\n",
          HTTP_PARSE_BAD_MESSAGE, nullptr, "" },
        { "cookies past their own bound",
          "GET / HTTP/1.1\r\nHost: a\r\nCookie: b=" + std::string(HTTP_MAX_DROPPED_COOKIES + 10, 'c') + "\r\n\r\n",
          HTTP_PARSE_BAD_MESSAGE, nullptr, "" },
        { "another field as large", "GET / HTTP/1.1\r\nHost: a\r\nX-Cookie: b=" + bomb + "\r\nX-After: 1\r\n\r\n",
          HTTP_PARSE_BAD_MESSAGE, nullptr, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t step : { size_t(1), size_t(5), size_t(4096), c.msg.size() }) {
            // Feeding byte by byte is skipped above 204800 bytes to keep the test quick. The
            // message of sixty cookies is over that size, while those with a bomb of 81920 bytes
            // are still fed one byte at a time.
            if (step == 1 && c.msg.size() > 200 * 1024) continue;
            HTTPParser p;
            Outcome o = Feed(p, c.msg, step);
            EXPECT_EQ(o.result, c.result) << "step " << step;
            if (o.result != HTTP_PARSE_COMPLETE) continue;
            // The accepted messages have no body, so the header must end exactly at the last byte.
            // A wrong count while reading past the dropped line would show here.
            EXPECT_EQ(o.consumed, c.msg.size()) << "step " << step;
            EXPECT_STREQ(p.host, "a");
            EXPECT_NE(p.FindField("X-After"), nullptr);
            if (c.cookie) EXPECT_STREQ(p.cookie, c.cookie);
            else EXPECT_EQ(p.cookie, nullptr);
            EXPECT_EQ(p.droppedCookieNames, c.dropped) << "step " << step;
            // With nothing dropped, this lookup must find nothing even where the client sent the
            // field itself. With something dropped, it must find one value, the parser's, with no
            // forged value beside it.
            HTTPParser::HTTPFieldList* said = p.FindField(HTTP_DROPPED_COOKIES_FIELD);
            if (c.dropped.empty()) {
                EXPECT_EQ(said, nullptr);
                continue;
            }
            ASSERT_NE(said, nullptr);
            ASSERT_EQ(said->count, 1u);
            EXPECT_EQ(said->values[0], c.dropped);
        }
    }
    // An answer's fields are read as before (Set-Cookie is no Cookie line,
    // and an answer is bound as it was).
    HTTPParser r;
    EXPECT_EQ(Feed(r, "HTTP/1.1 200 OK\r\nCookie: b=" + bomb + "\r\n\r\n", 4096).result, HTTP_PARSE_BAD_MESSAGE);
}

TEST(HTTPParserRequest, Ranges)
{
    // What is expected of one entry in the parser's list. For HTTP_RANGE_SUFFIX the number of
    // bytes from the end is in first, so "bytes=-500" is { 500, 0 }; last has a meaning only for
    // HTTP_RANGE_FIRST_TO_LAST.
    struct Range {
        int kind;
        uint64_t first;
        uint64_t last;
    };
    struct Case {
        const char* value;
        int result;
        std::vector<Range> ranges;
    };
    // There are three outcomes to tell apart. An empty spec, as in "0-9,", is a bad message. A
    // spec without '-' or an unknown unit is accepted but gives no ranges, and in "bytes=0-9,20"
    // the valid first range is given up as well. A number too large for 64 bits becomes UINT64_MAX
    // and does not wrap to a small offset.
    const Case cases[] = {
        { "bytes=0-99", HTTP_PARSE_COMPLETE, { { HTTP_RANGE_FIRST_TO_LAST, 0, 99 } } },
        { "bytes=500-", HTTP_PARSE_COMPLETE, { { HTTP_RANGE_FROM_FIRST, 500, 0 } } },
        { "bytes=-500", HTTP_PARSE_COMPLETE, { { HTTP_RANGE_SUFFIX, 500, 0 } } },
        { "bytes=0-9,20-29",
          HTTP_PARSE_COMPLETE,
          { { HTTP_RANGE_FIRST_TO_LAST, 0, 9 }, { HTTP_RANGE_FIRST_TO_LAST, 20, 29 } } },
        { "bytes=0-9, -5",
          HTTP_PARSE_COMPLETE,
          { { HTTP_RANGE_FIRST_TO_LAST, 0, 9 }, { HTTP_RANGE_SUFFIX, 5, 0 } } },
        { "bytes=0-9,", HTTP_PARSE_BAD_MESSAGE, {} },
        { "bytes=0-9,,1-2", HTTP_PARSE_BAD_MESSAGE, {} },
        { "bytes=5", HTTP_PARSE_COMPLETE, {} },
        { "bytes=0-9,20", HTTP_PARSE_COMPLETE, {} },  // a spec without '-': the set is not used
        { "items=0-9", HTTP_PARSE_COMPLETE, {} },
        { "bytes=0-99999999999999999999999", HTTP_PARSE_COMPLETE, { { HTTP_RANGE_FIRST_TO_LAST, 0, UINT64_MAX } } },
    };
    for (const Case& c : cases) {
        HTTPParser p;
        Outcome o = ParseAllWays(p, std::string("GET /f HTTP/1.1\r\nRange: ") + c.value + "\r\n\r\n");
        EXPECT_EQ(o.result, c.result) << c.value;
        if (o.result != HTTP_PARSE_COMPLETE) continue;
        EXPECT_EQ(p.rangeCount, c.ranges.size()) << c.value;
        // The ranges form a linked list in the order of the request. Walking it beside the
        // expected ones and ending on null checks that it agrees with rangeCount and has no extra
        // entry.
        const HTTPRange* r = p.ranges;
        for (const Range& want : c.ranges) {
            ASSERT_NE(r, nullptr) << c.value;
            EXPECT_EQ(r->kind, want.kind) << c.value;
            EXPECT_EQ(r->first, want.first) << c.value;
            EXPECT_EQ(r->last, want.last) << c.value;
            r = r->next;
        }
        EXPECT_EQ(r, nullptr) << c.value;
        // The raw value stays available as a field even when the set of ranges was not used.
        EXPECT_STREQ(p.FindField("Range")->values[0], c.value);
    }
}

// Known options, matched in any case, combine as bits. An unknown one is ignored and does not make
// the message bad.
TEST(HTTPParserRequest, Connection)
{
    struct Case {
        const char* value;
        unsigned options;
    };
    const Case cases[] = {
        { "keep-alive", HTTP_CONNECTION_KEEP_ALIVE },
        { "Close", HTTP_CONNECTION_CLOSE },
        { "Keep-Alive, Upgrade", HTTP_CONNECTION_KEEP_ALIVE | HTTP_CONNECTION_UPGRADE },
        { "foo", 0 },
    };
    for (const Case& c : cases) {
        HTTPParser p;
        ParseAllWays(p, std::string("GET / HTTP/1.1\r\nConnection: ") + c.value + "\r\n\r\n");
        EXPECT_EQ(p.connectionOptions, c.options) << c.value;
    }
}

// A known code takes its text from a table, so "404 Whatever it says" reads "404 Not Found" and a
// missing reason is filled in. An unknown code such as 299 keeps the text that was sent, stored in
// the parser's own ownStatus.
TEST(HTTPParserResponse, StatusLines)
{
    struct Case {
        const char* msg;
        int result;
        int code;
        const char* text;
        unsigned version;
        bool fromTable;
    };
    const Case cases[] = {
        { "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", HTTP_PARSE_COMPLETE, 200, "200 OK", 257, true },
        { "HTTP/1.0 404 Whatever it says\r\n\r\n", HTTP_PARSE_COMPLETE, 404, "404 Not Found", 256, true },
        { "HTTP/1.1 299 Custom Reason\r\n\r\n", HTTP_PARSE_COMPLETE, 299, "299 Custom Reason", 257, false },
        { "HTTP/1.1 204\r\n\r\n", HTTP_PARSE_COMPLETE, 204, "204 No Content", 257, true },
        { "HTTP/1.1 -5 Negative\r\n\r\n", HTTP_PARSE_BAD_MESSAGE, 0, nullptr, 0, false },
        { "HTTP/1.1 99999999999 Huge\r\n\r\n", HTTP_PARSE_BAD_MESSAGE, 0, nullptr, 0, false },
    };
    for (const Case& c : cases) {
        HTTPParser p;
        Outcome o = ParseAllWays(p, c.msg);
        EXPECT_EQ(o.result, c.result) << c.msg;
        if (c.result != HTTP_PARSE_COMPLETE) continue;
        // Method 0 is how an answer is told from a request after parsing, since one parser reads
        // both.
        EXPECT_EQ(p.method, 0) << c.msg;
        EXPECT_EQ(p.status->code, c.code) << c.msg;
        EXPECT_STREQ(p.status->text, c.text) << c.msg;
        EXPECT_EQ(p.version, c.version) << c.msg;
        // The pointer shows where the status lives. With ownStatus it points into the parser, so
        // it must not outlive the parser or be kept across its next message.
        EXPECT_EQ(p.status == &p.ownStatus, !c.fromTable) << c.msg;
    }
}

TEST(HTTPParserResponse, ChunkedBodyBetweenTwoResponses)
{
    // What a client does: parse a header, read the chunked body with the
    // chunk reader, then parse the next response from the bytes behind it.
    std::string stream =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n"
        "1A;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n"
        "0\r\n\r\n"
        "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n";
    HTTPParser p;
    // The whole stream is offered, but the parser stops behind the empty line. The count it
    // returns is where the body starts.
    size_t at = p.ParseData(stream.data(), stream.size());
    ASSERT_EQ(p.parseResult, HTTP_PARSE_COMPLETE);
    ASSERT_TRUE(p.IsChunkedTransfer());

    std::string body;
    // One object reads each size line in turn and starts anew after a complete one. It handles the
    // size line only: data, and the CRLF behind the data, are stepped over by the loop.
    HTTPChunkSizeParser chunk;
    for (;;) {
        at += chunk.ParseData(stream.data() + at, stream.size() - at);
        ASSERT_EQ(chunk.parseResult, HTTP_PARSE_COMPLETE);
        if (chunk.size == 0) break;
        // The size is hexadecimal: 1A is 26, the length of the alphabet in the second chunk, and
        // the extension behind the ';' has no part in it.
        body.append(stream, at, chunk.size);
        at += chunk.size;
        ASSERT_EQ(stream.compare(at, 2, "\r\n"), 0);
        at += 2;
    }
    // The last size line ends with its own CRLF. The one left here is the empty line that closes
    // the trailer section, and the next response begins right behind it.
    ASSERT_EQ(stream.compare(at, 2, "\r\n"), 0);
    at += 2;
    EXPECT_EQ(body, "helloabcdefghijklmnopqrstuvwxyz");

    at += p.ParseData(stream.data() + at, stream.size() - at);
    EXPECT_EQ(p.parseResult, HTTP_PARSE_COMPLETE);
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(p.status->code, 301);
    EXPECT_STREQ(p.FindField("location")->values[0], "/x");
    // The second response has no Transfer-Encoding, so the flag set by the first must be gone.
    // Otherwise a client would look for chunks that never come.
    EXPECT_FALSE(p.IsChunkedTransfer());
}

// A user of the parser that is called once the first line is read and before any field is. It
// records what it sees, and the test sets accept and normalize beforehand to steer what it answers
// and does.
class RecordingUser : public UHTTPParser {
public:
    bool RequestLineParsed(HTTPParser* parser) override
    {
        calls++;
        method = parser->method;
        // Copied before the target is normalized, so this holds the path as it was sent, not the
        // one the test finds in the parser afterwards.
        target = parser->target;
        sawFields = parser->fields != nullptr;
        if (normalize) parser->NormalizeRequestTarget();
        // Returning false ends the message with HTTP_PARSE_REFUSED before its fields are read.
        return accept;
    }
    int calls = 0;
    int method = 0;
    std::string target;
    // Written anew at each call, so after several requests it tells about the last one.
    bool sawFields = false;
    bool accept = true;
    bool normalize = false;
};

TEST(HTTPParserPipelining, RequestsBackToBack)
{
    // Three requests in one read, the second with a body: none is lost, and
    // the bytes behind each header are exactly that request's body.
    std::string stream =
        "GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /two HTTP/1.1\r\nContent-Length: 4\r\n\r\nBODY"
        "GET /three/../3 HTTP/1.1\r\n\r\n";
    RecordingUser user;
    user.normalize = true;
    HTTPParser p;
    std::vector<std::string> targets;
    size_t at = 0;
    // The caller moves the offset by the header and then by the body. Without the second step,
    // "BODY" would be parsed as the start of the third request.
    while (at < stream.size()) {
        size_t c = p.ParseData(stream.data() + at, stream.size() - at, &user);
        ASSERT_EQ(p.parseResult, HTTP_PARSE_COMPLETE) << at;
        at += c;
        // The target is copied into a string because the next ParseData call replaces what the
        // parser holds. It was normalized inside the callback, so "/three/../3" has already become
        // "/3".
        targets.push_back(p.target);
        if (p.contentLength) {
            EXPECT_EQ(stream.substr(at, p.contentLength), "BODY");
            at += p.contentLength;
        }
    }
    EXPECT_EQ(targets, (std::vector<std::string>{ "/one", "/two", "/3" }));
    EXPECT_EQ(user.calls, 3);
    // The second request had a field, and the list must be empty again when the third first line
    // is reported. Leftover fields would let one request be judged by those of another.
    EXPECT_FALSE(user.sawFields);
}

TEST(HTTPParserPipelining, RefusedAndNextMessage)
{
    RecordingUser user;
    user.accept = false;
    HTTPParser p;
    std::string msg = "PUT /x?y HTTP/1.1\r\nHost: a\r\n\r\n";
    size_t c = p.ParseData(msg.data(), msg.size(), &user);
    EXPECT_EQ(p.parseResult, HTTP_PARSE_REFUSED);
    // A refusal by the user counts the first line with its CRLF as consumed, 19 bytes here. That
    // differs from ambiguous framing, where none of a message delivered whole is.
    EXPECT_EQ(c, strlen("PUT /x?y HTTP/1.1\r\n"));
    EXPECT_EQ(user.method, HTTP_METHOD_PUT);
    EXPECT_EQ(user.target, "/x?y");
    EXPECT_EQ(p.state, HTTP_PARSER_FAILED);

    // A failed message is not sticky: the next call starts anew.
    user.accept = true;
    std::string next = "GET /z HTTP/1.1\r\n\r\n";
    EXPECT_EQ(p.ParseData(next.data(), next.size(), &user), next.size());
    EXPECT_EQ(p.parseResult, HTTP_PARSE_COMPLETE);
    EXPECT_STREQ(p.target, "/z");
    EXPECT_EQ(p.FindField("Host"), nullptr);
}

TEST(HTTPParserTarget, NormalizeRemovesDotSegments)
{
    struct Case {
        const char* target;
        const char* normalized;
        const char* query;
    };
    const Case cases[] = {
        { "/a/./b/../c/", "/a/c/", nullptr },
        { "/../x", "/x", nullptr },
        { "/./?q=1", "/?q=1", "q=1" },
        { "/..", "/", nullptr },
        { "/a/..", "/", nullptr },
        { "/a/b/..", "/a/", nullptr },
        { "/a/b/.", "/a/b/", nullptr },
        { "/a/../../../etc/passwd", "/etc/passwd", nullptr },
        { "/a/..?x=../y", "/?x=../y", "x=../y" },
        { "/a//b", "/a//b", nullptr },
        { "/a//../b", "/a/b", nullptr },
        { "/a/b..c/.d/e.", "/a/b..c/.d/e.", nullptr },
        { "/", "/", nullptr },
        { "*", "*", nullptr },
        { "http://h/a/../b?q", "http://h/b?q", "q" },
        { "https://h:443/../", "https://h:443/", nullptr },
        { "http://h", "http://h", nullptr },
        { "www.h.com/x/../y", "www.h.com/y", nullptr },
    };
    for (const Case& c : cases) {
        HTTPParser p;
        std::string msg = std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n";
        ASSERT_EQ(Feed(p, msg, msg.size()).result, HTTP_PARSE_COMPLETE) << c.target;
        p.NormalizeRequestTarget();
        EXPECT_STREQ(p.target, c.normalized) << c.target;
        if (c.query) {
            // The path in front of the query may have become shorter, so query must still point at
            // the right text in the normalized target.
            EXPECT_STREQ(p.query, c.query) << c.target;
        }
        else {
            EXPECT_EQ(p.query, nullptr) << c.target;
        }
        // A second call leaves an owned target alone.
        p.NormalizeRequestTarget();
        EXPECT_STREQ(p.target, c.normalized) << c.target;
    }
}

TEST(HTTPParserLog, NoCredentialsInLogLines)
{
    // The credentials all begin with the same eight characters, so a single search of the log
    // covers every row.
    const std::string secrets[] = {
        // a field line without colon
        "GET / HTTP/1.1\r\nAuthorization Basic c2VjcmV0LTE=\r\n\r\n",
        // a desynchronised peer: a field line where the request line belongs
        "Cookie: session=c2VjcmV0LTI=\r\n\r\n",
        "Proxy-Authorization: Basic c2VjcmV0LTM=\r\n\r\n",
        "authorization Digest c2VjcmV0LTQ=\r\n\r\n",
    };
    testing::internal::CaptureStderr();
    for (const std::string& msg : secrets) {
        HTTPParser p;
        // Non-fatal on purpose: a fatal assertion would leave the test before the captured output
        // is fetched, and stderr would stay redirected for the tests that follow.
        EXPECT_EQ(Feed(p, msg, msg.size()).result, HTTP_PARSE_BAD_MESSAGE) << msg;
    }
    std::string log = testing::internal::GetCapturedStderr();
    // Makes sure that something was logged at all; in an empty log, the search for the credentials
    // below would prove nothing.
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos) << log;
}

TEST(HTTPChunkSize, Lines)
{
    struct Case {
        std::string line;
        int result;
        uint64_t size;
        size_t consumed;  // for complete lines: through the LF
    };
    // The value is limited, not the number of digits: sixteen 'f' give 2^64 - 1 and many leading
    // zeros are fine, but a 1 with sixteen zeros is 2^64 and is refused. The line bound counts the
    // CRLF: "5;" with HTTP_MAX_CHUNK_SIZE_LINE - 4 more bytes and CRLF is exactly at it and
    // passes. Size and consumed are compared for complete lines only.
    const Case cases[] = {
        { "5\r\n", HTTP_PARSE_COMPLETE, 5, 3 },
        { "1A;name=value\r\nDATA", HTTP_PARSE_COMPLETE, 26, 15 },
        { "ff \t;x\r\n", HTTP_PARSE_COMPLETE, 255, 8 },
        { "fF  \r\n", HTTP_PARSE_COMPLETE, 255, 6 },
        { "0\r\n\r\n", HTTP_PARSE_COMPLETE, 0, 3 },
        { "ffffffffffffffff\r\n", HTTP_PARSE_COMPLETE, UINT64_MAX, 18 },
        { "00000000000000000000001\r\n", HTTP_PARSE_COMPLETE, 1, 25 },
        { "10000000000000000\r\n", HTTP_PARSE_BAD_MESSAGE, 0, 0 },
        { "\r\n", HTTP_PARSE_BAD_MESSAGE, 0, 0 },
        { ";x\r\n", HTTP_PARSE_BAD_MESSAGE, 0, 0 },
        { "x\r\n", HTTP_PARSE_BAD_MESSAGE, 0, 0 },
        { "-5\r\n", HTTP_PARSE_BAD_MESSAGE, 0, 0 },
        { "5\n", HTTP_PARSE_BAD_MESSAGE, 0, 0 },
        { "5\rx", HTTP_PARSE_BAD_MESSAGE, 0, 0 },
        { "5 x\r\n", HTTP_PARSE_BAD_MESSAGE, 0, 0 },
        { "5;a\nb\r\n", HTTP_PARSE_BAD_MESSAGE, 0, 0 },
        { "5;" + std::string(HTTP_MAX_CHUNK_SIZE_LINE, 'e') + "\r\n", HTTP_PARSE_BAD_MESSAGE, 0, 0 },
        { "5;" + std::string(HTTP_MAX_CHUNK_SIZE_LINE - 4, 'e') + "\r\n", HTTP_PARSE_COMPLETE, 5,
          HTTP_MAX_CHUNK_SIZE_LINE },
        { "5", HTTP_PARSE_MORE_DATA, 0, 1 },
    };
    for (const Case& c : cases) {
        for (size_t step : { c.line.size(), size_t(1) }) {
            HTTPChunkSizeParser chunk;
            size_t at = 0;
            while (at < c.line.size()) {
                size_t n = std::min(step, c.line.size() - at);
                // Unlike Feed, this offers just the next step bytes and does not widen the window.
                // The reader must take each piece and remember the digits itself; if it left a
                // byte unconsumed while asking for more, this loop would not end.
                at += chunk.ParseData(c.line.data() + at, n);
                if (chunk.parseResult != HTTP_PARSE_MORE_DATA) break;
            }
            EXPECT_EQ(chunk.parseResult, c.result) << c.line << " step " << step;
            if (c.result == HTTP_PARSE_COMPLETE) {
                EXPECT_EQ(chunk.size, c.size) << c.line;
                EXPECT_EQ(at, c.consumed) << c.line;
            }
        }
    }

    // A caller that reads short size lines can ask for a tighter bound.
    HTTPChunkSizeParser tight(8);
    std::string line = "12345678\r\n";
    tight.ParseData(line.data(), line.size());
    EXPECT_EQ(tight.parseResult, HTTP_PARSE_BAD_MESSAGE);
    line = "123456\r\n";
    EXPECT_EQ(tight.ParseData(line.data(), line.size()), line.size());
    EXPECT_EQ(tight.parseResult, HTTP_PARSE_COMPLETE);
    EXPECT_EQ(tight.size, 0x123456u);
}

}
