// Sharing traffic between two of our SCTP associations, once joined as the
// media channel joins them (each end's packets go out as application data of
// its DTLS engine, the other engine takes the records in and hands them to
// its association), once through two application-sharing media sessions
// connected over UDP on loopback as two programs connect them. Once the
// stream has warmed up, neither end allocates anything for a message it
// sends or receives, nor for a packet or a SACK: the send copies, message
// records, receive entries and reassembly are reused.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "dtls_test_support.h"
#include "media/dtls/dtls.h"
#include "media/media.h"
#include "media/sctp/sctp_association.h"
#include "netns.h"
#include "network/client_tcp_socket.h"
#include "network/client_udp_socket.h"
#include "network/tls/ssl.h"
#include "runtime/crc32c.h"
#include "runtime/debug.h"
#include "tests/network/tls_test_support.h"
#include "tests/runtime/loop_helpers.h"

#include "allocation_count.h"
#include "sharing_media_user.h"

namespace {

const bool quiet = (debug->SetLogging(false), true);

class TestLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "sctp"; }
    const char* GetLogDomain() override { return "test"; }
};

// Datagrams on their way to one end, in storage made once: the test's own
// wire allocates nothing while it counts.
class Wire {
public:
    static constexpr unsigned SLOTS = 4096;
    static constexpr unsigned SLOT = 2048;
    Wire() : bytes(size_t(SLOTS) * SLOT), lengths(SLOTS) {}
    bool Put(const uint8* d, unsigned n)
    {
        // Lost on the way, the same datagrams on every run.
        if (loseEvery && ++put % loseEvery == 0) return true;
        if (count == SLOTS || n > SLOT) {
            overflowed = true;
            return false;
        }
        const unsigned at = (head + count) % SLOTS;
        memcpy(&bytes[size_t(at) * SLOT], d, n);
        lengths[at] = n;
        count++;
        return true;
    }
    bool Empty() const { return count == 0; }
    // The oldest datagram; valid until the next Take.
    const uint8* Take(unsigned* n)
    {
        const unsigned at = head;
        head = (head + 1) % SLOTS;
        count--;
        *n = lengths[at];
        return &bytes[size_t(at) * SLOT];
    }
    bool overflowed = false;
    unsigned loseEvery = 0;

private:
    unsigned put = 0;
    std::vector<uint8> bytes;
    std::vector<unsigned> lengths;
    unsigned head = 0, count = 0;
};

// One side: an association whose packets go through its DTLS engine, as
// the media channel sends them; what arrives is checked and counted, and
// on a relay handed on to the next hop's association.
class End : public SctpRtc, public USctpRtc {
public:
    explicit End(IIoMux* iomux)
        : SctpRtc(this, nullptr, 0, 0), tick(iomux, &tickUser), handshake(iomux, &handshakeUser)
    {
        tickUser.end = this;
        tickUser.which = 1;
        handshakeUser.end = this;
        handshakeUser.which = 0;
    }
    Dtls* dtls = nullptr;
    int connectResults = 0;
    bool failed = false;
    unsigned messages = 0, acks = 0, damaged = 0;
    unsigned long bytes = 0;
    // The channel this side opens is asked for as a browser's default one:
    // ordered and reliable, which the peer then sends on.
    bool opensReliable = false;
    // Every message received goes on through this association.
    SctpRtc* relayTo = nullptr;
    unsigned unorderedData = 0;   // DATA chunks sent with the U flag

    void SctpConnectResult(bool f) override
    {
        failed = f;
        connectResults++;
    }

protected:
    void SctpSendPacket(const uint8* p, unsigned n) override
    {
        // DATA_CHANNEL_OPEN (a DATA chunk of identifier 50, message type 3):
        // channel type 0, reliability 0, and the checksum again.
        if (opensReliable && n >= 36 && n <= sizeof(rewritten) && p[12] == 0 && p[24] == 0 && p[25] == 0 &&
            p[26] == 0 && p[27] == 50 && p[28] == 3) {
            memcpy(rewritten, p, n);
            rewritten[29] = 0;
            memset(rewritten + 32, 0, 4);
            memset(rewritten + 8, 0, 4);
            const uint32 crc = crc32c(rewritten, n);
            for (int i = 0; i < 4; i++) rewritten[8 + i] = uint8(crc >> (8 * i));
            p = rewritten;
        }
        if (n > 13 && p[12] == 0 && (p[13] & 0x04)) unorderedData++;
        dtls->sendApplicationData(p, n);
    }
    void SctpRecvMessage(const uint8* d, unsigned n) override
    {
        // Every message is its length's low byte, repeated.
        messages++;
        bytes += n;
        if (n == 0 || d[0] != uint8(n) || d[n - 1] != uint8(n) || d[n / 2] != uint8(n)) damaged++;
        if (relayTo) relayTo->SendMessage(d, n, n);
    }
    void SctpMessageAcked(unsigned) override { acks++; }
    void StartTickTimer(unsigned ms) override { tick.Start(ms); }
    void StopTickTimer() override { tick.Cancel(); }
    void StartHandshakeTimer(unsigned ms) override { handshake.Start(ms); }
    void StopHandshakeTimer() override { handshake.Cancel(); }

private:
    struct TimerUser : UTimer {
        End* end = nullptr;
        int which = 0;
        void TimerOnTimeout(ITimer*) override { end->TimerOnTimeout(which); }
    };
    TimerUser tickUser, handshakeUser;
    ITimer tick, handshake;
    uint8 rewritten[64];
};

// The DTLS engine's user on one side: records go onto the wire to the other
// side, and application data taken in goes to this side's association.
struct Link : dtlstest::Recorder {
    Link(IIoMux* iomux, End* end) : Recorder(iomux, true), end(end) {}
    void dtlsSend(int, const uint8* data, unsigned length) override
    {
        out->Put(data, length);
        if (post) post();
    }
    void DtlsRecvApplicationData(int, const uint8* data, unsigned length) override { end->SctpRecv(data, length); }
    End* end;
    Wire* out = nullptr;
    std::function<void()> post;
};

// Two of our associations joined through their DTLS engines: a the DTLS
// and SCTP client, b the server.
struct Hop {
    std::unique_ptr<End> a, b;
    std::unique_ptr<Link> la, lb;
    std::unique_ptr<Dtls> client, server;
    std::unique_ptr<Wire> toServer{new Wire}, toClient{new Wire};
    bool started = false;
};

struct StreamCase {
    const char* name;
    bool clientSends;
    bool serverSends;
    unsigned loseEvery;   // every so many datagrams, each way, are lost (0: none)
};

class SctpAllocations : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        if (!tlstest::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
        ASSERT_TRUE(tlstest::Pki().ok);
        ASSERT_NO_FATAL_FAILURE(dtlstest::SelfSignedContext(&log, false, &context, &pem, &fingerprint));
    }
    // hops pairs, each joined as the media channel joins them.
    void Join(unsigned hops = 1, bool reliable = false)
    {
        for (unsigned i = 0; i < hops; i++) {
            pairs.emplace_back(new Hop);
            Hop& p = *pairs.back();
            p.a.reset(new End(iomux));
            p.b.reset(new End(iomux));
            p.a->opensReliable = reliable;
            p.la.reset(new Link(iomux, p.a.get()));
            p.lb.reset(new Link(iomux, p.b.get()));
            p.client.reset(new Dtls(iomux, p.la.get(), DTLS_CONTEXT_RTP, &log));
            p.server.reset(new Dtls(iomux, p.lb.get(), DTLS_CONTEXT_RTP, &log));
            p.a->dtls = p.client.get();
            p.b->dtls = p.server.get();
            p.la->engine = p.client.get();
            p.lb->engine = p.server.get();
            p.la->out = p.toServer.get();
            p.lb->out = p.toClient.get();
            // Until the stream is measured, the loop carries the datagrams.
            p.la->post = p.lb->post = [this] {
                if (!pump.IsQueued()) iomux->SetExec(&pump, nullptr);
            };
        }
    }
    void TearDownPair()
    {
        if (pump.IsQueued()) iomux->CancelSetExec(&pump);
        pairs.clear();
        // A loop that was stopped does not run again: each pair has its own.
        delete iomux;
        iomux = IIoMux::Create(true, 0);
    }
    void TearDown() override
    {
        TearDownPair();
        delete context;
        LoopTest::TearDown();
    }
    void Deliver()
    {
        unsigned n = 0;
        for (bool more = true; more;) {
            more = false;
            for (auto& p : pairs) {
                if (!p->toServer->Empty()) {
                    const uint8* d = p->toServer->Take(&n);
                    p->server->dtlsRecv(d, n, clientAddr, 4000);
                    more = true;
                }
                if (!p->toClient->Empty()) {
                    const uint8* d = p->toClient->Take(&n);
                    p->client->dtlsRecv(d, n, serverAddr, 5000);
                    more = true;
                }
            }
        }
    }
    // The acknowledgements that wait for their delay go now, as the tick
    // would send them.
    void FlushAcknowledgements()
    {
        for (auto& p : pairs) {
            p->a->SctpFlushAcknowledgement();
            p->b->SctpFlushAcknowledgement();
        }
    }
    // DTLS, then the associations and the data channels, on one run of the loop.
    void Connect()
    {
        auto connected = [this] {
            for (auto& p : pairs)
                if (!p->a->connectResults || !p->b->connectResults) return false;
            return true;
        };
        TimerFn pollUser([&](ITimer* t) {
            if (connected()) Stop();
            else t->Start(5);
        });
        ITimer poll(iomux, &pollUser);
        for (auto& owned : pairs) {
            Hop* p = owned.get();
            dtlstest::StartHandshake(p->la.get(), p->client.get(), p->lb.get(), p->server.get(), context, fingerprint,
                                     fingerprint, [this, p, &poll] {
                                         if (!p->la->closes.empty() || !p->lb->closes.empty()) {
                                             Stop();
                                         } else if (!p->started) {
                                             p->started = true;
                                             p->b->DoSctpHandshake(true, SctpRtc::SCTP_PORT, SctpRtc::SCTP_PORT);
                                             p->a->DoSctpHandshake(false, SctpRtc::SCTP_PORT, SctpRtc::SCTP_PORT);
                                             if (!poll.IsRunning()) poll.Start(5);
                                         }
                                     });
        }
        RunLoop();
        for (auto& p : pairs) {
            ASSERT_EQ(p->la->connected, 1);
            ASSERT_EQ(p->lb->connected, 1);
            ASSERT_EQ(p->a->connectResults, 1);
            ASSERT_EQ(p->b->connectResults, 1);
            ASSERT_FALSE(p->a->failed);
            ASSERT_FALSE(p->b->failed);
            // From here on the test carries every datagram itself.
            p->la->post = p->lb->post = nullptr;
        }
    }

    TestLog log;
    ISSLSocketContext* context = nullptr;
    std::string pem;
    std::vector<uint8> fingerprint;
    std::vector<std::unique_ptr<Hop>> pairs;
    uint8 clientAddr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    uint8 serverAddr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
    ExecFn pump{[this](void*) { Deliver(); }};
};

TEST_F(SctpAllocations, SteadySharingStreamAllocatesNothingPerMessage)
{
    InstallAllocationCount();
    // What the screen sink sends: a small control message, cells of a few
    // hundred bytes to a few kilobytes, and the largest cell it makes.
    const std::vector<unsigned> sizes = {120, 300, 1075, 1076, 2900, 16000, 60000};
    const StreamCase cases[] = {
        {"the client sends", true, false, 0},
        {"the server sends", false, true, 0},
        {"both send at once", true, true, 0},
        // Gaps, SACKs with gap blocks, skipped messages and FORWARD-TSN.
        {"the client sends, a datagram in 29 lost", true, false, 29},
        {"both send, a datagram in 29 lost", true, true, 29},
    };
    // The warm-up lets the congestion window open and the free lists grow to
    // what the stream keeps alive at once (with loss that takes the longest).
    constexpr int ROUNDS = 50;
    constexpr int WARMUP = 20;
    std::vector<uint8> payload(60000);
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        Join();
        ASSERT_NO_FATAL_FAILURE(Connect());
        End* a = pairs[0]->a.get();
        End* b = pairs[0]->b.get();
        Wire* toServer = pairs[0]->toServer.get();
        Wire* toClient = pairs[0]->toClient.get();
        toServer->loseEvery = toClient->loseEvery = c.loseEvery;
        unsigned long allocations = 0;
        unsigned measured = 0;
        for (int round = 0; round < ROUNDS; round++) {
            for (unsigned n : sizes) {
                // Filled before counting resumes: the payload is the caller's.
                counting = false;
                memset(payload.data(), uint8(n), n);
                counted = 0;
                counting = round >= WARMUP;
                if (c.clientSends) a->SendMessage(payload.data(), n, n);
                if (c.serverSends) b->SendMessage(payload.data(), n, n);
                Deliver();
                FlushAcknowledgements();
                Deliver();
                counting = false;
                allocations += counted;
                if (round >= WARMUP) measured += (c.clientSends ? 1 : 0) + (c.serverSends ? 1 : 0);
            }
        }
        counting = false;
        ASSERT_FALSE(toServer->overflowed);
        ASSERT_FALSE(toClient->overflowed);
        const double perMessage = measured ? double(allocations) / measured : -1;
        EXPECT_EQ(perMessage, 0.0) << allocations << " allocations for " << measured << " messages";
        const unsigned sent = ROUNDS * unsigned(sizes.size());
        for (End* receiver : {a, b}) {
            const bool sends = receiver == a ? c.serverSends : c.clientSends;
            EXPECT_EQ(receiver->damaged, 0u);
            if (!sends) continue;
            if (c.loseEvery) {
                // Lost pieces lose their message, which the sender skips.
                EXPECT_GT(receiver->messages, 0u);
                EXPECT_LT(receiver->messages, sent);
                EXPECT_GT((receiver == a ? b : a)->Counters().abandoned, 0u);
            } else {
                EXPECT_EQ(receiver->messages, sent);
            }
        }
        if (!c.loseEvery) {
            if (c.clientSends) {
                EXPECT_EQ(a->acks, sent);
            }
            if (c.serverSends) {
                EXPECT_EQ(b->acks, sent);
            }
        }
        TearDownPair();
    }
}


// The frames of a shared screen: 26 new cells of 64x64 32-bit pixels, each a
// message of 16 KiB and the cell's header, queued at once on the channel a
// browser opens (ordered, reliable): about 400 DATA chunks, far more than
// the congestion window and the peer's window let out at once. On a relay
// the frame arrives at a relaying end, which hands each cell on through its
// own association to the viewer. Once the frames have warmed up no end
// allocates anything for them, and what the associations keep for reuse
// goes back down once the frames stop.
TEST_F(SctpAllocations, SharingFramesAllocateNothingPerChunk)
{
    InstallAllocationCount();
    constexpr unsigned CELLS = 26, CELL = 64 * 64 * 4 + 24;
    constexpr unsigned FRAMES = 30, WARMUP = 10;
    const struct {
        const char* name;
        unsigned hops;
        unsigned loseEvery;   // every so many datagrams, each way, are lost (0: none)
    } cases[] = {
        {"a grid frame", 1, 0},
        {"a relay hop", 2, 0},
        // Retransmissions, fast and on T3-rtx, from the same copies.
        {"a grid frame, a datagram in 29 lost", 1, 29},
    };
    const std::vector<uint8> cell(CELL, uint8(CELL));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Join(c.hops, true);
        ASSERT_NO_FATAL_FAILURE(Connect());
        // Each pair's server sends on the channel its client opened: the
        // relaying end is the client of one pair and the server of the next.
        for (unsigned i = 0; i + 1 < c.hops; i++) pairs[i]->a->relayTo = pairs[i + 1]->b.get();
        for (auto& p : pairs) p->toServer->loseEvery = p->toClient->loseEvery = c.loseEvery;
        End* sharer = pairs[0]->b.get();
        End* viewer = pairs.back()->a.get();
        auto frameDone = [&](unsigned want) {
            if (viewer->messages != want) return false;
            for (auto& p : pairs)
                if (p->b->acks != want) return false;
            return true;
        };
        unsigned long allocations = 0;
        unsigned pooledAfterFrames = 0;
        for (unsigned frame = 0; frame < FRAMES; frame++) {
            const unsigned want = (frame + 1) * CELLS;
            counted = 0;
            counting = frame >= WARMUP;
            for (unsigned i = 0; i < CELLS; i++) sharer->SendMessage(cell.data(), CELL, i);
            // What is lost goes again on the association's own timer.
            for (unsigned turn = 0; turn < 4000 && !frameDone(want); turn++) {
                Deliver();
                FlushAcknowledgements();
                Deliver();
                if (frameDone(want)) break;
                for (auto& p : pairs) {
                    p->a->TimerOnTimeout(1);
                    p->b->TimerOnTimeout(1);
                }
            }
            counting = false;
            if (frame >= WARMUP) allocations += counted;
            ASSERT_TRUE(frameDone(want)) << "frame " << frame << ": the viewer has " << viewer->messages << " of "
                                         << want << " cells";
        }
        for (auto& p : pairs) {
            EXPECT_FALSE(p->toServer->overflowed);
            EXPECT_FALSE(p->toClient->overflowed);
            EXPECT_EQ(p->a->damaged, 0u);
            EXPECT_EQ(p->b->unorderedData, 0u);
            if (c.loseEvery) {
                EXPECT_GT(p->b->Counters().retransmissions, 0u);
            }
            pooledAfterFrames += p->a->PooledObjects() + p->b->PooledObjects();
        }
        EXPECT_EQ(allocations, 0u) << double(allocations) / (FRAMES - WARMUP) << " allocations a frame of " << CELLS
                                   << " cells";
        // What is kept for reuse is what a frame had alive at once: its
        // copies, records and receive entries.
        EXPECT_LE(pooledAfterFrames, c.hops * 4 * (CELLS * (CELL / SctpRtc::MAX_PIECE + 1) + CELLS));
        // A minute without frames: the associations keep what a small
        // stream needs.
        for (unsigned t = 0; t < 60000 / 50; t++) {
            for (auto& p : pairs) {
                p->a->TimerOnTimeout(1);
                p->b->TimerOnTimeout(1);
            }
            Deliver();
        }
        for (auto& p : pairs) {
            EXPECT_LE(p->a->PooledObjects(), 4 * SctpRtc::POOLED);
            EXPECT_LE(p->b->PooledObjects(), 4 * SctpRtc::POOLED);
        }
        TearDownPair();
    }
}

}  // namespace

namespace {

// One application-sharing media session of a pair and what its user does:
// messages out through the session's data channel, messages and
// acknowledgements counted in.
class SessionEnd : public SharingMediaUser {
public:
    ~SessionEnd() { delete local; }
    IMedia* media = nullptr;
    SessionEnd* peer = nullptr;
    bool offerer = false;
    MediaConfig* local = nullptr;
    bool connected = false, closed = false;
    std::string failure;
    unsigned messages = 0, acks = 0, damaged = 0;
    // Whether the user keeps each message's storage, as a relay does, and
    // what the session handed over: every message of several pieces, where
    // it lay, nothing else.
    bool take = false;
    unsigned taken = 0, wrongTakes = 0;
    std::function<void()> onProgress;

    void MediaInitializeComplete(IMedia*, MediaConfig* description) override
    {
        delete local;
        local = description;
        SessionEnd* offer = offerer ? this : peer;
        SessionEnd* answer = offer->peer;
        sharing_connect_pair(offer->media, offer->local, answer->media, answer->local);
    }
    void MediaConnectResult(IMedia*, const char* error) override
    {
        if (error) failure = std::string("a session did not connect: ") + error;
        else connected = true;
        if (onProgress) onProgress();
    }
    void MediaSctpRecvResult(IMedia*, const uint8* d, unsigned n) override
    {
        messages++;
        if (n == 0 || d[0] != uint8(n) || d[n - 1] != uint8(n) || d[n / 2] != uint8(n)) damaged++;
        if (take) {
            uint8* kept = media->TakeSctpMessage(d);
            if ((kept != nullptr) != (n > SctpRtc::MAX_PIECE) || (kept && kept != d)) wrongTakes++;
            taken += kept != nullptr;
            delete[] kept;
        }
        if (onProgress) onProgress();
    }
    void MediaSctpRecvAck(IMedia*, uint32) override
    {
        acks++;
        if (onProgress) onProgress();
    }
    void MediaCloseComplete(IMedia*) override
    {
        closed = true;
        if (onProgress) onProgress();
    }
};

constexpr uint16 SESSION_PORT_MIN = 43100, SESSION_PORT_MAX = 43199;

// In a network namespace of its own (loopback only): a pair of sessions on
// one loop; once connected, each sender sends the sizes round after round,
// the next round once the last one's messages are all acknowledged, and
// the rounds after the warm-up are counted. "" or what failed.
std::string session_stream(bool offererSends, bool answererSends, const std::vector<unsigned>& sizes,
                           bool take = false)
{
    constexpr unsigned ROUNDS = 30, WARMUP = 10;
    debug->logging = false;
    countedThread = pthread_self();
    IIoMux* iomux = IIoMux::Create(true, 0);
    TestLog log;
    ISocketProvider* udp = CreateClientUDPSocketProvider();
    ISocketProvider* tcp = CreateClientTCPSocketProvider();
    ISSLSocketContext* dtls = nullptr;
    std::string pem;
    std::vector<uint8> fingerprint;
    dtlstest::SelfSignedContext(&log, false, &dtls, &pem, &fingerprint);
    IMediaProvider* provider = IMediaProvider::Create();
    SessionEnd a, b;
    a.media = provider->CreateMedia(iomux, &a, &log, false);
    b.media = provider->CreateMedia(iomux, &b, &log, false);
    a.peer = &b;
    b.peer = &a;
    a.offerer = true;
    a.take = b.take = take;
    unsigned largest = 0;
    for (unsigned n : sizes) largest = n > largest ? n : largest;
    std::vector<uint8> payload(largest);
    std::string failure;
    unsigned round = 0, sentEach = 0;
    unsigned measured = 0;
    bool closing = false;
    auto close = [&](const std::string& why) {
        counting = false;
        if (closing) return;
        closing = true;
        failure = why;
        a.media->Close();
        b.media->Close();
    };
    auto sendRound = [&] {
        for (unsigned n : sizes) {
            counting = false;
            memset(payload.data(), uint8(n), n);
            counting = round >= WARMUP;
            if (offererSends) a.media->EndpointSendType3(payload.data(), n, n);
            if (answererSends) b.media->EndpointSendType3(payload.data(), n, n);
        }
        sentEach += unsigned(sizes.size());
        if (round >= WARMUP) measured += unsigned(sizes.size()) * ((offererSends ? 1 : 0) + (answererSends ? 1 : 0));
        round++;
    };
    auto progress = [&] {
        if (closing) {
            if (a.closed && b.closed) iomux->OnShutdown();
            return;
        }
        if (!a.failure.empty() || !b.failure.empty()) return close(a.failure + b.failure);
        if (!a.connected || !b.connected) return;
        if (round == 0) return sendRound();
        // The round is over once everything sent was acknowledged.
        if ((offererSends && a.acks < sentEach) || (answererSends && b.acks < sentEach)) return;
        if (round < ROUNDS) return sendRound();
        counting = false;
        close("");
    };
    a.onProgress = b.onProgress = progress;
    TimerFn boundUser([&](ITimer*) {
        close("the stream did not end in time: round " + std::to_string(round) + ", acks " + std::to_string(a.acks) +
              "/" + std::to_string(b.acks) + " of " + std::to_string(sentEach));
    });
    ITimer bound(iomux, &boundUser);
    bound.Start(60000);
    counted = 0;
    for (SessionEnd* e : {&a, &b})
        e->media->Initialize(udp, tcp, dtls, SESSION_PORT_MIN, SESSION_PORT_MAX, nullptr, nullptr, nullptr, nullptr,
                             MEDIA_TYPE_APPSHARING, false, false, false, false, 0, 0, nullptr, false, nullptr, true,
                             nullptr, nullptr, nullptr, nullptr, false, false, nullptr, nullptr, nullptr);
    // Counted from the first measured round to the last acknowledgement:
    // everything the loop's thread allocates meanwhile, sockets, ICE, DTLS,
    // SCTP and timers alike.
    iomux->Run();
    const unsigned long allocations = counted;
    bound.Cancel();
    std::string result = failure;
    if (result.empty()) {
        const unsigned sent = ROUNDS * unsigned(sizes.size());
        if (offererSends && (b.messages != sent || a.acks != sent))
            result += "the answerer received " + std::to_string(b.messages) + " of " + std::to_string(sent) + "; ";
        if (answererSends && (a.messages != sent || b.acks != sent))
            result += "the offerer received " + std::to_string(a.messages) + " of " + std::to_string(sent) + "; ";
        if (a.damaged || b.damaged) result += "messages arrived damaged; ";
        // A message handed over leaves the session to join the next in new
        // storage: that one allocation, nothing else.
        unsigned joined = 0;
        for (unsigned n : sizes) joined += n > SctpRtc::MAX_PIECE;
        joined = joined * (ROUNDS - WARMUP) * ((offererSends ? 1 : 0) + (answererSends ? 1 : 0));
        const unsigned long expected = take ? joined : 0;
        if (allocations != expected)
            result += std::to_string(allocations) + " allocations for " + std::to_string(measured) + " messages (" +
                      std::to_string(expected) + " expected); ";
        if (take && (a.wrongTakes || b.wrongTakes || a.taken + b.taken < joined))
            result += "handed over " + std::to_string(a.taken + b.taken) + " messages, " +
                      std::to_string(a.wrongTakes + b.wrongTakes) + " wrongly; ";
    }
    if (a.closed) delete a.media;
    if (b.closed) delete b.media;
    delete provider;
    delete dtls;
    delete udp;
    delete tcp;
    delete iomux;
    return result;
}

}  // namespace

TEST(SctpSessionAllocations, SharingStreamBetweenMediaSessionsAllocatesNothingPerMessage)
{
    if (!tlstest::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_TRUE(tlstest::Pki().ok);
    InstallAllocationCount();
    // What the screen sink sends: a small control message, cells of a few
    // hundred bytes to a few kilobytes, and the largest cell it makes; and a
    // frame of the grid, 26 new cells of 64x64 32-bit pixels with their
    // header, queued at once.
    const std::vector<unsigned> mixed = {120, 300, 1075, 1076, 2900, 16000, 60000};
    const std::vector<unsigned> frame(26, 64 * 64 * 4 + 24);
    struct Case {
        const char* name;
        bool offererSends, answererSends;
        const std::vector<unsigned>* sizes;
    } cases[] = {
        {"the offerer (DTLS server) sends", true, false, &mixed},
        {"the answerer (DTLS client) sends", false, true, &mixed},
        {"both send at once", true, true, &mixed},
        {"the offerer sends grid frames", true, false, &frame},
        {"both send grid frames", true, true, &frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string result =
            netns::run("true", [&c] { return session_stream(c.offererSends, c.answererSends, *c.sizes); });
        if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
        EXPECT_EQ(result, "");
    }
}

// A user that keeps what it is given (a relay keeping the cells it relays)
// takes each joined message's storage from the session that delivered it,
// in either role: the session joins the next message in new storage, its
// only allocation for the message.
TEST(SctpSessionAllocations, AJoinedMessageIsHandedOverByTheSessionThatDeliveredIt)
{
    if (!tlstest::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_TRUE(tlstest::Pki().ok);
    InstallAllocationCount();
    const std::vector<unsigned> mixed = {120, 1075, 1076, 2900, 16395, 60000};
    const std::pair<bool, bool> senders[] = {{true, false}, {false, true}, {true, true}};
    for (const auto& s : senders) {
        SCOPED_TRACE(std::string(s.first ? "offerer sends " : "") + (s.second ? "answerer sends" : ""));
        const std::string result =
            netns::run("true", [&s, &mixed] { return session_stream(s.first, s.second, mixed, true); });
        if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
        EXPECT_EQ(result, "");
    }
}
