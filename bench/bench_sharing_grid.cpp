// A shared 1920x1080 screen of raw 32-bit pixels cut into 64x64 cells, 26
// new cells (5%) per frame, carried to a viewer that stores them in its own
// picture. Ours: the screen buffer and a screen sink (budget above the load)
// over two of our SCTP associations on loopback UDP, one thread. The anchor:
// libvncserver (its own threads, as its event loop runs in the background)
// and a libvncclient viewer over loopback TCP, raw encoding, the same 26
// rectangles per frame. Each frame is made once the viewer holds the last
// one, so neither side merges frames; the figure is cells delivered per CPU
// second of the whole process (producer, sender, transport and viewer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "appsharing/screen_buffer.h"
#include "appsharing/screen_sink.h"
#include "bench/bench_compare.h"
#include "bench/bench_sctp_udp_end.h"
#include "bench/bench_sharing_vnc.h"
#include "media/sctp/sctp_association.h"
#include "network/udp_burst.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

constexpr unsigned FRAMES = 120;

using namespace benchvnc;

// ---- ours --------------------------------------------------------------

using benchsctp::UdpEnd;

struct SinkUser : UScreenSink {
    UdpEnd* end;
    void SctpSend(const uint8* m, unsigned n, uint32 tag) override { end->SendMessage(m, n, tag); }
    void SctpRecvUi(const uint8*, unsigned) override {}
};

class OursRound : public UTimer {
public:
    explicit OursRound(const std::vector<std::vector<Cell>>& frames)
        : frames(frames), iomux(IIoMux::Create(true, 0)), ends{new UdpEnd(iomux), new UdpEnd(iomux)},
          a(*ends[0]), b(*ends[1]), timer(new ITimer(iomux, this)), picture(size_t(WIDTH) * HEIGHT * 4),
          buffer(nullptr)
    {
        a.Connect(b);
        b.Connect(a);
        user.end = &a;
        b.onMessage = [this](const uint8* m, unsigned n) { Viewer(m, n); };
        a.onMessage = [this](const uint8* m, unsigned n) {
            if (sink) sink->Recv(m, n);
        };
        a.onAck = [this](uint32 tag) {
            if (sink) sink->SctpRecvAck(tag);
        };
    }
    ~OursRound()
    {
        if (sink) {
            buffer.UnregisterScreenSink(sink);
            delete sink;
        }
        delete timer;
        delete ends[0];
        delete ends[1];
        delete iomux;
    }
    // Cells per CPU second.
    double Run()
    {
        b.DoSctpHandshake(true, SctpRtc::SCTP_PORT, SctpRtc::SCTP_PORT);
        a.DoSctpHandshake(false, SctpRtc::SCTP_PORT, SctpRtc::SCTP_PORT);
        timer->Start(1);
        iomux->Run();
        return double(cells) / (cpuEnd - cpuStart);
    }

private:
    void TimerOnTimeout(ITimer*) override
    {
        if (!sink) {
            if (!a.Alive() || !b.Alive()) return timer->Start(1);
            buffer.UpdateAppResolution(WIDTH, HEIGHT);
            sink = new ScreenSink(iomux, &user, &buffer, 1, 4000000, 200, nullptr, nullptr, nullptr, nullptr);
            buffer.RegisterScreenSink(sink);
            return timer->Start(1);
        }
        if (!sink->Created()) return timer->Start(1);
        cpuStart = cpu_seconds();
        Produce();
    }
    // One frame: new pixels for its cells, a new version of each.
    void Produce()
    {
        produce_frame(buffer, frames[frame], frame, versions);
        frame++;
    }
    void Viewer(const uint8* m, unsigned n)
    {
        if (m[0] == SHARING_CREATE_SESSION) {
            uint8 ack[2];
            b.SendMessage(ack, sharing_write_answer(ack, m, n), 0);
            return;
        }
        SharingImageUpdate u;
        if (!sharing_read_image_update(m, n, &u)) return;
        // Stored in the viewer's picture, row by row.
        const unsigned stride = WIDTH * 4;
        uint8* at = picture.data() + size_t(u.row) * CELL * stride + size_t(u.column) * CELL * 4;
        const unsigned rowBytes = unsigned(u.width ? u.width : CELL) * 4;
        for (unsigned y = 0; y * rowBytes < u.length; y++) memcpy(at + y * stride, u.data + y * rowBytes, rowBytes);
        if (++cells % PER_FRAME) return;
        if (frame < FRAMES) Produce();
        else {
            cpuEnd = cpu_seconds();
            iomux->OnShutdown();
        }
    }

    const std::vector<std::vector<Cell>>& frames;
    IIoMux* iomux;
    UdpEnd* ends[2];
    UdpEnd& a;
    UdpEnd& b;
    ITimer* timer;
    std::vector<uint8> picture;
    ScreenBuffer buffer;
    ScreenSink* sink = nullptr;
    SinkUser user;
    unsigned frame = 0;
    unsigned cells = 0;
    uint8 versions[SHARING_GRID_COLUMNS * SHARING_GRID_ROWS] = {};
    double cpuStart = 0, cpuEnd = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    debug->SetLogging(false);
    BenchRounds bench("bench_sharing_grid", argc, argv);
    const auto frames = make_frames(FRAMES);
    int port = 15900 + int(getpid() % 1000);
    if (bench.Wants("grid")) {
        // One round of each side first, not counted: the first round in the
        // process pays for faulting in buffers and libraries (ours gave
        // about half its later figure), which would weigh on whichever side
        // runs first.
        {
            OursRound warm(frames);
            warm.Run();
        }
        vnc_grid_round(frames, port++);
        bench.Note("one warm-up round of each side before the rounds, not counted");
        bench.Compare("1920x1080 grid, 26 raw 64x64 cells per frame", "cells/CPU s", BENCH_HIGHER_IS_BETTER,
                      [&] {
                          OursRound round(frames);
                          return round.Run();
                      },
                      {{"libvncserver 0.9.14 + libvncclient, raw encoding, loopback TCP",
                        [&] { return vnc_grid_round(frames, port++); }, 1.0}});
    }
    return bench.Finish();
}
