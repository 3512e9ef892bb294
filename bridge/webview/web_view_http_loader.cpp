/*
 * Runs HTTP GET requests over the callback-driven client and hands each outcome to a completion.
 * load() creates a Job and starts it; the client's callbacks then carry it from connecting through
 * the response head to the body. HTTPClientShutdown is where a job with a client ends, and also
 * where a failed pinned attempt turns into a second connection. Jobs share the loader's cookies
 * and pinned contexts. A finished job moves from jobs to ended and is freed by a later load() or
 * the destructor, because its client may still be running the callback that finished it.
 */
#include "bridge/webview/web_view_http_loader.h"

#include <openssl/sha.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "bridge/webview/web_view_files.h"
#include "network/http_client.h"
#include "network/socket.h"
#include "network/tls/ssl.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace webview {

namespace {

class QuietLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "HttpUrlLoader"; }
    const char* GetLogDomain() override { return "webview"; }
};
QuietLog quietLog;

struct Parts {
    std::string scheme, host, resource;
};

Parts split(const std::string& url)
{
    Parts p;
    size_t s = url.find("://");
    if (s == std::string::npos) return p;
    p.scheme = url.substr(0, s);
    std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    size_t e = url.find_first_of("/?#", s + 3);
    std::string authority = url.substr(s + 3, e == std::string::npos ? std::string::npos : e - s - 3);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    size_t close = authority.rfind(']');
    size_t colon = authority.rfind(':');
    // A colon counts as the port separator only after the closing bracket, since an IPv6 literal
    // such as "[::1]" has colons of its own.
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) authority = authority.substr(0, colon);
    p.host = authority;
    std::string rest = e == std::string::npos ? "/" : url.substr(e);
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty() || rest[0] != '/') rest = "/" + rest;
    p.resource = rest;
    return p;
}

// Searches a lower-cased copy but cuts from the original, so the name keeps its case; both have
// the same length, so positions match. `attachment; FileName="a.txt" ; x=1` gives `a.txt`. The
// result is not yet made safe for storing.
std::string fileNameFromDisposition(const std::string& value)
{
    std::string lowerValue = value;
    std::transform(lowerValue.begin(), lowerValue.end(), lowerValue.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    size_t at = lowerValue.find("filename=");
    if (at == std::string::npos) return "";
    std::string name = value.substr(at + 9);
    name = name.substr(0, name.find(';'));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // Quotes are removed only as a pair; the size test keeps a lone quote from counting as both
    // ends.
    if (name.size() > 1 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    return name;
}

}  // namespace

// One GET: with a stored certificate, first over a context pinned to it,
// then (when that fails before any response) with the default verification.
class HttpUrlLoader::Job : public UHTTPClient {
public:
    Job(HttpUrlLoader* loader, uint64_t id, const Request& request, const UrlLoadOptions& options,
        std::function<void(const UrlLoadResult&)> completion)
        : loader(loader), id(id), request(request), options(options), completion(std::move(completion))
    {
    }
    // Clients are deleted here and not in their callbacks, which run on the client's own stack.
    ~Job()
    {
        delete client;
        for (IHTTPClient* c : retired) delete c;
    }

    void start()
    {
        Parts p = split(request.url);
        if (p.scheme != "http" && p.scheme != "https") {
            fail(URLErrorUnsupportedURL, "unsupported URL");
            return;
        }
        // Pinning needs both TLS and a stored certificate; otherwise the first attempt already
        // uses the default verification and there is no retry.
        pinnedAttempt = p.scheme == "https" && !options.storedCertificate.empty();
        connect(pinnedAttempt ? loader->pinnedContext(options.storedCertificate) : nullptr);
    }

    void connect(ISocketContext* context)
    {
        // A retry starts inside the old client's shutdown callback: that one
        // goes with the job.
        if (client) retired.push_back(client);
        body.clear();
        client = IHTTPClient::Create(loader->iomux, loader->tcp, loader->tls, this, &quietLog, nullptr, context);
        client->AddOptions(HTTP_OPTION_DELIVER_404 | HTTP_OPTION_DELIVER_400 | HTTP_OPTION_DELIVER_500 |
                           HTTP_OPTION_DELIVER_401 | HTTP_OPTION_DELIVER_503 | HTTP_OPTION_DELIVER_406 |
                           HTTP_OPTION_DELIVER_403);
        client->SetTimeout(30000);
        client->Connect(request.url.c_str());
    }

    // Runs for each connection, so a retry after a pinned attempt builds its request anew, with
    // the cookies held at that moment.
    void HTTPClientConnectComplete(IHTTPClient*) override
    {
        Parts p = split(request.url);
        client->SetRequestType(HTTP_GET, p.resource.c_str());
        std::string cookie = loader->cookieHeader(p.host);
        if (!cookie.empty()) client->SetCustomHeaderField("Cookie", cookie.c_str());
        client->Send(nullptr, 0, true);
    }
    void HTTPClientSendResult(IHTTPClient*) override {}
    // Stores the head in result before any body is read. From then on a closing connection no
    // longer leads to a retry or a connection error.
    void HTTPClientRequestComplete(IHTTPClient*) override
    {
        Response r;
        r.url = request.url;
        r.isHTTP = true;
        r.statusCode = client->GetResponseCode();
        for (const char* name : {"Content-Type", "Content-Disposition", "Set-Cookie", "Content-Length", "Location"}) {
            size_t n = client->GetHeaderField(name);
            // A field may occur several times: two Set-Cookie fields become two entries, so
            // neither cookie is lost.
            for (size_t i = 0; i < n; i++) {
                const char* v = client->GetHeaderFieldValue(name, i);
                if (v) r.headers.emplace_back(name, v);
            }
        }
        for (auto& h : r.headers) {
            if (h.first == "Content-Type") {
                // Drops parameters and blanks: "Text/HTML; charset=utf-8" becomes "text/html".
                std::string t = h.second.substr(0, h.second.find(';'));
                t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
                std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::tolower(c)); });
                r.mimeType = t;
            }
            if (h.first == "Content-Disposition") r.suggestedFilename = fileNameFromDisposition(h.second);
        }
        // The name comes from Content-Disposition, else from the address's path, else it is
        // "Unknown", so it is not left empty.
        if (r.suggestedFilename.empty()) r.suggestedFilename = lastPathComponentOfUrl(request.url);
        if (r.suggestedFilename.empty()) r.suggestedFilename = "Unknown";
        loader->storeCookies(request.url, r.headers);
        result.response = r;
        // A head received while pinnedAttempt is still set came over the pinned context, so the
        // server matched the stored certificate.
        result.matchedStoredCertificate = pinnedAttempt;
        if (options.headOnly) {
            complete();
            return;
        }
        client->Recv(buffer, sizeof buffer, true);
    }
    void HTTPClientRecvResult(IHTTPClient*, uint8_t* data, size_t length, bool transferComplete) override
    {
        body.append(reinterpret_cast<const char*>(data), length);
        // Checked after appending: exactly 67108864 bytes (64 MiB) still pass, one more fails the
        // load. The completion then gets an error and no partial data.
        if (body.size() > kMaxBody) {
            result.response.reset();
            fail(URLErrorCannotWriteToFile, "The file is too large.");
            return;
        }
        if (transferComplete) {
            result.data = body;
            complete();
            return;
        }
        client->Recv(buffer, sizeof buffer, true);
    }
    void HTTPClientRecvCanceled(IHTTPClient*, uint8_t*) override {}
    // The order of the tests matters: an outcome already reported only ends the job, then comes
    // the pinned retry, then a response without a marked end, and last a connection error.
    void HTTPClientShutdown(IHTTPClient*, uint32_t reason) override
    {
        if (done) {
            loader->finished(this);
            return;
        }
        if (pinnedAttempt && !result.response) {
            // Not the stored certificate (or not reachable with it): the
            // default verification decides.
            pinnedAttempt = false;
            // With pinnedAttempt cleared first, a second failure cannot come back here, so there
            // is one retry at most.
            connect(nullptr);
            return;
        }
        if (result.response) {
            // A body that ran until the connection closed.
            result.data = body;
            done = true;
            report();
            loader->finished(this);
            return;
        }
        bool secure = split(request.url).scheme == "https";
        // Refusal, bad address and timeout have codes of their own. Other reasons depend on the
        // scheme: a secure connection failure for https, no connection to the host for http.
        int64_t code = reason == HTTP_CONNECTION_REFUSED ? URLErrorCannotConnectToHost
                       : reason == HTTP_ADDRESS_INVALID    ? URLErrorCannotFindHost
                       : reason == HTTP_SHUTDOWN_TIMEOUT   ? URLErrorTimedOut
                       : secure                            ? URLErrorSecureConnectionFailed
                                                           : URLErrorCannotConnectToHost;
        done = true;
        Error e{kErrorDomainURL, code, HTTPShutdownReasonText(reason), request.url, request.url};
        // The completion runs before finished(): a load() started from it clears ended, and this
        // job must not be in there yet.
        if (!cancelled) completion(UrlLoadResult{std::nullopt, "", e, false});
        loader->finished(this);
    }

    // Reports an error at most once. With a client, the shutdown callback ends the job; without
    // one, as for an unsupported scheme, no callback will come, so the job is ended here.
    void fail(int64_t code, const char* text)
    {
        if (done) return;
        done = true;
        Error e{kErrorDomainURL, code, text, request.url, request.url};
        if (!cancelled) completion(UrlLoadResult{std::nullopt, "", e, false});
        if (client) client->Shutdown();
        else loader->finished(this);
    }

    void complete()
    {
        // Set before Shutdown(), so that the shutdown callback sees a settled job and does not
        // report again or retry.
        done = true;
        report();
        client->Shutdown();
    }

    void report()
    {
        if (!cancelled) completion(result);
    }

    // Suppresses the completion; the job itself lives on until its client has shut down.
    void cancel()
    {
        cancelled = true;
        if (!done) {
            done = true;
            if (client) client->Shutdown();
        }
    }

    HttpUrlLoader* loader;
    uint64_t id;
    Request request;
    UrlLoadOptions options;
    std::function<void(const UrlLoadResult&)> completion;
    IHTTPClient* client = nullptr;
    // Clients replaced by a retry, owned until the job is destroyed.
    std::vector<IHTTPClient*> retired;
    bool pinnedAttempt = false;
    bool done = false;
    bool cancelled = false;
    UrlLoadResult result;
    std::string body;
    // Receives the data after Recv() has returned, so it must live as long as the job and cannot
    // be a local.
    uint8_t buffer[16384];
};

HttpUrlLoader::HttpUrlLoader(IIoMux* iomux, ISocketProvider* tcp, ISocketProvider* tls) : iomux(iomux), tcp(tcp), tls(tls) {}

// Jobs go first: their clients may still use the pinned contexts deleted after them.
HttpUrlLoader::~HttpUrlLoader()
{
    jobs.clear();
    ended.clear();
    for (auto& p : pinned) delete p.second;
}

// Makes one context per certificate and reuses it for later loads. The pin is the SHA-256 of the
// whole DER certificate, not of its public key. The loader owns the context.
ISocketContext* HttpUrlLoader::pinnedContext(const std::string& der)
{
    auto it = pinned.find(der);
    if (it != pinned.end()) return it->second;
    auto* context = static_cast<ISSLSocketContext*>(tls->CreateSocketContext(&quietLog));
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    context->PinPeerCertificate(digest, sizeof digest);
    pinned[der] = context;
    return context;
}

// Frees the jobs that ended earlier, then starts the new one. With an unsupported scheme the
// completion runs before this returns, so a caller can't rely on having the id by then.
uint64_t HttpUrlLoader::load(const Request& request, const UrlLoadOptions& options,
                             std::function<void(const UrlLoadResult&)> completion)
{
    ended.clear();
    uint64_t id = nextId++;
    jobs.emplace_back(new Job(this, id, request, options, std::move(completion)));
    jobs.back()->start();
    return id;
}

void HttpUrlLoader::cancel(uint64_t id)
{
    for (auto& j : jobs)
        if (j->id == id) j->cancel();
}

// Moves the job to ended, so idle() can turn true while the job's memory still exists. Returning
// right after the erase matters, as the iterator is then invalid.
void HttpUrlLoader::finished(Job* job)
{
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if (it->get() != job) continue;
        // Deleted later: the client is still on the stack.
        ended.push_back(std::move(*it));
        jobs.erase(it);
        return;
    }
}

// Keeps just the "name=value" part: "a=1; Path=/" is stored as "a=1" under "a", replacing an
// earlier "a" of that host. Pairs without "=" or without a name are skipped. Host keys come from
// split(), as in the lookup, so the ports of a host share cookies.
void HttpUrlLoader::storeCookies(const std::string& url, const HeaderList& headers)
{
    std::string host = split(url).host;
    for (auto& h : headers) {
        if (strcasecmp(h.first.c_str(), "Set-Cookie") != 0) continue;
        std::string pair = h.second.substr(0, h.second.find(';'));
        size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        cookies[host][pair.substr(0, eq)] = pair;
    }
}

// Joins the host's pairs in name order, such as "a=1; b=2"; an empty result means no Cookie field
// is sent.
std::string HttpUrlLoader::cookieHeader(const std::string& host) const
{
    auto it = cookies.find(host);
    if (it == cookies.end()) return "";
    std::string out;
    for (auto& c : it->second) out += (out.empty() ? "" : "; ") + c.second;
    return out;
}

}  // namespace webview
