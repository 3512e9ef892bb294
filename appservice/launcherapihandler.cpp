/*
 * Connects the registered ULauncherApi users with the web apps reached over an API websocket.
 * Outward, the handler's methods either go to small consumers that compose JSON requests, or
 * change a field of the provider, which then publishes its whole state again as one model. Inward,
 * messages and model updates are taken apart and passed to the users through ForEachUser. A local
 * websocket listener can also deliver push tokens. The consumer and provider pointers become null
 * when stopping begins or the relay closes, so callers test them first. Stopping is complete once
 * the listener, its connections and the relay have ended.
 */
#include "appservice/launcherapihandler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "appservice/api_json.h"
#include "runtime/identifiers.h"
#include "runtime/json_io.h"
#include "runtime/time_helpers.h"
#include "webserver/plugin/webserver_message.h"

namespace {

// The client's version texts, fixed at build time.
const char LAUNCHER_VERSION[] = "1.0";
const char LAUNCHER_BUILD[] = "1";
const char LAUNCHER_LABEL[] = "dev";
// Limits of texts sent to the web apps, in bytes.
constexpr size_t PREPARE_CALL_TEXT_MAX = 200;
constexpr size_t REPLY_TEXT_MAX = 63000;
constexpr size_t COMPUTER_NAME_MAX = 256;

// Null stays null, so an unset text can be told from an empty one. The caller owns the result and
// releases it with free.
char* Copy(const char* s)
{
    return s ? strdup(s) : nullptr;
}

// Replaces an owned text; null clears the field. The old text is freed before the new one is
// copied, so text must not point into the field's present value.
void Set(char** field, const char* text)
{
    free(*field);
    *field = Copy(text);
}

// At most max bytes of text, cut before a UTF-8 continuation byte so that no
// character is split.
std::string CutUtf8(const char* text, size_t max)
{
    size_t n = strlen(text);
    if (n <= max) return text;
    // With n below the length, text[n] is the first byte left out. While that byte continues a
    // character, the cut moves back: for the bytes 61 C3 A9 and max 2, text[2] is A9, so n becomes
    // 1 and only "a" is kept.
    n = max;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    return std::string(text, n);
}

// The reference a user sees: " consumer\n ref", each blank only with its
// part.
std::string ComposeRef(const char* consumer, const char* ref)
{
    std::string r;
    // The blank marks a part as present even when it is empty, which LocalNotificationClicked
    // relies on when it splits the text again. Consumer "chat" with ref "7" gives " chat\n 7",
    // without a ref " chat\n", and with neither a lone line feed.
    if (consumer) r += std::string(" ") + consumer;
    r += "\n";
    if (ref) r += std::string(" ") + ref;
    return r;
}

// A flag member read as true only when it is exactly true.
bool Flag(json_io* m, uint16 b, const char* name)
{
    return m->get_bool(b, name);
}

}  // namespace

// The numbers are what users receive as the notification type. The entry with the null name ends
// the search and supplies the value for unknown names.
const EnumName LAUNCHER_NOTIFICATION_TYPES[] = {
    { 1, "PhoneCall" }, { 2, "HoldPhoneCall" }, { 3, "EndPhoneCall" }, { 4, "ChatMessage" },
    { 5, "decision" },  { 6, "reply" },         { 7, "AppNotify" },    { 0, nullptr },
};

// An unknown or null name runs through to the end entry and yields its value. With the table above
// "reply" gives 6 and "Reply" gives 0, since case matters.
int EnumFromName(const EnumName* table, const char* name)
{
    const EnumName* e = table;
    for (; e->name; e++) {
        if (name && !strcmp(e->name, name)) return e->value;
    }
    return e->value;
}

// ---------------------------------------------------------------- consumers

class LauncherConsumer : public ApiConsumer {
public:
    LauncherConsumer(ApiWebsocketClient* client, const char* apiId) : ApiConsumer(client, apiId) {}
    // Composes and queues one request; build adds the members.
    template <class F> void Request(const char* provider, size_t textBytes, F build)
    {
        std::unique_ptr<char[]> out(new char[textBytes * 6 + 4096]);
        // Room for numbers written as text through cursor. Only AddEvent uses it, with at most 11
        // characters for severity, 10 for code and 20 for date, which is 44 bytes with a
        // terminator for each.
        char scratch[64];
        char* cursor = scratch;
        json_io json(out.get());
        uint16 o = json.add_object(JSON_ID_NONE, nullptr);
        // build runs here, before Request returns, so the lambdas may capture the caller's locals
        // by reference.
        build(&json, o, &cursor);
        unsigned n = json.encode();
        out[n] = 0;
        SendApiRequestText(provider, nullptr, out.get());
    }
};

class PhoneApiConsumer : public LauncherConsumer {
public:
    explicit PhoneApiConsumer(ApiWebsocketClient* c) : LauncherConsumer(c, "com.velmora.phone") {}
    void StartCall(const char* sip, const char* num, const char* dn, int videoMode)
    {
        // Null texts count as zero, since strlen must not be given null.
        size_t bytes = (sip ? strlen(sip) : 0) + (num ? strlen(num) : 0) + (dn ? strlen(dn) : 0);
        Request(nullptr, bytes, [&](json_io* j, uint16 o, char**) {
            j->add_string(o, "mt", "StartCall");
            j->add_string(o, "num", num);
            j->add_string(o, "sip", sip);
            j->add_bool(o, "adjust", true);
            j->add_string(o, "dn", dn);
            // Mode 0 leaves "video" out, 1 sends true and any other value sends false, so an
            // unspecified mode differs from an explicit no.
            if (videoMode) j->add_bool(o, "video", videoMode == 1);
        });
    }
    void PrepareCall(const char* text)
    {
        // The cut copy lives until Request has returned, and its size, at most 200 bytes, is the
        // count for the buffer. A null text leaves "text" out of the request, while an empty one
        // is sent as an empty member.
        std::string cut = text ? CutUtf8(text, PREPARE_CALL_TEXT_MAX) : std::string();
        Request(nullptr, cut.size(), [&](json_io* j, uint16 o, char**) {
            j->add_string(o, "mt", "PrepareCall");
            if (text) j->add_string(o, "text", cut.c_str());
            j->add_bool(o, "adjust", true);
        });
    }
    // For requests that consist of their mt alone. The name is not counted in the buffer size, so
    // it has to be a short fixed one, as CallControl passes.
    void Simple(const char* mt)
    {
        Request(nullptr, 0, [&](json_io* j, uint16 o, char**) { j->add_string(o, "mt", mt); });
    }
};

class ChatApiConsumer : public LauncherConsumer {
public:
    explicit ChatApiConsumer(ApiWebsocketClient* c) : LauncherConsumer(c, "com.velmora.chat") {}
    void StartChat(const char* sip)
    {
        Request(nullptr, sip ? strlen(sip) : 0, [&](json_io* j, uint16 o, char**) {
            j->add_string(o, "mt", "StartChat");
            j->add_string(o, "sip", sip);
        });
    }
};

class EventsApiConsumer : public LauncherConsumer {
public:
    explicit EventsApiConsumer(ApiWebsocketClient* c) : LauncherConsumer(c, "com.velmora.events") {}
    // Reports one event with the fixed type "error". The code is written in hexadecimal, 255 as
    // 0xff, and the date in decimal.
    void AddEvent(unsigned code, int severity, uint64 date, const char* text, const char* details, const char* host)
    {
        size_t bytes = (text ? strlen(text) : 0) + (details ? strlen(details) : 0) + (host ? strlen(host) : 0);
        Request(nullptr, bytes, [&](json_io* j, uint16 o, char** cursor) {
            j->add_string(o, "mt", "AddEvent");
            j->add_string(o, "type", "error");
            j->add_int(o, "severity", severity, cursor);
            j->add_printf(o, "code", cursor, "0x%x", code);
            // The cast makes the argument match %llu whichever 64-bit type uint64 stands for.
            j->add_printf(o, "date", cursor, "%llu", (unsigned long long)date);
            j->add_string(o, "host", host);
            j->add_string(o, "source", "Ordalis");
            j->add_string(o, "text", text);
            j->add_string(o, "xsl", "fault_apps.xsl");
            j->add_string(o, "details", details);
        });
    }
};

// Sends requests to the client API and, unlike the phone, chat and events consumers, also follows
// its model, turning updates into callbacks to the handler's users.
class ClientApiConsumer : public LauncherConsumer {
public:
    ClientApiConsumer(ApiWebsocketClient* c, LauncherApiHandler* h) : LauncherConsumer(c, "com.velmora.client"), handler(h)
    {
    }
    void Wake()
    {
        Request(nullptr, 0, [&](json_io* j, uint16 o, char**) {
            j->add_string(o, "mt", "Wake");
            j->add_string(o, "type", "phone");
            j->add_bool(o, "outgoing", false);
        });
    }
    void ShowApp(const char* app)
    {
        Request(nullptr, app ? strlen(app) : 0, [&](json_io* j, uint16 o, char**) {
            j->add_string(o, "mt", "ShowApp");
            j->add_string(o, "app", app);
        });
    }
    void Lock()
    {
        Request(nullptr, 0, [&](json_io* j, uint16 o, char**) { j->add_string(o, "mt", "Lock"); });
    }
    // Reads two places of the updated model: the color scheme from the first object under node,
    // and the user, connection and lock state from the member "@client". A missing part leaves out
    // its callback, with two exceptions: the client URL is reported on each update, and a model
    // without a user is reported as a null user.
    void ApiConsumerUpdate(json_io* json, uint16 node) override
    {
        uint16 cursor = node;
        uint16 first = json->get_next_object(node, &cursor);
        if (first != JSON_ID_NONE) {
            uint16 model = json->get_object(first, "model");
            const char* scheme = model != JSON_ID_NONE ? json->get_string(model, "scheme") : nullptr;
            if (scheme) {
                // Any scheme other than "light" counts as dark, and the color follows the same
                // choice: white for light, 0x161616 otherwise.
                bool light = !strcmp(scheme, "light");
                handler->ForEachUser(
                    [&](ULauncherApi* u) { u->LauncherApiSetScheme(nullptr, light, light ? 0xFFFFFF : 0x161616); });
            }
        }
        uint16 own = json->get_object(node, "@client");
        const char* url = nullptr;
        if (own != JSON_ID_NONE) {
            url = json->get_string(own, "url");
            uint16 model = json->get_object(own, "model");
            if (model != JSON_ID_NONE) {
                uint16 user = json->get_object(model, "user");
                const char* sip = user != JSON_ID_NONE ? json->get_string(user, "sip") : nullptr;
                // A missing or empty sip is reported as a null user, and language and admin
                // settings are then skipped. With a sip they go out first, so they have arrived by
                // the time LauncherApiSetUser is called.
                if (sip && *sip) {
                    const char* lang = json->get_string(model, "lang");
                    if (lang) handler->ForEachUser([&](ULauncherApi* u) { u->LauncherApiSetLangId(lang); });
                    uint16 admin = json->get_object(model, "adminSettings");
                    if (admin != JSON_ID_NONE)
                        handler->ForEachUser([&](ULauncherApi* u) { u->LauncherApiSetAdminSettings(json, admin); });
                    handler->ForEachUser([&](ULauncherApi* u) { u->LauncherApiSetUser(sip); });
                }
                else {
                    handler->ForEachUser([&](ULauncherApi* u) { u->LauncherApiSetUser(nullptr); });
                }
                uint16 conn = json->get_object(model, "connInfo");
                if (conn != JSON_ID_NONE) {
                    bool up = json->get_bool(conn, "up"), standby = json->get_bool(conn, "standby");
                    const char* cur = json->get_string(conn, "cur");
                    const char* pri = json->get_string(conn, "pri");
                    const char* sec = json->get_string(conn, "sec");
                    const char* master = json->get_string(conn, "master");
                    handler->ForEachUser(
                        [&](ULauncherApi* u) { u->LauncherApiSetConnInfo(up, standby, cur, pri, sec, master); });
                }
                // present separates a model without "locked" from one where it is false; only a
                // stated value reaches the users.
                bool present = false;
                bool locked = json->get_bool(model, "locked", &present);
                if (present) handler->ForEachUser([&](ULauncherApi* u) { u->LauncherApiSetLocked(locked); });
            }
        }
        // Stands outside the test for "@client", so users are given null when that object or its
        // url is missing.
        handler->ForEachUser([&](ULauncherApi* u) { u->LauncherApiSetClientUrl(url); });
    }
    LauncherApiHandler* handler;
};

class CacheableApiConsumer : public LauncherConsumer {
public:
    CacheableApiConsumer(ApiWebsocketClient* c, LauncherApiHandler* h)
        : LauncherConsumer(c, "com.velmora.cacheable"), handler(h)
    {
    }
    // Passes on only the first object under node and reports nothing when there is none. Without
    // "info" the file name is null.
    void ApiConsumerUpdate(json_io* json, uint16 node) override
    {
        uint16 cursor = node;
        uint16 first = json->get_next_object(node, &cursor);
        if (first == JSON_ID_NONE) return;
        const char* url = json->get_string(first, "url");
        uint16 info = json->get_object(first, "info");
        const char* filename = info != JSON_ID_NONE ? json->get_string(info, "filename") : nullptr;
        handler->ForEachUser([&](ULauncherApi* u) { u->LauncherApiCacheable(url, filename); });
    }
    LauncherApiHandler* handler;
};

class LauncherUserApiConsumer : public LauncherConsumer {
public:
    explicit LauncherUserApiConsumer(ApiWebsocketClient* c) : LauncherConsumer(c, "com.velmora.notificationhandler")
    {
    }
    // Undoes ComposeRef to find the app a notification came from and sends that app the ref it had
    // given. For " chat\n 7" the provider is "chat" and the ref "7"; for a lone line feed both are
    // null.
    void LocalNotificationClicked(const char* ref, int action, const char* replyText)
    {
        const char* lf = ref ? strchr(ref, '\n') : nullptr;
        // A text without a line feed was not made by ComposeRef, for example the UUID given to an
        // AddNotification without a ref, so there is no app to address.
        if (!lf) return;
        std::string before(ref, (size_t)(lf - ref));
        const char* after = lf + 1;
        std::string provider = before.size() && before[0] == ' ' ? before.substr(1) : std::string();
        // An empty consumer name and no consumer both leave provider empty. The flag keeps them
        // apart, since only the second may become a null provider.
        bool hasProvider = before.size() && before[0] == ' ';
        const char* own = *after == ' ' ? after + 1 : nullptr;
        std::string reply = (action == 3 && replyText) ? CutUtf8(replyText, REPLY_TEXT_MAX) : std::string();
        // after is counted in full and so covers own, which is the same text without its blank.
        size_t bytes = strlen(after) + reply.size();
        Request(hasProvider ? provider.c_str() : nullptr, bytes, [&](json_io* j, uint16 o, char**) {
            j->add_string(o, "mt", "LocalNotificationClicked");
            j->add_string(o, "ref", own);
            // Action 1 is accept, 2 reject and 3 reply; for any other number no "action" member is
            // sent. A reply with a null text still goes out as a reply, only without "replyText".
            if (action == 1) j->add_string(o, "action", "accept");
            else if (action == 2) j->add_string(o, "action", "reject");
            else if (action == 3) {
                if (replyText) j->add_string(o, "replyText", reply.c_str());
                j->add_string(o, "action", "reply");
            }
        });
    }
};

// ---------------------------------------------------------------- provider

class LauncherApiProvider : public ApiProvider {
public:
    // What is remembered of a consumer that has sent a message, so that its lasting effects can be
    // withdrawn when it closes.
    struct KnownConsumer {
        std::string client;
        std::string consumer;
        bool powerSavingDisabled = false;
    };

    LauncherApiProvider(LauncherApiHandler* handler)
        : ApiProvider(handler, "com.velmora.launcher", nullptr), handler(handler)
    {
        // The fields already have their initial values here, so a first model with version,
        // computer and user name exists before any setter is called.
        Publish();
    }
    ~LauncherApiProvider() override
    {
        for (char** t : Texts()) free(*t);
    }

    // The owned texts, as addresses, so that the destructor can free them and Publish can measure
    // them. A new text field must be listed here, or it is not freed and the buffer in Publish
    // does not allow for its length.
    std::vector<char**> Texts()
    {
        return { &pushToken,         &configApp,        &statusHeader,         &ringerService,
                 &audioService,      &videoService,     &appSharingService,    &signalingService,
                 &remoteControlService, &servicePwd,    &lockClock,            &lockEmergency };
    }

    // Builds the complete model from the fields and replaces the earlier one. There are no partial
    // updates, so a member whose condition no longer holds simply disappears from the next model.
    void Publish()
    {
        char host[COMPUTER_NAME_MAX + 1];
        char user[256];
        bool haveHost = sysinfo_computer_name(host, sizeof(host));
        bool haveUser = sysinfo_user_name(user, sizeof(user));
        // Covers the computer name of up to 256 bytes and the user name of up to 255, which Texts
        // does not list. The factor 6 below again allows for JSON escapes.
        size_t bytes = 1024;
        for (char** t : Texts()) bytes += *t ? strlen(*t) : 0;
        std::unique_ptr<char[]> out(new char[bytes * 6 + 4096]);
        char scratch[256];
        char* cursor = scratch;
        json_io j(out.get());
        uint16 o = j.add_object(JSON_ID_NONE, nullptr);
        j.add_string(o, "version", LAUNCHER_VERSION);
        j.add_string(o, "build", LAUNCHER_BUILD);
        j.add_string(o, "label", LAUNCHER_LABEL);
        if (haveHost) j.add_string(o, "computername", host);
        if (haveUser) j.add_string(o, "username", user);
        j.add_string(o, "pushToken", pushToken);
        if (close) j.add_bool(o, "close", true);
        // The present flag decides whether a member appears, the second flag what it says:
        // SetDocking(true, false) gives "docking":{"docked":false}, while SetDocking(false, false)
        // leaves "docking" out.
        if (dockingPresent) j.add_bool(j.add_object(o, "docking"), "docked", docked);
        if (offlinePresent) j.add_bool(j.add_object(o, "autoOffline"), "offline", offline);
        if (autostartPresent) j.add_bool(j.add_object(o, "autostart"), "autostart", autostart);
        if (gsmPresent)
            j.add_string(j.add_object(o, "gsm"), "state", gsmState == 2 ? "Offhook" : gsmState == 1 ? "Ringing" : "Idle");
        if (detach) j.add_bool(o, "detach", true);
        j.add_string(o, "configApp", configApp);
        j.add_string(o, "statusHeader", statusHeader);
        j.add_string(o, "ringerService", ringerService);
        j.add_string(o, "audioService", audioService);
        j.add_string(o, "videoService", videoService);
        j.add_string(o, "appSharingService", appSharingService);
        j.add_string(o, "signalingService", signalingService);
        j.add_string(o, "remoteControlService", remoteControlService);
        j.add_string(o, "servicePwd", servicePwd);
        if (touchesPresent) j.add_bool(j.add_object(o, "expectTouches"), "touches", touches);
        if (runningClientServer) j.add_bool(j.add_object(o, "runningClientServer"), "runningClientServer", true);
        // Port 0 stands for no port and leaves the member out.
        if (busylightPort) j.add_int(j.add_object(o, "Busylight"), "httpPort", busylightPort, &cursor);
        if (lockedPresent) j.add_bool(j.add_object(o, "shownLocked"), "locked", locked);
        if (proximityPresent) j.add_bool(j.add_object(o, "proximity"), "nearby", nearby);
        // The object stays empty: its presence alone says that the flag is set.
        if (noPushAutostart) j.add_object(o, "noPushAutostart");
        // The PIN, clock, time and emergency text can be set at any time but appear only while
        // lock is set.
        if (lock) {
            uint16 l = j.add_object(o, "lock");
            j.add_int(l, "pin", lockPin, &cursor);
            j.add_string(l, "clock", lockClock);
            j.add_int(l, "time", lockTime, &cursor);
            j.add_string(l, "emergency", lockEmergency);
        }
        unsigned n = j.encode();
        out[n] = 0;
        SetModelText(out.get());
    }

    // Dispatches one message on its mt: the members are read once and then handed to each user in
    // turn. Strings the message lacks are not replaced by defaults, so users must expect null. An
    // unknown mt is only logged.
    void ApiProviderRecv(ApiWebsocketClient*, const char* clientName, const char* consumer, const char* src,
                         json_io* m, uint16 b) override
    {
        (void)src;
        KnownConsumer* known = nullptr;
        for (KnownConsumer& k : known_)
            if (k.consumer == (consumer ? consumer : "")) known = &k;
        // The entry is made even if the message turns out to have no mt. known stays valid when
        // entries are added later, because a std::list does not move its elements.
        if (!known) {
            known_.push_back(KnownConsumer{ clientName ? clientName : "", consumer ? consumer : "", false });
            known = &known_.back();
        }
        const char* mt = m->get_string(b, "mt");
        if (!mt) return;
        auto all = [this](auto f) { handler->ForEachUser(f); };
        if (!strcmp(mt, "SetDocked")) {
            bool v = Flag(m, b, "docked");
            all([&](ULauncherApi* u) { u->LauncherApiSetDocked(v); });
        }
        else if (!strcmp(mt, "DisablePowerSaving")) {
            bool v = Flag(m, b, "active");
            // Remembered so that ApiProviderConsumerClosed can take the request back if the
            // consumer goes away while it is in force.
            known->powerSavingDisabled = v;
            all([&](ULauncherApi* u) { u->LauncherApiDisablePowerSaving(v); });
        }
        else if (!strcmp(mt, "AppWindowOpened") || !strcmp(mt, "Focus")) {
            const char* app = m->get_string(b, "app");
            const char* title = m->get_string(b, "windowTitle");
            bool focus = !strcmp(mt, "Focus");
            all([&](ULauncherApi* u) {
                if (focus) u->LauncherApiFocus(app, title);
                else u->LauncherApiAppWindowOpened(app, title);
            });
        }
        else if (!strcmp(mt, "Position")) {
            bool hasX = false, hasY = false;
            int sx = m->get_int(b, "screenX", &hasX), sy = m->get_int(b, "screenY", &hasY);
            // Zero is a real screen position, so a missing coordinate is passed as the smallest
            // int instead. Each axis is treated on its own.
            if (!hasX) sx = (int)0x80000000u;
            if (!hasY) sy = (int)0x80000000u;
            const char* obj = m->get_string(b, "obj");
            int x = m->get_int(b, "x"), y = m->get_int(b, "y");
            int w = m->get_int(b, "width"), h = m->get_int(b, "height");
            all([&](ULauncherApi* u) { u->LauncherApiPosition(obj, x, y, w, h, sx, sy); });
        }
        else if (!strcmp(mt, "Resize")) {
            bool hw = false, hh = false;
            int w = m->get_int(b, "width", &hw), h = m->get_int(b, "height", &hh);
            const char* title = m->get_string(b, "windowTitle");
            // Both dimensions are required; a message with only one of them is dropped.
            if (hw && hh) all([&](ULauncherApi* u) { u->LauncherApiResize(title, w, h); });
        }
        else if (!strcmp(mt, "MaximizeWindow")) {
            const char* title = m->get_string(b, "windowTitle");
            bool on = Flag(m, b, "on");
            all([&](ULauncherApi* u) { u->LauncherApiMaximizeWindow(title, on); });
        }
        else if (!strcmp(mt, "RegistrationState")) {
            bool up = Flag(m, b, "up");
            all([&](ULauncherApi* u) { u->LauncherApiRegistrationState(up); });
        }
        else if (!strcmp(mt, "DialGsm")) {
            const char* number = m->get_string(b, "number");
            all([&](ULauncherApi* u) { u->LauncherApiDialGsm(number); });
        }
        else if (!strcmp(mt, "AddLocalNotification") || !strcmp(mt, "AddNotification")) {
            bool local = !strcmp(mt, "AddLocalNotification");
            // A local notification has its members in the message itself, the other kind in a
            // "payload" object. If that is missing, s below returns null for each member and the
            // type becomes 0.
            uint16 p = local ? b : m->get_object(b, "payload");
            const char* ref = p != JSON_ID_NONE ? m->get_string(p, "ref") : nullptr;
            std::string composed;
            if (local) {
                // Two apps may use the same ref, so the consumer goes in front of it: ref "7" from
                // "chat" and from "mail" become different texts. LocalNotificationClicked later
                // finds the app by this part.
                composed = ComposeRef(consumer, ref);
            }
            else if (ref) {
                composed = ref;
            }
            else {
                // Without a ref the notification gets a fresh UUID as its identity; 36 characters
                // and the terminator fill the buffer.
                char uuid[37];
                uuid_create_text(uuid);
                composed = uuid;
            }
            auto s = [&](const char* name) { return p != JSON_ID_NONE ? m->get_string(p, name) : nullptr; };
            int type = EnumFromName(LAUNCHER_NOTIFICATION_TYPES, s("type"));
            const char *title = s("title"), *text = s("text"), *small = s("smallIcon"), *large = s("largeIcon"),
                       *sound = s("soundUrl"), *button = s("buttonTitle"), *accept = s("acceptTitle"),
                       *reject = s("rejectTitle"), *reply = s("replyTitle"), *link = s("link");
            all([&](ULauncherApi* u) {
                u->LauncherApiAddNotification(composed.c_str(), type, title, text, small, large, sound, button, accept,
                                              reject, reply, link, 0);
            });
        }
        else if (!strcmp(mt, "RemoveLocalNotification")) {
            // Must be composed exactly as for AddLocalNotification, or the text would not match
            // the one the users were given.
            std::string composed = ComposeRef(consumer, m->get_string(b, "ref"));
            all([&](ULauncherApi* u) { u->LauncherApiRemoveNotification(composed.c_str()); });
        }
        else if (!strcmp(mt, "RemoveNotification")) {
            uint16 p = m->get_object(b, "payload");
            const char* ref = p != JSON_ID_NONE ? m->get_string(p, "ref") : nullptr;
            // Passed without the consumer in front, just as AddNotification passes a ref it was
            // given.
            all([&](ULauncherApi* u) { u->LauncherApiRemoveNotification(ref); });
        }
        else if (!strcmp(mt, "SetBadgeCount")) {
            // Without a ref this becomes the consumer part alone, such as " chat\n", the same text
            // with which ApiProviderConsumerClosed resets the count.
            std::string composed = ComposeRef(consumer, m->get_string(b, "ref"));
            unsigned count = m->get_unsigned(b, "count");
            const char* text = m->get_string(b, "text");
            all([&](ULauncherApi* u) { u->LauncherApiSetBadgeCount(composed.c_str(), count, text); });
        }
        else if (!strcmp(mt, "ShowIfLocked")) {
            std::string composed = ComposeRef(consumer, m->get_string(b, "ref"));
            bool show = Flag(m, b, "show");
            all([&](ULauncherApi* u) { u->LauncherApiShowIfLocked(composed.c_str(), show); });
        }
        else if (!strcmp(mt, "ShowUnlock")) {
            all([&](ULauncherApi* u) { u->LauncherApiShowUnlock(); });
        }
        else if (!strcmp(mt, "SetPushPassword")) {
            const char* pwd = m->get_string(b, "pwd");
            all([&](ULauncherApi* u) { u->LauncherApiSetPushPassword(pwd); });
        }
        else if (!strcmp(mt, "NoPushAutostart")) {
            bool v = Flag(m, b, "noPushAutostart");
            all([&](ULauncherApi* u) { u->LauncherApiNoPushAutostart(v); });
        }
        else if (!strcmp(mt, "Close")) {
            all([&](ULauncherApi* u) { u->LauncherApiClose(); });
        }
        else if (!strcmp(mt, "RccAppConnected")) {
            bool up = Flag(m, b, "up");
            all([&](ULauncherApi* u) { u->LauncherApiRccAppConnected(up); });
        }
        else if (!strcmp(mt, "CheckPin")) {
            // The sender's names and src go along so that the user can answer through
            // CheckPinResult, which addresses the result with them.
            all([&](ULauncherApi* u) { u->LauncherApiCheckPin(clientName, consumer, src, m, b); });
        }
        else {
            debug->printf("LauncherApiProvider::ApiProviderRecv() Unknown mt: %s", mt);
        }
    }

    // Withdraws what the matching consumers left behind: notifications, badge count, lock screen
    // display and the hold on power saving. A null clientName or consumer matches any entry in
    // that respect, so two nulls clear the whole list.
    void ApiProviderConsumerClosed(ApiWebsocketClient*, const char* clientName, const char* consumer) override
    {
        for (auto it = known_.begin(); it != known_.end();) {
            bool match = (!clientName || it->client == clientName) && (!consumer || it->consumer == consumer);
            if (!match) {
                ++it;
                continue;
            }
            // The beginning shared by the refs composed for this consumer, " chat\n" for " chat\n
            // 7". Single refs are not recorded, so users are given this common part to act on.
            std::string prefix = " " + it->consumer + "\n";
            bool power = it->powerSavingDisabled;
            handler->ForEachUser([&](ULauncherApi* u) {
                u->LauncherApiRemoveNotification(prefix.c_str());
                u->LauncherApiSetBadgeCount(prefix.c_str(), 0, nullptr);
                u->LauncherApiShowIfLocked(prefix.c_str(), false);
                if (power) u->LauncherApiDisablePowerSaving(false);
            });
            // erase returns the following entry, so the loop must not advance again here.
            it = known_.erase(it);
        }
    }

    LauncherApiHandler* handler;
    char* pushToken = nullptr;
    bool close = false;
    bool dockingPresent = false, docked = false;
    bool gsmPresent = false;
    // Published as "Offhook" for 2, "Ringing" for 1 and "Idle" for any other value, and only while
    // gsmPresent is set.
    int gsmState = 0;
    int detach = 0;
    char *configApp = nullptr, *statusHeader = nullptr, *ringerService = nullptr, *audioService = nullptr,
         *videoService = nullptr, *appSharingService = nullptr, *signalingService = nullptr,
         *remoteControlService = nullptr, *servicePwd = nullptr;
    bool offlinePresent = false, offline = false;
    bool autostartPresent = false, autostart = false;
    bool touchesPresent = false, touches = false;
    bool lockedPresent = false, locked = false;
    bool proximityPresent = false, nearby = false;
    bool noPushAutostart = false, callKit = false, lock = false;
    int lockPin = 0;
    char* lockClock = nullptr;
    int lockTime = 0;
    char* lockEmergency = nullptr;
    int runningClientServer = 0;
    int busylightPort = 0;
    std::list<KnownConsumer> known_;
};

// ---------------------------------------------------------------- local websockets

class LauncherApiHandler::WebsocketConnection : public UWebsocket {
public:
    // The handler creates a connection when a websocket request arrives and deletes it in
    // ConnectionClosed. It does not report itself stopped while its list still holds one, so the
    // pointer h outlasts the connection.
    explicit WebsocketConnection(LauncherApiHandler* h) : handler(h) {}
    void WebsocketAcceptComplete(IWebsocket* ws) override
    {
        websocket = ws;
        // Stop may have run while the accept was pending, when there was no websocket to close
        // yet; the close is made up for here. Otherwise the first receive starts.
        if (closing) ws->Close();
        else ws->Recv(nullptr, WS_MAX_DATA_SIZE);
    }
    void* WebsocketRecvBuffer(size_t size) override
    {
        // One byte more than asked for, because WebsocketRecvResult writes a terminator behind the
        // data even when they fill the buffer.
        char* b = (char*)malloc(size + 1);
        b[size] = 0;
        return b;
    }
    void WebsocketRecvResult(IWebsocket* ws, void* buffer, size_t len, bool, bool fragment) override
    {
        ASSERT(buffer, "WebsocketConnection::WebsocketRecvResult");
        char* text = (char*)buffer;
        text[len] = 0;
        // Pieces marked as fragments are not parsed, and once the handler is stopping no token is
        // taken any more. The buffer is freed either way.
        if (!fragment && !handler->stopping) {
            json_io j(text);
            if (j.decode()) {
                uint16 b = j.get_object(JSON_ID_NONE, nullptr);
                const char* mt = b != JSON_ID_NONE ? j.get_string(b, "mt") : nullptr;
                // The provider keeps its own copy of the token, so the message buffer can be freed
                // right after.
                if (mt && !strcmp(mt, "SetPushToken")) handler->SetPushToken(j.get_string(b, "pushToken"));
            }
        }
        free(buffer);
        // The next receive is asked for only when this message is done with, and no more once the
        // connection is closing.
        if (!closing) ws->Recv(nullptr, WS_MAX_DATA_SIZE);
    }
    void WebsocketRecvCanceled(IWebsocket*, void* buffer) override { free(buffer); }
    void WebsocketCloseComplete(IWebsocket* ws, uint32) override
    {
        delete ws;
        websocket = nullptr;
        // Deletes this object, so it must stay the last statement.
        handler->ConnectionClosed(this);
    }

    LauncherApiHandler* handler;
    // Null until the accept completes and again after the close, which is why Stop tests it.
    IWebsocket* websocket = nullptr;
    bool closing = false;
};

// ---------------------------------------------------------------- service

LauncherApiHandlerService::LauncherApiHandlerService(IIoMux* iomux, IWebserverPluginProvider* pluginProvider,
                                                     ISocketProvider* localSocketProvider,
                                                     ISocketProvider* tcpSocketProvider,
                                                     ISocketProvider* tlsSocketProvider, IDns* dns,
                                                     const AppServiceParams* params, const char* relayAddress,
                                                     const char* relayClientData, const char* clientName,
                                                     const char* localSocketName)
    : AppService(iomux, tcpSocketProvider, params),
      pluginProvider(pluginProvider),
      localSocketProvider(localSocketProvider),
      tcpSocketProvider(tcpSocketProvider),
      tlsSocketProvider(tlsSocketProvider),
      dns(dns),
      relayAddress(Copy(relayAddress)),
      relayClientData(Copy(relayClientData)),
      clientName(Copy(clientName)),
      localSocketName(Copy(localSocketName)),
      instance(nullptr)
{
}

// Releases the copies made in the constructor. Copy may have returned null, which free accepts but
// strlen does not, hence the test.
LauncherApiHandlerService::~LauncherApiHandlerService()
{
    free(relayAddress);
    if (relayClientData) memset(relayClientData, 0, strlen(relayClientData));
    free(relayClientData);
    free(clientName);
    free(localSocketName);
}

// The new handler enters itself in the service's instance pointer at the end of its constructor.
AppInstance* LauncherApiHandlerService::CreateInstance(const AppInstanceParams* params)
{
    return new LauncherApiHandler(this, params);
}

// ---------------------------------------------------------------- handler

LauncherApiHandler::LauncherApiHandler(LauncherApiHandlerService* service, const AppInstanceParams* params)
    : AppInstance(service, params),
      ApiWebsocketClient(service->iomux, service->localSocketProvider, service->tcpSocketProvider,
                         service->tlsSocketProvider, service->dns, service, service->relayAddress,
                         service->relayClientData, service->clientName, service->localSocketName),
      stopping(false),
      relayClosed(false),
      stoppedReported(false),
      plugin(nullptr),
      handlerService(service)
{
    // The listener is optional: without a plugin provider or a path, plugin stays null and
    // stopping does not wait for it.
    if (service->pluginProvider && params->webserverPath && *params->webserverPath) {
        LogApp("Websocket: listen to %s", params->webserverPath);
        plugin = service->pluginProvider->CreateWebserverPlugin(service->iomux, service->localSocketProvider, this,
                                                                params->webserver, params->webserverPath, service);
        plugin->WebsocketListen(nullptr);
    }
    phone = new PhoneApiConsumer(this);
    chat = new ChatApiConsumer(this);
    events = new EventsApiConsumer(this);
    // The handler is passed twice, once as the websocket client to send through and once as the
    // handler whose users receive the updates.
    clientApi = new ClientApiConsumer(this, this);
    cacheable = new CacheableApiConsumer(this, this);
    notificationHandler = new LauncherUserApiConsumer(this);
    provider = new LauncherApiProvider(this);
    // Names the handler created last. Stop clears it only if it still names this one, so the entry
    // of a newer handler is kept.
    service->instance = this;
}

LauncherApiHandler::~LauncherApiHandler() {}

// The model as the provider last published it, or null once a stop or the end of the relay has
// cleared the provider.
const char* LauncherApiHandler::GetLauncherInfo() const
{
    return provider ? provider->GetModel() : nullptr;
}

// May be called repeatedly: the first call starts closing everything, later ones only check
// whether that has finished. WebserverPluginClose relies on both, as the listener can end before
// or during a stop.
void LauncherApiHandler::Stop()
{
    if (!stopping) {
        // Set before anything else is called, so that callbacks arriving meanwhile see the stop
        // and a nested call does not repeat it.
        stopping = true;
        // Users are told while the consumers and the provider are still set, so a request made
        // from this callback is still handed on.
        ForEachUser([this](ULauncherApi* u) { u->LauncherApiClosed(this); });
        if (handlerService->instance == this) handlerService->instance = nullptr;
        // Cleared before the relay is closed; from here on the public methods find null and do
        // nothing.
        phone = nullptr;
        chat = nullptr;
        events = nullptr;
        clientApi = nullptr;
        cacheable = nullptr;
        notificationHandler = nullptr;
        provider = nullptr;
        ApiWebsocketClient::Close();
        for (WebsocketConnection* c : connections) {
            if (c->closing) continue;
            c->closing = true;
            if (c->websocket) c->websocket->Close();
        }
        // Only asks for the close. WebserverPluginClose deletes the plugin and clears the pointer.
        if (plugin) plugin->Close();
    }
    TryStopped();
}

void LauncherApiHandler::TryStopped()
{
    // Each part that ends leads here, and the last one passes. If the connections end first,
    // plugin is still set; when the listener follows, relayClosed is still false; the end of the
    // relay then makes the report.
    if (!stopping || stoppedReported || plugin || !connections.empty() || !relayClosed) return;
    stoppedReported = true;
    // The service may delete the handler in response, so nothing that uses the handler may follow,
    // here or in the callers.
    service->AppStopped(this);
}

// Prints 1 for each part still open, in the order listener, connections, relay: "1 0 1" means that
// the listener and the relay have not ended.
void LauncherApiHandler::AppInstanceShutdownTimeout()
{
    debug->printf("LauncherApiHandler::AppInstanceShutdownTimeout %d %d %d", plugin != nullptr,
                  !connections.empty(), !relayClosed);
}

// The relay can also end without a Stop. Later requests and setters then do nothing, while the
// instance itself goes on until it is stopped.
void LauncherApiHandler::ApiWebsocketClientCloseComplete()
{
    relayClosed = true;
    phone = nullptr;
    chat = nullptr;
    events = nullptr;
    clientApi = nullptr;
    cacheable = nullptr;
    notificationHandler = nullptr;
    provider = nullptr;
    if (stopping) TryStopped();
}

void LauncherApiHandler::WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser)
{
    // Only the call with lastUser set means the plugin is finished and can be deleted. A listener
    // that ends by itself also brings the whole instance to a stop.
    if (!lastUser) return;
    delete p;
    // Must be null before Stop, because TryStopped waits for it.
    plugin = nullptr;
    Stop();
}

void LauncherApiHandler::WebserverPluginWebsocketListenResult(IWebserverPlugin* p, const char*, const char*,
                                                              const char*)
{
    // Stop has already walked the list, so a connection added now would not be closed and the stop
    // would not finish.
    if (stopping) {
        p->Cancel(WSP_CANCEL_UNAVAILABLE);
        return;
    }
    WebsocketConnection* c = new WebsocketConnection(this);
    // Listed before the accept, so that a Stop in the meantime can mark it as closing.
    connections.push_back(c);
    p->WebsocketAccept(c);
}

void LauncherApiHandler::ConnectionClosed(WebsocketConnection* c)
{
    // Taken off the list first, so that the check for the end of the stop no longer counts it.
    connections.remove(c);
    delete c;
    if (stopping) Stop();
}

// ---------------------------------------------------------------- ILauncherApi

void LauncherApiHandler::AddUser(ULauncherApi* user)
{
    // The list holds plain pointers and does not own the users, so a user must be removed before
    // it is deleted.
    users.push_back(user);
}

void LauncherApiHandler::RemoveUser(ULauncherApi* user)
{
    users.remove(user);
}

void LauncherApiHandler::StartCall(const char* sip, const char* num, const char* dn, int videoMode)
{
    // Without the consumer the call is dropped silently, and the caller gets no sign of it. The
    // other request methods do the same.
    if (phone) phone->StartCall(sip, num, dn, videoMode);
}

void LauncherApiHandler::PrepareCall(const char* text)
{
    if (phone) phone->PrepareCall(text);
}

void LauncherApiHandler::StartChat(const char* sip)
{
    if (chat) chat->StartChat(sip);
}

void LauncherApiHandler::AddEvent(unsigned code, int severity, uint64 date, const char* text, const char* details,
                                  const char* host)
{
    if (events) events->AddEvent(code, severity, date, text, details, host);
}

// Runs body on the provider p and publishes the result. Without a provider, the return leaves the
// calling method and the value is lost, not kept for later. The body may hold several statements,
// but a comma outside parentheses would split the macro's argument.
#define LAUNCHER_INFO(body)        \
    do {                           \
        if (!provider) return;     \
        LauncherApiProvider* p = provider; \
        body;                      \
        p->Publish();              \
    } while (0)

void LauncherApiHandler::SetPushToken(const char* text) { LAUNCHER_INFO(Set(&p->pushToken, text)); }
void LauncherApiHandler::SetClose(bool flag) { LAUNCHER_INFO(p->close = flag); }
void LauncherApiHandler::SetDocking(bool present, bool docked)
{
    // Both fields change before the single Publish, so no model goes out with only one of them
    // updated.
    LAUNCHER_INFO(p->dockingPresent = present; p->docked = docked);
}
void LauncherApiHandler::SetDetach(int value) { LAUNCHER_INFO(p->detach = value); }
void LauncherApiHandler::SetGsmState(bool present, int state)
{
    LAUNCHER_INFO(p->gsmPresent = present; p->gsmState = state);
}
void LauncherApiHandler::SetConfigApp(const char* text) { LAUNCHER_INFO(Set(&p->configApp, text)); }
void LauncherApiHandler::SetStatusHeader(const char* text) { LAUNCHER_INFO(Set(&p->statusHeader, text)); }
void LauncherApiHandler::SetRingerService(const char* text) { LAUNCHER_INFO(Set(&p->ringerService, text)); }
void LauncherApiHandler::SetAudioService(const char* text) { LAUNCHER_INFO(Set(&p->audioService, text)); }
void LauncherApiHandler::SetVideoService(const char* text) { LAUNCHER_INFO(Set(&p->videoService, text)); }
void LauncherApiHandler::SetAppSharingService(const char* text) { LAUNCHER_INFO(Set(&p->appSharingService, text)); }
void LauncherApiHandler::SetRemoteControlService(const char* text)
{
    LAUNCHER_INFO(Set(&p->remoteControlService, text));
}
void LauncherApiHandler::SetSignalingService(const char* text) { LAUNCHER_INFO(Set(&p->signalingService, text)); }
void LauncherApiHandler::SetServicePwd(const char* text) { LAUNCHER_INFO(Set(&p->servicePwd, text)); }
void LauncherApiHandler::SetAutoOffline(bool present, bool offline)
{
    LAUNCHER_INFO(p->offlinePresent = present; p->offline = offline);
}
void LauncherApiHandler::SetAutostart(bool present, bool value)
{
    LAUNCHER_INFO(p->autostartPresent = present; p->autostart = value);
}
void LauncherApiHandler::SetExpectTouches(bool present, bool touches)
{
    LAUNCHER_INFO(p->touchesPresent = present; p->touches = touches);
}
void LauncherApiHandler::SetShownLocked(bool present, bool locked)
{
    LAUNCHER_INFO(p->lockedPresent = present; p->locked = locked);
}
void LauncherApiHandler::SetProximity(bool present, bool nearby)
{
    LAUNCHER_INFO(p->proximityPresent = present; p->nearby = nearby);
}
void LauncherApiHandler::SetNoPushAutostart(bool flag) { LAUNCHER_INFO(p->noPushAutostart = flag); }
void LauncherApiHandler::SetRunningClientServer(int value) { LAUNCHER_INFO(p->runningClientServer = value); }
void LauncherApiHandler::SetBusylightHttpPort(int port) { LAUNCHER_INFO(p->busylightPort = port); }
void LauncherApiHandler::SetLock(bool flag) { LAUNCHER_INFO(p->lock = flag); }
void LauncherApiHandler::SetLockPin(int value) { LAUNCHER_INFO(p->lockPin = value); }
void LauncherApiHandler::SetLockClock(const char* text) { LAUNCHER_INFO(Set(&p->lockClock, text)); }
void LauncherApiHandler::SetLockTime(int value) { LAUNCHER_INFO(p->lockTime = value); }
void LauncherApiHandler::SetLockEmergency(const char* text) { LAUNCHER_INFO(Set(&p->lockEmergency, text)); }

// Kind 0 prepares a call with text, 1 connects and 2 disconnects, both ignoring text. Other kinds
// send nothing.
void LauncherApiHandler::CallControl(int kind, const char* text)
{
    if (!phone) return;
    if (kind == 0) phone->PrepareCall(text);
    else if (kind == 1) phone->Simple("ConnectCall");
    else if (kind == 2) phone->Simple("DisconnectCall");
}

// ref is the composed text a user got with LauncherApiAddNotification, not the app's own ref.
void LauncherApiHandler::LocalNotificationClicked(const char* ref, int action, const char* replyText)
{
    if (notificationHandler) notificationHandler->LocalNotificationClicked(ref, action, replyText);
}

void LauncherApiHandler::Wake()
{
    if (clientApi) clientApi->Wake();
}

void LauncherApiHandler::ShowHome()
{
    if (clientApi) clientApi->ShowApp("@home");
}

void LauncherApiHandler::Lock()
{
    if (clientApi) clientApi->Lock();
}

void LauncherApiHandler::ShowApp(const char* app)
{
    if (clientApi) clientApi->ShowApp(app);
}

// client, consumer and src must be those handed over with LauncherApiCheckPin; they lead the
// answer back to the app that asked.
void LauncherApiHandler::CheckPinResult(const char* client, const char* consumer, const char* src, bool ok)
{
    if (provider) provider->SendApiResultText(client, consumer, src, ok ? "{\"mt\":\"CheckPinResult\",\"ok\":true}"
                                                                        : "{\"mt\":\"CheckPinResult\",\"ok\":false}");
}
