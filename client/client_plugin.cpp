#include "client/client_plugin.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <unistd.h>

#include "client/browser.h"
#include <memory>
#include "client/client_config.h"
#include "client/debug_read_log.h"
#include "client/service_password.h"
#include "appservice/app_login.h"
#include "appservice/login_guard.h"
#include "runtime/hash.h"
#include "runtime/identifiers.h"
#include "runtime/json_io.h"
#include "runtime/str.h"
#include "network/http_parser.h"
#include "webserver/plugin/extended_header.h"

const char CLIENT_BUILD[] = "1611009";

namespace {

constexpr unsigned LOG_CHUNK = 8000;
// A download whose sends the browser stops taking is given up after this
// long, so that logging (suspended while it runs) resumes.
constexpr unsigned LOG_SEND_TIMEOUT_MS = 30000;
constexpr size_t MESSAGE_NODES_TEXT = APP_WEBSOCKET_MAX_MESSAGE + 1;
// A start code's request body: the code, with room for a line end.
constexpr size_t START_CODE_MAX_BODY = 128;
// The server form's body: a server address and the service password.
constexpr size_t SERVER_CHOICE_MAX_BODY = 4096;
constexpr size_t SMALL_POST_BUFFER = 1024;
// Where the browser goes once the server form's choice is known: the
// start page in the run's page folder (Client::PageFolder).
const char SERVER_CHOICE_NEXT[] = "/client/%s/start.htm";

uint64 MonotonicMs()
{
    return (uint64)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool StartsWithNoCase(const char* text, const std::string& prefix)
{
    return strlen(text) >= prefix.size() && !ascii_casecmp_n(text, prefix.c_str(), (int)prefix.size());
}

// The realm of the challenges to what a page sent (LoginSender::Page). A
// browser keeps what it sent for a realm of an origin and sends it again,
// unasked, with its next requests there: a page's guess (a prerender of an
// address with a password in it) would come back with the person's
// Download or typed address, counted as theirs and answered wrong before
// the browser ever asks the person. Made for this realm, a page's guesses
// count as nothing on the person's requests, which take only the realm of
// the person's own answers.
const char PAGE_REALM[] = "Velmora pages";

// The label of a host of the log's own: this, then LOG_HOST_DIGITS hex
// digits, below the run's own host.
const char LOG_HOST_LABEL[] = "log";
constexpr size_t LOG_HOST_DIGITS = 16;

// A marked address of the log (Client::SetLogMarks): this, then as many
// hex digits as a log host's label has and a slash, below the path the
// client is served at. A browser keeps the login given at an address for
// the folder the address is in, and sends it unasked with every request
// below that folder: behind the slash the folder is the mark's own, which
// whoever listens on the port after the run cannot name.
const char LOG_MARK_PATH[] = "/log/";
// The realm of the challenge at a marked address: this, then the mark. A
// browser keeps the login the person gave for a realm and sends it unasked
// with later requests below the same path; made for one mark's realm, it
// answers no other mark.
const char LOG_MARK_REALM[] = "Velmora log ";

}  // namespace

// A host of the log's own by its name (Host field): only the log is served
// there, so no page is of its origin.
bool IsLogHostName(const char* host)
{
    const size_t label = sizeof(LOG_HOST_LABEL) - 1 + LOG_HOST_DIGITS;
    if (!host || strlen(host) <= label + 1 || ascii_casecmp_n(host, LOG_HOST_LABEL, (int)sizeof(LOG_HOST_LABEL) - 1) ||
        host[label] != '.')
        return false;
    for (size_t i = sizeof(LOG_HOST_LABEL) - 1; i < label; i++)
        if (!isxdigit((unsigned char)host[i])) return false;
    return StartCode::IsRunHost(host + label + 1);
}

namespace {

// Whether the log has hosts of its own (wherever the web server listens
// for plain HTTP), where the settings page's Download is had. Without them
// it is had at marked addresses at another name of the https listener
// (logMarkHost), or, where there is none, in a frame at the page's own
// host.
bool logHostsInUse = false;
// Whether the settings page opens its Download in a window (the log's
// hosts of another site than the pages); else in a frame.
bool logWindows = false;
// The other name of the https listener the Download's window is sent to
// where the log has no hosts of its own (lower case; empty: none), at an
// address marked for it.
std::string logMarkHost;
// The port of the https listener they are at: the pages' one, or, where
// the certificate names no other name than the pages', one of the log's
// own at the same name.
unsigned logMarkPort = 0;

// The key the names of the log's hosts are drawn with: half of a name's
// digits are drawn, the other half their mark under this key. The program
// knows a name it drew without keeping each (a page can have it draw as
// many as it likes), and no page can make one up.
uint8 logHostKey[32];
constexpr size_t LOG_HOST_DRAWN = LOG_HOST_DIGITS / 2;

// The mark of drawn digits under the run's key, for a host's label or
// (kind "path") for an address's mark: neither stands for the other.
std::string LogHostMark(const char* drawn, const char* kind = "")
{
    static const char DIGITS[] = "0123456789abcdef";
    hmac mac;
    mac.init(HASH_SHA256, logHostKey, sizeof(logHostKey));
    mac.update(kind, strlen(kind) + 1);
    mac.update(drawn, LOG_HOST_DRAWN);
    uint8 digest[HASH_MAX_DIGEST];
    mac.final(digest);
    std::string mark;
    for (size_t i = 0; mark.size() < LOG_HOST_DIGITS - LOG_HOST_DRAWN; i++) {
        mark += DIGITS[digest[i] >> 4];
        mark += DIGITS[digest[i] & 15];
    }
    return mark;
}

// A host of the log's own whose name this run drew.
bool IsDrawnLogHostName(const char* host)
{
    if (!IsLogHostName(host)) return false;
    std::string digits(host + sizeof(LOG_HOST_LABEL) - 1, LOG_HOST_DIGITS);
    std::transform(digits.begin(), digits.end(), digits.begin(), [](unsigned char c) { return (char)tolower(c); });
    std::string mark = LogHostMark(digits.c_str());
    uint8 differ = 0;
    for (size_t i = 0; i < mark.size(); i++) differ |= (uint8)(mark[i] ^ digits[LOG_HOST_DRAWN + i]);
    return differ == 0;
}

// Digits drawn now: half at random, half their mark of that kind.
std::string DrawnDigits(const char* kind)
{
    static const char DIGITS[] = "0123456789abcdef";
    uint8 bits[LOG_HOST_DRAWN / 2];
    random_bytes(bits, sizeof(bits));
    std::string drawn;
    for (uint8 b : bits) {
        drawn += DIGITS[b >> 4];
        drawn += DIGITS[b & 15];
    }
    return drawn + LogHostMark(drawn.c_str(), kind);
}

// The name part of a Host field, lower case.
std::string NameOfHost(const char* host)
{
    if (!host) return std::string();
    // An IPv6 literal ends at its bracket, before the port.
    const size_t close = strcspn(host, "]");
    std::string name(host, host[0] == '[' ? close + (host[close] ? 1 : 0) : strcspn(host, ":"));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return (char)tolower(c); });
    return name;
}

// The port a Host field of a request over https names (0: no field). A
// browser leaves the port out at 443, https's own.
unsigned PortOfHost(const char* host)
{
    if (!host) return 0;
    const char* close = host[0] == '[' ? strchr(host, ']') : host;
    const char* colon = close ? strchr(close, ':') : nullptr;
    return colon ? (unsigned)atoi(colon + 1) : 443;
}

// The Host field names the name and the port the Download's marked
// addresses are at (the port tells them apart where the name is the
// pages' own).
bool AtLogMarkHost(const char* host)
{
    return !logMarkHost.empty() && NameOfHost(host) == logMarkHost && PortOfHost(host) == logMarkPort;
}

// The request is at the name and port the Download's marked addresses are
// at and names one (a mark of this run's, used or not).
bool AtLogMark(IWebserverGet* r)
{
    return AtLogMarkHost(r->GetHeaderField("Host")) && !Client::LogPathMark(r->GetResourceName()).empty();
}
template <class R> bool AtLogMark(R*) { return false; }

// A window's own navigation (a tab's, a window a page opened): no frame,
// no prerender or prefetch, no form posted.
template <class R> bool IsWindowNavigation(R* r)
{
    auto is = [r](const char* name, const char* text) {
        const char* value = r->GetHeaderField(name);
        return value && !strcasecmp(value, text);
    };
    return is("Sec-Fetch-Mode", "navigate") && is("Sec-Fetch-Dest", "document") && !r->GetHeaderField("Sec-Purpose") &&
           !r->GetHeaderField("Purpose") && !r->GetHeaderField("Origin");
}

template <class R> LoginSender SenderOf(R* r)
{
    LoginSender sender = LoginSenderOf([r](const char* name) { return r->GetHeaderField(name); });
    if (!logHostsInUse && logMarkHost.empty()) return sender;
    const char* host = r->GetHeaderField("Host");
    // A frame of a page's origin is the page's: a page opened at the top
    // with a login in its address passes that login on to the frames of
    // its origin it adds. Only at a host of the log's own is a frame's
    // login the person's answer to the browser's prompt.
    if (sender == LoginSender::Frame && !IsLogHostName(host)) return LoginSender::Page;
    // The settings page's Download in a window of its own (where a frame
    // at a host of the log's own would be of another site than the page,
    // and the browser would ask no login for it), sent on to a host drawn
    // for it. A page's window may bring a login it made up in its address,
    // but only to a host it names, and no page learns or makes up the name
    // of one the program drew: what comes to such a host in a window is
    // the person's answer to the browser's prompt. Where the log has no
    // hosts of its own, the same holds of an address marked for the
    // Download at another name of the https listener.
    if (logWindows && sender == LoginSender::Page && IsWindowNavigation(r) &&
        (IsDrawnLogHostName(host) || AtLogMark(r)))
        return LoginSender::Person;
    return sender;
}

// The request's Digest check, in the realm of what sent it.
IDigestAuthenticator* AuthenticatorOf(IWebserverGet* r)
{
    IDigestAuthenticator* auth = r->GetDigestAuthenticator();
    if (!auth) return auth;
    if (AtLogMark(r))
        auth->UseRealm((LOG_MARK_REALM + Client::LogPathMark(r->GetResourceName())).c_str());
    else if (SenderOf(r) == LoginSender::Page)
        auth->UseRealm(PAGE_REALM);
    return auth;
}

// The 401 page with a fresh challenge (the request ends once it is sent,
// and the browser asks again on the same connection).
void Unauthorized(IWebserverGet* r)
{
    IDigestAuthenticator* auth = AuthenticatorOf(r);
    if (auth)
        auth->SendUnauthorized();
    else
        r->Cancel(WSP_CANCEL_ACCESS_DENIED);
}

// What a frame of the log gets where the log opens in a window of its own
// (its script's hash allows it alone to run).
#define LOG_WINDOW_SCRIPT "parent.postMessage(\"ordalis-log-window\", location.origin);"
#define LOG_WINDOW_SCRIPT_HASH "UkNzI2FbvNCxvThofgHIvrj3FnFkjw2BGDnTnL9hr5M="
const char LOG_WINDOW_PAGE[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>ordalis: the log</title></head><body>"
    "<p>The log opens in a tab of its own.</p><script>" LOG_WINDOW_SCRIPT "</script></body></html>";

// The log's own 401 page: the browser shows it once its login prompt was
// given up, so it says which login the prompt wants and where to find it.
const char LOG_UNAUTHORIZED_PAGE[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>ordalis: the log needs its login</title></head>"
    "<body><h1>401 Unauthorized</h1><p>The log of ordalis asks for the user name <b>log</b> and the service "
    "password: the value of ORDALIS_SERVICE_PASSWORD when ordalis was started with it set, else the password "
    "that ordalis printed on its terminal at the start, on the line \"ordalis: the log bundle: ...\". The login "
    "of the start page and the settings page does not open the log.</p><p>Press Download on the settings page "
    "again, or use the curl command of that line.</p></body></html>";

void LogUnauthorized(IWebserverGet* r)
{
    IDigestAuthenticator* auth = AuthenticatorOf(r);
    if (auth)
        auth->SendUnauthorizedPage(LOG_UNAUTHORIZED_PAGE, sizeof(LOG_UNAUTHORIZED_PAGE) - 1, WSP_RESPONSE_HTML);
    else
        r->Cancel(WSP_CANCEL_ACCESS_DENIED);
}

// Who sent a request, for the login guard.
template <class R> LoginPeer PeerOf(R* r)
{
    return LoginPeer::OfServed(r->GetRemoteAddress(), r->GetRemotePort(), r->IsEncrypted(), SenderOf(r));
}

// Whether the request's Digest credentials hold one of the passwords (those
// left null skipped), for user (any user name when null), compared through
// the login guard.
bool DigestMatches(IWebserverGet* r, const char* user, std::initializer_list<const char*> passwords)
{
    IDigestAuthenticator* auth = AuthenticatorOf(r);
    const char* given = auth ? auth->GetUser() : nullptr;
    if (!given) return false;
    // A wrong user name is a wrong guess as much as a wrong password. It is
    // not handed to the authenticator: a match there takes up the nonce's
    // count, and the next password tried would then read as a replay.
    bool userOk = !user || !strcmp(given, user);
    return LoginGuard::CheckInstalled(PeerOf(r), passwords,
                                      [&](const char* p) { return userOk && auth->CheckPassword(given, p); }) !=
           nullptr;
}

// Whether the request's Digest credentials hold this run's credential (any
// user name), which the pages hold: drawn at random, far beyond guessing,
// it is compared without a turn of the login guard, so that a page guessing
// passwords in the same browser never holds the person's pages up, and it
// leaves the guessers' count alone. A miss takes up nothing of the nonce.
bool HoldsRunCredential(IWebserverGet* r, const std::string& password)
{
    IDigestAuthenticator* auth = AuthenticatorOf(r);
    const char* given = auth ? auth->GetUser() : nullptr;
    const char* credential = AppLoginAlsoAccepted(password.c_str());
    return given && credential && auth->CheckPassword(given, credential);
}

// Whether the request carries the login of every protected resource of
// "/client": HTTP Digest with the service password (any user name), once
// it has its turn (this run's credential was tried before). When it does
// not, the 401 page goes out. A request without credentials is how Digest
// starts, no guess: only a comparison counts with the program's login
// guard.
bool LoggedIn(IWebserverGet* r, const std::string& password)
{
    if (DigestMatches(r, nullptr, { password.c_str() })) return true;
    Unauthorized(r);
    return false;
}

// Whether the request's credentials may be compared now (no credentials:
// nothing to compare, the challenge goes out at once).
LoginGuard::Turn LoginTurnOf(IWebserverGet* r, ULoginTurn* user)
{
    IDigestAuthenticator* auth = AuthenticatorOf(r);
    return auth && auth->GetUser() ? LoginGuard::AskInstalled(PeerOf(r), user) : LoginGuard::Turn::Now;
}

// Whether the client of a request waiting for its login's turn is still
// there to have the answer.
bool ClientThere(IWebserverGet* r)
{
    return r && ServedConnectionOpen(r->GetRemoteAddress(), r->GetRemotePort(), r->IsEncrypted());
}

// The path itself, with or without a query.
bool IsPath(const char* text, const char* path)
{
    size_t n = strlen(path);
    return !strncmp(text, path, n) && (text[n] == 0 || text[n] == '?');
}

}  // namespace

// ------------------------------------------------------- state object's GETs

// A GET of the state object (a contact photo, the certificate profile)
// behind the login: the handler sees the request only once it passed.
class TaskLoginGet : public UWebserverGet, public ULoginTurn {
public:
    TaskLoginGet(Client* client, UWebserverGet* handler) : client(client), handler(handler) {}
    ~TaskLoginGet() { LoginGuard::WithdrawInstalled(this); }

    void WebserverGetRequestAcceptComplete(IWebserverGet* r) override
    {
        request = r;
        if (client->IsForeignBrowserLogin(r)) {
            debug->printf("Client login at another address refused");
            r->Cancel(WSP_CANCEL_ACCESS_DENIED);
            return;
        }
        if (HoldsRunCredential(r, client->password)) {
            Pass();
            return;
        }
        // The login a browser asks the person for at a navigation here (the
        // address typed, a frame) it keeps for the run's origin, which
        // outlives the run, and sends unasked to whoever holds the port
        // next. So a browser's navigation is refused before any login is
        // asked; the pages fetch these with the login their tab holds, and
        // programs (curl) keep no login.
        const char* mode = r->GetHeaderField("Sec-Fetch-Mode");
        if (mode && !strcasecmp(mode, "navigate")) {
            debug->printf("Client login asked by a browser's navigation refused");
            r->Cancel(WSP_CANCEL_ACCESS_DENIED);
            return;
        }
        if (LoginTurnOf(r, this) == LoginGuard::Turn::Wait) return;
        Check();
    }

    void LoginTurn() override
    {
        if (request && !closing) Check();
    }

    bool LoginClientThere() override { return ClientThere(request); }
    void LoginGone() override
    {
        if (request && !closing) {
            closing = true;
            request->Close();
        }
    }

    void Check()
    {
        if (LoggedIn(request, client->password)) Pass();
    }

    void Pass()
    {
        passed = true;
        IWebserverGet* r = request;
        request = nullptr;
        handler->WebserverGetRequestAcceptComplete(r);
    }

    void WebserverGetSendResult(IWebserverGet* r) override
    {
        if (passed) {
            handler->WebserverGetSendResult(r);
            return;
        }
        if (request && !closing) {
            closing = true;
            request->Close();
        }
    }

    void WebserverGetCloseComplete(IWebserverGet* r) override
    {
        LoginGuard::WithdrawInstalled(this);
        request = nullptr;
        // The handler deletes the request (and in time itself) when it had
        // it; else it never started and goes here.
        if (passed) handler->WebserverGetCloseComplete(r);
        else {
            delete r;
            delete handler;
        }
        delete this;
    }

private:
    Client* client;
    UWebserverGet* handler;
    IWebserverGet* request = nullptr;
    bool passed = false;
    bool closing = false;
};

// ------------------------------------------------------------ log download

class TaskGetLog : public UWebserverGet, public UDebugReadLogUser, public UTimer, public ULoginTurn {
public:
    TaskGetLog(Client* client, const char* fileName, const char* resource)
        : client(client), fileName(fileName ? fileName : ""), resource(resource ? resource : ""),
          timer(client->iomux, this)
    {
        client->pending++;
    }
    ~TaskGetLog() override
    {
        LoginGuard::WithdrawInstalled(this);
        delete reader;
        if (counted) client->LogDownloadEnded();
        client->pending--;
        client->CheckDone();
    }

    void WebserverGetRequestAcceptComplete(IWebserverGet* r) override
    {
        request = r;
        // Once the person gave the password, the browser logs in by itself
        // for every request of the origin, a script's too: a page of the
        // origin (a PBX's, through the app proxy) could read the log and
        // send it on. The log is had as a page or a frame of its own, as a
        // download no script reads; a browser's script says what it is.
        if (!ByNavigation(r)) {
            refused = true;
            r->Cancel(WSP_CANCEL_ACCESS_DENIED);
            return;
        }
        const char* host = r->GetHeaderField("Host");
        bool browser = r->GetHeaderField("Sec-Fetch-Mode") != nullptr;
        LoginSender sender = SenderOf(r);
        atLogHost = client->IsLogHost(host);
        const std::string mark = logMarkHost.empty() ? std::string() : Client::LogPathMark(resource.c_str());
        if (!logMarkHost.empty() && !atLogHost && IsMarkForm(resource.c_str())) {
            // A marked address is taken at the other name alone, in a
            // window's own navigation, with a mark this run drew: a page
            // makes none up, nor frames, prerenders or fetches one, and
            // what it tries is refused before any login is looked at.
            if (mark.empty() || !AtLogMarkHost(host) || !IsWindowNavigation(r)) {
                refused = true;
                r->Cancel(WSP_CANCEL_ACCESS_DENIED);
                return;
            }
            // Taken once: the next request the browser brings here (a
            // reload) is sent on to a fresh mark, where it asks again.
            if (client->IsUsedLogMark(mark)) {
                Elsewhere();
                return;
            }
            atLogMark = mark;
        }
        else if (atLogHost) {
            // No page is of this origin; what a page's window brings here
            // (a made-up login in its address) is a page's.
            if (sender == LoginSender::Page) {
                refused = true;
                r->Cancel(WSP_CANCEL_ACCESS_DENIED);
                return;
            }
            if (browser && client->IsUsedLogHost(host)) {
                Elsewhere();
                return;
            }
            // Shown in a frame of the run's pages (the settings page's
            // Download; its refusal says which login it wants), of another
            // origin than this.
            if (!client->runHost.empty()) {
                std::string ancestors = "frame-ancestors http://" + client->runHost + " https://" + client->runHost;
                r->AddResponseHeaderField("Content-Security-Policy", ancestors.c_str());
            }
        }
        else {
            if (client->IsForeignBrowserLogin(r)) {
                refused = true;
                r->Cancel(WSP_CANCEL_ACCESS_DENIED);
                return;
            }
            // A frame of the origin is a page's as much as the person's:
            // a page opened at the top with a login in its address (which
            // it may write) passes that login on to every frame of its own
            // origin it adds. And the login the browser asks the person for
            // here it keeps for the run's origin, which outlives the run:
            // whoever holds the port next gets it, unasked, with the
            // person's next request there. So every browser's navigation,
            // the address the person typed too, goes on, unlooked at, to a
            // host of the log's own (or a marked address), drawn for it,
            // where the browser asks the person and keeps the login for
            // that one Download. Programs (curl) keep no login.
            if (browser && client->logHostPort) {
                if (logWindows && IsFrameNavigation(r))
                    LogInAWindow();
                else
                    Elsewhere();
                return;
            }
        }
        if (LoginTurnOf(r, this) == LoginGuard::Turn::Wait) return;
        CheckLogin();
    }

    // Where a host of the log's own is of another site than the pages, the
    // browser asks no login for a frame of it: a frame gets, unlooked at,
    // a page that has the settings page open the log in a window of its
    // own (which then comes here and goes on to such a host). Whatever
    // other page frames the log gets the same, and a window of the log
    // from the page it tells.
    void LogInAWindow()
    {
        refused = true;
        request->SetStatusCode(200);
        request->AddResponseHeaderField("Cache-Control", "no-store");
        request->AddResponseHeaderField("Content-Security-Policy",
                                        "default-src 'none'; script-src 'sha256-" LOG_WINDOW_SCRIPT_HASH "'");
        chunk = LOG_WINDOW_PAGE;
        request->SetTransferInfo(WSP_RESPONSE_HTML, chunk.size());
        request->Send(chunk.data(), chunk.size());
    }

    // The resource has the form of a marked address: "/log/" and
    // anything more.
    static bool IsMarkForm(const char* resource)
    {
        return !strncmp(resource, LOG_MARK_PATH, sizeof(LOG_MARK_PATH) - 1);
    }

    static bool IsFrameNavigation(IWebserverGet* r)
    {
        const char* dest = r->GetHeaderField("Sec-Fetch-Dest");
        return dest && (!strcasecmp(dest, "iframe") || !strcasecmp(dest, "frame"));
    }

    // To the log at a host of its own, drawn for this request.
    void Elsewhere()
    {
        refused = true;
        std::string to = client->FreshLogAddress(resource.c_str());
        request->SetStatusCode(302);
        request->AddResponseHeaderField("Location", to.c_str());
        request->AddResponseHeaderField("Cache-Control", "no-store");
        chunk = "The log is at " + to + "\n";
        request->SetTransferInfo(WSP_RESPONSE_TEXT, chunk.size());
        request->Send(chunk.data(), chunk.size());
    }

    void LoginTurn() override
    {
        if (request && !closing) CheckLogin();
    }

    bool LoginClientThere() override { return ClientThere(request); }
    void LoginGone() override
    {
        refused = true;
        if (request && !closing) {
            closing = true;
            request->Close();
        }
    }

    // No Sec-Fetch-Mode: not a browser's request (curl, the system client).
    static bool ByNavigation(IWebserverGet* r)
    {
        auto is = [r](const char* name, const char* text) {
            const char* value = r->GetHeaderField(name);
            return value && strlen(value) == strlen(text) && !ascii_casecmp_n(value, text, (int)strlen(text));
        };
        if (!r->GetHeaderField("Sec-Fetch-Mode")) return true;
        return is("Sec-Fetch-Mode", "navigate") && (is("Sec-Fetch-Dest", "document") || is("Sec-Fetch-Dest", "iframe"));
    }

    void CheckLogin()
    {
        IWebserverGet* r = request;
        // The lasting password only: the log is for the person who knows
        // it, not for whatever page holds this run's credential.
        if (!DigestMatches(r, Client::LOG_USER, { client->password.c_str() })) {
            refused = true;
            LogUnauthorized(r);
            return;
        }
        if (client->downloads >= Client::MAX_LOG_DOWNLOADS) {
            r->Cancel(WSP_CANCEL_UNAVAILABLE);
            return;
        }
        // The browser keeps the login for this host and sends it unasked
        // with whatever comes here next, a page's frame too: the next one
        // the person gives is asked for at another host.
        if (atLogHost) client->LogHostUsed(r->GetHeaderField("Host"));
        if (!atLogMark.empty()) client->LogMarkUsed(atLogMark);
        counted = true;
        client->LogDownloadStarted();
        // Shown inline (log.txt) in a tab or a frame, the log is a page of
        // no origin: the origin's other pages cannot read it from there.
        r->AddResponseHeaderField("Content-Security-Policy", "sandbox");
        r->SetTransferInfo(WSP_RESPONSE_TEXT, DDT_LENGTH_NOT_ANNOUNCED);
        if (!fileName.empty()) r->ForceDownloadResponse(fileName.c_str());
        std::string config = client->user->ClientLogConfig();
        reader = new DebugReadLog(client->logFiles, client, LOG_CHUNK, config);
        reader->Start(this);
    }

    void ReadLogData(const uint8* data, size_t length) override
    {
        if (!request) {
            reader->Read(true);
            return;
        }
        chunk.assign((const char*)data, length);
        timer.Start(LOG_SEND_TIMEOUT_MS);
        request->Send(chunk.data(), chunk.size());
    }

    void WebserverGetSendResult(IWebserverGet*) override
    {
        if (refused) {
            if (request && !closing) {
                closing = true;
                request->Close();
            }
            return;
        }
        timer.Cancel();
        if (reader) reader->Read(false);
    }

    void ReadLogDone() override
    {
        readerDone = true;
        if (request && !closing) {
            closing = true;
            request->Close();
        }
        else if (!request)
            Finish();
    }

    void TimerOnTimeout(ITimer*) override
    {
        if (request && !closing) {
            closing = true;
            request->Close();
        }
    }

    void WebserverGetCloseComplete(IWebserverGet* r) override
    {
        LoginGuard::WithdrawInstalled(this);
        delete r;
        request = nullptr;
        timer.Cancel();
        if (!reader || readerDone)
            Finish();
        else
            reader->Read(true);
    }

private:
    void Finish()
    {
        // The file task reports back later when it still runs.
        if (reader && !reader->Idle()) return;
        delete this;
    }

    Client* client;
    std::string fileName;
    std::string resource;
    IWebserverGet* request = nullptr;
    DebugReadLog* reader = nullptr;
    bool atLogHost = false;
    // The mark of the address the request came to (empty: none).
    std::string atLogMark;
    std::string chunk;
    ITimer timer;
    bool counted = false;
    bool refused = false;
    bool closing = false;
    bool readerDone = false;
};

// ------------------------------------------------------------ small posts

// A POST of a page of the client's own with a short body: the start code's
// exchange and the server form. Only a page of the client's own origin may
// make one: a page of another site that a browser sends here carries its own
// "Origin" (curl and other programs send none).
class TaskSmallPost : public UWebserverPost {
public:
    TaskSmallPost(Client* client, size_t maxBody) : client(client), maxBody(maxBody) { client->pending++; }
    ~TaskSmallPost() override
    {
        std::fill(body.begin(), body.end(), 0);
        std::fill(answer.begin(), answer.end(), 0);
        std::fill(buffer, buffer + sizeof(buffer), 0);
        client->pending--;
        client->CheckDone();
    }

    void WebserverPostRequestAcceptComplete(IWebserverPost* r) override
    {
        request = r;
        if (!SameOrigin(r)) {
            debug->printf("Client %s from another origin refused", What());
            Answer(403, "refused");
            return;
        }
        if (r->GetDataSize() > maxBody && !r->IsChunked()) {
            Answer(403, "refused");
            return;
        }
        r->Recv(buffer, sizeof(buffer));
    }

    void WebserverPostRecvResult(IWebserverPost* r, void* data, size_t len) override
    {
        if (len) {
            if (body.size() + len > maxBody) {
                Answer(403, "refused");
                return;
            }
            body.append(static_cast<const char*>(data), len);
            r->Recv(buffer, sizeof(buffer));
            return;
        }
        Received();
    }

    void* WebserverPostRecvBuffer(size_t) override { return buffer; }

    void WebserverPostSendResult(IWebserverPost* r) override
    {
        if (!closing) {
            closing = true;
            r->Close();
        }
    }

    void WebserverPostCloseComplete(IWebserverPost* r) override
    {
        delete r;
        delete this;
    }

protected:
    virtual const char* What() const = 0;
    // The whole body is in; an answer goes out.
    virtual void Received() = 0;

    // A header field's value is exactly text (no case in either).
    bool HeaderIs(const char* name, const char* text)
    {
        const char* value = request->GetHeaderField(name);
        return value && strlen(value) == strlen(text) && !ascii_casecmp_n(value, text, (int)strlen(text));
    }

    void Answer(int status, const std::string& text, const char* location = nullptr, uint16 type = WSP_RESPONSE_TEXT)
    {
        answer = text;
        request->SetStatusCode(status);
        // What these answers carry is for the page that asked, never for a
        // cache.
        request->AddResponseHeaderField("Cache-Control", "no-store");
        if (location) request->AddResponseHeaderField("Location", location);
        request->SetTransferInfo(type, answer.size());
        request->Send(answer.data(), answer.size());
    }

    Client* client;
    IWebserverPost* request = nullptr;
    std::string body;

private:
    bool SameOrigin(IWebserverPost* r)
    {
        const char* origin = r->GetHeaderField("Origin");
        if (!origin) return true;
        const char* host = r->GetHeaderField("Host");
        if (!host || !host[0]) return false;
        std::string own = std::string(r->IsEncrypted() ? "https://" : "http://") + host;
        return strlen(origin) == own.size() && ascii_casecmp_n(origin, own.c_str(), (int)own.size()) == 0;
    }

    size_t maxBody;
    std::string answer;
    char buffer[SMALL_POST_BUFFER];
    bool closing = false;
};

// The start page's exchange of its one-time code for this run's credential.
class TaskStartCode : public TaskSmallPost {
public:
    static constexpr const char* OLD_CODE_LINE =
        "ordalis: a page brought a start code that is not this run's (an address or a tab of an earlier run?): "
        "open the start page file again (the line \"ordalis: or open file://...\")";

    explicit TaskStartCode(Client* client) : TaskSmallPost(client, START_CODE_MAX_BODY) {}

private:
    const char* What() const override { return "start code"; }
    void Received() override
    {
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        // A page of any other origin of the host (one of an earlier run, or
        // of whoever held the port between two runs) may have been served
        // by someone else: it is refused before the code is looked at, so
        // that its refusal spends nothing.
        const char* origin = request->GetHeaderField("Origin");
        if (origin && !client->IsRunOrigin(origin, request->IsEncrypted())) {
            debug->printf("Client start code refused (a page of another address)");
            client->TellOnce(Client::TOLD_OLD_CODE, OLD_CODE_LINE);
            Answer(403, "refused");
            return;
        }
        // The start page's own request carries what cookies the file's
        // sweep did not see (a browser sends a page of another site only
        // some of them): they go as well.
        client->ExpireCookies(request, Client::START_CODE_PATH);
        StartCode::Result result = client->startCode.Redeem(body, MonotonicMs());
        debug->printf("Client start code %s", result == StartCode::Result::Taken      ? "taken"
                                              : result == StartCode::Result::Expired  ? "expired"
                                              : result == StartCode::Result::Replaced ? "replaced"
                                              : result == StartCode::Result::Used     ? "used already"
                                                                                      : "refused");
        // The person whose page is refused this way may not be the one who
        // traded the code first: the terminal says so too.
        if (result == StartCode::Result::Used)
            debug->printf("ordalis: a page brought a start code that was used already; if it was not opened "
                          "before in this browser, another program read the address and has a credential of "
                          "this run: stop ordalis and start it again");
        // A page of an earlier run (a tab left open while the program was
        // started again) or one older than the code's lifetime: the person
        // is told the way in that works, once for each cause.
        else if (result == StartCode::Result::Refused)
            client->TellOnce(Client::TOLD_OLD_CODE, OLD_CODE_LINE);
        else if (result == StartCode::Result::Expired)
            client->TellOnce(Client::TOLD_EXPIRED_CODE,
                             "ordalis: a page brought a start code older than five minutes: open the start page "
                             "file again (the line \"ordalis: or open file://...\"), it holds a new one");
        else if (result == StartCode::Result::Replaced)
            client->TellOnce(Client::TOLD_REPLACED_CODE,
                             "ordalis: a page brought a start code of this run that a newer one replaced: open the "
                             "start page file again (the line \"ordalis: or open file://...\"), it holds the "
                             "newest");
        // The start page file always holds a code that works: a new one
        // once the last was taken or ran out.
        if (result == StartCode::Result::Taken || result == StartCode::Result::Expired)
            client->user->ClientStartCodeSpent();
        // The page gets this run's credential: what a tab holds must be
        // worthless once the program stopped.
        if (result == StartCode::Result::Taken)
            Answer(200, RunCredential());
        else
            Answer(403, "refused");
    }
};

// The start page's server form, sent as the browser sends a form the person
// submitted: only then may it name a PBX the app proxy did not know. A page
// cannot forge what the browser says of the request ("Sec-Fetch-*"): a
// navigation of the client's own origin that the person started with a
// click or a key. A script on the page, a page of another site and a
// planted address can all get no further than showing the form.
class TaskServerChoice : public TaskSmallPost, public ULoginTurn {
public:
    explicit TaskServerChoice(Client* client) : TaskSmallPost(client, SERVER_CHOICE_MAX_BODY) {}
    ~TaskServerChoice() override
    {
        LoginGuard::WithdrawInstalled(this);
        Forget();
    }

private:
    const char* What() const override { return "server choice"; }
    void Received() override
    {
        bool personal = HeaderIs("Sec-Fetch-Site", "same-origin") && HeaderIs("Sec-Fetch-Mode", "navigate") &&
                        HeaderIs("Sec-Fetch-User", "?1") && HeaderIs("Sec-Fetch-Dest", "document");
        // Only the start page of this run's own origin names a server. A
        // page of any other origin of the port (a tab of an earlier run, a
        // PBX's page through the app proxy at another name of the host, a
        // page whoever held the port between two runs left in the browser's
        // cache) is refused before its password is looked at; the person's
        // own tab of an earlier run is told the way back in.
        const char* origin = request->GetHeaderField("Origin");
        if (origin && !client->IsRunOrigin(origin, request->IsEncrypted())) {
            debug->printf("Client server choice refused (a page of another address)");
            if (!personal) {
                Answer(403, "refused");
                return;
            }
            client->TellOnce(Client::TOLD_OLD_FORM, OLD_FORM_LINE);
            Answer(403, OLD_FORM_PAGE, nullptr, WSP_RESPONSE_HTML);
            return;
        }
        FormFields(body, &server, &password);
        if (!personal || server.empty()) {
            Refuse(!personal ? "not submitted by the person" : "no server");
            return;
        }
        // This run's credential, which the start page holds, is drawn at
        // random, far beyond guessing: it takes no turn, as on every other
        // way in. Anything else may be a guess (a program can send what a
        // browser says of the request) like any other login's.
        const char* credential = AppLoginAlsoAccepted(client->password.c_str());
        if (credential && SameSecret(password, credential)) {
            Decide(true);
            return;
        }
        if (LoginGuard::AskInstalled(Peer(), this) == LoginGuard::Turn::Wait) return;
        Decide(false);
    }

    void LoginTurn() override { Decide(false); }

    void Decide(bool credential)
    {
        const char* own = client->password.c_str();
        bool known = credential ||
                     LoginGuard::CheckInstalled(Peer(), { own }, [&](const char* p) { return SameSecret(password, p); });
        if (!known) {
            // The person's form with a credential of an earlier run: a
            // start page left open while the program was started again.
            debug->printf("Client server choice refused (wrong password)");
            client->TellOnce(Client::TOLD_OLD_FORM, OLD_FORM_LINE);
            Forget();
            Answer(403, OLD_FORM_PAGE, nullptr, WSP_RESPONSE_HTML);
            return;
        }
        debug->printf("Client server choice %.256s", server.c_str());
        client->user->ClientServerChosen(server.c_str());
        Forget();
        // Back to the start page, which goes on to the server now known.
        char next[sizeof(SERVER_CHOICE_NEXT) + Client::PAGE_FOLDER_DIGITS];
        snprintf(next, sizeof(next), SERVER_CHOICE_NEXT, client->PageFolder().c_str());
        Answer(303, next, next);
    }

    void Refuse(const char* why)
    {
        debug->printf("Client server choice refused (%s)", why);
        Forget();
        Answer(403, "refused");
    }

    LoginPeer Peer() { return PeerOf(request); }

    static constexpr const char* OLD_FORM_LINE =
        "ordalis: a start page of an earlier run (a tab left open while ordalis was started again) asked to "
        "connect and was refused: open the start page file again (the line \"ordalis: or open file://...\")";
    static constexpr const char* OLD_FORM_PAGE =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>ordalis</title></head><body>"
        "<p id=\"form-refused\">This page was opened in an earlier run of ordalis: ordalis has been started "
        "again since, and what this tab held to connect to it is no longer valid. Open the start page file that "
        "ordalis printed (the line \"ordalis: or open file://...\") in this browser again: the start page it "
        "opens is connected and takes the PBX address. This tab can be closed.</p></body></html>";

    void Forget()
    {
        std::fill(password.begin(), password.end(), 0);
        password.clear();
    }

    std::string server, password;

    // The fields "server" and "servicePwd" of a form body
    // (application/x-www-form-urlencoded).
    static void FormFields(const std::string& form, std::string* server, std::string* password)
    {
        size_t at = 0;
        while (at <= form.size()) {
            size_t end = form.find('&', at);
            if (end == std::string::npos) end = form.size();
            std::string pair = form.substr(at, end - at);
            size_t eq = pair.find('=');
            std::string name = pair.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            std::replace(value.begin(), value.end(), '+', ' ');
            value.resize((size_t)url_decode_in_place(&value[0]));
            if (name == "server") *server = value;
            if (name == "servicePwd") *password = value;
            std::fill(pair.begin(), pair.end(), 0);
            std::fill(value.begin(), value.end(), 0);
            at = end + 1;
        }
        while (!server->empty() && isspace((unsigned char)server->back())) server->pop_back();
        server->erase(0, std::min(server->size(), server->find_first_not_of(" \t\r\n")));
    }

    static bool SameSecret(const std::string& a, const std::string& b)
    {
        if (a.size() != b.size()) return false;
        unsigned char diff = 0;
        for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
        return diff == 0;
    }
};

// ------------------------------------------------------------------ sweep

namespace {

// What the browser drops of the local origin before a start code goes
// there: whoever held the port before this run may have left a service
// worker (it reads every page of the origin, the code and credential
// included), pages and scripts in the HTTP cache at addresses of the
// origin (the pages' own are in a folder of this run's, which no earlier
// program could name), and cookies (which every port of the host shares: a
// header too large for any server locks the person out). The browser
// clears cookies of the whole host, every port's; where it does not, each
// one the request carried goes by its name (Client::ExpireCookies).
const char CLEAR_SITE_DATA[] = "\"cache\", \"cookies\", \"storage\"";
// The same on an answer that a service worker may stand in the way of (a
// navigation of the origin): the browser cannot drop a worker that is
// handling the request and holds the tab for as long as it tries. The page
// itself unregisters the origin's workers instead.
const char CLEAR_SITE_DATA_NAVIGATION[] = "\"cache\", \"cookies\"";

bool OwnUser(IWebserverGet* r) { return PeerOf(r).Who() == LoginPeer::User((uint32)getuid()).Who(); }

bool HeaderIs(IWebserverGet* r, const char* name, const char* text)
{
    const char* value = r->GetHeaderField(name);
    return value && strlen(value) == strlen(text) && !ascii_casecmp_n(value, text, (int)strlen(text));
}

}  // namespace

// A small answer of the sweep's, never for a cache.
class TaskSweepAnswer : public UWebserverGet {
public:
    // resource: the path asked for, with the query that names the run.
    TaskSweepAnswer(Client* client, const char* resource) : client(client)
    {
        client->pending++;
        const char* q = strchr(resource, '?');
        query = q ? q + 1 : "";
    }
    ~TaskSweepAnswer() override
    {
        std::fill(answer.begin(), answer.end(), 0);
        client->pending--;
        client->CheckDone();
    }

    void WebserverGetSendResult(IWebserverGet* r) override
    {
        if (!closing) {
            closing = true;
            r->Close();
        }
    }

    void WebserverGetCloseComplete(IWebserverGet* r) override
    {
        delete r;
        delete this;
    }

protected:
    void Answer(IWebserverGet* r, uint32 status, const std::string& text, uint16 type, const char* location = nullptr)
    {
        answer = text;
        r->SetStatusCode(status);
        r->AddResponseHeaderField("Cache-Control", "no-store");
        if (location) r->AddResponseHeaderField("Location", location);
        r->SetTransferInfo(type, answer.size());
        r->Send(answer.data(), answer.size());
    }

    // A refusal: the log says why, the answer does not.
    void Refuse(IWebserverGet* r, const char* what, const char* why, uint32 status, const char* page, uint16 type)
    {
        debug->printf("Client %s refused (%s)", what, why);
        Answer(r, status, page, type);
    }

    Client* client;
    // What follows the '?' of the resource.
    std::string query;

private:
    bool closing = false;
    std::string answer;
};

// The start page file's sweep of the origin: the file (its origin is
// "null") asks with the browser's credentials, as the browser applies the
// order to drop what the origin stored only to such an answer, and goes on
// only with the proof that this program answered (whoever else listens on
// the port does not know the code it is derived from). No service worker
// stands between a file and the origin. Only this user's own programs (the
// browser) are answered: the proof is worth nothing to another user, but
// the sweep says when the person comes in.
class TaskSweep : public TaskSweepAnswer {
public:
    TaskSweep(Client* client, const char* resource) : TaskSweepAnswer(client, resource) {}

    void WebserverGetRequestAcceptComplete(IWebserverGet* r) override
    {
        bool own = OwnUser(r);
        std::string proof = own ? client->startCode.Sweep(query) : std::string();
        // Refusals too: the file tells "refused" from "not answering".
        r->AddResponseHeaderField("Access-Control-Allow-Origin", "null");
        r->AddResponseHeaderField("Access-Control-Allow-Credentials", "true");
        r->AddResponseHeaderField("Vary", "Origin");
        if (proof.empty()) {
            Refuse(r, "sweep", own ? "not the start page file's" : "another user's", 404, "", WSP_RESPONSE_TEXT);
            return;
        }
        debug->printf("Client sweep: the browser drops what the origin stored");
        r->AddResponseHeaderField("Clear-Site-Data", CLEAR_SITE_DATA);
        client->ExpireCookies(r, Client::SWEEP_PATH);
        Answer(r, 200, proof, WSP_RESPONSE_TEXT);
        std::fill(proof.begin(), proof.end(), 0);
    }
};

// The printed start address: its first visit is answered with the order
// to drop the origin's cache and cookies, and a page that unregisters the
// origin's service workers and comes back a moment later for the start page
// ("&go"): only then, when no worker of whoever held the port before is
// left to see it, does the browser get an address with a start code, and
// only as the navigation of a tab (a script's own request cannot be one).
// The address is at the run's own host, which no earlier program served:
// no page or worker it left in the browser is of that origin (over plain
// HTTP there is no printed address at a host of any other kind), and the same
// address at any other host of the port (one a tab of an earlier run or of
// whoever held the port may still be on) is refused, never led on. The
// address names the run, not a code: it works as long as the program runs,
// each time with a new code.
class TaskOpen : public TaskSweepAnswer {
public:
    TaskOpen(Client* client, const char* resource) : TaskSweepAnswer(client, resource)
    {
        size_t amp = query.find('&');
        go = amp != std::string::npos && query.substr(amp) == "&go";
        id = query.substr(0, amp);
    }

    void WebserverGetRequestAcceptComplete(IWebserverGet* r) override
    {
        bool own = OwnUser(r);
        // Only at this run's own address: any other of the host (another
        // run's, or the plain "localhost") may hold a page or a worker of
        // whoever held the port before, which could drive the way on.
        bool here = client->IsRunHost(r->GetHeaderField("Host"), r->IsEncrypted());
        // Over plain HTTP at a host name every run shares (an address of
        // the loopback), a worker that whoever held
        // the port before left for it would read every page of the way,
        // and nothing the browser says of a request tells whether one
        // passed it on: no code goes that way, only by the start page file,
        // whose order to drop the worker reaches the browser past it.
        bool fresh = r->IsEncrypted() || StartCode::IsRunHost(client->runHost);
        if (!own || !here || !fresh || !client->startCode.IsOpenId(id)) {
            Refuse(r, "start address",
                   !own     ? "another user's"
                   : !here  ? "another address"
                   : !fresh ? "a host name every run shares"
                            : "not this run's",
                   403, OPEN_REFUSED_PAGE, WSP_RESPONSE_HTML);
            return;
        }
        uint64 now = MonotonicMs();
        if (!go) {
            debug->printf("Client start address: the browser drops what the origin stored");
            client->startCode.OpenSwept(now);
            r->AddResponseHeaderField("Clear-Site-Data", CLEAR_SITE_DATA_NAVIGATION);
            Answer(r, 200, std::string(OPEN_PAGE_HEAD) + id + OPEN_PAGE_TAIL, WSP_RESPONSE_HTML);
            return;
        }
        bool navigation = HeaderIs(r, "Sec-Fetch-Mode", "navigate") && HeaderIs(r, "Sec-Fetch-Dest", "document");
        if (!navigation || !client->startCode.OpenReady(now)) {
            Refuse(r, "start address", navigation ? "not swept" : "not a navigation", 403, OPEN_AGAIN_PAGE,
                   WSP_RESPONSE_HTML);
            return;
        }
        std::string start = client->user->ClientStartAddressRenewed();
        if (start.empty()) {
            Answer(r, 503, OPEN_AGAIN_PAGE, WSP_RESPONSE_HTML);
            return;
        }
        debug->printf("Client start address: on to the start page");
        // Relative: the tab stays on the address it came in by, this run's.
        size_t scheme = start.find("://");
        size_t path = scheme == std::string::npos ? 0 : start.find('/', scheme + 3);
        Answer(r, 303, "", WSP_RESPONSE_TEXT, start.c_str() + (path == std::string::npos ? 0 : path));
        std::fill(start.begin(), start.end(), 0);
    }

private:
    static constexpr const char* OPEN_PAGE_HEAD =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
        "<title>ordalis</title></head><body><p>ordalis: clearing this address in the browser of what an earlier "
        "program on its port may have left, then ordalis opens...</p>"
        "<noscript><p>With JavaScript off, wait a second, then follow <a id=\"go\" href=\"?";
    static constexpr const char* OPEN_PAGE_TAIL =
        "&amp;go\">this link</a> to open ordalis.</p></noscript>"
        "<script>(function () {\n"
        "    function on() { location.replace(location.href.replace(/&go$/, \"\") + \"&go\"); }\n"
        "    var workers = navigator.serviceWorker;\n"
        "    (workers ? workers.getRegistrations() : Promise.resolve([]))\n"
        "        .then(function (all) { return Promise.all(all.map(function (r) { return r.unregister(); })); })\n"
        "        .then(function () { setTimeout(on, 1500); }, function () { setTimeout(on, 1500); });\n"
        "})();</script></body></html>";
    static constexpr const char* OPEN_REFUSED_PAGE =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>ordalis</title></head><body>"
        "<p id=\"open-refused\">This address is not the one this run of ordalis printed (an address of an "
        "earlier run?): open the address ordalis printed last (the line \"ordalis: open http://...\"), or the "
        "start page file it names.</p></body></html>";
    static constexpr const char* OPEN_AGAIN_PAGE =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>ordalis</title></head><body>"
        "<p id=\"open-again\">ordalis did not open from here: open the address ordalis printed (the line "
        "\"ordalis: open http://...\") again.</p></body></html>";

    std::string id;
    bool go = false;
};

// ----------------------------------------------------------------- session

AppClientSession::AppClientSession(Client* client, IWebserverPlugin* plugin)
    : AppWebsocket(plugin, client), client(client)
{
    debug->printf("AppClientSession(%p)::AppClientSession", (void*)this);
    client->sessions.push_back(this);
}

AppClientSession::~AppClientSession()
{
    client->user->ClientSessionEnded(this);
    remove();
}

const char* AppClientSession::AppWebsocketPassword() { return client->password.c_str(); }

template <class F> void AppClientSession::Send(const char* mt, const char* src, F fill)
{
    std::unique_ptr<json_io> json(new json_io(nullptr));
    ClientConfigWriter writer(json.get(), APP_WEBSOCKET_MAX_MESSAGE);
    uint16 base = writer.Object(JSON_ID_NONE, nullptr);
    writer.String(base, "mt", mt);
    if (src) writer.String(base, "src", src);
    fill(&writer, base);
    std::unique_ptr<char[]> out(new char[writer.size + 16]);
    char* cursor = out.get();
    json->encode_item(base, &cursor);
    *cursor = 0;
    AppWebsocketMessageSendText(out.get());
}

bool AppClientSession::AppWebsocketConnectComplete(json_io*, uint16)
{
    loggedIn = true;
    Send("LogFlagNames", nullptr, [](ClientConfigWriter* w, uint16 base) {
        uint16 names = w->Array(base, "names");
        static char flags[21][17];
        for (unsigned i = 0; i < 21; i++) {
            snprintf(flags[i], sizeof(flags[i]), "%016llx", (unsigned long long)CLIENT_LOG_FLAGS[i].flag);
            uint16 o = w->Object(names, nullptr);
            w->String(o, "flag", flags[i]);
            w->String(o, "name", CLIENT_LOG_FLAGS[i].name);
        }
    });
    if (client->user->ClientEmailLogAvailable()) Send("EMailLogAvailable", nullptr, [](ClientConfigWriter*, uint16) {});
    Send("ConfigOptions", nullptr, [&](ClientConfigWriter* w, uint16 base) { client->user->ClientWriteConfigOptions(w, base); });
    Send("ClientConfig", nullptr, [&](ClientConfigWriter* w, uint16 base) { client->user->ClientWriteConfig(w, base); });
    char name[128];
    client->user->ClientAutostartSettingsApp(name, sizeof(name));
    if (name[0]) Send("AutostartSettingsApp", nullptr, [&](ClientConfigWriter* w, uint16 base) { w->String(base, "name", name); });
    return true;
}

void AppClientSession::AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src)
{
    if (!strcmp(mt, "ClientConfig")) {
        ClientConfigRequest* request = new ClientConfigRequest{ this, src ? strdup(src) : nullptr };
        client->user->ClientConfigMessage(msg, base, request);
    }
    else if (!strcmp(mt, "FixCert"))
        client->user->ClientFixCertificate();
    else if (!strcmp(mt, "StartAutostartSettingsApp"))
        client->user->ClientStartAutostartSettingsApp(msg->get_string(base, "name"));
    else if (!strcmp(mt, "EMailLog"))
        client->user->ClientEmailLog();
    else if (!strcmp(mt, "ClearLog"))
        client->user->ClientClearLog();
    else if (!strcmp(mt, "MonitorStatusChanges"))
        monitoring = true;
    else if (!strcmp(mt, "RunCredential")) {
        // A page that logged in with a password it was given (in its
        // address) keeps this run's credential in its place: whatever it
        // was given may outlive the run.
        std::string credential = RunCredential();
        Send("RunCredentialResult", src, [&](ClientConfigWriter* w, uint16 base) { w->String(base, "pwd", credential.c_str()); });
        std::fill(credential.begin(), credential.end(), 0);
    }
    else {
        client->Log(LOG_CLIENT_PLUGIN, "AppClientSession(%p) message %.64s ignored", (void*)this, mt);
        client->user->ClientOtherMessage(msg, base, mt, this);
    }
    AppWebsocketMessageComplete();
}

void AppClientSession::AppWebsocketClosed()
{
    debug->printf("AppClientSession(%p)::AppWebsocketClosed", (void*)this);
    delete this;
}

// ------------------------------------------------------------------ plugin

Client::Client(IIoMux* iomux, IWebserverPluginProvider* plugins, ISocketProvider* local, const char* webserverSocket,
               const char* path, UDebugReadLog* logFiles, UClient* user, const char* password)
    : STaskContext(iomux), iomux(iomux), logFiles(logFiles), user(user), password(password ? password : ""),
      servedPath(path ? path : "")
{
    logFlags = 0x8001;
    iomux->RegisterShutdownHandler(this);
    while (pageFolder.size() < PAGE_FOLDER_DIGITS) {
        uint8 bits[PAGE_FOLDER_DIGITS];
        random_bytes(bits, sizeof(bits));
        // 250 is the largest multiple of ten a byte holds: each digit as
        // likely as the next.
        for (uint8 b : bits)
            if (b < 250 && pageFolder.size() < PAGE_FOLDER_DIGITS) pageFolder += (char)('0' + b % 10);
    }
    if (webserverSocket) {
        plugin = plugins->CreateWebserverPlugin(iomux, local, this, webserverSocket, path, this);
        plugin->WebsocketListen(nullptr, this);
        plugin->HttpListen(nullptr, this, nullptr, nullptr, pageFolder.c_str());
    }
}

Client::~Client()
{
    std::fill(password.begin(), password.end(), 0);
    delete plugin;
    while (AppClientSession* s = sessions.front()) s->remove();
}

void Client::RequestDone()
{
    pending--;
    CheckDone();
}

void Client::CheckDone()
{
    if (stopping && !plugin && !pending && registered) {
        registered = false;
        iomux->UnregisterShutdownHandler(this);
    }
}

void Client::SendClientConfig(ClientConfigRequest* request)
{
    for (AppClientSession* s = sessions.front(); s; s = s->goNext()) {
        if (!s->loggedIn) continue;
        const char* src = request && request->session == s ? request->src : nullptr;
        s->Send("ClientConfig", src, [&](ClientConfigWriter* w, uint16 base) { user->ClientWriteConfig(w, base); });
    }
    ClientConfigRequestFree(request);
}

void Client::ClientStatusChanged(const char* name, int value)
{
    for (AppClientSession* s = sessions.front(); s; s = s->goNext())
        if (s->monitoring) s->Send("ClientStatus", nullptr, [&](ClientConfigWriter* w, uint16 base) { w->Int(base, name, value); });
}

void Client::ClientStatusChanged(const char* name, const char* value)
{
    for (AppClientSession* s = sessions.front(); s; s = s->goNext())
        if (s->monitoring)
            s->Send("ClientStatus", nullptr, [&](ClientConfigWriter* w, uint16 base) { w->String(base, name, value); });
}

std::string Client::NewStartCode() { return startCode.Issue(MonotonicMs()); }

// A browser leaves the scheme's own port out of "Host" and "Origin"
// (":80" for http, ":443" for https): the same host, either way.
static bool SameHost(const char* given, const std::string& own, bool tls)
{
    if (!given) return false;
    std::string a = given, b = own;
    const std::string port = tls ? ":443" : ":80";
    for (std::string* h : { &a, &b })
        if (h->size() > port.size() && h->compare(h->size() - port.size(), port.size(), port) == 0)
            h->resize(h->size() - port.size());
    return a.size() == b.size() && !ascii_casecmp_n(a.c_str(), b.c_str(), (int)b.size());
}

bool Client::IsRunHost(const char* host, bool tls) const
{
    if (runHost.empty()) return true;
    return SameHost(host, runHost, tls);
}

bool Client::IsRunOrigin(const char* origin, bool tls) const
{
    if (runHost.empty()) return true;
    const char* scheme = tls ? "https://" : "http://";
    size_t n = strlen(scheme);
    return origin && !ascii_casecmp_n(origin, scheme, (int)n) && SameHost(origin + n, runHost, tls);
}

// The log, the contact photos and the certificate profile ask for the
// service password. A page at another name of the port (a tab an earlier
// occupant of the port left open there, a PBX page through the app proxy at
// the plain loopback names) can send a window of the person's browser to
// them with a made-up password in the address, and the browser answers the
// challenge with it: as the person's own connection, each such guess would
// count against the person's logins, and the person's own would wait
// behind it. Every address the person is given is at
// the run's own host, so a browser's request at any other name is refused
// before any password is looked at; a program (curl) says nothing of a
// fetch and is the person's own.
bool Client::IsForeignBrowserLogin(IWebserverGet* r) const
{
    if (!r->GetHeaderField("Sec-Fetch-Mode")) return false;
    const std::string& page = r->IsEncrypted() ? pageHostHttps : pageHostHttp;
    const char* host = r->GetHeaderField("Host");
    if (page.empty()) return false;
    if (!host) return true;
    size_t n = host[0] == '[' ? strcspn(host, "]") + 1 : strcspn(host, ":");
    auto is = [&](const std::string& name) { return n == name.size() && !ascii_casecmp_n(host, name.c_str(), (int)n); };
    return !is(page) && (r->IsEncrypted() || stateHost.empty() || !is(stateHost));
}

// A browser does not always carry out the order to drop the origin's
// cookies (at an address of the loopback it keeps them): each cookie the
// request carried is dropped by its name as well.
template <class R> void Client::ExpireCookies(R* r, const char* below)
{
    const char* host = r->GetHeaderField("Host");
    // Cookies past the web server's bound reach us as their names alone.
    const char* dropped = r->GetHeaderField(HTTPLib::HTTP_DROPPED_COOKIES_FIELD);
    for (const std::string& expiry : StartCode::CookieExpiries(r->GetHeaderField("Cookie"), host ? host : "",
                                                               servedPath + below, dropped))
        r->AddResponseHeaderField("Set-Cookie", expiry.c_str());
}

static std::string HostName(const char* host) { return NameOfHost(host); }

bool Client::IsLogHost(const char* host) const
{
    if (logHostsBelow.empty() || !logHostPort || !IsLogHostName(host)) return false;
    std::string name = HostName(host);
    const size_t label = sizeof(LOG_HOST_LABEL) - 1 + LOG_HOST_DIGITS;
    return name.size() == label + 1 + logHostsBelow.size() &&
           !ascii_casecmp_n(name.c_str() + label + 1, logHostsBelow.c_str(), (int)logHostsBelow.size());
}

void Client::SetLogHosts(const std::string& below, uint16 port, bool windows)
{
    logHostsBelow = below;
    logHostPort = port;
    logHostsInUse = !below.empty() && port;
    logWindows = logHostsInUse && windows;
    random_bytes(logHostKey, sizeof(logHostKey));
}

std::string Client::DrawLogHostLabel() { return LOG_HOST_LABEL + DrawnDigits(""); }

void Client::SetLogMarks(const std::string& other, uint16 port)
{
    logMarkHost = NameOfHost(other.c_str());
    logHostPort = logMarkHost.empty() ? 0 : port;
    logWindows = !logMarkHost.empty() && port;
    if (!logWindows) logMarkHost.clear();
    logMarkPort = logWindows ? port : 0;
    random_bytes(logHostKey, sizeof(logHostKey));
}

std::string Client::DrawLogPathMark() { return DrawnDigits("path"); }

std::string Client::LogPathMark(const char* resource)
{
    const size_t n = sizeof(LOG_MARK_PATH) - 1;
    if (!resource || strncmp(resource, LOG_MARK_PATH, n)) return std::string();
    const char* digits = resource + n;
    for (size_t i = 0; i < LOG_HOST_DIGITS; i++)
        if (!isxdigit((unsigned char)digits[i])) return std::string();
    if (digits[LOG_HOST_DIGITS] != '/' || (digits[LOG_HOST_DIGITS + 1] != 0 && digits[LOG_HOST_DIGITS + 1] != '?'))
        return std::string();
    std::string mark(digits, LOG_HOST_DIGITS);
    std::transform(mark.begin(), mark.end(), mark.begin(), [](unsigned char c) { return (char)tolower(c); });
    std::string expected = LogHostMark(mark.c_str(), "path");
    uint8 differ = 0;
    for (size_t i = 0; i < expected.size(); i++) differ |= (uint8)(expected[i] ^ mark[LOG_HOST_DRAWN + i]);
    return differ == 0 ? mark : std::string();
}

void Client::LogMarkUsed(const std::string& mark) { usedLogMarks.insert(mark); }

bool Client::IsUsedLogMark(const std::string& mark) const { return usedLogMarks.count(mark) != 0; }

bool Client::IsDrawnLogHost(const char* host) { return IsDrawnLogHostName(host); }

std::string Client::FreshLogAddress(const char* resource)
{
    const char* query = resource ? strchr(resource, '?') : nullptr;
    if (!logMarkHost.empty()) {
        std::string host = logMarkHost.find(':') != std::string::npos && logMarkHost[0] != '['
                               ? "[" + logMarkHost + "]"
                               : logMarkHost;
        return "https://" + host + ":" + std::to_string(logHostPort) + servedPath + LOG_MARK_PATH +
               DrawLogPathMark() + "/" + (query ? query : "");
    }
    std::string label = DrawLogHostLabel();
    return "http://" + label + "." + logHostsBelow + ":" + std::to_string(logHostPort) + "/client/log" +
           (query ? query : "");
}

void Client::LogHostUsed(const char* host)
{
    // Only downloads had with the service password add to it.
    usedLogHosts.insert(HostName(host));
}

bool Client::IsUsedLogHost(const char* host) const { return usedLogHosts.count(HostName(host)) != 0; }

void Client::TellOnce(Told cause, const char* line)
{
    if (told & cause) return;
    told |= cause;
    debug->printf("%s", line);
}

void Client::LogDownloadStarted()
{
    if (downloads++ == 0) user->ClientLogReading(true);
}

void Client::LogDownloadEnded()
{
    if (--downloads == 0) user->ClientLogReading(false);
}

void Client::WebserverPluginHttpListenResult(IWebserverPlugin* p, ws_request_type_t requestType,
                                             const char* resourceName, const char*, uint64)
{
    const char* path = resourceName ? resourceName : "";
    if (requestType == WS_REQUEST_POST && !stopping && IsPath(path, START_CODE_PATH)) {
        p->Accept(new TaskStartCode(this));
        return;
    }
    if (requestType == WS_REQUEST_POST && !stopping && IsPath(path, SERVER_CHOICE_PATH)) {
        p->Accept(new TaskServerChoice(this));
        return;
    }
    if (requestType != WS_REQUEST_GET || stopping) {
        p->Cancel(WSP_CANCEL_NOT_FOUND);
        return;
    }
    if (IsPath(path, SWEEP_PATH)) {
        p->Accept(new TaskSweep(this, path));
        return;
    }
    if (IsPath(path, OPEN_PATH)) {
        p->Accept(new TaskOpen(this, path));
        return;
    }
    // What the pages ask for in their own folder (the certificate profile,
    // the log in a frame) is what the build's addresses name.
    std::string build = std::string("/") + CLIENT_BUILD;
    std::string inFolder;
    if (!strncmp(path, ("/" + pageFolder + "/").c_str(), pageFolder.size() + 2)) {
        inFolder = build + (path + pageFolder.size() + 1);
        path = inFolder.c_str();
    }
    if (UWebserverGet* handler = user->ClientGetHandler(path)) {
        pending++;
        p->Accept(new TaskLoginGet(this, handler));
        return;
    }
    const char* fileName = nullptr;
    bool log = false;
    if (StartsWithNoCase(path, build + "/log.txt"))
        log = true;
    else if (StartsWithNoCase(path, "/log") || StartsWithNoCase(path, build + "/log")) {
        log = true;
        fileName = "log.txt";
    }
    if (log) {
        if (downloads >= MAX_LOG_DOWNLOADS) {
            p->Cancel(WSP_CANCEL_UNAVAILABLE);
            return;
        }
        p->Accept(new TaskGetLog(this, fileName, path));
        return;
    }
    if (!inFolder.empty() || !p->CheckStaticFileRedirect(path, pageFolder.c_str(), pageFolder.size()))
        p->Cancel(WSP_CANCEL_NOT_FOUND);
}

void Client::WebserverPluginWebsocketListenResult(IWebserverPlugin* p, const char*, const char*, const char*)
{
    if (stopping) {
        p->WebsocketAccept(nullptr);
        return;
    }
    new AppClientSession(this, p);
}

void Client::WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser)
{
    if (p != plugin || !lastUser) return;
    delete plugin;
    plugin = nullptr;
    Shutdown();
}

void Client::Shutdown()
{
    debug->printf("Client(%p)::Shutdown", (void*)this);
    Stop();
    CheckDone();
}

void Client::Stop()
{
    if (stopping) return;
    stopping = true;
    debug->printf("Client(%p)::Stop stopping", (void*)this);
    for (AppClientSession* s = sessions.front(); s; s = s->goNext()) s->AppWebsocketClose();
    if (plugin) plugin->Close();
}

void Client::ShutdownTimeout() { debug->printf("Client(%p)::ShutdownTimeout %d %d", (void*)this, plugin != nullptr, pending); }

