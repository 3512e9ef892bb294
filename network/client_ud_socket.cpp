/*
 * Runs Unix-domain client sockets in one-shot mode, setting their poll events anew whenever
 * SocketActivity is called, and supplies the provider that creates them.
 */
#include "network/client_ud_socket.h"

#include <poll.h>

ClientUDSocket::ClientUDSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, UDSocketProvider* provider)
    : UDSocket(iomux, user, log, provider)
{
}

ClientUDSocket::~ClientUDSocket() {}

// Read interest stays on while recvBuffer is set, even if read is false.
void ClientUDSocket::SocketActivity(bool read, bool write)
{
    // One-shot events, armed as for the client TCP socket.
    iomux->FDSetEvents(this, (read || recvBuffer) ? POLLIN : 0, write);
}

ISocket* ClientUDSocketProvider::CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log)
{
    return new ClientUDSocket(iomux, user, log, this);
}

ClientUDSocketProvider* CreateClientUDSocketProvider()
{
    return new ClientUDSocketProvider();
}
