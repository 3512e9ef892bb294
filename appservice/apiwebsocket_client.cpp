/*
 * Keeps one connection to the API relay, over the local socket when its name is given and else
 * over a websocket with a login, and reconnects with growing delays. Objects from either transport
 * reach Dispatch, which completes the login and hands API messages to the providers and consumers,
 * kept in two trees by apiId. Registrations and models are sent directly once Ready has run;
 * results and requests wait in the backlog and go one at a time. pendingSends and backlogSends
 * record whose send result is due and must match what was sent. Close finishes through callbacks
 * and reports once when connections and trees are gone.
 */
#include "appservice/apiwebsocket_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "appservice/api_json.h"
#include "appservice/app_login.h"
#include "appservice/appwebsocket.h"
#include "runtime/json_io.h"

namespace {

// Null stays null, so an absent option remains distinguishable from an empty one; the copy is
// released with free.
char* Copy(const char* s)
{
    return s ? strdup(s) : nullptr;
}

const char* Text(const char* s)
{
    return s ? s : "";
}

// The "mt" of a message, for the log line of a dropped backlog entry.
std::string InnerMt(const char* text)
{
    // The parser works on a writable copy, so the caller's text stays as it is for sending. The
    // result is turned into a string while that copy still exists.
    std::string copy(text ? text : "");
    json_io peek(&copy[0]);
    const char* mt = nullptr;
    if (peek.decode()) mt = peek.get_string(peek.get_object(JSON_ID_NONE, nullptr), "mt");
    return mt ? mt : "";
}

// The websocket is supervised with pings at this interval (seconds).
constexpr unsigned PING_INTERVAL = 60;

}  // namespace

// ---------------------------------------------------------------- client

ApiWebsocketClient::ApiWebsocketClient(IIoMux* iomux, ISocketProvider* localSocketProvider,
                                       ISocketProvider* tcpSocketProvider, ISocketProvider* tlsSocketProvider,
                                       IDns* dns, IInstanceLog* log, const char* uri, const char* password,
                                       const char* displayName, const char* localSocketName)
    : localSocket(nullptr),
      receiveBuffer((char*)malloc(API_WEBSOCKET_MAX_MESSAGE + 1)),
      received(0),
      stream(new ApiLocalStream),
      ready(false),
      closing(false),
      closeCompleteCalled(false),
      iomux(iomux),
      localSocketProvider(localSocketProvider),
      tcpSocketProvider(tcpSocketProvider),
      tlsSocketProvider(tlsSocketProvider),
      dns(dns),
      websocketClient(nullptr),
      websocketClosing(false),
      localShuttingDown(false),
      log(log),
      retryTimer(iomux, this),
      retryDelay(API_WEBSOCKET_RETRY_FIRST_MS),
      providers(nullptr),
      consumers(nullptr),
      ownName(nullptr),
      uri(Copy(uri)),
      password(Copy(password)),
      displayName(Copy(displayName)),
      localSocketName(Copy(localSocketName)),
      pendingSends(0),
      backlogSends(0),
      backlogTimer(iomux, this)
{
    // Last, because Connect reads the members set above. With neither a local socket name nor a
    // uri nothing is opened.
    Connect();
}

ApiWebsocketClient::~ApiWebsocketClient()
{
    // Deleting is allowed only after the close has completed: no connection is open and both trees
    // are empty.
    ASSERT(!websocketClient && !localSocket && !providers && !consumers,
           "~ApiWebsocketClient: Not all dependencies closed yet");
    free(receiveBuffer);
    delete stream;
    free(ownName);
    free(uri);
    if (password) {
        memset(password, 0, strlen(password));
        free(password);
    }
    free(displayName);
    free(localSocketName);
}

void ApiWebsocketClient::Log(const char* fmt, ...)
{
    if (!log || !(log->logFlags & LOG_APP_WEBSOCKET_SESSION)) return;
    va_list args;
    va_start(args, fmt);
    debug->vprintf(log->GetLogName(), log->GetLogDomain(), fmt, args, false);
    va_end(args);
}

void ApiWebsocketClient::Connect()
{
    if (closing) return;
    // The local socket wins when both a name and a uri are given, so at most one transport is open
    // at a time, which SendRaw relies on.
    if (localSocketName && *localSocketName) {
        // Half an object left from the last connection would otherwise be joined with the first
        // bytes of the new one.
        stream->Reset();
        localShuttingDown = false;
        localSocket = localSocketProvider->CreateSocket(iomux, this, log, false, nullptr);
        localSocket->Connect(localSocketName, nullptr);
    }
    else if (uri && *uri) {
        // Drops the fragments of a message that the last connection did not finish.
        received = 0;
        websocketClosing = false;
        websocketClient = IWebsocketClient::Create(iomux, this, tcpSocketProvider, tlsSocketProvider, dns, log,
                                                   PING_INTERVAL);
        websocketClient->Connect(uri);
    }
}

// ---------------------------------------------------------------- connection

void ApiWebsocketClient::WebsocketConnectComplete(IWebsocketClient*)
{
    Log("ApiWebsocketClient(%p)::WebsocketConnectComplete", static_cast<void*>(this));
    // A working websocket ends the series of retries, so the next loss starts again with the
    // shortest delay.
    retryTimer.Cancel();
    retryDelay = API_WEBSOCKET_RETRY_FIRST_MS;
    if (closing) {
        websocketClosing = true;
        websocketClient->Close();
        return;
    }
    // The login runs in steps, each set off by the answer before: AppChallenge,
    // AppChallengeResult, AppLogin, AppLoginResult, and at last the relay's Info, which makes the
    // client ready.
    static const char challenge[] = "{\"mt\":\"AppChallenge\"}";
    // Counted before the send, so that the send result is booked here and not taken for that of a
    // backlog entry.
    pendingSends++;
    SendRaw(challenge, sizeof(challenge) - 1);
    ReadWebsocket();
}

void ApiWebsocketClient::SocketConnectComplete(ISocket*)
{
    Log("ApiWebsocketClient(%p)::SocketConnectComplete", static_cast<void*>(this));
    if (closing) {
        if (!localShuttingDown) {
            localShuttingDown = true;
            localSocket->Shutdown();
        }
        return;
    }
    // There is no login on the local socket; reading starts at once and the relay's Info makes the
    // client ready.
    ReadLocal();
}

void ApiWebsocketClient::ReadWebsocket()
{
    // Each read goes behind the fragments already held. The buffer is one byte larger than the
    // limit, which leaves room for the NUL even after a message of full length.
    if (websocketClient && !websocketClosing)
        websocketClient->Recv(receiveBuffer + received, API_WEBSOCKET_MAX_MESSAGE - received);
}

void ApiWebsocketClient::ReadLocal()
{
    if (localSocket && !localShuttingDown) localSocket->Recv(stream->FreeSpace(), stream->FreeSize(), true);
}

void ApiWebsocketClient::WebsocketCloseComplete(IWebsocketClient* client, uint32 reason)
{
    Log("ApiWebsocketClient(%p)::WebsocketCloseComplete reason:%u", static_cast<void*>(this), reason);
    delete client;
    // Cleared before ConnectionEnded, since CheckClosed and TrySend take a set pointer for an open
    // connection.
    websocketClient = nullptr;
    ConnectionEnded();
}

void ApiWebsocketClient::SocketShutdown(ISocket* socket, uint32_t reason)
{
    Log("ApiWebsocketClient(%p)::SocketShutdown reason:%u", static_cast<void*>(this), reason);
    delete socket;
    localSocket = nullptr;
    ConnectionEnded();
}

void ApiWebsocketClient::ConnectionEnded()
{
    // The state of the lost connection goes first, before any callback can send. Its send results
    // no longer count, so both counters return to 0; an entry that was in flight stays at the
    // front of the backlog and goes out again after the next Ready.
    ready = false;
    providerRefs.clear();
    pendingSends = 0;
    backlogSends = 0;
    ApiWebsocketClientDisconnected();
    ForEachProvider([](ApiProvider* p) { p->ApiProviderDisconnected(); });
    ForEachConsumer([](ApiConsumer* c) { c->ApiConsumerDisconnected(); });
    // A client that is closing does not retry; the end of the connection may be the last thing its
    // close was waiting for.
    if (closing) {
        CheckClosed();
        return;
    }
    retryTimer.Start(retryDelay);
}

void ApiWebsocketClient::TimerOnTimeout(ITimer* timer)
{
    if (closing) return;
    if (timer == &retryTimer) {
        // Doubled as the timer fires, for the next failure: the waits are the first delay, then
        // twice and four times that, up to the maximum.
        retryDelay = retryDelay * 2 > API_WEBSOCKET_RETRY_MAX_MS ? API_WEBSOCKET_RETRY_MAX_MS : retryDelay * 2;
        // TrySend may have connected already, for example from a disconnect callback that queued a
        // message; that connection is kept.
        if (!websocketClient && !localSocket) Connect();
        return;
    }
    // The backlog made no progress: everything in it goes, the entry in
    // flight still has its send result to come.
    for (const BacklogEntry& e : backlog)
        debug->printf("ApiWebsocketClient::BacklogTimeout dropped apiId:%s mt:%s", e.apiId.c_str(), e.mt.c_str());
    backlog.clear();
    // With the entry gone, its result must be booked as a direct send. Otherwise SocketSendResult
    // would pop a newer entry that was not yet sent.
    if (backlogSends) {
        backlogSends = 0;
        pendingSends++;
    }
}

// ---------------------------------------------------------------- sending

void ApiWebsocketClient::SendRaw(const char* text, size_t length)
{
    if (localSocket) localSocket->Send(text, length);
    else if (websocketClient) websocketClient->Send(text, length, true);
}

void ApiWebsocketClient::SendDirect(const char* text, size_t length)
{
    // Registrations and models are dropped rather than queued while not ready, since Ready
    // registers each provider again with its latest model.
    if (!ready) return;
    pendingSends++;
    SendRaw(text, length);
}

void ApiWebsocketClient::Queue(const char* text, size_t length, const char* apiId, const char* mt,
                               ApiProvider* provider, ApiConsumer* consumer)
{
    // Checked before anything is stored, so an oversized message neither starts the timer nor
    // blocks the entries behind it.
    if (length > API_WEBSOCKET_MAX_MESSAGE) {
        debug->printf("ApiWebsocketClient::Queue message of %zu bytes too long, dropped apiId:%s mt:%s", length,
                      Text(apiId), Text(mt));
        return;
    }
    // Started by the first entry only. Further entries do not extend the time; a completed send
    // does, in SocketSendResult.
    if (backlog.empty()) backlogTimer.Start(API_WEBSOCKET_BACKLOG_MS);
    // The entry owns a copy of the text, so the caller's buffer may go. The two pointers tell
    // DropEntriesOf whose entry it is, and TrySend whether it is a result or a request.
    backlog.push_back(BacklogEntry{ std::string(text, length), Text(apiId), Text(mt), provider, consumer });
    TrySend();
}

void ApiWebsocketClient::TrySend()
{
    if (closing) return;
    // A queued message does not sit out the retry delay but connects now. It still waits below, as
    // ready is set only when Info arrives.
    if (!websocketClient && !localSocket) {
        retryTimer.Cancel();
        Connect();
    }
    // One backlog entry at a time, and only after all direct sends have their results, so
    // registrations and models are through before the first result.
    if (!ready || pendingSends || backlogSends) return;
    for (auto it = backlog.begin(); it != backlog.end(); ++it) {
        // A request waits until the relay has announced its API; a result need not. A waiting
        // entry does not block others: with a request for x, not announced, before a result for y,
        // the result is moved ahead and sent, leaving y, x.
        if (!it->provider && !providerRefs.count(it->apiId)) continue;
        // The send result pops the front entry, so the one being sent has to be there.
        if (it != backlog.begin()) backlog.splice(backlog.begin(), backlog, it);
        backlogSends++;
        SendRaw(backlog.front().data.data(), backlog.front().data.size());
        return;
    }
}

void ApiWebsocketClient::WebsocketSendResult(IWebsocketClient*)
{
    // Both transports count alike; the socket argument is not used.
    SocketSendResult(nullptr);
}

void ApiWebsocketClient::SocketSendResult(ISocket*)
{
    // The backlog is asked first because its entry goes out only while pendingSends is 0. Direct
    // sends counted beside it were therefore made later, and their results come later.
    if (backlogSends) {
        backlogSends--;
        if (!backlog.empty()) backlog.pop_front();
        // A completed send is progress, so the remaining entries get the full time again.
        if (backlog.empty()) backlogTimer.Cancel();
        else backlogTimer.Start(API_WEBSOCKET_BACKLOG_MS);
    }
    else if (pendingSends) {
        pendingSends--;
    }
    TrySend();
}

// ---------------------------------------------------------------- receiving

void ApiWebsocketClient::WebsocketRecvResult(IWebsocketClient*, void*, size_t length, bool text, bool isFragment)
{
    if (closing || websocketClosing) return;
    received += length;
    if (isFragment) {
        // With the buffer filled and more fragments to come, the next read would have no room at
        // all.
        if (received >= API_WEBSOCKET_MAX_MESSAGE) {
            // Larger than the receive buffer: the connection ends rather
            // than the buffer overrunning.
            Log("ApiWebsocketClient(%p)::WebsocketRecvResult message too long", static_cast<void*>(this));
            websocketClosing = true;
            websocketClient->Close();
            return;
        }
        ReadWebsocket();
        return;
    }
    // The length is taken and the counter reset before Dispatch, for binary messages too, which
    // are dropped, so that the next read starts at the front of the buffer.
    size_t length_ = received;
    received = 0;
    if (text) {
        receiveBuffer[length_] = 0;
        Dispatch(receiveBuffer, length_);
    }
    // Only after Dispatch, because the message is parsed inside receiveBuffer and the next read
    // overwrites it.
    ReadWebsocket();
}

void ApiWebsocketClient::SocketRecvResult(ISocket*, void*, size_t length)
{
    // The connection is given up here; its SocketShutdown leads to ConnectionEnded and so to a
    // retry.
    if (!LocalReceived(nullptr, length)) {
        Log("ApiWebsocketClient(%p)::SocketRecvResult buffer full without an object", static_cast<void*>(this));
        if (localSocket && !localShuttingDown) {
            localShuttingDown = true;
            localSocket->Shutdown();
        }
        return;
    }
    ReadLocal();
}

bool ApiWebsocketClient::LocalReceived(const void* data, size_t length)
{
    // data: bytes that did not come through the socket's own read.
    if (data) {
        if (length > stream->FreeSize()) length = stream->FreeSize();
        memcpy(stream->FreeSpace(), data, length);
    }
    // One read may complete several objects or none; each is dispatched in the order it arrived,
    // and a partial one stays in the stream for the next read.
    return stream->Received(length, [this](char* text, size_t len) { Dispatch(text, len); });
}

void ApiWebsocketClient::Dispatch(char* text, size_t length)
{
    (void)length;
    json_io msg(text);
    // Text that does not parse, has no root object or no "mt" is skipped, and the connection goes
    // on.
    if (!msg.decode()) return;
    uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
    if (base == JSON_ID_NONE) return;
    const char* mt = msg.get_string(base, "mt");
    if (!mt) return;
    Log("ApiWebsocketClient(%p)::Recv mt:%s", static_cast<void*>(this), mt);
    if (!strcmp(mt, "AppChallengeResult")) {
        if (!websocketClient) return;
        const char* challenge = msg.get_string(base, "challenge");
        char digest[APP_HEX_DIGEST_SIZE];
        // The digest covers the same values that are written as fields below, so a change to one
        // has to be made in the other. The password goes into the digest but not into the message.
        AppLoginDigest("", "", "", "", Text(displayName), nullptr, Text(challenge), Text(password), digest);
        // Only the two texts of unknown length are counted; field names and digest fit the fixed
        // reserve. A name of 10 and a challenge of 20 bytes give 30 * 6 + 1024, that is 1204
        // bytes.
        std::unique_ptr<char[]> out = ApiJsonBuffer(ApiJsonLengths({ displayName, challenge }), 0);
        json_io login(out.get());
        uint16 o = login.add_object(JSON_ID_NONE, nullptr);
        login.add_string(o, "mt", "AppLogin");
        login.add_string(o, "app", "");
        login.add_string(o, "domain", "");
        login.add_string(o, "sip", "");
        login.add_string(o, "guid", "");
        login.add_string(o, "dn", Text(displayName));
        login.add_string(o, "challenge", Text(challenge));
        login.add_string(o, "digest", digest);
        unsigned n = login.encode();
        pendingSends++;
        SendRaw(out.get(), n);
    }
    else if (!strcmp(mt, "AppLoginResult")) {
        // On success there is nothing to do, as Info follows. A refusal closes the websocket, and
        // its close callback starts the retry timer.
        if (!msg.get_bool(base, "ok") && websocketClient && !websocketClosing) {
            Log("ApiWebsocketClient(%p)::AppLoginResult refused", static_cast<void*>(this));
            websocketClosing = true;
            websocketClient->Close();
        }
    }
    else if (!strcmp(mt, "Info")) {
        // The name is the one the relay gave this session; it goes into the messages sent from
        // here on.
        const char* name = msg.get_string(base, "name");
        if (name) Ready(name);
    }
    else if (!strcmp(mt, "ApiUpdate")) {
        uint16 apis = msg.get_object(base, "apis");
        if (apis != JSON_ID_NONE) {
            ForEachConsumer([&](ApiConsumer* c) {
                uint16 m = msg.get_object(apis, c->apiId);
                if (m != JSON_ID_NONE) c->ApiConsumerUpdate(&msg, m);
            });
            // The walk starts at the object itself and yields its members, whose names are the API
            // ids. Each update adds one per id and each obsolete takes one off: after updates with
            // x and with x and y, then an obsolete with x, both stand at 1.
            uint16 cursor = apis;
            const char* name;
            while ((cursor = msg.get_next(apis, cursor, nullptr, nullptr, &name, nullptr)) != JSON_ID_NONE) {
                if (name) providerRefs[name]++;
            }
            // Requests held back for an API announced just now may go.
            TrySend();
        }
        uint16 defaults = msg.get_object(base, "defaultApiProviders");
        if (defaults != JSON_ID_NONE) {
            ForEachConsumer([&](ApiConsumer* c) { c->ApiConsumerDefaultProvider(msg.get_string(defaults, c->apiId)); });
        }
    }
    else if (!strcmp(mt, "ApiObsolete")) {
        uint16 apis = msg.get_object(base, "apis");
        if (apis == JSON_ID_NONE) return;
        ForEachConsumer([&](ApiConsumer* c) {
            uint16 m = msg.get_object(apis, c->apiId);
            if (m != JSON_ID_NONE) c->ApiConsumerObsolete(&msg, m);
        });
        uint16 cursor = apis;
        const char* name;
        while ((cursor = msg.get_next(apis, cursor, nullptr, nullptr, &name, nullptr)) != JSON_ID_NONE) {
            if (!name) continue;
            auto it = providerRefs.find(name);
            // Erased at zero rather than kept, because TrySend only asks whether the id is there.
            if (it != providerRefs.end() && --it->second <= 0) providerRefs.erase(it);
        }
    }
    else if (!strcmp(mt, "ApiRequest")) {
        const char* apiId = msg.get_string(base, "apiId");
        uint16 m = msg.get_object(base, "msg");
        ApiProvider* p = apiId ? FindProvider(apiId) : nullptr;
        if (!p || m == JSON_ID_NONE || p->closing) return;
        // Client, consumer and src are what the provider passes back with its result to reach the
        // asker. The strings and the node belong to msg, which ends with this call, so a provider
        // answering later has to copy them.
        p->ApiProviderRecv(this, msg.get_string(base, "client"), msg.get_string(base, "consumer"),
                           msg.get_string(base, "src"), &msg, m);
    }
    else if (!strcmp(mt, "ApiResult")) {
        const char* apiId = msg.get_string(base, "apiId");
        uint16 m = msg.get_object(base, "msg");
        ApiConsumer* c = apiId ? FindConsumer(apiId) : nullptr;
        if (!c || m == JSON_ID_NONE || c->closing) return;
        c->ApiConsumerRecv(msg.get_string(base, "provider"), msg.get_string(base, "src"), &msg, m);
    }
    else if (!strcmp(mt, "ApiConsumerClosed")) {
        const char* apiId = msg.get_string(base, "apiId");
        const char* clientName = msg.get_string(base, "client");
        const char* consumer = msg.get_string(base, "consumer");
        // With an apiId a single consumer of that API is gone. Without one, as the relay sends it
        // when a session ends, it concerns each provider here.
        if (apiId) {
            ApiProvider* p = FindProvider(apiId);
            if (p && !p->closing) p->ApiProviderConsumerClosed(this, clientName, consumer);
        }
        else {
            ForEachProvider([&](ApiProvider* p) {
                if (!p->closing) p->ApiProviderConsumerClosed(this, clientName, consumer);
            });
        }
    }
}

void ApiWebsocketClient::Ready(const char* name)
{
    free(ownName);
    ownName = strdup(name);
    // Must be set before the walk below, since RegisterProvider and SendModel do nothing while it
    // is false.
    ready = true;
    ApiWebsocketClientConnected();
    ForEachProvider([this](ApiProvider* p) {
        // Registered before its callback, so that a result queued from within ApiProviderConnected
        // follows the registration.
        RegisterProvider(p);
        p->ApiProviderConnected();
    });
    ForEachConsumer([](ApiConsumer* c) { c->ApiConsumerConnected(); });
    TrySend();
}

void ApiWebsocketClient::RegisterProvider(ApiProvider* p)
{
    if (!ready) return;
    // The title and its substitute, the display name, are both counted although one is written;
    // the buffer is then large enough for either.
    std::unique_ptr<char[]> out = ApiJsonBuffer(ApiJsonLengths({ p->apiId, ownName, p->title, displayName }), 0);
    json_io json(out.get());
    uint16 o = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(o, "mt", "RegisterApi");
    json.add_string(o, "apiId", p->apiId);
    json.add_string(o, "provider", Text(ownName));
    json.add_string(o, "title", p->title ? p->title : Text(displayName));
    unsigned n = json.encode();
    SendDirect(out.get(), n);
    // Behind the registration, because the relay drops an ApiModel for an id it does not have
    // registered.
    SendModel(p);
}

void ApiWebsocketClient::SendModel(ApiProvider* p)
{
    if (!ready) return;
    // The model is JSON already and goes in unescaped, so it counts once instead of six times: an
    // id of 8, a name of 43 and a model of 1000 bytes give 51 * 6 + 1000 + 1024, that is 2330.
    std::unique_ptr<char[]> out = ApiJsonBuffer(ApiJsonLengths({ p->apiId, ownName }), ApiJsonLengths({ p->model }));
    json_io json(out.get());
    uint16 o = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(o, "mt", "ApiModel");
    json.add_string(o, "apiId", p->apiId);
    json.add_string(o, "provider", Text(ownName));
    json.add_json(o, "model", p->model ? p->model : "{}");
    unsigned n = json.encode();
    // The model stays stored but is left out; the provider remains registered without it.
    if (n > API_WEBSOCKET_MAX_MESSAGE) {
        debug->printf("ApiWebsocketClient::SendModel model of %s too long, not sent", p->apiId);
        return;
    }
    SendDirect(out.get(), n);
}

// ---------------------------------------------------------------- trees

ApiProvider* ApiWebsocketClient::FindProvider(const char* apiId)
{
    return static_cast<ApiProvider*>(btree_find(providers, apiId));
}

ApiConsumer* ApiWebsocketClient::FindConsumer(const char* apiId)
{
    return static_cast<ApiConsumer*>(btree_find(consumers, apiId));
}

// A visitor may close (which only posts) but not remove.
template <class F> void ApiWebsocketClient::ForEachProvider(F f)
{
    for (btree* n = btree_find_next(providers, nullptr); n;) {
        ApiProvider* p = static_cast<ApiProvider*>(n);
        // The key is copied before the call and the next node looked up by it, so the walk does
        // not depend on links that an insertion in the visitor may change.
        std::string key = p->apiId;
        f(p);
        n = btree_find_next(providers, key.c_str());
    }
}

template <class F> void ApiWebsocketClient::ForEachConsumer(F f)
{
    for (btree* n = btree_find_next(consumers, nullptr); n;) {
        ApiConsumer* c = static_cast<ApiConsumer*>(n);
        std::string key = c->apiId;
        f(c);
        n = btree_find_next(consumers, key.c_str());
    }
}

void ApiWebsocketClient::DropEntriesOf(ApiProvider* provider, ApiConsumer* consumer)
{
    // Marks the front entry, the only one that can be in flight.
    bool first = true;
    for (auto it = backlog.begin(); it != backlog.end();) {
        // The null tests are needed: requests have a null provider and results a null consumer, so
        // comparing with a null argument alone would drop the entries of others.
        bool mine = (provider && it->provider == provider) || (consumer && it->consumer == consumer);
        if (mine) {
            // The entry in flight still has its send result to come.
            if (first && backlogSends) {
                backlogSends = 0;
                pendingSends++;
            }
            it = backlog.erase(it);
        }
        else {
            ++it;
        }
        first = false;
    }
    if (backlog.empty()) backlogTimer.Cancel();
}

void ApiWebsocketClient::Remove(ApiProvider* p)
{
    providers = btree_get(providers, p);
    DropEntriesOf(p, nullptr);
    // Keeps the destructor from taking the node out of the tree a second time.
    p->client = nullptr;
    delete p;
    // The last removal may complete the close, so this stays the final step.
    if (closing) CheckClosed();
}

void ApiWebsocketClient::Remove(ApiConsumer* c)
{
    // Same order as for a provider: out of the tree, its entries dropped, detached, deleted.
    consumers = btree_get(consumers, c);
    DropEntriesOf(nullptr, c);
    c->client = nullptr;
    delete c;
    if (closing) CheckClosed();
}

// ---------------------------------------------------------------- close

void ApiWebsocketClient::Close()
{
    if (!closing) {
        // Stops further direct sends while the connections are still shutting down.
        ready = false;
        closing = true;
        retryTimer.Cancel();
        backlogTimer.Cancel();
        if (websocketClient && !websocketClosing) {
            websocketClosing = true;
            websocketClient->Close();
        }
        if (localSocket && !localShuttingDown) {
            localShuttingDown = true;
            localSocket->Shutdown();
        }
        // These calls only post, and the removal comes later through IoExec, so the trees do not
        // shrink during the walks.
        ForEachConsumer([](ApiConsumer* c) { c->Close(); });
        ForEachProvider([](ApiProvider* p) { p->Close(); });
    }
    CheckClosed();
}

void ApiWebsocketClient::CheckClosed()
{
    if (websocketClient || localSocket || providers || consumers || closeCompleteCalled) return;
    // Set before the callback, so that the client is not touched after it and a second call does
    // not report again.
    closeCompleteCalled = true;
    ApiWebsocketClientCloseComplete();
}

// ---------------------------------------------------------------- provider

ApiProvider::ApiProvider(ApiWebsocketClient* client, const char* apiId, const char* title)
    : client(client), apiId(strdup(Text(apiId))), title(Copy(title)), model(nullptr), closing(false)
{
    client->providers = btree_put(client->providers, this);
    // Does nothing before Ready, which then registers every provider in the tree; on a ready
    // connection the registration goes out now.
    client->RegisterProvider(this);
}

ApiProvider::~ApiProvider()
{
    // Applies when the provider is deleted directly; Remove has already taken it out and cleared
    // client.
    if (client) client->providers = btree_get(client->providers, this);
    free(apiId);
    free(title);
    free(model);
}

int ApiProvider::compare(const void* key)
{
    // Negative when the key sorts before this node, as "a" does before "b". The overload for nodes
    // must give the same order, or lookups would miss what was inserted.
    return strcmp(static_cast<const char*>(key), apiId);
}

int ApiProvider::compare(btree* node)
{
    return strcmp(static_cast<ApiProvider*>(node)->apiId, apiId);
}

void ApiProvider::Close()
{
    // Closing is posted to the iomux, so a provider may close itself inside one of its own
    // callbacks: it still exists when that callback returns. From here on it sends nothing and
    // gets no more requests.
    if (closing || !client) return;
    closing = true;
    client->iomux->SetExec(this, nullptr);
}

void ApiProvider::IoExec(void*)
{
    // Remove deletes this object, so nothing may follow.
    if (client) client->Remove(this);
}

void ApiProvider::SetModel(json_io* json, uint16 node)
{
    SetModelText(ApiJsonNodeText(json, node).c_str());
}

void ApiProvider::SetModelText(const char* text)
{
    // The old model is released before the copy is made, so text must not point into it.
    free(model);
    model = Copy(text);
    // Before Ready this sends nothing, and the stored model goes out with the registration.
    if (client && !closing) client->SendModel(this);
}

void ApiProvider::SendApiResult(const char* clientName, const char* consumer, const char* src, json_io* json,
                                uint16 node)
{
    SendApiResultText(clientName, consumer, src, ApiJsonNodeText(json, node).c_str());
}

void ApiProvider::SendApiResultText(const char* clientName, const char* consumer, const char* src, const char* text)
{
    if (!client || closing) return;
    std::unique_ptr<char[]> out =
        ApiJsonBuffer(ApiJsonLengths({ src, apiId, client->ownName, consumer, clientName }), ApiJsonLengths({ text }));
    json_io json(out.get());
    uint16 o = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(o, "mt", "ApiResult");
    json.add_string(o, "src", src);
    json.add_string(o, "apiId", apiId);
    json.add_string(o, "provider", client->ownName);
    json.add_string(o, "consumer", consumer);
    json.add_string(o, "client", clientName);
    json.add_json(o, "msg", text);
    unsigned n = json.encode();
    // Passing this as provider lets the result go without waiting for an announcement and lets
    // Remove drop it if the provider closes first. The inner "mt" serves only the log.
    client->Queue(out.get(), n, apiId, InnerMt(text).c_str(), this, nullptr);
}

// ---------------------------------------------------------------- consumer

ApiConsumer::ApiConsumer(ApiWebsocketClient* client, const char* apiId)
    : client(client), apiId(strdup(Text(apiId))), closing(false)
{
    // Unlike a provider, a consumer is not registered with the relay; it is found here by apiId
    // when messages come in.
    client->consumers = btree_put(client->consumers, this);
}

ApiConsumer::~ApiConsumer()
{
    if (client) client->consumers = btree_get(client->consumers, this);
    free(apiId);
}

int ApiConsumer::compare(const void* key)
{
    return strcmp(static_cast<const char*>(key), apiId);
}

int ApiConsumer::compare(btree* node)
{
    return strcmp(static_cast<ApiConsumer*>(node)->apiId, apiId);
}

void ApiConsumer::Close()
{
    // Posted like the provider's close, so the object outlives the callback it may be called from.
    if (closing || !client) return;
    closing = true;
    client->iomux->SetExec(this, nullptr);
}

void ApiConsumer::IoExec(void*)
{
    if (client) client->Remove(this);
}

void ApiConsumer::SendApiRequest(const char* provider, const char* src, json_io* json, uint16 node)
{
    SendApiRequestText(provider, src, ApiJsonNodeText(json, node).c_str());
}

void ApiConsumer::SendApiRequestText(const char* provider, const char* src, const char* text)
{
    // Requests made after Close or after the removal from the client are dropped without notice to
    // the caller.
    if (!client || closing) return;
    std::unique_ptr<char[]> out =
        ApiJsonBuffer(ApiJsonLengths({ src, apiId, provider, client->ownName }), ApiJsonLengths({ text }));
    json_io json(out.get());
    uint16 o = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(o, "mt", "ApiRequest");
    json.add_string(o, "src", src);
    json.add_string(o, "apiId", apiId);
    json.add_string(o, "provider", provider);
    json.add_string(o, "consumer", client->ownName);
    json.add_json(o, "msg", text);
    unsigned n = json.encode();
    // With a null provider the entry counts as a request: TrySend holds it until the relay
    // announces the API, and the backlog timer drops it if no progress is made in time.
    client->Queue(out.get(), n, apiId, InnerMt(text).c_str(), nullptr, this);
}
