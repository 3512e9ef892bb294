// The client end of the app websocket protocol: opens a websocket to a URI,
// logs in with "AppChallenge" / "AppLogin" (computing the digest itself or
// letting an authenticator compute it), derives the same session key as the
// server and then hands the server's messages to its user one at a time.
// With automatic reconnection a lost connection is reopened after 1 s, the
// delay doubling up to 60 s and returning to 1 s after each login.
#pragma once

#include <cstddef>

#include "appservice/app_login.h"
#include "network/websocket_client.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

class json_io;
class IDns;
class IAppWebsocketClient;
class IAppWebsocketAuthenticator;

class UAppWebsocketClient {
public:
    // The login has succeeded.
    virtual void AppWebsocketClientConnectComplete(IAppWebsocketClient* client) = 0;
    // A message after the login; the user calls MessageComplete when done.
    // The message is freed when the call returns.
    virtual void AppWebsocketClientMessage(IAppWebsocketClient* client, json_io* msg, uint16 base, const char* mt,
                                           const char* src) = 0;
    virtual void AppWebsocketClientBinaryMessage(IAppWebsocketClient* /*client*/, void* /*data*/, size_t /*len*/) {}
    virtual void AppWebsocketClientSendResult(IAppWebsocketClient* /*client*/) {}
    // Closed for good; the user may delete the client now.
    virtual void AppWebsocketClientClosed(IAppWebsocketClient* client) = 0;
    // A connection was lost and a reconnection is scheduled.
    virtual void AppWebsocketClientDisconnected(IAppWebsocketClient* /*client*/) {}

protected:
    ~UAppWebsocketClient() {}
};

class UAppWebsocketAuthenticator {
public:
    virtual void AppWebsocketAuthenticatorClosed(IAppWebsocketAuthenticator* authenticator) = 0;
    virtual void AppWebsocketAuthenticatorLogin(IAppWebsocketAuthenticator* authenticator, const char* domain,
                                                const char* sip, const char* guid, const char* dn, const char* pbxObj,
                                                const char* app, const char* info, const char* digest,
                                                const char* sessionKey) = 0;
    virtual void AppWebsocketAuthenticatorGetLoginError(IAppWebsocketAuthenticator* authenticator) = 0;

protected:
    ~UAppWebsocketAuthenticator() {}
};

// Computes logins for a client that holds no password; it answers each
// GetLogin later with exactly one of the user operations.
class IAppWebsocketAuthenticator {
public:
    virtual ~IAppWebsocketAuthenticator() {}
    virtual void SetUser(UAppWebsocketAuthenticator* user) = 0;
    virtual void GetLogin(const char* app, const char* challenge) = 0;
};

class IAppWebsocketClient {
public:
    virtual ~IAppWebsocketClient() {}
    // Texts are copied; null ones are left out of the messages.
    virtual void Connect(const char* uri, const char* password, const char* app, const char* domain, const char* sip,
                         const char* guid, const char* dn, bool autoReconnect, const char* userName = nullptr,
                         const char* appObj = nullptr, const char* info = nullptr) = 0;
    // Takes ownership of the authenticator.
    virtual void Connect(const char* uri, const char* app, IAppWebsocketAuthenticator* authenticator,
                         bool autoReconnect) = 0;
    virtual void MessageComplete() = 0;
    // False (with a log line) without a connection or when the text is
    // longer than a message may be.
    virtual bool MessageSend(json_io* msg, char* buffer) = 0;
    virtual bool MessageSendText(const char* text) = 0;
    virtual bool MessageSendBinary(const void* data, size_t len) = 0;
    // The session-key operations; false when the output is too small.
    virtual bool Encrypt(const char* seed, const char* plain, char* out, size_t outSize) = 0;
    virtual bool Decrypt(const char* seed, const char* hex, char* out, size_t outSize) = 0;
    virtual bool Hash(const char* seed, const char* data, char* out, size_t outSize) = 0;
    // Ends with AppWebsocketClientClosed.
    virtual void Close() = 0;
    // Cuts a Close short: the connection ends at once, without waiting for
    // the server to answer the close, and still ends with
    // AppWebsocketClientClosed. A client whose close waits for nobody has
    // nothing to cut.
    virtual void Cancel() {}
    // Why the last connection ended without a login, for the person who set
    // it up; both are read in AppWebsocketClientClosed. LoginRefused: the
    // server answered the login with a refusal. ConnectFailure: the server
    // was not reached (IWebsocketClient::FailureText), else null.
    virtual bool LoginRefused() const { return false; }
    virtual const char* ConnectFailure() const { return nullptr; }
};

class IAppWebsocketClientProvider {
public:
    virtual ~IAppWebsocketClientProvider() {}
    virtual IAppWebsocketClient* CreateAppWebsocketClient(UAppWebsocketClient* user, IInstanceLog* log) = 0;
};

// The delays of reconnection, in milliseconds.
constexpr unsigned APP_WEBSOCKET_RECONNECT_FIRST = 1000;
constexpr unsigned APP_WEBSOCKET_RECONNECT_MAX = 60000;
// The websocket client's supervision interval, in seconds.
constexpr unsigned APP_WEBSOCKET_CLIENT_PING_INTERVAL = 60;

class AppWebsocketClient : public IAppWebsocketClient, public UWebsocketClient, public UAppWebsocketAuthenticator,
                           public UTimer, public UIoExec {
public:
    AppWebsocketClient(IIoMux* iomux, UAppWebsocketClient* user, ISocketProvider* tcp, ISocketProvider* tls,
                       IDns* dns, IInstanceLog* log);
    ~AppWebsocketClient() override;
    AppWebsocketClient(const AppWebsocketClient&) = delete;
    AppWebsocketClient& operator=(const AppWebsocketClient&) = delete;

    // IAppWebsocketClient
    void Connect(const char* uri, const char* password, const char* app, const char* domain, const char* sip,
                 const char* guid, const char* dn, bool autoReconnect, const char* userName = nullptr,
                 const char* appObj = nullptr, const char* info = nullptr) override;
    void Connect(const char* uri, const char* app, IAppWebsocketAuthenticator* authenticator,
                 bool autoReconnect) override;
    void MessageComplete() override;
    bool MessageSend(json_io* msg, char* buffer) override;
    bool MessageSendText(const char* text) override;
    bool MessageSendBinary(const void* data, size_t len) override;
    bool Encrypt(const char* seed, const char* plain, char* out, size_t outSize) override;
    bool Decrypt(const char* seed, const char* hex, char* out, size_t outSize) override;
    bool Hash(const char* seed, const char* data, char* out, size_t outSize) override;
    void Close() override;
    void Cancel() override;
    bool LoginRefused() const override { return loginRefused; }
    const char* ConnectFailure() const override { return connectFailure; }

    // UTimer: reconnect.
    void TimerOnTimeout(ITimer* timer) override;
    // UIoExec: the posted close report.
    void IoExec(void* context) override;

    // UAppWebsocketAuthenticator
    void AppWebsocketAuthenticatorClosed(IAppWebsocketAuthenticator* authenticator) override;
    void AppWebsocketAuthenticatorLogin(IAppWebsocketAuthenticator* authenticator, const char* domain,
                                        const char* sip, const char* guid, const char* dn, const char* pbxObj,
                                        const char* app, const char* info, const char* digest,
                                        const char* sessionKey) override;
    void AppWebsocketAuthenticatorGetLoginError(IAppWebsocketAuthenticator* authenticator) override;

    // UWebsocketClient
    void WebsocketConnectComplete(IWebsocketClient* client) override;
    void WebsocketCloseComplete(IWebsocketClient* client, uint32 reason) override;
    void WebsocketSendResult(IWebsocketClient* client) override;
    void WebsocketRecvResult(IWebsocketClient* client, void* data, size_t length, bool text,
                             bool isFragment) override;
    void* WebsocketRecvBuffer(size_t length) override;
    void WebsocketRecvCanceled(IWebsocketClient* client, void* buffer) override;

    bool IsLoggedIn() const { return loggedIn; }
    unsigned GetReconnectDelay() const { return reconnectDelay; }

protected:
    void Log(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);
    unsigned Id() const;
    void NewWebsocketClient();
    void ReadNext();
    bool Send(const void* data, size_t len, bool text);
    bool SendOwn(json_io* msg, char* buffer);
    void CloseConnection();
    void HandleMessage(char* text, size_t len);
    void ChallengeResult(json_io* msg, uint16 base);
    void SendLogin(const char* domain, const char* sip, const char* guid, const char* dn, const char* loginApp,
                   const char* loginInfo, const char* digest, const char* pbxObj);
    void RetryOrClose();
    void PostClosed();

    IIoMux* iomux;
    ISocketProvider* tcp;
    ISocketProvider* tls;
    IDns* dns;
    UAppWebsocketClient* user;
    IInstanceLog* log;
    IAppWebsocketAuthenticator* authenticator;
    ITimer reconnectTimer;
    bool connected = false;
    bool loggedIn;
    bool loginRefused = false;
    const char* connectFailure = nullptr;  // a static text of the websocket client's
    bool autoReconnect;
    bool closeAsked = false;
    bool authenticating;
    bool receiving;
    char* partial;
    uint32 partialLength;
    uint32 ownSends;
    unsigned reconnectDelay;
    char* app;
    char* domain;
    char* sip;
    char* guid;
    char* dn;
    char* password;
    char* uri;
    char* userName;
    char* appObj;
    char* info;
    char sessionKey[APP_HEX_DIGEST_SIZE];
    IWebsocketClient* client;
};

// Makes AppWebsocketClients on one event loop with one set of providers.
class AppWebsocketClientProvider : public IAppWebsocketClientProvider {
public:
    AppWebsocketClientProvider(IIoMux* iomux, ISocketProvider* tcp, ISocketProvider* tls, IDns* dns)
        : iomux(iomux), tcp(tcp), tls(tls), dns(dns)
    {
    }
    IAppWebsocketClient* CreateAppWebsocketClient(UAppWebsocketClient* user, IInstanceLog* log) override
    {
        return new AppWebsocketClient(iomux, user, tcp, tls, dns, log);
    }

private:
    IIoMux* iomux;
    ISocketProvider* tcp;
    ISocketProvider* tls;
    IDns* dns;
};
