/*
 * Runs one websocket session of an app: it joins fragments into messages, does the challenge and
 * login, and hands the rest to JSON APIs or the derived class. ReadNext asks for one receive,
 * WebsocketRecvResult completes the message and Dispatch chooses by its "mt"; reading goes on only
 * when whoever took the message calls ReadNext or AppWebsocketMessageComplete. A login that must
 * wait for its turn with LoginGuard is kept as text and dispatched again by LoginTurn. Sends are
 * counted by sender, because a send result does not say whose message it was for.
 */
#include "appservice/appwebsocket.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/formatter.h"
#include "runtime/identifiers.h"
#include "runtime/json_io.h"
#include "runtime/time_helpers.h"
#include "webserver/plugin/app_service_socket.h"

namespace {

// Answers echo texts of the request; escaped, a text takes at most six
// times its decoded size.
std::vector<char> AnswerBuffer(size_t requestLength)
{
    // The 1024 on top are for the answer's own names and fixed texts: a request of 100 bytes gets
    // 1624.
    return std::vector<char>(6 * requestLength + 1024);
}

void Replace(char** field, const char* text)
{
    // Frees before it copies, so text must not point into *field.
    free(*field);
    *field = string_dup(text);
}

}  // namespace

AppWebsocket::AppWebsocket(IWebserverPlugin* plugin, IInstanceLog* log, JsonApiContext* contexts)
    : log(log), websocket(nullptr), contexts(contexts), pendingDigest(nullptr), info(nullptr), loggedIn(false),
      receiving(false), partial(nullptr), partialLength(0), selfSends(0), nextSrc(0), apiTree(nullptr),
      domain(nullptr), sip(nullptr), guid(nullptr), dn(nullptr), app(nullptr), ownAppObject(false)
{
    // An empty challenge means that none is outstanding; Login then accepts no digest.
    challenge[0] = 0;
    sessionKey[0] = 0;
    // The websocket itself arrives later, in WebsocketAcceptComplete. Until then it is null, and
    // sends return false.
    if (plugin) plugin->WebsocketAccept(this);
}

AppWebsocket::~AppWebsocket()
{
    // The guard was given this object when a login had to wait; it must not call LoginTurn on it
    // once it is gone.
    LoginGuard::WithdrawInstalled(this);
    free(pendingDigest);
    free(info);
    free(partial);
    ClearLoginFields();
    websocket = nullptr;
    // An API is given a result for each send still outstanding, so that its own count of sends
    // comes out even before it hears of the close.
    auto finish = [](JsonApi* api) {
        for (; api->pendingSends > 0; api->pendingSends--) api->JsonApiSendResult();
    };
    while (apiTree) {
        JsonApi* api = static_cast<JsonApi*>(btree_first(apiTree));
        // The tree is ordered by name and src, so the API must be taken out before its src is
        // freed.
        apiTree = btree_get(apiTree, api);
        free(api->src);
        api->src = nullptr;
        // CountApiSend also puts an API with a src into the list. It has to leave both places
        // here, or the loop below would close it a second time.
        if (api->getList() == &apiList) {
            finish(api);
            apiList.remove(api);
        }
        // The API is in neither the tree nor the list by now and is not touched after this call,
        // so it may delete itself in it.
        api->JsonApiConnectionClosed();
    }
    while (JsonApi* api = apiList.front()) {
        finish(api);
        apiList.remove(api);
        api->JsonApiConnectionClosed();
    }
    // The log target is not owned and is used up to this line, so it has to outlive the session.
    Log("AppWebsocket(%08x)::~AppWebsocket", Id());
}

unsigned AppWebsocket::Id() const
{
    // Only the low 32 bits of the address: a label for log lines, not a unique key where pointers
    // are wider.
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
}

void AppWebsocket::Log(const char* fmt, ...)
{
    if (!log || !(log->logFlags & LOG_APP_WEBSOCKET_SESSION)) return;
    va_list args;
    va_start(args, fmt);
    Debug::Instance()->vprintf(log->GetLogName(), log->GetLogDomain(), fmt, args, false);
    va_end(args);
}

void AppWebsocket::ClearLoginFields()
{
    Replace(&domain, nullptr);
    Replace(&sip, nullptr);
    Replace(&guid, nullptr);
    Replace(&dn, nullptr);
    Replace(&app, nullptr);
}

// ---------------------------------------------------------------- websocket

void AppWebsocket::WebsocketAcceptComplete(IWebsocket* ws)
{
    websocket = ws;
    ReadNext();
}

void* AppWebsocket::WebsocketRecvBuffer(size_t size)
{
    // One byte more than asked for, because WebsocketRecvResult writes a closing zero after the
    // text.
    char* buffer = static_cast<char*>(malloc(size + 1));
    buffer[size] = 0;
    return buffer;
}

void AppWebsocket::WebsocketRecvCanceled(IWebsocket*, void* buffer)
{
    // The receive is over without a result, so ReadNext may ask again, and the buffer is ours to
    // free.
    receiving = false;
    free(buffer);
}

void AppWebsocket::WebsocketCloseComplete(IWebsocket* ws, uint32)
{
    // A login still waiting is withdrawn and its text dropped; a turn that came after the close
    // would have no peer to answer.
    LoginGuard::WithdrawInstalled(this);
    waitingLogin.clear();
    // The session owns the websocket once it is accepted and deletes it here. The null pointer
    // makes later sends, reads and closes do nothing.
    delete ws;
    websocket = nullptr;
    receiving = false;
    free(partial);
    partial = nullptr;
    partialLength = 0;
    Log("AppWebsocket(%08x)::AppWebsocketClosed", Id());
    // Comes last, since the derived class may delete the session in it.
    AppWebsocketClosed();
}

void AppWebsocket::ReadNext()
{
    // A handler that completes a message twice must not ask for two
    // receives: the websocket takes one at a time.
    if (!websocket || receiving) return;
    // Set before the call, so that a result delivered inside Recv clears the flag after it was set
    // and not before.
    receiving = true;
    websocket->Recv(nullptr, 0);
}

void AppWebsocket::AppWebsocketMessageComplete()
{
    // A handler that was given a message calls this when it is ready for the next one. Until then
    // nothing more is read, which holds back a peer that sends faster than it is served.
    Log("AppWebsocket(%08x)::AppWebsocketMessageComplete", Id());
    ReadNext();
}

void AppWebsocket::AppWebsocketClose()
{
    if (!websocket) return;
    AppWebsocketClosing();
    // Asked again because AppWebsocketClosing runs code of the derived class, after which the
    // websocket may be gone.
    if (websocket) websocket->Close();
}

void AppWebsocket::Error()
{
    Log("AppWebsocket(%08x)::Error", Id());
    AppWebsocketClose();
}

void AppWebsocket::WebsocketRecvResult(IWebsocket*, void* buffer, size_t len, bool text, bool fragment)
{
    receiving = false;
    char* data = static_cast<char*>(buffer);
    if (!data) len = 0;
    // An earlier fragment is waiting, so this piece is appended to it. Pieces of 100, 50 and 20
    // bytes make partial 100, then 150 bytes long, and the last one completes a message of 170.
    if (partial) {
        size_t total = partialLength + len;
        // The sum is checked before the joined buffer is allocated, so many small fragments cannot
        // grow a message past the limit.
        if (total > APP_WEBSOCKET_MAX_MESSAGE) {
            free(partial);
            free(data);
            partial = nullptr;
            partialLength = 0;
            Error();
            return;
        }
        char* joined = static_cast<char*>(malloc(total + 1));
        memcpy(joined, partial, partialLength);
        if (len) memcpy(joined + partialLength, data, len);
        joined[total] = 0;
        free(partial);
        free(data);
        partial = nullptr;
        partialLength = 0;
        data = joined;
        len = total;
    }
    // Catches a message or first fragment that is too long by itself; joined ones were checked
    // above.
    if (len > APP_WEBSOCKET_MAX_MESSAGE) {
        free(data);
        Error();
        return;
    }
    if (fragment) {
        // A partial that is not null marks a message under way, so an empty first fragment still
        // needs a buffer.
        if (!data) data = static_cast<char*>(calloc(1, 1));
        partial = data;
        partialLength = static_cast<uint32>(len);
        ReadNext();
        return;
    }
    // Message texts are logged only once logged in, so the first login's messages with their
    // digests stay out of the log.
    if (loggedIn) Log("AppWebsocket(%08x)::AppWebsocketRecvResult %.*s", Id(), static_cast<int>(len), data ? data : "");
    if (!text) {
        // Binary messages are for logged-in peers only, like everything
        // beyond the login messages.
        if (!loggedIn) {
            free(data);
            Error();
            return;
        }
        // No read is asked for here: the handler does so with AppWebsocketMessageComplete. The
        // data is freed right after the call, so it must copy what it keeps.
        AppWebsocketBinaryMessage(data, len);
        free(data);
        return;
    }
    if (!data) {
        Error();
        return;
    }
    // There is room for this byte: WebsocketRecvBuffer and the joining above both allocate one
    // more than the length.
    data[len] = 0;
    Dispatch(data, len);
    // The message text ends here, so handlers must copy what they keep, as Login does with its
    // fields.
    free(data);
}

// ---------------------------------------------------------------- dispatch

void AppWebsocket::Dispatch(char* text, size_t len)
{
    json_io json(text);
    uint16 base = json.decode() ? json.get_object(JSON_ID_NONE, nullptr) : JSON_ID_NONE;
    const char* mt = base != JSON_ID_NONE ? json.get_string(base, "mt") : nullptr;
    // Text that is no JSON object, or has no "mt", ends the session.
    if (!mt) {
        Error();
        return;
    }
    const char* src = json.get_string(base, "src");
    if (!strcmp(mt, "KeepAlive")) {
        ReadNext();
        return;
    }
    if (!strcmp(mt, "CheckBuild")) {
        CheckBuild(&json, base, len);
        ReadNext();
        return;
    }
    if (!strcmp(mt, "AppChallenge")) {
        Challenge(&json, base);
        // Challenge and Login ask for the next read themselves, because not every outcome of
        // theirs goes on reading.
        return;
    }
    if (!strcmp(mt, "AppLogin")) {
        Login(&json, base, len);
        return;
    }
    if (!strcmp(mt, "AppCheckLogin")) {
        // It compares a digest over the password: a guess like a login,
        // unless it is over this run's credential, which takes no turn.
        if (!CheckLoginOverCredential(json.get_string(base, "app"), json.get_string(base, "domain"),
                                      json.get_string(base, "challenge"), json.get_string(base, "digest")) &&
            LoginTurnFor(&json, base, len) == LoginGuard::Turn::Wait)
            return;
        // Asked for here because AppWebsocketCheckLogin only answers and does not read on.
        ReadNext();
        AppWebsocketCheckLogin(src, json.get_string(base, "app"), json.get_string(base, "domain"),
                               json.get_string(base, "challenge"), json.get_string(base, "digest"));
        return;
    }
    // The gate of the session: the message types above are served to anyone, everything below
    // needs a completed login.
    if (!loggedIn) {
        Error();
        return;
    }
    if (const char* api = json.get_string(base, "api")) {
        ToApi(&json, base, api, mt, src);
        return;
    }
    if (!strcmp(mt, "AppInfo")) {
        AppInfo(&json, base, src, len);
        return;
    }
    bool test = !strcmp(mt, "Test");
    // On a login for the app's own object PbxInfo is not answered here but goes on to the derived
    // class below.
    if (test || (!strcmp(mt, "PbxInfo") && !ownAppObject)) {
        std::vector<char> out = AnswerBuffer(len);
        json_io answer(out.data());
        uint16 a = answer.add_object(JSON_ID_NONE, nullptr);
        answer.add_string(a, "mt", test ? "TestResult" : "PbxInfoResult");
        answer.add_string(a, "src", src);
        if (!test) {
            answer.add_bool(a, "error", true);
            answer.add_string(a, "errorText", "not allowed on this connection");
        }
        SendSelf(&answer, out.data());
        ReadNext();
        return;
    }
    // The derived class now holds the message and must call AppWebsocketMessageComplete, or the
    // session reads no further.
    AppWebsocketMessage(&json, base, mt, src);
}

void AppWebsocket::CheckBuild(json_io* msg, uint16 base, size_t len)
{
    // Tells a page whether the build number in its URL is still the served one. With build 1002,
    // "/web/app/1001/start.htm?x=1" has its last two slashes at 8 and 13; the segment "/1001/"
    // differs from "/1002/", so the answer carries "/web/app/1002/start.htm?x=1". If they are
    // equal, the answer has no "url".
    const char* build = AppWebsocketBuild();
    if (!build) build = APP_SERVICE_VERSION_BUILD;
    char buildText[APP_WEBSOCKET_MAX_BUILD + 1];
    snprintf(buildText, sizeof(buildText), "/%s/", build);
    std::vector<char> out = AnswerBuffer(len);
    json_io answer(out.data());
    uint16 a = answer.add_object(JSON_ID_NONE, nullptr);
    answer.add_string(a, "mt", "CheckBuildResult");
    // Declared outside the branch, because its text must live until SendSelf encodes the answer.
    std::vector<char> newUrl;
    if (const char* url = msg->get_string(base, "url")) {
        // Only slashes before the query count; one inside a parameter must not be taken for a path
        // segment.
        size_t end = strcspn(url, "?");
        size_t last = SIZE_MAX, before = SIZE_MAX;
        for (size_t i = 0; i < end; i++) {
            if (url[i] != '/') continue;
            before = last;
            last = i;
        }
        // A URL is rewritten only when its last directory begins with a digit and is not the first
        // thing in it. Others carry no build and are left alone.
        if (before != SIZE_MAX && before != 0 && last != 0 && url[before + 1] >= '0' && url[before + 1] <= '9') {
            size_t segment = last - before + 1;
            if (segment != strlen(buildText) || memcmp(url + before, buildText, segment)) {
                // The build inside its slashes, as far as it fitted above.
                size_t inner = strlen(buildText) - 2;
                newUrl.resize(strlen(url) + inner + 4);
                snprintf(newUrl.data(), newUrl.size(), "%.*s/%.*s/%s", static_cast<int>(before), url,
                         static_cast<int>(inner), buildText + 1, url + last + 1);
                answer.add_string(a, "url", newUrl.data());
            }
        }
    }
    SendSelf(&answer, out.data());
}

void AppWebsocket::Challenge(json_io* msg, uint16 base)
{
    const char* user = msg->get_string(base, "user");
    const char* appObj = msg->get_string(base, "appObj");
    // When the check says no, there is neither an answer nor a next read from here.
    if ((user || appObj) && !AppWebsocketCheckUser(user, appObj)) return;
    // A new challenge begins a new login, so the names from an earlier attempt must not remain.
    ClearLoginFields();
    // Two numbers of eight hex digits each make 16 characters: 0x1f and 0xa0 give
    // "0000001f000000a0".
    snprintf(challenge, sizeof(challenge), "%08x%08x", static_cast<unsigned>(random_number()),
             static_cast<unsigned>(random_number()));
    char out[256];
    json_io answer(out);
    uint16 a = answer.add_object(JSON_ID_NONE, nullptr);
    answer.add_string(a, "mt", "AppChallengeResult");
    // Tells the peer that its connection is authenticated already; Login then checks the digest
    // over an empty password.
    if (websocket && websocket->IsAuthenticated()) answer.add_bool(a, "sysClient", true);
    answer.add_string(a, "challenge", challenge);
    SendSelf(&answer, out);
    ReadNext();
}

// Checks the digest over the names, the info, the challenge and a password. It ends in one of four
// ways: failure with an answer and a close, a password not known yet, a wait for the guard's turn,
// or success with a session key. Reading goes on only after success.
void AppWebsocket::Login(json_io* msg, uint16 base, size_t len)
{
    const char* loginApp = msg->get_string(base, "app");
    const char* loginDomain = msg->get_string(base, "domain");
    const char* loginSip = msg->get_string(base, "sip");
    const char* loginGuid = msg->get_string(base, "guid");
    const char* loginDn = msg->get_string(base, "dn");
    const char* digest = msg->get_string(base, "digest");
    uint16 infoNode = msg->get_object(base, "info");
    std::vector<char> infoText;
    bool infoFits = true;
    bool own = false;
    if (infoNode != JSON_ID_NONE) {
        infoText.resize(6 * len + 16);
        char* cursor = infoText.data();
        // The info goes into the digest as text, so it is written out again from the parsed
        // message; the cursor's advance is its length.
        msg->encode_item(infoNode, &cursor);
        size_t infoLength = static_cast<size_t>(cursor - infoText.data());
        *cursor = 0;
        // An info that is too long fails the login instead of being cut, since the digest covers
        // all of it.
        infoFits = infoLength <= APP_WEBSOCKET_MAX_INFO;
        const char* appobj = msg->get_string(infoNode, "appobj");
        if (appobj && loginSip) {
            // The part before '~' must equal the sip in full. For the sip "files", "files~2" gives
            // n = 5 and matches, while "files2" gives n = 6 and does not.
            size_t n = strcspn(appobj, "~");
            own = n == strlen(loginSip) && !memcmp(appobj, loginSip, n);
        }
    }
    std::vector<char> out = AnswerBuffer(len);
    json_io answer(out.data());
    uint16 a = answer.add_object(JSON_ID_NONE, nullptr);
    answer.add_string(a, "mt", "AppLoginResult");
    answer.add_string(a, "app", loginApp);
    answer.add_string(a, "domain", AppWebsocketDomain());
    // Every refusal uses up the challenge, so another attempt needs a new one, and the answer goes
    // out without "ok" before the close.
    auto fail = [&]() {
        challenge[0] = 0;
        SendSelf(&answer, out.data());
        Error();
    };
    if (!infoFits || !loginDomain || !loginSip || !loginGuid || !loginDn) {
        fail();
        return;
    }
    // The names are stored before the digest is checked, so they are only the peer's claim until
    // loggedIn is set.
    Replace(&domain, loginDomain);
    Replace(&sip, loginSip);
    Replace(&guid, loginGuid);
    Replace(&dn, loginDn);
    Replace(&app, loginApp);
    Replace(&info, infoNode != JSON_ID_NONE ? infoText.data() : nullptr);
    if (!loginApp || !digest) {
        fail();
        return;
    }
    // An empty password is a value to check against; null means that the password is not known yet
    // and the login has to be finished later.
    const char* password = websocket && websocket->IsAuthenticated() ? "" : AppWebsocketPassword();
    if (!password) {
        // The digest is kept for that later check. The challenge stays as well, since the digest
        // was made over it.
        Replace(&pendingDigest, digest);
        AppWebsocketLoginPending(msg, infoNode);
        return;
    }
    const char* matched = nullptr;
    // Without an outstanding challenge nothing can match, so a login message sent a second time
    // fails.
    if (challenge[0]) {
        auto fits = [&](const char* candidate) {
            char expected[APP_HEX_DIGEST_SIZE];
            AppLoginDigest(loginApp, loginDomain, loginSip, loginGuid, loginDn, info, challenge, candidate,
                           expected);
            return AppDigestEqual(expected, digest);
        };
        // This run's credential given to the pages is drawn at random, far
        // beyond guessing: a page's login with it takes no turn, so that a
        // page guessing passwords in the same browser never holds the
        // person's own pages up, and it leaves the guessers' count alone.
        const char* credential = AppLoginAlsoAccepted(password);
        if (credential && fits(credential))
            matched = credential;
        else {
            // A waiting login returns without an answer and without a read. Its challenge is
            // untouched, so the digest still fits when LoginTurn brings the message back.
            if (LoginTurnFor(msg, base, len) == LoginGuard::Turn::Wait) return;
            // The service password and the domain's own: one comparison
            // for the guard.
            matched = LoginGuard::CheckInstalled(Peer(), { password, AppWebsocketDomainPassword(loginDomain) }, fits);
        }
    }
    if (!matched) {
        fail();
        return;
    }
    // The key is made from the challenge and the password that matched, so it must be computed
    // before the challenge is cleared.
    AppSessionKey(challenge, matched, sessionKey);
    challenge[0] = 0;
    answer.add_bool(a, "ok", true);
    loggedIn = true;
    ownAppObject = own;
    // Sent before AppWebsocketConnectComplete, so that the login result reaches the peer ahead of
    // anything the derived class sends there.
    SendSelf(&answer, out.data());
    // On false the derived class is not ready yet and continues reading itself with
    // AppWebsocketMessageComplete.
    if (AppWebsocketConnectComplete(msg, infoNode)) ReadNext();
}

void AppWebsocket::AppWebsocketCheckLogin(const char* src, const char* checkApp, const char* checkDomain,
                                          const char* checkChallenge, const char* digest)
{
    if (!websocket) return;
    std::vector<char> out = AnswerBuffer(src ? strlen(src) : 0);
    json_io answer(out.data());
    uint16 a = answer.add_object(JSON_ID_NONE, nullptr);
    answer.add_string(a, "mt", "AppCheckLoginResult");
    answer.add_string(a, "src", src);
    // Without a password of its own the session cannot vouch for anything;
    // a digest over an empty password proves nothing.
    const char* password = AppWebsocketPassword();
    if (checkApp && checkChallenge && digest) {
        // A check that names no domain is made for the domain of this session's login.
        if (!checkDomain || !*checkDomain) checkDomain = domain;
        // The credential is tried first, and a match ends the test there, so the guard does not
        // see it as a guess.
        if (CheckLoginOverCredential(checkApp, checkDomain, checkChallenge, digest) ||
            LoginGuard::CheckInstalled(Peer(), { password }, [&](const char* candidate) {
                return CheckLoginDigestFits(checkApp, checkDomain, checkChallenge, candidate, digest);
            }))
            answer.add_bool(a, "ok", true);
    }
    SendSelf(&answer, out.data());
}

bool AppWebsocket::CheckLoginDigestFits(const char* checkApp, const char* checkDomain, const char* checkChallenge,
                                        const char* password, const char* digest)
{
    char expected[APP_HEX_DIGEST_SIZE];
    AppCheckLoginDigest(checkApp, checkDomain, checkChallenge, password, expected);
    return AppDigestEqual(expected, digest);
}

bool AppWebsocket::CheckLoginOverCredential(const char* checkApp, const char* checkDomain,
                                            const char* checkChallenge, const char* digest)
{
    // Drawn at random, far beyond guessing, as for a login: no turn, and
    // the guessers' count is left alone.
    const char* credential = AppLoginAlsoAccepted(AppWebsocketPassword());
    if (!credential || !checkApp || !checkChallenge || !digest) return false;
    if (!checkDomain || !*checkDomain) checkDomain = domain;
    return CheckLoginDigestFits(checkApp, checkDomain, checkChallenge, credential, digest);
}

LoginGuard::Turn AppWebsocket::LoginTurnFor(json_io* msg, uint16 base, size_t len)
{
    // Set while LoginTurn dispatches the kept message again. Without it that message would ask for
    // a turn once more instead of being checked.
    if (turnGranted) return LoginGuard::Turn::Now;
    LoginGuard::Turn turn = LoginGuard::AskInstalled(Peer(), this);
    if (turn == LoginGuard::Turn::Wait) {
        // The message is written out again because its buffer is freed after Dispatch. One place
        // is enough: no read is asked for while a login waits, so a second one cannot arrive.
        waitingLogin.assign(6 * len + 16, 0);
        char* cursor = waitingLogin.data();
        msg->encode_item(base, &cursor);
        *cursor = 0;
        Log("AppWebsocket(%08x)::Login waits for its turn", Id());
    }
    return turn;
}

LoginPeer AppWebsocket::Peer() const
{
    IWebsocket* w = websocket;
    // The guard tells guessers apart by this value. It is made from the remote address and port,
    // the encryption and the request's header fields; with no websocket it has no address.
    return w ? LoginPeer::OfServed(w->GetRemoteAddress(), w->GetRemotePort(), w->IsEncrypted(),
                                   LoginSenderOf([w](const char* name) { return w->GetHeaderField(name); }))
             : LoginPeer::Address(nullptr);
}

void AppWebsocket::LoginTurn()
{
    // Nothing is kept any more when the websocket closed in the meantime.
    if (waitingLogin.empty()) return;
    std::vector<char> text;
    // Moved to a local before dispatching: a close during Dispatch clears waitingLogin while the
    // text is still being read, and the same message must not run twice.
    text.swap(waitingLogin);
    // Holds for this one dispatch only; a later login has to ask for its own turn.
    turnGranted = true;
    Dispatch(text.data(), strlen(text.data()));
    turnGranted = false;
    std::fill(text.begin(), text.end(), 0);
}

void AppWebsocket::AppInfo(json_io* msg, uint16 base, const char* src, size_t len)
{
    const char* name = msg->get_string(base, "app");
    if (!name || !*name) name = app;
    if (!name || !*name) return;
    // The 8192 extra bytes are for the info and service info that the derived class writes into
    // this answer, so these have to fit.
    std::vector<char> out = AnswerBuffer(len + 8192);
    json_io answer(out.data());
    uint16 a = answer.add_object(JSON_ID_NONE, nullptr);
    answer.add_string(a, "mt", "AppInfoResult");
    answer.add_string(a, "src", src);
    if (ownAppObject) {
        answer.add_string(a, "app", name);
        AppWebsocketAppInfo(name, &answer, answer.add_object(a, "info"));
        AppWebsocketServiceInfo(name, &answer, answer.add_object(a, "serviceInfo"));
        answer.add_string(a, "deviceapp", AppWebsocketDeviceApp(name));
    }
    else {
        answer.add_bool(a, "error", true);
        answer.add_string(a, "errorText", "not allowed on this connection");
    }
    SendSelf(&answer, out.data());
    ReadNext();
}

// ---------------------------------------------------------------- JSON APIs

void AppWebsocket::ToApi(json_io* msg, uint16 base, const char* api, const char* mt, const char* src)
{
    JsonApi* target = nullptr;
    // The search goes from the particular to the general: an API registered under this name and
    // src, then one of that name without a src, and last a new one from the contexts, if
    // JsonApiPermission allows it.
    if (src) {
        JsonApiKey key = { api, src };
        target = static_cast<JsonApi*>(btree_find(apiTree, &key));
    }
    for (JsonApi* a = apiList.front(); !target && a; a = a->goNext()) {
        // An API with a source id answers only to its (name, src).
        if (!a->src && a->Name() && !strcmp(a->Name(), api)) target = a;
    }
    if (!target && contexts && JsonApiPermission(api)) {
        if (UJsonApiContext* c = contexts->Find(api)) target = c->JsonApiRequested(this);
    }
    // An API nobody offers is passed over without an answer, and the session reads on.
    if (!target) {
        ReadNext();
        return;
    }
    // From here the API holds the message, and reading waits for it.
    target->Message(msg, base, mt, src);
}

void AppWebsocket::RegisterJsonApi(JsonApi* api, bool withSrc)
{
    // An API may be registered again in the other way, so it first leaves its old place. The tree
    // comes before the free, as its order depends on src.
    if (api->src) {
        apiTree = btree_get(apiTree, api);
        free(api->src);
        api->src = nullptr;
    }
    else {
        apiList.remove(api);
    }
    if (withSrc) {
        char text[32];
        // The counter only goes up, so ids are not reused within a session: "src.0", then "src.1".
        snprintf(text, sizeof(text), "src.%llu", static_cast<unsigned long long>(nextSrc++));
        api->src = string_dup(text);
        apiTree = btree_put(apiTree, api);
    }
    else {
        apiList.push_back(api);
    }
}

void AppWebsocket::UnRegisterJsonApi(JsonApi* api)
{
    // Done for APIs with a src as well, since an outstanding send puts them into the list.
    apiList.remove(api);
    if (api->src) {
        apiTree = btree_get(apiTree, api);
        free(api->src);
        api->src = nullptr;
    }
}

void AppWebsocket::CountApiSend(JsonApi* api)
{
    if (api->pendingSends == 0) {
        // APIs with results to come stand first, in the order of their
        // first outstanding send.
        JsonApi* firstIdle = apiList.front();
        while (firstIdle && firstIdle->pendingSends > 0) firstIdle = firstIdle->goNext();
        if (firstIdle != api) apiList.insert_before(api, firstIdle);
    }
    api->pendingSends++;
}

bool AppWebsocket::JsonApiMessageSend(json_io* msg, char* buffer, JsonApi* api)
{
    // Only a message that was really sent is counted. A count without a send result to come would
    // shift later results to the wrong receiver.
    if (!AppWebsocketMessageSend(msg, buffer)) return false;
    if (api) CountApiSend(api);
    else selfSends++;
    return true;
}

bool AppWebsocket::JsonApiMessageSendText(const char* text, JsonApi* api)
{
    if (!AppWebsocketMessageSendText(text)) return false;
    if (api) CountApiSend(api);
    else selfSends++;
    return true;
}

const char* AppWebsocket::GetXForwardedFor()
{
    return websocket ? websocket->GetHeaderField("X-Forwarded-For") : nullptr;
}

// ---------------------------------------------------------------- sending

bool AppWebsocket::Send(const void* data, size_t len, bool text)
{
    if (!websocket) return false;
    // Too long a message is refused with false rather than cut, and the session stays open.
    if (len > APP_WEBSOCKET_MAX_MESSAGE) {
        Log("AppWebsocket(%08x)::Send message of %zu bytes too long, not sent", Id(), len);
        return false;
    }
    websocket->Send(data, len, text);
    return true;
}

bool AppWebsocket::SendSelf(json_io* msg, char* buffer)
{
    if (!AppWebsocketMessageSend(msg, buffer)) return false;
    // Marks the send as the session's own, so that WebsocketSendResult keeps its result from the
    // APIs and the derived class.
    selfSends++;
    return true;
}

bool AppWebsocket::AppWebsocketMessageSend(json_io* msg, char* buffer)
{
    if (!websocket) return false;
    // Encodes into the buffer that msg was created on, so buffer must be that same one.
    unsigned len = msg->encode();
    return Send(buffer, len, true);
}

bool AppWebsocket::AppWebsocketMessageSendText(const char* text)
{
    return text && Send(text, strlen(text), true);
}

bool AppWebsocket::AppWebsocketBinaryMessageSend(const void* data, size_t len)
{
    return Send(data, len, false);
}

void AppWebsocket::WebsocketSendResult(IWebsocket*)
{
    Log("AppWebsocket(%08x)::WebsocketSendResult() connected=%x sendCount=%u", Id(), loggedIn ? 1u : 0u, selfSends);
    // A result names no message, so it is assigned by the counts: the session's own sends first,
    // then the API at the front of the list, and the derived class when neither is owed one.
    if (selfSends) {
        selfSends--;
        return;
    }
    if (!loggedIn) return;
    Log("AppWebsocket(%08x)::AppWebsocketSendResult()", Id());
    JsonApi* front = apiList.front();
    if (front && front->pendingSends > 0) {
        // With two sends of A and then one of B outstanding, the results go A, A, B. At zero A
        // moves behind the busy ones, before its callback, which may send again or unregister it.
        if (--front->pendingSends == 0) apiList.push_back(front);
        front->JsonApiSendResult();
        return;
    }
    AppWebsocketSendResult();
}

// ---------------------------------------------------------------- session key

bool AppWebsocket::AppWebsocketEncrypt(const char* seed, const char* plain, char* out, size_t outSize)
{
    // The key comes from the last login's challenge and matched password, so text encrypted under
    // one login cannot be read with the key of the next.
    return AppSessionEncrypt(sessionKey, seed, plain, out, outSize);
}

bool AppWebsocket::AppWebsocketDecrypt(const char* seed, const char* hex, char* out, size_t outSize)
{
    return AppSessionDecrypt(sessionKey, seed, hex, out, outSize);
}

bool AppWebsocket::AppWebsocketHash(const char* seed, const char* data, char* out, size_t outSize)
{
    return AppSessionHash(sessionKey, seed, data, out, outSize);
}
