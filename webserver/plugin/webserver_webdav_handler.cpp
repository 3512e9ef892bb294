/*
 * Lets the WebDAV handlers report how a request ended under whichever protocol version was agreed.
 * From version 2 on, status code and transfer info go through the base class; below that, the
 * status is translated to a WEBDAV_RESULT value and kept with the data size until
 * PrepareMetaData() writes both into the transfer info. One table serves the translation in both
 * directions and supplies the names for the log. Macros generate the handlers of the single
 * methods, which forward the hooks to their user.
 */
#include "webserver/plugin/webserver_webdav_handler.h"

#include "runtime/debug.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/plugin/webserver_post_handler.h"

namespace {

struct ResultEntry {
    uint32 result;
    uint32 status;
    const char* name;
};

// The table is searched by result and by status, so both have to stay unique. With a duplicate
// status the search by status would take the last row, while the searches by result take the
// first. A result without a row here is treated as unknown and reported as a server error.
const ResultEntry RESULTS[] = {
    {WEBDAV_RESULT_OK, 200, "WEBDAV_RESULT_OK"},
    {WEBDAV_RESULT_CREATED, 201, "WEBDAV_RESULT_CREATED"},
    {WEBDAV_RESULT_NO_CONTENT, 204, "WEBDAV_RESULT_NO_CONTENT"},
    {WEBDAV_RESULT_MULTIPLE_STATUS, 207, "WEBDAV_RESULT_MULTIPLE_STATUS"},
    {WEBDAV_RESULT_FORBIDDEN, 403, "WEBDAV_RESULT_FORBIDDEN"},
    {WEBDAV_RESULT_METHOD_NOT_ALLOWED, 405, "WEBDAV_RESULT_METHOD_NOT_ALLOWED"},
    {WEBDAV_RESULT_CONFLICT, 409, "WEBDAV_RESULT_CONFLICT"},
    {WEBDAV_RESULT_PRECONDITION_FAILED, 412, "WEBDAV_RESULT_PRECONDITION_FAILED"},
    {WEBDAV_RESULT_LOCKED, 423, "WEBDAV_RESULT_LOCKED"},
    {WEBDAV_RESULT_BAD_GATEWAY, 502, "WEBDAV_RESULT_BAD_GATEWAY"},
    {WEBDAV_RESULT_INSUFFICIENT_STORAGE, 507, "WEBDAV_RESULT_INSUFFICIENT_STORAGE"},
};

// A result or status that cannot be told to the server as it is becomes a
// server error: never a success the service did not report.
constexpr uint32 UNKNOWN_RESULT_STATUS = 500;
// No row stands for status 500, so under the older protocol a status without a counterpart is sent
// as bad gateway, 502.
constexpr uint32 UNKNOWN_STATUS_RESULT = WEBDAV_RESULT_BAD_GATEWAY;

struct RequestName {
    uint32 bit;
    const char* method;
};

// The order of the rows is the order of the methods in the Allow text, independent of the bit
// values. A request bit without a row is left out of the text.
const RequestName ALLOW_ORDER[] = {
    {WS_REQUEST_GET, "GET"},         {WS_REQUEST_POST, "POST"},       {WS_REQUEST_PUT, "PUT"},
    {WS_REQUEST_PROPFIND, "PROPFIND"}, {WS_REQUEST_MOVE, "MOVE"},     {WS_REQUEST_COPY, "COPY"},
    {WS_REQUEST_MKCOL, "MKCOL"},     {WS_REQUEST_DELETE, "DELETE"},   {WS_REQUEST_OPTIONS, "OPTIONS"},
    {WS_REQUEST_LOCK, "LOCK"},       {WS_REQUEST_UNLOCK, "UNLOCK"},   {WS_REQUEST_PROPPATCH, "PROPPATCH"},
};

}  // namespace

// Serves the log only; an unknown value gets a placeholder, so the result can be printed without a
// null check.
const char* ws_webdav_result_name(uint32 result)
{
    for (const ResultEntry& e : RESULTS) {
        if (e.result == result) return e.name;
    }
    return "<unkown ws_webdav_result_t>";
}

// Returns 0 for a result that is not in the table. DoSetResultCode() uses that as its test for a
// known result, which works because no row has the status 0.
uint32 webserver_webdav_result_status(uint32 result)
{
    for (const ResultEntry& e : RESULTS) {
        if (e.result == result) return e.status;
    }
    return 0;
}

// Each name is added with a comma in front and the first comma is cut off at the end: the bits for
// GET and PUT give ",GET,PUT" and then "GET,PUT". When no bit matches, the empty text is returned
// directly, since substr(1) on an empty string would throw.
std::string webserver_allow_text(uint32 requestList)
{
    std::string text;
    for (const RequestName& r : ALLOW_ORDER) {
        if (requestList & r.bit) {
            text += ",";
            text += r.method;
        }
    }
    return text.empty() ? text : text.substr(1);
}

// Nothing is pending at first, so PrepareMetaData() leaves the transfer info alone until a setter
// has run. The result starts as OK, so under the older protocol a service that sets only the
// transfer info reports success.
WebserverWebdavMessageHandler::WebserverWebdavMessageHandler(
    const char* name, msg_handler_type_t type, UWebserverMessageHandler* plugin, void* requestData,
    uint32 connectionId, uint64 dataSize, WebserverMessage* sendMessage, const char* resourceName,
    const char* registeredPathForRequest, IInstanceLog* log, const ExtendedHeader* header, uint16 protocolVersion)
    : WebserverMessageHandler(name, type, plugin, requestData, connectionId, dataSize, sendMessage, resourceName,
                              registeredPathForRequest, log, header, protocolVersion),
      resultPending(false),
      resultDataSize(0),
      resultCode(WEBDAV_RESULT_OK)
{
}

// Expands to four log arguments: the low and the high half of the object's address, the name and
// the connection id. A format string used with it has to begin with two %08x, a %s and a %u in
// that order.
#define WEBDAV_ME static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), \
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) >> 32), name, connectionId

void WebserverWebdavMessageHandler::DoSetResultCode(uint32 result, uint64 size)
{
    if (protocolVersion >= 2) {
        uint32 status = webserver_webdav_result_status(result);
        // A lookup result of 0 means unknown and goes out as 500, so an unexpected value cannot
        // pass for a success.
        DoSetStatusCode(status ? status : UNKNOWN_RESULT_STATUS, nullptr);
        DoSetTransferInfo(WSP_RESPONSE_APPLICATION_XML, size, WSP_FLAG_NONE, nullptr);
        return;
    }
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN,
                 "WebserverWebdavMessageHandler(%08x,%08x, %s, %u)::SetResultCode(): result = %s, dataSize = %llu",
                 WEBDAV_ME, ws_webdav_result_name(result), static_cast<unsigned long long>(size));
    }
    // The older protocol carries the result itself. A known one is stored unchanged, one without a
    // row is replaced by the bad gateway result.
    resultCode = webserver_webdav_result_status(result) ? result : UNKNOWN_STATUS_RESULT;
    resultDataSize = size;
    // Nothing is sent at this point. Another call before PrepareMetaData() simply replaces the
    // stored values.
    resultPending = true;
}

void WebserverWebdavMessageHandler::DoSetTransferInfo(uint16 type, uint64 size, uint16 flags, const char* tag)
{
    if (protocolVersion >= 2) {
        WebserverMessageHandler::DoSetTransferInfo(type, size, flags, tag);
        return;
    }
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN,
                 "WebserverWebdavMessageHandler(%08x,%08x, %s, %u)::SetTransferInfo(): webserver uses protocol "
                 "version %u, SetTransferInfo() for WebDAV is not supported. Please update your webserver. Falling "
                 "back to SetResultCode()",
                 WEBDAV_ME, protocolVersion);
    }
    // Only the size survives under the older protocol; type, flags and tag are dropped. The stored
    // result code is left as it is, so the status and the transfer info may be set in either
    // order.
    resultDataSize = size;
    resultPending = true;
}

void WebserverWebdavMessageHandler::DoSetStatusCode(uint32 code, const char* description)
{
    if (protocolVersion >= 2) {
        WebserverMessageHandler::DoSetStatusCode(code, description);
        return;
    }
    ASSERT(code >= 100 && code <= 999,
           "WebsewrverMessageHandler::SetStatusCode(): a response code must be 3 digets (between 100 and 999) as "
           "defined by RFC!");
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN,
                 "WebserverWebdavMessageHandler(%08x,%08x, %s, %u)::SetStatusCode(): webserver uses protocol version "
                 "%u, SetStatusCode() for WebDAV is not supported. Please update your webserver. Falling back to "
                 "SetResultCode()",
                 WEBDAV_ME, protocolVersion);
    }
    // Zero stands for "not found", which requires that no WEBDAV_RESULT constant is zero. Status
    // 423 finds the locked result, while 404 has no row and falls back to bad gateway, so the
    // client sees 502. The description text has no place in the older protocol and is dropped.
    uint32 result = 0;
    for (const ResultEntry& e : RESULTS) {
        if (e.status == code) result = e.result;
    }
    if (!result) {
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN,
                     "WebserverWebdavMessageHandler(%08x,%08x, %s, %u)::SetStatusCode(): code %u doesn't have a "
                     "correspondign WEBDAV_RESULT constant - using fallback to WEBDAV_RESULT_BAD_GATEWAY (HTTP 502)",
                     WEBDAV_ME, code);
        }
        result = UNKNOWN_STATUS_RESULT;
    }
    resultCode = result;
    // The status must reach the client even when nothing follows: without
    // this a status set before Close would be answered as 200.
    resultPending = true;
}

// Turns the stored result into transfer info fields. From version 2 on the setters of this class
// return before they set resultPending, so this does nothing there.
void WebserverWebdavMessageHandler::PrepareMetaData()
{
    if (!resultPending) return;
    // Cleared so that one stored result is written once; a second call without a new setter in
    // between changes nothing.
    resultPending = false;
    // The type tells the server that a WebDAV result follows instead of a content type. The code
    // is narrowed to 16 bits, so the WEBDAV_RESULT values have to fit into them.
    SetTransferInfoFields(WSP_RESPONSE_WEBDAV_RESULT, resultDataSize, static_cast<uint16>(resultCode));
}

// --------------------------------------------------------------- the handlers

#define WEBDAV_HANDLER_DEFINE(Method, TYPE)                                                                      \
    Webserver##Method##Handler::Webserver##Method##Handler(                                                      \
        UWebserverMessageHandler* plugin, void* requestData, uint32 connectionId, uint64 dataSize,               \
        const char* resourceName, const char* registeredPathForRequest, const ExtendedHeader* header,            \
        WebserverMessage* sendMessage, IInstanceLog* log, uint16 protocolVersion)                                \
        : WebserverWebdavMessageHandler("IWebserver" #Method, TYPE, plugin, requestData, connectionId, dataSize, \
                                        sendMessage, resourceName, registeredPathForRequest, log, header,        \
                                        protocolVersion),                                                        \
          user(nullptr)                                                                                          \
    {                                                                                                            \
    }                                                                                                            \
    void Webserver##Method##Handler::AcceptedHook()                                                              \
    {                                                                                                            \
        if (user) user->Webserver##Method##RequestAcceptComplete(this);                                          \
    }                                                                                                            \
    void Webserver##Method##Handler::SendResultHook()                                                            \
    {                                                                                                            \
        if (user) user->Webserver##Method##SendResult(this);                                                     \
    }                                                                                                            \
    void Webserver##Method##Handler::CloseCompleteHook()                                                         \
    {                                                                                                            \
        ASSERT(user, "Webserver" #Method "Handler::CloseComplete() called, but user is NULL. Forgot do call "   \
                     "\"delete webserver" #Method "\" in Webserver" #Method "CloseComplete()?");                 \
        UWebserver##Method* u = user;                                                                            \
        user = nullptr;                                                                                          \
        u->Webserver##Method##CloseComplete(this);                                                               \
    }

// Added for methods whose request carries a body the service reads. Without a user no buffer is
// offered, and results or cancellations are dropped.
#define WEBDAV_HANDLER_DEFINE_BODY(Method)                                                                       \
    void* Webserver##Method##Handler::RecvBufferHook(size_t size)                                                \
    {                                                                                                            \
        return user ? user->Webserver##Method##RecvBuffer(size) : nullptr;                                       \
    }                                                                                                            \
    void Webserver##Method##Handler::RecvResultHook(void* buffer, size_t length)                                 \
    {                                                                                                            \
        if (user) user->Webserver##Method##RecvResult(this, buffer, length);                                     \
    }                                                                                                            \
    void Webserver##Method##Handler::RecvCanceledHook(void* buffer)                                              \
    {                                                                                                            \
        if (user) user->Webserver##Method##RecvCanceled(this, buffer);                                           \
    }

// Put, Propfind, Proppatch and Lock receive a body and need both macros; the other methods need
// only the first. The method name is pasted into class and callback names, so Put requires
// UWebserverPut with WebserverPutSendResult() and the rest. As with POST, the generated
// CloseCompleteHook() clears the user before its last callback, because the user may delete the
// handler there.
WEBDAV_HANDLER_DEFINE(Put, MSG_HANDLER_PUT)
WEBDAV_HANDLER_DEFINE_BODY(Put)
WEBDAV_HANDLER_DEFINE(Propfind, MSG_HANDLER_PROPFIND)
WEBDAV_HANDLER_DEFINE_BODY(Propfind)
WEBDAV_HANDLER_DEFINE(Proppatch, MSG_HANDLER_PROPPATCH)
WEBDAV_HANDLER_DEFINE_BODY(Proppatch)
WEBDAV_HANDLER_DEFINE(Lock, MSG_HANDLER_LOCK)
WEBDAV_HANDLER_DEFINE_BODY(Lock)
WEBDAV_HANDLER_DEFINE(Move, MSG_HANDLER_MOVE)
WEBDAV_HANDLER_DEFINE(MkCol, MSG_HANDLER_MKCOL)
WEBDAV_HANDLER_DEFINE(Copy, MSG_HANDLER_COPY)
WEBDAV_HANDLER_DEFINE(Delete, MSG_HANDLER_DELETE)
WEBDAV_HANDLER_DEFINE(Unlock, MSG_HANDLER_UNLOCK)
WEBDAV_HANDLER_DEFINE(Options, MSG_HANDLER_OPTIONS)

bool WebserverPutHandler::IsChunked() { return webserver_data_size_chunked(dataSize, protocolVersion); }

// The same test as for POST: the marker for an unannounced length depends on the protocol version,
// not on the method.
bool WebserverPropfindHandler::IsChunked() { return webserver_data_size_chunked(dataSize, protocolVersion); }

void WebserverOptionsHandler::SetSupportedRequests(uint32 requestList)
{
    // The list is a mask of WS_REQUEST bits. The text is built once and used for both the log and
    // the header, so the log shows what was passed on as Allow.
    std::string text = webserver_allow_text(requestList);
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN,
                 "WebserverOptionsHandler(connection id: %u)::SetSupportedRequests() requestList: %u, supported "
                 "requests: %s",
                 connectionId, requestList, text.c_str());
    }
    DoAddResponseHeaderField("Allow", text.c_str());
}
