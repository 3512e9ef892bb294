// The TCP provider the client core uses: it keeps every socket it makes in a
// list, so that listeners can be taken off the network and bound again on the
// same ports, connected sockets can be dropped at once, and connections whose
// interface is gone are closed after a network change. Its sockets run their
// descriptors in one-shot mode and report receive activity to the tracker.
#pragma once

#include <ifaddrs.h>

#include "network/client_provider.h"
#include "network/tcp_socket.h"
#include "runtime/istd_list.h"

class ClientTCPSocketProvider;

class ClientTCPSocket : public ClientProviderSocket<ClientTCPSocket, TCPSocket> {
public:
    ClientTCPSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, ClientTCPSocketProvider* provider);

    // The TCP connect, then the interface check (which may close the socket
    // before Connect returns).
    void Connect(const char* address, const char* serverName) override;
    void SocketActivity(bool read, bool write) override;

    // Closes a connecting socket whose address family has no interface, and
    // a connected one whose local address is no longer on any interface.
    void CheckInterface();
    // Binds it again to the same address and port (and listens again); a
    // failure is reported as SocketShutdown with the reason.
    void Rebind();
    // Closes a connected client socket.
    void CloseConnection();

    bool IsBoundOrListening() const { return state == SST_BIND_DONE || state == SST_BOUND || state == SST_LISTENING; }
    bool IsConnectedClient() const { return !server && state == SST_CONNECTED; }

private:
    ClientTCPSocketProvider* clientProvider;
};

class ClientTCPSocketProvider : public TCPSocketProvider {
public:
    ClientTCPSocketProvider();
    ~ClientTCPSocketProvider() override;

    ISocket* CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log) override;

    // Takes every bound and listening socket off the network; RebindSockets
    // puts them back on the same ports. The two are called back to back.
    void ShutdownSockets();
    void RebindSockets();
    // Closes every connected client socket.
    void ShutdownConnectedSockets();
    // Re-reads the interfaces and closes the sockets whose interface is gone.
    void CheckInterfaces();

private:
    friend class ClientTCPSocket;
    ClientProviderSockets<ClientTCPSocket> sockets;
    // The interface list while CheckInterfaces runs, else null.
    ifaddrs* interfaces;
    bool ipv4Present;
    bool ipv6Present;
};

ClientTCPSocketProvider* CreateClientTCPSocketProvider();
