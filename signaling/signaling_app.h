// The signaling app: links this client's PBX signaling to everything outside
// it. It keeps the signaling settings in the local storage, follows the
// PBX's choice of the default phone app, places the calls the platform asks
// for, reports calls to the native call screen or as local notifications,
// turns call-screen actions and notification taps into call control, and
// consumes the phone, lookup and avatar APIs of the PBX's web apps over the
// local API relay. Loop thread only.
#pragma once

#include <string>

#include "appservice/apiwebsocket_client.h"
#include "appservice/launcherapihandler.h"
#include "runtime/istd_list.h"
#include "signaling/signaling_app_interfaces.h"
#include "signaling/signaling_interfaces.h"

// Declared ahead of its definition because the three consumers below keep a pointer back to the
// app, while the app in turn holds pointers to them.
class SignalingApp;

constexpr uint64 SIGNALING_APP_RELAY_LOG_FLAGS = 0x8001;
// UserSession puts this title back once the last user interface session has ended, but only where
// a window title was set before. Without a title Focus does nothing.
constexpr char SIGNALING_APP_WINDOW_TITLE[] = "velmora Ordalis";
constexpr unsigned SIGNALING_APP_START_CALL_STEP_MS = 200;
// The limit is ten steps of the constant above: 10 * 200 ms = 2000 ms. Change the two together so
// that the limit stays a whole number of steps.
constexpr unsigned SIGNALING_APP_START_CALL_MAX_MS = 2000;
// The delay ReportCallEnded arms on the default provider timer when a call ends with no user
// interface session open and the default provider removed.
constexpr unsigned SIGNALING_APP_RELEASE_STEP_MS = 500;
// Counts the characters only. The array that holds the salt is one longer, for the closing NUL.
constexpr size_t SIGNALING_APP_SALT_LENGTH = 16;

// A contact search's answers; no contact search is attached in this system.
class USearchContact {
public:
    virtual void SearchContactResult(const char* number, json_io* msg, uint16 node) = 0;
    virtual void SearchContactClosed() = 0;

protected:
    // Protected and not virtual: nobody can delete an implementer through this interface, so its
    // lifetime stays with whoever made it.
    ~USearchContact() {}
};

// One call the signaling app has seen.
class SignalingAppCall : public istd::listElement<SignalingAppCall> {
public:
    SignalingAppCall() {}
    ~SignalingAppCall() override;
    // Set when AddCall makes the entry. An unconnected incoming call that ends can leave a
    // missed-call notification, while an outgoing one only takes its hang-up notification away.
    bool incoming = false;
    // False both while the call rings or dials and while it is held, so read it together with
    // held: a call with both false has not been connected yet.
    bool connected = false;
    // The app changes this together with connected, so at most one of the two is true. Going on
    // hold clears connected, and ReportCallConnected clears held again.
    bool held = false;
    // One half of a handshake with the native call screen: a ringing request that arrived before
    // the incoming screen was up is remembered here, and CxShowIncomingCallUI then starts the
    // ringing.
    bool ringingRequested = false;
    // The other half of the handshake. While it is false, RequestStartRinging holds a known call's
    // ringing back if a native call screen is in use.
    bool incomingUiShown = false;
    // A copy owned by the entry, as are the other texts. It can be null, and FindCall then never
    // returns this entry.
    char* id = nullptr;
    char* number = nullptr;
    char* sip = nullptr;
    // For an incoming call with a native call screen this first holds the composed display text,
    // not the bare name. ReportNameIdentification later replaces it with the plain name it is
    // given.
    char* dn = nullptr;
    char* diverting = nullptr;
    char* called = nullptr;
    // Belongs to number. Any value but zero makes the missed-call reference start with "numOff:"
    // instead of "num:", and a call back then dials with a different last argument.
    int32 numOff = 0;
};

// One phone app the PBX offers.
class SignalingAppPhoneApps : public istd::listElement<SignalingAppPhoneApps> {
public:
    ~SignalingAppPhoneApps() override;
    // These four texts are the same set, in the same order, that PhoneAppAvailable takes for one
    // app.
    char* hw = nullptr;
    char* app = nullptr;
    char* title = nullptr;
    char* urls = nullptr;
};

// The phone API: which phone apps exist and which is the default.
class SignalingApiPhoneConsumer : public ApiConsumer {
public:
    SignalingApiPhoneConsumer(SignalingApp* app, ApiWebsocketClient* client);
    ~SignalingApiPhoneConsumer() override;
    void ApiConsumerUpdate(json_io* json, uint16 node) override;
    void ApiConsumerDefaultProvider(const char* provider) override;
    void ConfigureSoftphone(const char* provider);

private:
    SignalingApp* app;
};

// The phone lookup API: a number to a name for signaling.
class SignalingApiLookupConsumer : public ApiConsumer {
public:
    SignalingApiLookupConsumer(SignalingApp* app, ApiWebsocketClient* client);
    ~SignalingApiLookupConsumer() override;
    // Takes the same eight texts in the same order as SignalingApp::LookUp. Since all are plain
    // character pointers, the compiler will not notice two of them swapped.
    void LookUp(const char* src, const char* lookup, const char* prefixIntl, const char* prefixNtl,
                const char* prefixExt, const char* country, const char* area, const char* subscriber);
    void ApiConsumerRecv(const char* provider, const char* src, json_io* msg, uint16 base) override;

private:
    SignalingApp* app;
};

// The avatar API: where a caller's picture is loaded from.
class SignalingApiAvatarConsumer : public ApiConsumer {
public:
    SignalingApiAvatarConsumer(SignalingApp* app, ApiWebsocketClient* client);
    ~SignalingApiAvatarConsumer() override;
    void ApiConsumerUpdate(json_io* json, uint16 node) override;
    // A malloc'ed address, or none when something it needs is missing.
    char* GetAvatarUrl(const char* sip, const char* dn, const char* domain, const char* appdomain,
                       const char* ownSip);
    // Points into this object, so the result must not be freed and is no longer valid once the
    // consumer is deleted.
    const char* Salt() const { return salt; }
    // Null until a base address has been stored, so a caller has to check it.
    const char* BaseUrl() const { return baseUrl; }

private:
    SignalingApp* app;
    char* usersApi = nullptr;
    char* baseUrl = nullptr;
    char* domain = nullptr;
    char* filename = nullptr;
    char* token = nullptr;
    // The extra byte is for the NUL that lets Salt() hand the array out as a C string.
    char salt[SIGNALING_APP_SALT_LENGTH + 1];
};

// The relay client's own log identity.
class SignalingAppRelayLog : public IInstanceLog {
public:
    // Bases are constructed in the order they are listed, and SignalingApp lists this one before
    // ApiWebsocketClient. The flags are therefore set before the client base is built.
    SignalingAppRelayLog() { logFlags = SIGNALING_APP_RELAY_LOG_FLAGS; }
    const char* GetLogName() override { return "SignalingApp"; }
    const char* GetLogDomain() override { return ""; }

protected:
    ~SignalingAppRelayLog() {}
};

// These two names serve only as tags. They make the two UTimerSubclass bases different types, so
// one object can own two timers and tell their timeouts apart by overload.
class DefaultApiProviderTimer;
class StartCallTimer;

// Sits between signaling, the native call screen and the local notifications. Signaling's reports
// arrive through USignaling, update the call list and go out either to the call screen or as
// notifications, with cxSupported making the choice. The user's answer comes back through UCallKit
// or UNotifications and is passed to signaling as a Phone... action. The number of open user
// interface sessions matters too: while one is open, calls need no hang-up notification. All of
// this state is unlocked, so every entry point must run on the loop thread.
class SignalingApp : public IShutdownHandler,
                     public SignalingAppRelayLog,
                     public USignaling,
                     public ApiWebsocketClient,
                     public UCallKit,
                     public ULauncherApi,
                     public ISignalingApp,
                     public ISignalingConfig,
                     public UNotifications,
                     public URemoteServices,
                     public USearchContact,
                     public UTimerSubclass<DefaultApiProviderTimer>,
                     public UTimerSubclass<StartCallTimer> {
public:
    // relayAddress: the relay's websocket ("ws%s://%s:%u/apirelay/local");
    // relayName: its local socket, used when given. soundPath ends with a
    // separator.
    SignalingApp(IIoMux* iomux, ULauncherApi* launcherUser, ILauncherApi* launcher, ISocketProvider* local,
                 ISocketProvider* tcp, ISocketProvider* tls, IDns* dns, INotifications* notifications,
                 const char* relayAddress, const char* relayPassword, const char* soundPath,
                 const char* relayName, ICallKit* callKit, USignalingApp* registrationUser);
    ~SignalingApp() override;

    // The signaling pointer starts out null. Call-screen actions and notification taps test it and
    // send nothing to signaling while it is not set.
    void SetSignaling(ISignaling* signaling);
    // For tests: who runs the two timers (none: the loop).
    void SetTimerSource(ISignalingTimerSource* source) { timerSource = source; }

    // USignaling
    void SignalingClosed(ISignaling* signaling) override;
    void ClientState(bool up, bool localInit) override;
    void SaveCredentials(const char* url, const char* sec, const char* phys, const char* app, const char* usr,
                         const char* pwd, const char* domain, const char* appdomain, int32 timeout) override;
    void SaveRegistration(const char* hw, const char* phys, int32 timeout) override;
    void RegistrationState(bool registered) override;
    void RegistrationTrouble(const char* why) override;
    void UserSession(bool started) override;
    // Does not keep calls out of the list. ReportNewIncomingCall still records the call but shows
    // nothing, and no missed-call notification is posted while this is on.
    void SetDnd(bool dnd) override { this->dnd = dnd; }
    void SendEvent(uint32 code, const char* error, const char* src) override;
    bool IsClientConnected() override { return remoteClientConnected; }
    bool IsServerConnected() override { return remoteServerConnected; }
    void SoftphoneAppWindowTitle(const char* title) override;
    void BringWindowToForeground() override;
    bool HasCredentials() override;
    void WakeLauncher() override;
    void RingtoneSelected(const char* ringtone) override;
    void ReportNewIncomingCall(const char* id, const char* number, int32 numOff, const char* sip, const char* dn,
                               const char* diverting, const char* called, const char* transferring,
                               SignalingCallFlags flags) override;
    // The reconnectId, when given, replaces id only in the report to the call screen. The call
    // list is still searched by id.
    void ReportCallEnded(const char* id, int32 reason, bool ignoreCallScreen, const char* reconnectId) override;
    void ReportMissedCall(const char* id, const char* number, int32 numOff, const char* sip, const char* dn,
                          int32 reason) override;
    void ReportCallHold(const char* id) override;
    // Unlike ReportCallHold this leaves the list entry alone. The entry stays held until
    // ReportCallConnected arrives for it.
    void ReportCallRetrieve(const char* id) override;
    void ReportCallConnected(const char* id, bool connected, const char* number, int32 numOff, const char* sip,
                             const char* dn, const char* diverting, const char* called,
                             SignalingCallFlags flags) override;
    // With a native call screen the request makes a round trip: the screen is asked first and
    // signaling starts the call only when CxStartCallAction comes back. The complete argument is
    // not carried along, and CxStartCallAction passes true.
    void RequestStartCall(const char* id, const char* number, const char* dn, bool video, bool complete) override;
    void RequestStartRinging(const char* id) override;
    void ReportOutgoingCallAlerting(const char* id, const char* dn, const char* sip, const char* number,
                                    int32 numOff, bool ignoreCallScreen) override;
    void ReportNameIdentification(const char* id, const char* number, const char* sip, const char* dn,
                                  const char* diverting, const char* called, const char* transferring,
                                  SignalingCallFlags flags) override;
    void LookUp(const char* source, const char* lookup, const char* prefixIntl, const char* prefixNtl,
                const char* prefixExt, const char* country, const char* area, const char* subscriber) override;

    // ApiWebsocketClient
    void ApiWebsocketClientCloseComplete() override;

    // UCallKit
    void CxSupported(bool supported) override;
    void CxStartCallAction(const char* uuid, const char* number, const char* name, bool video) override;
    void CxAnswerCallAction(const char* uuid) override;
    void CxEndCallAction(const char* uuid, int error) override;
    void CxSetHeldCallAction(const char* uuid, bool held) override;
    void CxSetMutedCallAction(const char* uuid, bool muted) override;
    void CxAudioRouteChanged(const char* uuid, const char* route) override;
    // Grouping requests from the call screen are accepted and ignored.
    void CxSetGroupCallAction(const char*, const char*) override {}
    void CxPlayDtmfCallAction(const char* uuid, const char* digits) override;
    // Handled exactly like CxEndCallAction: the error code goes to signaling as the reason to end
    // the call.
    void CxCallError(const char* uuid, int error) override;
    void CxShowIncomingCallUI(const char* uuid) override;
    void CxCheckIncomingCall(const char* uuid) override;

    // ULauncherApi
    void LauncherApiSetLangId(const char* lang) override;

    // ISignalingApp
    bool StartCall(const char* sip, const char* number, const char* dn, int videoMode, bool normalize) override;
    // Points into dialRefusal, so the text is good only until that string next changes. Copy it to
    // keep it longer.
    const char* DialRefusal() const override { return dialRefusal.c_str(); }
    // Looks at the app's own list. UserSession and ReportCallEnded instead ask signaling's
    // CallCount() when they decide about the PBX link, and the two need not agree at every moment.
    bool HasCalls() override { return !calls.empty(); }
    void RegistrationCheck() override;

    // ISignalingConfig
    void SetExcludeInterfaces(const char* text) override;
    void SetNoVpnAddresses(bool noVpn) override;
    void SetSip(const char* sip) override;
    void SetRecordingParameters(const char* url, bool force, bool isRecordingByDefaultOn, bool forceDefaultOn,
                                bool recordExternalOnly, bool forceExternalOnly) override;

    // UNotifications
    void LocalNotificationClicked(const char* ref, int action, const char* replyText) override;

    // URemoteServices
    void ClientConnected() override;
    void ClientDisconnected() override;
    void ServerConnected() override;
    void ServerDisconnected() override;
    void RemoteServicesReserved() override {}

    // USearchContact
    void SearchContactResult(const char* number, json_io* msg, uint16 node) override;
    void SearchContactClosed() override { TryClose(); }

    // IShutdownHandler
    void Shutdown() override;
    void ShutdownTimeout() override {}

    // UTimerSubclass: each tag's overload stays visible beside the other, so
    // that a consumer building with -Woverloaded-virtual sees nothing hidden.
    using UTimerSubclass<DefaultApiProviderTimer>::TimerOnTimeout;
    using UTimerSubclass<StartCallTimer>::TimerOnTimeout;
    // The tag pointer is unnamed because it carries no data. It only selects the overload.
    void TimerOnTimeout(DefaultApiProviderTimer*, ITimer* timer) override;
    void TimerOnTimeout(StartCallTimer*, ITimer* timer) override;

    // For the consumers.
    void PhoneAppAvailable(const char* hw, const char* app, const char* title, const char* urls);
    void DefaultApiProvider(const char* provider);
    void ConsumerGone(ApiConsumer* consumer);
    ISignaling* Signaling() const { return signaling; }
    // A log line of the signaling app, only while signaling's log is set.
    void LogS(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);

    // State, for tests and the client core.
    bool Registered() const { return registered; }
    bool RelayClosed() const { return relayClosed; }
    bool CallScreenSupported() const { return cxSupported; }
    const char* Hw() const { return hw; }
    const char* DefaultProviderName() const { return defaultProvider; }
    bool DefaultProviderRemoved() const { return defaultProviderRemoved; }
    unsigned UiSessions() const { return uiSessions; }
    const char* WindowTitle() const { return windowTitle; }
    int LanguageIndex() const { return languageIndex; }
    // The live list, not a copy. Entries are deleted when their call ends, so do not keep a
    // pointer to one across a report.
    const istd::list<SignalingAppCall>& Calls() const { return calls; }
    const istd::list<SignalingAppPhoneApps>& PhoneApps() const { return phoneApps; }
    SignalingApiAvatarConsumer* AvatarConsumer() const { return avatarConsumer; }
    SignalingApiPhoneConsumer* PhoneConsumer() const { return phoneConsumer; }
    SignalingApiLookupConsumer* LookupConsumer() const { return lookupConsumer; }
    const char* FirstNotificationCall() const { return firstNotificationCall; }
    const char* SecondNotificationCall() const { return secondNotificationCall; }

private:
    void ReadSettings();
    // Why the stored settings give no registration to try (a key of the
    // five not set, an address that is no websocket's), empty when they do.
    std::string RegistrationNotTried() const;
    void TryClose();
    void Release();
    void CloseClientNow();
    void DialPending();
    // The user has to be passed in because the app contains two timer bases, and a plain this
    // would not say which of them the timeout is for.
    void TimerStart(ITimer* timer, UTimer* user, unsigned ms);
    void TimerCancel(ITimer* timer);
    // Casting to one named base first removes the ambiguity: a direct conversion from the app to
    // UTimer would find two candidates.
    UTimer* StartCallUser() { return static_cast<UTimerSubclass<StartCallTimer>*>(this); }
    UTimer* DefaultProviderUser() { return static_cast<UTimerSubclass<DefaultApiProviderTimer>*>(this); }

    // Calls and notifications.
    SignalingAppCall* FindCall(const char* id);
    SignalingAppCall* AddCall(const char* id, bool incoming, const char* number, int32 numOff, const char* sip,
                              const char* dn, const char* diverting, const char* called);
    void RemoveCall(SignalingAppCall* call);
    const char* Word(int word) const;
    std::string DisplayText(const char* dn, const char* sip, const char* number, bool extended,
                            const char* transferring, const char* diverting, const char* called) const;
    std::string Title(int word, const char* dn, const char* number, const char* sip) const;
    std::string NotificationText(const char* diverting, const char* called) const;
    void RemoveNotification(const char* ref);
    // Takes the address of a slot, not just the id, because it also frees the text and sets the
    // slot to null.
    void RemoveCallNotifications(char** id);
    void RecordNotificationCall(const char* id);
    void ForgetNotificationCall(const char* id);
    void PostIncoming(const char* id, const char* dn, const char* sip, const char* number, const char* diverting,
                      const char* called, bool connect);
    void PostActive(const char* id, const char* dn, const char* sip, const char* number, const char* diverting,
                    const char* called);
    void PostHeld(const char* id, const char* dn, const char* sip, const char* number, const char* diverting,
                  const char* called);
    void PostMissed(const char* id, const char* dn, const char* sip, const char* number, int32 numOff,
                    const char* diverting, const char* called);
    // The result may be null. Otherwise it is malloc'ed and the caller has to free it.
    char* AvatarUrl(const char* sip, const char* dn);
    void Focus();
    void Answer(const char* ref);
    static unsigned Flags(const SignalingCallFlags& flags);

    IIoMux* iomux;
    ISignaling* signaling = nullptr;
    IInstanceLog* log = nullptr;
    bool stopping = false;
    bool relayClosed = false;
    ICallKit* callKit;
    USignalingApp* registrationUser;
    ITimer defaultProviderTimer;
    ITimer startCallTimer;
    uint32 startCallWait = 0;
    INotifications* notifications;
    ULauncherApi* launcherUser;
    ILauncherApi* launcher;
    ISignalingTimerSource* timerSource = nullptr;

    char* url = nullptr;
    char* sec = nullptr;
    char* phys = nullptr;
    // Used in two further places: as the notification text when a call was not diverted, and as
    // the app name handed to LauncherApiFocus.
    char* app = nullptr;
    char* usr = nullptr;
    char* pwd = nullptr;
    char* domain = nullptr;
    char* appdomain = nullptr;
    int32 timeout = 0;
    char* hw = nullptr;
    int32 hwTimeout = 0;
    char* ownSip = nullptr;
    char* excludeInterfaces = nullptr;
    // The main switch of the reports: when true, calls are shown by the native call screen,
    // otherwise by local notifications. Missed calls are posted as notifications either way.
    bool cxSupported = false;
    bool registered = false;
    // A count, not a flag, since several sessions can be open at once. UserSession does not let it
    // fall below zero.
    unsigned uiSessions = 0;
    // This slot and the next remember which calls have a "drop:" or "hold:" notification, so that
    // it can be removed when the call ends or a session opens. Each is an owned copy or null.
    char* firstNotificationCall = nullptr;
    char* secondNotificationCall = nullptr;
    // The id of the latest missed call that was posted. A second report with the same id directly
    // after it is dropped.
    char* lastMissedCall = nullptr;
    // Has no default here, so the constructor must set it. Posting and removing notifications both
    // need it true and a notifications pointer that is not null.
    bool notificationsEnabled;
    // Index 6 is the English row of the word table, which also serves each language that has no
    // row of its own.
    int languageIndex = 6;
    char* defaultProvider = nullptr;
    // While true and with no session open, the PBX link is kept for the sake of calls only:
    // UserSession closes it when signaling has none left.
    bool defaultProviderRemoved = false;
    SignalingApiAvatarConsumer* avatarConsumer = nullptr;
    SignalingApiPhoneConsumer* phoneConsumer = nullptr;
    SignalingApiLookupConsumer* lookupConsumer = nullptr;
    istd::list<SignalingAppPhoneApps> phoneApps;
    // In the order the calls were first reported, because AddCall appends. RemoveCall takes an
    // entry out and deletes it.
    istd::list<SignalingAppCall> calls;
    char* soundPath = nullptr;
    bool dnd = false;
    bool remoteClientConnected = false;
    bool remoteServerConnected = false;
    char* windowTitle = nullptr;
    char* pendingSip = nullptr;
    char* pendingNumber = nullptr;
    char* pendingDn = nullptr;
    // Why the dial StartCall took last was not made ("" when it was).
    std::string dialRefusal;
    int32 pendingVideo = 0;
    uint8 pendingFlag = 0;
};

// Percent-encodes a query value: unreserved characters kept, a blank as
// "+", every other byte as %XX (upper-case hex).
std::string SignalingAppUrlEncode(const char* text);
