// The users of a remote call control session and their calls: each call
// mirrors what its signaling call sends and receives to the app as
// "CallInfo" and a few event messages.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "media/media.h"
#include "runtime/json_io.h"
#include "runtime/time_helpers.h"
#include "signaling/call.h"
#include "signaling/call_messages.h"
#include "signaling/registration.h"
#include "signaling/signaling.h"
#include "signaling/signaling_rcc.h"

namespace {

// A null a matches nothing; b must not be null.
bool Is(const char* a, const char* b)
{
    return a && !strcmp(a, b);
}

// Stands in for a null type in log lines, since null is no valid argument for %s.
const char* Text(const char* s)
{
    return s ? s : "-";
}

// Gives null for an unset text. The pointer still belongs to the text and must not outlive it.
const char* Opt(const CallText& t)
{
    return t ? t->c_str() : nullptr;
}

// Adds one party, or nothing when it has neither number, sip nor dn; a dn alone is enough. Inside
// an array the name is null.
void Party(SignalingMessage* m, uint16 parent, const char* name, const char* type, const CallParty& p)
{
    if (!p.Num() && !p.Sip() && !p.Dn()) return;
    uint16 o = m->Object(parent, name);
    m->String(o, "type", type);
    m->String(o, "e164", p.Num());
    m->String(o, "h323", p.Sip());
    m->String(o, "dn", p.Dn());
}

}  // namespace

// ---------------------------------------------------------------- user

SignalingRccUser::SignalingRccUser(SignalingRccSession* session, const char* src)
    : SignalingRccHandle(session, RCC_HANDLE_USER),
      SignalingRegistrationMonitor(0),
      src(src ? src : ""),
      hasSrc(src != nullptr)
{
    session->Log("%x/%u:SignalingRccUser()", session->Id(), (unsigned)id);
    // A user without a handle is neither listed nor made a monitor; the creator has to check
    // Valid().
    if (!Valid()) return;
    session->users.push_back(this);
    // Comes last because the registration may call back at once, and the user has to be complete
    // by then.
    session->Rcc()->AddRegistrationMonitor(this);
}

SignalingRccUser::~SignalingRccUser()
{
    // The calls go first: each call's destructor still reads this user's id and src for its final
    // "del" message. The loop ends because a deleted call leaves the list.
    session->Log("%x/%u:~SignalingRccUser()", session->Id(), (unsigned)id);
    while (SignalingRccCall* c = calls.front()) delete c;
    session->Rcc()->RemoveRegistrationMonitor(this);
}

void SignalingRccUser::RegistrationState(bool up)
{
    session->Log("%x/%u:SignalingRccUser::RegistrationState(up=%u)", session->Id(), (unsigned)id, (unsigned)up);
}

SignalingCallMonitor* SignalingRccUser::CallAdded(SignalingCall* call)
{
    session->Log("%x/%u:SignalingRccUser::CallAdded(%i)", session->Id(), (unsigned)id, call->id);
    call->Log("%x/%i:SignalingCall::RccSessionOpened() reg=%x sig=%x calls=%d", call->Ptr(), call->id,
              (unsigned)(uintptr_t)call->registration, (unsigned)(uintptr_t)call->signaling,
              call->registration ? (int)call->registration->calls.size() : 0);
    // The constructor already enters the new object in this user's calls, and the user's
    // destructor deletes those still listed there.
    SignalingRccCall* c = new SignalingRccCall(session, this, call);
    if (!c->Valid()) {
        // No handle left: the app cannot be told about this call.
        delete c;
        return nullptr;
    }
    return c;
}

// Relays only messages that hold a "sig" object. The "call" number is passed on as it came in, so
// it is not one of the handles given out for SignalingRccCall objects.
void SignalingRccUser::CallMessage(const char*, json_io* msg, uint16 node)
{
    uint16 sig = msg->get_object(node, "sig");
    if (sig == JSON_ID_NONE) return;
    SignalingMessage m;
    m.String(m.Base(), "api", SIGNALING_RCC_API);
    m.Unsigned(m.Base(), "user", id);
    m.String(m.Base(), "mt", "PbxSignal");
    m.Int(m.Base(), "call", msg->get_int(node, "call"));
    if (!SignalingRccCopyJson(&m, m.Base(), "sig", msg, sig)) return;
    // The limit is checked on the whole composed text, with 200 characters allowed for the members
    // around "sig": 10200 characters still go out, 10201 are dropped.
    if (m.Text().size() > RCC_SIG_MAX + 200) {
        session->Log("%x/%u:SignalingRccUser::CallMessage sig too long, dropped", session->Id(), (unsigned)id);
        return;
    }
    session->Send(&m);
}

// ---------------------------------------------------------------- call

SignalingRccCall::SignalingRccCall(SignalingRccSession* session, SignalingRccUser* user, SignalingCall* call)
    : SignalingRccHandle(session, RCC_HANDLE_CALL), SignalingCallMonitor(call), user(user)
{
    session->Log("%x/%u:SignalingRccCall(user=%u)", session->Id(), (unsigned)id, (unsigned)user->id);
    // Without a handle the call stays out of the list. CallAdded then deletes it, and the Valid()
    // tests in the destructor keep that deletion silent.
    if (Valid()) user->calls.push_back(this);
}

// The final message is composed in the destructor body because the handle id and the call pointer
// belong to base classes, which are torn down only afterwards.
SignalingRccCall::~SignalingRccCall()
{
    SignalingCall* c = call;
    session->Log("%x/%u:~SignalingRccCall(user=%u) reconnect=%d", session->Id(), (unsigned)id, (unsigned)user->id,
                 c && c->reconnectingCall ? 1 : 0);
    // These conditions silence the message only; RccSessionClosed below still runs for a hidden
    // call.
    if (c && Valid() && !c->suppressMonitors && !c->hidden) {
        SignalingMessage m("CallInfo");
        CallFields(&m, m.Base());
        m.Bool(m.Base(), "del", true);
        m.String(m.Base(), "msg", "del");
        Cause(&m, m.Base());
        SendCallInfo(&m);
    }
    // Nobody watches the call any more: its camera and ringer stop, unless
    // a local phone session still handles several calls.
    if (c && Valid()) c->RccSessionClosed();
}

void SignalingRccCall::SendCallInfo(SignalingMessage* m)
{
    session->Send(m);
}

// Writes a full snapshot of the call rather than the changes, so every CallInfo can be read by
// itself. With no signaling call attached, only the four members that address the message are
// written.
void SignalingRccCall::CallFields(SignalingMessage* m, uint16 b)
{
    m->String(b, "src", user->Src());
    m->String(b, "api", SIGNALING_RCC_API);
    m->Unsigned(b, "user", user->id);
    m->Unsigned(b, "call", id);
    if (!call) return;
    m->Unsigned(b, "state", call->state);
    // Sixteen bytes become 32 hex digits. Each step writes two digits and a terminator that the
    // next step overwrites; the last one (i = 15) fills conf[30] and conf[31] and ends the text in
    // conf[32], hence 33.
    char conf[33];
    for (int i = 0; i < 16; i++) snprintf(conf + 2 * i, 3, "%02x", call->confId[i]);
    m->String(b, "conf", conf);
    m->String(b, "conferenceGuid", Opt(call->videoGuid));
    m->String(b, "conferenceType", call->videoMode);
    // Sent only when true, like "muted" and "videoPriority" below: a missing member means false.
    if (call->multivideo) m->Bool(b, "multiVideoSupport", true);
    uint16 peer = m->Object(b, "peer");
    // For a restricted party the flag replaces number, sip and dn; they must not be added beside
    // it.
    if (call->party.restricted) m->Bool(peer, "restricted", true);
    else {
        m->String(peer, "e164", call->party.Num());
        m->String(peer, "h323", call->party.Sip());
        m->String(peer, "dn", call->party.Dn());
    }
    // The object is always there, and stays empty until a coder with a name is set.
    uint16 codecs = m->Object(b, "codecs");
    if (call->audioCoder) {
        const char* name = coder_name(call->audioCoder);
        if (name && *name) m->String(codecs, "audio", name);
    }
    if (call->videoCoder) {
        const char* name = coder_name(call->videoCoder);
        if (name && *name) m->String(codecs, "video", name);
    }
    m->String(b, "camera", call->videoDeviceId.empty() ? "off" : "on");
    if (call->muted) m->Bool(b, "muted", true);
    if (call->conferenceInfo && call->conferenceInfo->reason) {
        const CallConferenceInfo& ci = *call->conferenceInfo;
        uint16 o = m->Object(b, "conference_info");
        m->String(o, "reason", Opt(ci.reason));
        if (ci.participant) {
            uint16 p = m->Object(o, "participant");
            m->Unsigned(p, "id", ci.id);
            m->String(p, "name", Opt(ci.name));
            m->String(p, "inRoomState", Opt(ci.inRoomState));
            // Names and values are paired by index, so kValues and values must keep the same order
            // and length.
            for (size_t i = 0; i < sizeof(ci.values) / sizeof(ci.values[0]); i++)
                m->Raw(p, CallConferenceInfo::kValues[i], Opt(ci.values[i]));
            if (ci.remoteNum || ci.remoteSip) {
                uint16 r = m->Object(p, "remote");
                m->String(r, "flags", Opt(ci.remoteFlags));
                m->String(r, "num", Opt(ci.remoteNum));
                m->String(r, "sip", Opt(ci.remoteSip));
            }
            if (!ci.videoChannels.empty()) {
                uint16 channels = m->Array(p, "videoChannels");
                for (const CallConferenceInfo::VideoChannel& vc : ci.videoChannels) {
                    // Entries with id 0 are skipped, so the array can be present but empty.
                    if (!vc.id) continue;
                    uint16 v = m->Object(channels, nullptr);
                    m->Unsigned(v, "id", vc.id);
                    m->Unsigned(v, "bitrate", vc.bitrate);
                }
            }
        }
    }
    if (call->imMessage && call->imMessage->data) {
        const CallImMessage& im = *call->imMessage;
        uint16 o = m->Object(b, "im_message");
        m->String(o, "type", Opt(im.type));
        m->String(o, "sender", Opt(im.sender));
        m->String(o, "sender_dn", Opt(im.senderDn));
        m->String(o, "data", Opt(im.data));
        m->String(o, "guid", Opt(im.guid));
        m->Unsigned(o, "time", im.time);
        m->String(o, "mime", Opt(im.mime));
    }
    if (call->videoPriority) m->Bool(b, "videoPriority", true);
}

// Lists the other parties involved: "leg2" diverted the call, "leg2orig" was called originally,
// "ct" is the transfer destination. The array is written even when no party is known.
void SignalingRccCall::NumberList(SignalingMessage* m, uint16 b)
{
    uint16 no = m->Array(b, "no");
    Party(m, no, nullptr, "leg2", call->divertingParty);
    Party(m, no, nullptr, "leg2orig", call->originalCalledParty);
    Party(m, no, nullptr, "ct", call->transferDstParty);
}

void SignalingRccCall::Cause(SignalingMessage* m, uint16 b)
{
    // Cause 0 means none is known, and then the whole "info" array is left out.
    if (!call || !call->cause) return;
    uint16 info = m->Array(b, "info");
    uint16 o = m->Object(info, nullptr);
    m->String(o, "type", "cause");
    m->Int(o, "vali", call->cause);
}

// Builds a short event message without the call snapshot, copying selected members from node. With
// no node, the message still goes out with its head and errorId.
void SignalingRccCall::Event(const char* mt, json_io* msg, uint16 node, const char* errorId)
{
    SignalingMessage m(mt);
    m.String(m.Base(), "src", user->Src());
    m.String(m.Base(), "api", SIGNALING_RCC_API);
    // The two media data events carry no call number and take only "channel" and "type" from the
    // source.
    bool media = Is(mt, "MediaDataOn") || Is(mt, "MediaDataOff");
    if (!media) m.Unsigned(m.Base(), "call", id);
    static const char* const members[] = { "channel", "type", "kind", "code", "errorText", "warningText" };
    for (const char* name : members) {
        if (media && strcmp(name, "channel") && strcmp(name, "type")) continue;
        if (node == JSON_ID_NONE) break;
        if (Is(name, "code")) {
            // A code is copied only when present, so that a real code 0 differs from a missing
            // one.
            bool present = false;
            unsigned v = msg->get_unsigned(node, name, &present);
            if (present) m.Unsigned(m.Base(), name, v);
            continue;
        }
        m.String(m.Base(), name, msg->get_string(node, name));
    }
    if (errorId) m.String(m.Base(), "errorId", errorId);
    // The failing media part's "src" follows the user's, as apps know it.
    if (!media && node != JSON_ID_NONE) m.String(m.Base(), "src", msg->get_string(node, "src"));
    session->Send(&m);
}

// Turns what the call sends into messages for the app. Types in the table become a CallInfo with a
// fixed "msg", "facility_" types add an "info" entry, and the remaining known ones become events.
// Unknown types send nothing.
void SignalingRccCall::MonitorXmit(const char* type, json_io* msg, uint16 node)
{
    session->Log("%x/%u:SignalingRccCall::MonitorXmit(type=%s)", session->Id(), (unsigned)id, Text(type));
    if (!type || !call) return;
    static const struct {
        const char* type;
        const char* msg;
    } plain[] = { { "setup", "x-setup" }, { "info", "x-info" },         { "alert", "x-alert" },
                  { "conn", "x-conn" },   { "channels", "x-channels" }, { "rel", "x-rel" },
                  { "reconnecting", "reconnecting" } };
    for (const auto& p : plain) {
        if (strcmp(p.type, type)) continue;
        SignalingMessage m("CallInfo");
        CallFields(&m, m.Base());
        m.String(m.Base(), "msg", p.msg);
        SendCallInfo(&m);
        return;
    }
    // The 9 is the length of "facility_"; the exact subtype is sorted out below.
    if (!strncmp(type, "facility_", 9)) {
        SignalingMessage m("CallInfo");
        CallFields(&m, m.Base());
        m.String(m.Base(), "msg", "x-facility");
        uint16 info = m.Array(m.Base(), "info");
        uint16 o = m.Object(info, nullptr);
        // The message is composed before the subtype is known; an unlisted one returns without
        // sending it.
        if (Is(type, "facility_hold") || Is(type, "facility_retrieve")) {
            m.String(o, "type", Is(type, "facility_hold") ? "remote_hold" : "remote_retrieve");
            // Written here even when false, unlike "muted" in the call fields, so the app also
            // learns of an unmute.
            m.Bool(o, "muted", call->muted);
        }
        else if (Is(type, "facility_mute")) m.Bool(o, "muted", call->muted);
        else if (Is(type, "facility_audio_route_changed")) m.String(o, "changedAudioRoute", call->audioDeviceId.c_str());
        else if (Is(type, "facility_recording_started")) {
            m.Bool(o, "recording", true);
            m.Bool(o, "isTrunkRecording", call->recordingStateRecv);
            m.String(o, "recordingError", Opt(call->recordingStopReason));
        }
        else if (Is(type, "facility_recording_stopped")) {
            m.Bool(o, "recording", false);
            m.String(o, "recordingError", Opt(call->recordingStopReason));
        }
        else return;
        SendCallInfo(&m);
        return;
    }
    if (Is(type, "contact")) {
        SignalingMessage m("CallInfo");
        CallFields(&m, m.Base());
        // Without a contact object the CallInfo still goes out, just without that member; this
        // kind has no "msg".
        uint16 contact = msg && node != JSON_ID_NONE ? msg->get_object(node, "contact") : JSON_ID_NONE;
        if (contact != JSON_ID_NONE) SignalingRccCopyJson(&m, m.Base(), "contact", msg, contact);
        SendCallInfo(&m);
        return;
    }
    // Both hook device failures share one event name, and only the errorId tells them apart.
    if (Is(type, "media_data_on")) Event("MediaDataOn", msg, node, nullptr);
    else if (Is(type, "media_data_off")) Event("MediaDataOff", msg, node, nullptr);
    else if (Is(type, "media_error")) Event("MediaError", msg, node, nullptr);
    else if (Is(type, "media_warning")) Event("MediaWarning", msg, node, nullptr);
    else if (Is(type, "hook_device_denied")) Event("HookDeviceError", msg, node, "hook_device_denied");
    else if (Is(type, "hook_device_not_found")) Event("HookDeviceError", msg, node, "hook_device_not_found");
    else if (Is(type, "no_ice_candidates")) Event("NoIceCandidates", msg, node, "no_ice_candidates");
}

// Carries out a transfer that the peer asked for: a new call to the destination is set up and this
// same handle moves over to it, so its call number towards the app stays the same.
bool SignalingRccCall::Reroute()
{
    SignalingCall* old = call;
    if (!old->ctInitiate.set) return false;
    // At least one of number, sip or id is needed; a dn alone starts nothing.
    if (old->ctInitiate.num.empty() && old->ctInitiate.sip.empty() && !old->ctInitiate.id) return false;
    SignalingRegistration* reg = session->Rcc()->GetRegistration();
    if (!reg) return false;
    // The pointers reach into old->ctInitiate, so it must stay untouched until the new call has
    // been constructed.
    auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    SignalingCall* next = new SignalingCall(reg, 0, 0, text(old->ctInitiate.num), text(old->ctInitiate.sip),
                                            text(old->ctInitiate.dn), true);
    next->ctSetupId = old->ctInitiate.id;
    next->videoAllowed = old->videoAllowed;
    next->videoDisabled = old->videoDisabled;
    // The monitor leaves the old call before it is attached to the new one; old is kept in a local
    // because it is needed after the move.
    SignalingCallMonitor::remove();
    MoveTo(next);
    old->transferCall = next;
    next->transferOrigin = old;
    if (IAudioIo* audio = session->Rcc()->GetAudioIo())
        next->StartCall(audio, session->Rcc()->GetVideoIo(), nullptr, user);
    // Resetting the request keeps the next facility from starting a second call.
    old->ctInitiate = decltype(old->ctInitiate)();
    return true;
}

// Counterpart of MonitorXmit for what the peer sends, with "r-" in place of "x-" in "msg". A type
// matching no branch is dropped after composing.
void SignalingRccCall::MonitorRecv(const char* type, json_io* msg, uint16 node)
{
    session->Log("%x/%u:SignalingRccCall::MonitorRecv(type=%s)", session->Id(), (unsigned)id, Text(type));
    if (!type || !call) return;
    SignalingCall* c = call;
    // "passive" wins when the peer's reconnect was received, even if a remote call id is known as
    // well; with neither, the member is left out.
    auto reconnect = [c](SignalingMessage* m) {
        if (c->reconnectInitRecv || c->reconnectSetupRecv) m->String(m->Base(), "reconnect", "passive");
        else if (c->remoteCallId) m->String(m->Base(), "reconnect", "active");
    };
    // Has to run before CallFields, which reads the member call, so that the message is composed
    // after a possible move. The local c stays with the call this event came for.
    if (Is(type, "facility")) Reroute();
    SignalingMessage m("CallInfo");
    CallFields(&m, m.Base());
    if (Is(type, "setup")) {
        NumberList(&m, m.Base());
        reconnect(&m);
        m.String(m.Base(), "msg", "r-setup");
    }
    else if (Is(type, "setup_ack")) m.String(m.Base(), "msg", "r-setup-ack");
    else if (Is(type, "call_proc")) m.String(m.Base(), "msg", "r-call-proc");
    else if (Is(type, "alert")) {
        m.String(m.Base(), "msg", "r-alert");
        if (c->presence) {
            uint16 p = m.Object(m.Base(), "presence");
            m.String(p, "contact", Opt(c->presence->contact));
            m.String(p, "status", Opt(c->presence->status));
            m.String(p, "activity", Opt(c->presence->activity));
            m.String(p, "note", Opt(c->presence->note));
        }
    }
    else if (Is(type, "conn")) {
        reconnect(&m);
        m.String(m.Base(), "msg", "r-conn");
    }
    else if (Is(type, "channels")) {
        m.String(m.Base(), "msg", "r-channels");
        // The answer to video that remote control added: without an
        // agreed video coder the peer refused it. Told once.
        if (c->videoAsked) {
            const char* name = coder_name(c->videoCoder);
            if (!name || !*name) m.Bool(m.Base(), "videoRejected", true);
            c->videoAsked = false;
        }
    }
    else if (Is(type, "facility")) m.String(m.Base(), "msg", "r-facility");
    else if (Is(type, "disc") || Is(type, "rel")) {
        // Gives "r-disc" or "r-rel" with the cause, if known. The handle lives on here; its end is
        // told by the "del" message from the destructor.
        Cause(&m, m.Base());
        std::string text = std::string("r-") + type;
        m.String(m.Base(), "msg", text.c_str());
    }
    else return;
    (void)msg;
    (void)node;
    SendCallInfo(&m);
}

// Sends the present state of a call without waiting for its next event. Besides "setup" this is
// the one message with the number list.
void SignalingRccCall::MonitorSync()
{
    session->Log("%x/%u:SignalingRccCall::MonitorSync()", session->Id(), (unsigned)id);
    if (!call) return;
    SignalingMessage m("CallInfo");
    CallFields(&m, m.Base());
    NumberList(&m, m.Base());
    m.String(m.Base(), "msg", "sync");
    // connectTime is in seconds, and 0 means not connected. At 500400 ms with connectTime 380 the
    // result is 500 - 380 = 120. A clock set back would give a negative value, which is sent as 0
    // instead of wrapping to a huge unsigned number.
    int64 seconds = call->connectTime ? time_ms_now() / 1000 - call->connectTime : 0;
    m.Unsigned(m.Base(), "duration", seconds > 0 ? unsigned(seconds) : 0u);
    SendCallInfo(&m);
}
