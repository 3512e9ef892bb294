// The signaling app's calls: the list of calls it has seen, their reports to
// the native call screen or as local notifications, and the call-screen
// actions and notification taps that come back.
#include <cstdlib>
#include <cstring>

#include "signaling/signaling_app.h"

namespace {

// The values index the words of each row, so their order must match the order in the table. A new
// word goes before W_COUNT and into every row at the same place. A row that is too short still
// compiles and leaves a null pointer at its end.
enum Word { W_CALL_FROM, W_MISSED_CALL_FROM, W_SHOW, W_CONNECT, W_REJECT, W_HANG_UP, W_CALL_BACK, W_VIA, W_AND, W_BY,
            W_FOR, W_COUNT };

// The words by language index; a language without its own row shows English.
struct WordRow {
    // Compared with languageIndex. It is a key, not the row's position in the table.
    int language;
    const char* words[W_COUNT];
};
// The English row has to stay first, because Word falls back to WORDS[0] without looking at its
// language.
const WordRow WORDS[] = {
    { 6, { "Call from", "Missed call from", "Show", "Connect", "Reject", "hang up", "Call back", "via", "and", "by",
           "for" } },
    { 11, { "Anruf von", "Verpasster Anruf von", "Anzeigen", "Verbinden", "Ablehnen", "auflegen", "Zurückrufen",
            "über", "und", "durch", "für" } },
};

// For log lines: a null pointer must not reach a %s, and the dash keeps a missing value apart from
// an empty one.
const char* D(const char* s) { return s ? s : "-"; }
// For building strings: a std::string must not be made from a null pointer.
const char* E(const char* s) { return s ? s : ""; }

void SetText(char** field, const char* value)
{
    // Setting a field to its own pointer must change nothing. Without this test the text would be
    // freed first and then copied from freed memory. A pointer into the middle of the field's text
    // is not caught, so callers must not pass one.
    if (*field == value) return;
    free(*field);
    *field = value ? strdup(value) : nullptr;
}

// Null equals nothing, not even another null. A call without an id therefore never matches an
// empty notification slot.
bool Same(const char* a, const char* b) { return a && b && !strcmp(a, b); }

// The text after a prefix at the start of ref, or none.
const char* After(const char* ref, const char* prefix)
{
    // "hold:42" with the prefix "hold:" gives "42". "hold:" alone gives an empty text, not null,
    // so callers that need an id must also test the first character.
    size_t n = strlen(prefix);
    return strncmp(ref, prefix, n) ? nullptr : ref + n;
}

}  // namespace

unsigned SignalingApp::Flags(const SignalingCallFlags& f)
{
    // Only bytes 0 to 4 become call-screen flags. Bytes 5 and 6 are not passed on: the reports
    // read them directly to decide how and where to show the call.
    return (f.bytes[0] ? CX_FLAG_VIDEO : 0) | (f.bytes[1] ? CX_FLAG_DTMF : 0) | (f.bytes[2] ? CX_FLAG_HOLDING : 0) |
           (f.bytes[3] ? CX_FLAG_GROUPING : 0) | (f.bytes[4] ? CX_FLAG_UNGROUPING : 0);
}

const char* SignalingApp::Word(int word) const
{
    // A plain search is enough for so few rows. With languageIndex 11 the second row answers; with
    // 3, which has no row, the loop ends and English is used.
    for (const WordRow& r : WORDS)
        if (r.language == languageIndex) return r.words[word];
    return WORDS[0].words[word];
}

std::string SignalingApp::DisplayText(const char* dn, const char* sip, const char* number, bool extended,
                                      const char* transferring, const char* diverting, const char* called) const
{
    // The first value that is not null wins, so an empty name still hides the address and the
    // number. With nothing known the text starts empty.
    std::string text = dn ? dn : sip ? sip : number ? number : "";
    if (extended) {
        // The order of the parts is the order in the text. In English, dn "Sales" with diverting
        // "20" and called "30" becomes "Sales via 20 for 30", and a transferring party would come
        // before both as "by ...".
        const struct {
            int word;
            const char* value;
        } parts[] = { { W_BY, transferring }, { W_VIA, diverting }, { W_FOR, called } };
        for (auto& p : parts)
            if (p.value) text += std::string(" ") + Word(p.word) + " " + p.value;
    }
    return text;
}

std::string SignalingApp::Title(int word, const char* dn, const char* number, const char* sip) const
{
    // Here the number comes before the sip address, the other way round from DisplayText. The last
    // resort, "anonymous", is the same in every language.
    return std::string(Word(word)) + " " + (dn ? dn : number ? number : sip ? sip : "anonymous");
}

std::string SignalingApp::NotificationText(const char* diverting, const char* called) const
{
    // The called party is named first: diverting "20" and called "30" give "via 30 and 20" in
    // English.
    if (diverting && called) return std::string(Word(W_VIA)) + " " + called + " " + Word(W_AND) + " " + diverting;
    if (diverting) return std::string(Word(W_VIA)) + " " + diverting;
    // Reached whenever there is no diverting party, even if called is set. The text is then the
    // app's name and a blank, so it is not empty even without a name.
    return std::string(E(app)) + " ";
}

// ------------------------------------------------------------ call list

SignalingAppCall* SignalingApp::FindCall(const char* id)
{
    // A missing id matches no entry, not even one that was stored without an id.
    if (!id) return nullptr;
    for (SignalingAppCall* c = calls.front(); c; c = c->goNext())
        if (c->id && !strcmp(c->id, id)) return c;
    return nullptr;
}

SignalingAppCall* SignalingApp::AddCall(const char* id, bool incoming, const char* number, int32 numOff,
                                        const char* sip, const char* dn, const char* diverting, const char* called)
{
    // Has to be asked before the new entry goes in: only the step from no calls to one turns
    // showing over the lock screen on. RemoveCall turns it off again after the last.
    if (calls.empty() && registrationUser) registrationUser->ShowIfLocked(true);
    SignalingAppCall* c = new SignalingAppCall;
    c->incoming = incoming;
    // Every text is copied, so the caller's pointers need to live only until this returns.
    SetText(&c->id, id);
    SetText(&c->number, number);
    c->numOff = numOff;
    SetText(&c->sip, sip);
    SetText(&c->dn, dn);
    SetText(&c->diverting, diverting);
    SetText(&c->called, called);
    calls.push_back(c);
    return c;
}

void SignalingApp::RemoveCall(SignalingAppCall* c)
{
    // Deleting the element must also take it out of the list, as the test below relies on. The
    // entry and its texts are gone afterwards, so anything still needed from them has to be used
    // before this call.
    delete c;
    if (calls.empty() && registrationUser) registrationUser->ShowIfLocked(false);
}

// -------------------------------------------------------- notifications

void SignalingApp::RemoveNotification(const char* ref)
{
    LogS("SignalingApp::RemoveNotification ref=%s", ref);
    if (notificationsEnabled && notifications) notifications->RemoveNotification(ref);
}

void SignalingApp::RemoveCallNotifications(char** id)
{
    // An empty slot is normal, so callers need not test it first.
    if (!*id) return;
    // The slot does not say whether the call was last posted as active or as held, so both
    // references are removed.
    RemoveNotification(("drop:" + std::string(*id)).c_str());
    RemoveNotification(("hold:" + std::string(*id)).c_str());
    // Comes last because the two references above are built from this text.
    free(*id);
    *id = nullptr;
}

void SignalingApp::RecordNotificationCall(const char* id)
{
    // A call without an id cannot be found again later, so it is not recorded.
    if (!id) return;
    // The first slot is filled when it is empty, and the same id again changes nothing there. Any
    // other id goes to the second slot and replaces what it held.
    if (!firstNotificationCall) SetText(&firstNotificationCall, id);
    else if (strcmp(firstNotificationCall, id)) SetText(&secondNotificationCall, id);
}

void SignalingApp::ForgetNotificationCall(const char* id)
{
    // Clears only the record. The notification itself is left alone, which is the difference from
    // RemoveCallNotifications.
    if (Same(id, firstNotificationCall)) SetText(&firstNotificationCall, nullptr);
    else if (Same(id, secondNotificationCall)) SetText(&secondNotificationCall, nullptr);
}

char* SignalingApp::AvatarUrl(const char* sip, const char* dn)
{
    // Adds the user's own domains and sip address to the caller's. Without an avatar consumer the
    // notification simply goes out with no picture.
    return avatarConsumer ? avatarConsumer->GetAvatarUrl(sip, dn, domain, appdomain, ownSip) : nullptr;
}

void SignalingApp::PostIncoming(const char* id, const char* dn, const char* sip, const char* number,
                                const char* diverting, const char* called, bool connect)
{
    LogS("SignalingApp::ReportIncomingCall uuid=%s", D(id));
    // The title is built from the plain values, not from DisplayText. Diversion details go into
    // the text below it.
    std::string title = Title(W_CALL_FROM, dn, number, sip);
    std::string text = NotificationText(diverting, called);
    char* avatar = AvatarUrl(sip, dn);
    // The address carries a proof of the avatar token: the log shows that
    // there is one, not the address.
    if (avatar) LogS("avatarUrl %s", "(set)");
    // The reference is the bare call id, with no prefix. The tap handler takes any reference
    // without a known prefix for an incoming call to answer or reject. When connect is false the
    // Connect label is left out.
    if (notificationsEnabled && notifications)
        notifications->AddNotification(id, NOTIFICATION_PHONE_CALL, title.c_str(), text.c_str(), nullptr, avatar,
                                       nullptr, Word(W_SHOW), connect ? Word(W_CONNECT) : nullptr, Word(W_REJECT),
                                       nullptr, nullptr, this);
    // The address stays ours after the call, and free accepts null when there was no picture.
    free(avatar);
}

void SignalingApp::PostActive(const char* id, const char* dn, const char* sip, const char* number,
                              const char* diverting, const char* called)
{
    LogS("SignalingApiConsumer::NotificationTerminateCall uuid=%s", D(id));
    // The prefix keeps this notification apart from the incoming one, which uses the bare id, and
    // tells the tap handler that action 1 means hang up.
    std::string ref = "drop:" + std::string(E(id));
    std::string title = Title(W_CALL_FROM, dn, number, sip);
    std::string text = NotificationText(diverting, called);
    if (notificationsEnabled && notifications)
        notifications->AddNotification(ref.c_str(), NOTIFICATION_END_PHONE_CALL, title.c_str(), text.c_str(), nullptr,
                                       nullptr, nullptr, Word(W_HANG_UP), nullptr, nullptr, nullptr, nullptr, this);
}

void SignalingApp::PostHeld(const char* id, const char* dn, const char* sip, const char* number,
                            const char* diverting, const char* called)
{
    LogS("SignalingApiConsumer::NotificationHoldTerminateCall uuid=%s", D(id));
    // Call "42" gets the reference "hold:42". Action 1 on it retrieves the call and action 2 ends
    // it, where "drop:42" would hang up on action 1.
    std::string ref = "hold:" + std::string(E(id));
    std::string title = Title(W_CALL_FROM, dn, number, sip);
    std::string text = NotificationText(diverting, called);
    if (notificationsEnabled && notifications)
        notifications->AddNotification(ref.c_str(), NOTIFICATION_HOLD_PHONE_CALL, title.c_str(), text.c_str(),
                                       nullptr, nullptr, nullptr, nullptr, Word(W_CONNECT), Word(W_HANG_UP), nullptr,
                                       nullptr, this);
}

void SignalingApp::PostMissed(const char* id, const char* dn, const char* sip, const char* number, int32 numOff,
                              const char* diverting, const char* called)
{
    LogS("SignalingApp::ReportMissedCall uuid=%s sip=%s num=%s(%d)", D(id), D(sip), D(number), (int)numOff);
    // The call is over, so the reference says whom to call back instead of naming the call. A sip
    // address is preferred. Number "0123" gives "numOff:0123" when numOff is not zero and
    // "num:0123" otherwise. With neither the reference is empty.
    std::string ref = sip ? "sip:" + std::string(sip)
                          : number ? std::string(numOff ? "numOff:" : "num:") + number : std::string();
    std::string title = Title(W_MISSED_CALL_FROM, dn, number, sip);
    std::string text = NotificationText(diverting, called);
    // Leaves before the picture's address is built, so there is nothing to free on this path.
    if (!notificationsEnabled || !notifications) return;
    char* avatar = AvatarUrl(sip, dn);
    notifications->AddNotification(ref.c_str(), NOTIFICATION_END_PHONE_CALL, title.c_str(), text.c_str(), nullptr,
                                   avatar, nullptr, Word(W_CALL_BACK), nullptr, nullptr, nullptr, nullptr, this);
    free(avatar);
}

// ---------------------------------------------------------------- reports

void SignalingApp::RingtoneSelected(const char* ringtone)
{
    if (cxSupported && callKit) callKit->CxUse(true, ringtone, true, 2, 1);
}

void SignalingApp::ReportNewIncomingCall(const char* id, const char* number, int32 numOff, const char* sip,
                                         const char* dn, const char* diverting, const char* called,
                                         const char* transferring, SignalingCallFlags flags)
{
    LogS("SignalingApp::ReportNewIncomingCall uuid: %s number: %s(%d) sip: %s name: %s diverting: %s called: %s "
         "transfering: %s",
         D(id), D(number), (int)numOff, D(sip), D(dn), D(diverting), D(called), D(transferring));
    std::string display = DisplayText(dn, sip, number, flags.bytes[5] != 0, transferring, diverting, called);
    // A repeated report for a known id adds no second entry, while a call without an id is added
    // each time. With a call screen the entry keeps the composed text as its name.
    if (!FindCall(id) || !id)
        AddCall(id, true, number, numOff, sip, cxSupported ? display.c_str() : dn, diverting, called);
    bool outgoingUnconnected = false;
    // Looks for a call of ours that is not connected. Answer gives up when it meets one still
    // alerting, so the notification below then offers no Connect.
    for (SignalingAppCall* c = calls.front(); c; c = c->goNext())
        if (!c->incoming && !c->connected) outgoingUnconnected = true;
    // Placed after AddCall on purpose: an unwanted call is not shown, but it stays in the list so
    // that its later reports still find it.
    if (dnd) return;
    if (cxSupported) {
        if (callKit) callKit->CxReportNewIncomingCall(id, number, display.c_str(), diverting, called, Flags(flags));
        return;
    }
    PostIncoming(id, dn, sip, number, diverting, called, !outgoingUnconnected);
}

void SignalingApp::ReportOutgoingCallAlerting(const char* id, const char* dn, const char* sip, const char* number,
                                              int32 numOff, bool ignoreCallScreen)
{
    LogS("SignalingApp::ReportOutgoingCallAlerting %s ignoreCallkit %d", D(id), (int)ignoreCallScreen);
    // When the caller asks to ignore the call screen, the else branch runs even though a screen is
    // supported. The call then gets a local notification, unless a user interface session is open.
    if (cxSupported && !ignoreCallScreen) {
        if (callKit) callKit->CxReportOutgoingCallConnecting(id);
    }
    else if (!uiSessions) {
        // The call is posted as active while it is still alerting, so that the user can already
        // hang it up. Recording it lets ReportCallEnded take the notification away if nobody
        // answers.
        PostActive(id, dn, sip, number, nullptr, nullptr);
        RecordNotificationCall(id);
    }
    // The notification work above is done for repeated reports as well. Only the list entry must
    // not be doubled.
    if (FindCall(id)) return;
    AddCall(id, false, number, numOff, sip, dn, nullptr, nullptr);
}

void SignalingApp::ReportCallConnected(const char* id, bool connected, const char* number, int32 numOff,
                                       const char* sip, const char* dn, const char* diverting, const char* called,
                                       SignalingCallFlags flags)
{
    LogS("SignalingApp::ReportCallConnected uuid: %s connected: %s ignoreCallkit:%d", D(id),
         connected ? "true" : "false", (int)flags.bytes[5]);
    // Here byte 5 means that the call screen is to be left out, as the log line says. The call's
    // details go to the screen first and the connected state after them.
    if (cxSupported && connected && !flags.bytes[5] && callKit) {
        callKit->CxReportCallUpdated(id, number, dn, diverting, called, Flags(flags));
        callKit->CxReportOutgoingCallConnected(id);
    }
    if (SignalingAppCall* c = FindCall(id)) {
        // The notification under the bare id offered to answer, which is no longer possible. A
        // held call coming back has passed this point before and has no such notification.
        if (c->incoming && !c->held) RemoveNotification(c->id);
        c->connected = true;
        c->held = false;
        if (!cxSupported && !uiSessions) {
            // Uses what the entry has stored, not the arguments, so the texts match what was shown
            // while the call rang.
            PostActive(c->id, c->dn, c->sip, c->number, c->diverting, c->called);
            RecordNotificationCall(c->id);
        }
        return;
    }
    // A call that was never announced is taken for an outgoing one. The diverting and called
    // parties are not kept for it.
    SignalingAppCall* c = AddCall(id, false, number, numOff, sip, dn, nullptr, nullptr);
    c->connected = true;
    if (!cxSupported && !uiSessions) {
        PostActive(id, dn, sip, number, nullptr, nullptr);
        RecordNotificationCall(id);
    }
}

void SignalingApp::ReportCallHold(const char* id)
{
    LogS("SignalingApp::ReportCallHold uuid: %s", D(id));
    // The screen is told even when the list does not know the call.
    if (cxSupported && callKit) callKit->CxRequestSetHeldCall(id, true);
    if (SignalingAppCall* c = FindCall(id)) {
        // Both fields change together, so that the entry never counts as connected and held at
        // once. UserSession later picks the kind of notification by held.
        c->connected = false;
        c->held = true;
    }
}

void SignalingApp::ReportCallRetrieve(const char* id)
{
    LogS("SignalingApp::ReportCallRetrieve uuid: %s", D(id));
    // Only the call screen is told. The list entry becomes connected again when signaling reports
    // the call as connected.
    if (cxSupported && callKit) callKit->CxRequestSetHeldCall(id, false);
}

void SignalingApp::ReportNameIdentification(const char* id, const char* number, const char* sip, const char* dn,
                                            const char* diverting, const char* called, const char* transferring,
                                            SignalingCallFlags flags)
{
    LogS("SignalingApp::ReportNameIdentification uuid: %s number: %s sip: %s name: %s diverting: %s called: %s "
         "transfering: %s extended: %d",
         D(id), D(number), D(sip), D(dn), D(diverting), D(called), D(transferring), (int)flags.bytes[6]);
    // In this report byte 6 asks for the extended text, and byte 5 keeps the call screen out.
    // ReportNewIncomingCall reads byte 5 for the extended text instead.
    std::string display = DisplayText(dn, sip, number, flags.bytes[6] != 0, transferring, diverting, called);
    if (cxSupported && !flags.bytes[5] && callKit)
        callKit->CxReportCallUpdated(id, number, display.c_str(), diverting, called, Flags(flags));
    SignalingAppCall* c = FindCall(id);
    if (!c) {
        LogS("SignalingApp::ReportNameIdentification no call found for uuid=%s name=%s", D(id), D(dn));
        return;
    }
    // Only a call that still rings has an incoming notification to renew. For outgoing, held or
    // connected calls a new name must not bring the offer to answer back.
    if (!c->incoming || c->held || c->connected) return;
    LogS("SignalingApp::ReportNameIdentification uuid=%s old=%s new=%s remoteDn=%s", D(id), D(c->dn), D(dn), D(dn));
    SetText(&c->dn, dn);
    if (cxSupported) return;
    // Both notifications use the call id as reference, so the old one has to go first. The other
    // way round, the removal would take the new one away.
    RemoveNotification(c->id);
    PostIncoming(c->id, c->dn, c->sip, c->number, c->diverting, c->called, true);
}

void SignalingApp::ReportCallEnded(const char* id, int32 reason, bool ignoreCallScreen, const char* reconnectId)
{
    LogS("SignalingApp::ReportCallEnded uuid: %s reason: %d ignoreCallkit: %d reconnectUuid: (%s)", D(id),
         (int)reason, (int)ignoreCallScreen, E(reconnectId));
    // The screen may know the call by the id it reconnects under, so that one is preferred.
    // Everything below goes on with id.
    if (cxSupported && !ignoreCallScreen && callKit) callKit->CxReportCallEnded(reconnectId ? reconnectId : id, reason);
    if (SignalingAppCall* c = FindCall(id)) {
        if (c->connected && !cxSupported) {
            // A connected call has its hang-up notification in one of the two slots, if it has one
            // at all. The slot decides, not the state of the call.
            if (Same(c->id, firstNotificationCall)) RemoveCallNotifications(&firstNotificationCall);
            else if (Same(c->id, secondNotificationCall)) RemoveCallNotifications(&secondNotificationCall);
        }
        else if (!c->connected && c->incoming) {
            // The call was never answered, so what is still shown is the incoming notification
            // under the bare id.
            if (!cxSupported) RemoveNotification(c->id);
            // A held call was answered before and was not missed. Reason 4 and do-not-disturb also
            // suppress the notification, as they do in ReportMissedCall. The entry's texts are
            // used here, so this must come before RemoveCall.
            if (reason != 4 && !c->held && !dnd)
                PostMissed(c->id, c->dn, c->sip, c->number, c->numOff, c->diverting, c->called);
        }
        else if (!c->connected && !c->incoming && !cxSupported) {
            // An outgoing call that ends unconnected takes its hang-up
            // notification with it: nothing is left to hang up.
            if (Same(c->id, firstNotificationCall)) RemoveCallNotifications(&firstNotificationCall);
            else if (Same(c->id, secondNotificationCall)) RemoveCallNotifications(&secondNotificationCall);
        }
        // From here on c must not be touched.
        RemoveCall(c);
    }
    // Also clears the record for a call that was not in the list or was on hold. If the slot was
    // already emptied above, nothing matches and nothing happens.
    if (!cxSupported) ForgetNotificationCall(id);
    // Arms the timer when signaling counts one call and does not close anything here. UserSession,
    // which closes the link at once, asks for a count of zero.
    if (defaultProviderRemoved && !uiSessions && signaling && signaling->CallCount() == 1)
        TimerStart(&defaultProviderTimer, DefaultProviderUser(), SIGNALING_APP_RELEASE_STEP_MS);
}

void SignalingApp::ReportMissedCall(const char* id, const char* number, int32 numOff, const char* sip,
                                    const char* dn, int32 reason)
{
    LogS("SignalingApp::ReportMissedCall uuid: %s number: %s(%d) sip: %s name: %s reason: %d", D(id), D(number),
         (int)numOff, D(sip), D(dn), (int)reason);
    if (reason == 4 || dnd) return;
    // Only the latest id is remembered: reports for A, A, B post two notifications, while A, B, A
    // post three.
    if (Same(id, lastMissedCall)) return;
    // Recorded only once the call is really to be posted. A report suppressed by its reason or by
    // do-not-disturb leaves the record as it was.
    SetText(&lastMissedCall, id);
    PostMissed(id, dn, sip, number, numOff, nullptr, nullptr);
}

void SignalingApp::RequestStartCall(const char* id, const char* number, const char* dn, bool video, bool complete)
{
    LogS("SignalingApp::RequestStartCall uuid: %s number: %s name: %s", D(id), D(number), D(dn));
    // With a call screen signaling is not called here. The screen answers with CxStartCallAction,
    // and that starts the call. Calling both would start it twice.
    if (cxSupported && callKit) callKit->CxRequestStartCall(id, number, dn, video);
    else if (signaling) signaling->PhoneStartCallAction(id, number, dn, video, complete);
}

void SignalingApp::RequestStartRinging(const char* id)
{
    SignalingAppCall* c = FindCall(id);
    // Noted before the decision below, so that a request held back now is still known when the
    // screen appears.
    if (c) c->ringingRequested = true;
    LogS("SignalingApp::RequestStartRinging uuid: %s %u %u %u", D(id), (unsigned)cxSupported, (unsigned)(c != nullptr),
         c ? (unsigned)c->incomingUiShown : 1u);
    // If the request comes first, this returns and CxShowIncomingCallUI starts the ringing. If the
    // screen comes first, the flag is already set and ringing starts below. A call missing from
    // the list is not held back.
    if (c && cxSupported && !c->incomingUiShown) return;
    if (signaling) signaling->StartRinging(id);
}

void SignalingApp::UserSession(bool started)
{
    LogS("SignalingApp::UserSession %d(%d) (%s) (%s) hw:%s defaultApi:%s calls:%d", (int)started, (int)uiSessions,
         D(firstNotificationCall), D(secondNotificationCall), D(hw), D(defaultProvider), calls.empty() ? 0 : 1);
    // The count is unsigned, so an end without a matching start is ignored instead of wrapping
    // round to a huge number.
    if (started) uiSessions++;
    else if (uiSessions) uiSessions--;
    // With a session open the notifications for hanging up are not needed. This runs on every
    // change that leaves a session open, and on empty slots it does nothing.
    if (uiSessions) {
        RemoveCallNotifications(&firstNotificationCall);
        RemoveCallNotifications(&secondNotificationCall);
        return;
    }
    // The last session has closed, so each listed call with an id gets a notification through
    // which it can still be controlled.
    for (SignalingAppCall* c = calls.front(); c; c = c->goNext()) {
        if (!c->id) continue;
        if (c->held) PostHeld(c->id, c->dn, c->sip, c->number, c->diverting, c->called);
        else PostActive(c->id, c->dn, c->sip, c->number, c->diverting, c->called);
        RecordNotificationCall(c->id);
    }
    // Without the phone web app, the PBX link of a softphone that is not the
    // registered default lives only while calls need it.
    if ((defaultProviderRemoved || !hw) && signaling && signaling->CallCount() == 0) CloseClientNow();
    // A null title stays null, since it tells Focus that there is no window to raise.
    if (windowTitle) SetText(&windowTitle, SIGNALING_APP_WINDOW_TITLE);
}

// ------------------------------------------------------ call-screen actions

void SignalingApp::CxStartCallAction(const char* uuid, const char* number, const char* name, bool video)
{
    LogS("SignalingApp::CxStartCallAction");
    // The call screen has no complete argument of its own to hand back, so true is passed.
    if (signaling) signaling->PhoneStartCallAction(uuid, number, name, video, true);
}

void SignalingApp::CxAnswerCallAction(const char* uuid)
{
    if (signaling) signaling->PhoneAnswerCallAction(uuid);
}

void SignalingApp::CxEndCallAction(const char* uuid, int error)
{
    if (signaling) signaling->PhoneEndCallAction(uuid, error);
}

void SignalingApp::CxSetHeldCallAction(const char* uuid, bool held)
{
    if (!signaling) return;
    // One call-screen action covers both directions, while signaling has a separate action for
    // each. The list changes only when signaling reports back.
    if (held) signaling->PhoneHoldCallAction(uuid);
    else signaling->PhoneRetrieveCallAction(uuid);
}

void SignalingApp::CxSetMutedCallAction(const char* uuid, bool muted)
{
    if (signaling) signaling->PhoneSetMutedCallAction(uuid, muted);
}

void SignalingApp::CxAudioRouteChanged(const char* uuid, const char* route)
{
    if (signaling) signaling->PhoneAudioRouteChanged(uuid, route);
}

void SignalingApp::CxPlayDtmfCallAction(const char* uuid, const char* digits)
{
    if (signaling) signaling->PhonePlayDtmfCallAction(uuid, digits);
}

void SignalingApp::CxCallError(const char* uuid, int error)
{
    // There is no separate error path: signaling ends the call with the error as its code.
    if (signaling) signaling->PhoneEndCallAction(uuid, error);
}

void SignalingApp::CxShowIncomingCallUI(const char* uuid)
{
    SignalingAppCall* c = FindCall(uuid);
    if (!c) return;
    // Set before the test, so that a ringing request arriving later passes straight through
    // RequestStartRinging.
    c->incomingUiShown = true;
    // Makes up for a request that came before the screen was shown. Without one the call stays
    // silent until RequestStartRinging is called.
    if (c->ringingRequested && signaling) signaling->PhoneStartRinging(uuid);
}

void SignalingApp::CxCheckIncomingCall(const char* uuid)
{
    if (signaling) signaling->PhoneCheckIncomingCall(uuid);
}

// ------------------------------------------------------ notification taps

void SignalingApp::Focus()
{
    // Both the window title and a launcher are needed. Missing either is no error, and the tap
    // then raises no window.
    if (windowTitle && launcherUser) launcherUser->LauncherApiFocus(app, windowTitle);
}

void SignalingApp::LocalNotificationClicked(const char* ref, int action, const char*)
{
    LogS("SignalingApp::LocalNotificationClicked ref: %s action: %u", D(ref), (unsigned)action);
    if (!ref) return;
    const char* rest;
    // Action 0 only brings the window forward, whatever the reference says.
    if (action == 0) Focus();
    else if (action == 1) {
        // These references come from missed calls. Answer does not pick up anything for them but
        // dials the caller back.
        if (After(ref, "sip:") || After(ref, "numOff:") || After(ref, "num:")) {
            Focus();
            Answer(ref);
        }
        else if ((rest = After(ref, "drop:"))) {
            if (*rest && signaling) signaling->PhoneEndCallAction(rest, 0);
        }
        else if ((rest = After(ref, "hold:"))) {
            // Without an id there is nothing to retrieve, and going on would still put the other
            // calls on hold.
            if (!*rest) return;
            // Signaling retrieves the call here. Answer then only puts connected calls on hold and
            // updates the list, since it sends nothing more for a "hold:" reference.
            if (signaling) signaling->PhoneRetrieveCallAction(rest);
            Answer(ref);
        }
        else {
            // No known prefix: the reference is the id of an incoming call.
            Focus();
            Answer(ref);
        }
    }
    else if (action == 2) {
        // For a held call the id after the prefix is ended. Any other reference that is not empty
        // is passed on whole, which rejects an incoming call by its bare id.
        if ((rest = After(ref, "hold:"))) {
            if (*rest && signaling) signaling->PhoneEndCallAction(rest, 0);
        }
        else if (*ref && signaling)
            signaling->PhoneEndCallAction(ref, 0);
    }
}

void SignalingApp::Answer(const char* ref)
{
    LogS("SignalingApp::PhoneAnswerCallAction %s", ref);
    // A call back beside the person's own dial still being set up is not
    // made (the terminal says why), and holds nothing.
    const char* wanted = After(ref, "sip:") ? After(ref, "sip:") : After(ref, "numOff:") ? After(ref, "numOff:")
                                                                                        : After(ref, "num:");
    // Must come before the loop below: once it has run, the other calls are on hold, and a dial
    // refused after that would leave them there for nothing.
    if (wanted && signaling && signaling->DialNotMadeNow(wanted)) return;
    for (SignalingAppCall* c = calls.front(); c; c = c->goNext()) {
        if (c->connected) {
            // Calls in progress are put on hold before the new one is answered or dialed. The
            // entry is changed at once, without waiting for ReportCallHold.
            if (signaling) signaling->PhoneHoldCallAction(c->id);
            c->connected = false;
            c->held = true;
        }
        // A call of ours still alerting: answering now would leave it behind.
        else if (!c->incoming && !c->held) return;
        else if (c->incoming && !uiSessions) {
            c->connected = true;
            c->held = false;
        }
    }
    // Asked only now because the loop also keeps the list up to date, which does not depend on
    // signaling.
    if (!signaling) return;
    const char* rest;
    if ((rest = After(ref, "sip:"))) {
        // An address goes in as the second argument, with the fifth one true. "sip:" with nothing
        // after it dials nothing.
        if (*rest) signaling->PhoneDialNumber(nullptr, rest, nullptr, 0, true, true);
    }
    else if ((rest = After(ref, "numOff:"))) {
        // A number goes in as the first argument. "numOff:0123" dials "0123" with the last
        // argument true.
        if (*rest) signaling->PhoneDialNumber(rest, nullptr, nullptr, 0, false, true);
    }
    else if ((rest = After(ref, "num:"))) {
        // The same call as for "numOff:" except for the last argument, which is false. That is the
        // only reason the two prefixes are kept apart.
        if (*rest) signaling->PhoneDialNumber(rest, nullptr, nullptr, 0, false, false);
    }
    else if (After(ref, "hold:")) {
    }
    else if (*ref)
        signaling->PhoneAnswerCallAction(ref);
}
