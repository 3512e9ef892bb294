// The plugin side of a POST: the body through Recv, the answer through Send.
#pragma once

#include "webserver/plugin/webserver_message_handler.h"

class WebserverPostHandler : public WebserverMessageHandler, public IWebserverPost {
public:
    WebserverPostHandler(UWebserverMessageHandler* plugin, void* requestData, uint32 connectionId, uint64 dataSize,
                         const char* resourceName, const char* registeredPathForRequest, const ExtendedHeader* header,
                         WebserverMessage* sendMessage, IInstanceLog* log, uint16 protocolVersion);

    void SetUser(UWebserverPost* postUser) { user = postUser; }

    // IWebserverPost
    WEBSERVER_HANDLER_REQUEST_ACCESSORS
    WEBSERVER_HANDLER_ANSWER_OPERATIONS
    uint64 GetDataSize() override { return IsChunked() ? 0 : dataSize; }
    bool IsAuthenticated() override { return (connectionFlags & WSP_CONNECTION_LOGGED_IN) != 0; }
    bool IsChunked() override;
    void ForceDownloadResponse(const char* fileName) override;
    void Recv(void* buffer, size_t len) override { DoRecv(buffer, len); }

    // WebserverMessageHandler
    void SendResultHook() override;
    void* RecvBufferHook(size_t size) override;
    void RecvResultHook(void* buffer, size_t length) override;
    void RecvCanceledHook(void* buffer) override;
    void CloseCompleteHook() override;
    void AcceptedHook() override;

private:
    UWebserverPost* user;
};

// Whether a request data size announces no length (a chunked body); the
// marker depends on the protocol version.
bool webserver_data_size_chunked(uint64 dataSize, uint16 protocolVersion);
