// A key pad page's websocket on "/keys": every {"mt":"Key","code":...}
// becomes a hook key of the hands-free device, as if a headset had sent it.
// A key answers a ringing call and opens the microphone, so the page logs in
// with the service password first, like every other local session; a key
// or anything else before the login closes the session. Apart from the
// login's answers nothing is ever sent back.
#pragma once

#include "appservice/appwebsocket.h"

class Signaling;

// The hook key of a key pad code, or -1 for none.
int KeysSessionKeyCode(const char* code);

class KeysSession : public AppWebsocket {
public:
    // Accepts the websocket request the plugin holds.
    KeysSession(Signaling* signaling, IWebserverPlugin* plugin);
    ~KeysSession() override;

    const char* AppWebsocketPassword() override;
    void AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src) override;
    void AppWebsocketClosed() override;
    void AppWebsocketSendResult() override {}

private:
    unsigned Id() const { return (unsigned)(uintptr_t)this; }
    Signaling* signaling;
    // Stands in for a missing service password: nobody can log in with it.
    char unusablePassword[33];
};
