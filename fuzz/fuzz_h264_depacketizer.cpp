// Random payloads against the H.264 depacketizer: no access outside the
// payloads or the frame buffer, and every frame it hands on fits the buffer
// and starts with a start code.
#include <cstdlib>

#include "deviceio/video/video_depacketizer.h"
#include "fuzz/video_fuzz_input.h"

namespace {
struct Sink : UVideoDepacketizer {
    void DepacketizedFrame(const uint8_t* f, size_t n, uint32_t) override
    {
        if (n > VIDEO_FRAME_BUFFER || n < 5 || f[0] || f[1] || f[2] || f[3] != 1) abort();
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
    static H264Depacketizer d(&sink, nullptr, nullptr);
    static uint32_t base;
    base += 1u << 24;
    FuzzPayloads in{data, size};
    in.timestamp = base;
    in.Each([&](const uint8_t* p, size_t n, uint32_t ts, int diff, bool marker) { d.Recv(p, n, ts, diff, marker); });
    uint8_t end = 0x41;
    d.Recv(&end, 1, in.timestamp + 3000, 0, true);
    return 0;
}
