// The delegate follows the network: the rtnetlink notifier and its state
// run from the launch on; the core hears of changes once the window exists.
#include "shell/phone_ios_delegate.h"

ReachabilityState* PhoneIosDelegate::reachabilityState()
{
    if (!reach) {
        reach.reset(new ReachabilityState(app->iomux(), this));
        reach->Notifier();
    }
    return reach.get();
}

void PhoneIosDelegate::startReachabilityTask()
{
    reachabilityState()->StartTask();
}

void PhoneIosDelegate::stopReachabilityTask()
{
    if (reach) reach->StopTask();
}

void PhoneIosDelegate::updateInterfaceWithReachability()
{
    reachabilityState()->Refresh();
}

void PhoneIosDelegate::ReachabilityUpdated(bool up, uint32_t address)
{
    state.connectivityUp = up;
    state.reachability_ip_address = address;
}
