// The controller of a web view that shows the local web user interface (the
// window's root controller) or a page's pop-up window. It decides every
// navigation (allow, hand to another application, open-permalink event for
// the core, fetch and save as a file, platform download, certificate
// priming), recovers from certificate errors of the local server and from
// failed first loads, answers HTTP authentication with a dialog, grants
// camera and microphone to the local user interface, opens pop-ups on a
// navigation stack, saves downloads and posted blobs, previews them or
// offers them to other applications, and forwards the page's console to the
// log.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/webview/web_view.h"
#include "bridge/webview/web_view_services.h"
#include "bridge/webview/web_view_navigation.h"

namespace webview {

class WebViewController;

// The application delegate's values and blocks that the controller reads.
class WebViewHost {
public:
    // The address of the start page.
    virtual std::string url_to_load() = 0;
    // The local web server's certificate: Base64 of its PEM text.
    virtual std::optional<std::string> cert_string() = 0;
    // The connection names (host, optional port and path) of the PBX.
    virtual std::optional<std::string> connInfoCur() = 0;
    virtual std::optional<std::string> connInfoPri() = 0;
    virtual std::optional<std::string> connInfoSec() = 0;
    virtual std::optional<std::string> connInfoMaster() = 0;
    virtual bool orientation_adaptation_off() = 0;
    // The proximity sensor reports an object near.
    virtual bool proximityNear() = 0;
    // The user allowed the application the camera.
    virtual bool cameraAuthorized() = 0;
    // The delegate's blocks.
    virtual void showToast(const std::string& text) = 0;
    virtual void startFixCert() = 0;
    virtual void forms_event_open_permalink(const std::string& text) = 0;
    virtual WebViewController* webViewController() = 0;

protected:
    ~WebViewHost() {}
};

// The platform around the controllers (one for all of them).
struct WebViewPlatform {
    WebViewEngine* engine = nullptr;
    MainQueue* mainQueue = nullptr;
    UrlOpener* urlOpener = nullptr;
    AlertPresenter* alerts = nullptr;
    PreviewPresenter* preview = nullptr;
    DocumentInteraction* documentInteraction = nullptr;
    UrlLoader* urlLoader = nullptr;
    // Files land in documentsDirectory + "/Downloads".
    std::string documentsDirectory;
    // The platform log; the process-wide debug sink when empty.
    std::function<void(const std::string&)> log;
};

// Interface orientations, as the platform's mask bits.
enum InterfaceOrientationMask : uint64_t {
    InterfaceOrientationMaskPortrait = 1 << 1,
    InterfaceOrientationMaskPortraitUpsideDown = 1 << 2,
    InterfaceOrientationMaskLandscapeRight = 1 << 3,
    InterfaceOrientationMaskLandscapeLeft = 1 << 4,
};

class WebViewController : public ViewController,
                          public WebViewDelegate,
                          public ScriptMessageHandler,
                          public DownloadDelegate,
                          public BackButtonDelegate,
                          public PreviewDataSource,
                          public DocumentInteractionDelegate,
                          public std::enable_shared_from_this<WebViewController> {
public:
    WebViewController(WebViewPlatform& platform, WebViewHost& host);
    ~WebViewController() override;

    // The process-wide log-browser flag ("CPU/LOG-BROWSER").
    static bool logBrowserFlag;

    // View loading: the blocks, the web view (unless a window web view is
    // held), its layout and delegates.
    void viewDidLoad();

    // Class operations.
    static void openURL(UrlOpener& opener, const std::string& url);

    void logBrowser_(bool on);
    void setStatusBarAppearance_(bool hidden, int64_t style, uint32_t color, uint32_t textColor);
    void updateTextZoomFactor(float factor);
    void reload_runnable();
    bool isLocalhostCertError(const Error& error) const;
    bool isInitialLoadURLError(const Error& error);
    void backButtonClick() override;
    void window_open_runnable(std::shared_ptr<WebViewController> controller);
    bool prefersStatusBarHidden() const { return statusBarHidden; }
    int64_t preferredStatusBarStyle() const { return statusBarStyle; }
    bool shouldAutorotate();
    uint64_t supportedInterfaceOrientations() const;

    // Downloads, previews, posted files.
    bool preview_open(const std::string& item);
    void saveBase64BlobData(const std::string& body);
    // Fetches address and saves it; nameSource is the address whose last
    // path component names the file when the server suggests none.
    void fetch(const std::string& address, const std::string& nameSource);

    // -- WebViewDelegate --
    void decidePolicyForNavigationAction(WebView& webView, const NavigationAction& action,
                                         std::function<void(ActionPolicy)> decisionHandler) override;
    void decidePolicyForNavigationResponse(WebView& webView, const NavigationResponse& response,
                                           std::function<void(ResponsePolicy)> decisionHandler) override;
    void navigationActionDidBecomeDownload(WebView& webView, const NavigationAction& action,
                                           std::shared_ptr<Download> download) override;
    void navigationResponseDidBecomeDownload(WebView& webView, const NavigationResponse& response,
                                             std::shared_ptr<Download> download) override;
    void didFinishNavigation(WebView& webView, NavigationId navigation) override;
    void didFailProvisionalNavigation(WebView& webView, NavigationId navigation, const Error& error) override;
    void didFailNavigation(WebView& webView, NavigationId navigation, const Error& error) override;
    void didReceiveAuthenticationChallenge(WebView& webView, const AuthenticationChallenge& challenge,
                                           ChallengeHandler completionHandler) override;
    void webContentProcessDidTerminate(WebView& webView) override;
    std::shared_ptr<WebView> createWebView(WebView& webView, const WebViewConfiguration& configuration,
                                           const NavigationAction& action, const WindowFeatures& features) override;
    void webViewDidClose(WebView& webView) override;
    void requestMediaCapturePermission(WebView& webView, const SecurityOrigin& origin, const FrameInfo& frame,
                                       MediaCaptureType type,
                                       std::function<void(PermissionDecision)> decisionHandler) override;

    // -- ScriptMessageHandler --
    void didReceiveScriptMessage(WebView& webView, const ScriptMessage& message) override;

    // -- PreviewDataSource: the one item shown, links open, no editing --
    long numberOfPreviewItems() override { return 1; }
    std::string previewItemAtIndex(long index) override;
    bool shouldOpenURL(const std::string& url) override;
    PreviewItemEditingMode editingModeForPreviewItem(const std::string& item) override;
    WebView* transitionViewForPreviewItem(const std::string& item) override;

    // -- DocumentInteractionDelegate --
    ViewController* documentInteractionControllerViewControllerForPreview() override { return this; }

    // -- DownloadDelegate --
    void decideDestination(Download& download, const Response& response, const std::string& suggestedFilename,
                           std::function<void(std::optional<std::string> path)> completion) override;
    void downloadDidFinish(Download& download) override;
    void downloadDidFail(Download& download, const Error& error) override;

    // The controller's view (its frame and background colour).
    View view;
    uint32_t viewBackgroundColor = 0;
    // The main controller's page (made in view loading).
    std::shared_ptr<WebView> webView;
    // The stack of pop-ups: the one presented (main controller) or the one
    // this pop-up belongs to.
    std::shared_ptr<WebViewNavigationController> navigationController;
    // On a pop-up controller: the web view the page asked for.
    std::shared_ptr<WebView> webViewWindow;
    bool statusBarHidden = false;
    int64_t statusBarStyle = 0;
    uint32_t statusBarColor = 0;
    uint32_t statusBarTextColor = 0;
    std::function<void(bool)> logBrowser;
    std::function<void(bool, int64_t, uint32_t, uint32_t)> setStatusBarAppearance;
    bool Authenticated = false;
    std::string documentInteractionController;   // the file of the open-in menu shown
    std::string downloadFilename;
    std::string previewUrl;
    float textZoomFactor = 0;

    // What was done to the platform's views: "present navigation 0",
    // "dismiss navigation 0", "present preview 0", "status bar".
    std::vector<std::string> viewEvents;
    // Priming connections started (for tests and the log).
    int primingStarted = 0;

private:
    static constexpr const char* kProductName = "Ordalis";
    static constexpr const char* kBuild = "1611009";

    void log(const std::string& line);
    std::string downloadsDirectory() const;
    void showSaved(const std::string& name);
    void startPriming(const Request& request, NavigationType type);
    std::shared_ptr<WebView> makeWebView(const WebViewConfiguration& configuration);
    bool matchesConnection(const std::string& host, std::optional<int> port, const std::string& path);

    WebViewPlatform& platform;
    WebViewHost& host;
};

}  // namespace webview
