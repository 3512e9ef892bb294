/*
 * Turns JSON messages from web pages into calls on the ringer device I/O and turns its reports
 * back into JSON for the pages. A session parses a message and hands the I/O a request context;
 * the report callbacks get that context back, check it against the ringer's set, compose a text
 * and route it to one session or to all. Contexts are shared between a session and its running
 * listings, and are freed when both have let go. Shutdown goes in stages: websockets and plugin
 * are closed, then the ringer I/O once no session is left, and only then is the shutdown handler
 * unregistered.
 */
#include "client/app_client_ringer.h"

#include <cstring>
#include <vector>

#include "deviceio/client_media_config.h"
#include "runtime/json_io.h"

namespace {

constexpr uint64 RINGER_LOG = LOG_AUDIO;
const char NO_RINGTONE[] = "No Ringtone";

struct ModeName {
    const char* name;
    int mode;
};
const ModeName MODES[] = { { "AllowVibrate", 1 }, { "AudioOnly", 0 }, { "OnlyBaseStation", 2 }, { "WithBaseStation", 3 } };

// One message: members added by fill; texts escaped into a buffer sized for
// them.
template <class F> std::string Compose(size_t textBytes, F fill)
{
    std::vector<char> out(6 * textBytes + 512);
    // Number text that fill writes through the cursor lies here, outside fill, so that it still
    // exists when encode runs.
    char scratch[64];
    char* cursor = scratch;
    json_io json(out.data());
    uint16 o = json.add_object(JSON_ID_NONE, nullptr);
    fill(&json, o, &cursor);
    unsigned n = json.encode();
    return std::string(out.data(), n);
}

// A text that is absent counts as 0, since strlen must not be given null.
size_t Len(const char* s)
{
    return s ? strlen(s) : 0;
}

}  // namespace

// The match is exact and case-sensitive: "WithBaseStation" gives 3, while "withbasestation", like
// a missing name, falls back to 0, the same as "AudioOnly".
int AppClientRingerMode(const char* name)
{
    if (!name) return 0;
    for (const ModeName& m : MODES)
        if (!strcmp(m.name, name)) return m.mode;
    return 0;
}

// ---------------------------------------------------------------- session

AppClientRingerSession::AppClientRingerSession(AppClientRinger* ringer, IWebserverPlugin* plugin)
    : AppWebsocket(plugin, ringer), ringer(ringer)
{
    ringer->AddSession(this);
}

AppClientRingerSession::~AppClientRingerSession()
{
    // The contexts are let go before the session leaves the list, because leaving it can set off
    // the closing of the ringer I/O. Release may delete the context at once, so the slot is
    // cleared and not used again.
    for (RingerRequestContext*& c : contexts) {
        if (c) ringer->Release(c);
        c = nullptr;
    }
    ringer->RemoveSession(this);
}

const char* AppClientRingerSession::AppWebsocketPassword()
{
    return ringer->Password();
}

void AppClientRingerSession::Send(const std::string& text)
{
    // Reports can still arrive while the session is being torn down; their text is dropped once
    // the websocket has closed.
    if (!closed) AppWebsocketMessageSendText(text.c_str());
}

// The listing's context: the one held when it was asked from the same
// source, else a new one.
RingerRequestContext* AppClientRingerSession::Context(Listing which, const char* src, const char* app)
{
    RingerRequestContext*& held = contexts[which];
    // A missing source and an empty one are different: a context held for "a1" serves another
    // request from "a1", but not one from "b2" or one without a source. Reuse means that several
    // listings can run on one context, which is why it counts them.
    if (held && (src ? held->hasSrc && held->srcText == src : !held->hasSrc)) {
        if (app) {
            held->appText = app;
            // Assigning the string may move its characters, so the pointer is taken anew. A
            // request without an app leaves the earlier app in place.
            held->app = held->appText.c_str();
        }
        return held;
    }
    // The old context may still have a listing running. Release only takes away its owner then;
    // its late entries reach nobody and its last end frees it.
    if (held) ringer->Release(held);
    held = ringer->NewContext(this, src, app);
    return held;
}

void AppClientRingerSession::AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src)
{
    IRingerIo* io = ringer->GetRingerIo();
    // Without local devices the requests to ring, stop or play a tone are acknowledged but do
    // nothing; listings and selections still go through.
    bool local = !ringer->NoLocalDevices();
    if (!io) {
        AppWebsocketMessageComplete();
        return;
    }
    const char* app = msg->get_string(base, "app");
    if (!strcmp(mt, "QueryDevices")) {
        RingerRequestContext* c = Context(DEVICES, src, app);
        // Counted before the call, so that an end reported from within it finds the count at 1.
        // Counted afterwards, the count would stay at 1 with no end left to come, and the context
        // would not be freed with its session.
        c->outstanding++;
        // The I/O gets the address of the base part, and Ours casts back through the same base;
        // both sides must name the same type for the pointer to come out right.
        io->QueryDevices(static_cast<SessionRequestContext*>(c));
    }
    else if (!strcmp(mt, "QueryRingtones")) {
        RingerRequestContext* c = Context(RINGTONES, src, app);
        c->outstanding++;
        io->QueryRingtones(static_cast<SessionRequestContext*>(c));
    }
    else if (!strcmp(mt, "QueryNotificationTones")) {
        RingerRequestContext* c = Context(TONES, src, app);
        c->outstanding++;
        io->QueryTones(static_cast<SessionRequestContext*>(c));
    }
    else if (!strcmp(mt, "StartRinging") && local) {
        const char* device = msg->get_string(base, "device");
        io->PlayRingtone(device, AppClientRingerMode(msg->get_string(base, "mode")), msg->get_string(base, "ringtone"));
        // No device is kept as an empty string, which AppWebsocketClosed turns back into null.
        // Being a set, it holds a device once however often it was started.
        ringing.insert(device ? device : "");
    }
    else if (!strcmp(mt, "StopRinging") && local) {
        const char* device = msg->get_string(base, "device");
        io->StopRingtone(device);
        ringing.erase(device ? device : "");
    }
    else if (!strcmp(mt, "PlayNotificationTone") && local) {
        io->PlayTone(msg->get_string(base, "device"), AppClientRingerMode(msg->get_string(base, "mode")),
                     msg->get_string(base, "tone"));
    }
    else if (!strcmp(mt, "SelectDevice")) {
        io->SelectDevice(app, msg->get_string(base, "device"));
    }
    else if (!strcmp(mt, "SelectRingtone")) {
        const char* ident = msg->get_string(base, "ident");
        // Choosing nothing is passed on as a named choice, so a missing and an empty ident both
        // mean "No Ringtone".
        io->SelectRingtone(app, ident && *ident ? ident : NO_RINGTONE);
    }
    AppWebsocketMessageComplete();
}

void AppClientRingerSession::AppWebsocketClosed()
{
    ringer->Log(RINGER_LOG, "AppClientRingerSession(%p)::AppWebsocketClosed", (void*)this);
    // Set before the ringtones are stopped, so that reports those calls may cause are no longer
    // sent to this websocket.
    closed = true;
    // What this session set ringing stops with it.
    if (IRingerIo* io = ringer->GetRingerIo())
        for (const std::string& device : ringing) io->StopRingtone(device.empty() ? nullptr : device.c_str());
    ringing.clear();
    // The session was created with new and frees itself here; no member may be touched afterwards.
    // The destructor also carries on a shutdown that was waiting for this session.
    delete this;
}

// ---------------------------------------------------------------- plugin

AppClientRinger::AppClientRinger(IIoMux* iomux, IWebserverPluginProvider* plugins, ISocketProvider* local,
                                 const char* webserverSocket, const char* path, ClientMediaConfig* config,
                                 const char* password, IRinger* givenRinger)
    : iomux(iomux), config(config), password(password ? password : "")
{
    logFlags = 0x8001;
    iomux->RegisterShutdownHandler(this);
    // Remembers the registration so that it is undone once, either at the end of Shutdown or in
    // the destructor.
    registered = true;
    if (plugins && webserverSocket) {
        plugin = plugins->CreateWebserverPlugin(iomux, local, this, webserverSocket, path, this);
        plugin->WebsocketListen(nullptr, this);
    }
    // A given ringer becomes this object's own and is deleted with it. Without local devices it is
    // left unused and the ringer I/O is created with a null ringer.
    if (!NoLocalDevices()) ringer = givenRinger ? givenRinger : IRinger::Create(iomux, this);
    ringerIo = IRingerIo::Create(iomux, ringer, this, config);
    Log(RINGER_LOG, "AppClientRinger(%p)::AppClientRinger started", (void*)this);
}

AppClientRinger::~AppClientRinger()
{
    while (AppClientRingerSession* s = sessions.front()) s->remove();
    // The ringer I/O goes first because it was given the ringer and may use it until then.
    delete ringerIo;
    delete ringer;
    delete plugin;
    for (RingerRequestContext* c : contexts) delete c;
    std::fill(password.begin(), password.end(), 0);
    if (registered) iomux->UnregisterShutdownHandler(this);
}

bool AppClientRinger::NoLocalDevices() const
{
    // No configuration counts as having local devices.
    return config && config->noLocalDevices;
}

size_t AppClientRinger::SessionCount() const
{
    size_t n = 0;
    for (AppClientRingerSession* s = sessions.front(); s; s = s->goNext()) n++;
    return n;
}

// Makes this object the receiver of the ringer I/O's reports. It runs as each session is added,
// thus before that session's first listing, and from Stop when there has never been a session.
void AppClientRinger::Initialize()
{
    if (!ringerIo) return;
    ringerIo->SetUsers(this, this, this);
    initialized = true;
}

void AppClientRinger::AddSession(AppClientRingerSession* s)
{
    sessions.push_back(s);
    Initialize();
}

void AppClientRinger::RemoveSession(AppClientRingerSession* s)
{
    s->remove();
    // During a shutdown each leaving session tries Stop again; the last one to go lets it close
    // the ringer I/O.
    if (stopping) Stop();
}

RingerRequestContext* AppClientRinger::NewContext(AppClientRingerSession* owner, const char* src, const char* app)
{
    RingerRequestContext* c = new RingerRequestContext;
    c->owner = owner;
    c->session = owner;
    c->hasSrc = src != nullptr;
    c->srcText = src ? src : "";
    c->appText = app ? app : "";
    // These pointers refer to the context's own strings, so they stay valid after the message they
    // came from is gone. Null is kept apart from empty.
    c->src = c->hasSrc ? c->srcText.c_str() : nullptr;
    c->app = app ? c->appText.c_str() : nullptr;
    contexts.insert(c);
    return c;
}

void AppClientRinger::Release(RingerRequestContext* c)
{
    c->owner = nullptr;
    c->session = nullptr;
    FreeIfDone(c);
}

void AppClientRinger::ListingDone(RingerRequestContext* c)
{
    // The count is unsigned: taking one from 0 would wrap to a huge number and the context would
    // never be freed.
    if (c->outstanding) c->outstanding--;
    FreeIfDone(c);
}

void AppClientRinger::FreeIfDone(RingerRequestContext* c)
{
    // Whichever lets go last frees the context. If a session closes with two listings running,
    // Release leaves it at 2, the first end makes it 1 and the second deletes it.
    if (c->owner || c->outstanding) return;
    contexts.erase(c);
    delete c;
}

RingerRequestContext* AppClientRinger::Ours(void* context)
{
    if (!context) return nullptr;
    RingerRequestContext* c = static_cast<RingerRequestContext*>(static_cast<SessionRequestContext*>(context));
    // The pointer is only looked up, not read, so a context already freed or belonging to another
    // user simply is not found. Null is returned for a null context too, so callers that must tell
    // the two apart test context itself.
    return contexts.count(c) ? c : nullptr;
}

// With a null context the text goes to all sessions. With a known context and onlyContextSession
// it goes to the owner, or to nobody once the owner is gone; with an unknown context it is
// dropped.
void AppClientRinger::Route(void* context, bool onlyContextSession, const std::string& text)
{
    RingerRequestContext* c = Ours(context);
    if (context && !c) return;   // another user's listing
    if (c && onlyContextSession) {
        if (c->owner) c->owner->Send(text);
        return;
    }
    for (AppClientRingerSession* s = sessions.front(); s; s = s->goNext()) s->Send(text);
}

void AppClientRinger::RefreshDevices(int cleanRemote)
{
    if (!ringerIo) return;
    // Remote devices are dropped before the query, so that the new listing starts without them.
    // Its null context sends the entries to all sessions.
    if (cleanRemote) ringerIo->CleanRemoteDevices(0);
    ringerIo->QueryDevices(nullptr);
}

void AppClientRinger::ClientConnected()
{
    remoteConnected = true;
}

void AppClientRinger::ClientDisconnected()
{
    remoteConnected = false;
    if (ringerIo) ringerIo->QueryDevices(nullptr);
}

// -------------------------------------------------------------- reports

void AppClientRinger::MediaIoDeviceAdded(IDeviceIo* reporter, void* context, const char* deviceId, int type,
                                         unsigned capabilities, const char* displayName, bool selected)
{
    // Only reports of the ringer I/O in use count; after its close ringerIo is null and nothing
    // matches.
    if (reporter != ringerIo) return;
    RingerRequestContext* c = Ours(context);
    std::string text = Compose(Len(deviceId) + Len(displayName) + (c ? c->srcText.size() : 0),
                               [&](json_io* j, uint16 o, char** cursor) {
                                   j->add_string(o, "mt", "AddRingerDevice");
                                   if (c && c->hasSrc) j->add_string(o, "src", c->srcText.c_str());
                                   j->add_string(o, "device", deviceId);
                                   // Type 64 is sent as "RingerSpeaker" and 65 as
                                   // "RingerBaseStation"; for other values the member is left out.
                                   if (type == RINGER_TYPE_SPEAKER) j->add_string(o, "type", "RingerSpeaker");
                                   else if (type == RINGER_TYPE_BASE_STATION)
                                       j->add_string(o, "type", "RingerBaseStation");
                                   j->add_unsigned(o, "capabilities", capabilities, cursor);
                                   j->add_string(o, "name", displayName);
                                   if (selected) j->add_bool(o, "selected", true);
                               });
    Route(context, true, text);
}

void AppClientRinger::MediaIoDeviceRemoved(IDeviceIo* reporter, void* context, const char* deviceId)
{
    if (reporter != ringerIo) return;
    RingerRequestContext* c = Ours(context);
    std::string text = Compose(Len(deviceId) + (c ? c->srcText.size() : 0), [&](json_io* j, uint16 o, char**) {
        j->add_string(o, "mt", "RemoveRingerDevice");
        if (c && c->hasSrc) j->add_string(o, "src", c->srcText.c_str());
        j->add_string(o, "device", deviceId);
    });
    Route(context, true, text);
}

void AppClientRinger::MediaIoQueryDevicesResult(IDeviceIo* reporter, void* context)
{
    if (reporter != ringerIo) return;
    RingerRequestContext* c = Ours(context);
    if (context && !c) return;
    std::string text = Compose(c ? c->srcText.size() : 0, [&](json_io* j, uint16 o, char**) {
        j->add_string(o, "mt", "QueryDevicesResult");
        if (c && c->hasSrc) j->add_string(o, "src", c->srcText.c_str());
    });
    // The end goes to all sessions, although the entries of a listing with a context went only to
    // its owner; "src" tells whose listing ended.
    Route(nullptr, false, text);
    // Must come last: it may delete the context whose source text was used above.
    if (c) ListingDone(c);
}

void AppClientRinger::RingerIoRingtoneAdded(IRingerIo* reporter, void* context, const char* ident, const char* title,
                                            bool selected)
{
    if (reporter != ringerIo) return;
    RingerRequestContext* c = Ours(context);
    std::string text = Compose(Len(ident) + Len(title) + (c ? c->srcText.size() : 0),
                               [&](json_io* j, uint16 o, char**) {
                                   j->add_string(o, "mt", "AddRingtone");
                                   if (c && c->hasSrc) j->add_string(o, "src", c->srcText.c_str());
                                   j->add_string(o, "ident", ident);
                                   j->add_string(o, "title", title);
                                   if (selected) j->add_bool(o, "selected", true);
                               });
    Route(context, true, text);
}

void AppClientRinger::RingerIoRingtoneRemoved(IRingerIo* reporter, void* context, const char* ident,
                                              const char* title)
{
    if (reporter != ringerIo) return;
    std::string text = Compose(Len(ident) + Len(title), [&](json_io* j, uint16 o, char**) {
        j->add_string(o, "mt", "RemoveRingtone");
        j->add_string(o, "ident", ident);
        j->add_string(o, "title", title);
    });
    Route(context, true, text);
}

void AppClientRinger::RingerIoQueryRingtonesResult(IRingerIo* reporter, void* context)
{
    if (reporter != ringerIo) return;
    RingerRequestContext* c = Ours(context);
    if (context && !c) return;
    std::string text = Compose(c ? c->srcText.size() : 0, [&](json_io* j, uint16 o, char**) {
        j->add_string(o, "mt", "QueryRingtonesResult");
        if (c && c->hasSrc) j->add_string(o, "src", c->srcText.c_str());
    });
    Route(nullptr, false, text);
    if (c) ListingDone(c);
}

void AppClientRinger::RingerIoQueryTonesResult(IRingerIo* reporter, void* context)
{
    if (reporter != ringerIo) return;
    // The end of a tone listing sends nothing to the pages, but it must still be counted or the
    // context would be kept.
    if (RingerRequestContext* c = Ours(context)) ListingDone(c);
}

// -------------------------------------------------------------- web server

void AppClientRinger::WebserverPluginHttpListenResult(IWebserverPlugin* p, ws_request_type_t, const char* resourceName,
                                                      const char* registeredPathForRequest, uint64)
{
    Log(RINGER_LOG, "AppClientRinger(%p)::WebserverPluginHttpListenResult (%s) (%s)", (void*)this,
        resourceName ? resourceName : "", registeredPathForRequest ? registeredPathForRequest : "");
    // Only websockets are served here; plain HTTP requests are refused as not found.
    p->Cancel(WSP_CANCEL_NOT_FOUND);
}

void AppClientRinger::WebserverPluginWebsocketListenResult(IWebserverPlugin* p, const char*, const char*, const char*)
{
    // No session may be added once stopping, because the ringer I/O is closed only when the list
    // is empty.
    if (stopping) {
        p->WebsocketAccept(nullptr);
        return;
    }
    // The pointer is not kept: the constructor puts the session in the list and AppWebsocketClosed
    // deletes it.
    new AppClientRingerSession(this, p);
}

void AppClientRinger::WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser)
{
    if (p != plugin || !lastUser) return;
    delete plugin;
    plugin = nullptr;
    Shutdown();
}

// -------------------------------------------------------------- shutdown

void AppClientRinger::Shutdown()
{
    Log(RINGER_LOG, "AppClientRinger(%p)::Shutdown %d", (void*)this, (int)stopping);
    Stop();
    // Called again after the plugin and after the ringer I/O have closed, in whichever order; the
    // call that finds both gone ends the registration.
    if (!plugin && !ringerIo && registered) {
        registered = false;
        iomux->UnregisterShutdownHandler(this);
    }
}

// Can be called repeatedly: the first part runs once, the second once the sessions are gone. With
// two sessions open, the first call asks both to close, the first one's removal changes nothing
// more, and the second one's removal closes the ringer I/O.
void AppClientRinger::Stop()
{
    if (!stopping) {
        stopping = true;
        Log(RINGER_LOG, "AppClientRinger(%p)::Stop() stopping", (void*)this);
        for (AppClientRingerSession* s = sessions.front(); s; s = s->goNext()) s->AppWebsocketClose();
        if (plugin) plugin->Close();
    }
    if (sessions.empty() && ringerIo && !ringerIoClosing) {
        ringerIoClosing = true;
        // With no session so far the I/O has no users set; they are set before it is closed.
        if (!initialized) Initialize();
        ringerIo->Close(this);
    }
}

void AppClientRinger::CloseRingerIoComplete()
{
    delete ringerIo;
    ringerIo = nullptr;
    delete ringer;
    ringer = nullptr;
    Shutdown();
}

void AppClientRinger::ShutdownTimeout()
{
    // Prints 1 for each part still holding up the shutdown: first the plugin, then the ringer I/O.
    Log(RINGER_LOG, "AppClientRinger(%p)::ShutdownTimeout %d %d", (void*)this, plugin != nullptr, ringerIo != nullptr);
}
