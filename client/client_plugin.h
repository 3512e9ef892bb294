// The local service "/client": the settings page's websocket sessions, the
// fan-out of the configuration and status values, and the log download.
//
// The log (the configuration with its secrets blanked, then the trace files)
// is served below "/client/log" and "/client/<build>/log.txt" to requests
// that log in with HTTP Digest, the user "log" and the service password
// itself (a page holds only this run's browser credential, which the log
// does not take); the state object's resources (contact photos, the
// certificate profile) below their own paths, to requests that log in with
// HTTP Digest and the service password or this run's browser credential
// (service_password.h).
//
// "POST /client/startcode" with the start address's one-time code as its
// body answers this run's browser credential (200, text) once, never the
// lasting service password; a used, expired or wrong code, or a request
// from a page of another origin, gets 403.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "appservice/appwebsocket.h"
#include "client/app_client_platform.h"
#include "client/client_interfaces.h"
#include "client/start_code.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"
#include "runtime/task.h"
#include "webserver/plugin/webserver_plugin.h"

class UAppClientMain;
class Client;
class TaskGetLog;
class TaskStartCode;

// The build the client's log paths and certificate profile are filed
// under (its pages are in a folder of each run's own: Client::PageFolder).
extern const char CLIENT_BUILD[];

// Whether host (a Host field, with or without a port) names a host of the
// log's own by its form: "log" and 16 hexadecimal digits, a dot, then a
// run's own host (StartCode::IsRunHost). Public for the fuzz target.
bool IsLogHostName(const char* host);

class AppClientSession : public AppWebsocket, public istd::listElement<AppClientSession> {
public:
    AppClientSession(Client* client, IWebserverPlugin* plugin);
    ~AppClientSession() override;

    const char* AppWebsocketPassword() override;
    bool AppWebsocketConnectComplete(json_io* msg, uint16 info) override;
    void AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src) override;
    void AppWebsocketClosed() override;
    void AppWebsocketSendResult() override {}

    // Sends one message composed by fill (which adds members to base).
    template <class F> void Send(const char* mt, const char* src, F fill);

    bool monitoring = false;
    bool loggedIn = false;

private:
    Client* client;
};

class Client : public UWebserverPlugin, public IShutdownHandler, public IInstanceLog, public STaskContext,
               public IClient {
public:
    Client(IIoMux* iomux, IWebserverPluginProvider* plugins, ISocketProvider* local, const char* webserverSocket,
           const char* path, UDebugReadLog* logFiles, UClient* user, const char* password);
    ~Client() override;

    // IClient
    void RequestDone() override;
    void SendClientConfig(ClientConfigRequest* request) override;
    void ClientStatusChanged(const char* name, int value) override;
    void ClientStatusChanged(const char* name, const char* value) override;
    std::string NewStartCode() override;

    // The host (with its port) of this run's own address, as a browser
    // sends it in "Host": a code or credential is handed out only there.
    // Empty: any of the server's hosts.
    void SetRunHost(const std::string& host) { runHost = host; }
    // The host names the pages are handed out at, over http and over https
    // (the web server's page hosts).
    void SetPageHosts(const std::string& http, const std::string& https)
    {
        pageHostHttp = http;
        pageHostHttps = https;
    }
    // The host of the addresses the person is handed outside the pages
    // (the log bundle's), when it is not the page host: a browser's login
    // is taken there too.
    void SetStateHost(const std::string& host) { stateHost = host; }
    // A browser's request for a login at another name of the port.
    bool IsForeignBrowserLogin(IWebserverGet* r) const;
    // The folder below the path that this run's pages and everything they
    // load are served from, in place of the build: drawn at random at each
    // start, so that no earlier program on the port (another user's, at a
    // host name every run shares) could have named an address of it and
    // left its own answer in the browser's cache there. Digits only: an
    // earlier run's page address (a numbered folder) leads to this run's.
    const std::string& PageFolder() const { return pageFolder; }
    static constexpr unsigned PAGE_FOLDER_DIGITS = 32;
    // The log's own hosts, below `below` over plain HTTP at that port (empty:
    // none; a browser's Download is then taken at the page's own host):
    // a browser's request for the log that the person did not type is sent
    // to one drawn for it, where no page can be, and where nothing a page or
    // an earlier download left in the browser goes. windows: they are of
    // another site than the pages, and the settings page opens its
    // Download in a window of its own (a frame of them would get no login
    // prompt); else in a frame.
    void SetLogHosts(const std::string& below, uint16 port, bool windows);
    // The label of a host of the log's own, drawn now: "log", then digits,
    // half of them drawn and half their mark under this run's key.
    static std::string DrawLogHostLabel();
    // host (a Host field) names a host of the log's own below a run's host
    // by a label this run drew.
    static bool IsDrawnLogHost(const char* host);
    // Where the log has no hosts of its own (no plain HTTP listener): a
    // browser's request for the log that the person did not type is sent
    // to `other`, another name of the https listener at that port (one the
    // certificate names, of another site than the pages), or the pages'
    // own name at a https port of the log's own (another origin), at an address
    // marked for it: "/log/", digits and "/" below the path, half of the
    // digits drawn and half their mark under this run's key. Only a window's own
    // navigation is taken there (the settings page opens its Download in
    // one), each mark once, in a realm of its own.
    void SetLogMarks(const std::string& other, uint16 port);
    // A mark drawn now.
    static std::string DrawLogPathMark();
    // The mark (lower case) of resource (below the path, a query allowed)
    // when it is a marked address of the log with a mark this run drew;
    // else empty. Public for the fuzz target.
    static std::string LogPathMark(const char* resource);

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

    const char* GetLogName() override { return "client"; }
    const char* GetLogDomain() override { return ""; }

    // Downloads running at once; one more is refused.
    static constexpr unsigned MAX_LOG_DOWNLOADS = 4;
    // The user name of the log download's Digest credentials.
    static constexpr const char* LOG_USER = "log";
    // Where the start page exchanges its one-time code, below the path.
    static constexpr const char* START_CODE_PATH = "/startcode";
    // Where the start page's server form is posted, below the path.
    static constexpr const char* SERVER_CHOICE_PATH = "/server";
    // The start page file's sweep of the origin, below the path.
    static constexpr const char* SWEEP_PATH = "/sweep";
    // The printed start address, which sweeps the origin before it leads
    // on to the start page, below the path.
    static constexpr const char* OPEN_PATH = "/open";

private:
    friend class AppClientSession;
    friend class TaskGetLog;
    friend class TaskLoginGet;
    friend class TaskSmallPost;
    friend class TaskStartCode;
    friend class TaskServerChoice;
    friend class TaskSweep;
    friend class TaskSweepAnswer;
    friend class TaskOpen;
    void Stop();
    void CheckDone();
    // A line for the person at the terminal, once in a run for each cause:
    // pages that keep asking do not fill the terminal.
    enum Told : unsigned { TOLD_OLD_CODE = 1, TOLD_EXPIRED_CODE = 2, TOLD_OLD_FORM = 4, TOLD_REPLACED_CODE = 8 };
    void TellOnce(Told cause, const char* line);
    bool IsRunHost(const char* host, bool tls) const;
    bool IsRunOrigin(const char* origin, bool tls) const;
    void LogDownloadStarted();
    void LogDownloadEnded();
    // Has the browser drop each cookie the request (below the path, at
    // below) carried.
    template <class R> void ExpireCookies(R* r, const char* below);
    // host (a Host field) is one of the log's own hosts.
    bool IsLogHost(const char* host) const;
    // An address of the log at a host of its own, drawn afresh.
    std::string FreshLogAddress(const char* resource);
    // A log host a download was had at: the browser keeps the login there
    // and would send it with every later request, a page's too.
    void LogHostUsed(const char* host);
    bool IsUsedLogHost(const char* host) const;
    // A mark the log was had at: the browser keeps the login for its realm.
    void LogMarkUsed(const std::string& mark);
    bool IsUsedLogMark(const std::string& mark) const;

    IIoMux* iomux;
    IWebserverPlugin* plugin = nullptr;
    istd::list<AppClientSession> sessions;
    unsigned pending = 0;
    unsigned downloads = 0;
    bool stopping = false;
    bool registered = true;
    UDebugReadLog* logFiles;
    UClient* user;
    std::string password;
    StartCode startCode;
    std::string runHost;
    std::string pageHostHttp, pageHostHttps, stateHost;
    std::string pageFolder;
    // The path the client is served below ("/client").
    std::string servedPath;
    std::string logHostsBelow;
    uint16 logHostPort = 0;
    std::set<std::string> usedLogHosts;
    std::set<std::string> usedLogMarks;
    unsigned told = 0;
};

// A configuration text with every secret a log reader should not see
// replaced by "***".
std::string ClientRedactConfig(const std::string& config);
