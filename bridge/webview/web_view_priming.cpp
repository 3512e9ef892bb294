/*
 * Decodes the stored certificate, sends a head-only request with it ahead of the web view, and
 * passes the outcome on. start gets the DER from storedCertificateDer and gives it to the URL
 * loader as an option. The rest happens in the loader's callback: a matched certificate is
 * registered with the engine, then completion runs, then load. Without a response the failure is
 * logged and completion runs alone.
 */
#include "bridge/webview/web_view_priming.h"

#include <openssl/x509.h>

#include "bridge/webview/web_view_controller.h"
#include "bridge/webview/web_view_files.h"

namespace webview {

namespace {

const char kBegin[] = "-----BEGIN CERTIFICATE-----";
const char kEnd[] = "-----END CERTIFICATE-----";

bool isCertificate(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    // d2i_X509 moves p past what it parsed, so comparing p with the end of the buffer rejects
    // trailing bytes after a valid certificate.
    bool ok = x != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    X509_free(x);
    return ok;
}

}  // namespace

std::optional<std::string> storedCertificateDer(const std::string& certString)
{
    auto decoded = decodeBase64WithString(certString);
    if (!decoded) return std::nullopt;
    std::string der = *decoded;
    // The first decoding yields PEM text or raw DER. In PEM the Base64 body between the markers is
    // decoded again; without both markers the bytes stay as they are and isCertificate decides.
    size_t begin = decoded->find(kBegin);
    if (begin != std::string::npos) {
        size_t body = begin + sizeof kBegin - 1;
        size_t end = decoded->find(kEnd, body);
        if (end != std::string::npos) {
            auto inner = decodeBase64WithString(decoded->substr(body, end - body));
            if (!inner) return std::nullopt;
            der = *inner;
        }
    }
    if (der.empty() || !isCertificate(der)) return std::nullopt;
    return der;
}

void DownloadConnection::start(WebViewPlatform& platform, const Request& request, int64_t navigationType,
                               const std::string& certString, std::function<void()> completion,
                               std::function<void(const Request&)> load, std::function<void(const std::string&)> log)
{
    (void)navigationType;  // kept by the caller's request only
    UrlLoadOptions options;
    options.headOnly = true;
    std::optional<std::string> der = storedCertificateDer(certString);
    if (der) options.storedCertificate = *der;
    WebViewEngine* engine = platform.engine;
    // The callback can outlive this call, so [=] copies the request, the functions and this
    // string; engine is copied as a bare pointer and must still be alive when the load completes.
    std::string storedDer = options.storedCertificate;
    platform.urlLoader->load(request, options, [=](const UrlLoadResult& result) {
        if (!result.response) {
            Error e = result.error.value_or(Error{kErrorDomainURL, URLErrorCannotConnectToHost, "", "", ""});
            log("connection didFailWithError Error Domain=" + e.domain + " Code=" + std::to_string(e.code) + " \"" +
                e.localizedDescription + "\"");
            completion();
            return;
        }
        if (result.matchedStoredCertificate && !storedDer.empty()) {
            // The engine trusts the same certificate from now on.
            std::string host;
            uint16_t port = 443;
            const std::string& url = request.url;
            size_t s = url.find("://");
            if (s != std::string::npos) {
                size_t e = url.find_first_of("/?#", s + 3);
                std::string authority = url.substr(s + 3, e == std::string::npos ? std::string::npos : e - s - 3);
                size_t at = authority.rfind('@');
                if (at != std::string::npos) authority = authority.substr(at + 1);
                size_t close = authority.rfind(']');
                size_t colon = authority.rfind(':');
                if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
                    port = uint16_t(std::stoi("0" + authority.substr(colon + 1)));
                    authority = authority.substr(0, colon);
                }
                if (!authority.empty() && authority[0] == '[') authority = authority.substr(1, authority.size() - 2);
                host = authority;
            }
            engine->allowServerCertificate(host, port, storedDer);
        }
        completion();
        load(request);
    });
}

}  // namespace webview
