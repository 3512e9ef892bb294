// The base of the per-request handlers of an HTTP connection. A handler
// carries one request between the client socket and the plugin that
// registered its path: it checks Digest authentication, reads the request
// body (plain or chunked) as the plugin asks for it, and turns the plugin's
// answer into the response, chunked or with a length. The subclasses supply
// the request message and the response header.
#pragma once

#include <cstddef>

#include "network/http_parser.h"
#include "network/http_status.h"
#include "network/socket.h"
#include "runtime/istd_list.h"
#include "webserver/http_vfs.h"

class ExtendedHeader;
class HTTPAuthDigest;
class HTTPDataSource;
class HTTPDigestHostManager;
class IInstanceLog;

// Answers the connection writes itself (HTTPConnection::HandleControlMessage).
// 16 to 22 are the plugin's cancel reasons.
constexpr uint32 HTTP_CONTROL_UNDEFINED = 0;
constexpr uint32 HTTP_CONTROL_REDIRECT = 1;
constexpr uint32 HTTP_CONTROL_UNCHANGED = 2;
constexpr uint32 HTTP_CONTROL_VERSION = 3;
constexpr uint32 HTTP_CONTROL_NOT_FOUND = 16;
constexpr uint32 HTTP_CONTROL_BAD_REQUEST = 17;
constexpr uint32 HTTP_CONTROL_NOT_IMPLEMENTED = 18;
constexpr uint32 HTTP_CONTROL_LENGTH_REQUIRED = 19;
constexpr uint32 HTTP_CONTROL_CLOSE = 20;
constexpr uint32 HTTP_CONTROL_UNAUTHORIZED = 21;
constexpr uint32 HTTP_CONTROL_INTERNAL_ERROR = 22;
// Our own: a request from somewhere other than this machine's own pages.
constexpr uint32 HTTP_CONTROL_FORBIDDEN = 0x100;

// Every answer the server writes itself (its pages, the plugins' pages, its
// error pages and challenges; not what a passthrough relays) may be shown in
// a frame of its own origin only: a page elsewhere that frames ours could
// make the person click on it unseen.
void AddOwnFramePolicy(HTTPHEader* header);

// Flag bits of a connection, handed to every handler.
constexpr uint8 HTTP_FLAG_TLS = 0x01;
constexpr uint8 HTTP_FLAG_UPGRADE_REQUIRED = 0x02;
constexpr uint8 HTTP_FLAG_KEEP_ALIVE = 0x04;
constexpr uint8 HTTP_FLAG_LOOPBACK = 0x08;
constexpr uint8 HTTP_FLAG_LOGGED_IN = 0x10;
constexpr uint8 HTTP_FLAG_IF_NONE_MATCH = 0x20;

// Init results.
constexpr int HTTP_INIT_CHALLENGE = 1;
constexpr int HTTP_INIT_DONE_KEEP = 2;
constexpr int HTTP_INIT_DONE_CLOSE = 3;
constexpr int HTTP_INIT_WAIT = 4;

// A server-side websocket under the server's ping supervision.
class UWebserverWebsocket : public istd::listElement<UWebserverWebsocket> {
public:
    virtual void Ping() = 0;

protected:
    ~UWebserverWebsocket() {}
};

// What a handler calls on its connection.
class UHTTPMethodHandler {
public:
    virtual ~UHTTPMethodHandler() {}
    virtual uint32 GetConnectionId() = 0;
    virtual HTTPAuthDigest* GetAuthDigest() = 0;
    virtual HTTPDigestHostManager* GetDigestHostManager() = 0;
    // Deletes a different previous one.
    virtual void SetAuthDigest(HTTPAuthDigest* digest) = 0;
    // The request is done; status (optional) is sent as a status line.
    virtual void RequestComplete(HTTPDataSource* source, bool close, const HTTPStatus* status) = 0;
    // Writes and sends a whole answer of the connection's own; true when it
    // shut the socket down.
    virtual bool HandleControlMessage(HTTPHEader* header, uint32 code, ExtendedHeader* info) = 0;
    virtual void RegisterWebsocket(UWebserverWebsocket* websocket) = 0;
    virtual void UnregisterWebsocket(UWebserverWebsocket* websocket) = 0;
};

class HTTPMethodHandler {
public:
    // prefixLength: how much of the request target the registered path covers.
    HTTPMethodHandler(const char* name, UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath,
                      size_t prefixLength, HTTPDataSource* dataSource, ISocket* socket, IInstanceLog* log,
                      uint8 flags);

    virtual void SetContentType(uint32 responseType);
    virtual void BuildResponseHeader() = 0;
    virtual void MetaDataReceived(uint32 parameter, ExtendedHeader* meta) = 0;
    virtual void SendData(uint32 parameter, const uint8* data, size_t length);
    virtual void RecvRequest(uint32 size);
    virtual void FinishResponse(uint32 parameter, ExtendedHeader* meta, const uint8* data);
    virtual int Init(HTTPLib::HTTPParser* parser, const uint8* data, size_t length);
    virtual void OnRequestUserPasswordResult(ExtendedHeader* meta);
    virtual void StartRequest(HTTPLib::HTTPParser* parser, const uint8* data, size_t length, bool resume);
    virtual void SendControlResponse(uint32 code, ExtendedHeader* info);
    virtual ~HTTPMethodHandler();
    // Starts the request; data are the bytes received behind its head.
    virtual void OnRequest(HTTPLib::HTTPParser* parser, const uint8* data, size_t length);
    virtual void SocketSendResult();
    virtual void RecvData(const uint8* data, size_t length);
    virtual void SocketShutdown();
    virtual void AppResponse(uint16 type, uint32 parameter, const uint8* data, size_t length);
    virtual void Close();
    virtual void DataSourceClosed();

    // A HEAD request: the answer goes out with its status and fields, the
    // body's Content-Length or chunked coding included, and no body.
    void AnswerWithoutBody() { withoutBody = true; }

    // The status line text: the plugin's code and text, or the default.
    const char* GetStatusText(const char* defaultStatus);

    const char* GetName() const { return name; }
    HTTPDataSource* GetDataSource() const { return dataSource; }
    int GetInitResult() const { return initResult; }
    bool IsDraining() const { return draining != 0; }
    const char* GetRequestPath() const { return requestPath; }
    // All of the request body was read (or there was none).
    virtual bool BodyComplete() const;
    // Socket sends of this handler not yet confirmed.
    virtual int UnconfirmedSends() const;
    // A receive of this handler will not be filled (the socket is closing).
    virtual void RecvCanceled(void* buffer);
    // Bytes received behind this request that belong to the next one; the
    // caller takes the buffer (malloc'ed) and frees it.
    virtual uint8* TakeSurplus(size_t* length);
    // A receive into a buffer of this handler is outstanding on the socket:
    // the connection takes the buffer over (size bytes; the socket writes at
    // offset). Null when no receive is outstanding.
    virtual uint8* TakeOutstandingReceive(size_t* offset, size_t* size);

protected:
    enum Draining { DRAIN_NONE = 0, DRAIN_BEFORE_401 = 1, DRAIN_BEFORE_CONTROL = 2 };
    enum ChunkState { CHUNK_SIZE_LINE = 1, CHUNK_DATA = 2, CHUNK_DONE = 3 };
    enum Auth { AUTH_PASS, AUTH_PENDING, AUTH_CHALLENGE, AUTH_BAD_REQUEST };

    // One socket send; group kinds tell what its result means.
    enum SendKind { SEND_PLUGIN_DATA, SEND_FINAL, SEND_CHALLENGE, SEND_CONTROL };
    struct SendGroup : istd::listElement<SendGroup> {
        SendKind kind;
    };

    Auth Authenticate(HTTPLib::HTTPParser* parser, bool resume);
    void SendChallenge(HTTPAuthDigest* digest);
    // One socket send of header (when pending), a chunk size line and data.
    void SendResponseBytes(const uint8* data, size_t length, bool final, SendKind kind);
    void AddExtraFields();
    void TakeExtraFields(ExtendedHeader* meta);
    void Deliver();
    void ContinueDraining();
    void RunChunkDecoder();
    void ReceiveMore();
    void StartSocketReceive(uint8* buffer, size_t offset, size_t length, bool partial);
    void Buffer(const uint8* data, size_t length);
    void ConsumeBuffered(size_t count);
    void SendPlugin(uint16 type, uint32 parameter, const void* data, size_t length);
    void Send401Page();
    // Asks the connection for an answer of its own and accounts for its send.
    bool ControlAnswer(uint32 code, ExtendedHeader* info);
    void Complete(bool close, const HTTPStatus* status = nullptr);
    bool HasBody() const { return chunkedRequest || contentLength > 0; }
    bool BodyRemains() const;
    // The common items of every request message.
    void AddCommonItems(ExtendedHeader* meta);
    // Sends the request message: the common items and the request's fields,
    // and with announceBody the body length the way the protocol version
    // wants it. Returns HTTP_INIT_WAIT.
    int SendRequestMessage(uint16 type, HTTPLib::HTTPParser* parser, bool announceBody);
    // Sends a request message with its encoded meta data; an answer of our
    // own when the meta data do not fit a message.
    int SendRequestHeader(uint16 type, uint32 parameter, ExtendedHeader* meta);
    // Writes Transfer-Encoding or Content-Length and remembers which.
    void WriteLength(uint64 length, bool chunked);

    const char* name;
    UHTTPMethodHandler* connection;
    ISocket* socket;
    HTTPHEader* responseHeader;
    HTTPDataSource* dataSource;
    bool challengeSent;
    bool responseFinished;
    bool closeAfter;
    bool headerPending;
    bool chunkedResponse;
    // The request was HTTP/1.0: no chunked answers, the close ends the body.
    bool http10 = false;
    bool chunkWritten;
    int draining;
    uint32 controlCode;
    // The meta data of a control answer that waits for the body to drain.
    uint8* controlInfoData;
    size_t controlInfoLength;
    bool chunkedRequest;
    int chunkState;
    bool expectCRLF;
    HTTPLib::HTTPChunkSizeParser chunkSizeParser;
    // Bytes received but not consumed yet.
    uint8* buffered;
    size_t bufferedLength;
    size_t bufferedCapacity;
    size_t readPosition;
    // Of the plain body, or of the current chunk.
    uint64 remaining;
    uint64 contentLength;
    uint64 receivedTotal;
    uint8* bodyBuffer;
    size_t bodyBufferSize;
    size_t bodyWritePosition;
    bool openSize;
    // A receive of the socket is outstanding, into receiveTarget at
    // receivePointer.
    bool receiving;
    uint8* receiveTarget;
    uint8* receivePointer;
    uint8* scratch;
    // Bytes behind the request that belong to the next one.
    uint8* surplus;
    size_t surplusLength;
    const char* requestPath;
    size_t requestPathLength;
    HTTPRegisteredPath* registeredPath;
    size_t prefixLength;
    char* extraFields;
    size_t extraFieldsLength;
    istd::list<SendGroup> pendingSends;
    IInstanceLog* log;
    uint8 flags;
    int initResult;
    bool sendingStarted;
    uint32 responseCode;
    char* responseText;
    char statusBuffer[64];
    HTTPLib::HTTPParser* parser;
    bool passwordPending;
    bool completed;
    // What the response header announced, and what was sent of the body.
    bool lengthAnnounced;
    uint64 announcedLength;
    uint64 bodySent;
    bool withoutBody = false;
    uint8* sendBuffer;
    size_t sendBufferSize;
    // Copies of the request's values the handlers need after Init.
    char* host;
    char* target;
    int method;
    // The raw meta data of the plugin message being handled.
    const uint8* lastMetaData;
    size_t lastMetaLength;
};
