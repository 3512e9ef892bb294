#include "network/client_udp_socket.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "network/client_sockets.h"
#include "network/socket_internal.h"

#define ME socket_ptr(this), socket_ptr(user)

ClientUDPSocket::ClientUDPSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, ClientUDPSocketProvider* provider)
    : UDPSocket(iomux, user, log, provider), counted(false), multicastCounted(false)
{
}

ClientUDPSocket::~ClientUDPSocket()
{
    istd::listElement<ClientUDPSocket>::remove();
    Uncount();
}

void ClientUDPSocket::Uncount()
{
    if (counted) {
        counted = false;
        clientSockets.UdpUncounted();
    }
    if (multicastCounted) {
        multicastCounted = false;
        clientSockets.MulticastUncounted();
    }
}

void ClientUDPSocket::SocketBindResult(const char* localAddress, uint16_t localPort)
{
    if (localPort != 0) {
        if (!counted) {
            counted = true;
            clientSockets.UdpCounted();
        }
        if (multicast && !multicastCounted) {
            multicastCounted = true;
            clientSockets.MulticastCounted();
        }
    }
    UDPSocket::SocketBindResult(localAddress, localPort);
}

void ClientUDPSocket::SocketShutdown(uint32_t reason)
{
    Uncount();
    UDPSocket::SocketShutdown(reason);
}

void ClientUDPSocket::TakeOffNetwork()
{
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    iomux->FDClose(this);
    fd = -1;
}

void ClientUDPSocket::Rebind()
{
    uint32_t remembered = state;
    if (fd >= 0) TakeOffNetwork();
    state = SST_CLOSED;
    OpenSocket(useIPv6);
    if (fd < 0) {
        state = remembered;
        DoShutdown();
        return;
    }
    // A socket that was only connected never had a local address of its
    // own: connect() gives it one again.
    if (localAddr.v4.sin_family != 0) {
        if (useIPv6) {
            int on = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        }
        if (bind(fd, (sockaddr*)&localAddr, SockaddrLength()) != 0) {
            SOCKET_LOG(log, LOG_UDP,
                       useIPv6 ? "ClientUDPSocket(%08x,%08x)::BindIPv6 bind() failed (%u : %s)"
                               : "ClientUDPSocket(%08x,%08x)::BindIPv4 bind() failed (%u : %s)",
                       ME, errno, strerror(errno));
            shutdownReason = errno == EADDRINUSE ? SOCKET_ADDRESS_IN_USE : SOCKET_BIND_FAILED;
            state = remembered;
            DoShutdown();
            return;
        }
        if (multicast && !JoinGroup(useIPv6 ? "BindIPv6" : "BindIPv4")) {
            shutdownReason = SOCKET_BIND_FAILED;
            state = remembered;
            DoShutdown();
            return;
        }
    }
    iomux->FDAdd(fd, this, false);
    if (remembered == SST_CONNECTING || remembered == SST_CONNECTED) {
        if (connect(fd, (sockaddr*)&remoteAddr, SockaddrLength()) != 0 && errno != EINPROGRESS)
            SOCKET_LOG(log, LOG_UDP,
                       useIPv6 ? "ClientUDPSocket(%08x,%08x)::ConnectIPv6 connect() failed (%u : %s)"
                               : "ClientUDPSocket(%08x,%08x)::ConnectIPv4 connect() failed (%u : %s)",
                       ME, errno, strerror(errno));
    }
    if (trafficClass) ApplyTrafficClass(trafficClass, "SetQoS");
    state = remembered;
}

// ---------------------------------------------------------------- provider

ClientUDPSocketProvider::ClientUDPSocketProvider() : counted(false) {}

ClientUDPSocketProvider::~ClientUDPSocketProvider()
{
    if (counted) clientSockets.ProviderRemoved();
}

ISocket* ClientUDPSocketProvider::CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log)
{
    if (!counted) {
        counted = true;
        clientSockets.ProviderAdded(iomux);
    }
    ClientUDPSocket* socket = new ClientUDPSocket(iomux, user, log, this);
    sockets.push_back(socket);
    return socket;
}

void ClientUDPSocketProvider::ShutdownSockets()
{
    for (ClientUDPSocket* s = sockets.front(); s; s = s->goNext())
        if (s->IsOnNetwork()) s->TakeOffNetwork();
}

void ClientUDPSocketProvider::RebindSockets()
{
    for (ClientUDPSocket *s = sockets.front(), *next; s; s = next) {
        next = s->goNext();
        if (s->IsOnNetwork()) s->Rebind();
    }
}

ClientUDPSocketProvider* CreateClientUDPSocketProvider()
{
    return new ClientUDPSocketProvider();
}
