#include "signaling/registration.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/tones.h"
#include "runtime/identifiers.h"
#include "signaling/call.h"
#include "signaling/call_messages.h"
#include "signaling/signaling.h"
#include "signaling/signaling_timer.h"

namespace {

// How much of a refusal the person is told: the PBX's reason is a word or
// a short phrase.
constexpr size_t REFUSAL_TEXT_MAX = 200;

const char* Text(const char* s)
{
    return s ? s : "-";
}

bool Is(const char* a, const char* b)
{
    return a && b && !strcmp(a, b);
}

char* Dup(const char* s)
{
    return s ? strdup(s) : nullptr;
}

void Replace(char** field, const char* value)
{
    char* copy = Dup(value);
    free(*field);
    *field = copy;
}

// The call id whose StateChanged runs; shared by every registration.
int stateChangedGuard = 0;

}  // namespace

SignalingRegistration::SignalingRegistration(Signaling* signaling, const char* phys)
    : SignalingClientMonitor(signaling, "registration"),
      activeCall(nullptr),
      reconnectedCall(nullptr),
      reconnectingCall(nullptr),
      presenceSubscribed(false),
      dnd(false),
      hw(nullptr),
      phys(Dup(phys)),
      timeout(0),
      retryDelay(SIGNALING_RETRY_FIRST_MS),
      retryTimer(signaling->iomux, this),
      clientUp(false),
      registered(false),
      lastError(nullptr)
{
    // The monitor base put this object into the client-monitor list; it
    // joins only once it has an hw id.
    if (getList()) getList()->remove(this);
    Log("%x:SignalingRegistration() signaling:%x phys:%s", Id(), (unsigned)(uintptr_t)signaling, Text(phys));
    signaling->registration = this;
}

SignalingRegistration::~SignalingRegistration()
{
    Log("%x:~SignalingRegistration()", Id());
    SignalingTimerCancel(signaling, &retryTimer);
    // Calls still here go with the registration, without messages.
    while (!calls.empty()) {
        SignalingCall* call = calls.begin()->second;
        calls.erase(calls.begin());
        call->callNotInBtree = true;
        call->Delete();
    }
    for (SignalingCall* c : OutOfTheList())
        c->Delete();
    free(hw);
    free(phys);
    free(lastError);
    if (signaling->registration == this) signaling->registration = nullptr;
}

void SignalingRegistration::Log(const char* fmt, ...)
{
    if (!(signaling->logFlags & LOG_SIGNALING)) return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    signaling->Log(LOG_SIGNALING, "%s", text);
}

// ---------------------------------------------------------------- registering

void SignalingRegistration::Update(const char* newHw, const char* newPhys, uint32 newTimeout)
{
    Log("%x:SignalingRegistration::Update reg=%x (hw=%s) this->hw=%s timeout=%d phys=%s this->phys=%s", Id(), Id(),
        Text(newHw), Text(hw), (int)newTimeout, Text(newPhys), Text(phys));
    if (!newHw || !*newHw) {
        delete this;
        return;
    }
    if (newTimeout) retryDelay = newTimeout;
    std::string composed;
    const char* domain = signaling->client ? signaling->client->GetDomain() : nullptr;
    if (domain && *domain && newPhys && *newPhys) {
        composed = strstr(newPhys, domain) ? std::string(newPhys) : std::string(domain) + "@" + newPhys;
        newPhys = composed.c_str();
    }
    if (!hw) {
        hw = Dup(newHw);
        Replace(&phys, newPhys);
        timeout = retryDelay;
        signaling->clientMonitors.push_back(this);
        if (signaling->client && signaling->client->HasWebsocket() && signaling->client->IsConnected()) ClientState(true);
        return;
    }
    if (!strcmp(newHw, hw)) {
        Replace(&phys, newPhys);
        if (registered) signaling->SaveRegistration(hw, phys, newTimeout);
        return;
    }
    UnRegister();
    SignalingRegistration* next = new SignalingRegistration(signaling, phys);
    next->Update(newHw, newPhys, retryDelay);
    // Same link: what the PBX sent for calls released here can still come.
    next->releasedHere = releasedHere;
    for (auto& kv : calls) {
        Log("%x:SignalingRegistration::Update call:%x", Id(), (unsigned)(uintptr_t)kv.second);
        kv.second->registration = next;
        next->calls[kv.first] = kv.second;
    }
    calls.clear();
    next->activeCall = activeCall;
    activeCall = nullptr;
    signaling->registration = next;
    delete this;
}

void SignalingRegistration::ClientState(bool up)
{
    Log("%x:SignalingRegistration::ClientState(%u) registered:%u", Id(), up, registered);
    retryDelay = SIGNALING_RETRY_FIRST_MS;
    SignalingTimerCancel(signaling, &retryTimer);
    registered = false;
    releasedHere.clear();
    // Nothing of the old link comes any more: an old call set aside only
    // for its id being held back takes the id back, a call like any other
    // for what the new link brings.
    if (SignalingCall* rd = reconnectedCall;
        rd && !rd->deleting && !rd->reconnectingCall && rd->callNotInBtree && !FindCall(rd->id)) {
        reconnectedCall = nullptr;
        calls[rd->id] = rd;
        rd->callNotInBtree = false;
    }
    if (up) {
        clientUp = true;
        Register();
        Replace(&lastError, nullptr);
    }
    else {
        signaling->QueueUpdate(1, "RegistrationDown");
        clientUp = false;
        signaling->RegistrationState(false);
    }
    clientUp = up;
}

void SignalingRegistration::Register()
{
    SignalingMessage m("Register");
    uint16 base = m.Base();
    m.String(base, "src", "registration");
    m.String(base, "hw", hw);
    if (phys) m.String(base, "gk", phys);
    char version[128];
    snprintf(version, sizeof(version), "%s %s [%s]", SIGNALING_VERSION_TEXT, SIGNALING_SERVICE_RELEASE,
             SIGNALING_BUILD);
    m.String(base, "versionId", version);
    m.String(base, "productId", SIGNALING_PRODUCT);
    m.String(base, "flags", "RECONNECT");
    Send(&m);
}

void SignalingRegistration::UnRegister()
{
    Log("%x:SignalingRegistration::UnRegister()", Id());
    if (!registered) return;
    SignalingMessage m("UnRegister");
    m.String(m.Base(), "src", "registration");
    Send(&m);
}

bool SignalingRegistration::Send(SignalingMessage* m, unsigned call)
{
    unsigned length = 0;
    if (m->Send(this, &length)) return true;
    Log("%x/%u:SignalingRegistration::Send message of %u bytes over the bound of %u, not sent", Id(), call, length,
        SIGNALING_MESSAGE_MAX);
    return false;
}

void SignalingRegistration::SendRelease(int call, int cause)
{
    SignalingMessage m(call, "rel");
    if (cause) {
        uint16 cau = m.Object(m.Sig(), "cau");
        m.Int(cau, "num", cause);
    }
    if (Send(&m, (unsigned)call)) ReleasedHere(call);
}

void SignalingRegistration::TimerOnTimeout(ITimer*)
{
    Register();
    if (retryDelay < SIGNALING_RECONNECT_LIMIT_MS) retryDelay *= 2;
}

// ---------------------------------------------------------------- ids

int32 SignalingRegistration::NewReconnectId()
{
    for (;;) {
        int32 v = random_number() & 0x7fffffff;
        if (v && !reconnectIds.count(v)) {
            reconnectIds.insert(v);
            return v;
        }
    }
}

void SignalingRegistration::ReleaseReconnectId(int32 id)
{
    reconnectIds.erase(id);
}

int SignalingRegistration::FreeCallId() const
{
    int id = 4;
    auto monitorsUse = [this](int id) {
        for (SignalingRegistrationMonitor* m = signaling->registrationMonitors.front(); m; m = m->goNext())
            if (m->UsesCallId(id)) return true;
        return false;
    };
    while (calls.count(id) || HeldBack(id) || monitorsUse(id))
        id++;
    return id;
}

void SignalingRegistration::ReleasedHere(int id)
{
    // Ids below 4 are the registration's own procedures, never a new call's;
    // a "rel" that goes nowhere leaves nothing on its way.
    if (id < 4 || !clientUp) return;
    // Released once more: its newest release counts, so it is the last to
    // fall out of the ids kept.
    releasedHere.erase(std::remove(releasedHere.begin(), releasedHere.end(), id), releasedHere.end());
    if (releasedHere.size() >= SIGNALING_RELEASED_IDS_KEPT) releasedHere.pop_front();
    releasedHere.push_back(id);
}

bool SignalingRegistration::HeldBack(int id) const
{
    return std::find(releasedHere.begin(), releasedHere.end(), id) != releasedHere.end();
}

SignalingCall* SignalingRegistration::FindCall(int id) const
{
    auto it = calls.find(id);
    return it == calls.end() ? nullptr : it->second;
}

SignalingCall* SignalingRegistration::DialBeingSetUp() const
{
    for (auto& kv : calls) {
        uint16 st = kv.second->state;
        // The new call of a call being carried over is no dial of the
        // person's: the call it carries is talking or held. A refused call
        // that only plays its tone is over for the person.
        if (kv.second->hidden || (st & CS_INCOMING) ||
            (st == CS_IDLE && kv.second->TimerRunning(SignalingCall::T0)))
            continue;
        if ((st & 0xf) < CS_CONNECTED) return kv.second;
    }
    return nullptr;
}

SignalingCall* SignalingRegistration::FindCallByConfId(const char* confId) const
{
    if (!confId) return nullptr;
    for (auto& kv : calls)
        if (!strcmp(kv.second->confIdText, confId)) return kv.second;
    return nullptr;
}

unsigned SignalingRegistration::PrefixLength(const char* number) const
{
    if (!number) return 0;
    const char* p = numberPlan.prefixSubs;
    size_t lp = p ? strlen(p) : 0;
    if (lp && !strncmp(number, p, lp)) {
        const char* comma = strchr(number, ',');
        size_t len = comma ? (size_t)(comma - number) : strlen(number);
        if (len >= lp + 7) return (unsigned)lp;
    }
    const char* ntl = numberPlan.prefixNtl;
    const char* intl = numberPlan.prefixIntl;
    if ((ntl && *ntl && !strncmp(number, ntl, strlen(ntl))) || (intl && *intl && !strncmp(number, intl, strlen(intl))))
        return (unsigned)lp;
    return 0;
}

// ---------------------------------------------------------------- messages

void SignalingRegistration::ClientMessage(json_io* msg, uint16 base, const char* mt, const char*)
{
    Log("%x:SignalingRegistration::ClientMessage(mt: %s) phys=%s", Id(), Text(mt), Text(phys));
    if (Is(mt, "RegisterResult")) RegisterResult(msg, base);
    else if (Is(mt, "RegisterSync")) {
        std::vector<int> ids;
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) ids.push_back(it->first);
        for (int id : ids)
            if (SignalingCall* c = FindCall(id)) {
                c->ignoreAddVideo = true;
                c->ReconnectCall(true);
            }
    }
    else if (Is(mt, "Unregister")) signaling->RegisterToAltPbx();
    else if (Is(mt, "VelmoraData")) signaling->VelmoraData(msg, base);
    else if (Is(mt, "Signaling")) SignalingMessageIn(msg, base);
    else if (Is(mt, "CheckCallResult")) {
        if (!msg->get_bool(base, "ok") && signaling->user)
            signaling->user->ReportCallEnded(msg->get_string(base, "confID"), 4, false, nullptr);
    }
}

bool SignalingRegistration::DecryptRecording(const char* hex, const char* seed, char** out)
{
    size_t n = strlen(hex);
    bool ok = n % 2 == 0;
    for (size_t i = 0; ok && i < n; i++)
        ok = (hex[i] >= '0' && hex[i] <= '9') || (hex[i] >= 'a' && hex[i] <= 'f') || (hex[i] >= 'A' && hex[i] <= 'F');
    IAppWebsocketClient* ws = signaling->client ? signaling->client->GetWebsocket() : nullptr;
    if (!ok || !ws) {
        SignalingServiceConfig::SetText(out, nullptr);
        return false;
    }
    std::vector<char> plain(n / 2 + 1);
    if (!ws->Decrypt(seed, hex, plain.data(), plain.size())) {
        SignalingServiceConfig::SetText(out, nullptr);
        return false;
    }
    if (*out) memset(*out, 0, strlen(*out));
    SignalingServiceConfig::SetText(out, plain.data());
    memset(plain.data(), 0, plain.size());
    return true;
}

void SignalingRegistration::RegisterResult(json_io* msg, uint16 base)
{
    const char* err = msg->get_string(base, "err");
    if (err) {
        SignalingTimerStart(signaling, &retryTimer, this, retryDelay);
        Replace(&lastError, err);
        const char* altGk = msg->get_string(base, "alt-gk");
        const char* altIp = msg->get_string(base, "alt-ip");
        const char* url = msg->get_string(base, "url");
        if (!strcmp(err, "standingby")) {
            if (altIp && url) {
                if (altGk) Replace(&phys, altGk);
                signaling->RegisterToRedirectUrl(url);
            }
            else signaling->RegisterToAltPbx();
        }
        else if (!strcmp(err, "wrong pbx")) {
            Replace(&phys, altGk);
            signaling->RegisterToRedirectUrl(url);
        }
        else {
            // The PBX's own reason is what the person can act on; it is
            // the PBX's text, so it is kept to one short printable line.
            std::string why = std::string("the PBX refused the registration of ") + (hw ? hw : "") + ": ";
            for (const char* p = err; *p && why.size() < REFUSAL_TEXT_MAX; p++)
                why += ((unsigned char)*p < 0x20 || *p == 0x7f) ? '?' : *p;
            signaling->RegistrationTrouble(why.c_str());
        }
        signaling->QueueUpdate(1, "RegistrationDown");
        signaling->RegistrationState(false);
        return;
    }
    signaling->SetOwnAddress(msg->get_string(base, "addr"));
    numberPlan.Read(msg, base);
    signaling->SaveRegistration(hw, phys, timeout);
    registered = true;
    Replace(&lastError, nullptr);
    SignalingServiceConfig* c = signaling->service->config;
    SignalingServiceConfig::SetText(&c->stun, msg->get_string(base, "stun"));
    SignalingServiceConfig::SetText(&c->turn, msg->get_string(base, "turn"));
    SignalingServiceConfig::SetText(&c->turnUsr, msg->get_string(base, "turnUsr"));
    if (c->turnPwd) memset(c->turnPwd, 0, strlen(c->turnPwd));
    SignalingServiceConfig::SetText(&c->turnPwd, msg->get_string(base, "turnPwd"));
    c->stunSlow = msg->get_bool(base, "stunSlow");
    const char* usrHex = msg->get_string(base, "recordingUsrEncrypted");
    const char* pwdHex = msg->get_string(base, "recordingPwdEncrypted");
    if (usrHex && pwdHex) {
        DecryptRecording(usrHex, msg->get_string(base, "recordingUsrSeed"), &c->recordingUsr);
        DecryptRecording(pwdHex, msg->get_string(base, "recordingPwdSeed"), &c->recordingPwd);
    }
    if (!presenceSubscribed) {
        presenceSubscribed = true;
        SubscribePresence();
    }
    signaling->QueueUpdate(1, "RegistrationUp");
    signaling->RegistrationState(true);
}

void SignalingRegistration::SubscribePresence()
{
    SignalingMessage m(1, "setup");
    uint16 fty = m.Array(m.Sig(), "fty");
    uint16 o = m.Object(fty, nullptr);
    m.String(o, "type", "presence_subscribe");
    m.Int(m.Sig(), "channel", 0);
    uint16 cd = m.Object(m.Sig(), "cd");
    m.String(cd, "sip", signaling->service->config->sip);
    Send(&m, 1);
}

void SignalingRegistration::CallMessageToMonitors(const char* type, json_io* msg, uint16 base)
{
    SignalingRegistrationMonitor* next = nullptr;
    for (SignalingRegistrationMonitor* m = signaling->registrationMonitors.front(); m; m = next) {
        next = m->goNext();
        m->CallMessage(type, msg, base);
    }
}

void SignalingRegistration::Presence(json_io* msg, uint16 sig, const char* type)
{
    if (Is(type, "rel")) {
        Log("%x:SignalingRegistration::Presence subscribe call was removed", Id());
        return;
    }
    if (!Is(type, "facility")) return;
    for (unsigned n = 0;; n++) {
        uint16 item = FindFacility(msg, sig, "presence_notify", n);
        if (item == 0xffff) return;
        const char* activity = msg->get_string(item, "activity");
        if (Is(activity, "on-the-phone")) {
            Log("%x:SignalingRegistration::ClientMessage presence_notify on-the-phone", Id());
            continue;
        }
        dnd = Is(activity, "dnd");
        Log(dnd ? "%x:SignalingRegistration::ClientMessage presence_notify dnd"
                : "%x:SignalingRegistration::ClientMessage presence_notify",
            Id());
        if (signaling->user) signaling->user->SetDnd(dnd);
        return;
    }
}

void SignalingRegistration::ControlCall(json_io* msg, uint16, int call, uint16 sig)
{
    Log("%x:SignalingRegistration::ControlCall reg=%x (hw=%s) this->hw=%s", Id(), Id(), Text(hw), Text(hw));
    for (unsigned n = 0; sig != JSON_ID_NONE; n++) {
        uint16 fty = msg->get_array(sig, "fty");
        if (fty == JSON_ID_NONE) break;
        uint8 kind;
        for (uint16 e = msg->get_next(fty, fty, &kind, nullptr, nullptr, nullptr); e != JSON_ID_NONE;
             e = msg->get_next(fty, e, &kind, nullptr, nullptr, nullptr))
            if (kind == JSON_TYPE_OBJECT) {
                const char* type = msg->get_string(e, "type");
                Log("%x:SignalingRegistration::ControlCall type=%s", Id(), Text(type));
                if (Is(type, "diverting_leg4") && rccSession) {
                    SignalingMessage changed("DiversionsChanged");
                    changed.String(changed.Base(), "api", "RCC");
                    changed.String(changed.Base(), "procedure", msg->get_string(e, "reason"));
                    SendToRccSession(&changed);
                }
            }
        break;
    }
    SendRelease(call, 0);
}

void SignalingRegistration::SendToRccSession(SignalingMessage* m)
{
    std::string text = m->Text();
    if (rccSession && !text.empty()) rccSession->JsonApiMessageSendText(text.c_str(), nullptr);
}

// The PBX's answer to the diversion procedure on call 3 goes to the remote
// call control session that started it; call 3 is released after it.
void SignalingRegistration::DiversionAnswer(json_io* msg, uint16 sig, const char* type)
{
    uint16 interrogate = FindFacility(msg, sig, "diversion_interrogate_result");
    uint16 deactivate = FindFacility(msg, sig, "diversion_deactivate_result");
    uint16 activate = FindFacility(msg, sig, "diversion_activate_result");
    if (rccSession && (interrogate != 0xffff || deactivate != 0xffff || activate != 0xffff)) {
        const char* mt = interrogate != 0xffff ? "DiversionInterrogateResult"
                         : deactivate != 0xffff ? "DiversionDeactivateResult"
                                                : "DiversionActivateResult";
        SignalingMessage reply(mt);
        reply.String(reply.Base(), "api", "RCC");
        if (interrogate != 0xffff) {
            for (unsigned n = 0;; n++) {
                uint16 result = FindFacility(msg, sig, "diversion_interrogate_result", n);
                if (result == 0xffff) break;
                uint16 list = msg->get_array(result, "list");
                const char* procedure = nullptr;
                const char* num = nullptr;
                const char* sip = nullptr;
                uint16 cursor = list;
                for (uint16 entry = list != JSON_ID_NONE ? msg->get_next_object(list, &cursor) : JSON_ID_NONE;
                     entry != JSON_ID_NONE; entry = msg->get_next_object(list, &cursor)) {
                    procedure = msg->get_string(entry, "procedure");
                    uint16 to = msg->get_object(entry, "diverted_to");
                    if (to == JSON_ID_NONE) continue;
                    if (const char* v = msg->get_string(to, "num")) num = v;
                    if (const char* v = msg->get_string(to, "sip")) sip = v;
                }
                if (procedure && (num || sip)) {
                    uint16 o = reply.Object(reply.Base(), procedure);
                    reply.String(o, "num", num);
                    reply.String(o, "sip", sip);
                }
            }
        }
        else if (activate != 0xffff && deactivate == 0xffff) {
            reply.String(reply.Base(), "procedure", msg->get_string(activate, "procedure"));
            int error = msg->get_int(activate, "error");
            if (error) reply.Int(reply.Base(), "error", error);
        }
        SendToRccSession(&reply);
    }
    if (!Is(type, "rel")) SendRelease(3, 0);
}

void SignalingRegistration::SignalingMessageIn(json_io* msg, uint16 base)
{
    if (signaling->user && signaling->user->IsServerConnected()) return;
    CallMessageHead h = ReadCallMessageHead(msg, base);
    if (!h.type) return;
    if (h.call == 1) {
        Presence(msg, h.sig, h.type);
    }
    if (h.call == 3) {
        DiversionAnswer(msg, h.sig, h.type);
        return;
    }
    // The PBX's own release is the last it sends for the id.
    if (Is(h.type, "rel"))
        releasedHere.erase(std::remove(releasedHere.begin(), releasedHere.end(), h.call), releasedHere.end());
    bool isSetup = Is(h.type, "setup");
    int channel = msg->get_int(h.sig, "channel");
    if (isSetup && channel == -1 && !ReconnectSetup(msg, h.sig, h.call)) return;
    SignalingCall* call = FindCall(h.call);
    if (call) {
        if (isSetup && channel == 0) {
            ControlCall(msg, base, h.call, h.sig);
            return;
        }
        if (Is(msg->get_string(h.sig, "channels_cmd"), "SELECT") && (call->mediaClosed || call->selectSent)) {
            Log("%x:SignalingRegistration::ClientMessage(mt: %s) ignore SELECT in CLOSE(%d) or connecting(%d) state",
                Id(), "Signaling", call->mediaClosed, call->selectSent);
            return;
        }
        call->Message(h.type, msg, base, h.sig);
        return;
    }
    if (!isSetup) {
        if (Is(h.type, "rel"))
            for (auto it = inboundVideoCalls.begin(); it != inboundVideoCalls.end(); ++it)
                if (it->id == h.call) {
                    inboundVideoCalls.erase(it);
                    break;
                }
        CallMessageToMonitors(h.type, msg, base);
        return;
    }
    if (h.call == 0) {
        Log("%x:SignalingRegistration::ClientMessage(mt: %s) setup without a call id ignored", Id(), "Signaling");
        return;
    }
    Offered(msg, base, h.call, h.sig);
}

// A reconnect setup ("channel" -1): true when it goes on as an offered or
// found call.
bool SignalingRegistration::ReconnectSetup(json_io* msg, uint16 sig, int call)
{
    // Released calls still playing their release tone end first; a call
    // being dialled (idle before its "setup") is left alone.
    for (bool again = true; again;) {
        again = false;
        for (auto& kv : calls) {
            SignalingCall* c = kv.second;
            if (c->state == CS_IDLE && c->TimerRunning(SignalingCall::T0) && !c->deleting) {
                c->AbortTone();
                c->Delete();
                again = true;
                break;
            }
        }
    }
    uint16 rs = FindFacility(msg, sig, "reconnect_setup");
    int32 rid = rs != 0xffff ? msg->get_int(rs, "id") : 0;
    const char* rhw = rs != 0xffff ? msg->get_string(rs, "hw") : nullptr;
    // Only a call that told the PBX its id ("reconnect_info") can be
    // reconnected, and only for our own hw.
    auto names = [&](SignalingCall* c) { return c && rid && c->reconnectId == rid && c->reconnectInfoSent && Is(rhw, hw); };
    SignalingCall* existing = FindCall(call);
    if (existing && rid) {
        Log("%x:SignalingRegistration::ClientMessage(mt: %s) setup with same callId(!) %i reconnect_setup:%d==%d "
            "originalCall=%p",
            Id(), "Signaling", call, (int)rid, (int)existing->reconnectId, (void*)existing);
        if (names(existing) && !reconnectedCall) {
            reconnectedCall = existing;
            existing->callNotInBtree = true;
            calls.erase(call);
            return true;
        }
        // Its own new call while another old call is out of the list, or
        // another call's on its id: the PBX started again and gives its ids
        // anew in the order the peers' new calls come. The old call makes
        // way and waits for its own, found by its reconnect id.
        if ((names(existing) || NamesACall(rid, rhw)) && MoveAside(existing)) return true;
        Log("%x:SignalingRegistration::ClientMessage(mt:%s) reconnect call for an unknown id, release (%d,%d) (%s,%s)",
            Id(), "Signaling", (int)rid, (int)existing->reconnectId, Text(rhw), Text(hw));
        SendRelease(call, CAUSE_UNKNOWN_RECONNECT);
        return false;
    }
    if (existing) {
        if ((existing->reconnectInitRecv || existing->reconnectSetupRecv) && !reconnectingCall) {
            reconnectingCall = existing;
            existing->callNotInBtree = true;
            calls.erase(call);
            // Nor does a call that asked for its carry-over after outliving
            // its registration end for its id given to a new call: the
            // PBX restarted and numbers its calls anew, and the peer's new
            // call for this one may still come within the bound.
            if (existing->reconnectAwaited || existing->carryOverAsked) {
                if (!existing->TimerRunning(SignalingCall::T9))
                    existing->StartTimer(SignalingCall::T9, CALL_RECONNECT_WAIT_LONG_MS);
                return true;
            }
            // The PBX never said that the peer sets up a new call: it gives
            // this id to a new call, so it no longer knows the old one (it
            // restarted). The old call ends without a message, which would
            // end the new one; the setup is an ordinary offered call.
            Log("%x:SignalingRegistration::ClientMessage(mt:%s) call id %i given to a new call, the old call ends",
                Id(), "Signaling", call);
            existing->ClearCall(0);
            return true;
        }
        // Another old call waits out of the list already: this one waits
        // beside it, as long.
        if ((existing->reconnectAwaited || existing->carryOverAsked) && MoveAside(existing)) {
            if (!existing->TimerRunning(SignalingCall::T9))
                existing->StartTimer(SignalingCall::T9, CALL_RECONNECT_WAIT_LONG_MS);
            return true;
        }
        Log("%x:SignalingRegistration::ClientMessage(mt:%s) call found but no reconnect call, release (%d,%d) (%s,%s)",
            Id(), "Signaling", 0, (int)existing->reconnectId, Text(rhw), Text(hw));
        SendRelease(call, CAUSE_BUSY);
        return false;
    }
    if (!rid) return true;
    if (NamesACall(rid, rhw)) return true;
    Log("%x:SignalingRegistration::ClientMessage(mt:%s) call not found recCallFound:%d (%d,%d) (%s,%s)", Id(),
        "Signaling", NamesACall(rid, hw), (int)rid, 0, Text(rhw), Text(hw));
    SendRelease(call, CAUSE_UNKNOWN_RECONNECT);
    return false;
}

bool SignalingRegistration::NamesACall(int32 rid, const char* rhw) const
{
    if (!rid || !Is(rhw, hw)) return false;
    auto named = [rid](const SignalingCall* c) { return c->reconnectId == rid && c->reconnectInfoSent; };
    for (auto& kv : calls)
        if (named(kv.second)) return true;
    // An old call out of the list (set aside for a new call on its id that
    // ended before it took over, or moved aside) waits for the peer's next.
    for (const SignalingCall* c : OutOfTheList())
        if (!c->deleting && named(c)) return true;
    return false;
}

bool SignalingRegistration::MoveAside(SignalingCall* call)
{
    // Only a call that outlived the link waits for a new call of the peer's
    // that the PBX gives another id; any other has its id at the PBX.
    bool outlived = call->reconnectAwaited || call->carryOverAsked || call->carryOverOwed;
    bool carriedOver = call->reconnectInfoSent || call->remoteCallId;
    if (call->deleting || !carriedOver || !outlived || FindCall(call->id) != call) return false;
    Log("%x:SignalingRegistration::MoveAside call %i (%p) waits out of the list for its new call", Id(), call->id,
        (void*)call);
    calls.erase(call->id);
    call->callNotInBtree = true;
    movedAside.push_back(call);
    return true;
}

std::vector<SignalingCall*> SignalingRegistration::OutOfTheList() const
{
    std::vector<SignalingCall*> out;
    for (SignalingCall* c : { reconnectedCall, reconnectingCall })
        if (c && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    for (SignalingCall* c : movedAside)
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    return out;
}

SignalingCall* SignalingRegistration::CallSetAside() const
{
    SignalingCall* c = reconnectingCall;
    if (!c || !c->OutOfTheList() || !(c->reconnectAwaited || c->carryOverAsked)) return nullptr;
    return (c->state & 0xf) == CS_CONNECTED ? c : nullptr;
}

SignalingCall* SignalingRegistration::SetAsideBeside(json_io* msg, uint16 sig, int call) const
{
    SignalingCall* aside = CallSetAside();
    if (!aside || FindFacility(msg, sig, "reconnect_setup") != 0xffff) return nullptr;
    // On another id it is another call: the old call, out of the list,
    // is in progress all the same.
    if (aside->id != call) return aside;
    // Only the PBX's re-offer of a carry-over it announced comes without
    // naming the call; a call that asked for its own is carried over by a
    // setup that names it, whoever else calls meanwhile.
    PartyRead cg = ReadParty(msg, sig, "cg");
    return aside->reconnectAwaited && aside->SamePartyAs(cg.num, cg.sip) ? nullptr : aside;
}

void SignalingRegistration::Offered(json_io* msg, uint16 base, int callId, uint16 sig)
{
    const char* confId = msg->get_string(sig, "confId");
    uint16 rc = FindFacility(msg, sig, "velmora_remote_control");
    bool remoteControl = rc != 0xffff && Is(msg->get_string(rc, "control"), "CONNECT");
    uint16 rs = FindFacility(msg, sig, "reconnect_setup");
    int32 rid = rs != 0xffff ? msg->get_int(rs, "id") : 0;
    uint16 vs = FindFacility(msg, sig, "video_setup");
    if (vs != 0xffff) {
        const char* mode = msg->get_string(vs, "mode");
        inboundVideoCalls.push_back({ callId, mode ? mode : "" });
        CallMessageToMonitors("setup", msg, base);
        return;
    }
    if (msg->get_int(sig, "channel") == 0) {
        ControlCall(msg, base, callId, sig);
        return;
    }
    bool admit = true;
    // An old call set aside for a new call on its id that ended before it
    // took over is a call in progress too.
    bool inCall = !calls.empty() || SetAsideBeside(msg, sig, callId) ||
                  (reconnectedCall && !reconnectedCall->deleting && reconnectedCall->OutOfTheList()) ||
                  std::any_of(movedAside.begin(), movedAside.end(), [](SignalingCall* c) { return !c->deleting; });
    if (!rid) {
        bool transfer = FindFacility(msg, sig, "ct_setup") != 0xffff;
        SignalingCall* sameConf = FindCallByConfId(confId);
        if (inCall && !(signaling->callWaiting != 0 || remoteControl || (sameConf && transfer))) admit = false;
        if (sameConf && !transfer) admit = false;
        if (admit && dnd && signaling->dndRejectCall) admit = false;
    }
    if (!admit) {
        SendRelease(callId, CAUSE_BUSY);
        if (inCall && signaling->callWaiting == 0 && !remoteControl && signaling->user) {
            PartyRead cg = ReadParty(msg, sig, "cg");
            unsigned off = PrefixLength(cg.num);
            if (cg.num && off > strlen(cg.num)) off = 0;
            const char* name = nullptr;
            for (unsigned n = 0;; n++) {
                uint16 ni = FindFacility(msg, sig, "name_identification", n);
                if (ni == 0xffff) break;
                if (const char* v = msg->get_string(ni, "name")) name = v;
            }
            signaling->user->ReportMissedCall(confId, cg.num ? cg.num + off : nullptr, (int32)off, cg.sip, name, 6);
        }
        return;
    }
    signaling->IncomingCall();
    SignalingCall* call = new SignalingCall(this, 0, callId, nullptr, nullptr, nullptr, false);
    call->TellCallAdded(false);
    call->Message("setup", msg, base, sig);
}

// ---------------------------------------------------------------- active call

void SignalingRegistration::TurnIntoWaiting(SignalingCall* call)
{
    Log("DEBUG Turn alerting call %i into waiting call", call->id);
    call->callWaiting = true;
    call->SendAlert();
    call->StopRinging();
    if (signaling->callWaiting != 2 && !call->audioDeviceId.empty()) call->PlayTone(7);
}

void SignalingRegistration::TurnIntoAlerting(SignalingCall* call)
{
    Log("DEBUG Turn waiting call %i into alerting call", call->id);
    call->callWaiting = false;
    call->SendAlert();
    StopWaitingTone();
    if (!dnd && signaling->user) signaling->user->RequestStartRinging(call->confIdText);
}

void SignalingRegistration::StopWaitingTone()
{
    if (!signaling->waitingTone) return;
    signaling->waitingTone = false;
    if (IAudioIo* io = signaling->GetAudioIo()) io->StopTone();
    ToneBack();
}

void SignalingRegistration::ToneBack()
{
    if (signaling->toneCall || signaling->waitingTone) return;
    for (auto& kv : calls)
        if (kv.second->ownTone && kv.second->ToneHeard()) {
            kv.second->PlayTone(kv.second->ownTone);
            return;
        }
    // No call's own tone is the person's: a call that still waits has its
    // beep again (a dial's ringback or a digit took the device from it).
    if (signaling->callWaiting == 2) return;
    for (auto& kv : calls)
        if (kv.second->callWaiting && kv.second->state == (CS_CALL_WAITING | CS_INCOMING | CS_ALERT) &&
            !kv.second->ConnUnsent() && !kv.second->audioDeviceId.empty()) {
            kv.second->PlayTone(TONE_CALLWAITING);
            return;
        }
}

void SignalingRegistration::StateChanged(SignalingCall* changed)
{
    if (stateChangedGuard == changed->id) {
        Log("DEBUG keep from recursion on call %i", changed->id);
        return;
    }
    stateChangedGuard = changed->id;
    Log("SignalingRegistration::StateChanged() call=%i state=%x", changed->id, changed->state);
    SignalingCall *calling = nullptr, *connected = nullptr, *alerting = nullptr, *waiting = nullptr,
                  *holding = nullptr, *idle = nullptr;
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        SignalingCall* c = it->second;
        uint16 s = c->state;
        // A call the person answered, its "conn" still waiting, is their
        // call as a connected one is, not one that rings for them.
        const bool answered = c->ConnUnsent();
        if (s && (s & 0xff) < 5) calling = c;
        if (s == CS_CONNECTED || s == (CS_INCOMING | CS_CONNECTED) || (answered && !(s & CS_HOLD))) connected = c;
        if (s == (CS_INCOMING | CS_ALERT) && !answered) alerting = c;
        if (s == (CS_CALL_WAITING | CS_INCOMING | CS_ALERT) && !waiting && !answered) waiting = c;
        if (s & CS_HOLD) holding = c;
        if (s == 0) idle = c;
    }
    // A call waits beside the old call set aside for its carry-over as
    // beside any call in progress.
    if (waiting && !connected && !holding)
        if (SignalingCall* aside = CallSetAside()) (aside->state & CS_HOLD ? holding : connected) = aside;
    Log("DEBUG calling=%i connected=%i holding=%i alerting=%i waiting=%i dnd=%i", calling ? calling->id : 0,
        connected ? connected->id : 0, holding ? holding->id : 0, alerting ? alerting->id : 0,
        waiting ? waiting->id : 0, dnd);
    // No call waits any more (answered, refused or gone): its tone ends.
    if (!waiting) StopWaitingTone();
    if (connected) {
        activeCall = connected;
        if (alerting) TurnIntoWaiting(alerting);
        else if (waiting && signaling->callWaiting != 2) waiting->PlayTone(7);
    }
    else if (idle) {
        activeCall = idle;
        if (calling) {
            if (alerting) TurnIntoWaiting(alerting);
        }
        else if (alerting) {
            if (!dnd && signaling->user) signaling->user->RequestStartRinging(alerting->confIdText);
        }
        else if (waiting && !holding) TurnIntoAlerting(waiting);
    }
    else if (calling) {
        activeCall = calling;
        if (alerting) TurnIntoWaiting(alerting);
    }
    else if (alerting) {
        activeCall = alerting;
        if (!dnd && signaling->user) signaling->user->RequestStartRinging(alerting->confIdText);
    }
    else if (holding) activeCall = holding;
    else {
        activeCall = nullptr;
        if (waiting) TurnIntoAlerting(waiting);
    }
    stateChangedGuard = 0;
}
