// The delegate's notifications, badge and pushes: the desktop's
// notification service is the notification centre, the shell's local
// notifications keep the lists and the badge, and the push registry reads
// the pushes that arrive on the control socket. The answers to
// notifications go to the core as shell-to-core calls.
#include <cstdarg>
#include <cstdio>

#include "bridge/ios_data.h"
#include "bridge/ios_tables.h"
#include "shell/phone_ios_delegate.h"
#include "shell/platform/dbus_bus.h"
#include "shell/push_payload.h"
#include "shell/shell_config.h"
#include "bridge/shell_json.h"
#include "runtime/platform_log.h"

namespace {

// Joins three objects that the delegate owns: the notification centre on the session bus, the
// store of local notifications above it, and the push registry that feeds that store. Requests
// come in through the delegate's methods and are forwarded only while the object concerned exists,
// so calls made before wireNotifications or after unwireNotifications do nothing beyond a stored
// flag or a log line. Answers travel the other way through NotifyLink, mostly into the event
// writer's queue or the call-screen hooks. Both the store and the registry log through the
// function here.
void Log(const std::string& line)
{
    ios_nslog_line(line.c_str());
}

// The reason the desktop gives no authorisation, for the log.
const char NO_SERVICE[] = "no notification service on the session bus";

}  // namespace

// What the notifications and the push registry ask of the delegate.
class PhoneIosDelegate::NotifyLink final : public ULocalNotifications, public UPushRegistry {
public:
    // The delegate owns the link through notifyLink and the link keeps a plain pointer back, so
    // the two do not keep each other alive. The delegate must outlive the link.
    explicit NotifyLink(PhoneIosDelegate* d) : d(d) {}

    // ---- ULocalNotifications ----
    void LocalNotificationClicked(const std::u16string& reference) override
    {
        Post(IOS_EVENT_LOCAL_NOTIFICATION_CLICKED, reference);
    }
    void LocalNotificationAccept(const std::u16string& reference) override
    {
        Post(IOS_EVENT_LOCAL_NOTIFICATION_ACCEPT, reference);
    }
    void LocalNotificationReject(const std::u16string& reference) override
    {
        Post(IOS_EVENT_LOCAL_NOTIFICATION_REJECT, reference);
    }
    void LocalNotificationReply(const std::u16string& reference, const std::u16string& text) override
    {
        // A reply carries two strings, so it cannot go through Post, which sends the reference
        // alone. The test for the writer is the same as there.
        if (d->writer) d->writer->enqueue(IOS_EVENT_LOCAL_NOTIFICATION_REPLY, {reference, text});
    }
    void LocalNotificationOpenPermalink(const std::u16string& link) override
    {
        // Opening a link does not go through the event writer here: the delegate's own method is
        // called at once, with the text turned into UTF-8.
        d->forms_event_open_permalink_(ios_utf8(link));
    }
    std::optional<std::u16string> LocalNotificationPushPassword() override { return PushPassword(); }

    // ---- UPushRegistry ----
    bool PushAutostart() override { return d->config->push_autostart(); }
    std::optional<std::u16string> PushPassword() override
    {
        // An unset password stays nullopt instead of becoming an empty text, so the asker can tell
        // the two apart. The configuration is read on each request, and no copy is kept in the
        // link.
        std::optional<std::string> password = d->config->push_password();
        if (!password) return std::nullopt;
        return ios_utf16(password->c_str());
    }
    std::string PushCountryCode() override { return d->localeCountry(); }
    void PushExit() override { d->app->exitProcess(0); }
    void PushTokens(const std::optional<std::string>& token, const std::optional<std::string>& tokenVoip) override
    {
        // The registry is wired during launch, while formsObject is made later in start_system, so
        // a token can come up before there is an object to take it. Such a token is not kept here.
        if (d->formsObject) d->formsObject->event_push_token_(token, tokenVoip);
    }
    void PushCheckNetwork() override { d->updateInterfaceWithReachability(); }
    // The call-screen hooks are slots that may be empty. An empty provider slot counts as having
    // no provider, the same answer as a provider that says no.
    bool PushCallProvider() override { return d->pushCallScreen.provider && d->pushCallScreen.provider(); }
    void PushObsoleteCxCalls() override
    {
        if (d->pushCallScreen.obsoleteCxCalls) d->pushCallScreen.obsoleteCxCalls();
    }
    void PushReportNewIncomingCall(const IosUuid& uuid, const PushCallUpdate& update,
                                   std::function<void(const std::optional<std::string>& error)> completion) override
    {
        // Exactly one side gets the completion. A filled hook takes it over by move and has to
        // answer it; with an empty hook it is answered here with an error, so the push does not
        // wait for an answer that nobody would give.
        if (d->pushCallScreen.reportNewIncomingCall)
            d->pushCallScreen.reportNewIncomingCall(uuid, update, std::move(completion));
        else completion(std::string("no call screen"));
    }
    void PushReportCallUpdated(const IosUuid& uuid, const PushCallUpdate& update) override
    {
        if (d->pushCallScreen.reportCallUpdated) d->pushCallScreen.reportCallUpdated(uuid, update);
    }
    void PushScheduleClearUnclaimedCalls(double seconds) override
    {
        if (d->pushCallScreen.scheduleClearUnclaimedCalls) d->pushCallScreen.scheduleClearUnclaimedCalls(seconds);
    }
    void PushScheduleExtendRinging(const IosUuid& uuid, double seconds) override
    {
        if (d->pushCallScreen.scheduleExtendRinging) d->pushCallScreen.scheduleExtendRinging(uuid, seconds);
    }
    void PushScheduleKeepWebViewActive(double seconds) override
    {
        if (d->pushCallScreen.scheduleKeepWebViewActive) d->pushCallScreen.scheduleKeepWebViewActive(seconds);
    }
    bool PushApplicationActive() override { return d->app->applicationState == IosApplicationState::Active; }

private:
    // Shared by the click, accept and reject answers, which differ only in the event index and
    // carry the reference as their one argument.
    void Post(unsigned index, const std::u16string& reference)
    {
        // Before start-up has made the bridge there is no core to tell.
        if (d->writer) d->writer->enqueue(index, {reference});
    }

    PhoneIosDelegate* d;
};

// ------------------------------------------------------------ wiring

void PhoneIosDelegate::wireNotifications()
{
    // A second call keeps the objects already made, since others hold plain pointers to them.
    // unwireNotifications clears notifyLink, and that is what allows wiring again.
    if (notifyLink) return;
    notifyLink = std::make_shared<NotifyLink>(this);
    // Without a session bus nothing is shown and every add fails (logged by
    // the notifications); the lists and the badge are kept all the same.
    unCentre.reset(new UserNotifications(sessionBus.get(), nullptr));
    // The order of creation follows the pointers: the store takes the centre and the link, and the
    // registry further down takes the link and the store. Without a web platform the store gets a
    // null loader.
    notifications.reset(new LocalNotifications(state, unCentre.get(), notifyLink.get(), app->documentsPath(),
                                               webPlatform ? webPlatform->urlLoader : nullptr));
    notifications->log = Log;
    // The choice may have been set while there was no store yet; formsSetDesktopNotifications then
    // left it in the delegate's field, and it is handed over here.
    notifications->desktopNotifications = desktopNotifications;
    unCentre->setDelegate(notifications.get());
    // Asked afresh at each call, not fixed at wiring time. Every state except Background counts as
    // foreground here, which is wider than PushApplicationActive, where only Active will do.
    unCentre->foreground = [this] { return app->applicationState != IosApplicationState::Background; };
    pushes.reset(new PushRegistry(state, notifyLink.get(), app->documentsPath(), notifications.get()));
    pushes->log = Log;
}

void PhoneIosDelegate::unwireNotifications()
{
    // Before the session bus goes: the centre's calls and matches live on it.
    pushes.reset();
    // Taken down in the reverse order of wiring: the registry held a pointer to this store, and
    // the store holds pointers to the centre and the link, so each user goes before what it uses.
    notifications.reset();
    unCentre.reset();
    notifyLink.reset();
}

void PhoneIosDelegate::requestNotificationAuthorization()
{
    if (!unCentre) return;
    // The answer comes through a callback that uses the delegate, so the delegate must still exist
    // when it runs.
    unCentre->requestAuthorization([this](bool granted) {
        if (granted) Log("UNUserNotificationCenter requestAuthorizationWithOptions succeeded.");
        else Log(std::string("UNUserNotificationCenter requestAuthorizationWithOptions failed ") + NO_SERVICE);
        // Done for both answers: a refusal is logged but does not keep the application from
        // registering for pushes.
        registerForRemoteNotification();
    });
}

// ------------------------------------------------- local notifications

void PhoneIosDelegate::registerUNUserNotificationSettings()
{
    if (!notifications) return;
    // Testing the store is enough to use the centre as well: wiring makes the centre first and
    // unwiring drops it last, so a store implies a centre.
    unCentre->setDelegate(notifications.get());
    notifications->registerUNUserNotificationSettings();
}

void PhoneIosDelegate::badgeUpdate()
{
    if (notifications) notifications->badgeUpdate();
}

void PhoneIosDelegate::cancelAllLocalNotifications()
{
    if (notifications) notifications->cancelAllLocalNotifications();
}

void PhoneIosDelegate::removeDeliveredNotification(const std::u16string& identifier)
{
    if (!unCentre) return;
    // The same identifier is withdrawn from both sets, because a notification may still be waiting
    // or may already have been shown, and the caller does not say which.
    std::vector<std::string> ids{ios_utf8(identifier)};
    unCentre->removePendingNotificationRequests(ids);
    unCentre->removeDeliveredNotifications(ids);
}

void PhoneIosDelegate::formsAddLocalNotification(const IosString& reference, int type, const IosString& title,
                                                 const IosString& text, const IosString& smallIcon,
                                                 const IosString& largeIcon, const IosString& soundUrl,
                                                 const IosString& buttonTitle, const IosString& acceptTitle,
                                                 const IosString& rejectTitle, const IosString& link)
{
    if (notifications)
        notifications->formsAddLocalNotification(reference, type, title, text, smallIcon, largeIcon, soundUrl,
                                                 buttonTitle, acceptTitle, rejectTitle, link);
}

void PhoneIosDelegate::formsSetDesktopNotifications(bool on)
{
    // The delegate's field is written even without a store, so that wireNotifications can pass the
    // choice on later.
    desktopNotifications = on;
    if (notifications) notifications->desktopNotifications = on;
}

void PhoneIosDelegate::formsRemoveLocalNotification(const IosString& reference)
{
    if (notifications) notifications->formsRemoveLocalNotification(reference);
}

void PhoneIosDelegate::formsSetBadgeCount(const IosString& reference, int count, const IosString& text)
{
    if (notifications) notifications->formsSetBadgeCount(reference, count, text);
}

// ------------------------------------------------------------- pushes

void PhoneIosDelegate::registerForRemoteNotification()
{
    if (pushes) pushes->registerForRemoteNotification();
}

void PhoneIosDelegate::ControlPush(ControlPushKind kind, const std::string& payload, bool completion)
{
    // The registry exists only between wireNotifications and unwireNotifications. A push outside
    // that time is logged and dropped, not queued, and its completion is not counted.
    if (!pushes) {
        Log("control push dropped: the application has not launched");
        return;
    }
    // Without a wish for completion the forms that take no callback are used, so pushCompletions
    // does not change and no completed line is logged.
    if (!completion) {
        if (kind == ControlPushKind::VoIP) pushes->didReceiveIncomingPushWithPayload(payload, PushRegistry::VOIP_TYPE);
        else pushes->didReceiveRemoteNotification(payload);
        return;
    }
    if (kind == ControlPushKind::VoIP) {
        pushes->didReceiveIncomingPush(payload, [this] {
            pushCompletions++;
            Log("control push voip completed");
        });
        return;
    }
    // The alert's callback brings a result number, unlike the VoIP one. The fixed text is 29
    // characters and an int needs at most 11, so the line with its end takes 41 of the 64 bytes.
    pushes->didReceiveRemoteNotification(payload, [this](int result) {
        pushCompletions++;
        char line[64];
        snprintf(line, sizeof(line), "control push alert completed %d", result);
        Log(line);
    });
}

// Finds the link to open for the notification that launched the application. The remote payload is
// tried first, then the local one, and the chosen text must hold a JSON object with a msgLink
// string: {"msgLink":"x"} gives x. A failure at any step gives nullopt, which try_start_ui_ takes
// as nothing to open.
std::optional<std::string> PhoneIosDelegate::decryptNotificationPayload()
{
    std::optional<std::u16string> info;
    if (launchRemoteNotification) {
        std::optional<std::u16string> password;
        if (std::optional<std::string> p = config->push_password()) password = ios_utf16(p->c_str());
        // The leading :: is needed: inside this method the plain name would find the method
        // itself, which takes no arguments. A missing password is passed on as nullopt, and the
        // callee decides what that means.
        info = ::decryptNotificationPayload(ios_utf16(launchRemoteNotification->c_str()), password, Log);
    }
    // The local payload counts only when there was no remote one or it gave no text. It is used as
    // it stands, without the decryption step.
    if (!info && launchLocalNotification) info = ios_utf16(launchLocalNotification->c_str());
    if (!info) return std::nullopt;
    JsonIo json;
    if (!json.decode(*info)) return std::nullopt;
    uint16_t top = json.get_first(JsonIo::OBJECT, JsonIo::NONE);
    if (top == JsonIo::NONE) return std::nullopt;
    std::optional<std::u16string> link = json.get_string(top, std::u16string_view(u"msgLink"));
    if (!link) return std::nullopt;
    return ios_utf8(*link);
}
