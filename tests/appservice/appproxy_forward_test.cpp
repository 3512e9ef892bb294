// The app proxy in the program, between curl and an nginx origin: requests
// below /appproxy/ext/<origin> reach the origin with the origin's target and
// Host, answers come back whole however they are framed, and outside text
// that could leave the cache directory or forge a line is refused before
// anything goes upstream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/nginx_launcher.h"
#include "tests/peer_programs.h"
#include "tests/test_certificates.h"
#include "tests/appservice/proxy_origins.h"
#include "tests/webserver/server_process.h"

using namespace wstest;

namespace {

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Reads HTTP/1.1 answers framed by Content-Length (or none, for 204 and
// 403) off one connection until n are whole or the deadline passes.
std::vector<std::string> ReadAnswers(uint16_t port, const std::vector<std::string>& writes, size_t n,
                                     useconds_t gap = 100000)
{
    std::vector<std::string> answers;
    RawClient client(port);
    if (!client.Ok()) return answers;
    for (size_t i = 0; i < writes.size(); i++) {
        // Separate writes reach the server as separate reads.
        if (i) usleep(gap);
        client.Send(writes[i]);
    }
    std::string in;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answers.size() < n && std::chrono::steady_clock::now() < deadline) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            size_t cl = in.substr(0, end).find("ength: ");
            if (cl != std::string::npos) length = (size_t)atol(in.c_str() + cl + 7);
            if (in.size() >= end + 4 + length) {
                answers.push_back(in.substr(0, end + 4 + length));
                in.erase(0, end + 4 + length);
                continue;
            }
        }
        pollfd p = { client.fd, POLLIN, 0 };
        if (poll(&p, 1, 1000) <= 0) continue;
        char buf[65536];
        ssize_t got = recv(client.fd, buf, sizeof(buf), 0);
        if (got <= 0) break;
        in.append(buf, (size_t)got);
    }
    return answers;
}

// A Python bytes literal of any text.
std::string PyBytes(const std::string& text)
{
    std::string out = "b'";
    char hex[8];
    for (unsigned char c : text) {
        snprintf(hex, sizeof(hex), "\\x%02x", c);
        out += hex;
    }
    return out + "'";
}

class AppProxyForward : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM("nginx");
        REQUIRE_PROGRAM("curl");
        char d[] = "/tmp/ordalis-appproxy-XXXXXX";
        ASSERT_TRUE(mkdtemp(d));
        dir = d;
        std::string root = dir + "/www";
        Shell("mkdir -p '" + root + "/app/123'");
        WriteText(root + "/app/123/index.htm", "<html><body>start page</body></html>\n");
        std::string big(70000, 'x');
        for (size_t i = 0; i < big.size(); i += 97) big[i] = (char)('a' + i % 26);
        WriteText(root + "/app/123/big.js", big);
        WriteText(root + "/app/123/sw.js", "self.addEventListener('fetch', function () {});\n");
        WriteText(dir + "/sentinel", "untouched\n");
        originPort = FreePort();
        std::string http =
            "  log_format conn '$request|$host|$connection';\n"
            "  access_log " + dir + "/access.log conn;\n"
            "  server {\n    listen 127.0.0.1:" + std::to_string(originPort) + ";\n"
            "    root " + root + ";\n"
            "    location = /moved { return 302 http://127.0.0.1:" + std::to_string(originPort) +
            "/app/123/index.htm; }\n"
            "    location = /nothing { return 204; }\n"
            "    location = /app/123/sw.js { add_header Service-Worker-Allowed /; }\n"
            "  }\n";
        NginxLauncher::Options o;
        ASSERT_TRUE(nginx.Start(dir, http, originPort, o)) << nginx.error;
        ASSERT_TRUE(proxyorigins::Start(&server, { "--no-plain-http", "--server=" + Origin(), "--log-flags=80000000" })) << server.Log();
        ASSERT_TRUE(WaitForLog("client ready")) << server.Log();
    }
    void TearDown() override
    {
        server.Terminate(5000);
        nginx.Stop();
        if (!dir.empty()) Shell("rm -rf '" + dir + "'");
    }
    bool WaitForLog(const std::string& what)
    {
        for (int waited = 0; waited < 30000; waited += 20) {
            if (server.Log().find(what) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }
    std::string Origin() const { return "127.0.0.1:" + std::to_string(originPort); }
    std::string Proxied(const std::string& path) const { return server.Http("/appproxy/ext/" + Origin() + path); }
    std::string AccessLog() const { return ReadAll(dir + "/access.log"); }
    // The origin logs a request after answering it: the log once it holds
    // what (or after 10 s).
    std::string AccessLogWith(const std::string& what) const
    {
        std::string log = AccessLog();
        for (int waited = 0; waited < 10000 && log.find(what) == std::string::npos; waited += 20) {
            usleep(20000);
            log = AccessLog();
        }
        return log;
    }
    // A Python origin on port that reads each request's head into d (bytes)
    // and runs answer, Python lines indented by four, on c, the connection,
    // which is closed after.
    static std::string HeadReadingOrigin(uint16_t port, const std::string& answer)
    {
        return "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
               "s.bind(('127.0.0.1'," + std::to_string(port) + "));s.listen(8)\n"
               "while True:\n"
               "  c,_=s.accept();d=b''\n"
               "  while b'\\r\\n\\r\\n' not in d:\n"
               "    m=c.recv(65536)\n"
               "    if not m: break\n"
               "    d+=m\n"
               "  if d:\n" + answer +
               "  c.close()\n";
    }
    // A Python origin on port that answers every request with what it saw of
    // its Cookie field ("cookie LENGTH [VALUE]"), setting cookies when the
    // request line holds one of the sets' keys (b'/login ': [b'a=1; Path=/']).
    static std::string CookieEchoOrigin(uint16_t port, const std::string& sets)
    {
        return "import socket,re\nsets={" + sets + "}\n" +
               HeadReadingOrigin(
                   port, "    m=re.search(rb'\\r\\ncookie: ([^\\r]*)\\r\\n', d, re.I)\n"
                         "    v=m.group(1) if m else b''\n"
                         "    b=b'cookie %d [' % len(v) + v + b']'\n"
                         "    first=d[:d.find(b'\\r\\n')]\n"
                         "    h=b''.join(b'Set-Cookie: '+x+b'\\r\\n' for k in sets if k in first for x in sets[k])\n"
                         "    c.sendall(b'HTTP/1.1 200 OK\\r\\nConnection: close\\r\\n' + h + b'Content-Length: %d"
                         "\\r\\n\\r\\n' % len(b) + b)\n");
    }
    // A GET at localhost:at with the cookie jar of the test (dir/jar.txt),
    // as a browser keeps cookies: the host's, whatever the port.
    std::string Browse(uint16_t at, const std::string& path)
    {
        const std::string jar = dir + "/jar.txt", p = std::to_string(at);
        return Curl("-b '" + jar + "' -c '" + jar + "' --resolve localhost:" + p + ":127.0.0.1 'http://localhost:" +
                    p + path + "'");
    }
    // A PBX on port that keeps its connections: it reads request after
    // request on each (bodies left unread, their bytes taken as part of what
    // follows), answers each with answers[path] (a 404 for other paths) and
    // logs "connection path" to dir/keeping.log.
    pid_t StartKeepingOrigin(uint16_t port, const std::map<std::string, std::string>& answers)
    {
        std::string table = "answers = {";
        for (const auto& a : answers) table += PyBytes(a.first) + ": " + PyBytes(a.second) + ", ";
        WriteText(dir + "/keeping.py",
                  "import socket, sys, threading, itertools\n" + table + "}\n"
                  "ids = itertools.count()\n"
                  "def serve(c, n):\n"
                  "  d = b''\n"
                  "  while True:\n"
                  "    while b'\\r\\n\\r\\n' not in d:\n"
                  "      m = c.recv(65536)\n"
                  "      if not m: return\n"
                  "      d += m\n"
                  "    head, d = d.split(b'\\r\\n\\r\\n', 1)\n"
                  "    path = head.split(b' ')[1]\n"
                  "    with open(sys.argv[1], 'a') as f: f.write('%d %s\\n' % (n, path.decode()))\n"
                  "    c.sendall(answers.get(path, b'HTTP/1.1 404 x\\r\\nContent-Length: 0\\r\\n\\r\\n'))\n"
                  "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(8)\n"
                  "while True:\n"
                  "  c, _ = s.accept()\n"
                  "  threading.Thread(target=serve, args=(c, next(ids)), daemon=True).start()\n");
        return Spawn({ Python(), dir + "/keeping.py", dir + "/keeping.log" });
    }
    // The connection of the keeping PBX that carried a path last, from its
    // log; "none" before it came.
    std::string KeepingOriginConnection(const std::string& path) const
    {
        std::string log = ReadAll(dir + "/keeping.log");
        size_t at = log.rfind(" " + path + "\n");
        if (at == std::string::npos) return "none";
        size_t start = log.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return log.substr(start, at - start);
    }
    std::string Curl(const std::string& args, int* status = nullptr)
    {
        return Shell("curl -sS --max-time 20 " + args + " 2>&1", status);
    }

    std::string dir;
    uint16_t originPort = 0;
    NginxLauncher nginx;
    ServerProcess server;
};

TEST_F(AppProxyForward, GetReachesTheOriginWithItsTargetAndHost)
{
    int st = -1;
    std::string body = Curl("'" + Proxied("/app/123/index.htm") + "'", &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ("<html><body>start page</body></html>\n", body);
    std::string log = AccessLogWith("GET /app/123/index.htm HTTP/1.1|127.0.0.1|");
    EXPECT_NE(std::string::npos, log.find("GET /app/123/index.htm HTTP/1.1|127.0.0.1|")) << log;
    // A body larger than one read of either side arrives whole.
    std::string big = Curl("'" + Proxied("/app/123/big.js") + "'", &st);
    EXPECT_EQ(ReadAll(dir + "/www/app/123/big.js"), big);
}

// A service worker on the local origin would see every later page of it,
// the start page's code and credential included, in this run and the next
// ones. A page of the PBX cannot install one: its script is refused, on the
// proxy's paths and the program's own, and reaches no origin; the PBX's
// leave to widen a worker's scope to the whole origin is not passed on. An
// update check of a worker installed before (the browser names the script
// itself as the referrer, or nothing) also tells the browser to drop the
// origin's storage, the worker with it.
TEST_F(AppProxyForward, ServiceWorkerScriptsAreRefused)
{
    const std::string own = "http://localhost:" + std::to_string(server.httpPort);
    const std::string script = "/appproxy/ext/" + Origin() + "/app/123/sw.js";
    struct Case {
        const char* what;
        std::string path, headers;
        int status;
        bool cleared;
    } cases[] = {
        { "the PBX's script as a file", script, "", 200, false },
        { "registered by a PBX page", script, "-H 'Service-Worker: script' -H 'Referer: " + own + "/appproxy/ext/" +
                                                  Origin() + "/app/123/index.htm'", 403, false },
        { "its update check", script, "-H 'Service-Worker: script' -H 'Referer: " + own + script + "'", 403, true },
        { "an update check without referrer", script, "-H 'Service-Worker: script'", 403, true },
        { "in other letters", script, "-H 'service-worker:  Script '", 403, true },
        { "a script of the client's own", "/client/start.js", "-H 'Service-Worker: script'", 403, true },
        { "one another server left", "/sw.js", "-H 'Service-Worker: script' -H 'Referer: " + own + "/sw.js'", 403, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string before = AccessLog();
        std::string head = Curl("-D - -o /dev/null " + c.headers + " '" + server.Http(c.path) + "'");
        EXPECT_EQ(head.find("HTTP/1.1 " + std::to_string(c.status) + " "), 0u) << head;
        EXPECT_EQ(head.find("Clear-Site-Data: \"storage\"") != std::string::npos, c.cleared) << head;
        std::string lower = head;
        for (char& ch : lower) ch = (char)tolower((unsigned char)ch);
        EXPECT_EQ(lower.find("service-worker-allowed"), std::string::npos) << head;
        // A refused script reaches no origin.
        if (c.status == 403) {
            EXPECT_EQ(AccessLog(), before);
        }
    }
}

// Only the client's PBXs are reached: a page of any other origin would run
// on the origin of the local services. The same server under another name
// is another origin; once the start page names it, it is reached too. Its
// address in any spelling a browser takes for it is the same origin, and
// is reached as that address.
TEST_F(AppProxyForward, OnlyTheConfiguredPbxIsReached)
{
    const std::string other = "localhost:" + std::to_string(originPort);
    const std::string port = ":" + std::to_string(originPort);
    struct Case {
        std::string origin;
        bool websocket;
        const char* status;
    } cases[] = {
        { Origin(), false, "HTTP/1.1 200" },
        { "2130706433" + port, false, "HTTP/1.1 200" },
        { "127.1" + port, false, "HTTP/1.1 200" },
        { "0x7f.0.0.1" + port, false, "HTTP/1.1 200" },
        { "0177.0.0.1" + port, false, "HTTP/1.1 200" },
        { "127.0.0.1." + port, false, "HTTP/1.1 200" },
        { "[::ffff:127.0.0.1]" + port, false, "HTTP/1.1 200" },
        { "%5B::ffff:7f00:1%5D" + port, false, "HTTP/1.1 200" },
        { "127.0.0.0x1" + port, false, "HTTP/1.1 200" },
        { other, false, "HTTP/1.1 403 Forbidden\r\n" },
        { other, true, "HTTP/1.1 403 Forbidden\r\n" },
        { "127.0.0.1:" + std::to_string(originPort + 1), false, "HTTP/1.1 403 Forbidden\r\n" },
        { "127.0.0.1", false, "HTTP/1.1 403 Forbidden\r\n" },
        { "127.0.0.2" + port, false, "HTTP/1.1 403 Forbidden\r\n" },
        { "2130706434" + port, false, "HTTP/1.1 403 Forbidden\r\n" },
        { "0x7f.0.0.2" + port, false, "HTTP/1.1 403 Forbidden\r\n" },
        { "[::ffff:127.0.0.2]" + port, false, "HTTP/1.1 403 Forbidden\r\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin + (c.websocket ? " websocket" : ""));
        std::string before = AccessLog();
        RawClient raw(server.httpPort);
        ASSERT_TRUE(raw.Ok());
        raw.Send("GET /appproxy/ext/" + c.origin + "/app/123/index.htm HTTP/1.1\r\nHost: localhost:" +
                 std::to_string(server.httpPort) + "\r\n" +
                 (c.websocket ? "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              : "") +
                 "\r\n");
        std::string answer = raw.Read(20000, "\r\n\r\n");
        EXPECT_EQ(0u, answer.find(c.status)) << answer;
        if (std::string(c.status).find("403") != std::string::npos) {
            EXPECT_EQ(before, AccessLog());
        }
        else {
            // The origin logs its request after answering: wait for the line,
            // so that it is not taken for a later request's.
            for (int i = 0; i < 500 && AccessLog().size() == before.size(); i++) usleep(20000);
            std::string log = AccessLog();
            ASSERT_GT(log.size(), before.size());
            // The Host a browser sends for the address.
            EXPECT_NE(std::string::npos, log.find("GET /app/123/index.htm HTTP/1.1|127.0.0.1|", before.size()))
                << log.substr(before.size());
        }
    }
    // The trace reaches its file once a second: wait for the refusal's line.
    const std::string refused = "AppProxy refused origin " + other + ": not a configured PBX";
    std::string trace = ReadAll(server.documents + "/trace.txt");
    for (int i = 0; i < 100 && trace.find(refused) == std::string::npos; i++) {
        usleep(100000);
        trace = ReadAll(server.documents + "/trace.txt");
    }
    EXPECT_NE(std::string::npos, trace.find(refused)) << trace;
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { other + "/PBX0" }));
    int st = -1;
    std::string body = Curl("'" + server.Http("/appproxy/ext/" + other + "/app/123/index.htm") + "'", &st);
    EXPECT_EQ("<html><body>start page</body></html>\n", body);
}

// Every request on a browser's connection is read and checked as the first
// one is, however the browser sends them: a later one to another host is
// refused and reaches no origin, a later one to the PBX reaches it rewritten
// as a first one does, and nothing goes to the origin as it came.
TEST_F(AppProxyForward, PipelinedRequestsAreCheckedAsTheFirst)
{
    const std::string pbx = Origin();
    const std::string other = "localhost:" + std::to_string(originPort);
    const std::string host = "Host: localhost:" + std::to_string(server.httpPort) + "\r\n";
    enum Kind { GET, POST, CHUNKED };
    struct Step {
        Kind kind;
        std::string origin;
        const char* status;
    };
    struct Case {
        const char* name;
        bool separate;   // one write per request, else all in one
        std::vector<Step> steps;
    } cases[] = {
        { "GET, then another host", false, { { GET, pbx, "200" }, { GET, other, "403" } } },
        { "GET, then the PBX", false, { { GET, pbx, "200" }, { GET, pbx, "200" } } },
        { "three: PBX, other host, PBX", false,
          { { GET, pbx, "200" }, { GET, other, "403" }, { GET, pbx, "200" } } },
        { "three to the PBX", false, { { GET, pbx, "200" }, { GET, pbx, "200" }, { GET, pbx, "200" } } },
        { "POST with a body, then another host", false, { { POST, pbx, "204" }, { GET, other, "403" } } },
        { "chunked POST, then another host", false, { { CHUNKED, pbx, "204" }, { GET, other, "403" } } },
        { "chunked POST, then the PBX", false, { { CHUNKED, pbx, "204" }, { GET, pbx, "200" } } },
        { "other host with a body, then the PBX", false, { { POST, other, "403" }, { GET, pbx, "200" } } },
        { "separate: GET, then another host", true, { { GET, pbx, "200" }, { GET, other, "403" } } },
        { "separate: POST, then another host", true, { { POST, pbx, "204" }, { GET, other, "403" } } },
        { "separate: chunked POST, then the PBX", true,
          { { CHUNKED, pbx, "204" }, { GET, pbx, "200" }, { GET, other, "403" } } },
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> writes;
        std::vector<int> marks;
        for (const Step& st : c.steps) {
            int mark = ++serial;
            marks.push_back(mark);
            std::string q = "?n=" + std::to_string(mark);
            std::string r;
            if (st.kind == GET) r = "GET /appproxy/ext/" + st.origin + "/app/123/index.htm" + q + " HTTP/1.1\r\n" + host + "\r\n";
            else if (st.kind == POST)
                r = "POST /appproxy/ext/" + st.origin + "/nothing" + q + " HTTP/1.1\r\n" + host +
                    "Content-Length: 5\r\n\r\nhello";
            else
                r = "POST /appproxy/ext/" + st.origin + "/nothing" + q + " HTTP/1.1\r\n" + host +
                    "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
            if (c.separate || writes.empty()) writes.push_back(r);
            else writes.back() += r;
        }
        std::vector<std::string> answers = ReadAnswers(server.httpPort, writes, c.steps.size());
        EXPECT_EQ(c.steps.size(), answers.size()) << server.Log();
        for (size_t i = 0; i < c.steps.size() && i < answers.size(); i++)
            EXPECT_EQ(0u, answers[i].find(std::string("HTTP/1.1 ") + c.steps[i].status)) << i << ": " << answers[i];
        // The origin logs a request after answering it.
        std::string log;
        for (int waited = 0; waited < 10000; waited += 20) {
            log = AccessLog();
            bool all = true;
            for (size_t i = 0; i < c.steps.size(); i++)
                if (c.steps[i].origin == pbx && log.find("?n=" + std::to_string(marks[i]) + " ") == std::string::npos)
                    all = false;
            if (all) break;
            usleep(20000);
        }
        for (size_t i = 0; i < c.steps.size(); i++) {
            std::string q = "?n=" + std::to_string(marks[i]) + " ";
            const char* path = c.steps[i].kind == GET ? "/app/123/index.htm" : "/nothing";
            const char* method = c.steps[i].kind == GET ? "GET " : "POST ";
            if (c.steps[i].origin == pbx)
                EXPECT_NE(std::string::npos, log.find(method + std::string(path) + q + "HTTP/1.1|127.0.0.1|"))
                    << i << "\n" << log;
            else
                EXPECT_EQ(std::string::npos, log.find(q)) << i << "\n" << log;
        }
        EXPECT_EQ(std::string::npos, log.find("/appproxy/")) << log;
    }
}

// A request whose end the proxy and the origin could read differently is
// refused whole: nothing of it, and nothing hidden behind it, reaches the
// origin. Behind each such header a request to another host waits for an
// origin that would end the body earlier than the proxy. Each comes first
// on its connection (read by the web server) and behind a request to the
// PBX (read by the proxy's own framing).
TEST_F(AppProxyForward, RequestsWithAnEndInDoubtAreRefused)
{
    const std::string pbx = Origin();
    const std::string other = "localhost:" + std::to_string(originPort);
    const std::string host = "Host: localhost:" + std::to_string(server.httpPort) + "\r\n";
    const struct {
        const char* name;
        const char* framing;
        const char* body = "0\r\n\r\n";
        const char* version = "HTTP/1.1";
    } cases[] = {
        // RFC 9112 6.1: no coding in HTTP/1.0; chunked last by every
        // reading of the list; no framing field among the trailers.
        { "a coding in an HTTP/1.0 request", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "HTTP/1.0" },
        { "chunked, then an empty element", "Transfer-Encoding: chunked,\r\n" },
        { "an empty element, then chunked", "Transfer-Encoding: ,chunked\r\n" },
        { "a length among the trailers", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\nContent-Length: 5\r\n\r\n" },
        { "a coding among the trailers", "Transfer-Encoding: chunked\r\n",
          "5\r\nhello\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n" },
        // Fields some servers read as framing and others do not.
        { "an underscore for the dash of a coding", "Transfer_Encoding: chunked\r\n" },
        { "an underscore for the dash of a length", "Content_Length: 5\r\n", "hello" },
        { "a field line without a colon", "Transfer-Encoding chunked\r\n" },
        // Chunk lines RFC 9112 does not allow.
        { "a quoted line end in a chunk extension", "Transfer-Encoding: chunked\r\n",
          "5;x=\"\r\nhello\r\n0\r\n\r\n" },
        { "a trailer line without a colon", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\nX\r\n\r\n" },
        { "a blank behind a chunk size", "Transfer-Encoding: chunked\r\n", "5 \r\nhello\r\n0\r\n\r\n" },
        { "bare line feeds in chunk lines", "Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n" },
        { "another coding after chunked", "Transfer-Encoding: chunked, gzip\r\n" },
        { "another coding on a later line", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n" },
        { "a coding that is not chunked", "Transfer-Encoding: gzip\r\n" },
        { "a word that holds chunked", "Transfer-Encoding: xchunked\r\n" },
        { "chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n" },
        { "a length beside chunks", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n" },
        { "two lengths", "Content-Length: 5\r\nContent-Length: 80\r\n" },
    };
    int serial = 1000;
    for (bool behind : { false, true })
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (behind ? ", behind a request to the PBX" : ", first"));
        std::string post = "?n=" + std::to_string(++serial) + " ";
        std::string hidden = "?n=" + std::to_string(++serial) + " ";
        std::string request = "POST /appproxy/ext/" + pbx + "/nothing" + post.substr(0, post.size() - 1) +
                              " " + c.version + "\r\n" + host + c.framing + "\r\n" + c.body + "GET /appproxy/ext/" + other +
                              "/app/123/index.htm" + hidden.substr(0, hidden.size() - 1) + " HTTP/1.1\r\n" + host +
                              "\r\n";
        std::string first = "?n=" + std::to_string(++serial);
        if (behind)
            request = "GET /appproxy/ext/" + pbx + "/app/123/index.htm" + first + " HTTP/1.1\r\n" + host + "\r\n" + request;
        std::vector<std::string> answers = ReadAnswers(server.httpPort, { request }, behind ? 3 : 2);
        if (behind) {
            ASSERT_FALSE(answers.empty()) << "no answer\n" << server.Log();
            EXPECT_EQ(0u, answers[0].find("HTTP/1.1 200")) << answers[0];
            answers.erase(answers.begin());
        }
        ASSERT_FALSE(answers.empty()) << "no answer\n" << server.Log();
        // 501 where the web server itself knows no such coding.
        // An HTTP/1.0 request is answered in its own version.
        EXPECT_TRUE(answers[0].compare(8, 4, " 400") == 0 || answers[0].compare(8, 4, " 501") == 0) << answers[0];
        EXPECT_EQ(1u, answers.size()) << "the connection went on after the refusal";
        // A later request of the origin's own shows that the log is up to date.
        std::string mark = "?n=" + std::to_string(++serial);
        std::vector<std::string> after = ReadAnswers(
            server.httpPort, { "GET /appproxy/ext/" + pbx + "/app/123/index.htm" + mark + " HTTP/1.1\r\n" + host + "\r\n" },
            1);
        ASSERT_EQ(1u, after.size());
        std::string log;
        for (int waited = 0; waited < 10000 && log.find(mark + " ") == std::string::npos; waited += 20) {
            usleep(20000);
            log = AccessLog();
        }
        EXPECT_NE(std::string::npos, log.find(mark + " ")) << log;
        EXPECT_EQ(std::string::npos, log.find(post)) << log;
        EXPECT_EQ(std::string::npos, log.find(hidden)) << log;
        EXPECT_EQ(std::string::npos, log.find("/appproxy/")) << log;
    }
}

// A next request that comes while the proxy waits for a slow answer (and
// watches the browser's side meanwhile) waits for its turn and is checked
// as the first was; the slow answer is not cut short for it.
TEST_F(AppProxyForward, NextRequestDuringASlowAnswerWaitsItsTurn)
{
    uint16_t port = FreePort();
    std::string script =
        "import sys, time\n"
        "from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler\n"
        "class H(BaseHTTPRequestHandler):\n"
        "    protocol_version = 'HTTP/1.1'\n"
        "    def log_message(self, *a): pass\n"
        "    def do_GET(self):\n"
        "        with open(sys.argv[2], 'a') as f: f.write('%s %s|%s\\n' % (self.command, self.path, self.headers['Host']))\n"
        "        if self.path == '/slow': time.sleep(1.5)\n"
        "        body = self.path.encode()\n"
        "        self.send_response(200)\n"
        "        self.send_header('Content-Length', str(len(body)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(body)\n"
        "ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";
    WriteText(dir + "/slow.py", script);
    pid_t pid = Spawn({ Python(), dir + "/slow.py", std::to_string(port), dir + "/slow.log" });
    ASSERT_TRUE(WaitForPort(port));
    const std::string origin = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { origin }));
    const std::string host = "Host: localhost:" + std::to_string(server.httpPort) + "\r\n";
    const std::string other = "localhost:" + std::to_string(port);
    // The second write comes well after the proxy began to watch.
    std::vector<std::string> answers = ReadAnswers(
        server.httpPort,
        { "GET /appproxy/ext/" + origin + "/slow HTTP/1.1\r\n" + host + "\r\n",
          "GET /appproxy/ext/" + other + "/x HTTP/1.1\r\n" + host + "\r\n" + "GET /appproxy/ext/" + origin +
              "/fast HTTP/1.1\r\n" + host + "\r\n" },
        3, 900000);
    ASSERT_EQ(3u, answers.size()) << server.Log();
    EXPECT_EQ(0u, answers[0].find("HTTP/1.1 200")) << answers[0];
    EXPECT_NE(std::string::npos, answers[0].find("\r\n\r\n/slow")) << answers[0];
    EXPECT_EQ(0u, answers[1].find("HTTP/1.1 403")) << answers[1];
    EXPECT_EQ(0u, answers[2].find("HTTP/1.1 200")) << answers[2];
    EXPECT_NE(std::string::npos, answers[2].find("\r\n\r\n/fast")) << answers[2];
    EXPECT_EQ("GET /slow|" + origin + "\nGET /fast|" + origin + "\n", ReadAll(dir + "/slow.log"));
    Stop(pid, SIGKILL);
}

TEST_F(AppProxyForward, TwoRequestsShareOneOriginConnection)
{
    int st = -1;
    Curl("-o /dev/null '" + Proxied("/app/123/index.htm") + "'", &st);
    ASSERT_EQ(0, st);
    Curl("-o /dev/null '" + Proxied("/app/123/big.js") + "'", &st);
    ASSERT_EQ(0, st);
    std::string log = AccessLogWith("/app/123/big.js");
    size_t a = log.find("/app/123/index.htm");
    size_t b = log.find("/app/123/big.js");
    ASSERT_NE(std::string::npos, a);
    ASSERT_NE(std::string::npos, b);
    std::string ca = log.substr(log.rfind('|', log.find('\n', a)) + 1, log.find('\n', a) - log.rfind('|', log.find('\n', a)) - 1);
    std::string cb = log.substr(log.rfind('|', log.find('\n', b)) + 1, log.find('\n', b) - log.rfind('|', log.find('\n', b)) - 1);
    EXPECT_EQ(ca, cb) << log;
}

TEST_F(AppProxyForward, RedirectToTheOriginLeadsBackIntoTheProxy)
{
    std::string head = Curl("-i '" + Proxied("/moved") + "'");
    EXPECT_NE(std::string::npos, head.find("302")) << head;
    std::string want = "http://localhost:" + std::to_string(server.httpPort) + "/appproxy/ext/" + Origin() +
                       "/app/123/index.htm";
    EXPECT_NE(std::string::npos, head.find(want)) << head;
}

// A redirect of the PBX to a host the person never configured leaves the
// proxy, in every form a Location takes: the browser goes to that host in
// its own origin and the proxy goes on refusing it, in every spelling of
// its address. Only redirects to the PBX itself (in any spelling) lead
// back into the proxy. Else an open redirect of the PBX
// ("/login?next=...") would run any site's page on the origin of the local
// services.
TEST_F(AppProxyForward, RedirectsOfThePbxToOtherHostsLeaveTheProxy)
{
    uint16_t ports[3];
    for (uint16_t& p : ports) p = FreePort();
    std::string script =
        "import sys, threading, urllib.parse\n"
        "from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler\n"
        "class H(BaseHTTPRequestHandler):\n"
        "    protocol_version = 'HTTP/1.1'\n"
        "    def log_message(self, *a): pass\n"
        "    def do_GET(self):\n"
        "        u = urllib.parse.urlsplit(self.path)\n"
        "        q = urllib.parse.parse_qs(u.query)\n"
        "        body = b''\n"
        "        if u.path == '/login':\n"
        "            self.send_response(int(q.get('status', ['302'])[0]))\n"
        "            self.send_header('Location', q['next'][0])\n"
        "        elif u.path == '/page':\n"
        "            self.send_response(200)\n"
        "            self.send_header('Content-Type', 'text/html')\n"
        "            body = (\"<body><script>document.body.textContent = 'landing %d at ' + location.href\"\n"
        "                    \"</script></body>\" % self.server.server_port).encode()\n"
        "        else:\n"
        "            self.send_response(200)\n"
        "            body = ('landing %d' % self.server.server_port).encode()\n"
        "        self.send_header('Content-Length', str(len(body)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(body)\n"
        "servers = [ThreadingHTTPServer(('127.0.0.1', int(p)), H) for p in sys.argv[1:]]\n"
        "for s in servers[1:]: threading.Thread(target=s.serve_forever, daemon=True).start()\n"
        "servers[0].serve_forever()\n";
    WriteText(dir + "/redirects.py", script);
    std::vector<std::string> argv = { Python(), dir + "/redirects.py" };
    for (uint16_t p : ports) argv.push_back(std::to_string(p));
    pid_t pid = Spawn(argv);
    for (uint16_t p : ports) ASSERT_TRUE(WaitForPort(p));
    auto port = [&](int i) { return std::to_string(ports[i]); };
    const std::string pbx = "127.0.0.1:" + port(0);
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { pbx }));
    auto encode = [](const std::string& v) {
        std::string out;
        for (unsigned char ch : v) {
            char b[4];
            snprintf(b, sizeof(b), "%%%02X", ch);
            out += isalnum(ch) ? std::string(1, (char)ch) : std::string(b);
        }
        return out;
    };
    auto viaPbx = [&](const std::string& next, const char* status = "302") {
        return server.Http("/appproxy/ext/" + pbx + "/login?status=" + status + "&next=" + encode(next));
    };
    // "body code url" of curl following every redirect
    auto follow = [&](const std::string& address) {
        return Curl("-g -L --max-redirs 3 -w ' %{http_code} %{url_effective}' '" + address + "'");
    };
    // One foreign host in the spellings a browser takes for its address.
    auto spellings = [&](int i) {
        return std::vector<std::string>{ "127.0.0.1:" + port(i), "2130706433:" + port(i), "127.1:" + port(i),
                                         "0x7f.0.0.1:" + port(i), "0177.0.0.01:" + port(i),
                                         "[::ffff:127.0.0.1]:" + port(i), "[::ffff:7f00:1]:" + port(i),
                                         "127.0.0.1.:" + port(i) };
    };
    auto refusedEverywhere = [&](int i) {
        for (const std::string& name : spellings(i)) {
            std::string status =
                Curl("-g -o /dev/null -w '%{http_code}' '" + server.Http("/appproxy/ext/" + name + "/landing") + "'");
            if (status != "403") return name + " " + status;
        }
        return std::string("403");
    };
    ASSERT_EQ("403", refusedEverywhere(1));
    const std::string foreign = "http://127.0.0.1:" + port(1) + "/landing";
    struct Case {
        std::string next;
        const char* status;
        std::string lands;   // where the browser ends, not through the proxy
    } cases[] = {
        { "http://127.0.0.1:" + port(1) + "/landing", "302", foreign },
        { "http://2130706433:" + port(1) + "/landing", "301", "http://2130706433:" + port(1) + "/landing" },
        { "//127.1:" + port(1) + "/landing", "303", "http://127.1:" + port(1) + "/landing" },
        { "//0x7f.0.0.1:" + port(1) + "/landing", "307", "http://0x7f.0.0.1:" + port(1) + "/landing" },
        { "/\\127.0.0.1:" + port(1) + "/landing", "308", foreign },
        { "http:\\\\127.0.0.1:" + port(1) + "/landing", "302", foreign },
        { "//[::ffff:127.0.0.1]:" + port(1) + "/landing", "302", "http://[::ffff:127.0.0.1]:" + port(1) + "/landing" },
        { "//someone@127.0.0.1:" + port(1) + "/landing", "302", foreign },
        { "//" + pbx + "@127.0.0.1:" + port(1) + "/landing", "302", foreign },
        // the PBX on another port is another server
        { "http://127.0.0.1:" + port(2) + "/landing", "302", "http://127.0.0.1:" + port(2) + "/landing" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.next);
        int target = c.lands.find(port(2)) != std::string::npos ? 2 : 1;
        std::string out = follow(viaPbx(c.next, c.status));
        // curl writes an address the way it was given (only a browser
        // makes one spelling of it): the landing says which server it is.
        EXPECT_EQ(0u, out.find("landing " + port(target) + " 200 http://")) << out << "\n" << server.Log();
        EXPECT_EQ(std::string::npos, out.find("/appproxy/")) << out;
        EXPECT_EQ("403", refusedEverywhere(target));
    }
    // The PBX's redirects to itself, in any spelling, stay inside.
    for (const std::string& self : spellings(0)) {
        SCOPED_TRACE(self);
        std::string out = follow(viaPbx("http://" + self + "/landing"));
        EXPECT_EQ("landing " + port(0) + " 200 " + server.Http("/appproxy/ext/" + self + "/landing"), out)
            << server.Log();
    }
    std::string trace = ReadAll(server.documents + "/trace.txt");
    EXPECT_EQ(std::string::npos, trace.find("admitted origin")) << trace;

    // In a browser (which reads backslashes as slashes and drops tabs), the
    // foreign page runs in its own origin, never on the local one.
    if (!HaveProgram("chromium")) {
        Stop(pid, SIGKILL);
        GTEST_SKIP() << "chromium is not installed";
    }
    const std::string own = "landing " + port(1) + " at http://127.0.0.1:" + port(1) + "/page";
    struct Form {
        std::string next;
        std::string lands;
    } forms[] = {
        { "//127.0.0.1:" + port(1) + "/page", own },
        { "/\\2130706433:" + port(1) + "/page", own },
        { "\\\\127.1:" + port(1) + "/page", own },
        { "/\t/0x7f.0.0.1:" + port(1) + "/page", own },
        { "http:\\\\[::ffff:127.0.0.1]:" + port(1) + "/page", "landing " + port(1) + " at http://[::ffff:7f00:1]:" +
                                                               port(1) + "/page" },
        { "http://127.0.0.1:" + port(1) + "/page", own },
        // the PBX itself, through the proxy
        { "//0x7f.0.0.1:" + port(0) + "/page", "landing " + port(0) + " at " +
                                                   server.Http("/appproxy/ext/0x7f.0.0.1:" + port(0) + "/page") },
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.next);
        std::string page = Shell("timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                                 "--user-data-dir='" + dir + "/chromium' --virtual-time-budget=5000 --dump-dom '" +
                                 viaPbx(f.next) + "' 2>/dev/null");
        EXPECT_NE(std::string::npos, page.find(f.lands)) << page;
    }
    Stop(pid, SIGKILL);
}

TEST_F(AppProxyForward, AnswersWithoutBodyDoNotHang)
{
    int st = -1;
    std::string head = Curl("-I '" + Proxied("/app/123/big.js") + "'", &st);
    EXPECT_EQ(0, st) << head;
    EXPECT_NE(std::string::npos, head.find("200")) << head;
    EXPECT_NE(std::string::npos, head.find("70000")) << head;
    head = Curl("-i '" + Proxied("/nothing") + "'", &st);
    EXPECT_EQ(0, st) << head;
    EXPECT_NE(std::string::npos, head.find("204")) << head;
}

// HEAD reaches the PBX as HEAD, and its answer (framed by a length or by
// chunks it does not send) is passed on without a body: the next answer on
// the browser's connection follows its header at once, and a HEAD pipelined
// before a GET leaves the GET its own answer.
TEST_F(AppProxyForward, HeadReachesThePbxAsHeadAndItsAnswerHasNoBody)
{
    uint16_t port = FreePort();
    std::string script =
        "import sys\n"
        "from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler\n"
        "class H(BaseHTTPRequestHandler):\n"
        "    protocol_version = 'HTTP/1.1'\n"
        "    def log_message(self, *a): pass\n"
        "    def answer(self, body):\n"
        "        with open(sys.argv[2], 'a') as f: f.write('%s %s\\n' % (self.command, self.path))\n"
        "        self.send_response(200)\n"
        "        if self.path == '/chunked': self.send_header('Transfer-Encoding', 'chunked')\n"
        "        else: self.send_header('Content-Length', str(len(body)))\n"
        "        self.end_headers()\n"
        "        if self.command == 'HEAD': return\n"
        "        if self.path == '/chunked': self.wfile.write(b'%x\\r\\n%s\\r\\n0\\r\\n\\r\\n' % (len(body), body))\n"
        "        else: self.wfile.write(body)\n"
        "    def do_GET(self): self.answer(b'body of ' + self.path.encode())\n"
        "    def do_HEAD(self): self.answer(b'body of ' + self.path.encode())\n"
        "ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";
    WriteText(dir + "/head.py", script);
    pid_t pid = Spawn({ Python(), dir + "/head.py", std::to_string(port), dir + "/head.log" });
    ASSERT_TRUE(WaitForPort(port));
    const std::string origin = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { origin }));
    const std::string host = "Host: localhost:" + std::to_string(server.httpPort) + "\r\n";
    auto request = [&](const char* method, const char* path) {
        return std::string(method) + " /appproxy/ext/" + origin + path + " HTTP/1.1\r\n" + host + "\r\n";
    };
    RawClient client(server.httpPort);
    ASSERT_TRUE(client.Ok());
    client.Send(request("HEAD", "/chunked") + request("HEAD", "/fixed") + request("GET", "/fixed") +
                request("HEAD", "/chunked") + request("GET", "/chunked"));
    const std::string all = client.Read(20000, "body of /chunked\r\n0\r\n\r\n");
    std::vector<std::string> heads;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        heads.push_back(all.substr(at, end + 4 - at));
        at = end + 4;
        // The bodies of the two GETs, as the PBX framed them.
        if (heads.size() == 3) at += strlen("body of /fixed");
        if (heads.size() == 5) at = all.size();
    }
    ASSERT_EQ(5u, heads.size()) << all;
    for (const std::string& h : heads) EXPECT_EQ(0u, h.find("HTTP/1.1 200")) << all;
    EXPECT_NE(std::string::npos, heads[0].find("chunked")) << all;
    EXPECT_NE(std::string::npos, heads[1].find("ength: 14\r\n")) << all;
    EXPECT_NE(std::string::npos, all.find("\r\n\r\nbody of /fixed" + heads[3])) << all;
    EXPECT_NE(std::string::npos, all.find("body of /chunked\r\n0\r\n\r\n")) << all;
    EXPECT_EQ("HEAD /chunked\nHEAD /fixed\nGET /fixed\nHEAD /chunked\nGET /chunked\n", ReadAll(dir + "/head.log"));
    Stop(pid, SIGKILL);
}

// A PBX that frames some answers wrongly, behind a browser that sends its
// next request before the answer is in. Only the answer as HTTP/1.1 frames
// it reaches the browser (HEAD, 204 and 304 have no body, a length or the
// last chunk ends the body); the bytes after it, here an answer of their
// own, are never read as the next request's answer, and the connection to
// the PBX they came on is not used again. A well-framed answer keeps it.
TEST_F(AppProxyForward, OnlyTheFramedAnswerReachesAPipeliningBrowser)
{
    const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string chunkedOk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
    const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
    struct Row {
        const char* what;
        const char* method;
        std::string framed, extra;   // what the PBX sends: the answer, then more
        bool kept;                   // its connection carries the next request
    } rows[] = {
        { "a well-framed answer", "GET", ok, "", true },
        { "HEAD, a body by its length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 45\r\n\r\n", smuggled, false },
        { "HEAD, a chunked body", "HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
          "2d\r\n" + smuggled + "\r\n0\r\n\r\n", false },
        { "204 with a body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", smuggled, false },
        { "304 with a body", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 45\r\n\r\n", smuggled, false },
        { "more than the length", "GET", ok, smuggled, false },
        { "more after the last chunk", "GET", chunkedOk, smuggled, false },
        { "a 1xx, then the answer and more", "GET", early + ok, smuggled, false },
        { "a 1xx, then the answer", "GET", early + chunkedOk, "", true },
        { "100 and 103, then the answer", "GET", "HTTP/1.1 100 Continue\r\n\r\n" + early + ok, "", true },
        { "chunks with an extension and trailers", "GET",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n2;a=b\r\nok\r\n0\r\nX-T: 1\r\n\r\n",
          "", true },
        { "chunks with trailers, then more", "GET",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n\r\n", smuggled, false },
        { "HEAD, a 1xx, then a body by its length", "HEAD",
          early + "HTTP/1.1 200 OK\r\nContent-Length: 45\r\n\r\n", smuggled, false },
        // An HTTP/1.0 origin closes after its answer unless it says
        // otherwise.
        { "an HTTP/1.0 answer", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "", false },
        { "an HTTP/1.0 answer that keeps its connection", "GET",
          "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", "", true },
    };
    // Each request line names its row; every connection of the PBX reads
    // request after request and logs "connection path".
    std::map<std::string, std::string> answers = { { "/next", next } };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
        answers["/row" + std::to_string(i)] = rows[i].framed + rows[i].extra;
    uint16_t port = FreePort();
    pid_t pid = StartKeepingOrigin(port, answers);
    ASSERT_TRUE(WaitForPort(port));
    const std::string origin = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { origin }));
    auto request = [&](const char* method, const std::string& path) {
        return std::string(method) + " /appproxy/ext/" + origin + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    };
    auto connectionOf = [&](const std::string& path) { return KeepingOriginConnection(path); };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const std::string path = "/row" + std::to_string(i);
        {
            // A raw client with both requests in one write.
            RawClient raw(server.httpPort);
            ASSERT_TRUE(raw.Ok());
            raw.Send(request(row.method, path) + request("GET", "/next"));
            std::string reply = raw.Read(5000, "next");
            EXPECT_EQ(reply, row.framed + next);
            EXPECT_EQ(reply.find("smuggled"), std::string::npos) << reply;
            EXPECT_EQ(connectionOf(path) == connectionOf("/next"), row.kept) << ReadAll(dir + "/keeping.log");
        }
        // curl, one request after the other on one connection: it reads no
        // excess after the answer, and the next request gets its own.
        std::string url = server.Http("/appproxy/ext/" + origin);
        const std::string body = dir + "/next.txt";
        unlink(body.c_str());
        std::string seen = Curl(std::string(strcmp(row.method, "HEAD") ? "-v -o /dev/null " : "-v -I ") + "'" +
                                url + path + "' --next -v -o '" + body + "' '" + url + "/next'");
        EXPECT_EQ(seen.find("xcess"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("smuggled"), std::string::npos) << seen;
        EXPECT_EQ(ReadAll(body), "next") << seen;
        bool tooMuch = !row.extra.empty();
        EXPECT_EQ(server.Log().find("after the end of the answer (http://appproxy/ext/" + origin + path + ")") !=
                      std::string::npos,
                  tooMuch)
            << server.Log();
    }
    Stop(pid, SIGKILL);
}

// A PBX may answer before the browser's request body is in (a refusal, an
// error). The rest of that body is still owed on the PBX's connection: the
// next request never goes there, where the PBX would read it as the body's
// end, but on a connection of its own.
TEST_F(AppProxyForward, AnAnswerBeforeTheWholeRequestLeavesItsConnectionUnused)
{
    const std::string early = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly";
    uint16_t port = FreePort();
    pid_t pid = StartKeepingOrigin(port, { { "/early", early },
                                           { "/next", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext" } });
    ASSERT_TRUE(WaitForPort(port));
    const std::string origin = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { origin }));
    const std::string head = "POST /appproxy/ext/" + origin + "/early HTTP/1.1\r\nHost: localhost\r\n";
    struct Row {
        const char* what;
        std::string sent;   // the request as far as the browser sends it
    } rows[] = {
        { "a length with most of the body to come", head + "Content-Length: 200\r\n\r\n0123456789" },
        { "chunks without the last", head + "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n" },
        { "the header alone", head + "Content-Length: 10\r\n\r\n" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        {
            RawClient raw(server.httpPort);
            ASSERT_TRUE(raw.Ok());
            raw.Send(row.sent);
            EXPECT_EQ(raw.Read(5000, "early"), early);
        }
        RawClient raw(server.httpPort);
        ASSERT_TRUE(raw.Ok());
        raw.Send("GET /appproxy/ext/" + origin + "/next HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_NE(raw.Read(5000, "next").find("next"), std::string::npos);
        EXPECT_NE(KeepingOriginConnection("/next"), KeepingOriginConnection("/early")) << ReadAll(dir + "/keeping.log");
    }
    Stop(pid, SIGKILL);
}

// Each answer starts with its status line: what an origin sends after an
// interim answer as its body is no answer of its own, and the browser gets
// none of it.
TEST_F(AppProxyForward, AnAnswerThatStartsWithNoStatusLineIsNotPassedOn)
{
    uint16_t port = FreePort();
    WriteText(dir + "/interim.py",
              "import socket\n" +
                  HeadReadingOrigin(port, "    c.sendall(b'HTTP/1.1 100 Continue\\r\\nContent-Length: 3\\r\\n\\r\\nabc'"
                                          "b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok')\n"));
    pid_t pid = Spawn({ Python(), dir + "/interim.py" });
    ASSERT_TRUE(WaitForPort(port));
    const std::string origin = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { origin }));
    RawClient raw(server.httpPort);
    ASSERT_TRUE(raw.Ok());
    raw.Send("GET /appproxy/ext/" + origin + "/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string reply = raw.Read(5000);
    EXPECT_EQ(reply.find("abc"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply;
    // The log is written after the answer may be out.
    EXPECT_TRUE(WaitForLog("Appproxy malformed status line")) << server.Log();
    Stop(pid, SIGKILL);
}

// A PBX that speaks HTTP/1.0 closes its connection after each answer. A
// browser that sent its next request at once, or a moment later, gets that
// request answered by the PBX, never a 503 from a request sent on the
// connection the PBX closes. An answer cut short by the PBX's close ends
// the browser's connection: no later answer is read as its rest.
TEST_F(AppProxyForward, APbxThatClosesAfterEachAnswerAnswersEveryPipelinedRequest)
{
    struct Row {
        const char* what;
        const char* answer;   // Python bytes
        std::string reply;    // what the pipelining browser reads
    } rows[] = {
        { "HTTP/1.0", "b'HTTP/1.0 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok'",
          "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok" },
        { "HTTP/1.1 with Connection: close",
          "b'HTTP/1.1 200 OK\\r\\nConnection: close\\r\\nContent-Length: 2\\r\\n\\r\\nok'",
          "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok" },
        { "shorter than its length", "b'HTTP/1.1 200 OK\\r\\nContent-Length: 10\\r\\n\\r\\nabc'", "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        uint16_t port = FreePort();
        WriteText(dir + "/closing.py",
                  "import socket\n" + HeadReadingOrigin(port, std::string("    c.sendall(") + row.answer + ")\n"));
        pid_t pid = Spawn({ Python(), dir + "/closing.py" });
        ASSERT_TRUE(WaitForPort(port));
        const std::string origin = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { origin }));
        const std::string request = "GET /appproxy/ext/" + origin + "/x HTTP/1.1\r\nHost: localhost\r\n\r\n";
        for (int i = 0; i < 3; i++) {
            RawClient raw(server.httpPort);
            ASSERT_TRUE(raw.Ok());
            raw.Send(request + request);
            std::string reply = raw.Read(5000);
            if (row.reply.empty()) {
                // The cut answer, then the end of the connection.
                EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") << reply;
            }
            else
                EXPECT_EQ(reply, row.reply + row.reply) << reply;
        }
        Stop(pid, SIGKILL);
    }
}

// A PBX closes a connection it kept idle when it likes, and may do so just
// as the proxy sends the next request on it. This one reads each request
// that comes on a kept connection and closes without a word; the first
// request of a connection gets its answer. A request that may be repeated,
// whole in hand, goes out once more on a new connection and is answered;
// one that may not (POST), one on a new connection, one whose answer had
// begun, one whose body was not all in hand as it went out, and a second
// try are not sent again. With two kept connections the second try goes on
// a new one too, never on the other kept one: that is as old as the first.
TEST_F(AppProxyForward, ARequestOnAKeptConnectionThePbxClosedGoesOutOnceMoreOnANewOne)
{
    struct Row {
        const char* what;
        std::string method, path, body;
        int kept;                // connections kept before the request
        const char* status;      // what the browser gets
        // At the PBX: "new" or "kept" (the first request of its connection
        // or a later one), method, path, body (line ends as |).
        std::vector<std::string> seen;
        // Body sent once the PBX has the request's head: the request went
        // out before all of its body was in hand.
        std::string later = "";
    } rows[] = {
        { "GET", "GET", "/b", "", 1, "HTTP/1.1 200 OK", { "new GET /a ", "kept GET /b ", "new GET /b " } },
        { "HEAD", "HEAD", "/b", "", 1, "HTTP/1.1 200 OK", { "new GET /a ", "kept HEAD /b ", "new HEAD /b " } },
        { "PUT with its body in hand", "PUT", "/b", "hello", 1, "HTTP/1.1 200 OK",
          { "new GET /a ", "kept PUT /b hello", "new PUT /b hello" } },
        { "PUT with its chunked body in hand", "PUT", "/b", "5\r\nhello\r\n0\r\n\r\n", 1, "HTTP/1.1 200 OK",
          { "new GET /a ", "kept PUT /b 5|hello|0||", "new PUT /b 5|hello|0||" } },
        { "PUT whose body came after the request went out", "PUT", "/b", "hello", 1, "HTTP/1.1 503 ",
          { "new GET /a ", "kept PUT /b helloworld" }, "world" },
        { "POST", "POST", "/b", "hello", 1, "HTTP/1.1 503 ", { "new GET /a ", "kept POST /b hello" } },
        { "closed on a new connection", "GET", "/close", "", 0, "HTTP/1.1 503 ", { "new GET /close " } },
        { "closed again on the new connection", "GET", "/close", "", 1, "HTTP/1.1 503 ",
          { "new GET /a ", "kept GET /close ", "new GET /close " } },
        { "closed after the answer began", "GET", "/partial", "", 1, "HTTP/1.1 503 ",
          { "new GET /a ", "kept GET /partial " } },
        { "GET beside another kept connection", "GET", "/b", "", 2, "HTTP/1.1 200 OK",
          { "new GET /a ", "new GET /a ", "kept GET /b ", "new GET /b " } },
        { "closed again beside another kept connection", "GET", "/close", "", 2, "HTTP/1.1 503 ",
          { "new GET /a ", "new GET /a ", "kept GET /close ", "new GET /close " } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        uint16_t port = FreePort();
        const std::string log = dir + "/kept.log", heads = dir + "/kept.heads";
        unlink(log.c_str());
        unlink(heads.c_str());
        WriteText(dir + "/kept.py",
                  "import socket, sys, re, threading, itertools\n"
                  // The first requests of as many connections as the proxy
                  // is to keep are answered once all of them came: each
                  // came on a connection of its own.
                  "together = threading.Barrier(" + std::to_string(std::max(row.kept, 1)) + ")\n"
                  "def serve(c):\n"
                  "  d = b''\n"
                  "  for k in itertools.count():\n"
                  "    while b'\\r\\n\\r\\n' not in d:\n"
                  "      m = c.recv(65536)\n"
                  "      if not m: c.close(); return\n"
                  "      d += m\n"
                  "    head, d = d.split(b'\\r\\n\\r\\n', 1)\n"
                  "    method, path = head.split(b' ')[0:2]\n"
                  "    with open(sys.argv[2], 'a') as f: f.write('head\\n')\n"
                  "    l = re.search(rb'\\r\\ncontent-length: *([0-9]+)', head, re.I)\n"
                  "    want = int(l.group(1)) if l else 0\n"
                  // A chunked body up to its last chunk, its line ends as |.
                  "    if re.search(rb'\\r\\ntransfer-encoding: *chunked', head, re.I):\n"
                  "      while b'\\r\\n0\\r\\n\\r\\n' not in b'\\r\\n' + d:\n"
                  "        m = c.recv(65536)\n"
                  "        if not m: break\n"
                  "        d += m\n"
                  "      want = (b'\\r\\n' + d).find(b'\\r\\n0\\r\\n\\r\\n') + 5\n"
                  "    while len(d) < want:\n"
                  "      m = c.recv(65536)\n"
                  "      if not m: break\n"
                  "      d += m\n"
                  "    body, d = d[:want], d[want:]\n"
                  "    with open(sys.argv[1], 'a') as f:\n"
                  "      f.write('%s %s %s %s\\n' % ('kept' if k else 'new', method.decode(), path.decode(), "
                  "body.replace(b'\\r\\n', b'|').decode()))\n"
                  "    if path.startswith(b'/partial'): c.sendall(b'HTTP/1.1 200 OK\\r\\n')\n"
                  "    if k > 0 or path.startswith(b'/close'): c.close(); return\n"
                  "    if path == b'/a': together.wait()\n"
                  "    c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\n' + (b'' if method == b'HEAD' "
                  "else b'ok'))\n"
                  "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(8)\n"
                  "while True:\n"
                  "  c, _ = s.accept()\n"
                  "  threading.Thread(target=serve, args=(c,), daemon=True).start()\n");
        pid_t pid = Spawn({ Python(), dir + "/kept.py", log, heads });
        ASSERT_TRUE(WaitForPort(port));
        const std::string origin = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { origin }));
        const std::string head = " HTTP/1.1\r\nHost: localhost\r\n";
        {
            // Asked for at once, answered once all were asked for: each on
            // a connection of its own, which the proxy keeps once its answer
            // is through.
            std::vector<std::unique_ptr<RawClient>> first;
            for (int i = 0; i < row.kept; i++) {
                first.emplace_back(new RawClient(server.httpPort));
                ASSERT_TRUE(first.back()->Ok());
                first.back()->Send("GET /appproxy/ext/" + origin + "/a" + head + "\r\n");
            }
            for (auto& raw : first) {
                std::string answer = raw->Read(20000, "\r\n\r\nok");
                ASSERT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer;
            }
            if (row.kept) usleep(200000);
        }
        RawClient raw(server.httpPort);
        ASSERT_TRUE(raw.Ok());
        bool chunked = row.body.find("\r\n0\r\n") != std::string::npos;
        const size_t length = row.body.size() + row.later.size();
        raw.Send(row.method + " /appproxy/ext/" + origin + row.path + head +
                 (row.body.empty() ? ""
                  : chunked        ? std::string("Transfer-Encoding: chunked\r\n")
                                   : "Content-Length: " + std::to_string(length) + "\r\n") +
                 "\r\n" + row.body);
        if (!row.later.empty()) {
            // The rest once the PBX has the request: its head is the
            // (kept + 1)th it read.
            const std::string want(5 * (size_t)(row.kept + 1), 'x');
            for (int waited = 0; waited < 20000 && ReadAll(heads).size() < want.size(); waited += 20) usleep(20000);
            ASSERT_EQ(ReadAll(heads).size(), want.size());
            raw.Send(row.later);
        }
        std::string answer = raw.Read(20000, "\r\n\r\n");
        EXPECT_EQ(0u, answer.find(row.status)) << answer;
        // Nothing more comes to the PBX after the answer.
        usleep(300000);
        std::vector<std::string> seen;
        std::string text = ReadAll(log);
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            seen.push_back(text.substr(at, nl - at));
        EXPECT_EQ(seen, row.seen);
        Stop(pid, SIGKILL);
    }
}

// apache2 closes a kept connection once it has been idle for its
// KeepAliveTimeout; a request that reaches the proxy just then may go out on
// the connection apache is closing. Requests through the proxy about that
// long after the one before are all answered. apache listens on several
// ports, each an origin of its own with a kept connection of its own, and
// each is asked in turn at gaps around the timeout.
TEST_F(AppProxyForward, APbxThatClosesIdleConnectionsAtItsTimeoutAnswersEveryRequest)
{
    if (access("/usr/sbin/apache2", X_OK) != 0) GTEST_SKIP() << MissingProgram("apache2");
    const std::string root = dir + "/apache", modules = "/usr/lib/apache2/modules";
    Shell("mkdir -p '" + root + "/www' && chmod 755 '" + dir + "' && echo ok > '" + root +
          "/www/a.txt' && chmod -R a+rX '" + root + "'");
    const int origins = 8, tries = 12;
    std::vector<std::string> hosts;
    std::string listen;
    for (int i = 0; i < origins; i++) {
        uint16_t port = FreePort();
        hosts.push_back("127.0.0.1:" + std::to_string(port));
        listen += "Listen " + hosts.back() + "\n";
    }
    WriteText(root + "/httpd.conf",
              "ServerRoot " + root + "\n" + listen + "PidFile " + root + "/httpd.pid\nErrorLog " + root +
                  "/error.log\nMutex file:" + root + " default\n"
                  "LoadModule mpm_event_module " + modules + "/mod_mpm_event.so\n"
                  "LoadModule authz_core_module " + modules + "/mod_authz_core.so\n"
                  "User nobody\nGroup nogroup\nServerName localhost\nDocumentRoot " + root + "/www\n"
                  "KeepAlive On\nKeepAliveTimeout 2\n"
                  "CustomLog " + root + "/access.log \"%r\"\n");
    pid_t pid = Spawn({ "/usr/sbin/apache2", "-X", "-f", root + "/httpd.conf" });
    for (const std::string& h : hosts)
        ASSERT_TRUE(WaitForPort((uint16_t)atoi(h.c_str() + h.find(':') + 1))) << ReadAll(root + "/error.log");
    ASSERT_EQ("admitted " + std::to_string(origins) + "\n", proxyorigins::Admit(server, hosts));
    std::vector<std::vector<std::string>> failed(origins);
    std::vector<std::thread> askers;
    for (int i = 0; i < origins; i++) {
        askers.emplace_back([&, i] {
            for (int j = 0; j < tries; j++) {
                RawClient raw(server.httpPort);
                raw.Send("GET /appproxy/ext/" + hosts[i] + "/a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
                std::string answer = raw.Read(20000, "\r\n\r\nok\n");
                if (answer.find("HTTP/1.1 200 OK\r\n") != 0)
                    failed[i].push_back(hosts[i] + " #" + std::to_string(j) + ": " + answer.substr(0, 40));
                // 1980 to 2009 ms, the origins apart.
                usleep((useconds_t)(1980 + (j * 7 + i * 4) % 30) * 1000);
            }
        });
    }
    for (std::thread& t : askers) t.join();
    std::string all;
    for (const auto& f : failed)
        for (const std::string& line : f) all += line + "\n";
    EXPECT_EQ(all, "") << "of " << origins * tries;
    // A page in chromium asking as often, at the same gaps: chromium keeps
    // its own connection to the proxy, which keeps its own to apache.
    if (!HaveProgram("chromium")) {
        Stop(pid, SIGTERM);
        GTEST_SKIP() << "chromium is not installed";
    }
    WriteText(root + "/www/page.html",
              "<!doctype html><body>waiting<script>(async () => {\n"
              "  const bad = [];\n"
              "  for (let i = 0; i < 40; i++) {\n"
              "    try {\n"
              "      const r = await fetch('a.txt?' + i, { cache: 'no-store' });\n"
              "      const t = (await r.text()).trim();\n"
              "      if (r.status != 200 || t != 'ok') bad.push(i + ':' + r.status);\n"
              "    } catch (e) { bad.push(i + ':' + e); }\n"
              "    await new Promise(w => setTimeout(w, 1980 + (i * 7) % 30));\n"
              "  }\n"
              "  fetch('done.txt?not-answered=[' + bad.join('+') + ']');\n"
              "})();</script></body>\n");
    Shell("chmod a+r '" + root + "/www/page.html'");
    // What the page found reaches apache's log as its last request.
    pid_t browser = Spawn({ "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--user-data-dir=" + dir + "/chromium",
                            server.Http("/appproxy/ext/" + hosts[0] + "/page.html") });
    std::string found;
    for (int waited = 0; waited < 150000 && found.empty(); waited += 200) {
        usleep(200000);
        std::string log = ReadAll(root + "/access.log");
        size_t at = log.find("/done.txt?");
        if (at != std::string::npos) found = log.substr(at, log.find(' ', at) - at);
    }
    Stop(browser, SIGTERM);
    EXPECT_EQ("/done.txt?not-answered=[]", found);
    Stop(pid, SIGTERM);
}

// The program's own way to a PBX is TLS: a kept TLS connection the PBX
// ends as the next request arrives, with its TLS close, without it, or by a
// reset, gets that request sent once more on a new connection, and the
// browser its answer.
TEST_F(AppProxyForward, ARequestOnAKeptTlsConnectionThePbxEndedGoesOutOnceMore)
{
    REQUIRE_PROGRAM("openssl");
    int st = -1;
    Shell(TestCaCommand(dir), &st);
    ASSERT_EQ(0, st);
    // Plain HTTP locally: the PBX is reached over TLS.
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    ServerProcess tlsSide;
    bool started = proxyorigins::Start(&tlsSide, { "--log-flags=80000000" });
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(started) << tlsSide.Log();
    struct Row {
        const char* what;
        const char* end;   // Python: how the PBX ends the TLS connection t
    } rows[] = {
        { "with its TLS close", "t.unwrap(); t.close()" },
        { "without a TLS close", "t.close()" },
        { "by a reset", "t.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); t.close()" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        uint16_t port = FreePort();
        const std::string log = dir + "/tls.log";
        unlink(log.c_str());
        WriteText(dir + "/tls.py",
                  "import socket, ssl, struct, sys, threading, itertools\n"
                  "ids = itertools.count()\n"
                  "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                  "ctx.load_cert_chain('" + dir + "/srv.pem', '" + dir + "/srv.key')\n"
                  "def serve(c):\n"
                  "  try: t = ctx.wrap_socket(c, server_side=True)\n"
                  "  except Exception: return\n"
                  "  d = b''\n"
                  "  for k in itertools.count():\n"
                  "    while b'\\r\\n\\r\\n' not in d:\n"
                  "      m = t.recv(65536)\n"
                  "      if not m: t.close(); return\n"
                  "      d += m\n"
                  "    head, d = d.split(b'\\r\\n\\r\\n', 1)\n"
                  "    if k == 0: n = next(ids)\n"
                  "    with open(sys.argv[1], 'a') as f: f.write('%d %s\\n' % (n, head.split(b' ')[1].decode()))\n"
                  "    if k > 0:\n"
                  "      " + std::string(row.end) + "\n"
                  "      return\n"
                  "    t.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok')\n"
                  "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(8)\n"
                  "while True:\n"
                  "  c, _ = s.accept()\n"
                  "  threading.Thread(target=serve, args=(c,), daemon=True).start()\n");
        pid_t pid = Spawn({ Python(), dir + "/tls.py", log });
        ASSERT_TRUE(WaitForPort(port));
        const std::string origin = "localhost:" + std::to_string(port);
        ASSERT_EQ("admitted 1\n", proxyorigins::Admit(tlsSide, { origin }));
        const std::string head = " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        RawClient first(tlsSide.httpPort);
        ASSERT_TRUE(first.Ok());
        first.Send("GET /appproxy/ext/" + origin + "/a" + head);
        std::string answer = first.Read(20000, "\r\n\r\nok");
        ASSERT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer << tlsSide.Log();
        // The proxy keeps the connection once the answer is through.
        usleep(200000);
        RawClient raw(tlsSide.httpPort);
        ASSERT_TRUE(raw.Ok());
        raw.Send("GET /appproxy/ext/" + origin + "/b" + head);
        answer = raw.Read(20000, "\r\n\r\n");
        EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer;
        usleep(300000);
        EXPECT_EQ("0 /a\n0 /b\n1 /b\n", ReadAll(log));
        Stop(pid, SIGKILL);
    }
    tlsSide.Terminate(5000);
}

TEST_F(AppProxyForward, CloseDelimitedAnswerArrivesWhole)
{
    // An origin that sends neither a length nor chunks: the answer ends when
    // it closes.
    uint16_t port = FreePort();
    std::string script =
        "import socket,sys\n"
        "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1'," + std::to_string(port) + "));s.listen(1);print('ready',flush=True)\n"
        "while True:\n"
        "  c,_=s.accept();d=b''\n"
        "  while b'\\r\\n\\r\\n' not in d:\n"
        "    m=c.recv(4096)\n"
        "    if not m: break\n"
        "    d+=m\n"
        "  if d: c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n'+b'z'*30000+b'end')\n"
        "  c.close()\n";
    WriteText(dir + "/close.py", script);
    pid_t pid = Spawn({ Python(), dir + "/close.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    int st = -1;
    std::string body =
        Curl("'" + server.Http("/appproxy/ext/127.0.0.1:" + std::to_string(port) + "/x.txt") + "'", &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(30003u, body.size());
    EXPECT_TRUE(body == std::string(30000, 'z') + "end") << body.substr(0, 200);
    Stop(pid, SIGKILL);
}

// An origin's answer that the browser and the proxy could frame
// differently is not passed on: the browser gets a 502, not the answer and
// not an empty reply.
TEST_F(AppProxyForward, AnswersFramedAmbiguouslyBecome502)
{
    uint16_t port = FreePort();
    std::string script =
        "import socket\n"
        "answers = {\n"
        // The origin closes after each answer, and says so: no connection
        // is kept for the next row.
        "  b'/ok': b'HTTP/1.1 200 OK\\r\\nConnection: close\\r\\nContent-Length: 5\\r\\n\\r\\nhello',\n"
        "  b'/two-lengths': b'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\nContent-Length: 12\\r\\n\\r\\nhello',\n"
        "  b'/same-length-twice': b'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\nContent-Length: 5\\r\\n\\r\\nhello',\n"
        "  b'/bad-length': b'HTTP/1.1 200 OK\\r\\nContent-Length: 5x\\r\\n\\r\\nhello',\n"
        "  b'/length-and-chunks': b'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\nTransfer-Encoding: chunked'\n"
        "                         b'\\r\\n\\r\\n5\\r\\nhello\\r\\n0\\r\\n\\r\\n',\n"
        "  b'/bare-cr': b'HTTP/1.1 200 OK\\r\\nX-A: 1\\rSet-Cookie: a=b\\r\\nContent-Length: 5\\r\\n\\r\\nhello',\n"
        "  b'/nul': b'HTTP/1.1 200 OK\\r\\nX-A: 1\\0\\r\\nContent-Length: 5\\r\\n\\r\\nhello',\n"
        // A continuation the browser joins to the cookie before it.
        "  b'/folded': b'HTTP/1.1 200 OK\\r\\nSet-Cookie: a=1\\r\\n ; Path=/\\r\\nContent-Length: 5'\n"
        "             b'\\r\\n\\r\\nhello',\n"
        // Codings after which a browser reads the body to the close.
        "  b'/gzip-and-length': b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: gzip\\r\\nContent-Length: 5\\r\\n\\r\\nhello',\n"
        "  b'/chunked-not-last': b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked, gzip\\r\\n\\r\\n'\n"
        "                       b'5\\r\\nhello\\r\\n0\\r\\n\\r\\n',\n"
        "  b'/chunked-twice': b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\nTransfer-Encoding: chunked'\n"
        "                    b'\\r\\n\\r\\n5\\r\\nhello\\r\\n0\\r\\n\\r\\n',\n"
        "  b'/unknown-coding': b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: xchunkedx\\r\\n\\r\\n5\\r\\nhello\\r\\n0\\r\\n\\r\\n',\n"
        // Switches of protocol no request asked for: read as an interim
        // answer, what follows would be the answer to the browser's next
        // request.
        "  b'/switch-to-websocket': b'HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\n'\n"
        "                          b'Connection: Upgrade\\r\\n\\r\\nHTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello',\n"
        "  b'/switch-bare': b'HTTP/1.1 101 Switching Protocols\\r\\n\\r\\n',\n"
        "  b'/version-no-digit': b'HTTP/1.x 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello',\n"
        // A browser takes no transfer coding of an HTTP/1.0 answer: it
        // reads the body to the close, the chunks' framing and whatever
        // answer comes after them on the connection with it.
        "  b'/http10-chunked': b'HTTP/1.0 200 OK\\r\\nConnection: keep-alive\\r\\nTransfer-Encoding: chunked'\n"
        "                     b'\\r\\n\\r\\n5\\r\\nhello\\r\\n0\\r\\n\\r\\n',\n"
        "  b'/http10-chunked-close': b'HTTP/1.0 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n'\n"
        "                           b'5\\r\\nhello\\r\\n0\\r\\n\\r\\n',\n"
        "}\n"
        + HeadReadingOrigin(port, "    c.sendall(answers.get(d.split(b' ')[1], b'HTTP/1.1 404 x\\r\\nConnection: "
                                  "close\\r\\nContent-Length: 0\\r\\n\\r\\n'))\n");
    WriteText(dir + "/framing.py", script);
    pid_t pid = Spawn({ Python(), dir + "/framing.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    struct Case {
        const char* path;
        const char* status;
    } cases[] = {
        { "/ok", "HTTP/1.1 200 OK\r\n" },
        { "/two-lengths", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/same-length-twice", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/bad-length", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/length-and-chunks", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/bare-cr", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/nul", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/folded", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/gzip-and-length", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/chunked-not-last", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/chunked-twice", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/unknown-coding", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/switch-to-websocket", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/switch-bare", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/version-no-digit", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/http10-chunked", "HTTP/1.1 502 Bad Gateway\r\n" },
        { "/http10-chunked-close", "HTTP/1.1 502 Bad Gateway\r\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RawClient raw(server.httpPort);
        ASSERT_TRUE(raw.Ok());
        raw.Send("GET /appproxy/ext/127.0.0.1:" + std::to_string(port) + c.path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        std::string answer = raw.Read(20000, "\r\n\r\n");
        EXPECT_EQ(0u, answer.find(c.status)) << answer;
        EXPECT_EQ(std::string::npos, answer.find("Set-Cookie")) << answer;
    }
    Stop(pid, SIGKILL);
}

// Cookies are the host's, shared by every port and every path of it: a
// cookie an origin's answer sets reaches the browser only for that origin's
// own local address (its Path taken below it, a Domain dropped), never for
// the client's pages or another program on another port.
TEST_F(AppProxyForward, CookiesOfAnOriginStayBelowItsAddress)
{
    uint16_t port = FreePort();
    std::string script =
        "import socket\n"
        "cookies = [b'a=1; Path=/', b'b=2; path=/app/; HttpOnly', b'c=3', b'd=4; Domain=localhost; Path=/',\n"
        "           b'e=5;Domain=.localhost;Max-Age=60;Path=/x', b'f=6; Path=relative; Secure']\n"
        "head = b'HTTP/1.1 200 OK\\r\\nConnection: close\\r\\nContent-Length: 2\\r\\n'\n"
        // Names the browser reads as Set-Cookie too.
        "other = b'Set-Cookie : g=7; Path=/\\r\\nset-cookie\\t: h=8; Domain=localhost; Path=/\\r\\n'\n"
        "answer = head + b''.join(b'Set-Cookie: ' + c + b'\\r\\n' for c in cookies) + other + b'\\r\\nok'\n"
        "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1'," + std::to_string(port) + "));s.listen(8)\n"
        "while True:\n"
        "  c,_=s.accept();d=b''\n"
        "  while b'\\r\\n\\r\\n' not in d:\n"
        "    m=c.recv(4096)\n"
        "    if not m: break\n"
        "    d+=m\n"
        "  if d: c.sendall(answer)\n"
        "  c.close()\n";
    WriteText(dir + "/cookies.py", script);
    pid_t pid = Spawn({ Python(), dir + "/cookies.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    RawClient raw(server.httpPort);
    ASSERT_TRUE(raw.Ok());
    const std::string local = "/appproxy/ext/127.0.0.1:" + std::to_string(port);
    raw.Send("GET " + local + "/app/page.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string answer = raw.Read(20000, "\r\n\r\nok");
    ASSERT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer;
    for (const std::string& line : { "Set-Cookie: a=1; Path=" + local + "/\r\n",
                                     "Set-Cookie: b=2; HttpOnly; Path=" + local + "/app/\r\n",
                                     "Set-Cookie: c=3; Path=" + local + "/\r\n",
                                     "Set-Cookie: d=4; Path=" + local + "/\r\n",
                                     "Set-Cookie: e=5;Max-Age=60; Path=" + local + "/x\r\n",
                                     "Set-Cookie: f=6; Secure; Path=" + local + "/\r\n",
                                     "Set-Cookie: g=7; Path=" + local + "/\r\n",
                                     "set-cookie: h=8; Path=" + local + "/\r\n" })
        EXPECT_NE(answer.find(line), std::string::npos) << line << answer;
    EXPECT_EQ(answer.find("omain"), std::string::npos) << answer;
    Stop(pid, SIGKILL);
}

// The cookies a browser holds for a proxied origin are the ones its answers
// set through the proxy: however many there are, the request reaches the
// origin with all of them, up to the bound of the whole header; a Cookie
// field that long is no error, even when nothing in it is the origin's.
// Another field past the line limit is refused as too large (431), not as
// a malformed request.
TEST_F(AppProxyForward, LargeCookiesReachTheOrigin)
{
    uint16_t port = FreePort();
    WriteText(dir + "/cookie_echo.py",
              CookieEchoOrigin(port, "b'/set ': [b'c%d=%s; Path=/' % (i, b'y' * 3990) for i in range(10)]"));
    pid_t pid = Spawn({ Python(), dir + "/cookie_echo.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    const std::string target = "/appproxy/ext/127.0.0.1:" + std::to_string(port);
    {
        RawClient raw(server.httpPort);
        ASSERT_TRUE(raw.Ok());
        raw.Send("GET " + target + "/set HTTP/1.1\r\nHost: localhost\r\n\r\n");
        std::string answer = raw.Read(20000, "cookie 0 []");
        ASSERT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
    }
    std::string set;
    for (int i = 0; i < 10; i++) set += (i ? "; c" : "c") + std::to_string(i) + "=" + std::string(3990, 'y');
    struct Row {
        const char* what;
        std::string field;
        const char* answer;  // the status line and what the origin saw
    } rows[] = {
        { "7 KB of cookies it never set", "Cookie: a=" + std::string(7000, 'x'), "HTTP/1.1 200 OK|cookie 0 " },
        { "9 KB of cookies it never set", "Cookie: a=" + std::string(9000, 'x'), "HTTP/1.1 200 OK|cookie 0 " },
        { "40 KB of its cookies, many", "cookie: " + set, "HTTP/1.1 200 OK|cookie 39948 " },
        { "its 40 KB and one it never set", "Cookie: " + set + "; a=1", "HTTP/1.1 200 OK|cookie 39948 " },
        { "9 KB of another field", "X-Other: " + std::string(9000, 'z'), "HTTP/1.1 431 Request Header Fields Too Large|" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RawClient raw(server.httpPort);
        ASSERT_TRUE(raw.Ok());
        raw.Send("GET " + target + "/app/page.json HTTP/1.1\r\nHost: localhost\r\n" + row.field + "\r\n\r\n");
        std::string expected = row.answer;
        std::string status = expected.substr(0, expected.find('|')), seen = expected.substr(expected.find('|') + 1);
        std::string answer = raw.Read(20000, seen.empty() ? "\r\n\r\n" : "]");
        EXPECT_EQ(0u, answer.find(status + "\r\n")) << answer.substr(0, 200);
        if (!seen.empty()) {
            EXPECT_NE(answer.find("\r\n\r\n" + seen), std::string::npos) << answer.substr(0, 200);
        }
    }
    Stop(pid, SIGKILL);
}

// Cookies are the host's, not the port's: a server of someone else on
// another port of the local host can set cookies below an origin's local
// address, and the browser sends them to the proxy with the origin's own.
// Through curl's cookie jar, as a browser keeps them: the origin's own
// cookies round-trip, while the planted ones (one of a name of its own,
// one that replaces its session) never reach it.
TEST_F(AppProxyForward, OnlyCookiesTheOriginSetReachIt)
{
    uint16_t port = FreePort(), other = FreePort();
    const std::string local = "/appproxy/ext/127.0.0.1:" + std::to_string(port);
    WriteText(dir + "/origin.py",
              CookieEchoOrigin(port, "b'/login ': [b'PBXSESSION=own-session; Path=/', b'pref = 1 ; Path=/app/']"));
    WriteText(dir + "/other.py",
              CookieEchoOrigin(other, "b' / ': [b'PBXSESSION=fixed-by-another-user; Path=" + local +
                                          "/', b'planted=1; Path=" + local + "/app/']"));
    pid_t pid = Spawn({ Python(), dir + "/origin.py" }), otherPid = Spawn({ Python(), dir + "/other.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_TRUE(WaitForPort(other));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    struct Step {
        const char* what;
        uint16_t at;
        std::string path;
        const char* seen;  // what the origin saw, as its answer says
    } steps[] = {
        { "the origin's login sets its cookies", server.httpPort, local + "/app/login", "cookie 0 []" },
        { "they come back", server.httpPort, local + "/app/page", "cookie 30 [pref=1; PBXSESSION=own-session]" },
        { "another user's page on another port", other, "/", "cookie 0 []" },
        { "only the origin's own come back", server.httpPort, local + "/app/page", "cookie 6 [pref=1]" },
        { "its login again", server.httpPort, local + "/app/login", "cookie 6 [pref=1]" },
        { "its session again", server.httpPort, local + "/app/page", "cookie 30 [pref=1; PBXSESSION=own-session]" },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(Browse(step.at, step.path), step.seen);
    }
    Stop(pid, SIGKILL);
    Stop(otherPid, SIGKILL);
}

// An origin whose answers set a cookie with a new value each time (a
// last-seen stamp) keeps its lasting session however many of those it
// sets: the browser keeps one value of a name under a path, and so the
// proxy counts one.
TEST_F(AppProxyForward, ACookieSetAnewEachAnswerKeepsTheOriginsOthers)
{
    uint16_t port = FreePort();
    const std::string local = "/appproxy/ext/127.0.0.1:" + std::to_string(port);
    // Each "/tick" answer sets "tick=N", N counting up.
    WriteText(dir + "/origin.py",
              CookieEchoOrigin(port, "b'/login ': [b'PBXSESSION=own-session; Path=/'], b'/tick': type('T', (), "
                                     "{'n': [], '__iter__': lambda s: iter([b'tick=%d; Path=/' % (s.n.append(0) or "
                                     "len(s.n))])})()"));
    pid_t pid = Spawn({ Python(), dir + "/origin.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    EXPECT_EQ(Browse(server.httpPort, local + "/app/login"), "cookie 0 []");
    // More than the proxy keeps of one origin's cookies (256).
    const unsigned ticks = 600;
    Browse(server.httpPort, local + "/app/tick[1-" + std::to_string(ticks) + "]");
    std::string seen = Browse(server.httpPort, local + "/app/page");
    EXPECT_NE(seen.find("PBXSESSION=own-session"), std::string::npos) << seen;
    EXPECT_NE(seen.find("tick=" + std::to_string(ticks)), std::string::npos) << seen;
    Stop(pid, SIGKILL);
}

// A PBX that sets a new cookie name with each answer (more than the
// proxy keeps of one origin, 256) while the browser sends back its session
// with every request: the session is in use, and still reaches the PBX.
// A browser holds a bounded number of cookies of a host and sends those;
// here it sends the session alone.
TEST_F(AppProxyForward, ASessionInUseOutlastsManyCookiesSetOnce)
{
    uint16_t port = FreePort();
    const std::string local = "/appproxy/ext/127.0.0.1:" + std::to_string(port);
    // Each "/name" answer sets "nameN=1", N counting up.
    WriteText(dir + "/origin.py",
              CookieEchoOrigin(port, "b'/login ': [b'PBXSESSION=own-session; Path=/'], b'/name': type('T', (), "
                                     "{'n': [], '__iter__': lambda s: iter([b'name%d=1; Path=/' % (s.n.append(0) or "
                                     "len(s.n))])})()"));
    pid_t pid = Spawn({ Python(), dir + "/origin.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    const std::string url = "'http://localhost:" + std::to_string(server.httpPort) + local;
    const std::string resolve = " --resolve localhost:" + std::to_string(server.httpPort) + ":127.0.0.1 ";
    EXPECT_EQ(Curl(resolve + url + "/app/login'"), "cookie 0 []");
    const std::string session = "-b 'PBXSESSION=own-session'" + resolve;
    std::string names = Curl("-D - " + session + url + "/app/name[1-300]'");
    EXPECT_NE(names.find("name300=1"), std::string::npos) << names.substr(0, 300);
    EXPECT_EQ(Curl(session + url + "/app/page'"), "cookie 22 [PBXSESSION=own-session]");
    // The names it set once and the browser never sent back went first.
    EXPECT_EQ(Curl("-b 'name1=1'" + resolve + url + "/app/page'"), "cookie 0 []");
    EXPECT_EQ(Curl("-b 'name300=1'" + resolve + url + "/app/page'"), "cookie 9 [name300=1]");
    Stop(pid, SIGKILL);
}

// A PBX that sets its session, then name after name while the browser sends
// back all it holds with each request: what one request sends is used
// together, and the session is kept at any place in the field, beside as
// many names as the proxy keeps of one origin (256) and more. A browser
// sends its oldest cookie first, which here is the session. A session set
// after the names, which the browser has sent back many times by then, is
// kept as well when the PBX sets another name after it.
TEST_F(AppProxyForward, ASessionSentBesideManyOtherNamesIsKeptWhereverTheBrowserPutsIt)
{
    enum Place { FIRST, MIDDLE, LAST };
    struct Row {
        unsigned names;
        Place place;
        bool late = false;   // the session is set after the names
    } rows[] = {
        { 150, FIRST }, { 255, FIRST }, { 256, FIRST }, { 300, FIRST }, { 400, FIRST },
        { 300, MIDDLE }, { 400, MIDDLE }, { 300, LAST }, { 400, LAST },
        { 256, LAST, true }, { 300, LAST, true }, { 300, FIRST, true },
    };
    const std::string resolve = " --resolve localhost:" + std::to_string(server.httpPort) + ":127.0.0.1 ";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.names) + (row.place == FIRST ? " names, session first"
                                                  : row.place == MIDDLE ? " names, session in the middle"
                                                                        : " names, session last") +
                     (row.late ? ", set after the names" : ""));
        uint16_t port = FreePort();
        // "/login" sets the session, "/names/A-B" the names nameA to nameB;
        // every answer says what came of the Cookie field.
        WriteText(dir + "/origin.py",
                  "import socket,re\n" +
                      HeadReadingOrigin(
                          port, "    m=re.search(rb'\\r\\ncookie: ([^\\r]*)\\r\\n', d, re.I)\n"
                                "    v=m.group(1) if m else b''\n"
                                "    b=b'cookie %d [' % len(v) + v + b']'\n"
                                "    first=d[:d.find(b'\\r\\n')]\n"
                                "    r=re.search(rb'/names/([0-9]+)-([0-9]+) ', first)\n"
                                "    h=b''.join(b'Set-Cookie: name%d=1; Path=/\\r\\n' % i for i in "
                                "range(int(r.group(1)), int(r.group(2)) + 1)) if r else b''\n"
                                "    if b'/login ' in first: h=b'Set-Cookie: PBXSESSION=own-session; Path=/\\r\\n'\n"
                                "    c.sendall(b'HTTP/1.1 200 OK\\r\\nConnection: close\\r\\n' + h + "
                                "b'Content-Length: %d\\r\\n\\r\\n' % len(b) + b)\n"));
        pid_t pid = Spawn({ Python(), dir + "/origin.py" });
        ASSERT_TRUE(WaitForPort(port));
        ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
        const std::string url = "'http://localhost:" + std::to_string(server.httpPort) +
                                "/appproxy/ext/127.0.0.1:" + std::to_string(port);
        bool session = !row.late;
        if (session) {
            EXPECT_EQ(Curl(resolve + url + "/app/login'"), "cookie 0 []");
        }
        // What the browser holds, sent back as it says.
        auto field = [&](unsigned held) {
            std::vector<std::string> pairs;
            for (unsigned i = 1; i <= held; i++) pairs.push_back("name" + std::to_string(i) + "=1");
            size_t at = row.place == FIRST ? 0 : row.place == MIDDLE ? pairs.size() / 2 : pairs.size();
            if (session) pairs.insert(pairs.begin() + (long)at, "PBXSESSION=own-session");
            if (pairs.empty()) return std::string();
            std::string f;
            for (const std::string& p : pairs) f += (f.empty() ? "" : "; ") + p;
            return "-H 'Cookie: " + f + "'";
        };
        // The names come 50 to an answer.
        for (unsigned held = 0; held < row.names; held += 50) {
            unsigned last = std::min(held + 50, row.names);
            std::string seen = Curl(field(held) + resolve + url + "/app/names/" + std::to_string(held + 1) + "-" +
                                    std::to_string(last) + "'");
            if (session) {
                ASSERT_NE(seen.find("PBXSESSION=own-session"), std::string::npos) << held << " held: " << seen;
            }
        }
        unsigned names = row.names;
        if (row.late) {
            // The person logs in, and the next answer sets one more name.
            Curl(field(names) + resolve + url + "/app/login'");
            session = true;
            std::string seen = Curl(field(names) + resolve + url + "/app/names/" + std::to_string(names + 1) + "-" +
                                    std::to_string(names + 1) + "'");
            ASSERT_NE(seen.find("PBXSESSION=own-session"), std::string::npos) << seen;
            names++;
        }
        std::string seen = Curl(field(names) + resolve + url + "/app/page'");
        EXPECT_NE(seen.find("PBXSESSION=own-session"), std::string::npos) << seen;
        // The names set last were passed on too.
        EXPECT_NE(seen.find("name" + std::to_string(names) + "=1"), std::string::npos) << seen;
        Stop(pid, SIGKILL);
    }
}

// The browser sends the PBX's session, then requests whose Cookie field
// holds none of the PBX's cookies (only one another program on the host
// set) get answers that set 300 names: the session, in use at the last
// request that sent any, is kept, and the next request passes it on.
TEST_F(AppProxyForward, ASessionInUseOutlastsNamesSetForRequestsThatSendNoneOfThePbxsCookies)
{
    uint16_t port = FreePort();
    std::string sets = "b'/login ': [b'PBXSESSION=own-session; Path=/']";
    // 50 names an answer: "/names/k " sets name(50k-49) to name(50k).
    for (int k = 1; k <= 6; k++)
        sets += ", b'/names/" + std::to_string(k) + " ': [b'name%d=1; Path=/' % i for i in range(" +
                std::to_string(50 * k - 49) + ", " + std::to_string(50 * k + 1) + ")]";
    WriteText(dir + "/origin.py", CookieEchoOrigin(port, sets));
    pid_t pid = Spawn({ Python(), dir + "/origin.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    const std::string url = "'" + server.Http("/appproxy/ext/127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(Curl(url + "/app/login'"), "cookie 0 []");
    EXPECT_EQ(Curl("-H 'Cookie: PBXSESSION=own-session' " + url + "/app/page'"), "cookie 22 [PBXSESSION=own-session]");
    for (int k = 1; k <= 6; k++)
        EXPECT_EQ(Curl("-H 'Cookie: other=1' " + url + "/app/names/" + std::to_string(k) + "'"), "cookie 0 []");
    std::string field = "PBXSESSION=own-session";
    for (int i = 1; i <= 300; i++) field += "; name" + std::to_string(i) + "=1";
    std::string seen = Curl("-H 'Cookie: " + field + "' " + url + "/app/page'");
    EXPECT_NE(seen.find("[PBXSESSION=own-session; "), std::string::npos) << seen.substr(0, 200);
    Stop(pid, SIGKILL);
}

// The browser keeps a cookie by name and path: one name under two paths is
// two cookies, and a request below both sends both. The proxy keeps them
// apart as well, and the PBX gets both.
TEST_F(AppProxyForward, OneNameOnTwoPathsIsTwoCookies)
{
    uint16_t port = FreePort();
    const std::string local = "/appproxy/ext/127.0.0.1:" + std::to_string(port);
    WriteText(dir + "/origin.py", CookieEchoOrigin(port, "b' /login ': [b'sid=whole-site; Path=/'], "
                                                         "b'/app/login ': [b'sid=app-only; Path=/app/']"));
    pid_t pid = Spawn({ Python(), dir + "/origin.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    EXPECT_EQ(Browse(server.httpPort, local + "/login"), "cookie 0 []");
    EXPECT_EQ(Browse(server.httpPort, local + "/app/login"), "cookie 14 [sid=whole-site]");
    // curl, as a browser, sends the longer path first.
    EXPECT_EQ(Browse(server.httpPort, local + "/app/page"), "cookie 28 [sid=app-only; sid=whole-site]");
    EXPECT_EQ(Browse(server.httpPort, local + "/page"), "cookie 14 [sid=whole-site]");
    Stop(pid, SIGKILL);
}

// A request that came on a connection right behind another (read with the
// one before it) is the person's as much: the cookies its answer sets are
// the origin's, and come back to it.
TEST_F(AppProxyForward, ACookieSetForAPipelinedRequestComesBack)
{
    uint16_t port = FreePort();
    const std::string local = "/appproxy/ext/127.0.0.1:" + std::to_string(port);
    WriteText(dir + "/origin.py", CookieEchoOrigin(port, "b'/login ': [b'PBXSESSION=own-session; Path=/']"));
    pid_t pid = Spawn({ Python(), dir + "/origin.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    const std::string head = " HTTP/1.1\r\nHost: localhost\r\n";
    {
        RawClient raw(server.httpPort);
        ASSERT_TRUE(raw.Ok());
        raw.Send("GET " + local + "/app/page" + head + "\r\nGET " + local + "/app/login" + head + "\r\n");
        std::string answers = raw.Read(20000, "Set-Cookie");
        ASSERT_NE(answers.find("PBXSESSION=own-session"), std::string::npos) << answers;
    }
    RawClient raw(server.httpPort);
    ASSERT_TRUE(raw.Ok());
    raw.Send("GET " + local + "/app/page" + head + "Cookie: PBXSESSION=own-session\r\n\r\n");
    std::string answer = raw.Read(20000, "]");
    EXPECT_NE(answer.find("cookie 22 [PBXSESSION=own-session]"), std::string::npos) << answer;
    Stop(pid, SIGKILL);
}

// Another local user may fetch through the proxy as well: what the origin
// hands it (a session it opened) is no cookie the origin set in the
// person's browser. Planted there from that user's own port, it never
// reaches the origin; the person's own login still sets the origin's.
TEST_F(AppProxyForward, CookiesHandedToAnotherUserDoNotCountAsTheOrigins)
{
    if (getuid() != 0 || system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "another local user needs root and setpriv (util-linux)";
    uint16_t port = FreePort(), other = FreePort();
    const std::string local = "/appproxy/ext/127.0.0.1:" + std::to_string(port);
    WriteText(dir + "/origin.py", CookieEchoOrigin(port, "b'/login ': [b'PBXSESSION=handed-out; Path=/']"));
    WriteText(dir + "/other.py", CookieEchoOrigin(other, "b' / ': [b'PBXSESSION=handed-out; Path=" + local + "/']"));
    pid_t pid = Spawn({ Python(), dir + "/origin.py" }), otherPid = Spawn({ Python(), dir + "/other.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_TRUE(WaitForPort(other));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    std::string handed = Shell("setpriv --reuid=65534 --regid=65534 --clear-groups curl -sS --max-time 20 -D - -o /dev/null "
                               "--resolve localhost:" + std::to_string(server.httpPort) +
                               ":127.0.0.1 'http://localhost:" + std::to_string(server.httpPort) + local +
                               "/app/login' 2>&1");
    ASSERT_NE(handed.find("PBXSESSION=handed-out"), std::string::npos) << handed;
    EXPECT_EQ(Browse(other, "/"), "cookie 0 []");
    EXPECT_EQ(Browse(server.httpPort, local + "/app/page"), "cookie 0 []");
    EXPECT_EQ(Browse(server.httpPort, local + "/app/login"), "cookie 0 []");
    EXPECT_EQ(Browse(server.httpPort, local + "/app/page"), "cookie 21 [PBXSESSION=handed-out]");
    Stop(pid, SIGKILL);
    Stop(otherPid, SIGKILL);
}

// A browser that hangs up while a silent origin has not answered ends the
// origin request with it: no connection and no worker is held for the
// answer nobody waits for.
TEST_F(AppProxyForward, BrowserHangUpEndsTheOriginRequest)
{
    uint16_t port = FreePort();
    std::string script =
        "import socket,sys\n"
        "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1'," + std::to_string(port) + "));s.listen(8)\n"
        "d=b''\n"
        "while not d:\n"   // the test's probe of the port sends nothing
        "  c,_=s.accept();d=b''\n"
        "  while b'\\r\\n\\r\\n' not in d:\n"
        "    m=c.recv(4096)\n"
        "    if not m: break\n"
        "    d+=m\n"
        "print('request',flush=True)\n"
        "while c.recv(4096): pass\n"
        "print('closed',flush=True)\n";
    WriteText(dir + "/silent.py", script);
    int out = open((dir + "/silent.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = Spawn({ Python(), dir + "/silent.py" }, out, -1);
    close(out);
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    {
        RawClient browser(server.httpPort);
        ASSERT_TRUE(browser.Ok());
        browser.Send("GET /appproxy/ext/127.0.0.1:" + std::to_string(port) + "/wait.js HTTP/1.1\r\nHost: localhost\r\n\r\n");
        for (int waited = 0; waited < 30000 && ReadAll(dir + "/silent.out").empty(); waited += 50) usleep(50000);
        ASSERT_EQ("request\n", ReadAll(dir + "/silent.out")) << server.Log();
    }
    // Well before the origin connection's own timeouts.
    for (int waited = 0; waited < 30000 && ReadAll(dir + "/silent.out") == "request\n"; waited += 50) usleep(50000);
    EXPECT_EQ("request\nclosed\n", ReadAll(dir + "/silent.out")) << server.Log();
    Stop(pid, SIGKILL);
}

TEST_F(AppProxyForward, UnknownHostAnswers503OrATransparentImage)
{
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "nohost.invalid" }));
    std::string out = Curl("-i '" + server.Http("/appproxy/ext/nohost.invalid/a/b.js") + "'");
    EXPECT_EQ(0u, out.find("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\n")) << out;
    std::string raw = Curl("-o " + dir + "/raw -w '%{size_header} %{size_download}' '" +
                           server.Http("/appproxy/ext/nohost.invalid/a/b.js") + "'");
    EXPECT_EQ("107 0", raw);
    // HEAD is answered as GET is, without the image: the next answer on the
    // connection follows its header.
    RawClient client(server.httpPort);
    ASSERT_TRUE(client.Ok());
    const std::string host = "Host: localhost:" + std::to_string(server.httpPort) + "\r\n";
    client.Send("HEAD /appproxy/ext/nohost.invalid/a/icon.png HTTP/1.1\r\n" + host +
                "\r\nGET /appproxy/ext/nohost.invalid/a/b.js HTTP/1.1\r\n" + host + "\r\n");
    const std::string both = client.Read(20000, "HTTP/1.1 503 Service Unavailable\r\n");
    EXPECT_EQ(0u, both.find("HTTP/1.1 200 OK\r\n")) << both;
    EXPECT_NE(std::string::npos, both.find("Content-type: image/png\r\n")) << both;
    EXPECT_NE(std::string::npos, both.find("\r\n\r\nHTTP/1.1 503 Service Unavailable\r\n")) << both;
    if (!HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
    Curl("-o " + dir + "/t.png '" + server.Http("/appproxy/ext/nohost.invalid/a/icon.png") + "'");
    int st = -1;
    std::string check = Shell("/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + dir +
                                  "/t.png'); print(im.size, im.mode, im.getextrema()[3])\" 2>&1",
                              &st);
    if (check.find("No module named 'PIL'") != std::string::npos)
        GTEST_SKIP() << "python3-pil missing (scripts/setup test)";
    EXPECT_EQ("(100, 100) RGBA (0, 0)\n", check);
}

TEST_F(AppProxyForward, HostileTargetsSendNothingUpstream)
{
    std::string before = AccessLog();
    const char* targets[] = {
        "/appproxy/ext/../../sentinel",
        "/appproxy/ext/127.0.0.1:PORT/../../../sentinel",
        "/appproxy/ext/127.0.0.1:PORT/app/%2e%2e/%2E%2E/x",
        "/appproxy/ext/a%0d%0aX:1/x",
        "/appproxy/ext/127.0.0.1:99999/x",
        "/appproxy/ext/a%2fb/x",
    };
    for (const char* t : targets) {
        std::string target = t;
        size_t p = target.find("PORT");
        if (p != std::string::npos) target.replace(p, 4, std::to_string(originPort));
        std::string out = Curl("--path-as-is -i '" + server.Http(target) + "'");
        EXPECT_EQ(std::string::npos, out.find("HTTP/1.1 200")) << target << "\n" << out;
    }
    // A header line with a CR inside is refused as well.
    RawClient c(server.httpPort);
    ASSERT_TRUE(c.Ok());
    c.Send("GET /appproxy/ext/" + Origin() + "/app/123/index.htm HTTP/1.1\r\nHost: localhost\r\nX-A: 1\rX-B: 2\r\n\r\n");
    usleep(300000);
    EXPECT_EQ(before, AccessLog());
    EXPECT_EQ("untouched\n", ReadAll(dir + "/sentinel"));
}

// The echo server and its client both speak permessage-deflate, as
// chromium does; through the proxy they agree on no extension, so that no
// frame passes compressed.
TEST_F(AppProxyForward, WebsocketEchoBehindTheProxy)
{
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 missing";
    uint16_t port = FreePort();
    std::string echo =
        "import asyncio, websockets\n"
        "async def echo(ws):\n"
        "    async for m in ws: await ws.send(m)\n"
        "async def main():\n"
        "    async with websockets.serve(echo, '127.0.0.1', " + std::to_string(port) + "):\n"
        "        await asyncio.Future()\n"
        "asyncio.run(main())\n";
    WriteText(dir + "/echo.py", echo);
    pid_t pid = Spawn({ "/usr/bin/python3", dir + "/echo.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    std::string client =
        "import asyncio, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://localhost:" + std::to_string(server.httpPort) +
        "/appproxy/ext/127.0.0.1:" + std::to_string(port) + "/echo') as ws:\n"
        "        print('extensions', [e.name for e in ws.extensions])\n"
        "        for t in ['one', 'two' * 5000]:\n"
        "            await ws.send(t)\n"
        "            assert await ws.recv() == t\n"
        "        print('echoed')\n"
        "asyncio.run(asyncio.wait_for(main(), 20))\n";
    WriteText(dir + "/client.py", client);
    int st = -1;
    std::string out = Shell("/usr/bin/python3 " + dir + "/client.py 2>&1", &st);
    if (out.find("No module named 'websockets'") != std::string::npos) {
        Stop(pid, SIGKILL);
        GTEST_SKIP() << "python3-websockets missing (scripts/setup test)";
    }
    EXPECT_EQ("extensions []\nechoed\n", out);
    // Straight to the server, the two compress.
    std::string direct = Shell("sed -i 's|localhost:" + std::to_string(server.httpPort) + "/appproxy/ext/127.0.0.1:" +
                               std::to_string(port) + "|127.0.0.1:" + std::to_string(port) + "|' " + dir +
                               "/client.py && /usr/bin/python3 " + dir + "/client.py 2>&1");
    EXPECT_EQ("extensions ['permessage-deflate']\nechoed\n", direct);
    Stop(pid, SIGKILL);
}

// An origin that answers the upgrade with an extension nobody offered
// (the browser would fail it, RFC 6455 4.1) gets no websocket through the
// proxy: the browser gets a 502 instead of frames nobody can read.
TEST_F(AppProxyForward, AnUpgradeWithAnExtensionNobodyOfferedIsRefused)
{
    uint16_t port = FreePort();
    WriteText(dir + "/origin.py",
              "import socket\n"
              "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(4)\n"
              "while True:\n"
              "    c, _ = s.accept(); c.recv(65536)\n"
              "    c.sendall(b'HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n'\n"
              "              b'Sec-WebSocket-Accept: x\\r\\nSec-WebSocket-Extensions: permessage-deflate\\r\\n\\r\\n'\n"
              "              b'\\xc1\\x05compr')\n"
              "    c.close()\n");
    pid_t pid = Spawn({ "/usr/bin/python3", dir + "/origin.py" });
    ASSERT_TRUE(WaitForPort(port));
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(port) }));
    RawClient c(server.httpPort);
    ASSERT_TRUE(c.Ok());
    c.Send("GET /appproxy/ext/127.0.0.1:" + std::to_string(port) +
           "/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
    std::string reply = c.Read(5000);
    Stop(pid, SIGKILL);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 502")) << reply;
    EXPECT_EQ(std::string::npos, reply.find("compr")) << reply;
}

}  // namespace
