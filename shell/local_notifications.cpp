/*
 * Turns the core's notification requests, badge counts and pushes into requests on the
 * notification centre, and the user's answers back into calls on ULocalNotifications. A request
 * from the core is noted in the pending and presented lists, then added at once or parked in
 * `downloads` until IconLoaded adds it. Requests made from pushes are tracked in a separate remote
 * list. Removal goes by reference prefix through these lists, and badgeUpdate does nothing while
 * the pending list holds an entry. The reference also travels as JSON in the user info, which is
 * how an answer finds its way back to the call.
 */
#include "shell/local_notifications.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "bridge/ios_data.h"
#include "bridge/webview/web_view_services.h"
#include "shell/push_payload.h"
#include "bridge/shell_json.h"
#include "runtime/debug.h"

namespace {

// The identifier of the one summary notification of the badge.
const char BADGE_SUMMARY[] = "badge-summary";

// A null string and an empty one come out the same, so the code below tests only for emptiness.
std::string Utf8(const IosString& s)
{
    return s ? ios_utf8(*s) : std::string();
}

std::u16string Text(const IosString& s)
{
    return s ? *s : std::u16string();
}

bool BeginsWith(const std::u16string& s, const char16_t* prefix)
{
    return s.compare(0, std::char_traits<char16_t>::length(prefix), prefix) == 0;
}

// The user info of a notification: "callRef" and, when not empty, "msgLink".
std::string UserInfo(const std::u16string& ref, const std::u16string& link)
{
    JsonIo j;
    uint16_t o = j.add_object(JsonIo::NONE, std::nullopt);
    j.add_string(o, std::u16string_view(u"callRef"), std::u16string_view(ref));
    if (!link.empty()) j.add_string(o, std::u16string_view(u"msgLink"), std::u16string_view(link));
    std::u16string out;
    j.encode(out);
    return ios_utf8(out);
}

// A field is unset when its key could not be read. UserInfo writes no "msgRef", so that one
// appears only in user info made elsewhere.
struct Info {
    std::optional<std::u16string> callRef, msgLink, msgRef;
};

// Missing input, text that does not decode and JSON without a top object all give an Info with
// every field unset. Callers therefore test each field and need no separate error path.
Info ReadInfo(const std::optional<std::u16string>& json)
{
    Info info;
    JsonIo j;
    if (!json || !j.decode(*json)) return info;
    uint16_t o = j.get_first(JsonIo::OBJECT, JsonIo::NONE);
    if (o == JsonIo::NONE) return info;
    info.callRef = j.get_string(o, std::u16string_view(u"callRef"));
    info.msgLink = j.get_string(o, std::u16string_view(u"msgLink"));
    info.msgRef = j.get_string(o, std::u16string_view(u"msgRef"));
    return info;
}

// Writes to a temporary file beside the target and renames it over the target at the end, so a
// reader of `path` sees the old content or the whole new content, not a part. The temporary name
// shares the folder because rename works only within one file system. `error` is filled when the
// result is false.
bool WriteAtomically(const std::string& path, const std::string& data, std::string* error)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        // An interrupted write has stored nothing in this round, so the same range is tried again.
        // Short writes are handled by advancing `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // The data is forced out before the rename; otherwise the new name could end up pointing at
    // content that was not yet stored.
    bool ok = done == data.size() && fsync(fd) == 0;
    if (!ok) *error = strerror(errno ? errno : EIO);
    close(fd);
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        *error = strerror(errno);
        ok = false;
    }
    // After a failure the temporary file is still there under its random name and would stay
    // behind.
    if (!ok) unlink(tmp.c_str());
    return ok;
}

}  // namespace

bool notification_ref_begins(const std::u16string& ref, const std::u16string& prefix)
{
    // A reference shorter than the prefix does not match, because compare then sees only the
    // shorter text: "ab" against "abc" is unequal. Equal strings do match, so a full reference
    // selects itself.
    return !prefix.empty() && ref.compare(0, prefix.size(), prefix) == 0;
}

std::string notification_missed_or_conn(const std::u16string& ref)
{
    if (ref.empty() || BeginsWith(ref, u"sip:") || BeginsWith(ref, u"num:")) return "missed";
    // Without a line feed the whole reference counts as its last line. "a\n sip:7" has the last
    // line " sip:7" and gives "missed"; "a\n7" gives "conn". The leading blank is required here,
    // unlike in the test on the whole reference above.
    size_t lf = ref.rfind(u'\n');
    std::u16string last = lf == std::u16string::npos ? ref : ref.substr(lf + 1);
    if (BeginsWith(last, u" sip:") || BeginsWith(last, u" num:")) return "missed";
    return "conn";
}

std::u16string notification_percent_encode(const std::u16string& text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string utf8 = ios_utf8(text);
    std::u16string out;
    // The bytes must be unsigned: a signed byte above 127 would turn `c >> 4` into a negative
    // index. "é" is the two bytes C3 A9 and becomes "%C3%A9"; a blank becomes "%20".
    for (unsigned char c : utf8) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += char16_t(c);
        else {
            out += u'%';
            out += char16_t(HEX[c >> 4]);
            out += char16_t(HEX[c & 15]);
        }
    }
    return out;
}

std::u16string notification_link_answer(const std::u16string& link, const std::u16string& name,
                                        const std::u16string& value)
{
    // Name and value go in as they are, so free text has to be percent-encoded by the caller.
    // "m?id=5" with "decision" and "yes" gives "m?id=5&decision=yes"; "m" gives "m?decision=yes".
    return link + (link.find(u'?') != std::u16string::npos ? u'&' : u'?') + name + u'=' + value;
}

std::optional<std::u16string> notification_badge_summary(const std::vector<BadgeCount>& counts)
{
    std::optional<std::u16string> body;
    // `body` stays unset until the first text, which keeps the separator from leading the result.
    // The texts "2 calls", "" and "50%" give "2 calls ,50%", and the loop below makes that "2
    // calls ,50%%".
    for (const BadgeCount& b : counts) {
        if (b.text.empty()) continue;
        if (body) *body += u" ,";
        body = body.value_or(u"") + b.text;
    }
    if (!body) return std::nullopt;
    std::u16string doubled;
    for (char16_t c : *body) {
        doubled += c;
        if (c == u'%') doubled += u'%';
    }
    return doubled;
}

// A large icon on its way: the request waits for it.
struct LocalNotifications::Download final : public UTimer {
    Download(LocalNotifications* owner, IIoMux* iomux, uint64_t key) : owner(owner), key(key), timer(iomux, this) {}
    // IconLoaded takes this object out of the map and destroys it before returning, so nothing may
    // touch a member after the call.
    void TimerOnTimeout(ITimer*) override { owner->IconLoaded(key, nullptr, "timed out"); }
    LocalNotifications* owner;
    uint64_t key;
    uint64_t load = 0;
    std::string name;
    UNNotificationRequest request;
    ITimer timer;
};

LocalNotifications::LocalNotifications(PhoneIosState& state, UserNotifications* centre, ULocalNotifications* user,
                                       std::string documents, webview::UrlLoader* loader)
    : state(state), centre(centre), user(user), documents(std::move(documents)), loader(loader)
{
}

LocalNotifications::~LocalNotifications()
{
    // Timers and load callbacks hold a raw pointer to this object, so the downloads still under
    // way are cancelled before it goes. The reference is ignored when `all` is true.
    CancelDownloads(std::u16string(), true);
}

// The line is passed as an argument and not as the format, since references and error texts may
// contain "%".
void LocalNotifications::Log(const std::string& line)
{
    if (log) log(line);
    else debug->printf("%s", line.c_str());
}

bool LocalNotifications::Background() const
{
    return inBackground ? inBackground() : state.didEnterBackground;
}

// The identifiers here are a contract with the rest of the class: formsAddLocalNotification and
// pushNotification pick a category by name, and the response handlers compare action names.
// Renaming one here without the other side loses the buttons or sends the answer down the wrong
// branch.
std::vector<UNNotificationCategory> LocalNotifications::categories()
{
    // The custom dismiss option makes the system report a dismissal at all.
    // UserNotificationResponse needs that to reject a call whose notification is swiped away.
    const int options = UN_CATEGORY_CUSTOM_DISMISS_ACTION | UN_CATEGORY_ALLOW_IN_CAR;
    auto action = [](const char* id, const char* title, bool destructive, const char* icon) {
        UNNotificationAction a;
        a.identifier = id;
        a.title = title;
        a.options = destructive ? UN_ACTION_DESTRUCTIVE : 0;
        a.icon = icon;
        return a;
    };
    UNNotificationAction reply = action("reply", "Reply", false, "bubble.fill");
    reply.textInput = true;
    reply.textInputButtonTitle = "Reply";
    return {
        {"call", {action("accept", "Accept", false, "phone.fill"), action("reject", "Reject", true, "phone.down.fill")},
         options},
        {"conn", {action("disconnect", "Disconnect", true, "phone.down.fill")}, options},
        {"missed", {action("callback", "Callback", false, "phone.fill")}, options},
        {"decision", {action("yes", "Yes", false, "checkmark"), action("no", "No", false, "xmark")}, options},
        {"reply", {reply}, options},
    };
}

std::vector<IosLegacyNotificationCategory> LocalNotifications::legacyCategories()
{
    std::vector<IosLegacyNotificationCategory> out;
    for (const UNNotificationCategory& c : categories()) {
        IosLegacyNotificationCategory legacy;
        legacy.identifier = c.identifier;
        for (const UNNotificationAction& a : c.actions) {
            if (a.textInput) continue;
            IosLegacyNotificationAction action;
            action.identifier = a.identifier;
            action.title = a.title;
            action.destructive = (a.options & UN_ACTION_DESTRUCTIVE) != 0;
            legacy.defaultActions.push_back(action);
        }
        legacy.minimalActions = legacy.defaultActions;
        out.push_back(std::move(legacy));
    }
    return out;
}

void LocalNotifications::registerUNUserNotificationSettings()
{
    if (centre) centre->setNotificationCategories(categories());
}

// Drops the reference from both lists and from the centre, where a request may still be waiting or
// already be shown, hence the two removals. A request still waiting for its icon is not in the
// centre yet; without the final CancelDownloads it would appear after its removal.
void LocalNotifications::removeLocalNotification(const std::u16string& reference)
{
    std::vector<std::u16string>& pending = state.pendingLocalNotifications;
    for (size_t i = 0; i < pending.size();) {
        if (notification_ref_begins(pending[i], reference)) pending.erase(pending.begin() + long(i));
        else i++;
    }
    std::vector<std::u16string>& presented = state.presentedLocalNotifications;
    for (size_t i = 0; i < presented.size();) {
        if (!notification_ref_begins(presented[i], reference)) {
            i++;
            continue;
        }
        if (centre) {
            std::vector<std::string> id{ios_utf8(presented[i])};
            centre->removePendingNotificationRequests(id);
            centre->removeDeliveredNotifications(id);
        }
        presented.erase(presented.begin() + long(i));
    }
    CancelDownloads(reference, false);
}

// Clears the centre completely, notifications made from pushes included, but leaves the lists in
// the state alone. A caller that needs them empty clears them itself, as checkNotifyObsolete does.
void LocalNotifications::cancelAllLocalNotifications()
{
    CancelDownloads(std::u16string(), true);
    if (!centre) return;
    centre->removeAllDeliveredNotifications();
    centre->removeAllPendingNotificationRequests();
}

// Sweeps away what is left once nothing is pending and the badge sum is 0. It acts only in the
// background with the hook down and no call presented, and only if the presented list has an
// entry.
void LocalNotifications::checkNotifyObsolete()
{
    int64_t sum = 0;
    for (const BadgeCount& b : state.pendingBadgeCounts) sum += b.count;
    if (!Background() || state.hookstateOffhook || state.callPresentation) return;
    if (state.pendingLocalNotifications.empty() && sum == 0 && !state.presentedLocalNotifications.empty()) {
        state.presentedLocalNotifications.clear();
        cancelAllLocalNotifications();
    }
}

// While a notification is pending, the icon number is left as it is too. Otherwise the number is
// set in foreground and background alike, and the summary follows only in the background, outside
// a call, with a positive sum. Records with counts 2 and 1 give the number 3. checkNotifyObsolete
// sweeps only at a sum of 0, so it never competes with the summary.
void LocalNotifications::badgeUpdate()
{
    if (!state.pendingLocalNotifications.empty()) return;
    int64_t sum = 0;
    for (const BadgeCount& b : state.pendingBadgeCounts) sum += b.count;
    if (centre) centre->setApplicationIconBadgeNumber(sum);
    checkNotifyObsolete();
    if (!Background() || state.hookstateOffhook || state.callPresentation || sum <= 0) return;
    // The sweep has to come before the summary is added, or it would remove the summary as well.
    cancelAllLocalNotifications();
    std::optional<std::u16string> body = notification_badge_summary(state.pendingBadgeCounts);
    if (!body || !centre || !desktopNotifications) return;
    UNNotificationRequest summary;
    summary.identifier = BADGE_SUMMARY;
    summary.body = ios_utf8(*body);
    centre->addNotificationRequest(summary, nullptr);
}

// An empty error text means success and is not logged. The callback holds its own copy of the
// failure text, so it does not depend on the caller's pointer.
void LocalNotifications::Add(const UNNotificationRequest& request, const char* failure)
{
    if (!centre) return;
    std::string prefix = failure;
    LocalNotifications* self = this;
    centre->addNotificationRequest(request, [self, prefix](const std::string& error) {
        if (!error.empty()) self->Log(prefix + " error=" + error);
    });
}

void LocalNotifications::formsAddLocalNotification(const IosString& reference, int type, const IosString& title,
                                                   const IosString& text, const IosString&,
                                                   const IosString& largeIcon, const IosString& soundUrl,
                                                   const IosString& buttonTitle, const IosString& acceptTitle,
                                                   const IosString&, const IosString& link)
{
    // Leaving before the lists are touched matters: an entry for a notification that is not shown
    // would hold back badgeUpdate.
    if (!desktopNotifications && type != kRingingCallType) return;
    std::u16string ref = Text(reference);
    UNNotificationRequest request;
    // The accept title decides first, then the button title; with neither, the notification has no
    // category and so no buttons. The titles are only tested for emptiness, as the visible ones
    // come from categories(). Type 1 with an accept title is "call", type 4 with only a button
    // title is "reply".
    if (!Text(acceptTitle).empty()) request.categoryIdentifier = type == 0 || type == 1 ? "call" : "decision";
    else if (!Text(buttonTitle).empty())
        request.categoryIdentifier = type == 4 || type == 6 ? "reply" : notification_missed_or_conn(ref);
    request.title = Utf8(title);
    request.body = Text(text).empty() ? " " : Utf8(text);
    std::string sound = Utf8(soundUrl);
    if (sound == "*") request.sound = UNNotificationRequest::Sound::DEFAULT;
    else if (!sound.empty()) {
        request.sound = UNNotificationRequest::Sound::NAMED;
        request.soundName = sound;
    }
    request.userInfo = UserInfo(ref, Text(link));
    request.identifier = ios_utf8(ref);
    // Recorded before the icon is fetched, so the badge is held back from now on even if the
    // request reaches the centre later. A repeated reference is entered twice, and removal erases
    // every match.
    state.pendingLocalNotifications.push_back(ref);
    state.presentedLocalNotifications.push_back(ref);

    std::string icon = Utf8(largeIcon);
    if (icon.empty()) {
        Add(request, "formsAddLocalNotification failed to add notification request");
        return;
    }
    std::string name = iconFileName(icon);
    bool web = icon.compare(0, 7, "http://") == 0 || icon.compare(0, 8, "https://") == 0;
    // A missing icon does not cost the notification: it is added without an attachment and the
    // reason is logged. The scheme test is case-sensitive.
    if (!web || name.empty() || !loader || !state.iomux) {
        Log("formsAddLocalNotification failed to download image error=" +
            std::string(!web || name.empty() ? "unsupported address" : "no loader"));
        Add(request, "formsAddLocalNotification failed to add notification request");
        return;
    }
    // Keys count up and are not reused, so an answer that arrives late cannot be taken for a newer
    // download.
    uint64_t key = nextDownload++;
    auto d = std::make_unique<Download>(this, state.iomux, key);
    d->name = name;
    d->request = request;
    Download* download = d.get();
    downloads[key] = std::move(d);
    webview::Request get;
    get.url = icon;
    LocalNotifications* self = this;
    download->load = loader->load(get, webview::UrlLoadOptions(), [self, key](const webview::UrlLoadResult& r) {
        std::string error;
        if (r.error) error = r.error->localizedDescription.empty() ? r.error->domain : r.error->localizedDescription;
        else if (!r.response || r.response->statusCode < 200 || r.response->statusCode > 299)
            error = "status " + std::to_string(r.response ? r.response->statusCode : 0);
        self->IconLoaded(key, error.empty() ? &r.data : nullptr, error);
    });
    // The loader may have answered at once.
    if (downloads.count(key)) download->timer.Start(kIconTimeoutMs);
}

std::string LocalNotifications::iconFileName(const std::string& url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    size_t pathAt = url.find_first_of("/?#", scheme + 3);
    if (pathAt == std::string::npos || url[pathAt] != '/') return std::string();
    // Without "?" or "#" the end is npos, the length becomes huge, and substr stops at the end of
    // the string.
    std::string path = url.substr(pathAt, url.find_first_of("?#", pathAt) - pathAt);
    std::string name = path.substr(path.rfind('/') + 1);
    // The name becomes a file directly under "Downloads", so "." and ".." are refused. With at
    // most 200 bytes, ".png" and the seven-byte temporary suffix of WriteAtomically, it stays
    // within 211 bytes.
    if (name.empty() || name == "." || name == ".." || name.size() > 200) return std::string();
    for (char c : name)
        if (c == '\\' || c == '\0') return std::string();
    if (name.find('.') == std::string::npos) name += ".png";
    return name;
}

// Reached from the loader's callback and from the timer; whichever comes first removes the entry,
// and the other finds nothing and returns. `data` is null on failure.
void LocalNotifications::IconLoaded(uint64_t key, const std::string* data, const std::string& failure)
{
    auto it = downloads.find(key);
    if (it == downloads.end()) return;
    std::unique_ptr<Download> d = std::move(it->second);
    downloads.erase(it);
    d->timer.Cancel();
    // Only after a timeout is the load still running; in the other cases the loader itself has
    // reported the end.
    if (!data && loader && failure == "timed out") loader->cancel(d->load);
    std::string error = failure;
    // Exactly 1048576 bytes still pass, one more is refused.
    if (data && data->size() > kIconMaxBytes) error = "image over " + std::to_string(kIconMaxBytes) + " bytes";
    if (error.empty()) {
        std::string folder = documents + "/Downloads";
        // mkdir creates only the last level, so the documents folder must exist. A "Downloads"
        // folder already there is the normal case.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) error = strerror(errno);
        else {
            std::string path = folder + "/" + d->name;
            if (WriteAtomically(path, *data, &error)) d->request.attachment = path;
        }
    }
    if (!error.empty()) Log("formsAddLocalNotification failed to download image error=" + error);
    // The request goes out whatever happened to the image; an error only leaves the attachment
    // unset.
    Add(d->request, "formsAddLocalNotification failed to add notification request");
}

// A request dropped here never reaches the centre. The identifier is the reference in UTF-8 and is
// converted back for the prefix test.
void LocalNotifications::CancelDownloads(const std::u16string& reference, bool all)
{
    for (auto it = downloads.begin(); it != downloads.end();) {
        if (!all && !notification_ref_begins(ios_utf16(it->second->request.identifier.c_str()), reference)) {
            ++it;
            continue;
        }
        it->second->timer.Cancel();
        if (loader) loader->cancel(it->second->load);
        it = downloads.erase(it);
    }
}

// Once the last pending entry is gone, badgeUpdate passes its first check and can set the number
// and the summary. It must run after the sweep, which would otherwise take the new summary away.
void LocalNotifications::formsRemoveLocalNotification(const IosString& reference)
{
    removeLocalNotification(Text(reference));
    if (state.pendingLocalNotifications.empty()) {
        cancelAllLocalNotifications();
        badgeUpdate();
    }
}

// A count or a text sets a record; 0 with no text deletes all matching ones. Setting replaces the
// first match in place, which keeps its position in the summary, and erases further matches. With
// records "x1", "y", "x2", setting "x" to 3 leaves "x" with 3, then "y".
void LocalNotifications::formsSetBadgeCount(const IosString& reference, int count, const IosString& text)
{
    std::u16string r = Text(reference), t = Text(text);
    std::vector<BadgeCount>& counts = state.pendingBadgeCounts;
    if (count != 0 || !t.empty()) {
        bool found = false;
        for (size_t i = 0; i < counts.size();) {
            if (!notification_ref_begins(counts[i].ref, r)) {
                i++;
            }
            else if (!found) {
                counts[i] = BadgeCount::badgeCountWithRef(r, count, t);
                found = true;
                i++;
            }
            else counts.erase(counts.begin() + long(i));
        }
        if (!found) counts.push_back(BadgeCount::badgeCountWithRef(r, count, t));
    }
    else {
        for (size_t i = 0; i < counts.size();) {
            if (notification_ref_begins(counts[i].ref, r)) counts.erase(counts.begin() + long(i));
            else i++;
        }
    }
    badgeUpdate();
}

void LocalNotifications::setBadgeNumber(int64_t number)
{
    if (centre) centre->setApplicationIconBadgeNumber(number);
}

// Works in two passes: first the references recorded from pushes, then the delivered
// notifications, whose user info is decrypted and compared by "callRef". The second pass finds
// those whose reference is not in the list. User info that cannot be read has no "callRef" and is
// left in place.
void LocalNotifications::Withdraw(const std::u16string& reference, const std::optional<std::u16string>& password)
{
    if (reference.empty()) return;
    std::vector<std::u16string>& remote = state.remoteLocalNotifications;
    for (size_t i = 0; i < remote.size();) {
        if (!notification_ref_begins(remote[i], reference)) {
            i++;
            continue;
        }
        if (centre) {
            std::vector<std::string> id{ios_utf8(remote[i])};
            centre->removePendingNotificationRequests(id);
            centre->removeDeliveredNotifications(id);
        }
        remote.erase(remote.begin() + long(i));
    }
    if (!centre) return;
    std::vector<std::string> collected;
    LocalNotifications* self = this;
    PushLog plog = [self](const std::string& line) { self->Log(line); };
    for (const UNNotificationRequest& r : centre->deliveredNotifications()) {
        Info info = ReadInfo(decryptNotificationPayload(ios_utf16(r.userInfo.c_str()), password, plog));
        if (info.callRef && notification_ref_begins(*info.callRef, reference)) collected.push_back(r.identifier);
    }
    centre->removeDeliveredNotifications(collected);
}

void LocalNotifications::pushObsolete(const JsonIo& inner, uint16_t top, const std::optional<std::u16string>& password)
{
    Withdraw(inner.get_string(top, std::u16string_view(u"ref")).value_or(u""), password);
}

void LocalNotifications::pushNotification(const JsonIo& inner, uint16_t top,
                                          const std::optional<std::u16string>& password)
{
    auto get = [&](const char16_t* name) {
        return inner.get_string(top, std::u16string_view(name)).value_or(std::u16string());
    };
    uint16_t obsolete = inner.get_object(top, std::u16string_view(u"obsolete"));
    // The old notification is withdrawn before the new one is added. In the other order a new
    // reference that begins with the obsolete one would be withdrawn too.
    if (obsolete != JsonIo::NONE)
        Withdraw(inner.get_string(obsolete, std::u16string_view(u"ref")).value_or(u""), password);
    std::u16string ref = get(u"ref"), type = get(u"type"), text = get(u"text"), sound = get(u"soundUrl"),
                   link = get(u"link");
    bool known = type == u"PhoneCall" || type == u"HoldPhoneCall" || type == u"EndPhoneCall" ||
                 type == u"ChatMessage" || type == u"decision" || type == u"reply" || type == u"AppNotify";
    UNNotificationRequest request;
    // An unknown type with an accept title is treated as a call, while "HoldPhoneCall" with one
    // becomes a "decision".
    if (!get(u"acceptTitle").empty()) request.categoryIdentifier = type == u"PhoneCall" || !known ? "call" : "decision";
    else if (!get(u"buttonTitle").empty())
        request.categoryIdentifier = type == u"ChatMessage" || type == u"reply" ? "reply" : notification_missed_or_conn(ref);
    request.title = ios_utf8(get(u"title"));
    request.body = text.empty() ? " " : ios_utf8(text);
    if (sound == u"*") request.sound = UNNotificationRequest::Sound::DEFAULT;
    else if (!sound.empty()) {
        request.sound = UNNotificationRequest::Sound::NAMED;
        request.soundName = ios_utf8(sound);
    }
    request.userInfo = UserInfo(ref, link);
    request.identifier = ios_utf8(ref);
    // The reference goes into the remote list and not the pending one, so a push does not hold
    // back the badge.
    state.remoteLocalNotifications.push_back(ref);
    Add(request, "onMessageReceived failed to add notification request");
}

// Emptying the pending list first is what lets badgeUpdate get past its first check. With the
// presented list empty as well, a badge sum of 0 triggers no sweep, and what is already shown
// stays.
void LocalNotifications::didEnterBackground()
{
    state.pendingLocalNotifications.clear();
    state.presentedLocalNotifications.clear();
    registerUNUserNotificationSettings();
    badgeUpdate();
}

void LocalNotifications::didBecomeActive()
{
    if (centre && !state.remoteLocalNotifications.empty()) {
        std::vector<std::string> ids;
        for (const std::u16string& r : state.remoteLocalNotifications) ids.push_back(ios_utf8(r));
        centre->removePendingNotificationRequests(ids);
        centre->removeDeliveredNotifications(ids);
    }
    state.remoteLocalNotifications.clear();
}

void LocalNotifications::willPresentNotification()
{
    Log("willPresentNotification");
    if (centre) centre->setDelegate(this);
    registerUNUserNotificationSettings();
}

unsigned LocalNotifications::UserNotificationWillPresent(const UNNotificationRequest&)
{
    willPresentNotification();
    return UN_PRESENT_BADGE | UN_PRESENT_SOUND | UN_PRESENT_LIST | UN_PRESENT_BANNER;
}

void LocalNotifications::UserNotificationResponse(const UNNotificationRequest& request, const std::string& action,
                                                  const std::optional<std::string>& text)
{
    const std::string& category = request.categoryIdentifier;
    LocalNotifications* self = this;
    PushLog plog = [self](const std::string& line) { self->Log(line); };
    std::optional<std::u16string> password = user ? user->LocalNotificationPushPassword() : std::nullopt;
    Info info = ReadInfo(decryptNotificationPayload(ios_utf16(request.userInfo.c_str()), password, plog));
    // A dismissal means something only for "call" and "conn", and only when the reference contains
    // a line feed; then it rejects the call. Other dismissals make no call to the core.
    if (action == UN_DISMISS_ACTION) {
        if (category != "call" && category != "conn") return;
        if (info.callRef && info.callRef->find(u'\n') != std::u16string::npos) {
            Log("handleActionWithIdentifier " + action + " call " + ios_utf8(*info.callRef));
            if (user) user->LocalNotificationReject(*info.callRef);
        }
    }
    else {
        if (info.msgLink && user) {
            std::u16string link = *info.msgLink;
            std::u16string id = ios_utf16(action.c_str());
            // A typed reply is appended under the action's name, percent-encoded; a button is
            // appended as category and action, such as "decision=yes"; a plain tap opens the link
            // unchanged.
            if (text) link = notification_link_answer(link, id, notification_percent_encode(ios_utf16(text->c_str())));
            else if (action != UN_DEFAULT_ACTION)
                link = notification_link_answer(link, ios_utf16(category.c_str()), id);
            user->LocalNotificationOpenPermalink(link);
        }
        if (info.callRef) {
            Log("handleActionWithIdentifier " + action + " call " + ios_utf8(*info.callRef));
            if (user) {
                // Typed text takes precedence over the action name. Actions not named here, such
                // as "disconnect", "yes", "no" and the plain tap, are reported as a click. This
                // runs in addition to opening the link when both are present.
                if (text) user->LocalNotificationReply(*info.callRef, ios_utf16(text->c_str()));
                else if (action == "accept" || action == "callback") user->LocalNotificationAccept(*info.callRef);
                else if (action == "reject") user->LocalNotificationReject(*info.callRef);
                else user->LocalNotificationClicked(*info.callRef);
            }
        }
    }
    if (info.msgRef) Log("handleActionWithIdentifier " + action + " msg " + ios_utf8(*info.msgRef));
}

void LocalNotifications::handleActionWithIdentifier(const std::string& identifier, const std::string& userInfo,
                                                    const std::string& category, bool remote)
{
    std::u16string json = ios_utf16(userInfo.c_str());
    Info info;
    if (remote) {
        LocalNotifications* self = this;
        PushLog plog = [self](const std::string& line) { self->Log(line); };
        std::optional<std::u16string> password = user ? user->LocalNotificationPushPassword() : std::nullopt;
        info = ReadInfo(decryptNotificationPayload(json, password, plog));
    }
    else info = ReadInfo(json);
    std::u16string id = ios_utf16(identifier.c_str());
    const std::string suffix = remote ? " remote" : "";
    // Unlike UserNotificationResponse, this appends the answer for every identifier. A push's
    // answer is always named "decision", whatever category was passed in; a local one uses the
    // category.
    if (info.msgLink && user)
        user->LocalNotificationOpenPermalink(
            notification_link_answer(*info.msgLink, remote ? u"decision" : ios_utf16(category.c_str()), id));
    if (info.callRef) {
        Log("handleActionWithIdentifier " + identifier + " call " + ios_utf8(*info.callRef) + suffix);
        if (user) {
            if (identifier == "accept" || identifier == "callback") user->LocalNotificationAccept(*info.callRef);
            else if (identifier == "reject") user->LocalNotificationReject(*info.callRef);
            else user->LocalNotificationClicked(*info.callRef);
        }
    }
    if (info.msgRef) Log("handleActionWithIdentifier " + identifier + " msg " + ios_utf8(*info.msgRef) + suffix);
}
