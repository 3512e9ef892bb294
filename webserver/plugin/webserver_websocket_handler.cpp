#include "webserver/plugin/webserver_websocket_handler.h"

#include "runtime/debug.h"
#include "webserver/plugin/extended_header.h"

#define WS_ME static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), \
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) >> 32), connectionId

WebserverWebsocketHandler::WebserverWebsocketHandler(UWebserverMessageHandler* plugin, void* requestData,
                                                     uint32 connectionId, const char* host, const char* resourceName,
                                                     const char* registeredPathForRequest,
                                                     const ExtendedHeader* header, WebserverMessage* sendMessage,
                                                     IInstanceLog* log, uint16 protocolVersion)
    : WebserverMessageHandler("IWebsocket", MSG_HANDLER_WEBSOCKET, plugin, requestData, connectionId, 0, sendMessage,
                              resourceName, registeredPathForRequest, log, header, protocolVersion),
      host(host ? host : ""),
      user(nullptr),
      closeCompleted(false)
{
}

void WebserverWebsocketHandler::Send(const void* buffer, size_t len, bool text)
{
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "WebserverWebsocketHandler(%08x,%08x,%u)::Send buffer:0x%08x len:%u text:%s",
                 WS_ME, static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), static_cast<unsigned>(len),
                 text ? "TRUE" : "FALSE");
        if ((log->logFlags & LOG_WEBSERVER_MESSAGE) && buffer && len) debug->hexdump(buffer, static_cast<unsigned>(len));
    }
    if (closing) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "WebserverWebsocketHandler(%08x,%08x,%u)::Send NOTE - handler is closing, data will not be sent!",
                     WS_ME);
        }
        return;
    }
    ASSERT(len <= WS_MAX_DATA_SIZE, "IWebsocket::Send() called with len > WS_MAX_DATA_SIZE");
    WebsocketMessage(WS_WEBSOCKET_SEND, text ? WS_WEBSOCKET_FLAG_TEXT : 0, buffer, len);
    unconfirmedSends++;
}

void WebserverWebsocketHandler::Recv(void* buffer, size_t len)
{
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "WebserverWebsocketHandler(%08x,%08x,%u)::Recv buffer:0x%08x len:%u", WS_ME,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), static_cast<unsigned>(len));
    }
    ASSERT(!receiveRequested,
           "IWebsocket::Recv() called multiple times - please wait for an incoming RecvResult() first.");
    ASSERT(!userBuffer, "IWebsocket::Recv() called with active Recv()");
    ASSERT(len <= WS_MAX_DATA_SIZE, "IWebsocket::Recv() called with len > WS_MAX_DATA_SIZE");
    receiveRequested = true;
    if (closing) return;
    userBuffer = buffer;
    userBufferSize = buffer ? len : 0;
    // A receive with no size takes the next message whatever its size.
    uint16 size = static_cast<uint16>(len ? len : WS_MAX_DATA_SIZE);
    WebsocketMessage(WS_WEBSOCKET_RECV, size, nullptr, 0);
}

void WebserverWebsocketHandler::Close()
{
    if (log) log->Log(LOG_WEBSERVER_PLUGIN, "WebserverWebsocketHandler(%08x,%08x,%u)::Close", WS_ME);
    if (closing) return;
    closing = true;
    if (unconfirmedSends) return;
    SendClose();
}

void WebserverWebsocketHandler::SendClose()
{
    ExtendedHeader header(log, protocolVersion);
    header.SetWebsocketCloseReason(0);
    uint8 buffer[32];
    const uint8* encoded = header.Encode(connectionId, buffer, sizeof(buffer));
    WebsocketMessage(WS_WEBSOCKET_CLOSE, 0, encoded, encoded ? header.GetEncodedSize() : 0);
}

void* WebserverWebsocketHandler::RecvBufferHook(size_t size) { return user ? user->WebsocketRecvBuffer(size) : nullptr; }

void WebserverWebsocketHandler::ReturnPendingBuffer()
{
    void* buffer = userBuffer;
    receiveRequested = false;
    userBuffer = nullptr;
    userBufferSize = 0;
    if (buffer && user) user->WebsocketRecvCanceled(this, buffer);
}

void WebserverWebsocketHandler::CloseComplete(uint32 reason)
{
    if (closeCompleted) return;
    closeCompleted = true;
    closing = true;
    ReturnPendingBuffer();
    if (registered) {
        registered = false;
        plugin->UnregisterMessageHandler(this);
    }
    UWebsocket* u = user;
    user = nullptr;
    if (u) u->WebsocketCloseComplete(this, reason);
}

void WebserverWebsocketHandler::HandleMessage(WebserverMessage* message, void* data, size_t length)
{
    if (message->GetType() != WSM_WEBSOCKET_MESSAGE) {
        if (message->GetType() == WSM_SHUTDOWN_COMPLETE) {
            // The HTTP connection is gone without a websocket close.
            CloseComplete(WS_WEBSOCKET_CLOSE_CONNECTION_ERROR);
            return;
        }
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN, "WARNING: IWebsocket received non-websocket related message id (%u) - ignoring",
                     message->GetType());
        }
        return;
    }
    uint16 flags = message->GetWebsocketFlags();
    switch (message->GetWebsocketType()) {
    case WS_WEBSOCKET_CONNECT_COMPLETE:
        if (user) user->WebsocketAcceptComplete(this);
        break;
    case WS_WEBSOCKET_SEND_RESULT:
        if (unconfirmedSends) unconfirmedSends--;
        if (user) user->WebsocketSendResult(this);
        if (unconfirmedSends == 0 && closing && !closeCompleted) SendClose();
        break;
    case WS_WEBSOCKET_RECV_RESULT:
        receiveRequested = false;
        userBuffer = nullptr;
        userBufferSize = 0;
        if (user) {
            user->WebsocketRecvResult(this, length ? data : nullptr, length, (flags & WS_WEBSOCKET_FLAG_TEXT) != 0,
                                      (flags & WS_WEBSOCKET_FLAG_FRAGMENTED) != 0);
        }
        break;
    case WS_WEBSOCKET_CLOSE_COMPLETE: {
        const uint8* p = static_cast<const uint8*>(data);
        uint32 reason = (p && length >= 2) ? static_cast<uint32>((p[0] << 8) | p[1]) : 0;
        if (reason == WS_WEBSOCKET_CLOSE_DOUBLE_RECV && log) {
            log->Log(LOG_WEBSERVER_PLUGIN, "ERROR: Webserver reported double websocket recv call from this app.");
        }
        CloseComplete(reason);
        break;
    }
    default:
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN, "WARNING: IWebsocket received unexpected message id (%u)",
                     message->GetWebsocketType());
        }
        break;
    }
}

void WebserverWebsocketHandler::WebserverPluginWillClose(wsp_close_reason_t reason)
{
    if (!accepted) {
        delete this;
        return;
    }
    sendMessage = nullptr;
    uint32 websocketReason = reason == WSP_NORMAL_CLOSE        ? WS_WEBSOCKET_CLOSE_NORMAL
                             : reason == WSP_CONNECTION_ERROR  ? WS_WEBSOCKET_CLOSE_CONNECTION_ERROR
                                                               : WS_WEBSOCKET_CLOSE_OTHER;
    CloseComplete(websocketReason);
}
