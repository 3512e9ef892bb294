// The user-notification centre of this platform: the desktop's notification
// service (org.freedesktop.Notifications on the session bus), driven by the
// shell's main loop.
//
// A request becomes Notify with its title, body, the actions of its category
// (identifier and title), "default" for a tap and a sound hint; removing a
// request closes it (CloseNotification). The server's ActionInvoked is that
// action, NotificationClosed with reason 2 (dismissed by the user) the
// dismiss action, NotificationReplied the text of the "reply" action where
// the server offers inline replies (elsewhere "reply" counts as a tap). A
// request is pending until the server has answered Notify and delivered
// while it is shown and not closed. While the application is in the
// foreground the delegate is asked first how the request presents.
//
// Any session client can emit signals with the service's interface, so a
// signal counts only when it comes from the current owner of the service's
// name and names a notification that owner gave this process.
//
// Categories, action icons and the badge number have no counterpart on the
// desktop; they are kept here for the shell and for tests. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/platform/dbus_bus.h"

// The action identifiers of a tap and of a dismissal.
extern const char UN_DEFAULT_ACTION[];   // "default"
extern const char UN_DISMISS_ACTION[];   // "dismiss"

constexpr int UN_ACTION_DESTRUCTIVE = 2;
constexpr int UN_CATEGORY_CUSTOM_DISMISS_ACTION = 1;
constexpr int UN_CATEGORY_ALLOW_IN_CAR = 2;
// How a notification shows while the application is in the foreground.
constexpr unsigned UN_PRESENT_BADGE = 1;
constexpr unsigned UN_PRESENT_SOUND = 2;
constexpr unsigned UN_PRESENT_LIST = 8;
constexpr unsigned UN_PRESENT_BANNER = 16;

struct UNNotificationAction {
    std::string identifier, title;
    int options = 0;
    // A text input action (its button title and placeholder).
    bool textInput = false;
    std::string textInputButtonTitle, textInputPlaceholder;
    // The system image of the action's icon.
    std::string icon;
};

struct UNNotificationCategory {
    std::string identifier;
    std::vector<UNNotificationAction> actions;
    int options = 0;
};

struct UNNotificationRequest {
    std::string identifier;
    std::string categoryIdentifier;   // empty: no category
    std::string title, body;
    // No sound, the default sound, or a sound of that name.
    enum class Sound { NONE, DEFAULT, NAMED } sound = Sound::NONE;
    std::string soundName;
    // The user info as JSON text (an object).
    std::string userInfo = "{}";
    // A file shown with the notification (its path), empty for none.
    std::string attachment;
};

class UUserNotifications {
public:
    // The user acted on a delivered notification: action is the action's
    // identifier, UN_DEFAULT_ACTION or UN_DISMISS_ACTION; text the typed text
    // of a text input action.
    virtual void UserNotificationResponse(const UNNotificationRequest& request, const std::string& action,
                                          const std::optional<std::string>& text) = 0;
    // A notification is about to show while the application is in the
    // foreground: its presentation options (UN_PRESENT_*). Without the list
    // and the banner it is not shown (its request still succeeds); without
    // the sound it shows silently.
    virtual unsigned UserNotificationWillPresent(const UNNotificationRequest& request) = 0;

protected:
    ~UUserNotifications() {}
};

class UserNotifications {
public:
    // bus: the session bus (not owned; null: nothing is shown, every add
    // fails).
    UserNotifications(DBusBus* bus, UUserNotifications* user);
    ~UserNotifications();
    UserNotifications(const UserNotifications&) = delete;
    UserNotifications& operator=(const UserNotifications&) = delete;

    // The centre is there when the session bus is: without it nothing can
    // show a notification, and the shell takes the legacy path.
    bool available() const { return bus != nullptr; }

    // The receiver of the user's responses.
    void setDelegate(UUserNotifications* delegate) { user = delegate; }
    // Whether the application is in the foreground, where the delegate is
    // asked how to present each notification (unset: never).
    std::function<bool()> foreground;

    // Asks the server for its capabilities; granted when a server answers.
    void requestAuthorization(std::function<void(bool granted)> completion);
    bool authorised() const { return granted; }
    bool inlineReplies() const { return capabilities.count("inline-reply") != 0; }

    void setNotificationCategories(const std::vector<UNNotificationCategory>& categories);
    const std::vector<UNNotificationCategory>& notificationCategories() const { return categories; }

    // Shows the request; a delivered or pending request with the same
    // identifier is replaced. completion (may be empty) gets the error text,
    // empty on success.
    void addNotificationRequest(const UNNotificationRequest& request,
                                std::function<void(const std::string& error)> completion);
    void removePendingNotificationRequests(const std::vector<std::string>& identifiers);
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers);
    void removeAllPendingNotificationRequests();
    void removeAllDeliveredNotifications();

    std::vector<UNNotificationRequest> pendingNotificationRequests() const;
    std::vector<UNNotificationRequest> deliveredNotifications() const;

    void setApplicationIconBadgeNumber(int64_t number) { badge = number; }
    int64_t applicationIconBadgeNumber() const { return badge; }

    static const char SERVICE[];   // "org.freedesktop.Notifications"

private:
    struct Entry {
        UNNotificationRequest request;
        uint32_t id = 0;          // the server's, 0 while pending
        std::string owner;        // unique name of the server that gave id
        bool cancelled = false;   // removed while pending: closed when shown
        sd_bus_slot* call = nullptr;
        std::function<void(const std::string&)> completion;
        UserNotifications* self = nullptr;
        uint64_t key = 0;
    };

    static int OnNotifyReply(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnCapabilities(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
    void NotifyReply(Entry* entry, sd_bus_message* m);
    void Signal(sd_bus_message* m);
    void Close(uint32_t id);
    void Remove(const std::vector<std::string>& identifiers, bool pending, bool delivered);
    Entry* Delivered(const std::string& sender, uint32_t id, uint64_t* key);
    const UNNotificationCategory* Category(const std::string& identifier) const;
    void Respond(uint64_t key, const std::string& action, const std::optional<std::string>& text);

    DBusBus* bus;
    UUserNotifications* user;
    bool granted = false;
    std::set<std::string> capabilities;
    std::vector<UNNotificationCategory> categories;
    int64_t badge = 0;
    // In order of adding; the nodes stay put, so a pending call's userdata
    // is its entry (the call is cancelled before the entry goes).
    std::map<uint64_t, Entry> entries;
    uint64_t nextKey = 1;
    sd_bus_slot* signalSlot = nullptr;
    sd_bus_slot* ownerSlot = nullptr;
    sd_bus_slot* capabilitiesCall = nullptr;
    std::function<void(bool)> authorizationCompletion;
};
