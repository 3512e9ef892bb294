// Sharing channels of both dialects and a relay with two channels of one
// context, fed arbitrary messages from the data channel and the user
// interface. Nothing is read past a message, everything sent carries at
// least its header, and no session number outside the 7 bits is handed out.

#include <cstddef>
#include <cstdint>

#include "appsharing/app_sharing_io_channel.h"
#include "appsharing/sharing_relay.h"
#include "runtime/debug.h"

namespace {

struct Sink : UMediaIoChannel {
    void MediaIoRtpSend(const uint8*, unsigned, uint32, int, int) override {}
    void MediaIoSctpSend(const uint8* m, unsigned n, uint32) override
    {
        if (!m || n < 2) __builtin_trap();
    }
};

struct Host : UAppSharingIoChannelHost, URemoteControlSource {
    SharingSessionNumbers numbers;
    SharingRelay* relay = nullptr;
    SharingSessionNumbers& SessionNumbers() override { return numbers; }
    void RecvUi(AppSharingIoChannel*, const uint8* m, unsigned n) override
    {
        if (!m || n < 2) __builtin_trap();
    }
    void Conference(AppSharingIoChannel* c, const uint8* m, unsigned n) override
    {
        if (relay) relay->Conference(c, m, n);
    }
    void RouteSctpRecvAck(AppSharingIoChannel* c, uint32 tag) override
    {
        if (relay) relay->RouteSctpRecvAck(c, tag);
    }
    void ChannelRemoved(AppSharingIoChannel* c) override
    {
        if (relay) relay->RemoveChannel(c);
    }
    bool GetWindowPosition(uint8, int* x0, int* y0, int* scale) override
    {
        *x0 = *y0 = 0;
        *scale = 50;
        return true;
    }
    URemoteControlSource* ImageSource() override { return this; }
    unsigned TakeImageBlock(uint8) override { return 0; }
    void SendImageBlocks(uint8) override {}
};

int context = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        debug->SetLogging(false);
        return true;
    }();
    (void)quiet;
    IIoMux* iomux = IIoMux::Create(true, 0);
    Host host, host2;
    Sink sink;
    SharingRelay* relay = new SharingRelay(iomux, nullptr, &host.numbers, nullptr);
    host.relay = relay;
    AppSharingIoChannel* a = new AppSharingIoChannel(iomux, &host, &sink, nullptr, "a", nullptr);
    AppSharingIoChannel* b = new AppSharingIoChannel(iomux, &host, &sink, nullptr, "b", nullptr);
    AppSharingIoChannel* c = new AppSharingIoChannel(iomux, &host2, &sink, nullptr, "c", nullptr);
    a->Initialize(&context, "a", SHARING_CODER_JRFB);
    b->Initialize(&context, "b", SHARING_CODER_JRFB);
    c->Initialize(nullptr, "c", SHARING_CODER_JRFB2);
    relay->AddChannel(a);
    relay->AddChannel(b);
    c->CreateRemoteControlSession(1, 1, "n", "d", "s");
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8 which = data[pos] % 7;
        size_t n = data[pos + 1] | size_t(data[pos + 2]) << 8;
        pos += 3;
        if (n > size - pos) n = size - pos;
        // Each message in a buffer of its own size, so reading past it shows.
        uint8* m = new uint8[n ? n : 1];
        for (size_t i = 0; i < n; i++) m[i] = data[pos + i];
        pos += n;
        switch (which) {
        case 0: a->SctpRecv(m, unsigned(n)); break;
        case 1: b->SctpRecv(m, unsigned(n)); break;
        case 2: c->SctpRecv(m, unsigned(n)); break;
        case 3: a->SignalingMessage(m, unsigned(n)); break;
        case 4: c->SignalingMessage(m, unsigned(n)); break;
        case 5: b->SctpRecvAck(n >= 4 ? sharing_get32(m) : 0); break;
        default: a->MousePosition(n ? m[0] : 0, 3, int(n), 1); break;
        }
        delete[] m;
    }
    for (unsigned id = 0; id < 256; id++) {
        const int l = a->LocalSessionId(uint8(id));
        if (l != -1 && (l & 0x7f) >= 128) __builtin_trap();
    }
    delete a;
    delete b;
    delete c;
    delete relay;
    delete iomux;
    return 0;
}
