// Requests of a web app to a remote call control session on a registered
// signaling instance, then the close. Some inputs also play PBX messages
// for the session's calls and diversions.
//
// Input: lines; a line starting with "P" is a PBX message (the rest of the
// line), any other line a request of the app.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appservice/json_api.h"
#include "runtime/debug.h"
#include "runtime/json_io.h"
#include "signaling/call.h"
#include "signaling/registration.h"
#include "signaling/signaling.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_rcc.h"

namespace {

// Drives the signaling service in-process with lines of text, standing in for both of its
// neighbours, the PBX websocket and the app's websocket. World is built once and brought to a
// registered state by calling the client user's callbacks directly, since Client opens no socket.
// An input gets its own Connection, whose api pointer decides whether messages can still be
// delivered; lines go either through World::Pbx or to that api. The api must be closed before
// Connection leaves scope, and leftover calls are cleared last because World outlives the input.
class Client : public IAppWebsocketClient {
public:
    explicit Client(UAppWebsocketClient* user) : user(user) {}
    void Connect(const char*, const char*, const char*, const char*, const char*, const char*, const char*, bool,
                 const char*, const char*, const char*) override {}
    // The authenticator is handed over with this call, so it is deleted here. No result is
    // reported back; World plays the successful connect itself.
    void Connect(const char*, const char*, IAppWebsocketAuthenticator* a, bool) override { delete a; }
    void MessageComplete() override {}
    // Encoding runs over what the service composed, then the result is dropped. Returning true
    // lets the sender carry on as if the PBX had taken the message.
    bool MessageSend(json_io* msg, char*) override
    {
        msg->encode();
        return true;
    }
    bool MessageSendText(const char*) override { return true; }
    bool MessageSendBinary(const void*, size_t) override { return true; }
    bool Encrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Decrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Hash(const char*, const char*, char*, size_t) override { return false; }
    void Close() override {}
    UAppWebsocketClient* user;
};

class Provider : public IAppWebsocketClientProvider {
public:
    IAppWebsocketClient* CreateAppWebsocketClient(UAppWebsocketClient* user, IInstanceLog*) override
    {
        last = new Client(user);
        return last;
    }
    // World reaches the service's callbacks through this client's user pointer. It is null until a
    // client has been requested, and a later request replaces it.
    Client* last = nullptr;
};

// The app's websocket: sends are measured and dropped.
class Connection : public IJsonApiConnection {
public:
    void RegisterJsonApi(JsonApi* a, bool) override { api = a; }
    void UnRegisterJsonApi(JsonApi*) override { api = nullptr; }
    bool JsonApiMessageSend(json_io* msg, char*, JsonApi*) override
    {
        msg->encoded_length();
        return true;
    }
    // Refuses null and any text of 70000 bytes or more: 69999 passes, 70000 does not. The strlen
    // also reads the text up to its terminating zero.
    bool JsonApiMessageSendText(const char* text, JsonApi*) override { return text && strlen(text) < 70000; }
    void JsonApiMessageComplete() override {}
    bool JsonApiPermission(const char*) override { return true; }
    const char* GetDomain() override { return nullptr; }
    const char* GetSip() override { return nullptr; }
    const char* GetDn() override { return nullptr; }
    const char* GetGuid() override { return nullptr; }
    const char* GetApp() override { return nullptr; }
    const char* GetInfo() override { return nullptr; }
    const char* GetConnectionInfo() override { return nullptr; }
    const char* GetXForwardedFor() override { return nullptr; }
    bool Encrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Decrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Hash(const char*, const char*, char*, size_t) override { return false; }
    // Set and cleared by the two register callbacks. Null ends the input loop early and makes the
    // final close unnecessary.
    JsonApi* api = nullptr;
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
        app.appPassword = "pw";
        service->AppStart(&app);
        signaling = static_cast<Signaling*>(service->GetSignaling());
        // A client must have been created by the time this returns, because the next statement
        // dereferences provider.last.
        signaling->SetClient("ws://127.0.0.1:1/pbx", nullptr, nullptr, "alice", "phoneapp", "secret", "example.com",
                             nullptr, 0, false);
        provider.last->user->AppWebsocketClientConnectComplete(provider.last);
        signaling->SetRegistration("hw1", nullptr, 0);
        // Plays the PBX's answer to the registration by hand, so it has to follow both the connect
        // callback and SetRegistration.
        Pbx(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","maxIntern":4})");
    }
    // Delivers one text as if it had come over the PBX websocket. Text that does not decode, has
    // no root object or lacks "mt" is dropped; "src" is optional and may be passed on as null.
    void Pbx(std::string text)
    {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        json_io msg(buf.data());
        if (!msg.decode()) return;
        uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
        if (base == JSON_ID_NONE) return;
        const char* mt = msg.get_string(base, "mt");
        if (!mt) return;
        provider.last->user->AppWebsocketClientMessage(provider.last, &msg, base, mt, msg.get_string(base, "src"));
    }
    IIoMux* iomux;
    // The service is given the addresses of config and provider, so both must live as long as it
    // does.
    SignalingServiceConfig config;
    Provider provider;
    SignalingService* service;
    Signaling* signaling;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and kept for the whole run, so whatever an input changes in it is
    // seen by the next one.
    static World* world = new World;
    Connection connection;
    world->signaling->JsonApiRequested(&connection);
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < input.size() && connection.api) {
        // For "ab\ncd" the first pass finds nl = 2, takes "ab" and sets at = 3; the second finds
        // no newline, takes "cd" and sets at = 5, the input's size, which ends the loop.
        size_t nl = input.find('\n', at);
        std::string line = input.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? input.size() : nl + 1;
        // No JSON object starts with "P", so the mark cannot be confused with a request; it is cut
        // off before decoding.
        if (!line.empty() && line[0] == 'P') {
            world->Pbx(line.substr(1));
            continue;
        }
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back(0);
        json_io msg(buf.data());
        if (!msg.decode()) continue;
        uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
        if (base == JSON_ID_NONE) continue;
        const char* mt = msg.get_string(base, "mt");
        if (!mt) continue;
        connection.api->Message(&msg, base, mt, msg.get_string(base, "src"));
    }
    // The connection is a local, so the session must let go of it before the function returns. A
    // session that has already unregistered is not closed again.
    if (connection.api) connection.api->JsonApiConnectionClosed();
    // The calls the input made end with it, so that inputs stay apart.
    if (SignalingRegistration* reg = world->signaling->GetRegistration()) {
        // The ids are copied first so that clearing a call cannot disturb the walk over the map.
        // Each is then looked up again, which skips a call that has gone in the meantime.
        std::vector<int> ids;
        for (auto& kv : reg->calls) ids.push_back(kv.first);
        for (int id : ids)
            if (SignalingCall* c = reg->FindCall(id)) c->ClearCall(0);
    }
    return 0;
}
