// The app proxy service in process, on the real web server: what it tells
// its user (ready, websocket states) and what Cacheable keeps in the state
// file.
#include <mutex>
#include <utility>
#include <vector>

#include "appservice/appproxy/appproxy.h"
#include "tests/nginx_launcher.h"
#include "tests/webserver/plugin_test_support.h"
#include "tests/webserver/server_process.h"

using namespace plugintest;

namespace {

// The service's callbacks write here while the test thread reads, so the flag is atomic and the
// list is touched only under the mutex.
class Recorder : public UAppProxy {
public:
    void AppProxyReady() override { ready = true; }
    // Which origins are the client's is the program's choice (its own
    // tests); this service's origins all are.
    bool AppProxyOriginAllowed(const char*, const char*) override { return true; }
    void AppProxyWebsocketState(const char* url, bool connected) override
    {
        std::lock_guard<std::mutex> l(mutex);
        states.emplace_back(url, connected);
    }
    // Returns a copy made under the lock, so a caller can walk the states while further callbacks
    // append to the list.
    std::vector<std::pair<std::string, bool>> States()
    {
        std::lock_guard<std::mutex> l(mutex);
        return states;
    }
    std::atomic<bool> ready{ false };
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> states;
};

}  // namespace

// Runs one service with one instance behind a web server started for each test. The service lives
// on the loop's thread, so the tests reach its methods through loop->Run(), which returns only
// after the function has run.
class AppProxyServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = MakeTempDir("appproxy");
        // The trailing slash matters, since the paths below are built by plain appending, as in
        // working + "appproxy/manifests.json".
        working = folder + "/appproxy/";
        Shell("mkdir -p '" + working + "'");
        loop = new LoopThread;
        server = new TestServer(loop, folder);
        // A failed assertion leaves only SetUp. TearDown still runs, with service and provider
        // still null.
        ASSERT_TRUE(server->Start());
        provider = CreateWebserverPluginProvider();
        loop->Run([this] {
            AppServiceParams params;
            params.serviceID = "appproxy";
            service = new AppProxyService(loop->iomux, server->local, provider, server->tcp, server->tls, &params,
                                          &recorder, false);
            AppInstanceParams app;
            app.appName = "appproxy";
            app.appDomain = "localhost";
            app.webserver = server->socketPath.c_str();
            app.webserverPath = "/appproxy";
            app.workingPath = working.c_str();
            // Starting is only begun here. The instance counts as usable once AppProxyReady() has
            // set the flag, which the wait below needs before a test may send requests.
            service->AppStart(&app);
        });
        ASSERT_TRUE(loop->WaitFor([this] { return recorder.ready.load(); }));
    }
    void TearDown() override
    {
        // The service is null if SetUp gave up early. Otherwise the order is fixed: ask for the
        // shutdown, wait until the last instance is gone, and only then delete, with both service
        // calls made on the loop's thread.
        if (service) {
            loop->Run([this] { service->AppServiceShutdown(); });
            loop->WaitFor([this] { return !service->HasInstances(); });
            loop->Run([this] { delete service; });
        }
        // The server was built on the loop, so it goes before it. The folder is removed last, when
        // nothing that works in it is left.
        delete server;
        delete loop;
        delete provider;
        Shell("rm -rf '" + folder + "'");
    }
    // What follows "ext/" names the origin and the path on it. Base() + "pbx:8080/app/index.htm"
    // stands for /app/index.htm on pbx:8080.
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(server->httpPort) + "/appproxy/ext/"; }

    std::string folder, working;
    // The null defaults let TearDown run after a SetUp that stopped halfway.
    LoopThread* loop = nullptr;
    TestServer* server = nullptr;
    IWebserverPluginProvider* provider = nullptr;
    AppProxyService* service = nullptr;
    // The service holds a pointer to this member. TearDown deletes the service before the
    // fixture's members are destroyed, so the pointer stays valid for the service's whole life.
    Recorder recorder;
};

// Makes five calls of which just the first may leave a key. The others have a name that climbs out
// of the directory, an empty name, no page URL, and a page URL without a path under the proxy.
TEST_F(AppProxyServiceTest, CacheableKeysReachTheStateFileOnlyWhenSafe)
{
    loop->Run([this] {
        // The name replaces the last segment of the page's path: ".../ext/pbx:8080/app/index.htm"
        // with "list.json" gives the key "appproxy/ext/pbx:8080/app/list.json".
        service->Cacheable((Base() + "pbx:8080/app/index.htm").c_str(), "list.json");
        service->Cacheable((Base() + "pbx:8080/app/index.htm").c_str(), "../../x.json");
        service->Cacheable((Base() + "pbx:8080/app/index.htm").c_str(), "");
        service->Cacheable(nullptr, "y.json");
        service->Cacheable("http://127.0.0.1", "z.json");
    });
    // The instance keeps its state one level below its working path, so the whole path is folder +
    // "/appproxy/appproxy/manifests.json".
    std::string state = working + "appproxy/manifests.json";
    if (!HaveProgram("jq")) GTEST_SKIP() << MissingProgram("jq");
    // jq's exit status is not asked: the loop of this process may reap the
    // child before pclose does. Its output tells all.
    std::string keys = Shell("jq -r '.cacheables[]' '" + state + "'");
    // The comparison is with the complete output, one line with its newline, so a key left by one
    // of the four refused calls would show as an extra line.
    EXPECT_EQ("appproxy/ext/pbx:8080/app/list.json\n", keys) << wstest::ReadAll(state);
    // Registering a cacheable adds no entry to the manifests or to the redirects.
    EXPECT_EQ("[0,0]\n", Shell("jq -c '[(.manifests | length), (.redirects | length)]' '" + state + "'"));
    // Nothing was made outside the working directory.
    EXPECT_NE(0, access((folder + "/x.json").c_str(), F_OK));
}

// Sends one message through the proxy to an echo server and back, then looks for the open and the
// close among the states the recorder collected.
TEST_F(AppProxyServiceTest, WebsocketStateIsReportedOpenThenClosed)
{
    // The "1" is printed only if the import worked, so the output answers the question without the
    // exit status.
    if (Shell("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    // Switched on before the client connects, so that the open is reported as well as the close.
    loop->Run([this] { service->ReportWebsocketState(true); });
    uint16_t port = testports::LoopbackPort();
    std::string echo = folder + "/echo.py";
    // The script stands in double quotes for the shell, so its Python strings use single quotes,
    // and printf '%s' writes it without interpreting it.
    Shell("printf '%s' \"import asyncio, websockets\n"
          "async def echo(ws):\n"
          "    async for m in ws: await ws.send(m)\n"
          "async def main():\n"
          "    async with websockets.serve(echo, '127.0.0.1', " + std::to_string(port) + "):\n"
          "        await asyncio.Future()\n"
          "asyncio.run(main())\n\" > '" + echo + "'");
    pid_t pid = wstest::Spawn({ "/usr/bin/python3", echo });
    // The echo server needs time to start. A client sent earlier would fail at the origin and not
    // at the proxy.
    ASSERT_TRUE(wstest::WaitForPort(port));
    // The client talks to the proxy's port and names the echo server in the path. The reported URL
    // is the origin's own, as built in url below, without the proxy's prefix.
    std::string ws = "ws://127.0.0.1:" + std::to_string(server->httpPort) + "/appproxy/ext/127.0.0.1:" +
                     std::to_string(port) + "/echo";
    // Shell() returns when the client has ended, so its websocket is closed by then. The 20 second
    // limit ends a hanging exchange, and 2>&1 puts a Python error into the text that is compared.
    std::string out = Shell("/usr/bin/python3 -c \"\nimport asyncio, websockets\nasync def main():\n"
                            "    async with websockets.connect('" + ws + "') as w:\n"
                            "        await w.send('hi'); print(await w.recv())\n"
                            "asyncio.run(asyncio.wait_for(main(), 20))\n\" 2>&1");
    wstest::Stop(pid, SIGKILL);
    EXPECT_EQ("hi\n", out);
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/echo";
    // The close reaches the recorder through the loop and may come after the client has ended, so
    // it is waited for.
    EXPECT_TRUE(loop->WaitFor([&] {
        auto s = recorder.States();
        return !s.empty() && s.back() == std::make_pair(url, false);
    }));
    // The last entry is the close, so an open found in the list came before it.
    bool sawOpen = false;
    for (auto& s : recorder.States())
        if (s == std::make_pair(url, true)) sawOpen = true;
    EXPECT_TRUE(sawOpen);
}

// Variants of a cacheable: an answer to a GET whose first query value names
// it is kept beside the key, and later requests take it from disk or from
// the origin by its age and whether a web app is connected.
class AppProxyVariants : public AppProxyServiceTest {
protected:
    // Adds an nginx as the origin behind the proxy, serving files from root on a port of its own.
    void SetUp() override
    {
        AppProxyServiceTest::SetUp();
        // A fatal failure in the base class returns only from that SetUp, so it has to be asked
        // for here before going on with a half-built fixture.
        if (HasFatalFailure()) return;
        if (!HaveProgram("nginx") || !HaveProgram("curl")) GTEST_SKIP() << MissingProgram("nginx or curl");
        root = folder + "/www";
        Shell("mkdir -p '" + root + "/data'");
        originPort = testports::LoopbackPort();
        std::string http = "  include /etc/nginx/mime.types;\n  access_log " + folder + "/access.log;\n"
                           "  server {\n    listen 127.0.0.1:" + std::to_string(originPort) + ";\n    root " +
                           root + ";\n  }\n";
        ASSERT_TRUE(nginx.Start(folder, http, originPort, NginxLauncher::Options())) << nginx.error;
    }
    void TearDown() override
    {
        // Also reached when SetUp skipped before nginx was started. The origin stops first because
        // its root and its log lie in the folder that the base class removes.
        nginx.Stop();
        AppProxyServiceTest::TearDown();
    }
    std::string Origin() const { return "127.0.0.1:" + std::to_string(originPort); }
    std::string KeyDir(const std::string& name) const
    {
        return working + "appproxy/ext/127.0.0.1!" + std::to_string(originPort) + "/data/" + name;
    }
    // A cacheable whose variant 42 was stored age seconds ago.
    void Prepare(const std::string& name, long age)
    {
        // The origin and the stored variant hold different texts, so the body of an answer tells
        // which of them it came from.
        WriteFile(root + "/data/" + name, "origin\n");
        Shell("mkdir -p '" + KeyDir(name) + "'");
        WriteFile(KeyDir(name) + "/42.json", "disk\n");
        // The file's modification time serves as the age. An age of 30 gives a time 30 seconds
        // ago, and a negative one such as -3600 gives a time one hour ahead.
        Shell("touch -d @" + std::to_string((long)time(nullptr) - age) + " '" + KeyDir(name) + "/42.json'");
        loop->Run([&] { service->Cacheable((Base() + Origin() + "/data/page.htm").c_str(), name.c_str()); });
    }
    std::string Get(const std::string& name, const std::string& query)
    {
        // Errors of curl go into the returned text, so a failed request shows up in the comparison
        // instead of as an empty answer.
        return Shell("curl -sS --max-time 20 '" + Base() + Origin() + "/data/" + name + query + "' 2>&1");
    }
    static void WriteFile(const std::string& path, const std::string& text)
    {
        // A file that can't be opened is passed over in silence. The test then fails later, where
        // it compares the content.
        FILE* f = fopen(path.c_str(), "w");
        if (!f) return;
        fputs(text.c_str(), f);
        fclose(f);
    }

    std::string root;
    uint16_t originPort = 0;
    NginxLauncher nginx;
};

TEST_F(AppProxyVariants, AnswerIsStoredUnderTheFirstQueryValue)
{
    WriteFile(root + "/data/list.json", "[1,2,3]\n");
    // Must stay as it is while the queries below try names that climb out of the key's directory.
    WriteFile(folder + "/sentinel", "untouched\n");
    loop->Run([&] { service->Cacheable((Base() + Origin() + "/data/page.htm").c_str(), "list.json"); });
    // The first value, 42, becomes the file name 42.json. The second parameter only makes the
    // query long enough to name a variant.
    EXPECT_EQ("[1,2,3]\n", Get("list.json", "?id=42&x=1"));
    // The client may have its answer before the file is complete, so the content is polled for.
    ASSERT_TRUE(loop->WaitFor([&] { return wstest::ReadAll(KeyDir("list.json") + "/42.json") == "[1,2,3]\n"; }));
    // Values that are no file name are forwarded and not kept.
    for (const char* q : { "?id=../../x&y=1", "?id=%2e%2e&y=1", "?id=..%2f..%2fsentinel&y=1", "?id=a/b&y=1" })
        EXPECT_EQ("[1,2,3]\n", Get("list.json", q)) << q;
    // A single parameter names no variant.
    EXPECT_EQ("[1,2,3]\n", Get("list.json", "?id=7"));
    // A file that must not appear can't be waited for, so a wrongly stored one gets this long to
    // show up.
    usleep(200000);
    // Exactly one name: neither "?id=7" nor one of the refused values has left a file beside the
    // variant.
    EXPECT_EQ("42.json\n", Shell("ls '" + KeyDir("list.json") + "'"));
    EXPECT_EQ("untouched\n", wstest::ReadAll(folder + "/sentinel"));
    EXPECT_NE(0, access((working + "x.json").c_str(), F_OK));
}

// Asks for stored variants of different ages, first without and then with an open websocket
// through the proxy. Without one, even a variant three days old comes from disk. With one, 30
// seconds is still fresh and two hours is not.
TEST_F(AppProxyVariants, AgeDecidesBetweenDiskAndOrigin)
{
    // Each row has a key of its own, so an answer fetched and stored for one row can't change the
    // result of another.
    struct Row {
        const char* name;
        long age;
        const char* query;
        bool webApp;     // a websocket through the proxy is open
        const char* expect;
    } rows[] = {
        { "a.json", 30, "?id=42&x=1", false, "disk\n" },
        { "b.json", 7200, "?id=42&x=1", false, "disk\n" },
        { "c.json", 3 * 86400, "?id=42&x=1", false, "disk\n" },
        { "d.json", 30, "?id=42&x=1", true, "disk\n" },
        { "e.json", 7200, "?id=42&x=1", true, "origin\n" },
        { "f.json", 3 * 86400, "?id=42&x=1", true, "origin\n" },
        { "g.json", -3600, "?id=42&x=1", true, "disk\n" },
        { "h.json", 30, "?id=42&no-cache", true, "origin\n" },
    };
    for (const Row& r : rows) Prepare(r.name, r.age);
    // The rows without a web app have to come first, because the websocket opened below stays open
    // to the end of the test.
    for (const Row& r : rows) {
        if (!r.webApp) {
            EXPECT_EQ(r.expect, Get(r.name, r.query)) << r.name;
        }
    }

    if (Shell("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    loop->Run([this] { service->ReportWebsocketState(true); });
    uint16_t port = testports::LoopbackPort();
    std::string script = folder + "/ws.py";
    // The script is both ends at once: it serves the echo and connects to it through the proxy,
    // then sleeps with the websocket open while the remaining rows are asked.
    WriteFile(script, "import asyncio, sys, websockets\n"
                      "async def echo(ws):\n"
                      "    async for m in ws: await ws.send(m)\n"
                      "async def main():\n"
                      "    async with websockets.serve(echo, '127.0.0.1', " + std::to_string(port) + "):\n"
                      "        async with websockets.connect('ws://127.0.0.1:" + std::to_string(server->httpPort) +
                      "/appproxy/ext/127.0.0.1:" + std::to_string(port) + "/app') as w:\n"
                      "            await asyncio.sleep(120)\n"
                      "asyncio.run(main())\n");
    pid_t pid = wstest::Spawn({ "/usr/bin/python3", script });
    // Before the open is reported, the proxy might still answer as if no web app were connected,
    // so the rows wait for it.
    ASSERT_TRUE(loop->WaitFor([&] {
        for (auto& s : recorder.States())
            if (s.second) return true;
        return false;
    }));
    // Here a time in the future (g.json) counts as fresh, and "no-cache" in the query (h.json)
    // goes to the origin although the variant is only 30 seconds old.
    for (const Row& r : rows) {
        if (r.webApp) {
            EXPECT_EQ(r.expect, Get(r.name, r.query)) << r.name;
        }
    }
    wstest::Stop(pid, SIGKILL);
}
