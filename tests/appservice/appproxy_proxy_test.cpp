// The app proxy reaching a TLS origin through an HTTP proxy that wants Basic
// credentials: tinyproxy answers the first CONNECT with 407 (and closes),
// the credentialed CONNECT goes on a new connection, and the origin's
// certificate is checked against its name with the test CA. With the local
// side on plain HTTP the defaults hold: origins on port 443 over TLS, and
// https redirects back into the plain proxy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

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

int CountOf(const std::string& text, const std::string& what, int)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

class AppProxyThroughProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM("nginx");
        REQUIRE_PROGRAM("tinyproxy");
        REQUIRE_PROGRAM("openssl");
        REQUIRE_PROGRAM("curl");
        char d[] = "/tmp/ordalis-appproxy-tp-XXXXXX";
        ASSERT_TRUE(mkdtemp(d));
        dir = d;
        int st = -1;
        Shell(TestCaCommand(dir), &st);
        ASSERT_EQ(0, st);
        Shell("mkdir -p '" + dir + "/www/app'");
        WriteText(dir + "/www/app/data.txt", "secret origin\n");
        Shell("mkdir -p '" + dir + "/www/app/7'");
        WriteText(dir + "/www/app/7/index.htm",
                  "<script>/* velmora.manifest {\"files\": [\"more.txt\"]} */</script>\n");
        WriteText(dir + "/www/app/7/more.txt", "loaded in the background\n");

        originPort = FreePort();
        std::string p = std::to_string(originPort);
        std::string http = "  server {\n    listen 127.0.0.1:" + p + " ssl;\n" +
                           "    ssl_certificate " + dir + "/srv.pem;\n    ssl_certificate_key " + dir + "/srv.key;\n" +
                           "    root " + dir + "/www;\n" +
                           "    location = /to-https { return 302 https://localhost:" + p + "/app/data.txt; }\n" +
                           "    location = /to-http { return 302 http://localhost:" + p + "/app/data.txt; }\n" +
                           "  }\n";
        ASSERT_TRUE(nginx.Start(dir, http, originPort, NginxLauncher::Options())) << nginx.error;

        uint16_t proxyPort = FreePort();
        WriteText(dir + "/tp.conf", "Port " + std::to_string(proxyPort) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                                        dir + "/tp.log\"\nLogLevel Connect\nMaxClients 20\nBasicAuth user s3cret\n" +
                                        "ConnectPort " + p + "\nConnectPort 443\nConnectPort 8080\n");
        tp = Spawn({ "tinyproxy", "-d", "-c", dir + "/tp.conf" });
        ASSERT_TRUE(WaitForPort(proxyPort));

        // The program takes its proxy and trust anchors from its environment.
        for (const char* v : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                               "no_proxy", "NO_PROXY" })
            unsetenv(v);
        setenv("https_proxy", ("http://user:s3cret@127.0.0.1:" + std::to_string(proxyPort)).c_str(), 1);
        setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
        // Plain HTTP locally: origins over TLS.
        bool started = proxyorigins::Start(&server, { "--server=localhost:" + p });
        unsetenv("https_proxy");
        unsetenv("SSL_CERT_FILE");
        ASSERT_TRUE(started) << server.Log();
        for (int waited = 0; waited < 30000 && server.Trace().find("client ready") == std::string::npos; waited += 20)
            usleep(20000);
    }
    void TearDown() override
    {
        server.Terminate(5000);
        if (tp > 0) Stop(tp, SIGTERM);
        nginx.Stop();
        if (!dir.empty()) Shell("rm -rf '" + dir + "'");
    }

    std::string dir;
    uint16_t originPort = 0;
    NginxLauncher nginx;
    pid_t tp = -1;
    ServerProcess server;
};

TEST_F(AppProxyThroughProxy, TlsOriginBehindTinyproxyWithBasicAuth)
{
    int st = -1;
    std::string url = server.Http("/appproxy/ext/localhost:" + std::to_string(originPort) + "/app/data.txt");
    std::string body = Shell("curl -sS --max-time 30 '" + url + "' 2>&1", &st);
    EXPECT_EQ("secret origin\n", body) << server.Log();
    std::string log = ReadAll(dir + "/tp.log");
    // Refused without credentials, then a second CONNECT that got through.
    EXPECT_EQ(2, CountOf(log, "CONNECT localhost:" + std::to_string(originPort), 0)) << log;
    EXPECT_NE(std::string::npos, log.find("Established connection to host \"localhost\"")) << log;
    // The credentials never reach the program's log.
    EXPECT_EQ(std::string::npos, server.Log().find("s3cret"));
    EXPECT_EQ(std::string::npos, server.Trace().find("s3cret"));

    // The start page's files are loaded the same way: through the proxy,
    // over TLS checked against the name.
    std::string page = server.Http("/appproxy/ext/localhost:" + std::to_string(originPort) + "/app/7/index.htm");
    Shell("curl -sS --max-time 30 -o /dev/null '" + page + "' 2>&1", &st);
    std::string more = server.documents + "/appproxy/appproxy/ext/localhost!" + std::to_string(originPort) +
                       "/app/7/more.txt";
    for (int waited = 0; waited < 30000 && ReadAll(more).empty(); waited += 50) usleep(50000);
    EXPECT_EQ("loaded in the background\n", ReadAll(more)) << server.Log();

    // The certificate names localhost only: reached as 127.0.0.1 the origin
    // fails the check, and the web view gets the 503 instead of its bytes.
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { "127.0.0.1:" + std::to_string(originPort) }));
    std::string wrong = server.Http("/appproxy/ext/127.0.0.1:" + std::to_string(originPort) + "/app/data.txt");
    std::string refused = Shell("curl -sS -i --max-time 30 '" + wrong + "' 2>&1", &st);
    EXPECT_EQ(0u, refused.find("HTTP/1.1 503")) << refused;
    EXPECT_EQ(std::string::npos, refused.find("secret origin"));
}

// With the local side on plain HTTP the origins are reached over TLS: a
// PBX named with port 80, or with none, is reached on 443, and an https
// address in the origin's redirect leads back into the plain local proxy.
TEST_F(AppProxyThroughProxy, PlainLocalSideReachesOriginsOverTls)
{
    ASSERT_EQ("admitted 2\n", proxyorigins::Admit(server, { "localhost", "localhost:8080" }));
    struct Port {
        const char* origin;
        const char* connect;
    } ports[] = {
        { "localhost:80", "CONNECT localhost:443 " },
        { "localhost", "CONNECT localhost:443 " },
        { "localhost:443", "CONNECT localhost:443 " },
        { "localhost:8080", "CONNECT localhost:8080 " },
    };
    for (const Port& c : ports) {
        SCOPED_TRACE(c.origin);
        size_t seen = ReadAll(dir + "/tp.log").size();
        Shell("curl -sS -o /dev/null --max-time 30 '" + server.Http(std::string("/appproxy/ext/") + c.origin + "/x") +
              "' 2>&1");
        std::string added = ReadAll(dir + "/tp.log").substr(seen);
        EXPECT_NE(std::string::npos, added.find(c.connect)) << added;
        EXPECT_EQ(std::string::npos, added.find("CONNECT localhost:80 ")) << added;
    }
    const std::string origin = "localhost:" + std::to_string(originPort);
    const std::string local = "http://localhost:" + std::to_string(server.httpPort) + "/appproxy/ext/" + origin;
    struct Redirect {
        const char* path;
        std::string location;
    } redirects[] = {
        { "/to-https", "location: " + local + "/app/data.txt\r\n" },
        { "/to-http", "location: " + local + "/app/data.txt\r\n" },
    };
    for (const Redirect& r : redirects) {
        SCOPED_TRACE(r.path);
        std::string head = Shell("curl -sS -i --max-time 30 '" + server.Http("/appproxy/ext/" + origin + r.path) + "' 2>&1");
        EXPECT_NE(std::string::npos, head.find(" 302 ")) << head;
        std::string lower = head;
        for (char& ch : lower) ch = (char)tolower((unsigned char)ch);
        std::string want = r.location;
        for (char& ch : want) ch = (char)tolower((unsigned char)ch);
        EXPECT_NE(std::string::npos, lower.find(want)) << head;
    }
}

}  // namespace
