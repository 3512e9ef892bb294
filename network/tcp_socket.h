// The stream socket over IPv4 or IPv6: non-blocking client connections,
// listeners and the connections they accept, with a send queue that keeps
// whatever the system does not take at once.
#pragma once

#include <netinet/in.h>

#include <deque>

#include "network/socket.h"
#include "runtime/iomux.h"

class TCPSocket;
class SocketLifeGuard;

// Plain TCP sockets carry no TLS settings.
class TCPSocketContext : public ISocketContext {
};

class TCPSocketProvider : public ISocketProvider {
public:
    ISocketContext* CreateSocketContext(IInstanceLog* log) override;
    ISocket* CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                          ISocketContext* context) override;
    ISocket* CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log) override;
};

class TCPSocket : public ISocket, public UIoContext, public UIoExec {
public:
    TCPSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, TCPSocketProvider* provider);
    ~TCPSocket() override;

    void Connect(const char* address, const char* serverName) override;
    void Bind(const char* localAddress, uint16_t localPort) override;
    void Bind(const char* localAddress, uint16_t localPort, bool reuseAddr) override;
    void GetLocalAddress(char* buffer, size_t size, uint16_t* port) override;
    void GetRemoteAddress(char* buffer, size_t size, uint16_t* port) override;
    void Listen() override;
    void Accept(USocket* remoteUser) override;
    void Shutdown() override;
    void Send(const void* data, size_t length) override;
    void Recv(void* buffer, size_t length, bool recvPartial) override;
    void SetQoS(int qosClass) override;
    void SetUser(USocket* newUser, bool* acceptedOut, char** remoteAddressOut, char** serverNameOut) override;

    // Called after every recv() into a user buffer and every accept() (read),
    // after every send() (write), and with (false, false) right after the
    // descriptor is registered. Nothing here; the client socket tracks
    // activity and re-arms its one-shot events.
    virtual void SocketActivity(bool /*read*/, bool /*write*/) {}
    // Creates and configures the descriptor.
    virtual void OpenSocket(bool useIPv6);
    void IoContextNotify(bool readable, bool writable) override;
    void IoExec(void* execContext) override;

protected:
    // Posted codes.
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
    bool ConnectIPv4(const char* address);
    bool ConnectIPv6(const char* address);
    bool BindIPv4(const char* localAddress, uint16_t localPort);
    bool BindIPv6(const char* localAddress, uint16_t localPort);
    bool DoAccept();
    bool ReceiveData();
    bool SendQueuedData();
    // Closes at once, or marks SST_SHUTDOWN while posted work is pending.
    void DoShutdown();
    void Queue(const void* data, size_t length);
    // Reads the local address of the descriptor as text and port.
    bool LocalAddressText(char* text, size_t size, uint16_t* port);
    void ApplyTrafficClass(uint8_t tclass);
    size_t LocalSockaddrLength() const;

    IIoMux* iomux;
    IInstanceLog* log;
    TCPSocketProvider* provider;
    USocket* user;
    bool useIPv6;
    uint32_t state;
    std::deque<Chunk*> sendQueue;
    union {
        sockaddr_in v4;
        sockaddr_in6 v6;
    } remoteAddr, localAddr;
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
    bool accepted;
    int acceptedFd;
    char* peerText;
    char* serverName;
    // The traffic class set with SetQoS (0: none), renewed after a re-bind.
    uint8_t trafficClass;
    // Methods on the stack that made user callbacks.
    SocketLifeGuard* lifeGuards;
};
