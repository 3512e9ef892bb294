// Downloads a 1 GiB file from nginx on loopback with the HTTP client and
// with libcurl used as a library (an easy handle per download, the same
// 1 MiB receive buffer, the data discarded in its write callback), one
// download each per round. The file is sparse (reads as zeros) in a
// temporary folder of the run and read once before the rounds, so the disk
// is not what is measured.
//
//   scripts/bench bench_http_client [--rounds N]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bench/bench_compare.h"
#include "bench/bench_nginx.h"
#include "network/http_client.h"
#include "network/tcp_socket.h"
#include "network/tls_socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

constexpr uint64_t FILE_SIZE = 1ULL << 30;
constexpr size_t RECV_SIZE = 1 << 20;

std::string url;

// Reads the whole file once and counts the bytes.
class Download : public UHTTPClient {
public:
    Download(IIoMux* iomux, ISocketProvider* tcp, ISocketProvider* tls) : iomux(iomux), buffer(RECV_SIZE)
    {
        client = IHTTPClient::Create(iomux, tcp, tls, this, nullptr);
    }
    ~Download() { delete client; }

    void HTTPClientConnectComplete(IHTTPClient* c) override
    {
        c->SetRequestType(HTTP_GET, "/big.bin", 0, nullptr);
        c->Send(nullptr, 0, true);
    }
    void HTTPClientShutdown(IHTTPClient*, uint32_t r) override
    {
        reason = r;
        iomux->OnShutdown();
    }
    void HTTPClientSendResult(IHTTPClient*) override {}
    void HTTPClientRecvResult(IHTTPClient* c, uint8_t*, size_t length, bool complete) override
    {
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

double Ours(TCPSocketProvider* tcp, TLSSocketProvider* tls)
{
    IIoMux* iomux = IIoMux::Create(true, 0);
    Download d(iomux, tcp, tls);
    const double took = BenchSeconds([&] {
        d.client->Connect(url.c_str());
        iomux->Run();
    });
    const bool whole = d.received == FILE_SIZE && d.reason == HTTP_SHUTDOWN_NORMAL;
    delete d.client;
    d.client = nullptr;
    delete iomux;
    return whole ? FILE_SIZE / 1e6 / took : BenchFail("download incomplete");
}

size_t Discard(char*, size_t size, size_t count, void* received)
{
    *static_cast<uint64_t*>(received) += size * count;
    return size * count;
}

double Libcurl()
{
    uint64_t received = 0;
    CURLcode rc = CURLE_OK;
    const double took = BenchSeconds([&] {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(RECV_SIZE));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    });
    if (rc != CURLE_OK) return BenchFail(std::string("libcurl: ") + curl_easy_strerror(rc));
    return received == FILE_SIZE ? FILE_SIZE / 1e6 / took : BenchFail("libcurl download incomplete");
}

}  // namespace

int main(int argc, char** argv)
{
    debug->SetLogging(false);
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    BenchRounds bench("bench_http_client", argc, argv);
    char name[] = "/tmp/ordalis_bench_http_XXXXXX";
    if (!mkdtemp(name)) return 1;
    const std::string dir = name;
    mkdir((dir + "/www").c_str(), 0755);
    int fd = open((dir + "/www/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    const bool made = fd >= 0 && ftruncate(fd, off_t(FILE_SIZE)) == 0;
    if (fd >= 0) close(fd);
    BenchNginx nginx;
    std::string failure;
    if (system("command -v nginx >/dev/null 2>&1") != 0) failure = "nginx is not installed";
    else if (!made) failure = "could not make the file";
    else if (!nginx.Start(dir, dir + "/www")) failure = nginx.Failure();
    url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/big.bin";
    TCPSocketProvider tcp;
    TLSSocketProvider* tls = CreateTLSSocketProvider(&tcp);
    // The first read of the file fills the page cache; neither side should pay for that.
    if (failure.empty() && Libcurl() <= 0) failure = BenchFailure();
    bench.Note("1 GiB over loopback from " + nginx.Settings() + "; receive buffer 1 MiB on both sides; "
               "libcurl " + curl_version_info(CURLVERSION_NOW)->version + " easy handle per download, data discarded "
               "in its write callback");
    if (failure.empty()) {
        bench.Compare("download 1 GiB", "MB/s", BENCH_HIGHER_IS_BETTER, [&] { return Ours(&tcp, tls); },
                      {{"libcurl (easy, 1 MiB buffer)", Libcurl, 1.0}});
    } else {
        bench.Compare("download 1 GiB", "MB/s", BENCH_HIGHER_IS_BETTER, [&] { return BenchFail(failure); },
                      {{"libcurl (easy, 1 MiB buffer)", Libcurl, 1.0}});
    }
    delete tls;
    nginx.Stop();
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    curl_global_cleanup();
    return bench.Finish();
}
