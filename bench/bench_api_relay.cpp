// API requests through the relay: web-app client sessions send "ApiRequest"
// to a core service, a local session on the relay's Unix-domain socket that
// answers each with "ApiResult", which the relay routes back by "client".
// The anchor is nginx (one worker) proxying the same websocket connections
// to the libwebsockets JSON echo of bench_app_websocket, which parses each
// request and answers it. One libwebsockets client drives both: 16
// connections with 8 requests in flight each, logging in to the relay and
// waiting for the service's "RegisterApi" first. Round trips per second,
// min / median / max of the ratio ours/anchor over the rounds.
//
//   scripts/bench bench_api_relay
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "appservice/api_local_stream.h"
#include "appservice/api_relay.h"
#include "bench/bench_compare.h"
#include "bench/bench_lws.h"
#include "bench/bench_nginx.h"
#include "bench/bench_our_server.h"
#include "runtime/debug.h"
#include "runtime/json_io.h"

namespace {

constexpr int CONNECTIONS = 16;
constexpr int IN_FLIGHT = 8;
constexpr double SECONDS = 5;
const char PASSWORD[] = "bench relay password";
const char API[] = "bench.echo";
// The anchor has no provider to name; a name as long as the relay's.
const char ANCHOR_PROVIDER[] = "@local-00000000-0000-0000-0000-000000000000";

std::string Request(int conn, unsigned seq, const std::string& provider)
{
    char text[256];
    snprintf(text, sizeof(text),
             "{\"mt\":\"ApiRequest\",\"apiId\":\"%s\",\"provider\":\"%s\",\"consumer\":\"c%d\",\"src\":\"c%d.%u\","
             "\"msg\":{\"mt\":\"Echo\"}}",
             API, provider.empty() ? ANCHOR_PROVIDER : provider.c_str(), conn, conn, seq);
    return text;
}

// The core service: a local session on the relay's socket that registers
// the API and answers every request, reading objects back to back as the
// relay's own local sessions do.
class LocalService {
public:
    bool Start(const std::string& path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        std::string reg = std::string("{\"mt\":\"RegisterApi\",\"apiId\":\"") + API + "\",\"title\":\"Bench\"}";
        if (!WriteAll(reg)) return false;
        thread = std::thread([this] { Serve(); });
        return true;
    }
    void Stop()
    {
        if (fd < 0) return;
        shutdown(fd, SHUT_RDWR);
        thread.join();
        close(fd);
        fd = -1;
    }

private:
    void Serve()
    {
        std::string out;
        for (;;) {
            ssize_t n = read(fd, stream.FreeSpace(), stream.FreeSize());
            if (n <= 0) return;
            out.clear();
            bool ok = stream.Received(size_t(n), [&](char* text, size_t) { Answer(text, &out); });
            if (!ok || (!out.empty() && !WriteAll(out))) return;
        }
    }
    void Answer(char* text, std::string* out)
    {
        json_io msg(text);
        if (!msg.decode()) return;
        uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
        const char* mt = msg.get_string(base, "mt");
        if (!mt || strcmp(mt, "ApiRequest")) return;
        char reply[1024];
        json_io r(reply);
        uint16 o = r.add_object(JSON_ID_NONE, nullptr);
        r.add_string(o, "mt", "ApiResult");
        r.add_string(o, "apiId", msg.get_string(base, "apiId"));
        r.add_string(o, "client", msg.get_string(base, "client"));
        r.add_string(o, "consumer", msg.get_string(base, "consumer"));
        r.add_string(o, "src", msg.get_string(base, "src"));
        uint16 m = r.add_object(o, "msg");
        r.add_string(m, "mt", "EchoResult");
        out->append(reply, r.encode());
    }
    bool WriteAll(const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t w = write(fd, text.data() + done, text.size() - done);
            if (w <= 0) return false;
            done += size_t(w);
        }
        return true;
    }

    int fd = -1;
    ApiLocalStream stream;
    std::thread thread;
};

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_api_relay", argc, argv);
    lws_set_log_level(0, nullptr);
    debug->logging = false;
    char dir[] = "/tmp/ordalis-bench-apirelay-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string socketPath = std::string(dir) + "/a";

    BenchOurServer ours;
    ApiRelayService* service = nullptr;
    bool up = ours.Start(
        dir,
        [&](const BenchOurServer::Env& env) {
            AppServiceParams params;
            params.serviceID = "apirelay";
            service = new ApiRelayService(env.iomux, env.local, env.plugins, &params, socketPath.c_str());
            AppInstanceParams app;
            app.appName = "apirelay";
            app.appDomain = "localhost";
            app.appPassword = PASSWORD;
            app.webserver = env.pluginSocket;
            app.webserverPath = "apirelay";
            service->AppStart(&app);
        },
        [&] {
            struct stat st;
            auto* relay = static_cast<ApiRelay*>(service->FindInstance("apirelay", "localhost"));
            return relay && relay->IsWebRootSet() && stat(socketPath.c_str(), &st) == 0;
        });
    LocalService local;
    if (!up || !local.Start(socketPath)) {
        fprintf(stderr, "our relay did not come up\n");
        return 1;
    }
    benchlws::Echo echo({"ApiRequest", "ApiResult"});
    BenchNginx nginx;
    if (!echo.Start() || !nginx.StartWebsocketProxy(dir, echo.port)) {
        fprintf(stderr, "the anchor did not come up: %s\n", nginx.Failure().c_str());
        return 1;
    }

    benchlws::ClientSpec spec;
    spec.request = Request;
    spec.answer = "ApiResult";
    spec.connections = CONNECTIONS;
    spec.inFlight = IN_FLIGHT;
    spec.seconds = SECONDS;
    benchlws::ClientSpec oursSpec = spec;
    oursSpec.path = "/apirelay/client";
    oursSpec.password = PASSWORD;
    oursSpec.announce = "RegisterApi";
    oursSpec.peerMember = "provider";

    auto side = [](uint16_t port, const benchlws::ClientSpec& s) {
        double rate = benchlws::Run(port, s);
        return rate > 0 ? rate : BenchFail("the connections did not all come up");
    };
    bench.Note("work: \"ApiRequest\" / \"ApiResult\" round trips, " + std::to_string(CONNECTIONS) +
               " websocket connections x " + std::to_string(IN_FLIGHT) + " in flight, " +
               std::to_string(int(SECONDS)) + " s a side a round; ours: client sessions on /apirelay/client, a "
               "local session on the relay's Unix socket answering; anchor: " + nginx.Settings() +
               ", to a libwebsockets echo (one service thread) parsing with json_io");
    bench.Compare("API relay round trips", "req/s", BENCH_HIGHER_IS_BETTER,
                  [&] { return side(ours.port, oursSpec); },
                  {{"nginx 1 worker ws proxy + lws echo", [&] { return side(nginx.Port(), spec); }, 0.7}});
    int status = bench.Finish();
    nginx.Stop();
    echo.Stop();
    local.Stop();
    ours.Stop();
    if (system((std::string("rm -rf ") + dir).c_str())) {
    }
    return status;
}
