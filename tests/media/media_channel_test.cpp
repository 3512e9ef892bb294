// The packet paths of one connected channel, fed crafted datagrams: loss
// accounting, telephone events, reports, feedback, the DTMF queue and the
// send drop test. The channel sits on a session of its own without running
// the loop; what it sends is read from a peer socket.
#include "media/media_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "media/rtp/audio_endpoint.h"
#include "media/ice/stun_message.h"
#include "media/ice/turn.h"
#include "media/ice/turn_message.h"
#include "network/client_tcp_socket.h"
#include "network/client_udp_socket.h"
#include "runtime/address_text.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

struct User : UMedia {
    void MediaInitializeComplete(IMedia*, MediaConfig* local) override { delete local; }
    void MediaConnectResult(IMedia*, const char*) override {}
    void MediaRtpSendResult(IMedia*) override {}
    void MediaSctpSendResult(IMedia*) override {}
    void MediaRtpRecvResult(IMedia*, const uint8*, unsigned, uint32, unsigned, bool) override { payloads++; }
    void MediaSctpRecvResult(IMedia*, const uint8*, unsigned) override {}
    void MediaSctpRecvAck(IMedia*, uint32) override {}
    void MediaCloseComplete(IMedia*) override {}
    void MediaEventReceived(IMedia*, uint32 type, void* data) override
    {
        events.push_back(type);
        if (type == CHANNEL_MEDIA_ERROR || type == CHANNEL_MEDIA_WARNING) {
            ChannelMediaError* e = static_cast<ChannelMediaError*>(data);
            codes.push_back(e->code);
            delete e;
        }
        if (type == CHANNEL_MEDIA_STATISTICS) {
            ChannelMediaStatistics* st = static_cast<ChannelMediaStatistics*>(data);
            roundTrips.push_back(st->roundTrip);
            delete st;
        }
    }
    void MediaRtpRecv(IMedia*, const char*, uint16, uint32, uint8) override {}
    void MediaRtpDtmfNearStart(char digit) override { started += digit; }
    void MediaRtpDtmfNear(char digit) override { ended += digit; }
    uint32 AvailableAudioCoder(uint32 i) override { return i == 0 ? uint32(CODER_G711U) : 0u; }
    uint32 AvailableVideoCoder(uint32) override { return 0; }
    uint32 AvailableAppSharingCoder(uint32) override { return 0; }
    uint32 NumAudioCoders() override { return 1; }
    uint32 NumVideoCoders() override { return 0; }
    uint32 NumAppSharingCoders() override { return 0; }
    void RecordingStopped(const char*) override {}
    void RecordingStarted() override {}
    unsigned payloads = 0;
    std::vector<uint32> events, codes, roundTrips;
    std::string started, ended;
    unsigned Count(uint32 type) const
    {
        unsigned n = 0;
        for (uint32 t : events) n += t == type;
        return n;
    }
};

struct Log : IInstanceLog {
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "test"; }
};

std::vector<uint8> Rtp(uint16 seq, uint32 ts, uint8 pt = 0, std::vector<uint8> payload = std::vector<uint8>(160, 0xff))
{
    const uint8 header[12] = {0x80, pt, uint8(seq >> 8), uint8(seq), uint8(ts >> 24), uint8(ts >> 16), uint8(ts >> 8),
                              uint8(ts), 0x11, 0x22, 0x33, 0x44};
    std::vector<uint8> p(12 + payload.size());
    std::copy(header, header + 12, p.begin());
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

}

// A connected plain audio channel on 127.0.0.1 (the loop is not run; sends
// go to a local peer socket).
struct MediaChannelProbe {
    IIoMux* iomux;
    Log log;
    User user;
    ClientUDPSocketProvider* udp;
    ClientTCPSocketProvider* tcp;
    Media* media;
    MediaChannel* channel;
    IPaddr remote;
    int peer;
    uint16 peerPort;

    MediaChannelProbe()
    {
        debug->logging = false;
        iomux = IIoMux::Create(true, 0);
        udp = CreateClientUDPSocketProvider();
        tcp = CreateClientTCPSocketProvider();
        media = new Media(iomux, &user, &log, nullptr);
        media->udp = udp;
        // As a session's channels have one: a relayed RTCP path over TCP
        // follows RTP's.
        media->tcp = tcp;
        media->type = MEDIA_TYPE_AUDIO;
        MediaInterfaceChoice choice = {"127.0.0.1", false, true, false, 1, 1};
        channel = new MediaChannel(media, choice);
        media->channels.push_back(channel);
        channel->endpoint = new AudioEndpoint(CODER_G711U, channel, &log);
        channel->mediaReady = true;
        channel->dtmfRecvPt = 101;
        channel->payloadType = 0;
        channel->rtcpMux = true;
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(peer, reinterpret_cast<sockaddr*>(&a), &n);
        peerPort = ntohs(a.sin_port);
        remote = ip_address_from_text("127.0.0.1");
        channel->remoteAddr = remote;
        channel->remoteRtpPort = peerPort;
        channel->remoteRtcpPort = peerPort;
    }
    ~MediaChannelProbe()
    {
        close(peer);
        if (!closing) {
            CloseOnLoop();
            iomux->Run();
        }
        EXPECT_EQ(media->ChannelCount(), 0u);
        if (media->ChannelCount() == 0) delete media;
        pollTimer.reset();
        delete udp;
        delete tcp;
        delete iomux;
    }
    // The channel goes the way it always does: disconnected, its sockets
    // shut down on the loop, then deleted by the session; the loop ends
    // then. From inside a running loop, or by the destructor.
    struct Poll : UTimer {
        std::function<void()> fn;
        void TimerOnTimeout(ITimer*) override { fn(); }
    } poll;
    std::unique_ptr<ITimer> pollTimer;
    bool closing = false;
    void CloseOnLoop()
    {
        closing = true;
        channel->Disconnect(1);
        pollTimer.reset(new ITimer(iomux, &poll));
        int rounds = 0;
        poll.fn = [this, rounds]() mutable {
            if (media->ChannelCount() == 0 || ++rounds > 2000) iomux->OnShutdown();
            else pollTimer->Start(5);
        };
        pollTimer->Start(0);
    }
    void Rtp(const std::vector<uint8>& p)
    {
        std::vector<uint8> copy = p;
        channel->rtpDemux(nullptr, copy.data(), unsigned(copy.size()), &remote, channel->remoteRtpPort, false);
    }
    void Rtcp(const std::vector<uint8>& p)
    {
        std::vector<uint8> copy = p;
        channel->rtcpDemux(nullptr, copy.data(), unsigned(copy.size()), &remote, channel->remoteRtcpPort);
    }
    uint32 SlotLost() const { return channel->slotLost[channel->slotIndex]; }
    uint32 Ssrc() const { return channel->ssrc; }
    void Report() { channel->sendReport(); }
    void ReportTimerFires() { channel->TimerOnTimeout(&channel->reportTimer); }
    bool ReportTimerRunning() const { return channel->reportTimer.IsRunning(); }
    void MediaReady() { channel->setMediaReady(); }
    void SetReady(bool ready) { channel->mediaReady = ready; }
    unsigned DtmfCount() const { return channel->dtmfCount; }
    uint8 DtmfFirst() const { return channel->dtmfQueue[0]; }
    void ClearDtmf() { channel->dtmfCount = 0; }
    void DropOnSend(unsigned percent) { channel->dropSend.percent = percent; }
    // The RTP TURN client starts its allocation over UDP, with the peer
    // socket as the server; the answer is the Allocate it sent there.
    std::vector<uint8> StartTurnOverUdp()
    {
        // RTP and RTCP on one port offered: RTCP's own allocation waits for
        // RTP's, so the first request is RTP's.
        media->rtcpMux = true;
        channel->turnServer = ChannelServer{"127.0.0.1", peerPort, false};
        channel->turnServerAddr = remote;
        channel->turnRtp->serverAddr = remote;
        channel->turnRtp->serverPort = peerPort;
        channel->turnRtp->startAllocation(TURN_START_RTP);
        std::vector<std::vector<uint8>> sent = Sent();
        return sent.empty() ? std::vector<uint8>() : sent.front();
    }
    // The server's TCP alternative on the same address and port connects
    // and takes over, as the connect completion does it.
    void TcpTakesOver(ISocket* connection)
    {
        channel->turnAlt = ChannelServer{"127.0.0.1", peerPort, true};
        channel->turnAltAddr = remote;
        channel->turnAltPending = true;
        channel->turnAltTcpSocket = connection;
        // Not really connected: the client's requests go nowhere.
        channel->turnAltTcpConnected = false;
        channel->useAlternative("test");
        channel->turnRtp->turnTcpConnecting();
        channel->turnRtp->startAllocation(TURN_START_RTP);
    }
    // A TCP connection to the server that is not the client's transport (an
    // alternative that lost the race); the channel owns it from here on.
    void KeepStaleConnection(ISocket* connection) { channel->turnAltTcpSocket = connection; }
    ISocket* RtpSocket() const { return channel->rtpSocket; }
    ISocket* TurnTcpSocket() const { return channel->turnTcpSocket; }
    ISocket* TcpSocket(ISocketProvider* tcp) { return tcp->CreateSocket(iomux, channel, &log, false, nullptr); }
    // A packet from the server's address and port, arriving on that socket.
    void FromServer(ISocket* via, const std::vector<uint8>& p)
    {
        std::vector<uint8> copy = p;
        channel->rtpDemux(via, copy.data(), unsigned(copy.size()), &remote, peerPort, false);
    }
    const Turn* TurnRtp() const { return channel->turnRtp; }
    // Datagrams the channel sent to the peer so far. The probe calls the
    // channel outside a loop turn, so the turn's end, where the sockets hand
    // what they were given to the kernel, is played here.
    std::vector<std::vector<uint8>> Sent()
    {
        for (ISocket* s : {channel->rtpSocket, channel->rtcpSocket})
            if (UIoTurnEnd* end = dynamic_cast<UIoTurnEnd*>(s)) end->IoTurnEnd();
        std::vector<std::vector<uint8>> out;
        uint8 buf[2048];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }
};

TEST(MediaChannel, SequenceLossAccounting)
{
    struct Case {
        const char* name;
        std::vector<uint16> sequence;
        uint32 cumulative;
        uint32 slot;
    } cases[] = {
        {"in order", {10, 11, 12}, 0, 0},
        {"three missing", {10, 14}, 3, 3},
        {"a gap of ten and more counts once, the slot all", {10, 30}, 1, 19},
        {"a late packet takes one back", {10, 14, 12}, 2, 2},
        {"a late packet does not move the highest number", {10, 14, 12, 15}, 2, 2},
        {"a duplicate changes nothing", {10, 11, 11, 12}, 0, 0},
        {"across the wrap", {65534, 65535, 1}, 1, 1},
    };
    for (const Case& c : cases) {
        MediaChannelProbe p;
        uint32 ts = 0;
        for (uint16 s : c.sequence) p.Rtp(Rtp(s, ts += 160));
        EXPECT_EQ(p.channel->CumulativeLost(), c.cumulative) << c.name;
        EXPECT_EQ(p.SlotLost(), c.slot) << c.name;
        EXPECT_EQ(p.user.payloads, c.sequence.size()) << c.name;
    }
}

TEST(MediaChannel, MalformedRtpIsDroppedAndCounted)
{
    struct Case {
        const char* name;
        std::vector<uint8> packet;
    } cases[] = {
        {"11 bytes", [] { auto p = Rtp(1, 1); p.resize(11); return p; }()},
        {"CSRCs past the end", [] { auto p = Rtp(1, 1, 0, {1, 2, 3}); p[0] |= 0x0f; return p; }()},
        {"extension past the end", [] { auto p = Rtp(1, 1, 0, {0, 0, 0x10, 0}); p[0] |= 0x10; return p; }()},
        {"padding longer than the payload", [] { auto p = Rtp(1, 1, 0, {1, 2, 200}); p[0] |= 0x20; return p; }()},
        {"zero padding count", [] { auto p = Rtp(1, 1, 0, {1, 2, 0}); p[0] |= 0x20; return p; }()},
    };
    for (const Case& c : cases) {
        MediaChannelProbe p;
        p.Rtp(c.packet);
        EXPECT_EQ(p.user.payloads, 0u) << c.name;
        EXPECT_EQ(p.channel->Counters().badRtp, 1u) << c.name;
    }
}

TEST(MediaChannel, TelephoneEventsOncePerEvent)
{
    MediaChannelProbe p;
    auto event = [](uint8 e, bool end) { return std::vector<uint8>{e, uint8(end ? 0x80 : 0), 0x03, 0xc0}; };
    p.Rtp(Rtp(1, 800, 101 | 0x80, event(5, false)));
    p.Rtp(Rtp(2, 800, 101, event(5, false)));
    p.Rtp(Rtp(3, 800, 101, event(5, true)));
    p.Rtp(Rtp(4, 800, 101, event(5, true)));
    p.Rtp(Rtp(5, 2400, 101, event(11, true)));
    p.Rtp(Rtp(6, 2400, 101, event(11, true)));
    p.Rtp(Rtp(7, 4000, 101, event(40, true)));   // no character: logged only
    EXPECT_EQ(p.user.started, "5#");
    EXPECT_EQ(p.user.ended, "5#");
    EXPECT_EQ(p.user.payloads, 0u);
}

TEST(MediaChannel, FeedbackAndReports)
{
    MediaChannelProbe p;
    p.Rtp(Rtp(1, 160));
    // Two FIR entries with the same sequence number: one request.
    std::vector<uint8> fir = {0x84, 206, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 7, 0, 0, 0,
                              0x11, 0x22, 0x33, 0x44, 7, 0, 0, 0};
    p.Rtcp(fir);
    EXPECT_EQ(p.user.Count(CHANNEL_FULL_INTRA_REQUEST), 1u);
    fir[16] = fir[24] = 8;
    p.Rtcp(fir);
    EXPECT_EQ(p.user.Count(CHANNEL_FULL_INTRA_REQUEST), 2u);
    // PLI, and a NACK naming our stream.
    p.Rtcp({0x81, 206, 0, 2, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0});
    EXPECT_EQ(p.user.Count(CHANNEL_PICTURE_LOSS), 1u);
    uint32 own = p.Ssrc();
    p.Rtcp({0x81, 205, 0, 3, 0, 0, 0, 9, uint8(own >> 24), uint8(own >> 16), uint8(own >> 8), uint8(own), 0, 5, 0, 1});
    EXPECT_EQ(p.user.Count(CHANNEL_NACK), 1u);
    // A report packet whose length runs past the datagram stops the walk.
    p.Rtcp({0x81, 206, 0, 9, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0});
    EXPECT_EQ(p.user.Count(CHANNEL_PICTURE_LOSS), 1u);
    EXPECT_EQ(p.channel->Counters().badRtcp, 1u);

    // An SR with a report block on our stream: one statistics event; the
    // same figures again (round trip within 32 units): none.
    // The report's LSR is "now", so that the round trip stays near 0.
    auto ntpMiddle = [] {
        timeval tv;
        gettimeofday(&tv, nullptr);
        uint32 seconds = uint32(tv.tv_sec) + 2208988800u;
        return (seconds << 16) | uint32(((uint64(tv.tv_usec) << 32) / 1000000) >> 16);
    };
    auto sr = [&](uint32 lost, uint32 jitter) {
        uint32 lsr = ntpMiddle();
        std::vector<uint8> r = {0x81, 200, 0, 12, 0x11, 0x22, 0x33, 0x44};
        r.resize(28, 0);
        std::vector<uint8> block = {uint8(own >> 24), uint8(own >> 16), uint8(own >> 8), uint8(own), 0, 0, 0,
                                    uint8(lost), 0, 0, 0, 1, 0, 0, 0, uint8(jitter), uint8(lsr >> 24), uint8(lsr >> 16),
                                    uint8(lsr >> 8), uint8(lsr),
                                    0, 0, 0, 0};
        r.insert(r.end(), block.begin(), block.end());
        return r;
    };
    p.Rtcp(sr(2, 10));
    EXPECT_EQ(p.user.Count(CHANNEL_MEDIA_STATISTICS), 1u);
    p.Rtcp(sr(2, 12));
    // The round trip is measured on the wall clock: on a loaded machine it
    // may itself move by more than 32 units between the two reports, and
    // then an event is right.
    size_t events = p.user.Count(CHANNEL_MEDIA_STATISTICS);
    ASSERT_EQ(p.user.roundTrips.size(), events);
    if (events != 1u) {
        ASSERT_EQ(events, 2u);
        int32 moved = int32(p.user.roundTrips[1] - p.user.roundTrips[0]);
        EXPECT_TRUE(moved > 32 || moved < -32) << "jitter moved by 2 only, round trip by " << moved;
    }
    p.Rtcp(sr(3, 12));
    EXPECT_EQ(p.user.Count(CHANNEL_MEDIA_STATISTICS), events + 1) << "cumulative lost changed";
}

TEST(MediaChannel, SenderReportAndFractionLost)
{
    MediaChannelProbe p;
    uint32 ts = 0;
    for (uint16 s : {1, 2, 3, 8}) p.Rtp(Rtp(s, ts += 160));
    p.channel->RtpSend(std::vector<uint8>(160, 0xff).data(), 160, 5000, 0, false);
    p.Sent();
    p.Report();
    std::vector<std::vector<uint8>> sent = p.Sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8>& r = sent[0];
    ASSERT_GE(r.size(), 52u + 8);
    EXPECT_EQ(r[1], 200);
    EXPECT_EQ(r[0] & 0x1f, 1);
    // 8 expected, 4 received: fraction 128/256, cumulative 4.
    EXPECT_EQ(r[28 + 4], 128);
    EXPECT_EQ(r[28 + 7], 4);
    EXPECT_EQ(uint32(r[20]) << 24 | uint32(r[21]) << 16 | uint32(r[22]) << 8 | r[23], 1u) << "packets sent";
    // SDES after the SR: CNAME, NAME, TOOL.
    EXPECT_EQ(r[53], 202);
    std::string sdes(r.begin() + 52, r.end());
    EXPECT_NE(sdes.find("client@127.0.0.1"), std::string::npos);
    EXPECT_NE(sdes.find("velmora"), std::string::npos);
    // The next interval lost nothing: fraction 0, cumulative still 4.
    for (uint16 s : {9, 10}) p.Rtp(Rtp(s, ts += 160));
    p.Report();
    sent = p.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][28 + 4], 0);
    EXPECT_EQ(sent[0][28 + 7], 4);
}

// The server's Allocate success for that request: relayed at
// 192.0.2.10:relayedPort.
std::vector<uint8> AllocateSuccess(const std::vector<uint8>& request, uint16 relayedPort)
{
    uint8 m[64] = {};
    IceStun::put16(m, TURN_ALLOCATE_RESPONSE);
    memcpy(m + 4, request.data() + 4, 16);
    IPaddr relayed = IPaddr::FromV4(192, 0, 2, 10);
    unsigned pos = IceStun::putXorAddress(m, 20, TURN_ATTR_XOR_RELAYED_ADDRESS, &relayed, relayedPort, m + 4);
    const uint8 lifetime[4] = {0, 0, 0x02, 0x58};
    pos = IceStun::putAttribute(m, pos, TURN_ATTR_LIFETIME, lifetime, 4);
    IceStun::put16(m + 2, uint16(pos - 20));
    return std::vector<uint8>(m, m + pos);
}

// A server takes UDP and TCP on one address and port. The answer to the
// Allocate counts only when it comes over the transport the client uses
// now: a late UDP answer after the TCP connection took over (same
// transaction) would give the client an allocation it no longer talks to.
TEST(MediaChannel, TurnAnswersCountOnlyOverTheTransportInUse)
{
    struct Case {
        const char* name;
        bool tcpTookOver;
        bool overTcp;    // the answer arrives on the TCP connection, else on the RTP socket
        bool taken;
    } cases[] = {
        {"UDP in use, answer over UDP", false, false, true},
        {"UDP in use, answer over a TCP connection", false, true, false},
        {"TCP took over, late answer over UDP", true, false, false},
        {"TCP took over, answer over TCP", true, true, true},
    };
    std::unique_ptr<ClientTCPSocketProvider> tcp(CreateClientTCPSocketProvider());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaChannelProbe probe;
        std::vector<uint8> allocate = probe.StartTurnOverUdp();
        ASSERT_GE(allocate.size(), 20u);
        ASSERT_EQ(allocate[1], 0x03) << "not an Allocate";
        ISocket* connection = probe.TcpSocket(tcp.get());
        if (c.tcpTookOver) {
            probe.TcpTakesOver(connection);
            ASSERT_EQ(probe.TurnTcpSocket(), connection);
        }
        else
            probe.KeepStaleConnection(connection);
        ASSERT_EQ(probe.TurnRtp()->state(), TURN_ALLOCATING);
        probe.FromServer(c.overTcp ? connection : probe.RtpSocket(), AllocateSuccess(allocate, 5000));
        if (c.taken) {
            EXPECT_EQ(probe.TurnRtp()->state(), TURN_ALLOCATED);
            EXPECT_EQ(probe.TurnRtp()->relayedPort, 5000);
        }
        else {
            EXPECT_EQ(probe.TurnRtp()->state(), TURN_ALLOCATING) << "an answer from elsewhere was taken";
            EXPECT_EQ(probe.TurnRtp()->relayedPort, 0);
        }
    }
}

// Sender reports from the report timer: the loop's timers catch up after
// the loop was held up, so the timer can come back right after a report.
// Whenever it comes, a report leaves only a full interval after the last one;
// earlier, the timer waits for the rest of the interval.
TEST(MediaChannel, ReportTimerKeepsTheInterval)
{
    const struct {
        const char* name;
        int64 afterMs;   // since the report before, when the timer comes back
        bool reports;
    } rows[] = {
        {"in the same catch-up pass", 0, false},
        {"24 ms later", 24, false},
        {"one millisecond short", 4999, false},
        {"a full interval later", 5000, true},
        {"long after (a slow loop)", 12000, true},
    };
    // Only the time the rows advance passes: on a slow machine the real
    // clock would carry "one millisecond short" over the interval.
    struct Held {
        Held() { media_channel_hold_clock(true); }
        ~Held() { media_channel_hold_clock(false); }
    } held;
    for (const auto& r : rows) {
        MediaChannelProbe p;
        p.ReportTimerFires();
        ASSERT_EQ(p.Sent().size(), 1u) << r.name << ": the first report";
        media_channel_advance_clock(r.afterMs);
        p.ReportTimerFires();
        EXPECT_EQ(p.Sent().size(), r.reports ? 1u : 0u) << r.name;
        EXPECT_TRUE(p.ReportTimerRunning()) << r.name << ": the reports stopped";
        if (!r.reports) {
            // The rest of the interval later, the report goes.
            media_channel_advance_clock(5000 - r.afterMs);
            p.ReportTimerFires();
            EXPECT_EQ(p.Sent().size(), 1u) << r.name << ": after the rest of the interval";
        }
    }
}

// The same on a running loop that was held up for two intervals right after
// media became ready: both reports fall due in one timer pass, and only one
// may leave then.
TEST(MediaChannel, HeldUpLoopSendsOneReport)
{
    MediaChannelProbe p;
    p.MediaReady();
    struct Step : UTimer {
        std::function<void()> fn;
        void TimerOnTimeout(ITimer*) override { fn(); }
    } hold, end;
    ITimer holdTimer(p.iomux, &hold), endTimer(p.iomux, &end);
    const unsigned holdMs = 10200;
    hold.fn = [&] {
        // Past the second report's time. A timer started in a timer's
        // callback counts from that timer's expiry: the end comes 500 ms
        // after the loop is back.
        usleep(holdMs * 1000);
        endTimer.Start(holdMs + 500);
    };
    unsigned reports = 0;
    end.fn = [&] {
        for (const std::vector<uint8>& d : p.Sent()) reports += d.size() > 1 && d[1] == 200;
        p.CloseOnLoop();
    };
    holdTimer.Start(0);
    p.iomux->Run();
    EXPECT_EQ(reports, 1u);
}

TEST(MediaChannel, DtmfQueueAndSendDrops)
{
    MediaChannelProbe p;
    // Sixteen queued, the seventeenth refused; "a" stands for A, "x" for nothing.
    p.SetReady(false);
    for (int i = 0; i < 16; i++) p.channel->SendDtmf('1', 101);
    p.channel->SendDtmf('2', 101);
    EXPECT_EQ(p.DtmfCount(), 16u);
    p.ClearDtmf();
    p.channel->SendDtmf('x', 101);
    EXPECT_EQ(p.DtmfCount(), 0u);
    p.channel->SendDtmf('a', 101);
    ASSERT_EQ(p.DtmfCount(), 1u);
    EXPECT_EQ(p.DtmfFirst(), 12);

    // 10% dropped on send: after nine packets one to four go missing and the
    // receiver sees a gap of exactly that size.
    MediaChannelProbe q;
    q.DropOnSend(10);
    std::vector<uint8> payload(160, 0xff);
    for (unsigned i = 0; i < 30; i++) q.channel->RtpSend(payload.data(), 160, i * 160, 0, false);
    std::vector<std::vector<uint8>> sent = q.Sent();
    ASSERT_GE(sent.size(), 20u);
    unsigned gaps = 0;
    for (size_t i = 1; i < sent.size(); i++) {
        uint16 a = uint16(sent[i - 1][2] << 8 | sent[i - 1][3]), b = uint16(sent[i][2] << 8 | sent[i][3]);
        uint32 ta = uint32(sent[i - 1][7]) | uint32(sent[i - 1][6]) << 8, tb = uint32(sent[i][7]) | uint32(sent[i][6]) << 8;
        unsigned dropped = (tb - ta) / 160 - 1;
        EXPECT_EQ(uint16(b - a), dropped + 1) << "packet " << i;
        if (dropped) {
            gaps++;
            EXPECT_LE(dropped, 4u);
        }
    }
    EXPECT_GE(gaps, 1u);
}
