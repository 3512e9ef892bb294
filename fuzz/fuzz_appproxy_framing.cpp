// Where the app proxy ends each request of a browser's connection: a byte
// stream of pipelined requests, cut into reads at arbitrary points, goes
// through the header search, the framing header lines and the body framing
// the way a passthrough and the ones it hands the connection to take it.
// The requests framed are the stream's own bytes in order, none longer than
// the stream, and where they end does not depend on how the reads were cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "appservice/appproxy/request_framing.h"

namespace {

// The longest header a passthrough gathers before it gives up.
constexpr size_t MAX_HEADER = 65536;

// The lengths of the requests framed, and the bytes of the one still open.
struct Framed {
    std::vector<size_t> lengths;
    bool broken = false;
    size_t open = 0;
};

// One connection: each request is read by a passthrough of its own, which
// starts with what the one before had read past its request's end.
Framed Frame(const std::string& stream, const std::string& cuts)
{
    Framed out;
    std::string head, next;
    bool headerDone = false;
    size_t taken = 0;   // header and body bytes of the open request
    appproxy::RequestFraming framing;
    std::vector<std::string> reads;
    for (size_t at = 0, k = 0; at < stream.size(); k++) {
        size_t n = stream.size() - at;
        if (k < cuts.size() && (size_t)(unsigned char)cuts[k] + 1 < n) n = (size_t)(unsigned char)cuts[k] + 1;
        reads.push_back(stream.substr(at, n));
        at += n;
    }
    std::string pending;   // handed over from the request before
    size_t read = 0;
    for (;;) {
        std::string data;
        if (!pending.empty()) data.swap(pending);
        else if (read < reads.size()) data = reads[read++];
        else break;
        if (!headerDone) {
            size_t before = head.size(), end = 0, bodyStart = 0;
            head += data;
            if (!appproxy::FindHeaderEnd(head, before, &end, &bodyStart)) {
                if (head.size() > MAX_HEADER) {
                    out.broken = true;
                    break;
                }
                continue;
            }
            if (end > bodyStart || bodyStart > head.size()) __builtin_trap();
            // The request line is not a framing line; the others are.
            size_t pos = head.find('\n');
            bool bad = false;
            while (!bad && pos != std::string::npos && pos + 1 < end) {
                size_t nl = head.find('\n', pos + 1);
                if (nl == std::string::npos || nl >= end) nl = end - 1;
                std::string line = head.substr(pos + 1, nl - pos - 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty() && !framing.HeaderLine(line)) bad = true;
                pos = nl;
            }
            if (bad) {
                out.broken = true;
                break;
            }
            headerDone = true;
            taken = bodyStart;
            data = head.substr(bodyStart);
            head.clear();
        }
        bool broken = false;
        std::string body = framing.Body(data, &next, &broken);
        if (broken) {
            out.broken = true;
            break;
        }
        if (body.size() > data.size()) __builtin_trap();
        taken += body.size();
        if (!framing.Done()) continue;
        out.lengths.push_back(taken);
        // The next passthrough starts with what was read past the end.
        framing = appproxy::RequestFraming();
        headerDone = false;
        taken = 0;
        pending.swap(next);
        next.clear();
    }
    out.open = headerDone ? taken : head.size();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // "<read sizes>\0<stream>"
    std::string in((const char*)data, size);
    size_t zero = in.find('\0');
    std::string cuts = zero == std::string::npos ? std::string() : in.substr(0, zero);
    std::string stream = zero == std::string::npos ? in : in.substr(zero + 1);

    Framed whole = Frame(stream, std::string());
    Framed pieces = Frame(stream, cuts);
    for (const Framed* f : {&whole, &pieces}) {
        size_t sum = 0;
        for (size_t n : f->lengths) {
            if (n == 0 || n > stream.size()) __builtin_trap();
            sum += n;
        }
        if (sum > stream.size()) __builtin_trap();
        if (!f->broken && sum + f->open != stream.size()) __builtin_trap();
    }
    // Where a request ends does not depend on how the reads were cut.
    size_t common = whole.lengths.size() < pieces.lengths.size() ? whole.lengths.size() : pieces.lengths.size();
    for (size_t i = 0; i < common; i++)
        if (whole.lengths[i] != pieces.lengths[i]) __builtin_trap();
    if (!whole.broken && !pieces.broken && whole.lengths.size() != pieces.lengths.size()) __builtin_trap();
    return 0;
}
