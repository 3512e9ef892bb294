// Two of our SCTP associations joined back to back on the test's event loop:
// packets go to the other end through a posted work item, timers are loop
// timers, and each end may lose a share of its DATA packets on purpose, or
// hold the loop after the packets it takes in, as a loaded machine does.
#pragma once

#include <time.h>

#include <deque>
#include <memory>
#include <string>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "appsharing/screen_interfaces.h"
#include "media/sctp/sctp_association.h"
#include "runtime/iomux.h"

class SctpEnd : public SctpRtc, public USctpRtc, public UIoExec, public UScreenSink {
public:
    SctpEnd(IIoMux* iomux, unsigned dropTx)
        : SctpRtc(this, nullptr, dropTx, 0), iomux(iomux), tick(iomux, &tickUser), handshake(iomux, &handshakeUser)
    {
        tickUser.end = this;
        tickUser.which = 1;
        handshakeUser.end = this;
        handshakeUser.which = 0;
    }
    ~SctpEnd() override { iomux->CancelSetExec(this); }

    SctpEnd* peer = nullptr;
    bool failed = false;
    // The data channel is open at this end: its user may send from now on,
    // as the media channel's user is told only then. The association is
    // established a packet or two earlier, before the channel's OPEN has
    // reached the end that did not open it, and what that end sends until
    // then goes nowhere.
    bool open = false;
    // After each of the next `packets` packets it takes in, this end holds
    // the loop for ms (busy, as a process that is not scheduled): the
    // loop's timers come due before the next packet arrives.
    void Stall(unsigned ms, unsigned packets)
    {
        stallMs = ms;
        stalls = packets;
    }
    // What arrives and which tags the peer acknowledged.
    std::function<void(const uint8*, unsigned)> onMessage;
    std::function<void(uint32)> onAck;

    void SctpConnectResult(bool f) override
    {
        failed = f;
        open = !f;
    }

    // The sender side's user (UScreenSink): messages go out as one SCTP
    // user message with their tag.
    void SctpSend(const uint8* m, unsigned n, uint32 tag) override { SendMessage(m, n, tag); }
    void SctpRecvUi(const uint8*, unsigned) override {}

    void IoExec(void*) override
    {
        while (!inbox.empty()) {
            std::vector<uint8> p = std::move(inbox.front());
            inbox.pop_front();
            SctpRecv(p.data(), unsigned(p.size()));
            if (stalls) {
                stalls--;
                Hold(stallMs);
            }
        }
    }

protected:
    void SctpSendPacket(const uint8* p, unsigned n) override
    {
        if (peer) {
            peer->inbox.emplace_back(p, p + n);
            iomux->SetExec(peer, nullptr);
        }
    }
    void SctpRecvMessage(const uint8* d, unsigned n) override
    {
        if (onMessage) onMessage(d, n);
    }
    void SctpMessageAcked(unsigned v) override
    {
        if (onAck) onAck(v);
    }
    void StartTickTimer(unsigned ms) override { tick.Start(ms); }
    void StopTickTimer() override { tick.Cancel(); }
    void StartHandshakeTimer(unsigned ms) override { handshake.Start(ms); }
    void StopHandshakeTimer() override { handshake.Cancel(); }

private:
    static int64 NowMs()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    static void Hold(unsigned ms)
    {
        const int64 until = NowMs() + ms;
        while (NowMs() < until) {
        }
    }
    struct TimerUser : UTimer {
        SctpEnd* end = nullptr;
        int which = 0;
        void TimerOnTimeout(ITimer*) override { end->TimerOnTimeout(which); }
    };
    IIoMux* iomux;
    TimerUser tickUser, handshakeUser;
    ITimer tick, handshake;
    std::deque<std::vector<uint8>> inbox;
    unsigned stallMs = 0;
    unsigned stalls = 0;
};

// Steps run one after the other on one run of the loop: each is polled
// every 5 ms until it returns true; the loop ends after the last one or at
// the deadline. A step may act and return true at once.
class Steps final : public UTimer {
public:
    explicit Steps(IIoMux* iomux) : iomux(iomux), timer(iomux, this) {}
    void add(const std::string& name, std::function<bool()> fn) { steps.emplace_back(name, std::move(fn)); }
    // A step that holds for ms milliseconds of loop time.
    void wait(unsigned ms)
    {
        auto until = std::make_shared<int64>(-1);
        add("wait", [until, ms] {
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const int64 now = int64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
            if (*until < 0) *until = now + ms;
            return now >= *until;
        });
    }
    // A step that holds the loop (busy) for ms, as a process that is not
    // scheduled, and ends at the next poll: the timers that came due
    // meanwhile run first, and so do those that the steps after it start,
    // as far as the loop's clock has to catch up.
    void hold(unsigned ms)
    {
        auto held = std::make_shared<bool>(false);
        add("hold", [held, ms] {
            if (*held) return true;
            *held = true;
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const int64 until = int64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + ms;
            do clock_gettime(CLOCK_MONOTONIC, &ts);
            while (int64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 < until);
            return false;
        });
    }
    // "" when every step passed, else the name of the one that timed out.
    std::string run(unsigned deadlineMs = 60000)
    {
        left = deadlineMs;
        timer.Start(0);
        iomux->Run();
        return failed;
    }
    void TimerOnTimeout(ITimer*) override
    {
        while (index < steps.size() && steps[index].second()) index++;
        if (index == steps.size()) {
            iomux->OnShutdown();
            return;
        }
        if (left < 5) {
            failed = steps[index].first;
            iomux->OnShutdown();
            return;
        }
        left -= 5;
        timer.Start(5);
    }

private:
    IIoMux* iomux;
    ITimer timer;
    std::vector<std::pair<std::string, std::function<bool()>>> steps;
    size_t index = 0;
    unsigned left = 0;
    std::string failed;
};

// a is the client, b the server; the step holds once the data channel is
// open at both ends, which is when the product's users start sending.
inline void sctp_connect(Steps& steps, SctpEnd& a, SctpEnd& b)
{
    a.peer = &b;
    b.peer = &a;
    steps.add("handshake", [&a, &b] {
        b.DoSctpHandshake(true, SctpRtc::SCTP_PORT, SctpRtc::SCTP_PORT);
        a.DoSctpHandshake(false, SctpRtc::SCTP_PORT, SctpRtc::SCTP_PORT);
        return true;
    });
    steps.add("established", [&a, &b] {
        return a.open && b.open && a.Established() && b.Established() && a.Alive() && b.Alive();
    });
}
