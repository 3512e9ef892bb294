// The real web view controller over the headless chromium engine, on test
// pages of our own web server: what a page does (a tel: link, console
// lines, an attachment) reaches the opener, the log and the Downloads
// folder as it would on the device.
#include <memory>
#include <string>
#include <vector>

#include "bridge/webview/web_view_chromium.h"
#include "bridge/webview/web_view_http_loader.h"
#include "bridge/webview/web_view_services.h"
#include "bridge/ios_data.h"
#include "bridge/webview/web_view_controller.h"
#include "tests/bridge/devtools_fixture.h"

using namespace devtoolstest;
using namespace webview;

namespace {

std::map<std::string, TestPage> Table()
{
    std::map<std::string, TestPage> t;
    t["index.htm"].body =
        "<!DOCTYPE html><html><head><title>index</title><script src=\"main.js\"></script></head><body>"
        "<a id=\"tel\" href=\"TEL:+4930123\">call</a></body></html>";
    t["next.htm"].body = "<!DOCTYPE html><html><head><title>next</title></head><body>next</body></html>";
    // The console calls run from a timer so that main.js is the outermost
    // frame of their stack; boom is on line 12, the assertion on line 13.
    TestPage& js = t["main.js"];
    js.type = WSP_RESPONSE_JAVASCRIPT;
    js.body =
        "// test script\n"                                       // 1
        "function later() { setTimeout(go, 0); }\n"              // 2
        "function saveBlob() {\n"                                // 3
        "  var b = new Blob(['" + std::string("BEGIN:VCALENDAR\\r\\nEND:VCALENDAR\\r\\n") +
        "'], {type: 'text/calendar'});\n"                        // 4
        "  var a = document.createElement('a');\n"               // 5
        "  a.href = URL.createObjectURL(b);\n"                   // 6
        "  a.download = \"x'y/../z.ics\";\n"                     // 7
        "  document.body.appendChild(a); a.click();\n"           // 8
        "}\n"                                                    // 9
        "function go() {\n"                                      // 10
        "  console.debug('chatter');\n"                          // 11
        "  console.error('boom');\n"                             // 12
        "  console.assert(false, '%d items', 3);\n"              // 13
        "}\n";
    // "user:secret"
    TestPage& guarded = t["guarded.htm"];
    guarded.body = "<!DOCTYPE html><html><head><title>guarded page</title></head><body>in</body></html>";
    guarded.authorization = "Basic dXNlcjpzZWNyZXQ=";
    TestPage& report = t["report.bin"];
    report.type = WSP_RESPONSE_BINARY;
    report.body = "report body";
    report.headers.emplace_back("Content-Disposition", "attachment; filename=\"report.txt\"");
    return t;
}

class Host : public WebViewHost {
public:
    std::string url_to_load() override { return toLoad; }
    std::optional<std::string> cert_string() override { return std::nullopt; }
    std::optional<std::string> connInfoCur() override { return std::nullopt; }
    std::optional<std::string> connInfoPri() override { return std::nullopt; }
    std::optional<std::string> connInfoSec() override { return std::nullopt; }
    std::optional<std::string> connInfoMaster() override { return std::nullopt; }
    bool orientation_adaptation_off() override { return false; }
    bool proximityNear() override { return false; }
    bool cameraAuthorized() override { return false; }
    void showToast(const std::string& text) override { toasts.push_back(text); }
    void startFixCert() override {}
    void forms_event_open_permalink(const std::string& text) override { permalinks.push_back(text); }
    WebViewController* webViewController() override { return main; }

    std::string toLoad;
    std::vector<std::string> toasts, permalinks;
    WebViewController* main = nullptr;
};

}  // namespace

class WebViewChromiumController : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pages = new Pages(Table()); }
    static void TearDownTestSuite()
    {
        delete pages;
        pages = nullptr;
    }

    void SetUp() override
    {
        if (!ChromiumWebViewEngine::Available()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
        ASSERT_TRUE(pages->up) << "the test web server did not start";
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            unsetenv(v);
        WebViewController::logBrowserFlag = false;
        loop = pages->loop;
        documents = pages->folder + "/documents-" + std::to_string(++runs);
        Shell("mkdir -p '" + documents + "'");
        host.toLoad = pages->Url("index.htm");
        loop->Run([this] {
            engine = new ChromiumWebViewEngine(loop->iomux);
            queue = new LoopMainQueue(loop->iomux);
            loader = new HttpUrlLoader(loop->iomux, pages->server->tcp, pages->server->tls);
            platform.engine = engine;
            platform.mainQueue = queue;
            platform.urlOpener = &opener;
            platform.alerts = &alerts;
            platform.preview = &preview;
            platform.documentInteraction = &interaction;
            platform.urlLoader = loader;
            platform.documentsDirectory = documents;
            platform.log = [this](const std::string& line) { logs.push_back(line); };
            main = std::make_shared<WebViewController>(platform, host);
            host.main = main.get();
            main->view.frame.width = 320;
            main->view.frame.height = 480;
            main->viewDidLoad();
        });
    }

    void TearDown() override
    {
        if (!engine) return;
        loop->Run([this] {
            host.main = nullptr;
            main.reset();
            engine->Browser()->Stop();
        });
        loop->WaitFor([this] { return engine->Failed(); }, 30000);
        loop->WaitFor([this] { return loader->idle(); }, 30000);
        loop->Run([this] {
            delete loader;
            delete queue;
            delete engine;
        });
        WebViewController::logBrowserFlag = false;
    }

    ScriptResult Evaluate(WebView* v, const std::string& script)
    {
        ScriptResult result;
        bool done = false;
        loop->Run([&] {
            v->evaluateJavaScript(script, [&](const ScriptResult& r) {
                result = r;
                done = true;
            });
        });
        EXPECT_TRUE(loop->WaitFor([&] { return done; }, 60000)) << script;
        return result;
    }

    bool Logged(const std::string& text)
    {
        for (const auto& l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    void Load(const std::string& url)
    {
        Request r;
        r.url = url;
        main->webView->loadRequest(r);
    }

    std::string AllLogs()
    {
        std::string all;
        loop->Run([&] {
            for (const auto& l : logs) all += l + "\n";
            all += "title " + main->webView->title() + " url " + main->webView->url();
        });
        return all;
    }

    // Loads the start page and waits until it is shown.
    void LoadIndex()
    {
        loop->Run([&] { Load(host.toLoad); });
        ASSERT_TRUE(loop->WaitFor([&] { return main->webView->url() == host.toLoad; }, 90000))
            << "the start page did not load: " << AllLogs();
        bool ready = false;
        for (int i = 0; i < 900 && !ready; i++)
            ready = Evaluate(main->webView.get(), "document.readyState == 'complete' && typeof saveBlob").json.value_or("") ==
                    "\"function\"";
        ASSERT_TRUE(ready) << "the start page's script did not run";
    }

    std::string Downloaded(const std::string& name) { return Shell("cat '" + documents + "/Downloads/" + name + "' 2>/dev/null"); }

    // On the loop thread (inside WaitFor or Run): the title the controller
    // shows for its page.
    std::string Title(WebViewController* c) { return ios_utf8(c->navigationItem.title); }

    // On the loop thread: the controller of the topmost pop-up, when one is
    // on the stack.
    std::shared_ptr<WebViewController> TopPopup()
    {
        if (!main->navigationController || main->navigationController->viewControllers.empty()) return nullptr;
        return std::dynamic_pointer_cast<WebViewController>(main->navigationController->viewControllers.back());
    }

    // On the loop thread: how often the server was asked for a page.
    int Asked(const std::string& name)
    {
        int n = 0;
        for (const auto& a : pages->service.asked)
            if (a.size() >= name.size() && a.compare(a.size() - name.size(), name.size(), name) == 0) n++;
        return n;
    }

    static Pages* pages;
    static int runs;
    LoopThread* loop = nullptr;
    ChromiumWebViewEngine* engine = nullptr;
    LoopMainQueue* queue = nullptr;
    HttpUrlLoader* loader = nullptr;
    RecordingUrlOpener opener;
    RecordingAlertPresenter alerts;
    RecordingPreviewPresenter preview;
    RecordingDocumentInteraction interaction;
    WebViewPlatform platform;
    Host host;
    std::string documents;
    std::vector<std::string> logs;
    std::shared_ptr<WebViewController> main;
};

Pages* WebViewChromiumController::pages = nullptr;
int WebViewChromiumController::runs = 0;

// A tel: link the user follows is handed to the system's opener; the page
// stays.
TEST_F(WebViewChromiumController, TelLinkReachesTheOpener)
{
    LoadIndex();
    Evaluate(main->webView.get(), "document.getElementById('tel').click(); 1");
    ASSERT_TRUE(loop->WaitFor([&] { return !opener.opened.empty(); }, 60000));
    loop->Run([&] {
        ASSERT_EQ(opener.opened.size(), 1u);
        EXPECT_TRUE(opener.opened[0] == "tel:+4930123" || opener.opened[0] == "TEL:+4930123") << opener.opened[0];
        EXPECT_TRUE(host.permalinks.empty());
    });
    EXPECT_EQ(Evaluate(main->webView.get(), "location.href").json.value_or(""), "\"" + host.toLoad + "\"");
}

// The page's console reaches the log as "(file,line) text"; level 3 lines
// stay out while the log-browser flag is off.
TEST_F(WebViewChromiumController, ConsoleLinesReachTheLog)
{
    LoadIndex();
    Evaluate(main->webView.get(), "later(); 1");
    ASSERT_TRUE(loop->WaitFor([&] { return Logged("3 items"); }, 60000));
    loop->Run([&] {
        EXPECT_TRUE(Logged("(main.js,12) boom"));
        EXPECT_TRUE(Logged("(main.js,13) 3 items"));
        EXPECT_FALSE(Logged("chatter"));
    });
}

// A response with an attachment is fetched and saved under the server's
// name.
TEST_F(WebViewChromiumController, AttachmentIsSaved)
{
    LoadIndex();
    loop->Run([&] { Load(pages->Url("report.bin")); });
    ASSERT_TRUE(loop->WaitFor([&] { return !preview.presented.empty() || !interaction.menus.empty(); }, 90000))
        << "nothing saved";
    EXPECT_EQ(Downloaded("report.txt"), "report body");
}

// A page's window.open gets a pop-up controller pushed on a navigation
// stack presented over the main page; the pop-up shows the document's own
// title, and its window.close() takes the whole stack down again.
TEST_F(WebViewChromiumController, PopupOpensShowsItsTitleAndCloses)
{
    LoadIndex();
    ASSERT_TRUE(loop->WaitFor([&] { return Title(main.get()) == "index"; }, 60000)) << AllLogs();
    Evaluate(main->webView.get(), "window.w = window.open('next.htm'); 1");
    std::shared_ptr<WebViewController> popup;
    ASSERT_TRUE(loop->WaitFor([&] { return (popup = TopPopup()) != nullptr; }, 60000)) << AllLogs();
    ASSERT_TRUE(loop->WaitFor([&] { return Title(popup.get()) == "next"; }, 60000)) << AllLogs();
    loop->Run([&] {
        EXPECT_EQ(main->navigationController->viewControllers.size(), 1u);
        EXPECT_TRUE(popup->webViewWindow != nullptr);
        EXPECT_EQ(main->viewEvents.front(), "present navigation 0");
    });
    Evaluate(popup->webViewWindow.get(), "window.close(); 1");
    ASSERT_TRUE(loop->WaitFor([&] { return main->navigationController == nullptr; }, 60000)) << AllLogs();
    loop->Run([&] {
        EXPECT_TRUE(Logged("webViewDidClose"));
        EXPECT_EQ(main->viewEvents.back(), "dismiss navigation 0");
    });
    // The main page is still there and answers.
    EXPECT_EQ(Evaluate(main->webView.get(), "document.title").json.value_or(""), "\"index\"");
}

// A Basic challenge is answered through the "Security" dialog: wrong
// credentials bring the dialog back saying so, the right ones load the page.
TEST_F(WebViewChromiumController, BasicAuthenticationThroughTheDialog)
{
    LoadIndex();
    loop->Run([&] { Load(pages->Url("guarded.htm")); });
    auto shown = [&](size_t n) { return loop->WaitFor([&] { return alerts.shown.size() >= n; }, 60000); };
    ASSERT_TRUE(shown(1)) << AllLogs();
    std::string serverHost;
    loop->Run([&] {
        serverHost = pages->Url("").substr(pages->Url("").find("://") + 3);
        serverHost = serverHost.substr(0, serverHost.find(':'));
        auto a = alerts.shown[0];
        EXPECT_EQ(a->title, "Security");
        EXPECT_EQ(a->message, "Authentication requested for " + serverHost + " with identification pages");
        a->textFields[0].text = "user";
        a->textFields[1].text = "wrong";
        EXPECT_TRUE(alerts.tap("OK", a));
    });
    ASSERT_TRUE(shown(2)) << AllLogs();
    loop->Run([&] {
        auto a = alerts.shown[1];
        EXPECT_EQ(a->message, "Wrong credentials supplied for " + serverHost + " with identification pages");
        a->textFields[0].text = "user";
        a->textFields[1].text = "secret";
        EXPECT_TRUE(alerts.tap("OK", a));
    });
    ASSERT_TRUE(loop->WaitFor([&] { return Title(main.get()) == "guarded page"; }, 60000)) << AllLogs();
    loop->Run([&] {
        EXPECT_EQ(alerts.shown.size(), 2u);
        EXPECT_TRUE(Logged("webView didReceiveAuthenticationChallenge 0 NSURLAuthenticationMethodHTTPBasic"));
        EXPECT_TRUE(Logged("webView didReceiveAuthenticationChallenge 1 NSURLAuthenticationMethodHTTPBasic"));
    });
}

// A blob the page holds under a hostile name ("x'y/../z.ics", a quote and a
// path) is fetched by the controller's script in the page and posted back:
// the file keeps only its last component. Chromium takes a clicked blob
// link's download itself and cleans the name its own way, so the blob path
// is driven with the response a blob navigation gives the controller.
TEST_F(WebViewChromiumController, PostedBlobKeepsItsLastNameComponent)
{
    LoadIndex();
    ScriptResult made = Evaluate(main->webView.get(),
                                 "var b = new Blob(['BEGIN:VCALENDAR\\r\\nEND:VCALENDAR\\r\\n'], {type: 'text/calendar'});"
                                 "var a = document.createElement('a'); a.href = URL.createObjectURL(b);"
                                 "a.download = \"x'y/../z.ics\"; document.body.appendChild(a); a.href");
    ASSERT_TRUE(made.json.has_value());
    std::string blobUrl = made.json->substr(1, made.json->size() - 2);
    ASSERT_EQ(blobUrl.compare(0, 5, "blob:"), 0) << blobUrl;
    std::optional<ResponsePolicy> decided;
    loop->Run([&] {
        NavigationResponse nr;
        nr.response.url = blobUrl;
        nr.response.isHTTP = false;
        nr.response.mimeType = "text/calendar";
        nr.response.suggestedFilename = "Unknown";
        main->decidePolicyForNavigationResponse(*main->webView, nr, [&](ResponsePolicy p) { decided = p; });
    });
    ASSERT_TRUE(loop->WaitFor([&] { return !Downloaded("z.ics").empty(); }, 60000)) << AllLogs();
    EXPECT_EQ(Downloaded("z.ics"), "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(Shell("ls -A '" + documents + "/Downloads'"), "z.ics\n");
    loop->Run([&] { EXPECT_EQ(decided, std::optional<ResponsePolicy>(ResponsePolicy::Cancel)); });
}

// When the page's renderer crashes the controller loads the start page
// again after its pause, and the page works as before.
TEST_F(WebViewChromiumController, CrashedPageIsReloaded)
{
    LoadIndex();
    int before = 0;
    loop->Run([&] { before = Asked("index.htm"); });
    loop->Run([&] { engine->crashPage(*main->webView); });
    ASSERT_TRUE(loop->WaitFor([&] { return Logged("webView reload"); }, 60000)) << AllLogs();
    loop->Run([&] { EXPECT_TRUE(Logged("webView webViewWebContentProcessDidTerminate")); });
    bool ready = false;
    for (int i = 0; i < 900 && !ready; i++)
        ready = Evaluate(main->webView.get(), "document.readyState == 'complete' && typeof saveBlob").json.value_or("") ==
                "\"function\"";
    EXPECT_TRUE(ready) << "the page did not come back: " << AllLogs();
    loop->Run([&] { EXPECT_GT(Asked("index.htm"), before); });
}
