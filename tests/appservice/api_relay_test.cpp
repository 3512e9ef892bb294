// The API relay on the real web server and its local socket, with
// python3-websockets web apps and python local services at both ends; the
// API websocket client's reconnection and login; the launcher API between a
// python web app and a recording user.
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <vector>

#include "appservice/api_relay.h"
#include "appservice/apiwebsocket_client.h"
#include "appservice/launcherapihandler.h"
#include "tests/webserver/plugin_test_support.h"
#include "tests/test_paths.h"

using namespace plugintest;

namespace {

const char* const RELAY_PASSWORD = "relay password";

bool HavePythonWebsockets()
{
    // The script prints 1 only if the import worked, and its error text is discarded, so a '1' in
    // the output means the module is there.
    return Shell("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null").find('1') != std::string::npos;
}

std::string Peer()
{
    // The time limit of 120 seconds ends a peer that hangs. The trailing space lets callers append
    // the mode and its arguments directly.
    return std::string("timeout 120 /usr/bin/python3 ") + testpaths::Source("/tests/appservice/api_peer.py ");
}

// Records the client's callbacks for the tests to wait on. They change while the loop runs, so
// tests look at them through WaitFor or Run.
class Client : public ApiWebsocketClient {
public:
    using ApiWebsocketClient::ApiWebsocketClient;
    void ApiWebsocketClientCloseComplete() override { closed = true; }
    void ApiWebsocketClientConnected() override { connected++; }
    void ApiWebsocketClientDisconnected() override
    {
        // Both lists grow by one entry per loss, so entry i of each belongs to the same
        // disconnect.
        disconnects.push_back(std::chrono::steady_clock::now());
        // The delay of the retry that is scheduled right after this call.
        retryDelays.push_back(RetryDelay());
    }
    bool closed = false;
    int connected = 0;
    std::vector<std::chrono::steady_clock::time_point> disconnects;
    std::vector<unsigned> retryDelays;
};

// Counts how often its API connection came up, which lets a test tell the registration after a
// restart (2) from the first one (1).
class Provider : public ApiProvider {
public:
    Provider(ApiWebsocketClient* c) : ApiProvider(c, "api.test", "Test") {}
    void ApiProviderRecv(ApiWebsocketClient*, const char*, const char*, const char*, json_io*, uint16) override {}
    void ApiProviderConnected() override { connected++; }
    int connected = 0;
};

// Every call a launcher user gets, as text.
class Recorder : public ULauncherApi {
public:
    void LauncherApiAddNotification(const char* ref, int type, const char* title, const char*, const char*,
                                    const char*, const char*, const char*, const char*, const char*, const char*,
                                    const char*, int) override
    {
        // Reference, type and title are joined without separators: ref " c1\n r7", type 4 and
        // title "Hi" become "Add[ c1\n r7]4Hi".
        calls.push_back("Add[" + std::string(ref) + "]" + std::to_string(type) + (title ? title : ""));
    }
    void LauncherApiRemoveNotification(const char* ref) override { calls.push_back("Remove[" + S(ref) + "]"); }
    void LauncherApiSetBadgeCount(const char* ref, unsigned count, const char*) override
    {
        calls.push_back("Badge[" + S(ref) + "]" + std::to_string(count));
    }
    void LauncherApiShowIfLocked(const char* ref, bool show) override
    {
        calls.push_back("ShowIfLocked[" + S(ref) + "]" + (show ? "true" : "false"));
    }
    void LauncherApiDisablePowerSaving(bool active) override
    {
        calls.push_back(std::string("DisablePowerSaving ") + (active ? "true" : "false"));
    }
    void LauncherApiClosed(ILauncherApi*) override { calls.push_back("Closed"); }
    // Makes a missing reference visible as text, since a std::string must not be built from null.
    static std::string S(const char* s) { return s ? s : "(none)"; }
    bool Has(const std::string& c) const
    {
        for (const std::string& x : calls)
            if (x == c) return true;
        return false;
    }
    std::vector<std::string> calls;
};

// Silences debug logging for a scope, also when an ASSERT leaves the test early. The destructor
// switches logging on without restoring an earlier state, so scopes must not be nested: the end of
// the inner one would end the silence of the outer one too.
struct Quiet {
    Quiet() { debug->logging = false; }
    ~Quiet() { debug->logging = true; }
};

}  // namespace

// One loop thread, web server and relay serve the whole suite. A test that stops the relay must
// therefore start it again, and each one has to close its sessions, because others check the
// session counts.
class ApiRelayServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = MakeTempDir("apirelay");
        localSocket = folder + "/a";
        loop = new LoopThread;
        server = new TestServer(loop, folder);
        // The outcome is only stored here and in ready; SetUp turns a failure into a failed test
        // before a test body uses the relay.
        serverUp = server->Start();
        provider = CreateWebserverPluginProvider();
        // The service lives on the loop, so it is created, used and deleted there.
        loop->Run([] {
            AppServiceParams params;
            params.serviceID = "apirelay";
            service = new ApiRelayService(loop->iomux, server->local, provider, &params, localSocket.c_str());
            StartRelay();
        });
        ready = WaitRelay();
    }
    // Also used to bring the relay back after a stop. It must run on the loop thread, so callers
    // wrap it in Run.
    static void StartRelay()
    {
        AppInstanceParams app;
        app.appName = "apirelay";
        app.appDomain = "localhost";
        app.appPassword = RELAY_PASSWORD;
        app.webserver = server->socketPath.c_str();
        app.webserverPath = "apirelay";
        service->AppStart(&app);
    }
    // Gives null while the instance is stopped, which is why WaitRelay tests the pointer before
    // using it.
    static ApiRelay* Relay() { return static_cast<ApiRelay*>(service->FindInstance("apirelay", "localhost")); }
    static bool WaitRelay()
    {
        struct stat st;
        // The relay is usable only when both ways in exist: its path on the web server and the
        // file of its local socket.
        return loop->WaitFor([] { return Relay() && Relay()->IsWebRootSet(); }) &&
               loop->WaitFor([&] { return stat(localSocket.c_str(), &st) == 0; });
    }
    static void TearDownTestSuite()
    {
        // Shutdown takes time, so the service may be deleted only when its last instance is gone.
        // The server goes before the loop it was built on, and the provider goes after the service
        // that was given it.
        loop->Run([] { service->AppServiceShutdown(); });
        loop->WaitFor([] { return !service->HasInstances(); });
        loop->Run([] { delete service; });
        delete server;
        delete loop;
        delete provider;
        Shell("rm -rf " + folder);
    }
    void SetUp() override
    {
        ASSERT_TRUE(serverUp);
        ASSERT_TRUE(ready);
    }
    void NeedPython()
    {
        if (!HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    }
    static std::string LocalUrl()
    {
        return "ws://127.0.0.1:" + std::to_string(server->httpPort) + "/apirelay/local";
    }
    // Closes the client and waits until it is gone.
    static void Finish(Client* c)
    {
        // Close completes later, so the client may be deleted only after its close callback has
        // set closed. Both steps run on the loop.
        loop->Run([c] { c->Close(); });
        EXPECT_TRUE(loop->WaitFor([c] { return c->closed; }));
        loop->Run([c] { delete c; });
    }

    static std::string folder;
    static std::string localSocket;
    static LoopThread* loop;
    static TestServer* server;
    static bool serverUp;
    static bool ready;
    static IWebserverPluginProvider* provider;
    static ApiRelayService* service;
};

std::string ApiRelayServer::folder;
std::string ApiRelayServer::localSocket;
LoopThread* ApiRelayServer::loop;
TestServer* ApiRelayServer::server;
bool ApiRelayServer::serverUp;
bool ApiRelayServer::ready;
IWebserverPluginProvider* ApiRelayServer::provider;
ApiRelayService* ApiRelayServer::service;

TEST_F(ApiRelayServer, PythonWebAppsAndLocalServices)
{
    NeedPython();
    // The password contains a space and therefore needs the single quotes. Shell returns when the
    // peer has ended, so its whole output is available for the checks.
    std::string out = Shell(Peer() + "relay " + std::to_string(server->httpPort) + " " + localSocket + " '" +
                            RELAY_PASSWORD + "' 2>&1");
    const char* expected[] = {
        "info True False\n",
        "greeting {\"mt\":\"ApiUpdate\",\"apis\":{}}\n",
        // Both registrations and the model (not the unregistered one).
        "late [('ApiModel', True, False), ('RegisterApi', False, True), ('RegisterApi', True, False)]\n",
        // Becoming current shows its (still empty) announcements first.
        "update1 ApiUpdate {} ApiUpdate {\"api.x\":{\"c\":{}}}\n",
        "update2 ApiObsolete {\"api.x\":{\"c\":{}}} ApiUpdate {\"api.y\":{\"c\":{}}}\n",
        "second ApiObsolete {\"api.y\":{\"c\":{}}} ApiUpdate {} ApiUpdate {\"api.z\":{\"d\":{}}}\n",
        "star q1 q1 True\n",
        "named q2\n",
        "result True q2 {\"ok\":true}\n",
        "local-request True l1\n",
        "local-result l1 {\"r\":1}\n",
        "stream {\"t\":\"a}b{\\\"c\"} {\"n\":2}\n",
        "a-closed [('ApiConsumerClosed', None, True, False), ('DeregisterApi', 'api.one', False, True)]\n",
        "c2-closed True ApiObsolete {\"api.z\":{\"d\":{}}} ApiUpdate {\"api.y\":{\"c\":{}}}\n",
    };
    // Each line is looked for on its own, so their order is not checked, but the newline in the
    // text pins where a line ends. On a miss the peer's whole output is printed.
    for (const char* line : expected) EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    // Waits until the relay has noticed that the peer is gone, so that later tests start from
    // session counts of zero.
    EXPECT_TRUE(loop->WaitFor([] { return Relay()->LocalSessionCount() == 0 && Relay()->ClientSessionCount() == 0; }));
}

TEST_F(ApiRelayServer, ClientRegistersAgainAfterARelayRestartRetryingOneTwoFourSecondsApart)
{
    Quiet quiet;
    Client* c = nullptr;
    Provider* p = nullptr;
    loop->Run([&] {
        c = new Client(loop->iomux, server->local, server->tcp, server->tls, nullptr, nullptr, LocalUrl().c_str(),
                       RELAY_PASSWORD, "Restarting service", nullptr);
        p = new Provider(c);
    });
    // Ready alone is not enough: the provider must have been told as well, so that its count of 2
    // later proves a second registration.
    ASSERT_TRUE(loop->WaitFor([&] { return c->IsReady() && p->connected == 1; }));
    // "@local-" is seven characters long; what follows is left open.
    EXPECT_EQ(strncmp(c->GetName(), "@local-", 7), 0);
    // Taken before the relay goes: every retry comes later than this by at
    // least the delays scheduled before it, however late the loop sees it.
    auto stopped = std::chrono::steady_clock::now();
    loop->Run([] { service->AppStop("apirelay", "localhost"); });
    // The first loss, then three failed attempts while the relay is down.
    ASSERT_TRUE(loop->WaitFor([&] { return c->disconnects.size() >= 4; }, 30000));
    std::vector<std::chrono::steady_clock::time_point> d;
    std::vector<unsigned> delays;
    // Copied on the loop because the client goes on retrying and appending while the test
    // computes.
    loop->Run([&] {
        d = c->disconnects;
        delays = c->retryDelays;
    });
    // The schedule as set at each loss, then as it ran.
    const unsigned wanted[] = { 1000, 2000, 4000 };
    for (int i = 0; i < 3; i++) EXPECT_EQ(delays[i], wanted[i]) << "retry " << i;
    double scheduled = 0;
    for (int i = 0; i < 3; i++) {
        // The sum runs 1, 3, 7 seconds, so the second to fourth loss must come at least 0.95, 2.95
        // and 6.95 seconds after the stop. The 0.05 allows for small timer differences.
        scheduled += wanted[i] / 1000.0;
        EXPECT_GE(std::chrono::duration<double>(d[i + 1] - stopped).count(), scheduled - 0.05) << "retry " << i;
        // A gap past the next delay would mean a retry was skipped.
        double gap = std::chrono::duration<double>(d[i + 1] - d[i]).count();
        // The limits come to 5, 7 and 11 seconds, wide enough for a slow machine.
        EXPECT_LT(gap, wanted[i] / 1000.0 * 2 + 3) << "retry " << i;
    }
    loop->Run([] { StartRelay(); });
    ASSERT_TRUE(WaitRelay());
    // The same client and provider must recover by themselves. The long limit leaves time for the
    // retry delay that is already running when the relay returns.
    EXPECT_TRUE(loop->WaitFor([&] { return c->IsReady() && p->connected == 2; }, 30000));
    EXPECT_TRUE(loop->WaitFor([] { return Relay()->LocalSessionCount() == 1; }));
    Finish(c);
}

TEST_F(ApiRelayServer, AWrongPasswordIsClosed)
{
    Quiet quiet;
    Client* c = nullptr;
    loop->Run([&] {
        c = new Client(loop->iomux, server->local, server->tcp, server->tls, nullptr, nullptr, LocalUrl().c_str(),
                       "not the password", "Wrong", nullptr);
    });
    // The first disconnect is the sign that the login was refused; the client would otherwise go
    // on retrying.
    ASSERT_TRUE(loop->WaitFor([&] { return !c->disconnects.empty(); }));
    loop->Run([&] {
        // Checked on the loop, so the client and the relay cannot change between the checks. A
        // count of 0 for connected shows that the login never succeeded, not even briefly.
        EXPECT_FALSE(c->IsReady());
        EXPECT_EQ(c->connected, 0);
        EXPECT_EQ(Relay()->LocalSessionCount(), 0u);
    });
    Finish(c);
}

TEST_F(ApiRelayServer, LauncherApiBetweenAPythonWebAppAndItsUser)
{
    NeedPython();
    Quiet quiet;
    Recorder recorder;
    LauncherApiHandlerService* launcher = nullptr;
    loop->Run([&] {
        AppServiceParams params;
        params.serviceID = "launcherapi";
        launcher = new LauncherApiHandlerService(loop->iomux, nullptr, server->local, server->tcp, server->tls,
                                                 nullptr, &params, LocalUrl().c_str(), RELAY_PASSWORD,
                                                 "Ordalis for iOS", localSocket.c_str());
        AppInstanceParams app;
        app.appName = "launcherapi";
        app.appDomain = "localhost";
        launcher->AppStart(&app);
        ILauncherApi* api = launcher->GetInstance();
        ASSERT_NE(api, nullptr);
        api->AddUser(&recorder);
        // Shows up again as "close":true in the peer's output, which is checked below.
        api->SetClose(true);
        // Waits in the backlog until a web app announces the phone API.
        api->StartCall("sip:bob", "123", "Bob", 0);
    });
    std::string url = "ws://127.0.0.1:" + std::to_string(server->httpPort) + "/apirelay/client";
    // Shell blocks until the script ends, so it runs on a thread of its own while the test drives
    // the launcher. If an ASSERT leaves early, the future's destructor still waits for the script,
    // which its time limit bounds.
    auto peer = std::async(std::launch::async,
                           [&] { return Shell(Peer() + "launcher " + url + " '" + RELAY_PASSWORD + "' 2>&1"); });
    ASSERT_TRUE(loop->WaitFor([&] { return recorder.Has("Add[ c1\n r7]4Hi"); }, 60000));
    // Set only after the web app's notification has arrived, so the app is known to be connected
    // by then.
    loop->Run([&] { launcher->GetInstance()->SetGsmState(true, 2); });
    // This is the last call expected from the peer's run, so the list of calls is complete for the
    // comparison of its tail below.
    ASSERT_TRUE(loop->WaitFor([&] { return recorder.Has("DisablePowerSaving false"); }, 60000));
    std::string out = peer.get();
    EXPECT_NE(out.find("login True\nregister True\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"close\":true"), std::string::npos) << out;
    EXPECT_NE(out.find("request com.velmora.phone True {\"mt\":\"StartCall\",\"num\":\"123\",\"sip\":\"sip:bob\","
                       "\"adjust\":true,\"dn\":\"Bob\"}\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("republished {\"state\":\"Offhook\"}\n"), std::string::npos) << out;
    loop->Run([&] {
        // The last four calls must be the cleanup, in exactly this order. Their reference " c1\n"
        // is the leading part of " c1\n r7", under which the notification was added.
        std::vector<std::string> tail(recorder.calls.end() - 4, recorder.calls.end());
        std::vector<std::string> want = { "Remove[ c1\n]", "Badge[ c1\n]0", "ShowIfLocked[ c1\n]false",
                                          "DisablePowerSaving false" };
        EXPECT_EQ(tail, want);
        EXPECT_TRUE(recorder.Has("DisablePowerSaving true"));
    });
    // The user must outlive the launcher, which still reports "Closed" to it during shutdown. The
    // launcher is deleted only after its instances are gone.
    loop->Run([&] { launcher->AppServiceShutdown(); });
    EXPECT_TRUE(loop->WaitFor([&] { return !launcher->HasInstances(); }));
    loop->Run([&] {
        EXPECT_TRUE(recorder.Has("Closed"));
        delete launcher;
    });
}
