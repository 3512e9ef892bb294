/*
 * Starts and stops an API relay service and a launcher API service that talks to it through the
 * local web server. One shared Startup object carries everything between the calls: ApiRelayOption
 * may set the socket path, ApiRelayPrepare stores the socket providers and fills in defaults,
 * ApiRelayStart creates both services, and ApiRelayEnd deletes them. Prepare has to come before
 * Start, which uses the stored providers and paths.
 */
#include "program/apirelay_start.h"

#include <cstdio>
#include <cstring>

#include "appservice/api_relay.h"
#include "appservice/launcherapihandler.h"
#include "program/service_password.h"
#include "runtime/debug.h"
#include "webserver/plugin/webserver_plugin.h"

namespace {

const char APIRELAY_OPTION[] = "--apirelay=";
const char LOCAL_SOCKET_NAME[] = "a";
const char CLIENT_NAME[] = "Ordalis for iOS";
const char DOMAIN[] = "localhost";

struct Startup {
    std::string localSocket;
    ISocketProvider* tcp = nullptr;
    ISocketProvider* tls = nullptr;
    ISocketProvider* local = nullptr;
    std::string webserverSocket;
    IWebserverPluginProvider* pluginProvider = nullptr;
    ApiRelayService* relay = nullptr;
    LauncherApiHandlerService* launcher = nullptr;
};

Startup& State()
{
    // Built on the first call, whichever function makes it. The services are given c_str()
    // pointers into its strings.
    static Startup state;
    return state;
}

}  // namespace

bool ApiRelayOption(const char* argument)
{
    // Compares the prefix without its terminating zero; whatever follows the equals sign becomes
    // the socket path.
    if (strncmp(argument, APIRELAY_OPTION, sizeof(APIRELAY_OPTION) - 1)) return false;
    State().localSocket = argument + sizeof(APIRELAY_OPTION) - 1;
    return true;
}

void ApiRelayPrepare(ISocketProvider* tcp, ISocketProvider* tls, ISocketProvider* local, const std::string& documents,
                     const char* webserverSocket)
{
    Startup& s = State();
    s.tcp = tcp;
    s.tls = tls;
    s.local = local;
    s.webserverSocket = webserverSocket ? webserverSocket : "";
    // A path from the option wins. Without one, or with nothing after the equals sign, documents
    // "/data" gives "/data/a".
    if (s.localSocket.empty()) s.localSocket = documents + "/" + LOCAL_SOCKET_NAME;
}

void ApiRelayStart(IIoMux* iomux, uint16 httpPort)
{
    Startup& s = State();
    // A repeated call does nothing until ApiRelayEnd has cleared the pointer.
    if (s.relay) return;
    const std::string& password = ServicePassword();
    s.pluginProvider = CreateWebserverPluginProvider();

    AppServiceParams relayParams;
    relayParams.serviceID = "apirelay";
    s.relay = new ApiRelayService(iomux, s.local, s.pluginProvider, &relayParams, s.localSocket.c_str());
    AppInstanceParams relayApp;
    relayApp.appName = "apirelay";
    relayApp.appDomain = DOMAIN;
    relayApp.appPassword = password.c_str();
    relayApp.webserver = s.webserverSocket.c_str();
    relayApp.webserverPath = "apirelay";
    s.relay->AppStart(&relayApp);

    char relayAddress[128];
    snprintf(relayAddress, sizeof(relayAddress), "ws://localhost:%u/apirelay/local", (unsigned)httpPort);
    AppServiceParams launcherParams;
    launcherParams.serviceID = "launcherapi";
    s.launcher = new LauncherApiHandlerService(iomux, nullptr, s.local, s.tcp, s.tls, nullptr, &launcherParams,
                                               relayAddress, password.c_str(), CLIENT_NAME, s.localSocket.c_str());
    AppInstanceParams launcherApp;
    launcherApp.appName = "launcherapi";
    launcherApp.appDomain = DOMAIN;
    s.launcher->AppStart(&launcherApp);

    ILauncherApi* api = s.launcher->GetInstance();
    // Both services stay allocated on this path, so ApiRelayEnd is still needed.
    if (!api) {
        debug->printf("ordalis: the launcher API did not start");
        return;
    }
    char configApp[128];
    snprintf(configApp, sizeof(configApp), "http://localhost:%u/client/config.htm", (unsigned)httpPort);
    api->SetClose(true);
    api->SetConfigApp(configApp);
    api->SetNoPushAutostart(true);
    api->SetAutoOffline(true, false);
    api->SetServicePwd(password.c_str());
}

ILauncherApi* ApiRelayLauncher()
{
    // Null before ApiRelayStart and again after ApiRelayEnd.
    return State().launcher ? State().launcher->GetInstance() : nullptr;
}

void ApiRelayEnd()
{
    Startup& s = State();
    // Reverse order of creation: the relay was given the plugin provider, so the provider goes
    // last. Deleting null does nothing, so this may run without a start, and the cleared pointers
    // let ApiRelayStart run again.
    delete s.launcher;
    s.launcher = nullptr;
    delete s.relay;
    s.relay = nullptr;
    delete s.pluginProvider;
    s.pluginProvider = nullptr;
}
