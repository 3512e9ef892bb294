// The plugin side of the embedded web server: how a core service owns web
// paths. A service asks the provider for an IWebserverPlugin, which connects
// to the server's local plugin socket, announces the service's web root,
// registers its HTTP, passthrough and websocket paths, and turns each request
// the server forwards into one request object that the service takes with
// Accept (or WebsocketAccept) and answers through that object's interface.
//
// Everything runs on the event-loop thread. Every request object is deleted
// by its user inside the close-complete callback.
#pragma once

#include <cstddef>

#include "runtime/int_types.h"
#include "webserver/plugin/webserver_message.h"

class IIoMux;
class IInstanceLog;
class ISocketProvider;
class IWebserverPlugin;
class UWebserverPlugin;

// Longest web root, and longest web root plus registered path.
constexpr size_t WS_MAX_PATH_LENGTH = 8192;

// Kinds of a requested byte range (IWebserverGetRange::kind).
constexpr uint32 WS_RANGE_UNUSABLE = 0;
constexpr uint32 WS_RANGE_FIRST_TO_LAST = 1;   // first-last, both inclusive
constexpr uint32 WS_RANGE_FROM_FIRST = 2;      // first- (to the end)
constexpr uint32 WS_RANGE_SUFFIX = 3;          // -n: the last `first` bytes

// The results of a WebDAV answer and the HTTP status each stands for.
enum ws_webdav_result_t : uint32 {
    WEBDAV_RESULT_OK = 256,                    // 200
    WEBDAV_RESULT_CREATED = 257,               // 201
    WEBDAV_RESULT_NO_CONTENT = 258,            // 204
    WEBDAV_RESULT_MULTIPLE_STATUS = 259,       // 207
    WEBDAV_RESULT_FORBIDDEN = 260,             // 403
    WEBDAV_RESULT_METHOD_NOT_ALLOWED = 261,    // 405
    WEBDAV_RESULT_CONFLICT = 262,              // 409
    WEBDAV_RESULT_PRECONDITION_FAILED = 263,   // 412
    WEBDAV_RESULT_LOCKED = 264,                // 423
    WEBDAV_RESULT_BAD_GATEWAY = 265,           // 502
    WEBDAV_RESULT_INSUFFICIENT_STORAGE = 266,  // 507
};
const char* ws_webdav_result_name(uint32 result);

// One requested byte range, as IWebserverGet::GetRange returns it.
class IWebserverGetRange {
public:
    uint32 kind = WS_RANGE_UNUSABLE;
    uint64 first = 0;
    uint64 last = 0;
};

// HTTP Digest check of one request against credentials the service knows.
class IDigestAuthenticator {
public:
    virtual ~IDigestAuthenticator() {}
    // The user name of the request's Digest credentials, or null.
    virtual const char* GetUser() = 0;
    // The request target the check uses.
    virtual const char* GetUri() = 0;
    // A fresh "WWW-Authenticate" value; valid until the next call.
    virtual const char* GetChallenge() = 0;
    virtual bool CheckPassword(const char* user, const char* password) = 0;
    // The realm of this request's challenge in place of the plugin's.
    // Credentials made for another realm than the request's are none: not
    // compared, the challenge goes out.
    virtual void UseRealm(const char* realm) = 0;
    // 401 with the built-in page; the caller closes the request afterwards.
    virtual void SendUnauthorized() = 0;
    virtual void SendUnauthorizedPage(const void* body, size_t length, uint16 resourceType) = 0;
};

// ---------------------------------------------------------------- GET

class IWebserverGet {
public:
    virtual ~IWebserverGet() {}
    virtual uint32 GetConnectionId() = 0;
    virtual const char* GetResourceName() = 0;
    virtual const char* GetRegisteredPathForRequest() = 0;
    // The request's If-None-Match value, or null.
    virtual const char* GetETag() = 0;
    // 0: the whole resource is wanted.
    virtual uint32 GetRangeCount() = 0;
    // index below GetRangeCount(); the record is overwritten by the next call.
    virtual IWebserverGetRange* GetRange(uint32 index) = 0;
    virtual const char* GetHeaderField(const char* name) = 0;
    virtual IDigestAuthenticator* GetDigestAuthenticator() = 0;
    virtual const char* GetRemoteAddress() = 0;
    virtual uint16 GetRemotePort() = 0;
    virtual bool IsEncrypted() = 0;
    virtual bool IsAuthenticated() = 0;
    virtual void Cancel(wsr_cancel_type_t reason) = 0;
    // dataSize DDT_LENGTH_NOT_ANNOUNCED: the server sends the body chunked.
    virtual void SetTransferInfo(uint16 resourceType, uint64 dataSize, uint16 flags = WSP_FLAG_NONE,
                                 const char* etag = nullptr) = 0;
    // code 100..999; a null description takes the status table's phrase.
    virtual void SetStatusCode(uint32 code, const char* description = nullptr) = 0;
    // The answer carries bytes first..last (inclusive); one range per answer.
    virtual void SetTransferRange(uint64 first, uint64 last) = 0;
    virtual void AddResponseHeaderField(const char* name, const char* value) = 0;
    virtual void ForceDownloadResponse(const char* fileName) = 0;
    // At most WS_MAX_DATA_SIZE bytes; confirmed by one send result.
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class UWebserverGet {
public:
    virtual ~UWebserverGet() {}
    virtual void WebserverGetRequestAcceptComplete(IWebserverGet* /*request*/) {}
    virtual void WebserverGetSendResult(IWebserverGet* /*request*/) {}
    // The user deletes the request here.
    virtual void WebserverGetCloseComplete(IWebserverGet* request) = 0;
};

// ---------------------------------------------------------------- POST

class IWebserverPost {
public:
    virtual ~IWebserverPost() {}
    virtual uint32 GetConnectionId() = 0;
    virtual const char* GetResourceName() = 0;
    virtual const char* GetRegisteredPathForRequest() = 0;
    virtual const char* GetHeaderField(const char* name) = 0;
    // 0 when the request announces no length.
    virtual uint64 GetDataSize() = 0;
    virtual IDigestAuthenticator* GetDigestAuthenticator() = 0;
    virtual const char* GetRemoteAddress() = 0;
    virtual uint16 GetRemotePort() = 0;
    virtual bool IsEncrypted() = 0;
    virtual bool IsAuthenticated() = 0;
    virtual bool IsChunked() = 0;
    virtual void ForceDownloadResponse(const char* fileName) = 0;
    virtual void SetTransferInfo(uint16 resourceType, uint64 dataSize, uint16 flags = WSP_FLAG_NONE,
                                 const char* etag = nullptr) = 0;
    virtual void SetStatusCode(uint32 code, const char* description = nullptr) = 0;
    virtual void AddResponseHeaderField(const char* name, const char* value) = 0;
    virtual void Cancel(wsr_cancel_type_t reason) = 0;
    virtual void Send(const void* buffer, size_t len) = 0;
    // Up to len bytes of the body; a null buffer lets the receive-buffer
    // callback supply one. One receive at a time.
    virtual void Recv(void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class UWebserverPost {
public:
    virtual ~UWebserverPost() {}
    virtual void WebserverPostRequestAcceptComplete(IWebserverPost* /*request*/) {}
    virtual void WebserverPostSendResult(IWebserverPost* /*request*/) {}
    // buffer null and len 0: the body has ended.
    virtual void WebserverPostRecvResult(IWebserverPost* request, void* buffer, size_t len) = 0;
    virtual void* WebserverPostRecvBuffer(size_t size) = 0;
    virtual void WebserverPostRecvCanceled(IWebserverPost* /*request*/, void* /*buffer*/) {}
    virtual void WebserverPostCloseComplete(IWebserverPost* request) = 0;
};

// ---------------------------------------------------------------- PUT

class IWebserverPut {
public:
    virtual ~IWebserverPut() {}
    virtual uint32 GetConnectionId() = 0;
    virtual const char* GetResourceName() = 0;
    virtual const char* GetRegisteredPathForRequest() = 0;
    virtual const char* GetHeaderField(const char* name) = 0;
    virtual uint64 GetDataSize() = 0;
    virtual IDigestAuthenticator* GetDigestAuthenticator() = 0;
    virtual const char* GetRemoteAddress() = 0;
    virtual uint16 GetRemotePort() = 0;
    virtual bool IsEncrypted() = 0;
    virtual bool IsAuthenticated() = 0;
    virtual bool IsChunked() = 0;
    virtual void SetResultCode(ws_webdav_result_t result, uint64 dataSize) = 0;
    virtual void SetTransferInfo(uint16 resourceType, uint64 dataSize, uint16 flags = WSP_FLAG_NONE,
                                 const char* etag = nullptr) = 0;
    virtual void SetStatusCode(uint32 code, const char* description = nullptr) = 0;
    virtual void AddResponseHeaderField(const char* name, const char* value) = 0;
    virtual void Cancel(wsr_cancel_type_t reason) = 0;
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Recv(void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class UWebserverPut {
public:
    virtual ~UWebserverPut() {}
    virtual void WebserverPutRequestAcceptComplete(IWebserverPut* /*request*/) {}
    virtual void WebserverPutSendResult(IWebserverPut* /*request*/) {}
    virtual void WebserverPutRecvResult(IWebserverPut* request, void* buffer, size_t len) = 0;
    virtual void* WebserverPutRecvBuffer(size_t size) = 0;
    virtual void WebserverPutRecvCanceled(IWebserverPut* /*request*/, void* /*buffer*/) {}
    virtual void WebserverPutCloseComplete(IWebserverPut* request) = 0;
};

// ---------------------------------------------------------------- WebDAV
// The handlers interpret no WebDAV header: depth, destination, overwrite,
// lock tokens and conditions reach the user through GetHeaderField, bodies
// through Recv. The user builds every answer body itself.

// Methods without a request body: MOVE and MKCOL (with SetLocation).
#define ORDALIS_WEBDAV_COMMON_ACCESSORS                                                              \
    virtual uint32 GetConnectionId() = 0;                                                            \
    virtual const char* GetResourceName() = 0;                                                       \
    virtual const char* GetRegisteredPathForRequest() = 0;                                           \
    virtual const char* GetHeaderField(const char* name) = 0;                                        \
    virtual const char* GetRemoteAddress() = 0;                                                      \
    virtual uint16 GetRemotePort() = 0;                                                              \
    virtual bool IsEncrypted() = 0;                                                                  \
    virtual IDigestAuthenticator* GetDigestAuthenticator() = 0;

#define ORDALIS_WEBDAV_ANSWER_OPERATIONS                                                             \
    virtual void SetTransferInfo(uint16 resourceType, uint64 dataSize, uint16 flags = WSP_FLAG_NONE, \
                                 const char* etag = nullptr) = 0;                                    \
    virtual void SetStatusCode(uint32 code, const char* description = nullptr) = 0;                  \
    virtual void AddResponseHeaderField(const char* name, const char* value) = 0;                    \
    virtual void Cancel(wsr_cancel_type_t reason) = 0;

class IWebserverMove {
public:
    virtual ~IWebserverMove() {}
    ORDALIS_WEBDAV_COMMON_ACCESSORS
    virtual void SetResultCode(ws_webdav_result_t result, uint64 dataSize) = 0;
    // Adds the response field "Location".
    virtual void SetLocation(const char* value) = 0;
    ORDALIS_WEBDAV_ANSWER_OPERATIONS
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class IWebserverMkCol {
public:
    virtual ~IWebserverMkCol() {}
    ORDALIS_WEBDAV_COMMON_ACCESSORS
    virtual void SetResultCode(ws_webdav_result_t result, uint64 dataSize) = 0;
    virtual void SetLocation(const char* value) = 0;
    ORDALIS_WEBDAV_ANSWER_OPERATIONS
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class IWebserverCopy {
public:
    virtual ~IWebserverCopy() {}
    ORDALIS_WEBDAV_COMMON_ACCESSORS
    virtual void SetResultCode(ws_webdav_result_t result, uint64 dataSize) = 0;
    ORDALIS_WEBDAV_ANSWER_OPERATIONS
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class IWebserverDelete {
public:
    virtual ~IWebserverDelete() {}
    ORDALIS_WEBDAV_COMMON_ACCESSORS
    virtual void SetResultCode(ws_webdav_result_t result, uint64 dataSize) = 0;
    ORDALIS_WEBDAV_ANSWER_OPERATIONS
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class IWebserverUnlock {
public:
    virtual ~IWebserverUnlock() {}
    ORDALIS_WEBDAV_COMMON_ACCESSORS
    virtual void SetResultCode(ws_webdav_result_t result, uint64 dataSize) = 0;
    ORDALIS_WEBDAV_ANSWER_OPERATIONS
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class IWebserverOptions {
public:
    virtual ~IWebserverOptions() {}
    ORDALIS_WEBDAV_COMMON_ACCESSORS
    // Adds the response field "Allow" with the methods of the set
    // ws_request_type_t bits.
    virtual void SetSupportedRequests(uint32 requestList) = 0;
    ORDALIS_WEBDAV_ANSWER_OPERATIONS
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class IWebserverLock {
public:
    virtual ~IWebserverLock() {}
    ORDALIS_WEBDAV_COMMON_ACCESSORS
    virtual void SetResultCode(ws_webdav_result_t result, uint64 dataSize) = 0;
    ORDALIS_WEBDAV_ANSWER_OPERATIONS
    virtual void Recv(void* buffer, size_t len) = 0;
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class IWebserverProppatch {
public:
    virtual ~IWebserverProppatch() {}
    ORDALIS_WEBDAV_COMMON_ACCESSORS
    virtual void SetResultCode(ws_webdav_result_t result, uint64 dataSize) = 0;
    ORDALIS_WEBDAV_ANSWER_OPERATIONS
    virtual void Recv(void* buffer, size_t len) = 0;
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class IWebserverPropfind {
public:
    virtual ~IWebserverPropfind() {}
    virtual uint32 GetConnectionId() = 0;
    virtual const char* GetResourceName() = 0;
    virtual const char* GetRegisteredPathForRequest() = 0;
    virtual const char* GetHeaderField(const char* name) = 0;
    virtual uint64 GetDataSize() = 0;
    virtual IDigestAuthenticator* GetDigestAuthenticator() = 0;
    virtual const char* GetRemoteAddress() = 0;
    virtual uint16 GetRemotePort() = 0;
    virtual bool IsEncrypted() = 0;
    virtual bool IsChunked() = 0;
    virtual void SetResultCode(ws_webdav_result_t result, uint64 dataSize) = 0;
    ORDALIS_WEBDAV_ANSWER_OPERATIONS
    virtual void Recv(void* buffer, size_t len) = 0;
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

#undef ORDALIS_WEBDAV_COMMON_ACCESSORS
#undef ORDALIS_WEBDAV_ANSWER_OPERATIONS

// The callbacks of the methods without a body.
#define ORDALIS_WEBDAV_USER5(Method)                                                                 \
    class UWebserver##Method {                                                                       \
    public:                                                                                          \
        virtual ~UWebserver##Method() {}                                                             \
        virtual void Webserver##Method##RequestAcceptComplete(IWebserver##Method* /*request*/) {}    \
        virtual void Webserver##Method##SendResult(IWebserver##Method* /*request*/) {}               \
        virtual void Webserver##Method##CloseComplete(IWebserver##Method* request) = 0;              \
    };
ORDALIS_WEBDAV_USER5(Move)
ORDALIS_WEBDAV_USER5(MkCol)
ORDALIS_WEBDAV_USER5(Copy)
ORDALIS_WEBDAV_USER5(Delete)
ORDALIS_WEBDAV_USER5(Unlock)
ORDALIS_WEBDAV_USER5(Options)
#undef ORDALIS_WEBDAV_USER5

// The callbacks of the methods with a body.
#define ORDALIS_WEBDAV_USER8(Method)                                                                 \
    class UWebserver##Method {                                                                       \
    public:                                                                                          \
        virtual ~UWebserver##Method() {}                                                             \
        virtual void Webserver##Method##RequestAcceptComplete(IWebserver##Method* /*request*/) {}    \
        virtual void Webserver##Method##SendResult(IWebserver##Method* /*request*/) {}               \
        virtual void Webserver##Method##RecvResult(IWebserver##Method* request, void* buffer,        \
                                                   size_t len) = 0;                                  \
        virtual void* Webserver##Method##RecvBuffer(size_t size) = 0;                                \
        virtual void Webserver##Method##RecvCanceled(IWebserver##Method* /*request*/, void* /*buffer*/) {} \
        virtual void Webserver##Method##CloseComplete(IWebserver##Method* request) = 0;              \
    };
ORDALIS_WEBDAV_USER8(Propfind)
ORDALIS_WEBDAV_USER8(Proppatch)
ORDALIS_WEBDAV_USER8(Lock)
#undef ORDALIS_WEBDAV_USER8

// ---------------------------------------------------------------- passthrough

// The raw request (request line, header lines, body and whatever the client
// sends later) comes in through Recv; Send writes raw bytes to the client.
class UWebserverPassthrough;

class IWebserverPassthrough {
public:
    virtual ~IWebserverPassthrough() {}
    virtual uint32 GetConnectionId() = 0;
    virtual const char* GetResourceName() = 0;
    virtual const char* GetRegisteredPathForRequest() = 0;
    virtual const char* GetHeaderField(const char* name) = 0;
    virtual const char* GetRemoteAddress() = 0;
    virtual uint16 GetRemotePort() = 0;
    virtual bool IsEncrypted() = 0;
    virtual void Cancel(wsr_cancel_type_t reason) = 0;
    virtual void Send(const void* buffer, size_t len) = 0;
    virtual void Recv(void* buffer, size_t len) = 0;
    virtual void Close() = 0;
    // Hands the connection's callbacks to another user (a passthrough that
    // takes the next request of a kept-alive connection).
    virtual void SetUser(UWebserverPassthrough* user) = 0;
};

class UWebserverPassthrough {
public:
    virtual ~UWebserverPassthrough() {}
    virtual void WebserverPassthroughRequestAcceptComplete(IWebserverPassthrough* /*request*/) {}
    virtual void WebserverPassthroughSendResult(IWebserverPassthrough* /*request*/) {}
    virtual void WebserverPassthroughRecvResult(IWebserverPassthrough* request, void* buffer, size_t len) = 0;
    virtual void* WebserverPassthroughRecvBuffer(size_t size) = 0;
    virtual void WebserverPassthroughRecvCanceled(IWebserverPassthrough* /*request*/, void* /*buffer*/) {}
    virtual void WebserverPassthroughCloseComplete(IWebserverPassthrough* request) = 0;
};

// ---------------------------------------------------------------- websocket

class IWebsocket {
public:
    virtual ~IWebsocket() {}
    virtual uint32 GetConnectionId() = 0;
    virtual const char* GetHost() = 0;
    virtual const char* GetResourceName() = 0;
    virtual const char* GetHeaderField(const char* name) = 0;
    virtual const char* GetRemoteAddress() = 0;
    virtual uint16 GetRemotePort() = 0;
    virtual bool IsAuthenticated() = 0;
    // The client's address is a loopback address.
    virtual bool IsLocalClient() = 0;
    virtual bool IsEncrypted() = 0;
    // One message of at most WS_MAX_DATA_SIZE bytes.
    virtual void Send(const void* buffer, size_t len, bool text) = 0;
    // The next message, up to len (at most WS_MAX_DATA_SIZE) bytes; a null
    // buffer lets WebsocketRecvBuffer supply one.
    virtual void Recv(void* buffer, size_t len) = 0;
    virtual void Close() = 0;
};

class UWebsocket {
public:
    virtual ~UWebsocket() {}
    virtual void WebsocketAcceptComplete(IWebsocket* /*websocket*/) {}
    virtual void WebsocketSendResult(IWebsocket* /*websocket*/) {}
    // fragment: more parts of the same message follow.
    virtual void WebsocketRecvResult(IWebsocket* websocket, void* buffer, size_t len, bool text, bool fragment) = 0;
    virtual void* WebsocketRecvBuffer(size_t size) = 0;
    virtual void WebsocketRecvCanceled(IWebsocket* /*websocket*/, void* /*buffer*/) {}
    // The user deletes the websocket here.
    virtual void WebsocketCloseComplete(IWebsocket* websocket, uint32 reason) = 0;
};

// ---------------------------------------------------------------- plugin

// What the plugin calls on a service. Every operation has a default.
class UWebserverPlugin {
public:
    virtual ~UWebserverPlugin() {}
    // The default deletes the plugin when lastUser is set.
    virtual void WebserverPluginClose(IWebserverPlugin* plugin, wsp_close_reason_t reason, bool lastUser);
    // The registered path is relative to the web root. The default refuses
    // with WSP_CANCEL_NOT_FOUND. The request must be accepted or refused
    // inside this call.
    virtual void WebserverPluginHttpListenResult(IWebserverPlugin* plugin, ws_request_type_t requestType,
                                                 const char* resourceName, const char* registeredPathForRequest,
                                                 uint64 dataSize);
    virtual void WebserverPluginPassthroughListenResult(IWebserverPlugin* plugin, const char* resourceName,
                                                        const char* registeredPathForRequest, uint64 dataSize);
    // The default rejects the websocket.
    virtual void WebserverPluginWebsocketListenResult(IWebserverPlugin* plugin, const char* path,
                                                      const char* registeredPathForRequest, const char* host);
    virtual void WebserverPluginReady(IWebserverPlugin* /*plugin*/) {}
    // The default calls WebserverPluginReady.
    virtual void WebserverPluginWebRootSet(IWebserverPlugin* plugin) { WebserverPluginReady(plugin); }
    virtual void WebserverPluginSendCertificateResult(IWebserverPlugin* /*plugin*/, const void* /*certificate*/) {}
    virtual void WebserverPluginPathRegistered(IWebserverPlugin* /*plugin*/, const char* /*registeredPath*/,
                                               wsp_path_type_t /*pathType*/) {}
    // A service whose paths use dynamic authentication must answer with
    // IWebserverPlugin::RequestUserPasswordResult.
    virtual void WebserverPluginRequestUserPassword(IWebserverPlugin* plugin, uint32 connectionId,
                                                    const char* resourceName, const char* registeredPathForRequest,
                                                    const char* host, const char* userName);
    // path relative to the web root ("/" for the web root itself).
    virtual void WebserverPluginSetAuthConfigResult(const char* /*path*/, uint32 /*result*/) {}
};

// What a service calls.
class IWebserverPlugin {
public:
    virtual ~IWebserverPlugin() {}
    virtual bool IsWebRootSet() = 0;
    virtual uint16 GetServerProtocolVersion() = 0;
    // The certificate bytes stay with the caller until the result callback.
    // Dropped (after its log line) while not connected.
    virtual void SendCertificate(const char* password, const void* certificate, size_t certificateLength,
                                 const char* hostName, UWebserverPlugin* user = nullptr) = 0;
    // A null user means the default user. With authUser and authPassword
    // the path is protected by Digest authentication with them.
    virtual void HttpListen(const char* path, UWebserverPlugin* user = nullptr, const char* authUser = nullptr,
                            const char* authPassword = nullptr, const char* staticFilePrefix = nullptr) = 0;
    // dynamicAuthentication: the password is asked per request.
    virtual void HttpListen(const char* path, UWebserverPlugin* user, bool dynamicAuthentication,
                            const char* staticFilePrefix) = 0;
    virtual void PassthroughListen(const char* path, UWebserverPlugin* user = nullptr) = 0;
    virtual void WebsocketListen(const char* path, UWebserverPlugin* user = nullptr) = 0;
    virtual void SetAuthConfig(const char* path, const char* authUser, const char* authPassword) = 0;
    virtual void SetDynamicAuthConfig(const char* path, bool dynamicAuthentication) = 0;
    virtual void SetRealm(const char* realm) = 0;
    virtual const char* GetRealm() = 0;
    // Answers the pending request (inside the listen-result callback).
    virtual void Cancel(wsr_cancel_type_t reason) = 0;
    virtual void Redirect(const char* newDestination) = 0;
    virtual bool CheckStaticFileRedirect(const char* path, const char* prefix, size_t prefixLength) = 0;
    virtual bool BuildStaticFileRedirect(const char* path, const char* prefix) = 0;
    // Takes the pending request; a null user refuses it as not found.
    virtual void Accept(class UWebserverGet* user) = 0;
    virtual void Accept(class UWebserverPost* user) = 0;
    virtual void Accept(class UWebserverPut* user) = 0;
    virtual void Accept(class UWebserverPassthrough* user) = 0;
    virtual void Accept(class UWebserverPropfind* user) = 0;
    virtual void Accept(class UWebserverMove* user) = 0;
    virtual void Accept(class UWebserverMkCol* user) = 0;
    virtual void Accept(class UWebserverCopy* user) = 0;
    virtual void Accept(class UWebserverDelete* user) = 0;
    virtual void Accept(class UWebserverLock* user) = 0;
    virtual void Accept(class UWebserverUnlock* user) = 0;
    virtual void Accept(class UWebserverProppatch* user) = 0;
    virtual void Accept(class UWebserverOptions* user) = 0;
    // Accepts, or with null rejects, the pending websocket request.
    virtual void WebsocketAccept(UWebsocket* user) = 0;
    virtual void RequestUserPasswordResult(uint32 connectionId, const char* user, const char* password) = 0;
    virtual void Close() = 0;
};

class IWebserverPluginProvider {
public:
    virtual ~IWebserverPluginProvider() {}
    // The plugin starts connecting at once. serverAddress is the path of the
    // server's plugin socket; appWebRoot at most WS_MAX_PATH_LENGTH characters.
    virtual IWebserverPlugin* CreateWebserverPlugin(IIoMux* iomux, ISocketProvider* localSocketProvider,
                                                    UWebserverPlugin* user, const char* serverAddress,
                                                    const char* appWebRoot, IInstanceLog* log) = 0;
};

IWebserverPluginProvider* CreateWebserverPluginProvider();
