// The log's blanking on any bytes, with a secret of this run known to it:
// the first bytes of the input are the secret, the rest the piece of a line
// or a stream (and, followed as a stream, two reads of it, cut at its
// middle, and reads of a size the input picks; also as a stream of
// messages). It reads and writes only inside the piece, changes bytes only to
// '*', leaves the length as it was, and no copy of the secret stays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log_redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    size_t secretLength = data[0] % 24;
    if (size < 1 + secretLength) return 0;
    std::string secret(reinterpret_cast<const char*>(data + 1), secretLength);
    const uint8_t* piece = data + 1 + secretLength;
    size_t length = size - 1 - secretLength;
    LogSecret held(secret);
    for (bool edges : { false, true }) {
        // Exactly the piece's bytes, so that a read past them is seen.
        std::vector<uint8_t> bytes(piece, piece + length);
        log_redact(bytes.data(), bytes.size(), edges);
        for (size_t i = 0; i < length; i++)
            if (bytes[i] != piece[i] && bytes[i] != '*') abort();
        if (!secret.empty() && secret.find('*') == std::string::npos &&
            std::string(bytes.begin(), bytes.end()).find(secret) != std::string::npos)
            abort();
    }
    // Two reads cut at the middle, and reads of a size the first byte
    // picks: frame headers, chunk lines and HTTP headers cut anywhere; and
    // the same bytes read as a stream of the web server's messages (their
    // headers, lengths and connections are the input's).
    size_t step = 1 + (size_t)(data[0] / 24) * 13;
    for (int way = 0; way < 3; way++) {
        bool halves = way == 0;
        std::vector<uint8_t> bytes(piece, piece + length);
        LogStream stream;
        if (way == 2) stream.messageHeader = 12;
        if (halves) {
            size_t cut = length / 2;
            log_redact_stream(&stream, bytes.data(), cut);
            log_redact_stream(&stream, bytes.data() + cut, length - cut);
        }
        else
            for (size_t at = 0; at < length; at += step)
                log_redact_stream(&stream, bytes.data() + at, std::min(step, length - at));
        for (size_t i = 0; i < length; i++)
            if (bytes[i] != piece[i] && bytes[i] != '*') abort();
    }
    return 0;
}
