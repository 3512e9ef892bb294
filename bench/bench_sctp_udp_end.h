// One SCTP association on a UDP socket bound to loopback, sending and
// reading bursts the way the media's UDP socket does: our end of the
// screen-sharing benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "media/sctp/sctp_association.h"
#include "network/udp_burst.h"
#include "runtime/iomux.h"

namespace benchsctp {

// Runs an SCTP association over a nonblocking loopback UDP socket. Outgoing packets queue up
// during a turn of the event loop and leave together at its end, while a readable socket is
// drained into the association, whose messages and acks reach the two callbacks. Construct both
// ends before connecting either, since Connect reads the address the peer got when it was bound.
struct UdpEnd : SctpRtc, USctpRtc, UIoContext, UIoTurnEnd {
    UdpEnd(IIoMux* iomux) : SctpRtc(this, nullptr, 0, 0), iomux(iomux), tick(iomux, &tickUser), hs(iomux, &hsUser)
    {
        tickUser.end = this;
        tickUser.which = 1;
        hsUser.end = this;
        hsUser.which = 0;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int size = 4 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        // The port stays zero, so the kernel picks a free one and getsockname below reads it back
        // for the peer.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        UdpBurstReceiver::AskForCoalescing(s);
        socklen_t len = sizeof(local);
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
        iomux->FDAdd(s, this, false);
    }
    ~UdpEnd() override { iomux->FDClose(this); }
    void Connect(const UdpEnd& peer) { connect(fd, reinterpret_cast<const sockaddr*>(&peer.local), sizeof(peer.local)); }

    std::function<void(const uint8*, unsigned)> onMessage;
    std::function<void(uint32)> onAck;

    void SctpConnectResult(bool) override {}
    void IoContextNotify(bool readable, bool writable) override
    {
        if (writable) IoTurnEnd();
        if (!readable) return;
        UdpBurstReceiver::Datagram d;
        // One read can bring several datagrams, so the inner loop hands over each of them before
        // the socket is read again.
        while (receiver.Read(fd))
            while (receiver.Next(&d)) SctpRecv(d.data, unsigned(d.length));
    }
    void IoTurnEnd() override
    {
        sender.Flush(fd, nullptr);
        // Registers again only when the blocked state changes: once blocked, writability is
        // polled, and the writable event comes back here to flush the rest.
        if (sender.Blocked() == pollingOut) return;
        pollingOut = sender.Blocked();
        iomux->FDReAdd(this, pollingOut);
    }

protected:
    void SctpSendPacket(const uint8* p, unsigned n) override
    {
        sender.Queue(p, n, nullptr, 0);
        iomux->AtTurnEnd(this);
    }
    // Must be set before a message arrives, as calling an empty std::function throws; onAck may
    // stay empty.
    void SctpRecvMessage(const uint8* d, unsigned n) override { onMessage(d, n); }
    void SctpMessageAcked(unsigned v) override
    {
        if (onAck) onAck(v);
    }
    void StartTickTimer(unsigned ms) override { tick.Start(ms); }
    void StopTickTimer() override { tick.Cancel(); }
    void StartHandshakeTimer(unsigned ms) override { hs.Start(ms); }
    void StopHandshakeTimer() override { hs.Cancel(); }

private:
    struct TimerUser : UTimer {
        UdpEnd* end;
        // 1 for the tick timer, 0 for the handshake timer.
        int which;
        void TimerOnTimeout(ITimer*) override { end->TimerOnTimeout(which); }
    };
    IIoMux* iomux;
    // Declared before the timers that point to them, so they are destroyed after those timers.
    TimerUser tickUser, hsUser;
    ITimer tick, hs;
    sockaddr_in local{};
    UdpBurstSender sender;
    UdpBurstReceiver receiver;
    bool pollingOut = false;
};

}  // namespace benchsctp
