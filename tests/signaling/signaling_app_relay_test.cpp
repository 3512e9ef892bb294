// The signaling app on the real API relay (web server, relay, its local
// socket) with the PBX's web app as a python3-websockets peer on
// /apirelay/client: the phone apps and the default one, the softphone's
// configuration request, the avatar provider, and a lookup answered with
// "LookupInfo".
#include <sys/stat.h>

#include <future>

#include "appservice/api_relay.h"
#include "network/local_storage.h"
#include "tests/signaling/signaling_app_stand_ins.h"
#include "tests/webserver/plugin_test_support.h"
#include "tests/test_paths.h"

using namespace plugintest;

namespace {

// Three parties must agree on this value: the relay instance is started with it, the app logs in
// with it, and the Python peer gets it on its command line. The space in it is why the peer's
// command puts it in single quotes.
const char* const RELAY_PASSWORD = "relay password";

// A failed import writes only to stderr, which is discarded, so the output is empty and holds no
// '1'. The same happens when the interpreter itself is missing.
bool HavePythonWebsockets()
{
    return Shell("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null").find('1') != std::string::npos;
}

}  // namespace

TEST(SignalingAppRelay, PhoneAvatarAndLookupApisFromAWebApp)
{
    if (!HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    debug->logging = false;
    std::string folder = MakeTempDir("signaling-app-relay");
    std::string localSocket = folder + "/a";
    // The loop runs on its own thread, so the relay and the app are created, used and deleted
    // inside loop.Run, while the test thread only waits for conditions.
    LoopThread loop;
    TestServer server(&loop, folder);
    ASSERT_TRUE(server.Start());
    IWebserverPluginProvider* plugins = CreateWebserverPluginProvider();
    ApiRelayService* relay = nullptr;
    apptest::Journal log;
    apptest::EmptyService* service = nullptr;
    apptest::RecordingSignaling* sig = nullptr;
    SignalingApp* app = nullptr;
    loop.Run([&] {
        AppServiceParams params;
        params.serviceID = "apirelay";
        relay = new ApiRelayService(loop.iomux, server.local, plugins, &params, localSocket.c_str());
        AppInstanceParams inst;
        inst.appName = "apirelay";
        inst.appDomain = "localhost";
        inst.appPassword = RELAY_PASSWORD;
        inst.webserver = server.socketPath.c_str();
        inst.webserverPath = "apirelay";
        relay->AppStart(&inst);
    });
    struct stat st;
    // The lookup may give null, so each condition below tests the pointer before it uses it.
    auto relayInstance = [&] { return static_cast<ApiRelay*>(relay->FindInstance("apirelay", "localhost")); };
    ASSERT_TRUE(loop.WaitFor([&] { return relayInstance() && relayInstance()->IsWebRootSet(); }));
    // The app is handed this path when it is constructed, so the socket has to exist by then.
    ASSERT_TRUE(loop.WaitFor([&] { return stat(localSocket.c_str(), &st) == 0; }));
    loop.Run([&] {
        AppServiceParams params;
        params.serviceID = "signaling";
        service = new apptest::EmptyService(loop.iomux, &params);
        sig = new apptest::RecordingSignaling(service, &log);
        std::string relayUrl = "ws://127.0.0.1:" + std::to_string(server.httpPort) + "/apirelay/local";
        // The launcher user, the notifications, the call screen and the registration user are all
        // null here. Only the relay side and the signaling instance take part in this test.
        app = new SignalingApp(loop.iomux, nullptr, nullptr, server.local, server.tcp, server.tls, nullptr, nullptr,
                               relayUrl.c_str(), RELAY_PASSWORD, "/nonexistent/", localSocket.c_str(), nullptr,
                               nullptr);
        app->SetSignaling(sig);
    });
    ASSERT_TRUE(loop.WaitFor([&] { return app->IsReady(); }));

    // Shell blocks until the script ends, so it runs on a thread of its own. The timeout of 120
    // seconds bounds the later peer.get(), and 2>&1 puts a Python traceback into the text that the
    // failure messages print.
    auto peer = std::async(std::launch::async, [&] {
        return Shell(std::string("timeout 120 /usr/bin/python3 ") + testpaths::Source("/tests/signaling/app_relay_peer.py ") +
                     std::to_string(server.httpPort) + " '" + RELAY_PASSWORD + "' 2>&1");
    });
    ASSERT_TRUE(loop.WaitFor([&] { return app->DefaultProviderName() != nullptr; }, 60000));
    loop.Run([&] {
        EXPECT_STREQ(app->DefaultProviderName(), "hw1");
        std::vector<std::string> apps;
        for (SignalingAppPhoneApps* p = app->PhoneApps().front(); p; p = p->goNext())
            apps.push_back(apptest::S(p->hw) + " " + apptest::S(p->app));
        EXPECT_EQ(apps, (std::vector<std::string>{ "hw1 softphone", "desk7 phone" }));
        EXPECT_STREQ(app->AvatarConsumer()->BaseUrl(), "https://pbx/users/avatar.png");
        // Signaling asks for a name: the lookup goes to every provider.
        app->LookUp("201", "201", "00", "0", "9", "49", "7031", "201");
    });
    ASSERT_TRUE(loop.WaitFor([&] { return log.Has("LookupInfo 201"); }, 60000));
    std::string out = peer.get();
    EXPECT_NE(out.find("login True\n"), std::string::npos) << out;
    // Nothing has called SaveCredentials or SaveRegistration, so the default softphone counts as
    // not configured and is sent this request.
    EXPECT_NE(out.find("request com.velmora.phone hw1 {\"mt\":\"ConfigureSoftphone\"}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("request com.velmora.phonelookup * 201 {\"mt\":\"Lookup\",\"lookup\":\"201\",\"prefixIntl\":"
                       "\"00\",\"prefixNtl\":\"0\",\"prefixExt\":\"9\",\"country\":\"49\",\"area\":\"7031\","
                       "\"subscriber\":\"201\"}\n"),
              std::string::npos)
        << out;

    // The shutdown as the loop would run it for this one handler.
    loop.Run([&] { app->Shutdown(); });
    // The relay connection must be closed before the app is deleted. The app then goes before the
    // signaling instance it points to, and that instance before its service.
    EXPECT_TRUE(loop.WaitFor([&] { return app->RelayClosed(); }));
    loop.Run([&] {
        delete app;
        delete sig;
        delete service;
        relay->AppServiceShutdown();
    });
    // AppServiceShutdown only starts the end of the instances, so the service is deleted once none
    // is left.
    EXPECT_TRUE(loop.WaitFor([&] { return !relay->HasInstances(); }));
    loop.Run([&] { delete relay; });
    delete plugins;
    Shell("rm -rf " + folder);
    debug->logging = true;
}
