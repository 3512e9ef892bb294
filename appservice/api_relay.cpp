/*
 * Passes JSON messages between two lists of sessions, locals and clients, writing the relay's own
 * name for the sender into most of them before they go on. Text that a later joiner must see is
 * kept on the sessions: registrations and models on the local that sent them, the update and its
 * obsolete form on the client. Registrations and models go to all clients, a local's request to
 * the current client, and results to the one session they name. Shutdown is asynchronous: Stop
 * asks for the closings, and their callbacks lead to TryStopped, which reports once when both
 * lists, the plugin and the listener are gone.
 */
#include "appservice/api_relay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "appservice/api_json.h"
#include "network/ud_socket.h"
#include "runtime/identifiers.h"
#include "runtime/json_io.h"

namespace {

// The greeting "Info" is composed in a buffer of this size; a display name
// that does not fit is left out.
constexpr size_t INFO_BUFFER = 8192;
// Stands in when there is no current client or it has announced nothing yet, so that a local gets
// an ApiUpdate behind its Info in these cases too.
const char EMPTY_UPDATE[] = "{\"mt\":\"ApiUpdate\",\"apis\":{}}";

std::string NewName(const char* prefix)
{
    // 36 characters of UUID text and the closing NUL.
    char uuid[37];
    uuid_create_text(uuid);
    return std::string(prefix) + uuid;
}

bool NonEmpty(const char* s)
{
    return s && *s;
}

// The last segment of a registered path, without a query.
std::string LastSegment(const char* path)
{
    // The query is cut first, so that a slash inside it is not taken for a path separator:
    // "/x/client?a=/b" becomes "/x/client" and then "client". Null gives an empty text, which
    // matches no session kind.
    std::string p = path ? path : "";
    size_t q = p.find('?');
    if (q != std::string::npos) p.resize(q);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// ---------------------------------------------------------------- service

ApiRelayService::ApiRelayService(IIoMux* iomux, ISocketProvider* localSocketProvider,
                                 IWebserverPluginProvider* pluginProvider, const AppServiceParams* params,
                                 const char* localSocketName)
    : AppService(iomux, localSocketProvider, params),
      pluginProvider(pluginProvider),
      localSocketProvider(localSocketProvider),
      localSocketName(NonEmpty(localSocketName) ? strdup(localSocketName) : nullptr)
{
}

ApiRelayService::~ApiRelayService()
{
    free(localSocketName);
}

AppInstance* ApiRelayService::CreateInstance(const AppInstanceParams* params)
{
    return new ApiRelay(iomux, this, params);
}

// ---------------------------------------------------------------- relay

ApiRelay::ApiRelay(IIoMux* iomux, ApiRelayService* service, const AppInstanceParams* params)
    : AppInstance(service, params),
      stopping(false),
      iomux(iomux),
      relayService(service),
      plugin(nullptr),
      pluginClosing(false),
      webRootSet(false),
      current(nullptr),
      listener(nullptr),
      listenerShuttingDown(false),
      stoppedReported(false),
      scratch(ApiJsonScratch())
{
    // Without a provider or a webserver the plugin stays null, which TryStopped counts as already
    // closed.
    if (service->GetPluginProvider() && webserver) {
        plugin = service->GetPluginProvider()->CreateWebserverPlugin(iomux, service->GetLocalSocketProvider(), this,
                                                                     webserver, webserverPath, this);
        // These two names are what WebserverPluginWebsocketListenResult compares with the last
        // path segment; a new kind of session needs both places changed.
        plugin->WebsocketListen("client");
        plugin->WebsocketListen("local");
    }
    if (service->GetLocalSocketName()) {
        // The relay itself is the user of the listening socket, while each accepted connection
        // gets a LocalSession as its user. SocketShutdown of the relay therefore concerns the
        // listener alone.
        listener = service->GetLocalSocketProvider()->CreateSocket(iomux, this, this, false, nullptr);
        listener->Bind(service->GetLocalSocketName(), 0);
        listener->Listen();
    }
}

ApiRelay::~ApiRelay() {}

// Writes into the one scratch buffer shared by the whole relay and returns a copy, so the next
// call may overwrite the buffer while earlier texts are still held, as ClientMessage does with
// update and obsolete.
std::string ApiRelay::Encode(json_io* msg, uint16 base)
{
    char* cursor = scratch.get();
    msg->encode_item(base, &cursor);
    return std::string(scratch.get(), (size_t)(cursor - scratch.get()));
}

void ApiRelay::ToLocals(const std::string& text)
{
    for (LocalSession* s : localSessions) s->Send(text);
}

void ApiRelay::ToClients(const std::string& text)
{
    for (ClientSession* s : clientSessions) s->Send(text);
}

// ---------------------------------------------------------------- accepting

void ApiRelay::WebserverPluginWebsocketListenResult(IWebserverPlugin* p, const char*, const char* registered,
                                                    const char*)
{
    // A session made now would keep its list from running empty and so hold back TryStopped.
    if (stopping) {
        p->Cancel(WSP_CANCEL_UNAVAILABLE);
        return;
    }
    // The path below the plugin's own that the request matched.
    std::string which = LastSegment(registered);
    // The session is listed before its login is complete. Its Send drops broadcasts until then,
    // and the greeting later makes up for them from the stored texts.
    if (which == "client") clientSessions.push_back(new ClientSession(this, p));
    else if (which == "local") localSessions.push_back(new LocalSession(this, p, false));
    else p->Cancel(WSP_CANCEL_NOT_FOUND);
}

void ApiRelay::SocketListenResult(ISocket* l, const char*, uint16_t)
{
    if (stopping) {
        l->Accept(nullptr);
        return;
    }
    // Listed before Accept, so that a callback that ends the session finds it in the list.
    LocalSession* s = new LocalSession(this, nullptr, true);
    localSessions.push_back(s);
    l->Accept(s);
}

ApiRelay::LocalSession* ApiRelay::CreateDetachedLocalSession(std::string* sink)
{
    // Socket mode without a socket: input is fed through LocalStreamReceived and Close ends in
    // LocalClosed at once, which deletes the session. The sink has to be set before the greeting,
    // which already writes to it, and must outlive the session.
    LocalSession* s = new LocalSession(this, nullptr, true);
    s->sink = sink;
    localSessions.push_back(s);
    LocalGreet(s);
    return s;
}

// ---------------------------------------------------------------- greeting

void ApiRelay::LocalGreet(LocalSession* s)
{
    // Set before the first Send, which drops everything while it is false.
    s->connected = true;
    char out[INFO_BUFFER];
    json_io info(out);
    uint16 o = info.add_object(JSON_ID_NONE, nullptr);
    info.add_string(o, "mt", "Info");
    info.add_string(o, "name", s->name.c_str());
    // Sessions on the local socket have no login and so no title. For the others, with a name of
    // 43 characters, a title of up to 1347 bytes goes out: 1347 * 6 + 43 + 64 is 8189, below 8192,
    // while 1348 gives 8195.
    const char* dn = s->socketMode ? nullptr : s->GetDn();
    // Worst case of the escaped title: it goes only when it fits.
    if (dn && strlen(dn) * 6 + s->name.size() + 64 < sizeof(out)) info.add_string(o, "title", dn);
    unsigned n = info.encode();
    s->Send(std::string(out, n));
    s->Send(current && !current->update.empty() ? current->update : std::string(EMPTY_UPDATE));
}

void ApiRelay::ClientGreet(ClientSession* s)
{
    // Set first, as Send drops text for a client that is not logged in. Then the registrations of
    // all locals are replayed, each before its model, the order in which clients connected earlier
    // got them.
    s->loggedIn = true;
    for (LocalSession* l : localSessions) {
        for (auto& p : l->provided) {
            s->Send(p.second.registerText);
            if (!p.second.modelText.empty()) s->Send(p.second.modelText);
        }
    }
}

// ---------------------------------------------------------------- messages

void ApiRelay::LocalMessage(LocalSession* s, json_io* msg, uint16 base, const char* mt)
{
    const char* apiId = msg->get_string(base, "apiId");
    if (!strcmp(mt, "RegisterApi")) {
        if (!NonEmpty(apiId)) return;
        // Whatever the sender wrote as provider is replaced by the session's name, because clients
        // address their requests by it and ClientMessage compares it with the names of the locals.
        msg->add_replace_string(base, "provider", s->name.c_str());
        std::string text = Encode(msg, base);
        ToClients(text);
        if (!s->provided.count(apiId)) s->provided[apiId].registerText = text;
    }
    else if (!strcmp(mt, "DeregisterApi")) {
        // A session can withdraw only what it registered itself; other ids are dropped without an
        // answer.
        if (!apiId || !s->provided.count(apiId)) return;
        s->provided.erase(apiId);
        msg->add_replace_string(base, "provider", s->name.c_str());
        ToClients(Encode(msg, base));
    }
    else if (!strcmp(mt, "ApiModel")) {
        if (!apiId || !s->provided.count(apiId)) return;
        msg->add_replace_string(base, "provider", s->name.c_str());
        std::string text = Encode(msg, base);
        // The check above ensures that the entry exists, so the index does not create one without
        // a registration. The last model replaces the one before and is what ClientGreet replays.
        s->provided[apiId].modelText = text;
        ToClients(text);
    }
    else if (!strcmp(mt, "ApiRequest")) {
        msg->add_replace_string(base, "consumer", s->name.c_str());
        // Remembered even when no client is current and the request goes nowhere; LocalClosed then
        // tells the clients that this consumer is gone.
        s->hasRequested = true;
        if (current) current->Send(Encode(msg, base));
    }
    else if (!strcmp(mt, "ApiResult")) {
        // The client name is the one ClientMessage wrote into the request, so the result finds its
        // way back to the session that asked. A client that has left meanwhile matches nothing and
        // the result is dropped.
        const char* client = msg->get_string(base, "client");
        if (!NonEmpty(client)) return;
        for (ClientSession* c : clientSessions) {
            if (c->name == client) {
                msg->add_replace_string(base, "provider", s->name.c_str());
                c->Send(Encode(msg, base));
                break;
            }
        }
    }
}

// The order matters to the locals: the old client's APIs are withdrawn before the new one's are
// announced. If A announced x and B now sends something, the locals get A's ApiObsolete and then
// B's ApiUpdate, or the empty update when B has announced nothing.
void ApiRelay::MakeCurrent(ClientSession* s)
{
    if (current == s) return;
    if (current && !current->obsolete.empty()) ToLocals(current->obsolete);
    current = s;
    ToLocals(s->update.empty() ? std::string(EMPTY_UPDATE) : s->update);
}

void ApiRelay::ClientMessage(ClientSession* s, json_io* msg, uint16 base, const char* mt)
{
    // Any message with an "mt" counts, even one that no branch below handles. If a client that is
    // not current replaces its stored update U1 by U2, the locals see U1 from here, then the
    // obsolete form of U1, then U2.
    MakeCurrent(s);
    const char* apiId = msg->get_string(base, "apiId");
    if (!strcmp(mt, "ApiUpdate")) {
        // Both texts come from the same document, so the update must be encoded before "mt" is
        // replaced.
        std::string update = Encode(msg, base);
        msg->add_replace_string(base, "mt", "ApiObsolete");
        std::string obsolete = Encode(msg, base);
        // The previous announcement is withdrawn while its text is still stored; the new one
        // follows last.
        if (!s->obsolete.empty()) ToLocals(s->obsolete);
        s->obsolete = obsolete;
        s->update = update;
        ToLocals(update);
    }
    else if (!strcmp(mt, "ApiRequest")) {
        const char* provider = msg->get_string(base, "provider");
        if (!NonEmpty(apiId) || !NonEmpty(provider)) return;
        msg->add_replace_string(base, "client", s->name.c_str());
        std::string text = Encode(msg, base);
        // With "*" the request goes to each local that registered the apiId; otherwise the name
        // must match as well, and a named local that did not register the apiId gets nothing.
        bool all = !strcmp(provider, "*");
        for (LocalSession* l : localSessions) {
            if (l->provided.count(apiId) && (all || l->name == provider)) l->Send(text);
        }
    }
    else if (!strcmp(mt, "ApiResult")) {
        const char* consumer = msg->get_string(base, "consumer");
        if (!NonEmpty(consumer)) return;
        for (LocalSession* l : localSessions) {
            if (l->name == consumer) {
                l->Send(Encode(msg, base));
                break;
            }
        }
    }
    else if (!strcmp(mt, "ApiConsumerClosed")) {
        const char* consumer = msg->get_string(base, "consumer");
        if (!NonEmpty(apiId) || !NonEmpty(consumer)) return;
        // The locals tell consumers apart by client and consumer together, so the client's name is
        // added before the closing goes to those that provide the API.
        msg->add_replace_string(base, "client", s->name.c_str());
        std::string text = Encode(msg, base);
        for (LocalSession* l : localSessions) {
            if (l->provided.count(apiId)) l->Send(text);
        }
    }
}

// ---------------------------------------------------------------- closing

void ApiRelay::LocalClosed(LocalSession* s)
{
    if (s->closed) return;
    // The clients hear of each API still registered as if the service had withdrawn it itself.
    for (auto& p : s->provided) {
        char out[1024];
        json_io json(out);
        uint16 o = json.add_object(JSON_ID_NONE, nullptr);
        json.add_string(o, "mt", "DeregisterApi");
        json.add_string(o, "apiId", p.first.c_str());
        json.add_string(o, "provider", s->name.c_str());
        std::unique_ptr<char[]> big;
        char* target = out;
        // Six bytes for each byte of the apiId and 200 for the rest: an id of 137 bytes needs 1022
        // and stays in the local buffer, one of 138 needs 1028 and takes the large one.
        if (p.first.size() * 6 + 200 > sizeof(out)) {
            big = ApiJsonScratch();
            target = big.get();
        }
        char* cursor = target;
        json.encode_item(o, &cursor);
        ToClients(std::string(target, (size_t)(cursor - target)));
    }
    if (s->hasRequested) {
        // Put together without escaping, which works because the name consists of a fixed prefix
        // and a UUID.
        ToClients("{\"mt\":\"ApiConsumerClosed\",\"consumer\":\"" + s->name + "\"}");
    }
    s->closed = true;
    // Out of the list before the delete, so that no later broadcast meets a dead pointer;
    // TryStopped comes last, once the list is up to date.
    localSessions.remove(s);
    delete s;
    if (stopping) TryStopped();
}

void ApiRelay::ClientClosed(ClientSession* s)
{
    s->closed = true;
    clientSessions.remove(s);
    // It carries no apiId, which the receiving side takes as the end of this client for all its
    // providers.
    ToLocals("{\"mt\":\"ApiConsumerClosed\",\"client\":\"" + s->name + "\"}");
    bool wasCurrent = current == s;
    if (wasCurrent) {
        if (!s->obsolete.empty()) ToLocals(s->obsolete);
        // Must be cleared before MakeCurrent below, which would otherwise read the obsolete text
        // of the deleted session.
        current = nullptr;
    }
    delete s;
    if (stopping) TryStopped();
    else if (wasCurrent && !clientSessions.empty()) MakeCurrent(clientSessions.front());
}

void ApiRelay::Stop()
{
    if (!stopping) {
        stopping = true;
        // Walks a copy, because Close on a local without a socket runs LocalClosed at once, which
        // removes the entry from localSessions and deletes the session.
        std::list<LocalSession*> locals = localSessions;
        for (LocalSession* s : locals) s->Close();
        for (ClientSession* s : clientSessions) {
            if (!s->closing) {
                s->closing = true;
                s->AppWebsocketClose();
            }
        }
        if (plugin && !pluginClosing) {
            pluginClosing = true;
            plugin->Close();
        }
        if (listener && !listenerShuttingDown) {
            listenerShuttingDown = true;
            listener->Shutdown();
        }
    }
    // Outside the block, so that a relay with nothing open reports at once instead of waiting for
    // a callback.
    TryStopped();
}

void ApiRelay::TryStopped()
{
    if (!stopping || stoppedReported) return;
    if (!localSessions.empty() || !clientSessions.empty() || plugin || listener) return;
    // Set before the call, so that a TryStopped reached from within AppStopped does not report
    // again.
    stoppedReported = true;
    service->AppStopped(this);
}

void ApiRelay::AppInstanceShutdownTimeout()
{
    debug->printf("ApiRelay::AppInstanceShutdownTimeout %d %d %d %d", !localSessions.empty(),
                  !clientSessions.empty(), plugin != nullptr, listener != nullptr);
}

void ApiRelay::WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser)
{
    // Other users of the plugin may still have their close to come; it is deleted with the last
    // one.
    if (!lastUser) return;
    delete p;
    plugin = nullptr;
    TryStopped();
}

void ApiRelay::SocketShutdown(ISocket* socket, uint32_t reason)
{
    // Stop sets stopping before it shuts the listener down, so a shutdown without it was not asked
    // for. Only then does the user hear of the failure, after the listener has been deleted and
    // cleared.
    bool lost = !stopping;
    if (lost) debug->printf("ApiRelay: local socket closed (reason %u)", reason);
    delete socket;
    listener = nullptr;
    UApiRelayLocalSocket* user = relayService->GetLocalSocketUser();
    if (lost && user) user->ApiRelayLocalSocketFailed(relayService->GetLocalSocketName());
    TryStopped();
}

// ---------------------------------------------------------------- client session

ApiRelay::ClientSession::ClientSession(ApiRelay* relay, IWebserverPlugin* plugin)
    : AppWebsocket(plugin, relay), relay(relay), name(NewName("@client-"))
{
}

bool ApiRelay::ClientSession::AppWebsocketConnectComplete(json_io*, uint16)
{
    relay->ClientGreet(this);
    return true;
}

void ApiRelay::ClientSession::AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char*)
{
    relay->ClientMessage(this, msg, base, mt);
    AppWebsocketMessageComplete();
}

void ApiRelay::ClientSession::Send(const std::string& text)
{
    // Text for a client not yet logged in is dropped rather than queued; ClientGreet sends the
    // stored state later.
    if (loggedIn && !closing && !closed) AppWebsocketMessageSendText(text.c_str());
}

// ---------------------------------------------------------------- local session

ApiRelay::LocalSession::LocalSession(ApiRelay* relay, IWebserverPlugin* plugin, bool socketMode)
    : AppWebsocket(plugin, relay),
      relay(relay),
      socketMode(socketMode),
      stream(socketMode ? new ApiLocalStream : nullptr),
      name(NewName("@local-"))
{
}

ApiRelay::LocalSession::~LocalSession()
{
    delete stream;
}

bool ApiRelay::LocalSession::AppWebsocketConnectComplete(json_io*, uint16)
{
    relay->LocalGreet(this);
    return true;
}

void ApiRelay::LocalSession::AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char*)
{
    relay->LocalMessage(this, msg, base, mt);
    AppWebsocketMessageComplete();
}

void ApiRelay::LocalSession::Send(const std::string& text)
{
    if (!connected || closed) return;
    if (!socketMode) {
        if (!closing) AppWebsocketMessageSendText(text.c_str());
        return;
    }
    if (sink) sink->append(text);
    else if (socket && !closing) socket->Send(text.data(), text.size());
}

void ApiRelay::LocalSession::SocketAcceptComplete(ISocket* s)
{
    // Kept before the peer check, as a refused peer also ends through SocketShutdown. For it
    // connected stays false and no read is started, so it neither gets the greeting nor has any
    // input handled.
    socket = s;
    // The local socket carries every service's APIs: only processes of our
    // own user may speak on it.
    if (!SocketPeerIsSameUser(s)) {
        debug->printf("ApiRelay: local socket peer of another user refused");
        closing = true;
        s->Shutdown();
        return;
    }
    relay->LocalGreet(this);
    if (!closing) socket->Recv(stream->FreeSpace(), stream->FreeSize(), true);
}

void ApiRelay::LocalSession::SocketRecvResult(ISocket*, void*, size_t length)
{
    // After false Close has run and may have deleted this session, so no member may be touched
    // here.
    if (!LocalStreamReceived(nullptr, length)) return;
    if (socket && !closing) socket->Recv(stream->FreeSpace(), stream->FreeSize(), true);
}

bool ApiRelay::LocalSession::LocalStreamReceived(const void* data, size_t length)
{
    // Null means that the socket has already read the bytes into the free space of the stream;
    // other data is copied there and cut to what fits.
    if (data) {
        if (length > stream->FreeSize()) length = stream->FreeSize();
        memcpy(stream->FreeSpace(), data, length);
    }
    bool ok = stream->Received(length, [this](char* text, size_t) {
        json_io msg(text);
        if (!msg.decode()) return;
        uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
        if (base == JSON_ID_NONE) return;
        const char* mt = msg.get_string(base, "mt");
        if (mt) relay->LocalMessage(this, &msg, base, mt);
    });
    if (!ok) {
        // A full buffer without a complete object: this session ends.
        Close();
        return false;
    }
    return true;
}

void ApiRelay::LocalSession::Close()
{
    // A websocket or a socket answers later with a callback that leads to LocalClosed. Without a
    // socket LocalClosed runs right here and deletes the session, so callers must not use it
    // afterwards.
    if (closing) return;
    closing = true;
    if (!socketMode) {
        AppWebsocketClose();
        return;
    }
    if (socket) socket->Shutdown();
    else relay->LocalClosed(this);
}

void ApiRelay::LocalSession::SocketShutdown(ISocket* s, uint32_t)
{
    delete s;
    socket = nullptr;
    // Deletes this session, so it has to stay the last statement.
    relay->LocalClosed(this);
}
