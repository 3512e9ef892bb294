// The signaling service on the real web server: the phone web app's path
// (redirect, login, SetClient towards the scripted PBX, the device test),
// and the key pad path, with curl and python3-websockets as the peers.
#include <gtest/gtest.h>

#include "network/dns.h"
#include "signaling/call.h"
#include "signaling/registration.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_session.h"
#include "tests/signaling/instant_media.h"
#include "tests/signaling/signaling_test_support.h"
#include "tests/webserver/plugin_test_support.h"
#include "tests/test_paths.h"

using namespace plugintest;
using namespace sigtest;

// The comma operator runs SetLogging(false) first and then yields true, so a plain static
// initialiser does the work during start-up, before main begins to run tests. The bool exists only
// to give the call a place.
static const bool quiet = (debug->SetLogging(false), true);

namespace {

// The two passwords guard different links: this one is for websocket clients logging in to the
// service, the next for the service's own login at the scripted PBX. They differ, so neither login
// can succeed with the other's password.
const char* const SERVICE_PASSWORD = "service password";
const char* const PBX_PASSWORD = "pbx password";

// Records the hook keys that reach the instance, then handles them.
class KeyRecordingSignaling : public Signaling {
public:
    using Signaling::Signaling;
    // Each entry is the key code, a space and the device, as in "53 Handsfree | Handsfree". The
    // entry is added before the base class acts on the key, so a key is on record whatever the
    // handling leads to.
    void HookKeyReceived(IAudioIo* io, const char* device, int key) override
    {
        keys.push_back(std::to_string(key) + " " + S(device));
        Signaling::HookKeyReceived(io, device, key);
    }
    std::vector<std::string> keys;
};

class TestService : public SignalingService {
public:
    using SignalingService::SignalingService;
    // The service makes its instance here, so it is of the recording type. The static_cast in
    // SetUpTestSuite depends on that.
    AppInstance* CreateInstance(const AppInstanceParams* params) override
    {
        return new KeyRecordingSignaling(iomux, nullptr, this, params);
    }
};

// The result ends in a space, so callers append the mode and its arguments directly. The timeout
// command ends a peer that hangs after 120 seconds, so that Shell returns and the test fails
// instead of blocking the run.
std::string Peer()
{
    return std::string("timeout 120 /usr/bin/python3 ") + testpaths::Source("/tests/signaling/local_peer.py ");
}

}  // namespace

class SignalingServer : public ::testing::Test {
protected:
    // One server and one signaling instance serve the whole suite. What a test leaves behind
    // (recorded keys, user reports, the PBX client, the attached user) is still there for the next
    // one, which is why tests clear what they compare and close their client at the end.
    static void SetUpTestSuite()
    {
        folder = MakeTempDir("signaling");
        loop = new LoopThread;
        server = new TestServer(loop, folder);
        serverUp = server->Start();
        // The service and its helpers are built on the loop's thread, since they work with its
        // iomux. Later access from the tests goes through Run or WaitFor for the same reason.
        loop->Run([] {
            audio = new RecordingAudioIo(&recorder);
            audio->devices = StandardDevices();
            ringer = new RecordingRingerIo(&recorder);
            video = new RecordingVideoIo(&recorder);
            plugins = CreateWebserverPluginProvider();
            dns = IDns::Create(loop->iomux);
            clients = new AppWebsocketClientProvider(loop->iomux, server->tcp, server->tls, dns);
            config = new SignalingServiceConfig;
            AppServiceParams params;
            params.serviceID = "signaling";
            media = new InstantMediaProvider;
            service = new TestService(loop->iomux, server->local, server->tcp, server->tls, plugins, clients, media,
                                      config, audio, ringer, video, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      &params);
            AppInstanceParams app;
            app.appName = "signaling";
            app.appDomain = "localhost";
            // Peers must log in with this password on both the /signaling and the /keys path.
            app.appPassword = SERVICE_PASSWORD;
            app.webserver = server->socketPath.c_str();
            app.webserverPath = "/signaling";
            service->AppStart(&app);
            // Fetched only after AppStart, because the pointer is used on the next line. The
            // instance belongs to the service: the fixture keeps a plain pointer and does not
            // delete it.
            signaling = static_cast<KeyRecordingSignaling*>(service->GetSignaling());
            signaling->SetSignalingUser(&user);
        });
        // Both paths are registered once they answer.
        for (int i = 0; i < 500 && !ready; i++) {
            // The key pad path is asked for only once the phone path has answered. With 500 rounds
            // and a 20 ms pause the pauses add up to 10 seconds at most; if the paths still do not
            // answer, ready stays false and SetUp fails each test.
            ready = Curl("/signaling/index.htm").find("307") != std::string::npos &&
                    Curl("/keys/x").find("307") != std::string::npos;
            if (!ready) usleep(20000);
        }
    }
    static void TearDownTestSuite()
    {
        // Shutdown only starts the end of the instances. The service may be deleted only when
        // HasInstances has turned false, hence the wait between the two steps.
        loop->Run([] { service->AppServiceShutdown(); });
        loop->WaitFor([] { return !service->HasInstances(); });
        // The service goes first, because it was given pointers to the objects deleted after it.
        // The deletes run on the loop's thread like the construction did.
        loop->Run([] {
            delete service;
            delete config;
            delete clients;
            delete dns;
            delete plugins;
            delete audio;
            delete ringer;
            delete video;
            delete media;
        });
        // The server outlives the service, which used its sockets, and the loop outlives the
        // server, which was built on it.
        delete server;
        delete loop;
        Shell("rm -rf " + folder);
    }
    // A failed assertion here keeps the test body from running, so tests may use the server
    // without checking it again. The skip covers the curl-only test too, as it sits in the shared
    // fixture.
    void SetUp() override
    {
        ASSERT_TRUE(serverUp);
        ASSERT_TRUE(ready);
        if (!FakePbx::Available()) GTEST_SKIP() << "python3-websockets is not installed";
    }
    // The -i option puts the status line and headers into the result, which is where the tests
    // look for "307" and "Location". Both arguments go into the shell line unquoted: "-X POST -d
    // x" is meant to split into words, but a path with a space or an ampersand would break the
    // command.
    static std::string Curl(const std::string& path, const std::string& extra = "")
    {
        return Shell("curl -s -i --max-time 20 " + extra + " http://127.0.0.1:" + std::to_string(server->httpPort) +
                     path + " 2>&1");
    }
    // The phone app's session leaves its RTP-to-phone bridge behind; its
    // bridging call would make every offered call a second call.
    static void WithoutBridge()
    {
        loop->Run([] { signaling->SetRTPTP4(nullptr, nullptr, 0); });
    }
    std::string WsUrl(const char* path) const
    {
        return "ws://127.0.0.1:" + std::to_string(server->httpPort) + path;
    }

    static std::string folder;
    static LoopThread* loop;
    static TestServer* server;
    static bool serverUp, ready;
    static Recorder recorder;
    static RecordingAudioIo* audio;
    static RecordingRingerIo* ringer;
    static RecordingVideoIo* video;
    static InstantMediaProvider* media;
    static IWebserverPluginProvider* plugins;
    static IDns* dns;
    static IAppWebsocketClientProvider* clients;
    static SignalingServiceConfig* config;
    static TestService* service;
    // Owned by the service and valid until its shutdown.
    static KeyRecordingSignaling* signaling;
    // Attached in SetUpTestSuite, but some tests detach it with SetSignalingUser(nullptr). A test
    // that runs after one of those and reads the reports must attach it again first, as the pushed
    // call test does.
    static RecordingUser user;
};

std::string SignalingServer::folder;
LoopThread* SignalingServer::loop;
TestServer* SignalingServer::server;
// Statics without an initialiser start as false, which the waiting loop in SetUpTestSuite needs
// for its first round.
bool SignalingServer::serverUp, SignalingServer::ready;
Recorder SignalingServer::recorder;
RecordingAudioIo* SignalingServer::audio;
RecordingRingerIo* SignalingServer::ringer;
RecordingVideoIo* SignalingServer::video;
InstantMediaProvider* SignalingServer::media;
IWebserverPluginProvider* SignalingServer::plugins;
IDns* SignalingServer::dns;
IAppWebsocketClientProvider* SignalingServer::clients;
SignalingServiceConfig* SignalingServer::config;
TestService* SignalingServer::service;
KeyRecordingSignaling* SignalingServer::signaling;
RecordingUser SignalingServer::user;

TEST_F(SignalingServer, StartPageRedirectsIntoTheBuild)
{
    std::string out = Curl("/signaling/index.htm");
    EXPECT_NE(out.find("HTTP/1.1 307"), std::string::npos) << out;
    // The target is relative, so from /signaling/index.htm it leads to
    // /signaling/1611009/index.htm. The number is the build, which the registration test also
    // expects inside versionId, so both change together.
    EXPECT_NE(out.find("Location: ./1611009/index.htm"), std::string::npos) << out;
    // Other methods are refused.
    out = Curl("/signaling/index.htm", "-X POST -d x");
    EXPECT_EQ(out.find("307"), std::string::npos) << out;
}

TEST_F(SignalingServer, PhoneAppLogsInAndConnectsThePbx)
{
    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    // The peer acts as the phone app and hands the PBX address on to the service. Shell returns
    // only when the peer has ended, so its output is complete here, and the PBX events are read
    // afterwards.
    std::string out = Shell(Peer() + "phone " + WsUrl("/signaling") + " '" + SERVICE_PASSWORD + "' " + pbx.Url(1) +
                            " 2>&1");
    EXPECT_NE(out.find("login {\"mt\":\"AppLoginResult\",\"app\":\"phone\",\"ok\":true}"), std::string::npos) << out;
    EXPECT_NE(out.find("msg {\"mt\":\"SetClientResult\",\"src\":\"c1\"}"), std::string::npos) << out;
    // SetClientResult only confirms the request; ClientUp tells that the link to the PBX stands.
    // It carries the same src, "c1", so the app can match it to its request.
    EXPECT_NE(out.find("msg {\"src\":\"c1\",\"mt\":\"ClientUp\"}"), std::string::npos) << out;
    EXPECT_NE(out.find("msg {\"mt\":\"SetRTPTP4Result\",\"src\":\"c3\"}"), std::string::npos) << out;
    EXPECT_NE(out.find("done"), std::string::npos) << out;

    std::string ev;
    ASSERT_TRUE(pbx.WaitEvent({ "\"ev\":\"challenge\"" }, &ev));
    ASSERT_TRUE(pbx.WaitEvent({ "\"ev\":\"login\"" }, &ev));
    EXPECT_NE(ev.find("\"fields\":{\"app\":\"phoneapp\",\"domain\":\"-\",\"sip\":\"alice\",\"guid\":\"-\",\"dn\":\"-\""),
              std::string::npos)
        << ev;
    EXPECT_NE(ev.find("\"ok\":true"), std::string::npos) << ev;

    // The audio device test: mode 2 and the "#" key tone with flags 0x30.
    EXPECT_TRUE(loop->WaitFor([] { return recorder.Has("audio.PlayTone 0x30 941/1477 150/150"); })) << recorder.All();
    EXPECT_TRUE(recorder.Has("audio.StartDevice Headset | Headset 0x0 mode 2")) << recorder.All();
    loop->Run([] {
        EXPECT_TRUE(user.Has("UserSession true"));
        EXPECT_TRUE(user.Has("WindowTitle Phone"));
        EXPECT_TRUE(user.Has("ClientState up"));
    });
    // The last session gone, the device test stops.
    EXPECT_TRUE(loop->WaitFor([] { return recorder.Has("audio.StopTone"); })) << recorder.All();
    loop->Run([] { signaling->CloseClient(); });
    // The scripted PBX is local to the test. Waiting for the close event shows that the service
    // has dropped the link before the PBX goes away.
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"close\"" }));
}

TEST_F(SignalingServer, KeysBecomeHookKeysOfTheHandsfreeDevice)
{
    loop->Run([] { signaling->keys.clear(); });
    std::string out = Shell(Peer() + "keys " + WsUrl("/keys") + " '" + SERVICE_PASSWORD + "' 2>&1");
    EXPECT_NE(out.find("\"mt\":\"AppLoginResult\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    EXPECT_NE(out.find("sent"), std::string::npos) << out;
    // The peer's "sent" tells only that the messages have left it. The keys reach the instance
    // later on the loop's thread, so they are waited for before the lists are compared.
    EXPECT_TRUE(loop->WaitFor([] { return signaling->keys.size() >= 2; }));
    loop->Run([] {
        // Digits arrive as their character code, 53 for "5", and 8 is the code of backspace.
        // Comparing the whole vector also checks the order and that no further key came along.
        EXPECT_EQ(signaling->keys, (std::vector<std::string>{ "53 Handsfree | Handsfree", "8 Handsfree | Handsfree" }));
    });
    // The password is the right one here, yet the foreign web address given as the last argument
    // gets the connection refused with status 403.
    out = Shell(Peer() + "keys " + WsUrl("/keys") + " '" + SERVICE_PASSWORD + "' http://evil.example.com 2>&1");
    EXPECT_NE(out.find("status 403"), std::string::npos) << out;
}

// A key answers a ringing call and opens the microphone: without the
// service password's login no key reaches the instance and the session ends.
TEST_F(SignalingServer, KeysWithoutTheLoginAreRefused)
{
    // The member answered tells whether a login result comes back at all. A wrong password gets
    // one without "ok":true, while the "-" case gets none; both must end with the session closed
    // and no key recorded.
    struct Case {
        const char* password;
        bool answered;
    } cases[] = {
        { "-", false },
        { "wrong password", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        loop->Run([] { signaling->keys.clear(); });
        std::string out = Shell(Peer() + "keys " + WsUrl("/keys") + " '" + c.password + "' 2>&1");
        EXPECT_EQ(out.find("\"mt\":\"AppLoginResult\"") != std::string::npos, c.answered) << out;
        EXPECT_EQ(out.find("\"ok\":true"), std::string::npos) << out;
        EXPECT_NE(out.find("closed"), std::string::npos) << out;
        loop->Run([] { EXPECT_TRUE(signaling->keys.empty()); });
    }
}

// A session's first message decides: before the login nothing is taken, not
// even a key, and the session ends at once. Each frame comes alone, so that
// nothing else could be what closes it.
TEST_F(SignalingServer, AnyFirstMessageBeforeTheLoginClosesTheKeysSession)
{
    const char* const frames[] = {
        R"({"mt":"Key","code":"5"})",
        R"({"mt":"Key","code":"backspace"})",
        R"({"mt":"Other","code":"1"})",
        "binary:0500",
    };
    for (const char* frame : frames) {
        SCOPED_TRACE(frame);
        loop->Run([] { signaling->keys.clear(); });
        std::string out = Shell(Peer() + "first " + WsUrl("/keys") + " '" + frame + "' 2>&1");
        // The whole output is compared, not searched, so anything else the peer prints, such as an
        // answer from the service, fails the test.
        EXPECT_EQ(out, "closed\n");
        loop->Run([] { EXPECT_TRUE(signaling->keys.empty()); });
    }
}

TEST_F(SignalingServer, PbxReachedLaterAndBadInputReconnects)
{
    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    pbx.Command("{\"cmd\":\"stop\",\"port\":1}");
    std::string line;
    // The port must be shut before SetClient runs. Otherwise the first attempt could connect, and
    // the reconnect delay would never grow.
    ASSERT_TRUE(pbx.ReadLine(&line, 20000));
    ASSERT_EQ(line, "DONE stop");
    std::string url = pbx.Url(1);
    loop->Run([&] {
        // Reports of earlier tests are dropped, so the "ClientState up local" awaited below can
        // only come from this connection.
        user.reports.clear();
        signaling->SetClient(url.c_str(), nullptr, nullptr, "alice", "phoneapp", PBX_PASSWORD, "example.com", nullptr,
                             0, true);
    });
    // Attempts go on while nobody listens; the first after the port is back
    // connects.
    EXPECT_TRUE(loop->WaitFor([] { return signaling->client && signaling->client->GetReconnectDelay() >= 4000; }));
    pbx.Command("{\"cmd\":\"resume\",\"port\":1}");
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"login\"", "\"ok\":true" }));
    EXPECT_TRUE(loop->WaitFor([] { return user.Has("ClientState up local"); }));
    loop->Run([] { EXPECT_FALSE(user.Has("SaveCredentials")) << "a connection the user set up is not saved"; });
    // Not JSON, and no "mt": the connection is closed and made again.
    for (const char* bad : { "{\\\"cmd\\\":", "{\\\"src\\\":\\\"registration\\\"}" }) {
        SCOPED_TRACE(bad);
        pbx.Command(std::string("{\"cmd\":\"raw\",\"text\":\"") + bad + "\"}");
        // Both steps matter: the close shows that the bad message was not just ignored, and the
        // login after it that the client came back by itself.
        EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"close\"" }));
        EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"login\"", "\"ok\":true" }));
    }
    // A connection lost without a close frame as well.
    pbx.Command("{\"cmd\":\"drop\"}");
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"login\"", "\"ok\":true" }));
    loop->Run([] { signaling->CloseClient(); });
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"close\"" }));
}

TEST_F(SignalingServer, RegistrationReachesThePhoneAppAndTheRecordingAccountDecrypts)
{
    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    std::string out = Shell(Peer() + "register " + WsUrl("/signaling") + " '" + SERVICE_PASSWORD + "' " + pbx.Url(1) +
                            " 2>&1");
    EXPECT_NE(out.find("msg {\"mt\":\"SetRegistrationResult\",\"src\":\"r1\"}"), std::string::npos) << out;
    EXPECT_NE(out.find("msg {\"src\":\"r1\",\"mt\":\"RegistrationUp\"}"), std::string::npos) << out;
    std::string ev;
    ASSERT_TRUE(pbx.WaitEvent({ "\"ev\":\"message\"", "\"Register\"" }, &ev));
    // The message has "src" twice, at the front and again after "api". It is compared as a list of
    // pairs because a map would keep only one of them and lose the order. The two spaces inside
    // versionId belong to the expected text.
    EXPECT_NE(ev.find(R"("pairs":[["mt","Register"],["src","registration"],["hw","hw1"],)"
                      R"(["versionId","13r1 sr1  [1611009]"],["productId","Ordalis for iOS"],["flags","RECONNECT"],)"
                      R"(["api","PbxSignal"],["src","registration"]])"),
              std::string::npos)
        << ev;
    ASSERT_TRUE(pbx.WaitEvent({ "\"ev\":\"message\"", "presence_subscribe" }, &ev));
    loop->Run([] {
        // The config must hold the readable values, not the form in which they were transferred.
        // It is read on the loop's thread, which is where the service works.
        EXPECT_STREQ(config->recordingUsr, "recorder");
        EXPECT_STREQ(config->recordingPwd, "recording secret");
        EXPECT_STREQ(config->turnPwd, "turnsecret");
        signaling->CloseClient();
    });
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"close\"" }));
}

TEST_F(SignalingServer, CallsThroughTheScriptedPbx)
{
    WithoutBridge();
    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    std::string url = pbx.Url(1);
    loop->Run([&] {
        // The device is chosen under "hw1", the same hardware ID that the registration below uses.
        audio->selected["hw1"] = "Speaker | Microphone";
        signaling->SetSignalingUser(nullptr);
        signaling->SetClient(url.c_str(), nullptr, nullptr, "alice", "phoneapp", PBX_PASSWORD, "example.com", nullptr,
                             0, true);
        signaling->SetRegistration("hw1", nullptr, 0);
    });
    // The registration object may not exist yet, so it is tested before IsRegistered is called.
    // The calls below need it, as they are looked up through it.
    ASSERT_TRUE(loop->WaitFor([] { return signaling->GetRegistration() && signaling->GetRegistration()->IsRegistered(); }));

    // Offered: alerted once the media is ready, answered with the PBX's
    // first coder.
    pbx.Command(R"({"cmd":"offer","call":5,"cg":{"num":"201","sip":"bob"},"confId":"0123456789abcdef0123456789abcdef"})");
    std::string ev;
    // The predicate does work besides testing: it pumps the media, which the alert waits for. The
    // state is compared for equality, so a call with only one of the two bits, or with further
    // ones, does not count.
    ASSERT_TRUE(loop->WaitFor([] {
        media->Pump();
        SignalingCall* c = signaling->GetRegistration()->FindCall(5);
        return c && c->state == (CS_INCOMING | CS_ALERT);
    }));
    ASSERT_TRUE(pbx.WaitEvent({ "\"ev\":\"message\"", "\"call\":5", "\"type\":\"alert\"" }, &ev));
    // The call is picked by its conference ID, the confId of the offer, not by the PBX's call
    // number 5.
    loop->Run([] { signaling->PhoneAnswerCallAction("0123456789abcdef0123456789abcdef"); });
    ASSERT_TRUE(pbx.WaitEvent({ "\"ev\":\"message\"", "\"call\":5", "\"type\":\"conn\"" }, &ev));
    // G711A at 8000 Hz has the fixed RTP payload type 8. "SELECT" with source "REMOTE" shows that
    // the choice was made from the PBX's offer.
    EXPECT_NE(ev.find(R"("channels_cmd":"SELECT","channels":{"source":"REMOTE","ch":[{"coder":"G711A","rate":8000,"pt":8,)"),
              std::string::npos)
        << ev;
    pbx.Command(R"({"cmd":"release","call":5,"cause":16})");
    // The first call must be gone before the next one is dialled, or the outgoing call would be a
    // second call.
    ASSERT_TRUE(loop->WaitFor([] {
        media->Pump();
        return signaling->CallCount() == 0;
    }, 30000));

    // Outgoing, answered by the PBX at once and released after our conn.
    pbx.Command(R"({"cmd":"autoanswer","on":true})");
    loop->Run([] { signaling->PhoneDialNumber("201", nullptr, nullptr, 0, true, false); });
    ASSERT_TRUE(loop->WaitFor([] {
        media->Pump();
        SignalingRegistration* reg = signaling->GetRegistration();
        return reg && reg->activeCall && reg->activeCall->state != CS_IDLE;
    }));
    ASSERT_TRUE(pbx.WaitEvent({ "\"ev\":\"message\"", "\"type\":\"setup\"", "\"channel\":-1" }, &ev));
    ASSERT_TRUE(loop->WaitFor([] {
        media->Pump();
        SignalingRegistration* reg = signaling->GetRegistration();
        return reg && reg->activeCall && reg->activeCall->state == CS_CONNECTED;
    }));
    loop->Run([] {
        bool connected = false;
        // The list also holds what the first call did with the media, so one matching entry
        // anywhere is enough. The first call was answered with G711A, so the OPUS-WB entry belongs
        // to the outgoing one.
        for (const std::string& c : media->calls) connected = connected || c == "Connect role 0/2 OPUS-WB DTMF";
        EXPECT_TRUE(connected);
        signaling->CloseClient();
        // The media provider is shared by the suite, so it is pumped once more after the client
        // has closed and before the next test uses it.
        media->Pump();
    });
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"close\"" }));
}

// Declared ahead of its definition because the next test already uses it.
std::string Seen(FakePbx& pbx);

// A call the call screen was told of by a push but the phone does not have
// is checked with the PBX: one the PBX has already ended ends on the call
// screen; one still running stays; a call the phone has is not asked for.
TEST_F(SignalingServer, APushedCallIsCheckedWithThePbx)
{
    WithoutBridge();
    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    std::string url = pbx.Url(1);
    loop->Run([&] {
        signaling->SetSignalingUser(&user);
        signaling->SetClient(url.c_str(), nullptr, nullptr, "alice", "phoneapp", PBX_PASSWORD, "example.com", nullptr,
                             0, true);
        signaling->SetRegistration("hw1", nullptr, 0);
    });
    ASSERT_TRUE(loop->WaitFor([] { return signaling->GetRegistration() && signaling->GetRegistration()->IsRegistered(); }));
    const std::string live = "0123456789abcdef0123456789abcdef";
    pbx.Command(R"({"cmd":"offer","call":7,"cg":{"num":"201","sip":"bob"},"confId":")" + live + R"("})");
    ASSERT_TRUE(loop->WaitFor([] {
        media->Pump();
        return signaling->GetRegistration()->FindCall(7) != nullptr;
    }));

    // The member asked tells whether the PBX must receive a CheckCall, and ended whether the call
    // screen must be told that the call is over. The second case uses the conference ID of the
    // call offered above, so the phone finds it itself and neither happens.
    struct {
        const char* name;
        std::string uuid;
        bool asked;
        bool ended;
    } cases[] = {
        { "a call the PBX has ended", "fedcba9876543210fedcba9876543210", true, true },
        { "a call the phone has", live, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loop->Run([&] {
            user.reports.clear();
            signaling->PhoneCheckIncomingCall(c.uuid.c_str());
        });
        std::string ev;
        if (c.asked) {
            // The uuid is among the fragments to match, so a CheckCall for another call cannot
            // satisfy this wait.
            ASSERT_TRUE(pbx.WaitEvent({ "\"ev\":\"message\"", "\"CheckCall\"", c.uuid }, &ev)) << Seen(pbx);
            EXPECT_NE(ev.find(R"("pairs":[["mt","CheckCall"],["src","registration"],["confID",")" + c.uuid +
                              R"("],["api","PbxSignal"],["src","registration"]])"),
                      std::string::npos)
                << ev;
        }
        std::string ended = "ReportCallEnded " + c.uuid + " 4";
        if (c.ended) {
            EXPECT_TRUE(loop->WaitFor([&] { return user.Has(ended); }, 30000));
        }
        // A later PBX message marks the point by which an answer would have come.
        loop->Run([] { signaling->PhoneCheckIncomingCall("00000000000000000000000000000001"); });
        ASSERT_TRUE(pbx.WaitEvent({ "\"CheckCall\"", "00000000000000000000000000000001" }, &ev));
        loop->Run([&] {
            media->Pump();
            // For the call that must stay, this is the check that counts: no end was reported
            // although there was time for one.
            EXPECT_EQ(user.Has(ended), c.ended) << c.uuid;
        });
    }
    for (const std::string& line : pbx.seen) {
        // Only the CheckCall lines are examined, since other messages of the live call may name
        // its ID rightfully.
        if (line.find("\"CheckCall\"") != std::string::npos) {
            EXPECT_EQ(line.find(live), std::string::npos) << line;
        }
    }
    loop->Run([] {
        signaling->CloseClient();
        media->Pump();
    });
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"close\"" }));
}

// What the PBX reported so far, for a failure's message.
std::string Seen(FakePbx& pbx)
{
    // Reads until the PBX has been silent for 500 ms, so a call costs at least that long and takes
    // the pending lines with it; they are kept in pbx.seen. Placed behind << on an assertion it
    // runs only when that assertion fails. Lines are cut to 300 characters to keep the message
    // readable.
    std::string out, line;
    while (pbx.ReadLine(&line, 500)) pbx.seen.push_back(line);
    for (const std::string& line : pbx.seen) out += line.substr(0, 300) + "\n";
    return out;
}

// The PBX speaks text; a binary frame is skipped and the link is read on:
// a call offered after it still arrives, on the same connection.
TEST_F(SignalingServer, ABinaryFrameFromThePbxIsSkippedAndCallsStillArrive)
{
    WithoutBridge();
    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    std::string url = pbx.Url(1);
    loop->Run([&] {
        audio->selected["hw1"] = "Speaker | Microphone";
        signaling->SetSignalingUser(nullptr);
        signaling->SetClient(url.c_str(), nullptr, nullptr, "alice", "phoneapp", PBX_PASSWORD, "example.com", nullptr,
                             0, true);
        signaling->SetRegistration("hw1", nullptr, 0);
    });
    ASSERT_TRUE(loop->WaitFor([] { return signaling->GetRegistration() && signaling->GetRegistration()->IsRegistered(); }));
    pbx.Command(R"({"cmd":"binary","hex":"00ff7b226d74223a2258227d"})");
    pbx.Command(R"({"cmd":"binary","hex":"01"})");
    // The confId differs from that of the other call tests in its last digit, and the call number
    // is new as well.
    pbx.Command(R"({"cmd":"offer","call":6,"cg":{"num":"201","sip":"bob"},"confId":"0123456789abcdef0123456789abcdee"})");
    ASSERT_TRUE(loop->WaitFor([] {
        media->Pump();
        SignalingCall* c = signaling->GetRegistration()->FindCall(6);
        return c && c->state == (CS_INCOMING | CS_ALERT);
    }, 30000)) << "the offered call never reached the client:\n" << Seen(pbx);
    std::string ev;
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"message\"", "\"call\":6", "\"type\":\"alert\"" }, &ev))
        << Seen(pbx);
    // A client that closed on the binary frame and connected again could still get the call. The
    // absence of a close event shows that the first connection carried it.
    for (const std::string& line : pbx.seen) EXPECT_EQ(line.find("\"ev\":\"close\""), std::string::npos) << line;
    pbx.Command(R"({"cmd":"release","call":6,"cause":16})");
    EXPECT_TRUE(loop->WaitFor([] {
        media->Pump();
        return signaling->CallCount() == 0;
    }, 30000));
    loop->Run([] { signaling->CloseClient(); });
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"close\"" }));
}

// Failed connects grow the reconnect delay; a connect that succeeds sets it
// back, so a later drop of the PBX link is mended after a second, not after
// the grown delay.
TEST_F(SignalingServer, AfterASuccessfulConnectADropReconnectsAfterOneSecond)
{
    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    pbx.Command("{\"cmd\":\"stop\",\"port\":1}");
    std::string line;
    // As in the reconnect test above, the port must be shut before the first attempt, or there
    // would be no failures to grow the delay.
    ASSERT_TRUE(pbx.ReadLine(&line, 20000));
    ASSERT_EQ(line, "DONE stop");
    std::string url = pbx.Url(1);
    loop->Run([&] {
        signaling->SetClient(url.c_str(), nullptr, nullptr, "alice", "phoneapp", PBX_PASSWORD, "example.com", nullptr,
                             0, true);
        // Registered, the other address is no longer tried every 25 s.
        signaling->SetRegistration("hw1", nullptr, 0);
    });
    // Attempts after 1, 2 and 4 s: the next waits 8 s, the one after 16 s.
    ASSERT_TRUE(loop->WaitFor([] { return signaling->client && signaling->client->GetReconnectDelay() >= 8000; },
                              60000));
    pbx.Command("{\"cmd\":\"resume\",\"port\":1}");
    // The wait under way when the port opens again may be 8 or 16 seconds, so a minute is allowed
    // for the login.
    ASSERT_TRUE(pbx.WaitEvent({ "\"ev\":\"login\"", "\"ok\":true" }, nullptr, 60000));
    // The drop comes only after the registration, so the connect before it has fully succeeded and
    // the delay has had its chance to be set back.
    ASSERT_TRUE(loop->WaitFor([] { return signaling->GetRegistration() && signaling->GetRegistration()->IsRegistered(); }));
    pbx.Command("{\"cmd\":\"drop\"}");
    std::string closed, connected;
    ASSERT_TRUE(pbx.WaitEvent({ "\"ev\":\"close\"" }, &closed));
    ASSERT_TRUE(pbx.WaitEvent({ "\"ev\":\"connect\"" }, &connected, 60000));
    // The PBX's own clock: from the drop to the next connect.
    auto at = [](const std::string& ev) { return atof(ev.c_str() + ev.find("\"t\":") + 4); };
    double gap = at(connected) - at(closed);
    // The lower bound leaves a tenth of a second for timer and clock differences around the
    // one-second delay. The upper bound is the smallest delay the failed attempts had reached, so
    // a gap of 1.1 passes, while a kept delay of 8 or 16 seconds fails.
    EXPECT_GE(gap, 0.9);
    EXPECT_LT(gap, 8.0) << "the delay the failed connects had grown to was kept";
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"login\"", "\"ok\":true" }));
    loop->Run([] { signaling->CloseClient(); });
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"close\"" }));
}
