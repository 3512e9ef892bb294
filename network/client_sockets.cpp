/*
 * Counts providers, bound UDP sockets and multicast receivers, runs a countdown of TCP receive
 * activity, and reports the changes between idle and active to one platform object. That object
 * lives from the first counted provider to the last. The countdown and the UDP count share the
 * SocketsActive signal, so a receive, a timer step and a UDP change each check the other side
 * before switching it.
 */
#include "network/client_sockets.h"

#include "network/ios_sockets.h"

namespace {

// Seconds of activity that one TCP receive keeps up.
constexpr int32_t ACTIVITY_COUNTDOWN = 3;
constexpr unsigned ACTIVITY_TIMER_MS = 1000;

ClientSockets::PlatformFactory platformFactory = nullptr;

}  // namespace

ClientSockets clientSockets;

void ClientSockets::SetPlatformFactory(PlatformFactory factory)
{
    platformFactory = factory;
}

void ClientSockets::ProviderAdded(IIoMux* iomux)
{
    if (providers == 0) platform = platformFactory ? platformFactory(iomux, this) : CreateIosSockets(iomux, this);
    providers++;
}

void ClientSockets::ProviderRemoved()
{
    if (--providers > 0) return;
    providers = 0;
    if (activity != 0) {
        activity = 0;
        platform->StopActivityTimer();
        platform->SocketsActive(0);
    }
    delete platform;
    platform = nullptr;
}

void ClientSockets::ReceiveActivity()
{
    if (!platform) return;
    if (activity == 0) {
        if (udpActive <= 0) platform->SocketsActive(1);
        platform->StartActivityTimer(ACTIVITY_TIMER_MS);
    }
    // A receive refills the countdown without restarting a running timer, so activity ends about
    // two to three seconds after the last one.
    activity = ACTIVITY_COUNTDOWN;
}

void ClientSockets::TimerExpired()
{
    if (activity == 0 || !platform) return;
    // The steps 3 to 2 and 2 to 1 start the timer again; the step 1 to 0 ends the activity.
    int32_t was = activity--;
    if (was > 1)
        platform->StartActivityTimer(ACTIVITY_TIMER_MS);
    else if (udpActive <= 0)
        platform->SocketsActive(0);
}

void ClientSockets::UdpCounted()
{
    if (udpActive == 0 && platform) {
        platform->CommunicationActive(true);
        if (activity == 0) platform->SocketsActive(1);
    }
    udpActive++;
}

void ClientSockets::UdpUncounted()
{
    if (--udpActive == 0 && platform) {
        platform->CommunicationActive(false);
        if (activity == 0) platform->SocketsActive(0);
    }
}

void ClientSockets::MulticastCounted()
{
    if (multicastActive == 0 && platform) platform->MulticastReceiveActive(1);
    multicastActive++;
}

void ClientSockets::MulticastUncounted()
{
    if (--multicastActive == 0 && platform) platform->MulticastReceiveActive(0);
}
