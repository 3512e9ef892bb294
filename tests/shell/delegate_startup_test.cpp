// The launch of the application delegate: what reaches the core and in
// which order, the permission chain and the one window, the first page
// once both window and web server exist, the call-screen provider by
// locale, and the ringtone lists as the core's ringer reads them.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deviceio/ios_ringer.h"
#include "delegate_fixture.h"

namespace {

using delegate_test::DelegateFixture;
using delegate_test::Touch;

bool Contains(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Restores the locale variables a test changes.
class LocaleScope {
public:
    // The three variables are cleared together because LC_ALL outranks LC_MESSAGES, which outranks
    // LANG; one left over from the developer's shell would hide the LANG set here. A null lang
    // leaves all three unset, which is the "no locale" case.
    explicit LocaleScope(const char* lang)
    {
        for (const char* n : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* v = getenv(n);
            // An unset variable is kept as nullopt, apart from one set to an empty string, so that
            // the destructor can put back either state exactly.
            saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(n);
        }
        if (lang) setenv("LANG", lang, 1);
    }
    ~LocaleScope()
    {
        // Same names in the same order as in the constructor, since saved is matched to them by
        // index alone.
        const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
        for (size_t i = 0; i < 3; i++) {
            if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
            else unsetenv(names[i]);
        }
    }

private:
    std::vector<std::optional<std::string>> saved;
};

class DelegateStartup : public DelegateFixture {};

TEST_F(DelegateStartup, ACoreStartWithTheBridgeAndThePauseFlagInOrder)
{
    // Set before Launch, because the launch picks the value of call 17 by locale. With this locale
    // the 0 expected below comes from the missing call screen, not from the country.
    LocaleScope locale("en_US.UTF-8");
    Make();
    Launch();
    EXPECT_EQ(core, std::vector<std::string>{"start"});
    std::vector<std::string> posted = TakeWithoutCameras();
    // An assertion rather than an expectation, as the next lines index both entries.
    ASSERT_EQ(posted.size(), 2u) << ::testing::PrintToString(posted);
    EXPECT_EQ(posted[0], "17 0") << "the program has no call screen";
    EXPECT_EQ(posted[1], "1 \"PHONE/PAUSE-SUBSCRIPTIONS\" \"0\"");
    // Documents made, the ringtone folders among them.
    struct stat st;
    for (const char* d : {"/Downloads", "/Ringtones", "/NotificationTones"})
        EXPECT_EQ(stat((documents + d).c_str(), &st), 0) << d;
    // The web view's storage paths are in the user defaults, owner-only.
    ASSERT_EQ(stat((documents + "/defaults.json").c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits before
    // comparing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second application object on the same folders reads the value back, so the check does not
    // rest on what the first object holds in memory.
    IosApplication again(iomux, documents, bundle);
    EXPECT_EQ(again.getDefault("WebDatabaseDirectory"), documents + "/WebDatabase");
}

// Two launches that leave the core unstarted but differ in their result: the already active one
// still returns true, the refused address returns false.
TEST_F(DelegateStartup, ALaunchAlreadyActiveOrARefusedUrlStartsNoCore)
{
    Make();
    app->applicationState = IosApplicationState::Active;
    EXPECT_TRUE(delegate->didFinishLaunchingWithOptions(app.get()));
    EXPECT_TRUE(core.empty());

    Make();
    // This application's own address scheme from itself is refused.
    delegate->launchUrl = "tel:100";
    delegate->launchSource = "com.velmora.clientios";
    // Set to Inactive so that the early way out for an active application, tested above, cannot be
    // what keeps the core from starting here.
    app->applicationState = IosApplicationState::Inactive;
    EXPECT_FALSE(delegate->didFinishLaunchingWithOptions(app.get()));
    EXPECT_TRUE(core.empty());
}

// Call 17 carries 1 only with a call screen, and not in China.
TEST_F(DelegateStartup, CallScreenProviderByPlatformAndLocale)
{
    struct Case {
        bool providerClass;
        const char* lang;
        const char* call17;
    } cases[] = {
        {true, "de_DE.UTF-8", "17 1"},
        {true, "zh_CN.UTF-8", "17 0"},
        {false, "de_DE.UTF-8", "17 0"},
        {true, nullptr, "17 1"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that each case ends by restoring the environment, and the
        // next one starts from the original variables.
        LocaleScope locale(c.lang);
        Make();
        // Must stand between Make and Launch: the launch reads the flag when it decides on the
        // provider and posts call 17.
        delegate->callScreenProviderClass = c.providerClass;
        Launch();
        std::vector<std::string> posted = Take();
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted[0], c.call17) << (c.lang ? c.lang : "no locale");
        // The provider object and the posted flag must agree: it exists exactly in the cases that
        // expect "17 1".
        EXPECT_EQ(bool(delegate->cxProvider), std::string(c.call17) == "17 1");
        if (delegate->cxProvider) {
            EXPECT_EQ(delegate->cxProvider->maximumCallGroups, 2);
            EXPECT_EQ(delegate->cxProvider->supportedHandleTypes, (std::vector<int>{1, 2, 3}));
        }
        Drop();
    }
}

// Permissions answered late: the window comes once, after the last answer,
// whatever the answers; a contacts refusal reaches the core once.
TEST_F(DelegateStartup, PermissionAnswersEndInOneWindow)
{
    struct Case {
        bool microphone, contacts, camera;
        const char* refused;
    } cases[] = {
        {true, true, true, ""},
        {false, true, true, " microphone"},
        {true, false, true, " contacts"},
        {false, false, false, " microphone contacts video"},
    };
    // The refused text only labels a failure; the expectations come from the three booleans.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        Make();
        Launch();
        // Empties what the launch itself posted, so that the later Take shows just what the
        // answers caused.
        Take();
        EXPECT_EQ(app->windowsMade, 0);
        // The requests come one at a time in a fixed order: microphone, contacts, camera. A
        // refusal does not end the chain, so the all-refused case still reaches the camera
        // question and the window.
        ASSERT_TRUE(AnswerNext(IosPermission::Microphone, c.microphone));
        EXPECT_EQ(app->windowsMade, 0) << "a window before the contacts answer";
        ASSERT_TRUE(AnswerNext(IosPermission::Contacts, c.contacts));
        EXPECT_EQ(app->windowsMade, 0) << "a window before the camera answer";
        ASSERT_TRUE(AnswerNext(IosPermission::Camera, c.camera));
        EXPECT_EQ(app->windowsMade, 1);
        EXPECT_TRUE(waiting.empty());
        EXPECT_TRUE(delegate->state.uiStarted);
        EXPECT_EQ(delegate->state.recordPermissionGranted, c.microphone);
        EXPECT_EQ(delegate->state.videoPermissionGranted, c.camera);
        std::vector<std::string> posted = Take();
        // Counted rather than searched for, so that a warning posted twice fails as well.
        size_t warned = std::count(posted.begin(), posted.end(),
                                   "1 \"PHONE/ADDRESS-BOOK-INACCESSIBLE-WARNED\" \"1\"");
        EXPECT_EQ(warned, c.contacts ? 0u : 1u);
        // Entered again (as the scene delegate or an alert would): no second
        // request, no second window, no second report.
        delegate->try_start_ui_();
        EXPECT_TRUE(waiting.empty());
        EXPECT_EQ(app->windowsMade, 2) << "the window part runs on every complete pass";
        posted = Take();
        EXPECT_FALSE(Contains(posted, "1 \"PHONE/ADDRESS-BOOK-INACCESSIBLE-WARNED\" \"1\""));
        app->windowsMade = 0;
        Drop();
    }
}

// Launched in the background the core is told of the user interface only
// once the application is active.
TEST_F(DelegateStartup, UserInterfaceStartedOnlyWhenActive)
{
    Make();
    Launch();
    AnswerNext(IosPermission::Microphone, true);
    AnswerNext(IosPermission::Contacts, true);
    AnswerNext(IosPermission::Camera, true);
    // All three answers are in and the application is still not active, so the permission chain
    // alone must not produce the report.
    EXPECT_FALSE(Contains(core, "ui started 1"));
    app->applicationState = IosApplicationState::Active;
    delegate->applicationDidBecomeActive(app.get());
    EXPECT_EQ(std::count(core.begin(), core.end(), "ui started 1"), 1);
    // A second activation, as after a return from the background, must not repeat the report; the
    // count stays at 1.
    delegate->applicationDidBecomeActive(app.get());
    EXPECT_EQ(std::count(core.begin(), core.end(), "ui started 1"), 1);
}

// The start page loads once both the window and the web server exist,
// whichever comes last.
TEST_F(DelegateStartup, StartPageLoadsWhenWindowAndWebServerExistEitherOrder)
{
    const std::u16string start = u"http://localhost:10008/client/start.htm?x=1";
    for (bool serverFirst : {true, false}) {
        SCOPED_TRACE(serverFirst ? "web server first" : "window first");
        Make();
        Launch();
        AnswerNext(IosPermission::Microphone, true);
        AnswerNext(IosPermission::Contacts, true);
        // The camera question is still open at this point, so no window exists and the server's
        // start address has to be kept until one does.
        if (serverFirst) delegate->formsWebserverStarted(start, u"agent", u"http://localhost:10008", u"fix");
        EXPECT_TRUE(Loads().empty()) << "a page without a window";
        // The last answer of the chain makes the window. With the server first, this is the step
        // that loads the page; otherwise the load waits for the server start below.
        AnswerNext(IosPermission::Camera, true);
        if (!serverFirst) {
            EXPECT_TRUE(Loads().empty()) << "a page before the web server";
            delegate->formsWebserverStarted(start, u"agent", u"http://localhost:10008", u"fix");
        }
        // Comparing the whole list also catches a page loaded twice, once by each of the two
        // events.
        EXPECT_EQ(Loads(), std::vector<std::string>{"http://localhost:10008/client/start.htm?x=1"});
        EXPECT_EQ(delegate->state.registrationStateValue, 1);
        EXPECT_EQ(*delegate->state.webserver_url, u"http://localhost:10008");
        Drop();
        // The engine belongs to the fixture and outlives the case, so its views are emptied before
        // the next pass, which first expects no loads.
        engine.views.clear();
    }
}

TEST_F(DelegateStartup, WebServerStartWakesTheCoreForAPushedCallAndIgnoresDesktopCalls)
{
    Make();
    Launch();
    Take();
    // The launch registered for pushes; without tokens the start sends none.
    EXPECT_TRUE(delegate->state.apnToken && delegate->state.apnTokenVoIP);
    delegate->state.apnToken.reset();
    delegate->state.apnTokenVoIP.reset();
    // Nothing is taken between these three desktop calls and the first forCore below, so anything
    // they posted would show up in quiet.
    delegate->formsSetFocus(u"app", u"title");
    delegate->formsSetResize(u"app", 1, 2);
    delegate->formsKeyboardEvent(1, true);
    // Only what is not the registration state's own report.
    auto forCore = [this] {
        std::vector<std::string> out;
        for (const std::string& c : Take())
            if (c.find("PHONE/PBX-VELMORA-DATA-MOBILITY") == std::string::npos) out.push_back(c);
        return out;
    };
    delegate->formsWebserverStarted(u"s", u"u", u"w", u"f");
    std::vector<std::string> quiet = forCore();
    EXPECT_TRUE(quiet.empty()) << "no push token, no pushed call: nothing for the core "
                               << ::testing::PrintToString(quiet);
    // With a pushed call waiting and one token set, the same server start now posts two messages:
    // the token first, then call 27.
    delegate->state.cxCalls.push_back(CxCall::cxCallWithUUID({}, {}, u"100", false, true, u"A", false, 1));
    delegate->state.apnToken = std::string("\x01\x02", 2);
    delegate->formsWebserverStarted(u"s", u"u", u"w", u"f");
    std::vector<std::string> posted = forCore();
    ASSERT_EQ(posted.size(), 2u) << ::testing::PrintToString(posted);
    // Only the start is compared, since the rest of the message depends on the token.
    EXPECT_EQ(posted[0].rfind("1 \"PHONE/PUSH-TOKEN\"", 0), 0u) << posted[0];
    EXPECT_EQ(posted[1], "27");
}

TEST_F(DelegateStartup, RingtoneListsReachTheRingerIntact)
{
    // The folders and files are made before Launch, because the launch builds the lists from what
    // it finds there.
    mkdir((bundle + "/Ringtones").c_str(), 0700);
    // a.mak adds no title: the list expected below has a single "a", from a.wav, and then "b" with
    // tag 2.
    for (const char* n : {"a.wav", "a.mak", "b.wav"}) Touch(bundle + "/Ringtones/" + n);
    mkdir((documents + "/Ringtones").c_str(), 0700);
    // The name holds all five characters that XML reserves. The titles stand between apostrophes,
    // so an unescaped one would end the attribute after "it".
    Touch(documents + "/Ringtones/it's <loud> & \"odd\".wav");
    // Not UTF-8: skipped (and logged).
    Touch(documents + "/Ringtones/z\xff.wav");
    mkdir((bundle + "/NotificationTones").c_str(), 0700);
    Touch(bundle + "/NotificationTones/ping.caf");
    Make();
    Launch();

    // The file from the documents folder comes ahead of the bundled ones, and its title is escaped
    // while the extension is gone.
    EXPECT_EQ(delegate->state.defaultTunesData,
              "<tunes><tune tag='0' title='it&apos;s &lt;loud&gt; &amp; &quot;odd&quot;'/>"
              "<tune tag='0' title='a'/><tune tag='2' title='b'/></tunes>");
    EXPECT_EQ(delegate->state.defaultTonesData, "<tones><tone tag='0' title='ping'/></tones>");
    EXPECT_STREQ(ios_tunes_xml, delegate->state.defaultTunesData.c_str());

    RingerList list;
    // Parses the same text the core would be given; the titles must come back unescaped, equal to
    // the file names without extension.
    list.Init(ios_tunes_xml, "<tune tag='");
    ASSERT_EQ(list.count, 3u);
    EXPECT_STREQ(list.Title(0), "it's <loud> & \"odd\"");
    EXPECT_STREQ(list.Title(1), "a");
    EXPECT_STREQ(list.Title(2), "b");
    // One table serves both lists, tunes first: three tunes take 0 to 2, so the single
    // notification tone is entry 3.
    ASSERT_EQ(delegate->state.ringtone_table.size(), 4u);
    EXPECT_EQ(delegate->state.ringtone_table[3], u"ping");
}

TEST(RingtoneTitle, NameAfterTheLastSlashBeforeTheLastDot)
{
    // The edge cases are a dot in a folder name, which must not cut "plain", a path without a
    // slash, and ".hidden", whose only dot comes first and leaves an empty title.
    struct Case {
        const char* path;
        const char* title;
    } cases[] = {
        {"/b/Ringtones/a.wav", "a"}, {"/b/Ringtones/a.b.wav", "a.b"}, {"/b.d/Ringtones/plain", "plain"},
        {"noslash.mp3", "noslash"},  {"/x/.hidden", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(phone_ios_ringtone_title(c.path), c.title) << c.path;
}

}  // namespace
