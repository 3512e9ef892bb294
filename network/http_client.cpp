/*
 * Runs HTTP requests over one connection at a time as a state machine driven by socket, resolver,
 * timer and posted events. Connect splits the URL, picks a proxy or the direct way, resolves and
 * connects; then SetRequestType prepares a header that the first Send completes and sends. The
 * answer goes through ParseAnswer and HandleResponse, which delivers it, follows a redirect,
 * authenticates or ends the client, and Pump moves the body into the buffer given to Recv. When a
 * request needs a new connection, restart or redirect records what OnConnected has to continue
 * with. Closing runs through SocketShutdown, which decides between another attempt, a reconnect,
 * finishing a body and telling the user. Several checks compare ranges of states, so the order of
 * the state constants matters.
 */
#include "network/http_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/http_client_internal.h"
#include "network/url.h"

namespace http_client_internal {

// The reason number is the index, so the names must stand in the order of the constants' values.
const char* const reasonNames[] = {
    "HTTP_SHUTDOWN_NORMAL",       "HTTP_SOCKET_LOST",           "HTTP_ADDRESS_INVALID",
    "HTTP_SOCKET_ERROR",          "HTTP_CONNECT_FAILED",        "HTTP_BYTE_STREAM_BROKEN",
    "HTTP_UNHANDLED_HTTP_RESULT", "HTTP_FAILURE",               "HTTP_AUTHENTICATION_FAILED",
    "HTTP_NOT_FOUND",             "HTTP_BAD_REQUEST",           "HTTP_INTERNAL_SERVER_ERROR",
    "HTTP_CONNECTION_REFUSED",    "HTTP_SERVICE_UNAVAILABLE",   "HTTP_SHUTDOWN_TIMEOUT",
};

// Method numbers of the request types 0 to 14.
const int methodOfType[] = {
    HTTP_METHOD_GET,  HTTP_METHOD_POST,     HTTP_METHOD_PUT,   HTTP_METHOD_DELETE, HTTP_METHOD_HEAD,
    HTTP_METHOD_OPTIONS, HTTP_METHOD_TRACE, HTTP_METHOD_PROPFIND, HTTP_METHOD_MKCOL, HTTP_METHOD_COPY,
    HTTP_METHOD_MOVE, HTTP_METHOD_LOCK,     HTTP_METHOD_UNLOCK, HTTP_METHOD_PROPPATCH, HTTP_METHOD_PATCH,
};

// A type outside the table, negative ones included, gives HTTP_METHOD_NONE instead of reading past
// its end.
int MethodOfType(int type)
{
    return type >= 0 && type < int(sizeof(methodOfType) / sizeof(methodOfType[0])) ? methodOfType[type]
                                                                                     : HTTP_METHOD_NONE;
}

}

using namespace http_client_internal;

const char* HTTPShutdownReasonText(uint32_t reason)
{
    return reason < sizeof(reasonNames) / sizeof(reasonNames[0]) ? reasonNames[reason] : "<unkown reason id>";
}

// The default reaction to a redirect sends the request on without data. That completes a request
// without a body, because SendData takes one as finished with its header; a user whose request has
// a body must override this and supply it.
void UHTTPClient::HTTPClientRedirected(IHTTPClient* client, const char*, const char*, bool)
{
    client->Send(nullptr, 0, false);
}

namespace http_client_internal {

// Nothing is opened here. The casts choose the base class through which a timer calls back, so
// that the two timers reach different TimerOnTimeout overloads of the same object. dns may be
// null: Resolve then makes a resolver that this client owns.
HTTPClient::HTTPClient(IIoMux* iomux, ISocketProvider* tcpProvider, ISocketProvider* tlsProvider, UHTTPClient* user,
                       IInstanceLog* log, IDns* dns, ISocketContext* context)
    : iomux(iomux),
      tcpProvider(tcpProvider),
      tlsProvider(tlsProvider),
      context(context),
      dns(dns),
      user(user),
      log(log),
      timer(iomux, static_cast<UTimerSubclass<InactivityTimer>*>(this)),
      continueTimer(iomux, static_cast<UTimerSubclass<ContinueTimer>*>(this))
{
    HLOG("HTTPClient(%08x,%08x)::HTTPClient", Id(), UserId());
}

HTTPClient::~HTTPClient()
{
    HLOG("HTTPClient(%08x,%08x)::~HTTPClient", Id(), UserId());
    // Work posted with SetExec holds a pointer to this object and must be withdrawn before the
    // object is gone.
    iomux->CancelSetExec(this);
    delete socket;
    if (proxies) delete FreeHTTPProxyList(proxies);
    if (ownDns) delete dns;
}

// ------------------------------------------------------------ the way to the server

void HTTPClient::Connect(const char* addressText, const char* userNameArg, const char* passwordArg,
                         unsigned methods)
{
    ASSERT(state == ST_OFFLINE, "Called HTTPClient::Connect() while client is not offline");
    ASSERT(addressText, "HTTPClient::Connect() called with address == nullptr");
    ASSERT(*addressText, "HTTPClient::Connect() called with empty address string");
    if (log && (log->logFlags & LOG_HTTP_CLIENT)) {
        // A password inside the URL stays out of the log.
        std::string shown = addressText;
        size_t start = shown.find("://");
        start = start == std::string::npos ? 0 : start + 3;
        size_t at = shown.find('@', start);
        if (at != std::string::npos && at < shown.find('/', start)) shown.replace(start, at - start, "<hidden>");
        log->Log(LOG_HTTP_CLIENT, "HTTPClient(%08x,%08x)::Connect address:%s user:%s pwd:%08x authMethods:%i", Id(),
                 UserId(), shown.c_str(), userNameArg ? userNameArg : "", passwordArg && *passwordArg ? 1u : 0u,
                 int(methods));
    }

    host.clear();
    address.clear();
    addressFromName = false;
    userName = userNameArg && *userNameArg ? userNameArg : "";
    password = passwordArg && *passwordArg ? passwordArg : "";
    authMethods = methods;
    reason = HTTP_SHUTDOWN_NORMAL;
    reResolved = false;
    timeoutWhileConnecting = false;

    UrlParser url;
    // A wrong address is not reported inside this call: End finds no socket and no running lookup
    // and posts the shutdown report.
    if (!url.Parse(addressText) || (!url.ipLiteral.Present() && url.hostName.Length() == 0)) {
        End(HTTP_ADDRESS_INVALID);
        return;
    }
    // Credentials in a URL are percent-encoded; the decoding works in place and returns the new,
    // possibly shorter length.
    auto decoded = [](const UrlRange& r) {
        std::string s(r.begin, r.Length());
        s.resize(size_t(url_decode_in_place(&s[0])));
        return s;
    };
    // Credentials given as arguments win; those of the URL fill in only what is missing.
    if (userName.empty() && url.user.Length()) userName = decoded(url.user);
    if (password.empty() && url.password.Length()) password = decoded(url.password);

    // Told by length and last letter in either case: "https" has five letters and ends in s,
    // "http" has four.
    tls = url.scheme.Length() == 5 && (url.scheme.begin[4] == 's' || url.scheme.begin[4] == 'S');
    port = tls ? 443 : 80;
    if (url.port.Length()) {
        std::string p(url.port.begin, url.port.Length());
        char* end = nullptr;
        unsigned long value = strtoul(p.c_str(), &end, 10);
        // The whole text must be a number from 1 to 65535. "80x" leaves end at the x and is
        // refused, as are 0 and 65536.
        if (!end || *end || value == 0 || value > 65535) {
            End(HTTP_ADDRESS_INVALID);
            return;
        }
        port = unsigned(value);
    }
    if (url.ipLiteral.Present()) {
        std::string literal(url.ipLiteral.begin, url.ipLiteral.Length());
        // The address is kept without brackets: "[::1]" has 5 characters and the 3 behind the
        // first remain. ConnectSocket and WriteRequestHeader put the brackets back where they are
        // needed.
        if (!literal.empty() && literal[0] == '[') literal = literal.substr(1, literal.size() - 2);
        address = host = literal;
    }
    else {
        host.assign(url.hostName.begin, url.hostName.Length());
        // An IPv4 address in the host's place needs no lookup. addressFromName stays false, so a
        // failed connection is not followed by another lookup.
        if (IsIpLiteral(host.c_str())) address = host;
    }

    if (proxies) delete FreeHTTPProxyList(proxies);
    // proxy points into this list, so the list has to live as long as the client may still move on
    // to a next proxy; the next Connect or the destructor frees it.
    proxies = INetwork::GetProxiesForUrl(addressText);
    proxy = proxies->front();
    ChooseWay();
}

// Starts an attempt over the current entry of the proxy list. Entries that are not HTTP or HTTPS
// proxies are skipped, and when the list is exhausted proxy is null and the server is contacted
// directly. A new way gets its own second lookup and its own try at proxy authentication. A proxy
// without a port is taken to listen on 80, here as in ConnectSocket and SocketShutdown.
void HTTPClient::ChooseWay()
{
    while (proxy && proxy->type != PROXY_TYPE_HTTP && proxy->type != PROXY_TYPE_HTTPS) proxy = proxy->goNext();
    reResolved = false;
    proxyAuthTried = false;
    proxyRefused = false;
    if (proxy) {
        unsigned proxyPort = proxy->port ? proxy->port : 80;
        if (IsIpLiteral(proxy->host)) {
            proxyAddress = proxy->host;
            proxyFromName = false;
            ConnectSocket();
        }
        else {
            resolvingProxy = true;
            Resolve(proxy->host, proxyPort);
        }
        return;
    }
    if (!address.empty()) ConnectSocket();
    else {
        resolvingProxy = false;
        Resolve(host.c_str(), port);
    }
}

// The failure of one proxy must not stick as the final reason while another way is still open, so
// it is reset before moving on.
void HTTPClient::NextProxy()
{
    if (proxy) proxy = proxy->goNext();
    reason = HTTP_SHUTDOWN_NORMAL;
    ChooseWay();
}

// The timer runs during the lookup as well. The answer comes to DnsGetHostByNameResult, and
// resolvingProxy, which the caller must have set, tells it whether the address is the proxy's or
// the server's.
void HTTPClient::Resolve(const char* name, unsigned resolvePort)
{
    if (!dns) {
        dns = IDns::Create(iomux);
        ownDns = true;
    }
    state = ST_RESOLVING;
    ArmTimer();
    dns->GetHostByName(name, static_cast<UDns*>(this), log, DNS_TIMEOUT_MS, 0, resolvePort);
}

void HTTPClient::DnsGetHostByNameResult(const char* result, bool)
{
    StopTimer();
    // Shutdown was called while the lookup was running. It had to wait for this answer, and the
    // user is told now.
    if (state == ST_SHUTDOWN) {
        ReportShutdown();
        return;
    }
    if (result) {
        if (resolvingProxy) {
            proxyAddress = result;
            proxyFromName = true;
        }
        else {
            address = result;
            addressFromName = true;
        }
        ConnectSocket();
        return;
    }
    if (resolvingProxy) {
        NextProxy();
        return;
    }
    // The lookup is over, so the state must leave ST_RESOLVING before End: Shutdown would
    // otherwise wait for an answer that has already come, and the user would hear nothing.
    state = ST_OFFLINE;
    End(HTTP_ADDRESS_INVALID);
}

// Opens a socket to the chosen address. The reason is reset because SocketShutdown fills it in
// only while it is HTTP_SHUTDOWN_NORMAL; a value left from an earlier attempt would hide the new
// one.
void HTTPClient::ConnectSocket()
{
    reason = HTTP_SHUTDOWN_NORMAL;
    const std::string& to = proxy ? proxyAddress : address;
    unsigned toPort = proxy ? (proxy->port ? proxy->port : 80) : port;
    bool ipv6 = to.find(':') != std::string::npos;
    // The way to a proxy is always plain TCP; TLS starts inside the tunnel.
    if (!proxy && tls) socket = tlsProvider->CreateSocket(iomux, this, log, ipv6, context);
    else socket = tcpProvider->CreateSocket(iomux, this, log, ipv6, nullptr);
    if (!socket) {
        state = ST_OFFLINE;
        End(HTTP_SOCKET_ERROR);
        return;
    }
    char text[SOCKET_MAX_ADDRESS_TEXT + 16];
    // The brackets separate the colons of an IPv6 address from the port: "::1" and 443 become
    // "[::1]:443".
    snprintf(text, sizeof(text), ipv6 ? "[%s]:%u" : "%s:%u", to.c_str(), toPort);
    state = proxy ? ST_PROXY : ST_CONNECTING;
    ArmTimer();
    socket->Connect(text, host.c_str());
}

// Connects again along the way already chosen. The known address is used without a new lookup; if
// it fails, SocketShutdown marks it and asks the resolver.
void HTTPClient::ConnectCurrent()
{
    reason = HTTP_SHUTDOWN_NORMAL;
    if (proxy) {
        proxyAuthTried = false;
        if (!proxyAddress.empty()) ConnectSocket();
        else ChooseWay();
    }
    else if (!address.empty()) {
        ConnectSocket();
    }
    else {
        resolvingProxy = false;
        Resolve(host.c_str(), port);
    }
}

void HTTPClient::SocketConnectComplete(ISocket*)
{
    StopTimer();
    connected = true;
    // Connected to the proxy, not to the server: the tunnel has to be requested first, with a
    // fresh parser for the proxy's answer. The user is not told yet.
    if (state == ST_PROXY) {
        parser.reset(new HTTPParser);
        leftCount = 0;
        SendTunnelRequest();
        return;
    }
    OnConnected();
}

void HTTPClient::SocketUpgradeToTLSComplete(ISocket*)
{
    StopTimer();
    OnConnected();
}

// Forgets what belonged to the previous connection: response, chunk framing, outstanding socket
// operations and the flags that called for a new connection. It reads restart, so OnConnected must
// call it before clearing that.
void HTTPClient::ClearConnectionState()
{
    // A new connection for a pending authentication answer keeps what the
    // challenge taught.
    if (restart != RESTART_RESEND && restart != RESTART_NTLM) {
        authTried = false;
        auth.Clear();
    }
    ntlmAuthenticated = false;
    ntlmNegotiating = false;
    responseCode = 0;
    responseText.clear();
    chunkLine.clear();
    chunkNeedCrlf = false;
    chunkEndSeen = 0;
    leftCount = 0;
    pendingSocketSends = 0;
    socketRecvPending = false;
    connectionSpoiled = false;
    mustReconnect = false;
    closedBody = false;
    parser.reset(new HTTPParser);
}

void HTTPClient::OnConnected()
{
    ClearConnectionState();
    state = ST_READY;
    // Taken and cleared before acting on it, because CheckSendProgress pays no send results while
    // a restart is outstanding.
    Restart todo = restart;
    restart = RESTART_NONE;
    switch (todo) {
    case RESTART_RESEND:
        ResendRequest();
        return;
    case RESTART_NTLM:
        SendNtlmNegotiate();
        return;
    case RESTART_QUEUED: {
        std::vector<uint8_t> queued;
        // The collected data is moved out first, since SendData may append it to keptBody again.
        // SendData is called instead of Send because the user's calls were already counted in
        // owedSendResults.
        queued.swap(keptBody);
        keptSent = 0;
        SendData(queued.data(), queued.size(), last);
        return;
    }
    case RESTART_NONE:
        break;
    }
    // The reconnect served a redirect the client follows on its own, so the request continues and
    // HTTPClientConnectComplete is not called.
    if (redirect && redirect->reconnecting) {
        HLOG("HTTPClient::SocketConnectComplete(%08x): Reconnect completed, ", Id());
        RestartRequest();
        return;
    }
    HLOG("HTTPClient(%08x,%08x)::HTTPClientConnectComplete", Id(), UserId());
    user->HTTPClientConnectComplete(this);
}


// ------------------------------------------------------------ the request

void HTTPClient::SetRequestType(int type, const char* resourceName, uint32_t length, const char* type2)
{
    HLOG("HTTPClient(%08x,%08x)::SetRequestType reqType:%i resourceName:%s contentLength:%u", Id(), UserId(), type,
         resourceName ? resourceName : "", length);
    requestType = type;
    resource = resourceName && *resourceName ? resourceName : "/";
    UrlParser url;
    // A complete URL is reduced to the part that belongs in the request line; the host of the
    // connection is not changed by it.
    if (resourceName && *resourceName && url.Parse(resourceName) && url.Host().Present()) {
        std::vector<char> out(strlen(resourceName) + 2);
        url.Compose(out.data(), out.size(), URL_REQUEST_RESOURCE);
        resource = out[0] ? out.data() : "/";
    }
    contentType = type2 ? type2 : "";
    httpResult = HTTP_RESULT_SUCCESS;
    responseCode = 0;
    responseText.clear();
    // On a connected client this ends the previous exchange. During a reconnect or shutdown the
    // state stays, because SocketShutdown still needs it to decide how to go on.
    if (state >= ST_READY && state != ST_RECONNECT && state != ST_SHUTDOWN) state = ST_READY;
    contentLength = length;
    chunked = length == HTTP_CONTENT_LENGTH_CHUNKED;
    // Counts down in SendData to find the end of the body. A chunked body has no known end and
    // needs the user's last flag.
    bytesToSend = chunked ? 0 : length;
    hasBody = length != 0;
    headerSent = false;
    bodyComplete = false;
    bodyHeld = false;
    keepBody = false;
    emptyBodySent = false;
    secondSending = false;
    atOnce = false;
    last = false;
    keptBody.clear();
    keptSent = 0;
    authTried = false;
    authLine.clear();
    // The count of redirects covers the whole chain, so it starts over only for a request made by
    // the user and not for one the client restarts itself.
    if (!internalRestart) redirectCount = 0;
    continueTimer.Cancel();
    // The header is only begun here. Custom fields, authorization and body length are added by
    // CompleteHeader on the first Send, so fields set in between are still included.
    WriteRequestHeader();
}

void HTTPClient::SetCustomHeaderField(const char* name, const char* value)
{
    bool secret = HTTPFieldIsSecret(name);
    HLOG("HTTPClient(%08x,%08x)::SetCustomHeaderField field:%s value:%s", Id(), UserId(), name ? name : "",
         secret ? "<hidden>" : value ? value : "");
    // Kept beyond the sending, because a repeated request needs the same fields; they are cleared
    // when the response is complete or the client shuts down. Setting a name twice adds the field
    // twice.
    customHeaders.push_back({name ? name : "", value ? value : ""});
}

void HTTPClient::WriteRequestHeader()
{
    int method = MethodOfType(requestType);
    header.SetRequestLine(method, resource.c_str());
    // A bare IPv6 address is no valid Host value: it keeps its brackets. A
    // port other than the scheme's own is part of the origin (RFC 7230 5.4):
    // servers that build links or check the origin from Host need it.
    std::string hostField = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // Over TLS, host "::1" with port 8443 gives "[::1]:8443", while port 443 is left out.
    if (port != (tls ? 443u : 80u)) hostField += ":" + std::to_string(port);
    header.AddField("Host", hostField.c_str());
    header.AddHeaderLine("Accept: */*");
    header.AddHeaderLine("Connection: Keep-Alive");
    if (!contentType.empty()) header.AddField("Content-Type", contentType.c_str());
    // No field repeats the method: the request line carries it, and servers
    // take an unknown field for one of the application's own.
}

// Adds what is known only when sending starts. A prepared authLine goes before a digest answer and
// is used once. The digest is computed anew for each header, since it covers the method and the
// resource. The body length is announced in one of four forms: 0 for a sending that leaves the
// body out, the size of the single piece, chunked, or the full length.
void HTTPClient::CompleteHeader(bool emptyBody, bool expectContinue, size_t atOnceLength)
{
    for (auto it = customHeaders.rbegin(); it != customHeaders.rend(); ++it)
        header.AddField(it->name.c_str(), it->value.c_str());
    if (!authLine.empty()) {
        header.AddField("Authorization", authLine.c_str());
        authLine.clear();
    }
    else if (auth.HaveDigestChallenge() && !userName.empty()) {
        const char* method = HTTPMethodText(MethodOfType(requestType));
        std::string value = auth.DigestAuthorization(userName.c_str(), password.c_str(), method, resource.c_str());
        header.AddField("Authorization", value.c_str());
        HLOG("HTTPClient(%08x,%08x)::Digest authorization method:%s", Id(), UserId(), method);
    }
    if (hasBody) {
        if (emptyBody) header.SetContentLength(0);
        else if (atOnce) header.SetContentLength(atOnceLength);
        else if (chunked) header.AddField("Transfer-Encoding", "chunked");
        else header.SetContentLength(contentLength);
        if (expectContinue) header.AddField("Expect", "100-continue");
    }
    else if (requestType == HTTP_POST || requestType == HTTP_PUT || requestType == HTTP_PATCH) {
        // Servers want to know that such a request has no body.
        header.SetContentLength(0);
    }
}

void HTTPClient::SendHeader(const char* occasion)
{
    LogRequestHeader(occasion);
    SendRaw(header.buffer, size_t(header.used));
    headerSent = true;
}

// The count of sends in flight goes up here and down in SocketSendResult. A call without a socket
// or data must not be counted, since no result would bring the count down again.
void HTTPClient::SendRaw(const void* data, size_t length)
{
    if (!socket || !length) return;
    pendingSocketSends++;
    socket->Send(data, length);
}

// An empty piece is skipped, because a chunk of length 0 would end a chunked body. Otherwise the
// chunk goes out as one send: 26 bytes become "1A", CR LF, the data and CR LF, 32 bytes together.
void HTTPClient::SendBodyPiece(const uint8_t* data, size_t length)
{
    if (!length) return;
    if (!chunked || atOnce) {
        SendRaw(data, length);
        return;
    }
    char prefix[24];
    int n = snprintf(prefix, sizeof(prefix), "%zX\r\n", length);
    std::vector<uint8_t> piece;
    piece.reserve(size_t(n) + length + 2);
    piece.insert(piece.end(), prefix, prefix + n);
    piece.insert(piece.end(), data, data + length);
    piece.push_back('\r');
    piece.push_back('\n');
    SendRaw(piece.data(), piece.size());
}

void HTTPClient::Send(const uint8_t* data, size_t size, bool lastPiece)
{
    HLOG("HTTPClient(%08x,%08x)::Send size:%i last:%i", Id(), UserId(), int(size), int(lastPiece));
    if (Logging() && data && size) debug->hexdump(data, unsigned(size));
    // Every call of the user is owed one HTTPClientSendResult, whatever becomes of the data;
    // PayOwedSendResults settles the debt.
    owedSendResults++;
    SendData(data, size, lastPiece);
}

void HTTPClient::SendData(const uint8_t* data, size_t size, bool lastPiece)
{
    last = lastPiece;
    if (state == ST_READY && mustReconnect) {
        // The previous exchange left the connection unusable: the request
        // waits for a fresh one.
        ASSERT(chunked || keptBody.size() + size <= contentLength,
               "HTTPClient::Send(): you sent too much data which doesn't fit your contentLength given in "
               "SetRequestType");
        if (data && size) keptBody.insert(keptBody.end(), data, data + size);
        // More of the body is to come: the piece is confirmed so that the user sends the next one,
        // and the reconnect waits until the request is whole.
        if (!lastPiece && hasBody && (chunked || keptBody.size() < contentLength)) {
            iomux->SetExec(this, reinterpret_cast<void*>(EXEC_SEND_PROGRESS));
            return;
        }
        restart = RESTART_QUEUED;
        Reconnect();
        return;
    }
    if (state != ST_READY && state != ST_HEADER_SENT && state != ST_REQUEST_SENT) {
        // Nothing to carry the data (an answer came before the body, or the
        // connection is gone); the send is still confirmed.
        iomux->SetExec(this, reinterpret_cast<void*>(EXEC_SEND_PROGRESS));
        return;
    }
    if (state == ST_READY) {
        // The server may answer with a challenge, and then the body is needed again. It is copied
        // only in that case, not once the connection is authenticated and not for a second
        // sending.
        bool credentials = !userName.empty() && !ntlmAuthenticated && !secondSending;
        // With sendAtOnce the first piece is taken as the whole body: its size becomes the
        // Content-Length and nothing is held back.
        atOnce = hasBody && credentials && sendAtOnce;
        keepBody = hasBody && credentials;
        bool expectContinue = keepBody && !atOnce;
        CompleteHeader(false, expectContinue, size);
        state = ST_HEADER_SENT;
        SendHeader("Request header sent");
        if (expectContinue) {
            // The body waits for the server's consent: a server that does
            // not authenticate acts on the first sending, and only once.
            bodyHeld = true;
            continueTimer.Start(CONTINUE_WAIT_MS);
            // The server may consent or refuse before the body goes out, so reading has to start
            // now instead of after the last send. The state is already ST_HEADER_SENT, which
            // SocketRecvResult requires to parse an answer.
            StartResponseRead();
        }
    }
    if (hasBody && data && size && !bodyComplete) {
        if (!chunked && !atOnce) {
            ASSERT(bytesToSend != 0 && size <= bytesToSend,
                   "HTTPClient::Send(): you sent too much data which doesn't fit your contentLength given in "
                   "SetRequestType");
            bytesToSend -= size;
        }
        // The copy collects held pieces as well as sent ones; keptSent tells how much of it has
        // gone out. If 300 bytes are held, keptSent stays 0 and ReleaseHeldBody sends all 300.
        if (keepBody) keptBody.insert(keptBody.end(), data, data + size);
        if (!bodyHeld) {
            SendBodyPiece(data, size);
            if (keepBody) keptSent = keptBody.size();
        }
    }
    // The body ends with the user's last flag, with the single piece, or when the announced length
    // is reached; a request without a body is complete with its header. Data passed afterwards is
    // dropped but still confirmed.
    bool complete = lastPiece || atOnce || !hasBody || (!chunked && bytesToSend == 0);
    if (complete && !bodyComplete) {
        bodyComplete = true;
        // The closing chunk. While the body is held it must wait behind the data, so
        // ReleaseHeldBody sends it.
        if (hasBody && chunked && !atOnce && !bodyHeld) SendRaw("0\r\n\r\n", 5);
        state = ST_REQUEST_SENT;
    }
    // With nothing in flight no SocketSendResult will come to move things on. The step is posted
    // so that the user is not called back inside Send.
    if (pendingSocketSends == 0) iomux->SetExec(this, reinterpret_cast<void*>(EXEC_SEND_PROGRESS));
}

// Ends the wait for consent, either on "100 Continue" or when the timer runs out, and sends what
// has been collected. After a timeout the copy is kept, because a challenge may still follow.
// Without a held body the call does nothing, so a stray 100 does no harm.
void HTTPClient::ReleaseHeldBody(bool continued)
{
    if (!bodyHeld) return;
    bodyHeld = false;
    continueTimer.Cancel();
    if (keptSent < keptBody.size()) SendBodyPiece(keptBody.data() + keptSent, keptBody.size() - keptSent);
    keptSent = keptBody.size();
    if (bodyComplete && chunked) SendRaw("0\r\n\r\n", 5);
    if (continued) {
        // The server took the request as it is: no second sending follows.
        keepBody = false;
        std::vector<uint8_t>().swap(keptBody);
        keptSent = 0;
    }
    if (pendingSocketSends == 0) CheckSendProgress();
}

// Sends the request once more, usually after a challenge, with the header built anew. If the user
// has passed 600 of 1000 bytes so far, those go out from the copy, the state stays ST_HEADER_SENT
// and the remaining 400 follow through SendData. secondSending keeps SendData from copying or
// holding the body again.
void HTTPClient::ResendRequest()
{
    WriteRequestHeader();
    secondSending = true;
    bodyHeld = false;
    atOnce = false;
    emptyBodySent = false;
    CompleteHeader(false, false, 0);
    state = ST_HEADER_SENT;
    SendHeader("Request header sent again");
    if (!keptBody.empty()) SendBodyPiece(keptBody.data(), keptBody.size());
    // A second sending is the last: what follows streams without a copy.
    keepBody = false;
    std::vector<uint8_t>().swap(keptBody);
    keptSent = 0;
    if (bodyComplete) {
        if (hasBody && chunked) SendRaw("0\r\n\r\n", 5);
        state = ST_REQUEST_SENT;
    }
    if (pendingSocketSends == 0) CheckSendProgress();
}

// Tells HandleResponse whether the server has received what the header promised. If not, the
// server would take the next request for the rest of the body, so the connection cannot be reused.
bool HTTPClient::BodyFullySent() const
{
    if (!hasBody || emptyBodySent) return true;
    return bodyComplete && !bodyHeld && (!keepBody || keptSent == keptBody.size());
}

void HTTPClient::SocketSendResult(ISocket*)
{
    if (pendingSocketSends > 0) pendingSocketSends--;
    if (pendingSocketSends == 0) CheckSendProgress();
}

// Runs when nothing is in flight. After the complete request it starts reading the answer, and the
// outstanding send results wait for that answer. Before that it confirms the user's pieces, except
// while the client is busy with its own read, authentication, a held body or a restart.
void HTTPClient::CheckSendProgress()
{
    if (pendingSocketSends != 0) return;
    if (state == ST_REQUEST_SENT) {
        if (!socketRecvPending) StartResponseRead();
        return;
    }
    if (ownRead != OWN_READ_NONE || ntlmNegotiating || bodyHeld || restart != RESTART_NONE) return;
    if (state == ST_HEADER_SENT || state == ST_READY || state == ST_OFFLINE ||
        (state >= ST_RESPONSE && state <= ST_CHUNK_END))
        PayOwedSendResults(owedSendResults);
}

void HTTPClient::PayOwedSendResults(int count)
{
    if (count > owedSendResults) count = owedSendResults;
    // Reduced before the calls, because the user may call Send from within HTTPClientSendResult
    // and raise the count again.
    owedSendResults -= count;
    for (int i = 0; i < count; i++) {
        HLOG("HTTPClient(%08x,%08x)::HTTPClientSendResult", Id(), UserId());
        user->HTTPClientSendResult(this);
    }
}

// ------------------------------------------------------------ the response

void HTTPClient::StartResponseRead()
{
    // One receive runs at a time. The read overwrites recvBuffer, so bytes still left in it are
    // given up.
    if (socketRecvPending || !socket) return;
    leftCount = 0;
    ReadSocket(recvBuffer, RECV_BUFFER_SIZE, true);
}

void HTTPClient::ReadSocket(void* buffer, size_t length, bool partial)
{
    socketRecvPending = true;
    // The timer covers the wait for data; SocketRecvResult stops it, so the limit applies to each
    // read and not to the whole response.
    ArmTimer();
    socket->Recv(buffer, length, partial);
}

void HTTPClient::SocketRecvResult(ISocket*, void* buffer, size_t length)
{
    socketRecvPending = false;
    StopTimer();
    // The buffer tells what was read: recvBuffer holds headers or chunk framing, anything else is
    // body data that went straight into the buffer Pump was filling.
    if (buffer == recvBuffer) {
        switch (state) {
        case ST_PROXY:
        case ST_HEADER_SENT:
        case ST_REQUEST_SENT:
        case ST_NTLM:
            ParseAnswer(length);
            return;
        case ST_CHUNK_SIZE:
        case ST_CHUNK_END:
            leftOffset = 0;
            leftCount = length;
            Pump();
            return;
        default:
            // Bytes no request asked for.
            connectionSpoiled = true;
            mustReconnect = true;
            return;
        }
    }
    userFill += length;
    // A body that runs until the close has no count to reduce, but the data of a chunk always has
    // one.
    if (!untilClose || state == ST_CHUNK_DATA) bytesExpected -= length < bytesExpected ? length : bytesExpected;
    Pump();
}

void HTTPClient::SocketRecvCanceled(ISocket*, void*)
{
    socketRecvPending = false;
}

// One read can hold several answers, for instance "100 Continue" and the final one, so the loop
// goes on behind the consumed bytes. What follows the final header is the start of the body;
// leftOffset and leftCount hand it to Pump. Status 101 is treated as final.
void HTTPClient::ParseAnswer(size_t length)
{
    size_t offset = 0;
    for (;;) {
        size_t consumed = parser->ParseData(recvBuffer + offset, length - offset);
        if (parser->parseResult == HTTPLib::HTTP_PARSE_BAD_MESSAGE || parser->parseResult == HTTPLib::HTTP_PARSE_REFUSED) {
            End(HTTP_BYTE_STREAM_BROKEN);
            return;
        }
        if (parser->parseResult == HTTPLib::HTTP_PARSE_MORE_DATA) {
            StartResponseRead();
            return;
        }
        offset += consumed;
        leftOffset = offset;
        leftCount = length - offset;
        LogResponseHeader("ParseRequestAnswer(): HTTP header received:");
        if (state == ST_PROXY) {
            HandleTunnelAnswer();
            return;
        }
        int code = parser->status ? parser->status->code : 0;
        if (code >= 100 && code <= 199 && code != 101) {
            // An interim answer; the final one follows.
            if (code == 100) ReleaseHeldBody(true);
            // Releasing the body can call the user, so the connection is checked before going on
            // with it.
            if (!socket) return;
            if (leftCount) continue;
            StartResponseRead();
            return;
        }
        HandleResponse();
        return;
    }
}

void HTTPClient::HandleResponse()
{
    StopTimer();
    continueTimer.Cancel();
    int code = parser->status ? parser->status->code : 0;
    if (code != 401) ntlmNegotiating = false;
    responseCode = code;
    responseText = parser->status && parser->status->text ? std::string(parser->status->text, parser->status->length)
                                                            : std::string();
    // HEAD answers and these codes never have a body, whatever they announce.
    bool noBody = requestType == HTTP_HEAD || code == 204 || code == 304 || (code >= 100 && code <= 199);
    // Chunked transfer goes before an announced length, which is then ignored.
    responseChunked = !noBody && parser->IsChunkedTransfer();
    responseContentLength = noBody || responseChunked ? 0 : parser->contentLength;
    unsigned connection = parser->connectionOptions;
    untilClose = false;
    // Neither chunks nor a length: the body lasts until the close if the connection is not kept,
    // which means HTTP/1.0 without keep-alive or a later version with close. On a kept connection
    // the body is taken as empty, as no end of it could be recognized.
    if (!noBody && !responseChunked && responseContentLength == 0 && !parser->FindField("Content-Length")) {
        if ((parser->version == 0x100 && !(connection & HTTPLib::HTTP_CONNECTION_KEEP_ALIVE)) ||
            (parser->version >= 0x101 && (connection & HTTPLib::HTTP_CONNECTION_CLOSE)))
            untilClose = true;
    }
    bytesExpected = untilClose ? UNTIL_CLOSE : responseContentLength;
    responseWillClose = (connection & HTTPLib::HTTP_CONNECTION_CLOSE) ||
                        (parser->version < 0x101 && !(connection & HTTPLib::HTTP_CONNECTION_KEEP_ALIVE));
    if (!BodyFullySent()) {
        // The server answered before it had the body it was promised; the
        // rest is not sent and this connection is not used again.
        connectionSpoiled = true;
        bodyHeld = false;
    }

    // For most codes an option decides: the user either gets the response or the client shuts down
    // with a matching reason. Without the option the body is not read, which is why the connection
    // has to be closed.
    switch (code) {
    case 200:
    case 201:
    case 202:
    case 204:
        DeliverResponse(HTTP_RESULT_SUCCESS);
        return;
    case 301:
    case 302:
    case 307:
    case 308:
        httpResult = HTTP_RESULT_REDIRECT;
        if (options & HTTP_OPTION_DELIVER_REDIRECT) DeliverResponse(HTTP_RESULT_REDIRECT);
        else StartRedirect();
        return;
    case 400:
        httpResult = HTTP_RESULT_BAD_REQUEST;
        if (options & HTTP_OPTION_DELIVER_400) DeliverResponse(HTTP_RESULT_BAD_REQUEST);
        else End(HTTP_BAD_REQUEST);
        return;
    case 401:
        if (options & HTTP_OPTION_DELIVER_401) {
            DeliverResponse(HTTP_RESULT_UNAUTHORIZED);
        }
        else {
            state = ST_AUTH;
            // The body of the challenge has to be read to its end first; its bytes would otherwise
            // be taken for the answer to the next request on this connection.
            StartOwnRead(OWN_READ_AUTH);
        }
        return;
    // 403 and 406 are delivered with the not-found result; GetResponseCode tells them apart.
    case 403:
        if (options & HTTP_OPTION_DELIVER_403) DeliverResponse(HTTP_RESULT_NOT_FOUND);
        else End(HTTP_UNHANDLED_HTTP_RESULT);
        return;
    case 404:
        httpResult = HTTP_RESULT_NOT_FOUND;
        if (options & HTTP_OPTION_DELIVER_404) DeliverResponse(HTTP_RESULT_NOT_FOUND);
        else End(HTTP_NOT_FOUND);
        return;
    case 406:
        if (options & HTTP_OPTION_DELIVER_406) DeliverResponse(HTTP_RESULT_NOT_FOUND);
        else End(HTTP_UNHANDLED_HTTP_RESULT);
        return;
    case 500:
        httpResult = HTTP_RESULT_INTERNAL_SERVER_ERROR;
        if (options & HTTP_OPTION_DELIVER_500) DeliverResponse(HTTP_RESULT_INTERNAL_SERVER_ERROR);
        else End(HTTP_INTERNAL_SERVER_ERROR);
        return;
    case 503:
        httpResult = HTTP_RESULT_SERVICE_UNAVAILABLE;
        if (options & HTTP_OPTION_DELIVER_503) DeliverResponse(HTTP_RESULT_SERVICE_UNAVAILABLE);
        else End(HTTP_SERVICE_UNAVAILABLE);
        return;
    default:
        if (options & OPTIONS_DELIVER_ANY) DeliverResponse(HTTP_RESULT_OTHER);
        else End(HTTP_UNHANDLED_HTTP_RESULT);
        return;
    }
}

void HTTPClient::DeliverResponse(int result)
{
    httpResult = result;
    state = ST_RESPONSE;
    // Decided before the callbacks, so that a following request already knows that it has to wait
    // for a new connection.
    if (connectionSpoiled || responseWillClose || untilClose) mustReconnect = true;
    if (owedSendResults > 0) PayOwedSendResults(1);
    // The user may have shut down or started something else in the send result; the response is
    // then no longer announced.
    if (state != ST_RESPONSE) return;
    HLOG("HTTPClient(%08x,%08x)::HTTPClientRequestComplete", Id(), UserId());
    user->HTTPClientRequestComplete(this);
    // The user may give a buffer before the response arrives. It is served now that the header has
    // been announced.
    if (state == ST_RESPONSE && userBuffer) PostPump();
}

void HTTPClient::PostPump()
{
    if (pumpPosted) return;
    // Kept until the posted call runs, so that several requests lead to one pump. Posting also
    // keeps the result from reaching the user inside Recv.
    pumpPosted = true;
    iomux->SetExec(this, reinterpret_cast<void*>(EXEC_PUMP));
}

void HTTPClient::Recv(uint8_t* buffer, size_t size, bool partial)
{
    HLOG("HTTPClient(%08x,%08x)::Recv size:%i, recvPartial:%s", Id(), UserId(), int(size), partial ? "TRUE" : "FALSE");
    ASSERT(!userBuffer, "HTTPClient::Recv() called with already set userBuffer");
    if (ownRead != OWN_READ_NONE) {
        // The client reads a body for itself; the user's buffer waits.
        ASSERT(!savedBuffer, "HTTPClient::Recv() called with already set userBuffer");
        savedBuffer = buffer;
        savedSize = size;
        savedPartial = partial;
        return;
    }
    userBuffer = buffer;
    userSize = size;
    userFill = 0;
    recvPartial = partial;
    switch (state) {
    case ST_RESOLVING:
    case ST_CONNECTING:
    case ST_PROXY:
    case ST_HEADER_SENT:
    case ST_REQUEST_SENT:
    case ST_AUTH:
    case ST_NTLM:
    case ST_RECONNECT:
        // Waits for the response.
        return;
    case ST_READY:
        // Without a request under way, no response can be expected in this state; the exception is
        // a request the client is about to repeat.
        if (restart != RESTART_NONE || (redirect && redirect->reconnecting)) return;
        break;
    case ST_RESPONSE:
    case ST_BODY:
    case ST_CHUNK_DATA:
    case ST_CHUNK_SIZE:
    case ST_CHUNK_END:
        PostPump();
        return;
    default:
        break;
    }
    ASSERT(false, "HTTPClient::Recv(): Unexpected state");
}

// Fills the buffer until it can be delivered or a socket read is needed. Bytes left in recvBuffer
// go first, then the socket writes directly into the buffer. With 10 bytes expected and 4 left
// over, those 4 are copied; a partial read delivers them, a full read asks the socket for the
// remaining 6.
void HTTPClient::Pump()
{
    for (;;) {
        if (!userBuffer || socketRecvPending) return;
        switch (state) {
        case ST_RESPONSE:
            if (responseChunked) {
                state = ST_CHUNK_SIZE;
                chunkNeedCrlf = false;
                chunkLine.clear();
                continue;
            }
            if (!untilClose && bytesExpected == 0) {
                if (DeliverBody(true)) continue;
                return;
            }
            state = ST_BODY;
            continue;
        case ST_BODY:
        case ST_CHUNK_DATA: {
            bool counted = !untilClose || state == ST_CHUNK_DATA;
            if (leftCount) {
                size_t n = userSize - userFill;
                if (n > leftCount) n = leftCount;
                // The copy stops at the end of the body or chunk, so that the framing behind it
                // stays in recvBuffer and does not reach the user.
                if (counted && n > bytesExpected) n = size_t(bytesExpected);
                memcpy(userBuffer + userFill, recvBuffer + leftOffset, n);
                userFill += n;
                leftOffset += n;
                leftCount -= n;
                if (counted) bytesExpected -= n;
            }
            if (counted && bytesExpected == 0) {
                if (state == ST_BODY) {
                    if (DeliverBody(true)) continue;
                    return;
                }
                state = ST_CHUNK_SIZE;
                chunkNeedCrlf = true;
                chunkLine.clear();
                continue;
            }
            if (leftCount && userFill < userSize) continue;
            // A partial read returns what it has while more may follow. With the socket gone and
            // nothing left it goes on below instead, so that the last bytes can be delivered as
            // the complete end of the body.
            if (userFill == userSize || (recvPartial && userFill > 0 && (socket || leftCount))) {
                if (DeliverBody(false)) continue;
                return;
            }
            if (!socket) {
                BodyEndedWithConnection();
                return;
            }
            size_t want = userSize - userFill;
            if (counted && bytesExpected < want) want = size_t(bytesExpected);
            // A body without a length may end before the buffer is full, so the read must return
            // with whatever arrives.
            ReadSocket(userBuffer + userFill, want, recvPartial || untilClose);
            return;
        }
        case ST_CHUNK_SIZE:
        case ST_CHUNK_END:
            if (!leftCount) {
                if (recvPartial && userFill > 0 && socket) {
                    if (DeliverBody(false)) continue;
                    return;
                }
                if (!socket) {
                    BodyEndedWithConnection();
                    return;
                }
                // Framing is read in bulk into recvBuffer; chunk data caught along with it is
                // copied out in ST_CHUNK_DATA.
                ReadSocket(recvBuffer, RECV_BUFFER_SIZE, true);
                return;
            }
            if (!PumpChunkFraming()) return;
            continue;
        default:
            return;
        }
    }
}

// The connection is gone and no byte is left: a body that runs until the
// close (or one the client reads for itself) is complete, any other is cut.
void HTTPClient::BodyEndedWithConnection()
{
    if (ownRead != OWN_READ_NONE || (untilClose && state == ST_BODY)) {
        DeliverBody(true);
        return;
    }
    HLOG("HTTPClient(%08x,%08x)::connection closed inside a body", Id(), UserId());
    closedBody = false;
    // The cut body is not passed off as complete: the user gets the buffer back through
    // HTTPClientRecvCanceled, followed by the shutdown.
    ReportShutdown();
}

// Consumes framing bytes of a chunked body from the bytes left over; false
// when the client ended or delivered (nothing more to do here).
bool HTTPClient::PumpChunkFraming()
{
    // Works byte by byte and keeps its position in chunkLine and chunkEndSeen, so the framing may
    // be split between reads at any point.
    while (leftCount) {
        char c = char(recvBuffer[leftOffset]);
        leftOffset++;
        leftCount--;
        if (state == ST_CHUNK_END) {
            // Behind the last chunk an immediate CR LF is required; trailer fields there end the
            // client with HTTP_BYTE_STREAM_BROKEN.
            if (c != "\r\n"[chunkEndSeen]) {
                HLOG("HTTPClient::SocketRecvResult(): Unexpected data after end of chunks");
                End(HTTP_BYTE_STREAM_BROKEN);
                return false;
            }
            if (++chunkEndSeen == 2) return DeliverBody(true);
            continue;
        }
        if (chunkNeedCrlf) {
            // The CR LF behind the previous chunk's data.
            if (c != "\r\n"[chunkLine.size()]) {
                HLOG("HTTPClient::StartReadChunk(): failed to read chunk size %s %s", resource.c_str(),
                     chunkLine.c_str());
                End(HTTP_BYTE_STREAM_BROKEN);
                return false;
            }
            chunkLine += c;
            if (chunkLine.size() == 2) {
                chunkLine.clear();
                chunkNeedCrlf = false;
            }
            continue;
        }
        chunkLine += c;
        if (chunkLine.size() > CHUNK_LINE_MAX) {
            HLOG("HTTPClient::StartReadChunk(): failed to read chunk size %s %s", resource.c_str(), chunkLine.c_str());
            End(HTTP_BYTE_STREAM_BROKEN);
            return false;
        }
        if (c != '\n') continue;
        uint64_t size = 0;
        size_t digits = 0;
        // The number ends at the first character that is no hex digit, so a chunk extension is
        // ignored: "1A;x" gives 1 * 16 + 10 = 26.
        for (char d : chunkLine) {
            int v = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
            if (v < 0) break;
            size = size * 16 + uint64_t(v);
            digits++;
        }
        bool crlf = chunkLine.size() >= 2 && chunkLine[chunkLine.size() - 2] == '\r';
        // At most 15 digits are accepted, which is 60 bits, so an accepted size has not
        // overflowed. An empty number or a line ended by a bare LF is refused.
        if (digits == 0 || digits > 15 || !crlf) {
            HLOG("HTTPClient::StartReadChunk(): failed to read chunk size %s %s", resource.c_str(), chunkLine.c_str());
            End(HTTP_BYTE_STREAM_BROKEN);
            return false;
        }
        chunkLine.clear();
        if (size) {
            bytesExpected = size;
            state = ST_CHUNK_DATA;
            return true;
        }
        state = ST_CHUNK_END;
        chunkEndSeen = 0;
    }
    return true;
}

// Hands the buffer to its owner. True when the pump goes on at once (a body
// the client reads for itself and that is not complete yet).
bool HTTPClient::DeliverBody(bool complete)
{
    // The client discards the bodies it reads for itself: the same buffer is filled again from the
    // start until the end is reached.
    if (ownRead != OWN_READ_NONE) {
        if (!complete) {
            userFill = 0;
            return true;
        }
        userBuffer = nullptr;
        userFill = 0;
        OwnReadDone();
        return false;
    }
    uint8_t* buffer = userBuffer;
    size_t length = userFill;
    // Cleared before the callback, so that the user can call Recv again from within it.
    userBuffer = nullptr;
    userFill = 0;
    HLOG("HTTPClient(%08x,%08x)::HTTPClientRecvResult len:%i transferComplete:%i", Id(), UserId(), int(length),
         int(complete));
    if (Logging() && length) debug->hexdump(buffer, unsigned(length));
    if (complete) {
        PayOwedSendResults(owedSendResults);
        customHeaders.clear();
        // The exchange is over before the user hears of it, so the next SetRequestType and Send
        // may come from within the callback.
        state = ST_READY;
        if (leftCount) {
            // Bytes behind the response that nobody asked for.
            mustReconnect = true;
            leftCount = 0;
        }
        // The socket closed while the body was still being handed out. The shutdown is posted so
        // that it follows the final receive result.
        if (closedBody) {
            closedBody = false;
            reportPending = true;
            iomux->SetExec(this, reinterpret_cast<void*>(EXEC_REPORT_SHUTDOWN));
        }
    }
    user->HTTPClientRecvResult(this, buffer, length, complete);
    return false;
}

// Reads the rest of a response for the client's own purpose. A buffer the user already gave is set
// aside and gets none of these bytes; if the client shuts down meanwhile, ReportShutdown returns
// it.
void HTTPClient::StartOwnRead(OwnRead purpose)
{
    ownRead = purpose;
    if (userBuffer) {
        savedBuffer = userBuffer;
        savedSize = userSize;
        savedPartial = recvPartial;
    }
    userBuffer = ownBuffer;
    userSize = sizeof(ownBuffer);
    userFill = 0;
    recvPartial = true;
    state = ST_RESPONSE;
    Pump();
}

// The body is finished, but if the socket has closed or unexpected bytes follow, the connection
// cannot carry the next request. This is noted before the redirect or the authentication goes on.
void HTTPClient::OwnReadDone()
{
    OwnRead purpose = ownRead;
    ownRead = OWN_READ_NONE;
    if (closedBody) {
        closedBody = false;
        connectionSpoiled = true;
    }
    if (leftCount) {
        connectionSpoiled = true;
        leftCount = 0;
    }
    if (purpose == OWN_READ_REDIRECT) FollowRedirect();
    else Authenticate();
}

// ------------------------------------------------------------ the end

void HTTPClient::End(uint32_t shutdownReason)
{
    // Set before the socket is closed; SocketShutdown keeps a reason that is already there.
    reason = shutdownReason;
    Shutdown();
}

// Ends the client in one of three ways: with a socket the report follows from SocketShutdown,
// during a lookup from the resolver's answer, otherwise from posted work. Waiting for the answer
// matters because a resolver may be deleted only once its requests are answered. Repeated calls
// are ignored, but a redirect is canceled in any case.
void HTTPClient::Shutdown()
{
    if (redirect) redirect->canceled = true;
    if (state == ST_SHUTDOWN || reportPending) return;
    StopTimer();
    continueTimer.Cancel();
    HLOG("HTTPClient(%08x,%08x)::Shutdown", Id(), UserId());
    if (socket) {
        state = ST_SHUTDOWN;
        socket->Shutdown();
        return;
    }
    if (state == ST_RESOLVING) {
        state = ST_SHUTDOWN;
        return;
    }
    state = ST_SHUTDOWN;
    reportPending = true;
    iomux->SetExec(this, reinterpret_cast<void*>(EXEC_REPORT_SHUTDOWN));
}

// An open socket has to close first; SocketShutdown sees ST_RECONNECT and then calls
// ConnectCurrent.
void HTTPClient::Reconnect()
{
    if (socket) {
        state = ST_RECONNECT;
        socket->Shutdown();
        return;
    }
    ConnectCurrent();
}

// Brings the client back to its offline state and tells the user last, so that a new Connect can
// come from within the callback. A buffer the user is still waiting for is returned before that,
// wherever it was put aside: in savedBuffer or in the redirect, which must not be reset earlier.
void HTTPClient::ReportShutdown()
{
    state = ST_OFFLINE;
    reportPending = false;
    ownRead = OWN_READ_NONE;
    restart = RESTART_NONE;
    mustReconnect = false;
    closedBody = false;
    ntlmNegotiating = false;
    bodyHeld = false;
    if (savedBuffer && !userBuffer) {
        userBuffer = savedBuffer;
        savedBuffer = nullptr;
    }
    if (redirect && redirect->userBuffer && !userBuffer) userBuffer = redirect->userBuffer;
    redirect.reset();
    if (userBuffer) {
        uint8_t* buffer = userBuffer;
        userBuffer = nullptr;
        HLOG("HTTPClient(%08x,%08x)::UserHTTPClientRecvCanceled", Id(), UserId());
        user->HTTPClientRecvCanceled(this, buffer);
    }
    customHeaders.clear();
    HLOG("HTTPClient(%08x,%08x)::HTTPClientShutdown reason:%s", Id(), UserId(), HTTPShutdownReasonText(reason));
    user->HTTPClientShutdown(this, reason);
}

// Decides what a closed socket means, and the order of the checks matters: first a retry at the
// same proxy, then a failed attempt, a wanted reconnect, a body not yet read to its end, a
// redirect, and finally the report to the user. A reason set before the close is kept.
void HTTPClient::SocketShutdown(ISocket*, uint32_t socketReason)
{
    StopTimer();
    continueTimer.Cancel();
    connected = false;
    socketRecvPending = false;
    pendingSocketSends = 0;
    if (reason == HTTP_SHUTDOWN_NORMAL) {
        switch (socketReason) {
        case SOCKET_SHUTDOWN_NORMAL:
        case SOCKET_CLOSED_BY_PEER:
            break;
        case SOCKET_LOST:
            reason = HTTP_SOCKET_LOST;
            break;
        case SOCKET_ADDRESS_INVALID:
            reason = HTTP_ADDRESS_INVALID;
            break;
        case SOCKET_OPEN_FAILED:
            reason = HTTP_SOCKET_ERROR;
            break;
        case SOCKET_CONNECT_FAILED:
            reason = HTTP_CONNECT_FAILED;
            break;
        case SOCKET_CONNECTION_REFUSED:
            reason = HTTP_CONNECTION_REFUSED;
            break;
        default:
            HLOG("HTTPClient::SocketShutdown(): recevied unexpected shutdownReason %u", socketReason);
            reason = HTTP_SOCKET_ERROR;
            break;
        }
    }
    delete socket;
    socket = nullptr;

    if (proxyRetry && state != ST_SHUTDOWN) {
        proxyRetry = false;
        ConnectSocket();
        return;
    }
    proxyRetry = false;
    // A proxy that refused the tunnel did answer, so its address is not marked as unsuitable
    // below; the client goes straight to the next way.
    bool attemptFailed = state == ST_CONNECTING || state == ST_PROXY || timeoutWhileConnecting || proxyRefused;
    if (attemptFailed && state != ST_SHUTDOWN) {
        timeoutWhileConnecting = false;
        bool fromName = proxy ? proxyFromName : addressFromName;
        if (!proxyRefused && fromName && dns) {
            const char* name = proxy ? proxy->host : host.c_str();
            const std::string& failed = proxy ? proxyAddress : address;
            unsigned failedPort = proxy ? (proxy->port ? proxy->port : 80) : port;
            HLOG("HTTPClient::SocketShutdown(%08xm %08x): invalidating IP address %s (port %u) for host %s.", Id(),
                 UserId(), failed.c_str(), failedPort, name);
            dns->UnsuitableAddress(name, log, failed.c_str(), failedPort, nullptr);
            // One more lookup for this way. With addresses A and B, a failure of A marks it and
            // the lookup prefers B; if B fails too it is marked, and the next proxy follows or the
            // failure is reported.
            if (!reResolved) {
                reResolved = true;
                resolvingProxy = proxy != nullptr;
                Resolve(name, failedPort);
                return;
            }
        }
        if (proxy) {
            NextProxy();
            return;
        }
    }
    timeoutWhileConnecting = false;

    if (state == ST_RECONNECT) {
        state = ST_OFFLINE;
        ConnectCurrent();
        return;
    }
    if (state >= ST_RESPONSE && state <= ST_CHUNK_END) {
        // The bytes already received may still complete the body; the pump
        // decides once it needs the socket.
        closedBody = true;
        // Without a waiting buffer nothing is done yet; the user's next Recv posts the pump, which
        // then finds the socket gone.
        if (ownRead != OWN_READ_NONE || userBuffer) Pump();
        return;
    }
    if (redirect && redirect->reconnecting && !redirect->canceled) {
        ReconnectForRedirect();
        return;
    }
    ReportShutdown();
}


// ------------------------------------------------------------ posted work and timers

void HTTPClient::IoExec(void* execContext)
{
    switch (reinterpret_cast<uintptr_t>(execContext)) {
    case EXEC_PUMP:
        pumpPosted = false;
        Pump();
        break;
    case EXEC_REPORT_SHUTDOWN:
        ReportShutdown();
        break;
    case EXEC_SEND_PROGRESS:
        // In these states the data was queued, dropped or overtaken by the answer, so no socket
        // event will confirm it. CheckSendProgress could hold the results back here, so they are
        // paid directly.
        if ((state == ST_READY && mustReconnect && restart == RESTART_NONE) || state == ST_OFFLINE ||
            state == ST_SHUTDOWN || (state >= ST_RESPONSE && state <= ST_CHUNK_END && ownRead == OWN_READ_NONE))
            PayOwedSendResults(owedSendResults);
        else
            CheckSendProgress();
        break;
    }
}

void HTTPClient::ArmTimer()
{
    // A timeout of 0 turns the limit off. A running timer is not restarted, so the time counts
    // from the first wait that armed it.
    if (timeoutMs && state != ST_SHUTDOWN && !timer.IsRunning()) timer.Start(timeoutMs);
}

void HTTPClient::TimerOnTimeout(InactivityTimer*, ITimer*)
{
    HLOG("HTTPClient(%08x,%08x)::TimerOnTimeout shutdown connection", Id(), UserId());
    if ((state == ST_CONNECTING || state == ST_PROXY) && socket) {
        // A failed attempt: the address is marked and the name tried again.
        timeoutWhileConnecting = true;
        // SocketShutdown keeps this reason if no other way is left; a new attempt resets it in
        // ConnectSocket.
        reason = HTTP_SHUTDOWN_TIMEOUT;
        socket->Shutdown();
        return;
    }
    End(HTTP_SHUTDOWN_TIMEOUT);
}

void HTTPClient::TimerOnTimeout(ContinueTimer*, ITimer*)
{
    // No "100 Continue" came: the server may not know the expectation.
    ReleaseHeldBody(false);
}

// A new value applies the next time the timer is armed. 0 also cancels a wait that is running.
void HTTPClient::SetTimeout(unsigned milliseconds)
{
    timeoutMs = milliseconds;
    if (!milliseconds) timer.Cancel();
}

// ------------------------------------------------------------ accessors

int HTTPClient::GetHTTPResult()
{
    HLOG("HTTPClient(%08x,%08x)::GetHTTPResult lastResult:%i", Id(), UserId(), httpResult);
    return httpResult;
}

int HTTPClient::GetResponseCode()
{
    HLOG("HTTPClient(%08x,%08x)::GetResponseCode code:%i", Id(), UserId(), responseCode);
    return responseCode;
}

// The text belongs to the client and changes with the next request or response.
const char* HTTPClient::GetResponseCodeDescription()
{
    HLOG("HTTPClient(%08x,%08x)::GetResponseCodeDescription desc:%s", Id(), UserId(), responseText.c_str());
    return responseText.c_str();
}

// 0 can mean an empty body, a chunked one or one that lasts until the close; isChunked singles out
// the chunked case.
uint32_t HTTPClient::GetContentLength(bool* isChunked)
{
    uint32_t length = untilClose || responseChunked ? 0 : uint32_t(responseContentLength);
    HLOG("HTTPClient(%08x,%08x)::GetContentLength contentLength:%u chunked:%s", Id(), UserId(), length,
         responseChunked ? "TRUE" : "FALSE");
    if (isChunked) *isChunked = responseChunked;
    return length;
}

// The number of values received for the field, which is the bound for the index of
// GetHeaderFieldValue; 0 when the field is absent.
size_t HTTPClient::GetHeaderField(const char* name)
{
    HTTPParser::HTTPFieldList* f = parser && name ? parser->FindField(name) : nullptr;
    return f ? size_t(f->count) : 0;
}

// The text belongs to the parser, which a new connection replaces, so the user must copy what is
// needed longer.
const char* HTTPClient::GetHeaderFieldValue(const char* name, size_t index)
{
    HTTPParser::HTTPFieldList* f = parser && name ? parser->FindField(name) : nullptr;
    return f && index < f->count ? f->values[index] : nullptr;
}

// ------------------------------------------------------------ header logging

void HTTPClient::LogResponseHeader(const char* occasion)
{
    if (!Logging() || !parser) return;
    debug->printf("HTTPClient(%08x,%08x)::%s", Id(), UserId(), occasion);
    const HTTPStatus* s = parser->status;
    debug->printf("    HTTP/%u.%u %u %s", parser->version >> 8, parser->version & 0xff, s ? unsigned(s->code) : 0u,
                  s && s->text && s->length > 4 ? std::string(s->text + 4, s->length - 4).c_str() : "");
    for (HTTPParser::HTTPFieldList* f = parser->fields; f; f = f->next) {
        // Cookies a server sets are credentials as well and are hidden along with the secret
        // fields.
        bool secret = HTTPFieldIsSecret(f->name) || ascii_casecmp(f->name, "Set-Cookie") == 0;
        std::string joined;
        for (uint64_t i = 0; i < f->count; i++) {
            if (i) joined += ", ";
            joined += f->values[i];
        }
        debug->printf("    %s: %s", f->name, secret ? "<hidden>" : joined.c_str());
    }
}

void HTTPClient::LogRequestHeader(const char* occasion)
{
    if (!Logging()) return;
    debug->printf("HTTPClient(%08x,%08x)::%s", Id(), UserId(), occasion);
    const char* p = header.buffer;
    const char* end = header.buffer + header.used;
    // Walks the finished header line by line, as it will be sent. Of a secret field only the name
    // in front of the colon is logged; the request line and other fields appear in full.
    while (p < end) {
        const char* eol = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        if (!eol) eol = end;
        size_t n = size_t(eol - p);
        if (n && p[n - 1] == '\r') n--;
        if (n) {
            const char* colon = static_cast<const char*>(memchr(p, ':', n));
            if (colon && HTTPFieldIsSecret(p, size_t(colon - p)))
                debug->printf("    %.*s: <hidden>", int(colon - p), p);
            else
                debug->printf("    %.*s", int(n), p);
        }
        p = eol + 1;
    }
}

}

IHTTPClient* IHTTPClient::Create(IIoMux* iomux, ISocketProvider* tcpProvider, ISocketProvider* tlsProvider,
                                 UHTTPClient* user, IInstanceLog* log, IDns* dns, ISocketContext* context)
{
    return new http_client_internal::HTTPClient(iomux, tcpProvider, tlsProvider, user, log, dns, context);
}
