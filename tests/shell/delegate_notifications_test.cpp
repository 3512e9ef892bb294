// The delegate's notifications, badge and pushes against a recording
// notification server on a private session bus: the core's notifications
// show with their category's actions and the answers come back as calls to
// the core; the badge summary in the background; pushes handed in on the
// control socket become notifications, withdrawals and completions; the
// link of the notification the application was launched from.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/platform/user_notifications.h"
#include "tests/shell/dbus_test_bus.h"
#include "tests/shell/control_client.h"
#include "tests/shell/delegate_fixture.h"
#include "tests/shell/notification_server.h"
#include "tests/shell/push_encrypt.h"

namespace {

using delegate_test::DelegateFixture;

const char PASSWORD[] = "0a1b2c3d4e5f";

IosString S(const char* s)
{
    return ios_utf16(s);
}

class DelegateNotifications : public DelegateFixture {
protected:
    void TearDown() override
    {
        if (control >= 0) close(control);
        if (app) app->attach(nullptr);
        DelegateFixture::TearDown();
    }

    // Launched and active, with the platform application calling it.
    void Start()
    {
        Make();
        app->attach(delegate.get());
        Launch();
        app->becomeActive();
    }
    void WriteConfig(const std::string& json) { std::ofstream(documents + "/config.json") << json; }

    // The calls posted to the core so far (kept across Take()).
    bool Posted(const std::string& call)
    {
        for (std::string& c : Take()) posted.push_back(c);
        return std::find(posted.begin(), posted.end(), call) != posted.end();
    }

    // Control socket lines and the answers read back.
    void Send(const std::string& line)
    {
        if (control < 0) control = ConnectControl(documents + "/p", SOCK_NONBLOCK);
        ASSERT_GE(control, 0);
        ASSERT_EQ(write(control, line.data(), line.size()), ssize_t(line.size()));
    }
    size_t Answers(const std::string& answer)
    {
        char buf[4096];
        ssize_t n;
        while (control >= 0 && (n = read(control, buf, sizeof(buf))) > 0) answers.append(buf, size_t(n));
        size_t count = 0;
        for (size_t at = answers.find(answer); at != std::string::npos; at = answers.find(answer, at + 1)) count++;
        return count;
    }

    std::vector<std::string> posted;
    int control = -1;
    std::string answers;
};

#define NEED_SERVER()                                                                               \
    DBusTestBus daemon;                                                                             \
    if (!daemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";                               \
    if (!NotificationServer::Available()) GTEST_SKIP() << "python3-dbus or python3-gi is not installed"

// The core's call notification shows with "Accept" and "Reject"; the
// server's "accept" is call 3 with the reference, the same signal from
// another client nothing; the core's removal closes it. At launch the
// server answered the authorisation and the push registration went on.
TEST_F(DelegateNotifications, CoreNotificationShowsAndItsAcceptReachesTheCore)
{
    NEED_SERVER();
    NotificationServer server;
    uint32_t id = 0;
    ASSERT_TRUE(RunSteps(
        iomux,
        {
            {nullptr, [&] { return server.Ready(); }},
            {[&] { Start(); }, [&] { return delegate->notificationCentre()->authorised(); }},
            {[&] {
                 delegate->formsAddLocalNotification(S("c1"), 1, S("Call from Ann"), S(""), std::nullopt, std::nullopt,
                                                     S("*"), S("Show"), S("Connect"), S("Reject"), std::nullopt);
             },
             [&] { return server.Count("notify") == 1; }},
            {[&] {
                 id = server.Last("notify").id;
                 server.Invoke(id, "reject", true);
                 server.Invoke(id, "accept");
             },
             [&] { return Posted("3 \"c1\""); }},
            {[&] { delegate->formsRemoveLocalNotification(S("c1")); }, [&] { return server.Count("close") == 1; }},
        },
        [&] { server.Poll(); }));
    NotificationServer::Event shown = server.Last("notify");
    EXPECT_EQ(shown.title, "Call from Ann");
    EXPECT_EQ(shown.body, " ");
    EXPECT_EQ(shown.actions, "default||accept|Accept|reject|Reject");
    EXPECT_EQ(server.Last("close").id, id);
    EXPECT_EQ(std::count(posted.begin(), posted.end(), "4 \"c1\""), 0) << "the other client's reject counted";
    EXPECT_TRUE(delegate->state.pendingLocalNotifications.empty());
    ASSERT_TRUE(delegate->state.apnToken.has_value());
    EXPECT_EQ(delegate->state.apnToken->size(), 32u);
    EXPECT_TRUE(delegate->state.apnTokenVoIP.has_value());
    EXPECT_EQ(delegate->notificationCentre()->notificationCategories().size(), 5u);
    EXPECT_FALSE(app->notificationSettings.has_value()) << "legacy categories registered beside the centre";
}

// In the background, with desktop notifications on, the core's badge counts
// add up on the badge and one summary notification carries their texts; back in the foreground a badge
// request only sets the number.
TEST_F(DelegateNotifications, BadgeCountsInTheBackgroundShowOneSummary)
{
    NEED_SERVER();
    NotificationServer server;
    ASSERT_TRUE(RunSteps(iomux,
                         {
                             {nullptr, [&] { return server.Ready(); }},
                             {[&] { Start(); }, [&] { return delegate->notificationCentre()->authorised(); }},
                             {[&] {
                                  delegate->formsSetDesktopNotifications(true);
                                  app->resignActive();
                                  app->enterBackground();
                                  delegate->formsSetBadgeCount(S("chat-1"), 2, S("Anna%"));
                                  delegate->formsSetBadgeCount(S("chat-2"), 3, S(""));
                                  delegate->formsSetBadgeCount(S("chat-3"), 1, S("Ben"));
                              },
                              [&] { return server.Count("notify") == 3; }},
                         },
                         [&] { server.Poll(); }));
    EXPECT_EQ(delegate->notificationCentre()->applicationIconBadgeNumber(), 6);
    EXPECT_EQ(server.Last("notify").body, "Anna%% ,Ben");
    app->enterForeground();
    app->becomeActive();
    delegate->formsSetBadgeCount(S("chat-"), 0, S(""));
    EXPECT_EQ(delegate->notificationCentre()->applicationIconBadgeNumber(), 0);
    EXPECT_TRUE(delegate->state.pendingBadgeCounts.empty());
}

// The desktop notifications switch, off until it is set: off, of the
// core's notifications only a ringing call's shows (with its accept and
// reject), whatever the others' actions, and the badge summary does not
// show; on, all of them show. Switching it off closes nothing. A ringing
// call posted last shows that nothing before it is still on its way.
TEST_F(DelegateNotifications, DesktopNotificationsSwitchLeavesOnlyRingingCalls)
{
    NEED_SERVER();
    NotificationServer server;
    struct Case {
        const char* ref;
        int type;
        const char* accept;   // with an accept title: the "call" or "decision" actions
        const char* button;
        bool shownWhenOff;
    } cases[] = {
        {"c1", 1, "Connect", "Show", true},           // a ringing call
        {"c2", 1, nullptr, "Show", true},             // a ringing call that cannot be taken here
        {"hold:c3", 2, "Connect", nullptr, false},    // a held call
        {"drop:c4", 3, nullptr, "hang up", false},    // a connected call
        {"sip:bob", 3, nullptr, "Call back", false},  // a missed call
        {"chat-5", 4, nullptr, "Reply", false},       // a message
        {"app-6", 0, "Yes", nullptr, false},          // an app's own type, with the "call" actions
        {"app-7", 7, nullptr, nullptr, false},
    };
    auto post = [&](const std::string& suffix) {
        for (const Case& c : cases) {
            auto opt = [](const char* t) { return t ? S(t) : IosString(); };
            delegate->formsAddLocalNotification(S((c.ref + suffix).c_str()), c.type, S((c.ref + suffix).c_str()),
                                                S("text"), std::nullopt, std::nullopt, std::nullopt, opt(c.button),
                                                opt(c.accept), S("Reject"), std::nullopt);
        }
        delegate->formsAddLocalNotification(S(("last" + suffix).c_str()), 1, S(("last" + suffix).c_str()), S(""),
                                            std::nullopt, std::nullopt, std::nullopt, S("Show"), S("Connect"),
                                            S("Reject"), std::nullopt);
    };
    auto shown = [&](const std::string& title) {
        for (const NotificationServer::Event& e : server.All("notify"))
            if (e.title == title) return true;
        return false;
    };
    size_t closedBeforeOff = 0, closedAfterOff = 0;
    ASSERT_TRUE(RunSteps(
        iomux,
        {
            {nullptr, [&] { return server.Ready(); }},
            {[&] { Start(); }, [&] { return delegate->notificationCentre()->authorised(); }},
            {[&] { post(" off"); }, [&] { return shown("last off"); }},
            {[&] {
                 app->resignActive();
                 app->enterBackground();
                 delegate->formsSetBadgeCount(S("chat-1"), 2, S("Anna"));
                 post(" off, in the background");
             },
             [&] { return shown("last off, in the background"); }},
            {[&] {
                 app->enterForeground();
                 app->becomeActive();
                 delegate->formsSetDesktopNotifications(true);
                 post(" on");
             },
             [&] { return shown("last on"); }},
            {[&] {
                 closedBeforeOff = server.Count("close");
                 delegate->formsSetDesktopNotifications(false);
                 delegate->formsAddLocalNotification(S("last"), 1, S("last after off"), S(""), std::nullopt,
                                                     std::nullopt, std::nullopt, S("Show"), S("Connect"),
                                                     S("Reject"), std::nullopt);
             },
             [&] { return shown("last after off"); }},
            {[&] {
                 closedAfterOff = server.Count("close");
                 delegate->formsSetDesktopNotifications(true);
                 app->resignActive();
                 app->enterBackground();
                 delegate->formsSetBadgeCount(S("chat-1"), 3, S("Anna"));
             },
             [&] { return server.Last("notify").body == "Anna"; }},
        },
        [&] { server.Poll(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(shown(c.ref + std::string(" off")), c.shownWhenOff);
        EXPECT_EQ(shown(c.ref + std::string(" off, in the background")), c.shownWhenOff);
        EXPECT_TRUE(shown(c.ref + std::string(" on")));
    }
    for (const NotificationServer::Event& e : server.All("notify")) {
        if (e.title == "c1 off") {
            EXPECT_EQ(e.actions, "default||accept|Accept|reject|Reject");
        }
    }
    // The summary (the notification without a title) showed only once the
    // switch was on in the background, at the end.
    size_t summariesWhileOff = 0;
    for (const NotificationServer::Event& e : server.All("notify")) {
        if (e.title == "last after off") break;
        summariesWhileOff += e.title.empty();
    }
    EXPECT_EQ(summariesWhileOff, 0u);
    EXPECT_EQ(closedAfterOff, closedBeforeOff) << "switching off closed a notification";
}

// Pushes on the control socket: a "notification" shows with its category's
// actions and its "accept" is call 3; an "obsolete" withdraws it by prefix;
// a call push without a call screen ends at once; a message shown while in
// the background is withdrawn when the application becomes active. Each
// push's completion is called once.
TEST_F(DelegateNotifications, PushesOnTheControlSocketBecomeNotifications)
{
    NEED_SERVER();
    if (!push_test::HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    std::vector<std::string> hex = push_test::Encrypt(
        "s4lt", PASSWORD,
        {R"({"ref":"17\n sip:ann@pbx","type":"PhoneCall","title":"Ann Lee","text":"calls you","acceptTitle":"Accept"})",
         R"({"ref":"17"})", R"({"confID":"0123456789abcdef0123456789abcdef","e164":"201","dn":"Ann"})",
         R"({"ref":"chat-4","type":"ChatMessage","title":"Ben","text":"hi","buttonTitle":"Reply"})"});
    ASSERT_EQ(hex.size(), 4u);
    WriteConfig(std::string("{\"pushPassword\":\"") + PASSWORD + "\"}");
    NotificationServer server;
    uint32_t first = 0;
    ASSERT_TRUE(RunSteps(
        iomux,
        {
            {nullptr, [&] { return server.Ready(); }},
            {[&] { Start(); }, [&] { return delegate->notificationCentre()->authorised(); }},
            {[&] { Send(push_test::ControlLine("voip", push_test::Push("notification", "s4lt", hex[0]))); },
             [&] { return server.Count("notify") == 1 && Answers("{\"type\":\"push\",\"result\":\"done\"}") == 1; }},
            {[&] {
                 first = server.Last("notify").id;
                 server.Invoke(first, "accept");
             },
             [&] { return Posted("3 \"17\n sip:ann@pbx\""); }},
            {[&] { Send(push_test::ControlLine("alert", push_test::Push("obsolete", "s4lt", hex[1]))); },
             [&] { return server.Count("close") == 1; }},
            {[&] { Send(push_test::ControlLine("voip", push_test::Push("call", "s4lt", hex[2]))); },
             [&] { return Answers("{\"type\":\"push\",\"result\":\"done\"}") == 3; }},
            {[&] {
                 app->resignActive();
                 app->enterBackground();
                 Send(push_test::ControlLine("alert", push_test::Push("notification", "s4lt", hex[3])));
             },
             [&] { return server.Count("notify") == 2; }},
            {[&] {
                 app->enterForeground();
                 app->becomeActive();
             },
             [&] { return server.Count("close") == 2; }},
        },
        [&] { server.Poll(); }));
    std::vector<NotificationServer::Event> shown = server.All("notify");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Ann Lee");
    EXPECT_EQ(shown[0].body, "calls you");
    EXPECT_EQ(shown[0].actions, "default||accept|Accept|reject|Reject");
    EXPECT_EQ(shown[1].actions, "default||reply|Reply");
    std::vector<NotificationServer::Event> closed = server.All("close");
    EXPECT_EQ(closed[0].id, first);
    EXPECT_EQ(closed[1].id, shown[1].id);
    EXPECT_TRUE(delegate->state.remoteLocalNotifications.empty());
    EXPECT_EQ(delegate->pushCompletions, 4);
    EXPECT_TRUE(delegate->state.cxCalls.empty()) << "no call screen: a call push reports nothing";
}

// The launching notification's link goes to the core once the user
// interface is up: a remote one decrypted with the push password, else the
// local one's user info.
TEST_F(DelegateNotifications, LaunchNotificationLinkOpensWhenTheInterfaceIsUp)
{
    if (!push_test::HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    std::vector<std::string> hex =
        push_test::Encrypt("l4unch", PASSWORD, {R"({"ref":"m1","type":"notification","link":"https://pbx/m?1"})"});
    ASSERT_EQ(hex.size(), 1u);
    struct Case {
        const char* name;
        std::optional<std::string> remote, local;
        const char* link;   // nullptr: no link opened
    } cases[] = {
        {"remote", push_test::Push("notification", "l4unch", hex[0]), std::nullopt, "https://pbx/m?1"},
        {"remote not decryptable, local", push_test::Push("notification", "l4unch", hex[0].substr(2)),
         std::string(R"({"callRef":"c","msgLink":"https://pbx/local"})"), "https://pbx/local"},
        {"local without link", std::nullopt, std::string(R"({"callRef":"c"})"), nullptr},
        {"none", std::nullopt, std::nullopt, nullptr},
    };
    WriteConfig(std::string("{\"pushPassword\":\"") + PASSWORD + "\"}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        delegate->launchRemoteNotification = c.remote;
        delegate->launchLocalNotification = c.local;
        Launch();
        ASSERT_TRUE(AnswerNext(IosPermission::Microphone, true));
        ASSERT_TRUE(AnswerNext(IosPermission::Contacts, true));
        ASSERT_TRUE(AnswerNext(IosPermission::Camera, true));
        std::vector<std::string> links;
        for (const std::string& call : Take())
            if (call.rfind("38 ", 0) == 0) links.push_back(call);
        if (c.link) EXPECT_EQ(links, std::vector<std::string>{"38 \"" + std::string(c.link) + "\""});
        else EXPECT_TRUE(links.empty());
    }
}

}  // namespace

// A call push on the control socket goes to the call screen the delegate
// was given: the caller's number and name in the report, the timers after
// it, and the push's completion only once the report is done. With
// "noPushAutostart" the process ends instead, the completion called first.
TEST_F(DelegateNotifications, CallPushReachesTheCallScreenOrEndsTheProcess)
{
    if (!push_test::HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    std::vector<std::string> hex = push_test::Encrypt(
        "c4ll", PASSWORD, {R"({"confID":"0123456789abcdef0123456789abcdef","e164":"201","dn":"Ann Lee"})"});
    ASSERT_EQ(hex.size(), 1u);
    const std::string push = push_test::Push("call", "c4ll", hex[0]);
    const std::vector<std::string> rings = {"report 01234567-89AB-CDEF-0123-456789ABCDEF phone 201 Ann Lee",
                                            "completions 0", "clear 10", "extend 50"};
    struct Case {
        const char* name;
        const char* config;
        bool completion;   // false: the older entry point, without one
        std::vector<std::string> screen;
        std::vector<int> exits;
    } cases[] = {
        {"autostart", R"({"pushPassword":"0a1b2c3d4e5f"})", true, rings, {}},
        {"no autostart", R"({"pushPassword":"0a1b2c3d4e5f","noPushAutostart":{"value":true}})", true, {}, {0}},
        {"older entry point", R"({"pushPassword":"0a1b2c3d4e5f"})", false, rings, {}},
        {"older entry point, no autostart", R"({"pushPassword":"0a1b2c3d4e5f","noPushAutostart":{"value":true}})",
         false, {}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = push_test::ControlLine("voip", push, c.completion);
        WriteConfig(c.config);
        exits.clear();
        Start();
        std::vector<std::string> screen;
        PhoneIosDelegate::PushCallScreen& hooks = delegate->pushCallScreen;
        hooks.provider = [] { return true; };
        hooks.reportNewIncomingCall = [&](const IosUuid& uuid, const PushCallUpdate& u,
                                          std::function<void(const std::optional<std::string>&)> done) {
            const char* type = u.handleType == PushCallUpdate::Handle::PHONE_NUMBER ? "phone" : "other";
            screen.push_back("report " + push_uuid_text(uuid) + " " + type + " " + ios_utf8(u.handle) + " " +
                             ios_utf8(u.localizedCallerName));
            screen.push_back("completions " + std::to_string(delegate->pushCompletions));
            done(std::nullopt);
        };
        hooks.scheduleClearUnclaimedCalls = [&](double s) { screen.push_back("clear " + std::to_string(int(s))); };
        hooks.scheduleExtendRinging = [&](const IosUuid&, double s) {
            screen.push_back("extend " + std::to_string(int(s)));
        };
        // The line as the socket reads it.
        EXPECT_EQ(delegate->controlSocket()->HandleLine(line.data(), line.size() - 1),
                  "{\"type\":\"push\",\"result\":\"done\"}");
        EXPECT_EQ(screen, c.screen);
        EXPECT_EQ(exits, c.exits);
        EXPECT_EQ(delegate->pushCompletions, c.completion ? 1 : 0);
        app->attach(nullptr);
    }
}

// Where the platform has no notification centre (here: no session bus)
// start-up registers the legacy categories with badge, sound and alert when
// the platform offers them; the push registration goes on either way.
TEST_F(DelegateNotifications, WithoutACentreTheLegacyCategoriesAreRegistered)
{
    const char* was = getenv("DBUS_SESSION_BUS_ADDRESS");
    std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ordalis-session-bus", 1);
    for (bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "offered" : "not offered");
        Make();
        app->offersLegacyNotificationSettings = offered;
        app->notificationSettings.reset();
        Launch();
        EXPECT_FALSE(delegate->notificationCentre()->available());
        if (offered) {
            ASSERT_TRUE(app->notificationSettings.has_value());
            EXPECT_EQ(app->notificationSettings->types, 7u);
            std::vector<std::string> ids;
            for (const IosLegacyNotificationCategory& c : app->notificationSettings->categories)
                ids.push_back(c.identifier);
            EXPECT_EQ(ids, (std::vector<std::string>{"call", "conn", "missed", "decision", "reply"}));
        } else {
            EXPECT_FALSE(app->notificationSettings.has_value());
        }
        EXPECT_TRUE(delegate->state.apnToken.has_value());
        EXPECT_TRUE(delegate->state.apnTokenVoIP.has_value());
        EXPECT_TRUE(delegate->notificationCentre()->notificationCategories().empty());
    }
    if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
