// The process's embedded HTTP and HTTPS server. It owns the listeners (HTTP
// and HTTPS on 127.0.0.1 and ::1, and the local socket on which plugins
// connect), accepts client connections and plugin connections, and holds
// what they share: the virtual file system of registered paths, the Digest
// state, the TLS context with the server certificate, the open connections
// and the websockets it pings. It takes part in the process's shutdown
// through the app-service link it embeds.
#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <string>

#include "network/socket.h"
#include "runtime/btree.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"
#include "webserver/app_service_args.h"
#include "webserver/plugin/app_service_socket.h"
#include "webserver/http_method_handler.h"
#include "webserver/http_vfs.h"
#include "webserver/webserver_login_guard.h"

class HTTPConnection;
class HTTPDataSource;
class HTTPDigestHostManager;

// The user of the server: told once whether the start succeeded.
class UWebserver {
public:
    virtual ~UWebserver() {}
    // The bound ports; 0 and 0 when the start failed.
    virtual void WebserverInitDone(uint16 httpPort, uint16 httpsPort) = 0;
};

// A peer address served besides loopback (nothing in the system adds one).
class HTTPAllowedAddr : public istd::listElement<HTTPAllowedAddr> {
public:
    explicit HTTPAllowedAddr(const char* address);
    ~HTTPAllowedAddr() override;
    char* address;
};

// The local logins' nonces the server remembers as used, the oldest given
// up beyond this: a login line seen once is never taken again.
constexpr size_t WEBSERVER_LOCAL_LOGIN_NONCES = 4096;

class Webserver : public USocket, public UTimer, public IInstanceLog, public UAppServiceSocket, public UIoExec {
public:
    Webserver(IIoMux* iomux, ISocketProvider* tcpProvider, ISocketProvider* tlsProvider,
              ISocketProvider* localProvider, AppServiceArgs* args);
    ~Webserver();
    Webserver(const Webserver&) = delete;
    Webserver& operator=(const Webserver&) = delete;

    void Start(UWebserver* user);
    void SetRestrictToAllowedAddresses(bool on) { restrictToAllowedAddresses = on; }
    // Installs certificate and key (PEM) when password is the server's own.
    void SetServerCertificate(const char* password, const void* certificate, size_t certificateLength,
                              const char* hostName);
    const char* GetServerPassword() const { return args->appPassword; }
    void SetLoginGuard(IWebserverLoginGuard* guard) { loginGuard = guard; }
    IWebserverLoginGuard* GetLoginGuard() const { return loginGuard; }
    // The local login's nonce once it proved the password: false when it
    // did so before (a login line seen again), else remembered.
    bool UseLocalLoginNonce(const char* nonce);
    const char* GetDefaultPath() const { return args->defaultPath; }
    uint16 GetHttpPort() const { return httpPort; }
    uint16 GetHttpsPort() const { return httpsPort; }
    bool IsClosing() const { return closing; }
    IIoMux* GetIoMux() const { return iomux; }
    // How long a request header may take, and a kept-alive connection may
    // wait for its next request, in milliseconds.
    unsigned GetHeaderTimeoutMs() const;
    unsigned GetIdleTimeoutMs() const;

    uint32 NewConnectionId();
    void AddConnection(HTTPConnection* connection);
    // Removes and deletes the connection.
    void RemoveConnection(HTTPConnection* connection);
    HTTPConnection* FindConnection(uint32 id);
    // The source went away: it leaves the VFS and is deleted.
    void RemoveDataSource(HTTPDataSource* source);
    HTTPDigestHostManager* GetDigestHostManager() { return digestHostManager; }

    int RegisterToVFS(HTTPDataSource* source, const char* path, HTTPRegisteredPath* record, bool websocket,
                      HTTPVfsEntry** out);
    HTTPVfsEntry* GetVfsEntryForPath(const char* path, HTTPRegisteredPath** registered,
                                     size_t* prefixLength = nullptr, bool* vacated = nullptr);
    HTTPDataSource* GetDataSourceForPath(const char* path, HTTPRegisteredPath** registered,
                                         size_t* prefixLength = nullptr, bool* vacated = nullptr);

    void RegisterWebsocket(UWebserverWebsocket* websocket);
    void UnregisterWebsocket(UWebserverWebsocket* websocket);

    // The server's own origins and the names this machine's loopback goes by.
    bool IsLoopbackHost(const char* host) const;
    bool IsOwnOrigin(const char* origin) const;
    // The host names the program hands its pages out at, over http and
    // over https (empty: none over that scheme; both empty: any loopback
    // name over either). A websocket is a page's only
    // when it comes from one of them: a page at another name of the same
    // port (the plain loopback names while the pages are at a host of the
    // run's own) runs in the same browser, so its logins would count as the
    // person's own to the login guard.
    void SetPageHosts(const std::string& http, const std::string& https);
    bool IsPageOrigin(const char* origin) const;
    // The names below `below` (the log's own hosts: one drawn for each of
    // the person's downloads in a browser) serve `path` alone. A page of
    // the browser's there (a PBX's app through the proxy) would be of that
    // origin, and with a login in its address, every frame it adds there
    // would send that login as the person's. Empty: no such names.
    void SetLogHosts(const std::string& below, const std::string& path);
    // The name the log's marked addresses are at (another name of the https
    // listener, where the log has no hosts of its own) serves `path` and
    // the addresses below it alone: a page there (a PBX's app through the
    // proxy) would be of the same origin as the windows sent to a mark,
    // and would read the mark of one whose login prompt was cancelled, then
    // guess there as the person. Empty: no such name.
    void SetLogMarkHost(const std::string& name, const std::string& path);
    // A https listener of the log's own, at a port the system picks, on the
    // loopback addresses (asked before Start; it does not fail the start):
    // where the certificate names no other name of this machine than the
    // pages', the log's marked addresses are at the pages' name and this
    // port, another origin than the pages. It serves addresses of a mark's
    // form below the path given (SetLogPortPath) alone ("/" and 16 hex
    // digits, then at most a query), and no request that names its port
    // reaches the other listeners.
    void WantLogPort() { logPortWanted = true; }
    void SetLogPortPath(const std::string& path) { logPortPath = path; }
    // 0: no such listener is up.
    uint16 GetLogPort() const { return bound[LISTENER_LOG] || bound[LISTENER_LOG6] ? logPort : 0; }
    bool LogListensOn(bool v6) const { return bound[v6 ? LISTENER_LOG6 : LISTENER_LOG]; }
    // host (a Host field) is such a name, and target is not that path (or,
    // at the marks' name, below it); at the log's own port (atLogPort), the
    // target is not below its path; elsewhere, host names that port.
    bool IsRefusedAtLogHost(const char* host, const char* target, bool atLogPort = false) const;
    static bool IsLoopbackAddress(const char* addressText);
    // The https listener is up at the IPv6 (v6) or the IPv4 loopback.
    bool TlsListensOn(bool v6) const { return bound[v6 ? LISTENER_TLS6 : LISTENER_TLS]; }

    // USocket (the listeners)
    void SocketBindResult(ISocket* socket, const char* localAddress, uint16_t localPort) override;
    void SocketListenResult(ISocket* listener, const char* remoteAddress, uint16_t remotePort) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketRecvCanceled(ISocket*, void*) override {}

    // UTimer
    void TimerOnTimeout(ITimer* timer) override;

    // IInstanceLog
    const char* GetLogName() override { return "webserver"; }
    const char* GetLogDomain() override { return ""; }

    // UAppServiceSocket
    void AppServiceShutdown() override;
    void AppServiceShutdownTimeout() override;
    void AppStart(const AppInstanceParams*) override {}
    void SetCertificate(const char*) override {}
    void AppServiceApps(istd::list<AppServiceApp>*) override {}
    void AppStop(const char*, const char*) override {}
    void AppSetLogFlags(const char* appName, const char* appDomain, uint64 logFlags) override;
    void UpdateTlsProfile(int profile) override;

    // UIoExec: 0 pings the next websocket, 1 closes the next thing.
    void IoExec(void* execContext) override;

private:
    // What an accepted connection is, by the listener it arrived on.
    enum Listener {
        LISTENER_TCP,
        LISTENER_TLS,
        LISTENER_TCP6,
        LISTENER_TLS6,
        LISTENER_LOCAL,
        LISTENER_LOG,
        LISTENER_LOG6,
        LISTENER_NONE
    };

    void OpenListeners();
    void OpenListener(Listener which);
    // The listener's Listen() went through: it is up.
    void ListenerUp(Listener which);
    void CheckStartComplete();
    void TryClose();
    void StartPingCycle();
    Listener Which(ISocket* socket) const;
    ISocket** Slot(Listener which);

    IIoMux* iomux;
    UWebserver* user;
    AppServiceSocket appServiceSocket;
    AppServiceArgs* args;
    ITimer digestPurgeTimer;
    ITimer timerReconnectSockets;
    ITimer pingTimer;
    // Client connections refused for want of descriptors since the last
    // line that said so (at most one line in REFUSAL_LOG_INTERVAL_MS).
    static constexpr int64 REFUSAL_LOG_INTERVAL_MS = 10000;
    unsigned refusedConnections = 0;
    int64 lastRefusalLog = 0;
    // Out of descriptors, a client that has not yet sent a whole request
    // header gives way to a new one, the oldest first: idle connections
    // cannot lock real clients out. Connections given up since the last line
    // that said so (same interval).
    bool ShedHeaderlessConnection();
    unsigned shedConnections = 0;
    int64 lastShedLog = 0;
    // Order of the client connections' arrival.
    uint64 connectionsAccepted = 0;
    ISocketProvider* tcpProvider;
    ISocketProvider* tlsProvider;
    ISocketProvider* localProvider;
    ISocketContext* tlsContext;
    ISocket* serverSocket;
    ISocket* serverSocketTLS;
    ISocket* serverSocketv6;
    ISocket* serverSocketTLSv6;
    ISocket* serverSocketLocal;
    ISocket* serverSocketLog = nullptr;
    ISocket* serverSocketLogv6 = nullptr;
    HTTPDigestHostManager* digestHostManager;
    IWebserverLoginGuard* loginGuard = nullptr;
    // The local logins' nonces that proved the password (their digests),
    // in the order they came.
    std::set<std::string> usedNonces;
    std::deque<std::string> usedNonceOrder;
    btree* httpConnections;
    HTTPVfsEntry* vfsRoot;
    istd::list<HTTPDataSource> dataSourceList;
    istd::list<UWebserverWebsocket> websocketList;
    UWebserverWebsocket* pingCursor;
    unsigned pingCount;
    int64 pingCycleStart;
    uint32 lastConnectionId;
    uint16 httpPort;
    uint16 httpsPort;
    std::string pageHostHttp, pageHostHttps;
    std::string logHostsBelow, logHostPath;
    std::string logMarkHost, logMarkPath;
    bool logPortWanted = false;
    uint16 logPort = 0;
    std::string logPortPath;
    bool logDone = false, log6Done = false;
    // Start-up: which listeners are done and what failed.
    bool localDone, tcpDone, tlsDone, tcp6Done, tls6Done;
    bool addressInUse, localFailed, ipv4Failed, ipv6Failed;
    // A listener had reported its bind (it was up).
    bool bound[LISTENER_NONE];
    // A listener whose Listen() was called and whose outcome is not yet in.
    ISocket* listenPending[LISTENER_NONE];
    // Shutdown was asked of the listener; its SocketShutdown follows.
    bool listenerClosing[LISTENER_NONE];
    bool closing;
    bool initDoneSent;
    bool restrictToAllowedAddresses;
    istd::list<HTTPAllowedAddr> allowedAddresses;
};

// The server password as the web server keeps it, from the text given as
// "--app-password=" (decoded in place; never longer than the text).
void webserver_password_from_option(char* text);
// The option text for a password; out holds at least
// webserver_password_option_size(password) bytes.
size_t webserver_password_option_size(const char* password);
void webserver_password_to_option(const char* password, char* out);
