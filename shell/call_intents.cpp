/*
 * Answers what the platform asks about a call intent and, once the application continues the user
 * activity, turns it into a dial request or the release of a running call. The resolve, confirm
 * and handle methods only build answers and change no state; continueUserActivity is the one that
 * acts. It takes the person from personOf and the number from stripNonASCII, and for video calls
 * unreleasedWithNumber decides between releasing a record of state.cxCalls and passing the number
 * to forms.
 */
#include "shell/call_intents.h"

#include <chrono>

#include "bridge/ios_data.h"
#include "bridge/ios_forms.h"

namespace intents {

const char BROWSING_WEB[] = "NSUserActivityTypeBrowsingWeb";

std::string class_name(Kind kind)
{
    switch (kind) {
    case Kind::StartCall: return "INStartCallIntent";
    case Kind::StartAudioCall: return "INStartAudioCallIntent";
    case Kind::StartVideoCall: return "INStartVideoCallIntent";
    case Kind::SearchCallHistory: return "INSearchCallHistoryIntent";
    case Kind::Other: break;
    }
    return "";
}

}  // namespace intents

using namespace intents;

namespace {

std::string describe(const std::optional<Person>& p)
{
    if (!p) return "(null)";
    return "<" + ios_utf8(p->displayName.value_or(u"")) + " " + ios_utf8(p->handleValue.value_or(u"")) + ">";
}

}  // namespace

CallIntents::CallIntents(PhoneIosState& state, IOSForms* forms) : state(state), forms(forms) {}

IosDate CallIntents::now() const
{
    if (state.now) return state.now();
    // Steady clock seconds count from an arbitrary start, so they serve for differences and order,
    // not as a calendar date.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void CallIntents::say(const std::string& line)
{
    if (log) log(line);
}

bool CallIntents::handlesIntent(Kind kind)
{
    return kind != Kind::Other;
}

std::u16string CallIntents::stripNonASCII(const std::u16string& text)
{
    std::u16string out;
    // Both halves of a UTF-16 surrogate pair are above 127, so an emoji goes as a whole, and so do
    // invisible direction marks. Blanks and plus signs stay: U+202A followed by "+49 30" gives
    // "+49 30".
    for (char16_t c : text)
        if (c <= 127) out += c;
    return out;
}

std::optional<Person> CallIntents::personOf(const Intent& intent)
{
    if (intent.contacts.empty()) return std::nullopt;
    const Person& p = intent.contacts.front();
    // The first match is taken as it is, even when its own handle is empty too; its matches are
    // not searched in turn.
    if (p.handleValue.value_or(u"").empty() && !p.siriMatches.empty()) return p.siriMatches.front();
    return p;
}

CallRecordResolution CallIntents::resolveCallRecordToCallBack(const Intent& intent) const
{
    CallRecordResolution r;
    for (const Person& p : intent.contacts) {
        CallRecord c;
        std::string id = std::to_string(r.records.size());
        c.identifier = std::u16string(id.begin(), id.end());
        c.dateCreated = now();
        c.caller = p;
        r.records.push_back(c);
    }
    r.result = r.records.empty()      ? PersonResolution::NeedsValue
               : r.records.size() == 1 ? PersonResolution::Success
                                       : PersonResolution::Disambiguation;
    return r;
}

std::vector<PersonResolution> CallIntents::resolveContacts(const Intent& intent) const
{
    PersonResolution r;
    r.resultClass = intent.kind == Kind::StartCall ? "INStartCallContactResolutionResult" : "INPersonResolutionResult";
    if (intent.contacts.empty()) return {r};
    for (const Person& p : intent.contacts) {
        // A contact with matches is replaced by them: one contact with three matches gives three
        // people and so Disambiguation, though the intent named just one.
        if (!p.siriMatches.empty()) r.people.insert(r.people.end(), p.siriMatches.begin(), p.siriMatches.end());
        else r.people.push_back(p);
    }
    r.result = r.people.size() == 1 ? PersonResolution::Success : PersonResolution::Disambiguation;
    return {r};
}

Response CallIntents::confirm(const Intent& intent)
{
    Response r;
    r.code = Ready;
    r.activity.activityType = class_name(intent.kind);
    return r;
}

Response CallIntents::handle(const Intent& intent)
{
    Response r;
    // Nothing is dialled here; that waits until the activity comes back through
    // continueUserActivity.
    r.code = intent.kind == Kind::SearchCallHistory ? FailureRequiringAppLaunch : ContinueInApplication;
    r.activity.activityType = class_name(intent.kind);
    return r;
}

int CallIntents::unreleasedWithNumber(const std::u16string& number) const
{
    // The texts must be equal character by character: "+49 30" does not find a call kept as
    // "+4930". Released records are passed over because they can stay in the list after their call
    // is over.
    for (size_t i = 0; i < state.cxCalls.size(); i++)
        if (!state.cxCalls[i].released && state.cxCalls[i].number == number) return int(i);
    return -1;
}

void CallIntents::dial(const std::optional<Person>& person, const std::u16string& number, int videoMode)
{
    if (!forms) return;
    IosString name = person ? person->displayName : std::nullopt;
    // Only a handle marked as a phone number takes the number path; an e-mail or unknown type, or
    // no person at all, takes the SIP path.
    if (person && person->handleType == HandlePhoneNumber) forms->event_dial_number_(number, name, videoMode);
    else forms->event_dial_sip_(number, name, videoMode);
}

bool CallIntents::continueUserActivity(const UserActivity& activity)
{
    say("continueUserActivity " + activity.activityType);
    if (activity.activityType == BROWSING_WEB) {
        if (!openURL || !activity.webpageURL) return false;
        return openURL(*activity.webpageURL, activity.referrerURL.value_or(""));
    }
    // An activity without an intent leaves nothing to dial but counts as handled.
    if (!activity.intent) return true;
    const Intent& intent = *activity.intent;
    std::optional<Person> person = personOf(intent);
    std::u16string number = stripNonASCII(person ? person->handleValue.value_or(u"") : u"");
    std::string cls = class_name(intent.kind);
    auto line = [&] {
        return "continueUserActivity " + cls + " " + std::to_string(forms ? 1 : 0) + " intent=" + cls +
               " person=" + describe(person) + " number=" + ios_utf8(number) +
               " numtype=" + std::to_string(person ? person->handleType : 0);
    };
    // The index is good only while cxCalls is unchanged, so it has to be used right after
    // unreleasedWithNumber gave it.
    auto releaseAt = [&](int index) {
        CxCall& c = state.cxCalls[size_t(index)];
        if (release) release(c);
        else c.released_now(now());
    };
    switch (intent.kind) {
    case Kind::StartVideoCall: {
        int i = unreleasedWithNumber(number);
        if (i >= 0) {
            say("continueUserActivity INStartVideoCallIntent released_now " + std::to_string(i) + " " +
                std::to_string(state.cxCalls.size()));
            releaseAt(i);
            return true;
        }
        say(line());
        dial(person, number, 1);
        return true;
    }
    case Kind::StartAudioCall:
        say(line());
        dial(person, number, 2);
        return true;
    case Kind::StartCall: {
        int i = unreleasedWithNumber(number);
        // Both conditions count: an audio or unspecified start call dials even when a call with
        // that number is running.
        if (intent.callCapability == VideoCall && i >= 0) {
            say("continueUserActivity INStartCallIntent released_now 2 " + std::to_string(i) + " " +
                std::to_string(state.cxCalls.size()));
            releaseAt(i);
            return true;
        }
        say(line());
        // Video mode for the core: 1 is video, 2 audio, 0 when the intent leaves it open.
        int mode = intent.callCapability == VideoCall ? 1 : intent.callCapability == AudioCall ? 2 : 0;
        dial(person, number, mode);
        return true;
    }
    default: return true;
    }
}
