// App websocket sessions under load: logged-in sessions of an app service
// answer "Test" through the web server and its plugin socket, side by side
// with a libwebsockets server (one service thread, default options) that
// parses each message with json_io and gives the same answer. One
// libwebsockets client drives both: 32 connections with 8 messages in
// flight each for 10 s, the two alternating for five rounds. Prints the
// messages per second of both and min / median / max of the ratio.
//
//   scripts/bench bench_app_websocket
#include <libwebsockets.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "appservice/app_login.h"
#include "network/client_tcp_socket.h"
#include "network/client_ud_socket.h"
#include "network/tls_socket.h"
#include "runtime/iomux.h"
#include "runtime/json_io.h"
#include "tests/appservice/demo_service.h"
#include "tests/network/test_ports.h"
#include "webserver/app_service_args.h"
#include "webserver/webserver.h"

namespace {

constexpr int CONNECTIONS = 32;
constexpr int IN_FLIGHT = 8;
constexpr int SECONDS = 10;
constexpr int ROUNDS = 5;
const char PASSWORD[] = "bench password";

// ---------------------------------------------------------------- ours

class Ours : public UWebserver, public UIoExec {
public:
    bool Start(const std::string& dir)
    {
        socketPath = dir + "/w";
        port = testports::LoopbackPort();
        thread = std::thread([this]() { Loop(); });
        for (int i = 0; i < 400 && !ready; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (IIoMux* m = iomux.load()) m->SetExecLocked(&probe, nullptr);
        }
        return ready;
    }
    void Stop()
    {
        iomux.load()->SetExecLocked(this, nullptr);
        thread.join();
    }
    void WebserverInitDone(uint16, uint16) override {}
    void IoExec(void*) override { iomux.load()->OnShutdown(); }

    struct Probe : UIoExec {
        Ours* ours;
        void IoExec(void*) override
        {
            if (ours->service && ours->service->last && ours->service->last->Ready()) ours->ready = true;
        }
    } probe;

    void Loop()
    {
        IIoMux* mux = IIoMux::Create(true, 0);
        std::string http = "--http=" + std::to_string(port);
        std::string https = "--https=" + std::to_string(testports::LoopbackPort());
        std::string plugins = "--webserver=" + socketPath;
        char* argv[] = { (char*)"bench", &http[0], &https[0], &plugins[0] };
        ParseAppServiceArgsInto(&args, 4, argv);
        ClientTCPSocketProvider* tcp = CreateClientTCPSocketProvider();
        ClientUDSocketProvider* local = CreateClientUDSocketProvider();
        TLSSocketProvider* tls = CreateTLSSocketProvider(tcp);
        Webserver* server = new Webserver(mux, tcp, tls, local, &args);
        server->Start(this);
        IWebserverPluginProvider* provider = CreateWebserverPluginProvider();
        AppServiceParams params;
        params.serviceID = "bench";
        apptest::DemoService* s = new apptest::DemoService(mux, tcp, &params, provider, local);
        AppInstanceParams app;
        app.appName = "demo";
        app.appDomain = "example.com";
        app.appPassword = PASSWORD;
        app.webserver = socketPath.c_str();
        app.webserverPath = "demo";
        s->AppStart(&app);
        service = s;
        probe.ours = this;
        iomux = mux;
        mux->Run();
        // The process ends right after; the objects go with it.
    }

    std::atomic<IIoMux*> iomux{ nullptr };
    std::atomic<bool> ready{ false };
    apptest::DemoService* service = nullptr;
    AppServiceArgs args;
    std::string socketPath;
    uint16_t port = 0;
    std::thread thread;
};

// ---------------------------------------------------------------- anchor

struct AnchorSession {
    std::string in;
    std::deque<std::string>* out;
};

int AnchorCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len)
{
    AnchorSession* s = static_cast<AnchorSession*>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        new (&s->in) std::string;
        s->out = new std::deque<std::string>;
        break;
    case LWS_CALLBACK_RECEIVE: {
        s->in.append(static_cast<const char*>(in), len);
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi)) break;
        std::vector<char> text(s->in.begin(), s->in.end());
        text.push_back(0);
        s->in.clear();
        json_io msg(text.data());
        if (!msg.decode()) return -1;
        uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
        const char* mt = msg.get_string(base, "mt");
        if (!mt || strcmp(mt, "Test")) break;
        std::string answer(LWS_PRE + 64 + 6 * text.size(), '\0');
        json_io reply(&answer[LWS_PRE]);
        uint16 r = reply.add_object(JSON_ID_NONE, nullptr);
        reply.add_string(r, "mt", "TestResult");
        reply.add_string(r, "src", msg.get_string(base, "src"));
        answer.resize(LWS_PRE + reply.encode());
        s->out->push_back(std::move(answer));
        lws_callback_on_writable(wsi);
        break;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE:
        if (!s->out->empty()) {
            std::string& m = s->out->front();
            lws_write(wsi, reinterpret_cast<unsigned char*>(&m[LWS_PRE]), m.size() - LWS_PRE, LWS_WRITE_TEXT);
            s->out->pop_front();
            if (!s->out->empty()) lws_callback_on_writable(wsi);
        }
        break;
    case LWS_CALLBACK_CLOSED:
        if (s->out) {
            delete s->out;
            s->in.~basic_string();
            s->out = nullptr;
        }
        break;
    default:
        break;
    }
    return 0;
}

class Anchor {
public:
    bool Start()
    {
        port = testports::LoopbackPort();
        static lws_protocols protocols[] = { { "anchor", AnchorCallback, sizeof(AnchorSession), 65536, 0, nullptr, 0 },
                                             { nullptr, nullptr, 0, 0, 0, nullptr, 0 } };
        lws_context_creation_info info;
        memset(&info, 0, sizeof(info));
        info.port = port;
        info.iface = "127.0.0.1";
        info.protocols = protocols;
        context = lws_create_context(&info);
        if (!context) return false;
        thread = std::thread([this]() {
            while (!stop) lws_service(context, 0);
        });
        return true;
    }
    void Stop()
    {
        stop = true;
        lws_cancel_service(context);
        thread.join();
        lws_context_destroy(context);
    }
    lws_context* context = nullptr;
    std::atomic<bool> stop{ false };
    std::thread thread;
    uint16_t port = 0;
};

// ---------------------------------------------------------------- client

struct Connection {
    lws* wsi = nullptr;
    bool login = false;
    bool ready = false;
    bool failed = false;
    std::string in;
    std::deque<std::string> out;
    unsigned next = 0;
    int index = 0;
};

struct Drive {
    std::vector<Connection> conns;
    std::atomic<long> answered{ 0 };
    bool counting = false;
};

Drive* drive = nullptr;

void Queue(Connection* c, const std::string& text)
{
    c->out.push_back(std::string(LWS_PRE, '\0') + text);
    lws_callback_on_writable(c->wsi);
}

void SendTest(Connection* c)
{
    char text[64];
    snprintf(text, sizeof(text), "{\"mt\":\"Test\",\"src\":\"c%d.%u\"}", c->index, c->next++);
    Queue(c, text);
}

void Start(Connection* c)
{
    c->ready = true;
    for (int i = 0; i < IN_FLIGHT; i++) SendTest(c);
}

int ClientCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len)
{
    Connection* c = static_cast<Connection*>(user);
    switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        if (c->login) Queue(c, "{\"mt\":\"AppChallenge\"}");
        else Start(c);
        break;
    case LWS_CALLBACK_CLIENT_RECEIVE: {
        c->in.append(static_cast<const char*>(in), len);
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi)) break;
        std::vector<char> text(c->in.begin(), c->in.end());
        text.push_back(0);
        c->in.clear();
        json_io msg(text.data());
        if (!msg.decode()) return -1;
        uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
        const char* mt = msg.get_string(base, "mt");
        if (!mt) return -1;
        if (!strcmp(mt, "TestResult")) {
            if (drive->counting) drive->answered++;
            SendTest(c);
        }
        else if (!strcmp(mt, "AppChallengeResult")) {
            char digest[APP_HEX_DIGEST_SIZE];
            AppLoginDigest("bench", "example.com", "bench", "g", "Bench", nullptr, msg.get_string(base, "challenge"),
                           PASSWORD, digest);
            Queue(c, std::string("{\"mt\":\"AppLogin\",\"app\":\"bench\",\"domain\":\"example.com\",\"sip\":\"bench\","
                                 "\"guid\":\"g\",\"dn\":\"Bench\",\"digest\":\"") + digest + "\"}");
        }
        else if (!strcmp(mt, "AppLoginResult")) {
            if (!msg.get_bool(base, "ok")) return -1;
            Start(c);
        }
        break;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        if (!c->out.empty()) {
            std::string& m = c->out.front();
            lws_write(wsi, reinterpret_cast<unsigned char*>(&m[LWS_PRE]), m.size() - LWS_PRE, LWS_WRITE_TEXT);
            c->out.pop_front();
            if (!c->out.empty()) lws_callback_on_writable(wsi);
        }
        break;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_CLIENT_CLOSED:
        if (c) c->failed = true;
        break;
    default:
        break;
    }
    return 0;
}

// Answers per second against one server; 0 when the connections did not
// all come up.
double Run(uint16_t port, const char* path, bool login)
{
    static lws_protocols protocols[] = { { "client", ClientCallback, 0, 65536, 0, nullptr, 0 },
                                         { nullptr, nullptr, 0, 0, 0, nullptr, 0 } };
    lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    lws_context* context = lws_create_context(&info);
    Drive d;
    drive = &d;
    d.conns.resize(CONNECTIONS);
    for (int i = 0; i < CONNECTIONS; i++) {
        Connection* c = &d.conns[i];
        c->login = login;
        c->index = i;
        lws_client_connect_info ci;
        memset(&ci, 0, sizeof(ci));
        ci.context = context;
        ci.address = "127.0.0.1";
        ci.port = port;
        ci.path = path;
        ci.host = "127.0.0.1";
        ci.userdata = c;
        ci.pwsi = &c->wsi;
        ci.local_protocol_name = "client";
        lws_client_connect_via_info(&ci);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto allReady = [&] {
        for (Connection& c : d.conns)
            if (!c.ready) return false;
        return true;
    };
    while (!allReady() && std::chrono::steady_clock::now() < until) lws_service(context, 0);
    double rate = 0;
    if (allReady()) {
        d.counting = true;
        auto start = std::chrono::steady_clock::now();
        auto end = start + std::chrono::seconds(SECONDS);
        while (std::chrono::steady_clock::now() < end) lws_service(context, 0);
        d.counting = false;
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rate = d.answered / took;
    }
    lws_context_destroy(context);
    drive = nullptr;
    return rate;
}

}  // namespace

int main()
{
    lws_set_log_level(0, nullptr);
    char dir[] = "/tmp/ordalis-bench-appws-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    Ours ours;
    if (!ours.Start(dir)) {
        fprintf(stderr, "our server did not come up\n");
        return 1;
    }
    Anchor anchor;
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
