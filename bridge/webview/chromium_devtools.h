// Headless chromium as the web engine of the Linux stand-in: one browser
// process started by us, driven over its DevTools protocol, with one
// flattened session per page. The protocol runs on the browser's pipe
// transport (JSON messages, each ended by a NUL, read from its descriptor 3
// and written to its descriptor 4), both ends of one socket pair whose other
// end only this process holds: a DevTools port, even on 127.0.0.1, would let
// any local user drive the pages it shows.
//
// What it offers the web view:
// - a page per web view, created blank and set up before anything runs in
//   it; a page opened by another (window.open, a link with a target) comes
//   as a page of its own with its opener, already set up, and its end (the
//   page closed its window) is reported;
// - every document request (main frame and subframes) is held at the
//   request stage and again when its response head has arrived, until the
//   user decides: continue, fail (the page sees a cancelled load) or, for a
//   response, continue as a download;
// - the reason chromium gives for a navigation a page asked for (a link, a
//   form, a script ...), reported before its request is held;
// - named message handlers: a binding behind a shim in every frame that
//   offers window.webkit.messageHandlers.NAME.postMessage(value), the way
//   the pages of the local user interface post;
// - user scripts at document start or end, in every frame or the main frame
//   only;
// - downloads into a scratch folder, each under an identifier of its own,
//   reported when they begin and end;
// - HTTP authentication of document requests, answered by the user;
// - the end of a page's renderer (crash or kill);
// - server certificates the user settled: their public keys join the list
//   of keys chromium accepts without a trusted issuer (the list is a start
//   option of chromium, so a key added while it runs takes effect when the
//   browser restarts). The protocol has no allowance per certificate while
//   it runs: its certificate-error event neither names the certificate nor
//   holds the load for an answer, and the one switch it has would let every
//   certificate through.
//
// Everything runs on the event loop; no threads. Subframes are kept in the
// page's own renderer (no out-of-process frames), so that the page's
// session sees every frame.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/debug.h"
#include "runtime/iomux.h"

class json_io;
class DevtoolsBrowser;
class DevtoolsPage;

typedef std::vector<std::pair<std::string, std::string>> DevtoolsHeaders;

// A document request held for a decision.
struct DevtoolsPausedRequest {
    std::string id;              // the protocol's request id, for the answer
    std::string url;
    std::string method;
    DevtoolsHeaders headers;
    std::string postData;
    std::string frameId;
    bool mainFrame = true;
    // What chromium gave as the reason for this navigation (anchorClick,
    // formSubmissionGet, formSubmissionPost, reload, scriptInitiated ...),
    // empty when the page did not ask for it itself (Navigate, redirects).
    std::string reason;
    // Response stage: the head of the response.
    bool responseStage = false;
    int status = 0;
    std::string statusText;
    DevtoolsHeaders responseHeaders;
    // The network error when the request failed before a response.
    std::string errorReason;
};

// A navigation a page asked for, as chromium reports it before loading.
struct DevtoolsNavigationRequest {
    std::string frameId;
    bool mainFrame = true;
    std::string url;
    std::string reason;        // as in DevtoolsPausedRequest
    std::string disposition;   // currentTab, newTab, newWindow, download
};

struct DevtoolsAuthChallenge {
    std::string id;
    std::string url;
    std::string origin;
    std::string scheme;   // "basic", "digest" ...
    std::string realm;
    bool proxy = false;
};

struct DevtoolsDownload {
    std::string guid;
    std::string url;
    std::string suggestedFilename;
    std::string frameId;
    std::string path;      // in the scratch folder, under the guid
    std::string state;     // inProgress, completed, canceled
    uint64 receivedBytes = 0;
    uint64 totalBytes = 0;
};

struct DevtoolsUserScript {
    std::string source;
    bool atDocumentStart = false;
    bool mainFrameOnly = false;
};

// The answer of Evaluate: the value as JSON text, or the exception's text.
struct DevtoolsEvaluation {
    bool ok = false;
    std::string json;
    std::string exception;
};

// Events of one page. Every callback comes from the event loop.
class UDevtoolsPage {
public:
    // The page is set up: scripts, handlers and interception are in place.
    virtual void DevtoolsPageReady(DevtoolsPage* page) = 0;
    // A navigation the page asked for (before its request, if any, is held;
    // schemes chromium does not load itself, such as tel:, come only here).
    virtual void DevtoolsNavigationRequested(DevtoolsPage* page, const DevtoolsNavigationRequest& request) = 0;
    // A document request or response held: answer with ContinueRequest,
    // FailRequest or (response stage) ContinueAsDownload.
    virtual void DevtoolsRequestPaused(DevtoolsPage* page, const DevtoolsPausedRequest& request) = 0;
    // HTTP authentication of a held request: answer with ContinueWithAuth.
    // By default chromium's own handling answers (no credentials: the load
    // gets the server's refusal).
    virtual void DevtoolsAuthRequired(DevtoolsPage* page, const DevtoolsAuthChallenge& challenge);
    // A frame started loading a document / committed one / its load ended.
    virtual void DevtoolsFrameStartedLoading(DevtoolsPage* /*page*/, const std::string& /*frameId*/, bool /*main*/) {}
    virtual void DevtoolsFrameNavigated(DevtoolsPage* /*page*/, const std::string& /*frameId*/, bool /*main*/,
                                        const std::string& /*url*/)
    {
    }
    virtual void DevtoolsFrameStoppedLoading(DevtoolsPage* /*page*/, const std::string& /*frameId*/, bool /*main*/) {}
    // A named handler's message: the posted value as JSON text, its text when
    // it was a string.
    virtual void DevtoolsMessagePosted(DevtoolsPage* page, const std::string& handler, const std::string& json,
                                       const std::string* text) = 0;
    // A console call chromium saw (diagnostic; the pages forward their own).
    virtual void DevtoolsConsole(DevtoolsPage* /*page*/, const std::string& /*type*/, const std::string& /*text*/,
                                 const std::string& /*url*/, unsigned /*line*/)
    {
    }
    // alert, confirm, prompt, beforeunload: answer with HandleDialog (by
    // default accepted, so that the page goes on).
    virtual void DevtoolsDialog(DevtoolsPage* page, const std::string& type, const std::string& message);
    // The renderer of the page ended; the page shows nothing until it loads
    // again.
    virtual void DevtoolsRendererGone(DevtoolsPage* page) = 0;
    // The page is gone (it closed its window, or the browser ended). The
    // last callback; the page object is deleted after it returns.
    virtual void DevtoolsPageClosed(DevtoolsPage* page) = 0;

protected:
    ~UDevtoolsPage() {}
};

class DevtoolsPage {
public:
    const std::string& TargetId() const { return targetId; }
    DevtoolsPage* Opener() const { return opener; }
    const std::string& Url() const { return url; }
    const std::string& Title() const { return title; }
    DevtoolsBrowser* Browser() const { return browser; }
    void SetUser(UDevtoolsPage* u) { user = u; }
    UDevtoolsPage* User() const { return user; }

    void Navigate(const std::string& address);
    void Reload();
    void Stop();
    void GoBack();
    void Evaluate(const std::string& script, std::function<void(const DevtoolsEvaluation&)> done);
    // Takes the document's title afresh (Title() afterwards); done runs in
    // any case while the page lives, also when it could not answer.
    void ReadTitle(std::function<void()> done);
    // Answers to held requests.
    void ContinueRequest(const std::string& id);
    void FailRequest(const std::string& id);
    // Response stage only: the response is saved as a download.
    void ContinueAsDownload(const std::string& id, int status, const DevtoolsHeaders& headers);
    // action: "Default", "CancelAuth" or "ProvideCredentials".
    void ContinueWithAuth(const std::string& id, const char* action, const std::string& user,
                          const std::string& password);
    void HandleDialog(bool accept, const std::string& promptText = std::string());
    // Lets the renderer crash (for tests of the recovery).
    void Crash();
    void SetTextZoom(double factor);
    // Closes the page; DevtoolsPageClosed follows.
    void Close();

private:
    friend class DevtoolsBrowser;
    DevtoolsPage(DevtoolsBrowser* browser, const std::string& targetId) : browser(browser), targetId(targetId) {}
    void Command(const char* method, const std::string& params,
                 std::function<void(json_io&, uint16, const char*)> answer = nullptr);

    DevtoolsBrowser* browser;
    UDevtoolsPage* user = nullptr;
    std::string targetId;
    std::string sessionId;
    DevtoolsPage* opener = nullptr;
    std::string url;
    std::string title;
    bool ready = false;
    bool closed = false;
    // The navigations the page asked for, by frame: matched with the
    // document request that follows.
    std::map<std::string, DevtoolsNavigationRequest> requested;
    std::set<std::string> frames;   // every frame id of the page
    std::map<std::string, std::string> chunks;   // message pieces being joined
};

// Events of the browser. Every callback comes from the event loop.
class UDevtoolsBrowser {
public:
    // The browser runs and the protocol connection is open (ok), or it could
    // not be started.
    virtual void DevtoolsBrowserStarted(DevtoolsBrowser* browser, bool ok) = 0;
    // A page opened by another: set it up with a user before it runs
    // (SetUser); DevtoolsPageReady follows.
    virtual void DevtoolsPopupOpened(DevtoolsBrowser* browser, DevtoolsPage* page, DevtoolsPage* opener) = 0;
    virtual void DevtoolsDownloadBegins(DevtoolsBrowser* /*browser*/, DevtoolsPage* /*page*/,
                                        const DevtoolsDownload& /*download*/)
    {
    }
    // completed (the file at download.path), or canceled.
    virtual void DevtoolsDownloadEnded(DevtoolsBrowser* /*browser*/, const DevtoolsDownload& /*download*/) {}
    // The browser ended (lost: without Stop); pages were closed before.
    virtual void DevtoolsBrowserStopped(DevtoolsBrowser* browser, bool lost) = 0;

protected:
    ~UDevtoolsBrowser() {}
};

struct DevtoolsOptions {
    std::string program = "chromium";
    // Where chromium keeps its profile; empty: a new folder under TMPDIR,
    // removed at the end.
    std::string profileFolder;
    // Where downloads land; empty: "downloads" inside the profile folder.
    std::string downloadFolder;
    std::string userAgentSuffix;
    std::vector<DevtoolsUserScript> scripts;
    std::vector<std::string> handlers;   // message handler names
    bool inspectable = false;
    unsigned startTimeoutMs = 60000;
    // Base64 SHA-256 of public keys accepted without a trusted issuer.
    std::vector<std::string> allowedKeys;
};

class DevtoolsBrowser : public IChildHandler, public UTimer, public IInstanceLog {
public:
    DevtoolsBrowser(IIoMux* iomux, UDevtoolsBrowser* user, const DevtoolsOptions& options);
    virtual ~DevtoolsBrowser();

    // Whether the program can be found at all.
    static bool ProgramAvailable(const std::string& program = "chromium");
    // The Base64 SHA-256 of a certificate's public key (DER certificate in),
    // empty for bytes that are no certificate.
    static std::string PublicKeyHash(const std::string& der);

    void Start();
    // Ends the browser: every page is closed, then DevtoolsBrowserStopped.
    void Stop();
    bool Running() const { return state == STATE_RUNNING; }

    // A new blank page; DevtoolsPageReady follows once it is set up.
    DevtoolsPage* CreatePage(UDevtoolsPage* user);
    // Takes effect at the next start (see the top of this file).
    void AllowKey(const std::string& keyHash);
    const std::string& DownloadFolder() const { return downloadFolder; }
    // Drops chromium's HTTP cache.
    void ClearCache();
    // Whether a key is in the list chromium was started with.
    bool KeyActive(const std::string& keyHash) const { return startedKeys.count(keyHash) != 0; }

    // IChildHandler
    void OnChildExit(int pid, int termSignal, int exitCode, bool crashed) override;

    // UTimer
    void TimerOnTimeout(ITimer* timer) override;

    // IInstanceLog
    const char* GetLogName() override { return "DevtoolsBrowser"; }
    const char* GetLogDomain() override { return ""; }

    enum State { STATE_IDLE, STATE_CONNECTING, STATE_RUNNING, STATE_STOPPING };

private:
    friend class DevtoolsPage;
    typedef std::function<void(json_io&, uint16 result, const char* error)> Answer;

    // Our end of the protocol's socket pair, watched by the loop.
    class Pipe : public UIoContext {
    public:
        explicit Pipe(DevtoolsBrowser* browser) : browser(browser) {}
        void IoContextNotify(bool readable, bool writable) override;

    private:
        DevtoolsBrowser* browser;
    };

    void Launch();
    // The protocol connection is there: the browser is set up and asked
    // for its version, whose answer ends the start.
    void Connected();
    void PipeNotify(bool readable, bool writable);
    // Writes what is queued as far as the socket takes it; false when the
    // connection is gone.
    bool Flush();
    void ClosePipe();
    void Failed(bool lost);
    void Ended();
    void Send(const std::string& session, const char* method, const std::string& params, Answer answer);
    void Dispatch(std::string& text);
    void Event(json_io& json, const char* session, const char* method, uint16 params);
    void PageEvent(DevtoolsPage* page, json_io& json, const char* method, uint16 params);
    void Attached(json_io& json, uint16 params);
    void SetUp(DevtoolsPage* page);
    void ClosePage(DevtoolsPage* page);
    void Binding(DevtoolsPage* page, const char* payload);
    void Paused(DevtoolsPage* page, json_io& json, uint16 params);
    void DownloadEvent(json_io& json, const char* method, uint16 params);
    DevtoolsPage* PageOfFrame(const std::string& frameId);
    DevtoolsPage* PageOfSession(const char* session);
    DevtoolsPage* PageOfTarget(const std::string& targetId);
    std::string ShimScript() const;
    void RemoveProfile();

    IIoMux* iomux;
    UDevtoolsBrowser* user;
    DevtoolsOptions options;
    State state = STATE_IDLE;
    int pid = -1;
    bool ownProfile = false;
    std::string profileFolder;
    std::string downloadFolder;
    std::string bindingName;
    std::set<std::string> startedKeys;
    ITimer timer;
    Pipe pipe{ this };
    bool pipeOpen = false;
    bool pollout = false;       // the loop reports when the socket takes more
    std::string outgoing;       // queued messages, each with its NUL
    size_t outgoingSent = 0;
    std::string message;        // the part of the next message received so far
    uint32 nextId = 1;
    std::map<uint32, Answer> pending;
    std::vector<std::unique_ptr<DevtoolsPage>> pages;
    std::map<std::string, DevtoolsDownload> downloads;
    bool stopRequested = false;
    bool failedStart = false;   // the stop ends a start that did not succeed
    // Attached pages not (yet) claimed by a CreatePage: target to session.
    std::map<std::string, std::string> unclaimed;
    bool* alive = nullptr;      // cleared by the destructor while a callback runs
};
