// Random frames into the WebM container, VP8 and VP9: every piece it hands
// out is made of elements whose sizes add up exactly (the first piece an EBML
// header and a Segment of unknown size, every other one a single Cluster).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/record/webm_container.h"

namespace {

struct Element {
    uint32_t id;
    size_t data;
    uint64_t size;
    bool unknown;
};

Element Read(const uint8_t* d, size_t pos, size_t end)
{
    if (pos >= end) abort();
    unsigned idLength = d[pos] & 0x80 ? 1 : d[pos] & 0x40 ? 2 : d[pos] & 0x20 ? 3 : d[pos] & 0x10 ? 4 : 0;
    if (!idLength || end - pos < idLength + 1) abort();
    Element e{ 0, 0, 0, false };
    for (unsigned i = 0; i < idLength; i++) e.id = e.id << 8 | d[pos + i];
    pos += idLength;
    unsigned n = 1;
    while (n <= 8 && !(d[pos] & (0x100 >> n))) n++;
    if (n > 8 || end - pos < n) abort();
    uint64_t v = d[pos] & (0xff >> n);
    bool ones = v == (0xffu >> n);
    for (unsigned i = 1; i < n; i++) {
        v = v << 8 | d[pos + i];
        ones = ones && d[pos + i] == 0xff;
    }
    e.data = pos + n;
    e.unknown = ones;
    e.size = ones ? end - e.data : v;
    if (e.size > end - e.data) abort();
    return e;
}

bool IsMaster(uint32_t id)
{
    switch (id) {
    case 0x1a45dfa3: case 0x18538067: case 0x114d9b74: case 0x4dbb: case 0x1549a966: case 0x1654ae6b: case 0xae:
    case 0xe0: case 0x1f43b675: case 0xa0:
        return true;
    default:
        return false;
    }
}

// Walks [begin, end); returns the IDs found at this level.
std::vector<uint32_t> Walk(const uint8_t* d, size_t begin, size_t end, int depth)
{
    std::vector<uint32_t> ids;
    size_t pos = begin;
    while (pos < end) {
        Element e = Read(d, pos, end);
        ids.push_back(e.id);
        if (e.unknown && e.id != 0x18538067) abort();
        if (IsMaster(e.id) && depth < 6) Walk(d, e.data, e.data + size_t(e.size), depth + 1);
        if (e.id == 0xa1 && (e.size < 4 || d[e.data] != 0x81)) abort();
        pos = e.data + size_t(e.size);
    }
    return ids;
}

class Sink : public UMediaContainer {
public:
    void ContainerSample(const uint8* data, unsigned length) override
    {
        if (!data || !length) abort();
        std::vector<uint32_t> ids = Walk(data, 0, length, 0);
        if (ids.size() == 2) {
            if (ids[0] != 0x1a45dfa3 || ids[1] != 0x18538067) abort();
            Element segment = Read(data, WebMContainer::EBML_HEADER_SIZE, length);
            std::vector<uint32_t> inside = Walk(data, segment.data, length, 1);
            const uint32_t want[] = { 0x114d9b74, 0x1549a966, 0x1654ae6b, 0x1f43b675 };
            if (inside.size() != 4 || memcmp(inside.data(), want, sizeof(want)) != 0) abort();
        } else if (ids.size() != 1 || ids[0] != 0x1f43b675) {
            abort();
        }
    }
};

}

// The first byte picks VP8 or VP9; then frames as a control byte (bit 0:
// Initialize first), a 16-bit length and a 16-bit timestamp step, then the
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Sink sink;
    WebMContainer webm(&sink, nullptr, data[0] & 1);
    uint32_t timestamp = 0;
    size_t pos = 1;
    while (pos + 5 <= size) {
        uint8_t control = data[pos];
        size_t length = size_t(data[pos + 1]) << 8 | data[pos + 2];
        // Steps up to 6.5 s, and now and then a jump of hours.
        timestamp += uint32_t(data[pos + 3]) << 8 | data[pos + 4];
        if (control & 0x80) timestamp += uint32_t(control) << 20;
        pos += 5;
        if (length > size - pos) length = size - pos;
        if (control & 1) webm.Initialize();
        uint8_t* copy = length ? static_cast<uint8_t*>(malloc(length)) : nullptr;
        if (copy) memcpy(copy, data + pos, length);
        webm.PutSample(copy, unsigned(length), timestamp);
        free(copy);
        pos += length;
    }
    webm.Initialize();
    return 0;
}
