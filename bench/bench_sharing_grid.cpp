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

#include <rfb/rfb.h>
#include <rfb/rfbclient.h>

#include "appsharing/screen_buffer.h"
#include "appsharing/screen_sink.h"
#include "bench/bench_compare.h"
#include "bench/bench_sctp_udp_end.h"
#include "media/sctp/sctp_association.h"
#include "network/udp_burst.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

constexpr int WIDTH = 1920, HEIGHT = 1080, CELL = 64;
constexpr unsigned PER_FRAME = 26;
constexpr unsigned FRAMES = 120;

struct Cell {
    unsigned column, row;
    int Width() const { return CELL; }
    int Height() const { return int(row) * CELL + CELL > HEIGHT ? HEIGHT - int(row) * CELL : CELL; }
};

// The same frames for both sides: 26 different cells each.
std::vector<std::vector<Cell>> make_frames()
{
    std::mt19937 rng(1920);
    std::vector<std::vector<Cell>> frames(FRAMES);
    for (auto& f : frames) {
        std::vector<unsigned> all(SHARING_GRID_COLUMNS * SHARING_GRID_ROWS);
        for (unsigned i = 0; i < all.size(); i++) all[i] = i;
        std::shuffle(all.begin(), all.end(), rng);
        for (unsigned i = 0; i < PER_FRAME; i++) f.push_back({all[i] % SHARING_GRID_COLUMNS, all[i] / SHARING_GRID_COLUMNS});
    }
    return frames;
}

double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
        for (const Cell& c : frames[frame]) {
            ImageUpdate* u = new ImageUpdate;
            u->column = int32(c.column);
            u->row = int32(c.row);
            u->version = int32(++versions[c.column * SHARING_GRID_ROWS + c.row]);
            u->width = c.Width();
            u->height = c.Height();
            u->length = uint32(c.Width() * c.Height() * 4);
            u->data = new uint8[u->length];
            memset(u->data, int(frame + c.column), u->length);
            buffer.AddImageUpdate(u);
        }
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

// ---- anchor ------------------------------------------------------------

void quiet_client_log(const char*, ...) {}

struct VncCount {
    uint64 pixels = 0;
};

void got_update(rfbClient* c, int, int, int w, int h)
{
    static_cast<VncCount*>(rfbClientGetClientData(c, nullptr))->pixels += uint64(w) * uint64(h);
}

double vnc_round(const std::vector<std::vector<Cell>>& frames, int port)
{
    rfbLogEnable(0);
    int argc = 0;
    rfbScreenInfoPtr screen = rfbGetScreen(&argc, nullptr, WIDTH, HEIGHT, 8, 3, 4);
    std::vector<char> fb(size_t(WIDTH) * HEIGHT * 4);
    screen->frameBuffer = fb.data();
    screen->port = port;
    screen->ipv6port = 0;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    screen->alwaysShared = TRUE;
    rfbInitServer(screen);
    rfbRunEventLoop(screen, 40000, TRUE);

    rfbClientLog = quiet_client_log;
    rfbClientErr = quiet_client_log;
    rfbClient* client = rfbGetClient(8, 3, 4);
    VncCount count;
    rfbClientSetClientData(client, nullptr, &count);
    client->GotFrameBufferUpdate = got_update;
    client->appData.encodingsString = "raw";
    client->appData.compressLevel = 0;
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    if (!rfbInitClient(client, &argc, nullptr)) {
        rfbShutdownServer(screen, TRUE);
        rfbScreenCleanup(screen);
        return BenchFail("libvncclient could not connect");
    }
    // The first full picture is not part of the measure.
    const uint64 full = uint64(WIDTH) * HEIGHT;
    const double since = BenchNow();
    while (count.pixels < full && BenchNow() - since < 10)
        if (WaitForMessage(client, 100000) > 0 && !HandleRFBServerMessage(client)) break;
    count.pixels = 0;

    const double start = cpu_seconds();
    uint64 expected = 0;
    bool ok = true;
    for (unsigned f = 0; f < frames.size() && ok; f++) {
        for (const Cell& c : frames[f]) {
            for (int y = 0; y < c.Height(); y++)
                memset(fb.data() + (size_t(c.row) * CELL + y) * WIDTH * 4 + size_t(c.column) * CELL * 4, int(f + c.column),
                       CELL * 4);
            rfbMarkRectAsModified(screen, int(c.column) * CELL, int(c.row) * CELL, int(c.column) * CELL + c.Width(),
                                  int(c.row) * CELL + c.Height());
            expected += uint64(c.Width()) * uint64(c.Height());
        }
        const double since = BenchNow();
        while (count.pixels < expected) {
            const int r = WaitForMessage(client, 100000);
            if (r < 0 || (r > 0 && !HandleRFBServerMessage(client)) || BenchNow() - since > 10) {
                ok = false;
                break;
            }
        }
    }
    const double cpu = cpu_seconds() - start;
    rfbClientCleanup(client);
    rfbShutdownServer(screen, TRUE);
    rfbScreenCleanup(screen);
    if (!ok) return BenchFail("the viewer stopped receiving");
    return double(frames.size() * PER_FRAME) / cpu;
}

}  // namespace

int main(int argc, char** argv)
{
    debug->SetLogging(false);
    BenchRounds bench("bench_sharing_grid", argc, argv);
    const auto frames = make_frames();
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
        vnc_round(frames, port++);
        bench.Note("one warm-up round of each side before the rounds, not counted");
        bench.Compare("1920x1080 grid, 26 raw 64x64 cells per frame", "cells/CPU s", BENCH_HIGHER_IS_BETTER,
                      [&] {
                          OursRound round(frames);
                          return round.Run();
                      },
                      {{"libvncserver 0.9.14 + libvncclient, raw encoding, loopback TCP",
                        [&] { return vnc_round(frames, port++); }, 1.0}});
    }
    return bench.Finish();
}
