// The signaling app on the real signaling instance, whose PBX link the test
// drives by hand: a call the PBX offers becomes a notification, unanswered a
// missed call whose "Call back" sends a setup to the PBX; the phone web app's
// session withdraws the hang-up notification; a call the platform starts
// before the registration is up is dialled once it is; the registration
// persists the settings only for the default softphone.
#include "tests/signaling/call_fixture.h"
#include "tests/signaling/signaling_app_stand_ins.h"

using namespace sigtest;

namespace {

const char* const KEYS[] = { "SignalingServiceUrl", "SignalingServiceSec", "SignalingServicePhys",
                             "SignalingServiceApp", "SignalingServiceUsr", "SignalingServicePwd",
                             "SignalingServiceDomain", "SignalingServiceAppDomain", "SignalingServiceTimeout",
                             "SignalingServiceHw", "SignalingServiceHwTimeout", "cxSupported" };

std::string Stored(const char* key)
{
    char* v = local_storage_get(key);
    std::string s = v ? v : "(none)";
    free(v);
    return s;
}

}  // namespace

class SignalingAppPbx : public CallFixture {
protected:
    void SetUp() override
    {
        for (const char* k : KEYS) local_storage_set(k, nullptr);
        CallFixture::SetUp();
        app = new SignalingApp(iomux, &launcherUser, nullptr, nullptr, nullptr, nullptr, nullptr, &notifications, "",
                               "relay pw", "/data/notifications/", nullptr, &callKit, &appUser);
        app->SetTimerSource(&clock);
        signaling->SetSignalingUser(app);
        app->SetSignaling(signaling);
    }
    // The instance stops first (telling the app), then the loop's shutdown
    // closes the app's relay client; the rest as the fixture's own.
    void TearDown() override
    {
        signaling->Stop();
        media.Pump();
        while (!clients.live.empty()) clients.live.front()->Fail();
        iomux->OnShutdown();
        iomux->Run();
        delete app;
        delete service;
        delete audio;
        delete ringer;
        delete video;
        delete iomux;
        for (const char* k : KEYS) local_storage_set(k, nullptr);
    }
    void Relay(const std::string& json)
    {
        std::vector<char> b(json.begin(), json.end());
        b.push_back(0);
        app->Dispatch(b.data(), json.size());
    }

    apptest::Journal log;
    apptest::RecordingCallKit callKit{ &log };
    apptest::RecordingNotifications notifications{ &log };
    apptest::RecordingAppUser appUser{ &log };
    apptest::RecordingLauncherUser launcherUser{ &log };
    SignalingApp* app = nullptr;
};

TEST_F(SignalingAppPbx, AnOfferedCallLeftUnansweredIsCalledBackFromItsNotification)
{
    Register();
    EXPECT_TRUE(log.Has("User.RegistrationState 1")) << log.All();
    Offer(10);
    std::string conf = ConfText(10);
    // The text is the PBX app's name and a blank.
    EXPECT_TRUE(log.Has("Add " + conf + " 1 [Call from 201] [alice ] - - - Show Connect Reject - -")) << log.All();
    Signal(10, R"({"type":"rel","cau":{"num":16}})");
    Advance(5000);
    EXPECT_TRUE(log.Has("Remove " + conf)) << log.All();
    EXPECT_TRUE(log.Has("Add sip:bob@example.com 3 [Missed call from 201] [alice ] - - - Call back - - - -")) << log.All();
    EXPECT_FALSE(app->HasCalls());

    size_t before = clients.sent.size();
    app->LocalNotificationClicked("sip:bob@example.com", 1, nullptr);
    media.Pump();
    bool setup = false;
    for (Sent* s : SentFrom(before))
        if (s->Mt() == "Signaling" && s->Type() == "setup" && s->Has("\"sip\":\"bob\"")) setup = true;
    EXPECT_TRUE(setup) << "no setup to bob";
}

// One call is dialled at a time: a missed call's call back, tapped while
// the person's own dial is still being set up (at the PBX, or ringing at
// the callee), places no second call beside it, and the first goes on.
TEST_F(SignalingAppPbx, ACallBackWhileADialIsBeingSetUpPlacesNothing)
{
    Register();
    for (bool ringing : { false, true }) {
        SCOPED_TRACE(ringing ? "ringing at the callee" : "at the PBX");
        size_t before = clients.sent.size();
        signaling->PhoneDialNumber("202", nullptr, nullptr, 0, true, false);
        media.Pump();
        Sent* setup = LastSig("setup");
        ASSERT_NE(setup, nullptr);
        const int first = setup->Call();
        if (ringing) Signal(first, R"({"type":"alert"})");
        media.Pump();
        before = clients.sent.size();
        for (const char* ref : { "num:0712", "sip:bob@example.com" }) {
            app->LocalNotificationClicked(ref, 1, nullptr);
            media.Pump();
        }
        // The headset's redial key would dial the same number once more.
        signaling->HookKeyReceived(nullptr, nullptr, EHS_REDIAL);
        media.Pump();
        for (Sent* s : SentFrom(before)) EXPECT_NE(s->Type(), "setup") << s->text;
        ASSERT_NE(CallOf(first), nullptr);
        EXPECT_EQ(CallOf(first)->state & 0xf, ringing ? CS_ALERT : CS_SETUP);
        signaling->PhoneEndCallAction(CallOf(first)->confIdText, 0);
        Signal(first, R"({"type":"rel","cau":{"num":16}})");
        Advance(12000);
        ASSERT_EQ(CallOf(first), nullptr);
    }
    // Nothing being set up: the redial key dials the last number again.
    size_t before = clients.sent.size();
    signaling->HookKeyReceived(nullptr, nullptr, EHS_REDIAL);
    media.Pump();
    bool redialled = false;
    for (Sent* s : SentFrom(before))
        if (s->Type() == "setup" && s->Has("\"num\":\"202\"")) redialled = true;
    EXPECT_TRUE(redialled) << "the redial key placed no call to 202";
}

TEST_F(SignalingAppPbx, OpeningThePhoneWebAppWithdrawsTheHangUpNotification)
{
    Register();
    Offer(10);
    std::string conf = ConfText(10);
    signaling->PhoneAnswerCallAction(conf.c_str());
    media.Pump();
    EXPECT_TRUE(log.Has("Add drop:" + conf + " 3 [Call from 201] [alice ] - - - hang up - - - -")) << log.All();
    log.Clear();
    app->UserSession(true);
    EXPECT_EQ(log.lines, (std::vector<std::string>{ "Remove drop:" + conf, "Remove hold:" + conf }));
}

TEST_F(SignalingAppPbx, APlatformCallWaitsForTheRegistration)
{
    local_storage_set("SignalingServiceUrl", "ws://127.0.0.1:1/pbx");
    signaling->SetClient("ws://127.0.0.1:1/pbx", nullptr, nullptr, "alice", "phoneapp", "secret", "example.com",
                         nullptr, 0, false);
    Link()->Up();
    EXPECT_TRUE(app->StartCall(nullptr, "201", nullptr, 0, false));
    Advance(450);
    signaling->SetRegistration("hw1", nullptr, 0);
    Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0",)"
            R"("maxIntern":4})");
    EXPECT_TRUE(app->Registered());
    size_t before = clients.sent.size();
    Advance(149);
    for (Sent* s : SentFrom(before)) EXPECT_NE(s->Type(), "setup");
    Advance(1);
    media.Pump();
    Sent* setup = LastSig("setup");
    ASSERT_NE(setup, nullptr) << "not dialled at 600 ms";
    EXPECT_TRUE(setup->Has("\"num\":\"201\"")) << setup->text;
}

// The registration reports the hw it registered with: stored only when that
// is the default softphone.
TEST_F(SignalingAppPbx, TheRegistrationStoresTheSettingsOnlyForTheDefaultSoftphone)
{
    Relay(R"({"mt":"ApiUpdate","apis":{"com.velmora.phone":{)"
          R"("hw1":{"title":"Softphone","info":{"type":"softphone"}},"hw2":{"title":"Other","info":{"type":"softphone"}}}}})");
    Relay(R"({"mt":"ApiUpdate","defaultApiProviders":{"com.velmora.phone":"hw2"}})");
    Register();
    EXPECT_TRUE(log.Count("User.RegistrationState 1")) << log.All();
    EXPECT_EQ(Stored("SignalingServiceHw"), "(none)");
    EXPECT_EQ(Stored("SignalingServiceHwTimeout"), "(none)");
}

TEST_F(SignalingAppPbx, TheDefaultSoftphonesRegistrationIsStored)
{
    Relay(R"({"mt":"ApiUpdate","apis":{"com.velmora.phone":{)"
          R"("dev:hw1":{"title":"Softphone","info":{"type":"softphone"}},"hw2":{"title":"Other","info":{"type":"softphone"}}}}})");
    Relay(R"({"mt":"ApiUpdate","defaultApiProviders":{"com.velmora.phone":"dev:hw1"}})");
    Register("phys-1");
    EXPECT_EQ(Stored("SignalingServiceHw"), "hw1") << log.All();
    EXPECT_NE(Stored("SignalingServicePhys").find("phys-1"), std::string::npos) << Stored("SignalingServicePhys");
}
