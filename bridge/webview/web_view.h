// The web engine behind the web view controller: what the controller asks of
// an engine (load, evaluate script, stop, reload, go back, pop-up web views,
// allowed server certificates) and the events it gets back (navigation
// actions and responses to decide, provisional/commit/finish/fail, HTTP
// authentication, script messages, console lines, downloads, the end of the
// content process, windows opened and closed).
//
// Two engines implement it: a recording one that tests drive by hand
// (web_view_recording.h) and headless chromium over its DevTools protocol.
//
// Everything runs on the shell's main thread (its event loop): every call
// below is made there and every event is delivered there. Texts are UTF-8.
//
// Decision handlers (navigation action, navigation response, authentication,
// media capture, download destination) are answered exactly once, either
// inside the event or later on the same thread; the engine holds the request
// until then. A handler that is dropped unanswered counts as "cancel" (for
// an authentication challenge: default handling). Engines must not call back
// into the delegate from inside a call the controller makes, except where a
// call below says so.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webview {

class WebView;
class Download;

// ---- requests, responses, frames ----

typedef std::vector<std::pair<std::string, std::string>> HeaderList;

struct Request {
    std::string url;                 // absolute address
    std::string method = "GET";
    HeaderList headers;
    std::string body;
};

// The kinds of navigation the engine reports. The values are those the
// controller stores as a 64-bit navigation type.
enum class NavigationType : int64_t {
    LinkActivated = 0,    // the user followed a link (a user gesture on an <a>)
    FormSubmitted = 1,
    BackForward = 2,
    Reload = 3,
    FormResubmitted = 4,
    Other = -1,           // script, redirects, loadRequest, window.open ...
};

struct FrameInfo {
    bool mainFrame = true;
    // Address of the document the frame shows (empty when none yet).
    std::string url;
    // Engine's own frame id; only for matching, may be empty.
    std::string frameId;
};

struct SecurityOrigin {
    std::string protocol;  // "https"
    std::string host;
    uint16_t port = 0;     // 0: the scheme's default
};

struct NavigationAction {
    Request request;
    NavigationType navigationType = NavigationType::Other;
    // The frame the navigation happens in; absent when it asks for a new
    // window (target="_blank", window.open).
    std::optional<FrameInfo> targetFrame;
    FrameInfo sourceFrame;
    // The engine's "should perform download" answer: a download attribute
    // on the link, or the like.
    bool shouldPerformDownload = false;
};

enum class ActionPolicy { Cancel, Allow, Download };

struct Response {
    std::string url;
    bool isHTTP = true;
    int statusCode = 0;
    std::string mimeType;            // without parameters, lower case
    std::string textEncodingName;
    int64_t expectedContentLength = -1;
    // The engine's suggested file name (Content-Disposition, else the last
    // path component of the address, else "Unknown"). Outside input: never a
    // path to be trusted.
    std::string suggestedFilename;
    HeaderList headers;              // names as received
};

struct NavigationResponse {
    Response response;
    bool isForMainFrame = true;
    // The engine can render the MIME type itself.
    bool canShowMIMEType = true;
};

enum class ResponsePolicy { Cancel, Allow, Download };

// Identifies one navigation across its provisional/commit/finish/fail events.
typedef uint64_t NavigationId;

// ---- errors ----

// Errors carry a domain and a code as the platform names them; engines map
// their own failures onto these (see below).
extern const char* const kErrorDomainURL;          // "NSURLErrorDomain"
extern const char* const kErrorDomainCFNetwork;    // "kCFErrorDomainCFNetwork"
extern const char* const kErrorDomainOSStatus;     // "NSOSStatusErrorDomain"
extern const char* const kErrorDomainWebView;       // "WebViewErrorDomain"

// Codes of kErrorDomainURL that engines use.
enum URLErrorCode : int64_t {
    URLErrorCancelled = -999,
    URLErrorBadURL = -1000,
    URLErrorTimedOut = -1001,
    URLErrorUnsupportedURL = -1002,
    URLErrorCannotFindHost = -1003,
    URLErrorCannotConnectToHost = -1004,
    URLErrorNetworkConnectionLost = -1005,
    URLErrorBadServerResponse = -1011,
    URLErrorUserCancelledAuthentication = -1012,
    URLErrorNotConnectedToInternet = -1009,
    URLErrorSecureConnectionFailed = -1200,
    URLErrorServerCertificateHasBadDate = -1201,
    URLErrorServerCertificateUntrusted = -1202,    // also: wrong host name
    URLErrorServerCertificateHasUnknownRoot = -1203,
    URLErrorServerCertificateNotYetValid = -1204,
    URLErrorClientCertificateRejected = -1205,
    URLErrorCannotCreateFile = -3000,
    URLErrorCannotWriteToFile = -3003,
};

// Codes of kErrorDomainWebView.
enum WebViewErrorCode : int64_t {
    WebViewErrorFrameLoadInterruptedByPolicyChange = 102,  // a navigation we cancelled
    WebViewErrorWebContentProcessTerminated = 300,
};

struct Error {
    std::string domain;
    int64_t code = 0;
    std::string localizedDescription;
    // The failing address as text and as an address; either may be empty.
    std::string failingURLString;
    std::string failingURL;
};

// ---- authentication ----

enum class AuthenticationMethod {
    Default,
    HTTPBasic,
    HTTPDigest,
    HTMLForm,
    NTLM,
    Negotiate,
    ClientCertificate,
    ServerTrust,
};

struct ProtectionSpace {
    std::string host;
    uint16_t port = 0;
    std::string protocol;  // "http", "https"
    std::string realm;
    AuthenticationMethod authenticationMethod = AuthenticationMethod::Default;
};

enum class CredentialPersistence { None, ForSession, Permanent };

struct Credential {
    std::string user;
    std::string password;
    CredentialPersistence persistence = CredentialPersistence::ForSession;
    bool hasPassword() const { return !password.empty(); }
};

struct AuthenticationChallenge {
    ProtectionSpace protectionSpace;
    unsigned previousFailureCount = 0;
    // A credential the engine already knows for this space (stored or
    // typed before), offered for reuse.
    std::optional<Credential> proposedCredential;
    // Server trust only: the server's chain as DER, leaf first.
    std::vector<std::string> serverCertificates;
};

enum class ChallengeDisposition {
    UseCredential,            // with the credential given (server trust: none needed)
    PerformDefaultHandling,   // the engine's own handling
    CancelAuthenticationChallenge,
    RejectProtectionSpace,
};

typedef std::function<void(ChallengeDisposition, std::optional<Credential>)> ChallengeHandler;

// ---- scripts ----

enum class UserScriptInjectionTime { AtDocumentStart, AtDocumentEnd };

struct UserScript {
    std::string source;
    UserScriptInjectionTime injectionTime = UserScriptInjectionTime::AtDocumentEnd;
    bool forMainFrameOnly = true;
};

struct ScriptMessage {
    std::string name;            // the handler's name
    // The posted value: its text when it was a string; absent otherwise
    // (then json holds the value's JSON text, "null" for undefined).
    std::optional<std::string> text;
    std::string json;
    FrameInfo frame;
};

// Receives the messages a page posts with
// window.webkit.messageHandlers.<name>.postMessage(value).
class ScriptMessageHandler {
public:
    virtual void didReceiveScriptMessage(WebView& webView, const ScriptMessage& message) = 0;

protected:
    ~ScriptMessageHandler() {}
};

// Scripts and message handlers of a web view. A pop-up web view shares its
// opener's (the configuration the engine hands to createWebView carries it),
// so the pop-up's messages reach the opener's handlers. Add handlers and
// scripts before the web view is created: later changes reach documents
// loaded afterwards only where the engine can do that.
class UserContentController {
public:
    // The handler is held weakly; it must outlive the web views using it or
    // be removed first.
    void addScriptMessageHandler(ScriptMessageHandler* handler, const std::string& name) { handlers[name] = handler; }
    void removeScriptMessageHandler(const std::string& name) { handlers.erase(name); }
    void addUserScript(const UserScript& script) { userScripts.push_back(script); }
    void removeAllUserScripts() { userScripts.clear(); }
    ScriptMessageHandler* handler(const std::string& name) const
    {
        auto it = handlers.find(name);
        return it == handlers.end() ? nullptr : it->second;
    }

    std::map<std::string, ScriptMessageHandler*> handlers;
    std::vector<UserScript> userScripts;
};

// The result of evaluateJavaScript: the value as JSON text ("null" for
// undefined and null), or the error (domain kErrorDomainWebView, code 4 for a
// script exception, with its message as the description).
struct ScriptResult {
    std::optional<std::string> json;
    std::optional<Error> error;
};

enum class ConsoleLevel { Error, Warning, Info, Log, Debug };

// A console line the engine saw itself (DevTools engines do; others may
// not). The controller's pages forward their console through the script
// message "console_message_" in any case, so this is diagnostic only.
struct ConsoleMessage {
    ConsoleLevel level = ConsoleLevel::Log;
    std::string text;
    std::string url;
    unsigned line = 0;
    unsigned column = 0;
};

// ---- configuration ----

// A web view's configuration. For a pop-up the engine fills one in (with
// the opener's user content controller and its own engineData naming the
// window it already opened) and the controller creates the pop-up's web
// view with exactly that configuration.
struct WebViewConfiguration {
    bool allowsInlineMediaPlayback = false;
    bool mediaPlaybackRequiresUserAction = true;
    bool allowsPictureInPictureMediaPlayback = false;
    bool javaScriptEnabled = true;
    bool javaScriptCanOpenWindowsAutomatically = false;
    std::string applicationNameForUserAgent;   // appended to the user agent
    std::shared_ptr<UserContentController> userContentController;
    // The engine's own, opaque: set on pop-up configurations.
    std::shared_ptr<void> engineData;
};

struct WindowFeatures {
    std::optional<double> x, y, width, height;
    std::optional<bool> menuBarVisibility, statusBarVisibility, toolbarsVisibility, allowsResizing;
};

enum class MediaCaptureType { Camera, Microphone, CameraAndMicrophone };
enum class PermissionDecision { Prompt, Grant, Deny };

// ---- downloads ----

class DownloadDelegate {
public:
    // Where to write the file: an absolute path, or nothing to cancel. An
    // existing file at the path is the caller's to remove first.
    virtual void decideDestination(Download& download, const Response& response, const std::string& suggestedFilename,
                                   std::function<void(std::optional<std::string> path)> completion) = 0;
    virtual void downloadDidFinish(Download& download) = 0;
    virtual void downloadDidFail(Download& download, const Error& error) = 0;

protected:
    ~DownloadDelegate() {}
};

// A navigation action or response that became a download. The engine keeps
// it alive until it finished or failed; the delegate is held weakly.
class Download {
public:
    virtual ~Download() {}
    virtual void setDelegate(DownloadDelegate* delegate) = 0;
    virtual void cancel() = 0;
    virtual const Request& originalRequest() const = 0;
};

// ---- events ----

// The navigation and interface delegate of a web view (held weakly).
class WebViewDelegate {
public:
    // -- navigation --
    virtual void decidePolicyForNavigationAction(WebView& webView, const NavigationAction& action,
                                                 std::function<void(ActionPolicy)> decisionHandler) = 0;
    virtual void decidePolicyForNavigationResponse(WebView& webView, const NavigationResponse& response,
                                                   std::function<void(ResponsePolicy)> decisionHandler) = 0;
    // After ActionPolicy/ResponsePolicy::Download: the delegate sets itself
    // (or another) as the download's delegate before returning.
    virtual void navigationActionDidBecomeDownload(WebView& /*webView*/, const NavigationAction& /*action*/,
                                                   std::shared_ptr<Download> /*download*/)
    {
    }
    virtual void navigationResponseDidBecomeDownload(WebView& /*webView*/, const NavigationResponse& /*response*/,
                                                     std::shared_ptr<Download> /*download*/)
    {
    }
    virtual void didStartProvisionalNavigation(WebView& /*webView*/, NavigationId /*navigation*/) {}
    virtual void didReceiveServerRedirect(WebView& /*webView*/, NavigationId /*navigation*/) {}
    virtual void didCommitNavigation(WebView& /*webView*/, NavigationId /*navigation*/) {}
    virtual void didFinishNavigation(WebView& /*webView*/, NavigationId /*navigation*/) {}
    // Failure before the first byte of the document (DNS, connect, TLS,
    // a response policy of Cancel ...).
    virtual void didFailProvisionalNavigation(WebView& /*webView*/, NavigationId /*navigation*/, const Error& /*error*/) {}
    // Failure after the commit.
    virtual void didFailNavigation(WebView& /*webView*/, NavigationId /*navigation*/, const Error& /*error*/) {}
    // HTTP authentication and server trust of the web view's own loads.
    virtual void didReceiveAuthenticationChallenge(WebView& /*webView*/, const AuthenticationChallenge& /*challenge*/,
                                                   ChallengeHandler completionHandler)
    {
        completionHandler(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
    // The renderer ended (crash, killed); the web view shows nothing until
    // reloaded.
    virtual void webContentProcessDidTerminate(WebView& /*webView*/) {}

    // -- interface --
    // The page opens a window. Return a web view created with exactly this
    // configuration (the pop-up), or nothing to refuse the window.
    virtual std::shared_ptr<WebView> createWebView(WebView& /*webView*/, const WebViewConfiguration& /*configuration*/,
                                                   const NavigationAction& /*action*/, const WindowFeatures& /*features*/)
    {
        return nullptr;
    }
    // The page closed its window (window.close()).
    virtual void webViewDidClose(WebView& /*webView*/) {}
    virtual void requestMediaCapturePermission(WebView& /*webView*/, const SecurityOrigin& /*origin*/, const FrameInfo& /*frame*/,
                                               MediaCaptureType /*type*/, std::function<void(PermissionDecision)> decisionHandler)
    {
        decisionHandler(PermissionDecision::Prompt);
    }
    virtual void consoleMessage(WebView& /*webView*/, const ConsoleMessage& /*message*/) {}

protected:
    ~WebViewDelegate() {}
};

// ---- what the controller asks ----

class WebView {
public:
    virtual ~WebView() {}

    virtual void setDelegate(WebViewDelegate* delegate) = 0;   // weak; navigation and interface
    virtual const WebViewConfiguration& configuration() const = 0;

    virtual NavigationId loadRequest(const Request& request) = 0;
    virtual void evaluateJavaScript(const std::string& script, std::function<void(const ScriptResult&)> completion) = 0;
    virtual void stopLoading() = 0;
    virtual NavigationId reload() = 0;
    virtual bool canGoBack() const = 0;
    virtual NavigationId goBack() = 0;

    // Address of the page shown (empty when none), its title, whether a
    // load is under way.
    virtual std::string url() const = 0;
    virtual std::string title() const = 0;
    virtual bool isLoading() const = 0;

    // Developer tools may attach; false where the engine has no such switch
    // (then it does not answer "isInspectable").
    virtual bool answersInspectable() const { return false; }
    virtual void setInspectable(bool /*inspectable*/) {}
    virtual bool isInspectable() const { return false; }
    // Text zoom, 1.0 the page's own size.
    virtual void setTextZoomFactor(double /*factor*/) {}
    virtual double textZoomFactor() const { return 1.0; }

    // View properties: frame (x, y, width, height), scrolling, opacity.
    virtual void setFrame(double /*x*/, double /*y*/, double /*width*/, double /*height*/) {}
    virtual void setScrollEnabled(bool /*enabled*/) {}
    virtual void setOpaque(bool /*opaque*/) {}
};

class WebViewEngine {
public:
    virtual ~WebViewEngine() {}

    // A new web view. For a pop-up, configuration is the one the engine
    // handed to createWebView and the result shows the window already open.
    virtual std::shared_ptr<WebView> createWebView(const WebViewConfiguration& configuration, double width,
                                                   double height) = 0;
    // The engine offers platform downloads (ActionPolicy/ResponsePolicy
    // Download).
    virtual bool offersDownloads() const = 0;
    // A server certificate (DER) that the shell has settled: loads from
    // host:port presenting it as leaf are trusted from now on (engines key
    // this by the certificate's public key).
    virtual void allowServerCertificate(const std::string& host, uint16_t port, const std::string& der) = 0;
    // Empties the engine's shared HTTP cache.
    virtual void removeAllCachedResponses() = 0;
};

}  // namespace webview
