// The plugin side of a passthrough request: the raw request bytes come in
// through Recv and the service's raw answer goes to the client unchanged.
#pragma once

#include "webserver/plugin/webserver_message_handler.h"

class WebserverPassthroughHandler : public WebserverMessageHandler, public IWebserverPassthrough {
public:
    WebserverPassthroughHandler(UWebserverMessageHandler* plugin, void* requestData, uint32 connectionId,
                                const char* resourceName, const char* registeredPathForRequest,
                                const ExtendedHeader* header, WebserverMessage* sendMessage, IInstanceLog* log,
                                uint16 protocolVersion);

    void SetUser(UWebserverPassthrough* passthroughUser) override { user = passthroughUser; }

    // IWebserverPassthrough
    WEBSERVER_HANDLER_ACCESSORS
    const char* GetRegisteredPathForRequest() override { return registeredPathForRequest.c_str(); }
    void Cancel(wsr_cancel_type_t reason) override { DoCancel(reason); }
    void Send(const void* buffer, size_t len) override { DoSend(buffer, len); }
    void Recv(void* buffer, size_t len) override { DoRecv(buffer, len); }
    void DoRecv(void* buffer, size_t len) override;
    void Close() override { DoClose(); }

    // WebserverMessageHandler
    void AcceptedHook() override;
    void SendResultHook() override;
    void* RecvBufferHook(size_t size) override;
    void RecvResultHook(void* buffer, size_t length) override;
    void RecvCanceledHook(void* buffer) override;
    void CloseCompleteHook() override;
    void* GetUserBuffer(size_t size) override;
    void HandleMessage(WebserverMessage* message, void* data, size_t length) override;

protected:
    // A raw stream is read with partial reads: whatever the client sent.
    uint32 RecvSizeParameter(size_t) override { return 0; }

private:
    // Bytes that arrived beyond the user's buffer wait here for the next Recv.
    std::string staging;
    bool stagingUsed = false;
    std::string rest;
    UWebserverPassthrough* user;
};
