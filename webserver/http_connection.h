// One accepted client connection of the web server. It reads requests with
// the HTTP parser, answers a few itself (OPTIONS on the root, the redirect of
// "/", the redirect to HTTPS, the local login, refusals), finds the plugin
// that serves the target and hands each request to one method handler; when
// the handler is done it reads the next request on the same socket or
// closes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "network/http_parser.h"
#include "network/http_status.h"
#include "network/socket.h"
#include "runtime/btree.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"
#include "webserver/http_method_handler.h"
#include "webserver/webserver_login_guard.h"

class HTTPDataConsumer;
class HTTPDataSource;
class Webserver;

class HTTPConnection : public USocket,
                       public UHTTPMethodHandler,
                       public HTTPLib::UHTTPParser,
                       public btree,
                       public istd::listElement<HTTPConnection>,
                       public UIoExec,
                       public UTimer,
                       public UWebserverLoginTurn {
public:
    HTTPConnection(Webserver* server, IInstanceLog* log, uint32 connectionId, bool tls, bool upgradeRequired,
                   bool loopback);
    ~HTTPConnection() override;

    // USocket
    void SocketAcceptComplete(ISocket* socket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketSendResult(ISocket* socket) override;
    void SocketRecvResult(ISocket* socket, void* buffer, size_t length) override;
    void SocketRecvCanceled(ISocket* socket, void* buffer) override;
    bool SocketAlpnSelected(ISocket*, const char*) override { return true; }

    // UHTTPMethodHandler
    uint32 GetConnectionId() override { return connectionId; }
    HTTPAuthDigest* GetAuthDigest() override { return digest; }
    HTTPDigestHostManager* GetDigestHostManager() override;
    void SetAuthDigest(HTTPAuthDigest* digest) override;
    void RequestComplete(HTTPDataSource* source, bool close, const HTTPStatus* status) override;
    bool HandleControlMessage(HTTPHEader* header, uint32 code, ExtendedHeader* info) override;
    void RegisterWebsocket(UWebserverWebsocket* websocket) override;
    void UnregisterWebsocket(UWebserverWebsocket* websocket) override;

    // UHTTPParser
    bool RequestLineParsed(HTTPLib::HTTPParser* parser) override;

    // btree, keyed by the connection id
    int compare(const void* key) override;
    int compare(btree* node) override;

    // UIoExec: deletes finished handlers and reads the next request.
    void IoExec(void* execContext) override;

    void Close();
    void DataSourceClosed();
    void ShutdownTimeout();

    // A client connection that has not sent one whole request header yet
    // (and is not closing): the first to give way when descriptors run out.
    bool AwaitsFirstHeader() const { return socket && !closing && !methodHandler && !headerSeen; }
    void SetArrival(uint64 order) { arrival = order; }
    // Accepted at the log's own https port (Webserver::WantLogPort).
    void SetAtLogPort() { atLogPort = true; }
    uint64 Arrival() const { return arrival; }
    HTTPMethodHandler* GetMethodHandler() const { return methodHandler; }
    bool HasSocket() const { return socket != nullptr; }
    uint8 GetFlags() const { return flags; }

private:
    bool AnswersHead() const;
    void ProcessInput(const uint8* data, size_t length);
    void StartReceive();
    std::string PassedHead(const std::string& head) const;
    void ChooseMethodHandler(const uint8* data, size_t length);
    void LocalLogin(const uint8* data, size_t length);
    void LocalLoginCompare(const uint8* data, size_t length);
    void LocalLoginDone(bool ok, const uint8* data, size_t length);
    void WebserverLoginTurn() override;
    void SendOwn(const char* data, size_t length);
    // A status line without body; with close the connection ends after it.
    void SendStatusLine(const HTTPStatus& status, bool close);
    // An answer of HandleControlMessage while no handler is active.
    void OwnAnswer(uint32 code, bool close);
    void FinishOwnAnswer(bool close);
    bool IsWorkerScriptRequest() const;
    void RefuseWorkerScript();
    // Holds bytes behind a request answered here as the next request.
    void KeepPipelined(const uint8* data, size_t length);
    void SendTlsRedirect();
    void SendDefaultPathRedirect(const char* path);
    void SendRootOptions();
    void SendNoIcon();
    void LeaveDataSource();
    void ShutdownSocket();
    // Waiting for a request: the first one of the connection, or the next
    // one after an answer (the longer idle bound until its first byte).
    void AwaitRequest(bool idle);
    void TimerOnTimeout(ITimer* timer) override;
    // The server deletes the connection from the loop.
    void ScheduleRemove();

    Webserver* server;
    IInstanceLog* log;
    ISocket* socket;
    uint32 connectionId;
    HTTPLib::HTTPParser* parser;
    HTTPMethodHandler* methodHandler;
    // The source and path of the request being read, until a handler takes them.
    HTTPDataSource* dataSource;
    HTTPRegisteredPath* registeredPath;
    size_t prefixLength;
    // The plugin that owned the target is gone: the answer is 503.
    bool targetVacated;
    // The source whose connection list holds this connection.
    HTTPDataSource* registeredSource;
    // The source of a target nobody registered, owned.
    HTTPDataConsumer* consumer;
    // Handlers and consumers done with, deleted from the loop.
    std::vector<HTTPMethodHandler*> finished;
    std::vector<HTTPDataConsumer*> finishedConsumers;
    HTTPHEader* responseHeader;
    bool closing;
    bool sourceGone;
    uint8* receiveBuffer;
    size_t receiveBufferSize;
    // An adopted buffer: receiveOffset bytes lie before what the socket writes.
    size_t receiveOffset;
    bool receivePending;
    // Bytes that arrived behind a request: the next request(s).
    uint8* pipelined;
    size_t pipelinedLength;
    // Socket sends whose results belong to no handler.
    int orphanSends;
    HTTPAuthDigest* digest;
    uint8 flags;
    uint8 persistentFlags;
    // The head of a passthrough request, as received.
    bool keepRaw;
    // The local login under way: its nonce and digest, and while it waits
    // for its turn the bytes that came behind it.
    bool loginOffered = false;
    bool loginWaiting = false;
    bool loginFromPage = false;  // the waiting login named a page's origin
    std::string loginNonce, loginDigest;
    std::vector<uint8> loginRest;
    std::string rawHead;
    bool removeScheduled;
    // Bounds a request header (from the connection's start or a request's
    // first byte) and an idle kept-alive connection.
    ITimer requestTimer;
    enum { WAIT_NONE, WAIT_HEADER, WAIT_IDLE } waiting;
    // A whole request header has arrived on this connection.
    bool headerSeen = false;
    uint64 arrival = 0;
    bool atLogPort = false;
    // Answered by the server itself once the request's host is known: "/"
    // (the default path's redirect) and a browser's "/favicon.ico" (no icon).
    enum { OWN_NONE, OWN_ROOT, OWN_NO_ICON } ownTarget = OWN_NONE;
};
