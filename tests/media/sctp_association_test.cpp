// The association on its own: two of ours back to back on a simulated clock,
// and hand-made packets for what a peer may send wrong (short or lying
// lengths, SACKs outside what was sent, floods beyond the receive window).
#include "media/sctp/sctp_association.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/crc32c.h"

namespace {

using Bytes = std::vector<uint8>;

void put16(Bytes& b, uint16 v)
{
    b.push_back(uint8(v >> 8));
    b.push_back(uint8(v));
}
void put32(Bytes& b, uint32 v)
{
    put16(b, uint16(v >> 16));
    put16(b, uint16(v));
}
uint16 get16(const Bytes& b, size_t o) { return uint16(b[o] << 8 | b[o + 1]); }
uint32 get32(const Bytes& b, size_t o) { return uint32(get16(b, o)) << 16 | get16(b, o + 2); }

// Where the first chunk of this type starts in a packet (0: none). A SACK
// may ride in front of DATA.
size_t chunk_at(const uint8* p, size_t n, uint8 type)
{
    for (size_t off = 12; off + 4 <= n;) {
        if (p[off] == type) return off;
        const size_t len = size_t(p[off + 2] << 8 | p[off + 3]);
        if (len < 4) break;
        off += (len + 3) & ~size_t(3);
    }
    return 0;
}

// A packet with the given chunks and a correct checksum.
Bytes packet(uint32 tag, const Bytes& chunks, uint16 src = 5000, uint16 dst = 5000)
{
    Bytes p;
    put16(p, src);
    put16(p, dst);
    put32(p, tag);
    put32(p, 0);
    p.insert(p.end(), chunks.begin(), chunks.end());
    const uint32 crc = crc32c(p.data(), uint32(p.size()));
    p[8] = uint8(crc);
    p[9] = uint8(crc >> 8);
    p[10] = uint8(crc >> 16);
    p[11] = uint8(crc >> 24);
    return p;
}

Bytes chunk(uint8 type, uint8 flags, const Bytes& value, int lengthOverride = -1)
{
    Bytes c{type, flags};
    put16(c, uint16(lengthOverride >= 0 ? lengthOverride : int(4 + value.size())));
    c.insert(c.end(), value.begin(), value.end());
    while (c.size() % 4) c.push_back(0);
    return c;
}

// The fixed fields of an INIT or INIT-ACK from the peer: its tag, a window
// of 81920, 10 streams each way and its initial TSN.
Bytes init_fields(uint32 tag, uint32 tsn)
{
    Bytes v;
    put32(v, tag);
    put32(v, 81920);
    put16(v, 10);
    put16(v, 10);
    put32(v, tsn);
    return v;
}

Bytes data_chunk(uint32 tsn, const Bytes& payload, uint8 flags = 0x07, uint16 stream = 0, uint32 ppid = 53,
                 uint16 ssn = 0)
{
    Bytes v;
    put32(v, tsn);
    put16(v, stream);
    put16(v, ssn);
    put32(v, ppid);
    v.insert(v.end(), payload.begin(), payload.end());
    return chunk(0, flags, v);
}

Bytes sack_chunk(uint32 cum, std::vector<std::pair<uint16, uint16>> gaps, int lengthOverride = -1,
                 uint32 rwnd = 81920)
{
    Bytes v;
    put32(v, cum);
    put32(v, rwnd);
    put16(v, uint16(gaps.size()));
    put16(v, 0);
    for (auto& g : gaps) {
        put16(v, g.first);
        put16(v, g.second);
    }
    return chunk(3, 0, v, lengthOverride);
}

// With the stream and sequence number of the last message skipped on each
// ordered stream (RFC 3758 3.2).
Bytes forward_tsn_chunk(uint32 newCum, const std::vector<std::pair<uint16, uint16>>& streams = {})
{
    Bytes v;
    put32(v, newCum);
    for (const auto& [stream, ssn] : streams) {
        put16(v, stream);
        put16(v, ssn);
    }
    return chunk(192, 0, v);
}

Bytes heartbeat_chunk()
{
    Bytes v;
    put16(v, 1);
    put16(v, 8);
    put32(v, 0x01020304);
    return chunk(4, 0, v);
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Clock;

class Side : public SctpRtc, public USctpRtc {
public:
    Side(Clock* clock, unsigned dropTx = 0) : SctpRtc(this, nullptr, dropTx, 0), clock(clock) {}
    void SctpConnectResult(bool failed) override { results.push_back(failed); }
    void SctpAssociationFailed(const char* why) override { failures.push_back(why); }
    void SctpChannelClosed(uint16 stream, unsigned) override { closed.push_back(stream); }
    std::vector<uint16> closed;
    // The packets sent, and when.
    std::vector<Bytes> sent;
    std::vector<uint64> sentAt;
    std::vector<Bytes> received;
    // Called with each message as it is delivered.
    std::function<void(const uint8*, unsigned)> onMessage;
    std::vector<unsigned> acked;
    std::vector<bool> results;
    std::vector<std::string> failures;
    int64_t tickAt = -1, handshakeAt = -1;
    Side* peer = nullptr;
    bool cut = false;   // packets to the peer are lost
    bool dropData = false;   // DATA packets to the peer are lost
    unsigned dropNth = 0;    // this packet of ours (1: the first) is lost
    uint32 loseTsn = 0;      // DATA of this TSN is lost loseTimes times
    unsigned loseTimes = 0;
    std::vector<uint32> loseOnce;   // DATA of these TSNs is lost the first time
    // At most this many of our packets wait for the peer at once, as its
    // socket buffer holds them; a burst beyond is lost (0: no limit).
    unsigned bufferPackets = 0;
    // Our HEARTBEAT-ACKs carry back an info other than the one received.
    bool alterHeartbeatAcks = false;
    unsigned loseEvery = 0;  // every this many of our DATA packets one is lost
    unsigned loseForwardTsns = 0;   // this many of our FORWARD-TSN packets are lost
    // Our packets with a chunk of this type (-1: none) are lost while the
    // clock is below loseUntil.
    int loseType = -1;
    uint64 loseUntil = ~uint64(0);
    unsigned dataPackets = 0;

    // Our DATA against the peer's window as the wire shows it: the user
    // bytes of each TSN sent, and what the peer's last SACK reported (its
    // window, its cumulative TSN, moved by our FORWARD-TSN, and its gaps).
    // A new TSN that takes what is outstanding past that window while
    // something is outstanding counts in windowExceeded. What never reached
    // the peer (every sending of it lost) holds none of its window: our
    // FORWARD-TSN moves only over chunks given up, one hole at a time.
    std::map<uint32, uint32> dataBytes;
    std::set<uint32> reachedTsns;
    bool sackSeen = false;
    uint32 peerCum = 0, peerWindow = 0;
    std::vector<std::pair<uint32, uint32>> peerGaps;
    unsigned windowExceeded = 0;
    void SackArrives(const Bytes& p, size_t at)
    {
        const uint32 cum = get32(p, at + 4);
        if (sackSeen && tsn_lt(cum, peerCum)) return;
        sackSeen = true;
        peerCum = cum;
        peerWindow = get32(p, at + 8);
        peerGaps.clear();
        for (unsigned i = 0, n = get16(p, at + 12); i < n && at + 20 + 4 * i <= p.size(); i++)
            peerGaps.emplace_back(cum + get16(p, at + 16 + 4 * i), cum + get16(p, at + 18 + 4 * i));
    }
    void NewData(uint32 tsn, uint32 bytes)
    {
        if (dataBytes.count(tsn)) return;
        uint32 outstanding = 0;
        for (const auto& [t, n] : dataBytes) {
            if (!sackSeen || tsn_le(t, peerCum) || !reachedTsns.count(t)) continue;
            bool inGap = false;
            for (const auto& g : peerGaps) inGap = inGap || (tsn_le(g.first, t) && tsn_le(t, g.second));
            if (!inGap) outstanding += n;
        }
        if (sackSeen && outstanding > 0 && outstanding + bytes > peerWindow) windowExceeded++;
        dataBytes[tsn] = bytes;
    }

    // Every DATA packet we sent: when, its TSN, and whether the test lost it.
    struct DataSent {
        uint64 at;
        uint32 tsn;
        bool lost;
        unsigned inFlight;   // TSNs sent and not acknowledged by the last SACK seen, this one included
    };
    // Every SACK that reached us: when, and its cumulative TSN.
    std::vector<std::pair<uint64, uint32>> sackLog;
    std::vector<DataSent> dataLog;

    // The packets with a chunk of this type, each as if that chunk came
    // first (the common header, then the chunk and what follows it).
    std::vector<Bytes> Sent(uint8 type) const
    {
        std::vector<Bytes> r;
        for (const Bytes& p : sent)
            if (size_t at = chunk_at(p.data(), p.size(), type)) {
                Bytes q(p.begin(), p.begin() + 12);
                q.insert(q.end(), p.begin() + long(at), p.end());
                r.push_back(q);
            }
        return r;
    }

protected:
    void SctpSendPacket(const uint8* packet, unsigned n) override;
    void SctpRecvMessage(const uint8* d, unsigned n) override
    {
        received.emplace_back(d, d + n);
        if (onMessage) onMessage(d, n);
    }
    void SctpMessageAcked(unsigned v) override { acked.push_back(v); }
    void StartTickTimer(unsigned ms) override;
    void StopTickTimer() override { tickAt = -1; }
    void StartHandshakeTimer(unsigned ms) override;
    void StopHandshakeTimer() override { handshakeAt = -1; }

private:
    Clock* clock;
};

class Clock {
public:
    uint64 now = 0;
    std::deque<std::pair<Side*, Bytes>> inFlight;
    // With a delay, packets travel this long (each way) before they reach
    // inFlight; the sides' timers run meanwhile.
    unsigned delayMs = 0;
    std::deque<std::pair<uint64, std::pair<Side*, Bytes>>> travelling;

    void Pump()
    {
        while (!travelling.empty() && travelling.front().first <= now) {
            inFlight.push_back(std::move(travelling.front().second));
            travelling.pop_front();
        }
        while (!inFlight.empty()) {
            auto [to, p] = std::move(inFlight.front());
            inFlight.pop_front();
            if (size_t at = chunk_at(p.data(), p.size(), 3)) {
                to->sackLog.emplace_back(now, get32(p, at + 4));
                to->SackArrives(p, at);
            }
            to->SctpRecv(p.data(), unsigned(p.size()));
        }
    }
    void Advance(unsigned ms, std::initializer_list<Side*> sides)
    {
        for (unsigned t = 0; t < ms; t += 10) {
            now += 10;
            for (Side* s : sides) {
                if (s->handshakeAt >= 0 && int64_t(now) >= s->handshakeAt) {
                    s->handshakeAt = -1;
                    s->TimerOnTimeout(0);
                }
                if (s->tickAt >= 0 && int64_t(now) >= s->tickAt) {
                    s->tickAt = -1;
                    s->TimerOnTimeout(1);
                }
            }
            Pump();
        }
    }
};

void Side::SctpSendPacket(const uint8* bytes, unsigned n)
{
    // The association's packet is not ours to change: a copy is altered.
    Bytes altered(bytes, bytes + n);
    uint8* p = altered.data();
    if (alterHeartbeatAcks && n > 24 && p[12] == 5) {
        p[24] ^= 0x5a;
        Bytes again = packet(get32(Bytes(p, p + 8), 4), Bytes(p + 12, p + n));
        memcpy(p, again.data(), n);
    }
    sent.emplace_back(p, p + n);
    sentAt.push_back(clock->now);
    const size_t data = chunk_at(p, n, 0);
    if (const size_t fwd = chunk_at(p, n, 192)) {
        const uint32 to = get32(sent.back(), fwd + 4);
        if (!sackSeen || tsn_lt(peerCum, to)) peerCum = to;
        sackSeen = true;
    }
    if (data) NewData(get32(sent.back(), data + 4), get16(sent.back(), data + 2) - 16u);
    bool lost = cut || (dropData && data) || sent.size() == dropNth;
    if (loseType >= 0 && clock->now < loseUntil && chunk_at(p, n, uint8(loseType))) lost = true;
    if (data && loseEvery && ++dataPackets % loseEvery == 0) lost = true;
    if (!lost && loseForwardTsns && chunk_at(p, n, 192)) {
        loseForwardTsns--;
        lost = true;
    }
    if (!lost && data) {
        auto once = std::find(loseOnce.begin(), loseOnce.end(), get32(sent.back(), data + 4));
        if (once != loseOnce.end()) {
            loseOnce.erase(once);
            lost = true;
        }
    }
    if (!lost && loseTimes && data && data + 8 <= n && get32(sent.back(), data + 4) == loseTsn) {
        loseTimes--;
        lost = true;
    }
    if (!lost && bufferPackets) {
        size_t waiting = 0;
        for (const auto& e : clock->inFlight) waiting += e.first == peer;
        lost = waiting >= bufferPackets;
    }
    if (data && !lost) reachedTsns.insert(get32(sent.back(), data + 4));
    if (data) {
        unsigned inFlight = 0;
        for (const auto& e : dataBytes) {
            if (sackSeen && tsn_le(e.first, peerCum)) continue;
            bool inGap = false;
            for (const auto& g : peerGaps) inGap = inGap || (tsn_le(g.first, e.first) && tsn_le(e.first, g.second));
            inFlight += !inGap;
        }
        dataLog.push_back(DataSent{clock->now, get32(sent.back(), data + 4), lost, inFlight});
    }
    if (peer && !lost) {
        if (clock->delayMs)
            clock->travelling.emplace_back(clock->now + clock->delayMs, std::make_pair(peer, Bytes(p, p + n)));
        else
            clock->inFlight.emplace_back(peer, Bytes(p, p + n));
    }
}
void Side::StartTickTimer(unsigned ms) { tickAt = int64_t(clock->now + ms); }
void Side::StartHandshakeTimer(unsigned ms) { handshakeAt = int64_t(clock->now + ms); }

// Client and server on one clock, each the other's peer, the handshake
// started from both ends and what it sent so far delivered.
void StartHandshake(Clock& k, Side& client, Side& server)
{
    client.peer = &server;
    server.peer = &client;
    server.DoSctpHandshake(true, 5000, 5000);
    client.DoSctpHandshake(false, 5000, 5000);
    k.Pump();
}

// Two of ours, established, the data channel open (a is the client).
struct OpenPair {
    void Open()
    {
        StartHandshake(clock, a, b);
        ASSERT_TRUE(a.Established() && b.Established());
        ASSERT_EQ(a.results, std::vector<bool>{false});
        ASSERT_EQ(b.results, std::vector<bool>{false});
        // The tags each side expects, from what the other sends.
        tagOfA = get32(b.sent.back(), 4);
        tagOfB = get32(a.sent.back(), 4);
        // The TSN b expects next from a, and a from b.
        nextTsnOfA = get32(a.Sent(0).back(), 16) + 1;
        nextTsnOfB = get32(b.Sent(0).back(), 16) + 1;
    }

    // Hands a packet to a side directly, as if from its peer.
    void To(Side& s, const Bytes& chunks) { ToRaw(s, packet(&s == &a ? tagOfA : tagOfB, chunks)); }
    void ToRaw(Side& s, const Bytes& p)
    {
        s.SctpRecv(p.data(), unsigned(p.size()));
        clock.Pump();
    }

    Clock clock;
    Side a{&clock}, b{&clock};
    uint32 tagOfA = 0, tagOfB = 0, nextTsnOfA = 0, nextTsnOfB = 0;
};

class SctpPair : public ::testing::Test, public OpenPair {
protected:
    void SetUp() override { Open(); }
};

TEST_F(SctpPair, MessagesBothWaysWithUnorderedFlag)
{
    for (unsigned size : {1u, 1075u, 1076u, 3000u, 65536u}) {
        Bytes m(size);
        for (unsigned i = 0; i < size; i++) m[i] = uint8(i * 31 + size);
        a.SendMessage(m.data(), size, size);
        b.SendMessage(m.data(), size, size + 1);
        // A lone packet's SACK waits its delay.
        clock.Advance(SctpRtc::SACK_DELAY_MS, {&a, &b});
        ASSERT_EQ(b.received.back(), m);
        ASSERT_EQ(a.received.back(), m);
        EXPECT_EQ(a.acked.back(), size);
        EXPECT_EQ(b.acked.back(), size + 1);
    }
    // A 3000-byte message went as 1075 + 1075 + 850 with B, -, E and U on all.
    auto data = a.Sent(0);
    std::vector<std::pair<unsigned, uint8>> pieces;
    for (const Bytes& p : data) pieces.emplace_back(get16(p, 14) - 16, p[13]);
    bool found = false;
    for (size_t i = 0; i + 2 < pieces.size(); i++)
        if (pieces[i].first == 1075 && pieces[i + 1].first == 1075 && pieces[i + 2].first == 850) {
            EXPECT_EQ(pieces[i].second, 0x06);
            EXPECT_EQ(pieces[i + 1].second, 0x04);
            EXPECT_EQ(pieces[i + 2].second, 0x05);
            found = true;
        }
    EXPECT_TRUE(found);
    // The channel open (the first DATA) stays ordered.
    EXPECT_EQ(data.front()[13], 0x03);
    EXPECT_EQ(a.OutstandingMessages(), 0u);
    EXPECT_EQ(a.SentCopies(), 0u);
    EXPECT_EQ(b.QueuedEntries(), 0u);
}

// A user called back with a message of several pieces may keep the buffer it
// was joined in: it holds the message's bytes and stays the user's while
// later messages are joined elsewhere. A buffer grown for a larger message
// the user did not keep is not handed over for a smaller one: the user gets
// the message in storage of its own size. A message of one piece, another
// pointer, a second take or a take after the call back hand over nothing.
TEST_F(SctpPair, AUserKeepsAJoinedMessageItIsGiven)
{
    constexpr unsigned DECLINED = 65536;
    struct Kept {
        std::unique_ptr<uint8[]> storage;
        Bytes expected;
    };
    std::vector<Kept> kept;
    const uint8* last = nullptr;
    bool afterDeclined = false;
    unsigned inPlace = 0, copied = 0;
    std::vector<std::string> wrong;
    b.onMessage = [&](const uint8* d, unsigned n) {
        last = d;
        const Bytes expected(d, d + n);   // a taken message is not read again
        if (b.TakeMessage(d + 1)) wrong.push_back("another pointer was taken");
        if (n == DECLINED) {
            afterDeclined = true;
            return;
        }
        uint8* taken = b.TakeMessage(d);
        const std::string what = std::to_string(n) + " bytes";
        if (n <= SctpRtc::MAX_PIECE) {
            if (taken) wrong.push_back("a message of one piece was taken: " + what);
            delete[] taken;
            return;
        }
        if (!taken) {
            wrong.push_back("a joined message was not handed over: " + what);
            return;
        }
        if (b.TakeMessage(d)) wrong.push_back("taken twice: " + what);
        if (taken == d) inPlace++;
        else copied++;
        if (afterDeclined == (taken == d)) wrong.push_back("handed over in the wrong storage: " + what);
        if (malloc_usable_size(taken) < n || malloc_usable_size(taken) >= 2 * size_t(n))
            wrong.push_back("kept in " + std::to_string(malloc_usable_size(taken)) + " bytes: " + what);
        afterDeclined = false;
        kept.push_back({std::unique_ptr<uint8[]>(taken), expected});
    };
    unsigned joined = 0;
    for (unsigned round = 0; round < 2; round++) {
        for (unsigned size : {1u, 1075u, 1076u, 3000u, 16395u, DECLINED, 2150u, 5000u, 1076u}) {
            Bytes m(size);
            for (unsigned i = 0; i < size; i++) m[i] = uint8(i * 13 + size + round);
            a.SendMessage(m.data(), size, size);
            clock.Advance(SctpRtc::SACK_DELAY_MS, {&a, &b});
            ASSERT_EQ(b.received.back(), m) << size;
            joined += size > SctpRtc::MAX_PIECE && size != DECLINED;
            EXPECT_EQ(b.TakeMessage(last), nullptr) << "taken after the call back, " << size;
        }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    ASSERT_EQ(kept.size(), joined);
    EXPECT_EQ(copied, 2u);   // the message after each declined one
    EXPECT_EQ(inPlace, joined - copied);
    // Each kept buffer still holds its own message: none was joined into again.
    for (const Kept& k : kept)
        EXPECT_TRUE(std::equal(k.expected.begin(), k.expected.end(), k.storage.get())) << k.expected.size();
    EXPECT_EQ(b.QueuedEntries(), 0u);
}

TEST_F(SctpPair, EmptyMessageAndDeadPeerSendNothing)
{
    const size_t before = a.sent.size();
    a.SendMessage(nullptr, 0, 1);
    EXPECT_EQ(a.sent.size(), before);
    EXPECT_EQ(a.OutstandingMessages(), 0u);
    To(a, chunk(6, 0, {}));   // ABORT
    EXPECT_FALSE(a.Alive());
    const uint8 m[3] = {1, 2, 3};
    a.SendMessage(m, 3, 2);
    EXPECT_EQ(a.sent.size(), before);
}

// The peer ends the association with an ABORT, as a browser closing its
// peer connection does, with the channel open or before it opened: the
// user hears it, once, nothing answers the ABORT, and nothing more is sent
// or delivered.
TEST(SctpAbort, AbortFromThePeerIsReported)
{
    for (bool open : {true, false}) {
        SCOPED_TRACE(open ? "the channel open" : "before the channel opened");
        Clock clock;
        Side client(&clock), server(&clock);
        client.dropData = !open;   // its DATA_CHANNEL_OPEN is lost
        StartHandshake(clock, client, server);
        ASSERT_TRUE(server.Established());
        ASSERT_EQ(server.results, open ? std::vector<bool>{false} : std::vector<bool>{});
        const uint32 tagOfServer = get32(client.sent.back(), 4);
        const uint32 nextFromClient = get32(client.Sent(0).back(), 16) + 1;
        client.cut = true;   // the test speaks for the client from now on
        const size_t sent = server.sent.size();
        Bytes abort = packet(tagOfServer, chunk(6, 0, {}));
        server.SctpRecv(abort.data(), unsigned(abort.size()));
        clock.Pump();
        if (open) {
            ASSERT_EQ(server.failures.size(), 1u) << "the ABORT was not reported";
            EXPECT_NE(server.failures[0].find("aborted"), std::string::npos) << server.failures[0];
            EXPECT_EQ(server.results, std::vector<bool>{false});
        } else {
            EXPECT_EQ(server.results, std::vector<bool>{true}) << "the ABORT was not reported";
            EXPECT_TRUE(server.failures.empty());
        }
        EXPECT_FALSE(server.Established());
        EXPECT_EQ(server.sent.size(), sent) << "the ABORT was answered";
        // A message of the peer's after it, and one of the user's: neither goes anywhere.
        Bytes data = packet(tagOfServer, data_chunk(nextFromClient, Bytes(10, 7), 0x03, 0, 51));
        server.SctpRecv(data.data(), unsigned(data.size()));
        const uint8 m[3] = {1, 2, 3};
        server.SendMessage(m, 3, 1);
        clock.Advance(SctpRtc::OPEN_WAIT_MS + 10000, {&server});
        EXPECT_TRUE(server.received.empty());
        EXPECT_EQ(server.sent.size(), sent);
        EXPECT_EQ(server.results.size(), 1u);
        EXPECT_EQ(server.failures.size(), open ? 1u : 0u);
    }
}

// Packets a peer gets wrong as a whole: dropped, counted, never answered.
TEST_F(SctpPair, BadPacketsDroppedAndCounted)
{
    const Bytes hb = heartbeat_chunk();
    Bytes badCrc = packet(tagOfA, hb);
    badCrc[20] ^= 1;
    Bytes truncated = packet(tagOfA, hb);
    truncated.resize(15);
    const struct {
        const char* name;
        Bytes p;
    } cases[] = {
        {"shorter than the common header", Bytes(11, 0)},
        {"bad checksum", badCrc},
        {"15 bytes", packet(tagOfA, {1, 2, 3})},
        {"wrong tag", packet(tagOfA ^ 1, hb)},
        {"wrong destination port", packet(tagOfA, hb, 5000, 5001)},
        {"wrong source port", packet(tagOfA, hb, 5001, 5000)},
    };
    uint32 dropped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = a.sent.size();
        ToRaw(a, c.p);
        EXPECT_EQ(a.Counters().droppedPackets, ++dropped);
        EXPECT_EQ(a.sent.size(), before);
    }
    EXPECT_TRUE(a.Established());
}

// A chunk whose lengths do not fit ends the packet: the HEARTBEAT after it
// goes unanswered, and nothing is read past the packet (ASan watches).
TEST_F(SctpPair, LyingLengthsEndThePacket)
{
    Bytes initPastChunk;
    {
        Bytes v;
        put32(v, 0x11111111);
        put32(v, 81920);
        put16(v, 10);
        put16(v, 10);
        put32(v, 1000);
        put16(v, 0xc000);
        put16(v, 40);   // the parameter claims more than the chunk holds
        initPastChunk = chunk(1, 0, v);
    }
    const struct {
        const char* name;
        Bytes chunks;
    } cases[] = {
        {"chunk length 3", chunk(9, 0, {0, 0, 0, 0}, 3)},
        {"DATA of 12 bytes", chunk(0, 3, {0, 0, 0, 1, 0, 0, 0, 0}, 12)},
        {"SACK of 12 bytes", chunk(3, 0, {0, 0, 0, 1, 0, 0, 0, 0}, 12)},
        {"chunk past the packet", chunk(9, 0, {0, 0, 0, 0}, 200)},
        {"SACK gap blocks past the chunk", sack_chunk(nextTsnOfB - 1, {{2, 3}, {5, 6}, {8, 9}}, 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = a.sent.size();
        const uint32 malformed = a.Counters().malformedChunks;
        To(a, c.chunks + heartbeat_chunk());
        EXPECT_EQ(a.sent.size(), before);
        EXPECT_EQ(a.Counters().malformedChunks, malformed + 1);
        EXPECT_TRUE(a.Established());
    }
    // An INIT whose parameter runs past it resets nothing and is not answered.
    const size_t before = a.sent.size();
    ToRaw(a, packet(0, initPastChunk));
    EXPECT_EQ(a.sent.size(), before);
    EXPECT_TRUE(a.Established());
    // An INIT in a 27-byte packet neither.
    ToRaw(a, packet(0, Bytes{1, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a.sent.size(), before);
    EXPECT_TRUE(a.Established());
}

// A FORWARD-TSN chunk of 4 to 7 bytes, the packet's last: its new
// cumulative TSN would lie past the chunk. Each is refused as malformed and
// moves nothing. The packet lies in a buffer of exactly its size, so a read
// past it is caught; then in a larger buffer whose bytes behind the packet
// would complete a TSN ahead of ours, so a read past it shows as DATA we
// then take for old.
TEST_F(SctpPair, ForwardTsnShorterThanItsFieldsIsRefused)
{
    b.cut = true;   // the peer here is the test
    uint32 tsn = nextTsnOfA;
    for (unsigned length = 4; length <= 7; length++) {
        for (bool trailing : {false, true}) {
            SCOPED_TRACE("chunk of " + std::to_string(length) + " bytes" + (trailing ? ", bytes behind it" : ""));
            Bytes target;
            put32(target, tsn + 4);
            Bytes c{192, 0, 0, uint8(length)};
            c.insert(c.end(), target.begin(), target.begin() + (length - 4));
            const Bytes p = packet(tagOfB, c);
            const size_t size = p.size() + (trailing ? 8 - length : 0);
            std::unique_ptr<uint8[]> buffer(new uint8[size]);
            memcpy(buffer.get(), p.data(), p.size());
            if (trailing) memcpy(buffer.get() + p.size(), target.data() + (length - 4), 8 - length);
            const uint32 malformed = b.Counters().malformedChunks;
            b.SctpRecv(buffer.get(), unsigned(p.size()));
            clock.Pump();
            EXPECT_EQ(b.Counters().malformedChunks, malformed + 1);
            // The next DATA in sequence is still new to us.
            b.received.clear();
            To(b, data_chunk(tsn, Bytes{uint8(length), 1, 2, 3}));
            ASSERT_EQ(b.received.size(), 1u) << "the DATA after it was taken for old";
            EXPECT_EQ(b.received[0], (Bytes{uint8(length), 1, 2, 3}));
            tsn++;
        }
    }
    EXPECT_TRUE(b.Established());
}

TEST_F(SctpPair, HeartbeatFramedAndAnswered)
{
    a.cut = b.cut = true;
    clock.Advance(6400, {&a, &b});
    auto hbs = a.Sent(4);
    ASSERT_EQ(hbs.size(), 1u);
    EXPECT_EQ(hbs[0].size(), 84u);
    EXPECT_EQ(get16(hbs[0], 14), 72);   // chunk
    EXPECT_EQ(get16(hbs[0], 16), 1);    // Heartbeat Info
    EXPECT_EQ(get16(hbs[0], 18), 68);
    // An answer copies the body; an empty HEARTBEAT gets none.
    To(a, heartbeat_chunk());
    ASSERT_EQ(a.Sent(5).size(), 1u);
    EXPECT_EQ(get32(a.Sent(5)[0], 20), 0x01020304u);
    To(a, chunk(4, 0, {}));
    EXPECT_EQ(a.Sent(5).size(), 1u);
    // A silent peer is given up after 21 heartbeats: sending stops.
    clock.Advance(21 * 6400, {&a});
    EXPECT_FALSE(a.Alive());
    EXPECT_EQ(a.Sent(4).size(), 1u + 21u);
}

// SACKs that claim what was never sent are ignored whole.
TEST_F(SctpPair, SackOutsideWhatWasSentIgnored)
{
    a.cut = true;
    const uint8 m[10] = {};
    for (unsigned v = 1; v <= 6; v++) a.SendMessage(m, 10, v);   // TSNs t .. t+5
    const uint32 t = nextTsnOfA;
    const size_t before = a.sent.size();
    const struct {
        const char* name;
        Bytes sack;
    } cases[] = {
        {"cumulative beyond the last sent", sack_chunk(t + 100, {})},
        {"gap beyond the last sent", sack_chunk(t - 1, {{2, 40000}})},
        {"cumulative far behind", sack_chunk(t - 1000, {{2, 3}})},
    };
    uint32 ignored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        To(a, c.sack);
        EXPECT_EQ(a.Counters().ignoredSacks, ++ignored);
        EXPECT_TRUE(a.acked.empty());
        EXPECT_EQ(a.sent.size(), before);
    }
    // A gap starting at 1 is no gap: only the cumulative part counts.
    To(a, sack_chunk(t, {{1, 2}}));
    EXPECT_EQ(a.acked, std::vector<unsigned>{1});
    EXPECT_TRUE(a.Sent(192).empty());
    // Cumulative t, gap [3, 4]: t+1 and t+2 forgotten, t+3 and t+4 acked,
    // FORWARD-TSN to t+2 without a stream entry: over the chunks given up
    // only (RFC 3758 3.5), not over those the peer holds.
    To(a, sack_chunk(t, {{3, 4}}));
    EXPECT_EQ(a.acked, (std::vector<unsigned>{1, 4, 5}));
    auto fwd = a.Sent(192);
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_EQ(get32(fwd[0], 16), t + 2);
    EXPECT_EQ(get16(fwd[0], 14), 8);
    EXPECT_EQ(a.OutstandingMessages(), 1u);
    // An old SACK behind the ack point changes nothing.
    To(a, sack_chunk(t - 1, {}));
    EXPECT_EQ(a.acked.size(), 3u);
    To(a, sack_chunk(t + 5, {}));
    EXPECT_EQ(a.acked, (std::vector<unsigned>{1, 4, 5, 6}));
    EXPECT_EQ(a.SentCopies(), 0u);
}

// Whatever the peer sends, the receive queue stays within its window and
// entry count; DATA beyond is dropped, and answered at once with a SACK of
// what is held.
TEST_F(SctpPair, ReceiveQueueBounded)
{
    const uint32 t = nextTsnOfB;   // what a expects next; left as a hole
    const size_t sacks = a.Sent(3).size();
    for (uint32 i = 1; i <= 5000; i++) To(a, data_chunk(t + i, Bytes(1, uint8(i))));
    EXPECT_EQ(a.QueuedEntries(), SctpRtc::MAX_QUEUE_ENTRIES);
    EXPECT_EQ(a.Counters().droppedData, 5000u - SctpRtc::MAX_QUEUE_ENTRIES);
    EXPECT_EQ(a.Sent(3).size(), sacks + 5000);
    EXPECT_EQ(get32(a.Sent(3).back(), 16), t - 1);
    EXPECT_EQ(get16(a.Sent(3).back(), 24), 1);   // one block: what is held behind the hole

    // The chunk that fills the hole still gets in (the highest entry makes
    // room) and everything is delivered in order.
    To(a, data_chunk(t, Bytes(1, 0)));
    EXPECT_EQ(a.QueuedEntries(), 0u);
    ASSERT_EQ(a.received.size(), SctpRtc::MAX_QUEUE_ENTRIES);
    EXPECT_EQ(a.received[1], Bytes(1, 1));
    EXPECT_EQ(a.received.back(), Bytes(1, uint8(SctpRtc::MAX_QUEUE_ENTRIES - 1)));

    // Bytes: 1000-byte chunks behind a hole stop at the window.
    const uint32 u = t + SctpRtc::MAX_QUEUE_ENTRIES;
    for (uint32 i = 1; i <= 100; i++) To(a, data_chunk(u + i, Bytes(1000, 7)));
    EXPECT_LE(a.QueuedBytes(), SctpRtc::LOCAL_RWND);
    EXPECT_EQ(a.QueuedEntries(), SctpRtc::LOCAL_RWND / 1000);
    // A TSN too far ahead to be acknowledged in a gap is refused.
    const uint32 droppedBefore = a.Counters().droppedData;
    To(a, data_chunk(u + 70000, Bytes(1, 1)));
    EXPECT_EQ(a.Counters().droppedData, droppedBefore + 1);
}

// A packet of DATA we already have is answered at once (the peer lost our
// SACK and retransmits until it hears one), the duplicate listed once.
TEST_F(SctpPair, DuplicateAnsweredAndReportedOnce)
{
    const uint32 t = nextTsnOfB;
    To(a, data_chunk(t + 1, Bytes(5, 1)));   // behind a hole: stays queued
    const size_t sacks = a.Sent(3).size();
    To(a, data_chunk(t + 1, Bytes(5, 1)));
    ASSERT_EQ(a.Sent(3).size(), sacks + 1);
    Bytes sack = a.Sent(3).back();
    EXPECT_EQ(get16(sack, 24), 1);            // one gap block
    EXPECT_EQ(get16(sack, 26), 1);            // one duplicate
    EXPECT_EQ(get32(sack, 32), t + 1);
    To(a, data_chunk(t + 2, Bytes(5, 2)));
    EXPECT_EQ(get16(a.Sent(3).back(), 26), 0);
    // Delivered already: still answered.
    To(a, data_chunk(t, Bytes(5, 0)));
    To(a, data_chunk(t, Bytes(5, 0)));
    EXPECT_EQ(get32(a.Sent(3).back(), 16), t + 2);
    // At most 16 per SACK.
    To(a, data_chunk(t + 5, Bytes(1, 1)));
    Bytes many;
    for (int i = 0; i < 40; i++) many = many + data_chunk(t + 5, Bytes(1, 1));
    To(a, many);
    EXPECT_EQ(get16(a.Sent(3).back(), 26), 16);
}

// When the receiver answers with a SACK at once and when its SACK waits:
// each step is one packet from the peer; whatever waits goes within 200 ms,
// and then nothing more is owed.
TEST(SctpAcknowledgement, AtOnceOrWithin200Ms)
{
    struct Step {
        char kind;      // 'd' one DATA chunk, 'D' two in one packet, 'f' FORWARD-TSN
        int offset;     // TSN relative to the next one expected
        uint8 flags;
        bool atOnce;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        int cum;        // the cumulative TSN acknowledged in the end, relative to the next expected
    } cases[] = {
        {"a packet in order waits", {{'d', 0, 7, false}}, 0},
        {"the second packet in order is answered", {{'d', 0, 7, false}, {'d', 1, 7, true}}, 1},
        {"the third waits again", {{'d', 0, 7, false}, {'d', 1, 7, true}, {'d', 2, 7, false}}, 2},
        {"two chunks in one packet are one packet", {{'D', 0, 7, false}}, 1},
        {"pieces of one message count as packets", {{'d', 0, 2, false}, {'d', 1, 0, true}, {'d', 2, 1, false}}, 2},
        {"out of order", {{'d', 1, 7, true}}, -1},
        {"out of order behind a packet that waited", {{'d', 0, 7, false}, {'d', 2, 7, true}}, 0},
        {"the packet that fills the gap", {{'d', 1, 7, true}, {'d', 0, 7, true}}, 1},
        {"a packet that leaves the gap open", {{'d', 2, 7, true}, {'d', 1, 7, true}}, -1},
        {"a duplicate of a chunk held", {{'d', 0, 2, false}, {'d', 0, 2, true}}, 0},
        {"a duplicate of a chunk delivered", {{'d', 0, 7, false}, {'d', 1, 7, true}, {'d', 0, 7, true}}, 1},
        {"a chunk that asks for it (SACK-IMMEDIATELY)", {{'d', 0, 0x0f, true}}, 0},
        {"a FORWARD-TSN that moves the cumulative TSN", {{'f', 0, 0, true}}, 0},
        {"a FORWARD-TSN over a gap", {{'d', 1, 7, true}, {'f', 0, 0, true}}, 1},
        {"a FORWARD-TSN passed already", {{'d', 0, 7, false}, {'d', 1, 7, true}, {'f', 0, 0, true}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenPair p;
        p.Open();
        const uint32 t = p.nextTsnOfB;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            Bytes chunks;
            if (s.kind == 'f') chunks = forward_tsn_chunk(t + s.offset);
            else chunks = data_chunk(t + s.offset, Bytes(8, uint8(i)), s.flags);
            if (s.kind == 'D') chunks = chunks + data_chunk(t + s.offset + 1, Bytes(8, 9), s.flags);
            const size_t before = p.a.Sent(3).size();
            p.To(p.a, chunks);
            EXPECT_EQ(p.a.Sent(3).size(), before + (s.atOnce ? 1 : 0));
        }
        const size_t before = p.a.Sent(3).size();
        p.clock.Advance(SctpRtc::SACK_DELAY_MS, {&p.a, &p.b});
        ASSERT_FALSE(p.a.Sent(3).empty());
        EXPECT_LE(p.a.Sent(3).size(), before + 1);
        EXPECT_EQ(get32(p.a.Sent(3).back(), 16), t + c.cum);
        const size_t after = p.a.Sent(3).size();
        p.clock.Advance(1000, {&p.a, &p.b});
        EXPECT_EQ(p.a.Sent(3).size(), after) << "a SACK went that was not owed";
    }
}

// A lone packet's SACK goes within 200 ms whenever the packet comes between
// two ticks, and not at once.
TEST(SctpAcknowledgement, DelayedSackWithin200MsAtEveryPhase)
{
    for (unsigned phase : {0u, 10u, 20u, 30u, 40u, 50u, 60u}) {
        SCOPED_TRACE("the packet comes " + std::to_string(phase) + " ms in");
        OpenPair p;
        p.Open();
        p.clock.Advance(phase, {&p.a, &p.b});
        const size_t before = p.a.Sent(3).size();
        p.To(p.a, data_chunk(p.nextTsnOfB, Bytes(8, 1)));
        EXPECT_EQ(p.a.Sent(3).size(), before);
        unsigned waited = 0;
        while (p.a.Sent(3).size() == before && waited < 1000) {
            p.clock.Advance(10, {&p.a, &p.b});
            waited += 10;
        }
        EXPECT_LE(waited, SctpRtc::SACK_DELAY_MS);
        EXPECT_EQ(get32(p.a.Sent(3).back(), 16), p.nextTsnOfB);
    }
}

// A SACK owed rides in front of the next DATA we send, whatever sends it: a
// message of the user, or the DCEP ACK that answers the peer's OPEN. The
// peer takes both chunks, and nothing is left owed.
TEST_F(SctpPair, OwedSackRidesOnOurData)
{
    const uint32 t = nextTsnOfB;
    To(a, data_chunk(t, Bytes(8, 1)));
    const size_t sacks = a.Sent(3).size(), packets = a.sent.size();
    const uint8 m[3] = {1, 2, 3};
    a.SendMessage(m, 3, 77);
    clock.Pump();
    ASSERT_EQ(a.sent.size(), packets + 1);
    const Bytes& p = a.sent[packets];
    EXPECT_EQ(p[12], 3) << "the SACK comes first";
    EXPECT_EQ(get32(p, 16), t);
    EXPECT_EQ(chunk_at(p.data(), p.size(), 0), 12u + 16u);
    EXPECT_EQ(a.Sent(3).size(), sacks + 1);
    EXPECT_EQ(b.received.back(), Bytes(m, m + 3));
    clock.Advance(1000, {&a, &b});
    EXPECT_EQ(a.Sent(3).size(), sacks + 1);
    EXPECT_EQ(a.acked, std::vector<unsigned>{77});

    // The peer's OPEN of a channel: its SACK goes with our ACK.
    OpenPair q;
    q.Open();
    const Bytes ack = q.b.sent.back();
    EXPECT_EQ(ack[12], 3);
    const size_t data = chunk_at(ack.data(), ack.size(), 0);
    ASSERT_NE(data, 0u);
    EXPECT_EQ(get32(ack, data + 12), 50u) << "DCEP";
    EXPECT_EQ(ack[data + 16], 2) << "DATA_CHANNEL_ACK";
}

// With the peer silent, at most 4096 TSNs stay outstanding: the oldest
// messages are forgotten and skipped with FORWARD-TSN.
TEST_F(SctpPair, SendSideBounded)
{
    a.cut = true;
    const uint8 m[1200] = {};
    for (unsigned v = 0; v < 3000; v++) a.SendMessage(m, sizeof m, v);   // two TSNs each
    EXPECT_LE(a.SentCopies(), SctpRtc::TSN_TABLE_SIZE);
    EXPECT_LE(a.OutstandingMessages() * 2, SctpRtc::TSN_TABLE_SIZE);
    ASSERT_FALSE(a.Sent(192).empty());
    EXPECT_TRUE(a.acked.empty());
    // The peer hears the last FORWARD-TSN and the rest: it delivers the
    // later messages and its SACK acknowledges them.
    a.cut = false;
    Bytes fwd = a.Sent(192).back();
    ToRaw(b, fwd);
    const size_t before = b.received.size();
    for (const Bytes& p : a.Sent(0))
        if (tsn_lt(get32(fwd, 16), get32(p, 16))) ToRaw(b, p);
    EXPECT_EQ(b.received.size() - before, a.OutstandingMessages() + a.acked.size());
    EXPECT_EQ(a.OutstandingMessages(), 0u);
    EXPECT_EQ(a.SentCopies(), 0u);
}

// Chunks bundled behind a SACK or a FORWARD-TSN are processed too.
TEST_F(SctpPair, BundledChunksAllProcessed)
{
    a.cut = true;
    const uint8 m[10] = {};
    a.SendMessage(m, 10, 5);
    const uint32 t = nextTsnOfB;
    To(a, sack_chunk(nextTsnOfA, {}) + data_chunk(t, Bytes(4, 9)));
    EXPECT_EQ(a.acked, std::vector<unsigned>{5});
    ASSERT_EQ(a.received.size(), 1u);
    // The peer skipped t+1 and t+2 and sends t+3 in the same packet.
    Bytes fwd;
    put32(fwd, t + 2);
    To(a, chunk(192, 0, fwd) + data_chunk(t + 3, Bytes(4, 8)));
    ASSERT_EQ(a.received.size(), 2u);
    EXPECT_EQ(a.received[1], Bytes(4, 8));
}

TEST_F(SctpPair, ChannelOpenOnAnotherStreamMovesOurStream)
{
    Bytes open{3, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    To(b, data_chunk(nextTsnOfA, open, 0x03, 7, 50));
    EXPECT_EQ(b.results.size(), 2u);
    const uint8 m[4] = {1, 2, 3, 4};
    b.SendMessage(m, 4, 9);
    EXPECT_EQ(get16(b.Sent(0).back(), 20), 7);
}

// The peer closes its channel on stream 3 with an outgoing stream reset
// (RFC 6525): while DATA it sent before the request is missing the answer
// is "in progress"; then "performed", and our own reset of the stream goes
// once the peer holds what we sent on it; the request sent again gets the same answer and is not
// performed twice; one of another number gets "bad sequence number". Once
// the peer performs ours, the channel is closed, our user told, and the
// stream takes a new channel whose messages start again at SSN 0.
TEST_F(SctpPair, PeersStreamResetAnsweredAsRFC6525Asks)
{
    b.cut = true;   // the peer here is the test
    Bytes open{3, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    To(b, data_chunk(nextTsnOfA, open, 0x03, 3, 50));
    ASSERT_EQ(b.results.size(), 2u);
    ASSERT_EQ(b.OpenChannels(), 2u);
    const uint8 m[4] = {1, 2, 3, 4};
    b.SendMessage(m, 4, 1);
    EXPECT_EQ(get16(b.Sent(0).back(), 20), 3);
    const uint32 ourLast = get32(b.Sent(0).back(), 16);
    const uint32 seq = get32(a.Sent(1).back(), 28);   // a's initial TSN
    auto reset = [](uint32 n, uint32 lastTsn) {
        Bytes v;
        put16(v, 13);
        put16(v, 18);
        put32(v, n);
        put32(v, 0);
        put32(v, lastTsn);
        put16(v, 3);
        return chunk(130, 0, v);
    };
    auto answer = [&](size_t param) {
        const Bytes p = b.Sent(130).back();
        return std::make_pair(get16(p, 16 + param), get32(p, 24 + param));
    };
    To(b, reset(seq, nextTsnOfA + 1));
    EXPECT_EQ(answer(0), std::make_pair(uint16(16), uint32(6)));
    EXPECT_EQ(b.OpenChannels(), 2u);
    // Our own reset waits until the peer holds our message on the stream:
    // sent before, the peer would defer it.
    To(b, reset(seq, nextTsnOfA));
    EXPECT_EQ(answer(0), std::make_pair(uint16(16), uint32(1)));
    EXPECT_EQ(b.Sent(130).back().size(), 12u + 16) << "our reset went before the peer held our DATA";
    To(b, sack_chunk(ourLast, {}));
    const Bytes ours = b.Sent(130).back();
    ASSERT_GE(ours.size(), 16u + 18);
    EXPECT_EQ(get16(ours, 16), 13);   // our outgoing reset of stream 3
    EXPECT_EQ(get16(ours, 32), 3);
    EXPECT_EQ(get32(ours, 28), ourLast);
    const uint32 ourSeq = get32(ours, 20);
    EXPECT_EQ(b.OpenChannels(), 1u);
    EXPECT_EQ(b.SendStream(), 0);
    EXPECT_TRUE(b.closed.empty());
    const size_t answers = b.Sent(130).size();
    To(b, reset(seq, nextTsnOfA));
    ASSERT_EQ(b.Sent(130).size(), answers + 1);
    EXPECT_EQ(answer(0), std::make_pair(uint16(16), uint32(1)));
    EXPECT_EQ(b.Sent(130).back().size(), 12u + 16) << "our request went again at once";
    EXPECT_EQ(b.Counters().streamResets, 1u);
    To(b, reset(seq + 7, nextTsnOfA));
    EXPECT_EQ(answer(0), std::make_pair(uint16(16), uint32(5)));
    Bytes performed;
    put16(performed, 16);
    put16(performed, 12);
    put32(performed, ourSeq);
    put32(performed, 1);
    To(b, chunk(130, 0, performed));
    EXPECT_EQ(b.closed, std::vector<uint16>{3});
    EXPECT_EQ(b.OpenChannels(), 1u);
    To(b, data_chunk(nextTsnOfA + 1, open, 0x03, 3, 50));
    ASSERT_EQ(b.results.size(), 3u);
    EXPECT_EQ(get16(b.Sent(0).back(), 20), 3);
    EXPECT_EQ(get16(b.Sent(0).back(), 22), 0) << "the reused stream's SSN did not start again";
}


// The parameters of an outgoing and of an incoming SSN reset request of one
// stream (RFC 6525 4.1, 4.2), padded.
Bytes outgoing_reset(uint32 seq, uint32 lastTsn, uint16 stream)
{
    Bytes v;
    put16(v, 13);
    put16(v, 18);
    put32(v, seq);
    put32(v, 0);
    put32(v, lastTsn);
    put16(v, stream);
    put16(v, 0);
    return v;
}

Bytes incoming_reset(uint32 seq, uint16 stream)
{
    Bytes v;
    put16(v, 14);
    put16(v, 10);
    put32(v, seq);
    put16(v, stream);
    put16(v, 0);
    return v;
}

// The answers in the side's last RE-CONFIG: sequence number and result.
std::map<uint32, uint32> reconfig_answers(const Side& s)
{
    std::map<uint32, uint32> r;
    const Bytes q = s.Sent(130).back();
    for (size_t at = 16; at + 12 <= q.size(); at += (get16(q, at + 2) + 3u) & ~3u) {
        if (get16(q, at + 2) < 4) break;
        if (get16(q, at) == 16) r[get32(q, at + 4)] = get32(q, at + 8);
    }
    return r;
}

// Opens the pair with the test standing in for b's peer, which opens a
// channel on stream 3; *initialTsn is a's initial TSN, where the sequence
// numbers of its requests start.
void OpenWithPeersChannel(OpenPair& p, uint32* initialTsn)
{
    ASSERT_NO_FATAL_FAILURE(p.Open());
    p.b.cut = true;
    const Bytes open{3, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    p.To(p.b, data_chunk(p.nextTsnOfA, open, 0x03, 3, 50));
    ASSERT_EQ(p.b.OpenChannels(), 2u);
    *initialTsn = get32(p.a.Sent(1).back(), 28);
}

// One RE-CONFIG chunk of two requests, an outgoing and an incoming reset of
// the same stream (in either order), sent again whole because our answer
// was lost: each request gets the answer it had the first time, the
// outgoing reset "performed" and the incoming one "denied" (we close by our
// own outgoing reset), and the outgoing reset is not performed twice. (The
// first of the two was answered "bad sequence number", so the peer took its
// reset as refused while we had closed the channel.)
TEST(SctpReconfig, ARepeatedChunkOfTwoRequestsIsAnsweredAsTheFirstTime)
{
    for (bool outgoingFirst : {true, false}) {
        SCOPED_TRACE(outgoingFirst ? "outgoing reset first" : "incoming reset first");
        OpenPair p;
        uint32 seq = 0;
        ASSERT_NO_FATAL_FAILURE(OpenWithPeersChannel(p, &seq));
        const uint32 outSeq = outgoingFirst ? seq : seq + 1, inSeq = outgoingFirst ? seq + 1 : seq;
        const Bytes outgoing = outgoing_reset(outSeq, p.nextTsnOfA, 3), incoming = incoming_reset(inSeq, 3);
        const Bytes both = chunk(130, 0, outgoingFirst ? outgoing + incoming : incoming + outgoing);
        auto answers = [&] { return reconfig_answers(p.b); };
        const std::map<uint32, uint32> want{{outSeq, 1}, {inSeq, 2}};
        p.To(p.b, both);
        EXPECT_EQ(answers(), want) << "the first time";
        EXPECT_EQ(p.b.OpenChannels(), 1u);
        const size_t sent = p.b.Sent(130).size();
        p.To(p.b, both);
        ASSERT_GT(p.b.Sent(130).size(), sent) << "the repeat went unanswered";
        EXPECT_EQ(answers(), want) << "the repeat";
        EXPECT_EQ(p.b.Counters().streamResets, 1u) << "the repeated reset was performed again";
        p.To(p.b, both);
        EXPECT_EQ(answers(), want) << "the repeat's repeat";
        // A number before the chunk's was never ours to answer again.
        Bytes older;
        put16(older, 14);
        put16(older, 10);
        put32(older, seq - 1);
        put16(older, 3);
        put16(older, 0);
        p.To(p.b, chunk(130, 0, older));
        EXPECT_EQ(answers(), (std::map<uint32, uint32>{{seq - 1, 5}}));
        EXPECT_TRUE(p.b.Alive());
        EXPECT_TRUE(p.b.failures.empty());
    }
}

// The same chunk of two requests when the outgoing reset comes first and
// must wait for DATA the peer sent before it ("in progress"): the incoming
// reset behind it bears the next number and is not "bad sequence number",
// and once the DATA is here the repeat is answered as a first time would
// be, and its repeat alike.
TEST(SctpReconfig, ARequestBehindADeferredResetIsNotOutOfSequence)
{
    OpenPair p;
    uint32 seq = 0;
    ASSERT_NO_FATAL_FAILURE(OpenWithPeersChannel(p, &seq));
    // The last DATA the peer sent on the stream is still on its way.
    const Bytes both = chunk(130, 0, outgoing_reset(seq, p.nextTsnOfA + 1, 3) + incoming_reset(seq + 1, 3));
    p.To(p.b, both);
    EXPECT_EQ(reconfig_answers(p.b), (std::map<uint32, uint32>{{seq, 6}, {seq + 1, 6}})) << "while deferred";
    EXPECT_EQ(p.b.OpenChannels(), 2u);
    p.To(p.b, data_chunk(p.nextTsnOfA + 1, Bytes{1}, 0x03, 3, 53));
    const std::map<uint32, uint32> want{{seq, 1}, {seq + 1, 2}};
    for (const char* when : {"the repeat once the DATA is here", "its repeat"}) {
        p.To(p.b, both);
        EXPECT_EQ(reconfig_answers(p.b), want) << when;
    }
    EXPECT_EQ(p.b.OpenChannels(), 1u);
    EXPECT_EQ(p.b.Counters().streamResets, 1u);
    EXPECT_TRUE(p.b.failures.empty());
}

// Requests a peer may send that close nothing of ours, or ask too much: a
// reset of a stream that never had a channel (ours and past any count), of
// every stream (an empty list), of thirty thousand streams, one whose last
// TSN is far ahead of anything sent, an Add Streams request, and a reset
// bundled behind the DATA it waits for. Each is answered by the RFC 6525
// rules, nothing else closes, and what we keep for the peer stays bounded.
TEST_F(SctpPair, HostileReconfigRequestsAnsweredAndBounded)
{
    b.cut = true;
    uint32 seq = get32(a.Sent(1).back(), 28);   // a's initial TSN
    auto request = [](uint16 type, uint32 n, uint32 lastTsn, const std::vector<uint16>& streams) {
        Bytes v;
        put16(v, type);
        put16(v, uint16(16 + 2 * streams.size()));
        put32(v, n);
        put32(v, 0);
        put32(v, lastTsn);
        for (uint16 s : streams) put16(v, s);
        return chunk(130, 0, v);
    };
    auto answer = [&]() {
        const Bytes p = b.Sent(130).back();
        return std::make_pair(get32(p, 20), get32(p, 24));
    };
    // Streams without a channel: performed, nothing closed, no reset of ours.
    To(b, request(13, seq, nextTsnOfA - 1, {5, 9, 60000}));
    EXPECT_EQ(answer(), std::make_pair(seq, uint32(1)));
    EXPECT_EQ(b.Sent(130).back().size(), 12u + 16);
    EXPECT_EQ(b.OpenChannels(), 1u);
    seq++;
    // Add Streams (outgoing, incoming): denied.
    Bytes add;
    put16(add, 17);
    put16(add, 12);
    put32(add, seq);
    put16(add, 100);
    put16(add, 0);
    To(b, chunk(130, 0, add));
    EXPECT_EQ(answer(), std::make_pair(seq, uint32(2)));
    seq++;
    add = Bytes();
    put16(add, 18);
    put16(add, 12);
    put32(add, seq);
    put16(add, 100);
    put16(add, 0);
    To(b, chunk(130, 0, add));
    EXPECT_EQ(answer(), std::make_pair(seq, uint32(2)));
    seq++;
    EXPECT_EQ(b.OpenChannels(), 1u);
    // A last TSN far ahead: in progress each time asked, nothing kept.
    const uint32 queued = b.QueuedBytes();
    for (int i = 0; i < 200; i++) {
        To(b, request(13, seq, nextTsnOfA + 1000000, {0}));
        ASSERT_EQ(answer(), std::make_pair(seq, uint32(6)));
    }
    EXPECT_EQ(b.OpenChannels(), 1u);
    EXPECT_EQ(b.QueuedBytes(), queued);
    // The DATA it waited for bundled ahead of it: performed.
    To(b, data_chunk(nextTsnOfA, Bytes(4, 1), 0x07, 0) + request(13, seq, nextTsnOfA, {7}));
    EXPECT_EQ(answer(), std::make_pair(seq, uint32(1)));
    ASSERT_EQ(b.received.size(), 1u);
    seq++;
    // Thirty thousand streams, stream 0 many times among them: performed,
    // our reset of stream 0 asked once.
    std::vector<uint16> many;
    for (unsigned i = 0; i < 30000; i++) many.push_back(uint16(i % 7 == 0 ? 0 : 10 + i));
    To(b, request(13, seq, nextTsnOfA, many));
    EXPECT_EQ(answer(), std::make_pair(seq, uint32(1)));
    const Bytes ours = b.Sent(130).back();
    ASSERT_EQ(ours.size(), 12u + 4 + 12 + 20);
    EXPECT_EQ(get16(ours, 44), 0);
    EXPECT_EQ(b.OpenChannels(), 0u);
    EXPECT_EQ(b.SendStream(), -1);
    seq++;
    // Every stream (an empty list) when nothing is open: performed.
    To(b, request(13, seq, nextTsnOfA, {}));
    EXPECT_EQ(answer(), std::make_pair(seq, uint32(1)));
    EXPECT_TRUE(b.Alive());
    EXPECT_TRUE(b.failures.empty());
}
// TSNs of the DATA packets a side sent, in sending order.
std::vector<uint32> data_tsns(const Side& s)
{
    std::vector<uint32> t;
    for (const Bytes& p : s.Sent(0)) t.push_back(get32(p, 16));
    return t;
}

// The peer opens its own channel on b with the given type; b's answer
// (DATA_CHANNEL_ACK) is lost and acknowledged by hand, with the window
// given. Returns the TSN of b's next DATA.
uint32 open_peer_channel(Side& b, const std::function<void(const Bytes&)>& to, uint32 tsnFromA, uint32 nextOfB,
                         uint8 type, uint32 reliability, uint32 rwnd)
{
    Bytes open{3, type, 0, 0};
    put32(open, reliability);
    put32(open, 0);
    b.cut = true;
    to(data_chunk(tsnFromA, open, 0x03, 0, 50));
    to(sack_chunk(nextOfB, {}, -1, rwnd));
    return nextOfB + 1;
}

// A channel the peer opened as reliable: new DATA waits for room in the
// peer's window, and one chunk may always be in flight.
TEST_F(SctpPair, ReliableChannelKeepsToThePeersWindow)
{
    auto to = [this](const Bytes& c) { To(b, c); };
    const uint32 t = open_peer_channel(b, to, nextTsnOfA, nextTsnOfB, 0x00, 0, 2500);
    const uint8 m[1000] = {};
    for (unsigned v = 0; v < 10; v++) b.SendMessage(m, sizeof m, v);
    EXPECT_EQ(data_tsns(b).back(), t + 1) << "two of 1000 bytes fit into 2500";
    // Ordered now, as the peer asked: no U flag, one SSN each.
    const Bytes first = b.Sent(0).at(b.Sent(0).size() - 2);
    EXPECT_EQ(first[13], 0x03);
    EXPECT_EQ(get16(b.Sent(0).back(), 22), get16(first, 22) + 1);
    To(b, sack_chunk(t + 1, {}, -1, 2500));
    EXPECT_EQ(data_tsns(b).back(), t + 3);
    EXPECT_EQ(b.acked, (std::vector<unsigned>{0, 1}));
    // A closed window lets one chunk out at a time.
    To(b, sack_chunk(t + 3, {}, -1, 0));
    EXPECT_EQ(data_tsns(b).back(), t + 4);
    To(b, sack_chunk(t + 4, {}, -1, 0));
    EXPECT_EQ(data_tsns(b).back(), t + 5);
    To(b, sack_chunk(t + 5, {}, -1, 81920));
    EXPECT_EQ(data_tsns(b).back(), t + 9);
    EXPECT_TRUE(b.Sent(192).empty());
}

// Reliable: a chunk reported missing by three SACKs goes again at once; one
// that nobody acknowledges goes again when T3-rtx expires, the timeout
// doubling each time. Nothing is ever skipped.
TEST_F(SctpPair, ReliableChannelRetransmits)
{
    auto to = [this](const Bytes& c) { To(b, c); };
    const uint32 t = open_peer_channel(b, to, nextTsnOfA, nextTsnOfB, 0x00, 0, 81920);
    const uint8 m[100] = {};
    for (unsigned v = 0; v < 5; v++) b.SendMessage(m, sizeof m, v);   // t .. t+4
    ASSERT_EQ(data_tsns(b).back(), t + 4);
    // t missing, more behind it acknowledged in a gap each time.
    const size_t sent = b.Sent(0).size();
    for (int report = 1; report <= 3; report++) {
        To(b, sack_chunk(t - 1, {{2, uint16(2 + report)}}));
        EXPECT_EQ(b.Sent(0).size(), sent + (report == 3 ? 1 : 0)) << "after report " << report;
    }
    EXPECT_EQ(data_tsns(b).back(), t);
    EXPECT_TRUE(b.Sent(192).empty());
    // Nobody answers now: T3-rtx after the RTO (1 s at least), then 2 s,
    // then 4 s.
    std::vector<uint64> resent;
    size_t seen = b.Sent(0).size();
    for (int i = 0; i < 800; i++) {
        clock.Advance(10, {&b});
        if (b.Sent(0).size() > seen) {
            EXPECT_EQ(data_tsns(b).back(), t);
            resent.push_back(clock.now);
            seen = b.Sent(0).size();
        }
    }
    ASSERT_EQ(resent.size(), 3u);
    EXPECT_GE(resent[0], 1000u);
    EXPECT_LE(resent[0], 1100u);
    EXPECT_NEAR(double(resent[1] - resent[0]), 2000, 100);
    EXPECT_NEAR(double(resent[2] - resent[1]), 4000, 100);
    EXPECT_EQ(b.Rto(), 8000u);
    // The peer has it now: everything is acknowledged and released.
    To(b, sack_chunk(t + 4, {}));
    EXPECT_EQ(b.acked, (std::vector<unsigned>{1, 2, 3, 4, 0}));
    EXPECT_EQ(b.SentCopies(), 0u);
    EXPECT_EQ(b.HeldBytes(), 0u);
    EXPECT_TRUE(b.Sent(192).empty());
}

// A peer may drop what it acknowledged in a gap block (a later SACK without
// the block): those chunks are outstanding again, also past the new SACK's
// last block, and T3-rtx sends them with the rest.
TEST_F(SctpPair, ChunksTheGapNoLongerCoversGoAgain)
{
    auto to = [this](const Bytes& c) { To(b, c); };
    const uint32 t = open_peer_channel(b, to, nextTsnOfA, nextTsnOfB, 0x00, 0, 81920);
    const uint8 m[100] = {};
    for (unsigned v = 0; v < 6; v++) b.SendMessage(m, sizeof m, v);   // t .. t+5
    ASSERT_EQ(data_tsns(b).back(), t + 5);
    // t+2, t+3 and then t+5 acknowledged in gaps; the last SACK keeps only
    // t+2: t+3 and t+5, past its last block, were dropped by the peer.
    To(b, sack_chunk(t - 1, {{3, 4}}));
    To(b, sack_chunk(t - 1, {{3, 4}, {6, 6}}));
    To(b, sack_chunk(t - 1, {{3, 3}}));
    const size_t seen = b.Sent(0).size();
    for (int i = 0; i < 120 && b.Sent(0).size() == seen; i++) clock.Advance(10, {&b});
    std::vector<uint32> resent = data_tsns(b);
    resent.erase(resent.begin(), resent.begin() + long(seen));
    EXPECT_EQ(resent, (std::vector<uint32>{t, t + 1, t + 3, t + 4, t + 5}));
}

// Partially reliable: a chunk goes again at most as often as the channel
// allows, then its message is skipped with FORWARD-TSN; an ordered channel
// names the skipped SSN.
TEST_F(SctpPair, PartiallyReliableChannelGivesUpAtItsLimit)
{
    const struct {
        const char* name;
        uint8 type;
        uint32 reliability;
        unsigned sendsOfLost;   // how often the lost chunk goes out in all
    } cases[] = {
        {"two retransmissions, ordered", 0x01, 2, 3},
        {"no retransmission, unordered", 0x81, 0, 1},
        {"0.8 s lifetime, ordered", 0x02, 800, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock k;
        Side x(&k), y(&k);
        StartHandshake(k, x, y);
        ASSERT_TRUE(y.Established());
        const uint32 tagOfY = get32(x.sent.back(), 4);
        const uint32 fromX = get32(x.Sent(0).back(), 16) + 1;
        const uint32 nextOfY = get32(y.Sent(0).back(), 16) + 1;
        auto to = [&](const Bytes& ch) {
            Bytes p = packet(tagOfY, ch);
            y.SctpRecv(p.data(), unsigned(p.size()));
            k.Pump();
        };
        const uint32 t = open_peer_channel(y, to, fromX, nextOfY, c.type, c.reliability, 81920);
        const uint8 m[100] = {};
        y.SendMessage(m, sizeof m, 1);   // t: lost for ever
        y.SendMessage(m, sizeof m, 2);   // t+1: arrives
        const uint16 ssnOfLost = get16(y.Sent(0).at(y.Sent(0).size() - 2), 22);
        for (int i = 0; i < 3; i++) to(sack_chunk(t - 1, {{2, 2}}));
        for (int i = 0; i < 1000 && y.Sent(192).empty(); i++) {
            k.Advance(10, {&y});
            if (i % 50 == 0) to(sack_chunk(t - 1, {{2, 2}}));
        }
        unsigned sends = 0;
        for (uint32 tsn : data_tsns(y)) sends += tsn == t;
        EXPECT_EQ(sends, c.sendsOfLost);
        auto fwd = y.Sent(192);
        ASSERT_FALSE(fwd.empty());
        // Over the skipped chunk only, never over what the peer holds (on
        // an ordered channel the peer could take the held message as
        // skipped; of a message in pieces, the rest may still come).
        const bool ordered = !(c.type & 0x80);
        EXPECT_EQ(get32(fwd.back(), 16), t);
        ASSERT_EQ(get16(fwd.back(), 14), ordered ? 12 : 8);
        if (ordered) {
            EXPECT_EQ(get16(fwd.back(), 22), ssnOfLost);
        }
        EXPECT_EQ(y.acked, std::vector<unsigned>{2});
        EXPECT_EQ(y.Counters().abandoned, 1u);
        to(sack_chunk(t + 1, {}));
        EXPECT_EQ(y.SentCopies(), 0u);
    }
}

// Whatever the peer does with its window, the copies kept for
// retransmission stay bounded: messages beyond are refused and counted.
TEST_F(SctpPair, RetransmissionCopiesBounded)
{
    auto to = [this](const Bytes& c) { To(b, c); };
    open_peer_channel(b, to, nextTsnOfA, nextTsnOfB, 0x00, 0, 0);
    const Bytes m(60000, 1);
    for (unsigned v = 0; v < 40; v++) b.SendMessage(m.data(), unsigned(m.size()), v);
    EXPECT_LE(b.HeldBytes(), SctpRtc::MAX_SEND_BYTES);
    EXPECT_EQ(b.Counters().refusedMessages, 40u - SctpRtc::MAX_SEND_BYTES / 60000);
    EXPECT_LE(b.SentCopies(), SctpRtc::TSN_TABLE_SIZE);
}

// As the responder, an association whose peer opens no channel is reported
// failed after OPEN_WAIT_MS, and ends; one whose peer opens it, never.
TEST(SctpHandshake, ResponderWithoutChannelOpenReportsFailure)
{
    for (bool opens : {false, true}) {
        SCOPED_TRACE(opens ? "the peer opens" : "the peer opens nothing");
        Clock clock;
        Side client(&clock), server(&clock);
        client.dropData = !opens;   // its DATA_CHANNEL_OPEN is lost
        StartHandshake(clock, client, server);
        ASSERT_TRUE(server.Established());
        // Nothing more of it arrives either: a peer that gives its OPEN up
        // ends the association itself.
        client.cut = !opens;
        clock.Advance(SctpRtc::OPEN_WAIT_MS - 200, {&client, &server});
        EXPECT_EQ(server.results, opens ? std::vector<bool>{false} : std::vector<bool>{});
        clock.Advance(400, {&client, &server});
        EXPECT_EQ(server.results, std::vector<bool>{!opens});
        if (!opens) {
            // The failure ends the association: the peer hears ABORT, and its
            // OPEN, sent again and arriving now, opens nothing.
            EXPECT_EQ(server.Sent(6).size(), 1u);
            EXPECT_FALSE(server.Established());
            client.dropData = false;
            const Bytes open = client.Sent(0).front();
            server.SctpRecv(open.data(), unsigned(open.size()));
        }
        const size_t sent = server.sent.size();
        clock.Advance(20000, {&client, &server});
        EXPECT_EQ(server.results.size(), 1u);
        if (!opens) {
            EXPECT_EQ(server.sent.size(), sent);
            EXPECT_TRUE(server.received.empty());
        }
    }
}

// The peer's DATA_CHANNEL_OPEN is lost again and again for the first
// 12 s: the peer sends it again on its backed-off T3-rtx timer, the next
// time well after 10 s (3, 9, then 21 s after the first). The responder
// waits for it as long as a peer keeps resending: the channel opens, and
// no failure is reported on either side.
TEST(SctpHandshake, ResponderWaitsForAnOpenResentOnThePeersTimer)
{
    Clock clock;
    Side client(&clock), server(&clock);
    client.loseType = 0;   // DATA: the OPEN is the client's only DATA
    client.loseUntil = 12000;
    StartHandshake(clock, client, server);
    ASSERT_TRUE(server.Established());
    for (int i = 0; i < 1200 && server.results.empty(); i++) clock.Advance(100, {&client, &server});
    EXPECT_EQ(server.results, std::vector<bool>{false}) << "given up after " << clock.now << " ms";
    EXPECT_GE(client.Sent(0).size(), 3u) << "the OPEN was not sent again";
    clock.Advance(1000, {&client, &server});
    EXPECT_EQ(client.results, std::vector<bool>{false});
    EXPECT_TRUE(server.Established());
    EXPECT_TRUE(server.failures.empty() && client.failures.empty());
}

TEST_F(SctpPair, SecondInitRestartsWithNewCookie)
{
    Bytes cookie1 = b.Sent(2).back();
    // a restarts: a fresh INIT (tag 0) from a new association of ours.
    Side c(&clock);
    c.peer = &b;
    c.DoSctpHandshake(false, 5000, 5000);
    clock.Pump();
    c.peer = nullptr;
    EXPECT_EQ(b.Sent(2).size(), 2u);
    Bytes cookie2 = b.Sent(2).back();
    EXPECT_NE(Bytes(cookie1.begin() + 36, cookie1.begin() + 36 + 228),
              Bytes(cookie2.begin() + 36, cookie2.begin() + 36 + 228));
}

// An INIT-ACK that comes again once the association is up (the answer to
// an INIT that went again while the first answer was on its way late) is
// discarded: the messages that came already are not taken for new ones,
// the ones after them still arrive, and no second COOKIE-ECHO goes.
TEST_F(SctpPair, LateInitAckOnAnEstablishedAssociationIsDiscarded)
{
    const Bytes initAck = b.Sent(2).back();
    const uint8 m1[3] = {1, 2, 3};
    b.SendMessage(m1, 3, 1);
    clock.Advance(SctpRtc::SACK_DELAY_MS, {&a, &b});
    ASSERT_EQ(a.received, std::vector<Bytes>{Bytes(m1, m1 + 3)});
    ToRaw(a, initAck);
    EXPECT_EQ(a.Sent(10).size(), 1u) << "one COOKIE-ECHO, the set-up's";
    const uint8 m2[3] = {4, 5, 6};
    b.SendMessage(m2, 3, 2);
    a.SendMessage(m2, 3, 3);
    clock.Advance(SctpRtc::SACK_DELAY_MS, {&a, &b});
    EXPECT_EQ(a.received, (std::vector<Bytes>{Bytes(m1, m1 + 3), Bytes(m2, m2 + 3)}));
    EXPECT_EQ(b.received, std::vector<Bytes>{Bytes(m2, m2 + 3)});
    EXPECT_EQ(b.acked, (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(a.acked, std::vector<unsigned>{3});
    EXPECT_EQ(a.Counters().duplicateData, 0u);
}

// Times (ms, from the first INIT) at which INITs go to a silent peer, and
// the set-up fails: RFC 4960's T1-init from RTO.Initial (3 s), doubled on
// each expiry up to RTO.Max (60 s), through Max.Init.Retransmits (8).
const std::vector<uint64> INIT_TIMES = {0, 3000, 9000, 21000, 45000, 93000, 153000, 213000, 273000};
constexpr uint64 SET_UP_FAILS_AT = 333000;

// A peer that never answers: our INITs back off as RFC 4960 has them, the
// failure is reported once, when the last timer expires, and it is final:
// an INIT that comes later is not answered.
TEST(SctpHandshake, InitsBackOffAndTheFailureIsFinal)
{
    for (bool server : {true, false}) {
        SCOPED_TRACE(server ? "server (starts after its wait)" : "client");
        Clock clock;
        Side s(&clock);
        s.DoSctpHandshake(server, 5000, 5000);
        clock.Advance(server ? 990 : 0, {&s});
        EXPECT_EQ(s.Sent(1).size(), server ? 0u : 1u);
        const uint64 first = server ? 1000 : 0;
        clock.Advance(unsigned(first + SET_UP_FAILS_AT - 20 - clock.now), {&s});
        EXPECT_TRUE(s.results.empty()) << "gave up before the peer's INITs could come";
        clock.Advance(40, {&s});
        EXPECT_EQ(s.results, std::vector<bool>{true});
        std::vector<uint64> times;
        for (size_t i = 0; i < s.sent.size(); i++) {
            ASSERT_EQ(s.sent[i][12], 1) << "only INITs";
            EXPECT_EQ(s.sent[i].size(), 52u);
            EXPECT_EQ(get32(s.sent[i], 4), 0u);
            times.push_back(s.sentAt[i] - first);
        }
        EXPECT_EQ(times, INIT_TIMES);
        // The peer starts now: nothing answers it.
        Side late(&clock);
        late.peer = &s;
        s.peer = &late;
        const size_t sent = s.sent.size();
        late.DoSctpHandshake(false, 5000, 5000);
        clock.Advance(60000, {&s, &late});
        EXPECT_EQ(s.sent.size(), sent);
        EXPECT_FALSE(s.Established());
        EXPECT_EQ(s.results, std::vector<bool>{true});
    }
}

// The peer starts the association itself and ignores our INIT (a WebRTC
// peer whose role makes it the SCTP client does), and its own first INITs
// are lost: it repeats its INIT on RFC 4960's schedule, and we answer it
// whenever it comes before our own set-up gives up, in either role, also
// its last one. The channel opens on both sides, no failure is reported,
// and messages go both ways.
TEST(SctpHandshake, PeerThatIgnoresOurInitIsAnsweredWhenItsInitComes)
{
    const struct {
        const char* name;
        bool weServer;          // we wait a second before we send INIT
        uint64 peerLostUntil;   // the peer's INITs sent before this are lost
        uint64 answeredAt;      // when its INIT gets through
    } rows[] = {
        {"client, the peer's fourth INIT arrives", false, 20000, 21000},
        {"server, the peer's fourth INIT arrives", true, 20000, 21000},
        {"client, the peer's ninth INIT arrives", false, 270000, 273000},
        {"server, the peer's ninth INIT arrives", true, 270000, 273000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Clock clock;
        Side us(&clock), peer(&clock);
        us.peer = &peer;
        peer.peer = &us;
        us.loseType = 1;   // the peer ignores our INITs
        peer.loseType = 1;
        peer.loseUntil = row.peerLostUntil;
        peer.DoSctpHandshake(false, 5000, 5000);
        us.DoSctpHandshake(row.weServer, 5000, 5000);
        clock.Pump();
        clock.Advance(unsigned(row.answeredAt - 100), {&us, &peer});
        EXPECT_TRUE(us.results.empty()) << "gave up before the peer's INIT came";
        EXPECT_FALSE(us.Established());
        clock.Advance(1000, {&us, &peer});
        EXPECT_EQ(us.results, std::vector<bool>{false});
        EXPECT_EQ(peer.results, std::vector<bool>{false});
        const uint8 m[3] = {7, 8, 9};
        us.SendMessage(m, 3, 1);
        peer.SendMessage(m, 3, 2);
        clock.Advance(SctpRtc::SACK_DELAY_MS, {&us, &peer});
        EXPECT_EQ(peer.received, std::vector<Bytes>{Bytes(m, m + 3)});
        EXPECT_EQ(us.received, std::vector<Bytes>{Bytes(m, m + 3)});
        EXPECT_EQ(us.acked, std::vector<unsigned>{1});
        // Long after: still one result, and no failure.
        clock.Advance(400000, {&us, &peer});
        EXPECT_EQ(us.results, std::vector<bool>{false});
        EXPECT_TRUE(us.failures.empty());
        EXPECT_TRUE(us.Established());
    }
}

// Our INIT-ACK is out and the peer's COOKIE-ECHO is lost, again and again:
// the peer repeats it on its own timer, and we wait for it as long as the
// peer may send it. When it never comes the failure is final: a COOKIE-ECHO
// after it gets no COOKIE-ACK, and nothing is established.
TEST(SctpHandshake, ResponderWaitsForTheCookieAsLongAsThePeerRepeatsIt)
{
    for (uint64 lostUntil : {200000ull, ~0ull}) {
        const bool arrives = lostUntil != ~0ull;
        SCOPED_TRACE(arrives ? "its COOKIE-ECHO of 213 s arrives" : "no COOKIE-ECHO arrives");
        Clock clock;
        Side us(&clock), peer(&clock);
        us.peer = &peer;
        peer.peer = &us;
        peer.loseType = 10;
        peer.loseUntil = lostUntil;
        peer.DoSctpHandshake(false, 5000, 5000);
        us.DoSctpHandshake(true, 5000, 5000);
        clock.Pump();
        ASSERT_EQ(us.Sent(2).size(), 1u) << "INIT-ACK";
        clock.Advance(SET_UP_FAILS_AT - 100, {&us, &peer});
        EXPECT_EQ(us.Established(), arrives);
        EXPECT_EQ(us.results, arrives ? std::vector<bool>{false} : std::vector<bool>{});
        clock.Advance(200, {&us, &peer});
        EXPECT_EQ(us.results, std::vector<bool>{!arrives});
        if (arrives) continue;
        // The peer's COOKIE-ECHO arrives after all, too late.
        const size_t sent = us.sent.size();
        peer.loseType = -1;
        std::vector<Bytes> echoes = peer.Sent(10);
        ASSERT_FALSE(echoes.empty());
        us.SctpRecv(echoes.back().data(), unsigned(echoes.back().size()));
        clock.Pump();
        EXPECT_EQ(us.sent.size(), sent);
        EXPECT_FALSE(us.Established());
        EXPECT_EQ(us.results, std::vector<bool>{true});
    }
}

// One lost datagram anywhere in the set-up, in either direction (INIT,
// INIT-ACK, COOKIE-ECHO, COOKIE-ACK, the channel's OPEN, the ACK with the
// OPEN's SACK in front of it, and the ACK's SACK): the channel opens on
// both sides all the same, within the first retransmission timeout, and
// carries a message each way.
TEST(SctpHandshake, EverySetUpPacketSurvivesOneLoss)
{
    for (bool fromClient : {true, false}) {
        for (unsigned nth = 1; nth <= (fromClient ? 4u : 3u); nth++) {
            SCOPED_TRACE(std::string(fromClient ? "client" : "server") + "'s packet " + std::to_string(nth) + " lost");
            Clock clock;
            Side client(&clock), server(&clock);
            (fromClient ? client : server).dropNth = nth;
            StartHandshake(clock, client, server);
            for (int i = 0; i < 600 && (client.results.empty() || server.results.empty()); i++)
                clock.Advance(10, {&client, &server});
            EXPECT_EQ(client.results, std::vector<bool>{false});
            EXPECT_EQ(server.results, std::vector<bool>{false});
            const uint8 m[3] = {7, 8, 9};
            client.SendMessage(m, 3, 1);
            server.SendMessage(m, 3, 2);
            clock.Pump();
            EXPECT_EQ(server.received, std::vector<Bytes>{Bytes(m, m + 3)});
            EXPECT_EQ(client.received, std::vector<Bytes>{Bytes(m, m + 3)});
            EXPECT_TRUE(client.failures.empty() && server.failures.empty());
        }
    }
}

// The peer's INIT may come before DTLS tells us it is connected (the DTLS
// server finishes its handshake first and starts at once): whichever role
// we then start in, the association is the one the peer began, and the
// channel opens on both sides.
TEST(SctpHandshake, PeersInitBeforeOurStart)
{
    for (bool weServer : {false, true}) {
        SCOPED_TRACE(weServer ? "we start as server" : "we start as client");
        Clock clock;
        Side us(&clock), peer(&clock);
        us.peer = &peer;
        peer.peer = &us;
        peer.DoSctpHandshake(false, 5000, 5000);
        // Its INIT reaches us and is answered; our INIT-ACK is on its way
        // when we start.
        ASSERT_EQ(clock.inFlight.size(), 1u);
        Bytes init = clock.inFlight.front().second;
        clock.inFlight.clear();
        us.SctpRecv(init.data(), unsigned(init.size()));
        us.DoSctpHandshake(weServer, 5000, 5000);
        clock.Pump();
        for (int i = 0; i < 300 && (us.results.empty() || peer.results.empty()); i++)
            clock.Advance(10, {&us, &peer});
        EXPECT_EQ(us.results, std::vector<bool>{false});
        EXPECT_EQ(peer.results, std::vector<bool>{false});
        EXPECT_EQ(us.Counters().droppedPackets, 0u);
        EXPECT_EQ(peer.Counters().droppedPackets, 0u);
    }
}

// The DTLS server hears no INIT within its wait and starts the association
// itself while the client's INIT is still on its way (a slow path, or a
// loaded machine whose loop runs the server's timer before the packet that
// came meanwhile): the two INITs cross, and each end answers the other's.
// The association comes up all the same, with one channel, opened by the
// DTLS client, and messages go both ways.
TEST(SctpHandshake, InitsThatCrossSetUpOneAssociation)
{
    const struct {
        const char* name;
        unsigned delayMs;   // each way
    } rows[] = {
        {"the INITs cross", 1500},
        {"the INITs cross and go again before their answers come", 3500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Clock clock;
        clock.delayMs = row.delayMs;
        Side client(&clock), server(&clock);
        StartHandshake(clock, client, server);
        for (int i = 0; i < 3000 && (client.results.empty() || server.results.empty()); i++)
            clock.Advance(10, {&client, &server});
        ASSERT_FALSE(server.Sent(1).empty()) << "the server started too";
        EXPECT_EQ(client.results, std::vector<bool>{false});
        EXPECT_EQ(server.results, std::vector<bool>{false});
        ASSERT_FALSE(client.Sent(0).empty());
        const Bytes open = client.Sent(0).front();
        EXPECT_EQ(open[28], 3) << "the client's DATA_CHANNEL_OPEN";
        for (const Bytes& d : server.Sent(0)) EXPECT_NE(d[28], 3) << "the server opens none";
        const uint8 m[3] = {7, 8, 9};
        client.SendMessage(m, 3, 1);
        server.SendMessage(m, 3, 2);
        clock.Advance(4 * row.delayMs + 1000, {&client, &server});
        EXPECT_EQ(server.received, std::vector<Bytes>{Bytes(m, m + 3)});
        EXPECT_EQ(client.received, std::vector<Bytes>{Bytes(m, m + 3)});
        EXPECT_TRUE(client.failures.empty() && server.failures.empty());
        EXPECT_EQ(client.Counters().droppedPackets + server.Counters().droppedPackets, 0u);
    }
}

// Our own channel takes a stream of our DTLS role's parity (the client
// even, the server odd, RFC 8832 6), also when the server starts the
// association itself; a peer opening its own channel at the same time on
// the other parity gets its ACK there, and our messages follow its channel.
TEST(SctpHandshake, OwnChannelStreamFollowsTheDtlsRole)
{
    for (bool dtlsServer : {false, true}) {
        SCOPED_TRACE(dtlsServer ? "DTLS server (starts after its wait)" : "DTLS client");
        Clock clock;
        Side s(&clock);
        s.DoSctpHandshake(dtlsServer, 5000, 5000);
        clock.Advance(dtlsServer ? 1000 : 0, {&s});
        const Bytes init = s.Sent(1).back();
        // The peer answers as the SCTP server would.
        Bytes ack = init_fields(0x5eed, 1000);
        put16(ack, 7);
        put16(ack, 8);
        put32(ack, 0xc0ffee);
        Bytes p = packet(get32(init, 16), chunk(2, 0, ack));
        s.SctpRecv(p.data(), unsigned(p.size()));
        p = packet(get32(init, 16), chunk(11, 0, {}));
        s.SctpRecv(p.data(), unsigned(p.size()));
        ASSERT_TRUE(s.Established());
        const Bytes open = s.Sent(0).back();
        EXPECT_EQ(open[28], 3) << "DATA_CHANNEL_OPEN";
        const uint16 ours = get16(open, 20);
        EXPECT_EQ(ours, dtlsServer ? 1 : 0);
        // The peer's own OPEN, on the other parity.
        const uint16 theirs = ours ^ 1;
        Bytes peerOpen{3, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        p = packet(get32(init, 16), data_chunk(1000, peerOpen, 0x03, theirs, 50));
        s.SctpRecv(p.data(), unsigned(p.size()));
        const Bytes dcepAck = s.Sent(0).back();
        EXPECT_EQ(dcepAck[28], 2) << "DATA_CHANNEL_ACK";
        EXPECT_EQ(get16(dcepAck, 20), theirs);
        EXPECT_EQ(get16(dcepAck, 22), 0) << "first SSN of its stream";
        const uint8 m[2] = {1, 2};
        s.SendMessage(m, 2, 1);
        EXPECT_EQ(get16(s.Sent(0).back(), 20), theirs);
    }
}

// A peer that starts the association itself as soon as DTLS is up, as DTLS
// client, and opens no channel of its own (a browser answering our offer):
// the offering side opens the channel although it only answered the INIT,
// on the DTLS server's odd stream, also when the COOKIE-ECHO came before DTLS
// told us our role; a side that did not offer waits for the peer's OPEN.
TEST(SctpHandshake, OfferingResponderOpensTheChannel)
{
    for (bool opener : {true, false})
        for (bool cookieFirst : {false, true}) {
            SCOPED_TRACE(std::string(opener ? "we offered" : "the peer offered") +
                         (cookieFirst ? ", its COOKIE-ECHO before our start" : ""));
            Clock clock;
            Side s(&clock);
            Bytes p = packet(0, chunk(1, 0, init_fields(0x5eed, 1000)));
            if (!cookieFirst) s.DoSctpHandshake(true, 5000, 5000, opener);
            s.SctpRecv(p.data(), unsigned(p.size()));
            ASSERT_EQ(s.Sent(2).size(), 1u);
            const Bytes initAck = s.Sent(2).back();
            const uint32 ourTag = get32(initAck, 16);
            p = packet(ourTag, chunk(10, 0, Bytes(initAck.begin() + 36, initAck.begin() + 36 + 228)));
            s.SctpRecv(p.data(), unsigned(p.size()));
            ASSERT_TRUE(s.Established());
            if (cookieFirst) s.DoSctpHandshake(true, 5000, 5000, opener);
            if (!opener) {
                EXPECT_TRUE(s.Sent(0).empty()) << "the peer's channel is awaited";
                continue;
            }
            ASSERT_EQ(s.Sent(0).size(), 1u);
            const Bytes open = s.Sent(0).back();
            EXPECT_EQ(open[28], 3) << "DATA_CHANNEL_OPEN";
            EXPECT_EQ(get16(open, 20), 1) << "the DTLS server's stream";
            // The peer's ACK opens the channel, and nothing ends it later.
            p = packet(ourTag, data_chunk(1000, Bytes{2}, 0x03, 1, 50));
            s.SctpRecv(p.data(), unsigned(p.size()));
            EXPECT_EQ(s.results, std::vector<bool>{false});
            clock.Advance(SctpRtc::OPEN_WAIT_MS + 1000, {&s});
            EXPECT_EQ(s.results, std::vector<bool>{false});
            EXPECT_TRUE(s.Established());
        }
}

// x and y established on one clock (y the client), and on y a reliable,
// ordered channel that x opened; x's own channel goes unordered and
// unreliable (never retransmitted), so only y sends on the reliable one.
void EstablishWithReliableChannel(Clock& k, Side& x, Side& y)
{
    StartHandshake(k, x, y);
    ASSERT_TRUE(y.Established());
    const uint32 tagOfY = get32(x.sent.back(), 4);
    const uint32 fromX = get32(x.Sent(0).back(), 16) + 1;
    Bytes open{3, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes p = packet(tagOfY, data_chunk(fromX, open, 0x03, 4, 50));
    y.SctpRecv(p.data(), unsigned(p.size()));
    k.Pump();
}

// A peer that stops acknowledging is given up after Association.Max.Retrans
// timeouts in a row (RFC 4960 8.1), whether it is silent altogether or still
// answers heartbeats: the user hears it once, an ABORT goes out, nothing
// more is sent, and the association stays closed. A silent peer goes after
// 21 unanswered heartbeats, before that many timeouts; one that answers
// them has its round trip timed by them and so never waits minutes between
// timeouts, but is still given up only after the eleventh.
TEST_F(SctpPair, PeerThatStopsAcknowledgingIsReported)
{
    struct Row {
        const char* name;
        bool silent;   // nothing of a reaches b; else only b's DATA is lost
    } rows[] = {{"the peer falls silent", true}, {"the peer answers heartbeats but never gets DATA", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Clock k;
        Side x(&k), y(&k);
        // y retransmits on the reliable channel until it gives up.
        ASSERT_NO_FATAL_FAILURE(EstablishWithReliableChannel(k, x, y));
        if (row.silent) x.cut = true;
        else y.dropData = true;
        const uint8 m[100] = {};
        for (unsigned v = 0; v < 5; v++) y.SendMessage(m, sizeof m, v);
        const uint32 firstTsn = get32(y.Sent(0).back(), 16) - 4;
        auto sendings = [&] {
            unsigned n = 0;
            for (const Bytes& p : y.Sent(0)) n += get32(p, 16) == firstTsn;
            return n;
        };
        const size_t abortsBefore = y.Sent(6).size();
        const uint64 start = k.now;
        for (int i = 0; i < 1000 && y.failures.empty(); i++) k.Advance(1000, {&x, &y});
        ASSERT_EQ(y.failures.size(), 1u);
        if (row.silent) {
            EXPECT_GE(k.now - start, 21u * 6000) << "given up before 21 heartbeats went unanswered";
        } else {
            // The first sending and one after each of the ten timeouts before
            // the last; with timed heartbeats no timeout waits a minute.
            EXPECT_EQ(sendings(), SctpRtc::MAX_RETRANS + 1);
            EXPECT_LT(k.now - start, 200000u) << "the timeout stayed backed off despite answered heartbeats";
        }
        EXPECT_FALSE(y.Alive());
        EXPECT_FALSE(y.Established());
        EXPECT_EQ(y.Sent(6).size(), abortsBefore + 1);
        EXPECT_EQ(y.SentCopies(), 0u);
        EXPECT_EQ(std::count(y.results.begin(), y.results.end(), true), 0) << "the channel had opened";
        const size_t sent = y.sent.size();
        y.SendMessage(m, sizeof m, 9);
        k.Advance(60000, {&x, &y});
        EXPECT_EQ(y.sent.size(), sent);
        EXPECT_EQ(y.failures.size(), 1u);
    }
}

// On a reliable channel one chunk is lost again and again: its first
// sending, its fast retransmission, then its retransmissions on T3-rtx.
// Everything still arrives, in order, and every message is acknowledged.
TEST(SctpReliable, ChunkLostRepeatedlyStillArrivesInOrder)
{
    const struct {
        const char* name;
        unsigned losses;
        unsigned lostIndex;   // which of the 40 messages
    } rows[] = {
        {"lost once, early", 1, 2},   {"lost twice, early", 2, 2},   {"lost three times, early", 3, 2},
        {"lost twice, the last", 2, 39}, {"lost three times, the middle", 3, 20}, {"lost five times", 5, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Clock k;
        Side x(&k), y(&k);
        ASSERT_NO_FATAL_FAILURE(EstablishWithReliableChannel(k, x, y));
        const uint32 first = get32(y.Sent(0).back(), 16) + 1;
        y.loseTsn = first + row.lostIndex;
        y.loseTimes = row.losses;
        std::vector<Bytes> want;
        for (unsigned v = 0; v < 40; v++) {
            Bytes m{uint8(v), uint8(v * 7), 3};
            want.push_back(m);
            y.SendMessage(m.data(), unsigned(m.size()), v);
            k.Advance(20, {&x, &y});
        }
        for (int i = 0; i < 3000 && (x.received.size() < want.size() || y.acked.size() < want.size()); i++)
            k.Advance(100, {&x, &y});
        EXPECT_EQ(y.loseTimes, 0u);
        EXPECT_EQ(x.received, want);
        EXPECT_EQ(y.acked.size(), want.size());
        EXPECT_EQ(y.SentCopies(), 0u);
        EXPECT_TRUE(y.failures.empty());
    }
}

// A reliable channel whose messages are all queued at once, towards a peer
// whose socket buffer holds only a few packets: what overflows it is lost,
// as a burst the size of the peer's window is. The sender must pace itself
// by what is acknowledged, also after a timeout, or each retransmission
// burst loses most of itself again while the timeout doubles, and ordered
// delivery waits behind the first hole for minutes.
TEST(SctpReliable, BurstIntoSmallBufferArrivesInOrder)
{
    const struct {
        unsigned size;      // bytes of each message
        unsigned count;     // messages, all sent in one go
        unsigned buffer;    // packets the peer's buffer holds
    } rows[] = {
        {100, 300, 8}, {100, 300, 32}, {1200, 300, 8}, {1200, 300, 32}, {5000, 40, 8}, {5000, 40, 32},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " B messages, buffer of " + std::to_string(row.buffer));
        Clock k;
        Side x(&k), y(&k);
        ASSERT_NO_FATAL_FAILURE(EstablishWithReliableChannel(k, x, y));
        y.bufferPackets = row.buffer;
        std::vector<Bytes> want;
        for (unsigned v = 0; v < row.count; v++) {
            Bytes m(row.size, uint8(v * 7));
            m[0] = uint8(v);
            m[1] = uint8(v >> 8);
            want.push_back(m);
            y.SendMessage(m.data(), unsigned(m.size()), v);
        }
        // A deadline only: 120 s of the association's time.
        for (int i = 0; i < 1200 && (x.received.size() < want.size() || y.acked.size() < want.size()); i++)
            k.Advance(100, {&x, &y});
        EXPECT_EQ(x.received.size(), want.size());
        EXPECT_TRUE(x.received == want);
        EXPECT_EQ(y.acked.size(), want.size());
        EXPECT_EQ(y.SentCopies(), 0u);
        EXPECT_TRUE(y.failures.empty());
    }
}

// The tail of a transfer over a lossy path: everything outstanding has been
// sent more than once, so no DATA times the path (Karn) and each lost
// retransmission doubled the timeout, to a minute and more between tries.
// An answered HEARTBEAT is a round trip of its own (RFC 4960 8.3) and brings
// the timeout back; an answer that does not carry our last heartbeat's info
// times nothing.
TEST_F(SctpPair, AnsweredHeartbeatEndsTheBackOff)
{
    const struct {
        const char* name;
        bool altered;   // a's answers do not echo b's heartbeat info
    } rows[] = {{"answers echo the heartbeat", false}, {"answers carry another info", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Clock k;
        Side x(&k), y(&k);
        ASSERT_NO_FATAL_FAILURE(EstablishWithReliableChannel(k, x, y));
        // x hears y's heartbeats and answers them, but none of y's DATA.
        y.dropData = true;
        x.alterHeartbeatAcks = row.altered;
        const uint8 m[100] = {};
        y.SendMessage(m, sizeof m, 1);
        const uint32 tsn = get32(y.Sent(0).back(), 16);
        std::vector<uint64> sendings;
        size_t seen = y.Sent(0).size();
        for (int i = 0; i < 4500 && y.failures.empty(); i++) {
            k.Advance(10, {&y});
            if (y.Sent(0).size() > seen) {
                EXPECT_EQ(get32(y.Sent(0).back(), 16), tsn);
                sendings.push_back(k.now);
                seen = y.Sent(0).size();
            }
        }
        ASSERT_GE(sendings.size(), 4u);
        uint64 longest = 0;
        for (size_t i = 1; i < sendings.size(); i++) longest = std::max(longest, sendings[i] - sendings[i - 1]);
        ASSERT_FALSE(y.Sent(4).empty()) << "no heartbeat went out";
        if (row.altered) {
            EXPECT_GE(longest, 16000u) << "an answer to no heartbeat of ours ended the back-off";
        } else {
            // A heartbeat goes 6.3 s after the peer was last heard.
            EXPECT_LE(longest, 7000u) << "the timeout kept doubling although heartbeats were answered";
        }
    }
}

// A chunk lost again after the timeout sent it once more is reported
// missing by the SACKs of what follows it, as it was the first time: it goes
// again on the third report, not only on a timeout that has doubled.
TEST(SctpReliable, ChunkLostAfterTimeoutIsFastRetransmittedAgain)
{
    const struct {
        const char* name;
        unsigned lostIndex;   // which of the first 10 messages
        unsigned losses;      // sendings of it lost, the last one by T3-rtx
    } rows[] = {
        {"lost first, on fast retransmission and on the timeout", 2, 3},
        {"the last of a burst, lost first and on the timeout", 9, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Clock k;
        Side x(&k), y(&k);
        ASSERT_NO_FATAL_FAILURE(EstablishWithReliableChannel(k, x, y));
        const uint32 first = get32(y.Sent(0).back(), 16) + 1;
        const uint32 lost = first + row.lostIndex;
        y.loseTsn = lost;
        y.loseTimes = row.losses;
        auto sendings = [&] {
            unsigned n = 0;
            for (const Bytes& p : y.Sent(0)) n += get32(p, 16) == lost;
            return n;
        };
        std::vector<Bytes> want;
        auto send = [&](unsigned v) {
            Bytes msg{uint8(v), uint8(v * 7), 5};
            want.push_back(msg);
            y.SendMessage(msg.data(), unsigned(msg.size()), v);
            k.Advance(20, {&x, &y});
        };
        for (unsigned v = 0; v < 10; v++) send(v);
        for (int i = 0; i < 1000 && sendings() < row.losses; i++) k.Advance(10, {&x, &y});
        ASSERT_EQ(sendings(), row.losses);
        ASSERT_EQ(y.loseTimes, 0u);
        // Three more messages, three SACKs that report the chunk missing:
        // well inside the second timeout (2 s at least).
        for (unsigned v = 10; v < 13; v++) send(v);
        k.Advance(100, {&x, &y});
        EXPECT_EQ(sendings(), row.losses + 1);
        for (int i = 0; i < 200 && x.received.size() < want.size(); i++) k.Advance(100, {&x, &y});
        EXPECT_EQ(x.received, want);
        EXPECT_EQ(y.acked.size(), want.size());
        EXPECT_TRUE(y.failures.empty());
    }
}

TEST(SctpHandshake, CookieOfAnotherLengthIgnored)
{
    Clock clock;
    Side s(&clock);
    s.DoSctpHandshake(true, 5000, 5000);
    Bytes init;
    put32(init, 0x12345678);
    put32(init, 81920);
    put16(init, 10);
    put16(init, 10);
    put32(init, 500);
    {
        Bytes p = packet(0, chunk(1, 0, init));
        s.SctpRecv(p.data(), unsigned(p.size()));
    }
    auto acks = s.Sent(2);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].size(), 264u);   // no FORWARD-TSN offered: no extensions
    const uint32 tag = get32(acks[0], 16);
    Bytes echo = chunk(10, 0, Bytes(100, 0));
    Bytes p = packet(tag, echo);
    s.SctpRecv(p.data(), unsigned(p.size()));
    EXPECT_TRUE(s.Sent(11).empty());
    EXPECT_FALSE(s.Established());
    Bytes good(acks[0].begin() + 36, acks[0].begin() + 36 + 228);
    p = packet(tag, chunk(10, 0, good));
    s.SctpRecv(p.data(), unsigned(p.size()));
    EXPECT_EQ(s.Sent(11).size(), 1u);
    EXPECT_TRUE(s.Established());
}

// Our own channel's kind (unordered, never retransmitted) bursting a whole
// screen's worth at once, from either end of the association (and a peer's
// channel with a lifetime instead), towards a peer whose socket holds only a
// few packets, over a path that loses some, or that loses the burst's last
// chunk, which nothing after it reports missing (and then the FORWARD-TSN
// that skips it). Such DATA keeps to the congestion window and the peer's
// window like any other: the peer never has to drop DATA for want of room;
// every message either arrives and is acknowledged or is given up and
// skipped with FORWARD-TSN (a lost tail by T3-rtx); nothing stays
// outstanding, and a message after the burst still arrives.
TEST(SctpSkip, BurstKeepsToTheWindowsAndNeverStalls)
{
    enum Loss { NONE, EVERY_TENTH, TAIL, TAIL_AND_FORWARD_TSN };
    enum Channel { OWN_CLIENT_SENDS, ANSWERED_SERVER_SENDS, TIMED_SERVER_SENDS };
    const struct {
        unsigned size;    // bytes of each message
        unsigned count;   // messages, all sent in one go (about 200 KB)
    } sizes[] = {{100, 2000}, {1200, 170}, {5000, 40}};
    const unsigned buffers[] = {0, 8, 32};   // packets the peer's socket holds (0: any)
    const Loss losses[] = {NONE, EVERY_TENTH, TAIL, TAIL_AND_FORWARD_TSN};
    const char* lossNames[] = {"none", "every tenth", "the tail", "the tail and its FORWARD-TSN"};
    const char* channelNames[] = {"own channel, the client sends", "the client's channel, the server sends",
                                  "the client's channel with a 0.3 s lifetime, the server sends"};
    for (Channel channel : {OWN_CLIENT_SENDS, ANSWERED_SERVER_SENDS, TIMED_SERVER_SENDS})
        for (const auto& size : sizes)
            for (unsigned buffer : buffers)
                for (Loss loss : losses) {
                    SCOPED_TRACE(std::string(channelNames[channel]) + ": " + std::to_string(size.count) + " x " +
                                 std::to_string(size.size) + " B, buffer " + std::to_string(buffer) + ", loss " +
                                 lossNames[loss]);
                    Clock k;
                    Side client(&k), server(&k);
                    StartHandshake(k, client, server);
                    ASSERT_TRUE(client.results == std::vector<bool>{false});
                    ASSERT_TRUE(server.results == std::vector<bool>{false});
                    Side& y = channel == OWN_CLIENT_SENDS ? client : server;
                    Side& x = channel == OWN_CLIENT_SENDS ? server : client;
                    if (channel == TIMED_SERVER_SENDS) {
                        // The client opens a second channel: unordered, 300 ms.
                        const uint32 tagOfY = get32(x.sent.back(), 4);
                        const uint32 fromX = get32(x.Sent(0).back(), 16) + 1;
                        Bytes open{3, 0x82, 0, 0, 0, 0, 0x01, 0x2c, 0, 0, 0, 0};
                        Bytes p = packet(tagOfY, data_chunk(fromX, open, 0x03, 4, 50));
                        y.SctpRecv(p.data(), unsigned(p.size()));
                        k.Pump();
                    }
                    const uint32 first = get32(y.Sent(0).back(), 16) + 1;
                    const uint32 pieces = size.count * ((size.size + SctpRtc::MAX_PIECE - 1) / SctpRtc::MAX_PIECE);
                    y.bufferPackets = buffer;
                    if (loss == EVERY_TENTH) y.loseEvery = 10;
                    if (loss == TAIL || loss == TAIL_AND_FORWARD_TSN) {
                        y.loseTsn = first + pieces - 1;
                        y.loseTimes = 1;
                    }
                    if (loss == TAIL_AND_FORWARD_TSN) y.loseForwardTsns = 1;
                    for (unsigned v = 0; v < size.count; v++) {
                        Bytes m(size.size, uint8(v * 7));
                        m[0] = uint8(v);
                        m[1] = uint8(v >> 8);
                        y.SendMessage(m.data(), unsigned(m.size()), v);
                    }
                    // A deadline only: 120 s of the association's time.
                    for (int i = 0; i < 1200 && (y.OutstandingMessages() || y.SentCopies()); i++)
                        k.Advance(100, {&x, &y});
                    EXPECT_EQ(y.windowExceeded, 0u);
                    EXPECT_EQ(x.Counters().droppedData, 0u);
                    EXPECT_EQ(y.OutstandingMessages(), 0u);
                    EXPECT_EQ(y.SentCopies(), 0u);
                    // A timed chunk may expire while it waits for the window
                    // and never go at all.
                    if (channel != TIMED_SERVER_SENDS) {
                        EXPECT_EQ(y.loseTimes, 0u);
                    }
                    std::vector<bool> delivered(size.count);
                    for (const Bytes& m : x.received) {
                        const unsigned v = m.size() >= 2 ? unsigned(m[0] | m[1] << 8) : size.count;
                        if (v >= size.count) {
                            ADD_FAILURE() << "a message that was never sent";
                            continue;
                        }
                        Bytes want(size.size, uint8(v * 7));
                        want[0] = m[0];
                        want[1] = m[1];
                        EXPECT_TRUE(m == want) << "message " << v;
                        EXPECT_FALSE(delivered[v]) << "message " << v << " twice";
                        delivered[v] = true;
                    }
                    for (unsigned v : y.acked) EXPECT_TRUE(v < size.count && delivered[v]) << "acknowledged " << v;
                    EXPECT_EQ(y.acked.size() + y.Counters().abandoned, size.count);
                    if (loss == NONE && buffer == 0) {
                        EXPECT_EQ(x.received.size(), size.count);
                    }
                    if (loss == TAIL || loss == TAIL_AND_FORWARD_TSN) {
                        EXPECT_FALSE(delivered[size.count - 1]);
                    }
                    EXPECT_EQ(y.loseForwardTsns, 0u);
                    // The association goes on.
                    y.bufferPackets = 0;
                    y.loseEvery = 0;
                    const size_t before = x.received.size();
                    const Bytes after{1, 2, 3};
                    y.SendMessage(after.data(), unsigned(after.size()), size.count);
                    for (int i = 0; i < 100 && (y.acked.empty() || y.acked.back() != size.count); i++)
                        k.Advance(100, {&x, &y});
                    EXPECT_EQ(x.received.size(), before + 1);
                    if (x.received.size() == before + 1) {
                        EXPECT_EQ(x.received.back(), after);
                    }
                    EXPECT_TRUE(!y.acked.empty() && y.acked.back() == size.count);
                    EXPECT_TRUE(y.failures.empty());
                }
}

// A sender that waits for each answer, on our own channel's kind: the whole
// congestion window is lost, and the next message waits behind it. Nothing
// after the lost chunks can report them missing, so without a probe past
// the window the loss waits for T3-rtx (a second at least). The message
// behind them arrives well before that, the lost ones are given up with
// FORWARD-TSN, without a timeout. From either end.
TEST(SctpSkip, LostWindowIsFoundWithoutTimeout)
{
    for (bool fromClient : {true, false}) {
        SCOPED_TRACE(fromClient ? "the client sends" : "the server sends");
        Clock k;
        Side client(&k), server(&k);
        StartHandshake(k, client, server);
        ASSERT_TRUE(client.results == std::vector<bool>{false});
        ASSERT_TRUE(server.results == std::vector<bool>{false});
        Side& y = fromClient ? client : server;
        Side& x = fromClient ? server : client;
        k.Advance(1000, {&x, &y});
        const Bytes full(SctpRtc::MAX_PIECE, 5);
        y.dropData = true;
        for (unsigned v = 0; v < SctpRtc::CWND_INITIAL / SctpRtc::MAX_PIECE; v++)
            y.SendMessage(full.data(), unsigned(full.size()), v);
        y.dropData = false;
        const Bytes next{9, 9, 9};
        y.SendMessage(next.data(), unsigned(next.size()), 100);
        const uint64 start = k.now;
        for (int i = 0; i < 1000 && x.received.empty(); i++) k.Advance(10, {&x, &y});
        ASSERT_EQ(x.received.size(), 1u);
        EXPECT_EQ(x.received[0], next);
        // T3-rtx would come a second after the lost chunks went (less the
        // part of a tick the association's clock lags behind).
        EXPECT_LT(k.now - start, uint64(SctpRtc::RTO_MIN_MS / 2));
        EXPECT_EQ(y.Counters().retransmissions, 0u);
        for (int i = 0; i < 100 && y.SentCopies(); i++) k.Advance(10, {&x, &y});
        EXPECT_EQ(y.SentCopies(), 0u);
        EXPECT_EQ(y.Counters().abandoned, SctpRtc::CWND_INITIAL / SctpRtc::MAX_PIECE);
        EXPECT_EQ(y.acked, std::vector<unsigned>{100});
        EXPECT_FALSE(y.Sent(192).empty());
    }
}

}  // namespace


// The association's own test drop loses a tenth of our DATA in bursts of
// one to four, as the media tests use it. A burst takes what goes out
// together, not a retransmission a timeout later: a sender that waits for
// each answer (only the lost message is then outstanding, and nothing
// after it reports it missing) has every message acknowledged within one
// timeout and a half, where a burst that outlived the path's moment would
// drop the same chunk up to five times, seconds apart, each loss doubling
// the timeout. A burst of 300 at once arrives whole and in order within
// seconds too.
TEST(SctpReliable, BurstLossOfTheTestDropEndsWithItsMoment)
{
    for (unsigned percent : {10u, 20u}) {
        SCOPED_TRACE(std::to_string(percent) + "% lost");
        {
            Clock k;
            Side x(&k), y(&k, percent);
            ASSERT_NO_FATAL_FAILURE(EstablishWithReliableChannel(k, x, y));
            uint64 longest = 0;
            for (unsigned v = 0; v < 150 && y.failures.empty(); v++) {
                const Bytes m(200, uint8(v));
                const uint64 start = k.now;
                y.SendMessage(m.data(), unsigned(m.size()), v);
                for (int i = 0; i < 6000 && y.acked.size() <= v; i++) k.Advance(10, {&x, &y});
                ASSERT_EQ(y.acked.size(), v + 1u);
                longest = std::max(longest, k.now - start);
            }
            EXPECT_EQ(x.received.size(), 150u);
            EXPECT_LE(longest, 1600u) << "a message waited more than one retransmission timeout";
        }
        Clock k;
        Side x(&k), y(&k, percent);
        ASSERT_NO_FATAL_FAILURE(EstablishWithReliableChannel(k, x, y));
        std::vector<Bytes> want;
        for (unsigned v = 0; v < 300; v++) {
            Bytes m(200, uint8(v));
            m[0] = uint8(v);
            m[1] = uint8(v >> 8);
            want.push_back(m);
            y.SendMessage(m.data(), unsigned(m.size()), v);
        }
        const uint64 start = k.now;
        for (int i = 0; i < 6000 && (x.received.size() < want.size() || y.acked.size() < want.size()); i++)
            k.Advance(10, {&x, &y});
        EXPECT_TRUE(x.received == want);
        EXPECT_EQ(y.acked.size(), want.size());
        EXPECT_LE(k.now - start, 8000u);
        EXPECT_TRUE(y.failures.empty());
    }
}

// Messages up to what our descriptions offer arrive, several queued at
// once, and so does one that fills the receive window exactly. One larger
// than the window can never be taken whole: once it fills the window the
// peer's probes of the closed window cannot get in. The association ends
// with the reason, at once, on the side that receives it, and the peer
// hears ABORT; nothing stalls without a word. Also from a peer that
// ignores our window (it sends the whole message at once).
TEST(SctpReceive, MessageLargerThanTheWindowEndsTheAssociation)
{
    const struct {
        const char* name;
        std::vector<unsigned> sizes;
        bool fits;
    } rows[] = {
        {"four of the size we offer", {SctpRtc::MAX_MESSAGE_SIZE, SctpRtc::MAX_MESSAGE_SIZE,
                                       SctpRtc::MAX_MESSAGE_SIZE, SctpRtc::MAX_MESSAGE_SIZE}, true},
        {"the window exactly, then a small one", {SctpRtc::LOCAL_RWND, 10}, true},
        {"one byte past the window", {SctpRtc::LOCAL_RWND + 1}, false},
        {"256 KiB after one of 64 KiB", {SctpRtc::MAX_MESSAGE_SIZE, 262144}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Clock k;
        Side x(&k), y(&k);
        ASSERT_NO_FATAL_FAILURE(EstablishWithReliableChannel(k, x, y));
        std::vector<Bytes> want;
        for (unsigned size : row.sizes) {
            Bytes m(size);
            for (unsigned i = 0; i < size; i++) m[i] = uint8(i * 13 + size);
            want.push_back(m);
            y.SendMessage(m.data(), size, unsigned(want.size()));
        }
        for (int i = 0; i < 3000 && x.failures.empty() && y.acked.size() < want.size(); i++) k.Advance(10, {&x, &y});
        if (row.fits) {
            EXPECT_TRUE(x.received == want);
            EXPECT_EQ(y.acked.size(), want.size());
            EXPECT_TRUE(x.failures.empty());
            continue;
        }
        ASSERT_EQ(x.failures.size(), 1u) << "the association stalled without a word";
        EXPECT_NE(x.failures[0].find("larger than the receive window"), std::string::npos) << x.failures[0];
        EXPECT_LT(k.now, 10000u);
        EXPECT_FALSE(x.Established());
        EXPECT_EQ(x.Sent(6).size(), 1u) << "ABORT";
        EXPECT_FALSE(y.Established()) << "the sender took the ABORT";
        EXPECT_EQ(x.received.size(), want.size() - 1);
    }

    // A peer that ignores our window: the whole 256 KiB at once, pieces of
    // 1,200 bytes, each in its own packet; the first that does not fit ends
    // the association.
    Clock k;
    Side x(&k), y(&k);
    ASSERT_NO_FATAL_FAILURE(EstablishWithReliableChannel(k, x, y));
    const uint32 tagOfX = get32(y.sent.back(), 4);
    const uint32 first = get32(y.Sent(0).back(), 16) + 1;
    y.cut = true;   // y's own packets stand aside; we send as it would
    const unsigned pieces = 262144 / 1200 + 1;
    auto piece = [&](unsigned i) {
        const uint8 flags = uint8((i == 0 ? 0x02 : 0) | (i == pieces - 1 ? 0x01 : 0));
        Bytes p = packet(tagOfX, data_chunk(first + i, Bytes(1200, uint8(i)), flags, 4, 53));
        x.SctpRecv(p.data(), unsigned(p.size()));
    };
    for (unsigned i = 0; i < pieces && x.failures.empty(); i++) piece(i);
    // The piece after those that fill the window is the next in sequence.
    ASSERT_EQ(x.failures.size(), 1u) << "the pieces past the window were dropped without a word";
    EXPECT_FALSE(x.Established());
    EXPECT_EQ(x.Sent(6).size(), 1u) << "ABORT";
    EXPECT_TRUE(x.received.empty());
}


// Messages the peer gave up with one FORWARD-TSN after some of their pieces
// had arrived, in every pattern of what arrived, for two and three messages
// of 16 KiB to 64 KiB (each within what we take) on an ordered or an
// unordered stream. The peer keeps to the window we advertise and sends its
// next message after the FORWARD-TSN. Whatever arrived of a skipped message
// is dropped: the messages that arrived whole and the next one are
// delivered intact and in order, nothing else is, nothing stays queued, and
// the association lives on (a skipped message's start joined to the next
// one's middle filled the window, and the next message's first piece ended
// the association as "larger than the receive window").
TEST(SctpReceive, ForwardTsnDropsEveryMessageItLeftUnfinishable)
{
    enum Arrived { WHOLE, NO_LAST, NO_FIRST, NO_ENDS, NO_MIDDLE, FIRST_ONLY, LAST_ONLY, MIDDLE_ONLY, NOTHING, KINDS };
    const char* const names[KINDS] = {"whole",      "all but the last", "all but the first",
                                      "no ends",    "a middle one lost", "the first only",
                                      "the last only", "a middle one only", "nothing"};
    auto arrives = [](Arrived a, unsigned i, unsigned pieces) {
        const bool first = i == 0, last = i == pieces - 1, middle = i == pieces / 2;
        switch (a) {
        case WHOLE: return true;
        case NO_LAST: return !last;
        case NO_FIRST: return !first;
        case NO_ENDS: return !first && !last;
        case NO_MIDDLE: return !middle;
        case FIRST_ONLY: return first;
        case LAST_ONLY: return last;
        case MIDDLE_ONLY: return middle;
        default: return false;
        }
    };
    constexpr unsigned PIECE = 1200;   // a browser's piece
    struct Row {
        std::vector<Arrived> arrived;
        unsigned size;
        bool ordered;
    };
    std::vector<Row> rows;
    for (unsigned size : {16384u, 43000u, SctpRtc::MAX_MESSAGE_SIZE})
        for (bool ordered : {false, true})
            for (unsigned x = 0; x < KINDS * KINDS; x++)
                rows.push_back(Row{{Arrived(x % KINDS), Arrived(x / KINDS)}, size, ordered});
    for (unsigned size : {16384u, SctpRtc::MAX_MESSAGE_SIZE})
        for (unsigned x = 0; x < KINDS * KINDS * KINDS; x++)
            rows.push_back(Row{{Arrived(x % KINDS), Arrived(x / KINDS % KINDS), Arrived(x / KINDS / KINDS)}, size,
                               x % 2 == 1});
    unsigned failed = 0;
    for (const Row& row : rows) {
        // Only a message not had whole is skipped.
        if (std::count(row.arrived.begin(), row.arrived.end(), WHOLE) == long(row.arrived.size())) continue;
        std::string name = std::to_string(row.size) + " B, " + (row.ordered ? "ordered" : "unordered");
        for (Arrived a : row.arrived) name += std::string(", ") + names[a];
        SCOPED_TRACE(name);
        OpenPair p;
        ASSERT_NO_FATAL_FAILURE(p.Open());
        p.b.cut = true;   // the peer here is the test
        const uint16 stream = 1;
        const unsigned pieces = (row.size + PIECE - 1) / PIECE;
        uint32 tsn = p.nextTsnOfA;
        uint16 ssn = 0;
        auto message = [&](unsigned index) {
            Bytes m(row.size);
            for (unsigned i = 0; i < row.size; i++) m[i] = uint8(i * 7 + index * 31 + (i >> 8));
            return m;
        };
        // The pieces of one message, those that arrive sent in TSN order.
        // One that finds our window closed waits for it to open, as the
        // peer holds it (and gives it up with its message).
        std::vector<std::pair<uint32, Bytes>> waiting;
        auto send = [&](const Bytes& m, const std::function<bool(unsigned)>& arrives) {
            for (unsigned i = 0; i < pieces; i++, tsn++) {
                const unsigned n = std::min(PIECE, row.size - i * PIECE);
                if (!arrives(i)) continue;
                const uint8 flags = uint8((i == 0 ? 0x02 : 0) | (i == pieces - 1 ? 0x01 : 0) | (row.ordered ? 0 : 0x04));
                const Bytes c =
                    data_chunk(tsn, Bytes(m.begin() + i * PIECE, m.begin() + i * PIECE + n), flags, stream, 53, ssn);
                if (p.b.QueuedBytes() + n > SctpRtc::LOCAL_RWND) waiting.emplace_back(tsn, c);
                else p.To(p.b, c);
            }
            if (row.ordered) ssn++;
        };
        std::vector<Bytes> want;
        uint32 skippedTo = 0;
        uint16 skippedSsn = 0;
        for (unsigned k = 0; k < row.arrived.size(); k++) {
            const Bytes m = message(k);
            if (row.arrived[k] == WHOLE) want.push_back(m);
            else {
                skippedTo = tsn + pieces - 1;
                skippedSsn = ssn;
            }
            send(m, [&](unsigned i) { return arrives(row.arrived[k], i, pieces); });
        }
        // A peer skips only what we lack: a message had whole that waited
        // for the window below a skipped one makes no such row.
        if (!waiting.empty() && tsn_le(waiting.front().first, skippedTo) &&
            row.arrived[(waiting.front().first - p.nextTsnOfA) / pieces] == WHOLE)
            continue;
        std::vector<std::pair<uint16, uint16>> streams;
        if (row.ordered) streams.emplace_back(stream, skippedSsn);
        p.To(p.b, forward_tsn_chunk(skippedTo, streams));
        for (const auto& [t, c] : waiting)
            if (tsn_lt(skippedTo, t)) p.To(p.b, c);
        const Bytes next = message(7);
        want.push_back(next);
        send(next, [](unsigned) { return true; });
        const bool ok = p.b.failures.empty() && p.b.Established() && p.b.received == want && p.b.QueuedBytes() == 0;
        EXPECT_TRUE(p.b.failures.empty()) << p.b.failures[0];
        EXPECT_TRUE(p.b.Established());
        EXPECT_EQ(p.b.received.size(), want.size());
        EXPECT_TRUE(p.b.received == want) << "a message other than those whole came up, or one came damaged";
        EXPECT_EQ(p.b.QueuedBytes(), 0u);
        failed += !ok;
        ASSERT_LT(failed, 10u) << "stopped after ten failing rows";
    }
}


// A peer sending runs of messages of 1 B to 64 KiB on ordered and unordered
// streams, giving some of them up as it goes, over a path that loses a fifth
// of everything, duplicates, delays and bundles: the pieces of a given-up
// message may come before its FORWARD-TSN, after it (late copies), or
// never, or in one packet with it; the FORWARD-TSN may be lost, come
// twice, come after a newer one, or come while pieces above it wait in our
// queue. The peer resends what it keeps until our SACKs report it, and
// gives up only whole messages, as far as our cumulative TSN and its
// given-up messages reach. Every message it kept reaches the user intact
// and in sending order, a given-up message only whole if at all, nothing
// stays queued, the window we advertise comes back whole, and the
// association lives on.
TEST(SctpReceive, MessagesGivenUpAtEveryMomentLeaveTheRestWhole)
{
    constexpr unsigned PIECE = 1200;
    struct Message {
        Bytes data;
        uint16 stream, ssn;
        bool ordered, givenUp;
        uint32 firstTsn, lastTsn;
    };
    unsigned failed = 0;
    for (unsigned seed = 1; seed <= 200; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
        OpenPair p;
        ASSERT_NO_FATAL_FAILURE(p.Open());
        p.b.cut = true;   // the peer here is the test
        const unsigned sizes[] = {1, 700, PIECE, PIECE + 1, 5000, 16384, 43000, 60000, SctpRtc::MAX_MESSAGE_SIZE};
        std::vector<Message> messages;
        uint16 ssns[4] = {};
        uint32 tsn = p.nextTsnOfA;
        for (unsigned k = 0, count = 4 + rng() % 10; k < count; k++) {
            Message m;
            m.data.resize(sizes[rng() % std::size(sizes)]);
            for (auto& x : m.data) x = uint8(rng());
            m.stream = uint16(rng() % 4);
            m.ordered = m.stream < 2;
            m.ssn = m.ordered ? ssns[m.stream]++ : 0;
            m.givenUp = chance(40);
            m.firstTsn = tsn;
            tsn += unsigned((m.data.size() + PIECE - 1) / PIECE);
            m.lastTsn = tsn - 1;
            messages.push_back(std::move(m));
        }
        const uint32 endTsn = tsn;
        auto messageOf = [&](uint32 t) -> const Message& {
            for (const Message& m : messages)
                if (tsn_le(m.firstTsn, t) && tsn_le(t, m.lastTsn)) return m;
            return messages.back();
        };
        auto piece = [&](uint32 t) {
            const Message& m = messageOf(t);
            const unsigned i = t - m.firstTsn, from = i * PIECE;
            const unsigned n = std::min<unsigned>(PIECE, unsigned(m.data.size()) - from);
            const uint8 flags = uint8((t == m.firstTsn ? 0x02 : 0) | (t == m.lastTsn ? 0x01 : 0) | (m.ordered ? 0 : 0x04));
            return data_chunk(t, Bytes(m.data.begin() + from, m.data.begin() + from + n), flags, m.stream, 53, m.ssn);
        };
        // What our last SACK reported.
        uint32 cum = p.nextTsnOfA - 1;
        std::vector<std::pair<uint32, uint32>> gaps;
        auto readSack = [&] {
            p.b.SctpFlushAcknowledgement();
            const auto sacks = p.b.Sent(3);
            if (sacks.empty()) return;
            const Bytes& s = sacks.back();
            cum = get32(s, 16);
            gaps.clear();
            for (unsigned i = 0, n = get16(s, 24); i < n; i++)
                gaps.emplace_back(cum + get16(s, 28 + 4 * i), cum + get16(s, 30 + 4 * i));
        };
        auto acked = [&](uint32 t) {
            if (tsn_le(t, cum)) return true;
            for (const auto& g : gaps)
                if (tsn_le(g.first, t) && tsn_le(t, g.second)) return true;
            return false;
        };
        // The path: a fifth lost, some held back to come after later ones,
        // some bundled with the next in one packet.
        std::vector<Bytes> held;
        Bytes bundle;
        auto send = [&](const Bytes& c) {
            if (chance(20)) return;
            if (chance(10)) {
                held.push_back(c);
                return;
            }
            if (bundle.empty() && chance(15)) {
                bundle = c;
                return;
            }
            const Bytes chunks = bundle + c;
            bundle.clear();
            p.To(p.b, chunks);
            if (chance(5)) p.To(p.b, chunks);
        };
        auto release = [&] {
            std::shuffle(held.begin(), held.end(), rng);
            if (!bundle.empty()) held.push_back(bundle);
            bundle.clear();
            for (const Bytes& c : held) p.To(p.b, c);
            held.clear();
        };
        // The peer's ack point: from our cumulative TSN over the messages
        // it gave up, whole (what we only hold in a gap we may yet drop).
        auto forward = [&] {
            uint32 to = cum;
            std::vector<std::pair<uint16, uint16>> streams;
            while (tsn_lt(to, endTsn - 1)) {
                const Message& m = messageOf(to + 1);
                if (!m.givenUp) break;
                if (m.givenUp && m.ordered) streams.emplace_back(m.stream, m.ssn);
                to++;
            }
            if (tsn_lt(cum, to)) send(forward_tsn_chunk(to, streams));
        };
        for (uint32 t = p.nextTsnOfA; t != endTsn; t++) {
            send(piece(t));
            if (chance(10)) release();
            if (chance(10)) {
                readSack();
                forward();
            }
        }
        for (unsigned round = 0; round < 60 && p.b.failures.empty(); round++) {
            readSack();
            bool missing = false;
            for (uint32 t = p.nextTsnOfA; t != endTsn; t++) {
                if (acked(t)) continue;
                if (!messageOf(t).givenUp) {
                    missing = true;
                    send(piece(t));
                } else if (chance(5)) {
                    send(piece(t));   // a late copy sent before it was given up
                }
            }
            if (chance(50)) release();
            readSack();
            forward();
            if (chance(20)) send(forward_tsn_chunk(cum - 1));   // an old one
            if (!missing && tsn_le(endTsn - 1, cum)) break;
        }
        release();
        readSack();
        forward();
        readSack();
        // What the user got: the kept messages, in order, with given-up
        // ones only whole.
        size_t at = 0;
        bool ok = p.b.failures.empty() && p.b.Established() && p.b.QueuedBytes() == 0 && cum == endTsn - 1;
        for (const Message& m : messages) {
            if (at < p.b.received.size() && p.b.received[at] == m.data) at++;
            else if (!m.givenUp) ok = false;
        }
        ok = ok && at == p.b.received.size();
        EXPECT_TRUE(p.b.failures.empty()) << p.b.failures[0];
        EXPECT_TRUE(p.b.Established());
        EXPECT_EQ(p.b.QueuedBytes(), 0u);
        EXPECT_EQ(cum, endTsn - 1) << "our cumulative TSN stopped short";
        EXPECT_EQ(get32(p.b.Sent(3).back(), 20), SctpRtc::LOCAL_RWND) << "the window did not come back whole";
        EXPECT_TRUE(ok) << "a kept message was lost or damaged, or one came out of order or damaged";
        failed += !ok;
        ASSERT_LT(failed, 5u) << "stopped after five failing seeds";
    }
}


// The congestion window on a path of 100 ms round trip, from the wire: our
// messages of one full packet each (1,075 bytes, what the window counts per
// packet), 400 of them queued at once.
namespace congestion {

constexpr unsigned DELAY_MS = 50;   // each way
constexpr unsigned RTT_MS = 2 * DELAY_MS;
constexpr unsigned PACKET = SctpRtc::MAX_PIECE;

// DATA packets the sender sent in each round trip from its first (new TSNs
// and retransmissions alike), up to the last it sent.
std::vector<unsigned> PacketsPerRound(const Side& s, size_t from)
{
    std::vector<unsigned> rounds;
    if (from >= s.dataLog.size()) return rounds;
    const uint64 start = s.dataLog[from].at;
    for (size_t i = from; i < s.dataLog.size(); i++) {
        const size_t r = size_t((s.dataLog[i].at - start) / RTT_MS);
        if (rounds.size() <= r) rounds.resize(r + 1);
        rounds[r]++;
    }
    return rounds;
}

std::string Text(const std::vector<unsigned>& v)
{
    std::string t;
    for (unsigned x : v) t += std::to_string(x) + " ";
    return t;
}

// The sender's side of a pair, which channel it sends on, and its first TSN.
struct Path {
    Clock k;
    Side x{&k}, y{&k};
    Side* sender = &y;
    Side* receiver = &x;
    uint32 first = 0;
    size_t logFrom = 0;
    // reliable: on a channel x opened as reliable; else on y's own channel,
    // unordered and never retransmitted, as application sharing opens it.
    void Open(bool reliable)
    {
        if (reliable) {
            EstablishWithReliableChannel(k, x, y);
        } else {
            StartHandshake(k, y, x);   // y the client: it opened its own channel
            ASSERT_EQ(y.results, std::vector<bool>{false});
        }
        k.delayMs = DELAY_MS;
        first = get32(sender->Sent(0).back(), 16) + 1;
        logFrom = sender->dataLog.size();
    }
    void Send(unsigned count)
    {
        const Bytes m(PACKET, 5);
        for (unsigned v = 0; v < count; v++) sender->SendMessage(m.data(), PACKET, v);
    }
    void Run(unsigned ms) { k.Advance(ms, {&x, &y}); }
};

}  // namespace congestion

// Without loss the window opens by slow start, on a reliable channel and on
// our own never-retransmitted one alike: four packets in the first round
// trip (the initial window), then about half as many again in each round,
// never more than twice as many (one packet more per SACK, and the
// receiver acknowledges every second packet), until the receiver's window
// (76 packets) holds it.
TEST(SctpCongestion, SlowStartOpensTheWindowEachRoundTrip)
{
    for (bool reliable : {true, false}) {
        SCOPED_TRACE(reliable ? "reliable channel" : "our own channel, never retransmitted");
        congestion::Path path;
        ASSERT_NO_FATAL_FAILURE(path.Open(reliable));
        path.Send(400);
        path.Run(3000);
        EXPECT_EQ(path.receiver->received.size(), 400u);
        const std::vector<unsigned> rounds = congestion::PacketsPerRound(*path.sender, path.logFrom);
        SCOPED_TRACE("packets per round trip: " + congestion::Text(rounds));
        ASSERT_GE(rounds.size(), 6u);
        EXPECT_EQ(rounds[0], SctpRtc::CWND_INITIAL / congestion::PACKET);
        unsigned grown = 0;
        for (size_t r = 1; r < rounds.size() && rounds[r - 1] < 40; r++) {
            // The SACK of an odd last packet waits for the next round.
            EXPECT_GE(rounds[r] + 1, rounds[r - 1] + rounds[r - 1] / 2) << "round " << r << " did not grow by half";
            EXPECT_LE(rounds[r], 2 * rounds[r - 1]) << "round " << r << " more than doubled";
            grown++;
        }
        EXPECT_GE(grown, 5u);
        const unsigned most = *std::max_element(rounds.begin(), rounds.end());
        EXPECT_GE(most, 60u);
        EXPECT_LE(most, SctpRtc::LOCAL_RWND / congestion::PACKET + 1);
        EXPECT_EQ(path.sender->Counters().retransmissions, 0u);
    }
}

// One DATA packet of a flight is lost, once in slow start (a flight of a
// dozen) and once in congestion avoidance, later: the third SACK that
// reports it missing sends it again at once (not a timeout later), and the
// window halves: until the cumulative TSN passes what was outstanding at the
// loss, new DATA goes only while what is in flight is within half the
// flight before it (and the retransmission), and the round trip after
// carries about that half, growing from there. Everything arrives.
TEST(SctpCongestion, FastRetransmitHalvesTheWindowUntilRecoveryEnds)
{
    congestion::Path path;
    ASSERT_NO_FATAL_FAILURE(path.Open(true));
    Side& y = *path.sender;
    const uint32 losses[] = {path.first + 20, path.first + 120};
    y.loseOnce.assign(std::begin(losses), std::end(losses));
    path.Send(400);
    path.Run(4000);
    ASSERT_EQ(path.receiver->received.size(), 400u);
    EXPECT_EQ(y.Counters().retransmissions, 2u);
    const auto& log = y.dataLog;
    SCOPED_TRACE("packets per round trip: " + congestion::Text(congestion::PacketsPerRound(y, path.logFrom)));
    for (uint32 lost : losses) {
        SCOPED_TRACE("TSN " + std::to_string(lost - path.first) + " lost");
        size_t firstSend = log.size(), again = log.size();
        for (size_t i = path.logFrom; i < log.size(); i++)
            if (log[i].tsn == lost) (firstSend == log.size() ? firstSend : again) = i;
        ASSERT_LT(again, log.size()) << "never sent again";
        EXPECT_LE(log[again].at - log[firstSend].at, congestion::RTT_MS + 20) << "not a fast retransmission";
        // The flight before the loss was found: what was in flight in the
        // round trip up to the retransmission.
        unsigned flight = 0;
        uint32 highest = lost;
        for (size_t i = path.logFrom; i < again; i++) {
            if (log[i].at + congestion::RTT_MS > log[again].at) flight = std::max(flight, log[i].inFlight);
            if (tsn_lt(highest, log[i].tsn)) highest = log[i].tsn;
        }
        EXPECT_GE(flight, 8u);
        // Recovery ends with the first SACK whose cumulative TSN reaches
        // the highest TSN sent before the retransmission.
        uint64 recovered = ~uint64(0);
        for (const auto& sack : y.sackLog)
            if (sack.first >= log[again].at && tsn_le(highest, sack.second)) {
                recovered = sack.first;
                break;
            }
        ASSERT_NE(recovered, ~uint64(0));
        // New DATA goes during recovery only while the flight, the
        // retransmission in it, is within the halved window.
        unsigned most = 0;
        for (size_t i = again + 1; i < log.size() && log[i].at < recovered; i++) most = std::max(most, log[i].inFlight);
        EXPECT_LE(most, (flight + 1) / 2 + 1) << "in flight with new DATA during recovery, " << flight << " before";
        // The round trip after recovery: about half the flight before.
        unsigned next = 0;
        for (const auto& e : log)
            if (e.at >= recovered && e.at < recovered + congestion::RTT_MS) next++;
        EXPECT_GE(next + 1, flight / 2) << flight << " before the loss";
        EXPECT_LE(next, flight / 2 + 2) << flight << " before the loss";
    }
}
