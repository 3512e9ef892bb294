// Screen sharing on the path the program ships: every hop is a pair of our
// application-sharing media sessions, made and connected as two programs'
// media connections make them (the provider's sessions on the client UDP
// socket provider, host candidates, ICE checks, DTLS with a certificate of
// our own, the SCTP association and its data channel), all of them on one
// event loop in one thread. The work is that of bench_sharing_grid and
// bench_sharing_relay: the same 1920x1080 screen, 26 new raw 64x64 cells
// per frame, the same frames, each frame made once the viewers hold the
// last one.
//
// - grid: a screen buffer and a screen sink on session A, a viewer storing
//   the cells in its picture on session B;
// - relay: sharer A, a relaying device I/O R with one sharing channel per
//   party (its relay keeps the session's screen buffer and a sink per
//   viewer) and viewers B and C: three hops, six sessions.
//
// The anchors are those of the two benchmarks (libvncserver and
// libvncclient, raw, loopback TCP). The figure is cells delivered per CPU
// second of the whole process. Our sink sends on its 25 ms tick, so our
// loop sleeps between frames where the anchors never do; the grid runs
// once more with each frame sent as soon as it is made, to tell what the
// sleeps cost from what the sessions do. The process runs in a network namespace of
// its own with only the loopback interface up: a sharing session offers the
// loopback address only where no other is there, and no packet of the
// benchmark leaves the machine's loopback.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appsharing/app_sharing_io.h"
#include "appsharing/screen_buffer.h"
#include "appsharing/screen_sink.h"
#include "bench/bench_compare.h"
#include "bench/bench_sharing_vnc.h"
#include "bench/bench_usrsctp_dtls.h"
#include "deviceio/client_media_config.h"
#include "media/media.h"
#include "media/sctp/sctp_association.h"
#include "network/client_tcp_socket.h"
#include "network/client_udp_socket.h"
#include "network/tls/ssl.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "tests/media/sharing_media_user.h"

namespace {

using namespace benchvnc;

constexpr unsigned GRID_FRAMES = 120;
constexpr unsigned RELAY_FRAMES = 60;
// The sessions' ports, in the benchmark's own namespace.
constexpr uint16 PORT_MIN = 42000, PORT_MAX = 42999;
// A round that has not ended by then is reported as failed (a round takes a
// few seconds even on a loaded machine).
constexpr double ROUND_LIMIT_S = 60;
// Sessions that have not completed their close by then are left behind: the
// round ends all the same.
constexpr unsigned CLOSE_LIMIT_MS = 10000;

bool write_file(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// A network namespace of the process's own (as root, or as root of a new
// user namespace) with the loopback interface up; "" or why not.
std::string enter_own_network()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNET) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("no network namespace of our own (") + strerror(errno) + ")";
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r{};
    strcpy(r.ifr_name, "lo");
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0 && ((r.ifr_flags |= IFF_UP | IFF_RUNNING), true) &&
                    ioctl(s, SIOCSIFFLAGS, &r) == 0;
    if (s >= 0) close(s);
    return up ? "" : std::string("cannot set the loopback interface up (") + strerror(errno) + ")";
}

class SilentLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "bench"; }
    const char* GetLogDomain() override { return "bench"; }
};

// The DTLS context of sharing sessions as the program makes it: plain DTLS,
// one self-signed certificate for both roles.
ISSLSocketContext* sharing_dtls_context(IInstanceLog* log)
{
    static std::string certificate;
    if (certificate.empty()) {
        size_t n = 0;
        char* made = GetSSLProvider()->CreateCertificate(log, &n, 0);
        if (made) certificate.assign(made, n);
        free(made);
    }
    ISSLSocketContext* context = GetSSLProvider()->CreateSSLSocketContext(log);
    context->EnableDtls(false);
    context->SetServerCertificate(certificate.data(), certificate.size(), nullptr);
    context->SetClientCertificate(certificate.data(), certificate.size(), nullptr);
    return context;
}

class Sessions;

// One application-sharing media session and what its user does with it:
// messages out through the session's data channel, messages and
// acknowledgements in.
class SessionEnd : public SharingMediaUser {
public:
    SessionEnd(Sessions* owner, IMedia* media) : owner(owner), media(media) {}
    ~SessionEnd() { delete local; }

    void SendMessage(const uint8* m, unsigned n, uint32 tag) { media->EndpointSendType3(m, n, tag); }

    std::function<void(const uint8*, unsigned)> onMessage;
    std::function<void(uint32)> onAck;

    Sessions* owner;
    IMedia* media;
    SessionEnd* peer = nullptr;
    bool offerer = false;
    MediaConfig* local = nullptr;
    bool connected = false;
    bool closed = false;
    std::string failure;

    void MediaInitializeComplete(IMedia*, MediaConfig* description) override;
    void MediaConnectResult(IMedia*, const char* error) override;
    void MediaSctpRecvResult(IMedia*, const uint8* data, unsigned length) override
    {
        if (onMessage) onMessage(data, length);
    }
    void MediaSctpRecvAck(IMedia*, uint32 value) override
    {
        if (onAck) onAck(value);
    }
    void MediaCloseComplete(IMedia*) override;
};

// The sessions of a round: made in pairs, each pair's descriptions handed
// across as signaling would (the offerer "actpass", the answerer taking the
// active DTLS role and the controlled ICE role), all closed at the end.
class Sessions {
public:
    explicit Sessions(IIoMux* iomux)
        : iomux(iomux), udp(CreateClientUDPSocketProvider()), tcp(CreateClientTCPSocketProvider()),
          dtls(sharing_dtls_context(&log)), provider(IMediaProvider::Create())
    {
    }
    ~Sessions()
    {
        for (auto& e : ends) {
            // A session is deleted only once its close completed.
            if (e->closed) delete e->media;
        }
        ends.clear();
        delete provider;
        delete dtls;
        delete udp;
        delete tcp;
    }
    // A connected pair: first the offerer.
    std::pair<SessionEnd*, SessionEnd*> Pair()
    {
        SessionEnd* a = Make();
        SessionEnd* b = Make();
        a->peer = b;
        b->peer = a;
        a->offerer = true;
        return {a, b};
    }
    void Start()
    {
        for (auto& e : ends)
            e->media->Initialize(udp, tcp, dtls, PORT_MIN, PORT_MAX, nullptr, nullptr, nullptr, nullptr,
                                 MEDIA_TYPE_APPSHARING, false, false, false, false, 0, 0, nullptr, false, nullptr, true,
                                 nullptr, nullptr, nullptr, nullptr, false, false, nullptr, nullptr, nullptr);
    }
    bool Connected() const
    {
        for (auto& e : ends)
            if (!e->connected) return false;
        return true;
    }
    std::string Failure() const
    {
        for (auto& e : ends)
            if (!e->failure.empty()) return e->failure;
        return "";
    }
    // Closes every session; done runs once all have completed their close.
    void CloseAll(std::function<void()> done)
    {
        onClosed = std::move(done);
        for (auto& e : ends)
            if (!e->closed && !e->media->IsClosed()) e->media->Close();
        Closed();
    }
    void Closed()
    {
        for (auto& e : ends)
            if (!e->closed) return;
        if (onClosed) {
            auto f = std::move(onClosed);
            onClosed = nullptr;
            f();
        }
    }
    // Both descriptions of a pair are there: each session connects to the other's.
    void Described(SessionEnd* e)
    {
        SessionEnd* offer = e->offerer ? e : e->peer;
        SessionEnd* answer = offer->peer;
        sharing_connect_pair(offer->media, offer->local, answer->media, answer->local);
    }

private:
    SessionEnd* Make()
    {
        ends.emplace_back(new SessionEnd(this, nullptr));
        SessionEnd* e = ends.back().get();
        e->media = provider->CreateMedia(iomux, e, &log, false);
        return e;
    }

    IIoMux* iomux;
    SilentLog log;
    ISocketProvider* udp;
    ISocketProvider* tcp;
    ISSLSocketContext* dtls;
    IMediaProvider* provider;
    std::vector<std::unique_ptr<SessionEnd>> ends;
    std::function<void()> onClosed;
};

void SessionEnd::MediaInitializeComplete(IMedia*, MediaConfig* description)
{
    delete local;
    local = description;
    owner->Described(this);
}

void SessionEnd::MediaConnectResult(IMedia*, const char* error)
{
    if (error) failure = std::string("a session did not connect: ") + error;
    else connected = true;
}

void SessionEnd::MediaCloseComplete(IMedia*)
{
    closed = true;
    owner->Closed();
}

// What both rounds share: the loop, the sessions, the sharer's screen, the
// timer that waits for the sessions and bounds the round, and the close.
class Round : public UTimer {
public:
    explicit Round(const std::vector<std::vector<Cell>>& frames)
        : frames(frames), iomux(IIoMux::Create(true, 0)), sessions(new Sessions(iomux)), timer(iomux, this),
          closeBound(iomux, &closeBoundUser), buffer(nullptr)
    {
        closeBoundUser.round = this;
    }
    virtual ~Round()
    {
        if (sink) {
            buffer.UnregisterScreenSink(sink);
            delete sink;
        }
        sessions.reset();
        timer.Cancel();
        closeBound.Cancel();
        delete iomux;
    }
    // Cells per CPU second.
    double Run()
    {
        sessions->Start();
        deadline = BenchNow() + ROUND_LIMIT_S;
        timer.Start(1);
        iomux->Run();
        if (!failure.empty()) return BenchFail(failure);
        if (cpuEnd == 0) return BenchFail("the viewers stopped receiving");
        return double(delivered) / (cpuEnd - cpuStart);
    }
    // Each frame goes as soon as it is in the screen buffer: the loop never
    // waits for the sink's tick between frames, as the anchors never wait.
    bool sendAtOnce = false;

protected:
    // Whether the round's own parties are ready for the first frame.
    virtual bool Ready() { return sink->Created(); }
    virtual void Prepare() {}

    void TimerOnTimeout(ITimer*) override
    {
        if (BenchNow() > deadline) return Finish("the round did not end within its time");
        if (started) return timer.Start(1000);
        const std::string failed = sessions->Failure();
        if (!failed.empty()) return Finish(failed);
        if (!sessions->Connected()) return timer.Start(1);
        if (!sink) {
            Prepare();
            buffer.UpdateAppResolution(WIDTH, HEIGHT);
            sink = new ScreenSink(iomux, &sinkUser, &buffer, 1, 4000000, 200, nullptr, nullptr, nullptr, nullptr);
            buffer.RegisterScreenSink(sink);
            return timer.Start(1);
        }
        if (!Ready()) return timer.Start(1);
        started = true;
        cpuStart = cpu_seconds();
        Produce();
        timer.Start(1000);
    }
    // One frame: new pixels for its cells, a new version of each.
    void Produce()
    {
        produce_frame(buffer, frames[frame], frame, versions);
        frame++;
        // The sink's send tick, now rather than when its timer comes (any
        // timer but its control timer is its send timer).
        if (sendAtOnce && sink) sink->TimerOnTimeout(nullptr);
    }
    // A cell into a viewer's picture, row by row.
    static void Store(std::vector<uint8>& picture, const SharingImageUpdate& u)
    {
        const unsigned stride = WIDTH * 4;
        uint8* at = picture.data() + size_t(u.row) * CELL * stride + size_t(u.column) * CELL * 4;
        const unsigned rowBytes = unsigned(u.width ? u.width : CELL) * 4;
        for (unsigned y = 0; y * rowBytes < u.length; y++) memcpy(at + y * stride, u.data + y * rowBytes, rowBytes);
    }
    // Every frame is there: the measure ends, the sessions close.
    void Done()
    {
        cpuEnd = cpu_seconds();
        Finish("");
    }
    void Finish(const std::string& why)
    {
        if (finishing) return;
        finishing = true;
        failure = why;
        timer.Cancel();
        closeBound.Start(CLOSE_LIMIT_MS);
        sessions->CloseAll([this] {
            closeBound.Cancel();
            iomux->OnShutdown();
        });
    }
    struct CloseBoundUser : UTimer {
        Round* round = nullptr;
        void TimerOnTimeout(ITimer*) override
        {
            if (round->failure.empty()) round->failure = "the sessions did not complete their close";
            else round->failure += "; the sessions did not complete their close";
            round->iomux->OnShutdown();
        }
    };
    // The sharer's session, for its screen sink.
    void SharerOn(SessionEnd* e)
    {
        sinkUser.end = e;
        e->onMessage = [this](const uint8* m, unsigned n) {
            if (sink) sink->Recv(m, n);
        };
        e->onAck = [this](uint32 tag) {
            if (sink) sink->SctpRecvAck(tag);
        };
    }

    struct SinkUser : UScreenSink {
        SessionEnd* end = nullptr;
        void SctpSend(const uint8* m, unsigned n, uint32 tag) override { end->SendMessage(m, n, tag); }
        void SctpRecvUi(const uint8*, unsigned) override {}
    };

    const std::vector<std::vector<Cell>>& frames;
    IIoMux* iomux;
    std::unique_ptr<Sessions> sessions;
    ITimer timer;
    CloseBoundUser closeBoundUser;
    ITimer closeBound;
    ScreenBuffer buffer;
    ScreenSink* sink = nullptr;
    SinkUser sinkUser;
    unsigned frame = 0;
    unsigned delivered = 0;
    bool started = false, finishing = false;
    std::string failure;
    uint8 versions[SHARING_GRID_COLUMNS * SHARING_GRID_ROWS] = {};
    double cpuStart = 0, cpuEnd = 0, deadline = 0;
};

// ---- the grid: A to a viewer B ----------------------------------------

class GridRound : public Round {
public:
    explicit GridRound(const std::vector<std::vector<Cell>>& frames) : Round(frames), picture(size_t(WIDTH) * HEIGHT * 4)
    {
        auto pair = sessions->Pair();
        SharerOn(pair.first);
        viewer = pair.second;
        viewer->onMessage = [this](const uint8* m, unsigned n) { Viewer(m, n); };
    }

private:
    void Viewer(const uint8* m, unsigned n)
    {
        if (m[0] == SHARING_CREATE_SESSION) {
            uint8 ack[2];
            viewer->SendMessage(ack, sharing_write_answer(ack, m, n), 0);
            return;
        }
        SharingImageUpdate u;
        if (!sharing_read_image_update(m, n, &u)) return;
        Store(picture, u);
        if (++delivered % PER_FRAME) return;
        if (frame < frames.size()) Produce();
        else Done();
    }

    SessionEnd* viewer = nullptr;
    std::vector<uint8> picture;
};

// ---- the relay: A to R, R to B and C -----------------------------------

int relayContext = 1;

// R's media connection towards one party.
// It keeps what it relays in the storage the session joined it in.
struct Link : RelayLink<SessionEnd> {
    uint8* MediaIoSctpTake(const uint8* m) override { return end->media->TakeSctpMessage(m); }
};

class RelayRound : public Round {
public:
    explicit RelayRound(const std::vector<std::vector<Cell>>& frames) : Round(frames)
    {
        auto ar = sessions->Pair();
        auto rb = sessions->Pair();
        auto rc = sessions->Pair();
        SharerOn(ar.first);
        viewers[0] = rb.second;
        viewers[1] = rc.second;
        viewers[0]->onMessage = [this](const uint8* m, unsigned n) { Viewer(0, m, n); };
        viewers[1]->onMessage = [this](const uint8* m, unsigned n) { Viewer(1, m, n); };
        relayEnds[0] = ar.second;
        relayEnds[1] = rb.first;
        relayEnds[2] = rc.first;
        config.appSharingBitrate = 4000000;
        config.appSharingAckWait = 200;
        pictures[0].resize(size_t(WIDTH) * HEIGHT * 4);
        pictures[1].resize(size_t(WIDTH) * HEIGHT * 4);
    }
    ~RelayRound() override
    {
        for (auto* c : channels) delete c;
        delete io;
    }

private:
    // R's device I/O and channels, once its sessions are connected.
    void Prepare() override
    {
        io = IAppSharingIo::Create(iomux, nullptr, &config);
        ui.io = io;
        io->Initialize(&ui, nullptr);
        io->AddRemoteContainer(&relayContext, &ui, "a", 7);
        const char* ids[3] = {"a", "b", "c"};
        for (int i = 0; i < 3; i++) {
            links[i].end = relayEnds[i];
            channels[i] = IAppSharingIoChannel::Create(iomux, io, &links[i], nullptr, "R", &config);
            channels[i]->Initialize(&relayContext, ids[i], SHARING_CODER_JRFB);
            channels[i]->Open();
            IAppSharingIoChannel* c = channels[i];
            relayEnds[i]->onMessage = [c](const uint8* m, unsigned n) { c->SctpRecv(m, n); };
            relayEnds[i]->onAck = [c](uint32 tag) { c->SctpRecvAck(tag); };
        }
    }
    bool Ready() override { return sink->Created() && viewerReady[0] && viewerReady[1]; }

    void Viewer(int which, const uint8* m, unsigned n)
    {
        if (m[0] == SHARING_CREATE_SESSION || m[0] == SHARING_UPDATE_SESSION || m[0] == SHARING_INFO_MESSAGE) {
            uint8 ack[8];
            const unsigned len = sharing_write_answer(ack, m, n);
            if (len) viewers[which]->SendMessage(ack, len, 0);
            if (m[0] == SHARING_CREATE_SESSION) viewerReady[which] = true;
            return;
        }
        SharingImageUpdate u;
        if (!sharing_read_image_update(m, n, &u)) return;
        Store(pictures[which], u);
        cells[which]++;
        delivered++;
        if (cells[0] < frame * PER_FRAME || cells[1] < frame * PER_FRAME) return;
        if (frame < frames.size()) Produce();
        else Done();
    }

    SessionEnd* viewers[2] = {};
    SessionEnd* relayEnds[3] = {};
    ClientMediaConfig config;
    RelayUi ui;
    IAppSharingIo* io = nullptr;
    Link links[3];
    IAppSharingIoChannel* channels[3] = {};
    std::vector<uint8> pictures[2];
    bool viewerReady[2] = {};
    unsigned cells[2] = {};
};

template <class R>
double ours_round(const std::vector<std::vector<Cell>>& frames, const std::string& network, bool sendAtOnce = false)
{
    if (!network.empty()) return BenchFail(network);
    R round(frames);
    round.sendAtOnce = sendAtOnce;
    return round.Run();
}

}  // namespace

int main(int argc, char** argv)
{
    debug->SetLogging(false);
    // A viewer that leaves while a server thread still writes to it.
    signal(SIGPIPE, SIG_IGN);
    const std::string network = enter_own_network();
    BenchRounds bench("bench_sharing_session", argc, argv);
    if (!network.empty()) bench.Note("ours not measured: " + network);
    // One round of each side first, not counted: the first round in the
    // process pays for faulting in buffers and libraries, which would weigh
    // on whichever side runs first.
    bench.Note("media sessions (ICE, DTLS, SCTP over UDP) on loopback in a network namespace of the benchmark's own; "
               "one warm-up round of each side before the rounds, not counted");
    int port = 15900 + int(getpid() % 1000);
    if (bench.Wants("grid")) {
        const auto frames = make_frames(GRID_FRAMES);
        ours_round<GridRound>(frames, network);
        vnc_grid_round(frames, port++);
        std::vector<BenchAnchor> anchors;
#ifdef HAVE_USRSCTP
        benchdtls::usrsctp_dtls_grid_round(frames, true);
        anchors.push_back({"libusrsctp over OpenSSL DTLS 1.2 (AES-128-GCM, a record per packet), loopback UDP, "
                           "a turn's datagrams together (sendmmsg, recvmmsg)",
                           [&] { return benchdtls::usrsctp_dtls_grid_round(frames, true); }, 1.5});
        anchors.push_back({"libusrsctp over OpenSSL DTLS 1.2, loopback UDP, a system call per datagram (as browser "
                           "stacks send)",
                           [&] { return benchdtls::usrsctp_dtls_grid_round(frames, false); }, 0});
#else
        bench.Note("libusrsctp (libusrsctp-dev) is not installed: no WebRTC stack to compare with");
#endif
        // VNC sends the pixels in the clear: it does not do the work of
        // encryption that ours and the WebRTC stack do.
        anchors.push_back({"libvncserver 0.9.14 + libvncclient, raw encoding, loopback TCP, no encryption",
                           [&] { return vnc_grid_round(frames, port++); }, 0.8});
        // As VNC's users run it across a network: behind stunnel at both
        // ends, which encrypts as ours does.
        vnc_grid_round(frames, port++, true);
        anchors.push_back({"the same VNC behind stunnel 5.68 at both ends (TLS 1.3, AES-128-GCM), the stunnel "
                           "processes' CPU counted",
                           [&] { return vnc_grid_round(frames, port++, true); }, 0});
        double oursBest = 0;
        bench.Compare("sessions, grid: 1920x1080, 26 raw 64x64 cells per frame", "cells/CPU s", BENCH_HIGHER_IS_BETTER,
                      [&] {
                          const double r = ours_round<GridRound>(frames, network);
                          oursBest = std::max(oursBest, r);
                          return r;
                      },
                      anchors);
#ifdef HAVE_USRSCTP
        // Ours waits for the sink's tick between frames, the anchors and the
        // floor never wait: the same sessions again with each frame sent at
        // once, against the batched stack.
        double atOnceBest = 0;
        bench.Compare("sessions, grid, each frame sent as soon as it is in the screen buffer (the sink's tick run "
                      "at once: no sleep between frames, as the anchors never sleep)",
                      "cells/CPU s", BENCH_HIGHER_IS_BETTER,
                      [&] {
                          const double r = ours_round<GridRound>(frames, network, true);
                          atOnceBest = std::max(atOnceBest, r);
                          return r;
                      },
                      {anchors.front()});
        if (oursBest > 0) {
            // The sessions, both ends ours, agree on AES-256-GCM (the first
            // suite of the lists both offer), so the floor seals with it too.
            const double ours = 1e6 / oursBest;
            const double floor = benchdtls::floor_per_cell_us({false, 32, &frames});
            const double bare = benchdtls::floor_per_cell_us({false, 32, nullptr});
            const double bare128 = benchdtls::floor_per_cell_us({false, 16, nullptr});
            const double library128 = benchdtls::floor_per_cell_us({true, 16, nullptr});
            // The sink sends on its 25 ms tick, so our sessions sleep between
            // frames (about 1.6 times a frame here); this floor sleeps once a
            // frame, for the mean wait for the next tick.
            const double paced = benchdtls::floor_per_cell_us({false, 32, &frames, ScreenSink::SEND_TICK_MS * 500});
            const double atOnce = atOnceBest > 0 ? 1e6 / atOnceBest : 0;
            char text[1100];
            snprintf(text, sizeof text,
                     "grid, CPU per cell against this machine's floor (AES-256-GCM as the sessions agree, both ways, "
                     "CRC32c both ways, loopback UDP in batches, and the benchmark's own work per cell: the sharer "
                     "writing the cell, the viewer storing it in its picture): floor %.1f us, ours %.1f us (best "
                     "round): %.2f x the floor, target <= 2.00; against the floor without the benchmark's own work "
                     "(%.1f us): %.2f x; the same with AES-128-GCM (%.1f us): %.2f x; with libcrypto's AES-128-GCM "
                     "(%.1f us): %.2f x; against the same floor sleeping %.1f ms after each frame, as a sender "
                     "paced by the sink's %u ms tick waits for it (%.1f us): %.2f x; ours with each frame sent at "
                     "once, without sleeps like the floor, %.1f us (best round): %.2f x the floor",
                     floor, ours, ours / floor, bare, ours / bare, bare128, ours / bare128, library128,
                     ours / library128, ScreenSink::SEND_TICK_MS / 2.0, ScreenSink::SEND_TICK_MS, paced, ours / paced,
                     atOnce, atOnce / floor);
            bench.Note(text);
        }
#endif
    }
    if (bench.Wants("relay")) {
        const auto frames = make_frames(RELAY_FRAMES);
        port += 2;
        ours_round<RelayRound>(frames, network);
        vnc_relay_round(frames, port);
        bench.Compare("sessions, A -> R -> B, C: 1920x1080, 26 raw 64x64 cells per frame", "cells/CPU s",
                      BENCH_HIGHER_IS_BETTER, [&] { return ours_round<RelayRound>(frames, network); },
                      {{"libvncclient relaying libvncserver to libvncserver + 2 libvncclient, raw, loopback TCP",
                        [&] {
                            port += 2;
                            return vnc_relay_round(frames, port);
                        },
                        1.0}});
    }
    return bench.Finish();
}
