// The app proxy reaching a TLS origin through an HTTP proxy that wants Basic
// credentials: tinyproxy answers the first CONNECT with 407 (and closes),
// the credentialed CONNECT goes on a new connection, and the origin's
// certificate is checked against its name with the test CA.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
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

int CountOf(const std::string& text, const std::string& what, int)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

TEST(AppProxyThroughProxy, TlsOriginBehindTinyproxyWithBasicAuth)
{
    REQUIRE_PROGRAM("nginx");
    REQUIRE_PROGRAM("tinyproxy");
    REQUIRE_PROGRAM("openssl");
    REQUIRE_PROGRAM("curl");
    char d[] = "/tmp/ordalis-appproxy-tp-XXXXXX";
    ASSERT_TRUE(mkdtemp(d));
    std::string dir = d;
    int st = -1;
    Shell("cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
          "-subj /CN=ordalis-test-ca 2>/dev/null && "
          "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null && "
          "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
          "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
          "-extfile ext.cnf 2>/dev/null",
          &st);
    ASSERT_EQ(0, st);
    Shell("mkdir -p '" + dir + "/www/app'");
    WriteText(dir + "/www/app/data.txt", "secret origin\n");
    Shell("mkdir -p '" + dir + "/www/app/7'");
    WriteText(dir + "/www/app/7/index.htm", "<script>/* velmora.manifest {\"files\": [\"more.txt\"]} */</script>\n");
    WriteText(dir + "/www/app/7/more.txt", "loaded in the background\n");

    uint16_t originPort = FreePort();
    NginxLauncher nginx;
    std::string http = "  server {\n    listen 127.0.0.1:" + std::to_string(originPort) + " ssl;\n" +
                       "    ssl_certificate " + dir + "/srv.pem;\n    ssl_certificate_key " + dir + "/srv.key;\n" +
                       "    root " + dir + "/www;\n  }\n";
    ASSERT_TRUE(nginx.Start(dir, http, originPort, NginxLauncher::Options())) << nginx.error;

    uint16_t proxyPort = FreePort();
    WriteText(dir + "/tp.conf", "Port " + std::to_string(proxyPort) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                                    dir + "/tp.log\"\nLogLevel Connect\nMaxClients 20\nBasicAuth user s3cret\n" +
                                    "ConnectPort " + std::to_string(originPort) + "\n");
    pid_t tp = Spawn({ "tinyproxy", "-d", "-c", dir + "/tp.conf" });
    ASSERT_TRUE(WaitForPort(proxyPort));

    // The program takes its proxy and trust anchors from its environment.
    for (const char* v : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY" })
        unsetenv(v);
    setenv("https_proxy", ("http://user:s3cret@127.0.0.1:" + std::to_string(proxyPort)).c_str(), 1);
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    ServerProcess server;
    bool started = server.Start();   // plain HTTP locally: origins over TLS
    unsetenv("https_proxy");
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(started) << server.Log();
    for (int waited = 0; waited < 30000 && server.Log().find("client ready") == std::string::npos; waited += 20)
        usleep(20000);

    std::string url = server.Http("/appproxy/ext/localhost:" + std::to_string(originPort) + "/app/data.txt");
    std::string body = Shell("curl -sS --max-time 30 '" + url + "' 2>&1", &st);
    EXPECT_EQ("secret origin\n", body) << server.Log();
    std::string log = ReadAll(dir + "/tp.log");
    // Refused without credentials, then a second CONNECT that got through.
    EXPECT_EQ(2, CountOf(log, "CONNECT localhost:" + std::to_string(originPort), 0)) << log;
    EXPECT_NE(std::string::npos, log.find("Established connection to host \"localhost\"")) << log;
    // The credentials never reach the program's log.
    EXPECT_EQ(std::string::npos, server.Log().find("s3cret"));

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
    std::string wrong = server.Http("/appproxy/ext/127.0.0.1:" + std::to_string(originPort) + "/app/data.txt");
    std::string refused = Shell("curl -sS -i --max-time 30 '" + wrong + "' 2>&1", &st);
    EXPECT_EQ(0u, refused.find("HTTP/1.1 503")) << refused;
    EXPECT_EQ(std::string::npos, refused.find("secret origin"));

    server.Terminate(5000);
    Stop(tp, SIGTERM);
    nginx.Stop();
    Shell("rm -rf '" + dir + "'");
}

}  // namespace
