// The Unix-domain provider the client core uses. Its sockets run their
// descriptors in one-shot mode; they are not listed and not counted.
#pragma once

#include "network/ud_socket.h"
#include "runtime/istd_list.h"

class ClientUDSocket : public UDSocket, public istd::listElement<ClientUDSocket> {
public:
    ClientUDSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, UDSocketProvider* provider);
    ~ClientUDSocket() override;

    void SocketActivity(bool read, bool write) override;
};

class ClientUDSocketProvider : public UDSocketProvider {
public:
    ISocket* CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log) override;
};

ClientUDSocketProvider* CreateClientUDSocketProvider();
