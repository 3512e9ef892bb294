// The network reachability notifier of this platform: the kernel's routing
// messages (rtnetlink) on the main loop. Each link, address or route change
// re-reads the state, and a change of status or of the device's IPv4
// address reaches the user.
//
// Status from the default route: none 0; a WWAN device (its uevent says
// DEVTYPE=wwan) or the configured secondary interface 2; any other 1 (a
// wired link counts as local network, like Wi-Fi). Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/iomux.h"

constexpr int REACHABILITY_NONE = 0;
constexpr int REACHABILITY_WIFI = 1;
constexpr int REACHABILITY_WWAN = 2;

class Reachability;

class UReachability {
public:
    // The status or the address (network byte order, 0 for none) changed.
    virtual void ReachabilityChanged(Reachability* reachability, int status, uint32_t address) = 0;

protected:
    ~UReachability() {}
};

class Reachability final : public UIoContext {
public:
    Reachability(IIoMux* iomux, UReachability* user);
    ~Reachability();

    // Opens the routing socket and reads the state once; false (logged) when
    // the socket cannot be had. Nothing reaches the user before a change.
    bool Start();
    void Stop();

    // The state as last read.
    int Status() const { return status; }
    uint32_t Address() const { return address; }
    // Reads the state now (the status of the default route's device and the
    // device's address).
    static int CurrentStatus();

    // Whether a datagram of routing messages is well formed and holds a
    // link, address or route message; the lengths are checked before any
    // header is read.
    static bool Relevant(const uint8_t* data, size_t length);

    void IoContextNotify(bool readable, bool writable) override;

private:
    void Update();

    IIoMux* iomux;
    UReachability* user;
    int status = REACHABILITY_NONE;
    uint32_t address = 0;
};
