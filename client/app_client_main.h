// The composition root of the client: turns the core's command line into the
// running services (web server, client plugin, app proxy, API relay,
// launcher API, signaling) and tears them down again.
//
// The start step runs once the web server reports its bound ports. When it
// could not bind, the web server is made again on the next ports (the pair
// moves by two when the ports are adjacent), up to 100 times.
#pragma once

#include <string>
#include <vector>

#include "appservice/api_relay.h"
#include "client/app_client_platform.h"
#include "network/tls/ssl.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/log_redact.h"
#include "webserver/webserver.h"

class IIoMux;
class Browser;
class Client;
class AppProxyService;
class ApiRelayService;
class LauncherApiHandlerService;
class ILauncherApi;
class UrlHandler;
class AppClientRinger;
class ISignalingService;
class AppClientMedia;
class SignalingServiceConfig;
class SignalingApp;
class SignalingAppWebsocketClientProvider;
class IWebserverPluginProvider;
class IDns;
class ClientUDPSocketProvider;
class ClientTCPSocketProvider;
class ClientUDSocketProvider;
class TLSSocketProvider;
struct AppServiceArgs;
struct ClientMediaConfig;

// The options the client reads itself (everything else goes to the web
// server's argument parser).
struct AppClientOptions {
    std::string documents;          // "--documents=": the data directory
    std::string apirelay;           // "--apirelay="
    bool plainHttp = true;          // cleared by "--no-plain-http" and "--disable-http"
    bool noAppproxy = false;        // "--no-appproxy"
    bool noUpdateService = false;   // "--no-update-service" (read by nothing)
    bool turnOnly = false;
    bool iceNoHost = false;
    bool phoneLoad = false;
    bool hdVideo = false;
    bool recordRtpStream = false;
    std::string httpHostname = "localhost";
    std::string httpsCert;          // "--https-cert=": a PEM file
    std::string autostartSettingsApp;
    std::string server;             // "--server="
    int appsharingNumUpdates = 32;
    int appsharingJpegQuality = 65;
    int appsharingCaptureTimer = 100;
    int appsharingBitrate = 500;
    int appsharingUpdateSum = 5000;
    int appsharingWaitAck = 200;
    int mediaDropPacketsTx = 0;
    int mediaDropPacketsRx = 0;
    int execInterval = 160;
};

// Splits the command line: the client's own options into opts, the rest
// (the program name included) into rest, in order.
void AppClientParseOptions(int argc, char** argv, AppClientOptions* opts, std::vector<std::string>* rest);

// Where the certificate made here for the https addresses is kept in the
// state folder documents: a new one each calendar year.
std::string AppClientCertificateFile(const std::string& documents);

// The media configuration record from the options and the certificate.
void AppClientFillMediaConfig(const AppClientOptions& opts, const std::string& certificate, ClientMediaConfig* config);

class AppClientMainWebserverBindFailed;
class AppClientMainRelayFailed;
class ISSLProvider;

class AppClientMain : public UDebugLogFlags,
                      public UWebserver,
                      public UApiRelayLocalSocket,
                      public UIoExecSubclass<AppClientMainWebserverBindFailed>,
                      public UIoExecSubclass<AppClientMainRelayFailed> {
public:
    AppClientMain(IIoMux* iomux, UAppClientMain* platform, int argc, char** argv);
    ~AppClientMain() override;

    void LogFlagsChanged(DebugLogFlags* registry, const char* name, const char* domain, uint64 flags,
                         bool disableHexdumps, UDebugLogFlags* origin) override;
    using UIoExecSubclass<AppClientMainWebserverBindFailed>::IoExec;
    using UIoExecSubclass<AppClientMainRelayFailed>::IoExec;
    void IoExec(AppClientMainWebserverBindFailed*, void*) override;
    void IoExec(AppClientMainRelayFailed*, void*) override;
    void ApiRelayLocalSocketFailed(const char* path) override;
    void WebserverInitDone(uint16 httpPort, uint16 httpsPort) override;

    // Set when the web server could not be started on any ports, or the API
    // relay's local socket could not be made; the text says why.
    bool failed = false;
    std::string failure;

    const std::string& StartUrl() const { return startUrl; }
    Browser* GetBrowser() const { return browser; }
    ClientMediaConfig* GetMediaConfig() const { return mediaConfig; }
    unsigned Retries() const { return retries; }
    ClientUDPSocketProvider* Udp() const { return udp; }
    ClientTCPSocketProvider* Tcp() const { return tcp; }
    SignalingApp* GetSignalingApp() const { return app; }
    SignalingAppWebsocketClientProvider* GetSignalingWebsocketClients() const { return websocketClients; }
    AppClientMedia* Medialib() const { return medialib; }

    static constexpr unsigned MAX_BIND_RETRIES = 99;

private:
    void MakeWebserver();
    bool LoadCertificate();
    std::string CheckGivenCertificate(ISSLProvider* ssl, const std::string& file);
    // What a certificate check's result says is wrong, empty when valid.
    static std::string CertificateFault(int result);
    void StartServices();
    std::string Local(const char* scheme, const char* path) const;
    std::string RunAddress();
    std::string RunHost();
    const std::string& RunLabel();
    std::string StateHost();
    std::string RunLocal(const char* scheme, const char* path);
    std::string LogMarkName(const std::string& pages, bool listening = true) const;

    IIoMux* iomux;
    UAppClientMain* platform;
    AppClientOptions opts;
    std::vector<std::string> rest;
    std::vector<std::string> pristine;
    std::vector<std::string> retryArgs;
    std::vector<char*> restArgv;
    std::string servicePassword;
    std::string appPasswordOption;   // the disguised form, as the server reads it
    std::string certificateFile;     // where the certificate made here is kept
    // The passwords of this run, blanked wherever a log line would show them.
    LogSecret servicePasswordSecret, runCredentialSecret, appPasswordSecret, appPasswordOptionSecret;
    AppServiceArgs* args = nullptr;
    class LoginGuard* loginGuard = nullptr;
    class WebserverLogins* webserverLogins = nullptr;
    uint16 httpPort = 0, httpsPort = 0;
    unsigned retries = 0;
    // The ports asked for and why the first of them could not be had, for
    // the line that tells the person where the web server went instead.
    uint16 askedHttpPort = 0, askedHttpsPort = 0;
    std::string firstPortTrouble;
    bool started = false;
    bool listening = false;

    std::string certificate;
    std::string serverCertificate;
    // The names the served certificate covers (its subject alternative
    // names), for the name the log's marked addresses are at.
    CertificateInfo servedNames;
    std::string startUrl, clientUrl, fixStartUrl, fixUrl, runLabel;

    DebugLogFlags* registry = nullptr;
    IDns* dns = nullptr;
    ClientUDPSocketProvider* udp = nullptr;
    ClientTCPSocketProvider* tcp = nullptr;
    TLSSocketProvider* tls = nullptr;
    ClientUDSocketProvider* local = nullptr;
    IWebserverPluginProvider* plugins = nullptr;
    Browser* browser = nullptr;
    ClientMediaConfig* mediaConfig = nullptr;
    Webserver* webserver = nullptr;

    Client* client = nullptr;
    AppProxyService* appproxy = nullptr;
    ApiRelayService* apirelay = nullptr;
    LauncherApiHandlerService* launcher = nullptr;
    ILauncherApi* launcherApi = nullptr;
    UrlHandler* urlHandler = nullptr;
    AppClientRinger* ringer = nullptr;
    SignalingAppWebsocketClientProvider* websocketClients = nullptr;
    SignalingServiceConfig* signalingConfig = nullptr;
    ISignalingService* signaling = nullptr;
    SignalingApp* app = nullptr;
    AppClientMedia* medialib = nullptr;
};

// The process-wide composition root while phone_run runs.
extern AppClientMain* app_client_main;

// Runs the client on the loop until it ends; 0 after a clean end, 1 when the
// web server could not be started.
int phone_run(IIoMux* iomux, UAppClientMain* platform, int argc, char** argv);

void phone_unbind_sockets();
void phone_rebind_sockets();
void phone_close_tcp_sockets();
void phone_ras_registration_check();
