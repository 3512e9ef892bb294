// The app proxy instance and its passthroughs: one AppProxyPassthrough
// carries one request of the web view to the origin and the answer back, or
// answers it from the cache on disk (a file of a web app, a variant of a
// cacheable, a redirect to the app's version) and keeps passing answers that
// belong there; AppProxySocketRetainer keeps an idle upstream connection for
// the next request to the same origin.
#include "appservice/appproxy/appproxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <vector>

#include "appservice/appproxy/appproxy_internal.h"
#include "appservice/appproxy/request_framing.h"
#include "appservice/login_guard.h"
#include "network/dns.h"
#include "network/http_cookies.h"
#include "network/http_parser.h"
#include "network/network_info.h"
#include "network/socket.h"
#include "runtime/encoders.h"
#include "runtime/file.h"
#include "runtime/hash.h"
#include "runtime/iomux.h"
#include "webserver/plugin/webserver_plugin.h"
#include "webserver/plugin/http_auth_digest.h"

namespace {

const char ANSWER_503[] =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\nCache-Control: no-cache, no-store\r\nContent-length: "
    "0\r\n\r\n";
// An origin answer we cannot pass on as it came: the browser and the cache
// would frame it differently from the origin.
const char ANSWER_502[] =
    "HTTP/1.1 502 Bad Gateway\r\nCache-Control: no-cache, no-store\r\nContent-length: 0\r\n\r\n";
// An origin that is not one of the client's PBXs: its pages would run on the
// origin of the local services.
const char ANSWER_403[] =
    "HTTP/1.1 403 Forbidden\r\nCache-Control: no-cache, no-store\r\nContent-length: 0\r\n\r\n";
// A request header field longer than a line may be: refused as the whole
// request, not as a broken one (RFC 6585).
const char ANSWER_431[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nCache-Control: no-cache, no-store\r\nContent-length: 0\r\n\r\n";
// The page of a request that carried more cookies than the proxy could
// have the browser drop: the host between the parts, twice.
const char COOKIES_PAGE_HEAD[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Too many cookies</title></head><body>"
    "<p id=\"too-many-cookies\">ordalis: this browser holds more cookies for ";
const char COOKIES_PAGE_MIDDLE[] =
    " than a request can carry, set by another program or page, and ordalis could not have the browser drop "
    "them. Clear the cookies of ";
const char COOKIES_PAGE_TAIL[] =
    " in the browser (its site settings: cookies and site data), then load this page again.</p></body></html>";
// At most this much of an answer's header names cookies to drop: a
// browser takes answers' headers of 256 KB.
constexpr size_t MAX_EXPIRY_BYTES = 128 * 1024;
const char STATE_NAME[] = "manifests.json";
// Longest request or response header line, and longest header.
constexpr size_t MAX_LINE = 8192;
constexpr size_t MAX_HEADER = 65536;
constexpr size_t UPSTREAM_READ = 16384;
constexpr size_t LOCAL_READ = 16384;
constexpr unsigned RETAIN_MS = 10000;
constexpr unsigned CONNECT_TIMEOUT_MS = 3000;
// An answer slower than this: the browser's side is read as well, so that
// its hang-up ends the origin request. (A read still pending at the end
// costs the browser's connection its keep-alive, so quick answers go
// without.)
constexpr unsigned WATCH_BROWSER_MS = 500;
constexpr int DNS_TIMEOUT_MS = 5000;

bool StartsNoCase(const std::string& s, const char* prefix)
{
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

// A cookie of an origin as the browser gets it through the proxy. Cookies
// are the host's, not the port's: one that applied to every path of the
// local host would reach the client's own pages and every other program on
// any port of it (a header too large for any server locks them all out).
// The cookie applies below the origin's local address only: its Path is
// taken as a path of the origin, a Domain attribute dropped (the local host
// is no domain of the origin's).
std::string ScopedCookie(const std::string& line, const std::string& localOrigin)
{
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    std::string out = line.substr(0, colon + 1);
    std::string path;
    size_t at = 0;
    bool first = true;
    while (at <= value.size()) {
        size_t end = value.find(';', at);
        if (end == std::string::npos) end = value.size();
        std::string part = value.substr(at, end - at);
        at = end + 1;
        if (first) {
            out += part;
            first = false;
            continue;
        }
        size_t b = part.find_first_not_of(" \t");
        std::string attribute = b == std::string::npos ? std::string() : part.substr(b);
        std::string name = attribute.substr(0, attribute.find('='));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (StartsNoCase(name, "domain") && name.size() == 6) continue;
        if (StartsNoCase(name, "path") && name.size() == 4) {
            size_t eq = attribute.find('=');
            path = eq == std::string::npos ? std::string() : attribute.substr(eq + 1);
            size_t pb = path.find_first_not_of(" \t");
            path = pb == std::string::npos ? std::string() : path.substr(pb);
            continue;
        }
        if (!attribute.empty()) out += ";" + part;
    }
    if (path.empty() || path[0] != '/') path = "/";
    return out + "; Path=" + localOrigin + path;
}

std::string TrimBlanks(const std::string& t)
{
    size_t b = t.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    return t.substr(b, t.find_last_not_of(" \t") - b + 1);
}

// A cookie's name in its "name=value" (empty for a pair without "=").
std::string CookieName(const std::string& pair)
{
    size_t eq = pair.find('=');
    return eq == std::string::npos ? std::string() : TrimBlanks(pair.substr(0, eq));
}

// A cookie's "name=value" as the browser sends it back: blanks around the
// pair, the name and the value are not its own; a pair without "=" is a
// value without a name. Kept as a digest: the values are the origin's
// secrets.
std::string CookieDigest(const std::string& pair)
{
    size_t eq = pair.find('=');
    std::string name = CookieName(pair);
    std::string value = TrimBlanks(eq == std::string::npos ? pair : pair.substr(eq + 1));
    hash h;
    h.init(HASH_SHA256);
    h.update(name.data(), name.size());
    h.update("=", 1);
    h.update(value.data(), value.size());
    std::string digest(32, 0);
    h.final((uint8*)&digest[0]);
    return digest;
}

bool ContainsNoCase(const std::string& s, const char* what)
{
    std::string a, b(what);
    for (char c : s) a.push_back((char)tolower((unsigned char)c));
    for (char& c : b) c = (char)tolower((unsigned char)c);
    return a.find(b) != std::string::npos;
}

bool EndsNoCase(const std::string& s, const char* end)
{
    size_t n = strlen(end);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, end) == 0;
}

}  // namespace

// ------------------------------------------------------------ retainer

class AppProxySocketRetainer final : public USocket, public UTimer {
public:
    AppProxySocketRetainer(AppProxy* proxy, ISocket* socket, bool tls, const std::string& hostPort,
                           bool recvPending)
        : proxy(proxy), socket(socket), tls(tls), hostPort(hostPort), expiry(proxy->owner->iomux, this)
    {
        socket->SetUser(this, nullptr, nullptr, nullptr);
        expiry.Start(RETAIN_MS);
        // Any data or close on an idle connection ends it: the origin has
        // closed or sent something we cannot place.
        if (!recvPending) {
            watch = (char*)malloc(1);
            socket->Recv(watch, 1, true);
        }
        watching = true;
    }
    ~AppProxySocketRetainer() {}

    void TimerOnTimeout(ITimer*) override { End(); }
    void End()
    {
        if (shut) return;
        shut = true;
        expiry.Cancel();
        socket->Shutdown();
    }
    void SocketShutdown(ISocket*, uint32_t) override
    {
        expiry.Cancel();
        delete socket;
        socket = nullptr;
        proxy->RetainerEnded(this);
    }
    void SocketRecvResult(ISocket*, void* buffer, size_t) override
    {
        free(buffer);
        watching = false;
        End();
    }
    void SocketRecvCanceled(ISocket*, void* buffer) override { free(buffer); }
    void SocketSendResult(ISocket*) override {}

    AppProxy* proxy;
    ISocket* socket;
    bool tls;
    std::string hostPort;
    ITimer expiry;
    char* watch = nullptr;
    bool watching = false;
    bool shut = false;
};

// ------------------------------------------------------------ passthrough

class ConnectTimerTag;

class AppProxyPassthrough final : public UWebserverPassthrough, public USocket, public UDns, public UTimer,
                                  public UTask {
public:
    AppProxyPassthrough(AppProxy* proxy)
        : proxy(proxy), iomux(proxy->owner->iomux), connectTimer(iomux, this), retryUser(this),
          retryTimer(iomux, &retryUser), watchUser(this), watchTimer(iomux, &watchUser), startExec(this),
          doneExec(this)
    {
    }
    ~AppProxyPassthrough() override
    {
        if (readTask) proxy->Log(LOG_APPPROXY, "AppProxyPassthrough::~AppProxyPassthrough read task still set!");
        if (writeTask) proxy->Log(LOG_APPPROXY, "AppProxyPassthrough::~AppProxyPassthrough write task still set!");
        if (proxies) delete FreeHTTPProxyList(proxies);
        delete dns;
    }

    // --- local side
    void WebserverPassthroughRequestAcceptComplete(IWebserverPassthrough* request) override
    {
        local = request;
        localTls = request->IsEncrypted();
        // Another local user may fetch through the proxy too, and plant in
        // the person's browser what the origin handed it: cookies count as
        // the origin's only from answers to the person's own requests.
        localIsOwnUser = LoginPeer::OfServed(request->GetRemoteAddress(), request->GetRemotePort(), localTls,
                                             LoginSender::Program)
                             .IsThisProgramsUser();
        LocalRecv();
    }
    void* WebserverPassthroughRecvBuffer(size_t size) override { return malloc(size ? size : 1); }
    void WebserverPassthroughRecvCanceled(IWebserverPassthrough*, void* buffer) override { free(buffer); }
    void WebserverPassthroughSendResult(IWebserverPassthrough*) override
    {
        if (localSends > 0) localSends--;
        if (localSends == 0) AfterLocalSent();
    }
    void WebserverPassthroughRecvResult(IWebserverPassthrough*, void* buffer, size_t len) override
    {
        localRecvPending = false;
        std::string data((char*)buffer, len);
        free(buffer);
        if (!local || localClosed) return;
        if (watchingBrowser) {
            // The browser's next request, sent while it waited for this
            // answer: it waits for its turn, and the watch goes on while it
            // stays small.
            watchingBrowser = false;
            nextRequest += data;
            if (nextRequest.size() <= MAX_HEADER) WatchBrowser();
            return;
        }
        if (!requestHeaderDone) {
            ReadRequestHeader(data);
            return;
        }
        std::string body = websocketAccepted ? data : BodyPart(data);
        if (requestBroken) {
            proxy->Log(LOG_APPPROXY, "Abort(%s) malformed request body", Name().c_str());
            Abort();
            return;
        }
        if (!body.empty()) {
            if (upstream && connected) UpstreamSend(body);
            else pendingRequest += body;
        }
        MaybeLocalRecv();
    }
    void WebserverPassthroughCloseComplete(IWebserverPassthrough* request) override
    {
        delete request;
        LocalGone();
    }
    // The browser's connection is closed, or handed to the next request.
    void LocalGone()
    {
        local = nullptr;
        localSends = 0;
        watchTimer.Cancel();
        retryTimer.Cancel();
        if (!responseComplete && upstream && !websocket) {
            // The browser hung up before the answer was in: the origin
            // request ends with it.
            proxy->Log(LOG_APPPROXY, "Abort(%s) browser gone", Name().c_str());
        }
        Detach();
        if (readTask) {
            if (!readStarted) {
                delete readTask;
                readTask = nullptr;
                ServeEnded();
            }
            else if (readWaiting) {
                readWaiting = false;
                readTask->Stop();
            }
        }
        EndStore();
        ReportPassthrough();
        if (upstream && upstreamSends == 0) {
            if (responseComplete && !websocket && !connectionClose && connected && RequestSent()) Retain();
            else ShutUpstream();
        }
        CheckDone();
    }

    // --- upstream side
    void SocketConnectComplete(ISocket*) override
    {
        connectTimer.Cancel();
        if (viaProxy) {
            std::string target = hostLiteral ? hostPort : hostName + ":" + OriginPort();
            std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
            if (proxyAuthPending && current && current->user && current->password) {
                std::string cred = std::string(current->user) + ":" + current->password;
                std::string b64(cred.size() * 2 + 8, 0);
                base64_encode(cred.data(), &b64[0], (int)cred.size());
                b64.resize(strlen(b64.c_str()));
                text += "Proxy-Authorization: Basic " + b64 + "\r\n";
                proxyAuthSent = true;
            }
            text += "\r\n";
            proxyLine.clear();
            proxyStatus = 0;
            proxy->Log(LOG_APPPROXY, "Connected(%s) proxy", Name().c_str());
            UpstreamSend(text);
            UpstreamRecv();
            return;
        }
        proxy->Log(LOG_APPPROXY, "Connected(%s)", Name().c_str());
        connected = true;
        std::string out = rewrittenHeader + pendingRequest;
        rewrittenHeader.clear();
        pendingRequest.clear();
        requestSent = true;
        // A kept connection the origin closes as the request goes out is no
        // answer to it: a request that may be repeated, whole in hand, is
        // kept for another try on a new connection.
        if (keptLink && !repeated && idempotent && !websocket && framing.Done()) repeatable = out;
        UpstreamSend(out);
        UpstreamRecv();
    }
    void SocketUpgradeToTLSComplete(ISocket* s) override { SocketConnectComplete(s); }
    void SocketSendResult(ISocket*) override
    {
        if (upstreamSends > 0) upstreamSends--;
        if (upstreamSends > 0 || viaProxy) return;
        if (!local || localClosed) {
            if (upstream) {
                if (responseComplete && !websocket && !connectionClose && RequestSent()) Retain();
                else ShutUpstream();
            }
            CheckDone();
            return;
        }
        MaybeLocalRecv();
    }
    void SocketRecvResult(ISocket*, void* buffer, size_t len) override
    {
        upstreamRecvPending = false;
        std::string data((char*)buffer, len);
        free(buffer);
        if (viaProxy) {
            ProxyAnswer(data);
            return;
        }
        if (len) answerBegun = true;
        if (!local || localClosed) {
            ShutUpstream();
            return;
        }
        ResponseData(data);
    }
    void SocketRecvCanceled(ISocket*, void* buffer) override { free(buffer); }
    void SocketShutdown(ISocket* s, uint32_t reason) override;
    void DnsGetHostByNameResult(const char* address, bool isIPv6) override;
    void TimerOnTimeout(ITimer*) override
    {
        proxy->Log(LOG_APPPROXY, "Abort(%s)", Name().c_str());
        if (upstream) upstream->Shutdown();
    }

    void WatchBrowser()
    {
        if (!local || localClosed || responseComplete || localRecvPending || websocket) return;
        if (!framing.Done()) return;   // read already, for the body
        if (upstreamSends > 0) {
            // One buffer in flight each way: the request goes out first.
            watchTimer.Start(WATCH_BROWSER_MS);
            return;
        }
        watchingBrowser = true;
        LocalRecv();
    }

    void Abort()
    {
        // An answer cut short is not kept: what is queued for the disk goes,
        // so that a stop waits for no cache fill.
        if (!storeComplete) writeQueue.clear();
        EndStore();
        if (upstream) {
            if (!upstreamShutting) {
                upstreamShutting = true;
                upstream->Shutdown();
            }
        }
        if (local && !localClosed) {
            if (answered || websocket) {
                if (responseComplete) CloseLocal();
                else CancelLocal(WSP_CANCEL_STREAM);
            }
            else Answer(ANSWER_503, sizeof(ANSWER_503) - 1);
        }
        CheckDone();
    }

    bool IsWebsocket() const { return websocket; }
    bool HeaderRead() const { return requestHeaderDone; }
    bool Connected() const { return responseHeaderDone && local && !localClosed; }
    std::string ReportUrl() const
    {
        return std::string(websocket ? "ws" : "http") + (localTls ? "s" : "") + "://" + hostPath;
    }

private:
    std::string Name() const
    {
        return std::string(websocket ? "ws" : "http") + (localTls ? "s" : "") + "://" + key;
    }
    bool OriginTls() const { return localTls || proxy->owner->plainHttp; }
    std::string OriginPort() const
    {
        if (!portText.empty() && !(proxy->owner->plainHttp && portText == "80")) return portText;
        return OriginTls() ? "443" : "80";
    }
    void ReportPassthrough() { proxy->ReportPassthrough(this); }

    void LocalRecv()
    {
        if (!local || localClosed || localRecvPending) return;
        localRecvPending = true;
        local->Recv(nullptr, LOCAL_READ);
    }
    void MaybeLocalRecv()
    {
        if (upstreamSends > 0) return;
        if (websocketAccepted || !framing.Done()) LocalRecv();
    }
    void LocalSend(const std::string& data)
    {
        if (!local || localClosed) return;
        for (size_t off = 0; off < data.size(); off += WS_MAX_DATA_SIZE) {
            size_t n = data.size() - off < WS_MAX_DATA_SIZE ? data.size() - off : WS_MAX_DATA_SIZE;
            localSends++;
            local->Send(data.data() + off, n);
        }
    }
    void UpstreamSend(const std::string& data)
    {
        if (!upstream || data.empty()) return;
        upstreamSends++;
        upstream->Send(data.data(), data.size());
    }
    void UpstreamRecv()
    {
        if (!upstream || upstreamRecvPending || upstreamShutting) return;
        upstreamRecvPending = true;
        upstream->Recv(malloc(UPSTREAM_READ), UPSTREAM_READ, true);
    }
    void CloseLocal()
    {
        if (!local || localClosed) return;
        if (!nextRequest.empty()) {
            if (CanHandOver()) HandOver();
            // Bytes of the browser's that no request can take: its
            // connection ends with this answer, and it asks again.
            else CancelLocal(WSP_CANCEL_STREAM);
            return;
        }
        // The web view can only see the end of an answer without length
        // when its connection ends; the server ends it at our close only
        // while a read is pending.
        if (closeDelimited) LocalRecv();
        localClosed = true;
        local->Close();
    }
    void CancelLocal(wsr_cancel_type_t reason)
    {
        if (!local || localClosed) return;
        localClosed = true;
        local->Cancel(reason);
    }
    void Answer(const char* text, size_t len)
    {
        answered = true;
        responseComplete = true;
        std::string answer(text, len);
        size_t end = answer.find("\r\n\r\n");
        // The answer to HEAD is the header alone (RFC 9110 9.3.2): a body
        // would be read as the start of the browser's next answer.
        if (isHead && end != std::string::npos) answer.resize(end + 4);
        if (requestClose && end != std::string::npos) answer.insert(end + 2, "Connection: close\r\n");
        LocalSend(answer);
        if (localSends == 0) CloseLocal();
    }
    void ShutUpstream()
    {
        connectTimer.Cancel();
        if (upstream && !upstreamShutting) {
            upstreamShutting = true;
            upstream->Shutdown();
        }
    }
    // The whole request is with the origin. An origin may answer before
    // the body is in; the rest of the body is then still owed on that
    // connection, and a next request sent there would be read as its end.
    bool RequestSent() const { return requestSent && framing.Done() && pendingRequest.empty(); }
    void Retain()
    {
        ISocket* s = upstream;
        upstream = nullptr;
        connected = false;
        auto* r = new AppProxySocketRetainer(proxy, s, OriginTls(), hostPort, upstreamRecvPending);
        upstreamRecvPending = false;
        proxy->retained.push_front(r);
    }

    // ---------------------------------------------------- the request
    void ReadRequestHeader(const std::string& data);
    void AnswerDroppedCookies();
    // The part of data that belongs to this request's body; the bytes after
    // its end are the browser's next request and wait in nextRequest.
    std::string BodyPart(const std::string& data);
    bool CanHandOver() const
    {
        return requestHeaderDone && !requestBroken && !requestClose && !closeDelimited &&
               !websocket && framing.Done() && localSends == 0 && !proxy->stopping;
    }
    // The browser's connection goes on with its next request, read and
    // checked by a passthrough of its own as the first one was.
    void HandOver();
    bool RewriteRequestLine(const std::string& line);
    void Dispatch();
    void DispatchGet();
    bool RedirectAnswer();
    void Attach(AppProxyCacheable* c, AppProxyManifestFile* v, bool serve, bool fresh);
    void Serve(AppProxyManifest* m, AppProxyManifestFile* f, const std::string& path);
    void ServeEnded();
    void Detach();
    void ResponseBody(const char* p, size_t n, bool end);
    bool PageDecision(bool end);
    void ChooseFile();
    void ImageRedirect();
    void StartStore(const char* p, size_t n, bool end);
    void FeedStore(const char* p, size_t n, bool end);
    void PumpStore();
    void EndStore();
    std::string StorePath() const
    {
        return storeCacheable && storeFile ? key + "/" + proxy->VariantName(storeCacheable, storeFile) : key;
    }
    void Forward();
    void Connect(const std::string& address, bool tlsSocket, const std::string& serverName);
    // The kept connection closed before any byte of the answer: the
    // request goes out once more on a new one. False when it may not.
    bool SendAgain(uint32_t reason);
    void NextProxy();
    void ProxyAnswer(const std::string& data);
    void Failed(uint32_t reason);

    // ---------------------------------------------------- the response
    void ResponseData(const std::string& data);
    // False for a line we cannot pass on.
    bool ResponseHeaderLine(const std::string& line);
    void RefuseResponse();
    // False for an answer we cannot pass on.
    bool EndResponseHeader(std::string* out);
    // Returns false when the framing is broken (the local side is then
    // cancelled). framed gets how many of the n bytes belong to the answer.
    bool TrackBody(const char* p, size_t n, size_t* framed);
    void ResponseEnded();
    void AfterLocalSent();
    void CheckDone();

public:
    void Reuse(bool fresh);
    void TaskComplete(ITask* task) override;
    void TaskFailed(ITask* task) override;
    void TaskProgress(ITask* task, void* value) override;

    AppProxy* proxy;
    IIoMux* iomux;
    IWebserverPassthrough* local = nullptr;
    ISocket* upstream = nullptr;
    IDns* dns = nullptr;
    ITimer connectTimer;
    // Another try to reach the origin for a file of a known web app.
    struct RetryUser : UTimer {
        explicit RetryUser(AppProxyPassthrough* p) : p(p) {}
        void TimerOnTimeout(ITimer*) override
        {
            if (p->local && !p->localClosed) p->Forward();
        }
        AppProxyPassthrough* p;
    } retryUser;
    ITimer retryTimer;
    unsigned retryDelay = 500;
    // Reads the browser's side while a slow answer is awaited.
    struct WatchUser : UTimer {
        explicit WatchUser(AppProxyPassthrough* p) : p(p) {}
        void TimerOnTimeout(ITimer*) override { p->WatchBrowser(); }
        AppProxyPassthrough* p;
    } watchUser;
    ITimer watchTimer;
    bool watchingBrowser = false;
    // A passthrough handed the browser's connection after the request before.
    struct StartExec : UIoExec {
        explicit StartExec(AppProxyPassthrough* p) : p(p) {}
        void IoExec(void*) override
        {
            std::string data;
            data.swap(p->received);
            if (p->local && !p->localClosed && !p->requestHeaderDone) p->ReadRequestHeader(data);
        }
        AppProxyPassthrough* p;
    } startExec;
    std::string received;   // what the passthrough before had read of this request
    // The passthrough that handed its connection on ends from the loop.
    struct DoneExec : UIoExec {
        explicit DoneExec(AppProxyPassthrough* p) : p(p) {}
        void IoExec(void*) override { p->LocalGone(); }
        AppProxyPassthrough* p;
    } doneExec;
    bool lookupPending = false;
    bool localTls = false;
    bool localIsOwnUser = false;  // the local request is this program's own user's

    // request
    std::string head;          // header bytes until the empty line
    bool requestHeaderDone = false;
    bool isGet = false, isHead = false;
    bool websocket = false;
    appproxy::RequestFraming framing;
    bool requestBroken = false;    // where the request ends cannot be told
    bool fieldTooLarge = false;    // a header field past the line limit
    // What the browser sent after this request: its next one.
    std::string nextRequest;
    // The browser ends the connection after this request: every answer
    // says so.
    bool requestClose = false;
    std::string localHost;
    std::string hostPort, hostName, portText, address;
    bool hostLiteral = false;
    bool foreignOrigin = false;   // refused: not one of the client's PBXs
    std::string key, hostPath, query, requestDir;
    // Where this origin's pages stand locally: "/<plugin path>/ext/<host>".
    std::string localOrigin;
    std::string localTarget;      // the request's target as the browser sent it
    std::string droppedCookies;   // the names of the cookies read past
    bool isPage = false;
    std::string rewrittenHeader, pendingRequest;
    bool requestSent = false;
    // GET, HEAD, OPTIONS, TRACE, PUT, DELETE: the same request twice does
    // what it does once.
    bool idempotent = false;
    // The request as it went out on a kept connection, while it may go
    // out again; repeated once it did.
    std::string repeatable;
    bool repeated = false;

    // upstream
    int upstreamSends = 0;
    bool upstreamRecvPending = false;
    bool upstreamShutting = false;
    bool connected = false;
    bool viaProxy = false;
    istd::list<HTTPProxy>* proxies = nullptr;
    HTTPProxy* current = nullptr;
    bool proxiesFetched = false;
    bool proxyAuthPending = false, proxyAuthSent = false;
    bool proxyReconnect = false;
    std::string proxyAddress, proxyLine;
    unsigned proxyStatus = 0;
    bool upstreamFailed = false;
    bool keptLink = false;      // the upstream connection was kept from before
    bool answerBegun = false;   // a byte of the answer came on it

    // response
    std::string responseLine;
    std::string responseHead;   // the header lines so far, as passed on
    bool responseHeaderDone = false;
    bool statusLineSeen = false;   // of the answer being read (interim or final)
    // An HTTP/1.0 answer, and whether it asked to keep its connection: an
    // HTTP/1.0 origin closes after each answer unless it says keep-alive.
    bool responseHttp10 = false, responseKeepAlive = false;
    unsigned status = 0;
    bool haveLength = false;
    uint64 contentLength = 0;
    bool responseChunked = false, connectionClose = false, responseComplete = false;
    bool websocketAccepted = false, upgradeWebsocket = false;
    std::string cacheControl, contentEncoding, contentType, location;
    bool haveCacheControl = false;
    bool closeDelimited = false;
    appproxy::ChunkDecoder chunks;

    // cache
    bool cacheOk = false;                       // the key may name a file
    AppProxyCacheable* attachedCacheable = nullptr;
    AppProxyManifestFile* attachedVariant = nullptr;
    // serving from disk
    TaskFileRead* readTask = nullptr;
    AppProxyManifest* serveManifest = nullptr;
    AppProxyManifestFile* serveFile = nullptr;
    bool readStarted = false, readWaiting = false, serving = false;
    uint64 serveLength = 0, served = 0;   // announced, sent
    // storing to disk
    bool storeDecided = false, storeComplete = false;
    std::string page;
    AppProxyManifest* storeManifest = nullptr;
    AppProxyManifestFile* storeFile = nullptr;
    AppProxyCacheable* storeCacheable = nullptr;
    TaskFileWrite* writeTask = nullptr;
    bool writeReady = false, writeEnd = false;
    uint64 storedBytes = 0;
    bool storeRefused = false;   // over the cache's limits
    std::deque<std::string> writeQueue;

    // local
    int localSends = 0;
    bool localRecvPending = false;
    bool answered = false;
    bool localClosed = false;
    bool done = false;
};

void AppProxyPassthrough::ReadRequestHeader(const std::string& data)
{
    size_t before = head.size();
    head += data;
    size_t end = 0, bodyStart = 0;
    if (!appproxy::FindHeaderEnd(head, before, &end, &bodyStart)) {
        if (head.size() > MAX_HEADER) {
            CancelLocal(WSP_CANCEL_BAD_REQUEST);
            CheckDone();
            return;
        }
        LocalRecv();
        return;
    }
    std::string body = head.substr(bodyStart);
    head.resize(end);
    requestHeaderDone = true;
    // Lines, without their "\r\n".
    std::string others;
    size_t pos = 0;
    bool first = true;
    bool bad = false;
    while (pos < head.size()) {
        size_t nl = head.find('\n', pos);
        if (nl == std::string::npos) nl = head.size();
        std::string line = head.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = nl + 1;
        // The browser's cookies for an origin are what its answers set
        // through us, below its own address: they pass up to the bound of
        // the whole header, which the web server in front keeps. Any other
        // field that long is refused with 431.
        if (line.size() > MAX_LINE && (first || !StartsNoCase(line, "cookie:"))) {
            bad = requestBroken = true;
            fieldTooLarge = !first;
            break;
        }
        if (first) {
            first = false;
            if (!RewriteRequestLine(line)) {
                bad = true;
                // A refused origin is answered, and the rest of the header
                // still says where this request ends.
                if (!foreignOrigin) break;
            }
            continue;
        }
        if (line.empty()) continue;
        // A header line with a bare CR or a NUL would let outside text
        // start a line of its own upstream.
        if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos) {
            bad = requestBroken = true;
            break;
        }
        // Two lengths, a length beside chunks or a line read otherwise by
        // others let the origin end the request elsewhere than we do: its
        // rest would reach the origin as a request nobody checked.
        if (!framing.HeaderLine(line)) {
            bad = requestBroken = true;
            break;
        }
        if (StartsNoCase(line, "host:")) {
            localHost = appproxy::HeaderValue(line);
            continue;
        }
        // The web server's word that it read past the browser's cookies
        // (their names): never the origin's business.
        if (StartsNoCase(line, HTTPLib::HTTP_DROPPED_COOKIES_FIELD) &&
            line.size() > sizeof(HTTPLib::HTTP_DROPPED_COOKIES_FIELD) - 1 &&
            line[sizeof(HTTPLib::HTTP_DROPPED_COOKIES_FIELD) - 1] == ':') {
            droppedCookies = appproxy::HeaderValue(line);
            continue;
        }
        if (StartsNoCase(line, "cookie:")) {
            unsigned dropped = 0;
            std::string own = proxy->cookies.Own(localOrigin, appproxy::HeaderValue(line), &dropped);
            if (dropped) proxy->Log(LOG_APPPROXY, "Appproxy dropped %u cookies the origin did not set", dropped);
            if (!own.empty()) others += "Cookie: " + own + "\r\n";
            continue;
        }
        // A login the browser holds for one of the program's own realms at
        // this origin (the log's, the pages') answers a challenge of the
        // program's, never of an origin behind us: a digest of it would
        // let the origin guess the password at leisure.
        if (StartsNoCase(line, "authorization:")) {
            const std::string value = appproxy::HeaderValue(line);
            if (NamesOwnRealm(value.data(), value.size())) {
                proxy->Log(LOG_APPPROXY, "Appproxy dropped a login of the program's own realm");
                continue;
            }
        }
        // No websocket extension is offered: a compressed frame would pass
        // through our traces as bytes no blanking can read.
        if (StartsNoCase(line, "sec-websocket-extensions:")) continue;
        if (StartsNoCase(line, "upgrade:") && ContainsNoCase(line, "websocket")) {
            websocket = true;
        }
        else if (StartsNoCase(line, "connection:") && ContainsNoCase(line, "close")) {
            requestClose = true;
        }
        others += line + "\r\n";
    }
    head.clear();
    if (fieldTooLarge) {
        requestClose = true;
        Answer(ANSWER_431, sizeof(ANSWER_431) - 1);
        CheckDone();
        return;
    }
    if (bad && foreignOrigin) {
        // Its body goes nowhere; a next request after it is read as any.
        if (!requestBroken && !websocket) BodyPart(body);
        else nextRequest = body;
        Answer(ANSWER_403, sizeof(ANSWER_403) - 1);
        CheckDone();
        return;
    }
    if (bad) {
        CancelLocal(WSP_CANCEL_BAD_REQUEST);
        CheckDone();
        return;
    }
    if (droppedCookies.empty()) proxy->cookies.Cleared(localHost);
    if (!droppedCookies.empty() && !websocket) {
        // Nothing of it goes to the origin (its own cookies were among
        // those read past), and the connection ends with the answer.
        requestClose = true;
        AnswerDroppedCookies();
        CheckDone();
        return;
    }
    rewrittenHeader += others + "\r\n";
    // An upgrade's stream after the header belongs to the websocket.
    pendingRequest = websocket ? body : BodyPart(body);
    if (requestBroken) {
        CancelLocal(WSP_CANCEL_BAD_REQUEST);
        CheckDone();
        return;
    }
    Dispatch();
}

// The browser sent more cookies than a request's header takes, and the
// web server read past them (it names them): cookies of the host that
// whoever held the port or another port of it, or a page's script, left
// below the proxy, HttpOnly ones too, which no page can reach. Nothing
// else clears them, and every request through the proxy would carry them.
// The answer has the browser drop each named cookie at every path and
// domain it may be at (but the origin's own, where its answers put them)
// and ask again, once for each set of names; when the same ones come back
// (the browser kept them, or more than an answer names) the person is told
// what to do instead.
void AppProxyPassthrough::AnswerDroppedCookies()
{
    std::vector<std::string> names;
    for (size_t at = 0; at < droppedCookies.size();) {
        size_t end = droppedCookies.find(';', at);
        if (end == std::string::npos) end = droppedCookies.size();
        std::string name = TrimBlanks(droppedCookies.substr(at, end - at));
        if (!name.empty()) names.push_back(name + "=");
        at = end + 1;
    }
    std::string pairs;
    for (const std::string& n : names) pairs += n + ";";
    names = HTTPCookieNames(pairs.c_str(), names.size());
    std::string origin = localOrigin;
    std::vector<std::string> expiries = HTTPCookieExpiries(
        names, localHost, localTarget, MAX_EXPIRY_BYTES,
        [&](const std::string& name, const std::string& path) { return proxy->cookies.Has(origin, name, path); });
    std::string sorted;
    std::vector<std::string> seen = names;
    std::sort(seen.begin(), seen.end());
    for (const std::string& n : seen) sorted += n + ";";
    if (!expiries.empty() && !proxy->cookies.SweptBefore(localHost, sorted)) {
        proxy->Log(LOG_APPPROXY, "Appproxy has the browser drop %zu cookies past the header's bound", names.size());
        std::string answer = "HTTP/1.1 307 Temporary Redirect\r\nCache-Control: no-cache, no-store\r\n";
        for (const std::string& e : expiries) answer += "Set-Cookie: " + e + "\r\n";
        answer += "Location: " + localTarget + "\r\nContent-length: 0\r\n\r\n";
        Answer(answer.data(), answer.size());
        return;
    }
    proxy->Log(LOG_APPPROXY, "Appproxy cannot have the browser drop %zu cookies past the header's bound",
               names.size());
    std::string host = localHost.substr(0, localHost[0] == '[' ? localHost.find(']') + 1 : localHost.find(':'));
    std::string shown;
    for (char c : host) {
        if (c == '<') shown += "&lt;";
        else if (c == '>') shown += "&gt;";
        else if (c == '&') shown += "&amp;";
        else if (c == '"') shown += "&quot;";
        else shown += c;
    }
    std::string page = std::string(COOKIES_PAGE_HEAD) + shown + COOKIES_PAGE_MIDDLE + shown + COOKIES_PAGE_TAIL;
    std::string answer = "HTTP/1.1 431 Request Header Fields Too Large\r\nCache-Control: no-cache, no-store\r\n"
                         "Content-Type: text/html; charset=utf-8\r\nContent-length: " +
                         std::to_string(page.size()) + "\r\n\r\n" + page;
    Answer(answer.data(), answer.size());
}

std::string AppProxyPassthrough::BodyPart(const std::string& data)
{
    // Once a next request has begun, everything after it is its own.
    if (!nextRequest.empty()) {
        nextRequest += data;
        return std::string();
    }
    bool broken = false;
    std::string body = framing.Body(data, &nextRequest, &broken);
    if (broken) requestBroken = true;
    return body;
}

void AppProxyPassthrough::HandOver()
{
    IWebserverPassthrough* l = local;
    auto* next = new AppProxyPassthrough(proxy);
    proxy->passthroughs.push_back(next);
    proxy->Log(LOG_APPPROXY, "Next(%s) %zu bytes of the next request", Name().c_str(), nextRequest.size());
    local = nullptr;
    localClosed = true;
    watchTimer.Cancel();
    watchingBrowser = false;
    // Now: the cacheable counts its browsers, and this one may end before
    // the rest of the close below runs.
    Detach();
    l->SetUser(next);
    next->local = l;
    next->localTls = localTls;
    next->localIsOwnUser = localIsOwnUser;
    // A read under way now delivers to the next request.
    next->localRecvPending = localRecvPending;
    localRecvPending = false;
    next->received.swap(nextRequest);
    // Both go on from the loop: this one ends as after a close (its callers
    // still use it), the next one reads what it was given.
    iomux->SetExec(&next->startExec, nullptr);
    iomux->SetExec(&doneExec, nullptr);
}

bool AppProxyPassthrough::RewriteRequestLine(const std::string& line)
{
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos || sp1 == 0) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return false;
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2);
    framing.SetHttp10(version == " HTTP/1.0");
    for (char c : method)
        if (!isupper((unsigned char)c) && c != '-') return false;
    isGet = method == "GET";
    isHead = method == "HEAD";
    idempotent = isGet || isHead || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
                 method == "DELETE";
    // "/<plugin path>/ext/<host>/<path and query>"
    std::string lead = "/" + proxy->keyPrefix;
    if (target.compare(0, lead.size(), lead) != 0) return false;
    size_t hostStart = lead.size();
    size_t hostEnd = target.find_first_of("/?", hostStart);
    if (hostEnd == std::string::npos) hostEnd = target.size();
    std::string segment = target.substr(hostStart, hostEnd - hostStart);
    std::string host, port;
    std::string canonical;
    if (!appproxy::CheckOriginHost(segment, &host, &port, &hostLiteral) ||
        (canonical = appproxy::CanonicalHost(host)).empty()) {
        proxy->Log(LOG_APPPROXY, "AppProxy refused origin host");
        return false;
    }
    if (!proxy->OriginAllowed(host, port)) {
        proxy->Log(LOG_APPPROXY, "AppProxy refused origin %s%s%s: not a configured PBX", host.c_str(),
                   port.empty() ? "" : ":", port.c_str());
        foreignOrigin = true;
        return false;
    }
    localOrigin = lead + segment;
    localTarget = target;
    std::string rest = target.substr(hostEnd);
    if (rest.empty() || rest[0] != '/') rest = "/" + rest;
    size_t q = rest.find('?');
    std::string path = q == std::string::npos ? rest : rest.substr(0, q);
    query = q == std::string::npos ? "" : rest.substr(q);
    // Dot segments never come from a browser, which resolves them; one that
    // arrives is refused rather than passed on or stored.
    std::string hostText = host + (port.empty() ? "" : ":" + port);
    key = proxy->keyPrefix + hostText + path;
    hostPath = hostText + path;
    requestDir = path.substr(0, path.rfind('/') + 1);
    isPage = appproxy::IsPageName(path);
    std::string pathKey = proxy->keyPrefix + "h" + path;
    if (path.size() > 1 && !appproxy::CheckKey(pathKey, proxy->keyPrefix)) {
        // An empty last segment (a directory) is fine; anything else is not.
        std::string trimmed = pathKey;
        if (trimmed.back() == '/') trimmed.pop_back();
        if (!appproxy::CheckKey(trimmed, proxy->keyPrefix)) return false;
    }
    for (char c : target)
        if ((unsigned char)c < 0x21 || c == 0x7f) return false;
    // The origin is reached as the allow-list read it: "127.1",
    // "0x7f.0.0.1" or "[::ffff:127.0.0.1]" connect to 127.0.0.1 whatever
    // a resolver would make of them, and the origin gets the Host a
    // browser sends for that address.
    hostLiteral = canonical[0] == '[' || canonical.find_first_not_of("0123456789.") == std::string::npos;
    if (hostLiteral) hostName.clear();
    else hostName = canonical;
    portText = port;
    hostPort = canonical + ":" + OriginPort();
    rewrittenHeader = method + " " + rest + version + "\r\nHost: " + canonical + (port.empty() ? "" : ":" + port) +
                      "\r\n";
    return true;
}

void AppProxyPassthrough::Dispatch()
{
    ReportPassthrough();
    if (isGet && !websocket) DispatchGet();
    else Forward();
}

namespace {
// A file from disk is read in pieces this large: most come whole in the
// first, larger ones go out while the next piece is read.
constexpr unsigned SERVE_CHUNK = 256 * 1024;
constexpr int SERVE_WINDOW = 8;
constexpr uint64 AGE_FRESH = 60;
constexpr uint64 AGE_DAY = 86400;
constexpr unsigned REUSE_WAIT_MS = 100;
}  // namespace

void AppProxyPassthrough::DispatchGet()
{
    // A key that could not be a path below the working directory is only
    // forwarded.
    cacheOk = appproxy::CheckKey(key, proxy->keyPrefix);
    if (!cacheOk) {
        Forward();
        return;
    }
    AppProxyManifest* m = proxy->FindManifest(key);
    AppProxyManifestFile* f = m ? m->File(key.substr(m->base.size())) : nullptr;
    if (f && f->stored) {
        proxy->Log(LOG_APPPROXY, "Cached(%s)", Name().c_str());
        Serve(m, f, key);
        return;
    }
    if (!f && !query.empty()) {
        auto it = proxy->cacheables.find(key);
        AppProxyManifestFile* v = it == proxy->cacheables.end() ? nullptr : proxy->FindVariant(it->second, query, nullptr);
        if (v) {
            uint64 now = appproxy::Now();
            // A time in the future counts as now.
            uint64 age = v->time < now ? now - v->time : 0;
            bool serve = !v->stored || age < AGE_FRESH || age >= AGE_DAY || !proxy->AnyWebsocket();
            Attach(it->second, v, serve, age < AGE_DAY);
            return;
        }
    }
    if (RedirectAnswer()) return;
    Forward();
}

bool AppProxyPassthrough::RedirectAnswer()
{
    AppProxyManifest* m = proxy->FindRedirect(key);
    if (!m) return false;
    std::string rest = key.substr(m->versionStart);
    if (!m->File(rest) || !m->AllStored()) return false;
    std::string up;
    for (char c : rest)
        if (c == '/') up += "../";
    if (up.empty()) up = "./";
    std::string version = m->VersionSegment();
    proxy->Log(LOG_APPPROXY, "Redirect(%s) to %s%s%s", Name().c_str(), up.c_str(), version.c_str(), rest.c_str());
    std::string answer = "HTTP/1.1 307 Temporary Redirect\r\nlocation: " + up + version + rest + query +
                         "\r\nCache-Control: no-cache, no-store\r\nContent-length: 0\r\n\r\n";
    Answer(answer.data(), answer.size());
    return true;
}

void AppProxyPassthrough::Attach(AppProxyCacheable* c, AppProxyManifestFile* v, bool serve, bool fresh)
{
    attachedCacheable = c;
    attachedVariant = v;
    unsigned before = c->attached++;
    if (before > 0 || serve) {
        if (c->parked) {
            AppProxyPassthrough* p = c->parked;
            c->parked = nullptr;
            c->reuse.Cancel();
            p->Reuse(true);
        }
        Reuse(fresh);
        return;
    }
    // The first request while web apps are connected, for a variant between
    // a minute and a day old: the origin is asked unless an equal request
    // follows at once.
    c->parked = this;
    c->reuse.Start(REUSE_WAIT_MS);
}

void AppProxyCacheable::TimerOnTimeout(ITimer*)
{
    AppProxyPassthrough* p = parked;
    parked = nullptr;
    if (p) p->Reuse(false);
}

void AppProxyPassthrough::Reuse(bool fresh)
{
    AppProxyManifestFile* v = attachedVariant;
    attachedVariant = nullptr;
    if (!local || localClosed) {
        CheckDone();
        return;
    }
    if (!v || !v->stored || (!fresh && proxy->AnyWebsocket())) {
        Forward();
        return;
    }
    proxy->Log(LOG_APPPROXY, "Reused(%s)", Name().c_str());
    Serve(nullptr, v, key + "/" + proxy->VariantName(attachedCacheable, v));
}

void AppProxyPassthrough::Detach()
{
    AppProxyCacheable* c = attachedCacheable;
    if (!c) return;
    attachedCacheable = nullptr;
    if (c->attached) c->attached--;
    if (c->parked == this) {
        c->parked = nullptr;
        c->reuse.Cancel();
    }
}

void AppProxyPassthrough::Serve(AppProxyManifest* m, AppProxyManifestFile* f, const std::string& path)
{
    serving = true;
    serveManifest = m;
    serveFile = f;
    if (m) f->useCount++;
    readTask = new TaskFileRead(proxy, proxy->workingPath.c_str(), AppProxy::DiskName(path).c_str(), SERVE_CHUNK,
                                false);
    if (localSends == 0) {
        readStarted = true;
        readTask->Start(this);
    }
}

void AppProxyPassthrough::ServeEnded()
{
    if (serveManifest && serveFile) {
        AppProxyManifest* m = serveManifest;
        if (serveFile->useCount) serveFile->useCount--;
        serveManifest = nullptr;
        if (m->closing) m->BeginClose();
    }
    serveFile = nullptr;
}

void AppProxyPassthrough::TaskProgress(ITask* task, void*)
{
    if (task == writeTask) {
        writeReady = true;
        PumpStore();
        return;
    }
    readWaiting = true;
    if (!local || localClosed) {
        readWaiting = false;
        readTask->Stop();
        return;
    }
    unsigned n = readTask->length;
    const uint8* data = readTask->buffer;
    std::string out;
    if (!answered) {
        // The file's size when it was opened is the answer's length.
        answered = true;
        serveLength = readTask->fileSize;
        const std::string& enc = serveFile->encoding;
        char header[700];
        if (!enc.empty() && ((n >= 2 && data[0] == 0x1f && data[1] == 0x8b) || strcasecmp(enc.c_str(), "gzip"))) {
            snprintf(header, sizeof(header),
                     "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nContent-type: %s\r\nContent-Encoding: "
                     "%s\r\nContent-Length: %llu\r\n",
                     serveFile->effectiveType.c_str(), enc.c_str(), (unsigned long long)serveLength);
        }
        else {
            bool html = !strncasecmp(serveFile->effectiveType.c_str(), "text/html", 9);
            snprintf(header, sizeof(header),
                     "HTTP/1.1 200 OK\r\nCache-Control: %s\r\nContent-type: %s\r\nContent-Length: %llu\r\n",
                     html ? "no-cache, no-store" : "max-age=60", serveFile->effectiveType.c_str(),
                     (unsigned long long)serveLength);
        }
        out.reserve(strlen(header) + 21 + 2 + n);
        out = header;
        if (requestClose) out += "Connection: close\r\n";
        out += "\r\n";
    }
    // Bytes beyond the announced length (the file grew while it was read)
    // are not sent; a file that ends before it cannot be answered whole.
    uint64 left = serveLength - served;
    if (n > left) n = (unsigned)left;
    out.append((const char*)data, n);
    served += n;
    bool end = readTask->length < SERVE_CHUNK;
    if (served == serveLength) responseComplete = true;
    else if (end) {
        proxy->Log(LOG_APPPROXY, "Cached(%s) shorter than its length", Name().c_str());
        LocalSend(out);
        readWaiting = false;
        readTask->Read(0, true);
        CancelLocal(WSP_CANCEL_STREAM);
        return;
    }
    LocalSend(out);
    if (responseComplete) {
        // Nothing more to read: the task ends without another turn.
        readWaiting = false;
        readTask->Read(0, true);
    }
    // The next piece is read while this one goes out, up to a window of
    // pieces on their way; the local side confirms sends one by one.
    else if (localSends < SERVE_WINDOW) {
        readWaiting = false;
        readTask->Read(SERVE_CHUNK, false);
    }
    if (localSends == 0) AfterLocalSent();
}

void AppProxyPassthrough::TaskComplete(ITask* task)
{
    if (task == writeTask) {
        delete writeTask;
        writeTask = nullptr;
        if (storeRefused) {
            proxy->CacheFreed(StorePath(), storedBytes);
            storeComplete = false;
        }
        AppProxyManifestFile* f = storeFile;
        storeFile = nullptr;
        if (storeManifest) {
            AppProxyManifest* m = storeManifest;
            storeManifest = nullptr;
            if (storeComplete) m->FileDone(f);
            else m->FileFailed(f);
        }
        else if (f) {
            f->loading = false;
            if (storeComplete) {
                f->stored = true;
                f->time = appproxy::Now();
            }
        }
        storeCacheable = nullptr;
        CheckDone();
        return;
    }
    delete readTask;
    readTask = nullptr;
    readWaiting = false;
    ServeEnded();
    CheckDone();
}

void AppProxyPassthrough::TaskFailed(ITask* task)
{
    if (task == writeTask) {
        storeComplete = false;
        TaskComplete(task);
        return;
    }
    delete readTask;
    readTask = nullptr;
    readWaiting = false;
    ServeEnded();
    serving = false;
    if (local && !localClosed) {
        if (!answered) {
            proxy->Log(LOG_APPPROXY, "Cached(%s) unavailable", Name().c_str());
            Forward();
            return;
        }
        if (!responseComplete) CancelLocal(WSP_CANCEL_STREAM);
    }
    CheckDone();
}

// ---------------------------------------------------- storing answers

void AppProxyPassthrough::ResponseBody(const char* p, size_t n, bool end)
{
    if (!isGet || !cacheOk || websocket) return;
    if (storeDecided) {
        if (writeTask) FeedStore(p, n, end);
        return;
    }
    // An answer that ends only when the origin closes cannot tell a whole
    // body from a cut one: it is not kept.
    if (closeDelimited) {
        storeDecided = true;
        return;
    }
    if (status == 200 && isPage) {
        page.append(p, n);
        if (!PageDecision(end)) return;
        storeDecided = true;
        if (!storeFile) ChooseFile();
        std::string collected;
        collected.swap(page);
        StartStore(collected.data(), collected.size(), end);
        return;
    }
    storeDecided = true;
    if (status == 307) {
        ImageRedirect();
        return;
    }
    if (status != 200) return;
    ChooseFile();
    StartStore(p, n, end);
}

bool AppProxyPassthrough::PageDecision(bool end)
{
    long at = appproxy::FindManifestMarker(page.data(), page.size());
    if (at < 0) return page.size() >= 9999 || end;
    if (page.size() < 10000 && !end) return false;
    AppProxyManifest* m = proxy->FindManifest(key);
    if (!m || !m->hasStartPage) {
        if (m) m->BeginClose();
        m = proxy->NewManifest(key);
    }
    proxy->RegisterPage(m, key, contentEncoding, contentType, page.data(), page.size(), false, OriginTls(), hostPort,
                        requestDir);
    AppProxyManifestFile* f = m->File(key.substr(m->base.size()));
    if (f && !f->loading && !f->stored && !f->tooLarge) {
        storeManifest = m;
        storeFile = f;
        m->FileLoading(f);
    }
    else if (m->AllStored()) proxy->WriteState();
    return true;
}

void AppProxyPassthrough::ChooseFile()
{
    AppProxyManifest* m = proxy->FindManifest(key);
    AppProxyManifestFile* f = m ? m->File(key.substr(m->base.size())) : nullptr;
    if (f) {
        // An answer coded otherwise than the file is kept (the web view's
        // Accept-Encoding at work) would be served with the wrong coding.
        bool coding = contentEncoding.empty() || !strcasecmp(contentEncoding.c_str(), f->encoding.c_str());
        if (!f->loading && !f->stored && !f->tooLarge && coding) {
            storeManifest = m;
            storeFile = f;
            m->FileLoading(f);
        }
        return;
    }
    if (query.empty() || !contentEncoding.empty() || contentType.empty() || !appproxy::CheckHeaderText(contentType))
        return;
    auto it = proxy->cacheables.find(key);
    if (it == proxy->cacheables.end()) return;
    AppProxyManifestFile* v = proxy->FindVariant(it->second, query, contentType.c_str());
    if (!v || v->loading || v->stored || v->tooLarge) return;
    v->loading = true;
    storeCacheable = it->second;
    storeFile = v;
}

void AppProxyPassthrough::ImageRedirect()
{
    // An image redirected into a versioned directory: the same file name
    // one directory further down (or beside the key's directory).
    if (location.empty() || !EndsNoCase(key, ".png") || !contentEncoding.empty()) return;
    if (!contentType.empty() && strcasecmp(contentType.c_str(), "image/png")) return;
    size_t slash = key.rfind('/');
    std::string keyDir = key.substr(0, slash + 1), fileName = key.substr(slash + 1);
    std::string path;
    std::string local = "://" + localHost + "/";
    if (StartsNoCase(location, "http://") || StartsNoCase(location, "https://")) {
        size_t at = location.find("://");
        if (location.compare(at, local.size(), local) != 0) return;
        path = location.substr(at + local.size());
    }
    else {
        // Relative to the key's directory, led by "./" or "../" steps.
        std::string dir = keyDir, rest = location;
        while (true) {
            if (rest.compare(0, 2, "./") == 0) rest = rest.substr(2);
            else if (rest.compare(0, 3, "../") == 0) {
                if (dir.size() < 2) return;
                size_t up = dir.rfind('/', dir.size() - 2);
                if (up == std::string::npos) return;
                dir = dir.substr(0, up + 1);
                rest = rest.substr(3);
            }
            else break;
        }
        if (rest.empty() || rest[0] == '/') return;
        path = dir + rest;
    }
    size_t q = path.find_first_of("?#");
    if (q != std::string::npos) path.resize(q);
    size_t fileAt = path.rfind('/');
    if (fileAt == std::string::npos || path.substr(fileAt + 1) != fileName || fileAt == 0) return;
    size_t segAt = path.rfind('/', fileAt - 1);
    segAt = segAt == std::string::npos ? 0 : segAt + 1;
    std::string segment = path.substr(segAt, fileAt - segAt);
    if (key.compare(0, segAt, path, 0, segAt) != 0) return;
    if (segment.empty() || !isdigit((unsigned char)segment[0])) return;
    std::string redirected = keyDir + segment + "/" + fileName;
    if (!appproxy::CheckKey(redirected, proxy->keyPrefix)) return;
    AppProxyManifest* m = proxy->FindManifest(redirected);
    if (m) {
        std::string name = redirected.substr(m->base.size());
        if (!m->File(name) && !m->hasStartPage) m->AddFile(name, "", "", false);
        return;
    }
    m = proxy->NewManifest(redirected);
    proxy->RegisterPage(m, redirected, "", "", nullptr, 0, false, OriginTls(), hostPort,
                        requestDir + segment + "/");
}

void AppProxyPassthrough::StartStore(const char* p, size_t n, bool end)
{
    if (!storeFile) return;
    writeTask = new TaskFileWrite(proxy, proxy->workingPath.c_str(), AppProxy::DiskName(StorePath()).c_str(), false);
    writeTask->Start(this);
    FeedStore(p, n, end);
}

void AppProxyPassthrough::FeedStore(const char* p, size_t n, bool end)
{
    if (storeRefused) return;
    if (n && !proxy->CacheRoom(StorePath(), storedBytes, n)) {
        // Over the cache's limits: the answer passes on, the file ends here
        // and is removed once its write is done.
        storeRefused = true;
        if (storeFile) storeFile->tooLarge = true;
        writeQueue.clear();
        writeEnd = true;
        PumpStore();
        return;
    }
    storedBytes += n;
    if (n) writeQueue.emplace_back(p, n);
    if (end) writeEnd = true;
    PumpStore();
}

void AppProxyPassthrough::PumpStore()
{
    if (!writeTask || !writeReady) return;
    if (!writeQueue.empty()) {
        std::string block;
        block.swap(writeQueue.front());
        writeQueue.pop_front();
        writeReady = false;
        writeTask->Write(block.data(), (unsigned)block.size(), writeQueue.empty() && writeEnd);
        return;
    }
    if (writeEnd) {
        writeReady = false;
        writeTask->Write(nullptr, 0, true);
    }
}

void AppProxyPassthrough::EndStore()
{
    if (!writeTask || writeEnd) return;
    writeEnd = true;
    PumpStore();
}

void AppProxyPassthrough::Forward()
{
    if (!websocket && !watchTimer.IsRunning() && !watchingBrowser) watchTimer.Start(WATCH_BROWSER_MS);
    if (!proxiesFetched) {
        proxiesFetched = true;
        std::string url = std::string(websocket ? "ws" : "http") + (OriginTls() ? "s" : "") + "://" + hostPort;
        proxies = INetwork::GetProxiesForUrl(url.c_str());
        current = proxies ? proxies->front() : nullptr;
    }
    // A second try goes on a new connection: the kept ones are as old as
    // the one that closed.
    if (!websocket && !repeated) {
        for (auto it = proxy->retained.begin(); it != proxy->retained.end(); ++it) {
            AppProxySocketRetainer* r = *it;
            if (r->shut || r->tls != OriginTls() || r->hostPort != hostPort) continue;
            proxy->retained.erase(it);
            proxy->Log(LOG_APPPROXY, "Forward(%s) to http%s://%s", Name().c_str(), OriginTls() ? "s" : "",
                       hostPort.c_str());
            r->expiry.Cancel();
            upstream = r->socket;
            upstreamRecvPending = r->watching;
            upstream->SetUser(this, nullptr, nullptr, nullptr);
            delete r;
            keptLink = true;
            answerBegun = false;
            SocketConnectComplete(upstream);
            return;
        }
    }
    while (current && current->type != PROXY_TYPE_HTTP && current->type != PROXY_TYPE_HTTPS)
        current = current->goNext();
    if (current) {
        viaProxy = true;
        std::string h = current->host;
        unsigned p = current->port ? current->port : 80;
        std::string t, port;
        bool lit = false;
        if (appproxy::CheckOriginHost(h.find(':') != std::string::npos ? "[" + h + "]" : h, &t, &port, &lit) && lit) {
            proxyAddress = t + ":" + std::to_string(p);
            proxy->Log(LOG_APPPROXY, "Forward(%s) proxy... %s", Name().c_str(), proxyAddress.c_str());
            Connect(proxyAddress, false, hostName.empty() ? "" : hostName);
            return;
        }
        if (!dns) dns = IDns::Create(iomux);
        lookupPending = true;
        dns->GetHostByName(current->host, this, proxy, DNS_TIMEOUT_MS, 0, p);
        return;
    }
    viaProxy = false;
    if (!hostName.empty()) {
        if (!dns) dns = IDns::Create(iomux);
        lookupPending = true;
        dns->GetHostByName(hostName.c_str(), this, proxy, DNS_TIMEOUT_MS, 0, (unsigned)atoi(OriginPort().c_str()));
        return;
    }
    address = hostPort;
    proxy->Log(LOG_APPPROXY, "Forward(%s) to... http%s://%s", Name().c_str(), OriginTls() ? "s" : "",
               hostPort.c_str());
    Connect(hostPort, OriginTls(), "");
}

void AppProxyPassthrough::Connect(const std::string& addr, bool tlsSocket, const std::string& serverName)
{
    bool v6 = !addr.empty() && addr[0] == '[';
    ISocketProvider* p = tlsSocket ? proxy->owner->tls : proxy->owner->tcp;
    upstream = p->CreateSocket(iomux, this, proxy, v6, nullptr);
    upstreamShutting = false;
    upstreamRecvPending = false;
    connected = false;
    keptLink = false;
    answerBegun = false;
    upstream->Connect(addr.c_str(), serverName.empty() ? nullptr : serverName.c_str());
    if (websocket) connectTimer.Start(CONNECT_TIMEOUT_MS);
}

void AppProxyPassthrough::DnsGetHostByNameResult(const char* addr, bool isIPv6)
{
    lookupPending = false;
    if (!local || localClosed || upstreamFailed) {
        CheckDone();
        return;
    }
    if (addr && viaProxy && current) {
        unsigned p = current->port ? current->port : 80;
        proxyAddress = (isIPv6 ? "[" + std::string(addr) + "]" : std::string(addr)) + ":" + std::to_string(p);
        proxy->Log(LOG_APPPROXY, "Forward(%s) proxy... %s", Name().c_str(), proxyAddress.c_str());
        Connect(proxyAddress, false, hostName);
        return;
    }
    if (addr) {
        address = (isIPv6 ? "[" + std::string(addr) + "]" : std::string(addr)) + ":" + OriginPort();
        proxy->Log(LOG_APPPROXY, "Forward(%s) to... http%s://%s %s", Name().c_str(), OriginTls() ? "s" : "",
                   hostPort.c_str(), address.c_str());
        Connect(address, OriginTls(), hostName);
        return;
    }
    if (viaProxy) {
        NextProxy();
        return;
    }
    proxy->Log(LOG_APPPROXY, "Appproxy host name couldn't be resolved (%s)", hostName.c_str());
    // The page shows the server cannot be reached; the person hears why.
    if (UAppProxy* user = proxy->owner->user)
        user->AppProxyOriginUnreachable(hostPort.c_str(), "the name does not resolve");
    upstreamFailed = true;
    if (answered) {
        if (!responseComplete) CancelLocal(WSP_CANCEL_STREAM);
    }
    else if (EndsNoCase(key, ".png")) {
        unsigned n = 0;
        const unsigned char* png = appproxy::TransparentPng(&n);
        char header[300];
        snprintf(header, sizeof(header),
                 "HTTP/1.1 200 OK\r\nCache-Control: no-cache, no-store\r\nexpires: Friday, 25-Jul-97 00:00:00 "
                 "GMT\r\nPragma: no-cache\r\nContent-type: %s\r\nContent-length: %u\r\n\r\n",
                 "image/png", n);
        std::string a = std::string(header) + std::string((const char*)png, n);
        Answer(a.data(), a.size());
    }
    else Answer(ANSWER_503, sizeof(ANSWER_503) - 1);
    CheckDone();
}

bool AppProxyPassthrough::SendAgain(uint32_t reason)
{
    // An origin closes a connection it kept idle when it likes, and may
    // have done so as the request was on its way; once a byte of the
    // answer came, the request was read and is not repeated.
    if (!keptLink || answerBegun || answered || repeatable.empty() || localSends > 0 || proxy->stopping)
        return false;
    proxy->Log(LOG_APPPROXY, "Again(%s) %u: the kept connection closed before an answer", Name().c_str(), reason);
    repeated = true;
    keptLink = false;
    requestSent = false;
    rewrittenHeader.swap(repeatable);
    repeatable.clear();
    pendingRequest.clear();
    Forward();
    return true;
}

void AppProxyPassthrough::NextProxy()
{
    if (current) current = current->goNext();
    proxyAuthPending = proxyAuthSent = false;
    Forward();
}

void AppProxyPassthrough::ProxyAnswer(const std::string& data)
{
    proxyLine += data;
    size_t end = proxyLine.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (proxyLine.size() > MAX_HEADER) ShutUpstream();
        else UpstreamRecv();
        return;
    }
    if (StartsNoCase(proxyLine, "HTTP/")) {
        size_t sp = proxyLine.find(' ');
        if (sp != std::string::npos) proxyStatus = (unsigned)atoi(proxyLine.c_str() + sp + 1);
    }
    std::string after = proxyLine.substr(end + 4);
    proxyLine.clear();
    if (proxyStatus >= 200 && proxyStatus < 300) {
        viaProxy = false;
        proxyAuthSent = proxyAuthPending = false;
        if (!OriginTls()) {
            SocketConnectComplete(upstream);
            return;
        }
        upstream = proxy->owner->tls->UpgradeToTLSSocket(upstream, iomux, this, proxy, nullptr);
        return;
    }
    if (proxyStatus == 407 && !proxyAuthSent && current && current->user && current->password) {
        // The proxy may close after its 407: the credentials go on a new
        // connection to the same proxy.
        proxy->Log(LOG_APPPROXY, "Forward(%s) proxy authentication", Name().c_str());
        proxyAuthPending = true;
        proxyReconnect = true;
        ShutUpstream();
        return;
    }
    ShutUpstream();
}

void AppProxyPassthrough::SocketShutdown(ISocket* s, uint32_t reason)
{
    connectTimer.Cancel();
    // The origin's own close, not one we asked for.
    bool closedThere = s == upstream && !upstreamShutting;
    if (s == upstream || !upstream) {
        delete s;
        upstream = nullptr;
    }
    else delete s;
    upstreamRecvPending = false;
    upstreamShutting = false;
    bool wasConnected = connected;
    connected = false;
    if (viaProxy && local && !localClosed) {
        if (proxyReconnect) {
            proxyReconnect = false;
            Connect(proxyAddress, false, hostName);
            return;
        }
        NextProxy();
        return;
    }
    upstreamSends = 0;
    (void)wasConnected;
    if (!local || localClosed) {
        CheckDone();
        return;
    }
    if (closedThere && SendAgain(reason)) return;
    if (responseHeaderDone && closeDelimited && !responseComplete) {
        // The origin's close ends an answer without length.
        responseComplete = true;
        connectionClose = true;
        if (localSends == 0) CloseLocal();
        CheckDone();
        return;
    }
    if (!answered && !requestSent && !websocket && localSends == 0 && retryDelay < 16000 && cacheOk) {
        // A file of a known web app: the origin may be back in a moment.
        AppProxyManifest* m = proxy->FindManifest(key);
        if (m && m->File(key.substr(m->base.size()))) {
            proxy->Log(LOG_APPPROXY, "Retry(%s) %u after %u ms", Name().c_str(), reason, retryDelay);
            retryTimer.Start(retryDelay);
            retryDelay *= 2;
            return;
        }
    }
    upstreamFailed = true;
    EndStore();
    if (answered) {
        if (responseComplete) {
            if (localSends == 0) CloseLocal();
        }
        else {
            if (!(websocket && responseHeaderDone))
                proxy->Log(LOG_APPPROXY, "Failed(%s) %u", Name().c_str(), reason);
            CancelLocal(WSP_CANCEL_STREAM);
        }
    }
    else {
        proxy->Log(LOG_APPPROXY, "Failed(%s) %u", Name().c_str(), reason);
        Answer(ANSWER_503, sizeof(ANSWER_503) - 1);
    }
    if (dns && !hostName.empty() && !address.empty()) {
        size_t colon = address.rfind(':');
        std::string a = address.substr(0, colon);
        if (!a.empty() && a[0] == '[') a = a.substr(1, a.size() - 2);
        dns->UnsuitableAddress(hostName.c_str(), proxy, a.c_str(), (unsigned)atoi(address.c_str() + colon + 1),
                               nullptr);
    }
    CheckDone();
}

void AppProxyPassthrough::ResponseData(const std::string& data)
{
    size_t i = 0;
    std::string out;
    if (!responseHeaderDone) {
        while (i < data.size() && !responseHeaderDone) {
            char c = data[i++];
            if (c != '\n') {
                responseLine.push_back(c);
                if (responseLine.size() > MAX_LINE || responseHead.size() > MAX_HEADER) {
                    proxy->Log(LOG_APPPROXY, "Appproxy response header line too long");
                    RefuseResponse();
                    return;
                }
                continue;
            }
            if (!responseLine.empty() && responseLine.back() == '\r') responseLine.pop_back();
            std::string line;
            line.swap(responseLine);
            if (line.empty()) {
                if (!EndResponseHeader(&out)) {
                    RefuseResponse();
                    return;
                }
                if (localClosed) {
                    ShutUpstream();
                    CheckDone();
                    return;
                }
                if (!responseHeaderDone) continue;   // an interim answer
                break;
            }
            if (!ResponseHeaderLine(line)) {
                RefuseResponse();
                return;
            }
        }
    }
    if (responseHeaderDone && i < data.size()) {
        const char* p = data.data() + i;
        size_t n = data.size() - i;
        size_t framed = n;
        if (!websocketAccepted && !TrackBody(p, n, &framed)) {
            LocalSend(out);
            CancelLocal(WSP_CANCEL_STREAM);
            ShutUpstream();
            CheckDone();
            return;
        }
        if (framed < n) {
            // Bytes past the end of the answer as HTTP/1.1 frames it (a body
            // to HEAD, 204 or 304, more than the length, more after the last
            // chunk): a browser that sent its next request already would
            // read them as that request's answer. They are not passed on,
            // and what else comes on this connection cannot be placed.
            proxy->Log(LOG_APPPROXY, "Appproxy %u bytes after the end of the answer (%s)", (unsigned)(n - framed),
                       Name().c_str());
            connectionClose = true;
            n = framed;
        }
        out.append(p, n);
    }
    if (!out.empty()) LocalSend(out);
    if (localSends == 0) AfterLocalSent();
}

// The header is held until it is complete, so that an answer we cannot
// pass on becomes a 502 rather than half a header.
void AppProxyPassthrough::RefuseResponse()
{
    responseHead.clear();
    connectionClose = true;
    ShutUpstream();
    if (!answered) Answer(ANSWER_502, sizeof(ANSWER_502) - 1);
    else CancelLocal(WSP_CANCEL_STREAM);
    CheckDone();
}

bool AppProxyPassthrough::ResponseHeaderLine(const std::string& given)
{
    std::string* out = &responseHead;
    // A bare CR ends a line for some readers and not for others; a NUL ends
    // it for C strings.
    if (given.find('\r') != std::string::npos || given.find('\0') != std::string::npos) {
        proxy->Log(LOG_APPPROXY, "Appproxy response header with a bare CR or NUL");
        return false;
    }
    // A folded line continues the field before it for the browser: a
    // "; Path=/" folded under a Set-Cookie would undo its scope below.
    if (!given.empty() && (given[0] == ' ' || given[0] == '\t')) {
        proxy->Log(LOG_APPPROXY, "Appproxy folded response header");
        return false;
    }
    // The browser takes "Set-Cookie :" for Set-Cookie: the name is read
    // without the blanks before its colon here too, and passed on so.
    std::string line = given;
    size_t colon = line.find(':');
    if (colon != std::string::npos && !StartsNoCase(line, "HTTP/")) {
        size_t name = colon;
        while (name > 0 && (line[name - 1] == ' ' || line[name - 1] == '\t')) name--;
        line.erase(name, colon - name);
    }
    if (!statusLineSeen) {
        // Each answer, an interim one too, starts with its status line; any
        // other text there is the rest of something the origin framed
        // otherwise than we read it (a body after a 1xx).
        size_t sp = line.find(' ');
        size_t code = sp == std::string::npos ? std::string::npos : line.find_first_not_of(' ', sp);
        if (sp != 8 || line.compare(0, 7, "HTTP/1.") != 0 || !isdigit((unsigned char)line[7]) ||
            code == std::string::npos || line.size() < code + 3 ||
            !isdigit((unsigned char)line[code]) || !isdigit((unsigned char)line[code + 1]) ||
            !isdigit((unsigned char)line[code + 2]) || (line.size() > code + 3 && line[code + 3] != ' ')) {
            proxy->Log(LOG_APPPROXY, "Appproxy malformed status line");
            return false;
        }
        statusLineSeen = true;
        status = (unsigned)atoi(line.c_str() + code);
        responseHttp10 = line[7] == '0';
        // A 1xx other than the upgrade is an interim answer; its own header
        // ends with its own empty line and the real answer follows.
    }
    else if (StartsNoCase(line, "content-length:")) {
        // A second length, even an equal one, leaves the browser and us to
        // pick different ends of the body.
        if (haveLength || !appproxy::ParseLength(appproxy::HeaderValue(line), &contentLength)) {
            proxy->Log(LOG_APPPROXY, "Appproxy malformed content length");
            return false;
        }
        haveLength = true;
    }
    else if (StartsNoCase(line, "transfer-encoding:")) {
        // Chunked alone is the one coding every browser ends where we do:
        // after any other (or chunked twice, or not last) the body runs to
        // the close for the browser, and the next answer would be read
        // into it.
        if (responseChunked || strcasecmp(appproxy::HeaderValue(line).c_str(), "chunked") != 0) {
            proxy->Log(LOG_APPPROXY, "Appproxy transfer coding other than chunked");
            return false;
        }
        // A browser takes no transfer coding of an HTTP/1.0 answer: it reads
        // the body to the close, and the answer after the last chunk with it.
        if (responseHttp10) {
            proxy->Log(LOG_APPPROXY, "Appproxy transfer coding in an HTTP/1.0 answer");
            return false;
        }
        responseChunked = true;
    }
    else if (StartsNoCase(line, "content-encoding:")) contentEncoding = appproxy::HeaderValue(line);
    else if (StartsNoCase(line, "content-type:")) contentType = appproxy::HeaderValue(line);
    else if (StartsNoCase(line, "connection:")) {
        if (ContainsNoCase(line, "close")) connectionClose = true;
        if (ContainsNoCase(line, "keep-alive")) responseKeepAlive = true;
        // A browser that ends the connection is told so once, by the line
        // added at the end of the header, whatever the origin said.
        if (requestClose && !ContainsNoCase(line, "upgrade")) return true;
    }
    else if (StartsNoCase(line, "cache-control:")) {
        cacheControl = appproxy::HeaderValue(line);
        haveCacheControl = true;
        return true;
    }
    else if (StartsNoCase(line, "upgrade:") && ContainsNoCase(line, "websocket")) upgradeWebsocket = true;
    // It would let a worker's scope reach past the origin's own directory
    // to the whole local origin: the client's pages and every other PBX's.
    else if (StartsNoCase(line, "service-worker-allowed:")) return true;
    // A challenge in one of the program's own realms, at the program's own
    // origin: the browser would answer it by itself with the login the
    // person gave the program there, or ask the person for it as if the
    // program asked. It goes no further; the answer stays what it is.
    else if (StartsNoCase(line, "www-authenticate:") || StartsNoCase(line, "proxy-authenticate:")) {
        const std::string value = appproxy::HeaderValue(line);
        if (NamesOwnRealm(value.data(), value.size())) {
            proxy->Log(LOG_APPPROXY, "Appproxy dropped a challenge in the program's own realm");
            return true;
        }
    }
    else if (StartsNoCase(line, "sec-websocket-extensions:")) {
        // None was offered (RFC 6455 9.1: the browser fails such an
        // upgrade too); its frames would pass compressed.
        proxy->Log(LOG_APPPROXY, "Appproxy websocket extension not offered");
        return false;
    }
    else if (StartsNoCase(line, "set-cookie:")) {
        std::string value = appproxy::HeaderValue(line), scoped = ScopedCookie(line, localOrigin);
        // ScopedCookie ends with the Path the browser keeps it under.
        if (localIsOwnUser)
            proxy->cookies.Set(localOrigin, value.substr(0, value.find(';')),
                               scoped.substr(scoped.rfind("; Path=") + 7));
        *out += scoped + "\r\n";
        return true;
    }
    else if (StartsNoCase(line, "location:")) {
        size_t colon = line.find(':');
        bool space = colon + 1 < line.size() && line[colon + 1] == ' ';
        std::string value = line.substr(colon + 1 + (space ? 1 : 0));
        location = appproxy::RewriteLocation(
            value, localHost, proxy->keyPrefix, !localTls && proxy->owner->plainHttp, localTls, OriginTls(),
            [this](const std::string& host, const std::string& port) { return proxy->OriginAllowed(host, port); });
        *out += "location:" + std::string(space ? " " : "") + location + "\r\n";
        return true;
    }
    *out += line + "\r\n";
    return true;
}

bool AppProxyPassthrough::EndResponseHeader(std::string* out)
{
    if (!statusLineSeen) {
        proxy->Log(LOG_APPPROXY, "Appproxy malformed status line");
        return false;
    }
    // Both framings: which one the browser follows is not ours to guess.
    if (haveLength && responseChunked) {
        proxy->Log(LOG_APPPROXY, "Appproxy content length and chunked");
        return false;
    }
    // A switch the browser did not ask for: taken as an interim answer, it
    // would make the answer to the browser's next request this one's.
    if (status == 101 && !(websocket && upgradeWebsocket)) {
        proxy->Log(LOG_APPPROXY, "Appproxy switch of protocols not asked for");
        return false;
    }
    answered = true;
    *out += responseHead;
    responseHead.clear();
    if (status >= 100 && status < 200 && status != 101) {
        // An interim answer: passed on, the real one follows.
        *out += "\r\n";
        status = 0;
        haveLength = responseChunked = upgradeWebsocket = statusLineSeen = false;
        responseHttp10 = responseKeepAlive = false;
        return true;
    }
    // The origin closes after this answer: the browser's next request,
    // sent there before the close is seen, would get no answer.
    if (responseHttp10 && !responseKeepAlive) connectionClose = true;
    responseHeaderDone = true;
    websocketAccepted = status == 101 && upgradeWebsocket;
    ReportPassthrough();
    if (status == 307 || (contentEncoding.empty() && StartsNoCase(contentType, "text/html")))
        *out += "Cache-Control: no-cache, no-store\r\n";
    else if (haveCacheControl) *out += "Cache-Control: " + cacheControl + "\r\n";
    if (requestClose && !websocketAccepted) *out += "Connection: close\r\n";
    *out += "\r\n";
    if (websocketAccepted) {
        proxy->Log(LOG_APPPROXY, "%udone(%s)", status, Name().c_str());
        return true;
    }
    // What the answer's body is, as HTTP/1.1 frames it.
    if (isHead || status == 204 || status == 304 || (status >= 100 && status < 200)) responseComplete = true;
    else if (responseChunked) chunks = appproxy::ChunkDecoder();
    else if (haveLength) {
        if (contentLength == 0) responseComplete = true;
    }
    else {
        closeDelimited = true;
        connectionClose = true;
    }
    if (responseComplete) ResponseEnded();
    return true;
}

bool AppProxyPassthrough::TrackBody(const char* p, size_t n, size_t* framed)
{
    *framed = 0;
    if (responseComplete) return true;
    *framed = n;
    if (closeDelimited) {
        ResponseBody(p, n, false);
        return true;
    }
    if (!responseChunked) {
        if (n >= contentLength) {
            *framed = (size_t)contentLength;
            ResponseBody(p, (size_t)contentLength, false);
            contentLength = 0;
            responseComplete = true;
            ResponseEnded();
        }
        else {
            ResponseBody(p, n, false);
            contentLength -= n;
        }
        return true;
    }
    size_t used = 0;
    appproxy::ChunkDecoder::Result r =
        chunks.Feed(p, n, [this](const char* d, size_t len) { ResponseBody(d, len, false); }, &used);
    if (r == appproxy::ChunkDecoder::BAD_SIZE) {
        proxy->Log(LOG_APPPROXY, "Appproxy malformed chunk size");
        return false;
    }
    if (r == appproxy::ChunkDecoder::BAD_END) {
        proxy->Log(LOG_APPPROXY, "Appproxy malformed last chunk");
        return false;
    }
    if (r == appproxy::ChunkDecoder::DONE) {
        *framed = used;
        responseComplete = true;
        ResponseEnded();
    }
    return true;
}

void AppProxyPassthrough::ResponseEnded()
{
    if (isGet) proxy->Log(LOG_APPPROXY, "%udone(%s)", status, Name().c_str());
    storeComplete = true;
    ResponseBody(nullptr, 0, true);
}

void AppProxyPassthrough::AfterLocalSent()
{
    if (!local || localClosed) return;
    if (serving) {
        // A file from disk: the next chunk once the last one is out, or the
        // end.
        if (readTask && !readStarted) {
            readStarted = true;
            readTask->Start(this);
            return;
        }
        if (readTask && readWaiting) {
            readWaiting = false;
            if (responseComplete) readTask->Read(0, true);
            else readTask->Read(SERVE_CHUNK, false);
        }
        if (responseComplete) CloseLocal();
        return;
    }
    if (!responseComplete) {
        if (upstream) UpstreamRecv();
        else if (upstreamFailed) CancelLocal(WSP_CANCEL_STREAM);
        if (websocketAccepted && upstreamSends == 0) LocalRecv();
        return;
    }
    if (upstream && upstreamSends == 0) {
        if (websocket || connectionClose) ShutUpstream();
        else if (connected && RequestSent()) Retain();
        else ShutUpstream();
    }
    CloseLocal();
}

bool AppProxy::OriginAllowed(const std::string& host, const std::string& port)
{
    UAppProxy* user = owner->user;
    return user && user->AppProxyOriginAllowed(host.c_str(), port.c_str());
}

void appproxy::OriginCookies::Set(const std::string& localOrigin, const std::string& nameValue,
                                  const std::string& path)
{
    auto it = setCookies.find(localOrigin);
    if (it == setCookies.end()) {
        if (origins.size() >= MAX_COOKIE_ORIGINS) {
            setCookies.erase(origins.front());
            origins.pop_front();
        }
        origins.push_back(localOrigin);
        it = setCookies.emplace(localOrigin, std::deque<SetCookie>()).first;
    }
    else Touch(localOrigin);
    // The browser keeps one cookie of a name under a path: a new value
    // replaces the one before, so the origin's values that come and go
    // (one each answer) never push out its lasting ones.
    std::deque<SetCookie>& set = it->second;
    std::string slot = CookieName(nameValue) + '\0' + path;
    auto known = std::find_if(set.begin(), set.end(), [&](const SetCookie& c) { return c.slot == slot; });
    // A new value of a cookie in use is still that cookie.
    uint64 uses = 0;
    bool inUse = false;
    if (known != set.end()) {
        uses = known->uses;
        inUse = known->inUse;
        set.erase(known);
    }
    else if (set.size() >= MAX_SET_COOKIES) {
        // The cookies the browser's last request sent are in use, whichever
        // was set first: the oldest of the rest goes. While all are in use
        // none goes, and the origin keeps as many as one request carried.
        auto idle = std::find_if(set.begin(), set.end(), [](const SetCookie& c) { return !c.inUse; });
        if (idle != set.end()) set.erase(idle);
    }
    set.push_back({ slot, CookieDigest(nameValue), uses, inUse });
}

void appproxy::OriginCookies::Touch(const std::string& localOrigin)
{
    auto at = std::find(origins.begin(), origins.end(), localOrigin);
    if (at == origins.end() || at + 1 == origins.end()) return;
    origins.erase(at);
    origins.push_back(localOrigin);
}

std::string appproxy::OriginCookies::Own(const std::string& localOrigin, const std::string& value, unsigned* dropped)
{
    auto it = setCookies.find(localOrigin);
    if (it != setCookies.end()) Touch(localOrigin);
    std::string own;
    // Marks the cookies this request sends: the browser's order of them is
    // its own (longest path first, then the oldest), no order of use.
    std::vector<bool> sent(it == setCookies.end() ? 0 : it->second.size());
    size_t at = 0;
    while (at <= value.size()) {
        size_t end = value.find(';', at);
        if (end == std::string::npos) end = value.size();
        std::string pair = value.substr(at, end - at);
        at = end + 1;
        if (pair.find_first_not_of(" \t") == std::string::npos) continue;
        if (it == setCookies.end()) {
            (*dropped)++;
            continue;
        }
        std::string digest = CookieDigest(pair);
        std::deque<SetCookie>& set = it->second;
        // One value under two paths is two cookies: each pair takes a
        // cookie of its own while there is one.
        size_t found = set.size();
        for (size_t i = 0; i < set.size(); i++) {
            if (set[i].digest != digest) continue;
            if (found == set.size()) found = i;
            if (!sent[i]) {
                found = i;
                break;
            }
        }
        if (found == set.size()) {
            (*dropped)++;
            continue;
        }
        sent[found] = true;
        size_t b = pair.find_first_not_of(" \t");
        own += (own.empty() ? "" : "; ") + pair.substr(b, pair.find_last_not_of(" \t") - b + 1);
    }
    if (it == setCookies.end()) return own;
    // A request that sends none of them (only cookies the origin did not
    // set) says nothing of which are in use: the marks stay as they are.
    if (std::find(sent.begin(), sent.end(), true) == sent.end()) return own;
    // What one request sends is used together, after everything it did not
    // send. Among them the one sent back fewest times goes first: the
    // origin's session, sent with every request, outlasts any number of
    // names it sets, wherever the browser puts it in the field.
    std::deque<SetCookie>& set = it->second;
    std::deque<SetCookie> unsent, used;
    for (size_t i = 0; i < set.size(); i++) {
        set[i].inUse = sent[i];
        if (!sent[i]) {
            unsent.push_back(std::move(set[i]));
            continue;
        }
        set[i].uses++;
        used.push_back(std::move(set[i]));
    }
    std::stable_sort(used.begin(), used.end(),
                     [](const SetCookie& a, const SetCookie& b) { return a.uses < b.uses; });
    for (SetCookie& c : used) unsent.push_back(std::move(c));
    set.swap(unsent);
    return own;
}

bool appproxy::OriginCookies::Has(const std::string& localOrigin, const std::string& name,
                                  const std::string& path) const
{
    auto it = setCookies.find(localOrigin);
    if (it == setCookies.end()) return false;
    std::string slot = name + '\0' + path;
    return std::any_of(it->second.begin(), it->second.end(), [&](const SetCookie& c) { return c.slot == slot; });
}

bool appproxy::OriginCookies::SweptBefore(const std::string& host, const std::string& names)
{
    std::pair<std::string, std::string> entry(host, CookieDigest(names));
    auto it = std::find(swept.begin(), swept.end(), entry);
    if (it != swept.end()) {
        swept.erase(it);
        return true;
    }
    if (swept.size() >= MAX_SWEPT) swept.pop_front();
    swept.push_back(entry);
    return false;
}

void appproxy::OriginCookies::Cleared(const std::string& host)
{
    swept.erase(std::remove_if(swept.begin(), swept.end(),
                               [&](const std::pair<std::string, std::string>& e) { return e.first == host; }),
                swept.end());
}

size_t appproxy::OriginCookies::Kept(const std::string& localOrigin) const
{
    auto it = setCookies.find(localOrigin);
    return it == setCookies.end() ? 0 : it->second.size();
}

size_t appproxy::OriginCookies::InUse(const std::string& localOrigin) const
{
    auto it = setCookies.find(localOrigin);
    if (it == setCookies.end()) return 0;
    return (size_t)std::count_if(it->second.begin(), it->second.end(), [](const SetCookie& c) { return c.inUse; });
}

void AppProxyPassthrough::CheckDone()
{
    if (done || local || upstream || lookupPending || readTask || writeTask) return;
    done = true;
    proxy->Ended(this);
}

// ------------------------------------------------------------ AppProxy

AppProxy::AppProxy(AppProxyService* service, const AppInstanceParams* params)
    : AppInstance(service, params), STaskContext(service->iomux), owner(service)
{
    workingPath = params->workingPath ? params->workingPath : "";
    if (!workingPath.empty() && workingPath.back() != '/') workingPath += "/";
    std::string path = params->webserverPath ? params->webserverPath : "/appproxy";
    pluginPath = path.size() > 1 ? path.substr(1) : "";
    keyPrefix = pluginPath.empty() ? "ext/" : pluginPath + "/ext/";
    stateFileName = pluginPath.empty() ? STATE_NAME : pluginPath + "/" + STATE_NAME;
    Log(LOG_APPPROXY, "App instance started %s", service->GetAppServiceID() ? service->GetAppServiceID() : "");
    plugin = service->pluginProvider->CreateWebserverPlugin(service->iomux, service->pluginSockets, this,
                                                            params->webserver, params->webserverPath, this);
    // The state of the previous run is checked before the passthrough path
    // is registered.
    RestoreState();
    plugin->PassthroughListen("ext", this);
    service->current = this;
}

AppProxy::~AppProxy()
{
    if (owner->current == this) owner->current = nullptr;
    for (AppProxyManifest* m : liveManifests) delete m;
    for (auto& c : cacheables) delete c.second;
}

void AppProxy::WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser)
{
    Log(LOG_APPPROXY, "WebserverPlugin closed");
    if (!lastUser) return;
    delete p;
    plugin = nullptr;
    if (stopping) TryStop();
}

void AppProxy::WebserverPluginPassthroughListenResult(IWebserverPlugin* p, const char*, const char*, uint64)
{
    if (stopping) {
        p->Cancel(WSP_CANCEL_UNAVAILABLE);
        return;
    }
    auto* pt = new AppProxyPassthrough(this);
    passthroughs.push_back(pt);
    p->Accept(pt);
}

void AppProxy::WebserverPluginPathRegistered(IWebserverPlugin*, const char*, wsp_path_type_t)
{
    if (owner->user) owner->user->AppProxyReady();
}

void AppProxy::Stop()
{
    if (!stopping) {
        Log(LOG_APPPROXY, "App instance stopping");
        stopping = true;
        if (owner->current == this) owner->current = nullptr;
        if (plugin) plugin->Close();
        std::list<AppProxySocketRetainer*> r = retained;
        for (AppProxySocketRetainer* x : r) x->End();
        std::list<AppProxyPassthrough*> ps = passthroughs;
        for (AppProxyPassthrough* p : ps) p->Abort();
    }
    TryStop();
}

void AppProxy::TryStop()
{
    if (!stopping) return;
    if (plugin || !retained.empty() || !passthroughs.empty()) return;
    // Then the manifests: an incomplete cache is deleted with its manifest.
    if (!liveManifests.empty()) {
        std::list<AppProxyManifest*> ms = liveManifests;
        for (AppProxyManifest* m : ms) {
            if (m->closeQueued) continue;
            if (!m->AllStored()) m->removeMark = true;
            m->BeginClose();
        }
        return;
    }
    owner->AppStopped(this);
}

void AppProxy::Ended(AppProxyPassthrough* p)
{
    passthroughs.remove(p);
    delete p;
    TryStop();
}

void AppProxy::RetainerEnded(AppProxySocketRetainer* r)
{
    retained.remove(r);
    delete r;
    TryStop();
}

void AppProxy::ReportPassthrough(AppProxyPassthrough* p)
{
    if (!reportWebsocketState || !p->HeaderRead() || !owner->user) return;
    owner->user->AppProxyWebsocketState(p->ReportUrl().c_str(), p->Connected());
}

bool AppProxy::AnyWebsocket()
{
    for (AppProxyPassthrough* p : passthroughs)
        if (p->IsWebsocket()) return true;
    return false;
}

void AppProxy::AppInstanceShutdownTimeout()
{
    Log(LOG_APPPROXY, "AppProxy::AppInstanceShutdownTimeout %d %d %d %d %d %d %d", plugin != nullptr,
        !retained.empty(), !passthroughs.empty(), 0, 0, 0, !liveManifests.empty());
    for (AppProxyManifest* m : liveManifests)
        Log(LOG_APPPROXY, "AppProxyManifest(%s)::ShutdownTimeout %d %d", m->FirstKey(), m->http != nullptr,
            m->write != nullptr);
}

void AppProxy::ServerCertificateUpdate(const char* cert, size_t certLen)
{
    Log(LOG_APPPROXY, "AppProxy::ServerCertificateUpdate cert:%p certLen:%u", (const void*)cert, (unsigned)certLen);
}

// ------------------------------------------------------------ the service

AppProxyService::AppProxyService(IIoMux* iomux, ISocketProvider* pluginSockets,
                                 IWebserverPluginProvider* pluginProvider, ISocketProvider* tcp, ISocketProvider* tls,
                                 const AppServiceParams* params, UAppProxy* user, bool plainHttp)
    : AppService(iomux, pluginSockets, params), iomux(iomux), pluginSockets(pluginSockets),
      pluginProvider(pluginProvider), tcp(tcp), tls(tls), user(user), plainHttp(plainHttp)
{
}

AppProxyService::~AppProxyService() {}

AppInstance* AppProxyService::CreateInstance(const AppInstanceParams* params)
{
    return new AppProxy(this, params);
}

void AppProxyService::Cacheable(const char* url, const char* filename)
{
    Log(LOG_APPPROXY, "AppProxyService::Cacheable url=%s filename=%s", url ? url : "", filename ? filename : "");
    if (!current || !url || !*url || !filename || !*filename) return;
    const char* p = strstr(url, "://");
    if (!p) return;
    p += 3;
    const char* slash = strchr(p, '/');
    if (!slash) return;
    const char* last = strrchr(url, '/');
    if (last < slash) return;
    std::string key(slash + 1, (size_t)(last - slash));
    key += filename;
    current->AddCacheable(key, true);
}

void AppProxyService::ReportWebsocketState(bool on)
{
    if (!current) return;
    current->reportWebsocketState = on;
    if (!on) return;
    std::list<AppProxyPassthrough*> ps = current->passthroughs;
    for (AppProxyPassthrough* p : ps) current->ReportPassthrough(p);
}
