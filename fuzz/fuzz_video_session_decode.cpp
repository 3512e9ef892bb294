// Random compressed frames into a platform transcoding session's H.264 and
// VP8 decoders (the first byte picks one): no access outside the frames or
// the output buffers, and every picture delivered holds its geometry.
#include <cstdlib>

#include "deviceio/video/platform/transcoding_session.h"
#include "deviceio/video/video_format.h"
#include "runtime/debug.h"

namespace {
struct Output : UTranscodingOutput {
    void TranscodingResult(int, uint32_t, int, int16_t, std::shared_ptr<TranscodeResultBuffer> b, int length, int w,
                           int h, int stride, int) override
    {
        if (!b) return;
        if (w <= 0 || h <= 0 || (int64_t)w * h > VIDEO_MAX_PIXELS || stride < w ||
            (int64_t)length < (int64_t)h * (stride + stride / 2) || (size_t)length > b->bytes.size())
            abort();
        volatile uint8_t sum = 0;
        for (int i = 0; i < length; i += 61) sum = (uint8_t)(sum + b->bytes[(size_t)i]);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The coder library's errors go to the log, which stays off.
    static bool quiet = (Debug::Instance()->SetLogging(false), true);
    (void)quiet;
    if (size < 1) return 0;
    Output out;
    TranscodingSession s(0, &out);
    s.Start();
    bool vp8 = data[0] & 1;
    data++, size--;
    // Frames: 2-byte length, then the bytes.
    uint32_t ts = 0;
    while (size >= 2) {
        size_t len = (size_t)data[0] << 8 | data[1];
        data += 2, size -= 2;
        if (len > size) len = size;
        if (vp8)
            s.VpxDecode(data, len, ts, 0, 0);
        else
            s.H264Decode(data, len, ts, 0, 0);
        data += len, size -= len;
        ts += 3000;
    }
    s.Stop();
    return 0;
}
