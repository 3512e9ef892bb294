// PBX messages into the signaling: a loopback sender plays the PBX (a
// Boost.Beast websocket server on one thread), answers the app login, and
// then writes its messages one at a time, each with "src" naming a client
// monitor that answers it; the next goes once the answer is back. Ours: the
// signaling instance's PBX connection (`SignalingClient` over our app
// websocket client) routes each to the monitor by "src". The anchor: a
// Boost.Beast websocket client with RapidJSON, as their users write one:
// synchronous reads on one thread, the message parsed in place, "src" looked
// up in a map of handlers and dispatched, the answer written with RapidJSON's
// Writer. Messages per second as the sender sees them, min / median / max of
// the ratio ours/anchor over the rounds.
//
//   scripts/bench bench_signaling_messages
//   BENCH_SIGNALING_MESSAGES=N sets the messages of a round (1,000,000).
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "appservice/appwebsocket_client.h"
#include "bench/bench_compare.h"
#include "network/client_tcp_socket.h"
#include "network/dns.h"
#include "network/tls_socket.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/json_io.h"
#include "signaling/signaling.h"
#include "signaling/signaling_client.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

const char MONITOR[] = "bench";

unsigned Messages()
{
    const char* n = getenv("BENCH_SIGNALING_MESSAGES");
    return n && atoi(n) > 0 ? unsigned(atoi(n)) : 1000000;
}

// ---------------------------------------------------------------- sender

// The PBX end: one connection, the login answered, then rounds of messages
// on request, each answered before the next goes.
class Sender {
public:
    bool Start()
    {
        acceptor.open(tcp::v4());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        thread = std::thread([this] { Serve(); });
        return true;
    }
    // Blocks until the peer logged in (or 20 s passed).
    bool WaitLogin()
    {
        std::unique_lock<std::mutex> g(lock);
        return wake.wait_for(g, std::chrono::seconds(20), [&] { return loggedIn || failed; }) && loggedIn;
    }
    // Messages per second of one round of n.
    double Round(unsigned n)
    {
        std::unique_lock<std::mutex> g(lock);
        roundSize = n;
        rate = 0;
        wake.notify_all();
        wake.wait(g, [&] { return roundSize == 0 || failed; });
        return failed ? 0 : rate;
    }

    uint16_t port = 0;

private:
    void Serve()
    {
        try {
            tcp::socket socket(io);
            acceptor.accept(socket);
            socket.set_option(tcp::no_delay(true));
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept();
            ws.text(true);
            beast::flat_buffer in;
            for (;;) {
                in.clear();
                ws.read(in);
                std::string m = beast::buffers_to_string(in.data());
                if (m.find("\"AppChallenge\"") != std::string::npos)
                    ws.write(boost::asio::buffer(std::string("{\"mt\":\"AppChallengeResult\",\"challenge\":\"0123456789abcdef\"}")));
                else if (m.find("\"AppLogin\"") != std::string::npos) {
                    ws.write(boost::asio::buffer(std::string("{\"mt\":\"AppLoginResult\",\"ok\":true}")));
                    break;
                }
            }
            {
                std::lock_guard<std::mutex> g(lock);
                loggedIn = true;
            }
            wake.notify_all();
            char text[256];
            for (;;) {
                unsigned n;
                {
                    std::unique_lock<std::mutex> g(lock);
                    wake.wait(g, [&] { return roundSize > 0; });
                    n = roundSize;
                }
                auto start = std::chrono::steady_clock::now();
                for (unsigned i = 0; i < n; i++) {
                    int len = snprintf(text, sizeof(text),
                                       "{\"api\":\"PbxSignal\",\"mt\":\"Signaling\",\"src\":\"%s\",\"n\":%u,"
                                       "\"sig\":{\"type\":\"alert\",\"channel\":1,\"cg\":{\"num\":\"201\","
                                       "\"sip\":\"alice\",\"dn\":\"Alice\"}}}",
                                       MONITOR, i);
                    ws.write(boost::asio::buffer(text, size_t(len)));
                    // Whatever else the peer sends meanwhile is not the answer.
                    do {
                        in.clear();
                        ws.read(in);
                    } while (beast::buffers_to_string(in.data()).find("\"SignalingResult\"") == std::string::npos);
                }
                double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::lock_guard<std::mutex> g(lock);
                rate = n / took;
                roundSize = 0;
                wake.notify_all();
            }
        }
        catch (const std::exception& e) {
            fprintf(stderr, "sender: %s\n", e.what());
            std::lock_guard<std::mutex> g(lock);
            failed = true;
            wake.notify_all();
        }
    }

    boost::asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool loggedIn = false;
    bool failed = false;
    unsigned roundSize = 0;
    double rate = 0;
};

// ---------------------------------------------------------------- ours

class Monitor : public SignalingClientMonitor {
public:
    using SignalingClientMonitor::SignalingClientMonitor;
    void ClientState(bool) override {}
    void ClientMessage(json_io* msg, uint16 base, const char*, const char*) override
    {
        char out[512], scratch[16], *cursor = scratch;
        json_io answer(out);
        uint16 a = answer.add_object(JSON_ID_NONE, nullptr);
        answer.add_string(a, "mt", "SignalingResult");
        answer.add_unsigned(a, "n", msg->get_unsigned(base, "n"), &cursor);
        MessageSend(&answer, a, out);
    }
};

// The signaling instance on a loop thread of its own, its PBX connection
// pointed at the sender.
class Ours {
public:
    void Start(uint16_t port)
    {
        url = "ws://127.0.0.1:" + std::to_string(port) + "/pbx";
        thread = std::thread([this] {
            IIoMux* iomux = IIoMux::Create(true, 0);
            ClientTCPSocketProvider* tcp = CreateClientTCPSocketProvider();
            TLSSocketProvider* tls = CreateTLSSocketProvider(tcp);
            IDns* dns = IDns::Create(iomux);
            auto* clients = new AppWebsocketClientProvider(iomux, tcp, tls, dns);
            auto* config = new SignalingServiceConfig;
            AppServiceParams params;
            params.serviceID = "signaling";
            auto* service = new SignalingService(iomux, nullptr, tcp, tls, nullptr, clients, nullptr, config, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 &params);
            AppInstanceParams app;
            app.appName = "signaling";
            app.appDomain = "localhost";
            app.appPassword = "bench";
            service->AppStart(&app);
            Signaling* signaling = static_cast<Signaling*>(service->GetSignaling());
            signaling->clientMonitors.push_back(new Monitor(signaling, MONITOR));
            signaling->SetClient(url.c_str(), nullptr, "bench", "bench", "bench", "pbx password", "example.com",
                                 nullptr, 0, true);
            iomux->Run();
        });
        // The process ends with the loop still running; nothing here is torn down.
        thread.detach();
    }

private:
    std::string url;
    std::thread thread;
};

// ---------------------------------------------------------------- anchor

// One handler per "src", as the monitors are.
class Handler {
public:
    explicit Handler(websocket::stream<tcp::socket>* ws) : ws(ws) {}
    void Message(const rapidjson::Document& msg)
    {
        out.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> w(out);
        w.StartObject();
        w.Key("mt");
        w.String("SignalingResult");
        w.Key("n");
        auto n = msg.FindMember("n");
        w.Uint(n != msg.MemberEnd() && n->value.IsUint() ? n->value.GetUint() : 0);
        w.Key("api");
        w.String("PbxSignal");
        w.Key("src");
        w.String(MONITOR);
        w.EndObject();
        ws->write(boost::asio::buffer(out.GetString(), out.GetSize()));
    }

private:
    websocket::stream<tcp::socket>* ws;
    rapidjson::StringBuffer out;
};

class Anchor {
public:
    void Start(uint16_t port)
    {
        thread = std::thread([this, port] {
            try {
                Run(port);
            }
            catch (const std::exception& e) {
                fprintf(stderr, "anchor: %s\n", e.what());
            }
        });
        thread.detach();
    }

private:
    void Run(uint16_t port)
    {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        socket.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.handshake("127.0.0.1", "/pbx");
        ws.text(true);
        // The login the sender asks for; it does not check the digest.
        ws.write(boost::asio::buffer(std::string("{\"mt\":\"AppChallenge\"}")));
        beast::flat_buffer in;
        ws.read(in);
        in.clear();
        ws.write(boost::asio::buffer(std::string(
            "{\"mt\":\"AppLogin\",\"app\":\"bench\",\"domain\":\"-\",\"sip\":\"bench\",\"guid\":\"-\",\"dn\":\"-\","
            "\"digest\":\"0000000000000000000000000000000000000000000000000000000000000000\"}")));
        ws.read(in);
        in.clear();
        std::unordered_map<std::string, Handler*> handlers;
        handlers[MONITOR] = new Handler(&ws);
        std::string text;
        for (;;) {
            ws.read(in);
            text.assign(static_cast<const char*>(in.data().data()), in.size());
            in.consume(in.size());
            rapidjson::Document msg;
            if (msg.ParseInsitu(&text[0]).HasParseError() || !msg.IsObject()) continue;
            auto src = msg.FindMember("src");
            if (src == msg.MemberEnd() || !src->value.IsString()) continue;
            auto h = handlers.find(std::string(src->value.GetString(), src->value.GetStringLength()));
            if (h != handlers.end()) h->second->Message(msg);
        }
    }

    std::thread thread;
};

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_signaling_messages", argc, argv);
    debug->logging = false;
    const unsigned n = Messages();
    Sender toOurs, toAnchor;
    toOurs.Start();
    toAnchor.Start();
    Ours ours;
    ours.Start(toOurs.port);
    Anchor anchor;
    anchor.Start(toAnchor.port);
    if (!toOurs.WaitLogin() || !toAnchor.WaitLogin()) {
        fprintf(stderr, "a side did not log in\n");
        fflush(stderr);
        _exit(1);
    }
    auto side = [n](Sender* s) {
        double rate = s->Round(n);
        return rate > 0 ? rate : BenchFail("the connection failed");
    };
    bench.Note("work: " + std::to_string(n) + " PBX messages a round from a loopback Boost.Beast sender, one in "
               "flight, each answered by the monitor its \"src\" names; ours: SignalingClient over our app "
               "websocket client; anchor: Boost.Beast " + std::to_string(BOOST_VERSION / 100000) + "." +
               std::to_string(BOOST_VERSION / 100 % 1000) + " synchronous websocket client, RapidJSON in-situ "
               "parse, handlers in an unordered_map, Writer for the answer");
    bench.Compare("PBX messages routed by src", "msg/s", BENCH_HIGHER_IS_BETTER, [&] { return side(&toOurs); },
                  {{"Boost.Beast + RapidJSON client", [&] { return side(&toAnchor); }, 1.0}});
    int status = bench.Finish();
    fflush(stdout);
    // The loops and their connections end with the process.
    _exit(status);
}
