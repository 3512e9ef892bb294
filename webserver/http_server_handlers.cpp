/*
 * Turns GET, POST, WebDAV and OPTIONS requests into plugin messages and the plugin's answer heads
 * into HTTP response headers. In each handler Init sends the request message, MetaDataReceived
 * stores what the answer head says or sends a control response instead, and BuildResponseHeader
 * later writes status, length and type from the stored values. It therefore relies on
 * MetaDataReceived having run first. GET and POST share HTTPAnswerInfo for reading the head, while
 * WebDAV reads it differently because its transfer flags carry a result code.
 */
#include "webserver/http_server_handlers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webserver/plugin/extended_header.h"
#include "webserver/http_datasource.h"
#include "webserver/plugin/webserver_message.h"

using namespace HTTPLib;

namespace {

const char STATUS_OK[] = "200 OK";
const char STATUS_PARTIAL[] = "206 Partial Content";

// WebDAV results of protocol versions 0 and 1 (256 + index).
struct WebdavResult {
    const char* status;
    // When false, BuildResponseHeader announces length 0 whatever length the plugin gave.
    bool mayHaveBody;
};
// The position is the code, so entries must not be reordered or removed: result 259 is index 3,
// "207 Multi-Status". The last valid result is 266.
const WebdavResult webdavResults[] = {
    { "200 OK", true },
    { "201 Created", true },
    { "204 No Content", false },
    { "207 Multi-Status", true },
    { "403 Forbidden", false },
    { "405 Method Not Allowed", false },
    { "409 Conflict", false },
    { "412 Precondition Failed", false },
    { "423 Locked", false },
    { "502 Bad Gateway", false },
    { "507 Insufficient Storage", false },
};
constexpr uint32 FIRST_WEBDAV_RESULT = 256;
// A result outside the table is a plugin we do not understand.
const char WEBDAV_UNKNOWN_STATUS[] = "500 Internal Server Error";

}  // namespace

// ---------------------------------------------------------------- answer head

bool HTTPAnswerInfo::Read(uint32 parameter, ExtendedHeader* meta, uint32* code)
{
    // An answer head without transfer information has no type of its own.
    responseType = meta->Has(DDT_TRANSFER_INFO) ? (uint32)meta->GetResourceType() : (uint32)WSP_RESPONSE_NO_TYPE;
    transferFlags = meta->GetTransferFlags();
    chunked = meta->IsChunkEncodedTransfer();
    // A chunked answer has no length known in advance, so 0 stands for unknown here and the users
    // of length test chunked along with it.
    length = chunked ? 0 : meta->GetTransferLength();
    if (parameter) {
        *code = parameter;
        // False tells the caller to send a control response with code instead of a normal answer;
        // parameter 16, for example, ends as HTTP_CONTROL_NOT_FOUND. The other fields are filled
        // in by then all the same.
        return false;
    }
    // Resource types below WSP_RESPONSE_NO_TYPE are control codes, not content types. A head
    // without transfer information was given exactly that value above, so it passes as a normal
    // answer.
    if (responseType < WSP_RESPONSE_NO_TYPE) {
        *code = responseType;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- GET

HTTPGetHandler::HTTPGetHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath,
                               size_t prefixLength, HTTPDataSource* dataSource, ISocket* socket, IInstanceLog* log,
                               uint8 flags)
    : HTTPMethodHandler("HTTPGetHandler", connection, registeredPath, prefixLength, dataSource, socket, log, flags),
      entityTag(nullptr), range(false), rangeFirst(0), rangeLast(0)
{
}

HTTPGetHandler::~HTTPGetHandler()
{
    free(entityTag);
}

int HTTPGetHandler::Init(HTTPParser* p, const uint8*, size_t)
{
    // Without a data source the message is built for protocol version 2.
    uint16 version = dataSource ? dataSource->GetProtocolVersion() : 2;
    ExtendedHeader meta(log, version);
    AddCommonItems(&meta);
    // The message is put together here rather than by SendRequestMessage so that the client's
    // entity tag and ranges can be added to it. Both are optional.
    if (p->ifNoneMatch) meta.SetETag(p->ifNoneMatch);
    if (p->ranges && p->rangeCount) meta.SetRequestRange(p->ranges, p->rangeCount);
    meta.SetHeaderFields(p);
    return SendRequestHeader(WSM_GET_REQUEST, 0, &meta);
}

void HTTPGetHandler::MetaDataReceived(uint32 parameter, ExtendedHeader* meta)
{
    uint32 code = 0;
    bool answer_ = answer.Read(parameter, meta, &code);
    // Drops the tag of an earlier answer head, so that a head without a tag leaves none behind.
    free(entityTag);
    entityTag = nullptr;
    size_t tagLength = 0;
    const char* tag = meta->GetETag(&tagLength);
    // A quote cannot stand inside an entity tag, and CR or LF would break the header line. Such a
    // tag is dropped, and the response then goes out with neither tag nor cache-control line.
    if (tag && !memchr(tag, '"', tagLength) && !strpbrk(tag, "\r\n")) entityTag = strdup(tag);
    if (!answer_) {
        SendControlResponse(code, meta);
        return;
    }
    range = false;
    if (answer.transferFlags & WSP_FLAG_SEND_RANGE) {
        uint8 kind = 0;
        uint64 first = 0;
        uint64 last = 0;
        // Only the first range is used, and its ends are inclusive. With length 1000, last 999 is
        // accepted and 1000 refused. For a chunked answer or length 0 the total is unknown, so
        // only the order of the ends is checked. A flagged answer without a usable range becomes
        // an internal error.
        if (!meta->GetRangeCount() || !meta->GetRange(0, &kind, &first, &last) || first > last ||
            (!answer.chunked && answer.length && last >= answer.length)) {
            SendControlResponse(HTTP_CONTROL_INTERNAL_ERROR, nullptr);
            return;
        }
        range = true;
        rangeFirst = first;
        rangeLast = last;
    }
}

void HTTPGetHandler::BuildResponseHeader()
{
    if (range) {
        // A range answer has a fixed status; the plugin's own status text is used only in the
        // other branch.
        responseHeader->SetHTTPResult(STATUS_PARTIAL);
        responseHeader->SetContentRange(rangeFirst, rangeLast,
                                        answer.chunked || !answer.length ? HTTP_RANGE_TOTAL_UNKNOWN : answer.length);
        lengthAnnounced = true;
        // Both ends count: bytes 0 to 99 announce 100. The body has this known size even if the
        // plugin called its answer chunked, hence chunkedResponse is cleared below.
        announcedLength = rangeLast - rangeFirst + 1;
        chunkedResponse = false;
    }
    else {
        responseHeader->SetHTTPResult(GetStatusText(STATUS_OK));
        WriteLength(answer.length, answer.chunked);
    }
    // With no type given, no content type is set, unlike POST, which falls back to XML.
    if (answer.responseType != WSP_RESPONSE_NO_TYPE) SetContentType(answer.responseType);
    if (answer.transferFlags & WSP_FLAG_ENCODING_GZIP) responseHeader->SetContentEncoding(HTTP_CONTENT_ENCODING_GZIP);
    if (entityTag) {
        // A page is asked for again each time it is shown: the pages of a
        // run live in a folder of that run's own, and a copy kept from an
        // earlier run at the same address would open in place of the
        // redirect into this run's folder. What a page loads may be kept.
        responseHeader->AddHeaderLine(answer.responseType == WSP_RESPONSE_HTML ? "cache-control: no-cache"
                                                                               : "cache-control: max-age=300");
        responseHeader->SetETag(entityTag);
    }
}

// ---------------------------------------------------------------- POST

HTTPPostHandler::HTTPPostHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath,
                                 size_t prefixLength, HTTPDataSource* dataSource, ISocket* socket, IInstanceLog* log,
                                 uint8 flags)
    : HTTPMethodHandler("HTTPPostHandler", connection, registeredPath, prefixLength, dataSource, socket, log, flags)
{
}

int HTTPPostHandler::Init(HTTPParser* p, const uint8*, size_t)
{
    // The body length is announced to the plugin, which then asks for the body itself.
    return SendRequestMessage(WSM_POST_REQUEST, p, true);
}

void HTTPPostHandler::MetaDataReceived(uint32 parameter, ExtendedHeader* meta)
{
    uint32 code = 0;
    if (!answer.Read(parameter, meta, &code)) SendControlResponse(code, meta);
}

void HTTPPostHandler::BuildResponseHeader()
{
    responseHeader->SetHTTPResult(GetStatusText(STATUS_OK));
    SetContentType(answer.responseType == WSP_RESPONSE_NO_TYPE ? (uint32)WSP_RESPONSE_XML : answer.responseType);
    if (answer.transferFlags & WSP_FLAG_ENCODING_GZIP) responseHeader->SetContentEncoding(HTTP_CONTENT_ENCODING_GZIP);
    WriteLength(answer.length, answer.chunked);
}

// ---------------------------------------------------------------- PUT and WebDAV

HTTPWebdavHandler::HTTPWebdavHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath,
                                     size_t prefixLength, HTTPDataSource* dataSource, ISocket* socket,
                                     IInstanceLog* log, uint8 flags, uint16 messageType)
    : HTTPMethodHandler("HTTPWebdavHandler", connection, registeredPath, prefixLength, dataSource, socket, log, flags),
      messageType(messageType), responseType(WSP_RESPONSE_NO_TYPE), result(FIRST_WEBDAV_RESULT), length(0),
      chunked(false), resultChanged(false)
{
}

int HTTPWebdavHandler::Init(HTTPParser* p, const uint8*, size_t)
{
    // The message type comes from the constructor, so one class serves several request methods.
    return SendRequestMessage(messageType, p, true);
}

void HTTPWebdavHandler::MetaDataReceived(uint32 parameter, ExtendedHeader* meta)
{
    uint16 version = dataSource ? dataSource->GetProtocolVersion() : 2;
    responseType = meta->Has(DDT_TRANSFER_INFO) ? (uint32)meta->GetResourceType() : (uint32)WSP_RESPONSE_NO_TYPE;
    // The flags field holds the result code here, so it must not be tested for WSP_FLAG bits as
    // GET and POST do. For the same reason gzip is not looked at in this handler.
    result = meta->GetTransferFlags();
    chunked = meta->IsChunkEncodedTransfer();
    // Version 0 gives the body length as transfer length, later versions as data size.
    length = chunked ? 0 : version == 0 ? meta->GetTransferLength() : meta->GetDataSize();
    resultChanged = true;
    // Only the parameter can ask for a control response; the resource type is never taken for a
    // control code here.
    if (parameter) SendControlResponse(parameter, meta);
}

void HTTPWebdavHandler::BuildResponseHeader()
{
    uint16 version = dataSource ? dataSource->GetProtocolVersion() : 2;
    // From version 2 on the status is the plugin's own text or 200, and result is ignored. Older
    // versions pick the status from the table.
    if (version >= 2) {
        responseHeader->SetHTTPResult(GetStatusText(STATUS_OK));
        if (length || chunked) {
            WriteLength(length, chunked);
            if (responseType != WSP_RESPONSE_NO_TYPE) SetContentType(responseType);
        }
        else {
            WriteLength(0, false);
        }
    }
    else {
        const WebdavResult* r = nullptr;
        // The lower bound is tested first because the subtraction below is unsigned and would wrap
        // for smaller results. Result 267 is one past the table, so r stays null and the answer is
        // a 500 with length 0.
        if (result >= FIRST_WEBDAV_RESULT && result < FIRST_WEBDAV_RESULT + sizeof(webdavResults) / sizeof(*webdavResults))
            r = &webdavResults[result - FIRST_WEBDAV_RESULT];
        responseHeader->SetHTTPResult(r ? r->status : WEBDAV_UNKNOWN_STATUS);
        if (r && r->mayHaveBody) {
            WriteLength(length, chunked);
            // Older versions get this fixed type whenever there is a body; responseType plays no
            // part.
            if (length || chunked) responseHeader->SetContentType("application/xml; charset=utf-8");
        }
        else {
            WriteLength(0, false);
        }
    }
    char line[64];
    snprintf(line, sizeof(line), "velm-debug-webdav: resultChanged %s", resultChanged ? "TRUE" : "FALSE");
    responseHeader->AddHeaderLine(line);
}

// ---------------------------------------------------------------- OPTIONS

HTTPOptionsHandler::HTTPOptionsHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath,
                                       size_t prefixLength, HTTPDataSource* dataSource, ISocket* socket,
                                       IInstanceLog* log, uint8 flags)
    : HTTPMethodHandler("HTTPOptionsHandler", connection, registeredPath, prefixLength, dataSource, socket, log,
                        flags)
{
}

int HTTPOptionsHandler::Init(HTTPParser* p, const uint8*, size_t)
{
    // False leaves the body length out of the message.
    return SendRequestMessage(WSM_OPTIONS_REQUEST, p, false);
}

void HTTPOptionsHandler::MetaDataReceived(uint32 parameter, ExtendedHeader* meta)
{
    // Nothing from the head is stored, since the header below depends on none of its transfer
    // values.
    if (parameter) SendControlResponse(parameter, meta);
}

void HTTPOptionsHandler::BuildResponseHeader()
{
    responseHeader->SetHTTPResult(GetStatusText(STATUS_OK));
    WriteLength(0, false);
    responseHeader->SetContentType("httpd/unix-directory");
    // Set whatever the connection's keep-alive flag says.
    closeAfter = true;
}
