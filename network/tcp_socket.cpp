#include "network/tcp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/socket_internal.h"

namespace {

constexpr int LISTEN_BACKLOG = 128;
constexpr int KEEPALIVE_COUNT = 10;
constexpr int KEEPALIVE_IDLE_SECONDS = 30;
constexpr int KEEPALIVE_INTERVAL_SECONDS = 1;
// Room for an IPv6 address text.
constexpr size_t ADDRESS_TEXT_SIZE = 46;

const char* Text(const char* s)
{
    return s ? s : "(null)";
}

}  // namespace

#define TLOG(...) SOCKET_LOG(log, LOG_TCP, __VA_ARGS__)
#define ME socket_ptr(this), socket_ptr(user)

// ---------------------------------------------------------------- provider

ISocketContext* TCPSocketProvider::CreateSocketContext(IInstanceLog*)
{
    return new TCPSocketContext();
}

ISocket* TCPSocketProvider::CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                                         ISocketContext*)
{
    TCPSocket* socket = static_cast<TCPSocket*>(CreateSocketInstance(iomux, user, log));
    socket->OpenSocket(useIPv6);
    return socket;
}

ISocket* TCPSocketProvider::CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log)
{
    return new TCPSocket(iomux, user, log, this);
}

// ---------------------------------------------------------------- socket

TCPSocket::TCPSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, TCPSocketProvider* provider)
    : iomux(iomux), log(log), provider(provider), user(user), useIPv6(false), state(SST_CLOSED),
      recvBuffer(nullptr), recvLength(0), recvReceived(0), recvPartial(false), pendingPosts(0),
      pendingSendResults(0), shutdownRequested(false), shutdownReason(SOCKET_SHUTDOWN_NORMAL), server(false),
      accepted(false), acceptedFd(-1), peerText(nullptr), serverName(nullptr), trafficClass(0),
      lifeGuards(nullptr)
{
    memset(&remoteAddr, 0, sizeof(remoteAddr));
    memset(&localAddr, 0, sizeof(localAddr));
}

TCPSocket::~TCPSocket()
{
    ASSERT(state == SST_CLOSED, "TCPSocket::~TCPSocket deleted without waiting for SocketShutdown");
    SocketLifeGuard::SocketDeleted(lifeGuards);
    for (Chunk* c : sendQueue) {
        free(c->data);
        delete c;
    }
    if (acceptedFd >= 0) close(acceptedFd);
    free(peerText);
    free(serverName);
}

void TCPSocket::Post(uintptr_t code)
{
    pendingPosts++;
    if (code == EXEC_SEND_DONE) pendingSendResults++;
    iomux->SetExec(this, (void*)code);
}

size_t TCPSocket::LocalSockaddrLength() const
{
    return useIPv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void TCPSocket::OpenSocket(bool useIPv6)
{
    ASSERT(state == SST_CLOSED, "TCPSocket::OpenSocket socket already opened");
    TLOG("TCPSocket(%08x,%08x)::OpenSocket", ME);
    this->useIPv6 = useIPv6;
    // Data queued for an earlier connection is not for the next one.
    for (Chunk* c : sendQueue) {
        free(c->data);
        delete c;
    }
    sendQueue.clear();
    pendingSendResults = 0;
    int s = socket(useIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) {
        TLOG("TCPSocket(%08x,%08x)::OpenSocket socket() failed(%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_OPEN_FAILED;
        Shutdown();
        return;
    }
    fd = s;
    // The loop's flags belong to the previous descriptor, if any.
    error = false;
    hangup = false;
    state = SST_OPENED;
    // Descriptors must not leak into child processes the core starts.
    fcntl(s, F_SETFD, FD_CLOEXEC);

    int on = 1;
    ioctl(s, FIONBIO, &on);
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) {
        TLOG("TCPSocket(%08x,%08x)::OpenSocket fcntl(F_GETFL) failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_OPEN_FAILED;
        Shutdown();
        return;
    }
    if (fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
        TLOG("TCPSocket(%08x,%08x)::OpenSocket fcntl(F_SETFL) failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_OPEN_FAILED;
        Shutdown();
        return;
    }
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

// ---------------------------------------------------------------- connect

void TCPSocket::Connect(const char* address, const char* serverName)
{
    TLOG("TCPSocket(%08x,%08x)::Connect address:%s serverName:%s", ME, Text(address), Text(serverName));
    if (state == SST_CLOSED && !shutdownRequested) OpenSocket(useIPv6);
    if (shutdownRequested) {
        if (pendingPosts) return;
        state = SST_SHUTDOWN;
        Shutdown();
        return;
    }
    ASSERT(state == SST_OPENED, "TCPSocket::Connect called, but socketState != SST_OPENED");
    free(peerText);
    peerText = socket_strdup(address);
    free(this->serverName);
    this->serverName = socket_strdup(serverName);

    bool started = useIPv6 ? ConnectIPv6(address) : ConnectIPv4(address);
    if (!started) {
        Shutdown();
        return;
    }
    iomux->FDAdd(fd, this, true);
    SocketActivity(false, false);
    state = SST_CONNECTING;
}

bool TCPSocket::ConnectIPv4(const char* address)
{
    SocketAddressText parts;
    if (!socket_connect_address_ipv4(address, &remoteAddr.v4, &parts)) {
        TLOG("TCPSocket(%08x,%08x)::ConnectIPv4 \"%s\" is not a valid IPv4 address", ME, parts.host);
        shutdownReason = SOCKET_ADDRESS_INVALID;
        return false;
    }
    if (connect(fd, (sockaddr*)&remoteAddr.v4, sizeof(remoteAddr.v4)) != 0 && errno != EINPROGRESS) {
        TLOG("TCPSocket(%08x,%08x)::ConnectIPv4 address:%s connect() failed (%u : %s)", ME, address, errno,
             strerror(errno));
        shutdownReason = SOCKET_CONNECT_FAILED;
        return false;
    }
    return true;
}

bool TCPSocket::ConnectIPv6(const char* address)
{
    SocketAddressText parts;
    if (!socket_connect_address_ipv6(address, &remoteAddr.v6, &parts)) {
        TLOG("TCPSocket(%08x,%08x)::ConnectIPv6 \"%s\" is not a valid IPv6 address", ME, Text(address));
        shutdownReason = SOCKET_ADDRESS_INVALID;
        return false;
    }
    if (connect(fd, (sockaddr*)&remoteAddr.v6, sizeof(remoteAddr.v6)) != 0 && errno != EINPROGRESS) {
        TLOG("TCPSocket(%08x,%08x)::ConnectIPv6 address:%s connect() failed (%u : %s)", ME, address, errno,
             strerror(errno));
        shutdownReason = SOCKET_CONNECT_FAILED;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- bind, listen, accept

void TCPSocket::Bind(const char* localAddress, uint16_t localPort)
{
    Bind(localAddress, localPort, true);
}

void TCPSocket::Bind(const char* localAddress, uint16_t localPort, bool reuseAddr)
{
    TLOG("TCPSocket(%08x,%08x)::Bind localAddr:%s localPort:%u reuseAddr=%u", ME, Text(localAddress), localPort,
         reuseAddr);
    if (state == SST_CLOSED && !shutdownRequested) OpenSocket(useIPv6);
    if (shutdownRequested) {
        if (pendingPosts) return;
        state = SST_SHUTDOWN;
        Shutdown();
        return;
    }
    ASSERT(state == SST_OPENED, "TCPSocket::Bind called but socketState != SST_OPENED");

    // Only SO_REUSEADDR: sharing the port with another process
    // (SO_REUSEPORT) would let it take our connections.
    int reuse = reuseAddr ? 1 : 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) {
        TLOG("TCPSocket(%08x,%08x)::Bind setsockopt(SO_REUSEADDR) failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_BIND_FAILED;
        Shutdown();
        return;
    }
    bool bound = useIPv6 ? BindIPv6(localAddress, localPort) : BindIPv4(localAddress, localPort);
    if (!bound) {
        Shutdown();
        return;
    }
    server = true;
    state = SST_BIND_DONE;
    Post(EXEC_BIND_DONE);
}

bool TCPSocket::BindIPv4(const char* localAddress, uint16_t localPort)
{
    SocketAddressText parts;
    if (!socket_bind_address_ipv4(localAddress, localPort, &localAddr.v4, &parts)) {
        TLOG("TCPSocket(%08x,%08x)::BindIPv4 \"%s\" is not a valid IPv4 address", ME, Text(localAddress));
        errno = 0;
        shutdownReason = SOCKET_ADDRESS_INVALID;
        return false;
    }
    if (bind(fd, (sockaddr*)&localAddr.v4, sizeof(localAddr.v4)) != 0) {
        shutdownReason = errno == EADDRINUSE ? SOCKET_ADDRESS_IN_USE : SOCKET_BIND_FAILED;
        TLOG("TCPSocket(%08x,%08x)::BindIPv4 bind() failed (%u : %s)", ME, errno, strerror(errno));
        return false;
    }
    return true;
}

bool TCPSocket::BindIPv6(const char* localAddress, uint16_t localPort)
{
    int on = 1;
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

void TCPSocket::Listen()
{
    TLOG("TCPSocket(%08x,%08x)::Listen", ME);
    if (shutdownRequested) return;
    ASSERT(state == SST_BIND_DONE || state == SST_BOUND, "TCPSocket::Listen socketStatus need to be SST_BIND_DONE!");
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        TLOG("TCPSocket(%08x,%08x)::Listen listen() failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_LISTEN_FAILED;
        Shutdown();
        return;
    }
    iomux->FDAdd(fd, this, true);
    SocketActivity(false, false);
    state = SST_LISTENING;
}

bool TCPSocket::DoAccept()
{
    // A closing listener announces no more connections.
    if (state != SST_LISTENING || shutdownRequested) return true;
    sockaddr_storage peer;
    memset(&peer, 0, sizeof(peer));
    socklen_t peerLength = sizeof(peer);
    int s = accept(fd, (sockaddr*)&peer, &peerLength);
    int err = errno;
    SocketActivity(true, false);
    if (s < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR) return true;
        TLOG("TCPSocket(%08x,%08x)::DoAccept accept() failed (%u : %s)", ME, err, strerror(err));
        shutdownReason = SOCKET_ACCEPT_FAILED;
        return false;
    }
    fcntl(s, F_SETFD, FD_CLOEXEC);
    char text[ADDRESS_TEXT_SIZE] = "";
    uint16_t port = 0;
    if (peer.ss_family == AF_INET6) {
        const sockaddr_in6* sin6 = (const sockaddr_in6*)&peer;
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
        port = ntohs(sin6->sin6_port);
    }
    else if (peer.ss_family == AF_INET) {
        const sockaddr_in* sin = (const sockaddr_in*)&peer;
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
        port = ntohs(sin->sin_port);
    }
    acceptedFd = s;
    state = SST_NEED_ACCEPT;
    char peerBuffer[ADDRESS_TEXT_SIZE + 10];
    snprintf(peerBuffer, sizeof(peerBuffer), strchr(text, ':') ? "[%s]:%u" : "%s:%u", text, port);
    free(peerText);
    peerText = strdup(peerBuffer);
    TLOG("TCPSocket(%08x,%08x)::SocketListenResult remoteAddr:%s remotePort:%i", ME, text, port);
    SocketLifeGuard guard(lifeGuards);
    user->SocketListenResult(this, text, port);
    if (!guard.Alive() || state == SST_CLOSED) return true;
    Post(EXEC_ACCEPT_NEXT);
    return true;
}

void TCPSocket::Accept(USocket* remoteUser)
{
    TLOG("TCPSocket(%08x,%08x)::Accept remoteUser:%08x", ME, socket_ptr(remoteUser));
    ASSERT(server, "TCPSocket::Accept called, but socket is not initialized as server");
    ASSERT(state == SST_NEED_ACCEPT, "TCPSocket::Accept called, but socketStatus != SST_NEED_ACCEPT");
    state = SST_LISTENING;
    if (!remoteUser) {
        close(acceptedFd);
        acceptedFd = -1;
        return;
    }
    sockaddr_storage local;
    socklen_t localLength = sizeof(local);
    char text[ADDRESS_TEXT_SIZE] = "";
    uint16_t port = 0;
    if (getsockname(acceptedFd, (sockaddr*)&local, &localLength) == 0) {
        if (local.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &((sockaddr_in6*)&local)->sin6_addr, text, sizeof(text));
            port = ntohs(((sockaddr_in6*)&local)->sin6_port);
        }
        else if (local.ss_family == AF_INET) {
            inet_ntop(AF_INET, &((sockaddr_in*)&local)->sin_addr, text, sizeof(text));
            port = ntohs(((sockaddr_in*)&local)->sin_port);
        }
    }
    TCPSocket* socket = static_cast<TCPSocket*>(provider->CreateSocketInstance(iomux, remoteUser, log));
    socket->accepted = true;
    socket->useIPv6 = useIPv6;
    socket->state = SST_CONNECTED;
    socket->peerText = socket_strdup(peerText);
    iomux->FDUnblock(acceptedFd);
    iomux->FDAdd(acceptedFd, socket, true);
    socket->SocketActivity(false, false);
    acceptedFd = -1;
    SOCKET_LOG(log, LOG_TCP, "TCPSocket(%08x,%08x)::SocketAcceptComplete localAddr:%s localPort:%i",
               socket_ptr(socket), socket_ptr(remoteUser), text, port);
    remoteUser->SocketAcceptComplete(socket);
}

// ---------------------------------------------------------------- send

void TCPSocket::Queue(const void* data, size_t length)
{
    Chunk* c = new Chunk;
    c->data = (uint8_t*)malloc(length ? length : 1);
    if (length) memcpy(c->data, data, length);
    c->remaining = (uint32_t)length;
    c->offset = 0;
    sendQueue.push_back(c);
}

void TCPSocket::Send(const void* data, size_t length)
{
    TLOG("TCPSocket(%08x,%08x)::Send len:%i", ME, (int)length);
    socket_hexdump(log, LOG_TCP, data, length);
    if (shutdownRequested || state == SST_CLOSED) return;
    ASSERT(!server, "TCPSocket::Send called for socket that is initialized as server");
    if (!sendQueue.empty()) {
        Queue(data, length);
        return;
    }
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    int err = errno;
    SocketActivity(false, true);
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            TLOG("TCPSocket(%08x,%08x)::Send() send() returned EAGAIN - going to cache data to send it later", ME);
            Queue(data, length);
            return;
        }
        shutdownReason = err == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
        TLOG("TCPSocket(%08x,%08x)::Send send() failed (%u : %s), fd:%u", ME, err, strerror(err), fd);
        Shutdown();
        return;
    }
    if ((size_t)n == length) {
        Post(EXEC_SEND_DONE);
        return;
    }
    TLOG("TCPSocket(%08x,%08x)::Send() could not send all data(sended : %u, needed to send : %u, diff : %u) - "
         "going to cache data to send it later",
         ME, (unsigned)n, (unsigned)length, (unsigned)(length - (size_t)n));
    Queue((const uint8_t*)data + n, length - (size_t)n);
}

bool TCPSocket::SendQueuedData()
{
    SocketLifeGuard guard(lifeGuards);
    while (!sendQueue.empty() && state != SST_CLOSED) {
        Chunk* c = sendQueue.front();
        ssize_t n = send(fd, c->data + c->offset, c->remaining, MSG_NOSIGNAL);
        int err = errno;
        SocketActivity(false, true);
        if (n < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
            shutdownReason = err == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
            TLOG("TCPSocket(%08x,%08x)::SendQueuedData send() failed (%u : %s)", ME, err, strerror(err));
            return false;
        }
        TLOG("TCPSocket(%08x,%08x)::SendQueuedData() queued data sent (%i of %i bytes)", ME, (int)n,
             (int)c->remaining);
        if ((uint32_t)n < c->remaining) {
            c->offset += (uint32_t)n;
            c->remaining -= (uint32_t)n;
            return true;
        }
        sendQueue.pop_front();
        free(c->data);
        delete c;
        if (pendingSendResults) {
            // An earlier send's result is still posted; this one follows it.
            Post(EXEC_SEND_DONE);
            continue;
        }
        TLOG("TCPSocket(%08x,%08x)::SocketSendResult", ME);
        user->SocketSendResult(this);
        if (!guard.Alive()) return true;
    }
    return true;
}

// ---------------------------------------------------------------- receive

void TCPSocket::Recv(void* buffer, size_t length, bool recvPartial)
{
    TLOG("TCPSocket(%08x,%08x)::Recv len:%i recvPartial:%i", ME, (int)length, recvPartial);
    ASSERT(!server, "TCPSocket::Recv called for socket that is initialized as server");
    ASSERT(!recvBuffer, "TCPSocket::Recv called with an already set receive buffer");
    ASSERT(buffer, "TCPSocket::Recv called with NULL pointer to buffer ");
    recvBuffer = (uint8_t*)buffer;
    recvLength = length;
    recvReceived = 0;
    this->recvPartial = recvPartial;
    if (shutdownRequested || state == SST_CLOSED) return;
    if (length == 0) {
        Post(EXEC_ZERO_RECV);
        return;
    }
    uint8_t byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) {
        Post(EXEC_DATA_AVAILABLE);
        return;
    }
    if (!error && !hangup) {
        // Wait for the readable notification; a one-shot descriptor must be
        // armed for it.
        SocketActivity(false, false);
        return;
    }
    state = SST_SHUTDOWN;
    Post(EXEC_CLOSE);
}

bool TCPSocket::ReceiveData()
{
    if (!recvBuffer) {
        // Unread data stays in the system until the user lends a buffer.
        uint8_t byte;
        ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            shutdownReason = SOCKET_CLOSED_BY_PEER;
            return false;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            TLOG("TCPSocket(%08x,%08x)::ReceiveData recv() failed (%u : %s)", ME, errno, strerror(errno));
            shutdownReason = errno == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
            return false;
        }
        return true;
    }
    ssize_t n = recv(fd, recvBuffer + recvReceived, recvLength - recvReceived, MSG_DONTWAIT);
    int err = errno;
    SocketActivity(true, false);
    if (n == 0) {
        shutdownReason = SOCKET_CLOSED_BY_PEER;
        return false;
    }
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
        TLOG("TCPSocket(%08x,%08x)::ReceiveData recv() failed (%u : %s)", ME, err, strerror(err));
        shutdownReason = err == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
        return false;
    }
    recvReceived += (size_t)n;
    if (recvReceived == recvLength || recvPartial) {
        uint8_t* buffer = recvBuffer;
        size_t length = recvReceived;
        recvBuffer = nullptr;
        TLOG("TCPSocket(%08x,%08x)::SocketRecvResult len:%i", ME, (int)length);
        socket_hexdump(log, LOG_TCP, buffer, length);
        user->SocketRecvResult(this, buffer, length);
        return true;
    }
    if (error) {
        shutdownReason = SOCKET_LOST;
        return false;
    }
    if (hangup) {
        shutdownReason = SOCKET_CLOSED_BY_PEER;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- loop callbacks

void TCPSocket::IoContextNotify(bool readable, bool writable)
{
    TLOG("TCPSocket(%08x,%08x)::IoContextNotify getsockopt() isError:%u isHangup:%u", ME, error, hangup);
    SocketLifeGuard guard(lifeGuards);
    int pendingError = 0;
    bool errorRead = false;
    if (error) {
        socklen_t len = sizeof(pendingError);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &len) != 0) {
            TLOG("TCPSocket(%08x,%08x)::IoContextNotify getsockopt() failed (%u : %s)", ME, errno, strerror(errno));
            pendingError = 0;
        }
        else {
            errorRead = true;
            TLOG("TCPSocket(%08x,%08x)::IoContextNotify socket error (%u : %s)", ME, pendingError,
                 strerror(pendingError));
        }
    }

    // A refused or failed connect may come as an error or hang-up alone.
    if (writable || (state == SST_CONNECTING && (error || hangup))) {
        if (state == SST_CONNECTING) {
            if (!errorRead) {
                socklen_t len = sizeof(pendingError);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &len) != 0) {
                    TLOG("TCPSocket(%08x,%08x)::IoContextNotify getsockopt() failed (%u : %s)", ME, errno,
                         strerror(errno));
                    DoShutdown();
                    return;
                }
            }
            if (pendingError) {
                TLOG("TCPSocket(%08x,%08x)::IoContextNotify socket connection failed (%u : %s)", ME, pendingError,
                     strerror(pendingError));
                shutdownReason = SOCKET_CONNECT_FAILED;
                DoShutdown();
                return;
            }
            char text[ADDRESS_TEXT_SIZE] = "";
            uint16_t port = 0;
            LocalAddressText(text, sizeof(text), &port);
            state = SST_CONNECTED;
            TLOG("TCPSocket(%08x,%08x)::SocketConnectComplete localAddr:%s localPort:%i", ME, text, port);
            user->SocketConnectComplete(this);
            if (!guard.Alive() || state == SST_CLOSED) return;
        }
        if (!sendQueue.empty()) {
            bool ok = SendQueuedData();
            if (!guard.Alive() || state == SST_CLOSED) return;
            if (!ok) {
                DoShutdown();
                return;
            }
        }
        else if (shutdownRequested && pendingPosts == 0 && state != SST_CLOSED) {
            DoShutdown();
            return;
        }
    }

    if (readable && state != SST_CLOSED) {
        bool ok = server ? DoAccept() : ReceiveData();
        if (!guard.Alive() || state == SST_CLOSED) return;
        if (!ok) {
            DoShutdown();
            return;
        }
    }

    uint32_t reason;
    if (error && pendingError != ECONNABORTED)
        // A reset is the peer closing, as on send.
        reason = pendingError == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
    else if (hangup)
        reason = error ? SOCKET_LOST : SOCKET_CLOSED_BY_PEER;
    else
        return;
    if (state == SST_CLOSED) return;
    shutdownReason = reason;
    if (!shutdownRequested && !server) {
        // Unread data is delivered first; the close follows with a later
        // notification.
        uint8_t byte;
        if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) return;
    }
    DoShutdown();
}

void TCPSocket::IoExec(void* execContext)
{
    uintptr_t code = (uintptr_t)execContext;
    pendingPosts--;
    SocketLifeGuard guard(lifeGuards);
    switch (code) {
    case EXEC_SEND_DONE:
        pendingSendResults--;
        TLOG("TCPSocket(%08x,%08x)::SocketSendResult", ME);
        user->SocketSendResult(this);
        break;
    case EXEC_DATA_AVAILABLE:
        if (state != SST_CLOSED) {
            bool ok = ReceiveData();
            if (!guard.Alive()) return;
            if (!ok) {
                DoShutdown();
                return;
            }
        }
        break;
    case EXEC_BIND_DONE: {
        // Keep the address the system chose: a re-bind needs the same port.
        socklen_t length = sizeof(localAddr);
        if (fd >= 0) getsockname(fd, (sockaddr*)&localAddr, &length);
        char text[ADDRESS_TEXT_SIZE] = "";
        uint16_t port = 0;
        LocalAddressText(text, sizeof(text), &port);
        if (state == SST_BIND_DONE) state = SST_BOUND;
        TLOG("TCPSocket(%08x,%08x)::SocketBindResult localAddr:%s localPort:%i", ME, text, port);
        user->SocketBindResult(this, text, port);
        break;
    }
    case EXEC_CLOSE:
        break;
    case EXEC_ACCEPT_NEXT: {
        bool ok = DoAccept();
        if (!guard.Alive()) return;
        if (!ok) {
            DoShutdown();
            return;
        }
        break;
    }
    case EXEC_ZERO_RECV: {
        uint8_t* buffer = recvBuffer;
        recvBuffer = nullptr;
        TLOG("TCPSocket(%08x,%08x)::SocketRecvResult len:%i", ME, 0);
        user->SocketRecvResult(this, buffer, 0);
        if (!guard.Alive()) return;
        if (shutdownRequested && pendingPosts == 0 && state != SST_CLOSED && sendQueue.empty()) DoShutdown();
        return;
    }
    }
    if (!guard.Alive()) return;
    if ((shutdownRequested || state == SST_SHUTDOWN) && pendingPosts == 0 && state != SST_CLOSED &&
        (state == SST_SHUTDOWN || shutdownReason != SOCKET_SHUTDOWN_NORMAL || sendQueue.empty()))
        DoShutdown();
}

// ---------------------------------------------------------------- shutdown

void TCPSocket::Shutdown()
{
    TLOG("TCPSocket::Shutdown(%08x,%08x)", ME);
    shutdownRequested = true;
    if (state == SST_CLOSED || pendingPosts) return;
    Post(EXEC_CLOSE);
}

void TCPSocket::DoShutdown()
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
        iomux->FDClose(this);
    }
    fd = -1;
    if (acceptedFd >= 0) {
        close(acceptedFd);
        acceptedFd = -1;
    }
    if (recvBuffer) {
        uint8_t* buffer = recvBuffer;
        recvBuffer = nullptr;
        TLOG("TCPSocket(%08x,%08x)::SocketRecvCanceled", ME);
        user->SocketRecvCanceled(this, buffer);
    }
    server = false;
    shutdownRequested = false;
    uint32_t reason = shutdownReason;
    shutdownReason = SOCKET_SHUTDOWN_NORMAL;
    TLOG("TCPSocket(%08x,%08x)::SocketShutdown reason:%i", ME, reason);
    user->SocketShutdown(this, reason);
}

// ---------------------------------------------------------------- addresses, QoS, user

bool TCPSocket::LocalAddressText(char* text, size_t size, uint16_t* port)
{
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    *port = 0;
    if (fd < 0 || getsockname(fd, (sockaddr*)&local, &length) != 0) return false;
    if (local.ss_family == AF_INET6) {
        if (!inet_ntop(AF_INET6, &((sockaddr_in6*)&local)->sin6_addr, text, (socklen_t)size)) return false;
        *port = ntohs(((sockaddr_in6*)&local)->sin6_port);
        return true;
    }
    if (local.ss_family == AF_INET) {
        if (!inet_ntop(AF_INET, &((sockaddr_in*)&local)->sin_addr, text, (socklen_t)size)) return false;
        *port = ntohs(((sockaddr_in*)&local)->sin_port);
        return true;
    }
    return false;
}

void TCPSocket::GetLocalAddress(char* buffer, size_t size, uint16_t* port)
{
    TLOG("TCPSocket(%08x,%08x)::GetLocalAddress useIPv6=%d size=%d", ME, useIPv6, (int)size);
    char text[ADDRESS_TEXT_SIZE];
    uint16_t p = 0;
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
    if (qosClass != QOS_VOICE && qosClass != QOS_VIDEO) return;
    trafficClass = socket_qos_traffic_class(qosClass);
    if (fd >= 0) ApplyTrafficClass(trafficClass);
}

void TCPSocket::SetUser(USocket* newUser, bool* acceptedOut, char** remoteAddressOut, char** serverNameOut)
{
    user = newUser;
    if (acceptedOut) *acceptedOut = accepted;
    if (remoteAddressOut) *remoteAddressOut = peerText;
    if (serverNameOut) *serverNameOut = serverName;
}
