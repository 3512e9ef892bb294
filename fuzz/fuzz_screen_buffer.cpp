// A screen buffer driven by arbitrary operations (updates of any cell,
// version and size, clears, resolution changes, low-quality images, sinks
// coming and going) with a sink that sends on every step. The buffer never
// stores more than its bound, its byte count matches what it holds, and
// every image the sink sends is the one the buffer holds for that cell.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "appsharing/screen_buffer.h"
#include "appsharing/screen_sink.h"
#include "runtime/debug.h"

namespace {

struct Checker : UScreenSink {
    ScreenBuffer* buffer = nullptr;
    void SctpSend(const uint8* m, unsigned n, uint32 tag) override
    {
        if (n < 2 || (tag >> 24) != m[0]) __builtin_trap();
        SharingImageUpdate u;
        if (!sharing_read_image_update(m, n, &u)) return;
        const ImageUpdate* img = u.update == 0 ? buffer->GetImageUpdate(u.column, u.row)
                                               : buffer->FindImageUpdate(u.column, u.row, u.update);
        if (!img || img->length != u.length || (u.length && memcmp(img->data, u.data, u.length) != 0))
            __builtin_trap();
    }
    void SctpRecvUi(const uint8*, unsigned) override {}
};

uint64 held(const ScreenBuffer& b)
{
    uint64 n = 0;
    for (unsigned c = 0; c < SHARING_GRID_COLUMNS; c++)
        for (unsigned r = 0; r < SHARING_GRID_ROWS; r++)
            if (const ScreenBufferAppBlock* cell = b.Cell(c, r))
                for (ImageUpdateBlock* e = cell->front(); e; e = e->goNext()) n += e->update->length;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static IIoMux* iomux = [] {
        debug->SetLogging(false);
        return IIoMux::Create(true, 0);
    }();
    ScreenBuffer buffer(nullptr);
    Checker checker;
    checker.buffer = &buffer;
    ScreenSink sink(iomux, &checker, &buffer, 1, 2000, 0, nullptr, nullptr, nullptr, nullptr);
    ScreenSink second(iomux, &checker, &buffer, 2, 2000, 0, nullptr, nullptr, nullptr, nullptr);
    buffer.RegisterScreenSink(&sink);
    const uint8 created[] = {1, 0x81};
    sink.Recv(created, 2);
    bool secondIn = false;
    size_t at = 0;
    while (at + 8 <= size) {
        const uint8* op = data + at;
        at += 8;
        switch (op[0] % 8) {
        case 0:
        case 1:
        case 2: {
            ImageUpdate* u = new ImageUpdate;
            u->column = int8_t(op[1]) % 40;
            u->row = int8_t(op[2]) % 24;
            u->version = op[3] % 6;
            u->update = op[4] % 5;
            u->x = op[5] & 3;
            u->width = op[6] & 3;
            // Now and then something large, to reach the bound.
            u->length = op[7] >= 0xf8 ? uint32(op[7] - 0xf7) << 20 : op[7];
            // Some kept as the relay keeps them, with room for the sinks'
            // headers in front.
            if (op[0] % 8 == 2) {
                u->storage = new uint8[SHARING_IMAGE_UPDATE_HEADER + u->length];
                u->headroom = SHARING_IMAGE_UPDATE_HEADER;
                u->data = u->storage + SHARING_IMAGE_UPDATE_HEADER;
            }
            else u->data = new uint8[u->length ? u->length : 1];
            // Only the head is filled: large updates are about the bound, not the bytes.
            memset(u->data, op[6], u->length < 64 ? u->length : 64);
            buffer.AddImageUpdate(u);
            break;
        }
        case 3: buffer.Clear(); break;
        case 4: {
            buffer.UpdateAppResolution(op[1] * 8u, op[2] * 8u);
            uint8 ack[6] = {5, 0x81};
            sharing_put16(ack + 2, op[1] * 8u);
            sharing_put16(ack + 4, op[2] * 8u);
            sink.Recv(ack, 6);
            break;
        }
        case 5: {
            LowQualityImage* lq = new LowQualityImage;
            lq->length = op[1];
            lq->data = new uint8[lq->length + 1]();
            buffer.SetLowQualityImage(lq);
            const uint8 ack[] = {14, 0x81};
            sink.Recv(ack, 2);
            break;
        }
        case 6:
            if (secondIn) buffer.UnregisterScreenSink(&second);
            else buffer.RegisterScreenSink(&second);
            secondIn = !secondIn;
            break;
        default:
            // A send tick and acknowledgements of what it may have sent.
            sink.TimerOnTimeout(nullptr);
            sink.SctpRecvAck(sharing_tag(6, 1, uint16(op[1] << 8 | op[2])));
            break;
        }
        if (buffer.StoredBytes() > ScreenBuffer::MAX_STORED_BYTES || buffer.StoredBytes() != held(buffer))
            __builtin_trap();
    }
    buffer.UnregisterScreenSink(&sink);
    if (secondIn) buffer.UnregisterScreenSink(&second);
    return 0;
}
