// Where one request on a browser's connection ends, and so where the next
// one begins: the header ends with its first empty line, the body is as long
// as its Content-Length or runs to the end of its chunked coding. Both the
// proxy and the origin must read the same end: bytes one of them takes for
// the next request would reach the origin as a request nobody checked.
#pragma once

#include <string>

#include "appservice/appproxy/appproxy.h"
#include "runtime/int_types.h"

namespace appproxy {

// A header line's value: after the colon, without blanks around it.
std::string HeaderValue(const std::string& line);
// A Content-Length value: decimal digits only, at most 19 of them.
bool ParseLength(const std::string& value, uint64* out);

// The end of the request header that is being gathered in head: true when
// its empty line is there, with *end just after the line break of its last
// line and *bodyStart just after the empty line. The bytes before scanFrom
// were looked at before (the empty line may have begun in their last three).
bool FindHeaderEnd(const std::string& head, size_t scanFrom, size_t* end, size_t* bodyStart);

class RequestFraming {
public:
    // One header line without its line break (the request line excluded).
    // False when the request's end is in doubt: two lengths, a length beside
    // a transfer coding, a length that is no number, a coding whose last one
    // is not chunked, chunked applied twice, an empty coding, a coding in an
    // HTTP/1.0 request; or when the line is no field
    // line every peer reads alike (HTTPRequestFieldLineValid).
    bool HeaderLine(const std::string& line);
    // The request line named HTTP/1.0 (said before the header lines).
    void SetHttp10(bool is10) { http10 = is10; }
    // Bytes after the header, as they come: returns the ones that belong to
    // this request's body and adds those after its end to *next. *broken: the
    // chunked coding is malformed, and where the request ends is unknown.
    std::string Body(const std::string& data, std::string* next, bool* broken);
    // The body has ended, or there is none.
    bool Done() const { return remaining == 0 && !chunked; }

private:
    bool http10 = false;
    bool lengthGiven = false;
    bool codingGiven = false;   // a Transfer-Encoding line was seen
    bool chunkedSeen = false;
    bool chunked = false;   // more of a chunked body is to come
    uint64 remaining = 0;
    ChunkDecoder chunks{ true };
};

}  // namespace appproxy
