// 1 KiB data channel messages from one SCTP association to another, ours
// against libusrsctp, in two set-ups, both sides in one thread:
//
// - in memory: the packets are handed from one association to the other in
//   memory. Ours: two of our associations; the channel is unordered without
//   retransmission, its DATA kept to the congestion window and the peer's
//   window and acknowledged with a SACK for every second packet. usrsctp:
//   two sockets over AF_CONN (no timer thread) doing full SCTP: congestion
//   window, delayed SACKs, its timers, the same unordered channel without
//   retransmission. CRC32c is computed on both sides, as each does by default.
// - over loopback UDP: every SCTP packet is one datagram on a real UDP socket
//   pair on 127.0.0.1. Ours: the association on the media's own UDP socket
//   (bound and driven by our event loop, sent with SendTo and received one
//   datagram per lent buffer, as a media channel does, without DTLS).
//   usrsctp: AF_CONN with a UDP socket carrying its packets, a turn's packets
//   handed to the kernel together (sendmmsg, recvmmsg) as ours does, the way
//   its WebRTC users run it (their DTLS left out on both sides), its sockets
//   polled in the same thread and its timers driven by
//   usrsctp_handle_timers. The figure is messages per CPU second of the
//   process, as the kernel's share of the work is counted there.
//
// Both set-ups send the same number of messages in batches of 16: a batch is
// handed down, then the next waits until the receiver has the whole batch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "media/sctp/sctp_association.h"
#include "network/client_udp_socket.h"
#include "runtime/crc32c.h"
#include "runtime/debug.h"
#include "runtime/ipaddr.h"
#include "tests/media/usrsctp_peer.h"

namespace {

constexpr unsigned MESSAGE = 1024;
constexpr unsigned MESSAGES = 50000;   // per round and side
constexpr unsigned BATCH = 16;         // messages handed down before waiting for the receiver
constexpr double DEADLINE = 60;        // seconds a round may take before it counts as failed

// Datagrams sent per message (both directions) in the last timed run of
// each side over UDP: what the system calls are spent on.
double oursDatagramsPerMessage = 0, usrsctpDatagramsPerMessage = 0;

double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- in memory ---------------------------------------------------------

struct Wire {
    std::deque<std::pair<struct OurSide*, std::vector<uint8>>> packets;
};

struct OurSide : SctpRtc, USctpRtc {
    explicit OurSide(Wire* w) : SctpRtc(this, nullptr, 0, 0), wire(w) {}
    void SctpConnectResult(bool failed) override { open = !failed; }
    void SctpSendPacket(const uint8* p, unsigned n) override
    {
        wire->packets.emplace_back(peer, std::vector<uint8>(p, p + n));
    }
    void SctpRecvMessage(const uint8*, unsigned) override { received++; }
    void SctpMessageAcked(unsigned) override { acked++; }
    void StartTickTimer(unsigned) override {}
    void StopTickTimer() override {}
    void StartHandshakeTimer(unsigned) override {}
    void StopHandshakeTimer() override {}

    Wire* wire;
    OurSide* peer = nullptr;
    bool open = false;
    uint64 received = 0, acked = 0;
};

void pump(Wire& w)
{
    while (!w.packets.empty()) {
        auto [to, p] = std::move(w.packets.front());
        w.packets.pop_front();
        to->SctpRecv(p.data(), unsigned(p.size()));
    }
}

double ours_memory_round(const std::vector<uint8>& message)
{
    Wire w;
    OurSide a(&w), b(&w);
    a.peer = &b;
    b.peer = &a;
    b.DoSctpHandshake(true, 5000, 5000);
    a.DoSctpHandshake(false, 5000, 5000);
    pump(w);
    if (!a.open || !b.open) return BenchFail("our associations did not come up");
    const double start = BenchNow();
    for (unsigned sent = 0; sent < MESSAGES;) {
        for (unsigned i = 0; i < BATCH && sent < MESSAGES; i++, sent++)
            a.SendMessage(message.data(), MESSAGE, sent);
        pump(w);
    }
    const double seconds = BenchNow() - start;
    if (b.received != MESSAGES || a.acked != MESSAGES)
        return BenchFail("ours: " + std::to_string(b.received) + " received, " + std::to_string(a.acked) +
                         " acked of " + std::to_string(MESSAGES));
    return MESSAGES / seconds;
}

// ---- ours over loopback UDP --------------------------------------------

class OursUdpRound;

// One association on the media's UDP socket, bound to 127.0.0.1.
struct UdpEnd : SctpRtc, USctpRtc, USocket {
    UdpEnd(OursUdpRound* round, IIoMux* iomux, UDPSocketProvider* udp)
        : SctpRtc(this, nullptr, 0, 0), round(round), tick(iomux, &tickUser), hs(iomux, &hsUser),
          socket(udp->CreateSocket(iomux, this, nullptr, false, nullptr))
    {
        tickUser.end = this;
        tickUser.which = 1;
        hsUser.end = this;
        hsUser.which = 0;
        socket->Bind("127.0.0.1", 0);
    }
    ~UdpEnd() { delete socket; }

    void SctpConnectResult(bool failed) override;
    void SocketBindResult(ISocket*, const char*, uint16_t localPort) override;
    void SocketRecvFromResult(ISocket*, void*, size_t length, uint64_t, uint64_t, uint16_t) override;
    void SocketShutdown(ISocket*, uint32_t) override;
    void SocketRecvCanceled(ISocket*, void*) override {}

    void SctpSendPacket(const uint8* p, unsigned n) override
    {
        datagrams++;
        socket->SendTo(p, n, peerFirst, peerLast, peerPort);
    }
    void SctpRecvMessage(const uint8*, unsigned) override;
    void SctpMessageAcked(unsigned) override {}
    void StartTickTimer(unsigned ms) override { tick.Start(ms); }
    void StopTickTimer() override { tick.Cancel(); }
    void StartHandshakeTimer(unsigned ms) override { hs.Start(ms); }
    void StopHandshakeTimer() override { hs.Cancel(); }

    struct TimerUser : UTimer {
        UdpEnd* end;
        int which;
        void TimerOnTimeout(ITimer*) override { end->TimerOnTimeout(which); }
    };
    OursUdpRound* round;
    TimerUser tickUser, hsUser;
    ITimer tick, hs;
    ISocket* socket;
    uint16_t localPort = 0;
    uint64_t peerFirst = 0, peerLast = 0;
    uint16_t peerPort = 0;
    uint64_t datagrams = 0;
    bool bound = false, open = false, closed = false;
    uint8 buffer[2048];
};

// The loop and the socket provider outlive the ends and timers on them.
struct OurLoop {
    IIoMux* iomux = IIoMux::Create(true, 0);
    ClientUDPSocketProvider* udp = CreateClientUDPSocketProvider();
    ~OurLoop()
    {
        delete udp;
        delete iomux;
    }
};

class OursUdpRound : OurLoop, public UTimer {
public:
    explicit OursUdpRound(const std::vector<uint8>& message)
        : a(this, iomux, udp), b(this, iomux, udp), message(message), deadline(iomux, this)
    {
    }

    // Messages per CPU second, or a failure.
    double Run()
    {
        deadline.Start(unsigned(DEADLINE * 1000));
        iomux->Run();
        if (!why.empty()) return BenchFail(why);
        if (cpuEnd <= cpuStart) return BenchFail("ours: the loop ended before the last message");
        return MESSAGES / (cpuEnd - cpuStart);
    }

    void Bound()
    {
        if (!a.bound || !b.bound) return;
        if (!a.localPort || !b.localPort) return Stop("our UDP sockets could not bind");
        const IPaddr address = IPaddr::FromV4(127, 0, 0, 1);
        uint64_t first, last;
        socket_address_to_halves(address.b, &first, &last);
        a.peerFirst = b.peerFirst = first;
        a.peerLast = b.peerLast = last;
        a.peerPort = b.localPort;
        b.peerPort = a.localPort;
        b.DoSctpHandshake(true, SctpRtc::SCTP_PORT, SctpRtc::SCTP_PORT);
        a.DoSctpHandshake(false, SctpRtc::SCTP_PORT, SctpRtc::SCTP_PORT);
    }

    void Opened()
    {
        if (!a.open || !b.open || cpuStart) return;
        cpuStart = cpu_seconds();
        a.datagrams = b.datagrams = 0;
        SendBatch();
    }

    void Received()
    {
        if (++received < sent) return;
        if (sent < MESSAGES) return SendBatch();
        cpuEnd = cpu_seconds();
        oursDatagramsPerMessage = double(a.datagrams + b.datagrams) / MESSAGES;
        Stop("");
    }

    void Stop(const std::string& failure)
    {
        if (stopping) return;
        stopping = true;
        why = failure;
        deadline.Cancel();
        a.socket->Shutdown();
        b.socket->Shutdown();
    }

    void Closed()
    {
        if (a.closed && b.closed) iomux->OnShutdown();
    }

    UdpEnd a, b;

private:
    void SendBatch()
    {
        for (unsigned i = 0; i < BATCH && sent < MESSAGES; i++, sent++) a.SendMessage(message.data(), MESSAGE, sent);
    }
    void TimerOnTimeout(ITimer*) override
    {
        Stop("ours: " + std::to_string(received) + " of " + std::to_string(MESSAGES) + " messages within " +
             std::to_string(int(DEADLINE)) + " s");
    }

    const std::vector<uint8>& message;
    ITimer deadline;
    unsigned sent = 0, received = 0;
    bool stopping = false;
    std::string why;
    double cpuStart = 0, cpuEnd = 0;
};

void UdpEnd::SctpConnectResult(bool failed)
{
    if (failed) return round->Stop("our association did not come up");
    open = true;
    round->Opened();
}

void UdpEnd::SocketBindResult(ISocket*, const char*, uint16_t port)
{
    bound = true;
    localPort = port;
    if (port) socket->Recv(buffer, sizeof(buffer), false);
    round->Bound();
}

void UdpEnd::SocketRecvFromResult(ISocket*, void*, size_t length, uint64_t, uint64_t, uint16_t)
{
    if (length) SctpRecv(buffer, unsigned(length));
    if (!closed) socket->Recv(buffer, sizeof(buffer), false);
}

void UdpEnd::SocketShutdown(ISocket*, uint32_t)
{
    closed = true;
    round->Closed();
}

void UdpEnd::SctpRecvMessage(const uint8*, unsigned)
{
    if (this == &round->b) round->Received();
}

double ours_udp_round(const std::vector<uint8>& message)
{
    OursUdpRound round(message);
    return round.Run();
}

#ifdef HAVE_USRSCTP
// ---- usrsctp -----------------------------------------------------------

// Both endpoints share one AF_CONN address and are told apart by port; the
// client is 5001, the server 5002. `carry` takes each packet to its
// destination; `wait` delivers what has arrived (waiting up to a
// millisecond when nothing has).
//
// batchWait: a batch goes once the receiver has the last one (as ours over
// UDP does); otherwise a batch goes after every delivery of what arrived (as
// ours in memory does, whose pump delivers the whole batch and its SACKs).
// cpuTime: messages per CPU second of the process, not per second.
template <class Carry, class Wait>
double usrsctp_round(const std::vector<uint8>& message, UsrsctpRoute& route, Carry carry, Wait wait,
                     bool batchWait, bool cpuTime)
{
    uint64_t packets = 0;
    UsrsctpPeer::GlobalInit();
    usrsctp_register_address(&route);
    double rate = 0;
    std::string failure;
    {
        UsrsctpPeer server(5002, &route), client(5001, &route);
        server.keepMessages = client.keepMessages = false;
        route.out = [&](const uint8_t* p, size_t n) {
            packets++;
            carry(p[2] << 8 | p[3], p, n);
        };
        double last = BenchNow();
        auto timers = [&] {
            const double now = BenchNow();
            const auto ms = uint32_t((now - last) * 1000);
            if (ms > 0) {
                usrsctp_handle_timers(ms);
                last += ms / 1000.0;
            }
        };
        auto step = [&] {
            wait(server, client);
            timers();
        };
        if (!server.Open(false) || !client.Open(true, 5002)) {
            failure = "usrsctp sockets did not open";
        } else {
            const double since = BenchNow();
            while (!(server.up && client.up) && BenchNow() - since < DEADLINE) step();
            client.SendOpen(0);
            while (!client.channelOpen && BenchNow() - since < DEADLINE) {
                step();
                server.Flush();
            }
            if (!server.Conn() || !client.channelOpen) failure = "usrsctp association did not come up";
        }
        if (failure.empty()) {
            const double start = BenchNow();
            const double cpuStart = cpu_seconds();
            packets = 0;
            unsigned sent = 0, batchEnd = 0;
            while (server.messageCount < MESSAGES && BenchNow() - start < DEADLINE) {
                if (sent == batchEnd && (!batchWait || server.messageCount >= sent))
                    batchEnd = std::min(sent + BATCH, MESSAGES);
                // A full send buffer refuses; the wire drains it below.
                while (sent < batchEnd && client.Send(message.data(), MESSAGE)) sent++;
                if (!batchWait) batchEnd = sent;
                step();
            }
            const double seconds = cpuTime ? cpu_seconds() - cpuStart : BenchNow() - start;
            if (server.messageCount < MESSAGES)
                failure = "usrsctp: " + std::to_string(server.messageCount) + " of " + std::to_string(MESSAGES) +
                          " messages within " + std::to_string(int(DEADLINE)) + " s";
            else
                rate = MESSAGES / seconds;
            if (cpuTime) usrsctpDatagramsPerMessage = double(packets) / MESSAGES;
        }
        route.out = nullptr;
    }
    usrsctp_deregister_address(&route);
    return failure.empty() ? rate : BenchFail(failure);
}

double usrsctp_memory_round(const std::vector<uint8>& message)
{
    UsrsctpRoute route;
    std::deque<std::pair<int, std::vector<uint8>>> wire;
    return usrsctp_round(
        message, route,
        [&](int dst, const uint8_t* p, size_t n) { wire.emplace_back(dst, std::vector<uint8>(p, p + n)); },
        [&](UsrsctpPeer& server, UsrsctpPeer& client) {
            while (!wire.empty()) {
                auto [dst, p] = std::move(wire.front());
                wire.pop_front();
                (dst == 5002 ? server : client).Input(p.data(), p.size());
            }
        },
        false, false);
}

// Two UDP sockets on 127.0.0.1 connected to each other.
struct UdpPair {
    int fd[2] = {-1, -1};
    bool Open()
    {
        sockaddr_in address[2];
        for (int i = 0; i < 2; i++) {
            fd[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            memset(&address[i], 0, sizeof(address[i]));
            address[i].sin_family = AF_INET;
            address[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address[i]);
            if (fd[i] < 0 || bind(fd[i], reinterpret_cast<sockaddr*>(&address[i]), length) != 0 ||
                getsockname(fd[i], reinterpret_cast<sockaddr*>(&address[i]), &length) != 0)
                return false;
        }
        for (int i = 0; i < 2; i++)
            if (connect(fd[i], reinterpret_cast<sockaddr*>(&address[1 - i]), sizeof(address[1 - i])) != 0) return false;
        return true;
    }
    ~UdpPair()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

// A user of the library who cares for speed hands the kernel a turn's
// packets together: what usrsctp puts out is queued per socket and goes in
// one sendmmsg before the wait; what arrived is read with recvmmsg.
struct UdpBatch {
    static constexpr unsigned MAX = 64;
    std::vector<uint8_t> out[2];          // packets, back to back
    std::vector<size_t> outLength[2];
    uint8_t in[MAX][2048];
    void Queue(int fd, const uint8_t* p, size_t n)
    {
        out[fd].insert(out[fd].end(), p, p + n);
        outLength[fd].push_back(n);
    }
    void Flush(const int* fds)
    {
        for (int i = 0; i < 2; i++) {
            size_t offset = 0, done = 0;
            while (done < outLength[i].size()) {
                mmsghdr m[MAX];
                iovec v[MAX];
                unsigned count = 0;
                for (size_t k = done; k < outLength[i].size() && count < MAX; k++, count++) {
                    v[count] = {out[i].data() + offset, outLength[i][k]};
                    offset += outLength[i][k];
                    memset(&m[count], 0, sizeof(m[count]));
                    m[count].msg_hdr.msg_iov = &v[count];
                    m[count].msg_hdr.msg_iovlen = 1;
                }
                const int sent = sendmmsg(fds[i], m, count, MSG_NOSIGNAL);
                // A full socket buffer drops the rest, as the wire would.
                if (sent <= 0) break;
                done += count;
            }
            out[i].clear();
            outLength[i].clear();
        }
    }
    template <class Deliver>
    void Read(int fd, Deliver deliver)
    {
        for (;;) {
            mmsghdr m[MAX];
            iovec v[MAX];
            for (unsigned k = 0; k < MAX; k++) {
                v[k] = {in[k], sizeof(in[k])};
                memset(&m[k], 0, sizeof(m[k]));
                m[k].msg_hdr.msg_iov = &v[k];
                m[k].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fd, m, MAX, MSG_DONTWAIT, nullptr);
            if (n <= 0) return;
            for (int k = 0; k < n; k++) deliver(in[k], size_t(m[k].msg_len));
            if (unsigned(n) < MAX) return;
        }
    }
};

double usrsctp_udp_round(const std::vector<uint8>& message)
{
    UdpPair pair;
    if (!pair.Open()) return BenchFail("no UDP socket pair on 127.0.0.1");
    // fd[0] is the client's, fd[1] the server's.
    UsrsctpRoute route;
    std::unique_ptr<UdpBatch> batch(new UdpBatch);
    return usrsctp_round(
        message, route, [&](int dst, const uint8_t* p, size_t n) { batch->Queue(dst == 5002 ? 0 : 1, p, n); },
        [&](UsrsctpPeer& server, UsrsctpPeer& client) {
            batch->Flush(pair.fd);
            pollfd p[2] = {{pair.fd[0], POLLIN, 0}, {pair.fd[1], POLLIN, 0}};
            if (poll(p, 2, 1) <= 0) return;
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & POLLIN)) continue;
                UsrsctpPeer& to = i == 0 ? client : server;
                batch->Read(pair.fd[i], [&](const uint8_t* d, size_t n) { to.Input(d, n); });
            }
        },
        true, true);
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_sctp", argc, argv);
    debug->SetLogging(false);
    std::vector<uint8> message(MESSAGE);
    for (unsigned i = 0; i < MESSAGE; i++) message[i] = uint8(i * 7);
    bench.Note("work: " + std::to_string(MESSAGES) + " messages of " + std::to_string(MESSAGE) +
               " bytes a side a round, batches of " + std::to_string(BATCH) +
               ", unordered channel without retransmission, one thread; CRC32c " +
               (crc32c_cpu() ? "with SSE4.2" : "portable"));
#ifndef HAVE_USRSCTP
    bench.Note("libusrsctp (libusrsctp-dev) is not installed: nothing to compare with");
    return bench.Finish();
#else
    // The rows say what each side does: both keep to a congestion window and
    // delay their SACKs; usrsctp runs full SCTP.
    const std::string memory = "SCTP in memory (ours: no retransmission)";
    const std::string udp = "SCTP over loopback UDP (ours: no retransmission, media UDP socket)";
    if (bench.Wants(memory)) {
        bench.Note("in memory: ours has no retransmission in this run (congestion window, a SACK for every "
                   "second packet); usrsctp runs full SCTP (congestion window, delayed SACKs, timers) over "
                   "AF_CONN; packets handed over in memory on both sides");
        bench.Compare(memory, "msg/s", BENCH_HIGHER_IS_BETTER, [&] { return ours_memory_round(message); },
                      {{"usrsctp full SCTP over AF_CONN, in memory",
                        [&] { return usrsctp_memory_round(message); }, 1.0}});
    }
    if (bench.Wants(udp)) {
        bench.Note("over loopback UDP: a datagram per SCTP packet on a UDP socket pair on 127.0.0.1, messages per "
                   "CPU second of the process; ours: no retransmission, congestion window, on the media's UDP "
                   "socket and our event loop (SendTo, one datagram per lent buffer), no DTLS; usrsctp: full SCTP "
                   "over AF_CONN with a UDP socket carrying its packets, a turn's packets together (sendmmsg, poll, recvmmsg), no DTLS");
        bench.Compare(udp, "msg/CPU s", BENCH_HIGHER_IS_BETTER,
                      [&] { return ours_udp_round(message); },
                      {{"usrsctp full SCTP over AF_CONN + a UDP socket",
                        [&] { return usrsctp_udp_round(message); }, 1.0}});
        char datagrams[160];
        snprintf(datagrams, sizeof(datagrams),
                 "over loopback UDP, datagrams per message (DATA and SACK, last round): ours %.2f, usrsctp %.2f",
                 oursDatagramsPerMessage, usrsctpDatagramsPerMessage);
        bench.Note(datagrams);
    }
    return bench.Finish();
#endif
}
