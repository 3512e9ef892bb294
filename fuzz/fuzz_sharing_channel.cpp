// Sharing channels of both dialects on their device I/Os, one of which
// relays between two channels of one context, fed arbitrary messages from
// the data channel and the user interfaces' containers. Nothing is read past a message, everything sent carries at
// least its header, and no session number outside the 7 bits is handed out.

#include <cstddef>
#include <cstdint>

#include "appsharing/app_sharing_io.h"
#include "runtime/debug.h"

namespace {

struct Sink : UMediaIoChannel {
    void MediaIoRtpSend(const uint8*, unsigned, uint32, int, int) override {}
    void MediaIoSctpSend(const uint8* m, unsigned n, uint32) override
    {
        if (!m || n < 2) __builtin_trap();
    }
};

// The local user interface: a container per device I/O.
struct Ui : UAppSharingIo {
    void AddAppSharingApplication(int, const char*, const char*, const char*, const char*, const char*, bool) override {}
    void RemoveAppSharingApplication(int) override {}
    void UpdateAppSharingApplication(int, const char*, const char*, const char*, const char*, const char*) override {}
    void MediaIoAppSharingContainerSend(const uint8_t* m, unsigned n, int, void*, int, int) override
    {
        if (!m || n < 2) __builtin_trap();
    }
};

// Offers application 1 and keeps nothing.
struct Source : IImageBuffer {
    UImageBuffer* user;
    explicit Source(UImageBuffer* u) : user(u) {}
    void StartCapture(int, IScreenBuffer*, int) override {}
    void StopCapture(int) override {}
    bool GetWindowPosition(int, int* x, int* y, int* scale) override
    {
        *x = *y = 0;
        *scale = 50;
        return true;
    }
    void Subscribe() override { user->Add(1, "n", "d", nullptr, nullptr, nullptr, nullptr, false); }
    void Unsubscribe() override { user->Remove(1); }
    void CloseImageBuffer() override { user->CloseComplete(); }
};

IImageBuffer* make_source(IIoMux*, UImageBuffer* user, UClipboardRdr*, IInstanceLog*, ClientMediaConfig*)
{
    return new Source(user);
}

int context = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        debug->SetLogging(false);
        return true;
    }();
    (void)quiet;
    image_buffer_factory_install(make_source);
    IIoMux* iomux = IIoMux::Create(true, 0);
    Ui ui, uiC;
    Sink sink;
    // R relays between a and b; C speaks the remote-control dialect.
    IAppSharingIo* ioR = IAppSharingIo::Create(iomux, nullptr, nullptr);
    IAppSharingIo* ioC = IAppSharingIo::Create(iomux, nullptr, nullptr);
    ioR->Initialize(&ui, nullptr);
    ioC->Initialize(&uiC, nullptr);
    ioR->AddRemoteContainer(&context, &ui, "a", 7);
    ioC->AddRemoteContainer(nullptr, &uiC, "c", 7);
    auto* a = static_cast<AppSharingIoChannel*>(IAppSharingIoChannel::Create(iomux, ioR, &sink, nullptr, "a", nullptr));
    auto* b = static_cast<AppSharingIoChannel*>(IAppSharingIoChannel::Create(iomux, ioR, &sink, nullptr, "b", nullptr));
    auto* c = static_cast<AppSharingIoChannel*>(IAppSharingIoChannel::Create(iomux, ioC, &sink, nullptr, "c", nullptr));
    a->Initialize(&context, "a", SHARING_CODER_JRFB);
    b->Initialize(&context, "b", SHARING_CODER_JRFB);
    c->Initialize(nullptr, "c", SHARING_CODER_JRFB2);
    a->Open();
    b->Open();
    c->Open();
    ioR->SubscribeApplications(0);
    ioC->SubscribeApplications(0);
    ioR->ShareApplication(&context, 1);
    ioC->ShareApplication(nullptr, 1);
    static_cast<AppSharingIo*>(ioC)->UpdateResolution(640, 480, 1);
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
        case 3: ioR->SignalingMessage(&ui, m, unsigned(n)); break;
        case 4: ioC->SignalingMessage(&uiC, m, unsigned(n)); break;
        case 5: b->SctpRecvAck(n >= 4 ? sharing_get32(m) : 0); break;
        default: static_cast<AppSharingIo*>(ioR)->MousePosition(n ? m[0] : 0, 3, int(n), 1); break;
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
    delete ioR;
    delete ioC;
    delete iomux;
    return 0;
}
