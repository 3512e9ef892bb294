/*
 * Passes connectivity changes on to the user and holds a background task open for a while after
 * them. Changes from the notifier and calls of Refresh meet in Update, which stores the state,
 * informs the user and, with connectivity up, calls StartTask. The task ends by its timer, by
 * TaskExpired or by StopTask, and taskRunning keeps each begin paired with one end.
 */
#include "shell/reachability_state.h"

#include "network/ios_sockets.h"
#include "runtime/debug.h"

namespace {
const char* const TASK_NAME = "ReachabilityBackgroundTask";
}

ReachabilityState::ReachabilityState(IIoMux* iomux, UReachabilityState* user, unsigned upMs, unsigned downMs)
    : user(user), upMs(upMs), downMs(downMs), notifier(iomux, this), timeout(iomux, this)
{
}

ReachabilityState::~ReachabilityState() {}

Reachability* ReachabilityState::Notifier()
{
    // A failed start is tried again at the next call; the pointer is returned either way.
    if (!notifierStarted) notifierStarted = notifier.Start();
    return &notifier;
}

void ReachabilityState::ReachabilityChanged(Reachability*, int status, uint32_t address)
{
    Update(status, address);
}

void ReachabilityState::Refresh()
{
    Notifier();
    // Goes to Update without a comparison, so the user is told even if nothing changed.
    Update(Reachability::CurrentStatus(), ios_sockets_get_ip_address());
}

void ReachabilityState::Update(int status, uint32_t address)
{
    // The earlier value serves the log line only.
    bool was = connectivityUp;
    lastStatus = status;
    connectivityUp = status != REACHABILITY_NONE;
    bool onWifi = status != REACHABILITY_NONE && status != REACHABILITY_WWAN;
    ipAddress = address;
    user->ReachabilityUpdated(connectivityUp, ipAddress);
    // The bytes in memory order: an address in network byte order prints dotted.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ipAddress);
    debug->printf("updateInterfaceWithReachability %d->%d %d %d.%d.%d.%d", was, connectivityUp, onWifi, b[0], b[1],
                  b[2], b[3]);
    // Before the window exists the core is not told; the start of the user
    // interface reports the state then.
    if (user->ReachabilityUiStarted()) {
        user->ReachabilitySetConnectivity(connectivityUp, onWifi);
        if (connectivityUp) user->ReachabilityRegistrationCheck();
        user->ReachabilityUpdateNoMediaCall();
    }
    if (connectivityUp) StartTask();
}

// Without a running task one is begun only in the background, and the timer starts only if it was
// granted. Update comes here only with connectivity up, so downMs counts just for a direct call
// while it is down.
void ReachabilityState::StartTask()
{
    Notifier();
    unsigned delay = connectivityUp ? upMs : downMs;
    if (!taskRunning) {
        if (!user->ReachabilityInBackground()) return;
        debug->printf("reachability background start");
        if (!user->ReachabilityBeginTask(TASK_NAME)) return;
        taskRunning = true;
    }
    // Every further change or call start extends the task.
    timeout.Start(delay);
}

void ReachabilityState::TimerOnTimeout(ITimer*)
{
    if (!taskRunning) return;
    // While a call is presented the task is not ended. The status is the last one known, but the
    // address is read anew.
    if (user->ReachabilityCallPresentation()) {
        // Re-evaluated: with connectivity up the next timeout follows.
        Update(lastStatus, ios_sockets_get_ip_address());
        return;
    }
    // The keep-alive is updated while the task is still held; ending the task comes after it. Only
    // this way of ending also stops the polling.
    user->ReachabilityUpdateKeepAlive();
    user->ReachabilityEndTask();
    taskRunning = false;
    debug->printf("reachability background timeout");
    user->ReachabilityStopPolling();
}

void ReachabilityState::TaskExpired()
{
    debug->printf("reachability background ExpirationHandler");
    // Cancelled even without a running task, so no timeout can follow the expiry.
    timeout.Cancel();
    if (!taskRunning) return;
    user->ReachabilityUpdateKeepAlive();
    user->ReachabilityEndTask();
    taskRunning = false;
}

void ReachabilityState::StopTask()
{
    // Does nothing without a task, so it may be called repeatedly.
    if (!taskRunning) return;
    timeout.Cancel();
    user->ReachabilityUpdateKeepAlive();
    user->ReachabilityEndTask();
    taskRunning = false;
    debug->printf("reachability background stop");
}
