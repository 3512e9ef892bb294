// Local sessions over a websocket the test drives by hand: the login
// without an instance password, unknown messages, SetClient with missing
// login data, and the session bookkeeping the user hears of.
#include <gtest/gtest.h>

#include "signaling/signaling_client.h"
#include "signaling/signaling_session.h"
#include "tests/appservice/fake_websocket.h"
#include "tests/signaling/signaling_test_support.h"

using namespace sigtest;
using apptest::FakeWebsocket;

namespace {

// Start builds a whole service and TearDown takes it down again, so one test can run several
// rounds. The recorder and the user's reports are not cleared in between, so a later Has also sees
// what earlier rounds left.
class SignalingSessionTest : public ::testing::Test {
protected:
    void Start(const char* password)
    {
        iomux = IIoMux::Create(true, 0);
        AppServiceParams params;
        params.serviceID = "signaling";
        audio.devices = StandardDevices();
        service = new SignalingService(iomux, nullptr, nullptr, nullptr, nullptr, &clients, nullptr, &config, &audio,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &params);
        AppInstanceParams app;
        app.appName = "signaling";
        app.appDomain = "localhost";
        app.appPassword = password;
        service->AppStart(&app);
        signaling = static_cast<Signaling*>(service->GetSignaling());
        signaling->SetSignalingUser(&user);
    }
    void TearDown() override
    {
        // A test may call TearDown itself and set service to null. The call gtest makes afterwards
        // then ends here instead of deleting twice.
        if (!service) return;
        // Stop comes first, then each client still alive reports its close. The loop ends because
        // a ScriptedClient leaves live in its destructor, so signaling has to delete the client on
        // that report.
        signaling->Stop();
        while (!clients.live.empty()) clients.live.front()->Fail();
        delete service;
        delete iomux;
    }
    SignalingSession* Open(FakeWebsocket** ws)
    {
        *ws = new FakeWebsocket;
        SignalingSession* s = new SignalingSession(signaling);
        s->WebsocketAcceptComplete(*ws);
        return s;
    }

    IIoMux* iomux = nullptr;
    SignalingServiceConfig config;
    ScriptedClients clients;
    Recorder recorder;
    RecordingAudioIo audio{ &recorder };
    RecordingUser user;
    SignalingService* service = nullptr;
    Signaling* signaling = nullptr;
};

}  // namespace

TEST_F(SignalingSessionTest, WithoutAnInstancePasswordEveryLoginFails)
{
    // The cast gives both list elements the type const char*. With a bare nullptr the element type
    // could not be deduced.
    for (const char* password : { (const char*)nullptr, "" }) {
        SCOPED_TRACE(password ? "empty" : "none");
        Start(password);
        FakeWebsocket* ws;
        SignalingSession* s = Open(&ws);
        apptest::LogIn(s, ws, "");
        EXPECT_FALSE(s->IsLoggedIn());
        EXPECT_TRUE(ws->closing) << "refused at once, not left waiting";
        FakeWebsocket::FinishClose(ws, s);
        EXPECT_FALSE(user.Has("UserSession true"));
        // The next round's Start overwrites iomux, service and signaling, so this round's objects
        // must be gone before it.
        TearDown();
        service = nullptr;
    }
}

TEST_F(SignalingSessionTest, MessagesAreCompletedAndIncompleteLoginDataClosesThePbxConnection)
{
    Start("pw");
    FakeWebsocket* ws;
    SignalingSession* s = Open(&ws);
    apptest::LogIn(s, ws, "pw");
    ASSERT_TRUE(s->IsLoggedIn());
    EXPECT_TRUE(user.Has("UserSession true"));
    ASSERT_TRUE(ws->Deliver(s, "{\"mt\":\"NoSuchThing\",\"src\":\"x\"}"));
    EXPECT_TRUE(ws->receiving) << "an unknown message is completed";
    // Nothing connects to this address: ScriptedClient::Connect just notes the attempt, and the
    // test decides the outcome with Up or Fail.
    EXPECT_TRUE(ws->Deliver(s, "{\"mt\":\"SetClient\",\"src\":\"c1\",\"url\":\"ws://127.0.0.1:1/\",\"sip\":\"a\","
                               "\"usr\":\"u\",\"pwd\":\"p\"}"));
    EXPECT_EQ(apptest::Member(ws->Last(), "mt"), "SetClientResult");
    ASSERT_NE(signaling->client, nullptr);
    ScriptedClient* c = clients.live.front();
    c->Up();
    ws->Confirm(s, ws->unconfirmed);
    // Wrong types read as absent: a number for pwd is no password.
    EXPECT_TRUE(ws->Deliver(s, "{\"mt\":\"SetClient\",\"src\":\"c1\",\"url\":\"ws://127.0.0.1:1/\",\"sip\":\"a\","
                               "\"usr\":\"u\",\"pwd\":5}"));
    // Signaling has let go of the client, but the object still exists, because
    // ScriptedClient::Close merely sets a flag. That is why c can still be read on the next line.
    EXPECT_EQ(signaling->client, nullptr);
    EXPECT_TRUE(c->closeRequested);
    EXPECT_TRUE(user.Has("ClientState down"));
    // The audio test stops with the last session.
    ws->Confirm(s, ws->unconfirmed);
    // The id has to match an entry of StandardDevices exactly.
    EXPECT_TRUE(ws->Deliver(s, "{\"mt\":\"TestAudioDevice\",\"id\":\"Headset | Headset\"}"));
    // The text is built by RecordingAudioIo::PlayTone: flags in hex, then both frequencies, then
    // on and off time in ms.
    EXPECT_TRUE(recorder.Has("audio.PlayTone 0x30 941/1477 150/150")) << recorder.All();
    EXPECT_TRUE(ws->Deliver(s, "{\"mt\":\"TestAudioDevice\"}"));
    EXPECT_TRUE(recorder.Has("audio.StopDevice Headset | Headset")) << "without id a running test only stops";
    FakeWebsocket::FinishClose(ws, s);
    EXPECT_TRUE(user.Has("UserSession false"));
}
