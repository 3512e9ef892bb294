// App websocket sessions on the real web server: a demo service hosts a
// session at /demo with a password; python3-websockets (digests with
// hashlib, ARC4 from pycryptodome) and headless chromium (crypto.subtle)
// are the peers.
#include <fstream>
#include <map>

#include "tests/appservice/demo_service.h"
#include "tests/webserver/plugin_test_support.h"
#include "tests/test_paths.h"

using namespace plugintest;
using namespace apptest;

namespace {

// Runs whole sessions between the demo service and separate peer processes and judges them by the
// text the peers print. The server, loop thread, provider and service are static members built
// once for the suite, so sessions of different tests reach the same instance. Work on the service
// and the plugins is posted to the loop thread with Run, while the test thread waits for
// conditions with WaitFor. The browser test adds a second plugin at its own path, whose page
// reports the outcome of the login back in a request.
const char* const DEMO_PASSWORD = "demo password";

bool HavePythonWebsockets()
{
    // A failed import prints only to the discarded stderr, so a 1 in the output means that the
    // module loads.
    return Shell("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null").find('1') != std::string::npos;
}

std::string Peer()
{
    // The trailing space lets callers append the subcommand directly; timeout ends a peer that
    // still runs after 120 seconds.
    return std::string("timeout 120 /usr/bin/python3 ") + testpaths::Source("/tests/appservice/app_peer.py ");
}

}  // namespace

class AppWebsocketServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = MakeTempDir("appws");
        loop = new LoopThread;
        server = new TestServer(loop, folder);
        // The outcome is kept instead of asserted here. SetUp checks it, so each test fails by
        // itself when the server is not up.
        serverUp = server->Start();
        provider = CreateWebserverPluginProvider();
        loop->Run([] {
            AppServiceParams params;
            params.serviceID = "demo";
            service = new DemoService(loop->iomux, server->tcp, &params, provider, server->local);
            AppInstanceParams app;
            app.appName = "demo";
            app.appDomain = "example.com";
            app.appPassword = DEMO_PASSWORD;
            app.webserver = server->socketPath.c_str();
            app.webserverPath = "demo";
            service->AppStart(&app);
        });
        // last is null until AppStart has led to CreateInstance, hence the check before Ready.
        // Ready needs both plugin callbacks, so no peer connects before the path is registered.
        ready = loop->WaitFor([] { return service->last && service->last->Ready(); });
    }
    static void TearDownTestSuite()
    {
        // Shutdown only starts here: an instance stops once its sessions and plugin have closed,
        // which needs the running loop. So the service is deleted after the wait and on the loop
        // thread, and the server, which was given the loop, goes before the loop does.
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
        // The asserts come before the skip, so a server that did not start counts as a failure
        // even where python3-websockets is missing.
        ASSERT_TRUE(serverUp);
        ASSERT_TRUE(ready);
        if (!HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
    }
    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server->httpPort) + "/demo"; }

    static std::string folder;
    static LoopThread* loop;
    static TestServer* server;
    static bool serverUp;
    static bool ready;
    static IWebserverPluginProvider* provider;
    static DemoService* service;
};

std::string AppWebsocketServer::folder;
LoopThread* AppWebsocketServer::loop;
TestServer* AppWebsocketServer::server;
bool AppWebsocketServer::serverUp;
bool AppWebsocketServer::ready;
IWebserverPluginProvider* AppWebsocketServer::provider;
DemoService* AppWebsocketServer::service;

TEST_F(AppWebsocketServer, LoginAndMessagesAgainstPythonWebsockets)
{
    // The quotes keep the password, which contains a space, one shell argument. stderr is merged
    // in so that an error of the peer shows up in the failure text.
    std::string out = Shell(Peer() + "session " + Url() + " '" + DEMO_PASSWORD + "' 2>&1");
    // The lines are searched for one by one, so their order is not checked, while the newline pins
    // each line's end. The answer to Test has no result member because DemoSession leaves an empty
    // one out. In the build lines the digits need a slash behind them: /app/9/ becomes /app/1/,
    // but /app/99 gives None.
    const char* expected[] = {
        "challenge 16 True False\n",
        "login {\"mt\":\"AppLoginResult\",\"ok\":true}\n",
        "test {\"mt\":\"TestResult\",\"src\":\"s1\"}\n",
        "hash True\n",
        "second None closed\n",
        "info-empty True\n",
        "info-left-out None closed\n",
        "info-object True\n",
        "wrong None closed\n",
        "early closed\n",
        "garbage closed\n",
        "info-too-long None closed\n",
        // Only a digit segment that differs from the build is replaced; the
        // query stays.
        "build http://h/app/123/index.htm?x=/1/ -> http://h/app/1/index.htm?x=/1/\n",
        "build http://h/app/1/index.htm -> None\n",
        "build http://h/app/abc/x -> None\n",
        "build /12/x -> None\n",
        "build http://h/app/9/ -> http://h/app/1/\n",
        "build http://h/app/99 -> None\n",
    };
    for (const char* line : expected) EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    // A missing ARC4 module gives one failure that names the cause instead of two string
    // mismatches that do not.
    if (out.find("arc4 missing") != std::string::npos) {
        ADD_FAILURE() << "python3-pycryptodome is not installed (scripts/setup test)";
    }
    else {
        EXPECT_NE(out.find("arc4 secret value\n"), std::string::npos) << out;
        EXPECT_NE(out.find("decrypt from python\n"), std::string::npos) << out;
    }
}

TEST_F(AppWebsocketServer, ServersLocalLoginMakesASystemClientWithTheEmptyPassword)
{
    std::string out = Shell(Peer() + "sysclient " + std::to_string(server->httpPort) + " /demo " +
                            TestServer::PASSWORD + " 2>&1");
    // The whole output is compared, so an extra line, even one on stderr, fails the test.
    EXPECT_EQ(out, "sysClient True ok True\n");
}

// Serves the login page and its image from the web server itself (the
// server refuses websockets of foreign origins). The image is held until
// the page has reported its outcome, which holds the browser's dump of the
// page until the login is over.
class PageServer : public UWebserverPlugin, public UWebserverGet {
public:
    void WebserverPluginWebRootSet(IWebserverPlugin*) override { rootSet = true; }
    void WebserverPluginPathRegistered(IWebserverPlugin*, const char*, wsp_path_type_t) override { registered = true; }
    void WebserverPluginHttpListenResult(IWebserverPlugin* p, ws_request_type_t type, const char*, const char*,
                                         uint64) override
    {
        if (type == WS_REQUEST_GET) p->Accept(static_cast<UWebserverGet*>(this));
        else p->Cancel(WSP_CANCEL_NOT_FOUND);
    }
    void WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser) override
    {
        // Earlier calls leave the plugin alone; it is deleted with its last user. closed then lets
        // the test leave the scope of this object.
        if (lastUser) {
            delete p;
            closed = true;
        }
    }
    void WebserverGetRequestAcceptComplete(IWebserverGet* r) override
    {
        std::string name = r->GetResourceName();
        if (name.find("/slow") != std::string::npos) {
            // The image request can come before or after the result. Before it, the request is
            // kept in held; after it, there is nothing left to wait for and it is answered at
            // once.
            if (result.empty()) held = r;
            else Answer(r, "");
            return;
        }
        size_t q = name.find("/result?");
        if (q != std::string::npos) {
            // The searched text has 8 characters: in /page/result?ok it is found at 5, so the part
            // from 13 on, ok, is kept.
            result = name.substr(q + 8);
            Answer(r, "");
            if (held) Answer(held, "");
            held = nullptr;
            return;
        }
        Answer(r, page);
    }
    void Answer(IWebserverGet* r, const std::string& body)
    {
        // Send gets a pointer into this map entry, so the body has to stay until the close
        // completes. A map keeps an entry's address when others are added or erased.
        bodies[r] = body;
        r->SetTransferInfo(WSP_RESPONSE_HTML, body.size());
        // An empty body has no send and so no send result to close on; it is closed here directly.
        if (body.empty()) r->Close();
        else r->Send(bodies[r].data(), body.size());
    }
    void WebserverGetSendResult(IWebserverGet* r) override { r->Close(); }
    void WebserverGetCloseComplete(IWebserverGet* r) override
    {
        // The browser may give up the image before the result arrives; without this the later
        // Answer would use a deleted request.
        if (held == r) held = nullptr;
        bodies.erase(r);
        delete r;
    }
    std::string page;
    std::string result;
    std::map<IWebserverGet*, std::string> bodies;
    IWebserverGet* held = nullptr;
    bool rootSet = false, registered = false, closed = false;
};

TEST_F(AppWebsocketServer, HeadlessChromiumLogsInWithCryptoSubtle)
{
    std::string chromium = HaveProgram("chromium") ? "chromium" : HaveProgram("chromium-browser") ? "chromium-browser" : "";
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    PageServer pages;
    // The script hashes app, domain, sip, guid, name, challenge and password joined by colons. The
    // first five must equal the members it sends in AppLogin, or the session would compute another
    // digest.
    pages.page = R"HTML(<!DOCTYPE html><html><body>waiting<script>
async function sha(t) {
  const d = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(t));
  return Array.from(new Uint8Array(d)).map(b => b.toString(16).padStart(2, "0")).join("");
}
const ws = new WebSocket("ws://" + location.host + "/demo");
ws.onopen = () => ws.send(JSON.stringify({mt: "AppChallenge"}));
ws.onmessage = async (e) => {
  const m = JSON.parse(e.data);
  if (m.mt == "AppChallengeResult") {
    const d = await sha("demoapp:example.com:alice:g-1:Alice:" + m.challenge + ":PASSWORD");
    ws.send(JSON.stringify({mt: "AppLogin", app: "demoapp", domain: "example.com", sip: "alice", guid: "g-1",
                            dn: "Alice", digest: d}));
  } else if (m.mt == "AppLoginResult") {
    const r = m.ok ? "ok" : "failed";
    document.body.textContent = r;
    fetch("/page/result?" + r);
  }
};
ws.onerror = () => fetch("/page/result?error");
</script><img src="/page/slow"></body></html>)HTML";
    // A raw string cannot take in the constant, so an 8-character marker, which occurs once in the
    // page, is replaced by it.
    pages.page.replace(pages.page.find("PASSWORD"), 8, DEMO_PASSWORD);
    IWebserverPlugin* plugin = nullptr;
    loop->Run([&] {
        plugin = provider->CreateWebserverPlugin(loop->iomux, server->local, &pages, server->socketPath.c_str(),
                                                 "page", nullptr);
        plugin->HttpListen(nullptr);
    });
    ASSERT_TRUE(loop->WaitFor([&] { return pages.rootSet && pages.registered; }));
    std::string out = Shell("timeout 90 " + chromium +
                            " --headless --no-sandbox --disable-gpu --disable-background-networking "
                            "--disable-dev-shm-usage --user-data-dir=" + folder + "/chromium --dump-dom " +
                            "http://127.0.0.1:" + std::to_string(server->httpPort) + "/page/index.html 2>/dev/null");
    std::string result;
    // The browser has ended by now, so this covers only a result still on its way. The copy below
    // is taken on the loop thread because that thread writes the string.
    loop->WaitFor([&] { return !pages.result.empty(); }, 10000);
    loop->Run([&] { result = pages.result; });
    EXPECT_EQ(result, "ok") << out;
    // Setting textContent removes the script and the image along with the word waiting, so ok
    // stands directly behind the body tag.
    EXPECT_NE(out.find("<body>ok"), std::string::npos) << out;
    loop->Run([&] { plugin->Close(); });
    // pages lives on this stack and gets callbacks until the plugin has closed, so the test waits
    // before it returns.
    loop->WaitFor([&] { return pages.closed; });
}
