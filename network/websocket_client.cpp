/*
 * Runs one websocket: it resolves the name, connects directly or through an HTTP proxy's tunnel,
 * checks the upgrade answer, follows redirects, and then exchanges frames; with the server-mode
 * address it skips all that and acts as the server's end. Callbacks from DNS, socket and timer
 * move one state variable, whose numeric order matters because many checks compare ranges of
 * states. A socket that fails or ends comes back through SocketShutdown, which picks another
 * address, another proxy, a redirect target or the end. Incoming bytes serve one read request at a
 * time, filled by Deliver. GoOffline finishes each websocket and tells the user last.
 */
#include "network/websocket_client.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/http_parser.h"
#include "network/network_info.h"
#include "network/tls_socket.h"
#include "network/url.h"
#include "runtime/debug.h"
#include "runtime/encoders.h"
#include "runtime/hash.h"
#include "runtime/identifiers.h"
#include "runtime/str.h"
#include "runtime/time_helpers.h"

// The arguments are evaluated only when log is set, so they must have no side effects. The
// do/while makes the macro one statement, which lets it stand as an unbraced branch.
#define WSLOG(...)                                                      \
    do {                                                                \
        if (log) log->Log(LOG_WEBSOCKET_CLIENT, __VA_ARGS__);           \
    } while (0)

namespace {

// Fixed by RFC 6455: both ends hash it behind the client's key, so with any other text the accept
// value of a conforming server would no longer match.
const char WEBSOCKET_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// closeText only borrows these constants and is not freed anywhere. StartClose sends it as the
// reason of a close frame, which the protocol limits to 123 bytes, so new texts must stay short.
const char TEXT_NORMAL_SHUTDOWN[] = "Normal shutdown";
const char TEXT_HANDSHAKE_MISMATCH[] = "Handshake protocol mismatch";
const char TEXT_TOO_LONG[] = "Received message is too long";
const char TEXT_MASKED_FROM_SERVER[] = "Received masked frame from server";
const char TEXT_UNMASKED_FROM_CLIENT[] = "Received an unmasked frame from client";
const char TEXT_PEER_CLOSED[] = "Received close message";
const char TEXT_PROTOCOL_ERROR[] = "Frame / protocol error";
const char TEXT_CONNECTION_FAILED[] = "Connection failed";

// Why a connect failed, as FailureText tells a person.
const char FAIL_NAME[] = "the name does not resolve";
const char FAIL_REFUSED[] = "the connection was refused or failed";
const char FAIL_NO_ANSWER[] = "no answer to the connection";
const char FAIL_TLS[] = "the TLS handshake failed";
const char FAIL_TLS_UNTRUSTED[] =
    "the TLS handshake failed: no authority trusted here vouches for the server's certificate (a server with a "
    "certificate of its own is trusted once its authority is in this machine's trust store, or in the file "
    "SSL_CERT_FILE names: the README's \"Trusting certificates\" says how)";
const char FAIL_TLS_OTHER_NAME[] =
    "the TLS handshake failed: the server's certificate is made out for another name or address";
const char FAIL_TLS_NOT_VALID_NOW[] = "the TLS handshake failed: the server's certificate has expired or is not valid yet";
const char FAIL_TLS_REFUSED[] = "the TLS handshake failed: the server's certificate was refused";
const char FAIL_NOT_TLS[] = "the server does not speak TLS there (is it ws:// rather than wss://, or another port?)";
// Once the upgrade request is out there are three endings: the timer runs out without a byte
// received (FAIL_SILENT), the socket ends without one (FAIL_CLOSED_SILENT), or bytes came that
// made no valid answer (FAIL_HANDSHAKE).
const char FAIL_SILENT[] = "the connection opened and nothing answered";
const char FAIL_CLOSED_SILENT[] = "the connection opened and was closed without an answer";
const char FAIL_NO_TLS[] = "wss:// is not available here";
const char FAIL_HANDSHAKE[] = "the answer is not a websocket (is the path right?)";

constexpr uint16 CLOSE_NORMAL = 1000;
constexpr uint16 CLOSE_PROTOCOL_ERROR = 1002;
constexpr uint16 CLOSE_INVALID_DATA = 1007;
constexpr uint16 CLOSE_TOO_BIG = 1009;
const char TEXT_INVALID_UTF8[] = "Invalid UTF-8 in a text message";

// Codes a peer may send in a close frame (RFC 6455 7.4): the assigned ones
// below 3000 that are not reserved for local use, and 3000 to 4999.
bool SendableCloseCode(uint16 code)
{
    if (code >= 3000 && code <= 4999) return true;
    if (code >= 1000 && code <= 1003) return true;
    // 1004 is reserved, and 1005, 1006 and 1015 only describe local conditions and do not travel
    // in a frame. Hence the gap and the upper end: 1006 fails all three tests, 1007 passes this
    // one.
    return code >= 1007 && code <= 1014;
}

// 0: not a websocket scheme, 1: ws, 2: wss (either case).
int WebsocketScheme(const UrlParser& url)
{
    // The length is checked before any character is looked at, because the range has no NUL of its
    // own and s[2] belongs to the scheme only when the length is 3.
    if (!url.scheme.Present() || url.scheme.Length() < 2 || url.scheme.Length() > 3) return 0;
    const char* s = url.scheme.begin;
    if ((s[0] != 'w' && s[0] != 'W') || (s[1] != 's' && s[1] != 'S')) return 0;
    if (url.scheme.Length() == 2) return 1;
    return (s[2] == 's' || s[2] == 'S') ? 2 : 0;
}

bool IsIpAddress(const char* text)
{
    // Sixteen bytes hold the larger result, an IPv6 address; the value itself is thrown away. The
    // text must end in a NUL, which is why ParseAddress tests its own copy of the host and not the
    // URL's range.
    uint8 a[16];
    return inet_pton(AF_INET, text, a) == 1 || inet_pton(AF_INET6, text, a) == 1;
}

char* Dup(const char* begin, size_t length)
{
    char* s = static_cast<char*>(malloc(length + 1));
    ASSERT(s, "WebsocketClient: out of memory");
    memcpy(s, begin, length);
    s[length] = 0;
    return s;
}

void FreeText(char*& text)
{
    // Takes the pointer by reference and clears it, so that ResetTarget can run any number of
    // times, also on a target that was only partly filled.
    free(text);
    text = nullptr;
}

const char* SkipBlanks(const char* s)
{
    while (*s == ' ' || *s == '\t') s++;
    return s;
}

}  // namespace

IWebsocketClient* IWebsocketClient::Create(IIoMux* iomux, UWebsocketClient* user, ISocketProvider* tcpSocketProvider,
                                           ISocketProvider* tlsSocketProvider, IDns* dns, IInstanceLog* log,
                                           unsigned pingInterval)
{
    return new WebsocketClient(iomux, user, tcpSocketProvider, tlsSocketProvider, dns, log, pingInterval);
}

WebsocketClient::WebsocketClient(IIoMux* iomux, UWebsocketClient* user, ISocketProvider* tcpSocketProvider,
                                 ISocketProvider* tlsSocketProvider, IDns* dns, IInstanceLog* log,
                                 unsigned pingInterval)
    : iomux(iomux), user(user), tcpProvider(tcpSocketProvider), tlsProvider(tlsSocketProvider), dns(dns),
      ownDns(false), log(log), pingInterval(pingInterval), timer(iomux ? new ITimer(iomux, this) : nullptr),
      host(nullptr), port(80), tls(false), hostAddress(nullptr), path(nullptr), proxies(nullptr), proxy(nullptr),
      proxyAddress(nullptr), proxyAuthTried(false), addressRetried(false), resolvedName(nullptr), resolvedPort(0),
      redirectAddress(nullptr), redirects(0), proxyAuthReconnect(false), socket(nullptr), socketShutdown(false), state(STATE_OFFLINE),
      serverMode(false), closing(false), closeFrameSent(false), pingOutstanding(false), closeReason(WSC_CLOSE_NORMAL),
      failure(nullptr), connectTimedOut(false), handshakeAnswered(false), tlsFailure(TLS_FAILURE_UNKNOWN),
      closeCode(0), closeText(nullptr), peerCloseCode(0), parser(nullptr), payloadInternal(false),
      messageFragmented(false), messageText(false), readDestination(nullptr), readWanted(0), readHave(0),
      readAhead(nullptr), bufferedAt(0), bufferedEnd(0), readPosted(false), socketReading(false),
      readingDirect(false), delivering(false), aliveFlag(nullptr), recvPending(false), recvBuffer(nullptr),
      recvSize(0)
{
    expectedAccept[0] = 0;
}

WebsocketClient::~WebsocketClient()
{
    // The client may be deleted from a user callback below Deliver. The flag lives on Deliver's
    // stack and tells it to return without touching a member again.
    if (aliveFlag) *aliveFlag = false;
    free(readAhead);
    delete timer;
    delete parser;
    ResetTarget();
    // A server-mode socket is not this object's to delete; SocketShutdown keeps to the same rule.
    // The resolver is deleted only when Resolve created it.
    if (!serverMode) delete socket;
    if (ownDns) delete dns;
}

// The pointer cut to 32 bits, good enough to tie log lines together; on a 64-bit machine two
// objects could share a value.
unsigned WebsocketClient::Id() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }

unsigned WebsocketClient::UserId() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(user)); }

void WebsocketClient::ResetTarget()
{
    FreeText(host);
    FreeText(hostAddress);
    FreeText(path);
    FreeText(proxyAddress);
    FreeText(resolvedName);
    FreeText(redirectAddress);
    // proxy points into this list, so the two are cleared together.
    if (proxies) delete FreeHTTPProxyList(proxies);
    proxies = nullptr;
    proxy = nullptr;
    tls = false;
    port = 80;
}

void WebsocketClient::Post(uintptr_t what)
{
    // With an iomux the work runs later, so Connect, Close and Recv do not call the user back from
    // inside themselves. Without one it runs at once, and GoOffline may let the user delete the
    // client, so callers must touch no member after Post.
    if (iomux) iomux->SetExec(this, reinterpret_cast<void*>(what));
    else IoExec(reinterpret_cast<void*>(what));
}

// --- connecting ---

void WebsocketClient::Connect(const char* address)
{
    WSLOG("WebsocketClient(%08x,%08x)::Connect uri:%s state:%i", Id(), UserId(), address ? address : "",
          static_cast<int>(state));
    ASSERT(state == STATE_OFFLINE, "WebsocketClient::Connect(): Websocket already connected");
    // Reset here and not in ConnectTo, because a redirect enters ConnectTo directly: the count has
    // to grow along the whole chain for the limit to end a loop of redirects.
    redirects = 0;
    failure = nullptr;
    ConnectTo(address, false);
}

void WebsocketClient::ConnectTo(const char* address, bool redirected)
{
    if (redirected) {
        WSLOG("WebsocketClient(%08x,%08x)::Connect uri:%s state:%i (redirect %u)", Id(), UserId(), address,
              static_cast<int>(state), redirects);
    }
    if (address && strcmp(address, WEBSOCKET_SERVER_MODE_ADDRESS) == 0) {
        // No name, proxy or handshake is involved: the socket is created ready to carry frames.
        // Both frame objects must switch, since received frames have to be masked now and sent
        // ones are not.
        serverMode = true;
        socket = tcpProvider->CreateSocket(nullptr, this, log, false, nullptr);
        socketShutdown = false;
        rxFrame.SetServerMode(true);
        txFrame.SetServerMode(true);
        // Comes before the user is told, because it sets STATE_FRAME_START. A Send from within
        // WebsocketConnectComplete would otherwise fail the assertion on the state.
        StartFrame();
        WSLOG("WebsocketClient(%08x,%08x)::WebsocketConnectComplete", Id(), UserId());
        user->WebsocketConnectComplete(this);
        if (pingInterval && timer && !closing) timer->Start(pingInterval * 1000);
        return;
    }
    if (!ParseAddress(address)) {
        // The state may still be offline here, yet the user gets the usual WebsocketCloseComplete:
        // the posted GoOffline picks up this reason.
        closeReason = WSC_CLOSE_BAD_ADDRESS;
        ResetTarget();
        Post(EXEC_GO_OFFLINE);
        return;
    }
    if (proxies) delete FreeHTTPProxyList(proxies);
    proxies = INetwork::GetProxiesForUrl(address);
    proxy = proxies->front();
    ChooseRoute();
}

bool WebsocketClient::ParseAddress(const char* address)
{
    UrlParser url;
    if (!address || !url.Parse(address)) return false;
    int scheme = WebsocketScheme(url);
    const UrlRange& h = url.Host();
    // Every check works on local ranges, and the members change only at ResetTarget below, once
    // the address is known to be good. "ws:/host", with a single slash, is refused here.
    if (!scheme || url.slashes.Length() != 2 || !h.Present() || h.Length() == 0) return false;

    unsigned p = scheme == 2 ? 443 : 80;
    if (url.port.Present() && url.port.Length()) {
        // Five digits give at most 99999, so v cannot overflow. UrlParser vouches only for the
        // first digit, so "80x" is refused in the loop, and 70000 by the range check behind it.
        if (url.port.Length() > 5) return false;
        unsigned v = 0;
        for (const char* c = url.port.begin; c < url.port.end; c++) {
            if (*c < '0' || *c > '9') return false;
            v = v * 10 + static_cast<unsigned>(*c - '0');
        }
        if (v == 0 || v > 65535) return false;
        p = v;
    }

    const char* hb = h.begin;
    size_t hl = h.Length();
    // host is kept bare, "::1" rather than "[::1]", as inet_pton expects it. Whoever writes it
    // into a request has to put the brackets back, which they decide by looking for a ':'.
    if (hl >= 2 && hb[0] == '[' && hb[hl - 1] == ']') {
        hb++;
        hl -= 2;
    }
    if (!hl) return false;

    // What is composed is no longer than the address, so nothing is cut off. One byte more than
    // size is allocated for the '/' put in front.
    size_t size = strlen(address) + 2;
    char* target = static_cast<char*>(malloc(size + 1));
    ASSERT(target, "WebsocketClient: out of memory");
    // The query is part of the resource a websocket asks for (RFC 6455, 3).
    target[0] = '/';
    url.Compose(target + 1, size, URL_PATH | URL_FILE | URL_QUERY);
    char* resource = target[1] == '/' ? target + 1 : target;

    ResetTarget();
    tls = scheme == 2;
    port = p;
    host = Dup(hb, hl);
    // With an address literal hostAddress is set from the start, and ChooseRoute connects without
    // a lookup.
    if (IsIpAddress(host)) hostAddress = Dup(hb, hl);
    path = Dup(resource, strlen(resource));
    free(target);
    return true;
}

void WebsocketClient::ChooseRoute()
{
    while (proxy && proxy->type != PROXY_TYPE_HTTP && proxy->type != PROXY_TYPE_HTTPS) proxy = proxy->goNext();
    // Each route starts afresh: every proxy, and the direct connection after the last one, gets
    // its own single address retry, and a proxy its own single attempt with credentials.
    addressRetried = false;
    proxyAuthTried = false;
    proxyAuthReconnect = false;
    FreeText(resolvedName);
    FreeText(proxyAddress);
    if (proxy) {
        if (IsIpAddress(proxy->host)) {
            proxyAddress = Dup(proxy->host, strlen(proxy->host));
            ConnectSocket();
        }
        else {
            Resolve(proxy->host, proxy->port ? proxy->port : 80);
        }
    }
    else if (hostAddress && !resolvedName) {
        ConnectSocket();
    }
    else {
        Resolve(host, port);
    }
}

void WebsocketClient::Resolve(const char* name, unsigned namePort)
{
    // Copied before the old name is freed, so name may even point at resolvedName itself. The name
    // and port are kept for the retry in SocketShutdown.
    char* copy = Dup(name, strlen(name));
    free(resolvedName);
    resolvedName = copy;
    resolvedPort = namePort;
    state = STATE_RESOLVING;
    if (!dns) {
        // The resolver is created on first use when the caller gave none, and ownDns then makes
        // the destructor delete it. It is kept for later connects.
        dns = IDns::Create(iomux);
        ownDns = true;
    }
    dns->GetHostByName(resolvedName, this, log, WEBSOCKET_DNS_TIMEOUT, 0, namePort);
}

void WebsocketClient::DnsGetHostByNameResult(const char* address, bool /*isIPv6*/)
{
    // A Close during the lookup finds no socket to shut down and merely sets closing; this result
    // is what then completes it.
    if (closing) {
        GoOffline();
        return;
    }
    if (address) {
        WSLOG("WebsocketClient(%08x,%08x)::DnsGetHostByNameResult hostname \"%s\" resolved to %s", Id(), UserId(),
              resolvedName ? resolvedName : "", address);
        // The answer belongs to whichever name was asked for, the proxy's while one is in use,
        // otherwise the host's. ConnectSocket reads the same slot.
        char*& slot = proxy ? proxyAddress : hostAddress;
        free(slot);
        slot = Dup(address, strlen(address));
        ConnectSocket();
        return;
    }
    if (proxy) {
        // A proxy whose name does not resolve only costs that route. The connect as a whole fails
        // on a lookup only when the host itself was asked for.
        proxy = proxy->goNext();
        ChooseRoute();
        return;
    }
    closeReason = WSC_CLOSE_FAILED;
    closeText = TEXT_CONNECTION_FAILED;
    failure = FAIL_NAME;
    WSLOG("WebsocketClient(%08x,%08x)::DnsGetHostByNameResult DNS lookup for \"%s\" failed", Id(), UserId(),
          resolvedName ? resolvedName : "");
    GoOffline();
}

void WebsocketClient::ConnectSocket()
{
    ASSERT(!socket, "WebsocketClient::ConnectSocket - socket already exists");
    connectTimedOut = false;
    const char* address;
    unsigned p;
    ISocketProvider* provider;
    if (proxy) {
        address = proxyAddress;
        p = proxy->port ? proxy->port : 80;
        // The way to a proxy is plain TCP even for wss: TLS starts inside the tunnel, once the
        // proxy has agreed to it.
        provider = tcpProvider;
        state = STATE_PROXY;
    }
    else {
        address = hostAddress;
        p = port;
        provider = tls ? tlsProvider : tcpProvider;
        state = STATE_CONNECTING;
    }
    if (!provider) {
        // wss without a TLS provider: nothing to connect with.
        closeReason = WSC_CLOSE_FAILED;
        closeText = TEXT_CONNECTION_FAILED;
        failure = FAIL_NO_TLS;
        Post(EXEC_GO_OFFLINE);
        return;
    }
    bool ipv6 = strchr(address, ':') != nullptr;
    char text[SOCKET_MAX_ADDRESS_TEXT + 10];
    snprintf(text, sizeof text, ipv6 ? "[%s]:%u" : "%s:%u", address, p);
    socket = provider->CreateSocket(iomux, this, log, ipv6, nullptr);
    socketShutdown = false;
    // The second argument names the target host, also when the address is a proxy's.
    socket->Connect(text, host);
    if (timer) timer->Start(WEBSOCKET_CONNECT_TIMEOUT);
}

void WebsocketClient::SocketConnectComplete(ISocket* /*s*/)
{
    if (timer) timer->Cancel();
    // The user closed while the connection was being made, so no request goes out; the shutdown's
    // callback finishes the close.
    if (closing) {
        ShutdownSocket();
        return;
    }
    Connected();
}

void WebsocketClient::SocketUpgradeToTLSComplete(ISocket* s) { SocketConnectComplete(s); }

void WebsocketClient::Connected()
{
    delete parser;
    parser = nullptr;
    // With a proxy and a ws address this runs twice on the same socket: first in STATE_PROXY for
    // the CONNECT request, then in STATE_CONNECTING for the upgrade. The parser is dropped in
    // between, as it holds the earlier answer.
    if (state == STATE_PROXY) SendConnectRequest();
    else SendUpgradeRequest();
    ReadHttpAnswer();
}

void WebsocketClient::SendConnectRequest()
{
    char request[WEBSOCKET_HTTP_BUFFER];
    const char* fmt = strchr(host, ':') ? "CONNECT [%s]:%u HTTP/1.1\r\nHost: [%s]:%u\r\n"
                                        : "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\n";
    int n = snprintf(request, sizeof request, fmt, host, port, host, port);
    // Credentials are sent only after the proxy answered 407, not with the first request.
    if (proxyAuthTried && proxy->user && proxy->password) {
        char credentials[WEBSOCKET_HTTP_BUFFER];
        int c = snprintf(credentials, sizeof credentials, "%s:%s", proxy->user, proxy->password);
        // snprintf returns the length the full text would have had, not what it stored, so the
        // count is limited to the bytes really in the buffer before it is encoded.
        if (c < 0 || c >= static_cast<int>(sizeof credentials)) c = static_cast<int>(sizeof credentials) - 1;
        // Base64 turns each started group of three bytes into four characters, plus the NUL: five
        // bytes take (5 / 3 + 1) * 4 = 8 characters.
        char encoded[(WEBSOCKET_HTTP_BUFFER / 3 + 1) * 4 + 1];
        base64_encode(credentials, encoded, c);
        n += snprintf(request + n, sizeof request - n, "Proxy-Authorization: Basic %s\r\n", encoded);
    }
    if (n > static_cast<int>(sizeof request) - 3) n = static_cast<int>(sizeof request) - 3;
    n += snprintf(request + n, sizeof request - n, "\r\n");
    SendSocket(request, static_cast<size_t>(n), false);
}

void WebsocketClient::SendUpgradeRequest()
{
    uint8 key[16];
    random_bytes(key, sizeof key);
    // Sixteen random bytes encode to 24 characters, and the NUL makes 25.
    char keyText[25];
    base64_encode(key, keyText, sizeof key);

    hash sha1;
    sha1.init(HASH_SHA1);
    // The key's text is hashed, not its raw bytes, then the GUID. The encoded digest stays in
    // expectedAccept until ValidateHandshake compares it with the server's value, so each request,
    // also after a redirect, has its own.
    sha1.update(keyText, strlen(keyText));
    sha1.update(WEBSOCKET_GUID, strlen(WEBSOCKET_GUID));
    uint8 digest[20];
    sha1.final(digest);
    base64_encode(digest, expectedAccept, sizeof digest);

    char request[WEBSOCKET_HTTP_BUFFER];
    // An IPv6 literal goes into Host in brackets, as in a URL.
    const char* fmt = strchr(host, ':') ? "GET %s HTTP/1.1\r\nHost: [%s]\r\nUpgrade: websocket\r\nConnection: "
                                          "Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                                        : "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: "
                                          "Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n";
    int n = snprintf(request, sizeof request, fmt, path, host, keyText);
    if (n < 0) n = 0;
    if (n > static_cast<int>(sizeof request) - 1) n = static_cast<int>(sizeof request) - 1;
    // Set before the answer is asked for, since SocketRecvResult chooses the parser path by the
    // state. handshakeAnswered starts over with each request, so an earlier attempt does not
    // colour the failure text.
    state = STATE_HANDSHAKE;
    handshakeAnswered = false;
    SendSocket(request, static_cast<size_t>(n), false);
    // One timer covers the whole answer. It is not restarted as pieces arrive, so a server that
    // trickles its header is cut off as well.
    if (timer) timer->Start(WEBSOCKET_HANDSHAKE_TIMEOUT);
}

void WebsocketClient::ReadHttpAnswer() { socket->Recv(httpBuffer, sizeof httpBuffer, true); }

void WebsocketClient::ScanTunnelResponse(size_t length)
{
    if (!parser) parser = new HTTPLib::HTTPParser();
    parser->ParseData(httpBuffer, length);
    // The parser keeps its progress between calls, so an answer may come in any number of pieces,
    // each read into the same httpBuffer.
    if (parser->parseResult == HTTPLib::HTTP_PARSE_MORE_DATA) {
        ReadHttpAnswer();
        return;
    }
    if (parser->parseResult != HTTPLib::HTTP_PARSE_COMPLETE) {
        WSLOG("WebsocketClient(%08x,%08x)::ScanTunnelResponse: HTTPParser::ParseData() reutnred an error.", Id(),
              UserId());
        ShutdownSocket();
        return;
    }
    int code = parser->status ? parser->status->code : 0;
    if (code == 407 && !proxyAuthTried && proxy->user && proxy->password) {
        // The answer's body may run until the proxy closes (as it often
        // does after a 407), so the request with credentials goes out on a
        // new connection to the same proxy.
        proxyAuthTried = true;
        proxyAuthReconnect = true;
        ShutdownSocket();
        return;
    }
    // Any 2xx opens the tunnel. For the rest the shutdown comes back through SocketShutdown, which
    // tries another address of the proxy or the next route.
    if (code < 200 || code > 299) {
        ShutdownSocket();
        return;
    }
    delete parser;
    parser = nullptr;
    proxyAuthTried = false;
    state = STATE_CONNECTING;
    if (tls) {
        ISocket* plain = socket;
        // The plain socket is handed to the TLS provider and the result takes its place;
        // SocketUpgradeToTLSComplete then goes on with the upgrade request. When there is no
        // result, the plain socket is put back so that the shutdown has something to act on.
        socket = tlsProvider ? tlsProvider->UpgradeToTLSSocket(plain, iomux, this, log, nullptr) : nullptr;
        if (!socket) {
            socket = plain;
            ShutdownSocket();
            return;
        }
        if (timer) timer->Start(WEBSOCKET_CONNECT_TIMEOUT);
        return;
    }
    Connected();
}

void WebsocketClient::ScanHandshakeResponse(size_t length)
{
    if (!parser) parser = new HTTPLib::HTTPParser();
    size_t used = parser->ParseData(httpBuffer, length);
    if (parser->parseResult == HTTPLib::HTTP_PARSE_MORE_DATA) {
        ReadHttpAnswer();
        return;
    }
    if (parser->parseResult != HTTPLib::HTTP_PARSE_COMPLETE) {
        WSLOG("WebsocketClient(%08x,%08x)::ScanHandshakeResponse: HTTPParser::ParseData() reutnred an error.", Id(),
              UserId());
        HandshakeFailed();
        return;
    }
    if (timer) timer->Cancel();
    // Asked before the validation, which accepts nothing but 101 and would report a redirect as a
    // failed handshake.
    if (IsRedirect()) return;
    if (!ValidateHandshake()) {
        HandshakeFailed();
        return;
    }
    // A server may send its first frame in the same segment as the answer.
    static_assert(WEBSOCKET_READ_AHEAD >= WEBSOCKET_HTTP_BUFFER, "the answer's tail must fit the read-ahead");
    if (!readAhead) readAhead = static_cast<uint8*>(malloc(WEBSOCKET_READ_AHEAD));
    ASSERT(readAhead, "WebsocketClient: out of memory");
    // The parser used only its own part of the bytes: of 300 received with 250 used, 50 stay and
    // bufferedEnd is 50. StartFrame finds them there and reads them before the socket is asked.
    bufferedAt = 0;
    bufferedEnd = length - used;
    memcpy(readAhead, httpBuffer + used, bufferedEnd);
    HandshakeDone();
}

bool WebsocketClient::IsRedirect()
{
    // True means the answer has been dealt with, also when the redirect was refused and the
    // handshake failed; the caller must then do nothing more.
    int code = parser->status ? parser->status->code : 0;
    if (code != 301 && code != 302 && code != 307 && code != 308) return false;
    HTTPLib::HTTPParser::HTTPFieldList* f = parser->FindField("Location");
    const char* location = f && f->count ? SkipBlanks(f->values[0]) : nullptr;
    if (!location || !*location) {
        WSLOG("WebsocketClient(%08x,%08x)::IsRedirectResponse(): HTTP resonse requests redirection, but location "
              "field is not set or empty",
              Id(), UserId());
        HandshakeFailed();
        return true;
    }
    if (redirects >= WEBSOCKET_MAX_REDIRECTS) {
        WSLOG("WebsocketClient(%08x,%08x)::IsRedirectResponse(): more than %u redirects, giving up at %s", Id(),
              UserId(), WEBSOCKET_MAX_REDIRECTS, location);
        HandshakeFailed();
        return true;
    }
    UrlParser url;
    if (tls && (!url.Parse(location) || WebsocketScheme(url) != 2)) {
        // What was asked for over TLS must not continue in the clear.
        WSLOG("WebsocketClient(%08x,%08x)::IsRedirectResponse(): refusing redirect from wss to %s", Id(), UserId(),
              location);
        HandshakeFailed();
        return true;
    }
    free(redirectAddress);
    // Copied because the location lies in the parser, which SocketShutdown deletes before the new
    // connect starts.
    redirectAddress = Dup(location, strlen(location));
    redirects++;
    // This state is what makes SocketShutdown connect to redirectAddress instead of reporting a
    // lost connection. The new connect has to wait until the old socket is gone.
    state = STATE_REDIRECTED;
    ShutdownSocket();
    return true;
}

bool WebsocketClient::CheckHandshakeField(const char* name, const char* expected)
{
    HTTPLib::HTTPParser::HTTPFieldList* f = parser->FindField(name);
    if (!f || !f->count) {
        WSLOG("WebsocketClient(%08x,%08x)::GetHandshakeHeaderField(): Headerfield '%s' not found or empty.", Id(),
              UserId(), name);
        return false;
    }
    const char* found = nullptr;
    // One matching value is enough, in any case and at any position, since a Connection field may
    // list others beside "upgrade". The first value that is not blank is remembered for the log
    // only.
    for (uint64 i = 0; i < f->count; i++) {
        const char* v = SkipBlanks(f->values[i]);
        if (ascii_casecmp(v, expected) == 0) return true;
        if (*v && !found) found = v;
    }
    if (!found) {
        WSLOG("WebsocketClient(%08x,%08x)::GetHandshakeHeaderField(): Headerfield '%s' doesn't contain a value.", Id(),
              UserId(), name);
    }
    else {
        WSLOG("WebsocketClient(%08x,%08x)::GetHandshakeHeaderField(): Headerfield '%s' expected value is '%s', but "
              "'%s' was found.",
              Id(), UserId(), name, expected, found);
    }
    return false;
}

bool WebsocketClient::ValidateHandshake()
{
    // The major version sits in the high byte and the minor in the low one, so 0x101 is 1.1 and an
    // HTTP/1.0 answer, 0x100, is refused.
    if (parser->version != 0x101) {
        WSLOG("WebsocketClient(%08x,%08x)::ValidateHandshake(): HTTP version expected is 1.1, but version %u.%u "
              "received.",
              Id(), UserId(), parser->version >> 8, parser->version & 0xff);
        return false;
    }
    int code = parser->status ? parser->status->code : 0;
    if (code != 101) {
        WSLOG("WebsocketClient(%08x,%08x)::ValidateHandshake(): Expected HTTP response 101, but got %u (%s).", Id(),
              UserId(), static_cast<unsigned>(code), parser->status && parser->status->text ? parser->status->text : "");
        return false;
    }
    if (!CheckHandshakeField("connection", "upgrade")) return false;
    if (!CheckHandshakeField("upgrade", "websocket")) return false;
    HTTPLib::HTTPParser::HTTPFieldList* f = parser->FindField("sec-websocket-accept");
    const char* accept = f && f->count ? SkipBlanks(f->values[0]) : nullptr;
    if (!accept || !*accept) {
        WSLOG("WebsocketClient(%08x,%08x)::GetHandshakeHeaderField(): Headerfield '%s' doesn't contain a value.", Id(),
              UserId(), "sec-websocket-accept");
        return false;
    }
    // Exactly the value for our key: anything else is not an answer to it.
    if (strcmp(accept, expectedAccept) != 0) {
        WSLOG("WebsocketClient(%08x,%08x)::ValidateHandshake Sec-WebSocket-Accept key missmatch received:%s "
              "expected:%s",
              Id(), UserId(), accept, expectedAccept);
        return false;
    }
    return true;
}

void WebsocketClient::HandshakeFailed()
{
    WSLOG("WebsocketClient(%08x,%08x)::HandshakeFailed() - that's bad...", Id(), UserId());
    closeCode = CLOSE_PROTOCOL_ERROR;
    closeText = TEXT_HANDSHAKE_MISMATCH;
    closeReason = WSC_CLOSE_FAILED;
    failure = FAIL_HANDSHAKE;
    // Claims the close frame as sent, so that StartClose sends none to a peer that never agreed to
    // speak websocket. StartClose also sets closing, which keeps SocketShutdown from trying other
    // addresses or proxies.
    closeFrameSent = true;
    state = STATE_HANDSHAKE_FAILED;
    StartClose(true);
}

void WebsocketClient::HandshakeDone()
{
    delete parser;
    parser = nullptr;
    StartFrame();
    WSLOG("WebsocketClient(%08x,%08x)::WebsocketConnectComplete", Id(), UserId());
    user->WebsocketConnectComplete(this);
    // The user may have closed from inside the callback. Close has then started its own timeout on
    // this one timer, which the ping interval must not replace.
    if (pingInterval && timer && !closing && state != STATE_OFFLINE) timer->Start(pingInterval * 1000);
}

// --- reading frames ---

void WebsocketClient::Read(uint8* destination, size_t length)
{
    // Only one read is outstanding at a time, described by these three fields. It completes when
    // readHave reaches readWanted, and ReadComplete goes on according to the state.
    readDestination = destination;
    readWanted = length;
    readHave = 0;
    // Inside Deliver its loop takes the read up.
    if (delivering) return;
    if (bufferedAt < bufferedEnd) {
        // Outside it (a user's Recv or Close) results come later, as from
        // the socket, never from within the call.
        if (!readPosted) {
            // Guards against a second post while one is under way; IoExec clears it.
            readPosted = true;
            Post(EXEC_BUFFERED_READ);
        }
        return;
    }
    Deliver();
}

// Serves reads from the bytes read ahead, one after another, as long as
// they last, so a socket read holding many frames ends in as many messages
// before the socket is asked again; then asks it for more.
void WebsocketClient::Deliver()
{
    bool alive = true;
    aliveFlag = &alive;
    delivering = true;
    // Besides a closed socket, a frame waiting for the user's Recv ends the loop: nothing is being
    // read then, and the bytes behind it stay buffered until Recv goes on.
    while (readDestination && !socketReading && socket && !socketShutdown && state >= STATE_FRAME_START &&
           state <= STATE_FRAME_PAYLOAD) {
        size_t n = readWanted - readHave;
        // Takes what is wanted or what is there, whichever is less: a 2-byte header out of 10
        // buffered bytes moves bufferedAt by 2 and leaves 8 for the next read.
        if (n > bufferedEnd - bufferedAt) n = bufferedEnd - bufferedAt;
        if (n) {
            memcpy(readDestination + readHave, readAhead + bufferedAt, n);
            bufferedAt += n;
            readHave += n;
        }
        if (readHave == readWanted) {
            // The handler usually starts the next read, which only fills in the fields because
            // delivering is set; continue then serves it here. That keeps many small frames from
            // nesting calls ever deeper.
            ReadComplete();
            if (!alive) return;
            continue;
        }
        // Reached only with the buffer used up, so it can be filled from its start again.
        bufferedAt = 0;
        bufferedEnd = 0;
        size_t left = readWanted - readHave;
        // Set before Recv, because a socket that answers within the call enters SocketRecvResult,
        // which accepts the bytes only with this flag.
        socketReading = true;
        // A large remainder goes straight to its destination, sparing a copy, and is awaited in
        // full. A smaller one takes whatever has arrived into the read-ahead buffer, so that
        // following frames come along in the same read.
        readingDirect = left >= WEBSOCKET_READ_AHEAD;
        if (readingDirect) {
            socket->Recv(readDestination + readHave, left, false);
        }
        else {
            if (!readAhead) readAhead = static_cast<uint8*>(malloc(WEBSOCKET_READ_AHEAD));
            ASSERT(readAhead, "WebsocketClient: out of memory");
            socket->Recv(readAhead, WEBSOCKET_READ_AHEAD, true);
        }
        // A socket may answer within the call; the loop goes on with it then.
        if (!alive) return;
    }
    delivering = false;
    aliveFlag = nullptr;
}

void WebsocketClient::ReadComplete()
{
    // Cleared before the handler runs, as the handler may set up the next read; clearing it
    // afterwards would lose that one.
    readDestination = nullptr;
    switch (state) {
    case STATE_FRAME_START: FrameStart(); break;
    case STATE_FRAME_HEADER: FrameHeaderComplete(); break;
    case STATE_FRAME_PAYLOAD: HandleFrame(); break;
    default: break;
    }
}

void WebsocketClient::StartFrame()
{
    state = STATE_FRAME_START;
    // Two bytes are the shortest frame header, and they tell how many more belong to it.
    Read(rxFrame.GetBuffer(), 2);
}

void WebsocketClient::FrameStart()
{
    bool valid = rxFrame.DecodeHeaderStart();
    bool masked = rxFrame.IsMasked();
    // Clients must mask and servers must not, so the wrong kind shows a peer that breaks the
    // protocol. Checked before valid, so that the close reason names the masking.
    if (!serverMode && masked) {
        WSLOG("WebsocketClient(%08x,%08x)::SocketRecvResult client received masked frame", Id(), UserId());
        CloseImmediately(CLOSE_PROTOCOL_ERROR, TEXT_MASKED_FROM_SERVER, WSC_CLOSE_PROTOCOL_ERROR);
        return;
    }
    if (serverMode && !masked) {
        WSLOG("WebsocketClient(%08x,%08x)::SocketRecvResult received an unmasked frame while in server mode", Id(),
              UserId());
        CloseImmediately(CLOSE_PROTOCOL_ERROR, TEXT_UNMASKED_FROM_CLIENT, WSC_CLOSE_PROTOCOL_ERROR);
        return;
    }
    if (!valid) {
        WSLOG("WebsocketClient(%08x,%08x)::SocketRecvResult received a malformed frame header (0x%02x 0x%02x)", Id(),
              UserId(), rxFrame.GetBuffer()[0], rxFrame.GetBuffer()[1]);
        CloseImmediately(CLOSE_PROTOCOL_ERROR, TEXT_PROTOCOL_ERROR, WSC_CLOSE_PROTOCOL_ERROR);
        return;
    }
    uint8 opcode = rxFrame.GetOpcode();
    // Control frames may come between the fragments of a message.
    if (!WebsocketFrame::IsControlOpcode(opcode)) {
        // A message in progress may go on only with continuation frames: text without the final
        // bit followed by a binary frame is an error, and so is a continuation with no message
        // begun.
        if (messageFragmented && opcode != WS_OPCODE_CONTINUATION) {
            WSLOG("WebsocketClient(%08x,%08x)::SocketRecvResult didn't receive expected continuous frame", Id(),
                  UserId());
            CloseImmediately(CLOSE_PROTOCOL_ERROR, TEXT_PROTOCOL_ERROR, WSC_CLOSE_PROTOCOL_ERROR);
            return;
        }
        if (!messageFragmented && opcode == WS_OPCODE_CONTINUATION) {
            WSLOG("WebsocketClient(%08x,%08x)::SocketRecvResult received unexpected continuous frame", Id(), UserId());
            CloseImmediately(CLOSE_PROTOCOL_ERROR, TEXT_PROTOCOL_ERROR, WSC_CLOSE_PROTOCOL_ERROR);
            return;
        }
    }
    if (rxFrame.GetHeaderBytesToRead()) {
        state = STATE_FRAME_HEADER;
        // Appended behind the two bytes already read, as the header is decoded in one piece. A
        // masked frame of 300 bytes, for instance, has 2 length bytes and 4 mask bytes to come.
        Read(rxFrame.GetBuffer() + 2, static_cast<size_t>(rxFrame.GetHeaderBytesToRead()));
        return;
    }
    FrameHeaderComplete();
}

void WebsocketClient::FrameHeaderComplete()
{
    rxFrame.DecodeHeaderEnd();
    uint64 length = rxFrame.GetPayloadLength();
    // Has to come before any buffer is sized: the length is the peer's word, and ReadIntoInternal
    // allocates as much as it says.
    if (length > maxReceivedPayload) {
        WSLOG("WebsocketClient(%08x,%08x)::StartReadData frame payload length to high (max: 0x%llX, length: 0x%llX)",
              Id(), UserId(), static_cast<unsigned long long>(maxReceivedPayload),
              static_cast<unsigned long long>(length));
        CloseImmediately(CLOSE_TOO_BIG, TEXT_TOO_LONG, WSC_CLOSE_PROTOCOL_ERROR);
        return;
    }
    // Control frames bypass the user's buffer, so a pending Recv stays pending across a ping.
    // While closing, data goes the same way and is dropped, since only the peer's close frame
    // still matters.
    if (WebsocketFrame::IsControlOpcode(rxFrame.GetOpcode()) || closing) {
        ReadIntoInternal();
        return;
    }
    // Without a Recv the payload is left unread, and no further frame is read until the user asks.
    // A slow user thus holds the peer back instead of filling memory.
    if (recvPending) ReadPendingData();
    else state = STATE_FRAME_WAITING;
}

void WebsocketClient::ReadIntoInternal()
{
    size_t length = static_cast<size_t>(rxFrame.GetPayloadLength());
    payloadInternal = true;
    internal.resize(length);
    // An empty payload leaves nothing to wait for, so the frame is handled at once.
    if (!length) {
        HandleFrame();
        return;
    }
    state = STATE_FRAME_PAYLOAD;
    Read(internal.data(), length);
}

void WebsocketClient::ReadPendingData()
{
    size_t length = static_cast<size_t>(rxFrame.GetPayloadLength());
    payloadInternal = false;
    if (!length) {
        uint8 opcode = rxFrame.GetOpcode();
        WSLOG("WebsocketClient(%08x,%08x)::ReadPendingData received message with data length 0 (opcode = 0x%02x, %s) "
              "- will handle directly",
              Id(), UserId(), opcode, websocket_opcode_name(opcode));
        HandleFrame();
        return;
    }
    // A Recv without a buffer is asked for one only now, when the frame's length is known, so the
    // user can allocate the exact size.
    if (!recvBuffer) {
        WSLOG("WebsocketClient(%08x,%08x)::WebsocketRecvBuffer len:%i", Id(), UserId(), static_cast<int>(length));
        recvBuffer = static_cast<uint8*>(user->WebsocketRecvBuffer(length));
        ASSERT(recvBuffer, "WebsocketClient::Recv(): userRecvBuffer / newBuf == NULL");
        recvSize = length;
    }
    // The buffer has to hold one frame, not the whole message: fragments are handed over one by
    // one, each to its own Recv.
    if (recvSize < length) {
        WSLOG("WebsocketClient(%08x,%08x)::ReadPendingData receive buffer too small (size = %u, should be %u)", Id(),
              UserId(), static_cast<unsigned>(recvSize), static_cast<unsigned>(length));
        CloseImmediately(CLOSE_TOO_BIG, TEXT_TOO_LONG, WSC_CLOSE_TOO_LONG);
        return;
    }
    state = STATE_FRAME_PAYLOAD;
    Read(recvBuffer, length);
}

// Checks the next bytes of a text message (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF); a character may span frames.
bool WebsocketClient::Utf8Continues(const uint8* data, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        uint8 b = data[i];
        // utf8Need counts the bytes the current character still lacks, and the two bounds limit
        // the next byte. E2 82 AC goes 2, 1, 0; should a frame end after 82, the next one must
        // begin with a continuation byte.
        if (utf8Need) {
            if (b < utf8Low || b > utf8High) return false;
            // Only the second byte has a narrowed range, so the full one returns after it. ED A0,
            // the start of a surrogate, fails because ED lowers the upper bound to 9F.
            utf8Low = 0x80;
            utf8High = 0xBF;
            utf8Need--;
            continue;
        }
        if (b < 0x80) continue;
        // Bytes 80 to C1 match no branch and are refused: a continuation byte without a beginning,
        // or C0 and C1, which could only start overlong forms.
        if (b >= 0xC2 && b <= 0xDF) utf8Need = 1;
        else if (b == 0xE0) utf8Need = 2, utf8Low = 0xA0;
        else if (b == 0xED) utf8Need = 2, utf8High = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF) utf8Need = 2;
        else if (b == 0xF0) utf8Need = 3, utf8Low = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) utf8Need = 3;
        else if (b == 0xF4) utf8Need = 3, utf8High = 0x8F;
        else return false;
    }
    return true;
}

void WebsocketClient::HandleFrame()
{
    uint8 opcode = rxFrame.GetOpcode();
    size_t length = static_cast<size_t>(rxFrame.GetPayloadLength());
    bool fin = rxFrame.IsFinal();
    uint8* data = payloadInternal ? internal.data() : recvBuffer;
    // Unmasked in place, before anything looks at the payload, so the UTF-8 check, the pong and
    // the user all see plain bytes.
    if (serverMode && length) rxFrame.Unmask(data, data, length);

    switch (opcode) {
    case WS_OPCODE_CONTINUATION:
    case WS_OPCODE_TEXT:
    case WS_OPCODE_BINARY: {
        if (opcode == WS_OPCODE_TEXT) messageText = true;
        else if (opcode == WS_OPCODE_BINARY) messageText = false;
        // The first frame of a message starts the UTF-8 check anew; continuations carry it on.
        // Pings between fragments leave these fields alone.
        if (opcode != WS_OPCODE_CONTINUATION) {
            messageFragmented = !fin;
            utf8Need = 0;
            utf8Low = 0x80;
            utf8High = 0xBF;
        }
        else if (fin) {
            messageFragmented = false;
        }
        // Taken before the clearing below, so that the last fragment is still reported with its
        // message's type: text without the final bit and a final continuation both reach the user
        // as text.
        bool text = messageText;
        if (fin) messageText = false;
        // A text message is UTF-8 throughout; the first byte that cannot be
        // ends the websocket, nothing of it reaches the user.
        if (text && !closing && (!Utf8Continues(data, length) || (fin && utf8Need))) {
            WSLOG("WebsocketClient(%08x,%08x)::HandleFrame invalid UTF-8 in a text message", Id(), UserId());
            CloseImmediately(CLOSE_INVALID_DATA, TEXT_INVALID_UTF8, WSC_CLOSE_PROTOCOL_ERROR);
            return;
        }
        if (closing || payloadInternal || !recvPending) break;  // dropped while closing
        // Given up before the callback, so that a Recv from inside it does not count as a second
        // one, and GoOffline does not return the buffer again as canceled.
        recvPending = false;
        uint8* buffer = recvBuffer;
        recvBuffer = nullptr;
        WSLOG("WebsocketClient(%08x,%08x)::WebsocketRecvResult len:%i text:%i isFragment:%i", Id(), UserId(),
              static_cast<int>(length), text ? 1 : 0, fin ? 0 : 1);
        if (log && (log->logFlags & LOG_WEBSOCKET_CLIENT) && length) {
            debug->hexdump_instance(log->GetLogName(), log->GetLogDomain(), buffer, static_cast<unsigned>(length));
        }
        user->WebsocketRecvResult(this, buffer, length, text, !fin);
        break;
    }
    case WS_OPCODE_CLOSE:
        HandleClose();
        return;
    case WS_OPCODE_PING:
        // The pong carries the ping's payload, as the peer checks.
        if (!closing) {
            txFrame.EncodePong(data, length);
            SendControl();
        }
        break;
    case WS_OPCODE_PONG:
        // A pong that answers the timer's ping is kept from the user; others are reported. Ping
        // leaves the flag unset for this reason.
        if (pingOutstanding) {
            pingOutstanding = false;
        }
        else {
            WSLOG("WebsocketClient(%08x,%08x)::WebsocketPongReceived", Id(), UserId());
            user->WebsocketPongReceived(this);
        }
        break;
    default:
        break;
    }
    // A callback or control frame may have ended the websocket, so the next header is asked for
    // only while the socket still stands.
    if (socket && !socketShutdown && state != STATE_OFFLINE) StartFrame();
}

void WebsocketClient::HandleClose()
{
    size_t length = internal.size();
    // Our close frame went out earlier, so this one is the peer's answer and completes the
    // exchange. Its code and text are kept for the user, the text with a NUL appended.
    if (closeFrameSent) {
        peerCloseCode = length >= 2 ? static_cast<uint16>((internal[0] << 8) | internal[1]) : 0;
        peerCloseText.assign(internal.begin() + (length >= 2 ? 2 : length), internal.end());
        peerCloseText.push_back(0);
        WSLOG("WebsocketClient(%08x,%08x)::HandleClose peer closed with %u %s", Id(), UserId(),
              static_cast<unsigned>(peerCloseCode), peerCloseText.data());
        if (timer) timer->Cancel();
        ShutdownSocket();
        return;
    }
    // A close frame carries nothing, or a code a peer may send with a
    // UTF-8 reason; anything else is answered as a protocol error.
    uint16 code = length >= 2 ? static_cast<uint16>((internal[0] << 8) | internal[1]) : 0;
    if (length == 1 || (length >= 2 && !SendableCloseCode(code))) {
        WSLOG("WebsocketClient(%08x,%08x)::HandleClose invalid close frame (length %u, code %u)", Id(), UserId(),
              static_cast<unsigned>(length), static_cast<unsigned>(code));
        CloseImmediately(CLOSE_PROTOCOL_ERROR, TEXT_PROTOCOL_ERROR, WSC_CLOSE_PROTOCOL_ERROR);
        return;
    }
    // The checker's fields are borrowed from the data message. Nothing is lost by that, as each
    // way out of here closes the websocket.
    utf8Need = 0;
    utf8Low = 0x80;
    utf8High = 0xBF;
    if (length > 2 && (!Utf8Continues(internal.data() + 2, length - 2) || utf8Need)) {
        CloseImmediately(CLOSE_INVALID_DATA, TEXT_INVALID_UTF8, WSC_CLOSE_PROTOCOL_ERROR);
        return;
    }
    // closeReason is passed back unchanged, so a close begun by the peer is not reported as an
    // error.
    CloseImmediately(CLOSE_NORMAL, TEXT_PEER_CLOSED, closeReason);
}

// --- user operations ---

void WebsocketClient::Recv(void* buffer, size_t size)
{
    WSLOG("WebsocketClient(%08x,%08x)::Recv state:%i len:%i", Id(), UserId(), static_cast<int>(state),
          static_cast<int>(size));
    if (recvPending) {
        ASSERT(serverMode, "WebsocketClient::Recv() called again before handling the result of a previous call");
        // In server mode the other side of the call is a browser's script
        // relayed by the web server: end its websocket, not the process.
        CloseImmediately(CLOSE_PROTOCOL_ERROR, TEXT_PROTOCOL_ERROR, WSC_CLOSE_RECV_AGAIN);
        return;
    }
    recvPending = true;
    recvBuffer = static_cast<uint8*>(buffer);
    // Without a buffer the size counts as zero; ReadPendingData then asks the user for one.
    recvSize = buffer ? size : 0;
    // A frame whose header has been read is already waiting for this call. In any other state the
    // request is only noted, and FrameHeaderComplete finds it.
    if (state == STATE_FRAME_WAITING) ReadPendingData();
}

void WebsocketClient::SendSocket(const void* data, size_t length, bool userSend)
{
    socket->Send(data, length);
    // Each entry counts the socket results still due for one operation. Results are matched by
    // order alone, so whatever is sent on the socket needs its entry, also requests and control
    // frames the user hears nothing about.
    sends.push_back(PendingSend{1, userSend});
}

// Sends what txFrame holds, header and payload in one socket send (one
// system call and one segment rather than two): in client mode the masked
// payload is in its buffer already, in server mode it is copied behind the
// header, where a frame's payload always fits. Returns the socket sends made.
uint32 WebsocketClient::SendFrame()
{
    uint64 header = txFrame.GetHeaderLength();
    uint64 payload = txFrame.GetPayloadLength();
    uint8* frame = txFrame.GetBuffer();
    if (serverMode && payload && txFrame.GetPayload() != frame + header) {
        if (header + payload > WEBSOCKET_FRAME_BUFFER_SIZE) {
            socket->Send(frame, header);
            socket->Send(txFrame.GetPayload(), payload);
            return 2;
        }
        memcpy(frame + header, txFrame.GetPayload(), payload);
    }
    socket->Send(frame, header + payload);
    return 1;
}

void WebsocketClient::SendControl()
{
    if (!socket || socketShutdown) return;
    sends.push_back(PendingSend{SendFrame(), false});
}

void WebsocketClient::Send(const void* data, size_t length, bool text)
{
    WSLOG("WebsocketClient(%08x,%08x)::Send state:%i len:%i text:%i", Id(), UserId(), static_cast<int>(state),
          static_cast<int>(length), text ? 1 : 0);
    if (log && (log->logFlags & LOG_WEBSOCKET_CLIENT) && data && length) {
        debug->hexdump_instance(log->GetLogName(), log->GetLogDomain(), static_cast<const uint8*>(data),
                                static_cast<unsigned>(length));
    }
    ASSERT(state >= STATE_HANDSHAKE_FAILED && state != STATE_REDIRECTED,
           "WebsocketClient::Send() called while client is offline");
    // Such data is dropped quietly, and no WebsocketSendResult follows; the user learns of the end
    // through WebsocketCloseComplete.
    if (closing || !socket || socketShutdown) return;
    const uint8* p = static_cast<const uint8*>(data);
    uint32 binary = text ? 0 : WS_FRAME_BINARY;
    uint32 count = 0;
    if (length <= WEBSOCKET_MAX_PAYLOAD_SIZE) {
        txFrame.Encode(WS_FRAME_COMPLETE | binary, p, length);
        count += SendFrame();
    }
    else {
        size_t at = 0;
        while (at < length) {
            size_t piece = length - at;
            uint32 kind;
            // The kind is chosen from what remains before it is cut to size. With two and a half
            // times the maximum the frames are first, middle, last; with exactly twice it the
            // second piece is not larger than the maximum and is already the last.
            if (at == 0) kind = WS_FRAME_FIRST | binary;
            else if (piece > WEBSOCKET_MAX_PAYLOAD_SIZE) kind = WS_FRAME_MIDDLE | binary;
            else kind = WS_FRAME_LAST | binary;
            if (piece > WEBSOCKET_MAX_PAYLOAD_SIZE) piece = WEBSOCKET_MAX_PAYLOAD_SIZE;
            txFrame.Encode(kind, p + at, piece);
            count += SendFrame();
            at += piece;
        }
    }
    // One entry for all frames of the message, so the user gets a single result, once the socket
    // has reported every piece.
    sends.push_back(PendingSend{count, true});
}

void WebsocketClient::SocketSendResult(ISocket* /*s*/)
{
    if (sends.empty()) return;
    PendingSend& front = sends.front();
    if (--front.socketSends) return;
    // Copied because the erase invalidates front. The entry goes before the callback, so that a
    // Send from inside it meets a consistent queue.
    bool userSend = front.userSend;
    sends.erase(sends.begin());
    if (userSend) {
        WSLOG("WebsocketClient(%08x,%08x)::WebsocketSendResult", Id(), UserId());
        user->WebsocketSendResult(this);
    }
}

void WebsocketClient::Ping()
{
    if (closing || state < STATE_FRAME_START || state > STATE_FRAME_WAITING) return;
    txFrame.EncodePing();
    SendControl();
}

void WebsocketClient::Close()
{
    WSLOG("WebsocketClient(%08x,%08x)::Close state:%i isClosing:%i", Id(), UserId(), static_cast<int>(state),
          closing ? 1 : 0);
    if (state == STATE_OFFLINE) {
        Post(EXEC_GO_OFFLINE);
        return;
    }
    // A second Close changes nothing. Cancel has no such check on purpose of its effect: it turns
    // a graceful close still waiting for the peer into an immediate one.
    if (closing) return;
    StartClose(false);
}

void WebsocketClient::Cancel()
{
    WSLOG("WebsocketClient(%08x,%08x)::Cancel state:%i isClosing:%i", Id(), UserId(), static_cast<int>(state),
          closing ? 1 : 0);
    if (state == STATE_OFFLINE) {
        Post(EXEC_GO_OFFLINE);
        return;
    }
    StartClose(true);
}

void WebsocketClient::CloseImmediately(uint16 code, const char* text, uint32 reason)
{
    // The first cause wins: an error found while the websocket is already closing does not replace
    // the reason the user will be told.
    if (!closing) {
        closeCode = code;
        closeText = text;
        closeReason = reason;
    }
    StartClose(true);
}

void WebsocketClient::StartClose(bool immediate)
{
    closing = true;
    if (!closeText) {
        closeCode = CLOSE_NORMAL;
        closeText = TEXT_NORMAL_SHUTDOWN;
    }
    if (state >= STATE_HANDSHAKE_FAILED && state != STATE_REDIRECTED) {
        // The peer's close frame can only arrive behind the payload nobody asked for, so that
        // payload is read into the internal buffer and dropped. closing must be set by then, or
        // the frames after it would wait for a Recv again.
        if (!immediate && state == STATE_FRAME_WAITING) ReadIntoInternal();
        if (!closeFrameSent) {
            txFrame.EncodeCloseFrame(closeCode, closeText);
            SendControl();
            closeFrameSent = true;
        }
        if (immediate) {
            if (timer) timer->Cancel();
            ShutdownSocket();
        }
        else if (timer) {
            // The graceful way keeps reading until the peer's close frame reaches HandleClose; the
            // timer bounds that wait.
            timer->Start(WEBSOCKET_CLOSE_TIMEOUT);
        }
        return;
    }
    // Before the websocket is open there is nothing to close gracefully.
    if (socket && state != STATE_REDIRECTED) {
        if (timer) timer->Cancel();
        ShutdownSocket();
    }
}

void WebsocketClient::ShutdownSocket()
{
    if (socket && !socketShutdown) {
        // Set before the call, since the socket may report back from within it. Until
        // SocketShutdown clears it, the flag stops further sends, drops late results and prevents
        // a second shutdown.
        socketShutdown = true;
        socket->Shutdown();
    }
}

// --- socket, timer and posted work ---

void WebsocketClient::SocketRecvResult(ISocket* /*s*/, void* /*buffer*/, size_t length)
{
    if (!socket || socketShutdown) return;
    switch (state) {
    case STATE_PROXY:
        if (closing) ShutdownSocket();
        else ScanTunnelResponse(length);
        return;
    case STATE_HANDSHAKE:
        if (length) handshakeAnswered = true;
        if (closing) ShutdownSocket();
        else ScanHandshakeResponse(length);
        return;
    case STATE_FRAME_START:
    case STATE_FRAME_HEADER:
    case STATE_FRAME_PAYLOAD:
        if (!readDestination || !socketReading) break;
        socketReading = false;
        // A direct read went into the destination itself and only needs counting; any other filled
        // the read-ahead buffer, from which Deliver copies.
        if (readingDirect) {
            readHave += length;
        }
        else {
            bufferedAt = 0;
            bufferedEnd = length;
        }
        // When the socket answered inside Recv, Deliver is still on the stack and its loop goes on
        // by itself.
        if (!delivering) Deliver();
        return;
    default:
        break;
    }
    WSLOG("WebsocketClient(%08x,%08x)::SocketRecvResult unhandled state (%u)", Id(), UserId(), state);
    ASSERT(false, "WebsocketClient::SocketRecvResult unhandled state");
}

void WebsocketClient::SocketRecvCanceled(ISocket* /*s*/, void* /*buffer*/) {}

void WebsocketClient::SocketShutdown(ISocket* s, uint32_t reason)
{
    if (timer) timer->Cancel();
    // The kind of TLS failure has to be read before the socket is deleted below; AttemptFailure
    // turns it into text later.
    TLSSocket* tlsSocket = reason == SOCKET_TLS_FAILED ? dynamic_cast<TLSSocket*>(s) : nullptr;
    tlsFailure = tlsSocket ? tlsSocket->TlsFailure() : TLS_FAILURE_UNKNOWN;
    if (!serverMode) delete socket;
    socket = nullptr;
    socketShutdown = false;
    readDestination = nullptr;
    socketReading = false;
    bufferedAt = 0;
    bufferedEnd = 0;
    sends.clear();
    delete parser;
    parser = nullptr;

    if (proxyAuthReconnect) {
        proxyAuthReconnect = false;
        if (!closing) {
            // Goes back to the same proxy without ChooseRoute, which would clear proxyAuthTried
            // and with it both the credentials and the limit of one such attempt.
            ConnectSocket();
            return;
        }
    }
    if (state == STATE_REDIRECTED && !closing) {
        // Detached from the member first, because ConnectTo resets the target and would free the
        // very text it is parsing.
        char* target = redirectAddress;
        redirectAddress = nullptr;
        state = STATE_OFFLINE;
        closeReason = WSC_CLOSE_NORMAL;
        closeText = nullptr;
        ConnectTo(target, true);
        free(target);
        return;
    }
    if (!closing) {
        // An open websocket that breaks is reported as lost and not connected again; the retries
        // below are only for attempts that never got that far.
        if (state >= STATE_FRAME_START) {
            closeReason = WSC_CLOSE_LOST;
        }
        else {
            if (resolvedName && !addressRetried) {
                // That address of the name did not work: once more, with
                // the resolver preferring another one.
                addressRetried = true;
                const char* failed = proxy ? proxyAddress : hostAddress;
                if (dns && failed) dns->UnsuitableAddress(resolvedName, log, failed, resolvedPort, nullptr);
                // An address literal never comes here, as it has no resolvedName. The lookup goes
                // on asynchronously, and addressRetried stays set until ChooseRoute takes a new
                // route.
                char* name = Dup(resolvedName, strlen(resolvedName));
                Resolve(name, resolvedPort);
                free(name);
                return;
            }
            if (proxy) {
                // After the last proxy the list ends in null and ChooseRoute connects directly, so
                // the failure below is reported only once that has failed too.
                proxy = proxy->goNext();
                ChooseRoute();
                return;
            }
            closeReason = WSC_CLOSE_FAILED;
            closeText = TEXT_CONNECTION_FAILED;
            failure = AttemptFailure(reason);
        }
    }
    connectTimedOut = false;
    GoOffline();
}

// The last address or proxy of a connect failed before the websocket was
// open: why, from what the socket said and how far the attempt got.
const char* WebsocketClient::AttemptFailure(uint32_t socketReason) const
{
    // Comes first because after our own timeout the socket merely reports the shutdown we asked
    // for, which says nothing about the cause.
    if (connectTimedOut) return FAIL_NO_ANSWER;
    if (socketReason == SOCKET_TLS_FAILED) {
        switch (tlsFailure) {
        case TLS_FAILURE_UNTRUSTED: return FAIL_TLS_UNTRUSTED;
        case TLS_FAILURE_OTHER_NAME: return FAIL_TLS_OTHER_NAME;
        case TLS_FAILURE_NOT_VALID_NOW: return FAIL_TLS_NOT_VALID_NOW;
        case TLS_FAILURE_REFUSED: return FAIL_TLS_REFUSED;
        case TLS_FAILURE_NOT_TLS: return FAIL_NOT_TLS;
        default: return FAIL_TLS;
        }
    }
    if (state == STATE_HANDSHAKE) return handshakeAnswered ? FAIL_HANDSHAKE : FAIL_CLOSED_SILENT;
    return FAIL_REFUSED;
}

void WebsocketClient::TimerOnTimeout(ITimer* /*t*/)
{
    if (state == STATE_CONNECTING || state == STATE_PROXY) {
        WSLOG("WebsocketClient(%08x,%08x)::TimerOnTimeout aborting connect", Id(), UserId());
        // closing stays false here, so SocketShutdown still tries the other address and the
        // remaining routes; the flag only words the failure if they run out.
        connectTimedOut = true;
        ShutdownSocket();
        return;
    }
    bool open = state >= STATE_FRAME_START && state <= STATE_FRAME_WAITING;
    // One timer serves as ping interval and as pong deadline. With an interval of 30 seconds the
    // ping leaves at 30, and if no pong has cleared the flag by 60, the next expiry falls through
    // and ends the websocket.
    if (open && !closing && !pingOutstanding) {
        if (pingInterval) {
            txFrame.EncodePing();
            SendControl();
            pingOutstanding = true;
            timer->Start(pingInterval * 1000);
        }
        return;
    }
    bool failedEarly = closing || state == STATE_HANDSHAKE;
    closeReason = failedEarly ? WSC_CLOSE_FAILED : WSC_CLOSE_PING_TIMEOUT;
    closeText = TEXT_CONNECTION_FAILED;
    // A server that took the connection and the request and said nothing
    // at all is another fault than one whose answer is no websocket's.
    if (state == STATE_HANDSHAKE && !closing) failure = handshakeAnswered ? FAIL_HANDSHAKE : FAIL_SILENT;
    WSLOG("WebsocketClient(%08x,%08x)::TimerOnTimeout %s", Id(), UserId(),
          failedEarly ? "handshake failed" : "ping timeout");
    // Makes SocketShutdown go straight offline, without another address or proxy.
    closing = true;
    if (socket) ShutdownSocket();
    else GoOffline();
}

void WebsocketClient::IoExec(void* execContext)
{
    uintptr_t what = reinterpret_cast<uintptr_t>(execContext);
    if (what == EXEC_GO_OFFLINE) {
        GoOffline();
        return;
    }
    if (what != EXEC_BUFFERED_READ) return;
    // Cleared first, so that a read started during Deliver's callbacks can be posted again. If the
    // read is gone by now, Deliver's loop does not run.
    readPosted = false;
    if (!delivering) Deliver();
}

void WebsocketClient::GoOffline()
{
    // Reason and buffer are saved because everything is reset before the user is called, which
    // lets the user connect again from inside the last callback. failure and the peer's close code
    // are left alone, so they can still be asked for.
    uint32 reason = closeReason;
    bool hadRecv = recvPending;
    void* canceled = recvBuffer;
    state = STATE_OFFLINE;
    ResetTarget();
    serverMode = false;
    rxFrame.SetServerMode(false);
    txFrame.SetServerMode(false);
    proxyAuthReconnect = false;
    closeText = nullptr;
    closeCode = 0;
    closeReason = WSC_CLOSE_NORMAL;
    closing = false;
    closeFrameSent = false;
    pingOutstanding = false;
    messageFragmented = false;
    messageText = false;
    recvPending = false;
    recvBuffer = nullptr;
    recvSize = 0;
    readDestination = nullptr;
    socketReading = false;
    sends.clear();
    bufferedAt = 0;
    bufferedEnd = 0;
    internal.clear();
    if (timer) timer->Cancel();
    // The unfinished Recv is returned first, so the user has the buffer back, or null if none was
    // given, before being told of the close.
    if (hadRecv) {
        WSLOG("WebsocketClient(%08x,%08x)::UserWebsocketRecvCanceled", Id(), UserId());
        user->WebsocketRecvCanceled(this, canceled);
    }
    WSLOG("WebsocketClient(%08x,%08x)::WebsocketCloseComplete reason:%i", Id(), UserId(), static_cast<int>(reason));
    // The user may delete the client here: nothing of it is used afterwards.
    user->WebsocketCloseComplete(this, reason);
}
