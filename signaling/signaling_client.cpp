/*
 * Keeps a Signaling instance connected to its PBX over one websocket, logging in with the stored
 * credentials and switching between a first and a second URL when the link does not hold. Incoming
 * messages go to the monitors whose name matches their src, and monitors send through the same
 * link. Closing is asynchronous: Detach cuts the tie to the instance, and the object deletes
 * itself once the websocket reports its close. While still attached, a close starts the reconnect
 * timer instead. Calls into the instance can detach the client, so signaling is checked again
 * after them.
 */
#include "signaling/signaling_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

#include "network/url.h"
#include "runtime/json_io.h"
#include "signaling/call.h"
#include "signaling/registration.h"
#include "signaling/signaling.h"

namespace {

// Keeps null as null, where strdup would fail. The copy is released with free.
char* Dup(const char* s)
{
    return s ? strdup(s) : nullptr;
}

void Replace(char** field, const char* value)
{
    // Copied before the old text is freed, so value may be the field's own text or a part of it.
    char* copy = Dup(value);
    free(*field);
    *field = copy;
}

// Stored as absent when empty.
void ReplaceNonEmpty(char** field, const char* value)
{
    Replace(field, value && *value ? value : nullptr);
}

bool Same(const char* a, const char* b)
{
    if (!a || !b) return a == b;
    return !strcmp(a, b);
}

// Members whose values never reach a log line.
bool IsSecret(const char* name)
{
    static const char* const secrets[] = { "pwd", "digest", "turnPwd", "recordingUsrEncrypted",
                                           "recordingPwdEncrypted" };
    // Array elements can come without a name.
    if (!name) return false;
    for (const char* s : secrets)
        if (!strcmp(name, s)) return true;
    return false;
}

void AppendQuoted(std::string* out, const char* text)
{
    out->push_back('"');
    for (const char* p = text; *p; p++) {
        // Unsigned, so UTF-8 bytes from 0x80 up do not count as below 0x20 and pass through
        // unchanged.
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back((char)c);
        }
        else if (c < 0x20) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\u%04x", c);
            out->append(hex);
        }
        else out->push_back((char)c);
    }
    out->push_back('"');
}

// Writes one node as JSON text, calling itself for nested objects and arrays. Names are written
// only inside objects, and values of the members IsSecret knows are masked on the way.
void AppendNode(json_io* msg, uint16 node, uint8 type, uint8 flags, const char* value, std::string* out,
                unsigned depth)
{
    if (type == JSON_TYPE_VALUE) {
        // Keeps text apart from numbers, true, false and null: the value 5 is printed bare, the
        // text "5" with quotes.
        if (flags & JSON_FLAG_QUOTED) AppendQuoted(out, value ? value : "");
        else out->append(value ? value : "null");
        return;
    }
    out->push_back(type == JSON_TYPE_OBJECT ? '{' : '[');
    // Starting at the node itself makes get_next return its first child.
    uint16 child = node;
    bool first = true;
    for (;;) {
        uint8 t = 0, f = 0;
        const char* name = nullptr;
        const char* v = nullptr;
        child = msg->get_next(node, child, &t, &f, &name, &v);
        if (child == JSON_ID_NONE) break;
        if (!first) out->push_back(',');
        first = false;
        if (type == JSON_TYPE_OBJECT) {
            AppendQuoted(out, name ? name : "");
            out->push_back(':');
        }
        // Masking applies to plain values; an object or array under such a name is descended into,
        // and its members are checked by their own names. The depth limit bounds the recursion.
        if (IsSecret(name) && t == JSON_TYPE_VALUE) out->append("\"***\"");
        else if (depth < JSON_MAX_DEPTH) AppendNode(msg, child, t, f, v, out, depth + 1);
    }
    out->push_back(type == JSON_TYPE_OBJECT ? '}' : ']');
}

}  // namespace

// The base is taken to be an object, so its braces are written without asking for its type. A
// missing message or base gives an empty text.
std::string SignalingLogText(json_io* msg, uint16 base)
{
    std::string out;
    if (!msg || base == JSON_ID_NONE) return out;
    AppendNode(msg, base, JSON_TYPE_OBJECT, 0, nullptr, &out, 0);
    return out;
}

// ---------------------------------------------------------------- monitor

SignalingClientMonitor::SignalingClientMonitor(Signaling* signaling, const char* name)
    : signaling(signaling), name(Dup(name))
{
}

SignalingClientMonitor::~SignalingClientMonitor()
{
    free(name);
}

// Stamps the message with the API and this monitor's name. The name matters for the way back:
// AppWebsocketClientMessage hands a message to the monitors whose name equals its src.
void SignalingClientMonitor::MessageSend(json_io* msg, uint16 base, char* buffer)
{
    msg->add_string(base, "api", SIGNALING_API);
    msg->add_string(base, "src", name);
    // Checked here as well, so the whole message is not turned into text when the log is off.
    if (signaling->logFlags & LOG_SIGNALING) {
        std::string text = SignalingLogText(msg, base);
        signaling->Log(LOG_SIGNALING, "%x:SignalingClientMonitor::MessageSend len:%d buffer: %s",
                       (unsigned)(uintptr_t)this, (int)text.size(), text.c_str());
    }
    SignalingClient* client = signaling->client;
    // A message is not queued: without a connected link nothing is sent.
    if (client && client->IsConnected() && client->GetWebsocket()) client->GetWebsocket()->MessageSend(msg, buffer);
}

// ---------------------------------------------------------------- connection

SignalingClient::SignalingClient(Signaling* signaling)
    : signaling(signaling),
      timers(signaling->service->timerSource),
      useFirst(true),
      saveCredentials(false),
      url(nullptr),
      sec(nullptr),
      redirectUrl(nullptr),
      currentUrl(nullptr),
      phys(nullptr),
      sip(nullptr),
      usr(nullptr),
      pwd(nullptr),
      appdomain(nullptr),
      timeout(0),
      reconnectDelay(SIGNALING_RECONNECT_FIRST_MS),
      localInit(false),
      connected(false),
      reconnectTimer(signaling->iomux, this),
      alternateTimer(signaling->iomux, this),
      closeTimer(signaling->iomux, this),
      clearRegistration(false),
      fastConnect(false),
      websocket(nullptr),
      domain(nullptr)
{
    log.logFlags = signaling->logFlags;
    // The newest client becomes the instance's current one. When Update replaces a client, the old
    // one has detached before this runs.
    signaling->client = this;
    Log("%x:SignalingClient()", Id());
}

SignalingClient::~SignalingClient()
{
    // A successor may already be the instance's client, and its entry must stay.
    if (signaling && signaling->client == this) signaling->client = nullptr;
    // Detach left this object in the instance's set of closing clients; without the report, the
    // instance would go on waiting for it.
    if (closingFor) closingFor->ClosingClientGone(this);
    TimerCancel(&reconnectTimer);
    TimerCancel(&alternateTimer);
    TimerCancel(&closeTimer);
    for (char* p : { url, sec, redirectUrl, currentUrl, phys, sip, usr, pwd, appdomain, domain }) {
        if (p == pwd && p) memset(p, 0, strlen(p));
        free(p);
    }
}

// Formats into a fixed buffer, so a text longer than 2047 characters is cut off in the log.
void SignalingClient::Log(const char* fmt, ...)
{
    if (!(log.logFlags & LOG_SIGNALING)) return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument, not as the format, because a percent sign in a
    // message would otherwise be interpreted again.
    log.Log(LOG_SIGNALING, "%s", text);
}

// Timers run through the service's timer source when it has one, else directly. Starting,
// cancelling and asking must take the same way, so use these three helpers and not the timer
// itself.
void SignalingClient::TimerStart(ITimer* timer, unsigned ms)
{
    if (timers) timers->TimerStart(timer, this, ms);
    else timer->Start(ms);
}

void SignalingClient::TimerCancel(ITimer* timer)
{
    if (timers) timers->TimerCancel(timer);
    else timer->Cancel();
}

bool SignalingClient::TimerRunning(ITimer* timer)
{
    return timers ? timers->TimerRunning(timer) : timer->IsRunning();
}

// Overwrites the websocket pointer, so call it only while there is none. Both callers check this
// first.
void SignalingClient::Connect(const char* uri)
{
    websocket = signaling->service->websocketClientProvider->CreateAppWebsocketClient(this, &log);
    // Remembered apart from url and sec, since the link may go to a redirect target; Trouble names
    // this address.
    Replace(&currentUrl, uri);
    // Reconnecting is this object's business, never the websocket client's.
    websocket->Connect(uri, pwd, usr, "-", sip, "-", "-", false);
}

// Stores the device id as domain@id: "example.com" and "phone1" give "example.com@phone1". An id
// that already contains the domain, or comes without one, is stored as it is.
void SignalingClient::ComposePhys(const char* newPhys, const char* dom)
{
    if (!newPhys || !*newPhys) return;
    // With "example.com@phone1" stored, a later plain "phone1" changes nothing, so repeated
    // updates do not count as a change and are not saved again.
    if (phys && (strstr(phys, newPhys) || strstr(newPhys, phys))) return;
    if (!dom || !*dom || strstr(newPhys, dom)) {
        Replace(&phys, newPhys);
        return;
    }
    // Two more bytes for the "@" and the terminator: 11 + 6 + 2 = 19 in the example.
    size_t n = strlen(dom) + strlen(newPhys) + 2;
    char* composed = (char*)malloc(n);
    snprintf(composed, n, "%s@%s", dom, newPhys);
    free(phys);
    phys = composed;
}

void SignalingClient::SaveStored()
{
    if (signaling) signaling->SaveCredentials(url, sec, phys, sip, usr, pwd, domain, appdomain, timeout);
}

// Ends the tie to the instance but not the object, which lives on until its websocket has closed.
// Call it after DeleteCalls, which reaches the registration through signaling.
void SignalingClient::Detach()
{
    if (signaling && signaling->client == this) signaling->client = nullptr;
    // The link's close is still to come: the instance's stop waits for it,
    // or the program would end with the connection, and what hangs on it,
    // never closed.
    if (signaling && websocket && !closingFor) {
        // Kept in a pointer of its own because signaling becomes null below, while the destructor
        // still has to report to the instance.
        closingFor = signaling;
        signaling->closingClients.insert(this);
    }
    signaling = nullptr;
    // closeTimer is left running on purpose: it limits how long the close may take, which matters
    // just as much after detaching.
    TimerCancel(&reconnectTimer);
    TimerCancel(&alternateTimer);
}

// Takes a new configuration in one of three ways: connect if there is no websocket, hand over to a
// new client if URL or login differ, else adjust the stored values on the running link. With
// incomplete data the object may delete itself, so callers must not use it afterwards without
// checking the instance.
void SignalingClient::Update(const char* newUrl, const char* newSec, const char* newPhys, const char* newSip,
                             const char* newUsr, const char* newPwd, const char* newDomain,
                             const char* newAppdomain, uint32 newTimeout, bool newLocalInit)
{
    if (newUrl) {
        UrlParser parser;
        if (parser.Parse(newUrl) && parser.Host().Present() && parser.Host().Length()) {
            const char* begin = parser.Host().begin;
            const char* end = parser.port.Present() ? parser.port.end : parser.Host().end;
            SignalingServiceConfig* config = signaling->service->config;
            free(config->pbxHost);
            config->pbxHost = strndup(begin, (size_t)(end - begin));
        }
    }
    if (!newUrl || !newSip || !newUsr || !newPwd) {
        Incomplete();
        return;
    }
    if (newTimeout) reconnectDelay = newTimeout;
    // Also true between a close and the next attempt. The new data is then used at once, and a
    // reconnect timer still running does nothing, as TimerOnTimeout returns when a websocket
    // exists.
    if (!websocket) {
        // First configuration.
        Replace(&url, newUrl);
        ReplaceNonEmpty(&sec, newSec);
        Replace(&domain, newDomain);
        ComposePhys(newPhys, domain);
        Replace(&sip, newSip);
        Replace(&usr, newUsr);
        Replace(&pwd, newPwd);
        pwdSecret.Set(pwd ? pwd : "");
        ReplaceNonEmpty(&appdomain, newAppdomain);
        timeout = newTimeout ? newTimeout : SIGNALING_RECONNECT_FIRST_MS;
        localInit = newLocalInit;
        Connect(url);
        // Only marks the data for saving: it is stored in AppWebsocketClientConnectComplete, once
        // the PBX has accepted the connection.
        if (!localInit) saveCredentials = true;
        return;
    }
    if (!Same(url, newUrl) || !Same(sip, newSip) || !Same(usr, newUsr) || !Same(pwd, newPwd)) {
        // Another PBX or another login: a new connection takes over.
        Signaling* owner = signaling;
        owner->ClientState(false, localInit);
        websocket->Close();
        // Has to come before Detach, or the registration is out of reach and the calls would stay.
        DeleteCalls();
        Detach();
        SignalingClient* next = new SignalingClient(owner);
        // The existing registration belongs to the old login, so the new client resets it when its
        // link comes up.
        next->clearRegistration = true;
        next->Update(newUrl, newSec, newPhys, newSip, newUsr, newPwd, newDomain, newAppdomain,
                     newTimeout ? newTimeout : SIGNALING_RECONNECT_FIRST_MS, newLocalInit);
        return;
    }
    bool changed = false;
    if (newSec && *newSec) {
        if (!sec) {
            Replace(&sec, newSec);
            changed = true;
        }
    }
    else if (sec) {
        Replace(&sec, nullptr);
        changed = true;
    }
    // ComposePhys frees the old text, so comparing needs a copy.
    char* oldPhys = Dup(phys);
    ComposePhys(newPhys, domain);
    if (!Same(oldPhys, phys)) changed = true;
    free(oldPhys);
    if (changed) SaveStored();
}

// Gives up the connection because needed data is missing. Without a websocket no close event will
// come, so the object deletes itself here; callers must return right away.
void SignalingClient::Incomplete()
{
    if (signaling && signaling->client == this && connected) signaling->ClientState(false, localInit);
    if (websocket) {
        websocket->Close();
        DeleteCalls();
        Detach();
        return;
    }
    Detach();
    delete this;
}

// Like Incomplete, but without reporting the lost state to the instance. With a websocket,
// AppWebsocketClientClosed does the deleting later.
void SignalingClient::Close()
{
    if (!websocket) {
        Detach();
        delete this;
        return;
    }
    websocket->Close();
    DeleteCalls();
    Detach();
}

void SignalingClient::CancelClose()
{
    Log("%x:SignalingClient::CancelClose websocket: %x", Id(), (unsigned)(uintptr_t)websocket);
    if (websocket) websocket->Cancel();
}

// Limits the wait for the peer's side of the close: when the time is up, TimerOnTimeout calls
// CancelClose. Without a websocket there is nothing to wait for.
void SignalingClient::CloseWithin(unsigned ms)
{
    if (websocket) TimerStart(&closeTimer, ms);
}

// Only chooses the other URL and closes; the new connection is made by the reconnect timer that
// the close event starts. If there is no other URL, the choice stays and the same one is tried
// again.
void SignalingClient::RegisterToAltPbx()
{
    Log("%x:SignalingClient::RegisterToAltPbx() localInit:%d", Id(), localInit);
    localInit = false;
    saveCredentials = false;
    if (useFirst && sec) useFirst = false;
    else if (!useFirst && url) useFirst = true;
    if (websocket) websocket->Close();
}

void SignalingClient::RegisterToRedirectUrl(const char* target)
{
    Log("%x:SignalingClient::RegisterToRedirectUrl()", Id());
    localInit = false;
    // Used for one attempt only: TimerOnTimeout takes it out before connecting, and later attempts
    // go back to url or sec.
    ReplaceNonEmpty(&redirectUrl, target);
    saveCredentials = false;
    if (websocket) websocket->Close();
}

void SignalingClient::RegistrationCheck()
{
    reconnectDelay = SIGNALING_RECONNECT_FIRST_MS;
    // A pending attempt is brought forward to almost at once. With no attempt pending, just the
    // delay goes back to its first value.
    if (TimerRunning(&reconnectTimer)) {
        TimerCancel(&reconnectTimer);
        TimerStart(&reconnectTimer, 1);
    }
}

void SignalingClient::TestCloseRegistration()
{
    Log("%x:SignalingClient()::TestCloseRegistration", Id());
    if (websocket) websocket->Close();
}

void SignalingClient::DeleteCalls()
{
    Log("%x:SignalingClient::DeleteCalls reg=%p", Id(), signaling ? (void*)signaling->GetRegistration() : nullptr);
    SignalingRegistration* reg = signaling ? signaling->GetRegistration() : nullptr;
    if (!reg) return;
    while (!reg->calls.empty()) {
        SignalingCall* call = reg->calls.rbegin()->second;
        call->ClearCall(0);
        // A call that stays in the tree (it should not) must not hold the
        // walk up.
        if (!reg->calls.empty() && reg->calls.rbegin()->second == call) reg->calls.erase(std::prev(reg->calls.end()));
    }
    if (reg->presenceSubscribed) {
        reg->SendRelease(1, 0);
        // Cleared so that a later close event does not release the subscription a second time.
        reg->presenceSubscribed = false;
    }
}

// The PBX link went: only a call that can be carried over to a new call
// (its peer told us how) and is talking or held outlives it. Every other
// call is over for the PBX too, so it ends here as well; a call that was
// itself replacing an older one ends as continued elsewhere.
void SignalingClient::ClearUnreconnectable(SignalingRegistration* reg)
{
    // Calls that outlive the link stay in the tree. Without this record the search would find the
    // same one again and not end.
    std::set<SignalingCall*> seen;
    for (;;) {
        // Clearing one call can put another back into the tree: the walk
        // starts again from the top after each call.
        SignalingCall* call = nullptr;
        for (auto it = reg->calls.rbegin(); it != reg->calls.rend(); ++it)
            if (!seen.count(it->second)) {
                call = it->second;
                break;
            }
        if (!call) return;
        seen.insert(call);
        if (call->reconnectedCall) {
            call->suppressMonitors = true;
            call->ClearCall(CAUSE_ELSEWHERE);
            continue;
        }
        bool reconnectable = call->reconnectInitRecv || call->reconnectSetupRecv || call->remoteCallId;
        // The low four bits hold the basic state and are compared as a whole; the hold flags are
        // separate bits, and either one is enough.
        bool talking = (call->state & 0xf) == CS_CONNECTED || (call->state & (CS_HOLD | CS_REMOTE_HOLD));
        if (reconnectable && talking) {
            call->OutliveLink();
            continue;
        }
        call->ClearCall(0);
    }
}

void SignalingClient::AppWebsocketClientConnectComplete(IAppWebsocketClient* client)
{
    Log("%x:SignalingClient::AppWebsocketClientConnectComplete websocket: %x pbx: %s clearRegistration: %d "
        "timeout: %d",
        Id(), (unsigned)(uintptr_t)client, currentUrl ? currentUrl : "", clearRegistration, (int)timeout);
    connected = true;
    // A working link ends the growing of the delay, so the next loss is retried quickly.
    reconnectDelay = SIGNALING_RECONNECT_FIRST_MS;
    client->MessageComplete();
    if (!signaling) return;
    if (clearRegistration) {
        clearRegistration = false;
        // Done before the instance hears that the link is up, so it does not start out with the
        // old login's registration.
        if (SignalingRegistration* reg = signaling->GetRegistration()) reg->Update(nullptr, nullptr, 0);
    }
    signaling->ClientState(true, localInit);
    // The report above may have led to a detach, hence the second look at signaling.
    if (saveCredentials && signaling) SaveStored();
}

void SignalingClient::AppWebsocketClientMessage(IAppWebsocketClient* client, json_io* msg, uint16 base,
                                                const char* mt, const char* src)
{
    if (log.logFlags & LOG_SIGNALING) {
        std::string text = SignalingLogText(msg, base);
        Log("%x:SignalingClient::AppWebsocketClientMessage(mt=%s,src=%s) websocket=%x buffer=%s", Id(),
            mt ? mt : "", src ? src : "", (unsigned)(uintptr_t)client, text.c_str());
    }
    if (src && signaling) {
        // Every monitor of that name gets it; a monitor may leave the list
        // while handling it.
        SignalingClientMonitor* next = nullptr;
        for (SignalingClientMonitor* m = signaling->clientMonitors.front(); m; m = next) {
            next = m->goNext();
            if (m->name && !strcmp(m->name, src)) m->ClientMessage(msg, base, mt, src);
            // The handler may have detached this client, and the list belongs to the instance.
            if (!signaling) break;
        }
    }
    // Called even without a receiver, as reading goes on only after this.
    client->MessageComplete();
}

// The PBX speaks JSON text only: a binary frame is dropped, and reading goes
// on, or no call would be seen again on this link.
void SignalingClient::AppWebsocketClientBinaryMessage(IAppWebsocketClient* client, void*, size_t len)
{
    binaryIgnored++;
    Log("%x:SignalingClient::AppWebsocketClientBinaryMessage ignored len:%u count:%u", Id(), (unsigned)len,
        binaryIgnored);
    client->MessageComplete();
}

void SignalingClient::AppWebsocketClientSendResult(IAppWebsocketClient*)
{
    Log("%x:SignalingClient::AppWebsocketClientSendResult", Id());
}

// The one place where a closed link is cleaned up. A detached client ends here; an attached one
// clears the calls that cannot survive, reports the loss and its reason, and then plans the next
// attempt.
void SignalingClient::AppWebsocketClientClosed(IAppWebsocketClient* client)
{
    Log("%x:SignalingClient::AppWebsocketClientClosed timeout: %d websocket: %x signaling: %x fastConnect: %d",
        Id(), (int)timeout, (unsigned)(uintptr_t)client, (unsigned)(uintptr_t)signaling, fastConnect);
    // Asked for first, because the reason is read from the websocket client that the next line
    // deletes.
    std::string trouble = client == websocket ? Trouble(client) : std::string();
    delete client;
    if (client == websocket) websocket = nullptr;
    connected = false;
    if (!signaling) {
        delete this;
        return;
    }
    if (SignalingRegistration* reg = signaling->GetRegistration()) {
        if (reg->presenceSubscribed) {
            // Dropped on the way (the link is down); the next registration
            // subscribes again.
            reg->SendRelease(1, 0);
            reg->presenceSubscribed = false;
        }
        ClearUnreconnectable(reg);
    }
    if (!signaling) return;
    signaling->ClientState(false, localInit);
    if (!signaling) return;
    if (!trouble.empty()) signaling->RegistrationTrouble(trouble.c_str());
    if (!signaling) return;
    // Set when the URL was switched while a websocket existed: the other URL is tried soon,
    // without the grown delay.
    if (fastConnect) {
        fastConnect = false;
        TimerStart(&reconnectTimer, SIGNALING_FAST_RECONNECT_MS);
    }
    else TimerStart(&reconnectTimer, reconnectDelay);
    // Left alone when already running. Restarting it at each failed attempt would push the switch
    // to the other URL further and further away.
    if (!TimerRunning(&alternateTimer)) TimerStart(&alternateTimer, SIGNALING_ALTERNATE_MS);
}

// Puts the reason for a failed connection into words, a refused login before a network failure. An
// empty text means there is nothing to tell, and no report is made.
std::string SignalingClient::Trouble(IAppWebsocketClient* client) const
{
    if (client->LoginRefused())
        return std::string("the PBX refused the login of ") + (usr ? usr : "") + ": wrong password";
    const char* why = client->ConnectFailure();
    if (!why || !currentUrl) return std::string();
    // The host and port as the URL names them, the scheme's port when it
    // names none: what the person compares with the PBX's address.
    std::string where = currentUrl;
    UrlParser parser;
    if (parser.Parse(currentUrl) && parser.Host().Present() && parser.Host().Length()) {
        where.assign(parser.Host().begin, (size_t)(parser.Host().end - parser.Host().begin));
        if (parser.port.Present())
            where += ":" + std::string(parser.port.begin, (size_t)(parser.port.end - parser.port.begin));
        else where += strncmp(currentUrl, "wss:", 4) ? ":80" : ":443";
    }
    return "the PBX at " + where + " cannot be reached: " + why;
}

void SignalingClient::TimerOnTimeout(ITimer* timer)
{
    if (timer == &closeTimer) {
        CancelClose();
        return;
    }
    if (timer == &reconnectTimer) {
        if (!signaling || websocket) return;
        if (redirectUrl) {
            // Taken out of the field before connecting, so a redirect that fails is not tried
            // forever.
            char* target = redirectUrl;
            redirectUrl = nullptr;
            Connect(target);
            free(target);
        }
        else Connect(useFirst ? url : sec);
        // Each attempt doubles the wait for the next: d, 2d, 4d and so on. The limit is tested
        // before doubling, so the last step can end above it, but below twice its value.
        if (reconnectDelay < SIGNALING_RECONNECT_LIMIT_MS) reconnectDelay *= 2;
        return;
    }
    if (timer == &alternateTimer) {
        if (!signaling) return;
        // Changes sides only if the other URL exists; with a single URL the same one stays in use.
        if (useFirst && sec) useFirst = false;
        else if (!useFirst && url) useFirst = true;
        // An existing websocket is not closed for the switch; the other URL is used once it closes
        // by itself.
        if (websocket) fastConnect = true;
        else TimerStart(&reconnectTimer, SIGNALING_FAST_RECONNECT_MS);
        TimerStart(&alternateTimer, SIGNALING_ALTERNATE_MS);
    }
}
