// Request framing of the app proxy's browser connections.
#include "appservice/appproxy/request_framing.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "network/http_parser.h"

namespace appproxy {

namespace {

bool StartsNoCase(const std::string& s, const char* prefix)
{
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

}  // namespace

std::string HeaderValue(const std::string& line)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos) return "";
    size_t s = line.find_first_not_of(" \t", colon + 1);
    if (s == std::string::npos) return "";
    size_t e = line.find_last_not_of(" \t");
    return line.substr(s, e - s + 1);
}

bool ParseLength(const std::string& v, uint64* out)
{
    if (v.empty() || v.size() > 19) return false;
    uint64 n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (uint64)(c - '0');
    }
    *out = n;
    return true;
}

bool FindHeaderEnd(const std::string& head, size_t scanFrom, size_t* end, size_t* bodyStart)
{
    // The header ends with the first empty line: "\n\n" or "\n\r\n".
    for (size_t i = scanFrom > 3 ? scanFrom - 3 : 0; i < head.size(); i++) {
        if (head[i] != '\n') continue;
        if (i + 1 < head.size() && head[i + 1] == '\n') {
            *end = i + 1;
            *bodyStart = i + 2;
            return true;
        }
        if (i + 2 < head.size() && head[i + 1] == '\r' && head[i + 2] == '\n') {
            *end = i + 1;
            *bodyStart = i + 3;
            return true;
        }
    }
    return false;
}

bool RequestFraming::HeaderLine(const std::string& line)
{
    if (!HTTPLib::HTTPRequestFieldLineValid(line.data(), line.size())) return false;
    if (StartsNoCase(line, "content-length:")) {
        if (lengthGiven || codingGiven || !ParseLength(HeaderValue(line), &remaining)) return false;
        lengthGiven = true;
    }
    else if (StartsNoCase(line, "transfer-encoding:")) {
        // The body ends where its last coding ends: only chunked, applied
        // once and last, tells us (and the origin) where that is. Any other
        // last coding leaves the end to the origin's guess.
        // HTTP/1.0 knows no transfer codings: the origin may read this body
        // by its length or to the close (RFC 9112 6.1).
        if (lengthGiven || http10) return false;
        codingGiven = true;
        std::string value = HeaderValue(line);
        for (size_t from = 0; from <= value.size();) {
            size_t comma = value.find(',', from);
            if (comma == std::string::npos) comma = value.size();
            size_t b = from, e = comma;
            while (b < e && (value[b] == ' ' || value[b] == '\t')) b++;
            while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) e--;
            // An empty element ("chunked,") is the last coding for some
            // readers: they end the body elsewhere.
            if (e == b) return false;
            bool isChunked = e - b == 7 && strncasecmp(value.c_str() + b, "chunked", 7) == 0;
            if (isChunked && chunkedSeen) return false;
            chunkedSeen = chunkedSeen || isChunked;
            chunked = isChunked;
            from = comma + 1;
        }
        if (!chunked) return false;
        remaining = 0;
    }
    return true;
}

std::string RequestFraming::Body(const std::string& data, std::string* next, bool* broken)
{
    *broken = false;
    if (Done()) {
        *next += data;
        return std::string();
    }
    size_t take = data.size();
    if (chunked) {
        size_t used = 0;
        ChunkDecoder::Result r = chunks.Feed(data.data(), data.size(), [](const char*, size_t) {}, &used);
        if (r == ChunkDecoder::BAD_SIZE || r == ChunkDecoder::BAD_END) {
            *broken = true;
            return std::string();
        }
        if (r == ChunkDecoder::DONE) {
            chunked = false;
            take = used;
        }
    }
    else {
        if (remaining < take) take = (size_t)remaining;
        remaining -= take;
    }
    *next += data.substr(take);
    return data.substr(0, take);
}

}  // namespace appproxy
