#include "webserver/webserver.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "network/dns.h"
#include "runtime/encoders.h"
#include "runtime/hash.h"
#include "runtime/time_helpers.h"
#include "webserver/http_connection.h"
#include "webserver/http_datasource.h"
#include "webserver/plugin/http_auth_digest.h"

namespace {

// The listeners serve this machine only.
const char LOOPBACK_V4[] = "127.0.0.1";
const char LOOPBACK_V6[] = "::1";

constexpr unsigned RECONNECT_MS = 1000;
constexpr unsigned PING_INTERVAL_MS = 60000;
// The initial log mask, before the options are read.
constexpr uint64 INITIAL_LOG_FLAGS = 0x8001;

// Posted work of the server.
const uintptr_t EXEC_PING = 0;
const uintptr_t EXEC_TRY_CLOSE = 1;
// EXEC_LISTENING + listener: the listener's Listen() has had its say (a
// failed listen posts its shutdown before this runs).
const uintptr_t EXEC_LISTENING = 2;

const char* const listenerNames[] = { "TCP socket.", "TLS socket.", "TCPv6 socket.", "TLSv6 socket.",
                                      "local socket.", "log TLS socket.", "log TLSv6 socket." };

void WLog(IInstanceLog* log, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));

void WLog(IInstanceLog* log, const char* fmt, ...)
{
    if (!(log->logFlags & LOG_WEBSERVER)) return;
    va_list args;
    va_start(args, fmt);
    Debug::Instance()->vprintf(log->GetLogName(), log->GetLogDomain(), fmt, args, false);
    va_end(args);
}

// The transform between the password and its option text keeps the
// password out of plain sight in a process listing; it is no protection.
char Rotate(char c)
{
    if (c >= 33 && c <= 126) return (char)(33 + ((c - 33) + 47) % 94);
    return c;
}

bool IsDigits(const char* s, size_t n)
{
    if (!n) return false;
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The names the resolver takes to the loopback: what it reaches there is
// this server. Only these: a browser tells a page's requests from the
// person's and a program's (Sec-Fetch-*, Origin on a navigation) only at
// an address it holds for this machine's own, and at a name of the loopback
// from the hosts file (ip6-localhost) it sends none of that, so a page's
// guesses at a login there would count as the person's curl.
bool IsLoopbackName(const char* name, size_t n) { return DnsBelowLocalhost(name, n); }

}  // namespace

// ---------------------------------------------------------------- password

void webserver_password_from_option(char* text)
{
    if (!text) return;
    size_t length = strlen(text);
    char* decoded = (char*)malloc(length + 1);
    int n = base64_decode(text, decoded, (int)length + 1);
    if (n < 0) n = 0;
    decoded[n] = 0;
    size_t i = 0;
    for (; i < (size_t)n && decoded[i]; i++) text[i] = Rotate(decoded[i]);
    text[i] = 0;
    memset(decoded, 0, length + 1);
    free(decoded);
}

size_t webserver_password_option_size(const char* password)
{
    size_t n = password ? strlen(password) : 0;
    return 4 * ((n + 2) / 3) + 1;
}

void webserver_password_to_option(const char* password, char* out)
{
    size_t n = password ? strlen(password) : 0;
    char* rotated = (char*)malloc(n + 1);
    for (size_t i = 0; i < n; i++) rotated[i] = Rotate(password[i]);
    base64_encode(rotated, out, (int)n);
    memset(rotated, 0, n + 1);
    free(rotated);
}

// ---------------------------------------------------------------- allowed addresses

HTTPAllowedAddr::HTTPAllowedAddr(const char* a) : address(strdup(a ? a : "")) {}

HTTPAllowedAddr::~HTTPAllowedAddr()
{
    free(address);
}

// ---------------------------------------------------------------- server

Webserver::Webserver(IIoMux* iomux, ISocketProvider* tcpProvider, ISocketProvider* tlsProvider,
                     ISocketProvider* localProvider, AppServiceArgs* args)
    : iomux(iomux), user(nullptr), appServiceSocket(iomux, tcpProvider, this), args(args),
      digestPurgeTimer(iomux, this), timerReconnectSockets(iomux, this), pingTimer(iomux, this),
      tcpProvider(tcpProvider), tlsProvider(tlsProvider), localProvider(localProvider), tlsContext(nullptr),
      serverSocket(nullptr), serverSocketTLS(nullptr), serverSocketv6(nullptr), serverSocketTLSv6(nullptr),
      serverSocketLocal(nullptr), digestHostManager(nullptr), httpConnections(nullptr), vfsRoot(nullptr),
      pingCursor(nullptr), pingCount(0), pingCycleStart(0), lastConnectionId(0), httpPort(args->httpPort),
      httpsPort(args->httpsPort), localDone(false), tcpDone(false), tlsDone(false), tcp6Done(false),
      tls6Done(false), addressInUse(false), localFailed(false), ipv4Failed(false), ipv6Failed(false),
      closing(false), initDoneSent(false), restrictToAllowedAddresses(false)
{
    logFlags = INITIAL_LOG_FLAGS;
    logFlags = args->logFlags;
    if (args->disableHexdumps) debug->SetHexdump(false);
    if (args->logSize >= 1) debug->SetLogSize((unsigned)args->logSize);
    webserver_password_from_option(args->appPassword);
    tlsContext = tlsProvider->CreateSocketContext(this);
    tlsContext->SetTlsProfile(args->tlsProfile);
    // The handshake counts towards the time a request header may take.
    tlsContext->SetAcceptHandshakeTimeout(GetHeaderTimeoutMs());
    digestHostManager = new HTTPDigestHostManager();
    vfsRoot = new HTTPVfsEntry("/", 1, nullptr);
    for (bool& b : bound) b = false;
    for (ISocket*& s : listenPending) s = nullptr;
    for (bool& b : listenerClosing) b = false;
    digestPurgeTimer.Start(HTTP_DIGEST_PURGE_INTERVAL);
}

Webserver::~Webserver()
{
    ASSERT(!serverSocket, "Webserver::~Webserver serverSocket!=nullptr");
    ASSERT(!serverSocketTLS, "Webserver::~Webserver serverSocketTLS!=nullptr");
    ASSERT(!serverSocketv6, "Webserver::~Webserver serverSocketv6!=nullptr");
    ASSERT(!serverSocketTLSv6, "Webserver::~Webserver serverSocketTLSv6!=nullptr");
    ASSERT(!serverSocketLocal, "Webserver::~Webserver serverSocketLocal!=nullptr");
    ASSERT(!serverSocketLog && !serverSocketLogv6, "Webserver::~Webserver serverSocketLog!=nullptr");
    ASSERT(!httpConnections, "Webserver::~Webserver httpConnections!=nullptr");
    ASSERT(dataSourceList.empty(), "Webserver::~Webserver dataSourceList not empty");
    delete tlsContext;
    delete digestHostManager;
    while (HTTPAllowedAddr* a = allowedAddresses.front()) delete a;
    delete vfsRoot;
}

void Webserver::Start(UWebserver* u)
{
    user = u;
    OpenListeners();
}

void Webserver::SetServerCertificate(const char* password, const void* certificate, size_t certificateLength,
                                     const char* hostName)
{
    const char* own = GetServerPassword();
    if (!password || !own || strcmp(password, own)) {
        // Neither password goes into the log.
        WLog(this, "Webserver::SetServerCertificate password missmatch");
        return;
    }
    tlsContext->SetServerCertificate(certificate, certificateLength, hostName);
}

// ---------------------------------------------------------------- listeners

ISocket** Webserver::Slot(Listener which)
{
    switch (which) {
    case LISTENER_TCP: return &serverSocket;
    case LISTENER_TLS: return &serverSocketTLS;
    case LISTENER_TCP6: return &serverSocketv6;
    case LISTENER_TLS6: return &serverSocketTLSv6;
    case LISTENER_LOCAL: return &serverSocketLocal;
    case LISTENER_LOG: return &serverSocketLog;
    case LISTENER_LOG6: return &serverSocketLogv6;
    default: return nullptr;
    }
}

Webserver::Listener Webserver::Which(ISocket* socket) const
{
    if (!socket) return LISTENER_NONE;
    if (socket == serverSocket) return LISTENER_TCP;
    if (socket == serverSocketTLS) return LISTENER_TLS;
    if (socket == serverSocketv6) return LISTENER_TCP6;
    if (socket == serverSocketTLSv6) return LISTENER_TLS6;
    if (socket == serverSocketLocal) return LISTENER_LOCAL;
    if (socket == serverSocketLog) return LISTENER_LOG;
    if (socket == serverSocketLogv6) return LISTENER_LOG6;
    return LISTENER_NONE;
}

void Webserver::OpenListener(Listener which)
{
    if (which >= LISTENER_NONE) return;
    ISocket** slot = Slot(which);
    if (*slot) return;
    bound[which] = false;
    listenerClosing[which] = false;
    switch (which) {
    case LISTENER_TCP:
    case LISTENER_TCP6: {
        if (args->disableHttp) {
            tcpDone = tcp6Done = true;
            return;
        }
        bool v6 = which == LISTENER_TCP6;
        *slot = tcpProvider->CreateSocket(iomux, this, this, v6, nullptr);
        (*slot)->Bind(v6 ? LOOPBACK_V6 : LOOPBACK_V4, httpPort, args->reuseAddress);
        return;
    }
    case LISTENER_TLS:
    case LISTENER_TLS6: {
        bool v6 = which == LISTENER_TLS6;
        *slot = tlsProvider->CreateSocket(iomux, this, this, v6, tlsContext);
        (*slot)->Bind(v6 ? LOOPBACK_V6 : LOOPBACK_V4, httpsPort, args->reuseAddress);
        return;
    }
    case LISTENER_LOG:
    case LISTENER_LOG6: {
        if (!logPortWanted) {
            logDone = log6Done = true;
            return;
        }
        // The system picks the first port; the other address takes the same.
        bool v6 = which == LISTENER_LOG6;
        *slot = tlsProvider->CreateSocket(iomux, this, this, v6, tlsContext);
        (*slot)->Bind(v6 ? LOOPBACK_V6 : LOOPBACK_V4, logPort, args->reuseAddress);
        return;
    }
    case LISTENER_LOCAL:
        *slot = localProvider->CreateSocket(iomux, this, this, false, nullptr);
        (*slot)->Bind(args->webserver ? args->webserver : "", 0);
        (*slot)->Listen();
        return;
    default:
        return;
    }
}

void Webserver::OpenListeners()
{
    OpenListener(LISTENER_TCP);
    OpenListener(LISTENER_TLS);
    OpenListener(LISTENER_LOCAL);
    OpenListener(LISTENER_LOG);
}

void Webserver::SocketBindResult(ISocket* socket, const char*, uint16_t localPort)
{
    Listener which = Which(socket);
    switch (which) {
    case LISTENER_TCP:
    case LISTENER_TCP6:
        httpPort = localPort;
        break;
    case LISTENER_TLS:
    case LISTENER_TLS6:
        httpsPort = localPort;
        break;
    case LISTENER_LOG:
    case LISTENER_LOG6:
        logPort = localPort;
        break;
    case LISTENER_LOCAL:
        localDone = true;
        bound[which] = true;
        CheckStartComplete();
        return;
    default:
        ASSERT(false, "Webserver::SocketBindResult: Webserver received SocketBindResult() of an unkown socket");
        return;
    }
    // A bound port is not yet a served one: a second socket bound to the
    // same port (allowed with SO_REUSEADDR) fails only at listen(). The
    // listener counts as up once its Listen() went through; a failed one
    // reports its shutdown first and is then handled as a failed bind.
    listenPending[which] = socket;
    socket->Listen();
    iomux->SetExec(this, (void*)(EXEC_LISTENING + which));
}

void Webserver::ListenerUp(Listener which)
{
    ISocket* socket = listenPending[which];
    listenPending[which] = nullptr;
    if (!socket || *Slot(which) != socket || closing) return;
    bound[which] = true;
    switch (which) {
    case LISTENER_TCP:
        tcpDone = true;
        if (!serverSocketv6 && !args->disableHttp) OpenListener(LISTENER_TCP6);
        return;
    case LISTENER_TLS:
        tlsDone = true;
        if (!serverSocketTLSv6) OpenListener(LISTENER_TLS6);
        return;
    case LISTENER_TCP6:
        tcp6Done = true;
        CheckStartComplete();
        return;
    case LISTENER_TLS6:
        tls6Done = true;
        CheckStartComplete();
        return;
    case LISTENER_LOG:
        logDone = true;
        if (!serverSocketLogv6) OpenListener(LISTENER_LOG6);
        return;
    case LISTENER_LOG6:
        log6Done = true;
        CheckStartComplete();
        return;
    default:
        return;
    }
}

void Webserver::SocketShutdown(ISocket* socket, uint32_t reason)
{
    Listener which = Which(socket);
    if (which == LISTENER_NONE) {
        delete socket;
        return;
    }
    *Slot(which) = nullptr;
    listenPending[which] = nullptr;
    delete socket;
    bool wasUp = bound[which];
    bound[which] = false;
    listenerClosing[which] = false;
    if (which == LISTENER_LOCAL) {
        localDone = true;
        localFailed = true;
        if (!closing) CheckStartComplete();
    }
    // The log's own port serves only where it came up; its failure fails
    // no start (the Download then stays where it was).
    else if (which == LISTENER_LOG || which == LISTENER_LOG6) {
        if (!wasUp) {
            if (which == LISTENER_LOG) logDone = true;
            if (which == LISTENER_LOG6) log6Done = true;
            if (!closing) {
                if (which == LISTENER_LOG)
                    OpenListener(LISTENER_LOG6);
                else
                    CheckStartComplete();
            }
        }
    }
    else if (!wasUp) {
        bool v6 = which == LISTENER_TCP6 || which == LISTENER_TLS6;
        if (which == LISTENER_TCP) tcpDone = true;
        if (which == LISTENER_TLS) tlsDone = true;
        if (which == LISTENER_TCP6) tcp6Done = true;
        if (which == LISTENER_TLS6) tls6Done = true;
        if (v6)
            ipv6Failed = true;
        else
            ipv4Failed = true;
        if (reason == SOCKET_ADDRESS_IN_USE) addressInUse = true;
        if (!closing) {
            if (which == LISTENER_TCP)
                OpenListener(LISTENER_TCP6);
            else if (which == LISTENER_TLS)
                OpenListener(LISTENER_TLS6);
            else
                CheckStartComplete();
        }
    }
    if (closing) {
        TryClose();
        return;
    }
    if (wasUp || which == LISTENER_LOCAL) timerReconnectSockets.Start(RECONNECT_MS);
}

void Webserver::CheckStartComplete()
{
    if (closing) return;
    if (!localDone || !tcpDone || !tlsDone || !tcp6Done || !tls6Done || !logDone || !log6Done) return;
    if (addressInUse || localFailed || (ipv4Failed && ipv6Failed)) {
        args->httpPort = 0;
        args->httpsPort = 0;
        appServiceSocket.Shutdown();
        return;
    }
    args->httpPort = httpPort;
    args->httpsPort = httpsPort;
    if (args->manager) {
        if (!appServiceSocket.HasSocket()) appServiceSocket.Connect(args->manager, args->serviceId);
        return;
    }
    if (user && !initDoneSent) {
        UWebserver* u = user;
        user = nullptr;
        initDoneSent = true;
        u->WebserverInitDone(httpPort, httpsPort);
    }
}

// ---------------------------------------------------------------- peers

bool Webserver::IsLoopbackAddress(const char* text)
{
    if (!text || !*text) return false;
    char buffer[64];
    size_t n = strlen(text);
    // Sockets give the peer as "a.b.c.d", "a.b.c.d:port", "::1" or
    // "[::1]:port"; only the address counts.
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        if (!close) return false;
        n = (size_t)(close - text - 1);
        text++;
    }
    else {
        const char* colon = strchr(text, ':');
        if (colon && !strchr(colon + 1, ':')) n = (size_t)(colon - text);
    }
    if (n >= sizeof(buffer)) return false;
    memcpy(buffer, text, n);
    buffer[n] = 0;
    unsigned char a[16];
    if (inet_pton(AF_INET, buffer, a) == 1) return a[0] == 127;
    if (inet_pton(AF_INET6, buffer, a) == 1) {
        static const unsigned char loopback6[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        static const unsigned char mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
        if (!memcmp(a, loopback6, 16)) return true;
        return !memcmp(a, mapped, 12) && a[12] == 127;
    }
    return false;
}

bool Webserver::UseLocalLoginNonce(const char* nonce)
{
    // Kept as its digest: a nonce of any length costs the same.
    hash h;
    h.init(HASH_SHA256);
    h.update(nonce, strlen(nonce));
    uint8 d[32];
    h.final(d);
    std::string key((const char*)d, sizeof(d));
    if (!usedNonces.insert(key).second) return false;
    usedNonceOrder.push_back(key);
    if (usedNonceOrder.size() > WEBSERVER_LOCAL_LOGIN_NONCES) {
        usedNonces.erase(usedNonceOrder.front());
        usedNonceOrder.pop_front();
    }
    return true;
}

bool Webserver::IsLoopbackHost(const char* host) const
{
    if (!host) return false;
    size_t n = strlen(host);
    const char* name = host;
    size_t nameLength = n;
    const char* port = nullptr;
    if (host[0] == '[') {
        const char* close = strchr(host, ']');
        if (!close) return false;
        nameLength = (size_t)(close - host + 1);
        if (close[1] == ':')
            port = close + 2;
        else if (close[1])
            return false;
    }
    else {
        const char* colon = strchr(host, ':');
        if (colon) {
            if (strchr(colon + 1, ':')) return false;
            nameLength = (size_t)(colon - host);
            port = colon + 1;
        }
    }
    if (port && (!IsDigits(port, strlen(port)) || strlen(port) > 5 || atoi(port) > 65535)) return false;
    if (!nameLength) return false;
    if (IsLoopbackName(name, nameLength)) return true;
    char literal[64];
    if (nameLength >= sizeof(literal)) return false;
    memcpy(literal, name, nameLength);
    literal[nameLength] = 0;
    // An IP literal must be one of ours; "localhost" etc. were handled above.
    // An IPv4 address in IPv6 form reaches the IPv4 listener, but a browser
    // holds it for no address of this machine's (as ip6-localhost above).
    if (literal[0] == '[') {
        unsigned char a[16];
        literal[nameLength - 1] = 0;
        static const unsigned char loopback6[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        return inet_pton(AF_INET6, literal + 1, a) == 1 && !memcmp(a, loopback6, 16);
    }
    return strspn(literal, "0123456789.") == nameLength && IsLoopbackAddress(literal);
}

bool Webserver::IsOwnOrigin(const char* origin) const
{
    if (!origin) return false;
    bool tls;
    const char* rest;
    if (!strncasecmp(origin, "http://", 7)) {
        tls = false;
        rest = origin + 7;
    }
    else if (!strncasecmp(origin, "https://", 8)) {
        tls = true;
        rest = origin + 8;
    }
    else {
        return false;
    }
    if (!*rest || strchr(rest, '/')) return false;
    if (!IsLoopbackHost(rest)) return false;
    // The port, explicit or the scheme's default, must be the listener's.
    unsigned port = tls ? 443 : 80;
    const char* colon = rest[0] == '[' ? strchr(strchr(rest, ']'), ':') : strchr(rest, ':');
    if (colon) port = (unsigned)atoi(colon + 1);
    if (tls) return port == httpsPort;
    return !args->disableHttp && port == httpPort;
}

void Webserver::SetPageHosts(const std::string& http, const std::string& https)
{
    pageHostHttp = http;
    pageHostHttps = https;
}

void Webserver::SetLogHosts(const std::string& below, const std::string& path)
{
    logHostsBelow = below;
    logHostPath = path;
}

void Webserver::SetLogMarkHost(const std::string& name, const std::string& path)
{
    logMarkHost = name;
    logMarkPath = path;
}

bool Webserver::IsRefusedAtLogHost(const char* host, const char* target, bool atLogPort) const
{
    if (atLogPort) {
        const char* t = target ? target : "";
        const size_t p = logPortPath.size();
        if (logPortPath.empty() || strncmp(t, logPortPath.c_str(), p) || t[p] != '/') return true;
        // A mark's form: 16 hex digits (whether the run drew it is the
        // log's own check) and a slash, then nothing but a query.
        size_t digits = 0;
        while (digits < 16 && isxdigit((unsigned char)t[p + 1 + digits])) digits++;
        return digits != 16 || t[p + 17] != '/' || (t[p + 18] != 0 && t[p + 18] != '?');
    }
    if (!host) return false;
    // A browser names the port it connected to: a request that names the
    // log's own at another listener is no browser's.
    if (logPort && (bound[LISTENER_LOG] || bound[LISTENER_LOG6])) {
        const char* close = host[0] == '[' ? strchr(host, ']') : host;
        const char* colon = close ? strchr(close, ':') : nullptr;
        if (colon && (unsigned)atoi(colon + 1) == logPort) return true;
    }
    size_t n = host[0] == '[' ? strcspn(host, "]") + (host[strcspn(host, "]")] ? 1 : 0) : strcspn(host, ":");
    if (!logMarkHost.empty() && n == logMarkHost.size() && !strncasecmp(host, logMarkHost.c_str(), n)) {
        const char* t = target ? target : "";
        const size_t p = logMarkPath.size();
        return strncmp(t, logMarkPath.c_str(), p) || (t[p] != 0 && t[p] != '?' && t[p] != '/');
    }
    if (logHostsBelow.empty()) return false;
    n = host[0] == '[' ? strlen(host) : strcspn(host, ":");
    const size_t below = logHostsBelow.size();
    // A label, a dot, then the name the log's hosts are below.
    if (n < below + 2 || host[n - below - 1] != '.' || strncasecmp(host + n - below, logHostsBelow.c_str(), below))
        return false;
    const char* t = target ? target : "";
    const size_t p = logHostPath.size();
    return strncmp(t, logHostPath.c_str(), p) || (t[p] != 0 && t[p] != '?');
}

bool Webserver::IsPageOrigin(const char* origin) const
{
    if (!IsOwnOrigin(origin)) return false;
    bool tls = !strncasecmp(origin, "https://", 8);
    const std::string& page = tls ? pageHostHttps : pageHostHttp;
    // Pages handed out over one scheme only: the other's origins are
    // nobody's page, whatever name they carry.
    if (page.empty()) return pageHostHttp.empty() && pageHostHttps.empty();
    const char* name = origin + (tls ? 8 : 7);
    // IsOwnOrigin took it: a name, then at most ":port".
    size_t n = name[0] == '[' ? (size_t)(strchr(name, ']') - name + 1) : strcspn(name, ":");
    return n == page.size() && !strncasecmp(name, page.c_str(), n);
}

void Webserver::SocketListenResult(ISocket* listener, const char* remoteAddress, uint16_t)
{
    if (closing) {
        listener->Accept(nullptr);
        return;
    }
    Listener which = Which(listener);
    if (which == LISTENER_LOCAL) {
        HTTPDataSource* source = new HTTPDataSource(this);
        dataSourceList.push_back(source);
        listener->Accept(source);
        return;
    }
    // Clients get no more descriptors than the loop admits; the rest of the
    // poll set stays for plugins, whose connections are taken above without
    // asking. A refused connection is closed at once, and the refusals of a
    // burst are logged once, when it ends.
    if (!iomux->CanAcceptFD() && !ShedHeaderlessConnection()) {
        listener->Accept(nullptr);
        refusedConnections++;
        int64 now = time_ms_now();
        if (now - lastRefusalLog >= REFUSAL_LOG_INTERVAL_MS) {
            debug->printf("Webserver::SocketListenResult out of descriptors, %u connections refused", refusedConnections);
            refusedConnections = 0;
            lastRefusalLog = now;
        }
        return;
    }
    bool tls = which == LISTENER_TLS || which == LISTENER_TLS6 || which == LISTENER_LOG || which == LISTENER_LOG6;
    bool upgrade = !tls && args->tlsUpgrade;
    bool loopback = IsLoopbackAddress(remoteAddress);
    if (restrictToAllowedAddresses) {
        bool allowed = remoteAddress && loopback;
        if (remoteAddress && !allowed) {
            for (HTTPAllowedAddr* a = allowedAddresses.front(); a; a = a->goNext())
                if (!strcmp(a->address, remoteAddress)) allowed = true;
        }
        if (!allowed) {
            listener->Accept(nullptr);
            return;
        }
    }
    HTTPConnection* connection = new HTTPConnection(this, this, NewConnectionId(), tls, upgrade, loopback);
    connection->SetArrival(++connectionsAccepted);
    if (which == LISTENER_LOG || which == LISTENER_LOG6) connection->SetAtLogPort();
    listener->Accept(connection);
}

bool Webserver::ShedHeaderlessConnection()
{
    HTTPConnection* oldest = nullptr;
    for (btree* node = btree_first(httpConnections); node;) {
        HTTPConnection* c = static_cast<HTTPConnection*>(node);
        if (c->AwaitsFirstHeader() && (!oldest || c->Arrival() < oldest->Arrival())) oldest = c;
        uint32 id = c->GetConnectionId();
        node = btree_find_next(httpConnections, &id);
    }
    if (!oldest) return false;
    // Its descriptor is free once its close has run, which is before the
    // listener takes the next connection; the poll set keeps room for the
    // new one meanwhile.
    oldest->Close();
    shedConnections++;
    int64 now = time_ms_now();
    if (now - lastShedLog >= REFUSAL_LOG_INTERVAL_MS) {
        debug->printf("Webserver::SocketListenResult out of descriptors, %u connections without a request header closed",
                      shedConnections);
        shedConnections = 0;
        lastShedLog = now;
    }
    return true;
}

// ---------------------------------------------------------------- connections and sources

unsigned Webserver::GetHeaderTimeoutMs() const
{
    return (args->headerTimeout ? args->headerTimeout : APP_DEFAULT_HEADER_TIMEOUT) * 1000u;
}

unsigned Webserver::GetIdleTimeoutMs() const
{
    return (args->idleTimeout ? args->idleTimeout : APP_DEFAULT_IDLE_TIMEOUT) * 1000u;
}

uint32 Webserver::NewConnectionId()
{
    do {
        lastConnectionId++;
        // The ids from 0xFFFFFF00 up name plugin messages of no connection.
        if (lastConnectionId >= HTTP_CID_PLUGIN || lastConnectionId == 0) lastConnectionId = 1;
    } while (FindConnection(lastConnectionId));
    return lastConnectionId;
}

void Webserver::AddConnection(HTTPConnection* connection)
{
    httpConnections = btree_put(httpConnections, connection);
    if (closing) iomux->SetExec(this, (void*)EXEC_TRY_CLOSE);
}

void Webserver::RemoveConnection(HTTPConnection* connection)
{
    httpConnections = btree_get(httpConnections, connection);
    delete connection;
    if (closing) TryClose();
}

HTTPConnection* Webserver::FindConnection(uint32 id)
{
    return static_cast<HTTPConnection*>(btree_find(httpConnections, &id));
}

void Webserver::RemoveDataSource(HTTPDataSource* source)
{
    HTTPVfs::ReleaseOwner(vfsRoot, source);
    delete source;
    if (closing) TryClose();
}

int Webserver::RegisterToVFS(HTTPDataSource* source, const char* path, HTTPRegisteredPath* record, bool websocket,
                             HTTPVfsEntry** out)
{
    return HTTPVfs::Register(vfsRoot, this, source, path, record, websocket, out);
}

HTTPVfsEntry* Webserver::GetVfsEntryForPath(const char* path, HTTPRegisteredPath** registered, size_t* prefixLength,
                                            bool* vacated)
{
    return HTTPVfs::Lookup(vfsRoot, this, path, registered, prefixLength, vacated);
}

HTTPDataSource* Webserver::GetDataSourceForPath(const char* path, HTTPRegisteredPath** registered,
                                                size_t* prefixLength, bool* vacated)
{
    HTTPVfsEntry* entry = GetVfsEntryForPath(path, registered, prefixLength, vacated);
    return entry ? entry->owner : nullptr;
}

// ---------------------------------------------------------------- timers and posted work

void Webserver::TimerOnTimeout(ITimer* timer)
{
    if (timer == &digestPurgeTimer) {
        digestHostManager->Purge();
        digestPurgeTimer.Start(HTTP_DIGEST_PURGE_INTERVAL);
    }
    else if (timer == &timerReconnectSockets) {
        WLog(this, "Webserver::TimerOnTimeout timerReconnectSockets");
        OpenListeners();
        if (!serverSocketv6 && bound[LISTENER_TCP]) OpenListener(LISTENER_TCP6);
        if (!serverSocketTLSv6 && bound[LISTENER_TLS]) OpenListener(LISTENER_TLS6);
        if (!serverSocketLogv6 && bound[LISTENER_LOG]) OpenListener(LISTENER_LOG6);
    }
    else if (timer == &pingTimer) {
        StartPingCycle();
    }
}

void Webserver::StartPingCycle()
{
    if (websocketList.empty()) return;
    pingCount = 0;
    pingCycleStart = time_ms_now();
    pingCursor = websocketList.front();
    iomux->SetExec(this, (void*)EXEC_PING);
}

void Webserver::IoExec(void* execContext)
{
    uintptr_t code = (uintptr_t)execContext;
    if (code >= EXEC_LISTENING && code < EXEC_LISTENING + LISTENER_NONE) {
        ListenerUp(Listener(code - EXEC_LISTENING));
        return;
    }
    if ((uintptr_t)execContext == EXEC_TRY_CLOSE) {
        TryClose();
        return;
    }
    if (pingCursor) {
        UWebserverWebsocket* ws = pingCursor;
        pingCursor = ws->goNext();
        pingCount++;
        ws->Ping();
        if (pingCursor) {
            iomux->SetExec(this, (void*)EXEC_PING);
            return;
        }
    }
    if (websocketList.empty()) return;
    int64 elapsed = time_ms_now() - pingCycleStart;
    if (elapsed >= 0 && elapsed < PING_INTERVAL_MS)
        pingTimer.Start((unsigned)(PING_INTERVAL_MS - elapsed));
    else
        StartPingCycle();
}

void Webserver::RegisterWebsocket(UWebserverWebsocket* websocket)
{
    websocketList.push_back(websocket);
    if (!pingTimer.IsRunning() && !pingCursor && !closing) pingTimer.Start(PING_INTERVAL_MS);
}

void Webserver::UnregisterWebsocket(UWebserverWebsocket* websocket)
{
    if (pingCursor == websocket) pingCursor = websocket->goNext();
    websocketList.remove(websocket);
    if (websocketList.empty()) pingTimer.Cancel();
}

// ---------------------------------------------------------------- app-service link

void Webserver::AppServiceShutdown()
{
    if (closing) return;
    closing = true;
    WLog(this, "Webserver(%p)::AppServiceShutdown", this);
    TryClose();
}

void Webserver::TryClose()
{
    WLog(this, "Webserver::TryClose()");
    digestPurgeTimer.Cancel();
    timerReconnectSockets.Cancel();
    pingTimer.Cancel();
    iomux->CancelSetExec(this);
    pingCursor = nullptr;
    for (int i = LISTENER_TCP; i < LISTENER_NONE; i++) {
        Listener which = (Listener)i;
        ISocket* s = *Slot(which);
        if (!s) continue;
        if (!listenerClosing[which]) {
            listenerClosing[which] = true;
            WLog(this, "Webserver::TryClose(%08x): Closing listening %s", (unsigned)(uintptr_t)this,
                 listenerNames[which]);
            s->Shutdown();
        }
        return;
    }
    if (httpConnections) {
        HTTPConnection* c = static_cast<HTTPConnection*>(httpConnections);
        WLog(this, "Webserver::TryClose(%08x): Closing HTTP connection #%u.", (unsigned)(uintptr_t)this,
             c->GetConnectionId());
        c->Close();
        return;
    }
    if (HTTPDataSource* source = dataSourceList.front()) {
        WLog(this, "Webserver::TryClose(%08x): Closing datasource for primary path '%s'.",
             (unsigned)(uintptr_t)this, source->GetPrimaryPath() ? source->GetPrimaryPath() : "<unkown>");
        source->Close();
        return;
    }
    WLog(this, "Webserver::TryClose(%08x): Everything had been closed - quitting webserver",
         (unsigned)(uintptr_t)this);
    UWebserver* u = initDoneSent ? nullptr : user;
    user = nullptr;
    initDoneSent = true;
    appServiceSocket.AppServiceShutdownComplete();
    if (u) u->WebserverInitDone(0, 0);
}

void Webserver::AppServiceShutdownTimeout()
{
    if (serverSocket || serverSocketTLS || serverSocketv6 || serverSocketTLSv6 || serverSocketLocal) {
        debug->printf("Webserver(%p)::AppServiceShutdownTimeout %d %d %d %d %d", this, serverSocket ? 1 : 0,
                      serverSocketTLS ? 1 : 0, serverSocketv6 ? 1 : 0, serverSocketTLSv6 ? 1 : 0,
                      serverSocketLocal ? 1 : 0);
    }
    else if (httpConnections) {
        static_cast<HTTPConnection*>(httpConnections)->ShutdownTimeout();
    }
    else if (HTTPDataSource* source = dataSourceList.front()) {
        debug->printf("Webserver(%p)::AppServiceShutdownTimeout datasource, '%s'...", this,
                      source->GetPrimaryPath() ? source->GetPrimaryPath() : "");
    }
    else if (user) {
        debug->printf("Webserver(%p)::AppServiceShutdownTimeout user", this);
    }
}

void Webserver::AppSetLogFlags(const char*, const char*, uint64 flags)
{
    logFlags = flags;
}

void Webserver::UpdateTlsProfile(int profile)
{
    WLog(this, "Webserver::UpdateTlsProfile %s", profile == 0 ? "fast" : profile == 2 ? "strict" : "normal");
    if (tlsContext) tlsContext->SetTlsProfile(profile);
}
