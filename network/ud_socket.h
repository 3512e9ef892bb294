// The local stream socket over a file-system path. The web server listens on
// one for its plugins; its machinery is that of the TCP socket.
#pragma once

#include <string>

#include "network/stream_socket.h"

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

class UDSocket : public StreamSocket {
public:
    UDSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, UDSocketProvider* provider);
    ~UDSocket() override;

    using ISocket::Bind;
    void Connect(const char* path, const char* serverName) override;
    void Bind(const char* path, uint16_t port) override;
    void SetUser(USocket* newUser, bool* acceptedOut, char** remoteAddressOut, char** serverNameOut) override;

    virtual void OpenSocket();

protected:
    void Reopen() override;
    void ReportBound() override;
    void LogConnectComplete() override;
    // Only a listener of this process's user: whoever got the path first in
    // a folder others can write would otherwise be handed what the
    // connection carries (logins, the service password).
    bool ConnectedPeerAllowed() override;
    void CloseDescriptor() override;

    // Sets the path into addr; false (reason and log set) when it is too long.
    bool MakeAddress(const char* path, const char* function, struct sockaddr_un* addr);

    std::string connectPath;   // for the refusal's log line
};

// Whether the peer of a connected Unix-domain socket runs as this process's
// user (SO_PEERCRED). Every local socket that carries requests checks it on
// accept (and UDSocket on connect); false when the socket is not a
// descriptor socket.
bool SocketPeerIsSameUser(ISocket* socket);
// The same check on a connected Unix-domain descriptor.
bool DescriptorPeerIsSameUser(int fd);
