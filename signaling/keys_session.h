// A key pad page's websocket on "/keys": every {"mt":"Key","code":...}
// becomes a hook key of the hands-free device, as if a headset had sent it.
// Nothing is ever sent back.
#pragma once

#include "webserver/plugin/webserver_plugin.h"

class Signaling;

// The hook key of a key pad code, or -1 for none.
int KeysSessionKeyCode(const char* code);

class KeysSession : public UWebsocket {
public:
    explicit KeysSession(Signaling* signaling);
    ~KeysSession() override;

    void WebsocketAcceptComplete(IWebsocket* websocket) override;
    void WebsocketSendResult(IWebsocket* websocket) override;
    void WebsocketRecvResult(IWebsocket* websocket, void* buffer, size_t len, bool text, bool fragment) override;
    void* WebsocketRecvBuffer(size_t size) override;
    void WebsocketRecvCanceled(IWebsocket* websocket, void* buffer) override;
    void WebsocketCloseComplete(IWebsocket* websocket, uint32 reason) override;

    // One received frame (the buffer stays the caller's).
    void HandleFrame(char* buffer, size_t len, bool text, bool fragment);

private:
    unsigned Id() const { return (unsigned)(uintptr_t)this; }
    Signaling* signaling;
    IWebsocket* websocket;
};
