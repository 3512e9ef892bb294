/*
 * Opens, tunes, connects and binds TCP descriptors for IPv4 or IPv6, and supplies the TCP steps
 * that the shared StreamSocket code calls for reporting a bind, taking over an accepted connection
 * and logging. OpenSocket makes and configures the descriptor; Connect or Bind then goes on from
 * SST_OPENED, and results reach the user later through the loop. A failure that ends the socket
 * first puts its cause in shutdownReason and then calls Shutdown(), while a refused tuning option
 * is only logged. The peer's address travels as text in peerText, written by Connect or
 * AcceptedPeer, copied by InitAccepted and taken apart again by GetRemoteAddress.
 */
#include "network/tcp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/socket_internal.h"

namespace {

// An idle connection whose peer has vanished is given up after 30 + 10 * 1 = 40 seconds.
// UNACKNOWLEDGED_LIMIT_MS is computed from the same three values and comes to 40000, so changing
// one moves both bounds.
constexpr int KEEPALIVE_COUNT = 10;
constexpr int KEEPALIVE_IDLE_SECONDS = 30;
constexpr int KEEPALIVE_INTERVAL_SECONDS = 1;
// A peer that acknowledges nothing is given up after as long as the
// keep-alive takes on an idle connection: the same bound holds while data
// waits for its acknowledgement, where no keep-alive probe is sent and the
// retransmissions alone would keep a dead link for many minutes.
constexpr unsigned UNACKNOWLEDGED_LIMIT_MS =
    (KEEPALIVE_IDLE_SECONDS + KEEPALIVE_COUNT * KEEPALIVE_INTERVAL_SECONDS) * 1000;
// The option that bounds the gaps between retransmissions, where the
// system headers do not name it yet; a kernel without it refuses it and
// keeps its own backoff.
#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44
#endif
// Room for an IPv6 address text.
constexpr size_t ADDRESS_TEXT_SIZE = 46;

// Passing null to %s is undefined, so log lines send optional strings through here.
const char* Text(const char* s)
{
    return s ? s : "(null)";
}

// The initialisers go by position, so their order has to match the fields of StreamSocketTexts;
// most are plain strings, and the compiler would not notice two swapped ones. The conversions in
// each format must fit the arguments listed there. The true is sendLinesNamed, which is why the
// two texts after it begin with the two pointers.
const StreamSocketTexts TCP_TEXTS = {
    "TCPSocket",
    LOG_TCP,
    "TCPSocket::~TCPSocket deleted without waiting for SocketShutdown",
    "TCPSocket::Connect called, but socketState != SST_OPENED",
    "TCPSocket::Bind called but socketState != SST_OPENED",
    "TCPSocket::Listen socketStatus need to be SST_BIND_DONE!",
    "TCPSocket::Accept called, but socket is not initialized as server",
    "TCPSocket::Accept called, but socketStatus != SST_NEED_ACCEPT",
    "TCPSocket::Send called for socket that is initialized as server",
    "TCPSocket::Recv called for socket that is initialized as server",
    "TCPSocket::Recv called with an already set receive buffer",
    "TCPSocket::Recv called with NULL pointer to buffer ",
    "TCPSocket(%08x,%08x)::Listen listen() failed (%u : %s)",
    "TCPSocket(%08x,%08x)::DoAccept accept() failed (%u : %s)",
    "TCPSocket(%08x,%08x)::SendQueuedData send() failed (%u : %s)",
    "TCPSocket(%08x,%08x)::ReceiveData recv() failed (%u : %s)",
    "TCPSocket(%08x,%08x)::Send send() failed (%u : %s), fd:%u",
    "TCPSocket::Shutdown(%08x,%08x)",
    true,
    "TCPSocket(%08x,%08x)::Send() send() returned EAGAIN - going to cache data to send it later",
    "TCPSocket(%08x,%08x)::Send() could not send all data(sended : %u, needed to send : %u, diff : %u) - going to "
    "cache data to send it later",
    "TCPSocket(%08x,%08x)::SendQueuedData() queued data sent (%i of %i bytes)",
};

}  // namespace

// Uses whatever is called log at the place of use, so it works only inside methods that can see
// that member.
#define TLOG(...) SOCKET_LOG(log, LOG_TCP, __VA_ARGS__)
// Fills the two leading %08x of a log line, the socket and its user, and therefore counts as two
// arguments.
#define ME socket_ptr(this), socket_ptr(user)

// ---------------------------------------------------------------- provider

ISocketContext* TCPSocketProvider::CreateSocketContext(IInstanceLog*)
{
    return new TCPSocketContext();
}

ISocket* TCPSocketProvider::CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                                         ISocketContext*)
{
    // The cast holds only while CreateSocketInstance makes a TCPSocket. That call alone leaves the
    // socket without a descriptor.
    TCPSocket* socket = static_cast<TCPSocket*>(CreateSocketInstance(iomux, user, log));
    // Returns nothing: when opening fails the caller still gets the socket, and the failure is
    // found in shutdownReason and the shutdown that was started.
    socket->OpenSocket(useIPv6);
    return socket;
}

ISocket* TCPSocketProvider::CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log)
{
    return new TCPSocket(iomux, user, log, this);
}

// ---------------------------------------------------------------- socket

TCPSocket::TCPSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, TCPSocketProvider* provider)
    : StreamSocket(iomux, user, log, provider, &TCP_TEXTS), useIPv6(false), accepted(false), peerText(nullptr),
      serverName(nullptr), trafficClass(0), retransmissionGapMaxMs(0)
{
    memset(&remoteAddr, 0, sizeof(remoteAddr));
    memset(&localAddr, 0, sizeof(localAddr));
}

TCPSocket::~TCPSocket()
{
    // Both strings are the socket's own heap copies, so pointers obtained through SetUser end
    // here.
    free(peerText);
    free(serverName);
}

void TCPSocket::Reopen()
{
    // Keeps the address family of the last open; a socket never opened before gets IPv4, the
    // constructor's default.
    OpenSocket(useIPv6);
}

void TCPSocket::OpenSocket(bool useIPv6)
{
    ASSERT(state == SST_CLOSED, "TCPSocket::OpenSocket socket already opened");
    TLOG("TCPSocket(%08x,%08x)::OpenSocket", ME);
    this->useIPv6 = useIPv6;
    // Data queued for an earlier connection is not for the next one.
    DropQueue();
    // The count belongs to the earlier connection. Left above zero, it would make results of the
    // new connection wait behind ones that are not theirs.
    pendingSendResults = 0;
    int s = socket(useIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) {
        TLOG("TCPSocket(%08x,%08x)::OpenSocket socket() failed(%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_OPEN_FAILED;
        Shutdown();
        return;
    }
    // On false the reason is already set and Shutdown() called, so nothing is left to do here.
    if (!ConfigureDescriptor(s)) return;

    int on = 1;
    // Without keep-alive a silent dead peer on an idle connection would go unnoticed, so this
    // failure ends the open. The three settings below only tune the timing; if one is refused, the
    // system's own value stays in force.
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0) {
        TLOG("TCPSocket(%08x,%08x)::OpenSocket setsockopt(SO_KEEPALIVE) failed (%u : %s)", ME, errno,
             strerror(errno));
        shutdownReason = SOCKET_OPEN_FAILED;
        Shutdown();
        return;
    }
    int value = KEEPALIVE_COUNT;
    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &value, sizeof(value)) < 0)
        TLOG("TCPSocket(%08x,%08x)::OpenSocket setsockopt(TCP_KEEPCNT) failed (%u : %s)", ME, errno,
             strerror(errno));
    value = KEEPALIVE_IDLE_SECONDS;
    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &value, sizeof(value)) < 0)
        TLOG("TCPSocket(%08x,%08x)::OpenSocket setsockopt(TCP_KEEPIDLE) failed (%u : %s)", ME, errno,
             strerror(errno));
    value = KEEPALIVE_INTERVAL_SECONDS;
    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &value, sizeof(value)) < 0)
        TLOG("TCPSocket(%08x,%08x)::OpenSocket setsockopt(TCP_KEEPINTVL) failed (%u : %s)", ME, errno,
             strerror(errno));
#ifdef TCP_USER_TIMEOUT
    unsigned limit = UNACKNOWLEDGED_LIMIT_MS;
    if (setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof(limit)) < 0)
        TLOG("TCPSocket(%08x,%08x)::OpenSocket setsockopt(TCP_USER_TIMEOUT) failed (%u : %s)", ME, errno,
             strerror(errno));
#endif
    // Options belong to a descriptor and not to the socket object, so a remembered bound has to be
    // set again on each newly opened one.
    ApplyRetransmissionGapMax(s);
    // Turns off Nagle's algorithm, so a small message does not wait for the acknowledgement of the
    // one before it.
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
        TLOG("TCPSocket(%08x,%08x)::OpenSocket setsockopt(TCP_NODELAY) failed (%u : %s)", ME, errno,
             strerror(errno));
        shutdownReason = SOCKET_OPEN_FAILED;
        Shutdown();
        return;
    }
    // SIGPIPE: every send() passes MSG_NOSIGNAL, so a closed peer is an error
    // code here and never a signal.
}

void TCPSocket::BoundRetransmissionGaps(unsigned ms)
{
    // Can be called before or after opening: the value is kept for later descriptors and set at
    // once on a present one. Zero sets nothing, so a bound already on the descriptor stays there.
    retransmissionGapMaxMs = ms;
    if (fd >= 0) ApplyRetransmissionGapMax(fd);
}

void TCPSocket::ApplyRetransmissionGapMax(int s)
{
    // Every other connection keeps the kernel's backoff: a bound below a
    // minute is for the one link that asks for it.
    if (!retransmissionGapMaxMs) return;
    unsigned gap = retransmissionGapMaxMs;
    if (setsockopt(s, IPPROTO_TCP, TCP_RTO_MAX_MS, &gap, sizeof(gap)) < 0)
        TLOG("TCPSocket(%08x,%08x)::BoundRetransmissionGaps setsockopt(TCP_RTO_MAX_MS) failed (%u : %s)", ME, errno,
             strerror(errno));
}

// ---------------------------------------------------------------- connect, bind

void TCPSocket::Connect(const char* address, const char* serverName)
{
    TLOG("TCPSocket(%08x,%08x)::Connect address:%s serverName:%s", ME, Text(address), Text(serverName));
    // May open a closed socket first, which is why the state is checked only afterwards.
    if (!ReadyToStart()) return;
    ASSERT(state == SST_OPENED, texts->assertConnectState);
    // The old copies are freed before the new ones are made, so the arguments must be the caller's
    // own memory and not pointers lent by SetUser.
    free(peerText);
    peerText = socket_strdup(address);
    free(this->serverName);
    this->serverName = socket_strdup(serverName);
    // Writes the cause into shutdownReason itself when it fails. Success means only that the
    // connect has started; its outcome comes through the loop.
    if (!socket_connect_ip(fd, useIPv6, address, &remoteAddr.v4, &remoteAddr.v6, log, LOG_TCP, texts->kind, this,
                           user, &shutdownReason)) {
        Shutdown();
        return;
    }
    Registered(SST_CONNECTING);
}

void TCPSocket::Bind(const char* localAddress, uint16_t localPort)
{
    Bind(localAddress, localPort, true);
}

void TCPSocket::Bind(const char* localAddress, uint16_t localPort, bool reuseAddr)
{
    TLOG("TCPSocket(%08x,%08x)::Bind localAddr:%s localPort:%u reuseAddr=%u", ME, Text(localAddress), localPort,
         reuseAddr);
    if (!ReadyToStart()) return;
    ASSERT(state == SST_OPENED, texts->assertBindState);

    // Only SO_REUSEADDR: sharing the port with another process
    // (SO_REUSEPORT) would let it take our connections.
    int reuse = reuseAddr ? 1 : 0;
    // Must come before bind(), which is where it counts: it lets a restarted listener take its
    // port again while old connections linger in TIME_WAIT. Zero is written as well, so the
    // caller's choice holds either way.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) {
        TLOG("TCPSocket(%08x,%08x)::Bind setsockopt(SO_REUSEADDR) failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_BIND_FAILED;
        Shutdown();
        return;
    }
    // Both helpers set shutdownReason before they return false.
    bool bound = useIPv6 ? BindIPv6(localAddress, localPort) : BindIPv4(localAddress, localPort);
    if (!bound) {
        Shutdown();
        return;
    }
    // Set only once the address is held. From here on the socket counts as a listener, for which
    // Send and Recv are not allowed.
    server = true;
    state = SST_BIND_DONE;
    // The user hears of the bind from the loop, through ReportBound, and not from inside the Bind
    // call.
    Post(EXEC_BIND_DONE);
}

bool TCPSocket::BindIPv4(const char* localAddress, uint16_t localPort)
{
    SocketAddressText parts;
    if (!socket_bind_address_ipv4(localAddress, localPort, &localAddr.v4, &parts)) {
        TLOG("TCPSocket(%08x,%08x)::BindIPv4 \"%s\" is not a valid IPv4 address", ME, Text(localAddress));
        // No system call failed here; clearing errno keeps an older error from passing for the
        // cause.
        errno = 0;
        shutdownReason = SOCKET_ADDRESS_INVALID;
        return false;
    }
    if (bind(fd, (sockaddr*)&localAddr.v4, sizeof(localAddr.v4)) != 0) {
        // Evaluated before the log line, since logging may change errno. A port already taken gets
        // its own reason, so the user can tell it from other failures.
        shutdownReason = errno == EADDRINUSE ? SOCKET_ADDRESS_IN_USE : SOCKET_BIND_FAILED;
        TLOG("TCPSocket(%08x,%08x)::BindIPv4 bind() failed (%u : %s)", ME, errno, strerror(errno));
        return false;
    }
    return true;
}

bool TCPSocket::BindIPv6(const char* localAddress, uint16_t localPort)
{
    int on = 1;
    // Has to precede bind(). Otherwise a socket on the IPv6 wildcard address could also claim the
    // port for IPv4 and collide with a separate IPv4 listener.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) < 0) {
        TLOG("TCPSocket(%08x,%08x)::Bind setsockopt(IPPROTO_IPV6) failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_BIND_FAILED;
        return false;
    }
    SocketAddressText parts;
    if (!socket_bind_address_ipv6(localAddress, localPort, &localAddr.v6, &parts)) {
        TLOG("TCPSocket(%08x,%08x)::BindIPv6 \"%s\" is not a valid IPv6 address", ME, Text(localAddress));
        errno = 0;
        shutdownReason = SOCKET_ADDRESS_INVALID;
        return false;
    }
    if (bind(fd, (sockaddr*)&localAddr.v6, sizeof(localAddr.v6)) != 0) {
        shutdownReason = errno == EADDRINUSE ? SOCKET_ADDRESS_IN_USE : SOCKET_BIND_FAILED;
        TLOG("TCPSocket(%08x,%08x)::BindIPv6 bind() failed (%u : %s)", ME, errno, strerror(errno));
        return false;
    }
    return true;
}

void TCPSocket::ReportBound()
{
    // Keep the address the system chose: a re-bind needs the same port.
    socklen_t length = sizeof(localAddr);
    if (fd >= 0) getsockname(fd, (sockaddr*)&localAddr, &length);
    char text[ADDRESS_TEXT_SIZE] = "";
    uint16_t port = 0;
    LocalAddressText(text, sizeof(text), &port);
    // Moves on only from SST_BIND_DONE, so a state set between the post and this call, such as a
    // pending shutdown, is not overwritten.
    if (state == SST_BIND_DONE) state = SST_BOUND;
    TLOG("TCPSocket(%08x,%08x)::SocketBindResult localAddr:%s localPort:%i", ME, text, port);
    // Comes last, with the state already updated, because the user may call into the socket from
    // here. Without a descriptor the text is empty and the port 0.
    user->SocketBindResult(this, text, port);
}

void TCPSocket::LogConnectComplete()
{
    // Spares the getsockname() call when the line would not be written.
    if (!socket_log_on(log, LOG_TCP)) return;
    char text[ADDRESS_TEXT_SIZE] = "";
    uint16_t port = 0;
    LocalAddressText(text, sizeof(text), &port);
    TLOG("TCPSocket(%08x,%08x)::SocketConnectComplete localAddr:%s localPort:%i", ME, text, port);
}

// ---------------------------------------------------------------- accept

const char* TCPSocket::AcceptedPeer(const sockaddr_storage& peer, char* text, size_t size, uint16_t* port)
{
    *port = 0;
    text[0] = 0;
    socket_address_text(peer, text, size, port);
    // The longest case fits: 45 characters of address, two brackets, a colon, five digits and the
    // terminator make 54 of the 56 bytes.
    char peerBuffer[ADDRESS_TEXT_SIZE + 10];
    snprintf(peerBuffer, sizeof(peerBuffer), strchr(text, ':') ? "[%s]:%u" : "%s:%u", text, *port);
    // On the listener this holds only the latest peer; InitAccepted copies it to the new socket,
    // so it must run before another connection replaces it.
    free(peerText);
    peerText = strdup(peerBuffer);
    return text;
}

void TCPSocket::InitAccepted(StreamSocket* socket)
{
    // Expects a freshly made socket, since its peerText is overwritten without being freed. The
    // family is needed later to pick the right traffic class option; the traffic class and the
    // retransmission bound are not passed on.
    TCPSocket* s = static_cast<TCPSocket*>(socket);
    s->accepted = true;
    s->useIPv6 = useIPv6;
    s->peerText = socket_strdup(peerText);
}

void TCPSocket::LogAcceptComplete(StreamSocket* socket, USocket* remoteUser, int acceptedDescriptor)
{
    if (!socket_log_on(log, LOG_TCP)) return;
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    char text[ADDRESS_TEXT_SIZE] = "";
    uint16_t port = 0;
    // Asks the accepted descriptor, because fd here is the listener's. If that fails, the line
    // shows an empty address and port 0.
    if (getsockname(acceptedDescriptor, (sockaddr*)&local, &length) == 0)
        socket_address_text(local, text, sizeof(text), &port);
    TLOG("TCPSocket(%08x,%08x)::SocketAcceptComplete localAddr:%s localPort:%i", socket_ptr(socket),
         socket_ptr(remoteUser), text, port);
}

// ---------------------------------------------------------------- addresses, QoS, user

bool TCPSocket::LocalAddressText(char* text, size_t size, uint16_t* port)
{
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    *port = 0;
    // On this path the port is 0 but text is left untouched, so callers either preset it to an
    // empty string or check the result.
    if (fd < 0 || getsockname(fd, (sockaddr*)&local, &length) != 0) return false;
    return socket_address_text(local, text, size, port);
}

void TCPSocket::GetLocalAddress(char* buffer, size_t size, uint16_t* port)
{
    TLOG("TCPSocket(%08x,%08x)::GetLocalAddress useIPv6=%d size=%d", ME, useIPv6, (int)size);
    char text[ADDRESS_TEXT_SIZE];
    uint16_t p = 0;
    // Without a local address the port becomes 0 and the buffer keeps its old content.
    if (!LocalAddressText(text, sizeof(text), &p)) {
        if (port) *port = 0;
        return;
    }
    if (port) *port = p;
    if (buffer && strlen(text) < size) strcpy(buffer, text);
}

void TCPSocket::GetRemoteAddress(char* buffer, size_t size, uint16_t* port)
{
    if (port) *port = 0;
    if (!peerText) {
        if (buffer && size) buffer[0] = 0;
        return;
    }
    // The last colon separates the port. For "[2001:db8::1]:443" the port is 443 and the 13
    // characters before the colon lose their brackets, leaving the 11 of "2001:db8::1". Text
    // without a colon is returned whole, with port 0.
    const char* colon = strrchr(peerText, ':');
    const char* start = peerText;
    size_t length = strlen(peerText);
    if (colon) {
        if (port) *port = (uint16_t)strtoul(colon + 1, nullptr, 10);
        length = (size_t)(colon - peerText);
        if (length >= 2 && start[0] == '[' && start[length - 1] == ']') {
            start++;
            length -= 2;
        }
    }
    if (!buffer || !size) return;
    if (length >= size) length = size - 1;
    memcpy(buffer, start, length);
    buffer[length] = 0;
}

void TCPSocket::ApplyTrafficClass(uint8_t tclass)
{
    // The socket options take an int, so the byte is widened first. A refusal is only logged, as
    // the connection works without the marking.
    int value = tclass;
    if (useIPv6) {
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof(value)) < 0)
            TLOG("TCPSocket(%08x,%08x)::SetQoS setsockopt(IPV6_TCLASS) failed (%u : %s)", ME, errno,
                 strerror(errno));
    }
    else if (setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof(value)) < 0) {
        TLOG("TCPSocket(%08x,%08x)::SetQoS setsockopt(IP_TOS) failed (%u : %s)", ME, errno, strerror(errno));
    }
}

void TCPSocket::SetQoS(int qosClass)
{
    // Other classes change nothing, so a marking set earlier stays.
    if (qosClass != QOS_VOICE && qosClass != QOS_VIDEO) return;
    trafficClass = socket_qos_traffic_class(qosClass);
    if (fd >= 0) ApplyTrafficClass(trafficClass);
}

void TCPSocket::SetUser(USocket* newUser, bool* acceptedOut, char** remoteAddressOut, char** serverNameOut)
{
    // Later callbacks and log lines go to the new user. The strings handed out below are lent, not
    // copied: the caller must not free them, and they last until the socket replaces them or is
    // destroyed. Each output may be null.
    user = newUser;
    if (acceptedOut) *acceptedOut = accepted;
    if (remoteAddressOut) *remoteAddressOut = peerText;
    if (serverNameOut) *serverNameOut = serverName;
}
