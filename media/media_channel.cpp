/*
 * Carries one network path of a media session, from one local address: it binds ports, gathers
 * candidates, runs ICE and DTLS, and passes SRTP keys, SCTP messages and errors on to the session.
 * Callbacks from sockets, timers and resolvers drive it. tryInitialized holds start-up back until
 * binds and name lookups are done; then follow DTLS setup, ICE setup and the TURN relay. Connect
 * takes the peer's description, and its outcome reaches the session through postResult and IoExec.
 * Teardown is asynchronous: Disconnect starts it, and checkGone reports the channel gone once
 * nothingLeft finds nothing pending.
 */
#include "media/media_channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/rtp/audio_endpoint.h"
#include "media/rtp/video_endpoint.h"
#include "media/srtp_session.h"
#include "network/network_info.h"
#include "runtime/address_text.h"
#include "runtime/identifiers.h"
#include "runtime/time_helpers.h"

// Needs something called log in scope, so it works inside methods of a class with a log member,
// not in the free functions below.
#define CLOG(...) log->Log(LOG_MEDIA_CHANNEL, __VA_ARGS__)

namespace {

// Both the size of the receive buffers and the length handed to Recv, so the two cannot drift
// apart as long as both use this constant.
constexpr unsigned RECV_BUFFER = 8192;
constexpr int DNS_TIMEOUT_MS = 1000;
// Used for TURN names and their proxies when the session sets stunSlow; STUN names keep the
// shorter timeout even then.
constexpr int DNS_TIMEOUT_SLOW_MS = 3000;
constexpr unsigned DNS_FLAGS_V4 = 2;
// The flag follows the channel's address family for the session's own servers. The lookup of an
// HTTP proxy passes 0 instead.
constexpr unsigned DNS_FLAGS_V6 = 16;
constexpr uint16 SCTP_REMOTE_PORT = 5000;
// Disconnect compares with a strict "greater than": a connection that ends after exactly 10000 ms
// without media is not reported, one that ends after 10001 ms is.
constexpr int64 NO_MEDIA_AFTER_MS = 10000;
constexpr uint8 CLOSE_BYTE = 0xCC;
// DNS request slots: STUN 1 to 4, TURN server, alternative.
constexpr int SLOT_TURN = 4;
constexpr int SLOT_TURN_ALT = 5;

// Shared by all channels of the process, like heldAt: holding or advancing the clock changes the
// time for each of them at once.
int64 clockOffset = 0;
// -1 means the clock runs. A value of 0 or more is the time_ms_now reading at which it was
// stopped.
int64 heldAt = -1;

std::string addressText(const IPaddr& a, bool brackets = false)
{
    char text[80];
    ip_address_to_text(text, sizeof text, &a, brackets ? 1 : 0);
    return text;
}

// An address that is not IPv4-mapped is put in brackets, because its own colons would otherwise
// run into the one before the port.
std::string target(const IPaddr& a, uint16 port)
{
    return addressText(a, !a.IsV4Mapped()) + ":" + std::to_string(port);
}

// Compares the full 16 bytes, which also hold IPv4 addresses in mapped form. Ports are not part of
// it; a caller that means the same endpoint has to compare them itself, as startTurn does.
bool sameAddress(const IPaddr& a, const IPaddr& b)
{
    return memcmp(a.b, b.b, 16) == 0;
}

// Returns 0 to 15, or -1 for a character that is no hex digit: 'c' gives 2 + 10 = 12. Connect
// relies on the -1 to skip separators in a fingerprint.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}

// The offset is added to a held clock too, so a clock held at 5000 and advanced by 200 reads 5200
// and stays there until it is advanced again or let go.
int64 media_channel_now_ms()
{
    return (heldAt >= 0 ? heldAt : time_ms_now()) + clockOffset;
}

void media_channel_hold_clock(bool hold)
{
    // Holding a held clock or releasing a running one must do nothing: a second hold would move
    // the held time, and a second release would add the -1 marker to the offset.
    if (hold == (heldAt >= 0)) return;
    // Letting go keeps the time reached: what was advanced stays advanced.
    if (hold) {
        heldAt = time_ms_now();
    } else {
        // Example: held at 1000 and advanced by 500, the clock reads 1500. If real time is 1800 on
        // release, the offset becomes 500 + (1000 - 1800) = -300, and the running clock goes on
        // from 1800 - 300 = 1500 without a jump.
        clockOffset += heldAt - time_ms_now();
        heldAt = -1;
    }
}

void media_channel_advance_clock(int64 ms)
{
    clockOffset += ms;
}

// ---------------------------------------------------------------------------
// CloseSocket

CloseSocket::CloseSocket(IInstanceLog* log, IIoMux* iomux, ISocketProvider* provider, bool ipv6, ISocket* target,
                         const char* targetText)
    : target(target), log(log), text(targetText)
{
    // This helper socket belongs to the task. The socket being closed is only remembered in
    // target, not touched here; closeSocketComplete reads it back and shuts it down.
    socket = provider->CreateSocket(iomux, this, log, ipv6, nullptr);
    log->Log(LOG_MEDIA_CHANNEL, "CloseSocket(%p)::CloseSocket (%s) udpsocket=%p", static_cast<void*>(this),
             text.c_str(), static_cast<void*>(socket));
}

CloseSocket::~CloseSocket()
{
    delete socket;
}

// Starts a chain in which each callback triggers the next: connect, send one byte, shut the helper
// down, then Complete, which calls taskUser. taskUser must therefore outlive the chain.
void CloseSocket::Start(UTask* taskUser)
{
    user = taskUser;
    log->Log(LOG_MEDIA_CHANNEL, "CloseSocket(%p)::Start %s", static_cast<void*>(this), text.c_str());
    socket->Connect(text.c_str(), nullptr);
}

void CloseSocket::SocketConnectComplete(ISocket* s)
{
    log->Log(LOG_MEDIA_CHANNEL, "CloseSocket(%p)::SocketConnectComplete %s", static_cast<void*>(this), text.c_str());
    // Static storage keeps the byte valid after this method has returned, for as long as the send
    // may need it.
    static const uint8 byte = CLOSE_BYTE;
    s->Send(&byte, 1);
}

void CloseSocket::SocketSendResult(ISocket* s)
{
    log->Log(LOG_MEDIA_CHANNEL, "CloseSocket(%p)::SocketSendResult %s", static_cast<void*>(this), text.c_str());
    s->Shutdown();
}

void CloseSocket::SocketShutdown(ISocket*, uint32_t reason)
{
    log->Log(LOG_MEDIA_CHANNEL, "CloseSocket(%p)::SocketShutdown %d", static_cast<void*>(this), int(reason));
    // The pointer is cleared because the destructor deletes socket as well. Both steps have to
    // come before Complete, which ends in this task being deleted; nothing may touch a member
    // after it.
    delete socket;
    socket = nullptr;
    Complete();   // the user deletes the task
}

// ---------------------------------------------------------------------------
// Construction

MediaChannel::MediaChannel(Media* media, const MediaInterfaceChoice& choice)
    : Ice(media, int(choice.number), int(choice.total)),
      SctpRtc(this, media, media->dropTx, media->dropRx),
      media(media),
      log(media),
      iomux(media->iomux),
      udp(media->udp),
      tcp(media->tcp),
      socketContext(media->socketContext),
      type(media->type),
      address(choice.address),
      ipv6(choice.ipv6),
      tcpChannel(choice.tcp),
      primary(choice.primary),
      number(choice.number),
      total(choice.total),
      localConfig(media->local),
      portFirst(media->portMin),
      portLast(media->portMax),
      portTry(media->portMin),
      closeUser(this, &MediaChannel::closeSocketComplete, &MediaChannel::closeSocketComplete),
      dnsUser(this, &MediaChannel::serverDnsComplete, &MediaChannel::serverDnsComplete),
      reliable(media->type == MEDIA_TYPE_APPSHARING || choice.tcp),
      recorder(media->iomux, media->tcp, media->tls, ip_address_from_text(choice.address.c_str()).b,
               media->recordingUrl, media->haveRecordingId ? media->recordingId : nullptr, int(media->type), media,
               media->recordOn, media->recordRtpStream, media->recordingName, media->recordingUsr,
               media->recordingPwd),
      iceTimer(iomux, this),
      sctpHandshakeTimer(iomux, this),
      sctpTickTimer(iomux, this),
      dtlsRtpTimer(iomux, this),
      dtlsRtcpTimer(iomux, this),
      turnRtpTimer(iomux, this),
      turnRtcpTimer(iomux, this),
      firTimer(iomux, this),
      reportTimer(iomux, this),
      dtmfTimer(iomux, this),
      lossWindowTimer(iomux, this),
      lossRateTimer(iomux, this)
{
    localAddr = ip_address_from_text(address.c_str());
    remoteAddr = latchAddr = tcpPeerAddr = listenAddr = turnServerAddr = turnAltAddr = IPaddr::Zero();
    // A zero port marks a server as absent in the whole class, so clearing the structures means
    // "no TURN server, no alternative, four empty STUN slots" until startServers fills them.
    memset(&turnServer, 0, sizeof turnServer);
    memset(&turnAlt, 0, sizeof turnAlt);
    memset(stunServers, 0, sizeof stunServers);
    remoteTable.clear();
    uint8 rnd[6];
    random_bytes(rnd, sizeof rnd);
    ssrc = uint32(rnd[0]) << 24 | uint32(rnd[1]) << 16 | uint32(rnd[2]) << 8 | rnd[3];
    // The mask keeps the first sequence number at 32767 or below (0xFFFF becomes 0x7FFF), so the
    // 16-bit counter cannot wrap within the first 32768 packets.
    seq = uint16((uint16(rnd[4]) << 8 | rnd[5]) & 0x7fff);
    // Defaults that hold until Connect takes the codec's own value. For app sharing the field is
    // no RTP payload type: dtlsConnected passes it to DoSctpHandshake next to SCTP_REMOTE_PORT.
    payloadType = type == MEDIA_TYPE_AUDIO ? 8 : (type == MEDIA_TYPE_VIDEO || type == MEDIA_TYPE_VIDEO2) ? 102 : 5000;
    dropSend.percent = media->dropTx;
    dropRecv.percent = media->dropRx;
    startMs = media_channel_now_ms();

    // The context pointer is a mere tag that comes back in each TURN callback: null stands for
    // RTP, anything else for RTCP. It is compared with null and must not be dereferenced.
    turnRtp = new Turn(iomux, log, this, nullptr, 0);
    turnRtcp = new Turn(iomux, log, this, reinterpret_cast<void*>(1), 1);
    turnUsr = media->turnUsr;
    turnPwd = media->turnPwd;
    rtpBuffer = new uint8[RECV_BUFFER];

    // ICE settings of the agent.
    iceLocalAddr = localAddr;
    snprintf(iceLocalAddrText, sizeof iceLocalAddrText, "%s", address.c_str());
    iceStunSlow = media->stunSlow ? 1 : 0;
    iceTurnOnly = media->turnOnly;
    // Only the first 8 characters are compared, so any local address with this prefix sets
    // iceNoHost whatever the session asked for.
    iceNoHost = media->iceNoHost || address.compare(0, 8, "192.0.0.") == 0;
    memset(iceStun, 0, sizeof iceStun);

    if (tcpChannel) {
        CLOG("MediaChannel(%p)::MediaChannel %s:%d (%s)", static_cast<void*>(this), address.c_str(), portFirst,
             "RTP over TCP");
        dtlsRtp = new Dtls(iomux, this, DTLS_CONTEXT_RTP, log);
        tcpBuffer = new uint8[RECV_BUFFER];
        // The listening socket borrows the RTP bind flag, which makes tryInitialized wait for it.
        // SocketBindResult clears the flag once the system has picked a port, as port 0 asks it
        // to.
        rtpBindPending = true;
        tcpListenSocket = tcp->CreateSocket(iomux, this, log, ipv6, nullptr);
        tcpListenSocket->Bind(address.c_str(), 0);
        // A TCP channel ends its construction here: it has no UDP sockets, no RTCP leg and no STUN
        // or TURN servers. turnServer.port stays 0, so startTurn later reports an empty relay at
        // once.
        return;
    }
    // A loopback channel looks up no servers, so its start-up depends on the port binds alone.
    if (address != "127.0.0.1") startServers();
    CLOG("MediaChannel(%p)::MediaChannel %s:%d (%s)", static_cast<void*>(this), address.c_str(), portFirst,
         turnServer.tcp ? "tcp" : "udp");
    dtlsRtp = new Dtls(iomux, this, DTLS_CONTEXT_RTP, log);
    // Only audio and video have an RTCP leg. For the other types rtcpSocket and dtlsRtcp stay
    // null, which is why later code tests these pointers before using them.
    if (type == MEDIA_TYPE_AUDIO || type == MEDIA_TYPE_VIDEO) {
        rtcpBuffer = new uint8[RECV_BUFFER];
        dtlsRtcp = new Dtls(iomux, this, DTLS_CONTEXT_RTCP, log);
    }
    // Comes last because a bind result can lead through tryInitialized straight to dtlsRtp and
    // dtlsRtcp, which must exist by then.
    createRtpSocket();
    bindRtp();
}

MediaChannel::~MediaChannel()
{
    CLOG("MediaChannel(%p)::~MediaChannel remote %p,%p (%p,%p,%p)", static_cast<void*>(this),
         static_cast<void*>(rtpSocket), static_cast<void*>(rtcpSocket), static_cast<void*>(turnTcpSocket),
         static_cast<void*>(turnAltTcpSocket), static_cast<void*>(turnRtcpTcpSocket));
    // Gives back this channel's claim on the peer's nomination; the session would otherwise keep
    // pointing at a channel that no longer exists.
    media->iceReleaseNomination(this);
    // Turn calls back into this object for sending and for its timers, so the allocations are
    // released while sockets and streams are still there. The Turn objects themselves are deleted
    // near the end.
    turnRtp->releaseAllocation();
    turnRtcp->releaseAllocation();
    delete dtlsRtp;
    delete dtlsRtcp;
    delete[] rtpBuffer;
    delete[] rtcpBuffer;
    delete[] mcBuffer;
    delete[] tcpBuffer;
    delete turnStream;
    delete turnAltStream;
    delete turnRtcpStream;
    if (proxies) delete FreeHTTPProxyList(proxies);
    delete endpoint;
    clearSrtp();
    for (ISocket* s : {mcSocket, rtpSocket, rtcpSocket, turnTcpSocket, turnAltTcpSocket, turnRtcpTcpSocket,
                       tcpListenSocket, tcpStreamSocket})
        delete s;
    for (CloseSocket* t : closeTasks) delete t;
    for (DnsRequest* r : dnsRequests) delete r;
    delete dns;
    delete turnRtp;
    delete turnRtcp;
    // A queued result would otherwise call IoExec on a deleted channel.
    if (pendingExecs) iomux->CancelSetExec(this);
}

void MediaChannel::createRtpSocket()
{
    rtpSocket = udp->CreateSocket(iomux, this, log, ipv6, nullptr);
    if (type == MEDIA_TYPE_AUDIO || type == MEDIA_TYPE_VIDEO) {
        if (!rtcpSocket) rtcpSocket = udp->CreateSocket(iomux, this, log, ipv6, nullptr);
        // Raised together with the RTP flag although RTCP is bound only after RTP has its port;
        // this keeps tryInitialized from passing in the gap between the two binds.
        rtcpBindPending = true;
    }
    rtpBindPending = true;
}

// Called again after each failed attempt. SocketBindResult moves portTry forward or sets anyPort,
// and then port 0 leaves the choice to the system.
void MediaChannel::bindRtp()
{
    rtpSocket->Bind(address.c_str(), anyPort ? 0 : portTry);
}

// STUN and TURN servers of the session's texts; names are resolved, literal
// addresses taken as they are.
void MediaChannel::startServers()
{
    // STUN servers are used on IPv4 channels only; on IPv6 the four slots keep port 0 and are
    // skipped below.
    if (!ipv6) channel_parse_stun_servers(media->stun, stunServers);
    int given = channel_parse_turn_servers(media->turn, &turnServer, &turnAlt);
    // One server: its stand-in alternative would only be dropped as equal at
    // the start of TURN; resolving it twice would report its name twice.
    singleTurnServer = given == 1;
    if (singleTurnServer) turnAlt.port = 0;
    // True while the second server still competes with the first. useAlternative and
    // cancelAlternative end the race, as do startTurn for two equal servers and a failed lookup.
    turnAltPending = given > 1 && turnAlt.port != 0;
    // The configured names are kept apart because turnServerResolved may overwrite the name and
    // port in the server structure with those of a proxy.
    snprintf(turnServerName, sizeof turnServerName, "%s", turnServer.name);
    snprintf(turnAltName, sizeof turnAltName, "%s", turnAlt.name);
    unsigned flags = ipv6 ? DNS_FLAGS_V6 : DNS_FLAGS_V4;
    for (int i = 0; i < 4; i++) {
        if (!stunServers[i].port) continue;
        if (i == 0 || i == 2)
            log->Log(LOG_ICE, "(%p) Stun%d (%p) %s:%d", static_cast<void*>(this), i + 1, static_cast<void*>(this),
                     stunServers[i].name, stunServers[i].port);
        else
            log->Log(LOG_ICE, "(%p) Stun%d %s:%d", static_cast<void*>(this), i + 1, stunServers[i].name,
                     stunServers[i].port);
        if (!dns) dns = IDns::Create(iomux);
        DnsRequest* r = new DnsRequest(dns, log, stunServers[i].name, DNS_TIMEOUT_MS, flags, stunServers[i].port);
        // The slot tells serverDnsComplete which server an answer belongs to: 0 to 3 index
        // stunServers, 4 and 5 are the TURN server and its alternative.
        r->slot = i;
        dnsRequests[i] = r;
        pendingDns++;
    }
    int turnTimeout = media->stunSlow ? DNS_TIMEOUT_SLOW_MS : DNS_TIMEOUT_MS;
    for (int alt = 0; alt < 2; alt++) {
        ChannelServer* s = serverOf(alt != 0);
        if (!s->port) continue;
        log->Log(LOG_TURN, alt ? "(%p) TurnAlt (%p) %s:%d %d,%s" : "(%p) Turn (%p) %s:%d %d,%s",
                 static_cast<void*>(this), static_cast<void*>(this), s->name, s->port, s->tcp, s->tcp ? "tcp" : "udp");
        if (!dns) dns = IDns::Create(iomux);
        DnsRequest* r = new DnsRequest(dns, log, s->name, turnTimeout, flags, s->port);
        r->slot = alt ? SLOT_TURN_ALT : SLOT_TURN;
        dnsRequests[r->slot] = r;
        pendingDns++;
    }
    // One TCP server is enough to create sockets and streams for both, since useAlternative swaps
    // the two sets and either server may end up in the primary place.
    if (turnServer.tcp || turnAlt.tcp) {
        turnTcpSocket = tcp->CreateSocket(iomux, this, log, ipv6, nullptr);
        turnAltTcpSocket = tcp->CreateSocket(iomux, this, log, ipv6, nullptr);
        if (type == MEDIA_TYPE_AUDIO || type == MEDIA_TYPE_VIDEO)
            turnRtcpTcpSocket = tcp->CreateSocket(iomux, this, log, ipv6, nullptr);
        turnStream = new TurnTcpStream;
        turnAltStream = new TurnTcpStream;
        turnRtcpStream = new TurnTcpStream;
    }
    // Started only after all requests are registered and counted. With two STUN names and one TURN
    // name pendingDns is already 3 at the first Start, so an early answer cannot bring it to 0
    // while others are outstanding.
    for (DnsRequest* r : dnsRequests)
        if (r) r->Start(&dnsUser);
}

void MediaChannel::serverDnsComplete(DnsRequest* request)
{
    CLOG("MediaChannel(%p,%p)::dnsRequestComplete %s -> %s (%d)", static_cast<void*>(this),
         static_cast<void*>(request), request->name ? request->name : "", request->address ? request->address : "",
         request->ipv6);
    int slot = request->slot;
    // The slot is freed and the count lowered before the answer is handled, because
    // turnServerResolved may put a follow-up request for a proxy into the same slot and raise the
    // count again. tryInitialized then keeps waiting for it.
    if (dnsRequests[slot] == request) dnsRequests[slot] = nullptr;
    if (pendingDns) pendingDns--;
    if (!disconnected) {
        if (slot < 4) {
            ChannelServer& s = stunServers[slot];
            // An answer of the other address family is of no use to this channel's sockets. Such a
            // server is dropped silently; an error is raised only if the name gave no address at
            // all.
            if (request->address && request->ipv6 == ipv6) {
                snprintf(s.name, sizeof s.name, "%s", request->address);
                iceStun[slot].address = ip_address_from_text(request->address);
                snprintf(iceStun[slot].name, sizeof iceStun[slot].name, "%s", request->address);
                iceStun[slot].port = s.port;
            }
            else {
                s.port = 0;
                if (!request->address) {
                    char text[80];
                    // The text counts servers from 1, while slots start at 0.
                    snprintf(text, sizeof text, MEDIA_TEXT_STUN_DNS, unsigned(slot + 1));
                    raise(CHANNEL_MEDIA_ERROR, MEDIA_ERROR_DNS, text, "RTP");
                }
            }
        }
        else {
            turnServerResolved(slot == SLOT_TURN_ALT, request);
        }
    }
    delete request;
    // After a disconnect the answer matters only because pendingDns held the channel back, so all
    // that is left is to see whether it can go.
    if (disconnected) {
        checkGone();
        return;
    }
    tryInitialized();
}

void MediaChannel::turnServerResolved(bool alternative, DnsRequest* request)
{
    // Handles the answer for a TURN server or for the HTTP proxy in front of it. A UDP server
    // takes its address directly. A TCP server first looks for a proxy and resolves that, which
    // leads back here with the cursor set; the address stored is then the proxy's. If a proxy
    // fails to resolve, the next one in the list is tried.
    ChannelServer* s = serverOf(alternative);
    IPaddr* addr = alternative ? &turnAltAddr : &turnServerAddr;
    // These references pick the members of the server concerned, so assignments to cursor and
    // tunnel below change the channel itself.
    const HTTPProxy*& cursor = alternative ? proxyCursorAlt : proxyCursor;
    bool& tunnel = alternative ? tunnelAlt : tunnelRtp;
    bool familyMatch = request->address && request->ipv6 == ipv6;
    if (familyMatch && (!s->tcp || cursor)) {
        *addr = ip_address_from_text(request->address);
        return;
    }
    if (s->tcp) {
        const char* configured = alternative ? turnAltName : turnServerName;
        // The proxy list is fetched once and shared by both servers. The configured name and port
        // are saved as the tunnel's destination, because the server structure is about to receive
        // the proxy's.
        if (!proxies) {
            std::string url = std::string("http://") + configured;
            proxies = INetwork::GetProxiesForUrl(url.c_str());
            (alternative ? tunnelNameAlt : tunnelName) = configured;
            (alternative ? tunnelPortAlt : tunnelPort) = s->port ? s->port : TURN_DEFAULT_PORT;
        }
        else if (alternative && tunnelNameAlt.empty()) {
            tunnelNameAlt = configured;
            tunnelPortAlt = s->port ? s->port : TURN_DEFAULT_PORT;
        }
        // The search continues from the cursor, so a proxy that did not resolve is not tried again
        // for this server.
        const HTTPProxy* next = channel_next_turn_proxy(proxies, cursor, ipv6);
        if (next) {
            cursor = next;
            snprintf(s->name, sizeof s->name, "%s", next->host);
            s->port = next->port ? next->port : 80;
            tunnel = true;
            // The RTCP connection goes to turnServer only, so it is tunnelled when the primary
            // server is, not when the alternative is.
            if (!alternative) tunnelRtcp = true;
            log->Log(LOG_TURN, alternative ? "(%p) Turn2 tunnel (%p) %s:%d %d,%s" : "(%p) Turn1 tunnel (%p) %s:%d %d,%s",
                     static_cast<void*>(this), static_cast<void*>(this), s->name, s->port, s->tcp, "tcp");
            if (!dns) dns = IDns::Create(iomux);
            DnsRequest* r = new DnsRequest(dns, log, s->name, media->stunSlow ? DNS_TIMEOUT_SLOW_MS : DNS_TIMEOUT_MS,
                                           0, s->port);
            r->slot = alternative ? SLOT_TURN_ALT : SLOT_TURN;
            dnsRequests[r->slot] = r;
            pendingDns++;
            r->Start(&dnsUser);
            return;
        }
    }
    // A TCP server that resolved but has no proxy to go through gets here and is connected
    // directly.
    if (familyMatch) {
        *addr = ip_address_from_text(request->address);
        return;
    }
    // Port 0 takes the server out of play: startTurn skips a primary without a port, and the
    // alternative also leaves the race. The error is limited to IPv4 channels whose lookup gave no
    // address.
    s->port = 0;
    if (alternative) turnAltPending = false;
    if (!ipv6 && !request->address) {
        char text[80];
        snprintf(text, sizeof text, MEDIA_TEXT_TURN_DNS, alternative ? 2u : 1u);
        raise(CHANNEL_MEDIA_ERROR, MEDIA_ERROR_DNS, text, "RTP");
    }
}

// ---------------------------------------------------------------------------
// Ports

void MediaChannel::SocketBindResult(ISocket* socket, const char* localAddress, uint16_t localPort)
{
    // A local port of 0 means the bind failed. Each kind of socket has its own way on: the
    // multicast result is posted at once, RTP tries further ports, and a failed RTCP bind makes
    // RTP start over with a new pair.
    CLOG("MediaChannel(%p,%p,%s,tcp=%d)::SocketBindResult %s:%d startPort:%d", static_cast<void*>(this),
         static_cast<void*>(socket), address.c_str(), tcpChannel, localAddress ? localAddress : "", localPort,
         portFirst);
    if (disconnected) {
        socket->Shutdown();
        return;
    }
    if (socket == mcSocket) {
        if (localPort) mcSocket->Recv(mcBuffer, RECV_BUFFER, false);
        postResult(localPort ? 0u : unsigned(CONNECT_NOT_REACHABLE));
        if (localPort) setMediaReady();
        return;
    }
    if (socket == tcpListenSocket) {
        if (!localPort) {
            tcpListenSocket->Shutdown();
            return;
        }
        listenAddr = ip_address_from_text(localAddress);
        listenPort = localPort;
        // The listening port also stands in as the RTP port, because dtlsInitialized hands rtpPort
        // to the ICE agent.
        rtpPort = localPort;
        rtpBindPending = false;
        tcpListenSocket->Listen();
        tryInitialized();
        return;
    }
    if (socket == rtpSocket) {
        if (!localPort) {
            // Walks up the configured range one port at a time. For 5000 to 5002 the attempts are
            // 5000, 5001, 5002 and then a port chosen by the system.
            if (!anyPort && portTry < portLast) {
                portTry++;
            }
            else {
                anyPort = true;
            }
            bindRtp();
            return;
        }
        // An odd port from the system is no RTP port when RTCP takes the next;
        // channels without an RTCP socket keep it.
        if (anyPort && (localPort & 1) && rtcpSocket) {
            // rtpBindPending is still true here, and SocketShutdown takes that as the sign to
            // create a new socket and bind again.
            rtpSocket->Shutdown();
            return;
        }
        rtpPort = localPort;
        rtpBindPending = false;
        rtpSocket->Recv(rtpBuffer, RECV_BUFFER, false);
        // Inside the configured range RTCP gets the port after RTP's. Once RTP's port comes from
        // the system, RTCP's does too, so the two need not be neighbours and both numbers are
        // passed on to ICE.
        if (rtcpSocket) rtcpSocket->Bind(address.c_str(), anyPort ? 0 : uint16(localPort + 1));
        else rtcpBindPending = false;
        tryInitialized();
        return;
    }
    if (socket == rtcpSocket) {
        if (localPort) {
            rtcpPort = localPort;
            rtcpBindPending = false;
            rtcpSocket->Recv(rtcpBuffer, RECV_BUFFER, false);
            tryInitialized();
            return;
        }
        uint16 failed = uint16(rtpPort + 1);
        // Must be set before the Shutdown below: it makes SocketShutdown rebind RTP, whose success
        // then binds the same RTCP socket again. Without it the channel would lose its RTP socket.
        rtpBindPending = true;
        rtpPort = 0;
        if (!anyPort && failed < portLast) {
            // Continues at the next even port. If RTCP failed on 5001 the next RTP attempt is
            // 5002; if it failed on 5002 the next is 5004. When that lies beyond portLast the
            // system chooses.
            portTry = uint16(failed + ((failed & 1) ? 1 : 2));
            if (portTry > portLast) anyPort = true;
        }
        else {
            anyPort = true;
        }
        rtpSocket->Shutdown();
        return;
    }
}

void MediaChannel::SocketListenResult(ISocket* listener, const char* remoteAddress, uint16_t remotePort)
{
    CLOG("MediaChannel(%p,%p)::SocketListenResult %s:%d", static_cast<void*>(this), static_cast<void*>(listener),
         remoteAddress ? remoteAddress : "", remotePort);
    if (listener != tcpListenSocket) return;
    // One peer stream is kept at a time, so a new caller replaces the present one.
    if (tcpStreamSocket) tcpStreamSocket->Shutdown();
    tcpPeerAddr = ip_address_from_text(remoteAddress ? remoteAddress : "");
    tcpPeerPort = remotePort;
    tcpListenSocket->Accept(this);
}

void MediaChannel::SocketAcceptComplete(ISocket* socket)
{
    CLOG("MediaChannel(%p,%p): SocketAcceptComplete", static_cast<void*>(this), static_cast<void*>(socket));
    if (tcpStreamSocket && tcpStreamSocket != socket) {
        // The previous stream is on its way out; keep the newest.
        tcpStreamSocket->Shutdown();
    }
    // Stored before the disconnected check so that SocketShutdown recognises the socket and
    // deletes it, and nothingLeft counts it until then.
    tcpStreamSocket = socket;
    if (disconnected) {
        socket->Shutdown();
        return;
    }
    // Each message on the stream is preceded by a two-byte length, so reading begins with exactly
    // those two bytes.
    tcpReadingLength = true;
    tcpExpect = 2;
    socket->Recv(lengthBuffer, 2, false);
}

// ---------------------------------------------------------------------------
// Start-up

void MediaChannel::tryInitialized()
{
    CLOG("MediaChannel(%p)::tryInitialized (complete=%d,%d,bind=%d,%d,stun=%d,%d,%d,%d,turn=%d,%d)",
         static_cast<void*>(this), initialised, iceDone, rtpBindPending, rtcpBindPending,
         dnsRequests[0] != nullptr, dnsRequests[1] != nullptr, dnsRequests[2] != nullptr, dnsRequests[3] != nullptr,
         dnsRequests[4] != nullptr, dnsRequests[5] != nullptr);
    // Called after each bind and each lookup; whichever finishes last gets through. The
    // initialised flag makes the rest run once, even if a later callback comes this way again.
    if (initialised || disconnected || rtpBindPending || rtcpBindPending || pendingDns) return;
    initialised = true;
    if (iceDone) {
        media->tryMediaInitialized(false, false);
        return;
    }
    CLOG("MediaChannel(%p): initialized", static_cast<void*>(this));
    size_t n = 0;
    const uint8_t* fp = socketContext ? socketContext->GetCertificateFingerprint(&n) : nullptr;
    // The fingerprint is cut to the size of the local buffer before it is copied, and the
    // shortened length is what both DTLS objects receive.
    if (n > sizeof localFingerprint) n = sizeof localFingerprint;
    if (fp) memcpy(localFingerprint, fp, n);
    localFingerprintLength = fp ? unsigned(n) : 0;
    // Cleared before either object is initialised, since dtlsInitialized sets them and waits until
    // both legs have answered.
    dtlsRtpReady = dtlsRtcpReady = false;
    dtlsRtp->dtlsInitialize(fp ? localFingerprint : nullptr, localFingerprintLength);
    if (!reliable && dtlsRtcp) dtlsRtcp->dtlsInitialize(fp ? localFingerprint : nullptr, localFingerprintLength);
}

void MediaChannel::dtlsInitialized(int context, const uint8* fingerprint, unsigned length)
{
    if (context == DTLS_CONTEXT_RTP) {
        dtlsRtpReady = true;
        // The session's local description is shared by its channels, so the first one ready writes
        // the fingerprint and the others leave it alone. Each byte becomes two upper-case digits
        // without separators: 0x4A gives "4A".
        if (fingerprint && length && localConfig && localConfig->ice && !localConfig->ice->fingerprint) {
            std::string hex;
            static const char digits[] = "0123456789ABCDEF";
            for (unsigned i = 0; i < length; i++) {
                hex += digits[fingerprint[i] >> 4];
                hex += digits[fingerprint[i] & 15];
            }
            localConfig->ice->fingerprint = media_strdup(hex.c_str());
            CLOG("MediaChannel(%p)::dtlsInitialized (RTP) fingerprint %s", static_cast<void*>(this), hex.c_str());
        }
        // Types 2 and 3 and TCP channels have no RTCP leg to wait for.
        if (!reliable && dtlsRtcp && !dtlsRtcpReady) return;
    }
    else {
        dtlsRtcpReady = true;
        // The two legs may finish in either order; whichever comes second carries on with ICE.
        if (!dtlsRtpReady) return;
    }
    CLOG("MediaChannel(%p)::dtlsInitialized (RTCP) %d %d,%d", static_cast<void*>(this), context, rtpBindPending,
         rtcpBindPending);
    if (rtpBindPending || rtcpBindPending) return;
    iceLocalRtpPort = rtpPort;
    iceLocalRtcpPort = rtcpPort;
    bool rtcpComponent = !reliable && type != MEDIA_TYPE_VIDEO2 && type != MEDIA_TYPE_APPSHARING && rtcpSocket;
    iceInitialize(rtcpComponent, localFingerprintLength ? localFingerprint : nullptr, localFingerprintLength);
    // The ICE agent may call back while it starts, so the channel's state is looked at again after
    // this step and after startTurn.
    if (disconnected) return;
    startTurn();
    if (disconnected || iceDone) return;
    iceHostAddr(&localAddr, tcpChannel ? uint8(ICE_HOST_TCP_PASSIVE) : uint8(ICE_HOST));
}

void MediaChannel::startTurn()
{
    if (turnStarted) return;
    turnStarted = true;
    // Without a server the relay part of gathering is reported as finished and empty, otherwise
    // ICE would go on waiting for it.
    if (!turnServer.port) {
        relayGathered();
        return;
    }
    if (singleTurnServer) {
        CLOG("MediaChannel(%p)::dtlsInitialized Discarding TurnAlt %s:%d %s %s:%d", static_cast<void*>(this),
             turnServer.name, turnServer.port, turnServer.tcp ? "tcp" : "udp", addressText(turnServerAddr).c_str(),
             turnServer.port);
    }
    else if (turnAltPending && sameAddress(turnAltAddr, turnServerAddr) && turnAlt.port == turnServer.port &&
             turnAlt.tcp == turnServer.tcp) {
        CLOG("MediaChannel(%p)::dtlsInitialized Discarding TurnAlt %s:%d %s %s:%d", static_cast<void*>(this),
             turnAlt.name, turnAlt.port, turnAlt.tcp ? "tcp" : "udp", addressText(turnAltAddr).c_str(), turnAlt.port);
        turnAltPending = false;
        turnAlt.port = 0;
    }
    uint32 slow = media->stunSlow ? TURN_SLOW : 0;
    turnRtp->serverAddr = turnServerAddr;
    turnRtp->serverPort = turnServer.port;
    if (turnServer.tcp) connectTurnTcp(&turnTcpSocket, &turnServer, &turnServerAddr);
    if (turnAltPending && turnAlt.tcp) connectTurnTcp(&turnAltTcpSocket, &turnAlt, &turnAltAddr);
    // The allocation can start now if a server in the race speaks UDP. If only TCP servers are
    // left it has to wait for SocketConnectComplete, and Turn is just told that a connection is
    // under way.
    if (!turnServer.tcp || (turnAltPending && !turnAlt.tcp)) {
        turnRtp->startAllocation(TURN_START_RTP | slow);
    }
    else {
        turnRtp->turnTcpConnecting();
    }
}

void MediaChannel::connectTurnTcp(ISocket** socket, const ChannelServer* server, const IPaddr* addr)
{
    // The caller passes the address of the member, so a socket that has gone in the meantime is
    // replaced in place. For a tunnelled server, address and port are the proxy's.
    if (!*socket) *socket = tcp->CreateSocket(iomux, this, log, ipv6, nullptr);
    std::string t = target(*addr, server->port);
    (*socket)->Connect(t.c_str(), nullptr);
}

void MediaChannel::relayGathered()
{
    // Called whenever an allocation succeeds, fails or is cut short, and reports only when neither
    // leg is still allocating, so RTP and RTCP reach ICE together.
    if (turnRtp->isAllocating() || turnRtcp->isAllocating()) return;
    // The RTP allocation decides. If only RTCP failed, the relay is still reported, with whatever
    // RTCP port is there; without an RTP relay ICE gets zeros, which close the step without a
    // candidate.
    if (turnRtp->relayedPort) {
        iceRelayGathered(&localAddr, rtpPort, rtcpPort, &turnRtp->relayedAddr, turnRtp->relayedPort,
                         turnRtcp->relayedPort);
    }
    else {
        const IPaddr none = IPaddr::FromV4(0, 0, 0, 0);
        iceRelayGathered(&none, 0, 0, &none, 0, 0);
    }
}

bool MediaChannel::iceCandidateFound(uint8 candidateType, const IPaddr* baseAddr, uint16 baseRtpPort,
                                     uint16 baseRtcpPort, const IPaddr* addr, uint16 rtpPortFound,
                                     uint16 rtcpPortFound, uint32 rtpPriority, uint32 rtcpPriority)
{
    IceCandidate* c = new IceCandidate;
    bool hostLike = candidateType == ICE_HOST || candidateType == ICE_HOST_TCP_PASSIVE ||
                    candidateType == ICE_HOST_TCP_ACTIVE || candidateType == ICE_HOST_TCP_SO;
    c->type = candidateType;
    c->rtp_prio = rtpPriority;
    c->rtcp_prio = rtcpPriority;
    if (hostLike) {
        // A host candidate comes with itself as the base.
        c->addr = media_strdup(addressText(*baseAddr).c_str());
        c->rtp = baseRtpPort;
        c->rtcp = baseRtcpPort;
    }
    else {
        c->addr = media_strdup(addressText(*addr).c_str());
        c->rtp = rtpPortFound;
        c->rtcp = rtcpPortFound;
        // A candidate that is not a host one also carries its base as the related address, which
        // lets the peer see what it was derived from.
        c->r_addr = media_strdup(addressText(*baseAddr).c_str());
        c->r_rtp = baseRtpPort;
        c->r_rtcp = baseRtcpPort;
    }
    // A true result means the session has taken ownership of the candidate; otherwise it is
    // deleted here.
    if (media->addIceCandidate(c)) return true;
    delete c;
    return true;   // the agent keeps it for its own checks either way
}

void MediaChannel::iceInitialized(IceCandidateTable* table)
{
    CLOG("MediaChannel(%p): iceInitialized %u iceTurnTcp=%d", static_cast<void*>(this), table ? table->count : 0,
         turnServer.tcp);
    // Gathering is reported to the session once; anything before tryInitialized or after the first
    // report is ignored.
    if (!initialised || iceDone) return;
    iceDone = true;
    if (!table) {
        media->tryMediaInitialized(false, false);
        return;
    }
    table->rtcpMux = media->rtcpMux ? 1 : 0;
    // The agent's credentials are replaced by those of the session's local description, so that
    // the peer's checks match what it was told.
    if (media->local && media->local->ice) {
        snprintf(table->usr, sizeof table->usr, "%s", media->local->ice->usr);
        snprintf(table->pwd, sizeof table->pwd, "%s", media->local->ice->pwd);
    }
    bool srflx = false, relay = false;
    for (unsigned i = 0; i < table->count; i++) {
        if (table->entries[i].type == ICE_SRFLX) srflx = true;
        if (table->entries[i].type == ICE_RELAY) relay = true;
    }
    media->tryMediaInitialized(srflx, relay);
}

void MediaChannel::cutShort()
{
    iceAbortStun();
    for (Turn* t : {turnRtp, turnRtcp}) {
        // Read before anything is stopped, so that only an unfinished allocation is released. One
        // that already has its relayed address is kept and goes into the report below.
        bool wasPending = t->isAllocating();
        TurnTimerStop(t == turnRtp ? nullptr : reinterpret_cast<void*>(1));
        if (wasPending) t->releaseAllocation();
    }
    relayGathered();
}

// ---------------------------------------------------------------------------
// Connect

void MediaChannel::Connect(MediaConfig* config, uint32 iceRole, uint32 setupRole)
{
    if (disconnected) return;
    finished = false;
    remoteSetupRole = setupRole;
    // Any role other than 1 counts as controlling. ICE may settle it differently later, and
    // IceConnected then overwrites it.
    controllingRole = iceRole != 1;
    if (!config) {
        postResult(CONNECT_NO_REMOTE_CONFIG);
        return;
    }
    // Connect can run again with a new description, so the old attempt, the relay's peers and the
    // remote candidates have to go first.
    iceAbortConnect(2);
    turnRtp->clearPeers();
    turnRtcp->clearPeers();
    remoteTable.clear();
    Codec* codec = config->codecs.front();
    if (!codec || codec->coder == 0) {
        CLOG("MediaChannel(%p)::Connect No codec available %p", static_cast<void*>(this), static_cast<void*>(codec));
        raise(CHANNEL_MEDIA_ERROR, MEDIA_ERROR_NO_CODEC, MEDIA_TEXT_NO_CODEC, media_type_src(type));
        postResult(CONNECT_NO_CODER);
        return;
    }
    bool known = false;
    // The loop stops at the first match, so an empty list of coders leaves known false and ends in
    // CONNECT_UNKNOWN_CODER.
    for (uint32 i = 0, n = media->userCoderCount(); i < n && !known; i++) known = media->userCoder(i) == codec->coder;
    if (!known) {
        CLOG("MediaChannel(%p)::Connect Unknown %s codec (%d)", static_cast<void*>(this),
             type == MEDIA_TYPE_AUDIO ? "Audio" : "Video", int(codec->coder));
        raise(CHANNEL_MEDIA_ERROR, MEDIA_ERROR_NO_SUITABLE_CODEC, MEDIA_TEXT_NO_SUITABLE_CODEC, media_type_src(type));
        postResult(CONNECT_UNKNOWN_CODER);
        return;
    }
    coder = codec->coder;
    multiplier = 1;
    if (type == MEDIA_TYPE_AUDIO || type == MEDIA_TYPE_VIDEO) {
        if (coder == CODER_OPUS_NB || coder == CODER_OPUS_WB) multiplier = 6;
        if (coder == CODER_H264 || coder == CODER_VP8) multiplier = 11;
    }
    // The endpoint is tied to one coder and is therefore rebuilt on each Connect. App sharing
    // without media->sharing leaves it null, and SctpRecvMessage then hands messages directly to
    // the user.
    delete endpoint;
    endpoint = nullptr;
    if (type == MEDIA_TYPE_AUDIO)
        endpoint = new AudioEndpoint(coder, this, log);
    else if (type == MEDIA_TYPE_VIDEO || type == MEDIA_TYPE_VIDEO2)
        endpoint = new VideoEndpoint(iomux, coder, this, log);
    else if (type == MEDIA_TYPE_APPSHARING && media->sharing)
        endpoint = media->sharing->CreateAppSharingEndpoint(iomux, coder, this, log);
    payloadType = codec->pt;
    recvPayloadType = uint8(codec->pt);
    dtmfPt = config->dtmfPt;
    dtmfRecvPt = config->dtmfRecvPt;

    // Multicast does without ICE and DTLS. The method returns without a result here;
    // SocketBindResult posts it when the multicast socket is bound.
    if (config->IsMulticast()) {
        CLOG("MediaChannel(%p)::Connect codec mc=(%s:%d)", static_cast<void*>(this), config->mcAddr,
             config->mcPort);
        remoteAddr = ip_address_from_text(config->mcAddr);
        remoteRtpPort = config->mcPort;
        mcBuffer = mcBuffer ? mcBuffer : new uint8[RECV_BUFFER];
        if (!mcSocket) {
            mcSocket = udp->CreateSocket(iomux, this, log, ipv6, nullptr);
            mcSocket->Bind(config->mcAddr, config->mcPort);
        }
        return;
    }
    CLOG("MediaChannel(%p)::Connect(%d) type Payload=%d (LocalAddr %s:%d,%d) %d %s:%d", static_cast<void*>(this),
         int(number), int(payloadType), address.c_str(), rtpPort, rtcpPort, int(config->type),
         config->addr ? config->addr : "", config->port);
    for (Codec* c = config->codecs.front(); c; c = c->goNext())
        CLOG("MediaChannel(%p)::Connect codec (%d) %s:%d payload %d", static_cast<void*>(this), int(c->coder),
             c->addr ? c->addr : "", int(c->port), int(c->pt));

    if (config->ice) {
        MediaIceConfig* ice = config->ice;
        snprintf(remoteTable.usr, ICE_CREDENTIAL_MAX + 1, "%s", ice->usr ? ice->usr : "");
        snprintf(remoteTable.pwd, ICE_CREDENTIAL_MAX + 1, "%s", ice->pwd ? ice->pwd : "");
        unsigned n = 0;
        int high = -1;
        // Two digits make one byte: in "4A:F0" the 4 is held in high, A completes 0x4A, the colon
        // is skipped, and F0 follows in the same way. A single digit left at the end is dropped,
        // and reading stops when the table is full.
        for (const char* p = ice->fingerprint; p && *p && n < sizeof remoteTable.fingerprint; p++) {
            int v = hexValue(*p);
            if (v < 0) continue;   // separators of the colon form
            if (high < 0) {
                high = v;
            }
            else {
                remoteTable.fingerprint[n++] = uint8(high << 4 | v);
                high = -1;
            }
        }
        remoteTable.fingerprintLength = uint8(n);
        rtcpMux = ice->rtcpMux != 0;
        iceRtcpMux = rtcpMux;
        remoteTable.rtcpMux = ice->rtcpMux;
        CLOG("MediaChannel(%p)::Connect RtcpMux(%d) ICE(%s:%s)", static_cast<void*>(this), rtcpMux, remoteTable.usr,
             "****");
        unsigned count = 0;
        for (IceCandidate* c = ice->candidates.front(); c; c = c->goNext()) {
            if (count == ICE_MAX_CANDIDATES) {
                CLOG("MediaChannel(%p)::Connect reached maximum number of candidates, break",
                     static_cast<void*>(this));
                break;
            }
            bool mdns = c->addr && strstr(c->addr, ".local");
            IceCandidateEntry& e = remoteTable.entries[count];
            // A rejected candidate does not raise count, so the next one reuses its entry.
            // Clearing keeps leftovers of the rejected one out of it.
            memset(&e, 0, sizeof e);
            e.address = ip_address_from_text(c->addr ? c->addr : "");
            e.related = ip_address_from_text(c->r_addr ? c->r_addr : "");
            e.rtpPort = c->rtp;
            e.rtcpPort = c->rtcp;
            e.relatedRtpPort = c->r_rtp;
            e.relatedRtcpPort = c->r_rtcp;
            e.rtpPriority = c->rtp_prio;
            e.rtcpPriority = c->rtcp_prio;
            e.type = uint8(c->type);
            snprintf(e.foundation, sizeof e.foundation, "%s", c->foundation ? c->foundation : "");
            CLOG("MediaChannel(%p)::Connect candidate(%d,%d) %s:%d,%d (%s) mDns=%d turnPort=%d,%d",
                 static_cast<void*>(this), int(count), int(c->type), c->addr ? c->addr : "", c->rtp, c->rtcp,
                 candidate_type_name(c->type), mdns, turnRtp->relayedPort, turnRtcp->relayedPort);
            // A name only the peer's own network resolves cannot be checked.
            if (mdns || e.address.IsZero()) continue;
            count++;
        }
        remoteTable.count = uint8(count);
        // With RTCP on the RTP port its own relayed address is of no use:
        // the allocation kept for a peer that might have refused goes.
        if (rtcpMux && turnRtcp->state() != TURN_IDLE) {
            CLOG("MediaChannel(%p)::Connect RtcpMux releases the RTCP relay", static_cast<void*>(this));
            turnRtcp->releaseAllocation();
        }
        // The relay is told of each peer address before the checks begin, because a TURN server
        // passes on only traffic from peers it has been given. RTCP needs this only if it has a
        // relay and a port of its own.
        if (turnRtp->relayedPort) {
            for (unsigned i = 0; i < count; i++) {
                const IceCandidateEntry& e = remoteTable.entries[i];
                if (e.rtpPort) turnRtp->bind(&e.address, e.rtpPort);
                if (!rtcpMux && turnRtcp->relayedPort && e.rtcpPort) turnRtcp->bind(&e.address, e.rtcpPort);
            }
        }
        Ice::Connect(&remoteTable, controllingRole, false);
        return;
    }
    // A description without ICE names one fixed address, so only the primary channel uses it:
    // without encryption, without RTCP, and ready at once. The others report that they cannot
    // reach the peer.
    if (primary && codec->addr) {
        remoteAddr = ip_address_from_text(codec->addr);
        remoteRtpPort = uint16(codec->port);
        remoteRtcpPort = 0;
        encrypted = false;
        mediaReady = true;
        postResult(0);
        return;
    }
    postResult(CONNECT_NOT_REACHABLE);
}

// The reason travels inside the context pointer and is handed over in IoExec, not from within the
// caller. Each post raises pendingExecs, which keeps nothingLeft false until its IoExec has run.
void MediaChannel::postResult(unsigned reason)
{
    result = reason;
    pendingExecs++;
    iomux->SetExec(this, reinterpret_cast<void*>(uintptr_t(reason)));
}

void MediaChannel::IoExec(void* execContext)
{
    if (disconnected) {
        if (pendingExecs) pendingExecs--;
        checkGone();
        return;
    }
    finished = true;
    unsigned reason = unsigned(reinterpret_cast<uintptr_t>(execContext));
    // The exec still counts while the user hears the result and the early
    // messages: a user that closes from there cannot take the channel away.
    media->disconnectIcePath(this, reason, firstError.set ? &firstError : nullptr);
    std::vector<std::vector<uint8>> early;
    // Swapping empties the member first, so a message that arrives while the user handles an
    // earlier one cannot disturb this loop.
    early.swap(earlyMessages);
    for (const std::vector<uint8>& m : early) {
        // Checked anew for each message, since the user may disconnect in between. Messages of a
        // channel the session did not choose are dropped.
        if (disconnected || media->ActiveChannel() != this || !media->user) break;
        media->user->MediaSctpRecvResult(media, m.data(), unsigned(m.size()));
    }
    // Lowered only after the callbacks. If one of them called Disconnect, its own checkGone was
    // held back by this count, so it is repeated here.
    if (pendingExecs) pendingExecs--;
    if (disconnected) checkGone();
}

// The roles mirror each other: an active peer is the DTLS client, which makes this side the
// server. If the peer fixed neither role, the ICE controlling side is the server, so
// controllingRole must be final before this is asked.
bool MediaChannel::isDtlsServer() const
{
    if (remoteSetupRole == SETUP_ROLE_ACTIVE) return true;
    if (remoteSetupRole == SETUP_ROLE_PASSIVE) return false;
    return controllingRole;
}

void MediaChannel::IceConnected(const IPaddr* lAddr, uint16 lRtp, uint16 lRtcp, const IPaddr* rAddr, uint16 rRtp,
                                uint16 rRtcp, bool turn, const uint8* remoteFingerprint, unsigned fingerprintLength,
                                bool controlling)
{
    if (log->logFlags & LOG_ICE)
        log->Log(LOG_ICE, "MediaChannel(%p,%d)::IceConnected %s:%d,%d -> %s:%d,%d remoteSetupRole=%d "
                 "iceControlling=%d(%d)",
                 static_cast<void*>(this), int(number), addressText(*lAddr).c_str(), lRtp, lRtcp,
                 addressText(*rAddr).c_str(), rRtp, rRtcp, int(remoteSetupRole), controlling, controllingRole);
    if (disconnected) return;
    if (!lRtp || !rRtp || lAddr->IsZero() || rAddr->IsZero()) {
        // Another channel may take the peer's next nomination.
        media->iceReleaseNomination(this);
        postResult(CONNECT_ICE_FAILED);
        return;
    }
    // Taken from ICE before DTLS starts, because the role may have changed during the checks and
    // isDtlsServer depends on it.
    controllingRole = controlling;
    remoteAddr = *rAddr;
    remoteRtpPort = rRtp;
    remoteRtcpPort = rRtcp;
    viaTurn = turn;
    // The latch starts out at the address ICE agreed on.
    latchAddr = remoteAddr;
    latchPort = remoteRtpPort;
    if (tcpChannel) {
        tcpPeerAddr = *rAddr;
        tcpPeerPort = rRtp;
    }
    // A fingerprint from the peer means encrypted media. The result is then left to the DTLS
    // callbacks, and media becomes ready when keys or the SCTP association exist.
    if (remoteFingerprint && fingerprintLength) {
        encrypted = true;
        bool server = isDtlsServer();
        if (!sameAddress(*lAddr, *rAddr) && rtpSocket)
            rtpSocket->SetQoS(type == MEDIA_TYPE_AUDIO ? QOS_VOICE : QOS_VIDEO);
        if (!sameAddress(*lAddr, *rAddr) && rtcpSocket)
            rtcpSocket->SetQoS(type == MEDIA_TYPE_AUDIO ? QOS_VOICE : QOS_VIDEO);
        // RTCP gets a DTLS connection of its own only on a UDP audio or video channel whose peer
        // uses a separate RTCP port.
        bool rtcpLeg = !reliable && !rtcpMux && dtlsRtcp && remoteRtcpPort;
        std::string rtpTarget = target(remoteAddr, remoteRtpPort);
        dtlsRtp->dtlsConnect(server, DTLS_OPTIONS_MEDIA, rtpTarget.c_str(), socketContext, remoteFingerprint,
                             fingerprintLength, false);
        if (rtcpLeg) {
            std::string rtcpTarget = target(remoteAddr, remoteRtcpPort);
            // The last argument starts the RTCP handshake paused; dtlsConnected unpauses it once
            // RTP's is through, so the two run one after the other.
            dtlsRtcp->dtlsConnect(server, DTLS_OPTIONS_MEDIA, rtcpTarget.c_str(), socketContext, remoteFingerprint,
                                  fingerprintLength, true);
        }
        return;
    }
    encrypted = false;
    if (rtpSocket && !sameAddress(*lAddr, *rAddr)) rtpSocket->SetQoS(type == MEDIA_TYPE_AUDIO ? QOS_VOICE : QOS_VIDEO);
    // Nothing is left to negotiate without encryption, so media is ready at once and the user gets
    // a warning instead of an error.
    setMediaReady();
    postResult(0);
    raise(CHANNEL_MEDIA_WARNING, MEDIA_ERROR_SRTP, MEDIA_TEXT_NO_ENCRYPTION, "RTP");
}

bool MediaChannel::iceMayNominate()
{
    return media->iceFirstRequest();
}

// Nominations are shared between all channels of the session, so the session decides which of them
// takes the peer's choice. IceConnected and the destructor give a claim back.
bool MediaChannel::iceMayTakeNomination()
{
    return media->iceTakeNomination(this);
}

// ---------------------------------------------------------------------------
// DTLS

void MediaChannel::dtlsStartTimer(int context, unsigned ms)
{
    (context == DTLS_CONTEXT_RTP ? dtlsRtpTimer : dtlsRtcpTimer).Start(ms);
}

void MediaChannel::dtlsStopTimer(int context)
{
    (context == DTLS_CONTEXT_RTP ? dtlsRtpTimer : dtlsRtcpTimer).Cancel();
}

void MediaChannel::dtlsSend(int context, const uint8* data, unsigned length)
{
    // Every DTLS record of a sharing session passes here: the peer's address
    // text is built only when someone reads the line.
    if (log->logFlags & LOG_DTLS)
        log->Log(LOG_DTLS, context == DTLS_CONTEXT_RTP ? "MediaChannel(%p)::dtlsSend (%d) (RTP%s) %s:%u"
                                                       : "MediaChannel(%p)::dtlsSend (%d) (RTCP%s) %s:%u",
                 static_cast<void*>(this), int(length), viaTurn ? ",TURN" : tcpChannel ? ",TCP" : "",
                 addressText(remoteAddr).c_str(), context == DTLS_CONTEXT_RTP ? remoteRtpPort : remoteRtcpPort);
    sendPacket(context != DTLS_CONTEXT_RTP, data, length);
}

void MediaChannel::dtlsConnected(int context)
{
    if (disconnected) return;
    // RTCP is the last step when it has its own leg, so this branch falls through to the
    // successful result at the end.
    if (context == DTLS_CONTEXT_RTCP) {
        CLOG("MediaChannel(%p)::dtlsConnected (RTCP)", static_cast<void*>(this));
    }
    else {
        CLOG("MediaChannel(%p)::dtlsConnected (%s)", static_cast<void*>(this),
             type == MEDIA_TYPE_APPSHARING ? "SCTP" : "RTP");
        // For app sharing DTLS is only the carrier: the result is posted by SctpConnectResult when
        // the association stands or has failed.
        if (type == MEDIA_TYPE_APPSHARING) {
            // The offering side (ICE controlling) opens the channel.
            DoSctpHandshake(isDtlsServer(), SCTP_REMOTE_PORT, uint16(payloadType), controllingRole);
            return;
        }
        // The result waits for the RTCP leg, whose own dtlsConnected posts it. With one port for
        // both, or no RTCP at all, RTP's handshake is enough.
        if (!reliable && !rtcpMux && dtlsRtcp && remoteRtcpPort) {
            dtlsRtcp->dtlsUnpause();
            return;
        }
    }
    // Start of the period that Disconnect measures when it decides whether missing media is worth
    // an error.
    connectMs = media_channel_now_ms();
    connectNoted = true;
    postResult(0);
}

void MediaChannel::ExtractSrtpKeys(int context, const uint8* keyingMaterial, const char* profileName)
{
    if (type == MEDIA_TYPE_APPSHARING || disconnected) return;
    DtlsSrtpKeys keys;
    // The keying material holds the keys of both sides, and the DTLS role tells which are for
    // sending. A wrong role would swap them and no packet would decrypt at the peer.
    dtls_srtp_split_keys(keyingMaterial, isDtlsServer(), &keys);
    const char* profile = profileName ? profileName : "SRTP_AES128_CM_SHA1_80";
    // References to the members of the leg in question, so the old sessions are deleted and the
    // new ones stored in place when keys arrive again.
    ISrtpSession*& send = context == DTLS_CONTEXT_RTP ? srtpRtpSend : srtpRtcpSend;
    ISrtpSession*& recv = context == DTLS_CONTEXT_RTP ? srtpRtpRecv : srtpRtcpRecv;
    delete send;
    delete recv;
    send = ISrtpSession::Create(keys.sendKey, keys.sendSalt, profile);
    recv = ISrtpSession::Create(keys.recvKey, keys.recvSalt, profile);
    // RTP keys alone make media ready; it does not wait for those of a separate RTCP leg.
    if (context == DTLS_CONTEXT_RTP) setMediaReady();
}

void MediaChannel::dtlsConnectionClosed(int context, unsigned reason)
{
    CLOG(context == DTLS_CONTEXT_RTP ? "MediaChannel(%p)::dtlsConnectionClosed (RTP) error=%d"
                                     : "MediaChannel(%p)::dtlsConnectionClosed (RTCP) error=%d",
         static_cast<void*>(this), int(reason));
    // Has to be worked out before finished is set on the next line. It is true if neither a result
    // nor a connection has been noted yet, the one case in which the session still needs
    // CONNECT_DTLS_FAILED.
    bool before = !finished && !connectNoted;
    finished = true;
    // The user hears of the end once: a data channel's association that
    // already reported the peer's end said it; one still running cannot go
    // on without its transport, and ends here without a word.
    const bool sharing = type == MEDIA_TYPE_APPSHARING && context == DTLS_CONTEXT_RTP;
    if (reason && !(sharing && sctpEndReported)) {
        char text[64];
        snprintf(text, sizeof text, MEDIA_TEXT_DTLS, reason);
        raise(CHANNEL_MEDIA_ERROR, MEDIA_ERROR_DTLS, text, context == DTLS_CONTEXT_RTP ? "RTP" : "RTCP");
    }
    if (sharing && !disconnected) {
        sctpEndReported = true;
        SctpAbort();
    }
    // Without a result the session would never answer its Connect.
    if (before && !disconnected) postResult(CONNECT_DTLS_FAILED);
}

void MediaChannel::DtlsRecvApplicationData(int, const uint8* data, unsigned length)
{
    // Application data inside DTLS belongs to the data channel only; audio and video travel as
    // SRTP beside it.
    if (type != MEDIA_TYPE_APPSHARING || disconnected) return;
    if (dropReceived("DtlsRecvApplicationData", length, 0)) return;
    SctpRecv(data, length);
}

void MediaChannel::setMediaReady()
{
    if (disconnected) return;
    mediaReady = true;
    if ((type == MEDIA_TYPE_AUDIO || type == MEDIA_TYPE_VIDEO || type == MEDIA_TYPE_VIDEO2) && !reliable)
        reportTimer.Start(REPORT_MS);
    // Sender reports and sequence numbers from before belong to an earlier source, so reception
    // statistics start afresh each time media becomes ready.
    haveLastSr = false;
    extHighest = 0;
    // The recorder is started once per channel, and only when the remote address is known. Connect
    // has set coder and payload types by then.
    if (type == MEDIA_TYPE_AUDIO && !remoteAddr.IsZero() && !recorderStarted) {
        recorderStarted = true;
        recorder.Start(remoteAddr.b, int(coder), uint16(recvPayloadType), dtmfRecvPt, dtmfPt, this);
    }
    if (dtmfCount && dtmfState < 0) dtmfStep();
}

void MediaChannel::SctpConnectResult(bool failed)
{
    if (disconnected) return;
    connectMs = media_channel_now_ms();
    connectNoted = true;
    // A failed association leaves media not ready, yet a result is posted either way, so the
    // session gets its answer.
    mediaReady = !failed;
    postResult(failed ? unsigned(CONNECT_SCTP_FAILED) : 0u);
}

void MediaChannel::SctpAssociationFailed(const char* why)
{
    if (disconnected) return;
    CLOG("MediaChannel(%p)::SctpAssociationFailed %s", static_cast<void*>(this), why);
    mediaReady = false;
    // Tells dtlsConnectionClosed that the user has already heard of the end, so the DTLS closure
    // that follows raises no second error.
    sctpEndReported = true;
    char text[128];
    snprintf(text, sizeof text, MEDIA_TEXT_SCTP, why);
    raise(CHANNEL_MEDIA_ERROR, MEDIA_ERROR_SCTP, text, "SCTP");
}

// The user hears only when no channel is left to carry what it sends.
void MediaChannel::SctpChannelClosed(uint16 stream, unsigned open)
{
    if (disconnected) return;
    CLOG("MediaChannel(%p)::SctpChannelClosed stream %u, %u open", static_cast<void*>(this), unsigned(stream), open);
    if (!open) raise(CHANNEL_MEDIA_WARNING, MEDIA_ERROR_SCTP, MEDIA_TEXT_SCTP_CHANNEL_CLOSED, "SCTP");
}

void MediaChannel::clearSrtp()
{
    // Goes through the addresses of the members so that each is also set to null. That makes a
    // second call harmless, for instance from the destructor.
    for (ISrtpSession** s : {&srtpRtpSend, &srtpRtpRecv, &srtpRtcpSend, &srtpRtcpRecv}) {
        delete *s;
        *s = nullptr;
    }
}

void MediaChannel::ClearSrtpSessions()
{
    clearSrtp();
}

void MediaChannel::RewriteIceCredentials(const char* usr, const char* pwd)
{
    // The copies are bounded by ICE_CREDENTIAL_MAX, so longer texts are cut and a null becomes an
    // empty text before the agent sees them.
    char u[ICE_CREDENTIAL_MAX + 1], p[ICE_CREDENTIAL_MAX + 1];
    snprintf(u, sizeof u, "%s", usr ? usr : "");
    snprintf(p, sizeof p, "%s", pwd ? pwd : "");
    iceRewriteCredentials(u, p);
}

void MediaChannel::SetRecording(int value)
{
    if (recorderStarted) recorder.SetRecording(value != 0);
}

// ---------------------------------------------------------------------------
// Endpoint and SCTP glue

void MediaChannel::EndpointSend(const void* data, unsigned length, uint32 timestamp, uint32 value, uint32 mode,
                                bool flag)
{
    if (endpoint) endpoint->Send(static_cast<const uint8*>(data), length, timestamp, value, mode, flag);
}

void MediaChannel::RtpRecvResult(const uint8* payload, unsigned length, uint32 timestamp, unsigned difference,
                                 bool marker)
{
    if (media->user) media->user->MediaRtpRecvResult(media, payload, length, timestamp, difference, marker);
}

void MediaChannel::RtpSendResult()
{
    if (media->user) media->user->MediaRtpSendResult(media);
}

void MediaChannel::SctpRecvResult(const uint8* message, unsigned length)
{
    if (media->user) media->user->MediaSctpRecvResult(media, message, length);
}

void MediaChannel::SctpRecvAck(uint32 value)
{
    if (media->user) media->user->MediaSctpRecvAck(media, value);
}

void MediaChannel::SctpSendResult()
{
    if (media->user) media->user->MediaSctpSendResult(media);
}

void MediaChannel::SctpSend(const uint8* message, unsigned length, uint32 tag)
{
    // With neither a UDP socket nor a TCP stream there is no transport left, and the message is
    // dropped without notice.
    if (!rtpSocket && !tcpStreamSocket) return;
    SendMessage(message, length, tag);
}

void MediaChannel::EventReceived(uint32 eventType, void* data)
{
    if (media->user) media->user->MediaEventReceived(media, eventType, data);
}

void MediaChannel::SctpSendPacket(const uint8* packet, unsigned length)
{
    if (dtlsRtp && !disconnected) dtlsRtp->sendApplicationData(packet, length);
}

void MediaChannel::SctpRecvMessage(const uint8* data, unsigned length)
{
    // The association may deliver before IoExec has told the session of the result. Such messages
    // are copied and held, so that the user hears of the connection first and of its data second.
    if (!endpoint && pendingExecs && media->ActiveChannel() != this) {
        earlyMessages.emplace_back(data, data + length);
        return;
    }
    if (endpoint)
        endpoint->Recv(data, length, 0, 0, false);
    else if (media->user)
        media->user->MediaSctpRecvResult(media, data, length);
}

void MediaChannel::SctpMessageAcked(unsigned value)
{
    if (media->user) media->user->MediaSctpRecvAck(media, value);
}

void MediaChannel::StartTickTimer(unsigned ms)
{
    sctpTickTimer.Start(ms);
}

void MediaChannel::StopTickTimer()
{
    sctpTickTimer.Cancel();
}

void MediaChannel::StartHandshakeTimer(unsigned ms)
{
    sctpHandshakeTimer.Start(ms);
}

void MediaChannel::StopHandshakeTimer()
{
    sctpHandshakeTimer.Cancel();
}

// ---------------------------------------------------------------------------
// Errors and the recorder

void MediaChannel::raise(uint32 eventType, uint32 code, const char* text, const char* src)
{
    // The error object is created only if a user is there to receive it. It passes to the user
    // with the event; nothing here deletes it.
    if (media->user) media->user->MediaEventReceived(media, eventType, new ChannelMediaError(code, text, src));
}

void MediaChannel::RecordingStarted()
{
    CLOG("MediaChannel(%p)::RecordingStarted", static_cast<void*>(this));
    if (media->user) media->user->RecordingStarted();
}

void MediaChannel::RecordingStopped(const char* reason)
{
    CLOG("MediaChannel(%p)::RecordingStopped error: %s", static_cast<void*>(this), reason ? reason : "");
    if (media->user) media->user->RecordingStopped(reason);
    // A null reason is a normal stop. With a reason the user gets both the callback above and an
    // error event.
    if (reason) {
        char text[300];
        snprintf(text, sizeof text, MEDIA_TEXT_RECORDING, reason);
        raise(CHANNEL_MEDIA_ERROR, MEDIA_ERROR_RECORDING, text, "RTP");
    }
}

void MediaChannel::RecordingCloseComplete()
{
    CLOG("MediaChannel(%p)::RecordingCloseComplete", static_cast<void*>(this));
    // A busy recorder is one of the things nothingLeft waits for, so its end may be the last step
    // of a teardown.
    checkGone();
}

// ---------------------------------------------------------------------------
// TURN

void MediaChannel::TurnTimerStart(void* context, unsigned ms)
{
    CLOG("MediaChannel(%p)::TurnTimerStart (%d,%d) to %d iceTurnTcp=%d", static_cast<void*>(this),
         context != nullptr, int(ms), int(ms), turnServer.tcp);
    (context ? turnRtcpTimer : turnRtpTimer).Start(ms);
}

void MediaChannel::TurnTimerStop(void* context)
{
    CLOG("MediaChannel(%p)::TurnTimerStop (%d,%d)", static_cast<void*>(this), context != nullptr, 0);
    (context ? turnRtcpTimer : turnRtpTimer).Cancel();
}

void MediaChannel::TurnSend(void* context, const uint8* data, unsigned length)
{
    if (!context) {
        bool tcpServer = turnServer.tcp;
        if (!tcpServer && rtpSocket) {
            uint64_t a, b;
            // SendTo takes the 16 address bytes as two 64-bit halves.
            socket_address_to_halves(turnServerAddr.b, &a, &b);
            rtpSocket->SendTo(data, length, a, b, turnServer.port);
        }
        else if (tcpServer && !turnAltPending && turnTcpSocket && turnTcpConnected) {
            turnTcpSocket->Send(data, length);
        }
        else if (tcpServer && turnAltPending && turnTcpSocket && turnTcpConnected) {
            turnTcpSocket->Send(data, length);
        }
        // While a UDP alternative is still in the race, the same request goes to it as well,
        // whatever transport the first server uses.
        if (turnAltPending && !turnAlt.tcp && rtpSocket) {
            uint64_t a, b;
            socket_address_to_halves(turnAltAddr.b, &a, &b);
            rtpSocket->SendTo(data, length, a, b, turnAlt.port);
        }
        return;
    }
    // RTCP addresses turnServer alone, because its allocation starts only after RTP's has
    // succeeded.
    if (turnServer.tcp) {
        if (turnRtcpTcpSocket && turnRtcpTcpConnected) turnRtcpTcpSocket->Send(data, length);
    }
    else if (rtcpSocket) {
        uint64_t a, b;
        socket_address_to_halves(turnServerAddr.b, &a, &b);
        rtcpSocket->SendTo(data, length, a, b, turnServer.port);
    }
}

void MediaChannel::TurnAllocated(void* context)
{
    CLOG("MediaChannel(%p,%d)::TurnAllocated (%s) iceTurnTcp=%d", static_cast<void*>(this), int(number),
         context ? "RTCP" : "RTP", turnServer.tcp);
    Turn* t = context ? turnRtcp : turnRtp;
    CLOG("MediaChannel(%p)::TurnAllocated (%s) %s:%d (%s:%d) %s:%d", static_cast<void*>(this),
         context ? "RTCP" : "RTP", addressText(t->relayedAddr).c_str(), t->relayedPort,
         addressText(t->mappedAddr).c_str(), t->mappedPort, address.c_str(), context ? rtcpPort : rtpPort);
    // RTCP gets a relayed address of its own also when the session offers
    // RTP and RTCP on one port: a peer may refuse that, and then RTCP has no
    // other relayed path. Once the peer's description takes one port the
    // allocation is given back (Connect).
    if (!context && rtcpSocket && (type == MEDIA_TYPE_AUDIO || type == MEDIA_TYPE_VIDEO)) {
        turnRtcp->serverAddr = turnRtp->serverAddr;
        turnRtcp->serverPort = turnRtp->serverPort;
        // The 8-byte token ties the RTCP request to the port the server reserved together with
        // RTP's, as TURN provides for such pairs.
        memcpy(turnRtcp->reservationToken, turnRtp->reservationToken, 8);
        uint32 slow = media->stunSlow ? TURN_SLOW : 0;
        if (turnServer.tcp) {
            // Over TCP the allocation itself starts in SocketConnectComplete; marking Turn as
            // connecting now keeps relayGathered from reporting before that.
            turnRtcp->turnTcpConnecting();
            connectTurnTcp(&turnRtcpTcpSocket, &turnServer, &turnServerAddr);
        }
        else {
            turnRtcp->startAllocation(TURN_START_RTCP | slow);
        }
    }
    // The record is marked as taken without a code or text. A later turnFailed therefore raises
    // its error at once instead of storing it for the result.
    errorRecordKept = true;
    if (!firstError.set) {
        firstError = MediaChannelError();
        firstError.set = true;
    }
    // If the RTCP allocation was just started, this returns without reporting, and the call made
    // when RTCP ends does so.
    relayGathered();
}

void MediaChannel::TurnReleased(void* context)
{
    CLOG(context ? "MediaChannel(%p)::TurnReleased RTCP" : "MediaChannel(%p)::TurnReleased RTP",
         static_cast<void*>(this));
}

void MediaChannel::turnFailed(void* context, unsigned code, const char* text)
{
    CLOG("MediaChannel(%p)::turnFailed %d,%d", static_cast<void*>(this), context != nullptr, int(code));
    CLOG(context ? "MediaChannel(%p): turnFailed (RTCP)" : "MediaChannel(%p): turnFailed (RTP)",
         static_cast<void*>(this));
    // The RTCP relay of a session that offers one port is only the
    // fallback for a peer that refuses it: its failure is no error of a
    // call that goes on without it.
    bool fallbackOnly = context && media->rtcpMux;
    if (text && fallbackOnly) {
        CLOG("MediaChannel(%p): turnFailed (RTCP) fallback relay %d %s", static_cast<void*>(this), int(code), text);
    }
    else if (text) {
        uint32 full = MEDIA_ERROR_TURN | code;
        const char* src = context ? "TURN-RTCP" : "TURN-RTP";
        // The first failure is kept with the server's details and goes out with the connect result
        // in IoExec; further ones are raised as events straight away.
        if (firstError.set) {
            raise(CHANNEL_MEDIA_ERROR, full, text, src);
        }
        else {
            firstError.set = true;
            firstError.code = full;
            firstError.text = text;
            firstError.src = src;
            firstError.serverName = turnServerName;
            firstError.serverAddress = addressText(turnServerAddr);
            firstError.serverPort = turnServer.port;
        }
    }
    // A failure also ends this leg's part of gathering, so ICE can go on with the other
    // candidates.
    if (!disconnected) relayGathered();
}

void MediaChannel::useAlternative(const char* where)
{
    CLOG("MediaChannel(%p)::%s Using TurnAlt %s:%d %s %s:%d", static_cast<void*>(this), where, turnAlt.name,
         turnAlt.port, turnAlt.tcp ? "tcp" : "udp", addressText(turnAltAddr).c_str(), turnAlt.port);
    turnServer = turnAlt;
    turnServerAddr = turnAltAddr;
    snprintf(turnServerName, sizeof turnServerName, "%s", turnAltName);
    std::swap(tunnelRtp, tunnelAlt);
    std::swap(tunnelName, tunnelNameAlt);
    std::swap(tunnelPort, tunnelPortAlt);
    turnAltPending = false;
    turnAlt.port = 0;
    // Socket, connected flag and stream move together. The former primary lands in the
    // alternative's members, is shut down from there, and turnTcpGone later recognises it by that
    // place.
    std::swap(turnTcpSocket, turnAltTcpSocket);
    std::swap(turnTcpConnected, turnAltTcpConnected);
    std::swap(turnStream, turnAltStream);
    if (turnAltTcpSocket) turnAltTcpSocket->Shutdown();
    turnRtp->serverAddr = turnServerAddr;
    turnRtp->serverPort = turnServer.port;
    channel_turn_alternative_in_use();
}

void MediaChannel::cancelAlternative(const char* where)
{
    CLOG("MediaChannel(%p)::%s Cancelling TurnAlt %s:%d %s %s:%d", static_cast<void*>(this), where, turnAlt.name,
         turnAlt.port, turnAlt.tcp ? "tcp" : "udp", addressText(turnAltAddr).c_str(), turnAlt.port);
    // Cleared before the Shutdown, so that turnTcpGone does not take the end of this socket for
    // the loss of a server still in the race.
    turnAltPending = false;
    if (turnAlt.tcp && turnAltTcpSocket) turnAltTcpSocket->Shutdown();
    turnAlt.port = 0;
}

void MediaChannel::SocketConnectComplete(ISocket* socket)
{
    CLOG("MediaChannel(%p,%p,%d): SocketConnectComplete", static_cast<void*>(this), static_cast<void*>(socket),
         disconnected);
    socket->SetQoS(type == MEDIA_TYPE_AUDIO ? QOS_VOICE : QOS_VIDEO);
    if (disconnected) {
        socket->Shutdown();
        return;
    }
    uint32 slow = media->stunSlow ? TURN_SLOW : 0;
    // Two TCP servers race here, and the first to connect wins. If it is the alternative,
    // useAlternative moves its socket into turnTcpSocket.
    if (socket == turnAltTcpSocket && turnAltPending) {
        CLOG("MediaChannel(%p)::SocketConnectComplete Using TurnAlt %s:%d %s %s:%d", static_cast<void*>(this),
             turnAlt.name, turnAlt.port, "tcp", addressText(turnAltAddr).c_str(), turnAlt.port);
        turnAltTcpConnected = true;
        useAlternative("SocketConnectComplete");
    }
    else if (socket == turnTcpSocket) {
        turnTcpConnected = true;
        // Once the primary is connected the alternative is given up, including one that would use
        // UDP.
        if (turnAltPending) cancelAlternative("SocketConnectComplete");
    }
    // A separate test on purpose: after useAlternative the alternative's socket is turnTcpSocket
    // too and has to take this path. Joined to the chain above with else, it would never start its
    // allocation.
    if (socket == turnTcpSocket) {
        turnRtp->turnTcpConnecting();
        if (tunnelRtp) {
            CLOG("MediaChannel(%p)::SocketConnectComplete connect tunnel %s:%u", static_cast<void*>(this),
                 tunnelName.c_str(), tunnelPort);
            char request[600];
            // Through a proxy the first thing sent is the request for a tunnel to the configured
            // server, and no allocation is started here. A length of 0 means no request was built,
            // and nothing is sent.
            unsigned n = turn_tunnel_request(request, sizeof request, tunnelName.c_str(), tunnelPort);
            if (n) socket->Send(request, n);
        }
        else {
            turnRtp->startAllocation(TURN_START_RTP | slow);
        }
        startTurnTcpReceive(socket);
        return;
    }
    if (socket == turnRtcpTcpSocket) {
        turnRtcpTcpConnected = true;
        if (tunnelRtcp) {
            CLOG("MediaChannel(%p)::SocketConnectComplete connect tunnel %s", static_cast<void*>(this),
                 tunnelName.c_str());
            char request[600];
            unsigned n = turn_tunnel_request(request, sizeof request, tunnelName.c_str(), tunnelPort);
            if (n) socket->Send(request, n);
        }
        else {
            turnRtcp->startAllocation(TURN_START_RTCP | slow);
        }
        startTurnTcpReceive(socket);
    }
}

void MediaChannel::startTurnTcpReceive(ISocket* socket)
{
    // Anything but the RTCP socket reads into turnStream. This fits a winning alternative as well,
    // because its stream was swapped into that place.
    TurnTcpStream* stream = socket == turnRtcpTcpSocket ? turnRtcpStream : turnStream;
    unsigned room = 0;
    uint8* into = stream->space(&room);
    if (room) socket->Recv(into, room, true);
}

void MediaChannel::turnTcpGone(ISocket* socket)
{
    if (socket == turnTcpSocket) {
        turnTcpSocket = nullptr;
        turnTcpConnected = false;
        // Turn is told of the loss only when nobody else can still win: either the race is over,
        // or the alternative is TCP and its socket is gone too.
        if (!turnAltPending || (turnAlt.tcp && !turnAltTcpSocket)) turnRtp->turnTcpShutdown();
    }
    else if (socket == turnAltTcpSocket) {
        turnAltTcpSocket = nullptr;
        turnAltTcpConnected = false;
        // The same question from the other side: losing the alternative matters only if the
        // primary is absent or its TCP socket has already gone.
        if (turnAltPending && (!turnServer.port || (!turnTcpSocket && turnServer.tcp))) {
            turnAltPending = false;
            turnRtp->turnTcpShutdown();
        }
    }
    else if (socket == turnRtcpTcpSocket) {
        turnRtcpTcpSocket = nullptr;
        turnRtcpTcpConnected = false;
        turnRtcp->turnTcpShutdown();
    }
}

// ---------------------------------------------------------------------------
// Teardown

void MediaChannel::Disconnect(int reason)
{
    CLOG("MediaChannel(%p)::disconnect %p,%p,%p,%p,%p,%p,%p,%p reason=%d", static_cast<void*>(this),
         static_cast<void*>(mcSocket), static_cast<void*>(rtpSocket), static_cast<void*>(rtcpSocket),
         static_cast<void*>(turnTcpSocket), static_cast<void*>(turnAltTcpSocket),
         static_cast<void*>(turnRtcpTcpSocket), static_cast<void*>(tcpListenSocket),
         static_cast<void*>(tcpStreamSocket), reason);
    if (disconnected) return;
    if (connectNoted && media_channel_now_ms() - connectMs > NO_MEDIA_AFTER_MS && !rtpEverReceived &&
        (type == MEDIA_TYPE_AUDIO || type == MEDIA_TYPE_VIDEO))
        raise(CHANNEL_MEDIA_ERROR, MEDIA_ERROR_NO_MEDIA_DATA, MEDIA_TEXT_NO_MEDIA_DATA, "RTP");
    // Last words of the data channel before its DTLS goes: what it received
    // and has not acknowledged yet.
    SctpFlushAcknowledgement();
    iceAbortConnect(reason);
    iceTimerStop();
    // DTLS is aborted and TURN released while the sockets are still open, because both send
    // through them by way of dtlsSend and TurnSend.
    if (dtlsRtp) dtlsRtp->Abort();
    if (dtlsRtcp) dtlsRtcp->Abort();
    if (rtpSocket || turnTcpSocket) turnRtp->releaseAllocation();
    if (rtcpSocket || turnRtcpTcpSocket) turnRtcp->releaseAllocation();
    for (ITimer* t : {&turnRtpTimer, &turnRtcpTimer, &sctpTickTimer, &iceTimer, &dtlsRtpTimer, &dtlsRtcpTimer,
                      &reportTimer, &dtmfTimer, &lossWindowTimer})
        t->Cancel();
    recorder.Close();
    finished = true;
    // From here on callbacks that arrive late see the flag and return early or merely shut their
    // socket down. It is set before the sockets are closed for that reason.
    disconnected = true;
    mediaReady = false;
    if (rtpSocket) closeSocket(rtpSocket, &localAddr, rtpPort);
    if (rtcpSocket) closeSocket(rtcpSocket, &localAddr, rtcpPort);
    if (mcSocket) {
        if (media->remote && media->remote->mcAddr) {
            IPaddr mc = ip_address_from_text(media->remote->mcAddr);
            closeSocket(mcSocket, &mc, media->remote->mcPort);
        }
        else {
            mcSocket->Shutdown();
        }
    }
    for (ISocket* s : {turnTcpSocket, turnAltTcpSocket, turnRtcpTcpSocket, tcpListenSocket, tcpStreamSocket})
        if (s) s->Shutdown();
    // Needed for a channel with nothing open any more, since no further callback would come to
    // report it gone.
    checkGone();
}

void MediaChannel::closeSocket(ISocket* socket, const IPaddr* addr, uint16 port)
{
    // One task slot each for RTP, RTCP and multicast. An occupied slot means the socket is already
    // being closed, and a second task would overwrite the first.
    int index = socket == rtpSocket ? 0 : socket == rtcpSocket ? 1 : 2;
    if (closeTasks[index]) return;
    // A socket that was never bound has no address the helper could send to, so it is shut down
    // directly.
    if (!port) {
        socket->Shutdown();
        return;
    }
    // The helper sends its byte to the address this very socket is bound to. The socket itself is
    // shut down afterwards, in closeSocketComplete.
    std::string t = target(*addr, port);
    CloseSocket* task = new CloseSocket(log, iomux, udp, ipv6, socket, t.c_str());
    closeTasks[index] = task;
    task->Start(&closeUser);
}

void MediaChannel::closeSocketComplete(CloseSocket* task)
{
    CLOG("MediaChannel(%p,rtp=%p,rtcp=%p,mc=%p)::CloseSocketComplete tasks %p == (%p,%p) %s",
         static_cast<void*>(this), static_cast<void*>(rtpSocket), static_cast<void*>(rtcpSocket),
         static_cast<void*>(mcSocket), static_cast<void*>(task), static_cast<void*>(closeTasks[0]),
         static_cast<void*>(closeTasks[1]), address.c_str());
    for (CloseSocket*& t : closeTasks)
        if (t == task) t = nullptr;
    // Has to be read before the task is deleted.
    ISocket* s = task->target;
    delete task;
    // The socket may have ended and been deleted while the task ran. The pointer is therefore only
    // compared with the members, and used if one of them still holds it.
    if (s == rtpSocket || s == rtcpSocket || s == mcSocket) s->Shutdown();
    checkGone();
}

void MediaChannel::SocketShutdown(ISocket* socket, uint32_t reason)
{
    CLOG("MediaChannel(%p,%p,%d,%d)::SocketShutdown %s %d (%p,%p,%p) startPort %d", static_cast<void*>(this),
         static_cast<void*>(socket), disconnected, rtpBindPending, address.c_str(), int(reason),
         static_cast<void*>(rtpSocket), static_cast<void*>(rtcpSocket), static_cast<void*>(mcSocket), portFirst);
    if (socket == rtpSocket) {
        delete rtpSocket;
        rtpSocket = nullptr;
        // A re-bind after an odd system port or a taken RTCP port.
        if (!disconnected && rtpBindPending) {
            rtpSocket = udp->CreateSocket(iomux, this, log, ipv6, nullptr);
            bindRtp();
            return;
        }
    }
    else if (socket == rtcpSocket) {
        delete rtcpSocket;
        rtcpSocket = nullptr;
    }
    else if (socket == mcSocket) {
        delete mcSocket;
        mcSocket = nullptr;
    }
    else if (socket == turnTcpSocket || socket == turnAltTcpSocket || socket == turnRtcpTcpSocket) {
        // Clears the member first and needs the pointer only for comparison; the socket is deleted
        // after that.
        turnTcpGone(socket);
        delete socket;
    }
    else if (socket == tcpListenSocket) {
        delete tcpListenSocket;
        tcpListenSocket = nullptr;
    }
    else if (socket == tcpStreamSocket) {
        delete tcpStreamSocket;
        tcpStreamSocket = nullptr;
    }
    else {
        // Sockets no member points to any more end here, such as an older TCP stream that
        // SocketAcceptComplete has replaced.
        delete socket;
    }
    checkGone();
}

// Lists all that may still call back into this object: sockets, closing tasks, name lookups, the
// recorder and queued results. A new asynchronous resource has to be added here, or the channel
// could be reported gone while it is still in use.
bool MediaChannel::nothingLeft() const
{
    for (ISocket* s : {mcSocket, rtpSocket, rtcpSocket, turnTcpSocket, turnAltTcpSocket, turnRtcpTcpSocket,
                       tcpListenSocket, tcpStreamSocket})
        if (s) return false;
    for (CloseSocket* t : closeTasks)
        if (t) return false;
    return !pendingDns && !recorder.Busy() && !pendingExecs;
}

void MediaChannel::checkGone()
{
    // The session may delete the channel from this call. Callers therefore make checkGone their
    // last step and touch no member after it.
    if (disconnected && nothingLeft()) media->channelDisconnected(this);
}
