// Messages from the PBX as the connection's websocket client hands them
// over: routing by "src" to the client monitors and the log text with its
// secrets hidden. Every message must be completed exactly once.
//
// Input: the message text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/debug.h"
#include "runtime/json_io.h"
#include "signaling/signaling.h"
#include "signaling/signaling_client.h"

namespace {

class Client : public IAppWebsocketClient {
public:
    void Connect(const char*, const char*, const char*, const char*, const char*, const char*, const char*, bool,
                 const char*, const char*, const char*) override {}
    // The authenticator is handed over with the call and nothing here will use it, so it is freed
    // at once.
    void Connect(const char*, const char*, IAppWebsocketAuthenticator* a, bool) override { delete a; }
    void MessageComplete() override { completes++; }
    bool MessageSend(json_io*, char*) override { return true; }
    bool MessageSendText(const char*) override { return true; }
    bool MessageSendBinary(const void*, size_t) override { return true; }
    bool Encrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Decrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Hash(const char*, const char*, char*, size_t) override { return false; }
    void Close() override {}
    int completes = 0;
};

class Provider : public IAppWebsocketClientProvider {
public:
    IAppWebsocketClient* CreateAppWebsocketClient(UAppWebsocketClient*, IInstanceLog*) override
    {
        last = new Client;
        return last;
    }
    Client* last = nullptr;
};

class Monitor : public SignalingClientMonitor {
public:
    Monitor(Signaling* s, const char* name) : SignalingClientMonitor(s, name) {}
    void ClientState(bool) override {}
    void ClientMessage(json_io* msg, uint16 base, const char*, const char*) override
    {
        // Looks the fields up by fixed types whatever the input put there, so a number under "err"
        // or a string under "call" goes through the lookups too.
        msg->get_string(base, "err");
        msg->get_unsigned(base, "call");
        messages++;
    }
    int messages = 0;
};

struct World {
    World()
    {
        debug->SetLogging(false);
        iomux = IIoMux::Create(true, 0);
        AppServiceParams params;
        params.serviceID = "signaling";
        service = new SignalingService(iomux, nullptr, nullptr, nullptr, nullptr, &provider, nullptr, &config,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       &params);
        AppInstanceParams app;
        app.appName = "signaling";
        app.appDomain = "localhost";
        app.logFlags = LOG_SIGNALING;
        service->AppStart(&app);
        signaling = static_cast<Signaling*>(service->GetSignaling());
        signaling->logFlags = LOG_SIGNALING;
        // Two monitors share one name, so a message routed to that name has to reach both or
        // neither; the target compares their counters.
        a = new Monitor(signaling, "registration");
        b = new Monitor(signaling, "registration");
        signaling->AddClientMonitor(a);
        signaling->AddClientMonitor(b);
        signaling->SetClient("ws://127.0.0.1:1/pbx", nullptr, nullptr, "sip", "usr", "pwd", "example.com", nullptr,
                             0, false);
        // The pointer is read only after SetClient, the step expected to make the provider create
        // the client.
        client = provider.last;
        // Client::Connect does nothing, so the completed connection has to be reported by hand
        // before messages are delivered.
        signaling->client->AppWebsocketClientConnectComplete(client);
    }
    IIoMux* iomux;
    SignalingServiceConfig config;
    Provider provider;
    SignalingService* service;
    Signaling* signaling;
    Monitor* a;
    Monitor* b;
    Client* client;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and kept for the whole process, so the counters run on from one
    // input to the next.
    static World* world = new World;
    // The decoder takes a mutable, NUL-terminated text; the fuzzer's buffer is const and has no
    // terminator.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    json_io msg(text.data());
    if (!msg.decode()) return 0;
    uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
    if (base == JSON_ID_NONE) return 0;
    const char* mt = msg.get_string(base, "mt");
    if (!mt) return 0;
    int before = world->client->completes;
    world->signaling->client->AppWebsocketClientMessage(world->client, &msg, base, mt, msg.get_string(base, "src"));
    // Compared with the count before the call, since the counter is not reset: from 7 it must go
    // to 8, while 7 means the message was not completed and 9 that it was completed twice.
    if (world->client->completes != before + 1) abort();
    if (world->a->messages != world->b->messages) abort();
    std::string logged = SignalingLogText(&msg, base);
    // Applies only when the root object has a "pwd" string and the log text shows that key; a text
    // that leaves the key out passes.
    if (msg.get_string(base, "pwd") && strstr(logged.c_str(), "\"pwd\":") &&
        !strstr(logged.c_str(), "\"pwd\":\"***\""))
        abort();
    return 0;
}
