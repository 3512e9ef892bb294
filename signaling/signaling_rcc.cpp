/*
 * Serves a JSON API through which an app drives the phone: it sets up and controls calls, sets
 * diversions and options, passes raw signaling to the PBX and plays a sound. SignalingRcc makes
 * one session per connection; Message() picks the handler by message type, and replies go back
 * through Send(), which stops once the connection has closed. Users and calls are named to the app
 * by handles from one tree per session. The session is also a registration monitor, so link
 * changes and PBX releases reach it. It deletes itself when its connection closes, or later if its
 * sound download is still running.
 */
#include "signaling/signaling_rcc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appservice/appwebsocket.h"
#include "network/local_storage.h"
#include "runtime/file.h"
#include "runtime/json_io.h"
#include "signaling/call.h"
#include "signaling/call_messages.h"
#include "signaling/registration.h"
#include "signaling/signaling.h"
#include "signaling/signaling_rcc_download.h"

namespace {

// The largest handle id; ids run from 1.
constexpr uint32 RCC_HANDLE_MAX = 65535;
// The build texts "Version" answers with.
constexpr char RCC_VERSION[] = "13r1";
// Cause of the reconnecting call that "UserClear" ends with its call.
constexpr int RCC_CLEAR_RECONNECTING_CAUSE = 26;
// Numbers shorter than this are not looked up for a name.
constexpr size_t RCC_LOOKUP_MIN = 6;

// Stands in "-" for a null text, so that a "%s" in the log lines never gets a null pointer.
const char* Text(const char* s)
{
    return s ? s : "-";
}

// An exact, case-sensitive match in which a null a matches nothing, so optional JSON texts can be
// tested without a check of their own. b must not be null.
bool Is(const char* a, const char* b)
{
    return a && !strcmp(a, b);
}

// One name an app may send in "rc" and the code that SignalingRccCall's call gets for it through
// Rc().
struct RcName {
    const char* name;
    int code;
};

// No entry may use code 0, since SignalingRccRcCode() returns 0 for a name that is not in the
// table.
const RcName rcNames[] = {
    { "FTY_REMOTE_CONTROL_REC_ON", 8 },         { "FTY_REMOTE_CONTROL_REC_OFF", 9 },
    { "FTY_REMOTE_CONTROL_3PTY_ON", 10 },       { "FTY_REMOTE_CONTROL_MIC_ON", 14 },
    { "FTY_REMOTE_CONTROL_MIC_OFF", 15 },       { "FTY_REMOTE_CONTROL_ADD_VIDEO", 42 },
    { "FTY_REMOTE_CONTROL_REM_VIDEO", 43 },     { "FTY_REMOTE_CONTROL_START_CAMERA", 44 },
    { "FTY_REMOTE_CONTROL_STOP_CAMERA", 45 },   { "FTY_REMOTE_CONTROL_ADD_APPSHARING", 46 },
    { "FTY_REMOTE_CONTROL_REM_APPSHARING", 47 }, { "FTY_REMOTE_CONTROL_ALLOW_VIDEO", 48 },
};

// The procedures an interrogation asks for when the app names none; one that is named is matched
// against this list.
const char* const diversionProcedures[] = { "CFU", "CFB", "CFNR" };

// Declared ahead because CopyNode() and CopyChildren() call each other, one level of nesting per
// round.
bool CopyChildren(SignalingMessage* m, uint16 parent, json_io* msg, uint16 node, unsigned depth);

// Copies one node under parent. An object or array is created empty and filled by CopyChildren()
// one level deeper; anything else is written as a leaf. False means that a leaf had no value or
// the target message gave no node, and it stops the whole copy.
bool CopyNode(SignalingMessage* m, uint16 parent, const char* name, json_io* msg, uint16 node, uint8 type,
              uint8 flags, const char* value, unsigned depth)
{
    if (type == JSON_TYPE_OBJECT || type == JSON_TYPE_ARRAY) {
        uint16 c = type == JSON_TYPE_OBJECT ? m->Object(parent, name) : m->Array(parent, name);
        return c != JSON_ID_NONE && CopyChildren(m, c, msg, node, depth + 1);
    }
    if (!value) return false;
    // The quoted flag keeps the JSON kind: "5" in quotes is copied as a string, while a bare 5 or
    // true goes over as raw text and stays a number or a boolean.
    uint16 n = (flags & JSON_FLAG_QUOTED) ? m->String(parent, name, value) : m->Raw(parent, name, value);
    return n != JSON_ID_NONE;
}

bool CopyChildren(SignalingMessage* m, uint16 parent, json_io* msg, uint16 node, unsigned depth)
{
    // Decoded documents nest no deeper than the decoder allows; this only
    // keeps a malformed table from recursing without end.
    if (depth > JSON_MAX_DEPTH + 1) return false;
    uint8 type, flags;
    const char *name, *value;
    // Passing the node itself as the previous one fetches its first child; after that, each child
    // found is the starting point for the next, so the order of the source is kept.
    for (uint16 c = msg->get_next(node, node, &type, &flags, &name, &value); c != JSON_ID_NONE;
         c = msg->get_next(node, c, &type, &flags, &name, &value)) {
        if (!CopyNode(m, parent, name, msg, c, type, flags, value, depth)) return false;
    }
    return true;
}

// The encoded length of the object at node, measured on a copy; 0 when it
// cannot be copied.
size_t ObjectLength(json_io* msg, uint16 node)
{
    // Measuring the encoded copy gives the size as it would be sent, with escapes and punctuation,
    // which the decoded nodes do not show.
    SignalingMessage copy;
    if (!CopyChildren(&copy, copy.Base(), msg, node, 0)) return 0;
    return copy.Text().size();
}

}  // namespace

// Turns a remote control name into its code, for example "FTY_REMOTE_CONTROL_MIC_ON" into 14. A
// null or unlisted name gives 0.
int SignalingRccRcCode(const char* name)
{
    if (!name) return 0;
    for (const RcName& r : rcNames)
        if (!strcmp(r.name, name)) return r.code;
    return 0;
}

// Copies the object at node into m as a new object called name. On false, m may already hold part
// of the copy, so the caller must drop it and not send it.
bool SignalingRccCopyJson(SignalingMessage* m, uint16 parent, const char* name, json_io* msg, uint16 node)
{
    uint16 o = m->Object(parent, name);
    return o != JSON_ID_NONE && CopyChildren(m, o, msg, node, 0);
}

// ---------------------------------------------------------------- context

SignalingRcc::SignalingRcc(JsonApiContext* list) : UJsonApiContext(list)
{
    debug->printf("%x:SignalingRcc()", Id());
}

SignalingRcc::~SignalingRcc() {}

JsonApi* SignalingRcc::CreateJsonApi()
{
    // No API object is made on this path; sessions come from JsonApiRequested(), which has the
    // connection they need.
    RccSignaling()->Log(LOG_SIGNALING, "%x:SignalingRcc::CreateJsonApi()", Id());
    return nullptr;
}

JsonApi* SignalingRcc::JsonApiRequested(IJsonApiConnection* connection)
{
    RccSignaling()->Log(LOG_SIGNALING, "%x:SignalingRcc::JsonApiRequested()", Id());
    // Nothing here keeps the session: its constructor registers it with the connection, and it
    // deletes itself after the connection has closed.
    return new SignalingRccSession(this, connection);
}

// ---------------------------------------------------------------- handles

SignalingRccHandle::SignalingRccHandle(SignalingRccSession* session, int16 type) : session(session), type(type), id(0)
{
    // Bounded: a session with every id in use gets none.
    for (uint32 tries = 0; tries < RCC_HANDLE_MAX + 1; tries++) {
        // The 16-bit counter wraps from 65535 to 0, which is skipped as it means "no handle", and
        // goes on at 1. Counting on from the last id, not taking the lowest free one, keeps an id
        // just given up from being used again at once. The 65536 tries visit each counter value
        // once.
        session->handleCounter = (uint16)(session->handleCounter + 1);
        uint16 next = session->handleCounter;
        if (next == 0) continue;
        // Type 0 looks among handles of every type, because users and calls share one range of
        // ids.
        if (session->FindHandle(next, 0)) continue;
        id = next;
        // The id must be set before this, since the tree orders its nodes by it. A handle that
        // found no free id keeps 0 and stays out of the tree.
        session->handles = btree_put(session->handles, this);
        return;
    }
}

SignalingRccHandle::~SignalingRccHandle()
{
    // A handle with id 0 was never put in the tree, so there is nothing to take out.
    if (id) session->handles = btree_get(session->handles, this);
}

// The key must point to a uint32, as FindHandle() passes it. Ids and checked keys are at most
// 65535, so the difference cannot overflow an int.
int SignalingRccHandle::compare(const void* key)
{
    return (int)*static_cast<const uint32*>(key) - (int)id;
}

// Has to order the same way as the comparison with a key, other minus own, or lookups would go
// down the wrong branch.
int SignalingRccHandle::compare(btree* node)
{
    return (int)static_cast<SignalingRccHandle*>(node)->id - (int)id;
}

// ---------------------------------------------------------------- session

SignalingRccSession::SignalingRccSession(SignalingRcc* rcc, IJsonApiConnection* connection)
    : SignalingRegistrationMonitor(0),
      connection(connection),
      rcc(rcc),
      handleCounter(0),
      handles(nullptr),
      initHasSrc(false),
      initPending(false),
      download(nullptr),
      closing(false)
{
    soundPath[0] = 0;
    Log("%x:SignalingRccSession() rcc: %x", Id(), (unsigned)(uintptr_t)rcc);
    // From here on the session gets RegistrationState() and CallMessage() and is asked by other
    // sessions through UsesCallId(); the destructor takes it off again.
    rcc->AddRegistrationMonitor(this);
    connection->RegisterJsonApi(this);
}

SignalingRccSession::~SignalingRccSession()
{
    // The download calls back into this session when it ends, so the session must outlive it.
    // JsonApiConnectionClosed() puts the deletion off for that reason.
    ASSERT(!download, "HTTP client still running...");
    SignalingRegistration* reg = rcc->GetRegistration();
    Log("%x:~SignalingRccSession() registration=%x", Id(), (unsigned)(uintptr_t)reg);
    // Legs still open are released towards the PBX, as no one is left to end them. The loop relies
    // on a leg leaving the list when it is deleted.
    while (SignalingRccVideoConfCall* leg = videoConfCalls.front()) {
        if (reg) {
            SignalingMessage m(leg->call, "rel");
            // The id is marked as released here only if the release was really sent.
            if (reg->Send(&m, (unsigned)leg->call)) reg->ReleasedHere(leg->call);
        }
        delete leg;
    }
    rcc->RemoveRegistrationMonitor(this);
    while (SignalingRccUser* user = users.front()) delete user;
    // The registration may still point to this connection from a diversion request; another
    // session's connection is left alone.
    if (reg && reg->rccSession == connection) reg->rccSession = nullptr;
}

Signaling* SignalingRccSession::GetSignaling() const
{
    return rcc->RccSignaling();
}

// Formats into a fixed buffer, so a line longer than 2047 characters is cut. The flag is checked
// first to save the formatting when this kind of log is off.
void SignalingRccSession::Log(const char* fmt, ...)
{
    Signaling* s = GetSignaling();
    if (!(s->logFlags & LOG_SIGNALING)) return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument and not as the format, so a percent sign in a
    // number or url is not read as a conversion.
    s->Log(LOG_SIGNALING, "%s", text);
}

// Works like Log(), but under flag 1, for the traffic on the API itself.
void SignalingRccSession::LogApi(const char* fmt, ...)
{
    Signaling* s = GetSignaling();
    if (!(s->logFlags & 1)) return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    s->Log(1, "%s", text);
}

// Looks up a handle by id; type 0 accepts any type. The type check is what makes the callers'
// casts to a user or a call valid: a user's id given where a call is expected finds nothing.
SignalingRccHandle* SignalingRccSession::FindHandle(uint32 id, int16 type)
{
    if (id == 0 || id > RCC_HANDLE_MAX) return nullptr;
    SignalingRccHandle* h = static_cast<SignalingRccHandle*>(btree_find(handles, &id));
    return h && (type == 0 || h->type == type) ? h : nullptr;
}

SignalingRccCall* SignalingRccSession::FindCall(json_io* msg, uint16 base, const char* name)
{
    // Handles are unsigned numbers; anything else names nothing.
    bool present = false;
    uint32 id = msg->get_unsigned(base, name, &present);
    if (!present) return nullptr;
    return static_cast<SignalingRccCall*>(FindHandle(id, RCC_HANDLE_CALL));
}

// Sends a message to the app. It returns false without sending when the connection has closed or
// the encoded text is longer than the websocket allows; such a message is dropped, not split.
bool SignalingRccSession::Send(SignalingMessage* m)
{
    if (closing) return false;
    std::string text = m->Text();
    if (text.size() > APP_WEBSOCKET_MAX_MESSAGE) {
        Log("%x:SignalingRccSession::Send message of %zu bytes too long, dropped", Id(), text.size());
        return false;
    }
    return connection->JsonApiMessageSendText(text.c_str());
}

void SignalingRccSession::Reply(const char* mt, const char* src)
{
    // The result type is the request's type with "Result" added: "UserClear" is answered by
    // "UserClearResult", with the request's src so the app can match the two.
    std::string name = std::string(mt) + "Result";
    SignalingMessage m(name.c_str());
    m.String(m.Base(), "src", src);
    m.String(m.Base(), "api", SIGNALING_RCC_API);
    Send(&m);
}

void SignalingRccSession::JsonApiStart()
{
    LogApi("%x:SignalingRccSession::JsonApiStart()", Id());
}

// The session may be gone when this returns, so the caller must not touch it afterwards.
void SignalingRccSession::JsonApiConnectionClosed()
{
    // Set first, so that nothing more is sent to the app while the session may live on for its
    // download.
    closing = true;
    // Another session's download may be about to hand its result to this one; without the reset it
    // would call a deleted session.
    if (GetSignaling()->rccSoundAsker == this) GetSignaling()->rccSoundAsker = nullptr;
    SignalingRegistration* reg = rcc->GetRegistration();
    LogApi("%x:SignalingRccSession::JsonApiConnectionClosed() registration=%x httpClient=%x", Id(),
           (unsigned)(uintptr_t)reg, (unsigned)(uintptr_t)download);
    if (reg) {
        GetSignaling()->startVideo = false;
        if (reg->rccSession == connection) reg->rccSession = nullptr;
    }
    // With a download running, SignalingRccSessionHttpClientClosed() does the deletion once it has
    // ended.
    if (!download) delete this;
}

// Tells whether UserInitialize can be answered now. Up is not the same as registered:
// UserInitializeResult() makes that distinction and answers with an error where needed.
bool SignalingRccSession::Answerable() const
{
    SignalingRegistration* reg = rcc->GetRegistration();
    return reg && reg->IsUp();
}

void SignalingRccSession::RegistrationState(bool up)
{
    SignalingRegistration* reg = rcc->GetRegistration();
    Log("%x:SignalingRccSession::RegistrationState() err=%s user=%p userInitializeRx=%d reg=%p up=%d clientUp=%d",
        Id(), Text(reg ? reg->LastError() : nullptr), (void*)users.back(), initPending, (void*)reg, up,
        reg ? reg->IsUp() : 0);
    // A UserInitialize that came before the link was up has been waiting for this.
    if (initPending && Answerable()) UserInitializeResult();
    // The phone's video conference legs went with the registration: the
    // phone hears them released, and nothing of them, its late release or
    // the session's end, goes on the next link, where a call may have the id.
    if (up) return;
    while (SignalingRccVideoConfCall* leg = videoConfCalls.front()) {
        Log("%x:SignalingRccSession::RegistrationState() video conference call=%d gone with the registration", Id(),
            leg->call);
        // Built before the leg is deleted, since it needs the leg's id. The leg is off the list
        // before the users hear of it, so whatever they do in response no longer finds it.
        SignalingMessage m(leg->call, "rel");
        delete leg;
        for (SignalingRccUser* u = users.front(); u; u = u->istd::listElement<SignalingRccUser>::goNext())
            u->CallMessage("rel", m.Json(), m.Base());
    }
}

void SignalingRccSession::Message(json_io* msg, uint16 base, const char* mt, const char* src)
{
    LogApi("%x:SignalingRccSession::Message(mt=%s)", Id(), mt ? mt : "");
    if (!mt) {
        // A message without a type is still completed, like each other message, or the connection
        // would go on waiting for it.
        connection->JsonApiMessageComplete();
        return;
    }
    SignalingRegistration* reg = rcc->GetRegistration();
    if (!strcmp(mt, "Version")) {
        SignalingMessage m("VersionResult");
        m.String(m.Base(), "src", src);
        m.String(m.Base(), "api", SIGNALING_RCC_API);
        m.String(m.Base(), "ver", RCC_VERSION);
        m.String(m.Base(), "build", SIGNALING_BUILD);
        Send(&m);
    }
    else if (!strcmp(mt, "DoNotStartCamera")) {
        // Without a registration the request has no effect and gets no result.
        if (reg) {
            GetSignaling()->videoSuppressed = true;
            Reply(mt, src);
        }
    }
    else if (!strcmp(mt, "DiversionInterrogate") || !strcmp(mt, "DiversionActivate") ||
             !strcmp(mt, "DiversionDeactivate"))
        Diversion(msg, base, mt);
    else if (!strcmp(mt, "UserInitialize")) UserInitialize(src);
    else if (!strcmp(mt, "UserCall")) UserCall(msg, base, src);
    else if (!strcmp(mt, "UserOptions")) UserOptions(msg, base);
    else if (!strcmp(mt, "PbxSignal")) PbxSignal(msg, base);
    else if (!strcmp(mt, "PlaySound")) PlaySound(msg, base);
    else CallRequest(msg, base, mt, src);
    // Reached after every handler, including CallRequest() for a type it does not know.
    connection->JsonApiMessageComplete();
}

// ---------------------------------------------------------------- users

void SignalingRccSession::UserInitialize(const char* src)
{
    SignalingRegistration* reg = rcc->GetRegistration();
    Log("%x:SignalingRccSession::UserInitialize() reg=%p up=%d registered=%d err=%s", Id(), (void*)reg,
        reg ? reg->IsUp() : 0, reg ? reg->IsRegistered() : 0, Text(reg ? reg->LastError() : nullptr));
    // Kept because the answer may have to wait for the registration. A second request in the
    // meantime replaces the first, and one answer goes out with the later src.
    initSrc = src ? src : "";
    // Keeps a request without src apart from one whose src is empty.
    initHasSrc = src != nullptr;
    initPending = true;
    if (Answerable()) UserInitializeResult();
}

void SignalingRccSession::UserInitializeResult()
{
    // Copied before the member is cleared, because srcText points into this text until the end of
    // the method.
    std::string src = initSrc;
    const char* srcText = initHasSrc ? src.c_str() : nullptr;
    initPending = false;
    initSrc.clear();
    initHasSrc = false;
    SignalingRccUser* user = new SignalingRccUser(this, srcText);
    SignalingMessage m("UserInitializeResult");
    m.String(m.Base(), "src", srcText);
    m.String(m.Base(), "api", SIGNALING_RCC_API);
    if (!user->Valid()) {
        // Every handle is in use: the app gets no user.
        delete user;
        m.String(m.Base(), "error", "No handle available");
        Send(&m);
        return;
    }
    SignalingRegistration* reg = rcc->GetRegistration();
    Signaling* s = GetSignaling();
    // A registered phone gives the app its user handle along with the number plan and the media
    // server settings. One that is up but not registered answers with the last error and no
    // handle.
    if (reg && reg->IsRegistered()) {
        uint16 b = m.Base();
        m.Unsigned(b, "user", user->id);
        m.String(b, "addr", s->OwnAddress());
        const NumberPlan& np = reg->numberPlan;
        m.String(b, "prefixIntl", np.prefixIntl);
        m.String(b, "prefixNtl", np.prefixNtl);
        m.String(b, "prefixSubs", np.prefixSubs);
        m.String(b, "country", np.country);
        m.String(b, "area", np.area);
        m.String(b, "subscriber", np.subscriber);
        m.Unsigned(b, "maxIntern", np.maxIntern);
        m.Unsigned(b, "tones", np.tones);
        SignalingServiceConfig* c = s->service->config;
        m.String(b, "stun", c->stun);
        m.String(b, "turn", c->turn);
        m.String(b, "turnUsr", c->turnUsr);
        m.String(b, "turnPwd", c->turnPwd);
        // The two flags are written only when set, so the app has to take a missing one as false.
        if (c->turnOnly) m.Bool(b, "turnOnly", true);
        if (c->stunSlow) m.Bool(b, "stunSlow", true);
    }
    else if (reg) {
        m.String(m.Base(), "error", reg->LastError());
    }
    Send(&m);
    // Comes after the reply, so that anything the sync reports for this user follows the message
    // that tells the app its handle.
    rcc->MonitorSync(user);
}

// ---------------------------------------------------------------- calls

void SignalingRccSession::UserCall(json_io* msg, uint16 base, const char* src)
{
    SignalingRegistration* reg = rcc->GetRegistration();
    Signaling* s = GetSignaling();
    // The user must be named by a handle of this session; a missing or foreign one ends in the "No
    // user available" error below.
    bool present = false;
    uint32 userId = msg->get_unsigned(base, "user", &present);
    SignalingRccUser* user = present ? static_cast<SignalingRccUser*>(FindHandle(userId, RCC_HANDLE_USER)) : nullptr;
    const char* e164 = msg->get_string(base, "e164");
    const char* h323 = msg->get_string(base, "h323");
    const char* dn = msg->get_string(base, "dn");
    bool complete = msg->get_bool(base, "complete");
    Log("%x:SignalingRccSession::UserCall() reg: %x sig: %x user: %x e164: %s h323: %s", Id(),
        (unsigned)(uintptr_t)reg, (unsigned)(uintptr_t)s, (unsigned)(uintptr_t)user, Text(e164), Text(h323));
    SignalingMessage m("UserCallResult");
    m.String(m.Base(), "src", src);
    m.String(m.Base(), "api", SIGNALING_RCC_API);
    if (!reg) {
        m.String(m.Base(), "error", "No registration available");
        Send(&m);
        return;
    }
    if (!user) {
        m.String(m.Base(), "error", "No user available");
        Send(&m);
        return;
    }
    // A call that was refused and only plays its release tone is over for
    // the person: a new dial ends it (tone and all) and goes ahead.
    std::vector<SignalingCall*> refused;
    // Collected first and deleted afterwards, so that the map is not walked while its calls are
    // being deleted. An idle call whose T0 still runs is one that only plays its tone.
    for (auto& kv : reg->calls)
        if (kv.second->state == CS_IDLE && kv.second->TimerRunning(SignalingCall::T0)) refused.push_back(kv.second);
    for (SignalingCall* call : refused) {
        call->AbortTone();
        call->Delete();
    }
    if (SignalingCall* first = reg->DialBeingSetUp()) {
        // Neither the app nor the person is left with a dial that came to
        // nothing: both learn why.
        const char* wanted = dn && *dn ? dn : e164 && *e164 ? e164 : h323 && *h323 ? h323 : "?";
        debug->printf("ordalis: the call to %s was not made: the call to %s is still being set up", wanted,
                      first->PartySaid());
        const std::string why = std::string("The call to ") + first->PartySaid() + " is still being set up";
        m.String(m.Base(), "error", why.c_str());
        Send(&m);
        return;
    }
    // Checked before the call is made, so that the handle created below is sure to find a free id.
    // The count is that of the root and covers users and calls together.
    if (handles && (uint32)handles->count >= RCC_HANDLE_MAX) {
        m.String(m.Base(), "error", "No handle available");
        Send(&m);
        return;
    }
    // Read before the new call is created on the registration, as it would otherwise count itself.
    bool first = reg->calls.empty();
    SignalingCall* call = new SignalingCall(reg, 0, 0, e164, h323, dn, complete);
    call->videoAllowed = msg->get_bool(base, "video");
    // Ties the call to a handle of this session and to the user; from here the app can name it in
    // later requests.
    SignalingRccCall* rccCall = new SignalingRccCall(this, user, call);
    if (first) {
        const char* device = msg->get_string(base, "device");
        debug->printf("%x:SignalingRccSession::UserCall() audioDeviceId=%s", Id(), Text(device));
        if (device) s->SetOwned(&s->changedAudioDeviceId, device);
    }
    // Taken before StartCall(), which may end the call and its handle; the reply needs only the
    // number.
    uint16 callHandle = rccCall->id;
    if (IAudioIo* audio = rcc->GetAudioIo()) call->StartCall(audio, rcc->GetVideoIo(), nullptr, user);
    m.Unsigned(m.Base(), "call", callHandle);
    Send(&m);
    // A name is looked up only for a dialled number without a display name. "12345" is too short
    // with its 5 characters, "123456" is looked up.
    if (e164 && !dn && strlen(e164) >= RCC_LOOKUP_MIN && s->user) {
        const NumberPlan& np = reg->numberPlan;
        s->user->LookUp(e164, e164, np.prefixIntl, np.prefixNtl, np.prefixSubs, np.country, np.area, np.subscriber);
    }
}

namespace {

// A display name given by the app.
void CallDisplayName(SignalingCall* call, const char* dn)
{
    call->Log("%x/%i:SignalingCall::DisplayName() dn=%s", call->Ptr(), call->id, Text(dn));
    // No name, or the one the party already has, changes nothing and is not reported again.
    if (!dn || (call->party.Dn() && !strcmp(call->party.Dn(), dn))) return;
    call->party.SetDn(dn);
    call->ReportNames();
}

}  // namespace

// Handles the requests that act on an existing call. The result confirms that the request arrived,
// not that it worked: it is sent even when the handle names no call.
void SignalingRccSession::CallRequest(json_io* msg, uint16 base, const char* mt, const char* src)
{
    static const char* const known[] = { "UserClear",    "UserConnect",  "UserRc",       "UserInfo",
                                         "UserDTMF",     "UserUUI",      "UserTransfer", "UserRedirect",
                                         "UserReroute",  "UserHold",     "UserRetrieve", "UserPark",
                                         "DisplayName" };
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || !strcmp(k, mt);
    // An unknown type is dropped here, before Reply() could answer it with a made-up result type.
    if (!isKnown) return;
    Signaling* s = GetSignaling();
    SignalingRccCall* rccCall = FindCall(msg, base, "call");
    SignalingCall* call = rccCall ? rccCall->Call() : nullptr;
    // Reply first: the action may end the call and its handle.
    Reply(mt, src);
    const char* e164 = msg->get_string(base, "e164");
    const char* h323 = msg->get_string(base, "h323");
    if (!strcmp(mt, "UserTransfer")) {
        SignalingRccCall* a = FindCall(msg, base, "a");
        SignalingRccCall* b = FindCall(msg, base, "b");
        // A transfer names its calls in "a" and "b" and not in "call", so it is handled before the
        // check for call. Both must be live and different; one call given twice is ignored.
        if (a && b && a->Call() && b->Call() && a->Call() != b->Call()) s->Transfer(a->Call(), b->Call());
        return;
    }
    if (!call) return;
    if (!strcmp(mt, "UserClear")) {
        int cause = msg->get_int(base, "cause");
        // A call may have a second one attached that is reconnecting. It is cleared first, with
        // its own cause and with its flag set beforehand, so the flag already holds while
        // ClearCall() runs.
        if (SignalingCall* reconnecting = call->reconnectingCall) {
            reconnecting->suppressMonitors = true;
            reconnecting->ClearCall(RCC_CLEAR_RECONNECTING_CAUSE);
        }
        call->ClearCall(cause);
    }
    else if (!strcmp(mt, "UserConnect")) {
        if (!rcc->GetRegistration()) return;
        call->videoAllowed = msg->get_bool(base, "video");
        const char* device = msg->get_string(base, "device");
        if (device) {
            debug->printf("%x:SignalingRccSession::UserConnect() audioDeviceId=%s", Id(), device);
            // Also decides where sounds are heard: PlayStoredSound() prefers this device to the
            // configured one.
            s->SetOwned(&s->changedAudioDeviceId, device);
        }
        if (IAudioIo* audio = rcc->GetAudioIo()) call->ConnectCall(audio, rcc->GetVideoIo());
    }
    else if (!strcmp(mt, "UserRc")) {
        bool present = false;
        const char* name = msg->get_string(base, "rc", &present);
        // "rc" may be a name or a number. A text goes through the table, so
        // "FTY_REMOTE_CONTROL_REC_ON" gives 8, and an unlisted one 0; without a text the value is
        // read as a number.
        int code = name ? SignalingRccRcCode(name) : (int)msg->get_unsigned(base, "rc");
        debug->printf("%x:SignalingRccSession::UserRc() rc=%s code=%d", Id(), Text(name), code);
        call->Rc(code);
    }
    else if (!strcmp(mt, "UserInfo")) {
        if (e164 || h323) call->SendDigits(e164, h323);
    }
    else if (!strcmp(mt, "UserDTMF")) {
        if (const char* dtmf = msg->get_string(base, "dtmf")) call->SendDTMF(dtmf, true);
    }
    else if (!strcmp(mt, "UserUUI")) {
        call->SendUserInfo((int)msg->get_unsigned(base, "pd"), msg->get_string(base, "uui"));
    }
    else if (!strcmp(mt, "UserRedirect")) {
        if (e164 || h323) call->SendTransfer(e164, h323);
    }
    else if (!strcmp(mt, "UserReroute")) {
        if (e164 || h323) call->SendReroute(e164, h323);
    }
    else if (!strcmp(mt, "UserHold")) {
        call->Hold();
    }
    else if (!strcmp(mt, "UserRetrieve")) {
        call->Retrieve();
    }
    else if (!strcmp(mt, "UserPark")) {
        // The place to park at is optional: without "parked_to" both num and sip are null.
        uint16 to = msg->get_object(base, "parked_to");
        const char* num = to == JSON_ID_NONE ? nullptr : msg->get_string(to, "num");
        const char* sip = to == JSON_ID_NONE ? nullptr : msg->get_string(to, "sip");
        call->SendPark(num, sip);
    }
    else if (!strcmp(mt, "DisplayName")) {
        CallDisplayName(call, msg->get_string(base, "dn"));
    }
}

// ---------------------------------------------------------------- diversions

void SignalingRccSession::Diversion(json_io* msg, uint16 base, const char* mt)
{
    SignalingRegistration* reg = rcc->GetRegistration();
    bool interrogate = !strcmp(mt, "DiversionInterrogate");
    if (!reg) {
        // The app gets no result for a diversion request, so without a registration the log is the
        // only trace.
        if (interrogate) Log("%x:SignalingRccSession::DiversionInterrogate no registration available", Id());
        else Log("%x:SignalingRccSession::DiversionActivateDeactivate no registration available", Id());
        return;
    }
    // Diversions travel in a setup of their own on a reserved call id, which PbxSignal() refuses
    // for conference legs so the two cannot mix.
    SignalingMessage m(RCC_DIVERSION_CALL, "setup");
    m.Int(m.Sig(), "channel", 0);
    uint16 fty = m.Array(m.Sig(), "fty");
    const char* procedure = msg->get_string(base, "procedure");
    if (interrogate) {
        for (const char* p : diversionProcedures) {
            // Without a procedure all three are asked for in one message; with "CFB" only that one
            // is.
            if (procedure && strcmp(procedure, p)) continue;
            uint16 o = m.Object(fty, nullptr);
            m.String(o, "type", "diversion_interrogate");
            m.String(o, "procedure", p);
        }
    }
    else {
        uint16 o = m.Object(fty, nullptr);
        m.String(o, "type", !strcmp(mt, "DiversionActivate") ? "diversion_activate" : "diversion_deactivate");
        m.String(o, "procedure", procedure);
        uint16 to = m.Object(o, "diverted_to");
        m.String(to, "num", msg->get_string(base, "num"));
        m.String(to, "sip", msg->get_string(base, "sip"));
    }
    // Recorded before the setup is sent, so the registration knows the connection when an answer
    // comes. It must be cleared when the connection closes, as JsonApiConnectionClosed() and the
    // destructor do.
    reg->rccSession = connection;
    reg->Send(&m, RCC_DIVERSION_CALL);
}

// ---------------------------------------------------------------- options

void SignalingRccSession::UserOptions(json_io* msg, uint16 base)
{
    // Without a registration no option is changed or stored.
    if (!rcc->GetRegistration()) return;
    Signaling* s = GetSignaling();
    s->startVideo = msg->get_bool(base, "startVideo");

    bool present = false;
    const char* cw = msg->get_string(base, "callWaiting", &present);
    bool cwBool = false;
    // "callWaiting" may be a text or a boolean. A value that is present but not a text is looked
    // at in its raw form, and counts only if it is true or false, so a number is ignored.
    bool cwIsBool = !cw && present && (msg->get_value(base, false, "callWaiting") != nullptr);
    if (cwIsBool) {
        const char* v = msg->get_value(base, false, "callWaiting");
        cwIsBool = Is(v, "true") || Is(v, "false");
        cwBool = Is(v, "true");
    }
    if (cw) {
        // "off" is 0, "on" is 1 and "silent" is 2. Any other text gives -1 and leaves both the
        // setting and the stored value as they were.
        int value = Is(cw, "off") ? 0 : Is(cw, "on") ? 1 : Is(cw, "silent") ? 2 : -1;
        if (value >= 0) {
            s->callWaiting = (uint32)value;
            local_storage_set("callWaiting", cw);
        }
    }
    else if (cwIsBool) {
        s->callWaiting = cwBool ? 1 : 0;
        // A boolean is stored in the text form, true as "on", so local storage holds one notation
        // only.
        local_storage_set("callWaiting", cwBool ? "on" : "off");
    }

    // This and the next two settings are overwritten and stored by each UserOptions message,
    // unlike callWaiting and autoHangup, which keep their value when none that is known is given.
    s->onhookTransfer = msg->get_bool(base, "onhookTransfer");
    local_storage_set("onhookTransfer", s->onhookTransfer ? "true" : "false");
    s->dndRejectCall = Is(msg->get_string(base, "dndReaction"), "reject");
    local_storage_set("dndRejectCall", s->dndRejectCall ? "true" : "false");
    s->clir = msg->get_bool(base, "clir");
    local_storage_set("clir", s->clir ? "true" : "false");

    const char* ah = msg->get_string(base, "autoHangup");
    // 0 means that no known text was given. It is never stored, so the earlier setting stays;
    // "allCalls", for example, gives 2.
    int hangup = Is(ah, "off") ? 1 : Is(ah, "allCalls") ? 2 : Is(ah, "connectedCalls") ? 3 : 0;
    if (hangup) {
        s->autoHangup = (uint32)hangup;
        local_storage_set("autoHangup", ah);
    }

    s->SetRecordingParameters(msg->get_string(base, "recordingUrl"), false, false,
                              msg->get_bool(base, "isRecordingByDefaultOn"), false,
                              msg->get_bool(base, "recordExternalOnly"), false);
}

// ---------------------------------------------------------------- raw signaling

void SignalingRccSession::PbxSignal(json_io* msg, uint16 base)
{
    SignalingRegistration* reg = rcc->GetRegistration();
    bool present = false;
    int id = msg->get_int(base, "call", &present);
    // "call" is tried as a handle first, and only when positive, since handles run from 1. What is
    // not one of this session's calls is taken as a raw call id.
    SignalingRccCall* rccCall = present && id > 0 ? static_cast<SignalingRccCall*>(FindHandle((uint32)id, RCC_HANDLE_CALL)) : nullptr;
    // The PBX knows the call's own id and not the handle: if handle 3 stands for the call with id
    // 17, the message goes out with 17.
    if (rccCall && rccCall->Call()) id = rccCall->Call()->id;
    Log("%x:SignalingRccSession::PbxSignal() call=%d rccCall=%p(%d)", Id(), id, (void*)rccCall,
        rccCall ? (int)rccCall->id : 0);
    uint16 sig = msg->get_object(base, "sig");
    if (sig == JSON_ID_NONE) return;
    const char* type = msg->get_string(sig, "type");
    // Raw call ids reach only the session's own video conference legs, or
    // open one: a setup for a conference of one of the registration's calls
    // on an id no call uses and that is not reserved.
    SignalingRccVideoConfCall* leg = nullptr;
    // Searched with the translated id, as legs are kept under the id used towards the PBX.
    for (SignalingRccVideoConfCall* l = videoConfCalls.front(); l && !leg; l = l->goNext())
        if (l->call == id) leg = l;
    const char* confId = msg->get_string(sig, "confId");
    bool newLeg = false;
    if (!rccCall && !leg) {
        newLeg = Is(type, "setup") && reg && confId && reg->FindCallByConfId(confId) && id != 0 && id != 1 &&
                 id != RCC_DIVERSION_CALL;
        // An id not free (a call's, one set aside for its carry-over,
        // another phone's leg, or one released here whose old call the PBX
        // may still send for) would mix the leg with that call: the phone
        // hears the leg refused, as the PBX would refuse it, and nothing of
        // it reaches the PBX.
        if (newLeg && IdTaken(reg, id)) {
            Log("%x:SignalingRccSession::PbxSignal() call=%d not free, the leg refused", Id(), id);
            SignalingMessage refused(id, "rel");
            uint16 cau = refused.Object(refused.Sig(), "cau");
            refused.Int(cau, "num", CAUSE_NOT_AVAILABLE);
            for (SignalingRccUser* u = users.front(); u; u = u->istd::listElement<SignalingRccUser>::goNext())
                u->CallMessage("rel", refused.Json(), refused.Base());
            return;
        }
        if (!newLeg) {
            Log("%x:SignalingRccSession::PbxSignal() call=%d not this session's, dropped", Id(), id);
            return;
        }
    }
    // Measured before the message is built, so an oversized sig never reaches the registration. A
    // length of 0 means that it could not be copied.
    size_t length = ObjectLength(msg, sig);
    if (length == 0 || length > RCC_SIG_MAX) {
        Log("%x:SignalingRccSession::PbxSignal() sig of %zu bytes refused", Id(), length);
        return;
    }
    SignalingMessage m("Signaling");
    m.Int(m.Base(), "call", id);
    // A copy that failed halfway is dropped and not sent in part.
    if (!SignalingRccCopyJson(&m, m.Base(), "sig", msg, sig)) return;
    if (Is(type, "setup")) {
        if (!reg) return;
        if (newLeg) {
            // Listed before the setup is sent, so that a release from the PBX already finds the
            // leg. A setup on a known call or leg is passed on without adding another.
            videoConfCalls.push_back(new SignalingRccVideoConfCall(confId, id));
            debug->printf("%x:SignalingRccSession::PbxSignal() add video conference call=%d", Id(), id);
        }
        reg->Send(&m, (unsigned)id);
        return;
    }
    if (Is(type, "rel") && leg) {
        debug->printf("%x:SignalingRccSession::PbxSignal() remove video conference call=%d", Id(), id);
        // The app ends the leg itself; taken off the list, it is not released a second time when
        // the session ends. The release still goes out below.
        delete leg;
    }
    // Released here, the id is kept from new calls like any call's.
    if (reg && reg->Send(&m, (unsigned)id) && Is(type, "rel")) reg->ReleasedHere(id);
}

// Tells whether an id is in use by a call, held back, or used by another monitor. The session's
// own legs are not looked at, as PbxSignal() has already searched them.
bool SignalingRccSession::IdTaken(SignalingRegistration* reg, int call) const
{
    if (reg->FindCall(call) || reg->HeldBack(call)) return true;
    // Calls outside the registration's list can still own their id; those already being deleted no
    // longer count.
    for (SignalingCall* c : reg->OutOfTheList())
        if (!c->deleting && c->id == call) return true;
    for (SignalingRegistrationMonitor* m = GetSignaling()->registrationMonitors.front(); m; m = m->goNext())
        if (m != this && m->UsesCallId(call)) return true;
    return false;
}

void SignalingRccSession::CallMessage(const char* type, json_io* msg, uint16 node)
{
    // The PBX released a leg of this session's phone: the id is the PBX's
    // again, and it may offer a call on it; a release the phone or the
    // session's end still sends on it would end that call.
    if (!Is(type, "rel")) return;
    int id = msg->get_int(node, "call");
    for (SignalingRccVideoConfCall* l = videoConfCalls.front(); l; l = l->goNext())
        if (l->call == id) {
            Log("%x:SignalingRccSession::CallMessage() video conference call=%d released by the PBX", Id(), id);
            // The walk must end here, since l is gone and its next pointer with it. Nothing is
            // sent, as the PBX has already ended the leg.
            delete l;
            return;
        }
}

// The other side of IdTaken(): other sessions ask this before they open a leg, so two phones do
// not use one id.
bool SignalingRccSession::UsesCallId(int call) const
{
    for (SignalingRccVideoConfCall* l = videoConfCalls.front(); l; l = l->goNext())
        if (l->call == call) return true;
    return false;
}

// ---------------------------------------------------------------- sound

void SignalingRccSession::PlayStoredSound()
{
    Signaling* s = GetSignaling();
    IRingerIo* ringer = rcc->GetRingerIo();
    if (!ringer) return;
    std::string address = std::string("file://") + soundPath;
    // The device chosen by the app for calls comes before the configured one.
    ringer->PlayTone(s->changedAudioDeviceId ? s->changedAudioDeviceId : s->audioDeviceId, 0, address.c_str());
}

void SignalingRccSession::PlaySound(json_io* msg, uint16 base)
{
    const char* url = msg->get_string(base, "url");
    Log("%x:SignalingRccSession::PlaySound() url=%s", Id(), Text(url));
    // The url matters only when the sound is not stored yet; Sound() plays a stored file whatever
    // the url is.
    Sound(url);
}

void SignalingRccSession::Sound(const char* url)
{
    if (!rcc->GetRegistration()) return;
    Signaling* s = GetSignaling();
    // Without a sound directory there is nowhere to keep the file.
    if (!s->soundPath || !*s->soundPath) return;
    // snprintf returns the length the full path needs, so a result as large as the buffer or
    // larger means it was cut. The path is then emptied, so that no wrong file is looked up or
    // written.
    int n = snprintf(soundPath, sizeof(soundPath), "%s%s", s->soundPath, RCC_SOUND_FILE);
    if (n < 0 || (size_t)n >= sizeof(soundPath)) {
        soundPath[0] = 0;
        return;
    }
    if (FileSystem::FileExists(soundPath)) {
        PlayStoredSound();
        return;
    }
    // This session is already loading the sound and plays it at the end; asking again adds
    // nothing.
    if (download) return;
    // One download of the sound at a time in an instance: a second would
    // write the same file under the first. The running one plays the sound
    // on the same device once it is whole, or hands this url on if it fails.
    if (!s->downloads.empty()) {
        Log("%x:SignalingRccSession::PlaySound() the sound is being downloaded already", Id());
        // There is one place for a waiting session, so a later asker replaces an earlier one. The
        // url is kept in the session, as the message it came from will be gone by then.
        s->rccSoundAsker = this;
        waitingUrl = url ? url : "";
        return;
    }
    // Only the two web schemes in lower case are accepted. An empty waitingUrl, kept for a request
    // without a url, is turned away here as well.
    if (!url || (strncmp(url, "http://", 7) && strncmp(url, "https://", 8))) {
        Log("%x:SignalingRccSession::PlaySound() no http(s) url to load the sound from", Id());
        return;
    }
    // The session owns the download and deletes it in SignalingRccSessionHttpClientClosed().
    download = new SignalingRccSessionHttpClient(s, this, url);
}

// Ends a download: plays the sound, or lets a waiting session try with its own url. The session
// itself may be deleted here.
void SignalingRccSession::SignalingRccSessionHttpClientClosed(SignalingRccSessionHttpClient* d)
{
    // Read before the client is deleted two steps below.
    bool success = d->Success();
    Log("%x:SignalingRccSession::SignalingRccSessionHttpClientClosed() stopping:%d Success:%d", Id(), closing,
        success);
    delete d;
    // Must be null before the session is deleted, as the destructor asserts it, and before it can
    // start another download.
    download = nullptr;
    Signaling* s = GetSignaling();
    SignalingRccSession* asker = s->rccSoundAsker;
    // Cleared before asker->Sound() runs, because that call may enter a new waiting session, which
    // a later reset would lose.
    s->rccSoundAsker = nullptr;
    // A session whose own connection has closed still plays the sound if another one waits for it;
    // with no one waiting it stays silent.
    if (success && rcc->GetRegistration() && (!closing || asker)) PlayStoredSound();
    // A stop ends every download: none is started then.
    else if (!success && asker && !s->stopping) asker->Sound(asker->waitingUrl.c_str());
    // The deletion that JsonApiConnectionClosed() put off. It must be the last step, as no member
    // may be used after it.
    if (closing) delete this;
}
