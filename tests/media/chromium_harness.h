// Headless chromium's own peer connection as the far end of a test:
// chromium_peer.py drives it over the DevTools protocol and speaks what the
// aiortc peer speaks, so a test runs it as it runs aiortc (a Peer in a host
// of its own). Chromium's WebRTC log lines go to the peer's log file and
// come with a row's failures.
#pragma once

#include <string>
#include <vector>

#include "aiortc_harness.h"
#include "media_session_support.h"

namespace chromiumtest {

inline bool HaveChromium()
{
    return system("command -v chromium >/dev/null 2>&1") == 0 &&
           system((std::string(aiortctest::PYTHON) + " -c 'import websockets' >/dev/null 2>&1").c_str()) == 0;
}

struct Peer : aiortctest::Peer {
    Peer() { script = aiortctest::Script("chromium_peer.py"); }
};

// The last of what chromium and the script logged: ICE checks, DTLS, SCTP
// (without its connections' periodic state lines).
inline std::string Log(const std::string& path, unsigned lines = 120)
{
    return stun_test::run("grep -a -v -E 'UpdateState\\(\\)|dbus|idle_linux|Fontconfig' " + path +
                          " | cut -c1-400 | tail -" + std::to_string(lines));
}

// Our party (o) against a chromium peer started with args in host; the
// descriptions go in the order the offerer decides. Chromium's JSON result
// in *peerResult, empty when it gave none.
inline mediatest::Report WithChromium(const netns::Host& host, const std::string& log,
                                      const mediatest::PartyOptions& o, const std::vector<std::string>& args,
                                      std::string* peerResult)
{
    Peer peer;
    if (!peer.Start(host, args, log)) return mediatest::Report();
    bool peerOffers = args[0] == "offer";
    mediatest::Report r = mediatest::RunParty(
        o,
        [&](const std::string& mine) {
            std::string theirs;
            if (peerOffers && !mediatest::ReadMessage(peer.fd, &theirs)) return std::string();
            mediatest::WriteMessage(peer.fd, mine);
            if (!peerOffers && !mediatest::ReadMessage(peer.fd, &theirs)) return std::string();
            return theirs;
        },
        peer.fd);
    // A test that waits for nothing of chromium's tells it it is done.
    if (o.expectMessages) mediatest::WriteMessage(peer.fd, "done");
    *peerResult = peer.Finish();
    return r;
}

}
