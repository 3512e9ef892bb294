// The client's plain entry points and its own options: dial cases, the
// launcher fan-out, the options table and the media record it fills, the
// call-screen flags word.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appservice/launcherapihandler.h"
#include "client/app_client_main.h"
#include "client/browser.h"
#include "client/linux_app_client.h"
#include "client/phone_entry_points.h"
#include "deviceio/client_media_config.h"

namespace {

// A launcher API that writes down what reaches it.
class Launcher : public ILauncherApi {
public:
    std::vector<std::string> calls;
    static std::string S(const char* s) { return s ? std::string("\"") + s + "\"" : "null"; }
    void AddUser(ULauncherApi*) override {}
    void RemoveUser(ULauncherApi*) override {}
    void StartCall(const char* sip, const char* num, const char* dn, int video) override
    {
        calls.push_back("StartCall " + S(sip) + " " + S(num) + " " + S(dn) + " " + std::to_string(video));
    }
    void PrepareCall(const char* text) override { calls.push_back("PrepareCall " + S(text)); }
    void StartChat(const char* sip) override { calls.push_back("StartChat " + S(sip)); }
    void AddEvent(unsigned, int, uint64, const char*, const char*, const char*) override {}
    void SetPushToken(const char* t) override { calls.push_back("SetPushToken " + S(t)); }
    void SetClose(bool) override {}
    void SetDocking(bool, bool) override {}
    void SetDetach(int) override {}
    void SetGsmState(bool p, int s) override { calls.push_back("SetGsmState " + std::to_string(p) + " " + std::to_string(s)); }
    void SetConfigApp(const char*) override {}
    void SetStatusHeader(const char*) override {}
    void SetRingerService(const char*) override {}
    void SetAudioService(const char*) override {}
    void SetVideoService(const char*) override {}
    void SetAppSharingService(const char*) override {}
    void SetRemoteControlService(const char*) override {}
    void SetSignalingService(const char*) override {}
    void SetServicePwd(const char*) override {}
    void SetAutoOffline(bool p, bool o) override { calls.push_back("SetAutoOffline " + std::to_string(p) + " " + std::to_string(o)); }
    void CallControl(int k, const char* t) override { calls.push_back("CallControl " + std::to_string(k) + " " + S(t)); }
    void SetAutostart(bool, bool) override {}
    void SetExpectTouches(bool, bool) override {}
    void SetShownLocked(bool, bool) override {}
    void SetProximity(bool, bool) override {}
    void SetNoPushAutostart(bool) override {}
    void SetRunningClientServer(int) override {}
    void SetBusylightHttpPort(int) override {}
    void SetLock(bool) override {}
    void SetLockPin(int) override {}
    void SetLockClock(const char*) override {}
    void SetLockTime(int) override {}
    void SetLockEmergency(const char*) override {}
    void LocalNotificationClicked(const char* ref, int action, const char* text) override
    {
        calls.push_back("LocalNotificationClicked " + S(ref) + " " + std::to_string(action) + " " + S(text));
    }
    void Wake() override { calls.push_back("Wake"); }
    void ShowHome() override {}
    void Lock() override {}
    void ShowApp(const char* app) override { calls.push_back("ShowApp " + S(app)); }
    void CheckPinResult(const char*, const char*, const char*, bool) override {}
};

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
    Launcher first, second;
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
