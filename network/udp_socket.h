// The datagram socket over IPv4 or IPv6: binds (also to multicast groups),
// optionally fixes one peer, sends to it or to any address, and receives one
// datagram per lent buffer with its source and the local address it was sent
// to. The datagrams sent in one loop turn go to the kernel together at the
// turn's end, and are read from it many at a time (see udp_burst.h).
#pragma once

#include <netinet/in.h>

#include "network/socket.h"
#include "network/udp_burst.h"
#include "runtime/iomux.h"
#include "runtime/ipaddr.h"

class SocketLifeGuard;

class UDPSocketContext : public ISocketContext {
};

// The system makes UDP sockets through the client provider, which supplies
// CreateSocketInstance.
class UDPSocketProvider : public ISocketProvider {
public:
    ISocketContext* CreateSocketContext(IInstanceLog* log) override;
    ISocket* CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                          ISocketContext* context) override;
};

class UDPSocket : public ISocket, public UIoContext, public UIoExec, public UIoTurnEnd, public UUdpBurstFailure {
public:
    UDPSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, UDPSocketProvider* provider);
    ~UDPSocket() override;

    using ISocket::Bind;
    void Connect(const char* address, const char* serverName) override;
    void Bind(const char* localAddress, uint16_t localPort) override;
    void GetLocalAddress(char* buffer, size_t size, uint16_t* port) override;
    void Listen() override {}
    void Accept(USocket*) override {}
    void Shutdown() override;
    void Send(const void* data, size_t length) override;
    void SendTo(const void* data, size_t length, uint64_t addressFirst, uint64_t addressLast, uint16_t port) override;
    void Recv(void* buffer, size_t length, bool recvPartial) override;
    void SetQoS(int qosClass) override;
    void SetUser(USocket* newUser, bool* acceptedOut, char** remoteAddressOut, char** serverNameOut) override;

    // Logs and calls the user; the client socket counts the socket first.
    virtual void SocketBindResult(const char* localAddress, uint16_t localPort);
    // Logs and calls the user; the client socket uncounts the socket first.
    virtual void SocketShutdown(uint32_t reason);
    virtual void OpenSocket(bool useIPv6);
    void IoContextNotify(bool readable, bool writable) override;
    void IoExec(void* execContext) override;
    void IoTurnEnd() override;
    void UdpBurstSendFailed(const uint8_t* data, size_t length, const sockaddr* to, int error) override;

    // The sending path of this socket; LimitSendPath keeps it from better
    // ones (a route known to refuse them; tests).
    UdpBurstSender::Path SendPath() const { return sender.CurrentPath(); }
    void LimitSendPath(UdpBurstSender::Path limit) { sender.LimitPath(limit); }

    // Bytes a socket keeps queued while the kernel takes none; beyond them a
    // datagram is refused as a full socket buffer refused it before.
    static constexpr size_t SEND_QUEUE_LIMIT = 8u << 20;
    // The receive buffer asked for (the kernel doubles it for its own
    // bookkeeping, up to net.core.rmem_max).
    static constexpr int MEDIA_RECEIVE_BUFFER = 1 << 20;

protected:
    enum : uintptr_t {
        EXEC_SEND_DONE = 1,
        EXEC_RECEIVE = 2,
        EXEC_BIND_RESULT = 3,
        EXEC_CLOSE = 4,
        EXEC_CONNECT_COMPLETE = 5,
    };

    void Post(uintptr_t code);
    bool IsMulticast(const char* text);
    // Bind of the socket's family; a multicast address binds the any address
    // and joins the group.
    bool BindAddress(const char* localAddress, uint16_t localPort);
    // Joins the group of the bind address (kept for a re-bind).
    bool JoinGroup(const char* function);
    void ReceiveFrom();
    // Hands the queued datagrams to the kernel; final: what it does not take
    // now is dropped (the socket closes).
    void FlushSends(bool final);
    void OweSendResults(size_t count);
    // After a datagram was queued: its flush and its result are due.
    void Queued();
    void DoShutdown();
    void ApplyTrafficClass(uint8_t tclass, const char* function);
    void AskForReceiveBuffer();
    socklen_t SockaddrLength() const;

    bool useIPv6;
    IIoMux* iomux;
    USocket* user;
    IInstanceLog* log;
    UDPSocketProvider* provider;
    uint32_t state;
    union {
        sockaddr_in v4;
        sockaddr_in6 v6;
    } remoteAddr, localAddr;
    // Destination of the last received datagram, or the local address after
    // Connect; all zero at first.
    IPaddr localAddress;
    uint8_t* recvBuffer;
    size_t recvLength;
    int32_t pendingPosts;
    bool shutdownRequested;
    bool multicast;
    bool connected;
    ip_mreq mreq4;
    ipv6_mreq mreq6;
    uint32_t shutdownReason;
    // The traffic class set with SetQoS (0: the default of OpenSocket).
    uint8_t trafficClass;
    // Methods on the stack that made user callbacks.
    SocketLifeGuard* lifeGuards;
    UdpBurstSender sender;
    UdpBurstReceiver receiver;
    // SocketSendResult calls owed for datagrams the kernel has dealt with,
    // delivered by one post, which first hands over what is queued.
    size_t sendResultsOwed;
    bool sendResultPosted;
    // Registered with POLLOUT while the kernel takes no more.
    bool pollingOut;
    // Inside the delivery of read datagrams: a Recv from the user's callback
    // is served by that delivery, without a post.
    bool delivering;
};
