/*
 * Takes addresses that other processes hand over through a local socket and turns them into calls,
 * chats or app views. The listener and the connections pass their socket events to the handler,
 * which keeps the connections in a list. Messages of type "Url" go through HandleMessage to
 * HandleUrl, which picks the launcher's method by the scheme. On shutdown the handler closes the
 * listener and the connections, and stays registered with the loop until the last of them has
 * reported its end.
 */
#include "client/url_handler.h"

#include <cstring>

#include "appservice/launcherapihandler.h"
#include "network/ud_socket.h"
#include "runtime/json_io.h"

namespace {

constexpr uint64 URL_LOG = 0x8001;
// Compared with strcmp in HandleUrl, so only this spelling matches, unlike the schemes that go
// through UrlSchemeIs.
const char PERMALINK_SCHEME[] = "com.velmora.ordalis";

}  // namespace

// Accepts three spellings: for "tel" these are "tel", "TEL" and "Tel", but not "tEl". The argument
// lower has to be in lower case, because the other two are built from it.
bool UrlSchemeIs(const char* scheme, const char* lower)
{
    size_t n = strlen(lower);
    if (strlen(scheme) != n) return false;
    bool allLower = true, allUpper = true, capital = true;
    for (size_t i = 0; i < n; i++) {
        char l = lower[i];
        char u = (l >= 'a' && l <= 'z') ? (char)(l - 'a' + 'A') : l;
        char c = scheme[i];
        if (c != l) allLower = false;
        if (c != u) allUpper = false;
        if (c != (i == 0 ? u : l)) capital = false;
    }
    return allLower || allUpper || capital;
}

// Keeps digits, "*" and "#", a "+" in first place and commas after something kept. Other
// characters are skipped, and a ";" ends the number: "+12 (34) 5,6;x=7" gives "+12345,6". One
// place is left for the final zero, so room must be at least 1.
void UrlPhoneNumber(const char* target, char* out, size_t room)
{
    size_t kept = 0;
    for (const char* p = target; *p && *p != ';' && kept + 1 < room; p++) {
        char c = *p;
        bool take = (c >= '0' && c <= '9') || c == '*' || c == '#' || (c == '+' && kept == 0) ||
                    (c == ',' && kept > 0);
        if (take) out[kept++] = c;
    }
    out[kept] = 0;
}

// ---------------------------------------------------------------- listener

void LocalListener::SocketBindResult(ISocket* socket, const char* localAddress, uint16_t)
{
    handler->Log(URL_LOG, "UrlHandler(%p)::SocketBindResult Local socket: bound to %s", (void*)handler,
                 localAddress ? localAddress : "");
    socket->Listen();
}

void LocalListener::SocketListenResult(ISocket* listener, const char* remoteAddress, uint16_t)
{
    handler->Accept(listener, remoteAddress);
}

void LocalListener::SocketShutdown(ISocket* socket, uint32_t)
{
    handler->ListenerClosed(socket);
}

// ---------------------------------------------------------------- connection

LocalConnection::LocalConnection(UrlHandler* handler) : handler(handler)
{
    handler->Log(URL_LOG, "connection: created");
}

LocalConnection::~LocalConnection()
{
    handler->Log(URL_LOG, "connection: deleted");
}

void LocalConnection::SocketAcceptComplete(ISocket* s)
{
    handler->Log(URL_LOG, "connection: accept complete");
    // Set before the check of the peer, because Close reaches the socket through this member.
    socket = s;
    // Whoever may hand us addresses may place calls: only processes of our
    // own user.
    if (!SocketPeerIsSameUser(s)) {
        handler->Log(URL_LOG, "connection: peer of another user refused");
        Close();
        return;
    }
    Receive();
}

void LocalConnection::Receive()
{
    // The socket writes straight into the stream's free space, which is why SocketRecvResult
    // passes on a length and no data.
    if (socket && !shuttingDown) socket->Recv(stream.FreeSpace(), stream.FreeSize(), true);
}

void LocalConnection::SocketRecvResult(ISocket* s, void*, size_t length)
{
    ASSERT(socket == s && socket, "LocalConnection::SocketRecvResult");
    if (shuttingDown) return;
    // The next receive is asked for only after the stream has taken these bytes in, since they
    // fill the space it would write to.
    if (Received(nullptr, length)) Receive();
}

bool LocalConnection::Received(const void* data, size_t length)
{
    if (shuttingDown) return false;
    if (data) {
        if (length > stream.FreeSize()) length = stream.FreeSize();
        memcpy(stream.FreeSpace(), data, length);
    }
    // One call may complete several objects or none. A false result means that an object has
    // outgrown the buffer and can't be completed, so the connection ends.
    bool ok = stream.Received(length, [this](char* text, size_t) { handler->HandleMessage(text); });
    if (!ok) {
        handler->Log(URL_LOG, "connection: object over %zu bytes, closing", stream.MAX);
        Close();
    }
    return ok;
}

void LocalConnection::Close()
{
    // The flag makes a second Close do nothing and stops further receiving. The object itself
    // lives on until SocketShutdown.
    if (shuttingDown) return;
    shuttingDown = true;
    if (socket) socket->Shutdown();
}

void LocalConnection::SocketShutdown(ISocket* s, uint32_t)
{
    handler->Log(URL_LOG, "connection: shutdown");
    // A connection the loop could not watch ends before its accept completed.
    if (!socket) socket = s;
    ASSERT(socket == s, "LocalConnection::SocketShutdown");
    delete socket;
    socket = nullptr;
    // Deletes this object, so nothing may follow the call.
    handler->ConnectionClosed(this);
}

// ---------------------------------------------------------------- handler

UrlHandler::UrlHandler(IIoMux* iomux, ISocketProvider* provider, const char* socketPath)
    : iomux(iomux), provider(provider), listener(this)
{
    logFlags = URL_LOG;
    iomux->RegisterShutdownHandler(this);
    // Unregistering happens either in CheckStopped or in the destructor; this flag keeps it from
    // happening twice.
    registered = true;
    // Without a provider or a path there is no listener, but HandleUrl works all the same.
    if (provider && socketPath && *socketPath) {
        listenSocket = provider->CreateSocket(iomux, &listener, this, false, nullptr);
        Log(URL_LOG, "Local socket: bind to %s", socketPath);
        listenSocket->Bind(socketPath, 0);
    }
}

UrlHandler::~UrlHandler()
{
    // Sockets are deleted directly here, without waiting for their shutdown events. The loop
    // relies on a deleted connection leaving the list, so that front() gives the next one.
    while (LocalConnection* c = connections.front()) {
        if (c->socket) delete c->socket;
        c->socket = nullptr;
        delete c;
    }
    delete listenSocket;
    if (registered) iomux->UnregisterShutdownHandler(this);
}

size_t UrlHandler::ConnectionCount() const
{
    size_t n = 0;
    for (LocalConnection* c = connections.front(); c; c = c->goNext()) n++;
    return n;
}

void UrlHandler::Accept(ISocket* l, const char* remoteAddress)
{
    if (stopping) {
        Log(URL_LOG,
            "UrlHandler(%p)::SocketListenResult Local socket: reject incoming connection from %s because service is "
            "unavailable",
            (void*)this, remoteAddress ? remoteAddress : "");
        // A connection taken now would join the list after Shutdown has walked it, and nothing
        // would close it.
        l->Accept(nullptr);
        return;
    }
    Log(URL_LOG, "UrlHandler(%p)::SocketListenResult Local socket: incoming connection from %s", (void*)this,
        remoteAddress ? remoteAddress : "");
    LocalConnection* c = new LocalConnection(this);
    // Listed before the accept, since a connection can end before its accept completes and
    // CheckStopped has to count it until then.
    connections.push_back(c);
    l->Accept(c);
}

void UrlHandler::ListenerClosed(ISocket* socket)
{
    Log(URL_LOG, "UrlHandler(%p)::SocketShutdown Local socket: closed", (void*)this);
    // Cleared before CheckStopped, which takes a listenSocket that is not null for one still open.
    if (socket == listenSocket) listenSocket = nullptr;
    delete socket;
    CheckStopped();
}

void UrlHandler::ConnectionClosed(LocalConnection* connection)
{
    delete connection;
    CheckStopped();
}

void UrlHandler::CheckStopped()
{
    // The listener and the connections may end in any order, so each end comes through here, and
    // only the last one finds all conditions met. Once registered is false, further calls do
    // nothing.
    if (!stopping || listenSocket || !connections.empty() || !registered) return;
    registered = false;
    iomux->UnregisterShutdownHandler(this);
}

void UrlHandler::Shutdown()
{
    Log(URL_LOG, "UrlHandler::Shutdown");
    if (!stopping) {
        stopping = true;
        if (listenSocket) listenSocket->Shutdown();
        // goNext is read after Close, so the walk counts on SocketShutdown, which deletes the
        // connection, not being called from within Close.
        for (LocalConnection* c = connections.front(); c; c = c->goNext()) c->Close();
    }
    // With no listener and no connection open, no closing event would follow to run this check.
    CheckStopped();
}

void UrlHandler::ShutdownTimeout()
{
    Log(URL_LOG, "UrlHandler::ShutdownTimeout %d %d", listenSocket ? 1 : 0, (int)ConnectionCount());
}

void UrlHandler::HandleMessage(char* text)
{
    if (stopping || !text) return;
    json_io msg(text);
    if (!msg.decode()) return;
    uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
    if (base == JSON_ID_NONE) return;
    const char* mt = msg.get_string(base, "mt");
    // A message without "mt" gives null, which strcmp must not get. Other types are dropped
    // without an answer.
    if (!mt || strcmp(mt, "Url") != 0) return;
    const char* url = msg.get_string(base, "url");
    if (url) HandleUrl(url);
}

void UrlHandler::HandleUrl(const char* url)
{
    if (!url) return;
    // Tracing is off in normal use: one test here instead of a formatting
    // call per step for every address.
    const bool trace = (logFlags & URL_LOG) != 0;
    if (trace) Log(URL_LOG, "URI: '%s'", url);
    // A copy is needed because the colon is overwritten to split the text in two. An address
    // longer than URL_HANDLER_MAX_URL is cut to that length.
    char copy[URL_HANDLER_MAX_URL + 1];
    size_t n = strnlen(url, URL_HANDLER_MAX_URL);
    memcpy(copy, url, n);
    copy[n] = 0;
    // The first colon splits: "im:a:b" gives the scheme "im" and the target "a:b".
    char* colon = strchr(copy, ':');
    if (!colon) {
        if (trace) Log(URL_LOG, "Invalid URI.");
        return;
    }
    *colon = 0;
    const char* scheme = copy;
    const char* target = colon + 1;
    if (trace) Log(URL_LOG, "scheme: '%s', target: '%s'", scheme, target);

    if (UrlSchemeIs(scheme, "tel") || UrlSchemeIs(scheme, "phone") || UrlSchemeIs(scheme, "callto")) {
        // As large as the copy, so the number, which is never longer than the target, fits whole.
        char number[URL_HANDLER_MAX_URL + 1];
        UrlPhoneNumber(target, number, sizeof(number));
        if (trace) Log(URL_LOG, "Processed target: '%s'", number);
        // A target such as "abc" has no character that can be dialled and leaves the number empty.
        if (!*number) {
            if (trace) Log(URL_LOG, "Empty target.");
            return;
        }
        if (trace) Log(URL_LOG, "Starting phone call..");
        if (launcher) launcher->StartCall(nullptr, number, nullptr, 0);
    }
    else if (UrlSchemeIs(scheme, "sip") || UrlSchemeIs(scheme, "sips")) {
        if (trace) Log(URL_LOG, "Processed target: '%s'", target);
        if (!*target) {
            if (trace) Log(URL_LOG, "Empty target.");
            return;
        }
        if (trace) Log(URL_LOG, "Starting phone call.");
        // The target goes in unfiltered as the first argument, where a phone number goes in as the
        // second. Without a launcher the address is only traced.
        if (launcher) launcher->StartCall(target, nullptr, nullptr, 0);
    }
    else if (UrlSchemeIs(scheme, "im")) {
        if (trace) Log(URL_LOG, "Processed target: '%s'", target);
        if (!*target) {
            if (trace) Log(URL_LOG, "Empty target.");
            return;
        }
        if (trace) Log(URL_LOG, "Starting chat.");
        if (launcher) launcher->StartChat(target);
    }
    else if (!strcmp(scheme, PERMALINK_SCHEME)) {
        if (trace) Log(URL_LOG, "Processed target: '%s'", target);
        if (!*target) {
            if (trace) Log(URL_LOG, "Empty target.");
            return;
        }
        if (trace) Log(URL_LOG, "Open permalink (%s)", target);
        if (launcher) launcher->ShowApp(target);
    }
    else if (trace)
        Log(URL_LOG, "Unknown URI scheme.");
}
