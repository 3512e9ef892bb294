// Sharing messages from a peer: the input is cut into messages (two-byte
// length before each) and handed to every reader and to the receivers of a
// screen sink and a remote-control session. Nothing may read past a message;
// what passes the length check reads back and writes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "appsharing/remote_control_session.h"
#include "appsharing/screen_buffer.h"
#include "appsharing/screen_sink.h"
#include "runtime/debug.h"

namespace {

struct Quiet : UScreenSink, URemoteControlSource {
    void SctpSend(const uint8*, unsigned, uint32) override {}
    void SctpRecvUi(const uint8*, unsigned) override {}
    unsigned TakeImageBlock(uint8) override { return 0; }
    void SendImageBlocks(uint8) override {}
};

void check(const uint8* m, unsigned n)
{
    const bool ok = sharing_message_check(m, n);
    SharingImageUpdate u;
    if (sharing_read_image_update(m, n, &u)) {
        if (u.data + u.length != m + n) __builtin_trap();
        std::vector<uint8> again(n);
        sharing_write_image_update(again.data(), u.sessionId, u.column, u.row, u.version, u.update, u.x, u.y, u.width,
                                   u.height, u.kind, u.data, u.length);
        if (memcmp(again.data(), m, n) != 0) __builtin_trap();
    }
    SharingInfo info;
    if (sharing_read_info(m, n, &info)) {
        if (!ok || info.payload + info.payloadLength > m + n) __builtin_trap();
        uint16 first;
        uint8 count;
        sharing_read_lost_sequence(info, &first, &count);
    }
    if (ok && (m[0] == SHARING_IMAGE_BLOCK || m[0] == SHARING_IMAGE_BLOCKS)) {
        unsigned offset = 0;
        bool bad = false;
        SharingImageBlock b;
        std::vector<SharingImageBlock> blocks;
        while (sharing_next_block(m, n, &offset, &b, &bad)) {
            if (b.data + b.length > m + n) __builtin_trap();
            blocks.push_back(b);
        }
        if (bad || blocks.empty()) __builtin_trap();
    }
    SharingChunk c;
    if (sharing_read_chunk(m, n, &c) && c.data + c.length > m + n) __builtin_trap();
    uint16 w, h;
    sharing_read_size(m, n, &w, &h);
    if (ok) {
        uint8 answer[8];
        sharing_write_answer(answer, m, n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static IIoMux* iomux = [] {
        debug->SetLogging(false);
        return IIoMux::Create(true, 0);
    }();
    Quiet quiet;
    ScreenBuffer buffer(nullptr);
    ScreenSink sink(iomux, &quiet, &buffer, 1, 500, 200, "a", "b", "c", nullptr);
    buffer.RegisterScreenSink(&sink);
    buffer.UpdateAppResolution(640, 480);
    RemoteControlSession session(iomux, 1, 1, nullptr, nullptr, nullptr, nullptr, &quiet, &quiet, nullptr);
    size_t at = 0;
    while (at + 2 <= size) {
        const unsigned n = unsigned(data[at] << 8 | data[at + 1]);
        at += 2;
        if (n > size - at) break;
        // An exact copy on the heap, so a read past the end is caught.
        std::vector<uint8> m(data + at, data + at + n);
        at += n;
        check(m.empty() ? nullptr : m.data(), n);
        if (!m.empty()) {
            sink.Recv(m.data(), n);
            session.Recv(m.data(), n);
        }
    }
    buffer.UnregisterScreenSink(&sink);
    return 0;
}
