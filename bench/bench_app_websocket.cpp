// App websocket sessions under load: logged-in sessions of an app service
// answer "Test" through the web server and its plugin socket, side by side
// with a libwebsockets server (one service thread, default options) that
// parses each message with json_io and gives the same answer. One
// libwebsockets client drives both: 32 connections with 8 messages in
// flight each for 10 s a side a round, in alternating rounds through
// bench_compare.h.
//
//   scripts/bench bench_app_websocket
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "bench/bench_lws.h"
#include "bench/bench_our_server.h"
#include "tests/appservice/demo_service.h"

namespace {

constexpr int CONNECTIONS = 32;
constexpr int IN_FLIGHT = 8;
constexpr int SECONDS = 10;
const char PASSWORD[] = "bench password";

std::string TestRequest(int conn, unsigned seq, const std::string&)
{
    char text[64];
    snprintf(text, sizeof(text), "{\"mt\":\"Test\",\"src\":\"c%d.%u\"}", conn, seq);
    return text;
}

double Run(uint16_t port, const char* path, bool login)
{
    benchlws::ClientSpec spec;
    spec.path = path;
    spec.password = login ? PASSWORD : nullptr;
    spec.request = TestRequest;
    spec.answer = "TestResult";
    spec.connections = CONNECTIONS;
    spec.inFlight = IN_FLIGHT;
    spec.seconds = SECONDS;
    const double rate = benchlws::Run(port, spec);
    return rate > 0 ? rate : BenchFail("the connections did not all come up");
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_app_websocket", argc, argv);
    lws_set_log_level(0, nullptr);
    char dir[] = "/tmp/ordalis-bench-appws-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    BenchOurServer ours;
    apptest::DemoService* service = nullptr;
    bool up = ours.Start(
        dir,
        [&](const BenchOurServer::Env& env) {
            AppServiceParams params;
            params.serviceID = "bench";
            service = new apptest::DemoService(env.iomux, env.tcp, &params, env.plugins, env.local);
            AppInstanceParams app;
            app.appName = "demo";
            app.appDomain = "example.com";
            app.appPassword = PASSWORD;
            app.webserver = env.pluginSocket;
            app.webserverPath = "demo";
            service->AppStart(&app);
        },
        [&] { return service->last && service->last->Ready(); });
    if (!up) {
        fprintf(stderr, "our server did not come up\n");
        return 1;
    }
    benchlws::Echo anchor({"Test", "TestResult"});
    if (!anchor.Start()) {
        fprintf(stderr, "the libwebsockets server did not come up\n");
        return 1;
    }
    bench.Note("work: \"Test\" / \"TestResult\" round trips, " + std::to_string(CONNECTIONS) +
               " websocket connections x " + std::to_string(IN_FLIGHT) + " in flight, " + std::to_string(SECONDS) +
               " s a side a round; ours: logged-in app sessions through the web server and its plugin socket; "
               "anchor: a libwebsockets server (one service thread, default options) parsing with json_io");
    bench.Compare("app websocket round trips", "msg/s", BENCH_HIGHER_IS_BETTER,
                  [&] { return Run(ours.port, "/demo", true); },
                  {{"libwebsockets 1 thread + json_io", [&] { return Run(anchor.port, "/", false); }, 0.8}});
    const int status = bench.Finish();
    anchor.Stop();
    ours.Stop();
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str())) {
    }
    return status;
}
