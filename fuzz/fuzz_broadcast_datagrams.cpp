// The broadcast receiver fed arbitrary datagrams (lengths, sources and
// bytes from the input): frames passed on always fit the buffer and their
// trailer, and nothing is written past the buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "appsharing/platform/ios_screen_capture_receiver.h"
#include "deviceio/video/image_source.h"
#include "deviceio/video/video_encoder.h"
#include "runtime/debug.h"

namespace {
struct User : UMediaEncoder, UImageBuffer, UIosScreenCaptureReceiver {
    void EncodeResult(IMediaEncoder*, const uint8_t* d, int n, uint32_t, int) override
    {
        if (!d || n <= 0 || unsigned(n) >= IosScreenCaptureReceiver::CAPACITY) __builtin_trap();
        volatile uint8 x = d[n - 1];
        (void)x;
    }
    void MediaEncoderCloseResult(IMediaEncoder*) override {}
    void ScreenCaptureRunning(bool) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        debug->SetLogging(false);
        return true;
    }();
    (void)quiet;
    static IIoMux* iomux = IIoMux::Create(true, 0);
    static User user;
    static IosScreenCaptureReceiver* rx = new IosScreenCaptureReceiver(iomux, &user, nullptr);
    SharingEncoder.user = &user;
    IosScreenCaptureReceiver::SetImageSourceUser(&user);
    size_t pos = 0;
    while (pos + 3 <= size) {
        const bool ours = (data[pos] & 1) == 0;
        size_t n = (data[pos + 1] | size_t(data[pos + 2]) << 8) * (data[pos] & 2 ? 3u : 1u);
        pos += 3;
        if (n > rx->FreeLength()) n = rx->FreeLength();
        // Datagram bytes: from the input, repeated when the input runs short.
        uint8* free = rx->FreeSpace();
        for (size_t i = 0; i < n; i++) free[i] = size > pos ? data[pos + i % (size - pos)] : 0;
        pos += n < size - pos ? n : size - pos;
        rx->Datagram(unsigned(n), ours);
    }
    return 0;
}
