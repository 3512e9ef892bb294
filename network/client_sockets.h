// The process-wide tracker of client socket activity. It tells the platform
// layer when sockets carry traffic: UDP sockets bound (calls and media),
// recent TCP receive activity and multicast receivers.
#pragma once

#include <cstdint>

class IIoMux;

// The tracker as the platform object's user.
class UClientSockets {
public:
    virtual void TimerExpired() = 0;

protected:
    ~UClientSockets() {}
};

// The platform object behind the tracker. It exists while at least one UDP
// or TCP client provider that made a socket exists.
class IClientSockets {
public:
    virtual ~IClientSockets() {}
    virtual void StartActivityTimer(unsigned ms) = 0;
    virtual void StopActivityTimer() = 0;
    virtual void SocketsActive(int active) = 0;
    virtual void CommunicationActive(bool active) = 0;
    virtual void MulticastReceiveActive(int active) = 0;
    // The activity timer expired: hands it on to the user.
    virtual void TimerExpired() = 0;
};

class ClientSockets : public UClientSockets {
public:
    // Makes the platform object for the first provider's loop.
    typedef IClientSockets* (*PlatformFactory)(IIoMux* iomux, UClientSockets* user);

    // The platform layer may put its own object in place of the default one;
    // takes effect when the next platform object is made. Null restores the
    // default.
    static void SetPlatformFactory(PlatformFactory factory);

    // A provider made its first socket / a provider that did is destroyed.
    void ProviderAdded(IIoMux* iomux);
    void ProviderRemoved();
    // A client TCP socket received (or accepted).
    void ReceiveActivity();
    // A client UDP socket's bind succeeded / it is shut down or deleted.
    void UdpCounted();
    void UdpUncounted();
    void MulticastCounted();
    void MulticastUncounted();

    void TimerExpired() override;

    IClientSockets* platform = nullptr;
    int32_t providers = 0;
    int32_t udpActive = 0;
    int32_t multicastActive = 0;
    // Countdown 3 .. 0 of recent TCP receive activity, one step per second.
    int32_t activity = 0;
};

// The one tracker of the process.
extern ClientSockets clientSockets;
