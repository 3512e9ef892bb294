// WebserverPlugin: the endpoint behind IWebserverPlugin. It keeps the
// connection to the server's plugin socket (reconnecting with a growing
// delay), registers the service's paths again after every connect, reads the
// server's messages and hands each forwarded request to a request handler.
#pragma once

#include <map>
#include <string>

#include "network/socket.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"
#include "webserver/plugin/webserver_message.h"
#include "webserver/plugin/webserver_message_handler.h"
#include "webserver/plugin/webserver_plugin.h"

class ExtendedHeader;
class HTTPAuthDigest;
class HTTPDigestHostManager;
class httpfile;

// The first reconnect delay, and the bound below which it still doubles.
constexpr unsigned WS_PLUGIN_RECONNECT_FIRST = 1000;
constexpr unsigned WS_PLUGIN_RECONNECT_DOUBLE_BELOW = 60000;
// Digest state of the plugin's connections is looked at this often; an entry
// not in use expires this many seconds after its last use.
constexpr unsigned WS_PLUGIN_DIGEST_CLEANUP_MS = 120000;
constexpr int64 WS_PLUGIN_DIGEST_ENTRY_LIFETIME = 121;
// The realm of the plugin's Digest challenges until SetRealm.
constexpr const char* WS_PLUGIN_DEFAULT_REALM = "Velmora";
// The auth user text that asks for dynamic authentication.
constexpr const char* WS_DYNAMIC_AUTH_USER = "<dynamic authentication activated>";
// The server's messages are read in bulk, as many as have arrived; the
// buffer holds two of the largest, so an unfinished one always fits.
constexpr size_t WS_PLUGIN_RECEIVE_BUFFER = 2 * (WSM_HEADER_SIZE + WS_MAX_DATA_SIZE);

class WSRegisteredPath : public istd::listElement<WSRegisteredPath> {
public:
    UWebserverPlugin* user = nullptr;
    uint8* header = nullptr;        // the encoded registration, owned
    size_t headerSize = 0;
    std::string path;               // web root, "/" and the relative path
    std::string staticFilePrefix;   // "prefix/" or empty
    bool compiledIn = false;
    wsp_path_type_t pathType = WSP_PATH_TYPE_HTTP;

    ~WSRegisteredPath() override;
};

class WSRegisterPathItem : public istd::listElement<WSRegisterPathItem> {
public:
    explicit WSRegisterPathItem(WSRegisteredPath* path) : path(path) {}
    WSRegisteredPath* path;
};

struct WebserverPluginReconnect {};
struct WebserverPluginCleanup {};

class WebserverPlugin : public IWebserverPlugin,
                        public UWebserverMessageHandler,
                        public USocket,
                        public UTimerSubclass<WebserverPluginReconnect>,
                        public UTimerSubclass<WebserverPluginCleanup>,
                        public UIoExec {
public:
    WebserverPlugin(IIoMux* iomux, ISocketProvider* socketProvider, UWebserverPlugin* user,
                    const char* serverAddress, const char* webRoot, IInstanceLog* log);
    ~WebserverPlugin() override;

    // IWebserverPlugin
    bool IsWebRootSet() override { return webRootSet; }
    uint16 GetServerProtocolVersion() override { return serverVersion; }
    void SendCertificate(const char* password, const void* certificate, size_t certificateLength,
                         const char* hostName, UWebserverPlugin* user) override;
    void HttpListen(const char* path, UWebserverPlugin* user, const char* authUser, const char* authPassword,
                    const char* staticFilePrefix) override;
    void HttpListen(const char* path, UWebserverPlugin* user, bool dynamicAuthentication,
                    const char* staticFilePrefix) override;
    void PassthroughListen(const char* path, UWebserverPlugin* user) override;
    void WebsocketListen(const char* path, UWebserverPlugin* user) override;
    void SetAuthConfig(const char* path, const char* authUser, const char* authPassword) override;
    void SetDynamicAuthConfig(const char* path, bool dynamicAuthentication) override;
    void SetRealm(const char* text) override;
    const char* GetRealm() override { return realm.c_str(); }
    void Cancel(wsr_cancel_type_t reason) override;
    void Redirect(const char* newDestination) override;
    bool CheckStaticFileRedirect(const char* path, const char* prefix, size_t prefixLength) override;
    bool BuildStaticFileRedirect(const char* path, const char* prefix) override;
    void Accept(UWebserverGet* user) override;
    void Accept(UWebserverPost* user) override;
    void Accept(UWebserverPut* user) override;
    void Accept(UWebserverPassthrough* user) override;
    void Accept(UWebserverPropfind* user) override;
    void Accept(UWebserverMove* user) override;
    void Accept(UWebserverMkCol* user) override;
    void Accept(UWebserverCopy* user) override;
    void Accept(UWebserverDelete* user) override;
    void Accept(UWebserverLock* user) override;
    void Accept(UWebserverUnlock* user) override;
    void Accept(UWebserverProppatch* user) override;
    void Accept(UWebserverOptions* user) override;
    void WebsocketAccept(UWebsocket* user) override;
    void RequestUserPasswordResult(uint32 connectionId, const char* user, const char* password) override;
    void Close() override;

    // UWebserverMessageHandler
    void RegisterMessageHandler(WebserverMessageHandler* handler) override;
    void UnregisterMessageHandler(WebserverMessageHandler* handler) override;
    WebserverDigestAuthenticator* CreateDigestAuthenticator(uint32 connectionId, const char* host) override;
    const char* GetWebRoot() override { return webRoot.c_str(); }
    // (GetRealm is shared with IWebserverPlugin.)

    // USocket
    void SocketConnectComplete(ISocket* socket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketRecvResult(ISocket* socket, void* buffer, size_t length) override;
    void SocketRecvCanceled(ISocket* /*socket*/, void* /*buffer*/) override {}

    // Timers and the posted close.
    using UTimerSubclass<WebserverPluginReconnect>::TimerOnTimeout;
    using UTimerSubclass<WebserverPluginCleanup>::TimerOnTimeout;
    void TimerOnTimeout(WebserverPluginReconnect*, ITimer* timer) override;
    void TimerOnTimeout(WebserverPluginCleanup*, ITimer* timer) override;
    void IoExec(void* execContext) override;

    // The current reconnect delay (ms), for the log and for tests.
    unsigned GetReconnectDelay() const { return reconnectDelay; }

    // The compiled-in file a GET for this path and resource is answered with,
    // or null.
    httpfile* FindCompiledInFile(const WSRegisteredPath* path, const char* relativeRegisteredPath,
                                 const char* resource) const;

private:
    enum State : uint32 {
        STATE_NOT_CONNECTED = 0,
        STATE_CONNECTING = 1,
        STATE_WAIT_HEADER = 3,
        STATE_WAIT_DATA = 4,
    };

    void Connect();
    bool IsConnected() const { return state == STATE_WAIT_HEADER || state == STATE_WAIT_DATA; }
    void RegisterPath(wsp_path_type_t type, const char* path, UWebserverPlugin* user, const char* authUser,
                      const char* authPassword, bool dynamicAuthentication, const char* staticFilePrefix);
    void SendRegistration(WSRegisteredPath* path);
    std::string PathToRegister(const char* path) const;
    std::string RelativeToWebRoot(const char* registeredPath) const;
    WSRegisteredPath* FindPath(istd::list<WSRegisteredPath>& list, const char* registeredPath);
    WebserverMessageHandler* FindHandler(uint32 connectionId);
    // Lends the free part of the receive buffer to the socket.
    void ReceiveMore();
    // Takes one complete message out of the receive buffer and handles it.
    void TakeMessage(const uint8* frame, size_t size);
    void ProtocolError(const char* what);
    void HandleReceived(void* data, size_t length);
    void Dispatch(uint32 connectionId, ExtendedHeader& header, void*& data, size_t length);
    void HandleRegisterResult(uint32 result);
    void HandleWebRootResult(uint32 version);
    void HandleSetAuthConfigResult(ExtendedHeader& header, uint32 result);
    void HandleRequestUserPassword(uint32 connectionId, ExtendedHeader& header);
    void HandleRequest(uint32 connectionId, uint16 type, ExtendedHeader& header, void*& data);
    void HandleGetRequest(uint32 connectionId, ExtendedHeader& header, void*& data);
    void HandleWebsocketRequest(uint32 connectionId, ExtendedHeader& header, void*& data);
    void CancelRequest(uint32 connectionId, wsr_cancel_type_t reason);
    void SendAuthConfig(const char* path, const char* authUser, const char* authPassword, bool dynamic);
    void WebserverPluginClose();
    template <class Handler, class User>
    void AcceptAs(User* user, msg_handler_type_t type, const char* formName, const char* kindName);
    void ReleaseDigestEntries();

    struct DigestEntry {
        HTTPAuthDigest* digest;
        int64 lastUse;
        bool inUse;
    };

    IIoMux* iomux;
    ISocketProvider* socketProvider;
    UWebserverPlugin* defaultUser;
    IInstanceLog* log;
    std::string serverAddress;
    std::string webRoot;
    ISocket* socket;
    WebserverMessage* recvMessage;
    WebserverMessage* sendMessage;
    uint8* receiveBuffer;           // messages read and not yet handled
    size_t receiveFilled;
    State state;
    bool webRootSet;
    uint16 serverVersion;
    istd::list<WSRegisteredPath> httpPaths;
    istd::list<WSRegisteredPath> passthroughPaths;
    istd::list<WSRegisteredPath> websocketPaths;
    istd::list<WSRegisterPathItem> pendingRegistrations;
    btree* handlers;
    WebserverMessageHandler* pendingRequest;
    std::string realm;
    ITimer reconnectTimer;
    unsigned reconnectDelay;
    bool closing;
    bool inSocketShutdown;
    wsp_close_reason_t closeReason;
    HTTPDigestHostManager* digestHosts;
    std::map<uint32, DigestEntry> digestEntries;
    ITimer* cleanupTimer;
    void* pendingData;  // data of the message being handled, when no handler's buffer took it
};
