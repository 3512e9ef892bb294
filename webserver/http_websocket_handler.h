// The handler of a websocket upgrade on a path a plugin listens on for
// websockets. It asks the plugin whether to accept, answers the handshake,
// and then runs the websocket with the websocket client in server mode: to
// the client it is both the socket provider and the socket, passing the
// connection's socket events on, and the client's callbacks go to the
// plugin as websocket messages.
#pragma once

#include "network/socket.h"
#include "network/websocket_client.h"
#include "webserver/http_method_handler.h"

// The context the provider facade hands out; it holds no settings.
class HTTPWebsocketContext : public ISocketContext {
};

class HTTPWebsocketHandler : public HTTPMethodHandler,
                             public UWebsocketClient,
                             public UWebserverWebsocket,
                             public ISocket,
                             public ISocketProvider {
public:
    HTTPWebsocketHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath, size_t prefixLength,
                         HTTPDataSource* dataSource, ISocket* socket, IInstanceLog* log, uint8 flags);
    ~HTTPWebsocketHandler() override;

    // HTTPMethodHandler
    void BuildResponseHeader() override {}
    void MetaDataReceived(uint32, ExtendedHeader*) override {}
    int Init(HTTPLib::HTTPParser* parser, const uint8* data, size_t length) override;
    void AppResponse(uint16 type, uint32 parameter, const uint8* data, size_t length) override;
    void SocketSendResult() override;
    void RecvData(const uint8* data, size_t length) override;
    void RecvCanceled(void* buffer) override;
    void SocketShutdown() override;
    void Close() override;
    // The stream after the upgrade belongs to the websocket.
    bool BodyComplete() const override { return true; }
    int UnconfirmedSends() const override;

    // UWebsocketClient
    void WebsocketConnectComplete(IWebsocketClient* client) override;
    void WebsocketCloseComplete(IWebsocketClient* client, uint32 reason) override;
    void WebsocketSendResult(IWebsocketClient* client) override;
    void WebsocketRecvResult(IWebsocketClient* client, void* data, size_t length, bool text, bool isFragment) override;
    void* WebsocketRecvBuffer(size_t length) override;
    void WebsocketRecvCanceled(IWebsocketClient* client, void* buffer) override;
    void WebsocketPongReceived(IWebsocketClient* client) override;

    // UWebserverWebsocket
    void Ping() override;

    // ISocket, as the websocket client sees the connection
    void Connect(const char*, const char*) override {}
    void Bind(const char*, uint16_t) override {}
    void GetRemoteAddress(char* buffer, size_t size, uint16_t* port) override;
    void Listen() override {}
    void Accept(USocket*) override {}
    void Shutdown() override;
    void Send(const void* data, size_t length) override;
    void Recv(void* buffer, size_t length, bool recvPartial) override;
    void SetUser(USocket*, bool*, char**, char**) override {}

    // ISocketProvider, as the websocket client sees it
    ISocketContext* CreateSocketContext(IInstanceLog*) override { return new HTTPWebsocketContext(); }
    ISocket* CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                          ISocketContext* context) override;
    ISocket* CreateSocketInstance(IIoMux*, USocket*, IInstanceLog*) override { return nullptr; }

private:
    void Answer(bool accept);
    void SendWebsocketMessage(uint16 subType, uint16 flags, const void* data, size_t length);
    void CloseComplete(uint32 reason, bool withClient);

    USocket* clientSocketUser;
    bool upgradeHeaderPending;
    bool pingPending;
    IWebsocketClient* client;
    char* key;
    // One receive is outstanding at a time, so one buffer serves them all
    // instead of a fresh 64 KiB block per message.
    void* recvBuffer = nullptr;
    size_t recvBufferSize = 0;
    // Sends the websocket client made, not yet confirmed.
    int clientSends;
    bool closeCompleted;
};
