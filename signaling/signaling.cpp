/*
 * Ties one app instance's PBX link, registration and calls to the call-screen user, the web
 * sessions and the local devices. Account data arrives through SetClient, then SetRegistration,
 * which relies on the saved phys. State flows back through ClientState and RegistrationState,
 * which tell the monitors before the user. Call-screen actions look up their call with FindCall,
 * while hook keys work on registration->activeCall. The service holds the providers and the
 * config, which its instances share. Shutdown runs in passes: Stop returns while something is
 * still closing, and that thing's end callback calls Stop again until AppStopped is reported.
 */
#include "signaling/signaling.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "network/local_storage.h"
#include "runtime/json_io.h"
#include "signaling/call.h"
#include "signaling/call_messages.h"
#include "signaling/keys_session.h"
#include "signaling/registration.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_rcc_download.h"
#include "signaling/signaling_rtptp.h"
#include "signaling/signaling_session.h"
#include "signaling/signaling_timer.h"

namespace {

// The web server's cancel code for paths that serve no HTTP.
constexpr wsr_cancel_type_t CANCEL_NOT_HTTP = (wsr_cancel_type_t)16;
// The shortest stored recording URL worth using.
constexpr size_t MIN_RECORDING_URL = 2;

// Null stays null, so an unset field can be told from an empty one. The copy comes from strdup and
// belongs to the caller, who releases it with free.
char* Dup(const char* s)
{
    return s ? strdup(s) : nullptr;
}

// Two nulls count as equal, and a null differs from every string, even an empty one: with one null
// the pointers are compared, and they cannot match. The device setters use this to skip a choice
// that changes nothing.
bool Same(const char* a, const char* b)
{
    if (!a || !b) return a == b;
    return !strcmp(a, b);
}

// Stands in for null in log lines, because printing a null pointer with %s is undefined.
const char* Text(const char* s)
{
    return s ? s : "";
}

// A key that is not stored gives false whatever value is asked for, so callers can chain several
// tests and end with their default. The match is exact, including upper and lower case.
bool StoredIs(const char* key, const char* value)
{
    char* v = local_storage_get(key);
    bool is = v && !strcmp(v, value);
    free(v);
    return is;
}

}  // namespace

// Milliseconds on a clock that wall-clock changes do not move, so differences between two results
// are true durations. For 12 s and 345678901 ns the result is 12 * 1000 + 345 = 12345; the rest of
// the nanoseconds is cut off.
uint64 MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both parts are widened before the arithmetic, so the product is 64 bits wide even where
    // time_t is narrower.
    return (uint64)ts.tv_sec * 1000 + (uint64)ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------- settings

SignalingServiceConfig::~SignalingServiceConfig()
{
    // The list names the text fields that the config owns through malloc-style memory. A new owned
    // text field has to be added here too, or it leaks with the config.
    for (char** f : { &stun, &turn, &turnUsr, &turnPwd, &pbxHost, &sip, &recordingUrl, &recordingUsr,
                      &recordingPwd, &excludeInterfaces }) {
        if (*f && (f == &turnPwd || f == &recordingPwd)) memset(*f, 0, strlen(*f));
        free(*f);
        *f = nullptr;
    }
}

// Replaces an owned text; null clears it. The new copy is made before the old text is freed, so
// value may point into the field being replaced.
void SignalingServiceConfig::SetText(char** field, const char* value)
{
    char* copy = Dup(value);
    free(*field);
    *field = copy;
}

// ---------------------------------------------------------------- service

SignalingService::SignalingService(IIoMux* iomux, ISocketProvider* localSocketProvider, ISocketProvider* tcp,
                                   ISocketProvider* tls, IWebserverPluginProvider* pluginProvider,
                                   IAppWebsocketClientProvider* websocketClientProvider,
                                   IMediaProvider* mediaProvider, SignalingServiceConfig* config, IAudioIo* audioIo,
                                   IRingerIo* ringerIo, IVideoIo* videoIo, IAudioIo* altAudioIo,
                                   IRingerIo* altRingerIo, void* altThird, IMediaProvider* altMediaProvider,
                                   void* remoteMediaObserver, const AppServiceParams* params)
    : AppService(iomux, localSocketProvider, params),
      localSocketProvider(localSocketProvider),
      tcp(tcp),
      tls(tls),
      pluginProvider(pluginProvider),
      websocketClientProvider(websocketClientProvider),
      mediaProvider(mediaProvider),
      config(config),
      audioIo(audioIo),
      ringerIo(ringerIo),
      videoIo(videoIo),
      altAudioIo(altAudioIo),
      altRingerIo(altRingerIo),
      altThird(altThird),
      altMediaProvider(altMediaProvider),
      remoteMediaObserver(remoteMediaObserver),
      timerSource(nullptr),
      instance(nullptr)
{
}

// An instance made this way has no user, which is why the code tests user before each use. It also
// means the device getters give the service's own I/O until SetSignalingUser supplies a user.
AppInstance* SignalingService::CreateInstance(const AppInstanceParams* params)
{
    return new Signaling(iomux, nullptr, this, params);
}

ISignaling* SignalingService::CreateSignaling(USignaling* user, const AppInstanceParams* params)
{
    return new Signaling(iomux, user, this, params);
}

ISignalingService* ISignalingService::Create(IIoMux* iomux, ISocketProvider* localSocketProvider,
                                             ISocketProvider* tcp, ISocketProvider* tls,
                                             IWebserverPluginProvider* pluginProvider,
                                             IAppWebsocketClientProvider* websocketClientProvider,
                                             IMediaProvider* mediaProvider, SignalingServiceConfig* config,
                                             IAudioIo* audioIo, IRingerIo* ringerIo, IVideoIo* videoIo,
                                             IAudioIo* altAudioIo, IRingerIo* altRingerIo, void* altThird,
                                             IMediaProvider* altMediaProvider, void* remoteMediaObserver,
                                             const AppServiceParams* params)
{
    return new SignalingService(iomux, localSocketProvider, tcp, tls, pluginProvider, websocketClientProvider,
                                mediaProvider, config, audioIo, ringerIo, videoIo, altAudioIo, altRingerIo,
                                altThird, altMediaProvider, remoteMediaObserver, params);
}

// ---------------------------------------------------------------- instance

Signaling::Signaling(IIoMux* iomux, USignaling* user, SignalingService* service, const AppInstanceParams* params)
    : ISignaling(service, params),
      AppUpdates(iomux),
      SignalingRcc(static_cast<JsonApiContext*>(this)),
      client(nullptr),
      service(service),
      iomux(iomux),
      user(nullptr),
      sessionCount(0),
      testAudioDevice(nullptr),
      testRingerDevice(nullptr),
      testVideoDevice(nullptr),
      appPlugin(nullptr),
      keysPlugin(nullptr),
      registration(nullptr),
      rkeyTime(0),
      stopping(false),
      stoppedReported(false),
      savedUrl(nullptr),
      savedSec(nullptr),
      savedPhys(nullptr),
      savedSip(nullptr),
      savedUsr(nullptr),
      savedPwd(nullptr),
      savedDomain(nullptr),
      savedAppdomain(nullptr),
      localInit(false),
      rtptp4(nullptr),
      rtptp6(nullptr),
      audioDeviceId(nullptr),
      changedAudioDeviceId(nullptr),
      ringerDeviceId(nullptr),
      ringtoneId(nullptr),
      videoDeviceId(nullptr),
      ownAddress(nullptr),
      hookDeviceState(0),
      toneCall(nullptr),
      waitingTone(false),
      startVideo(false),
      videoSuppressed(false),
      callWaiting(0),
      onhookTransfer(false),
      clir(false),
      dndRejectCall(false),
      autoHangup(1),
      recordingUrlSet(false),
      lastCallNumber(nullptr),
      lastCallSip(nullptr),
      lastCallDn(nullptr),
      soundPath(nullptr)
{
    LogS("%x:Signaling::Signaling user is: %s", Id(), user ? "true" : "false ");
    // The parameter hides the member of the same name, so this-> is what sets the member. It has
    // to happen before the device getters below run, as they ask the member which set of devices
    // applies.
    this->user = user;
    // Without a web server both plugins stay null, and Stop then has no plugin close to wait for.
    if (webserver) {
        appPlugin = service->pluginProvider->CreateWebserverPlugin(iomux, service->localSocketProvider, this,
                                                                   webserver, webserverPath, this);
        // The keys path gets a plugin of its own, because WebserverPluginWebsocketListenResult
        // tells from the plugin alone which kind of session to create.
        keysPlugin = service->pluginProvider->CreateWebserverPlugin(iomux, service->localSocketProvider, this,
                                                                    webserver, SIGNALING_KEYS_PATH, this);
        for (IWebserverPlugin* p : { appPlugin, keysPlugin }) {
            p->HttpListen(nullptr, this, nullptr, nullptr, SIGNALING_BUILD);
            p->WebsocketListen(nullptr, this);
        }
    }
    // The video I/O reports camera choices and changes to this instance.
    if (service->videoIo) {
        service->videoIo->SetSelectDeviceUser(this);
        service->videoIo->SubscribeApplications(0);
    }
    if (IDeviceIo* video = GetVideoIo()) {
        video->QueryDevices(nullptr);
        video->SubscribeApplications(0);
    }
    // The selection user is set on the service's own devices, while the queries go to whatever the
    // getter returns, which may be the alternates. Stop undoes the former on the service's devices
    // in the same way.
    if (service->ringerIo) service->ringerIo->SetSelectDeviceUser(this);
    if (IRingerIo* ringer = GetRingerIo()) {
        ringer->QueryDevices(nullptr);
        ringer->QueryRingtones(nullptr);
    }
    if (service->audioIo) {
        service->audioIo->SetSelectDeviceUser(this);
        service->audioIo->AddHookDeviceUser(this);
    }
    if (IAudioIo* audio = GetAudioIo()) audio->QueryDevices(nullptr);
    // The newest instance takes this slot, whatever was in it before; the destructor allows for
    // that.
    service->instance = this;
    char* stored = local_storage_get("recordingUrl");
    // A stored text shorter than MIN_RECORDING_URL counts as no URL and leaves the configured one
    // in place: length 1 is skipped, length 2 is taken.
    if (stored && strlen(stored) >= MIN_RECORDING_URL) SignalingServiceConfig::SetText(&service->config->recordingUrl, stored);
    free(stored);
    LogS("%x:App instance started %s", Id(), Text(service->GetAppServiceID()));
}

Signaling::~Signaling()
{
    LogS("Signaling(%p)::~Signaling", (void*)this);
    // The loop walks closingCalls itself, so DetachInstance must not add to or remove from that
    // container. The same holds for InstanceGone and closingClients further down.
    for (SignalingCall* call : closingCalls) call->DetachInstance();
    for (SignalingRTPTP* bridge : { rtptp4, rtptp6 })
        if (bridge) bridge->Update(nullptr, nullptr, 0);
    // A later instance may have taken the slot in its constructor; clearing it without the test
    // would lose that one.
    if (service->instance == this) service->instance = nullptr;
    // The config outlives the instance, so the URL is taken out of it here. The next instance
    // reads its own from local storage when it starts.
    SignalingServiceConfig::SetText(&service->config->recordingUrl, nullptr);
    delete appPlugin;
    delete keysPlugin;
    if (client) client->Close();
    for (SignalingClient* c : closingClients) c->InstanceGone();
    if (savedPwd) memset(savedPwd, 0, strlen(savedPwd));
    // These are the texts held through SetOwned and the names of devices under test. Unset ones
    // are null, which free accepts. The loop after this one ends only because deleting a session
    // helper also takes it off the list.
    for (char* p : { savedUrl, savedSec, savedPhys, savedSip, savedUsr, savedPwd, savedDomain, savedAppdomain,
                     audioDeviceId, changedAudioDeviceId, ringerDeviceId, ringtoneId, videoDeviceId, ownAddress,
                     lastCallNumber, lastCallSip, lastCallDn, soundPath, testAudioDevice, testRingerDevice,
                     testVideoDevice })
        free(p);
    while (SignalingSessionHelper* h = sessions.front()) delete h;
    // Updates the fan-out has not reached yet are ours to free: the base
    // only unlinks them.
    while (AppUpdate* u = AppUpdates::updates.front()) {
        AppUpdates::updates.remove(u);
        // An update that still has queued references is unlinked but not freed, since whoever
        // holds such a reference would be left with a dangling pointer.
        if (u->queuedReferences == 0) delete u;
    }
}

// The flag is tested before formatting, so a switched-off log costs little. Text beyond 2047
// characters is cut.
void Signaling::LogS(const char* fmt, ...)
{
    if (!(logFlags & LOG_SIGNALING)) return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", because it can hold percent signs from outside, such as
    // "%20" in a URL, that would otherwise be read as format directives a second time.
    Log(LOG_SIGNALING, "%s", text);
}

// Copies before freeing, like SetText, so a field may be set from its own content. Pointers taken
// from the field earlier are stale afterwards; null clears the field.
void Signaling::SetOwned(char** field, const char* value)
{
    char* copy = Dup(value);
    free(*field);
    *field = copy;
}

// The choice is made anew at each call and can change when the user connects or is replaced.
// Callers therefore fetch the device when they need it, and test for null.
IAudioIo* Signaling::GetAudioIo()
{
    // The alternates belong to a remote-services client; a missing one means
    // no device.
    if (user && user->IsClientConnected()) return service->altAudioIo;
    return service->audioIo;
}

IRingerIo* Signaling::GetRingerIo()
{
    if (user && user->IsClientConnected()) return service->altRingerIo;
    return service->ringerIo;
}

// There is no alternate for video: the service's device is used even while a remote-services
// client is connected.
IVideoIo* Signaling::GetVideoIo()
{
    return service->videoIo;
}

IMediaProvider* Signaling::GetMediaProvider()
{
    if (user && user->IsClientConnected()) return service->altMediaProvider;
    return service->mediaProvider;
}

// May run several times for one shutdown. With both plugins open, the first pass closes appPlugin,
// its close callback starts a pass that closes keysPlugin, and the next one goes on to downloads
// and closing clients. Each step must therefore tolerate having been done already.
void Signaling::Stop()
{
    LogS("%x:Signaling::Stop client:%p registration:%p", Id(), (void*)client, (void*)registration);
    if (!stopping) {
        // Set before the callbacks below, so that a Stop called from within them does not run this
        // block a second time. It also turns away new web sessions.
        stopping = true;
        if (user) user->SignalingClosed(this);
        if (service->videoIo) service->videoIo->SetSelectDeviceUser(nullptr);
        if (service->ringerIo) service->ringerIo->SetSelectDeviceUser(nullptr);
        if (service->audioIo) {
            service->audioIo->SetSelectDeviceUser(nullptr);
            service->audioIo->RemoveHookDeviceUser(this);
        }
    }
    // A sound download still running ends now (its partial file goes);
    // the stop completes when the last one has reported.
    if (!downloads.empty() && !endingDownloads) {
        // While this flag is set, RccDownloadEnded does not call Stop. Without it, the last
        // aborted download would start a nested pass from inside the loop.
        endingDownloads = true;
        // Aborting can take downloads out of the set, which would break an iterator over it. The
        // loop walks a copy and checks the set before touching an entry, since an earlier Abort
        // may have removed it.
        std::vector<SignalingRccSessionHttpClient*> running(downloads.begin(), downloads.end());
        for (SignalingRccSessionHttpClient* d : running)
            if (downloads.count(d)) d->Abort();
        endingDownloads = false;
    }
    if (client) {
        SignalingClient* c = client;
        // Cleared before Close, so that callbacks running inside it find no current client and a
        // nested pass does not close the same one twice.
        client = nullptr;
        c->Close();
    }
    // The stop waits for the PBX's answer to each close no longer than a
    // PBX that is there takes to give it.
    if (!closingBounded) {
        // The limit is set once for the whole shutdown. Setting it again in later passes would
        // restart the waiting time with each plugin or download that ends.
        closingBounded = true;
        std::vector<SignalingClient*> closing(closingClients.begin(), closingClients.end());
        for (SignalingClient* c : closing) c->CloseWithin(SIGNALING_STOP_CLOSE_MS);
    }
    if (registration) registration->Update(nullptr, nullptr, 0);
    // Update with nulls ends a bridge, and its return value says what pointer to keep. Storing the
    // result prevents a later pass from using a bridge that has gone.
    for (SignalingRTPTP** bridge : { &rtptp4, &rtptp6 })
        if (*bridge) *bridge = (*bridge)->Update(nullptr, nullptr, 0);
    // One plugin is closed per pass. The return leaves the rest to WebserverPluginClose, which
    // clears the pointer and calls Stop again.
    if (appPlugin || keysPlugin) {
        (appPlugin ? appPlugin : keysPlugin)->Close();
        return;
    }
    // Both must be empty before the end is reported. RccDownloadEnded or ClosingClientGone starts
    // the pass that gets beyond this line.
    if (!downloads.empty() || !closingClients.empty()) return;
    if (!stoppedReported) {
        // Marked before the call, so AppStopped is reported once even if another pass follows. No
        // member is touched after the call, so the instance may be deleted from within it.
        stoppedReported = true;
        service->AppStopped(this);
    }
}

// Resumes a waiting Stop when the last download has reported. Downloads that end in normal running
// change nothing here, and those that Stop is aborting are left to Stop itself.
void Signaling::RccDownloadEnded()
{
    if (stopping && !endingDownloads && downloads.empty()) Stop();
}

// The client leaves the set in normal running too; the shutdown goes on only when it was the last
// one. While a plugin is still open, its close callback is what continues the stop, so nothing is
// started here.
void Signaling::ClosingClientGone(SignalingClient* c)
{
    closingClients.erase(c);
    LogS("%x:Signaling::ClosingClientGone client:%p left:%zu", Id(), (void*)c, closingClients.size());
    if (stopping && !cancellingClients && closingClients.empty() && !appPlugin && !keysPlugin) Stop();
}

// The PBX has not answered the close of its link within the shutdown's
// time: the stop waits no longer for it.
void Signaling::AppInstanceShutdownTimeout()
{
    LogS("%x:Signaling::AppInstanceShutdownTimeout closingClients:%zu downloads:%zu", Id(), closingClients.size(),
         downloads.size());
    // Holds back the Stop in ClosingClientGone while the loop runs. Otherwise the last client to
    // go could complete the shutdown, and with it the instance, in the middle of the loop.
    cancellingClients = true;
    // A cancelled close can remove its client from the set at once, so the loop uses a copy and
    // skips clients that have already left.
    std::vector<SignalingClient*> waiting(closingClients.begin(), closingClients.end());
    for (SignalingClient* c : waiting)
        if (closingClients.count(c)) c->CancelClose();
    cancellingClients = false;
    // A close that ended at once has left the stop to go on here.
    if (!waiting.empty() && stopping && closingClients.empty() && !appPlugin && !keysPlugin) Stop();
}

// ---------------------------------------------------------------- web server

void Signaling::WebserverPluginHttpListenResult(IWebserverPlugin* plugin, ws_request_type_t requestType,
                                                const char* resourceName, const char*, uint64)
{
    // The length leaves out the terminating zero: a build text of 6 characters has size 7 and is
    // passed as 6. This holds only while SIGNALING_BUILD is an array or literal; for a pointer,
    // sizeof would give the pointer's size.
    if (requestType == WS_REQUEST_GET &&
        plugin->CheckStaticFileRedirect(resourceName, SIGNALING_BUILD, sizeof(SIGNALING_BUILD) - 1))
        return;
    plugin->Cancel(CANCEL_NOT_HTTP);
}

void Signaling::WebserverPluginWebsocketListenResult(IWebserverPlugin* plugin, const char*, const char*,
                                                     const char*)
{
    if (plugin == appPlugin && !stopping) {
        // The pointer is not kept here. The session joins the list that SendToSessions walks
        // through AddSession.
        new SignalingSession(this);
        return;
    }
    if (plugin == keysPlugin && !stopping) {
        new KeysSession(this, plugin);
        return;
    }
    // Reached while stopping, or for a plugin that is neither of the two: the request is answered
    // with no session behind it.
    plugin->WebsocketAccept(nullptr);
}

// Takes over the plugin's end: the pointer is cleared first, so the next Stop pass does not close
// a deleted object. A plugin that is not one of the two is left alone and not deleted.
void Signaling::WebserverPluginClose(IWebserverPlugin* plugin, wsp_close_reason_t, bool)
{
    if (plugin == appPlugin) appPlugin = nullptr;
    else if (plugin == keysPlugin) keysPlugin = nullptr;
    else return;
    delete plugin;
    if (stopping) Stop();
}

// Frees the session that WebserverPluginWebsocketListenResult created, so the caller must not
// touch it after this returns.
void Signaling::KeysSessionClosed(KeysSession* session)
{
    LogS("%x:Signaling::KeysSessionClosed keysSession=%x", Id(), (unsigned)(uintptr_t)session);
    delete session;
}

// ---------------------------------------------------------------- PBX data

void Signaling::SetClient(const char* url, const char* sec, const char* phys, const char* sip, const char* usr,
                          const char* pwd, const char* domain, const char* appdomain, uint32 timeout,
                          bool localInit)
{
    LogS("%x:Signaling::SetClient app: %s", Id(), Text(sip));
    // The result is not stored here; the constructor has to enter the new object in client itself,
    // as the next line already uses it. Later calls update the same client.
    if (!client) new SignalingClient(this);
    client->Update(url, sec, phys, sip, usr, pwd, domain, appdomain, timeout, localInit);
}

// Ends the link and the registration without stopping the instance. With no client there is
// nothing to close, and the registration is left as it is.
void Signaling::CloseClient()
{
    LogS("%x:Signaling::CloseClient client=%p registration=%p", Id(), (void*)client, (void*)registration);
    if (!client) return;
    SignalingClient* c = client;
    // The member is cleared before Close, so code called back from there sees that there is no
    // client any more. The closing one is from then on tracked through closingClients.
    client = nullptr;
    c->Close();
    if (registration) registration->Update(nullptr, nullptr, 0);
    // Tells the monitors, the remaining calls and the user that the registration is down, after it
    // has been closed.
    RegistrationState(false);
}

void Signaling::SetRegistration(const char* hw, const char* phys, uint32 timeout)
{
    LogS("%x:Signaling::SetRegistration hw: %s registration: %p phys: %s this->phys: %s", Id(), Text(hw),
         (void*)registration, Text(phys), Text(savedPhys));
    // The phys from SaveCredentials goes into the new registration, so credentials need saving
    // first; otherwise it gets null, or the value of an earlier login. As with the client, the
    // constructor has to set the member.
    if (!registration) new SignalingRegistration(this, savedPhys);
    registration->Update(hw, phys, timeout);
    IRingerIo* ringer = GetRingerIo();
    // The registration is tested again, in case Update has ended it. The ringtone is looked up by
    // hw id, so without one the user is told nothing.
    if (ringer && registration && registration->Hw() && user) user->RingtoneSelected(ringer->GetRingtone(registration->Hw()));
}

// Keeps what EHS_REDIAL in HookKeyReceived dials again. That redial passes these same fields to
// NewCall, so the copy-before-free in SetOwned matters should they come back here.
void Signaling::SetLastCall(const char* number, const char* sip, const char* dn)
{
    SetOwned(&lastCallNumber, number);
    SetOwned(&lastCallSip, sip);
    SetOwned(&lastCallDn, dn);
}

// Returns null without a registration, so a call found here also proves that registration is set;
// several actions rely on that. Listed calls come first, and a set-aside call that is being
// deleted is passed over.
SignalingCall* Signaling::FindCall(const char* uuid)
{
    if (!registration) return nullptr;
    if (SignalingCall* call = registration->FindCallByConfId(uuid)) return call;
    // A call set aside for its carry-over, out of the list, is still the
    // person's call.
    for (SignalingCall* c : registration->OutOfTheList())
        if (uuid && !c->deleting && c->OutOfTheList() && !strcmp(c->confIdText, uuid)) return c;
    return nullptr;
}

void Signaling::RegistrationCheck()
{
    if (client) client->RegistrationCheck();
}

// Searches from the back of the list and hands the data to the first call whose number matches
// exactly, so with two calls to the same number the one nearer the front gets nothing. "0123" does
// not match "123".
void Signaling::LookupInfo(const char* number, json_io* msg, uint16 node)
{
    if (!number || !registration) return;
    for (auto it = registration->calls.rbegin(); it != registration->calls.rend(); ++it) {
        SignalingCall* call = it->second;
        if (call->party.Num() && !strcmp(call->party.Num(), number)) {
            call->LookupInfo(msg, node);
            return;
        }
    }
}

// Returns the bridge that Update leaves in place, which may be null after a closing update.
IRTPTP* Signaling::SetRTPTP4(URTPTP* bridgeUser, const char* sip, uint32 timeout)
{
    // The new bridge is stored before Update runs, because RtptpState compares against this member
    // to tell the two bridges apart. If Update reported a state first, it would be taken for the
    // other bridge.
    if (!rtptp4) rtptp4 = new SignalingRTPTP(this);
    rtptp4 = rtptp4->Update(bridgeUser, sip, timeout);
    return rtptp4;
}

IRTPTP* Signaling::SetRTPTP6(URTPTP* bridgeUser, const char* sip, uint32 timeout)
{
    if (!rtptp6) rtptp6 = new SignalingRTPTP(this);
    rtptp6 = rtptp6->Update(bridgeUser, sip, timeout);
    return rtptp6;
}

URTPTP* Signaling::RtptpUser(bool v4) const
{
    SignalingRTPTP* bridge = v4 ? rtptp4 : rtptp6;
    return bridge ? bridge->User() : nullptr;
}

void Signaling::AddRegistrationMonitor(SignalingRegistrationMonitor* monitor)
{
    registrationMonitors.push_back(monitor);
    // A monitor that joins late is told at once when the registration is up. It hears nothing when
    // it is down, so a monitor should start out assuming down.
    if (registration && registration->IsUp()) monitor->RegistrationState(true);
}

void Signaling::RemoveRegistrationMonitor(SignalingRegistrationMonitor* monitor)
{
    registrationMonitors.remove(monitor);
}

void Signaling::MonitorSync(SignalingRegistrationMonitor* monitor)
{
    LogS("%x:Signaling::MonitorSync", Id());
    if (!registration) return;
    // The ids are gathered first and each call is looked up again, since CallAdded can run code
    // that ends calls or the registration. An iterator or call pointer held across it could be
    // stale.
    std::vector<int> ids;
    for (auto it = registration->calls.rbegin(); it != registration->calls.rend(); ++it) ids.push_back(it->first);
    for (int id : ids) {
        SignalingCall* call = registration ? registration->FindCall(id) : nullptr;
        if (!call) continue;
        // A hidden call gets the new follower too; it is told of the call
        // at the handover.
        if (SignalingCallMonitor* cm = monitor->CallAdded(call))
            if (!call->hidden) cm->MonitorSync();
    }
}

void Signaling::AddClientMonitor(SignalingClientMonitor* monitor)
{
    clientMonitors.push_back(monitor);
    // Same rule as for registration monitors: a late joiner hears of a link that is up, and
    // nothing of one that is down.
    if (client && client->HasWebsocket()) monitor->ClientState(true);
}

// Passes the data to the user and keeps copies in the instance. The timeout goes to the user alone
// and is not kept here.
void Signaling::SaveCredentials(const char* url, const char* sec, const char* phys, const char* sip,
                                const char* usr, const char* pwd, const char* domain, const char* appdomain,
                                uint32 timeout)
{
    LogS("%x:Signaling::SaveCredentials user=%x", Id(), (unsigned)(uintptr_t)user);
    if (user) user->SaveCredentials(url, sec, phys, sip, usr, pwd, domain, appdomain, (int32)timeout);
    if (savedPwd) memset(savedPwd, 0, strlen(savedPwd));
    SetOwned(&savedUrl, url);
    SetOwned(&savedSec, sec);
    SetOwned(&savedPhys, phys);
    SetOwned(&savedSip, sip);
    SetOwned(&savedUsr, usr);
    SetOwned(&savedPwd, pwd);
    SetOwned(&savedDomain, domain);
    SetOwned(&savedAppdomain, appdomain);
}

// Nothing is kept in the instance: without a user the data is logged and dropped.
void Signaling::SaveRegistration(const char* hw, const char* phys, uint32 timeout)
{
    LogS("%x:Signaling::SaveRegistration user=%x", Id(), (unsigned)(uintptr_t)user);
    if (user) user->SaveRegistration(hw, phys, (int32)timeout);
}

void Signaling::RegisterToAltPbx()
{
    LogS("%x:Signaling::RegisterToAltPbx", Id());
    if (client) client->RegisterToAltPbx();
}

void Signaling::RegisterToRedirectUrl(const char* url)
{
    LogS("%x:Signaling::RegisterToRedirectUrl url=%s", Id(), Text(url));
    if (client) client->RegisterToRedirectUrl(url);
}

void Signaling::VelmoraData(json_io* msg, uint16 node)
{
    unsigned cmd = msg->get_unsigned(node, "cmd");
    if (cmd == 12) {
        LogS("%x:Signaling::VelmoraData(cmd=%u) Phone-App attached", Id(), cmd);
        QueueUpdate(1, "PhoneAppAttached");
    }
    else if (cmd == 13) {
        LogS("%x:Signaling::VelmoraData(cmd=%u) Phone-App detached", Id(), cmd);
        QueueUpdate(1, "PhoneAppDetached");
    }
    else LogS("%x:Signaling::VelmoraData(cmd=%u) unhandled", Id(), cmd);
}

// The type stands for one subject and covers both of its states: 0 the client, 1 the phone app, 2
// and 3 the two bridges. With no update session connected nothing is made, so a session that joins
// later does not get earlier changes from here.
void Signaling::QueueUpdate(uint32 type, const char* mt)
{
    if (!AppUpdates::sessions.empty()) AddUpdate(new SignalingUpdate(this, type, mt));
}

void Signaling::ClientState(bool up, bool init)
{
    LogS("%x:Signaling::ClientState up: %s sessions: %d", Id(), up ? "true" : "false", (int)sessionCount);
    QueueUpdate(0, up ? "ClientUp" : "ClientDown");
    SignalingClientMonitor* next = nullptr;
    for (SignalingClientMonitor* m = clientMonitors.front(); m; m = next) {
        // The successor is read before the callback, so a monitor may remove and free itself in
        // it. Removing the monitor that follows it would leave next dangling.
        next = m->goNext();
        m->ClientState(up);
    }
    if (user) user->ClientState(up, init);
    // Set last: code that reads localInit during the callbacks above still finds the previous
    // value, while the user gets the new one as an argument.
    localInit = init;
}

void Signaling::RegistrationTrouble(const char* why)
{
    if (user) user->RegistrationTrouble(why);
}

void Signaling::RegistrationState(bool up)
{
    LogS("%x:Signaling::RegistrationState reg: %x up: %s user : %s ", Id(), (unsigned)(uintptr_t)registration,
         up ? "true" : "false", user ? "true" : "false");
    SignalingRegistrationMonitor* next = nullptr;
    for (SignalingRegistrationMonitor* m = registrationMonitors.front(); m; m = next) {
        next = m->goNext();
        m->RegistrationState(up);
    }
    if (registration) {
        // Calls can end while they are told of the change, and the registration may go with them.
        // Hence the list of ids, and the fresh test and lookup for each.
        std::vector<int> ids;
        for (auto it = registration->calls.rbegin(); it != registration->calls.rend(); ++it) ids.push_back(it->first);
        for (int id : ids)
            if (registration)
                if (SignalingCall* call = registration->FindCall(id)) call->RegistrationState(up);
    }
    if (user) user->RegistrationState(up);
    // When the registration goes down, the device choices and the settings below keep their last
    // values. They are read afresh the next time it comes up.
    if (!up) return;
    if (client) client->CancelAlternateTimer();
    AudioDeviceList();
    VideoDeviceList();
    RingerDeviceList();
    // 1 for "on" or "true", 2 for "silent", and 0 for another value or none. A stored "silent"
    // fails both tests of the first line and gives 2.
    callWaiting = StoredIs("callWaiting", "on") || StoredIs("callWaiting", "true") ? 1
                  : StoredIs("callWaiting", "silent")                              ? 2
                                                                                   : 0;
    onhookTransfer = StoredIs("onhookTransfer", "true");
    dndRejectCall = StoredIs("dndRejectCall", "true");
    clir = StoredIs("clir", "true");
    // 2 for "allCalls", 3 for "connectedCalls", and otherwise 1, the value the constructor sets as
    // well.
    autoHangup = StoredIs("autoHangup", "allCalls") ? 2 : StoredIs("autoHangup", "connectedCalls") ? 3 : 1;
}

void Signaling::IncomingCall()
{
    LogS("%x:Signaling::IncomingCall close test devices audio=%s, ringer=%s, video=%s", Id(),
         Text(testAudioDevice), Text(testRingerDevice), Text(testVideoDevice));
    StopDeviceTests();
}

void Signaling::RtptpState(SignalingRTPTP* bridge, bool up)
{
    if (bridge == rtptp4) QueueUpdate(2, up ? "RTPTP4Up" : "RTPTP4Down");
    else QueueUpdate(3, up ? "RTPTP6Up" : "RTPTP6Down");
}

void Signaling::AddSession(SignalingSession* session)
{
    // A session added twice is ignored, so that neither sessionCount nor the user's view of the
    // sessions gets ahead of the list.
    for (SignalingSessionHelper* h = sessions.front(); h; h = h->goNext())
        if (h->session == session) return;
    if (user) user->UserSession(true);
    sessionCount++;
    sessions.push_back(new SignalingSessionHelper(session));
}

void Signaling::RemoveSession(SignalingSession* session)
{
    for (SignalingSessionHelper* h = sessions.front(); h; h = h->goNext()) {
        if (h->session == session) {
            delete h;
            // The helper is gone after the delete, and deleting it also unlinks it, so the loop
            // must not ask it for its successor.
            break;
        }
    }
    if (user) user->UserSession(false);
    // Device tests run on behalf of the sessions, so they end with the last one: a count of 2
    // falls to 1 and returns here, a count of 1 falls to 0 and stops them.
    if (sessionCount > 1) {
        sessionCount--;
        return;
    }
    sessionCount = 0;
    StopDeviceTests();
}

// A test is running when its device name is set. Clearing the name after stopping makes a second
// call harmless and keeps DecrementUsage to one per test. If the getter gives no device at that
// moment, the name stays set.
void Signaling::StopDeviceTests()
{
    IAudioIo* audio = GetAudioIo();
    if (audio && testAudioDevice) {
        audio->StopDevice(this, testAudioDevice);
        audio->DecrementUsage();
        audio->StopTone();
        free(testAudioDevice);
        testAudioDevice = nullptr;
    }
    IRingerIo* ringer = GetRingerIo();
    if (ringer && testRingerDevice) {
        ringer->StopRingtone(testRingerDevice);
        free(testRingerDevice);
        testRingerDevice = nullptr;
    }
    IDeviceIo* video = GetVideoIo();
    if (video && testVideoDevice) {
        video->StopDevice(this, testVideoDevice);
        free(testVideoDevice);
        testVideoDevice = nullptr;
    }
}

// The loop asks the helper for its successor after SendPlain, so sending must not remove the
// session from the list.
void Signaling::SendToSessions(const char* mt, const char* name1, const char* value1, const char* name2,
                               const char* value2)
{
    for (SignalingSessionHelper* h = sessions.front(); h; h = h->goNext())
        h->session->SendPlain(mt, name1, value1, name2, value2);
}

void Signaling::SendHookKey(const char* device, const char* key)
{
    if (sessions.empty()) return;
    SendToSessions("HookKeyReceived", "device", device, "key", key);
}

// ---------------------------------------------------------------- settings

void Signaling::SetExcludeInterfaces(const char* text)
{
    if (text) LogS("Signaling(%p)::SetExcludeInterfaces excludeInf=%s", (void*)this, text);
    SignalingServiceConfig::SetText(&service->config->excludeInterfaces, text);
}

void Signaling::SetNoVpnAddresses(bool noVpn)
{
    if (service->config->noVpnAddresses != (uint8)noVpn)
        LogS("%x:Signaling::SetNoVpnAddresses noVpnAddresses: %d", Id(), noVpn);
    service->config->noVpnAddresses = noVpn;
}

void Signaling::SetSip(const char* sip)
{
    SignalingServiceConfig::SetText(&service->config->sip, sip);
}

void Signaling::SetRecordingParameters(const char* url, bool pbx, bool force, bool isRecordingByDefaultOn,
                                       bool forceDefaultOn, bool recordExternalOnly, bool forceExternalOnly)
{
    LogS("%x:Signaling::SetRecordingParameters url: %s pbx: %d force: %d recordingUrlSet: %d "
         "isRecordingByDefaultOn: %d forceDefaultOn: %d recordExternalOnly: %d forceExternalOnly: %d",
         Id(), url ? url : "-", pbx, force, recordingUrlSet, isRecordingByDefaultOn, forceDefaultOn,
         recordExternalOnly, forceExternalOnly);
    SignalingServiceConfig* c = service->config;
    // Forced values are applied one by one: with forceDefaultOn alone, the default changes while
    // the URL and the external-only setting stay. They go into the config and not into local
    // storage, so the person's own stored choice survives.
    if (force || forceDefaultOn || forceExternalOnly) {
        if (force) SignalingServiceConfig::SetText(&c->recordingUrl, url);
        if (forceDefaultOn) c->recordingByDefaultOn = isRecordingByDefaultOn;
        if (forceExternalOnly) c->recordExternalOnly = recordExternalOnly;
        return;
    }
    if (pbx) {
        // The PBX's URL fills a gap and does not replace one that is already configured.
        if (url && !c->recordingUrl) SignalingServiceConfig::SetText(&c->recordingUrl, url);
        char* v = local_storage_get("isRecordingByDefaultOn");
        // The locally stored choice wins over the PBX's default: with "false" stored and a PBX
        // default of true, the result is false. The argument counts only when nothing is stored.
        c->recordingByDefaultOn = v ? !strcmp(v, "true") : isRecordingByDefaultOn;
        free(v);
        v = local_storage_get("recordExternalOnly");
        c->recordExternalOnly = v ? !strcmp(v, "true") : recordExternalOnly;
        free(v);
        return;
    }
    // Nothing is given and no URL was set through this path before. The config is left alone, so a
    // URL that came from the PBX stays in use.
    if (!url && !recordingUrlSet) {
        local_storage_set("recordingUrl", "");
        return;
    }
    SignalingServiceConfig::SetText(&c->recordingUrl, url);
    c->recordingByDefaultOn = isRecordingByDefaultOn;
    c->recordExternalOnly = recordExternalOnly;
    // Remembers that a URL was set locally. A later call without one then gets past the test above
    // and really clears the URL in the config.
    recordingUrlSet = url != nullptr;
    local_storage_set("recordingUrl", url ? url : "");
    local_storage_set("isRecordingByDefaultOn", isRecordingByDefaultOn ? "true" : "false");
    local_storage_set("recordExternalOnly", recordExternalOnly ? "true" : "false");
}

// Swaps the pointer and nothing more: the former user gets no notice, and null is allowed. As the
// getters ask the user, this can also change which devices and media provider apply.
void Signaling::SetSignalingUser(USignaling* newUser)
{
    LogS("%x:Signaling::SetSignalingUser user:%x", Id(), (unsigned)(uintptr_t)newUser);
    user = newUser;
}

void Signaling::SetSoundPath(const char* path)
{
    SetOwned(&soundPath, path);
}

unsigned Signaling::CallCount()
{
    // Calls set aside out of the list are not counted, although FindCall can still return them.
    return registration ? (unsigned)registration->calls.size() : 0;
}

// ---------------------------------------------------------------- call-screen actions

void Signaling::Oooops(const char* action, const char* uuid, bool endReport)
{
    // Shared ending for actions on an unknown uuid. With endReport the user is told that the call
    // is over, so a call screen does not keep showing a call that does not exist here; ending,
    // muting, routing and ringing ask for no report.
    LogS("%x:Signaling::%s Oooops could not find a call object for uuid %s ", Id(), action, Text(uuid));
    if (endReport && user) user->ReportCallEnded(uuid, 1, false, nullptr);
}

void Signaling::StartRinging(const char* uuid)
{
    if (SignalingCall* call = FindCall(uuid)) call->StartRinging();
}

void Signaling::PhoneStartCallAction(const char* uuid, const char* number, const char* name, bool video, bool complete)
{
    LogS("%x:Signaling::PhoneStartCallAction uuid: %s number: %s name: %s video: %d", Id(), Text(uuid),
         Text(number), Text(name), video);
    SignalingCall* call = FindCall(uuid);
    if (!call) {
        Oooops("PhoneStartCallAction", uuid, true);
        return;
    }
    call->complete = complete;
    // A text that is a dial string after cleaning becomes the party's number, and another text its
    // SIP name. The registration needs no test in this branch, since FindCall found the call
    // through it.
    std::string cleaned = signaling_clean_number(number);
    if (signaling_is_dial_string(cleaned)) {
        // A number the call already has is kept: the given one is then ignored, and just the trunk
        // zero step below runs on the existing one.
        if (!call->party.Num()) {
            size_t comma = cleaned.find(',');
            if (comma != std::string::npos) {
                // What follows the first comma is sent as DTMF and is not part of the number:
                // "1234,56#" gives the digits "56#" and the number "1234". The digits are handed
                // over first, because resize cuts them off.
                call->SendDTMF(cleaned.c_str() + comma + 1, false);
                cleaned.resize(comma);
            }
            call->party.SetNum(signaling_normalize_number(&registration->numberPlan, cleaned).c_str());
        }
        std::string trunk = signaling_remove_trunk_zero(&registration->numberPlan, call->party.num);
        if (trunk != call->party.num) call->party.SetNum(trunk.c_str());
    }
    else if (number) {
        // A null number skips this branch and leaves the party as it is. Without a client there is
        // no domain to cut, and null is passed for it.
        std::string sip = signaling_cut_domain(number, client ? client->GetDomain() : nullptr);
        if (!call->party.Sip() || sip != call->party.sip) call->party.SetSip(sip.c_str());
    }
    call->party.SetDn(name);
    // Comes last, so that the call starts with its number or name complete.
    call->StartCallMedia();
}

void Signaling::PhoneAnswerCallAction(const char* uuid)
{
    LogS("%x:Signaling::PhoneAnswerCallAction uuid: %s", Id(), Text(uuid));
    SignalingCall* call = FindCall(uuid);
    if (!call) {
        Oooops("PhoneAnswerCallAction", uuid, true);
        return;
    }
    // Set before connecting, so that ConnectCall already finds whether video may be used.
    call->videoAllowed = startVideo;
    call->ConnectCall(GetAudioIo(), GetVideoIo());
}

void Signaling::PhoneEndCallAction(const char* uuid, int error)
{
    LogS("%x:Signaling::PhoneEndCallAction uuid: %s error: %d", Id(), Text(uuid), error);
    SignalingCall* call = FindCall(uuid);
    if (!call) {
        Oooops("PhoneEndCallAction", uuid, false);
        return;
    }
    // A new call still under way stands for the call it carries on, which
    // the person hangs up: that call ends, and the new one with it.
    if (SignalingCall* old = call->reconnectedCall; old && !old->deleting) call = old;
    // The error value goes into the log and does not change how the call is cleared.
    call->ClearCall(0);
}

// Gives null when there is no registration or no audio device; callers log that case or ignore it.
// Number, SIP name and display name may all be null, which opens a call without a party, as
// KEY_SIG does.
SignalingCall* Signaling::NewCall(const char* number, const char* sip, const char* dn, bool complete)
{
    IAudioIo* audio = GetAudioIo();
    if (!registration || !audio) return nullptr;
    SignalingCall* call = new SignalingCall(registration, 0, 0, number, sip, dn, complete);
    call->StartCall(audio, GetVideoIo());
    return call;
}

// True means the caller must drop its dial, because another one is still being set up. The reason
// is written to why when that is given; a missing or empty target is printed as "?".
bool Signaling::DialNotMadeNow(const char* wanted, std::string* why)
{
    SignalingCall* first = registration ? registration->DialBeingSetUp() : nullptr;
    if (!first) return false;
    if (why) *why = std::string("the call to ") + first->PartySaid() + " is still being set up";
    debug->printf("ordalis: the call to %s was not made: the call to %s is still being set up",
                  wanted && *wanted ? wanted : "?", first->PartySaid());
    return true;
}

void Signaling::PhoneDialNumber(const char* number, const char* sip, const char* dn, int videoMode, bool complete,
                                bool normalize)
{
    LogS("%x:Signaling::PhoneDialNumber number: %s(%d) name: %s dn: %s video_mode: %d", Id(), Text(number),
         number ? (int)strlen(number) : 0, Text(sip), Text(dn), videoMode);
    if (!registration) {
        LogS("%x:Signaling::PhoneDialNumber Oooops no registration", Id());
        return;
    }
    // A std::string must not be built from null, so an empty one takes its place. The number's
    // null is still passed on below, which keeps a call without a number apart from one with an
    // empty number.
    std::string n = number ? number : "";
    if (normalize && number) n = signaling_normalize_number(&registration->numberPlan, n);
    if (!NewCall(number ? n.c_str() : nullptr, sip, dn, complete))
        LogS("%x:Signaling::PhoneDialNumber Oooops There is either no audioIo or no call object ", Id());
}

void Signaling::PhoneHoldCallAction(const char* uuid)
{
    LogS("%x:Signaling::PhoneHoldCallAction uuid: %s", Id(), Text(uuid));
    SignalingCall* call = FindCall(uuid);
    if (!call) {
        Oooops("PhoneHoldCallAction", uuid, true);
        return;
    }
    call->Hold();
}

void Signaling::PhoneRetrieveCallAction(const char* uuid)
{
    LogS("%x:Signaling::PhoneRetrieveCallAction uuid: %s", Id(), Text(uuid));
    SignalingCall* call = FindCall(uuid);
    if (!call) {
        Oooops("PhoneRetrieveCallAction", uuid, true);
        return;
    }
    call->Retrieve();
}

void Signaling::PhoneSetMutedCallAction(const char* uuid, bool muted)
{
    LogS("%x:Signaling::PhoneSetMutedCallAction uuid: %s muted is: %s", Id(), Text(uuid), muted ? "true" : "false");
    SignalingCall* call = FindCall(uuid);
    if (!call) {
        Oooops("PhoneSetMutedCallAction", uuid, false);
        return;
    }
    if (!registration) return;
    // The flag is kept in the call even when it has no audio device yet. It is set before the
    // event, so code that runs from there sees the new state. KEY_MUTE goes through the same
    // steps.
    call->muted = muted;
    if (call->audioIo) call->audioIo->SetMute(muted, false);
    call->FacilityEvent("facility_mute");
}

void Signaling::PhoneAudioRouteChanged(const char* uuid, const char* deviceId)
{
    LogS("%x:Signaling::PhoneAudioRouteChanged uuid: %s new deviceId: %s ", Id(), Text(uuid), Text(deviceId));
    IAudioIo* audio = GetAudioIo();
    // The device is switched before the call is looked up, so the new route holds for this phone
    // even when the uuid is unknown.
    if (audio && registration && registration->Hw() && deviceId) audio->ChangeDevice(registration->Hw(), deviceId);
    SignalingCall* call = FindCall(uuid);
    if (!call) {
        Oooops("PhoneAudioRouteChanged", uuid, false);
        return;
    }
    // Tested again because the device change above may have ended calls through the device I/O.
    if (registration) call->FacilityEvent("facility_audio_route_changed");
}

void Signaling::PhonePlayDtmfCallAction(const char* uuid, const char* digits)
{
    LogS("%x:Signaling::PhonePlayDtmfCallAction uuid: %s digits: %s", Id(), Text(uuid), Text(digits));
    SignalingCall* call = FindCall(uuid);
    if (!call) {
        Oooops("PhonePlayDtmfCallAction", uuid, true);
        return;
    }
    call->SendDTMF(digits, false);
}

void Signaling::PhoneStartRinging(const char* uuid)
{
    LogS("%x:Signaling::PhoneStartRinging uuid: %s", Id(), Text(uuid));
    SignalingCall* call = FindCall(uuid);
    if (!call) {
        Oooops("PhoneStartRinging", uuid, false);
        return;
    }
    // The low four bits of the state hold the call's phase and the higher ones are flags. A call
    // rings here while alerting or waiting; a late request for an answered call does nothing.
    if ((call->state & 0xf) == CS_ALERT || call->WaitsHere()) call->StartRinging();
}

void Signaling::PhoneCheckIncomingCall(const char* uuid)
{
    LogS("%x:Signaling::PhoneCheckIncomingCall uuid: %s", Id(), Text(uuid));
    // A call that is known here needs no question to the PBX, and without a registration there is
    // no way to ask.
    if (!uuid || !registration || FindCall(uuid)) return;
    // A pushed call we do not have: the PBX says whether it still runs
    // (its "CheckCallResult" ends the call screen's call when not).
    SignalingMessage m("CheckCall");
    m.String(m.Base(), "src", "registration");
    m.String(m.Base(), "confID", uuid);
    registration->Send(&m);
}

// ---------------------------------------------------------------- hook keys on calls

void Signaling::Transfer(SignalingCall* a, SignalingCall* b)
{
    // A call takes part in one transfer at a time, whether as the one being handed over or as the
    // target. If either call is already linked, the request is dropped.
    if (a->transferPeer || a->transferTarget || b->transferPeer || b->transferTarget) return;
    // The two calls are linked in both directions before the facility goes out, so that the answer
    // to it finds its partner.
    a->transferTarget = b;
    b->transferPeer = a;
    a->SendFacility("ct_identify");
}

void Signaling::AnswerFromKey(SignalingCall* call)
{
    if (user) user->BringWindowToForeground();
    call->videoAllowed = startVideo;
    call->ConnectCall(GetAudioIo(), GetVideoIo());
}

// The person's call for the keys: connected, or answered with its "conn"
// still waiting for the media or the hook device.
static bool KeysTalkOn(const SignalingCall* call)
{
    // Flags outside the low four bits are ignored, so a connected call on hold passes as well.
    // Callers that need a call with speech flowing test CS_HOLD themselves.
    return (call->state & 0xf) == CS_CONNECTED || call->ConnUnsent();
}

void Signaling::RkeyHandling(char key)
{
    LogS("%x:Signaling::RkeyHandling R-%c registration=%p count=%u", Id(), key, (void*)registration,
         registration ? (unsigned)registration->calls.size() : 0);
    // These keys work on a pair: exactly two calls, one of them active. With another count or no
    // active call the key has no effect.
    if (!registration || registration->calls.size() != 2 || !registration->activeCall) return;
    SignalingCall* active = registration->activeCall;
    SignalingCall* other = nullptr;
    for (auto& kv : registration->calls)
        if (kv.second != active) other = kv.second;
    LogS("%x:Signaling::RkeyHandling state=%x otherCall->state=%x", Id(), active->state, other->state);
    bool activeTalking = KeysTalkOn(active) && !(active->state & CS_HOLD);
    bool otherHeld = other->state & CS_HOLD;
    switch (key) {
    case '0':
        // Turns away the waiting call. The whole state is compared, so a further flag on that
        // call, or a later phase, keeps the key from ending it.
        if (other->state == (CS_CALL_WAITING | CS_INCOMING | CS_ALERT)) other->ClearCall(0);
        break;
    case '1':
        if (activeTalking && otherHeld) {
            // Ends the active call and goes back to the held one, in that order.
            active->ClearCall(0);
            other->Retrieve();
        }
        break;
    case '2':
    case 'R':
        // R pressed twice arrives here as 'R' and does the same as R-2: it changes over to the
        // held call, or answers the waiting one. The active call is put on hold first in both
        // cases.
        if (!activeTalking) break;
        if (otherHeld) {
            active->Hold();
            other->Retrieve();
        }
        else if (other->state == (CS_CALL_WAITING | CS_INCOMING | CS_ALERT)) {
            active->Hold();
            other->ConnectCall(GetAudioIo(), GetVideoIo());
        }
        break;
    case '3':
        if ((active->state & 0xf) != CS_CONNECTED) break;
        // Toggles the other call while the active one is left as it is: one press brings the held
        // call in beside it, the next puts it on hold again.
        if (otherHeld) other->Retrieve();
        else other->Hold();
        break;
    case '4':
        // Just the phase is compared, so the usual case of one talking and one held call
        // qualifies.
        if ((active->state & 0xf) == CS_CONNECTED && (other->state & 0xf) == CS_CONNECTED) Transfer(active, other);
        break;
    default:
        break;
    }
}

// Keys with an active call; false when the key is left to the local
// sessions.
bool Signaling::HookKeyOnCalls(const char* device, int key)
{
    SignalingCall* active = registration ? registration->activeCall : nullptr;
    bool digit = (key >= '0' && key <= '9') || key == '*' || key == '#';
    if (digit) {
        // A digit after R completes an R sequence. It is used up even when RkeyHandling finds
        // nothing to do, so it does not reach the other party as a tone.
        if (rkeyTime) {
            rkeyTime = 0;
            RkeyHandling((char)key);
            return true;
        }
        // Without an active call the digit goes back to HookKeyReceived, which passes it to the
        // sessions.
        if (!active) return false;
        char text[2] = { (char)key, 0 };
        // While the PBX still waits for dial digits, the key extends the number; once connected it
        // is sent as DTMF. In other phases it is swallowed, and the return value still says it was
        // handled.
        if (active->state == CS_SETUP_ACK) active->SendDigits(text, nullptr);
        else if ((active->state & 0xf) == CS_CONNECTED) active->SendDTMF(text, true);
        return true;
    }
    if (!active) {
        // A single call that the far side has put on hold may not be the active one, yet hanging
        // up must end it. The result is still false, which has no further effect for this key.
        if (key == KEY_ONHOOK && registration && registration->calls.size() == 1 &&
            (registration->calls.begin()->second->state & CS_REMOTE_HOLD))
            registration->calls.begin()->second->ClearCall(0);
        return false;
    }
    // The mask keeps the phase and the 0x80 bit, so other flags do not matter. A call that was
    // answered but whose "conn" is still unsent does not count as alerting, or the next key would
    // answer it again.
    bool alerting = (active->state & 0x8f) == (CS_INCOMING | CS_ALERT) && !active->ConnUnsent();
    switch (key) {
    case KEY_EHS_TALK: {
        if (alerting) {
            AnswerFromKey(active);
            break;
        }
        SignalingCall* waiting = nullptr;
        for (auto it = registration->calls.rbegin(); it != registration->calls.rend(); ++it) {
            LogS("%x:Signaling::HookKeyReceived KEY_EHS_TALK call:%d callState:%x", Id(), it->first, it->second->state);
            // Later finds overwrite earlier ones, so the waiting call nearest the front is taken:
            // with waiting calls 5 and then 7 in the list, this picks 5. The off-hook keys below
            // keep their first find and pick 7.
            if (it->second != active && it->second->WaitsHere()) waiting = it->second;
        }
        if (!waiting) {
            active->ClearCall(0);
            break;
        }
        // Makes room for the waiting call. A call already on hold at either end stays as it is,
        // one in conversation is put on hold, and one still being set up is ended.
        if (!(active->state & (CS_HOLD | CS_REMOTE_HOLD))) {
            if (KeysTalkOn(active)) active->Hold();
            else active->ClearCall(0);
        }
        AnswerFromKey(waiting);
        break;
    }
    case KEY_HOLD:
        if (active->state & CS_HOLD) active->Retrieve();
        else {
            active->Hold();
            SignalingCall* held = nullptr;
            // The search runs after the active call went on hold, so that call has to be excluded
            // by name; otherwise it could be picked and retrieved at once. With several held calls
            // the last one in the list wins.
            for (auto& kv : registration->calls)
                if (kv.second != active && (kv.second->state & CS_HOLD)) held = kv.second;
            if (held) held->Retrieve();
        }
        break;
    case KEY_CLEAR:
        active->ClearCall(0);
        break;
    case KEY_MUTE:
        active->muted = !active->muted;
        if (active->audioIo) active->audioIo->SetMute(active->muted, false);
        active->FacilityEvent("facility_mute");
        break;
    case KEY_SIG: {
        LogS("%x:Signaling::HookKeyReceived state=%x count=%u", Id(), active->state, (unsigned)registration->calls.size());
        // The R key depends on the number of calls: with two it starts or completes an R sequence,
        // with one it toggles hold or opens a second call, and with more it does nothing.
        size_t count = registration->calls.size();
        if (count == 2) {
            if (rkeyTime) {
                // The second R within the window. HookKeyReceived has already cleared a window
                // that ran out, so a value other than zero is still valid here.
                rkeyTime = 0;
                RkeyHandling('R');
            }
            else if ((active->state & 0xf) > CS_ALERT || (active->state & CS_INCOMING)) rkeyTime = MonotonicMs();
            else {
                // Reached when the active call is an outgoing one that has not got beyond
                // alerting: R gives it up and returns to the held call. The other call is found
                // first, since clearing the active one can change the list.
                SignalingCall* other = nullptr;
                for (auto& kv : registration->calls)
                    if (kv.second != active) other = kv.second;
                active->ClearCall(0);
                if (other && (other->state & CS_HOLD)) other->Retrieve();
            }
        }
        else if (count == 1 && KeysTalkOn(active)) {
            if (active->state & CS_HOLD) active->Retrieve();
            else {
                active->Hold();
                // Opens a call without a number beside the held one. The digits pressed next are
                // then added to it while it waits for them.
                NewCall(nullptr, nullptr, nullptr, false);
            }
        }
        break;
    }
    case KEY_OFFHOOK:
    case KEY_OFFHOOK2:
    case KEY_OFFHOOK3: {
        if (alerting) {
            AnswerFromKey(active);
            break;
        }
        SignalingCall* waiting = nullptr;
        for (auto it = registration->calls.rbegin(); it != registration->calls.rend(); ++it) {
            LogS("%x:Signaling::HookKeyReceived KEY_OFFHOOK call:%d callState:%x", Id(), it->first, it->second->state);
            if (it->second != active && it->second->WaitsHere() && !waiting) waiting = it->second;
        }
        if (waiting) {
            if (!(active->state & (CS_HOLD | CS_REMOTE_HOLD))) {
                // The same room-making as for KEY_EHS_TALK: a conversation is held, an unfinished
                // call is ended.
                if (KeysTalkOn(active)) active->Hold();
                else active->ClearCall(0);
            }
            AnswerFromKey(waiting);
            break;
        }
        // This one of the three off-hook keys answers calls but does not end them.
        if (key == KEY_OFFHOOK2) break;
        // With transfer on hook enabled, the key acts like going on hook: it connects the active
        // call with a held one, or ends it if none is held.
        if ((active->state & 0xf) == CS_CONNECTED && onhookTransfer) HookKeyOnCalls(device, KEY_ONHOOK);
        else active->ClearCall(0);
        break;
    }
    case KEY_ONHOOK: {
        // An idle call has nothing to transfer, so it is cleared even when transfer on hook is
        // enabled.
        if (!onhookTransfer || active->state == CS_IDLE) {
            active->ClearCall(0);
            break;
        }
        SignalingCall* held = nullptr;
        for (auto& kv : registration->calls)
            if (kv.second != active && (kv.second->state & CS_HOLD)) held = kv.second;
        // Hanging up with a second call on hold joins the two. Without a held call it is a plain
        // hang-up.
        if (held) Transfer(active, held);
        else active->ClearCall(0);
        break;
    }
    default:
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- devices

void Signaling::SelectVideoDevice(const char* app, const char* deviceId)
{
    LogS("Signaling::SelectVideoDevice app=%s deviceId=%s", Text(app), Text(deviceId));
    // The choice counts when it names this phone's hw id and differs from the present one. Running
    // calls are not touched here; ChangeVideoDevice is what reaches them.
    if (!ForThisPhone(app) || !deviceId || Same(deviceId, videoDeviceId)) return;
    SetOwned(&videoDeviceId, deviceId);
}

void Signaling::SelectAudioDevice(IDeviceIo*, const char* app, const char* deviceId, int type)
{
    IAudioIo* audio = GetAudioIo();
    LogS("Signaling::SelectAudioDevice reg=%s app=%s deviceId=%s type=%d audioDeviceId=%s type=%d capabilities=%x",
         registration ? "ok" : "nok", Text(app), Text(deviceId), type, Text(audioDeviceId),
         audioDeviceId && audio ? audio->GetDeviceIoType(audioDeviceId) : 0,
         audioDeviceId && audio ? audio->DeviceCapabilities(audioDeviceId) : 0);
    // Repeating the present choice must end here, because going on would stop and restart the same
    // hook device.
    if (!ForThisPhone(app) || !deviceId || Same(deviceId, audioDeviceId)) return;
    // The hook device that is no longer chosen lets go of its keys.
    if (audio && audioDeviceId && (audio->DeviceCapabilities(audioDeviceId) & SIGNALING_CAP_HOOK_DEVICE))
        audio->StopHookDevice(audioDeviceId);
    // Done after the old hook device was stopped, since this frees the id by which it is
    // addressed.
    SetOwned(&audioDeviceId, deviceId);
    StartChosenHookDevice();
}

void Signaling::SelectRingerDevice(IDeviceIo*, const char* app, const char* deviceId)
{
    LogS("Signaling::SelectRingerDevice app=%s deviceId=%s audioDeviceId=%s", Text(app), Text(deviceId),
         Text(ringerDeviceId));
    if (!ForThisPhone(app) || !deviceId || Same(deviceId, ringerDeviceId)) return;
    SetOwned(&ringerDeviceId, deviceId);
}

void Signaling::SelectRingtone(IDeviceIo* reporter, const char* app, const char* ident)
{
    LogS("Signaling::SelectRingtone app=%s ringtoneId=%s", Text(app), Text(ident));
    // ForThisPhone is true only with a registration, so the line below may use it without another
    // test. The ringtone told to the user is the device's present one; ident is just logged.
    if (!ForThisPhone(app) || !user || !reporter) return;
    user->RingtoneSelected(reporter->GetRingtone(registration->Hw()));
}

// The choices follow the device lists for the registration's hw id; an
// audio device is not swapped under running calls.
void Signaling::AudioDeviceList()
{
    IAudioIo* audio = GetAudioIo();
    if (!audio || !registration || !registration->IsRegistered() || !registration->calls.empty()) return;
    // No choice for this hw id gives null, which clears the stored id. Same treats null against
    // null as unchanged.
    const char* chosen = audio->GetDeviceIo(registration->Hw());
    if (Same(chosen, audioDeviceId)) return;
    SetOwned(&audioDeviceId, chosen);
    LogS("%x:Signaling::AudioDeviceList hw=%s audioDeviceId=%s", Id(), Text(registration->Hw()), Text(audioDeviceId));
    StartChosenHookDevice();
}

void Signaling::VideoDeviceList()
{
    IVideoIo* video = GetVideoIo();
    if (!video || !registration || !registration->IsRegistered()) return;
    const char* chosen = video->GetDeviceIo(registration->Hw());
    if (!Same(chosen, videoDeviceId)) SetOwned(&videoDeviceId, chosen);
    LogS("%x:Signaling::VideoDeviceList hw=%s videoDeviceId=%s", Id(), Text(registration->Hw()), Text(videoDeviceId));
}

void Signaling::RingerDeviceList()
{
    IRingerIo* ringer = GetRingerIo();
    if (!ringer || !registration || !registration->IsRegistered()) return;
    const char* chosen = ringer->GetDeviceIo(registration->Hw());
    if (!Same(chosen, ringerDeviceId)) SetOwned(&ringerDeviceId, chosen);
    LogS("%x:Signaling::RingerDeviceList hw=%s ringerDeviceId=%s", Id(), Text(registration->Hw()),
         Text(ringerDeviceId));
}

void Signaling::RingtoneList()
{
    IRingerIo* ringer = GetRingerIo();
    if (!ringer || !registration) return;
    const char* tone = ringer->GetRingtone(registration->Hw());
    if (!Same(tone, ringtoneId)) SetOwned(&ringtoneId, tone);
    LogS("%x:Signaling::RingerDeviceList hw=%s ringtoneId=%s", Id(), Text(registration->Hw()), Text(ringtoneId));
}

// False when the registration, the name or the hw id is missing. A true result therefore also
// tells the caller that registration can be used.
bool Signaling::ForThisPhone(const char* app) const
{
    return registration && app && registration->Hw() && !strcmp(app, registration->Hw());
}

// A newly chosen hook device is started and told the phone is idle.
void Signaling::StartChosenHookDevice()
{
    IAudioIo* audio = GetAudioIo();
    if (!audio || !audioDeviceId || !(audio->DeviceCapabilities(audioDeviceId) & SIGNALING_CAP_HOOK_DEVICE)) return;
    audio->StartHookDevice(audioDeviceId);
    HookDeviceSend(audioDeviceId, SIGNALING_HOOK_IDLE, 0, nullptr, nullptr);
}

void Signaling::ChangeVideoDevice(const char* app, const char* deviceId)
{
    LogS("Signaling::ChangeVideoDevice app=%s deviceId=%s", Text(app), Text(deviceId));
    if (!registration || !deviceId) return;
    // Copied because changing the device in the calls may free the text that deviceId points to,
    // and the id is needed for each call in turn.
    std::string id = deviceId;
    std::vector<int> ids;
    for (auto it = registration->calls.rbegin(); it != registration->calls.rend(); ++it) ids.push_back(it->first);
    for (int callId : ids)
        if (SignalingCall* call = registration ? registration->FindCall(callId) : nullptr)
            call->ChangeVideoDevice(id.c_str());
}

void Signaling::ChangeAudioDevice(IDeviceIo*, const char* app, const char* deviceId, int type)
{
    LogS("Signaling::ChangeAudioDevice reg=%s app=%s deviceId=%s audioDeviceId=%s type=%d changedAudioDeviceId=%s",
         registration ? "ok" : "nok", Text(app), Text(deviceId), Text(audioDeviceId), type,
         Text(changedAudioDeviceId));
    // The device in use is the one last changed to, or else the chosen one. Comparing with the
    // choice alone would treat going back to it as no change.
    const char* current = changedAudioDeviceId ? changedAudioDeviceId : audioDeviceId;
    if (!deviceId || !current || !strcmp(deviceId, current) || !registration || registration->calls.empty()) return;
    if (IAudioIo* audio = GetAudioIo()) audio->StartHookDevice(deviceId);
    std::string id = deviceId;
    std::vector<int> ids;
    for (auto it = registration->calls.rbegin(); it != registration->calls.rend(); ++it) ids.push_back(it->first);
    for (int callId : ids)
        if (SignalingCall* call = registration ? registration->FindCall(callId) : nullptr)
            call->ChangeAudioDevice(id.c_str());
    // Kept apart from audioDeviceId, so the person's choice stands while running calls use another
    // device. It is set after the calls have been told.
    SetOwned(&changedAudioDeviceId, id.c_str());
}

void Signaling::StartHookDevice(const char* deviceId, int code, unsigned callId, const char* number,
                                const char* name)
{
    LogS("Signaling::StartHookDevice deviceId=%s", Text(deviceId));
    IAudioIo* audio = GetAudioIo();
    if (!audio) return;
    audio->StartHookDevice(deviceId);
    // The message follows the start, so that the device is ready for it. HookDeviceSend drops it
    // for a device without hook functions.
    HookDeviceSend(deviceId, code, callId, number, name);
}

void Signaling::HookDeviceSend(const char* deviceId, int code, unsigned callId, const char*, const char*)
{
    IAudioIo* audio = GetAudioIo();
    if (!audio || !deviceId) return;
    // Only the low eight bits of the call id go to the device, so id 300 is sent as 44 and ids
    // that differ by 256 look the same to it.
    if (audio->DeviceCapabilities(deviceId) & SIGNALING_CAP_HOOK_DEVICE)
        audio->HookDeviceSend(deviceId, code, (int)(callId & 0xff), 0, 0);
}

void Signaling::AudioDeviceRemoved(const char* deviceId)
{
    LogS("Signaling::AudioDeviceRemoved deviceId=%s defaultAudioDeviceId=%s", Text(deviceId), Text(audioDeviceId));
    // A removed device is dropped only if it was the chosen one. The phone then has no chosen
    // audio device until a selection or AudioDeviceList sets one.
    if (Same(deviceId, audioDeviceId)) SetOwned(&audioDeviceId, nullptr);
}

void Signaling::VideoDeviceRemoved(const char* deviceId)
{
    LogS("Signaling::VideoDeviceRemoved deviceId=%s defaultAudioDeviceId=%s", Text(deviceId), Text(videoDeviceId));
    if (Same(deviceId, videoDeviceId)) SetOwned(&videoDeviceId, nullptr);
}

void Signaling::RingerDeviceRemoved(const char* deviceId)
{
    LogS("Signaling::RingerDeviceRemoved deviceId=%s defaultAudioDeviceId=%s", Text(deviceId), Text(ringerDeviceId));
    if (Same(deviceId, ringerDeviceId)) SetOwned(&ringerDeviceId, nullptr);
}

void Signaling::AudioRouteChanged(const char* deviceId)
{
    LogS("%x:Signaling::AudioRouteChanged new deviceId: %s ", Id(), Text(deviceId));
    IAudioIo* audio = GetAudioIo();
    if (!audio || !registration || !deviceId || !registration->Hw()) return;
    audio->ChangeDevice(registration->Hw(), deviceId);
    // ChangeDevice may have ended calls through the device I/O.
    SignalingCall* active = registration ? registration->activeCall : nullptr;
    if (active) active->FacilityEvent("facility_audio_route_changed");
    else LogS("%x:Signaling::AudioRouteChanged no active phone call", Id());
}

void Signaling::HookDeviceMsg(IAudioIo*, const char* deviceId, const char* message)
{
    LogS("%x:Signaling::HookDeviceMsg deviceId: %s msg: %s", Id(), Text(deviceId), Text(message));
    if (!message || !registration) return;
    // The three answers are stored as 2, 3 and 4 in the instance and passed to the calls below.
    // Another message leaves the state alone and reaches no call.
    if (!strcmp(message, "HookDeviceAcquired")) hookDeviceState = 2;
    else if (!strcmp(message, "HookDeviceDenied")) hookDeviceState = 3;
    else if (!strcmp(message, "HookDeviceNotFound")) hookDeviceState = 4;
    else return;
    // A call may end when it hears the device's answer, for example after a denial, so the ids are
    // listed first and looked up again one at a time.
    std::vector<int> ids;
    for (auto it = registration->calls.rbegin(); it != registration->calls.rend(); ++it) ids.push_back(it->first);
    for (int id : ids) {
        SignalingCall* call = registration ? registration->FindCall(id) : nullptr;
        if (!call) continue;
        if (hookDeviceState == 2) call->HookDeviceAcquired();
        else if (hookDeviceState == 3) call->HookDeviceDenied();
        else call->HookDeviceNotFound();
    }
}

void Signaling::HookKeyReceived(IAudioIo*, const char* deviceId, int key)
{
    SignalingCall* active = registration ? registration->activeCall : nullptr;
    // Uses the reported device, or else the one the active call uses, or else the chosen one. The
    // text may belong to the active call, which a key can end; after HookKeyOnCalls it is used
    // only when no call was active.
    const char* device = deviceId                                     ? deviceId
                         : active && !active->audioDeviceId.empty() ? active->audioDeviceId.c_str()
                                                                      : audioDeviceId;
    LogS("%x:Signaling::HookKeyReceived deviceId:\"%s\" key:0x%x activeCall:%d activeCallState:%x Sessions():%d "
         "callWating:%d onhookTransfer:%d",
         Id(), Text(device), (unsigned)key, active ? active->id : 0, active ? active->state : 0, (int)sessionCount,
         (int)callWaiting, onhookTransfer);
    // The window runs on the monotonic clock: a step of the wall clock
    // neither holds a pending R key nor ends it early.
    if (rkeyTime && MonotonicMs() - rkeyTime >= SIGNALING_RKEY_WINDOW_MS) rkeyTime = 0;
    // Handled before the keys on calls, so it dials again even while a call is active. KEY_REDIAL
    // is a different key, which is left to the sessions.
    if (key == EHS_REDIAL) {
        // One dial at a time, as by every other way in: the terminal says
        // why the redial is not made.
        if (registration && (lastCallNumber || lastCallSip) &&
            DialNotMadeNow(lastCallNumber && *lastCallNumber ? lastCallNumber : lastCallSip))
            return;
        if (registration && (lastCallNumber || lastCallSip) && !NewCall(lastCallNumber, lastCallSip, lastCallDn, true))
            LogS("%x:Signaling::EHS_REDIAL Oooops There is either no audioIo or no call object ", Id());
        return;
    }
    if (HookKeyOnCalls(device, key)) return;
    // A key that the active call had no use for ends here. The sessions get keys just when no call
    // is active.
    if (active) return;
    bool digit = (key >= '0' && key <= '9') || key == '*' || key == '#';
    if (digit) {
        if (!registration) return;
        char text[2] = { (char)key, 0 };
        // With no call to take the digit, the sessions get it as text, so they can collect a
        // number.
        SendHookKey(device, text);
        return;
    }
    switch (key) {
    case KEY_BS:
        LogS("%x:Signaling::HookKeyReceived KEY_BS", Id());
        SendHookKey(device, "BACKSPACE");
        break;
    case KEY_DEL:
        if (registration) SendHookKey(device, "DEL");
        break;
    case KEY_EHS_TALK:
    case KEY_OFFHOOK:
    case KEY_OFFHOOK2:
    case KEY_OFFHOOK3:
        // The talk key and the three off-hook keys all reach the sessions as the same "OFFHOOK".
        if (registration) SendHookKey(device, "OFFHOOK");
        break;
    case KEY_SIG:
        LogS("%x:Signaling::HookKeyReceived KEY_SIG", Id());
        SendHookKey(device, "RKEY");
        break;
    case KEY_REDIAL:
        LogS("%x:Signaling::HookKeyReceived KEY_REDIAL", Id());
        SendHookKey(device, "REDIAL");
        break;
    default:
        break;
    }
}

void Signaling::AudioDeviceDelayed(IAudioIo*, const char* deviceIn, const char* deviceOut)
{
    LogS("%x:Signaling::AudioDeviceDelayed deviceId: %s %s", Id(), Text(deviceIn), Text(deviceOut));
    // The input and output ids are sent as separate fields, since a headset can appear as two
    // devices. AudioDeviceOpened uses the same fields, so a session can match the two messages.
    SendToSessions("AudioDeviceDelayed", "deviceIn", deviceIn, "deviceOut", deviceOut);
}

void Signaling::AudioDeviceOpened(IAudioIo*, const char* deviceIn, const char* deviceOut)
{
    LogS("%x:Signaling::AudioDeviceOpened deviceId: %s %s", Id(), Text(deviceIn), Text(deviceOut));
    SendToSessions("AudioDeviceOpened", "deviceIn", deviceIn, "deviceOut", deviceOut);
}
