/*
 * Closes client connections whose network interface has disappeared, and moves bound or listening
 * sockets onto new descriptors at their old addresses. The provider walks its socket list and
 * picks sockets by state; the socket then does its own check, rebind or close. During
 * CheckInterfaces the sockets share one interface list lent by the provider, while a check made
 * from Connect relies on the provider's family flags or fetches a list itself. ShutdownSockets
 * comes before RebindSockets, and the state kept in each socket links the two.
 */
#include "network/client_tcp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "network/client_sockets.h"
#include "network/socket_internal.h"

namespace {

constexpr int LISTEN_BACKLOG = 128;
constexpr size_t ADDRESS_TEXT_SIZE = 46;

// Which families the interface list has; both when it has neither, so that
// no socket is closed for lack of an interface the system cannot tell.
void FamiliesOf(const ifaddrs* list, bool* v4, bool* v6)
{
    *v4 = *v6 = false;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // Entries can come without an address, for example for an interface that has none
        // assigned.
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) *v4 = true;
        if (i->ifa_addr->sa_family == AF_INET6) *v6 = true;
    }
    if (!*v4 && !*v6) *v4 = *v6 = true;
}

bool IsLinkLocal(const in6_addr& a)
{
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

// Whether some interface carries the local address. Link-local addresses
// exist once per link, so their scope must match too.
bool OnSomeInterface(const ifaddrs* list, const sockaddr_storage& local)
{
    if (local.ss_family == AF_INET6) {
        const sockaddr_in6* l6 = (const sockaddr_in6*)&local;
        // The interface list carries an IPv4 address as plain IPv4, so the last four bytes of a
        // mapped one are looked up that way; the nested call takes the AF_INET branch and goes no
        // deeper.
        if (IN6_IS_ADDR_V4MAPPED(&l6->sin6_addr)) {
            sockaddr_in v4;
            memset(&v4, 0, sizeof(v4));
            v4.sin_family = AF_INET;
            memcpy(&v4.sin_addr, l6->sin6_addr.s6_addr + 12, 4);
            sockaddr_storage mapped;
            memset(&mapped, 0, sizeof(mapped));
            memcpy(&mapped, &v4, sizeof(v4));
            return OnSomeInterface(list, mapped);
        }
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
            sockaddr_in6 e;
            memcpy(&e, i->ifa_addr, sizeof(e));
            if (memcmp(&e.sin6_addr, &l6->sin6_addr, 16) != 0) continue;
            if (IsLinkLocal(l6->sin6_addr) && e.sin6_scope_id != l6->sin6_scope_id) continue;
            return true;
        }
        return false;
    }
    if (local.ss_family == AF_INET) {
        const sockaddr_in* l4 = (const sockaddr_in*)&local;
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            sockaddr_in e;
            memcpy(&e, i->ifa_addr, sizeof(e));
            if (e.sin_addr.s_addr == l4->sin_addr.s_addr) return true;
        }
        return false;
    }
    // Any other family counts as present, so it does not get a connection closed.
    return true;
}

}  // namespace

#define ME socket_ptr(this), socket_ptr(user)

// ---------------------------------------------------------------- socket

ClientTCPSocket::ClientTCPSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, ClientTCPSocketProvider* provider)
    : ClientProviderSocket(iomux, user, log, provider), clientProvider(provider)
{
}

void ClientTCPSocket::Connect(const char* address, const char* serverName)
{
    TCPSocket::Connect(address, serverName);
    CheckInterface();
}

void ClientTCPSocket::SocketActivity(bool read, bool write)
{
    if (read) clientSockets.ReceiveActivity();
    // One-shot events: reading is armed again after each receive and while a
    // buffer is lent, writing after each send. Unread data without a lent
    // buffer leaves reading off, which holds the peer back.
    iomux->FDSetEvents(this, (read || recvBuffer) ? POLLIN : 0, write);
}

void ClientTCPSocket::CheckInterface()
{
    if (server) return;
    if (state == SST_CONNECTING) {
        bool v4, v6;
        // The flags from the provider's last CheckInterfaces decide here without a new system
        // query.
        if (clientProvider->ipv4Present) {
            v4 = true;
            v6 = clientProvider->ipv6Present;
        }
        else if (clientProvider->ipv6Present) {
            v4 = false;
            v6 = true;
        }
        else {
            ifaddrs* list = nullptr;
            if (getifaddrs(&list) != 0) return;
            FamiliesOf(list, &v4, &v6);
            freeifaddrs(list);
        }
        // The other family must be present: an IPv6 socket with v6 false and v4 true is closed,
        // while both true closes nothing.
        bool gone = useIPv6 ? (!v6 && v4) : (!v4 && v6);
        if (!gone) return;
        debug->printf("ClientTCPSocket(%08x,%08x)::CheckInterface \"%s\" no interface, so shutdown", ME,
                      peerText ? peerText : "");
        DoShutdown();
        return;
    }
    if (state != SST_CONNECTED) return;
    sockaddr_storage local;
    memset(&local, 0, sizeof(local));
    socklen_t length = sizeof(local);
    if (getsockname(fd, (sockaddr*)&local, &length) != 0) return;
    ifaddrs* list = clientProvider->interfaces;
    ifaddrs* fresh = nullptr;
    // Null outside CheckInterfaces. A list fetched here is freed here, the provider's is only
    // borrowed, and a failed fetch leaves the connection open.
    if (!list) {
        if (getifaddrs(&fresh) != 0) return;
        list = fresh;
    }
    bool present = OnSomeInterface(list, local);
    if (fresh) freeifaddrs(fresh);
    if (present) return;
    char text[ADDRESS_TEXT_SIZE] = "";
    uint16_t port;
    GetLocalAddress(text, sizeof(text), &port);
    debug->printf("ClientTCPSocket(%08x,%08x)::CheckInterface %s gone, so shutdown", ME, text);
    // The user may delete the socket on hearing of the shutdown, so no member is touched
    // afterwards.
    DoShutdown();
}

void ClientTCPSocket::Rebind()
{
    uint32_t remembered;
    if (!ReopenForRebind(&remembered)) return;
    if (shutdownRequested) {
        // A failed option: the posted close reports it.
        return;
    }
    int on = 1;
    // Lets the port be bound again while old connections on it are still winding down; a failure
    // is only logged, and bind() decides.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        SOCKET_LOG(log, LOG_TCP, "ClientTCPSocket(%08x,%08x)::Bind setsockopt() failed (%u : %s)", ME, errno,
                   strerror(errno));
    if (useIPv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    socklen_t length = useIPv6 ? sizeof(localAddr.v6) : sizeof(localAddr.v4);
    if (bind(fd, (sockaddr*)&localAddr, length) != 0) {
        // Reads errno, so no other call may come between it and the failed bind().
        RebindFailed(remembered, LOG_TCP, "ClientTCPSocket");
        return;
    }
    // Socket options belong to the descriptor, so the new one needs the traffic class again; zero
    // is skipped.
    if (trafficClass) ApplyTrafficClass(trafficClass);
    if (remembered == SST_LISTENING) {
        if (listen(fd, LISTEN_BACKLOG) != 0) {
            SOCKET_LOG(log, LOG_TCP, "ClientTCPSocket(%08x,%08x)::Listen listen() failed (%u : %s)", ME, errno,
                       strerror(errno));
            shutdownReason = SOCKET_LISTEN_FAILED;
            // Reopening changed the state, so it is put back before DoShutdown, as RebindFailed
            // does.
            state = remembered;
            DoShutdown();
            return;
        }
        iomux->FDAdd(fd, this, true);
        SocketActivity(false, false);
    }
    state = remembered;
}

void ClientTCPSocket::CloseConnection()
{
    DoShutdown();
}

// ---------------------------------------------------------------- provider

ClientTCPSocketProvider::ClientTCPSocketProvider() : interfaces(nullptr), ipv4Present(true), ipv6Present(true)
{
    // No sockets exist yet, so this first run only sets the two family flags.
    CheckInterfaces();
}

ClientTCPSocketProvider::~ClientTCPSocketProvider() {}

ISocket* ClientTCPSocketProvider::CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log)
{
    return sockets.Keep(iomux, new ClientTCPSocket(iomux, user, log, this));
}

void ClientTCPSocketProvider::ShutdownSockets()
{
    // The state stays as it was while the descriptor goes, which is how RebindSockets finds the
    // same sockets by the same test.
    sockets.ForEach([](ClientTCPSocket* s) {
        if (s->IsBoundOrListening()) s->TakeOffNetwork();
    });
}

void ClientTCPSocketProvider::RebindSockets()
{
    sockets.ForEach([](ClientTCPSocket* s) {
        if (s->IsBoundOrListening()) s->Rebind();
    });
}

void ClientTCPSocketProvider::ShutdownConnectedSockets()
{
    sockets.ForEach([](ClientTCPSocket* s) {
        if (s->IsConnectedClient()) s->CloseConnection();
    });
}

void ClientTCPSocketProvider::CheckInterfaces()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // Without a list both families count as present and no socket is checked.
        ipv4Present = ipv6Present = true;
        return;
    }
    FamiliesOf(list, &ipv4Present, &ipv6Present);
    interfaces = list;
    sockets.ForEach([](ClientTCPSocket* s) { s->CheckInterface(); });
    // Cleared before the list is freed, so that a later check from Connect fetches its own instead
    // of reading freed memory.
    interfaces = nullptr;
    freeifaddrs(list);
}

ClientTCPSocketProvider* CreateClientTCPSocketProvider()
{
    return new ClientTCPSocketProvider();
}
