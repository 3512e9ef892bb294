// Our SCTP association against libusrsctp, an independent implementation, in
// one thread over AF_CONN: both handshake roles (and our server starting
// itself when nobody does), the data channel opened from either side,
// messages across the piece boundaries both ways, heartbeats, losses skipped
// with FORWARD-TSN, SHUTDOWN and ABORT from either side. Time is simulated:
// both sides' timers run from one clock. Our packets also go to a pcap that
// tshark must decode without complaint.
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/sctp/sctp_association.h"
#include "runtime/crc32c.h"
#include "tests/media/usrsctp_peer.h"
#include "tests/test_paths.h"

#ifdef HAVE_USRSCTP

namespace {

std::vector<uint8> pattern(unsigned n, unsigned seed)
{
    std::vector<uint8> v(n);
    for (unsigned i = 0; i < n; i++) v[i] = uint8(i * 7 + seed * 13 + (i >> 8));
    return v;
}

// Writes IPv4/SCTP packets as a pcap (link type 228, raw IPv4).
class Pcap {
public:
    explicit Pcap(const std::string& path) : f(fopen(path.c_str(), "wb"))
    {
        const uint32 header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 228};
        if (f) fwrite(header, sizeof header, 1, f);
    }
    ~Pcap()
    {
        if (f) fclose(f);
    }
    // Ours go from 10.0.0.1 to 10.0.0.2, the library's back; one the test
    // loses has TTL 0.
    void Write(const uint8* sctp, unsigned length, uint64 ms, bool fromLib = false, bool lost = false)
    {
        if (!f) return;
        uint8 ip[20] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 132, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
        if (fromLib) std::swap(ip[15], ip[19]);
        if (lost) ip[8] = 0;
        const unsigned total = 20 + length;
        ip[2] = uint8(total >> 8);
        ip[3] = uint8(total);
        uint32 sum = 0;
        for (int i = 0; i < 20; i += 2) sum += uint32(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = uint8(~sum >> 8);
        ip[11] = uint8(~sum);
        const uint32 record[4] = {uint32(ms / 1000), uint32(ms % 1000 * 1000), total, total};
        fwrite(record, sizeof record, 1, f);
        fwrite(ip, 20, 1, f);
        fwrite(sctp, length, 1, f);
    }

private:
    FILE* f;
};

class Harness;

class Ours : public SctpRtc, public USctpRtc {
public:
    Ours(Harness* h, unsigned dropTx) : SctpRtc(this, nullptr, dropTx, 0), h(h) {}
    void SctpConnectResult(bool failed) override
    {
        results.push_back(failed);
        if (onResult) onResult();
    }
    std::function<void()> onResult;
    void SctpAssociationFailed(const char* why) override { failures.push_back(why); }
    void SctpChannelClosed(uint16 stream, unsigned) override { closed.push_back(stream); }

    std::vector<uint16> closed;
    std::vector<std::vector<uint8>> received;
    std::vector<std::string> failures;
    std::vector<unsigned> acked;
    std::vector<bool> results;
    int64_t tickAt = -1, handshakeAt = -1;

protected:
    void SctpSendPacket(const uint8* packet, unsigned length) override;
    void SctpRecvMessage(const uint8* data, unsigned length) override { received.emplace_back(data, data + length); }
    void SctpMessageAcked(unsigned value) override { acked.push_back(value); }
    void StartTickTimer(unsigned ms) override;
    void StopTickTimer() override { tickAt = -1; }
    void StartHandshakeTimer(unsigned ms) override;
    void StopHandshakeTimer() override { handshakeAt = -1; }

private:
    Harness* h;
};

// One SACK on the wire: when, what it acknowledges, and whether DATA rode
// in its packet.
struct SackSeen {
    uint64 at;
    uint32 cum;
    unsigned gaps;
    bool withData;
};

// Chunk types seen on the wire, by direction, and the TSNs of our DATA.
struct Trace {
    std::vector<uint8> chunks;
    std::vector<uint32> dataTsns;
    std::vector<uint64> dataAt;   // when each of dataTsns went
    std::vector<uint32> sackCums;
    std::vector<SackSeen> sacks;
    uint64 dataPackets = 0;
    std::vector<std::pair<uint32, uint64>> forwards;   // FORWARD-TSN: new cumulative TSN, when
    uint64 firstInitAt = 0;
    bool Has(uint8 type) const
    {
        for (uint8 c : chunks)
            if (c == type) return true;
        return false;
    }
};

bool has_data(const uint8* p, size_t n)
{
    for (size_t off = 12; off + 4 <= n;) {
        if (p[off] == 0) return true;
        const size_t len = size_t(p[off + 2] << 8 | p[off + 3]);
        if (len < 4) break;
        off += (len + 3) & ~size_t(3);
    }
    return false;
}

void trace_packet(Trace& t, const uint8* p, size_t n, uint64 now)
{
    const bool data = has_data(p, n);
    if (data) t.dataPackets++;
    for (size_t off = 12; off + 4 <= n;) {
        const uint8 type = p[off];
        const unsigned len = unsigned(p[off + 2] << 8 | p[off + 3]);
        if (len < 4) break;
        t.chunks.push_back(type);
        if (type == 1 && !t.firstInitAt) t.firstInitAt = now;
        auto get32 = [&](size_t o) { return uint32(p[o]) << 24 | uint32(p[o + 1]) << 16 | uint32(p[o + 2]) << 8 | p[o + 3]; };
        if (type == 0 && off + 8 <= n) {
            t.dataTsns.push_back(get32(off + 4));
            t.dataAt.push_back(now);
        }
        if (type == 3 && off + 8 <= n) t.sackCums.push_back(get32(off + 4));
        if (type == 192 && off + 8 <= n) t.forwards.emplace_back(get32(off + 4), now);
        if (type == 3 && off + 16 <= n)
            t.sacks.push_back(SackSeen{now, get32(off + 4), unsigned(p[off + 12] << 8 | p[off + 13]), data});
        off += (len + 3) & ~3u;
    }
}

class Harness {
public:
    explicit Harness(unsigned dropTx = 0, const char* pcapPath = nullptr)
        : ours(this, dropTx), pcap(pcapPath ? new Pcap(pcapPath) : nullptr)
    {
        lib.out = [this](const uint8_t* p, size_t n) {
            std::vector<uint8> changed;
            if (mangleLib && mangleLib(p, n, changed)) {
                p = changed.data();
                n = changed.size();
            }
            const size_t sentBefore = fromLib.dataTsns.size();
            trace_packet(fromLib, p, n, now);
            // The library's DATA is lost only where a test asks for it: how
            // it recovers its own under random loss is not under test (it
            // backs off to minutes), its SACKs are.
            const bool data = has_data(p, n);
            if (data && standInForLibTimers) KeepLibData(p, n);
            const bool lost = data ? (dropLibDataEvery && LibDataLost(sentBefore)) || Lost(libDataLossPercent) : Lost();
            if (pcap && pcapBoth) pcap->Write(p, unsigned(n), now, true, lost);
            if (lost) return;
            toOurs.emplace_back(p, p + n);
        };
    }

    // The library's packets go to the pcap too (before any loss).
    bool pcapBoth = false;

    // Two of the library's timers do not run as they should under this
    // simulated clock, and where our packets are lost at random the harness
    // stands in for them (standInForLibTimers):
    // - T3-rtx does not send again the DATA whose SACK was lost when no
    //   later SACK covers it: a 1,000-byte message whose one SACK is lost
    //   goes again after 303 s, a 5,000-byte one not within 900 s (RFC 4960
    //   6.3.3 bounds the wait by RTO.max, 60 s). The harness sends again each
    //   DATA chunk of the library that our delivered SACKs have not covered
    //   for STAND_IN_RTO_MS.
    // - Its heartbeat timer reads the wall clock and never fires. Once its
    //   RE-CONFIG request timed out six times in a row (more than
    //   Path.Max.Retrans, 5) it holds every later DATA, the OPEN of the next
    //   channel too, until a HEARTBEAT of its own is answered, as for a path
    //   it marked inactive (RFC 4960 8.2); the harness has it send one every
    //   HB.interval (RFC 4960 8.3: 30 s).
    bool standInForLibTimers = false;
    static constexpr uint64 STAND_IN_RTO_MS = 3000;
    static constexpr uint64 STAND_IN_HEARTBEAT_MS = 30000;
    struct LibChunk {
        std::vector<uint8> header;   // the packet's common header
        std::vector<uint8> chunk;
        uint64 sentAt;
    };
    std::map<uint32, LibChunk> libUnacked;   // by TSN

    void KeepLibData(const uint8* p, size_t n)
    {
        for (size_t off = 12; off + 16 <= n;) {
            const unsigned len = unsigned(p[off + 2] << 8 | p[off + 3]);
            if (len < 4 || off + len > n) break;
            if (p[off] == 0) {
                const uint32 tsn = get_u32(p + off + 4);
                libUnacked[tsn] = LibChunk{std::vector<uint8>(p, p + 12),
                                           std::vector<uint8>(p + off, p + off + ((len + 3) & ~3u)), now};
            }
            off += (len + 3) & ~3u;
        }
    }
    static uint32 get_u32(const uint8* p)
    {
        return uint32(p[0]) << 24 | uint32(p[1]) << 16 | uint32(p[2]) << 8 | p[3];
    }
    // A SACK of ours the library got: what it covers needs no resend.
    void LibDataAcked(const uint8* p, size_t n)
    {
        for (size_t off = 12; off + 8 <= n;) {
            const unsigned len = unsigned(p[off + 2] << 8 | p[off + 3]);
            if (len < 4) break;
            if (p[off] == 3) {
                const uint32 cum = get_u32(p + off + 4);
                for (auto it = libUnacked.begin(); it != libUnacked.end();)
                    it = int32_t(it->first - cum) <= 0 ? libUnacked.erase(it) : std::next(it);
            }
            off += (len + 3) & ~3u;
        }
    }
    void StandInResends()
    {
        for (auto& [tsn, c] : libUnacked) {
            if (now - c.sentAt < STAND_IN_RTO_MS) continue;
            c.sentAt = now;
            std::vector<uint8> out = c.header;
            out.insert(out.end(), c.chunk.begin(), c.chunk.end());
            out[8] = out[9] = out[10] = out[11] = 0;
            const uint32 crc = crc32c(out.data(), unsigned(out.size()));
            for (int i = 0; i < 4; i++) out[8 + i] = uint8(crc >> (8 * i));
            trace_packet(fromLib, out.data(), out.size(), now);
            if (pcap && pcapBoth) pcap->Write(out.data(), unsigned(out.size()), now, true);
            toOurs.push_back(std::move(out));
        }
    }

    // Whether a packet of ours is lost, beside the random losses.
    std::function<bool(const uint8*, size_t)> loseOurs;

    // May put another packet in place of one of the library's (true).
    std::function<bool(const uint8*, size_t, std::vector<uint8>&)> mangleLib;

    // Every packet of ours, and every one of the library's without DATA, is
    // lost with this probability (percent), from a fixed seed.
    unsigned lossPercent = 0;
    uint32 lossState = 12345;
    bool Lost() { return Lost(lossPercent); }
    bool Lost(unsigned percent)
    {
        if (!percent) return false;
        lossState = lossState * 1103515245u + 12345u;
        return (lossState >> 16) % 100 < percent;
    }
    // The library's DATA packets lost at random too (percent), where a test
    // has the library give its messages up by their own policy.
    unsigned libDataLossPercent = 0;

    // Every dropLibDataEvery-th DATA packet of the library that carries
    // only TSNs sent for the first time is lost, once, up to the
    // dropLibDataUpTo-th such packet; the lost TSNs are kept. A loss needs
    // later packets behind it: the library's own timer is not under test.
    unsigned dropLibDataEvery = 0;
    unsigned dropLibDataUpTo = ~0u;
    unsigned libFirstSends = 0;
    std::vector<uint32> droppedLibTsns;
    bool LibDataLost(size_t from)
    {
        const auto& tsns = fromLib.dataTsns;
        for (size_t i = from; i < tsns.size(); i++)
            if (std::count(tsns.begin(), tsns.begin() + from, tsns[i])) return false;
        if (++libFirstSends % dropLibDataEvery || libFirstSends > dropLibDataUpTo) return false;
        droppedLibTsns.insert(droppedLibTsns.end(), tsns.begin() + from, tsns.end());
        return true;
    }

    ~Harness()
    {
        lib.out = nullptr;
        lib.Close();
    }

    void FromOurs(const uint8* p, unsigned n)
    {
        trace_packet(fromOurs, p, n, now);
        const bool lost = Lost() || (loseOurs && loseOurs(p, n));
        if (pcap) pcap->Write(p, n, now, false, lost);
        if (lost) return;
        if (standInForLibTimers) LibDataAcked(p, n);
        toLib.emplace_back(p, p + n);
    }

    // Delivers everything in flight, both ways, until both sides are quiet.
    void Pump()
    {
        for (int rounds = 0; rounds < 100000; rounds++) {
            lib.Flush();
            if (toLib.empty() && toOurs.empty()) return;
            while (!toLib.empty()) {
                std::vector<uint8> p = std::move(toLib.front());
                toLib.pop_front();
                lib.Input(p.data(), p.size());
            }
            while (!toOurs.empty()) {
                std::vector<uint8> p = std::move(toOurs.front());
                toOurs.pop_front();
                ours.SctpRecv(p.data(), unsigned(p.size()));
            }
        }
        ADD_FAILURE() << "the two sides never went quiet";
    }

    // The library's clock is the wall clock: its timers fire on the steps
    // given, but what they do reads the time of day (when a heartbeat is
    // due, the round-trip times behind its RTO). With realClock each step
    // waits for the wall clock to catch up, so both agree and the library
    // runs all its timers itself, as in a browser.
    bool realClock = false;
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();

    // Moves the clock in 10 ms steps, firing both sides' timers.
    void Advance(unsigned ms)
    {
        for (unsigned t = 0; t < ms; t += 10) {
            now += 10;
            if (realClock) std::this_thread::sleep_until(startedAt + std::chrono::milliseconds(now));
            usrsctp_handle_timers(10);
            if (standInForLibTimers) {
                StandInResends();
                if (now % STAND_IN_HEARTBEAT_MS == 0 && lib.up) lib.Heartbeat();
            }
            if (ours.handshakeAt >= 0 && int64_t(now) >= ours.handshakeAt) {
                ours.handshakeAt = -1;
                ours.TimerOnTimeout(0);
            }
            if (ours.tickAt >= 0 && int64_t(now) >= ours.tickAt) {
                ours.tickAt = -1;
                ours.TimerOnTimeout(1);
            }
            Pump();
        }
    }

    template <class F> bool RunUntil(F done, unsigned maxMs = 60000)
    {
        Pump();
        for (unsigned t = 0; !done(); t += 10) {
            if (t >= maxMs) return false;
            Advance(10);
        }
        return true;
    }

    // Brings the association and the data channel up in the given roles.
    void Connect(bool ourServer, bool libConnects, uint8 channelType = 0x81, uint32 reliability = 0)
    {
        ASSERT_TRUE(lib.Open(libConnects));
        ours.DoSctpHandshake(ourServer, 5000, 5000);
        Pump();
        ASSERT_TRUE(RunUntil([&] { return ours.Established() && lib.up; }, 5000));
        if (ours.results.empty() && !lib.channelOpen && libConnects) {
            // The side that started (the library) opens the channel, on a
            // stream of its choice that we then use too.
            ASSERT_TRUE(lib.SendOpen(1, channelType, reliability));
        }
        ASSERT_TRUE(RunUntil([&] { return !ours.results.empty() && lib.channelOpen; }, 5000));
        EXPECT_FALSE(ours.results[0]);
    }

    uint64 now = 0;
    Ours ours;
    UsrsctpPeer lib;
    std::deque<std::vector<uint8>> toLib, toOurs;
    Trace fromOurs, fromLib;
    std::unique_ptr<Pcap> pcap;
};

void Ours::SctpSendPacket(const uint8* packet, unsigned length) { h->FromOurs(packet, length); }
void Ours::StartTickTimer(unsigned ms) { tickAt = int64_t(h->now + ms); }
void Ours::StartHandshakeTimer(unsigned ms) { handshakeAt = int64_t(h->now + ms); }

struct Roles {
    const char* name;
    bool ourServer;
    bool libConnects;
};
const Roles roles[] = {
    {"our server, library client (library opens the channel)", true, true},
    {"our client, library server (we open the channel)", false, false},
    {"both wait: our server starts after 1 s and opens the channel", true, false},
};

TEST(SctpInterop, HandshakeAndChannelInEveryRole)
{
    for (const Roles& r : roles) {
        SCOPED_TRACE(r.name);
        Harness h;
        h.Connect(r.ourServer, r.libConnects);
        if (r.ourServer && !r.libConnects) {
            EXPECT_GE(h.fromOurs.firstInitAt, 1000u);
            EXPECT_LE(h.fromOurs.firstInitAt, 1020u);
        }
        // The open came from the side that started.
        EXPECT_EQ(h.lib.openStream >= 0, !r.libConnects) << h.lib.openStream;
        EXPECT_FALSE(h.lib.lost);
    }
}

// The library starts the association and opens no channel: as the
// responder we report failure after OPEN_WAIT_MS, once, and not before, and end
// the association: the library hears ABORT.
TEST(SctpInterop, NoChannelOpenedReportedAsFailure)
{
    Harness h;
    ASSERT_TRUE(h.lib.Open(true));
    h.ours.DoSctpHandshake(true, 5000, 5000);
    ASSERT_TRUE(h.RunUntil([&] { return h.ours.Established() && h.lib.up; }, 5000));
    h.Advance(SctpRtc::OPEN_WAIT_MS - 500);
    EXPECT_TRUE(h.ours.results.empty());
    h.Advance(1000);
    EXPECT_EQ(h.ours.results, std::vector<bool>{true});
    h.Advance(20000);
    EXPECT_EQ(h.ours.results.size(), 1u);
    EXPECT_TRUE(h.lib.lost);
}

TEST(SctpInterop, MessagesAcrossPieceBoundariesBothWays)
{
    const unsigned sizes[] = {1, 1075, 1076, 3000, 65536};
    for (const Roles& r : {roles[0], roles[1]}) {
        SCOPED_TRACE(r.name);
        Harness h;
        h.Connect(r.ourServer, r.libConnects);
        unsigned value = 100;
        for (unsigned size : sizes) {
            SCOPED_TRACE(size);
            const std::vector<uint8> out = pattern(size, value);
            h.ours.SendMessage(out.data(), size, value);
            ASSERT_TRUE(h.RunUntil([&] { return !h.lib.received.empty(); }));
            ASSERT_EQ(h.lib.received.size(), 1u);
            EXPECT_EQ(h.lib.received[0].ppid, 53u);
            EXPECT_EQ(h.lib.received[0].sid, r.libConnects ? 1 : 0);
            EXPECT_TRUE(h.lib.received[0].data == out);
            h.lib.received.clear();
            ASSERT_TRUE(h.RunUntil([&] { return !h.ours.acked.empty(); }));
            EXPECT_EQ(h.ours.acked, std::vector<unsigned>{value});
            h.ours.acked.clear();

            const std::vector<uint8> in = pattern(size, value + 1);
            ASSERT_TRUE(h.lib.Send(in.data(), size));
            ASSERT_TRUE(h.RunUntil([&] { return !h.ours.received.empty(); }));
            ASSERT_EQ(h.ours.received.size(), 1u);
            EXPECT_TRUE(h.ours.received[0] == in);
            h.ours.received.clear();
            value++;
        }
        EXPECT_EQ(h.ours.OutstandingMessages(), 0u);
        EXPECT_EQ(h.ours.QueuedEntries(), 0u);
        EXPECT_EQ(h.ours.Counters().droppedPackets, 0u);
        EXPECT_EQ(h.ours.Counters().malformedChunks, 0u);
        EXPECT_FALSE(h.lib.lost);
    }
}

// The library keeps to our window. Messages of the size our descriptions
// offer, several at once, arrive; one of 150,000 bytes, larger than our window,
// would leave the library probing a window that never opens: the
// association ends with the reason instead, and the library hears ABORT.
TEST(SctpInterop, MessageLargerThanOurWindowEndsTheAssociation)
{
    for (const Roles& r : {roles[0], roles[1]}) {
        SCOPED_TRACE(r.name);
        Harness h;
        h.Connect(r.ourServer, r.libConnects, 0x00);
        std::vector<std::vector<uint8>> in;
        for (unsigned i = 0; i < 3; i++) {
            in.push_back(pattern(SctpRtc::MAX_MESSAGE_SIZE, i));
            ASSERT_TRUE(h.lib.Send(in.back().data(), in.back().size()));
        }
        ASSERT_TRUE(h.RunUntil([&] { return h.ours.received.size() >= 3; }, 10000));
        EXPECT_TRUE(h.ours.received == in);
        const std::vector<uint8> big = pattern(150000, 9);
        ASSERT_TRUE(h.lib.Send(big.data(), big.size()));
        ASSERT_TRUE(h.RunUntil([&] { return !h.ours.failures.empty(); }, 30000)) << "stalled without a word";
        EXPECT_NE(h.ours.failures[0].find("larger than the receive window"), std::string::npos);
        EXPECT_FALSE(h.ours.Established());
        h.Advance(1000);
        EXPECT_TRUE(h.lib.lost) << "the library did not hear ABORT";
        EXPECT_EQ(h.ours.received.size(), 3u);
        EXPECT_EQ(h.ours.failures.size(), 1u);
    }
}

TEST(SctpInterop, HeartbeatsAnsweredBothWays)
{
    Harness h;
    h.Connect(true, true);
    h.fromOurs.chunks.clear();
    h.fromLib.chunks.clear();
    // Idle long enough for a few of ours; the library's on demand.
    h.Advance(20000);
    ASSERT_TRUE(h.lib.Heartbeat());
    h.Pump();
    EXPECT_TRUE(h.fromOurs.Has(4)) << "we sent no HEARTBEAT";
    EXPECT_TRUE(h.fromLib.Has(5)) << "the library did not answer our HEARTBEAT";
    EXPECT_TRUE(h.fromLib.Has(4)) << "the library sent no HEARTBEAT";
    EXPECT_TRUE(h.fromOurs.Has(5)) << "we did not answer the library's HEARTBEAT";
    EXPECT_TRUE(h.ours.Alive());
    EXPECT_FALSE(h.lib.lost);
    const std::vector<uint8> m = pattern(10, 1);
    h.ours.SendMessage(m.data(), 10, 1);
    ASSERT_TRUE(h.RunUntil([&] { return !h.lib.received.empty(); }));
}

TEST(SctpInterop, LossesSkippedWithForwardTsn)
{
    Harness h(15);
    h.Connect(false, false);
    const unsigned count = 300;
    std::vector<std::vector<uint8>> sent;
    for (unsigned i = 0; i < count; i++) {
        // Mostly single pieces, some of three.
        sent.push_back(pattern(i % 10 == 0 ? 2500 : 200 + i, i));
        h.ours.SendMessage(sent.back().data(), unsigned(sent.back().size()), i);
        h.Advance(10);
    }
    h.Advance(1000);
    // Some DATA never left: the TSN sequence on the wire has holes.
    const auto& tsns = h.fromOurs.dataTsns;
    ASSERT_FALSE(tsns.empty());
    uint32 lastHole = 0;
    bool hole = false;
    for (size_t i = 1; i < tsns.size(); i++)
        if (tsns[i] != tsns[i - 1] + 1) {
            hole = true;
            lastHole = tsns[i] - 1;
        }
    ASSERT_TRUE(hole);
    EXPECT_TRUE(h.fromOurs.Has(192)) << "no FORWARD-TSN sent";
    // The library moved its cumulative ack past the last hole: it took the
    // FORWARD-TSN.
    ASSERT_FALSE(h.fromLib.sackCums.empty());
    EXPECT_TRUE(tsn_lt(lastHole, h.fromLib.sackCums.back()))
        << "hole " << lastHole << " cum " << h.fromLib.sackCums.back();
    // What arrived is byte for byte what was sent, in order, and messages
    // after the losses got through.
    ASSERT_GT(h.lib.received.size(), count / 3);
    ASSERT_LT(h.lib.received.size(), count);
    size_t at = 0;
    for (const auto& m : h.lib.received) {
        while (at < sent.size() && sent[at] != m.data) at++;
        ASSERT_LT(at, sent.size()) << "a message arrived that was not sent";
    }
    EXPECT_GE(at, count - 20);
    EXPECT_FALSE(h.lib.lost);
    // Acknowledged and forgotten messages leave nothing behind but those
    // still in flight.
    EXPECT_LT(h.ours.OutstandingMessages(), 10u);
    EXPECT_LT(h.ours.SentCopies(), 20u);
}

// The library opens a reliable channel; a tenth of our packets and of the
// library's SACKs is lost. Every message arrives, in order on an ordered
// channel, both ways; ours needed retransmissions and skipped nothing.
TEST(SctpInterop, ReliableChannelOpenedByThePeerLosesNothing)
{
    for (uint8 type : {uint8(0x00), uint8(0x80)}) {
        SCOPED_TRACE(type ? "unordered" : "ordered");
        Harness h;
        h.Connect(true, true, type);
        h.lossPercent = 10;
        const unsigned count = 300;
        std::vector<std::vector<uint8>> out, in;
        for (unsigned i = 0; i < count; i++) {
            out.push_back(pattern(i % 10 == 0 ? 2500 : 100 + i, i));
            in.push_back(pattern(i % 7 == 0 ? 3000 : 50 + i, i + 1000));
            h.ours.SendMessage(out.back().data(), unsigned(out.back().size()), i);
            ASSERT_TRUE(h.lib.Send(in.back().data(), in.back().size()));
            h.Advance(10);
        }
        ASSERT_TRUE(h.RunUntil([&] { return h.lib.received.size() >= count && h.ours.received.size() >= count; },
                               300000))
            << "library got " << h.lib.received.size() << ", we got " << h.ours.received.size() << " dropped "
            << h.ours.Counters().droppedData << " lost " << h.lib.lost << " queued " << h.ours.QueuedEntries();
        ASSERT_TRUE(h.RunUntil([&] { return h.ours.acked.size() >= count; }, 120000));
        ASSERT_EQ(h.lib.received.size(), count);
        ASSERT_EQ(h.ours.received.size(), count);
        if (type == 0x00) {
            for (unsigned i = 0; i < count; i++) {
                EXPECT_TRUE(h.lib.received[i].data == out[i]) << "message " << i << " out of order or damaged";
                EXPECT_TRUE(h.ours.received[i] == in[i]) << "message " << i << " out of order or damaged";
            }
        }
        EXPECT_GT(h.ours.Counters().retransmissions, 0u);
        EXPECT_FALSE(h.fromOurs.Has(192)) << "a reliable channel skipped something";
        EXPECT_EQ(h.ours.Counters().abandoned, 0u);
        EXPECT_EQ(h.ours.OutstandingMessages(), 0u);
        EXPECT_EQ(h.ours.SentCopies(), 0u);
        EXPECT_FALSE(h.lib.lost);
    }
}

// A reliable, ordered channel the library opens, in every role: we the SCTP
// server (the library starts and opens), or the client (we start and open
// our own channel, and the library opens the reliable one beside it); our
// DATA lost in the association's own bursts, or every packet of ours and
// every SACK of the library at random. 300 messages at once each way
// arrive whole and in order, and ours are all acknowledged, within seconds
// of the clock.
TEST(SctpInterop, ReliableChannelUnderLossInEveryRole)
{
    const struct {
        const char* name;
        bool ourServer;
        unsigned burstPercent;    // our DATA, the association's own drop
        unsigned randomPercent;   // every packet of ours, the library's without DATA
    } rows[] = {
        {"our server, 10% in bursts", true, 10, 0},  {"our client, 10% in bursts", false, 10, 0},
        {"our server, 20% in bursts", true, 20, 0},  {"our client, 20% in bursts", false, 20, 0},
        {"our server, 10% at random", true, 0, 10},  {"our client, 10% at random", false, 0, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(row.burstPercent);
        h.Connect(row.ourServer, row.ourServer, 0x00);
        if (!row.ourServer) {
            ASSERT_TRUE(h.lib.SendOpen(1, 0x00));
            ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() >= 2; }, 5000));
        }
        h.lossPercent = row.randomPercent;
        const unsigned count = 300;
        std::vector<std::vector<uint8>> out, in;
        for (unsigned i = 0; i < count; i++) {
            out.push_back(pattern(200, i));
            in.push_back(pattern(200, i + 1000));
            h.ours.SendMessage(out.back().data(), unsigned(out.back().size()), i);
            ASSERT_TRUE(h.lib.Send(in.back().data(), in.back().size()));
        }
        ASSERT_TRUE(h.RunUntil(
            [&] {
                return h.lib.received.size() >= count && h.ours.received.size() >= count &&
                       h.ours.acked.size() >= count;
            },
            20000))
            << "library got " << h.lib.received.size() << ", we got " << h.ours.received.size() << ", acknowledged "
            << h.ours.acked.size();
        for (unsigned i = 0; i < count; i++) {
            EXPECT_TRUE(h.lib.received[i].data == out[i]) << "message " << i << " out of order or damaged";
            EXPECT_TRUE(h.ours.received[i] == in[i]) << "message " << i << " out of order or damaged";
        }
        EXPECT_FALSE(h.fromOurs.Has(192)) << "a reliable channel skipped something";
        EXPECT_EQ(h.ours.OutstandingMessages(), 0u);
        EXPECT_FALSE(h.lib.lost);
    }
}

// How we acknowledge the library's DATA: a SACK for every second packet and
// none later than 200 ms after a chunk came, at once when a chunk comes out
// of order or fills the gap, riding on our own DATA when we have some. In
// both roles, one way and both ways, with the library's DATA lost now and
// then: every message arrives (in order; the library skips what it loses
// on our channel, which retransmits nothing), and neither side sends a
// chunk again that the other already had.
TEST(SctpInterop, AcknowledgementsAsPeersExpect)
{
    const struct {
        const char* name;
        bool ourServer;       // the library starts and opens a reliable ordered channel; else we open ours
        bool bothWays;        // we send as much as the library, at the same moments
        unsigned dropEvery;   // every so many of the library's DATA packets is lost once
    } cases[] = {
        {"our server, the library's reliable channel, one way", true, false, 0},
        {"our server, the library's reliable channel, both ways", true, true, 0},
        {"our server, the library's reliable channel, its DATA lost", true, false, 10},
        {"our client, our channel, one way", false, false, 0},
        {"our client, our channel, both ways", false, true, 0},
        {"our client, our channel, the library skips what it loses", false, false, 10},
    };
    const unsigned count = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.Connect(c.ourServer, c.ourServer, 0x00);
        h.fromOurs = Trace();
        h.fromLib = Trace();
        h.dropLibDataEvery = c.dropEvery;
        h.dropLibDataUpTo = count - 20;
        const SctpCounters before = h.ours.Counters();
        std::vector<std::vector<uint8>> in, out;
        for (unsigned i = 0; i < count; i++) {
            in.push_back(pattern(300 + i, i));
            ASSERT_TRUE(h.lib.Send(in.back().data(), in.back().size()));
            if (c.bothWays) {
                out.push_back(pattern(200 + i, i + 500));
                h.ours.SendMessage(out.back().data(), unsigned(out.back().size()), i);
            }
            // Delivered at the moment they went: the times on the wire are
            // those of arrival.
            h.Pump();
            h.Advance(10);
        }
        // On our channel the library gives up what it loses.
        const bool skips = !c.ourServer;
        auto expected = [&] { return count - (skips ? h.droppedLibTsns.size() : 0); };
        ASSERT_TRUE(h.RunUntil(
            [&] { return h.ours.received.size() >= expected() && h.lib.received.size() >= out.size(); }, 120000))
            << "we got " << h.ours.received.size() << ", the library " << h.lib.received.size();
        h.dropLibDataEvery = 0;
        h.Advance(2000);

        // What arrived is what was sent, in sending order.
        size_t at = 0;
        for (const auto& m : h.ours.received) {
            while (at < in.size() && in[at] != m) at++;
            ASSERT_LT(at, in.size()) << "a message arrived out of order or damaged";
        }
        EXPECT_EQ(h.ours.received.size(), expected());
        ASSERT_EQ(h.lib.received.size(), out.size());
        for (size_t i = 0; i < out.size(); i++) EXPECT_TRUE(h.lib.received[i].data == out[i]) << i;
        EXPECT_EQ(h.ours.QueuedEntries(), 0u);

        // Nothing sent again that the other side had: the library resends
        // only what was lost, we resend nothing.
        std::map<uint32, unsigned> sends;
        for (uint32 t : h.fromLib.dataTsns) sends[t]++;
        for (auto& e : sends) {
            if (e.second > 1) {
                EXPECT_TRUE(std::count(h.droppedLibTsns.begin(), h.droppedLibTsns.end(), e.first))
                    << "the library sent TSN " << e.first << " " << e.second << " times";
            }
        }
        EXPECT_EQ(h.ours.Counters().duplicateData, before.duplicateData);
        EXPECT_EQ(h.ours.Counters().retransmissions, 0u);

        const auto& sacks = h.fromOurs.sacks;
        const uint64 packets = h.fromLib.dataPackets;
        unsigned alone = 0, bundled = 0;
        for (const SackSeen& s : sacks) (s.withData ? bundled : alone)++;
        EXPECT_EQ(h.ours.Counters().sacks - before.sacks, sacks.size());
        // Never more than one SACK for a packet of DATA.
        EXPECT_LE(sacks.size(), packets + 2);
        if (!c.dropEvery && !c.bothWays) {
            // About one for every two packets.
            EXPECT_GE(2 * alone + 3, packets) << alone << " SACKs for " << packets << " packets";
            EXPECT_LE(2 * alone, packets + 3) << alone << " SACKs for " << packets << " packets";
        }
        if (c.bothWays) {
            // Most go with our DATA: the packets of SACK alone are fewer
            // than one for every two of the library's.
            EXPECT_GT(bundled, packets / 4) << bundled << " of " << sacks.size() << " SACKs bundled";
            EXPECT_LE(2 * alone, packets + 3);
        }
        if (!c.dropEvery) {
            // Every chunk is acknowledged within 200 ms of its arrival.
            const auto& tsns = h.fromLib.dataTsns;
            for (size_t i = 0; i < tsns.size(); i++) {
                auto s = std::find_if(sacks.begin(), sacks.end(), [&](const SackSeen& s) {
                    return s.at >= h.fromLib.dataAt[i] && tsn_le(tsns[i], s.cum);
                });
                ASSERT_TRUE(s != sacks.end()) << "TSN " << tsns[i] << " never acknowledged";
                EXPECT_LE(s->at - h.fromLib.dataAt[i], 200u) << "TSN " << tsns[i];
            }
        } else {
            ASSERT_FALSE(h.droppedLibTsns.empty());
            for (uint32 d : h.droppedLibTsns) {
                SCOPED_TRACE("lost TSN " + std::to_string(d));
                const auto& tsns = h.fromLib.dataTsns;
                const size_t lost = std::find(tsns.begin(), tsns.end(), d) - tsns.begin();
                // The next chunk behind the hole is answered at once, with
                // a gap block.
                size_t next = lost + 1;
                while (next < tsns.size() && !tsn_lt(d, tsns[next])) next++;
                if (next == tsns.size()) continue;
                const uint64 seen = h.fromLib.dataAt[next];
                EXPECT_TRUE(std::any_of(sacks.begin(), sacks.end(), [&](const SackSeen& s) {
                    return s.at == seen && s.gaps > 0 && tsn_lt(s.cum, d);
                })) << "no SACK with a gap at " << seen;
                // So is what fills it: the chunk again, or the library's
                // FORWARD-TSN past it.
                uint64 filled = ~uint64(0);
                for (size_t i = lost + 1; i < tsns.size(); i++)
                    if (tsns[i] == d) filled = std::min(filled, h.fromLib.dataAt[i]);
                for (const auto& f : h.fromLib.forwards)
                    if (tsn_le(d, f.first) && f.second >= h.fromLib.dataAt[lost]) filled = std::min(filled, f.second);
                ASSERT_NE(filled, ~uint64(0)) << "the hole was never filled";
                auto s = std::find_if(sacks.begin(), sacks.end(),
                                      [&](const SackSeen& s) { return tsn_le(d, s.cum); });
                ASSERT_TRUE(s != sacks.end());
                EXPECT_EQ(s->at, filled) << "the SACK after the hole was filled came late";
            }
        }
        EXPECT_FALSE(h.lib.lost);
    }
}

// Partially reliable channels the library opens: under heavy loss some
// messages are given up (never a chunk sent more often than the channel
// allows), the library follows our FORWARD-TSN, and what arrives is in
// order and whole.
TEST(SctpInterop, PartiallyReliableChannelOpenedByThePeer)
{
    const struct {
        const char* name;
        uint8 type;
        uint32 reliability;
        unsigned atLeast;   // messages of the 200 that arrive
    } cases[] = {
        {"one retransmission, ordered", 0x01, 1, 100},
        {"three retransmissions, unordered", 0x81, 3, 100},
        // At 30% loss the congestion window stays small, and a message
        // that waits for it past its lifetime is skipped unsent.
        {"1.5 s lifetime, ordered", 0x02, 1500, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.Connect(true, true, c.type, c.reliability);
        h.lossPercent = 30;
        const unsigned count = 200;
        std::vector<std::vector<uint8>> out;
        for (unsigned i = 0; i < count; i++) {
            out.push_back(pattern(200 + i, i));
            h.ours.SendMessage(out.back().data(), unsigned(out.back().size()), i);
            h.Advance(10);
        }
        ASSERT_TRUE(h.RunUntil([&] { return h.ours.OutstandingMessages() == 0; }, 300000));
        // Once the losses end, the library's cumulative ack reaches our last
        // TSN: the tail, too, was delivered or skipped (a lost FORWARD-TSN
        // goes again when T3-rtx expires, however long it has backed off).
        // It may pass it: a message that outlived its lifetime while it
        // waited for the congestion window is skipped without being sent.
        h.lossPercent = 0;
        ASSERT_TRUE(h.RunUntil(
            [&] {
                uint32 last = h.fromOurs.dataTsns.front();
                for (uint32 t : h.fromOurs.dataTsns) last = tsn_lt(last, t) ? t : last;
                return !h.fromLib.sackCums.empty() && tsn_le(last, h.fromLib.sackCums.back());
            },
            200000));
        h.Advance(1000);
        EXPECT_GT(h.ours.Counters().abandoned, 0u);
        EXPECT_TRUE(h.fromOurs.Has(192));
        EXPECT_LT(h.lib.received.size(), count);
        EXPECT_GT(h.lib.received.size(), c.atLeast) << "abandoned " << h.ours.Counters().abandoned << " resent "
                                                     << h.ours.Counters().retransmissions;
        // Byte for byte, and in sending order on an ordered channel.
        size_t at = 0;
        for (const auto& m : h.lib.received) {
            if (c.type & 0x80) at = 0;
            while (at < out.size() && out[at] != m.data) at++;
            ASSERT_LT(at, out.size()) << "a message arrived out of order or damaged";
        }
        std::map<uint32, unsigned> sends;
        for (uint32 t : h.fromOurs.dataTsns) sends[t]++;
        unsigned most = 0;
        for (auto& e : sends) most = std::max(most, e.second);
        if ((c.type & 0x7f) == 1) EXPECT_LE(most, 1 + c.reliability);
        else EXPECT_GT(most, 1u);
        EXPECT_FALSE(h.lib.lost);
    }
}

TEST(SctpInterop, ShutdownBothWays)
{
    {
        SCOPED_TRACE("the library shuts down");
        Harness h;
        h.Connect(true, true);
        h.lib.Shutdown();
        ASSERT_TRUE(h.RunUntil([&] { return h.lib.shutdownComplete; }, 5000));
        EXPECT_FALSE(h.ours.Established());
        EXPECT_TRUE(h.fromOurs.Has(8));
    }
    {
        SCOPED_TRACE("we shut down");
        Harness h;
        h.Connect(false, false);
        h.ours.SctpShutdown();
        ASSERT_TRUE(h.RunUntil([&] { return h.lib.shutdownComplete || h.lib.shutdownEvent; }, 5000));
        ASSERT_TRUE(h.RunUntil([&] { return h.fromOurs.Has(14); }, 5000));
        EXPECT_TRUE(h.fromLib.Has(8));
        EXPECT_FALSE(h.ours.Established());
        EXPECT_FALSE(h.lib.lost);
    }
}

TEST(SctpInterop, AbortBothWays)
{
    {
        SCOPED_TRACE("the library aborts");
        Harness h;
        h.Connect(true, true);
        const std::vector<uint8> m = pattern(3000, 3);
        h.ours.SendMessage(m.data(), 3000, 7);
        h.lib.Abort();
        h.Pump();
        EXPECT_TRUE(h.fromLib.Has(6));
        // Our user hears it, once, and nothing answers it.
        EXPECT_EQ(h.ours.failures.size(), 1u) << "the ABORT was not reported";
        EXPECT_FALSE(h.fromOurs.Has(6));
        EXPECT_FALSE(h.ours.Established());
        EXPECT_FALSE(h.ours.Alive());
        EXPECT_EQ(h.ours.OutstandingMessages(), 0u);
        EXPECT_EQ(h.ours.SentCopies(), 0u);
    }
    {
        SCOPED_TRACE("we abort");
        Harness h;
        h.Connect(false, false);
        h.ours.SctpAbort();
        ASSERT_TRUE(h.RunUntil([&] { return h.lib.lost; }, 5000));
        EXPECT_FALSE(h.ours.Established());
    }
}

// Our SCTP packets and the library's, read back: the chunk types in order.
std::vector<uint8> chunk_types(const uint8* p, size_t n)
{
    std::vector<uint8> types;
    for (size_t off = 12; off + 4 <= n;) {
        types.push_back(p[off]);
        const size_t len = size_t(p[off + 2] << 8 | p[off + 3]);
        if (len < 4) break;
        off += (len + 3) & ~size_t(3);
    }
    return types;
}

std::vector<uint8> bytes(const std::string& s) { return std::vector<uint8>(s.begin(), s.end()); }

// The TSN of the first DATA chunk of a packet (false: it has none).
bool first_data_tsn(const uint8* p, size_t n, uint32& tsn)
{
    for (size_t off = 12; off + 8 <= n;) {
        if (p[off] == 0) {
            tsn = Harness::get_u32(p + off + 4);
            return true;
        }
        const size_t len = size_t(p[off + 2] << 8 | p[off + 3]);
        if (len < 4) break;
        off += (len + 3) & ~size_t(3);
    }
    return false;
}

// The library sends a message on sid and it arrives; we answer, and the
// answer arrives on the same stream.
void ExchangeOn(Harness& h, uint16 sid, const std::string& text)
{
    h.ours.received.clear();
    h.lib.received.clear();
    h.lib.sendSid = sid;
    ASSERT_TRUE(h.lib.Send(text.data(), text.size())) << strerror(errno);
    ASSERT_TRUE(h.RunUntil([&] { return !h.ours.received.empty(); }, 5000)) << text << " did not arrive";
    EXPECT_TRUE(h.ours.received[0] == bytes(text));
    const std::string answer = "re:" + text;
    h.ours.SendMessage(reinterpret_cast<const uint8*>(answer.data()), unsigned(answer.size()), 1);
    ASSERT_TRUE(h.RunUntil([&] { return !h.lib.received.empty(); }, 5000)) << "no answer to " << text;
    EXPECT_EQ(h.lib.received[0].sid, sid) << "the answer to " << text << " went on another stream";
    EXPECT_TRUE(h.lib.received[0].data == bytes(answer));
}

// Channels close as RFC 8831 6.7 says, from either end, and their streams
// carry new channels: the library opens a channel, messages cross, one end
// resets its outgoing stream, the other resets its own in answer, our user
// hears the channel closed, and the library opens the next channel on the
// same stream, twenty times; beside a channel that stays open.
TEST(SctpInterop, ChannelsCloseAndTheirStreamsAreUsedAgain)
{
    for (bool libCloses : {true, false}) {
        SCOPED_TRACE(libCloses ? "the library closes" : "we close");
        Harness h;
        h.Connect(true, true, 0x00);   // the library's channel on stream 1
        ASSERT_TRUE(h.lib.SendOpen(5, 0x00));
        ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() >= 2; }, 5000));
        for (unsigned round = 0; round < 20; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            const uint16 sid = 3;
            h.lib.ForgetResets();
            h.ours.closed.clear();
            const size_t opened = h.ours.results.size();
            ASSERT_TRUE(h.lib.SendOpen(sid, 0x00));
            ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() > opened; }, 5000)) << "not opened";
            EXPECT_FALSE(h.ours.results.back());
            ExchangeOn(h, sid, "round " + std::to_string(round));
            if (libCloses) {
                const int error = h.lib.ResetStream(sid);
                ASSERT_EQ(error, 0) << "SCTP_RESET_STREAMS failed: " << strerror(error);
            } else {
                h.ours.SctpCloseChannel(sid);
            }
            ASSERT_TRUE(h.RunUntil([&] { return h.lib.StreamFree(sid) && !h.ours.closed.empty(); }, 10000))
                << "incoming reset " << h.lib.incomingReset.size() << ", outgoing " << h.lib.outgoingReset.size()
                << ", refused " << h.lib.resetRefused.size() << ", our user told " << h.ours.closed.size();
            EXPECT_EQ(h.ours.closed, std::vector<uint16>{sid});
            EXPECT_TRUE(h.lib.resetRefused.empty());
        }
        // The channel on stream 5, opened last of those still open, carries
        // our messages again; the one on 1 answers on 1.
        ExchangeOn(h, 5, "still open");
        ExchangeOn(h, 1, "the first");
        EXPECT_FALSE(h.lib.lost);
        EXPECT_TRUE(h.ours.failures.empty());
    }
}


// Late DATA of a channel whose stream was reset and used again. The
// library's last message on the old channel is held on the way as it closes
// the channel (the library asks for the reset only once that message is
// acknowledged), every sending of it lost until the test lets it through:
// it comes before the close, and a copy of it that comes after the new
// channel's OPEN, with its old TSN and SSN, is a duplicate: the new channel
// never sees it. What is held is told by its TSN, not by when it goes: the
// library sends it again on a timer of its own, whose RTO follows round
// trips it times on the wall clock.
TEST(SctpInterop, LateDataOfAResetStreamNeverReachesTheNewChannel)
{
    Harness h;
    h.Connect(true, true, 0x00);   // stream 1, stays open
    const uint16 sid = 3;
    ASSERT_TRUE(h.lib.SendOpen(sid, 0x00));
    ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() >= 2; }, 5000));
    ExchangeOn(h, sid, "on the old channel");
    std::vector<uint8> held;
    uint32 heldTsn = 0;
    h.mangleLib = [&](const uint8* p, size_t n, std::vector<uint8>& out) {
        uint32 tsn = 0;
        if (!first_data_tsn(p, n, tsn) || (!held.empty() && tsn != heldTsn)) return false;
        if (held.empty()) {
            held.assign(p, p + n);
            heldTsn = tsn;
        }
        out.assign(p, p + n);
        out[8] ^= 0xff;   // a bad checksum: lost on the way
        return true;
    };
    h.ours.received.clear();
    const std::string last = "the old channel's last";
    h.lib.sendSid = sid;
    ASSERT_TRUE(h.lib.Send(last.data(), last.size()));
    h.Pump();
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(h.lib.ResetStream(sid), 0);
    h.Advance(1000);
    EXPECT_TRUE(h.ours.received.empty());
    EXPECT_TRUE(h.ours.closed.empty()) << "closed before the old channel's last message";
    EXPECT_TRUE(h.lib.incomingReset.empty());
    h.mangleLib = nullptr;
    h.toOurs.push_back(held);
    ASSERT_TRUE(h.RunUntil([&] { return h.lib.StreamFree(sid) && !h.ours.closed.empty(); }, 20000));
    ASSERT_EQ(h.ours.received.size(), 1u);
    EXPECT_TRUE(h.ours.received[0] == bytes(last));
    // The stream carries a new channel; the old message comes again.
    h.ours.received.clear();
    const size_t opened = h.ours.results.size();
    ASSERT_TRUE(h.lib.SendOpen(sid, 0x00));
    h.Pump();
    ASSERT_GT(h.ours.results.size(), opened);
    const uint32 duplicates = h.ours.Counters().duplicateData;
    h.toOurs.push_back(held);
    const std::string first = "the new channel's first";
    ASSERT_TRUE(h.lib.Send(first.data(), first.size()));
    ASSERT_TRUE(h.RunUntil([&] { return !h.ours.received.empty(); }, 5000));
    h.Advance(1000);
    ASSERT_EQ(h.ours.received.size(), 1u);
    EXPECT_TRUE(h.ours.received[0] == bytes(first));
    EXPECT_GT(h.ours.Counters().duplicateData, duplicates);
    ExchangeOn(h, sid, "on the new channel");
    ExchangeOn(h, 1, "still open");
    EXPECT_FALSE(h.lib.lost);
    EXPECT_TRUE(h.ours.failures.empty());
}

// Closing under stress, against the library: its RE-CONFIG packets and ours
// lost at random (every packet of ours, the library's without DATA); both
// ends closing the same channel at once; either end in the middle of a
// 64 KiB message on the stream when the close starts; and the stream opened
// again at once with a message behind the OPEN. Every message sent before
// the close arrives whole, every close completes both ways, our user hears
// it once, and the new channel carries its message.
struct CloseRace {
    const char* name;
    unsigned loss;
    bool weClose, libCloses, ourBigMessage, libBigMessage;
    // The close starts as the channel opens: ours from our user's open
    // report, before the library has our ACK; the library's right behind
    // its OPEN and first message.
    bool atOpen = false;
};
const CloseRace closeRaces[] = {
    {"the library closes, 30% loss", 30, false, true, false, false},
    {"we close, 30% loss", 30, true, false, false, false},
    {"both at once", 0, true, true, false, false},
    {"both sides close at once, 30% loss", 30, true, true, false, false},
    {"the library closes while our 64 KiB message is in flight", 10, false, true, true, false},
    {"we close while the library's 64 KiB message is in flight", 10, true, false, false, true},
    {"both close, both mid-message, 20% loss", 20, true, true, true, true},
    {"we close while our 64 KiB message is in flight", 10, true, false, true, false},
    {"we close as the channel opens, 30% loss", 30, true, false, false, false, true},
    {"the library closes right behind its OPEN, 30% loss", 30, false, true, false, false, true},
};

void PrintTo(const CloseRace& c, std::ostream* os) { *os << c.name; }

// ownClock: the library runs every timer of its own on the wall clock
// (realClock); otherwise the harness stands in for two of them.
void RunCloseRace(const CloseRace& c, uint32 seed, bool ownClock)
{
    const std::string big(64 * 1024, 'm');
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    // Both ways to a pcap, to see a failing run: the last case's
    // file is the one that failed.
    Harness h(0, getenv("ORDALIS_SCTP_PCAP"));
    h.pcapBoth = true;
    h.standInForLibTimers = !ownClock;
    h.realClock = ownClock;
    h.Connect(true, true, 0x00);   // stream 1, stays open
    const uint16 sid = 3;
    h.lossState = seed * 7919;
    for (unsigned round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        h.lossPercent = 0;
        h.lib.ForgetResets();
        h.ours.closed.clear();
        h.ours.received.clear();
        h.lib.received.clear();
        const size_t opened = h.ours.results.size();
        if (c.atOpen) {
            h.lossPercent = c.loss;
            if (c.weClose) h.ours.onResult = [&] {
                h.ours.onResult = nullptr;
                h.ours.SctpCloseChannel(sid);
            };
        }
        ASSERT_TRUE(h.lib.SendOpen(sid, 0x00));
        // A message right behind the OPEN, on the stream just freed.
        h.lib.sendSid = sid;
        const std::string first = "first of round " + std::to_string(round);
        ASSERT_TRUE(h.lib.Send(first.data(), first.size()));
        if (c.atOpen && c.libCloses) {
            ASSERT_EQ(h.lib.ResetStream(sid), 0);
        }
        ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() > opened && !h.ours.received.empty(); },
                               120000))
            << "not opened";
        EXPECT_FALSE(h.ours.results.back());
        EXPECT_TRUE(h.ours.received[0] == bytes(first));
        if (!c.atOpen) {
            ExchangeOn(h, sid, "round " + std::to_string(round));
            h.ours.received.clear();
            h.lib.received.clear();
            h.lossPercent = c.loss;
            if (c.ourBigMessage)
                h.ours.SendMessage(reinterpret_cast<const uint8*>(big.data()), unsigned(big.size()), 7);
            if (c.libBigMessage) {
                ASSERT_TRUE(h.lib.Send(big.data(), big.size()));
            }
            if (c.libCloses) {
                ASSERT_EQ(h.lib.ResetStream(sid), 0);
            }
            if (c.weClose) h.ours.SctpCloseChannel(sid);
        }
        const bool done = h.RunUntil(
            [&] { return h.lib.StreamFree(sid) && !h.ours.closed.empty(); }, 240000);
        h.lossPercent = 0;
        ASSERT_TRUE(done) << "incoming reset " << h.lib.incomingReset.size() << ", outgoing "
                          << h.lib.outgoingReset.size() << ", refused " << h.lib.resetRefused.size()
                          << ", our user told " << h.ours.closed.size() << ", the library has "
                          << h.lib.received.size() << " messages, RE-CONFIG from us "
                          << std::count(h.fromOurs.chunks.begin(), h.fromOurs.chunks.end(), 130)
                          << ", from the library "
                          << std::count(h.fromLib.chunks.begin(), h.fromLib.chunks.end(), 130);
        h.Advance(2000);
        EXPECT_EQ(h.ours.closed, std::vector<uint16>{sid});
        EXPECT_TRUE(h.lib.resetRefused.empty());
        if (c.ourBigMessage) {
            ASSERT_EQ(h.lib.received.size(), 1u) << "our message sent before the close";
            EXPECT_EQ(h.lib.received[0].sid, sid);
            EXPECT_TRUE(h.lib.received[0].data == bytes(big));
        }
        if (c.libBigMessage) {
            ASSERT_EQ(h.ours.received.size(), 1u) << "the library's message sent before the close";
            EXPECT_TRUE(h.ours.received[0] == bytes(big));
        }
        if (c.atOpen) {
            EXPECT_EQ(h.ours.received.size(), 1u) << "the first message came more than once";
        }
    }
    ExchangeOn(h, 1, "still open");
    EXPECT_FALSE(h.lib.lost);
    EXPECT_TRUE(h.ours.failures.empty());
}

// Our SACKs and the library's RE-CONFIG are lost here: the harness stands in
// for two timers of the library (see standInForLibTimers).
TEST(SctpInterop, ClosesUnderLossRacesAndMessagesInFlight)
{
    for (const CloseRace& c : closeRaces)
        for (uint32 seed = 1; seed <= 4; seed++) RunCloseRace(c, seed, false);
}

// The same races with the library on the wall clock, every timer its own,
// as in a browser: nothing stands in for it, and nothing of ours may wait on
// a timer the harness would have fired. In real time (up to a minute and a
// half a row), so two seeds, and a test of its own for each row.
class SctpInteropOwnClock : public ::testing::TestWithParam<CloseRace> { };

TEST_P(SctpInteropOwnClock, ClosesUnderLossWithTheLibraryOnItsOwnClock)
{
    for (uint32 seed = 1; seed <= 2; seed++) RunCloseRace(GetParam(), seed, true);
}

INSTANTIATE_TEST_SUITE_P(Rows, SctpInteropOwnClock, ::testing::ValuesIn(closeRaces),
                         [](const ::testing::TestParamInfo<CloseRace>& i) {
                             std::string name;
                             bool upper = true;
                             for (const char* c = i.param.name; *c; c++) {
                                 if (isalnum(uint8(*c))) {
                                     name += upper ? char(toupper(uint8(*c))) : *c;
                                     upper = false;
                                 } else {
                                     upper = true;
                                 }
                             }
                             return name;
                         });

// Our outgoing reset request is lost again and again while everything else
// gets through. It goes again unchanged (same request sequence number, same
// last TSN), each time after twice the wait of the one before up to
// RTO.max, as T3-rtx does (RFC 6525 5.1.1), and each loss counts against the
// association: lost a few times the close completes; never answered, the
// association fails after Association.Max.Retrans timeouts and our user is
// told, instead of the channel closing for ever, asked once a second.
TEST(SctpInterop, OurLostResetRequestGoesAgainBackingOffAndIsBounded)
{
    struct Case {
        const char* name;
        unsigned losses;   // ~0u: every one
    };
    const Case cases[] = {{"lost 4 times", 4}, {"never answered", ~0u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.Connect(true, true, 0x00);   // stream 1, stays open
        const uint16 sid = 3;
        ASSERT_TRUE(h.lib.SendOpen(sid, 0x00));
        ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() >= 2; }, 5000));
        ExchangeOn(h, sid, "before the close");
        // Each request as it left: when, what it asked, and the RTO we then
        // held for its answer.
        struct Request {
            uint64 at;
            uint32 seq, lastTsn;
            unsigned rto;
        };
        std::vector<Request> requests;
        // When the library sent what may time a round trip of ours (a SACK,
        // a HEARTBEAT-ACK): the RTO may be measured anew then (RFC 4960
        // 6.3.1), and when the library sends them follows its own timers,
        // some on the wall clock.
        std::vector<uint64> timed;
        h.mangleLib = [&](const uint8* p, size_t n, std::vector<uint8>&) {
            for (uint8 t : chunk_types(p, n))
                if (t == 3 || t == 5) timed.push_back(h.now);
            return false;
        };
        h.loseOurs = [&](const uint8* p, size_t n) {
            for (size_t off = 12; off + 4 <= n;) {
                const unsigned len = unsigned(p[off + 2] << 8 | p[off + 3]);
                if (len < 4) break;
                // A RE-CONFIG whose first parameter is an outgoing reset request.
                if (p[off] == 130 && off + 20 <= n && Harness::get_u32(p + off + 4) >> 16 == 13) {
                    requests.push_back(Request{h.now, Harness::get_u32(p + off + 8), Harness::get_u32(p + off + 16),
                                               h.ours.Rto()});
                    return requests.size() <= c.losses;
                }
                off += (len + 3) & ~3u;
            }
            return false;
        };
        h.ours.SctpCloseChannel(sid);
        const bool ended = h.RunUntil(
            [&] { return !h.ours.closed.empty() || !h.ours.failures.empty(); }, 900000);
        ASSERT_TRUE(ended) << "neither closed nor failed after 900 s: " << requests.size() << " requests sent";
        ASSERT_GE(requests.size(), 3u);
        for (size_t i = 1; i < requests.size(); i++) {
            EXPECT_EQ(requests[i].seq, requests[0].seq) << "request " << i;
            EXPECT_EQ(requests[i].lastTsn, requests[0].lastTsn) << "request " << i;
        }
        // Each timeout backs off: a request goes again once the RTO held
        // for it has passed (within our 50 ms tick), and goes with twice
        // that RTO, up to RTO.max. Where a round trip of ours may have been
        // timed meanwhile (a heartbeat's, every few seconds here), the RTO
        // is set anew, as RFC 4960 6.3.1 says, and that wait is not one of
        // these; at least two in a row are.
        constexpr uint64 TICK_MS = 50;
        unsigned backoffs = 0, inARow = 0, mostInARow = 0;
        for (size_t i = 1; i < requests.size(); i++) {
            const Request &before = requests[i - 1], &now = requests[i];
            const bool measured = std::any_of(timed.begin(), timed.end(),
                                              [&](uint64 t) { return t > before.at && t <= now.at; });
            if (measured) {
                inARow = 0;
                continue;
            }
            const uint64 waited = now.at - before.at;
            EXPECT_GE(waited + TICK_MS, before.rto) << "request " << i << " went early";
            EXPECT_LE(waited, before.rto + TICK_MS) << "request " << i << " went late";
            EXPECT_EQ(now.rto, std::min(2 * before.rto, unsigned(SctpRtc::RTO_MAX_MS))) << "request " << i;
            backoffs++;
            mostInARow = std::max(mostInARow, ++inARow);
        }
        EXPECT_GE(mostInARow, 2u) << backoffs << " timeouts without a round trip timed between";
        if (c.losses == ~0u) {
            EXPECT_TRUE(h.ours.closed.empty());
            ASSERT_EQ(h.ours.failures.size(), 1u);
            EXPECT_EQ(requests.size(), size_t(SctpRtc::MAX_RETRANS) + 1);
            EXPECT_TRUE(h.lib.lost) << "no ABORT reached the library";
        }
        else {
            EXPECT_EQ(requests.size(), size_t(c.losses) + 1);
            EXPECT_EQ(h.ours.closed, std::vector<uint16>{sid});
            EXPECT_TRUE(h.lib.StreamFree(sid));
            EXPECT_TRUE(h.ours.failures.empty());
            ExchangeOn(h, 1, "still open");
            EXPECT_FALSE(h.lib.lost);
        }
    }
}

// The library closes a channel; our reset in answer is performed, but the
// library's response to it is lost. The library, whose stream is free, opens
// a new channel on it at once, and closes that one too: the response that
// comes at last (to our repeated request) belongs to the old channel, and
// the new one's close needs a reset of its own, or the library's channel
// stays closing for ever (as a browser's did under loss).
TEST(SctpInterop, AResetAnsweredLateDoesNotCloseTheStreamsNextChannel)
{
    for (bool responseBeforeClose : {true, false}) {
        SCOPED_TRACE(responseBeforeClose ? "the late response comes before the new channel closes"
                                         : "the late response comes after the library closes the new channel");
        Harness h;
        h.Connect(true, true, 0x00);   // stream 1, stays open
        const uint16 sid = 3;
        ASSERT_TRUE(h.lib.SendOpen(sid, 0x00));
        ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() >= 2; }, 5000));
        ExchangeOn(h, sid, "the old channel");
        // The library's RE-CONFIG responses to us are lost while `lose` holds.
        bool lose = true;
        unsigned lost = 0;
        h.mangleLib = [&](const uint8* p, size_t n, std::vector<uint8>& out) {
            if (!lose || n < 20 || p[12] != 130 || (unsigned(p[16]) << 8 | p[17]) != 16) return false;
            lost++;
            out.assign(p, p + n);
            out[8] ^= 0xff;   // a bad checksum: lost on the way
            return true;
        };
        ASSERT_EQ(h.lib.ResetStream(sid), 0);
        ASSERT_TRUE(h.RunUntil([&] { return h.lib.StreamFree(sid); }, 500))
            << "the library performed " << h.lib.incomingReset.size() << " of our resets";
        ASSERT_GE(lost, 1u);
        // Our request is still out: the library opens the stream again, and
        // our user hears the old channel closed before the new one opens.
        h.lib.ForgetResets();
        const size_t opened = h.ours.results.size();
        ASSERT_TRUE(h.lib.SendOpen(sid, 0x00));
        h.Pump();
        ASSERT_GT(h.ours.results.size(), opened);
        EXPECT_EQ(h.ours.closed, std::vector<uint16>{sid}) << "the old channel's close";
        h.ours.closed.clear();
        ExchangeOn(h, sid, "the new channel");
        if (responseBeforeClose) {
            lose = false;
            h.Advance(10000);   // our request again, and its answer
            EXPECT_TRUE(h.ours.closed.empty()) << "the new channel was closed by the old one's answer";
            ExchangeOn(h, sid, "the new channel, after the late answer");
        }
        ASSERT_EQ(h.lib.ResetStream(sid), 0);
        lose = false;
        ASSERT_TRUE(h.RunUntil([&] { return h.lib.StreamFree(sid) && !h.ours.closed.empty(); }, 30000))
            << "incoming reset " << h.lib.incomingReset.size() << ", outgoing " << h.lib.outgoingReset.size()
            << ", our user told " << h.ours.closed.size();
        EXPECT_EQ(h.ours.closed, std::vector<uint16>{sid});
        // And the stream carries a third channel.
        ASSERT_TRUE(h.lib.SendOpen(sid, 0x00));
        ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() > opened + 1; }, 5000));
        ExchangeOn(h, sid, "the third channel");
        ExchangeOn(h, 1, "still open");
        EXPECT_FALSE(h.lib.lost);
        EXPECT_TRUE(h.ours.failures.empty());
    }
}

// The peer opens two channels and then closes the one it opened last:
// answers go on the stream the message came on, before and after, and our
// user hears which channel closed. Once no channel is left, nothing goes.
TEST(SctpInterop, AnswersGoOnTheChannelTheMessageCameOn)
{
    Harness h;
    h.Connect(true, true, 0x00);   // stream 1
    ASSERT_TRUE(h.lib.SendOpen(3, 0x00));
    ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() >= 2; }, 5000));
    ExchangeOn(h, 1, "on the first channel");
    ExchangeOn(h, 3, "on the second channel");
    ExchangeOn(h, 1, "on the first again");
    ASSERT_EQ(h.lib.ResetStream(3), 0);
    ASSERT_TRUE(h.RunUntil([&] { return !h.ours.closed.empty(); }, 10000)) << "our user was not told";
    EXPECT_EQ(h.ours.closed, std::vector<uint16>{3});
    // Our next message goes on the channel still open.
    h.lib.received.clear();
    const std::string m = "after the close";
    h.ours.SendMessage(reinterpret_cast<const uint8*>(m.data()), unsigned(m.size()), 2);
    ASSERT_TRUE(h.RunUntil([&] { return !h.lib.received.empty(); }, 5000));
    EXPECT_EQ(h.lib.received[0].sid, 1);
    ExchangeOn(h, 1, "on the first after the close");
    ASSERT_EQ(h.lib.ResetStream(1), 0);
    ASSERT_TRUE(h.RunUntil([&] { return h.ours.closed.size() >= 2; }, 10000));
    EXPECT_EQ(h.ours.SendStream(), -1);
    const size_t before = h.fromOurs.dataTsns.size();
    h.ours.SendMessage(reinterpret_cast<const uint8*>(m.data()), unsigned(m.size()), 3);
    h.Advance(100);
    EXPECT_EQ(h.fromOurs.dataTsns.size(), before) << "DATA went on a closed channel";
    EXPECT_FALSE(h.lib.lost);
}

// The library has 32 outbound streams and opens a channel on stream 13,
// above our 10: we could never answer on it, so the channel is refused
// (its stream reset, no ACK, nothing reported open) and nothing of ours
// goes on it; a channel on stream 7 opens as ever.
TEST(SctpInterop, AnOpenAboveOurOutboundStreamsIsRefused)
{
    Harness h;
    h.lib.outStreams = 32;
    h.Connect(true, true, 0x00);   // stream 1
    ASSERT_TRUE(h.lib.SendOpen(13, 0x00));
    h.Advance(2000);
    EXPECT_EQ(h.ours.results.size(), 1u) << "the channel on stream 13 was reported open";
    EXPECT_EQ(h.ours.Counters().refusedChannels, 1u);
    EXPECT_TRUE(std::count(h.lib.incomingReset.begin(), h.lib.incomingReset.end(), 13) ||
                std::count(h.lib.resetRefused.begin(), h.lib.resetRefused.end(), 13))
        << "stream 13 was not reset";
    EXPECT_FALSE(h.fromLib.Has(9)) << "the library sent ERROR (Invalid Stream Identifier)";
    ASSERT_TRUE(h.lib.SendOpen(7, 0x00));
    ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() >= 2; }, 5000));
    ExchangeOn(h, 7, "on stream 7");
    EXPECT_FALSE(h.fromLib.Has(9));
    EXPECT_FALSE(h.lib.lost);
}

// Our own sharing channel (0x81: unordered, never retransmitted) with
// messages of two pieces, and the library's lifetime channel (0x82) with
// 64 KiB messages, under random loss of our packets and the library's
// SACKs, over many seeds: a message is skipped whole or not at all, so the
// library, which checks, never ends the association.
TEST(SctpInterop, SkippedMessagesAreSkippedWhole)
{
    const struct {
        const char* name;
        bool ours;          // our channel (we the client open it), else the library's
        uint8 type;
        uint32 reliability;
        unsigned size, count, loss, seeds;
    } rows[] = {
        {"our 0x81 channel, 1200 B at 20%", true, 0x81, 0, 1200, 150, 20, 30},
        {"the library's 0x82 channel, 64 KiB at 5%", false, 0x82, 500, 65536, 12, 5, 30},
    };
    for (const auto& row : rows) {
        for (unsigned seed = 1; seed <= row.seeds; seed++) {
            SCOPED_TRACE(std::string(row.name) + ", seed " + std::to_string(seed));
            Harness h;
            h.Connect(!row.ours, !row.ours, row.type, row.reliability);
            h.lossState = seed * 7919;
            h.lossPercent = row.loss;
            for (unsigned i = 0; i < row.count && !h.lib.lost; i++) {
                const std::vector<uint8> m = pattern(row.size, i);
                h.ours.SendMessage(m.data(), row.size, i);
                h.Advance(row.size > 10000 ? 200 : 10);
            }
            h.lossPercent = 0;
            h.RunUntil([&] { return h.ours.OutstandingMessages() == 0 || h.lib.lost; }, 120000);
            EXPECT_FALSE(h.lib.lost) << "the library ended the association";
            EXPECT_TRUE(h.ours.failures.empty());
            for (const auto& m : h.lib.received) EXPECT_EQ(m.data.size(), row.size);
        }
    }
}

// The library's 64 KiB messages on a partially reliable channel it opened
// (no retransmission, or a lifetime), its DATA and every other packet both
// ways lost at random at 20%, in both handshake roles: the library gives up
// messages by their policy, with FORWARD-TSN over whatever part of them had
// arrived. What we deliver is whole, and neither side ends the association
// (a skipped message's start joined to the next one's middle pieces filled
// our window, and we ended the association as if the library had sent a
// message larger than it).
TEST(SctpInterop, LargeMessagesGivenUpUnderLossNeverEndTheAssociation)
{
    const struct {
        const char* name;
        uint8 type;
        uint32 value;
        // A lifetime is kept on the library's wall clock: the library runs
        // on it, every timer its own, and the row takes real time.
        bool realClock;
        unsigned count, seeds;
    } channels[] = {
        {"maxRetransmits 0, ordered", 0x01, 0, false, 16, 6},
        {"lifetime 150 ms, unordered", 0x82, 150, true, 12, 2},
    };
    const unsigned size = 65536;
    const uint16 sid = 5;
    for (const auto& channel : channels)
        for (const Roles& role : {roles[0], roles[1]})
            for (unsigned seed = 1; seed <= channel.seeds; seed++) {
                SCOPED_TRACE(std::string(channel.name) + ", " + role.name + ", seed " + std::to_string(seed));
                Harness h;
                h.realClock = channel.realClock;
                h.standInForLibTimers = !channel.realClock;
                h.Connect(role.ourServer, role.libConnects);
                const size_t opened = h.ours.results.size();
                ASSERT_TRUE(h.lib.SendOpen(sid, channel.type, channel.value));
                ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() > opened; }, 5000));
                h.lossState = seed * 7919;
                h.lossPercent = h.libDataLossPercent = 20;
                h.lib.sendSid = sid;
                // Each message once the library's send buffer takes it.
                unsigned sent = 0;
                for (unsigned t = 0; sent < channel.count && t < 600 && !h.lib.lost && h.ours.failures.empty(); t++) {
                    const std::vector<uint8> m = pattern(size, sent);
                    sent += h.lib.Send(m.data(), m.size());
                    h.Advance(200);
                }
                h.lossPercent = h.libDataLossPercent = 0;
                // The channel carries again once the library has given up or
                // delivered what it held (its T3-rtx backs off to a minute
                // under such loss): a message of its own behind them.
                const std::string after = "after the loss";
                bool queued = false;
                EXPECT_TRUE(h.RunUntil(
                    [&] {
                        if (!queued) queued = h.lib.Send(after.data(), after.size());
                        return h.lib.lost || !h.ours.failures.empty() ||
                               (!h.ours.received.empty() && h.ours.received.back() == bytes(after));
                    },
                    130000))
                    << "nothing came after the loss";
                EXPECT_FALSE(h.lib.lost) << "the association ended";
                EXPECT_TRUE(h.ours.failures.empty()) << h.ours.failures[0];
                EXPECT_EQ(sent, channel.count);
                for (size_t i = 0; i + 1 < h.ours.received.size(); i++) {
                    const std::vector<uint8>& m = h.ours.received[i];
                    ASSERT_EQ(m.size(), size) << "a message of another size reached us";
                    bool known = false;
                    for (unsigned k = 0; k < channel.count && !known; k++) known = m == pattern(size, k);
                    EXPECT_TRUE(known) << "a damaged message reached us";
                }
            }
}

// Two partially reliable channels of the library at once, one ordered and
// one unordered, under loss both ways: the library's DATA lost now and then
// and given up by its policy, ours at random and given up by ours. What is
// skipped is skipped whole on either channel (FORWARD-TSN names the ordered
// stream's sequence number, RFC 3758 3.2), the ordered channel keeps its
// order both ways, nothing goes on the wrong stream, and the library never
// ends the association.
TEST(SctpInterop, OrderedAndUnorderedPartiallyReliableChannelsUnderLoss)
{
    const struct {
        const char* name;
        uint8 orderedType, unorderedType;
        uint32 orderedValue, unorderedValue;
        unsigned loss, seeds;
    } rows[] = {
        {"0x01 (one retransmission) beside 0x81 (none), 20%", 0x01, 0x81, 1, 0, 20, 8},
        {"0x02 beside 0x82 (500 ms lifetime), 10%", 0x02, 0x82, 500, 500, 10, 8},
    };
    const uint16 orderedSid = 1, unorderedSid = 5;
    auto message = [](uint16 sid, unsigned index, unsigned size) {
        std::vector<uint8> m = pattern(size, index);
        m[0] = uint8(sid);
        for (int i = 0; i < 4; i++) m[1 + i] = uint8(index >> (8 * i));
        return m;
    };
    auto whole = [&](const std::vector<uint8>& m) {
        if (m.size() < 5) return false;
        const unsigned index = unsigned(m[1]) | unsigned(m[2]) << 8 | unsigned(m[3]) << 16 | unsigned(m[4]) << 24;
        return m == message(m[0], index, unsigned(m.size()));
    };
    auto index_of = [](const std::vector<uint8>& m) { return unsigned(m[1]) | unsigned(m[2]) << 8; };
    for (const auto& row : rows) {
        for (unsigned seed = 1; seed <= row.seeds; seed++) {
            SCOPED_TRACE(std::string(row.name) + ", seed " + std::to_string(seed));
            Harness h;
            h.Connect(true, true, row.orderedType, row.orderedValue);   // on stream 1
            ASSERT_TRUE(h.lib.SendOpen(unorderedSid, row.unorderedType, row.unorderedValue));
            ASSERT_TRUE(h.RunUntil([&] { return h.ours.results.size() >= 2; }, 5000));
            h.lossState = seed * 7919;
            h.lossPercent = row.loss;
            // The library's losses come early: later DATA makes it see them.
            h.dropLibDataEvery = 6;
            h.dropLibDataUpTo = 8;
            for (unsigned i = 0; i < 80 && !h.lib.lost; i++) {
                const uint16 sid = i % 2 ? unorderedSid : orderedSid;
                const std::vector<uint8> m = message(sid, i, i % 3 == 0 ? 3000 : 900);
                h.lib.sendSid = sid;
                ASSERT_TRUE(h.lib.Send(m.data(), m.size()));
                const size_t before = h.ours.received.size();
                h.Advance(20);
                // Answered at once on the channel of the last message in.
                if (h.ours.received.size() > before && whole(h.ours.received.back())) {
                    const std::vector<uint8>& in = h.ours.received.back();
                    const std::vector<uint8> answer = message(in[0], index_of(in), unsigned(in.size()));
                    h.ours.SendMessage(answer.data(), unsigned(answer.size()), i);
                }
            }
            h.lossPercent = 0;
            h.dropLibDataEvery = 0;
            h.RunUntil([&] { return h.ours.OutstandingMessages() == 0 || h.lib.lost; }, 120000);
            h.Advance(5000);
            EXPECT_FALSE(h.lib.lost) << "the library ended the association";
            EXPECT_TRUE(h.ours.failures.empty());
            int lastOrdered = -1;
            for (const auto& m : h.ours.received) {
                ASSERT_TRUE(whole(m)) << "a damaged message of " << m.size() << " bytes reached us";
                if (m[0] != orderedSid) continue;
                EXPECT_GT(int(index_of(m)), lastOrdered) << "the ordered channel's messages came out of order";
                lastOrdered = int(index_of(m));
            }
            lastOrdered = -1;
            for (const auto& m : h.lib.received) {
                ASSERT_TRUE(whole(m.data)) << "a damaged message of " << m.data.size() << " bytes reached the library";
                EXPECT_EQ(m.sid, m.data[0]) << "an answer went on the other channel";
                if (m.sid != orderedSid) continue;
                EXPECT_GT(int(index_of(m.data)), lastOrdered) << "our ordered channel's messages came out of order";
                lastOrdered = int(index_of(m.data));
            }
            // Some got through both ways, and both channels still carry.
            EXPECT_GT(h.ours.received.size(), 10u);
            EXPECT_GT(h.lib.received.size(), 3u);
            ExchangeOn(h, orderedSid, "ordered, after the loss");
            ExchangeOn(h, unorderedSid, "unordered, after the loss");
        }
    }
}

// A chunk of a type we do not know, in front of the library's DATA: the two
// top bits of its type say what to do (RFC 4960 3.2). Skipped, the DATA
// behind it is delivered at once; stopped at, it is not (the library sends
// it again); reported, our ERROR "Unrecognized Chunk Type" carries the
// chunk.
TEST(SctpInterop, AnUnknownChunkBeforeDataIsHandledAsItsTypeAsks)
{
    const struct {
        uint8 type;
        bool delivered;
        bool reported;
    } rows[] = {
        {0x3f, false, false},
        {0x7f, false, true},
        {0xbf, true, false},
        {0xff, true, true},
        {0x40, false, true},   // I-DATA, which we do not take
        {0x84, true, false},   // PAD
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.type));
        Harness h;
        h.Connect(true, true, 0x00);
        const uint8 unknown[8] = {row.type, 0, 0, 7, 1, 2, 3, 0};
        bool done = false;
        h.mangleLib = [&](const uint8* p, size_t n, std::vector<uint8>& out) {
            if (done || !has_data(p, n)) return false;
            done = true;
            out.assign(p, p + 12);
            out.insert(out.end(), unknown, unknown + 8);
            out.insert(out.end(), p + 12, p + n);
            out[8] = out[9] = out[10] = out[11] = 0;
            const uint32 crc = crc32c(out.data(), unsigned(out.size()));
            for (int i = 0; i < 4; i++) out[8 + i] = uint8(crc >> (8 * i));
            return true;
        };
        h.fromOurs = Trace();
        const std::string m = "behind an unknown chunk";
        ASSERT_TRUE(h.lib.Send(m.data(), m.size()));
        h.Pump();
        ASSERT_TRUE(done);
        EXPECT_EQ(h.ours.received.size(), row.delivered ? 1u : 0u);
        EXPECT_EQ(h.fromOurs.Has(9), row.reported);
        EXPECT_EQ(h.ours.Counters().unknownChunks, 1u);
        // Delivered in the end either way, once: where it was not, the
        // SACKs for what follows make the library send it again.
        for (int i = 0; i < 4; i++) ASSERT_TRUE(h.lib.Send(m.data(), m.size()));
        ASSERT_TRUE(h.RunUntil([&] { return h.ours.received.size() >= 5; }, 10000));
        h.Advance(500);
        EXPECT_EQ(h.ours.received.size(), 5u);
        EXPECT_EQ(h.ours.Counters().duplicateData, 0u);
        EXPECT_FALSE(h.lib.lost);
    }
}

// An unknown chunk in the library's INIT or COOKIE-ECHO packet, in front of
// the handshake chunk or behind it. INIT is alone in its packet and first
// (RFC 4960 6.10, 8.5.1): one behind it is not looked at, and a packet of
// tag 0 that starts with another chunk is no INIT packet and goes
// unanswered (our server then starts the association itself). COOKIE-ECHO
// is first in its packet (5.1): behind it, or in front of it, the unknown
// chunk's two top bits say whether the rest is processed and whether it is
// reported in an ERROR "Unrecognized Chunk Type" (3.2), in the handshake
// too; one that stops the packet costs the library a second COOKIE-ECHO.
// The association comes up every time and its channel opens.
TEST(SctpInterop, UnknownChunksInHandshakePacketsAreHandledAsTheirTypesAsk)
{
    const struct {
        uint8 handshake;   // the chunk type of the packet changed
        bool before;       // the unknown chunk goes in front of it
        uint8 type;
        bool processed;    // the handshake chunk of that packet was answered
        bool reported;
    } rows[] = {
        {10, false, 0x3f, true, false}, {10, false, 0x7f, true, true}, {10, false, 0xbf, true, false},
        {10, false, 0xff, true, true},  {10, true, 0x3f, false, false}, {10, true, 0x7f, false, true},
        {10, true, 0xbf, true, false},  {10, true, 0xff, true, true},   {1, false, 0x7f, true, false},
        {1, false, 0xff, true, false},  {1, true, 0xbf, false, false},  {1, true, 0xff, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.handshake == 1 ? "INIT" : "COOKIE-ECHO") + ", type " + std::to_string(row.type) +
                     (row.before ? " in front" : " behind"));
        Harness h;
        const uint8 unknown[8] = {row.type, 0, 0, 7, 1, 2, 3, 0};
        bool done = false;
        h.mangleLib = [&](const uint8* p, size_t n, std::vector<uint8>& out) {
            if (done || n < 16 || p[12] != row.handshake) return false;
            done = true;
            out.assign(p, p + n);
            out.insert(row.before ? out.begin() + 12 : out.end(), unknown, unknown + 8);
            out[8] = out[9] = out[10] = out[11] = 0;
            const uint32 crc = crc32c(out.data(), unsigned(out.size()));
            for (int i = 0; i < 4; i++) out[8 + i] = uint8(crc >> (8 * i));
            return true;
        };
        ASSERT_TRUE(h.lib.Open(true));
        h.ours.DoSctpHandshake(true, 5000, 5000);
        h.Pump();
        const bool processed = row.handshake == 1 ? h.fromOurs.Has(2) : h.fromOurs.Has(11);
        EXPECT_EQ(processed, row.processed);
        EXPECT_EQ(h.fromOurs.Has(9), row.reported);
        ASSERT_TRUE(done);
        ASSERT_TRUE(h.RunUntil([&] { return h.ours.Established() && h.lib.up; }, 20000));
        // The side that started opens the channel.
        if (h.ours.results.empty() && !h.lib.channelOpen) {
            ASSERT_TRUE(h.lib.SendOpen(1, 0x00));
        }
        ASSERT_TRUE(h.RunUntil([&] { return !h.ours.results.empty() && h.lib.channelOpen; }, 5000));
        EXPECT_FALSE(h.ours.results[0]);
        ExchangeOn(h, uint16(h.lib.openStream >= 0 ? h.lib.openStream : 1), "after the handshake");
        EXPECT_FALSE(h.lib.lost);
        EXPECT_TRUE(h.ours.failures.empty());
    }
}

// The ERROR we send for an unknown chunk: cause 6 with the chunk inside, as
// the library and tshark read it.
TEST(SctpInterop, UnrecognizedChunkErrorCarriesTheChunk)
{
    Harness h;
    h.Connect(true, true, 0x00);
    std::vector<uint8> sent;
    const uint8 unknown[7] = {0xc7, 0x5a, 0, 7, 9, 8, 7};
    h.mangleLib = [&](const uint8* p, size_t n, std::vector<uint8>& out) {
        if (!has_data(p, n) || !sent.empty()) return false;
        out.assign(p, p + 12);
        out.insert(out.end(), unknown, unknown + 7);
        out.push_back(0);
        out.insert(out.end(), p + 12, p + n);
        out[8] = out[9] = out[10] = out[11] = 0;
        const uint32 crc = crc32c(out.data(), unsigned(out.size()));
        for (int i = 0; i < 4; i++) out[8 + i] = uint8(crc >> (8 * i));
        sent = out;
        return true;
    };
    std::vector<uint8> error;
    const std::string m = "x";
    ASSERT_TRUE(h.lib.Send(m.data(), m.size()));
    // Our packets on their way to the library: the ERROR among them.
    h.lib.Flush();
    while (!h.toOurs.empty()) {
        std::vector<uint8> p = std::move(h.toOurs.front());
        h.toOurs.pop_front();
        h.ours.SctpRecv(p.data(), unsigned(p.size()));
    }
    for (const auto& p : h.toLib)
        if (chunk_types(p.data(), p.size()) == std::vector<uint8>{9}) error = p;
    ASSERT_FALSE(error.empty()) << "no ERROR sent";
    const std::vector<uint8> expected = {9, 0, 0, 15, 0, 6, 0, 11, 0xc7, 0x5a, 0, 7, 9, 8, 7, 0};
    EXPECT_TRUE(std::vector<uint8>(error.begin() + 12, error.end()) == expected);
    h.Pump();
    EXPECT_EQ(h.ours.received.size(), 1u);
    EXPECT_FALSE(h.lib.lost);
}

// A whole session through tshark: every packet of ours has a good CRC32c,
// nothing is malformed, and the data channel messages decode as DCEP.
TEST(SctpInterop, TsharkDecodesOurPackets)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    const std::string path = std::string(testpaths::Built()) + "/sctp_interop_" + std::to_string(getpid()) + ".pcap";
    {
        Harness h(10, path.c_str());
        h.Connect(true, false);   // we start after 1 s and send DATA_CHANNEL_OPEN
        for (unsigned size : {1u, 1076u, 3000u, 65536u}) {
            const std::vector<uint8> m = pattern(size, size);
            h.ours.SendMessage(m.data(), size, size);
            h.Advance(20);
        }
        for (unsigned i = 0; i < 100; i++) {
            const std::vector<uint8> m = pattern(300, i);
            h.ours.SendMessage(m.data(), 300, i);
            h.Advance(10);
        }
        h.Advance(8000);   // a heartbeat
        ASSERT_TRUE(h.fromOurs.Has(192));
        ASSERT_TRUE(h.fromOurs.Has(4));
        h.ours.SctpShutdown();
        h.Advance(100);
    }
    auto count = [&](const char* filter) {
        const std::string cmd = "tshark -n -r " + path + " -o 'sctp.checksum:CRC 32c' -Y '" + filter + "' 2>/dev/null | wc -l";
        FILE* p = popen(cmd.c_str(), "r");
        int n = -1;
        if (p) {
            if (fscanf(p, "%d", &n) != 1) n = -1;
            pclose(p);
        }
        return n;
    };
    const int total = count("sctp");
    EXPECT_GT(total, 100);
    EXPECT_EQ(count("sctp.checksum.status == 1"), total) << "packets without a good CRC32c";
    EXPECT_EQ(count("sctp.checksum.status == 0"), 0);
    EXPECT_EQ(count("_ws.malformed || _ws.expert.group == 0x07000000 || _ws.expert.severity >= 0x00800000"), 0) << "malformed or error packets";
    EXPECT_EQ(count("rtcdc.message_type == 0x03"), 1) << "DATA_CHANNEL_OPEN not decoded";
    EXPECT_GE(count("sctp.forward_tsn_tsn"), 1);
    EXPECT_GE(count("sctp.chunk_type == 4"), 1);
    if (!HasFailure()) remove(path.c_str());
}

}  // namespace

#else

TEST(SctpInterop, NeedsLibusrsctp) { GTEST_SKIP() << "libusrsctp-dev is not installed: no interoperability test"; }

#endif
