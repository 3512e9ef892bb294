/*
 * Makes an owner-only cache directory, then starts one proxy service with a single instance on it.
 * The start object receives the service's ready callback and also owns the service and its plugin
 * provider, so the one returned pointer is enough to stop everything.
 */
#include "program/appproxy_start.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "appservice/appproxy/appproxy.h"
#include "runtime/debug.h"
#include "webserver/plugin/webserver_plugin.h"

// Stands in for the client state object: it learns when the proxy is ready.
class AppProxyStart : public UAppProxy {
public:
    void AppProxyReady() override { debug->printf("client ready"); }

    IWebserverPluginProvider* plugins = nullptr;
    AppProxyService* service = nullptr;
};

AppProxyStart* StartAppProxy(IIoMux* iomux, ISocketProvider* tcp, ISocketProvider* tls, ISocketProvider* local,
                             const std::string& documents, const std::string& pluginSocket, bool plainHttp)
{
    std::string dir = documents + "/appproxy";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        debug->printf("ordalis: cannot make %s (%s); no app proxy", dir.c_str(), strerror(errno));
        return nullptr;
    }
    // mkdir leaves the mode of an existing directory alone, so one found at 0755 becomes 0700
    // here.
    chmod(dir.c_str(), 0700);
    auto* start = new AppProxyStart();
    start->plugins = CreateWebserverPluginProvider();
    AppServiceParams params;
    params.serviceID = "appproxy";
    start->service = new AppProxyService(iomux, local, start->plugins, tcp, tls, &params, start, plainHttp);
    // A named string, because app keeps only a pointer into it until AppStart has been called.
    std::string working = dir + "/";
    AppInstanceParams app;
    app.appName = "appproxy";
    app.appDomain = "localhost";
    app.webserver = pluginSocket.c_str();
    app.webserverPath = "/appproxy";
    app.workingPath = working.c_str();
    start->service->AppStart(&app);
    return start;
}

void StopAppProxy(AppProxyStart* start)
{
    if (!start) return;
    // The service goes first: it was handed both the plugin provider and start.
    delete start->service;
    delete start->plugins;
    delete start;
}
