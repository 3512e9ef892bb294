/*
 * Runs one UDP socket on an event loop: binding or connecting, sending, receiving and closing,
 * with results reported to the user through callbacks. Sends are copied into a burst queue and
 * flushed by a posted send result, at the turn's end, when the descriptor turns writable, or at
 * shutdown. Receives fill one buffer lent by the user at a time, from datagrams read in bursts.
 * Posted work is counted, and the socket closes only once that count is back at zero. Since the
 * user may delete the socket inside a callback, a life guard is checked before members are touched
 * again.
 */
#include "network/udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "network/socket_internal.h"
#include "runtime/address_text.h"

namespace {

// Holds the longest text inet_ntop writes for an IPv6 address, 45 characters, and its terminator.
// Buffers for bracketed text add two more.
constexpr size_t ADDRESS_TEXT_SIZE = 46;
// Bracketed IPv6 text for log lines.
constexpr int TEXT_BRACKETS = 3;

// Keeps a null pointer away from a %s in the log formats, where it would be undefined behaviour.
const char* Text(const char* s)
{
    return s ? s : "(null)";
}

}  // namespace

// Usable only where a variable or member called log is in scope.
#define ULOG(...) SOCKET_LOG(log, LOG_UDP, __VA_ARGS__)
// Expands to two arguments, so it must meet a pair of conversions such as (%08x,%08x) in the
// format.
#define ME socket_ptr(this), socket_ptr(user)

// ---------------------------------------------------------------- provider

ISocketContext* UDPSocketProvider::CreateSocketContext(IInstanceLog*)
{
    return new UDPSocketContext();
}

// Returns the socket even when opening failed. The failure stays recorded in it and reaches the
// user as a SocketShutdown once Bind or Connect is called.
ISocket* UDPSocketProvider::CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                                         ISocketContext*)
{
    UDPSocket* socket = static_cast<UDPSocket*>(CreateSocketInstance(iomux, user, log));
    socket->OpenSocket(useIPv6);
    return socket;
}

// ---------------------------------------------------------------- socket

UDPSocket::UDPSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, UDPSocketProvider* provider)
    : useIPv6(false), iomux(iomux), user(user), log(log), provider(provider), state(SST_CLOSED),
      localAddress(IPaddr::Zero()), recvBuffer(nullptr), recvLength(0), pendingPosts(0), shutdownRequested(false),
      multicast(false), connected(false), shutdownReason(SOCKET_SHUTDOWN_NORMAL), trafficClass(0), lifeGuards(nullptr),
      sendResultsOwed(0), sendResultPosted(false), pollingOut(false), delivering(false)
{
    memset(&remoteAddr, 0, sizeof(remoteAddr));
    memset(&localAddr, 0, sizeof(localAddr));
    memset(&mreq4, 0, sizeof(mreq4));
    memset(&mreq6, 0, sizeof(mreq6));
}

// The socket may go only in the closed state, which DoShutdown sets just before its last
// callbacks. Telling the guards lets a method further up the stack see, through Alive, that its
// object is gone.
UDPSocket::~UDPSocket()
{
    ASSERT(state == SST_CLOSED, "UDPSocket::~UDPSocket deleted without waiting for SocketShutdown");
    SocketLifeGuard::SocketDeleted(lifeGuards);
}

// Each post is matched by one IoExec call, which takes the count down again. A post made past this
// method would unbalance the count that decides when the socket may close. The code itself travels
// as the value of the context pointer and is never dereferenced.
void UDPSocket::Post(uintptr_t code)
{
    pendingPosts++;
    iomux->SetExec(this, (void*)code);
}

socklen_t UDPSocket::SockaddrLength() const
{
    return useIPv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Needs the closed state and leaves the socket opened but unbound. Bind and Connect call it too,
// so a socket that was shut down can be used again with the same address family.
void UDPSocket::OpenSocket(bool useIPv6)
{
    ASSERT(state == SST_CLOSED, "UDPSocket::OpenSocket socket already opened");
    ULOG("UDPSocket(%08x,%08x)::OpenSocket%s", ME, useIPv6 ? "IPv6" : "IPv4");
    this->useIPv6 = useIPv6;
    int s = socket(useIPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        // The state is still closed here, so Shutdown only sets shutdownRequested and returns
        // without a callback. The next Bind or Connect sees the flag, moves to SST_SHUTDOWN and
        // calls Shutdown again, which then posts the close that reports SOCKET_OPEN_FAILED.
        ULOG("UDPSocket(%08x,%08x)::OpenSocket socket() failed(%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_OPEN_FAILED;
        Shutdown();
        return;
    }
    fd = s;
    error = false;
    hangup = false;
    state = SST_OPENED;

    // Option failures are logged only: a datagram socket works without them.
    socket_prepare_descriptor(s, log, LOG_UDP, "UDPSocket", this, user);
    int on = 1;
    // SIGPIPE: every send passes MSG_NOSIGNAL.
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0)
        ULOG("UDPSocket(%08x,%08x)::OpenSocket setsockopt(SO_BROADCAST) failed (%u : %s)", ME, errno,
             strerror(errno));
    ApplyTrafficClass(QOS_TCLASS_VOICE, "OpenSocket");
    // Packet information makes the kernel pass each datagram's destination address along with it.
    // ReceiveFrom takes localAddress from it, which a socket bound to the any address could not
    // learn otherwise.
    if (useIPv6) {
        if (setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) < 0)
            ULOG("UDPSocket(%08x,%08x)::OpenSocket setsockopt(IPV6_RECVPKTINFO) failed (%u : %s)", ME, errno,
                 strerror(errno));
    }
    else if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) < 0) {
        ULOG("UDPSocket(%08x,%08x)::OpenSocket setsockopt(IP_PKTINFO) failed (%u : %s)", ME, errno,
             strerror(errno));
    }
    AskForReceiveBuffer();
    // A run of datagrams from one peer may then come up in one read; they are
    // split back at their boundaries.
    if (!UdpBurstReceiver::AskForCoalescing(s))
        ULOG("UDPSocket(%08x,%08x)::OpenSocket setsockopt(UDP_GRO) failed (%u : %s)", ME, errno, strerror(errno));
}

// Media arrives in bursts (a peer's congestion window of DATA, a video
// frame) while the loop may be busy elsewhere: the kernel's default buffer
// holds about a hundred full-size datagrams and drops the rest. The kernel
// grants at most net.core.rmem_max; what it grants is read back for the
// log, and a smaller grant is no failure.
void UDPSocket::AskForReceiveBuffer()
{
    int size = MEDIA_RECEIVE_BUFFER;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0) {
        ULOG("UDPSocket(%08x,%08x)::OpenSocket setsockopt(SO_RCVBUF) failed (%u : %s)", ME, errno, strerror(errno));
        return;
    }
    int granted = 0;
    socklen_t length = sizeof(granted);
    // Linux doubles the size it grants to cover its own bookkeeping and reports the doubled
    // figure, so a request granted in full is logged as twice what was asked.
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0)
        ULOG("UDPSocket(%08x,%08x)::OpenSocket receive buffer %i of %i", ME, granted, size);
}

void UDPSocket::ApplyTrafficClass(uint8_t tclass, const char* function)
{
    // The socket options are given an int, so the byte is widened first. The function argument
    // only names the caller in the log.
    int value = tclass;
    if (useIPv6) {
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof(value)) < 0)
            ULOG("UDPSocket(%08x,%08x)::%s setsockopt(IPV6_TCLASS) failed (%u : %s)", ME, function, errno,
                 strerror(errno));
    }
    else if (setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof(value)) < 0) {
        ULOG("UDPSocket(%08x,%08x)::%s setsockopt(IP_TOS) failed (%u : %s)", ME, function, errno, strerror(errno));
    }
}

// ---------------------------------------------------------------- bind

bool UDPSocket::IsMulticast(const char* text)
{
    // Takes a bare address without port or brackets, as inet_pton does. IPv6 is tried first, and
    // text that is neither family counts as not multicast.
    ULOG("UDPSocket(%08x,%08x)::IsMulticast (%s)", ME, text ? text : "");
    if (!text) return false;
    uint8_t v6[16];
    // IPv6 multicast is the whole ff00::/8 block, so the first byte decides.
    if (inet_pton(AF_INET6, text, v6) == 1) return v6[0] == 0xff;
    uint8_t v4[4];
    if (inet_pton(AF_INET, text, v4) == 1) {
        ULOG("UDPSocket(%08x,%08x)::IsMulticast (%s) %u.%u.%u.%u", ME, text, v4[0], v4[1], v4[2], v4[3]);
        return v4[0] >= 224 && v4[0] <= 239;
    }
    debug->printf("UDPSocket(%08x,%08x)::IsMulticast inet_pton failed for %s", ME, text);
    return false;
}

// Opens the socket first if it is closed. The outcome is never reported from inside this call:
// success and failure both set a state and post EXEC_BIND_RESULT, and IoExec calls the user from
// the loop.
void UDPSocket::Bind(const char* localAddress, uint16_t localPort)
{
    ULOG("UDPSocket(%08x,%08x)::Bind localAddr:%s localPort:%i", ME, Text(localAddress), localPort);
    if (state == SST_CLOSED && !shutdownRequested) OpenSocket(useIPv6);
    if (shutdownRequested) {
        // With posts still on their way, the last of them to run in IoExec finishes the shutdown.
        // Only when there are none must a close be posted here.
        if (pendingPosts) return;
        state = SST_SHUTDOWN;
        Shutdown();
        return;
    }
    ASSERT(state == SST_OPENED, "UDPSocket::Bind called but socketState != SST_OPENED");
    bool bound = BindAddress(localAddress, localPort);
    if (bound) {
        iomux->FDAdd(fd, this, false);
        state = SST_BIND_DONE;
    }
    else {
        ULOG("UDPSocket(%x)::Bind failed: %d on Port %d", socket_ptr(this), 0, localPort);
        multicast = false;
        state = SST_BIND_FAILED;
    }
    Post(EXEC_BIND_RESULT);
}

// Expects mreq4 or mreq6 to be filled in and the socket to be bound. Failing to join fails the
// bind, while failing to turn off loopback is only logged, since the group is still received.
bool UDPSocket::JoinGroup(const char* function)
{
    if (useIPv6) {
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq6, sizeof(mreq6)) < 0) {
            debug->printf("UDPSocket(%08x,%08x)::%s failed to join multicast group (%u : %s)", ME, function, errno,
                          strerror(errno));
            return false;
        }
        // The IPv6 loop option must be given an int, while the IPv4 one below also takes a single
        // byte.
        int off = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off)) < 0)
            debug->printf("UDPSocket(%08x,%08x)::%s failed to set multicast loop off (%u : %s)", ME, function,
                          errno, strerror(errno));
        return true;
    }
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq4, sizeof(mreq4)) < 0) {
        debug->printf("UDPSocket(%08x,%08x)::%s failed to join multicast group (%u : %s)", ME, function, errno,
                      strerror(errno));
        return false;
    }
    unsigned char off = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) < 0)
        debug->printf("UDPSocket(%08x,%08x)::%s failed to set multicast loop off (%u : %s)", ME, function, errno,
                      strerror(errno));
    return true;
}

// Parses the text, binds, and joins the group if the address is multicast. A null address means
// the any address. False leaves the descriptor open, and Bind turns it into a failed result.
bool UDPSocket::BindAddress(const char* localAddress, uint16_t localPort)
{
    const char* function = useIPv6 ? "BindIPv6" : "BindIPv4";
    const char* family = useIPv6 ? "IPv6" : "IPv4";
    int on = 1;
    // Limits the socket to IPv6 traffic. This has to come before bind(), as the kernel refuses the
    // change on a bound socket.
    if (useIPv6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) < 0) {
        ULOG("UDPSocket(%08x,%08x)::Bind setsockopt(IPPROTO_IPV6) failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_BIND_FAILED;
        return false;
    }
    SocketAddressText parts;
    // Set by hand because nothing is parsed for a null address, and hasPort is read below in
    // either case.
    parts.host[0] = 0;
    parts.hasPort = false;
    if (localAddress && !(useIPv6 ? socket_split_ipv6 : socket_split_ipv4)(localAddress, &parts)) {
        ULOG("UDPSocket(%08x,%08x)::%s \"%s\" is not a valid %s address", ME, function, localAddress, family);
        errno = 0;
        return false;
    }
    multicast = IsMulticast(localAddress ? parts.host : nullptr);
    // Holds the parsed address whatever it turns out to be: the local address for a plain bind, or
    // the group to join for multicast.
    uint8_t group[16];
    if (localAddress && inet_pton(useIPv6 ? AF_INET6 : AF_INET, parts.host, group) != 1) {
        ULOG("UDPSocket(%08x,%08x)::%s \"%s\" is not a valid %s address", ME, function, parts.host, family);
        errno = 0;
        return false;
    }
    // A multicast group is received on the any address; the group is joined.
    bool any = multicast || !localAddress;
    // A port written in the address text wins over the localPort argument: with 5000 in the text
    // and 6000 as argument, 5000 is bound.
    uint16_t port = htons(parts.hasPort ? parts.port : localPort);
    memset(&localAddr, 0, sizeof(localAddr));
    socklen_t length;
    if (useIPv6) {
        localAddr.v6.sin6_family = AF_INET6;
        localAddr.v6.sin6_port = port;
        if (!any) memcpy(&localAddr.v6.sin6_addr, group, sizeof(localAddr.v6.sin6_addr));
        length = sizeof(localAddr.v6);
    }
    else {
        localAddr.v4.sin_family = AF_INET;
        localAddr.v4.sin_port = port;
        if (!any) memcpy(&localAddr.v4.sin_addr, group, sizeof(localAddr.v4.sin_addr));
        length = sizeof(localAddr.v4);
    }
    if (bind(fd, (sockaddr*)&localAddr, length) != 0) {
        ULOG("UDPSocket(%08x,%08x)::%s bind() failed (%u : %s)", ME, function, errno, strerror(errno));
        return false;
    }
    if (!multicast) return true;
    if (useIPv6) {
        memcpy(&mreq6.ipv6mr_multiaddr, group, sizeof(mreq6.ipv6mr_multiaddr));
        mreq6.ipv6mr_interface = 0;
    }
    else {
        memcpy(&mreq4.imr_multiaddr, group, sizeof(mreq4.imr_multiaddr));
        mreq4.imr_interface.s_addr = htonl(INADDR_ANY);
    }
    return JoinGroup(function);
}

// ---------------------------------------------------------------- connect

void UDPSocket::Connect(const char* address, const char* serverName)
{
    // Like Bind, opens a closed socket first and reports through a post. Unlike a failed bind,
    // which leaves the socket usable, a failed connect shuts the socket down with the reason
    // socket_connect_ip stored.
    ULOG("UDPSocket(%08x,%08x)::Connect address:%s serverName:%s", ME, Text(address), Text(serverName));
    if (state == SST_CLOSED && !shutdownRequested) OpenSocket(useIPv6);
    if (shutdownRequested) {
        if (pendingPosts) return;
        state = SST_SHUTDOWN;
        Shutdown();
        return;
    }
    if (!socket_connect_ip(fd, useIPv6, address, &remoteAddr.v4, &remoteAddr.v6, log, LOG_UDP, "UDPSocket", this, user,
                           &shutdownReason)) {
        Shutdown();
        return;
    }
    // A socket that was bound before is already registered with the loop, so only one coming
    // straight from the opened state is added.
    if (state == SST_OPENED) iomux->FDAdd(fd, this, false);
    Post(EXEC_CONNECT_COMPLETE);
    state = SST_CONNECTED;
    // From here on received data goes to SocketRecvResult, which carries no source address,
    // instead of SocketRecvFromResult.
    connected = true;
}

// ---------------------------------------------------------------- send

void UDPSocket::Send(const void* data, size_t length)
{
    ULOG("UDPSocket(%08x,%08x)::Send len:%i", ME, (int)length);
    socket_hexdump(log, LOG_UDP, data, length);
    if (shutdownRequested || state == SST_CLOSED) return;
    // The limit is checked before queuing, so the queue cannot grow without bound while the kernel
    // takes nothing. A datagram over it is dropped and logged, yet still owes a send result, so
    // that the user's count of sends and results stays equal.
    if (sender.QueuedBytes() + length > SEND_QUEUE_LIMIT) {
        UdpBurstSendFailed((const uint8_t*)data, length, nullptr, EAGAIN);
        OweSendResults(1);
        return;
    }
    sender.Queue(data, length, nullptr, 0);
    Queued();
}

void UDPSocket::SendTo(const void* data, size_t length, uint64_t addressFirst, uint64_t addressLast, uint16_t port)
{
    IPaddr destination;
    // The two halves make up 16 address bytes. An IPv6 socket uses them whole, an IPv4 socket only
    // the four that V4() points to.
    socket_address_from_halves(addressFirst, addressLast, destination.b);
    sockaddr_storage to;
    memset(&to, 0, sizeof(to));
    socklen_t toLength;
    if (useIPv6) {
        sockaddr_in6* sin6 = (sockaddr_in6*)&to;
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, destination.b, 16);
        sin6->sin6_port = htons(port);
        toLength = sizeof(*sin6);
    }
    else {
        sockaddr_in* sin = (sockaddr_in*)&to;
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, destination.V4(), 4);
        sin->sin_port = htons(port);
        toLength = sizeof(*sin);
    }
    if (socket_log_on(log, LOG_UDP)) {
        char src[ADDRESS_TEXT_SIZE] = "";
        char dst[ADDRESS_TEXT_SIZE + 2];
        uint16_t srcPort = 0;
        // Called only for the log line, which is why it sits behind the log check: it costs a
        // getsockname call per datagram.
        GetLocalAddress(src, sizeof(src), &srcPort);
        ip_address_to_text(dst, sizeof(dst), &destination, TEXT_BRACKETS);
        ULOG("UDPSocket(%08x,%08x)::SendTo len:%i dst-addr:%s:%u src-addr:%s:%u", ME, (int)length, dst, port, src,
             srcPort);
        socket_hexdump(log, LOG_UDP, data, length);
    }
    if (shutdownRequested || state == SST_CLOSED) return;
    if (sender.QueuedBytes() + length > SEND_QUEUE_LIMIT) {
        UdpBurstSendFailed((const uint8_t*)data, length, (sockaddr*)&to, EAGAIN);
        OweSendResults(1);
        return;
    }
    sender.Queue(data, length, (sockaddr*)&to, toLength);
    Queued();
}

void UDPSocket::Queued()
{
    // The result's post hands over what the turn gathered up to it, so that
    // the result follows in the same turn as before; what is sent after it
    // goes at the turn's end.
    iomux->AtTurnEnd(this);
    // One post serves all datagrams queued before it runs. Three sends in a row post once;
    // EXEC_SEND_DONE then flushes all three, and if the kernel takes them, three SocketSendResult
    // calls follow.
    if (sendResultPosted) return;
    sendResultPosted = true;
    Post(EXEC_SEND_DONE);
}

void UDPSocket::IoTurnEnd()
{
    FlushSends(false);
}

// Passes the queue to the kernel and books a result for each datagram dealt with, sent or refused.
// It does not call the user itself, so callers need no life guard around it. With final set
// nothing may stay behind: what a full socket buffer holds back is dropped with EAGAIN and still
// gets its results.
void UDPSocket::FlushSends(bool final)
{
    if (sender.Empty()) return;
    size_t handled = fd >= 0 ? sender.Flush(fd, this) : sender.Drop(this, EBADF);
    if (final && sender.Blocked()) handled += sender.Drop(this, EAGAIN);
    OweSendResults(handled);
    // A full socket buffer: the rest goes when the kernel takes more.
    if (sender.Blocked() && !pollingOut && fd >= 0) {
        pollingOut = true;
        iomux->FDReAdd(this, true);
    }
    else if (!sender.Blocked() && pollingOut) {
        pollingOut = false;
        if (fd >= 0 && registered) iomux->FDReAdd(this, false);
    }
}

// Only logs. One refused datagram neither closes the socket nor stops those behind it, and its
// result is counted by the caller.
void UDPSocket::UdpBurstSendFailed(const uint8_t*, size_t, const sockaddr* to, int error)
{
    if (to)
        ULOG("UDPSocket(%08x,%08x)::SendTo sendto() failed (%u : %s), fd:%u", ME, error, strerror(error), fd);
    else
        ULOG("UDPSocket(%08x,%08x)::Send send() failed (%u : %s), fd:%u", ME, error, strerror(error), fd);
}

void UDPSocket::OweSendResults(size_t count)
{
    // The count is raised even when a post is already under way, as that post's loop runs until
    // nothing is owed. A second post would only find zero.
    sendResultsOwed += count;
    if (!sendResultsOwed || sendResultPosted) return;
    sendResultPosted = true;
    Post(EXEC_SEND_DONE);
}

// ---------------------------------------------------------------- receive

void UDPSocket::Recv(void* buffer, size_t length, bool recvPartial)
{
    ULOG("UDPSocket(%08x,%08x)::Recv len:%i recvPartial:%i", ME, (int)length, recvPartial);
    // One buffer can be lent at a time. It comes back through a receive callback or, when the
    // socket closes first, through SocketRecvCanceled.
    ASSERT(!recvBuffer, "UDPSocket::Recv called with an already set receive buffer");
    ASSERT(buffer, "UDPSocket::Recv called with NULL pointer to buffer ");
    recvBuffer = (uint8_t*)buffer;
    recvLength = length;
    // While delivering, Recv is being called from inside a receive callback, and the loop in
    // ReceiveFrom picks up the new buffer by itself. Otherwise a post is needed even if the
    // descriptor is quiet, since datagrams already read into the receiver no longer make it
    // readable.
    if (shutdownRequested || state == SST_CLOSED || delivering) return;
    Post(EXEC_RECEIVE);
}

// Delivers one datagram for each buffer the user lends, and goes on as long as the callback lends
// another. When the user stops, the remaining datagrams wait in the receiver for the next Recv.
void UDPSocket::ReceiveFrom()
{
    // What was read before goes first; the socket is read once per call, so
    // that a busy socket cannot hold the loop.
    bool read = false;
    SocketLifeGuard guard(lifeGuards);
    while (recvBuffer) {
        UdpBurstReceiver::Datagram d;
        if (!receiver.Next(&d)) {
            if (read || fd < 0) return;
            read = true;
            if (!receiver.Read(fd)) return;  // nothing waiting: the buffer stays lent
            continue;
        }
        uint8_t* buffer = recvBuffer;
        // Cleared before the callback so that the user can call Recv from within it, which asserts
        // that no buffer is set.
        recvBuffer = nullptr;
        // a datagram longer than the buffer is cut to it
        size_t n = d.length < recvLength ? d.length : recvLength;
        memcpy(buffer, d.data, n);
        IPaddr source = IPaddr::Zero();
        uint16_t sourcePort = 0;
        IPaddr::FromSockaddr(d.from, d.fromLength, &source, &sourcePort);
        // Remembers the address the latest datagram was sent to. GetLocalAddress reports it from
        // then on.
        if (d.hasDestination) memcpy(localAddress.b, d.destination, 16);

        if (socket_log_on(log, LOG_UDP)) {
            char text[ADDRESS_TEXT_SIZE + 2];
            ip_address_to_text(text, sizeof(text), &source, TEXT_BRACKETS);
            ULOG("UDPSocket(%08x,%08x)::SocketRecvFromResult len:%i addr:%s:%u", ME, (int)n, text, sourcePort);
            socket_hexdump(log, LOG_UDP, buffer, n);
        }
        delivering = true;
        if (connected) {
            user->SocketRecvResult(this, buffer, n);
        }
        else {
            uint64_t first, last;
            socket_address_to_halves(source.b, &first, &last);
            user->SocketRecvFromResult(this, buffer, n, first, last, sourcePort);
        }
        // The callback may have deleted the socket, so even resetting delivering has to wait for
        // this check.
        if (!guard.Alive()) return;
        delivering = false;
    }
}

// ---------------------------------------------------------------- loop callbacks

void UDPSocket::IoContextNotify(bool readable, bool writable)
{
    SocketLifeGuard guard(lifeGuards);
    // Flushing comes first and cannot delete the socket, whereas ReceiveFrom calls the user and so
    // is followed by the guard check.
    if (writable && pollingOut) FlushSends(false);
    if (readable) ReceiveFrom();
    if (!guard.Alive()) return;
    if (error && fd >= 0) {
        // A datagram socket stays open: an error such as an unreachable port
        // concerns one datagram only.
        int pendingError = 0;
        // Reading SO_ERROR also clears it in the kernel, so the same error is not raised again.
        socklen_t len = sizeof(pendingError);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &len) != 0)
            debug->printf("UDPSocket(%08x,%08x)::IoContextNotify getsockopt() failed (%u : %s)", ME, errno,
                          strerror(errno));
        else
            debug->printf("UDPSocket(%08x,%08x)::IoContextNotify socket error (%u : %s)", ME, pendingError,
                          strerror(pendingError));
        error = false;
    }
}

// Runs one posted step, then closes the socket if a shutdown is waiting and this was the last
// post. The count goes down before the step, so posts made by the user's callbacks are counted
// anew and put the close off.
void UDPSocket::IoExec(void* execContext)
{
    uintptr_t code = (uintptr_t)execContext;
    pendingPosts--;
    SocketLifeGuard guard(lifeGuards);
    switch (code) {
    case EXEC_SEND_DONE:
        // Flushed while sendResultPosted is still true, so the results booked here are handed out
        // by the loop below without another post. Once the flag is false, a Send made from a
        // callback can post its own.
        FlushSends(false);
        sendResultPosted = false;
        // One result per datagram the kernel dealt with, in sending order.
        while (sendResultsOwed) {
            // Taken off before the callback, which may add results of its own or delete the
            // socket.
            sendResultsOwed--;
            ULOG("UDPSocket(%08x,%08x)::SocketSendResult", ME);
            user->SocketSendResult(this);
            if (!guard.Alive()) return;
        }
        break;
    case EXEC_RECEIVE:
        ReceiveFrom();
        break;
    case EXEC_BIND_RESULT: {
        char text[ADDRESS_TEXT_SIZE] = "";
        uint16_t port = 0;
        socklen_t length = SockaddrLength();
        // Asks the kernel for the real address, because a bind to port 0 gets its port chosen
        // there.
        if (fd >= 0 && getsockname(fd, (sockaddr*)&localAddr, &length) == 0) {
            if (useIPv6) {
                inet_ntop(AF_INET6, &localAddr.v6.sin6_addr, text, sizeof(text));
                port = ntohs(localAddr.v6.sin6_port);
            }
            else {
                inet_ntop(AF_INET, &localAddr.v4.sin_addr, text, sizeof(text));
                port = ntohs(localAddr.v4.sin_port);
            }
        }
        if (state == SST_BIND_FAILED) {
            // Back to opened, so Bind may be tried again on the same descriptor. The user
            // recognizes the failure by port 0.
            state = SST_OPENED;
            port = 0;
        }
        else if (state == SST_BIND_DONE) {
            state = SST_BOUND;
        }
        SocketBindResult(text, port);
        break;
    }
    case EXEC_CONNECT_COMPLETE: {
        sockaddr_storage local;
        socklen_t length = sizeof(local);
        // Connecting makes the kernel choose the local address, so it can be read now even if the
        // socket was never bound.
        if (fd >= 0 && getsockname(fd, (sockaddr*)&local, &length) == 0)
            IPaddr::FromSockaddr((sockaddr*)&local, length, &localAddress);
        ULOG("UDPSocket(%08x,%08x)::SocketConnectComplete", ME);
        user->SocketConnectComplete(this);
        break;
    }
    case EXEC_CLOSE:
        break;
    }
    if (!guard.Alive()) return;
    // EXEC_CLOSE has no work of its own: it exists to bring an otherwise idle socket to this line
    // from the loop, so that Shutdown never calls the user directly.
    if ((shutdownRequested || state == SST_SHUTDOWN) && pendingPosts == 0 && state != SST_CLOSED) DoShutdown();
}

void UDPSocket::SocketBindResult(const char* localAddress, uint16_t localPort)
{
    ULOG("UDPSocket(%08x,%08x)::SocketBindResult localAddr:%s localPort:%i", ME, localAddress, localPort);
    user->SocketBindResult(this, localAddress, localPort);
}

void UDPSocket::SocketShutdown(uint32_t reason)
{
    ULOG("UDPSocket(%08x,%08x)::SocketShutdown reason:%i", ME, reason);
    user->SocketShutdown(this, reason);
}

// ---------------------------------------------------------------- shutdown

void UDPSocket::Shutdown()
{
    ULOG("UDPSocket::Shutdown(%08x,%08x)", ME);
    shutdownRequested = true;
    if (state == SST_CLOSED) return;
    // What was sent before goes out before the close, and its results come
    // before SocketShutdown.
    FlushSends(true);
    // An earlier post, perhaps the one FlushSends has just made for send results, will end in
    // DoShutdown. This also keeps repeated Shutdown calls from posting the close twice.
    if (pendingPosts) return;
    Post(EXEC_CLOSE);
}

// Closes the descriptor, gives back a lent buffer and reports the end, in that order. The flags
// are reset on the way, so the socket can be opened again by a later Bind or Connect.
void UDPSocket::DoShutdown()
{
    // Closed already (and reported).
    if (state == SST_CLOSED) return;
    if (pendingPosts) {
        state = SST_SHUTDOWN;
        return;
    }
    state = SST_CLOSED;
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        // Has to come before fd is reset, because the loop is handed the object and not the
        // descriptor.
        iomux->FDClose(this);
    }
    fd = -1;
    connected = false;
    pollingOut = false;
    // Datagrams that were read but not yet delivered are discarded here.
    receiver.Release();
    if (recvBuffer) {
        uint8_t* buffer = recvBuffer;
        recvBuffer = nullptr;
        ULOG("UDPSocket(%08x,%08x)::SocketRecvCanceled", ME);
        user->SocketRecvCanceled(this, buffer);
    }
    shutdownRequested = false;
    // Copied and reset first because the user may delete or reopen the socket in SocketShutdown.
    // Nothing may touch the object after that call.
    uint32_t reason = shutdownReason;
    shutdownReason = SOCKET_SHUTDOWN_NORMAL;
    SocketShutdown(reason);
}

// ---------------------------------------------------------------- addresses, QoS, user

void UDPSocket::GetLocalAddress(char* buffer, size_t size, uint16_t* port)
{
    // The two answers have different sources: the address is the remembered localAddress, while
    // the port is asked from the kernel each time and is 0 when there is no descriptor. Either
    // output may be null.
    ULOG("UDPSocket(%08x,%08x)::GetLocalAddress useIPv6=%d size=%d", ME, useIPv6, (int)size);
    if (buffer && size) ip_address_to_text(buffer, (int)size, &localAddress, 0);
    if (!port) return;
    *port = 0;
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    if (fd >= 0 && getsockname(fd, (sockaddr*)&local, &length) == 0) {
        IPaddr ignored;
        IPaddr::FromSockaddr((sockaddr*)&local, length, &ignored, port);
    }
}

void UDPSocket::SetQoS(int qosClass)
{
    trafficClass = socket_qos_traffic_class(qosClass);
    if (fd >= 0) ApplyTrafficClass(trafficClass, "SetQoS");
}

void UDPSocket::SetUser(USocket* newUser, bool*, char**, char**)
{
    // Later callbacks go to the new user, including those for work posted before the change. The
    // other arguments are ignored.
    user = newUser;
}
