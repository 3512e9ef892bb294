// The machinery the stream sockets (TCP and Unix-domain) share: states and
// posted work, the send queue, the lent receive buffer, accepting, the loop
// callbacks and the close. Each kind adds how it opens, connects and binds,
// and the wording of its log lines and assertions.
#pragma once

#include <deque>

#include "network/socket.h"
#include "runtime/iomux.h"
#include "runtime/log_redact.h"

class SocketLifeGuard;

// What a kind of stream socket calls itself in log lines and assertions.
// Lines of the same shape take the kind as their first argument; the others
// stand here whole.
struct StreamSocketTexts {
    const char* kind;   // "TCPSocket", "UDSocket"
    uint64_t logFlag;
    const char* assertDeleted;
    const char* assertConnectState;
    const char* assertBindState;
    const char* assertListenState;
    const char* assertAcceptServer;
    const char* assertAcceptState;
    const char* assertSendServer;
    const char* assertRecvServer;
    const char* assertRecvBuffer;
    const char* assertRecvNull;
    // (this, user, error, text)
    const char* listenFailed;
    const char* acceptFailed;
    const char* queuedSendFailed;
    const char* recvFailed;
    // (this, user, error, text, fd)
    const char* sendFailed;
    // (this, user)
    const char* shutdown;
    // With sendLinesNamed, (this, user, ...) as the others; else without the
    // two pointers: (); (sent, length, rest).
    bool sendLinesNamed;
    const char* sendAgain;
    const char* sendPartial;
    // (this, user, sent, remaining), or null when the kind writes none.
    const char* queuedSent;
};

class StreamSocket : public ISocket, public UIoContext, public UIoExec, public UTimer {
public:
    StreamSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, ISocketProvider* provider,
                 const StreamSocketTexts* texts);
    ~StreamSocket() override;

    void Listen() override;
    void Accept(USocket* remoteUser) override;
    void Shutdown() override;
    // The stream carries messages, each behind a header of this many bytes
    // (the first four name a connection, the last two give the length of
    // the data behind it): its hexdumps follow each connection's data on
    // its own. Before the first byte passes.
    void LogAsMessages(size_t headerLength) { logSent.messageHeader = logReceived.messageHeader = headerLength; }
    void Send(const void* data, size_t length) override;
    void Recv(void* buffer, size_t length, bool recvPartial) override;

    // Called after every recv() into a user buffer and every accept() (read),
    // after every send() (write: data is still queued), and with
    // (false, false) right after the descriptor is registered or when a
    // receive waits for data. It arms the descriptor's one-shot events: a
    // level-triggered descriptor cannot say "report writability until the
    // queue is out" (the loop stops polling POLLOUT after a few writable
    // notifications in a row) nor "no more reading" (after the peer's end
    // POLLIN stays ready for good). The client sockets add their activity
    // tracking.
    virtual void SocketActivity(bool read, bool write);
    void IoContextNotify(bool readable, bool writable) override;
    void IoExec(void* execContext) override;
    // A close that waits for the queue gave the peer long enough.
    void TimerOnTimeout(ITimer* timer) override;

    // What a peer that does not read may leave queued before it is closed,
    // and how long a close waits for a peer that takes nothing of the queue.
    static constexpr size_t SEND_QUEUE_LIMIT = 16u << 20;
    static constexpr unsigned CLOSE_LINGER_MS = 10000;

protected:
    // Posted codes.
    enum : uintptr_t {
        EXEC_SEND_DONE = 1,
        EXEC_DATA_AVAILABLE = 2,
        EXEC_BIND_DONE = 3,
        EXEC_CLOSE = 4,
        EXEC_ACCEPT_NEXT = 5,
        EXEC_ZERO_RECV = 6,
        // Writes what was gathered (see gatherSends).
        EXEC_FLUSH = 7,
    };

    // Allocated with its bytes right behind it.
    struct Chunk {
        uint8_t* data;
        uint32_t remaining;
        uint32_t offset;
    };

    // Opens the descriptor again for a Connect or Bind of a closed socket.
    virtual void Reopen() = 0;
    // Code 3: reports the bound address to the user.
    virtual void ReportBound() = 0;
    // The log line before SocketConnectComplete.
    virtual void LogConnectComplete() = 0;
    // Whether the peer of a connection just made may be talked to; when not,
    // the connection closes (SOCKET_CONNECT_FAILED) before the user hears of
    // it, and nothing queued for it goes out.
    virtual bool ConnectedPeerAllowed() { return true; }
    // The peer of a new connection (accept()'s address): its text and port
    // for SocketListenResult (null text when the kind has none).
    virtual const char* AcceptedPeer(const struct sockaddr_storage& peer, char* text, size_t size,
                                     uint16_t* port);
    // A socket made by Accept takes over what it needs of the listener; the
    // log line before SocketAcceptComplete.
    virtual void InitAccepted(StreamSocket* socket);
    virtual void LogAcceptComplete(StreamSocket* socket, USocket* remoteUser, int acceptedDescriptor);
    // Takes the descriptor out of the loop and closes it.
    virtual void CloseDescriptor();

    void Post(uintptr_t code);
    // Lazy open and a requested shutdown at the start of Connect and Bind;
    // false when the call ends there.
    bool ReadyToStart();
    // After a started connect or a listen(): in the loop, state set.
    void Registered(uint32_t newState);
    // Makes a fresh descriptor non-blocking and closed on exec; false (reason
    // set, Shutdown called) when that fails.
    bool ConfigureDescriptor(int s);
    void DropQueue();
    bool DoAccept();
    bool ReceiveData();
    bool BufferSatisfied() const;
    void DeliverBuffer();
    // The peer sends no more: the close follows once everything queued is
    // out, with SOCKET_CLOSED_BY_PEER.
    void PeerEnded();
    // Writes as much of the queue as the system takes, several chunks per
    // system call; false (reason set) when the connection failed.
    bool SendQueuedData();
    // Closes at once, or marks SST_SHUTDOWN while posted work is pending.
    void DoShutdown();
    void Queue(const void* data, size_t length);
    // Whether queuing length more bytes leaves the queue within its bound;
    // if not, the connection is lost (logged, queue dropped, close posted).
    bool QueueAllows(size_t length);

    IIoMux* iomux;
    IInstanceLog* log;
    ISocketProvider* provider;
    USocket* user;
    uint32_t state;
    std::deque<Chunk*> sendQueue;
    // Bytes in the queue not yet written.
    size_t queuedBytes = 0;
    // Bounds a close that waits for the queue (restarted by progress).
    ITimer lingerTimer;
    uint8_t* recvBuffer;
    size_t recvLength;
    size_t recvReceived;
    bool recvPartial;
    int32_t pendingPosts;
    // Posted send results not yet delivered: a queued chunk finishing while
    // one is pending must not overtake it.
    int32_t pendingSendResults;
    bool shutdownRequested;
    uint32_t shutdownReason;
    bool server;
    int acceptedFd;
    // The peer's end of data was read; the next receive ends in the close.
    bool peerFinished;
    // The last read left nothing in the system; a receive waits for the
    // readable notification instead of trying first.
    bool drained;
    // Sends made during one pass of the loop are written together at its end
    // (one system call for many small messages, as on a local plugin
    // socket) instead of one by one.
    bool gatherSends;
    // A listener's accept() failed for want of descriptors (logged once per run).
    bool descriptorsExhausted = false;
    const StreamSocketTexts* texts;
    // The websocket frames of the stream, as its hexdumps follow them.
    LogStream logSent, logReceived;
    // Methods on the stack that made user callbacks.
    SocketLifeGuard* lifeGuards;
};
