// The receiving half of WebserverPlugin: the message loop, the dispatch of
// the server's messages, one request handler per forwarded request, and the
// answers a service gives to a pending request.
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "runtime/debug.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/plugin/httpfile.h"
#include "webserver/plugin/webserver_get_handler.h"
#include "webserver/plugin/webserver_passthrough_handler.h"
#include "webserver/plugin/webserver_plugin_internal.h"
#include "webserver/plugin/webserver_post_handler.h"
#include "webserver/plugin/webserver_static_file.h"
#include "webserver/plugin/webserver_webdav_handler.h"
#include "webserver/plugin/webserver_websocket_handler.h"

// Expands to two arguments, the low and then the high 32 bits of the object's address, to fill a
// "%08x,%08x" pair. An object at 0x0000000112345678 is logged as (12345678,00000001).
#define ME static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), \
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) >> 32)

namespace {

// "Access-Control-Allow-Origin: *" as a header-field block.
const char REDIRECT_FIELDS[] = "Access-Control-Allow-Origin\0*";

// Messages whose data goes straight into the buffer of the handler's user.
bool IsUserData(WebserverMessage* message)
{
    uint16 type = message->GetType();
    // The websocket type is only looked at once the message is known to be a websocket message.
    return type == WSM_RECV_RESULT ||
           (type == WSM_WEBSOCKET_MESSAGE && message->GetWebsocketType() == WS_WEBSOCKET_RECV_RESULT);
}

}  // namespace

// ------------------------------------------------------------ the receive loop

void WebserverPlugin::ReceiveMore()
{
    // Whether the next message's header is in already, for the state only.
    state = receiveFilled >= WSM_HEADER_SIZE ? STATE_WAIT_DATA : STATE_WAIT_HEADER;
    // New bytes go behind those already held, so the start of a half-received message is kept. A
    // message is only taken once it is complete, so header and data together have to fit into the
    // buffer.
    socket->Recv(receiveBuffer + receiveFilled, WS_PLUGIN_RECEIVE_BUFFER - receiveFilled, true);
}

// Adds the new bytes to those held, hands every complete message to TakeMessage, moves the
// incomplete rest to the front of the buffer and asks for more. One call may therefore handle no
// message, one or several.
void WebserverPlugin::SocketRecvResult(ISocket* s, void*, size_t length)
{
    // A result that belongs to a socket other than the current one must not be counted into the
    // buffer.
    if (s != socket || !recvMessage) return;
    receiveFilled += length;
    // Every complete message that has arrived, in order; a message's handling
    // may end the connection, which ends the walk.
    size_t taken = 0;
    // All of these are tested again for each message, because handlers and services run inside
    // TakeMessage and ProtocolError reports a broken stream only through the state.
    while (socket && recvMessage && !closing && state != STATE_NOT_CONNECTED &&
           receiveFilled - taken >= WSM_HEADER_SIZE) {
        const uint8* frame = receiveBuffer + taken;
        // Bytes 10 and 11 of the header give the length of the data that follows, high byte first:
        // 0x01 and 0x2C make 300. The largest possible value is 65535.
        size_t size = (static_cast<size_t>(frame[10]) << 8) | frame[11];
        // The data is not all here yet, so the message stays in the buffer, header included, and
        // is looked at again after the next receive. The subtraction cannot wrap, as the loop
        // condition has ensured a whole header.
        if (receiveFilled - taken - WSM_HEADER_SIZE < size) break;
        // Only the offset moves here. The bytes stay where they are until the walk ends, so frame
        // remains usable while the message is handled.
        taken += WSM_HEADER_SIZE + size;
        TakeMessage(frame, size);
    }
    // The socket or the buffer may be gone after the handling, so both are checked before the
    // buffer is touched again.
    if (!socket || !receiveBuffer) return;
    // The two ranges can overlap, hence memmove. With 700 bytes filled and 600 taken, the last 100
    // move to the front and receiveFilled becomes 100.
    memmove(receiveBuffer, receiveBuffer + taken, receiveFilled - taken);
    receiveFilled -= taken;
    if (!closing && state != STATE_NOT_CONNECTED) ReceiveMore();
}

// Decides where the data of one message lives, copies it there and passes it on. It is either the
// buffer of the handler's user, which is not freed here, or a fresh block owned through
// pendingData.
void WebserverPlugin::TakeMessage(const uint8* frame, size_t size)
{
    // The one recvMessage object is reused for every message. HandleReceived, Dispatch and
    // ProtocolError read the type, connection id and parameter from it, so it has to be set before
    // any of them runs.
    recvMessage->SetHeader(frame);
    const uint8* bytes = frame + WSM_HEADER_SIZE;
    if (!size) {
        // A message without data asks for no user buffer and allocates nothing, but it is still
        // handled.
        HandleReceived(nullptr, 0);
        return;
    }
    WebserverMessageHandler* h = FindHandler(recvMessage->GetConnectionId());
    void* target;
    if (h && IsUserData(recvMessage)) {
        // Straight into the buffer of the handler's user.
        target = h->GetUserBuffer(size);
        if (!target) {
            ProtocolError("more data than the receiver asked for");
            return;
        }
    } else {
        // A request's data goes to its handler, which keeps it.
        target = malloc(size);
        ASSERT(target, "WebserverPlugin::SocketRecvResult(): out of memory");
        // Marks the block as owned by the plugin. In the branch above pendingData stays null,
        // which keeps HandleReceived and ProtocolError from freeing the user's memory.
        pendingData = target;
    }
    // The copy is needed because the receive buffer is shifted and filled again after the walk,
    // while a handler may keep the data for longer.
    memcpy(target, bytes, size);
    HandleReceived(target, size);
}

// Ends the connection after a broken message. It does not stop the caller, which has to return at
// once without using the data again, since a pending block is freed here.
void WebserverPlugin::ProtocolError(const char* what)
{
    // Both ends belong to this system; a broken message means a broken
    // server. Drop the connection, the reconnect starts afresh.
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(%08x,%08x)::SocketRecvResult(): ERROR: %s (%s) - closing connection",
                 ME, what, ws_message_type_name(recvMessage->GetType()));
    }
    // Null when the message had no block of its own, in which case this does nothing.
    free(pendingData);
    pendingData = nullptr;
    // This state ends the walk in SocketRecvResult and keeps it from asking for more data.
    state = STATE_NOT_CONNECTED;
    socket->Shutdown();
}

// Routes a message by its connection id. A registered handler gets it directly; without one it is
// a new request, an answer to the plugin itself or a late message, and goes through Dispatch with
// its metadata decoded.
void WebserverPlugin::HandleReceived(void* data, size_t length)
{
    uint32 connectionId = recvMessage->GetConnectionId();
    uint16 type = recvMessage->GetType();
    // Ownership moves from the member to this local variable, so the member is already null while
    // handlers and services run, and the block has a single owner.
    void* owned = pendingData;
    pendingData = nullptr;

    WebserverMessageHandler* h = FindHandler(connectionId);
    if (h) {
        if (log && (log->logFlags & LOG_WEBSERVER_MESSAGE)) {
            char prefix[96];
            snprintf(prefix, sizeof(prefix), "%s(connection id: %u)::SocketRecvResult()", h->GetName(), connectionId);
            recvMessage->LogReceived(prefix, data, length);
        }
        h->HandleMessage(recvMessage, data, length);
        // A registered handler may use the data only during the call. For data in a user's buffer
        // owned is null and nothing is freed.
        free(owned);
    } else {
        if (log && (log->logFlags & LOG_WEBSERVER_MESSAGE)) {
            char prefix[96];
            snprintf(prefix, sizeof(prefix), "WebserverPlugin(%p,%p)::SocketRecvResult", static_cast<void*>(this),
                     static_cast<void*>(socket));
            recvMessage->LogReceived(prefix, data, length);
        }
        ExtendedHeader header(log, serverVersion);
        bool closeComplete =
            type == WSM_WEBSOCKET_MESSAGE && recvMessage->GetWebsocketType() == WS_WEBSOCKET_CLOSE_COMPLETE;
        bool decoded = true;
        // The data of these two messages is not decoded as an extended header. A message without
        // data is not decoded either and counts as good, with the header left as constructed.
        if (length && type != WSM_SET_PLUGINS_WEB_ROOT_RESULT && !closeComplete) {
            decoded = header.Decode(connectionId, data, length);
        }
        if (!decoded) {
            // Gives the block back to the member, because ProtocolError frees what it finds there.
            pendingData = owned;
            ProtocolError("metadata that cannot be decoded");
            return;
        }
        // Passes owned by reference. A method that hands the block to a new request handler sets
        // it to null, which turns the free below into a no-op; in all other cases the block is
        // released here.
        Dispatch(connectionId, header, owned, length);
        free(owned);
    }
}

void WebserverPlugin::Dispatch(uint32 connectionId, ExtendedHeader& header, void*& data, size_t)
{
    uint16 type = recvMessage->GetType();
    uint32 parameter = recvMessage->GetParameter();
    // GET and websockets have handlers of their own; every other request
    // goes the common way.
    if (type != WSM_GET_REQUEST && type != WSM_WEBSOCKET_LISTEN_RESULT && ws_is_request_message(type)) {
        HandleRequest(connectionId, type, header, data);
        return;
    }
    switch (type) {
    case WSM_REGISTER_RESULT:
        HandleRegisterResult(parameter);
        break;
    case WSM_GET_REQUEST:
        HandleGetRequest(connectionId, header, data);
        break;
    case WSM_WEBSOCKET_LISTEN_RESULT:
        HandleWebsocketRequest(connectionId, header, data);
        break;
    case WSM_SEND_RESULT:
    case WSM_SHUTDOWN_COMPLETE:
        // For a request that has already ended.
        break;
    case WSM_REQUEST_USER_PASSWORD:
        HandleRequestUserPassword(connectionId, header);
        break;
    case WSM_SET_AUTH_CONFIG_RESULT:
        HandleSetAuthConfigResult(header, parameter);
        break;
    case WSM_SET_PLUGINS_WEB_ROOT_RESULT:
        HandleWebRootResult(parameter);
        break;
    // An unknown message is logged and dropped and the connection goes on, unlike metadata that
    // cannot be decoded, which ends it.
    default:
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN, "WARNING: IWebserverPlugin received unexpected message (%s) - ignoring",
                     ws_message_type_name(type));
        }
        break;
    }
}

// ------------------------------------------------------------ requests

void WebserverPlugin::HandleRequest(uint32 connectionId, uint16 type, ExtendedHeader& header, void*& data)
{
    // The way of a request from here: check the path, create the handler for its type, make it
    // pendingRequest and call the service, which has to answer before its callback returns.
    ws_request_type_t requestType = ws_request_type_of(type);
    const char* resource = header.GetRequestPath();
    if (!resource || !*resource) {
        // Nothing is pending yet, so the connection id is passed along explicitly and
        // CancelRequest only sends the answer.
        CancelRequest(connectionId, WSP_CANCEL_BAD_REQUEST);
        return;
    }
    const char* registered = header.GetRegisteredPathForRequest();
    bool passthrough = type == WSM_PASSTHROUGH_REQUEST;
    // Passthrough paths are kept apart from the HTTP ones, so a path registered for one kind does
    // not serve the other.
    WSRegisteredPath* p = FindPath(passthrough ? passthroughPaths : httpPaths, registered);
    if (!p) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin::HandleRequest(): got request %s for not registered path %s",
                     ws_request_type_name(requestType), registered ? registered : "");
        }
        CancelRequest(connectionId, WSP_CANCEL_BAD_REQUEST);
        return;
    }
    uint64 dataSize;
    // From server version 1 on the size comes from the metadata, where a chunked transfer has no
    // size to announce. Before that, the parameter of the message carries it.
    if (serverVersion >= 1) {
        dataSize = header.IsChunkEncodedTransfer() ? DDT_LENGTH_NOT_ANNOUNCED : header.GetDataSize();
    } else {
        dataSize = recvMessage->GetParameter();
    }
    std::string relative = RelativeToWebRoot(registered);
    // The new handler takes over the block. Clearing the caller's reference keeps HandleReceived
    // from freeing it as well.
    void* requestData = data;
    data = nullptr;
    WebserverMessageHandler* h = nullptr;
#define WS_NEW_HANDLER(Class) \
    new Class(this, requestData, connectionId, dataSize, resource, relative.c_str(), &header, sendMessage, log, serverVersion)
    switch (type) {
    case WSM_POST_REQUEST: h = WS_NEW_HANDLER(WebserverPostHandler); break;
    case WSM_PUT_REQUEST: h = WS_NEW_HANDLER(WebserverPutHandler); break;
    case WSM_PROPFIND_REQUEST: h = WS_NEW_HANDLER(WebserverPropfindHandler); break;
    case WSM_MOVE_REQUEST: h = WS_NEW_HANDLER(WebserverMoveHandler); break;
    case WSM_COPY_REQUEST: h = WS_NEW_HANDLER(WebserverCopyHandler); break;
    case WSM_MKCOL_REQUEST: h = WS_NEW_HANDLER(WebserverMkColHandler); break;
    case WSM_DELETE_REQUEST: h = WS_NEW_HANDLER(WebserverDeleteHandler); break;
    case WSM_OPTIONS_REQUEST: h = WS_NEW_HANDLER(WebserverOptionsHandler); break;
    case WSM_LOCK_REQUEST: h = WS_NEW_HANDLER(WebserverLockHandler); break;
    case WSM_UNLOCK_REQUEST: h = WS_NEW_HANDLER(WebserverUnlockHandler); break;
    case WSM_PROPPATCH_REQUEST: h = WS_NEW_HANDLER(WebserverProppatchHandler); break;
    // Passthrough requests are created here. This constructor takes no data size; the service
    // learns it from the callback alone.
    default:
        h = new WebserverPassthroughHandler(this, requestData, connectionId, resource, relative.c_str(), &header,
                                            sendMessage, log, serverVersion);
        break;
    }
#undef WS_NEW_HANDLER
    // Has to be set before the service is called, because Accept, Cancel and Redirect all work on
    // pendingRequest.
    pendingRequest = h;
    // A path registered without a user of its own is served by the default user.
    UWebserverPlugin* user = p->user ? p->user : defaultUser;
    if (passthrough) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "WebserverPlugin(%08x,%08x)::WebserverPluginPassthroughListenResult(): resourceName = '%s', "
                     "registeredPathForRequest = '%s', dataSize = %llu",
                     ME, resource, relative.c_str(), static_cast<unsigned long long>(dataSize));
        }
        user->WebserverPluginPassthroughListenResult(this, h->GetResourceNameText(), h->GetRegisteredPathText(),
                                                     dataSize);
        // The service has to answer inside the callback, as each answer clears pendingRequest.
        // From here on h must not be used, since Cancel and Redirect delete it.
        ASSERT(!pendingRequest, "WebserverPlugin::HandleRequest no Accept or Cancel in "
                                "UWebserverPlugin::WebserverPluginPassthroughListenResult called!");
        return;
    }
    // Passthrough requests have returned above, so their handlers get no header fields from this
    // method.
    size_t fieldsLength = 0;
    const char* fields = header.GetHeaderFields(&fieldsLength);
    if (fields) h->SetHeaderFields(fields, fieldsLength);
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN,
                 "WebserverPlugin(%08x,%08x)::WebserverPluginHttpListenResult(): requestType = %s, resourceName = '%s', "
                 "registeredPathForRequest = '%s', dataSize = %llu",
                 ME, ws_request_type_name(requestType), resource, relative.c_str(),
                 static_cast<unsigned long long>(dataSize));
    }
    user->WebserverPluginHttpListenResult(this, requestType, h->GetResourceNameText(), h->GetRegisteredPathText(),
                                          dataSize);
    ASSERT(!pendingRequest, "WebserverPlugin::HandleRequest no Accept or Cancel in "
                            "UWebserverPlugin::WebserverPluginHttpListenResult called!");
}

// Builds the name of a compiled-in file from path and resource. With "/app" and "/js/main.js" it
// is "app/js/main.js"; with the prefix "js/" set as well it is "app/main.js". A null result means
// that the service is to be asked.
httpfile* WebserverPlugin::FindCompiledInFile(const WSRegisteredPath* p, const char* relativeRegisteredPath,
                                              const char* resource) const
{
    if (!p->compiledIn || !resource) return nullptr;
    if (*resource == '/') resource++;
    if (!p->staticFilePrefix.empty()) {
        // Only names inside the prefix directory come from the program.
        if (strncmp(resource, p->staticFilePrefix.c_str(), p->staticFilePrefix.size()) != 0) return nullptr;
        resource += p->staticFilePrefix.size();
    }
    std::string name;
    // Needs a character after the leading slash, so both "" and "/" add no directory:
    // "/js/main.js" then gives "js/main.js".
    if (relativeRegisteredPath && relativeRegisteredPath[0] && relativeRegisteredPath[1]) {
        name = relativeRegisteredPath + 1;
        name += "/";
    }
    name += resource;
    if (name.size() > WS_MAX_PATH_LENGTH) return nullptr;
    return httpfile::find(name.c_str());
}

void WebserverPlugin::HandleGetRequest(uint32 connectionId, ExtendedHeader& header, void*& data)
{
    // Works like HandleRequest, except that the data size is always 0 and a compiled-in file is
    // tried before the service is asked.
    const char* resource = header.GetRequestPath();
    if (!resource || !*resource) {
        CancelRequest(connectionId, WSP_CANCEL_BAD_REQUEST);
        return;
    }
    const char* registered = header.GetRegisteredPathForRequest();
    WSRegisteredPath* p = FindPath(httpPaths, registered);
    if (!p) {
        if (log) {
            log->Log(LOG_WEBSERVER_MESSAGE, "The path for the request (%s) seems to be not registered.",
                     registered ? registered : "");
        }
        CancelRequest(connectionId, WSP_CANCEL_BAD_REQUEST);
        return;
    }
    std::string relative = RelativeToWebRoot(registered);
    void* requestData = data;
    data = nullptr;
    WebserverGetHandler* h = new WebserverGetHandler(this, requestData, connectionId, 0, resource, relative.c_str(),
                                                     &header, sendMessage, log, serverVersion);
    size_t fieldsLength = 0;
    const char* fields = header.GetHeaderFields(&fieldsLength);
    if (fields) h->SetHeaderFields(fields, fieldsLength);

    httpfile* file = FindCompiledInFile(p, relative.c_str(), resource);
    if (file) {
        // Compiled-in files are answered without asking the service.
        h->Register();
        // These are the steps of AcceptAs in the same order. pendingRequest is not set on this
        // path, as nobody has to answer.
        h->MarkAccepted();
        h->SetUser(new WebserverStaticFile(file, serverVersion));
        h->AcceptedHook();
        return;
    }
    pendingRequest = h;
    UWebserverPlugin* user = p->user ? p->user : defaultUser;
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN,
                 "WebserverPlugin(%08x,%08x)::WebserverPluginHttpListenResult(): requestType = %s, resourceName = '%s', "
                 "registeredPathForRequest = '%s', dataSize = %llu",
                 ME, ws_request_type_name(WS_REQUEST_GET), resource, relative.c_str(), 0ULL);
    }
    user->WebserverPluginHttpListenResult(this, WS_REQUEST_GET, h->GetResourceNameText(), h->GetRegisteredPathText(),
                                          0);
    ASSERT(!pendingRequest, "WebserverPlugin::HandleGetRequest no Accept or Cancel in "
                            "UWebserverPlugin::WebserverPluginHttpListenResult called!");
}

void WebserverPlugin::HandleWebsocketRequest(uint32 connectionId, ExtendedHeader& header, void*& data)
{
    const char* registered = header.GetRegisteredPathForRequest();
    WSRegisteredPath* p = FindPath(websocketPaths, registered);
    if (!p) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "WebserverPlugin::SocketRecvResult(): websocket listen result for not registered path %s",
                     registered ? registered : "");
        }
        // Sent directly instead of through CancelRequest, which recognizes a websocket only by its
        // pending handler and would send request metadata here.
        sendMessage->WebsocketSend(connectionId, WS_WEBSOCKET_CONNECT_REJECT, 0, nullptr, 0);
        return;
    }
    std::string relative = RelativeToWebRoot(registered);
    void* requestData = data;
    data = nullptr;
    WebserverWebsocketHandler* h =
        new WebserverWebsocketHandler(this, requestData, connectionId, header.GetHost(), header.GetRequestPath(),
                                      relative.c_str(), &header, sendMessage, log, serverVersion);
    pendingRequest = h;
    size_t fieldsLength = 0;
    const char* fields = header.GetHeaderFields(&fieldsLength);
    if (fields) h->SetHeaderFields(fields, fieldsLength);
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN,
                 "WebserverPlugin(%08x,%08x)::WebserverPluginWebsocketListenResult(): path = %s, "
                 "registeredPathForRequest = %s, host = %s",
                 ME, h->GetResourceNameText(), h->GetRegisteredPathText(), h->GetHost());
    }
    UWebserverPlugin* user = p->user ? p->user : defaultUser;
    user->WebserverPluginWebsocketListenResult(this, h->GetResourceNameText(), h->GetRegisteredPathText(),
                                               h->GetHost());
    // Only WebsocketAccept and Cancel can answer this one, as Redirect refuses websocket
    // connections.
    ASSERT(!pendingRequest, "WebserverPlugin::SocketRecvResult no Accept or Cancel in "
                            "UWebserverPlugin::WebserverPluginWebsocketListenResult called!");
}

// ------------------------------------------------------------ answers to a pending request

template <class Handler, class User>
void WebserverPlugin::AcceptAs(User* user, msg_handler_type_t type, const char* formName, const char* kindName)
{
    // The id is for the log only; 0 stands for no pending request.
    uint32 id = pendingRequest ? pendingRequest->GetConnectionId() : 0;
    if (!user) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(connection id: %u)::Accept(%s * = nullptr) rejecting request",
                     id, formName);
        }
        // Accepting with a null user is a refusal: the client's request is answered as not found
        // and the handler is deleted.
        Cancel(WSP_CANCEL_NOT_FOUND);
        return;
    }
    if (log) log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(connection id: %u)::Accept(%s *) request accepted", id, formName);
    // The static_cast below checks nothing at run time, so the type recorded in the handler has to
    // prove that it really is a Handler.
    if (!pendingRequest || pendingRequest->GetHandlerType() != type) {
        char text[160];
        snprintf(text, sizeof(text), "Calling IWebserverPlugin::Accept(%s *) wihtout pending %s", formName, kindName);
        ASSERT(false, text);
    }
    Handler* h = static_cast<Handler*>(pendingRequest);
    // Cleared first, so the request already counts as answered when the hook runs.
    pendingRequest = nullptr;
    // From now on FindHandler can find the handler, and later messages of this connection go to it
    // instead of Dispatch. The user is set before the hook, which starts the work on the accepted
    // request.
    h->Register();
    h->MarkAccepted();
    h->SetUser(user);
    h->AcceptedHook();
}

// Each overload pairs a handler class with its handler type. The two have to belong together,
// because AcceptAs casts on the strength of that type; the two texts serve messages only.
void WebserverPlugin::Accept(UWebserverGet* user)
{
    AcceptAs<WebserverGetHandler>(user, MSG_HANDLER_GET, "UWebserverGet", "GET request");
}
void WebserverPlugin::Accept(UWebserverPost* user)
{
    AcceptAs<WebserverPostHandler>(user, MSG_HANDLER_POST, "UWebserverPost", "POST request");
}
void WebserverPlugin::Accept(UWebserverPut* user)
{
    AcceptAs<WebserverPutHandler>(user, MSG_HANDLER_PUT, "UWebserverPut", "PUT request");
}
void WebserverPlugin::Accept(UWebserverPassthrough* user)
{
    AcceptAs<WebserverPassthroughHandler>(user, MSG_HANDLER_PASSTHROUGH, "UWebserverPassthrough",
                                          "passthrough request");
}
void WebserverPlugin::Accept(UWebserverPropfind* user)
{
    AcceptAs<WebserverPropfindHandler>(user, MSG_HANDLER_PROPFIND, "UWebserverPropfind", "propfind request");
}
void WebserverPlugin::Accept(UWebserverMove* user)
{
    AcceptAs<WebserverMoveHandler>(user, MSG_HANDLER_MOVE, "UWebserverMove", "move request");
}
void WebserverPlugin::Accept(UWebserverMkCol* user)
{
    AcceptAs<WebserverMkColHandler>(user, MSG_HANDLER_MKCOL, "UWebserverMkCol", "mkcol request");
}
void WebserverPlugin::Accept(UWebserverCopy* user)
{
    AcceptAs<WebserverCopyHandler>(user, MSG_HANDLER_COPY, "UWebserverCopy", "copy request");
}
void WebserverPlugin::Accept(UWebserverDelete* user)
{
    AcceptAs<WebserverDeleteHandler>(user, MSG_HANDLER_DELETE, "UWebserverDelete", "delete request");
}
void WebserverPlugin::Accept(UWebserverLock* user)
{
    AcceptAs<WebserverLockHandler>(user, MSG_HANDLER_LOCK, "UWebserverLock", "lock request");
}
void WebserverPlugin::Accept(UWebserverUnlock* user)
{
    AcceptAs<WebserverUnlockHandler>(user, MSG_HANDLER_UNLOCK, "UWebserverUnlock", "unlock request");
}
void WebserverPlugin::Accept(UWebserverProppatch* user)
{
    AcceptAs<WebserverProppatchHandler>(user, MSG_HANDLER_PROPPATCH, "UWebserverProppatch", "proppatch request");
}
void WebserverPlugin::Accept(UWebserverOptions* user)
{
    AcceptAs<WebserverOptionsHandler>(user, MSG_HANDLER_OPTIONS, "UWebserverOptions", "options request");
}

// Differs from AcceptAs in that both outcomes send a websocket message of their own and no
// AcceptedHook is called. A null user rejects the connection.
void WebserverPlugin::WebsocketAccept(UWebsocket* user)
{
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(%08x,%08x)::WebsocketAccept(): user = 0x%08x", ME,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(user)));
    }
    ASSERT(pendingRequest && pendingRequest->GetHandlerType() == MSG_HANDLER_WEBSOCKET,
           "Calling IWebserverPlugin::WebsocketAccept() wihtout pending websocket connection request");
    WebserverWebsocketHandler* h = static_cast<WebserverWebsocketHandler*>(pendingRequest);
    pendingRequest = nullptr;
    uint32 id = h->GetConnectionId();
    if (user) {
        if (log) log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(connection id: %u)::WebsocketAccept() request accepted", id);
        h->Register();
        h->MarkAccepted();
        h->SetUser(user);
        // Sent last, so the handler is registered and has its user before the server hears of the
        // acceptance.
        sendMessage->WebsocketSend(id, WS_WEBSOCKET_CONNECT_ACCEPT, 0, nullptr, 0);
        return;
    }
    if (log) log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(connection id: %u)::WebsocketAccept(nullptr) rejecting request", id);
    sendMessage->WebsocketSend(id, WS_WEBSOCKET_CONNECT_REJECT, 0, nullptr, 0);
    // The handler was not registered and is no longer pending, so it has to be deleted here.
    delete h;
}

// With nothing pending the id becomes 0, for which CancelRequest sends nothing.
void WebserverPlugin::Cancel(wsr_cancel_type_t reason)
{
    CancelRequest(pendingRequest ? pendingRequest->GetConnectionId() : 0, reason);
}

// Deletes the pending handler, if there is one, and tells the server. It also serves requests
// refused before a handler exists, which is why the id is a parameter.
void WebserverPlugin::CancelRequest(uint32 connectionId, wsr_cancel_type_t reason)
{
    if (log) log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(%08x,%08x)::Cancel(): reason = '%s'", ME,
                      wsr_cancel_type_name(reason));
    if (pendingRequest) {
        // Has to be read before the handler is deleted, as it decides which kind of answer goes
        // out.
        bool websocket = pendingRequest->GetHandlerType() == MSG_HANDLER_WEBSOCKET;
        delete pendingRequest;
        pendingRequest = nullptr;
        // A websocket gets a plain reject; the reason appears only in the log. Other requests get
        // it as the parameter of their metadata message.
        if (websocket) {
            if (sendMessage) sendMessage->WebsocketSend(connectionId, WS_WEBSOCKET_CONNECT_REJECT, 0, nullptr, 0);
            return;
        }
    }
    if (connectionId && sendMessage) sendMessage->Send("WebserverPlugin", connectionId, WSM_SEND_META_DATA, reason, nullptr, 0);
}

// Answers the pending request with a new destination and ends it: the handler is deleted without
// ever being registered.
void WebserverPlugin::Redirect(const char* newDestination)
{
    ASSERT(pendingRequest && pendingRequest->GetHandlerType() != MSG_HANDLER_WEBSOCKET,
           "IWebserverPlugin::Redirect() : not supported for websocket connections!");
    ASSERT(newDestination, "IWebserverPlugin::Redirect() called with newDestination = nullptr");
    while (*newDestination == ' ' || *newDestination == '\t') newDestination++;
    ASSERT(*newDestination, "IWebserverPlugin::Redirect() called with an empty newDestination string");
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(%08x,%08x)::Redirect(): new destination = '%s'", ME,
                 webserver_header_text_ok(newDestination) ? newDestination : "<refused>");
    }
    // Cancel deletes the pending handler, so the method has to return before it reads the
    // connection id below.
    if (!webserver_header_text_ok(newDestination)) {
        // The destination becomes the Location field of the answer.
        Cancel(WSP_CANCEL_INTERNAL_ERROR);
        return;
    }
    uint32 id = pendingRequest->GetConnectionId();
    ExtendedHeader header(log, serverVersion);
    header.SetRedirectPath(newDestination);
    // sizeof is needed because the block contains a null byte: 27 characters of name, its
    // terminator, "*" and the final terminator make 30 bytes, while strlen would stop at 27.
    header.SetHeaderFields(REDIRECT_FIELDS, sizeof(REDIRECT_FIELDS));
    uint8 buffer[512];
    // Encode returns the address to send from, so that pointer is used rather than the buffer. If
    // it is null nothing is sent.
    const uint8* encoded = header.Encode(id, buffer, sizeof(buffer));
    if (encoded && sendMessage) {
        sendMessage->Send("WebserverPlugin", id, WSM_SEND_META_DATA, WSM_META_DATA_REDIRECT, encoded,
                          header.GetEncodedSize());
    }
    // Done whether or not an answer was sent, because the callers assert after the callback that
    // nothing is pending.
    delete pendingRequest;
    pendingRequest = nullptr;
}
