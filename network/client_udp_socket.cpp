/*
 * Counts client UDP sockets in the activity tracker and reopens them on the same address. The
 * provider keeps each socket it creates in a list; ShutdownSockets and RebindSockets walk that
 * list and act on the sockets whose state says they are in use. A bind result adds a socket to the
 * tallies, shutdown or destruction takes it out again.
 */
#include "network/client_udp_socket.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "network/client_sockets.h"
#include "network/socket_internal.h"

#define ME socket_ptr(this), socket_ptr(user)

ClientUDPSocket::ClientUDPSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, ClientUDPSocketProvider* provider)
    : ClientProviderSocket(iomux, user, log, provider), counted(false), multicastCounted(false)
{
}

ClientUDPSocket::~ClientUDPSocket()
{
    Uncount();
}

void ClientUDPSocket::Uncount()
{
    // Each flag is cleared with its tally, so the destructor running after SocketShutdown takes
    // nothing off twice.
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

void ClientUDPSocket::Rebind()
{
    uint32_t remembered;
    if (!ReopenForRebind(&remembered)) return;
    // A socket that was only connected never had a local address of its
    // own: connect() gives it one again.
    if (localAddr.v4.sin_family != 0) {
        // The new descriptor has default options again, and IPV6_V6ONLY can only be set before
        // bind().
        if (useIPv6) {
            int on = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        }
        if (bind(fd, (sockaddr*)&localAddr, SockaddrLength()) != 0) {
            RebindFailed(remembered, LOG_UDP, "ClientUDPSocket");
            return;
        }
        // The state from before the reopening is put back first, so that DoShutdown acts on a
        // socket that counts as bound or connected.
        if (multicast && !JoinGroup(useIPv6 ? "BindIPv6" : "BindIPv4")) {
            shutdownReason = SOCKET_BIND_FAILED;
            state = remembered;
            DoShutdown();
            return;
        }
    }
    iomux->FDAdd(fd, this, false);
    if (remembered == SST_CONNECTING || remembered == SST_CONNECTED) {
        // A failed connect() is only logged, unlike a failed bind() or group join: the socket
        // still returns to its remembered state below.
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

ClientUDPSocketProvider::ClientUDPSocketProvider() {}

ISocket* ClientUDPSocketProvider::CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log)
{
    return sockets.Keep(iomux, new ClientUDPSocket(iomux, user, log, this));
}

void ClientUDPSocketProvider::ShutdownSockets()
{
    sockets.ForEach([](ClientUDPSocket* s) {
        if (s->IsOnNetwork()) s->TakeOffNetwork();
    });
}

void ClientUDPSocketProvider::RebindSockets()
{
    // A failed re-bind reports to the user, who may delete the socket there.
    sockets.ForEach([](ClientUDPSocket* s) {
        if (s->IsOnNetwork()) s->Rebind();
    });
}

ClientUDPSocketProvider* CreateClientUDPSocketProvider()
{
    return new ClientUDPSocketProvider();
}
