// Where the app proxy ends the requests of one browser connection: pipelined
// requests framed by their header's empty line, Content-Length and chunked
// coding, the same whether the stream comes in one read or a byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "appservice/appproxy/request_framing.h"

namespace {

// The lengths of the requests framed in stream, read in pieces of step bytes
// (0: in one read), each request by a framing of its own that starts with
// what the one before read past its end; "broken" ends the list when a
// request's end could not be told.
std::vector<std::string> Frame(const std::string& stream, size_t step)
{
    std::vector<std::string> out;
    std::string head, next, pending;
    bool headerDone = false;
    size_t taken = 0, at = 0;
    appproxy::RequestFraming framing;
    for (;;) {
        std::string data;
        if (!pending.empty()) data.swap(pending);
        else if (at < stream.size()) {
            size_t n = step ? std::min(step, stream.size() - at) : stream.size() - at;
            data = stream.substr(at, n);
            at += n;
        }
        else break;
        if (!headerDone) {
            size_t before = head.size(), end = 0, bodyStart = 0;
            head += data;
            if (!appproxy::FindHeaderEnd(head, before, &end, &bodyStart)) continue;
            const std::string requestLine = head.substr(0, head.find('\n'));
            framing.SetHttp10(requestLine.find(" HTTP/1.0") != std::string::npos);
            for (size_t pos = head.find('\n'); pos + 1 < end;) {
                size_t nl = head.find('\n', pos + 1);
                std::string line = head.substr(pos + 1, nl - pos - 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty() && !framing.HeaderLine(line)) {
                    out.push_back("broken");
                    return out;
                }
                pos = nl;
            }
            headerDone = true;
            taken = bodyStart;
            data = head.substr(bodyStart);
            head.clear();
        }
        bool broken = false;
        taken += framing.Body(data, &next, &broken).size();
        if (broken) {
            out.push_back("broken");
            return out;
        }
        if (!framing.Done()) continue;
        out.push_back(std::to_string(taken));
        framing = appproxy::RequestFraming();
        headerDone = false;
        pending.swap(next);
        next.clear();
    }
    return out;
}

std::string Join(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

TEST(AppProxyRequestFraming, PipelinedRequests)
{
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";   // 28 bytes
    struct Case {
        const char* name;
        std::string stream;
        const char* framed;   // request lengths, "broken" where the end is unknown
    } cases[] = {
        {"two GETs", get + get, "28 28"},
        {"a GET and half of the next", get + "GET /b HT", "28"},
        {"body by length, then a GET", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + get, "43 28"},
        {"length with blanks", "POST / HTTP/1.1\r\nContent-Length:  5 \t\r\n\r\nhello" + get, "46 28"},
        {"length 0", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + get, "38 28"},
        {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n" + get, "24 28"},
        {"chunks, extension and trailer, then a GET",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\nT: 1\r\n\r\n" + get, "70 28"},
        {"chunk sizes in hexadecimal", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n" + get,
         "67 28"},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nxGET", "broken"},
        {"a length beside chunks", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "broken"},
        {"chunks beside a length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", "broken"},
        {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", "broken"},
        {"a length of 20 digits", "POST / HTTP/1.1\r\nContent-Length: 10000000000000000000\r\n\r\n", "broken"},
        {"a signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", "broken"},
        {"chunked in capitals between blanks",
         "POST / HTTP/1.1\r\nTransfer-Encoding:  CHUNKED \r\n\r\n0\r\n\r\n" + get, "54 28"},
        {"chunked last after another coding",
         "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + get, "58 28"},
        {"another coding after chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
         "broken"},
        {"another coding on a later line",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", "broken"},
        {"a coding that is not chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nhello", "broken"},
        {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         "broken"},
        {"a word that holds chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", "broken"},
        {"a coding beside a length", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
         "broken"},
        {"a chunk size that is no number",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "broken"},
        {"a chunk longer than its size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
         "broken"},
        // What some peers read as framing and others do not.
        {"a coding named with an underscore", "POST / HTTP/1.1\r\nTransfer_Encoding: chunked\r\n\r\n0\r\n\r\n" + get,
         "broken"},
        {"a length named with an underscore", "POST / HTTP/1.1\r\ncontent_length: 5\r\n\r\nhello" + get, "broken"},
        {"a blank before the colon", "POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello" + get, "broken"},
        {"a folded line", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked,\r\n gzip\r\n\r\n0\r\n\r\n" + get, "broken"},
        {"a field line without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n" + get, "broken"},
        {"a control character in a value", "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n" + get, "broken"},
        {"a name that is no token", "GET / HTTP/1.1\r\nX(y): 1\r\n\r\n" + get, "broken"},
        {"a quoted line end in a chunk extension",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=\"\r\nabc\r\n0\r\n\r\n" + get, "broken"},
        {"a trailer line without a colon",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT\r\n\r\n" + get, "broken"},
        {"a blank behind a chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n" + get,
         "broken"},
        {"a blank behind a chunk extension",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1 \r\nabc\r\n0\r\n\r\n" + get, "broken"},
        {"bare line feeds in chunk lines", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n" + get,
         "broken"},
        {"a bare line feed behind chunk data",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n" + get, "broken"},
        {"a bare line feed ending the trailer",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\n" + get, "broken"},
        // RFC 9112 6.1: no transfer coding in HTTP/1.0, and chunked is the
        // last coding by every reading of the list.
        {"chunks in an HTTP/1.0 request", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get,
         "broken"},
        {"an HTTP/1.0 GET, then chunks", "GET / HTTP/1.0\r\n\r\nPOST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "18 52"},
        {"chunked, then an empty element", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked,\r\n\r\n0\r\n\r\n" + get,
         "broken"},
        {"an empty element, then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: , chunked\r\n\r\n0\r\n\r\n" + get,
         "broken"},
        {"an empty element between blanks", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked , \r\n\r\n0\r\n\r\n" + get,
         "broken"},
        // Trailer fields that frame the message: merged into the header by
        // some, they give another length.
        {"a length in the trailer",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nContent-Length: 3\r\n\r\n" + get,
         "broken"},
        {"a coding in the trailer",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\ntransfer-encoding: chunked\r\n\r\n" + get,
         "broken"},
        // What RFC 9112 allows of chunk extensions and trailers.
        {"extensions with blanks, quotes and no value",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 ; a = \"x;\\\"y\" ;b;c=d\r\nabc\r\n0\r\nT: 1\r\nU:\r\n\r\n" +
             get,
         "91 28"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Join(Frame(c.stream, 0)), c.framed) << c.name << ", in one read";
        EXPECT_EQ(Join(Frame(c.stream, 1)), c.framed) << c.name << ", a byte at a time";
        EXPECT_EQ(Join(Frame(c.stream, 7)), c.framed) << c.name << ", seven bytes at a time";
    }
}

}  // namespace
