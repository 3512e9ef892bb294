// The relay of a shared screen: a sharer A sends a 1920x1080 screen of raw
// 32-bit pixels, 26 new 64x64 cells (5%) per frame, to a relaying end R,
// which serves it to two viewers B and C that store the cells in pictures
// of their own. Ours: A's screen buffer and screen sink, R's sharing device
// I/O with one sharing channel per party in one media context (its relay
// keeps the session's screen buffer and a sink per viewer), each hop one of
// our SCTP associations on loopback UDP, all on one thread. The anchor, the
// same hops raw: a libvncclient takes a libvncserver sharer's screen into a
// second libvncserver that serves two libvncclient viewers, loopback TCP,
// raw encoding (the servers run their own event-loop threads, the relaying
// client a thread of its own). Each frame is made once both viewers hold the
// last one; the figure is cells delivered to the viewers per CPU second of
// the whole process.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "appsharing/app_sharing_io.h"
#include "appsharing/screen_buffer.h"
#include "appsharing/screen_sink.h"
#include "bench/bench_compare.h"
#include "bench/bench_sctp_udp_end.h"
#include "bench/bench_sharing_vnc.h"
#include "deviceio/client_media_config.h"
#include "media/sctp/sctp_association.h"
#include "network/udp_burst.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

constexpr unsigned FRAMES = 60;

using namespace benchvnc;

// ---- ours --------------------------------------------------------------

using benchsctp::UdpEnd;

struct SinkUser : UScreenSink {
    UdpEnd* end;
    void SctpSend(const uint8* m, unsigned n, uint32 tag) override { end->SendMessage(m, n, tag); }
    void SctpRecvUi(const uint8*, unsigned) override {}
};


// R's media connection towards one party.
// It keeps what it relays in the storage the association joined it in.
struct Link : RelayLink<UdpEnd> {
    uint8* MediaIoSctpTake(const uint8* m) override { return end->TakeMessage(m); }
};

int context = 1;

class OursRound : public UTimer {
public:
    explicit OursRound(const std::vector<std::vector<Cell>>& frames)
        : frames(frames), iomux(IIoMux::Create(true, 0)), timer(new ITimer(iomux, this)), buffer(nullptr)
    {
        for (auto& e : ends) e = new UdpEnd(iomux);
        // a-ra, rb-b, rc-c
        for (int i = 0; i < 6; i += 2) {
            ends[i]->Connect(*ends[i + 1]);
            ends[i + 1]->Connect(*ends[i]);
        }
        config.appSharingBitrate = 4000000;
        config.appSharingAckWait = 200;
        io = IAppSharingIo::Create(iomux, nullptr, &config);
        ui.io = io;
        io->Initialize(&ui, nullptr);
        io->AddRemoteContainer(&context, &ui, "a", 7);
        const char* ids[3] = {"a", "b", "c"};
        UdpEnd* relayEnds[3] = {ends[1], ends[2], ends[4]};
        for (int i = 0; i < 3; i++) {
            links[i].end = relayEnds[i];
            channels[i] = IAppSharingIoChannel::Create(iomux, io, &links[i], nullptr, "R", &config);
            channels[i]->Initialize(&context, ids[i], SHARING_CODER_JRFB);
            channels[i]->Open();
            IAppSharingIoChannel* c = channels[i];
            relayEnds[i]->onMessage = [c](const uint8* m, unsigned n) { c->SctpRecv(m, n); };
            relayEnds[i]->onAck = [c](uint32 tag) { c->SctpRecvAck(tag); };
        }
        user.end = ends[0];
        ends[0]->onMessage = [this](const uint8* m, unsigned n) {
            if (sink) sink->Recv(m, n);
        };
        ends[0]->onAck = [this](uint32 tag) {
            if (sink) sink->SctpRecvAck(tag);
        };
        ends[3]->onMessage = [this](const uint8* m, unsigned n) { Viewer(0, m, n); };
        ends[5]->onMessage = [this](const uint8* m, unsigned n) { Viewer(1, m, n); };
        pictures[0].resize(size_t(WIDTH) * HEIGHT * 4);
        pictures[1].resize(size_t(WIDTH) * HEIGHT * 4);
    }
    ~OursRound()
    {
        if (sink) {
            buffer.UnregisterScreenSink(sink);
            delete sink;
        }
        for (auto* c : channels) delete c;
        delete io;
        delete timer;
        for (auto* e : ends) delete e;
        delete iomux;
    }
    // Cells per CPU second.
    double Run()
    {
        for (int i = 0; i < 6; i += 2) {
            ends[i + 1]->DoSctpHandshake(true, SctpRtc::SCTP_PORT, SctpRtc::SCTP_PORT);
            ends[i]->DoSctpHandshake(false, SctpRtc::SCTP_PORT, SctpRtc::SCTP_PORT);
        }
        timer->Start(1);
        const double since = BenchNow();
        deadline = since + 120;
        iomux->Run();
        if (cpuEnd == 0) return BenchFail("the viewers stopped receiving");
        return double(delivered) / (cpuEnd - cpuStart);
    }

private:
    void TimerOnTimeout(ITimer*) override
    {
        if (BenchNow() > deadline) return iomux->OnShutdown();
        if (started) return timer->Start(1000);
        if (!sink) {
            for (auto* e : ends)
                if (!e->Alive()) return timer->Start(1);
            buffer.UpdateAppResolution(WIDTH, HEIGHT);
            sink = new ScreenSink(iomux, &user, &buffer, 1, 4000000, 200, nullptr, nullptr, nullptr, nullptr);
            buffer.RegisterScreenSink(sink);
            return timer->Start(1);
        }
        if (!sink->Created() || !viewerReady[0] || !viewerReady[1]) return timer->Start(1);
        cpuStart = cpu_seconds();
        started = true;
        Produce();
        timer->Start(1000);
    }
    void Produce()
    {
        produce_frame(buffer, frames[frame], frame, versions);
        frame++;
    }
    void Viewer(int which, const uint8* m, unsigned n)
    {
        UdpEnd* end = which ? ends[5] : ends[3];
        if (m[0] == SHARING_CREATE_SESSION || m[0] == SHARING_UPDATE_SESSION || m[0] == SHARING_INFO_MESSAGE) {
            uint8 ack[8];
            const unsigned len = sharing_write_answer(ack, m, n);
            if (len) end->SendMessage(ack, len, 0);
            if (m[0] == SHARING_CREATE_SESSION) viewerReady[which] = true;
            return;
        }
        SharingImageUpdate u;
        if (!sharing_read_image_update(m, n, &u)) return;
        const unsigned stride = WIDTH * 4;
        uint8* at = pictures[which].data() + size_t(u.row) * CELL * stride + size_t(u.column) * CELL * 4;
        const unsigned rowBytes = unsigned(u.width ? u.width : CELL) * 4;
        for (unsigned y = 0; y * rowBytes < u.length; y++) memcpy(at + y * stride, u.data + y * rowBytes, rowBytes);
        cells[which]++;
        delivered++;
        if (cells[0] < frame * PER_FRAME || cells[1] < frame * PER_FRAME) return;
        if (frame < FRAMES) Produce();
        else {
            cpuEnd = cpu_seconds();
            iomux->OnShutdown();
        }
    }

    const std::vector<std::vector<Cell>>& frames;
    IIoMux* iomux;
    UdpEnd* ends[6];
    ITimer* timer;
    ClientMediaConfig config;
    RelayUi ui;
    IAppSharingIo* io = nullptr;
    Link links[3];
    IAppSharingIoChannel* channels[3] = {};
    std::vector<uint8> pictures[2];
    ScreenBuffer buffer;
    ScreenSink* sink = nullptr;
    SinkUser user;
    bool viewerReady[2] = {};
    bool started = false;
    unsigned frame = 0;
    unsigned cells[2] = {};
    unsigned delivered = 0;
    uint8 versions[SHARING_GRID_COLUMNS * SHARING_GRID_ROWS] = {};
    double cpuStart = 0, cpuEnd = 0, deadline = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    debug->SetLogging(false);
    // A viewer that leaves while a server thread still writes to it.
    signal(SIGPIPE, SIG_IGN);
    BenchRounds bench("bench_sharing_relay", argc, argv);
    const auto frames = make_frames(FRAMES);
    int port = 16900 + int(getpid() % 1000) * 2;
    if (bench.Wants("relay")) {
        // One round of each side first, not counted: the first round in the
        // process pays for faulting in buffers and libraries (ours gave
        // about half its later figure), which would weigh on whichever side
        // runs first.
        {
            OursRound warm(frames);
            warm.Run();
        }
        port += 2;
        vnc_relay_round(frames, port);
        bench.Note("one warm-up round of each side before the rounds, not counted");
        bench.Compare("A -> R -> B, C: 1920x1080, 26 raw 64x64 cells per frame", "cells/CPU s", BENCH_HIGHER_IS_BETTER,
                      [&] {
                          OursRound round(frames);
                          return round.Run();
                      },
                      {{"libvncclient relaying libvncserver to libvncserver + 2 libvncclient, raw, loopback TCP",
                        [&] {
                            port += 2;
                            return vnc_relay_round(frames, port);
                        },
                        1.0}});
    }
    return bench.Finish();
}
