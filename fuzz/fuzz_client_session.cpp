// Feeds arbitrary frames to a settings page's session of "/client" after its
// login, behind a websocket the target drives itself.
//
// Input: frames, each one byte of flags (bit 0: more fragments follow, bit 1:
// binary, bit 2: confirm one send first), two bytes of length and the bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/browser.h"
#include "client/client_plugin.h"
#include "client/linux_app_client.h"
#include "tests/appservice/fake_websocket.h"

namespace {

struct World {
    IIoMux* iomux = IIoMux::Create(true, 0);
    std::string dir;
    LinuxAppClient* platform;
    Browser* browser;
    Client* client;
    World()
    {
        Debug::Instance()->SetLogging(false);
        char tmpl[] = "/tmp/fuzz-client-session-XXXXXX";
        dir = mkdtemp(tmpl);
        platform = new LinuxAppClient(iomux, dir);
        browser = new Browser(iomux, platform, nullptr, dir);
        client = new Client(iomux, nullptr, nullptr, nullptr, "/client", platform, browser, "pw");
        browser->SetClient(client);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World;
    apptest::FakeWebsocket* ws = new apptest::FakeWebsocket;
    AppClientSession* session = new AppClientSession(world->client, nullptr);
    session->WebsocketAcceptComplete(ws);
    apptest::LogIn(session, ws, "pw");
    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t flags = data[at];
        size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (len > size - at) len = size - at;
        if (flags & 4) ws->Confirm(session);
        if (!ws->Deliver(session, std::string(reinterpret_cast<const char*>(data + at), len), (flags & 1) != 0,
                         (flags & 2) == 0))
            break;
        at += len;
    }
    // The fan-out of a configuration write reaches this session too.
    world->client->SendClientConfig(nullptr);
    ws->Confirm(session, ws->unconfirmed);
    apptest::FakeWebsocket::FinishClose(ws, session);   // the session deletes itself
    return 0;
}
