// PBX signaling as the rest of the core sees it: the settings record the
// start-up builds, the service's factory, the instance interface the
// signaling app drives, and the callbacks signaling reports through.
#pragma once

#include <string>

#include "appservice/appservice.h"
#include "runtime/debug.h"
#include "runtime/int_types.h"
#include "runtime/istd_list.h"

class IIoMux;
class ISocketProvider;
class ISocketContext;
class IWebserverPluginProvider;
class IAppWebsocketClientProvider;
class IMediaProvider;
class IAudioIo;
class IRingerIo;
class IDeviceIo;
class IVideoIo;
class ISignaling;
class ITimer;
class UTimer;
class json_io;
class SignalingCallMonitor;
class SignalingCall;
class IRTPTP;
class URTPTP;

// Every signaling log line carries LOG_SIGNALING (runtime/debug.h).

// The media port ranges a fresh settings record holds.
constexpr uint16 SIGNALING_AUDIO_PORT_MIN = 50000;
constexpr uint16 SIGNALING_AUDIO_PORT_MAX = 50099;
constexpr uint16 SIGNALING_VIDEO_PORT_MIN = 50100;
constexpr uint16 SIGNALING_VIDEO_PORT_MAX = 50199;

// The one record of signaling settings: filled partly at start-up, partly
// by the signaling app and partly from the PBX's registration answer. The
// texts are owned (malloc'ed) and freed with the record.
class SignalingServiceConfig {
public:
    SignalingServiceConfig() {}
    ~SignalingServiceConfig();
    SignalingServiceConfig(const SignalingServiceConfig&) = delete;
    SignalingServiceConfig& operator=(const SignalingServiceConfig&) = delete;

    // Replaces an owned text with a copy of value (none for null).
    static void SetText(char** field, const char* value);

    ISocketProvider* udp = nullptr;
    ISocketProvider* tcp = nullptr;
    ISocketProvider* tls = nullptr;
    ISocketContext* dtls = nullptr;
    uint16 audioPortMin = SIGNALING_AUDIO_PORT_MIN;
    uint16 audioPortMax = SIGNALING_AUDIO_PORT_MAX;
    uint16 videoPortMin = SIGNALING_VIDEO_PORT_MIN;
    uint16 videoPortMax = SIGNALING_VIDEO_PORT_MAX;
    char* stun = nullptr;
    char* turn = nullptr;
    char* turnUsr = nullptr;
    char* turnPwd = nullptr;
    uint32 unused = 0;
    uint8 stunSlow = 0;
    uint8 turnOnly = 0;
    uint8 iceNoHost = 0;
    uint32 dropTx = 0;
    uint32 dropRx = 0;
    char* pbxHost = nullptr;
    uint8 noVpnAddresses = 0;
    char* sip = nullptr;
    char* recordingUrl = nullptr;
    uint8 recordingByDefaultOn = 0;
    uint8 recordExternalOnly = 0;
    char* recordingUsr = nullptr;
    char* recordingPwd = nullptr;
    uint8 recordRtpStream = 0;
    char* excludeInterfaces = nullptr;
    uint8 test = 0;
};

// Call-screen flags: video, DTMF, holding, grouping, ungrouping, and two
// bytes whose meaning depends on the report.
struct SignalingCallFlags {
    uint8 bytes[8];
};

// The signaling app's side. Every report is skipped while there is none.
class USignaling {
public:
    virtual void SignalingClosed(ISignaling* signaling) = 0;
    virtual void ClientState(bool up, bool localInit) = 0;
    virtual void SaveCredentials(const char* url, const char* sec, const char* phys, const char* app,
                                 const char* usr, const char* pwd, const char* domain, const char* appdomain,
                                 int32 timeout) = 0;
    virtual void SaveRegistration(const char* hw, const char* phys, int32 timeout) = 0;
    virtual void RegistrationState(bool registered) = 0;
    // Why the PBX cannot be reached or refused the login; once per try.
    virtual void RegistrationTrouble(const char* /*why*/) {}
    virtual void UserSession(bool started) = 0;
    virtual void SetDnd(bool dnd) = 0;
    virtual void SendEvent(uint32 code, const char* error, const char* src) = 0;
    virtual bool IsClientConnected() = 0;
    virtual bool IsServerConnected() = 0;
    virtual void SoftphoneAppWindowTitle(const char* title) = 0;
    virtual void BringWindowToForeground() = 0;
    virtual bool HasCredentials() = 0;
    virtual void WakeLauncher() = 0;
    virtual void RingtoneSelected(const char* ringtone) = 0;
    virtual void ReportNewIncomingCall(const char* id, const char* number, int32 numOff, const char* sip,
                                       const char* dn, const char* diverting, const char* called,
                                       const char* transferring, SignalingCallFlags flags) = 0;
    virtual void ReportCallEnded(const char* id, int32 reason, bool ignoreCallScreen, const char* reconnectId) = 0;
    virtual void ReportMissedCall(const char* id, const char* number, int32 numOff, const char* sip,
                                  const char* dn, int32 reason) = 0;
    virtual void ReportCallHold(const char* id) = 0;
    virtual void ReportCallRetrieve(const char* id) = 0;
    virtual void ReportCallConnected(const char* id, bool connected, const char* number, int32 numOff,
                                     const char* sip, const char* dn, const char* diverting, const char* called,
                                     SignalingCallFlags flags) = 0;
    virtual void RequestStartCall(const char* id, const char* number, const char* dn, bool video,
                                  bool complete) = 0;
    virtual void RequestStartRinging(const char* id) = 0;
    virtual void ReportOutgoingCallAlerting(const char* id, const char* dn, const char* sip, const char* number,
                                            int32 numOff, bool ignoreCallScreen) = 0;
    virtual void ReportNameIdentification(const char* id, const char* number, const char* sip, const char* dn,
                                          const char* diverting, const char* called, const char* transferring,
                                          SignalingCallFlags flags) = 0;
    virtual void LookUp(const char* source, const char* lookup, const char* prefixIntl, const char* prefixNtl,
                        const char* prefixExt, const char* country, const char* area, const char* subscriber) = 0;

protected:
    ~USignaling() {}
};

// How remote call control and the RTP-to-phone bridges follow the
// registration. ownerKey: 0 remote call control, 1 the bridge.
class SignalingRegistrationMonitor : public istd::listElement<SignalingRegistrationMonitor> {
public:
    explicit SignalingRegistrationMonitor(uint32 ownerKey = 0) : ownerKey(ownerKey) {}
    ~SignalingRegistrationMonitor() override {}
    virtual void RegistrationState(bool up) = 0;
    virtual SignalingCallMonitor* CallAdded(SignalingCall* call) = 0;
    virtual void CallMessage(const char* type, json_io* msg, uint16 node) = 0;
    // True while the monitor has a call of its own on the id, on the
    // registration's link: a new call is not given the id.
    virtual bool UsesCallId(int) const { return false; }

    uint32 ownerKey;
};

// The signaling instance as the signaling app drives it.
class ISignaling : public AppInstance {
public:
    ISignaling(AppService* service, const AppInstanceParams* params) : AppInstance(service, params) {}

    virtual void SetClient(const char* url, const char* sec, const char* phys, const char* sip, const char* usr,
                           const char* pwd, const char* domain, const char* appdomain, uint32 timeout,
                           bool localInit) = 0;
    virtual void CloseClient() = 0;
    virtual void SetRegistration(const char* hw, const char* phys, uint32 timeout) = 0;
    virtual void RegistrationCheck() = 0;
    virtual void LookupInfo(const char* number, json_io* msg, uint16 node) = 0;
    virtual IRTPTP* SetRTPTP4(URTPTP* user, const char* sip, uint32 timeout) = 0;
    virtual IRTPTP* SetRTPTP6(URTPTP* user, const char* sip, uint32 timeout) = 0;
    virtual void StartRinging(const char* uuid) = 0;
    virtual void PhoneStartCallAction(const char* uuid, const char* number, const char* name, bool video,
                                      bool complete) = 0;
    virtual void PhoneAnswerCallAction(const char* uuid) = 0;
    virtual void PhoneEndCallAction(const char* uuid, int error) = 0;
    // One call is dialled at a time: while another dial of the person's is
    // still being set up, says why the dial of wanted is not made (and puts
    // it in *why, when given) and returns true.
    virtual bool DialNotMadeNow(const char*, std::string* = nullptr) { return false; }
    virtual void PhoneDialNumber(const char* number, const char* sip, const char* dn, int videoMode,
                                 bool complete, bool normalize) = 0;
    virtual void PhoneHoldCallAction(const char* uuid) = 0;
    virtual void PhoneRetrieveCallAction(const char* uuid) = 0;
    virtual void PhoneSetMutedCallAction(const char* uuid, bool muted) = 0;
    virtual void PhoneAudioRouteChanged(const char* uuid, const char* deviceId) = 0;
    virtual void PhonePlayDtmfCallAction(const char* uuid, const char* digits) = 0;
    virtual void PhoneStartRinging(const char* uuid) = 0;
    virtual void PhoneCheckIncomingCall(const char* uuid) = 0;
    virtual void SetExcludeInterfaces(const char* text) = 0;
    virtual void SetNoVpnAddresses(bool noVpn) = 0;
    virtual void SetSip(const char* sip) = 0;
    virtual void SetRecordingParameters(const char* url, bool pbx, bool force, bool isRecordingByDefaultOn,
                                        bool forceDefaultOn, bool recordExternalOnly, bool forceExternalOnly) = 0;
    virtual void SetSignalingUser(USignaling* user) = 0;
    virtual void SetSoundPath(const char* path) = 0;
    virtual unsigned CallCount() = 0;
};

// Who runs the PBX connection's timers. The loop's own timers by default;
// tests put a clock of their own here to walk the reconnect schedule.
class ISignalingTimerSource {
public:
    virtual void TimerStart(ITimer* timer, UTimer* user, unsigned ms) = 0;
    virtual void TimerCancel(ITimer* timer) = 0;
    virtual bool TimerRunning(ITimer* timer) = 0;
    // The time on the clock the timers run on, in milliseconds: the spans
    // between a call's events are measured on it too.
    virtual uint64 NowMs() = 0;

protected:
    ~ISignalingTimerSource() {}
};

class ISignalingService {
public:
    // The alternates are for a remote-services client this system does not
    // have; the start-up passes none.
    static ISignalingService* Create(IIoMux* iomux, ISocketProvider* localSocketProvider, ISocketProvider* tcp,
                                     ISocketProvider* tls, IWebserverPluginProvider* pluginProvider,
                                     IAppWebsocketClientProvider* websocketClientProvider,
                                     IMediaProvider* mediaProvider, SignalingServiceConfig* config,
                                     IAudioIo* audioIo, IRingerIo* ringerIo, IVideoIo* videoIo,
                                     IAudioIo* altAudioIo, IRingerIo* altRingerIo, void* altThird,
                                     IMediaProvider* altMediaProvider, void* remoteMediaObserver,
                                     const AppServiceParams* params);
    virtual ~ISignalingService() {}
    virtual void AppStart(const AppInstanceParams* params) = 0;
    virtual ISignaling* CreateSignaling(USignaling* user, const AppInstanceParams* params) = 0;
    virtual ISignaling* GetSignaling() = 0;
    // The service is an AppService: what the start-up hands to shutdown.
    virtual AppService* GetAppService() = 0;
    // For tests: the timers of PBX connections (none: the loop's).
    virtual void SetTimerSource(ISignalingTimerSource* source) = 0;
};
