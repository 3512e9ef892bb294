// The stream socket over IPv4 or IPv6: non-blocking client connections,
// listeners and the connections they accept, with a send queue that keeps
// whatever the system does not take at once.
#pragma once

#include <netinet/in.h>

#include "network/stream_socket.h"

class TCPSocket;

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

class TCPSocket : public StreamSocket {
public:
    TCPSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, TCPSocketProvider* provider);
    ~TCPSocket() override;

    void Connect(const char* address, const char* serverName) override;
    void Bind(const char* localAddress, uint16_t localPort) override;
    void Bind(const char* localAddress, uint16_t localPort, bool reuseAddr) override;
    void GetLocalAddress(char* buffer, size_t size, uint16_t* port) override;
    void GetRemoteAddress(char* buffer, size_t size, uint16_t* port) override;
    void SetQoS(int qosClass) override;
    void SetUser(USocket* newUser, bool* acceptedOut, char** remoteAddressOut, char** serverNameOut) override;

    // Creates and configures the descriptor.
    virtual void OpenSocket(bool useIPv6);
    // What waits for its acknowledgement is sent again at least every ms
    // (0: the kernel's own backoff), now and after a re-open.
    void BoundRetransmissionGaps(unsigned ms);

protected:
    void Reopen() override;
    void ReportBound() override;
    void LogConnectComplete() override;
    const char* AcceptedPeer(const struct sockaddr_storage& peer, char* text, size_t size,
                             uint16_t* port) override;
    void InitAccepted(StreamSocket* socket) override;
    void LogAcceptComplete(StreamSocket* socket, USocket* remoteUser, int acceptedDescriptor) override;

    bool BindIPv4(const char* localAddress, uint16_t localPort);
    bool BindIPv6(const char* localAddress, uint16_t localPort);
    // Reads the local address of the descriptor as text and port.
    bool LocalAddressText(char* text, size_t size, uint16_t* port);
    void ApplyTrafficClass(uint8_t tclass);
    void ApplyRetransmissionGapMax(int descriptor);

    bool useIPv6;
    union {
        sockaddr_in v4;
        sockaddr_in6 v6;
    } remoteAddr, localAddr;
    bool accepted;
    // The Connect address, or for a listener the last accepted peer.
    char* peerText;
    char* serverName;
    // The traffic class set with SetQoS (0: none), renewed after a re-bind.
    uint8_t trafficClass;
    // The bound of BoundRetransmissionGaps, 0 for none.
    unsigned retransmissionGapMaxMs;
};
