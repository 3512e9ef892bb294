// The web server end to end: the ordalis program on free loopback ports,
// the test plugin over the plugin socket, and real clients (curl, openssl,
// python3-websockets, headless chromium).
#include <gtest/gtest.h>

#include <regex>

#include "network/tcp_socket.h"
#include "network/tls_socket.h"
#include "network/client_ud_socket.h"
#include "runtime/hash.h"
#include "runtime/iomux.h"
#include "runtime/str.h"
#include "tests/webserver/server_process.h"
#include "webserver/app_service_args.h"
#include "webserver/webserver.h"
#include "tests/test_paths.h"

using namespace wstest;

namespace {

// The test plugin's answer for /test/fixed, 26 bytes long, which is the Content-Length checked
// below. Many tests also pass it to Read as the mark that the answer has arrived completely.
const char FIXED_BODY[] = "hello from the fixed path\n";

// With -s -S curl hides its progress but still prints errors, and 2>&1 puts them into the result,
// so a failed transfer shows up in the message of the failing check. The arguments pass through
// the shell, so callers quote what needs it.
std::string Curl(const std::string& args, int* status = nullptr)
{
    return Shell("curl -s -S --max-time 15 " + args + " 2>&1", status);
}

// Text without a line end comes back whole. A curl error or a cut answer then appears in full in
// the failed comparison.
std::string StatusLine(const std::string& response)
{
    size_t end = response.find("\r\n");
    return end == std::string::npos ? response : response.substr(0, end);
}

// One server and one plugin process serve all tests of this fixture. Tests that kill the plugin,
// stop the server or need other options start processes of their own and use plain TEST.
class WebserverTest : public ::testing::Test {
protected:
    static ServerProcess* server;
    static PluginProcess* plugin;
    // Filled once by SetUpTestSuite if a process fails to start. SetUp asserts that it is empty,
    // so each test then fails with the server's log and does not run into connection errors.
    static std::string startError;

    static void SetUpTestSuite()
    {
        server = new ServerProcess();
        plugin = new PluginProcess();
        // The plugin can start after the server has, because it connects to the plugin socket the
        // server made.
        if (!server->Start())
            startError = "the program did not start; its log:\n" + server->Log();
        else if (!plugin->Start(server->socketPath))
            startError = "the test plugin did not register; server log:\n" + server->Log();
    }
    static void TearDownTestSuite()
    {
        // The plugin ends before the server whose socket it is connected to.
        delete plugin;
        delete server;
        plugin = nullptr;
        server = nullptr;
    }
    void SetUp() override
    {
        if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
        ASSERT_TRUE(startError.empty()) << startError;
    }
    std::string Http(const std::string& path) const { return server->Http(path); }
    std::string Https(const std::string& path) const { return server->Https(path); }
    uint16_t HttpPort() const { return server->httpPort; }
    uint16_t HttpsPort() const { return server->httpsPort; }
};

ServerProcess* WebserverTest::server = nullptr;
PluginProcess* WebserverTest::plugin = nullptr;
std::string WebserverTest::startError;

// Every listening socket of a port, as "address" texts from /proc.
std::vector<std::string> ListeningAddresses(uint16_t port)
{
    std::vector<std::string> out;
    char portHex[8];
    // The kernel writes the port as four upper-case hex digits after the address: 10008 is 0x2718,
    // so the text looked for is ":2718".
    snprintf(portHex, sizeof(portHex), ":%04X", port);
    for (const char* file : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        std::string text = ReadAll(file);
        size_t pos = 0;
        // The first newline found ends the table's heading, so reading starts with the first
        // socket. After the last newline the line is empty, sscanf finds no fields, and the next
        // search ends the loop.
        while ((pos = text.find('\n', pos)) != std::string::npos) {
            pos++;
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            char local[64], remote[64], state[8];
            // The slot number is skipped and three fields are read; the widths 63 and 7 leave room
            // for the terminating zero in each array. The heading or a malformed line fails the
            // count and is passed over.
            if (sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, state) != 3) continue;
            std::string l = local;
            // State 0A is a listening socket. The last five characters of the local field are the
            // colon and the port, so an equal port on the remote side does not count.
            if (std::string(state) != "0A" || l.size() < 5 || l.substr(l.size() - 5) != portHex) continue;
            out.push_back(l.substr(0, l.size() - 5));
        }
    }
    return out;
}

TEST_F(WebserverTest, ListensOnLoopbackOnly)
{
    for (uint16_t port : { HttpPort(), HttpsPort() }) {
        std::vector<std::string> addresses = ListeningAddresses(port);
        // Without this check the loop over the addresses would also succeed if the server were not
        // listening.
        EXPECT_FALSE(addresses.empty()) << "nothing listens on " << port;
        for (const std::string& a : addresses) {
            // 127.0.0.1 and ::1 as /proc writes them.
            EXPECT_TRUE(a == "0100007F" || a == "00000000000000000000000001000000")
                << "port " << port << " listens on " << a;
        }
    }
}

TEST_F(WebserverTest, OptionsOnTheRootGetsTheFixedReply)
{
    RawClient c(HttpPort());
    ASSERT_TRUE(c.Ok());
    // The target * stands for the server as a whole and belongs to no plugin path, so the server
    // itself replies. The text is compared byte for byte, and the connection must be closed after
    // it.
    c.Send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string reply = c.Read();
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: httpd/unix-directory\r\n"
                     "Allow: GET,POST,PUT,PROPFIND,MOVE,COPY,MKCOL,DELETE,OPTIONS\r\n\r\n");
    EXPECT_EQ(reply.size(), 135u);
    EXPECT_TRUE(c.closed);
    // curl would send the path of the URL as the target; --request-target puts the * in its place.
    std::string viaCurl = Curl("-i -X OPTIONS --request-target '*' " + Http("/"));
    EXPECT_EQ(StatusLine(viaCurl), "HTTP/1.1 200 OK");
    EXPECT_NE(viaCurl.find("Allow: GET,POST,PUT,PROPFIND,MOVE,COPY,MKCOL,DELETE,OPTIONS"), std::string::npos);
}

TEST_F(WebserverTest, AnswersOfItsOwn)
{
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
    } cases[] = {
        { "TRACE", "TRACE /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 501 Not Implemented" },
        { "HTTP/2.0", "GET /test/fixed HTTP/2.0\r\nHost: localhost\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported" },
        { "unregistered", "GET /nobody/here HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404 Not Found" },
        { "unregistered below a plugin", "GET /testing HTTP/1.1\r\nHost: localhost\r\n\r\n",
          "HTTP/1.1 404 Not Found" },
        { "root without default path", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 302 Found" },
        { "websocket path without upgrade", "GET /test/ws HTTP/1.1\r\nHost: localhost\r\n\r\n",
          "HTTP/1.1 404 Not Found" },
    };
    // The request for /testing shows that a registered path matches whole segments: it begins with
    // the letters of /test but is not below it. /test/ws is registered, yet for websockets, so a
    // plain GET gets 404 as well.
    for (const Case& t : cases) {
        RawClient c(HttpPort());
        ASSERT_TRUE(c.Ok());
        c.Send(t.request);
        std::string reply = c.Read(5000, "\r\n\r\n");
        EXPECT_EQ(StatusLine(reply), t.statusLine) << t.name;
    }
    // The option -I makes curl send HEAD, which a path registered for GET must answer with the
    // same status.
    std::string head = Curl("-i -I " + Http("/test/fixed"));
    EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
    std::string notFound = Curl("-i " + Http("/nothing"));
    EXPECT_NE(notFound.find("The requested URL was not found on this server."), std::string::npos);
}

TEST_F(WebserverTest, ForeignHostIsRefused)
{
    struct Case {
        std::string host;
        bool served;
    } cases[] = {
        { "localhost:" + std::to_string(HttpPort()), true },
        { "localhost", true },
        { "127.0.0.1:" + std::to_string(HttpPort()), true },
        { "127.1.2.3", true },
        { "[::1]:" + std::to_string(HttpPort()), true },
        { "LOCALHOST", true },
        { "app.localhost", true },
        { "a.b.LocalHost.:" + std::to_string(HttpPort()), true },
        { "localhost.", true },
        { "[0::1]", true },
        // Names of the loopback a browser holds for no address of this
        // machine's: it sends nothing there that tells a page from a
        // program (Sec-Fetch-*), and no address of the program is there.
        { "ip6-localhost", false },
        { "IP6-LOOPBACK:" + std::to_string(HttpPort()), false },
        { "[::ffff:127.0.0.1]:" + std::to_string(HttpPort()), false },
        { "[::ffff:7f00:1]", false },
        { ".localhost", false },
        { "applocalhost", false },
        { "localhost..", false },
        { "evil.example", false },
        { "evil.example:" + std::to_string(HttpPort()), false },
        { "localhost.evil.example", false },
        { "127.0.0.1.evil.example", false },
        { "10.0.0.1", false },
        { "[::2]", false },
        { "localhost:99999", false },
        { "", false },
    };
    // The rules behind the rows: case does not matter, one final dot is allowed, and a name may
    // stand below localhost if a dot separates them, so app.localhost is served and applocalhost
    // is not. Anything after the loopback name, a port above 65535 and an empty value lead to a
    // refusal.
    for (const Case& t : cases) {
        RawClient c(HttpPort());
        ASSERT_TRUE(c.Ok());
        c.Send("GET /test/fixed HTTP/1.1\r\nHost: " + t.host + "\r\n\r\n");
        std::string reply = c.Read(5000, FIXED_BODY);
        // The path exists and is the same in each round, so the Host field alone decides between
        // 200 and 403.
        EXPECT_EQ(StatusLine(reply), t.served ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden") << "Host: " << t.host;
    }
    // HTTP/1.1 needs a Host; the old version may go without.
    RawClient none(HttpPort());
    none.Send("GET /test/fixed HTTP/1.1\r\n\r\n");
    EXPECT_EQ(StatusLine(none.Read(5000, "\r\n\r\n")), "HTTP/1.1 403 Forbidden");
    RawClient old(HttpPort());
    old.Send("GET /test/fixed HTTP/1.0\r\n\r\n");
    // The answer carries the version of the request, HTTP/1.0.
    EXPECT_EQ(StatusLine(old.Read()), "HTTP/1.0 200 OK");
}

TEST_F(WebserverTest, ForeignOriginIsRefusedForChangesAndWebsockets)
{
    std::string own = "http://localhost:" + std::to_string(HttpPort());
    std::string ownTls = "https://localhost:" + std::to_string(HttpsPort());
    struct Case {
        const char* method;
        std::string path;
        std::string origin;
        const char* statusLine;
    } cases[] = {
        { "POST", "/test/echo", "http://evil.example", "HTTP/1.1 403 Forbidden" },
        { "POST", "/test/echo", "null", "HTTP/1.1 403 Forbidden" },
        { "POST", "/test/echo", "http://localhost:1", "HTTP/1.1 403 Forbidden" },
        { "POST", "/test/echo", "https://localhost:" + std::to_string(HttpPort()), "HTTP/1.1 403 Forbidden" },
        { "PUT", "/test/echo", "http://evil.example", "HTTP/1.1 403 Forbidden" },
        { "POST", "/test/echo", own, "HTTP/1.1 200 OK" },
        { "POST", "/test/echo", ownTls, "HTTP/1.1 200 OK" },
        { "POST", "/test/echo", "http://127.0.0.1:" + std::to_string(HttpPort()), "HTTP/1.1 200 OK" },
        // Reading is not guarded: any page may link to us.
        { "GET", "/test/fixed", "http://evil.example", "HTTP/1.1 200 OK" },
    };
    // An origin counts as own if scheme, host and port fit together: https with the HTTP port is
    // refused, while the HTTPS origin is accepted even for a request that comes in on the HTTP
    // port. The value null is what browsers send for a page without a usable origin.
    for (const Case& t : cases) {
        RawClient c(HttpPort());
        ASSERT_TRUE(c.Ok());
        c.Send(std::string(t.method) + " " + t.path + " HTTP/1.1\r\nHost: localhost\r\nOrigin: " + t.origin +
               "\r\nContent-Length: 3\r\n\r\nabc");
        std::string reply = c.Read(5000, "\r\n\r\n");
        EXPECT_EQ(StatusLine(reply), t.statusLine) << t.method << " with Origin " << t.origin;
    }
    // A websocket only from a page of the run's own host: a page at another
    // name of the port (the plain loopback names) is refused too.
    const std::string run = server->RunOrigin();
    // The run's host is a name below localhost on the HTTP port. If it were the plain name, run
    // and own would be equal and the loop below could not tell the accepted origin from the
    // refused one.
    ASSERT_NE(run.find(".localhost:" + std::to_string(HttpPort())), std::string::npos) << server->Log();
    // The origin own was good enough for the POST above and is refused here; run is the one value
    // that gets the upgrade.
    for (const std::string& origin : { std::string("http://evil.example"), own, run }) {
        RawClient c(HttpPort());
        c.Send("GET /test/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
               origin + "\r\n\r\n");
        std::string reply = c.Read(5000, "\r\n\r\n");
        EXPECT_EQ(StatusLine(reply),
                  origin == run ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden")
            << origin;
        if (origin == run) {
            // The accept value of the example handshake of RFC 6455.
            EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << reply;
        }
    }
}

TEST_F(WebserverTest, HttpsShowsTheInstalledCertificate)
{
    if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    // The file name carries the UTC year, and tm_year counts from 1900: for 2030 it is 130, which
    // gives cert2030.pem.
    std::string file = server->documents + "/cert" + std::to_string(utc.tm_year + 1900) + ".pem";
    std::string fromFile = Shell("openssl x509 -noout -fingerprint -sha256 -in '" + file + "'");
    // If openssl could not read the file, both commands might fail alike and the comparison of the
    // fingerprints would succeed with nothing to compare. This stops the test before that.
    ASSERT_NE(fromFile.find("Fingerprint="), std::string::npos) << "no certificate in " << file;
    // The empty line from echo and the end of input after it let s_client finish once the
    // handshake is done. The second openssl prints the fingerprint in the format used for the
    // file, so the two texts can be compared directly.
    std::string served = Shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(HttpsPort()) +
                             " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
    EXPECT_EQ(served, fromFile);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the key must be readable by its owner only";
    EXPECT_EQ(StatusLine(Curl("-k -i " + Https("/nothing"))), "HTTP/1.1 404 Not Found");
}

TEST_F(WebserverTest, RegisteredPathAnswersOverHttpAndHttps)
{
    // The option -k turns off curl's certificate check for the HTTPS round; it has no effect on
    // plain HTTP. Both ports must lead to the same plugin path with the same fields and body.
    for (const std::string& url : { Http("/test/fixed"), Https("/test/fixed") }) {
        std::string reply = Curl("-k -i " + url);
        EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << url;
        EXPECT_NE(reply.find("Content-Length: 26\r\n"), std::string::npos) << reply;
        EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), FIXED_BODY);
    }
    // The option -g stops curl from reading the brackets of the IPv6 address as a pattern of its
    // own.
    EXPECT_EQ(StatusLine(Curl("-g -i 'http://[::1]:" + std::to_string(HttpPort()) + "/test/fixed'")),
              "HTTP/1.1 200 OK");
}

TEST_F(WebserverTest, ChunkedAndFixedLengthAnswersAreFramedRight)
{
    // The option --raw keeps the chunk framing in the output, which curl would otherwise remove.
    std::string chunked = Curl("--raw -i " + Http("/test/chunked"));
    EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
    // The sizes are hexadecimal and count the newline in each block: "first block\n" is 12 bytes,
    // C, the second block is 30, 1E, and "third\n" is 6. The chunk of size 0 ends the body.
    EXPECT_EQ(chunked.substr(chunked.find("\r\n\r\n") + 4),
              "C\r\nfirst block\n\r\n1E\r\nsecond block, a little longer\n\r\n6\r\nthird\n\r\n0\r\n\r\n");
    std::string fixed = Curl("--raw -i " + Http("/test/fixed"));
    // An answer with a known length must not be chunked too, or a client would have two ways to
    // find its end.
    EXPECT_EQ(fixed.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(fixed.substr(fixed.find("\r\n\r\n") + 4), FIXED_BODY);
}

TEST_F(WebserverTest, RangesGetPartialContent)
{
    struct Case {
        const char* range;
        const char* contentRange;
        int first;
        int count;
    } cases[] = {
        { "10-19", "bytes 10-19/1000", 10, 10 },
        { "990-", "bytes 990-999/1000", 990, 10 },
        { "-5", "bytes 995-999/1000", 995, 5 },
        { "0-0", "bytes 0-0/1000", 0, 1 },
    };
    // Byte n of the 1000-byte resource has the value n % 256, so the content shows where a range
    // was cut. For "-5" the first byte is at 995 and must be 995 - 3 * 256 = 227.
    for (const Case& t : cases) {
        std::string reply = Curl(std::string("-i -r ") + t.range + " " + Http("/test/range"));
        EXPECT_EQ(StatusLine(reply), "HTTP/1.1 206 Partial Content") << t.range;
        EXPECT_NE(reply.find(std::string("Content-Range: ") + t.contentRange + "\r\n"), std::string::npos)
            << t.range << ":\n" << reply;
        EXPECT_NE(reply.find("Content-Length: " + std::to_string(t.count) + "\r\n"), std::string::npos) << t.range;
        std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        // The size is asserted before the loop below indexes the body; a shorter one would be read
        // past its end.
        ASSERT_EQ(body.size(), (size_t)t.count) << t.range;
        // A plain char can be signed, and 227 would then compare as -29. The cast keeps the value
        // between 0 and 255.
        for (int i = 0; i < t.count; i++) EXPECT_EQ((unsigned char)body[i], (t.first + i) % 256) << t.range;
    }
    std::string whole = Curl("-i " + Http("/test/range"));
    EXPECT_EQ(StatusLine(whole), "HTTP/1.1 200 OK");
}

TEST_F(WebserverTest, IfNoneMatchGetsNotModified)
{
    std::string first = Curl("-i " + Http("/test/fixed"));
    // find distinguishes case, so the spelling of the field names is checked here along with their
    // values.
    EXPECT_NE(first.find("Etag: \"v1\"\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("cache-control: max-age=300\r\n"), std::string::npos) << first;
    std::string again = Curl("-i -H 'If-None-Match: \"v1\"' " + Http("/test/fixed"));
    EXPECT_EQ(StatusLine(again), "HTTP/1.1 304 Not Modified");
    // A 304 repeats the tag and ends after its header: what follows the blank line is empty.
    EXPECT_NE(again.find("Etag: \"v1\"\r\n"), std::string::npos) << again;
    EXPECT_EQ(again.substr(again.find("\r\n\r\n") + 4), "");
    std::string other = Curl("-i -H 'If-None-Match: \"v0\"' " + Http("/test/fixed"));
    EXPECT_EQ(StatusLine(other), "HTTP/1.1 200 OK");
}

TEST_F(WebserverTest, DigestLoginGets401Then200)
{
    // With --digest curl first asks without credentials, takes the realm and nonce from the 401
    // and repeats the request. The option -v prints both answers with "< " before each field, so
    // their order can be checked by position.
    std::string verbose = Curl("-v --digest -u user:pass " + Http("/test/digest"));
    size_t challenge = verbose.find("< HTTP/1.1 401 Unauthorized");
    size_t ok = verbose.find("< HTTP/1.1 200 OK");
    EXPECT_NE(challenge, std::string::npos) << verbose;
    EXPECT_NE(ok, std::string::npos) << verbose;
    EXPECT_LT(challenge, ok);
    EXPECT_NE(verbose.find("realm=\"Velmora\", qop=\"auth\""), std::string::npos);
    EXPECT_NE(verbose.find("the secret page"), std::string::npos);
    std::string wrong = Curl("-i --digest -u user:wrong " + Http("/test/digest"));
    // Two 401 answers are expected: the first challenge, and the refusal after curl has answered
    // it with the wrong password. A single one would mean that curl had not tried the credentials.
    EXPECT_EQ(CountOf(wrong, "HTTP/1.1 401 Unauthorized"), 2) << wrong;
    EXPECT_EQ(wrong.find("the secret page"), std::string::npos);
    EXPECT_EQ(StatusLine(Curl("-i " + Http("/test/digest"))), "HTTP/1.1 401 Unauthorized");
}

TEST_F(WebserverTest, ChallengeToAPostComesAfterItsBody)
{
    RawClient c(HttpPort());
    ASSERT_TRUE(c.Ok());
    std::string body(10000, 'b');
    // If the server sent its challenge and left the body unread, these 10000 bytes would be taken
    // for the start of the next request, and the GET below would fail.
    c.Send("POST /test/digest HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000\r\n\r\n" + body);
    // The mark is the end of the 401 page. Reading up to it takes the whole answer off the
    // connection before the next request is sent.
    std::string reply = c.Read(5000, "authorized.</body></html>");
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 401 Unauthorized");
    // The body was read: the connection goes on with the next request.
    c.Send("GET /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(c.Read(5000, FIXED_BODY).find(FIXED_BODY), std::string::npos);
}

TEST_F(WebserverTest, UploadsArriveIntact)
{
    std::string dir = server->documents;
    // Random data has zeros, line ends and high bytes in it, so a path that treats the body as
    // text would change it.
    Shell("head -c 300000 /dev/urandom > '" + dir + "/up.bin'");
    // The first round forces chunks; in the second curl sends a Content-Length, as it knows the
    // size of the file. The server reads the two forms differently, and the plugin must get the
    // same bytes.
    for (const char* how : { "-H 'Transfer-Encoding: chunked'", "" }) {
        // Without the removal, a failed second transfer could leave the file of the first round in
        // place and pass the comparison.
        Shell("rm -f '" + dir + "/down.bin'");
        Curl(std::string(how) + " --data-binary @'" + dir + "/up.bin' -o '" + dir + "/down.bin' " +
             Http("/test/echo"));
        std::string up = ReadAll(dir + "/up.bin");
        std::string down = ReadAll(dir + "/down.bin");
        // Two empty or missing files would compare equal, so the size of the upload is checked
        // too.
        EXPECT_EQ(up.size(), 300000u);
        EXPECT_TRUE(up == down) << "upload " << how << " came back with " << down.size() << " bytes";
    }
    // PUT goes the same way.
    std::string put = Curl("-X PUT --data-binary 'put body' " + Http("/test/echo"));
    EXPECT_EQ(put, "put body");
}

TEST_F(WebserverTest, ChunkSizeLinesAreReassembledAndBounded)
{
    const std::string head = "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    {
        // A size line and a chunk split across writes.
        RawClient c(HttpPort());
        // The size line is "10", hexadecimal for 16, cut between its digits. A reader that acted
        // on the "1" alone would take a chunk of one byte. The pauses give the server time to read
        // the pieces separately.
        c.Send(head + "1");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.Send("0\r\n0123456789");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // This completes the first chunk, 10 + 6 = 16 bytes, and cuts the next size line between
        // CR and LF.
        c.Send("abcdef\r\n4\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.Send("\nWXYZ\r\n0\r\n\r\n");
        std::string reply = c.Read(5000, "WXYZ");
        EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
        // The plugin must see the data alone: 16 + 4 = 20 bytes without size lines or line ends.
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "0123456789abcdefWXYZ");
    }
    struct Bad {
        const char* name;
        std::string body;
    } bad[] = {
        { "size beyond 64 bits", "1FFFFFFFFFFFFFFFFF\r\nx" },
        { "endless size line", std::string(5000, '1') },
        { "no CR LF after the data", "2\r\nabXX" },
        { "not hex", "zz\r\n" },
    };
    // None of these bodies has an end the server could find: a size that would wrap in 64 bits, a
    // size line that does not end, data that runs past its size, and a size that is no number. The
    // connection cannot be used further, so it must be closed, and no 200 may have been sent.
    for (const Bad& t : bad) {
        RawClient c(HttpPort());
        c.Send(head + t.body);
        std::string reply = c.Read(5000);
        EXPECT_TRUE(c.closed) << t.name;
        EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << t.name;
    }
}

TEST_F(WebserverTest, PipelinedRequestsAreAnsweredInOrder)
{
    RawClient c(HttpPort());
    // Four requests go out in one write, with a body of known length and a chunked body between
    // them. The server must find the exact end of each to recognise the next. The last asks for
    // the close that ends the Read below.
    c.Send("GET /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n"
           "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nabcde"
           "POST /test/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n"
           "GET /test/chunked HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string reply = c.Read(8000);
    EXPECT_EQ(CountOf(reply, "HTTP/1.1 200 OK"), 4) << reply;
    size_t a = reply.find(FIXED_BODY);
    size_t b = reply.find("abcde");
    size_t x = reply.find("xyz");
    size_t d = reply.find("first block");
    // A text that is missing gives npos, the largest value. The rising chain together with d !=
    // npos therefore proves that all four were found as well as that they are in order.
    EXPECT_TRUE(a < b && b < x && x < d && d != std::string::npos) << reply;
    EXPECT_TRUE(c.closed);
}

// Behind a request that the server answers itself (a path of the wrong
// kind, a method it does not know, its own Digest challenge, a failed local
// login) the next request of the same write is answered in its turn, and
// the connection goes on.
TEST_F(WebserverTest, PipelinedRequestsBehindAnAnswerOfItsOwnAreAnswered)
{
    const std::string next = "GET /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n";
    struct Case {
        const char* name;
        std::string first;
        const char* status;
    } cases[] = {
        { "websocket path without upgrade", "GET /test/ws HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404" },
        { "unregistered path", "GET /nobody/here HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404" },
        { "method it does not implement", "TRACE /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 501" },
        { "HEAD, answered without a body", "HEAD /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200" },
        { "its own Digest challenge", "GET /test/digest HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 401" },
        { "failed local login", "SYSCLIENT /%7B%7D HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 401" },
        { "a plugin's page", next, "HTTP/1.1 200" },
    };
    // The encoded target of the SYSCLIENT row is an empty JSON object, so the login has neither
    // digest nor nonce and must fail. In the HEAD row FIXED_BODY can come from the second request
    // alone, because the first answer has no body.
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        RawClient c(HttpPort());
        ASSERT_TRUE(c.Ok());
        c.Send(t.first + next);
        std::string reply = c.Read(5000, FIXED_BODY);
        // compare looks at as many characters as the expected text has, so the reason phrase is
        // left open.
        EXPECT_EQ(reply.compare(0, strlen(t.status), t.status), 0) << reply;
        EXPECT_NE(reply.find(FIXED_BODY), std::string::npos) << "no answer to the second request: " << reply;
        EXPECT_FALSE(c.closed);
        // The connection still reads requests.
        c.Send(next);
        EXPECT_NE(c.Read(5000, FIXED_BODY).find(FIXED_BODY), std::string::npos);
    }
}

// A request whose end peers could read differently (RFC 9112 6.1 and 7.1.2:
// a transfer coding in HTTP/1.0, an empty element beside chunked, framing
// fields among the trailers) is refused with 400 and the connection closed:
// the request hidden behind it gets no answer.
TEST_F(WebserverTest, RequestsWithAnEndInDoubtAreRefusedAndClosed)
{
    const std::string hidden = "GET /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string post = "POST /test/echo ";
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        { "chunks in HTTP/1.0", post + "HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" },
        { "chunks and a length in HTTP/1.0",
          post + "HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" },
        { "chunked, then an empty element",
          post + "HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked,\r\n\r\n0\r\n\r\n" },
        { "an empty element, then chunked",
          post + "HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: , chunked\r\n\r\n0\r\n\r\n" },
        { "a length among the trailers", post + "HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                "3\r\nabc\r\n0\r\nContent-Length: 3\r\n\r\n" },
        { "a coding among the trailers", post + "HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                "3\r\nabc\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n" },
    };
    // In each row the bytes after the header can be read as a finished chunked body. A server that
    // accepted it would go on to the hidden GET and answer with FIXED_BODY, which is what the last
    // check looks for.
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        RawClient c(HttpPort());
        ASSERT_TRUE(c.Ok());
        c.Send(t.request + hidden);
        std::string reply = c.Read(5000);
        // An HTTP/1.0 request is answered in its own version.
        EXPECT_EQ(StatusLine(reply).substr(8), " 400 Bad Request") << reply;
        EXPECT_TRUE(c.closed) << "the connection stayed open";
        EXPECT_EQ(reply.find(FIXED_BODY), std::string::npos) << "the request behind it was answered";
    }
}

// The server's own Digest challenge, to a GET, to a POST whose body it read
// first, and to wrong credentials, may be framed by its own origin only, as
// every other answer of the server.
TEST_F(WebserverTest, TheServersOwnChallengeCarriesTheFramePolicy)
{
    // The requests differ in the way the server reaches its challenge: at once, after an empty
    // body, and after credentials that did not fit. The fourth, sent below through a raw
    // connection, has 10000 bytes to be read first.
    std::vector<std::string> replies = { Curl("-i " + Http("/test/digest")),
                                         Curl("-i -X POST --data-binary @/dev/null -H 'Content-Length: 0' " +
                                              Http("/test/digest")),
                                         Curl("-i --digest -u user:wrong " + Http("/test/digest")) };
    RawClient c(HttpPort());
    ASSERT_TRUE(c.Ok());
    c.Send("POST /test/digest HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'b'));
    replies.push_back(c.Read(5000, "authorized.</body></html>"));
    for (const std::string& reply : replies) {
        EXPECT_EQ(StatusLine(reply), "HTTP/1.1 401 Unauthorized") << reply;
        EXPECT_NE(reply.find("WWW-Authenticate: Digest "), std::string::npos) << reply;
        // The line end in front makes sure that the text is a field of its own and not part of
        // another value.
        EXPECT_NE(reply.find("\r\nContent-Security-Policy: frame-ancestors 'self'\r\n"), std::string::npos) << reply;
        EXPECT_NE(reply.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << reply;
    }
}

TEST_F(WebserverTest, WebdavAndOptionsAnswersOfThePlugin)
{
    // The depth and the XML body go along with the request; the plugin's answer must come back
    // with its status, its type and its extra field unchanged.
    std::string propfind = Curl("-i -X PROPFIND -H 'Depth: 1' --data-binary '<propfind/>' " + Http("/test/dav/x"));
    EXPECT_EQ(StatusLine(propfind), "HTTP/1.1 207 Multi-Status") << propfind;
    EXPECT_NE(propfind.find("Content-Type: application/xml; charset=utf-8\r\n"), std::string::npos) << propfind;
    EXPECT_NE(propfind.find("velm-debug-webdav: resultChanged TRUE\r\n"), std::string::npos) << propfind;
    EXPECT_NE(propfind.find("<multistatus xmlns=\"DAV:\"/>"), std::string::npos) << propfind;
    std::string del = Curl("-i -X DELETE " + Http("/test/dav/x"));
    EXPECT_EQ(StatusLine(del), "HTTP/1.1 204 No Content") << del;
    // The 204 answer has no body, and the length 0 is stated.
    EXPECT_NE(del.find("Content-Length: 0\r\n"), std::string::npos) << del;
    std::string mkcol = Curl("-i -X MKCOL " + Http("/test/dav/x"));
    EXPECT_EQ(StatusLine(mkcol), "HTTP/1.1 401 Unauthorized") << mkcol;
    std::string options = Curl("-i -X OPTIONS " + Http("/test/dav/x"));
    EXPECT_EQ(StatusLine(options), "HTTP/1.1 200 OK") << options;
    EXPECT_NE(options.find("Content-Type: httpd/unix-directory\r\n"), std::string::npos) << options;
    // This list is the plugin's. It differs from the server's fixed one for the target *, which
    // shows that OPTIONS on a registered path is passed on.
    EXPECT_NE(options.find("Allow: GET, PROPFIND, DELETE, OPTIONS\r\n"), std::string::npos) << options;
    EXPECT_NE(options.find("DAV: 1\r\n"), std::string::npos) << options;
}

TEST_F(WebserverTest, RedirectPagesEscapeWhatTheyEcho)
{
    // The query holds a path that closes an attribute and opens a script element. The quote and
    // the angle brackets come back decoded, while %20 stays encoded.
    std::string reply = Curl("-i '" + Http("/test/redirect?%2Fx%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E%20y") + "'");
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 307 Temporary Redirect") << reply;
    EXPECT_NE(reply.find("Location: /x\"><script>alert(1)</script>%20y\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << reply;
    // The search starts at the blank line because the Location field above it rightly contains the
    // raw text. In the page the same characters must be written as entities.
    EXPECT_EQ(reply.find("<script>", reply.find("\r\n\r\n")), std::string::npos) << "echoed unescaped:\n" << reply;
    EXPECT_NE(reply.find("href=\"/x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;%20y\""), std::string::npos) << reply;
}

TEST_F(WebserverTest, PassthroughPathGetsTheRawRequest)
{
    RawClient c(HttpPort());
    // The target has a dot segment: a/../b becomes b before the plugin sees it. The odd field has
    // repeated spaces to show that the other lines are not rewritten.
    c.Send("GET /test/pass/a/../b?x=1 HTTP/1.1\r\nHost: localhost\r\nX-Odd-Field:   kept  as is\r\n\r\n");
    // The mark is the end of the echoed request, not of the response header, so the body has
    // arrived completely when Read returns.
    std::string reply = c.Read(5000, "as is\r\n\r\n");
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply;
    // The request line with the normalised target, then the client's fields unchanged.
    EXPECT_NE(reply.find("\r\n\r\nGET /test/pass/b?x=1 HTTP/1.1\r\nHost: localhost\r\n"
                         "X-Odd-Field:   kept  as is\r\n\r\n"),
              std::string::npos)
        << reply;
    // The connection goes on.
    c.Send("GET /test/fixed HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(c.Read(5000, FIXED_BODY).find(FIXED_BODY), std::string::npos);
}

TEST_F(WebserverTest, WebsocketEchoWithPython)
{
    // The import prints nothing when it succeeds; any output is an error and leads to the skip.
    std::string check = Shell(std::string(Python()) + " -c 'import websockets' 2>&1");
    if (!check.empty()) GTEST_SKIP() << "python3-websockets is not installed";
    // Three messages go out and must come back with the same type and content: a short text, a
    // long text, and binary data with each byte value ten times, 2560 bytes. The TLS context does
    // not verify, since the certificate is the server's own. max_size=None lifts the client's
    // limit for received messages.
    std::string script =
        "import asyncio, ssl, sys, websockets\n"
        "async def main(url):\n"
        "    ctx = None\n"
        "    if url.startswith('wss'):\n"
        "        ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE\n"
        "    async with websockets.connect(url, ssl=ctx, max_size=None) as ws:\n"
        "        for m in ['hello', 'x' * 60000, bytes(range(256)) * 10]:\n"
        "            await ws.send(m)\n"
        "            r = await ws.recv()\n"
        "            print('ok' if r == m else 'bad', type(r).__name__, len(r))\n"
        "asyncio.run(main(sys.argv[1]))\n";
    std::string file = server->documents + "/ws_echo.py";
    FILE* f = fopen(file.c_str(), "w");
    fputs(script.c_str(), f);
    fclose(f);
    // This client sends no Origin field by default, so the plain localhost name is enough here. A
    // browser page has to come from the run's own host.
    for (const std::string& url : { "ws://localhost:" + std::to_string(HttpPort()) + "/test/ws",
                                    "wss://localhost:" + std::to_string(HttpsPort()) + "/test/ws" }) {
        std::string out = Shell("timeout 20 " + std::string(Python()) + " " + file + " " + url + " 2>&1");
        EXPECT_EQ(out, "ok str 5\nok str 60000\nok bytes 2560\n") << url;
    }
}

TEST_F(WebserverTest, WebsocketEchoWithHeadlessChromium)
{
    std::string chromium = HaveProgram("chromium") ? "chromium" : HaveProgram("chromium-browser") ? "chromium-browser" : "";
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    // A profile of its own: on the default one a chromium that another
    // test runs at the same time takes the page over, and this one ends at
    // once with nothing.
    std::string out = Shell("timeout 60 " + chromium +
                          " --headless --no-sandbox --disable-gpu --disable-background-networking"
                          " --disable-dev-shm-usage --user-data-dir=" + server->documents + "/chromium --dump-dom " +
                          server->RunOrigin() + "/test/page 2>/dev/null");
    // The page is loaded from RunOrigin, since its websocket would be refused from another name.
    // The text appears in the dumped document after the echo has come back to the page.
    EXPECT_NE(out.find("ECHO:browser says hello"), std::string::npos) << out;
}

// The paths of a plugin that went away answer 503 until it is back.
TEST(WebserverPlugin, KilledPluginTurnsItsPathsInto503UntilItReturns)
{
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
    // The test has a server of its own because it kills a plugin that the tests of the fixture
    // share.
    ServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Log();
    // A plugin whose paths lie below another one's keeps them when the
    // other one goes.
    PluginProcess other;
    // The paths of this plugin are the usual ones placed below /test/fixed/deeper, which itself
    // lies below a path of the plugin started next. They check that the longer registration
    // decides.
    ASSERT_TRUE(other.Start(server.socketPath, "/test/fixed/deeper")) << server.Log();
    PluginProcess first;
    ASSERT_TRUE(first.Start(server.socketPath)) << server.Log();
    EXPECT_EQ(StatusLine(Curl("-i " + server.Http("/test/fixed"))), "HTTP/1.1 200 OK");

    first.Kill();
    std::string gone;
    // The server notices the lost plugin a moment after the kill. Up to 50 attempts with 50 ms
    // between them give it at least 2.5 seconds; the first answer that is not 200 is the one
    // checked.
    for (int i = 0; i < 50; i++) {
        gone = Curl("-i " + server.Http("/test/fixed"));
        if (StatusLine(gone) != "HTTP/1.1 200 OK") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(StatusLine(gone), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(gone.find("Retry-After: 1\r\n"), std::string::npos) << gone;
    // The 503 covers what lies below a lost path too, while the deeper path of the living plugin
    // goes on answering.
    EXPECT_EQ(StatusLine(Curl("-i " + server.Http("/test/chunked/x"))), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(StatusLine(Curl("-i " + server.Http("/test/fixed/deeper/fixed"))), "HTTP/1.1 200 OK");

    PluginProcess again;
    ASSERT_TRUE(again.Start(server.socketPath)) << server.Log();
    // The new process registers the paths of the killed one and must get them back, without taking
    // the deeper path from its owner.
    EXPECT_EQ(StatusLine(Curl("-i " + server.Http("/test/fixed"))), "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLine(Curl("-i " + server.Http("/test/fixed/deeper/fixed"))), "HTTP/1.1 200 OK");
}

TEST(WebserverPlugin, SocketIsOwnerOnlyAndRefusesOtherUsers)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Log();
    struct stat st;
    ASSERT_EQ(stat(server.socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The mode has been checked for any user by now. What follows needs a process with another
    // user id, which root alone can make.
    if (getuid() != 0 || !HaveProgram("setpriv"))
        GTEST_SKIP() << "another user's peer needs root and setpriv (util-linux) to be made";
    // Inside a user namespace (a container) root may not take on another
    // user id; setpriv then fails and there is no other user to test with.
    if (Shell("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null && echo switched") != "switched\n")
        GTEST_SKIP() << "this machine does not let root switch to user nobody (a user namespace?)";
    // A peer of another user (nobody) gets the socket closed before it can
    // register anything.
    // The server may close before the registration is even written: a
    // broken pipe on sending is the same refusal.
    std::string script = "import socket, struct, sys\n"
                         "s = socket.socket(socket.AF_UNIX)\n"
                         "s.connect(sys.argv[1])\n"
                         "s.settimeout(5)\n"
                         "try:\n"
                         "    s.sendall(struct.pack('>IHIH', 0xFFFFFF00, 31, 2, 6) + b'/evil\\0')\n"
                         "    print('answered' if s.recv(100) else 'closed')\n"
                         "except (BrokenPipeError, ConnectionResetError):\n"
                         "    print('closed')\n";
    std::string file = server.documents + "/peer.py";
    FILE* f = fopen(file.c_str(), "w");
    fputs(script.c_str(), f);
    fclose(f);
    // The other user must be able to enter the folder and read the script; otherwise python would
    // fail before it reached the socket.
    chmod(server.documents.c_str(), 0755);
    chmod(file.c_str(), 0644);
    // The owner-only mode keeps nobody out; widen it to reach the check behind it.
    chmod(server.socketPath.c_str(), 0666);
    std::string out = Shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(Python()) + " " +
                          file + " " + server.socketPath + " 2>&1");
    // The output includes python's errors, so a script that could not run or connect gives another
    // text and fails here instead of passing for a refusal.
    EXPECT_EQ(out, "closed\n");
}

TEST(WebserverNetwork, PeerFromANetworkNamespaceGetsNoAnswer)
{
    if (getuid() != 0 || !HaveProgram("ip") || !HaveProgram("curl") || !HaveProgram("socat"))
        GTEST_SKIP() << "needs root, iproute2, curl and socat";
    ServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Log();
    // The process id in the names and addresses keeps runs at the same time apart. At most five
    // digits keep the interface names within the kernel's limit of 15 characters, and the
    // remainder by 250 is a valid part of an address.
    std::string id = std::to_string(getpid() % 100000);
    std::string ns = "ordws" + id;
    std::string host = "10.213." + std::to_string(getpid() % 250) + ".1";
    std::string peer = "10.213." + std::to_string(getpid() % 250) + ".2";
    // The commands make a namespace and a pair of linked interfaces, move one end into it and give
    // both ends addresses of one /24 network. Joined by &&, they stop at the first that fails.
    std::string setup = "ip netns add " + ns + " && ip link add vh" + id + " type veth peer name vn" + id +
                        " && ip link set vn" + id + " netns " + ns + " && ip addr add " + host + "/24 dev vh" + id +
                        " && ip link set vh" + id + " up && ip netns exec " + ns + " ip addr add " + peer +
                        "/24 dev vn" + id + " && ip netns exec " + ns + " ip link set vn" + id +
                        " up && ip netns exec " + ns + " ip link set lo up";
    int status = 0;
    Shell(setup + " 2>&1", &status);
    if (status != 0) {
        // A failure halfway can leave the namespace or the link behind, so both are removed before
        // the skip.
        Shell("ip netns del " + ns + " 2>/dev/null; ip link del vh" + id + " 2>/dev/null");
        GTEST_SKIP() << "cannot make a network namespace with a veth pair here";
    }
    // The way into the host works: something listening on the host's
    // address answers the namespace.
    uint16_t probePort = FreePort();
    // The probe listens on the host's end of the link, the same address the web server is tried on
    // below.
    pid_t probe = Spawn({ "socat", "TCP-LISTEN:" + std::to_string(probePort) + ",bind=" + host + ",reuseaddr",
                          "SYSTEM:echo probe" });
    // Listening is waited for without connecting: socat serves one connection.
    for (int i = 0; i < 1000 && Shell("ss -Hltn 'sport = :" + std::to_string(probePort) + "'").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string reached = Shell("ip netns exec " + ns + " socat -T 3 - TCP:" + host + ":" + std::to_string(probePort) +
                              " </dev/null 2>&1");
    Stop(probe);
    // This gives the rest its meaning: if the namespace could not reach the host at all, the
    // requests below would fail whatever address the server listens on.
    EXPECT_NE(reached.find("probe"), std::string::npos) << "the namespace cannot reach the host: " << reached;
    for (uint16_t port : { server.httpPort, server.httpsPort }) {
        int curlStatus = 0;
        std::string out = Shell("ip netns exec " + ns + " curl -s -k --max-time 3 http://" + host + ":" +
                                  std::to_string(port) + "/test/fixed 2>&1",
                              &curlStatus);
        // curl must fail, and no part of an HTTP answer may have come. Even a 403 would mean that
        // a peer from outside had reached the server.
        EXPECT_NE(curlStatus, 0) << out;
        EXPECT_EQ(out.find("HTTP/"), std::string::npos) << out;
    }
    Shell("ip netns del " + ns + " 2>/dev/null; ip link del vh" + id + " 2>/dev/null");
}

TEST(WebserverProgram, RedirectsOfItsOwn)
{
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
    ServerProcess server;
    // The default path has a quote and a tag in it, to test how it is written into the redirect
    // page. The second option makes the server send plain requests on to HTTPS.
    ASSERT_TRUE(server.Start({ "--default-path=/start\"><b>.htm", "--tls-upgrade" })) << server.Log();
    PluginProcess plugin;
    ASSERT_TRUE(plugin.Start(server.socketPath));
    std::string root = Curl("-i " + server.Http("/"));
    EXPECT_EQ(StatusLine(root), "HTTP/1.1 302 Found") << root;
    // The field carries the path as it was given, and the page carries it with entities.
    EXPECT_NE(root.find("Location: /start\"><b>.htm\r\n"), std::string::npos) << root;
    EXPECT_NE(root.find("href=\"/start&quot;&gt;&lt;b&gt;.htm\""), std::string::npos) << root;
    // Plain requests go to HTTPS on this machine's HTTPS port.
    std::string plain = Curl("-i " + server.Http("/test/fixed?a=1"));
    // The target keeps its path and query; the scheme and the port change.
    EXPECT_EQ(StatusLine(plain), "HTTP/1.1 302 Found") << plain;
    EXPECT_NE(plain.find("Location: https://localhost:" + std::to_string(server.httpsPort) + "/test/fixed?a=1\r\n"),
              std::string::npos)
        << plain;
    std::string foreign = Curl("-i -H 'Host: evil.example' " + server.Http("/test/fixed"));
    EXPECT_EQ(StatusLine(foreign), "HTTP/1.1 403 Forbidden") << "a foreign Host is not echoed into a redirect";
    // A request that already came by HTTPS is served, so the redirect does not lead in a circle.
    EXPECT_EQ(StatusLine(Curl("-k -i " + server.Https("/test/fixed"))), "HTTP/1.1 200 OK");
    // HEAD gets the same redirects without their pages: nothing follows the
    // header, whose length is the page's.
    for (const char* target : { "/", "/test/fixed?a=1" }) {
        SCOPED_TRACE(target);
        RawClient head(server.httpPort);
        ASSERT_TRUE(head.Ok());
        head.Send(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(server.httpPort) +
                  "\r\n\r\n");
        const std::string reply = head.Read(5000), get = Curl("-i " + server.Http(target));
        // The + 4 takes the blank line into the header, so get.size() - getHead.size() is exactly
        // the length of the page.
        const std::string getHead = get.substr(0, get.find("\r\n\r\n") + 4);
        EXPECT_EQ(StatusLine(reply), "HTTP/1.1 302 Found") << reply;
        // The blank line is the end of the reply: its position plus its four characters is the
        // whole size.
        EXPECT_EQ(reply.size(), reply.find("\r\n\r\n") + 4) << reply;
        EXPECT_NE(getHead.find("\r\nContent-Length: " + std::to_string(get.size() - getHead.size()) + "\r\n"),
                  std::string::npos)
            << get;
        // The two headers must agree in every byte, including the length of a page that HEAD does
        // not send.
        EXPECT_EQ(reply, getHead);
    }
}

TEST(WebserverProgram, ShutsDownCleanlyWithClientsConnected)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Log();
    PluginProcess plugin;
    ASSERT_TRUE(plugin.Start(server.socketPath));
    RawClient idle(server.httpPort);
    RawClient busy(server.httpPort);
    ASSERT_TRUE(idle.Ok() && busy.Ok());
    // One connection mid-request (a body still to come), one idle.
    busy.Send("POST /test/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc");
    // The pause lets the server read the three bytes and wait for the other 97, so that the signal
    // finds one connection in the middle of a body.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The program's own shutdown guard bounds how long the connections may
    // hold it; the wait here is generous so that a loaded machine running
    // sanitizers does not turn a clean end into a failure.
    int status = server.Terminate(15000);
    ASSERT_NE(status, -1) << "still running 15 s after SIGTERM";
    // WIFEXITED tells an exit from a death by signal; both it and the code 0 are needed for a
    // clean end.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A port that is taken does not keep the program from starting: it moves
// on to other ports.
TEST(WebserverProgram, TakenPortMovesTheServerOn)
{
    // This server stays alive to the end of the test and keeps its HTTP port taken.
    ServerProcess first;
    ASSERT_TRUE(first.Start()) << first.Log();
    // mkdtemp writes the final name into this array, so it has to be writable and cannot be a
    // string constant. The second program needs its own folder, since its start page is read from
    // there.
    char dir[] = "/tmp/ordalis-ws2-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string log = std::string(dir) + "/out.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The HTTP port asked for is the one the first server holds, and the HTTPS port is free, so a
    // move is caused by the HTTP port. Both output streams go to the log file.
    pid_t pid = Spawn({ testpaths::Built("/ordalis"), std::string("--documents=") + dir,
                        "--http=" + std::to_string(first.httpPort), "--https=" + std::to_string(FreePort()) },
                      fd, fd);
    close(fd);
    // The page is polled every 50 ms, up to 60 seconds of waiting. The ampersand is searched as
    // &amp; because the address stands in HTML. ReadAll is called anew each time, as the page may
    // not exist yet.
    bool moved = false;
    for (int waited = 0; waited < 60000 && !moved; waited += 50) {
        // The start page file carries the start address; the printed one
        // names the run only.
        moved = ReadAll(std::string(dir) + "/start.html").find("&amp;portsChanged=true") != std::string::npos;
        if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(moved) << ReadAll(log) << ReadAll(std::string(dir) + "/start.html");
    Stop(pid);
    Shell(std::string("rm -rf ") + dir);
}

// ---------------------------------------------------------------- with a known server password

std::string Sha256Hex(const std::string& text)
{
    // A SHA-256 value has 32 bytes, which become 64 hex digits; with the terminating zero the text
    // needs 65 characters.
    hash h;
    h.init(HASH_SHA256);
    h.update(text.data(), text.size());
    uint8 d[32];
    h.final(d);
    char out[65];
    hex_encode(d, sizeof(d), out);
    return out;
}

std::string PasswordOption(const char* password)
{
    // The buffer has the size the library asks for, which may exceed the text written into it.
    // Cutting it at the first zero keeps stray zeros out of the command line.
    std::string option(webserver_password_option_size(password), 0);
    webserver_password_to_option(password, &option[0]);
    option.resize(strlen(option.c_str()));
    return "--app-password=" + option;
}

TEST(WebserverPassword, LocalLoginOpensProtectedPathsOnThatConnection)
{
    const char* password = "a password for the test";
    ServerProcess server;
    ASSERT_TRUE(server.Start({ PasswordOption(password) })) << server.Log();
    PluginProcess plugin;
    ASSERT_TRUE(plugin.Start(server.socketPath));
    std::string nonce = "0123456789abcdef";
    for (bool right : { true, false }) {
        // The login proves knowledge of the password without sending it: the digest is SHA-256
        // over nonce and password joined, and the nonce is sent beside it so that the server can
        // compute the same value.
        std::string digest = right ? Sha256Hex(nonce + password) : Sha256Hex(nonce + "wrong");
        char json[256];
        // The text is 24 characters of JSON around 64 and 16 characters of values, 104 in all.
        // Encoded it takes at most three times that, 312, so both buffers have room.
        snprintf(json, sizeof(json), "{\"digest\":\"%s\",\"nonce\":\"%s\"}", digest.c_str(), nonce.c_str());
        char encoded[512];
        url_encode(json, encoded, sizeof(encoded));
        RawClient c(server.httpPort);
        // The login and the protected GET go out in one write on one connection, because the login
        // holds for the connection it was made on. The second connection below shows that it does
        // not carry over.
        c.Send(std::string("SYSCLIENT /") + encoded + " HTTP/1.1\r\nHost: localhost\r\n\r\n"
               "GET /test/digest HTTP/1.1\r\nHost: localhost\r\n\r\n");
        std::string reply = c.Read(5000, right ? "the secret page" : "authorized.</body></html>");
        if (right) {
            EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply;
            EXPECT_NE(reply.find("the secret page"), std::string::npos);
        }
        else {
            EXPECT_EQ(StatusLine(reply), "HTTP/1.1 401 Unauthorized") << reply;
        }
    }
    // Without the login the path still asks for Digest credentials.
    RawClient other(server.httpPort);
    other.Send("GET /test/digest HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(StatusLine(other.Read(5000, "\r\n\r\n")), "HTTP/1.1 401 Unauthorized");
    // The password reached the program as an option in encoded form; neither the terminal output
    // nor the trace may show it in plain text.
    EXPECT_EQ(server.Log().find(password), std::string::npos) << "the password went onto the terminal";
    EXPECT_EQ(server.Trace().find(password), std::string::npos) << "the password went into the log";
}

TEST(WebserverPassword, CertificateFromAPluginReplacesTheServersOne)
{
    if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    const char* password = "another password";
    ServerProcess server;
    ASSERT_TRUE(server.Start({ PasswordOption(password), "--log-flags=0x200000000" })) << server.Log();
    std::string dir = server.documents;
    int status = 0;
    // The certificate and its key are made as two files and then joined into one, certificate
    // first, which is what the plugin sends.
    Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" + dir +
              "/new.key' -out '" + dir + "/new.crt' >/dev/null 2>&1 && cat '" + dir + "/new.crt' '" + dir +
              "/new.key' > '" + dir + "/new.pem'",
          &status);
    ASSERT_EQ(status, 0);
    std::string wanted = Shell("openssl x509 -noout -fingerprint -sha256 -in '" + dir + "/new.crt'");
    // Each call makes a new connection, so it shows the certificate the server uses at that
    // moment.
    auto served = [&]() {
        return Shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(server.httpsPort) +
                     " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
    };
    EXPECT_NE(served(), wanted);
    // The wrong password has to come first. After a successful installation the server would show
    // the wanted certificate in any case, and a refused second attempt could not be told from an
    // accepted one.
    for (const char* given : { "not the password", password }) {
        std::string out = Shell("timeout 20 " + std::string(Python()) + " " + testpaths::Source("/tests/webserver/test_plugin.py ") +
                                server.socketPath + " /cert --certificate '" + dir + "/new.pem' '" + given + "'");
        EXPECT_EQ(out, "sent\n") << "every piece, the stray one included, is confirmed";
        // This compares pointers, not texts. It works because the list holds the pointer password
        // itself.
        if (given != password) {
            EXPECT_NE(served(), wanted) << "installed with a wrong password";
        }
    }
    EXPECT_EQ(served(), wanted);
    std::string log = server.Log();
    // The spelling is that of the program's log message and has to match it.
    EXPECT_NE(log.find("password missmatch"), std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos) << "the password went into the log";
    EXPECT_EQ(log.find("not the password"), std::string::npos) << "a password went into the log";
}

// ---------------------------------------------------------------- the server's rules, in process

class WebserverRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server object is built but not started; its address and origin rules need just the
        // parsed options. The ports 10008 and 10009 are therefore plain values the origin table
        // can use.
        iomux = IIoMux::Create(true, 0);
        // The first entry takes the place of the program name, as in main.
        char* argv[] = { (char*)"test", (char*)"--http=10008", (char*)"--https=10009" };
        ParseAppServiceArgsInto(&args, 3, argv);
        tls = CreateTLSSocketProvider(&tcp);
        server = new Webserver(iomux, &tcp, tls, &local, &args);
    }
    void TearDown() override
    {
        // The server goes first because it was given the other objects by pointer.
        delete server;
        delete tls;
        delete iomux;
    }
    IIoMux* iomux = nullptr;
    AppServiceArgs args;
    TCPSocketProvider tcp;
    ClientUDSocketProvider local;
    TLSSocketProvider* tls = nullptr;
    Webserver* server = nullptr;
};

TEST_F(WebserverRules, PeersAreLoopbackByAddress)
{
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {
        { "127.0.0.1", true },        { "127.0.0.1:4711", true }, { "127.255.1.2", true },
        { "::1", true },              { "[::1]:4711", true },     { "::ffff:127.0.0.1", true },
        { "127.0.0.1x", false },      { "10.0.0.1", false },      { "::2", false },
        { "localhost", false },       { "1127.0.0.1", false },    { "127.0.0.1.5", false },
        { "::ffff:10.0.0.1", false }, { "", false },              { "[::1", false },
    };
    for (const Case& t : cases)
        EXPECT_EQ(Webserver::IsLoopbackAddress(t.address), t.loopback) << t.address;
    // A null address is a permitted argument and counts as foreign.
    EXPECT_FALSE(Webserver::IsLoopbackAddress(nullptr));
}

TEST_F(WebserverRules, OwnOriginsAreThisMachinesNamesOnOurPorts)
{
    struct Case {
        const char* origin;
        bool own;
    } cases[] = {
        { "http://localhost:10008", true },
        { "https://localhost:10009", true },
        { "http://127.0.0.1:10008", true },
        { "http://[::1]:10008", true },
        { "HTTP://LOCALHOST:10008", true },
        { "http://localhost:10009", false },
        { "https://localhost:10008", false },
        { "http://localhost", false },
        { "http://localhost:10008/", false },
        { "http://evil.example:10008", false },
        { "null", false },
        { "file://", false },
        { "ws://localhost:10008", false },
    };
    // Scheme and port are checked as a pair, so swapping the two ports is refused. An origin
    // without a port means the scheme's default and not 10008, and a trailing slash makes the text
    // something other than an origin. Upper and lower case are treated alike.
    for (const Case& t : cases) EXPECT_EQ(server->IsOwnOrigin(t.origin), t.own) << t.origin;
}

TEST_F(WebserverRules, PasswordOptionRoundTrips)
{
    for (const char* password : { "x", "a password with spaces", "!\"#$%&'()*+,-./~", "ünïcode" }) {
        std::string option(webserver_password_option_size(password), 0);
        webserver_password_to_option(password, &option[0]);
        option.resize(strlen(option.c_str()));
        // The encoded text must not contain the password. For the password "x" this means that the
        // letter does not occur in it at all.
        EXPECT_EQ(option.find(password), std::string::npos) << password;
        // The decoding works in place and the string object keeps its encoded length, so the
        // result is read through c_str up to the first zero.
        webserver_password_from_option(&option[0]);
        EXPECT_STREQ(option.c_str(), password);
    }
}

}  // namespace
