// The ringer app "/ringer": web apps (above all the phone app) list ringer
// devices, ringtones and notification tones, start and stop ringing, play
// notification tones and keep each app's choice of device and ringtone. Each
// websocket below the path is an app session speaking JSON; the plugin owns
// the platform ringer and the ringer device I/O, which persists the choices
// and reports devices and ringtones back.
//
// A session's close stops the ringing it started. A listing's request
// context lives until the device I/O has reported the listing's end, also
// when the session that asked is gone by then (the report then reaches no
// session).
#pragma once

#include <list>
#include <memory>
#include <set>
#include <string>

#include "appservice/appwebsocket.h"
#include "deviceio/device_io.h"
#include "deviceio/ringer.h"
#include "deviceio/ringer_io.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"
#include "signaling/signaling_app_interfaces.h"
#include "webserver/plugin/webserver_plugin.h"

struct ClientMediaConfig;
class AppClientRinger;

class IAppClientRinger {
public:
    // The device list again; non-zero: remote devices are dropped first.
    virtual void RefreshDevices(int cleanRemote) = 0;

protected:
    ~IAppClientRinger() {}
};

// Ringer device types of "AddRingerDevice".
constexpr int RINGER_TYPE_SPEAKER = 64;
constexpr int RINGER_TYPE_BASE_STATION = 65;
// "mode" of "StartRinging" and "PlayNotificationTone"; unknown names are 0.
int AppClientRingerMode(const char* name);

// A listing request as the device I/O carries it: the base is what device
// I/O reads; the rest says whose it is and whether its listing still runs.
struct RingerRequestContext : SessionRequestContext {
    class AppClientRingerSession* owner = nullptr;
    std::string srcText, appText;
    bool hasSrc = false;
    unsigned outstanding = 0;   // listings asked for, their end not yet reported
};

class AppClientRingerSession : public AppWebsocket, public istd::listElement<AppClientRingerSession> {
public:
    AppClientRingerSession(AppClientRinger* ringer, IWebserverPlugin* plugin);
    ~AppClientRingerSession() override;

    const char* AppWebsocketPassword() override;
    void AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src) override;
    void AppWebsocketClosed() override;
    void AppWebsocketSendResult() override {}

    void Send(const std::string& text);

    enum Listing { DEVICES, RINGTONES, TONES };
    RingerRequestContext* contexts[3] = {};
    bool closed = false;
    bool loggedIn = false;

private:
    RingerRequestContext* Context(Listing which, const char* src, const char* app);

    AppClientRinger* ringer;
    std::set<std::string> ringing;   // devices this session started
};

class AppClientRinger : public UWebserverPlugin,
                        public IShutdownHandler,
                        public IInstanceLog,
                        public IAppClientRinger,
                        public URingerIo,
                        public UDeviceIo,
                        public URingtone,
                        public URemoteServices {
public:
    // webserverSocket none: no plugin (tests drive sessions' messages
    // through the ringer I/O directly). ringer none: the platform ringer
    // is made here unless the record says there are no local devices.
    AppClientRinger(IIoMux* iomux, IWebserverPluginProvider* plugins, ISocketProvider* local,
                    const char* webserverSocket, const char* path, ClientMediaConfig* config,
                    const char* password, IRinger* ringer = nullptr);
    ~AppClientRinger() override;

    IRingerIo* GetRingerIo() const { return ringerIo; }
    size_t SessionCount() const;
    size_t ContextCount() const { return contexts.size(); }
    bool NoLocalDevices() const;
    const char* Password() const { return password.c_str(); }

    // IAppClientRinger
    void RefreshDevices(int cleanRemote) override;

    // URemoteServices
    void ClientConnected() override;
    void ClientDisconnected() override;
    void ServerConnected() override {}
    void ServerDisconnected() override {}
    void RemoteServicesReserved() override {}
    bool RemoteClientConnected() const { return remoteConnected; }

    // UWebserverPlugin
    void WebserverPluginClose(IWebserverPlugin* plugin, wsp_close_reason_t reason, bool lastUser) override;
    void WebserverPluginHttpListenResult(IWebserverPlugin* plugin, ws_request_type_t requestType,
                                         const char* resourceName, const char* registeredPathForRequest,
                                         uint64 dataSize) override;
    void WebserverPluginWebsocketListenResult(IWebserverPlugin* plugin, const char* path,
                                              const char* registeredPathForRequest, const char* host) override;

    // IShutdownHandler
    void Shutdown() override;
    void ShutdownTimeout() override;

    const char* GetLogName() override { return "ringer"; }
    const char* GetLogDomain() override { return ""; }

    // URingerIo
    void CloseRingerIoComplete() override;
    // UDeviceIo
    void MediaIoDeviceAdded(IDeviceIo* reporter, void* context, const char* deviceId, int type, unsigned capabilities,
                            const char* displayName, bool selected) override;
    void MediaIoDeviceRemoved(IDeviceIo* reporter, void* context, const char* deviceId) override;
    void MediaIoDeviceFailed(IDeviceIo*, void*, const char*) override {}
    void MediaIoQueryDevicesResult(IDeviceIo* reporter, void* context) override;
    void MediaIoDeviceStarted(IDeviceIo*, const char*) override {}
    void MediaIoDeviceStopped(IDeviceIo*, const char*) override {}
    // URingtone
    void RingerIoRingtoneAdded(IRingerIo* reporter, void* context, const char* ident, const char* title,
                               bool selected) override;
    void RingerIoRingtoneRemoved(IRingerIo* reporter, void* context, const char* ident, const char* title) override;
    void RingerIoQueryRingtonesResult(IRingerIo* reporter, void* context) override;
    void RingerIoToneAdded(IRingerIo*, void*, const char*, const char*, bool) override {}
    void RingerIoToneRemoved(IRingerIo*, void*, const char*, const char*) override {}
    void RingerIoQueryTonesResult(IRingerIo* reporter, void* context) override;

    // For the sessions.
    void AddSession(AppClientRingerSession* s);
    void RemoveSession(AppClientRingerSession* s);
    RingerRequestContext* NewContext(AppClientRingerSession* owner, const char* src, const char* app);
    // The listing asked with the context has ended (or will never report).
    void ListingDone(RingerRequestContext* c);
    // The session no longer holds the context.
    void Release(RingerRequestContext* c);
    void Initialize();

private:
    void Stop();
    RingerRequestContext* Ours(void* context);
    // To the context's session, or to every session without a context.
    void Route(void* context, bool onlyContextSession, const std::string& text);
    void FreeIfDone(RingerRequestContext* c);

    IIoMux* iomux;
    IWebserverPlugin* plugin = nullptr;
    IRinger* ringer = nullptr;
    IRingerIo* ringerIo = nullptr;
    ClientMediaConfig* config;
    std::string password;
    bool initialized = false;
    bool stopping = false;
    bool ringerIoClosing = false;
    bool remoteConnected = false;
    bool registered = false;
    istd::list<AppClientRingerSession> sessions;
    std::set<RingerRequestContext*> contexts;
};
