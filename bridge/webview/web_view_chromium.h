// The web engine interface over headless chromium (chromium_devtools.h):
// each web view is a page of one browser, a pop-up's web view wraps the page
// chromium already opened, decisions answer the held requests, downloads are
// moved from the scratch folder to where the controller wants them.
//
// The browser starts with the first web view; its message handlers and user
// scripts are those of that web view's user content controller (the
// controller configures one for all its web views, pop-ups share the
// opener's). Loads asked for before the page is set up wait for it.
#pragma once

#include <memory>
#include <string>

#include "bridge/webview/chromium_devtools.h"
#include "bridge/webview/web_view.h"

namespace webview {

class ChromiumWebView;

class ChromiumWebViewEngine : public WebViewEngine, public UDevtoolsBrowser {
public:
    explicit ChromiumWebViewEngine(IIoMux* iomux, const std::string& program = "chromium");
    ~ChromiumWebViewEngine() override;

    static bool Available(const std::string& program = "chromium") { return DevtoolsBrowser::ProgramAvailable(program); }
    // The browser ended, or could not be started.
    bool Failed() const { return failed; }
    DevtoolsBrowser* Browser() const { return browser.get(); }

    // WebViewEngine
    std::shared_ptr<WebView> createWebView(const WebViewConfiguration& configuration, double width,
                                           double height) override;
    bool offersDownloads() const override { return true; }
    void allowServerCertificate(const std::string& host, uint16_t port, const std::string& der) override;
    void removeAllCachedResponses() override;
    // For tests of the recovery: the renderer of the web view's page
    // crashes, as a real crash would end it.
    void crashPage(WebView& view);

    // UDevtoolsBrowser
    void DevtoolsBrowserStarted(DevtoolsBrowser* browser, bool ok) override;
    void DevtoolsPopupOpened(DevtoolsBrowser* browser, DevtoolsPage* page, DevtoolsPage* opener) override;
    void DevtoolsDownloadBegins(DevtoolsBrowser* browser, DevtoolsPage* page, const DevtoolsDownload& download) override;
    void DevtoolsDownloadEnded(DevtoolsBrowser* browser, const DevtoolsDownload& download) override;
    void DevtoolsBrowserStopped(DevtoolsBrowser* browser, bool lost) override;

private:
    friend class ChromiumWebView;
    struct PendingDownload;
    void Forget(ChromiumWebView* view);

    IIoMux* iomux;
    std::string program;
    std::unique_ptr<DevtoolsBrowser> browser;
    bool started = false;
    bool failed = false;
    std::vector<std::string> keys;
    std::vector<ChromiumWebView*> views;
    std::vector<std::shared_ptr<PendingDownload>> downloads;
};

}  // namespace webview
