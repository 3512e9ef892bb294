// The web server under load: wrk (keep-alive, 64 connections, 10 s) fetches
// a compiled-in 4 KiB file from the server, served by a plugin on the same
// event loop the way the client's services serve theirs, and the same file
// from nginx with one worker, in alternating rounds. Reports both rates and
// their ratio.
//
//   scripts/bench bench_webserver
//   bench_webserver --serve PORT    only the server and its plugin, until
//                                   SIGTERM (for bench/soak_webserver.sh)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "network/client_tcp_socket.h"
#include "network/client_ud_socket.h"
#include "network/tls_socket.h"
#include "runtime/iomux.h"
#include "tests/nginx_launcher.h"
#include "webserver/app_service_args.h"
#include "webserver/plugin/httpfile.h"
#include "webserver/webserver.h"
#include "webserver/plugin/webserver_plugin.h"

namespace {

constexpr size_t FILE_SIZE = 4096;
const char FILE_PATH[] = "files/page4k.html";
const char WEB_ROOT[] = "/bench";
const char URL_PATH[] = "/bench/files/page4k.html";
constexpr int WRK_CONNECTIONS = 64;
constexpr int WRK_THREADS = 2;
constexpr int WRK_SECONDS = 10;

// The file's bytes, made by the compiler.
constexpr std::array<uint8, FILE_SIZE> MakePage()
{
    std::array<uint8, FILE_SIZE> page{};
    const char head[] = "<!DOCTYPE html><html><head><title>bench</title></head><body><pre>";
    const char tail[] = "</pre></body></html>\n";
    size_t n = 0;
    for (size_t i = 0; i + 1 < sizeof(head); i++) page[n++] = (uint8)head[i];
    size_t body = FILE_SIZE - n - (sizeof(tail) - 1);
    for (size_t i = 0; i < body; i++) page[n++] = (uint8)((i % 64 == 63) ? '\n' : 'a' + (i % 26));
    for (size_t i = 0; i + 1 < sizeof(tail); i++) page[n++] = (uint8)tail[i];
    return page;
}
constexpr std::array<uint8, FILE_SIZE> PAGE = MakePage();
httpfile pageFile(FILE_PATH, 0, 0, PAGE.data(), PAGE.size());


std::string Shell(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// wrk's "Requests/sec:" figure, 0 when it did not run.
double Wrk(const std::string& url, std::string* report)
{
    *report = Shell("wrk -t" + std::to_string(WRK_THREADS) + " -c" + std::to_string(WRK_CONNECTIONS) + " -d" +
                    std::to_string(WRK_SECONDS) + "s " + url + " 2>&1");
    size_t at = report->find("Requests/sec:");
    return at == std::string::npos ? 0 : atof(report->c_str() + at + 13);
}

bool Fetches(const std::string& url)
{
    return Shell("curl -s -o /dev/null -w '%{http_code} %{size_download}' " + url) ==
           "200 " + std::to_string(FILE_SIZE);
}

bool WaitUntilFetched(const std::string& url)
{
    for (int i = 0; i < 200; i++) {
        if (Fetches(url)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The server and a plugin that serves the compiled-in files, on one loop.
class Server : public UWebserver, public UWebserverPlugin, public UIoExec {
public:
    bool Start(const std::string& dir)
    {
        socketPath = dir + "/w";
        port = testports::LoopbackPort();
        thread = std::thread([this]() { Loop(); });
        return WaitUntilFetched(Url());
    }
    void Stop()
    {
        if (!iomux) return;
        iomux->SetExecLocked(this, nullptr);
        thread.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + URL_PATH; }

    void WebserverInitDone(uint16, uint16) override {}
    void WebserverPluginClose(IWebserverPlugin*, wsp_close_reason_t, bool) override {}
    void IoExec(void*) override { iomux->OnShutdown(); }

    // The server on the calling thread until the process is told to end.
    void Serve(const std::string& dir, uint16_t onPort)
    {
        socketPath = dir + "/w";
        port = onPort;
        printf("serving %s\n", Url().c_str());
        fflush(stdout);
        Loop();
    }

private:
    void Loop()
    {
        iomux = IIoMux::Create(true, 0);
        std::string http = "--http=" + std::to_string(port);
        std::string https = "--https=" + std::to_string(testports::LoopbackPort());
        std::string plugins = "--webserver=" + socketPath;
        char* argv[] = { (char*)"bench", &http[0], &https[0], &plugins[0] };
        ParseAppServiceArgsInto(&args, 4, argv);
        ClientTCPSocketProvider* tcp = CreateClientTCPSocketProvider();
        ClientUDSocketProvider* local = CreateClientUDSocketProvider();
        TLSSocketProvider* tls = CreateTLSSocketProvider(tcp);
        Webserver* server = new Webserver(iomux, tcp, tls, local, &args);
        server->Start(this);
        IWebserverPluginProvider* provider = CreateWebserverPluginProvider();
        plugin = provider->CreateWebserverPlugin(iomux, local, this, socketPath.c_str(), WEB_ROOT, nullptr);
        plugin->HttpListen("files");
        iomux->Run();
        // The process ends right after; the objects go with it.
    }

    IIoMux* iomux = nullptr;
    AppServiceArgs args;
    IWebserverPlugin* plugin = nullptr;
    std::string socketPath;
    uint16_t port = 0;
    std::thread thread;
};

// nginx with one worker under its master, as it is run in production,
// serving the same bytes from a file.
class Nginx {
public:
    bool Start(const std::string& dir)
    {
        port = testports::LoopbackPort();
        Shell("mkdir -p '" + dir + "/root/bench/files'");
        // The worker runs as another user: it must reach the file.
        Shell("chmod -R a+rX '" + dir + "/..'");
        FILE* f = fopen((dir + "/root" + URL_PATH).c_str(), "wb");
        if (!f) return false;
        fwrite(PAGE.data(), 1, PAGE.size(), f);
        fclose(f);
        chmod((dir + "/root" + URL_PATH).c_str(), 0644);
        std::string http = "  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n"
                           "  keepalive_requests 1000000;\n  default_type text/html;\n"
                           "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + dir +
                           "/root;\n  }\n";
        NginxLauncher::Options options;
        options.workerConnections = 1024;
        options.masterProcess = true;
        if (!launcher.Start(dir, http, port, options)) {
            fprintf(stderr, "%s\n", launcher.error.c_str());
            return false;
        }
        return WaitUntilFetched(Url());
    }
    void Stop() { launcher.Stop(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + URL_PATH; }

private:
    NginxLauncher launcher;
    uint16_t port = 0;
};

void BM_WebserverVersusNginx(benchmark::State& state)
{
    if (!HaveProgram("wrk") || !HaveProgram("nginx") || !HaveProgram("curl")) {
        state.SkipWithError("needs wrk, nginx and curl (apt-get install wrk nginx-light curl)");
        return;
    }
    char dir[] = "/tmp/ordalis-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    Server server;
    Nginx nginx;
    double ours = 0;
    double theirs = 0;
    std::string oursReport;
    std::string theirsReport;
    for (auto _ : state) {
        if (!server.Start(dir)) {
            state.SkipWithError("the web server did not serve the file");
            break;
        }
        if (!nginx.Start(std::string(dir) + "/nginx")) {
            state.SkipWithError("nginx did not serve the file");
            break;
        }
        // The machine is shared: the rounds go ours, nginx, nginx, ours, so
        // that a load that rises or falls during the run weighs on both.
        ours = Wrk(server.Url(), &oursReport);
        theirs = Wrk(nginx.Url(), &theirsReport);
        theirs += Wrk(nginx.Url(), &theirsReport);
        ours += Wrk(server.Url(), &oursReport);
        ours /= 2;
        theirs /= 2;
    }
    nginx.Stop();
    server.Stop();
    Shell(std::string("rm -rf ") + dir);
    state.counters["webserver_rps"] = ours;
    state.counters["nginx_rps"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    printf("\nwrk -t%d -c%d -d%ds, %zu-byte compiled-in file, two rounds each (last shown)\n--- web server ---\n%s"
           "--- nginx, one worker ---\n%s",
           WRK_THREADS, WRK_CONNECTIONS, WRK_SECONDS, FILE_SIZE, oursReport.c_str(), theirsReport.c_str());
    printf("requests per second (mean of the rounds): web server %.0f, nginx %.0f, ratio %.2fx (target: at least "
           "1.0x)\n\n",
           ours, theirs, theirs > 0 ? ours / theirs : 0);
}
BENCHMARK(BM_WebserverVersusNginx)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && !strcmp(argv[1], "--serve")) {
        char dir[] = "/tmp/ordalis-soak-XXXXXX";
        if (!mkdtemp(dir)) return 1;
        Server server;
        server.Serve(dir, (uint16_t)atoi(argv[2]));
        Shell(std::string("rm -rf ") + dir);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
