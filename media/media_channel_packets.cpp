// The packet paths of a media channel: demultiplexing what arrives, RTP and
// RTCP reception, sending with the transport choice, telephone events,
// key-frame requests, sender reports and the loss statistics.
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "media/media_channel.h"
#include "media/rtp/media_endpoint.h"
#include "media/srtp_session.h"
#include "runtime/address_text.h"
#include "runtime/identifiers.h"

// Sorts arriving datagrams and stream frames by sender and first byte among TURN, ICE, DTLS, RTCP
// and RTP, and turns outgoing payloads into protected packets. Reception unwraps TURN channel
// data, decrypts, checks the header, follows a moved peer, updates loss and jitter, and hands the
// payload to the endpoint. Those counters feed the sender reports and the loss timers, which tell
// the user. Media, digits and reports share one SSRC and leave through sendPacket, which picks
// relay, TCP stream or UDP. Handlers may disconnect the channel, so the receive paths test
// disconnected again before they rearm a socket.
#define CLOG(...) log->Log(LOG_MEDIA_CHANNEL, __VA_ARGS__)

namespace {

// The datagram receives pass this length, so the buffers behind them must hold at least 8192
// bytes. It is also the largest frame tcpStreamReceive takes.
constexpr unsigned RECV_BUFFER = 8192;
constexpr unsigned RTP_HEADER = 12;
// A key-frame request goes out once and is then repeated five times, 100 ms apart, so it spans
// about half a second.
constexpr unsigned FIR_RETRANSMIT_MS = 100;
constexpr unsigned FIR_REPEATS = 5;
constexpr unsigned LOSS_WINDOW_MS = 10000;
constexpr unsigned LOSS_RATE_MS = 1000;
// Two thresholds keep the alarm from flapping: it is set at 56 percent and can be set again only
// after the rate fell to 2 percent or less.
constexpr unsigned LOSS_RATE_REPORT = 56;
constexpr unsigned LOSS_RATE_CLEAR = 2;
constexpr unsigned SRTP_FAILURES_REPORTED = 10;
// In 8 kHz ticks: 1600 / 8000 is 200 ms.
constexpr uint32 JITTER_LOSS_TICKS = 1600;
constexpr uint8 PT_COMFORT_NOISE = 13;
// At 8 kHz, 960 ticks are 120 ms, 1040 are 130 ms, and the 1760 of DTMF_SPAN are 220 ms.
constexpr uint16 DTMF_DURATION = 960;
constexpr uint16 DTMF_END_DURATION = 1040;
constexpr uint32 DTMF_SPAN = 960 + 800;
// Seconds between 1900, where NTP time starts, and 1970, where Unix time starts.
constexpr unsigned NTP_UNIX_OFFSET = 2208988800u;
constexpr const char* TOOL = "velmora";

// Reads network byte order one byte at a time, so p needs no alignment; the caller must have
// checked that the bytes are there.
inline uint16 get16(const uint8* p)
{
    return uint16(p[0] << 8 | p[1]);
}

inline uint32 get32(const uint8* p)
{
    return uint32(p[0]) << 24 | uint32(p[1]) << 16 | uint32(p[2]) << 8 | p[3];
}

inline void put16(uint8* p, uint16 v)
{
    p[0] = uint8(v >> 8);
    p[1] = uint8(v);
}

inline void put32(uint8* p, uint32 v)
{
    p[0] = uint8(v >> 24);
    p[1] = uint8(v >> 16);
    p[2] = uint8(v >> 8);
    p[3] = uint8(v);
}

// Compares the 16 address bytes and no port; callers test the port themselves.
bool same(const IPaddr& a, const IPaddr& b)
{
    return memcmp(a.b, b.b, 16) == 0;
}

std::string text(const IPaddr& a)
{
    char t[80];
    ip_address_to_text(t, sizeof t, &a, 0);
    return t;
}

// The middle 32 bits of the wall clock's NTP time.
uint32 ntpMiddleNow()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    uint32 seconds = uint32(tv.tv_sec) + NTP_UNIX_OFFSET;
    // The cast has to come before the shift, as up to 999999 shifted by 32 bits needs 64.
    uint32 fraction = uint32((uint64(tv.tv_usec) << 32) / 1000000);
    // Units of 1/65536 second: half a second has the fraction 0x80000000 and gives 0x8000 in the
    // low half. With 16 bits of seconds the value wraps after about 18 hours, so only differences
    // are of use.
    return (seconds << 16) | (fraction >> 16);
}

void ntpNow(uint32* seconds, uint32* fraction)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    *seconds = uint32(tv.tv_sec) + NTP_UNIX_OFFSET;
    *fraction = uint32((uint64(tv.tv_usec) << 32) / 1000000);
}

bool privateAddress(const IPaddr& a)
{
    if (a.IsV4Mapped()) {
        const uint8* v = a.V4();
        // The mask takes in 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
        return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
    }
    // The IPv6 ranges fc00::/7, unique local, and fec0::/10, the former site-local one.
    return (a.b[0] & 0xfe) == 0xfc || (a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0xc0);
}

}

// multiplier picks a rate here and is not a factor: 6 * 8000 would give 48000, but 11 * 8000 is
// 88000 and not the 90000 of video.
uint32 MediaChannel::clockRate() const
{
    // Opus runs at 48 kHz, video at 90 kHz, everything else at 8 kHz.
    return multiplier == 6 ? 48000 : multiplier == 11 ? 90000 : 8000;
}

uint32 MediaChannel::streamTicksNow() const
{
    // Multiplied in 64 bits and then cut to 32, so the result wraps as RTP timestamps do and only
    // differences have a meaning. 20 ms at 48 kHz are 960 ticks.
    return uint32(uint64(media_channel_now_ms()) * clockRate() / 1000);
}

// A server often takes UDP and TCP on the same address and port: once the
// TCP connection took over, a late answer of the server over UDP (to the
// Allocate that went out there first, with the same transaction) would hand
// the client an allocation it no longer talks to. Only what arrives over the
// transport the client uses now is the server's.
bool MediaChannel::fromTurnServer(const Turn* client, const ISocket* socket, const IPaddr* src, uint16 srcPort) const
{
    // Without this test a null socket would equal the member of a transport that has no socket
    // either.
    if (!socket) return false;
    bool rtcp = client == turnRtcp;
    const ISocket* now = turnServer.tcp ? (rtcp ? turnRtcpTcpSocket : turnTcpSocket) : (rtcp ? rtcpSocket : rtpSocket);
    return socket == now && client->serverPort && srcPort == client->serverPort && same(*src, client->serverAddr);
}

// ---------------------------------------------------------------------------
// Receiving

void MediaChannel::SocketRecvFromResult(ISocket* socket, void* buffer, size_t length, uint64_t addressFirst,
                                        uint64_t addressLast, uint16_t sourcePort)
{
    if (disconnected) return;
    IPaddr src;
    socket_address_from_halves(addressFirst, addressLast, src.b);
    uint8* data = static_cast<uint8*>(buffer);
    if (socket == rtpSocket || socket == mcSocket) {
        // The demultiplexers read the first byte at once, so an empty datagram must not reach
        // them; the receive is rearmed all the same.
        if (length) rtpDemux(socket, data, unsigned(length), &src, sourcePort, false);
        // Handlers called for the packet may have disconnected the channel or closed the socket,
        // so the members are tested again before the next receive.
        if (disconnected) return;
        if (socket == rtpSocket && rtpSocket) rtpSocket->Recv(rtpBuffer, RECV_BUFFER, false);
        else if (socket == mcSocket && mcSocket) mcSocket->Recv(mcBuffer, RECV_BUFFER, false);
        return;
    }
    if (socket == rtcpSocket) {
        if (length) rtcpDemux(socket, data, unsigned(length), &src, sourcePort);
        if (!disconnected && rtcpSocket) rtcpSocket->Recv(rtcpBuffer, RECV_BUFFER, false);
        return;
    }
    CLOG("MediaChannel(%p,%p,%d)::SocketRecvFromResult unknown socket recv=%d %s Media=%s", static_cast<void*>(this),
         static_cast<void*>(socket), 0, int(length), text(src).c_str(), media_type_name(type));
}

void MediaChannel::SocketRecvResult(ISocket* socket, void*, size_t length)
{
    CLOG("MediaChannel(%p,%p)::SocketRecvResult recv=%d %s (%d,%d) (%x,%x)", static_cast<void*>(this),
         static_cast<void*>(socket), int(length), address.c_str(), tunnelRtp, tunnelRtcp, 0, 0);
    if (disconnected || length == 0) return;
    if (socket == turnTcpSocket || socket == turnRtcpTcpSocket || socket == turnAltTcpSocket) {
        turnTcpReceive(socket, length);
        return;
    }
    if (socket == tcpStreamSocket) tcpStreamReceive(length);
}

void MediaChannel::turnTcpReceive(ISocket* socket, size_t length)
{
    bool rtcp = socket == turnRtcpTcpSocket;
    TurnTcpStream* stream = rtcp ? turnRtcpStream : socket == turnAltTcpSocket ? turnAltStream : turnStream;
    // A reference, so that clearing it below changes the flag of the connection the bytes came
    // from.
    bool& tunnel = rtcp ? tunnelRtcp : socket == turnAltTcpSocket ? tunnelAlt : tunnelRtp;
    // The alternative's connection also works for turnRtp; there is no client of its own for it.
    Turn* client = rtcp ? turnRtcp : turnRtp;
    stream->received(unsigned(length));
    if (tunnel) {
        // Negative is an answer other than the expected one, 0 an answer that is not complete yet,
        // and a positive value the length of the answer in the stream.
        int header = turn_tunnel_response(stream->data(), stream->size());
        if (header < 0) {
            CLOG("MediaChannel(%p)::SocketRecvResult unexpected tunnel response %.*s", static_cast<void*>(this),
                 int(std::min(stream->size(), 64u)), reinterpret_cast<const char*>(stream->data()));
            socket->Shutdown();
            return;
        }
        if (header == 0) {
            startTurnTcpReceive(socket);
            return;
        }
        CLOG("MediaChannel(%p)::SocketRecvResult connect tunnel response %u", static_cast<void*>(this), 200u);
        tunnel = false;
        // Bytes of the server may follow the proxy's answer in the same read. Skipping just the
        // answer leaves them for the frame loop below.
        stream->skip(unsigned(header));
        // The allocation starts only now, because until the tunnel stood the other end of this
        // connection was the proxy and not the TURN server.
        client->startAllocation((rtcp ? TURN_START_RTCP : TURN_START_RTP) | (media->stunSlow ? TURN_SLOW : 0));
    }
    // One read may bring several frames or a part of one. A part stays in the stream until more
    // bytes complete it; broken framing ends the connection, as the start of the next frame is no
    // longer known.
    for (;;) {
        unsigned frameLength = 0;
        bool broken = false;
        const uint8* frame = stream->frame(&frameLength, &broken);
        if (broken) {
            socket->Shutdown();
            return;
        }
        if (!frame) break;
        // The demultiplexers work in place: copy the frame out of the stream.
        uint8 copy[TURN_TCP_BUFFER];
        memcpy(copy, frame, frameLength);
        // Must follow the copy: frame points into the stream, which gives these bytes up here.
        stream->consumed(frameLength);
        // A stream read has no source address. The client's server stands in for it, which is what
        // fromTurnServer compares with.
        IPaddr server = client->serverAddr;
        if (rtcp)
            rtcpDemux(socket, copy, frameLength, &server, client->serverPort);
        else
            rtpDemux(socket, copy, frameLength, &server, client->serverPort, false);
        if (disconnected) return;
    }
    // A frame may have led to the closing of this socket; it is read again only if it still is one
    // of the channel's.
    if (socket == turnTcpSocket || socket == turnRtcpTcpSocket || socket == turnAltTcpSocket)
        startTurnTcpReceive(socket);
}

// Alternates between two receives: two length bytes, then one packet of that length. The bytes
// 0x01 0x2c, for example, start a receive of 300 bytes into tcpBuffer, after which the next length
// is read.
void MediaChannel::tcpStreamReceive(size_t length)
{
    if (tcpReadingLength) {
        if (length < 2) return;
        tcpExpect = get16(lengthBuffer);
        // An empty frame has no first byte to sort by, so the next length is read straight away.
        if (tcpExpect == 0) {
            tcpStreamSocket->Recv(lengthBuffer, 2, false);
            return;
        }
        // A longer frame ends the connection instead of running past the receive buffer.
        if (tcpExpect > RECV_BUFFER) {
            tcpStreamSocket->Shutdown();
            return;
        }
        tcpReadingLength = false;
        tcpStreamSocket->Recv(tcpBuffer, tcpExpect, false);
        return;
    }
    rtpDemux(tcpStreamSocket, tcpBuffer, unsigned(length), &tcpPeerAddr, tcpPeerPort, true);
    // The packet just handled may have ended the channel or the connection.
    if (disconnected || !tcpStreamSocket) return;
    tcpReadingLength = true;
    tcpStreamSocket->Recv(lengthBuffer, 2, false);
}

// Needs at least one byte. TURN channel data is unwrapped first, and the packet inside then takes
// the same path with the relayed peer as its source. The first byte decides the rest: below 64
// TURN, ICE and DTLS are tried in turn, 64 to 127 may be DTLS, and from 128 it is RTCP or RTP. A
// handler that returns true has taken the packet.
void MediaChannel::rtpDemux(ISocket* socket, uint8* data, unsigned length, const IPaddr* src, uint16 srcPort,
                            bool fromTcp)
{
    if (log->logFlags & LOG_MEDIA_CHANNEL)
        CLOG("MediaChannel(%p,%p)::mediaRecvEvent recv=%d ch0=0x%x %s Media=%s", static_cast<void*>(this),
             static_cast<void*>(socket), int(length), data[0], text(*src).c_str(), media_type_name(type));
    IPaddr peer = *src;
    uint16 peerPort = srcPort;
    uint16 channel = 0;
    uint8* p = data;
    unsigned n = length;
    bool fromServer = !fromTcp && fromTurnServer(turnRtp, socket, src, srcPort);
    // An alternative over UDP answers on the RTP socket, the only place the
    // client's requests reach it.
    bool fromAlt = !fromTcp && turnAltPending && !turnAlt.tcp && socket && socket == rtpSocket && turnAlt.port &&
                   srcPort == turnAlt.port && same(*src, turnAltAddr);
    // Channel data starts with a channel number and a length of 16 bits each. It is looked for
    // only in packets of a TURN server.
    if (p[0] >= 64 && p[0] <= 127 && (fromServer || fromAlt) && n >= 4) {
        uint16 number = get16(p);
        unsigned l = get16(p + 2);
        IPaddr channelPeer;
        uint16 channelPort = 0;
        // Up to three bytes of padding may follow the data: a length of 5 is accepted in a packet
        // of 9 to 12 bytes. With an unknown channel number the packet is left as it came.
        if (l + 4 <= n && n - (l + 4) <= 3 && turnRtp->peerOfChannel(number, &channelPeer, &channelPort)) {
            peer = channelPeer;
            peerPort = channelPort;
            channel = number;
            p += 4;
            n = l;
            if (n == 0) return;
        }
    }
    if (!channel || p[0] < 128) {
        if (p[0] < 64) {
            // TURN messages are looked for only outside a channel, as bytes inside one come from
            // the peer and not from the server.
            if (!channel && (fromServer || fromAlt) && turnRtp->isTurnMessage(p, n)) {
                // The first TURN answer settles which server is used. This happens before
                // iceTurnRecv, so that the client handles the message under the final choice.
                if (fromAlt) useAlternative("mediaRecvEvent");
                else if (turnAltPending) cancelAlternative("mediaRecvEvent");
                if (turnRtp->iceTurnRecv(socket, &peer, peerPort, &localAddr, rtpPort, p, n)) return;
            }
            // A check that came through a channel was sent to the relayed address, so ICE must be
            // given that one as the local side and not the socket's own.
            const IPaddr* l = channel ? &turnRtp->relayedAddr : &localAddr;
            uint16 lPort = channel ? turnRtp->relayedPort : rtpPort;
            if (iceStunRecv(socket, &peer, peerPort, l, lPort, p, n, channel)) return;
            if (dtlsRtp && fromDtlsPeer(peer, peerPort, false) && dtlsRtp->dtlsRecv(p, n, peer.b, peerPort)) return;
        }
        else if (p[0] < 128) {
            if (dtlsRtp && fromDtlsPeer(peer, peerPort, false) && dtlsRtp->dtlsRecv(p, n, peer.b, peerPort)) return;
        }
    }
    if (p[0] < 128) return;
    // On a shared port the second byte tells RTCP from RTP. RTP with the marker bit and a payload
    // type from 72 to 78 has the same values (0x80 | 72 is 200), so such packets are taken for
    // RTCP.
    if (rtcpMux && n >= 2 && p[1] >= 200 && p[1] <= 206) {
        if (rtcpBuffer || reliable) {
            // RTCP must come from the current peer exactly, while RTP goes on with its source,
            // because rtpReceive can follow a peer that moved.
            bool fromRemote = same(peer, remoteAddr) && peerPort == remoteRtpPort;
            if (fromRemote) rtcpReceive(p, n);
        }
        return;
    }
    // A first byte from 128 to 191 has version 2 in its top two bits. Until mediaReady is set,
    // packets are dropped before they touch sequence or loss state.
    if (endpoint && mediaReady && n >= RTP_HEADER && p[0] <= 191) {
        rtpReceive(p, n, &peer, peerPort);
        return;
    }
    if (n < RTP_HEADER && p[0] <= 191) counters.badRtp++;
}

// DTLS comes only from the address the connectivity checks chose: the
// engine binds to its peer only when the handshake has gone some way, and
// until then whoever sent first could end or take over the handshake. The
// checks set the address before the leg starts; a datagram from elsewhere
// is not the peer's.
bool MediaChannel::fromDtlsPeer(const IPaddr& peer, uint16 peerPort, bool rtcpLeg) const
{
    return same(peer, remoteAddr) && peerPort == (rtcpLeg ? remoteRtcpPort : remoteRtpPort);
}

bool MediaChannel::dropReceived(const char* what, unsigned length, uint16 sequence)
{
    Drop& d = dropRecv;
    if (!d.percent) return false;
    if (d.further) {
        d.further--;
        CLOG("MediaChannel(%p)::%s drop message len=%d numAllowPackets=%d dropSeveral=%d", static_cast<void*>(this),
             what, int(length), int(d.countdown), int(d.further));
        return true;
    }
    if (d.countdown == 0) d.countdown = 100 / d.percent;
    if (--d.countdown) return false;
    if (type == MEDIA_TYPE_AUDIO) {
        CLOG("MediaChannel(%p)::mediaRecvEvent drop message len=%d seq=%u numAllowPackets=%d",
             static_cast<void*>(this), int(length), unsigned(sequence), int(d.countdown));
        // Audio loses single packets: at 5 percent every twentieth, as the countdown starts again
        // at 20.
        d.countdown = 100 / d.percent;
        return true;
    }
    // Other media lose bursts of one to four. At 5 percent with further = 2, this packet and the
    // next two go, and the countdown becomes 20 * 3 = 60, so the longer pause makes up for the
    // burst.
    d.further = unsigned(random_number()) & 3;
    d.countdown = (100 / d.percent) * (d.further + 1);
    CLOG("MediaChannel(%p)::mediaRecvEvent drop message len=%d seq=%u numAllowPackets=%d dropSeveral=%d",
         static_cast<void*>(this), int(length), unsigned(sequence), int(d.countdown), int(d.further));
    return true;
}

// Works in place, and n shrinks as protection and padding are taken off. SRTP comes before
// latching and statistics, so on an encrypted channel only authenticated packets can move the
// peer's address or change the loss counts.
void MediaChannel::rtpReceive(uint8* p, unsigned n, const IPaddr* src, uint16 srcPort)
{
    // The sequence number of a packet dropped here is missing afterwards, so the next packet
    // counts it as a real loss.
    if (dropReceived("mediaRecvEvent", n, get16(p + 2))) return;
    if (srtpRtpRecv) {
        unsigned plain = srtpRtpRecv->UnprotectRtp(p, n);
        if (!plain) {
            counters.srtpFailures++;
            CLOG("MediaChannel(%p)::mediaRecvEvent Error:SRTP authentication failed len=%d", static_cast<void*>(this),
                 int(n));
            // Raised once, at the tenth failure in a row. A good packet clears a run that is still
            // below ten.
            if (++srtpFailRun == SRTP_FAILURES_REPORTED && !srtpReported) {
                srtpReported = true;
                CLOG("MediaChannel(%p)::mediaRecvEvent Error:SRTP authentication failed", static_cast<void*>(this));
                raise(CHANNEL_MEDIA_ERROR, MEDIA_ERROR_SRTP, MEDIA_TEXT_SRTP_AUTH, "RTP");
            }
            return;
        }
        if (srtpFailRun < SRTP_FAILURES_REPORTED) srtpFailRun = 0;
        n = plain;
    }
    else if (encrypted) {
        // Keys were taken away (or never came): nothing unprotected gets in.
        counters.unencrypted++;
        return;
    }

    // Header: CSRCs and an extension may follow the fixed part.
    unsigned header = RTP_HEADER + 4u * (p[0] & 0x0f);
    if (header > n) {
        counters.badRtp++;
        return;
    }
    if (p[0] & 0x10) {
        if (header + 4 > n) {
            counters.badRtp++;
            return;
        }
        // The extension's length counts 32-bit words after its own 4 bytes: 3 words after a plain
        // header give 12 + 4 + 12 = 28. The test before ensures that the length can be read, the
        // one after it that the words fit.
        header += 4 + 4u * get16(p + header + 2);
        if (header > n) {
            counters.badRtp++;
            return;
        }
    }
    if (p[0] & 0x20) {
        // The last byte counts the padding, itself included. If nothing follows the header, n -
        // header is 0 and any value is refused, so n cannot drop below header.
        unsigned pad = p[n - 1];
        if (pad == 0 || pad > n - header) {
            counters.badRtp++;
            return;
        }
        n -= pad;
        // Cleared along with the bytes, so that the recorder gets a header that fits the shortened
        // packet.
        p[0] &= uint8(~0x20);
    }

    // Address latching: a source that keeps sending from elsewhere on the
    // same port takes over (a NAT that re-mapped the peer).
    if (!latchEnded && !remoteAddr.IsZero()) {
        if (same(*src, remoteAddr) || srcPort != remoteRtpPort) {
            // A packet from the expected address, or from a port other than the expected one, ends
            // latching, unless the peer was already switched once.
            if (!latchSwitched) latchEnded = true;
        }
        else {
            CLOG("mediaAddr changed %s:%d %s:%d", text(remoteAddr).c_str(), remoteRtpPort, text(*src).c_str(),
                 srcPort);
            uint32 s = get32(p + 8);
            // A new candidate, or one whose SSRC changed, starts the count at 2. This packet is
            // still processed below.
            if (!same(*src, latchAddr) || srcPort != latchPort || s != latchSsrc) {
                latchAddr = *src;
                latchPort = srcPort;
                latchSsrc = s;
                latchCount = 2;
            }
            else {
                latchCount++;
                unsigned limit = rtpEverReceived ? 4 : 10;
                if (latchCount <= limit) {
                    counters.latchDropped++;
                    return;
                }
                // Once RTP has been received the limit is 4, so the packets that make the count 3
                // and 4 are dropped and the one that makes it 5 gets here.
                remoteAddr = *src;
                remoteRtpPort = srcPort;
                latchSwitched = true;
                latchCount = 1;
            }
        }
    }

    rtpEverReceived = true;
    counters.rtpReceived++;
    uint16 sequence = get16(p + 2);
    uint32 timestamp = get32(p + 4);
    uint32 s = get32(p + 8);
    // A new SSRC is a new stream, so the statistics start over. The last number is set one behind
    // this packet, which gives d = 1: neither a gap nor a late packet.
    if (!haveRemoteSsrc || s != remoteSsrc) {
        haveRemoteSsrc = true;
        remoteSsrc = s;
        packetsReceived = 0;
        cumLost = 0;
        jitter = 0;
        haveLastRtp = false;
        expectedPrior = receivedPrior = 0;
        lastSeq = uint16(sequence - 1);
        extHighest = uint32(uint16(sequence - 1));
        baseSeq = sequence;
        for (uint16& h : seqHistory) h = uint16(sequence - 1);
    }
    packetsReceived++;
    slotReceived[slotIndex]++;

    // Read as a signed 16-bit difference, so the wrap needs no special case: from 65535 to 2 is 3,
    // from 2 to 65535 is -3.
    int d = int16(uint16(sequence - lastSeq));
    if (d > 1) {
        slotLost[slotIndex] += unsigned(d - 1);
        // The rate timer runs only while the slots hold losses; lossRateTimeout does not restart
        // it when they hold none.
        if (!lossRateTimer.IsRunning()) {
            lossRateTimer.Start(LOSS_RATE_MS);
        }
        // A jump of 10 or more counts as one loss here, as it may be a restart and not lost
        // packets: d = 4 adds 3, d = 12 adds 1. The slots above took the full 11.
        unsigned lost = d >= 10 ? 1 : unsigned(d - 1);
        cumLost += lost;
        countLoss(lost);
    }
    else if (d <= 0) {
        bool seen = false;
        for (uint16 h : seqHistory) seen = seen || h == sequence;
        // A late packet was counted as lost when its gap opened, so that is taken back: after 100
        // and 102, packet 101 brings cumLost from 1 to 0. A duplicate is found in the history and
        // changes nothing.
        if (!seen) {
            if (cumLost) cumLost--;
            if (windowLost && !lossReported) windowLost--;
            if (slotLost[slotIndex]) slotLost[slotIndex]--;
        }
    }
    // A number keeps its slot until the one four higher overwrites it.
    seqHistory[sequence & 3] = sequence;
    // Only a newer packet moves the highest number; a late one would make
    // the next in-order packet look like a gap.
    if (d > 0) {
        // A newer packet with a smaller number has passed the wrap: after 0x0000ffff, number 0
        // gives 0x00010000.
        if (sequence < lastSeq) extHighest += 0x10000;
        extHighest = (extHighest & 0xffff0000u) | sequence;
        lastSeq = sequence;
    }

    uint8 pt = p[1] & 0x7f;
    bool marker = (p[1] & 0x80) != 0;
    const uint8* payload = p + header;
    unsigned payloadLength = n - header;
    // Digits leave here after their sequence number was counted, so they open no gap; they do not
    // reach jitter, recorder or endpoint.
    if ((dtmfRecvPt && pt == dtmfRecvPt) || (dtmfPt && pt == dtmfPt)) {
        telephoneEvent(payload, payloadLength, timestamp);
        return;
    }
    if (pt == PT_COMFORT_NOISE) {
        CLOG("MediaChannel(%p)::mediaRecvEvent Confort noise packet received!", static_cast<void*>(this));
        raise(CHANNEL_MEDIA_WARNING, MEDIA_ERROR_COMFORT_NOISE, MEDIA_TEXT_COMFORT_NOISE, "RTP");
    }

    uint32 arrival = streamTicksNow();
    if (haveLastRtp) {
        // Arrival spacing minus timestamp spacing. At 48 kHz, packets that arrive 1920 ticks apart
        // with timestamps 960 apart differ by 960; that is 160 in 8 kHz ticks and moves jitter
        // from 0 to 10.
        int64 difference = int64(int32(arrival - lastArrival)) - int64(int32(timestamp - lastRtpTs));
        if (difference < 0) difference = -difference;
        difference = difference * 8000 / clockRate();
        // A packet more than 200 ms off its expected spacing counts as lost in the loss window,
        // but not in cumLost.
        if (difference > JITTER_LOSS_TICKS) countLoss(1);
        jitter = uint32(int64(jitter) + (difference - int64(jitter)) / 16);
    }
    haveLastRtp = true;
    lastArrival = arrival;
    lastRtpTs = timestamp;

    if (recorderStarted) recorder.RecordReceived(p, n);
    if (firstPacket) {
        firstPacket = false;
        if (media->user) media->user->MediaRtpRecv(media, text(*src).c_str(), srcPort, ssrc, pt);
    }
    // For a newer packet, d - 1 is how many are missing before it: 0 in order, 2 when two were
    // skipped. The payload lies in the receive buffer, which the next packet overwrites.
    if (endpoint) endpoint->Recv(payload, payloadLength, timestamp, d - 1, marker);
}

// A digit comes as several packets with one timestamp, and the timestamp tells digits apart. The
// start is raised at the first packet of a new timestamp, the end once, however often the end
// packet is repeated. If the earlier packets were lost, an end packet alone raises both.
void MediaChannel::telephoneEvent(const uint8* payload, unsigned length, uint32 timestamp)
{
    if (length < 4) return;
    unsigned event = payload[0];
    bool end = (payload[1] & 0x80) != 0;
    char c = dtmf_char_from_event(event);
    if (!c) {
        CLOG("MediaChannel(%p)::mediaRecvEvent telephone event %u", static_cast<void*>(this), event);
        return;
    }
    if (!dtmfRecvActive || timestamp != dtmfRecvTs) {
        dtmfRecvActive = true;
        dtmfRecvTs = timestamp;
        dtmfRecvEnded = false;
        CLOG("MediaChannel(%p)::mediaRecvEvent received rtpDtmf start %c", static_cast<void*>(this), c);
        if (media->user) media->user->MediaRtpDtmfNearStart(c);
    }
    if (end && !dtmfRecvEnded) {
        dtmfRecvEnded = true;
        CLOG("MediaChannel(%p)::mediaRecvEvent received rtpDtmf %c", static_cast<void*>(this), c);
        if (media->user) media->user->MediaRtpDtmfNear(c);
    }
}

// Does for the separate RTCP socket what rtpDemux does for RTP, with turnRtcp as its client. No
// media shares this port, so whatever starts with 128 or more is treated as RTCP.
void MediaChannel::rtcpDemux(ISocket* socket, uint8* data, unsigned length, const IPaddr* src, uint16 srcPort)
{
    if (log->logFlags & LOG_MEDIA_CHANNEL)
        CLOG("MediaChannel(%p,%p,%d,%d)::mediaRtcpRecvEvent recv=%d ch0=0x%x %s Media=%s", static_cast<void*>(this),
             static_cast<void*>(socket), 0, 0, int(length), data[0], text(*src).c_str(), media_type_name(type));
    IPaddr peer = *src;
    uint16 peerPort = srcPort;
    uint16 channel = 0;
    uint8* p = data;
    unsigned n = length;
    bool fromServer = fromTurnServer(turnRtcp, socket, src, srcPort);
    if (p[0] >= 64 && p[0] <= 127 && fromServer && n >= 4) {
        uint16 number = get16(p);
        unsigned l = get16(p + 2);
        IPaddr channelPeer;
        uint16 channelPort = 0;
        if (l + 4 <= n && n - (l + 4) <= 3 && turnRtcp->peerOfChannel(number, &channelPeer, &channelPort)) {
            peer = channelPeer;
            peerPort = channelPort;
            channel = number;
            p += 4;
            n = l;
            if (n == 0) return;
        }
    }
    if (p[0] < 128) {
        if (!channel && fromServer && turnRtcp->isTurnMessage(p, n) &&
            turnRtcp->iceTurnRecv(socket, &peer, peerPort, &localAddr, rtcpPort, p, n))
            return;
        const IPaddr* l = channel ? &turnRtcp->relayedAddr : &localAddr;
        uint16 lPort = channel ? turnRtcp->relayedPort : rtcpPort;
        if (iceStunRecv(socket, &peer, peerPort, l, lPort, p, n, channel)) return;
        if (dtlsRtcp && fromDtlsPeer(peer, peerPort, true)) dtlsRtcp->dtlsRecv(p, n, peer.b, peerPort);
        return;
    }
    // A peer that uses one port for both sends RTCP from its RTP port, so the expected port
    // depends on rtcpMux.
    bool fromRemote = same(peer, remoteAddr) && peerPort == (rtcpMux ? remoteRtpPort : remoteRtcpPort);
    if (fromRemote) rtcpReceive(p, n);
}

void MediaChannel::rtcpReceive(uint8* p, unsigned n)
{
    // Where RTP and RTCP share one transport they share the keys too, so the RTP session opens
    // RTCP as well. A result of 0 bytes means the packet failed authentication.
    ISrtpSession* session = rtcpMux || reliable ? srtpRtpRecv : srtpRtcpRecv;
    if (session) {
        unsigned plain = session->UnprotectRtcp(p, n);
        if (!plain) {
            counters.srtcpFailures++;
            CLOG("MediaChannel(%p)::mediaRtcpRecvEvent Error: SRTCP authentication failed", static_cast<void*>(this));
            return;
        }
        n = plain;
    }
    else if (encrypted) {
        counters.unencrypted++;
        return;
    }
    if (n < 4) {
        counters.badRtcp++;
        return;
    }
    counters.rtcpReceived++;
    rtcpParse(p, n);
}

// Walks a compound packet part by part. The length field is in 32-bit words less one, so 6 means
// 28 bytes; len is at least 4, so the walk always moves on. A part that runs past the end stops
// it, but the parts before have already taken effect.
void MediaChannel::rtcpParse(const uint8* p, unsigned n)
{
    unsigned off = 0;
    while (off + 4 <= n) {
        unsigned len = (unsigned(get16(p + off + 2)) + 1) * 4;
        if (off + len > n) {
            counters.badRtcp++;
            break;
        }
        const uint8* r = p + off;
        uint8 pt = r[1];
        unsigned fmt = r[0] & 0x1f;
        switch (pt) {
        case 200: {
            CLOG("MediaChannel(%p)::mediaRtcpRecvEventRTCP RTCP RR-SR type=%x len=%d", static_cast<void*>(this), pt,
                 int(len));
            if (len < 28) {
                counters.badRtcp++;
                break;
            }
            // The NTP time starts at byte 8, so bytes 10 to 13 are its middle 32 bits. The arrival
            // time is kept with them, because our report has to state the delay since then.
            lastSrMiddle = get32(r + 10);
            lastSrArrivalMs = media_channel_now_ms();
            haveLastSr = true;
            // In a sender report the low five bits count the report blocks. Only the first block
            // is read, and only if all its 24 bytes are there.
            if (fmt && len >= 28 + 24) {
                const uint8* block = r + 28;
                uint32 lost = get32(block + 4) & 0xffffff;
                uint32 peerJit = get32(block + 12);
                uint32 lsr = get32(block + 16);
                uint32 dlsr = get32(block + 20);
                // Zero means that the peer has not had a sender report from us, so there is no
                // starting point for a round trip.
                if (lsr) {
                    // Time since our report left, less the time the peer held it, in 1/65536
                    // second: 16384 (250 ms) minus 13107 (200 ms) leaves 3277, about 50 ms.
                    uint32 rtt = ntpMiddleNow() - lsr - dlsr;
                    int32 rttMove = int32(rtt - peerRoundTrip);
                    int32 jitterMove = int32(peerJit - peerJitter);
                    // Small changes are not reported; 32 units are about half a millisecond. The
                    // stored values change only with a report, so a slow drift adds up until it
                    // passes the limit.
                    if (!peerReported || rttMove > 32 || rttMove < -32 || jitterMove > 4 || jitterMove < -4 ||
                        lost != peerLost) {
                        peerReported = true;
                        peerRoundTrip = rtt;
                        peerJitter = peerJit;
                        peerLost = lost;
                        if (media->user) {
                            ChannelMediaStatistics* s = new ChannelMediaStatistics;
                            s->xmit = 1;
                            s->loss = lost;
                            s->jitter = peerJit;
                            s->roundTrip = rtt;
                            media->user->MediaEventReceived(media, CHANNEL_MEDIA_STATISTICS, s);
                        }
                    }
                }
            }
            break;
        }
        case 201:
        case 202:
            break;
        case 203:
            CLOG("MediaChannel(%p)::mediaRtcpRecvEvent RTCP Bye message len=%d", static_cast<void*>(this), int(len));
            break;
        case 205:
            if (fmt == 1 && len >= 16) {
                uint32 sender = get32(r + 4), mediaSsrc = get32(r + 8);
                CLOG("MediaChannel(%p)::mediaRtcpRecvEvent RTCP Transport layer FB NACK message len=%d ssrc=%x(%x) "
                     "ssrc=%x(%x) PID=%d MASK=%x",
                     static_cast<void*>(this), int(len), sender, remoteSsrc, mediaSsrc, ssrc, get16(r + 12),
                     get16(r + 14));
                // The event points to the packet number and mask inside the received packet. The
                // pointer holds only during the call, as that memory is used again for the next
                // packet.
                if ((sender == remoteSsrc || mediaSsrc == ssrc) && media->user)
                    media->user->MediaEventReceived(media, CHANNEL_NACK, const_cast<uint8*>(r + 12));
            }
            else {
                CLOG("MediaChannel(%p)::mediaRtcpRecvEvent RTCP Transport layer FB Unknown message len=%d type=%d",
                     static_cast<void*>(this), int(len), int(fmt));
            }
            break;
        case 206:
            if (fmt == 1 || fmt == 2) {
                CLOG("MediaChannel(%p)::mediaRtcpRecvEvent RTCP PSFB %s", static_cast<void*>(this),
                     fmt == 1 ? "PLI" : "SLI");
                if (media->user) media->user->MediaEventReceived(media, CHANNEL_PICTURE_LOSS, nullptr);
            }
            else if (fmt == 3) {
                CLOG("MediaChannel(%p)::mediaRtcpRecvEvent RTCP PSFB RPSI", static_cast<void*>(this));
            }
            else if (fmt == 4) {
                // Entries of 8 bytes follow the 12-byte head, each an SSRC and then the request's
                // sequence number.
                for (unsigned e = 12; e + 8 <= len; e += 8) {
                    uint8 firSequence = r[e + 4];
                    // A repeated request carries the same number, so a request that arrives six
                    // times asks the user for one key frame.
                    if (haveFirSeq && firSequence == lastFirSeq) continue;
                    haveFirSeq = true;
                    lastFirSeq = firSequence;
                    CLOG("MediaChannel(%p)::mediaRtcpRecvEvent Full Intra Request received", static_cast<void*>(this));
                    if (media->user) media->user->MediaEventReceived(media, CHANNEL_FULL_INTRA_REQUEST, nullptr);
                }
            }
            else if (fmt == 15 && len >= 16 && memcmp(r + 12, "REMB", 4) == 0) {
                CLOG("MediaChannel(%p)::mediaRtcpRecvEventRTCP RTCP PSFB Application layer FB (AFB) message REMB %d",
                     static_cast<void*>(this), int(len));
            }
            else {
                CLOG("MediaChannel(%p)::mediaRtcpRecvEventRTCP RTCP PSFB Unknown Message type=%d",
                     static_cast<void*>(this), int(fmt));
            }
            break;
        case 207:
            CLOG("MediaChannel(%p)::mediaRtcpRecvEvent RTCP Extended Report len=%d", static_cast<void*>(this),
                 int(len));
            break;
        default:
            CLOG("MediaChannel(%p)::mediaRtcpRecvEvent unknown RTCP Message %x", static_cast<void*>(this), pt);
            break;
        }
        off += len;
    }
}

// ---------------------------------------------------------------------------
// Sending

void MediaChannel::sendPacket(bool rtcpPath, const uint8* data, unsigned length)
{
    if (disconnected) return;
    // RTCP has a port, socket and TURN client of its own only if it is neither multiplexed nor on
    // a reliable channel.
    bool separate = rtcpPath && !rtcpMux && !reliable;
    uint16 port = separate ? remoteRtcpPort : remoteRtpPort;
    if (viaTurn) {
        Turn* client = separate ? turnRtcp : turnRtp;
        // The TCP connection to the server is down or not there yet. Nothing is queued at this
        // level, so the packet is dropped.
        if (turnServer.tcp && !(separate ? turnRtcpTcpSocket : turnTcpSocket)) return;
        if (!port) return;
        client->stunSend(data, length, &remoteAddr, port);
        return;
    }
    if (tcpChannel) {
        if (!tcpStreamSocket || length > 0xffff) return;
        // TCP keeps no packet borders, so each packet gets its length in front, in the form
        // tcpStreamReceive reads. The 16-bit field is why longer packets are refused above.
        std::vector<uint8> framed(length + 2);
        put16(framed.data(), uint16(length));
        memcpy(framed.data() + 2, data, length);
        tcpStreamSocket->Send(framed.data(), framed.size());
        return;
    }
    ISocket* socket = separate ? rtcpSocket : rtpSocket;
    if (mcSocket && !socket) socket = mcSocket;
    if (!socket || !port || remoteAddr.IsZero()) return;
    uint64_t a, b;
    socket_address_to_halves(remoteAddr.b, &a, &b);
    socket->SendTo(data, length, a, b, port);
}

void MediaChannel::sendProtectedRtp(const uint8* header, unsigned headerLength, const uint8* payload,
                                    unsigned payloadLength)
{
    if (srtpRtpSend) {
        unsigned outLength = 0;
        // The result is a new array that this method must free. Null means that protection failed
        // and nothing is sent; delete[] accepts null.
        uint8* out = srtpRtpSend->ProtectRtp(header, headerLength, payload, payloadLength, &outLength);
        if (out) sendPacket(false, out, outLength);
        delete[] out;
        return;
    }
    if (encrypted) return;   // keys gone: nothing leaves in the clear
    std::vector<uint8> packet(headerLength + payloadLength);
    memcpy(packet.data(), header, headerLength);
    if (payloadLength) memcpy(packet.data() + headerLength, payload, payloadLength);
    sendPacket(false, packet.data(), unsigned(packet.size()));
}

// sequenceAdvance is how many numbers to leave out before this packet: 0 takes the next one, 2
// skips two, which the peer sees as lost packets.
void MediaChannel::RtpSend(const uint8* payload, unsigned length, uint32 timestamp, unsigned sequenceAdvance,
                           bool marker)
{
    if (disconnected || !mediaReady) return;
    Drop& d = dropSend;
    if (d.percent) {
        if (d.countdown == 0 && d.further == 0 && d.gap == 0) d.countdown = 100 / d.percent;
        bool drop = false;
        if (d.further) {
            d.further--;
            drop = true;
        }
        else if (d.countdown && --d.countdown == 0) {
            drop = true;
            // Starts a burst. At 10 percent with more = 2, this packet and the next two are
            // dropped, gap becomes 3 and the countdown 10 * 3 = 30. The next packet sent then
            // skips three numbers.
            unsigned more = unsigned(random_number()) & 3;
            d.further = more;
            d.gap = more + 1;
            d.countdown = (100 / d.percent) * d.gap;
        }
        if (drop) {
            CLOG("MediaChannel(%p)::RtpSend drop message len=%d seq=%d ts=%u media=%s numAllowPackets=%d "
                 "dropSeveral=%d",
                 static_cast<void*>(this), int(length), int(seq), timestamp, media_type_name(type),
                 int(d.countdown), int(d.further));
            return;
        }
    }
    if (dtmfSuppress) {
        // Media is held back while a digit plays. At 8 kHz the span is 1760, so a packet 1600
        // ticks after the digit's timestamp is dropped and one at 1920 ends the suppression. No
        // sequence number is used up, so the peer sees no loss.
        uint32 into = timestamp - dtmfTimestamp;
        if (into <= dtmfSpan) return;
        dtmfSuppress = false;
    }
    uint8 header[RTP_HEADER];
    header[0] = 0x80;
    header[1] = uint8((marker ? 0x80 : 0) | (payloadType & 0x7f));
    seq = uint16(seq + 1 + sequenceAdvance + d.gap);
    d.gap = 0;
    put16(header + 2, seq);
    put32(header + 4, timestamp);
    put32(header + 8, ssrc);
    packetsSent++;
    // Payload bytes without the header, as the octet count of a sender report is defined.
    octetsSent += length;
    counters.rtpSent++;
    if (!tsOffsetValid && (payloadType & 0x7f) != PT_COMFORT_NOISE) {
        // Ties the stream to the clock. With ticks at 50000 and timestamp 2000 the offset is
        // 48000; 800 ticks later, 50800 - 48000 gives 2800 as the stream's time. Comfort noise is
        // not taken as an anchor.
        tsOffset = streamTicksNow() - timestamp;
        tsOffsetValid = true;
    }
    // Recorded before protection, so the recording holds plain packets like those rtpReceive
    // records.
    if (recorderStarted) {
        std::vector<uint8> plain(RTP_HEADER + length);
        memcpy(plain.data(), header, RTP_HEADER);
        if (length) memcpy(plain.data() + RTP_HEADER, payload, length);
        recorder.RecordSent(plain.data(), unsigned(plain.size()));
    }
    sendProtectedRtp(header, RTP_HEADER, payload, length);
}

// The packet's own length field says how much is read, so the caller must supply that many bytes.
// The SSRCs are filled in on a copy and the caller's packet stays as it was; types not listed
// below go out unchanged.
void MediaChannel::RtcpSend(const uint8* packet)
{
    if (disconnected || !packet) return;
    uint16 port = rtcpMux || reliable ? remoteRtpPort : remoteRtcpPort;
    if (port < 2) return;
    unsigned length = (unsigned(get16(packet + 2)) + 1) * 4;
    std::vector<uint8> copy(packet, packet + length);
    uint8* p = copy.data();
    uint8 pt = p[1];
    unsigned fmt = p[0] & 0x1f;
    if (pt == 192 && length >= 8) {
        put32(p + 4, ssrc);
    }
    else if (pt == 206 && fmt == 1 && length >= 12) {
        put32(p + 4, ssrc);
        put32(p + 8, remoteSsrc);
    }
    else if (pt == 206 && fmt == 4 && length >= 16) {
        put32(p + 4, ssrc);
        // A full intra request has 0 as media SSRC in its head and names its target in the entry
        // that starts at byte 12.
        put32(p + 8, 0);
        put32(p + 12, remoteSsrc);
    }
    ISrtpSession* session = rtcpMux || reliable ? srtpRtpSend : srtpRtcpSend;
    if (session) {
        unsigned outLength = 0;
        uint8* out = session->ProtectRtcp(p, length, &outLength);
        if (!out) {
            CLOG("MediaChannel(%p)::RtcpSend SRTCP Encryption failed", static_cast<void*>(this));
            return;
        }
        sendPacket(true, out, outLength);
        delete[] out;
        counters.rtcpSent++;
        return;
    }
    if (encrypted) return;
    sendPacket(true, p, length);
    counters.rtcpSent++;
}

// With repeat 0 this starts a new request, otherwise it sends the current one again. Both restart
// the timer, whose expiry calls back with repeat 1.
void MediaChannel::SendFullIntraRequest(int repeat)
{
    if (!repeat)
        CLOG("MediaChannel(%p)::SendFullIntraRequest %d retx=%d timer=%d", static_cast<void*>(this), int(firSeq),
             int(firRepeats), firTimer.IsRunning());
    firTimer.Cancel();
    // A length field of 4 means 20 bytes: the 12-byte head and one entry of 8.
    uint8 packet[20] = {0x84, 206, 0, 4};
    put32(packet + 4, ssrc);
    put32(packet + 12, remoteSsrc);
    // firSeq is already one ahead when a repeat is sent: 7 goes out, firSeq becomes 8, and each
    // repeat carries 7 again, so the peer can tell it is no new request.
    packet[16] = uint8(repeat ? firSeq - 1 : firSeq);
    RtcpSend(packet);
    if (!repeat) {
        firPending = true;
        firSeq++;
        firRepeats = 0;
    }
    firTimer.Start(FIR_RETRANSMIT_MS);
}

// Queues up to 16 digits; further ones and characters without an event code are dropped. Before
// mediaReady a digit just waits. The payload type also applies to digits that are still in the
// queue.
void MediaChannel::SendDtmf(char digit, uint8 pt)
{
    dtmfPt = pt;
    int event = dtmf_event_from_char(digit);
    if (event < 0 || dtmfCount >= sizeof dtmfQueue) return;
    dtmfQueue[dtmfCount++] = uint8(event);
    if (mediaReady && dtmfState < 0) dtmfStep();
}

// Sends one packet of the current digit for each call and lets dtmfTimer bring the next call.
// States 0 to 2 carry the running digit, 3 to 5 the end packet three times, so that a lost packet
// does not lose the digit, and 6 moves on to the next one.
void MediaChannel::dtmfStep()
{
    if (disconnected || !dtmfCount) {
        dtmfState = -1;
        return;
    }
    if (dtmfState < 0) {
        uint32 now = streamTicksNow();
        dtmfTimestamp = tsOffsetValid ? now - tsOffset : now;
        // 1760 at 8 kHz and 6 * 1760 = 10560 at 48 kHz: 220 ms in both cases.
        dtmfSpan = (clockRate() / 8000) * DTMF_SPAN;
        dtmfSuppress = true;
        dtmfState = 0;
    }
    if (dtmfState == 6) {
        // The count is lowered before the move, so just the digits behind the first one are
        // shifted.
        memmove(dtmfQueue, dtmfQueue + 1, --dtmfCount);
        dtmfState = -1;
        // With the state back at -1, this call starts the next digit under a new timestamp and
        // sends its first packet.
        if (dtmfCount) dtmfStep();
        return;
    }
    bool end = dtmfState >= 3;
    uint8 header[RTP_HEADER];
    header[0] = 0x80;
    header[1] = uint8((dtmfState == 0 ? 0x80 : 0) | (dtmfPt & 0x7f));
    seq++;
    put16(header + 2, seq);
    // The six packets of a digit share this timestamp while seq moves on; that is how a receiver
    // knows they belong together.
    put32(header + 4, dtmfTimestamp);
    put32(header + 8, ssrc);
    uint8 payload[4] = {dtmfQueue[0], uint8(end ? 0x80 : 0), 0, 0};
    put16(payload + 2, end ? DTMF_END_DURATION : DTMF_DURATION);
    counters.dtmfSent++;
    sendProtectedRtp(header, RTP_HEADER, payload, sizeof payload);
    // The wait after each packet in ms, 140 for a digit in all. The longer 40 lies between the
    // last running packet and the first end packet.
    static const unsigned next[6] = {20, 20, 40, 20, 20, 20};
    dtmfTimer.Start(next[dtmfState]);
    dtmfState++;
}

void MediaChannel::iceSendto(ISocket* socket, const uint8* message, unsigned length, const IPaddr* to, uint16 port,
                             bool turn)
{
    if (log->logFlags & LOG_ICE)
        log->Log(LOG_ICE, "MediaChannel(%p,%p,%d,%d,%d,tcp=%d,closed=%d)::iceSendto %s:%d -> %s:%d len=%d turn=%d",
                 static_cast<void*>(this), static_cast<void*>(socket), 0, 0, 0, tcpChannel, disconnected,
                 address.c_str(), rtpPort, text(*to).c_str(), port, int(length), turn);
    if (!socket || disconnected) return;
    if (tcpChannel) {
        // On a TCP channel there is one peer, so a message for another address is dropped. Port 9
        // passes as well; the frame goes to the connected peer in any case.
        if (socket != tcpStreamSocket || !same(*to, tcpPeerAddr) || (port != tcpPeerPort && port != 9)) return;
        std::vector<uint8> framed(length + 2);
        put16(framed.data(), uint16(length));
        memcpy(framed.data() + 2, message, length);
        tcpStreamSocket->Send(framed.data(), framed.size());
        return;
    }
    if (turn) {
        // Without a relayed port there is no allocation to send through, and the message is
        // dropped.
        if ((socket == rtpSocket || socket == turnTcpSocket) && turnRtp->relayedPort)
            turnRtp->stunSend(message, length, to, port);
        else if ((socket == rtcpSocket || socket == turnRtcpTcpSocket) && turnRtcp->relayedPort)
            turnRtcp->stunSend(message, length, to, port);
        return;
    }
    if (socket != rtpSocket && socket != rtcpSocket) return;
    // These two rules hold for direct sending only; relayed messages have already left above.
    if (iceTurnOnly) return;
    if (iceNoHost && privateAddress(*to)) return;
    uint64_t a, b;
    socket_address_to_halves(to->b, &a, &b);
    socket->SendTo(message, length, a, b, port);
}

// ---------------------------------------------------------------------------
// Reports and loss

void MediaChannel::reportTimeout()
{
    // The loop's timers catch up after the loop was held up: restarted in
    // its own expiry, this timer then comes back at once, and the peer would
    // get two reports a few milliseconds apart. As RFC 3550 has it, the next
    // report counts from the one that went out; until then the timer only
    // waits for the rest of the interval. (A wall clock that stepped back
    // leaves nothing to count from: the report goes.)
    if (reportSent) {
        int64 since = media_channel_now_ms() - lastReportMs;
        if (since >= 0 && since < REPORT_MS) {
            // Woken 4990 ms after the last report, the timer waits for the missing 10 ms.
            reportTimer.Start(unsigned(REPORT_MS - since));
            return;
        }
    }
    sendReport();
}

void MediaChannel::sendReport()
{
    // Started before the returns below, so that a report skipped for lack of a socket or port is
    // tried again after the next interval.
    reportTimer.Start(REPORT_MS);
    bool separate = !rtcpMux && !reliable;
    uint16 port = separate ? remoteRtcpPort : remoteRtpPort;
    if ((separate ? !rtcpSocket : !rtpSocket) && !viaTurn) return;
    if (port < 2) return;
    reportSent = true;
    lastReportMs = media_channel_now_ms();
    uint8 packet[200];
    unsigned blocks = haveRemoteSsrc ? 1 : 0;
    unsigned srLength = 28 + 24 * blocks;
    packet[0] = uint8(0x80 | blocks);
    packet[1] = 200;
    // In 32-bit words less one: 28 bytes give 6, and 52 with a report block give 12.
    put16(packet + 2, uint16(srLength / 4 - 1));
    put32(packet + 4, ssrc);
    uint32 seconds, fraction;
    ntpNow(&seconds, &fraction);
    put32(packet + 8, seconds);
    put32(packet + 12, fraction);
    uint32 ticks = streamTicksNow();
    // The RTP timestamp that belongs to the NTP time above; the peer needs the pair to line up
    // this stream with others.
    put32(packet + 16, tsOffsetValid ? ticks - tsOffset : ticks);
    put32(packet + 20, packetsSent);
    put32(packet + 24, octetsSent);
    uint32 fractionLost = 0;
    if (blocks) {
        uint8* b = packet + 28;
        uint32 expected = extHighest + 1 - baseSeq;
        uint32 expectedInterval = expected - expectedPrior;
        uint32 receivedInterval = packetsReceived - receivedPrior;
        expectedPrior = expected;
        receivedPrior = packetsReceived;
        int64 lostInterval = int64(expectedInterval) - int64(receivedInterval);
        // The share of one interval in 1/256: 100 expected and 95 received give (5 << 8) / 100 =
        // 12. A full loss would give 256, hence the cap at 255. More packets than expected, as
        // with duplicates, leave 0.
        if (expectedInterval && lostInterval > 0)
            fractionLost = uint32(std::min<int64>(255, (lostInterval << 8) / expectedInterval));
        put32(b, remoteSsrc);
        // The field is a signed 24-bit number, so 0x7fffff is its largest value.
        put32(b + 4, (fractionLost << 24) | std::min<uint32>(cumLost, 0x7fffff));
        put32(b + 8, extHighest);
        put32(b + 12, jitter);
        put32(b + 16, haveLastSr ? lastSrMiddle : 0);
        uint32 dlsr = 0;
        // In 1/65536 second: 500 ms become 32768.
        if (haveLastSr) dlsr = uint32(uint64(media_channel_now_ms() - lastSrArrivalMs) * 65536 / 1000);
        put32(b + 20, dlsr);
    }
    // SDES with CNAME, NAME and TOOL.
    uint8* s = packet + srLength;
    unsigned o = 8;
    std::string cname = "client@" + address;
    // Keeps the report inside its 200 bytes: 52 for the first part and, with the name at 80, 108
    // for this one make 160.
    if (cname.size() > 80) cname.resize(80);
    auto item = [&](uint8 kind, const std::string& value) {
        s[o++] = kind;
        s[o++] = uint8(value.size());
        memcpy(s + o, value.data(), value.size());
        o += unsigned(value.size());
    };
    item(1, cname);
    item(2, "client");
    item(6, TOOL);
    // A zero byte ends the items; more zeros then fill up to a full 32-bit word, which the length
    // field needs.
    s[o++] = 0;
    while (o & 3) s[o++] = 0;
    s[0] = 0x81;
    s[1] = 202;
    put16(s + 2, uint16(o / 4 - 1));
    put32(s + 4, ssrc);
    unsigned total = srLength + o;
    // Both parts are protected and sent as one compound packet, so this runs only after the second
    // part is complete.
    ISrtpSession* session = separate ? srtpRtcpSend : srtpRtpSend;
    if (session) {
        unsigned outLength = 0;
        uint8* out = session->ProtectRtcp(packet, total, &outLength);
        if (!out) {
            CLOG("MediaChannel(%p)::TimerOnTimeout SRTCP Encryption failed", static_cast<void*>(this));
        }
        else {
            sendPacket(true, out, outLength);
            counters.rtcpSent++;
            delete[] out;
        }
    }
    else if (!encrypted) {
        sendPacket(true, packet, total);
        counters.rtcpSent++;
    }
    // The next media packet sets the offset anew, so that a drift between the media clock and this
    // clock does not build up.
    tsOffsetValid = false;
    uint32 word = (fractionLost << 24) | (cumLost & 0xffffff);
    // The user hears of our own receive statistics only when the loss figures differ from the last
    // report's.
    if (word != lastReportWord) {
        lastReportWord = word;
        if (media->user) {
            ChannelMediaStatistics* st = new ChannelMediaStatistics;
            st->xmit = 0;
            st->loss = cumLost;
            st->jitter = jitter;
            st->roundTrip = 0;
            media->user->MediaEventReceived(media, CHANNEL_MEDIA_STATISTICS, st);
        }
    }
}

void MediaChannel::countLoss(unsigned n)
{
    if (lossReported) return;
    // The first loss opens a window of 10 seconds; later ones only add to the count.
    if (windowLost == 0 && !lossWindowTimer.IsRunning()) {
        windowReceivedStart = packetsReceived;
        lossWindowTimer.Start(LOSS_WINDOW_MS);
    }
    windowLost = uint8(std::min<unsigned>(255, windowLost + n));
}

void MediaChannel::lossWindowTimeout()
{
    if (lossReported) return;
    // One loss in 30 packets is tolerated: with 10 lost, 300 received are enough. With 200
    // received the error is raised and names 10 * 100 / 200 = 5 percent.
    if (packetsReceived >= 30u * windowLost) {
        windowLost = 0;
        return;
    }
    lossReported = true;
    char msg[64];
    // windowLost is at least 1 here, so the divisor is not zero, and taking the larger number
    // keeps the result at 100 or below.
    unsigned perc = windowLost * 100u / std::max<unsigned>(packetsReceived, windowLost);
    snprintf(msg, sizeof msg, MEDIA_TEXT_EXCESSIVE_LOSS, perc);
    CLOG("MediaChannel(%p)::TimerOnTimeout msg=(%s)", static_cast<void*>(this), msg);
    raise(CHANNEL_MEDIA_ERROR, MEDIA_ERROR_EXCESSIVE_LOSS, msg, "RTP");
}

void MediaChannel::lossRateTimeout()
{
    uint32 lost = 0, received = 0;
    for (unsigned i = 0; i < 10; i++) {
        lost += slotLost[i];
        received += slotReceived[i];
    }
    // 56 lost and 44 received give 56 percent, just enough for the alarm. Empty slots count as 0
    // percent.
    unsigned perc = lost + received ? unsigned(uint64(lost) * 100 / (lost + received)) : 0;
    if (perc >= LOSS_RATE_REPORT && !lossFlagged) {
        lossFlagged = true;
        CLOG("MediaChannel(%p)::TimerOnTimeout lostTimer more than 55 percent packet lost! mediaType=%d totalLost=%d "
             "totalReceived=%d percLost=%d",
             static_cast<void*>(this), int(type), int(lost), int(received), int(perc));
        // Other media set the flag and write the log line, but raise no error.
        if (type == MEDIA_TYPE_AUDIO) {
            char msg[64];
            snprintf(msg, sizeof msg, MEDIA_TEXT_EXCESSIVE_LOSS, perc);
            raise(CHANNEL_MEDIA_ERROR, MEDIA_ERROR_AUDIO_LOSS, msg, "RTP");
        }
    }
    else if (perc <= LOSS_RATE_CLEAR) {
        lossFlagged = false;
    }
    slotIndex = (slotIndex + 1) % 10;
    // The slot entered now is the oldest one; emptying it drops its counts from the sums.
    slotLost[slotIndex] = slotReceived[slotIndex] = 0;
    // With no loss left in the sums the timer stops, and the next gap in rtpReceive starts it
    // again.
    if (lost) {
        lossRateTimer.Start(LOSS_RATE_MS);
        CLOG("MediaChannel(%p)::TimerOnTimeout lostTimer totalLost=%d totalReceived=%d perc=%d",
             static_cast<void*>(this), int(lost), int(received), int(perc));
    }
}

// ---------------------------------------------------------------------------
// Timers

void MediaChannel::iceTimerStart(unsigned ms)
{
    iceTimer.Start(ms);
}

void MediaChannel::iceTimerStop()
{
    iceTimer.Cancel();
}

void MediaChannel::TimerOnTimeout(ITimer* timer)
{
    if (timer == &iceTimer) {
        iceTimerOnTimeout();
    }
    else if (timer == &sctpHandshakeTimer) {
        // The base must be named: without it the call would find this method, with 0 taken as a
        // null timer.
        SctpRtc::TimerOnTimeout(0);
    }
    else if (timer == &sctpTickTimer) {
        SctpRtc::TimerOnTimeout(1);
    }
    else if (timer == &dtlsRtpTimer) {
        if (dtlsRtp) dtlsRtp->dtlsTimeout();
    }
    else if (timer == &dtlsRtcpTimer) {
        if (dtlsRtcp) dtlsRtcp->dtlsTimeout();
    }
    else if (timer == &turnRtpTimer) {
        turnRtp->TimerOnTimeout();
    }
    else if (timer == &turnRtcpTimer) {
        turnRtcp->TimerOnTimeout();
    }
    else if (timer == &firTimer) {
        if (!firPending) return;
        SendFullIntraRequest(1);
        // The call above restarted the timer, so the cancel has to come after it; the other way
        // round a sixth repeat would be armed.
        if (++firRepeats >= FIR_REPEATS) {
            firPending = false;
            firTimer.Cancel();
        }
    }
    else if (timer == &reportTimer) {
        if (!disconnected) reportTimeout();
    }
    else if (timer == &dtmfTimer) {
        dtmfStep();
    }
    else if (timer == &lossWindowTimer) {
        lossWindowTimeout();
    }
    else if (timer == &lossRateTimer) {
        lossRateTimeout();
    }
}

// ---------------------------------------------------------------------------
// Socket queries of the ICE agent

ISocket* MediaChannel::iceRtpSocket()
{
    // A TCP channel gives ICE its listening socket here; the accepted connection is returned by
    // iceRtpTcpSocket.
    return tcpChannel ? tcpListenSocket : rtpSocket;
}

ISocket* MediaChannel::iceRtcpSocket()
{
    return rtcpSocket;
}

ISocket* MediaChannel::iceRtpTcpSocket()
{
    return tcpStreamSocket;
}

ISocket* MediaChannel::iceTurnRtpSocket()
{
    // With no TCP connection present, the UDP socket is returned even if the server is set to TCP.
    return turnServer.tcp && turnTcpSocket ? turnTcpSocket : rtpSocket;
}

ISocket* MediaChannel::iceTurnRtcpSocket()
{
    return turnServer.tcp && turnRtcpTcpSocket ? turnRtcpTcpSocket : rtcpSocket;
}

void MediaChannel::SocketSendResult(ISocket*)
{
    if (!media->user) return;
    // Application sharing sends over SCTP, so its user gets a different completion call from that
    // of RTP media.
    if (type == MEDIA_TYPE_APPSHARING)
        media->user->MediaSctpSendResult(media);
    else
        media->user->MediaRtpSendResult(media);
}
