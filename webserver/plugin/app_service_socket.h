// The link of an app service to an app-platform manager over TCP, and at the
// same time the service's shutdown handler at the event loop.
//
// Wire frame, both directions: a u32 big-endian length (the sender keeps the
// two high bytes zero, so a message is at most 65535 bytes), then the JSON
// text of one message whose "mt" names it.
//
// The embedded web server holds one of these even without a manager: it is
// how the server takes part in the process's shutdown. The app services
// above the server hold one each as well, which is why it lives here.
#pragma once

#include <cstddef>

#include "network/socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

// One app a service offers, listed in "AppServiceInitConnection".
class AppServiceApp : public istd::listElement<AppServiceApp> {
public:
    AppServiceApp(const char* name, bool wsOnly) : name(name), wsOnly(wsOnly) {}
    const char* name;
    bool wsOnly;
};

// One control an app instance offers, listed in "AppStatusUpdate".
class AppInstancePlugin : public istd::listElement<AppInstancePlugin> {
public:
    AppInstancePlugin(const char* uri, const char* png, const char* lang, const char* api, bool wildcard)
        : uri(uri), png(png), lang(lang), api(api), wildcard(wildcard)
    {
    }
    const char* uri;
    const char* png;
    const char* lang;
    const char* api;
    bool wildcard;
};

// What "AppStart" carries: the instance to start. Texts may be null.
struct AppInstanceParams {
    const char* appName = nullptr;
    const char* appDomain = nullptr;
    const char* appPassword = nullptr;
    const char* webserver = nullptr;
    const char* webserverPath = nullptr;
    const char* dbHost = nullptr;
    const char* dbName = nullptr;
    const char* dbUser = nullptr;
    const char* dbPassword = nullptr;
    const char* workingPath = nullptr;
    uint64 logFlags = 0;
};

// The user of the link: the manager's requests and the shutdown reach it here.
class UAppServiceSocket {
public:
    virtual void AppServiceShutdown() = 0;
    virtual void AppServiceShutdownTimeout() = 0;
    virtual void AppStart(const AppInstanceParams* params) = 0;
    virtual void SetCertificate(const char* cert) = 0;
    // The user appends AppServiceApp entries; the link deletes them.
    virtual void AppServiceApps(istd::list<AppServiceApp>* list) = 0;
    virtual void AppStop(const char* appName, const char* appDomain) = 0;
    // Null names mean the service itself.
    virtual void AppSetLogFlags(const char* appName, const char* appDomain, uint64 logFlags) = 0;
    virtual void SetDns(const char* /*dns*/) {}
    virtual void SetTz(const char* /*tz*/) {}
    virtual void SetTimeZone(const char* /*timeZone*/) {}
    virtual void SetAppPassword(const char* /*appName*/, const char* /*appDomain*/, const char* /*appPassword*/) {}
    // The user appends AppInstancePlugin entries; the caller deletes them.
    virtual void AppInstancePlugins(istd::list<AppInstancePlugin>* /*list*/) {}
    virtual void AppDomain(const char* /*appName*/, const char* /*appDomain*/, const char* /*domain*/,
                           const char* /*pwd*/) {}
    virtual void AppServiceVersion(const char** id, const char** build, const char** label)
    {
        *id = nullptr;
        *build = nullptr;
        *label = nullptr;
    }
    virtual void UpdateTlsProfile(int /*profile*/) {}

protected:
    ~UAppServiceSocket() {}
};

// The version a service reports when its user names none.
extern const char* const APP_SERVICE_VERSION_ID;
extern const char* const APP_SERVICE_VERSION_BUILD;
extern const char* const APP_SERVICE_VERSION_LABEL;

class AppServiceSocket : public IShutdownHandler, public USocket, public IInstanceLog {
public:
    AppServiceSocket(IIoMux* iomux, ISocketProvider* tcpProvider, UAppServiceSocket* user);
    virtual ~AppServiceSocket();
    AppServiceSocket(const AppServiceSocket&) = delete;
    AppServiceSocket& operator=(const AppServiceSocket&) = delete;

    // IShutdownHandler
    void Shutdown() override;
    void ShutdownTimeout() override;

    // USocket
    void SocketConnectComplete(ISocket* socket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketSendResult(ISocket* socket) override;
    void SocketRecvResult(ISocket* socket, void* buffer, size_t length) override;
    void SocketRecvCanceled(ISocket* socket, void* buffer) override;

    // IInstanceLog
    const char* GetLogName() override { return nullptr; }
    const char* GetLogDomain() override { return nullptr; }

    // Connects to the manager (both texts are copied).
    void Connect(const char* managerAddress, const char* appServiceId);
    // The user has shut down; continues the handshake when one was asked for.
    void AppServiceShutdownComplete();
    // Reports an instance's state to a connected manager; nothing otherwise.
    void SendAppStatusUpdate(const char* appName, const char* appDomain, bool status, const char* webserverPath);

    bool IsConnected() const { return connected; }
    bool IsClosed() const { return closed; }
    bool HasSocket() const { return socket != nullptr; }

private:
    // Reading state: a 4-byte header, then the body it announces.
    enum RecvState { RECV_NONE, RECV_HEADER, RECV_BODY };

    void TryClose();
    void ReadHeader();
    void HandleMessage(char* text, size_t length);
    void SendJson(char* buffer, unsigned length);
    void SendInitConnection();
    void SendCloseComplete();

    IIoMux* iomux;
    ISocketProvider* provider;
    ISocket* socket;
    UAppServiceSocket* user;
    bool connected;
    bool closed;
    bool shutdownRequested;
    bool registered;
    RecvState recvState;
    uint8* recvBuffer;
    size_t recvLength;
    char* appServiceId;
};
