// The base of every plugin-side request handler: one forwarded request with
// its connection id and request data, the answer metadata it collects until
// the next send, the send and receive bookkeeping, and the way back to the
// plugin. Subclasses add their user-facing interface and tell their user
// through the hooks below.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/btree.h"
#include "runtime/int_types.h"
#include "webserver/plugin/webserver_message.h"
#include "webserver/plugin/webserver_plugin.h"

class ExtendedHeader;
class IInstanceLog;
class WebserverMessageHandler;
class WebserverDigestAuthenticator;

namespace HTTPLib {
class HTTPRange;
}

enum msg_handler_type_t : uint32 {
    MSG_HANDLER_GET = 0,
    MSG_HANDLER_POST = 1,
    MSG_HANDLER_COPY = 2,
    MSG_HANDLER_DELETE = 3,
    MSG_HANDLER_MKCOL = 4,
    MSG_HANDLER_MOVE = 5,
    MSG_HANDLER_PUT = 6,
    MSG_HANDLER_PROPFIND = 7,
    MSG_HANDLER_OPTIONS = 8,
    MSG_HANDLER_LOCK = 9,
    MSG_HANDLER_UNLOCK = 10,
    MSG_HANDLER_PROPPATCH = 11,
    MSG_HANDLER_WEBSOCKET = 12,
    MSG_HANDLER_PASSTHROUGH = 13,
    MSG_HANDLER_SET_CERTIFICATE = 14,
};
const char* msg_handler_type_name(uint32 type);

// What a request handler calls on its plugin.
class UWebserverMessageHandler {
public:
    virtual ~UWebserverMessageHandler() {}
    virtual void RegisterMessageHandler(WebserverMessageHandler* handler) = 0;
    virtual void UnregisterMessageHandler(WebserverMessageHandler* handler) = 0;
    virtual WebserverDigestAuthenticator* CreateDigestAuthenticator(uint32 connectionId, const char* host) = 0;
    virtual const char* GetWebRoot() = 0;
    virtual const char* GetRealm() = 0;
};

class WebserverMessageHandler : public btree {
public:
    // Takes ownership of requestData (malloc'ed; the header's items point
    // into it). header may be null.
    WebserverMessageHandler(const char* name, msg_handler_type_t type, UWebserverMessageHandler* plugin,
                            void* requestData, uint32 connectionId, uint64 dataSize, WebserverMessage* sendMessage,
                            const char* resourceName, const char* registeredPathForRequest, IInstanceLog* log,
                            const ExtendedHeader* header, uint16 protocolVersion);

    int compare(const void* key) override;
    int compare(btree* node) override;
    ~WebserverMessageHandler() override;

    // Hooks towards the subclass's user.
    virtual void SendResultHook() {}
    virtual void* RecvBufferHook(size_t /*size*/) { return nullptr; }
    virtual void RecvResultHook(void* /*buffer*/, size_t /*length*/) {}
    virtual void RecvCanceledHook(void* /*buffer*/) {}
    virtual void CloseCompleteHook() {}

    virtual bool IsAccepted() { return accepted; }
    virtual void CloseHandler(bool sendClosedMessage);
    virtual bool IsWebdav() { return false; }
    virtual void SetHeaderFields(const char* block, size_t length);
    virtual const char* FindHeaderField(const char* name);
    virtual IDigestAuthenticator* DoGetDigestAuthenticator();
    virtual void DoSetTransferInfo(uint16 resourceType, uint64 dataSize, uint16 flags, const char* etag);
    virtual void HandleMessage(WebserverMessage* message, void* data, size_t length);
    virtual void DoAddResponseHeaderField(const char* name, const char* value);
    virtual void DoSetStatusCode(uint32 code, const char* description);
    virtual void DoSend(const void* data, size_t length);
    virtual void DoRecv(void* buffer, size_t length);
    virtual void DoCancel(wsr_cancel_type_t reason);
    virtual void DoClose() { CloseHandler(true); }
    virtual void WebserverPluginWillClose(wsp_close_reason_t reason);
    // Starts the subclass's work once the request is accepted.
    virtual void AcceptedHook() = 0;

    // Called by the plugin.
    void Register();
    void MarkAccepted() { accepted = true; }
    // The buffer to receive message data of `size` bytes into: the user's
    // receive buffer. Null when the user gave none big enough, or when no
    // receive is outstanding: the server broke the protocol.
    virtual void* GetUserBuffer(size_t size);
    // The request target rebuilt for the Digest check.
    std::string GetRequestPath();
    // The plugin's connection to the server is gone; nothing is sent any more.
    void Detach();

    uint32 GetConnectionId() const { return connectionId; }
    msg_handler_type_t GetHandlerType() const { return handlerType; }
    const char* GetName() const { return name; }
    const char* GetResourceNameText() const { return resourceName.c_str(); }
    const char* GetRegisteredPathText() const { return registeredPathForRequest.c_str(); }
    const char* GetRemoteAddressText() const { return remoteAddress.empty() ? nullptr : remoteAddress.c_str(); }
    uint16 GetRemotePortValue() const { return remotePort; }
    uint32 GetConnectionFlags() const { return connectionFlags; }
    uint64 GetRequestDataSize() const { return dataSize; }
    uint16 GetProtocolVersion() const { return protocolVersion; }
    IInstanceLog* GetLog() const { return log; }
    UWebserverMessageHandler* GetPlugin() const { return plugin; }
    bool IsClosing() const { return closing; }

protected:
    // The size a WSM_RECV asks the server for.
    virtual uint32 RecvSizeParameter(size_t length) { return length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32>(length); }
    // Adds the subclass's own items (a range, a WebDAV result) before the
    // metadata is encoded.
    virtual void PrepareMetaData() {}
    // The transfer info of the answer as it will be sent.
    void SetTransferInfoFields(uint16 resourceType, uint64 dataSize, uint16 flags);
    // Sends the collected metadata as WSM_SEND_META_DATA and forgets it.
    void FlushMetaData();
    bool HasMetaData() const;
    void DropMetaData();
    void SendMessage(uint16 type, uint32 parameter, const void* data, size_t size);
    void WebsocketMessage(uint16 subType, uint16 flags, const void* data, size_t size);

    IInstanceLog* log;
    UWebserverMessageHandler* plugin;
    WebserverMessage* sendMessage;
    const char* name;
    msg_handler_type_t handlerType;
    uint16 protocolVersion;
    uint32 connectionId;
    std::string resourceName;
    std::string registeredPathForRequest;
    uint64 dataSize;
    uint32 connectionFlags;
    std::string remoteAddress;
    uint16 remotePort;
    void* requestData;
    std::vector<std::pair<const char*, const char*>> requestFields;
    std::string responseFields;   // name, NUL, value, NUL ...

    // Answer metadata not yet sent.
    bool statusSet;
    uint32 statusCode;
    std::string statusDescription;
    bool transferInfoSet;
    uint16 resourceType;
    uint16 transferFlags;
    uint64 transferSize;
    bool etagSet;
    std::string etag;
    const HTTPLib::HTTPRange* rangeToSend;

    uint32 unconfirmedSends;
    bool receiveRequested;
    void* userBuffer;
    size_t userBufferSize;
    bool registered;
    bool closing;
    bool accepted;
    WebserverDigestAuthenticator* digestAuthenticator;
};

// The accessors every request interface shares, forwarded to the base.
#define WEBSERVER_HANDLER_ACCESSORS                                                                     \
    uint32 GetConnectionId() override { return connectionId; }                                          \
    const char* GetResourceName() override { return resourceName.c_str(); }                            \
    const char* GetHeaderField(const char* n) override { return FindHeaderField(n); }                   \
    const char* GetRemoteAddress() override { return GetRemoteAddressText(); }                          \
    uint16 GetRemotePort() override { return remotePort; }                                              \
    bool IsEncrypted() override { return (connectionFlags & WSP_CONNECTION_TLS) != 0; }

#define WEBSERVER_HANDLER_REQUEST_ACCESSORS                                                             \
    WEBSERVER_HANDLER_ACCESSORS                                                                         \
    const char* GetRegisteredPathForRequest() override { return registeredPathForRequest.c_str(); }    \
    IDigestAuthenticator* GetDigestAuthenticator() override { return DoGetDigestAuthenticator(); }

// The answer operations, forwarded to the (virtual) base operations.
#define WEBSERVER_HANDLER_ANSWER_OPERATIONS                                                             \
    void SetTransferInfo(uint16 t, uint64 s, uint16 f, const char* e) override { DoSetTransferInfo(t, s, f, e); } \
    void SetStatusCode(uint32 c, const char* d) override { DoSetStatusCode(c, d); }                     \
    void AddResponseHeaderField(const char* n, const char* v) override { DoAddResponseHeaderField(n, v); } \
    void Cancel(wsr_cancel_type_t r) override { DoCancel(r); }                                          \
    void Send(const void* b, size_t l) override { DoSend(b, l); }                                       \
    void Close() override { DoClose(); }

// True when the text holds no CR, LF or other control character, so that it
// can go into an HTTP header as it is.
bool webserver_header_text_ok(const char* text);
