// Feeds arbitrary frames to a web app's session of the media bridge after
// its login, behind a websocket the target drives itself: device requests,
// tones, DTMF and the channel messages, which make real media sessions.
// Everything runs in a network namespace of its own, so that servers named
// in the input are never reached.
//
// Input: the first byte picks the session kind (bit 0: video), then frames,
// each one byte of flags (bit 0: more fragments follow, bit 1: binary, bit 2:
// confirm one send first), two bytes of length and the bytes.
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/app_client_media.h"
#include "deviceio/client_media_config.h"
#include "network/client_tcp_socket.h"
#include "network/client_udp_socket.h"
#include "network/tls/ssl.h"
#include "network/tls_socket.h"
#include "tests/appservice/fake_websocket.h"

namespace {

struct World {
    ISocketProvider* udp;
    ISocketProvider* tcp;
    ISocketProvider* tls;
    ClientMediaConfig config;
    World()
    {
        Debug::Instance()->SetLogging(false);
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 && unshare(CLONE_NEWNET) != 0) abort();
        if (system("ip link set lo up 2>/dev/null") != 0) {
        }
        udp = CreateClientUDPSocketProvider();
        tcp = CreateClientTCPSocketProvider();
        tls = CreateTLSSocketProvider(tcp);
        // No sound card: device I/O answers from remote devices only.
        config.noLocalDevices = true;
        size_t n = 0;
        char* pem = GetSSLProvider()->CreateCertificate(nullptr, &n, 0);
        config.certificate.assign(pem, n);
        free(pem);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World;
    static IIoMux* iomux = nullptr;
    static AppClientMedia* media = nullptr;
    if (size < 1) return 0;
    if (!media) {
        iomux = IIoMux::Create(true, 0);
        AppClientMediaOptions options;
        options.password = "pw";
        media = new AppClientMedia(iomux, nullptr, nullptr, world->udp, world->tcp, world->tls, options,
                                   &world->config);
    }
    AppClientMediaSession* session = media->NewSession(nullptr, (data[0] & 1) ? MEDIA_KIND_VIDEO : MEDIA_KIND_AUDIO);
    apptest::FakeWebsocket* ws = new apptest::FakeWebsocket;
    session->WebsocketAcceptComplete(ws);
    apptest::LogIn(session, ws, "pw");
    size_t at = 1;
    while (at + 3 <= size) {
        uint8_t flags = data[at];
        size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (len > size - at) len = size - at;
        if (flags & 4) ws->Confirm(session, ws->unconfirmed);
        if (!ws->Deliver(session, std::string(reinterpret_cast<const char*>(data + at), len), (flags & 1) != 0,
                         (flags & 2) == 0))
            break;
        ws->Confirm(session, ws->unconfirmed);
        at += len;
    }
    apptest::FakeWebsocket::FinishClose(ws, session);
    // A session without media connections is gone now. One whose
    // connections still close needs the loop: the bridge is stopped, which
    // waits for them, and made again for the next input.
    if (media->SessionCount() != 0) {
        iomux->OnShutdown();
        iomux->Run();
        delete media;
        delete iomux;
        media = nullptr;
        iomux = nullptr;
    }
    return 0;
}
