// The delegate's side of calls: the core's call-screen reports and requests
// go to the call-screen module, the user's actions on the call screen and
// the intents that start calls from outside arrive from the control socket,
// and native cellular calls are followed.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bridge/ios_data.h"
#include "shell/phone_ios_delegate.h"
#include "shell/shell_config.h"
#include "runtime/platform_log.h"

// Defaults for the two audio session hooks; wireCalls installs them where none was set before it
// ran.
void phone_ios_cx_configure_audio_session();
void phone_ios_cx_audio_session_activated(int active);

namespace {

// The largest provider values the call screen is asked for at start-up.
constexpr int START_CALL_GROUPS = 2;
// Two groups of two calls each, used at start-up and again when a call push has to make the
// provider. A later formsCxUse from the core brings its own values.
constexpr int START_CALLS_PER_GROUP = 2;

// Copies the push side's update field by field into the call screen's own type. A handle that is
// neither a phone number nor an e-mail address becomes Generic.
cx::CallUpdate pushed_update(const PushCallUpdate& u)
{
    cx::CallUpdate c;
    cx::Handle h;
    h.type = u.handleType == PushCallUpdate::Handle::PHONE_NUMBER    ? cx::HandleType::PhoneNumber
             : u.handleType == PushCallUpdate::Handle::EMAIL_ADDRESS ? cx::HandleType::EmailAddress
                                                                     : cx::HandleType::Generic;
    h.value = u.handle;
    c.remoteHandle = h;
    c.localizedCallerName = u.localizedCallerName;
    c.hasVideo = u.hasVideo;
    c.supportsDTMF = u.supportsDTMF;
    c.supportsHolding = u.supportsHolding;
    c.supportsGrouping = u.supportsGrouping;
    c.supportsUngrouping = u.supportsUngrouping;
    return c;
}

// Gives texts such as "request transaction error 4"; a domain other than the two named ones reads
// as "other".
std::string push_error_text(const cx::Error& e)
{
    const char* domain = e.domain == cx::ErrorDomain::IncomingCall         ? "incoming call"
                         : e.domain == cx::ErrorDomain::RequestTransaction ? "request transaction"
                                                                           : "other";
    return std::string(domain) + " error " + std::to_string(e.code);
}

}  // namespace

// ---------------------------------------------------------------- start-up

void PhoneIosDelegate::wireCalls()
{
    // A hook that is already set is kept, so one that is to replace the default has to be in place
    // before this call.
    if (!cxConfigureAudioSession) cxConfigureAudioSession = phone_ios_cx_configure_audio_session;
    if (!cxAudioSessionActivated) cxAudioSessionActivated = phone_ios_cx_audio_session_activated;
    // Without the provider class there is no call screen to report to: the
    // module keeps its records, and calls reach the user as notifications.
    if (callScreenProviderClass && !callScreenStandIn) callScreenStandIn.reset(new cx::CallScreen(app->iomux()));
    // Made before the module, which receives plain pointers to this object and to the call screen.
    // The call screen pointer may be null, when there is no provider class.
    callScreenUser.reset(new CallScreenUser(this));
    callScreenModule.reset(new PhoneCallScreen(state, formsObject.get(), writer.get(), app->iomux(),
                                               callScreenStandIn.get(), callScreenUser.get()));
    // The callbacks below are set after the call screen module exists; release uses that module
    // without a test.
    intentsModule.reset(new CallIntents(state, formsObject.get()));
    intentsModule->log = [](const std::string& line) { ios_nslog_line(line.c_str()); };
    // URLs from intents take the same way as those opened by other applications, so Dialing judges
    // them by the same rules and its answer goes back to the intents module.
    intentsModule->openURL = [this](const std::string& url, const std::string& source) {
        return dial->OpenUrl(url, source);
    };
    intentsModule->release = [this](CxCall& call) { callScreenModule->releaseNow(call); };
    // Start-up decided whether there is a provider (platform and locale);
    // the module makes it with the start-up values. A call push makes it
    // the same way when there is none (the core may have switched it off).
    auto startProvider = [this] {
        // Without a selected ringtone an absent IosString is passed on, which is not the same as
        // an empty text.
        std::optional<std::string> selected = config->selected_ringtone();
        IosString ringtone = selected ? IosString(ios_utf16(selected->c_str())) : IosString();
        callScreenModule->formsCxUse(true, ringtone, true, START_CALL_GROUPS, START_CALLS_PER_GROUP);
        syncCxProvider();
    };
    // At this point cxProvider is start-up's wish for a provider. From here on syncCxProvider
    // overwrites it with what the module really has, or clears it.
    if (cxProvider) startProvider();
    else syncCxProvider();

    // startProvider is a local, so it is copied into this callback, which outlives wireCalls. The
    // answer is false without a call screen; otherwise a missing provider is made first and the
    // result is looked up again instead of being assumed.
    pushCallScreen.provider = [this, startProvider] {
        if (!callScreenModule || !callScreenStandIn) return false;
        if (!callScreenModule->cxProvider()) startProvider();
        return callScreenModule->cxProvider() != nullptr;
    };
    pushCallScreen.obsoleteCxCalls = [this] {
        if (callScreenModule) callScreenModule->obsoleteCxCalls();
    };
    // done receives nothing on success and a text on failure. Without a provider it is called at
    // once with "no call screen", so the caller gets an answer in that case too.
    pushCallScreen.reportNewIncomingCall = [this](const IosUuid& uuid, const PushCallUpdate& update,
                                                  std::function<void(const std::optional<std::string>&)> done) {
        cx::Provider* p = callScreenModule ? callScreenModule->cxProvider() : nullptr;
        if (!p) {
            done(std::string("no call screen"));
            return;
        }
        // done is copied into the completion, so it does not depend on the parameter still being
        // alive when the provider answers.
        p->reportNewIncomingCall(uuid, pushed_update(update), [done](const std::optional<cx::Error>& e) {
            done(e ? std::optional<std::string>(push_error_text(*e)) : std::nullopt);
        });
    };
    // Unlike a new call, an update has no completion, so without a provider it is dropped
    // silently.
    pushCallScreen.reportCallUpdated = [this](const IosUuid& uuid, const PushCallUpdate& update) {
        if (cx::Provider* p = callScreenModule ? callScreenModule->cxProvider() : nullptr)
            p->reportCallUpdated(uuid, pushed_update(update));
    };
    pushCallScreen.scheduleClearUnclaimedCalls = [this](double seconds) {
        if (callScreenModule) callScreenModule->scheduleClearUnclaimedCalls(seconds);
    };
    pushCallScreen.scheduleExtendRinging = [this](const IosUuid& uuid, double seconds) {
        if (callScreenModule) callScreenModule->scheduleExtendRinging(uuid, seconds);
    };
    // A call pushed while the application is not active: the web view's
    // script engine is kept awake until the call is claimed or released.
    pushCallScreen.scheduleKeepWebViewActive = [this](double seconds) {
        // Seconds become whole milliseconds, so 2.5 gives 2500. The web services are looked up
        // when the timer fires, not when it is set, because they may be missing by then.
        app->after("keepWkWebViewActive", unsigned(seconds * 1000), [this] {
            if (DelegateWebServices* w = webServices()) w->keepWkWebViewActive();
        });
    };

    // The audio driver's reports, already on the main thread.
    onAudioRouteChanged = [this](const std::optional<IosUuid>& call, const std::string& device) {
        // The device name arrives as UTF-8 and the module takes UTF-16. An absent call is passed
        // on as it is.
        if (callScreenModule) callScreenModule->performAudioRouteChanged_(call, ios_utf16(device.c_str()));
    };
    onMicrophoneMute = [this](bool mute) {
        if (!callScreenModule) return;
        if (mute) callScreenModule->setMicrophoneMute_();
        else callScreenModule->setMicrophoneUnmute_();
    };
}

// What start-up and the core's configuration made, as the delegate shows it.
void PhoneIosDelegate::syncCxProvider()
{
    // Takes a copy of the provider's configuration for the delegate. It is no live view, so it
    // must be called again after whatever may make or drop the provider, as startProvider and
    // formsCxUse do.
    cx::Provider* p = callScreenModule ? callScreenModule->cxProvider() : nullptr;
    if (!p) {
        cxProvider.reset();
        // The controller flag is cleared along with the provider, so the delegate does not show a
        // controller without one.
        cxCallController = false;
        return;
    }
    const cx::ProviderConfiguration& c = p->configuration();
    PhoneIosCxProvider d;
    d.localizedName = ios_utf8(c.localizedName);
    d.ringtoneSound = c.ringtoneSound;
    d.iconTemplateImage = c.iconTemplateImageData;
    d.supportsVideo = c.supportsVideo;
    d.maximumCallGroups = c.maximumCallGroups;
    d.maximumCallsPerCallGroup = c.maximumCallsPerCallGroup;
    // The handle types are kept as plain integers, in the order the provider lists them.
    for (cx::HandleType t : c.supportedHandleTypes) d.supportedHandleTypes.push_back(int(t));
    d.includesCallsInRecents = c.includesCallsInRecents;
    // Replaces the whole record, so no field of an earlier provider survives.
    cxProvider = d;
    cxCallController = callScreenModule->cxCallController() != nullptr;
}

// ------------------------------------------------- the core's reports

void PhoneIosDelegate::formsCxUse(bool use, const IosString& ringtone, bool supportsVideo, int maximumCallGroups,
                                  int maximumCallsPerCallGroup)
{
    // Until wireCalls has made the module, the core's reports and requests are dropped without a
    // log line; the forwarding methods below keep the same rule.
    if (!callScreenModule) return;
    callScreenModule->formsCxUse(use, ringtone, supportsVideo, maximumCallGroups, maximumCallsPerCallGroup);
    // Has to follow the call above, which may have made, changed or removed the provider.
    syncCxProvider();
}

void PhoneIosDelegate::formsCxReportNewIncomingCall(const IosString& uuid, const IosString& number,
                                                    const IosString& name, const IosString& transfer,
                                                    const IosString& called, int flags)
{
    if (callScreenModule) callScreenModule->formsCxReportNewIncomingCall(uuid, number, name, transfer, called, flags);
}

void PhoneIosDelegate::formsCxReportOutgoingCallConnecting(const IosString& uuid)
{
    if (callScreenModule) callScreenModule->formsCxReportOutgoingCallConnecting(uuid);
}

void PhoneIosDelegate::formsCxReportOutgoingCallConnected(const IosString& uuid)
{
    if (callScreenModule) callScreenModule->formsCxReportOutgoingCallConnected(uuid);
}

void PhoneIosDelegate::formsCxReportCallUpdated(const IosString& uuid, const IosString& number, const IosString& name,
                                                const IosString& transfer, const IosString& called, int flags)
{
    if (callScreenModule) callScreenModule->formsCxReportCallUpdated(uuid, number, name, transfer, called, flags);
}

void PhoneIosDelegate::formsCxReportCallEnded(const IosString& uuid, int reason)
{
    if (callScreenModule) callScreenModule->formsCxReportCallEnded(uuid, reason);
}

// ------------------------------------------------- the core's requests

void PhoneIosDelegate::formsCxRequestStartCall(const IosString& uuid, const IosString& number, const IosString& name,
                                               bool video)
{
    if (callScreenModule) callScreenModule->formsCxRequestStartCall(uuid, number, name, video);
}

void PhoneIosDelegate::formsCxRequestEndCall(const IosString& uuid)
{
    if (callScreenModule) callScreenModule->formsCxRequestEndCall(uuid);
}

void PhoneIosDelegate::formsCxRequestSetHeldCall(const IosString& uuid, bool held)
{
    if (callScreenModule) callScreenModule->formsCxRequestSetHeldCall(uuid, held);
}

void PhoneIosDelegate::formsCxRequestSetMutedCall(const IosString& uuid, bool muted)
{
    if (callScreenModule) callScreenModule->formsCxRequestSetMutedCall(uuid, muted);
}

void PhoneIosDelegate::formsCxRequestSetGroupCall(const IosString& uuid, const IosString& with)
{
    if (callScreenModule) callScreenModule->formsCxRequestSetGroupCall(uuid, with);
}

void PhoneIosDelegate::formsCxRequestPlayDTMF(const IosString& uuid, const IosString& digits)
{
    if (callScreenModule) callScreenModule->formsCxRequestPlayDTMF(uuid, digits);
}

// ------------------------------------------ what the call screen needs

void PhoneIosDelegate::CallScreenUser::CallScreenConfigureAudioSession()
{
    // The hook is read at each call, so replacing it later takes effect; an empty one means that
    // nothing is done.
    if (delegate->cxConfigureAudioSession) delegate->cxConfigureAudioSession();
}

void PhoneIosDelegate::CallScreenUser::CallScreenAudioSessionActivated(int active)
{
    if (delegate->cxAudioSessionActivated) delegate->cxAudioSessionActivated(active);
}

void PhoneIosDelegate::CallScreenUser::CallScreenAudioSessionMayDeactivate()
{
    // The decision stays with the delegate; this forwards the call screen's word that the session
    // may end.
    delegate->audioSessionMayDeactivate();
}

std::optional<std::string> PhoneIosDelegate::CallScreenUser::CallScreenRingtonePath(const IosString& ringtone)
{
    // No ringtone gives no path, and the delegate is not asked to look one up.
    if (!ringtone) return std::nullopt;
    return delegate->tone_path_from_ident(ios_utf8(*ringtone), false);
}

std::string PhoneIosDelegate::CallScreenUser::CallScreenIconTemplate()
{
    std::string icon = delegate->app->pathForResource("CallKitIconTemplate", "png");
    // An empty result stands for no icon. It also comes out when the file is there but cannot be
    // opened, since nothing is then copied into the stream.
    if (icon.empty()) return std::string();
    // Opened as binary because the bytes are image data; a text mode could alter them on some
    // platforms.
    std::ifstream f(icon, std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    return bytes.str();
}

bool PhoneIosDelegate::CallScreenUser::CallScreenHideFromNativeCallList()
{
    return delegate->config->hide_from_native_call_list();
}

std::string PhoneIosDelegate::CallScreenUser::CallScreenLocaleCountry()
{
    return delegate->localeCountry();
}

void PhoneIosDelegate::CallScreenUser::CallScreenLog(const std::string& line)
{
    ios_nslog_line(line.c_str());
}

// ------------------------------------------- the user on the call screen

void PhoneIosDelegate::callScreenAction(const ControlMessage& m)
{
    // The user's action goes to the call screen itself, not to the module that reports to it. A
    // screen without a provider counts as none, and the action is dropped with a log line.
    cx::CallScreen* screen = callScreenStandIn.get();
    if (!screen || !screen->provider()) {
        ios_nslog("call action dropped: no call screen");
        return;
    }
    // Checked before the switch, because every action names the call it is meant for.
    std::optional<IosUuid> uuid = PhoneCallScreen::UUIDWithString(ios_utf16(m.uuid.c_str()));
    if (!uuid) {
        ios_nslog("call action dropped: no call UUID");
        return;
    }
    // Starts as Pending, so an action kind that no case handles ends in the log as not fulfilled.
    cx::Action::State done = cx::Action::Pending;
    switch (m.action) {
    case ControlCallActionKind::Start:
        // The call starts with an empty display name, since just a handle is given;
        // handleForNumber makes the typed handle from the text.
        done = screen->UserStart(*uuid, PhoneCallScreen::handleForNumber(ios_utf16(m.handle.c_str())), u"", m.video);
        break;
    case ControlCallActionKind::Answer: done = screen->UserAnswer(*uuid); break;
    case ControlCallActionKind::End: done = screen->UserEnd(*uuid); break;
    // One action serves both directions: on holds the call and off resumes it. Mute uses the same
    // flag.
    case ControlCallActionKind::Hold: done = screen->UserHold(*uuid, m.on); break;
    case ControlCallActionKind::Mute: done = screen->UserMute(*uuid, m.on); break;
    case ControlCallActionKind::Dtmf: done = screen->UserDTMF(*uuid, ios_utf16(m.digits.c_str())); break;
    // An empty group leaves with absent, which asks for ungrouping. A text that is no UUID drops
    // the action, because otherwise a mistyped group would take the call out of its present one.
    case ControlCallActionKind::Group: {
        std::optional<IosUuid> with;
        if (!m.group.empty()) {
            with = PhoneCallScreen::UUIDWithString(ios_utf16(m.group.c_str()));
            // Ungrouping is asked for with no other call, never with a bad one.
            if (!with) {
                ios_nslog("call action dropped: no UUID to group with");
                return;
            }
        }
        done = screen->UserGroup(*uuid, with);
        break;
    }
    }
    // The outcome is logged and not returned, so whoever sent the action learns of a failure from
    // the log alone.
    if (done != cx::Action::Fulfilled) ios_nslog("call action %d not fulfilled", int(m.action));
}

void PhoneIosDelegate::cellularCallChanged(const std::string& call, ControlCellularState cellular)
{
    // The list holds a call at most once: it is added at its first state other than disconnected
    // and removed when it disconnects. Incoming, connected and disconnected for one call leave one
    // entry, the same entry and none.
    auto known = std::find(nativeCallsInProgress.begin(), nativeCallsInProgress.end(), call);
    if (cellular == ControlCellularState::Disconnected) {
        // A disconnect for a call that is not in the list changes nothing here, but its state is
        // still sent on below.
        if (known != nativeCallsInProgress.end()) nativeCallsInProgress.erase(known);
    }
    else if (known == nativeCallsInProgress.end())
        nativeCallsInProgress.push_back(call);
    // The native call's state goes on by its name on the control socket.
    const char* name = cellular == ControlCellularState::Incoming    ? "incoming"
                       : cellular == ControlCellularState::Dialing   ? "dialing"
                       : cellular == ControlCellularState::Connected ? "connected"
                                                                     : "disconnected";
    // Sent for each report, repeated states included, and without the call's identifier: the
    // receiver learns the state but not which native call it belongs to.
    if (blocks.forms_event_external_call) blocks.forms_event_external_call(name);
}

// ------------------------------------------------------------ intents

bool PhoneIosDelegate::applicationContinueUserActivity(const intents::UserActivity& activity)
{
    // The intents module is made in wireCalls; an activity that comes earlier is refused with
    // false and is not kept for later.
    if (!intentsModule) {
        ios_nslog("continueUserActivity %s before start-up: dropped", activity.activityType.c_str());
        return false;
    }
    return intentsModule->continueUserActivity(activity);
}

bool PhoneIosDelegate::applicationContinueUserActivity(const std::string& activityType)
{
    // For activities known by their type alone: the intent stays unset, and the other overload
    // does the rest.
    intents::UserActivity a;
    a.activityType = activityType;
    return applicationContinueUserActivity(a);
}

// Builds the activity that the system would deliver for a start-call intent, so that a call asked
// for over the control socket takes the same way as a real one.
void PhoneIosDelegate::continueIntent(const std::string& handle, const std::string& name, bool video)
{
    // A call to a handle: a number is dialled as one, an address (SIP,
    // e-mail) or a name through the PBX's address rules.
    intents::Intent intent;
    intent.kind = intents::Kind::StartCall;
    intent.callCapability = video ? intents::VideoCall : intents::AudioCall;
    // Without a handle the intent goes on with no contact at all, instead of one with an empty
    // value.
    if (!handle.empty()) {
        intents::Person p;
        p.handleValue = ios_utf16(handle.c_str());
        // Marks a call history puts around a number do not make it a name.
        std::string ascii = ios_utf8(CallIntents::stripNonASCII(*p.handleValue));
        p.handleType = ascii.find('@') != std::string::npos ? intents::HandleEmailAddress
                       : number_is_h323(ascii)                ? intents::HandleUnknown
                                                              : intents::HandlePhoneNumber;
        // An empty name leaves displayName unset, so the contact shows that no name was given.
        if (!name.empty()) p.displayName = ios_utf16(name.c_str());
        intent.contacts.push_back(p);
    }
    intents::UserActivity a;
    // The type is derived from the intent's kind, so the two cannot disagree.
    a.activityType = intents::class_name(intent.kind);
    a.intent = intent;
    // The answer is not passed on: this method returns nothing, and a refused activity is not
    // reported to the caller.
    applicationContinueUserActivity(a);
}
