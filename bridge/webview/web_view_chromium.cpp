/*
 * Drives headless chromium over DevTools: the engine holds one browser and the downloads under
 * way, and a web view turns its page's events into delegate calls. The first ordinary
 * createWebView starts the browser; a view has no page until DevtoolsBrowserStarted, and an
 * address asked for before the page is ready is queued. A request normally pauses twice in
 * DevtoolsRequestPaused, for the action and then the response decision. A download is recorded by
 * Expect, matched by address when it begins and by guid when it ends. Views are listed by raw
 * pointer, so engine and views unlink each other when destroyed.
 */
#include "bridge/webview/web_view_chromium.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace webview {

namespace {

std::string Lower(std::string s)
{
    // The cast matters: tolower is undefined for negative values, which bytes above 127 become
    // where char is signed.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Scheme(const std::string& url)
{
    size_t colon = url.find(':');
    return colon == std::string::npos ? std::string() : Lower(url.substr(0, colon));
}

// Names compare without regard to case, and the first match wins. An absent header and one with an
// empty value both give an empty string.
std::string Header(const DevtoolsHeaders& headers, const char* name)
{
    for (const auto& h : headers)
        if (!strcasecmp(h.first.c_str(), name)) return h.second;
    return std::string();
}

// Maps DevTools' navigation reasons, compared exactly. An unknown or empty reason becomes Other,
// which DevtoolsDownloadBegins relies on when it passes none.
NavigationType TypeOf(const std::string& reason)
{
    if (reason == "anchorClick") return NavigationType::LinkActivated;
    if (reason == "formSubmissionGet" || reason == "formSubmissionPost") return NavigationType::FormSubmitted;
    if (reason == "reload") return NavigationType::Reload;
    return NavigationType::Other;
}

// The network errors chromium names, as the platform's address errors.
int64_t ErrorCode(const std::string& reason)
{
    if (reason == "Aborted") return URLErrorCancelled;
    if (reason == "TimedOut") return URLErrorTimedOut;
    if (reason == "NameNotResolved") return URLErrorCannotFindHost;
    if (reason == "ConnectionRefused" || reason == "AddressUnreachable" || reason == "ConnectionFailed")
        return URLErrorCannotConnectToHost;
    if (reason == "ConnectionClosed" || reason == "ConnectionReset" || reason == "ConnectionAborted")
        return URLErrorNetworkConnectionLost;
    if (reason == "InternetDisconnected") return URLErrorNotConnectedToInternet;
    // A reason not listed above, such as "Failed", ends up here.
    return URLErrorBadServerResponse;
}

// The file name a response suggests: Content-Disposition's, else the last
// path component, else "Unknown". Outside input: the caller cleans it.
std::string SuggestedName(const std::string& url, const DevtoolsHeaders& headers)
{
    std::string disposition = Header(headers, "content-disposition");
    // Searching a lowered copy finds "FileName=" too. Lower keeps the length, so the position also
    // holds in the original, from which the name is cut with its case intact; 9 is the length of
    // "filename=".
    size_t at = Lower(disposition).find("filename=");
    if (at != std::string::npos) {
        std::string name = disposition.substr(at + 9);
        size_t end = name.find(';');
        if (end != std::string::npos) name.resize(end);
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        if (!name.empty()) return name;
    }
    // The query and fragment go first, since a slash inside them would otherwise be taken for the
    // last path separator.
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    size_t scheme = path.find("://");
    if (!last.empty() && scheme != std::string::npos && slash > scheme + 2) return last;
    return "Unknown";
}

bool CanShow(const std::string& mime)
{
    // A response that names no type is left to chromium to render.
    if (mime.empty()) return true;
    if (mime.compare(0, 5, "text/") == 0 || mime.compare(0, 6, "image/") == 0) return true;
    static const char* const shown[] = { "application/xhtml+xml", "application/xml", "application/json",
                                         "application/javascript", "image/svg+xml", "application/pdf" };
    for (const char* m : shown)
        if (mime == m) return true;
    return false;
}

// A decision answered at most once; one dropped unanswered counts as the
// refusal.
template <class T>
struct Once {
    std::function<void(T)> answer;
    T otherwise;
    bool done = false;
    ~Once()
    {
        // Runs when the last copy of the handler goes. An answer already given has set done, so
        // the refusal is not sent after it.
        if (!done && answer) answer(otherwise);
    }
    void operator()(T value)
    {
        if (done) return;
        // Set before the call, so that an answer which leads back into this handler is ignored.
        done = true;
        answer(value);
    }
};

// Wraps an answer function for a delegate. std::function copies its target, so the state sits
// behind a shared pointer: copies share one done flag, and the refusal waits until the last of
// them is dropped.
template <class T>
std::function<void(T)> Handler(std::function<void(T)> answer, T otherwise)
{
    auto once = std::make_shared<Once<T>>();
    once->answer = std::move(answer);
    once->otherwise = otherwise;
    return [once](T value) { (*once)(value); };
}

}  // namespace

// One download from the decision, or from chromium's own start, to its end. It stays in the
// engine's list until DevtoolsDownloadEnded takes it out.
struct ChromiumWebViewEngine::PendingDownload : public Download {
    std::string url;
    // Empty until chromium begins the download; an empty guid marks an entry as still open to
    // matching by address.
    std::string guid;
    Request request;
    Response response;
    DownloadDelegate* delegate = nullptr;
    // Absent until the delegate answers with a path; without one, the ended download counts as
    // cancelled.
    std::optional<std::string> destination;
    bool decided = false;
    bool ended = false;
    bool canceled = false;
    DevtoolsDownload done;
    std::weak_ptr<PendingDownload> self;

    void setDelegate(DownloadDelegate* d) override { delegate = d; }
    // Only sets a flag. DevtoolsDownloadEnded reads it, deletes the scratch file and reports the
    // failure to the delegate.
    void cancel() override { canceled = true; }
    const Request& originalRequest() const override { return request; }
};

// A web view over one DevTools page. The page pointer is null before the browser has started and
// again after the page closed, so a method that may run at those times has to check it.
class ChromiumWebView : public WebView, public UDevtoolsPage {
public:
    ChromiumWebView(ChromiumWebViewEngine* engine, const WebViewConfiguration& configuration, DevtoolsPage* page)
        : engine(engine), config(configuration), page(page)
    {
        // engineData has served its purpose once createWebView read the page from it; the kept
        // copy, from which configurations for further pop-ups are made, does not carry it on.
        config.engineData.reset();
        // Only a pop-up arrives with a page. For other views the engine passes the view to
        // CreatePage later.
        if (page) page->SetUser(this);
    }

    ~ChromiumWebView() override
    {
        // Takes the raw pointer out of the engine's list. The engine pointer is null when the
        // engine was destroyed first.
        if (engine) engine->Forget(this);
        if (page) {
            // Detached before closing, so that the close cannot be reported to an object already
            // being destroyed.
            page->SetUser(nullptr);
            page->Close();
        }
    }

    // WebView
    void setDelegate(WebViewDelegate* d) override { delegate = d; }
    const WebViewConfiguration& configuration() const override { return config; }

    NavigationId loadRequest(const Request& request) override
    {
        NavigationId id = ++lastNavigation;
        // Before the page is ready just one address is kept: a second load replaces the first.
        // DevtoolsPageReady sends it.
        if (!ready) queued = request.url;
        else page->Navigate(request.url);
        return id;
    }

    void evaluateJavaScript(const std::string& script, std::function<void(const ScriptResult&)> completion) override
    {
        // Without a ready page the completion runs inside this call, with code 1; a script
        // exception gets code 4. Callers must be prepared for an answer before this returns.
        if (!page || !ready) {
            ScriptResult r;
            r.error = Error{ kErrorDomainWebView, 1, "the page is not ready", "", "" };
            if (completion) completion(r);
            return;
        }
        page->Evaluate(script, [completion](const DevtoolsEvaluation& e) {
            ScriptResult r;
            if (e.ok) r.json = e.json;
            else r.error = Error{ kErrorDomainWebView, 4, e.exception, "", "" };
            if (completion) completion(r);
        });
    }

    void stopLoading() override
    {
        if (page) page->Stop();
    }
    NavigationId reload() override
    {
        if (page) page->Reload();
        return ++lastNavigation;
    }
    bool canGoBack() const override { return false; }
    NavigationId goBack() override
    {
        if (page) page->GoBack();
        return ++lastNavigation;
    }
    std::string url() const override { return page ? page->Url() : std::string(); }
    std::string title() const override { return page ? page->Title() : std::string(); }
    bool isLoading() const override { return loading; }
    void setTextZoomFactor(double factor) override
    {
        // Kept even when it cannot be applied yet; DevtoolsPageReady applies it once the page is
        // there.
        zoom = factor;
        if (page && ready) page->SetTextZoom(factor);
    }
    double textZoomFactor() const override { return zoom; }

    // UDevtoolsPage
    void DevtoolsPageReady(DevtoolsPage*) override
    {
        ready = true;
        // Applied before the queued address is loaded, so that the first document already has the
        // zoom. 1.0 is the page's own size and needs no call.
        if (zoom != 1.0) page->SetTextZoom(zoom);
        if (!queued.empty()) {
            std::string address;
            // Swapping empties the queue before the navigation starts, so another ready event does
            // not load the address again.
            address.swap(queued);
            page->Navigate(address);
        }
    }

    void DevtoolsNavigationRequested(DevtoolsPage*, const DevtoolsNavigationRequest& r) override
    {
        // Schemes chromium does not load itself are decided here; nothing
        // of chromium's waits for the answer.
        std::string scheme = Scheme(r.url);
        // A "mailto:" address, for example, passes this test and is put to the delegate, while
        // "https:" returns here and is decided when its request pauses.
        if (scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob" ||
            scheme == "javascript" || scheme == "file" || scheme == "chrome-error" || !delegate)
            return;
        NavigationAction action = Action(r.url, "GET", {}, std::string(), r.reason, r.mainFrame);
        delegate->decidePolicyForNavigationAction(*this, action, [](ActionPolicy) {});
    }

    // Called for the request stage and again for the response stage. A paused request stays held
    // until it is continued, failed or turned into a download, so each path below must end in one
    // of these, at once or through the decision handler.
    void DevtoolsRequestPaused(DevtoolsPage* p, const DevtoolsPausedRequest& r) override
    {
        if (!delegate) {
            p->ContinueRequest(r.id);
            return;
        }
        // Copied because the decision may come after this call has returned, when the event's data
        // can no longer be relied on.
        std::string id = r.id;
        if (!r.responseStage) {
            NavigationAction action = Action(r.url, r.method, r.headers, r.postData, r.reason, r.mainFrame);
            bool main = r.mainFrame;
            // A weak reference to a token that dies with the view. The handler may outlive the
            // view, so it has to test this before it touches any member, page included.
            std::weak_ptr<bool> living = alive;
            delegate->decidePolicyForNavigationAction(
                *this, action, Handler<ActionPolicy>([this, living, id, main, action](ActionPolicy policy) {
                    // The order counts: page is a member and may be read only once the view is
                    // known to exist. This path is also taken when a handler is dropped after the
                    // view has gone.
                    if (living.expired() || !page) return;
                    if (policy == ActionPolicy::Cancel) {
                        page->FailRequest(id);
                        return;
                    }
                    // Remembers the decision for the response stage, which comes with the same id;
                    // only then are the headers known that ContinueAsDownload needs.
                    if (policy == ActionPolicy::Download) downloadRequests.insert(id);
                    page->ContinueRequest(id);
                    // Only an allowed main frame request starts a navigation for the delegate.
                    // Subframe loads and downloads leave loading and current as they were.
                    if (main && policy == ActionPolicy::Allow) {
                        loading = true;
                        // Commit, finish and failure events pass this number on until another main
                        // frame request is allowed.
                        current = ++lastNavigation;
                        if (delegate) delegate->didStartProvisionalNavigation(*this, current);
                    }
                },
                                                          ActionPolicy::Cancel));
            return;
        }
        if (!r.errorReason.empty()) {
            // Nothing is left to decide for a failed request, but it is still paused and has to be
            // released.
            p->ContinueRequest(id);
            if (!r.mainFrame) return;
            // With loading cleared, the stop event of chromium's own error page is not reported as
            // a finish.
            loading = false;
            Error error{ kErrorDomainURL, ErrorCode(r.errorReason), r.errorReason, r.url, r.url };
            if (delegate) delegate->didFailProvisionalNavigation(*this, current, error);
            return;
        }
        NavigationResponse nr;
        nr.isForMainFrame = r.mainFrame;
        nr.response.url = r.url;
        nr.response.statusCode = r.status;
        nr.response.headers = r.responseHeaders;
        std::string type = Header(r.responseHeaders, "content-type");
        // Drops the parameters: "Text/HTML ; charset=utf-8" becomes "text/html " here and
        // "text/html" after the loop below. Without a semicolon the whole value is taken.
        nr.response.mimeType = Lower(type.substr(0, type.find(';')));
        while (!nr.response.mimeType.empty() && nr.response.mimeType.back() == ' ') nr.response.mimeType.pop_back();
        std::string length = Header(r.responseHeaders, "content-length");
        // Without the header the length stays at -1, meaning unknown.
        if (!length.empty()) nr.response.expectedContentLength = strtoll(length.c_str(), nullptr, 10);
        nr.response.suggestedFilename = SuggestedName(r.url, r.responseHeaders);
        nr.canShowMIMEType = CanShow(nr.response.mimeType);
        // Erasing both tests and forgets the id. The delegate chose a download at the request
        // stage, so it is not asked about the response.
        if (downloadRequests.erase(id)) {
            // Recorded before chromium is told to go on, so that DevtoolsDownloadBegins finds an
            // entry to match.
            Expect(r.url, Request{ r.url, r.method, r.headers, r.postData }, nr.response, nullptr, &nr);
            p->ContinueAsDownload(id, r.status, r.responseHeaders);
            return;
        }
        int status = r.status;
        DevtoolsHeaders headers = r.responseHeaders;
        Request request{ r.url, r.method, r.headers, r.postData };
        std::weak_ptr<bool> living = alive;
        delegate->decidePolicyForNavigationResponse(
            *this, nr, Handler<ResponsePolicy>([this, living, id, status, headers, request, nr](ResponsePolicy policy) {
                if (living.expired() || !page) return;
                if (policy == ResponsePolicy::Allow) {
                    page->ContinueRequest(id);
                    return;
                }
                if (policy == ResponsePolicy::Download) {
                    Expect(request.url, request, nr.response, nullptr, &nr);
                    page->ContinueAsDownload(id, status, headers);
                    return;
                }
                // Cancel, whether answered or by dropping the handler. For the main frame the
                // delegate also gets the policy error, since it was told that the navigation
                // started.
                page->FailRequest(id);
                if (nr.isForMainFrame) {
                    loading = false;
                    Error error{ kErrorDomainWebView, WebViewErrorFrameLoadInterruptedByPolicyChange,
                                 "Frame load interrupted", request.url, request.url };
                    if (delegate) delegate->didFailProvisionalNavigation(*this, current, error);
                }
            },
                                               ResponsePolicy::Cancel));
    }

    void DevtoolsAuthRequired(DevtoolsPage* p, const DevtoolsAuthChallenge& c) override
    {
        if (!delegate) {
            UDevtoolsPage::DevtoolsAuthRequired(p, c);
            return;
        }
        AuthenticationChallenge challenge;
        std::string origin = c.origin;
        challenge.protectionSpace.protocol = Scheme(origin);
        std::string rest = origin.substr(origin.find("://") == std::string::npos ? 0 : origin.find("://") + 3);
        size_t colon = rest.rfind(':');
        challenge.protectionSpace.host = colon == std::string::npos ? rest : rest.substr(0, colon);
        challenge.protectionSpace.port =
            colon == std::string::npos ? 0 : static_cast<uint16_t>(atoi(rest.c_str() + colon + 1));
        challenge.protectionSpace.realm = c.realm;
        std::string scheme = Lower(c.scheme);
        challenge.protectionSpace.authenticationMethod = scheme == "basic"    ? AuthenticationMethod::HTTPBasic
                                                         : scheme == "digest" ? AuthenticationMethod::HTTPDigest
                                                         : scheme == "ntlm"   ? AuthenticationMethod::NTLM
                                                                              : AuthenticationMethod::Default;
        // Counts per address and hands out the value before the increase: the first challenge
        // reports 0, the next one for the same address 1. A main frame commit clears the counts.
        challenge.previousFailureCount = failures[c.url]++;
        std::string id = c.id;
        std::weak_ptr<bool> living = alive;
        // Shared by the copies of the handler, so that only the first answer reaches chromium.
        auto once = std::make_shared<bool>(false);
        ChallengeHandler handler = [this, living, id, once](ChallengeDisposition d, std::optional<Credential> cred) {
            if (*once || living.expired() || !page) return;
            *once = true;
            // UseCredential without a credential falls through to the default handling, as does
            // RejectProtectionSpace.
            if (d == ChallengeDisposition::UseCredential && cred)
                page->ContinueWithAuth(id, "ProvideCredentials", cred->user, cred->password);
            else if (d == ChallengeDisposition::CancelAuthenticationChallenge)
                page->ContinueWithAuth(id, "CancelAuth", std::string(), std::string());
            else
                page->ContinueWithAuth(id, "Default", std::string(), std::string());
        };
        delegate->didReceiveAuthenticationChallenge(*this, challenge, handler);
    }

    void DevtoolsFrameNavigated(DevtoolsPage*, const std::string&, bool main, const std::string& url) override
    {
        // Chromium commits an error page of its own after a failed load. That is no commit for the
        // delegate, which hears of the failure through didFailProvisionalNavigation.
        if (!main || !delegate || url.rfind("chrome-error:", 0) == 0) return;
        failures.clear();
        delegate->didCommitNavigation(*this, current);
    }

    void DevtoolsFrameStoppedLoading(DevtoolsPage*, const std::string&, bool main) override
    {
        // Stops of subframes are left out, and so is a main frame stop after a failure, a
        // cancelled response or a lost renderer, which have cleared loading already.
        if (!main || !loading) return;
        loading = false;
        // The target's title lags behind the document (and is the address
        // while chromium has none): the document is asked before the
        // controller copies the title.
        NavigationId finished = current;
        // The title arrives later: by then the view may be gone, or a new navigation may have
        // changed current, which is why the number was copied above.
        std::weak_ptr<bool> living = alive;
        page->ReadTitle([this, living, finished] {
            if (living.expired()) return;
            if (delegate) delegate->didFinishNavigation(*this, finished);
        });
    }

    void DevtoolsMessagePosted(DevtoolsPage*, const std::string& name, const std::string& json,
                               const std::string* text) override
    {
        if (!config.userContentController) return;
        // Looked up anew for each message, so a removed handler gets nothing more. A pop-up shares
        // its opener's controller and finds the same handlers.
        ScriptMessageHandler* handler = config.userContentController->handler(name);
        if (!handler) return;
        ScriptMessage message;
        message.name = name;
        message.json = json;
        // A null pointer means the posted value was not a string; text then stays absent and the
        // receiver uses json.
        if (text) message.text = *text;
        message.frame.url = url();
        handler->didReceiveScriptMessage(*this, message);
    }

    void DevtoolsConsole(DevtoolsPage*, const std::string& type, const std::string& text, const std::string& where,
                         unsigned line) override
    {
        if (!delegate) return;
        ConsoleMessage m;
        m.level = type == "error" || type == "assert" ? ConsoleLevel::Error
                  : type == "warning"                 ? ConsoleLevel::Warning
                  : type == "info"                    ? ConsoleLevel::Info
                  : type == "debug"                   ? ConsoleLevel::Debug
                                                      : ConsoleLevel::Log;
        m.text = text;
        m.url = where;
        m.line = line;
        delegate->consoleMessage(*this, m);
    }

    void DevtoolsRendererGone(DevtoolsPage*) override
    {
        // The interrupted load will not be reported as finished. The page pointer is kept, so that
        // reload() can still reach the page.
        loading = false;
        if (delegate) delegate->webContentProcessDidTerminate(*this);
    }

    void DevtoolsPageClosed(DevtoolsPage*) override
    {
        // Cleared before the delegate hears of it: calls it makes from webViewDidClose find no
        // page, and the destructor does not close it a second time.
        page = nullptr;
        ready = false;
        // Only a page that closed its own window tells the controller.
        if (!engineStopping && delegate) delegate->webViewDidClose(*this);
    }

    NavigationAction Action(const std::string& address, const std::string& method, const DevtoolsHeaders& headers,
                            const std::string& body, const std::string& reason, bool main)
    {
        NavigationAction action;
        // An empty method counts as GET.
        action.request = Request{ address, method.empty() ? "GET" : method, headers, body };
        action.navigationType = TypeOf(reason);
        FrameInfo frame;
        frame.mainFrame = main;
        // Only the main frame's address is known here; a subframe's is left empty.
        frame.url = main ? url() : std::string();
        action.targetFrame = frame;
        action.sourceFrame = frame;
        return action;
    }

    // A download this web view decided on: matched with chromium's when it
    // begins.
    void Expect(const std::string& address, const Request& request, const Response& response,
                const NavigationAction* action, const NavigationResponse* nr)
    {
        // The engine's list holds the download from here on. The delegate is told within this
        // call, which gives it the chance to attach itself before chromium begins the download and
        // a destination is asked for.
        auto d = std::make_shared<ChromiumWebViewEngine::PendingDownload>();
        d->self = d;
        d->url = address;
        d->request = request;
        d->response = response;
        engine->downloads.push_back(d);
        if (!delegate) return;
        if (nr) delegate->navigationResponseDidBecomeDownload(*this, *nr, d);
        else if (action) delegate->navigationActionDidBecomeDownload(*this, *action, d);
    }

    // Null once the engine has been destroyed; page is cleared at the same moment, so handlers
    // that check page do not get as far as using this.
    ChromiumWebViewEngine* engine;
    WebViewConfiguration config;
    DevtoolsPage* page;
    WebViewDelegate* delegate = nullptr;
    bool ready = false;
    bool loading = false;
    bool engineStopping = false;
    double zoom = 1.0;
    std::string queued;
    NavigationId lastNavigation = 0;
    NavigationId current = 0;
    // Ids of requests the delegate turned into downloads, held from the request stage to the
    // response stage.
    std::set<std::string> downloadRequests;
    std::map<std::string, unsigned> failures;
    // Holds no information beyond its lifetime: callbacks keep a weak pointer to it and give up
    // once it has expired.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

ChromiumWebViewEngine::ChromiumWebViewEngine(IIoMux* iomux, const std::string& program)
    : iomux(iomux), program(program)
{
}

ChromiumWebViewEngine::~ChromiumWebViewEngine()
{
    // Views are shared with the controller and may outlive the engine. Cutting both pointers keeps
    // their later calls and destructors away from an engine and pages that no longer exist.
    for (ChromiumWebView* v : views) {
        v->engine = nullptr;
        v->engineStopping = true;
        if (v->page) v->page->SetUser(nullptr);
        v->page = nullptr;
    }
    views.clear();
}

void ChromiumWebViewEngine::Forget(ChromiumWebView* view)
{
    views.erase(std::remove(views.begin(), views.end(), view), views.end());
}

std::shared_ptr<WebView> ChromiumWebViewEngine::createWebView(const WebViewConfiguration& configuration, double,
                                                              double)
{
    if (configuration.engineData) {
        // The pop-up chromium opened already.
        DevtoolsPage* page = *std::static_pointer_cast<DevtoolsPage*>(configuration.engineData);
        auto view = std::make_shared<ChromiumWebView>(this, configuration, page);
        views.push_back(view.get());
        return view;
    }
    auto view = std::make_shared<ChromiumWebView>(this, configuration, nullptr);
    // Listed before the browser starts, so that DevtoolsBrowserStarted finds the view and gives it
    // a page.
    views.push_back(view.get());
    // The browser is created once, with the user agent suffix, handler names and scripts of this
    // first configuration. While it is still starting, further views take neither branch and wait
    // in the list for their page.
    if (!browser) {
        DevtoolsOptions options;
        options.program = program;
        options.userAgentSuffix = configuration.applicationNameForUserAgent;
        options.allowedKeys = keys;
        if (configuration.userContentController) {
            for (const auto& h : configuration.userContentController->handlers) options.handlers.push_back(h.first);
            for (const UserScript& s : configuration.userContentController->userScripts)
                options.scripts.push_back({ s.source, s.injectionTime == UserScriptInjectionTime::AtDocumentStart,
                                            s.forMainFrameOnly });
        }
        browser.reset(new DevtoolsBrowser(iomux, this, options));
        browser->Start();
    }
    else if (started) {
        view->page = browser->CreatePage(view.get());
    }
    return view;
}

void ChromiumWebViewEngine::allowServerCertificate(const std::string&, uint16_t, const std::string& der)
{
    std::string key = DevtoolsBrowser::PublicKeyHash(der);
    if (key.empty()) return;
    // Kept in the engine as well, because a browser created later receives the list as
    // allowedKeys; one that already exists is told directly.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    if (browser) browser->AllowKey(key);
}

void ChromiumWebViewEngine::crashPage(WebView& view)
{
    // Comparing addresses finds the view without a downcast, and a web view of another engine is
    // simply not matched.
    for (ChromiumWebView* v : views)
        if (v == &view && v->page) v->page->Crash();
}

void ChromiumWebViewEngine::removeAllCachedResponses()
{
    if (browser && started) browser->ClearCache();
}

void ChromiumWebViewEngine::DevtoolsBrowserStarted(DevtoolsBrowser*, bool ok)
{
    started = ok;
    failed = !ok;
    if (!ok) return;
    for (ChromiumWebView* v : views)
        if (!v->page) v->page = browser->CreatePage(v);
}

void ChromiumWebViewEngine::DevtoolsPopupOpened(DevtoolsBrowser*, DevtoolsPage* page, DevtoolsPage* opener)
{
    // The opener is known only by its page, so its view is looked up. Without a view or a delegate
    // nobody can accept the window.
    ChromiumWebView* from = nullptr;
    for (ChromiumWebView* v : views)
        if (v->page == opener) from = v;
    if (!from || !from->delegate) return;
    // The copy shares the opener's user content controller. engineData carries the page that is
    // already open to createWebView, which wraps it instead of creating another.
    WebViewConfiguration configuration = from->config;
    configuration.engineData = std::make_shared<DevtoolsPage*>(page);
    // The target frame stays absent, which tells the delegate that a new window is wanted.
    NavigationAction action;
    action.request.url = page->Url();
    action.navigationType = NavigationType::Other;
    action.sourceFrame.url = from->url();
    // The result is not needed: a view created with this configuration has registered itself as
    // the page's user in its constructor.
    from->delegate->createWebView(*from, configuration, action, WindowFeatures());
    // Refused (no web view took the page): it is closed by the browser.
}

void ChromiumWebViewEngine::DevtoolsDownloadBegins(DevtoolsBrowser*, DevtoolsPage* page,
                                                   const DevtoolsDownload& download)
{
    std::shared_ptr<PendingDownload> d;
    for (auto& p : downloads)
        if (p->guid.empty() && p->url == download.url) {
            d = p;
            break;
        }
    if (!d) {
        // A download the page started itself (a link with a download
        // attribute): it becomes one of its action.
        d = std::make_shared<PendingDownload>();
        d->self = d;
        d->url = download.url;
        d->request.url = download.url;
        d->response.url = download.url;
        downloads.push_back(d);
        for (ChromiumWebView* v : views)
            if (v->page == page && v->delegate) {
                NavigationAction action = v->Action(download.url, "GET", {}, std::string(), std::string(), true);
                action.shouldPerformDownload = true;
                v->delegate->navigationActionDidBecomeDownload(*v, action, d);
            }
    }
    // From here on the download is known by its guid, and its entry no longer matches another
    // download of the same address.
    d->guid = download.guid;
    d->response.suggestedFilename = download.suggestedFilename;
    if (!d->delegate) return;
    // The destination may be answered after the download has ended and been released; the weak
    // pointer turns such a late answer into nothing.
    std::weak_ptr<PendingDownload> weak = d;
    d->delegate->decideDestination(*d, d->response, download.suggestedFilename,
                                   [weak](std::optional<std::string> path) {
                                       auto p = weak.lock();
                                       if (!p) return;
                                       p->decided = true;
                                       p->destination = path;
                                       if (!path) p->canceled = true;
                                   });
}

void ChromiumWebViewEngine::DevtoolsDownloadEnded(DevtoolsBrowser*, const DevtoolsDownload& download)
{
    std::shared_ptr<PendingDownload> d;
    for (auto it = downloads.begin(); it != downloads.end(); ++it)
        if ((*it)->guid == download.guid) {
            // The local reference keeps the download alive through the delegate calls below, now
            // that the list has let go of it.
            d = *it;
            downloads.erase(it);
            break;
        }
    if (!d) return;
    // A cancelled download may still have completed in chromium, so its scratch file is deleted
    // here whatever the state says.
    if (download.state != "completed" || d->canceled || !d->destination) {
        remove(download.path.c_str());
        if (d->delegate)
            d->delegate->downloadDidFail(*d, Error{ kErrorDomainURL, URLErrorCancelled, "cancelled", d->url, d->url });
        return;
    }
    // The scratch folder and the destination may lie on different file
    // systems: then the bytes are copied.
    bool moved = rename(download.path.c_str(), d->destination->c_str()) == 0;
    if (!moved) {
        FILE* in = fopen(download.path.c_str(), "rb");
        FILE* out = in ? fopen(d->destination->c_str(), "wb") : nullptr;
        // From here moved means that the copy has succeeded so far. It is false when either file
        // could not be opened, and the loop is then skipped.
        moved = in && out;
        char buf[65536];
        size_t n;
        while (moved && (n = fread(buf, 1, sizeof(buf), in)) > 0) moved = fwrite(buf, 1, n, out) == n;
        // Buffered bytes may reach the disk only on closing, so a failure here, on a full disk for
        // instance, counts as a failed write.
        if (out && fclose(out) != 0) moved = false;
        if (in) fclose(in);
        // The scratch file goes whether the copy worked or not; after a successful rename there is
        // none left.
        remove(download.path.c_str());
    }
    if (!d->delegate) return;
    if (moved) d->delegate->downloadDidFinish(*d);
    else
        d->delegate->downloadDidFail(*d, Error{ kErrorDomainURL, URLErrorCannotWriteToFile, "cannot write the file",
                                                d->url, d->url });
}

void ChromiumWebViewEngine::DevtoolsBrowserStopped(DevtoolsBrowser*, bool)
{
    // Keeps createWebView from asking a stopped browser for pages, and removeAllCachedResponses
    // from calling it.
    started = false;
    failed = true;
}

}  // namespace webview
