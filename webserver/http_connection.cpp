#include "webserver/http_connection.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/debug.h"
#include "runtime/hash.h"
#include "runtime/json_io.h"
#include "runtime/str.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/plugin/http_auth_digest.h"
#include "webserver/http_data_consumer.h"
#include "webserver/http_datasource.h"
#include "webserver/http_passthrough_handler.h"
#include "webserver/http_server_handlers.h"
#include "webserver/http_websocket_handler.h"
#include "webserver/webserver.h"
#include "webserver/plugin/webserver_message.h"

using namespace HTTPLib;

namespace {

constexpr size_t RECEIVE_BUFFER_SIZE = 8192;

const char ROOT_OPTIONS_REPLY[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: httpd/unix-directory\r\n"
                                  "Allow: GET,POST,PUT,PROPFIND,MOVE,COPY,MKCOL,DELETE,OPTIONS\r\n\r\n";

const char PAGE_404[] = "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body><h1>404 Not "
                        "Found</h1>The requested URL was not found on this server.</body></html>";
const char PAGE_400[] = "<!DOCTYPE html><html><head><title>400 Bad Request</title></head><body><h1>400 Bad "
                        "Request</h1>Your client has issued a malformed or illegal request.</body></html>";
const char PAGE_401[] = "<!DOCTYPE html><html><head><title>401 Unauthorized</title></head><body><h1>401 "
                        "Unauthorized</h1>The requested URL was not authorized.</body></html>";
const char PAGE_500[] = "<!DOCTYPE html><html><head><title>500 Internal server error</title></head><body><h1>500 "
                        "Internal server error</h1>Not implemented on this server.</body></html>";
const char PAGE_403[] = "<!DOCTYPE html><html><head><title>403 Forbidden</title></head><body><h1>403 "
                        "Forbidden</h1>This server answers only pages of this machine.</body></html>";

const char PAGE_307_START[] = "<html><head><meta http-equiv=\"content-type\" content=\"text/html;charset=utf-8\">"
                              "<title>307 Moved</title></head><body><h1>307 Moved</h1>That page you have requested "
                              "had been moved temporarily. Please update your bookmarks and click <a href=\"";
const char PAGE_307_END[] = "\">here</a> to proceed.</body></html>";
constexpr size_t PAGE_307_LIMIT = 8276;

const char PAGE_302_START[] = "<html><head><meta http-equiv=\"content-type\" content=\"text/html;charset=utf-8\">"
                              "<title>302 Moved</title></head><body><h1>302 Moved</h1>Please accesss to the page "
                              "by clicking <a href=\"";
const char PAGE_302_END[] = "\">here</a>.</body></html>";
constexpr size_t PAGE_302_LIMIT = 8217;

const char PAGE_TLS_START[] = "<html><head><meta http-equiv=\"content-type\" content=\"text/html;charset=utf-8\">"
                              "<title>302 Moved</title></head><body><h1>302 Moved</h1>TLS access required. Please "
                              "accesss to the page using HTTPS";
const char PAGE_TLS_LINK[] = " or click <a href=\"https://";
const char PAGE_TLS_LINK_END[] = "\">here</a>.</body></html>";
const char PAGE_TLS_NO_HOST_END[] = ".</body></html>";
constexpr size_t PAGE_TLS_LIMIT = 8257;

const char CONTENT_TYPE_HTML[] = "text/html; charset=utf-8";

// The answers the server gives of its own with a fixed status and page.
struct OwnPage {
    uint32 code;         // HTTP_CONTROL_*
    const char* status;
    const char* page;    // null: no body
    bool htmlType;       // the page is sent as HTML (else without a type)
    bool close;          // the connection ends after it
};

const OwnPage ownPages[] = {
    { HTTP_CONTROL_VERSION, "505 HTTP Version Not Supported", nullptr, false, false },
    { HTTP_CONTROL_NOT_FOUND, "404 Not Found", PAGE_404, true, false },
    // A request that could not be read leaves unknown where the next one
    // begins (RFC 9112 6.3): nothing after it is read.
    { HTTP_CONTROL_BAD_REQUEST, "400 Bad Request", PAGE_400, true, true },
    { HTTP_CONTROL_NOT_IMPLEMENTED, "501 Not Implemented", nullptr, false, false },
    { HTTP_CONTROL_LENGTH_REQUIRED, "411 Length Required", nullptr, false, false },
    { HTTP_CONTROL_UNAUTHORIZED, "401 Unauthorized", PAGE_401, true, false },
    { HTTP_CONTROL_FORBIDDEN, "403 Forbidden", PAGE_403, true, true },
    { HTTP_CONTROL_INTERNAL_ERROR, "500 Internal Server Error", PAGE_500, false, false },
};

const OwnPage* FindOwnPage(uint32 code)
{
    for (const OwnPage& p : ownPages)
        if (p.code == code) return &p;
    return nullptr;
}

// What exec context the connection's posted work carries.
const uintptr_t EXEC_CONTINUE = 0;
const uintptr_t EXEC_REMOVE = 1;

void CLog(IInstanceLog* log, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));

void CLog(IInstanceLog* log, const char* fmt, ...)
{
    if (!log || !(log->logFlags & LOG_WEBSERVER)) return;
    va_list args;
    va_start(args, fmt);
    Debug::Instance()->vprintf(log->GetLogName(), log->GetLogDomain(), fmt, args, false);
    va_end(args);
}

// Text echoed into a page is escaped so that it stays text.
void AppendHtmlEscaped(std::string* out, const char* text)
{
    for (const char* p = text; *p; p++) {
        switch (*p) {
        case '&': out->append("&amp;"); break;
        case '<': out->append("&lt;"); break;
        case '>': out->append("&gt;"); break;
        case '"': out->append("&quot;"); break;
        case '\'': out->append("&#39;"); break;
        default: out->push_back(*p); break;
        }
    }
}

// Text echoed into a Location field: bytes that could end or bend the field
// line are percent-encoded.
std::string LocationText(const char* text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p <= 0x20 || *p >= 0x7f) {
            out.push_back('%');
            out.push_back(hex[*p >> 4]);
            out.push_back(hex[*p & 15]);
        }
        else {
            out.push_back((char)*p);
        }
    }
    return out;
}

bool SafeFieldText(const char* text)
{
    return !strpbrk(text, "\r\n");
}

bool IsStateChanging(int method)
{
    switch (method) {
    case HTTP_METHOD_POST:
    case HTTP_METHOD_PUT:
    case HTTP_METHOD_MKCOL:
    case HTTP_METHOD_COPY:
    case HTTP_METHOD_MOVE:
    case HTTP_METHOD_DELETE:
    case HTTP_METHOD_LOCK:
    case HTTP_METHOD_UNLOCK:
    case HTTP_METHOD_PROPPATCH:
    case HTTP_METHOD_PATCH:
        return true;
    default:
        return false;
    }
}

// Compares two texts in time that does not depend on where they differ.
bool SameSecret(const char* a, const char* b)
{
    size_t la = strlen(a);
    size_t lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

HTTPConnection::HTTPConnection(Webserver* server, IInstanceLog* log, uint32 connectionId, bool tls,
                               bool upgradeRequired, bool loopback)
    : server(server), log(log), socket(nullptr), connectionId(connectionId), parser(new HTTPParser()),
      methodHandler(nullptr), dataSource(nullptr), registeredPath(nullptr), prefixLength(0), targetVacated(false),
      registeredSource(nullptr), consumer(nullptr), responseHeader(new HTTPHEader()), closing(false),
      sourceGone(false), receiveBuffer((uint8*)malloc(RECEIVE_BUFFER_SIZE)), receiveBufferSize(RECEIVE_BUFFER_SIZE),
      receiveOffset(0), receivePending(false), pipelined(nullptr), pipelinedLength(0), orphanSends(0),
      digest(nullptr), flags(0), persistentFlags(0), keepRaw(false), removeScheduled(false),
      requestTimer(server->GetIoMux(), this), waiting(WAIT_NONE)
{
    if (tls) flags |= HTTP_FLAG_TLS;
    if (upgradeRequired && !tls) flags |= HTTP_FLAG_UPGRADE_REQUIRED;
    flags |= HTTP_FLAG_KEEP_ALIVE;
    if (loopback) flags |= HTTP_FLAG_LOOPBACK;
    persistentFlags = flags;
    server->AddConnection(this);
}

HTTPConnection::~HTTPConnection()
{
    if (loginWaiting && server->GetLoginGuard()) server->GetLoginGuard()->Withdraw(this);
    delete methodHandler;
    for (HTTPMethodHandler* h : finished) delete h;
    for (HTTPDataConsumer* c : finishedConsumers) delete c;
    if (registeredSource) registeredSource->RemoveConnection(this);
    delete consumer;
    delete parser;
    delete responseHeader;
    delete digest;
    free(receiveBuffer);
    free(pipelined);
}

int HTTPConnection::compare(const void* key)
{
    uint32 k = *(const uint32*)key;
    return k < connectionId ? -1 : k > connectionId ? 1 : 0;
}

int HTTPConnection::compare(btree* node)
{
    uint32 k = static_cast<HTTPConnection*>(node)->connectionId;
    return k < connectionId ? -1 : k > connectionId ? 1 : 0;
}

HTTPDigestHostManager* HTTPConnection::GetDigestHostManager()
{
    return server->GetDigestHostManager();
}

void HTTPConnection::SetAuthDigest(HTTPAuthDigest* d)
{
    if (digest && digest != d) delete digest;
    digest = d;
}

void HTTPConnection::RegisterWebsocket(UWebserverWebsocket* websocket)
{
    server->RegisterWebsocket(websocket);
}

void HTTPConnection::UnregisterWebsocket(UWebserverWebsocket* websocket)
{
    server->UnregisterWebsocket(websocket);
}

// ---------------------------------------------------------------- socket

void HTTPConnection::SocketAcceptComplete(ISocket* s)
{
    socket = s;
    AwaitRequest(false);
    StartReceive();
}

void HTTPConnection::AwaitRequest(bool idle)
{
    if (closing) return;
    waiting = idle ? WAIT_IDLE : WAIT_HEADER;
    requestTimer.Start(idle ? server->GetIdleTimeoutMs() : server->GetHeaderTimeoutMs());
}

void HTTPConnection::TimerOnTimeout(ITimer*)
{
    if (waiting == WAIT_NONE || closing || methodHandler) return;
    CLog(log, "HTTPConnection(0x%x)::TimerOnTimeout connection %u closed, %s", (unsigned)(uintptr_t)this,
         connectionId, waiting == WAIT_IDLE ? "idle" : "request header not complete");
    waiting = WAIT_NONE;
    Close();
}

void HTTPConnection::StartReceive()
{
    if (!socket || closing || receivePending) return;
    if (!receiveBuffer || receiveBufferSize < RECEIVE_BUFFER_SIZE) {
        free(receiveBuffer);
        receiveBuffer = (uint8*)malloc(RECEIVE_BUFFER_SIZE);
        receiveBufferSize = RECEIVE_BUFFER_SIZE;
    }
    receiveOffset = 0;
    receivePending = true;
    socket->Recv(receiveBuffer, receiveBufferSize, true);
}

void HTTPConnection::SocketRecvResult(ISocket* s, void* buffer, size_t length)
{
    if (s != socket) return;
    if (!(receivePending && buffer == receiveBuffer + receiveOffset)) {
        // A receive of the handler: body bytes or a websocket's frames.
        if (methodHandler) methodHandler->RecvData((const uint8*)buffer, length);
        return;
    }
    receivePending = false;
    size_t total = receiveOffset + length;
    receiveOffset = 0;
    if (sourceGone || closing) return;
    ProcessInput(receiveBuffer, total);
}

void HTTPConnection::SocketRecvCanceled(ISocket*, void* buffer)
{
    if (receivePending && buffer == receiveBuffer + receiveOffset) {
        receivePending = false;
        return;
    }
    if (methodHandler) methodHandler->RecvCanceled(buffer);
}

void HTTPConnection::SocketSendResult(ISocket*)
{
    if (orphanSends > 0) {
        orphanSends--;
        return;
    }
    if (methodHandler) methodHandler->SocketSendResult();
}

void HTTPConnection::SocketShutdown(ISocket* s, uint32_t)
{
    closing = true;
    if (loginWaiting) {
        loginWaiting = false;
        loginRest.clear();
        if (server->GetLoginGuard()) server->GetLoginGuard()->Withdraw(this);
    }
    if (s != socket) {
        CLog(log, "HTTPConnection::SocketShutdown(0x%x, 0x%x): socket accept for connectionID %u failed\n",
             (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)s, connectionId);
        delete s;
        if (socket) return;
    }
    else {
        delete socket;
        socket = nullptr;
    }
    receivePending = false;
    if (methodHandler) {
        methodHandler->SocketShutdown();
        return;
    }
    ScheduleRemove();
}

void HTTPConnection::ScheduleRemove()
{
    if (removeScheduled) return;
    removeScheduled = true;
    LeaveDataSource();
    server->GetIoMux()->SetExec(this, (void*)EXEC_REMOVE);
}

void HTTPConnection::ShutdownSocket()
{
    if (socket)
        socket->Shutdown();
    else
        ScheduleRemove();
}

// ---------------------------------------------------------------- requests

void HTTPConnection::ProcessInput(const uint8* data, size_t length)
{
    // The first byte of the next request: from now on its header is timed.
    if (waiting == WAIT_IDLE && length) AwaitRequest(false);
    size_t consumed = parser->ParseData(data, length, this);
    if (parser->parseResult != HTTP_PARSE_MORE_DATA) {
        waiting = WAIT_NONE;
        requestTimer.Cancel();
        headerSeen = true;
    }
    if (keepRaw) rawHead.append((const char*)data, consumed);
    switch (parser->parseResult) {
    case HTTP_PARSE_MORE_DATA:
        StartReceive();
        return;
    case HTTP_PARSE_BAD_MESSAGE:
        if (parser->refusal) {
            // A request that cannot be framed or read one way only, or whose
            // first line we cannot take: the client learns why, and nothing
            // after it is read.
            LeaveDataSource();
            uint32 code = parser->refusal == 403   ? HTTP_CONTROL_FORBIDDEN
                          : parser->refusal == 501 ? HTTP_CONTROL_NOT_IMPLEMENTED
                          : parser->refusal == 505 ? HTTP_CONTROL_VERSION
                                                   : HTTP_CONTROL_BAD_REQUEST;
            OwnAnswer(code, true);
            return;
        }
        Close();
        return;
    case HTTP_PARSE_REFUSED:
        return;
    default:
        break;
    }
    const uint8* rest = data + consumed;
    size_t restLength = length - consumed;

    // Only this machine's own names: a page elsewhere that made a browser
    // resolve its name to our address gets nothing.
    bool hostOk = parser->host ? server->IsLoopbackHost(parser->host) : parser->version < 0x101;
    if (!hostOk) {
        CLog(log, "HTTPConnection(0x%x)::ProcessInput request for a foreign host refused", (unsigned)(uintptr_t)this);
        OwnAnswer(HTTP_CONTROL_FORBIDDEN, true);
        return;
    }
    // The log's own port serves the log alone: no websocket (the pages'
    // session would answer one at any address below theirs).
    if (server->IsRefusedAtLogHost(parser->host, parser->target, atLogPort) ||
        (atLogPort && parser->upgradeToWebsocket)) {
        OwnAnswer(HTTP_CONTROL_NOT_FOUND, true);
        return;
    }
    if (ownTarget == OWN_ROOT) {
        SendDefaultPathRedirect(server->GetDefaultPath());
        return;
    }
    if (ownTarget == OWN_NO_ICON) {
        SendNoIcon();
        return;
    }
    if (IsWorkerScriptRequest()) {
        RefuseWorkerScript();
        return;
    }
    if (flags & HTTP_FLAG_UPGRADE_REQUIRED) {
        SendTlsRedirect();
        return;
    }
    uint8 keep = 0;
    if (parser->version == 0x100)
        keep = (parser->connectionOptions & HTTP_CONNECTION_KEEP_ALIVE) ? HTTP_FLAG_KEEP_ALIVE : 0;
    else
        keep = (parser->connectionOptions & HTTP_CONNECTION_CLOSE) ? 0 : HTTP_FLAG_KEEP_ALIVE;
    flags = (uint8)((flags & ~HTTP_FLAG_KEEP_ALIVE) | keep);
    if (parser->ifNoneMatch) flags |= HTTP_FLAG_IF_NONE_MATCH;
    ChooseMethodHandler(rest, restLength);
}

bool HTTPConnection::RequestLineParsed(HTTPParser* p)
{
    keepRaw = false;
    rawHead.clear();
    if (p->status && p->status->code != 200) {
        SendStatusLine(*p->status, true);
        return false;
    }
    if (p->version != 0x100 && p->version != 0x101) {
        responseHeader->SetHTTPVersion(1, 1);
        CLog(log,
             "#ERROR HTTPConnection::CheckConnectionParameters(0x%x): HTTPConnection - Client requested unsupported "
             "HTTP version (%u.%u)",
             (unsigned)(uintptr_t)this, p->version >> 8, p->version & 0xff);
        // The rest of the request is not read: the connection ends here.
        OwnAnswer(HTTP_CONTROL_VERSION, true);
        return false;
    }
    responseHeader->SetHTTPVersion(p->version >> 8, p->version & 0xff);
    if (p->method == HTTP_METHOD_SYSCLIENT) return true;

    p->NormalizeRequestTarget();
    const char* t = p->target ? p->target : "";
    const char* afterSlash = *t == '/' ? t + 1 : t;
    ownTarget = OWN_NONE;
    if (*afterSlash == 0 || (*afterSlash == '*' && afterSlash[1] == 0)) {
        if (p->method == HTTP_METHOD_OPTIONS) {
            SendRootOptions();
            return false;
        }
        if (!server->GetDefaultPath()) {
            OwnAnswer(HTTP_CONTROL_BAD_REQUEST, true);
            return false;
        }
        // Where it leads is said once the host is read: a host or port that
        // serves the log alone has no page to lead to.
        ownTarget = OWN_ROOT;
    }

    registeredPath = nullptr;
    prefixLength = 0;
    targetVacated = false;
    HTTPDataSource* source = nullptr;
    if (ownTarget != OWN_ROOT) source = server->GetDataSourceForPath(t, &registeredPath, &prefixLength, &targetVacated);
    // A browser asks for "/favicon.ico" at each page it shows; no service
    // has an icon there, and a 404 would be an error in its console. HEAD
    // is answered as GET: tools ask with it whether the address holds.
    if (!source && !targetVacated && (p->method == HTTP_METHOD_GET || p->method == HTTP_METHOD_HEAD) &&
        !strncmp(t, "/favicon.ico", 12) && (t[12] == 0 || t[12] == '?'))
        ownTarget = OWN_NO_ICON;
    if (source && registeredPath) {
        dataSource = source;
    }
    else if (targetVacated) {
        dataSource = nullptr;
        registeredPath = nullptr;
        return true;
    }
    else {
        consumer = new HTTPDataConsumer(server, server->GetIoMux(), this);
        dataSource = consumer;
        registeredPath = consumer->GetPath();
        prefixLength = 0;
    }
    dataSource->AddConnection(this);
    registeredSource = dataSource;
    // A passthrough plugin gets the request head as the client sent it.
    if (registeredPath->kinds & HTTP_PATH_KIND_PASSTHROUGH) keepRaw = true;
    return true;
}

// The head of a passthrough's request (its field lines and the empty line)
// as the parser read it: without the Cookie lines it dropped past the
// bound and any field of the client's that says what was dropped, with our
// own saying it instead.
std::string HTTPConnection::PassedHead(const std::string& head) const
{
    if (parser->droppedLines.empty() && !strcasestr(head.c_str(), HTTP_DROPPED_COOKIES_FIELD)) return head;
    std::string out;
    const size_t fieldLength = sizeof(HTTP_DROPPED_COOKIES_FIELD) - 1;
    unsigned line = 0;
    for (size_t at = 0; at < head.size();) {
        size_t lf = head.find('\n', at);
        size_t end = lf == std::string::npos ? head.size() : lf + 1;
        bool last = head[at] == '\n' || (head[at] == '\r' && end - at == 2);
        if (last) {
            if (!parser->droppedCookieNames.empty())
                out += std::string(HTTP_DROPPED_COOKIES_FIELD) + ": " + parser->droppedCookieNames + "\r\n";
            out.append(head, at, std::string::npos);
            break;
        }
        bool dropped = std::find(parser->droppedLines.begin(), parser->droppedLines.end(), line) !=
                       parser->droppedLines.end();
        bool claimed = !strncasecmp(head.c_str() + at, HTTP_DROPPED_COOKIES_FIELD, fieldLength) &&
                       at + fieldLength < head.size() && head[at + fieldLength] == ':';
        if (!dropped && !claimed) out.append(head, at, end - at);
        line++;
        at = end;
    }
    return out;
}

void HTTPConnection::ChooseMethodHandler(const uint8* data, size_t length)
{
    int method = parser->method;
    if (method == HTTP_METHOD_SYSCLIENT) {
        LocalLogin(data, length);
        return;
    }
    bool hasBody = parser->contentLength > 0 || parser->IsChunkedTransfer();
    // What follows a request without a body that we answer ourselves is the
    // client's next request: it is answered in its turn.
    if (targetVacated) {
        if (!hasBody) KeepPipelined(data, length);
        // The plugin of this path went away; a restarted one registers it
        // again, so the client is asked to come back.
        SendStatusLine(HTTP_STATUS_503, hasBody);
        if (!hasBody) FinishOwnAnswer(false);
        return;
    }
    bool websocket = method == HTTP_METHOD_GET && parser->upgradeToWebsocket;
    if (websocket && parser->version < 0x101) {
        // The upgrade exists from HTTP/1.1 on (RFC 6455 4.1).
        OwnAnswer(HTTP_CONTROL_BAD_REQUEST, true);
        return;
    }
    if (parser->origin && (websocket ? !server->IsPageOrigin(parser->origin)
                                     : IsStateChanging(method) && !server->IsOwnOrigin(parser->origin))) {
        CLog(log, "HTTPConnection(0x%x)::ChooseMethodHandler request from a foreign origin refused",
             (unsigned)(uintptr_t)this);
        OwnAnswer(HTTP_CONTROL_FORBIDDEN, true);
        return;
    }

    HTTPDataSource* source = dataSource;
    HTTPRegisteredPath* path = registeredPath;
    size_t prefix = prefixLength;
    dataSource = nullptr;
    registeredPath = nullptr;
    HTTPMethodHandler* h = nullptr;
    if (path->kinds & HTTP_PATH_KIND_PASSTHROUGH) {
        // The handler gets the head without its request line, then the rest.
        size_t lf = rawHead.find('\n');
        std::string raw = lf == std::string::npos ? std::string() : PassedHead(rawHead.substr(lf + 1));
        raw.append((const char*)data, length);
        keepRaw = false;
        rawHead.clear();
        h = new HTTPPassthroughHandler(this, path, prefix, source, socket, log, flags, (flags & HTTP_FLAG_TLS) != 0);
        methodHandler = h;
        h->OnRequest(parser, (const uint8*)raw.data(), raw.size());
        return;
    }
    uint32 kind = websocket ? HTTP_PATH_KIND_WEBSOCKET : HTTP_PATH_KIND_HTTP;
    if (!(path->kinds & kind)) {
        if (!hasBody) KeepPipelined(data, length);
        OwnAnswer(HTTP_CONTROL_NOT_FOUND, hasBody);
        return;
    }
    switch (method) {
    case HTTP_METHOD_GET:
        if (websocket)
            h = new HTTPWebsocketHandler(this, path, prefix, source, socket, log, flags);
        else
            h = new HTTPGetHandler(this, path, prefix, source, socket, log, flags);
        break;
    case HTTP_METHOD_HEAD:
        // Every general-purpose server takes HEAD (RFC 9110 9.3.2): the GET
        // answer's status and fields, Content-Length included, without its
        // body.
        h = new HTTPGetHandler(this, path, prefix, source, socket, log, flags);
        h->AnswerWithoutBody();
        break;
    case HTTP_METHOD_POST:
        h = new HTTPPostHandler(this, path, prefix, source, socket, log, flags);
        break;
    case HTTP_METHOD_OPTIONS:
        h = new HTTPOptionsHandler(this, path, prefix, source, socket, log, flags);
        break;
    case HTTP_METHOD_PUT:
    case HTTP_METHOD_PROPFIND:
    case HTTP_METHOD_MKCOL:
    case HTTP_METHOD_COPY:
    case HTTP_METHOD_MOVE:
    case HTTP_METHOD_DELETE:
    case HTTP_METHOD_LOCK:
    case HTTP_METHOD_UNLOCK:
    case HTTP_METHOD_PROPPATCH: {
        uint16 type = method == HTTP_METHOD_PUT        ? WSM_PUT_REQUEST
                      : method == HTTP_METHOD_PROPFIND ? WSM_PROPFIND_REQUEST
                      : method == HTTP_METHOD_MKCOL    ? WSM_MKCOL_REQUEST
                      : method == HTTP_METHOD_COPY     ? WSM_COPY_REQUEST
                      : method == HTTP_METHOD_MOVE     ? WSM_MOVE_REQUEST
                      : method == HTTP_METHOD_DELETE   ? WSM_DELETE_REQUEST
                      : method == HTTP_METHOD_LOCK     ? WSM_LOCK_REQUEST
                      : method == HTTP_METHOD_UNLOCK   ? WSM_UNLOCK_REQUEST
                                                       : WSM_PROPPATCH_REQUEST;
        h = new HTTPWebdavHandler(this, path, prefix, source, socket, log, flags, type);
        break;
    }
    default:
        CLog(log, "HTTPConnection::GetMethodHandlerForRequest(0x%x, 0x%x): got unsupported request method %s",
             (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)socket, HTTPMethodText(method));
        if (!hasBody) KeepPipelined(data, length);
        OwnAnswer(HTTP_CONTROL_NOT_IMPLEMENTED, hasBody);
        return;
    }
    methodHandler = h;
    h->OnRequest(parser, data, length);
}

// The system client's local login. It keeps to the program's count of
// wrong passwords as every other login does, and a login line (its nonce
// and digest) is taken once: one seen again, read off the wire or a log,
// is refused like a wrong password.
void HTTPConnection::LocalLogin(const uint8* data, size_t length)
{
    const char* password = server->GetServerPassword();
    const char* t = parser->target;
    std::string nonce, received;
    if ((flags & HTTP_FLAG_LOOPBACK) && t && *t == '/' && password && *password) {
        std::string text(t + 1);
        url_decode_in_place(&text[0]);
        text.resize(strlen(text.c_str()));
        json_io json(&text[0]);
        if (json.decode()) {
            uint16 base = json.get_object(JSON_ID_NONE, nullptr);
            const char* d = base != JSON_ID_NONE ? json.get_string(base, "digest") : nullptr;
            const char* n = base != JSON_ID_NONE ? json.get_string(base, "nonce") : nullptr;
            if (d && n) {
                received = d;
                nonce = n;
                loginOffered = true;
            }
        }
        std::fill(text.begin(), text.end(), 0);
    }
    if (!loginOffered) {
        // Nothing to compare: no guess either.
        LocalLoginDone(false, data, length);
        return;
    }
    loginNonce.swap(nonce);
    loginDigest.swap(received);
    IWebserverLoginGuard* guard = server->GetLoginGuard();
    IWebserverLoginGuard::Turn turn = IWebserverLoginGuard::Turn::Now;
    if (guard && socket) {
        char address[64] = "";
        uint16_t port = 0;
        socket->GetRemoteAddress(address, sizeof(address), &port);
        // A browser names the page's origin on a request of this method.
        loginFromPage = parser->origin != nullptr;
        turn = guard->Ask(address, port, (flags & HTTP_FLAG_TLS) != 0, loginFromPage, this);
    }
    if (turn == IWebserverLoginGuard::Turn::Wait) {
        // The bytes behind the login wait with it.
        loginWaiting = true;
        loginRest.assign(data, data + length);
        return;
    }
    LocalLoginCompare(data, length);
}

void HTTPConnection::WebserverLoginTurn()
{
    if (!loginWaiting) return;
    loginWaiting = false;
    std::vector<uint8> rest;
    rest.swap(loginRest);
    if (closing || !socket) return;
    LocalLoginCompare(rest.data(), rest.size());
}

void HTTPConnection::LocalLoginCompare(const uint8* data, size_t length)
{
    const char* password = server->GetServerPassword();
    hash h;
    h.init(HASH_SHA256);
    h.update(loginNonce.data(), loginNonce.size());
    h.update(password, strlen(password));
    uint8 d[32];
    h.final(d);
    char expected[65];
    hex_encode(d, sizeof(d), expected);
    bool ok = SameSecret(expected, loginDigest.c_str()) && server->UseLocalLoginNonce(loginNonce.c_str());
    memset(expected, 0, sizeof(expected));
    IWebserverLoginGuard* guard = server->GetLoginGuard();
    if (guard && socket) {
        char address[64] = "";
        uint16_t port = 0;
        socket->GetRemoteAddress(address, sizeof(address), &port);
        guard->Counted(address, port, (flags & HTTP_FLAG_TLS) != 0, loginFromPage, ok);
    }
    LocalLoginDone(ok, data, length);
}

void HTTPConnection::LocalLoginDone(bool ok, const uint8* data, size_t length)
{
    loginOffered = false;
    std::fill(loginDigest.begin(), loginDigest.end(), 0);
    loginDigest.clear();
    loginNonce.clear();
    if (!ok) {
        KeepPipelined(data, length);
        OwnAnswer(HTTP_CONTROL_UNAUTHORIZED, false);
        return;
    }
    flags |= HTTP_FLAG_LOGGED_IN;
    persistentFlags |= HTTP_FLAG_LOGGED_IN;
    LeaveDataSource();
    if (length) {
        // What came behind the login is the next request.
        ProcessInput(data, length);
        return;
    }
    AwaitRequest(true);
    StartReceive();
}

// ---------------------------------------------------------------- end of a request

void HTTPConnection::RequestComplete(HTTPDataSource* source, bool close, const HTTPStatus* status)
{
    bool keep = (flags & HTTP_FLAG_KEEP_ALIVE) != 0;
    flags = persistentFlags;
    uint8* surplus = nullptr;
    size_t surplusLength = 0;
    uint8* adopted = nullptr;
    size_t adoptedOffset = 0;
    size_t adoptedSize = 0;
    bool bodyComplete = true;
    if (HTTPMethodHandler* h = methodHandler) {
        methodHandler = nullptr;
        orphanSends += h->UnconfirmedSends();
        surplus = h->TakeSurplus(&surplusLength);
        adopted = h->TakeOutstandingReceive(&adoptedOffset, &adoptedSize);
        bodyComplete = h->BodyComplete();
        finished.push_back(h);
        server->GetIoMux()->SetExec(this, (void*)EXEC_CONTINUE);
    }
    if (registeredSource) {
        if (source) source->SendMessage("HTTPConnection", connectionId, WSM_SHUTDOWN_COMPLETE, 0, nullptr, 0);
        LeaveDataSource();
    }
    if (status && socket) SendStatusLine(*status, false);

    if (adopted) {
        // The receive into the handler's buffer is still under way: the
        // buffer is ours now, and its bytes are the client's next ones.
        free(receiveBuffer);
        receiveBuffer = adopted;
        receiveBufferSize = adoptedSize;
        receiveOffset = adoptedOffset;
        receivePending = true;
    }
    if (closing || close || !keep || !bodyComplete) {
        free(surplus);
        closing = true;
        ShutdownSocket();
        return;
    }
    AwaitRequest(true);
    if (surplus) {
        free(pipelined);
        pipelined = surplus;
        pipelinedLength = surplusLength;
        server->GetIoMux()->SetExec(this, (void*)EXEC_CONTINUE);
        return;
    }
    StartReceive();
}

void HTTPConnection::IoExec(void* execContext)
{
    // While the socket is still closing, a finished handler's buffers may
    // still be in its hands (a websocket's frames being read): those
    // handlers go with the connection.
    if (!closing || !socket) {
        for (HTTPMethodHandler* h : finished) delete h;
        finished.clear();
    }
    for (HTTPDataConsumer* c : finishedConsumers) delete c;
    finishedConsumers.clear();
    if ((uintptr_t)execContext == EXEC_REMOVE) {
        server->RemoveConnection(this);
        return;
    }
    if (pipelined && !methodHandler && !closing && socket && !receivePending) {
        uint8* data = pipelined;
        size_t length = pipelinedLength;
        pipelined = nullptr;
        pipelinedLength = 0;
        ProcessInput(data, length);
        free(data);
    }
}

void HTTPConnection::LeaveDataSource()
{
    HTTPDataSource* source = registeredSource;
    if (!source) return;
    registeredSource = nullptr;
    source->RemoveConnection(this);
    if (source == consumer) {
        // Deleted from the loop: its own posted work may be on the stack.
        finishedConsumers.push_back(consumer);
        consumer = nullptr;
        server->GetIoMux()->SetExec(this, (void*)EXEC_CONTINUE);
    }
}

void HTTPConnection::Close()
{
    // Whatever set closing has shut the socket down already.
    if (closing) return;
    closing = true;
    LeaveDataSource();
    if (methodHandler) {
        methodHandler->Close();
        return;
    }
    ShutdownSocket();
}

void HTTPConnection::DataSourceClosed()
{
    sourceGone = true;
    // The source has already dropped us from its list.
    if (registeredSource && registeredSource != consumer) registeredSource = nullptr;
    if (dataSource != consumer) {
        dataSource = nullptr;
        registeredPath = nullptr;
    }
    if (methodHandler) {
        methodHandler->DataSourceClosed();
        methodHandler->Close();
        return;
    }
    if (!socket) {
        ScheduleRemove();
        return;
    }
    SendStatusLine(HTTP_STATUS_503, true);
}

void HTTPConnection::ShutdownTimeout()
{
    debug->printf("HTTPConnection::ShutdownTimeout %d %d %d %s '%s'", methodHandler ? 1 : 0, socket ? 1 : 0,
                  sourceGone ? 1 : 0, methodHandler ? methodHandler->GetName() : "",
                  methodHandler && methodHandler->GetRequestPath() ? methodHandler->GetRequestPath() : "");
}

// ---------------------------------------------------------------- answers of our own

void HTTPConnection::SendOwn(const char* data, size_t length)
{
    if (!socket) return;
    orphanSends++;
    socket->Send(data, length);
}

void HTTPConnection::SendStatusLine(const HTTPStatus& status, bool close)
{
    if (!socket) return;
    responseHeader->SetHTTPResult(status.text);
    if (status.code == 503) {
        responseHeader->AddHeaderLine("Retry-After: 1");
        responseHeader->AddHeaderLine("Cache-Control: no-cache, no-store");
    }
    responseHeader->SetContentLength(0);
    SendOwn(responseHeader->buffer, responseHeader->used);
    if (close) {
        closing = true;
        ShutdownSocket();
    }
}

void HTTPConnection::OwnAnswer(uint32 code, bool close)
{
    if (!socket) return;
    if (code != HTTP_CONTROL_CLOSE) orphanSends++;
    bool closed = HandleControlMessage(responseHeader, code, nullptr);
    if (closed) return;
    if (close) {
        closing = true;
        ShutdownSocket();
        return;
    }
    FinishOwnAnswer(false);
}

void HTTPConnection::FinishOwnAnswer(bool close)
{
    // As at the end of a handler's request.
    bool keep = (flags & HTTP_FLAG_KEEP_ALIVE) != 0;
    flags = persistentFlags;
    LeaveDataSource();
    if (close || !keep || closing) {
        closing = true;
        ShutdownSocket();
        return;
    }
    AwaitRequest(true);
    if (pipelined) {
        server->GetIoMux()->SetExec(this, (void*)EXEC_CONTINUE);
        return;
    }
    StartReceive();
}

void HTTPConnection::KeepPipelined(const uint8* data, size_t length)
{
    free(pipelined);
    pipelined = nullptr;
    pipelinedLength = 0;
    if (!length) return;
    pipelined = (uint8*)malloc(length);
    memcpy(pipelined, data, length);
    pipelinedLength = length;
}

bool HTTPConnection::HandleControlMessage(HTTPHEader* header, uint32 code, ExtendedHeader* info)
{
    const char* body = nullptr;
    size_t bodyLength = 0;
    std::string page;
    bool shutdown = false;
    switch (code) {
    case HTTP_CONTROL_REDIRECT: {
        const char* location = info ? info->GetRedirectPath() : nullptr;
        std::string where = LocationText(location ? location : "");
        header->SetHTTPResult("307 Temporary Redirect");
        std::string line = "Location: " + where;
        header->AddHeaderLine(line.c_str());
        size_t fieldsLength = 0;
        const char* fields = info ? info->GetHeaderFields(&fieldsLength) : nullptr;
        for (size_t pos = 0; fields && pos < fieldsLength;) {
            const char* name = fields + pos;
            size_t nameLength = strnlen(name, fieldsLength - pos);
            pos += nameLength + 1;
            if (pos >= fieldsLength) break;
            const char* value = fields + pos;
            size_t valueLength = strnlen(value, fieldsLength - pos);
            pos += valueLength + 1;
            if (nameLength && pos <= fieldsLength && SafeFieldText(name) && SafeFieldText(value))
                header->AddField(name, value);
        }
        page = PAGE_307_START;
        AppendHtmlEscaped(&page, where.c_str());
        page += PAGE_307_END;
        if (page.size() > PAGE_307_LIMIT) page.resize(PAGE_307_LIMIT);
        header->SetContentType(CONTENT_TYPE_HTML);
        body = page.data();
        bodyLength = page.size();
        break;
    }
    case HTTP_CONTROL_UNCHANGED: {
        header->SetHTTPResult("304 Not Modified");
        // No cache-control: the kept copy keeps its own (a page's no-cache,
        // the max-age of what a page loads), which this would replace.
        const char* tag = info ? info->GetETag() : nullptr;
        if (tag && SafeFieldText(tag) && !strchr(tag, '"')) header->SetETag(tag);
        break;
    }
    case HTTP_CONTROL_CLOSE:
        ShutdownSocket();
        return true;
    default:
        if (const OwnPage* own = FindOwnPage(code)) {
            header->SetHTTPResult(own->status);
            if (own->page) {
                if (own->htmlType) header->SetContentType(CONTENT_TYPE_HTML);
                body = own->page;
                bodyLength = strlen(own->page);
            }
            shutdown = own->close;
            break;
        }
        CLog(log,
             "#ERROR HTTPConnection::HandleControlMessage(0x%x): Connection %u received message type "
             "WSR_INT_UNDEFINED - sending HTTP 500.",
             (unsigned)(uintptr_t)this, connectionId);
        header->SetHTTPResult("500 Internal Server Error");
        body = PAGE_500;
        bodyLength = sizeof(PAGE_500) - 1;
        shutdown = true;
        break;
    }
    AddOwnFramePolicy(header);
    header->SetContentLength(bodyLength);
    std::string out(header->buffer, header->used);
    if (bodyLength && !AnswersHead()) out.append(body, bodyLength);
    if (socket) socket->Send(out.data(), out.size());
    if (shutdown) {
        closing = true;
        ShutdownSocket();
    }
    return shutdown;
}

void HTTPConnection::SendRootOptions()
{
    SendOwn(ROOT_OPTIONS_REPLY, sizeof(ROOT_OPTIONS_REPLY) - 1);
    closing = true;
    ShutdownSocket();
}

void HTTPConnection::SendNoIcon()
{
    responseHeader->SetHTTPResult("204 No Content");
    AddOwnFramePolicy(responseHeader);
    std::string out(responseHeader->buffer, responseHeader->used);
    SendOwn(out.data(), out.size());
    closing = true;
    ShutdownSocket();
}

void HTTPConnection::SendDefaultPathRedirect(const char* path)
{
    std::string where = LocationText(path);
    responseHeader->SetHTTPResult("302 Found");
    std::string line = "Location: " + where;
    responseHeader->AddHeaderLine(line.c_str());
    // Framed by its own origin only, as every other answer of ours.
    AddOwnFramePolicy(responseHeader);
    std::string page = PAGE_302_START;
    AppendHtmlEscaped(&page, where.c_str());
    page += PAGE_302_END;
    if (page.size() > PAGE_302_LIMIT) page.resize(PAGE_302_LIMIT);
    responseHeader->SetContentLength(page.size());
    std::string out(responseHeader->buffer, responseHeader->used);
    if (!AnswersHead()) out += page;
    SendOwn(out.data(), out.size());
    closing = true;
    ShutdownSocket();
}

// A browser asks for a service worker's script with "Service-Worker:
// script", when a page registers one and when it checks an installed one for
// an update. No page of this server registers one: a worker on this origin
// was put there by a page the app proxy relayed or by whoever held the port
// before this run, and it would see every page of the run, start code and
// credential included.
bool HTTPConnection::IsWorkerScriptRequest() const
{
    HTTPParser::HTTPFieldList* field = parser->FindField("Service-Worker");
    if (!field) return false;
    for (uint64_t i = 0; i < field->count; i++) {
        const char* v = field->values[i];
        while (*v == ' ' || *v == '\t') v++;
        size_t n = strlen(v);
        while (n && (v[n - 1] == ' ' || v[n - 1] == '\t')) n--;
        if (n == 6 && !strncasecmp(v, "script", 6)) return true;
    }
    return false;
}

// The script is refused. An update check (the browser names the script
// itself as the referrer, or nothing) means a worker is installed: the
// answer tells the browser to drop the origin's storage, which removes the
// worker before the next page of the origin loads. A first registration only
// fails: a PBX app that tries one on every load keeps its storage.
void HTTPConnection::RefuseWorkerScript()
{
    const char* target = parser->target ? parser->target : "";
    HTTPParser::HTTPFieldList* referer = parser->FindField("Referer");
    bool update = !referer || !referer->count;
    if (!update) {
        const char* r = referer->values[referer->count - 1];
        const char* scheme = strstr(r, "://");
        const char* path = scheme ? strchr(scheme + 3, '/') : nullptr;
        update = path && !strcmp(path, target);
    }
    CLog(log, "HTTPConnection(0x%x)::ProcessInput service worker script refused%s", (unsigned)(uintptr_t)this,
         update ? ", the origin's storage cleared" : "");
    responseHeader->SetHTTPResult("403 Forbidden");
    responseHeader->AddHeaderLine("Cache-Control: no-store");
    if (update) responseHeader->AddHeaderLine("Clear-Site-Data: \"storage\"");
    responseHeader->SetContentLength(0);
    SendOwn(responseHeader->buffer, responseHeader->used);
    closing = true;
    ShutdownSocket();
}

void HTTPConnection::SendTlsRedirect()
{
    responseHeader->SetHTTPResult("302 Found");
    std::string page = PAGE_TLS_START;
    // Only a Host that passed the check above is echoed; the redirect goes
    // to the HTTPS listener of this machine.
    const char* host = parser->host;
    if (host) {
        std::string h = LocationText(host);
        // Keep the name, put our HTTPS port in place of the HTTP one.
        std::string name = h;
        if (!name.empty() && name[0] == '[') {
            size_t close = name.find(']');
            if (close != std::string::npos) name = name.substr(0, close + 1);
        }
        else {
            size_t colon = name.find(':');
            if (colon != std::string::npos) name = name.substr(0, colon);
        }
        char port[16];
        snprintf(port, sizeof(port), ":%u", server->GetHttpsPort());
        std::string authority = name + (server->GetHttpsPort() == 443 ? std::string() : std::string(port));
        std::string where = "https://" + authority + LocationText(parser->target ? parser->target : "/");
        std::string line = "Location: " + where;
        responseHeader->AddHeaderLine(line.c_str());
        page += PAGE_TLS_LINK;
        AppendHtmlEscaped(&page, where.c_str() + 8);
        page += PAGE_TLS_LINK_END;
        if (page.size() > PAGE_TLS_LIMIT) page.resize(PAGE_TLS_LIMIT);
        responseHeader->SetContentLength(page.size());
    }
    else {
        page += PAGE_TLS_NO_HOST_END;
    }
    std::string out(responseHeader->buffer, responseHeader->used);
    if (!AnswersHead()) out += page;
    SendOwn(out.data(), out.size());
    closing = true;
    ShutdownSocket();
}

// The answer to a HEAD request carries the fields of the GET answer and no
// body: what follows is the client's next answer.
bool HTTPConnection::AnswersHead() const
{
    return parser && parser->method == HTTP_METHOD_HEAD;
}
