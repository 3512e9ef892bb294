/*
 * Connects the base handler's hooks to a passthrough user and adds the buffering that raw partial
 * reads need. Data that fits the user's buffer runs through the base class unchanged. When more
 * arrives, GetUserBuffer lends out staging instead, HandleMessage gives the user the part that
 * fits and moves the surplus into rest, and DoRecv serves later calls from rest before it asks the
 * server again.
 */
#include "webserver/plugin/webserver_passthrough_handler.h"

#include <cstring>

#include "runtime/debug.h"

WebserverPassthroughHandler::WebserverPassthroughHandler(UWebserverMessageHandler* plugin, void* requestData,
                                                         uint32 connectionId, const char* resourceName,
                                                         const char* registeredPathForRequest,
                                                         const ExtendedHeader* header, WebserverMessage* sendMessage,
                                                         IInstanceLog* log, uint16 protocolVersion)
    : WebserverMessageHandler("IWebserverPassthrough", MSG_HANDLER_PASSTHROUGH, plugin, requestData, connectionId, 0,
                              sendMessage, resourceName, registeredPathForRequest, log, header, protocolVersion),
      user(nullptr)
{
}

void WebserverPassthroughHandler::AcceptedHook()
{
    if (user) user->WebserverPassthroughRequestAcceptComplete(this);
}

void WebserverPassthroughHandler::SendResultHook()
{
    if (user) user->WebserverPassthroughSendResult(this);
}

void* WebserverPassthroughHandler::RecvBufferHook(size_t size)
{
    return user ? user->WebserverPassthroughRecvBuffer(size) : nullptr;
}

void WebserverPassthroughHandler::RecvResultHook(void* buffer, size_t length)
{
    if (user) user->WebserverPassthroughRecvResult(this, buffer, length);
}

void WebserverPassthroughHandler::RecvCanceledHook(void* buffer)
{
    if (user) user->WebserverPassthroughRecvCanceled(this, buffer);
}

void WebserverPassthroughHandler::CloseCompleteHook()
{
    ASSERT(user, "WebserverPassthroughHandler::CloseComplete() called, but user is NULL. Forgot do call \"delete "
                 "webserverPassthrough\" in WebserverPassthroughCloseComplete()?");
    // user is cleared before the callback because the callback is expected to delete this handler,
    // so no member may be touched afterwards. A second call would meet the null pointer in the
    // assertion above.
    UWebserverPassthrough* u = user;
    user = nullptr;
    u->WebserverPassthroughCloseComplete(this);
}

void WebserverPassthroughHandler::DoRecv(void* buffer, size_t len)
{
    if (rest.empty()) {
        WebserverMessageHandler::DoRecv(buffer, len);
        return;
    }
    if (receiveRequested) {
        char text[160];
        snprintf(text, sizeof(text), "%s::Recv() called before receiving a RecvResult()", name);
        ASSERT(false, text);
    }
    // With 5000 bytes in rest and a 1000-byte buffer, 1000 are delivered and 4000 stay. Without a
    // buffer len is ignored and the user is asked for room for the whole rest, up to
    // WS_MAX_DATA_SIZE.
    size_t n = rest.size();
    if (buffer && len < n) n = len;
    if (n > WS_MAX_DATA_SIZE) n = WS_MAX_DATA_SIZE;
    void* target = buffer ? buffer : RecvBufferHook(n);
    ASSERT(target, "IWebserverPassthrough: call to users *RecvBuffer() function returned NULL");
    memcpy(target, rest.data(), n);
    // The bytes leave rest before the hook runs, since the user may call Recv again from inside it
    // and must then get the ones that follow.
    rest.erase(0, n);
    RecvResultHook(target, n);
}

void* WebserverPassthroughHandler::GetUserBuffer(size_t size)
{
    // The server reads partially and may send more than the user's buffer
    // holds; the surplus is kept for the next Recv.
    if (receiveRequested && userBuffer && size > userBufferSize) {
        staging.assign(size, '\0');
        stagingUsed = true;
        return &staging[0];
    }
    return WebserverMessageHandler::GetUserBuffer(size);
}

void WebserverPassthroughHandler::HandleMessage(WebserverMessage* message, void* data, size_t length)
{
    if (message->GetType() != WSM_RECV_RESULT || !stagingUsed) {
        WebserverMessageHandler::HandleMessage(message, data, length);
        return;
    }
    // The receive state is reset before the hook so that the user can start the next Recv from the
    // callback.
    stagingUsed = false;
    void* buffer = userBuffer;
    // A 1500-byte message for a 1000-byte buffer gives 1000 bytes to the user and 500 to rest.
    size_t n = length < userBufferSize ? length : userBufferSize;
    receiveRequested = false;
    userBuffer = nullptr;
    userBufferSize = 0;
    memcpy(buffer, staging.data(), n);
    rest.append(staging.data() + n, length - n);
    staging.clear();
    RecvResultHook(buffer, n);
}
