// Certificate priming runs for the priming tests: the main controller on
// the recording engine, the real HTTP client and TLS on a loop of its own.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bridge/webview/web_view_http_loader.h"
#include "bridge/webview/web_view_recording.h"
#include "bridge/webview/web_view_controller.h"
#include "bridge/webview/web_view_files.h"
#include "network/tcp_socket.h"
#include "network/tls_socket.h"
#include "runtime/iomux.h"
#include "tests/network/tls_test_support.h"
#include "tests/runtime/loop_helpers.h"

namespace primingtest {

using namespace webview;


// Runs a WebViewController on a private event loop, with recording objects for the page, alerts
// and previews but real sockets, TLS and HTTP loading. RunController builds it all, lets start
// feed the page, and polls until done agrees and the loader is idle; what happened is copied into
// an Outcome before the objects go. Prime is the short form for one navigation. Host supplies the
// address and the stored certificate, both set before the controller is made.
class Host : public WebViewHost {
public:
    std::string url_to_load() override { return toLoad; }
    std::optional<std::string> cert_string() override { return cert; }
    std::optional<std::string> connInfoCur() override { return std::nullopt; }
    std::optional<std::string> connInfoPri() override { return std::nullopt; }
    std::optional<std::string> connInfoSec() override { return std::nullopt; }
    std::optional<std::string> connInfoMaster() override { return std::nullopt; }
    bool orientation_adaptation_off() override { return false; }
    bool proximityNear() override { return false; }
    bool cameraAuthorized() override { return false; }
    void showToast(const std::string& text) override { toasts.push_back(text); }
    void startFixCert() override {}
    void forms_event_open_permalink(const std::string&) override {}
    WebViewController* webViewController() override { return main; }

    std::string toLoad;
    std::optional<std::string> cert;
    std::vector<std::string> toasts;
    WebViewController* main = nullptr;
};

// Only logs, toasts and presented are current while the loop runs. The others are filled after it
// ends, so a done callback sees their initial values and has to ask the controller instead.
struct Outcome {
    bool authenticated = false;
    size_t loads = 0;
    size_t allowed = 0;
    std::vector<std::string> logs;
    std::vector<std::string> presented;   // previews, file names only
    std::vector<std::string> toasts;
    std::map<std::string, std::string> files;  // Downloads: name -> content
};

// A run of the main controller on its own loop with the real HTTP client:
// start is called once the controller is loaded; the loop ends when done
// says so and the loader is idle. cert is the stored certificate (PEM).
inline Outcome RunController(const std::string& url, const std::string& certPem,
                   std::function<void(WebViewController&, RecordingWebView&)> start,
                   std::function<bool(WebViewController&, const Outcome&)> done)
{
    // Keeps a proxy from the environment out of the run. The variables are not put back, so they
    // stay unset for the rest of the process.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(v);
    Outcome out;
    // Deleted by hand only after the inner block, because the loader, queue and timers in it are
    // built on this pointer.
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        TCPSocketProvider tcp;
        std::unique_ptr<TLSSocketProvider> tls(CreateTLSSocketProvider(&tcp));
        HttpUrlLoader loader(iomux, &tcp, tls.get());
        LoopMainQueue queue(iomux);
        RecordingWebViewEngine engine;
        RecordingUrlOpener opener;
        RecordingAlertPresenter alerts;
        RecordingPreviewPresenter preview;
        RecordingDocumentInteraction documents;
        tlstest::TempDir dir;
        WebViewPlatform platform;
        platform.engine = &engine;
        platform.mainQueue = &queue;
        platform.urlOpener = &opener;
        platform.alerts = &alerts;
        platform.preview = &preview;
        platform.documentInteraction = &documents;
        platform.urlLoader = &loader;
        platform.documentsDirectory = dir.path;
        platform.log = [&out](const std::string& line) { out.logs.push_back(line); };
        Host host;
        host.toLoad = url;
        host.cert = encodeBase64WithData(certPem);
        auto main = std::make_shared<WebViewController>(platform, host);
        // Can only be set once the controller exists, since its constructor takes host; until then
        // webViewController() returns null.
        host.main = main.get();
        main->viewDidLoad();
        auto* page = static_cast<RecordingWebView*>(main->webView.get());
        start(*main, *page);

        // Until done, then until the loader's client ended.
        TimerFn poll([&](ITimer* t) {
            out.toasts = host.toasts;
            // Rebuilt whole on each poll, or names would pile up. "/tmp/d/Downloads/a.pdf" gives
            // "a.pdf"; without a slash, rfind + 1 wraps to 0 and the full text stays.
            out.presented.clear();
            for (auto& p : preview.presented) out.presented.push_back(p.substr(p.rfind('/') + 1));
            // done may hold while a request is still ending, so the loader must be idle too.
            // Returning here skips the restart below, which stops the polling.
            if (done(*main, out) && loader.idle()) {
                iomux->OnShutdown();
                return;
            }
            t->Start(20);
        });
        ITimer pollTimer(iomux, &poll);
        pollTimer.Start(20);
        TimerFn guardUser([&](ITimer*) {
            // Not fatal: the loop ends and the results so far are still collected, so the caller's
            // own checks run as well.
            ADD_FAILURE() << "the run did not complete in time";
            iomux->OnShutdown();
        });
        ITimer guard(iomux, &guardUser);
        guard.Start(30000);
        iomux->Run();
        out.authenticated = main->Authenticated;
        out.loads = page->loads.size();
        out.allowed = engine.allowed.size();
        // Without a Downloads folder opendir fails and files stays empty.
        if (DIR* d = opendir((dir.path + "/Downloads").c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") out.files[name] = tlstest::ReadFile(dir.path + "/Downloads/" + name);
            }
            closedir(d);
        }
        // Cleared first, so host does not hand out a pointer to a controller being destroyed.
        host.main = nullptr;
        main.reset();
    }
    delete iomux;
    return out;
}

// One priming run: the main controller's first https navigation to url.
inline Outcome Prime(const std::string& url, const std::string& certPem)
{
    // Authenticated is also set when the server is refused, so the run ends either way; loads
    // tells the two apart.
    return RunController(
        url, certPem,
        [&url](WebViewController&, RecordingWebView& page) {
            EXPECT_EQ(page.feedLink(url, NavigationType::Other), ActionPolicy::Cancel);
        },
        [](WebViewController& main, const Outcome&) { return main.Authenticated; });
}

}  // namespace primingtest
