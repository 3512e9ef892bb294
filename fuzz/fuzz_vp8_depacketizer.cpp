// Random payloads against the VP8 depacketizer: no access outside the
// payloads or the frame buffer; frames handed on fit the buffer.
#include <cstdlib>

#include "deviceio/video/video_depacketizer.h"
#include "fuzz/video_fuzz_input.h"

namespace {
struct Sink : UVideoDepacketizer {
    void DepacketizedFrame(const uint8_t* f, size_t n, uint32_t) override
    {
        if (n == 0 || n > VIDEO_FRAME_BUFFER) abort();
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < n; i++) sum = (uint8_t)(sum + f[i]);
    }
    void DepacketizedFrameLost() override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One depacketizer for the whole run (its frame buffer is large); each
    // input starts far from the previous one's timestamps, which begins a
    // new frame.
    static Sink sink;
    static Vp8Depacketizer d(&sink, nullptr, nullptr);
    static uint32_t base;
    base += 1u << 24;
    FuzzPayloads in{data, size};
    in.timestamp = base;
    in.Each([&](const uint8_t* p, size_t n, uint32_t ts, int diff, bool marker) { d.Recv(p, n, ts, diff, marker); });
    uint8_t end = 0x10;
    d.Recv(&end, 1, in.timestamp + 3000, 0, true);
    return 0;
}
