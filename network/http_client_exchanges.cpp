/*
 * Handles the answers that lead to a further exchange instead of a result for the user: a proxy's
 * reply to CONNECT, redirects and 401 challenges. A redirect is recorded by StartRedirect in the
 * redirect member, and FollowRedirect then either restarts the request on the same connection or
 * has ReconnectForRedirect open a new one. Authenticate picks a scheme and resends the request;
 * NTLM takes an extra round through SendNtlmNegotiate and, on the next 401, AnswerNtlmChallenge.
 * Flags such as proxyAuthTried, authTried and ntlmNegotiating carry the progress from one response
 * to the next and bound the retries.
 */
#include <cstdio>
#include <stdexcept>

#include "network/http_client_internal.h"
#include "network/url.h"

namespace http_client_internal {

// ------------------------------------------------------------ the proxy tunnel

void HTTPClient::SendTunnelRequest()
{
    // host is held without brackets, so an IPv6 address gets them here: "::1" with port 443
    // becomes "[::1]:443".
    std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    target += ":" + std::to_string(port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // The first CONNECT goes out without credentials; only a 407 sets proxyAuthTried and so adds
    // the field on the next one.
    if (proxyAuthTried)
        request += "Proxy-Authorization: " + HTTPClientAuth::BasicAuthorization(proxy->user, proxy->password) + "\r\n";
    request += "\r\n";
    if (Logging()) debug->printf("HTTPClient(%08x,%08x)::CONNECT %s:%u%s", Id(), UserId(), host.c_str(), port,
                                 proxyAuthTried ? " with Proxy-Authorization" : "");
    SendRaw(request.data(), request.size());
    StartResponseRead();
}

void HTTPClient::HandleTunnelAnswer()
{
    // A response without a status line counts as code 0 and ends up as a refusal.
    int code = parser->status ? parser->status->code : 0;
    if (code >= 200 && code <= 299) {
        // The tunnel now leads to the server itself, whose own 401 must find its one attempt
        // unused.
        authTried = false;
        state = ST_CONNECTING;
        if (tls) {
            ArmTimer();
            // TLS runs inside the tunnel, so the existing socket is upgraded and replaced.
            // OnConnected is not called here in this case, since the handshake still has to
            // finish; a plain tunnel is usable at once.
            socket = tlsProvider->UpgradeToTLSSocket(socket, iomux, this, log, context);
        }
        else {
            OnConnected();
        }
        return;
    }
    // One retry at most, and only with both a user name and a password; a second 407 falls through
    // to the refusal below.
    if (code == 407 && !proxyAuthTried && proxy->user && *proxy->user && proxy->password && *proxy->password) {
        // The 407 may carry a page and end its connection: the answer goes
        // out on a fresh one.
        proxyAuthTried = true;
        proxyRetry = true;
        socket->Shutdown();
        return;
    }
    proxyRefused = true;
    socket->Shutdown();
}

// ------------------------------------------------------------ redirects

void HTTPClient::StartRedirect()
{
    HTTPParser::HTTPFieldList* location = parser->FindField("Location");
    if (!location || !location->count) {
        HLOG("HTTPClient HTTP 302 received without location field");
        End(HTTP_FAILURE);
        return;
    }
    std::string target = location->values[0];
    if (target.empty()) {
        HLOG("HTTPClient HTTP 302 received, but headerfield is empty");
        End(HTTP_FAILURE);
        return;
    }
    // The count rises before the comparison, so exactly MAX_REDIRECTS redirects are followed and
    // the next one ends the client.
    if (++redirectCount > MAX_REDIRECTS) {
        HLOG("HTTPClient(%08x,%08x)::StartRedirect more than %u redirects, giving up", Id(), UserId(), MAX_REDIRECTS);
        End(HTTP_FAILURE);
        return;
    }

    // Everything needed to repeat the request is copied, because reconnecting goes through Connect
    // with new values. Request type and body length are kept for every redirect code, so a POST is
    // repeated as a POST.
    std::unique_ptr<Redirect> r(new Redirect);
    r->permanent = responseCode == 301 || responseCode == 308;
    r->requestType = requestType;
    r->contentType = contentType;
    r->contentLength = contentLength;
    r->userName = userName;
    r->password = password;
    r->authMethods = authMethods;
    r->headers = customHeaders;

    UrlParser url;
    if (url.Parse(target.c_str()) && url.Host().Present() && url.Host().Length()) {
        r->kind = REDIRECT_OTHER_SERVER;
        // "https" has five letters with the s at index 4, "http" only four.
        bool targetTls = url.scheme.Length() == 5 && (url.scheme.begin[4] == 's' || url.scheme.begin[4] == 'S');
        // A request that began under TLS must not continue in the clear, so this redirect ends the
        // client.
        if (tls && !targetTls) {
            HLOG("HTTPClient(%08x,%08x)::StartRedirect refused redirect from https to %s", Id(), UserId(),
                 target.c_str());
            End(HTTP_FAILURE);
            return;
        }
        // The target is split where the path begins, and the resource keeps everything after that,
        // query included. Host and port stay in the address; a target without a path asks for "/".
        if (url.path.Present()) {
            r->address.assign(target.c_str(), size_t(url.path.begin - target.c_str()));
            r->resource = url.path.begin;
        }
        else {
            r->address = target;
            r->resource = "/";
        }
        std::string newHost = url.ipLiteral.Present() ? std::string(url.ipLiteral.begin, url.ipLiteral.Length())
                                                      : std::string(url.hostName.begin, url.hostName.Length());
        // An IPv6 literal loses its brackets, "[::1]" becoming "::1", to compare equal with the
        // form kept in host.
        if (!newHost.empty() && newHost[0] == '[') newHost = newHost.substr(1, newHost.size() - 2);
        unsigned newPort = targetTls ? 443 : 80;
        if (url.port.Length()) newPort = unsigned(strtoul(std::string(url.port.begin, url.port.Length()).c_str(), nullptr, 10));
        // The origin is scheme, host ignoring case, and port together: the same host on port 8443
        // instead of 443 already counts as another. The port default above makes an explicit 443
        // and an omitted one equal under https.
        if (targetTls != tls || ascii_casecmp(newHost.c_str(), host.c_str()) != 0 || newPort != port) {
            // Another origin gets neither our credentials nor secret fields.
            r->userName.clear();
            r->password.clear();
            std::vector<Header> kept;
            for (const Header& h : r->headers)
                if (!HTTPFieldIsSecret(h.name.c_str())) kept.push_back(h);
            r->headers.swap(kept);
        }
    }
    else if (target[0] == '/') {
        r->kind = REDIRECT_SAME_SERVER;
        r->resource = target;
    }
    else {
        r->kind = REDIRECT_RELATIVE;
        // The query is cut off first, since a slash in it would mislead the search for the last
        // path segment. With resource "/a/b?x=/y" and target "c", base is "/a/b", its directory
        // "/a" and the result "/a/c".
        std::string base = resource.substr(0, resource.find_first_of("?#"));
        size_t slash = base.rfind('/');
        r->resource = (slash == std::string::npos ? std::string() : base.substr(0, slash)) + "/" + target;
    }
    // A target without a host still needs a full address: the user is told it, and FollowRedirect
    // may have to reconnect to the same server.
    if (r->kind != REDIRECT_OTHER_SERVER) {
        char origin[600];
        bool bracket = host.find(':') != std::string::npos;
        snprintf(origin, sizeof(origin), bracket ? "%s://[%s]:%u" : "%s://%s:%u", tls ? "https" : "http",
                 host.c_str(), port);
        r->address = origin;
    }
    redirect = std::move(r);
    StartOwnRead(OWN_READ_REDIRECT);
}

void HTTPClient::FollowRedirect()
{
    if (!redirect) return;
    // A redirect canceled while it was pending is dropped before anything is sent or reconnected.
    if (redirect->canceled) {
        HLOG("HTTPClient::FollowRedirect(%08x): Redirect in progress had been canceld due HTTP client shutdown "
             "request.",
             Id());
        redirect.reset();
        return;
    }
    // The saved user buffer travels with the redirect.
    redirect->userBuffer = savedBuffer;
    redirect->userSize = savedSize;
    redirect->recvPartial = savedPartial;
    savedBuffer = nullptr;
    // The connection is reused only for the same server and only if it can carry another request;
    // each of the other conditions forces a new one.
    if (redirect->kind == REDIRECT_OTHER_SERVER || connectionSpoiled || responseWillClose || mustReconnect) {
        HLOG("HTTPClient::FollowRedirect(%08x): Shutting down HTTP client to reconnect to new server.", Id());
        // Set before the socket is shut down, so the flag already stands when the socket's end is
        // handled. Without a socket there is no such end to wait for, and the reconnect starts
        // directly.
        redirect->reconnecting = true;
        if (socket) {
            state = ST_SHUTDOWN;
            socket->Shutdown();
        }
        else {
            ReconnectForRedirect();
        }
        return;
    }
    HLOG("HTTPClient::FollowRedirect(%08x): Restarting request to follow redirect.", Id());
    RestartRequest();
}

void HTTPClient::RestartRequest()
{
    // Taking the redirect out of the member leaves it empty before the user is called, while the
    // local keeps the address and resource strings alive through the callback.
    std::unique_ptr<Redirect> r = std::move(redirect);
    internalRestart = true;
    SetRequestType(r->requestType, r->resource.c_str(), r->contentLength, r->contentType.c_str());
    internalRestart = false;
    // The saved fields are assigned after SetRequestType, so that they are the set in force
    // whatever that call does to customHeaders.
    customHeaders = r->headers;
    if (r->userBuffer) {
        userBuffer = r->userBuffer;
        userSize = r->userSize;
        userFill = 0;
        recvPartial = r->recvPartial;
    }
    owedSendResults = 0;
    // The client is ready before the user hears of the redirect, because the callback may call
    // Send right away. For the same reason the callback comes last.
    state = ST_READY;
    user->HTTPClientRedirected(this, r->address.c_str(), r->resource.c_str(), r->permanent);
}

// ------------------------------------------------------------ authentication

void HTTPClient::Authenticate()
{
    // The saved user buffer waits for the final answer.
    if (savedBuffer) {
        userBuffer = savedBuffer;
        userSize = savedSize;
        recvPartial = savedPartial;
        userFill = 0;
        savedBuffer = nullptr;
    }
    bool willClose = responseWillClose || untilClose || connectionSpoiled || mustReconnect;
    // This 401 is the expected second step of NTLM, not a rejection. The negotiation belongs to
    // one connection, so a connection about to close makes it fail instead of moving to a new one.
    if (ntlmNegotiating) {
        ntlmNegotiating = false;
        if (willClose) {
            HLOG("HTTPClient(%08x,%08x)::GetNTLMType3Message connection closes during the negotiation", Id(), UserId());
            HLOG("HTTPClient::AuthenticateNTLM(): Critical error while authenticating via NTLM.");
            End(HTTP_FAILURE);
            return;
        }
        AnswerNtlmChallenge();
        return;
    }
    // authTried being set means an answer was already refused; repeating the same credentials
    // would bring the same 401 again.
    if (userName.empty() || password.empty() || authTried) {
        End(HTTP_AUTHENTICATION_FAILED);
        return;
    }
    authTried = true;
    // A server may send one field per scheme, so the bits of all values are merged; of several
    // Digest challenges the first is used.
    unsigned offered = 0;
    const char* digestValue = nullptr;
    if (HTTPParser::HTTPFieldList* f = parser->FindField("WWW-Authenticate")) {
        for (uint64_t i = 0; i < f->count; i++) {
            unsigned scheme = HTTPClientAuth::OfferedScheme(f->values[i]);
            offered |= scheme;
            if (scheme == HTTP_AUTH_DIGEST && !digestValue) digestValue = f->values[i];
        }
    }
    unsigned scheme = HTTPClientAuth::ChooseScheme(offered, authMethods);
    // A chosen Digest challenge without a nonce ends the attempt; it does not fall back to Basic
    // even when that was offered.
    if (scheme == HTTP_AUTH_DIGEST && !auth.ReadDigestChallenge(digestValue)) scheme = 0;
    if (!scheme) {
        End(HTTP_AUTHENTICATION_FAILED);
        return;
    }
    // Only the Basic line can be made in advance. A Digest value depends on method, resource and
    // nonce count, so here only its challenge is stored, in auth.
    if (scheme == HTTP_AUTH_BASIC) authLine = HTTPClientAuth::BasicAuthorization(userName.c_str(), password.c_str());
    if (willClose) {
        // The answer goes out on a fresh connection; the old one cannot
        // carry another request.
        restart = scheme == HTTP_AUTH_NTLM ? RESTART_NTLM : RESTART_RESEND;
        state = ST_READY;
        Reconnect();
        return;
    }
    state = ST_READY;
    if (scheme == HTTP_AUTH_NTLM) SendNtlmNegotiate();
    else ResendRequest();
}

// First NTLM step: the request header goes out with the type 1 message and an empty body, just to
// obtain the server's challenge.
void HTTPClient::SendNtlmNegotiate()
{
    NTLMType1Message type1(nullptr, nullptr);
    type1.AddFlags(NTLM_CLIENT_FLAGS);
    const uint8_t* data = type1.GetData();
    ASSERT(data, "HTTPClient::GetNTLMType1Message(): malloc returned nullptr!");
    authLine = "NTLM " + Base64(data, type1.GetSize());
    authTried = false;
    // Must be set before the response is read: it is what makes Authenticate hand the next 401 to
    // AnswerNtlmChallenge.
    ntlmNegotiating = true;
    WriteRequestHeader();
    // The body waits for the last step.
    CompleteHeader(true, false, 0);
    emptyBodySent = true;
    state = ST_NTLM;
    SendHeader("NTLM negotiation sent");
    StartResponseRead();
}

void HTTPClient::AnswerNtlmChallenge()
{
    const char* challenge = nullptr;
    if (HTTPParser::HTTPFieldList* f = parser->FindField("WWW-Authenticate")) {
        for (uint64_t i = 0; i < f->count && !challenge; i++) {
            const char* v = f->values[i];
            while (*v == ' ') v++;
            // A bare "NTLM" is an offer without a message and does not count; the first value with
            // something after the four letters is taken.
            if (StartsWithNoCase(v, "NTLM") && strlen(v) > 4) challenge = v + 4;
        }
    }
    if (!challenge) {
        HLOG("HTTPClient(%08x,%08x)::GetNTLMType3Message didn't receive Type 2 message", Id(), UserId());
        HLOG("HTTPClient::AuthenticateNTLM(): Critical error while authenticating via NTLM.");
        End(HTTP_FAILURE);
        return;
    }
    while (*challenge == ' ') challenge++;
    // A challenge that cannot be processed is reported by an exception, caught here so that it
    // ends this client and does not escape into the event loop. type3 gets type2 by pointer, and
    // both live until the answer is encoded.
    try {
        NTLMType2Message type2(challenge);
        NTLMType3Message type3(userName.c_str(), password.c_str(), nullptr, nullptr, &type2);
        type3.AddFlags(NTLM_REQUEST_TARGET);
        authLine = "NTLM " + Base64(type3.GetData(), type3.GetSize());
    }
    catch (const std::runtime_error& e) {
        HLOG("HTTPClient(%08x,%08x)::GetNTLMType3Message failed: %s", Id(), UserId(), e.what());
        HLOG("HTTPClient::AuthenticateNTLM(): Critical error while authenticating via NTLM.");
        End(HTTP_FAILURE);
        return;
    }
    ntlmAuthenticated = true;
    state = ST_READY;
    // This time the real request goes out, with the type 3 message in authLine.
    ResendRequest();
}

void HTTPClient::ReconnectForRedirect()
{
    HLOG("HTTPClient::SocketShutdown(%08x): HTTP client shutdown because of absolute redirect - reconnecting.", Id());
    state = ST_OFFLINE;
    // The strings are copied because Connect gets plain pointers, which must stay valid whatever
    // happens to redirect meanwhile. redirect itself stays set, as it still holds the request that
    // RestartRequest sets up again.
    std::string to = redirect->address;
    std::string u = redirect->userName;
    std::string p = redirect->password;
    unsigned methods = redirect->authMethods;
    Connect(to.c_str(), u.c_str(), p.c_str(), methods);
}

}
