/*
 * Translates key pad codes into hook keys and passes them to Signaling. The constructor prepares
 * the substitute password before it accepts the websocket, since the login asks for one through
 * AppWebsocketPassword(). Both paths through the message handler end in
 * AppWebsocketMessageComplete(), and closing is reported to Signaling.
 */
#include "signaling/keys_session.h"

#include <cstdlib>
#include <cstring>

#include "runtime/json_io.h"
#include "runtime/identifiers.h"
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
    // A single dial character is its own key code: "5" gives 53. The test of code[0] comes first
    // because strchr also finds the terminating zero, so an empty code would match.
    if (code[0] && !code[1] && strchr("1234567890*#", code[0])) return (unsigned char)code[0];
    for (const auto& n : named)
        if (!strcmp(code, n.name)) return n.key;
    return -1;
}

KeysSession::KeysSession(Signaling* signaling, IWebserverPlugin* plugin)
    : AppWebsocket(nullptr, signaling), signaling(signaling)
{
    // Fills 32 characters and leaves the last byte for the terminator.
    random_chars(unusablePassword, sizeof(unusablePassword) - 1, 0);
    unusablePassword[sizeof(unusablePassword) - 1] = 0;
    signaling->Log(LOG_SIGNALING, "%x:KeysSession()", Id());
    plugin->WebsocketAccept(this);
}

KeysSession::~KeysSession()
{
    signaling->Log(LOG_SIGNALING, "%x:~KeysSession()", Id());
}

const char* KeysSession::AppWebsocketPassword()
{
    const char* password = signaling->GetAppPassword();
    return password && *password ? password : unusablePassword;
}

void KeysSession::AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char*)
{
    if (strcmp(mt, "Key")) {
        signaling->Log(LOG_SIGNALING, "%x:KeysSession::WebsocketRecvResult() mt=%s", Id(), mt);
        AppWebsocketMessageComplete();
        return;
    }
    const char* code = msg->get_string(base, "code");
    signaling->Log(LOG_SIGNALING, "%x:KeysSession::WebsocketRecvResult() key-code=%s", Id(), code ? code : "");
    int key = KeysSessionKeyCode(code);
    IAudioIo* audio = signaling->GetAudioIo();
    // Stays null when there is no audio or no hands-free device; the key is passed on even then.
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
    // An unknown code (-1) is dropped, but the message is still completed.
    if (key >= 0) signaling->HookKeyReceived(audio, device, key);
    AppWebsocketMessageComplete();
}

void KeysSession::AppWebsocketClosed()
{
    signaling->Log(LOG_SIGNALING, "%x:KeysSession::WebsocketCloseComplete()", Id());
    signaling->KeysSessionClosed(this);
}
