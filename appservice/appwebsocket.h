// The server end of the app websocket protocol: one JSON session over one
// websocket the embedded web server accepted for a plugin path. It answers
// keep-alives and build checks, runs the challenge and digest login,
// derives the session key, routes messages naming an "api" to JSON APIs and
// hands every other message to its subclass. It also paces sends: each send
// result goes to the session itself, to one JSON API, or to the subclass.
//
// One received message is handled at a time: the next one is read only when
// the handler of the current one calls AppWebsocketMessageComplete.
#pragma once

#include <cstddef>
#include <vector>

#include "appservice/app_login.h"
#include "appservice/json_api.h"
#include "appservice/login_guard.h"
#include "runtime/btree.h"
#include "runtime/debug.h"
#include "runtime/istd_list.h"
#include "webserver/plugin/webserver_plugin.h"

class json_io;

// Lines of app websocket sessions and clients.
constexpr uint64 LOG_APP_WEBSOCKET_SESSION = 0x8000ULL;
// The largest message the protocol carries, received or sent.
constexpr size_t APP_WEBSOCKET_MAX_MESSAGE = 65535;
// The largest login "info" object, as JSON text.
constexpr size_t APP_WEBSOCKET_MAX_INFO = 10000;
// The most a build text may take in a "CheckBuild" answer, slashes included.
constexpr size_t APP_WEBSOCKET_MAX_BUILD = 31;

class AppWebsocket : public UWebsocket, public IJsonApiConnection, public ULoginTurn {
public:
    // With a plugin the websocket request it holds is accepted at once.
    AppWebsocket(IWebserverPlugin* plugin, IInstanceLog* log, JsonApiContext* contexts = nullptr);
    ~AppWebsocket() override;
    AppWebsocket(const AppWebsocket&) = delete;
    AppWebsocket& operator=(const AppWebsocket&) = delete;

    // UWebsocket
    void WebsocketAcceptComplete(IWebsocket* websocket) override;
    void WebsocketSendResult(IWebsocket* websocket) override;
    void WebsocketRecvResult(IWebsocket* websocket, void* buffer, size_t len, bool text, bool fragment) override;
    void* WebsocketRecvBuffer(size_t size) override;
    void WebsocketRecvCanceled(IWebsocket* websocket, void* buffer) override;
    void WebsocketCloseComplete(IWebsocket* websocket, uint32 reason) override;

    // What the subclass decides.
    virtual bool AppWebsocketCheckUser(const char* /*user*/, const char* /*appObj*/) { return true; }
    virtual const char* AppWebsocketPassword() { return nullptr; }
    virtual const char* AppWebsocketDomainPassword(const char* /*domain*/) { return nullptr; }
    virtual const char* AppWebsocketDomain() { return nullptr; }
    virtual void AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src) = 0;
    virtual void AppWebsocketBinaryMessage(void* /*data*/, size_t /*len*/) {}
    virtual void AppWebsocketAppInfo(const char* /*app*/, json_io* /*msg*/, uint16 /*info*/) {}
    virtual void AppWebsocketServiceInfo(const char* /*app*/, json_io* /*msg*/, uint16 /*info*/) {}
    virtual const char* AppWebsocketDeviceApp(const char* /*app*/) { return nullptr; }
    virtual void AppWebsocketLoginPending(json_io* /*msg*/, uint16 /*info*/) {}
    // The login has succeeded; true reads the next message at once.
    virtual bool AppWebsocketConnectComplete(json_io* /*msg*/, uint16 /*info*/) { return true; }
    // The websocket is gone; the owner may delete the session now.
    virtual void AppWebsocketClosed() = 0;
    // This end is about to close the websocket: the last thing the session
    // owes its peer can still go out.
    virtual void AppWebsocketClosing() {}
    virtual bool AppWebsocketApiPermission(const char* /*api*/) { return true; }
    // A send result that belongs neither to the session nor to a JSON API.
    virtual void AppWebsocketSendResult() = 0;
    virtual void AppWebsocketCheckLogin(const char* src, const char* app, const char* domain, const char* challenge,
                                        const char* digest);
    virtual const char* AppWebsocketBuild() { return nullptr; }
    virtual bool AppWebsocketEncrypt(const char* seed, const char* plain, char* out, size_t outSize);
    virtual bool AppWebsocketDecrypt(const char* seed, const char* hex, char* out, size_t outSize);
    virtual bool AppWebsocketHash(const char* seed, const char* data, char* out, size_t outSize);

    // IJsonApiConnection
    void RegisterJsonApi(JsonApi* api, bool withSrc = false) override;
    void UnRegisterJsonApi(JsonApi* api) override;
    bool JsonApiMessageSend(json_io* msg, char* buffer, JsonApi* api = nullptr) override;
    bool JsonApiMessageSendText(const char* text, JsonApi* api = nullptr) override;
    void JsonApiMessageComplete() override { AppWebsocketMessageComplete(); }
    bool JsonApiPermission(const char* api) override { return AppWebsocketApiPermission(api); }
    const char* GetDomain() override { return domain; }
    const char* GetSip() override { return sip; }
    const char* GetDn() override { return dn; }
    const char* GetGuid() override { return guid; }
    const char* GetApp() override { return app; }
    const char* GetInfo() override { return info; }
    // The server attaches no connection information to a websocket.
    const char* GetConnectionInfo() override { return nullptr; }
    const char* GetXForwardedFor() override;
    bool Encrypt(const char* seed, const char* plain, char* out, size_t outSize) override
    {
        return AppWebsocketEncrypt(seed, plain, out, outSize);
    }
    bool Decrypt(const char* seed, const char* hex, char* out, size_t outSize) override
    {
        return AppWebsocketDecrypt(seed, hex, out, outSize);
    }
    bool Hash(const char* seed, const char* data, char* out, size_t outSize) override
    {
        return AppWebsocketHash(seed, data, out, outSize);
    }

    // The current message is handled: read the next one.
    void AppWebsocketMessageComplete();
    // Encodes the document into the buffer and sends it as one text frame.
    // Not counted. False (with a log line) without a websocket or when the
    // text is longer than a message may be.
    bool AppWebsocketMessageSend(json_io* msg, char* buffer);
    bool AppWebsocketMessageSendText(const char* text);
    bool AppWebsocketBinaryMessageSend(const void* data, size_t len);
    void AppWebsocketClose();

    // ULoginTurn: the login or login check that waited is taken up again.
    void LoginTurn() override;

    bool IsLoggedIn() const { return loggedIn; }
    const char* GetSessionKey() const { return sessionKey; }
    IWebsocket* GetWebsocket() const { return websocket; }

protected:
    IInstanceLog* log;
    void Log(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);
    unsigned Id() const;

private:
    bool Send(const void* data, size_t len, bool text);
    bool SendSelf(json_io* msg, char* buffer);
    void ReadNext();
    void Error();
    void Dispatch(char* text, size_t len);
    void CheckBuild(json_io* msg, uint16 base, size_t len);
    void Challenge(json_io* msg, uint16 base);
    void Login(json_io* msg, uint16 base, size_t len);
    void AppInfo(json_io* msg, uint16 base, const char* src, size_t len);
    void ToApi(json_io* msg, uint16 base, const char* api, const char* mt, const char* src);
    void CountApiSend(JsonApi* api);
    void ClearLoginFields();
    // Whether the password comparison of a login message may run now; when
    // it must wait the message is kept (as text) and nothing more is read
    // until its turn.
    LoginGuard::Turn LoginTurnFor(json_io* msg, uint16 base, size_t len);
    static bool CheckLoginDigestFits(const char* checkApp, const char* checkDomain, const char* checkChallenge,
                                     const char* password, const char* digest);
    // An "AppCheckLogin" digest over this run's credential.
    bool CheckLoginOverCredential(const char* checkApp, const char* checkDomain, const char* checkChallenge,
                                  const char* digest);
    // Who is at the other end, for the login guard.
    LoginPeer Peer() const;

    IWebsocket* websocket;
    JsonApiContext* contexts;
    char challenge[17];
    char* pendingDigest;
    char* info;
    bool loggedIn;
    bool receiving;
    char* partial;
    uint32 partialLength;
    uint32 selfSends;
    uint64 nextSrc;
    istd::list<JsonApi> apiList;
    btree* apiTree;
    char* domain;
    char* sip;
    char* guid;
    char* dn;
    char* app;
    char sessionKey[APP_HEX_DIGEST_SIZE];
    bool ownAppObject;
    std::vector<char> waitingLogin;   // the login message waiting for its turn
    bool turnGranted = false;
};
