/*
 * Carries a websocket connection from the upgrade request to its close, standing between the
 * plugin, the websocket client and the connection's socket. Init checks the request and asks the
 * plugin; its verdict arrives in AppResponse, and Answer then sends the 101 response and creates
 * the client. From then on plugin messages become client calls, client callbacks become plugin
 * messages, and socket events go to the user the client gave in CreateSocket. Send confirmations
 * carry no identity, so SocketSendResult assigns them by the order of sending. CloseComplete
 * reports the end to the plugin once and completes the handler.
 */
#include "webserver/http_websocket_handler.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/debug.h"
#include "runtime/encoders.h"
#include "runtime/hash.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/http_datasource.h"
#include "webserver/plugin/webserver_message.h"

using namespace HTTPLib;

namespace {

// The fixed value RFC 6455 has the server append to the client's key.
const char WEBSOCKET_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr int32 WEBSOCKET_VERSION = 13;

const char PAGE_404[] = "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body><h1>404 Not "
                        "Found</h1>The requested URL was not found on this server.</body></html>";

// The plugin's close reasons for the websocket client's.
constexpr uint16 PLUGIN_CLOSE_NORMAL = 0;
constexpr uint16 PLUGIN_CLOSE_TOO_LONG = 1;
constexpr uint16 PLUGIN_CLOSE_LOST = 2;
constexpr uint16 PLUGIN_CLOSE_OTHER = 3;
constexpr uint16 PLUGIN_CLOSE_RECV_AGAIN = 4;

void WLog(IInstanceLog* log, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));

void WLog(IInstanceLog* log, const char* fmt, ...)
{
    if (!log || !(log->logFlags & LOG_WEBSERVER)) return;
    va_list args;
    va_start(args, fmt);
    Debug::Instance()->vprintf(log->GetLogName(), log->GetLogDomain(), fmt, args, false);
    va_end(args);
}

}  // namespace

HTTPWebsocketHandler::HTTPWebsocketHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath,
                                           size_t prefixLength, HTTPDataSource* dataSource, ISocket* socket,
                                           IInstanceLog* log, uint8 flags)
    : HTTPMethodHandler("HTTPWebsocketHandler", connection, registeredPath, prefixLength, dataSource, socket, log,
                        flags),
      clientSocketUser(nullptr), upgradeHeaderPending(false), pingPending(false), client(nullptr), key(nullptr),
      clientSends(0), closeCompleted(false)
{
}

HTTPWebsocketHandler::~HTTPWebsocketHandler()
{
    // Off the ping list in any case: the server's cursor may point here.
    connection->UnregisterWebsocket(this);
    // The client may have been given recvBuffer for a receive, so it is destroyed before that
    // buffer is freed.
    delete client;
    free(key);
    free(recvBuffer);
}

int HTTPWebsocketHandler::UnconfirmedSends() const
{
    // The base class knows nothing of the 101 header or the client's sends, as neither is entered
    // in pendingSends; they are added here.
    return HTTPMethodHandler::UnconfirmedSends() + (upgradeHeaderPending ? 1 : 0) + clientSends;
}

int HTTPWebsocketHandler::Init(HTTPParser* p, const uint8*, size_t)
{
    if (chunkedRequest) {
        WLog(log,
             "#ERROR HTTPWebsocketHandler::Init(0x%x, 0x%x): Got WebsocketRequest for connection %u but "
             "transfer-encoding is chunked",
             (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)socket, connection->GetConnectionId());
        // No response is written here for a chunked request; the result code alone ends it.
        return HTTP_INIT_DONE_CLOSE;
    }
    bool upgrade = (p->connectionOptions & HTTP_CONNECTION_UPGRADE) != 0;
    bool validKey = p->websocketKey && *p->websocketKey;
    // The version decides between the two errors: version 13 without a key gets 400, while any
    // other version gets 426 with the supported version, even if more is wrong with the request.
    if (!host || !*host || !upgrade || p->websocketVersion != WEBSOCKET_VERSION || !validKey) {
        if (p->websocketVersion == WEBSOCKET_VERSION) {
            responseHeader->SetHTTPStatus(HTTP_STATUS_400);
        }
        else {
            responseHeader->SetHTTPResult("426 Upgrade Required");
            responseHeader->AddHeaderLine("Sec-WebSocket-Version: 13");
        }
        responseHeader->SetContentLength(0);
        SendGroup* g = new SendGroup;
        g->kind = SEND_CONTROL;
        // The group is queued before the send so that SocketSendResult hands the confirmation to
        // the base class instead of counting it for the websocket.
        pendingSends.push_back(g);
        sendingStarted = true;
        socket->Send(responseHeader->buffer, responseHeader->used);
        return HTTP_INIT_DONE_KEEP;
    }
    if (!(registeredPath->kinds & HTTP_PATH_KIND_WEBSOCKET)) {
        responseHeader->SetHTTPStatus(HTTP_STATUS_404);
        responseHeader->SetContentType("text/html; charset=utf-8");
        responseHeader->SetContentLength(sizeof(PAGE_404) - 1);
        // Header and page go out in one send, so the single group queued below matches the single
        // confirmation.
        std::string out(responseHeader->buffer, responseHeader->used);
        out.append(PAGE_404, sizeof(PAGE_404) - 1);
        SendGroup* g = new SendGroup;
        g->kind = SEND_CONTROL;
        pendingSends.push_back(g);
        sendingStarted = true;
        socket->Send(out.data(), out.size());
        return HTTP_INIT_DONE_KEEP;
    }
    // The key is copied because it is needed only in Answer, after the plugin has replied.
    key = strdup(p->websocketKey);
    uint16 version = dataSource ? dataSource->GetProtocolVersion() : 2;
    ExtendedHeader meta(log, version);
    AddCommonItems(&meta);
    meta.SetHost(host, strlen(host));
    meta.SetHeaderFields(p);
    return SendRequestHeader(WSM_WEBSOCKET_LISTEN_RESULT, 0, &meta);
}

// ---------------------------------------------------------------- the plugin's messages

void HTTPWebsocketHandler::AppResponse(uint16 type, uint32 parameter, const uint8* data, size_t length)
{
    // The plugin can decline with a control code in place of a websocket verdict; the client then
    // gets the not-found answer and the handler is finished.
    if (type == WSM_SEND_META_DATA && parameter == WSP_CANCEL_NOT_FOUND) {
        bool closed = ControlAnswer(HTTP_CONTROL_NOT_FOUND, nullptr);
        Complete(closed);
        return;
    }
    switch (type) {
    case WS_WEBSOCKET_CONNECT_ACCEPT:
    case WS_WEBSOCKET_CONNECT_REJECT:
        // Only the first verdict counts. A later accept or reject ends in the warning below and
        // does not send a second response or create a second client.
        if (sendingStarted) break;
        sendingStarted = true;
        Answer(type == WS_WEBSOCKET_CONNECT_ACCEPT);
        return;
    case WS_WEBSOCKET_SEND:
        // The client exists only after an accept, so a send, receive or close that comes earlier
        // is logged and dropped.
        if (!client) break;
        client->Send(data, data ? length : 0, (parameter & WS_WEBSOCKET_FLAG_TEXT) != 0);
        return;
    case WS_WEBSOCKET_RECV: {
        if (!client) break;
        // The high half of the parameter is the size the plugin can take.
        size_t size = parameter & 0xFFFF;
        if (size && size > recvBufferSize) {
            free(recvBuffer);
            recvBuffer = malloc(size);
            recvBufferSize = size;
        }
        client->Recv(size ? recvBuffer : nullptr, size);
        return;
    }
    case WS_WEBSOCKET_CLOSE:
        if (!client) break;
        client->Close();
        return;
    default:
        break;
    }
    WLog(log,
         "#WARNING HTTPWebsocketHandler::AppResponse(0x%x): HTTPWebsocketHandler received unexpected message %u for "
         "connection %u",
         (unsigned)(uintptr_t)this, type, connection->GetConnectionId());
}

void HTTPWebsocketHandler::Answer(bool accept)
{
    // The socket may have gone while the plugin was deciding. An accept is then treated like a
    // reject, but without a response to send.
    if (!accept || !socket) {
        if (socket) {
            responseHeader->SetHTTPStatus(HTTP_STATUS_501);
            responseHeader->SetContentLength(0);
            SendGroup* g = new SendGroup;
            g->kind = SEND_CONTROL;
            pendingSends.push_back(g);
            socket->Send(responseHeader->buffer, responseHeader->used);
        }
        Complete(true);
        return;
    }
    // Sec-WebSocket-Accept: base64 of the SHA-1 of the key and the GUID.
    hash h;
    h.init(HASH_SHA1);
    // The key is hashed as the text received, not base64-decoded, and the GUID without its
    // terminating NUL.
    h.update(key, strlen(key));
    h.update(WEBSOCKET_GUID, sizeof(WEBSOCKET_GUID) - 1);
    uint8 digest[20];
    h.final(digest);
    // 20 digest bytes encode to 28 characters, which with a NUL take 29 of the 32.
    char accept64[32];
    base64_encode(digest, accept64, sizeof(digest));
    free(key);
    key = nullptr;

    responseHeader->SetHTTPStatus(HTTP_STATUS_101);
    responseHeader->SetUpgrade(HTTP_UPGRADE_WEBSOCKET);
    responseHeader->AddHeaderLine("Connection: Upgrade");
    responseHeader->SetSecWebSocketAccept(accept64);
    // Set before the send so that its confirmation is taken for the header's and not passed to the
    // client, which never made that send.
    upgradeHeaderPending = true;
    socket->Send(responseHeader->buffer, responseHeader->used);

    // The handler passes itself as both socket provider and callback receiver. The client comes
    // after the 101 header is sent, so whatever it sends follows the header on the wire.
    client = IWebsocketClient::Create(nullptr, this, this, nullptr, nullptr, log, 0);
    client->Connect(WEBSOCKET_SERVER_MODE_ADDRESS);
    // The plugin is told of the connection here; the client's own WebsocketConnectComplete
    // callback does nothing.
    SendWebsocketMessage(WS_WEBSOCKET_CONNECT_COMPLETE, 0, nullptr, 0);
    connection->RegisterWebsocket(this);
}

void HTTPWebsocketHandler::SendWebsocketMessage(uint16 subType, uint16 wsFlags, const void* data, size_t length)
{
    // The flags take the high half of the parameter and the message type the low half: flags 1
    // with type 5 give 0x00010005.
    SendPlugin(WSM_WEBSOCKET_MESSAGE, ((uint32)wsFlags << 16) | subType, data, length);
}

// ---------------------------------------------------------------- socket events

void HTTPWebsocketHandler::SocketSendResult()
{
    // Confirmations are matched oldest first: responses queued in pendingSends, then the 101
    // header, then the client's sends. With the header and two client sends outstanding, the first
    // result clears upgradeHeaderPending and the next two lower clientSends from 2 to 0.
    if (!pendingSends.empty()) {
        HTTPMethodHandler::SocketSendResult();
        return;
    }
    if (upgradeHeaderPending) {
        upgradeHeaderPending = false;
        return;
    }
    if (clientSends > 0) {
        // Lowered before the callback, since the client may send again from within it and raise
        // the count.
        clientSends--;
        if (clientSocketUser) clientSocketUser->SocketSendResult(this);
    }
}

void HTTPWebsocketHandler::RecvData(const uint8* data, size_t length)
{
    // Until the client has asked for its socket there is nobody to take the data, and it is
    // dropped.
    if (clientSocketUser) clientSocketUser->SocketRecvResult(this, (void*)data, length);
}

void HTTPWebsocketHandler::RecvCanceled(void* buffer)
{
    if (clientSocketUser) clientSocketUser->SocketRecvCanceled(this, buffer);
}

void HTTPWebsocketHandler::SocketShutdown()
{
    // Cleared first, so that a Send, Recv or Shutdown the client makes while handling the event
    // does nothing.
    socket = nullptr;
    if (clientSocketUser) {
        clientSocketUser->SocketShutdown(this, SOCKET_CLOSED_BY_PEER);
        return;
    }
    Complete(true);
}

void HTTPWebsocketHandler::Close()
{
    if (client) {
        client->Cancel();
        return;
    }
    // Without a client there is no callback to wait for, so the close is reported directly as a
    // lost connection.
    CloseComplete(WSC_CLOSE_LOST, false);
}

void HTTPWebsocketHandler::Ping()
{
    if (!client) return;
    // The previous ping is still unanswered when the next falls due, so the interval between two
    // calls is the time the peer has to reply. WebsocketPongReceived clears the flag.
    if (pingPending) {
        WLog(log, "#WARNING HTTPWebsocketHandler::Ping(0x%x): PING unanswered, closing WebSocket connection",
             (unsigned)(uintptr_t)this);
        client->Cancel();
        return;
    }
    pingPending = true;
    client->Ping();
}

// ---------------------------------------------------------------- the socket the client sees

void HTTPWebsocketHandler::GetRemoteAddress(char* buffer, size_t size, uint16_t* port)
{
    if (socket) {
        socket->GetRemoteAddress(buffer, size, port);
        return;
    }
    if (size) buffer[0] = 0;
    if (port) *port = 0;
}

void HTTPWebsocketHandler::Shutdown()
{
    if (socket) socket->Shutdown();
}

void HTTPWebsocketHandler::Send(const void* data, size_t length)
{
    if (!socket) return;
    // Counted before the send, so that the confirmation finds it. Without a socket nothing is
    // counted, as no confirmation will come.
    clientSends++;
    socket->Send(data, length);
}

void HTTPWebsocketHandler::Recv(void* buffer, size_t length, bool recvPartial)
{
    if (socket) socket->Recv(buffer, length, recvPartial);
}

ISocket* HTTPWebsocketHandler::CreateSocket(IIoMux*, USocket* user, IInstanceLog*, bool, ISocketContext*)
{
    // No new connection is opened: the client gets this handler as its socket, and the user it
    // names here receives the connection's events from now on.
    clientSocketUser = user;
    return this;
}

// ---------------------------------------------------------------- the client's callbacks

void HTTPWebsocketHandler::WebsocketConnectComplete(IWebsocketClient*) {}

void HTTPWebsocketHandler::WebsocketSendResult(IWebsocketClient*)
{
    SendWebsocketMessage(WS_WEBSOCKET_SEND_RESULT, 0, nullptr, 0);
}

void HTTPWebsocketHandler::WebsocketRecvResult(IWebsocketClient*, void* data, size_t length, bool text,
                                               bool isFragment)
{
    // A fragment is passed on as it arrives, marked by its flag; nothing is put together here.
    uint16 f = (text ? WS_WEBSOCKET_FLAG_TEXT : 0) | (isFragment ? WS_WEBSOCKET_FLAG_FRAGMENTED : 0);
    SendWebsocketMessage(WS_WEBSOCKET_RECV_RESULT, f, data, length);
    if (data != recvBuffer) free(data);
}

void* HTTPWebsocketHandler::WebsocketRecvBuffer(size_t length)
{
    // malloc(0) may return null, which would look like a failed allocation, so at least one byte
    // is requested. The block has to come from malloc because the receive callbacks release it
    // with free.
    return malloc(length ? length : 1);
}

void HTTPWebsocketHandler::WebsocketRecvCanceled(IWebsocketClient*, void* buffer)
{
    if (buffer != recvBuffer) free(buffer);
}

void HTTPWebsocketHandler::WebsocketPongReceived(IWebsocketClient*)
{
    pingPending = false;
}

void HTTPWebsocketHandler::WebsocketCloseComplete(IWebsocketClient*, uint32 reason)
{
    CloseComplete(reason, true);
}

void HTTPWebsocketHandler::CloseComplete(uint32 reason, bool withClient)
{
    // The first reason wins; later calls send the plugin nothing and do not complete the handler
    // again.
    if (closeCompleted) return;
    closeCompleted = true;
    uint16 mapped;
    switch (reason) {
    case WSC_CLOSE_NORMAL: mapped = PLUGIN_CLOSE_NORMAL; break;
    case WSC_CLOSE_TOO_LONG: mapped = PLUGIN_CLOSE_TOO_LONG; break;
    case WSC_CLOSE_LOST: mapped = PLUGIN_CLOSE_LOST; break;
    case WSC_CLOSE_RECV_AGAIN:
        // The client reports this reason when the plugin asks for a receive while one is
        // outstanding, so the log names the path to identify the plugin.
        WLog(log,
             "ERROR: Received multiple websocket recv calls from app with registered path '%s' - closing connection.",
             registeredPath ? registeredPath->path : "");
        mapped = PLUGIN_CLOSE_RECV_AGAIN;
        break;
    default: mapped = PLUGIN_CLOSE_OTHER; break;
    }
    // The reason goes out high byte first: PLUGIN_CLOSE_RECV_AGAIN becomes the bytes 0 and 4.
    uint8 data[2] = { (uint8)(mapped >> 8), (uint8)mapped };
    SendWebsocketMessage(WS_WEBSOCKET_CLOSE_COMPLETE, 0, data, sizeof(data));
    // Leaves the ping list before completing, so no further ping reaches a websocket that has
    // ended.
    connection->UnregisterWebsocket(this);
    // After a websocket the connection carries nothing more (RFC 6455 7.1.1:
    // the server closes the TCP connection).
    Complete(true, withClient ? nullptr : &HTTP_STATUS_500);
}
