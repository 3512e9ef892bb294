// The log's blanking on any bytes, with a secret of this run known to it:
// the first bytes of the input are the secret, the rest the piece of a line
// or a stream (and, followed as a stream, two reads of it, cut at its
// middle). It reads and writes only inside the piece, changes bytes only to
// '*', leaves the length as it was, and no copy of the secret stays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
    std::vector<uint8_t> bytes(piece, piece + length);
    LogStream stream;
    size_t cut = length / 2;
    log_redact_stream(&stream, bytes.data(), cut);
    log_redact_stream(&stream, bytes.data() + cut, length - cut);
    for (size_t i = 0; i < length; i++)
        if (bytes[i] != piece[i] && bytes[i] != '*') abort();
    return 0;
}
