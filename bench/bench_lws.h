// The libwebsockets pieces the websocket benchmarks share: a JSON echo
// server (one service thread, default options) that parses each request with
// json_io and answers it, and the one client that drives ours and the
// anchors alike: connections that log in when asked, then keep a number of
// requests in flight each and count the answers.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "appservice/app_login.h"
#include "runtime/json_io.h"
#include "tests/network/test_ports.h"

namespace benchlws {

// ---------------------------------------------------------------- echo

// What the echo answers: a message of mt `request` gets {"mt": reply, "src": its src}.
struct EchoAnswer {
    const char* request;
    const char* reply;
};

// Lives in the per-session memory that libwebsockets allocates zeroed. No constructor or
// destructor runs there by itself, so EchoCallback builds and destroys the members.
struct EchoSession {
    std::string in;
    std::deque<std::string>* out;
};

inline int EchoCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len)
{
    EchoSession* s = static_cast<EchoSession*>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        new (&s->in) std::string;
        s->out = new std::deque<std::string>;
        break;
    case LWS_CALLBACK_RECEIVE: {
        s->in.append(static_cast<const char*>(in), len);
        // A message can arrive in several pieces. It is complete only when this is the last
        // fragment and nothing of its frame is outstanding; until then the pieces collect in
        // s->in.
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi)) break;
        const EchoAnswer* answerTo = static_cast<const EchoAnswer*>(lws_get_protocol(wsi)->user);
        // The decoder gets a writable, zero-terminated copy. It has to outlive msg and the strings
        // read from it, which are used until the reply is built.
        std::vector<char> text(s->in.begin(), s->in.end());
        text.push_back(0);
        s->in.clear();
        json_io msg(text.data());
        // A nonzero return makes libwebsockets close the connection. A message with another mt is
        // merely ignored.
        if (!msg.decode()) return -1;
        uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
        const char* mt = msg.get_string(base, "mt");
        if (!mt || strcmp(mt, answerTo->request)) break;
        std::string answer(LWS_PRE + 64 + 6 * text.size(), '\0');
        json_io reply(&answer[LWS_PRE]);
        uint16 r = reply.add_object(JSON_ID_NONE, nullptr);
        reply.add_string(r, "mt", answerTo->reply);
        reply.add_string(r, "src", msg.get_string(base, "src"));
        answer.resize(LWS_PRE + reply.encode());
        s->out->push_back(std::move(answer));
        lws_callback_on_writable(wsi);
        break;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE:
        if (!s->out->empty()) {
            std::string& m = s->out->front();
            // One message is written per writeable callback, and another callback is requested
            // while more wait. m refers into the deque, so it is popped only after the write.
            lws_write(wsi, reinterpret_cast<unsigned char*>(&m[LWS_PRE]), m.size() - LWS_PRE, LWS_WRITE_TEXT);
            s->out->pop_front();
            if (!s->out->empty()) lws_callback_on_writable(wsi);
        }
        break;
    case LWS_CALLBACK_CLOSED:
        // out is still null if the session was never established; then the string was never built
        // and must not be destroyed.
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

class Echo {
public:
    explicit Echo(EchoAnswer answer) : answer(answer) {}
    bool Start()
    {
        port = testports::LoopbackPort();
        // libwebsockets keeps pointers to this array and to answer, so both are members that
        // outlive the context.
        protocols[0] = {"echo", EchoCallback, sizeof(EchoSession), 65536, 0, &answer, 0};
        protocols[1] = {nullptr, nullptr, 0, 0, 0, nullptr, 0};
        lws_context_creation_info info;
        memset(&info, 0, sizeof(info));
        info.port = port;
        info.iface = "127.0.0.1";
        info.protocols = protocols;
        context = lws_create_context(&info);
        if (!context) return false;
        // All callbacks run on this one thread, so the session data needs no lock.
        thread = std::thread([this]() {
            while (!stop) lws_service(context, 0);
        });
        return true;
    }
    // The flag is set before the service call is woken, so the thread sees it and leaves its loop.
    // The join comes before the destroy because the thread uses the context. Clearing the pointer
    // makes a second call, such as the destructor's, do nothing.
    void Stop()
    {
        if (!context) return;
        stop = true;
        lws_cancel_service(context);
        thread.join();
        lws_context_destroy(context);
        context = nullptr;
    }
    ~Echo() { Stop(); }

    uint16_t port = 0;

private:
    EchoAnswer answer;
    lws_protocols protocols[2];
    lws_context* context = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// ---------------------------------------------------------------- client

struct ClientSpec {
    const char* path = "/";
    // Logs in (AppChallenge, AppLogin) with this password first; null: no login.
    const char* password = nullptr;
    // A message of this mt names the peer the requests go to (its `peerMember`);
    // the requests begin once it came. Null: they begin at once, peer "".
    const char* announce = nullptr;
    // Must be set whenever announce is. request and answer are needed in every case, as both are
    // used without a null check.
    const char* peerMember = nullptr;
    // The text of request `seq` of connection `conn` to `peer`.
    std::string (*request)(int conn, unsigned seq, const std::string& peer) = nullptr;
    const char* answer = nullptr;      // mt of an answer
    int connections = 1;
    int inFlight = 1;
    double seconds = 1;
};

// libwebsockets holds the address of each Connection as user data, so it must not move while the
// context exists.
struct Connection {
    lws* wsi = nullptr;
    const ClientSpec* spec = nullptr;
    bool loggedIn = false;
    bool ready = false;
    std::string peer;
    std::string in;
    std::deque<std::string> out;
    unsigned next = 0;
    int index = 0;
    // Points, like counting, to a variable in Run that all connections share.
    long* answered = nullptr;
    bool* counting = nullptr;
};

inline void Queue(Connection* c, const std::string& text)
{
    c->out.push_back(std::string(LWS_PRE, '\0') + text);
    lws_callback_on_writable(c->wsi);
}

inline void SendRequest(Connection* c)
{
    Queue(c, c->spec->request(c->index, c->next++, c->peer));
}

// Called after each event that may complete the preconditions, in whatever order login and
// announcement come; ready makes the start happen once. With inFlight 8 it sends requests 0 to 7,
// and each answer then triggers one more, so 8 stay outstanding.
inline void MaybeStart(Connection* c)
{
    if (c->ready || (c->spec->password && !c->loggedIn) || (c->spec->announce && c->peer.empty())) return;
    c->ready = true;
    for (int i = 0; i < c->spec->inFlight; i++) SendRequest(c);
}

inline int ClientCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len)
{
    Connection* c = static_cast<Connection*>(user);
    switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        // With a password set, the MaybeStart that follows returns at once; the requests wait for
        // AppLoginResult.
        if (c->spec->password) Queue(c, "{\"mt\":\"AppChallenge\"}");
        MaybeStart(c);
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
        if (!strcmp(mt, c->spec->answer)) {
            if (*c->counting) ++*c->answered;
            // Sent whether or not the answer was counted, so the load is the same before and
            // during the measurement.
            SendRequest(c);
        }
        else if (!strcmp(mt, "AppChallengeResult")) {
            char digest[APP_HEX_DIGEST_SIZE];
            // The digest is computed over the same app, domain, sip, guid and dn values that the
            // AppLogin message carries, so the two must be changed together.
            AppLoginDigest("bench", "example.com", "bench", "g", "Bench", nullptr, msg.get_string(base, "challenge"),
                           c->spec->password, digest);
            Queue(c, std::string("{\"mt\":\"AppLogin\",\"app\":\"bench\",\"domain\":\"example.com\",\"sip\":\"bench\","
                                 "\"guid\":\"g\",\"dn\":\"Bench\",\"digest\":\"") + digest + "\"}");
        }
        else if (!strcmp(mt, "AppLoginResult")) {
            // A refused login closes the connection. It then never becomes ready, and Run gives up
            // at its deadline and returns 0.
            if (!msg.get_bool(base, "ok")) return -1;
            c->loggedIn = true;
            MaybeStart(c);
        }
        else if (c->spec->announce && !strcmp(mt, c->spec->announce) && c->peer.empty()) {
            const char* peer = msg.get_string(base, c->spec->peerMember);
            // Without the member the peer stays empty, and a later announcement can still supply
            // it. Once set, it is not replaced.
            if (peer) c->peer = peer;
            MaybeStart(c);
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
    default:
        break;
    }
    return 0;
}

// Answers per second against one server over spec.seconds; 0 when the
// connections did not all come up within 20 s.
inline double Run(uint16_t port, const ClientSpec& spec)
{
    // The session size is 0 because each connection brings its own Connection as user data.
    static lws_protocols protocols[] = {{"client", ClientCallback, 0, 65536, 0, nullptr, 0},
                                        {nullptr, nullptr, 0, 0, 0, nullptr, 0}};
    lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    lws_context* context = lws_create_context(&info);
    long answered = 0;
    bool counting = false;
    // Sized before the first connect, so the pointers taken below stay valid.
    std::vector<Connection> conns(spec.connections);
    for (int i = 0; i < spec.connections; i++) {
        Connection* c = &conns[i];
        c->spec = &spec;
        c->index = i;
        c->answered = &answered;
        c->counting = &counting;
        lws_client_connect_info ci;
        memset(&ci, 0, sizeof(ci));
        ci.context = context;
        ci.address = "127.0.0.1";
        ci.port = port;
        ci.path = spec.path;
        ci.host = "127.0.0.1";
        ci.userdata = c;
        // Filled in while the connection is being set up, so c->wsi is valid when the callback
        // first queues a message.
        ci.pwsi = &c->wsi;
        ci.local_protocol_name = "client";
        lws_client_connect_via_info(&ci);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto allReady = [&] {
        for (Connection& c : conns)
            if (!c.ready) return false;
        return true;
    };
    while (!allReady() && std::chrono::steady_clock::now() < until) lws_service(context, 0);
    double rate = 0;
    if (allReady()) {
        // Answers during setup are left out. Plain variables suffice because the callbacks run
        // inside lws_service on this thread.
        counting = true;
        auto start = std::chrono::steady_clock::now();
        auto end = start + std::chrono::duration<double>(spec.seconds);
        while (std::chrono::steady_clock::now() < end) lws_service(context, 0);
        counting = false;
        // The last service call can run past the end, so the rate uses the time really taken: 5000
        // answers in 1.25 s give 4000 per second.
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rate = answered / took;
    }
    // Destroying the context can still call ClientCallback, so it happens while conns exists.
    lws_context_destroy(context);
    return rate;
}

}  // namespace benchlws
