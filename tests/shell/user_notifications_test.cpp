// The notification centre against a recording desktop notification server
// (python3-dbus) on a private session bus.
#include "shell/platform/user_notifications.h"

#include <gtest/gtest.h>

#include <memory>

#include "shell/local_notifications.h"
#include "tests/shell/dbus_test_bus.h"
#include "tests/shell/notification_server.h"

namespace {

struct Response {
    std::string identifier, action;
    std::optional<std::string> text;
};

struct Recorder : UUserNotifications {
    std::vector<Response> responses;
    // The presentation options answered, and the requests asked about.
    unsigned options = UN_PRESENT_BADGE | UN_PRESENT_SOUND | UN_PRESENT_LIST | UN_PRESENT_BANNER;
    std::vector<std::string> asked;
    void UserNotificationResponse(const UNNotificationRequest& r, const std::string& action,
                                  const std::optional<std::string>& text) override
    {
        responses.push_back({r.identifier, action, text});
    }
    unsigned UserNotificationWillPresent(const UNNotificationRequest& r) override
    {
        asked.push_back(r.identifier);
        return options;
    }
};

UNNotificationRequest Request(const std::string& id, const std::string& category)
{
    UNNotificationRequest r;
    r.identifier = id;
    r.categoryIdentifier = category;
    r.title = "Anna Lee";
    r.body = "calls you";
    r.sound = UNNotificationRequest::Sound::DEFAULT;
    return r;
}

class UserNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!daemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
        if (!NotificationServer::Available()) GTEST_SKIP() << "python3-dbus or python3-gi is not installed";
        iomux = IIoMux::Create(true, 0);
        bus.reset(DBusBus::Open(iomux, DBusBus::Kind::Session));
        ASSERT_TRUE(bus);
        centre = std::make_unique<UserNotifications>(bus.get(), &recorder);
        centre->setNotificationCategories(LocalNotifications::categories());
    }
    void TearDown() override
    {
        centre.reset();
        bus.reset();
        delete iomux;
    }
    void Start(bool inlineReply)
    {
        server = std::make_unique<NotificationServer>(inlineReply);
    }
    bool Run(std::vector<LoopStep> steps)
    {
        NotificationServer* s = server.get();
        return RunSteps(iomux, std::move(steps), [s] {
            if (s) s->Poll();
        });
    }

    DBusTestBus daemon;
    IIoMux* iomux = nullptr;
    std::unique_ptr<DBusBus> bus;
    Recorder recorder;
    std::unique_ptr<UserNotifications> centre;
    std::unique_ptr<NotificationServer> server;
};

}  // namespace

// Notify carries the request and its category's actions; the owner's
// ActionInvoked is the action, the same signal from another client is
// nothing, the user's close (reason 2) is the dismiss, and removing a
// delivered request closes it.
TEST_F(UserNotificationsTest, ActionsFromTheOwnerOnlyDismissAndClose)
{
    Start(false);
    NotificationServer& s = *server;
    bool granted = false, answered = false;
    std::string addError = "none";
    ASSERT_TRUE(Run({
        {nullptr, [&] { return s.Ready(); }},
        {[&] {
             centre->requestAuthorization([&](bool g) {
                 granted = g;
                 answered = true;
             });
             centre->addNotificationRequest(Request("17\nsip:anna", "call"),
                                            [&](const std::string& e) { addError = e; });
         },
         [&] { return answered && addError != "none"; }},
        // The fake first: had it counted, its response would come before
        // the owner's.
        {[&] {
             s.Invoke(s.Last("notify").id, "accept", true);
             s.Invoke(s.Last("notify").id, "reject");
         },
         [&] { return !recorder.responses.empty(); }},
        // A faked close would take the notification away before the
        // owner's accept.
        {[&] {
             s.Close(s.Last("notify").id, 2, true);
             s.Invoke(s.Last("notify").id, "accept");
         },
         [&] { return recorder.responses.size() == 2; }},
        {[&] { s.Close(s.Last("notify").id, 2); }, [&] { return recorder.responses.size() == 3; }},
    }));
    EXPECT_TRUE(granted);
    EXPECT_TRUE(centre->authorised());
    EXPECT_EQ(addError, "");
    NotificationServer::Event n = s.Last("notify");
    EXPECT_EQ(n.title, "Anna Lee");
    EXPECT_EQ(n.body, "calls you");
    EXPECT_EQ(n.actions, "default||accept|Accept|reject|Reject");
    EXPECT_EQ(n.hints, "sound-name=message-new-instant");
    ASSERT_EQ(recorder.responses.size(), 3u);
    EXPECT_EQ(recorder.responses[0].action, "reject");
    EXPECT_EQ(recorder.responses[0].identifier, "17\nsip:anna");
    EXPECT_EQ(recorder.responses[1].action, "accept");
    EXPECT_EQ(recorder.responses[2].action, UN_DISMISS_ACTION);
    EXPECT_TRUE(centre->deliveredNotifications().empty());
}

// A delivered request removed is closed at the server; one added again
// under its identifier replaces it.
TEST_F(UserNotificationsTest, RemovingClosesAndTheSameIdentifierReplaces)
{
    Start(false);
    NotificationServer& s = *server;
    UNNotificationRequest named = Request("chat-1", "");
    named.sound = UNNotificationRequest::Sound::NAMED;
    named.soundName = "ping";
    ASSERT_TRUE(Run({
        {nullptr, [&] { return s.Ready(); }},
        {[&] { centre->addNotificationRequest(named, nullptr); },
         [&] { return centre->deliveredNotifications().size() == 1; }},
        {[&] { centre->addNotificationRequest(Request("chat-1", "reply"), nullptr); },
         [&] { return s.Count("notify") == 2 && centre->pendingNotificationRequests().empty(); }},
        {[&] { centre->removeDeliveredNotifications({"chat-1"}); }, [&] { return s.Count("close") == 1; }},
    }));
    ASSERT_EQ(s.Count("notify"), 2u);
    EXPECT_EQ(s.events[1].hints, "sound-name=ping");
    NotificationServer::Event second = s.Last("notify");
    EXPECT_EQ(second.replaces, s.events[1].id);
    EXPECT_EQ(second.id, s.events[1].id);
    // Without inline replies the reply action is offered as a button.
    EXPECT_EQ(second.actions, "default||reply|Reply");
    EXPECT_EQ(s.Last("close").id, second.id);
    EXPECT_TRUE(centre->deliveredNotifications().empty());
}

// Typed text arrives where the server offers inline replies; elsewhere the
// reply button is a tap. A click on the body is the default action.
TEST_F(UserNotificationsTest, RepliesInlineOrAsATap)
{
    for (bool inlineReply : {true, false}) {
        SCOPED_TRACE(inlineReply);
        if (inlineReply) Start(true);
        else {
            // A second loop for the second server.
            centre.reset();
            bus.reset();
            delete iomux;
            server.reset();
            recorder.responses.clear();
            iomux = IIoMux::Create(true, 0);
            bus.reset(DBusBus::Open(iomux, DBusBus::Kind::Session));
            centre = std::make_unique<UserNotifications>(bus.get(), &recorder);
            centre->setNotificationCategories(LocalNotifications::categories());
            Start(false);
        }
        NotificationServer& s = *server;
        bool answered = false;
        ASSERT_TRUE(Run({
            {nullptr, [&] { return s.Ready(); }},
            {[&] { centre->requestAuthorization([&](bool) { answered = true; }); }, [&] { return answered; }},
            {[&] { centre->addNotificationRequest(Request("chat-2", "reply"), nullptr); },
             [&] { return centre->deliveredNotifications().size() == 1; }},
            {[&] {
                 if (inlineReply) s.Reply(s.Last("notify").id, "a, b");
                 else s.Invoke(s.Last("notify").id, "reply");
                 s.Invoke(s.Last("notify").id, "default");
             },
             [&] { return recorder.responses.size() == 2; }},
        }));
        EXPECT_EQ(s.Last("notify").actions, inlineReply ? "default||inline-reply|Reply" : "default||reply|Reply");
        EXPECT_EQ(recorder.responses[0].action, inlineReply ? "reply" : UN_DEFAULT_ACTION);
        EXPECT_EQ(recorder.responses[0].text, inlineReply ? std::optional<std::string>("a, b") : std::nullopt);
        EXPECT_EQ(recorder.responses[1].action, UN_DEFAULT_ACTION);
    }
}

// No server owns the name: no grant, and an add fails with the bus's error.
TEST_F(UserNotificationsTest, WithoutAServerNothingIsGranted)
{
    bool answered = false, granted = true;
    std::string error;
    ASSERT_TRUE(Run({
        {[&] {
             centre->requestAuthorization([&](bool g) {
                 granted = g;
                 answered = true;
             });
             centre->addNotificationRequest(Request("x", "call"), [&](const std::string& e) { error = e; });
         },
         [&] { return answered && !error.empty(); }},
    }));
    EXPECT_FALSE(granted);
    EXPECT_FALSE(centre->authorised());
    EXPECT_TRUE(centre->deliveredNotifications().empty());
    EXPECT_TRUE(centre->pendingNotificationRequests().empty());
}

// In the foreground the delegate says how each notification shows: without
// list and banner it is not shown (the request still succeeds), without
// sound it shows silently. In the background it is not asked.
TEST_F(UserNotificationsTest, ForegroundPresentationOptions)
{
    struct Case {
        const char* id;
        bool foreground;
        unsigned options;
        bool shown;
        const char* hints;
    } cases[] = {
        {"background", false, 0, true, "sound-name=message-new-instant"},
        {"all", true, UN_PRESENT_BADGE | UN_PRESENT_SOUND | UN_PRESENT_LIST | UN_PRESENT_BANNER, true,
         "sound-name=message-new-instant"},
        {"silent banner", true, UN_PRESENT_BANNER, true, ""},
        {"list only", true, UN_PRESENT_LIST | UN_PRESENT_SOUND, true, "sound-name=message-new-instant"},
        {"badge and sound", true, UN_PRESENT_BADGE | UN_PRESENT_SOUND, false, nullptr},
    };
    Start(false);
    NotificationServer& s = *server;
    bool foreground = false;
    centre->foreground = [&foreground] { return foreground; };
    // One loop run (a stopped loop does not run again): a step per case.
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    std::vector<std::optional<std::string>> errors(n);
    std::vector<size_t> shownBefore(n + 1, 0);
    for (size_t i = 0; i < n; i++) shownBefore[i + 1] = shownBefore[i] + (cases[i].shown ? 1 : 0);
    std::vector<LoopStep> steps{{nullptr, [&] { return s.Ready(); }}};
    for (size_t i = 0; i < n; i++) {
        steps.push_back({[&, i] {
                             foreground = cases[i].foreground;
                             recorder.options = cases[i].options;
                             centre->addNotificationRequest(Request(cases[i].id, "call"),
                                                            [&, i](const std::string& e) { errors[i] = e; });
                         },
                         [&, i] { return errors[i].has_value() && s.Count("notify") == shownBefore[i + 1]; }});
    }
    ASSERT_TRUE(Run(std::move(steps)));
    std::vector<NotificationServer::Event> shown = s.All("notify");
    ASSERT_EQ(shown.size(), shownBefore[n]);
    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(*errors[i], "");
        if (c.shown) {
            EXPECT_EQ(shown[shownBefore[i]].hints, c.hints);
        }
    }
    std::vector<std::string> asked;
    for (const Case& c : cases)
        if (c.foreground) asked.push_back(c.id);
    EXPECT_EQ(recorder.asked, asked);
    EXPECT_EQ(centre->deliveredNotifications().size(), shownBefore[n]);
}
