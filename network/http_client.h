// The asynchronous HTTP/1.1 client: one connection to one server (directly
// or through a CONNECT tunnel of an HTTP proxy), one request at a time on it,
// request bodies taken in pieces, response bodies delivered into the user's
// buffers, chunked transfer both ways, redirects, and Basic, Digest and NTLM
// answers to a server's challenge. Everything runs on the event loop thread
// and every outcome arrives as a UHTTPClient callback.
//
// Calling order: Create, Connect, wait for HTTPClientConnectComplete; then per
// request SetRequestType, any SetCustomHeaderField, Send (at least once; a
// request without body is one Send without data), wait for
// HTTPClientRequestComplete, read the result accessors, then Recv until
// HTTPClientRecvResult reports transferComplete. Shutdown ends the client;
// delete it only after HTTPClientShutdown.
#pragma once

#include <cstddef>
#include <cstdint>

class IIoMux;
class IInstanceLog;
class ISocketProvider;
class ISocketContext;
class IDns;
class IHTTPClient;

// Shutdown reasons, the argument of UHTTPClient::HTTPClientShutdown.
enum : uint32_t {
    HTTP_SHUTDOWN_NORMAL = 0,
    HTTP_SOCKET_LOST = 1,
    HTTP_ADDRESS_INVALID = 2,
    HTTP_SOCKET_ERROR = 3,
    HTTP_CONNECT_FAILED = 4,
    HTTP_BYTE_STREAM_BROKEN = 5,
    HTTP_UNHANDLED_HTTP_RESULT = 6,
    HTTP_FAILURE = 7,                 // redirect without target, too many or unsafe redirects, NTLM failure
    HTTP_AUTHENTICATION_FAILED = 8,
    HTTP_NOT_FOUND = 9,
    HTTP_BAD_REQUEST = 10,
    HTTP_INTERNAL_SERVER_ERROR = 11,
    HTTP_CONNECTION_REFUSED = 12,
    HTTP_SERVICE_UNAVAILABLE = 13,
    HTTP_SHUTDOWN_TIMEOUT = 14,
};

// "HTTP_SHUTDOWN_NORMAL" ...; "<unkown reason id>" above 14.
const char* HTTPShutdownReasonText(uint32_t reason);

// IHTTPClient::GetHTTPResult
enum : int {
    HTTP_RESULT_SUCCESS = 0,
    HTTP_RESULT_NOT_FOUND = 1,        // 404; also 403 and 406 when delivered
    HTTP_RESULT_BAD_REQUEST = 2,
    HTTP_RESULT_REDIRECT = 3,
    HTTP_RESULT_INTERNAL_SERVER_ERROR = 4,
    HTTP_RESULT_UNAUTHORIZED = 5,
    HTTP_RESULT_SERVICE_UNAVAILABLE = 6,
    HTTP_RESULT_OTHER = 7,
};

// IHTTPClient::AddOptions: deliver a status to the user as a normal response
// instead of ending the client (or following/answering it).
enum : unsigned {
    HTTP_OPTION_DELIVER_404 = 0x1,
    HTTP_OPTION_DELIVER_400 = 0x2,
    HTTP_OPTION_DELIVER_500 = 0x4,
    HTTP_OPTION_DELIVER_REDIRECT = 0x8,
    HTTP_OPTION_DELIVER_401 = 0x10,
    HTTP_OPTION_DELIVER_503 = 0x20,
    HTTP_OPTION_DELIVER_406 = 0x40,
    HTTP_OPTION_DELIVER_403 = 0x80,
};

// IHTTPClient::SetRequestType
enum : int {
    HTTP_GET = 0,
    HTTP_POST = 1,
    HTTP_PUT = 2,
    HTTP_DELETE = 3,
    HTTP_HEAD = 4,
    HTTP_OPTIONS = 5,
    HTTP_TRACE = 6,
    HTTP_PROPFIND = 7,
    HTTP_MKCOL = 8,
    HTTP_COPY = 9,
    HTTP_MOVE = 10,
    HTTP_LOCK = 11,
    HTTP_UNLOCK = 12,
    HTTP_PROPPATCH = 13,
    HTTP_PATCH = 14,
};

// The content length that announces a chunked request body.
constexpr uint32_t HTTP_CONTENT_LENGTH_CHUNKED = 0xffffffffu;

// The allowed authentication methods of IHTTPClient::Connect.
constexpr unsigned HTTP_AUTH_METHODS_ALL = 7;   // NTLM 1, Digest 2, Basic 4

class UHTTPClient {
public:
    virtual void HTTPClientConnectComplete(IHTTPClient* client) = 0;
    virtual void HTTPClientShutdown(IHTTPClient* client, uint32_t reason) = 0;
    virtual void HTTPClientSendResult(IHTTPClient* client) = 0;
    virtual void HTTPClientRecvResult(IHTTPClient* client, uint8_t* buffer, size_t length, bool transferComplete) = 0;
    virtual void HTTPClientRecvCanceled(IHTTPClient* client, uint8_t* buffer) = 0;
    virtual void HTTPClientRequestComplete(IHTTPClient* client) = 0;
    // A redirect was followed and the request is set up again: send it (a
    // request with a body sends its body again).
    virtual void HTTPClientRedirected(IHTTPClient* client, const char* address, const char* resource,
                                      bool permanent);

protected:
    ~UHTTPClient() {}
};

class IHTTPClient {
public:
    // resolver null: the client makes and owns one on first need. context
    // null: the providers' defaults.
    static IHTTPClient* Create(IIoMux* iomux, ISocketProvider* tcpProvider, ISocketProvider* tlsProvider,
                               UHTTPClient* user, IInstanceLog* log, IDns* dns = nullptr,
                               ISocketContext* context = nullptr);

    virtual ~IHTTPClient() {}
    // address is a URL; user name and password null or empty take the ones of
    // the URL. authMethods: HTTP_AUTH_METHODS_ALL or a subset.
    virtual void Connect(const char* address, const char* userName = nullptr, const char* password = nullptr,
                         unsigned authMethods = HTTP_AUTH_METHODS_ALL) = 0;
    virtual void Recv(uint8_t* buffer, size_t size, bool recvPartial = false) = 0;
    virtual void Send(const uint8_t* data, size_t size, bool last = true) = 0;
    virtual void Shutdown() = 0;
    virtual void Reconnect() = 0;
    virtual void AddOptions(unsigned options) = 0;
    virtual void SetSendAtOnce(bool sendAtOnce) = 0;
    // contentLength HTTP_CONTENT_LENGTH_CHUNKED: a chunked body of any size.
    virtual void SetRequestType(int requestType, const char* resourceName = "/", uint32_t contentLength = 0,
                                const char* contentType = nullptr) = 0;
    virtual void SetCustomHeaderField(const char* name, const char* value) = 0;
    virtual int GetHTTPResult() = 0;
    virtual int GetResponseCode() = 0;
    virtual const char* GetResponseCodeDescription() = 0;
    // 0 for chunked bodies and bodies that run until the connection closes.
    virtual uint32_t GetContentLength(bool* chunked) = 0;
    virtual size_t GetHeaderField(const char* name) = 0;
    virtual const char* GetHeaderFieldValue(const char* name, size_t index) = 0;
    virtual bool IsConnected() = 0;
    virtual void SetUser(UHTTPClient* user) = 0;
    // 0 stops the running timer and disables it.
    virtual void SetTimeout(unsigned milliseconds) = 0;
};
