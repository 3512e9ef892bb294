// The plugin side of one websocket that the server accepted on a websocket
// path: whole messages go out with Send and come in with Recv.
#pragma once

#include "webserver/plugin/webserver_message_handler.h"

// Close reasons a websocket user gets when the plugin itself goes away.
constexpr uint32 WS_WEBSOCKET_CLOSE_NORMAL = 0;
constexpr uint32 WS_WEBSOCKET_CLOSE_CONNECTION_ERROR = 2;
constexpr uint32 WS_WEBSOCKET_CLOSE_OTHER = 3;
// The server's reason for a second receive while one was outstanding.
constexpr uint32 WS_WEBSOCKET_CLOSE_DOUBLE_RECV = 4;

class WebserverWebsocketHandler : public WebserverMessageHandler, public IWebsocket {
public:
    WebserverWebsocketHandler(UWebserverMessageHandler* plugin, void* requestData, uint32 connectionId,
                              const char* host, const char* resourceName, const char* registeredPathForRequest,
                              const ExtendedHeader* header, WebserverMessage* sendMessage, IInstanceLog* log,
                              uint16 protocolVersion);

    void SetUser(UWebsocket* websocketUser) { user = websocketUser; }

    // IWebsocket
    WEBSERVER_HANDLER_ACCESSORS
    const char* GetHost() override { return host.c_str(); }
    bool IsAuthenticated() override { return (connectionFlags & WSP_CONNECTION_LOGGED_IN) != 0; }
    bool IsLocalClient() override { return (connectionFlags & WSP_CONNECTION_LOOPBACK) != 0; }
    void Send(const void* buffer, size_t len, bool text) override;
    void Recv(void* buffer, size_t len) override;
    void Close() override;

    // WebserverMessageHandler
    void HandleMessage(WebserverMessage* message, void* data, size_t length) override;
    void WebserverPluginWillClose(wsp_close_reason_t reason) override;
    void* RecvBufferHook(size_t size) override;
    void AcceptedHook() override {}

private:
    void SendClose();
    void ReturnPendingBuffer();
    void CloseComplete(uint32 reason);

    std::string host;
    UWebsocket* user;
    bool closeCompleted;
};
