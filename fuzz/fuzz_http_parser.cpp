// Feeds arbitrary bytes to the HTTP message parser as a stream of pipelined
// messages with bodies (by Content-Length or by chunks), once whole and once
// in small pieces; both ways must see the same messages. One parser reads
// requests and responses (the first line decides), so both sides are fuzzed.
// A request it takes with a transfer coding has exactly one end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "network/http_parser.h"
#include "runtime/debug.h"

using namespace HTTPLib;

namespace {

class Normalizer : public UHTTPParser {
public:
    bool RequestLineParsed(HTTPParser* parser) override
    {
        // Refuse some requests so that the refused path runs too.
        if (parser->method == HTTP_METHOD_TRACE) return false;
        parser->NormalizeRequestTarget();
        if (parser->target[0] == '/') {
            // No dot segment may survive in the path of an origin-form target.
            std::string path(parser->target, strcspn(parser->target, "?"));
            path += "/";
            if (path.find("/./") != std::string::npos || path.find("/../") != std::string::npos) abort();
        }
        return true;
    }
};

struct Event {
    int result;
    size_t end;
    int method;
    unsigned version;
    uint64_t copySize;
    std::string target;
    bool operator==(const Event& o) const
    {
        return result == o.result && end == o.end && method == o.method && version == o.version &&
               copySize == o.copySize && target == o.target;
    }
};

void Inspect(HTTPParser& p)
{
    char* copy;
    uint64_t size;
    p.CopyFieldsToNewBuffer(&copy, &size);
    if (size != p.copySize && p.fields) abort();
    if (size && copy[size - 1] != 0) abort();
    free(copy);
    for (HTTPParser::HTTPFieldList* f = p.fields; f; f = f->next) {
        if (p.FindField(f->name) != f) abort();
    }
    unsigned n = 0;
    for (HTTPRange* r = p.ranges; r; r = r->next) n++;
    if (n != p.rangeCount) abort();
    (void)p.IsChunkedTransfer();
    // A request taken with a transfer coding is HTTP/1.1 and ends where one
    // list, read by any peer, ends: chunked last, no empty element.
    HTTPParser::HTTPFieldList* codings = p.method != HTTP_METHOD_NONE ? p.FindField("transfer-encoding") : nullptr;
    if (codings) {
        if (p.version < 0x101) abort();
        std::string last;
        for (uint64_t i = 0; i < codings->count; i++) {
            std::string list = codings->values[i];
            for (size_t from = 0;;) {
                size_t comma = list.find(',', from);
                std::string element = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                size_t b = element.find_first_not_of(" \t");
                if (b == std::string::npos) abort();
                last = element.substr(b, element.find_last_not_of(" \t") + 1 - b);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        }
        if (strcasecmp(last.c_str(), "chunked") != 0) abort();
    }
}

// Skips a chunked body; false when its framing is bad or incomplete.
bool SkipChunked(const uint8_t* data, size_t size, size_t* at, size_t step)
{
    HTTPChunkSizeParser chunk;
    for (;;) {
        do {
            size_t n = std::min(step, size - *at);
            *at += chunk.ParseData(data + *at, n);
        } while (chunk.parseResult == HTTP_PARSE_MORE_DATA && *at < size);
        if (chunk.parseResult != HTTP_PARSE_COMPLETE) return false;
        if (chunk.size == 0) return true;
        if (chunk.size > size - *at) return false;
        *at += chunk.size;
        if (size - *at < 2 || memcmp(data + *at, "\r\n", 2) != 0) return false;
        *at += 2;
    }
}

std::vector<Event> Run(const uint8_t* data, size_t size, size_t step)
{
    std::vector<Event> events;
    Normalizer user;
    HTTPParser p;
    size_t at = 0;
    while (at < size) {
        size_t start = at;
        size_t offered = at;
        int result;
        for (;;) {
            offered = std::min(size, offered + step);
            size_t c = p.ParseData(data + start, offered - start, &user);
            if (c > offered - start) abort();
            result = p.parseResult;
            if (result != HTTP_PARSE_MORE_DATA) {
                at = start + c;
                break;
            }
            start += c;
            if (offered == size) {
                at = size;
                break;
            }
        }
        // A bad message consumes nothing of the call that found it; where
        // that call started depends on the pieces, and the caller closes.
        events.push_back({ result, result == HTTP_PARSE_BAD_MESSAGE ? 0 : at, p.method, p.version, p.copySize, p.target ? p.target : "" });
        if (result == HTTP_PARSE_BAD_MESSAGE || result == HTTP_PARSE_MORE_DATA) break;
        if (result == HTTP_PARSE_REFUSED) continue;
        Inspect(p);
        if (p.IsChunkedTransfer()) {
            if (!SkipChunked(data, size, &at, step)) break;
        }
        else {
            at += static_cast<size_t>(std::min<uint64_t>(p.contentLength, size - at));
        }
    }
    return events;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every bad message is logged; the log would only slow the search down.
    debug->SetLogging(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    size_t step = 1 + data[0] % 16;
    data++;
    size--;
    std::vector<Event> whole = Run(data, size, size ? size : 1);
    std::vector<Event> pieces = Run(data, size, step);
    if (!(whole == pieces)) abort();
    return 0;
}
