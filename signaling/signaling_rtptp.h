// RTP-to-phone bridging: a call from the client to one phone, kept up for as
// long as the registration is, without audio or video device. The audio
// RTP that arrives on it goes to the bridge's user, which also hears when
// the call is up and when it is down. Bridge calls carry owner key 1, so
// remote call control never sees them.
#pragma once

#include <string>

#include "runtime/iomux.h"
#include "signaling/call.h"
#include "signaling/signaling_interfaces.h"

class Signaling;
class SignalingCall;
class SignalingRTPTP;

constexpr uint32 RTPTP_OWNER_KEY = 1;
constexpr uint32 RTPTP_DEFAULT_TIMEOUT_MS = 1000;

// What the signaling instance hands out for a bridge.
class IRTPTP {
public:
    virtual void RTPTPNothing() {}

protected:
    ~IRTPTP() {}
};

// The bridge's user.
class URTPTP {
public:
    virtual void RTPTPState(bool up) = 0;
    // One received audio RTP packet of the bridging call.
    virtual void RTPTPRecv(const void* data, unsigned length) = 0;

protected:
    ~URTPTP() {}
};

// The monitor on the bridging call: up on "conn", down on "rel".
class SignalingRTPTPCall : public SignalingCallMonitor {
public:
    SignalingRTPTPCall(SignalingRTPTP* bridge, SignalingCall* call);
    ~SignalingRTPTPCall() override;

    void MonitorXmit(const char* type, json_io* msg, uint16 node) override;
    void MonitorRecv(const char* type, json_io* msg, uint16 node) override;
    void MonitorSync() override;

    SignalingRTPTP* bridge;
};

class SignalingRTPTP : public SignalingRegistrationMonitor, public UTimer, public IRTPTP {
public:
    explicit SignalingRTPTP(Signaling* signaling);
    ~SignalingRTPTP() override;

    // Returns the bridge, or none when it has deleted itself (no SIP name
    // and no user).
    SignalingRTPTP* Update(URTPTP* user, const char* sip, uint32 timeout);

    // SignalingRegistrationMonitor
    void RegistrationState(bool up) override;
    SignalingCallMonitor* CallAdded(SignalingCall*) override { return nullptr; }
    void CallMessage(const char*, json_io*, uint16) override {}

    // UTimer
    void TimerOnTimeout(ITimer*) override {}

    // From the bridging call's monitor.
    void State(bool up);
    void CallGone(SignalingRTPTPCall* gone);

    URTPTP* User() const { return user; }
    const char* Sip() const { return hasSip ? sip.c_str() : nullptr; }
    SignalingRTPTPCall* BridgeCall() const { return call; }
    uint32 Timeout() const { return timeout; }
    unsigned Id() const { return (unsigned)(uintptr_t)this; }

private:
    void ClearBridgeCall();
    void Log(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);

    Signaling* signaling;
    URTPTP* user;
    std::string sip;
    bool hasSip;
    uint32 timeout;
    SignalingRTPTPCall* call;
    bool monitoring;
};
