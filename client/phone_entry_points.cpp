/*
 * Carries events from the platform into the client logic as plain functions over one shared
 * browser pointer. Most calls go straight through: to the launcher APIs, to the notification
 * users, to the call screen user or to a setting on the browser, and they do nothing while no
 * browser is set. Dialing is the exception, since a signaling app may take the call before the
 * launchers see it and may leave a refusal text to be read afterwards. The pointer, that text and
 * the early call screen flag are unlocked statics, so the functions must stay on one thread.
 */
#include "client/phone_entry_points.h"

#include <cstring>
#include <optional>

#include "appservice/launcherapihandler.h"
#include "client/browser.h"
#include "runtime/debug.h"

namespace {

// Borrowed, not owned: nothing here deletes it. Null before a browser is set and after
// phone_set_browser(nullptr), so each use has to test it first.
Browser* current = nullptr;
// Why the platform's last dial was not made ("" when it was).
std::string dialRefusal;
// Limits the bytes kept after filtering, not the length of the input.
constexpr size_t MAX_CLEAN_NUMBER = 1023;

// Runs f synchronously on a snapshot of the list, so lambdas may capture the caller's arguments by
// reference. A launcher API added by one of the calls is not reached in the same round.
template <class F> void EveryLauncher(F f)
{
    if (!current) return;
    // A copy: a call may end with a launcher API leaving the list.
    std::vector<ILauncherApi*> list = current->LauncherApis();
    for (ILauncherApi* api : list) f(api);
}

// The action codes passed by the callers are 0 for a click, 1 for accept, 2 for reject and 3 for
// reply; text is null except for a reply. As with the launchers, the list is copied so that a
// handler may change the registrations while the loop runs.
void Notify(const char* ref, int action, const char* text)
{
    if (!current) return;
    std::vector<UNotifications*> users = current->NotificationUsers();
    for (UNotifications* u : users) u->LocalNotificationClicked(ref, action, text);
}

}  // namespace

// The shell's word on its call screen can come before the core's browser
// exists; it is kept for it.
static std::optional<bool> cxSupportedEarly;

void phone_set_browser(Browser* browser)
{
    current = browser;
    // Replays the last reported value. It is not cleared afterwards, so a browser set later in the
    // same process gets it too.
    if (current && cxSupportedEarly) current->CxSupported(*cxSupportedEarly);
}

// Null gives an empty string. For example "+49 (30) 12-34" becomes "+49301234": the plus sign is
// not in the drop list and stays.
std::string phone_clean_number(const char* number)
{
    std::string out;
    if (!number) return out;
    for (const char* p = number; *p; p++) {
        unsigned char c = (unsigned char)*p;
        // strchr also matches the terminating zero of its list, but c is never zero here because
        // the loop ends at the end of the input.
        if (c >= 0x80 || strchr("\n\r ()-./:;", c)) continue;
        // Past the limit further bytes are dropped silently, so an overlong number is cut, not
        // rejected.
        if (out.size() < MAX_CLEAN_NUMBER) out += (char)c;
    }
    return out;
}

// The signaling app is offered every call first; what it declines goes to
// the launcher APIs, which hand it to the phone app.
const char* phone_dial_refusal()
{
    // Points into the static string: the next dial clears or replaces the text, so a caller that
    // needs it longer must copy it.
    return dialRefusal.c_str();
}

void phone_dial_number(const char* number, const char* name, int video)
{
    debug->printf("phone_dial_number");
    // Cleared before any branch, so that a call prepared by or handed to the launchers does not
    // show the refusal of an earlier dial.
    dialRefusal.clear();
    // A name alone is enough to dial; only when number and name are both null or empty are the
    // launchers asked to prepare a call instead.
    bool empty = (!number || !*number) && (!name || !*name);
    if (empty) {
        EveryLauncher([](ILauncherApi* api) { api->PrepareCall(""); });
        return;
    }
    ISignalingApp* app = current ? current->GetSignalingApp() : nullptr;
    if (app) {
        std::string cleaned = phone_clean_number(number);
        // A null number stays null instead of turning into "", so the app can tell a dial by name
        // from one with a number. A number made only of dropped characters, such as "()", does
        // arrive as "".
        if (app->StartCall(nullptr, number ? cleaned.c_str() : nullptr, name, video, true)) {
            // A true result means the app has dealt with the call, even if it refused it. The
            // refusal is therefore read only here, and the launchers are not tried as well.
            dialRefusal = app->DialRefusal();
            return;
        }
    }
    // The launchers get the number as it was given, not the cleaned one.
    EveryLauncher([&](ILauncherApi* api) { api->StartCall(nullptr, number, name, video); });
}

// Same order as phone_dial_number, but the address travels in the first argument with a null
// number, is not cleaned, and has no special case for being empty.
void phone_dial_sip(const char* sip, const char* name, int video)
{
    debug->printf("phone_dial_sip");
    dialRefusal.clear();
    ISignalingApp* app = current ? current->GetSignalingApp() : nullptr;
    if (app && app->StartCall(sip, nullptr, name, video, true)) {
        dialRefusal = app->DialRefusal();
        return;
    }
    EveryLauncher([&](ILauncherApi* api) { api->StartCall(sip, nullptr, name, video); });
}

void phone_chat(const char* sip)
{
    debug->printf("phone_chat");
    EveryLauncher([&](ILauncherApi* api) { api->StartChat(sip); });
}

// The three external call functions differ only in the state they report: 0 idle, 1 ringing, 2
// offhook. The number is neither logged nor passed on.
void phone_external_call_idle(const char*)
{
    debug->printf("phone_external_call idle");
    EveryLauncher([](ILauncherApi* api) { api->SetGsmState(true, 0); });
}

void phone_external_call_ringing(const char*)
{
    debug->printf("phone_external_call ringing");
    EveryLauncher([](ILauncherApi* api) { api->SetGsmState(true, 1); });
}

void phone_external_call_offhook(const char*)
{
    debug->printf("phone_external_call offhook");
    EveryLauncher([](ILauncherApi* api) { api->SetGsmState(true, 2); });
}

void phone_set_push_token(const char* token)
{
    // A push token lets anyone who holds it wake this phone: its start is
    // enough to tell tokens apart in a log.
    debug->printf("phone_set_push_token %.8s", token ? token : "");
    // The launchers receive the whole token, or null if none was given; only the log line is
    // shortened.
    EveryLauncher([&](ILauncherApi* api) { api->SetPushToken(token); });
}

void phone_push_notification()
{
    debug->printf("phone_push_notification");
    if (current) current->PushNotification();
}

void phone_set_expect_touches(bool present, bool touches)
{
    debug->printf("phone_set_expect_touches %u %u", present, touches);
    EveryLauncher([&](ILauncherApi* api) { api->SetExpectTouches(present, touches); });
}

void phone_set_shown_locked(bool present, bool locked)
{
    debug->printf("phone_set_shown_locked %u %u", present, locked);
    EveryLauncher([&](ILauncherApi* api) { api->SetShownLocked(present, locked); });
}

void phone_set_proximity(bool present, bool nearby)
{
    debug->printf("phone_set_proximity %u %u", present, nearby);
    EveryLauncher([&](ILauncherApi* api) { api->SetProximity(present, nearby); });
}

void phone_set_active_after_close(bool on)
{
    if (current) current->activeAfterClose.Set(on);
}

void phone_set_active_after_close_asked(bool on)
{
    if (current) current->activeAfterCloseAsked.Set(on);
}

void phone_set_address_book_inaccessible_warned(bool on)
{
    if (current) current->addressBookInaccessibleWarned.Set(on);
}

void phone_local_notification_clicked(const char* ref)
{
    debug->printf("phone_local_notification_clicked %s", ref ? ref : "");
    // A null ref is replaced by "" for the log only; the users get the null itself.
    Notify(ref, 0, nullptr);
}

void phone_local_notification_accept(const char* ref)
{
    debug->printf("phone_local_notification_accept %s", ref ? ref : "");
    Notify(ref, 1, nullptr);
}

void phone_local_notification_reject(const char* ref)
{
    debug->printf("phone_local_notification_reject %s", ref ? ref : "");
    Notify(ref, 2, nullptr);
}

void phone_local_notification_reply(const char* ref, const char* text)
{
    debug->printf("phone_local_notification_reply %s", ref ? ref : "");
    Notify(ref, 3, text);
}

void phone_wake_phone()
{
    debug->printf("phone_wake_phone");
    EveryLauncher([](ILauncherApi* api) { api->Wake(); });
}

void phone_open_permalink(const char* link)
{
    debug->printf("phone_open_permalink %s", link ? link : "");
    EveryLauncher([&](ILauncherApi* api) { api->ShowApp(link); });
}

void phone_set_offline(bool on)
{
    EveryLauncher([&](ILauncherApi* api) { api->SetAutoOffline(true, on); });
}

void phone_hotkey(int kind, const char* text)
{
    if (current) current->Hotkey(kind, text);
}

// ------------------------------------------------------------ call screen
// Without a signaling app (switched off in the configuration) the call
// screen's actions have nobody to go to: they are logged and dropped.

namespace {

// Looked up anew for each action, so a user that registers or leaves between two actions is
// respected. Callers must test for null.
UCallKit* CallKit()
{
    return current ? current->GetCallKitUser() : nullptr;
}

}  // namespace

void phone_cx_supported(bool supported)
{
    debug->printf("phone_cx_supported %u", (unsigned)supported);
    // Stored whether or not a browser exists, so that phone_set_browser can hand it to one that
    // comes later.
    cxSupportedEarly = supported;
    if (current) current->CxSupported(supported);
}

void phone_cx_start_call_action(const char* uuid, const char* number, const char* name, bool video)
{
    debug->printf("phone_cx_start_call_action");
    if (UCallKit* k = CallKit()) k->CxStartCallAction(uuid, number, name, video);
}

void phone_cx_answer_call_action(const char* uuid)
{
    debug->printf("phone_cx_answer_call_action");
    if (UCallKit* k = CallKit()) k->CxAnswerCallAction(uuid);
}

void phone_cx_end_call_action(const char* uuid, int value)
{
    debug->printf("phone_cx_end_call_action %d", value);
    if (UCallKit* k = CallKit()) k->CxEndCallAction(uuid, value);
}

void phone_cx_set_held_call_action(const char* uuid, bool held)
{
    debug->printf("phone_cx_set_held_call_action %u", (unsigned)held);
    if (UCallKit* k = CallKit()) k->CxSetHeldCallAction(uuid, held);
}

void phone_cx_set_muted_call_action(const char* uuid, bool muted)
{
    debug->printf("phone_cx_set_muted_call_action %u", (unsigned)muted);
    if (UCallKit* k = CallKit()) k->CxSetMutedCallAction(uuid, muted);
}

void phone_cx_set_group_call_action(const char* uuid, const char* other)
{
    debug->printf("phone_cx_set_group_call_action");
    if (UCallKit* k = CallKit()) k->CxSetGroupCallAction(uuid, other);
}

void phone_cx_play_dtmf_call_action(const char* uuid, const char* digits)
{
    debug->printf("phone_cx_play_dtmf_call_action %s", digits ? digits : "");
    if (UCallKit* k = CallKit()) k->CxPlayDtmfCallAction(uuid, digits);
}

void phone_cx_call_error(const char* uuid, int error)
{
    debug->printf("phone_cx_call_error %d", error);
    if (UCallKit* k = CallKit()) k->CxCallError(uuid, error);
}

void phone_cx_show_incoming_call_ui(const char* uuid)
{
    debug->printf("phone_cx_show_incoming_call_ui");
    if (UCallKit* k = CallKit()) k->CxShowIncomingCallUI(uuid);
}

void phone_cx_audio_route_changed(const char* uuid, const char* route)
{
    debug->printf("phone_cx_audio_route_changed %s", route ? route : "");
    if (UCallKit* k = CallKit()) k->CxAudioRouteChanged(uuid, route);
}

void phone_cx_check_incoming_call(const char* uuid)
{
    debug->printf("phone_cx_check_incoming_call");
    if (UCallKit* k = CallKit()) k->CxCheckIncomingCall(uuid);
}

// Writes the same six bytes on each call and returns true; out must have room for six bytes and is
// not checked for null.
bool phone_get_mac_address(uint8* out)
{
    static const uint8 mac[6] = { 0x02, 0, 0, 0, 0, 0 };
    memcpy(out, mac, sizeof(mac));
    return true;
}
