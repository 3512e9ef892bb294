// The web engine interface over headless chromium, on test pages of our own
// web server: a load asked for before the page is set up, decisions on
// navigation actions (a tel: link as link activation, a link cancelled) and
// responses (an attachment saved where the controller says), script
// messages to the content controller's handlers, and a pop-up the delegate
// takes that ends when the page closes its window.
#include <sys/stat.h>

#include "bridge/webview/web_view_chromium.h"
#include "tests/bridge/devtools_fixture.h"

using namespace devtoolstest;
using namespace webview;

namespace {

// A plain GET of an address, the other fields at their defaults.
Request Get(const std::string& url)
{
    // targetFrame and the like belong to NavigationAction, not to a request, so an address is
    // enough here. The result is returned by value and handed straight to loadRequest.
    Request r;
    r.url = url;
    return r;
}

std::map<std::string, TestPage> Table()
{
    std::map<std::string, TestPage> t;
    t["index.htm"].body =
        "<!DOCTYPE html><html><head><title>index</title></head><body>"
        "<a id=\"tel\" href=\"TEL:+4930123\">call</a> <a id=\"next\" href=\"next.htm\">next</a></body></html>";
    t["next.htm"].body = "<!DOCTYPE html><html><head><title>next</title></head><body>next</body></html>";
    TestPage& report = t["report.bin"];
    report.type = WSP_RESPONSE_BINARY;
    report.body = "report body";
    // This header leads the response into the download branch: the delegate compares the suggested
    // name with report.txt, and the saved copy is read back as saved-report.txt. Change the three
    // together.
    report.headers.emplace_back("Content-Disposition", "attachment; filename=\"report.txt\"");
    return t;
}

// One object takes the callbacks of the main view, of the pop-up and of the download, and records
// them for the test to look at. Because the pop-up gets the same delegate, actions, finished and
// messages mix entries of both views in the order they arrive.
class Delegate : public WebViewDelegate, public ScriptMessageHandler, public DownloadDelegate {
public:
    void decidePolicyForNavigationAction(WebView&, const NavigationAction& action,
                                         std::function<void(ActionPolicy)> decide) override
    {
        // Recorded before the decision, so that cancelled actions are in the list too; the first
        // test counts two actions that are both refused.
        actions.push_back(action);
        // next.htm is refused while cancelNext is set. The pop-up test clears the flag, since its
        // new window has to load that very page.
        bool refuse = action.request.url.find("next.htm") != std::string::npos && cancelNext;
        // rfind with position 0 can match only at the start, so this is a prefix test. Both
        // spellings are covered: the page writes TEL:, while an address that went through URL
        // parsing has its scheme in lower case.
        decide(refuse || action.request.url.rfind("TEL:", 0) == 0 || action.request.url.rfind("tel:", 0) == 0
                   ? ActionPolicy::Cancel
                   : ActionPolicy::Allow);
    }
    void decidePolicyForNavigationResponse(WebView&, const NavigationResponse& r,
                                           std::function<void(ResponsePolicy)> decide) override
    {
        responses.push_back(r);
        // The name from the attachment header picks the download; index.htm and next.htm come
        // without that header and are allowed.
        decide(r.response.suggestedFilename == "report.txt" ? ResponsePolicy::Download : ResponsePolicy::Allow);
    }
    void navigationResponseDidBecomeDownload(WebView&, const NavigationResponse&, std::shared_ptr<Download> d) override
    {
        // The download asks for its destination and reports its end through this delegate, so it
        // is set as soon as the download is handed over. The shared pointer keeps it until
        // TearDown lets it go on the loop thread.
        d->setDelegate(this);
        download = d;
    }
    void didFinishNavigation(WebView& view, NavigationId) override { finished.push_back(view.url()); }
    void didReceiveScriptMessage(WebView&, const ScriptMessage& m) override { messages.push_back(m); }
    std::shared_ptr<WebView> createWebView(WebView&, const WebViewConfiguration& configuration,
                                           const NavigationAction& action, const WindowFeatures&) override
    {
        popupActions.push_back(action);
        // The configuration is passed on as the engine gave it. The pop-up's messages reach the
        // opener's handlers through it, which the second test checks.
        popup = engine->createWebView(configuration, 320, 480);
        popup->setDelegate(this);
        return popup;
    }
    void webViewDidClose(WebView& view) override
    {
        // Compared by address, so that closing the main view would not count as the pop-up
        // closing.
        if (&view == popup.get()) popupClosed = true;
    }
    void decideDestination(Download&, const Response&, const std::string& suggested,
                           std::function<void(std::optional<std::string>)> completion) override
    {
        suggestedName = suggested;
        // Answered at once, inside the callback. For report.txt the destination is
        // folder/saved-report.txt; the prefix shows that the file went where the delegate said.
        completion(folder + "/saved-" + suggested);
    }
    void downloadDidFinish(Download&) override { downloadDone = true; }
    void downloadDidFail(Download&, const Error& e) override { downloadError = e.localizedDescription; }

    // Not owned. SetUp fills it in before a view exists, because createWebView needs it when a
    // page opens a window.
    ChromiumWebViewEngine* engine = nullptr;
    std::string folder;
    bool cancelNext = true;
    std::vector<NavigationAction> actions, popupActions;
    std::vector<NavigationResponse> responses;
    std::vector<std::string> finished;
    std::vector<ScriptMessage> messages;
    std::shared_ptr<WebView> popup;
    bool popupClosed = false;
    std::shared_ptr<Download> download;
    std::string suggestedName;
    bool downloadDone = false;
    std::string downloadError;
};

}  // namespace

// The web server is shared by the suite, while engine, view and delegate are made afresh for each
// test, so recordings do not carry over from one test to the next.
class WebViewChromium : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pages = new Pages(Table()); }
    static void TearDownTestSuite()
    {
        delete pages;
        pages = nullptr;
    }

    void SetUp() override
    {
        // Skipping leaves engine null. TearDown still runs after a skipped SetUp, and its first
        // line relies on that null.
        if (!ChromiumWebViewEngine::Available()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
        ASSERT_TRUE(pages->up) << "the test web server did not start";
        loop = pages->loop;
        delegate.folder = pages->folder;
        content = std::make_shared<UserContentController>();
        // Registered before the view is created from this content controller. The handler is a raw
        // pointer to a member of the fixture, which outlives the view reset in TearDown.
        content->addScriptMessageHandler(&delegate, "console_message_");
        loop->Run([this] {
            engine = new ChromiumWebViewEngine(loop->iomux);
            delegate.engine = engine;
            WebViewConfiguration configuration;
            configuration.userContentController = content;
            configuration.applicationNameForUserAgent = "Ordalis/1611009 (iOS)";
            view = engine->createWebView(configuration, 320, 480);
            view->setDelegate(&delegate);
        });
    }

    void TearDown() override
    {
        if (!engine) return;
        // Views go first, then the browser is stopped, and the engine is deleted in a later step.
        // Deleting it in this same step would leave no time for the loop to see the browser end.
        loop->Run([this] {
            delegate.popup.reset();
            view.reset();
            engine->Browser()->Stop();
        });
        loop->WaitFor([this] { return engine->Failed(); }, 30000);
        loop->Run([this] {
            // A download the delegate still holds is released before its engine is deleted.
            delegate.download.reset();
            delete engine;
        });
    }

    ScriptResult Evaluate(WebView* v, const std::string& script)
    {
        // Turns the asynchronous call into a blocking one: the script is started on the loop
        // thread, the callback fills these locals, and the test thread waits for done.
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

    bool Finished(const std::string& url)
    {
        // Looks through the whole list, so a page that finished before this call is found at once.
        // An address loaded twice cannot be told apart this way.
        return loop->WaitFor(
            [&] { return std::find(delegate.finished.begin(), delegate.finished.end(), url) != delegate.finished.end(); },
            90000);
    }

    static Pages* pages;
    LoopThread* loop = nullptr;
    ChromiumWebViewEngine* engine = nullptr;
    std::shared_ptr<UserContentController> content;
    std::shared_ptr<WebView> view;
    Delegate delegate;
};

Pages* WebViewChromium::pages = nullptr;

// The load asked for at once waits for the page; a TEL: link comes as a link
// activation and is cancelled; a cancelled link leaves the page; a posted
// message reaches the handler; an attachment is saved where the controller
// said.
TEST_F(WebViewChromium, DecisionsMessagesAndDownloads)
{
    std::string index = pages->Url("index.htm");
    loop->Run([&] { view->loadRequest(Get(index)); });
    ASSERT_TRUE(Finished(index));
    // The ASSERTs guard the reads of element 0 that follow them. It is the very first action, and
    // a load the application asks for has type Other, not LinkActivated.
    loop->Run([&] {
        ASSERT_FALSE(delegate.actions.empty());
        EXPECT_EQ(delegate.actions[0].request.url, index);
        EXPECT_EQ(delegate.actions[0].navigationType, NavigationType::Other);
        ASSERT_FALSE(delegate.responses.empty());
        EXPECT_EQ(delegate.responses[0].response.statusCode, 200);
        EXPECT_EQ(delegate.responses[0].response.mimeType, "text/html");
        EXPECT_TRUE(delegate.responses[0].canShowMIMEType);
    });

    Evaluate(view.get(), "document.getElementById('tel').click()");
    Evaluate(view.get(), "document.getElementById('next').click()");
    // Both clicks are refused, so the page stays and both actions can be counted in one wait. The
    // page's TEL:+4930123 is expected here as tel:+4930123.
    ASSERT_TRUE(loop->WaitFor([&] {
        int seen = 0;
        for (const auto& a : delegate.actions)
            if (a.navigationType == NavigationType::LinkActivated &&
                (a.request.url == "tel:+4930123" || a.request.url == pages->Url("next.htm")))
                seen++;
        return seen == 2;
    }));
    // The result is JSON text, so a string comes with its quotes.
    EXPECT_EQ(Evaluate(view.get(), "location.href").json.value_or(""), "\"" + index + "\"");

    Evaluate(view.get(), "window.webkit.messageHandlers.console_message_.postMessage('0 (a/main.js:12:5) boom')");
    ASSERT_TRUE(loop->WaitFor([&] { return !delegate.messages.empty(); }));
    loop->Run([&] {
        EXPECT_EQ(delegate.messages[0].name, "console_message_");
        EXPECT_EQ(delegate.messages[0].text.value_or(""), "0 (a/main.js:12:5) boom");
    });
    // A script that throws gives an error in the result and no failed call; Evaluate returns as it
    // does for a value.
    ScriptResult thrown = Evaluate(view.get(), "throw new Error('bad')");
    ASSERT_TRUE(thrown.error.has_value());
    EXPECT_EQ(thrown.error->code, 4);

    loop->Run([&] { view->loadRequest(Get(pages->Url("report.bin"))); });
    // Waits for either outcome, so a failed download shows its error text in the next line and
    // does not run into the timeout.
    ASSERT_TRUE(loop->WaitFor([&] { return delegate.downloadDone || !delegate.downloadError.empty(); }, 90000));
    EXPECT_TRUE(delegate.downloadDone) << delegate.downloadError;
    EXPECT_EQ(delegate.suggestedName, "report.txt");
    EXPECT_EQ(Shell("cat '" + pages->folder + "/saved-report.txt'"), "report body");
}

// window.open asks the delegate for a web view with the engine's
// configuration; the pop-up loads, posts to the opener's handlers, and its
// window.close() reaches webViewDidClose.
TEST_F(WebViewChromium, PopupIsCreatedThroughTheDelegateAndCloses)
{
    delegate.cancelNext = false;
    std::string index = pages->Url("index.htm");
    loop->Run([&] { view->loadRequest(Get(index)); });
    ASSERT_TRUE(Finished(index));
    // The trailing 1 makes the script's value a number; otherwise it would be the window object
    // that window.open returns.
    Evaluate(view.get(), "window.w = window.open('next.htm'); 1");
    ASSERT_TRUE(loop->WaitFor([&] { return delegate.popup != nullptr; }));
    std::string next = pages->Url("next.htm");
    // The pop-up pointer is set when the window is created, before its page has loaded, so the
    // load needs a wait of its own.
    ASSERT_TRUE(Finished(next));
    loop->Run([&] { EXPECT_EQ(delegate.popupActions.size(), 1u); });
    Evaluate(delegate.popup.get(), "window.webkit.messageHandlers.console_message_.postMessage('from popup')");
    ASSERT_TRUE(loop->WaitFor([&] {
        for (const auto& m : delegate.messages)
            if (m.text.value_or("") == "from popup") return true;
        return false;
    }));
    Evaluate(delegate.popup.get(), "window.close(); 1");
    ASSERT_TRUE(loop->WaitFor([&] { return delegate.popupClosed; }));
}
