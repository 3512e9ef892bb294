/*
 * Keeps one outgoing call to a configured SIP name while there is a registration to place it on.
 * Update stores the target and subscribes to registration state, RegistrationState creates the
 * call together with its monitor, and the monitor turns "conn" and "rel" messages into State,
 * which informs signaling and then the user. Bridge and monitor point at each other, so whichever
 * is destroyed first clears the other's pointer: the bridge nulls call->bridge, the monitor calls
 * CallGone.
 */
#include "signaling/signaling_rtptp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "signaling/call.h"
#include "signaling/registration.h"
#include "signaling/signaling.h"

namespace {

const char* Text(const char* s)
{
    return s ? s : "-";
}

bool Is(const char* a, const char* b)
{
    return a && !strcmp(a, b);
}

}  // namespace

// ---------------------------------------------------------------- call monitor

SignalingRTPTPCall::SignalingRTPTPCall(SignalingRTPTP* bridge, SignalingCall* call)
    : SignalingCallMonitor(call), bridge(bridge)
{
    call->Log("%x:SignalingRTPTPCall()", (unsigned)(uintptr_t)this);
}

SignalingRTPTPCall::~SignalingRTPTPCall()
{
    if (call) call->Log("%x:~SignalingRTPTPCall()", (unsigned)(uintptr_t)this);
    // The call deletes its monitors as it ends: the bridge must not clear
    // it any more.
    if (bridge) bridge->CallGone(this);
}

void SignalingRTPTPCall::MonitorXmit(const char* type, json_io*, uint16)
{
    if (call) call->Log("%x:SignalingRTPTPCall::MonitorXmit(%s)", (unsigned)(uintptr_t)this, Text(type));
    // Only a release counts in this direction: the bridge places the call, so the "conn" that
    // brings it up is one it receives.
    if (Is(type, "rel") && bridge) bridge->State(false);
}

void SignalingRTPTPCall::MonitorRecv(const char* type, json_io*, uint16)
{
    if (call) call->Log("%x:SignalingRTPTPCall::MonitorRecv(%s)", (unsigned)(uintptr_t)this, Text(type));
    if (!bridge) return;
    if (Is(type, "conn")) bridge->State(true);
    else if (Is(type, "rel")) bridge->State(false);
}

void SignalingRTPTPCall::MonitorSync()
{
    if (call) call->Log("%x:SignalingRTPTPCall::MonitorSync()", (unsigned)(uintptr_t)this);
}

// ---------------------------------------------------------------- bridge

SignalingRTPTP::SignalingRTPTP(Signaling* signaling)
    : SignalingRegistrationMonitor(RTPTP_OWNER_KEY),
      signaling(signaling),
      user(nullptr),
      hasSip(false),
      timeout(RTPTP_DEFAULT_TIMEOUT_MS),
      call(nullptr),
      monitoring(false)
{
    Log("%x:SignalingRTPTP()", Id());
}

SignalingRTPTP::~SignalingRTPTP()
{
    if (call) call->bridge = nullptr;
    if (monitoring) signaling->RemoveRegistrationMonitor(this);
}

void SignalingRTPTP::Log(const char* fmt, ...)
{
    if (!(signaling->logFlags & LOG_SIGNALING)) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // A longer text is cut to 1023 characters. It is passed on through "%s", so percent signs in
    // it are not read as formats again.
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    signaling->Log(LOG_SIGNALING, "%s", text);
}

void SignalingRTPTP::ClearBridgeCall()
{
    if (!call) return;
    // Clearing the call can destroy the monitor, whose destructor nulls the member through
    // CallGone. The local copy is compared with the member afterwards, and only a match means the
    // monitor may still be touched.
    SignalingRTPTPCall* c = call;
    // The release reports the bridge down; a call that outlives it (its
    // media still closing) is forgotten here.
    if (c->call) c->call->ClearCall(0);
    if (call == c) {
        c->bridge = nullptr;
        call = nullptr;
    }
}

SignalingRTPTP* SignalingRTPTP::Update(URTPTP* newUser, const char* newSip, uint32 newTimeout)
{
    Log("%x:SignalingRTPTP::Update(sip=%s) timeout=%d", Id(), Text(newSip), (int)newTimeout);
    user = newUser;
    if (!newSip) {
        sip.clear();
        hasSip = false;
        ClearBridgeCall();
        if (monitoring) signaling->RemoveRegistrationMonitor(this);
        monitoring = false;
        if (!user) {
            delete this;
            return nullptr;
        }
        return this;
    }
    // Zero keeps the value set before, at first the default of 1000 ms.
    if (newTimeout) timeout = newTimeout;
    if (hasSip) {
        // The same name leaves a running call alone; only the user and the timeout have changed.
        if (sip == newSip) return this;
        ClearBridgeCall();
        if (monitoring) signaling->RemoveRegistrationMonitor(this);
        monitoring = false;
    }
    sip = newSip;
    hasSip = true;
    monitoring = true;
    // Comes last, so a RegistrationState call made from within it would already find the name and
    // the flags set.
    signaling->AddRegistrationMonitor(this);
    return this;
}

void SignalingRTPTP::RegistrationState(bool up)
{
    Log("%x:SignalingRTPTP::RegistrationState(up=%x)", Id(), (unsigned)up);
    SignalingRegistration* reg = signaling->GetRegistration();
    // A bridging call that still runs is kept: one call per bridge.
    if (!up || !reg || !hasSip || call) return;
    SignalingCall* c = new SignalingCall(reg, RTPTP_OWNER_KEY, 0, nullptr, sip.c_str(), nullptr, true);
    // The monitor is in place before StartCall, so messages caused by the start already reach the
    // bridge.
    call = new SignalingRTPTPCall(this, c);
    c->StartCall(nullptr, nullptr, user, this);
}

void SignalingRTPTP::State(bool up)
{
    signaling->RtptpState(this, up);
    if (user) user->RTPTPState(up);
}

void SignalingRTPTP::CallGone(SignalingRTPTPCall* gone)
{
    // The comparison keeps a monitor that ends late from clearing the pointer to a newer call.
    if (call == gone) call = nullptr;
}
