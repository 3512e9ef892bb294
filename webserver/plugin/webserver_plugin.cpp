/*
 * Keeps one connection to the webserver on behalf of a default user and any further users that
 * listen to paths. Paths are stored with their encoded registration, so each successful connect
 * can announce the web root and then every path again; the results are matched to the paths purely
 * by order. Request handlers sit in a tree keyed by connection id, and a lost connection ends them
 * all before the plugin either reconnects with a growing delay or tells its users that it is
 * closed. Digest state is kept per connection id, outlives the single handler and is removed by a
 * cleanup timer. The last part builds relative redirects for static files.
 */
#include "webserver/plugin/webserver_plugin.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/debug.h"
#include "runtime/str.h"
#include "runtime/time_helpers.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/plugin/http_auth_digest.h"
#include "webserver/plugin/httpfile.h"
#include "webserver/plugin/webserver_plugin_internal.h"
#include "webserver/plugin/webserver_digest_authenticator.h"
#include "webserver/plugin/webserver_set_certificate_handler.h"

// Expands to two arguments, the low 32 bits of this and then the high ones, so a format string
// used with it needs two specifiers, as in "%08x,%08x".
#define ME static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), \
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) >> 32)

namespace {

const char SENDER[] = "WebserverPlugin";

class WebserverPluginProvider : public IWebserverPluginProvider {
public:
    IWebserverPlugin* CreateWebserverPlugin(IIoMux* iomux, ISocketProvider* localSocketProvider,
                                            UWebserverPlugin* user, const char* serverAddress, const char* appWebRoot,
                                            IInstanceLog* log) override
    {
        ASSERT(!appWebRoot || strlen(appWebRoot) <= WS_MAX_PATH_LENGTH,
               "WebserverPluginProvider::CreateWebserverPlugin(): Length of appWebRoot to register is greater than "
               "WS_MAX_PATH_LENGTH");
        return new WebserverPlugin(iomux, localSocketProvider, user, serverAddress, appWebRoot, log);
    }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The path with its leading blanks and slashes skipped.
const char* SkipLeading(const char* path)
{
    // "  //a/b" gives "a/b" and null gives an empty string. The result points into the caller's
    // text, and trailing slashes stay.
    if (!path) return "";
    while (*path == ' ' || *path == '\t' || *path == '/') path++;
    return path;
}

}  // namespace

// Each call makes a new provider that nothing here keeps, so the caller owns it.
IWebserverPluginProvider* CreateWebserverPluginProvider() { return new WebserverPluginProvider; }

// ------------------------------------------------------------ UWebserverPlugin defaults

void UWebserverPlugin::WebserverPluginClose(IWebserverPlugin* plugin, wsp_close_reason_t, bool lastUser)
{
    // The default user is told last, with lastUser set, so no other user is still waiting for its
    // call when the plugin goes away.
    if (lastUser) delete plugin;
}

void UWebserverPlugin::WebserverPluginHttpListenResult(IWebserverPlugin* plugin, ws_request_type_t, const char*,
                                                       const char*, uint64)
{
    // A user that listens but does not override this refuses its requests instead of leaving them
    // unanswered.
    plugin->Cancel(WSP_CANCEL_NOT_FOUND);
}

void UWebserverPlugin::WebserverPluginPassthroughListenResult(IWebserverPlugin* plugin, const char*, const char*,
                                                              uint64)
{
    plugin->Cancel(WSP_CANCEL_NOT_FOUND);
}

void UWebserverPlugin::WebserverPluginWebsocketListenResult(IWebserverPlugin* plugin, const char*, const char*,
                                                            const char*)
{
    // Unlike the HTTP and passthrough defaults, this one accepts the connection.
    plugin->WebsocketAccept(nullptr);
}

void UWebserverPlugin::WebserverPluginRequestUserPassword(IWebserverPlugin*, uint32, const char*, const char*,
                                                          const char*, const char*)
{
    // Users of paths with dynamic authentication must override this, since the plugin has no
    // credentials of its own to answer with.
    ASSERT(false, "UWebserverPlugin::WebserverPluginRequestUserPassword() not implemented!");
}

// ------------------------------------------------------------ paths

WSRegisteredPath::~WSRegisteredPath() { free(header); }

// Normalizes the web root and starts connecting at once. The user must not be null, because
// defaultUser is called without a check. Paths registered before the connection stands wait in
// their lists until SocketConnectComplete sends them.
WebserverPlugin::WebserverPlugin(IIoMux* iomux, ISocketProvider* socketProvider, UWebserverPlugin* user,
                                 const char* address, const char* root, IInstanceLog* log)
    : iomux(iomux),
      socketProvider(socketProvider),
      defaultUser(user),
      log(log),
      serverAddress(address ? address : ""),
      socket(nullptr),
      recvMessage(nullptr),
      sendMessage(nullptr),
      receiveBuffer(nullptr),
      receiveFilled(0),
      state(STATE_NOT_CONNECTED),
      webRootSet(false),
      serverVersion(0),
      handlers(nullptr),
      pendingRequest(nullptr),
      realm(WS_PLUGIN_DEFAULT_REALM),
      reconnectTimer(iomux, static_cast<UTimerSubclass<WebserverPluginReconnect>*>(this)),
      reconnectDelay(WS_PLUGIN_RECONNECT_FIRST),
      closing(false),
      inSocketShutdown(false),
      closeReason(WSP_NORMAL_CLOSE),
      digestHosts(nullptr),
      cleanupTimer(nullptr),
      pendingData(nullptr)
{
    if (log) log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(0x%08x)::WebserverPlugin", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    const char* rootText = root ? root : "";
    ASSERT(strlen(rootText) <= WS_MAX_PATH_LENGTH,
           "WebserverPlugin::WebserverPlugin(): path length is grater than WS_MAX_PATH_LENGTH!");
    // "client", "/client/" and "/client" all mean "/client"; "/" stays.
    webRoot = rootText;
    // The trailing slash goes first and the leading one is added after it: "client/" becomes
    // "client" and then "/client". The size test keeps a lone "/" from being emptied.
    if (webRoot.size() > 1 && webRoot.back() == '/') webRoot.pop_back();
    if (webRoot.empty() || webRoot[0] != '/') webRoot.insert(webRoot.begin(), '/');
    // Comes last because the socket gets this object as its user and the web root must be ready
    // for the first message.
    Connect();
}

WebserverPlugin::~WebserverPlugin()
{
    if (log) log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(0x%08x)::~WebserverPlugin()", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    delete recvMessage;
    delete sendMessage;
    free(receiveBuffer);
    delete pendingRequest;
    // Handlers belong to their users; they must not call back into us.
    while (handlers) {
        // Each handler is taken out of the tree before Detach, so the loop advances, and a handler
        // that its user deletes later no longer reaches for this plugin.
        WebserverMessageHandler* h = static_cast<WebserverMessageHandler*>(btree_first(handlers));
        handlers = btree_get(handlers, h);
        h->Detach();
    }
    // The loops below rely on a list element unlinking itself when deleted; otherwise front()
    // would return the same element again. Pending registrations go before the paths they point
    // to.
    delete socket;
    while (WSRegisterPathItem* item = pendingRegistrations.front()) delete item;
    while (WSRegisteredPath* p = httpPaths.front()) delete p;
    while (WSRegisteredPath* p = passthroughPaths.front()) delete p;
    while (WSRegisteredPath* p = websocketPaths.front()) delete p;
    // The digests were given pointers to hosts through SetHost, so they are deleted before the
    // host manager.
    ReleaseDigestEntries();
    delete cleanupTimer;
    delete digestHosts;
    free(pendingData);
}

void WebserverPlugin::ReleaseDigestEntries()
{
    for (auto& entry : digestEntries) delete entry.second.digest;
    digestEntries.clear();
}

// Starts one connection attempt, which ends in SocketConnectComplete or SocketShutdown. The
// previous socket must be gone by then, because the pointer is overwritten.
void WebserverPlugin::Connect()
{
    socket = socketProvider->CreateSocket(iomux, this, log, false, nullptr);
    state = STATE_CONNECTING;
    socket->Connect(serverAddress.c_str(), nullptr);
}

// Puts the web root before a user's path: with "/client", both "a" and "/a" give "/client/a", and
// an empty path or "/" gives "/client" itself. With the web root "/" no second slash is added, so
// "a" gives "/a".
std::string WebserverPlugin::PathToRegister(const char* path) const
{
    const char* rest = SkipLeading(path);
    std::string registered = webRoot;
    if (*rest) {
        if (webRoot != "/") registered += "/";
        registered += rest;
    }
    return registered;
}

// The way back from PathToRegister: with the web root "/client", "/client/a" gives "/a" and
// "/client" gives an empty string. With the web root "/" the path stays as it is, and null gives
// an empty string.
std::string WebserverPlugin::RelativeToWebRoot(const char* registeredPath) const
{
    std::string path = registeredPath ? registeredPath : "";
    if (webRoot.size() > 1 && path.compare(0, webRoot.size(), webRoot) == 0) path.erase(0, webRoot.size());
    return path;
}

// Compares the complete path, web root included, so callers pass the registered form and not what
// the user typed. A null path finds nothing.
WSRegisteredPath* WebserverPlugin::FindPath(istd::list<WSRegisteredPath>& list, const char* registeredPath)
{
    if (!registeredPath) return nullptr;
    for (WSRegisteredPath* p = list.front(); p; p = p->goNext()) {
        if (p->path == registeredPath) return p;
    }
    return nullptr;
}

void WebserverPlugin::HttpListen(const char* path, UWebserverPlugin* user, const char* authUser,
                                 const char* authPassword, const char* staticFilePrefix)
{
    RegisterPath(WSP_PATH_TYPE_HTTP, path, user, authUser, authPassword, false, staticFilePrefix);
}

void WebserverPlugin::HttpListen(const char* path, UWebserverPlugin* user, bool dynamicAuthentication,
                                 const char* staticFilePrefix)
{
    RegisterPath(WSP_PATH_TYPE_HTTP, path, user, dynamicAuthentication ? WS_DYNAMIC_AUTH_USER : nullptr, nullptr,
                 dynamicAuthentication, staticFilePrefix);
}

void WebserverPlugin::PassthroughListen(const char* path, UWebserverPlugin* user)
{
    RegisterPath(WSP_PATH_TYPE_PASSTHROUGH, path, user, nullptr, nullptr, false, nullptr);
}

void WebserverPlugin::WebsocketListen(const char* path, UWebserverPlugin* user)
{
    RegisterPath(WSP_PATH_TYPE_WEBSOCKET, path, user, nullptr, nullptr, false, nullptr);
}

// The common part of all listen calls. It encodes the registration once, stores it with the path
// in the list of its type and sends it now if there is a connection; otherwise
// SocketConnectComplete sends it. A null user stands for the default user. Credentials are read
// only when dynamicAuthentication is false.
void WebserverPlugin::RegisterPath(wsp_path_type_t type, const char* path, UWebserverPlugin* user,
                                   const char* authUser, const char* authPassword, bool dynamicAuthentication,
                                   const char* staticFilePrefix)
{
    const char* pathText = path ? path : "";
    bool defaultUserUsed = !user || user == defaultUser;
    if (log) {
        if (type == WSP_PATH_TYPE_HTTP) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     defaultUserUsed ? "WebserverPlugin(%08x,%08x (default user))::HttpListen(): path to listen = '%s', "
                                       "staticFilePrefix = '%s'"
                                     : "WebserverPlugin(%08x,%08x)::HttpListen(): path to listen = '%s', "
                                       "staticFilePrefix = '%s'",
                     ME, pathText, staticFilePrefix ? staticFilePrefix : "");
        } else if (type == WSP_PATH_TYPE_PASSTHROUGH) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     defaultUserUsed ? "WebserverPlugin(%08x,%08x (default user))::PassthroughListen(): path to listen = '%s'"
                                     : "WebserverPlugin(%08x,%08x)::PassthroughListen(): path to listen = '%s'",
                     ME, pathText);
        } else {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     defaultUserUsed ? "WebserverPlugin(%08x,%08x (default user))::WebsocketListen(): path to listen = '%s'"
                                     : "WebserverPlugin(%08x,%08x)::WebsocketListen(): path to listen = '%s'",
                     ME, pathText);
        }
    }
    if (strlen(pathText) + webRoot.size() > WS_MAX_PATH_LENGTH) {
        // The first assertion whose type matches fires, so each kind of listen reports under its
        // own name.
        ASSERT(type != WSP_PATH_TYPE_HTTP,
               "IWebserverPlugin::RegisterForPath(): path length is grater than WS_MAX_PATH_LENGTH!");
        ASSERT(type != WSP_PATH_TYPE_PASSTHROUGH,
               "IWebserverPlugin::PassthroughListen(): path length is grater than WS_MAX_PATH_LENGTH!");
        ASSERT(false, "IWebserverPlugin::WebsocketListen(): path length is grater than WS_MAX_PATH_LENGTH!");
    }

    WSRegisteredPath* p = new WSRegisteredPath;
    p->user = user ? user : defaultUser;
    p->pathType = type;
    p->path = PathToRegister(pathText);
    if (type == WSP_PATH_TYPE_HTTP) {
        const char* relative = SkipLeading(pathText);
        // A path counts as compiled in when it is the web root itself or when the path of some
        // built-in file starts with it: "app" matches "app/index.html". The loop ends at the first
        // match.
        p->compiledIn = p->path == webRoot;
        size_t relativeLength = strlen(relative);
        for (httpfile* f = httpfile::first(); f && !p->compiledIn; f = httpfile::next(f->GetPath())) {
            if (strncmp(f->GetPath(), relative, relativeLength) == 0) p->compiledIn = true;
        }
        // Blanks and slashes are trimmed at both ends and one slash is appended, so " /v1/ " is
        // stored as "v1/". A prefix of nothing but slashes leaves the field unset.
        if (staticFilePrefix) {
            std::string prefix = staticFilePrefix;
            while (!prefix.empty() && (prefix[0] == '/' || IsBlank(prefix[0]))) prefix.erase(0, 1);
            while (!prefix.empty() && (prefix.back() == '/' || IsBlank(prefix.back()))) prefix.pop_back();
            if (!prefix.empty()) p->staticFilePrefix = prefix + "/";
        }
    }

    // Encoded with version 0 instead of serverVersion, because this one copy is sent again on each
    // connect, whatever version the server then reports.
    ExtendedHeader header(log, 0);
    header.SetPathToRegister(p->path.c_str());
    if (dynamicAuthentication) {
        header.SetDynamicAuthentication(true);
    } else {
        header.SetAuthInfos(authUser, authPassword);
    }
    const uint8* encoded = header.Encode(0);
    if (encoded) {
        // The local header ends with this function, so its bytes are copied. They come from malloc
        // because ~WSRegisteredPath releases them with free.
        p->headerSize = header.GetEncodedSize();
        p->header = static_cast<uint8*>(malloc(p->headerSize));
        memcpy(p->header, encoded, p->headerSize);
    }

    istd::list<WSRegisteredPath>& list =
        type == WSP_PATH_TYPE_HTTP ? httpPaths : type == WSP_PATH_TYPE_PASSTHROUGH ? passthroughPaths : websocketPaths;
    // Duplicates are looked for within one type, so the same path may be listened to once each for
    // HTTP, passthrough and websocket. The new entry is deleted before the assertions since no
    // list holds it yet.
    if (FindPath(list, p->path.c_str())) {
        delete p;
        ASSERT(type != WSP_PATH_TYPE_HTTP, "WebserverPlugin::HttpListen(): called with a path already listening to.");
        ASSERT(type != WSP_PATH_TYPE_PASSTHROUGH,
               "WebserverPlugin::PassthroughListen(): called with a path already listening to.");
        ASSERT(false, "WebserverPlugin::WebsocketListen(): called with a path already listening to.");
    }
    list.push_back(p);
    if (IsConnected()) SendRegistration(p);
}

// The result that comes back is handled without any path in it, so each send must be paired with
// exactly one entry at the end of pendingRegistrations. HandleRegisterResult takes them from the
// front in the same order.
void WebserverPlugin::SendRegistration(WSRegisteredPath* p)
{
    uint16 type = p->pathType == WSP_PATH_TYPE_HTTP          ? WSM_REGISTER
                  : p->pathType == WSP_PATH_TYPE_PASSTHROUGH ? WSM_REGISTER_PASSTHROUGH
                                                             : WSM_WEBSOCKET_LISTEN;
    sendMessage->Send(SENDER, WSM_CID_PLUGIN, type, 0, p->header, p->headerSize);
    pendingRegistrations.push_back(new WSRegisterPathItem(p));
}

// ------------------------------------------------------------ connection

void WebserverPlugin::SocketConnectComplete(ISocket* s)
{
    // A callback from a socket that is no longer the current one is ignored.
    if (s != socket) return;
    // A successful connect ends the series of growing delays, so the next loss starts again with
    // the shortest wait.
    reconnectDelay = WS_PLUGIN_RECONNECT_FIRST;
    receiveBuffer = static_cast<uint8*>(malloc(WS_PLUGIN_RECEIVE_BUFFER));
    ASSERT(receiveBuffer, "WebserverPlugin::SocketConnectComplete(): out of memory");
    receiveFilled = 0;
    recvMessage = new WebserverMessage(socket, log);
    sendMessage = new WebserverMessage(socket, log);
    // The web root goes out ahead of the paths, which all lie below it. The size includes the
    // closing NUL: "/client" is sent as 8 bytes.
    sendMessage->Send(SENDER, WSM_CID_PLUGIN, WSM_SET_PLUGINS_WEB_ROOT, WSM_PROTOCOL_VERSION, webRoot.c_str(),
                      webRoot.size() + 1);
    state = STATE_WAIT_HEADER;
    // The path lists survive a lost connection, so this also restores the registrations after a
    // reconnect. The results are expected in the same order: HTTP, passthrough, websocket.
    for (WSRegisteredPath* p = httpPaths.front(); p; p = p->goNext()) SendRegistration(p);
    for (WSRegisteredPath* p = passthroughPaths.front(); p; p = p->goNext()) SendRegistration(p);
    for (WSRegisteredPath* p = websocketPaths.front(); p; p = p->goNext()) SendRegistration(p);
    ReceiveMore();
}

// Ends everything tied to the connection, in this order: the handlers, the message objects they
// use, the buffers and the socket. Then it either starts the reconnect timer or finishes the
// close.
void WebserverPlugin::SocketShutdown(ISocket* s, uint32_t reason)
{
    if (s != socket) return;
    // While this is set, a Close() from a user's callback just records the wish; the test after
    // the teardown acts on it.
    inSocketShutdown = true;
    webRootSet = false;
    serverVersion = 0;
    bool addressInvalid = false;
    switch (reason) {
    case SOCKET_LOST:
    case SOCKET_OPEN_FAILED:
    case SOCKET_CONNECT_FAILED:
        closeReason = WSP_CONNECTION_ERROR;
        break;
    case SOCKET_ADDRESS_INVALID:
        closeReason = WSP_ADDRESS_INVALID;
        addressInvalid = true;
        break;
    // Other reasons leave closeReason as it is, so a refused registration or a normal Close()
    // keeps the reason it has set.
    default:
        break;
    }
    if (recvMessage) {
        // Marked as closed before the handlers are told, since they still hold sendMessage and
        // their users may act from within the callback.
        recvMessage->SetClosed();
        sendMessage->SetClosed();
    }

    // Every request in progress ends; their users delete them.
    uint32 next = 0;
    bool first = true;
    for (;;) {
        // The walk continues by key and not by node, because the callback may delete the handler.
        // With the ids 3, 7 and 9, handler 3 may be gone, yet the search from 3 still leads to 7.
        btree* node = first ? btree_first(handlers) : btree_find_next(handlers, &next);
        if (!node) break;
        first = false;
        WebserverMessageHandler* h = static_cast<WebserverMessageHandler*>(node);
        // Read before the callback, after which h may be a dangling pointer.
        uint32 id = h->GetConnectionId();
        next = id;
        h->WebserverPluginWillClose(closeReason);
        btree* still = btree_find(handlers, &id);
        if (still) {
            debug->printf("WARNING: IWebserverPlugin::SocketShutdown(): Existing message handler will not be deleted!\n");
            // The user kept the handler, so it is removed and detached here. It can then outlive
            // the connection without reaching for the message object deleted below.
            handlers = btree_get(handlers, still);
            static_cast<WebserverMessageHandler*>(still)->Detach();
        }
    }

    delete recvMessage;
    delete sendMessage;
    recvMessage = nullptr;
    sendMessage = nullptr;
    free(receiveBuffer);
    receiveBuffer = nullptr;
    receiveFilled = 0;
    delete socket;
    // The null pointer lets the reconnect timer open a new socket and makes late callbacks of the
    // old one fail their comparison.
    socket = nullptr;
    state = STATE_NOT_CONNECTED;
    // Partly received data and unanswered registrations belong to the old connection. Leftover
    // entries would shift the matching of results after a reconnect; the paths themselves stay in
    // their lists.
    free(pendingData);
    pendingData = nullptr;
    while (WSRegisterPathItem* item = pendingRegistrations.front()) delete item;
    inSocketShutdown = false;

    // An invalid address ends the plugin as Close() does, since another attempt would use the same
    // address.
    if (!closing && !addressInvalid) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(%08x,%08x)::SocketShutdown(): reconnect in %u ms", ME,
                     reconnectDelay);
        }
        reconnectTimer.Start(reconnectDelay);
        // The timer runs with the current delay and the next one is doubled while it is below the
        // limit. With a limit of 1000, for example, 800 becomes 1600 and then stays there.
        if (reconnectDelay < WS_PLUGIN_RECONNECT_DOUBLE_BELOW) reconnectDelay *= 2;
        return;
    }
    // Must be the last step, because the default user may delete the plugin in it.
    WebserverPluginClose();
}

void WebserverPlugin::TimerOnTimeout(WebserverPluginReconnect*, ITimer*)
{
    // A second socket would overwrite the pointer to the one in use.
    if (socket) return;
    Connect();
}

// Leads to WebserverPluginClose by one of three ways: through the SocketShutdown already running,
// through the one that Shutdown() brings about, or through IoExec when there is no socket. The
// timer is cancelled so that no new connection starts meanwhile.
void WebserverPlugin::Close()
{
    if (log) log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(%08x,%08x)::Close()", ME);
    reconnectTimer.Cancel();
    closing = true;
    closeReason = WSP_NORMAL_CLOSE;
    // Inside SocketShutdown the close follows from there.
    if (inSocketShutdown) return;
    if (socket) socket->Shutdown();
    else iomux->SetExec(this, nullptr);
}

void WebserverPlugin::IoExec(void*) { WebserverPluginClose(); }

// Tells each user about the close once, the default user last. The reason is copied and the state
// reset before the first callback, so that the values set here do not overwrite what a user
// changes from inside it.
void WebserverPlugin::WebserverPluginClose()
{
    wsp_close_reason_t reason = closeReason;
    closeReason = WSP_NORMAL_CLOSE;
    closing = false;
    // The users are collected before any is called, so no user code runs while the path lists are
    // being walked. A user with two HTTP paths and one websocket path appears once.
    std::vector<UWebserverPlugin*> told;
    istd::list<WSRegisteredPath>* lists[] = {&httpPaths, &passthroughPaths, &websocketPaths};
    for (istd::list<WSRegisteredPath>* list : lists) {
        for (WSRegisteredPath* p = list->front(); p; p = p->goNext()) {
            UWebserverPlugin* u = p->user;
            if (!u || u == defaultUser) continue;
            bool already = false;
            for (UWebserverPlugin* t : told) already = already || t == u;
            if (already) continue;
            told.push_back(u);
        }
    }
    for (UWebserverPlugin* u : told) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(%08x,%08x)::WebserverPluginClose(): close reason = %s", ME,
                     wsp_close_reason_name(reason));
        }
        // lastUser is false here, so the default implementation leaves the plugin alive for the
        // users still to be told.
        u->WebserverPluginClose(this, reason, false);
    }
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(%08x,%08x)::WebserverPluginClose(): close reason = %s", ME,
                 wsp_close_reason_name(reason));
    }
    // The default user usually deletes the plugin here.
    defaultUser->WebserverPluginClose(this, reason, true);
}

// ------------------------------------------------------------ control messages

void WebserverPlugin::HandleRegisterResult(uint32 result)
{
    // Results carry no path, so this one belongs to the oldest registration still waiting.
    WSRegisterPathItem* item = pendingRegistrations.front();
    if (!item) {
        if (log) log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(%08x,%08x): registration result without registration", ME);
        return;
    }
    // The path is fetched before its item is deleted; the path itself stays in its list.
    WSRegisteredPath* p = item->path;
    delete item;
    if (result == WSM_REGISTER_OK) {
        // The default user gets this even for another user's path, and the path includes the web
        // root.
        defaultUser->WebserverPluginPathRegistered(this, p->path.c_str(), p->pathType);
        return;
    }
    if (result == WSM_REGISTER_PATH_INVALID) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "WebserverPlugin::HandleRegisterResult(): Failed to register path %s (%s) - path is invalid.",
                     p->path.c_str(), wsp_path_type_name(p->pathType));
        }
        closeReason = WSP_REGISTER_PATH_INVALID;
    } else {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "WebserverPlugin::HandleRegisterResult(): Failed to register path %s (%s) - path is already "
                     "registered.",
                     p->path.c_str(), wsp_path_type_name(p->pathType));
        }
        // Any result other than OK and invalid is taken as already registered.
        closeReason = WSP_PATH_ALREADY_REGISTERD;
    }
    // A refused path closes the whole plugin.
    closing = true;
    // With closing set, SocketShutdown does not reconnect but goes on to WebserverPluginClose,
    // which reports the reason chosen above.
    reconnectTimer.Cancel();
    if (socket) socket->Shutdown();
}

void WebserverPlugin::HandleWebRootResult(uint32 version)
{
    webRootSet = true;
    // The lower of both versions is used: if the plugin speaks 5, a server with 7 gives 5 and a
    // server with 3 gives 3. Limiting the value first also keeps a large number from being cut by
    // the cast.
    serverVersion = static_cast<uint16>(version > WSM_PROTOCOL_VERSION ? WSM_PROTOCOL_VERSION : version);
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN,
                 "WebserverPlugin SET_PLUGINS_WEB_ROOT_RESULT: supported protocol version: %u (Plugin), %u (Webserver)",
                 WSM_PROTOCOL_VERSION, version);
        if (version != WSM_PROTOCOL_VERSION) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "NOTE: WebserverPlugin will run in protocol compatibility mode, some functionality might not be "
                     "available.");
        }
    }
    // Runs after every connect, not just the first, because SocketShutdown clears webRootSet and
    // the web root is sent anew.
    defaultUser->WebserverPluginWebRootSet(this);
}

void WebserverPlugin::HandleSetAuthConfigResult(ExtendedHeader& header, uint32 result)
{
    std::string relative = RelativeToWebRoot(header.GetPathToRegister());
    // The web root itself comes back as an empty string and is reported as "/".
    if (relative.empty()) relative = "/";
    defaultUser->WebserverPluginSetAuthConfigResult(relative.c_str(), result);
}

void WebserverPlugin::HandleRequestUserPassword(uint32 connectionId, ExtendedHeader& header)
{
    const char* registered = header.GetRegisteredPathForRequest();
    // Credentials belong to HTTP paths, so just that list is searched. An unknown or missing path
    // falls back to the default user, who answers with RequestUserPasswordResult and the same
    // connectionId.
    WSRegisteredPath* p = FindPath(httpPaths, registered);
    UWebserverPlugin* user = p && p->user ? p->user : defaultUser;
    std::string relative = RelativeToWebRoot(registered);
    user->WebserverPluginRequestUserPassword(this, connectionId, header.GetRequestPath(), relative.c_str(),
                                             header.GetHost(), header.GetAuthUser());
}

// Changes the authentication of a path on the current connection. Without a connection the call is
// dropped with a log entry, and the header stored by RegisterPath is left as it was.
void WebserverPlugin::SendAuthConfig(const char* path, const char* authUser, const char* authPassword, bool dynamic)
{
    std::string registered = PathToRegister(path);
    if (!IsConnected()) {
        if (log) log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(%08x,%08x)::SetAuthConfig(): not connected", ME);
        return;
    }
    ExtendedHeader header(log, serverVersion);
    header.SetPathToRegister(registered.c_str());
    if (dynamic) header.SetDynamicAuthentication(true);
    else header.SetAuthInfos(authUser, authPassword);
    uint8 buffer[512];
    const uint8* encoded = header.Encode(WSM_CID_PLUGIN, buffer, sizeof(buffer));
    // If encoding fails, nothing is sent and the server keeps its present setting.
    if (encoded) sendMessage->Send(SENDER, WSM_CID_PLUGIN, WSM_SET_AUTH_CONFIG, 0, encoded, header.GetEncodedSize());
}

void WebserverPlugin::SetAuthConfig(const char* path, const char* authUser, const char* authPassword)
{
    SendAuthConfig(path, authUser, authPassword, false);
}

void WebserverPlugin::SetDynamicAuthConfig(const char* path, bool dynamicAuthentication)
{
    SendAuthConfig(path, nullptr, nullptr, dynamicAuthentication);
}

void WebserverPlugin::SetRealm(const char* text) { realm = text ? text : ""; }

void WebserverPlugin::RequestUserPasswordResult(uint32 connectionId, const char* user, const char* password)
{
    if (!IsConnected()) return;
    ExtendedHeader header(log, serverVersion);
    header.SetAuthInfos(user, password);
    uint8 buffer[512];
    const uint8* encoded = header.Encode(connectionId, buffer, sizeof(buffer));
    // Sent even when encoding fails, then without data, so that the server still gets an answer
    // for the waiting request.
    sendMessage->Send(SENDER, connectionId, WSM_REQUEST_USER_PASSWORD_RESULT, 0, encoded,
                      encoded ? header.GetEncodedSize() : 0);
}

void WebserverPlugin::SendCertificate(const char* password, const void* certificate, size_t certificateLength,
                                      const char* hostName, UWebserverPlugin* user)
{
    // The password never goes into the log.
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN,
                 "WebserverPlugin(%08x,%08x)::SendCertificate password:%s certLen:%u hostName:%s connected:%i", ME,
                 password && *password ? "<set>" : "<none>", static_cast<unsigned>(certificateLength),
                 hostName ? hostName : "", IsConnected() ? 1 : 0);
    }
    if (!IsConnected()) return;
    // All certificates go through a single handler under this reserved id. The first call creates
    // and registers it, and later calls find it in the tree and add to its queue.
    uint32 id = WSM_CID_CERTIFICATE;
    WebserverSetCertificateHandler* sender =
        static_cast<WebserverSetCertificateHandler*>(static_cast<WebserverMessageHandler*>(btree_find(handlers, &id)));
    if (!sender) {
        // It gets the sendMessage of the current connection, which is why the connection is tested
        // first. Like other handlers it is ended in SocketShutdown.
        sender = new WebserverSetCertificateHandler(this, this, sendMessage, log, serverVersion);
        sender->Register();
    }
    sender->Queue(password, certificate, certificateLength, hostName, user ? user : defaultUser);
}

// ------------------------------------------------------------ handlers and Digest state

WebserverMessageHandler* WebserverPlugin::FindHandler(uint32 connectionId)
{
    return static_cast<WebserverMessageHandler*>(btree_find(handlers, &connectionId));
}

void WebserverPlugin::RegisterMessageHandler(WebserverMessageHandler* handler)
{
    // btree_put returns the new root, which must be stored or the tree is lost.
    handlers = btree_put(handlers, handler);
}

void WebserverPlugin::UnregisterMessageHandler(WebserverMessageHandler* handler)
{
    uint32 id = handler->GetConnectionId();
    auto entry = digestEntries.find(id);
    // The digest state is released but not deleted, so the next request on the same connection
    // finds it again. The cleanup timer removes it later.
    if (entry != digestEntries.end()) entry->second.inUse = false;
    // Another handler may hold this id by now, so the node is removed just when it is this very
    // handler.
    if (btree_find(handlers, &id) == handler) handlers = btree_get(handlers, handler);
}

// Joins two kinds of state: a digest host shared by all connections with the same host name, and a
// digest of its own for each connection id. The host manager and the timer are made on first use
// and removed again by the cleanup when no entry is left.
WebserverDigestAuthenticator* WebserverPlugin::CreateDigestAuthenticator(uint32 connectionId, const char* host)
{
    // A missing host and one of blanks alone share the empty key.
    const char* key = host ? host : "";
    while (IsBlank(*key)) key++;
    if (!digestHosts) digestHosts = new HTTPDigestHostManager;
    HTTPDigestHost* digestHost = digestHosts->FindHost(key);
    if (!digestHost) {
        digestHost = new HTTPDigestHost(key);
        digestHosts->AddHost(digestHost);
    }
    if (!cleanupTimer) {
        cleanupTimer = new ITimer(iomux, static_cast<UTimerSubclass<WebserverPluginCleanup>*>(this));
        cleanupTimer->Start(WS_PLUGIN_DIGEST_CLEANUP_MS);
    }
    // Kept in seconds, the unit that the cleanup compares and hands to Purge.
    int64 now = time_ms_now() / 1000;
    auto found = digestEntries.find(connectionId);
    if (found == digestEntries.end()) {
        found = digestEntries.emplace(connectionId, DigestEntry{new HTTPAuthDigest, now, true}).first;
    } else {
        found->second.lastUse = now;
        // Marks a kept entry as busy again, which stops the cleanup from deleting a digest that an
        // authenticator still uses.
        found->second.inUse = true;
    }
    // Set on each call, because requests on one connection may name different hosts.
    found->second.digest->SetHost(digestHost);
    return new WebserverDigestAuthenticator(found->second.digest);
}

void WebserverPlugin::TimerOnTimeout(WebserverPluginCleanup*, ITimer*)
{
    int64 now = time_ms_now() / 1000;
    for (auto it = digestEntries.begin(); it != digestEntries.end();) {
        // The age counts from the last CreateDigestAuthenticator, not from the handler's end. With
        // a lifetime of 300, for example, an idle entry last used at 1000 goes at 1300.
        if (!it->second.inUse && it->second.lastUse + WS_PLUGIN_DIGEST_ENTRY_LIFETIME <= now) {
            delete it->second.digest;
            it = digestEntries.erase(it);
        } else {
            ++it;
        }
    }
    if (digestHosts) digestHosts->Purge(now);
    if (digestEntries.empty()) {
        // Nothing refers to the hosts any more.
        delete digestHosts;
        digestHosts = nullptr;
        // The timer is deleted inside its own callback, so the function must return before the
        // restart below.
        delete cleanupTimer;
        cleanupTimer = nullptr;
        return;
    }
    // Started again by hand while entries remain, so the cleanup keeps running.
    cleanupTimer->Start(WS_PLUGIN_DIGEST_CLEANUP_MS);
}

// ------------------------------------------------------------ static file redirects

bool WebserverPlugin::CheckStaticFileRedirect(const char* path, const char* prefix, size_t prefixLength)
{
    // True means that a redirect was sent, false that the request is left to the caller.
    if (!path || path[0] != '/' || !prefix) return false;
    // A path that already has the prefix is not redirected, which would otherwise go on without
    // end.
    if (strncmp(path + 1, prefix, prefixLength) == 0) return false;
    // The query is left out of the slash count and the extension test, but it is still carried
    // into the target with rest.
    size_t end = strcspn(path, "?");
    std::string target;
    size_t slashes = 0;
    // One "../" per slash after the first leads back to the root: with the prefix "v1", "/a/b.js"
    // has one and becomes "../v1/a/b.js", while "/b.js" has none and becomes "./v1/b.js".
    for (size_t i = 1; i < end; i++) slashes += path[i] == '/';
    for (size_t i = 0; i < slashes && target.size() + 3 <= WS_MAX_PATH_LENGTH; i++) target += "../";
    if (slashes == 0) target = "./";
    const char* rest = path;
    if (path[1] >= '0' && path[1] <= '9') {
        // A numbered first segment is a version directory: only pages move.
        if (end < 5) return false;
        bool htm = end >= 4 && ascii_casecmp_n(path + end - 4, ".htm", 4) == 0;
        bool html = end >= 5 && ascii_casecmp_n(path + end - 5, ".html", 5) == 0;
        if (!htm && !html) return false;
        // The old version directory is replaced by the prefix: "/12/x.html" leaves "/x.html" and
        // gives "../v1/x.html".
        const char* close = static_cast<const char*>(memchr(path + 1, '/', end - 1));
        rest = close ? close : path + end;
    }
    target.append(prefix, prefixLength);
    target.append(rest);
    Redirect(target.c_str());
    return true;
}

// Puts the prefix directly before the file name instead of at the root. With "v1",
// "/app/index.html" gives "v1/index.html", which a browser resolves to "/app/v1/index.html".
bool WebserverPlugin::BuildStaticFileRedirect(const char* path, const char* prefix)
{
    if (!path || !prefix) return false;
    size_t end = strcspn(path, "?");
    long last = -1;
    long second = -1;
    // Finds the last two slashes before the query; the text between them is the directory that
    // holds the file.
    for (size_t i = 0; i < end; i++) {
        if (path[i] == '/') {
            second = last;
            last = static_cast<long>(i);
        }
    }
    if (last < 0) return false;
    std::string target;
    // A directory starting with a digit is taken as a version and replaced: in
    // "/app/12/index.html" the slashes are at 4 and 7, the segment is "12", and the target becomes
    // "../v1/index.html". If the segment matches the prefix, or is the first one in the path,
    // there is no redirect.
    if (second >= 0 && path[second + 1] >= '0' && path[second + 1] <= '9') {
        size_t segmentLength = static_cast<size_t>(last - second - 1);
        if (last == 0 || second == 0 || strncmp(path + second + 1, prefix, segmentLength) == 0) return false;
        target = "../";
    }
    target += prefix;
    target += path + last;
    // Longer targets lose their end, which is where the query stands.
    if (target.size() > 999) target.resize(999);
    Redirect(target.c_str());
    return true;
}
