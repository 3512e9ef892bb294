// The web view controller on the recording engine: navigation decisions as a
// table, load failures by class, certificate priming, HTTP authentication,
// camera grants, pop-ups, console lines, downloads, fetched files and posted
// blobs with their file names.
#include "bridge/webview/web_view_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/webview/web_view_recording.h"
#include "bridge/webview/web_view_services.h"
#include "bridge/webview/web_view_files.h"
#include "tests/network/tls_test_support.h"

using namespace webview;

namespace {

// Stands in for the application around the controller: questions are answered from public fields
// that a test sets beforehand, and calls with an effect are recorded or counted.
class Host : public WebViewHost {
public:
    std::string url_to_load() override { return toLoad; }
    std::optional<std::string> cert_string() override { return cert; }
    std::optional<std::string> connInfoCur() override { return cur; }
    std::optional<std::string> connInfoPri() override { return pri; }
    std::optional<std::string> connInfoSec() override { return sec; }
    std::optional<std::string> connInfoMaster() override { return master; }
    bool orientation_adaptation_off() override { return orientationOff; }
    bool proximityNear() override { return near; }
    bool cameraAuthorized() override { return camera; }
    void showToast(const std::string& text) override { toasts.push_back(text); }
    void startFixCert() override { fixCerts++; }
    void forms_event_open_permalink(const std::string& text) override { permalinks.push_back(text); }
    WebViewController* webViewController() override { return main; }

    // LoadFailuresByClass expects a retry to load exactly this string, query included, whatever
    // address had failed.
    std::string toLoad = "https://localhost:10009/start.htm?lang=en";
    // Empty by default. Without cert no https load is primed, which is why the navigation table
    // can expect Allow for plain https addresses.
    std::optional<std::string> cert, cur, pri, sec, master;
    bool orientationOff = false, near = false, camera = true;
    std::vector<std::string> toasts, permalinks;
    int fixCerts = 0;
    WebViewController* main = nullptr;
};

// Everything around the controller is a recording double, and the main queue moves only when a
// test says so. The tests therefore run without waiting: feed an event to page(), run or advance
// the queue, then look at what was recorded.
class WebViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The flag is static and so shared by all controllers in the process. It is reset on both
        // sides of a test, because tests that turn it on would otherwise change which console
        // lines later tests see.
        WebViewController::logBrowserFlag = false;
        platform.engine = &engine;
        platform.mainQueue = &queue;
        platform.urlOpener = &opener;
        platform.alerts = &alerts;
        platform.preview = &preview;
        platform.documentInteraction = &documents;
        platform.urlLoader = &loader;
        platform.documentsDirectory = dir.path;
        platform.log = [this](const std::string& line) { logs.push_back(line); };
        // The controller has to read this platform struct and not a copy of it:
        // FetchedFilesAreSavedAndShown changes documentsDirectory long after this line and expects
        // the next save to use the new value.
        main = std::make_shared<WebViewController>(platform, host);
        // Set before viewDidLoad, so that the host can already name its main controller while the
        // view is being set up.
        host.main = main.get();
        main->viewDidLoad();
    }
    void TearDown() override { WebViewController::logBrowserFlag = false; }

    // The cast is unchecked. It holds because the engine in the platform is the recording one, and
    // the web view exists because SetUp has called viewDidLoad.
    RecordingWebView& page() { return *static_cast<RecordingWebView*>(main->webView.get()); }
    // A substring match over all lines since the test began, so a line logged by an earlier case
    // satisfies it too. Where the exact line matters, tests compare logs.back() instead.
    bool logged(const std::string& text) const
    {
        for (auto& l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string downloads() const { return dir.path + "/Downloads/"; }

    RecordingWebViewEngine engine;
    // Work posted here stays put until runPending or advance is called. This lets a test look at
    // the state both before and after a posted step.
    ManualMainQueue queue;
    RecordingUrlOpener opener;
    RecordingAlertPresenter alerts;
    RecordingPreviewPresenter preview;
    RecordingDocumentInteraction documents;
    RecordingUrlLoader loader;
    WebViewPlatform platform;
    Host host;
    tlstest::TempDir dir;
    std::vector<std::string> logs;
    // Declared last, so it is destroyed first, while the doubles, the host and the log it refers
    // to are still there.
    std::shared_ptr<WebViewController> main;
};

// The web view fills its controller's view: one constraint per edge, each
// tying the web view's edge to the same edge of the view.
void ExpectFills(const WebViewController& c, const WebView* v)
{
    // A failed ASSERT leaves this helper only; the calling test goes on with its next line. The
    // helper is a plain function returning void because ASSERT needs that.
    ASSERT_EQ(c.view.platformSubviews, std::vector<const void*>{v});
    ASSERT_EQ(c.view.constraints.size(), 4u);
    // The edges are collected and sorted so that the order in which the controller adds its
    // constraints does not matter. The expected list is in the order of the enumerators' values,
    // so reordering LayoutAttribute would break the comparison.
    std::vector<LayoutAttribute> edges;
    for (const LayoutConstraint& k : c.view.constraints) {
        EXPECT_EQ(k.item, v);
        EXPECT_EQ(k.toItem, &c.view);
        EXPECT_EQ(k.toAttribute, k.attribute);
        // Multiplier 1 and constant 0 make the two edges equal, with no margin and no scaling.
        EXPECT_EQ(k.multiplier, 1.0);
        EXPECT_EQ(k.constant, 0.0);
        EXPECT_TRUE(k.active);
        edges.push_back(k.attribute);
    }
    std::sort(edges.begin(), edges.end());
    EXPECT_EQ(edges, (std::vector<LayoutAttribute>{LayoutAttribute::Top, LayoutAttribute::Bottom,
                                                   LayoutAttribute::Leading, LayoutAttribute::Trailing}));
}

// First the state straight after viewDidLoad, then the setters that act on a view already there:
// inspection, zoom, status bar and rotation.
TEST_F(WebViewControllerTest, ViewLoadingConfiguresThePage)
{
    ExpectFills(*main, main->webView.get());
    // All four orientations: portrait, upside down, landscape left and right.
    EXPECT_EQ(main->supportedInterfaceOrientations(), 0x1eu);
    RecordingWebView& v = page();
    EXPECT_EQ(v.delegate, main.get());
    EXPECT_TRUE(v.config.allowsInlineMediaPlayback);
    EXPECT_FALSE(v.config.mediaPlaybackRequiresUserAction);
    EXPECT_TRUE(v.config.javaScriptCanOpenWindowsAutomatically);
    EXPECT_EQ(v.config.applicationNameForUserAgent, "Ordalis/1611009 (iOS)");
    ASSERT_TRUE(v.config.userContentController);
    // The controller itself handles both messages. The names must match the ones the injected and
    // evaluated scripts post to.
    EXPECT_EQ(v.config.userContentController->handler("console_message_"), main.get());
    EXPECT_EQ(v.config.userContentController->handler("save_base64_blob_data_"), main.get());
    ASSERT_EQ(v.config.userContentController->userScripts.size(), 1u);
    // The script also goes into subframes, so what it does is not limited to the main document.
    EXPECT_FALSE(v.config.userContentController->userScripts[0].forMainFrameOnly);
    EXPECT_EQ(v.config.userContentController->userScripts[0].injectionTime, UserScriptInjectionTime::AtDocumentEnd);
    EXPECT_FALSE(v.scrollEnabled);
    EXPECT_FALSE(v.opaque);
    EXPECT_FALSE(v.inspectable);
    EXPECT_EQ(v.zoom, 1.0);
    // Loading the view does not settle this flag; the answer to a priming request does.
    EXPECT_FALSE(main->Authenticated);

    v.feedFinish("https://localhost:10009/start.htm", "Ordalis");
    EXPECT_EQ(main->navigationItem.title, u"Ordalis");
    // Turning the log flag on reaches the view that is already loaded, not just views made later.
    main->logBrowser(true);
    EXPECT_TRUE(v.inspectable);
    // 1.5 has an exact binary form, so the float given here compares equal to the double in the
    // view.
    main->updateTextZoomFactor(1.5f);
    EXPECT_EQ(v.zoom, 1.5);
    main->setStatusBarAppearance(true, 1, 0x112233, 0xffffff);
    EXPECT_TRUE(main->prefersStatusBarHidden());
    EXPECT_EQ(main->preferredStatusBarStyle(), 1);
    EXPECT_EQ(main->viewBackgroundColor, 0x112233u);
    EXPECT_TRUE(main->shouldAutorotate());
    // With orientationOff left false, the proximity answer alone turns rotation off.
    host.near = true;
    EXPECT_FALSE(main->shouldAutorotate());
}

// Every rule of the navigation decision: what the engine is told and what
// else happened ("open URL", "permalink TEXT", "fetch URL", "prime URL").
TEST_F(WebViewControllerTest, NavigationActions)
{
    // This connection has a path and no port: the https default applies, so pbx.example.com
    // matches and pbx.example.com:444 does not, and /OTHER/ is refused too. The second one has a
    // port and no path, so /any/appclient.htm on port 8443 matches while the same address without
    // the port does not.
    host.cur = "pbx.example.com/PBX0/APPCLIENT";
    host.pri = "other.example.com:8443";
    // The order of the rows is free, as each is judged by itself. The permalink rows pin the
    // decoding: chat+room%C3%A9 gives a space and an e with acute, yet a%2Bb gives a+b, so plus
    // signs are replaced before the percent escapes are resolved. An escape that leaves broken
    // UTF-8, bad%C3, is cancelled with no effect.
    struct Case {
        const char* url;
        // The type decides for linked files: report.pdf on a page ending in .htm is fetched when
        // the user followed a link, and loaded normally when the type is Other. Addresses for
        // other applications leave the page with either type.
        NavigationType type;
        std::optional<std::string> frame;  // the target frame's document; nullopt: a new window
        bool download;                     // the engine's should-perform-download answer
        ActionPolicy policy;
        std::string effect;
    } cases[] = {
        {"TEL:+4930123", NavigationType::LinkActivated, std::string("https://localhost/a.htm"), false, ActionPolicy::Cancel, "open TEL:+4930123"},
        {"mailto:a@example.com", NavigationType::Other, std::string(""), false, ActionPolicy::Cancel, "open mailto:a@example.com"},
        {"sip:1@pbx", NavigationType::LinkActivated, std::string(""), false, ActionPolicy::Cancel, "open sip:1@pbx"},
        {"Im:user", NavigationType::LinkActivated, std::string(""), false, ActionPolicy::Cancel, "open Im:user"},
        {"com.velmora.browsehttps:https://example.com/x?y=1", NavigationType::LinkActivated, std::string(""), false, ActionPolicy::Cancel, "open https://example.com/x?y=1"},
        {"com.velmora.ordalis:chat+room%C3%A9", NavigationType::LinkActivated, std::string(""), false, ActionPolicy::Cancel, "permalink chat room\xc3\xa9"},
        {"COM.VELMORA.ORDALIS:a%2Bb", NavigationType::Other, std::string(""), false, ActionPolicy::Cancel, "permalink a+b"},
        {"com.velmora.ordalis:bad%C3", NavigationType::Other, std::string(""), false, ActionPolicy::Cancel, ""},
        // appclient.htm of a connection: host (any case), port and path.
        {"https://pbx.example.com/PBX0/APPCLIENT/1/appclient.htm?app=chat", NavigationType::LinkActivated, std::string("https://localhost/x.htm"), false, ActionPolicy::Cancel, "permalink chat"},
        {"https://PBX.Example.com/PBX0/APPCLIENT/appclient.htm?x=1&app=%22users%22", NavigationType::Other, std::string(""), false, ActionPolicy::Cancel, "permalink users"},
        {"https://pbx.example.com:444/PBX0/APPCLIENT/appclient.htm?app=chat", NavigationType::Other, std::string(""), false, ActionPolicy::Allow, ""},
        {"https://pbx.example.com/OTHER/appclient.htm?app=chat", NavigationType::Other, std::string(""), false, ActionPolicy::Allow, ""},
        {"https://pbx.example.com/PBX0/APPCLIENT/appclient.htm?ap=chat", NavigationType::Other, std::string(""), false, ActionPolicy::Allow, ""},
        {"https://other.example.com:8443/any/appclient.htm?app=phone", NavigationType::Other, std::string(""), false, ActionPolicy::Cancel, "permalink phone"},
        {"https://other.example.com/any/appclient.htm?app=phone", NavigationType::Other, std::string(""), false, ActionPolicy::Allow, ""},
        {"https://pbx.example.com/PBX0/APPCLIENT/appclient.html?app=chat", NavigationType::Other, std::string(""), false, ActionPolicy::Allow, ""},
        // Files linked from pages.
        {"https://pbx/doc/report.pdf", NavigationType::LinkActivated, std::string("https://pbx/app/index.htm"), false, ActionPolicy::Cancel, "fetch https://pbx/doc/report.pdf"},
        {"https://pbx/doc/report.PDF", NavigationType::LinkActivated, std::string("https://pbx/app/INDEX.HTML?x"), false, ActionPolicy::Cancel, "fetch https://pbx/doc/report.PDF"},
        {"https://pbx/doc/report.pdf", NavigationType::LinkActivated, std::nullopt, false, ActionPolicy::Cancel, "fetch https://pbx/doc/report.pdf"},
        {"https://pbx/doc/report.pdf", NavigationType::LinkActivated, std::string("https://pbx/app/"), false, ActionPolicy::Allow, ""},
        {"https://pbx/doc/report.pdf", NavigationType::LinkActivated, std::string("https://pbx/app/chat"), false, ActionPolicy::Allow, ""},
        {"https://pbx/doc/report.pdf", NavigationType::Other, std::string("https://pbx/app/index.htm"), false, ActionPolicy::Allow, ""},
        {"https://pbx/app/next.html", NavigationType::LinkActivated, std::string("https://pbx/app/index.htm"), false, ActionPolicy::Allow, ""},
        {"https://pbx/app/main.JS", NavigationType::LinkActivated, std::string("https://pbx/app/index.htm"), false, ActionPolicy::Allow, ""},
        {"https://pbx/app/page.php?x=1.pdf", NavigationType::LinkActivated, std::string("https://pbx/a.htm"), false, ActionPolicy::Allow, ""},
        {"ftp://pbx/doc/report.pdf", NavigationType::LinkActivated, std::string("https://pbx/a.htm"), false, ActionPolicy::Allow, ""},
        // Downloads the page asks for, blobs.
        {"https://pbx/export", NavigationType::Other, std::string(""), true, ActionPolicy::Cancel, "fetch https://pbx/export"},
        {"blob:https://localhost/1234", NavigationType::LinkActivated, std::string(""), true, ActionPolicy::Download, ""},
        {"blob:https://localhost/1234", NavigationType::Other, std::string(""), false, ActionPolicy::Download, ""},
        {"https://localhost:10009/start.htm", NavigationType::Other, std::string(""), false, ActionPolicy::Allow, ""},
    };
    for (const Case& c : cases) {
        // These lists are emptied for each case so that element 0 belongs to it. The loader keeps
        // its list, so its growth is compared with a count taken beforehand.
        opener.opened.clear();
        host.permalinks.clear();
        size_t fetches = loader.loads.size();
        NavigationAction a;
        a.request.url = c.url;
        a.navigationType = c.type;
        // Left unset, targetFrame stands for a new window; an empty string in the table still
        // gives a frame, one whose document has no address.
        if (c.frame) a.targetFrame = FrameInfo{true, *c.frame, ""};
        a.shouldPerformDownload = c.download;
        // Empty if the controller has not decided by the time the call returns, so the ASSERT
        // comes before the value is read.
        std::optional<ActionPolicy> p = page().feedAction(a);
        ASSERT_TRUE(p.has_value()) << c.url;
        EXPECT_EQ(*p, c.policy) << c.url;
        // Stays empty when nothing happened, which the Allow rows expect. Should a case cause
        // several effects, the last matching line wins, so the text still differs from the one
        // expected.
        std::string effect;
        if (!opener.opened.empty()) effect = "open " + opener.opened[0];
        if (!host.permalinks.empty()) effect = "permalink " + host.permalinks[0];
        if (loader.loads.size() > fetches) effect = "fetch " + loader.loads.back().request.url;
        EXPECT_EQ(effect, c.effect) << c.url;
    }
    EXPECT_TRUE(logged("Download blob 1 blob:https://localhost/1234"));
    // Without platform downloads a blob address is simply loaded.
    engine.downloads = false;
    EXPECT_EQ(page().feedLink("blob:https://localhost/1234"), ActionPolicy::Allow);
    EXPECT_TRUE(logged("Download blob 0 blob:https://localhost/1234"));
    // Several rows are https addresses, yet no priming began, because the host has no certificate
    // to offer.
    EXPECT_EQ(main->primingStarted, 0);
}

// Addresses for other applications go out in the form with options (none)
// and a completion where the platform has it, else in the plain form.
TEST_F(WebViewControllerTest, OtherApplicationsGetTheFormThePlatformHas)
{
    // The sip: address is sent out twice, once for each form. The decision for the page is the
    // same; only the call on the opener differs.
    struct Case {
        bool optionsForm;
        const char* form;
    } cases[] = {
        {true, "options 0 completion"},
        {false, "plain"},
    };
    for (const Case& c : cases) {
        opener.optionsForm = c.optionsForm;
        // Emptied so that the comparison below also shows that the opener was called exactly once.
        opener.forms.clear();
        EXPECT_EQ(page().feedLink("sip:200@pbx"), ActionPolicy::Cancel);
        EXPECT_EQ(opener.forms, std::vector<std::string>{c.form});
    }
}

// Priming replaces an https load by a request of the url loader that carries the stored
// certificate, and loads the page once that has been answered. The test starts three of them,
// answers one with success and one with failure, and then checks that later loads go straight
// through.
TEST_F(WebViewControllerTest, PrimingBeforeTheFirstHttpsLoad)
{
    if (!tlstest::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_TRUE(tlstest::Pki().ok);
    // The host hands the certificate over in base64, but the loader and the engine's list must get
    // it as DER. The expected bytes are made by the openssl command, so they do not depend on the
    // code under test.
    host.cert = encodeBase64WithData(tlstest::Pki().selfCert);
    std::string der;
    ASSERT_EQ(tlstest::RunCommand("openssl x509 -in " + tlstest::Pki().Path("self.pem") + " -outform DER -out " +
                                  tlstest::Pki().Path("self2.der")),
              0);
    der = tlstest::ReadFile(tlstest::Pki().Path("self2.der"));

    struct Case {
        const char* url;
        // What the view shows matters for https: start.htm is primed from an empty view or an
        // https page, and allowed from an http page. A wss address is primed even from an http
        // page, and a plain http address is not primed. The scheme is matched in any case, as the
        // HTTPS row shows.
        const char* shown;  // the page shown
        bool primes;
    } cases[] = {
        {"http://localhost:10008/start.htm", "", false},
        {"https://localhost:10009/start.htm", "http://localhost:10008/x.htm", false},
        {"wss://localhost:10009/client", "http://localhost:10008/x.htm", true},
        {"https://localhost:10009/start.htm", "https://localhost:10009/x.htm", true},
        {"HTTPS://localhost:10009/start.htm", "", true},
    };
    for (const Case& c : cases) {
        size_t before = loader.loads.size();
        page().currentUrl = c.shown;
        // A primed navigation is cancelled in the view, because the loader takes the request over;
        // the page is loaded again later, when the answer has come.
        EXPECT_EQ(page().feedLink(c.url, NavigationType::Other), c.primes ? ActionPolicy::Cancel : ActionPolicy::Allow)
            << c.url;
        ASSERT_EQ(loader.loads.size(), before + (c.primes ? 1 : 0)) << c.url;
        if (c.primes) {
            EXPECT_EQ(loader.loads.back().request.url, c.url);
            // The body would be thrown away, as the view loads the page itself afterwards.
            EXPECT_TRUE(loader.loads.back().options.headOnly);
            EXPECT_EQ(loader.loads.back().options.storedCertificate, der);
        }
    }
    // No answer has come yet, so the flag is still off. That is also why three rows in turn could
    // each start a priming request.
    EXPECT_FALSE(main->Authenticated);

    // The response of one: the certificate joins the engine's list, the
    // flag is set and the request is loaded, once.
    Response r;
    r.url = "https://localhost:10009/start.htm";
    r.statusCode = 200;
    // Index 1 is the https row: the requests so far are wss, https and HTTPS, in this order. The
    // second completion with the same id must not load the page again.
    loader.complete(UrlLoadResult{r, "", std::nullopt, true}, loader.loads[1].id);
    loader.complete(UrlLoadResult{r, "", std::nullopt, true}, loader.loads[1].id);  // completes once only
    EXPECT_TRUE(main->Authenticated);
    ASSERT_EQ(page().loads.size(), 1u);
    EXPECT_EQ(page().loads[0].url, "https://localhost:10009/start.htm");
    // One entry, bound to host and port of the primed address, so the certificate is not accepted
    // for localhost as a whole.
    ASSERT_EQ(engine.allowed.size(), 1u);
    EXPECT_EQ(engine.allowed[0].host, "localhost");
    EXPECT_EQ(engine.allowed[0].port, 10009);
    EXPECT_EQ(engine.allowed[0].der, der);
    // A failed one is logged, not loaded.
    loader.complete(UrlLoadResult{std::nullopt, "", Error{kErrorDomainURL, -1202, "untrusted", "", ""}, false},
                    loader.loads[0].id);
    EXPECT_TRUE(logged("connection didFailWithError Error Domain=NSURLErrorDomain Code=-1202"));
    EXPECT_EQ(page().loads.size(), 1u);
    // Settled: https goes straight to the web view.
    page().currentUrl = "https://localhost:10009/start.htm";
    // The certificate is still stored and the shown page is https, so with the flag off this would
    // be primed, as in the fourth row of the table.
    EXPECT_EQ(page().feedLink("https://localhost:10009/other.htm", NavigationType::Other), ActionPolicy::Allow);
}

// An answer of either kind ends priming. If a failure left the flag off, the next https load would
// be cancelled and primed again, and the page would not get to load.
TEST_F(WebViewControllerTest, FailedPrimingStillSettlesTheFlag)
{
    // Proper base64 whose content is no certificate. Priming still starts, but with nothing to
    // compare the server with.
    host.cert = encodeBase64WithData("not a certificate");
    EXPECT_EQ(page().feedLink("https://localhost:10009/start.htm", NavigationType::Other), ActionPolicy::Cancel);
    ASSERT_EQ(loader.loads.size(), 1u);
    EXPECT_TRUE(loader.loads[0].options.storedCertificate.empty());  // default verification only
    loader.complete(UrlLoadResult{std::nullopt, "", Error{kErrorDomainURL, -1200, "failed", "", ""}, false});
    EXPECT_TRUE(main->Authenticated);
    // The cancelled request is not loaded after a failure, and the engine's list gets no entry.
    EXPECT_TRUE(page().loads.empty());
    EXPECT_TRUE(engine.allowed.empty());
}

// Three outcomes are told apart: a certificate problem of the local server asks the host for a
// repair, a lost connection to it loads the start page again after a pause, and the rest is just
// logged. Other hosts get neither treatment, whatever the code.
TEST_F(WebViewControllerTest, LoadFailuresByClass)
{
    struct Case {
        const char* domain;
        int64_t code;
        // The failing address is taken from either field, as the rows fill one or the other. The
        // host is matched in any case, so LocalHost counts. Paths under /appproxy, also in any
        // case, are left out of the repair, and with both fields empty there is no retry.
        const char* failing;
        const char* failingText;
        // Code and domain go together: -9813 and -9843 ask for a repair in the status domain,
        // while -9808 there does not, although its address is on localhost.
        bool fixCert;
        bool reload;
    } cases[] = {
        {"NSURLErrorDomain", -1202, "", "https://localhost:10009/start.htm", true, false},
        {"NSURLErrorDomain", -1201, "https://LocalHost/", "", true, false},
        {"kCFErrorDomainCFNetwork", -1200, "https://localhost:10009/x/y", "", true, false},
        {"NSOSStatusErrorDomain", -9813, "https://localhost", "", true, false},
        {"NSOSStatusErrorDomain", -9843, "https://localhost/app/", "", true, false},
        {"NSURLErrorDomain", -1202, "https://localhost:10009/appproxy/pbx/chat.htm", "", false, false},
        {"NSURLErrorDomain", -1202, "https://localhost:10009/AppProxy", "", false, false},
        {"NSURLErrorDomain", -1202, "https://pbx.example.com/", "", false, false},
        {"NSOSStatusErrorDomain", -9808, "https://localhost/", "", false, false},
        {"NSURLErrorDomain", -1205, "https://localhost:10009/start.htm", "", false, true},
        {"NSURLErrorDomain", -1004, "", "https://localhost:10009/", false, true},
        {"NSURLErrorDomain", -1004, "https://pbx.example.com/", "", false, false},
        {"NSURLErrorDomain", -1004, "", "", false, false},
        {"WebViewErrorDomain", 102, "https://localhost:10009/start.htm", "", false, false},
    };
    bool provisional = false;
    for (const Case& c : cases) {
        // Switches between the two failure callbacks from row to row, starting with the
        // provisional one, so both are shown to lead to the same handling. The log checks after
        // the loop rely on this: row one, -1202, is provisional and row two, -1201, is not.
        provisional = !provisional;
        host.fixCerts = 0;
        size_t loads = page().loads.size();
        // Mind the order: Error takes the text form of the address before the other one, while the
        // table lists them the other way round.
        Error e{c.domain, c.code, "failed", c.failingText, c.failing};
        if (provisional)
            page().feedFailProvisional(e);
        else
            page().feedFail(e);
        EXPECT_EQ(host.fixCerts, c.fixCert ? 1 : 0) << c.domain << " " << c.code << " " << c.failing;
        // The pause is half a second. At 0.49 nothing may be loaded, and at 0.49 + 0.02 = 0.51 the
        // retry must have happened; the margins keep rounding out of it.
        queue.advance(0.49);
        EXPECT_EQ(page().loads.size(), loads) << c.failing;
        queue.advance(0.02);
        EXPECT_EQ(page().loads.size(), loads + (c.reload ? 1 : 0)) << c.domain << " " << c.code << " " << c.failing;
        if (c.reload) {
            EXPECT_EQ(page().loads.back().url, host.toLoad);
        }
    }
    EXPECT_TRUE(logged("webView didFailProvisionalNavigation Error Domain=NSURLErrorDomain Code=-1202"));
    EXPECT_TRUE(logged("webView didFailNavigation Error Domain=NSURLErrorDomain Code=-1201"));
    EXPECT_TRUE(logged("webView reload"));
    // Two rows are marked for reload, -1205 and -1004 on localhost, and each clears the cache
    // once. The repair rows do not add to the count.
    EXPECT_EQ(engine.cacheClears, 2);

    // The content process ends: reloaded after half a second.
    page().feedProcessTerminated();
    EXPECT_TRUE(logged("webView webViewWebContentProcessDidTerminate"));
    // Counted after the process has ended, so that the next check also fails if the reload came at
    // once and not after the pause.
    size_t loads = page().loads.size();
    queue.advance(0.5);
    EXPECT_EQ(page().loads.size(), loads + 1);
}

// Shows which challenges lead to a dialog and what it says. What the buttons answer is the subject
// of the next test.
TEST_F(WebViewControllerTest, HttpAuthentication)
{
    AuthenticationChallenge c;
    c.protectionSpace = ProtectionSpace{"pbx.example.com", 443, "https", "PBX", AuthenticationMethod::HTTPBasic};
    // No value means the challenge is still open: the controller keeps the completion until the
    // user taps a button.
    EXPECT_FALSE(page().feedChallenge(c).has_value());
    ASSERT_EQ(alerts.shown.size(), 1u);
    auto alert = alerts.shown[0];
    EXPECT_EQ(alert->title, "Security");
    EXPECT_EQ(alert->message, "Authentication requested for pbx.example.com with identification PBX");
    ASSERT_EQ(alert->textFields.size(), 2u);
    EXPECT_EQ(alert->textFields[0].placeholder, "Username");
    EXPECT_FALSE(alert->textFields[0].secure);
    EXPECT_EQ(alert->textFields[1].placeholder, "Password");
    EXPECT_TRUE(alert->textFields[1].secure);
    // The two fields and three buttons are found by position here and in the next test, so their
    // order in the dialog is part of what is checked.
    ASSERT_EQ(alert->actions.size(), 3u);
    EXPECT_EQ(alert->actions[2].style, AlertActionStyle::Cancel);
    EXPECT_TRUE(logged("webView didReceiveAuthenticationChallenge 0 NSURLAuthenticationMethodHTTPBasic pbx.example.com PBX"));

    // One earlier failure changes the message from a request to a notice of wrong credentials.
    // Digest is used for this step to show that it gets the same dialog as Basic.
    c.previousFailureCount = 1;
    c.protectionSpace.authenticationMethod = AuthenticationMethod::HTTPDigest;
    EXPECT_FALSE(page().feedChallenge(c).has_value());
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1]->message, "Wrong credentials supplied for pbx.example.com with identification PBX");

    struct Case {
        AuthenticationMethod method;
        unsigned failures;
        // A proposed credential is left to the default handling on the first attempt. After a
        // failure it has proved wrong, so the same challenge brings up the dialog instead.
        bool proposed;
        // Methods other than a name and password go to the default handling at once, even with
        // earlier failures, as the client certificate row with a count of 2 shows.
        std::optional<ChallengeDisposition> immediate;  // nullopt: the dialog
    } cases[] = {
        {AuthenticationMethod::HTTPBasic, 0, true, ChallengeDisposition::PerformDefaultHandling},
        {AuthenticationMethod::HTTPBasic, 1, true, std::nullopt},
        {AuthenticationMethod::ServerTrust, 0, false, ChallengeDisposition::PerformDefaultHandling},
        {AuthenticationMethod::NTLM, 0, false, ChallengeDisposition::PerformDefaultHandling},
        {AuthenticationMethod::ClientCertificate, 2, false, ChallengeDisposition::PerformDefaultHandling},
    };
    for (const Case& k : cases) {
        AuthenticationChallenge ch;
        ch.protectionSpace = ProtectionSpace{"h", 443, "https", "r", k.method};
        ch.previousFailureCount = k.failures;
        if (k.proposed) ch.proposedCredential = Credential{"u", "p", CredentialPersistence::ForSession};
        // The alerts of earlier rows stay in the list, so a new dialog is recognised by the count
        // going up by one.
        size_t shown = alerts.shown.size();
        auto a = page().feedChallenge(ch);
        if (k.immediate) {
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(a->disposition, *k.immediate);
            EXPECT_EQ(alerts.shown.size(), shown);
        }
        else {
            EXPECT_FALSE(a.has_value());
            EXPECT_EQ(alerts.shown.size(), shown + 1);
        }
    }
}

// Each button is tried on a fresh challenge. OK and Always give the same answer, and Cancel ends
// the challenge without a credential.
TEST_F(WebViewControllerTest, AuthenticationAnswers)
{
    struct Case {
        const char* action;
        ChallengeDisposition disposition;
        bool credential;
    } cases[] = {
        {"OK", ChallengeDisposition::UseCredential, true},
        {"Always", ChallengeDisposition::UseCredential, true},
        {"Cancel", ChallengeDisposition::CancelAuthenticationChallenge, false},
    };
    for (const Case& k : cases) {
        std::optional<RecordingWebView::ChallengeAnswer> answer;
        AuthenticationChallenge c;
        c.protectionSpace = ProtectionSpace{"h", 443, "https", "r", AuthenticationMethod::HTTPBasic};
        // Calls the controller directly, because the answer comes only with the tap, after the
        // call has returned. The lambda stores it in answer, which is declared before the
        // challenge and lives until the end of the round.
        main->didReceiveAuthenticationChallenge(page(), c, [&answer](ChallengeDisposition d, std::optional<Credential> cr) {
            answer = RecordingWebView::ChallengeAnswer{d, cr};
        });
        // Typed in before the tap, since the button's action reads the fields when it runs. Field
        // 0 is the user name and field 1 the password.
        alerts.shown.back()->textFields[0].text = "alice";
        alerts.shown.back()->textFields[1].text = "secret";
        ASSERT_TRUE(alerts.tap(k.action));
        ASSERT_TRUE(answer.has_value()) << k.action;
        EXPECT_EQ(answer->disposition, k.disposition) << k.action;
        EXPECT_EQ(answer->credential.has_value(), k.credential) << k.action;
        if (k.credential) {
            EXPECT_EQ(answer->credential->user, "alice");
            EXPECT_EQ(answer->credential->password, "secret");
            // Never kept beyond this run of the application.
            EXPECT_EQ(answer->credential->persistence, CredentialPersistence::ForSession) << k.action;
        }
    }
    // The password never reaches the log.
    for (auto& l : logs) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

// A grant needs all of it at once: https, localhost, port 10009 and the application's own camera
// permission. The rows change one condition at a time or the whole origin, and what does not fit
// is left to the system's prompt, not refused.
TEST_F(WebViewControllerTest, CameraAndMicrophone)
{
    struct Case {
        SecurityOrigin origin;
        bool camera;
        PermissionDecision decision;
    } cases[] = {
        {{"https", "localhost", 10009}, true, PermissionDecision::Grant},
        {{"https", "localhost", 10009}, false, PermissionDecision::Prompt},
        {{"https", "localhost", 10008}, true, PermissionDecision::Prompt},
        {{"http", "localhost", 10009}, true, PermissionDecision::Prompt},
        {{"https", "pbx.example.com", 443}, true, PermissionDecision::Prompt},
    };
    for (const Case& c : cases) {
        host.camera = c.camera;
        // The microphone is asked for in each row, yet the second one still falls back to the
        // prompt: the camera permission counts for it as well.
        EXPECT_EQ(page().feedMediaCapture(c.origin, MediaCaptureType::Microphone), c.decision) << c.origin.host;
    }
    EXPECT_TRUE(logged("webView requestMediaCapturePermissionForOrigin 1 https://localhost:10009"));
}

TEST_F(WebViewControllerTest, PopUps)
{
    // Colours and zoom are set before a pop-up exists, so the checks below can show that a new
    // pop-up takes them over from its opener.
    main->setStatusBarAppearance_(false, 1, 0x00ff00, 0x0000ff);
    main->updateTextZoomFactor(1.25f);
    NavigationAction open;
    open.request.url = "https://localhost:10009/popup.htm";
    // A target in an existing window gets no new one.
    NavigationAction same = open;
    same.targetFrame = FrameInfo{true, "https://localhost:10009/start.htm", ""};
    // The null result tells the engine that no window was made, and no navigation stack may have
    // been created on the way.
    EXPECT_EQ(page().feedWindowOpen(same), nullptr);
    EXPECT_FALSE(main->navigationController);

    std::shared_ptr<WebView> first = page().feedWindowOpen(open);
    // The engine needs the new web view as the result of this very call, so it is made at once,
    // while its controller is pushed later from the main queue. The stack is presented at once
    // too, still empty.
    ASSERT_TRUE(first);
    auto nav = main->navigationController;
    ASSERT_TRUE(nav);
    EXPECT_EQ(main->viewEvents.back(), "present navigation 0");
    EXPECT_EQ(nav->statusBarColor, 0x00ff00u);
    EXPECT_TRUE(nav->viewControllers.empty());  // pushed from the main queue
    queue.runPending();
    ASSERT_EQ(nav->viewControllers.size(), 1u);
    auto popup = std::dynamic_pointer_cast<WebViewController>(nav->viewControllers[0]);
    ASSERT_TRUE(popup);
    // A pop-up keeps its view in webViewWindow and leaves webView empty. This is how its
    // controller differs from the main one, whose page is in webView.
    EXPECT_EQ(popup->webViewWindow, first);
    EXPECT_FALSE(popup->webView);
    EXPECT_EQ(popup->navigationController, nav);
    EXPECT_EQ(popup->textZoomFactor, 1.25f);
    EXPECT_EQ(popup->statusBarStyle, 1);
    auto* firstView = static_cast<RecordingWebView*>(first.get());
    // The new view reports to the pop-up's controller and not to the opener, so decisions about
    // its page are made there.
    EXPECT_EQ(firstView->delegate, popup.get());
    ExpectFills(*popup, first.get());
    EXPECT_EQ(nav->transitions.back(), "push 1");
    ASSERT_TRUE(popup->navigationItem.leftBarButtonItem);  // the done button

    // The pop-up shares the opener's scripts: its console reaches the log.
    EXPECT_TRUE(firstView->feedScriptMessage("console_message_", std::string("0 (https://h/p/pop.js:3:1) from pop-up")));
    EXPECT_TRUE(logged("(pop.js,3) from pop-up"));
    // A file the pop-up controller shows is previewed out of the pop-up's
    // own page. (Its page's posts reach the opener, whose handlers it
    // shares.)
    popup->saveBase64BlobData("application/pdf:pop.pdf;data:application/pdf;base64,JVBERg==");
    // Saving the file is done by now, but showing it is posted to the main queue, so the preview
    // has no source before this.
    queue.runPending();
    ASSERT_EQ(preview.source, static_cast<PreviewDataSource*>(popup.get()));
    EXPECT_EQ(preview.source->previewItemAtIndex(0), downloads() + "pop.pdf");
    EXPECT_EQ(preview.source->transitionViewForPreviewItem(downloads() + "pop.pdf"), first.get());
    // A pop-up never primes and never retries the start page.
    host.cert = "x";
    // The host now has a certificate and the flag is still off, conditions under which the main
    // controller would cancel this load and prime it first.
    EXPECT_EQ(firstView->feedLink("https://localhost:10009/x.htm", NavigationType::Other), ActionPolicy::Allow);
    // The same -1004 for a localhost address makes the main controller load the start page again;
    // a pop-up showing the start page after an error would be wrong.
    EXPECT_FALSE(popup->isInitialLoadURLError(Error{kErrorDomainURL, -1004, "", host.toLoad, ""}));

    // A second pop-up from the first.
    std::shared_ptr<WebView> second = firstView->feedWindowOpen(open);
    ASSERT_TRUE(second);
    queue.runPending();
    // A window opened from a pop-up goes onto the stack that is already presented, so there is one
    // stack however deep the windows are nested.
    ASSERT_EQ(nav->viewControllers.size(), 2u);
    // Called on the main controller, but it has to reach the views of the pop-ups on the stack as
    // well.
    main->logBrowser(true);
    EXPECT_TRUE(firstView->inspectable);
    EXPECT_TRUE(static_cast<RecordingWebView*>(second.get())->inspectable);

    // Closing the second pops it; closing the first dismisses the stack.
    static_cast<RecordingWebView*>(second.get())->feedClose();
    // With another pop-up left below, a close takes away just the top controller. The stack itself
    // goes when its last one closes.
    EXPECT_EQ(nav->viewControllers.size(), 1u);
    EXPECT_EQ(nav->transitions.back(), "pop 1");
    // The test's own shared pointer must be dropped first, or the controller could not expire. As
    // nav still holds the stack object, the check also shows that a dismissed stack lets go of its
    // controllers.
    std::weak_ptr<WebViewController> weakPopup = popup;
    popup.reset();
    firstView->feedClose();
    EXPECT_FALSE(main->navigationController);
    EXPECT_EQ(main->viewEvents.back(), "dismiss navigation 0");
    EXPECT_TRUE(weakPopup.expired());
    EXPECT_TRUE(logged("webViewDidClose"));

    // The done button of a new stack's only pop-up dismisses it too.
    page().feedWindowOpen(open);
    // The push and with it the button appear only after the queue has run. A window closed by the
    // user through the button ends the stack just as window.close() does.
    queue.runPending();
    ASSERT_TRUE(main->navigationController);
    main->navigationController->viewControllers[0]->navigationItem.leftBarButtonItem->action();
    EXPECT_FALSE(main->navigationController);
}

// A body reads as level, source in brackets with line and column, then the text. For main.js:12:5
// and boom the log line is (main.js,12) boom: the directories, a function name before the @ and
// the column are dropped.
TEST_F(WebViewControllerTest, ConsoleMessages)
{
    struct Case {
        std::string body;
        bool logBrowser;
        std::string line;  // empty: nothing logged
    } cases[] = {
        {"0 (global code@https://localhost:10009/app/main.js:12:5) boom", false, "(main.js,12) boom"},
        {"0 (https://localhost:10009/app/main.js:20:3) 3 items", false, "(main.js,20) 3 items"},
        {"3 (https://localhost:10009/app/main.js:1:1) chatter", false, ""},
        {"3 (https://localhost:10009/app/main.js:1:1) chatter", true, "(main.js,1) chatter"},
    };
    for (const Case& c : cases) {
        // Level 3 is logged only with this flag on; level 0 passes with it off.
        WebViewController::logBrowserFlag = c.logBrowser;
        size_t before = logs.size();
        // True even for the line that is held back: the message has reached its handler, and the
        // handler chose not to log it.
        EXPECT_TRUE(page().feedScriptMessage("console_message_", c.body));
        if (c.line.empty())
            EXPECT_EQ(logs.size(), before) << c.body;
        else
            EXPECT_EQ(logs.back(), c.line);
    }
    // A body that is not text is not a console line.
    size_t before = logs.size();
    // The text field is empty and only the JSON form is filled, as when a page posts an object.
    page().feedScriptMessage("console_message_", std::nullopt, "{\"a\":1}");
    EXPECT_EQ(logs.size(), before);
}

// The answer depends on whether the view can show the content, on whether the platform has
// downloads and on the disposition header. An unshowable file becomes a platform download, or is
// allowed where there are none; an attachment is cancelled and fetched by the controller, even if
// it could be shown.
TEST_F(WebViewControllerTest, NavigationResponses)
{
    struct Case {
        Response response;
        bool canShow;
        bool offers;
        ResponsePolicy policy;
        bool fetches;
    };
    // The type is text/html in all rows, also for the zip, so the outcome comes from canShow and
    // the headers and not from the type. With http set to false the attachment header has no
    // effect, as the file: row shows.
    auto resp = [](const char* url, HeaderList headers, bool http = true) {
        Response r;
        r.url = url;
        r.isHTTP = http;
        r.statusCode = 200;
        r.mimeType = "text/html";
        r.headers = headers;
        return r;
    };
    Case cases[] = {
        {resp("https://pbx/a.htm", {{"Set-Cookie", "s=1; Path=/"}}), true, true, ResponsePolicy::Allow, false},
        {resp("https://pbx/a.zip", {}), false, true, ResponsePolicy::Download, false},
        {resp("https://pbx/a.zip", {}), false, false, ResponsePolicy::Allow, false},
        {resp("https://pbx/r.pdf", {{"content-disposition", "ATTACHMENT; filename=r.pdf"}}), true, true, ResponsePolicy::Cancel, true},
        {resp("https://pbx/r.pdf", {{"Content-Disposition", "inline"}}), true, true, ResponsePolicy::Allow, false},
        {resp("file:///r.pdf", {{"Content-Disposition", "attachment"}}, false), true, true, ResponsePolicy::Allow, false},
    };
    for (Case& c : cases) {
        // Set anew for each row, since an earlier row may have turned the platform's downloads
        // off.
        engine.downloads = c.offers;
        size_t fetches = loader.loads.size();
        NavigationResponse n;
        n.response = c.response;
        n.canShowMIMEType = c.canShow;
        EXPECT_EQ(page().feedResponse(n), c.policy) << c.response.url;
        EXPECT_EQ(loader.loads.size(), fetches + (c.fetches ? 1 : 0)) << c.response.url;
    }
    ASSERT_FALSE(loader.cookies.empty());
    // Cookies a page response sets are handed to the url loader together with the address, because
    // it makes its own requests apart from the web view.
    EXPECT_EQ(loader.cookies[0], "https://pbx/a.htm s=1; Path=/");
}

// The file name comes from the server and is not taken as it is: report has no extension and
// becomes report.txt, ../../../etc/passwd is cut to its last component and becomes passwd.txt, ..
// leaves nothing usable and becomes download.txt, and the line break in a\nb.bin is removed. An
// empty suggestion falls back to the address, giving archive.zip.
TEST_F(WebViewControllerTest, FetchedFilesAreSavedAndShown)
{
    struct Case {
        const char* url;
        const char* suggested;
        const char* saved;     // file name in Downloads
        // Files with the extensions pdf and txt are previewed; zip and bin go to the menu for
        // other applications.
        bool previewed;        // else the open-in menu
    } cases[] = {
        {"https://pbx/doc/report.pdf", "report.pdf", "report.pdf", true},
        {"https://pbx/doc/report", "report", "report.txt", true},
        {"https://pbx/doc/x", "../../../etc/passwd", "passwd.txt", true},
        {"https://pbx/doc/y", "..", "download.txt", true},
        {"https://pbx/doc/archive.zip", "", "archive.zip", false},
        {"https://pbx/doc/data.bin", "a\nb.bin", "ab.bin", false},
    };
    for (const Case& c : cases) {
        main->fetch(c.url, c.url);
        ASSERT_FALSE(loader.loads.empty());
        EXPECT_EQ(loader.loads.back().request.url, c.url);
        EXPECT_TRUE(loader.loads.back().options.storedCertificate.empty());  // none stored
        // Unlike priming, a fetch needs the body, as that is what gets written to the file.
        EXPECT_FALSE(loader.loads.back().options.headOnly);
        Response r;
        r.url = c.url;
        r.statusCode = 200;
        r.suggestedFilename = c.suggested;
        size_t menus = documents.menus.size();
        loader.complete(UrlLoadResult{r, std::string("content of ") + c.saved, std::nullopt, false});
        // The file is shown from the main queue, so neither the preview nor the menu has the new
        // path before this.
        queue.runPending();
        std::string path = downloads() + c.saved;
        EXPECT_EQ(tlstest::ReadFile(path), std::string("content of ") + c.saved) << c.url;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        // Readable and writable for the owner alone, with no rights for group or others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (c.previewed) {
            ASSERT_FALSE(preview.presented.empty());
            EXPECT_EQ(preview.presented.back(), path);
            EXPECT_EQ(main->previewUrl, path);
            // The preview's questions: one item, the saved file, out of the
            // main page, links open, no editing.
            ASSERT_EQ(preview.source, static_cast<PreviewDataSource*>(main.get()));
            EXPECT_EQ(preview.source->numberOfPreviewItems(), 1);
            EXPECT_EQ(preview.source->previewItemAtIndex(0), path);
            EXPECT_EQ(preview.source->transitionViewForPreviewItem(path), main->webView.get());
            EXPECT_TRUE(preview.source->shouldOpenURL("https://example.com/"));
            EXPECT_EQ(preview.source->editingModeForPreviewItem(path), PreviewItemEditingMode::Disabled);
        }
        else {
            ASSERT_EQ(documents.menus.size(), menus + 1) << c.url;
            EXPECT_EQ(documents.menus.back(), path);
            // The controller keeps the path while the menu is open, and answers as the menu's
            // delegate with itself as the place for a preview.
            EXPECT_EQ(main->documentInteractionController, path);
            ASSERT_TRUE(documents.delegate);
            EXPECT_EQ(documents.delegate->documentInteractionControllerViewControllerForPreview(), main.get());
        }
    }
    // Failures: a toast with the error's text.
    main->fetch("https://pbx/doc/gone.pdf", "https://pbx/doc/gone.pdf");
    // Nothing was received, so no file is written, and the user sees the error's own text in a
    // toast.
    loader.complete(UrlLoadResult{std::nullopt, "", Error{kErrorDomainURL, -1004, "Could not connect to the server.", "", ""}, false});
    EXPECT_TRUE(logged("Download document failed: Error Domain=NSURLErrorDomain Code=-1004"));
    ASSERT_FALSE(host.toasts.empty());
    EXPECT_EQ(host.toasts.back(), "Could not connect to the server.");
    // A plain file takes the place of the documents folder, so no Downloads folder can be made
    // under it. The fetch itself succeeds and just the writing fails, which gives a different log
    // line but again a toast.
    platform.documentsDirectory = dir.File("not-a-folder");
    tlstest::WriteFile(platform.documentsDirectory, "x");
    main->fetch("https://pbx/doc/a.pdf", "https://pbx/doc/a.pdf");
    Response r;
    r.url = "https://pbx/doc/a.pdf";
    r.suggestedFilename = "a.pdf";
    loader.complete(UrlLoadResult{r, "x", std::nullopt, false});
    EXPECT_TRUE(logged("Download document write a.pdf failed: "));
    // One toast for each of the two failures and none for the files saved before them.
    EXPECT_EQ(host.toasts.size(), 2u);
}

// Here the engine does the download and the controller chooses the destination and shows the
// result. The naming differs from fetched files: report keeps its name and gets no .txt.
TEST_F(WebViewControllerTest, PlatformDownloads)
{
    NavigationResponse n;
    n.response.url = "https://pbx/export";
    n.canShowMIMEType = false;
    ASSERT_EQ(page().feedResponse(n), ResponsePolicy::Download);
    auto d = page().feedResponseDownload(n);
    EXPECT_EQ(d->delegate, main.get());
    // A name without a dot stays as it is; the same name replaces the file.
    tlstest::WriteFile(dir.File("Downloads"), "");
    unlink(dir.File("Downloads").c_str());
    mkdir(dir.File("Downloads").c_str(), 0700);
    // An earlier file of the same name, which the download has to replace.
    tlstest::WriteFile(downloads() + "report", "old");
    ASSERT_TRUE(d->askDestination(n.response, "report"));
    EXPECT_EQ(*d->destination, downloads() + "report");
    // The old content must be gone as soon as the destination is given, before the download has
    // written anything.
    EXPECT_FALSE(tlstest::ReadFile(downloads() + "report") == "old");
    ASSERT_TRUE(d->finish("new"));
    queue.runPending();
    EXPECT_EQ(main->downloadFilename, "report");
    // Without an extension the file is not previewed, so it goes to the menu, although the same
    // name through a fetch would be previewed as report.txt.
    ASSERT_EQ(documents.menus.size(), 1u);  // no extension: not previewable
    EXPECT_EQ(documents.menus[0], downloads() + "report");

    // A suggested name from outside stays inside the folder.
    NavigationAction a;
    a.request.url = "blob:https://localhost/1";
    auto d2 = page().feedActionDownload(a);
    ASSERT_TRUE(d2->askDestination(n.response, "../../x.pdf"));
    // The parent folders in ../../x.pdf are cut off, and the last component lands in Downloads
    // like any other name.
    EXPECT_EQ(*d2->destination, downloads() + "x.pdf");
    ASSERT_TRUE(d2->finish("%PDF"));
    queue.runPending();
    ASSERT_FALSE(preview.presented.empty());
    EXPECT_EQ(preview.presented.back(), downloads() + "x.pdf");
    // Uses the same download again to reach the failure path. The log line names x.pdf, the name
    // given when the destination was asked for, and not the address.
    d2->fail(Error{kErrorDomainURL, -3003, "Disk full.", "", ""});
    EXPECT_TRUE(logged("Download document write x.pdf failed: Error Domain=NSURLErrorDomain Code=-3003"));
    EXPECT_EQ(host.toasts.back(), "Disk full.");
}

// A blob exists only inside its page, so the response is cancelled and a script in the page reads
// it and posts it back as base64. The first half checks the script, the second half what happens
// to the post.
TEST_F(WebViewControllerTest, BlobResponsesAndPostedFiles)
{
    struct Case {
        const char* suggested;
        const char* mime;
        // The name goes into the script as a quoted literal: in x'y"z.txt the double quote is
        // escaped, or it would end the string early, and the apostrophe can stay. The placeholder
        // name Unknown, in any case, gets .ics for exactly text/calendar; with a charset after the
        // type it is left alone.
        const char* literal;  // the file name as the script gets it
    } cases[] = {
        {"Unknown", "text/calendar", "\"Unknown.ics\""},
        {"UNKNOWN", "text/calendar", "\"UNKNOWN.ics\""},
        {"Unknown", "text/calendar; charset=utf-8", "\"Unknown\""},
        {"x'y\"z.txt", "text/plain", "\"x'y\\\"z.txt\""},
    };
    for (const Case& c : cases) {
        NavigationResponse n;
        n.response.url = "blob:https://localhost:10009/5f1c";
        n.response.suggestedFilename = c.suggested;
        n.response.mimeType = c.mime;
        size_t scripts = page().scripts.size();
        EXPECT_EQ(page().feedResponse(n), ResponsePolicy::Cancel);
        ASSERT_EQ(page().scripts.size(), scripts + 1);
        // A reference into the view's list, valid for this round only, as the next response adds
        // another script.
        const std::string& s = page().scripts.back();
        EXPECT_NE(s.find(std::string("var fileName = ") + c.literal + ";"), std::string::npos) << s;
        EXPECT_NE(s.find("var url = \"blob:https://localhost:10009/5f1c\";"), std::string::npos);
    }
    EXPECT_TRUE(logged("Download blob 1 blob:https://localhost:10009/5f1c Unknown text/calendar"));

    // The page posts the file back; its name keeps only the last component.
    std::string ics = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
    // The body is type, colon, name, semicolon and a data address. The name here contains an
    // apostrophe and a path, x'y/../z.ics, and only z.ics may remain of it.
    EXPECT_TRUE(page().feedScriptMessage("save_base64_blob_data_",
                                         "text/calendar:x'y/../z.ics;data:text/calendar;base64," + encodeBase64WithData(ics)));
    queue.runPending();
    EXPECT_EQ(tlstest::ReadFile(downloads() + "z.ics"), ics);
    ASSERT_FALSE(preview.presented.empty());
    EXPECT_EQ(preview.presented.back(), downloads() + "z.ics");
    // The log gives type and posted name and then a bracket, but not the content, which the loop
    // after this line checks.
    EXPECT_TRUE(logged("saveBase64BlobData text/calendar:x'y/../z.ics ("));
    for (auto& l : logs) EXPECT_EQ(l.find(encodeBase64WithData(ics)), std::string::npos) << "data in the log";

    // Bodies that are not files are ignored.
    size_t presented = preview.presented.size();
    // The three bodies fail at different points: one has no separators at all, one has a type and
    // a name but no data, and one is not text. None of them may lead to a preview or a menu.
    page().feedScriptMessage("save_base64_blob_data_", std::string("no separators"));
    page().feedScriptMessage("save_base64_blob_data_", std::string("text/plain:name only"));
    page().feedScriptMessage("save_base64_blob_data_", std::nullopt, "42");
    queue.runPending();
    EXPECT_EQ(preview.presented.size(), presented);
    EXPECT_TRUE(documents.menus.empty());
}

}  // namespace
