// Random payloads into the video endpoint's receive side and random frames
// into its packetisers, for every video coder, with the reception-map and
// key-frame timers fired in between (any sequence-number difference at all).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/media.h"
#include "media/rtp/video_endpoint.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

struct Channel : UMediaEndpoint {
    void RtpRecvResult(const uint8*, unsigned, uint32, unsigned, bool) override {}
    void RtpSendResult() override {}
    void RtpSend(const uint8* p, unsigned n, uint32, unsigned, bool) override
    {
        // No payload may exceed the descriptor plus the payload limit.
        if (n > 1292) abort();
        volatile uint8 sum = 0;
        for (unsigned i = 0; i < n; i++) sum = uint8(sum + p[i]);
        (void)sum;
    }
    void RtcpSend(const uint8*) override {}
    void SctpRecvResult(const uint8*, unsigned) override {}
    void SctpRecvAck(uint32) override {}
    void SctpSendResult() override {}
    void SctpSend(const uint8*, unsigned, uint32) override {}
    uint32 QueryChannelValue() override { return 7; }
    void SendFullIntraRequest(int) override {}
    void EventReceived(uint32, void*) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (debug->SetLogging(false), true);
    (void)quiet;
    static IIoMux* iomux = IIoMux::Create(true, 0);
    if (size < 1) return 0;
    static const uint32 coders[] = {CODER_H264, CODER_VP8, CODER_VP9, CODER_AV1, CODER_G711A};
    Channel channel;
    VideoEndpoint endpoint(iomux, coders[data[0] % 5], &channel, nullptr);
    size_t at = 1;
    uint32 ts = 0;
    while (at + 4 <= size) {
        uint8_t op = data[at];
        int diff = int(int8_t(data[at + 1])) * ((op & 0x40) ? 16 : 1);
        unsigned n = unsigned(data[at + 2]) << 4 | (data[at + 3] >> 4);
        at += 4;
        if (n > size - at) n = unsigned(size - at);
        // Exactly sized, so that any read past the end is caught.
        std::vector<uint8> bytes(data + at, data + at + n);
        at += n;
        if (op & 0x20) ts += 3000;
        const uint8* p = bytes.empty() ? nullptr : bytes.data();
        switch (op & 0x3) {
        case 0: endpoint.Recv(p, n, ts, diff, op & 0x80); break;
        case 1: endpoint.Send(p, n, ts, 0, (op & 0x80) ? 2 : 1, op & 0x10); break;
        case 2: endpoint.UTimerSubclass<VideoMapTimer>::TimerOnTimeout(nullptr); break;
        case 3:
            if (op & 0x80) endpoint.UTimerSubclass<VideoKeyFrameTimer>::TimerOnTimeout(nullptr);
            else endpoint.UTimerSubclass<VideoPacingTimer>::TimerOnTimeout(nullptr);
            break;
        }
    }
    return 0;
}
