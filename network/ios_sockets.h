// The platform object behind the client socket tracker, and the lookup of
// the device's IPv4 address.
#pragma once

#include <cstdint>

#include "network/client_sockets.h"
#include "runtime/iomux.h"

class ios_sockets_user_timer : public ITimer {
public:
    ios_sockets_user_timer(IIoMux* iomux, UTimer* user) : ITimer(iomux, user) {}
};

class IosSockets : public IClientSockets, public UTimerSubclass<ios_sockets_user_timer> {
public:
    IosSockets(IIoMux* iomux, UClientSockets* user);
    ~IosSockets() override;

    void StartActivityTimer(unsigned ms) override;
    void StopActivityTimer() override;
    void SocketsActive(int active) override;
    void CommunicationActive(bool active) override;
    void MulticastReceiveActive(int active) override;
    void TimerExpired() override;

    void TimerOnTimeout(ios_sockets_user_timer* tag, ITimer* timer) override;

private:
    ios_sockets_user_timer timer;
    IIoMux* iomux;
    UClientSockets* user;
};

IClientSockets* CreateIosSockets(IIoMux* iomux, UClientSockets* user);

// The IPv4 address (network byte order) of the primary interface, else of
// the secondary one, else 0 (see NetworkInterfaces).
uint32_t ios_sockets_get_ip_address();
