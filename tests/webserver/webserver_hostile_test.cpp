// The web server against clients that do not play by the rules: request
// framing that two readers would read two ways, HTTP/1.0 clients, websocket
// frames that break RFC 6455, TLS renegotiation, connections that never send
// a whole request, and more connections than the server may watch. Every case
// runs against the ordalis program with raw sockets or a real peer.
#include <gtest/gtest.h>

#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

using namespace wstest;

namespace {

const char FIXED_BODY[] = "hello from the fixed path\n";
const char CHUNKED_BODY[] = "first block\nsecond block, a little longer\nthird\n";

std::string StatusLine(const std::string& response)
{
    size_t end = response.find("\r\n");
    return end == std::string::npos ? response : response.substr(0, end);
}

std::string Body(const std::string& response)
{
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

class Hostile : public ::testing::Test {
protected:
    static ServerProcess* server;
    static PluginProcess* plugin;
    static std::string startError;

    static void SetUpTestSuite()
    {
        server = new ServerProcess();
        plugin = new PluginProcess();
        if (!server->Start())
            startError = "the program did not start; its log:\n" + server->Log();
        else if (!plugin->Start(server->socketPath))
            startError = "the test plugin did not register; server log:\n" + server->Log();
    }
    static void TearDownTestSuite()
    {
        delete plugin;
        delete server;
        plugin = nullptr;
        server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }
    uint16_t HttpPort() const { return server->httpPort; }
    uint16_t HttpsPort() const { return server->httpsPort; }
};

ServerProcess* Hostile::server = nullptr;
PluginProcess* Hostile::plugin = nullptr;
std::string Hostile::startError;

// ---------------------------------------------------------------- HTTP/1.0

TEST_F(Hostile, Http10AnswersAreNeverChunked)
{
    for (const char* connection : { "", "Connection: keep-alive\r\n" }) {
        RawClient c(HttpPort());
        ASSERT_TRUE(c.Ok());
        c.Send(std::string("GET /test/chunked HTTP/1.0\r\nHost: localhost\r\n") + connection + "\r\n");
        std::string reply = c.Read(15000);
        EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK") << connection;
        EXPECT_EQ(reply.find("Transfer-Encoding"), std::string::npos) << reply;
        // Without a length the close ends the body.
        EXPECT_EQ(Body(reply), CHUNKED_BODY) << reply;
        EXPECT_TRUE(c.closed) << connection;
    }
}

TEST_F(Hostile, Http10WithoutKeepAliveIsAnsweredAndClosed)
{
    RawClient once(HttpPort());
    once.Send("GET /test/fixed HTTP/1.0\r\nHost: localhost\r\n\r\n");
    std::string reply = once.Read(15000);
    EXPECT_EQ(Body(reply), FIXED_BODY) << reply;
    EXPECT_TRUE(once.closed) << "an HTTP/1.0 request without keep-alive must end its connection";

    // With keep-alive the connection carries a second request.
    RawClient kept(HttpPort());
    kept.Send("GET /test/fixed HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
    reply = kept.Read(15000, FIXED_BODY);
    EXPECT_EQ(Body(reply), FIXED_BODY) << reply;
    EXPECT_FALSE(kept.closed);
    kept.Send("GET /test/fixed HTTP/1.0\r\nHost: localhost\r\n\r\n");
    reply = kept.Read(15000);
    EXPECT_EQ(Body(reply), FIXED_BODY) << reply;
    EXPECT_TRUE(kept.closed);
}

// ---------------------------------------------------------------- methods

// A field of an answer's header ("" when it has none).
std::string Field(const std::string& response, const std::string& name)
{
    const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
    size_t at = head.find("\r\n" + name + ": ");
    return at == std::string::npos ? std::string() : head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
}

// Every request gets a status. HEAD is answered as GET (its own pages, the
// Digest challenge's too), with the same status and the same Content-Length
// or chunked coding, and without a body:
// the next answer on the connection follows its header at once. A method we
// do not implement gets 501, a first line of HTTP/0.9 400 (no version) or
// 505; each of those ends its connection unread.
TEST_F(Hostile, EveryRequestIsAnsweredWithAStatus)
{
    const std::string next = "GET /test/fixed HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* request;
        const char* status;
        const char* head;   // HEAD of this path: the same fields as its GET
    } cases[] = {
        { "HEAD /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200", "/test/fixed" },
        { "HEAD /test/chunked HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200", "/test/chunked" },
        { "HEAD /nobody/here HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404", "/nobody/here" },
        { "HEAD /test/digest HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 401", "/test/digest" },
        { "PATCH /test/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 501", nullptr },
        { "BREW /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 501", nullptr },
        { "GET /\r\n", "HTTP/1.1 400", nullptr },
        { "GET /test/fixed\r\n", "HTTP/1.1 400", nullptr },
        { "GET /test/fixed HTTP/0.9\r\n\r\n", "HTTP/1.1 505", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        RawClient client(HttpPort());
        ASSERT_TRUE(client.Ok());
        client.Send(std::string(c.request) + next);
        std::string reply = client.Read(15000);
        EXPECT_EQ(StatusLine(reply).substr(0, 12), c.status) << reply;
        EXPECT_TRUE(client.closed);
        if (!c.head) {
            EXPECT_EQ(CountOf(reply, "HTTP/1."), 1) << reply;
            continue;
        }
        // The next request's answer comes right behind the header.
        EXPECT_EQ(Body(reply).substr(0, 15), "HTTP/1.1 200 OK") << reply;
        EXPECT_EQ(Body(Body(reply)), FIXED_BODY) << reply;
        RawClient get(HttpPort());
        get.Send(std::string("GET ") + c.head + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        const std::string whole = get.Read(15000);
        EXPECT_EQ(StatusLine(reply), StatusLine(whole));
        EXPECT_EQ(Field(reply, "Content-Length"), Field(whole, "Content-Length")) << reply << "\n" << whole;
        EXPECT_EQ(Field(reply, "Transfer-Encoding"), Field(whole, "Transfer-Encoding")) << reply << "\n" << whole;
        EXPECT_FALSE(Field(whole, "Content-Length").empty() && Field(whole, "Transfer-Encoding").empty()) << whole;
    }
    // And as curl sees them.
    const std::string url = "http://127.0.0.1:" + std::to_string(HttpPort()) + "/test/fixed";
    const std::string head = Shell("curl -s -I --max-time 10 " + url);
    EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK") << head;
    EXPECT_EQ(Field(head, "Content-Length"), "Content-Length: " + std::to_string(strlen(FIXED_BODY))) << head;
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X PATCH --data abc " + url), "501");
}

// ---------------------------------------------------------------- framing

// Each request is followed by a second one on the same connection. A server
// that took the first one's body for the next request, or read it some other
// way than the client meant, would answer that second request: here exactly
// one answer comes, with the status that says why, and the connection closes.
TEST_F(Hostile, AmbiguousRequestsAreRefusedAndEndTheirConnection)
{
    struct Case {
        const char* request;
        const char* status;
    } cases[] = {
        { "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501" },
        { "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
          "HTTP/1.1 400" },
        { "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
          "HTTP/1.1 400" },
        { "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nX-A : b\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400" },
        { "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nX-A: a\r\n b\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400" },
        { "GET /test/fixed HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400" },
        { "GET /test/fixed HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nOrigin: http://localhost\r\n\r\n",
          "HTTP/1.1 403" },
        { "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
          "HTTP/1.1 400" },
        { "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n0\r\n\r\n",
          "HTTP/1.1 400" },
        { "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
          "HTTP/1.1 400" },
        { "POST /nobody/here HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\ng\r\nabc\r\n0\r\n\r\n",
          "HTTP/1.1 400" },
    };
    for (const Case& c : cases) {
        RawClient client(HttpPort());
        ASSERT_TRUE(client.Ok());
        client.Send(std::string(c.request) + "GET /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n");
        std::string reply = client.Read(15000);
        EXPECT_EQ(StatusLine(reply).substr(0, 12), c.status) << c.request << "\n" << reply;
        EXPECT_EQ(CountOf(reply, "HTTP/1."), 1) << c.request << "\n" << reply;
        EXPECT_TRUE(client.closed) << c.request;
    }
    // Framed one way only, the same requests pass.
    RawClient good(HttpPort());
    good.Send("POST /test/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
              "GET /test/fixed HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string reply = good.Read(15000);
    EXPECT_EQ(CountOf(reply, "HTTP/1.1 200 OK"), 2) << reply;
}

// ---------------------------------------------------------------- websocket

// A websocket on /test/ws, opened by hand so that any frame can be sent.
class RawWebsocket {
public:
    explicit RawWebsocket(uint16_t port, const char* version = "HTTP/1.1") : client(port)
    {
        client.Send(std::string("GET /test/ws ") + version +
                    "\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        handshake = client.Read(15000, "\r\n\r\n");
    }
    bool Open() const { return handshake.rfind("HTTP/1.1 101", 0) == 0; }
    // A masked frame as a client must send it.
    void Frame(uint8_t first, const std::string& payload)
    {
        std::string f;
        f.push_back((char)first);
        if (payload.size() < 126) {
            f.push_back((char)(0x80 | payload.size()));
        }
        else {
            f.push_back((char)(0x80 | 126));
            f.push_back((char)(payload.size() >> 8));
            f.push_back((char)payload.size());
        }
        const uint8_t mask[4] = { 0x12, 0x34, 0x56, 0x78 };
        f.append((const char*)mask, 4);
        for (size_t i = 0; i < payload.size(); i++) f.push_back((char)(payload[i] ^ mask[i % 4]));
        client.Send(f);
    }
    // The code of the server's close frame, skipping data frames; -1 when
    // none comes, 0 for a close without code.
    int CloseCode()
    {
        std::string in;
        for (;;) {
            size_t at = 0;
            while (in.size() >= at + 2) {
                uint8_t op = (uint8_t)in[at] & 0x0f;
                size_t len = (uint8_t)in[at + 1] & 0x7f;
                size_t head = 2;
                if (len == 126) {
                    if (in.size() < at + 4) break;
                    len = ((uint8_t)in[at + 2] << 8) | (uint8_t)in[at + 3];
                    head = 4;
                }
                if (in.size() < at + head + len) break;
                if (op == 8) {
                    if (len < 2) return 0;
                    return ((uint8_t)in[at + head] << 8) | (uint8_t)in[at + head + 1];
                }
                at += head + len;
            }
            std::string more = ReadSome();
            if (more.empty()) return -1;
            in += more;
        }
    }
    // The payloads of the next data frames (up to 125 bytes each) until
    // `size` bytes came, or what came before the peer went quiet.
    std::string Echo(size_t size)
    {
        std::string in, out;
        while (out.size() < size) {
            while (in.size() >= 2 && in.size() >= 2 + (size_t)((uint8_t)in[1] & 0x7f)) {
                size_t len = (uint8_t)in[1] & 0x7f;
                out += in.substr(2, len);
                in.erase(0, 2 + len);
            }
            if (out.size() >= size) break;
            std::string more = ReadSome();
            if (more.empty()) break;
            in += more;
        }
        return out;
    }
    // What one receive brings within 15 s; "" on close or silence.
    std::string ReadSome()
    {
        pollfd p = { client.fd, POLLIN, 0 };
        if (poll(&p, 1, 15000) <= 0) return std::string();
        char buf[4096];
        ssize_t n = recv(client.fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    RawClient client;
    std::string handshake;
};

TEST_F(Hostile, WebsocketTextMustBeUtf8)
{
    struct Case {
        std::string first, second;   // a message, in one or two frames
        int code;                    // the close code, 0 for an echo
    } cases[] = {
        { "h\xc3\xa9llo", "", 0 },
        { "h\xc3", "\xa9llo", 0 },                    // a character split over two frames
        { "\xf0\x9f\x98\x80", "", 0 },
        { "bad \xff byte", "", 1007 },
        { "overlong \xc0\xaf", "", 1007 },
        { "surrogate \xed\xa0\x80", "", 1007 },
        { "above \xf4\x90\x80\x80", "", 1007 },
        { "cut \xe2\x82", "", 1007 },                 // ends inside a character
        { "cut \xe2", "\x82", 1007 },
    };
    for (const Case& c : cases) {
        RawWebsocket ws(HttpPort());
        ASSERT_TRUE(ws.Open()) << ws.handshake;
        if (c.second.empty()) {
            ws.Frame(0x81, c.first);
        }
        else {
            ws.Frame(0x01, c.first);
            ws.Frame(0x80, c.second);
        }
        if (c.code == 0) {
            EXPECT_EQ(ws.Echo(c.first.size() + c.second.size()), c.first + c.second);
            ws.Frame(0x88, std::string("\x03\xe8", 2));
            EXPECT_EQ(ws.CloseCode(), 1000);
        }
        else {
            EXPECT_EQ(ws.CloseCode(), c.code) << c.first;
        }
    }
}

TEST_F(Hostile, WebsocketCloseFramesFollowTheRules)
{
    struct Case {
        std::string payload;
        int answer;
    } cases[] = {
        { "", 1000 },
        { std::string("\x03\xe8", 2), 1000 },          // 1000
        { std::string("\x0b\xb8", 2), 1000 },          // 3000
        { std::string("\x13\x87", 2) + "bye", 1000 },  // 4999 with a reason
        { "\x03", 1002 },                              // one byte
        { std::string("\x03\xe7", 2), 1002 },          // 999
        { std::string("\x03\xec", 2), 1002 },          // 1004
        { std::string("\x03\xed", 2), 1002 },          // 1005
        { std::string("\x03\xee", 2), 1002 },          // 1006
        { std::string("\x03\xf7", 2), 1002 },          // 1015
        { std::string("\x03\xf8", 2), 1002 },          // 1016
        { std::string("\x0b\xb7", 2), 1002 },          // 2999
        { std::string("\x13\x88", 2), 1002 },          // 5000
        { std::string("\x03\xe8", 2) + "\xff", 1007 }, // reason not UTF-8
    };
    for (const Case& c : cases) {
        RawWebsocket ws(HttpPort());
        ASSERT_TRUE(ws.Open()) << ws.handshake;
        ws.Frame(0x88, c.payload);
        EXPECT_EQ(ws.CloseCode(), c.answer) << c.payload.size();
    }
}

TEST_F(Hostile, WebsocketUpgradeNeedsHttp11)
{
    RawWebsocket ws(HttpPort(), "HTTP/1.0");
    EXPECT_EQ(StatusLine(ws.handshake), "HTTP/1.0 400 Bad Request") << ws.handshake;
}

// ---------------------------------------------------------------- TLS

TEST_F(Hostile, Tls12RenegotiationIsRefusedAtOnce)
{
    if (!HaveProgram("openssl")) GTEST_SKIP() << "the openssl command is not installed";
    // "R" asks s_client to renegotiate; the standard refusal is an alert the
    // client reports at once. Stdin stays open well past it, so a server
    // that stalls shows as no alert at all.
    std::string out = Shell("bash -c 'timeout 30 openssl s_client -tls1_2 -connect 127.0.0.1:" +
                            std::to_string(HttpsPort()) + " -servername localhost < <(echo R; sleep 20) 2>&1'");
    EXPECT_NE(out.find("RENEGOTIATING"), std::string::npos) << out;
    EXPECT_NE(out.find("no renegotiation"), std::string::npos) << out;
}

// ---------------------------------------------------------------- the plugin's version

TEST_F(Hostile, PluginVersionAboveOursIsCappedNotMasked)
{
    // 0x100 masked to a byte would be version 0, whose meta data the plugin
    // does not speak: its answers would never come.
    PluginProcess newer;
    ASSERT_TRUE(newer.Start(server->socketPath, "/newer", { "--version", "256" })) << server->Log();
    RawClient c(HttpPort());
    c.Send("GET /newer/fixed HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string reply = c.Read(15000);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(Body(reply), FIXED_BODY) << reply;
}

// ---------------------------------------------------------------- logs

// With the socket and TLS traces on, the hexdumps of what clients send and
// what the server answers show no credentials: the values of Authorization,
// Proxy-Authorization and Cookie are blanked, over TLS and in the clear.
TEST(HostileLogs, HexdumpsShowNoCredentials)
{
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
    ServerProcess server;
    ASSERT_TRUE(server.Start({ "--log-flags=0xc00" })) << server.Log();
    PluginProcess plugin;
    ASSERT_TRUE(plugin.Start(server.socketPath)) << server.Log();
    // Long runs of one letter: any 16-byte line of a hexdump shows a part.
    const std::string secret(48, 'Q');
    for (const std::string& url : { server.Http("/test/fixed"), server.Https("/test/fixed") }) {
        int status = -1;
        Shell("curl -s -S -k --max-time 15 -H 'Authorization: Basic " + secret + "' -H 'Proxy-Authorization: " + secret +
                  "' -H 'Cookie: s=" + secret + "' " + url + " >/dev/null 2>&1",
              &status);
        EXPECT_EQ(status, 0) << url;
    }
    std::string log = server.Log();
    EXPECT_NE(log.find("Cookie"), std::string::npos) << "no hexdump of the requests in the log";
    EXPECT_EQ(log.find("QQQQQQQQ"), std::string::npos) << log.substr(0, 20000);
}

// ---------------------------------------------------------------- timeouts

TEST(HostileTimeouts, HeaderAndIdleBounds)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start({ "--header-timeout=1", "--idle-timeout=4" })) << server.Log();
    PluginProcess plugin;
    ASSERT_TRUE(plugin.Start(server.socketPath)) << server.Log();

    // Nothing sent, half a request line, all but the end of a header: each
    // is closed after the header bound.
    for (const char* part : { "", "GET /test/fi", "GET /test/fixed HTTP/1.1\r\nHost: localhost\r\n" }) {
        RawClient c(server.httpPort);
        ASSERT_TRUE(c.Ok());
        if (*part) c.Send(part);
        std::string reply = c.Read(20000);
        EXPECT_TRUE(c.closed) << "held open: '" << part << "'";
        EXPECT_EQ(reply, "");
    }

    // A kept-alive connection may idle longer than a header may take, but
    // not for ever.
    RawClient kept(server.httpPort);
    kept.Send("GET /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string reply = kept.Read(15000, FIXED_BODY);
    ASSERT_EQ(Body(reply), FIXED_BODY) << reply;
    EXPECT_EQ(kept.Read(2000), "");
    EXPECT_FALSE(kept.closed) << "closed by the header bound while idle";
    kept.Send("GET /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n");
    reply = kept.Read(15000, FIXED_BODY);
    EXPECT_EQ(Body(reply), FIXED_BODY) << reply;
    EXPECT_EQ(kept.Read(20000), "");
    EXPECT_TRUE(kept.closed) << "an idle connection is held for ever";

    // A TLS connection that never completes its handshake is bounded too,
    // and one that does gets its answer.
    RawClient tls(server.httpsPort);
    ASSERT_TRUE(tls.Ok());
    tls.Read(20000);
    EXPECT_TRUE(tls.closed) << "a connection without TLS handshake is held for ever";
    if (HaveProgram("curl")) {
        std::string body = Shell("curl -s -k --max-time 15 " + server.Https("/test/fixed"));
        EXPECT_EQ(body, FIXED_BODY);
    }
}

// ---------------------------------------------------------------- descriptors

// 2,500 connections opened and closed five times against a program with a
// lowered descriptor limit, in a network namespace of its own: the server
// ends with the descriptors it started with, a plugin that connects during
// the storm is served, and connections made before it are still answered.
TEST(HostileDescriptors, ConnectionStormsLeaveNothingBehind)
{
    if (Shell("unshare -rn true 2>&1; echo $?").find('0') != 0)
        GTEST_SKIP() << "no network namespace can be made here (unshare -rn)";
    for (const char* limit : { "4096" }) {
        int status = -1;
        std::string out = Shell(std::string("timeout 600 unshare -rn ") + Python() + " " + testpaths::Source("/tests/webserver/connection_storm.py ") +
                                testpaths::Built("/ordalis ") + testpaths::Source("/tests/webserver/test_plugin.py ") +
                                limit + " 2>&1",
                                &status);
        EXPECT_EQ(status, 0) << "descriptor limit " << limit << ":\n" << out;
    }
}

}  // namespace
