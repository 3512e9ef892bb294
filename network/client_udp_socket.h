// The UDP provider the client core uses: it keeps every socket it makes in a
// list, so that bound sockets can be taken off the network and bound again on
// the same ports, and counts bound sockets in the activity tracker.
#pragma once

#include "network/client_provider.h"
#include "network/udp_socket.h"
#include "runtime/istd_list.h"

class ClientUDPSocketProvider;

class ClientUDPSocket : public ClientProviderSocket<ClientUDPSocket, UDPSocket> {
public:
    ClientUDPSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, ClientUDPSocketProvider* provider);
    ~ClientUDPSocket() override;

    void SocketBindResult(const char* localAddress, uint16_t localPort) override;
    void SocketShutdown(uint32_t reason) override;

    bool IsOnNetwork() const
    {
        return state == SST_CONNECTING || state == SST_CONNECTED || state == SST_BIND_DONE || state == SST_BOUND;
    }
    // A new descriptor bound to the same address and port, connected to the
    // same peer, with its group membership and traffic class; a failed bind
    // is reported as SocketShutdown with the reason.
    void Rebind();

private:
    void Uncount();
    bool counted;
    bool multicastCounted;
};

class ClientUDPSocketProvider : public UDPSocketProvider {
public:
    ClientUDPSocketProvider();

    ISocket* CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log) override;

    void ShutdownSockets();
    void RebindSockets();

private:
    ClientProviderSockets<ClientUDPSocket> sockets;
};

ClientUDPSocketProvider* CreateClientUDPSocketProvider();
