// The client's plain entry points and its own options: dial cases, the
// launcher fan-out, the options table and the media record it fills, the
// call-screen flags word.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appservice/launcherapihandler.h"
#include "client/app_client_main.h"
#include "client/browser.h"
#include "client/linux_app_client.h"
#include "client/phone_entry_points.h"
#include "deviceio/client_media_config.h"
#include "network/local_storage.h"
#include "signaling/signaling_app.h"
#include "tests/client/recording_launcher.h"
#include "tests/signaling/signaling_app_stand_ins.h"

namespace {

class EntryPoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ordalis-entry-XXXXXX";
        dir = mkdtemp(tmpl);
        iomux = IIoMux::Create(true, 0);
        platform = new LinuxAppClient(iomux, dir);
        browser = new Browser(iomux, platform, nullptr, dir);
        browser->AddLauncherApi(&first);
        browser->AddLauncherApi(&second);
        browser->AddNotificationUser(browser);
        phone_set_browser(browser);
    }
    void TearDown() override
    {
        phone_set_browser(nullptr);
        delete browser;
        delete platform;
        delete iomux;
        system(("rm -rf " + dir).c_str());
    }
    std::string dir;
    IIoMux* iomux;
    LinuxAppClient* platform;
    Browser* browser;
    RecordingLauncher first, second;
};

TEST(PhoneCleanNumber, DropsWhatPeopleWriteAroundTheDigits)
{
    struct {
        const char* in;
        std::string out;
    } cases[] = {
        { "+49 (7031) 730-09.1/2:3;4", "+497031730091234" },
        { "   ", "" },
        { "*31#\r\n", "*31#" },
        { "12\xc3\xa4" "34", "1234" },
        { nullptr, "" },
    };
    for (auto& c : cases) EXPECT_EQ(phone_clean_number(c.in), c.out) << (c.in ? c.in : "null");
    EXPECT_EQ(phone_clean_number(std::string(2000, '5').c_str()), std::string(1023, '5'));
}

TEST_F(EntryPoints, DialCasesReachEveryLauncherApi)
{
    struct {
        const char* number;
        const char* name;
        int video;
        const char* expected;
    } cases[] = {
        { "+49 (7031) 730-09", "Ann", 1, "StartCall null \"+49 (7031) 730-09\" \"Ann\" 1" },
        { "   ", "Bob", 0, "StartCall null \"   \" \"Bob\" 0" },
        { "", "", 0, "PrepareCall \"\"" },
        { nullptr, nullptr, 0, "PrepareCall \"\"" },
    };
    for (auto& c : cases) {
        first.calls.clear();
        second.calls.clear();
        phone_dial_number(c.number, c.name, c.video);
        ASSERT_EQ(first.calls.size(), 1u);
        EXPECT_EQ(first.calls[0], c.expected);
        EXPECT_EQ(second.calls, first.calls);
    }
    first.calls.clear();
    phone_dial_sip("alice@example.com", "Alice", 2);
    EXPECT_EQ(first.calls[0], "StartCall \"alice@example.com\" null \"Alice\" 2");

    // A launcher API that closed is reached no more.
    browser->LauncherApiClosed(&first);
    first.calls.clear();
    second.calls.clear();
    phone_wake_phone();
    EXPECT_TRUE(first.calls.empty());
    EXPECT_EQ(second.calls, std::vector<std::string>{ "Wake" });
}

TEST_F(EntryPoints, NotificationsHotkeysAndChecks)
{
    phone_local_notification_reply("n1", "on my way");
    // The client state object's own entry forwards the click without the text.
    EXPECT_EQ(first.calls, std::vector<std::string>{ "LocalNotificationClicked \"n1\" 3 null" });
    first.calls.clear();
    phone_hotkey(1, "F9");
    EXPECT_EQ(first.calls, std::vector<std::string>{ "CallControl 1 \"F9\"" });
    first.calls.clear();
    phone_hotkey(3, nullptr);
    EXPECT_EQ(first.calls, std::vector<std::string>{ "ShowApp null" });

    // Three registration checks without a client websocket: three answers.
    for (int i = 0; i < 3; i++) phone_ras_registration_check();
    unsigned confirms = 0;
    for (auto& c : platform->calls) confirms += c == "RasRegistrationCheckConfirm";
    EXPECT_EQ(confirms, 0u) << "no composition root runs: the check reaches nobody";
    for (int i = 0; i < 3; i++) browser->RegistrationCheck();
    for (auto& c : platform->calls) confirms += c == "RasRegistrationCheckConfirm";
    EXPECT_EQ(confirms, 3u);
}

// The PBX's app behind the app proxy is known by its page's address, which
// a browser reports without the scheme's own port (":80", ":443") while the
// proxy's address may name it: either way the app's websocket through the
// proxy is the one a registration check waits for, and a page at another
// port is not the proxy's.
TEST_F(EntryPoints, TheAppBehindTheProxyIsKnownWithOrWithoutTheDefaultPort)
{
    struct Row {
        const char* proxy;
        const char* page;
        const char* websocket;   // the app's websocket, or null: not the proxy's page
    } rows[] = {
        { "http://run1.localhost:80/appproxy/ext/", "http://run1.localhost/appproxy/ext/pbx.example/PBX0/APPS/app.htm",
          "ws://pbx.example/PBX0/APPS/websocket" },
        { "http://run1.localhost:80/appproxy/ext/", "http://run1.localhost:80/appproxy/ext/pbx.example/P/app.htm",
          "ws://pbx.example/P/websocket" },
        { "http://run1.localhost/appproxy/ext/", "http://run1.localhost:80/appproxy/ext/pbx.example/P/app.htm",
          "ws://pbx.example/P/websocket" },
        { "https://localhost:443/appproxy/ext/", "https://localhost/appproxy/ext/pbx.example/P/app.htm",
          "wss://pbx.example/P/websocket" },
        { "http://run1.localhost:8080/appproxy/ext/", "http://run1.localhost:8080/appproxy/ext/pbx.example/P/app.htm",
          "ws://pbx.example/P/websocket" },
        { "http://[::1]:80/appproxy/ext/", "http://[::1]/appproxy/ext/pbx.example/P/app.htm",
          "ws://pbx.example/P/websocket" },
        // Another port, or the other scheme's default port.
        { "http://run1.localhost:8080/appproxy/ext/", "http://run1.localhost/appproxy/ext/pbx.example/P/app.htm",
          nullptr },
        { "http://run1.localhost:80/appproxy/ext/", "http://run1.localhost:8080/appproxy/ext/pbx.example/P/app.htm",
          nullptr },
        { "https://localhost:80/appproxy/ext/", "https://localhost/appproxy/ext/pbx.example/P/app.htm", nullptr },
    };
    auto confirms = [&] {
        unsigned n = 0;
        for (auto& c : platform->calls) n += c == "RasRegistrationCheckConfirm";
        return n;
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.proxy) + " " + r.page);
        // A browser of its own each: a connected app leaves a grace time
        // in which checks are answered at once.
        std::string own = dir + "/" + std::to_string(n++);
        ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
        std::unique_ptr<Browser> b(new Browser(iomux, platform, nullptr, own));
        b->SetAppProxy(nullptr, r.proxy);
        b->LauncherApiSetClientUrl(r.page);
        unsigned before = confirms();
        b->RegistrationCheck();
        if (!r.websocket) {
            EXPECT_EQ(confirms(), before + 1) << "no app websocket to wait for";
            continue;
        }
        EXPECT_EQ(confirms(), before) << "the check waits for the app's websocket";
        b->AppProxyWebsocketState("ws://elsewhere.example/P/websocket", true);
        EXPECT_EQ(confirms(), before);
        b->AppProxyWebsocketState(r.websocket, true);
        EXPECT_EQ(confirms(), before + 1);
    }
}

// The platform keeps what it was called for as far back as a look at
// recent calls needs, however long the program runs: a registration that
// comes and goes for weeks leaves no trail in memory.
TEST_F(EntryPoints, ThePlatformsRecordOfCallsStaysBounded)
{
    const size_t changes = 20 * LinuxAppClient::KEPT_CALLS + 7;
    for (size_t i = 0; i < changes; i++) browser->RegistrationState(i % 2 == 0);
    EXPECT_LE(platform->calls.size(), 2 * LinuxAppClient::KEPT_CALLS);
    ASSERT_GE(platform->calls.size(), LinuxAppClient::KEPT_CALLS);
    // The newest calls are all there, in order.
    for (size_t back = 0; back < LinuxAppClient::KEPT_CALLS; back++) {
        size_t i = changes - 1 - back;
        EXPECT_EQ(platform->calls[platform->calls.size() - 1 - back],
                  std::string("ActiveUserRegState ") + (i % 2 == 0 ? "1" : "0"))
            << back;
    }
}

TEST(AppClientOptions, TableFillsTheMediaRecord)
{
    struct {
        std::vector<const char*> args;
        std::function<void(const AppClientOptions&, const ClientMediaConfig&, const std::vector<std::string>&)> check;
    } cases[] = {
        { {}, [](const AppClientOptions& o, const ClientMediaConfig& m, const std::vector<std::string>& rest) {
              EXPECT_TRUE(o.plainHttp);
              EXPECT_EQ(o.httpHostname, "localhost");
              EXPECT_EQ(m.appSharingBitrate, 500u);
              EXPECT_EQ(m.appSharingCurrentBitrate, 500u);
              EXPECT_EQ(m.execInterval, 160u);
              EXPECT_EQ(m.appSharingJpegQuality, 65);
              EXPECT_EQ(rest, std::vector<std::string>{ "client" });
          } },
        { { "--appsharing-bitrate=800", "--turn-only", "--ice-no-host", "--hd-video", "--exec-interval=320" },
          [](const AppClientOptions&, const ClientMediaConfig& m, const std::vector<std::string>&) {
              EXPECT_EQ(m.appSharingBitrate, 800u);
              EXPECT_EQ(m.appSharingCurrentBitrate, 800u);
              EXPECT_TRUE(m.turnOnly && m.iceNoHost && m.hdVideo);
              EXPECT_EQ(m.execInterval, 320u);
          } },
        { { "--no-plain-http", "--http=10020", "--server=pbx.example.com", "--no-appproxy", "--log-flags=0x1" },
          [](const AppClientOptions& o, const ClientMediaConfig&, const std::vector<std::string>& rest) {
              EXPECT_FALSE(o.plainHttp);
              EXPECT_TRUE(o.noAppproxy);
              EXPECT_EQ(o.server, "pbx.example.com");
              EXPECT_EQ(rest, (std::vector<std::string>{ "client", "--http=10020", "--log-flags=0x1" }));
          } },
    };
    for (auto& c : cases) {
        std::vector<char*> argv = { const_cast<char*>("client") };
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        AppClientOptions opts;
        std::vector<std::string> rest;
        AppClientParseOptions((int)argv.size(), argv.data(), &opts, &rest);
        ClientMediaConfig media;
        AppClientFillMediaConfig(opts, "PEM", &media);
        EXPECT_EQ(media.certificate, "PEM");
        c.check(opts, media, rest);
    }
}

TEST(ClientMediaConfig, RecordingAddressIsReplacedOnlyWhenForced)
{
    ClientMediaConfig m;
    m.SetRecordingUrl("https://a/", false);
    m.SetRecordingUrl("https://b/", false);
    EXPECT_EQ(m.recordingUrl, "https://a/");
    m.SetRecordingUrl("https://c/", true);
    EXPECT_EQ(m.recordingUrl, "https://c/");
}

}  // namespace

// The call screen's actions and the platform's calls reach a signaling app
// (on a recording signaling instance) through the entry points; what it
// declines goes to the launcher APIs.
TEST_F(EntryPoints, CallScreenAndDialsReachTheSignalingApp)
{
    debug->SetLogging(false);
    apptest::Journal log;
    AppServiceParams params;
    params.serviceID = "signaling";
    apptest::EmptyService service(iomux, &params);
    apptest::RecordingSignaling sig(&service, &log);
    SignalingApp* app = new SignalingApp(iomux, browser, nullptr, nullptr, nullptr, nullptr, nullptr, browser, "", "pw",
                                         (dir + "/notifications/").c_str(), nullptr, browser, browser);
    app->SetSignaling(&sig);
    // The shell's word on its call screen arrives before the signaling app
    // exists: it is kept and given to it when it comes.
    local_storage_set("cxSupported", nullptr);
    phone_cx_supported(true);
    browser->SetSignalingApp(app, app, app);
    char* early = local_storage_get("cxSupported");
    EXPECT_STREQ(early, "1");
    free(early);
    EXPECT_TRUE(log.Has("SetNoVpnAddresses 0")) << log.All();
    EXPECT_TRUE(log.Has("SetRecordingParameters - 100000")) << log.All();

    phone_cx_supported(true);
    char* stored = local_storage_get("cxSupported");
    EXPECT_STREQ(stored, "1");
    free(stored);
    log.Clear();
    phone_cx_start_call_action("u", "201", "Bob", true);
    phone_cx_answer_call_action("u");
    phone_cx_end_call_action("u", 2);
    phone_cx_set_held_call_action("u", true);
    phone_cx_set_muted_call_action("u", true);
    phone_cx_set_group_call_action("u", "v");
    phone_cx_play_dtmf_call_action("u", "5");
    phone_cx_call_error("u", 9);
    phone_cx_show_incoming_call_ui("u");
    phone_cx_audio_route_changed("u", "Earpiece");
    phone_cx_check_incoming_call("u");
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "PhoneStartCallAction u 201 Bob 1 1", "PhoneAnswerCallAction u", "PhoneEndCallAction u 2",
                             "PhoneHoldCallAction u", "PhoneSetMutedCallAction u 1", "PhonePlayDtmfCallAction u 5",
                             "PhoneEndCallAction u 9", "PhoneAudioRouteChanged u Earpiece",
                             "PhoneCheckIncomingCall u" }));

    // No softphone configured: the launcher APIs get the number as written.
    log.Clear();
    first.calls.clear();
    phone_dial_number("+49 (7031) 730-09", "Ann", 1);
    EXPECT_EQ(first.calls, std::vector<std::string>{ "StartCall null \"+49 (7031) 730-09\" \"Ann\" 1" });
    // Configured and registered: the signaling app dials the digits alone.
    local_storage_set("SignalingServiceUrl", "ws://pbx");
    app->RegistrationState(true);
    EXPECT_TRUE(platform->Called("ActiveUserRegState 1"));
    first.calls.clear();
    phone_dial_number("+49 (7031) 730-09", "Ann", 1);
    phone_dial_sip("bob@example.com", nullptr, 0);
    EXPECT_TRUE(first.calls.empty());
    EXPECT_EQ(log.With("PhoneDialNumber"), (std::vector<std::string>{ "PhoneDialNumber +49703173009 - Ann 1 1 1",
                                                                      "PhoneDialNumber - bob@example.com - 0 1 1" }));
    // An incoming call without call screen: a notification through the
    // platform, and the lock screen shows it.
    app->CxSupported(false);
    SignalingCallFlags flags{};
    app->ReportNewIncomingCall("c1", "201", 0, nullptr, "Alice", nullptr, nullptr, nullptr, flags);
    EXPECT_TRUE(platform->Called("ShowIfLocked  1"));
    EXPECT_TRUE(platform->Called("AddLocalNotification c1 1 Call from Alice"));
    // The platform's tap reaches the signaling app through the notification users.
    log.Clear();
    phone_local_notification_reject("c1");
    EXPECT_TRUE(log.Has("PhoneEndCallAction c1 0")) << log.All();

    // Without a signaling app the call screen's actions are dropped.
    browser->SetSignalingApp(nullptr, nullptr, nullptr);
    log.Clear();
    phone_cx_answer_call_action("u");
    EXPECT_TRUE(log.lines.empty());
    local_storage_set("SignalingServiceUrl", nullptr);
    local_storage_set("cxSupported", nullptr);

    iomux->OnShutdown();
    iomux->Run();
    sig.SetSignalingUser(nullptr);
    delete app;
}
