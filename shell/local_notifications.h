// Local notifications of the shell: the notification categories and their
// actions, the notifications the core asks for and their removal by
// reference, the badge counts of the core with the one summary notification
// shown in the background, the notifications made from pushes, and the
// user's answers to any of them, turned into shell-to-core calls.
//
// The delegate's lists (PhoneIosState) hold request identifiers; the
// requests themselves live in the notification centre (UserNotifications).
// A reference R "begins" another only when R is not empty: an empty
// reference withdraws nothing and clears no badge record.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/phone_ios_state.h"
#include "shell/platform/ios_application.h"
#include "shell/platform/user_notifications.h"
#include "runtime/iomux.h"

class JsonIo;
namespace webview {
class UrlLoader;
}

// What the notifications hand to the rest of the shell.
class ULocalNotifications {
public:
    // Shell-to-core calls with the message reference.
    virtual void LocalNotificationClicked(const std::u16string& reference) = 0;   // call 2
    virtual void LocalNotificationAccept(const std::u16string& reference) = 0;    // call 3
    virtual void LocalNotificationReject(const std::u16string& reference) = 0;    // call 4
    virtual void LocalNotificationReply(const std::u16string& reference, const std::u16string& text) = 0;  // call 5
    // Opens the link in the core (call 38).
    virtual void LocalNotificationOpenPermalink(const std::u16string& link) = 0;
    // The push password (nullopt: none configured).
    virtual std::optional<std::u16string> LocalNotificationPushPassword() = 0;

protected:
    ~ULocalNotifications() {}
};

// A reference matches a prefix only when the prefix is not empty.
bool notification_ref_begins(const std::u16string& ref, const std::u16string& prefix);
// "missed" for a reference that is empty, begins with "sip:" or "num:", or
// whose last line begins with " sip:" or " num:"; "conn" otherwise.
std::string notification_missed_or_conn(const std::u16string& ref);
// The link with an answer appended: "&" when it holds "?", else "?", then
// name "=" value.
std::u16string notification_link_answer(const std::u16string& link, const std::u16string& name,
                                        const std::u16string& value);
// UTF-8 percent-encoding of everything but ASCII letters and digits.
std::u16string notification_percent_encode(const std::u16string& text);
// The summary of the badge records: the first non-empty text, then " ," and
// each later non-empty text; "%" doubled. Nothing when no record has text.
std::optional<std::u16string> notification_badge_summary(const std::vector<BadgeCount>& counts);

class LocalNotifications final : public UUserNotifications {
public:
    // centre: the notification centre (not owned); documents: the folder
    // whose "Downloads" takes large icons; loader (may be null: no icons).
    LocalNotifications(PhoneIosState& state, UserNotifications* centre, ULocalNotifications* user,
                       std::string documents, webview::UrlLoader* loader = nullptr);
    ~LocalNotifications();

    // The platform log (the process-wide debug sink when empty).
    std::function<void(const std::string&)> log;
    // Whether the application is in the background (default: the state's
    // didEnterBackground).
    std::function<bool()> inBackground;
    // The user's "desktop notifications" switch. Off, the core's
    // notifications and the badge summary are no longer shown, except the
    // notification of a ringing call (kRingingCallType): a desktop has no
    // call screen, so it is the only sign of the call. What is already shown
    // stays, and is withdrawn as before. The centre on its own shows
    // everything; the delegate sets the switch as the user configured it.
    bool desktopNotifications = true;
    // The type the core gives the notification of a ringing call.
    static constexpr int kRingingCallType = 1;

    // The five categories with their actions, set on the centre.
    static std::vector<UNNotificationCategory> categories();
    void registerUNUserNotificationSettings();
    // The same categories for a platform without the centre: the same
    // identifiers and titles, in both contexts, no authentication, run in
    // the background; the text input of "reply" has no counterpart there,
    // so that category has no actions.
    static std::vector<IosLegacyNotificationCategory> legacyCategories();

    void removeLocalNotification(const std::u16string& reference);
    void cancelAllLocalNotifications();
    void checkNotifyObsolete();
    void checkNotifyCall() {}
    void checkNotifyMessage() { checkNotifyObsolete(); }
    void badgeUpdate();

    // The core's requests.
    void formsAddLocalNotification(const IosString& reference, int type, const IosString& title,
                                   const IosString& text, const IosString& smallIcon, const IosString& largeIcon,
                                   const IosString& soundUrl, const IosString& buttonTitle,
                                   const IosString& acceptTitle, const IosString& rejectTitle,
                                   const IosString& link);
    void formsRemoveLocalNotification(const IosString& reference);
    void formsSetBadgeCount(const IosString& reference, int count, const IosString& text);

    // Pushes of type "notification" and "obsolete": the decrypted inner
    // payload (its top object) and the push password it was decrypted with.
    void pushNotification(const JsonIo& inner, uint16_t top, const std::optional<std::u16string>& password);
    void pushObsolete(const JsonIo& inner, uint16_t top, const std::optional<std::u16string>& password);
    void setBadgeNumber(int64_t number);

    // Lifecycle: entering the background empties the lists of the core's
    // notifications, registers the categories again and recomputes the
    // badge; becoming active withdraws the notifications made from pushes.
    void didEnterBackground();
    void didBecomeActive();

    // The centre's presentation and responses: in the foreground every
    // notification shows with badge, sound, list and banner.
    void willPresentNotification();
    unsigned UserNotificationWillPresent(const UNNotificationRequest& request) override;
    void UserNotificationResponse(const UNNotificationRequest& request, const std::string& action,
                                  const std::optional<std::string>& text) override;

    // The older per-notification action entry point: the action's
    // identifier, the notification's user info (JSON) and category; remote:
    // the user info is a push's and is decrypted first. The caller checks the
    // network again afterwards.
    void handleActionWithIdentifier(const std::string& identifier, const std::string& userInfo,
                                    const std::string& category, bool remote);

    // Large icons: only http and https, at most this many bytes within the
    // timeout.
    static constexpr size_t kIconMaxBytes = 1024 * 1024;
    static constexpr unsigned kIconTimeoutMs = 1000;
    // The file name of an icon's address (its last path component, ".png"
    // appended when it holds no "."); empty when the address has none usable.
    static std::string iconFileName(const std::string& url);

private:
    struct Download;
    void Log(const std::string& line);
    bool Background() const;
    void Add(const UNNotificationRequest& request, const char* failure);
    void Withdraw(const std::u16string& reference, const std::optional<std::u16string>& password);
    void IconLoaded(uint64_t key, const std::string* data, const std::string& error);
    void CancelDownloads(const std::u16string& reference, bool all);

    PhoneIosState& state;
    UserNotifications* centre;
    ULocalNotifications* user;
    std::string documents;
    webview::UrlLoader* loader;
    std::map<uint64_t, std::unique_ptr<Download>> downloads;
    uint64_t nextDownload = 1;
};
