// The web server plugin through the real web server: registration and web
// roots, GET, POST and PUT answers, refusals and redirects, header safety,
// Digest protection (the server's and the plugin's own), certificates, and
// reconnection after the server went away.
#include <iostream>

#include "tests/network/test_ports.h"
#include "tests/runtime/loop_helpers.h"
#include "tests/webserver/plugin_test_support.h"
#include "webserver/plugin/webserver_get_handler.h"
#include "webserver/plugin/webserver_message_handler.h"
#include "webserver/plugin/webserver_plugin_internal.h"

using namespace plugintest;

namespace {

// One request of any of GET, POST and PUT; what it answers is up to the test.
class Req : public UWebserverGet, public UWebserverPost, public UWebserverPut {
public:
    // Runs once the whole request is in hand and is expected to call Answer(). It has to be set
    // before Accept, since the accept callback of a GET calls it directly.
    std::function<void(Req*)> onComplete;   // the body has been read (GET: at once)
    IWebserverGet* get = nullptr;
    IWebserverPost* post = nullptr;
    IWebserverPut* put = nullptr;
    std::string body;
    std::string answer;
    // Bytes of the answer already handed to Send. One past the answer's size means that Close has
    // been called, which is how More() tells the two end states apart.
    size_t sent = 0;
    char buffer[1000];   // smaller than a message, so bodies come in pieces

    // Sets status and length first and then starts the body through More(). The length goes out
    // ahead of the data, so the text must be complete here. With an empty text, sent and size are
    // both 0 and the request is closed without a Send.
    void Answer(uint32 code, const std::string& text)
    {
        answer = text;
        if (get) {
            get->SetStatusCode(code, nullptr);
            get->SetTransferInfo(WSP_RESPONSE_TEXT, text.size());
        } else if (post) {
            post->SetStatusCode(code, nullptr);
            post->SetTransferInfo(WSP_RESPONSE_TEXT, text.size());
        } else {
            put->SetStatusCode(code, nullptr);
            put->SetTransferInfo(WSP_RESPONSE_TEXT, text.size());
        }
        More();
    }
    // Sends one piece of at most WS_MAX_DATA_SIZE bytes per call. Answer() starts the chain and
    // each send result calls it again, so only one piece is under way at a time. The call that
    // finds nothing left closes the request, which puts the Close after the result of the last
    // Send.
    void More()
    {
        if (sent == answer.size()) {
            if (get) get->Close();
            if (post) post->Close();
            if (put) put->Close();
            // Moves sent past the size, so that a further send result returns at the next check
            // instead of closing a second time.
            sent++;
            return;
        }
        if (sent > answer.size()) return;
        size_t k = std::min<size_t>(answer.size() - sent, WS_MAX_DATA_SIZE);
        const char* p = answer.data() + sent;
        // The offset moves before Send is called, so a send result that came from within Send
        // would already go on from the right place.
        sent += k;
        if (get) get->Send(p, k);
        if (post) post->Send(p, k);
        if (put) put->Send(p, k);
    }

    void WebserverGetRequestAcceptComplete(IWebserverGet* r) override
    {
        get = r;
        onComplete(this);
    }
    void WebserverGetSendResult(IWebserverGet*) override { More(); }
    void WebserverGetCloseComplete(IWebserverGet* r) override
    {
        // The request was made with new and has no other owner, so the close callback frees both
        // the connection object and itself. Nothing may touch either of them afterwards.
        delete r;
        delete this;
    }
    void WebserverPostRequestAcceptComplete(IWebserverPost* r) override
    {
        post = r;
        // A POST body is pulled: each Recv leads to one receive result, and that result asks for
        // the next piece.
        r->Recv(buffer, sizeof(buffer));
    }
    void WebserverPostSendResult(IWebserverPost*) override { More(); }
    void WebserverPostRecvResult(IWebserverPost* r, void* data, size_t len) override
    {
        // Length 0 marks the end of the body. No further Recv follows, and the test's handler
        // takes over with the complete body.
        if (!len) return onComplete(this);
        body.append(static_cast<char*>(data), len);
        r->Recv(buffer, sizeof(buffer));
    }
    void* WebserverPostRecvBuffer(size_t) override { return buffer; }
    void WebserverPostCloseComplete(IWebserverPost* r) override
    {
        delete r;
        delete this;
    }
    void WebserverPutRequestAcceptComplete(IWebserverPut* r) override
    {
        put = r;
        // No buffer is passed here, unlike for POST, so the PUT tests run through
        // WebserverPutRecvBuffer, which provides one of the size asked for.
        r->Recv(nullptr, 0);
    }
    std::vector<char> putBuffer;
    void* WebserverPutRecvBuffer(size_t size) override
    {
        // Resizing can move the storage and make the pointer given out earlier invalid. That is
        // why the receive result copies its data into body before it asks for more.
        putBuffer.resize(size);
        return putBuffer.data();
    }
    void WebserverPutSendResult(IWebserverPut*) override { More(); }
    void WebserverPutRecvResult(IWebserverPut* r, void* data, size_t len) override
    {
        if (!len) return onComplete(this);
        body.append(static_cast<char*>(data), len);
        r->Recv(nullptr, 0);
    }
    void WebserverPutCloseComplete(IWebserverPut* r) override
    {
        delete r;
        delete this;
    }
};

class Service : public UWebserverPlugin {
public:
    // Decides what happens to a request; the strings are the resource and the registered path.
    // Left empty, the request goes to the default handling of the base class.
    std::function<void(IWebserverPlugin*, ws_request_type_t, const std::string&, const std::string&)> onRequest;
    std::vector<std::string> registered;
    std::vector<wsp_path_type_t> types;
    std::vector<std::string> authResults;
    int webRootSet = 0;
    // Counts final closes only. ClosePlugin() compares it with an earlier value, and the refusal
    // tests wait for it to become 1.
    int closes = 0;
    wsp_close_reason_t closeReason = WSP_NORMAL_CLOSE;
    // While true, the close callback deletes the plugin, so a test must not use its plugin pointer
    // once closes has gone up.
    bool deleteOnClose = true;
    // The pointer the certificate callback hands back, not a copy of any data. Null means that no
    // answer has come yet, so a test resets it before waiting for another one.
    const void* certificateResult = nullptr;
    std::string passwordAskedFor;

    void WebserverPluginWebRootSet(IWebserverPlugin*) override { webRootSet++; }
    void WebserverPluginPathRegistered(IWebserverPlugin*, const char* path, wsp_path_type_t type) override
    {
        // Paths and types are filled together, so the same index in both vectors belongs to the
        // same registration, in the order of the announcements.
        registered.push_back(path);
        types.push_back(type);
    }
    void WebserverPluginHttpListenResult(IWebserverPlugin* p, ws_request_type_t type, const char* resource,
                                         const char* registeredPath, uint64 size) override
    {
        if (onRequest) onRequest(p, type, resource, registeredPath);
        else UWebserverPlugin::WebserverPluginHttpListenResult(p, type, resource, registeredPath, size);
    }
    void WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t reason, bool lastUser) override
    {
        // Earlier calls for the same plugin are ignored. Counting or deleting on them would free
        // the plugin while it still has users.
        if (!lastUser) return;
        closes++;
        closeReason = reason;
        if (deleteOnClose) delete p;
    }
    void WebserverPluginSendCertificateResult(IWebserverPlugin*, const void* certificate) override
    {
        certificateResult = certificate;
    }
    void WebserverPluginRequestUserPassword(IWebserverPlugin* p, uint32 id, const char*, const char*, const char*,
                                            const char* user) override
    {
        // Remembers who was asked about, so a test can tell that the question reached the service.
        // A null user is kept as an empty string because std::string must not be built from null.
        passwordAskedFor = user ? user : "";
        // The id goes back unchanged to tie the answer to its question. Only carol has the
        // password "pw"; any other user gets "nope", so a login as dave with "pw" has to fail.
        p->RequestUserPasswordResult(id, user, passwordAskedFor == "carol" ? "pw" : "nope");
    }
    void WebserverPluginSetAuthConfigResult(const char* path, uint32 result) override
    {
        // Path and result code are joined into one text, so path "/static" with result 0 is
        // recorded as "/static=0".
        authResults.push_back(std::string(path) + "=" + std::to_string(result));
    }
};

// Header value of the first field of that name (case ignored), or "".
std::string HeaderValue(const std::string& head, const std::string& name)
{
    // The search runs on a lower-case copy while the value is cut from the original text, so its
    // case survives. Lowering changes no lengths, so positions found in the copy hold for both.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    // The leading line feed and the trailing colon pin the match to a whole field name at the
    // start of a line. A search for "Test" does not find "X-Test", and the status line cannot
    // match at all.
    std::string key = "\n";
    for (char c : name) key.push_back(static_cast<char>(tolower(c)));
    key += ":";
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    while (start < head.size() && head[start] == ' ') start++;
    // The value ends before the carriage return. If there is none, find gives npos and substr
    // simply takes the rest of the text.
    return head.substr(start, head.find('\r', start) - start);
}

}  // namespace

// ------------------------------------------------------------ without a server

TEST(WebserverPluginText, ContentDispositionNeverCarriesControlCharacters)
{
    // Bytes that cannot stand in the quoted name become one underscore each, and the exact name is
    // then repeated percent-encoded as filename*. The replacement goes by byte, not by character:
    // the two UTF-8 bytes C3 A9 give "__" and "%C3%A9". Names that need no replacement get no
    // second form, and a null name gives the bare word.
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {nullptr, "attachment"},
        {"report.pdf", "attachment; filename=\"report.pdf\""},
        {"a b.txt", "attachment; filename=\"a b.txt\""},
        {"x\r\nSet-Cookie: y", "attachment; filename=\"x__Set-Cookie: y\"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20y"},
        {"say \"hi\".txt", "attachment; filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "attachment; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
        {"100%.txt", "attachment; filename=\"100_.txt\"; filename*=UTF-8''100%25.txt"},
    };
    for (const Case& c : cases) {
        std::string v = webserver_content_disposition(c.name);
        EXPECT_EQ(v, c.value) << (c.name ? c.name : "null");
        EXPECT_TRUE(webserver_header_text_ok(v.c_str()));
    }
    // The limit lies between these two lengths: a name of 2024 bytes is still carried in full,
    // while one of 2025 is dropped entirely rather than cut short.
    EXPECT_EQ(webserver_content_disposition(std::string(2025, 'a').c_str()), "attachment");
    EXPECT_EQ(webserver_content_disposition(std::string(2024, 'a').c_str()),
              "attachment; filename=\"" + std::string(2024, 'a') + "\"");
}

// ------------------------------------------------------------ against the real server

class Plugin : public ::testing::Test {
protected:
    // One loop, one server and one provider serve all tests of this fixture. Paths registered by
    // one test therefore meet those of the next, which is why each test uses its own web root and
    // closes its plugins.
    static void SetUpTestSuite()
    {
        folder = MakeTempDir("plugin");
        loop = new LoopThread;
        server = new TestServer(loop, folder);
        serverUp = server->Start();
        provider = CreateWebserverPluginProvider();
    }
    static void TearDownTestSuite()
    {
        // The server goes before the loop it was built on, and the folder goes last because the
        // server was given it to work in.
        delete server;
        delete loop;
        delete provider;
        Shell("rm -rf " + folder);
    }

    // Creates the plugin on the loop's thread. The result is written through a reference to a
    // local variable, so this relies on Run returning only after the lambda has finished.
    IWebserverPlugin* NewPlugin(Service* service, const char* webRoot, IInstanceLog* log = &quiet)
    {
        IWebserverPlugin* p = nullptr;
        loop->Run([&] {
            p = provider->CreateWebserverPlugin(loop->iomux, server->local, service, server->socketPath.c_str(),
                                                webRoot, log);
        });
        return p;
    }
    void ClosePlugin(IWebserverPlugin* p, Service* service)
    {
        // Read before Close is asked for, so that a close callback arriving straight away still
        // counts as new. Waiting for it matters because the Service usually lives on the test's
        // stack and must outlast the plugin's callbacks.
        int before = service->closes;
        loop->Run([&] { p->Close(); });
        EXPECT_TRUE(loop->WaitFor([&] { return service->closes > before; }));
    }
    std::string Curl(const std::string& args, std::string* head = nullptr)
    {
        std::string headFile = folder + "/head";
        // Removes the header file of the previous request. Otherwise a request that failed without
        // an answer would be judged by the old headers.
        unlink(headFile.c_str());
        // The header file collects the headers of each response in turn, so a Digest login leaves
        // the 401 first and the final answer after it. Tests that read the code with substr(9, 3)
        // see the first response: "HTTP/1.1 " is nine characters long.
        std::string body = Shell("curl -s --max-time 20 -D " + headFile + " " + args);
        if (head) *head = Shell("cat " + headFile);
        return body;
    }

    static std::string folder;
    static LoopThread* loop;
    static TestServer* server;
    static bool serverUp;
    static IWebserverPluginProvider* provider;
    static TestLog quiet;
};

std::string Plugin::folder;
LoopThread* Plugin::loop;
TestServer* Plugin::server;
bool Plugin::serverUp;
IWebserverPluginProvider* Plugin::provider;
TestLog Plugin::quiet;

TEST_F(Plugin, WebRootsAndPathsAreAnnouncedNormalised)
{
    ASSERT_TRUE(serverUp);
    // A missing leading slash is added, a trailing one removed and leading blanks are skipped.
    // Null, "" and "/" as path all stand for the web root itself. With web root "/" the path
    // stands alone, so "  /sub5" becomes "/sub5" and not "//sub5".
    struct Case {
        const char* webRoot;
        const char* path;
        const char* registered;
    } cases[] = {
        {"client", nullptr, "/client"},
        {"/client2/", "", "/client2"},
        {"/client3", "/", "/client3"},
        {"/client4", "  /sub", "/client4/sub"},
        {"/", "  /sub5", "/sub5"},
    };
    for (const Case& c : cases) {
        Service service;
        IWebserverPlugin* p = NewPlugin(&service, c.webRoot);
        loop->Run([&] { p->HttpListen(c.path); });
        ASSERT_TRUE(loop->WaitFor([&] { return service.registered.size() == 1; })) << c.webRoot;
        EXPECT_EQ(service.registered[0], c.registered) << c.webRoot;
        EXPECT_EQ(service.webRootSet, 1);
        // Plugin methods are called on the loop's thread, even for reading a value, because the
        // plugin works there.
        loop->Run([&] { EXPECT_EQ(p->GetServerProtocolVersion(), 2); });
        ClosePlugin(p, &service);
        EXPECT_EQ(service.closeReason, WSP_NORMAL_CLOSE);
    }
}

TEST_F(Plugin, RegistrationsMadeBeforeConnectingGoOutHttpFirst)
{
    Service service;
    IWebserverPlugin* p = nullptr;
    loop->Run([&] {
        p = provider->CreateWebserverPlugin(loop->iomux, server->local, &service, server->socketPath.c_str(), "order",
                                            &quiet);
        // Creation and the three calls share one Run, so the loop gets no turn in between to
        // finish connecting. The calls are made in the reverse of the expected order, so that
        // simply keeping the order of the calls would fail the test.
        p->WebsocketListen("w");
        p->PassthroughListen("p");
        p->HttpListen("h");
    });
    ASSERT_TRUE(loop->WaitFor([&] { return service.registered.size() == 3; }));
    EXPECT_EQ(service.registered, (std::vector<std::string>{"/order/h", "/order/p", "/order/w"}));
    EXPECT_EQ(service.types,
              (std::vector<wsp_path_type_t>{WSP_PATH_TYPE_HTTP, WSP_PATH_TYPE_PASSTHROUGH, WSP_PATH_TYPE_WEBSOCKET}));
    ClosePlugin(p, &service);
}

TEST_F(Plugin, RefusedRegistrationClosesThePlugin)
{
    // The first plugin holds the path while the second asks for the same one. The refused plugins
    // are closed without a Close call from the test and are deleted by their Service, so only the
    // first needs ClosePlugin() at the end.
    Service first, second;
    IWebserverPlugin* a = NewPlugin(&first, "/taken");
    loop->Run([&] { a->HttpListen(nullptr); });
    ASSERT_TRUE(loop->WaitFor([&] { return first.registered.size() == 1; }));
    IWebserverPlugin* b = NewPlugin(&second, "/taken");
    loop->Run([&] { b->HttpListen(nullptr); });
    ASSERT_TRUE(loop->WaitFor([&] { return second.closes == 1; }));
    EXPECT_EQ(second.closeReason, WSP_PATH_ALREADY_REGISTERD);
    Service root;
    // Web root "/" is refused only when it is registered by itself; with a path below it, as in
    // "/sub5" above, it is accepted.
    IWebserverPlugin* c = NewPlugin(&root, "/");
    loop->Run([&] { c->HttpListen(nullptr); });
    ASSERT_TRUE(loop->WaitFor([&] { return root.closes == 1; }));
    EXPECT_EQ(root.closeReason, WSP_REGISTER_PATH_INVALID);
    ClosePlugin(a, &first);
}

TEST_F(Plugin, AnswersOfGetPostAndPut)
{
    REQUIRE_PROGRAM("curl");
    Service service;
    service.onRequest = [](IWebserverPlugin* p, ws_request_type_t type, const std::string& resource,
                           const std::string& registered) {
        Req* r = new Req;
        // Type and paths are captured by value because for POST and PUT this runs after the
        // request callback has returned, when its reference parameters are gone.
        r->onComplete = [type, resource, registered](Req* q) {
            if (type == WS_REQUEST_GET) {
                q->get->AddResponseHeaderField("X-Test", "yes");
                // Line breaks in a value, and in a name on the next line, would start a header
                // field of their own. The test looks for "evil" anywhere in the head, so it
                // notices either one getting through.
                q->get->AddResponseHeaderField("X-Bad", "a\r\nSet-Cookie: evil=1");
                q->get->AddResponseHeaderField("X-Bad\r\nSet-Cookie", "evil=2");
                q->get->ForceDownloadResponse("r\xC3\xA9port\r\n.txt");
                q->Answer(201, "get " + resource + " at " + registered + " host " +
                                   (q->get->GetHeaderField("host") ? "yes" : "no"));
            } else if (type == WS_REQUEST_POST) {
                q->Answer(200, "post " + std::to_string(q->body.size()) + " chunked " +
                                   (q->post->IsChunked() ? "yes" : "no") + " " + q->body.substr(0, 10));
            } else {
                q->Answer(200, q->body);
            }
        };
        // Req derives from all three callback interfaces, so a plain pointer would fit each Accept
        // overload. The cast picks the one that matches the request type.
        if (type == WS_REQUEST_GET) p->Accept(static_cast<UWebserverGet*>(r));
        else if (type == WS_REQUEST_POST) p->Accept(static_cast<UWebserverPost*>(r));
        else p->Accept(static_cast<UWebserverPut*>(r));
    };
    IWebserverPlugin* p = NewPlugin(&service, "/app/");
    loop->Run([&] { p->HttpListen("api"); });
    ASSERT_TRUE(loop->WaitFor([&] { return service.registered.size() == 1; }));

    std::string head;
    std::string body = Curl(server->Url("/app/api/item/1"), &head);
    EXPECT_EQ(head.substr(9, 3), "201") << head;
    // The service sees paths relative to its own web root: "/app/api/item/1" arrives as resource
    // "/item/1" at registered path "/api", without "/app".
    EXPECT_EQ(body, "get /item/1 at /api host yes");
    EXPECT_EQ(HeaderValue(head, "X-Test"), "yes");
    EXPECT_EQ(head.find("evil"), std::string::npos) << head;
    EXPECT_EQ(HeaderValue(head, "Content-Disposition"),
              "attachment; filename=\"r__port__.txt\"; filename*=UTF-8''r%C3%A9port%0D%0A.txt");

    std::string big(150000, 'b');
    // A marker every 1000 bytes makes a missing or doubled stretch visible, which a run of equal
    // letters would show only by its length.
    for (size_t i = 0; i < big.size(); i += 1000) big[i] = 'x';
    std::string file = folder + "/upload";
    FILE* f = fopen(file.c_str(), "wb");
    fwrite(big.data(), 1, big.size(), f);
    fclose(f);
    // With --data-binary curl announces the length, so this body is not chunked. The next request
    // forces chunked transfer with the same file and must give the same count.
    body = Curl("--data-binary @" + file + " " + server->Url("/app/api/post"), &head);
    EXPECT_EQ(body, "post 150000 chunked no " + big.substr(0, 10));
    body = Curl("-H 'Transfer-Encoding: chunked' --data-binary @" + file + " " + server->Url("/app/api/post"), &head);
    EXPECT_EQ(body, "post 150000 chunked yes " + big.substr(0, 10));
    body = Curl("-T " + file + " " + server->Url("/app/api/put"), &head);
    EXPECT_EQ(head.substr(9, 3), "200") << head;
    // Compared inside EXPECT_TRUE so that a failure prints the size received instead of two texts
    // of 150000 bytes.
    EXPECT_TRUE(body == big) << body.size();
    ClosePlugin(p, &service);
}

TEST_F(Plugin, RefusalsAndRedirects)
{
    REQUIRE_PROGRAM("curl");
    Service service;
    service.onRequest = [](IWebserverPlugin* p, ws_request_type_t type, const std::string& resource,
                           const std::string&) {
        // The resource chooses the kind of refusal. Accepting with a null handler is the last one
        // and is expected to answer 404; the cast is still needed to select the overload for the
        // request type.
        if (resource == "/refused") p->Cancel(WSP_CANCEL_ACCESS_DENIED);
        else if (resource == "/moved") p->Redirect("  /new/place");
        else if (resource == "/badmove") p->Redirect("/x\r\nSet-Cookie: evil=1");
        else if (type == WS_REQUEST_POST) p->Accept(static_cast<UWebserverPost*>(nullptr));
        else p->Accept(static_cast<UWebserverGet*>(nullptr));
    };
    IWebserverPlugin* p = NewPlugin(&service, "/refuse");
    loop->Run([&] { p->HttpListen(nullptr); });
    ASSERT_TRUE(loop->WaitFor([&] { return service.registered.size() == 1; }));
    std::string head;
    Curl(server->Url("/refuse/nothing"), &head);
    EXPECT_EQ(head.substr(9, 3), "404") << head;
    Curl("-d abc " + server->Url("/refuse/post"), &head);
    EXPECT_EQ(head.substr(9, 3), "404") << head;
    Curl(server->Url("/refuse/refused"), &head);
    // Only the class of the code is checked here, so any 4xx answer to the denial will do.
    EXPECT_EQ(head.substr(9, 1), "4") << head;
    Curl(server->Url("/refuse/moved"), &head);
    EXPECT_EQ(head.substr(9, 3), "307") << head;
    // The two blanks in front of the target passed to Redirect must be gone.
    EXPECT_EQ(HeaderValue(head, "Location"), "/new/place");
    EXPECT_EQ(HeaderValue(head, "Access-Control-Allow-Origin"), "*");
    Curl(server->Url("/refuse/badmove"), &head);
    // A target with a line break must not be sent in part or cleaned up: the answer is an error,
    // with nothing of the target in its head.
    EXPECT_EQ(head.substr(9, 3), "500") << head;
    EXPECT_EQ(head.find("evil"), std::string::npos) << head;

    // A service that leaves every request to the default refuses as not found.
    Service plain;
    // This Service has no onRequest, so its listen callback falls through to the base class.
    IWebserverPlugin* q = NewPlugin(&plain, "/plain");
    loop->Run([&] { q->HttpListen(nullptr); });
    ASSERT_TRUE(loop->WaitFor([&] { return plain.registered.size() == 1; }));
    Curl(server->Url("/plain/x"), &head);
    EXPECT_EQ(head.substr(9, 3), "404") << head;
    ClosePlugin(q, &plain);
    ClosePlugin(p, &service);
}

// More idle connections than the loop admits descriptors for (500 here):
// the ones that never sent a request header give way, the oldest first, so
// that a real client is still answered.
TEST_F(Plugin, IdleConnectionsGiveWayToARealClient)
{
    REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(serverUp);
    const int idleCount = 650;
    // Both ends of every idle connection live in this process.
    if (IIoMux::RaiseDescriptorLimit() < 2 * idleCount + 200) GTEST_SKIP() << "descriptor limit too low";
    // The connections are kept in the order they were made, so front() is the oldest one and the
    // first expected to give way.
    std::vector<int> idle;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->httpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < idleCount; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
        idle.push_back(fd);
    }
    std::string head;
    Curl(server->Url("/nobody/here"), &head);
    // No plugin is registered at this path, so a 404 is the proper answer. What counts is that a
    // complete response came back although the idle connections were there first.
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 404") << head;
    // The oldest idle connections are the ones that were closed.
    char byte;
    // A return of 0 means that the server closed its end. A connection still open would give -1
    // here, because MSG_DONTWAIT does not wait for data.
    EXPECT_EQ(recv(idle.front(), &byte, 1, MSG_DONTWAIT), 0);
    for (int fd : idle) close(fd);
}

TEST_F(Plugin, StaticFileRedirects)
{
    REQUIRE_PROGRAM("curl");
    Service service;
    service.onRequest = [](IWebserverPlugin* p, ws_request_type_t, const std::string& resource, const std::string&) {
        // Paths below "/build" test one function and the rest the other. The six characters of the
        // prefix are cut off, so "/build/app/123/x.js" is passed on as "/app/123/x.js".
        bool redirected = resource.compare(0, 6, "/build") == 0
                              ? p->BuildStaticFileRedirect(resource.c_str() + 6, "456")
                              : p->CheckStaticFileRedirect(resource.c_str(), "ver7", 4);
        // Turns "no redirect" into a 404, so that both outcomes can be told apart from outside.
        if (!redirected) p->Cancel(WSP_CANCEL_NOT_FOUND);
    };
    IWebserverPlugin* p = NewPlugin(&service, "/red");
    loop->Run([&] { p->HttpListen(nullptr); });
    ASSERT_TRUE(loop->WaitFor([&] { return service.registered.size() == 1; }));
    // Locations are relative to the folder of the request. From "/red/a/b/page.htm", "../../"
    // leads back to "/red/" and "ver7/a/b/page.htm" follows. A number in the version's place is
    // replaced, a missing version is inserted, and a path that already carries the wanted version
    // is left alone, which prevents an endless redirect. In the first group only the .htm and
    // .html pages are redirected, in either case.
    struct Case {
        const char* path;
        const char* location;   // "" for no redirect
    } cases[] = {
        {"/red/a/b/page.htm", "../../ver7/a/b/page.htm"},
        {"/red/123/x.htm", "../ver7/x.htm"},
        {"/red/123/x.HTML", "../ver7/x.HTML"},
        {"/red/123/x.js", ""},
        {"/red/ver7/a.htm", ""},
        {"/red/build/app/123/x.js", "../456/x.js"},
        {"/red/build/app/456/x.js", ""},
        {"/red/build/app/x.js", "456/x.js"},
    };
    for (const Case& c : cases) {
        std::string head;
        Curl(server->Url(c.path), &head);
        if (*c.location) {
            EXPECT_EQ(head.substr(9, 3), "307") << c.path << "\n" << head;
            EXPECT_EQ(HeaderValue(head, "Location"), c.location) << c.path;
        } else {
            EXPECT_EQ(head.substr(9, 3), "404") << c.path << "\n" << head;
        }
    }
    ClosePlugin(p, &service);
}

TEST_F(Plugin, DigestProtectedPath)
{
    REQUIRE_PROGRAM("curl");
    Service service;
    service.onRequest = [](IWebserverPlugin* p, ws_request_type_t, const std::string&, const std::string&) {
        Req* r = new Req;
        r->onComplete = [](Req* q) { q->Answer(200, "inside"); };
        p->Accept(static_cast<UWebserverGet*>(r));
    };
    IWebserverPlugin* p = NewPlugin(&service, "/guarded");
    loop->Run([&] {
        // Two ways to protect a path: the first gives fixed credentials along with the
        // registration, the second passes true instead, and the service is then asked for the
        // password of each user who tries to log in.
        p->HttpListen("static", nullptr, "alice", "wonder", nullptr);
        p->HttpListen("dynamic", nullptr, true, nullptr);
    });
    ASSERT_TRUE(loop->WaitFor([&] { return service.registered.size() == 2; }));
    std::string head;
    std::string body = Curl(server->Url("/guarded/static/x"), &head);
    EXPECT_EQ(head.substr(9, 3), "401") << head;
    EXPECT_NE(HeaderValue(head, "WWW-Authenticate").find("Digest realm="), std::string::npos) << head;
    body = Curl("--digest -u alice:wonder " + server->Url("/guarded/static/x"), &head);
    EXPECT_EQ(body, "inside");
    body = Curl("--digest -u alice:wrong " + server->Url("/guarded/static/x"), &head);
    // The whole head is searched because it holds the response to each attempt; no attempt may
    // have succeeded.
    EXPECT_EQ(head.find("200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("401"), std::string::npos) << head;

    body = Curl("--digest -u carol:pw " + server->Url("/guarded/dynamic/y"), &head);
    EXPECT_EQ(body, "inside");
    EXPECT_EQ(service.passwordAskedFor, "carol");
    // The service answers "nope" for dave, so his "pw" does not match although it is the password
    // that lets carol in.
    body = Curl("--digest -u dave:pw " + server->Url("/guarded/dynamic/y"), &head);
    EXPECT_EQ(head.find("200 OK"), std::string::npos) << head;

    // Removing the credentials opens the path; asking for an unknown path fails.
    loop->Run([&] {
        // Null for user and password removes the protection. The second call names a path that was
        // not registered, and its result comes back as 3 rather than closing the plugin.
        p->SetAuthConfig("static", nullptr, nullptr);
        p->SetAuthConfig("nothing", "u", "p");
    });
    ASSERT_TRUE(loop->WaitFor([&] { return service.authResults.size() == 2; }));
    EXPECT_EQ(service.authResults[0], "/static=0");
    EXPECT_EQ(service.authResults[1], "/nothing=3");
    body = Curl(server->Url("/guarded/static/x"), &head);
    EXPECT_EQ(body, "inside");
    ClosePlugin(p, &service);
}

TEST_F(Plugin, ServiceChecksDigestCredentialsItself)
{
    REQUIRE_PROGRAM("curl");
    Service service;
    service.onRequest = [](IWebserverPlugin* p, ws_request_type_t, const std::string&, const std::string&) {
        Req* r = new Req;
        r->onComplete = [](Req* q) {
            IDigestAuthenticator* auth = q->get->GetDigestAuthenticator();
            // Asking twice must give the same object, so a handler can fetch it again without
            // losing its state.
            EXPECT_EQ(auth, q->get->GetDigestAuthenticator());
            if (auth->CheckPassword("bob", "builder")) {
                q->Answer(200, std::string("welcome ") + auth->GetUser());
            } else {
                q->answer = "x";   // keeps More() from closing before the page is confirmed
                q->sent = 1;
                // The authenticator writes this answer itself, without Answer(). A send result for
                // it finds sent and the answer's size both at 1, so More() closes the request.
                auth->SendUnauthorized();
            }
        };
        p->Accept(static_cast<UWebserverGet*>(r));
    };
    IWebserverPlugin* p = NewPlugin(&service, "/self");
    loop->Run([&] {
        p->SetRealm("Test Realm");
        p->HttpListen(nullptr);
    });
    ASSERT_TRUE(loop->WaitFor([&] { return service.registered.size() == 1; }));
    std::string head;
    std::string body = Curl(server->Url("/self/doc"), &head);
    EXPECT_EQ(head.substr(9, 3), "401") << head;
    std::string challenge = HeaderValue(head, "WWW-Authenticate");
    // The 26 characters are the full text compared, up to and including the comma after the quoted
    // realm.
    EXPECT_EQ(challenge.compare(0, 26, "Digest realm=\"Test Realm\","), 0) << challenge;
    EXPECT_NE(challenge.find("qop=\"auth\""), std::string::npos);
    EXPECT_NE(body.find("401 Unauthorized"), std::string::npos);
    body = Curl("--digest -u bob:builder " + server->Url("/self/doc"), &head);
    EXPECT_EQ(body, "welcome bob");
    body = Curl("--digest -u bob:wrong " + server->Url("/self/doc"), &head);
    EXPECT_EQ(head.substr(9, 3), "401") << head;
    ClosePlugin(p, &service);
}

TEST_F(Plugin, CertificateSentByThePluginIsServedOnHttps)
{
    if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    std::string key = folder + "/key.pem", cert = folder + "/cert.pem";
    // The subject name serves as the marker: finding it in the client's output shows which
    // certificate the server presented.
    Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=plugin-cert.test' -keyout " + key + " -out " +
          cert + " 2>/dev/null");
    // Certificate and private key are sent together as one PEM text.
    std::string pem = Shell("cat " + cert + " " + key);
    ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);

    Service service;
    IWebserverPlugin* p = NewPlugin(&service, "/cert");
    loop->Run([&] { p->HttpListen(nullptr); });
    ASSERT_TRUE(loop->WaitFor([&] { return service.registered.size() == 1; }));
    loop->Run([&] { p->SendCertificate(TestServer::PASSWORD, pem.data(), pem.size(), "localhost"); });
    ASSERT_TRUE(loop->WaitFor([&] { return service.certificateResult != nullptr; }));
    // The callback returns the address of the data it was given, which tells the caller which
    // certificate the result belongs to. The string has to stay alive and unchanged until then.
    EXPECT_EQ(service.certificateResult, pem.data());
    // The empty line from echo ends the client's input, so it stops after the handshake, and
    // timeout bounds a hanging connection. The server name matches the host the certificate was
    // sent for.
    std::string out = Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                            std::to_string(server->httpsPort) + " -servername localhost 2>&1");
    EXPECT_NE(out.find("plugin-cert.test"), std::string::npos) << out;

    // A wrong password leaves the certificate as it is.
    std::string other = Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=other.test' -keyout " +
                              key + " -out " + cert + " 2>/dev/null; cat " + cert + " " + key);
    // Cleared so that the wait below sees the second result and not the one left from the first
    // certificate.
    service.certificateResult = nullptr;
    loop->Run([&] { p->SendCertificate("wrong", other.data(), other.size(), "localhost"); });
    ASSERT_TRUE(loop->WaitFor([&] { return service.certificateResult != nullptr; }));
    out = Shell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server->httpsPort) +
                " -servername localhost 2>&1");
    // The files on disk now hold the other certificate, so the old name can only come from what
    // the server kept.
    EXPECT_NE(out.find("plugin-cert.test"), std::string::npos) << out;
    ClosePlugin(p, &service);
}

TEST_F(Plugin, PasswordsStayOutOfTheLog)
{
    TestLog loud(LOG_WEBSERVER_PLUGIN | LOG_WEBSERVER_MESSAGE);
    Service service;
    // Capturing starts before the plugin exists, so the lines about connecting and the first
    // registration are searched too.
    LogCapture capture;
    IWebserverPlugin* p = NewPlugin(&service, "/quietpw", &loud);
    loop->Run([&] { p->HttpListen(nullptr, nullptr, "user1", "Sup3rSecretPw", nullptr); });
    ASSERT_TRUE(loop->WaitFor([&] { return service.registered.size() == 1; }));
    loop->Run([&] {
        // The three passwords start with the same text, so the single search below covers
        // registration, changed credentials and certificate upload.
        p->SetAuthConfig(nullptr, "user1", "Sup3rSecretPw2");
        p->SendCertificate("Sup3rSecretPw3", "x", 1, "localhost");
    });
    loop->WaitFor([&] { return service.authResults.size() == 1 && service.certificateResult; });
    ClosePlugin(p, &service);
    std::string text = capture.Text();
    // Proves that the capture holds lines of the plugin. Without this, an empty log would pass the
    // checks for absence below.
    EXPECT_NE(text.find("WebserverPlugin"), std::string::npos);
    EXPECT_EQ(text.find("Sup3rSecretPw"), std::string::npos);
    // Nor in the hex dumps, where the bytes stand apart.
    std::string packed;
    // Leaving out the blanks joins the byte pairs of a dump, so "0a 0b" becomes "0a0b" and can be
    // found as one run of digits.
    for (char c : text) {
        if (c != ' ') packed.push_back(c);
    }
    EXPECT_EQ(packed.find("53757033"), std::string::npos);
}

// Runs last: it stops the server and starts another.
TEST_F(Plugin, ReconnectsWithGrowingDelayAndRegistersAgain)
{
    REQUIRE_PROGRAM("curl");
    Service service;
    service.onRequest = [](IWebserverPlugin* p, ws_request_type_t, const std::string&, const std::string&) {
        Req* r = new Req;
        r->onComplete = [](Req* q) { q->Answer(200, "again"); };
        p->Accept(static_cast<UWebserverGet*>(r));
    };
    // The delays are read from the plugin's log text, so this plugin needs a log with its category
    // switched on.
    TestLog loud(LOG_WEBSERVER_PLUGIN);
    IWebserverPlugin* p = NewPlugin(&service, "/back", &loud);
    loop->Run([&] { p->HttpListen(nullptr); });
    ASSERT_TRUE(loop->WaitFor([&] { return service.registered.size() == 1; }));
    EXPECT_EQ(Curl(server->Url("/back/x")), "again");

    // Starts after the first connection is up and before the stop, so what is captured belongs to
    // the reconnecting.
    LogCapture capture;
    server->Stop();
    // Failed attempts after 1 s and 2 s; the next one waits 4 s.
    EXPECT_TRUE(loop->WaitFor([&] { return capture.Has("reconnect in 4000 ms"); }, 15000)) << capture.Text();
    std::string text = capture.Text();
    // Positions in the text stand for the order in time: the delay has to double from line to
    // line, not merely reach 4000 at some point.
    size_t d1 = text.find("reconnect in 1000 ms");
    size_t d2 = text.find("reconnect in 2000 ms");
    size_t d4 = text.find("reconnect in 4000 ms");
    EXPECT_TRUE(d1 != std::string::npos && d2 != std::string::npos && d4 != std::string::npos && d1 < d2 && d2 < d4)
        << text;
    EXPECT_EQ(service.closes, 0) << "a lost connection is not reported while reconnecting";

    ASSERT_TRUE(server->Start());
    // The test does not call HttpListen again. The second announcement comes from the plugin
    // repeating its registration over the new connection, and the 15 s leave room for the 4 s
    // delay still running.
    ASSERT_TRUE(loop->WaitFor([&] { return service.registered.size() == 2; }, 15000));
    EXPECT_EQ(service.registered[1], "/back");
    EXPECT_EQ(Curl(server->Url("/back/x")), "again");
    // A successful connection sets the delay back to its first value, so the next outage starts
    // with short waits again. The cast is needed because the value is read from the implementation
    // class.
    loop->Run([&] { EXPECT_EQ(static_cast<WebserverPlugin*>(p)->GetReconnectDelay(), WS_PLUGIN_RECONNECT_FIRST); });
    ClosePlugin(p, &service);
}

// Both listeners on one port: each bind goes through (the address may be
// reused while nobody listens), the second listen does not. That is a start
// that failed on a taken port, not a server that says it serves.
TEST(WebserverListen, OnePortForHttpAndHttpsIsAFailedStart)
{
    std::string folder = MakeTempDir("oneport");
    {
        // Declared before the server, so it is destroyed after it. The inner block ends both
        // before the folder is removed.
        LoopThread loop;
        TestServer server(&loop, folder);
        uint16 port = testports::LoopbackPort();
        EXPECT_FALSE(server.Start(port, port)) << "it says it serves http " << server.httpPort << ", https "
                                               << server.httpsPort;
        // The same server on two ports starts (the failed start left nothing
        // behind on the first port).
        server.Stop();
        // The port helper could hand out the same number again, which would repeat the failing
        // case, so the difference is asserted before the start.
        uint16 other = testports::LoopbackPort();
        ASSERT_NE(other, port);
        // Reuses the first port on purpose: a listener left over from the failed start would make
        // this one fail as well.
        EXPECT_TRUE(server.Start(port, other));
        EXPECT_TRUE(server.Listening());
    }
    Shell("rm -rf " + folder);
}
