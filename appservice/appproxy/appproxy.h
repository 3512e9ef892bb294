// The app proxy: the web view loads the PBX's web apps through the local web
// server. Requests below <plugin path>/ext/<origin host> are handed over raw
// by the server and forwarded to the origin (directly or through an HTTP
// proxy, over TLS where the origin uses it); the idle upstream connection is
// kept for the next request to the same origin. The files of web apps named
// by their start pages, image directories and cacheable data files are kept
// on disk below the working directory and served from there. Everything runs
// on the event-loop thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "appservice/appservice.h"

class IIoMux;
class ISocketProvider;
class IWebserverPluginProvider;
class AppProxy;

// Every line of the service and its instance.
constexpr uint64 LOG_APPPROXY = 0x80000000ULL;

// What the client state object calls.
class IAppProxy {
public:
    virtual ~IAppProxy() {}
    // url: the absolute address of a page; filename: a data file next to it
    // that is worth keeping.
    virtual void Cacheable(const char* url, const char* filename) = 0;
    virtual void ReportWebsocketState(bool on) = 0;
};

// Implemented by the client state object.
class UAppProxy {
public:
    virtual ~UAppProxy() {}
    // The passthrough path is registered: the local web interface may start.
    virtual void AppProxyReady() = 0;
    virtual void AppProxyWebsocketState(const char* /*url*/, bool /*connected*/) {}
    // Whether the origin host (lower or upper case as the request had it,
    // IPv6 in brackets) and port (empty when none was given) is one of the
    // PBX origins the client is configured for. Every other origin is
    // refused: its pages would run on the origin of the local services.
    virtual bool AppProxyOriginAllowed(const char* host, const char* port) = 0;
    // An allowed origin ("host:port") cannot be reached, and why; once per
    // failed request.
    virtual void AppProxyOriginUnreachable(const char* /*where*/, const char* /*why*/) {}
};

class AppProxyService : public AppService, public IAppProxy {
public:
    // pluginSockets: the sockets of the plugin connection to the web server;
    // tcp and tls: the upstream connections. plainHttp: the local web
    // interface is served over plain HTTP, and the origins are reached over
    // TLS.
    AppProxyService(IIoMux* iomux, ISocketProvider* pluginSockets, IWebserverPluginProvider* pluginProvider,
                    ISocketProvider* tcp, ISocketProvider* tls, const AppServiceParams* params, UAppProxy* user,
                    bool plainHttp);
    ~AppProxyService() override;

    AppInstance* CreateInstance(const AppInstanceParams* params) override;
    void AppServiceApps(istd::list<AppServiceApp>*) override {}

    void Cacheable(const char* url, const char* filename) override;
    void ReportWebsocketState(bool on) override;

    IIoMux* iomux;
    ISocketProvider* pluginSockets;
    IWebserverPluginProvider* pluginProvider;
    ISocketProvider* tcp;
    ISocketProvider* tls;
    UAppProxy* user;
    bool plainHttp;
    AppProxy* current = nullptr;
};

// Checks used before outside text reaches a path or a request line; public
// for the tests and the fuzz targets.
namespace appproxy {

// The origin host segment of a request target (percent-encoded as it came):
// host-name characters or an IP literal, optional port 1 to 65535. On
// success host gets the decoded host (IPv6 in brackets), port the decoded
// port text without colon (empty when none), literal whether it is an
// address.
bool CheckOriginHost(const std::string& segment, std::string* host, std::string* port, bool* literal);

// A URL key that may become a path below the working directory: the given
// prefix ("<plugin path>/ext/"), no "." or ".." segment (plain or %2e), no
// empty segment, no backslash, NUL or control character, at most 2,000 bytes.
bool CheckKey(const std::string& key, const std::string& prefix);

// A variant name (the first query value): letters, digits and "._~%+-", not
// led by ".", at most 200 bytes.
bool CheckVariantName(const std::string& name);

// The stored-file extension of a content type, matched by its media type.
const char* ExtensionOfType(const char* type);
// The content type of a file name's extension.
const char* TypeOfName(const char* name);

// The state document for these lists, at most maxBytes long; entries that do
// not fit are left out (dropped counts them).
std::string ComposeState(const std::set<std::string>& manifests, const std::set<std::string>& redirects,
                         const std::set<std::string>& cacheables, unsigned* dropped);
// The three lists of a state document; false when it is no JSON object.
bool ParseState(const char* text, size_t length, std::set<std::string>* manifests, std::set<std::string>* redirects,
                std::set<std::string>* cacheables);

// One file of a start page's manifest block: its name (relative to the
// page's directory), content encoding and content type (empty when absent).
struct ManifestEntry {
    std::string name, encoding, type;
};

// The manifest block of a start page: the marker within the first 9,999
// bytes, then one JSON object whose "files" array names the app's files.
// MARKER_NONE: no marker there; MARKER_NO_BLOCK: a marker without a usable
// object (no object, broken JSON, no "files"); MARKER_BLOCK: files filled.
enum ManifestBlock { MARKER_NONE, MARKER_NO_BLOCK, MARKER_BLOCK };
ManifestBlock ParseManifestBlock(const char* data, size_t length, std::vector<ManifestEntry>* files);
// Where the marker starts within the first 9,999 bytes, or -1.
long FindManifestMarker(const char* data, size_t length);

// A file name of a manifest: what CheckKey asks of a key, and no space,
// "?" or "#", which would change the request that loads it.
bool CheckManifestName(const std::string& prefix, const std::string& base, const std::string& name);

// A text that goes into one of our header lines: no control character.
bool CheckHeaderText(const std::string& text);

// The body of a chunked answer, fed in pieces split anywhere. Strict (for
// requests, whose end the origin must read where we do): every line ends in
// CR LF, a size line holds only the size and well-formed extensions, the
// data is followed by CR LF at once and each trailer line is a field line.
class ChunkDecoder {
public:
    enum Result { MORE, DONE, BAD_SIZE, BAD_END };
    explicit ChunkDecoder(bool strict = false) : strict(strict) {}
    // Hands the data bytes to sink; *used gets the bytes taken (all of them
    // unless the answer ended inside this piece).
    Result Feed(const char* p, size_t n, const std::function<void(const char*, size_t)>& sink, size_t* used);

private:
    bool strict;
    enum State { SIZE, DATA, DATA_END, TRAILER } state = SIZE;
    std::string line;
    uint64 remaining = 0;
};

// Whether the host and port (as CheckOriginHost gives them) are the
// person's PBX, for a Location; see RewriteLocation.
using OriginCheck = std::function<bool(const std::string& host, const std::string& port)>;

// A Location value of the origin's answer as the web view gets it. Every
// form that names a host (absolute, "//host", with backslashes, "https:host"
// on a plain page) is decided by the host a browser would go to: one that
// configured accepts (or the local server itself, localHost) leads back into
// the proxy (localHost, then "/" + keyPrefix), and an "https" or "wss"
// scheme loses its "s" when downgrade is set (the local side is plain while
// the origins are reached over TLS). Any other host leaves the proxy: the
// value goes out as an absolute address of that host, one without a scheme
// with the origin's own (https with originTls). localTls: the page itself
// was loaded over TLS. Relative values stay as they are.
std::string RewriteLocation(const std::string& value, const std::string& localHost, const std::string& keyPrefix,
                            bool downgrade, bool localTls, bool originTls, const OriginCheck& configured);

// A host in the one form every comparison of origins uses, the form a
// browser's URL parser gives it: names in lower case without a final dot;
// IPv4 addresses in every spelling a browser takes ("127.1", "2130706433",
// "0x7f.0.0.1", "0177.0.0.1") as four decimal parts, and so are IPv4-mapped
// IPv6 addresses, which reach the same host; other IPv6 addresses
// compressed, in brackets. Empty for a host no browser would take (a
// number-like name that is no address, a broken IPv6 literal).
std::string CanonicalHost(const std::string& host);

// Whether two hosts and ports (as CheckOriginHost gives them) are one
// origin: the same CanonicalHost, the same port read as a number, or the
// web ports 80 and 443 and no port, which stand for each other.
bool SameOrigin(const std::string& hostA, const std::string& portA, const std::string& hostB,
                const std::string& portB);

// Whether a request for host and port (as CheckOriginHost gives them) goes
// to the origin a configured text names: a server address as the user
// types it ("host", "host:port", "host/path") or a URL ("wss://host/path"),
// compared as SameOrigin does. Every allow-list check of the proxy's
// origins comes here.
bool OriginMatches(const std::string& configured, const std::string& host, const std::string& port);
// Cookies are the host's, not the port's: any program on another port of
// the local host may set cookies below an origin's local address, and the
// browser sends them with the origin's own. An origin gets only the cookies
// its answers set through the proxy in this run (name and value as set, in
// answers to this program's own user's requests): origins are told apart by
// their local address (localOrigin). At most MAX_SET_COOKIES of each origin
// and MAX_COOKIE_ORIGINS origins are kept; the one least recently set or
// sent back by the browser is forgotten first, never one the origin's last
// request sent back (an origin keeps more while one request sends more, up
// to what a request's header carries), so that a session in use outlasts
// any number of names, set before it or after.
class OriginCookies {
public:
    static constexpr size_t MAX_SET_COOKIES = 256;
    static constexpr size_t MAX_COOKIE_ORIGINS = 64;
    // nameValue: the cookie's "name=value"; path: the Path the browser
    // keeps it under.
    void Set(const std::string& localOrigin, const std::string& nameValue, const std::string& path);
    // The Cookie field's value (browser's "a=1; b=2") without the cookies
    // the origin did not set; empty when none is left. dropped: how many
    // were taken out. The cookies passed on count as just used, together.
    std::string Own(const std::string& localOrigin, const std::string& value, unsigned* dropped);
    // Whether the origin's answers set a cookie of NAME that the browser
    // keeps at PATH.
    bool Has(const std::string& localOrigin, const std::string& name, const std::string& path) const;
    // A request whose cookies the browser sent past what a request's header
    // takes, at a local host, named by those cookies' names: true when the
    // same was answered with their expiries last time (the browser kept
    // them all the same: the next time is tried anew), noted otherwise.
    // The last MAX_SWEPT are kept, until a request at that host carries
    // no cookies past the bound (Cleared).
    bool SweptBefore(const std::string& host, const std::string& names);
    void Cleared(const std::string& host);
    static constexpr size_t MAX_SWEPT = 64;
    // What is kept, for the tests and the fuzz targets: the origins, and of
    // one origin its cookies and those its last request sent back.
    size_t Origins() const { return origins.size(); }
    size_t Kept(const std::string& localOrigin) const;
    size_t InUse(const std::string& localOrigin) const;

private:
    void Touch(const std::string& localOrigin);
    struct SetCookie {
        std::string slot;    // name, NUL, path
        std::string digest;  // of the value, as CookieDigest
        uint64 uses = 0;     // requests of the browser's that sent it back
        bool inUse = false;  // the origin's last request sent it back
    };
    // By local address of the origin: the cookies its answers set, one for
    // each name and path (the browser's slot), the one set or sent last at
    // the end; and the origins in the same order.
    std::map<std::string, std::deque<SetCookie>> setCookies;
    std::deque<std::string> origins;
    // Host and digest of the names, the last answered at the end.
    std::deque<std::pair<std::string, std::string>> swept;
};

// The built-in 100x100 transparent PNG.
const unsigned char* TransparentPng(unsigned* length);

}  // namespace appproxy
