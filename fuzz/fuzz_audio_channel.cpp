// An audio channel set up with any coder, packet time and device period, fed
// payloads of any length and timestamp between device periods: nothing read
// or written outside the payloads and the rings, and no period that hangs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "deviceio/audio_io_channel.h"
#include "runtime/debug.h"

namespace {

struct Sink : UMediaIoChannel {
    void MediaIoRtpSend(const uint8* payload, unsigned length, uint32, int, int) override
    {
        if (!payload || length == 0 || length > AudioIoChannel::OPUS_OUTPUT) abort();
        volatile uint8 sum = 0;
        for (unsigned i = 0; i < length; i++) sum = uint8(sum + payload[i]);
    }
};

struct Reader {
    const uint8_t* p;
    size_t left;
    uint32 take(unsigned bytes)
    {
        uint32 v = 0;
        for (unsigned i = 0; i < bytes && left; i++, left--) v = (v << 8) | *p++;
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        Debug::Instance()->SetLogging(false);
        return true;
    }();
    (void)quiet;
    Reader r{data, size};
    unsigned coder = r.take(1);
    unsigned packetTime = r.take(2);
    unsigned period = r.take(2) % 600;
    unsigned flags = r.take(1);
    unsigned playback = flags & 1 ? 16000 : 8000;
    unsigned capture = flags & 2 ? 16000 : 8000;
    Sink sink;
    AudioIoChannel ch(nullptr, &sink);
    ch.Initialize(coder, flags & 4, packetTime, period, 960, playback, capture);
    ch.Open();
    std::vector<int16> captured(2 * AudioIoChannel::MAX_PERIOD);
    for (size_t i = 0; i < captured.size(); i++) captured[i] = int16(i * 977);
    while (r.left) {
        unsigned length = r.take(2);
        uint32 timestamp = r.take(4);
        unsigned steps = r.take(1) & 7;
        if (length > r.left) length = unsigned(r.left);
        // An exact copy, so reading past the payload is caught.
        std::vector<uint8> payload(r.p, r.p + length);
        r.p += length;
        r.left -= length;
        ch.RtpRecv(payload.data(), length, timestamp, 0, false);
        for (unsigned s = 0; s < steps; s++) {
            ch.ReceiveExec();
            volatile int16 x = ch.PlayoutBuffer()[0];
            volatile int16 y = ch.ConferenceBuffer()[0];
            (void)x;
            (void)y;
            ch.SendExec(captured.data());
        }
    }
    return 0;
}
