// Websocket and passthrough handlers through the real web server: an echo
// service against python3-websockets, and a raw answer that curl shows as
// it was written.
#include <iostream>

#include "tests/webserver/plugin_test_support.h"
#include "webserver/plugin/webserver_websocket_handler.h"

using namespace plugintest;

namespace {

// Echoes every message; fragments are put together first.
class Echo : public UWebsocket {
public:
    // Both pointers lead to counters that outlive this object, which deletes itself when the
    // connection ends.
    explicit Echo(int* closes, uint32* lastReason) : closes(closes), lastReason(lastReason) {}
    // No buffer is passed, so the bytes go into what WebsocketRecvBuffer hands out. The accept
    // starts the first receive and each result starts the next.
    void WebsocketAcceptComplete(IWebsocket* ws) override { ws->Recv(nullptr, 0); }
    void* WebsocketRecvBuffer(size_t size) override
    {
        // Resizing may move the storage and void the pointer given out before. That is fine with
        // one receive at a time: the bytes are copied into message before the next Recv.
        buffer.resize(size);
        return buffer.data();
    }
    void WebsocketRecvResult(IWebsocket* ws, void* data, size_t len, bool text, bool fragment) override
    {
        if (data) message.append(static_cast<char*>(data), len);
        // Fragments "he" and "llo" leave "he" waiting after the first call and send one "hello"
        // after the second. An empty message without data is echoed as well.
        if (!fragment) {
            ws->Send(message.data(), message.size(), text);
            // Clearing right after Send relies on Send being done with the bytes when it returns.
            message.clear();
        }
        // Without a new receive after every result, the echo would stop at the first message or
        // fragment.
        ws->Recv(nullptr, 0);
    }
    void WebsocketCloseComplete(IWebsocket* ws, uint32 reason) override
    {
        (*closes)++;
        *lastReason = reason;
        // The close ends the ownership of both objects. The results are stored first, and nothing
        // may touch a member after these two lines.
        delete ws;
        delete this;
    }
    std::vector<char> buffer;
    std::string message;
    int* closes;
    uint32* lastReason;
};

// Writes its own HTTP answer once the request head has arrived.
class Raw : public UWebserverPassthrough {
public:
    explicit Raw(std::string* seen) : seen(seen) {}
    void WebserverPassthroughRequestAcceptComplete(IWebserverPassthrough* r) override { r->Recv(buffer, sizeof(buffer)); }
    void* WebserverPassthroughRecvBuffer(size_t) override { return buffer; }
    void WebserverPassthroughRecvResult(IWebserverPassthrough* r, void* data, size_t len) override
    {
        if (data) request.append(static_cast<char*>(data), len);
        // The search runs over everything gathered so far, because the empty line may be split
        // between two receives. A length of zero ends the wait too, so that a head that stays
        // incomplete does not ask for more forever.
        if (request.find("\r\n\r\n") == std::string::npos && len) {
            r->Recv(buffer, sizeof(buffer));
            return;
        }
        *seen = request;
        // Static storage keeps the answer valid after this function has returned, however long the
        // send takes.
        static const char answer[] =
            "HTTP/1.1 299 Odd But Raw\r\nX-Raw:   kept  as written\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        // The size less one leaves out the terminating zero, which would otherwise follow the five
        // bytes that Content-Length announces.
        r->Send(answer, sizeof(answer) - 1);
        r->Close();
    }
    void WebserverPassthroughCloseComplete(IWebserverPassthrough* r) override
    {
        delete r;
        delete this;
    }
    char buffer[4096];
    std::string request;
    std::string* seen;
};

// Accepts whatever arrives on the two registered paths and notes what the callbacks reported. The
// tests poll these notes through the loop, and they carry over from one test to the next.
class Service : public UWebserverPlugin {
public:
    void WebserverPluginWebRootSet(IWebserverPlugin*) override { ready = true; }
    void WebserverPluginPathRegistered(IWebserverPlugin*, const char*, wsp_path_type_t) override { registered++; }
    void WebserverPluginWebsocketListenResult(IWebserverPlugin* p, const char* path, const char* registeredPath,
                                              const char* host) override
    {
        lastPath = path;
        lastRegistered = registeredPath;
        // The host may be null, which a std::string cannot be assigned from.
        lastHost = host ? host : "";
        // Accepting with a null handler is how the service turns an upgrade down; the path's text
        // picks that case.
        if (lastPath.find("reject") != std::string::npos) p->WebsocketAccept(nullptr);
        else p->WebsocketAccept(new Echo(&closes, &lastReason));
    }
    void WebserverPluginPassthroughListenResult(IWebserverPlugin* p, const char*, const char*, uint64) override
    {
        p->Accept(new Raw(&rawRequest));
    }
    void WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser) override
    {
        // The plugin may be told of closing while others still use it, so it is deleted on the
        // last call. closed is set after that, because the teardown goes on as soon as it sees it.
        if (lastUser) {
            delete p;
            closed = true;
        }
    }
    bool ready = false;
    bool closed = false;
    int registered = 0;
    int closes = 0;
    // A start value other than the expected 0, so that a 0 in the test can come from nothing but a
    // reported close.
    uint32 lastReason = 99;
    std::string lastPath, lastRegistered, lastHost, rawRequest;
};

// The largest messages have 65535 bytes, the most a sixteen-bit length can state. The binary
// pattern runs through all 256 byte values before it repeats (i = 20 gives 260 & 255 = 4), so a
// lost or shifted byte shows up in the comparison.
const char CLIENT[] = R"PY(
import asyncio, sys, websockets
async def main(uri):
    async with websockets.connect(uri, max_size=None) as ws:
        await ws.send("hello")
        print("text", await ws.recv() == "hello")
        big = bytes((i * 13) & 255 for i in range(65535))
        await ws.send(big)
        print("binary65535", await ws.recv() == big)
        t = "x" * 65535
        await ws.send(t)
        print("text65535", await ws.recv() == t)
        await ws.close()
        print("closed", ws.close_code)
asyncio.run(main(sys.argv[1]))
)PY";

// Sends far more than it reads back (python3-websockets stops reading once
// its own queue is full, so the echoes pile up towards it), and prints
// whether the server closed the connection before it had sent everything.
const char NON_READER[] = R"PY(
import asyncio, sys, websockets
async def main(uri):
    async with websockets.connect(uri, max_size=None) as ws:
        message = b"x" * 60000
        sent = 0
        try:
            while sent < 1600:
                await ws.send(message)
                sent += 1
            print("all sent")
        except websockets.ConnectionClosed:
            print("closed after", sent)
asyncio.run(main(sys.argv[1]))
)PY";

}  // namespace

class PluginWebsocket : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = MakeTempDir("websocket");
        loop = new LoopThread;
        server = new TestServer(loop, folder);
        serverUp = server->Start();
        provider = CreateWebserverPluginProvider();
        loop->Run([] {
            plugin = provider->CreateWebserverPlugin(loop->iomux, server->local, &service, server->socketPath.c_str(),
                                                     "ws", &log);
            plugin->WebsocketListen("echo");
            plugin->PassthroughListen("raw");
        });
        // Both paths must be registered besides the web root, or the first test could meet a path
        // the server does not know yet.
        loop->WaitFor([] { return service.ready && service.registered == 2; });
    }
    static void TearDownTestSuite()
    {
        // The plugin closes while loop and server still run, since its close is reported through
        // them. Then they go, and the provider that made the plugin follows.
        loop->Run([] { plugin->Close(); });
        loop->WaitFor([] { return service.closed; });
        delete server;
        delete loop;
        delete provider;
        Shell("rm -rf " + folder);
    }

    static std::string folder;
    static LoopThread* loop;
    static TestServer* server;
    static bool serverUp;
    static IWebserverPluginProvider* provider;
    static IWebserverPlugin* plugin;
    // Static objects, because the plugin keeps their addresses from the setup to the teardown.
    static Service service;
    static TestLog log;
};

std::string PluginWebsocket::folder;
LoopThread* PluginWebsocket::loop;
TestServer* PluginWebsocket::server;
bool PluginWebsocket::serverUp;
IWebserverPluginProvider* PluginWebsocket::provider;
IWebserverPlugin* PluginWebsocket::plugin;
Service PluginWebsocket::service;
TestLog PluginWebsocket::log;

TEST_F(PluginWebsocket, EchoesToPythonWebsocketsUpToTheLargestMessageAndCloses)
{
    ASSERT_TRUE(serverUp);
    if (Shell("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos) {
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    std::string script = folder + "/client.py";
    FILE* f = fopen(script.c_str(), "w");
    fputs(CLIENT, f);
    fclose(f);
    // The path goes on below the registered "echo" and carries a query; the service must still be
    // told "/echo" as the registered part.
    std::string url = "ws://127.0.0.1:" + std::to_string(server->httpPort) + "/ws/echo/sub?q=1";
    std::string out = Shell("timeout 60 /usr/bin/python3 " + script + " '" + url + "' 2>&1");
    EXPECT_NE(out.find("text True"), std::string::npos) << out;
    EXPECT_NE(out.find("binary65535 True"), std::string::npos) << out;
    EXPECT_NE(out.find("text65535 True"), std::string::npos) << out;
    EXPECT_NE(out.find("closed 1000"), std::string::npos) << out;
    // The count runs from the start of the suite, so exactly 1 holds as long as no other echo
    // connection has closed before this test.
    EXPECT_TRUE(loop->WaitFor([] { return service.closes == 1; }));
    EXPECT_EQ(service.lastReason, 0u);
    EXPECT_EQ(service.lastRegistered, "/echo");
    EXPECT_EQ(service.lastHost.compare(0, 10, "127.0.0.1:"), 0) << service.lastHost;
}

TEST_F(PluginWebsocket, RejectedUpgradeIsRefused)
{
    REQUIRE_PROGRAM("curl");
    // The time limit matters if the upgrade were accepted by mistake: the connection would then
    // stay open and curl would wait on it.
    std::string out = Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H 'Connection: Upgrade' "
                            "-H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
                            "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' " +
                            server->Url("/ws/echo/reject"));
    EXPECT_NE(out.substr(0, 3), "101") << out;
    EXPECT_EQ(out.substr(0, 1), "5") << out;
}

TEST_F(PluginWebsocket, PassthroughAnswerReachesCurlUnchanged)
{
    REQUIRE_PROGRAM("curl");
    std::string err = folder + "/curl-err";
    // The body goes to standard output and the verbose trace to a file, so each can be checked
    // alone. With --raw, curl does not decode the transfer.
    std::string body = Shell("curl --raw -v -s --max-time 20 " + server->Url("/ws/raw/thing?x=1") + " 2>" + err);
    std::string verbose = Shell("cat " + err);
    EXPECT_EQ(body, "hello");
    EXPECT_NE(verbose.find("< HTTP/1.1 299 Odd But Raw"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("< X-Raw:   kept  as written"), std::string::npos) << verbose;
    // The first 30 characters are the whole request line: the plugin sees the client's full
    // target, "/ws" and query included.
    EXPECT_EQ(service.rawRequest.compare(0, 30, "GET /ws/raw/thing?x=1 HTTP/1.1"), 0) << service.rawRequest;
    EXPECT_NE(service.rawRequest.find("User-Agent: curl"), std::string::npos) << service.rawRequest;
}

// A websocket peer that does not read what it is sent: the server keeps no
// more than a bounded queue for it and then closes the connection, instead
// of holding every echo until something else ends the connection.
TEST_F(PluginWebsocket, PeerThatDoesNotReadIsClosed)
{
    ASSERT_TRUE(serverUp);
    if (Shell("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null").find('1') == std::string::npos) {
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    std::string script = folder + "/nonreader.py";
    FILE* f = fopen(script.c_str(), "w");
    fputs(NON_READER, f);
    fclose(f);
    int before = 0;
    // The close callback changes the counter, so it is read on the loop.
    loop->Run([&] { before = service.closes; });
    std::string url = "ws://127.0.0.1:" + std::to_string(server->httpPort) + "/ws/echo/flood";
    // 1600 messages of 60000 bytes are far more than the bound and every
    // buffer on the way together.
    std::string out = Shell("timeout 120 /usr/bin/python3 " + script + " '" + url + "' 2>&1");
    // Sending everything would take 96,000,000 bytes and print "all sent"; the other text means
    // that the server ended the connection first.
    EXPECT_NE(out.find("closed after"), std::string::npos) << out;
    EXPECT_TRUE(loop->WaitFor([&] { return service.closes > before; }));
}
