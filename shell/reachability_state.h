// What the shell makes of reachability: the pair (connectivity up, on Wi-Fi)
// for the core, the registration check when the network comes back, and a
// short background task after each change that keeps the application
// running while it re-registers (longer while a call's audio is presented).
//
// The delegate's other parts (the window, the core's event word, the
// registration check, the no-media-call mode, background tasks, the poll
// timer) are reached through UReachabilityState. Main loop only.
#pragma once

#include <cstdint>

#include "shell/reachability.h"
#include "runtime/iomux.h"

class UReachabilityState {
public:
    virtual bool ReachabilityUiStarted() = 0;               // uiStarted
    virtual void ReachabilitySetConnectivity(bool up, bool onWifi) = 0;  // ios_main_set_connectivity
    virtual void ReachabilityRegistrationCheck() = 0;       // forms_event_registration_check
    virtual void ReachabilityUpdateNoMediaCall() = 0;       // updateNoMediaCall
    virtual bool ReachabilityInBackground() = 0;
    virtual bool ReachabilityCallPresentation() = 0;        // callPresentation
    virtual void ReachabilityUpdateKeepAlive() = 0;         // updateKeepAlive
    virtual void ReachabilityStopPolling() = 0;             // stopPolling
    // Begins the background task "ReachabilityBackgroundTask"; the platform's
    // expiration comes back as ReachabilityState::TaskExpired. False: none.
    virtual bool ReachabilityBeginTask(const char* name) = 0;
    virtual void ReachabilityEndTask() = 0;
    // Every update, before the core is told: the state as it now is.
    virtual void ReachabilityUpdated(bool /*up*/, uint32_t /*address*/) {}

protected:
    ~UReachabilityState() {}
};

class ReachabilityState final : public UReachability, public UTimer {
public:
    // upMs, downMs: how long the task lasts after a change with and without
    // connectivity (13 s and 1 s).
    ReachabilityState(IIoMux* iomux, UReachabilityState* user, unsigned upMs = 13000, unsigned downMs = 1000);
    ~ReachabilityState();

    // updateInterfaceWithReachability: the one place where the state changes
    // and the core is told.
    void Update(int status, uint32_t address);
    // The same with the notifier's state read now (the callers besides the
    // notifier: start of the user interface, cellular calls, pushes).
    void Refresh();
    void StartTask();
    void StopTask();
    // The platform ended the granted time.
    void TaskExpired();

    void ReachabilityChanged(Reachability* reachability, int status, uint32_t address) override;
    void TimerOnTimeout(ITimer* timer) override;

    // The notifier, started on first use.
    Reachability* Notifier();
    bool connectivityUp = false;
    uint32_t ipAddress = 0;   // network byte order
    bool taskRunning = false;

private:
    int lastStatus = REACHABILITY_NONE;
    UReachabilityState* user;
    unsigned upMs, downMs;
    Reachability notifier;
    bool notifierStarted = false;
    ITimer timeout;
};
