// The client end of the API relay: a service of the core connects with it,
// over the relay's local socket or a websocket to "/apirelay/local", offers
// APIs (ApiProvider) and uses APIs offered by others (ApiConsumer). Over the
// websocket it logs in with the app websocket challenge; the relay then
// names it with "Info", after which providers are registered. Results of
// providers and requests of consumers go out one at a time through a
// backlog, so that a request waits until some provider has announced its
// API.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>

#include "appservice/api_local_stream.h"
#include "network/dns.h"
#include "network/socket.h"
#include "network/websocket_client.h"
#include "runtime/btree.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

class json_io;
class ApiProvider;
class ApiConsumer;

// The receive buffer of the websocket: a message must fit in 65534 bytes.
constexpr size_t API_WEBSOCKET_MAX_MESSAGE = 65534;
// Reconnect delays, doubled from the first up to the last.
constexpr unsigned API_WEBSOCKET_RETRY_FIRST_MS = 1000;
constexpr unsigned API_WEBSOCKET_RETRY_MAX_MS = 32000;
// A backlog that makes no progress for this long is dropped.
constexpr unsigned API_WEBSOCKET_BACKLOG_MS = 32000;

class ApiWebsocketClient : public UWebsocketClient, public UTimer, public USocket {
public:
    // With a local socket name only the local socket is used; else the
    // websocket to uri. Texts are copied.
    ApiWebsocketClient(IIoMux* iomux, ISocketProvider* localSocketProvider, ISocketProvider* tcpSocketProvider,
                       ISocketProvider* tlsSocketProvider, IDns* dns, IInstanceLog* log, const char* uri,
                       const char* password, const char* displayName, const char* localSocketName);
    virtual ~ApiWebsocketClient();
    ApiWebsocketClient(const ApiWebsocketClient&) = delete;
    ApiWebsocketClient& operator=(const ApiWebsocketClient&) = delete;

    // UWebsocketClient
    void WebsocketConnectComplete(IWebsocketClient* client) override;
    void WebsocketCloseComplete(IWebsocketClient* client, uint32 reason) override;
    void WebsocketSendResult(IWebsocketClient* client) override;
    void WebsocketRecvResult(IWebsocketClient* client, void* data, size_t length, bool text,
                             bool isFragment) override;
    void WebsocketRecvCanceled(IWebsocketClient*, void*) override {}
    // UTimer
    void TimerOnTimeout(ITimer* timer) override;
    // USocket (the local socket)
    void SocketConnectComplete(ISocket* socket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketSendResult(ISocket* socket) override;
    void SocketRecvResult(ISocket* socket, void* buffer, size_t length) override;
    void SocketRecvCanceled(ISocket*, void*) override {}

    // Closes the connection and every provider and consumer; ends with
    // ApiWebsocketClientCloseComplete.
    void Close();
    // Everything is closed: the owner may delete the client.
    virtual void ApiWebsocketClientCloseComplete() = 0;
    virtual void ApiWebsocketClientConnected() {}
    virtual void ApiWebsocketClientDisconnected() {}

    bool IsReady() const { return ready; }
    // The name the relay gave this client, or none before "Info".
    const char* GetName() const { return ownName; }
    const char* GetDisplayName() const { return displayName; }
    // Messages waiting in the backlog (the one in flight included).
    size_t BacklogSize() const { return backlog.size(); }
    // The encoded message at that place of the backlog, or empty.
    std::string BacklogMessage(size_t index) const
    {
        for (const BacklogEntry& e : backlog)
            if (index-- == 0) return e.data;
        return std::string();
    }
    unsigned RetryDelay() const { return retryDelay; }

    // One received message, as text; used by both transports (and by the
    // fuzz target).
    void Dispatch(char* text, size_t length);
    // Bytes from the local socket (the reader, for tests and the fuzz
    // target): false when the buffer filled without a complete object.
    bool LocalReceived(const void* data, size_t length);

protected:
    friend class ApiProvider;
    friend class ApiConsumer;

    struct BacklogEntry {
        std::string data;
        std::string apiId;
        std::string mt;
        ApiProvider* provider;
        ApiConsumer* consumer;
    };

    void Log(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);
    void Connect();
    void SendDirect(const char* text, size_t length);
    void SendRaw(const char* text, size_t length);
    void Queue(const char* text, size_t length, const char* apiId, const char* mt, ApiProvider* provider,
               ApiConsumer* consumer);
    void TrySend();
    void ConnectionEnded();
    void Ready(const char* name);
    void RegisterProvider(ApiProvider* provider);
    void SendModel(ApiProvider* provider);
    void Remove(ApiProvider* provider);
    void Remove(ApiConsumer* consumer);
    void DropEntriesOf(ApiProvider* provider, ApiConsumer* consumer);
    void CheckClosed();
    void ReadWebsocket();
    void ReadLocal();
    ApiProvider* FindProvider(const char* apiId);
    ApiConsumer* FindConsumer(const char* apiId);
    template <class F> void ForEachProvider(F f);
    template <class F> void ForEachConsumer(F f);

    ISocket* localSocket;
    char* receiveBuffer;
    size_t received;          // bytes of a fragmented websocket message held
    ApiLocalStream* stream;
    bool ready;
    bool closing;
    bool closeCompleteCalled;
    IIoMux* iomux;
    ISocketProvider* localSocketProvider;
    ISocketProvider* tcpSocketProvider;
    ISocketProvider* tlsSocketProvider;
    IDns* dns;
    IWebsocketClient* websocketClient;
    bool websocketClosing;
    bool localShuttingDown;
    IInstanceLog* log;
    ITimer retryTimer;
    unsigned retryDelay;
    btree* providers;
    btree* consumers;
    char* ownName;
    char* uri;
    char* password;
    char* displayName;
    char* localSocketName;
    std::map<std::string, int> providerRefs;
    uint32 pendingSends;
    uint32 backlogSends;
    std::list<BacklogEntry> backlog;
    ITimer backlogTimer;
};

class ApiProvider : public btree, public UIoExec {
public:
    // Registers itself with the client (at once when it is ready, else on
    // "Info"). title none: the client's display name is used.
    ApiProvider(ApiWebsocketClient* client, const char* apiId, const char* title = nullptr);
    virtual ~ApiProvider();

    int compare(const void* key) override;
    int compare(btree* node) override;
    void IoExec(void* context) override;

    // clientName: the relay's name of the web app's session.
    virtual void ApiProviderRecv(ApiWebsocketClient* client, const char* clientName, const char* consumer,
                                 const char* src, json_io* msg, uint16 base) = 0;
    // The relay reports that a consumer (client and consumer names, each
    // possibly none) has gone.
    virtual void ApiProviderConsumerClosed(ApiWebsocketClient* /*client*/, const char* /*clientName*/,
                                           const char* /*consumer*/) {}
    // Removes the provider from its client and deletes it, from the loop.
    virtual void Close();
    virtual void ApiProviderConnected() {}
    virtual void ApiProviderDisconnected() {}

    // The node's JSON text becomes the model and is sent.
    void SetModel(json_io* json, uint16 node);
    void SetModelText(const char* text);
    void SendApiResult(const char* clientName, const char* consumer, const char* src, json_io* json, uint16 node);
    void SendApiResultText(const char* clientName, const char* consumer, const char* src, const char* text);

    const char* GetApiId() const { return apiId; }
    const char* GetModel() const { return model; }
    ApiWebsocketClient* GetClient() const { return client; }

protected:
    friend class ApiWebsocketClient;
    ApiWebsocketClient* client;
    char* apiId;
    char* title;
    char* model;
    bool closing;
};

class ApiConsumer : public btree, public UIoExec {
public:
    ApiConsumer(ApiWebsocketClient* client, const char* apiId);
    virtual ~ApiConsumer();

    int compare(const void* key) override;
    int compare(btree* node) override;
    void IoExec(void* context) override;

    virtual void ApiConsumerRecv(const char* /*provider*/, const char* /*src*/, json_io* /*msg*/, uint16 /*base*/) {}
    virtual void ApiConsumerUpdate(json_io* /*json*/, uint16 /*node*/) {}
    virtual void ApiConsumerObsolete(json_io* /*json*/, uint16 /*node*/) {}
    virtual void ApiConsumerDefaultProvider(const char* /*provider*/) {}
    virtual void Close();
    virtual void ApiConsumerConnected() {}
    virtual void ApiConsumerDisconnected() {}

    // Queues an "ApiRequest"; provider none: the API's default provider.
    void SendApiRequest(const char* provider, const char* src, json_io* json, uint16 node);
    void SendApiRequestText(const char* provider, const char* src, const char* text);

    const char* GetApiId() const { return apiId; }

protected:
    friend class ApiWebsocketClient;
    ApiWebsocketClient* client;
    char* apiId;
    bool closing;
};
