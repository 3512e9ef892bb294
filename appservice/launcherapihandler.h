// The launcher API: how the client core and the PBX's web apps talk about
// the client itself. The handler is a client of the local API relay under
// the client name "Ordalis for iOS"; it offers "com.velmora.launcher"
// (LauncherApiProvider: the launcher information as its model, and the web
// apps' window, notification and lock requests, handed to every
// ULauncherApi user) and consumes six APIs of the web apps, through which
// ILauncherApi asks them to place calls, open chats, record events, show
// apps or react to tapped notifications.
#pragma once

#include <list>
#include <string>

#include "appservice/apiwebsocket_client.h"
#include "appservice/appservice.h"
#include "runtime/int_types.h"
#include "webserver/plugin/webserver_plugin.h"

class ILauncherApi;
class LauncherApiHandler;

// One row of a {value, name} table; the table ends with a row whose name
// is none, whose value is the default.
struct EnumName {
    int value;
    const char* name;
};
int EnumFromName(const EnumName* table, const char* name);

// Notification types of "AddLocalNotification" / "AddNotification".
extern const EnumName LAUNCHER_NOTIFICATION_TYPES[];

class ULauncherApi {
public:
    virtual ~ULauncherApi() {}
    virtual void LauncherApiClosed(ILauncherApi* /*api*/) {}
    virtual void LauncherApiDisablePowerSaving(bool /*active*/) {}
    virtual void LauncherApiSetDocked(bool /*docked*/) {}
    virtual void LauncherApiFocus(const char* /*app*/, const char* /*windowTitle*/) {}
    virtual void LauncherApiPosition(const char* /*obj*/, int /*x*/, int /*y*/, int /*width*/, int /*height*/,
                                     int /*screenX*/, int /*screenY*/) {}
    virtual void LauncherApiAppWindowOpened(const char* /*app*/, const char* /*windowTitle*/) {}
    virtual void LauncherApiResize(const char* /*windowTitle*/, int /*width*/, int /*height*/) {}
    virtual void LauncherApiMaximizeWindow(const char* /*windowTitle*/, bool /*on*/) {}
    virtual void LauncherApiRegistrationState(bool /*up*/) {}
    virtual void LauncherApiDialGsm(const char* /*number*/) {}
    virtual void LauncherApiShowIfLocked(const char* /*ref*/, bool /*show*/) {}
    virtual void LauncherApiShowUnlock() {}
    virtual void LauncherApiAddNotification(const char* /*ref*/, int /*type*/, const char* /*title*/,
                                            const char* /*text*/, const char* /*smallIcon*/,
                                            const char* /*largeIcon*/, const char* /*soundUrl*/,
                                            const char* /*buttonTitle*/, const char* /*acceptTitle*/,
                                            const char* /*rejectTitle*/, const char* /*replyTitle*/,
                                            const char* /*link*/, int /*reserved*/) {}
    virtual void LauncherApiRemoveNotification(const char* /*ref*/) {}
    virtual void LauncherApiSetBadgeCount(const char* /*ref*/, unsigned /*count*/, const char* /*text*/) {}
    virtual void LauncherApiSetScheme(const char* /*name*/, bool /*light*/, unsigned /*colour*/) {}
    virtual void LauncherApiCacheable(const char* /*url*/, const char* /*filename*/) {}
    virtual void LauncherApiSetPushPassword(const char* /*password*/) {}
    virtual void LauncherApiSetDownloadedBuild(const char* /*build*/) {}
    virtual void LauncherApiSoftwareUpdate() {}
    virtual void LauncherApiReserved() {}
    virtual void LauncherApiNoPushAutostart(bool /*flag*/) {}
    virtual void LauncherApiClose() {}
    virtual void LauncherApiSetLangId(const char* /*lang*/) {}
    virtual void LauncherApiSetAdminSettings(json_io* /*json*/, uint16 /*node*/) {}
    virtual void LauncherApiSetUser(const char* /*sip*/) {}
    virtual void LauncherApiSetLocked(bool /*locked*/) {}
    virtual void LauncherApiSetClientUrl(const char* /*url*/) {}
    virtual void LauncherApiRccAppConnected(bool /*up*/) {}
    virtual void LauncherApiCheckPin(const char* /*client*/, const char* /*consumer*/, const char* /*src*/,
                                     json_io* /*json*/, uint16 /*msg*/) {}
    virtual void LauncherApiSetConnInfo(bool /*up*/, bool /*standby*/, const char* /*cur*/, const char* /*pri*/,
                                        const char* /*sec*/, const char* /*master*/) {}
};

class ILauncherApi {
public:
    virtual ~ILauncherApi() {}
    virtual void AddUser(ULauncherApi* user) = 0;
    virtual void RemoveUser(ULauncherApi* user) = 0;
    virtual void StartCall(const char* sip, const char* num, const char* dn, int videoMode) = 0;
    virtual void PrepareCall(const char* text) = 0;
    virtual void StartChat(const char* sip) = 0;
    virtual void AddEvent(unsigned code, int severity, uint64 date, const char* text, const char* details,
                          const char* host) = 0;
    virtual void SetPushToken(const char* text) = 0;
    virtual void SetClose(bool flag) = 0;
    virtual void SetDocking(bool present, bool docked) = 0;
    virtual void SetDetach(int value) = 0;
    virtual void SetGsmState(bool present, int state) = 0;
    virtual void SetConfigApp(const char* text) = 0;
    virtual void SetStatusHeader(const char* text) = 0;
    virtual void SetRingerService(const char* text) = 0;
    virtual void SetAudioService(const char* text) = 0;
    virtual void SetVideoService(const char* text) = 0;
    virtual void SetAppSharingService(const char* text) = 0;
    virtual void SetRemoteControlService(const char* text) = 0;
    virtual void SetSignalingService(const char* text) = 0;
    virtual void SetServicePwd(const char* text) = 0;
    virtual void SetAutoOffline(bool present, bool offline) = 0;
    virtual void CallControl(int kind, const char* text) = 0;
    virtual void SetAutostart(bool present, bool value) = 0;
    virtual void SetExpectTouches(bool present, bool touches) = 0;
    virtual void SetShownLocked(bool present, bool locked) = 0;
    virtual void SetProximity(bool present, bool nearby) = 0;
    virtual void SetNoPushAutostart(bool flag) = 0;
    virtual void SetRunningClientServer(int value) = 0;
    virtual void SetBusylightHttpPort(int port) = 0;
    virtual void SetLock(bool flag) = 0;
    virtual void SetLockPin(int value) = 0;
    virtual void SetLockClock(const char* text) = 0;
    virtual void SetLockTime(int value) = 0;
    virtual void SetLockEmergency(const char* text) = 0;
    virtual void LocalNotificationClicked(const char* ref, int action, const char* replyText) = 0;
    virtual void Wake() = 0;
    virtual void ShowHome() = 0;
    virtual void Lock() = 0;
    virtual void ShowApp(const char* app) = 0;
    virtual void CheckPinResult(const char* client, const char* consumer, const char* src, bool ok) = 0;
};

class LauncherApiHandlerService : public AppService {
public:
    // pluginProvider none: no local websocket. relayClientData: the relay's
    // password. Texts are copied.
    LauncherApiHandlerService(IIoMux* iomux, IWebserverPluginProvider* pluginProvider,
                              ISocketProvider* localSocketProvider, ISocketProvider* tcpSocketProvider,
                              ISocketProvider* tlsSocketProvider, IDns* dns, const AppServiceParams* params,
                              const char* relayAddress, const char* relayClientData, const char* clientName,
                              const char* localSocketName);
    ~LauncherApiHandlerService() override;

    void AppServiceApps(istd::list<AppServiceApp>*) override {}
    AppInstance* CreateInstance(const AppInstanceParams* params) override;

    // The running handler, or none.
    LauncherApiHandler* GetInstance() const { return instance; }

private:
    friend class LauncherApiHandler;
    IWebserverPluginProvider* pluginProvider;
    ISocketProvider* localSocketProvider;
    ISocketProvider* tcpSocketProvider;
    ISocketProvider* tlsSocketProvider;
    IDns* dns;
    char* relayAddress;
    char* relayClientData;
    char* clientName;
    char* localSocketName;
    LauncherApiHandler* instance;
};

class LauncherApiProvider;
class PhoneApiConsumer;
class ChatApiConsumer;
class EventsApiConsumer;
class ClientApiConsumer;
class CacheableApiConsumer;
class LauncherUserApiConsumer;

class LauncherApiHandler : public AppInstance, public ApiWebsocketClient, public UWebserverPlugin, public ILauncherApi {
public:
    class WebsocketConnection;

    LauncherApiHandler(LauncherApiHandlerService* service, const AppInstanceParams* params);
    ~LauncherApiHandler() override;

    // AppInstance
    void Stop() override;
    void AppInstanceShutdownTimeout() override;
    // ApiWebsocketClient
    void ApiWebsocketClientCloseComplete() override;
    // UWebserverPlugin
    void WebserverPluginClose(IWebserverPlugin* plugin, wsp_close_reason_t reason, bool lastUser) override;
    void WebserverPluginWebsocketListenResult(IWebserverPlugin* plugin, const char* path,
                                              const char* registeredPathForRequest, const char* host) override;

    // ILauncherApi
    void AddUser(ULauncherApi* user) override;
    void RemoveUser(ULauncherApi* user) override;
    void StartCall(const char* sip, const char* num, const char* dn, int videoMode) override;
    void PrepareCall(const char* text) override;
    void StartChat(const char* sip) override;
    void AddEvent(unsigned code, int severity, uint64 date, const char* text, const char* details,
                  const char* host) override;
    void SetPushToken(const char* text) override;
    void SetClose(bool flag) override;
    void SetDocking(bool present, bool docked) override;
    void SetDetach(int value) override;
    void SetGsmState(bool present, int state) override;
    void SetConfigApp(const char* text) override;
    void SetStatusHeader(const char* text) override;
    void SetRingerService(const char* text) override;
    void SetAudioService(const char* text) override;
    void SetVideoService(const char* text) override;
    void SetAppSharingService(const char* text) override;
    void SetRemoteControlService(const char* text) override;
    void SetSignalingService(const char* text) override;
    void SetServicePwd(const char* text) override;
    void SetAutoOffline(bool present, bool offline) override;
    void CallControl(int kind, const char* text) override;
    void SetAutostart(bool present, bool value) override;
    void SetExpectTouches(bool present, bool touches) override;
    void SetShownLocked(bool present, bool locked) override;
    void SetProximity(bool present, bool nearby) override;
    void SetNoPushAutostart(bool flag) override;
    void SetRunningClientServer(int value) override;
    void SetBusylightHttpPort(int port) override;
    void SetLock(bool flag) override;
    void SetLockPin(int value) override;
    void SetLockClock(const char* text) override;
    void SetLockTime(int value) override;
    void SetLockEmergency(const char* text) override;
    void LocalNotificationClicked(const char* ref, int action, const char* replyText) override;
    void Wake() override;
    void ShowHome() override;
    void Lock() override;
    void ShowApp(const char* app) override;
    void CheckPinResult(const char* client, const char* consumer, const char* src, bool ok) override;

    // Every registered user, in order; f may not change the list.
    template <class F> void ForEachUser(F f)
    {
        std::list<ULauncherApi*> copy = users;
        for (ULauncherApi* u : copy) f(u);
    }
    LauncherApiProvider* GetProvider() const { return provider; }
    // The launcher information as published last (for tests).
    const char* GetLauncherInfo() const;

private:
    void TryStopped();
    void ConnectionClosed(WebsocketConnection* c);

    bool stopping;
    bool relayClosed;
    bool stoppedReported;
    IWebserverPlugin* plugin;
    std::list<WebsocketConnection*> connections;
    PhoneApiConsumer* phone;
    ChatApiConsumer* chat;
    EventsApiConsumer* events;
    ClientApiConsumer* clientApi;
    CacheableApiConsumer* cacheable;
    LauncherUserApiConsumer* notificationHandler;
    LauncherApiProvider* provider;
    LauncherApiHandlerService* handlerService;
    std::list<ULauncherApi*> users;
};
