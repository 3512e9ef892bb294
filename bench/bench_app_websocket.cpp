// App websocket sessions under load: logged-in sessions of an app service
// answer "Test" through the web server and its plugin socket, side by side
// with a libwebsockets server (one service thread, default options) that
// parses each message with json_io and gives the same answer. One
// libwebsockets client drives both: 32 connections with 8 messages in
// flight each for 10 s, the two alternating for five rounds. Prints the
// messages per second of both and min / median / max of the ratio.
//
//   scripts/bench bench_app_websocket
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_lws.h"
#include "bench/bench_our_server.h"
#include "tests/appservice/demo_service.h"

namespace {

constexpr int CONNECTIONS = 32;
constexpr int IN_FLIGHT = 8;
constexpr int SECONDS = 10;
constexpr int ROUNDS = 5;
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
    return benchlws::Run(port, spec);
}

}  // namespace

int main()
{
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
    std::vector<double> ratios;
    for (int round = 1; round <= ROUNDS; round++) {
        double a = Run(ours.port, "/demo", true);
        double b = Run(anchor.port, "/", false);
        double ratio = b > 0 ? a / b : 0;
        ratios.push_back(ratio);
        printf("round %d: ordalis %.0f msg/s, libwebsockets %.0f msg/s, ratio %.3f\n", round, a, b, ratio);
        fflush(stdout);
    }
    std::sort(ratios.begin(), ratios.end());
    printf("bench_app_websocket: ratio ours/libwebsockets (Test answers per second, %d connections x %d in flight, "
           "%d s): min %.3f median %.3f max %.3f (target 0.8)\n",
           CONNECTIONS, IN_FLIGHT, SECONDS, ratios.front(), ratios[ratios.size() / 2], ratios.back());
    anchor.Stop();
    ours.Stop();
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str())) {
    }
    return 0;
}
