// App services and their app instances: the components of the core that
// serve web apps (API relay, app proxy, launcher API, signaling). A service
// holds named instances, each registering its own paths with the embedded
// web server; the service is the user of the app-platform manager link and
// the target of the log-flag registry. In this client no manager is
// configured: the start-up calls AppStart itself.
#pragma once

#include <cstddef>

#include "runtime/btree.h"
#include "runtime/debug.h"
#include "runtime/int_types.h"
#include "webserver/plugin/app_service_socket.h"

class IIoMux;
class ISocketProvider;
class AppService;

// App-level lines of services, instances and JSON APIs.
constexpr uint64 LOG_APP = 0x1ULL;

// Ports a service assumes when it is given none.
constexpr uint16 APP_SERVICE_DEFAULT_HTTP_PORT = 80;
constexpr uint16 APP_SERVICE_DEFAULT_HTTPS_PORT = 443;

// What a service is created with. A fresh record is all none and zero with
// the default TLS profile.
struct AppServiceParams {
    const char* serviceID = nullptr;
    const char* manager = nullptr;   // none: no manager connection
    const char* dns = nullptr;
    const char* tz = nullptr;
    const char* timeZone = nullptr;
    uint64 logFlags = 0;
    bool segfaulted = false;         // restarted after a crash
    bool disableHexdumps = false;
    int64 logSize = 0;               // 0: leave unchanged
    uint16 httpPort = 0;             // 0: 80
    uint16 httpsPort = 0;            // 0: 443
    int tlsProfile = 1;              // 0 fast, 1 default, 2 strict
};

// One named unit of work of a service, keyed "appName@appDomain".
class AppInstance : public btree, public IInstanceLog {
public:
    // report: send the started report (every concrete instance passes true).
    AppInstance(AppService* service, const AppInstanceParams* params, bool report = true);
    virtual ~AppInstance();
    AppInstance(const AppInstance&) = delete;
    AppInstance& operator=(const AppInstance&) = delete;

    // btree: the key is the text "appName@appDomain".
    int compare(const void* key) override;
    int compare(btree* node) override;

    // IInstanceLog
    const char* GetLogName() override { return appName; }
    const char* GetLogDomain() override { return appDomain; }

    virtual const char* GetAppName() { return appName; }
    virtual const char* GetAppDomain() { return appDomain; }
    // Closes what the instance holds, asynchronously, and ends with
    // AppService::AppStopped(this).
    virtual void Stop() = 0;
    virtual void AppInstanceShutdownTimeout() {}
    virtual void ServerCertificateUpdate(const char* /*cert*/, size_t /*certLen*/) {}
    virtual void TimeZoneUpdate(const char* /*timeZone*/) {}
    virtual void AppPasswordUpdate(const char* /*appPassword*/) {}
    virtual void TlsProfileUpdate(int /*profile*/) {}
    virtual void AppDomainUpdate(const char* /*domain*/, const char* /*pwd*/) {}

    // An app-level line under the instance's name and domain, only when bit
    // 0x1 of its log flags is set.
    void LogApp(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);

    const char* GetKey() const { return key; }
    const char* GetAppPassword() const { return appPassword; }
    void SetAppPassword(const char* password);

protected:
    char* key;
    bool startedReported;
    char* appName;
    char* appDomain;
    char* appPassword;
    char* webserver;
    char* webserverPath;
    char* dbHost;
    char* dbName;
    char* dbUser;
    char* dbPassword;
    AppService* service;
};

class AppService : public UAppServiceSocket, public IInstanceLog, public ILogFlagsTarget {
public:
    // tcpProvider: the sockets of the manager connection.
    AppService(IIoMux* iomux, ISocketProvider* tcpProvider, const AppServiceParams* params);
    virtual ~AppService();
    AppService(const AppService&) = delete;
    AppService& operator=(const AppService&) = delete;

    // IInstanceLog
    const char* GetLogName() override { return nullptr; }
    const char* GetLogDomain() override { return nullptr; }

    // UAppServiceSocket
    void AppServiceShutdown() override;
    void AppServiceShutdownTimeout() override;
    void AppStart(const AppInstanceParams* params) override;
    void SetCertificate(const char* cert) override;
    void AppServiceApps(istd::list<AppServiceApp>* list) override = 0;
    void AppStop(const char* appName, const char* appDomain) override;
    void AppSetLogFlags(const char* appName, const char* appDomain, uint64 logFlags) override;
    void SetDns(const char* dns) override;
    void SetTz(const char* tz) override;
    void SetTimeZone(const char* timeZone) override;
    void SetAppPassword(const char* appName, const char* appDomain, const char* appPassword) override;
    void AppDomain(const char* appName, const char* appDomain, const char* domain, const char* pwd) override;
    void UpdateTlsProfile(int profile) override;

    // The new instance of the concrete service.
    virtual AppInstance* CreateInstance(const AppInstanceParams* params) = 0;

    // An instance's Stop has completed: it is removed and deleted.
    void AppStopped(AppInstance* instance);
    // ILogFlagsTarget: every instance, then the service.
    void SetLogFlagsAll(uint64 flags) override;

    const char* GetAppServiceID() const { return serviceID; }
    const char* GetDns() const { return dns; }
    const char* GetTz() const { return tz; }
    const char* GetTimeZone() const { return timeZone; }
    uint16 GetHttpPort() const { return httpPort; }
    uint16 GetHttpsPort() const { return httpsPort; }
    int GetTlsProfile() const { return tlsProfile; }
    // The instance of that name and domain, or none.
    AppInstance* FindInstance(const char* appName, const char* appDomain);
    bool HasInstances() const { return instances != nullptr; }
    AppServiceSocket* GetManagerLink() { return &link; }
    bool IsStopping() const { return stopping; }

protected:
    friend class AppInstance;
    void TryStop();
    // The instances in key order; a visitor may remove the current one.
    template <class F> void ForEachInstance(F f);

    IIoMux* iomux;
    AppServiceSocket link;
    bool stopping;
    bool shutdownRequested;
    btree* instances;
    char* certificate;
    size_t certificateLength;
    char* serviceID;
    char* dns;
    char* tz;
    char* timeZone;
    uint16 httpPort;
    uint16 httpsPort;
    int tlsProfile;
};
