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

#include <rfb/rfb.h>
#include <rfb/rfbclient.h>

#include "appsharing/app_sharing_io.h"
#include "appsharing/screen_buffer.h"
#include "appsharing/screen_sink.h"
#include "bench/bench_compare.h"
#include "bench/bench_sctp_udp_end.h"
#include "deviceio/client_media_config.h"
#include "media/sctp/sctp_association.h"
#include "network/udp_burst.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

constexpr int WIDTH = 1920, HEIGHT = 1080, CELL = 64;
constexpr unsigned PER_FRAME = 26;
constexpr unsigned FRAMES = 60;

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


// R's media connection towards one party.
struct Link : UMediaIoChannel {
    UdpEnd* end = nullptr;
    void MediaIoRtpSend(const uint8*, unsigned, uint32, int, int) override {}
    void MediaIoSctpSend(const uint8* m, unsigned n, uint32 tag) override { end->SendMessage(m, n, tag); }
};

// R's user interface: one container viewing the channel to A, answering what
// needs an answer.
struct RelayUi : UAppSharingIo {
    IAppSharingIo* io = nullptr;
    void AddAppSharingApplication(int, const char*, const char*, const char*, const char*, const char*, bool) override {}
    void RemoveAppSharingApplication(int) override {}
    void UpdateAppSharingApplication(int, const char*, const char*, const char*, const char*, const char*) override {}
    void MediaIoAppSharingContainerSend(const uint8_t* m, unsigned n, int, void* container, int, int) override
    {
        if (!sharing_message_check(m, n)) return;
        if (m[0] != SHARING_CREATE_SESSION && m[0] != SHARING_UPDATE_SESSION && m[0] != SHARING_INFO_MESSAGE &&
            m[0] != SHARING_LOW_QUALITY_IMAGE_ANNOUNCE)
            return;
        uint8 out[8];
        const unsigned len = sharing_write_answer(out, m, n);
        if (len) io->SignalingMessage(container, out, len);
    }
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

// ---- anchor ------------------------------------------------------------

void quiet_client_log(const char*, ...) {}

struct VncCount {
    std::atomic<uint64> pixels{0};
    rfbScreenInfoPtr forward = nullptr;   // the relaying client passes its updates here
};

void got_update(rfbClient* c, int x, int y, int w, int h)
{
    VncCount* count = static_cast<VncCount*>(rfbClientGetClientData(c, nullptr));
    count->pixels += uint64(w) * uint64(h);
    if (!count->forward) return;
    // The relay: the received rectangle into the serving screen.
    const size_t stride = size_t(WIDTH) * 4;
    for (int row = y; row < y + h; row++)
        memcpy(count->forward->frameBuffer + row * stride + size_t(x) * 4, c->frameBuffer + row * stride + size_t(x) * 4,
               size_t(w) * 4);
    rfbMarkRectAsModified(count->forward, x, y, x + w, y + h);
}

rfbScreenInfoPtr vnc_server(std::vector<char>& fb, int port)
{
    int argc = 0;
    rfbScreenInfoPtr screen = rfbGetScreen(&argc, nullptr, WIDTH, HEIGHT, 8, 3, 4);
    screen->frameBuffer = fb.data();
    screen->port = port;
    screen->ipv6port = 0;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    screen->alwaysShared = TRUE;
    rfbInitServer(screen);
    rfbRunEventLoop(screen, 40000, TRUE);
    return screen;
}

rfbClient* vnc_client(int port, VncCount* count)
{
    int argc = 0;
    rfbClient* client = rfbGetClient(8, 3, 4);
    rfbClientSetClientData(client, nullptr, count);
    client->GotFrameBufferUpdate = got_update;
    client->appData.encodingsString = "raw";
    client->appData.compressLevel = 0;
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    if (!rfbInitClient(client, &argc, nullptr)) return nullptr;   // frees the client
    return client;
}

// Threads of this process now.
int thread_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

bool pump(rfbClient* c)
{
    const int r = WaitForMessage(c, 1000);
    return r >= 0 && (r == 0 || HandleRFBServerMessage(c));
}

double vnc_round(const std::vector<std::vector<Cell>>& frames, int port)
{
    rfbLogEnable(0);
    rfbClientLog = quiet_client_log;
    rfbClientErr = quiet_client_log;
    // The screens' pictures stay with the servers should these outlive the round.
    auto* fbA = new std::vector<char>(size_t(WIDTH) * HEIGHT * 4);
    auto* fbR = new std::vector<char>(size_t(WIDTH) * HEIGHT * 4);
    rfbScreenInfoPtr sharer = vnc_server(*fbA, port);
    rfbScreenInfoPtr relay = vnc_server(*fbR, port + 1);
    // The servers' own threads and whatever ran before; each client a
    // server serves adds two (input and output).
    const int serverThreads = thread_count();
    VncCount relayCount, countB, countC;
    relayCount.forward = relay;
    rfbClient* r = vnc_client(port, &relayCount);
    rfbClient* b = vnc_client(port + 1, &countB);
    rfbClient* c = vnc_client(port + 1, &countC);
    std::atomic<bool> stop{false};
    std::thread relaying;
    if (r)
        relaying = std::thread([&] {
            while (!stop && pump(r)) {
            }
        });
    // The viewers leave first; each server's client threads then see their
    // connection end and free their client. rfbShutdownServer walks the
    // clients still listed and reads each one after letting go of it, so a
    // client thread ending at that moment frees what it is about to read
    // (a SIGSEGV now and then). So the servers are shut down only
    // once those threads have ended; should they not end, the servers are
    // left running (with their pictures) rather than raced.
    auto cleanup = [&] {
        stop = true;
        if (relaying.joinable()) relaying.join();
        if (r) rfbClientCleanup(r);
        if (b) rfbClientCleanup(b);
        if (c) rfbClientCleanup(c);
        const double since = BenchNow();
        while (thread_count() > serverThreads && BenchNow() - since < 10) usleep(1000);
        if (thread_count() > serverThreads) return false;
        rfbShutdownServer(sharer, TRUE);
        rfbShutdownServer(relay, TRUE);
        rfbScreenCleanup(sharer);
        rfbScreenCleanup(relay);
        delete fbA;
        delete fbR;
        return true;
    };
    if (!r || !b || !c) {
        cleanup();
        return BenchFail("libvncclient could not connect");
    }
    std::vector<char>& fb = *fbA;
    // The first full picture is not part of the measure.
    const uint64 full = uint64(WIDTH) * HEIGHT;
    double since = BenchNow();
    while ((countB.pixels < full || countC.pixels < full) && BenchNow() - since < 20) {
        pump(b);
        pump(c);
    }
    countB.pixels = 0;
    countC.pixels = 0;

    const double start = cpu_seconds();
    uint64 expected = 0;
    bool ok = true;
    for (unsigned f = 0; f < frames.size() && ok; f++) {
        for (const Cell& cell : frames[f]) {
            for (int y = 0; y < cell.Height(); y++)
                memset(fb.data() + (size_t(cell.row) * CELL + y) * WIDTH * 4 + size_t(cell.column) * CELL * 4,
                       int(f + cell.column), CELL * 4);
            rfbMarkRectAsModified(sharer, int(cell.column) * CELL, int(cell.row) * CELL,
                                  int(cell.column) * CELL + cell.Width(), int(cell.row) * CELL + cell.Height());
            expected += uint64(cell.Width()) * uint64(cell.Height());
        }
        since = BenchNow();
        while (countB.pixels < expected || countC.pixels < expected) {
            if (!pump(b) || !pump(c) || BenchNow() - since > 10) {
                ok = false;
                break;
            }
        }
    }
    const double cpu = cpu_seconds() - start;
    if (!cleanup()) return BenchFail("libvncserver's client threads did not end within 10 s of the viewers leaving");
    if (!ok) return BenchFail("the viewers stopped receiving");
    return double(2 * frames.size() * PER_FRAME) / cpu;
}

}  // namespace

int main(int argc, char** argv)
{
    debug->SetLogging(false);
    // A viewer that leaves while a server thread still writes to it.
    signal(SIGPIPE, SIG_IGN);
    BenchRounds bench("bench_sharing_relay", argc, argv);
    const auto frames = make_frames();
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
        vnc_round(frames, port);
        bench.Note("one warm-up round of each side before the rounds, not counted");
        bench.Compare("A -> R -> B, C: 1920x1080, 26 raw 64x64 cells per frame", "cells/CPU s", BENCH_HIGHER_IS_BETTER,
                      [&] {
                          OursRound round(frames);
                          return round.Run();
                      },
                      {{"libvncclient relaying libvncserver to libvncserver + 2 libvncclient, raw, loopback TCP",
                        [&] {
                            port += 2;
                            return vnc_round(frames, port);
                        },
                        1.0}});
    }
    return bench.Finish();
}
