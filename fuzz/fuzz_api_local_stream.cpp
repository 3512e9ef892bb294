// Feeds arbitrary bytes, in pieces, to both readers of the API relay's local
// socket: the API websocket client's (with a provider and a consumer behind
// its dispatch) and a relay local session's (with the relay's dispatch).
//
// Input: one byte of piece length (0: everything at once), then the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "appservice/api_relay.h"
#include "appservice/apiwebsocket_client.h"
#include "runtime/iomux.h"

namespace {

class Client : public ApiWebsocketClient {
public:
    explicit Client(IIoMux* iomux)
        : ApiWebsocketClient(iomux, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "pw", "Fuzz", nullptr)
    {
    }
    void ApiWebsocketClientCloseComplete() override {}
};

// Answers with the message it received, so that input reaching the provider also runs the sending
// side.
class Provider : public ApiProvider {
public:
    explicit Provider(ApiWebsocketClient* c) : ApiProvider(c, "api.a") {}
    void ApiProviderRecv(ApiWebsocketClient*, const char* client, const char* consumer, const char* src, json_io* m,
                         uint16 base) override
    {
        SendApiResult(client, consumer, src, m, base);
    }
};

// Sends each message it receives back to the same provider as a new request.
class Consumer : public ApiConsumer {
public:
    explicit Consumer(ApiWebsocketClient* c) : ApiConsumer(c, "api.a") {}
    void ApiConsumerRecv(const char* provider, const char* src, json_io* m, uint16 base) override
    {
        SendApiRequest(provider, src, m, base);
    }
};

// Built once and kept for the whole process, so relay state can carry over from one input to the
// next; the client and the session are made anew for each input.
struct World {
    World() : iomux(IIoMux::Create(true, 0))
    {
        debug->logging = false;
        AppServiceParams params;
        params.serviceID = "apirelay";
        service = new ApiRelayService(iomux, nullptr, nullptr, &params, nullptr);
        AppInstanceParams app;
        app.appName = "apirelay";
        app.appDomain = "localhost";
        app.appPassword = "pw";
        service->AppStart(&app);
        relay = static_cast<ApiRelay*>(service->FindInstance("apirelay", "localhost"));
    }
    IIoMux* iomux;
    ApiRelayService* service;
    ApiRelay* relay;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size < 1) return 0;
    // With 0 the piece is the whole size, option byte included, which is enough for the loop to
    // finish in one pass. With 4 and ten bytes to feed, the pieces are 4, 4 and 2.
    size_t piece = data[0] ? data[0] : size;
    data++;
    size--;

    Client* client = new Client(world.iomux);
    Provider* provider = new Provider(client);
    Consumer* consumer = new Consumer(client);
    std::string sink;
    ApiRelay::LocalSession* session = world.relay->CreateDetachedLocalSession(&sink);
    // Each reader has its own flag, as one may stop while the other goes on; after returning false
    // a reader is not fed again.
    bool clientOpen = true;
    bool sessionOpen = true;
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        if (clientOpen) clientOpen = client->LocalReceived(data + at, n);
        if (sessionOpen) sessionOpen = session->LocalStreamReceived(data + at, n);
    }
    if (sessionOpen) session->Close();
    // Both were built on the client, so they go before it.
    delete consumer;
    delete provider;
    delete client;
    return 0;
}
