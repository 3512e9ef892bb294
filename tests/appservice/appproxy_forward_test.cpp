// The app proxy in the program, between curl and an nginx origin: requests
// below /appproxy/ext/<origin> reach the origin with the origin's target and
// Host, answers come back whole however they are framed, and outside text
// that could leave the cache directory or forge a line is refused before
// anything goes upstream.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/nginx_launcher.h"
#include "tests/peer_programs.h"
#include "tests/webserver/server_process.h"

using namespace wstest;

namespace {

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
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
            "  }\n";
        NginxLauncher::Options o;
        ASSERT_TRUE(nginx.Start(dir, http, originPort, o)) << nginx.error;
        ASSERT_TRUE(server.Start({ "--no-plain-http" })) << server.Log();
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
    std::string log = AccessLog();
    EXPECT_NE(std::string::npos, log.find("GET /app/123/index.htm HTTP/1.1|127.0.0.1|")) << log;
    // A body larger than one read of either side arrives whole.
    std::string big = Curl("'" + Proxied("/app/123/big.js") + "'", &st);
    EXPECT_EQ(ReadAll(dir + "/www/app/123/big.js"), big);
}

TEST_F(AppProxyForward, TwoRequestsShareOneOriginConnection)
{
    int st = -1;
    Curl("-o /dev/null '" + Proxied("/app/123/index.htm") + "'", &st);
    ASSERT_EQ(0, st);
    Curl("-o /dev/null '" + Proxied("/app/123/big.js") + "'", &st);
    ASSERT_EQ(0, st);
    std::string log = AccessLog();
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
    int st = -1;
    std::string body =
        Curl("'" + server.Http("/appproxy/ext/127.0.0.1:" + std::to_string(port) + "/x.txt") + "'", &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(30003u, body.size());
    EXPECT_TRUE(body == std::string(30000, 'z') + "end") << body.substr(0, 200);
    Stop(pid, SIGKILL);
}

TEST_F(AppProxyForward, UnknownHostAnswers503OrATransparentImage)
{
    std::string out = Curl("-i '" + server.Http("/appproxy/ext/nohost.invalid/a/b.js") + "'");
    EXPECT_EQ(0u, out.find("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\n")) << out;
    std::string raw = Curl("-o " + dir + "/raw -w '%{size_header} %{size_download}' '" +
                           server.Http("/appproxy/ext/nohost.invalid/a/b.js") + "'");
    EXPECT_EQ("107 0", raw);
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
    std::string client =
        "import asyncio, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://localhost:" + std::to_string(server.httpPort) +
        "/appproxy/ext/127.0.0.1:" + std::to_string(port) + "/echo') as ws:\n"
        "        for t in ['one', 'two' * 5000]:\n"
        "            await ws.send(t)\n"
        "            assert await ws.recv() == t\n"
        "        print('echoed')\n"
        "asyncio.run(asyncio.wait_for(main(), 20))\n";
    WriteText(dir + "/client.py", client);
    int st = -1;
    std::string out = Shell("/usr/bin/python3 " + dir + "/client.py 2>&1", &st);
    Stop(pid, SIGKILL);
    if (out.find("No module named 'websockets'") != std::string::npos)
        GTEST_SKIP() << "python3-websockets missing (scripts/setup test)";
    EXPECT_EQ("echoed\n", out);
}

}  // namespace
