/*
 * Defines the error domain strings the header declares, so the engines and the controller share
 * one copy.
 */
#include "bridge/webview/web_view.h"

namespace webview {

const char* const kErrorDomainURL = "NSURLErrorDomain";
const char* const kErrorDomainCFNetwork = "kCFErrorDomainCFNetwork";
const char* const kErrorDomainOSStatus = "NSOSStatusErrorDomain";
const char* const kErrorDomainWebView = "WebViewErrorDomain";

}  // namespace webview
