// Downloads a 1 GB file from nginx on loopback with the HTTP client and, in
// the same run, with curl; prints the throughput of both and their ratio.
// The file is sparse (reads as zeros) in a temporary folder of the run, so
// the disk is not what is measured.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_times.h"
#include "network/http_client.h"
#include "network/tcp_socket.h"
#include "network/tls_socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "tests/nginx_launcher.h"


namespace {

// Serves a 1 GiB file from its own nginx and times five downloads each by our client and by curl.
// main starts the server, warms the page cache, runs both benchmarks and prints the ratio. A
// set-up problem is kept in failure, which both benchmarks check before any transfer. Download is
// driven by callbacks from the iomux loop: connect, request, repeated receives, then shutdown,
// which ends the loop.
constexpr uint64_t FILE_SIZE = 1ULL << 30;
constexpr size_t RECV_SIZE = 1 << 20;

std::string dir;
uint16_t port = 0;
// Empty while set-up has succeeded; otherwise the text shown as the benchmarks' error and in the
// last line.
std::string failure;


NginxLauncher nginx;

bool StartNginx()
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array. dir
    // is set straight afterwards, so that StopNginx can remove the folder even if a later step
    // fails.
    char name[] = "/tmp/ordalis_bench_http_XXXXXX";
    if (!mkdtemp(name)) return false;
    dir = name;
    mkdir((dir + "/www").c_str(), 0755);
    int fd = open((dir + "/www/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    // ftruncate sets the length without writing data, which is what makes the file sparse.
    if (fd < 0 || ftruncate(fd, off_t(FILE_SIZE)) != 0) return false;
    close(fd);
    port = testports::LoopbackPort();
    std::string http = "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                       "  default_type application/octet-stream;\n"
                       "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + dir + "/www; }\n";
    NginxLauncher::Options options;
    options.workerConnections = 64;
    if (nginx.Start(dir, http, port, options)) return true;
    fprintf(stderr, "%s\n", nginx.error.c_str());
    return false;
}

// Also runs after a failed start. An empty dir means no folder was made, and then nothing is
// removed.
void StopNginx()
{
    nginx.Stop();
    if (!dir.empty()) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
}

std::string Url()
{
    return "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
}

// Reads the whole file once per run and counts the bytes.
class Download : public UHTTPClient {
public:
    Download(IIoMux* iomux, ISocketProvider* tcp, ISocketProvider* tls)
        : iomux(iomux), buffer(RECV_SIZE)
    {
        client = IHTTPClient::Create(iomux, tcp, tls, this, nullptr);
    }
    ~Download() { delete client; }

    void HTTPClientConnectComplete(IHTTPClient* c) override
    {
        c->SetRequestType(HTTP_GET, "/big.bin", 0, nullptr);
        // A null body of length 0 with the last argument true: the GET request carries no data.
        c->Send(nullptr, 0, true);
    }
    void HTTPClientShutdown(IHTTPClient*, uint32_t r) override
    {
        // The reason is stored before the loop is told to end, because the benchmark checks it as
        // soon as Run returns.
        reason = r;
        iomux->OnShutdown();
    }
    void HTTPClientSendResult(IHTTPClient*) override {}
    void HTTPClientRecvResult(IHTTPClient* c, uint8_t*, size_t length, bool complete) override
    {
        // Counted before the test for completion, so the last piece is included. Each receive
        // reuses the same buffer, as the content is not needed.
        received += length;
        if (complete) c->Shutdown();
        else c->Recv(buffer.data(), buffer.size(), false);
    }
    void HTTPClientRecvCanceled(IHTTPClient*, uint8_t*) override {}
    void HTTPClientRequestComplete(IHTTPClient* c) override { c->Recv(buffer.data(), buffer.size(), false); }

    IIoMux* iomux;
    IHTTPClient* client;
    std::vector<uint8_t> buffer;
    uint64_t received = 0;
    uint32_t reason = 99;
};

void BM_HttpClientDownload(benchmark::State& state)
{
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    TCPSocketProvider tcp;
    TLSSocketProvider* tls = CreateTLSSocketProvider(&tcp);
    for (auto _ : state) {
        IIoMux* iomux = IIoMux::Create(true, 0);
        Download d(iomux, &tcp, tls);
        d.client->Connect(Url().c_str());
        iomux->Run();
        if (d.received != FILE_SIZE || d.reason != HTTP_SHUTDOWN_NORMAL) state.SkipWithError("download incomplete");
        // The client goes before the iomux it was created with. The pointer is then cleared
        // because d is destroyed only at the end of the iteration and its destructor deletes
        // client again, which does nothing on null.
        delete d.client;
        d.client = nullptr;
        delete iomux;
    }
    delete tls;
    state.SetBytesProcessed(int64_t(state.iterations() * FILE_SIZE));
}

void BM_CurlDownload(benchmark::State& state)
{
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    // The body is discarded and only the byte count reaches stdout, where the loop reads it. With
    // -f an HTTP error gives a non-zero exit code.
    std::string cmd = "curl -s -f -o /dev/null -w '%{size_download}' " + Url();
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        char out[64] = {};
        size_t n = p ? fread(out, 1, sizeof(out) - 1, p) : 0;
        int rc = p ? pclose(p) : -1;
        out[n] = 0;
        // A failed popen leaves rc at -1 and so lands here too. The byte count catches a transfer
        // that ended short.
        if (rc != 0 || strtoull(out, nullptr, 10) != FILE_SIZE) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * FILE_SIZE));
}

// Wall time is used because nginx and curl work in other processes, whose CPU time this process's
// own clock would miss.
BENCHMARK(BM_HttpClientDownload)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownload)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);


}

int main(int argc, char** argv)
{
    debug->SetLogging(false);
    // Writing to a closed connection then returns an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    if (!HaveProgram("nginx") || !HaveProgram("curl"))
        failure = "nginx and curl are needed (apt-get install nginx-light curl)";
    else if (!StartNginx())
        failure = "nginx did not start";
    // The first read of the file fills the page cache; neither contender
    // should pay for that.
    else if (system(("curl -s -o /dev/null " + Url()).c_str()) != 0)
        failure = "curl could not fetch the file";
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    StopNginx();
    double ours = 0, curl = 0;
    for (auto& r : reporter.rates) {
        // Matched as a prefix, since the library appends run settings such as the iteration count
        // to the name.
        if (r.first.find("BM_HttpClientDownload") == 0) ours = r.second;
        if (r.first.find("BM_CurlDownload") == 0) curl = r.second;
    }
    // A rate stays 0 when its benchmark reported none, so the division happens only with two real
    // results.
    if (ours > 0 && curl > 0)
        printf("\nHTTP client %.0f MB/s, curl %.0f MB/s: ratio %.2fx curl (target at least 0.90x)\n", ours / 1e6,
               curl / 1e6, ours / curl);
    else
        printf("\nno ratio: %s\n", failure.empty() ? "a download failed" : failure.c_str());
    benchmark::Shutdown();
    return 0;
}
