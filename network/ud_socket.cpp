#include "network/ud_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "network/socket_internal.h"

namespace {

constexpr int LISTEN_BACKLOG = 128;
// Only the owner may connect: the socket carries the plugins' requests.
constexpr mode_t SOCKET_FILE_MODE = 0600;

const char* Text(const char* s)
{
    return s ? s : "(null)";
}

}  // namespace

#define DLOG(...) SOCKET_LOG(log, LOG_UNIX, __VA_ARGS__)
#define ME socket_ptr(this), socket_ptr(user)

// ---------------------------------------------------------------- provider

ISocketContext* UDSocketProvider::CreateSocketContext(IInstanceLog*)
{
    return new UDSocketContext();
}

ISocket* UDSocketProvider::CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool, ISocketContext*)
{
    return CreateSocketInstance(iomux, user, log);
}

// ---------------------------------------------------------------- socket

UDSocket::UDSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, UDSocketProvider* provider)
    : iomux(iomux), log(log), provider(provider), user(user), state(SST_CLOSED), recvBuffer(nullptr), recvLength(0),
      recvReceived(0), recvPartial(false), pendingPosts(0), pendingSendResults(0), shutdownRequested(false),
      shutdownReason(SOCKET_SHUTDOWN_NORMAL), server(false), acceptedFd(-1)
{
}

UDSocket::~UDSocket()
{
    ASSERT(state == SST_CLOSED, "UDSocket::~UDSocket deleted without waiting for SocketShutdown");
    for (Chunk* c : sendQueue) {
        free(c->data);
        delete c;
    }
    if (acceptedFd >= 0) close(acceptedFd);
}

void UDSocket::Post(uintptr_t code)
{
    pendingPosts++;
    if (code == EXEC_SEND_DONE) pendingSendResults++;
    iomux->SetExec(this, (void*)code);
}

void UDSocket::OpenSocket()
{
    ASSERT(state == SST_CLOSED, "UDSocket::OpenSocket Socket already opened");
    DLOG("UDSocket(%08x,%08x)::OpenSocket", ME);
    // Data queued for an earlier connection is not for the next one.
    for (Chunk* c : sendQueue) {
        free(c->data);
        delete c;
    }
    sendQueue.clear();
    pendingSendResults = 0;
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) {
        DLOG("UDSocket(%08x,%08x)::OpenSocket socket() failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_OPEN_FAILED;
        Shutdown();
        return;
    }
    fd = s;
    error = false;
    hangup = false;
    state = SST_OPENED;
    fcntl(s, F_SETFD, FD_CLOEXEC);
    int on = 1;
    ioctl(s, FIONBIO, &on);
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) {
        DLOG("UDSocket(%08x,%08x)::OpenSocket fcntl(F_GETFL) failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_OPEN_FAILED;
        Shutdown();
        return;
    }
    if (fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
        DLOG("UDSocket(%08x,%08x)::OpenSocket fcntl(F_SETFL) failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_OPEN_FAILED;
        Shutdown();
        return;
    }
    // SIGPIPE: every send() passes MSG_NOSIGNAL.
}

bool UDSocket::MakeAddress(const char* path, const char* function, sockaddr_un* addr)
{
    size_t length = strlen(path);
    if (length > SOCKET_MAX_UNIX_PATH) {
        DLOG("UDSocket(%08x,%08x)::%s given address too long (length = %u, but max = %u)", ME, function,
             (unsigned)length, (unsigned)SOCKET_MAX_UNIX_PATH);
        shutdownReason = SOCKET_ADDRESS_INVALID;
        return false;
    }
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path, length);
    return true;
}

// ---------------------------------------------------------------- connect

void UDSocket::Connect(const char* path, const char* serverName)
{
    DLOG("UDSocket(%08x,%08x)::Connect address:%s serverName:%s", ME, Text(path), Text(serverName));
    if (state == SST_CLOSED && !shutdownRequested) OpenSocket();
    if (shutdownRequested) {
        if (pendingPosts) return;
        state = SST_SHUTDOWN;
        Shutdown();
        return;
    }
    ASSERT(state == SST_OPENED, "UDSocket::Connect called, but socketState != SST_OPENED");
    ASSERT(path && *path, "UDSocket::Connect called with empty address");
    sockaddr_un addr;
    if (!MakeAddress(path, "Connect", &addr)) {
        Shutdown();
        return;
    }
    if (connect(fd, (sockaddr*)&addr, sizeof(addr)) != 0 && errno != EINPROGRESS) {
        if (errno == ECONNREFUSED) {
            shutdownReason = SOCKET_CONNECTION_REFUSED;
        }
        else {
            DLOG("UDSocket(%08x,%08x)::Connect connect() failed(%u : %s)", ME, errno, strerror(errno));
            shutdownReason = SOCKET_CONNECT_FAILED;
        }
        Shutdown();
        return;
    }
    iomux->FDAdd(fd, this, true);
    SocketActivity(false, false);
    state = SST_CONNECTING;
}

// ---------------------------------------------------------------- bind, listen, accept

void UDSocket::Bind(const char* path, uint16_t port)
{
    DLOG("UDSocket(%08x,%08x)::Bind localAddr:%s localPort:%i", ME, Text(path), port);
    if (state == SST_CLOSED && !shutdownRequested) OpenSocket();
    if (shutdownRequested) {
        if (pendingPosts) return;
        state = SST_SHUTDOWN;
        Shutdown();
        return;
    }
    ASSERT(state == SST_OPENED, "UDSocket::Bind called but socketState != SST_OPENED");
    ASSERT(path && *path, "UDSocket::Bind called with empty address");
    sockaddr_un addr;
    if (!MakeAddress(path, "Bind", &addr)) {
        Shutdown();
        return;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        // Only a socket left over by an earlier run is replaced; any other
        // file there is not ours to delete.
        if (!S_ISSOCK(st.st_mode)) {
            DLOG("UDSocket(%08x,%08x)::Bind ERROR: %s exists and is not a socket", ME, path);
            shutdownReason = SOCKET_BIND_FAILED;
            Shutdown();
            return;
        }
        DLOG("UDSocket(%08x,%08x)::Bind WARNING: unix domain socket %s already exists", ME, path);
        if (unlink(path) != 0) {
            DLOG("UDSocket(%08x,%08x)::Bind ERROR: unlink() failed (%u : %s)", ME, errno, strerror(errno));
            shutdownReason = SOCKET_BIND_FAILED;
            Shutdown();
            return;
        }
    }
    if (bind(fd, (sockaddr*)&addr, sizeof(addr)) != 0) {
        DLOG("UDSocket(%08x,%08x)::Bind ERROR: bind() failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_BIND_FAILED;
        Shutdown();
        return;
    }
    // Set before Listen, so nobody can connect while the mode is wider.
    if (chmod(path, SOCKET_FILE_MODE) != 0) {
        DLOG("UDSocket(%08x, %08x)::Bind ERROR: chmod() failed(%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_BIND_FAILED;
        // The file is ours: it goes with the close.
        server = true;
        Shutdown();
        return;
    }
    server = true;
    state = SST_BIND_DONE;
    Post(EXEC_BIND_DONE);
}

void UDSocket::Listen()
{
    DLOG("UDSocket(%08x,%08x)::Listen", ME);
    if (shutdownRequested) return;
    ASSERT(state == SST_BIND_DONE || state == SST_BOUND, "UDSocket::Listen socketStatus need to be SST_BIND_DONE!");
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        DLOG("UDSocket(%08x,%08x)::Listen ERROR: listen() failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_LISTEN_FAILED;
        Shutdown();
        return;
    }
    iomux->FDAdd(fd, this, true);
    SocketActivity(false, false);
    state = SST_LISTENING;
}

bool UDSocket::DoAccept()
{
    if (state != SST_LISTENING || shutdownRequested) return true;
    int s = accept(fd, nullptr, nullptr);
    int err = errno;
    SocketActivity(true, false);
    if (s < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR) return true;
        DLOG("UDSocket(%08x,%08x)::DoAccept ERROR: accept() failed (%u : %s)", ME, err, strerror(err));
        shutdownReason = SOCKET_ACCEPT_FAILED;
        return false;
    }
    fcntl(s, F_SETFD, FD_CLOEXEC);
    acceptedFd = s;
    state = SST_NEED_ACCEPT;
    DLOG("UDSocket(%08x,%08x)::SocketListenResult remoteAddr:%s remotePort:%i", ME, "(null)", 0);
    user->SocketListenResult(this, nullptr, 0);
    Post(EXEC_ACCEPT_NEXT);
    return true;
}

void UDSocket::Accept(USocket* remoteUser)
{
    DLOG("UDSocket(%08x,%08x)::Accept remoteUser:%08x", ME, socket_ptr(remoteUser));
    ASSERT(server, "UDSocket::Accept called, but socket is not initialized as server");
    ASSERT(state == SST_NEED_ACCEPT, "UDSocket::Accept called, but socketStatus != SST_NEED_ACCEPT");
    state = SST_LISTENING;
    if (!remoteUser) {
        close(acceptedFd);
        acceptedFd = -1;
        return;
    }
    UDSocket* socket = static_cast<UDSocket*>(provider->CreateSocketInstance(iomux, remoteUser, log));
    socket->state = SST_CONNECTED;
    iomux->FDUnblock(acceptedFd);
    iomux->FDAdd(acceptedFd, socket, true);
    socket->SocketActivity(false, false);
    acceptedFd = -1;
    SOCKET_LOG(log, LOG_UNIX, "UDSocket(%08x,%08x)::SocketAcceptComplete", socket_ptr(socket),
               socket_ptr(remoteUser));
    remoteUser->SocketAcceptComplete(socket);
}

// ---------------------------------------------------------------- send

void UDSocket::Queue(const void* data, size_t length)
{
    Chunk* c = new Chunk;
    c->data = (uint8_t*)malloc(length ? length : 1);
    if (length) memcpy(c->data, data, length);
    c->remaining = (uint32_t)length;
    c->offset = 0;
    sendQueue.push_back(c);
}

void UDSocket::Send(const void* data, size_t length)
{
    DLOG("UDSocket(%08x,%08x)::Send len:%i", ME, (int)length);
    socket_hexdump(log, LOG_UNIX, data, length);
    if (shutdownRequested || state == SST_CLOSED) return;
    ASSERT(!server, "UDSocket::Send called for socket that is initialized as server");
    if (state == SST_CONNECTING || !sendQueue.empty()) {
        Queue(data, length);
        return;
    }
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    int err = errno;
    SocketActivity(false, true);
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            DLOG("**** UDSocket::Send(): send() returned EAGAIN - going to cache data to send it later");
            Queue(data, length);
            return;
        }
        shutdownReason = err == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
        DLOG("UDSocket(%08x,%08x)::Send ERROR: send() failed (%u : %s), fd = %u", ME, err, strerror(err), fd);
        Shutdown();
        return;
    }
    if ((size_t)n == length) {
        Post(EXEC_SEND_DONE);
        return;
    }
    DLOG("**** UDSocket::Send(): Could not send all data (sended: %u, needed to send: %u, diff: %u) - going to "
         "cache data to send it later",
         (unsigned)n, (unsigned)length, (unsigned)(length - (size_t)n));
    Queue((const uint8_t*)data + n, length - (size_t)n);
}

bool UDSocket::SendQueuedData()
{
    while (!sendQueue.empty()) {
        Chunk* c = sendQueue.front();
        ssize_t n = send(fd, c->data + c->offset, c->remaining, MSG_NOSIGNAL);
        int err = errno;
        SocketActivity(false, true);
        if (n < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
            shutdownReason = err == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
            DLOG("UDSocket(%08x,%08x)::SendQueuedData ERROR: send() failed (%u : %s)", ME, err, strerror(err));
            return false;
        }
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
        DLOG("UDSocket(%08x,%08x)::SocketSendResult", ME);
        user->SocketSendResult(this);
    }
    return true;
}

// ---------------------------------------------------------------- receive

void UDSocket::Recv(void* buffer, size_t length, bool recvPartial)
{
    DLOG("UDSocket(%08x,%08x)::Recv len:%i recvPartial:%i", ME, (int)length, recvPartial);
    ASSERT(!server, "UDSocket::Recv called for socket that is initialized as server");
    ASSERT(!recvBuffer, "ERROR: UDSocket::Recv called with an already set receive buffer");
    ASSERT(buffer, "ERROR: UDSocket::Recv called with NULL pointer to buffer ");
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
    if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
        Post(EXEC_DATA_AVAILABLE);
        return;
    }
    if (!error && !hangup) {
        SocketActivity(false, false);
        return;
    }
    state = SST_SHUTDOWN;
    Post(EXEC_CLOSE);
}

bool UDSocket::ReceiveData()
{
    if (!recvBuffer) {
        uint8_t byte;
        ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            shutdownReason = SOCKET_CLOSED_BY_PEER;
            return false;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            DLOG("UDSocket(%08x,%08x)::ReceiveData ERROR: recv() failed (%u : %s)", ME, errno, strerror(errno));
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
        DLOG("UDSocket(%08x,%08x)::ReceiveData ERROR: recv() failed (%u : %s)", ME, err, strerror(err));
        shutdownReason = err == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
        return false;
    }
    recvReceived += (size_t)n;
    if (recvReceived == recvLength || recvPartial) {
        uint8_t* buffer = recvBuffer;
        size_t length = recvReceived;
        recvBuffer = nullptr;
        DLOG("UDSocket(%08x,%08x)::SocketRecvResult len:%i", ME, (int)length);
        socket_hexdump(log, LOG_UNIX, buffer, length);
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

void UDSocket::IoContextNotify(bool readable, bool writable)
{
    DLOG("UDSocket(%08x,%08x)::IoContextNotify getsockopt() isError:%u isHangup:%u", ME, error, hangup);
    int pendingError = 0;
    bool errorRead = false;
    if (error) {
        socklen_t len = sizeof(pendingError);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &len) != 0) {
            DLOG("UDSocket(%08x,%08x)::IoContextNotify getsockopt() failed (%u : %s)", ME, errno, strerror(errno));
            pendingError = 0;
        }
        else {
            errorRead = true;
            DLOG("UDSocket(%08x,%08x)::IoContextNotify socket error (%u : %s)", ME, pendingError,
                 strerror(pendingError));
        }
    }

    if (writable || (state == SST_CONNECTING && (error || hangup))) {
        if (state == SST_CONNECTING) {
            if (!errorRead) {
                socklen_t len = sizeof(pendingError);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &len) != 0) {
                    DLOG("UDSocket(%08x,%08x)::IoContextNotify getsockopt() failed (%u : %s)", ME, errno,
                         strerror(errno));
                    DoShutdown();
                    return;
                }
            }
            if (pendingError) {
                DLOG("UDSocket(%08x,%08x)::IoContextNotify socket connection failed (%u : %s)", ME, pendingError,
                     strerror(pendingError));
                shutdownReason = SOCKET_CONNECT_FAILED;
                DoShutdown();
                return;
            }
            state = SST_CONNECTED;
            DLOG("UDSocket(%08x,%08x)::SocketConnectComplete", ME);
            user->SocketConnectComplete(this);
        }
        if (!sendQueue.empty()) {
            if (!SendQueuedData()) {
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
        if (!ok) {
            DoShutdown();
            return;
        }
    }

    uint32_t reason;
    if (error && pendingError != ECONNABORTED)
        reason = pendingError == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
    else if (hangup)
        reason = error ? SOCKET_LOST : SOCKET_CLOSED_BY_PEER;
    else
        return;
    if (state == SST_CLOSED) return;
    shutdownReason = reason;
    if (!shutdownRequested && !server) {
        uint8_t byte;
        if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) return;
    }
    DoShutdown();
}

void UDSocket::IoExec(void* execContext)
{
    uintptr_t code = (uintptr_t)execContext;
    pendingPosts--;
    switch (code) {
    case EXEC_SEND_DONE:
        pendingSendResults--;
        DLOG("UDSocket(%08x,%08x)::SocketSendResult", ME);
        user->SocketSendResult(this);
        break;
    case EXEC_DATA_AVAILABLE:
        if (state != SST_CLOSED && !ReceiveData()) {
            DoShutdown();
            return;
        }
        break;
    case EXEC_BIND_DONE: {
        sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        socklen_t length = sizeof(addr);
        if (fd >= 0) getsockname(fd, (sockaddr*)&addr, &length);
        addr.sun_path[sizeof(addr.sun_path) - 1] = 0;
        if (state == SST_BIND_DONE) state = SST_BOUND;
        DLOG("UDSocket(%08x,%08x)::SocketBindResult localAddr:%s localPort:%i", ME, addr.sun_path, 0);
        user->SocketBindResult(this, addr.sun_path, 0);
        break;
    }
    case EXEC_CLOSE:
        break;
    case EXEC_ACCEPT_NEXT:
        if (!DoAccept()) {
            DoShutdown();
            return;
        }
        break;
    case EXEC_ZERO_RECV: {
        uint8_t* buffer = recvBuffer;
        recvBuffer = nullptr;
        DLOG("UDSocket(%08x,%08x)::SocketRecvResult len:%i", ME, 0);
        user->SocketRecvResult(this, buffer, 0);
        break;
    }
    }
    if ((shutdownRequested || state == SST_SHUTDOWN) && pendingPosts == 0 && state != SST_CLOSED &&
        (sendQueue.empty() || shutdownReason != SOCKET_SHUTDOWN_NORMAL || state == SST_SHUTDOWN))
        DoShutdown();
}

// ---------------------------------------------------------------- shutdown

void UDSocket::Shutdown()
{
    DLOG("UDSocket(%08x,%08x)::Shutdown", ME);
    shutdownRequested = true;
    if (state == SST_CLOSED || pendingPosts) return;
    Post(EXEC_CLOSE);
}

void UDSocket::DoShutdown()
{
    // Closed already (and reported).
    if (state == SST_CLOSED) return;
    if (pendingPosts) {
        state = SST_SHUTDOWN;
        return;
    }
    state = SST_CLOSED;
    if (server && fd >= 0) {
        sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        socklen_t length = sizeof(addr);
        bool named = getsockname(fd, (sockaddr*)&addr, &length) == 0 && addr.sun_family == AF_UNIX &&
                     addr.sun_path[0] != 0;
        addr.sun_path[sizeof(addr.sun_path) - 1] = 0;
        shutdown(fd, SHUT_RDWR);
        iomux->FDClose(this);
        if (named && unlink(addr.sun_path) != 0)
            DLOG("UDSocket(%08x,%08x)::DoShutdown ERROR: unlink(\"%s\") failed %u : %s)", ME, addr.sun_path, errno,
                 strerror(errno));
    }
    else if (fd >= 0) {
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
        DLOG("UDSocket(%08x,%08x)::SocketRecvCanceled", ME);
        user->SocketRecvCanceled(this, buffer);
    }
    server = false;
    shutdownRequested = false;
    uint32_t reason = shutdownReason;
    shutdownReason = SOCKET_SHUTDOWN_NORMAL;
    DLOG("UDSocket(%08x,%08x)::SocketShutdown reason:%i", ME, reason);
    user->SocketShutdown(this, reason);
}

void UDSocket::SetUser(USocket* newUser, bool*, char**, char**)
{
    user = newUser;
}
