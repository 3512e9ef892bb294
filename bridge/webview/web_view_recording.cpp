/*
 * Plays the part of a web engine without loading anything: calls from the controller are counted
 * or stored, and the feed methods turn a test's input into delegate or script handler calls.
 * Decisions come back as optionals that are empty when no delegate is set or it gave no answer.
 * Navigation ids come from one counter in the engine, so they do not repeat across its web views.
 * A feed reports the id of the latest loadRequest, reload or goBack, so a test starts the
 * navigation before feeding its result.
 */
#include "bridge/webview/web_view_recording.h"

#include <fstream>

namespace webview {

// ---- RecordingDownload ----

bool RecordingDownload::askDestination(const Response& response, const std::string& suggestedFilename)
{
    if (!delegate) return false;
    // The delegate may answer after this method has returned false; the answer still lands in
    // destination, and finish can then use it. The download must therefore outlive the handler. An
    // answer without a path sets destinationAnswered but leaves destination empty.
    delegate->decideDestination(*this, response, suggestedFilename, [this](std::optional<std::string> path) {
        destinationAnswered = true;
        destination = std::move(path);
    });
    return destinationAnswered && destination.has_value();
}

bool RecordingDownload::finish(const std::string& data)
{
    if (!delegate || !destination) return false;
    std::ofstream f(*destination, std::ios::binary | std::ios::trunc);
    f << data;
    f.close();
    // Checked after close, because buffered data may reach the disk only there. A failed write is
    // reported by the return value alone; the delegate hears of a failure through fail.
    if (!f) return false;
    delegate->downloadDidFinish(*this);
    return true;
}

void RecordingDownload::fail(const Error& error)
{
    if (delegate) delegate->downloadDidFail(*this, error);
}

// ---- RecordingWebView ----

RecordingWebView::RecordingWebView(RecordingWebViewEngine* engine, const WebViewConfiguration& configuration,
                                   double width, double height)
    : engine(engine), config(configuration), frame{0, 0, width, height}
{
}

NavigationId RecordingWebView::loadRequest(const Request& request)
{
    loads.push_back(request);
    // Stays true until a test feeds a finish or a failure.
    loading = true;
    return lastNavigation = engine->nextNavigation++;
}

void RecordingWebView::evaluateJavaScript(const std::string& script, std::function<void(const ScriptResult&)> completion)
{
    scripts.push_back(script);
    // Completion runs before this method returns, with the text "null" whatever the script was.
    if (completion) completion(ScriptResult{std::string("null"), std::nullopt});
}

NavigationId RecordingWebView::reload()
{
    reloads++;
    return lastNavigation = engine->nextNavigation++;
}

NavigationId RecordingWebView::goBack()
{
    backs++;
    // The last entry of history is the page shown: {a, b} becomes {a} and currentUrl becomes a.
    // With a single entry the page stays, but the call is still counted and gets a new id.
    if (history.size() > 1) {
        history.pop_back();
        currentUrl = history.back();
    }
    return lastNavigation = engine->nextNavigation++;
}

std::optional<ActionPolicy> RecordingWebView::feedAction(const NavigationAction& action)
{
    std::optional<ActionPolicy> answer;
    // The handler refers to the local answer, so the delegate has to decide before its method
    // returns.
    if (delegate) delegate->decidePolicyForNavigationAction(*this, action, [&answer](ActionPolicy p) { answer = p; });
    return answer;
}

std::optional<ActionPolicy> RecordingWebView::feedLink(const std::string& url, NavigationType type)
{
    NavigationAction a;
    a.request.url = url;
    a.navigationType = type;
    a.targetFrame = FrameInfo{true, currentUrl, ""};
    a.sourceFrame = FrameInfo{true, currentUrl, ""};
    return feedAction(a);
}

std::optional<ResponsePolicy> RecordingWebView::feedResponse(const NavigationResponse& response)
{
    std::optional<ResponsePolicy> answer;
    if (delegate)
        delegate->decidePolicyForNavigationResponse(*this, response, [&answer](ResponsePolicy p) { answer = p; });
    return answer;
}

void RecordingWebView::feedFailProvisional(const Error& error)
{
    // The page shown and history stay as they were; only a finish changes them.
    loading = false;
    if (delegate) delegate->didFailProvisionalNavigation(*this, lastNavigation, error);
}

void RecordingWebView::feedFail(const Error& error)
{
    loading = false;
    if (delegate) delegate->didFailNavigation(*this, lastNavigation, error);
}

void RecordingWebView::feedFinish(const std::string& url, const std::string& title)
{
    // State is updated before the delegate is called, so url(), title() and isLoading() already
    // describe the new page inside both callbacks. Without a delegate the page is still recorded.
    currentUrl = url;
    currentTitle = title;
    history.push_back(url);
    loading = false;
    if (!delegate) return;
    delegate->didCommitNavigation(*this, lastNavigation);
    delegate->didFinishNavigation(*this, lastNavigation);
}

std::optional<RecordingWebView::ChallengeAnswer> RecordingWebView::feedChallenge(const AuthenticationChallenge& challenge)
{
    // Shared rather than local, since pendingChallenge keeps the handler after this method
    // returns. The return value is a copy taken now: a later answer through pendingChallenge does
    // not change it.
    auto answer = std::make_shared<std::optional<ChallengeAnswer>>();
    pendingChallenge = [answer](ChallengeDisposition d, std::optional<Credential> c) {
        *answer = ChallengeAnswer{d, std::move(c)};
    };
    if (delegate) delegate->didReceiveAuthenticationChallenge(*this, challenge, pendingChallenge);
    return *answer;
}

std::optional<PermissionDecision> RecordingWebView::feedMediaCapture(const SecurityOrigin& origin, MediaCaptureType type)
{
    std::optional<PermissionDecision> answer;
    if (delegate)
        delegate->requestMediaCapturePermission(*this, origin, FrameInfo{true, currentUrl, ""}, type,
                                                [&answer](PermissionDecision d) { answer = d; });
    return answer;
}

bool RecordingWebView::feedScriptMessage(const std::string& name, const std::optional<std::string>& text,
                                         const std::string& json)
{
    // Goes to the handler from the configuration and needs no delegate; the result tells whether a
    // handler was found, not what it did.
    if (!config.userContentController) return false;
    ScriptMessageHandler* h = config.userContentController->handler(name);
    if (!h) return false;
    ScriptMessage m;
    m.name = name;
    m.text = text;
    m.json = json;
    m.frame = FrameInfo{true, currentUrl, ""};
    h->didReceiveScriptMessage(*this, m);
    return true;
}

std::shared_ptr<WebView> RecordingWebView::feedWindowOpen(const NavigationAction& action)
{
    if (!delegate) return nullptr;
    WebViewConfiguration c = config;  // the opener's scripts and handlers
    // Set on the copy, so the opener's own engineData is left alone.
    c.engineData = std::make_shared<std::string>("popup");
    return delegate->createWebView(*this, c, action, WindowFeatures());
}

void RecordingWebView::feedClose()
{
    if (delegate) delegate->webViewDidClose(*this);
}

void RecordingWebView::feedProcessTerminated()
{
    if (delegate) delegate->webContentProcessDidTerminate(*this);
}

std::shared_ptr<RecordingDownload> RecordingWebView::feedActionDownload(const NavigationAction& action)
{
    // Made and returned even without a delegate. The caller keeps it to drive askDestination,
    // finish or fail once the delegate has attached itself with setDelegate.
    auto d = std::make_shared<RecordingDownload>(action.request);
    if (delegate) delegate->navigationActionDidBecomeDownload(*this, action, d);
    return d;
}

std::shared_ptr<RecordingDownload> RecordingWebView::feedResponseDownload(const NavigationResponse& response)
{
    // A navigation response brings no request along here, so one is built that carries just the
    // address.
    Request r;
    r.url = response.response.url;
    auto d = std::make_shared<RecordingDownload>(r);
    if (delegate) delegate->navigationResponseDidBecomeDownload(*this, response, d);
    return d;
}

// ---- RecordingWebViewEngine ----

std::shared_ptr<WebView> RecordingWebViewEngine::createWebView(const WebViewConfiguration& configuration, double width,
                                                               double height)
{
    // The view keeps a bare pointer to this engine, which must outlive it. views holds weak
    // pointers, so recording a view does not keep it alive after its owners let go.
    auto v = std::make_shared<RecordingWebView>(this, configuration, width, height);
    views.push_back(v);
    return v;
}

}  // namespace webview
