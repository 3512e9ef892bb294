// Test pages for the headless chromium engine, served by our own web server
// (a plugin on the real server, on the loop thread), and the loop thread the
// engine runs on.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/webserver/plugin_test_support.h"
#include "webserver/plugin/webserver_plugin.h"

namespace devtoolstest {

using plugintest::LoopThread;
using plugintest::Shell;
using plugintest::TestServer;

// A table of pages is put behind a real web server so that a browser engine can load them over
// HTTP. Pages brings up the folder, loop thread, server and plugin in that order, and takes them
// down again in its destructor. Each request reaches PageService on the loop, is accepted, looked
// up by name, answered and closed, and its object is deleted when the close completes. The flags
// ready, registered and closed carry the plugin's progress to the waits in Pages. A test should
// check up before it asks for a page.
struct TestPage {
    uint16 type = WSP_RESPONSE_HTML;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set: the Authorization field a request must carry ("Basic ...");
    // others get 401 with a Basic challenge of the realm "pages".
    std::string authorization;
};

// Serves the table of pages under /<prefix>/, by the name after it.
class PageService : public UWebserverPlugin, public UWebserverGet {
public:
    std::map<std::string, TestPage> pages;
    bool ready = false;
    bool closed = false;
    int registered = 0;
    // Resource names in order of arrival, noted before the lookup, so unknown and refused pages
    // are included.
    std::vector<std::string> asked;

    void WebserverPluginWebRootSet(IWebserverPlugin*) override { ready = true; }
    void WebserverPluginPathRegistered(IWebserverPlugin*, const char*, wsp_path_type_t) override { registered++; }
    void WebserverPluginHttpListenResult(IWebserverPlugin* p, ws_request_type_t, const char* resource, const char*,
                                         uint64) override
    {
        asked.push_back(resource ? resource : "");
        // One object handles all requests, so nothing about a single request may be kept in its
        // members.
        p->Accept(static_cast<UWebserverGet*>(this));
    }
    void WebserverGetRequestAcceptComplete(IWebserverGet* r) override
    {
        std::string name = r->GetResourceName() ? r->GetResourceName() : "";
        // The query goes first, so that a slash inside it is not taken for the path:
        // "/pages/t/a.htm?u=b/c" becomes "/pages/t/a.htm" and then "a.htm".
        size_t q = name.find('?');
        if (q != std::string::npos) name.resize(q);
        size_t slash = name.rfind('/');
        if (slash != std::string::npos) name = name.substr(slash + 1);
        auto it = pages.find(name);
        if (it == pages.end()) {
            r->SetStatusCode(404);
            r->SetTransferInfo(WSP_RESPONSE_TEXT, 9);
            r->Send("not found", 9);
            r->Close();
            return;
        }
        const TestPage& page = it->second;
        const char* given = r->GetHeaderField("Authorization");
        // The whole field is compared, scheme included. The challenge in the 401 answer is what
        // makes a browser ask again with credentials.
        if (!page.authorization.empty() && (!given || page.authorization != given)) {
            r->SetStatusCode(401);
            r->AddResponseHeaderField("WWW-Authenticate", "Basic realm=\"pages\"");
            r->SetTransferInfo(WSP_RESPONSE_TEXT, 6);
            r->Send("denied", 6);
            r->Close();
            return;
        }
        for (const auto& h : page.headers) r->AddResponseHeaderField(h.first.c_str(), h.second.c_str());
        r->SetTransferInfo(page.type, page.body.size());
        // An empty body is announced with length 0 and nothing is sent.
        if (!page.body.empty()) r->Send(page.body.data(), page.body.size());
        r->Close();
    }
    void WebserverGetCloseComplete(IWebserverGet* r) override { delete r; }
    void WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser) override
    {
        // The plugin is deleted only on the call for its last user; closed is set after that, so
        // the waiting destructor goes on when it is gone.
        if (lastUser) {
            delete p;
            closed = true;
        }
    }
};

// The loop, the web server and the page service for one test program.
class Pages {
public:
    explicit Pages(const std::map<std::string, TestPage>& table)
    {
        folder = plugintest::MakeTempDir("devtools");
        service.pages = table;
        loop = new LoopThread;
        server = new TestServer(loop, folder);
        up = server->Start();
        // provider and plugin are still null here, which the destructor copes with.
        if (!up) return;
        provider = CreateWebserverPluginProvider();
        loop->Run([this] {
            plugin = provider->CreateWebserverPlugin(loop->iomux, server->local, &service, server->socketPath.c_str(),
                                                     "/pages/", &log);
            plugin->HttpListen("t", nullptr, nullptr, nullptr, nullptr);
        });
        // Pages can be served only after both the web root and the path "t" are confirmed; a
        // timeout leaves up false.
        up = loop->WaitFor([this] { return service.ready && service.registered == 1; }, 30000);
    }

    ~Pages()
    {
        if (plugin) {
            // The close runs on the loop and is waited for, because its callback uses service, a
            // member of this object. Server and loop must still be running for it.
            loop->Run([this] { plugin->Close(); });
            loop->WaitFor([this] { return service.closed; });
        }
        delete server;
        delete loop;
        delete provider;
        Shell("rm -rf '" + folder + "'");
    }

    // The "t" is the path given to HttpListen, below the plugin's "/pages/".
    std::string Url(const std::string& name) const { return server->Url("/pages/t/" + name); }

    std::string folder;
    PageService service;
    LoopThread* loop = nullptr;
    TestServer* server = nullptr;
    IWebserverPluginProvider* provider = nullptr;
    IWebserverPlugin* plugin = nullptr;
    plugintest::TestLog log;
    bool up = false;
};

}  // namespace devtoolstest
