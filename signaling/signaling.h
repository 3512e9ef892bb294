// The signaling service and its instance: the centre of PBX signaling. The
// instance serves the phone web app's sessions on its own path and key pad
// pages on "/keys", owns the PBX connection, is the device-selection and
// hook-device user of the device I/O, and fans connection state out to its
// user, the local sessions and the connection monitors.
#pragma once

#include <set>

#include "appservice/app_updates.h"
#include "appservice/json_api.h"
#include "deviceio/audio_io.h"
#include "deviceio/ringer_io.h"
#include "deviceio/video/videoio.h"
#include "signaling/signaling_interfaces.h"
#include "signaling/signaling_rcc.h"
#include "webserver/plugin/webserver_plugin.h"

class SignalingService;
class SignalingClient;
class SignalingClientMonitor;
class SignalingRegistration;
class SignalingSession;
class KeysSession;
class SignalingCall;
class SignalingRTPTP;

// The build whose static files the web app is redirected to.
constexpr char SIGNALING_BUILD[] = "1611009";
constexpr char SIGNALING_KEYS_PATH[] = "/keys";
// The device whose keys a keys page stands for.
constexpr char SIGNALING_HANDSFREE_DEVICE[] = "Handsfree | Handsfree";
// How long a pending R key waits for its digit, in ms of the monotonic clock.
constexpr unsigned SIGNALING_RKEY_WINDOW_MS = 4000;

// Hook key codes.
enum : int {
    KEY_BS = 8,
    KEY_DEL = 127,
    KEY_EHS_TALK = 129,
    KEY_HOLD = 130,
    EHS_REDIAL = 131,
    KEY_CLEAR = 142,
    KEY_MUTE = 143,
    KEY_SIG = 144,
    KEY_REDIAL = 145,
    KEY_OFFHOOK = 146,
    KEY_OFFHOOK2 = 147,
    KEY_ONHOOK = 148,
    KEY_OFFHOOK3 = 149,
};

// Hook-device capability bits.
constexpr unsigned SIGNALING_CAP_HOOK_DEVICE = 0x10;
constexpr unsigned SIGNALING_CAP_ACQUIRE = 0x20;
// Hook message sent when a device becomes the selected audio device.
constexpr int SIGNALING_HOOK_IDLE = 148;

// One element of the instance's list of connected local sessions.
class SignalingSessionHelper : public istd::listElement<SignalingSessionHelper> {
public:
    explicit SignalingSessionHelper(SignalingSession* session) : session(session) {}
    SignalingSession* session;
};

class Signaling : public ISignaling,
                  public USelectDeviceIo,
                  public UWebserverPlugin,
                  public AppUpdates,
                  public JsonApiContext,
                  public SignalingRcc,
                  public UHookDevice {
public:
    Signaling(IIoMux* iomux, USignaling* user, SignalingService* service, const AppInstanceParams* params);
    ~Signaling() override;

    // AppInstance
    void Stop() override;
    void AppInstanceShutdownTimeout() override;

    // ISignaling
    void SetClient(const char* url, const char* sec, const char* phys, const char* sip, const char* usr,
                   const char* pwd, const char* domain, const char* appdomain, uint32 timeout,
                   bool localInit) override;
    void CloseClient() override;
    void SetRegistration(const char* hw, const char* phys, uint32 timeout) override;
    void RegistrationCheck() override;
    void LookupInfo(const char* number, json_io* msg, uint16 node) override;
    IRTPTP* SetRTPTP4(URTPTP* user, const char* sip, uint32 timeout) override;
    IRTPTP* SetRTPTP6(URTPTP* user, const char* sip, uint32 timeout) override;
    void StartRinging(const char* uuid) override;
    void PhoneStartCallAction(const char* uuid, const char* number, const char* name, bool video,
                              bool complete) override;
    void PhoneAnswerCallAction(const char* uuid) override;
    void PhoneEndCallAction(const char* uuid, int error) override;
    bool DialNotMadeNow(const char* wanted, std::string* why = nullptr) override;
    void PhoneDialNumber(const char* number, const char* sip, const char* dn, int videoMode, bool complete,
                         bool normalize) override;
    void PhoneHoldCallAction(const char* uuid) override;
    void PhoneRetrieveCallAction(const char* uuid) override;
    void PhoneSetMutedCallAction(const char* uuid, bool muted) override;
    void PhoneAudioRouteChanged(const char* uuid, const char* deviceId) override;
    void PhonePlayDtmfCallAction(const char* uuid, const char* digits) override;
    void PhoneStartRinging(const char* uuid) override;
    void PhoneCheckIncomingCall(const char* uuid) override;
    void SetExcludeInterfaces(const char* text) override;
    void SetNoVpnAddresses(bool noVpn) override;
    void SetSip(const char* sip) override;
    void SetRecordingParameters(const char* url, bool pbx, bool force, bool isRecordingByDefaultOn,
                                bool forceDefaultOn, bool recordExternalOnly, bool forceExternalOnly) override;
    void SetSignalingUser(USignaling* user) override;
    void SetSoundPath(const char* path) override;
    unsigned CallCount() override;

    // UWebserverPlugin
    void WebserverPluginHttpListenResult(IWebserverPlugin* plugin, ws_request_type_t requestType,
                                         const char* resourceName, const char* registeredPathForRequest,
                                         uint64 dataSize) override;
    void WebserverPluginWebsocketListenResult(IWebserverPlugin* plugin, const char* path,
                                              const char* registeredPathForRequest, const char* host) override;
    void WebserverPluginClose(IWebserverPlugin* plugin, wsp_close_reason_t reason, bool lastUser) override;

    SignalingRegistration* GetRegistration() override { return registration; }
    IAudioIo* GetAudioIo() override;
    IRingerIo* GetRingerIo() override;
    IVideoIo* GetVideoIo() override;
    IMediaProvider* GetMediaProvider() override;

    // SignalingRcc
    void AddRegistrationMonitor(SignalingRegistrationMonitor* monitor) override;
    void RemoveRegistrationMonitor(SignalingRegistrationMonitor* monitor) override;
    void MonitorSync(SignalingRegistrationMonitor* monitor) override;
    Signaling* RccSignaling() override { return this; }
    // The bridges' current users, which the local sessions hand back.
    URTPTP* RtptpUser(bool v4) const;

    // USelectDeviceIo
    void SelectVideoDevice(const char* app, const char* deviceId) override;
    void SelectAudioDevice(IDeviceIo* reporter, const char* app, const char* deviceId, int type) override;
    void SelectRingerDevice(IDeviceIo* reporter, const char* app, const char* deviceId) override;
    void SelectRingtone(IDeviceIo* reporter, const char* app, const char* ident) override;
    void AudioDeviceList() override;
    void VideoDeviceList() override;
    void RingerDeviceList() override;
    void RingtoneList() override;
    void ChangeVideoDevice(const char* app, const char* deviceId) override;
    void ChangeAudioDevice(IDeviceIo* reporter, const char* app, const char* deviceId, int type) override;
    void StartHookDevice(const char* deviceId, int code, unsigned callId, const char* number,
                         const char* name) override;
    void AudioDeviceRemoved(const char* deviceId) override;
    void VideoDeviceRemoved(const char* deviceId) override;
    void RingerDeviceRemoved(const char* deviceId) override;
    void AudioRouteChanged(const char* deviceId) override;

    // UHookDevice
    void HookDeviceMsg(IAudioIo* reporter, const char* deviceId, const char* message) override;
    void HookKeyReceived(IAudioIo* reporter, const char* deviceId, int key) override;
    void AudioDeviceDelayed(IAudioIo* reporter, const char* deviceIn, const char* deviceOut) override;
    void AudioDeviceOpened(IAudioIo* reporter, const char* deviceIn, const char* deviceOut) override;

    // For the PBX connection.
    void AddClientMonitor(SignalingClientMonitor* monitor);
    void SaveCredentials(const char* url, const char* sec, const char* phys, const char* sip, const char* usr,
                         const char* pwd, const char* domain, const char* appdomain, uint32 timeout);
    void SaveRegistration(const char* hw, const char* phys, uint32 timeout);
    void RegisterToAltPbx();
    void RegisterToRedirectUrl(const char* url);
    void VelmoraData(json_io* msg, uint16 node);
    void ClientState(bool up, bool localInit);
    void RegistrationState(bool up);
    void RegistrationTrouble(const char* why);
    void IncomingCall();
    void RtptpState(SignalingRTPTP* bridge, bool up);
    void AddSession(SignalingSession* session);
    void RemoveSession(SignalingSession* session);
    void HookDeviceSend(const char* deviceId, int code, unsigned callId, const char* number, const char* name);
    void SendHookKey(const char* device, const char* key);
    void KeysSessionClosed(KeysSession* session);
    // Queues an update of the local sessions (only while there are any).
    void QueueUpdate(uint32 type, const char* mt);
    // Sends a message without "src" to every connected local session.
    void SendToSessions(const char* mt, const char* name1, const char* value1, const char* name2,
                        const char* value2);
    // Stops the audio, ringer and video device tests.
    void StopDeviceTests();

    // For the PBX connection (it keeps this current) and the sessions.
    SignalingClient* client;
    SignalingService* service;
    IIoMux* iomux;
    USignaling* user;
    AppUpdatesFilters updateFilters;
    istd::list<SignalingSessionHelper> sessions;
    istd::list<SignalingClientMonitor> clientMonitors;
    istd::list<SignalingRegistrationMonitor> registrationMonitors;
    unsigned sessionCount;
    // Device tests of the local sessions.
    char* testAudioDevice;
    char* testRingerDevice;
    char* testVideoDevice;
    IWebserverPlugin* appPlugin;
    IWebserverPlugin* keysPlugin;

    unsigned Id() const { return (unsigned)(uintptr_t)this; }
    void SetOwnAddress(const char* addr) { SetOwned(&ownAddress, addr); }
    const char* OwnAddress() const { return ownAddress; }
    void SetLastCall(const char* number, const char* sip, const char* dn);
    // The registration's call of that UUID, or none.
    SignalingCall* FindCall(const char* uuid);
    SignalingRegistration* registration;
    // Released calls still waiting for their media to close; the instance
    // may go first, and then tells them.
    std::set<SignalingCall*> closingCalls;
    // The R key is pending at a monotonic time (ms), 0 when none.
    uint64 rkeyTime;
    // Sound downloads of remote call control still running: the instance
    // stops only once every one has wound down (they use its loop, log,
    // sockets and sessions to the end).
    std::set<SignalingRccSessionHttpClient*> downloads;
    // The session that last asked for the sound while a download ran (none
    // once it has gone): the sound plays for it once kept, also when the
    // session that started the download has gone meanwhile; when that
    // download fails, the sound is fetched again from its url.
    SignalingRccSession* rccSoundAsker = nullptr;
    // A download has wound down: a stop that waited for it goes on.
    void RccDownloadEnded();
    // PBX connections detached while their link was closing (the one
    // closed by the stop, one replaced by another PBX's): the instance
    // stops only once every one has closed, since each holds its link,
    // its timers and this instance's log to the end.
    std::set<SignalingClient*> closingClients;
    // A detached connection has closed: a stop that waited for it goes on.
    void ClosingClientGone(SignalingClient* c);

private:
    friend class SignalingCall;
    friend class SignalingRegistration;
    friend class SignalingRccSession;
    friend class SignalingRccSessionHttpClient;
    bool HookKeyOnCalls(const char* device, int key);
    void RkeyHandling(char key);
    void Transfer(SignalingCall* a, SignalingCall* b);
    void AnswerFromKey(SignalingCall* call);
    SignalingCall* NewCall(const char* number, const char* sip, const char* dn, bool complete);
    void LogS(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);
    void Oooops(const char* action, const char* uuid, bool endReport);
    void SetOwned(char** field, const char* value);
    // A device choice applies when the registration's hw id made it.
    bool ForThisPhone(const char* app) const;
    void StartChosenHookDevice();

    bool stopping;
    bool stoppedReported;
    // Stop is ending the running downloads.
    bool endingDownloads = false;
    // The shutdown timeout is cutting the closing connections short.
    bool cancellingClients = false;
    // The stop has bounded the closes of the detached connections.
    bool closingBounded = false;
    char* savedUrl;
    char* savedSec;
    char* savedPhys;
    char* savedSip;
    char* savedUsr;
    char* savedPwd;
    char* savedDomain;
    char* savedAppdomain;
    bool localInit;
    SignalingRTPTP* rtptp4;
    SignalingRTPTP* rtptp6;
    char* audioDeviceId;
    char* changedAudioDeviceId;
    char* ringerDeviceId;
    char* ringtoneId;
    char* videoDeviceId;
    char* ownAddress;
    uint32 hookDeviceState;
    // The call whose tone the device plays (its dial's ringback, its busy
    // tone, its digits): none for the device's own (the call-waiting tone)
    // or once that call is gone.
    SignalingCall* toneCall;
    // The device plays the call-waiting tone: it is for the person while a
    // call waits, and ends when none does (not with another call's tone).
    bool waitingTone;
    bool startVideo;
    bool videoSuppressed;
    uint32 callWaiting;
    bool onhookTransfer;
    bool clir;
    bool dndRejectCall;
    uint32 autoHangup;
    bool recordingUrlSet;
    char* lastCallNumber;
    char* lastCallSip;
    char* lastCallDn;
    char* soundPath;
};

class SignalingService : public AppService, public ISignalingService {
public:
    SignalingService(IIoMux* iomux, ISocketProvider* localSocketProvider, ISocketProvider* tcp,
                     ISocketProvider* tls, IWebserverPluginProvider* pluginProvider,
                     IAppWebsocketClientProvider* websocketClientProvider, IMediaProvider* mediaProvider,
                     SignalingServiceConfig* config, IAudioIo* audioIo, IRingerIo* ringerIo, IVideoIo* videoIo,
                     IAudioIo* altAudioIo, IRingerIo* altRingerIo, void* altThird,
                     IMediaProvider* altMediaProvider, void* remoteMediaObserver, const AppServiceParams* params);
    ~SignalingService() override {}

    // AppService
    void AppServiceApps(istd::list<AppServiceApp>*) override {}
    AppInstance* CreateInstance(const AppInstanceParams* params) override;

    // ISignalingService
    void AppStart(const AppInstanceParams* params) override { AppService::AppStart(params); }
    ISignaling* CreateSignaling(USignaling* user, const AppInstanceParams* params) override;
    ISignaling* GetSignaling() override { return instance; }
    AppService* GetAppService() override { return this; }
    void SetTimerSource(ISignalingTimerSource* source) override { timerSource = source; }

    IIoMux* GetIoMux() { return iomux; }

    ISocketProvider* localSocketProvider;
    ISocketProvider* tcp;
    ISocketProvider* tls;
    IWebserverPluginProvider* pluginProvider;
    IAppWebsocketClientProvider* websocketClientProvider;
    IMediaProvider* mediaProvider;
    SignalingServiceConfig* config;
    IAudioIo* audioIo;
    IRingerIo* ringerIo;
    IVideoIo* videoIo;
    IAudioIo* altAudioIo;
    IRingerIo* altRingerIo;
    void* altThird;
    IMediaProvider* altMediaProvider;
    void* remoteMediaObserver;
    ISignalingTimerSource* timerSource;
    Signaling* instance;
};
