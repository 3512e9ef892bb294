// Feeds arbitrary frames to the app websocket client as its websocket
// client would deliver them: the login answers and whatever follows.
//
// Input: one byte of options (bit 0: automatic reconnection, bit 1: an info
// text), then frames as in fuzz_app_websocket (bit 0: more fragments follow,
// bit 1: binary, bit 2: confirm one send first, bit 3: the connection ends
// here), two bytes of length and the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "appservice/appwebsocket_client.h"
#include "runtime/json_io.h"

namespace {

class FakeClient : public IWebsocketClient {
public:
    void Connect(const char*) override {}
    void Close() override { closing = true; }
    void Cancel() override { closing = true; }
    void Send(const void*, size_t, bool) override { unconfirmed++; }
    void Recv(void*, size_t) override { receiving = true; }
    void Ping() override {}
    bool closing = false;
    bool receiving = false;
    int unconfirmed = 0;
};

class User : public UAppWebsocketClient {
public:
    void AppWebsocketClientConnectComplete(IAppWebsocketClient* c) override { c->MessageComplete(); }
    void AppWebsocketClientMessage(IAppWebsocketClient* c, json_io* msg, uint16 base, const char*, const char*) override
    {
        char out[128];
        c->Decrypt("seed", msg->get_string(base, "hex"), out, sizeof(out));
        c->MessageComplete();
    }
    void AppWebsocketClientBinaryMessage(IAppWebsocketClient* c, void*, size_t) override { c->MessageComplete(); }
    void AppWebsocketClientClosed(IAppWebsocketClient*) override { closed = true; }
    bool closed = false;
};

class Client : public AppWebsocketClient {
public:
    Client(IIoMux* iomux, User* user) : AppWebsocketClient(iomux, user, nullptr, nullptr, nullptr, nullptr)
    {
        // The fuzzer plays the websocket client itself.
        delete client;
        client = fake = new FakeClient;
    }
    FakeClient* fake;
    IWebsocketClient* Current() const { return client; }
};

IIoMux* Loop()
{
    static IIoMux* iomux = IIoMux::Create(true, 0);
    return iomux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    uint8_t options = data[0];
    User user;
    Client* c = new Client(Loop(), &user);
    c->Connect("ws://127.0.0.1:1/", "pw", "app", "example.com", "alice", "g", "Alice", (options & 1) != 0, "alice",
               nullptr, (options & 2) ? "{\"a\":1}" : nullptr);
    FakeClient* fake = c->fake;
    c->WebsocketConnectComplete(fake);
    size_t at = 1;
    while (at + 3 <= size && c->Current() == fake) {
        uint8_t flags = data[at];
        size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (len > size - at) len = size - at;
        if (flags & 4 && fake->unconfirmed) {
            fake->unconfirmed--;
            c->WebsocketSendResult(fake);
        }
        if (flags & 8 || !fake->receiving) break;
        fake->receiving = false;
        void* b = c->WebsocketRecvBuffer(len);
        memcpy(b, data + at, len);
        c->WebsocketRecvResult(fake, b, len, (flags & 2) == 0, (flags & 1) != 0);
        at += len;
    }
    c->Close();
    if (c->Current() == fake) c->WebsocketCloseComplete(fake, 0);
    Loop()->CancelSetExec(c);
    delete c;
    return 0;
}
