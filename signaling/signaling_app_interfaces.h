// What the signaling app and the client core ask of each other: the native
// call screen and the local notifications of the platform (implemented by
// the client core), the call-screen actions and notification taps coming
// back (implemented by the signaling app), and the client core's side of the
// registration state. Loop thread only.
#pragma once

#include "runtime/int_types.h"

// Flags word of the call-screen reports (new incoming call, call updated).
constexpr unsigned CX_FLAG_VIDEO = 0x1;
constexpr unsigned CX_FLAG_DTMF = 0x2;
constexpr unsigned CX_FLAG_HOLDING = 0x4;
constexpr unsigned CX_FLAG_GROUPING = 0x8;
constexpr unsigned CX_FLAG_UNGROUPING = 0x10;

// The native call screen, as the signaling app reports to it.
class ICallKit {
public:
    virtual void CxUse(bool use, const char* ringtone, bool video, int maxGroups, int callsPerGroup) = 0;
    virtual void CxReportNewIncomingCall(const char* uuid, const char* number, const char* name,
                                         const char* transfer, const char* called, unsigned flags) = 0;
    virtual void CxReportOutgoingCallConnecting(const char* uuid) = 0;
    virtual void CxReportOutgoingCallConnected(const char* uuid) = 0;
    virtual void CxReportCallUpdated(const char* uuid, const char* number, const char* name, const char* transfer,
                                     const char* called, unsigned flags) = 0;
    virtual void CxReportCallEnded(const char* uuid, int reason) = 0;
    virtual void CxRequestStartCall(const char* uuid, const char* number, const char* name, bool video) = 0;
    virtual void CxRequestEndCall(const char* uuid) = 0;
    virtual void CxRequestSetHeldCall(const char* uuid, bool held) = 0;
    virtual void CxRequestSetMutedCall(const char* uuid, bool muted) = 0;
    virtual void CxRequestSetGroupCall(const char* uuid, const char* other) = 0;
    virtual void CxRequestPlayDtmf(const char* uuid, const char* digits) = 0;

protected:
    ~ICallKit() {}
};

// The call screen's actions, as the client core hands them on.
class UCallKit {
public:
    virtual void CxSupported(bool supported) = 0;
    virtual void CxStartCallAction(const char* uuid, const char* number, const char* name, bool video) = 0;
    virtual void CxAnswerCallAction(const char* uuid) = 0;
    virtual void CxEndCallAction(const char* uuid, int error) = 0;
    virtual void CxSetHeldCallAction(const char* uuid, bool held) = 0;
    virtual void CxSetMutedCallAction(const char* uuid, bool muted) = 0;
    virtual void CxAudioRouteChanged(const char* uuid, const char* route) = 0;
    virtual void CxSetGroupCallAction(const char* uuid, const char* other) = 0;
    virtual void CxPlayDtmfCallAction(const char* uuid, const char* digits) = 0;
    virtual void CxCallError(const char* uuid, int error) = 0;
    virtual void CxShowIncomingCallUI(const char* uuid) = 0;
    virtual void CxCheckIncomingCall(const char* uuid) = 0;

protected:
    ~UCallKit() {}
};

// Notification types.
constexpr int NOTIFICATION_PHONE_CALL = 1;
constexpr int NOTIFICATION_HOLD_PHONE_CALL = 2;
constexpr int NOTIFICATION_END_PHONE_CALL = 3;

class UNotifications {
public:
    // action: 0 tapped, 1 accept, 2 reject, 3 reply (with the text).
    virtual void LocalNotificationClicked(const char* ref, int action, const char* replyText) = 0;

protected:
    ~UNotifications() {}
};

class INotifications {
public:
    // user: who learns of the taps on this notification.
    virtual void AddNotification(const char* ref, int type, const char* title, const char* text,
                                 const char* smallIcon, const char* largeIcon, const char* sound,
                                 const char* buttonTitle, const char* acceptTitle, const char* rejectTitle,
                                 const char* replyTitle, const char* link, UNotifications* user) = 0;
    virtual void RemoveNotification(const char* ref) = 0;

protected:
    ~INotifications() {}
};

// The client core's side of the signaling app: the shell events
// "PHONE/ACTIVE-USER-REGSTATE" and "FORMS/SHOW-IF-LOCKED" / "FORMS/HIDE-IF-LOCKED".
class USignalingApp {
public:
    virtual void RegistrationState(bool registered) = 0;
    // Why the registration cannot come up (USignaling::RegistrationTrouble).
    virtual void RegistrationTrouble(const char* /*why*/) {}
    virtual void ShowIfLocked(bool show) = 0;

protected:
    ~USignalingApp() {}
};

// The signaling app as the client core drives it.
class ISignalingApp {
public:
    // A call the platform started (call history, voice assistant, dial
    // events): true when the signaling app takes it; else it goes to the
    // launcher's web apps.
    virtual bool StartCall(const char* sip, const char* number, const char* dn, int videoMode, bool normalize) = 0;
    // Why the last call StartCall took was not made after all ("" when it
    // was, or still waits for the registration), in the person's words.
    virtual const char* DialRefusal() const { return ""; }
    virtual bool HasCalls() = 0;
    // The shell's registration check, for the signaling instance.
    virtual void RegistrationCheck() = 0;

protected:
    ~ISignalingApp() {}
};

// The client configuration's part that signaling reads.
class ISignalingConfig {
public:
    virtual void SetExcludeInterfaces(const char* text) = 0;
    virtual void SetNoVpnAddresses(bool noVpn) = 0;
    virtual void SetSip(const char* sip) = 0;
    virtual void SetRecordingParameters(const char* url, bool force, bool isRecordingByDefaultOn,
                                        bool forceDefaultOn, bool recordExternalOnly, bool forceExternalOnly) = 0;

protected:
    ~ISignalingConfig() {}
};

// What the remote-services side tells the local services (a remote client
// or server connecting); nothing in this system produces these events yet.
class URemoteServices {
public:
    virtual void ClientConnected() = 0;
    virtual void ClientDisconnected() = 0;
    virtual void ServerConnected() = 0;
    virtual void ServerDisconnected() = 0;
    virtual void RemoteServicesReserved() = 0;

protected:
    ~URemoteServices() {}
};
