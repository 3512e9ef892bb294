// Web apps through the app proxy in the program, with nginx as their origin:
// a start page's manifest brings every listed file to disk, the unversioned
// directory redirects to the version, the files are served from disk while
// the origin is down (also after a restart), a newer version removes the
// older one, and names from the page or the state file never leave the
// cache directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/task.h"

#include "tests/nginx_launcher.h"
#include "tests/peer_programs.h"
#include "tests/appservice/proxy_origins.h"
#include "tests/webserver/server_process.h"

using namespace wstest;

namespace {

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

template <class F>
bool WaitUntil(F done, int ms = 30000)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (done()) return true;
        usleep(50000);
    }
    return done();
}

std::string Page(const std::string& version, const std::string& files)
{
    return "<html><head><title>app " + version + "</title>\n<script>/* velmora.manifest {\"files\": [" + files +
           "]} */</script>\n</head><body><div id=\"out\">waiting</div>\n<script src=\"app.js\"></script>\n"
           "</body></html>\n";
}

class AppProxyManifests : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM("nginx");
        REQUIRE_PROGRAM("curl");
        REQUIRE_PROGRAM("jq");
        REQUIRE_PROGRAM("gzip");
        char d[] = "/tmp/ordalis-appproxy-m-XXXXXX";
        ASSERT_TRUE(mkdtemp(d));
        dir = d;
        root = dir + "/www";
        originPort = FreePort();
        Shell("mkdir -p '" + root + "/app/123' '" + root + "/app/124' '" + root + "/evil/1'");
        WriteText(root + "/app/123/index.htm",
                  Page("123", "\"app.js\", \"logo.png\", \"lib.js|gzip|text/javascript\", \"empty.txt\", "
                               "\"eight.bin\", \"big.bin\""));
        // More than one chunk of the answers from disk.
        std::string js = "document.getElementById('out').textContent = 'script-ran-' + 123;\n/*";
        for (int i = 0; js.size() < 20000; i++) js += "filler " + std::to_string(i) + " ";
        js += "*/\n";
        WriteText(root + "/app/123/app.js", js);
        std::string png;
        for (int i = 0; i < 3000; i++) png.push_back((char)(i * 7919 % 251));
        WriteText(root + "/app/123/logo.png", png);
        Shell("printf 'var lib = \"from gzip\";\\n' | gzip -c > '" + root + "/app/123/lib.js'");
        // Edges of the chunking from disk: nothing, and exactly one chunk.
        WriteText(root + "/app/123/empty.txt", "");
        WriteText(root + "/app/123/eight.bin", std::string(8000, 'e'));
        // Larger than one piece read from disk, and not a multiple of one.
        std::string big;
        for (unsigned i = 0; i < 700001; i++) big.push_back((char)(i * 7919u % 253));
        WriteText(root + "/app/123/big.bin", big);
        WriteText(root + "/app/124/index.htm", Page("124", "\"app.js\""));
        WriteText(root + "/app/124/app.js", "document.getElementById('out').textContent = 'script-ran-124';\n");
        WriteText(root + "/evil/1/index.htm",
                  Page("evil", "\"../../../../../../sentinel\", \"../../x.js\", \"%2e%2e/y.js\", \"a\\\\b.js\", "
                               "\"/abs.js\", \"ok.js|x\\u000dy|text/plain\""));
        WriteText(root + "/evil/1/ok.js", "ok\n");
        StartNginx();
    }
    void TearDown() override
    {
        nginx.Stop();
        if (!dir.empty()) Shell("rm -rf '" + dir + "'");
    }
    void StartNginx()
    {
        std::string http = "  log_format hostlog '$request|$http_host|$connection';\n"
                           "  access_log " + dir + "/access.log hostlog;\n"
                           "  include /etc/nginx/mime.types;\n"
                           "  gzip on;\n  gzip_min_length 20;\n  gzip_types application/javascript;\n"
                           "  server {\n    listen 127.0.0.1:" + std::to_string(originPort) + ";\n"
                           "    root " + root + ";\n  }\n";
        ASSERT_TRUE(nginx.Start(dir, http, originPort, NginxLauncher::Options())) << nginx.error;
    }
    void StartServer(ServerProcess* s, const std::string& documents = std::string(), const char* logFlags = "0")
    {
        ASSERT_TRUE(proxyorigins::Start(s, { "--no-plain-http", "--server=" + Origin(), std::string("--log-flags=") + logFlags },
                                        documents))
            << s->Log();
        ASSERT_TRUE(WaitUntil([s] { return s->Trace().find("client ready") != std::string::npos; })) << s->Trace();
    }
    std::string Origin() const { return "127.0.0.1:" + std::to_string(originPort); }
    std::string Url(const ServerProcess& s, const std::string& path) const
    {
        return s.Http("/appproxy/ext/" + Origin() + path);
    }
    std::string CacheDir(const ServerProcess& s) const
    {
        return s.documents + "/appproxy/appproxy/ext/127.0.0.1!" + std::to_string(originPort);
    }
    std::string Curl(const std::string& args, int* status = nullptr)
    {
        return Shell("curl -sS --max-time 20 " + args + " 2>&1", status);
    }
    std::string StatePages(const ServerProcess& s)
    {
        return Shell("jq -r '.manifests[]' '" + s.documents + "/appproxy/appproxy/manifests.json' 2>/dev/null");
    }

    std::string dir, root;
    uint16_t originPort = 0;
    NginxLauncher nginx;
};

TEST_F(AppProxyManifests, AppIsKeptOnDiskRedirectedAndServedWithoutItsOrigin)
{
    ServerProcess server;
    StartServer(&server);
    int st = -1;
    std::string page = Curl("'" + Url(server, "/app/123/index.htm") + "'", &st);
    ASSERT_EQ(0, st);
    EXPECT_EQ(ReadAll(root + "/app/123/index.htm"), page);
    EXPECT_NE(std::string::npos, ReadAll(dir + "/access.log").find("GET /app/123/index.htm HTTP/1.1|" + Origin() + "|"));
    // A browser asks for compressed answers: what is kept is still the file
    // as the manifest names it.
    EXPECT_EQ(ReadAll(root + "/app/123/app.js"), Curl("--compressed '" + Url(server, "/app/123/app.js") + "'"));

    // Every listed file is loaded in the background; the complete app is
    // named in the state file.
    std::string key = "appproxy/ext/" + Origin() + "/app/123/index.htm";
    ASSERT_TRUE(WaitUntil([&] { return StatePages(server) == key + "\n"; })) << server.Log();
    std::string cache = CacheDir(server) + "/app/123/";
    for (const char* f : { "index.htm", "app.js", "logo.png", "lib.js", "empty.txt", "eight.bin", "big.bin" })
        EXPECT_EQ(0, system(("cmp -s '" + cache + f + "' '" + root + "/app/123/" + f + "'").c_str())) << f;
    EXPECT_EQ(0, system(("gzip -t '" + cache + "lib.js'").c_str()));

    // The unversioned directory leads to the version, query kept.
    std::string head = Curl("-i '" + Url(server, "/app/index.htm?x=1") + "'");
    EXPECT_EQ(0u, head.find("HTTP/1.1 307")) << head;
    EXPECT_NE(std::string::npos, head.find("location: ./123/index.htm?x=1\r\n")) << head;
    head = Curl("-i '" + Url(server, "/app/sub/index.htm") + "'");
    EXPECT_EQ(std::string::npos, head.find("HTTP/1.1 307")) << head;

    // A request that ends its connection gets an answer that says so, and
    // the connection ends cleanly after it: from the origin, and redirected.
    for (const char* path : { "/evil/1/ok.js", "/app/index.htm" }) {
        int status = -1;
        std::string got = Curl("-H 'Connection: close' -D - -o /dev/null '" + Url(server, path) + "'", &status);
        EXPECT_EQ(0, status) << path << got;
        EXPECT_NE(std::string::npos, got.find("\r\nConnection: close\r\n")) << path << got;
    }

    // Without the origin everything comes from disk, with its length.
    nginx.Stop();
    struct Row {
        const char* file;
        const char* cacheControl;
        bool gzip;
    } rows[] = {
        { "index.htm", "no-cache, no-store", false },
        { "app.js", "max-age=60", false },
        { "logo.png", "max-age=60", false },
        { "lib.js", "max-age=60", true },
        { "empty.txt", "max-age=60", false },
        { "eight.bin", "max-age=60", false },
        { "big.bin", "max-age=60", false },
    };
    for (const Row& r : rows) {
        std::string url = "'" + Url(server, std::string("/app/123/") + r.file) + "'";
        std::string file = ReadAll(root + "/app/123/" + r.file);
        std::string raw = Curl("--raw -i " + url);
        EXPECT_EQ(0u, raw.find("HTTP/1.1 200 OK\r\n")) << r.file << raw.substr(0, 300);
        size_t end = raw.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end) << r.file << raw.substr(0, 300);
        std::string head = raw.substr(0, end + 2);
        EXPECT_NE(std::string::npos, head.find("\r\nContent-Length: " + std::to_string(file.size()) + "\r\n"))
            << r.file << head;
        EXPECT_EQ(std::string::npos, head.find("Transfer-Encoding")) << r.file << head;
        EXPECT_NE(std::string::npos, head.find(std::string("Cache-Control: ") + r.cacheControl + "\r\n")) << r.file << head;
        EXPECT_EQ(r.gzip, head.find("Content-Encoding: gzip\r\n") != std::string::npos) << r.file;
        // The body is the file's bytes, nothing framed around them.
        EXPECT_TRUE(raw.substr(end + 4) == file) << r.file << " " << raw.size() - end - 4 << " bytes";
        // Closing requests: said, and ended cleanly.
        int status = -1;
        std::string closing = Curl("-H 'Connection: close' -D - -o '" + dir + "/got' " + url, &status);
        EXPECT_EQ(0, status) << r.file << closing;
        EXPECT_NE(std::string::npos, closing.find("\r\nConnection: close\r\n")) << r.file << closing;
        EXPECT_EQ(0, system(("cmp -s '" + dir + "/got' '" + root + "/app/123/" + r.file + "'").c_str())) << r.file;
    }
    EXPECT_EQ("var lib = \"from gzip\";\n", Curl("--compressed '" + Url(server, "/app/123/lib.js") + "'"));

    // After a restart the state brings the app back without its origin, and
    // a browser that opens the unversioned address runs the app's script.
    std::string documents = server.documents;
    server.Terminate(10000);
    ServerProcess again;
    StartServer(&again, documents);
    EXPECT_EQ(ReadAll(root + "/app/123/app.js"), Curl("'" + Url(again, "/app/123/app.js") + "'"));
    if (HaveProgram("chromium")) {
        std::string profile = dir + "/chromium";
        std::string dom = Shell("timeout 90 chromium --headless --no-sandbox --disable-gpu "
                                "--disable-background-networking --disable-component-update --disable-sync "
                                "--no-first-run --user-data-dir=" + profile +
                                " --virtual-time-budget=5000 --dump-dom '" + Url(again, "/app/index.htm") +
                                "' 2>/dev/null");
        EXPECT_NE(std::string::npos, dom.find("script-ran-123")) << dom;
    }

    // A newer version takes over the redirect and the older one goes.
    StartNginx();
    page = Curl("'" + Url(again, "/app/124/index.htm") + "'", &st);
    EXPECT_EQ(ReadAll(root + "/app/124/index.htm"), page);
    std::string newKey = "appproxy/ext/" + Origin() + "/app/124/index.htm";
    EXPECT_TRUE(WaitUntil([&] { return !Exists(CacheDir(again) + "/app/123") && StatePages(again) == newKey + "\n"; }))
        << again.Log();
    EXPECT_TRUE(Exists(CacheDir(again) + "/app/124/app.js"));
    head = Curl("-i '" + Url(again, "/app/index.htm") + "'");
    EXPECT_NE(std::string::npos, head.find("location: ./124/index.htm\r\n")) << head;
    again.Terminate(10000);
}

// The cache keeps no file over its size limit, and nothing more once it
// holds its limit: such files still reach the browser from the origin, the
// rest of the app is kept, and the stop does not wait for them.
// A burst of browser requests for kept files runs on a bounded number of
// reader threads, and the program gives them back once idle: 1,000 parallel
// requests used to leave hundreds of threads behind.
TEST_F(AppProxyManifests, BurstFromDiskLeavesNoThreadsBehind)
{
    ServerProcess server;
    StartServer(&server);
    int st = -1;
    Curl("-o /dev/null '" + Url(server, "/app/123/index.htm") + "'", &st);
    ASSERT_EQ(0, st);
    std::string key = "appproxy/ext/" + Origin() + "/app/123/index.htm";
    ASSERT_TRUE(WaitUntil([&] { return StatePages(server) == key + "\n"; })) << server.Log();
    nginx.Stop();
    const std::string tasks = "/proc/" + std::to_string(server.pid) + "/task";
    auto threads = [&] { return (unsigned)atoi(Shell("ls '" + tasks + "' | wc -l").c_str()); };
    const unsigned before = threads();
    std::string config;
    for (int i = 0; i < 1000; i++)
        config += "url = \"" + Url(server, "/app/123/app.js") + "?n=" +
                  std::to_string(i) + "\"\noutput = \"/dev/null\"\n";
    WriteText(dir + "/burst.cfg", config);
    std::atomic<bool> running{ true };
    std::atomic<unsigned> most{ 0 };
    std::thread sampler([&] {
        while (running) {
            unsigned n = 0;
            if (DIR* d = opendir(tasks.c_str())) {
                while (struct dirent* e = readdir(d))
                    if (e->d_name[0] != '.') n++;
                closedir(d);
            }
            if (n > most) most = n;
            usleep(2000);
        }
    });
    std::string out = Shell("curl -sS --no-progress-meter --max-time 120 -Z --parallel-max 300 -K '" + dir +
                            "/burst.cfg' -w '%{http_code}\\n' | sort | uniq -c");
    running = false;
    sampler.join();
    EXPECT_EQ("   1000 200\n", out);
    EXPECT_LE(most.load(), before + TASK_WORKERS_MAX) << "threads before: " << before;
    // The idle readers end after their idle time.
    EXPECT_TRUE(WaitUntil([&] { return threads() <= before; }, TASK_WORKER_IDLE_MS + 30000))
        << threads() << " threads, " << before << " before";
}

TEST_F(AppProxyManifests, FilesOverTheCacheLimitsPassWithoutBeingKept)
{
    Shell("mkdir -p '" + root + "/big/1' && truncate -s 20M '" + root + "/big/1/huge.bin'");
    WriteText(root + "/big/1/index.htm", Page("big", "\"app.js\", \"huge.bin\""));
    WriteText(root + "/big/1/app.js", "ok\n");
    struct Case {
        const char* name;
        uint64_t filler;   // bytes in the cache before the start
        bool appKept;
        const char* logged;
    } cases[] = {
        { "a file over the file limit", 0, true, "/big/1/huge.bin not stored, larger than 16777216 bytes" },
        { "a cache at its limit", 300ull << 20, false, "/big/1/app.js not stored, the cache holds 314572800 of " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char d[] = "/tmp/ordalis-appproxy-limit-XXXXXX";
        ASSERT_TRUE(mkdtemp(d));
        std::string documents = d;
        if (c.filler)
            Shell("mkdir -p '" + documents + "/appproxy' && truncate -s " + std::to_string(c.filler) + " '" + documents +
                  "/appproxy/filler'");
        ServerProcess server;
        StartServer(&server, documents, "80000000");   // the app proxy's lines
        int st = -1;
        EXPECT_EQ(ReadAll(root + "/big/1/index.htm"), Curl("'" + Url(server, "/big/1/index.htm") + "'", &st));
        // Every file settled: the app counts as complete.
        std::string key = "appproxy/ext/" + Origin() + "/big/1/index.htm";
        EXPECT_TRUE(WaitUntil([&] { return StatePages(server) == key + "\n"; })) << server.Log();
        // The big one comes from the origin, whole, and is not kept.
        std::string got = Curl("--max-time 120 -o /dev/null -w '%{http_code} %{size_download}' '" +
                               Url(server, "/big/1/huge.bin") + "'");
        EXPECT_EQ("200 " + std::to_string(20 << 20), got);
        std::string cache = CacheDir(server) + "/big/1/";
        EXPECT_FALSE(Exists(cache + "huge.bin"));
        EXPECT_EQ(c.appKept, Exists(cache + "app.js"));
        EXPECT_EQ(c.appKept, Exists(cache + "index.htm"));
        std::string trace = ReadAll(documents + "/trace.txt");
        EXPECT_NE(std::string::npos, trace.find(c.logged)) << trace.substr(trace.size() > 3000 ? trace.size() - 3000 : 0);
        int status = server.Terminate(20000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        Shell("rm -rf '" + documents + "'");
    }
}

TEST_F(AppProxyManifests, HostileNamesStayInsideTheCache)
{
    // A state file of an earlier run that names places outside the cache.
    ServerProcess server;
    char d[] = "/tmp/ordalis-ws-XXXXXX";
    ASSERT_TRUE(mkdtemp(d));
    std::string documents = d;
    WriteText(documents + "/sentinel", "untouched\n");
    Shell("mkdir -p '" + documents + "/appproxy/appproxy'");
    WriteText(documents + "/appproxy/appproxy/manifests.json",
              "{\"manifests\": [\"appproxy/ext/h/../../../sentinel.htm\", \"../sentinel.htm\", \"/etc/x.htm\"],"
              " \"redirects\": [\"appproxy/ext/h/%2e%2e/%2e%2e/x.png\", \"appproxy/ext/h/a\\\\..\\\\b.png\"],"
              " \"cacheables\": [\"appproxy/ext/../../../sentinel\", \"appproxy/ext/h/\\u0001.json\", 7]}");
    StartServer(&server, documents);

    std::string page = Curl("'" + Url(server, "/evil/1/index.htm") + "'");
    EXPECT_EQ(ReadAll(root + "/evil/1/index.htm"), page);
    ASSERT_TRUE(WaitUntil([&] { return Exists(CacheDir(server) + "/evil/1/ok.js"); })) << server.Log();
    // Let the loader settle, then only the page and the one usable name went
    // upstream.
    ASSERT_TRUE(WaitUntil([&] { return StatePages(server).find("evil/1/index.htm") != std::string::npos; }))
        << server.Log();
    std::string log = ReadAll(dir + "/access.log");
    int requests = CountOf(log, "\n");
    EXPECT_EQ(2, requests) << log;
    EXPECT_NE(std::string::npos, log.find("GET /evil/1/ok.js ")) << log;
    // The control character of the content encoding made it absent.
    std::string raw = Curl("-i '" + Url(server, "/evil/1/ok.js") + "'");
    EXPECT_EQ(std::string::npos, raw.find("x\ry")) << raw;
    EXPECT_NE(std::string::npos, raw.find("Content-type: text/plain\r\n")) << raw;
    EXPECT_EQ("untouched\n", ReadAll(documents + "/sentinel"));
    server.Terminate(10000);
    EXPECT_EQ("untouched\n", ReadAll(documents + "/sentinel"));
}

TEST_F(AppProxyManifests, ImageRedirectedIntoAVersionIsKeptAndRedirectedLocally)
{
    // An origin that moves its images into a numbered directory with a bare
    // 307 (nginx adds a page of its own to a redirect).
    uint16_t port = FreePort();
    std::string png;
    for (int i = 0; i < 500; i++) png.push_back((char)(i * 31 % 256));
    WriteText(dir + "/img.bin", png);
    WriteText(dir + "/origin.py",
              "import http.server, sys\n"
              "png = open('" + dir + "/img.bin', 'rb').read()\n"
              "class H(http.server.BaseHTTPRequestHandler):\n"
              "    protocol_version = 'HTTP/1.1'\n"
              "    def log_message(self, *a):\n"
              "        open('" + dir + "/origin.log', 'a').write(self.path + '\\n')\n"
              "    def do_GET(self):\n"
              "        if self.path == '/img/a.png':\n"
              "            self.send_response(307)\n"
              "            self.send_header('Location', 'http://127.0.0.1:" + std::to_string(port) + "/img/7/a.png')\n"
              "            self.send_header('Content-Length', '0')\n"
              "            self.end_headers()\n"
              "        elif self.path == '/img/7/a.png':\n"
              "            self.send_response(200)\n"
              "            self.send_header('Content-Type', 'image/png')\n"
              "            self.send_header('Content-Length', str(len(png)))\n"
              "            self.end_headers()\n"
              "            self.wfile.write(png)\n"
              "        else:\n"
              "            self.send_error(404)\n"
              "http.server.HTTPServer(('127.0.0.1', " + std::to_string(port) + "), H).serve_forever()\n");
    pid_t pid = Spawn({ Python(), dir + "/origin.py" });
    ASSERT_TRUE(WaitForPort(port));
    ServerProcess server;
    StartServer(&server);
    std::string origin = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(server, { origin }));
    std::string url = "'" + server.Http("/appproxy/ext/" + origin + "/img/a.png") + "'";
    std::string head = Curl("-i " + url);
    EXPECT_NE(std::string::npos,
              head.find("location: http://localhost:" + std::to_string(server.httpPort) + "/appproxy/ext/" + origin +
                        "/img/7/a.png\r\n"))
        << head;
    EXPECT_EQ(png, Curl("-L " + url));
    std::string state = server.documents + "/appproxy/appproxy/manifests.json";
    std::string key = "appproxy/ext/" + origin + "/img/7/a.png";
    ASSERT_TRUE(WaitUntil([&] { return Shell("jq -r '.redirects[]' '" + state + "' 2>/dev/null") == key + "\n"; }))
        << server.Log();
    // Now the redirect is ours and the image comes from disk.
    Stop(pid, SIGKILL);
    head = Curl("-i " + url);
    EXPECT_NE(std::string::npos, head.find("location: ./7/a.png\r\n")) << head;
    EXPECT_EQ(png, Curl("-L " + url));
    // The origin saw the first redirect and the image, nothing after.
    EXPECT_EQ(3, CountOf(ReadAll(dir + "/origin.log"), "\n"));

    // After a restart the directory is found on disk by its ".png" names.
    std::string documents = server.documents;
    server.Terminate(10000);
    ServerProcess again;
    StartServer(&again, documents);
    ASSERT_EQ("admitted 1\n", proxyorigins::Admit(again, { origin }));
    EXPECT_EQ(png, Curl("-L '" + again.Http("/appproxy/ext/" + origin + "/img/a.png") + "'"));
    again.Terminate(10000);
}

}  // namespace
