// URL loading for the web view's files and certificate priming over the
// core's HTTP client: GET requests on the main loop, responses with their
// head fields, a cookie store per host, and the trust rule of priming (the
// stored certificate as the server's leaf, else the default verification).
//
// Main thread (the loop's) only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/webview/web_view_services.h"

class IIoMux;
class ISocketProvider;
class ISocketContext;

namespace webview {

class HttpUrlLoader : public UrlLoader {
public:
    // tls: a TLS socket provider over tcp.
    HttpUrlLoader(IIoMux* iomux, ISocketProvider* tcp, ISocketProvider* tls);
    ~HttpUrlLoader() override;

    uint64_t load(const Request& request, const UrlLoadOptions& options,
                  std::function<void(const UrlLoadResult&)> completion) override;
    void cancel(uint64_t id) override;
    void storeCookies(const std::string& url, const HeaderList& headers) override;
    // No load under way (every client has ended).
    bool idle() const { return jobs.empty(); }

    // Bodies beyond this are refused (the load fails).
    static constexpr size_t kMaxBody = 64u * 1024 * 1024;

    class Job;

private:
    friend class Job;
    void finished(Job* job);
    ISocketContext* pinnedContext(const std::string& der);
    std::string cookieHeader(const std::string& host) const;

    IIoMux* iomux;
    ISocketProvider* tcp;
    ISocketProvider* tls;
    std::map<std::string, ISocketContext*> pinned;   // by DER
    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<std::unique_ptr<Job>> ended;         // deleted at the next load or with the loader
    std::map<std::string, std::map<std::string, std::string>> cookies;  // host -> name -> "name=value"
    uint64_t nextId = 1;
};

}  // namespace webview
