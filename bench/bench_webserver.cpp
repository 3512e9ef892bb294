// The web server under load next to nginx serving the same 4 KiB file:
//  - throughput: wrk (keep-alive, 64 connections, 2 threads) for 5 s per
//    side and round, requests per second;
//  - latency at one connection: wrk -c1 --latency for 3 s per side and round,
//    p50 and p99 of the same runs.
// Ours serves a compiled-in file from a plugin on the server's own event
// loop, the way the client's services serve theirs; nginx serves it from a
// file with the settings in bench/bench_nginx.h (one worker, sendfile,
// tcp_nopush, tcp_nodelay, open_file_cache, no access log).
//
//   scripts/bench bench_webserver [--only latency] [--rounds N]
//   bench_webserver --serve PORT    only the server and its plugin, until
//                                   SIGTERM (for bench/soak_webserver.sh)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_compare.h"
#include "bench/bench_nginx.h"
#include "network/client_tcp_socket.h"
#include "network/client_ud_socket.h"
#include "network/tls_socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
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
constexpr int WRK_SECONDS = 5;
constexpr int LATENCY_SECONDS = 3;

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
double Wrk(const std::string& url)
{
    const std::string report = Shell("wrk -t" + std::to_string(WRK_THREADS) + " -c" + std::to_string(WRK_CONNECTIONS) +
                                     " -d" + std::to_string(WRK_SECONDS) + "s " + url + " 2>&1");
    size_t at = report.find("Requests/sec:");
    if (report.find("Non-2xx") != std::string::npos || report.find("Socket errors") != std::string::npos)
        return BenchFail("wrk saw errors: " + report);
    return at == std::string::npos ? BenchFail("wrk did not run: " + report) : atof(report.c_str() + at + 13);
}

// One connection: wrk's p50 and p99 latency in microseconds (negative when
// it did not run).
std::pair<double, double> WrkLatency(const std::string& url)
{
    const std::string report =
        Shell("wrk -t1 -c1 -d" + std::to_string(LATENCY_SECONDS) + "s --latency " + url + " 2>&1");
    auto percentile = [&](const char* label) {
        size_t at = report.find(label, report.find("Latency Distribution"));
        if (at == std::string::npos || report.find("Latency Distribution") == std::string::npos) return -1.0;
        char* end = nullptr;
        double v = strtod(report.c_str() + at + strlen(label), &end);
        if (!strncmp(end, "ms", 2)) v *= 1000;
        else if (*end == 's') v *= 1e6;
        return v;
    };
    return {percentile("50%"), percentile("99%")};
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
        port = BenchFreePort();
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
        std::string https = "--https=" + std::to_string(BenchFreePort());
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
    debug->SetLogging(false);  // the server's lines would mix into the figures
    signal(SIGPIPE, SIG_IGN);
    BenchRounds bench("bench_webserver", argc, argv);
    char dir[] = "/tmp/ordalis-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string root = std::string(dir) + "/root";
    Shell("mkdir -p '" + root + "/bench/files' '" + dir + "/nginx'");
    {
        FILE* f = fopen((root + URL_PATH).c_str(), "wb");
        if (f) {
            fwrite(PAGE.data(), 1, PAGE.size(), f);
            fclose(f);
        }
    }
    std::string failure;
    Server server;
    BenchNginx nginx;
    if (system("command -v wrk >/dev/null 2>&1") != 0 || system("command -v nginx >/dev/null 2>&1") != 0 ||
        system("command -v curl >/dev/null 2>&1") != 0)
        failure = "needs wrk, nginx and curl (scripts/setup bench)";
    else if (!server.Start(dir))
        failure = "the web server did not serve the file";
    else if (!nginx.Start(std::string(dir) + "/nginx", root))
        failure = nginx.Failure();
    const std::string nginxUrl = "http://127.0.0.1:" + std::to_string(nginx.Port()) + URL_PATH;
    if (failure.empty() && !Fetches(nginxUrl)) failure = "nginx did not serve the file";
    bench.Note(std::to_string(FILE_SIZE) + "-byte file; " + nginx.Settings());
    auto ours = [&](auto measure) { return failure.empty() ? measure(server.Url()) : BenchFail(failure); };
    if (bench.Wants("throughput")) {
        bench.Note("throughput: wrk -t" + std::to_string(WRK_THREADS) + " -c" + std::to_string(WRK_CONNECTIONS) +
                   " -d" + std::to_string(WRK_SECONDS) + "s per side and round");
        bench.Compare("throughput, 64 connections", "requests/s", BENCH_HIGHER_IS_BETTER, [&] { return ours(Wrk); },
                      {{"nginx (1 worker, tuned)", [&] { return Wrk(nginxUrl); }, 1.0}});
    }
    if (bench.Wants("latency")) {
        bench.Note("latency: wrk -t1 -c1 -d" + std::to_string(LATENCY_SECONDS) +
                   "s --latency per side and round; p50 and p99 from the same runs");
        // Each run gives both percentiles: the p99 comparison runs wrk and
        // keeps the p50 figures, which the second one replays in order.
        std::deque<double> oursP50, nginxP50;
        auto run = [&](const std::string& url, std::deque<double>* p50) {
            if (!failure.empty()) return BenchFail(failure);
            std::pair<double, double> p = WrkLatency(url);
            if (p.first <= 0 || p.second <= 0) return BenchFail("wrk gave no latency distribution");
            p50->push_back(p.first);
            return p.second;
        };
        auto replay = [](std::deque<double>* p50) {
            if (p50->empty()) return BenchFail("no run");
            double v = p50->front();
            p50->pop_front();
            return v;
        };
        bench.Compare("latency p99, 1 connection", "us", BENCH_LOWER_IS_BETTER,
                      [&] { return run(server.Url(), &oursP50); },
                      {{"nginx (1 worker, tuned)", [&] { return run(nginxUrl, &nginxP50); }, 1.0}});
        bench.Compare("latency p50, 1 connection", "us", BENCH_LOWER_IS_BETTER, [&] { return replay(&oursP50); },
                      {{"nginx (1 worker, tuned)", [&] { return replay(&nginxP50); }, 0}});
    }
    nginx.Stop();
    server.Stop();
    Shell(std::string("rm -rf ") + dir);
    return bench.Finish();
}
