#include "network/stream_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "network/socket_internal.h"

namespace {

constexpr int LISTEN_BACKLOG = 128;
// Room for an address text and a port.
constexpr size_t PEER_TEXT_SIZE = 64;
// Queued chunks handed to one sendmsg().
constexpr int SEND_VECTOR = 64;

bool Transient(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// One descriptor held in reserve for the process: when accept() fails for
// want of descriptors, it is given up for a moment so that the waiting
// connection can be taken and closed at once. Left in the backlog, it would
// keep the listener readable and the loop spinning, and the client waiting.
int spareDescriptor = -1;

void HoldSpareDescriptor()
{
    if (spareDescriptor < 0) spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Takes the connection waiting on the listener and closes it; true when one was taken.
bool DropWaitingConnection(int listener)
{
    if (spareDescriptor < 0) return false;
    close(spareDescriptor);
    spareDescriptor = -1;
    int s = accept(listener, nullptr, nullptr);
    if (s >= 0) close(s);
    HoldSpareDescriptor();
    return s >= 0;
}

}  // namespace

#define SLOG(...) SOCKET_LOG(log, texts->logFlag, __VA_ARGS__)
#define ME socket_ptr(this), socket_ptr(user)

StreamSocket::StreamSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, ISocketProvider* provider,
                           const StreamSocketTexts* texts)
    : iomux(iomux), log(log), provider(provider), user(user), state(SST_CLOSED), lingerTimer(iomux, this),
      recvBuffer(nullptr), recvLength(0),
      recvReceived(0), recvPartial(false), pendingPosts(0), pendingSendResults(0), shutdownRequested(false),
      shutdownReason(SOCKET_SHUTDOWN_NORMAL), server(false), acceptedFd(-1), peerFinished(false), drained(false),
      gatherSends(false), texts(texts), lifeGuards(nullptr)
{
}

StreamSocket::~StreamSocket()
{
    ASSERT(state == SST_CLOSED, texts->assertDeleted);
    SocketLifeGuard::SocketDeleted(lifeGuards);
    DropQueue();
    if (acceptedFd >= 0) close(acceptedFd);
}

void StreamSocket::Post(uintptr_t code)
{
    pendingPosts++;
    if (code == EXEC_SEND_DONE) pendingSendResults++;
    iomux->SetExec(this, (void*)code);
}

void StreamSocket::DropQueue()
{
    for (Chunk* c : sendQueue) {
        free(c);
    }
    // The deque keeps its blocks until swapped away.
    std::deque<Chunk*>().swap(sendQueue);
    queuedBytes = 0;
    lingerTimer.Cancel();
}

bool StreamSocket::QueueAllows(size_t length)
{
    // One send into an empty queue is the caller's own buffer and always
    // taken; a peer that leaves more than the bound unread is not reading.
    if (sendQueue.empty() || queuedBytes + length <= SEND_QUEUE_LIMIT) return true;
    SLOG("%s(%08x,%08x)::Send peer does not read, %u bytes queued", texts->kind, ME, (unsigned)queuedBytes);
    DropQueue();
    shutdownReason = SOCKET_LOST;
    Shutdown();
    return false;
}

bool StreamSocket::ConfigureDescriptor(int s)
{
    fd = s;
    // The loop's flags and what was read belong to the previous descriptor.
    error = false;
    hangup = false;
    peerFinished = false;
    drained = false;
    state = SST_OPENED;
    if (socket_prepare_descriptor(s, log, texts->logFlag, texts->kind, this, user)) return true;
    shutdownReason = SOCKET_OPEN_FAILED;
    Shutdown();
    return false;
}

bool StreamSocket::ReadyToStart()
{
    if (state == SST_CLOSED && !shutdownRequested) Reopen();
    if (!shutdownRequested) return true;
    if (pendingPosts) return false;
    state = SST_SHUTDOWN;
    Shutdown();
    return false;
}

void StreamSocket::Registered(uint32_t newState)
{
    iomux->FDAdd(fd, this, true);
    SocketActivity(false, false);
    state = newState;
}

void StreamSocket::SocketActivity(bool read, bool write)
{
    iomux->FDSetEvents(this, (read || recvBuffer) ? POLLIN : 0, write);
}

// ---------------------------------------------------------------- listen, accept

void StreamSocket::Listen()
{
    SLOG("%s(%08x,%08x)::Listen", texts->kind, ME);
    if (shutdownRequested) return;
    ASSERT(state == SST_BIND_DONE || state == SST_BOUND, texts->assertListenState);
    HoldSpareDescriptor();
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        int err = errno;
        SLOG(texts->listenFailed, ME, err, strerror(err));
        // Another socket bound to the port (with SO_REUSEADDR) listens on it
        // already: for the user, the port is taken as for a failed bind.
        shutdownReason = err == EADDRINUSE ? SOCKET_ADDRESS_IN_USE : SOCKET_LISTEN_FAILED;
        Shutdown();
        return;
    }
    Registered(SST_LISTENING);
}

const char* StreamSocket::AcceptedPeer(const sockaddr_storage&, char*, size_t, uint16_t* port)
{
    *port = 0;
    return nullptr;
}

void StreamSocket::InitAccepted(StreamSocket*) {}

void StreamSocket::LogAcceptComplete(StreamSocket* socket, USocket* remoteUser, int)
{
    SOCKET_LOG(log, texts->logFlag, "%s(%08x,%08x)::SocketAcceptComplete", texts->kind, socket_ptr(socket),
               socket_ptr(remoteUser));
}

bool StreamSocket::DoAccept()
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
        if (Transient(err) || err == ECONNABORTED) return true;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // Out of descriptors or memory for now: the listener stays, the
            // connection is refused by closing it.
            if (!descriptorsExhausted) SLOG(texts->acceptFailed, ME, err, strerror(err));
            descriptorsExhausted = true;
            DropWaitingConnection(fd);
            return true;
        }
        SLOG(texts->acceptFailed, ME, err, strerror(err));
        shutdownReason = SOCKET_ACCEPT_FAILED;
        return false;
    }
    descriptorsExhausted = false;
    fcntl(s, F_SETFD, FD_CLOEXEC);
    acceptedFd = s;
    state = SST_NEED_ACCEPT;
    char text[PEER_TEXT_SIZE] = "";
    uint16_t port = 0;
    const char* address = AcceptedPeer(peer, text, sizeof(text), &port);
    SLOG("%s(%08x,%08x)::SocketListenResult remoteAddr:%s remotePort:%i", texts->kind, ME,
         address ? address : "(null)", port);
    user->SocketListenResult(this, address, port);
    // Accept takes the next one from the backlog, whenever the user calls it.
    return true;
}

void StreamSocket::Accept(USocket* remoteUser)
{
    SLOG("%s(%08x,%08x)::Accept remoteUser:%08x", texts->kind, ME, socket_ptr(remoteUser));
    ASSERT(server, texts->assertAcceptServer);
    ASSERT(state == SST_NEED_ACCEPT, texts->assertAcceptState);
    state = SST_LISTENING;
    int s = acceptedFd;
    acceptedFd = -1;
    Post(EXEC_ACCEPT_NEXT);
    if (!remoteUser) {
        close(s);
        return;
    }
    StreamSocket* socket = static_cast<StreamSocket*>(provider->CreateSocketInstance(iomux, remoteUser, log));
    socket->state = SST_CONNECTED;
    InitAccepted(socket);
    iomux->FDUnblock(s);
    iomux->FDAdd(s, socket, true);
    if (!socket->registered) {
        // The poll set is full: a connection nobody watches would never be
        // closed. It ends at once; the user learns it as a failed accept.
        socket->shutdownReason = SOCKET_OPEN_FAILED;
        socket->Shutdown();
        return;
    }
    socket->SocketActivity(false, false);
    LogAcceptComplete(socket, remoteUser, s);
    remoteUser->SocketAcceptComplete(socket);
}

// ---------------------------------------------------------------- send

void StreamSocket::Queue(const void* data, size_t length)
{
    // The chunk and its copy of the bytes are one allocation.
    Chunk* c = (Chunk*)malloc(sizeof(Chunk) + length);
    ASSERT(c, "StreamSocket::Queue out of memory");
    c->data = (uint8_t*)(c + 1);
    if (length) memcpy(c->data, data, length);
    c->remaining = (uint32_t)length;
    c->offset = 0;
    sendQueue.push_back(c);
    queuedBytes += length;
}

void StreamSocket::Send(const void* data, size_t length)
{
    SLOG("%s(%08x,%08x)::Send len:%i", texts->kind, ME, (int)length);
    socket_hexdump(log, texts->logFlag, data, length, &logSent);
    if (shutdownRequested || state == SST_CLOSED) return;
    ASSERT(!server, texts->assertSendServer);
    // Behind queued data, or before the connection exists: in order, later.
    if (state == SST_CONNECTING || !sendQueue.empty()) {
        if (QueueAllows(length)) Queue(data, length);
        return;
    }
    if (gatherSends) {
        Queue(data, length);
        Post(EXEC_FLUSH);
        return;
    }
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    int err = errno;
    if (n < 0 && !Transient(err)) {
        SocketActivity(false, false);
        shutdownReason = err == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
        SLOG(texts->sendFailed, ME, err, strerror(err), fd);
        Shutdown();
        return;
    }
    if ((size_t)n == length) {
        SocketActivity(false, false);
        Post(EXEC_SEND_DONE);
        return;
    }
    if (n < 0) {
        n = 0;
        if (texts->sendLinesNamed)
            SLOG(texts->sendAgain, ME);
        else
            SLOG("%s", texts->sendAgain);
    }
    else if (texts->sendLinesNamed) {
        SLOG(texts->sendPartial, ME, (unsigned)n, (unsigned)length, (unsigned)(length - (size_t)n));
    }
    else {
        SLOG(texts->sendPartial, (unsigned)n, (unsigned)length, (unsigned)(length - (size_t)n));
    }
    Queue((const uint8_t*)data + n, length - (size_t)n);
    SocketActivity(false, true);
}

bool StreamSocket::SendQueuedData()
{
    SocketLifeGuard guard(lifeGuards);
    while (!sendQueue.empty() && state != SST_CLOSED) {
        iovec vector[SEND_VECTOR];
        int count = 0;
        size_t offered = 0;
        for (auto it = sendQueue.begin(); it != sendQueue.end() && count < SEND_VECTOR; ++it, ++count) {
            vector[count].iov_base = (*it)->data + (*it)->offset;
            vector[count].iov_len = (*it)->remaining;
            offered += (*it)->remaining;
        }
        msghdr message;
        memset(&message, 0, sizeof(message));
        message.msg_iov = vector;
        message.msg_iovlen = (size_t)count;
        ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        int err = errno;
        if (n < 0) {
            if (Transient(err)) {
                SocketActivity(false, true);
                return true;
            }
            SocketActivity(false, false);
            shutdownReason = err == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
            SLOG(texts->queuedSendFailed, ME, err, strerror(err));
            return false;
        }
        if (texts->queuedSent) SLOG(texts->queuedSent, ME, (int)n, (int)offered);
        queuedBytes -= (size_t)n;
        // The peer takes data: a close waiting for the queue waits on.
        if (n > 0 && lingerTimer.IsRunning()) lingerTimer.Start(CLOSE_LINGER_MS);
        // Chunks written whole leave the queue; each is one send's result.
        size_t left = (size_t)n;
        int finished = 0;
        while (!sendQueue.empty() && left >= sendQueue.front()->remaining) {
            Chunk* c = sendQueue.front();
            left -= c->remaining;
            sendQueue.pop_front();
            free(c);
            finished++;
        }
        if (left) {
            Chunk* c = sendQueue.front();
            c->offset += (uint32_t)left;
            c->remaining -= (uint32_t)left;
        }
        bool written = (size_t)n == offered;
        SocketActivity(false, !written);
        for (; finished > 0; finished--) {
            if (pendingSendResults) {
                // An earlier send's result is still posted; this one follows it.
                Post(EXEC_SEND_DONE);
                continue;
            }
            SLOG("%s(%08x,%08x)::SocketSendResult", texts->kind, ME);
            user->SocketSendResult(this);
            if (!guard.Alive()) return true;
        }
        // The system took less than offered: the rest waits for writability.
        if (!written) return true;
    }
    return true;
}

// ---------------------------------------------------------------- receive

bool StreamSocket::BufferSatisfied() const
{
    return recvReceived == recvLength || (recvPartial && recvReceived > 0);
}

void StreamSocket::DeliverBuffer()
{
    uint8_t* buffer = recvBuffer;
    size_t length = recvReceived;
    recvBuffer = nullptr;
    SLOG("%s(%08x,%08x)::SocketRecvResult len:%i", texts->kind, ME, (int)length);
    socket_hexdump(log, texts->logFlag, buffer, length, &logReceived);
    user->SocketRecvResult(this, buffer, length);
}

void StreamSocket::PeerEnded()
{
    peerFinished = true;
    shutdownReason = SOCKET_CLOSED_BY_PEER;
    shutdownRequested = true;
    // A peer that is gone altogether takes nothing more: no waiting for the
    // queue then.
    if (hangup || error) state = SST_SHUTDOWN;
    if (state != SST_CLOSED && !pendingPosts) Post(EXEC_CLOSE);
}

void StreamSocket::Recv(void* buffer, size_t length, bool recvPartial)
{
    SLOG("%s(%08x,%08x)::Recv len:%i recvPartial:%i", texts->kind, ME, (int)length, recvPartial);
    ASSERT(!server, texts->assertRecvServer);
    ASSERT(!recvBuffer, texts->assertRecvBuffer);
    ASSERT(buffer, texts->assertRecvNull);
    recvBuffer = (uint8_t*)buffer;
    recvLength = length;
    recvReceived = 0;
    this->recvPartial = recvPartial;
    if (shutdownRequested || state == SST_CLOSED) return;
    if (length == 0) {
        Post(EXEC_ZERO_RECV);
        return;
    }
    if (peerFinished) {
        PeerEnded();
        return;
    }
    // Data the last read left in the system (or that came since) is read
    // from the loop at once; after a read that emptied the system's buffer
    // the readable notification is awaited instead of trying first.
    if (state == SST_CONNECTED && (!drained || error || hangup)) {
        Post(EXEC_DATA_AVAILABLE);
        return;
    }
    // Wait for the readable notification.
    SocketActivity(false, false);
}

bool StreamSocket::ReceiveData()
{
    if (!recvBuffer) {
        // Whatever came (data or the peer's end) waits in the system until
        // the user lends a buffer; that also holds the peer back.
        drained = false;
        return true;
    }
    if (peerFinished) {
        PeerEnded();
        return true;
    }
    size_t asked = recvLength - recvReceived;
    ssize_t n = recv(fd, recvBuffer + recvReceived, asked, MSG_DONTWAIT);
    int err = errno;
    SocketActivity(true, false);
    if (n == 0) {
        PeerEnded();
        return true;
    }
    if (n < 0) {
        if (!Transient(err)) {
            SLOG(texts->recvFailed, ME, err, strerror(err));
            shutdownReason = err == ECONNRESET ? SOCKET_CLOSED_BY_PEER : SOCKET_LOST;
            return false;
        }
        n = 0;
    }
    recvReceived += (size_t)n;
    drained = (size_t)n < asked;
    if (BufferSatisfied()) {
        DeliverBuffer();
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

void StreamSocket::IoContextNotify(bool readable, bool writable)
{
    SLOG("%s(%08x,%08x)::IoContextNotify getsockopt() isError:%u isHangup:%u", texts->kind, ME, error, hangup);
    SocketLifeGuard guard(lifeGuards);
    int pendingError = 0;
    bool errorRead = false;
    if (error) {
        socklen_t len = sizeof(pendingError);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &len) != 0) {
            SLOG("%s(%08x,%08x)::IoContextNotify getsockopt() failed (%u : %s)", texts->kind, ME, errno,
                 strerror(errno));
            pendingError = 0;
        }
        else {
            errorRead = true;
            SLOG("%s(%08x,%08x)::IoContextNotify socket error (%u : %s)", texts->kind, ME, pendingError,
                 strerror(pendingError));
        }
    }

    // A refused or failed connect may come as an error or hang-up alone.
    if (writable || (state == SST_CONNECTING && (error || hangup))) {
        if (state == SST_CONNECTING) {
            if (!errorRead) {
                socklen_t len = sizeof(pendingError);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &len) != 0) {
                    SLOG("%s(%08x,%08x)::IoContextNotify getsockopt() failed (%u : %s)", texts->kind, ME, errno,
                         strerror(errno));
                    DoShutdown();
                    return;
                }
            }
            if (pendingError) {
                SLOG("%s(%08x,%08x)::IoContextNotify socket connection failed (%u : %s)", texts->kind, ME,
                     pendingError, strerror(pendingError));
                shutdownReason = SOCKET_CONNECT_FAILED;
                DoShutdown();
                return;
            }
            if (!ConnectedPeerAllowed()) {
                DropQueue();
                shutdownReason = SOCKET_CONNECT_FAILED;
                DoShutdown();
                return;
            }
            state = SST_CONNECTED;
            LogConnectComplete();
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
        if (sendQueue.empty() && shutdownRequested && pendingPosts == 0) {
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
        // Unread data is delivered first; the close follows when the reads
        // reach the end.
        uint8_t byte;
        if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
            // The loop reports a hang-up or error on every pass, whatever the
            // armed events: while nobody reads, that would spin it. The
            // descriptor leaves the poll set; the next Recv reads straight
            // away (the flags say the end has come) and meets the end itself.
            if (!recvBuffer) iomux->FDRemove(this);
            return;
        }
    }
    DoShutdown();
}

void StreamSocket::IoExec(void* execContext)
{
    uintptr_t code = (uintptr_t)execContext;
    pendingPosts--;
    SocketLifeGuard guard(lifeGuards);
    switch (code) {
    case EXEC_SEND_DONE:
        pendingSendResults--;
        SLOG("%s(%08x,%08x)::SocketSendResult", texts->kind, ME);
        user->SocketSendResult(this);
        break;
    case EXEC_DATA_AVAILABLE:
        // Nothing more is read once the close is decided.
        if (state != SST_CLOSED && state != SST_SHUTDOWN) {
            bool ok = ReceiveData();
            if (!guard.Alive()) return;
            if (!ok) {
                DoShutdown();
                return;
            }
        }
        break;
    case EXEC_BIND_DONE:
        ReportBound();
        break;
    case EXEC_CLOSE:
        break;
    case EXEC_FLUSH:
        // Once a close is decided nothing more is written.
        if (state != SST_CLOSED && state != SST_SHUTDOWN && !sendQueue.empty()) {
            bool ok = SendQueuedData();
            if (!guard.Alive()) return;
            if (!ok) {
                DoShutdown();
                return;
            }
        }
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
        SLOG("%s(%08x,%08x)::SocketRecvResult len:%i", texts->kind, ME, 0);
        user->SocketRecvResult(this, buffer, 0);
        break;
    }
    }
    if (!guard.Alive()) return;
    // The close waits for the queue unless a failure decided it; the peer's
    // end is no failure: what was queued for it still goes out.
    if ((shutdownRequested || state == SST_SHUTDOWN) && pendingPosts == 0 && state != SST_CLOSED &&
        (state == SST_SHUTDOWN || sendQueue.empty() || (shutdownReason != SOCKET_SHUTDOWN_NORMAL && !peerFinished)))
        DoShutdown();
}

// ---------------------------------------------------------------- shutdown

void StreamSocket::Shutdown()
{
    SLOG(texts->shutdown, ME);
    shutdownRequested = true;
    // The close waits for the queue only while the peer takes some of it.
    if (!sendQueue.empty() && state != SST_CLOSED && !lingerTimer.IsRunning()) lingerTimer.Start(CLOSE_LINGER_MS);
    if (state == SST_CLOSED || pendingPosts) return;
    Post(EXEC_CLOSE);
}

void StreamSocket::TimerOnTimeout(ITimer*)
{
    if (state == SST_CLOSED || sendQueue.empty()) return;
    SLOG("%s(%08x,%08x)::Shutdown peer took nothing for %u ms, %u bytes dropped", texts->kind, ME, CLOSE_LINGER_MS,
         (unsigned)queuedBytes);
    DropQueue();
    shutdownReason = SOCKET_LOST;
    DoShutdown();
}

void StreamSocket::CloseDescriptor()
{
    shutdown(fd, SHUT_RDWR);
    iomux->FDClose(this);
}

void StreamSocket::DoShutdown()
{
    // Closed already (and reported).
    if (state == SST_CLOSED) return;
    if (pendingPosts) {
        state = SST_SHUTDOWN;
        return;
    }
    state = SST_CLOSED;
    if (fd >= 0) CloseDescriptor();
    fd = -1;
    // What was never written goes now, not when the owner deletes the
    // socket (which may be much later).
    DropQueue();
    if (acceptedFd >= 0) {
        close(acceptedFd);
        acceptedFd = -1;
    }
    if (recvBuffer) {
        uint8_t* buffer = recvBuffer;
        recvBuffer = nullptr;
        SLOG("%s(%08x,%08x)::SocketRecvCanceled", texts->kind, ME);
        user->SocketRecvCanceled(this, buffer);
    }
    server = false;
    shutdownRequested = false;
    uint32_t reason = shutdownReason;
    shutdownReason = SOCKET_SHUTDOWN_NORMAL;
    SLOG("%s(%08x,%08x)::SocketShutdown reason:%i", texts->kind, ME, reason);
    user->SocketShutdown(this, reason);
}
