// The shell's local notifications: answers to notifications as calls to the
// core, the badge records and their summary, removal by reference, and the
// core's notifications as the desktop's notification server shows them.
#include "shell/local_notifications.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "bridge/ios_data.h"
#include "bridge/webview/web_view_services.h"
#include "tests/shell/dbus_test_bus.h"
#include "tests/shell/notification_server.h"

namespace {

// Tests how LocalNotifications turns a user's answers into calls on the core, and the core's
// requests into badge records, icon files and desktop notifications. The plain tests run it over a
// recording Core, with no centre or with one that has no bus, and read the results from the core's
// calls, the log and the PhoneIosState they pass in. The server tests add a bus and a child
// notification server; each hands its steps to the loop in one run, and the server's events are
// read between them. A step there must wait for the server's report of the one before, since the
// two processes share nothing but the bus and the pipes.
struct Core : ULocalNotifications {
    std::vector<std::string> calls;
    std::optional<std::u16string> password;
    // The leading number tells the kinds of call apart, so one list of strings shows which calls
    // came, with what arguments and in what order.
    void LocalNotificationClicked(const std::u16string& r) override { calls.push_back("2 " + ios_utf8(r)); }
    void LocalNotificationAccept(const std::u16string& r) override { calls.push_back("3 " + ios_utf8(r)); }
    void LocalNotificationReject(const std::u16string& r) override { calls.push_back("4 " + ios_utf8(r)); }
    void LocalNotificationReply(const std::u16string& r, const std::u16string& t) override
    {
        calls.push_back("5 " + ios_utf8(r) + " " + ios_utf8(t));
    }
    void LocalNotificationOpenPermalink(const std::u16string& link) override
    {
        calls.push_back("38 " + ios_utf8(link));
    }
    // No test sets a password, so the core answers here that it has none.
    std::optional<std::u16string> LocalNotificationPushPassword() override { return password; }
};

IosString S(const char* s)
{
    return ios_utf16(s);
}

}  // namespace

// What each answer to a notification sends to the core, in order.
TEST(LocalNotificationActions, AnswersBecomeCoreCalls)
{
    struct Case {
        const char* name;
        const char* category;
        const char* userInfo;
        const char* action;
        // Set only for the rows with typed text; the others answer by a button, a tap or a
        // dismissal.
        std::optional<std::string> text;
        // An empty list is a real expectation: the answer must reach the core in no form at all.
        std::vector<std::string> calls;
    } cases[] = {
        {"tap with link", "decision", R"({"callRef":"m1","msgLink":"https://pbx/x?a=1"})", UN_DEFAULT_ACTION,
         std::nullopt, {"38 https://pbx/x?a=1", "2 m1"}},
        {"yes after ?", "decision", R"({"callRef":"m1","msgLink":"https://pbx/x?a=1"})", "yes", std::nullopt,
         {"38 https://pbx/x?a=1&decision=yes", "2 m1"}},
        {"no without ?", "decision", R"({"callRef":"m1","msgLink":"https://pbx/x"})", "no", std::nullopt,
         {"38 https://pbx/x?decision=no", "2 m1"}},
        {"typed reply", "reply", R"({"callRef":"c9","msgLink":"https://pbx/c"})", "reply", std::string("a, b"),
         {"38 https://pbx/c?reply=a%2C%20b", "5 c9 a, b"}},
        {"reply without link", "reply", R"({"callRef":"c9"})", "reply", std::string("\xc3\xa9!"), {"5 c9 \xc3\xa9!"}},
        {"accept", "call", R"({"callRef":"7\n sip:a"})", "accept", std::nullopt, {"3 7\n sip:a"}},
        {"callback", "missed", R"({"callRef":"sip:a"})", "callback", std::nullopt, {"3 sip:a"}},
        {"reject", "call", R"({"callRef":"7"})", "reject", std::nullopt, {"4 7"}},
        {"disconnect", "conn", R"({"callRef":"7"})", "disconnect", std::nullopt, {"2 7"}},
        {"dismiss call with a line feed", "call", R"({"callRef":"7\nsip:a"})", UN_DISMISS_ACTION, std::nullopt,
         {"4 7\nsip:a"}},
        {"dismiss call without one", "call", R"({"callRef":"7"})", UN_DISMISS_ACTION, std::nullopt, {}},
        {"dismiss missed", "missed", R"({"callRef":"7\nsip:a"})", UN_DISMISS_ACTION, std::nullopt, {}},
        {"dismiss decision", "decision", R"({"callRef":"7\nx","msgLink":"l"})", UN_DISMISS_ACTION, std::nullopt,
         {}},
        {"nothing to say", "", R"({})", UN_DEFAULT_ACTION, std::nullopt, {}},
        {"unreadable user info", "call", "not json", "accept", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // State and core are new for each row, so a call left from one row cannot satisfy the
        // next.
        PhoneIosState state;
        Core core;
        // The centre is null and the directory does not exist: these answers have to work from the
        // request and the core alone.
        LocalNotifications ln(state, nullptr, &core, "/nonexistent");
        std::vector<std::string> log;
        ln.log = [&](const std::string& l) { log.push_back(l); };
        UNNotificationRequest r;
        r.categoryIdentifier = c.category;
        r.userInfo = c.userInfo;
        ln.UserNotificationResponse(r, c.action, c.text);
        // Compares the whole list, so a surplus call or a changed order fails as well as a missing
        // one.
        EXPECT_EQ(core.calls, c.calls) << c.name;
    }
}

// The older entry point appends the answer to the link always, with the
// category ("decision" for a push's notification) as the name.
TEST(LocalNotificationActions, OlderEntryPoint)
{
    PhoneIosState state;
    Core core;
    LocalNotifications ln(state, nullptr, &core, "/nonexistent");
    std::vector<std::string> log;
    ln.log = [&](const std::string& l) { log.push_back(l); };
    // The link has no "?", so the answer becomes ?decision=yes, with the name taken from the
    // category argument. The msgRef reaches no call; it shows only as a second log line.
    ln.handleActionWithIdentifier("yes", R"({"callRef":"m1","msgLink":"https://pbx/x","msgRef":"r"})", "decision",
                                  false);
    ln.handleActionWithIdentifier("callback", R"({"callRef":"sip:a"})", "missed", false);
    EXPECT_EQ(core.calls, (std::vector<std::string>{"38 https://pbx/x?decision=yes", "2 m1", "3 sip:a"}));
    // One line is logged for each reference present: two for the first answer, which has callRef
    // and msgRef, and one for the callback, which has only callRef.
    EXPECT_EQ(log, (std::vector<std::string>{"handleActionWithIdentifier yes call m1",
                                             "handleActionWithIdentifier yes msg r",
                                             "handleActionWithIdentifier callback call sip:a"}));
    // A push's user info that cannot be read sends nothing.
    core.calls.clear();
    log.clear();
    // With the last argument true the user info is treated as a push's. It holds nothing but
    // "aps", so decoding ends at the missing payload, and the log names that reason rather than
    // the password the core lacks.
    ln.handleActionWithIdentifier("accept", R"({"aps":{}})", "", true);
    EXPECT_TRUE(core.calls.empty());
    EXPECT_EQ(log, std::vector<std::string>{"decryptNotificationPayload no payload data"});
}

TEST(LocalNotificationBadge, RecordsNumberAndSummary)
{
    // One badge request. The requests of a case run in order on the same state, so a later one
    // meets the records the earlier ones left.
    struct Op {
        const char* ref;
        int count;
        const char* text;
    };
    // Trace of the folding case: x1, y and x2 hold 1 each, then "x" arrives with 7. It takes the
    // place of x1, the first record beginning with "x", and x2 is dropped; y stays, so the badge
    // is 7 + 1 = 8. A zero count without text removes by the same prefix rule, while a zero count
    // with text keeps its record for the sake of the summary.
    struct Case {
        const char* name;
        std::vector<Op> ops;
        // The references left at the end, in record order; a replaced record keeps its position.
        std::vector<std::string> refs;
        int64_t badge;
        // Not set when no remaining record has a text. Records without text are passed over in the
        // joining, so "A", "" and "B" give "A ,B".
        std::optional<std::string> summary;
    } cases[] = {
        {"counts add up, first text", {{"chat-1", 2, "Anna"}, {"chat-2", 3, ""}}, {"chat-1", "chat-2"}, 5,
         std::string("Anna")},
        {"texts joined", {{"a", 1, "A"}, {"b", 1, ""}, {"c", 1, "B"}}, {"a", "b", "c"}, 3, std::string("A ,B")},
        {"percent doubled", {{"a", 1, "50% 100%"}}, {"a"}, 1, std::string("50%% 100%%")},
        {"same reference kept once, latest", {{"x", 1, "t1"}, {"x", 4, "t2"}}, {"x"}, 4, std::string("t2")},
        {"prefix replaces and folds later matches", {{"x1", 1, ""}, {"y", 1, ""}, {"x2", 1, ""}, {"x", 7, ""}},
         {"x", "y"}, 8, std::nullopt},
        {"zero clears by prefix", {{"x", 1, ""}, {"x1", 2, ""}, {"y", 3, ""}, {"x", 0, ""}}, {"y"}, 3, std::nullopt},
        {"zero with text stays", {{"x", 1, ""}, {"x", 0, "note"}}, {"x"}, 0, std::string("note")},
        // An empty reference begins nothing: a record of its own, never a
        // clearing of all.
        {"empty reference", {{"a", 1, ""}, {"", 2, ""}, {"", 0, ""}}, {"a", ""}, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        PhoneIosState state;
        Core core;
        // A centre without a bus still keeps the badge number, which is what this test reads from
        // it.
        UserNotifications centre(nullptr, nullptr);
        LocalNotifications ln(state, &centre, &core, "/nonexistent");
        ln.log = [](const std::string&) {};
        for (const Op& op : c.ops) ln.formsSetBadgeCount(S(op.ref), op.count, S(op.text));
        std::vector<std::string> refs;
        for (const BadgeCount& b : state.pendingBadgeCounts) refs.push_back(ios_utf8(b.ref));
        EXPECT_EQ(refs, c.refs) << c.name;
        EXPECT_EQ(centre.applicationIconBadgeNumber(), c.badge) << c.name;
        // Computed straight from the records, so the text can be checked without a notification
        // being shown.
        std::optional<std::u16string> summary = notification_badge_summary(state.pendingBadgeCounts);
        // Converted as an optional, which keeps "no summary" distinct from a summary with empty
        // text.
        EXPECT_EQ(summary ? std::optional<std::string>(ios_utf8(*summary)) : std::nullopt, c.summary) << c.name;
    }
}

// Removal by reference is a prefix match on both lists; an empty reference
// matches nothing.
TEST(LocalNotificationRemoval, ByPrefixNeverByEmptyReference)
{
    PhoneIosState state;
    Core core;
    LocalNotifications ln(state, nullptr, &core, "/nonexistent");
    ln.log = [](const std::string&) {};
    // Three of the four begin with "chat" but only one with "chat-", which lets the removals below
    // tell a short prefix from a longer one. Adding without a centre still enters the references
    // in both lists.
    for (const char* id : {"chat", "chat-17", "call-1", "chatter"})
        ln.formsAddLocalNotification(S(id), 2, S("t"), S("b"), std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // Each string begins with the empty one, so a bare prefix comparison would clear both lists
    // here.
    ln.removeLocalNotification(u"");
    EXPECT_EQ(state.pendingLocalNotifications.size(), 4u);
    EXPECT_EQ(state.presentedLocalNotifications.size(), 4u);
    // Takes out "chat-17" alone; "chat" is shorter than the prefix and "chatter" differs at its
    // last character. The remaining references keep their order.
    ln.removeLocalNotification(u"chat-");
    EXPECT_EQ(state.pendingLocalNotifications, (std::vector<std::u16string>{u"chat", u"call-1", u"chatter"}));
    // Now the prefix fits "chat" itself and "chatter", and "call-1" is the only one left.
    ln.removeLocalNotification(u"chat");
    EXPECT_EQ(state.pendingLocalNotifications, std::vector<std::u16string>{u"call-1"});
    EXPECT_EQ(state.presentedLocalNotifications, std::vector<std::u16string>{u"call-1"});
}

// The legacy categories carry the centre's identifiers, titles and
// destructive marks in both contexts, run in the background without
// authentication, and "reply" has no action (no text input there).
TEST(LocalNotificationCategories, LegacyCategoriesFollowTheCentre)
{
    // Writes the actions into one string, so a single comparison covers their order, identifiers,
    // titles and marks. "|authentication" and "|foreground" appear only for an action that departs
    // from the expected behaviour, which is why neither occurs in the text compared below.
    auto describe = [](const std::vector<IosLegacyNotificationAction>& actions) {
        std::string out;
        for (const IosLegacyNotificationAction& a : actions) {
            out += a.identifier + "|" + a.title + (a.destructive ? "|destructive" : "") +
                   (a.authenticationRequired ? "|authentication" : "") + (a.activationBackground ? "" : "|foreground") +
                   " ";
        }
        return out;
    };
    std::string got;
    for (const IosLegacyNotificationCategory& c : LocalNotifications::legacyCategories()) {
        got += c.identifier + ": " + describe(c.defaultActions) + ";";
        // The shorter context must offer the same actions as the full one.
        EXPECT_EQ(describe(c.minimalActions), describe(c.defaultActions)) << c.identifier;
    }
    EXPECT_EQ(got,
              "call: accept|Accept reject|Reject|destructive ;conn: disconnect|Disconnect|destructive ;"
              "missed: callback|Callback ;decision: yes|Yes no|No ;reply: ;");
}

// The query is cut off, the part after the last slash is kept and ".png" is added when it has no
// extension: img/photo gives photo.png. A path that ends in a slash or in ".." gives no name, and
// a bare host is not taken for one. Since the directories are dropped, /a/../../etc/passwd becomes
// just passwd.png.
TEST(LocalNotificationIcon, FileNameIsTheLastPathComponent)
{
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://pbx.example/img/anna.jpg?size=2", "anna.jpg"},
        {"http://pbx.example/img/photo", "photo.png"},
        {"https://pbx.example/a/../../etc/passwd", "passwd.png"},
        {"https://pbx.example/img/..", ""},
        {"https://pbx.example/img/", ""},
        {"https://pbx.example", ""},
        {"https://pbx.example/%2e%2e", "%2e%2e.png"},   // no decoding: a plain name
    };
    for (const Case& c : cases) EXPECT_EQ(LocalNotifications::iconFileName(c.url), c.name) << c.url;
}

// Large icons come only over http or https, at most 1 MiB within a second,
// and land in Downloads under the address's last path component.
TEST(LocalNotificationIcon, DownloadRules)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/ordalis-icons-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    IIoMux* iomux = IIoMux::Create(true, 0);
    PhoneIosState state;
    // The one-second limit of a download needs a loop to run on; the last step of this test is the
    // one that runs it.
    state.iomux = iomux;
    Core core;
    webview::RecordingUrlLoader loader;
    std::vector<std::string> log;
    {
        // No server: every add fails after the icon's step.
        UserNotifications centre(nullptr, nullptr);
        // Lives in an inner block so that it and the centre are gone before the loop is deleted.
        LocalNotifications ln(state, &centre, &core, dir, &loader);
        ln.log = [&](const std::string& l) { log.push_back(l); };
        auto add = [&](const char* id, const char* icon) {
            ln.formsAddLocalNotification(S(id), 2, S("t"), S("b"), std::nullopt, S(icon), std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        };
        // Refused by its scheme before the loader is asked, so no load is recorded.
        add("a", "file:///etc/passwd");
        EXPECT_TRUE(loader.loads.empty());
        // Two lines mean that a failed icon does not stop the notification: the request still goes
        // to the centre, which then fails for want of a service. ASSERT guards the indexing that
        // follows.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], "formsAddLocalNotification failed to download image error=unsupported address");
        EXPECT_EQ(log[1], "formsAddLocalNotification failed to add notification request error=no notification service");

        webview::UrlLoadResult ok;
        ok.response = webview::Response();
        ok.response->statusCode = 200;
        // The name the server suggests must play no part; the file is looked for under the
        // address's own name, anna.png.
        ok.response->suggestedFilename = "../../evil.sh";
        ok.data = "PNGDATA";
        add("b", "https://pbx.example/x/anna.png");
        // The add left its load open; completing it here writes the file before the call returns,
        // without the loop running.
        loader.complete(ok);
        std::ifstream in(std::string(dir) + "/Downloads/anna.png");
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_EQ(got.str(), "PNGDATA");

        webview::UrlLoadResult big = ok;
        // One byte over the limit, 1048577 in all, the smallest size that must be refused.
        big.data.assign(LocalNotifications::kIconMaxBytes + 1, 'x');
        add("c", "https://pbx.example/x/big.png");
        loader.complete(big);
        struct stat st;
        // A refused image must leave no file behind, not even a shortened one.
        EXPECT_NE(stat((std::string(dir) + "/Downloads/big.png").c_str(), &st), 0);
        // The refusal is the last line but one, because the notification's own failure is logged
        // after it.
        EXPECT_EQ(log[log.size() - 2], "formsAddLocalNotification failed to download image error=image over 1048576 bytes");

        // A server that does not answer within the second: cancelled.
        add("d", "https://pbx.example/x/slow.png");
        // Taken after the add, so log[before] is the first line that arrives once the loop runs.
        size_t before = log.size();
        EXPECT_TRUE(RunSteps(iomux, {{nullptr, [&] { return log.size() > before; }}}));
        // Giving up must also cancel the open load, not merely stop waiting for it.
        EXPECT_TRUE(loader.loads.back().cancelled);
        EXPECT_EQ(log[before], "formsAddLocalNotification failed to download image error=timed out");
    }
    delete iomux;
    system((std::string("rm -rf ") + dir).c_str());
}

namespace {

// Sets up the whole chain from LocalNotifications through the centre and the bus to a server in a
// child process. A test gets one Run(), because the loop runs once, and its first step waits until
// the server is ready.
class LocalNotificationsServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip leaves before the loop and the pointers are set. TearDown still runs then, and
        // resetting or deleting null does nothing.
        if (!daemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
        if (!NotificationServer::Available()) GTEST_SKIP() << "python3-dbus or python3-gi is not installed";
        iomux = IIoMux::Create(true, 0);
        state.iomux = iomux;
        bus.reset(DBusBus::Open(iomux, DBusBus::Kind::Session));
        ASSERT_TRUE(bus);
        centre = std::make_unique<UserNotifications>(bus.get(), nullptr);
        ln = std::make_unique<LocalNotifications>(state, centre.get(), &core, "/nonexistent");
        // The two refer to each other: the notifications post through the centre, and the centre
        // asks its delegate how to show them.
        centre->setDelegate(ln.get());
        ln->log = [this](const std::string& l) { log.push_back(l); };
        ln->registerUNUserNotificationSettings();
        // Started last. Its start-up is not awaited here; that is the first step of each test.
        server = std::make_unique<NotificationServer>();
    }
    void TearDown() override
    {
        // Taken down against the direction of use: the notifications use the centre, the centre
        // the bus and the bus the loop, so the loop goes last.
        ln.reset();
        centre.reset();
        bus.reset();
        server.reset();
        delete iomux;
    }
    bool Run(std::vector<LoopStep> steps)
    {
        NotificationServer* s = server.get();
        // Poll runs at each tick before the conditions are looked at, so they see the server's
        // newest events.
        return RunSteps(iomux, std::move(steps), [s] { s->Poll(); });
    }
    // Passes no icon, so nothing is downloaded. The type, button and accept texts go through as
    // given, since the category depends on what the core sends.
    void Add(const char* id, int type, const char* text, const char* button, const char* accept)
    {
        ln->formsAddLocalNotification(S(id), type, S("title"), S(text), std::nullopt, std::nullopt, S("*"),
                                      S(button), S(accept), std::nullopt, std::nullopt);
    }

    // Declared first and so destroyed last, after the members that may be connected to it.
    DBusTestBus daemon;
    IIoMux* iomux = nullptr;
    PhoneIosState state;
    Core core;
    std::unique_ptr<DBusBus> bus;
    std::unique_ptr<UserNotifications> centre;
    std::unique_ptr<LocalNotifications> ln;
    std::unique_ptr<NotificationServer> server;
    std::vector<std::string> log;
};

}  // namespace

// In the foreground the centre asks how a notification shows: the answer
// is logged, sets the categories again (the actions are there although the
// centre had lost them) and shows it with its sound.
TEST_F(LocalNotificationsServerTest, ForegroundNotificationShowsWithItsSound)
{
    centre->foreground = [] { return true; };
    // Empties what SetUp registered, so the actions expected below can come only from categories
    // set again when the notification is presented.
    centre->setNotificationCategories({});
    NotificationServer& s = *server;
    ASSERT_TRUE(Run({
        {nullptr, [&] { return s.Ready(); }},
        {[&] { Add("call-1", 1, "rings", "", "Accept"); }, [&] { return s.Count("notify") == 1; }},
    }));
    EXPECT_EQ(s.Last("notify").actions, "default||accept|Accept|reject|Reject");
    EXPECT_EQ(s.Last("notify").hints, "sound-name=message-new-instant");
    // The whole log is compared, so a failure logged while adding would show up here too.
    EXPECT_EQ(log, std::vector<std::string>{"willPresentNotification"});
}

// The core's notifications with their categories' actions; the removal of
// the last one closes them and shows no summary in the foreground.
TEST_F(LocalNotificationsServerTest, CoreNotificationsCategoriesAndRemoval)
{
    // The action list shows which category was chosen. The missed calls and the held connection
    // have the same type and button; they differ in reference and text, and get "callback" or
    // "disconnect". The last row fits no category and keeps just the default action.
    struct Case {
        const char* id;
        int type;
        const char* text;
        const char* button;
        const char* accept;
        const char* actions;
    } cases[] = {
        {"call-1", 1, "rings", "", "Accept", "default||accept|Accept|reject|Reject"},
        {"dec-1", 3, "decide", "", "Accept", "default||yes|Yes|no|No"},
        {"11\n sip:anna@pbx", 0, "missed", "Call", "", "default||callback|Callback"},
        {"num:201", 0, "missed", "Call", "", "default||callback|Callback"},
        {"conn-1", 0, "held", "Call", "", "default||disconnect|Disconnect"},
        {"chat-1", 4, "hi", "Reply", "", "default||reply|Reply"},
        {"note-1", 2, "", "", "", "default|"},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    NotificationServer& s = *server;
    ASSERT_TRUE(Run({
        {nullptr, [&] { return s.Ready(); }},
        {[&] {
             // The step ends only when the centre lists all of them as delivered, so the removals
             // that follow act on notifications already shown.
             for (const Case& c : cases) Add(c.id, c.type, c.text, c.button, c.accept);
         },
         [&] { return centre->deliveredNotifications().size() == n; }},
        {[&] {
             // No reference here is a prefix of another, so each removal closes exactly one
             // notification.
             for (const Case& c : cases) ln->formsRemoveLocalNotification(S(c.id));
         },
         [&] { return s.Count("close") == n; }},
    }));
    std::vector<NotificationServer::Event> shown = s.All("notify");
    ASSERT_EQ(shown.size(), n);
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(shown[i].actions, cases[i].actions) << cases[i].id;
        // An empty text is shown as a single blank.
        EXPECT_EQ(shown[i].body, *cases[i].text ? cases[i].text : " ") << cases[i].id;
        EXPECT_EQ(shown[i].title, "title");
        EXPECT_EQ(shown[i].hints, "sound-name=message-new-instant");
    }
    EXPECT_TRUE(state.pendingLocalNotifications.empty());
    EXPECT_TRUE(state.presentedLocalNotifications.empty());
    // log[0] is evaluated only when the check fails, and then the log has at least one entry.
    EXPECT_TRUE(log.empty()) << log[0];
}

// In the background without a call the badge requests become one summary
// notification, replaced on every change; during call audio and in the
// foreground only the badge number changes.
TEST_F(LocalNotificationsServerTest, BackgroundSummaryNotification)
{
    NotificationServer& s = *server;
    state.didEnterBackground = true;
    ASSERT_TRUE(Run({
        {nullptr, [&] { return s.Ready(); }},
        {[&] {
             // No badge record exists yet, so entering the background shows nothing by itself; the
             // first notification comes from the request after it.
             ln->didEnterBackground();
             ln->formsSetBadgeCount(S("chat-1"), 2, S("Anna"));
         },
         [&] { return s.Count("notify") == 1; }},
        {[&] { ln->formsSetBadgeCount(S("chat-2"), 3, S("Ben 5%")); },
         [&] { return s.Count("notify") == 2 && s.Count("close") == 1; }},
        {[&] {
             // The badge counts Cleo at once, 2 + 3 + 1 = 6, but no summary is sent during the
             // call. Clearing chat-3 after the call sends the third one, so a summary with Cleo in
             // it would upset both the count and the body checked below.
             state.callPresentation = true;
             ln->formsSetBadgeCount(S("chat-3"), 1, S("Cleo"));
             EXPECT_EQ(centre->applicationIconBadgeNumber(), 6);
             state.callPresentation = false;
             ln->formsSetBadgeCount(S("chat-3"), 0, S(""));
         },
         [&] { return s.Count("notify") == 3 && s.Count("close") == 2; }},
        // In the foreground: the number only; the next notification the
        // server sees is the core's own.
        {[&] {
             state.didEnterBackground = false;
             ln->formsSetBadgeCount(S("chat-1"), 0, S(""));
             Add("call-9", 1, "rings", "", "Accept");
         },
         [&] { return s.Count("notify") == 4; }},
    }));
    std::vector<NotificationServer::Event> shown = s.All("notify");
    EXPECT_EQ(shown[0].body, "Anna");
    EXPECT_EQ(shown[1].body, "Anna ,Ben 5%%");
    // The same text as before, and still sent again: a change of the records replaces the summary
    // even when its wording stays.
    EXPECT_EQ(shown[2].body, "Anna ,Ben 5%%");
    EXPECT_EQ(shown[3].body, "rings");
    // Clearing chat-1 in the foreground leaves only chat-2 with its 3.
    EXPECT_EQ(centre->applicationIconBadgeNumber(), 3);
}
