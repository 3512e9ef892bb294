// Remote call control, calls one at a time: a web app (our app websocket
// client, its own loop thread) logs in on the signaling instance's
// "/signaling" path behind the embedded web server, takes a user and then,
// 2000 times in a row, sends "UserCall", waits for the "CallInfo" with
// "r-conn" (a PBX peer on loopback, libwebsockets on its own thread, answers
// every set-up at once), sends "UserClear" and waits for the call's "del".
// Anchor: baresip driven through its ctrl_tcp module (dial, CALL_ESTABLISHED,
// hangup, CALL_CLOSED) against SIPp's built-in uas over UDP on loopback, the
// same 2000 calls in the same run. Figure: calls per second.
//
// Neither side carries media: what is measured is the control of the call.
// Ours has media sessions that are ready at once and send nothing; baresip
// runs without sound modules, so it has no audio source or player and sends
// no RTP (it still binds its RTP and RTCP sockets for each call's offer and
// sends its RTCP, as it always does). Real media would need a media end
// behind our PBX peer; what a call's media costs is bench_call's business.
//
// Every wait has a deadline, and a command baresip refuses ends the run with
// its reason, so a broken anchor is an error, never a hang.
//
//   scripts/bench bench_rcc
#include <libwebsockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appservice/appwebsocket_client.h"
#include "bench/bench_compare.h"
#include "bench/bench_cpu.h"
#include "bench/bench_instant_media.h"
#include "deviceio/audio_io.h"
#include "media/media.h"
#include "network/client_tcp_socket.h"
#include "network/client_ud_socket.h"
#include "network/dns.h"
#include "network/local_storage.h"
#include "network/tls_socket.h"
#include "runtime/iomux.h"
#include "runtime/json_io.h"
#include "signaling/signaling.h"
#include "tests/loop_thread.h"
#include "tests/network/test_ports.h"
#include "webserver/app_service_args.h"
#include "webserver/plugin/webserver_plugin.h"
#include "webserver/webserver.h"

namespace {

constexpr int CALLS = 2000;
const char PBX_PASSWORD[] = "bench pbx password";
const char APP_PASSWORD[] = "bench app password";
const char SERVER_PASSWORD[] = "bench server password";

// ---------------------------------------------------------------- the PBX peer

struct Peer {
    lws* wsi = nullptr;
    std::string in;
    std::deque<std::string> out;
    std::mutex m;
    std::condition_variable cv;
    bool up = false;
};

Peer* peer = nullptr;

void Queue(const std::string& text)
{
    peer->out.push_back(std::string(LWS_PRE, '\0') + text);
    if (peer->wsi) lws_callback_on_writable(peer->wsi);
}

void Received(const char* text)
{
    std::vector<char> buf(text, text + strlen(text) + 1);
    json_io msg(buf.data());
    if (!msg.decode()) return;
    uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
    const char* mt = msg.get_string(base, "mt");
    if (!mt) return;
    if (!strcmp(mt, "AppChallenge")) Queue(R"({"mt":"AppChallengeResult","challenge":"0123456789abcdef"})");
    else if (!strcmp(mt, "AppLogin")) Queue(R"({"mt":"AppLoginResult","ok":true})");
    else if (!strcmp(mt, "Register")) {
        Queue(R"({"mt":"RegisterResult","api":"PbxSignal","src":"registration","prefixIntl":"00","prefixNtl":"0"})");
        std::lock_guard<std::mutex> g(peer->m);
        peer->up = true;
        peer->cv.notify_all();
    }
    else if (!strcmp(mt, "Signaling")) {
        uint16 sig = msg.get_object(base, "sig");
        const char* type = msg.get_string(sig, "type");
        int call = msg.get_int(base, "call");
        if (!type || strcmp(type, "setup") || msg.get_int(sig, "channel") != -1) return;
        char conn[1024];
        snprintf(conn, sizeof(conn),
                 R"({"mt":"Signaling","api":"PbxSignal","src":"registration","call":%d,"sig":{"type":"conn",)"
                 R"("channels_cmd":"SELECT","channels":{"source":"REMOTE","ch":[{"coder":"G711A","rate":8000,"pt":8,)"
                 R"("xmit":20,"recv":20,"addr":"192.0.2.77","port":40000},{"coder":"DTMF","pt":101,)"
                 R"("addr":"192.0.2.77","port":40000}],"audio_rtcp_mux":true,"audio_ice":{"usr":"pbxu",)"
                 R"("pwd":"pbxpassword0123456789","fingerprint":"ABABABAB","candidate":[{"foundation":"1",)"
                 R"("addr":"192.0.2.77","rtp":40000,"rtp_prio":2130706431,"type":"HOST"}]}}}})",
                 call);
        Queue(conn);
    }
}

int PeerCallback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len)
{
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        peer->wsi = wsi;
        break;
    case LWS_CALLBACK_RECEIVE:
        peer->in.append(static_cast<const char*>(in), len);
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi)) break;
        Received(peer->in.c_str());
        peer->in.clear();
        break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        if (!peer->out.empty()) {
            std::string& s = peer->out.front();
            lws_write(wsi, reinterpret_cast<unsigned char*>(&s[LWS_PRE]), s.size() - LWS_PRE, LWS_WRITE_TEXT);
            peer->out.pop_front();
            if (!peer->out.empty()) lws_callback_on_writable(wsi);
        }
        break;
    case LWS_CALLBACK_CLOSED:
        if (peer->wsi == wsi) peer->wsi = nullptr;
        break;
    default:
        break;
    }
    return 0;
}

// ---------------------------------------------------------------- our side

using benchsig::InstantMedia;
using benchsig::InstantMediaProvider;
using benchsig::QuietAudioIo;

class ServerUser : public UWebserver {
public:
    void WebserverInitDone(uint16 http, uint16) override
    {
        std::lock_guard<std::mutex> g(m);
        httpPort = http;
        done = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint16 httpPort = 0;
};

// The web app: one user, then calls placed and cleared one at a time.
class RccApp : public UAppWebsocketClient {
public:
    void AppWebsocketClientConnectComplete(IAppWebsocketClient*) override
    {
        connected = true;
        client->MessageSendText(R"({"mt":"UserInitialize","api":"RCC","src":"bench"})");
        // The client reads on only once the user has taken the login.
        client->MessageComplete();
    }
    void AppWebsocketClientMessage(IAppWebsocketClient*, json_io* msg, uint16 base, const char* mt,
                                   const char*) override
    {
        if (!strcmp(mt, "UserInitializeResult")) {
            std::lock_guard<std::mutex> g(m);
            user = msg->get_unsigned(base, "user");
            ready = true;
            cv.notify_all();
        }
        else if (!strcmp(mt, "UserCallResult")) {
            bool present = false;
            unsigned call = msg->get_unsigned(base, "call", &present);
            if (present) current = call;
            else {
                // The previous call is still winding down: ask again.
                retries++;
                Dial();
            }
        }
        else if (!strcmp(mt, "CallInfo") && msg->get_unsigned(base, "call") == current) {
            const char* what = msg->get_string(base, "msg");
            if (what && !strcmp(what, "r-conn")) {
                char text[128];
                snprintf(text, sizeof(text), R"({"mt":"UserClear","api":"RCC","src":"c","call":%u})", current);
                client->MessageSendText(text);
            }
            else if (what && !strcmp(what, "del")) {
                current = 0;
                if (--remaining > 0) Dial();
                else {
                    std::lock_guard<std::mutex> g(m);
                    done = true;
                    cv.notify_all();
                }
            }
        }
        client->MessageComplete();
    }
    void AppWebsocketClientClosed(IAppWebsocketClient*) override { closed = true; }
    void Dial()
    {
        char text[128];
        snprintf(text, sizeof(text), R"({"mt":"UserCall","api":"RCC","src":"d","user":%u,"e164":"201"})", user);
        client->MessageSendText(text);
    }

    IAppWebsocketClient* client = nullptr;
    unsigned user = 0;
    unsigned current = 0;
    int remaining = 0;
    long retries = 0;
    bool closed = false;
    bool connected = false;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    bool done = false;
};

using testloop::LoopThread;

// CPU microseconds per call of each round, for the notes: a side that waits
// on its own timers would show it here.
std::vector<double> ourCpuPerCall, anchorCpuPerCall;

double MedianOf(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Ours's CPU is the whole process: the web app's loop, the web server and
// signaling loop, and the PBX peer's thread.
double OurRound(LoopThread* appLoop, RccApp* app)
{
    {
        std::lock_guard<std::mutex> g(app->m);
        app->done = false;
    }
    const double cpu = BenchProcessCpu();
    double begin = BenchNow();
    appLoop->Run([&] {
        app->remaining = CALLS;
        app->Dial();
    });
    std::unique_lock<std::mutex> lock(app->m);
    if (!app->cv.wait_for(lock, std::chrono::seconds(600), [&] { return app->done; }))
        return BenchFail("the calls did not finish within 600 s");
    const double took = BenchNow() - begin;
    ourCpuPerCall.push_back((BenchProcessCpu() - cpu) * 1e6 / CALLS);
    return CALLS / took;
}

// ---------------------------------------------------------------- the anchor

// The longest any one command to baresip may take, its answer and the event
// it leads to included. A call on loopback takes milliseconds; this only
// ends a run whose anchor went wrong.
constexpr int ANCHOR_COMMAND_SECONDS = 30;

// ctrl_tcp speaks JSON in netstrings: each command gets a response with
// "ok" and the token it carried; calls report events ("type").
class CtrlTcp {
public:
    bool Connect(uint16_t port)
    {
        for (int i = 0; i < 100; i++) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                return true;
            }
            close(fd);
            fd = -1;
            usleep(50000);
        }
        return false;
    }
    ~CtrlTcp()
    {
        if (fd >= 0) close(fd);
    }
    // Sends a command and waits for both its response and the event named
    // `event` (in either order: baresip reports a hang-up's CALL_CLOSED
    // before it answers the command). Returns an empty text when both came,
    // else what went wrong.
    std::string Command(const char* command, const std::string& params, const char* event)
    {
        const std::string token = std::string(command) + std::to_string(++tokens);
        std::string json = std::string(R"({"command":")") + command + R"(","params":")" + params +
                           R"(","token":")" + token + R"("})";
        std::string s = std::to_string(json.size()) + ":" + json + ",";
        if (write(fd, s.data(), s.size()) != (ssize_t)s.size()) return "the control connection broke";
        const double deadline = BenchNow() + ANCHOR_COMMAND_SECONDS;
        bool answered = false, happened = false;
        while (!answered || !happened) {
            std::string text;
            std::string error = Next(deadline, &text);
            if (!error.empty())
                return error + " (waiting for " + (answered ? std::string(event) : "the response to " + token) + ")";
            std::vector<char> buf(text.begin(), text.end());
            buf.push_back(0);
            json_io msg(buf.data());
            if (!msg.decode()) return "baresip sent what is no JSON: " + text;
            uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
            const char* type = msg.get_string(base, "type");
            if (msg.get_bool(base, "response")) {
                const char* t = msg.get_string(base, "token");
                if (!t || token != t) continue;   // a late answer to an earlier command
                if (!msg.get_bool(base, "ok")) {
                    const char* why = msg.get_string(base, "data");
                    return std::string("baresip refused ") + command + " " + params + ": " + (why ? why : "?");
                }
                answered = true;
            }
            else if (type && !strcmp(type, event)) happened = true;
            else if (type && !strcmp(type, "CALL_CLOSED")) {
                const char* why = msg.get_string(base, "param");
                return std::string("the call closed before ") + event + ": " + (why ? why : "?");
            }
        }
        return std::string();
    }

private:
    // The next message in `message`; else why there is none.
    std::string Next(double deadline, std::string* message)
    {
        for (;;) {
            size_t colon = buffer.find(':');
            if (colon != std::string::npos) {
                size_t n = strtoul(buffer.c_str(), nullptr, 10);
                if (buffer.size() >= colon + 1 + n + 1) {
                    *message = buffer.substr(colon + 1, n);
                    buffer.erase(0, colon + 1 + n + 1);
                    return std::string();
                }
            }
            const double left = deadline - BenchNow();
            if (left <= 0) return "baresip sent nothing for " + std::to_string(ANCHOR_COMMAND_SECONDS) + " s";
            pollfd p = { fd, POLLIN, 0 };
            int ready = poll(&p, 1, (int)(left * 1000) + 1);
            if (ready < 0 && errno != EINTR) return std::string("poll failed: ") + strerror(errno);
            if (ready <= 0) continue;
            char b[4096];
            ssize_t got = read(fd, b, sizeof(b));
            if (got == 0) return "baresip closed the control connection";
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::string("reading from baresip failed: ") + strerror(errno);
            }
            buffer.append(b, (size_t)got);
            // baresip writes each event and response on its own and holds
            // the next one until the last is acknowledged (Nagle): an
            // acknowledgement delayed here would add its 40 ms to every
            // command.
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
        }
    }

    int fd = -1;
    unsigned tokens = 0;
    std::string buffer;
};

// The anchor's CPU is baresip's and the SIPp uas's.
double BaresipRound(CtrlTcp* ctrl, uint16_t uasPort, pid_t baresip, pid_t uas)
{
    const std::string target = "sip:service@127.0.0.1:" + std::to_string(uasPort);
    const double cpu = BenchOtherProcessCpu(baresip) + BenchOtherProcessCpu(uas);
    double begin = BenchNow();
    for (int i = 0; i < CALLS; i++) {
        std::string error = ctrl->Command("dial", target, "CALL_ESTABLISHED");
        if (error.empty()) error = ctrl->Command("hangup", "", "CALL_CLOSED");
        if (!error.empty()) return BenchFail("baresip call " + std::to_string(i) + ": " + error);
    }
    const double took = BenchNow() - begin;
    const double baresipCpu = BenchOtherProcessCpu(baresip), uasCpu = BenchOtherProcessCpu(uas);
    if (baresipCpu < 0 || uasCpu < 0) return BenchFail("baresip or the SIPp uas is gone");
    anchorCpuPerCall.push_back((baresipCpu + uasCpu - cpu) * 1e6 / CALLS);
    return CALLS / took;
}

pid_t Spawn(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Ends a child: SIGTERM, and SIGKILL when it is still there after five
// seconds. The loops reap children too, so "no such child" means it ended.
void Stop(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; i++) {
        pid_t got = waitpid(pid, nullptr, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Gives up: the loops keep running in their threads, so the process ends
// here rather than waiting for them.
[[noreturn]] void Fail(const std::string& why, std::initializer_list<pid_t> children = {})
{
    for (pid_t c : children) Stop(c);
    fprintf(stderr, "bench_rcc: %s\n", why.c_str());
    fflush(stdout);
    _exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_rcc", argc, argv);
    for (const char* tool : { "sipp", "baresip" }) {
        if (system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
            fprintf(stderr, "%s is not installed (packages sip-tester, baresip-core)\n", tool);
            return 1;
        }
    }
    lws_set_log_level(0, nullptr);
    Peer thePeer;
    peer = &thePeer;
    uint16_t pbxPort = testports::LoopbackPort();
    static lws_protocols protocols[] = { { "pbx", PeerCallback, 0, 1 << 20, 0, nullptr, 0 },
                                         { nullptr, nullptr, 0, 0, 0, nullptr, 0 } };
    lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.port = pbxPort;
    info.iface = "127.0.0.1";
    info.protocols = protocols;
    lws_context* context = lws_create_context(&info);
    if (!context) {
        fprintf(stderr, "the PBX peer did not come up\n");
        return 1;
    }
    std::atomic<bool> stop{ false };
    std::thread pbxThread([&] {
        while (!stop) lws_service(context, 0);
    });

    char folderTemplate[] = "/tmp/ordalis-bench-rcc-XXXXXX";
    std::string folder = mkdtemp(folderTemplate);
    std::string socketPath = folder + "/webserver.sock";

    // The web server and our signaling instance on it, registered at the peer.
    LoopThread loop;
    IIoMux* iomux = loop.iomux;
    ISocketProvider* tcp = nullptr;
    ISocketProvider* tls = nullptr;
    ISocketProvider* local = nullptr;
    IDns* dns = nullptr;
    IAppWebsocketClientProvider* clients = nullptr;
    IWebserverPluginProvider* plugins = nullptr;
    Webserver* server = nullptr;
    ServerUser serverUser;
    AppServiceArgs args;
    std::vector<char> passwordOption(webserver_password_option_size(SERVER_PASSWORD) + 1, 0);
    webserver_password_to_option(SERVER_PASSWORD, passwordOption.data());
    std::vector<std::string> options = { "bench-rcc", "--http=0", "--https=0", "--webserver=" + socketPath,
                                         "--app-password=" + std::string(passwordOption.data()) };
    std::vector<char*> optionArgv;
    for (std::string& o : options) optionArgv.push_back(&o[0]);
    SignalingServiceConfig config;
    InstantMediaProvider media;
    QuietAudioIo audio;
    SignalingService* service = nullptr;
    ISignaling* signaling = nullptr;
    std::string url = "ws://127.0.0.1:" + std::to_string(pbxPort) + "/pbx";
    loop.Run([&] {
        if (!getenv("BENCH_RCC_LOG")) debug->SetLogging(false);
        local_storage_set("autoHangup", "allCalls");
        tcp = CreateClientTCPSocketProvider();
        tls = CreateTLSSocketProvider(tcp);
        local = CreateClientUDSocketProvider();
        memset(&args, 0, sizeof(args));
        ParseAppServiceArgsInto(&args, (int)optionArgv.size(), optionArgv.data());
        server = new Webserver(iomux, tcp, tls, local, &args);
        server->SetRestrictToAllowedAddresses(true);
        server->Start(&serverUser);
    });
    {
        std::unique_lock<std::mutex> lock(serverUser.m);
        serverUser.cv.wait_for(lock, std::chrono::seconds(30), [&] { return serverUser.done; });
        if (!serverUser.httpPort) Fail("the web server did not come up");
    }
    loop.Run([&] {
        dns = IDns::Create(iomux);
        clients = new AppWebsocketClientProvider(iomux, tcp, tls, dns);
        plugins = CreateWebserverPluginProvider();
        AppServiceParams params;
        params.serviceID = "signaling";
        service = new SignalingService(iomux, local, tcp, tls, plugins, clients, &media, &config, &audio, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &params);
        AppInstanceParams app;
        app.appName = "signaling";
        app.appDomain = "localhost";
        app.appPassword = APP_PASSWORD;
        app.webserver = socketPath.c_str();
        app.webserverPath = "/signaling";
        service->AppStart(&app);
        signaling = service->GetSignaling();
        if (getenv("BENCH_RCC_LOG")) signaling->logFlags = ~0ULL;
        signaling->SetClient(url.c_str(), nullptr, nullptr, "alice", "phoneapp", PBX_PASSWORD, "example.com", nullptr,
                             0, true);
        signaling->SetRegistration("hw1", nullptr, 0);
    });
    {
        std::unique_lock<std::mutex> lock(thePeer.m);
        if (!thePeer.cv.wait_for(lock, std::chrono::seconds(30), [&] { return thePeer.up; }))
            Fail("signaling did not register at the PBX peer");
    }
    usleep(300000);   // the RegisterResult reaches our side; the plugin is registered

    // The web app on a loop of its own.
    LoopThread appLoop;
    RccApp app;
    ISocketProvider* appTcp = nullptr;
    ISocketProvider* appTls = nullptr;
    IDns* appDns = nullptr;
    AppWebsocketClientProvider* appClients = nullptr;
    std::string appUrl = "ws://127.0.0.1:" + std::to_string(serverUser.httpPort) + "/signaling";
    appLoop.Run([&] {
        appTcp = CreateClientTCPSocketProvider();
        appTls = CreateTLSSocketProvider(appTcp);
        appDns = IDns::Create(appLoop.iomux);
        appClients = new AppWebsocketClientProvider(appLoop.iomux, appTcp, appTls, appDns);
        app.client = appClients->CreateAppWebsocketClient(&app, nullptr);
        app.client->Connect(appUrl.c_str(), APP_PASSWORD, "rccbench", "localhost", "alice", "g-1", "Alice", false);
    });
    {
        std::unique_lock<std::mutex> lock(app.m);
        if (!app.cv.wait_for(lock, std::chrono::seconds(30), [&] { return app.ready && app.user; }))
            Fail("the web app got no remote call control user (logged in " + std::to_string(app.connected) +
                 ", closed " + std::to_string(app.closed) + ")");
    }

    // The anchor: SIPp's uas and baresip with ctrl_tcp, for all rounds.
    uint16_t uasPort = testports::LoopbackPort();
    uint16_t sipPort = testports::ReservePort();
    uint16_t tlsPort = sipPort + 1;   // baresip listens for TLS on the next port
    uint16_t ctrlPort = testports::ReservePort();
    (void)tlsPort;
    std::string bsDir = folder + "/baresip";
    if (mkdir(bsDir.c_str(), 0700)) Fail("no folder for baresip's configuration");
    {
        // No sound module: baresip then opens no audio source or player and
        // sends no RTP, as ours sends none; nor does it read its ringback
        // tone for each call.
        std::ofstream c(bsDir + "/config");
        c << "poll_method epoll\nsip_listen 127.0.0.1:" << sipPort << "\nsip_transports udp\nringback_disabled yes\n"
          << "module_path /usr/lib/baresip/modules\nmodule g711.so\n"
          << "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
          << "ctrl_tcp_listen 127.0.0.1:" << ctrlPort << "\n";
        std::ofstream a(bsDir + "/accounts");
        a << "<sip:bench@127.0.0.1>;regint=0\n";
        std::ofstream(bsDir + "/contacts");
    }
    pid_t uas = Spawn({ "sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(uasPort), "-nostdin" });
    pid_t baresip = Spawn({ "baresip", "-f", bsDir });
    CtrlTcp ctrl;
    if (!ctrl.Connect(ctrlPort)) Fail("baresip's ctrl_tcp did not come up", { baresip, uas });
    usleep(300000);

    bench.Note("work: 2000 calls, one at a time: placed, answered by the PBX at once, cleared, deleted; no media on "
               "either side (ours: media sessions ready at once, baresip: no sound modules, no RTP)");
    bench.Compare("RCC calls one at a time", "calls/s", BENCH_HIGHER_IS_BETTER,
                  [&] { return OurRound(&appLoop, &app); },
                  { { "baresip ctrl_tcp (dial, CALL_ESTABLISHED, hangup, CALL_CLOSED) vs SIPp uas, UDP, loopback",
                      [&] { return BaresipRound(&ctrl, uasPort, baresip, uas); }, 1.0 } });
    bench.Note("our app re-sent UserCall " + std::to_string(app.retries) +
               " times while the previous call was still winding down");

    if (!ourCpuPerCall.empty() && !anchorCpuPerCall.empty()) {
        char cpu[256];
        snprintf(cpu, sizeof(cpu), "CPU per call (medians): ours %.0f us (whole process: web app, web server and "
                 "signaling, PBX peer), anchor %.0f us (baresip + SIPp uas)", MedianOf(ourCpuPerCall),
                 MedianOf(anchorCpuPerCall));
        bench.Note(cpu);
    }

    Stop(baresip);
    Stop(uas);
    if (system(("rm -rf " + folder).c_str())) {
    }
    stop = true;
    lws_cancel_service(context);
    pbxThread.join();
    lws_context_destroy(context);
    // The loops keep running in their threads; the process ends here.
    int status = bench.Finish();
    fflush(stdout);
    _exit(status);
}
