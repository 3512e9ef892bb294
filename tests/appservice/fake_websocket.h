// An IWebsocket the test drives by hand: it records what the session sends
// and receives, and the test delivers messages, send results and the close.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appservice/app_login.h"
#include "runtime/json_io.h"
#include "webserver/plugin/webserver_plugin.h"

namespace apptest {

class FakeWebsocket : public IWebsocket {
public:
    uint32 GetConnectionId() override { return 1; }
    const char* GetHost() override { return "127.0.0.1:80"; }
    const char* GetResourceName() override { return "/demo"; }
    const char* GetHeaderField(const char* name) override
    {
        return !strcasecmp(name, "X-Forwarded-For") && !forwardedFor.empty() ? forwardedFor.c_str() : nullptr;
    }
    const char* GetRemoteAddress() override { return "127.0.0.1"; }
    uint16 GetRemotePort() override { return 40000; }
    bool IsAuthenticated() override { return authenticated; }
    bool IsLocalClient() override { return true; }
    bool IsEncrypted() override { return false; }
    void Send(const void* buffer, size_t len, bool) override
    {
        sent.emplace_back(static_cast<const char*>(buffer), len);
        unconfirmed++;
    }
    void Recv(void*, size_t) override
    {
        if (receiving) doubleRecv = true;
        receiving = true;
    }
    void Close() override { closing = true; }

    // One frame to the user; false when the session had not asked for one.
    bool Deliver(UWebsocket* user, const std::string& text, bool fragment = false, bool isText = true)
    {
        if (!receiving) return false;
        receiving = false;
        void* b = user->WebsocketRecvBuffer(text.size());
        memcpy(b, text.data(), text.size());
        user->WebsocketRecvResult(this, b, text.size(), isText, fragment);
        return true;
    }
    // Confirms the oldest unconfirmed sends.
    void Confirm(UWebsocket* user, int count = 1)
    {
        for (int i = 0; i < count && unconfirmed > 0; i++) {
            unconfirmed--;
            user->WebsocketSendResult(this);
        }
    }
    // The user deletes this object.
    static void FinishClose(FakeWebsocket* ws, UWebsocket* user) { user->WebsocketCloseComplete(ws, 0); }

    std::string Last() const { return sent.empty() ? std::string() : sent.back(); }

    std::vector<std::string> sent;
    int unconfirmed = 0;
    bool receiving = false;
    bool doubleRecv = false;
    bool closing = false;
    bool authenticated = false;
    std::string forwardedFor;
};

// A string member of a JSON text, or "" when it has none.
inline std::string Member(const std::string& text, const char* name)
{
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    json_io j(copy.data());
    if (!j.decode()) return "";
    const char* v = j.get_string(j.get_object(JSON_ID_NONE, nullptr), name);
    return v ? v : "";
}

// Logs the session in over the fake websocket with the password; returns the
// challenge, and leaves every send confirmed.
inline std::string LogIn(UWebsocket* session, FakeWebsocket* ws, const char* password, const char* info = nullptr)
{
    ws->Deliver(session, "{\"mt\":\"AppChallenge\"}");
    std::string challenge = Member(ws->Last(), "challenge");
    ws->Confirm(session, ws->unconfirmed);
    char digest[APP_HEX_DIGEST_SIZE];
    AppLoginDigest("app", "example.com", "alice", "g", "Alice", info, challenge.c_str(), password, digest);
    std::string login = std::string("{\"mt\":\"AppLogin\",\"app\":\"app\",\"domain\":\"example.com\",\"sip\":\"alice\","
                                    "\"guid\":\"g\",\"dn\":\"Alice\",\"digest\":\"") +
                        digest + "\"" + (info ? std::string(",\"info\":") + info : "") + "}";
    ws->Deliver(session, login);
    ws->Confirm(session, ws->unconfirmed);
    return challenge;
}

}  // namespace apptest
