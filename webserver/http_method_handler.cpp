/*
 * Carries one HTTP request between the client's socket and the plugin that answers it.
 * StartRequest takes the parsed header and the bytes behind it, settles Digest authentication and
 * calls Init; after that, plugin messages enter through AppResponse and socket results through
 * RecvData and SocketSendResult. Body bytes are gathered in bodyBuffer, by way of RunChunkDecoder
 * if chunked, and leave through Deliver, which passes them to the plugin or drops them while
 * draining. Sends that expect a confirmation are queued in pendingSends in the order they are
 * made. Complete reports the end of the request to the connection, and its first call decides how.
 */
#include "webserver/http_method_handler.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/debug.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/plugin/http_auth_digest.h"
#include "webserver/http_datasource.h"
#include "webserver/plugin/webserver_message.h"

using namespace HTTPLib;

namespace {

// Content types of the plugin's response types 257 .. 291.
const char* const contentTypes[] = {
    "application/octet-stream",             // 257 binary
    "java/*",                               // 258
    "audio/wav",                            // 259
    "audio/ogg",                            // 260
    "audio/mpeg",                           // 261
    "image/gif",                            // 262
    "image/png",                            // 263
    "image/bmp",                            // 264
    "image/x-icon",                         // 265
    "application/octet-stream",             // 266 ttf
    "application/vnd.ms-fontobject",        // 267
    "application/pdf",                      // 268
    "text/plain; charset=utf-8",            // 269
    "text/xml",                             // 270
    "text/css",                             // 271
    "text/javascript",                      // 272
    "application/json",                     // 273
    "text/html; charset=utf-8",             // 274
    "image/svg+xml",                        // 275
    "application/font-woff",                // 276
    "audio/G711-0",                         // 277
    "audio/G722",                           // 278
    "audio/G729",                           // 279
    "image/jpeg",                           // 280
    "video/mp4",                            // 281
    "video/webm",                           // 282
    "application/x-pem-file",               // 283
    "application/x-apple-aspen-config",     // 284
    "text/cache-manifest",                  // 285
    "text/plain; charset=utf-8",            // 286 opus
    "text/csv",                             // 287
    "application/xml; charset=utf-8",       // 288
    "text/javascript",                      // 289 mjs
    "application/wasm",                     // 290
    "application/octet-stream",             // 291 tflite
};
// Bounds of contentTypes: the index is the response type minus 257, so 257 gives entry 0 and 291
// gives entry 34. A new type needs its entry at the matching place and a new upper bound.
constexpr uint32 FIRST_CONTENT_TYPE = 257;
constexpr uint32 LAST_CONTENT_TYPE = 291;
const char DEFAULT_CONTENT_TYPE[] = "text/plain; charset=utf-8";

const char PAGE_401[] = "<!DOCTYPE html><html><head><title>401 Unauthorized</title></head><body><h1>401 "
                        "Unauthorized</h1>The requested URL was not authorized.</body></html>";

// What a plugin asks for with a receive size of 0.
constexpr size_t OPEN_RECEIVE_SIZE = 0xFFFF;
// The body read before a 401 challenge is read in pieces of this size.
constexpr uint64 CHALLENGE_DRAIN_PIECE = 8192;
// A body this large is not read to the end just to answer it with an error.
constexpr uint64 MAX_DRAIN = 0x500000;
// More bytes for a chunk-size line or its CR LF are read in pieces of this size.
constexpr size_t SCRATCH_SIZE = 4096;
// Room for the chunk framing around one piece of data.
constexpr size_t CHUNK_FRAMING = 32;

// The attribute lets the compiler check the arguments against the format string, which is
// parameter 2, with the variable ones starting at 3.
void HLog(IInstanceLog* log, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));

void HLog(IInstanceLog* log, const char* fmt, ...)
{
    // Tested before the arguments are touched, so a null log or a log without LOG_WEBSERVER costs
    // no formatting.
    if (!log || !(log->logFlags & LOG_WEBSERVER)) return;
    va_list args;
    va_start(args, fmt);
    Debug::Instance()->vprintf(log->GetLogName(), log->GetLogDomain(), fmt, args, false);
    va_end(args);
}

// A header field value or status text must not end the line it stands in.
bool SafeHeaderText(const char* text, size_t length)
{
    // Takes an explicit length so that a zero byte inside the text is found as well. An empty text
    // passes.
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\r' || c == '\n' || c == 0) return false;
    }
    return true;
}

// Keeps null as null, so that "not given" stays distinct from an empty text. The copy is released
// with free().
char* CopyText(const char* text)
{
    return text ? strdup(text) : nullptr;
}

}  // namespace

// The connection, socket, registered path and data source are borrowed: the destructor does not
// release them. headerPending starts true, so that the first response bytes carry the header with
// them.
HTTPMethodHandler::HTTPMethodHandler(const char* name, UHTTPMethodHandler* connection,
                                     HTTPRegisteredPath* registeredPath, size_t prefixLength,
                                     HTTPDataSource* dataSource, ISocket* socket, IInstanceLog* log, uint8 flags)
    : name(name), connection(connection), socket(socket), responseHeader(new HTTPHEader()), dataSource(dataSource),
      challengeSent(false), responseFinished(false), closeAfter(false), headerPending(true), chunkedResponse(false),
      chunkWritten(false), draining(DRAIN_NONE), controlCode(HTTP_CONTROL_CLOSE), controlInfoData(nullptr),
      controlInfoLength(0), chunkedRequest(false), chunkState(CHUNK_SIZE_LINE), expectCRLF(false),
      buffered(nullptr), bufferedLength(0), bufferedCapacity(0), readPosition(0), remaining(0), contentLength(0),
      receivedTotal(0), bodyBuffer(nullptr), bodyBufferSize(0), bodyWritePosition(0), openSize(false),
      receiving(false), receiveTarget(nullptr), receivePointer(nullptr), scratch(nullptr), surplus(nullptr), surplusLength(0),
      requestPath(nullptr), requestPathLength(0), registeredPath(registeredPath), prefixLength(prefixLength),
      extraFields(nullptr), extraFieldsLength(0), log(log), flags(flags), initResult(0), sendingStarted(false),
      responseCode(0), responseText(nullptr), parser(nullptr), passwordPending(false), completed(false),
      lengthAnnounced(false), announcedLength(0), bodySent(0), sendBuffer(nullptr), sendBufferSize(0),
      host(nullptr), target(nullptr), method(0), lastMetaData(nullptr), lastMetaLength(0)
{
    statusBuffer[0] = 0;
}

// The loop over pendingSends relies on a group unlinking itself when it is deleted; otherwise
// front() would return the same group again. SocketSendResult depends on this too.
HTTPMethodHandler::~HTTPMethodHandler()
{
    while (SendGroup* g = pendingSends.front()) delete g;
    delete responseHeader;
    free(controlInfoData);
    free(buffered);
    // A buffer the socket still fills was handed to the connection
    // (TakeOutstandingReceive) before we are deleted.
    free(bodyBuffer);
    free(scratch);
    free(surplus);
    free(extraFields);
    free(responseText);
    free(sendBuffer);
    free(host);
    free(target);
}

// ---------------------------------------------------------------- small helpers

void HTTPMethodHandler::SetContentType(uint32 responseType)
{
    const char* type = DEFAULT_CONTENT_TYPE;
    // A type outside 257 to 291 keeps the default, so the table is not read out of bounds. For
    // example, 273 picks entry 16, application/json.
    if (responseType >= FIRST_CONTENT_TYPE && responseType <= LAST_CONTENT_TYPE)
        type = contentTypes[responseType - FIRST_CONTENT_TYPE];
    responseHeader->SetContentType(type);
}

// Decides how the client finds the end of the body: by chunks, by Content-Length or by the close
// of the connection. It has to run before the header is sent. The announced length is remembered
// for FinishResponse, which compares it with the bytes counted in bodySent.
void HTTPMethodHandler::WriteLength(uint64 length, bool chunked)
{
    if (chunked && http10) {
        // An HTTP/1.0 client knows no chunks: the body runs until the close.
        chunkedResponse = false;
        lengthAnnounced = false;
        closeAfter = true;
        return;
    }
    chunkedResponse = chunked;
    if (chunked) {
        responseHeader->AddHeaderLine("Transfer-Encoding: chunked");
        lengthAnnounced = false;
        return;
    }
    responseHeader->SetContentLength(length);
    lengthAnnounced = true;
    announcedLength = length;
}

const char* HTTPMethodHandler::GetStatusText(const char* defaultStatus)
{
    // A code of 0 means that the plugin gave no usable status. Otherwise the result points into
    // statusBuffer and is overwritten by the next call; code 404 with the text "Not Found" gives
    // "404 Not Found".
    if (!responseCode) return defaultStatus;
    snprintf(statusBuffer, sizeof(statusBuffer), "%u %s", responseCode, responseText ? responseText : "");
    return statusBuffer;
}

// Single way out to the plugin. Once DataSourceClosed has cleared dataSource, messages are dropped
// here, so callers need no check of their own.
void HTTPMethodHandler::SendPlugin(uint16 type, uint32 parameter, const void* data, size_t length)
{
    if (dataSource) dataSource->SendMessage(name, connection->GetConnectionId(), type, parameter, data, length);
}

void HTTPMethodHandler::Complete(bool close, const HTTPStatus* status)
{
    // Several events can end the same request, such as the plugin's closing message and a socket
    // shutdown. The first one wins, and its close flag and status are the ones the connection
    // gets.
    if (completed) return;
    completed = true;
    connection->RequestComplete(dataSource, close, status);
}

// Returns what HandleControlMessage reports, true meaning that the connection was closed; both
// callers that use the result call Complete if it is false.
bool HTTPMethodHandler::ControlAnswer(uint32 code, ExtendedHeader* info)
{
    sendingStarted = true;
    // The group is queued before the connection sends, so that the confirmation of the control
    // answer finds its own entry and not one of a later send. A plain close queues none.
    if (code != HTTP_CONTROL_CLOSE) {
        SendGroup* g = new SendGroup;
        g->kind = SEND_CONTROL;
        pendingSends.push_back(g);
    }
    return connection->HandleControlMessage(responseHeader, code, info);
}

// Fills in what the plugin gets with a request whatever its method. An empty path, left when the
// target is no longer than the registered prefix, is reported as "/".
void HTTPMethodHandler::AddCommonItems(ExtendedHeader* meta)
{
    if (requestPath && *requestPath)
        meta->SetRequestPath(requestPath, requestPathLength);
    else
        meta->SetRequestPath("/", 1);
    if (registeredPath) meta->SetRegisteredPathForRequest(registeredPath->path, registeredPath->pathLength);
    meta->SetConnectionFlags(flags);
    meta->SetRemoteAddress(socket);
}

// Announces the body in the form the plugin's protocol version understands: as meta data items
// from version 1 on, in the 32-bit message parameter for version 0. Without a data source, version
// 2 is assumed.
int HTTPMethodHandler::SendRequestMessage(uint16 type, HTTPParser* p, bool announceBody)
{
    uint16 version = dataSource ? dataSource->GetProtocolVersion() : 2;
    ExtendedHeader meta(log, version);
    AddCommonItems(&meta);
    if (p) meta.SetHeaderFields(p);
    uint32 parameter = 0;
    if (announceBody) {
        if (version >= 1) {
            if (chunkedRequest)
                meta.SetChunkEncodedTransfer(true);
            else
                meta.SetDataSize(contentLength);
        }
        else {
            // The parameter has 32 bits, so larger lengths are capped: a body of 0x140000000 bytes
            // (5 GiB) is announced as 0xFFFFFFFE.
            parameter = chunkedRequest ? WSM_LENGTH_CHUNKED_V0
                                       : contentLength > 0xFFFFFFFEull ? 0xFFFFFFFEu : (uint32)contentLength;
        }
    }
    return SendRequestHeader(type, parameter, &meta);
}

int HTTPMethodHandler::SendRequestHeader(uint16 type, uint32 parameter, ExtendedHeader* meta)
{
    const uint8* encoded = meta->Encode(connection->GetConnectionId());
    // A null result is an error just when there was something to encode; with a length of 0 the
    // message simply goes out without data. In the error case a control answer has been started
    // and 0 is returned in place of HTTP_INIT_WAIT.
    if (!encoded && meta->GetLength()) {
        // The request's fields do not fit one plugin message.
        SendControlResponse(HTTP_CONTROL_BAD_REQUEST, nullptr);
        return 0;
    }
    SendPlugin(type, parameter, encoded, encoded ? meta->GetEncodedSize() : 0);
    return HTTP_INIT_WAIT;
}

// Keeps a copy of the plugin's header fields, because the block belongs to meta, which goes away
// when AppResponse returns, while the header is built with the first response bytes. Meta data
// without fields leaves an earlier copy in place.
void HTTPMethodHandler::TakeExtraFields(ExtendedHeader* meta)
{
    size_t length = 0;
    const char* block = meta->GetHeaderFields(&length);
    if (!block || !length) return;
    free(extraFields);
    extraFields = (char*)malloc(length + 1);
    memcpy(extraFields, block, length);
    // The additional zero byte ends the last text even if the plugin left out its terminator.
    // AddExtraFields relies on it when a name is the last thing in the block.
    extraFields[length] = 0;
    extraFieldsLength = length;
}

void AddOwnFramePolicy(HTTPHEader* header)
{
    header->AddHeaderLine("Content-Security-Policy: frame-ancestors 'self'");
    header->AddHeaderLine("X-Frame-Options: SAMEORIGIN");
}

// Whether the plugin's fields name the frames its answer may be shown in.
static bool NamesFrameAncestors(const char* fields, size_t length)
{
    // The block is a run of zero-terminated texts, name and value in turn. "X-A", 0, "1", 0 is 6
    // bytes: the name takes pos from 0 to 4, the value from 4 to 6, and the loop ends.
    static const char CSP[] = "Content-Security-Policy";
    static const char ANCESTORS[] = "frame-ancestors ";
    size_t pos = 0;
    while (pos < length) {
        const char* name = fields + pos;
        size_t nameLength = strnlen(name, length - pos);
        pos += nameLength + 1;
        // A name with no value behind it cannot be a policy.
        if (pos >= length) break;
        const char* value = fields + pos;
        size_t valueLength = strnlen(value, length - pos);
        pos += valueLength + 1;
        // Both comparisons ignore case. The field name must match in full, while the value has to
        // begin with the directive, including the space that separates it from its sources.
        if (nameLength == sizeof(CSP) - 1 && !strncasecmp(name, CSP, nameLength) &&
            valueLength >= sizeof(ANCESTORS) - 1 && !strncasecmp(value, ANCESTORS, sizeof(ANCESTORS) - 1))
            return true;
    }
    return false;
}

void HTTPMethodHandler::AddExtraFields()
{
    // A plugin's answer that names the frames it may be shown in (the
    // log's own hosts, shown in a frame of the run's pages) keeps to that
    // policy in place of the server's own.
    if (!NamesFrameAncestors(extraFields, extraFieldsLength)) AddOwnFramePolicy(responseHeader);
    size_t pos = 0;
    while (pos < extraFieldsLength) {
        const char* fieldName = extraFields + pos;
        size_t nameLength = strnlen(fieldName, extraFieldsLength - pos);
        pos += nameLength + 1;
        // After a name that ran to the end without a terminator, pos is one past the length and
        // there is no value to read. With pos equal to the length the name was terminated but
        // nothing follows, and value then points at the zero byte added by TakeExtraFields, giving
        // an empty value.
        if (pos >= extraFieldsLength + 1) break;
        const char* value = extraFields + pos;
        size_t valueLength = pos < extraFieldsLength ? strnlen(value, extraFieldsLength - pos) : 0;
        pos += valueLength + 1;
        // A field that would end its line early could smuggle further fields.
        if (!nameLength || !SafeHeaderText(fieldName, nameLength) || !SafeHeaderText(value, valueLength)) continue;
        responseHeader->AddField(fieldName, value);
    }
}

// A chunked body is not over with its zero-size chunk: the CR LF behind it still has to be read,
// which expectCRLF stands for. For a plain body, remaining counts down from the content length to
// 0.
bool HTTPMethodHandler::BodyRemains() const
{
    if (chunkedRequest) return chunkState != CHUNK_DONE || expectCRLF;
    return remaining > 0;
}

bool HTTPMethodHandler::BodyComplete() const
{
    return !BodyRemains();
}

int HTTPMethodHandler::UnconfirmedSends() const
{
    int n = 0;
    for (SendGroup* g = pendingSends.front(); g; g = g->goNext()) n++;
    return n;
}

// Hands the bytes that came in behind this request's body to the caller, who then owns them and
// releases them with free(). A second call gives null and length 0.
uint8* HTTPMethodHandler::TakeSurplus(size_t* length)
{
    uint8* s = surplus;
    *length = surplusLength;
    surplus = nullptr;
    surplusLength = 0;
    return s;
}

// Gives up the buffer that the socket is still writing to, so that it can outlive this object. The
// offset tells where the socket writes: a receive started behind 300 bytes of a 1000-byte body
// buffer yields offset 300 and size 1000. Null means that no receive is under way.
uint8* HTTPMethodHandler::TakeOutstandingReceive(size_t* offset, size_t* size)
{
    *offset = 0;
    *size = 0;
    if (!receiving) return nullptr;
    receiving = false;
    uint8* b = receiveTarget;
    *offset = (size_t)(receivePointer - receiveTarget);
    // The member is cleared, so that the destructor does not free memory the caller now owns.
    if (b == bodyBuffer) {
        *size = bodyBufferSize;
        bodyBuffer = nullptr;
    }
    else {
        *size = SCRATCH_SIZE;
        scratch = nullptr;
    }
    return b;
}

void HTTPMethodHandler::RecvCanceled(void* buffer)
{
    // Compared with the address passed to Recv, not with the start of the buffer; the two differ
    // when part of the buffer was already filled.
    if (receiving && buffer == receivePointer) receiving = false;
}

// ---------------------------------------------------------------- buffered input

void HTTPMethodHandler::Buffer(const uint8* data, size_t length)
{
    if (!length) return;
    // With everything consumed, the buffer can be refilled from the start without moving any
    // bytes.
    if (readPosition && readPosition == bufferedLength) {
        readPosition = 0;
        bufferedLength = 0;
    }
    if (bufferedLength + length > bufferedCapacity) {
        // Drop what was consumed before growing.
        if (readPosition) {
            // Example with capacity 100, 80 bytes held and 60 of them read: adding 50 would need
            // 130, but after the 20 unread bytes move to the front, 70 fit and no reallocation is
            // needed. The regions may overlap, hence memmove.
            memmove(buffered, buffered + readPosition, bufferedLength - readPosition);
            bufferedLength -= readPosition;
            readPosition = 0;
        }
        if (bufferedLength + length > bufferedCapacity) {
            bufferedCapacity = bufferedLength + length;
            buffered = (uint8*)realloc(buffered, bufferedCapacity);
        }
    }
    memcpy(buffered + bufferedLength, data, length);
    bufferedLength += length;
}

// Moves past bytes that have been used. Both positions go back to 0 when nothing is left, so that
// the unread bytes are those from readPosition up to bufferedLength. Pointers into the buffer have
// to be taken anew afterwards.
void HTTPMethodHandler::ConsumeBuffered(size_t count)
{
    readPosition += count;
    if (readPosition >= bufferedLength) {
        readPosition = 0;
        bufferedLength = 0;
    }
}

// ---------------------------------------------------------------- the request

void HTTPMethodHandler::OnRequest(HTTPParser* p, const uint8* data, size_t length)
{
    StartRequest(p, data, length, false);
}

// Runs once per request, or twice if the plugin is asked for the password. The second pass, with
// resume set, skips the setup, because the body bytes and the copied strings are already held and
// taking them again would leak or duplicate them.
void HTTPMethodHandler::StartRequest(HTTPParser* p, const uint8* data, size_t length, bool resume)
{
    if (!resume) {
        parser = p;
        // The version holds the major number in the high byte and the minor in the low one, so
        // 0x101 is HTTP/1.1 and 0x100 counts as 1.0.
        http10 = p->version < 0x101;
        responseHeader->SetHTTPVersion(p->version >> 8, p->version & 0xff);
        host = CopyText(p->host);
        target = CopyText(p->target ? p->target : "/");
        method = p->method;
        if (p->IsChunkedTransfer()) {
            chunkedRequest = true;
            // Where a chunked body ends is not known yet, so all bytes are kept; RunChunkDecoder
            // splits off those of the next request when it reaches the end.
            Buffer(data, length);
        }
        else {
            contentLength = remaining = p->contentLength;
            // With a content length of 500 and 700 bytes at hand, 500 are buffered and the other
            // 200 become the surplus. remaining stays at 500 here: it goes down when bytes move
            // into a body buffer, not when they are buffered.
            size_t body = length < remaining ? length : (size_t)remaining;
            Buffer(data, body);
            // Bytes past the body are the next request of the client.
            if (length > body) {
                surplusLength = length - body;
                surplus = (uint8*)malloc(surplusLength);
                memcpy(surplus, data + body, surplusLength);
            }
        }
        // Comes after the body has been set up, because SendControlResponse has to know whether
        // there is one to drain first.
        if (!registeredPath) {
            SendControlResponse(HTTP_CONTROL_INTERNAL_ERROR, nullptr);
            return;
        }
        size_t targetLength = strlen(target);
        // Limited to the length of the target, so that a prefix of 5 with the target "/a" gives an
        // empty path and not a pointer behind the string.
        size_t at = prefixLength <= targetLength ? prefixLength : targetLength;
        // Points into target and is not a copy, so it is valid as long as target is and must not
        // be freed.
        requestPath = target + at;
        requestPathLength = targetLength - at;
    }

    switch (Authenticate(p, resume)) {
    case AUTH_PENDING:
        // Nothing more happens until OnRequestUserPasswordResult resumes with the kept parser
        // pointer, so the parser must still exist by then.
        passwordPending = true;
        return;
    case AUTH_BAD_REQUEST:
        Complete(true, &HTTP_STATUS_400);
        return;
    case AUTH_CHALLENGE:
        // Init is skipped, so the plugin's handling of the request does not begin. headerPending
        // is cleared because Send401Page writes the header itself.
        initResult = HTTP_INIT_CHALLENGE;
        headerPending = false;
        if (HasBody()) draining = DRAIN_BEFORE_401;
        // Starts the drain, or sends the page at once if no body remains. A plain body with 300
        // bytes left asks for exactly 300; a longer or a chunked one asks for 8192, and
        // ContinueDraining goes on from there.
        RecvRequest(!chunkedRequest && remaining && remaining < CHALLENGE_DRAIN_PIECE ? (uint32)remaining
                                                                                      : (uint32)CHALLENGE_DRAIN_PIECE);
        return;
    case AUTH_PASS:
        break;
    }

    initResult = Init(p, nullptr, 0);
    if (initResult == HTTP_INIT_DONE_KEEP)
        Complete(false);
    else if (initResult == HTTP_INIT_DONE_CLOSE)
        Complete(true);
}

int HTTPMethodHandler::Init(HTTPParser*, const uint8*, size_t)
{
    // Leaves the request open: StartRequest calls Complete just for the two HTTP_INIT_DONE
    // results.
    return HTTP_INIT_WAIT;
}

// ---------------------------------------------------------------- Digest

HTTPMethodHandler::Auth HTTPMethodHandler::Authenticate(HTTPParser* p, bool resume)
{
    // No check is needed if the path does not ask for one or the connection flags say that the
    // user is logged in. The Host is required after that, because the digest host is looked up by
    // it.
    if (!registeredPath || !registeredPath->authenticationOn || (flags & HTTP_FLAG_LOGGED_IN)) return AUTH_PASS;
    if (!host || !*host) return AUTH_BAD_REQUEST;
    HTTPAuthDigest* digest = connection->GetAuthDigest();
    // The digest state lives on the connection and not in this object, so later requests on the
    // same connection find it again, and so does the second pass after a password query.
    if (!digest) {
        digest = new HTTPAuthDigest();
        connection->SetAuthDigest(digest);
    }
    HTTPDigestHostManager* manager = connection->GetDigestHostManager();
    HTTPDigestHost* digestHost = manager->FindHost(host);
    if (!digestHost) {
        digestHost = new HTTPDigestHost(host);
        manager->AddHost(digestHost);
    }
    digest->SetHost(digestHost);

    // On resume the Authorization field was parsed in the first pass, and its values are still in
    // the connection's digest object.
    if (resume || digest->ParseAuthorization(p)) {
        const char* user = nullptr;
        const char* password = nullptr;
        // Credentials stored with the registered path take precedence and spare the question to
        // the plugin.
        if (registeredPath->user && registeredPath->password) {
            user = registeredPath->user;
            password = registeredPath->password;
        }
        else if (!resume) {
            ExtendedHeader meta(log, dataSource ? dataSource->GetProtocolVersion() : 0);
            meta.SetHost(host, strlen(host));
            meta.SetAuthInfos(digest->GetUserName(), nullptr);
            if (requestPath && *requestPath)
                meta.SetRequestPath(requestPath, requestPathLength);
            else
                meta.SetRequestPath("/", 1);
            meta.SetRegisteredPathForRequest(registeredPath->path, registeredPath->pathLength);
            const uint8* encoded = meta.Encode(connection->GetConnectionId());
            SendPlugin(WSM_REQUEST_USER_PASSWORD, 0, encoded, encoded ? meta.GetEncodedSize() : 0);
            return AUTH_PENDING;
        }
        else {
            // These are the values that OnRequestUserPasswordResult stored just before resuming.
            // If either is null, the request is challenged.
            user = digest->GetUser();
            password = digest->GetPassword();
        }
        // Checked against the whole target, not requestPath, since the client computes its digest
        // over the URI it requested, prefix included.
        if (user && password && digest->Verify(user, password, target)) return AUTH_PASS;
    }
    // Reached without usable Authorization data, without a password or with a digest that does not
    // match; each of these gets a fresh challenge.
    SendChallenge(digest);
    return AUTH_CHALLENGE;
}

// Prepares the 401 header but sends nothing. challengeSent makes RecvRequest send the page as soon
// as no body is left to read.
void HTTPMethodHandler::SendChallenge(HTTPAuthDigest* digest)
{
    const char* nonce = nullptr;
    bool stale = false;
    // With stale set, the client may repeat the request with the new nonce without asking its user
    // again.
    digest->GetNonce(&nonce, &stale);
    char value[256];
    snprintf(value, sizeof(value),
             stale ? "Digest realm=\"%s\", qop=\"auth\", nonce=\"%s\", opaque=\"%s\", stale=TRUE"
                   : "Digest realm=\"%s\", qop=\"auth\", nonce=\"%s\", opaque=\"%s\"",
             HTTP_DIGEST_REALM, nonce ? nonce : "", digest->GetOpaque() ? digest->GetOpaque() : "");
    responseHeader->SetHTTPStatus(HTTP_STATUS_401);
    responseHeader->AddField("WWW-Authenticate", value);
    responseHeader->SetContentType("text/html; charset=utf-8");
    AddOwnFramePolicy(responseHeader);
    // The size of the array includes the terminating zero, which is not part of the page.
    responseHeader->SetContentLength(sizeof(PAGE_401) - 1);
    challengeSent = true;
}

void HTTPMethodHandler::Send401Page()
{
    if (!socket) return;
    // For an answer without a body the length is still announced, but just the header bytes go
    // out; the copy of the page below then has length 0.
    size_t total = responseHeader->used + (withoutBody ? 0 : sizeof(PAGE_401) - 1);
    uint8* out = (uint8*)malloc(total);
    memcpy(out, responseHeader->buffer, responseHeader->used);
    memcpy(out + responseHeader->used, PAGE_401, total - responseHeader->used);
    sendingStarted = true;
    SendGroup* g = new SendGroup;
    // This kind makes SocketSendResult complete the request once the page has been confirmed.
    g->kind = SEND_CHALLENGE;
    pendingSends.push_back(g);
    socket->Send(out, total);
    free(out);
}

void HTTPMethodHandler::OnRequestUserPasswordResult(ExtendedHeader* meta)
{
    HTTPAuthDigest* digest = connection->GetAuthDigest();
    // An answer that no request waits for ends the request with a close. passwordPending is
    // cleared below before resuming, so a second answer ends up here as well.
    if (!passwordPending || !digest) {
        HLog(log,
             "#WARNING: %s::OnRequestUserPasswordResult(0x%x): Received user password, but there is not "
             "authentication process active (connection ID %u)",
             name, (unsigned)(uintptr_t)this, connection->GetConnectionId());
        Complete(true);
        return;
    }
    passwordPending = false;
    digest->SetUserPassword(meta->GetAuthUser(), meta->GetAuthPassword());
    StartRequest(parser, nullptr, 0, true);
}

// ---------------------------------------------------------------- plugin messages

void HTTPMethodHandler::AppResponse(uint16 type, uint32 parameter, const uint8* data, size_t length)
{
    // Selects the format in which the meta data of this message is decoded.
    uint16 version = dataSource ? dataSource->GetProtocolVersion() : 2;
    switch (type) {
    case WSM_SEND:
        SendData(parameter, data, length);
        return;
    case WSM_SEND_META_DATA: {
        ExtendedHeader meta(log, version);
        // Messages without data are accepted and leave meta empty; bytes that do not decode end
        // the request and close the connection.
        if (data && length && !meta.Decode(connection->GetConnectionId(), data, length)) {
            Complete(true);
            return;
        }
        responseCode = meta.GetStatusCode();
        size_t textLength = 0;
        const char* text = meta.GetStatusDescription(&textLength);
        free(responseText);
        // The status text is dropped if it contains a line end or a zero byte; GetStatusText then
        // writes the code with an empty text.
        responseText = text && SafeHeaderText(text, textLength) ? strdup(text) : nullptr;
        // A status line the peer would misread is not sent.
        if (responseCode < 100 || responseCode > 999) responseCode = 0;
        TakeExtraFields(&meta);
        // Borrowed for the duration of MetaDataReceived, so that a SendControlResponse made from
        // there can copy the encoded bytes. They are cleared afterwards because data belongs to
        // the caller.
        lastMetaData = data;
        lastMetaLength = data ? length : 0;
        MetaDataReceived(parameter, &meta);
        lastMetaData = nullptr;
        lastMetaLength = 0;
        return;
    }
    case WSM_RECV:
        RecvRequest(parameter);
        return;
    case WSM_MESSAGE_HANDLER_CLOSED: {
        // The control answer is still waiting for the rest of the body. Completing here would lose
        // it; ContinueDraining ends the request instead.
        if (draining == DRAIN_BEFORE_CONTROL) return;
        ExtendedHeader meta(log, version);
        if (data && length && !meta.Decode(connection->GetConnectionId(), data, length)) {
            Complete(true);
            return;
        }
        // Has to come before Complete, because it can still set closeAfter when the body does not
        // match its announced length.
        FinishResponse(parameter, &meta, data);
        Complete(closeAfter);
        return;
    }
    case WSM_REQUEST_USER_PASSWORD_RESULT: {
        ExtendedHeader meta(log, version);
        if (data && length && !meta.Decode(connection->GetConnectionId(), data, length)) {
            Complete(true);
            return;
        }
        OnRequestUserPasswordResult(&meta);
        return;
    }
    default:
        HLog(log, "#WARNING %s::AppResponse(0x%x): Unexpected id %u for connection %u", name,
             (unsigned)(uintptr_t)this, type, connection->GetConnectionId());
        // An unknown message means that plugin and server are out of step, so the connection is
        // not kept.
        Complete(true);
        return;
    }
}

void HTTPMethodHandler::SendControlResponse(uint32 code, ExtendedHeader* info)
{
    controlCode = code;
    // The answer is held back just while nothing has been sent and body bytes are outstanding. A
    // plain close has no answer to wait for and is carried out at once.
    if (HasBody() && BodyRemains() && code != HTTP_CONTROL_CLOSE && !sendingStarted) {
        // Answer once the body is read, so that the client sees the answer
        // and the connection stays in step.
        draining = DRAIN_BEFORE_CONTROL;
        free(controlInfoData);
        controlInfoData = nullptr;
        controlInfoLength = 0;
        // The plugin's meta data goes with its message; keep the bytes.
        if (info && lastMetaData && lastMetaLength) {
            controlInfoLength = lastMetaLength;
            controlInfoData = (uint8*)malloc(controlInfoLength);
            memcpy(controlInfoData, lastMetaData, controlInfoLength);
        }
        // If a receive is already under way, RecvRequest returns without starting another. The
        // pending one then ends in Deliver, which sees draining and carries on from there.
        RecvRequest(0);
        return;
    }
    bool closed = ControlAnswer(code, info);
    if (!closed) Complete(false);
}

// ---------------------------------------------------------------- response

void HTTPMethodHandler::SendResponseBytes(const uint8* data, size_t length, bool final, SendKind kind)
{
    if (!socket) return;
    if (withoutBody) {
        // Counted as sent, so that the body the header announced is whole.
        bodySent += length;
        // Clearing final as well keeps the closing chunk from being written, so at most the header
        // goes out.
        length = 0;
        final = false;
    }
    // The framing takes at most 19 bytes: CR LF, eight hex digits and CR LF are 12, and the
    // closing "\r\n0\r\n\r\n" adds 7. The 32 bytes of CHUNK_FRAMING also cover the zero that
    // snprintf appends.
    size_t need = length + CHUNK_FRAMING;
    if (headerPending) {
        // Built with the first bytes and not earlier, so that status, length and plugin fields are
        // settled. Its size is known after AddExtraFields, hence the order.
        BuildResponseHeader();
        AddExtraFields();
        need += responseHeader->used;
    }
    if (need > sendBufferSize) {
        // The old contents are not needed, so the buffer is replaced rather than reallocated with
        // a copy.
        free(sendBuffer);
        sendBufferSize = need;
        sendBuffer = (uint8*)malloc(sendBufferSize);
    }
    size_t used = 0;
    if (headerPending) {
        memcpy(sendBuffer, responseHeader->buffer, responseHeader->used);
        used = responseHeader->used;
        headerPending = false;
    }
    // An empty part must not become a chunk, because a chunk of size 0 ends the body for the
    // client.
    if (length) {
        if (chunkedResponse) {
            // The CR LF that ends a chunk travels in front of the next size.
            used += (size_t)snprintf((char*)sendBuffer + used, CHUNK_FRAMING, chunkWritten ? "\r\n%X\r\n" : "%X\r\n",
                                     (unsigned)length);
            // Parts of 26 and 5 bytes followed by the end go out as "1A\r\n" and data, "\r\n5\r\n"
            // and data, then "\r\n0\r\n\r\n". Without any data the end is just "0\r\n\r\n".
            chunkWritten = true;
        }
        memcpy(sendBuffer + used, data, length);
        used += length;
        bodySent += length;
    }
    if (final && chunkedResponse) {
        const char* end = chunkWritten ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
        size_t n = strlen(end);
        memcpy(sendBuffer + used, end, n);
        used += n;
    }
    if (!used) {
        // Nothing of it goes out (the body of a HEAD answer): the plugin
        // sends the next part at once.
        if (kind == SEND_PLUGIN_DATA) SendPlugin(WSM_SEND_RESULT, 0, nullptr, 0);
        return;
    }
    sendingStarted = true;
    SendGroup* g = new SendGroup;
    g->kind = kind;
    // Queued before Send, so that the entry exists when the confirmation arrives.
    pendingSends.push_back(g);
    socket->Send(sendBuffer, used);
}

void HTTPMethodHandler::SendData(uint32, const uint8* data, size_t length)
{
    sendingStarted = true;
    // With the header already out there is nothing to send for an empty part, so the plugin gets
    // its result directly. While the header is pending, an empty part still sends the header
    // alone.
    if ((!data || !length) && !headerPending) {
        SendPlugin(WSM_SEND_RESULT, 0, nullptr, 0);
        return;
    }
    SendResponseBytes(data, data ? length : 0, false, SEND_PLUGIN_DATA);
}

void HTTPMethodHandler::FinishResponse(uint32, ExtendedHeader*, const uint8*)
{
    // An empty final part: it sends the header if no data did, and the closing chunk if the
    // response is chunked.
    SendResponseBytes(nullptr, 0, true, SEND_FINAL);
    responseFinished = true;
    // A body that does not match what the header announced leaves the
    // client unable to find the next answer.
    if (lengthAnnounced && bodySent != announcedLength) closeAfter = true;
}

void HTTPMethodHandler::SocketSendResult()
{
    // Confirmations carry no identification; each one belongs to the oldest group. Every send that
    // gets confirmed therefore needs its entry, or the kinds shift against each other.
    SendGroup* g = pendingSends.front();
    if (!g) return;
    SendKind kind = g->kind;
    delete g;
    switch (kind) {
    case SEND_PLUGIN_DATA:
        SendPlugin(WSM_SEND_RESULT, 0, nullptr, 0);
        // Complete ignores the call if the plugin's closing message has already ended the request.
        if (responseFinished) Complete(closeAfter);
        break;
    case SEND_CHALLENGE:
        // A body too large to drain is still unread: the connection cannot
        // go on with the next request.
        Complete(BodyRemains());
        break;
    // Nothing to do for these: AppResponse calls Complete right after FinishResponse, and the
    // callers of ControlAnswer deal with the end of the request themselves.
    case SEND_FINAL:
    case SEND_CONTROL:
        break;
    }
}

// ---------------------------------------------------------------- request body

void HTTPMethodHandler::RecvRequest(uint32 size)
{
    // With the body fully read, the call leads to the 401 page, to the postponed control answer or
    // to an empty result, which tells the plugin that no more data follows.
    if (!BodyRemains()) {
        if (challengeSent) {
            Send401Page();
            return;
        }
        if (draining == DRAIN_BEFORE_CONTROL) {
            ContinueDraining();
            return;
        }
        SendPlugin(WSM_RECV_RESULT, 0, nullptr, 0);
        return;
    }
    if (bodyBuffer || receiving) {
        // One receive at a time: a second one before the first was answered
        // is the plugin's mistake, not the client's.
        HLog(log, "#WARNING %s::RecvRequest(0x%x): receive already pending for connection %u", name,
             (unsigned)(uintptr_t)this, connection->GetConnectionId());
        return;
    }
    // A size of 0 asks for whatever is there: the buffer gets 65535 bytes, and a plain body is
    // delivered as soon as it holds at least one.
    openSize = size == 0;
    bodyBufferSize = size ? size : OPEN_RECEIVE_SIZE;
    bodyBuffer = (uint8*)malloc(bodyBufferSize);
    bodyWritePosition = 0;
    if (chunkedRequest) {
        RunChunkDecoder();
        return;
    }
    size_t avail = bufferedLength - readPosition;
    size_t n = avail;
    // Example: 3000 bytes remain, the plugin asks for 1000 and 400 are buffered. 400 are copied,
    // remaining drops to 2600, and the socket is asked for 600 at offset 400.
    if (n > remaining) n = (size_t)remaining;
    if (n > bodyBufferSize) n = bodyBufferSize;
    if (n) {
        memcpy(bodyBuffer, buffered + readPosition, n);
        ConsumeBuffered(n);
        bodyWritePosition = n;
        remaining -= n;
    }
    // Deliver without touching the socket if the buffer is full, if an open request has some data
    // or if this was the end of the body.
    if (bodyWritePosition == bodyBufferSize || (openSize && bodyWritePosition) || remaining == 0) {
        Deliver();
        return;
    }
    size_t want = bodyBufferSize - bodyWritePosition;
    // Not asking beyond the body keeps bytes of the client's next request out of this buffer.
    if (want > remaining) want = (size_t)remaining;
    StartSocketReceive(bodyBuffer, bodyWritePosition, want, openSize);
}

void HTTPMethodHandler::StartSocketReceive(uint8* buffer, size_t offset, size_t length, bool partial)
{
    if (!socket) return;
    // Recorded before Recv is called. The start of the buffer tells RecvData whether body or
    // scratch was filled, and the write address identifies the receive in RecvCanceled and
    // TakeOutstandingReceive.
    receiving = true;
    receiveTarget = buffer;
    receivePointer = buffer + offset;
    socket->Recv(receivePointer, length, partial);
}

void HTTPMethodHandler::RecvData(const uint8*, size_t length)
{
    // Counts bytes read from the socket, chunk framing included, but not those that arrived
    // together with the request header. ContinueDraining holds it against MAX_DRAIN.
    receivedTotal += length;
    bool intoBody = receiving && receiveTarget == bodyBuffer;
    receiving = false;
    if (!bodyBuffer && intoBody) return;
    if (!chunkedRequest) {
        if (!bodyBuffer) return;
        // The socket has written behind the bytes already copied from the buffered input, so the
        // position just moves on.
        bodyWritePosition += length;
        remaining -= length <= remaining ? length : remaining;
        if (length == 0) {
            // The peer has nothing more to give.
            Complete(true);
            return;
        }
        Deliver();
        return;
    }
    if (intoBody) {
        // Pure chunk data: the receive was limited to what remained of the chunk, so no framing
        // can be among these bytes.
        bodyWritePosition += length;
        remaining -= length <= remaining ? length : remaining;
        if (remaining == 0) {
            chunkState = CHUNK_SIZE_LINE;
            expectCRLF = true;
        }
    }
    else if (scratch) {
        // Bytes from scratch can mix framing, data and even the next request, so they go through
        // the buffered input, where the decoder sorts them out.
        Buffer(scratch, length);
    }
    if (length == 0) {
        Complete(true);
        return;
    }
    // Takes up decoding where it stopped; chunkState, expectCRLF and remaining hold the position
    // between calls.
    if (bodyBuffer) RunChunkDecoder();
}

// Fetches framing bytes when it is unknown how many will come. The scratch buffer is allocated on
// first use and kept for later calls; RecvData copies its contents out.
void HTTPMethodHandler::ReceiveMore()
{
    if (!scratch) scratch = (uint8*)malloc(SCRATCH_SIZE);
    StartSocketReceive(scratch, 0, SCRATCH_SIZE, true);
}

// Works through the chunked body until bodyBuffer is full, the body ends, more input is needed or
// the framing is broken. It needs bodyBuffer to be allocated. "5\r\nhello\r\n0\r\n\r\n" with a
// large buffer passes size line, data, CR LF, size 0 and CR LF, and delivers the 5 bytes once.
void HTTPMethodHandler::RunChunkDecoder()
{
    for (;;) {
        size_t avail = bufferedLength - readPosition;
        // Taken anew in each round, since consuming moves the read position.
        const uint8* in = buffered + readPosition;
        if (expectCRLF) {
            // A single byte stays buffered, so a CR and LF that arrive in separate packets are
            // still compared together.
            if (avail < 2) {
                ReceiveMore();
                return;
            }
            if (in[0] != '\r' || in[1] != '\n') {
                HLog(log,
                     "#ERROR HTTPMethodHandler::RemoveCurCLRF(0x%x): Expected \\r\\n while handling received chunked "
                     "data not found!",
                     (unsigned)(uintptr_t)this);
                // A body that cannot be framed: 400 unless an answer is under way.
                Complete(true, sendingStarted ? nullptr : &HTTP_STATUS_400);
                return;
            }
            ConsumeBuffered(2);
            expectCRLF = false;
            if (chunkState == CHUNK_DONE) {
                // The body ends here; what follows is the next request.
                size_t rest = bufferedLength - readPosition;
                if (rest) {
                    free(surplus);
                    surplus = (uint8*)malloc(rest);
                    memcpy(surplus, buffered + readPosition, rest);
                    surplusLength = rest;
                    ConsumeBuffered(rest);
                }
                Deliver();
                return;
            }
            continue;
        }
        if (chunkState == CHUNK_SIZE_LINE) {
            if (!avail) {
                ReceiveMore();
                return;
            }
            size_t used = chunkSizeParser.ParseData(in, avail);
            // Consumed even if the line is incomplete: the parser keeps what it has seen, and the
            // next call continues with the bytes that follow.
            ConsumeBuffered(used);
            if (chunkSizeParser.parseResult == HTTP_PARSE_BAD_MESSAGE) {
                HLog(log,
                     "#ERROR HTTPMethodHandler::GetNextChunkSize(0x%x): Webserver receives chunk encoded data for "
                     "connection %u, but coud not found \\r\\n after the chunk size!",
                     (unsigned)(uintptr_t)this, connection->GetConnectionId());
                Complete(true, sendingStarted ? nullptr : &HTTP_STATUS_400);
                return;
            }
            if (chunkSizeParser.parseResult != HTTP_PARSE_COMPLETE) {
                ReceiveMore();
                return;
            }
            if (chunkSizeParser.size == 0) {
                // Size 0 marks the last chunk. The CR LF that is still expected ends the body and
                // not just a chunk.
                chunkState = CHUNK_DONE;
                expectCRLF = true;
            }
            else {
                remaining = chunkSizeParser.size;
                chunkState = CHUNK_DATA;
            }
            continue;
        }
        if (chunkState == CHUNK_DATA) {
            // Copies the smallest of what is buffered, what fits and what belongs to this chunk. A
            // chunk of 1500 bytes with a buffer of 1000 delivers 1000 and stays in CHUNK_DATA with
            // 500 remaining for the next request.
            size_t space = bodyBufferSize - bodyWritePosition;
            size_t n = avail;
            if (n > space) n = space;
            if (n > remaining) n = (size_t)remaining;
            if (n) {
                memcpy(bodyBuffer + bodyWritePosition, in, n);
                bodyWritePosition += n;
                ConsumeBuffered(n);
                remaining -= n;
            }
            if (remaining == 0) {
                chunkState = CHUNK_SIZE_LINE;
                expectCRLF = true;
            }
            // Tested after the state was updated, so that the next RecvRequest starts with the CR
            // LF if the chunk ended exactly at the end of the buffer.
            if (bodyWritePosition == bodyBufferSize) {
                Deliver();
                return;
            }
            // The buffered input is used up here, with room left and the chunk unfinished. The
            // rest is read straight into the body buffer, limited to the chunk so that its CR LF
            // stays out.
            if (remaining) {
                space = bodyBufferSize - bodyWritePosition;
                StartSocketReceive(bodyBuffer, bodyWritePosition, space < remaining ? space : (size_t)remaining,
                                   true);
                return;
            }
            continue;
        }
        // CHUNK_DONE without a CR LF to read: the body was complete already.
        Deliver();
        return;
    }
}

void HTTPMethodHandler::Deliver()
{
    uint8* body = bodyBuffer;
    size_t length = bodyWritePosition;
    // Cleared before anything is called, because ContinueDraining asks for the next piece through
    // RecvRequest, which refuses as long as bodyBuffer is set.
    bodyBuffer = nullptr;
    bodyWritePosition = 0;
    if (draining) {
        free(body);
        ContinueDraining();
        return;
    }
    SendPlugin(WSM_RECV_RESULT, 0, body, length);
    free(body);
}

// Called after each dropped piece: it reads the next one, or sends the postponed answer once the
// body has ended or 5 MiB (0x500000) have come from the socket.
void HTTPMethodHandler::ContinueDraining()
{
    if (BodyRemains() && receivedTotal < MAX_DRAIN) {
        RecvRequest(0);
        return;
    }
    // The 401 page goes out even if body bytes are left; SocketSendResult then completes with a
    // close, because BodyRemains is still true.
    if (draining == DRAIN_BEFORE_401) {
        Send401Page();
        return;
    }
    draining = DRAIN_NONE;
    if (BodyRemains()) {
        // Too much to read just for an error answer: leave without one.
        ControlAnswer(HTTP_CONTROL_CLOSE, nullptr);
        Complete(true);
        return;
    }
    ExtendedHeader info(log, dataSource ? dataSource->GetProtocolVersion() : 2);
    // The kept bytes are decoded afresh, since the ExtendedHeader passed to SendControlResponse
    // was gone by now. If that fails, the control answer goes out without further information.
    bool haveInfo = controlInfoData && info.Decode(connection->GetConnectionId(), controlInfoData, controlInfoLength);
    bool closed = ControlAnswer(controlCode, haveInfo ? &info : nullptr);
    if (!closed) Complete(false);
}

// ---------------------------------------------------------------- connection events

void HTTPMethodHandler::Close()
{
    // The 503 is reported just when the plugin is gone and no part of an answer has been started;
    // after that a status could no longer be sent in place of the answer.
    Complete(true, !dataSource && !sendingStarted ? &HTTP_STATUS_503 : nullptr);
}

void HTTPMethodHandler::SocketShutdown()
{
    // The connection has deleted the socket.
    socket = nullptr;
    // Later calls find a null socket, and the send and receive functions here return without using
    // it.
    Complete(true);
}

void HTTPMethodHandler::DataSourceClosed()
{
    // From now on SendPlugin drops its messages, and Close reports 503 if no answer was begun. The
    // request itself is not ended here.
    dataSource = nullptr;
}
