/*
 * Gives the client socket tracker its activity timer, logs its activity reports, and looks up the
 * device's IPv4 address. A timer started here comes back through TimerOnTimeout and TimerExpired
 * to the user object, which therefore has to outlive the running timer.
 */
#include "network/ios_sockets.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "network/network_interfaces.h"
#include "runtime/debug.h"

// The cast picks the base class that receives this timer's timeouts.
IosSockets::IosSockets(IIoMux* iomux, UClientSockets* user)
    : timer(iomux, static_cast<UTimerSubclass<ios_sockets_user_timer>*>(this)), iomux(iomux), user(user)
{
}

IosSockets::~IosSockets()
{
    // A pending timeout must not reach an object that is gone.
    timer.Cancel();
}

void IosSockets::StartActivityTimer(unsigned ms)
{
    timer.Start(ms);
}

void IosSockets::StopActivityTimer()
{
    timer.Cancel();
}

void IosSockets::SocketsActive(int active)
{
    debug->printf("Sockets active %i", active);
}

void IosSockets::CommunicationActive(bool)
{
    // The application shell keeps no background-communication state on this
    // platform: nothing to tell it.
}

void IosSockets::MulticastReceiveActive(int active)
{
    debug->printf("Multicast receive active %i", active);
}

void IosSockets::TimerExpired()
{
    user->TimerExpired();
}

void IosSockets::TimerOnTimeout(ios_sockets_user_timer*, ITimer*)
{
    TimerExpired();
}

IClientSockets* CreateIosSockets(IIoMux* iomux, UClientSockets* user)
{
    // The caller owns the returned object.
    return new IosSockets(iomux, user);
}

namespace {

// The last non-zero IPv4 address of the named interface, 0 when none.
uint32_t AddressOf(const ifaddrs* list, const char* name)
{
    uint32_t address = 0;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name || strcmp(i->ifa_name, name) != 0)
            continue;
        // Copied out rather than cast, which avoids alignment and aliasing trouble.
        sockaddr_in sin;
        memcpy(&sin, i->ifa_addr, sizeof(sin));
        if (sin.sin_addr.s_addr != 0) address = sin.sin_addr.s_addr;
    }
    return address;
}

}  // namespace

uint32_t ios_sockets_get_ip_address()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint32_t address = 0;
    char name[IF_NAMESIZE];
    if (NetworkInterfaces::Primary(name, sizeof(name))) address = AddressOf(list, name);
    // Tried when the primary interface has no name or no usable address; the name buffer is
    // reused.
    if (!address && NetworkInterfaces::Secondary(name, sizeof(name))) address = AddressOf(list, name);
    freeifaddrs(list);
    return address;
}
