// Random packets and requests against the jitter buffer of every coder it
// serves: no access outside its slots, store or reassembly area, and every
// handed-out frame within the sizes the buffer promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/jitter_buffer.h"
#include "runtime/debug.h"

namespace {

class Sink : public UJitterBuffer {
public:
    void JitterBufferFrame(const uint8* payload, unsigned length) override
    {
        if (!payload && length) abort();
        if (length > jitter_buffer::REASSEMBLY_BYTES) abort();
        // Volatile keeps the compiler from dropping the loop, whose purpose is to touch each byte
        // of the frame.
        volatile uint8 sum = 0;
        for (unsigned i = 0; i < length; i++) sum = uint8(sum + payload[i]);
    }
};

struct Reader {
    const uint8_t* p;
    size_t left;
    // Reads the highest byte first and never fails: 03 E8 gives 1000, a lone 03 gives 3, and an
    // exhausted input gives 0.
    uint32 take(unsigned bytes)
    {
        uint32 v = 0;
        for (unsigned i = 0; i < bytes && left; i++, left--) v = (v << 8) | *p++;
        return v;
    }
};

const struct {
    int coder;
    unsigned frame;
} setups[] = {{1, 160}, {2, 80}, {22, 160}, {24, 320}, {3, 240}, {4, 240}, {5, 80}, {8, 80},
              {9, 40}, {12, 50}, {25, 20}, {26, 20}, {27, 61}, {99, 160}, {1, 0}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uint8 payload[4096];
    debug->SetLogging(false);  // the Opus drop lines would dominate the run time
    Sink sink;
    jitter_buffer jb(&sink);
    Reader r{data, size};
    auto setup = setups[r.take(1) % (sizeof setups / sizeof setups[0])];
    jb.Init(setup.coder, 20, setup.frame, r.take(1), r.take(1) * 2, r.take(2) % 1000);
    uint32 ts = r.take(4);
    while (r.left) {
        uint32 op = r.take(1);
        switch (op % 8) {
        case 0:
        case 1:
        case 2: {
            // Lengths reach 4095, but at most 64 bytes are drawn from the input, so long packets
            // stay cheap. The rest of the static buffer keeps what earlier packets left.
            unsigned length = r.take(2) % sizeof payload;
            for (unsigned i = 0; i < length && i < 64; i++) payload[i] = uint8(r.take(1));
            // The step is signed, so packets can come late or out of order: FF 60 moves the
            // timestamp back by 160, wrapping below zero.
            ts += int32(int16(r.take(2)));
            jb.Put(payload, length, ts);
            break;
        }
        case 3:
        case 4:
        case 5:
            jb.Get(op & 0x80);
            break;
        case 6:
            jb.SetDelay(r.take(2) % 1000);
            jb.GetFill();
            break;
        case 7: {
            // Sets up the same buffer again, possibly for another coder, while packets may still
            // be queued; the timestamp runs on.
            auto s = setups[r.take(1) % (sizeof setups / sizeof setups[0])];
            jb.Init(s.coder, 20, s.frame, r.take(1), r.take(1) * 2, r.take(2) % 1000);
            break;
        }
        }
    }
    return 0;
}
