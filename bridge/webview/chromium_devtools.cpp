/*
 * Runs chromium as a headless child process and drives it over the DevTools protocol, as JSON
 * messages that each end in a zero byte on one socket pair. Commands are queued with an id and
 * written as the socket takes them. What comes back is split at the zero bytes; replies go to the
 * function kept under their id, events to the browser or to the page whose session they name. The
 * state goes from idle through connecting and running to stopping and back to idle, and Ended
 * reports the outcome to the user. New pages get their scripts and request interception before
 * their own commands.
 */
#include "bridge/webview/chromium_devtools.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>

#include "runtime/encoders.h"
#include "runtime/hash.h"
#include "runtime/json_io.h"

extern char** environ;

namespace {

// How long a stop waits for the process before it is killed.
constexpr unsigned STOP_TIMEOUT_MS = 5000;
// Chromium sends every protocol message whole, however long (a large
// evaluation result, a big request body); the connection takes messages up
// to this size.
constexpr size_t MAX_MESSAGE = 16 * 1024 * 1024;
// The descriptors chromium's pipe transport reads from and writes to.
constexpr int CHILD_COMMANDS_FD = 3;
constexpr int CHILD_REPLIES_FD = 4;
// Our copy of the child's end is moved at least this high before the
// spawn, so that neither dup2 onto 3 and 4 lands on it (a dup2 onto itself
// would keep its close-on-exec).
constexpr int CHILD_END_MIN_FD = 10;
// Size of one read, not a limit on messages: PipeNotify keeps reading until the socket is empty
// and joins the chunks.
constexpr size_t READ_CHUNK = 64 * 1024;
// The shim posts long messages in pieces far below that (a piece may grow
// sixfold when escaped), so that a posted file of any size up to
// MAX_POSTED gets through.
constexpr unsigned SHIM_PIECE = 8000;
// What one posted message may add up to.
constexpr size_t MAX_POSTED = 64 * 1024 * 1024;

std::string Quote(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // The unsigned type is needed: as signed values the bytes of UTF-8 sequences would be negative
    // and fall into the c < 0x20 branch.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
            else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

// Turns an absent member into an empty text; building a std::string from a null pointer is
// undefined.
std::string Str(const char* s)
{
    return s ? std::string(s) : std::string();
}

// The members of a JSON object of texts ({"Name": "value", ...}) or an array
// of {name, value} objects, as a header list.
DevtoolsHeaders Headers(json_io& json, uint16 node)
{
    DevtoolsHeaders out;
    if (node == JSON_ID_NONE) return out;
    // The walk starts with the container itself as the cursor, and each call then moves on from
    // the child last returned. Entries are appended in order and repeats are kept, so two
    // Set-Cookie headers in an array stay two.
    uint16 child = node;
    uint8 type;
    const char* name;
    const char* value;
    while ((child = json.get_next(node, child, &type, nullptr, &name, &value)) != JSON_ID_NONE) {
        if (type == JSON_TYPE_VALUE && name) out.emplace_back(name, Str(value));
        else if (type == JSON_TYPE_OBJECT)
            out.emplace_back(Str(json.get_string(child, "name")), Str(json.get_string(child, "value")));
    }
    return out;
}

std::string HeadersJson(const DevtoolsHeaders& headers)
{
    std::string out = "[";
    for (const auto& h : headers) {
        // A size above 1 means that something already follows the bracket, so the first entry gets
        // no comma and an empty list gives "[]".
        if (out.size() > 1) out += ",";
        out += "{\"name\":" + Quote(h.first) + ",\"value\":" + Quote(h.second) + "}";
    }
    return out + "]";
}

// Callback of nftw. It returns 0 even when the removal failed, because any other value would end
// the walk and leave the rest of the tree behind.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

}  // namespace

// ---- page ----

void UDevtoolsPage::DevtoolsAuthRequired(DevtoolsPage* page, const DevtoolsAuthChallenge& challenge)
{
    // "Default" leaves the challenge to chromium's own handling. A user that does not override
    // this must still answer, since the request is held until it gets a reply.
    page->ContinueWithAuth(challenge.id, "Default", std::string(), std::string());
}

void UDevtoolsPage::DevtoolsDialog(DevtoolsPage* page, const std::string&, const std::string&)
{
    // An open dialog blocks the page's scripts until it is answered, so the default accepts it at
    // once.
    page->HandleDialog(true);
}

// Sends a command on the page's session. Once the page is closed, or before it has a session, the
// command is dropped and the answer function is never called, so callers must not wait for it
// unconditionally.
void DevtoolsPage::Command(const char* method, const std::string& params,
                           std::function<void(json_io&, uint16, const char*)> answer)
{
    if (closed || sessionId.empty()) return;
    browser->Send(sessionId, method, params, std::move(answer));
}

void DevtoolsPage::Navigate(const std::string& address)
{
    Command("Page.navigate", "{\"url\":" + Quote(address) + "}");
}

void DevtoolsPage::Reload()
{
    Command("Page.reload", "{}");
}

void DevtoolsPage::Stop()
{
    Command("Page.stopLoading", "{}");
}

void DevtoolsPage::GoBack()
{
    // Goes through the page's own history object, so with no earlier entry nothing happens.
    Command("Runtime.evaluate", "{\"expression\":\"history.back()\"}");
}

// Runs a script and hands over one of three outcomes: a protocol error, an exception of the script
// (both leave ok unset and fill exception), or the value as JSON text. If the command is dropped
// or the browser ends first, done is not called.
void DevtoolsPage::Evaluate(const std::string& script, std::function<void(const DevtoolsEvaluation&)> done)
{
    Command("Runtime.evaluate", "{\"expression\":" + Quote(script) + ",\"returnByValue\":true}",
            [done](json_io& json, uint16 result, const char* error) {
                DevtoolsEvaluation e;
                if (error) {
                    e.exception = error;
                }
                else if (uint16 details = json.get_object(result, "exceptionDetails"); details != JSON_ID_NONE) {
                    uint16 exception = json.get_object(details, "exception");
                    const char* text = exception != JSON_ID_NONE ? json.get_string(exception, "description") : nullptr;
                    // Thrown Error objects carry a description; a thrown plain value such as a
                    // string has none, and then the general text of the details is used.
                    e.exception = text ? text : Str(json.get_string(details, "text"));
                }
                else {
                    e.ok = true;
                    uint16 value = json.get_object(result, "result");
                    // The value child of the remote object, written back as JSON.
                    uint16 child = value;
                    uint8 type;
                    const char* name;
                    // Stays "null" when the remote object has no value member, as for a script
                    // that yields undefined.
                    e.json = "null";
                    while (value != JSON_ID_NONE &&
                           (child = json.get_next(value, child, &type, nullptr, &name, nullptr)) != JSON_ID_NONE) {
                        if (name && !strcmp(name, "value")) {
                            // The item is part of the decoded message, so the length of the whole
                            // message is room enough for it. encode_item moves the cursor forward,
                            // and its distance from the start is the length of the text.
                            std::vector<char> out(json.encoded_length() + 1);
                            char* cursor = out.data();
                            json.encode_item(child, &cursor);
                            e.json.assign(out.data(), static_cast<size_t>(cursor - out.data()));
                            break;
                        }
                    }
                }
                if (done) done(e);
            });
}

// Asks the document for its title and stores it in the page before calling done. The answer
// function captures the target id, not the page, and looks the page up again when the reply
// arrives.
void DevtoolsPage::ReadTitle(std::function<void()> done)
{
    Command("Runtime.evaluate", "{\"expression\":\"document.title\",\"returnByValue\":true}",
            [browser = browser, target = targetId, done](json_io& json, uint16 result, const char* error) {
                // The page may have gone while the question was out.
                DevtoolsPage* page = browser->PageOfTarget(target);
                // A page that has gone gets no done call. If the page is still there but the
                // question failed, the old title stays and done is called all the same.
                if (!page) return;
                uint16 value = error ? JSON_ID_NONE : json.get_object(result, "result");
                const char* text = value != JSON_ID_NONE ? json.get_string(value, "value") : nullptr;
                if (text) page->title = text;
                if (done) done();
            });
}

// Lets go a request that Fetch.requestPaused reported, at the request or the response stage. A
// paused request stays held until it is continued, failed or otherwise answered by its id.
void DevtoolsPage::ContinueRequest(const std::string& id)
{
    Command("Fetch.continueRequest", "{\"requestId\":" + Quote(id) + "}");
}

void DevtoolsPage::FailRequest(const std::string& id)
{
    Command("Fetch.failRequest", "{\"requestId\":" + Quote(id) + ",\"errorReason\":\"Aborted\"}");
}

void DevtoolsPage::ContinueAsDownload(const std::string& id, int status, const DevtoolsHeaders& headers)
{
    // chromium saves a response marked as an attachment instead of showing it.
    // A file name the server gave stays with it.
    DevtoolsHeaders marked;
    // The server's own disposition type is dropped and just its parameters are kept: "inline;
    // filename=a.pdf" becomes "attachment; filename=a.pdf", while a plain "inline" becomes
    // "attachment".
    std::string disposition = "attachment";
    for (const auto& h : headers) {
        // Header names are compared without regard to case, and matching headers are left out of
        // the copy so that one single disposition is sent.
        if (strcasecmp(h.first.c_str(), "content-disposition")) {
            marked.push_back(h);
            continue;
        }
        size_t parameters = h.second.find(';');
        if (parameters != std::string::npos) disposition += h.second.substr(parameters);
    }
    marked.emplace_back("Content-Disposition", disposition);
    // A status of 0 is sent as 200, because the protocol needs a response code here.
    Command("Fetch.continueResponse", "{\"requestId\":" + Quote(id) + ",\"responseCode\":" +
                                          std::to_string(status ? status : 200) +
                                          ",\"responseHeaders\":" + HeadersJson(marked) + "}");
}

void DevtoolsPage::ContinueWithAuth(const std::string& id, const char* action, const std::string& name,
                                    const std::string& password)
{
    // The object opened here is closed by the first of the two braces that end the command below.
    // Name and password go out only with the action "ProvideCredentials"; for other actions they
    // are ignored.
    std::string response = "{\"response\":" + Quote(action);
    if (!strcmp(action, "ProvideCredentials"))
        response += ",\"username\":" + Quote(name) + ",\"password\":" + Quote(password);
    Command("Fetch.continueWithAuth", "{\"requestId\":" + Quote(id) + ",\"authChallengeResponse\":" + response + "}}");
}

void DevtoolsPage::HandleDialog(bool accept, const std::string& promptText)
{
    Command("Page.handleJavaScriptDialog",
            std::string("{\"accept\":") + (accept ? "true" : "false") + ",\"promptText\":" + Quote(promptText) + "}");
}

void DevtoolsPage::Crash()
{
    Command("Page.crash", "{}");
}

void DevtoolsPage::SetTextZoom(double factor)
{
    // Text zoom has no protocol command of its own; the page's text size
    // adjustment stands for it.
    char percent[32];
    // Adding 0.5 before the cut rounds to the nearest percent: 0.666 gives 67.1 and thus "67%".
    snprintf(percent, sizeof(percent), "%d%%", static_cast<int>(factor * 100 + 0.5));
    // The style is set on the root element of the current document, so it does not carry over to
    // the next one. The test for the root element keeps the script from throwing while there is
    // none.
    Command("Runtime.evaluate",
            "{\"expression\":" +
                Quote(std::string("document.documentElement && (document.documentElement.style.webkitTextSizeAdjust='") +
                      percent + "')") +
                "}");
}

void DevtoolsPage::Close()
{
    // Goes to the browser rather than to the page's session. The page object lives on until
    // chromium reports the target detached or destroyed, which leads to ClosePage. Before the
    // target id is known there is nothing to name, and the call does nothing.
    if (closed || targetId.empty()) return;
    browser->Send(std::string(), "Target.closeTarget", "{\"targetId\":" + Quote(targetId) + "}", nullptr);
}

// ---- browser ----

DevtoolsBrowser::DevtoolsBrowser(IIoMux* iomux, UDevtoolsBrowser* user, const DevtoolsOptions& options)
    : iomux(iomux), user(user), options(options), timer(iomux, this)
{
    // Built from the process id and the object's address, so that several browsers get different
    // names. The 15 characters of the prefix, 8 hex digits and the terminator take 24 of the 32
    // bytes.
    char name[32];
    snprintf(name, sizeof(name), "__ordalis_post_%08x", static_cast<unsigned>(getpid() ^ reinterpret_cast<uintptr_t>(this)));
    bindingName = name;
}

DevtoolsBrowser::~DevtoolsBrowser()
{
    // Set while PipeNotify is dispatching: it points to a local variable there, which tells that
    // loop that the object has been deleted by a callback.
    if (alive) *alive = false;
    if (pid > 0) {
        iomux->UnregisterChildHandler(this);
        // The negative id addresses the whole process group that Launch made for chromium, so its
        // helpers end too. The user gets no callback from the destructor.
        kill(-pid, SIGKILL);
    }
    ClosePipe();
    RemoveProfile();
}

bool DevtoolsBrowser::ProgramAvailable(const std::string& program)
{
    // A name with a slash is taken as a path, without a search, as posix_spawnp does later in
    // Launch.
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    const char* env = getenv("PATH");
    std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // Empty elements of PATH are skipped here, not read as the current directory.
        if (end > start && access((path.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Gives the base64 text of the SHA-256 over the certificate's DER public key structure, the form
// that chromium's list of accepted keys takes. A certificate that cannot be parsed gives an empty
// text.
std::string DevtoolsBrowser::PublicKeyHash(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return std::string();
    unsigned char* key = nullptr;
    // With a null output pointer the encoder allocates the buffer itself, hence the OPENSSL_free
    // below. The key structure belongs to the certificate, which therefore must not be freed
    // before this call.
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &key);
    X509_free(cert);
    if (length <= 0) return std::string();
    hash h;
    h.init(HASH_SHA256);
    h.update(key, static_cast<uint64>(length));
    OPENSSL_free(key);
    uint8 digest[32];
    h.final(digest);
    // 32 bytes become 44 base64 characters; the array leaves room for the terminator that the
    // conversion to std::string relies on.
    char text[48];
    base64_encode(digest, text, sizeof(digest));
    return text;
}

// Takes effect with the next launch only, because the keys are handed over on the command line.
// startedKeys holds the ones the current process was started with.
void DevtoolsBrowser::AllowKey(const std::string& keyHash)
{
    for (const std::string& k : options.allowedKeys)
        if (k == keyHash) return;
    options.allowedKeys.push_back(keyHash);
}

// Works only from the idle state; otherwise the call is ignored. The outcome comes through
// DevtoolsBrowserStarted, and when the launch fails at once that callback runs before Start
// returns.
void DevtoolsBrowser::Start()
{
    if (state != STATE_IDLE) return;
    stopRequested = false;
    Launch();
}

// Prepares the folders, spawns chromium with one end of a socket pair and sends the first
// commands. Each failure goes through Failed, so the user is told in one way whichever step went
// wrong.
void DevtoolsBrowser::Launch()
{
    if (options.profileFolder.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ordalis-webview-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs a writable,
        // zero-terminated copy.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            Log(~0ULL, "DevtoolsBrowser no profile folder: %s", strerror(errno));
            failedStart = true;
            Failed(false);
            return;
        }
        profileFolder = buf.data();
        // Marks the folder for removal by RemoveProfile; a folder given in the options is never
        // removed.
        ownProfile = true;
    }
    else {
        profileFolder = options.profileFolder;
        // The result is ignored because the folder may already exist. Only the last level is
        // created, so its parent must be there.
        mkdir(profileFolder.c_str(), 0700);
    }
    // Without a folder of their own the downloads lie inside the profile. If that is a temporary
    // one, they vanish with it when the browser ends, so finished files have to be taken out
    // before.
    downloadFolder = options.downloadFolder.empty() ? profileFolder + "/downloads" : options.downloadFolder;
    mkdir(downloadFolder.c_str(), 0700);

    std::vector<std::string> args = {
        options.program,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--password-store=basic",
        "--mute-audio",
        "--autoplay-policy=no-user-gesture-required",
        // Pages may open windows without a user action.
        "--disable-popup-blocking",
        // Every frame in the page's own renderer, so that the page's session
        // holds the requests, scripts and handlers of its subframes too.
        "--disable-site-isolation-trials",
        "--disable-features=IsolateOrigins,site-per-process",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profileFolder,
    };
    startedKeys.clear();
    if (!options.allowedKeys.empty()) {
        std::string list;
        for (const std::string& k : options.allowedKeys) {
            if (!list.empty()) list += ",";
            list += k;
            startedKeys.insert(k);
        }
        args.push_back("--ignore-certificate-errors-spki-list=" + list);
    }
    args.push_back("about:blank");

    int pair[2];
    // One two-way socket pair replaces two pipes; our side keeps pair[0]. Close-on-exec keeps
    // other children of this process from inheriting either end, which would hide the end of the
    // connection.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        Log(~0ULL, "DevtoolsBrowser no socket pair for the protocol: %s", strerror(errno));
        failedStart = true;
        Failed(false);
        return;
    }
    int childEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, CHILD_END_MIN_FD);
    close(pair[1]);
    if (childEnd < 0) {
        Log(~0ULL, "DevtoolsBrowser no descriptor for the protocol: %s", strerror(errno));
        close(pair[0]);
        failedStart = true;
        Failed(false);
        return;
    }

    std::string logPath = profileFolder + "/chromium.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 makes copies without close-on-exec, so the child keeps descriptors 3 and 4 and loses
    // the original at exec. Both are the same socket, which carries both directions.
    posix_spawn_file_actions_adddup2(&actions, childEnd, CHILD_COMMANDS_FD);
    posix_spawn_file_actions_adddup2(&actions, childEnd, CHILD_REPLIES_FD);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Each launch starts the log anew. The actions run in the order added, so the error output can
    // be tied to the standard output only after this one.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: its helper processes end with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means that the group takes the child's own process id, which is what makes
    // kill(-pid) reach all of it.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn is
    // done.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t child = -1;
    // Registered before the spawn so that the handler is already in place for a child that exits
    // at once.
    iomux->RegisterChildHandler(this);
    // Returns the error number itself instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawnp(&child, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // If our copy of the child's end stayed open, recv would not report the end of the connection
    // when chromium exits.
    close(childEnd);
    state = STATE_CONNECTING;
    if (rc != 0) {
        Log(~0ULL, "DevtoolsBrowser cannot start %s: %s", options.program.c_str(), strerror(rc));
        close(pair[0]);
        iomux->UnregisterChildHandler(this);
        // Failed leaves the state and failedStart alone when it finds the browser already
        // stopping, so both are set here first.
        state = STATE_STOPPING;
        failedStart = true;
        Failed(false);
        return;
    }
    pid = child;
    // Flush and PipeNotify loop until the socket reports EAGAIN; on a blocking descriptor they
    // would hang the event loop.
    iomux->FDUnblock(pair[0]);
    iomux->FDAdd(pair[0], &pipe, false);
    pipeOpen = true;
    pollout = false;
    // chromium reads the pipe once it is up; until then what is sent waits
    // in the socket.
    timer.Start(options.startTimeoutMs);
    Connected();
}

// One timer serves two waits. While connecting it means that chromium never answered, which fails
// the start; while stopping it means that the process did not leave in time and is killed. In the
// second case OnChildExit then completes the stop.
void DevtoolsBrowser::TimerOnTimeout(ITimer*)
{
    if (state == STATE_CONNECTING) {
        Log(~0ULL, "DevtoolsBrowser %s did not answer on its DevTools pipe", options.program.c_str());
        Failed(false);
    }
    else if (state == STATE_STOPPING && pid > 0) {
        kill(-pid, SIGKILL);
    }
}

// Sends the browser-wide setup. Auto-attach holds new targets until they are told to run, which
// gives SetUp its chance, and flatten puts all sessions on this one connection, told apart by
// sessionId.
void DevtoolsBrowser::Connected()
{
    Send(std::string(), "Target.setDiscoverTargets", "{\"discover\":true}", nullptr);
    Send(std::string(), "Target.setAutoAttach",
         "{\"autoAttach\":true,\"waitForDebuggerOnStart\":true,\"flatten\":true}", nullptr);
    // "allowAndName" stores each download under its guid, the name from which DownloadEvent builds
    // the path.
    Send(std::string(), "Browser.setDownloadBehavior",
         "{\"behavior\":\"allowAndName\",\"downloadPath\":" + Quote(downloadFolder) + ",\"eventsEnabled\":true}",
         nullptr);
    // The answer to this last command shows that chromium is reading its pipe, so it serves as the
    // sign that the start succeeded.
    Send(std::string(), "Browser.getVersion", "{}", [this](json_io& json, uint16 result, const char* error) {
        // An answer that arrives after a stop has begun is ignored; an error fails the start only
        // while still connecting.
        if (error || state != STATE_CONNECTING) {
            if (state == STATE_CONNECTING) Failed(false);
            return;
        }
        std::string agent = Str(json.get_string(result, "userAgent"));
        if (!options.userAgentSuffix.empty()) {
            options.userAgentSuffix = agent + " " + options.userAgentSuffix;
        }
        timer.Cancel();
        state = STATE_RUNNING;
        user->DevtoolsBrowserStarted(this, true);
    });
}

void DevtoolsBrowser::Pipe::IoContextNotify(bool readable, bool writable)
{
    browser->PipeNotify(readable, writable);
}

// Writes what is waiting, then reads until the socket is empty and dispatches the complete
// messages. The callbacks made from here may close the pipe or delete this object, so both are
// checked after each message.
void DevtoolsBrowser::PipeNotify(bool readable, bool writable)
{
    if (writable && !Flush()) readable = true;   // the read tells the end
    // A hangup or error also leads into the read loop, so that data still in the socket is handled
    // before recv reports the end.
    if (!readable && !pipe.hangup && !pipe.error) return;
    char buffer[READ_CHUNK];
    for (;;) {
        ssize_t n = recv(pipe.fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // chromium closed its end (or the connection failed): the
            // protocol is over.
            ClosePipe();
            // During a stop the closed pipe is expected. While the process still runs, its exit
            // completes the stop through OnChildExit; without one, the stop ends here.
            if (state == STATE_STOPPING) {
                if (pid <= 0) Ended();
                return;
            }
            if (state == STATE_IDLE) return;
            Log(~0ULL, "DevtoolsBrowser DevTools connection closed (%s)", n == 0 ? "end" : strerror(errno));
            Failed(state == STATE_RUNNING);
            return;
        }
        message.append(buffer, static_cast<size_t>(n));
        // Complete messages are copied out before any is dispatched, because a callback may close
        // the pipe and so clear the read buffer. After {"id":1}, a zero byte and {"id" have been
        // read, the first 8 bytes form a message and the last 5 wait for the rest.
        std::vector<std::string> complete;
        size_t begin = 0;
        size_t nul;
        while ((nul = message.find('\0', begin)) != std::string::npos) {
            complete.emplace_back(message, begin, nul - begin);
            begin = nul + 1;
        }
        message.erase(0, begin);
        // Measures just the unfinished tail, after the complete messages have been taken out.
        if (message.size() > MAX_MESSAGE) {
            // A message beyond any the protocol needs.
            Log(~0ULL, "DevtoolsBrowser message longer than %u bytes", static_cast<unsigned>(MAX_MESSAGE));
            message.clear();
            Failed(state == STATE_RUNNING);
            return;
        }
        for (std::string& text : complete) {
            bool living = true;
            // The destructor clears this variable through the pointer. After that no member may be
            // touched, which is why the loop looks at the local variable before it resets alive.
            alive = &living;
            Dispatch(text);
            if (!living) return;
            alive = nullptr;
            // A callback closed the connection; the messages left over from the same read are
            // dropped.
            if (!pipeOpen) return;
        }
    }
}

// Sends from the queue until it is empty or the socket is full. Sent bytes are only counted in
// outgoingSent, and the text is cleared once all of it is out. The result is false only when the
// connection is broken.
bool DevtoolsBrowser::Flush()
{
    while (outgoingSent < outgoing.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end this process by default.
        ssize_t n = send(pipe.fd, outgoing.data() + outgoingSent, outgoing.size() - outgoingSent, MSG_NOSIGNAL);
        if (n > 0) {
            outgoingSent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The rest goes when the socket takes more.
            if (!pollout) {
                pollout = true;
                iomux->FDReAdd(&pipe, true);
            }
            return true;
        }
        // The browser's end is gone; reading tells the rest.
        outgoing.clear();
        outgoingSent = 0;
        return false;
    }
    outgoing.clear();
    outgoingSent = 0;
    // Notice of writability is switched off once nothing waits, since an idle socket is nearly
    // always writable and would keep waking the loop.
    if (pollout) {
        pollout = false;
        iomux->FDReAdd(&pipe, false);
    }
    return true;
}

// May be called repeatedly, as the descriptor is reset after the first close. Unsent and half-read
// text is dropped so that none of it reaches the next connection; state and pending answers are
// left to the caller.
void DevtoolsBrowser::ClosePipe()
{
    if (pipe.fd >= 0) {
        iomux->FDClose(&pipe);
        pipe.fd = -1;
    }
    pipeOpen = false;
    pollout = false;
    outgoing.clear();
    outgoingSent = 0;
    message.clear();
}

void DevtoolsBrowser::OnChildExit(int child, int, int, bool)
{
    if (child != pid) return;
    iomux->UnregisterChildHandler(this);
    // Whatever helper is left of it goes with it.
    kill(-pid, SIGKILL);
    // Cleared before Failed or Ended, because Failed completes the stop at once only when no
    // process is left.
    pid = -1;
    if (state == STATE_STOPPING) {
        ClosePipe();
        Ended();
        return;
    }
    if (state == STATE_IDLE) return;
    Log(~0ULL, "DevtoolsBrowser %s ended", options.program.c_str());
    Failed(state == STATE_RUNNING);
}

// Ends everything after an error. lost tells a running browser that broke down from a start that
// did not succeed, and decides which callback Ended makes. With a live process the stop completes
// later, in OnChildExit; otherwise before this returns.
void DevtoolsBrowser::Failed(bool lost)
{
    if (state != STATE_STOPPING) {
        failedStart = state != STATE_RUNNING;
        state = STATE_STOPPING;
    }
    stopRequested = !lost;
    timer.Cancel();
    // The waiting answer functions are dropped without being called. This must precede the closing
    // of the pages, because some of them hold pointers to pages.
    pending.clear();
    // Every page ends with the browser.
    while (!pages.empty()) ClosePage(pages.back().get());
    if (pid > 0) {
        // The exit is reported later through OnChildExit; the timer repeats the kill should that
        // report not come in time.
        kill(-pid, SIGKILL);
        timer.Start(STOP_TIMEOUT_MS);
    }
    ClosePipe();
    if (pid <= 0) Ended();
}

// Asks a running browser to close and gives it STOP_TIMEOUT_MS before TimerOnTimeout kills it. The
// call returns before the process has gone. When idle or already stopping it does nothing.
void DevtoolsBrowser::Stop()
{
    if (state == STATE_IDLE || state == STATE_STOPPING) return;
    bool started = state == STATE_RUNNING;
    state = STATE_STOPPING;
    stopRequested = true;
    // A stop during the start counts as a failed start: the user hears DevtoolsBrowserStarted with
    // false, not DevtoolsBrowserStopped.
    if (!started) failedStart = true;
    pending.clear();
    while (!pages.empty()) ClosePage(pages.back().get());
    // A browser that has not answered yet may not read its pipe yet either.
    if (pipeOpen && started) Send(std::string(), "Browser.close", "{}", nullptr);
    else if (pid > 0) kill(-pid, SIGTERM);
    if (pid > 0) timer.Start(STOP_TIMEOUT_MS);
    else {
        ClosePipe();
        Ended();
    }
}

// The last step of each stop; the state test makes it report only once. State and flags are reset
// before the callback, so the user can call Start from within it. After a breakdown stopRequested
// is false, and DevtoolsBrowserStopped gets true.
void DevtoolsBrowser::Ended()
{
    if (state != STATE_STOPPING) return;
    timer.Cancel();
    state = STATE_IDLE;
    RemoveProfile();
    bool start = failedStart;
    failedStart = false;
    if (start) user->DevtoolsBrowserStarted(this, false);
    else user->DevtoolsBrowserStopped(this, !stopRequested);
}

void DevtoolsBrowser::RemoveProfile()
{
    if (!ownProfile || profileFolder.empty()) return;
    // FTW_DEPTH visits a folder's contents before the folder, which can be removed only when
    // empty. FTW_PHYS does not follow symbolic links, so the files they point to outside the
    // profile stay.
    nftw(profileFolder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    profileFolder.clear();
    ownProfile = false;
}

void DevtoolsBrowser::ClearCache()
{
    for (auto& p : pages) {
        // Pages without a session cannot carry the command; if no page has one, the cache is left
        // as it is.
        if (p->sessionId.empty() || p->closed) continue;
        // The cache is the browser's; one page's session is enough to reach it.
        Send(p->sessionId, "Network.clearBrowserCache", "{}", nullptr);
        return;
    }
}

// Queues one message; params must be the full text of a JSON object. An empty session addresses
// the browser itself. With the pipe closed the message is dropped and answer is never called.
void DevtoolsBrowser::Send(const std::string& session, const char* method, const std::string& params, Answer answer)
{
    if (!pipeOpen) return;
    uint32 id = nextId++;
    std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":" + Quote(method) + ",\"params\":" + params;
    if (!session.empty()) text += ",\"sessionId\":" + Quote(session);
    text += "}";
    // Stored only when someone wants the reply; replies without an entry are ignored in Dispatch.
    if (answer) pending[id] = std::move(answer);
    outgoing += text;
    outgoing.push_back('\0');
    // A failed write is left to the read side to report, on the loop.
    if (!pollout) Flush();
}

void DevtoolsBrowser::Dispatch(std::string& text)
{
    // The decoder works on the buffer of text, which must therefore outlive it and not change
    // meanwhile.
    std::unique_ptr<json_io> json(new json_io(&text[0]));
    if (!json->decode()) {
        Log(~0ULL, "DevtoolsBrowser undecodable message of %u bytes", static_cast<unsigned>(text.size()));
        return;
    }
    uint16 root = json->get_object(JSON_ID_NONE, nullptr);
    if (root == JSON_ID_NONE) return;
    bool present = false;
    uint32 id = json->get_unsigned(root, "id", &present);
    // The presence of an id, whatever its value, separates replies from events.
    if (present) {
        auto it = pending.find(id);
        if (it == pending.end()) return;
        // Moved out and erased before the call, because the function may itself send commands or
        // fail the browser, which changes the table or clears it.
        Answer answer = std::move(it->second);
        pending.erase(it);
        uint16 error = json->get_object(root, "error");
        const char* errorText = nullptr;
        if (error != JSON_ID_NONE) {
            errorText = json->get_string(error, "message");
            // Keeps the error text non-null for each failed command, since the answer functions
            // recognise a failure by that alone.
            if (!errorText) errorText = "error";
        }
        answer(*json, json->get_object(root, "result"), errorText);
        return;
    }
    const char* method = json->get_string(root, "method");
    if (!method) return;
    Event(*json, json->get_string(root, "sessionId"), method, json->get_object(root, "params"));
}

DevtoolsPage* DevtoolsBrowser::PageOfSession(const char* session)
{
    if (!session) return nullptr;
    for (auto& p : pages)
        if (p->sessionId == session) return p.get();
    return nullptr;
}

DevtoolsPage* DevtoolsBrowser::PageOfTarget(const std::string& targetId)
{
    // A page from CreatePage has an empty target id until chromium has answered; without this test
    // an empty id would match it.
    if (targetId.empty()) return nullptr;
    for (auto& p : pages)
        if (p->targetId == targetId) return p.get();
    return nullptr;
}

// The id of a page's top frame equals its target id; subframes are found through the set that
// PageEvent fills.
DevtoolsPage* DevtoolsBrowser::PageOfFrame(const std::string& frameId)
{
    if (frameId.empty()) return nullptr;
    for (auto& p : pages)
        if (p->targetId == frameId || p->frames.count(frameId)) return p.get();
    return nullptr;
}

// Returns the page at once, before it has a target or a session, and null unless the browser is
// running. The reply to the creation and the attachment may come in either order, and whichever is
// second leads to SetUp. Commands given before that are dropped.
DevtoolsPage* DevtoolsBrowser::CreatePage(UDevtoolsPage* pageUser)
{
    if (state != STATE_RUNNING) return nullptr;
    pages.emplace_back(new DevtoolsPage(this, std::string()));
    DevtoolsPage* page = pages.back().get();
    page->user = pageUser;
    // The captured pointer holds until the answer: without ids no event can find this page to
    // close it, and Stop and Failed clear the waiting answers before they close pages.
    Send(std::string(), "Target.createTarget", "{\"url\":\"about:blank\"}",
         [this, page](json_io& json, uint16 result, const char* error) {
             if (error) {
                 ClosePage(page);
                 return;
             }
             page->targetId = Str(json.get_string(result, "targetId"));
             // The attachment may have come before this answer.
             auto it = unclaimed.find(page->targetId);
             if (it != unclaimed.end()) {
                 page->sessionId = it->second;
                 unclaimed.erase(it);
                 SetUp(page);
             }
         });
    return page;
}

// Handles events about targets and downloads here and passes the others to the page of their
// session. Events from sessions without a page, such as workers, are dropped.
void DevtoolsBrowser::Event(json_io& json, const char* session, const char* method, uint16 params)
{
    if (!strcmp(method, "Target.attachedToTarget")) {
        Attached(json, params);
        return;
    }
    if (!strcmp(method, "Target.detachedFromTarget")) {
        const char* detached = json.get_string(params, "sessionId");
        if (DevtoolsPage* page = PageOfSession(detached)) ClosePage(page);
        return;
    }
    if (!strcmp(method, "Target.targetInfoChanged")) {
        uint16 info = json.get_object(params, "targetInfo");
        if (DevtoolsPage* page = PageOfTarget(Str(json.get_string(info, "targetId")))) {
            // An untitled page's target carries its address as the title:
            // that is no title of the document.
            std::string title = Str(json.get_string(info, "title"));
            if (title != Str(json.get_string(info, "url"))) page->title = title;
        }
        return;
    }
    if (!strcmp(method, "Target.targetDestroyed")) {
        const std::string target = Str(json.get_string(params, "targetId"));
        // A target that was never claimed leaves the table here. For a page already closed by its
        // detach event the lookup below finds nothing.
        unclaimed.erase(target);
        if (DevtoolsPage* page = PageOfTarget(target)) ClosePage(page);
        return;
    }
    // The 16 characters cover the common start of the two download events, which DownloadEvent
    // tells apart.
    if (!strncmp(method, "Browser.download", 16)) {
        DownloadEvent(json, method, params);
        return;
    }
    if (DevtoolsPage* page = PageOfSession(session)) PageEvent(page, json, method, params);
}

// Sorts a new session into one of four cases: not a page, a page whose creation was already
// answered, a popup of a known page, or one with no known owner. Each target is held by chromium
// until it is told to run.
void DevtoolsBrowser::Attached(json_io& json, uint16 params)
{
    const std::string session = Str(json.get_string(params, "sessionId"));
    uint16 info = json.get_object(params, "targetInfo");
    const std::string target = Str(json.get_string(info, "targetId"));
    const char* type = json.get_string(info, "type");
    if (!type || strcmp(type, "page")) {
        // Workers and the like run as they are.
        Send(session, "Runtime.runIfWaitingForDebugger", "{}", nullptr);
        return;
    }
    if (DevtoolsPage* page = PageOfTarget(target)) {
        page->sessionId = session;
        SetUp(page);
        return;
    }
    DevtoolsPage* opener = PageOfTarget(Str(json.get_string(info, "openerId")));
    if (!opener) opener = PageOfFrame(Str(json.get_string(info, "openerFrameId")));
    if (opener) {
        pages.emplace_back(new DevtoolsPage(this, target));
        DevtoolsPage* page = pages.back().get();
        page->sessionId = session;
        page->opener = opener;
        page->url = Str(json.get_string(info, "url"));
        // The user takes the popup by setting its user pointer during this call. Without one the
        // popup is closed, and it has not been allowed to run until then.
        user->DevtoolsPopupOpened(this, page, opener);
        if (page->user) SetUp(page);
        else page->Close();
        return;
    }
    // One of ours whose creation has not been answered yet, or a page of
    // chromium's own (the first blank one): kept until claimed.
    unclaimed[target] = session;
    Send(session, "Runtime.runIfWaitingForDebugger", "{}", nullptr);
}

// Builds the script that gives documents window.webkit.messageHandlers. For a handler "log",
// posting the text hi sends "slog", a newline and "hi". A message of 17000 units goes out as two
// "c1:" pieces of 8000 and an "e1:" piece of 1000. Handler names must not contain a newline, since
// Binding splits at the first one.
std::string DevtoolsBrowser::ShimScript() const
{
    std::string names = "[";
    for (const std::string& h : options.handlers) {
        if (names.size() > 1) names += ",";
        names += Quote(h);
    }
    names += "]";
    // Posts go through the binding (hidden from the page once taken), as
    // "s"/"j" + handler + "\n" + text or JSON; long ones in pieces "c"/"e" +
    // id + ":" + piece that the browser side joins.
    return "(function () {\n"
           "  var post = window['" + bindingName + "'];\n"
           "  if (typeof post !== 'function') return;\n"
           "  try { delete window['" + bindingName + "']; } catch (e) {}\n"
           "  var names = " + names + ";\n"
           "  var w = window.webkit || (window.webkit = {});\n"
           "  var h = w.messageHandlers || (w.messageHandlers = {});\n"
           "  var seq = 0;\n"
           "  function send(m) {\n"
           "    if (m.length <= " + std::to_string(SHIM_PIECE) + ") { post(m); return; }\n"
           "    var id = ++seq;\n"
           "    for (var i = 0; i < m.length; i += " + std::to_string(SHIM_PIECE) + ") {\n"
           "      var last = i + " + std::to_string(SHIM_PIECE) + " >= m.length;\n"
           "      post((last ? 'e' : 'c') + id + ':' + m.substr(i, " + std::to_string(SHIM_PIECE) + "));\n"
           "    }\n"
           "  }\n"
           "  names.forEach(function (n) {\n"
           "    h[n] = { postMessage: function (v) {\n"
           "      if (typeof v === 'string') send('s' + n + '\\n' + v);\n"
           "      else { var j = JSON.stringify(v); send('j' + n + '\\n' + (j === undefined ? 'null' : j)); }\n"
           "    } };\n"
           "  });\n"
           "})();\n";
}

// Prepares a newly attached page. The command that lets the held page run comes last, so that its
// first document already meets the scripts and the request interception.
void DevtoolsBrowser::SetUp(DevtoolsPage* page)
{
    const std::string& s = page->sessionId;
    Send(s, "Page.enable", "{}", nullptr);
    Send(s, "Inspector.enable", "{}", nullptr);
    // Bindings report their calls only with the domain enabled.
    Send(s, "Runtime.enable", "{}", nullptr);
    Send(s, "Runtime.addBinding", "{\"name\":" + Quote(bindingName) + "}", nullptr);
    // Registered ahead of the user scripts, which may use the message handlers, and after the
    // binding that it picks up.
    Send(s, "Page.addScriptToEvaluateOnNewDocument", "{\"source\":" + Quote(ShimScript()) + "}", nullptr);
    for (const DevtoolsUserScript& script : options.scripts) {
        // Run in the global scope (indirect eval), at the time asked for.
        std::string run = "(0, eval)(" + Quote(script.source) + ");";
        // Scripts for the document's end wait for DOMContentLoaded, or run directly if loading is
        // already past that point.
        if (!script.atDocumentStart)
            run = "if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', function () { " +
                  run + " }); else { " + run + " }";
        // Registered scripts run in subframes too, so the restriction to the main frame has to be
        // part of the script.
        if (script.mainFrameOnly) run = "if (window === window.top) { " + run + " }";
        Send(s, "Page.addScriptToEvaluateOnNewDocument", "{\"source\":" + Quote(run) + "}", nullptr);
    }
    if (!options.userAgentSuffix.empty())
        Send(s, "Emulation.setUserAgentOverride", "{\"userAgent\":" + Quote(options.userAgentSuffix) + "}", nullptr);
    // Only documents are held, each once before it is sent and once when its response arrives;
    // images, scripts and the like pass freely. Login challenges then come as Fetch.authRequired
    // events.
    Send(s, "Fetch.enable",
         "{\"patterns\":[{\"urlPattern\":\"*\",\"resourceType\":\"Document\",\"requestStage\":\"Request\"},"
         "{\"urlPattern\":\"*\",\"resourceType\":\"Document\",\"requestStage\":\"Response\"}],"
         "\"handleAuthRequests\":true}",
         nullptr);
    Send(s, "Runtime.runIfWaitingForDebugger", "{}", [this, page](json_io&, uint16, const char*) {
        if (page->closed) return;
        page->ready = true;
        if (page->user) page->user->DevtoolsPageReady(page);
    });
}

// Takes the page out of the list, tells its user and frees it on return, so the pointer must not
// be used afterwards. A page that is not in the list is left alone.
void DevtoolsBrowser::ClosePage(DevtoolsPage* page)
{
    for (auto it = pages.begin(); it != pages.end(); ++it) {
        if (it->get() != page) continue;
        // Ownership moves to a local variable so that lookups made during the callback no longer
        // find the page, while the object itself lives until the callback is over.
        std::unique_ptr<DevtoolsPage> owned = std::move(*it);
        pages.erase(it);
        page->closed = true;
        for (auto& p : pages)
            if (p->opener == page) p->opener = nullptr;
        if (page->user) page->user->DevtoolsPageClosed(page);
        return;
    }
}

void DevtoolsBrowser::PageEvent(DevtoolsPage* page, json_io& json, const char* method, uint16 params)
{
    UDevtoolsPage* u = page->user;
    // Without a user the event is dropped entirely, including the tracking of frames and
    // addresses.
    if (!u) return;
    if (!strcmp(method, "Fetch.requestPaused")) {
        Paused(page, json, params);
    }
    else if (!strcmp(method, "Fetch.authRequired")) {
        DevtoolsAuthChallenge c;
        c.id = Str(json.get_string(params, "requestId"));
        uint16 request = json.get_object(params, "request");
        c.url = Str(json.get_string(request, "url"));
        uint16 challenge = json.get_object(params, "authChallenge");
        c.origin = Str(json.get_string(challenge, "origin"));
        c.scheme = Str(json.get_string(challenge, "scheme"));
        c.realm = Str(json.get_string(challenge, "realm"));
        const char* source = json.get_string(challenge, "source");
        // A missing source counts as a challenge by the server.
        c.proxy = source && !strcmp(source, "Proxy");
        u->DevtoolsAuthRequired(page, c);
    }
    else if (!strcmp(method, "Page.frameRequestedNavigation")) {
        DevtoolsNavigationRequest r;
        r.frameId = Str(json.get_string(params, "frameId"));
        r.mainFrame = r.frameId == page->targetId;
        r.url = Str(json.get_string(params, "url"));
        r.reason = Str(json.get_string(params, "reason"));
        r.disposition = Str(json.get_string(params, "disposition"));
        // Kept until the frame's next document request is held, where Paused takes the reason from
        // it. A newer navigation of the same frame replaces the entry.
        page->requested[r.frameId] = r;
        u->DevtoolsNavigationRequested(page, r);
    }
    else if (!strcmp(method, "Page.frameStartedLoading")) {
        std::string frame = Str(json.get_string(params, "frameId"));
        page->frames.insert(frame);
        u->DevtoolsFrameStartedLoading(page, frame, frame == page->targetId);
    }
    else if (!strcmp(method, "Page.frameNavigated")) {
        uint16 frame = json.get_object(params, "frame");
        std::string id = Str(json.get_string(frame, "id"));
        std::string address = Str(json.get_string(frame, "url"));
        page->frames.insert(id);
        bool main = id == page->targetId;
        if (main) page->url = address;
        u->DevtoolsFrameNavigated(page, id, main, address);
    }
    else if (!strcmp(method, "Page.frameStoppedLoading")) {
        std::string frame = Str(json.get_string(params, "frameId"));
        u->DevtoolsFrameStoppedLoading(page, frame, frame == page->targetId);
    }
    else if (!strcmp(method, "Page.frameDetached")) {
        page->frames.erase(Str(json.get_string(params, "frameId")));
    }
    else if (!strcmp(method, "Page.javascriptDialogOpening")) {
        u->DevtoolsDialog(page, Str(json.get_string(params, "type")), Str(json.get_string(params, "message")));
    }
    else if (!strcmp(method, "Runtime.bindingCalled")) {
        const char* name = json.get_string(params, "name");
        if (name && bindingName == name) Binding(page, json.get_string(params, "payload"));
    }
    else if (!strcmp(method, "Runtime.consoleAPICalled")) {
        std::string text;
        uint16 args = json.get_array(params, "args");
        uint16 cursor = args;
        uint16 arg;
        while (args != JSON_ID_NONE && (arg = json.get_next_object(args, &cursor)) != JSON_ID_NONE) {
            // Tries a text value, then a bare value such as a number, then the description of an
            // object, and last the type name. console.log("a", 1, undefined) thus gives "a 1
            // undefined".
            const char* v = json.get_value(arg, true, "value");
            if (!v) v = json.get_value(arg, false, "value");
            if (!v) v = json.get_string(arg, "description");
            if (!v) v = json.get_string(arg, "type");
            if (!text.empty()) text += " ";
            text += Str(v);
        }
        std::string where;
        // 0 stands for an unknown line, as known ones start at 1.
        unsigned line = 0;
        uint16 stack = json.get_object(params, "stackTrace");
        uint16 frames = stack != JSON_ID_NONE ? json.get_array(stack, "callFrames") : JSON_ID_NONE;
        uint16 frameCursor = frames;
        uint16 first = frames != JSON_ID_NONE ? json.get_next_object(frames, &frameCursor) : JSON_ID_NONE;
        if (first != JSON_ID_NONE) {
            where = Str(json.get_string(first, "url"));
            // The protocol counts lines from 0; the user gets them counted from 1.
            line = json.get_unsigned(first, "lineNumber") + 1;
        }
        u->DevtoolsConsole(page, Str(json.get_string(params, "type")), text, where, line);
    }
    else if (!strcmp(method, "Inspector.targetCrashed")) {
        u->DevtoolsRendererGone(page);
    }
}

// Receives what the shim posts, joins long messages from their pieces and hands the result to the
// page's user. The first letter tells the forms apart: "c" and "e" are pieces, "s" and "j" whole
// messages.
void DevtoolsBrowser::Binding(DevtoolsPage* page, const char* payload)
{
    if (!payload || !*payload) return;
    std::string whole;
    char kind = payload[0];
    if (kind == 'c' || kind == 'e') {
        const char* colon = strchr(payload, ':');
        if (!colon) return;
        // The id lies between the letter and the colon: "c12:abc" adds "abc" to the text kept
        // under "12".
        std::string id(payload + 1, colon);
        std::string& joined = page->chunks[id];
        joined += colon + 1;
        if (joined.size() > MAX_POSTED) {
            page->chunks.erase(id);
            return;
        }
        if (kind == 'c') return;
        // The text is swapped out first, because joined refers into the entry that is erased next.
        whole.swap(joined);
        page->chunks.erase(id);
    }
    else {
        whole = payload;
    }
    if (whole.size() < 2 || (whole[0] != 's' && whole[0] != 'j')) return;
    size_t nl = whole.find('\n');
    if (nl == std::string::npos) return;
    // In "slog", newline, "hi" the newline is at 4, so the handler is the 3 characters from 1,
    // "log", and the rest is the body.
    std::string handler = whole.substr(1, nl - 1);
    std::string body = whole.substr(nl + 1);
    // A posted text is handed over twice, as a JSON string and raw; other values come as JSON with
    // a null pointer. The raw text is a local variable, valid only during the call.
    if (whole[0] == 's') page->user->DevtoolsMessagePosted(page, handler, Quote(body), &body);
    else page->user->DevtoolsMessagePosted(page, handler, body, nullptr);
}

void DevtoolsBrowser::Paused(DevtoolsPage* page, json_io& json, uint16 params)
{
    DevtoolsPausedRequest r;
    r.id = Str(json.get_string(params, "requestId"));
    uint16 request = json.get_object(params, "request");
    r.url = Str(json.get_string(request, "url"));
    const char* fragment = json.get_string(request, "urlFragment");
    // The protocol gives the address without its fragment, which comes separately and includes the
    // "#".
    if (fragment) r.url += fragment;
    r.method = Str(json.get_string(request, "method"));
    r.headers = Headers(json, json.get_object(request, "headers"));
    r.postData = Str(json.get_string(request, "postData"));
    r.frameId = Str(json.get_string(params, "frameId"));
    r.mainFrame = r.frameId == page->targetId;
    bool present = false;
    r.status = json.get_int(params, "responseStatusCode", &present);
    r.errorReason = Str(json.get_string(params, "responseErrorReason"));
    // Either a status code or an error reason marks a pause at the response stage; a request not
    // yet sent has neither.
    r.responseStage = present || !r.errorReason.empty();
    r.statusText = Str(json.get_string(params, "responseStatusText"));
    r.responseHeaders = Headers(json, json.get_array(params, "responseHeaders"));
    if (r.responseStage) {
        // A redirect is followed; its next request is held again.
        bool location = false;
        for (const auto& h : r.responseHeaders)
            if (!strcasecmp(h.first.c_str(), "location")) location = true;
        // Both the status and a Location header are needed, so a 304 without one still goes to the
        // user.
        if (r.status >= 300 && r.status < 400 && location) {
            page->ContinueRequest(r.id);
            return;
        }
    }
    else {
        auto it = page->requested.find(r.frameId);
        if (it != page->requested.end()) {
            // The reason is taken over only when the address matches, but the entry is erased
            // either way, so that it cannot attach to a later request of the frame.
            if (it->second.url == r.url) r.reason = it->second.reason;
            page->requested.erase(it);
        }
    }
    // The request stays held until the user answers it with one of the page's continue or fail
    // calls.
    page->user->DevtoolsRequestPaused(page, r);
}

// Tracks downloads by guid from their begin to their end. Progress only updates the stored entry;
// the user is told of the begin and of the end.
void DevtoolsBrowser::DownloadEvent(json_io& json, const char* method, uint16 params)
{
    std::string guid = Str(json.get_string(params, "guid"));
    if (!strcmp(method, "Browser.downloadWillBegin")) {
        DevtoolsDownload& d = downloads[guid];
        d.guid = guid;
        d.url = Str(json.get_string(params, "url"));
        d.suggestedFilename = Str(json.get_string(params, "suggestedFilename"));
        d.frameId = Str(json.get_string(params, "frameId"));
        d.path = downloadFolder + "/" + guid;
        d.state = "inProgress";
        // The page may be null when no known page holds the frame.
        user->DevtoolsDownloadBegins(this, PageOfFrame(d.frameId), d);
        return;
    }
    if (strcmp(method, "Browser.downloadProgress")) return;
    auto it = downloads.find(guid);
    // Progress for a download whose begin was not seen, or that has already ended, is ignored.
    if (it == downloads.end()) return;
    DevtoolsDownload& d = it->second;
    d.state = Str(json.get_string(params, "state"));
    // Byte counts come as numbers that may carry a fraction.
    if (const char* v = json.get_value(params, false, "receivedBytes")) d.receivedBytes = strtoull(v, nullptr, 10);
    // strtoull stops at the decimal point, so "1024.5" is read as 1024. A missing member leaves
    // the earlier count.
    if (const char* v = json.get_value(params, false, "totalBytes")) d.totalBytes = strtoull(v, nullptr, 10);
    if (d.state == "completed" || d.state == "canceled") {
        // Copied because d refers into the entry erased next; the entry is gone before the user is
        // called.
        DevtoolsDownload ended = d;
        downloads.erase(it);
        user->DevtoolsDownloadEnded(this, ended);
    }
}
