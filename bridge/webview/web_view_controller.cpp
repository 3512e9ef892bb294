/*
 * Decides what becomes of the navigations, responses, downloads, logins and script messages of a
 * main web view and of the pop-ups stacked over it. viewDidLoad builds the web view, or takes the
 * one a pop-up was given, and registers the controller as its delegate; the engine then asks
 * through callbacks, most of which carry a handler to be answered. A main controller keeps its
 * page in webView and a pop-up in webViewWindow, and they share one navigationController. Files
 * from fetch, from posted blobs and from engine downloads all end in showSaved. Queued work holds
 * weak pointers, so a shared_ptr must own the controller before viewDidLoad runs.
 */
#include "bridge/webview/web_view_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "bridge/ios_data.h"
#include "bridge/webview/web_view_files.h"
#include "bridge/webview/web_view_priming.h"
#include "runtime/debug.h"

namespace webview {

// One flag for all controllers: makeWebView gives it to each new web view as its inspectable
// state, and didReceiveScriptMessage passes it on when it turns a console message into a log line.
bool WebViewController::logBrowserFlag = false;

namespace {

// Waits of the main queue.
constexpr double kReloadDelay = 0.5;

// viewDidLoad registers both names and didReceiveScriptMessage compares against them, so a page
// script has to post under exactly these spellings.
const char* const kConsoleHandler = "console_message_";
const char* const kBlobHandler = "save_base64_blob_data_";

std::string lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return lower(a) == lower(b);
}

bool containsIgnoringCase(const std::string& text, const std::string& part)
{
    return lower(text).find(lower(part)) != std::string::npos;
}

bool beginsWith(const std::string& text, const std::string& prefix)
{
    // compare clamps the length, so a text shorter than the prefix is simply unequal. An empty
    // prefix matches every text; matchesConnection relies on that and isInitialLoadURLError guards
    // against it.
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string format(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(1, 2);
std::string format(const char* fmt, ...)
{
    // vsnprintf stops at 2047 bytes plus the terminator, so a line with a very long address is cut
    // rather than overrunning the buffer.
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// An address in the parts the rules look at.
struct Url {
    std::string scheme;             // as written
    std::string resourceSpecifier;  // the text after "scheme:"
    bool hasAuthority = false;
    std::string host;
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
};

Url parseUrl(const std::string& text)
{
    Url u;
    size_t colon = text.find(':');
    // A scheme starts with a letter and goes on with letters, digits, '+', '-' or '.'. "/a:b"
    // therefore has none and is kept whole as a path, while "box:8443" is read as scheme "box".
    bool schemeOk = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]));
    for (size_t i = 0; schemeOk && i < colon; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') schemeOk = false;
    }
    std::string rest = text;
    if (schemeOk) {
        u.scheme = text.substr(0, colon);
        // Taken before the fragment is cut, so it keeps query and fragment;
        // decidePolicyForNavigationAction passes this text on whole.
        u.resourceSpecifier = text.substr(colon + 1);
        rest = u.resourceSpecifier;
    }
    // The fragment has to go first, because it may itself contain '/', '?' or '@' and would upset
    // the searches below.
    size_t fragment = rest.find('#');
    if (fragment != std::string::npos) rest = rest.substr(0, fragment);
    if (rest.compare(0, 2, "//") == 0) {
        u.hasAuthority = true;
        // The search starts after the two slashes. The authority ends at '/' or '?', so
        // "//box?x=1" still gives host "box", with an empty path.
        size_t end = rest.find_first_of("/?", 2);
        std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        rest = end == std::string::npos ? "" : rest.substr(end);
        // The last '@' ends the user part, so what precedes it never becomes part of the host.
        size_t at = authority.rfind('@');
        if (at != std::string::npos) authority = authority.substr(at + 1);
        std::string portText;
        if (!authority.empty() && authority[0] == '[') {
            size_t close = authority.find(']');
            // An IPv6 host contains colons, so its port is looked for only after the bracket. In
            // "[::1]:8443" the bracket closes at index 4, the host is the three characters "::1"
            // and the port text starts at index 6.
            u.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
                portText = authority.substr(close + 2);
        }
        else {
            size_t pc = authority.rfind(':');
            u.host = authority.substr(0, pc);
            if (pc != std::string::npos) portText = authority.substr(pc + 1);
        }
        // At most five digits keep std::stoi from throwing on a number too large for int. Other
        // port text leaves port empty.
        if (!portText.empty() && portText.size() <= 5 &&
            std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }))
            u.port = std::stoi(portText);
    }
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        // A bare "?" gives an empty query, which differs from no query at all.
        u.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    u.path = rest;
    return u;
}

std::string pathExtension(const std::string& path)
{
    std::string p = path;
    while (!p.empty() && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    size_t dot = last.rfind('.');
    // A leading dot or a trailing dot does not make an extension: ".profile" and "name." both give
    // "", while "/a/report.pdf/" gives "pdf" because the closing slashes were dropped above.
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
    return last.substr(dot + 1);
}

// Percent-decoding as UTF-8; nothing when an escape is broken or the bytes
// are not UTF-8.
std::optional<std::string> removePercentEncoding(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        auto hex = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        // The length is tested before the two digits are read, so a text ending in "%" or "%4" is
        // refused instead of being read past its end.
        if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop then skips the two digits.
        out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        i += 2;
    }
    // UTF-8 check.
    std::u16string u16 = ios_utf16(out.c_str());
    // Bytes that are not UTF-8 do not survive the trip to UTF-16 and back unchanged. The
    // conversion takes a C string and would stop at a zero byte, so "%00" is refused by its own
    // test.
    if (out.find('\0') != std::string::npos || ios_utf8(u16) != out) return std::nullopt;
    return out;
}

const char* authenticationMethodName(AuthenticationMethod m)
{
    switch (m) {
    case AuthenticationMethod::HTTPBasic: return "NSURLAuthenticationMethodHTTPBasic";
    case AuthenticationMethod::HTTPDigest: return "NSURLAuthenticationMethodHTTPDigest";
    case AuthenticationMethod::HTMLForm: return "NSURLAuthenticationMethodHTMLForm";
    case AuthenticationMethod::NTLM: return "NSURLAuthenticationMethodNTLM";
    case AuthenticationMethod::Negotiate: return "NSURLAuthenticationMethodNegotiate";
    case AuthenticationMethod::ClientCertificate: return "NSURLAuthenticationMethodClientCertificate";
    case AuthenticationMethod::ServerTrust: return "NSURLAuthenticationMethodServerTrust";
    default: return "NSURLAuthenticationMethodDefault";
    }
}

std::string describe(const Error& e)
{
    std::string s = "Error Domain=" + e.domain + " Code=" + std::to_string(e.code) + " \"" + e.localizedDescription + "\"";
    if (!e.failingURLString.empty()) s += " NSErrorFailingURLStringKey=" + e.failingURLString;
    return s;
}

// The host is "localhost" and the path is not one of the proxied web apps
// under "appproxy".
bool isLocalServerAddress(const std::string& address)
{
    if (address.empty()) return false;
    Url u = parseUrl(address);
    if (!equalsIgnoringCase(u.host, "localhost")) return false;
    std::string path = u.path;
    if (!path.empty() && path[0] == '/') path = path.substr(1);
    // The first path segment is compared as a whole: "/appproxy/x" is excluded, but "/appproxy2/x"
    // and an empty path still count as the local server.
    std::string first = path.substr(0, path.find('/'));
    return first.empty() || !equalsIgnoringCase(first, "appproxy");
}

}  // namespace

WebViewController::WebViewController(WebViewPlatform& platform, WebViewHost& host) : platform(platform), host(host)
{
    // A starting size; makeWebView hands the frame's width and height to the engine, so a frame
    // set before viewDidLoad is the one that counts.
    view.frame = {0, 0, 375, 667};
}

WebViewController::~WebViewController()
{
    // The web views hold this controller as a plain pointer and may be owned elsewhere too, so the
    // pointer is withdrawn before the controller is gone.
    if (webView) webView->setDelegate(nullptr);
    if (webViewWindow) webViewWindow->setDelegate(nullptr);
    // Only the controller that made the stack is its backButtonDelegate. A pop-up shares the stack
    // but must not take it down when it is destroyed.
    if (navigationController && navigationController->backButtonDelegate == this) {
        // Break the stack's references back to it.
        auto nav = navigationController;
        // The local copy keeps the stack alive while the member is emptied and the pop-ups let go
        // of it.
        navigationController.reset();
        nav->backButtonDelegate = nullptr;
        // The stack owns the pop-ups and each pop-up owns the stack. Without this reset the cycle
        // would keep all of them in memory.
        for (auto& c : nav->viewControllers)
            if (auto w = std::dynamic_pointer_cast<WebViewController>(c)) w->navigationController.reset();
        nav->viewControllers.clear();
    }
}

void WebViewController::log(const std::string& line)
{
    // The fallback prints through "%s", because lines often carry addresses whose percent escapes
    // would otherwise be read as format directives.
    if (platform.log)
        platform.log(line);
    else
        debug->printf("%s", line.c_str());
}

void WebViewController::openURL(UrlOpener& opener, const std::string& url)
{
    if (opener.offersOptionsForm())
        opener.openURL(url, {}, [](bool) {});
    else
        opener.openURL(url);
}

// ---- view loading ----

std::shared_ptr<WebView> WebViewController::makeWebView(const WebViewConfiguration& configuration)
{
    // The engine may return null, and both callers test for it. The inspectable state is set only
    // on web views that say they support it.
    std::shared_ptr<WebView> v = platform.engine->createWebView(configuration, view.frame.width, view.frame.height);
    if (v && v->answersInspectable()) v->setInspectable(logBrowserFlag);
    return v;
}

void WebViewController::viewDidLoad()
{
    // shared_from_this needs an owning shared_ptr, so this method cannot be run from the
    // constructor or on a controller that lives on the stack.
    std::weak_ptr<WebViewController> weak = shared_from_this();
    // These callbacks capture a weak pointer: a strong one would keep the controller alive for as
    // long as the callback is stored. After the controller is gone they do nothing.
    logBrowser = [weak](bool on) {
        if (auto self = weak.lock()) self->logBrowser_(on);
    };
    setStatusBarAppearance = [weak](bool hidden, int64_t style, uint32_t color, uint32_t textColor) {
        if (auto self = weak.lock()) self->setStatusBarAppearance_(hidden, style, color, textColor);
    };
    // Certificate priming starts over with each view load; rule 8 of
    // decidePolicyForNavigationAction reads this flag.
    Authenticated = false;

    // For a pop-up createWebView has already set webViewWindow, so the whole configuration block
    // is skipped and the engine's web view is used as it is.
    std::shared_ptr<WebView> v = webViewWindow;
    if (!v) {
        WebViewConfiguration c;
        c.allowsInlineMediaPlayback = true;
        c.mediaPlaybackRequiresUserAction = false;
        c.allowsPictureInPictureMediaPlayback = true;
        c.javaScriptEnabled = true;
        c.javaScriptCanOpenWindowsAutomatically = true;
        c.userContentController = std::make_shared<UserContentController>();
        // The handlers must be registered before makeWebView, since the configuration goes to the
        // engine there.
        c.userContentController->addScriptMessageHandler(this, kConsoleHandler);
        c.userContentController->addScriptMessageHandler(this, kBlobHandler);
        c.userContentController->addUserScript(
            UserScript{kConsoleScript, UserScriptInjectionTime::AtDocumentEnd, false});
        c.applicationNameForUserAgent = format("%s/%s %s", kProductName, kBuild, "(iOS)");
        v = makeWebView(c);
        if (!v) return;
        // A factor of 0 counts as not set and becomes 1.0, the normal size.
        v->setTextZoomFactor(textZoomFactor == 0 ? 1.0 : textZoomFactor);
        // The presence of a stack tells a pop-up from the main controller. Scrolling and the
        // opaque background are switched off for the main web view only.
        if (navigationController) {
            webViewWindow = v;
        }
        else {
            webView = v;
            v->setScrollEnabled(false);
            v->setOpaque(false);
        }
    }
    // Fills the controller's view, by constraints on all four edges.
    v->setFrame(0, 0, view.frame.width, view.frame.height);
    // The list holds plain pointers, and a web view already in it is not added again.
    if (std::find(view.platformSubviews.begin(), view.platformSubviews.end(), v.get()) == view.platformSubviews.end())
        view.platformSubviews.push_back(v.get());
    for (LayoutAttribute edge :
         {LayoutAttribute::Bottom, LayoutAttribute::Top, LayoutAttribute::Leading, LayoutAttribute::Trailing})
        view.constraints.push_back(LayoutConstraint{v.get(), edge, &view, edge, 1, 0, true});
    v->setDelegate(this);
}

// ---- instance operations ----

void WebViewController::logBrowser_(bool on)
{
    // Reaches the web views that are already open: those of the pop-ups through the shared stack,
    // then the main one. New web views take logBrowserFlag in makeWebView instead.
    if (navigationController) {
        for (auto& c : navigationController->viewControllers) {
            auto w = std::dynamic_pointer_cast<WebViewController>(c);
            if (w && w->webViewWindow && w->webViewWindow->answersInspectable()) w->webViewWindow->setInspectable(on);
        }
    }
    if (webView && webView->answersInspectable()) webView->setInspectable(on);
}

void WebViewController::setStatusBarAppearance_(bool hidden, int64_t style, uint32_t color, uint32_t textColor)
{
    // createWebView copies the first four of these values into a pop-up when it opens; this call
    // sets them on this controller alone.
    statusBarHidden = hidden;
    statusBarStyle = style;
    statusBarColor = color;
    statusBarTextColor = textColor;
    viewBackgroundColor = color;
    viewEvents.push_back("status bar");
}

void WebViewController::updateTextZoomFactor(float factor)
{
    if (navigationController) {
        for (auto& c : navigationController->viewControllers) {
            auto w = std::dynamic_pointer_cast<WebViewController>(c);
            if (!w) continue;
            // The factor is stored even when the pop-up has no web view yet, so that viewDidLoad
            // can apply it later.
            w->textZoomFactor = factor;
            if (w->webViewWindow) w->webViewWindow->setTextZoomFactor(factor);
        }
    }
    // Kept for pop-ups opened afterwards, which get it in createWebView.
    textZoomFactor = factor;
    if (webView) webView->setTextZoomFactor(factor);
}

void WebViewController::reload_runnable()
{
    log("webView reload");
    // Emptied before the load, so that the start page and its files come from the server and not
    // from the cache. This happens for a pop-up's controller too, which has no webView and
    // therefore loads nothing.
    platform.engine->removeAllCachedResponses();
    if (webView) {
        Request r;
        // The start address is asked for at the time of the reload, so a change made during the
        // delay is picked up. The page shown before is not restored.
        r.url = host.url_to_load();
        webView->loadRequest(r);
    }
}

bool WebViewController::isLocalhostCertError(const Error& error) const
{
    static const int64_t urlCodes[] = {-1200, -1201, -1202, -1203, -1204};
    static const int64_t statusCodes[] = {-9807, -9812, -9813, -9814, -9815, -9843};
    bool certificate = false;
    if (error.domain == kErrorDomainURL || error.domain == kErrorDomainCFNetwork)
        certificate = std::find(std::begin(urlCodes), std::end(urlCodes), error.code) != std::end(urlCodes);
    else if (error.domain == kErrorDomainOSStatus)
        certificate = std::find(std::begin(statusCodes), std::end(statusCodes), error.code) != std::end(statusCodes);
    if (!certificate) return false;
    return isLocalServerAddress(error.failingURLString) || isLocalServerAddress(error.failingURL);
}

bool WebViewController::isInitialLoadURLError(const Error& error)
{
    // Pop-ups are excluded, because reload_runnable loads the start address into the main web
    // view.
    if (error.domain != kErrorDomainURL || webViewWindow) return false;
    std::string toLoad = host.url_to_load();
    return (!error.failingURLString.empty() && beginsWith(toLoad, error.failingURLString)) ||
           (!error.failingURL.empty() && beginsWith(toLoad, error.failingURL));
}

void WebViewController::backButtonClick()
{
    if (!navigationController) return;
    // Holds this controller until the end of the method, while references that might be the last
    // ones are dropped.
    auto self = shared_from_this();
    auto nav = navigationController;
    // With the member empty, the next pop-up makes a new stack in createWebView.
    navigationController.reset();
    viewEvents.push_back("dismiss navigation 0");
    // The pop-ups refer to the stack; the stack goes with them.
    nav->backButtonDelegate = nullptr;
    // The list is moved out first, so the pop-ups are destroyed at the end of this method, after
    // the stack has stopped referring to them.
    auto controllers = std::move(nav->viewControllers);
    nav->viewControllers.clear();
    for (auto& c : controllers)
        if (auto w = std::dynamic_pointer_cast<WebViewController>(c)) w->navigationController.reset();
}

void WebViewController::window_open_runnable(std::shared_ptr<WebViewController> controller)
{
    // This runs later from the main queue, and the back button may have removed the stack by then.
    // The pop-up is then not pushed.
    if (navigationController && navigationController->doPushViewController)
        navigationController->doPushViewController(controller, true);
}

bool WebViewController::shouldAutorotate()
{
    return !(host.orientation_adaptation_off() || host.proximityNear());
}

uint64_t WebViewController::supportedInterfaceOrientations() const
{
    return InterfaceOrientationMaskPortrait | InterfaceOrientationMaskPortraitUpsideDown |
           InterfaceOrientationMaskLandscapeLeft | InterfaceOrientationMaskLandscapeRight;
}

// ---- navigation actions ----

bool WebViewController::matchesConnection(const std::string& linkHost, std::optional<int> linkPort,
                                          const std::string& linkPath)
{
    // Four connections may be known, each written without a scheme, such as "box:8443/pbx". Those
    // missing or empty are passed over, as an empty name would otherwise parse to an empty host.
    std::optional<std::string> names[] = {host.connInfoCur(), host.connInfoPri(), host.connInfoSec(),
                                          host.connInfoMaster()};
    for (auto& name : names) {
        if (!name || name->empty()) continue;
        // The scheme and slashes are put in front so that parseUrl finds an authority; without
        // them "box:8443/pbx" would be read as scheme "box".
        Url c = parseUrl("https://" + *name);
        if (!equalsIgnoringCase(c.host, linkHost)) continue;
        // Ports are compared as written. No default is filled in, so a missing port equals only
        // another missing port.
        if (c.port != linkPort) continue;
        // A connection without a path covers every path of its host.
        if (!beginsWith(linkPath, c.path)) continue;
        return true;
    }
    return false;
}

void WebViewController::decidePolicyForNavigationAction(WebView& wv, const NavigationAction& action,
                                                        std::function<void(ActionPolicy)> decisionHandler)
{
    // The rules run in order and the first that applies answers. Each path calls decisionHandler
    // exactly once, so a new rule must return after answering. Rules that look at the address but
    // do not apply let it fall through to the next.
    const std::string& address = action.request.url;
    Url u = parseUrl(address);
    std::string scheme = lower(u.scheme);

    // 1. Addresses for other applications.
    if (scheme == "mailto" || scheme == "tel" || scheme == "sip" || scheme == "im") {
        openURL(*platform.urlOpener, address);
        decisionHandler(ActionPolicy::Cancel);
        return;
    }
    // 2. An https address to open outside.
    if (scheme == "com.velmora.browsehttps") {
        openURL(*platform.urlOpener, u.resourceSpecifier);
        decisionHandler(ActionPolicy::Cancel);
        return;
    }
    // 3. A permalink for the core.
    if (scheme == "com.velmora.ordalis") {
        std::string specifier = u.resourceSpecifier;
        // Plus signs become spaces before the escapes are decoded, so an escaped plus survives:
        // "a+b%2Bc" becomes "a b+c". In the other order both would turn into spaces.
        std::replace(specifier.begin(), specifier.end(), '+', ' ');
        if (auto decoded = removePercentEncoding(specifier)) host.forms_event_open_permalink(*decoded);
        decisionHandler(ActionPolicy::Cancel);
        return;
    }
    // 4. A PBX app client link of one of our connections.
    if ((scheme == "http" || scheme == "https") && u.path.size() >= 14 &&
        u.path.compare(u.path.size() - 14, 14, "/appclient.htm") == 0) {
        // The path test is case-sensitive and looks at the last 14 characters, the length of
        // "/appclient.htm", so "/pbx/appclient.htm" passes whatever comes before it.
        std::optional<std::u16string> query;
        if (u.query) query = ios_utf16(u.query->c_str());
        auto params = parseUrlQuery(query);
        // Without an "app" parameter, or with a server that is not one of the connections, the
        // link is treated by the rules below like an ordinary address.
        auto app = params.find(u"app");
        if (app != params.end() && matchesConnection(u.host, u.port, u.path)) {
            host.forms_event_open_permalink(ios_utf8(app->second));
            decisionHandler(ActionPolicy::Cancel);
            return;
        }
    }
    // 5. A download asked for by the page.
    if (action.shouldPerformDownload && scheme != "blob") {
        // Blobs are left to rule 7, because they exist only inside the browser and a separate
        // request cannot load them.
        fetch(address, address);
        decisionHandler(ActionPolicy::Cancel);
        return;
    }
    // 6. A link to a file from a page.
    if (action.navigationType == NavigationType::LinkActivated) {
        // A link without a target frame opens a new window and counts as coming from a page.
        // Otherwise the target frame's own address must end in htm or html.
        bool fromPage = !action.targetFrame;
        if (!fromPage) {
            std::string ext = lower(pathExtension(parseUrl(action.targetFrame->url).path));
            fromPage = ext == "htm" || ext == "html";
        }
        std::string ext = lower(pathExtension(u.path));
        static const char* const pages[] = {"htm", "html", "js", "css", "xml", "xsl", "xslt", "xsd", "php"};
        // An address without an extension is not taken for a file. From "/help/index.html" a link
        // to "/files/plan.pdf" is fetched, while links to "/files/" or "/next.php" go on as
        // navigation.
        bool file = !ext.empty() && std::none_of(std::begin(pages), std::end(pages),
                                                 [&ext](const char* p) { return ext == p; });
        if (fromPage && (scheme == "http" || scheme == "https") && file) {
            fetch(address, address);
            decisionHandler(ActionPolicy::Cancel);
            return;
        }
    }
    // 7. A blob address.
    if (scheme == "blob") {
        // Where the engine offers downloads, navigationActionDidBecomeDownload continues from
        // here. Where it does not, the navigation is allowed and decidePolicyForNavigationResponse
        // gets the blob through a page script.
        bool offers = platform.engine->offersDownloads();
        log(format("Download blob %d %s", offers ? 1 : 0, address.c_str()));
        if (offers) {
            decisionHandler(ActionPolicy::Download);
            return;
        }
    }
    // 8. Certificate priming of the main page.
    if (!webViewWindow && host.cert_string() && !Authenticated) {
        // Applies to secure addresses opened from an empty web view or from an https page, and to
        // wss from any page. The request is cancelled here and loaded again by startPriming; by
        // then Authenticated has to be true, or it would be primed once more.
        std::string shown = lower(parseUrl(wv.url()).scheme);
        if ((scheme == "https" && (wv.url().empty() || shown == "https")) || scheme == "wss") {
            startPriming(action.request, action.navigationType);
            decisionHandler(ActionPolicy::Cancel);
            return;
        }
    }
    // 9.
    decisionHandler(ActionPolicy::Allow);
}

void WebViewController::startPriming(const Request& request, NavigationType type)
{
    primingStarted++;
    // The callbacks hold the host and platform, not this controller, so they stay usable if it is
    // replaced meanwhile. Host and platform must outlive the connection.
    WebViewHost* h = &host;
    WebViewPlatform* p = &platform;
    DownloadConnection::start(
        platform, request, int64_t(type), host.cert_string().value_or(""),
        [h]() {
            // The main controller is looked up when the answer arrives, so the flag and the
            // repeated request go to the one in use then.
            if (WebViewController* main = h->webViewController()) main->Authenticated = true;
        },
        [h](const Request& r) {
            WebViewController* main = h->webViewController();
            if (main && main->webView) main->webView->loadRequest(r);
        },
        [p](const std::string& line) {
            if (p->log)
                p->log(line);
            else
                debug->printf("%s", line.c_str());
        });
}

// ---- navigation responses and downloads ----

void WebViewController::decidePolicyForNavigationResponse(WebView& wv, const NavigationResponse& navigation,
                                                          std::function<void(ResponsePolicy)> decisionHandler)
{
    (void)wv;
    const Response& r = navigation.response;
    // 1. An attachment.
    if (r.isHTTP) {
        // Only HTTP responses are searched. The word may stand anywhere in the value, as in
        // "attachment; filename=a.pdf". The engine's response is cancelled and the address is
        // requested anew through fetch.
        for (auto& h : r.headers) {
            if (equalsIgnoringCase(h.first, "Content-Disposition") && containsIgnoringCase(h.second, "attachment")) {
                fetch(r.url, r.url);
                decisionHandler(ResponsePolicy::Cancel);
                return;
            }
        }
    }
    // 2. Everything but blobs.
    if (lower(parseUrl(r.url).scheme) != "blob") {
        // A type the engine cannot show becomes a download only if the engine offers downloads;
        // otherwise it is allowed through.
        if (navigation.canShowMIMEType || !platform.engine->offersDownloads()) {
            // Gives the cookies of this response to the loader that fetch also uses, as the engine
            // and the loader are separate clients.
            platform.urlLoader->storeCookies(r.url, r.headers);
            decisionHandler(ResponsePolicy::Allow);
        }
        else {
            decisionHandler(ResponsePolicy::Download);
        }
        return;
    }
    // 3. A blob: the page fetches it and posts it back.
    bool offers = platform.engine->offersDownloads();
    log(format("Download blob %d %s %s %s", offers ? 1 : 0, r.url.c_str(), r.suggestedFilename.c_str(),
               r.mimeType.c_str()));
    std::string fileName = r.suggestedFilename;
    // A calendar entry without a real name arrives as "Unknown" and becomes "Unknown.ics", so that
    // its type can be told from the name.
    if (equalsIgnoringCase(fileName, "Unknown") && r.mimeType == "text/calendar") fileName += ".ics";
    // The script has to run in the web view of the page that made the blob, so a pop-up uses its
    // own. Cancelling the navigation leaves that page in place; the data comes back through
    // didReceiveScriptMessage.
    WebView* target = webViewWindow ? webViewWindow.get() : webView.get();
    if (target) target->evaluateJavaScript(composeBlobDownloadScript(r.url, fileName, r.mimeType), nullptr);
    decisionHandler(ResponsePolicy::Cancel);
}

void WebViewController::navigationActionDidBecomeDownload(WebView&, const NavigationAction&,
                                                          std::shared_ptr<Download> download)
{
    // From here the download reports to decideDestination, downloadDidFinish and downloadDidFail
    // of this controller.
    if (download) download->setDelegate(this);
}

void WebViewController::navigationResponseDidBecomeDownload(WebView&, const NavigationResponse&,
                                                            std::shared_ptr<Download> download)
{
    if (download) download->setDelegate(this);
}

std::string WebViewController::downloadsDirectory() const
{
    return platform.documentsDirectory + "/Downloads";
}

void WebViewController::decideDestination(Download&, const Response&, const std::string& suggestedFilename,
                                          std::function<void(std::optional<std::string> path)> completion)
{
    // The name is kept because the finish and failure callbacks are not given the path.
    downloadFilename = safeFileName(suggestedFilename);
    // The result is ignored since the directory usually exists already. mkdir makes one level
    // only, so the documents directory must be there.
    mkdir(downloadsDirectory().c_str(), 0700);
    std::string path = downloadsDirectory() + "/" + downloadFilename;
    unlink(path.c_str());  // the same name again replaces the file
    completion(path);
}

void WebViewController::downloadDidFinish(Download&)
{
    // The engine writes the file with permissions of its own, so they are narrowed to the owner
    // once it is complete and before it is shown.
    chmod((downloadsDirectory() + "/" + downloadFilename).c_str(), 0600);
    showSaved(downloadFilename);
}

void WebViewController::downloadDidFail(Download&, const Error& error)
{
    log(format("Download document write %s failed: %s", downloadFilename.c_str(), describe(error).c_str()));
    host.showToast(error.localizedDescription);
}

void WebViewController::showSaved(const std::string& name)
{
    std::string path = downloadsDirectory() + "/" + name;
    // The preview comes first; the "open in" menu is for files the platform cannot preview.
    if (preview_open(path)) return;
    documentInteractionController = path;
    platform.documentInteraction->presentOpenInMenu(path, true, this);
}

// Returns true when a preview has been scheduled, not when it is on screen. The check is made at
// once, but the presentation waits for the main queue and is dropped if the controller is gone by
// then.
bool WebViewController::preview_open(const std::string& item)
{
    if (!platform.preview->canPreviewItem(item)) return false;
    std::weak_ptr<WebViewController> weak = shared_from_this();
    platform.mainQueue->async([weak, item]() {
        auto self = weak.lock();
        if (!self) return;
        // Set just before presenting, because the preview asks previewItemAtIndex for the item.
        self->previewUrl = item;
        self->viewEvents.push_back("present preview 0");
        self->platform.preview->present(item, self.get());
    });
    return true;
}

std::string WebViewController::previewItemAtIndex(long)
{
    // One item is shown at a time, so the index has no effect.
    return previewUrl;
}

bool WebViewController::shouldOpenURL(const std::string&)
{
    return true;
}

PreviewItemEditingMode WebViewController::editingModeForPreviewItem(const std::string&)
{
    return PreviewItemEditingMode::Disabled;
}

WebView* WebViewController::transitionViewForPreviewItem(const std::string&)
{
    return webViewWindow ? webViewWindow.get() : webView.get();
}

void WebViewController::fetch(const std::string& address, const std::string& nameSource)
{
    // An address the platform can preview directly is shown without being loaded or saved here.
    if (preview_open(address)) return;
    std::weak_ptr<WebViewController> weak = shared_from_this();
    Request request;
    request.url = address;
    // Files of the local server are trusted the way its pages are: by the
    // stored certificate as the server's leaf, else the default verification.
    UrlLoadOptions options;
    if (auto cert = host.cert_string()) {
        if (auto der = storedCertificateDer(*cert)) options.storedCertificate = *der;
    }
    // The load may outlast the controller; its result is then dropped and no file is written.
    platform.urlLoader->load(request, options, [weak, nameSource](const UrlLoadResult& result) {
        auto self = weak.lock();
        if (!self) return;
        if (!result.response || result.error) {
            // A missing response without an error still needs a text for the log and the toast, so
            // a general one is made up.
            Error e = result.error.value_or(Error{kErrorDomainURL, URLErrorBadServerResponse, "The operation failed.", "", ""});
            self->log(format("Download document failed: %s", describe(e).c_str()));
            self->host.showToast(e.localizedDescription);
            return;
        }
        std::string name = result.response->suggestedFilename;
        // The server's suggestion comes first, then the last part of the address. A result without
        // any dot, such as "readme", is saved as "readme.txt".
        if (name.empty()) name = lastPathComponentOfUrl(nameSource);
        name = safeFileName(name);
        if (name.find('.') == std::string::npos) name += ".txt";
        std::string error;
        if (!writeProtectedFile(self->downloadsDirectory(), name, result.data, &error)) {
            self->log(format("Download document write %s failed: %s", name.c_str(), error.c_str()));
            self->host.showToast(error);
            return;
        }
        self->showSaved(name);
    });
}

void WebViewController::saveBase64BlobData(const std::string& body)
{
    // The data itself stays out of the log: it can be large and private.
    size_t semi = body.find(';', body.find(':') == std::string::npos ? 0 : body.find(':'));
    // Logs the text up to the first ';' after the first ':', so a body starting
    // "data:text/calendar;base64," shows as "data:text/calendar" with its total size.
    log(format("saveBase64BlobData %s (%zu bytes)", body.substr(0, std::min(semi, body.size())).c_str(), body.size()));
    auto blob = parsePostedBlob(body);
    // A body that cannot be parsed ends here, without a toast and without a file.
    if (!blob) return;
    std::string name = safeFileName(blob->fileName);
    std::string error;
    if (!writeProtectedFile(downloadsDirectory(), name, blob->data, &error)) {
        log(format("Download document write %s failed: %s", name.c_str(), error.c_str()));
        host.showToast(error);
        return;
    }
    showSaved(name);
}

// ---- load failures, finish, content process ----

void WebViewController::didFinishNavigation(WebView& wv, NavigationId)
{
    navigationItem.title = ios_utf16(wv.title().c_str());
}

void WebViewController::didFailProvisionalNavigation(WebView&, NavigationId, const Error& error)
{
    log(format("webView didFailProvisionalNavigation %s", describe(error).c_str()));
    // This test has to come before the next one: a certificate error on the start address would
    // match both, and reloading would only meet the same certificate again.
    if (isLocalhostCertError(error)) {
        host.startFixCert();
        return;
    }
    if (isInitialLoadURLError(error)) {
        std::weak_ptr<WebViewController> weak = shared_from_this();
        // If the reload fails the same way it comes back here, so the start address is tried
        // again, each time after half a second, until it loads.
        platform.mainQueue->after(kReloadDelay, [weak]() {
            if (auto self = weak.lock()) self->reload_runnable();
        });
    }
}

void WebViewController::didFailNavigation(WebView&, NavigationId, const Error& error)
{
    log(format("webView didFailNavigation %s", describe(error).c_str()));
    // The same order as in didFailProvisionalNavigation, for loads that fail after their content
    // has begun to arrive.
    if (isLocalhostCertError(error)) {
        host.startFixCert();
        return;
    }
    if (isInitialLoadURLError(error)) {
        std::weak_ptr<WebViewController> weak = shared_from_this();
        platform.mainQueue->after(kReloadDelay, [weak]() {
            if (auto self = weak.lock()) self->reload_runnable();
        });
    }
}

void WebViewController::webContentProcessDidTerminate(WebView&)
{
    log("webView webViewWebContentProcessDidTerminate");
    std::weak_ptr<WebViewController> weak = shared_from_this();
    // The page's state went with its process, so the main web view begins again at the start
    // address after the short delay.
    platform.mainQueue->after(kReloadDelay, [weak]() {
        if (auto self = weak.lock()) self->reload_runnable();
    });
}

// ---- authentication, media ----

void WebViewController::didReceiveAuthenticationChallenge(WebView&, const AuthenticationChallenge& challenge,
                                                          ChallengeHandler completionHandler)
{
    const ProtectionSpace& space = challenge.protectionSpace;
    log(format("webView didReceiveAuthenticationChallenge %u %s %s %s", challenge.previousFailureCount,
               authenticationMethodName(space.authenticationMethod), space.host.c_str(), space.realm.c_str()));
    // A proposed credential with a password is tried once, without asking. If the server refuses
    // it, the failure count is above 0 next time and the user is asked.
    if (challenge.previousFailureCount == 0 && challenge.proposedCredential &&
        challenge.proposedCredential->hasPassword()) {
        completionHandler(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
        return;
    }
    // Only Basic and Digest can be answered with a typed name and password. Server trust, client
    // certificates and the rest are left to the engine.
    if (space.authenticationMethod != AuthenticationMethod::HTTPBasic &&
        space.authenticationMethod != AuthenticationMethod::HTTPDigest) {
        completionHandler(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
        return;
    }
    auto alert = std::make_shared<Alert>();
    alert->title = "Security";
    alert->message = format("%s %s with identification %s",
                            challenge.previousFailureCount == 0 ? "Authentication requested for"
                                                                : "Wrong credentials supplied for",
                            space.host.c_str(), space.realm.c_str());
    // The answer below reads these fields by position, so the user name must stay first and the
    // password second.
    alert->textFields.push_back(AlertTextField{"Username", false, ""});
    alert->textFields.push_back(AlertTextField{"Password", true, ""});
    // The alert owns its actions and they hold this answer; a strong pointer would be a cycle.
    // Whatever presents the alert must therefore keep it until the action has run, or the
    // challenge gets no answer.
    std::weak_ptr<Alert> weakAlert = alert;
    // Both kinds of credential stay in memory only, for this run of the
    // application: no password is written to disk.
    auto answer = [weakAlert, completionHandler]() {
        auto a = weakAlert.lock();
        if (!a) return;
        Credential c;
        c.user = a->textFields[0].text;
        c.password = a->textFields[1].text;
        c.persistence = CredentialPersistence::ForSession;
        completionHandler(ChallengeDisposition::UseCredential, c);
    };
    alert->actions.push_back(AlertAction{"OK", AlertActionStyle::Default, answer});
    alert->actions.push_back(AlertAction{"Always", AlertActionStyle::Default, answer});
    alert->actions.push_back(AlertAction{"Cancel", AlertActionStyle::Cancel, [completionHandler]() {
                                             completionHandler(ChallengeDisposition::CancelAuthenticationChallenge,
                                                               std::nullopt);
                                         }});
    alert->animated = true;
    platform.alerts->present(alert);
}

void WebViewController::requestMediaCapturePermission(WebView&, const SecurityOrigin& origin, const FrameInfo& frame,
                                                      MediaCaptureType type,
                                                      std::function<void(PermissionDecision)> decisionHandler)
{
    std::string originText = origin.protocol + "://" + origin.host + ":" + std::to_string(origin.port);
    log(format("webView requestMediaCapturePermissionForOrigin %u %s %s", unsigned(type), originText.c_str(),
               frame.url.c_str()));
    std::string prefix = format("%s://%s:%u/", origin.protocol.c_str(), origin.host.c_str(), unsigned(origin.port));
    if (beginsWith(host.url_to_load(), prefix) && host.cameraAuthorized())
        decisionHandler(PermissionDecision::Grant);
    else
        decisionHandler(PermissionDecision::Prompt);
}

// ---- pop-ups ----

std::shared_ptr<WebView> WebViewController::createWebView(WebView&, const WebViewConfiguration& configuration,
                                                          const NavigationAction& action, const WindowFeatures&)
{
    // A navigation aimed at an existing main frame needs no new window, and null tells the engine
    // that none was made.
    if (action.targetFrame && action.targetFrame->mainFrame) return nullptr;
    // The first pop-up creates the stack. Later ones, including those opened by a pop-up, find it
    // already set and join it.
    if (!navigationController) {
        navigationController = std::make_shared<WebViewNavigationController>();
        navigationController->viewDidLoad();
        // Makes this controller the one that takes the stack down, in backButtonClick or in its
        // destructor.
        navigationController->backButtonDelegate = this;
        navigationController->statusBarHidden = statusBarHidden;
        navigationController->statusBarStyle = statusBarStyle;
        navigationController->statusBarColor = statusBarColor;
        navigationController->statusBarTextColor = statusBarTextColor;
        viewEvents.push_back("present navigation 0");
    }
    auto controller = std::make_shared<WebViewController>(platform, host);
    controller->view.frame = view.frame;
    std::shared_ptr<WebView> v = makeWebView(configuration);
    if (!v) return nullptr;
    // The pop-up's view loading uses the window web view it already holds.
    controller->webViewWindow = v;
    controller->navigationController = navigationController;
    controller->statusBarHidden = statusBarHidden;
    controller->statusBarStyle = statusBarStyle;
    controller->statusBarColor = statusBarColor;
    controller->statusBarTextColor = statusBarTextColor;
    controller->textZoomFactor = textZoomFactor;
    controller->viewDidLoad();
    std::weak_ptr<WebViewController> weak = shared_from_this();
    // Pushing waits until the new web view has been returned to the engine. The task holds the
    // pop-up's controller strongly, because until the push nothing else here owns it.
    platform.mainQueue->async([weak, controller]() {
        if (auto self = weak.lock()) self->window_open_runnable(controller);
    });
    return v;
}

void WebViewController::webViewDidClose(WebView&)
{
    log("webViewDidClose");
    auto self = shared_from_this();  // closing the last pop-up drops this controller
    // A local copy keeps the stack alive during the pop, which may empty the member.
    auto nav = navigationController;
    if (nav && nav->doPopViewController) nav->doPopViewController(true);
}

// ---- script messages ----

void WebViewController::didReceiveScriptMessage(WebView&, const ScriptMessage& message)
{
    // Messages that are not text are ignored, as are those under any other handler name.
    if (!message.text) return;
    if (message.name == kBlobHandler) {
        saveBase64BlobData(*message.text);
    }
    else if (message.name == kConsoleHandler) {
        // consoleLogLine decides, with the help of the flag, whether a message gives a line at
        // all; nothing is logged when it returns none.
        if (auto line = consoleLogLine(*message.text, logBrowserFlag)) log(*line);
    }
}

}  // namespace webview
