// The WebDAV handlers of the plugin side: a WebDAV service over a temporary
// folder, built on them, is checked by litmus (basic, copymove, props)
// through the real web server; plus the pieces that need no server.
#include <iostream>

#include "tests/webserver/dav_test_service.h"
#include "tests/webserver/plugin_test_support.h"
#include "webserver/plugin/webserver_webdav_handler.h"

using namespace plugintest;

// Checks which names the bit mask turns into and in what order. 0x1FFF sets the low thirteen bits
// and gives twelve names, and the passthrough bit on its own gives an empty text, so a set bit
// need not add a name.
TEST(WebdavHandler, AllowTextListsTheMethodsOfTheSetBits)
{
    struct Case {
        uint32 bits;
        const char* text;
    } cases[] = {
        {0x1FFF, "GET,POST,PUT,PROPFIND,MOVE,COPY,MKCOL,DELETE,OPTIONS,LOCK,UNLOCK,PROPPATCH"},
        {WS_REQUEST_PASSTHROUGH, ""},
        {0, ""},
        {WS_REQUEST_DELETE | WS_REQUEST_GET, "GET,DELETE"},
        {0xFFFF0000u | WS_REQUEST_OPTIONS, "OPTIONS"},
    };
    for (const Case& c : cases) EXPECT_EQ(webserver_allow_text(c.bits), c.text) << c.bits;
}

// Two lookups are held to their edges here: a code without a status gives 0, which is no HTTP
// status, and a code without a name gives a fixed placeholder that must match letter for letter.
TEST(WebdavHandler, ResultCodesStandForTheirStatus)
{
    EXPECT_EQ(webserver_webdav_result_status(WEBDAV_RESULT_OK), 200u);
    EXPECT_EQ(webserver_webdav_result_status(WEBDAV_RESULT_MULTIPLE_STATUS), 207u);
    EXPECT_EQ(webserver_webdav_result_status(WEBDAV_RESULT_INSUFFICIENT_STORAGE), 507u);
    EXPECT_EQ(webserver_webdav_result_status(255), 0u);
    EXPECT_STREQ(ws_webdav_result_name(267), "<unkown ws_webdav_result_t>");
    EXPECT_STREQ(ws_webdav_result_name(WEBDAV_RESULT_LOCKED), "WEBDAV_RESULT_LOCKED");
}

TEST(WebdavTestService, XmlReaderRefusesWhatLitmusCallsInvalid)
{
    davtest::XmlReader reader;
    davtest::XmlNode doc;
    EXPECT_FALSE(reader.Parse("<foo>", &doc));
    // Namespaces in XML 1.0 does not let a prefix be bound to an empty name, so the document is
    // refused although its tags are balanced. The line before fails on an unclosed element, the
    // one after on a prefix that was not declared.
    EXPECT_FALSE(reader.Parse("<D:propfind xmlns:D='DAV:'><D:prop><bar:foo xmlns:bar=''/></D:prop></D:propfind>", &doc));
    EXPECT_FALSE(reader.Parse("<a:b/>", &doc));
    davtest::XmlNode ok;
    // The near twin of the refused case: xmlns='' without a prefix merely switches the default
    // namespace off, which is legal. A reader that refused every empty namespace would fail here.
    ASSERT_TRUE(reader.Parse("<?xml version='1.0'?><D:propfind xmlns:D='DAV:'><D:prop><x xmlns=''/></D:prop></D:propfind>", &ok));
    EXPECT_EQ(ok.ns, "DAV:");
    ASSERT_NE(ok.Child("DAV:", "prop"), nullptr);
}

// One loop, server and folder serve both tests, while each test brings its own service and plugin
// under the same name "litmus". A test therefore has to close its plugin before the next one
// starts.
class WebdavLitmus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = MakeTempDir("webdav");
        loop = new LoopThread;
        server = new TestServer(loop, folder);
        // The outcome is kept rather than checked here, so that each test asserts it for itself.
        serverUp = server->Start();
    }
    static void TearDownTestSuite()
    {
        // The server was built on the loop and goes first; the folder is removed once neither is
        // left to use it.
        delete server;
        delete loop;
        Shell("rm -rf " + folder);
    }

    static LoopThread* loop;
    static TestServer* server;
    static std::string folder;
    static bool serverUp;
};

LoopThread* WebdavLitmus::loop;
TestServer* WebdavLitmus::server;
std::string WebdavLitmus::folder;
bool WebdavLitmus::serverUp;

TEST_F(WebdavLitmus, BasicCopymoveAndPropsPassThroughTheRealServer)
{
    ASSERT_TRUE(serverUp);
    // Skipping comes before the plugin is created, so a skipped run leaves nothing to close.
    if (!HaveProgram("litmus")) GTEST_SKIP() << "litmus is not installed (Debian package litmus)";
    std::string files = folder + "/files";
    mkdir(files.c_str(), 0755);
    TestLog log;
    davtest::DavService service(files, "/litmus");
    IWebserverPluginProvider* provider = CreateWebserverPluginProvider();
    loop->Run([&] {
        service.plugin = provider->CreateWebserverPlugin(loop->iomux, server->local, &service,
                                                         server->socketPath.c_str(), "litmus", &log);
        service.plugin->HttpListen(nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    // A request sent before the service reports ready could arrive while its path is still unknown
    // to the server.
    ASSERT_TRUE(loop->WaitFor([&] { return service.ready; }));

    int status = 0;
    std::string out = Shell("cd " + folder + " && TESTS='basic copymove props' timeout 120 litmus " +
                                server->Url("/litmus/") + " 2>&1",
                            &status);
    std::cout << out;
    // A run that breaks off early prints no FAIL either. The summaries of the first and the last
    // suite show that litmus got through the whole list.
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("<- summary for `basic'"), std::string::npos) << out;
    EXPECT_NE(out.find("<- summary for `props'"), std::string::npos) << out;
    EXPECT_GT(service.requests, 50u);

    loop->Run([&] { service.plugin->Close(); });
    // The plugin holds pointers to service and log, both locals of this test, so its end is
    // awaited before they go out of scope.
    EXPECT_TRUE(loop->WaitFor([&] { return service.closed; }));
    delete provider;
}

// COPY and MOVE stay inside the service's folder: a destination under a
// sibling path that only begins with the same letters ("/litmusX/...") is
// not below the web root.
TEST_F(WebdavLitmus, DestinationOutsideTheWebRootIsRefused)
{
    ASSERT_TRUE(serverUp);
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
    std::string files = folder + "/files";
    mkdir(files.c_str(), 0755);
    // The sibling exists, so that a copy out of bounds would succeed.
    mkdir((folder + "/filesX").c_str(), 0755);
    FILE* f = fopen((files + "/source.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("inside\n", f);
    fclose(f);
    TestLog log;
    davtest::DavService service(files, "/litmus");
    IWebserverPluginProvider* provider = CreateWebserverPluginProvider();
    loop->Run([&] {
        service.plugin = provider->CreateWebserverPlugin(loop->iomux, server->local, &service,
                                                         server->socketPath.c_str(), "litmus", &log);
        service.plugin->HttpListen(nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    ASSERT_TRUE(loop->WaitFor([&] { return service.ready; }));

    // A bare prefix test would find "/litmus" in "/litmusX/escaped.txt" and keep "X/escaped.txt";
    // put behind the folder's name that gives "filesX/escaped.txt", the very file looked for
    // below.
    for (const char* method : { "COPY", "MOVE" }) {
        std::string out = Shell("curl -s -o /dev/null -w '%{http_code}' -X " + std::string(method) +
                                " -H 'Destination: " + server->Url("/litmusX/escaped.txt") + "' " +
                                server->Url("/litmus/source.txt"));
        EXPECT_EQ(out, "502") << method;
        EXPECT_NE(access((folder + "/filesX/escaped.txt").c_str(), F_OK), 0) << method << " wrote outside";
        // A refused MOVE must leave its source in place, and the copy after the loop needs that
        // file too.
        EXPECT_EQ(access((files + "/source.txt").c_str(), F_OK), 0) << method;
    }
    // The counterpart: the same COPY with a destination inside the root succeeds with 201, so the
    // refusals above come from the destination and not from the request's form.
    std::string out = Shell("curl -s -o /dev/null -w '%{http_code}' -X COPY -H 'Destination: " +
                            server->Url("/litmus/copy.txt") + "' " + server->Url("/litmus/source.txt"));
    EXPECT_EQ(out, "201");
    EXPECT_EQ(access((files + "/copy.txt").c_str(), F_OK), 0);

    loop->Run([&] { service.plugin->Close(); });
    EXPECT_TRUE(loop->WaitFor([&] { return service.closed; }));
    delete provider;
}
