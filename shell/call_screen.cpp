/*
 * Keeps three parties in step: the core, the call records in state.cxCalls and the platform's call
 * screen. The formsCx methods carry the core's wishes to the provider (reports) or the controller
 * (requests); the perform methods bring the user's actions back, update the record and post events
 * to the core. A record has two ids: the core knows it by conf_id, the call screen by uuid, and
 * the two can differ. formsCxUse has to create provider and controller first, otherwise reports
 * and requests are dropped. Completions and timed steps run later, so they carry ids, not record
 * pointers, and look the record up again.
 */
#include "shell/call_screen.h"

#include <chrono>
#include <climits>

#include "bridge/ios_data.h"
#include "bridge/ios_forms.h"
#include "bridge/ios_tables.h"
#include "shell/number_rules.h"
#include "shell/shell_functions.h"

namespace {

const char16_t LOCALIZED_NAME[] = u"Ordalis";
// As a conf_id this means that the record has no call id of the core yet; timed steps that concern
// no single call carry it too.
const IosUuid NO_ID{};

// Platform errors as the log shows them.
std::string error_text(const cx::Error& e)
{
    switch (e.domain) {
    case cx::ErrorDomain::IncomingCall: return "incoming-call error " + std::to_string(e.code);
    case cx::ErrorDomain::RequestTransaction: return "request-transaction error " + std::to_string(e.code);
    case cx::ErrorDomain::Other: break;
    }
    return "error " + std::to_string(e.code);
}

// The start requests ask this before they post an end-call event: the call screen already has a
// call under that UUID, and the event would end it in the core.
bool call_uuid_exists(const cx::Error& e)
{
    return e.domain == cx::ErrorDomain::RequestTransaction && e.code == 5;
}

const char* reason_name(int reason)
{
    switch (reason) {
    case cx::Unanswered: return "Unanswered";
    case cx::AnsweredElsewhere: return "AnsweredElsewhere";
    case cx::DeclinedElsewhere: return "DeclinedElsewhere";
    default: return "RemoteEnded";
    }
}

// Turns the core's plain number into the platform's enum; a number not listed here counts as
// RemoteEnded, just as reason_name logs it.
cx::EndedReason reason_of(int reason)
{
    switch (reason) {
    case cx::Unanswered: return cx::Unanswered;
    case cx::AnsweredElsewhere: return cx::AnsweredElsewhere;
    case cx::DeclinedElsewhere: return cx::DeclinedElsewhere;
    default: return cx::RemoteEnded;
    }
}

// Keeps an absent text apart from an empty one: the core gets a null argument, not "".
IosEventArg arg(const IosString& s)
{
    return s ? IosEventArg(*s) : IosEventArg(nullptr);
}

std::string text(const std::u16string& s)
{
    return ios_utf8(s);
}

}  // namespace

PhoneCallScreen::PhoneCallScreen(PhoneIosState& state, IOSForms* forms, IosEventWriter* events, IIoMux* iomux,
                                 cx::CallScreen* screen, UCallScreen* user)
    : state(state), forms(forms), events(events), screen(screen), user(user),
      alive(std::make_shared<bool>(true))
{
    // Without a loop there is no timer: armTimer returns at once, and the queued steps run only
    // when RunTimers is called.
    if (iomux) timer.emplace(iomux, this);
}

// Completions may still be held by the platform. They test the flag's value as well as its
// existence, because the members go one after another and the flag can outlive others. The
// delegate is taken away so that the provider does not call into a half-destroyed object.
PhoneCallScreen::~PhoneCallScreen()
{
    *alive = false;
    if (provider) provider->setDelegate(nullptr);
}

// ---- ids ----

std::optional<IosUuid> PhoneCallScreen::UUIDWithString(const IosString& t)
{
    // Only ASCII can be hex digits; a NUL would cut the text short.
    if (!t) return std::nullopt;
    std::string ascii;
    for (char16_t c : *t) {
        if (c == 0 || c > 0x7f) return std::nullopt;
        ascii += char(c);
    }
    return ios_uuid_with_string(ascii.c_str());
}

std::u16string PhoneCallScreen::stringWithUUID(const std::optional<IosUuid>& uuid)
{
    if (!uuid) return u"null";
    std::string t = cx::uuid_text(*uuid);
    return std::u16string(t.begin(), t.end());
}

bool PhoneCallScreen::hasCallId(const CxCall& call)
{
    return call.conf_id != NO_ID;
}

std::u16string PhoneCallScreen::callIdText(const CxCall& call)
{
    return hasCallId(call) ? stringWithUUID(call.conf_id) : stringWithUUID(std::nullopt);
}

// Folds the platform's two error domains into the core's single list, so one meaning has one
// number: "call UUID already exists" is code 2 for an incoming call and 5 for a request, and both
// give 3. Anything unlisted gives 1. The result is never 0, which the end-call events use for an
// end without an error.
int PhoneCallScreen::formsCxCallErrorMap(const cx::Error& e)
{
    if (e.domain == cx::ErrorDomain::IncomingCall) {
        switch (e.code) {
        case 1: return 2;  // unentitled
        case 2: return 3;  // call UUID already exists
        case 3: return 4;  // filtered by do-not-disturb
        case 4: return 5;  // filtered by block list
        }
    }
    else if (e.domain == cx::ErrorDomain::RequestTransaction) {
        switch (e.code) {
        case 1: return 2;  // unentitled
        case 2: return 6;  // unknown call provider
        case 3: return 1;  // empty transaction
        case 4: return 7;  // unknown call UUID
        case 5: return 3;  // call UUID already exists
        case 6: return 8;  // invalid action
        case 7: return 9;  // maximum call groups reached
        }
    }
    return 1;
}

cx::Handle PhoneCallScreen::handleForNumber(const IosString& number)
{
    cx::Handle h;
    if (!number) return h;
    // The order of the tests decides: an "@" makes it an e-mail style handle before the H.323 test
    // is asked. Both of these keep the text unchanged; only the remaining numbers lose their
    // separators.
    if (number->find(u'@') != std::u16string::npos) {
        h.type = cx::HandleType::EmailAddress;
        h.value = *number;
    }
    else if (number_is_h323(text(*number))) {
        h.type = cx::HandleType::Generic;
        h.value = *number;
    }
    else {
        std::string digits = strip_separators(text(*number));
        h.value = std::u16string(digits.begin(), digits.end());
    }
    return h;
}

CxCall* PhoneCallScreen::findByCallId(const std::optional<IosUuid>& id)
{
    // Records without a call id hold NO_ID, so searching for it would find some unrelated call.
    // Released records are found as well; callers that care must test released themselves. The
    // pointer must not be kept across a change of the list.
    if (!id || *id == NO_ID) return nullptr;
    for (CxCall& c : state.cxCalls)
        if (c.conf_id == *id) return &c;
    return nullptr;
}

// Looks for the call screen's id, as the delegate methods need it;
// formsCxReportOutgoingCallConnected can make it differ from conf_id.
CxCall* PhoneCallScreen::findByUUID(const std::optional<IosUuid>& uuid)
{
    if (!uuid) return nullptr;
    for (CxCall& c : state.cxCalls)
        if (c.uuid == *uuid) return &c;
    return nullptr;
}

// ---- helpers ----

IosDate PhoneCallScreen::now() const
{
    // Creation, release and due times are all seconds on this clock and are compared with one
    // another, so they must not be mixed with times from another one.
    if (state.now) return state.now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void PhoneCallScreen::trace(const std::string& t)
{
    if (forms) forms->trc_(ios_utf16(t.c_str()));
}

void PhoneCallScreen::trace(const std::u16string& t)
{
    if (forms) forms->trc_(t);
}

void PhoneCallScreen::post(unsigned index, std::initializer_list<IosEventArg> args)
{
    if (events) events->enqueue(index, args);
}

void PhoneCallScreen::releaseNow(CxCall& call)
{
    // The record is marked first, so that anyCallUnreleased no longer counts it and the last
    // release lets the waiting configuration through. A release that goes round this method would
    // leave that configuration waiting.
    call.released_now(now());
    if (pendingConfiguration && provider && !state.anyCallUnreleased()) {
        provider->setConfiguration(*pendingConfiguration);
        pendingConfiguration.reset();
    }
}

cx::CallUpdate PhoneCallScreen::updateFor(const IosString& number, const IosString& name, int flags) const
{
    cx::CallUpdate u;
    u.remoteHandle = handleForNumber(number);
    u.localizedCallerName = name;
    // The bits of flags: 1 video, 2 DTMF, 4 holding, 16 ungrouping; grouping is on whatever they
    // say. So 7 gives video, DTMF and holding but no ungrouping.
    u.hasVideo = flags & 1;
    u.supportsDTMF = flags & 2;
    u.supportsHolding = flags & 4;
    u.supportsGrouping = true;
    u.supportsUngrouping = flags & 16;
    return u;
}

void PhoneCallScreen::request(const cx::Action& action, cx::Completion completion)
{
    // Without a controller the completion does not run either, so formsCxRequestStartCall then
    // adds no record and posts no error.
    if (!controller) return;
    controller->requestTransaction({action}, std::move(completion));
}

// Success stays silent, since the effect arrives through the delegate. A failure is traced and,
// when call is given, also posted to the core as a call error under that id.
void PhoneCallScreen::requestTracingFailure(const cx::Action& action, const char* name,
                                            std::optional<std::u16string> call)
{
    std::weak_ptr<bool> live = alive;
    std::string failed = std::string(name) + " failed ";
    request(action, [this, live, failed, call](const std::optional<cx::Error>& e) {
        if (live.expired() || !*live.lock() || !e) return;
        trace(failed + error_text(*e));
        if (call) post(IOS_EVENT_CX_CALL_ERROR, {*call, formsCxCallErrorMap(*e)});
    });
}

// Tells only the call screen; releasing the record is a separate step, which extendRinging leaves
// out on purpose because its call goes on ringing.
void PhoneCallScreen::reportEnded(const IosUuid& uuid, int reason)
{
    if (provider) provider->reportCallEnded(uuid, now(), reason_of(reason));
}

// ---- provider configuration ----

void PhoneCallScreen::formsCxUse(bool use, const IosString& ringtone, bool supportsVideo, int maximumCallGroups,
                                 int maximumCallsPerCallGroup)
{
    std::string country = user ? user->CallScreenLocaleCountry() : "";
    // Switched off, in China, or without a screen, provider and controller go and later reports
    // and requests come to nothing. The records stay in cxCalls, and a waiting configuration is
    // dropped with the provider it was meant for.
    if (!use || country == "CN" || country == "CHN" || !screen) {
        if (provider) provider->invalidate();
        provider.reset();
        controller.reset();
        pendingConfiguration.reset();
        return;
    }
    // The setting is read once, before the first provider is made; a provider made after switching
    // off and on again uses the value kept in state.
    if (!provider && !hideRead) {
        hideRead = true;
        state.cxHideFromNativeCallList = user && user->CallScreenHideFromNativeCallList();
    }
    cx::ProviderConfiguration c;
    c.localizedName = LOCALIZED_NAME;
    if (user) {
        c.ringtoneSound = user->CallScreenRingtonePath(ringtone);
        c.iconTemplateImageData = user->CallScreenIconTemplate();
    }
    c.supportsVideo = supportsVideo;
    c.maximumCallGroups = maximumCallGroups;
    // A group needs room for two calls to be of use, so 0 or 1 becomes 2, while 5 stays 5.
    c.maximumCallsPerCallGroup = maximumCallsPerCallGroup < 2 ? 2 : maximumCallsPerCallGroup;
    c.supportedHandleTypes = {cx::HandleType::Generic, cx::HandleType::PhoneNumber, cx::HandleType::EmailAddress};
    c.includesCallsInRecents = !state.cxHideFromNativeCallList;
    if (provider) {
        // Changing the configuration under running calls disturbs them; the
        // newest one waits for the last call to be released.
        if (state.anyCallUnreleased()) pendingConfiguration = c;
        else {
            // An older waiting configuration must go, or the next release would put it over this
            // newer one.
            pendingConfiguration.reset();
            provider->setConfiguration(c);
        }
        return;
    }
    provider = std::make_unique<cx::Provider>(screen, c);
    provider->setDelegate(this);
    controller = std::make_unique<cx::CallController>(screen);
}

// ---- clean-up ----

void PhoneCallScreen::obsoleteCxCalls()
{
    // Each round erases the released record with the oldest release time, until fewer than
    // RELEASED_MIN are left or the oldest has not yet been kept longer than RELEASED_KEPT. Records
    // still in use are not touched. Callers must hold no record pointer across this, as erasing
    // moves or invalidates them.
    for (;;) {
        size_t released = 0;
        auto oldest = state.cxCalls.end();
        for (auto it = state.cxCalls.begin(); it != state.cxCalls.end(); ++it) {
            if (!it->released) continue;
            released++;
            if (oldest == state.cxCalls.end() || it->release_time.value_or(0) < oldest->release_time.value_or(0))
                oldest = it;
        }
        // With no released record oldest is the end iterator, and only the first test keeps it
        // from being read: RELEASED_MIN has to stay above zero.
        if (released < RELEASED_MIN || now() - oldest->release_time.value_or(0) <= RELEASED_KEPT) return;
        state.cxCalls.erase(oldest);
    }
}

// ---- reports ----

void PhoneCallScreen::formsCxReportNewIncomingCall(const IosString& uuid, const IosString& number,
                                                   const IosString& name, const IosString& transfer,
                                                   const IosString& called, int flags)
{
    std::optional<IosUuid> U = UUIDWithString(uuid);
    if (!U || *U == NO_ID) {
        if (user) user->CallScreenLog("cxReportNewIncomingCall ignored: no call id");
        return;
    }
    obsoleteCxCalls();
    for (auto it = state.cxCalls.begin(); it != state.cxCalls.end(); ++it) {
        // A finished call's record gives way so that its id can ring anew. An incoming one that
        // was released unclaimed is kept: findByCallId then finds it below, and an answer or
        // refusal the user gave earlier still reaches the core.
        if (it->released && !(it->incoming && !it->claimed) && it->conf_id == *U) {
            state.cxCalls.erase(it);
            break;
        }
    }
    CxCall* c = findByCallId(U);
    if (!c) {
        // A running record without a call id was shown before the core named its call. The first
        // such record is taken to be this call and gets the id, instead of a second call appearing
        // on the screen.
        for (CxCall& r : state.cxCalls) {
            if (!r.released && !hasCallId(r)) {
                c = &r;
                c->conf_id = *U;
                c->number = number.value_or(u"");
                c->name = name.value_or(u"");
                c->video = flags & 1;
                break;
            }
        }
    }
    if (!c) {
        state.cxCalls.push_back(CxCall::cxCallWithUUID(*U, *U, number.value_or(u""), true, true, name.value_or(u""),
                                                       flags & 1, now()));
        // The record stays even without a provider, so that later messages of the core for this id
        // still find it.
        if (!provider) return;
        std::u16string T = *uuid;
        IosUuid id = *U;
        std::weak_ptr<bool> live = alive;
        provider->reportNewIncomingCall(id, updateFor(number, name, flags),
                                        [this, live, T, id](const std::optional<cx::Error>& e) {
                                            if (live.expired() || !*live.lock()) return;
                                            // On a refusal the record is released and the core
                                            // gets an end-call action with the mapped error under
                                            // the id text it sent. On success the call rings, and
                                            // the first step of the ringing chain is queued.
                                            if (e) {
                                                if (CxCall* r = findByCallId(id)) releaseNow(*r);
                                                trace("cxReportNewIncomingCall failed " + error_text(*e));
                                                post(IOS_EVENT_CX_END_CALL_ACTION, {T, formsCxCallErrorMap(*e)});
                                            }
                                            else schedule(now() + EXTEND_RINGING, Step::ExtendRinging, id);
                                        });
        return;
    }
    c->claimed = true;
    // While the call was unclaimed, performAnswerCallAction and performEndCallAction could only
    // note the user's choice here. Now that the core knows the call, the choice is passed on, an
    // answer before an end if both were noted. The copies are taken before the update calls out to
    // the provider.
    bool accept = c->accept, reject = c->reject;
    formsCxReportCallUpdated(uuid, number, name, transfer, called, flags);
    if (accept) post(IOS_EVENT_CX_ANSWER_CALL_ACTION, {*uuid});
    if (reject) post(IOS_EVENT_CX_END_CALL_ACTION, {*uuid, 0});
}

void PhoneCallScreen::formsCxReportOutgoingCallConnecting(const IosString& uuid)
{
    std::optional<IosUuid> U = UUIDWithString(uuid);
    if (U && *U != NO_ID && provider) provider->reportOutgoingCallStartedConnecting(*U, now());
}

void PhoneCallScreen::formsCxReportOutgoingCallConnected(const IosString& uuid)
{
    std::optional<IosUuid> U = UUIDWithString(uuid);
    if (!U || *U == NO_ID) return;
    CxCall* c = findByCallId(U);
    if (c && c->incoming && !c->connected && !c->released) {
        // The core turned an incoming call into an outgoing one: the call
        // screen cannot change a call's direction, so the incoming call
        // leaves and an outgoing one under a neighbouring UUID comes back.
        c->connected = true;
        // The end must go out under the old UUID, so it comes before the change. Flipping the
        // lowest bit of the first byte turns 4A into 4B; conf_id stays, so the core's id still
        // finds the record, while the delegate finds it by the new UUID.
        reportEnded(c->uuid, cx::AnsweredElsewhere);
        c->uuid[0] ^= 1;
        cx::Action a;
        a.kind = cx::ActionKind::Start;
        a.callUUID = c->uuid;
        a.handle = handleForNumber(c->number);
        a.contactIdentifier = c->name;
        a.video = c->video;
        std::u16string T = *uuid;
        std::weak_ptr<bool> live = alive;
        // When the request succeeds, performStartCallAction meets this still incoming record and
        // reports it connected instead of asking the core to start a call.
        request(a, [this, live, T](const std::optional<cx::Error>& e) {
            if (live.expired() || !*live.lock() || !e) return;
            trace("cxRequestStartCall activate failed " + error_text(*e));
            if (!call_uuid_exists(*e)) post(IOS_EVENT_CX_END_CALL_ACTION, {T, formsCxCallErrorMap(*e)});
        });
        return;
    }
    if (c) c->connected = true;
    if (provider) provider->reportOutgoingCallConnected(*U, now());
}

void PhoneCallScreen::formsCxReportCallUpdated(const IosString& uuid, const IosString& number, const IosString& name,
                                               const IosString&, const IosString&, int flags)
{
    // Only the call screen gets the new data; the number and name kept in the record stay as they
    // were.
    CxCall* c = findByCallId(UUIDWithString(uuid));
    if (c && provider) provider->reportCallUpdated(c->uuid, updateFor(number, name, flags));
}

void PhoneCallScreen::formsCxReportCallEnded(const IosString& uuid, int reason)
{
    std::optional<IosUuid> U = UUIDWithString(uuid);
    if (!U || *U == NO_ID) return;
    CxCall* c = findByCallId(U);
    if (!c) {
        // The core may end a call it has not reported here before. A running record without a call
        // id is then taken to be that call, gets the id and counts as claimed, so the clean-up of
        // unclaimed calls leaves it alone.
        for (CxCall& r : state.cxCalls) {
            if (!r.released && !hasCallId(r)) {
                c = &r;
                c->conf_id = *U;
                c->claimed = true;
                break;
            }
        }
    }
    if (!c) return;
    // The age decides when the screen hears of the end, not when the record is released, which
    // happens at once. A call made at 100.0 and ended at 100.5 is over for this class at 100.5,
    // but its end is reported at 102.0.
    IosDate age = now() - c->create_time;
    releaseNow(*c);
    if (age < SHORTEST_CALL) {
        // A call that leaves the call screen at once is not noticed by
        // the user: the end is shown when the call is two seconds old.
        schedule(c->create_time + SHORTEST_CALL, Step::DelayedEnd, c->uuid, reason);
        return;
    }
    if (user) user->CallScreenLog("cxReportCallEnded " + text(stringWithUUID(c->uuid)) + " " + reason_name(reason));
    if (user) user->CallScreenAudioSessionMayDeactivate();
    reportEnded(c->uuid, reason);
}

// Works from the UUID stored in the step, not from the record, which obsoleteCxCalls may have
// erased in the meantime.
void PhoneCallScreen::delayedEnd(const IosUuid& uuid, int reason)
{
    trace("cxReportCallEnded delayed " + text(stringWithUUID(uuid)) + " " + reason_name(reason));
    if (user) user->CallScreenAudioSessionMayDeactivate();
    reportEnded(uuid, reason);
}

// ---- requests ----

void PhoneCallScreen::formsCxRequestStartCall(const IosString& uuid, const IosString& number, const IosString& name,
                                              bool video)
{
    std::optional<IosUuid> U = UUIDWithString(uuid);
    if (!U || *U == NO_ID) {
        if (user) user->CallScreenLog("cxRequestStartCall ignored: no call id");
        return;
    }
    cx::Action a;
    a.kind = cx::ActionKind::Start;
    a.callUUID = *U;
    a.handle = handleForNumber(number ? number : IosString(u""));
    a.contactIdentifier = name;
    a.video = video;
    obsoleteCxCalls();
    std::u16string T = *uuid;
    IosUuid id = *U;
    std::u16string num = number.value_or(u""), nam = name.value_or(u"");
    std::weak_ptr<bool> live = alive;
    // The record is added only once the platform has accepted the call, so a refusal leaves
    // nothing to clean up; the core then gets an end-call action, unless the UUID was already in
    // use.
    request(a, [this, live, T, id, num, nam, video](const std::optional<cx::Error>& e) {
        if (live.expired() || !*live.lock()) return;
        if (!e) {
            state.cxCalls.push_back(CxCall::cxCallWithUUID(id, id, num, true, false, nam, video, now()));
            return;
        }
        trace("cxRequestStartCall failed " + error_text(*e));
        if (!call_uuid_exists(*e)) post(IOS_EVENT_CX_END_CALL_ACTION, {T, formsCxCallErrorMap(*e)});
    });
}

void PhoneCallScreen::formsCxRequestEndCall(const IosString& uuid)
{
    CxCall* c = findByCallId(UUIDWithString(uuid));
    if (!c) return;
    // The release does not wait for the platform's answer. A refused request is traced and posted
    // as a call error, but the record stays released.
    releaseNow(*c);
    if (user) user->CallScreenAudioSessionMayDeactivate();
    cx::Action a;
    a.kind = cx::ActionKind::End;
    a.callUUID = c->uuid;
    requestTracingFailure(a, "cxRequestEndCall", *uuid);
}

void PhoneCallScreen::formsCxRequestSetHeldCall(const IosString& uuid, bool held)
{
    CxCall* c = findByCallId(UUIDWithString(uuid));
    if (!c || c->held == held) return;
    // The record changes before the request because the same action returns through
    // performSetHeldCallAction: finding no difference there, it does not report the core's own
    // wish back as an event.
    c->held = held;
    cx::Action a;
    a.kind = cx::ActionKind::SetHeld;
    a.callUUID = c->uuid;
    a.onHold = held;
    requestTracingFailure(a, "cxRequestSetHeldCall", *uuid);
}

void PhoneCallScreen::formsCxRequestSetMutedCall(const IosString& uuid, bool muted)
{
    CxCall* c = findByCallId(UUIDWithString(uuid));
    if (!c || c->muted == muted) return;
    // Set first for the same reason as held, against performSetMutedCallAction. A failure here is
    // only traced, not posted to the core.
    c->muted = muted;
    cx::Action a;
    a.kind = cx::ActionKind::SetMuted;
    a.callUUID = c->uuid;
    a.muted = muted;
    requestTracingFailure(a, "cxRequestSetMutedCall", std::nullopt);
}

void PhoneCallScreen::formsCxRequestSetGroupCall(const IosString& uuid, const IosString& with)
{
    CxCall* c = findByCallId(UUIDWithString(uuid));
    if (!c) return;
    trace(u"cxRequestSetGroupCall " + *uuid + u" " + with.value_or(u"null"));
    std::u16string T = *uuid;
    // The second id is handed on as the call screen's UUID without a look into cxCalls, whereas
    // the first is a call id and goes through its record.
    std::optional<IosUuid> other = UUIDWithString(with);
    if (!other) {
        // No call has that id: the answer the platform gives for a UUID it
        // does not know, rather than an action without a UUID, which would
        // ungroup the call.
        cx::Error unknown{cx::ErrorDomain::RequestTransaction, 4};
        trace("cxRequestSetGroupCall failed " + error_text(unknown));
        post(IOS_EVENT_CX_CALL_ERROR, {T, formsCxCallErrorMap(unknown)});
        return;
    }
    cx::Action a;
    a.kind = cx::ActionKind::SetGroup;
    a.callUUID = c->uuid;
    a.callUUIDToGroupWith = other;
    requestTracingFailure(a, "cxRequestSetGroupCall", T);
}

void PhoneCallScreen::formsCxRequestPlayDTMF(const IosString& uuid, const IosString& digits)
{
    CxCall* c = findByCallId(UUIDWithString(uuid));
    if (!c) return;
    cx::Action a;
    a.kind = cx::ActionKind::PlayDTMF;
    a.callUUID = c->uuid;
    a.digits = digits.value_or(u"");
    a.type = cx::DTMFType::SingleTone;
    requestTracingFailure(a, "cxRequestPlayDTMFCall", *uuid);
}

// ---- forwarders ----

void PhoneCallScreen::forms_event_webcam_added_(const IosString& cameraId, bool facingFront, int orientation,
                                                const IosString& context, const IosString& description)
{
    post(IOS_EVENT_WEBCAM_ADDED, {arg(cameraId), facingFront, orientation, arg(context), arg(description)});
}

void PhoneCallScreen::forms_event_webcam_query_result_(const IosString& context)
{
    post(IOS_EVENT_WEBCAM_QUERY_RESULT, {arg(context)});
}

void PhoneCallScreen::forms_event_webcam_failed_(const IosString& cameraId, const IosString& context)
{
    post(IOS_EVENT_WEBCAM_FAILED, {arg(cameraId), arg(context)});
}

void PhoneCallScreen::forms_event_call_error_(const IosString& uuid, int error)
{
    post(IOS_EVENT_CX_CALL_ERROR, {arg(uuid), error});
}

void PhoneCallScreen::forms_event_open_permalink_(const IosString& link)
{
    post(IOS_EVENT_OPEN_PERMALINK, {arg(link)});
}

// ---- ringing beyond the platform's limit ----

bool PhoneCallScreen::ringing(const CxCall* c) const
{
    // Takes null, so the timed steps can pass a lookup's result directly. An answered call counts
    // as connected and drops out of the ringing chain.
    return c && c->incoming && !c->connected && !c->released;
}

// First half of a cycle that keeps a call ringing: the screen's call ends as unanswered while the
// record stays unreleased, and restartRinging brings the call back RESTART_RINGING later. If the
// call was answered or ended since the step was queued, nothing happens and the chain stops.
void PhoneCallScreen::extendRinging(const IosUuid& id)
{
    CxCall* c = findByCallId(id);
    if (!ringing(c)) return;
    trace("Extend ringing cxReportCallEnded " + text(stringWithUUID(c->uuid)));
    reportEnded(c->uuid, cx::Unanswered);
    schedule(now() + RESTART_RINGING, Step::RestartRinging, id);
}

void PhoneCallScreen::scheduleExtendRinging(const IosUuid& id, double seconds)
{
    schedule(now() + seconds, Step::ExtendRinging, id);
}

void PhoneCallScreen::restartRinging(const IosUuid& id)
{
    CxCall* c = findByCallId(id);
    if (!ringing(c)) return;
    trace("Restart ringing cxReportNewIncomingCall " + text(stringWithUUID(c->uuid)));
    if (!provider) return;
    cx::CallUpdate u;
    u.remoteHandle = handleForNumber(c->number);
    u.localizedCallerName = c->name;
    u.supportsHolding = true;
    u.supportsGrouping = true;
    std::weak_ptr<bool> live = alive;
    provider->reportNewIncomingCall(id, u, [this, live, id](const std::optional<cx::Error>& e) {
        if (live.expired() || !*live.lock()) return;
        CxCall* r = findByCallId(id);
        if (e) {
            if (r) releaseNow(*r);
            trace("Extend ringing cxReportNewIncomingCall failed " + error_text(*e));
            post(IOS_EVENT_CX_END_CALL_ACTION, {stringWithUUID(id), formsCxCallErrorMap(*e)});
            return;
        }
        // The age counts from the first report, not from this restart, so the cycle ends once the
        // call is older than RINGING_LIMIT; after that no further step is queued.
        if (r && now() - r->create_time < RINGING_LIMIT) schedule(now() + EXTEND_RINGING, Step::ExtendRinging, id);
    });
}

// ---- provider delegate ----

void PhoneCallScreen::providerDidReset(cx::Provider*) {}
void PhoneCallScreen::providerDidBegin(cx::Provider*) {}
void PhoneCallScreen::timedOutPerformingAction(cx::Provider*, cx::Action&) {}

void PhoneCallScreen::performStartCallAction(cx::Provider*, cx::Action& action)
{
    // CallKit activates the audio session itself once the action is fulfilled, so the session has
    // to be set up before that.
    if (user) user->CallScreenConfigureAudioSession();
    action.fulfill();
    CxCall* c = findByUUID(action.callUUID);
    // An incoming record under this UUID is the one formsCxReportOutgoingCallConnected turned
    // round. Its call is already running, so the screen is told it is connected and the core gets
    // no start event.
    if (c && !c->released && c->incoming) {
        if (provider) provider->reportOutgoingCallConnected(c->uuid, now());
        return;
    }
    std::u16string id = stringWithUUID(action.callUUID);
    post(IOS_EVENT_CX_START_CALL_ACTION, {id, action.handle.value, arg(action.contactIdentifier), action.video});
    for (size_t i = 0; i < state.cxCalls.size(); i++) {
        if (state.cxCalls[i].released) continue;
        // Only the first unreleased record is considered, and only if another record follows it,
        // so that a lone new call is not grouped with itself. With released, A, new the new call
        // joins A (2 < 3); with released, new nothing is grouped (2 < 2 fails).
        if (i + 1 < state.cxCalls.size())
            formsCxRequestSetGroupCall(id, stringWithUUID(state.cxCalls[i].uuid));
        break;
    }
}

void PhoneCallScreen::performAnswerCallAction(cx::Provider*, cx::Action& action)
{
    CxCall* c = findByUUID(action.callUUID);
    if (c && !c->released) {
        c->connected = true;
        if (c->claimed) {
            // If accept is set, the session was already configured when the user answered the call
            // before it was claimed.
            if (!c->accept && user) user->CallScreenConfigureAudioSession();
            if (hasCallId(*c)) post(IOS_EVENT_CX_ANSWER_CALL_ACTION, {callIdText(*c)});
        }
        else if (!c->accept) {
            if (user) user->CallScreenConfigureAudioSession();
            // The core does not know this call yet; the answer waits in the record until
            // formsCxReportNewIncomingCall claims the call and posts it.
            c->accept = true;
        }
    }
    action.fulfill();
}

void PhoneCallScreen::performEndCallAction(cx::Provider*, cx::Action& action)
{
    CxCall* c = findByUUID(action.callUUID);
    if (c) {
        // A claimed call ends at once, and the 0 tells the core that no error caused it. An
        // unclaimed one only notes the refusal and stays unreleased until the core reports the
        // call or clear_unclaimed_calls_runnable removes it.
        if (c->claimed) {
            releaseNow(*c);
            if (user) user->CallScreenAudioSessionMayDeactivate();
            if (hasCallId(*c)) post(IOS_EVENT_CX_END_CALL_ACTION, {callIdText(*c), 0});
        }
        else c->reject = true;
    }
    action.fulfill();
}

void PhoneCallScreen::performSetHeldCallAction(cx::Provider*, cx::Action& action)
{
    CxCall* c = findByUUID(action.callUUID);
    // Equal values mean that the change came from formsCxRequestSetHeldCall, so the core already
    // knows. The action is fulfilled in either case.
    if (c && c->held != action.onHold) {
        c->held = action.onHold;
        if (hasCallId(*c)) post(IOS_EVENT_CX_SET_HELD_CALL_ACTION, {callIdText(*c), action.onHold});
    }
    action.fulfill();
}

void PhoneCallScreen::performSetMutedCallAction(cx::Provider*, cx::Action& action)
{
    CxCall* c = findByUUID(action.callUUID);
    if (c && c->muted != action.muted) {
        c->muted = action.muted;
        if (hasCallId(*c)) post(IOS_EVENT_CX_SET_MUTED_CALL_ACTION, {callIdText(*c), action.muted});
    }
    action.fulfill();
}

void PhoneCallScreen::performSetGroupCallAction(cx::Provider*, cx::Action& action)
{
    action.fulfill();
}

void PhoneCallScreen::performPlayDTMFCallAction(cx::Provider*, cx::Action& action)
{
    CxCall* c = findByUUID(action.callUUID);
    if (c && hasCallId(*c)) post(IOS_EVENT_CX_PLAY_DTMF_CALL_ACTION, {callIdText(*c), action.digits});
    action.fulfill();
}

void PhoneCallScreen::didActivateAudioSession(cx::Provider*)
{
    if (user) user->CallScreenLog("cxDidActivateAudioSession");
    // The flag goes up before the user object is told, and didDeactivateAudioSession takes it down
    // only afterwards, so it reads true during both notices.
    state.audioSessionActivated = true;
    if (user) user->CallScreenAudioSessionActivated(1);
}

void PhoneCallScreen::didDeactivateAudioSession(cx::Provider*)
{
    if (user) user->CallScreenLog("cxDidDeactivateAudioSession");
    if (user) user->CallScreenAudioSessionActivated(0);
    state.audioSessionActivated = false;
}

// ---- the audio side ----

void PhoneCallScreen::performAudioRouteChanged_(const std::optional<IosUuid>& uuid, const IosString& deviceName)
{
    CxCall* c = nullptr;
    // A given UUID picks that very call; without one the route change is credited to the first
    // call still running.
    if (uuid) c = findByUUID(uuid);
    else {
        for (CxCall& r : state.cxCalls)
            if (!r.released) {
                c = &r;
                break;
            }
    }
    std::u16string name = deviceName.value_or(u"");
    bool speaker = name == u"Handsfree";
    bool headset = name != u"Handsfree" && name != u"Default" && name != u"Handset";
    if (!c) return;
    // Leaving the speaker or a headset matters as much as reaching it, so the flags of the
    // previous route count too. From a headset to "Handset" posts, because headsetEnabled is still
    // set; from there to "Default" does not, unless the speakerphone flags ask for it.
    if (speaker || headset || (state.speakerphoneEnabled && state.speakerphoneSwitched) || state.headsetEnabled) {
        post(IOS_EVENT_PROPERTY, {u"DSP/AUDIO-DEVICES-UPDATED", u""});
        if (hasCallId(*c)) post(IOS_EVENT_CX_AUDIO_ROUTE_CHANGED, {callIdText(*c), name});
    }
    // Stored only after the test above, which needs the previous route. Without a call the method
    // has already returned and the old flags remain.
    state.speakerphoneEnabled = speaker;
    state.headsetEnabled = headset;
}

void PhoneCallScreen::setMicrophoneMute_()
{
    // Walks by index and reads the size anew each round, so it stays within bounds even if a
    // request leads to a change of the list.
    for (size_t i = 0; i < state.cxCalls.size(); i++)
        if (!state.cxCalls[i].released) formsCxRequestSetMutedCall(callIdText(state.cxCalls[i]), true);
}

void PhoneCallScreen::setMicrophoneUnmute_()
{
    for (size_t i = 0; i < state.cxCalls.size(); i++)
        if (!state.cxCalls[i].released) formsCxRequestSetMutedCall(callIdText(state.cxCalls[i]), false);
}

void PhoneCallScreen::setIncludesCallsInRecents(bool include)
{
    if (!provider) return;
    // Builds on the waiting configuration when there is one; starting from the provider's current
    // one would lose the changes still waiting.
    cx::ProviderConfiguration c = pendingConfiguration ? *pendingConfiguration : provider->configuration();
    if (c.includesCallsInRecents == include && !pendingConfiguration) return;
    c.includesCallsInRecents = include;
    if (state.anyCallUnreleased()) pendingConfiguration = c;
    else {
        pendingConfiguration.reset();
        provider->setConfiguration(c);
    }
}

// ---- unclaimed calls ----

void PhoneCallScreen::clear_unclaimed_calls_runnable()
{
    // Ends the calls that the core has not claimed within the waiting time. The loop walks the
    // list itself, so nothing called from it may add or erase records.
    for (CxCall& c : state.cxCalls) {
        if (c.claimed || c.released) continue;
        trace("Clear unclaimed call cxReportCallEnded " + text(stringWithUUID(c.uuid)));
        releaseNow(c);
        if (user) user->CallScreenAudioSessionMayDeactivate();
        reportEnded(c.uuid, cx::AnsweredElsewhere);
    }
}

void PhoneCallScreen::scheduleClearUnclaimedCalls(double seconds)
{
    // At most one clean-up is queued, and the newest request sets its time: another push starts
    // the wait afresh, and registrationUp replaces it with CLEAR_UNCLAIMED_SOON.
    for (auto it = timers.begin(); it != timers.end();) {
        if (it->step == Step::ClearUnclaimed) it = timers.erase(it);
        else ++it;
    }
    schedule(now() + seconds, Step::ClearUnclaimed, NO_ID);
}

void PhoneCallScreen::pushReported()
{
    // With the phone off the hook or a call already presented, CLEAR_UNCLAIMED_SOON is the waiting
    // time.
    scheduleClearUnclaimedCalls(state.hookstateOffhook || state.callPresentation ? CLEAR_UNCLAIMED_SOON
                                                                                 : CLEAR_UNCLAIMED);
}

bool PhoneCallScreen::hasUnclaimedCall() const
{
    for (const CxCall& c : state.cxCalls)
        if (!c.claimed && !c.released) return true;
    return false;
}

void PhoneCallScreen::registrationUp()
{
    if (!hasUnclaimedCall()) return;
    scheduleClearUnclaimedCalls(CLEAR_UNCLAIMED_SOON);
    for (CxCall& c : state.cxCalls) {
        if (c.claimed || c.released || !hasCallId(c) || c.check_incoming_call) continue;
        // The mark makes the question go out once per record, however often the registration comes
        // up. Records without a call id are left out, as there is nothing the core could look them
        // up by.
        c.check_incoming_call = true;
        post(IOS_EVENT_CX_CHECK_INCOMING_CALL, {callIdText(c)});
    }
}

// ---- timers ----

void PhoneCallScreen::schedule(IosDate due, Step step, const IosUuid& uuid, int reason)
{
    // The list is not sorted; nextTimer and RunTimers search it for the earliest entry. The reason
    // is used by DelayedEnd alone.
    timers.push_back(Timed{due, step, uuid, reason});
    armTimer();
}

std::optional<IosDate> PhoneCallScreen::nextTimer() const
{
    std::optional<IosDate> next;
    for (const Timed& t : timers)
        if (!next || t.due < *next) next = t.due;
    return next;
}

void PhoneCallScreen::armTimer()
{
    if (!timer) return;
    std::optional<IosDate> next = nextTimer();
    if (!next) {
        timer->Cancel();
        return;
    }
    double ms = (*next - now()) * 1000;
    // Rounds up to whole milliseconds so that the timer does not fire before the step is due:
    // 1234.5 ms becomes 1235. An overdue step gives 0. A wait beyond the range is cut to UINT_MAX;
    // RunTimers then finds nothing due and arms the timer again.
    timer->Start(ms <= 0 ? 0 : ms >= double(UINT_MAX) ? UINT_MAX : unsigned(ms + 0.999));
}

void PhoneCallScreen::RunTimers()
{
    for (;;) {
        // The loop's timers count whole milliseconds: a step due within
        // half of one is due now.
        IosDate t = now() + TIMER_SLACK;
        auto due = timers.end();
        // Picks the earliest due step, and of two with the same time the one queued first. The
        // time is read anew in each round, so steps that fall due while others run are taken as
        // well.
        for (auto it = timers.begin(); it != timers.end(); ++it)
            if (it->due <= t && (due == timers.end() || it->due < due->due)) due = it;
        if (due == timers.end()) break;
        // Copied and erased before it runs, because a step may queue another one: adding to the
        // list invalidates the iterator, and a step left in place would run again.
        Timed step = *due;
        timers.erase(due);
        switch (step.step) {
        case Step::ExtendRinging: extendRinging(step.uuid); break;
        case Step::RestartRinging: restartRinging(step.uuid); break;
        case Step::DelayedEnd: delayedEnd(step.uuid, step.reason); break;
        case Step::ClearUnclaimed: clear_unclaimed_calls_runnable(); break;
        }
    }
    // The steps may have removed or added entries, so the timer is set to whatever is next now, or
    // cancelled when the list is empty.
    armTimer();
}

void PhoneCallScreen::TimerOnTimeout(ITimer*)
{
    RunTimers();
}
