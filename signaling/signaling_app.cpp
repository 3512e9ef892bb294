// The signaling app's settings, its attachment to signaling, the
// registration state, the default phone app and the calls the platform
// starts. Calls, call screen and notifications are in signaling_app_calls.cpp,
// the API consumers in signaling_app_consumers.cpp.
#include "signaling/signaling_app.h"

#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "network/local_storage.h"
#include "runtime/str.h"

namespace {

// The keys under which the settings stay in local storage. ReadSettings loads them,
// SaveRegistration writes them and Release overwrites some of them, so a new setting has to be
// taken through all three.
const char K_URL[] = "SignalingServiceUrl";
const char K_SEC[] = "SignalingServiceSec";
const char K_PHYS[] = "SignalingServicePhys";
const char K_APP[] = "SignalingServiceApp";
const char K_USR[] = "SignalingServiceUsr";
const char K_PWD[] = "SignalingServicePwd";
const char K_DOMAIN[] = "SignalingServiceDomain";
const char K_APPDOMAIN[] = "SignalingServiceAppDomain";
const char K_TIMEOUT[] = "SignalingServiceTimeout";
const char K_HW[] = "SignalingServiceHw";
const char K_HW_TIMEOUT[] = "SignalingServiceHwTimeout";
const char K_CX[] = "cxSupported";

// The field owns a heap copy of its text, and null clears it. Callers may pass memory that goes
// away after the call.
void SetText(char** field, const char* value)
{
    // A caller may hand in the field's own pointer, as DefaultApiProvider does with phys through
    // SaveRegistration. Without this test the text would be freed first and then copied. A pointer
    // into the middle of the field's text is not caught, so never pass one.
    if (*field == value) return;
    free(*field);
    *field = value ? strdup(value) : nullptr;
}

// Secrets are freed with their bytes cleared.
void FreeSecret(char** field)
{
    if (!*field) return;
    memset(*field, 0, strlen(*field));
    free(*field);
    *field = nullptr;
}

// Same contract as SetText, but the old value goes through FreeSecret. Use it wherever pwd is
// replaced.
void SetSecret(char** field, const char* value)
{
    if (*field == value) return;
    FreeSecret(field);
    *field = value ? strdup(value) : nullptr;
}

// D and E keep null pointers out of the %s formats and string sums. D shows null as a dash, so a
// log line tells unset from empty; E does not.
const char* D(const char* s) { return s ? s : "-"; }
const char* E(const char* s) { return s ? s : ""; }
// A password as the log shows it.
const char* P(const char* s) { return s && *s ? "***" : ""; }
bool Given(const char* s) { return s && *s; }

// Null and empty text count as blank too. Only spaces and tabs are skipped, so a line break makes
// the text not blank.
bool Blank(const char* s)
{
    for (; s && *s; s++)
        if (*s != ' ' && *s != '\t') return false;
    return true;
}

// Returns a pointer into the argument, not a copy: "dev:desk1" gives "desk1", and a name without
// the prefix comes back as it is. The result lives only as long as the provider string does.
const char* WithoutDev(const char* provider)
{
    if (provider && !strncmp(provider, "dev:", 4)) return provider + 4;
    return provider;
}

// A missing key reads as 0, and so does text that does not start with a number. Reading stops at
// the first character that is no digit, so "30s" gives 30.
int32 StoredInt(const char* key)
{
    char* v = local_storage_get(key);
    int32 n = v ? (int32)strtol(v, nullptr, 10) : 0;
    free(v);
    return n;
}

void StoreInt(const char* key, int32 value)
{
    // The longest value, -2147483648, takes 11 characters and the terminator, so 16 bytes hold
    // every int32.
    char text[16];
    snprintf(text, sizeof(text), "%d", (int)value);
    local_storage_set(key, text);
}

}  // namespace

// The call owns its strings as heap copies. Fields that were never set are null, which free
// accepts, so a half-filled call can be deleted as well.
SignalingAppCall::~SignalingAppCall()
{
    free(id);
    free(number);
    free(sip);
    free(dn);
    free(diverting);
    free(called);
}

SignalingAppPhoneApps::~SignalingAppPhoneApps()
{
    free(hw);
    free(app);
    free(title);
    free(urls);
}

SignalingApp::SignalingApp(IIoMux* iomux, ULauncherApi* launcherUser, ILauncherApi* launcher, ISocketProvider* local,
                           ISocketProvider* tcp, ISocketProvider* tls, IDns* dns, INotifications* notifications,
                           const char* relayAddress, const char* relayPassword, const char* soundPath,
                           const char* relayName, ICallKit* callKit, USignalingApp* registrationUser)
    : ApiWebsocketClient(iomux, local, tcp, tls, dns, static_cast<SignalingAppRelayLog*>(this), relayAddress,
                         relayPassword, "SignalingApp", relayName),
      iomux(iomux),
      callKit(callKit),
      registrationUser(registrationUser),
      defaultProviderTimer(iomux, DefaultProviderUser()),
      startCallTimer(iomux, StartCallUser()),
      notifications(notifications),
      launcherUser(launcherUser),
      launcher(launcher),
      notificationsEnabled(notifications != nullptr)
{
    // The parameter hides the field of the same name, hence the explicit this.
    SetText(&this->soundPath, soundPath);
    SetText(&windowTitle, SIGNALING_APP_WINDOW_TITLE);
    iomux->RegisterShutdownHandler(this);
    ReadSettings();
}

SignalingApp::~SignalingApp()
{
    // The shutdown handler and both timers point back into this object, so they are let go before
    // anything they could use is freed.
    iomux->UnregisterShutdownHandler(this);
    TimerCancel(&startCallTimer);
    TimerCancel(&defaultProviderTimer);
    // The consumers belong to the relay client, which deletes them on its
    // close; one still here (the client never closed) goes now.
    delete phoneConsumer;
    delete avatarConsumer;
    delete lookupConsumer;
    while (SignalingAppCall* c = calls.front()) delete c;
    while (SignalingAppPhoneApps* p = phoneApps.front()) delete p;
    // Each owned C string of this class has to be in this list or it leaks. The password is left
    // out because it goes through FreeSecret.
    for (char** f : { &url, &sec, &phys, &app, &usr, &domain, &appdomain, &hw, &ownSip, &excludeInterfaces,
                      &firstNotificationCall, &secondNotificationCall, &lastMissedCall, &defaultProvider, &soundPath,
                      &windowTitle, &pendingSip, &pendingNumber, &pendingDn })
        free(*f);
    FreeSecret(&pwd);
}

void SignalingApp::LogS(const char* fmt, ...)
{
    // Until SetSignaling has supplied a log, and again after SignalingClosed has dropped it,
    // messages vanish here. Callers therefore need no check of their own.
    if (!log || !(log->logFlags & LOG_SIGNALING)) return;
    va_list args;
    va_start(args, fmt);
    debug->vprintf(log->GetLogName(), log->GetLogDomain(), fmt, args, false);
    va_end(args);
}

// With a timerSource set, both starting and cancelling go through it, and it is given the user to
// call back. Code in this class must use this pair and not the timer directly, or the two sides
// would disagree on what is running.
void SignalingApp::TimerStart(ITimer* timer, UTimer* user, unsigned ms)
{
    if (timerSource) timerSource->TimerStart(timer, user, ms);
    else timer->Start(ms);
}

void SignalingApp::TimerCancel(ITimer* timer)
{
    if (timerSource) timerSource->TimerCancel(timer);
    else timer->Cancel();
}

void SignalingApp::ReadSettings()
{
    // The table pairs each key with the field it fills. Storage returns a buffer that the field
    // then owns, or null when there is none, so the old value is freed first and no copy is made.
    struct {
        const char* key;
        char** field;
    } texts[] = { { K_URL, &url }, { K_SEC, &sec }, { K_PHYS, &phys }, { K_APP, &app }, { K_USR, &usr },
                  { K_PWD, &pwd }, { K_DOMAIN, &domain }, { K_APPDOMAIN, &appdomain } };
    for (auto& t : texts) {
        if (t.field == &pwd) FreeSecret(t.field);
        else free(*t.field);
        *t.field = local_storage_get(t.key);
    }
    timeout = StoredInt(K_TIMEOUT);
    hwTimeout = StoredInt(K_HW_TIMEOUT);
    free(hw);
    hw = local_storage_get(K_HW);
    // Elsewhere a non-null hw means that a device is set: ClientState registers it and
    // SetSignaling complains without it. A blank value is turned into null so that those plain
    // pointer tests hold.
    if (hw && Blank(hw)) {
        free(hw);
        hw = nullptr;
    }
}

// ------------------------------------------------------------- attachment

void SignalingApp::SetSignaling(ISignaling* s)
{
    // The first signaling object also becomes the log. SignalingClosed takes it away again when
    // that same object closes.
    if (!log && s) log = s;
    if (log)
        LogS("SignalingApp(%p)::SetSignaling signaling: %p url: %s sec: %s phys: %s app: %s usr: %s pwd: %s "
             "domain: %s hw: %s timeout: %d",
             (void*)this, (void*)s, E(url), E(sec), E(phys), E(app), E(usr), P(pwd), E(domain), E(hw), (int)timeout);
    signaling = s;
    // The consumers are created even when s is null, and only where none is left. ConsumerGone
    // clears the pointers, so a later call here makes new ones in place of those the relay client
    // deleted.
    if (!phoneConsumer) phoneConsumer = new SignalingApiPhoneConsumer(this, this);
    if (!avatarConsumer) avatarConsumer = new SignalingApiAvatarConsumer(this, this);
    if (!lookupConsumer) lookupConsumer = new SignalingApiLookupConsumer(this, this);
    if (!signaling) return;
    // An empty answer means the login can be tried. With none of the five needed settings present
    // nothing is reported, so a program that was never set up stays quiet.
    std::string notTried = RegistrationNotTried();
    if (notTried.empty()) {
        signaling->SetClient(url, sec, phys, app, usr, pwd, domain, appdomain, (uint32)timeout, true);
        // The login alone registers no device: without one the PBX has
        // nowhere to put calls through to, and nothing else would say so.
        if (!hw)
            RegistrationTrouble("the program logs in to the PBX but registers no device: SignalingServiceHw is not "
                                "set; a registration needs "
                                "SignalingServiceHw, the device the PBX puts calls through to, beside "
                                "SignalingServiceUrl, SignalingServiceApp, SignalingServiceUsr, SignalingServicePwd "
                                "and SignalingServiceDomain");
    }
    else if (Given(url) || Given(app) || Given(usr) || Given(pwd) || Given(domain))
        // Set up in part: the person meant a registration, and without a
        // word nothing would ever show why none comes.
        RegistrationTrouble(notTried.c_str());
    signaling->SetSoundPath(soundPath);
}

// Returns an empty string when the settings in memory allow a login, otherwise a sentence for the
// user. It has no side effects. SetSignaling and DefaultApiProvider both ask it before they call
// SetClient.
std::string SignalingApp::RegistrationNotTried() const
{
    static const char PREFIX[] = "no registration is tried: ";
    const struct {
        const char* key;
        const char* value;
    } needed[] = { { K_URL, url }, { K_APP, app }, { K_USR, usr }, { K_PWD, pwd }, { K_DOMAIN, domain } };
    std::vector<const char*> missing;
    // Blanks are no name, user or domain: a person who left one of them
    // blank has not set it. A password is the PBX's to judge.
    for (const auto& n : needed)
        if (!Given(n.value) || (n.value != pwd && Blank(n.value))) missing.push_back(n.key);
    if (!missing.empty()) {
        std::string names;
        // Builds the list as spoken text. Three names give "A, B and C", two give "A and B"; a
        // single name is caught by the test for i == 0 and gets no joining word.
        for (size_t i = 0; i < missing.size(); i++)
            names += std::string(i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
        return PREFIX + names + (missing.size() == 1 ? " is" : " are") +
               " not set; a registration needs SignalingServiceUrl, SignalingServiceApp, SignalingServiceUsr, "
               "SignalingServicePwd and SignalingServiceDomain";
    }
    // The PBX is reached over a websocket: an address of another kind is
    // never tried (it would fail the same way on every try, and quietly).
    std::string u = url;
    std::string lower = u.substr(0, 6);
    for (char& c : lower) c = (char)tolower((unsigned char)c);
    // The length of the scheme, 5 or 6, or 0 when it is neither. With 0 the authority stays empty
    // and the address is refused below.
    size_t rest = lower.compare(0, 5, "ws://") == 0 ? 5 : lower.compare(0, 6, "wss://") == 0 ? 6 : 0;
    // The host: what stands between the scheme and the path, past any
    // user part, before the port; a blank or a control character in it
    // names no host.
    std::string authority = rest ? u.substr(rest, u.find_first_of("/?#", rest) - rest) : std::string();
    std::string host = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    // An IPv6 address in brackets holds colons of its own, so it is kept whole, port included.
    if (!host.empty() && host[0] != '[') host = host.substr(0, host.find(':'));
    bool hostUsable = !host.empty() && host != "[]";
    for (char c : host)
        if ((unsigned char)c <= 0x20 || c == 0x7f) hostUsable = false;
    if (!rest || !hostUsable) {
        // The address is quoted back to the user, so its length is bounded and control characters
        // are replaced. The unsigned cast keeps UTF-8 bytes from counting as negative and being
        // replaced as well.
        std::string shown = u.substr(0, 200);
        for (char& c : shown)
            if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
        return std::string(PREFIX) + K_URL + " \"" + shown +
               "\" is not a ws:// or wss:// address of the PBX (such as wss://pbx.example.com/pbx)";
    }
    return std::string();
}

void SignalingApp::SignalingClosed(ISignaling* s)
{
    // The closing object may be the very one used as the log. Keeping the pointer would leave LogS
    // writing through an object that is gone. The cast is needed because the two pointers have
    // different types.
    if (log && log == static_cast<IInstanceLog*>(s)) log = nullptr;
    signaling = nullptr;
}

// Called when a consumer goes away. Clearing the pointer keeps LookUp and the destructor from
// touching a deleted object.
void SignalingApp::ConsumerGone(ApiConsumer* consumer)
{
    if (consumer == phoneConsumer) phoneConsumer = nullptr;
    if (consumer == avatarConsumer) avatarConsumer = nullptr;
    if (consumer == lookupConsumer) lookupConsumer = nullptr;
}

// ---------------------------------------------------------- registration

void SignalingApp::ClientState(bool up, bool localInit)
{
    LogS("SignalingApp::ClientState:%s localInit:%d this->hw:%s", up ? "true" : "false", (int)localInit, D(hw));
    // The second step of a registration: SetClient logs in, and once the client is up the device
    // is registered here. Without hw the login stands alone.
    if (up && localInit && hw && signaling) signaling->SetRegistration(hw, phys, (uint32)hwTimeout);
}

void SignalingApp::SaveCredentials(const char* u, const char* s, const char* ph, const char* a, const char* us,
                                   const char* pw, const char* d, const char* ad, int32 t)
{
    LogS("SignalingApp::SaveCredentials url=%s sec=%s phys=%s app=%s usr=%s pwd=%s domain=%s appdomain=%s "
         "timeout=%d hw:(%s),(%s)",
         E(u), E(s), E(ph), E(a), E(us), P(pw), E(d), E(ad), (int)t, D(hw), D(defaultProvider));
    // A partial set is dropped as a whole so that old and new credentials never mix. sec, phys and
    // appdomain may be null. The values stay in memory only; SaveRegistration stores them once a
    // device is confirmed.
    if (!u || !a || !us || !pw || !d) return;
    SetText(&url, u);
    SetText(&sec, s);
    SetText(&phys, ph);
    SetText(&app, a);
    SetText(&usr, us);
    SetSecret(&pwd, pw);
    SetText(&domain, d);
    SetText(&appdomain, ad);
    timeout = t;
}

void SignalingApp::SaveRegistration(const char* h, const char* ph, int32 t)
{
    LogS("SignalingApp::SaveRegistration hw=(%s),(%s),(%s) phys=%s timeout=%d", D(h), D(hw), D(defaultProvider),
         D(ph), (int)t);
    // phys is taken over even when the device below does not match.
    SetText(&phys, ph);
    const char* d = WithoutDev(defaultProvider);
    // Only a registration for the chosen default phone app is stored. With defaultProvider
    // "dev:desk1" the device "desk1" matches, while "desk2" leaves storage as it was.
    if (h && d && !strcmp(h, d)) {
        SetText(&hw, h);
        local_storage_set(K_HW, hw);
        hwTimeout = t;
        StoreInt(K_HW_TIMEOUT, hwTimeout);
        // A value that is null in memory leaves its stored one alone, except sec and phys, which
        // are written as empty text.
        if (url) local_storage_set(K_URL, url);
        local_storage_set(K_SEC, E(sec));
        local_storage_set(K_PHYS, E(ph));
        if (app) local_storage_set(K_APP, app);
        if (usr) local_storage_set(K_USR, usr);
        if (pwd) local_storage_set(K_PWD, pwd);
        if (domain) local_storage_set(K_DOMAIN, domain);
        if (appdomain) local_storage_set(K_APPDOMAIN, appdomain);
        StoreInt(K_TIMEOUT, timeout);
    }
    char* cx = local_storage_get(K_CX);
    cxSupported = cx && !strcmp(cx, "1");
    free(cx);
}

// Judges what is stored, not what is in memory. sec is read for the log alone and is not required,
// while phys, hw and timeout in that log line come from memory.
bool SignalingApp::HasCredentials()
{
    char* su = local_storage_get(K_URL);
    char* ss = local_storage_get(K_SEC);
    char* sa = local_storage_get(K_APP);
    char* sus = local_storage_get(K_USR);
    char* sp = local_storage_get(K_PWD);
    char* sd = local_storage_get(K_DOMAIN);
    LogS("SignalingApp(%p)::HasCredentials signaling: %p url: %s sec: %s phys: %s app: %s usr: %s pwd: %s "
         "domain: %s hw: %s timeout: %d",
         (void*)this, (void*)signaling, E(su), E(ss), E(phys), E(sa), E(sus), P(sp), E(sd), E(hw), (int)timeout);
    bool has = Given(su) && Given(sa) && Given(sus) && Given(sp) && Given(sd);
    for (char** f : { &su, &ss, &sa, &sus, &sd }) free(*f);
    FreeSecret(&sp);
    return has;
}

void SignalingApp::RegistrationTrouble(const char* why)
{
    if (registrationUser) registrationUser->RegistrationTrouble(why);
}

void SignalingApp::RegistrationState(bool r)
{
    LogS("SignalingApp::RegistrationState %s", r ? "true" : "false");
    // The user is told before the field changes, so a callback that reads registered still sees
    // the previous state.
    if (registrationUser) registrationUser->RegistrationState(r);
    registered = r;
}

void SignalingApp::RegistrationCheck()
{
    if (signaling) signaling->RegistrationCheck();
}

void SignalingApp::CxSupported(bool supported)
{
    LogS("SignalingApp::CxSupported cxSupported: %s", supported ? "true" : "false");
    cxSupported = supported;
    const char* want = supported ? "1" : "0";
    char* stored = local_storage_get(K_CX);
    // Storage is written only when the value differs, so repeated reports of the same state cost
    // no write.
    if (!stored || strcmp(stored, want)) local_storage_set(K_CX, want);
    free(stored);
}

// ------------------------------------------------------------- the rest

void SignalingApp::SoftphoneAppWindowTitle(const char* title)
{
    LogS("SignalingApp::SoftphoneAppWindowTitle title:%s new:%s", D(windowTitle), D(title));
    SetText(&windowTitle, title);
}

void SignalingApp::BringWindowToForeground()
{
    LogS("SignalingApp::BringWindowToForeground cxSupported=%d app=%s windowTitle=%s", (int)cxSupported, D(app),
         D(windowTitle));
    // The window is raised through the launcher only while cxSupported is false.
    if (!cxSupported && windowTitle && launcherUser) launcherUser->LauncherApiFocus(app, windowTitle);
}

void SignalingApp::WakeLauncher()
{
    if (launcher) launcher->Wake();
}

void SignalingApp::SendEvent(uint32 code, const char* error, const char* src)
{
    char host[257];
    if (gethostname(host, sizeof(host) - 1) != 0) host[0] = 0;
    // gethostname need not terminate a name it had to cut. It is given 256 of the 257 bytes, and
    // the last one is set here.
    host[sizeof(host) - 1] = 0;
    LogS("SignalingApp::SendEvent code=%x error=%s src=%s,%s,%s", (unsigned)code, D(error), host, D(ownSip), D(src));
    // With host "pc1", own SIP name "anna" and no source the text is "pc1 / anna / ". The
    // separators stay, so the parts keep their places.
    std::string text = std::string(host) + " / " + E(ownSip) + " / " + E(src);
    if (launcher) launcher->AddEvent(code, 1, (uint64)time(nullptr), error, nullptr, text.c_str());
}

void SignalingApp::LookUp(const char* source, const char* lookup, const char* prefixIntl, const char* prefixNtl,
                          const char* prefixExt, const char* country, const char* area, const char* subscriber)
{
    if (lookupConsumer)
        lookupConsumer->LookUp(source, lookup, prefixIntl, prefixNtl, prefixExt, country, area, subscriber);
}

void SignalingApp::SearchContactResult(const char* number, json_io* msg, uint16 node)
{
    if (signaling) signaling->LookupInfo(number, msg, node);
}

void SignalingApp::LauncherApiSetLangId(const char* lang)
{
    languageIndex = language_find(lang, language_table, LANGUAGE_COUNT, 6);
}

void SignalingApp::SetExcludeInterfaces(const char* text)
{
    SetText(&excludeInterfaces, text);
    if (signaling) signaling->SetExcludeInterfaces(text);
}

void SignalingApp::SetNoVpnAddresses(bool noVpn)
{
    if (signaling) signaling->SetNoVpnAddresses(noVpn);
}

void SignalingApp::SetSip(const char* sip)
{
    SetText(&ownSip, sip);
    if (signaling) signaling->SetSip(sip);
}

void SignalingApp::SetRecordingParameters(const char* recordingUrl, bool force, bool byDefaultOn,
                                          bool forceDefaultOn, bool externalOnly, bool forceExternalOnly)
{
    if (signaling)
        signaling->SetRecordingParameters(recordingUrl, true, force, byDefaultOn, forceDefaultOn, externalOnly,
                                          forceExternalOnly);
}

// ------------------------------------------------------- remote services

void SignalingApp::ClientConnected()
{
    LogS("SignalingApp(%p)::ClientConnected", (void*)this);
    remoteClientConnected = true;
}

void SignalingApp::ClientDisconnected()
{
    LogS("SignalingApp(%p)::ClientDisconnected calls=%d", (void*)this, calls.empty() ? 0 : 1);
    remoteClientConnected = false;
    if (!signaling) return;
    for (SignalingAppCall* c = calls.front(); c;) {
        // The successor is read first because ending a call may delete its entry.
        SignalingAppCall* next = c->goNext();
        signaling->PhoneEndCallAction(c->id, 0);
        c = next;
    }
}

void SignalingApp::ServerConnected()
{
    LogS("SignalingApp(%p)::ServerConnected", (void*)this);
    remoteServerConnected = true;
    // While the remote server is connected this side shows no notifications. ServerDisconnected
    // turns them on again, but only if a notifications interface was given at construction.
    notificationsEnabled = false;
}

void SignalingApp::ServerDisconnected()
{
    LogS("SignalingApp(%p)::ServerDisconnected", (void*)this);
    remoteServerConnected = false;
    notificationsEnabled = notifications != nullptr;
}

// -------------------------------------------------------------- shutdown

void SignalingApp::Shutdown()
{
    LogS("SignalingApp::Shutdown");
    TryClose();
}

// Runs twice in a shutdown. The first pass stops the timers, removes the notifications and closes
// the relay client; the second comes from ApiWebsocketClientCloseComplete and unregisters the
// shutdown handler.
void SignalingApp::TryClose()
{
    LogS("SignalingApp::TryClose stopping=%d", (int)stopping);
    if (!stopping) {
        // Set before Close, because Close may report completion from within the call. That nested
        // TryClose must take the second path and not start closing again.
        stopping = true;
        TimerCancel(&startCallTimer);
        TimerCancel(&defaultProviderTimer);
        RemoveCallNotifications(&firstNotificationCall);
        RemoveCallNotifications(&secondNotificationCall);
        Close();
        // Close may have completed at once and unregistered already.
        return;
    }
    // A repeated Shutdown while the close is still under way ends here without unregistering.
    if (relayClosed) iomux->UnregisterShutdownHandler(this);
}

void SignalingApp::ApiWebsocketClientCloseComplete()
{
    LogS("SignalingApp::ApiWebsocketClientCloseComplete");
    relayClosed = true;
    TryClose();
}

// ------------------------------------------------ start of calls (platform)

bool SignalingApp::StartCall(const char* sip, const char* number, const char* dn, int videoMode, bool normalize)
{
    // The stored address decides whether this app handles calls at all, whatever is in memory.
    char* storedUrl = local_storage_get(K_URL);
    bool standardApp = storedUrl && strlen(storedUrl) > 1;
    free(storedUrl);
    LogS("SignalingApp::StartCall sip:%s num:%s name:%s registered:%d standardApp:%d", D(sip), D(number), D(dn),
         (int)registered, (int)standardApp);
    if (!standardApp || (!sip && !number && !dn) || !signaling) return false;
    dialRefusal.clear();
    // A newer call replaces one that still waits for the registration. Without the cancel the old
    // timer would dial the new target a second time.
    TimerCancel(&startCallTimer);
    // The dial may happen timer steps later, when the caller's strings are gone, so they are
    // copied.
    SetText(&pendingSip, sip);
    SetText(&pendingNumber, number);
    SetText(&pendingDn, dn);
    pendingVideo = videoMode;
    // A SIP target sets the flag whatever normalize says; for a number or name alone normalize
    // decides.
    pendingFlag = (uint8)(sip ? 1 : (normalize ? 1 : 0));
    if (registered) {
        DialPending();
        return true;
    }
    startCallWait = 0;
    TimerStart(&startCallTimer, StartCallUser(), SIGNALING_APP_START_CALL_STEP_MS);
    // True means that the call was accepted. It may still wait for the registration, or be refused
    // later in DialPending.
    return true;
}

// Needs a non-null signaling; both callers check it first.
void SignalingApp::DialPending()
{
    // A call handed over (a URL) beside a dial still being set up would
    // ring while the person still waits for the first: it is not made, and
    // the terminal says why.
    const char* wanted = pendingDn && *pendingDn           ? pendingDn
                         : pendingNumber && *pendingNumber ? pendingNumber
                                                           : pendingSip;
    // On refusal the reason lands in dialRefusal, which StartCall clears for each new attempt.
    // Only a pendingVideo of exactly 1 asks for video in the dial below.
    if (signaling->DialNotMadeNow(wanted, &dialRefusal)) return;
    signaling->PhoneDialNumber(pendingNumber, pendingSip, pendingDn, pendingVideo == 1 ? 1 : 0, pendingFlag != 0,
                               true);
}

// The two timer handlers are told apart by the type of their first argument, which is otherwise
// unused.
void SignalingApp::TimerOnTimeout(StartCallTimer*, ITimer*)
{
    LogS("SignalingApp::TimerOnTimeout startCallTimer");
    if (!signaling) return;
    startCallWait += SIGNALING_APP_START_CALL_STEP_MS;
    // Waits in steps until registered or until the limit is reached, then dials either way. If a
    // step were a quarter of the limit, the fourth tick would dial even without a registration.
    if (!registered && startCallWait < SIGNALING_APP_START_CALL_MAX_MS) {
        TimerStart(&startCallTimer, StartCallUser(), SIGNALING_APP_START_CALL_STEP_MS);
        return;
    }
    DialPending();
}

// ------------------------------------------------------ default phone app

void SignalingApp::CloseClientNow()
{
    if (signaling) signaling->CloseClient();
    free(defaultProvider);
    defaultProvider = nullptr;
    defaultProviderRemoved = false;
}

// Gives up the default phone app. With a user interface session or a call open the client stays
// connected and the removal is only marked; the handler of defaultProviderTimer closes it once
// both are gone.
void SignalingApp::Release()
{
    unsigned callCount = signaling ? signaling->CallCount() : 0;
    if (uiSessions || callCount) defaultProviderRemoved = true;
    else CloseClientNow();
    for (const char* key : { K_URL, K_SEC, K_USR, K_PWD, K_HW, K_PHYS }) local_storage_set(key, "");
    // url, usr and pwd stay in memory; only the device is dropped, so ClientState registers
    // nothing until a new one is set.
    free(hw);
    hw = nullptr;
}

void SignalingApp::DefaultApiProvider(const char* provider)
{
    bool same = provider && defaultProvider && !strcmp(provider, defaultProvider);
    if (!same) {
        LogS("SignalingApp::DefaultApiProvider provider: %s old: %s", D(provider), D(defaultProvider));
        if (!provider) {
            // Nothing was chosen and nothing is registered, so there is nothing to give up.
            if (!defaultProvider && !registered) return;
            LogS("SignalingApp::DefaultApiProvider provider removed: %s uiRunning: %d calls: %d registered: %d",
                 D(defaultProvider), (int)uiSessions, (int)(signaling ? signaling->CallCount() : 0), (int)registered);
            Release();
            return;
        }
    }
    bool softphone = false;
    for (SignalingAppPhoneApps* p = phoneApps.front(); p; p = p->goNext()) {
        // provider is not null from here on, since that case returned above. Entries are compared
        // with the full name, prefix included, unlike hw further down.
        if (!p->app || !p->hw || strcmp(p->hw, provider)) continue;
        if (!strcmp(p->app, "softphone")) {
            softphone = true;
            break;
        }
        if (!strcmp(p->app, "phone")) {
            LogS("SignalingApp::DefaultApiProvider provider changed: %s -> %s uiRunning: %d calls: %d "
                 "registered: %d",
                 D(defaultProvider), provider, (int)uiSessions, (int)(signaling ? signaling->CallCount() : 0),
                 (int)registered);
            // Another phone app took over this device, so the own registration is released. The
            // search goes on, because a softphone entry for the same device may still follow.
            if (defaultProvider || registered) Release();
        }
    }
    if (!softphone) return;
    const char* id = WithoutDev(provider);
    LogS("SignalingApp::DefaultApiProvider provider: %s hw: %s (%s) phoneApp: %s registered=%d uiRunning=%d",
         provider, D(hw), id, provider, (int)registered, (int)uiSessions);
    // The stored device is the chosen one, so a login is enough and ClientState registers the
    // device afterwards. If defaultProvider is already set, that has been done.
    if (hw && !strcmp(hw, id)) {
        if (defaultProvider) return;
        // Judged as the stored settings are: an address the client cannot
        // use, or a blank name, is said instead of tried.
        std::string notTried = RegistrationNotTried();
        if (!notTried.empty()) {
            RegistrationTrouble(notTried.c_str());
            return;
        }
        if (signaling) signaling->SetClient(url, sec, phys, app, usr, pwd, domain, appdomain, (uint32)timeout, true);
        SetText(&defaultProvider, provider);
        defaultProviderRemoved = false;
        return;
    }
    // With no session open the phone consumer configures the softphone for the new device, and a
    // login that still stands for the old one is closed. With a session open the running
    // registration is left in place.
    if (!uiSessions) {
        if (phoneConsumer) phoneConsumer->ConfigureSoftphone(provider);
        if (registered) {
            if (signaling) signaling->CloseClient();
            registered = false;
        }
    }
    // id points into provider, so a copy is held across the change of defaultProvider.
    std::string idCopy = id;
    SetText(&defaultProvider, provider);
    defaultProviderRemoved = false;
    // An open session is already registered, but no device is stored yet. As defaultProvider was
    // just set, the comparison in SaveRegistration matches and the settings are written.
    if (uiSessions && registered && !hw) SaveRegistration(idCopy.c_str(), phys, timeout);
}

void SignalingApp::TimerOnTimeout(DefaultApiProviderTimer*, ITimer*)
{
    LogS("SignalingApp::TimerOnTimeout defaultApiProviderRemoved=%d", (int)defaultProviderRemoved);
    // Choosing a new provider or closing the client clears the mark, so a late tick does nothing
    // and the timer is not started again.
    if (!defaultProviderRemoved) return;
    if (!uiSessions && signaling && signaling->CallCount() == 0) CloseClientNow();
    else TimerStart(&defaultProviderTimer, DefaultProviderUser(), SIGNALING_APP_RELEASE_STEP_MS);
}
