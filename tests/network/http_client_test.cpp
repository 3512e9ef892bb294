// The HTTP client against real servers on loopback: nginx, python3's
// http.server, apache2, tinyproxy, a python3 Digest server and a scripted
// python3 peer for the framing real servers do not produce.
#include "network/http_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/http_client_auth.h"
#include "network/ntlm.h"
#include "network/tcp_socket.h"
#include "network/tls/ssl.h"
#include "network/tls_socket.h"
#include "runtime/debug.h"
#include "runtime/encoders.h"
#include "runtime/iomux.h"
#include "tests/network/http_test_servers.h"
#include "tests/runtime/loop_helpers.h"

using namespace httptest;

namespace {

class TestLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "http"; }
};

// One request of a run.
struct Request {
    int type = HTTP_GET;
    std::string resource = "/";
    uint32_t length = 0;
    std::vector<std::string> pieces;          // body pieces, each sent after the previous one's SendResult
    std::vector<std::pair<std::string, std::string>> fields;
    size_t recvSize = 65536;
    bool recvPartial = false;
};

// What one request saw.
struct Outcome {
    int code = 0;
    int result = -1;
    std::string description;
    std::string body;
    int recvResults = 0;
    bool complete = false;
    bool chunked = false;
    uint32_t contentLength = 0;
    std::string location;
};

// Drives one client through a list of requests on one connection and ends
// it; the loop stops at HTTPClientShutdown.
class Driver : public UHTTPClient {
public:
    // Every driver runs its own loop: a loop that has shut down stays so.
    Driver(ISocketProvider* tcp, ISocketProvider* tls, ISocketContext* context = nullptr)
        : iomux(IIoMux::Create(true, 0))
    {
        client = IHTTPClient::Create(iomux, tcp, tls, this, &log, nullptr, context);
    }
    ~Driver()
    {
        delete client;
        delete iomux;
    }

    void Run(const std::string& url, std::vector<Request> list, const char* user = nullptr,
             const char* password = nullptr, unsigned methods = HTTP_AUTH_METHODS_ALL)
    {
        requests = std::move(list);
        outcomes.assign(requests.size(), Outcome());
        client->Connect(url.c_str(), user, password, methods);
        TimerFn guardUser([this](ITimer*) {
            ADD_FAILURE() << "the client did not end in time";
            timedOut = true;
            iomux->OnShutdown();
        });
        ITimer guard(iomux, &guardUser);
        guard.Start(30000);
        iomux->Run();
    }

    void StartRequest()
    {
        Request& r = requests[current];
        client->SetRequestType(r.type, r.resource.c_str(), r.length, nullptr);
        for (auto& f : r.fields) client->SetCustomHeaderField(f.first.c_str(), f.second.c_str());
        piece = 0;
        SendNextPiece();
    }
    void SendNextPiece()
    {
        Request& r = requests[current];
        if (r.pieces.empty()) {
            if (piece++ == 0) client->Send(nullptr, 0, true);
            return;
        }
        if (piece >= r.pieces.size()) return;
        const std::string& p = r.pieces[piece];
        piece++;
        client->Send(reinterpret_cast<const uint8_t*>(p.data()), p.size(), piece == r.pieces.size());
    }

    void HTTPClientConnectComplete(IHTTPClient*) override
    {
        connects++;
        StartRequest();
    }
    void HTTPClientShutdown(IHTTPClient*, uint32_t why) override
    {
        reason = why;
        shutdowns++;
        iomux->OnShutdown();
    }
    void HTTPClientSendResult(IHTTPClient*) override
    {
        sendResults++;
        if (current < requests.size()) SendNextPiece();
    }
    void HTTPClientRecvResult(IHTTPClient*, uint8_t* data, size_t length, bool complete) override
    {
        Outcome& o = outcomes[current];
        o.body.append(reinterpret_cast<char*>(data), length);
        o.recvResults++;
        if (!complete) {
            client->Recv(buffer.data(), requests[current].recvSize, requests[current].recvPartial);
            return;
        }
        o.complete = true;
        if (onComplete) onComplete();
        if (++current < requests.size()) StartRequest();
        else if (shutdownAfterLast) client->Shutdown();
    }
    void HTTPClientRecvCanceled(IHTTPClient*, uint8_t*) override { canceled++; }
    void HTTPClientRequestComplete(IHTTPClient* c) override
    {
        Outcome& o = outcomes[current];
        o.code = c->GetResponseCode();
        o.result = c->GetHTTPResult();
        o.description = c->GetResponseCodeDescription();
        o.contentLength = c->GetContentLength(&o.chunked);
        if (c->GetHeaderField("Location")) o.location = c->GetHeaderFieldValue("Location", 0);
        EXPECT_EQ(c->GetHeaderFieldValue("Location", 5), nullptr);
        buffer.resize(requests[current].recvSize);
        client->Recv(buffer.data(), requests[current].recvSize, requests[current].recvPartial);
    }
    void HTTPClientRedirected(IHTTPClient*, const char* address, const char* resource, bool permanent) override
    {
        redirects.push_back(std::string(address) + " " + resource + (permanent ? " permanent" : ""));
        piece = 0;
        SendNextPiece();
    }

    IIoMux* iomux;
    TestLog log;
    IHTTPClient* client;
    std::vector<Request> requests;
    std::vector<Outcome> outcomes;
    std::vector<std::string> redirects;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    std::function<void()> onComplete;
    bool shutdownAfterLast = true;
    size_t current = 0;
    size_t piece = 0;
    uint32_t reason = 99;
    int shutdowns = 0;
    int connects = 0;
    int sendResults = 0;
    int canceled = 0;
    bool timedOut = false;
};

Request Get(const std::string& resource, size_t recvSize = 65536, bool partial = false)
{
    Request r;
    r.resource = resource;
    r.recvSize = recvSize;
    r.recvPartial = partial;
    return r;
}

Request Put(const std::string& resource, const std::vector<std::string>& pieces, bool chunked = false)
{
    Request r;
    r.type = HTTP_PUT;
    r.resource = resource;
    size_t total = 0;
    for (auto& p : pieces) total += p.size();
    r.length = chunked ? HTTP_CONTENT_LENGTH_CHUNKED : uint32_t(total);
    r.pieces = pieces;
    return r;
}

// Servers write their access log after the answer went out.
bool WaitUntil(const std::function<bool()>& done, int ms = 15000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (done()) return true;
        usleep(10000);
    }
    return done();
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
    return n;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests reach their peers directly unless they set a proxy.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(v);
        tls.reset(CreateTLSSocketProvider(&tcp));
    }
    std::unique_ptr<Driver> MakeDriver(ISocketContext* context = nullptr)
    {
        return std::unique_ptr<Driver>(new Driver(&tcp, tls.get(), context));
    }
    TCPSocketProvider tcp;
    std::unique_ptr<TLSSocketProvider> tls;
};

// Bodies are long: compare without printing them.
#define EXPECT_BODY(actual, expected)                                                                   \
    EXPECT_TRUE((actual) == (expected)) << "body of " << (actual).size() << " bytes, expected " << (expected).size()

#define REQUIRE_SERVER(s) \
    if (!(s).ok) GTEST_SKIP() << (s).why

}

TEST_F(HttpClientTest, NginxFilesAndStatuses)
{
    Nginx& n = SharedNginx();
    REQUIRE_SERVER(n);
    struct Case {
        std::string resource;
        unsigned options;
        uint32_t reason;      // of the shutdown that follows
        int code;             // 0: not delivered
        int result;
        std::string body;
    };
    const Case cases[] = {
        {"/files/small.txt", 0, HTTP_SHUTDOWN_NORMAL, 200, HTTP_RESULT_SUCCESS, n.small},
        {"http://somewhere.else/files/medium.bin?x=1#frag", 0, HTTP_SHUTDOWN_NORMAL, 200, HTTP_RESULT_SUCCESS, n.medium},
        {"/missing", 0, HTTP_NOT_FOUND, 0, 0, ""},
        {"/missing", HTTP_OPTION_DELIVER_404, HTTP_SHUTDOWN_NORMAL, 404, HTTP_RESULT_NOT_FOUND, "*"},
        {"/e500", 0, HTTP_INTERNAL_SERVER_ERROR, 0, 0, ""},
        {"/e500", HTTP_OPTION_DELIVER_500, HTTP_SHUTDOWN_NORMAL, 500, HTTP_RESULT_INTERNAL_SERVER_ERROR, "*"},
        {"/e503", 0, HTTP_SERVICE_UNAVAILABLE, 0, 0, ""},
        {"/e503", HTTP_OPTION_DELIVER_503, HTTP_SHUTDOWN_NORMAL, 503, HTTP_RESULT_SERVICE_UNAVAILABLE, "*"},
        {"/e403", 0, HTTP_UNHANDLED_HTTP_RESULT, 0, 0, ""},
        {"/e403", HTTP_OPTION_DELIVER_403, HTTP_SHUTDOWN_NORMAL, 403, HTTP_RESULT_NOT_FOUND, "*"},
        {"/e410", 0, HTTP_UNHANDLED_HTTP_RESULT, 0, 0, ""},
        // Another delivery bit delivers a status without a row of its own as "other".
        {"/e410", HTTP_OPTION_DELIVER_404, HTTP_SHUTDOWN_NORMAL, 410, HTTP_RESULT_OTHER, "*"},
        {"/e403", HTTP_OPTION_DELIVER_404, HTTP_UNHANDLED_HTTP_RESULT, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource + " options " + std::to_string(c.options));
        auto d = MakeDriver();
        d->client->AddOptions(c.options);
        d->Run(n.Url("/"), {Get(c.resource, 4096)});
        EXPECT_EQ(d->reason, c.reason);
        EXPECT_EQ(d->shutdowns, 1);
        EXPECT_EQ(d->outcomes[0].code, c.code);
        if (!c.code) continue;
        EXPECT_EQ(d->outcomes[0].result, c.result);
        EXPECT_TRUE(d->outcomes[0].complete);
        if (c.body == "*") {
            EXPECT_FALSE(d->outcomes[0].body.empty());
        }
        else {
            EXPECT_BODY(d->outcomes[0].body, c.body);
        }
        EXPECT_EQ(d->sendResults, 1);
    }

    // Several requests on one connection, HEAD without a body among them.
    auto d = MakeDriver();
    Request head = Get("/files/medium.bin");
    head.type = HTTP_HEAD;
    d->Run(n.Url("/"), {Get("/files/small.txt"), head, Get("/files/medium.bin", 1000), Get("/files/small.txt")});
    ASSERT_EQ(d->outcomes.size(), 4u);
    EXPECT_BODY(d->outcomes[0].body, n.small);
    EXPECT_EQ(d->outcomes[1].code, 200);
    EXPECT_EQ(d->outcomes[1].body, "");
    EXPECT_BODY(d->outcomes[2].body, n.medium);
    EXPECT_EQ(d->outcomes[2].contentLength, n.medium.size());
    EXPECT_EQ(d->outcomes[2].recvResults, int((n.medium.size() + 999) / 1000));
    EXPECT_BODY(d->outcomes[3].body, n.small);
    EXPECT_EQ(d->outcomes[3].description, "200 OK");
    EXPECT_EQ(d->connects, 1);
    EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);
}

TEST_F(HttpClientTest, NginxChunkedBodies)
{
    Nginx& n = SharedNginx();
    REQUIRE_SERVER(n);
    struct Case {
        size_t size;
        bool partial;
    };
    for (Case c : {Case{65536, false}, Case{777, false}, Case{300, true}, Case{100000, true}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.partial ? " partial" : ""));
        auto d = MakeDriver();
        d->Run(n.Url("/"), {Get("/chunked/medium.txt", c.size, c.partial), Get("/files/small.txt")});
        EXPECT_TRUE(d->outcomes[0].chunked);
        EXPECT_EQ(d->outcomes[0].contentLength, 0u);
        EXPECT_BODY(d->outcomes[0].body, n.medium);
        EXPECT_BODY(d->outcomes[1].body, n.small);
        EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);
    }
}

TEST_F(HttpClientTest, NginxRedirects)
{
    Nginx& n = SharedNginx();
    REQUIRE_SERVER(n);
    struct Case {
        const char* resource;
        std::string redirect;   // as reported to the user
        std::string body;
        int connects;
    };
    const Case cases[] = {
        {"/r301", n.Url("") + " /files/small.txt permanent", n.small, 1},
        {"/r302", n.Url("") + " /files/small.txt", n.small, 1},
        {"/files/rel", n.Url("") + " /files/small.txt", n.small, 1},
        // An absolute target is reached on a new connection.
        {"/r308", n.Url("") + " /files/medium.bin permanent", n.medium, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        auto d = MakeDriver();
        d->Run(n.Url("/"), {Get(c.resource)});
        ASSERT_EQ(d->redirects.size(), 1u);
        EXPECT_EQ(d->redirects[0], c.redirect);
        EXPECT_EQ(d->outcomes[0].code, 200);
        EXPECT_BODY(d->outcomes[0].body, c.body);
        EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);
    }

    // With the option the redirect itself is the answer.
    auto d = MakeDriver();
    d->client->AddOptions(HTTP_OPTION_DELIVER_REDIRECT);
    d->Run(n.Url("/"), {Get("/r302")});
    EXPECT_EQ(d->outcomes[0].code, 302);
    EXPECT_EQ(d->outcomes[0].result, HTTP_RESULT_REDIRECT);
    EXPECT_EQ(d->outcomes[0].location, "/files/small.txt");
    EXPECT_TRUE(d->redirects.empty());

    // A loop ends after ten redirects with the redirect failure. nginx logs a
    // request only after it has sent the answer, so the lines of the requests
    // above may still be coming: only those of the loop are counted.
    auto loop = MakeDriver();
    loop->Run(n.Url("/"), {Get("/loop")});
    EXPECT_EQ(loop->reason, HTTP_FAILURE);
    EXPECT_EQ(loop->redirects.size(), 10u);
    EXPECT_EQ(loop->canceled, 0);
    WaitUntil([&] { return n.RequestsFor("/loop").size() >= 11; });
    usleep(100000);
    EXPECT_EQ(n.RequestsFor("/loop").size(), 11u);
}

TEST_F(HttpClientTest, NginxHttpsWithTestAuthority)
{
    Nginx& n = SharedNginx();
    REQUIRE_SERVER(n);
    ISSLSocketContext* context = static_cast<ISSLSocketContext*>(tls->CreateSocketContext(nullptr));
    ASSERT_TRUE(context->AddTrustAnchor(tlstest::Pki().rootCert.data(), tlstest::Pki().rootCert.size()));
    {
        auto d = MakeDriver(context);
        d->Run(n.TlsUrl("/"), {Get("/files/medium.bin"), Get("/chunked/medium.txt", 5000)});
        EXPECT_BODY(d->outcomes[0].body, n.medium);
        EXPECT_BODY(d->outcomes[1].body, n.medium);
        EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);
    }
    {
        // A redirect from https to http is refused.
        auto d = MakeDriver(context);
        d->Run(n.TlsUrl("/"), {Get("/tohttp")});
        EXPECT_EQ(d->reason, HTTP_FAILURE);
        EXPECT_EQ(d->outcomes[0].code, 0);
    }
    {
        // Without the test authority the server is not trusted.
        auto d = MakeDriver();
        d->Run(n.TlsUrl("/"), {Get("/files/small.txt")});
        EXPECT_NE(d->reason, HTTP_SHUTDOWN_NORMAL);
        EXPECT_EQ(d->connects, 0);
    }
    delete context;
}

TEST_F(HttpClientTest, NginxOverIpv6Literal)
{
    Nginx& n = SharedNginx();
    REQUIRE_SERVER(n);
    if (!n.ipv6) GTEST_SKIP() << "no IPv6 loopback";
    auto d = MakeDriver();
    d->Run("http://[::1]:" + std::to_string(n.port) + "/", {Get("/files/small.txt")});
    EXPECT_BODY(d->outcomes[0].body, n.small);
    EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);
}

// The Host field names the origin with its port whenever the port is not the
// scheme's own (RFC 7230 5.4), as nginx records it. Each case asks for a path
// of its own so that its log line can be told apart.
TEST_F(HttpClientTest, HostFieldCarriesThePort)
{
    Nginx& n = SharedNginx();
    REQUIRE_SERVER(n);
    ISSLSocketContext* context = static_cast<ISSLSocketContext*>(tls->CreateSocketContext(nullptr));
    ASSERT_TRUE(context->AddTrustAnchor(tlstest::Pki().rootCert.data(), tlstest::Pki().rootCert.size()));
    const std::string p = std::to_string(n.port);
    const std::string t = std::to_string(n.tlsPort);
    struct Case {
        std::string base;
        std::string path;
        std::string host;
        bool needsIpv6;
    };
    const Case cases[] = {
        {n.Url("/"), "/files/small.txt?plain", "127.0.0.1:" + p, false},
        {"http://LocalHost:" + p + "/", "/files/small.txt?name", "LocalHost:" + p, false},
        {n.TlsUrl("/"), "/files/small.txt?tls", "localhost:" + t, false},
        {"http://[::1]:" + p + "/", "/files/small.txt?v6", "[::1]:" + p, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        if (c.needsIpv6 && !n.ipv6) continue;
        auto d = MakeDriver(context);
        d->Run(c.base, {Get(c.path)});
        EXPECT_EQ(d->outcomes[0].code, 200);
        std::vector<std::string> hosts;
        WaitUntil([&] {
            hosts = n.HostsFor(c.path);
            return !hosts.empty();
        });
        EXPECT_EQ(hosts, std::vector<std::string>{c.host});
    }
    delete context;
}

TEST_F(HttpClientTest, ConnectionFailures)
{
    uint16_t closedPort = FreePort();
    struct Case {
        std::string url;
        uint32_t reason;
    };
    const Case cases[] = {
        // The socket reports a refused connection as refused or as failed.
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", HTTP_CONNECTION_REFUSED},
        {"http:", HTTP_ADDRESS_INVALID},
        {"http://127.0.0.1:99999/", HTTP_ADDRESS_INVALID},
        {"http://name.invalid/", HTTP_ADDRESS_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto d = MakeDriver();
        d->Run(c.url, {Get("/")});
        if (c.reason == HTTP_CONNECTION_REFUSED) {
            EXPECT_TRUE(d->reason == HTTP_CONNECTION_REFUSED || d->reason == HTTP_CONNECT_FAILED) << d->reason;
        }
        else {
            EXPECT_EQ(d->reason, c.reason);
        }
        EXPECT_EQ(d->connects, 0);
        EXPECT_EQ(d->shutdowns, 1);
    }
}

TEST_F(HttpClientTest, PythonBodiesEndingWithTheConnection)
{
    PythonHttp& p = SharedPython();
    REQUIRE_SERVER(p);
    for (bool partial : {false, true}) {
        SCOPED_TRACE(partial ? "partial" : "whole buffers");
        // A length body, then the HTTP/1.0 server closes.
        auto d = MakeDriver();
        d->Run(p.Url("/"), {Get("/file.txt", 1000, partial)});
        EXPECT_BODY(d->outcomes[0].body, p.file);
        EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);

        // No length: the body runs until the connection closes.
        auto u = MakeDriver();
        u->Run(p.Url("/"), {Get("/cgi-bin/gen.py", 4096, partial)});
        EXPECT_EQ(u->outcomes[0].code, 200);
        EXPECT_EQ(u->outcomes[0].contentLength, 0u);
        EXPECT_TRUE(u->outcomes[0].complete);
        EXPECT_BODY(u->outcomes[0].body, p.generated);
        EXPECT_EQ(u->reason, HTTP_SHUTDOWN_NORMAL);
        EXPECT_EQ(u->canceled, 0);
    }
}

TEST_F(HttpClientTest, PutWithCredentialsToServerWithoutAuthentication)
{
    Nginx& n = SharedNginx();
    REQUIRE_SERVER(n);
    std::string data = Pattern(150000, 9);
    struct Case {
        const char* name;
        Request request;
        bool sendAtOnce;
    };
    std::vector<Case> cases = {
        {"length", Put("/dav/whole.bin", {data}), false},
        {"length in pieces", Put("/dav/pieces.bin", {data.substr(0, 1000), data.substr(1000, 50000), data.substr(51000)}),
         false},
        {"chunked stream", Put("/dav/stream.bin", {data.substr(0, 70000), data.substr(70000, 10), data.substr(70010)}, true),
         false},
        {"at once", Put("/dav/atonce.bin", {data}), true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = MakeDriver();
        d->client->SetSendAtOnce(c.sendAtOnce);
        d->Run(n.Url("/"), {c.request}, "user", "secret");
        EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);
        EXPECT_EQ(d->outcomes[0].code, 201);
        EXPECT_EQ(d->sendResults, int(c.request.pieces.size()));
        EXPECT_BODY(ReadFile(n.File("www" + c.request.resource)), data);
        // Each case has a path of its own: the line of the case before may
        // still be coming (nginx logs after it has answered).
        WaitUntil([&] { return !n.RequestsFor(c.request.resource).empty(); });
        usleep(100000);
        std::vector<std::string> lines = n.RequestsFor(c.request.resource);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines.back().substr(0, 4), "PUT ");
    }
}

TEST_F(HttpClientTest, ApacheBasicAndDigest)
{
    Apache& a = SharedApache();
    REQUIRE_SERVER(a);
    struct Case {
        const char* name;
        std::string resource;
        const char* password;
        unsigned methods;
        uint32_t reason;
        int code;
    };
    const Case cases[] = {
        {"basic", "/basic/a.txt", "secret", HTTP_AUTH_METHODS_ALL, HTTP_SHUTDOWN_NORMAL, 200},
        {"digest", "/digest/a.txt", "secret", HTTP_AUTH_METHODS_ALL, HTTP_SHUTDOWN_NORMAL, 200},
        {"wrong password", "/digest/a.txt", "wrong", HTTP_AUTH_METHODS_ALL, HTTP_AUTHENTICATION_FAILED, 0},
        {"basic wrong password", "/basic/a.txt", "wrong", HTTP_AUTH_METHODS_ALL, HTTP_AUTHENTICATION_FAILED, 0},
        {"digest not allowed", "/digest/a.txt", "secret", HTTP_AUTH_BASIC, HTTP_AUTHENTICATION_FAILED, 0},
        {"no credentials", "/basic/a.txt", nullptr, HTTP_AUTH_METHODS_ALL, HTTP_AUTHENTICATION_FAILED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = MakeDriver();
        d->Run(a.Url("/"), {Get(c.resource)}, c.password ? "user" : nullptr, c.password, c.methods);
        EXPECT_EQ(d->reason, c.reason);
        EXPECT_EQ(d->outcomes[0].code, c.code);
        if (c.code == 200) {
            EXPECT_BODY(d->outcomes[0].body, a.text);
        }
    }

    // The 401 answer is delivered with its option.
    auto delivered = MakeDriver();
    delivered->client->AddOptions(HTTP_OPTION_DELIVER_401);
    delivered->Run(a.Url("/"), {Get("/basic/a.txt")}, "user", "secret");
    EXPECT_EQ(delivered->outcomes[0].code, 401);
    EXPECT_EQ(delivered->outcomes[0].result, HTTP_RESULT_UNAUTHORIZED);

    // Digest answers the next requests of the connection at once; a PUT with
    // Basic credentials and a body stores the body once; credentials from
    // the URL.
    auto d = MakeDriver();
    std::string data = Pattern(40000, 4);
    d->Run("http://user:secr%65t@127.0.0.1:" + std::to_string(a.port) + "/",
           {Get("/digest/a.txt"), Get("/digest/a.txt"), Get("/digest/a.txt")});
    for (const Outcome& o : d->outcomes) EXPECT_BODY(o.body, a.text);
    std::string log = ReadFile(a.File("access.log"));
    auto put = MakeDriver();
    put->Run(a.Url("/"), {Put("/basic/up.bin", {data.substr(0, 100), data.substr(100)}),
                          Put("/basic/chunked.bin", {data.substr(0, 30000), data.substr(30000)}, true)},
             "user", "secret");
    EXPECT_EQ(put->reason, HTTP_SHUTDOWN_NORMAL);
    EXPECT_EQ(put->outcomes[0].code, 201);
    EXPECT_EQ(put->outcomes[1].code, 201);
    EXPECT_BODY(ReadFile(a.File("www/basic/up.bin")), data);
    EXPECT_BODY(ReadFile(a.File("www/basic/chunked.bin")), data);
    WaitUntil([&] { return Count(ReadFile(a.File("access.log")).substr(log.size()), " 201") >= 2; });
    std::string after = ReadFile(a.File("access.log")).substr(log.size());
    EXPECT_EQ(Count(after, "PUT /basic/up.bin 201"), 1u) << after;
    EXPECT_EQ(Count(after, "PUT /basic/chunked.bin 201"), 1u) << after;
}

TEST_F(HttpClientTest, DigestSessionServer)
{
    PythonScript s(digestServerScript, "", "user secret");
    REQUIRE_SERVER(s);
    auto d = MakeDriver();
    Request put = Put("/store", {"0123456789"});
    d->Run(s.Url("/"), {Get("/a"), Get("/b?x=1"), put}, "user", "secret");
    EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);
    EXPECT_EQ(d->outcomes[0].body, "secret page\n");
    EXPECT_EQ(d->outcomes[1].body, "secret page\n");
    EXPECT_EQ(d->outcomes[2].body, "body:0123456789");
    // One challenge, then every request answered with a rising nonce count.
    EXPECT_EQ(s.Log(), "GET /a none\nGET /a ok:00000001\nGET /b?x=1 ok:00000002\nPUT /store ok:00000003\n");
}

TEST_F(HttpClientTest, TinyproxyTunnelWithBasicAuthentication)
{
    Nginx& n = SharedNginx();
    REQUIRE_SERVER(n);
    Tinyproxy proxy(n.tlsPort);
    REQUIRE_SERVER(proxy);
    ISSLSocketContext* context = static_cast<ISSLSocketContext*>(tls->CreateSocketContext(nullptr));
    context->AddTrustAnchor(tlstest::Pki().rootCert.data(), tlstest::Pki().rootCert.size());
    struct Case {
        const char* credentials;
        size_t connects;   // CONNECT requests the proxy saw
        size_t granted;
    };
    const Case cases[] = {{"user:pass@", 2, 1}, {"user:wrong@", 2, 0}, {"", 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credentials);
        size_t before = proxy.Log().size();
        std::string proxyUrl = "http://" + std::string(c.credentials) + "127.0.0.1:" + std::to_string(proxy.port);
        setenv("https_proxy", proxyUrl.c_str(), 1);
        auto d = MakeDriver(context);
        d->Run(n.TlsUrl("/"), {Get("/files/medium.bin")});
        unsetenv("https_proxy");
        // Refused by the proxy, the client goes direct and still arrives.
        EXPECT_BODY(d->outcomes[0].body, n.medium);
        EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);
        std::string log = proxy.Log().substr(before);
        EXPECT_EQ(Count(log, "Request (file descriptor"), c.connects) << log;
        EXPECT_EQ(Count(log, "Established connection to host"), c.granted) << log;
    }
    delete context;
}

TEST_F(HttpClientTest, ScriptedChunkFramingAndBodyModes)
{
    const std::string ok = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string response;
        size_t piece;
        uint32_t reason;
        std::string body;
    };
    const Case cases[] = {
        {"sizes in both cases with extensions, across reads",
         ok + "5;ext=1\r\nhello\r\nA\r\n0123456789\r\na ; x\r\nabcdefghij\r\n0\r\n\r\n", 3, HTTP_SHUTDOWN_NORMAL,
         "hello0123456789abcdefghij"},
        {"size line over twenty bytes", ok + "00000000000000000000005\r\nhello\r\n0\r\n\r\n", 0, HTTP_BYTE_STREAM_BROKEN,
         "-"},
        // Few digits, so only the length of the line (CR LF included) decides.
        {"size line of twenty bytes", ok + "5;e=12345678901234\r\nhello\r\n0\r\n\r\n", 0, HTTP_SHUTDOWN_NORMAL,
         "hello"},
        {"size line of twenty-one bytes", ok + "5;e=123456789012345\r\nhello\r\n0\r\n\r\n", 0,
         HTTP_BYTE_STREAM_BROKEN, "-"},
        {"trailer fields", ok + "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", 0, HTTP_BYTE_STREAM_BROKEN, "-"},
        {"chunk data without its CR LF", ok + "5\r\nhelloX\r\n0\r\n\r\n", 0, HTTP_BYTE_STREAM_BROKEN, "-"},
        {"no digits", ok + "zz\r\n", 0, HTTP_BYTE_STREAM_BROKEN, "-"},
        {"HTTP/1.1 without length is empty", "HTTP/1.1 200 OK\r\n\r\n", 0, HTTP_SHUTDOWN_NORMAL, ""},
        {"HTTP/1.1 close without length runs to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 4,
         HTTP_SHUTDOWN_NORMAL, "to the end"},
        {"no status line", "garbage\r\n\r\n", 0, HTTP_BYTE_STREAM_BROKEN, "-"},
        {"interim answers before the final one",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         5, HTTP_SHUTDOWN_NORMAL, "ok"},
        {"unhandled status", "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\n\r\n", 0, HTTP_UNHANDLED_HTTP_RESULT, "-"},
    };
    // One peer for all cases: each case is the next step, on a new connection.
    std::string script = "[";
    for (const Case& c : cases) {
        bool closes = c.response.find("close") != std::string::npos;
        script += std::string(script.size() > 1 ? ", " : "") + "{\"send\": " + Json(c.response) + ", \"piece\": " +
                  std::to_string(c.piece) + (closes ? ", \"close\": true" : "") + "}";
    }
    PythonScript peer(scriptedPeerScript, script + "]");
    REQUIRE_SERVER(peer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = MakeDriver();
        d->Run(peer.Url("/"), {Get("/x", 7)});
        EXPECT_EQ(d->reason, c.reason);
        if (c.body != "-") {
            EXPECT_TRUE(d->outcomes[0].complete);
            EXPECT_EQ(d->outcomes[0].body, c.body);
        }
        else {
            EXPECT_FALSE(d->outcomes[0].complete);
        }
    }
}

TEST_F(HttpClientTest, ScriptedExpectationAndChallenges)
{
    const std::string created = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
    {
        // A server that ignores the expectation still gets the body, once,
        // after the short wait.
        PythonScript peer(scriptedPeerScript, "[{\"send\": " + Json(created) + "}]");
        REQUIRE_SERVER(peer);
        auto d = MakeDriver();
        d->Run(peer.Url("/"), {Put("/f", {"0123456789"})}, "user", "pw");
        EXPECT_EQ(d->outcomes[0].code, 201);
        std::string log = peer.Log();
        EXPECT_EQ(Count(log, "\"head\""), 1u);
        EXPECT_NE(log.find("Expect: 100-continue"), std::string::npos);
        EXPECT_NE(log.find("\"body\": \"0123456789\""), std::string::npos) << log;
    }
    {
        // A 401 before the body closes that connection; the answer and the
        // body go out on a new one. Bytes behind the 401 do not confuse it.
        std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: basic realm=\"r\"\r\nContent-Length: 4\r\n"
                                "Connection: close\r\n\r\nnope";
        PythonScript peer(scriptedPeerScript, "[{\"send\": " + Json(challenge) +
                                                  ", \"read_body\": false, \"close\": true}, {\"send\": " + Json(created) +
                                                  ", \"continue\": true}]");
        REQUIRE_SERVER(peer);
        auto d = MakeDriver();
        d->Run(peer.Url("/"), {Put("/f", {"01234", "56789"}, true)}, "user", "pw");
        EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);
        EXPECT_EQ(d->outcomes[0].code, 201);
        EXPECT_EQ(d->sendResults, 2);
        std::string log = peer.Log();
        ASSERT_EQ(Count(log, "\"head\""), 2u) << log;
        size_t second = log.find("\"head\"", log.find("\"head\"") + 1);
        EXPECT_EQ(log.find("Authorization"), log.find("Authorization", second));
        EXPECT_NE(log.find("Authorization: Basic dXNlcjpwdw=="), std::string::npos);
        EXPECT_NE(log.find("\"body\": \"0123456789\"", second), std::string::npos) << log;
    }
    {
        // NTLM: the request (its 401 closes the connection), then on a new
        // connection the negotiate message without the body and the answer
        // to the challenge with the body.
        std::string offer = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                            "Content-Length: 0\r\n\r\n";
        const uint8_t type2[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0,
                                 0x05, 0x82, 0x88, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 48, 0, 0, 0};
        char type2Text[128];
        base64_encode(type2, type2Text, sizeof(type2));
        std::string challenge = std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM ") + type2Text +
                                "\r\nContent-Length: 0\r\n\r\n";
        PythonScript peer(scriptedPeerScript, "[{\"send\": " + Json(offer) + ", \"read_body\": false, \"close\": true}, {\"send\": " +
                                                  Json(challenge) + "}, {\"send\": " + Json(created) + ", \"continue\": true}]");
        REQUIRE_SERVER(peer);
        auto d = MakeDriver();
        d->Run(peer.Url("/"), {Put("/n", {"body!"})}, "user", "pw");
        EXPECT_EQ(d->outcomes[0].code, 201);
        EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);
        std::string log = peer.Log();
        ASSERT_EQ(Count(log, "\"head\""), 3u) << log;
        size_t second = log.find("\"head\"", log.find("\"head\"") + 1);
        size_t third = log.find("\"head\"", second + 1);
        EXPECT_NE(log.find("Authorization: NTLM TlRMTVNTUAABAAAAA4IIAA"), std::string::npos) << log;
        EXPECT_NE(log.find("Content-Length: 0", second), std::string::npos);
        EXPECT_NE(log.find("Authorization: NTLM TlRMTVNTUAADAAAA", third), std::string::npos) << log;
        EXPECT_NE(log.find("\"body\": \"body!\"", third), std::string::npos);
        EXPECT_EQ(Count(log, "body!"), 1u);
    }
    {
        // A broken challenge message ends with the failure reason.
        std::string bad = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM TlRMTVNTUAACAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n"
                          "Content-Length: 0\r\n\r\n";
        std::string offer = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
        PythonScript peer(scriptedPeerScript, "[{\"send\": " + Json(offer) + "}, {\"send\": " + Json(bad) + "}]");
        REQUIRE_SERVER(peer);
        auto d = MakeDriver();
        d->Run(peer.Url("/"), {Get("/n")}, "user", "pw");
        EXPECT_EQ(d->reason, HTTP_FAILURE);
    }
}

TEST_F(HttpClientTest, LogsCarryNoSecrets)
{
    std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
    std::string okay = "HTTP/1.1 200 OK\r\nSet-Cookie: session=cookievalue\r\nContent-Length: 0\r\n\r\n";
    PythonScript peer(scriptedPeerScript, "[{\"send\": " + Json(challenge) + "}, {\"send\": " + Json(okay) + "}]");
    REQUIRE_SERVER(peer);
    LogCapture capture;
    auto d = MakeDriver();
    d->log.logFlags = LOG_HTTP_CLIENT;
    Request r = Get("/s");
    r.fields = {{"Cookie", "c=cookievalue"}, {"X-Plain", "visible"}};
    std::string url = "http://user:topsecret@127.0.0.1:" + std::to_string(peer.port) + "/";
    d->Run(url, {r});
    EXPECT_EQ(d->outcomes[0].code, 200);
    std::string text = capture.Text();
    EXPECT_NE(text.find("visible"), std::string::npos);
    for (const char* secret : {"topsecret", "dXNlcjp0b3BzZWNyZXQ=", "cookievalue"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(HttpClientTest, SendingMoreThanAnnouncedIsAProgrammingError)
{
    Nginx& n = SharedNginx();
    REQUIRE_SERVER(n);
    EXPECT_DEATH(
        {
            auto d = MakeDriver();
            Request r = Put("/dav/too-much", {std::string(101, 'x')});
            r.length = 100;
            d->Run(n.Url("/"), {r});
        },
        "you sent too much data");
}

TEST_F(HttpClientTest, RedirectsKeepCredentialsInsideTheOrigin)
{
    const std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
    PythonScript other(scriptedPeerScript, "[{\"send\": " + Json(challenge) + "}]");
    REQUIRE_SERVER(other);
    uint16_t ownPort = FreePort();
    std::string toOther = "HTTP/1.1 302 Found\r\nLocation: " + other.Url("/b") + "\r\nContent-Length: 0\r\n\r\n";
    std::string toSelf = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(ownPort) +
                         "/c\r\nContent-Length: 0\r\n\r\n";
    std::string okay = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::string script = "[{\"send\": " + Json(toOther) + "}, {\"send\": " + Json(toSelf) + "}, {\"send\": " +
                         Json(challenge) + "}, {\"send\": " + Json(okay) + "}]";
    // The peer must listen on the port its own redirect names.
    struct Own : Server {
        Own(const std::string& s, uint16_t port)
        {
            Write(File("server.py"), scriptedPeerScript);
            Write(File("script.json"), s);
            Start("python3 " + File("server.py") + " " + std::to_string(port) + " " + File("script.json") + " " +
                      File("requests.log"),
                  port);
        }
    } own(script, ownPort);
    REQUIRE_SERVER(own);
    Request r = Get("/a");
    r.fields = {{"Cookie", "c=1"}, {"X-Plain", "p"}};
    std::string base = "http://127.0.0.1:" + std::to_string(ownPort) + "/";

    // Another origin: neither the credentials nor the cookie go along.
    auto d = MakeDriver();
    d->Run(base, {r}, "user", "pw");
    EXPECT_EQ(d->reason, HTTP_AUTHENTICATION_FAILED);
    std::string log = other.Log();
    EXPECT_EQ(Count(log, "\"head\""), 1u);
    EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
    EXPECT_EQ(log.find("Cookie"), std::string::npos) << log;
    EXPECT_NE(log.find("X-Plain: p"), std::string::npos) << log;

    // The same origin spelled out: both stay.
    auto same = MakeDriver();
    r.resource = "/x";
    same->Run(base, {r}, "user", "pw");
    EXPECT_EQ(same->reason, HTTP_SHUTDOWN_NORMAL);
    EXPECT_EQ(same->outcomes[0].body, "ok");
    std::string ownLog = ReadFile(own.File("requests.log"));
    size_t last = ownLog.rfind("\"head\"");
    EXPECT_NE(ownLog.find("Authorization: Basic dXNlcjpwdw==", last), std::string::npos) << ownLog;
    EXPECT_NE(ownLog.find("Cookie: c=1", last), std::string::npos) << ownLog;
}

TEST_F(HttpClientTest, InactivityTimeout)
{
    std::string okay = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    PythonScript peer(scriptedPeerScript, "[{\"send\": " + Json(okay) + ", \"delay_read\": 3}]");
    REQUIRE_SERVER(peer);
    auto d = MakeDriver();
    d->client->SetTimeout(300);
    d->Run(peer.Url("/"), {Get("/slow")});
    EXPECT_EQ(d->reason, HTTP_SHUTDOWN_TIMEOUT);
    EXPECT_EQ(d->outcomes[0].code, 0);
}

TEST_F(HttpClientTest, TimeoutWhileConnectingTriesTheNameAgain)
{
    // A listener whose backlog is full: further connection attempts hang.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof(a);
    getsockname(listener, (sockaddr*)&a, &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, (sockaddr*)&a, sizeof(a));
        fillers.push_back(f);
    }
    usleep(50000);

    LogCapture capture;
    auto d = MakeDriver();
    d->log.logFlags = LOG_HTTP_CLIENT;
    d->client->SetTimeout(400);
    d->Run("http://localhost:" + std::to_string(ntohs(a.sin_port)) + "/", {Get("/")});
    std::string text = capture.Text();
    EXPECT_EQ(d->connects, 0);
    EXPECT_EQ(d->shutdowns, 1);
    EXPECT_NE(d->reason, HTTP_SHUTDOWN_NORMAL);
    EXPECT_GE(Count(text, "invalidating IP address"), 2u) << text;
    EXPECT_GE(Count(text, "TimerOnTimeout"), 1u) << text;
    for (int f : fillers) close(f);
    close(listener);
}

TEST_F(HttpClientTest, SocksProxiesAreNotUsed)
{
    Nginx& n = SharedNginx();
    REQUIRE_SERVER(n);
    uint16_t nothing = FreePort();
    setenv("http_proxy", ("socks5://127.0.0.1:" + std::to_string(nothing)).c_str(), 1);
    auto d = MakeDriver();
    d->Run(n.Url("/"), {Get("/files/small.txt")});
    unsetenv("http_proxy");
    EXPECT_EQ(d->outcomes[0].body, n.small);
    EXPECT_EQ(d->reason, HTTP_SHUTDOWN_NORMAL);
}
