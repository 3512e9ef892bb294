// Random frames into the MP4 container: every piece it hands out is a run of
// boxes whose sizes add up exactly, down through every box that holds boxes,
// and every fragment's data offset points into its own mdat.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/record/mp4_container.h"
#include "runtime/debug.h"

namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool IsContainer(const uint8_t* type, size_t* skip)
{
    static const char* const plain[] = { "moov", "trak", "mdia", "minf", "dinf", "stbl", "mvex", "moof", "traf" };
    for (const char* t : plain)
        if (memcmp(type, t, 4) == 0) {
            *skip = 8;
            return true;
        }
    if (memcmp(type, "stsd", 4) == 0 || memcmp(type, "dref", 4) == 0) {
        *skip = 16;
        return true;
    }
    if (memcmp(type, "avc1", 4) == 0) {
        *skip = 86;
        return true;
    }
    return false;
}

void Walk(const uint8_t* d, size_t begin, size_t end, int depth)
{
    size_t pos = begin;
    while (pos < end) {
        if (end - pos < 8) abort();
        size_t size = Be32(d + pos);
        if (size < 8 || size > end - pos) abort();
        size_t skip;
        if (depth < 8 && IsContainer(d + pos + 4, &skip)) {
            if (skip > size) abort();
            Walk(d, pos + skip, pos + size, depth + 1);
        }
        if (memcmp(d + pos + 4, "moof", 4) == 0) {
            // One sample right after the moof's own 8-byte mdat header.
            if (size != MP4Container::MOOF_SIZE || pos + size + 8 > end) abort();
            if (memcmp(d + pos + size + 4, "mdat", 4) != 0) abort();
            uint32_t sample = Be32(d + pos + 96);
            if (Be32(d + pos + 92) != size + 8 || Be32(d + pos + size) != sample + 8) abort();
        }
        pos += size;
    }
}

class Sink : public UMediaContainer {
public:
    void ContainerSample(const uint8* data, unsigned length) override
    {
        if (!data || !length) abort();
        Walk(data, 0, length, 0);
    }
};

// A small SPS (with an emulation-prevention byte) and PPS of a real stream,
// so that most inputs get past the first piece.
const uint8_t parameterSets[] = { 0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x0d, 0xda, 0x05, 0x07, 0xec, 0x04, 0x40, 0x00,
                                  0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0f, 0x03, 0xc5, 0x0a, 0xa8, 0, 0, 1,
                                  0x68, 0xce, 0x0f, 0xc8 };

const bool quiet = (debug->SetLogging(false), true);

}

// Frames: a control byte (bit 0: Initialize first, bit 1: parameter sets
// first), a 16-bit length and a 16-bit timestamp step, then the bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)quiet;
    Sink sink;
    MP4Container mp4(&sink, nullptr);
    uint32_t timestamp = 0;
    std::vector<uint8_t> frame;
    size_t pos = 0;
    while (pos + 5 <= size) {
        uint8_t control = data[pos];
        size_t length = size_t(data[pos + 1]) << 8 | data[pos + 2];
        timestamp += uint32_t(data[pos + 3]) << 8 | data[pos + 4];
        pos += 5;
        if (length > size - pos) length = size - pos;
        if (control & 1) mp4.Initialize();
        frame.clear();
        if (control & 2) frame.insert(frame.end(), parameterSets, parameterSets + sizeof(parameterSets));
        frame.insert(frame.end(), data + pos, data + pos + length);
        pos += length;
        // The container must not read past the frame: give it its own copy.
        uint8_t* copy = frame.empty() ? nullptr : static_cast<uint8_t*>(malloc(frame.size()));
        if (copy) memcpy(copy, frame.data(), frame.size());
        mp4.PutSample(copy, unsigned(frame.size()), timestamp);
        free(copy);
    }
    mp4.Initialize();
    return 0;
}
