/*
 * Creates the signaling service with the DNS, websocket client and webserver plugin providers it
 * uses, then starts one application instance of it under "/signaling". A heap-allocated
 * SignalingProgram keeps the pointers and registers with the loop for shutdown. When shutdown
 * begins, a timer polls the service until it reports no instances, and then everything, the holder
 * included, is deleted.
 */
#include "program/signaling_start.h"

#include <cstdlib>
#include <cstring>

#include "appservice/appwebsocket_client.h"
#include "network/dns.h"
#include "program/service_password.h"
#include "runtime/identifiers.h"
#include "runtime/iomux.h"
#include "signaling/signaling_interfaces.h"
#include "webserver/plugin/webserver_plugin.h"

namespace {

// Holds what the service needs and frees it once the service's instance has
// stopped after the loop's shutdown began; the loop runs until then.
class SignalingProgram : public IShutdownHandler, public UTimer {
public:
    SignalingProgram(IIoMux* iomux) : iomux(iomux), poll(iomux, this) { iomux->RegisterShutdownHandler(this); }
    void Shutdown() override { poll.Start(POLL_MS); }
    void ShutdownTimeout() override {}
    void TimerOnTimeout(ITimer*) override
    {
        // The service pointer is used unchecked, so StartSignaling must have set it before the
        // loop can run this timer.
        if (service->GetAppService()->HasInstances()) {
            poll.Start(POLL_MS);
            return;
        }
        // The service goes first because it was created with pointers to the config, clients and
        // plugins. The clients were built on the DNS object, so that one goes after them.
        delete service;
        delete config;
        delete clients;
        delete plugins;
        delete dns;
        // Unregistering has to come before the delete, or the loop would keep a pointer to a freed
        // handler. No member may be touched after the last statement.
        iomux->UnregisterShutdownHandler(this);
        delete this;
    }

    static constexpr unsigned POLL_MS = 20;
    IIoMux* iomux;
    ITimer poll;
    IDns* dns = nullptr;
    IAppWebsocketClientProvider* clients = nullptr;
    IWebserverPluginProvider* plugins = nullptr;
    SignalingServiceConfig* config = nullptr;
    ISignalingService* service = nullptr;
};

}  // namespace

void StartSignaling(IIoMux* iomux, ISocketProvider* local, ISocketProvider* tcp, ISocketProvider* tls,
                    const char* webserverSocket)
{
    SignalingProgram* program = new SignalingProgram(iomux);
    IDns* dns = program->dns = IDns::Create(iomux);
    IAppWebsocketClientProvider* clients = program->clients = new AppWebsocketClientProvider(iomux, tcp, tls, dns);
    IWebserverPluginProvider* plugins = program->plugins = CreateWebserverPluginProvider();
    SignalingServiceConfig* config = program->config = new SignalingServiceConfig;
    config->tcp = tcp;
    config->tls = tls;
    AppServiceParams params;
    params.serviceID = "signaling";
    // Device I/O and media sessions are not started by this program yet;
    // signaling treats them as absent devices.
    ISignalingService* service = program->service = ISignalingService::Create(iomux, local, tcp, tls, plugins, clients, nullptr, config, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &params);
    AppInstanceParams app;
    app.appName = "signaling";
    app.appDomain = "localhost";
    app.appPassword = ServicePassword().c_str();
    app.webserver = webserverSocket;
    app.webserverPath = "/signaling";
    service->AppStart(&app);
}
