// Tone segments of any content (frequencies, levels, times, flags) and any
// count: the generator stays inside its table and buffers and always ends a
// non-repeating sequence.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "deviceio/tone_generator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    ToneGenerator gen;
    int16 out[320];
    int16 under[320];
    for (unsigned i = 0; i < 320; i++) under[i] = int16(i * 97);
    size_t pos = 0;
    while (pos + 2 <= size) {
        unsigned flags = data[pos] & 0x3F;
        unsigned count = data[pos + 1] % 8;
        pos += 2;
        std::vector<ToneSegment> segs(count);
        size_t bytes = count * sizeof(ToneSegment);
        if (pos + bytes > size) break;
        if (bytes) memcpy(segs.data(), data + pos, bytes);
        pos += bytes;
        // Keep times short so a run ends in reasonable time.
        for (auto& s : segs) {
            s.on %= 64;
            s.off %= 64;
        }
        gen.Play(flags, count, segs.data());
        unsigned rate = (flags & 1) ? 8000 : 16000;
        gen.Generate(out, rate / 50, rate, under, (flags & 0x40) != 0, (flags & 0x30) == 0x30 ? 2u : 0u);
        if (flags & 0x20) gen.Stop(true);
    }
    gen.Stop(false);
    return 0;
}
