/*
 * Holds the plugin's end of one HTTP connection and turns calls and incoming messages into frames
 * sent under that connection's id. Status, transfer info, ETag, range and response fields are
 * collected in members and go out as one metadata message ahead of the first body data, or when
 * the handler closes. Incoming results drive the rest: send results count down unconfirmedSends,
 * receive results end the one outstanding receive, and the shutdown message ends the handler's
 * work. The closing flag and the send counter together decide when the server is told that the
 * handler has closed. Derived classes take part through the hook methods.
 */
#include "webserver/plugin/webserver_message_handler.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "network/http_parser.h"
#include "network/http_status.h"
#include "runtime/debug.h"
#include "runtime/str.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/plugin/webserver_digest_authenticator.h"

namespace {

// Indexed by the numeric handler type, so the order must follow the values of msg_handler_type_t;
// a type added there needs its name at the same position here.
const char* const HANDLER_TYPE_NAMES[] = {
    "MSG_HANDLER_GET",      "MSG_HANDLER_POST",    "MSG_HANDLER_COPY",      "MSG_HANDLER_DELETE",
    "MSG_HANDLER_MKCOL",    "MSG_HANDLER_MOVE",    "MSG_HANDLER_PUT",       "MSG_HANDLER_PROPFIND",
    "MSG_HANDLER_OPTIONS",  "MSG_HANDLER_LOCK",    "MSG_HANDLER_UNLOCK",    "MSG_HANDLER_PROPPATCH",
    "MSG_HANDLER_WEBSOCKET", "MSG_HANDLER_PASSTHROUGH", "MSG_HANDLER_SET_CERTIFICATE",
};

// Metadata that fits goes out of a stack buffer; Encode allocates for more.
constexpr size_t META_DATA_STACK_BUFFER = 200;

}  // namespace

const char* msg_handler_type_name(uint32 type)
{
    // The bound is taken from the array itself: with 15 names, 14 is the last valid type and 15
    // upwards gets the fallback text.
    if (type < sizeof(HANDLER_TYPE_NAMES) / sizeof(HANDLER_TYPE_NAMES[0])) return HANDLER_TYPE_NAMES[type];
    return "<unkown msg_handler_type_t>";
}

// Decides whether a text may be placed in a header line or status line. Null passes, so callers
// that need a value must test for it themselves.
bool webserver_header_text_ok(const char* text)
{
    if (!text) return true;
    // Bytes are read as unsigned so that those from 0x80 up pass; as signed chars they would be
    // negative and fail the test against 0x20. Tab is the one control character let through.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        // CR and LF would end the field and let the rest forge header lines.
        if (*p == '\r' || *p == '\n' || (*p < 0x20 && *p != '\t') || *p == 0x7f) return false;
    }
    return true;
}

// Takes ownership of requestData, which must come from malloc because the destructor frees it. The
// name is kept as a pointer and used in later log lines, so it must outlive the handler, while the
// two paths are copied with null stored as an empty string.
WebserverMessageHandler::WebserverMessageHandler(const char* name, msg_handler_type_t type,
                                                 UWebserverMessageHandler* plugin, void* requestData,
                                                 uint32 connectionId, uint64 dataSize, WebserverMessage* sendMessage,
                                                 const char* resourceName, const char* registeredPathForRequest,
                                                 IInstanceLog* log, const ExtendedHeader* header,
                                                 uint16 protocolVersion)
    : log(log),
      plugin(plugin),
      sendMessage(sendMessage),
      name(name),
      handlerType(type),
      protocolVersion(protocolVersion),
      connectionId(connectionId),
      resourceName(resourceName ? resourceName : ""),
      registeredPathForRequest(registeredPathForRequest ? registeredPathForRequest : ""),
      dataSize(dataSize),
      connectionFlags(0),
      remotePort(0),
      requestData(requestData),
      statusSet(false),
      statusCode(0),
      transferInfoSet(false),
      resourceType(0),
      transferFlags(0),
      transferSize(0),
      etagSet(false),
      rangeToSend(nullptr),
      unconfirmedSends(0),
      receiveRequested(false),
      userBuffer(nullptr),
      userBufferSize(0),
      registered(false),
      closing(false),
      accepted(false),
      digestAuthenticator(nullptr)
{
    // Without a header the flags and port stay 0 and the remote address stays empty. The address
    // comes with a length and is copied by it, not up to a NUL.
    if (header) {
        connectionFlags = header->GetConnectionFlags();
        size_t length = 0;
        const char* address = header->GetRemoteAddress(&length);
        if (address) remoteAddress.assign(address, length);
        remotePort = static_cast<uint16>(header->GetRemotePort());
    }
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "%s(connection id: %u)::%s(): resourceName: '%s', reqPathForRequest: '%s'",
                 name, connectionId, name, resourceName ? resourceName : "none",
                 registeredPathForRequest ? registeredPathForRequest : "none");
    }
}

WebserverMessageHandler::~WebserverMessageHandler()
{
    if (log) log->Log(LOG_WEBSERVER_PLUGIN, "%s(connection id: %u)::~%s()", name, connectionId, name);
    free(requestData);
    delete digestAuthenticator;
    // Still set only if neither Detach() nor the shutdown message has ended the registration, so
    // the plugin does not get a second unregister call for the same handler.
    if (registered) plugin->UnregisterMessageHandler(this);
}

// Orders the key against this node: a key of 5 against connection id 7 gives -1. The ids are
// compared rather than subtracted, because reserved ids such as 0xFFFFFF00 would give a wrong sign
// in a 32-bit difference.
int WebserverMessageHandler::compare(const void* key)
{
    uint32 id = *static_cast<const uint32*>(key);
    return id < connectionId ? -1 : id > connectionId ? 1 : 0;
}

int WebserverMessageHandler::compare(btree* node)
{
    return compare(&static_cast<WebserverMessageHandler*>(node)->connectionId);
}

void WebserverMessageHandler::Register()
{
    plugin->RegisterMessageHandler(this);
    registered = true;
}

// Cuts the handler off without calling the plugin: the destructor will not unregister it, and
// later messages are silently discarded because sendMessage is null.
void WebserverMessageHandler::Detach()
{
    registered = false;
    sendMessage = nullptr;
}

void WebserverMessageHandler::SendMessage(uint16 type, uint32 parameter, const void* data, size_t size)
{
    if (sendMessage) sendMessage->Send(name, connectionId, type, parameter, data, size);
}

void WebserverMessageHandler::WebsocketMessage(uint16 subType, uint16 flags, const void* data, size_t size)
{
    if (sendMessage) sendMessage->WebsocketSend(connectionId, subType, flags, data, size);
}

// Splits a block of request fields in place. The stored values point into the block, so it must
// stay alive and unchanged for as long as fields are looked up. A second call replaces the earlier
// fields.
void WebserverMessageHandler::SetHeaderFields(const char* block, size_t length)
{
    requestFields.clear();
    size_t pos = 0;
    // Every entry is name, NUL, value, NUL; an entry cut short ends the walk.
    while (pos < length) {
        // For "Host", NUL, "a", NUL the length is 7: the name ends at 4, the value starts at 5 and
        // ends at 6, and pos becomes 7, which stops the loop. Both searches are limited to the
        // remaining bytes, so a missing terminator cannot lead past the block.
        const char* entryName = block + pos;
        const void* nameEnd = memchr(entryName, 0, length - pos);
        if (!nameEnd) break;
        size_t valuePos = static_cast<const char*>(nameEnd) - block + 1;
        if (valuePos >= length) break;
        const char* value = block + valuePos;
        const void* valueEnd = memchr(value, 0, length - valuePos);
        if (!valueEnd) break;
        requestFields.emplace_back(entryName, value);
        pos = static_cast<const char*>(valueEnd) - block + 1;
    }
}

// The name is matched without regard to ASCII case. When a field occurs more than once, the first
// one in the block wins.
const char* WebserverMessageHandler::FindHeaderField(const char* fieldName)
{
    if (!fieldName) return nullptr;
    for (auto& field : requestFields) {
        if (ascii_casecmp(field.first, fieldName) == 0) return field.second;
    }
    return nullptr;
}

// Created on first use and then kept until the destructor deletes it. The Host field is looked up
// at that moment, so SetHeaderFields() has to run earlier or the authenticator is created with a
// null host. A failed creation is not remembered; the next call tries again.
IDigestAuthenticator* WebserverMessageHandler::DoGetDigestAuthenticator()
{
    if (!digestAuthenticator) {
        digestAuthenticator = plugin->CreateDigestAuthenticator(connectionId, FindHeaderField("Host"));
        if (digestAuthenticator) digestAuthenticator->Bind(this);
    }
    return digestAuthenticator;
}

void WebserverMessageHandler::SetTransferInfoFields(uint16 type, uint64 size, uint16 flags)
{
    transferInfoSet = true;
    resourceType = type;
    transferSize = size;
    transferFlags = flags;
}

void WebserverMessageHandler::DoSetTransferInfo(uint16 type, uint64 size, uint16 flags, const char* tag)
{
    if (log) {
        log->Log(LOG_WEBSERVER_MESSAGE,
                 "WebserverMessageHandler(type: %s, connection id: %u)::SetTransferInfo() resourceType: %s, "
                 "dataSize: %llu, flags: %s, etag: '%s'",
                 msg_handler_type_name(handlerType), connectionId, wsr_type_name(type),
                 static_cast<unsigned long long>(size), wsp_transfer_flags_name(flags), tag ? tag : "nullptr");
    }
    SetTransferInfoFields(type, size, flags);
    // Each call replaces the whole set, so a tag from an earlier call does not survive one made
    // without a tag. A refused tag leaves type, size and flags in place.
    etagSet = false;
    etag.clear();
    if (tag) {
        // The tag becomes a header field of the answer.
        if (webserver_header_text_ok(tag)) {
            etagSet = true;
            etag = tag;
        } else if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN, "%s(connection id: %u)::SetTransferInfo(): ETag with control characters dropped",
                     name, connectionId);
        }
    }
}

// Appends to the same layout that SetHeaderFields() reads: name, NUL, value, NUL. "A" with "b"
// adds four bytes. An empty value is accepted, an empty name is not, and repeated names are all
// kept.
void WebserverMessageHandler::DoAddResponseHeaderField(const char* fieldName, const char* value)
{
    if (!fieldName || !*fieldName || !value) return;
    // A name or value with CR or LF could smuggle further header lines or a
    // body into the answer; such a field is refused, not repaired.
    bool nameOk = webserver_header_text_ok(fieldName) && !strpbrk(fieldName, ": \t");
    if (!nameOk || !webserver_header_text_ok(value)) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "%s(connection id: %u)::AddResponseHeaderField(): field refused, it holds characters not "
                     "allowed in a header",
                     name, connectionId);
        }
        return;
    }
    responseFields.append(fieldName);
    responseFields.push_back('\0');
    responseFields.append(value);
    responseFields.push_back('\0');
}

void WebserverMessageHandler::DoSetStatusCode(uint32 code, const char* description)
{
    ASSERT(code >= 100 && code <= 999,
           "WebsewrverMessageHandler::SetStatusCode(): a response code must be 3 digets (between 100 and 999) as "
           "defined by RFC!");
    // Below protocol version 2 nothing is stored, so the call alone does not make HasMetaData()
    // true. The range check above applies for every version.
    if (protocolVersion < 2) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "%s(connection id: %u)::SetStatusCode(): WARNING: SetStatusCode() not supported by reported "
                     "webserver protocol version (%u). Please upgrade your webserver and check the protocol "
                     "version in your app.",
                     name, connectionId, protocolVersion);
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "%s(connection id: %u)::SetStatusCode(): WARNING: SetStatusCode() call ignored, no status code "
                     "will be send. The result might be unexpected.",
                     name, connectionId);
        }
        return;
    }
    const char* text = description;
    // The reason phrase ends up in the status line.
    if (text && !webserver_header_text_ok(text)) text = nullptr;
    if (!text) {
        const HTTPStatus* status = HTTPStatus::Find(static_cast<int>(code));
        text = "User defined";
        // Skips the three digits and the space in front of the phrase: "404 Not Found" yields "Not
        // Found". The length test keeps the pointer inside the text and avoids an empty phrase;
        // codes without an entry get "User defined".
        if (status && status->text && status->length > 4) text = status->text + 4;
    }
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "%s(connection id: %u)::SetStatusCode(): Status code: %u, description: '%s'",
                 name, connectionId, code, text);
    }
    statusSet = true;
    statusCode = code;
    statusDescription = text;
}

bool WebserverMessageHandler::HasMetaData() const
{
    return statusSet || transferInfoSet || etagSet || rangeToSend || !responseFields.empty();
}

void WebserverMessageHandler::DropMetaData()
{
    statusSet = false;
    statusDescription.clear();
    transferInfoSet = false;
    etagSet = false;
    etag.clear();
    rangeToSend = nullptr;
    responseFields.clear();
}

// Sends the collected metadata as one message and then forgets it, so a second call sends nothing
// unless something was set in between. DoSend() and CloseHandler() both rely on this to call it
// unconditionally.
void WebserverMessageHandler::FlushMetaData()
{
    // Runs before the test for emptiness so that whatever it adds is still part of this message.
    PrepareMetaData();
    if (!HasMetaData()) return;
    ExtendedHeader header(log, protocolVersion);
    if (transferInfoSet) header.SetTransferInfo(resourceType, transferFlags, transferSize);
    if (etagSet) header.SetETag(etag.c_str());
    if (statusSet) {
        header.SetStatusCode(statusCode);
        header.SetStatusDescription(statusDescription.c_str());
    }
    if (rangeToSend) header.SetRequestRange(rangeToSend, 1);
    if (!responseFields.empty()) header.SetHeaderFields(responseFields.data(), responseFields.size());
    // The encoded bytes may lie in this buffer, so the message has to be sent before the function
    // returns.
    uint8 stackBuffer[META_DATA_STACK_BUFFER];
    const uint8* encoded = header.Encode(connectionId, stackBuffer, sizeof(stackBuffer));
    if (encoded) {
        SendMessage(WSM_SEND_META_DATA, WSM_META_DATA_ANSWER, encoded, header.GetEncodedSize());
    } else if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "%s(connection id: %u)::SendMetaData(): metadata too large, not sent", name,
                 connectionId);
    }
    // Also reached when encoding failed: metadata that is too large is discarded, not tried again
    // with the next send.
    DropMetaData();
}

// Every send that gets this far is counted, an empty one included, and is expected to be answered
// by one WSM_SEND_RESULT. The caller must split larger data, since the frame's size field has only
// 16 bits.
void WebserverMessageHandler::DoSend(const void* data, size_t length)
{
    if (closing) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "%s(connection id: %u)::Send(len: %u): NOTE: handler is closing, data will not be sent!", name,
                     connectionId, static_cast<unsigned>(length));
        }
        return;
    }
    if (length > WS_MAX_DATA_SIZE) {
        char text[160];
        snprintf(text, sizeof(text), "%s::Send(connection id: %u): length of data is greater than WS_MAX_DATA_SIZE (%u)",
                 name, connectionId, WS_MAX_DATA_SIZE);
        ASSERT(false, text);
    }
    // Metadata has to reach the socket before the body bytes it describes; messages are queued in
    // call order.
    FlushMetaData();
    SendMessage(WSM_SEND, 0, data, length);
    unconfirmedSends++;
}

// Only one receive may be outstanding; the next is allowed once WSM_RECV_RESULT has cleared
// receiveRequested. With a null buffer the size is kept as 0 and GetUserBuffer() obtains the
// memory later, when the amount of data is known.
void WebserverMessageHandler::DoRecv(void* buffer, size_t length)
{
    if (receiveRequested) {
        char text[160];
        snprintf(text, sizeof(text), "%s::Recv() called before receiving a RecvResult()", name);
        ASSERT(false, text);
    }
    receiveRequested = true;
    userBuffer = buffer;
    userBufferSize = buffer ? length : 0;
    SendMessage(WSM_RECV, RecvSizeParameter(length), nullptr, 0);
}

// Finds the place for incoming data. Returns null when no receive is outstanding or when the data
// exceeds the buffer already held: 100 bytes do not go into a buffer of 64. Memory obtained from
// the hook is remembered, so it is reported to RecvCanceledHook() if the connection ends before
// the result is delivered.
void* WebserverMessageHandler::GetUserBuffer(size_t size)
{
    if (!receiveRequested) return nullptr;
    if (userBuffer) return size <= userBufferSize ? userBuffer : nullptr;
    if (log) log->Log(LOG_WEBSERVER_PLUGIN, "%s(connection id: %u)::RecvBuffer(): size: %u", name, connectionId,
                      static_cast<unsigned>(size));
    void* buffer = RecvBufferHook(size);
    if (!buffer) {
        char text[160];
        snprintf(text, sizeof(text), "%s: call to users *RecvBuffer() function returned NULL", name);
        ASSERT(false, text);
    }
    userBuffer = buffer;
    userBufferSize = size;
    return buffer;
}

void WebserverMessageHandler::HandleMessage(WebserverMessage* message, void* data, size_t length)
{
    switch (message->GetType()) {
    case WSM_SEND_RESULT:
        SendResultHook();
        // Counted down only after the hook. If the hook closes the handler, CloseHandler() still
        // sees this send as open and stays quiet, and the next line sends the single closed
        // message. The test for zero keeps a surplus result from wrapping the counter.
        if (unconfirmedSends) unconfirmedSends--;
        if (closing && unconfirmedSends == 0) SendMessage(WSM_MESSAGE_HANDLER_CLOSED, 0, nullptr, 0);
        break;
    case WSM_RECV_RESULT:
        // The receive state is cleared before the hook runs so that the hook can start the next
        // receive at once; otherwise DoRecv() would hit its assertion.
        receiveRequested = false;
        userBuffer = nullptr;
        userBufferSize = 0;
        RecvResultHook(length ? data : nullptr, length);
        break;
    case WSM_SHUTDOWN_COMPLETE:
        if (userBuffer) {
            // The buffer is handed back through a local copy with the members already cleared, so
            // it is reported as cancelled once only.
            void* buffer = userBuffer;
            userBuffer = nullptr;
            userBufferSize = 0;
            receiveRequested = false;
            RecvCanceledHook(buffer);
        }
        if (registered) {
            registered = false;
            plugin->UnregisterMessageHandler(this);
        }
        // Comes last, after the handler has left the plugin's registry; nothing here touches
        // members once the hook has returned.
        CloseCompleteHook();
        break;
    default:
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "%s(connection id: %u)::HandleMessage(): ERROR: received unexpected message id (%s) - closing",
                     name, connectionId, ws_message_type_name(message->GetType()));
        }
        DoClose();
        break;
    }
}

// Ends the request with an error instead of an answer. The reason travels as the metadata
// parameter, for example 16 for WSP_CANCEL_NOT_FOUND, which keeps it apart from 0 for an answer
// and 1 for a redirect. Metadata collected so far is dropped by CloseHandler(false).
void WebserverMessageHandler::DoCancel(wsr_cancel_type_t reason)
{
    if (closing) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "%s(connection id: %u)::Cancel(reason = %s): will be ignored, because handler already is closing",
                     name, connectionId, wsr_cancel_type_name(reason));
        }
        return;
    }
    SendMessage(WSM_SEND_META_DATA, reason, nullptr, 0);
    CloseHandler(false);
}

// Stops further sends. A normal close still flushes metadata, so an answer without a body gets its
// status and fields out. With two sends unconfirmed no closed message goes out here;
// HandleMessage() counts 2, 1, 0 and sends it after the second result.
void WebserverMessageHandler::CloseHandler(bool sendClosedMessage)
{
    if (log) log->Log(LOG_WEBSERVER_PLUGIN, "%s(connection id: %u)::Close()", name, connectionId);
    if (closing) return;
    closing = true;
    if (sendClosedMessage) FlushMetaData();
    else DropMetaData();
    if (unconfirmedSends == 0 && sendClosedMessage) SendMessage(WSM_MESSAGE_HANDLER_CLOSED, 0, nullptr, 0);
}

// The plugin's connection is going away. A handler that was not accepted deletes itself here, so
// the caller must not use the pointer afterwards. An accepted one gets its buffer back and is told
// that closing is complete.
void WebserverMessageHandler::WebserverPluginWillClose(wsp_close_reason_t reason)
{
    if (!accepted) {
        delete this;
        return;
    }
    // Cleared before the hooks run, so anything they try to send is discarded and not passed to a
    // sender on a closing connection.
    sendMessage = nullptr;
    if (userBuffer) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "%s(connection id: %u)::WebserverPluginRecvCanceled(): WebserverPlugin is closing, calling "
                     "RecvCanceled()",
                     name, connectionId);
        }
        void* buffer = userBuffer;
        userBuffer = nullptr;
        userBufferSize = 0;
        receiveRequested = false;
        RecvCanceledHook(buffer);
    }
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN,
                 "%s(connection id: %u)::WebserverPluginWillClose(): WebserverPlugin is closing, calling "
                 "CloseComplete(%s)",
                 name, connectionId, wsp_close_reason_name(reason));
    }
    closing = true;
    CloseCompleteHook();
}

// Joins web root, registered path and resource with one slash at each seam, whether or not the
// parts bring their own: "/base", "/app/" and "/x.html" give "/base/app/x.html". With an empty
// root and registered path, "index" becomes "/index". Only one leading slash is removed from each
// part.
std::string WebserverMessageHandler::GetRequestPath()
{
    std::string path = plugin->GetWebRoot();
    if (path.empty() || path.back() != '/') path.push_back('/');
    const char* registered = registeredPathForRequest.c_str();
    if (*registered == '/') registered++;
    path.append(registered);
    if (path.back() != '/') path.push_back('/');
    const char* resource = resourceName.c_str();
    if (*resource == '/') resource++;
    path.append(resource);
    return path;
}
