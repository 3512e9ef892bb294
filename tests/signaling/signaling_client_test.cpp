// The PBX connection on a hand-driven clock with scripted websocket
// clients: the reconnect schedule, address alternation, RegistrationCheck,
// replacement on a new login, message routing by "src", the stop that waits
// for the link's close, and log texts without secrets.
#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

#include "signaling/signaling_client.h"
#include "tests/signaling/signaling_test_support.h"

using namespace sigtest;

namespace {

const char* const URL1 = "ws://127.0.0.1:1/pbx";
const char* const URL2 = "ws://[::1]:2/pbx";

class Monitor : public SignalingClientMonitor {
public:
    Monitor(Signaling* s, const char* name) : SignalingClientMonitor(s, name) {}
    void ClientState(bool up) override { states.push_back(up); }
    void ClientMessage(json_io*, uint16, const char* mt, const char*) override { messages.push_back(mt); }
    std::vector<bool> states;
    std::vector<std::string> messages;
};

class SignalingClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clients.clock = &clock;
        iomux = IIoMux::Create(true, 0);
        {
            AppServiceParams params;
            params.serviceID = "signaling";
            service = new SignalingService(iomux, nullptr, nullptr, nullptr, nullptr, &clients, nullptr, &config,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           &params);
            service->SetTimerSource(&clock);
            AppInstanceParams app;
            app.appName = "signaling";
            app.appDomain = "localhost";
            app.appPassword = "pw";
            service->AppStart(&app);
            signaling = static_cast<Signaling*>(service->GetSignaling());
            signaling->SetSignalingUser(&user);
        }
    }
    void TearDown() override
    {
        if (service->GetSignaling()) signaling->Stop();
        // Whatever close reports the scripted clients still owe.
        while (!clients.live.empty()) clients.live.front()->Fail();
        delete service;
        delete iomux;
    }
    // Fails every connect until the clock passes `until`; one made at
    // `upAt` (when not 0) comes up first and is then lost.
    void FailUntil(uint64_t until, uint64_t upAt = 0)
    {
        while (clock.now < until) {
            for (ScriptedClient* c : std::vector<ScriptedClient*>(clients.live)) {
                if (upAt && clock.now == upAt) c->Up();
                c->Fail();
            }
            if (!clock.FireNext()) break;
        }
    }
    void SetClient(const char* url, const char* sec, const char* pwd = "secret")
    {
        signaling->SetClient(url, sec, "phys1", "alice", "phoneapp", pwd, "example.com", nullptr, 0, false);
    }

    // The loop is never run: every step is the test's own, on this thread.
    IIoMux* iomux = nullptr;
    SignalingServiceConfig config;
    ManualTimers clock;
    ScriptedClients clients;
    RecordingUser user;
    SignalingService* service = nullptr;
    Signaling* signaling = nullptr;
};

}  // namespace

TEST_F(SignalingClientTest, ReconnectScheduleDoublesThenAlternatesEvery25Seconds)
{
    struct Case {
        const char* what;
        const char* sec;
        uint64_t upAt;      // the attempt that connects before it is lost; 0: none
        std::vector<uint64_t> at;
        std::vector<const char*> uri;
    } cases[] = {
        { "with sec", URL2, 0, { 0, 1000, 3000, 7000, 15000, 25500, 50500, 75500, 100500 },
          { URL1, URL1, URL1, URL1, URL1, URL2, URL1, URL2, URL1 } },
        { "url only", nullptr, 0, { 0, 1000, 3000, 7000, 15000, 25500, 50500, 75500, 100500 },
          { URL1, URL1, URL1, URL1, URL1, URL1, URL1, URL1, URL1 } },
        // A connection that came up starts the schedule again from its first delay.
        { "up at 7 s, then lost", nullptr, 7000, { 0, 1000, 3000, 7000, 8000, 10000, 14000, 22000 },
          { URL1, URL1, URL1, URL1, URL1, URL1, URL1, URL1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        [&] {
            clients.attempts.clear();
            clock.now = 0;
            SetClient(URL1, c.sec);
            FailUntil(101000, c.upAt);
            ASSERT_GE(clients.attempts.size(), c.at.size());
            for (size_t i = 0; i < c.at.size(); i++) {
                EXPECT_EQ(clients.attempts[i].at, c.at[i]) << i;
                EXPECT_EQ(clients.attempts[i].uri, c.uri[i]) << i;
            }
            EXPECT_EQ(signaling->client->GetReconnectDelay(), 32000u);
            // The login the connection gives its websocket client.
            const ScriptedClients::Attempt& a = clients.attempts[0];
            EXPECT_EQ(a.app, "phoneapp");
            EXPECT_EQ(a.sip, "alice");
            EXPECT_EQ(a.password, "secret");
            EXPECT_EQ(a.domain + a.guid + a.dn, "---");
            EXPECT_EQ(config.pbxHost ? std::string(config.pbxHost) : "", "127.0.0.1:1");
            signaling->CloseClient();
        }();
    }
}

TEST_F(SignalingClientTest, RegistrationCheckTriesAtOnceAndResetsTheDelay)
{
    [&] {
        SetClient(URL1, nullptr);
        FailUntil(15000);
        for (ScriptedClient* c : std::vector<ScriptedClient*>(clients.live)) c->Fail();
        size_t before = clients.attempts.size();
        uint64_t now = clock.now;
        signaling->RegistrationCheck();
        ASSERT_TRUE(clock.FireNext());
        ASSERT_EQ(clients.attempts.size(), before + 1);
        EXPECT_EQ(clients.attempts.back().at, now + 1);
        EXPECT_EQ(signaling->client->GetReconnectDelay(), 2000u);
        // With the connection up, a check changes nothing but the delay.
        clients.live.front()->Up();
        signaling->RegistrationCheck();
        EXPECT_FALSE(signaling->client->ReconnectPending());
        EXPECT_EQ(signaling->client->GetReconnectDelay(), 1000u);
    }();
}

TEST_F(SignalingClientTest, ANewPasswordReplacesTheConnection)
{
    [&] {
        SetClient(URL1, nullptr);
        ScriptedClient* first = clients.live.front();
        first->Up();
        EXPECT_TRUE(user.Has("ClientState up"));
        EXPECT_TRUE(user.Has("SaveCredentials ws://127.0.0.1:1/pbx (null) example.com@phys1 alice phoneapp example.com 1000"));
        SignalingClient* old = signaling->client;
        SetClient(URL1, nullptr, "other");
        EXPECT_TRUE(first->closeRequested);
        EXPECT_TRUE(user.Has("ClientState down"));
        ASSERT_EQ(clients.attempts.size(), 2u);
        EXPECT_EQ(clients.attempts[1].password, "other");
        EXPECT_NE(signaling->client, old);
        // The old connection goes with its close report; the new one stays.
        first->Fail();
        ASSERT_EQ(clients.live.size(), 1u);
        clients.live.front()->Up();
        EXPECT_TRUE(signaling->client->IsConnected());
        // The same login again only updates sec: nothing reconnects.
        SetClient(URL1, URL2, "other");
        EXPECT_EQ(clients.attempts.size(), 2u);
        EXPECT_STREQ(signaling->client->GetSec(), URL2);
        // Incomplete data closes it.
        signaling->SetClient(URL1, nullptr, nullptr, "alice", "phoneapp", nullptr, nullptr, nullptr, 0, false);
        EXPECT_EQ(signaling->client, nullptr);
        EXPECT_TRUE(clients.live.front()->closeRequested);
    }();
}

// The instance's stop closes the PBX link and is over only once every
// connection it still owes a close has reported it (a replaced one too):
// until then it holds them, so that the loop never ends with one of them
// left. The shutdown timeout cuts a close the PBX does not answer short.
TEST_F(SignalingClientTest, AStopEndsOnceEveryLinkHasClosedAndTheShutdownTimeoutCutsTheWaitShort)
{
    // How the close ends: the PBX answers it; the PBX answers nothing and
    // the stop's own bound on the wait runs out; the PBX answers nothing
    // and the shutdown timeout comes before anything else does.
    enum Ending { ANSWERED, STOP_BOUND, SHUTDOWN_TIMEOUT };
    const struct {
        const char* what;
        bool replaced;  // a connection replaced by a new login still closes
        Ending ending;
    } rows[] = {
        { "the PBX answers", false, ANSWERED },
        { "the PBX answers nothing, the stop's wait runs out", false, STOP_BOUND },
        { "the PBX answers nothing, the shutdown timeout first", false, SHUTDOWN_TIMEOUT },
        { "a replaced connection still closing, the PBX answering", true, ANSWERED },
        { "a replaced connection still closing, the PBX answering nothing, the stop's wait runs out", true, STOP_BOUND },
        { "a replaced connection still closing, the PBX answering nothing, the shutdown timeout first", true,
          SHUTDOWN_TIMEOUT },
    };
    bool first = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh instance for each row.
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        [&] {
            SetClient(URL1, nullptr);
            clients.live.front()->Up();
            if (row.replaced) {
                SetClient(URL1, nullptr, "other");
                clients.live.back()->Up();
            }
            ASSERT_EQ(clients.live.size(), row.replaced ? 2u : 1u);
            uint64_t stoppedAt = clock.now;
            service->AppServiceShutdown();
            for (ScriptedClient* c : clients.live) EXPECT_TRUE(c->closeRequested);
            EXPECT_NE(service->GetSignaling(), nullptr) << "stopped with the link still closing";
            if (row.ending == STOP_BOUND) {
                // Nothing is cut short before the bound, everything at it.
                const uint64_t bound = stoppedAt + SIGNALING_STOP_CLOSE_MS;
                auto next = [&] {
                    uint64_t at = UINT64_MAX;
                    for (const auto& t : clock.timers) at = std::min(at, t.second.expiry);
                    return at;
                };
                while (next() < bound) clock.FireNext();
                for (ScriptedClient* c : clients.live) EXPECT_FALSE(c->cancelRequested);
                while (next() == bound) clock.FireNext();
                for (ScriptedClient* c : clients.live) EXPECT_TRUE(c->cancelRequested);
            }
            if (row.ending == SHUTDOWN_TIMEOUT) {
                service->AppServiceShutdownTimeout();
                for (ScriptedClient* c : clients.live) EXPECT_TRUE(c->cancelRequested);
            }
            // The close reports, one by one: the stop ends with the last.
            while (clients.live.size() > 1) {
                clients.live.front()->Fail();
                EXPECT_NE(service->GetSignaling(), nullptr) << "stopped with a link still closing";
            }
            clients.live.front()->Fail();
            EXPECT_EQ(service->GetSignaling(), nullptr) << "not stopped after the last close";
        }();
    }
}

TEST_F(SignalingClientTest, MessagesGoToEveryMonitorOfTheirSrcAndSendsNeedTheConnection)
{
    [&] {
        Monitor a(signaling, "registration"), b(signaling, "registration"), other(signaling, "rcc");
        for (Monitor* m : { &a, &b, &other }) signaling->AddClientMonitor(m);
        SetClient(URL1, nullptr);
        ScriptedClient* c = clients.live.front();
        // Sent while the connection is down: dropped without a report.
        char out[1000];
        json_io msg(out);
        uint16 base = msg.add_object(JSON_ID_NONE, nullptr);
        msg.add_string(base, "mt", "Register");
        a.MessageSend(&msg, base, out);
        EXPECT_TRUE(clients.sent.empty());
        c->Up();
        EXPECT_EQ(a.states, std::vector<bool>{ true });
        json_io msg2(out);
        base = msg2.add_object(JSON_ID_NONE, nullptr);
        msg2.add_string(base, "mt", "Register");
        a.MessageSend(&msg2, base, out);
        ASSERT_EQ(clients.sent.size(), 1u);
        EXPECT_EQ(clients.sent[0], "{\"mt\":\"Register\",\"api\":\"PbxSignal\",\"src\":\"registration\"}");
        int completes = c->completes;
        c->Deliver("{\"mt\":\"RegisterResult\",\"src\":\"registration\"}");
        c->Deliver("{\"mt\":\"NoSrc\"}");
        c->Deliver("{\"mt\":\"Unknown\",\"src\":\"nobody\"}");
        c->Deliver("{\"mt\":\"Wrong\",\"src\":5}");
        EXPECT_EQ(a.messages, std::vector<std::string>{ "RegisterResult" });
        EXPECT_EQ(b.messages, std::vector<std::string>{ "RegisterResult" });
        EXPECT_TRUE(other.messages.empty());
        EXPECT_EQ(c->completes, completes + 4) << "every message is completed";
        signaling->CloseClient();
        EXPECT_EQ(a.states, (std::vector<bool>{ true }));
    }();
}

TEST(SignalingLogText, SecretsShowAsStars)
{
    char text[] = "{\"mt\":\"SetClient\",\"pwd\":\"p1\",\"x\":{\"digest\":\"d1\",\"list\":[\"a\",1,true]},"
                  "\"turnPwd\":\"t1\",\"recordingPwdEncrypted\":\"e1\",\"recordingUsrEncrypted\":\"e2\","
                  "\"q\":\"say \\\"hi\\\"\"}";
    json_io msg(text);
    ASSERT_TRUE(msg.decode());
    std::string out = SignalingLogText(&msg, msg.get_object(JSON_ID_NONE, nullptr));
    EXPECT_EQ(out, "{\"mt\":\"SetClient\",\"pwd\":\"***\",\"x\":{\"digest\":\"***\",\"list\":[\"a\",1,true]},"
                   "\"turnPwd\":\"***\",\"recordingPwdEncrypted\":\"***\",\"recordingUsrEncrypted\":\"***\","
                   "\"q\":\"say \\\"hi\\\"\"}");
}
