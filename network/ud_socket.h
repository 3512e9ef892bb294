// The local stream socket over a file-system path. The web server listens on
// one for its plugins; its machinery is that of the TCP socket.
#pragma once

#include <deque>

#include "network/socket.h"
#include "runtime/iomux.h"

class UDSocketContext : public ISocketContext {
};

// The system makes Unix-domain sockets through the client provider, which
// supplies CreateSocketInstance. The descriptor is created by the first
// Connect or Bind.
class UDSocketProvider : public ISocketProvider {
public:
    ISocketContext* CreateSocketContext(IInstanceLog* log) override;
    ISocket* CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                          ISocketContext* context) override;
};

class UDSocket : public ISocket, public UIoContext, public UIoExec {
public:
    UDSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, UDSocketProvider* provider);
    ~UDSocket() override;

    using ISocket::Bind;
    void Connect(const char* path, const char* serverName) override;
    void Bind(const char* path, uint16_t port) override;
    void Listen() override;
    void Accept(USocket* remoteUser) override;
    void Shutdown() override;
    void Send(const void* data, size_t length) override;
    void Recv(void* buffer, size_t length, bool recvPartial) override;
    void SetUser(USocket* newUser, bool* acceptedOut, char** remoteAddressOut, char** serverNameOut) override;

    // Nothing here; the client socket re-arms its one-shot events.
    virtual void SocketActivity(bool /*read*/, bool /*write*/) {}
    virtual void OpenSocket();
    void IoContextNotify(bool readable, bool writable) override;
    void IoExec(void* execContext) override;

protected:
    enum : uintptr_t {
        EXEC_SEND_DONE = 1,
        EXEC_DATA_AVAILABLE = 2,
        EXEC_BIND_DONE = 3,
        EXEC_CLOSE = 4,
        EXEC_ACCEPT_NEXT = 5,
        EXEC_ZERO_RECV = 6,
    };

    struct Chunk {
        uint8_t* data;
        uint32_t remaining;
        uint32_t offset;
    };

    void Post(uintptr_t code);
    bool DoAccept();
    bool ReceiveData();
    bool SendQueuedData();
    void DoShutdown();
    void Queue(const void* data, size_t length);
    // Sets the path into addr; false (reason and log set) when it is too long.
    bool MakeAddress(const char* path, const char* function, struct sockaddr_un* addr);

    IIoMux* iomux;
    IInstanceLog* log;
    UDSocketProvider* provider;
    USocket* user;
    uint32_t state;
    std::deque<Chunk*> sendQueue;
    uint8_t* recvBuffer;
    size_t recvLength;
    size_t recvReceived;
    bool recvPartial;
    int32_t pendingPosts;
    int32_t pendingSendResults;
    bool shutdownRequested;
    uint32_t shutdownReason;
    bool server;
    int acceptedFd;
};
