/*
 * Pins down the status table, the method and secret-field lookups and the header block writer
 * through exact results. Table lookups are compared by code, text and address, and owned records
 * are followed through copy, move and assignment. The writer tests build a block step by step and
 * compare all its bytes through Block. They set the version first, then a status or request line,
 * which starts the block over, then the fields in the order they should appear.
 */
#include "network/http_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Takes used bytes instead of stopping at the first zero, so a wrong count shows as a text
// difference even when the buffer itself looks right.
std::string Block(const HTTPHEader& h)
{
    return std::string(h.buffer, h.used);
}

TEST(HTTPStatusTable, LookupByCode)
{
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        { 100, "100 Continue" },
        { 101, "101 Switching Protocols" },
        { 200, "200 OK" },
        { 203, "203 Non-Authoritative Information" },
        { 226, "226 IM Used" },
        { 308, "308 Permanent Redirect" },
        { 404, "404 Not Found" },
        { 418, "418 I'm a teapot" },
        { 431, "431 Request Header Fields Too Large" },
        { 451, "451 Unavailable For Legal Reasons" },
        { 505, "505 HTTP Version Not Supported" },
        { 511, "511 Network Authentication Required" },
    };
    for (const Case& c : cases) {
        const HTTPStatus* s = HTTPStatus::Find(c.code);
        ASSERT_NE(s, nullptr) << c.code;
        EXPECT_EQ(s->code, c.code);
        EXPECT_STREQ(s->text, c.text);
        EXPECT_EQ(s->length, strlen(c.text));
        EXPECT_EQ(s->isStatic, 1);
    }
    // These codes probe both ends of the range and gaps between records. 102 and 103 are the two
    // that do exist, so they check that neighbours of the gap at 99 and the table start are not
    // lost.
    for (int code : { 0, 99, 102, 103, 306, 419, 420, 427, 430, 512, 600, -1 }) {
        const HTTPStatus* s = HTTPStatus::Find(code);
        if (code == 102 || code == 103) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->code, code);
            // The first four characters must be the number and a space, as in "102 ", whatever
            // reason follows.
            EXPECT_EQ(std::string(s->text).substr(0, 4), std::to_string(code) + " ");
        }
        else {
            EXPECT_EQ(s, nullptr) << code;
        }
    }
    int records = 0;
    // Scans all codes below 1000 so that a stray record is noticed too. Adding or removing a
    // status means changing the expected count of 63.
    for (int code = 0; code < 1000; code++) {
        const HTTPStatus* s = HTTPStatus::Find(code);
        if (!s) continue;
        records++;
        // Every record's code is the number its text starts with.
        EXPECT_EQ(atoi(s->text), code);
    }
    EXPECT_EQ(records, 63);
    // Find hands out the named global itself, so callers may compare addresses.
    EXPECT_EQ(&HTTP_STATUS_503, HTTPStatus::Find(503));
}

TEST(HTTPStatusTable, CopyAndMoveOwnedRecords)
{
    // 17 is the text length without its zero: 3 digits, a space, 6 letters, a space and 6 letters.
    // Passing true gives a record that owns its text, seen as isStatic 0.
    HTTPStatus own(299, "299 Custom Reason", 17, true);
    EXPECT_EQ(own.isStatic, 0);
    HTTPStatus copy(own);
    EXPECT_EQ(copy.isStatic, 0);
    // Two owners must not share one pointer, or the same text would be freed twice. A static
    // record is different: its copy keeps the pointer.
    EXPECT_NE(copy.text, own.text);
    EXPECT_STREQ(copy.text, "299 Custom Reason");

    HTTPStatus shared(HTTP_STATUS_404);
    EXPECT_EQ(shared.text, HTTP_STATUS_404.text);

    HTTPStatus moved(std::move(copy));
    EXPECT_STREQ(moved.text, "299 Custom Reason");
    // The source of a move ends up with no text and marked static, so it no longer owns anything.
    EXPECT_EQ(copy.code, 0);
    EXPECT_EQ(copy.text, nullptr);
    EXPECT_EQ(copy.isStatic, 1);

    moved = HTTP_STATUS_200;  // frees the owned text
    EXPECT_STREQ(moved.text, "200 OK");
    EXPECT_EQ(moved.isStatic, 1);
}

TEST(HTTPMethods, Texts)
{
    EXPECT_STREQ(HTTPMethodText(HTTP_METHOD_GET), "GET");
    EXPECT_STREQ(HTTPMethodText(HTTP_METHOD_DELETE), "DELETE");
    EXPECT_EQ(HTTP_METHOD_DELETE, 12);
    EXPECT_STREQ(HTTPMethodText(HTTP_METHOD_SYSCLIENT), "SYSCLIENT");
    EXPECT_STREQ(HTTPMethodText(HTTP_METHOD_PATCH), "PATCH");
    // Numbers that name no method still give printable text, never null, so the result can go
    // straight into a request line.
    EXPECT_STREQ(HTTPMethodText(0), "NONE");
    EXPECT_STREQ(HTTPMethodText(18), "NONE");
    EXPECT_STREQ(HTTPMethodText(-3), "NONE");
}

TEST(HTTPMethods, SecretFieldNames)
{
    // Names match without regard to case but only as a whole: "COOKIE" is secret, "Cookies" is
    // not.
    EXPECT_TRUE(HTTPFieldIsSecret("Authorization"));
    EXPECT_TRUE(HTTPFieldIsSecret("proxy-authorization"));
    EXPECT_TRUE(HTTPFieldIsSecret("COOKIE"));
    EXPECT_FALSE(HTTPFieldIsSecret("Cookies"));
    EXPECT_FALSE(HTTPFieldIsSecret("Host"));
    EXPECT_FALSE(HTTPFieldIsSecret(nullptr));
}

TEST(HTTPHEaderWriter, StatusBlock)
{
    HTTPHEader h;
    EXPECT_EQ(h.capacity, 1024u);
    EXPECT_EQ(h.used, 0u);
    // The version alone writes nothing; it is kept for the next status or request line.
    h.SetHTTPVersion(1, 1);
    EXPECT_EQ(h.used, 0u);
    h.SetHTTPStatus(HTTP_STATUS_200);
    h.SetContentLength(0);
    // The block is complete after each call. A later line goes in before the closing blank line,
    // so exactly one blank line remains.
    EXPECT_EQ(Block(h), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(h.used, strlen(h.buffer));

    // Setting the status again drops the lines added before.
    h.AddField("X-A", "1");
    h.SetHTTPResult("404 Not Found");
    EXPECT_EQ(Block(h), "HTTP/1.1 404 Not Found\r\n\r\n");

    h.SetHTTPVersion(1, 0);
    h.SetHTTPStatus(HTTP_STATUS_503);
    EXPECT_EQ(Block(h), "HTTP/1.0 503 Service Unavailable\r\n\r\n");
}

TEST(HTTPHEaderWriter, LinesInCallOrder)
{
    HTTPHEader h;
    h.SetHTTPVersion(1, 1);
    h.SetHTTPStatus(HTTP_STATUS_206);
    // One call writes three lines. Both ends of the range count, so 0-99 gives a length of 99 - 0
    // + 1 = 100, and 5-5 below gives 1.
    h.SetContentRange(0, 99, 1000);
    h.SetContentType("text/plain");
    h.SetContentEncoding(2);  // nothing
    h.SetContentEncoding(HTTP_CONTENT_ENCODING_GZIP);
    h.SetUpgrade(0);  // nothing
    h.SetUpgrade(HTTP_UPGRADE_WEBSOCKET);
    h.SetETag("abc");
    h.SetSecWebSocketAccept("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    h.AddHeaderLine("Cache-Control: no-cache");
    // A second call appends its lines again instead of replacing the first ones, and an unknown
    // total is written as "*".
    h.SetContentRange(5, 5, HTTP_RANGE_TOTAL_UNKNOWN);
    EXPECT_EQ(Block(h),
              "HTTP/1.1 206 Partial Content\r\n"
              "Accept-Ranges: bytes\r\n"
              "Content-Range: bytes 0-99/1000\r\n"
              "Content-Length: 100\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Encoding: gzip\r\n"
              "Upgrade: websocket\r\n"
              "Etag: \"abc\"\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "Cache-Control: no-cache\r\n"
              "Accept-Ranges: bytes\r\n"
              "Content-Range: bytes 5-5/*\r\n"
              "Content-Length: 1\r\n"
              "\r\n");
}

TEST(HTTPHEaderWriter, RequestLine)
{
    struct Case {
        int method;
        const char* line;
    };
    const Case cases[] = {
        { HTTP_METHOD_DELETE, "DELETE /x HTTP/1.1\r\n\r\n" },
        { HTTP_METHOD_GET, "GET /x HTTP/1.1\r\n\r\n" },
        { HTTP_METHOD_PATCH, "PATCH /x HTTP/1.1\r\n\r\n" },
        { 0, "NONE /x HTTP/1.1\r\n\r\n" },
        { 18, "NONE /x HTTP/1.1\r\n\r\n" },
    };
    for (const Case& c : cases) {
        // No version is set here, so the expected lines also fix the default of 1.1.
        HTTPHEader h;
        h.SetRequestLine(c.method, "/x");
        EXPECT_EQ(Block(h), c.line);
    }

    HTTPHEader h;
    h.SetHTTPVersion(1, 0);
    h.SetRequestLine(HTTP_METHOD_POST, "/up");
    h.AddField("Host", "example.com");
    // This length is above 4294967295, so it would be cut short if it passed through 32 bits.
    h.SetContentLength(12345678901ULL);
    EXPECT_EQ(Block(h), "POST /up HTTP/1.0\r\nHost: example.com\r\nContent-Length: 12345678901\r\n\r\n");
    // A new request line drops the fields of the last request.
    h.SetRequestLine(HTTP_METHOD_GET, "/");
    EXPECT_EQ(Block(h), "GET / HTTP/1.0\r\n\r\n");
}

TEST(HTTPHEaderWriter, GrowsInSteps)
{
    HTTPHEader h;
    h.SetHTTPVersion(1, 1);
    h.SetHTTPStatus(HTTP_STATUS_200);
    std::string expect = "HTTP/1.1 200 OK\r\n";
    // Each field line takes 9 + 2 + 700 + 2 = 713 bytes. With the 17-byte status line and the
    // closing 2 bytes, the second field needs 1445 bytes and outgrows the initial 1024. One line
    // is also longer than a 512-byte step.
    std::string longValue(700, 'v');
    for (int i = 0; i < 10; i++) {
        std::string name = "X-Field-" + std::to_string(i);
        h.AddField(name.c_str(), longValue.c_str());
        expect += name + ": " + longValue + "\r\n";
        EXPECT_EQ(h.capacity % 512, 0u);
        // Capacity must stay strictly above used because the terminating zero needs a byte that
        // used does not count.
        EXPECT_GT(h.capacity, h.used);
    }
    expect += "\r\n";
    EXPECT_EQ(Block(h), expect);
    EXPECT_EQ(h.buffer[h.used], 0);
}

TEST(HTTPHEaderWriterDeath, EmptyStatusText)
{
    HTTPHEader h;
    EXPECT_DEATH(h.SetHTTPResult(""), "empty string not allowed");
}

}
