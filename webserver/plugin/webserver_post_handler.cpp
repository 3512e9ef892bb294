/*
 * Passes the events of a POST request on to the service object that answers it. The base class
 * runs the message exchange and calls the hooks here, and each hook forwards to the user. A new
 * handler has no user; until one is set, accept, send and receive events are dropped and no
 * receive buffer is offered.
 */
#include "webserver/plugin/webserver_post_handler.h"

#include "runtime/debug.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/plugin/webserver_get_handler.h"

// A size can only be judged together with the protocol version: version 0 marks a body of
// unannounced length with a different value than the later versions do.
bool webserver_data_size_chunked(uint64 dataSize, uint16 protocolVersion)
{
    return protocolVersion == 0 ? dataSize == WSM_LENGTH_CHUNKED_V0 : dataSize == DDT_LENGTH_NOT_ANNOUNCED;
}

WebserverPostHandler::WebserverPostHandler(UWebserverMessageHandler* plugin, void* requestData, uint32 connectionId,
                                           uint64 dataSize, const char* resourceName,
                                           const char* registeredPathForRequest, const ExtendedHeader* header,
                                           WebserverMessage* sendMessage, IInstanceLog* log, uint16 protocolVersion)
    : WebserverMessageHandler("IWebserverPost", MSG_HANDLER_POST, plugin, requestData, connectionId, dataSize,
                              sendMessage, resourceName, registeredPathForRequest, log, header, protocolVersion),
      user(nullptr)
{
}

// GetDataSize() relies on this test to report 0 for a chunked body instead of the marker value.
bool WebserverPostHandler::IsChunked() { return webserver_data_size_chunked(dataSize, protocolVersion); }

void WebserverPostHandler::ForceDownloadResponse(const char* fileName)
{
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPostHandler(connection id: %u)::ForceDownloadResponse() fileName: '%s'",
                 connectionId, fileName ? fileName : "");
    }
    DoAddResponseHeaderField("Content-Disposition", webserver_content_disposition(fileName).c_str());
}

void WebserverPostHandler::AcceptedHook()
{
    if (user) user->WebserverPostRequestAcceptComplete(this);
}

void WebserverPostHandler::SendResultHook()
{
    if (user) user->WebserverPostSendResult(this);
}

void* WebserverPostHandler::RecvBufferHook(size_t size) { return user ? user->WebserverPostRecvBuffer(size) : nullptr; }

void WebserverPostHandler::RecvResultHook(void* buffer, size_t length)
{
    if (user) user->WebserverPostRecvResult(this, buffer, length);
}

void WebserverPostHandler::RecvCanceledHook(void* buffer)
{
    if (user) user->WebserverPostRecvCanceled(this, buffer);
}

void WebserverPostHandler::CloseCompleteHook()
{
    ASSERT(user, "WebserverPostHandler::CloseComplete() called, but user is NULL. Forgot do call \"delete "
                 "webserverPost\" in WebserverPostCloseComplete()?");
    // The user may delete this handler inside the callback, so the pointer is copied and cleared
    // first and no member is touched afterwards.
    UWebserverPost* u = user;
    user = nullptr;
    u->WebserverPostCloseComplete(this);
}
