// Certificate priming: the main page's first https request is made outside
// the web view, so that the local web server's self-signed certificate is
// settled before the web view loads the page. The server is trusted for it
// only when its leaf certificate is the stored one (same DER); any other
// server goes through the default verification (system anchors and host
// name). A settled certificate joins the engine's allowed list.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bridge/webview/web_view.h"

namespace webview {

struct WebViewPlatform;

// The stored certificate's DER from the delegate's cert_string (Base64 of
// the PEM text, or of the DER itself). Nothing when it holds no X.509
// certificate.
std::optional<std::string> storedCertificateDer(const std::string& certString);

class DownloadConnection {
public:
    // Starts the request. completion runs once, on response or failure;
    // load gets the request after a response (for the main page's web view).
    static void start(WebViewPlatform& platform, const Request& request, int64_t navigationType,
                      const std::string& certString, std::function<void()> completion,
                      std::function<void(const Request&)> load, std::function<void(const std::string&)> log);
};

}  // namespace webview
