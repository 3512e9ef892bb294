// External apps: programs or links outside the client that the
// administrator or the user configured ("externalApps" of config.json). They
// are published to the web apps as the API "com.velmora.externalapps" on the
// local API relay: "GetExternalApps" gets the list (and every later change
// of it), "StartExternalApp" starts one through the platform.
//
// A start names the app by its id only: the path and parameter that run are
// the configured ones, never what the request carries, so that a web app on
// the relay cannot have an arbitrary path opened.
#pragma once

#include <list>
#include <string>

#include "appservice/apiwebsocket_client.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

class UAppClientMain;
class ExternalApps;
class ExternalAppsApiProvider;

// Told when the external apps have closed; it deletes them.
class UExternalApps {
public:
    virtual void ExternalAppsApiClientCloseComplete(ExternalApps* apps) = 0;

protected:
    ~UExternalApps() {}
};

// Requesters kept for updates; the oldest goes when one more asks.
constexpr size_t EXTERNAL_APPS_MAX_REQUESTERS = 64;

class ExternalAppsApiProvider : public ApiProvider {
public:
    ExternalAppsApiProvider(ExternalApps* apps, IInstanceLog* log, UAppClientMain* platform);
    ~ExternalAppsApiProvider() override;

    void ApiProviderRecv(ApiWebsocketClient* client, const char* clientName, const char* consumer, const char* src,
                         json_io* msg, uint16 base) override;
    void ApiProviderConsumerClosed(ApiWebsocketClient* client, const char* clientName, const char* consumer) override;

    // The configured list as {"externalApps":[...]} (none: no list); every
    // requester gets it again.
    void Update(const char* text);
    void TryClose();
    size_t RequesterCount() const { return requesters.size(); }

private:
    struct Requester {
        bool hasClient, hasConsumer, hasSrc;
        std::string client, consumer, src;
    };
    void SendList(const Requester& r);
    void Send(const Requester& r, json_io* json, uint16 node);
    void StartApp(json_io* msg, uint16 base);

    ExternalApps* apps;
    IInstanceLog* log;
    UAppClientMain* platform;
    bool hasText = false;
    std::string text;
    bool closing = false;
    std::list<Requester> requesters;
};

class ExternalApps : public ApiWebsocketClient, public UIoExec {
public:
    // Connects to the relay's local socket relayName with the service
    // password.
    ExternalApps(UExternalApps* owner, IIoMux* iomux, IInstanceLog* log, ISocketProvider* local,
                 UAppClientMain* platform, const char* password, const char* name, const char* relayName);
    ~ExternalApps() override;

    void Update(const char* text);
    // Closes the provider, then the relay connection; ends with the owner's
    // ExternalAppsApiClientCloseComplete.
    void TryClose();

    void ApiWebsocketClientCloseComplete() override;
    void IoExec(void* context) override;

    bool IsStopping() const { return stopping; }
    ExternalAppsApiProvider* Provider() const { return provider; }

private:
    friend class ExternalAppsApiProvider;
    void ExternalApiProviderClosed(ExternalAppsApiProvider* p);

    UExternalApps* owner;
    IIoMux* iomux;
    IInstanceLog* log;
    ExternalAppsApiProvider* provider;
    bool stopping = false;
    bool closing = false;
    bool closed = false;
    bool reported = false;
};
