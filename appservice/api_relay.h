// The API relay: services of the core (local sessions, on "/local" or the
// relay's Unix-domain socket) and the web apps of the user interface
// (client sessions, on "/client") offer and use JSON APIs through it. The
// relay passes registrations, requests, results and closings between the
// two sides, naming each session by a name it gives out ("@local-<uuid>",
// "@client-<uuid>"). Local sessions see the APIs announced by one client
// session at a time, the current client: the one that sent last.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "appservice/api_local_stream.h"
#include "appservice/appservice.h"
#include "appservice/appwebsocket.h"
#include "network/socket.h"
#include "webserver/plugin/webserver_plugin.h"

class ApiRelay;

// Who hears that the relay's local socket could not be made or was lost: the
// services that connect to the path would otherwise meet whatever listens
// there instead.
class UApiRelayLocalSocket {
public:
    virtual void ApiRelayLocalSocketFailed(const char* path) = 0;

protected:
    ~UApiRelayLocalSocket() {}
};

class ApiRelayService : public AppService {
public:
    // localSocketProvider also carries the manager link; localSocketName
    // none: no local socket.
    ApiRelayService(IIoMux* iomux, ISocketProvider* localSocketProvider, IWebserverPluginProvider* pluginProvider,
                    const AppServiceParams* params, const char* localSocketName);
    ~ApiRelayService() override;

    void AppServiceApps(istd::list<AppServiceApp>*) override {}
    AppInstance* CreateInstance(const AppInstanceParams* params) override;

    IIoMux* GetIoMux() const { return iomux; }
    ISocketProvider* GetLocalSocketProvider() const { return localSocketProvider; }
    IWebserverPluginProvider* GetPluginProvider() const { return pluginProvider; }
    const char* GetLocalSocketName() const { return localSocketName; }
    void SetLocalSocketUser(UApiRelayLocalSocket* user) { localSocketUser = user; }
    UApiRelayLocalSocket* GetLocalSocketUser() const { return localSocketUser; }

private:
    UApiRelayLocalSocket* localSocketUser = nullptr;
    IWebserverPluginProvider* pluginProvider;
    ISocketProvider* localSocketProvider;
    char* localSocketName;
};

class ApiRelay : public UWebserverPlugin, public AppInstance, public USocket {
public:
    class ClientSession;
    class LocalSession;

    ApiRelay(IIoMux* iomux, ApiRelayService* service, const AppInstanceParams* params);
    ~ApiRelay() override;

    // AppInstance
    void Stop() override;
    void AppInstanceShutdownTimeout() override;

    // UWebserverPlugin
    void WebserverPluginClose(IWebserverPlugin* plugin, wsp_close_reason_t reason, bool lastUser) override;
    void WebserverPluginWebsocketListenResult(IWebserverPlugin* plugin, const char* path,
                                              const char* registeredPathForRequest, const char* host) override;
    void WebserverPluginWebRootSet(IWebserverPlugin*) override { webRootSet = true; }

    // USocket (the listening local socket)
    void SocketListenResult(ISocket* listener, const char* remoteAddress, uint16_t remotePort) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketRecvCanceled(ISocket*, void*) override {}

    bool IsWebRootSet() const { return webRootSet; }
    size_t LocalSessionCount() const { return localSessions.size(); }
    size_t ClientSessionCount() const { return clientSessions.size(); }
    // A local-socket session without a socket, fed by LocalStreamReceived
    // (tests and the fuzz target); its output goes to the sink.
    LocalSession* CreateDetachedLocalSession(std::string* sink);

    // For the sessions.
    void ClientGreet(ClientSession* s);
    void LocalGreet(LocalSession* s);
    void ClientMessage(ClientSession* s, json_io* msg, uint16 base, const char* mt);
    void LocalMessage(LocalSession* s, json_io* msg, uint16 base, const char* mt);
    void ClientClosed(ClientSession* s);
    void LocalClosed(LocalSession* s);
    const char* Password() { return GetAppPassword(); }

private:
    void MakeCurrent(ClientSession* s);
    void ToLocals(const std::string& text);
    void ToClients(const std::string& text);
    std::string Encode(json_io* msg, uint16 base);
    void TryStopped();

    bool stopping;
    IIoMux* iomux;
    ApiRelayService* relayService;
    IWebserverPlugin* plugin;
    bool pluginClosing;
    bool webRootSet;
    ClientSession* current;
    ISocket* listener;
    bool listenerShuttingDown;
    bool stoppedReported;
    std::list<ClientSession*> clientSessions;
    std::list<LocalSession*> localSessions;
    std::unique_ptr<char[]> scratch;
};

class ApiRelay::ClientSession : public AppWebsocket {
public:
    ClientSession(ApiRelay* relay, IWebserverPlugin* plugin);
    const char* AppWebsocketPassword() override { return relay->Password(); }
    bool AppWebsocketConnectComplete(json_io*, uint16) override;
    void AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src) override;
    void AppWebsocketClosed() override { relay->ClientClosed(this); }
    void AppWebsocketSendResult() override {}
    void Send(const std::string& text);

    ApiRelay* relay;
    bool closing = false;
    bool closed = false;
    bool loggedIn = false;
    std::string name;
    std::string update;     // the last "ApiUpdate" it sent, or empty
    std::string obsolete;   // the same with "mt" "ApiObsolete", or empty
};

class ApiRelay::LocalSession : public AppWebsocket, public USocket {
public:
    // socket: a session on the local socket (accepted later); else on a
    // websocket the plugin offers.
    LocalSession(ApiRelay* relay, IWebserverPlugin* plugin, bool socketMode);
    ~LocalSession() override;
    const char* AppWebsocketPassword() override { return relay->Password(); }
    bool AppWebsocketConnectComplete(json_io*, uint16) override;
    void AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src) override;
    void AppWebsocketClosed() override { relay->LocalClosed(this); }
    void AppWebsocketSendResult() override {}

    // USocket
    void SocketAcceptComplete(ISocket* socket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketRecvResult(ISocket* socket, void* buffer, size_t length) override;
    void SocketRecvCanceled(ISocket*, void*) override {}

    void Send(const std::string& text);
    void Close();
    // Bytes of the local socket, as read: false when the session ends
    // because the buffer filled without a complete object.
    bool LocalStreamReceived(const void* data, size_t length);

    struct Provided {
        std::string registerText;
        std::string modelText;
    };

    ApiRelay* relay;
    bool closing = false;
    bool closed = false;
    bool socketMode;
    ISocket* socket = nullptr;
    bool hasRequested = false;
    ApiLocalStream* stream;
    bool connected = false;
    std::string name;
    std::map<std::string, Provided> provided;
    std::string* sink = nullptr;   // detached sessions
};
