/*
 * Dispatches name and value pairs from the core: each known name stores a state field, calls out
 * through UFormsProperties, or both. Dialing names go to the Dialing object first and are then
 * copied back into the state. The registration check is a small protocol over two counters:
 * RegistrationCheck posts a question and starts a timer, the confirm property closes it, and a
 * timeout blanks the web view and later loads the start page again. All three timers report to
 * TimerOnTimeout, which tells them apart by address.
 */
#include "shell/forms_properties.h"

#include "bridge/ios_data.h"
#include "bridge/ios_event.h"
#include "bridge/ios_tables.h"
#include "shell/number_rules.h"
#include "runtime/debug.h"

namespace {

constexpr unsigned REGISTRATION_CHECK_MS = 2000;
constexpr unsigned RELOAD_WEBVIEW_MS = 500;
// The time the core has to claim calls after a registration report before they are cleared.
constexpr unsigned CLEAR_UNCLAIMED_MS = 2000;
constexpr int STATUS_BAR_TEXT_RGB = 0x8DA0A6;
constexpr int LEGACY_LIGHT_CONTENT = 1;
constexpr int LEGACY_DARK_CONTENT = 3;

// One non-zero byte is enough. RegistrationState uses this to skip calls that have no id to ask
// the core about.
bool has_id(const IosUuid& id)
{
    for (uint8_t b : id)
        if (b) return true;
    return false;
}

}  // namespace

std::string ios_call_id_text(const IosUuid& id)
{
    static const char HEX[] = "0123456789abcdef";
    std::string s;
    s.reserve(32);
    for (uint8_t b : id) {
        // The high half of each byte comes first, so 0x4f becomes "4f".
        s += HEX[b >> 4];
        s += HEX[b & 15];
    }
    return s;
}

FormsProperties::FormsProperties(PhoneIosState& state, UFormsProperties* user, Dialing* dialing)
    : registrationCheckTimer(state.iomux, this),
      reloadTimer(state.iomux, this),
      unclaimedCallsTimer(state.iomux, this),
      state(state),
      user(user),
      dialing(dialing)
{
}

FormsProperties::~FormsProperties() {}

void FormsProperties::SetFormsProperty(const IosString& name, const IosString& value)
{
    // Both texts become UTF-8 so that the other overload alone holds the list of names.
    SetFormsProperty(name ? ios_utf8(*name) : std::string(), value ? ios_utf8(*value) : std::string());
}

// A name that matches no branch has no effect. Where a branch both stores and calls out, the state
// is written first, so the callee already sees the new value.
void FormsProperties::SetFormsProperty(const std::string& name, const std::string& value)
{
    const std::u16string text = ios_utf16(value.c_str());
    if (name == "FORMS/ORIENTATION-ADAPTATION-OFF") state.orientation_adaptation_off = forms_bool(value);
    else if (name == "FORMS/DISPLAY-ON-IF-CHARGING") {
        // DeviceSensors::on_display_on_if_charging_ reads this field, so it has to be current
        // before the rule is applied.
        state.display_on_if_charging = forms_int(value);
        user->FormsIdleTimerRule();
    }
    else if (name == "FORMS/NEW-CONTACT-NAME") state.add_contact_name = text;
    else if (name == "FORMS/NEW-CONTACT-H323") state.add_contact_h323 = text;
    else if (name == "FORMS/NEW-CONTACT-E164") {
        // The number completes a contact: name and H.323 id must have been sent before it. They
        // are not cleared afterwards, so a number sent alone reuses the last ones.
        state.add_contact_e164 = text;
        user->FormsAddContact(state.add_contact_name, state.add_contact_h323, state.add_contact_e164);
    }
    else if (name == "CPU/LOG-BROWSER") {
        state.logBrowser = forms_bool(value);
        user->FormsLogBrowser(state.logBrowser);
    }
    else if (name == "CPU/SAVE-LOG") user->FormsSaveLog(forms_bool(value));
    else if (name == "CPU/EMAIL-LOGS") user->FormsEmailLogs();
    else if (name == "CPU/CLEAR-LOGS") user->FormsClearLogs();
    else if (name == "ANDROID/DIALER-CLAIM") state.dialer_claim = forms_int(value) != 0;
    else if (name == "ANDROID/GSM-USE" || name == "FORMS/GSM-CALL-METHOD" || name == "FORMS/MOBILITY-DEVICE-ID" ||
             name == "FORMS/MOBILITY-PHONE-NUMBER" || name == "PHONE/DIAL-LOCATION" || name == "PHONE/DIAL-GSM" ||
             name == "PHONE/DIAL-DIRECT-GSM") {
        // The dialing rules own these settings; the delegate state mirrors them.
        dialing->SetFormsProperty(name, value);
        MirrorDialing();
    }
    else if (name == "ANDROID/DOCKING-SWITCHES-HOOK") state.docking_switches_hook = forms_bool(value);
    else if (name == "FORMS/RING-IN-HEADSET") {
        state.ringInHeadset = forms_bool(value);
        user->FormsRingInHeadset(state.ringInHeadset);
    }
    else if (name == "FORMS/HIDE-FROM-NATIVE-CALL-LIST") {
        state.cxHideFromNativeCallList = forms_bool(value);
        // The two settings are opposites: hiding calls means not including them in the recents.
        user->FormsIncludeCallsInRecents(!state.cxHideFromNativeCallList);
    }
    else if (name == "CPU/SHUTDOWN") {
        // A false value is ignored and does not undo a shutdown.
        if (forms_bool(value)) user->FormsShutdown();
    }
    else if (name == "PHONE/ACTIVE-USER-REGSTATE") RegistrationState(value);
    else if (name == "PHONE/RAS-REGISTRATION-CHECK-CONFIRM") RegistrationCheckConfirm();
    else if (name == "FORMS/CERTIFICATE") {
        // The text is kept in any case. A running certificate fix only gets its flag set;
        // otherwise the start page is loaded again, provided the web server has started.
        state.cert_string = text;
        if (state.fix_cert_running) state.got_certificate = true;
        else if (state.webserver_started) user->FormsWebserverStarted();
    }
    else if (name == "FORMS/FIX-CERT") user->FormsOpenUrl(value);
    else if (name == "FORMS/SHOW-IF-LOCKED" || name == "FORMS/HIDE-IF-LOCKED" || name == "FORMS/SHOW-UNLOCK") {
        // Known to the core; nothing to do on this platform.
    }
    else if (name == "FORMS/PUSH-PASSWORD") user->FormsPushPassword(value);
    else if (name == "FORMS/SET-PREVIEW-CODER") {
        state.previewCoder = forms_int(value);
        user->FormsPreviewCoder(state.previewCoder);
    }
    else if (name == "FORMS/SET-WEBCAM-CODER") {
        state.webcamCoder = forms_int(value);
        user->FormsWebcamCoder(state.webcamCoder);
    }
    else if (name == "FORMS/SCREEN-CAPTURE-RUNNING") ScreenCaptureRunning(forms_bool(value));
    else if (name == "FORMS/STATUS-BAR-APPEARANCE") StatusBarAppearance(forms_int(value));
}

void FormsProperties::MirrorDialing()
{
    const DialLocation& l = dialing->location;
    state.dial_location = ios_utf16(l.raw.c_str());
    state.dial_location_country_code = ios_utf16(l.countryCode.c_str());
    state.dial_location_area_code = ios_utf16(l.areaCode.c_str());
    // A missing prefix and an empty one both end up as empty text here; only the dialing rules
    // still know the difference.
    state.dial_location_national_prefix = ios_utf16(l.nationalPrefix.value_or("").c_str());
    state.dial_location_international_prefix = ios_utf16(l.internationalPrefix.value_or("").c_str());
    state.dial_location_subscriber_numbers = ios_utf16(l.subscriberNumbers.c_str());
    state.dial_location_internal_length = l.internalLength;
    state.gsm_use = dialing->gsmUse;
    state.gsm_call_method = dialing->gsmCallMethod;
    state.mobility_device_id = ios_utf16(dialing->mobilityDeviceId.c_str());
    state.mobility_phone_number = ios_utf16(dialing->mobilityPhoneNumber.c_str());
    state.dialingGSM = dialing->dialingGsm;
}

// The core reports its registration: it counts as up whatever the value, and
// when the value is 1 the calls a push put on the call screen before the core
// knew them are checked with the core.
void FormsProperties::RegistrationState(const std::string& value)
{
    state.registrationStateValue = 1;
    state.registrationStateUp = true;
    // Holds the reported value, unlike the two fields above, which are set for any report.
    state.pbxRegistered = forms_int(value) == 1;
    dialing->RegistrationState(1);
    if (forms_int(value) != 1) return;
    user->FormsRegistered();
    bool unclaimed = false;
    // Counts each open call, including those without an id or already asked about, because these
    // too have to be cleared if the core does not claim them in time.
    for (const CxCall& c : state.cxCalls)
        if (!c.claimed && !c.released) unclaimed = true;
    if (unclaimed) unclaimedCallsTimer.Start(CLEAR_UNCLAIMED_MS);
    for (CxCall& c : state.cxCalls) {
        // Only calls that have an id and were not asked about before lead to a question.
        if (c.claimed || c.check_incoming_call || c.released || !has_id(c.conf_id)) continue;
        // Marked at once, so that a repeated registration report does not ask about the same call
        // again.
        c.check_incoming_call = true;
        if (state.ios_event)
            state.ios_event->enqueue(IOS_EVENT_CX_CHECK_INCOMING_CALL,
                                     {ios_utf16(ios_call_id_text(c.conf_id).c_str())});
    }
}

void FormsProperties::Named(const char16_t* name)
{
    // For properties whose name says everything; the value is sent empty.
    if (state.ios_event) state.ios_event->enqueue(IOS_EVENT_PROPERTY, {name, u""});
}

void FormsProperties::PostCheck()
{
    Named(u"PHONE/RAS-REGISTRATION-CHECK");
    registrationCheckTimer.Start(REGISTRATION_CHECK_MS);
}

void FormsProperties::RegistrationCheck()
{
    // Equal counters mean that no check is open, and only then is one posted. From 0/0 the first
    // request posts and gives 1/0; a second one while waiting only counts, giving 2/0.
    if (state.registration_check_request == state.registration_check_confirm) PostCheck();
    state.registration_check_request++;
    debug->printf("Registration check request %u %u", unsigned(state.registration_check_request),
                  unsigned(state.registration_check_confirm));
}

void FormsProperties::RegistrationCheckConfirm()
{
    debug->printf("Registration check confirm");
    // A presented call keeps the reachability task alive although the core has answered.
    if (!state.callPresentation) user->FormsStopReachabilityTask();
    registrationCheckTimer.Cancel();
    // A confirmation that nobody waits for must not push this counter past the requests.
    // Continuing from 2/0, the first confirmation gives 2/1 and posts again, and the second gives
    // 2/2 and ends the exchange.
    if (state.registration_check_request != state.registration_check_confirm) state.registration_check_confirm++;
    debug->printf("Registration check confirm %u %u", unsigned(state.registration_check_request),
                  unsigned(state.registration_check_confirm));
    // Requests made while the check was open get a check of their own.
    if (state.registration_check_request != state.registration_check_confirm) PostCheck();
}

void FormsProperties::RegistrationCheckTimeout()
{
    registrationCheckTimer.Cancel();
    // Gives up on all open requests at once, so that the next RegistrationCheck finds equal
    // counters and posts a new question.
    state.registration_check_confirm = state.registration_check_request;
    // Without a running web server and UI there is no page to recover.
    if (!state.webserver_started || !state.uiStarted) return;
    debug->printf("on_webserver_started stop loading, load about:blank");
    // Recovery has two steps: the blank page now, and after 500 ms ReloadWebView clears the cache
    // and loads the start page.
    user->FormsWebViewBlank();
    reloadTimer.Start(RELOAD_WEBVIEW_MS);
}

void FormsProperties::ReloadWebView()
{
    reloadTimer.Cancel();
    // The cache goes first, so that the page is not loaded from old responses.
    user->FormsWebViewClearCache();
    user->FormsWebserverStarted();
}

void FormsProperties::TimerOnTimeout(ITimer* timer)
{
    if (timer == &registrationCheckTimer) RegistrationCheckTimeout();
    else if (timer == &reloadTimer) ReloadWebView();
    else if (timer == &unclaimedCallsTimer) user->FormsClearUnclaimedCalls();
}

void FormsProperties::ScreenCaptureRunning(bool running)
{
    if (running == state.screen_capture_running) return;
    // Needs the old running value, so it must come before the flip. It is true only when a started
    // capture goes from running to not running.
    state.screen_capture_stopped = state.screen_capture_started && state.screen_capture_running;
    // The early return has shown that the two values differ, so flipping is the same as storing
    // the new one.
    state.screen_capture_running = !state.screen_capture_running;
    debug->printf("ScreenCaptureChange %u %u %u", unsigned(state.screen_capture_running),
                  unsigned(state.screen_capture_stopped), unsigned(state.didBecomeActive));
    // While the application is not active nothing is posted and the flag stays set in the state.
    if (state.screen_capture_stopped && state.didBecomeActive) {
        state.screen_capture_stopped = false;
        Named(u"PHONE/SCREEN-CAPTURE-STOPPED");
    }
}

void FormsProperties::StatusBarAppearance(int value)
{
    // Bit 25 asks for light text, bit 24 hides the bar and the low 24 bits are its colour:
    // 0x03102030 means light text, hidden, colour 0x102030. The unsigned copy keeps the shifts
    // well defined for negative values.
    uint32_t v = uint32_t(value);
    bool light = (v >> 25) & 1;
    state.statusBarHidden = (v >> 24) & 1;
    state.statusBarStyle = light ? 0 : 1;
    state.statusBarColor = colorRGB(int(v & 0xFFFFFF));
    state.statusBarTextColor = colorRGB(STATUS_BAR_TEXT_RGB);
    StatusBarLook look;
    look.hidden = state.statusBarHidden;
    look.style = state.statusBarStyle;
    look.color = state.statusBarColor;
    look.textColor = state.statusBarTextColor;
    look.legacyStyle = light ? LEGACY_LIGHT_CONTENT : LEGACY_DARK_CONTENT;
    look.navigationBarStyle = state.statusBarStyle;
    look.navigationTint = colorRGB(STATUS_BAR_TEXT_RGB);
    // At most one blur view stays visible: style 1 leaves the dark one, style 0 the light one, and
    // a hidden bar hides both.
    look.hideLightBlur = look.hidden || look.style == 1;
    look.hideDarkBlur = look.hidden || look.style != 1;
    user->FormsStatusBarAppearance(look);
}
