// What the app proxy reads of an origin's answer: header lines with the
// Location rewritten into the proxy, and a chunked body fed in pieces split
// anywhere, which must decode the same as in one piece.
#include <cstddef>
#include <cstdint>
#include <string>

#include "appservice/appproxy/appproxy.h"

namespace {

appproxy::ChunkDecoder::Result Decode(const std::string& body, const std::string& splits, std::string* out,
                                      size_t* used)
{
    appproxy::ChunkDecoder d;
    appproxy::ChunkDecoder::Result r = appproxy::ChunkDecoder::MORE;
    size_t at = 0, k = 0;
    *used = 0;
    while (at < body.size() && r == appproxy::ChunkDecoder::MORE) {
        size_t n = body.size() - at;
        if (k < splits.size()) n = n < (size_t)(unsigned char)splits[k] + 1 ? n : (size_t)(unsigned char)splits[k] + 1;
        k++;
        size_t u = 0;
        r = d.Feed(body.data() + at, n, [out](const char* p, size_t len) { out->append(p, len); }, &u);
        if (u > n) __builtin_trap();
        at += u;
        *used = at;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string in((const char*)data, size);
    // "<split sizes>\0<header>\r\n\r\n<body>"
    size_t zero = in.find('\0');
    std::string splits = zero == std::string::npos ? std::string() : in.substr(0, zero);
    std::string rest = zero == std::string::npos ? in : in.substr(zero + 1);
    size_t end = rest.find("\r\n\r\n");
    std::string header = rest.substr(0, end);
    std::string body = end == std::string::npos ? std::string() : rest.substr(end + 4);

    for (size_t pos = 0; pos <= header.size();) {
        size_t nl = header.find('\n', pos);
        if (nl == std::string::npos) nl = header.size();
        std::string line = header.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 9, "location:") != 0) continue;
        std::string value = line.substr(9);
        // Half of the hosts count as the person's PBX: both ways out are taken.
        std::string out = appproxy::RewriteLocation(
            value, "localhost:8080", "appproxy/ext/", value.size() & 1, false, value.size() & 2,
            [](const std::string& host, const std::string&) { return host.size() & 1; });
        // The rewritten value adds no line of its own.
        if (value.find_first_of("\r\n") == std::string::npos && out.find_first_of("\r\n") != std::string::npos)
            __builtin_trap();
    }

    std::string whole, pieces;
    size_t usedWhole = 0, usedPieces = 0;
    appproxy::ChunkDecoder::Result a = Decode(body, std::string(), &whole, &usedWhole);
    appproxy::ChunkDecoder::Result b = Decode(body, splits, &pieces, &usedPieces);
    if (a != b) __builtin_trap();
    if (a == appproxy::ChunkDecoder::DONE && (whole != pieces || usedWhole != usedPieces)) __builtin_trap();
    if (whole.size() > body.size()) __builtin_trap();
    return 0;
}
