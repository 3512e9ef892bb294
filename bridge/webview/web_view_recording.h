// A web engine that tests drive by hand: they feed navigation actions,
// responses, failures, challenges, script messages and window requests to
// the web view's delegate and read the decisions back; what the controller
// asks of the engine (loads, scripts, reloads, settings) is recorded.
//
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/webview/web_view.h"

namespace webview {

class RecordingWebViewEngine;

class RecordingDownload : public Download {
public:
    explicit RecordingDownload(const Request& request) : request(request) {}
    void setDelegate(DownloadDelegate* d) override { delegate = d; }
    void cancel() override { cancelled = true; }
    const Request& originalRequest() const override { return request; }

    // Drives the download: asks the destination (the answer lands in
    // destination), then writes data there and reports the end. False when
    // no delegate or no destination.
    bool askDestination(const Response& response, const std::string& suggestedFilename);
    bool finish(const std::string& data);
    void fail(const Error& error);

    Request request;
    DownloadDelegate* delegate = nullptr;
    std::optional<std::string> destination;
    bool destinationAnswered = false;
    bool cancelled = false;
};

class RecordingWebView : public WebView {
public:
    RecordingWebView(RecordingWebViewEngine* engine, const WebViewConfiguration& configuration, double width,
                     double height);

    // -- WebView --
    void setDelegate(WebViewDelegate* d) override { delegate = d; }
    const WebViewConfiguration& configuration() const override { return config; }
    NavigationId loadRequest(const Request& request) override;
    void evaluateJavaScript(const std::string& script, std::function<void(const ScriptResult&)> completion) override;
    void stopLoading() override { stops++; }
    NavigationId reload() override;
    bool canGoBack() const override { return history.size() > 1; }
    NavigationId goBack() override;
    std::string url() const override { return currentUrl; }
    std::string title() const override { return currentTitle; }
    bool isLoading() const override { return loading; }
    bool answersInspectable() const override { return inspectableAnswered; }
    void setInspectable(bool on) override { inspectable = on; }
    bool isInspectable() const override { return inspectable; }
    void setTextZoomFactor(double f) override { zoom = f; }
    double textZoomFactor() const override { return zoom; }
    void setFrame(double x, double y, double w, double h) override { frame = {x, y, w, h}; }
    void setScrollEnabled(bool on) override { scrollEnabled = on; }
    void setOpaque(bool on) override { opaque = on; }

    // -- feeding events (the answer of a decision, once given) --
    std::optional<ActionPolicy> feedAction(const NavigationAction& action);
    std::optional<ResponsePolicy> feedResponse(const NavigationResponse& response);
    // A link followed in the page shown: target the main frame showing url().
    std::optional<ActionPolicy> feedLink(const std::string& url, NavigationType type = NavigationType::LinkActivated);
    void feedFailProvisional(const Error& error);
    void feedFail(const Error& error);
    void feedFinish(const std::string& url, const std::string& title);
    struct ChallengeAnswer {
        ChallengeDisposition disposition;
        std::optional<Credential> credential;
    };
    // The answer once given; the handler is kept in pendingChallenge until then.
    std::optional<ChallengeAnswer> feedChallenge(const AuthenticationChallenge& challenge);
    std::optional<PermissionDecision> feedMediaCapture(const SecurityOrigin& origin, MediaCaptureType type);
    // Posts to the handler registered under name in the configuration.
    bool feedScriptMessage(const std::string& name, const std::optional<std::string>& text,
                           const std::string& json = "null");
    // The page opens a window: the delegate's pop-up web view, if any.
    std::shared_ptr<WebView> feedWindowOpen(const NavigationAction& action);
    void feedClose();
    void feedProcessTerminated();
    // After a Download decision: the download the delegate then receives.
    std::shared_ptr<RecordingDownload> feedActionDownload(const NavigationAction& action);
    std::shared_ptr<RecordingDownload> feedResponseDownload(const NavigationResponse& response);

    RecordingWebViewEngine* engine;
    WebViewConfiguration config;
    WebViewDelegate* delegate = nullptr;
    struct Rect4 {
        double x, y, width, height;
    } frame;
    std::string currentUrl, currentTitle;
    bool loading = false;
    std::vector<std::string> history;
    std::vector<Request> loads;                 // loadRequest calls
    std::vector<std::string> scripts;           // evaluateJavaScript calls
    int reloads = 0, stops = 0, backs = 0;
    bool inspectableAnswered = true;
    bool inspectable = false;
    double zoom = 1.0;
    bool scrollEnabled = true, opaque = true;
    NavigationId lastNavigation = 0;
    ChallengeHandler pendingChallenge;
};

class RecordingWebViewEngine : public WebViewEngine {
public:
    std::shared_ptr<WebView> createWebView(const WebViewConfiguration& configuration, double width,
                                           double height) override;
    bool offersDownloads() const override { return downloads; }
    void allowServerCertificate(const std::string& host, uint16_t port, const std::string& der) override
    {
        allowed.push_back(AllowedCertificate{host, port, der});
    }
    void removeAllCachedResponses() override { cacheClears++; }

    struct AllowedCertificate {
        std::string host;
        uint16_t port;
        std::string der;
    };
    bool downloads = true;
    std::vector<AllowedCertificate> allowed;
    int cacheClears = 0;
    std::vector<std::weak_ptr<RecordingWebView>> views;  // every web view made, in order
    NavigationId nextNavigation = 1;
};

}  // namespace webview
