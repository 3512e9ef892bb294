// Frames from the phone web app to a logged-in signaling session, as the
// web server would deliver them, then the close.
//
// Input: frames, each a byte of flags (bit 0: more fragments follow, bit 1:
// binary, bit 2: confirm the sends first), two bytes of length and the
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/debug.h"
#include "signaling/signaling.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_session.h"
#include "tests/appservice/fake_websocket.h"

namespace {

// Runs one logged-in session per input against a service that is built once and kept for all
// inputs. The service gets its websocket clients from a provider, and these clients send nothing
// and collect their close requests in a global list. After the frames the session is closed first,
// then the service's own client, and last the list is emptied by telling each client's user.
class Client;
std::vector<Client*> pendingCloses;

class Client : public IAppWebsocketClient {
public:
    explicit Client(UAppWebsocketClient* user) : user(user) {}
    void Connect(const char*, const char*, const char*, const char*, const char*, const char*, const char*, bool,
                 const char*, const char*, const char*) override {}
    void Connect(const char*, const char*, IAppWebsocketAuthenticator* a, bool) override { delete a; }
    void MessageComplete() override {}
    bool MessageSend(json_io*, char*) override { return true; }
    bool MessageSendText(const char*) override { return true; }
    bool MessageSendBinary(const void*, size_t) override { return true; }
    bool Encrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Decrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Hash(const char*, const char*, char*, size_t) override { return false; }
    // Only notes the request: the user hears of it when the entry function empties the list, not
    // from within its own Close call.
    void Close() override { pendingCloses.push_back(this); }
    UAppWebsocketClient* user;
};

class Provider : public IAppWebsocketClientProvider {
public:
    IAppWebsocketClient* CreateAppWebsocketClient(UAppWebsocketClient* user, IInstanceLog*) override
    {
        return new Client(user);
    }
};

// The service is given the addresses of config and provider, so this object must stay alive as
// long as the service is in use.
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
    }
    IIoMux* iomux;
    SignalingServiceConfig config;
    Provider provider;
    SignalingService* service;
    Signaling* signaling;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World;
    apptest::FakeWebsocket* ws = new apptest::FakeWebsocket;
    SignalingSession* session = new SignalingSession(world->signaling);
    session->WebsocketAcceptComplete(ws);
    // Uses the password that World gave the app; another one would not match it.
    apptest::LogIn(session, ws, "pw");
    size_t i = 0;
    while (i + 3 <= size) {
        uint8_t flags = data[i];
        // Big-endian: the bytes 01 02 mean 258. A length beyond the input's end is cut to what is
        // left, so a truncated last frame is still delivered.
        size_t len = (size_t)data[i + 1] << 8 | data[i + 2];
        i += 3;
        if (len > size - i) len = size - i;
        if (flags & 4) ws->Confirm(session, ws->unconfirmed);
        // Flags 1 gives a text frame with more to follow, flags 2 a complete binary one.
        if (!ws->Deliver(session, std::string(reinterpret_cast<const char*>(data + i), len), flags & 1, !(flags & 2)))
            break;
        i += len;
    }
    ws->Confirm(session, ws->unconfirmed);
    // The session deletes itself with its close.
    apptest::FakeWebsocket::FinishClose(ws, session);
    world->signaling->CloseClient();
    while (!pendingCloses.empty()) {
        Client* c = pendingCloses.back();
        // Removed before the callback, so a close requested during it is appended and handled by a
        // later round.
        pendingCloses.pop_back();
        c->user->AppWebsocketClientClosed(c);
    }
    return 0;
}
