// The URL handler: addresses that other programs hand to the client ("tel",
// "sip", "im" and the client's own permalink scheme) become actions of the
// local user interface through the launcher API: a call, a chat, an app
// shown.
//
// Programs hand them over as JSON objects {"mt": "Url", "url": ...} on a
// local stream socket, one after the other, framed by nothing but their
// braces (blanks and line feeds between objects are skipped). The handler
// listens only when it is given a socket path; the socket file is
// owner-only and a peer of another user is refused. An object that does not
// fit the 16383-byte buffer ends its connection.
#pragma once

#include <cstddef>

#include "appservice/api_local_stream.h"
#include "network/socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class ILauncherApi;
class UrlHandler;

class IUrlHandler {
public:
    virtual void HandleUrl(const char* url) = 0;
    virtual void SetLauncherApi(ILauncherApi* launcher) = 0;

protected:
    ~IUrlHandler() {}
};

// Receive buffer of a connection; an object must fit in one byte less.
constexpr size_t URL_HANDLER_BUFFER = 16384;
// Longest address looked at; the rest is cut off.
constexpr size_t URL_HANDLER_MAX_URL = 4096;

// The scheme in one of its three accepted spellings: all lower case (as
// given), all upper case, or the first letter upper case.
bool UrlSchemeIs(const char* scheme, const char* lower);
// The dialable part of a phone-number target into out (room bytes with the
// NUL): up to the first ";", digits, "*" and "#", a "+" only before anything
// else was kept, a "," only after something was kept.
void UrlPhoneNumber(const char* target, char* out, size_t room);

// The user of the listening socket.
class LocalListener : public USocket {
public:
    explicit LocalListener(UrlHandler* handler) : handler(handler) {}
    void SocketBindResult(ISocket* socket, const char* localAddress, uint16_t localPort) override;
    void SocketListenResult(ISocket* listener, const char* remoteAddress, uint16_t remotePort) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketRecvCanceled(ISocket*, void*) override {}

private:
    UrlHandler* handler;
};

// One accepted connection.
class LocalConnection : public USocket, public istd::listElement<LocalConnection> {
public:
    explicit LocalConnection(UrlHandler* handler);
    ~LocalConnection();

    void SocketAcceptComplete(ISocket* socket) override;
    void SocketRecvResult(ISocket* socket, void* buffer, size_t length) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketRecvCanceled(ISocket*, void*) override {}

    // Bytes as read (tests and the fuzz target feed them without a socket):
    // every complete object goes to the handler. False when the buffer
    // filled without a complete object; the connection then ends.
    bool Received(const void* data, size_t length);
    void Close();

    UrlHandler* handler;
    ISocket* socket = nullptr;
    bool shuttingDown = false;

private:
    void Receive();
    JsonObjectStream<URL_HANDLER_BUFFER> stream;
};

class UrlHandler final : public IShutdownHandler, public IInstanceLog, public IUrlHandler {
public:
    // socketPath none: no listening socket (the client as the composition
    // root starts it).
    UrlHandler(IIoMux* iomux, ISocketProvider* provider, const char* socketPath);
    ~UrlHandler();

    // IUrlHandler
    void HandleUrl(const char* url) override;
    void SetLauncherApi(ILauncherApi* launcher) override { this->launcher = launcher; }

    // IShutdownHandler
    void Shutdown() override;
    void ShutdownTimeout() override;

    const char* GetLogName() override { return "UrlHandler"; }
    const char* GetLogDomain() override { return ""; }

    // One object's text, terminated (the message on the socket).
    void HandleMessage(char* text);

    size_t ConnectionCount() const;
    bool Listening() const { return listenSocket != nullptr; }
    bool Stopping() const { return stopping; }

private:
    friend class LocalListener;
    friend class LocalConnection;

    void Accept(ISocket* listener, const char* remoteAddress);
    void ListenerClosed(ISocket* socket);
    void ConnectionClosed(LocalConnection* connection);
    void CheckStopped();

    IIoMux* iomux;
    ISocketProvider* provider;
    ILauncherApi* launcher = nullptr;
    ISocket* listenSocket = nullptr;
    bool stopping = false;
    bool registered = false;
    LocalListener listener;
    istd::list<LocalConnection> connections;
};
