/*
 * Runs the client end of the app websocket login and hands the logged-in session to its user.
 * Connect stores the login data and starts the websocket; once that is up, the session asks for a
 * challenge, answers it with a digest of its own or one from an authenticator, and waits for the
 * result. After login, messages go to the user, who must call MessageComplete to have the next one
 * read. When a websocket closes, its object is deleted, and with reconnection on, a timer creates
 * a new one after a growing delay. The flags loggedIn, receiving and authenticating tie these
 * callbacks together.
 */
#include "appservice/appwebsocket_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/json_io.h"
#include "runtime/time_helpers.h"

namespace {

constexpr uint64 LOG_CLIENT = 0x8000ULL;
// Bounds a single send as well as the sum of joined fragments.
constexpr size_t MAX_MESSAGE = 65535;

// The old copy is freed before the new text is duplicated, so text must not point into the field
// being replaced.
void Replace(char** field, const char* text)
{
    free(*field);
    *field = string_dup(text);
}

// Lets optional texts go to strlen and to %s, neither of which accepts null.
const char* Text(const char* t)
{
    return t ? t : "";
}

}  // namespace

AppWebsocketClient::AppWebsocketClient(IIoMux* iomux, UAppWebsocketClient* user, ISocketProvider* tcp,
                                       ISocketProvider* tls, IDns* dns, IInstanceLog* log)
    : iomux(iomux), tcp(tcp), tls(tls), dns(dns), user(user), log(log), authenticator(nullptr),
      reconnectTimer(iomux, this), loggedIn(false), autoReconnect(false), authenticating(false), receiving(false),
      partial(nullptr), partialLength(0), ownSends(0), reconnectDelay(APP_WEBSOCKET_RECONNECT_FIRST), app(nullptr),
      domain(nullptr), sip(nullptr), guid(nullptr), dn(nullptr), password(nullptr), uri(nullptr), userName(nullptr),
      appObj(nullptr), info(nullptr), client(nullptr)
{
    sessionKey[0] = 0;
    // The websocket object exists from here on, because both Connect variants use the present one
    // and do not create it.
    NewWebsocketClient();
}

AppWebsocketClient::~AppWebsocketClient()
{
    // The owner may delete the session only after WebsocketCloseComplete has deleted the websocket
    // and cleared the pointer. The constructor already creates one, so this holds even for a
    // session that was never connected.
    ASSERT(!client, "AppWebsocketClient::~AppWebsocketClient client not NULL");
    delete authenticator;
    free(partial);
    char** texts[] = { &app, &domain, &sip, &guid, &dn, &password, &uri, &userName, &appObj, &info };
    for (char** t : texts) Replace(t, nullptr);
}

unsigned AppWebsocketClient::Id() const
{
    // Just the low 32 bits of the address: enough to tell sessions apart in the log, but not a
    // usable pointer on a 64-bit platform.
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
}

void AppWebsocketClient::Log(const char* fmt, ...)
{
    if (!log || !(log->logFlags & LOG_CLIENT)) return;
    va_list args;
    va_start(args, fmt);
    Debug::Instance()->vprintf(log->GetLogName(), log->GetLogDomain(), fmt, args, false);
    va_end(args);
}

// Resets the state that belongs to one connection. The credentials, the authenticator and the
// reconnect delay outlive it, so a retry logs in with the same data.
void AppWebsocketClient::NewWebsocketClient()
{
    client = IWebsocketClient::Create(iomux, this, tcp, tls, dns, log, APP_WEBSOCKET_CLIENT_PING_INTERVAL);
    receiving = false;
    ownSends = 0;
    loggedIn = false;
}

// ---------------------------------------------------------------- operations

void AppWebsocketClient::Connect(const char* toUri, const char* pwd, const char* loginApp, const char* loginDomain,
                                 const char* loginSip, const char* loginGuid, const char* loginDn, bool reconnect,
                                 const char* loginUser, const char* loginAppObj, const char* loginInfo)
{
    Replace(&uri, toUri);
    Replace(&password, pwd);
    Replace(&app, loginApp);
    Replace(&domain, loginDomain);
    Replace(&sip, loginSip);
    Replace(&guid, loginGuid);
    Replace(&dn, loginDn);
    Replace(&userName, loginUser);
    Replace(&appObj, loginAppObj);
    Replace(&info, loginInfo);
    autoReconnect = reconnect;
    closeAsked = false;
    loginRefused = false;
    connectFailure = nullptr;
    Log("AppWebsocketClient(%08x)::Connect uri:%s app:%s domain:%s sip:%s guid:%s dn:%s autoReconnect:%u", Id(),
        Text(uri), Text(app), Text(domain), Text(sip), Text(guid), Text(dn), autoReconnect ? 1u : 0u);
    // Between two connections there is no websocket object. The new values are then just stored,
    // and a running reconnect timer picks up the new uri when it fires.
    if (client) client->Connect(uri ? uri : "");
}

void AppWebsocketClient::Connect(const char* toUri, const char* loginApp, IAppWebsocketAuthenticator* auth,
                                 bool reconnect)
{
    Replace(&uri, toUri);
    Replace(&app, loginApp);
    autoReconnect = reconnect;
    closeAsked = false;
    loginRefused = false;
    connectFailure = nullptr;
    // The session owns the authenticator. Passing the same object again keeps it; a different one,
    // or null, deletes the one held before.
    if (authenticator != auth) delete authenticator;
    authenticator = auth;
    if (authenticator) authenticator->SetUser(this);
    Log("AppWebsocketClient(%08x)::Connect uri:%s app:%s authenticator:%x autoReconnect:%u", Id(), Text(uri),
        Text(app), static_cast<unsigned>(reinterpret_cast<uintptr_t>(auth)), autoReconnect ? 1u : 0u);
    if (client) client->Connect(uri ? uri : "");
}

void AppWebsocketClient::ReadNext()
{
    // At most one receive is outstanding. The flag is cleared when the receive ends with a result,
    // a cancel or a close, so a repeated call in between does nothing.
    if (!client || receiving) return;
    receiving = true;
    client->Recv(nullptr, 0);
}

void AppWebsocketClient::MessageComplete()
{
    // Until login the session issues its own reads, so a call from the user has no effect then.
    if (loggedIn) ReadNext();
}

bool AppWebsocketClient::Send(const void* data, size_t len, bool text)
{
    // The object exists before its connection does, so both are checked: nothing is sent between
    // creation and WebsocketConnectComplete.
    if (!client || !connected) return false;
    if (len > MAX_MESSAGE) {
        Log("AppWebsocketClient(%08x)::Send message of %zu bytes too long, not sent", Id(), len);
        return false;
    }
    client->Send(data, len, text);
    return true;
}

// The buffer must be the one msg was built on, since encode leaves the text there and returns just
// its length.
bool AppWebsocketClient::MessageSend(json_io* msg, char* buffer)
{
    if (!client || !connected) return false;
    unsigned len = msg->encode();
    return Send(buffer, len, true);
}

bool AppWebsocketClient::MessageSendText(const char* text)
{
    return text && Send(text, strlen(text), true);
}

bool AppWebsocketClient::MessageSendBinary(const void* data, size_t len)
{
    return Send(data, len, false);
}

bool AppWebsocketClient::SendOwn(json_io* msg, char* buffer)
{
    if (!MessageSend(msg, buffer)) return false;
    // Counted only when the send was accepted. Counting a refused one would make
    // WebsocketSendResult swallow a later result that belongs to the user.
    ownSends++;
    return true;
}

// The key comes from ChallengeResult or from the authenticator's login. It stays in place after a
// disconnect until the next login replaces it; Decrypt and Hash use the same one.
bool AppWebsocketClient::Encrypt(const char* seed, const char* plain, char* out, size_t outSize)
{
    return AppSessionEncrypt(sessionKey, seed, plain, out, outSize);
}

bool AppWebsocketClient::Decrypt(const char* seed, const char* hex, char* out, size_t outSize)
{
    return AppSessionDecrypt(sessionKey, seed, hex, out, outSize);
}

bool AppWebsocketClient::Hash(const char* seed, const char* data, char* out, size_t outSize)
{
    return AppSessionHash(sessionKey, seed, data, out, outSize);
}

void AppWebsocketClient::Close()
{
    Log("AppWebsocketClient(%08x)::Close", Id());
    closeAsked = true;
    autoReconnect = false;
    // Without this a pending retry would create a new websocket after the close was asked for.
    reconnectTimer.Cancel();
    // The closed report takes one of three ways. With a websocket it follows from
    // WebsocketCloseComplete; with neither websocket nor pending authenticator it is posted here;
    // while the authenticator still owes an answer, that answer leads to it through RetryOrClose.
    if (client) client->Close();
    else if (!authenticating) PostClosed();
}

void AppWebsocketClient::Cancel()
{
    Log("AppWebsocketClient(%08x)::Cancel", Id());
    // Without a connection a close asked for is already on its way.
    if (client) {
        closeAsked = true;
        autoReconnect = false;
        reconnectTimer.Cancel();
        client->Cancel();
    }
    else if (!closeAsked) Close();
}

void AppWebsocketClient::PostClosed()
{
    // The report is made from IoExec and not directly, so the user is not called back in the
    // middle of its own Close call or of an authenticator callback.
    iomux->SetExec(this, nullptr);
}

void AppWebsocketClient::IoExec(void*)
{
    Log("AppWebsocketClient(%08x)::AppWebsocketClientClosed", Id());
    user->AppWebsocketClientClosed(this);
}

// Unlike Close this leaves autoReconnect alone, so a protocol error or a refused login ends this
// connection but still allows a retry.
void AppWebsocketClient::CloseConnection()
{
    if (client) client->Close();
}

// ---------------------------------------------------------------- connection

void AppWebsocketClient::WebsocketConnectComplete(IWebsocketClient*)
{
    connected = true;
    std::vector<char> buffer(64 + 6 * (strlen(Text(userName)) + strlen(Text(appObj))));
    json_io msg(buffer.data());
    uint16 base = msg.add_object(JSON_ID_NONE, nullptr);
    msg.add_string(base, "mt", "AppChallenge");
    msg.add_string(base, "user", userName);
    msg.add_string(base, "appObj", appObj);
    SendOwn(&msg, buffer.data());
    ReadNext();
}

void AppWebsocketClient::WebsocketSendResult(IWebsocketClient*)
{
    // The challenge and login are ours; their results go nowhere.
    if (ownSends) {
        ownSends--;
        return;
    }
    if (!loggedIn) return;
    Log("AppWebsocketClient(%08x)::AppWebsocketClientSendResult", Id());
    user->AppWebsocketClientSendResult(this);
}

void* AppWebsocketClient::WebsocketRecvBuffer(size_t length)
{
    // The extra byte is for the terminator that WebsocketRecvResult writes behind the data, which
    // may fill the whole requested length.
    char* b = static_cast<char*>(malloc(length + 1));
    b[length] = 0;
    return b;
}

void AppWebsocketClient::WebsocketRecvCanceled(IWebsocketClient*, void* buffer)
{
    receiving = false;
    free(buffer);
}

void AppWebsocketClient::WebsocketRecvResult(IWebsocketClient*, void* buffer, size_t length, bool text,
                                             bool isFragment)
{
    // Cleared before the message is handled, as a ReadNext made during handling would otherwise be
    // ignored. The buffer belongs to the session from here and is freed on each path.
    receiving = false;
    char* data = static_cast<char*>(buffer);
    if (!data) length = 0;
    // Fragments collect in partial until a frame arrives that is not marked as a fragment. With
    // pieces of 100, 50 and a final 20 bytes, partial grows to 100 and 150, and the last call
    // handles 170 bytes as one message. A sum of 65535 still passes; 65536 closes the connection.
    if (partial || isFragment) {
        size_t total = partialLength + length;
        if (total > MAX_MESSAGE) {
            free(partial);
            free(data);
            partial = nullptr;
            partialLength = 0;
            CloseConnection();
            return;
        }
        // For the first fragment partial is null and realloc acts as malloc. The byte beyond total
        // holds the terminator.
        char* joined = static_cast<char*>(realloc(partial, total + 1));
        if (length) memcpy(joined + partialLength, data, length);
        joined[total] = 0;
        free(data);
        partial = joined;
        partialLength = static_cast<uint32>(total);
        if (isFragment) {
            ReadNext();
            return;
        }
        // Ownership moves to data, so the common free below releases it and the next message
        // starts without leftovers.
        data = partial;
        length = total;
        partial = nullptr;
        partialLength = 0;
    }
    if (!text) {
        if (!loggedIn) {
            free(data);
            CloseConnection();
            return;
        }
        // The data is valid only during this call. The next read waits for the user's
        // MessageComplete.
        user->AppWebsocketClientBinaryMessage(this, data, length);
        free(data);
        return;
    }
    if (!data) {
        CloseConnection();
        return;
    }
    data[length] = 0;
    HandleMessage(data, length);
    free(data);
}

void AppWebsocketClient::HandleMessage(char* text, size_t len)
{
    // The log lines show the text as it came; parsing changes it in place.
    bool logging = log && (log->logFlags & LOG_CLIENT);
    std::vector<char> copy;
    // Includes the terminator, so the copy can be printed with %s.
    if (logging) copy.assign(text, text + len + 1);
    json_io msg(text);
    if (!msg.decode()) {
        Log("AppWebsocketClient(%08x)::WebsocketRecvResult json decode failed buffer:%s", Id(),
            logging ? copy.data() : "");
        CloseConnection();
        return;
    }
    uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
    // A document whose top level is not an object has no mt either and is turned away the same
    // way.
    const char* mt = base != JSON_ID_NONE ? msg.get_string(base, "mt") : nullptr;
    if (!mt) {
        Log("AppWebsocketClient(%08x)::WebsocketRecvResult empty mt buffer:%s", Id(), logging ? copy.data() : "");
        CloseConnection();
        return;
    }
    // Both login answers are recognised only before login; afterwards a message with such an mt
    // goes to the user like any other.
    if (!loggedIn && !strcmp(mt, "AppChallengeResult")) {
        ChallengeResult(&msg, base);
        return;
    }
    if (!loggedIn && !strcmp(mt, "AppLoginResult")) {
        if (!msg.get_bool(base, "ok")) {
            Log("AppWebsocketClient(%08x)::AppLoginResult refused", Id());
            loginRefused = true;
            CloseConnection();
            return;
        }
        loggedIn = true;
        // Reset after a successful login and not after a mere connect, so a server that accepts
        // connections but refuses the login is retried at growing intervals.
        reconnectDelay = APP_WEBSOCKET_RECONNECT_FIRST;
        Log("AppWebsocketClient(%08x)::AppWebsocketClientConnectComplete", Id());
        // loggedIn is set before this call because MessageComplete depends on it. No read is
        // issued here: the user starts the first one.
        user->AppWebsocketClientConnectComplete(this);
        return;
    }
    if (!loggedIn) {
        CloseConnection();
        return;
    }
    const char* src = msg.get_string(base, "src");
    Log("AppWebsocketClient(%08x)::AppWebsocketClientMessage mt:%s src:%s", Id(), mt, Text(src));
    // The strings and the document lie in the receive buffer, which is freed after this returns;
    // the user must copy what it keeps.
    user->AppWebsocketClientMessage(this, &msg, base, mt, src);
}

void AppWebsocketClient::ChallengeResult(json_io* msg, uint16 base)
{
    // Holds a challenge sent as a JSON number, since key and digest are computed over text. A
    // 32-bit value has at most ten digits, as in 4294967295, plus the terminator.
    char number[16];
    const char* challenge = msg->get_string(base, "challenge");
    if (!challenge) {
        bool present = false;
        unsigned n = msg->get_unsigned(base, "challenge", &present);
        if (present) {
            snprintf(number, sizeof(number), "%u", n);
            challenge = number;
        }
    }
    if (!challenge) challenge = "";
    if (authenticator) {
        // Set before the request, because the authenticator may answer within the call and the
        // answer clears the flag.
        authenticating = true;
        authenticator->GetLogin(app, challenge);
        ReadNext();
        return;
    }
    // An empty info counts as none for the digest as well as for the message, so the digest covers
    // exactly what is sent.
    const char* loginInfo = info && *info ? info : nullptr;
    // Key and digest are derived from the same challenge and password. Just the digest is sent;
    // the key stays here for Encrypt, Decrypt and Hash.
    AppSessionKey(challenge, password, sessionKey);
    char digest[APP_HEX_DIGEST_SIZE];
    AppLoginDigest(app, domain, sip, guid, dn, loginInfo, challenge, password, digest);
    SendLogin(domain, sip, guid, dn, app, loginInfo, digest, nullptr);
    ReadNext();
}

void AppWebsocketClient::SendLogin(const char* loginDomain, const char* loginSip, const char* loginGuid,
                                   const char* loginDn, const char* loginApp, const char* loginInfo,
                                   const char* digest, const char* pbxObj)
{
    size_t room = 256;
    for (const char* t : { loginDomain, loginSip, loginGuid, loginDn, loginApp, digest, pbxObj })
        room += 6 * strlen(Text(t));
    // The info is inserted as finished JSON and not escaped, so it counts once while the strings
    // above count six times. Strings of 100 characters in all and an info of 50 need 256 + 600 +
    // 50 = 906 bytes.
    room += strlen(Text(loginInfo));
    std::vector<char> buffer(room);
    json_io msg(buffer.data());
    uint16 base = msg.add_object(JSON_ID_NONE, nullptr);
    msg.add_string(base, "mt", "AppLogin");
    msg.add_string(base, "app", loginApp);
    msg.add_string(base, "domain", loginDomain);
    msg.add_string(base, "sip", loginSip);
    msg.add_string(base, "guid", loginGuid);
    msg.add_string(base, "dn", loginDn);
    msg.add_string(base, "digest", digest);
    if (loginInfo && *loginInfo) msg.add_json(base, "info", loginInfo);
    msg.add_string(base, "pbxObj", pbxObj);
    SendOwn(&msg, buffer.data());
}

void AppWebsocketClient::WebsocketCloseComplete(IWebsocketClient* c, uint32 reason)
{
    connectFailure = c->FailureText();
    // The connection's state is cleared before the user is told, so a send attempted from the
    // callback is refused instead of reaching a deleted object.
    delete c;
    client = nullptr;
    connected = false;
    loggedIn = false;
    receiving = false;
    ownSends = 0;
    free(partial);
    partial = nullptr;
    partialLength = 0;
    if (autoReconnect) {
        // The delay still has its first value when no retry was scheduled since the last login.
        // The user thus hears of the disconnect once, while failed retries are just logged.
        if (reconnectDelay == APP_WEBSOCKET_RECONNECT_FIRST) {
            Log("AppWebsocketClient(%08x)::AppWebsocketClientDisconnected reason:%u reconnect in %u seconds", Id(),
                reason, 1u);
            user->AppWebsocketClientDisconnected(this);
        }
        else {
            Log("AppWebsocketClient(%08x)::WebsocketCloseComplete reason:%u reconnect in %u seconds", Id(), reason,
                reconnectDelay / 1000);
        }
        // While the authenticator owes an answer no new websocket is started, so a late login
        // cannot be sent in reply to another connection's challenge. RetryOrClose schedules the
        // retry when the answer comes.
        if (!authenticating) {
            reconnectTimer.Start(reconnectDelay);
            // The delay is in milliseconds and doubles up to the maximum: 4000 is followed by
            // 8000, or by the maximum if that is smaller.
            reconnectDelay = reconnectDelay * 2 > APP_WEBSOCKET_RECONNECT_MAX ? APP_WEBSOCKET_RECONNECT_MAX
                                                                              : reconnectDelay * 2;
        }
        return;
    }
    Log("AppWebsocketClient(%08x)::AppWebsocketClientClosed reason:%u", Id(), reason);
    // With an authenticator request pending the report is put off, since the user may delete the
    // session on it while the authenticator would still call back.
    if (!authenticating) user->AppWebsocketClientClosed(this);
}

// Does what WebsocketCloseComplete left undone when the websocket closed during an authenticator
// request. It is called from authenticator callbacks, and only without a websocket.
void AppWebsocketClient::RetryOrClose()
{
    if (autoReconnect) {
        reconnectTimer.Start(reconnectDelay);
        reconnectDelay = reconnectDelay * 2 > APP_WEBSOCKET_RECONNECT_MAX ? APP_WEBSOCKET_RECONNECT_MAX
                                                                          : reconnectDelay * 2;
    }
    else {
        PostClosed();
    }
}

void AppWebsocketClient::TimerOnTimeout(ITimer*)
{
    if (client) return;
    NewWebsocketClient();
    client->Connect(uri ? uri : "");
}

// ---------------------------------------------------------------- authenticator

void AppWebsocketClient::AppWebsocketAuthenticatorLogin(IAppWebsocketAuthenticator*, const char* loginDomain,
                                                        const char* loginSip, const char* loginGuid,
                                                        const char* loginDn, const char* pbxObj, const char* loginApp,
                                                        const char* loginInfo, const char* digest,
                                                        const char* key)
{
    authenticating = false;
    // Takes at most 64 characters of the key; a null key becomes an empty one.
    snprintf(sessionKey, sizeof(sessionKey), "%.64s", Text(key));
    // If the connection went away meanwhile, its challenge is void and the login is dropped. The
    // texts are used before the authenticator is deleted below, as they may belong to it.
    if (client) SendLogin(loginDomain, loginSip, loginGuid, loginDn, loginApp, loginInfo, digest, pbxObj);
    // Without reconnection the authenticator is not asked again.
    if (!autoReconnect) {
        // The member is cleared first, so nothing reached during the delete finds the dying
        // object. The authenticator is deleted inside its own callback and must not touch itself
        // after making it.
        IAppWebsocketAuthenticator* a = authenticator;
        authenticator = nullptr;
        delete a;
    }
    if (!client) RetryOrClose();
}

void AppWebsocketClient::AppWebsocketAuthenticatorGetLoginError(IAppWebsocketAuthenticator*)
{
    // Must be cleared before the close, or WebsocketCloseComplete would go on waiting for an
    // answer that has already come.
    authenticating = false;
    Log("AppWebsocketClient(%08x)::AppWebsocketAuthenticatorGetLoginError authenticator object is invalid and cannot "
        "be reused anymore",
        Id());
    if (!autoReconnect) {
        delete authenticator;
        authenticator = nullptr;
    }
    // With a websocket the close leads to a retry or the closed report; without one that step has
    // already passed and is made up for here.
    if (client) CloseConnection();
    else RetryOrClose();
}

void AppWebsocketClient::AppWebsocketAuthenticatorClosed(IAppWebsocketAuthenticator*)
{
    authenticating = false;
    Log("AppWebsocketClient(%08x)::AppWebsocketAuthenticatorClosed authenticator object is invalid and cannot be "
        "reused anymore",
        Id());
    delete authenticator;
    authenticator = nullptr;
    // Without an authenticator nobody could answer the next challenge, so reconnection ends even
    // if it was asked for, and both branches below lead to the closed report.
    autoReconnect = false;
    if (client) CloseConnection();
    else PostClosed();
}
