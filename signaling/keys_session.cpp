#include "signaling/keys_session.h"

#include <cstdlib>
#include <cstring>

#include "runtime/json_io.h"
#include "signaling/signaling.h"

int KeysSessionKeyCode(const char* code)
{
    static const struct {
        const char* name;
        int key;
    } named[] = {
        { "mic", KEY_MUTE }, { "rkey", KEY_SIG }, { "redial", KEY_REDIAL },
        { "speaker", KEY_OFFHOOK }, { "backspace", KEY_BS },
    };
    if (!code) return -1;
    if (code[0] && !code[1] && strchr("1234567890*#", code[0])) return (unsigned char)code[0];
    for (const auto& n : named)
        if (!strcmp(code, n.name)) return n.key;
    return -1;
}

KeysSession::KeysSession(Signaling* signaling) : signaling(signaling), websocket(nullptr)
{
    signaling->Log(LOG_SIGNALING, "%x:KeysSession()", Id());
}

KeysSession::~KeysSession()
{
    signaling->Log(LOG_SIGNALING, "%x:~KeysSession()", Id());
}

void KeysSession::WebsocketAcceptComplete(IWebsocket* ws)
{
    signaling->Log(LOG_SIGNALING, "%x:KeysSession::WebsocketAcceptComplete()", Id());
    websocket = ws;
    websocket->Recv(nullptr, 0);
}

void KeysSession::WebsocketSendResult(IWebsocket*)
{
    signaling->Log(LOG_SIGNALING, "%x:KeysSession::WebsocketSendResult()", Id());
}

void* KeysSession::WebsocketRecvBuffer(size_t size)
{
    signaling->Log(LOG_SIGNALING, "%x:KeysSession::WebsocketRecvBuffer() len=%d", Id(), (int)size);
    char* buffer = static_cast<char*>(malloc(size + 1));
    buffer[size] = 0;
    return buffer;
}

void KeysSession::HandleFrame(char* buffer, size_t len, bool text, bool fragment)
{
    signaling->Log(LOG_SIGNALING, "%x:KeysSession::WebsocketRecvResult() len=%d buffer=%x", Id(), (int)len,
                   (unsigned)(uintptr_t)buffer);
    if (!buffer || !text || fragment) return;
    buffer[len] = 0;
    // A NUL inside the frame ends the text; what follows is not read.
    json_io msg(buffer);
    if (!msg.decode()) return;
    uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
    if (base == JSON_ID_NONE) return;
    const char* mt = msg.get_string(base, "mt");
    if (!mt || strcmp(mt, "Key")) {
        signaling->Log(LOG_SIGNALING, "%x:KeysSession::WebsocketRecvResult() mt=%s", Id(), mt ? mt : "");
        return;
    }
    const char* code = msg.get_string(base, "code");
    signaling->Log(LOG_SIGNALING, "%x:KeysSession::WebsocketRecvResult() key-code=%s", Id(), code ? code : "");
    int key = KeysSessionKeyCode(code);
    IAudioIo* audio = signaling->GetAudioIo();
    const char* device = nullptr;
    if (audio) {
        for (unsigned i = 0;; i++) {
            const char* name = audio->GetDeviceNameByIndex(i);
            if (!name) break;
            if (!strcmp(name, SIGNALING_HANDSFREE_DEVICE)) {
                device = name;
                break;
            }
        }
    }
    if (key >= 0) signaling->HookKeyReceived(audio, device, key);
}

void KeysSession::WebsocketRecvResult(IWebsocket* ws, void* buffer, size_t len, bool text, bool fragment)
{
    HandleFrame(static_cast<char*>(buffer), len, text, fragment);
    free(buffer);
    ws->Recv(nullptr, 0);
}

void KeysSession::WebsocketRecvCanceled(IWebsocket*, void* buffer)
{
    signaling->Log(LOG_SIGNALING, "%x:KeysSession::WebsocketRecvCanceled()", Id());
    free(buffer);
}

void KeysSession::WebsocketCloseComplete(IWebsocket* ws, uint32 reason)
{
    signaling->Log(LOG_SIGNALING, "%x:KeysSession::WebsocketCloseComplete() reason=%x", Id(), reason);
    delete ws;
    websocket = nullptr;
    signaling->KeysSessionClosed(this);
}
