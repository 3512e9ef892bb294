// The anchor of the screen-sharing benchmarks, and what both sides share:
// a 1920x1080 screen of raw 32-bit pixels cut into 64x64 cells, 26 new
// cells (5%) per frame, the same frames for ours and the anchor.
// libvncserver serves the screen over loopback TCP, raw encoding, and
// libvncclient viewers take the same rectangles; the relay puts a
// libvncclient between a sharing libvncserver and a second one serving two
// viewers; the grid also behind stunnel's TLS at both ends, as VNC's users
// run it across a network. Figures are cells delivered per CPU second of the
// whole process (and of the stunnel processes).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <rfb/rfb.h>
#include <rfb/rfbclient.h>

#include "appsharing/app_sharing_io.h"
#include "appsharing/screen_buffer.h"
#include "appsharing/sharing_messages.h"
#include "bench/bench_compare.h"
#include "tests/appsharing/relay_ui.h"

namespace benchvnc {

constexpr int WIDTH = 1920, HEIGHT = 1080, CELL = 64;
constexpr unsigned PER_FRAME = 26;

struct Cell {
    unsigned column, row;
    int Width() const { return CELL; }
    int Height() const { return int(row) * CELL + CELL > HEIGHT ? HEIGHT - int(row) * CELL : CELL; }
};

// The same frames for both sides: 26 different cells each.
inline std::vector<std::vector<Cell>> make_frames(unsigned count)
{
    std::mt19937 rng(1920);
    std::vector<std::vector<Cell>> frames(count);
    for (auto& f : frames) {
        std::vector<unsigned> all(SHARING_GRID_COLUMNS * SHARING_GRID_ROWS);
        for (unsigned i = 0; i < all.size(); i++) all[i] = i;
        std::shuffle(all.begin(), all.end(), rng);
        for (unsigned i = 0; i < PER_FRAME; i++) f.push_back({all[i] % SHARING_GRID_COLUMNS, all[i] / SHARING_GRID_COLUMNS});
    }
    return frames;
}

// One frame into our screen buffer: new pixels for its cells, a new version
// of each (versions: one per cell of the grid, column by column).
inline void produce_frame(ScreenBuffer& buffer, const std::vector<Cell>& cells, unsigned frame, uint8* versions)
{
    for (const Cell& c : cells) {
        ImageUpdate* u = new ImageUpdate;
        u->column = int32(c.column);
        u->row = int32(c.row);
        u->version = int32(++versions[c.column * SHARING_GRID_ROWS + c.row]);
        u->width = c.Width();
        u->height = c.Height();
        u->length = uint32(c.Width() * c.Height() * 4);
        // Made with room for the message header in front, as the relay keeps
        // what it relays: the sink sends the cell where it lies.
        u->storage = new uint8[SHARING_IMAGE_UPDATE_HEADER + u->length];
        u->headroom = SHARING_IMAGE_UPDATE_HEADER;
        u->data = u->storage + SHARING_IMAGE_UPDATE_HEADER;
        memset(u->data, int(frame + c.column), u->length);
        buffer.AddImageUpdate(u);
    }
}

// The same frame into a VNC server's framebuffer, each cell marked
// modified.
inline void paint_frame(rfbScreenInfoPtr screen, std::vector<char>& fb, const std::vector<Cell>& cells, unsigned frame)
{
    for (const Cell& c : cells) {
        for (int y = 0; y < c.Height(); y++)
            memset(fb.data() + (size_t(c.row) * CELL + y) * WIDTH * 4 + size_t(c.column) * CELL * 4,
                   int(frame + c.column), CELL * 4);
        rfbMarkRectAsModified(screen, int(c.column) * CELL, int(c.row) * CELL, int(c.column) * CELL + c.Width(),
                              int(c.row) * CELL + c.Height());
    }
}

// The relay's media connection towards one party, over whichever end the
// benchmark gives it.
template <class End>
struct RelayLink : UMediaIoChannel {
    End* end = nullptr;
    void MediaIoRtpSend(const uint8*, unsigned, uint32, int, int) override {}
    void MediaIoSctpSend(const uint8* m, unsigned n, uint32 tag) override { end->SendMessage(m, n, tag); }
};

inline double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A frame is through once a viewer's picture shows every cell of it (the
// last pixel of each, which a raw rectangle writes last). Counting the pixels
// of the rectangles that came is not enough: a server merges regions and
// sends some pixels more than once, so the count runs ahead of the picture
// and a round's work depends on thread timing.
inline bool shows_frame(rfbClient* viewer, const std::vector<Cell>& cells, unsigned frame)
{
    for (const Cell& c : cells) {
        const size_t last =
            (size_t(c.row) * CELL + size_t(c.Height()) - 1) * WIDTH * 4 + (size_t(c.column) * CELL + CELL - 1) * 4;
        if (viewer->frameBuffer[last] != uint8(frame + c.column)) return false;
    }
    return true;
}

// ---- VNC behind TLS, as its users run it -----------------------------------

// VNC itself sends the pixels in the clear; where the screen crosses a
// network its users put it behind stunnel. Two stunnel processes, as on the
// two machines: one in front of the server (TLS in, clear to the server), one
// beside the viewer (clear in, TLS out), TLS 1.3 with AES-128-GCM only, the
// viewer's side checking the server's certificate. Their CPU counts with the
// anchor's.
class StunnelPair {
public:
    // "" or why not. The viewer connects to viewerPort.
    std::string Start(int vncPort, int tlsPort, int viewerPort)
    {
        if (!Certificate()) return "no certificate for stunnel (the openssl command)";
        const std::string dir = Folder();
        const std::string common = "foreground = yes\npid =\nsyslog = no\ndebug = 0\noutput = /dev/null\n"
                                   "sslVersion = TLSv1.3\nciphersuites = TLS_AES_128_GCM_SHA256\n";
        const std::string server = dir + "/server-" + std::to_string(tlsPort) + ".conf";
        const std::string viewer = dir + "/viewer-" + std::to_string(viewerPort) + ".conf";
        std::ofstream(server) << common << "[vnc]\naccept = 127.0.0.1:" << tlsPort << "\nconnect = 127.0.0.1:" << vncPort
                              << "\ncert = " << dir << "/cert.pem\nkey = " << dir << "/key.pem\n";
        std::ofstream(viewer) << common << "[vnc]\nclient = yes\naccept = 127.0.0.1:" << viewerPort
                              << "\nconnect = 127.0.0.1:" << tlsPort << "\nverifyPeer = yes\nCAfile = " << dir
                              << "/cert.pem\n";
        pids[0] = Spawn(server);
        pids[1] = Spawn(viewer);
        if (pids[0] <= 0 || pids[1] <= 0) return "stunnel (Debian stunnel4) could not be started";
        // Both listen once the viewer's port takes a connection through.
        for (int port : {tlsPort, viewerPort}) {
            const double since = BenchNow();
            while (!Listens(port)) {
                if (BenchNow() - since > 5) return "stunnel did not listen on port " + std::to_string(port);
                usleep(2000);
            }
        }
        return "";
    }
    ~StunnelPair()
    {
        for (pid_t& p : pids) {
            if (p <= 0) continue;
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
            p = 0;
        }
    }
    // CPU seconds of both processes, every thread.
    double CpuSeconds() const
    {
        double sum = 0;
        for (pid_t p : pids) {
            const std::string tasks = "/proc/" + std::to_string(p) + "/task";
            DIR* d = p > 0 ? opendir(tasks.c_str()) : nullptr;
            if (!d) continue;
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                unsigned long long ns = 0;
                std::ifstream(tasks + "/" + e->d_name + "/schedstat") >> ns;
                sum += double(ns) / 1e9;
            }
            closedir(d);
        }
        return sum;
    }

private:
    static std::string Folder()
    {
        static const std::string dir = [] {
            char t[] = "/tmp/bench-stunnel-XXXXXX";
            return std::string(mkdtemp(t) ? t : "/tmp");
        }();
        return dir;
    }
    static bool Certificate()
    {
        static const bool made = [] {
            const std::string dir = Folder();
            const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout " +
                                        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
            return system(command.c_str()) == 0;
        }();
        return made;
    }
    static pid_t Spawn(const std::string& conf)
    {
        pid_t pid = 0;
        char* argv[] = {const_cast<char*>("stunnel"), const_cast<char*>(conf.c_str()), nullptr};
        return posix_spawnp(&pid, "stunnel", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
    }
    // Without connecting (a connection would reach the VNC server).
    static bool Listens(int port)
    {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        char local[32];
        snprintf(local, sizeof local, "0100007F:%04X", unsigned(port));
        while (std::getline(tcp, line))
            if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
        return false;
    }

    pid_t pids[2] = {};
};

// ---- the grid: libvncserver to one libvncclient ---------------------------

// Threads of this process now.
inline int thread_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

inline void quiet_client_log(const char*, ...) {}

struct GridCount {
    uint64 pixels = 0;
};

inline void grid_got_update(rfbClient* c, int, int, int w, int h)
{
    static_cast<GridCount*>(rfbClientGetClientData(c, nullptr))->pixels += uint64(w) * uint64(h);
}

// tls: the viewer reaches the server through a StunnelPair.
inline double vnc_grid_round(const std::vector<std::vector<Cell>>& frames, int port, bool tls = false)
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
    const int serverThreads = thread_count();
    StunnelPair tunnel;
    const std::string tunnelFailure = tls ? tunnel.Start(port, port + 3000, port + 6000) : "";
    if (!tunnelFailure.empty()) {
        rfbShutdownServer(screen, TRUE);
        rfbScreenCleanup(screen);
        return BenchFail(tunnelFailure);
    }

    rfbClientLog = quiet_client_log;
    rfbClientErr = quiet_client_log;
    rfbClient* client = rfbGetClient(8, 3, 4);
    GridCount count;
    rfbClientSetClientData(client, nullptr, &count);
    client->GotFrameBufferUpdate = grid_got_update;
    client->appData.encodingsString = "raw";
    client->appData.compressLevel = 0;
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = tls ? port + 6000 : port;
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

    const double start = cpu_seconds() + tunnel.CpuSeconds();
    bool ok = true;
    for (unsigned f = 0; f < frames.size() && ok; f++) {
        paint_frame(screen, fb, frames[f], f);
        const double since = BenchNow();
        while (!shows_frame(client, frames[f], f)) {
            const int r = WaitForMessage(client, 100000);
            if (r < 0 || (r > 0 && !HandleRFBServerMessage(client)) || BenchNow() - since > 10) {
                ok = false;
                break;
            }
        }
    }
    const double cpu = cpu_seconds() + tunnel.CpuSeconds() - start;
    rfbClientCleanup(client);
    // The server's thread for the viewer ends once it sees the viewer gone;
    // until then it may still close its socket's descriptor, which by then
    // can be one the next round of either side has opened.
    const double leaving = BenchNow();
    while (thread_count() > serverThreads && BenchNow() - leaving < 10) usleep(1000);
    rfbShutdownServer(screen, TRUE);
    rfbScreenCleanup(screen);
    if (!ok) return BenchFail("the viewer stopped receiving");
    return double(frames.size() * PER_FRAME) / cpu;
}


// ---- the relay: libvncclient between two libvncservers, two viewers -------

struct RelayCount {
    std::atomic<uint64> pixels{0};
    rfbScreenInfoPtr forward = nullptr;   // the relaying client passes its updates here
};

inline void relay_got_update(rfbClient* c, int x, int y, int w, int h)
{
    RelayCount* count = static_cast<RelayCount*>(rfbClientGetClientData(c, nullptr));
    count->pixels += uint64(w) * uint64(h);
    if (!count->forward) return;
    // The relay: the received rectangle into the serving screen.
    const size_t stride = size_t(WIDTH) * 4;
    for (int row = y; row < y + h; row++)
        memcpy(count->forward->frameBuffer + row * stride + size_t(x) * 4, c->frameBuffer + row * stride + size_t(x) * 4,
               size_t(w) * 4);
    rfbMarkRectAsModified(count->forward, x, y, x + w, y + h);
}

inline rfbScreenInfoPtr vnc_server(std::vector<char>& fb, int port)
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

inline rfbClient* vnc_client(int port, RelayCount* count)
{
    int argc = 0;
    rfbClient* client = rfbGetClient(8, 3, 4);
    rfbClientSetClientData(client, nullptr, count);
    client->GotFrameBufferUpdate = relay_got_update;
    client->appData.encodingsString = "raw";
    client->appData.compressLevel = 0;
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    if (!rfbInitClient(client, &argc, nullptr)) return nullptr;   // frees the client
    return client;
}

inline bool pump(rfbClient* c)
{
    const int r = WaitForMessage(c, 1000);
    return r >= 0 && (r == 0 || HandleRFBServerMessage(c));
}

inline double vnc_relay_round(const std::vector<std::vector<Cell>>& frames, int port)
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
    RelayCount relayCount, countB, countC;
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
    bool ok = true;
    for (unsigned f = 0; f < frames.size() && ok; f++) {
        paint_frame(sharer, fb, frames[f], f);
        since = BenchNow();
        while (!shows_frame(b, frames[f], f) || !shows_frame(c, frames[f], f)) {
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

}  // namespace benchvnc
