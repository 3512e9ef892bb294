/*
 * Plays the system's call screen and keeps a text record of what it is asked. Provider and
 * CallController write a line for each request to the CallScreen, which picks an outcome and
 * queues the reply; Complete, called directly or by the timer, runs the queue in order. In the
 * other direction the User methods build an Action and hand it at once to the delegate of the
 * current provider, the one constructed last. Screen and providers point at each other, and
 * whichever is destroyed first clears the link.
 */
#include "shell/platform/call_provider.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "bridge/ios_data.h"

namespace cx {

// Two lower-case digits for each byte, high half first and without dashes: the byte 0x4f gives
// "4f".
std::string uuid_text(const Uuid& uuid)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : uuid) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

// Each 32-bit draw fills four bytes, lowest first, so the size of Uuid has to be a multiple of
// four.
Uuid random_uuid()
{
    static std::random_device device;
    Uuid u;
    for (size_t i = 0; i < u.size(); i += 4) {
        uint32_t r = device();
        for (size_t k = 0; k < 4; k++) u[i + k] = uint8_t(r >> (8 * k));
    }
    // Sets the marks of a random (version 4) UUID: the high half of byte 6 becomes 4 (0xab gives
    // 0x4b) and the top two bits of byte 8 become 10 (0xff gives 0xbf).
    u[6] = uint8_t((u[6] & 0x0f) | 0x40);
    u[8] = uint8_t((u[8] & 0x3f) | 0x80);
    return u;
}

static const char* handle_type_name(HandleType t)
{
    switch (t) {
    case HandleType::Generic: return "generic";
    case HandleType::PhoneNumber: return "phone";
    case HandleType::EmailAddress: return "email";
    }
    return "?";
}

// An unset text reads nil and an empty one reads "", so the record tells them apart.
static std::string quoted(const std::optional<std::u16string>& text)
{
    return text ? "\"" + ios_utf8(*text) + "\"" : "nil";
}

static std::string handle_text(const std::optional<Handle>& h)
{
    return h ? std::string(handle_type_name(h->type)) + ":" + ios_utf8(h->value) : "nil";
}

static std::string update_text(const CallUpdate& u)
{
    return "handle=" + handle_text(u.remoteHandle) + " name=" + quoted(u.localizedCallerName) +
           " video=" + std::to_string(u.hasVideo) + " dtmf=" + std::to_string(u.supportsDTMF) +
           " holding=" + std::to_string(u.supportsHolding) + " grouping=" + std::to_string(u.supportsGrouping) +
           " ungrouping=" + std::to_string(u.supportsUngrouping);
}

// %g keeps six significant digits: 1234567 reads 1.23457e+06, and dates differing only beyond that
// look alike.
static std::string date_text(double date)
{
    char b[32];
    snprintf(b, sizeof(b), "%g", date);
    return b;
}

std::string action_text(const Action& a)
{
    std::string id = uuid_text(a.callUUID);
    switch (a.kind) {
    case ActionKind::Start:
        return "start " + id + " handle=" + handle_text(a.handle) + " contact=" + quoted(a.contactIdentifier) +
               " video=" + std::to_string(a.video);
    case ActionKind::Answer: return "answer " + id;
    case ActionKind::End: return "end " + id;
    case ActionKind::SetHeld: return "held " + id + " " + std::to_string(a.onHold);
    case ActionKind::SetMuted: return "muted " + id + " " + std::to_string(a.muted);
    case ActionKind::SetGroup:
        return "group " + id + " with=" + (a.callUUIDToGroupWith ? uuid_text(*a.callUUIDToGroupWith) : "none");
    case ActionKind::PlayDTMF:
        return "dtmf " + id + " \"" + ios_utf8(a.digits) + "\" type=" + std::to_string(int(a.type));
    }
    return "?";
}

static std::string configuration_text(const ProviderConfiguration& c)
{
    std::string handles;
    // The separator is made a std::string first, since two plain char pointers cannot be added.
    for (HandleType t : c.supportedHandleTypes) handles += std::string(handles.empty() ? "" : ",") + handle_type_name(t);
    return "name=\"" + ios_utf8(c.localizedName) + "\" ringtone=" + (c.ringtoneSound ? *c.ringtoneSound : "nil") +
           " icon=" + std::to_string(c.iconTemplateImageData.size()) + " video=" + std::to_string(c.supportsVideo) +
           " groups=" + std::to_string(c.maximumCallGroups) + " perGroup=" +
           std::to_string(c.maximumCallsPerCallGroup) + " handles=" + handles +
           " recents=" + std::to_string(c.includesCallsInRecents);
}

// ---- provider ----

Provider::Provider(CallScreen* screen, const ProviderConfiguration& configuration)
    : screen(screen), config(configuration)
{
    // The newest provider takes over as current; earlier ones stay listed so that the screen can
    // still clear their pointers.
    screen->providers.push_back(this);
    screen->current = this;
    screen->Record("provider " + configuration_text(config));
}

Provider::~Provider()
{
    // The screen was destroyed first and has already cut this provider loose.
    if (!screen) return;
    auto& list = screen->providers;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // No earlier provider is promoted: actions reach nobody until another one is constructed.
    if (screen->current == this) screen->current = nullptr;
}

void Provider::setConfiguration(const ProviderConfiguration& configuration)
{
    config = configuration;
    screen->Record("configure " + configuration_text(config));
}

void Provider::reportNewIncomingCall(const Uuid& uuid, const CallUpdate& update, Completion completion)
{
    screen->Record("incoming " + uuid_text(uuid) + " " + update_text(update));
    // The outcome is taken now and not when the reply runs, so prepared outcomes match requests in
    // the order they were made.
    std::optional<Error> outcome = screen->NextOutcome(screen->incomingOutcomes);
    // The step captures copies and not the provider, which may be gone by the time it runs.
    screen->Defer([completion, outcome] {
        if (completion) completion(outcome);
    });
}

void Provider::reportCallUpdated(const Uuid& uuid, const CallUpdate& update)
{
    screen->Record("updated " + uuid_text(uuid) + " " + update_text(update));
}

void Provider::reportCallEnded(const Uuid& uuid, double date, EndedReason reason)
{
    screen->Record("ended " + uuid_text(uuid) + " reason=" + std::to_string(int(reason)) + " at=" + date_text(date));
}

void Provider::reportOutgoingCallStartedConnecting(const Uuid& uuid, double date)
{
    screen->Record("connecting " + uuid_text(uuid) + " at=" + date_text(date));
}

void Provider::reportOutgoingCallConnected(const Uuid& uuid, double date)
{
    screen->Record("connected " + uuid_text(uuid) + " at=" + date_text(date));
}

void Provider::invalidate()
{
    // A repeated call records nothing more. The provider stays in the screen's list until it is
    // destroyed.
    if (invalidated) return;
    invalidated = true;
    screen->Record("invalidate");
    if (screen->current == this) screen->current = nullptr;
}

// ---- call controller ----

void CallController::requestTransaction(const std::vector<Action>& actions, Completion completion)
{
    std::string line = "transaction";
    for (const Action& a : actions) line += " " + action_text(a);
    screen->Record(line);
    std::optional<Error> outcome = screen->NextOutcome(screen->transactionOutcomes);
    // An empty transaction fails with code 3 unless a prepared error came first; either way it has
    // used up one prepared outcome.
    if (!outcome && actions.empty()) outcome = Error{ErrorDomain::RequestTransaction, 3};
    // The screen's pointer is copied out because the controller may not live until the step runs.
    CallScreen* s = screen;
    screen->Defer([s, actions, completion, outcome] {
        if (!outcome) {
            // Perform needs an action it can change, and the captured ones are const, hence the
            // copy. Actions run in order, before the completion; the state a delegate leaves in
            // one neither stops the next nor alters the outcome.
            for (Action a : actions) s->Perform(a);
        }
        if (completion) completion(outcome);
    });
}

// ---- the recording call screen ----

CallScreen::CallScreen(IIoMux* iomux)
{
    // Without a loop there is no timer, and queued steps wait until Complete is called.
    if (iomux) timer.emplace(iomux, this);
}

CallScreen::~CallScreen()
{
    // Providers may outlive the screen; with the pointer cleared their destructor leaves it alone.
    for (Provider* p : providers) p->screen = nullptr;
}

// Hands over the lines and leaves the record empty, so each line is returned once.
std::vector<std::string> CallScreen::Take()
{
    std::vector<std::string> out;
    out.swap(lines);
    return out;
}

void CallScreen::Record(const std::string& line)
{
    lines.push_back(line);
}

void CallScreen::Defer(std::function<void()> step)
{
    pending.push_back(std::move(step));
    // A timer already running serves later steps too, as one timeout empties the whole queue.
    if (timer && !timer->IsRunning()) timer->Start(0);
}

void CallScreen::Complete()
{
    while (!pending.empty()) {
        // The step leaves the queue before it runs, since it may queue more or call Complete
        // itself. Steps added meanwhile run in this same loop.
        std::function<void()> step = std::move(pending.front());
        pending.pop_front();
        step();
    }
}

void CallScreen::TimerOnTimeout(ITimer*)
{
    Complete();
}

// An empty queue means success, and so does a queued nullopt. With nullopt then an error queued,
// the first request succeeds, the second fails and the third succeeds again.
std::optional<Error> CallScreen::NextOutcome(std::deque<std::optional<Error>>& outcomes)
{
    if (outcomes.empty()) return std::nullopt;
    std::optional<Error> e = outcomes.front();
    outcomes.pop_front();
    return e;
}

// Runs the delegate's method at once and returns the state as it stands when that method returns.
// With no current provider or no delegate, the action comes back in the state it had.
Action::State CallScreen::Perform(Action& a)
{
    ProviderDelegate* d = current ? current->delegate : nullptr;
    if (!d) return a.state;
    switch (a.kind) {
    case ActionKind::Start: d->performStartCallAction(current, a); break;
    case ActionKind::Answer: d->performAnswerCallAction(current, a); break;
    case ActionKind::End: d->performEndCallAction(current, a); break;
    case ActionKind::SetHeld: d->performSetHeldCallAction(current, a); break;
    case ActionKind::SetMuted: d->performSetMutedCallAction(current, a); break;
    case ActionKind::SetGroup: d->performSetGroupCallAction(current, a); break;
    case ActionKind::PlayDTMF: d->performPlayDTMFCallAction(current, a); break;
    }
    return a.state;
}

// Like the other User methods, skips the queue and records no line; the result is the returned
// state.
Action::State CallScreen::UserStart(const Uuid& uuid, const Handle& handle, const std::u16string& contact, bool video)
{
    Action a;
    a.kind = ActionKind::Start;
    a.callUUID = uuid;
    a.handle = handle;
    a.contactIdentifier = contact;
    a.video = video;
    return Perform(a);
}

Action::State CallScreen::UserAnswer(const Uuid& uuid)
{
    Action a;
    a.kind = ActionKind::Answer;
    a.callUUID = uuid;
    return Perform(a);
}

Action::State CallScreen::UserEnd(const Uuid& uuid)
{
    Action a;
    a.kind = ActionKind::End;
    a.callUUID = uuid;
    return Perform(a);
}

Action::State CallScreen::UserHold(const Uuid& uuid, bool onHold)
{
    Action a;
    a.kind = ActionKind::SetHeld;
    a.callUUID = uuid;
    a.onHold = onHold;
    return Perform(a);
}

Action::State CallScreen::UserMute(const Uuid& uuid, bool muted)
{
    Action a;
    a.kind = ActionKind::SetMuted;
    a.callUUID = uuid;
    a.muted = muted;
    return Perform(a);
}

// An unset with is passed on unchanged; action_text writes such an action as with=none.
Action::State CallScreen::UserGroup(const Uuid& uuid, const std::optional<Uuid>& with)
{
    Action a;
    a.kind = ActionKind::SetGroup;
    a.callUUID = uuid;
    a.callUUIDToGroupWith = with;
    return Perform(a);
}

// The tone type is left at the Action's default.
Action::State CallScreen::UserDTMF(const Uuid& uuid, const std::u16string& digits)
{
    Action a;
    a.kind = ActionKind::PlayDTMF;
    a.callUUID = uuid;
    a.digits = digits;
    return Perform(a);
}

void CallScreen::ActivateAudioSession()
{
    if (current && current->delegate) current->delegate->didActivateAudioSession(current);
}

void CallScreen::DeactivateAudioSession()
{
    if (current && current->delegate) current->delegate->didDeactivateAudioSession(current);
}

// Only tells the delegate: queued steps, recorded lines and the current provider stay as they are.
void CallScreen::Reset()
{
    if (current && current->delegate) current->delegate->providerDidReset(current);
}

}  // namespace cx
