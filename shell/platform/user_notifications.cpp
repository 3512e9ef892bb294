/*
 * Shows notification requests through the desktop's notification service and reports the user's
 * reactions back. Each request sent becomes an entry under a key of its own: it is pending while
 * its id is 0, and NotifyReply makes it delivered by storing the server's id and bus name. Signals
 * are matched to delivered entries by both values and end in a response to the user object, judged
 * by the categories set at that moment. An entry cancelled while pending stays until its reply,
 * because only then is there an id to close. Completions are moved out of their place before they
 * run, so they may call back into this object.
 */
#include "shell/platform/user_notifications.h"

#include <string.h>

#include <utility>

#include "runtime/debug.h"

const char UN_DEFAULT_ACTION[] = "default";
const char UN_DISMISS_ACTION[] = "dismiss";
const char UserNotifications::SERVICE[] = "org.freedesktop.Notifications";

namespace {

const char PATH[] = "/org/freedesktop/Notifications";
const char REPLY_ACTION[] = "reply";
// The action key of a text input where the server offers inline replies.
const char INLINE_REPLY[] = "inline-reply";
// NotificationClosed reasons.
constexpr uint32_t CLOSED_BY_USER = 2;

// Adds one string-valued entry to the open a{sv} hints array. Each step runs only if the one
// before succeeded, so the first negative errno is what the caller gets.
int AppendHint(sd_bus_message* m, const char* name, const std::string& value)
{
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", name);
    if (r >= 0) r = sd_bus_message_append(m, "v", "s", value.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

}  // namespace

UserNotifications::UserNotifications(DBusBus* bus, UUserNotifications* user) : bus(bus), user(user)
{
    if (!bus) return;
    sd_bus_match_signal(bus->bus(), &signalSlot, nullptr, PATH, SERVICE, nullptr, OnSignal, this);
    sd_bus_match_signal(bus->bus(), &ownerSlot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameOwnerChanged", OnOwnerChanged, this);
    bus->Schedule();
}

UserNotifications::~UserNotifications()
{
    // Dropping the call slots keeps late replies from reaching an Entry or an object that is gone.
    for (auto& e : entries) sd_bus_slot_unref(e.second.call);
    sd_bus_slot_unref(capabilitiesCall);
    sd_bus_slot_unref(signalSlot);
    sd_bus_slot_unref(ownerSlot);
}

void UserNotifications::requestAuthorization(std::function<void(bool granted)> completion)
{
    if (!bus) {
        if (completion) completion(false);
        return;
    }
    // A repeated ask drops the earlier call, so just the newest reply reaches OnCapabilities.
    capabilitiesCall = sd_bus_slot_unref(capabilitiesCall);
    authorizationCompletion = std::move(completion);
    int r = sd_bus_call_method_async(bus->bus(), &capabilitiesCall, SERVICE, PATH, SERVICE, "GetCapabilities",
                                     OnCapabilities, this, "");
    if (r < 0) {
        // The call never went out, so no reply will come and the refusal is reported here, before
        // the method returns.
        std::function<void(bool)> done = std::move(authorizationCompletion);
        authorizationCompletion = nullptr;
        if (done) done(false);
        return;
    }
    bus->Schedule();
}

int UserNotifications::OnCapabilities(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<UserNotifications*>(userdata);
    self->capabilitiesCall = sd_bus_slot_unref(self->capabilitiesCall);
    bool ok = !sd_bus_message_is_method_error(m, nullptr);
    if (ok) {
        char** caps = nullptr;
        if (sd_bus_message_read_strv(m, &caps) >= 0 && caps) {
            self->capabilities.clear();
            for (char** c = caps; *c; c++) {
                self->capabilities.insert(*c);
                // read_strv hands over the array and its strings, so both are freed here once
                // copied into the set.
                free(*c);
            }
            free(caps);
        }
        else ok = false;
    }
    // A server that answered once stays the authority; a later failed ask
    // does not take the grant back.
    self->granted = self->granted || ok;
    std::function<void(bool)> done = std::move(self->authorizationCompletion);
    self->authorizationCompletion = nullptr;
    // The completion hears the outcome of this ask, which can be false while granted stays true
    // from an earlier one.
    if (done) done(ok);
    return 0;
}

void UserNotifications::setNotificationCategories(const std::vector<UNNotificationCategory>& c)
{
    // Replaces the whole list, so pointers obtained from Category() before this call are no longer
    // valid.
    categories = c;
}

const UNNotificationCategory* UserNotifications::Category(const std::string& identifier) const
{
    // An empty identifier means no category, even if one with an empty name was registered; among
    // equal names the first wins.
    for (const UNNotificationCategory& c : categories)
        if (!identifier.empty() && c.identifier == identifier) return &c;
    return nullptr;
}

void UserNotifications::addNotificationRequest(const UNNotificationRequest& request,
                                               std::function<void(const std::string& error)> completion)
{
    if (!bus) {
        if (completion) completion("no notification service");
        return;
    }
    unsigned options = UN_PRESENT_SOUND | UN_PRESENT_LIST | UN_PRESENT_BANNER;
    // Only a foreground application is asked how to present the request; otherwise sound, list and
    // banner all apply.
    if (user && foreground && foreground()) options = user->UserNotificationWillPresent(request);
    // Sound alone has nothing to show: the request counts as done without an error, no entry is
    // made and an earlier one of the same name stays.
    if (!(options & (UN_PRESENT_LIST | UN_PRESENT_BANNER))) {
        if (completion) completion("");
        return;
    }
    uint32_t replaces = 0;
    for (auto it = entries.begin(); it != entries.end();) {
        Entry& old = it->second;
        if (old.request.identifier != request.identifier || old.cancelled) {
            ++it;
            continue;
        }
        if (old.id == 0) {
            // Still on its way: closed as soon as it is shown.
            old.cancelled = true;
            ++it;
            continue;
        }
        // The server swaps the new content in for this id. With "a" delivered as 7, a new "a"
        // drops that entry and sends 7 as the id to replace; with no delivered "a" it sends 0,
        // which asks for a new notification.
        replaces = old.id;
        it = entries.erase(it);
    }

    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus->bus(), &m, SERVICE, PATH, SERVICE, "Notify");
    if (r >= 0) r = sd_bus_message_append(m, "susss", "Ordalis", replaces, "", request.title.c_str(),
                                          request.body.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    // Actions travel as pairs of key and label. The default key stands for a click on the
    // notification itself, so its label is left empty.
    if (r >= 0) r = sd_bus_message_append(m, "ss", UN_DEFAULT_ACTION, "");
    if (const UNNotificationCategory* c = Category(request.categoryIdentifier)) {
        for (const UNNotificationAction& a : c->actions) {
            if (r < 0) break;
            const char* key = a.identifier.c_str();
            // Under this key the server offers a text field and answers with NotificationReplied
            // instead of ActionInvoked.
            if (a.textInput && a.identifier == REPLY_ACTION && inlineReplies()) key = INLINE_REPLY;
            r = sd_bus_message_append(m, "ss", key, a.title.c_str());
        }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0 && request.sound != UNNotificationRequest::Sound::NONE && (options & UN_PRESENT_SOUND))
        r = AppendHint(m, "sound-name",
                       request.sound == UNNotificationRequest::Sound::DEFAULT ? "message-new-instant"
                                                                              : request.soundName);
    if (r >= 0 && !request.attachment.empty()) r = AppendHint(m, "image-path", request.attachment);
    if (r >= 0) r = sd_bus_message_close_container(m);
    // An expiry of -1 leaves the display time to the server.
    if (r >= 0) r = sd_bus_message_append(m, "i", int32_t(-1));

    uint64_t key = nextKey++;
    // The entry must exist before the call, as its address is the reply's userdata. It must also
    // stay at that address while others come and go, so entries needs a container that does not
    // move its elements.
    Entry& e = entries[key];
    e.request = request;
    e.completion = std::move(completion);
    e.self = this;
    e.key = key;
    if (r >= 0) r = sd_bus_call_async(bus->bus(), &e.call, m, OnNotifyReply, &e, 0);
    // sd-bus holds its own reference to a message it has queued; this gives up ours, on failure
    // too.
    sd_bus_message_unref(m);
    if (r < 0) {
        // Erasing destroys e, so the completion is taken out first.
        std::function<void(const std::string&)> done = std::move(e.completion);
        entries.erase(key);
        if (done) done(strerror(-r));
        return;
    }
    bus->Schedule();
}

int UserNotifications::OnNotifyReply(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* e = static_cast<Entry*>(userdata);
    e->self->NotifyReply(e, m);
    return 0;
}

void UserNotifications::NotifyReply(Entry* e, sd_bus_message* m)
{
    e->call = sd_bus_slot_unref(e->call);
    // Taken out now because the paths below may erase the entry that e points to; it runs last,
    // when the entries are settled.
    std::function<void(const std::string&)> done = std::move(e->completion);
    e->completion = nullptr;
    uint32_t id = 0;
    const sd_bus_error* error = sd_bus_message_get_error(m);
    // The protocol never hands out id 0, and here 0 marks a pending entry, so such a reply is an
    // error.
    if (error || sd_bus_message_read(m, "u", &id) < 0 || id == 0) {
        std::string text = error && error->message ? error->message : error && error->name ? error->name
                                                                                             : "bad reply";
        entries.erase(e->key);
        if (done) done(text);
        return;
    }
    const char* sender = sd_bus_message_get_sender(m);
    // Cancelled while under way: now that the id is known, the notification is closed at once. The
    // completion still gets an empty error, since the service did accept the request.
    if (e->cancelled || !sender) {
        entries.erase(e->key);
        Close(id);
    }
    else {
        e->id = id;
        // The sender is the server's unique bus name, the same one its signals carry, which
        // Delivered() compares.
        e->owner = sender;
    }
    if (done) done("");
}

void UserNotifications::Close(uint32_t id)
{
    if (!bus) return;
    // No slot and no handler: nobody waits for the outcome.
    sd_bus_call_method_async(bus->bus(), nullptr, SERVICE, PATH, SERVICE, "CloseNotification", nullptr, nullptr,
                             "u", id);
    bus->Schedule();
}

void UserNotifications::Remove(const std::vector<std::string>& identifiers, bool pending, bool delivered)
{
    std::set<std::string> names(identifiers.begin(), identifiers.end());
    for (auto it = entries.begin(); it != entries.end();) {
        Entry& e = it->second;
        // An empty list means every entry here, which is what the two removeAll methods rely on.
        bool all = identifiers.empty();
        if ((!all && !names.count(e.request.identifier)) || e.cancelled) {
            ++it;
            continue;
        }
        if (e.id == 0 && pending) {
            // Kept rather than erased, because NotifyReply still needs the entry to close what the
            // server is about to show.
            e.cancelled = true;
            ++it;
        }
        else if (e.id != 0 && delivered) {
            Close(e.id);
            // With the entry gone, the NotificationClosed that follows finds no match and the user
            // object hears nothing of it.
            it = entries.erase(it);
        }
        else ++it;
    }
}

void UserNotifications::removePendingNotificationRequests(const std::vector<std::string>& identifiers)
{
    // An empty list has to stop here: Remove would take it as all.
    if (!identifiers.empty()) Remove(identifiers, true, false);
}

void UserNotifications::removeDeliveredNotifications(const std::vector<std::string>& identifiers)
{
    // As above, naming nothing must remove nothing.
    if (!identifiers.empty()) Remove(identifiers, false, true);
}

void UserNotifications::removeAllPendingNotificationRequests()
{
    Remove({}, true, false);
}

void UserNotifications::removeAllDeliveredNotifications()
{
    Remove({}, false, true);
}

std::vector<UNNotificationRequest> UserNotifications::pendingNotificationRequests() const
{
    std::vector<UNNotificationRequest> out;
    // A cancelled entry may still be waiting for its reply, but for the caller it is already
    // removed.
    for (const auto& e : entries)
        if (e.second.id == 0 && !e.second.cancelled) out.push_back(e.second.request);
    return out;
}

std::vector<UNNotificationRequest> UserNotifications::deliveredNotifications() const
{
    std::vector<UNNotificationRequest> out;
    for (const auto& e : entries)
        if (e.second.id != 0) out.push_back(e.second.request);
    return out;
}

UserNotifications::Entry* UserNotifications::Delivered(const std::string& sender, uint32_t id, uint64_t* key)
{
    // Ids are counted by each server for itself, so id 7 from another bus name is not our 7.
    for (auto& e : entries)
        if (e.second.id == id && e.second.owner == sender) {
            *key = e.first;
            return &e.second;
        }
    return nullptr;
}

int UserNotifications::OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    static_cast<UserNotifications*>(userdata)->Signal(m);
    return 0;
}

void UserNotifications::Signal(sd_bus_message* m)
{
    const char* sender = sd_bus_message_get_sender(m);
    const char* member = sd_bus_message_get_member(m);
    uint32_t id = 0;
    if (!sender || !member || sd_bus_message_read(m, "u", &id) < 0) return;
    uint64_t key = 0;
    Entry* e = Delivered(sender, id, &key);
    // Signals are broadcast, so those about other programs' notifications arrive here too and are
    // dropped.
    if (!e) return;
    if (!strcmp(member, "ActionInvoked")) {
        const char* action = nullptr;
        if (sd_bus_message_read(m, "s", &action) < 0 || !action) return;
        std::string name = action;
        if (name == UN_DEFAULT_ACTION) {
            Respond(key, UN_DEFAULT_ACTION, std::nullopt);
            return;
        }
        // Only the actions this request offered count.
        const UNNotificationCategory* c = Category(e->request.categoryIdentifier);
        if (!c) return;
        for (const UNNotificationAction& a : c->actions) {
            if (a.identifier != name) continue;
            // A text input the server cannot take is a tap.
            Respond(key, a.textInput ? UN_DEFAULT_ACTION : name, std::nullopt);
            return;
        }
    }
    else if (!strcmp(member, "NotificationReplied")) {
        const char* text = nullptr;
        if (sd_bus_message_read(m, "s", &text) < 0 || !text) return;
        // The signal carries the text but no action key, so the action is looked up in the
        // category.
        const UNNotificationCategory* c = Category(e->request.categoryIdentifier);
        if (!c) return;
        for (const UNNotificationAction& a : c->actions)
            if (a.textInput) {
                Respond(key, a.identifier, std::string(text));
                return;
            }
    }
    else if (!strcmp(member, "NotificationClosed")) {
        uint32_t reason = 0;
        if (sd_bus_message_read(m, "u", &reason) < 0) return;
        // Copied because the entry is erased before the user object is told; whatever the reason,
        // a closed notification no longer counts as delivered.
        UNNotificationRequest request = e->request;
        entries.erase(key);
        const UNNotificationCategory* c = Category(request.categoryIdentifier);
        if (reason == CLOSED_BY_USER && c && (c->options & UN_CATEGORY_CUSTOM_DISMISS_ACTION) && user)
            user->UserNotificationResponse(request, UN_DISMISS_ACTION, std::nullopt);
    }
}

void UserNotifications::Respond(uint64_t key, const std::string& action, const std::optional<std::string>& text)
{
    auto it = entries.find(key);
    if (it == entries.end() || !user) return;
    // A copy, since the user object may remove this very entry while it handles the response.
    UNNotificationRequest request = it->second.request;
    user->UserNotificationResponse(request, action, text);
}

int UserNotifications::OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<UserNotifications*>(userdata);
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || strcmp(sender, "org.freedesktop.DBus")) return 0;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 || !name || strcmp(name, SERVICE)) return 0;
    // The notifications of an owner that left are gone with it, and its
    // signals no longer count.
    if (oldOwner && *oldOwner) {
        // Only delivered entries of the old owner go; pending ones are settled by their own
        // replies. When the name is taken for the first time, the old owner is empty and nothing
        // is dropped.
        for (auto it = self->entries.begin(); it != self->entries.end();) {
            if (it->second.id != 0 && it->second.owner == oldOwner) it = self->entries.erase(it);
            else ++it;
        }
    }
    return 0;
}
