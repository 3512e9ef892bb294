// 1 KiB data channel messages from one SCTP association to another, both
// in this thread with the packets handed over in memory: two of ours back to
// back, and side by side two libusrsctp sockets over AF_CONN (no timer
// thread, unordered messages without retransmission as the channel is
// announced, CRC32c computed on both sides as each does by default). Each
// round sends the same number of messages through both and prints the
// messages per second; at the end min / median / max of ours / usrsctp.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "media/sctp/sctp_association.h"
#include "runtime/crc32c.h"
#include "tests/media/usrsctp_peer.h"

namespace {

constexpr unsigned MESSAGE = 1024;
constexpr unsigned MESSAGES = 50000;   // per round and side
constexpr unsigned BATCH = 16;         // messages handed down before the wire is emptied
constexpr int ROUNDS = 7;

using Clock = std::chrono::steady_clock;

struct Wire {
    std::deque<std::pair<struct OurSide*, std::vector<uint8>>> packets;
};

struct OurSide : SctpRtc, USctpRtc {
    explicit OurSide(Wire* w) : SctpRtc(this, nullptr, 0, 0), wire(w) {}
    void SctpConnectResult(bool failed) override { open = !failed; }
    void SctpSendPacket(uint8* p, unsigned n) override
    {
        wire->packets.emplace_back(peer, std::vector<uint8>(p, p + n));
        delete[] p;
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

double ours_round(const std::vector<uint8>& message)
{
    Wire w;
    OurSide a(&w), b(&w);
    a.peer = &b;
    b.peer = &a;
    b.DoSctpHandshake(true, 5000, 5000);
    a.DoSctpHandshake(false, 5000, 5000);
    pump(w);
    if (!a.open || !b.open) {
        std::fprintf(stderr, "our associations did not come up\n");
        std::exit(1);
    }
    const auto start = Clock::now();
    for (unsigned sent = 0; sent < MESSAGES;) {
        for (unsigned i = 0; i < BATCH && sent < MESSAGES; i++, sent++)
            a.SendMessage(message.data(), MESSAGE, sent);
        pump(w);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (b.received != MESSAGES || a.acked != MESSAGES) {
        std::fprintf(stderr, "ours: %llu received, %llu acked of %u\n", (unsigned long long)b.received,
                     (unsigned long long)a.acked, MESSAGES);
        std::exit(1);
    }
    return MESSAGES / seconds;
}

#ifdef HAVE_USRSCTP
// Both endpoints share one AF_CONN address and are told apart by port.
double usrsctp_round(const std::vector<uint8>& message)
{
    UsrsctpPeer::GlobalInit();
    UsrsctpRoute route;
    usrsctp_register_address(&route);
    std::deque<std::pair<int, std::vector<uint8>>> wire;
    route.out = [&](const uint8_t* p, size_t n) {
        const int dst = p[2] << 8 | p[3];
        wire.emplace_back(dst, std::vector<uint8>(p, p + n));
    };
    double rate = 0;
    {
        UsrsctpPeer server(5002, &route), client(5001, &route);
        server.keepMessages = client.keepMessages = false;
        auto pumpLib = [&] {
            while (!wire.empty()) {
                auto [dst, p] = std::move(wire.front());
                wire.pop_front();
                (dst == 5002 ? server : client).Input(p.data(), p.size());
            }
        };
        if (!server.Open(false) || !client.Open(true, 5002)) {
            std::fprintf(stderr, "usrsctp sockets did not open\n");
            std::exit(1);
        }
        Clock::time_point last = Clock::now();
        auto timers = [&] {
            const Clock::time_point now = Clock::now();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (ms > 0) {
                usrsctp_handle_timers(uint32_t(ms));
                last = now;
            }
        };
        for (int i = 0; i < 1000 && !(server.up && client.up); i++) {
            pumpLib();
            timers();
        }
        pumpLib();
        client.SendOpen(0);
        for (int i = 0; i < 1000 && !client.channelOpen; i++) {
            pumpLib();
            server.Flush();
            timers();
        }
        if (!server.Conn() || !client.channelOpen) {
            std::fprintf(stderr, "usrsctp association did not come up\n");
            std::exit(1);
        }
        const auto start = Clock::now();
        unsigned sent = 0;
        while (server.messageCount < MESSAGES) {
            for (unsigned i = 0; i < BATCH && sent < MESSAGES; i++) {
                // A full send buffer refuses; the wire drains it below.
                if (!client.Send(message.data(), MESSAGE)) break;
                sent++;
            }
            pumpLib();
            timers();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rate = MESSAGES / seconds;
        route.out = nullptr;
    }
    usrsctp_deregister_address(&route);
    return rate;
}
#endif

}  // namespace

int main()
{
    std::vector<uint8> message(MESSAGE);
    for (unsigned i = 0; i < MESSAGE; i++) message[i] = uint8(i * 7);
    std::printf("SCTP, %u-byte messages, %u per round; CRC32c %s\n", MESSAGE, MESSAGES,
                crc32c_cpu() ? "with SSE4.2" : "portable");
#ifndef HAVE_USRSCTP
    std::printf("libusrsctp (libusrsctp-dev) is not installed: ours only\n");
    for (int r = 0; r < ROUNDS; r++) std::printf("round %d: ours %.0f msg/s\n", r + 1, ours_round(message));
    return 0;
#else
    std::vector<double> ratios;
    for (int r = 0; r < ROUNDS; r++) {
        const double o = ours_round(message);
        const double u = usrsctp_round(message);
        ratios.push_back(o / u);
        std::printf("round %d: ours %.0f msg/s, usrsctp %.0f msg/s, ratio %.2f\n", r + 1, o, u, o / u);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("ours/usrsctp messages per second over %d rounds: min %.2fx median %.2fx max %.2fx (target >= 1.0x: %s)\n",
                ROUNDS, ratios.front(), ratios[ratios.size() / 2], ratios.back(),
                ratios[ratios.size() / 2] >= 1.0 ? "met" : "MISSED");
    return 0;
#endif
}
