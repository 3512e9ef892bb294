#include "client/app_client_main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "appservice/api_relay.h"
#include "appservice/app_login.h"
#include "appservice/appproxy/appproxy.h"
#include "appservice/appwebsocket_client.h"
#include "appservice/launcherapihandler.h"
#include "appservice/login_guard.h"
#include "client/app_client_ringer.h"
#include "client/app_client_media.h"
#include "client/browser.h"
#include "client/contacts.h"
#include "client/client_plugin.h"
#include "client/phone_entry_points.h"
#include "client/service_password.h"
#include "client/signaling_app_websocket_client.h"
#include "client/start_code.h"
#include "client/url_handler.h"
#include "deviceio/client_media_config.h"
#include "network/client_tcp_socket.h"
#include "network/client_ud_socket.h"
#include "network/client_udp_socket.h"
#include "network/dns.h"
#include "network/tls/certificate_names.h"
#include "network/tls/ssl.h"
#include "network/tls_socket.h"
#include "runtime/encoders.h"
#include "runtime/identifiers.h"
#include "runtime/str.h"
#include "signaling/signaling_app.h"
#include "signaling/signaling_interfaces.h"
#include "webserver/app_service_args.h"
#include "webserver/plugin/webserver_plugin.h"

AppClientMain* app_client_main = nullptr;

namespace {

const char BUILD[] = "1611009";
const char VERSION[] = "16r1";
const char CLIENT_NAME[] = "Ordalis for iOS";
const char DEFAULT_RELAY[] = "\\\\.\\pipe\\ApiRelay";
// The page "/" leads to unless --default-path= names another.
const char ROOT_PAGE[] = "/client/trusted.htm";
constexpr unsigned APP_PASSWORD_LENGTH = 32;
constexpr size_t MAX_CERTIFICATE_FILE = 8192;
constexpr size_t START_URL_ROOM = 2048;

// The options the client reads itself.
enum OptionKind { O_FLAG, O_TEXT, O_INT };
struct OwnOption {
    const char* name;
    OptionKind kind;
    size_t offset;
};

#define OPT(n, k, field) { n, k, offsetof(AppClientOptions, field) }
const OwnOption OWN_OPTIONS[] = {
    OPT("--documents=", O_TEXT, documents),
    OPT("--apirelay=", O_TEXT, apirelay),
    OPT("--no-appproxy", O_FLAG, noAppproxy),
    OPT("--no-update-service", O_FLAG, noUpdateService),
    OPT("--turn-only", O_FLAG, turnOnly),
    OPT("--ice-no-host", O_FLAG, iceNoHost),
    OPT("--phoneload", O_FLAG, phoneLoad),
    OPT("--hd-video", O_FLAG, hdVideo),
    OPT("--record-rtp-stream", O_FLAG, recordRtpStream),
    OPT("--http-hostname=", O_TEXT, httpHostname),
    OPT("--https-cert=", O_TEXT, httpsCert),
    OPT("--autostart-settings-app=", O_TEXT, autostartSettingsApp),
    OPT("--server=", O_TEXT, server),
    OPT("--appsharing-num-updates=", O_INT, appsharingNumUpdates),
    OPT("--appsharing-jpeg-quality=", O_INT, appsharingJpegQuality),
    OPT("--appsharing-capture-timer=", O_INT, appsharingCaptureTimer),
    OPT("--appsharing-bitrate=", O_INT, appsharingBitrate),
    OPT("--appsharing-update-sum=", O_INT, appsharingUpdateSum),
    OPT("--appsharing-wait-milliseconds-ack=", O_INT, appsharingWaitAck),
    OPT("--media-drop-packets-tx=", O_INT, mediaDropPacketsTx),
    OPT("--media-drop-packets-rx=", O_INT, mediaDropPacketsRx),
    OPT("--exec-interval=", O_INT, execInterval),
};
#undef OPT

bool ReadSmallFile(const std::string& path, size_t max, std::string* out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 && out->size() < max) out->append(buf, (size_t)n);
    close(fd);
    if (out->size() > max) out->resize(max);
    return n >= 0;
}

// The certificate file holds the private key: owner-only. One that others
// may read is closed, and the log says so, since the key may have been read.
void KeepPrivate(const std::string& path)
{
    // Without waiting: a FIFO in the file's place would hold the start.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) {
        unsigned was = (unsigned)(st.st_mode & 07777);
        if (fchmod(fd, 0600) == 0)
            debug->printf("ordalis: %s was open to other users (mode %04o); set to 0600", path.c_str(), was);
        else
            debug->printf("ordalis: %s is open to other users (mode %04o) and cannot be set to 0600 (%s)",
                          path.c_str(), was, strerror(errno));
    }
    close(fd);
}

// Made only when no file is there (never through a link someone placed),
// owner-only from the first byte.
bool WriteNewFile(const std::string& path, const std::string& data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const char* p = data.data();
    size_t left = data.size();
    while (left) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            unlink(path.c_str());
            return false;
        }
        p += n;
        left -= (size_t)n;
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(path.c_str());
        return false;
    }
    return true;
}

std::string UrlEncoded(const std::string& text, size_t room)
{
    if (room == 0) return "";
    std::string out(room, 0);
    int n = url_encode(text.c_str(), &out[0], (int)room);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

// Whether a TCP listener could be bound the way the server binds it.
bool TryBind(bool v6, uint16 port, int* error)
{
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_storage a = {};
    socklen_t len;
    if (v6) {
        sockaddr_in6* s6 = (sockaddr_in6*)&a;
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = in6addr_loopback;
        s6->sin6_port = htons(port);
        len = sizeof(*s6);
    }
    else {
        sockaddr_in* s4 = (sockaddr_in*)&a;
        s4->sin_family = AF_INET;
        s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s4->sin_port = htons(port);
        len = sizeof(*s4);
    }
    bool ok = bind(fd, (sockaddr*)&a, len) == 0 && listen(fd, 1) == 0;
    *error = ok ? 0 : errno;
    close(fd);
    return ok;
}

// What kept the last try from starting: "port 10008 on 127.0.0.1: Address
// already in use", or the plugin socket's folder.
std::string WhyStartFailed(bool disableHttp, uint16 http, uint16 https, const char* socketPath)
{
    std::vector<uint16> ports;
    if (!disableHttp) ports.push_back(http);
    ports.push_back(https);
    for (uint16 port : ports) {
        int e4 = 0, e6 = 0;
        bool ok4 = TryBind(false, port, &e4);
        bool ok6 = TryBind(true, port, &e6);
        if (e4 == EADDRINUSE || (!ok4 && !ok6)) return "port " + std::to_string(port) + " on 127.0.0.1: " + strerror(e4);
        if (e6 == EADDRINUSE) return "port " + std::to_string(port) + " on ::1: " + strerror(e6);
    }
    std::string socket = socketPath ? socketPath : "";
    size_t slash = socket.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : socket.substr(0, slash);
    if (!socket.empty() && access(folder.c_str(), W_OK | X_OK) != 0)
        return "plugin socket " + socket + ": " + strerror(errno);
    return "the web server could not start (see the log above)";
}

// What keeps the API relay from listening on its path: "belongs to another
// user (uid 1001)", or the folder's error.
std::string WhyRelayFailed(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (st.st_uid != getuid())
            return "the path belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        if (!S_ISSOCK(st.st_mode)) return "a file that is not a socket is in the way";
    }
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (access(folder.c_str(), W_OK | X_OK) != 0) return strerror(errno);
    return "the socket could not be made (see the log above)";
}


}  // namespace

// The web server's own login (the system client's) counted with every
// other login of the program, on the installed guard.
class WebserverLogins final : public IWebserverLoginGuard {
public:
    Turn Ask(const char* address, uint16 port, bool encrypted, bool page, UWebserverLoginTurn* user) override
    {
        std::unique_ptr<Waiting>& w = waiting[user];
        if (!w) w.reset(new Waiting(this, user));
        if (LoginGuard::AskInstalled(LoginPeer::OfServed(address, port, encrypted, Sender(page)), w.get()) ==
            LoginGuard::Turn::Wait)
            return Turn::Wait;
        waiting.erase(user);
        return Turn::Now;
    }
    void Withdraw(UWebserverLoginTurn* user) override
    {
        auto it = waiting.find(user);
        if (it == waiting.end()) return;
        LoginGuard::WithdrawInstalled(it->second.get());
        waiting.erase(it);
    }
    void Counted(const char* address, uint16 port, bool encrypted, bool page, bool right) override
    {
        // The comparison was made already; the guard learns its outcome.
        LoginGuard::CheckInstalled(LoginPeer::OfServed(address, port, encrypted, Sender(page)), { "" },
                                   [&](const char*) { return right; });
    }

private:
    static LoginSender Sender(bool page) { return page ? LoginSender::Page : LoginSender::Program; }

    struct Waiting : ULoginTurn {
        Waiting(WebserverLogins* owner, UWebserverLoginTurn* user) : owner(owner), user(user) {}
        void LoginTurn() override
        {
            UWebserverLoginTurn* u = user;
            WebserverLogins* o = owner;
            o->waiting.erase(u);   // deletes this
            u->WebserverLoginTurn();
        }
        WebserverLogins* owner;
        UWebserverLoginTurn* user;
    };
    std::map<UWebserverLoginTurn*, std::unique_ptr<Waiting>> waiting;
};

class AppClientMainWebserverBindFailed;
class AppClientMainRelayFailed;

void AppClientFillMediaConfig(const AppClientOptions& opts, const std::string& certificate, ClientMediaConfig* c)
{
    c->turnOnly = opts.turnOnly;
    c->iceNoHost = opts.iceNoHost;
    c->appSharingNumUpdates = opts.appsharingNumUpdates;
    c->appSharingCaptureTimer = (unsigned)opts.appsharingCaptureTimer;
    // The bitrate is kept twice: as configured and as currently used.
    c->appSharingBitrate = (unsigned)opts.appsharingBitrate;
    c->appSharingCurrentBitrate = (unsigned)opts.appsharingBitrate;
    c->appSharingJpegQuality = opts.appsharingJpegQuality;
    c->appSharingUpdateSum = opts.appsharingUpdateSum;
    c->appSharingAckWait = (unsigned)opts.appsharingWaitAck;
    c->mediaDropPacketsTx = opts.mediaDropPacketsTx;
    c->mediaDropPacketsRx = opts.mediaDropPacketsRx;
    c->phoneLoad = opts.phoneLoad;
    c->hdVideo = opts.hdVideo;
    c->execInterval = (unsigned)opts.execInterval;
    c->recordRtpStream = opts.recordRtpStream;
    c->certificate = certificate;
}

void AppClientParseOptions(int argc, char** argv, AppClientOptions* opts, std::vector<std::string>* rest)
{
    for (int i = 0; i < argc; i++) {
        const char* a = argv[i];
        if (!strcmp(a, "--no-plain-http")) {
            opts->plainHttp = false;
            continue;
        }
        // Without plain HTTP listeners (the web server's own option, passed
        // on to it) no plain address leads anywhere: every address the
        // program gives is https, as with --no-plain-http.
        if (!strcmp(a, "--disable-http")) opts->plainHttp = false;
        bool taken = false;
        for (const OwnOption& o : OWN_OPTIONS) {
            size_t n = strlen(o.name);
            if (o.kind == O_FLAG ? strcmp(a, o.name) != 0 : strncmp(a, o.name, n) != 0) continue;
            char* field = (char*)opts + o.offset;
            if (o.kind == O_FLAG)
                *(bool*)field = true;
            else if (o.kind == O_TEXT)
                *(std::string*)field = a + n;
            else
                *(int*)field = atoi(a + n);
            taken = true;
            break;
        }
        if (!taken) rest->push_back(a);
    }
}

AppClientMain::AppClientMain(IIoMux* iomux, UAppClientMain* platform, int argc, char** argv)
    : iomux(iomux), platform(platform)
{
    app_client_main = this;
    contacts_set_platform(platform);
    dns = IDns::Create(iomux);
    udp = CreateClientUDPSocketProvider();
    tcp = CreateClientTCPSocketProvider();
    tls = CreateTLSSocketProvider(tcp);
    local = CreateClientUDSocketProvider();

    AppClientParseOptions(argc, argv, &opts, &rest);
    bool appPasswordGiven = false;
    for (const std::string& r : rest)
        if (!r.compare(0, 15, "--app-password=")) appPasswordGiven = true;
    if (!appPasswordGiven) {
        // The web server's own password: it guards the local login and the
        // certificate exchange, and is never shown.
        char password[APP_PASSWORD_LENGTH + 1];
        random_chars(password, APP_PASSWORD_LENGTH, 0);
        password[APP_PASSWORD_LENGTH] = 0;
        std::string option(webserver_password_option_size(password), 0);
        webserver_password_to_option(password, &option[0]);
        option.resize(strlen(option.c_str()));
        appPasswordOption = "--app-password=" + option;
        memset(password, 0, sizeof(password));
        rest.push_back(appPasswordOption);
    }
    else {
        for (const std::string& r : rest)
            if (!r.compare(0, 15, "--app-password=")) appPasswordOption = r;
    }
    {
        std::string plain = appPasswordOption.substr(15);
        appPasswordOptionSecret.Set(plain);
        webserver_password_from_option(&plain[0]);
        appPasswordSecret.Set(plain.c_str());
        std::fill(plain.begin(), plain.end(), 0);
    }
    if (opts.apirelay.empty()) opts.apirelay = DEFAULT_RELAY;
    // "/" gets a page of its own rather than 400: at the https port it is
    // the address the start page file has the person open once to accept
    // the certificate.
    if (std::none_of(rest.begin(), rest.end(),
                     [](const std::string& r) { return !r.compare(0, 15, "--default-path="); }))
        rest.push_back(std::string("--default-path=") + ROOT_PAGE);
    pristine = rest;
    for (std::string& r : rest) restArgv.push_back(&r[0]);
    args = ParseAppServiceArgs((int)restArgv.size(), restArgv.data());
    servicePassword = ServicePassword();
    servicePasswordSecret.Set(servicePassword);
    // What pages are given in place of the service password, taken by every
    // login that takes the service password.
    runCredentialSecret.Set(RunCredential());
    AppLoginAcceptAlso(servicePassword.c_str(), RunCredential().c_str());
    httpPort = args->httpPort;
    httpsPort = args->httpsPort;

    // One count of wrong passwords for every login of this program.
    loginGuard = new LoginGuard(iomux);
    loginGuard->Install();

    registry = new DebugLogFlags();
    registry->SetLogFlags(nullptr, nullptr, args->logFlags, args->disableHexdumps, nullptr);

    debug->printf("start browser");
    browser = new Browser(iomux, platform, registry, opts.documents);
    args->logFlags = registry->defaultFlags;
    registry->AddInstance("browser", "", browser);
    phone_set_browser(browser);

    if (!LoadCertificate()) {
        // Ends the loop once it runs, with the failure named.
        iomux->SetExec(static_cast<UIoExecSubclass<AppClientMainWebserverBindFailed>*>(this), nullptr);
        return;
    }
    mediaConfig = new ClientMediaConfig();
    AppClientFillMediaConfig(opts, certificate, mediaConfig);
    browser->SetMediaConfig(mediaConfig);

    plugins = CreateWebserverPluginProvider();
    debug->printf("start webserver");
    MakeWebserver();
}

// Why the file given as the web server's certificate cannot serve, or an
// empty text when it can.
std::string AppClientMain::CheckGivenCertificate(ISSLProvider* ssl, const std::string& file)
{
    std::string pem;
    if (!ReadSmallFile(file, MAX_CERTIFICATE_FILE + 1, &pem)) return strerror(errno);
    if (pem.size() > MAX_CERTIFICATE_FILE)
        return "larger than " + std::to_string(MAX_CERTIFICATE_FILE) + " bytes";
    CertificateInfo info;
    int result = pem.empty() ? CERTIFICATE_PARSING_FAILED
                             : ssl->ValidateCertificate(browser, pem.data(), pem.size(), &info, true, false);
    std::fill(pem.begin(), pem.end(), 0);
    return CertificateFault(result);
}

std::string AppClientMain::CertificateFault(int result)
{
    switch (result) {
    case CERTIFICATE_VALID: return "";
    case CERTIFICATE_PARSING_FAILED: return "not a PEM certificate (the file holds a certificate and its key)";
    case CERTIFICATE_PUBLIC_KEY_INVALID: return "the certificate's public key cannot be read";
    case CERTIFICATE_PRIVATE_KEY_INVALID: return "no private key after the certificate";
    case CERTIFICATE_KEY_UNUSABLE: return "the private key does not belong to the certificate";
    default: return "not a usable certificate with its key";
    }
}

std::string AppClientCertificateFile(const std::string& documents)
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    return documents + "/cert" + std::to_string(tm.tm_year + 1900) + ".pem";
}

bool AppClientMain::LoadCertificate()
{
    std::string path = AppClientCertificateFile(opts.documents);
    certificateFile = path;
    ISSLProvider* ssl = GetSSLProvider();
    KeepPrivate(path);
    struct stat placed;
    // Anything but a file (a FIFO would be waited on for ever) is set aside
    // as an unusable certificate is.
    bool regular = stat(path.c_str(), &placed) != 0 || S_ISREG(placed.st_mode);
    if (!regular || ReadSmallFile(path, MAX_CERTIFICATE_FILE, &certificate)) {
        CertificateInfo info;
        int result = !regular ? CERTIFICATE_PARSING_FAILED
                              : ssl->ValidateCertificate(browser, certificate.data(), certificate.size(), &info, true,
                                                         false);
        if (result != CERTIFICATE_VALID) {
            // It may be one the person placed there (their own certificate,
            // its key forgotten): set aside under a name of its own, not
            // lost, and what it lacks is said.
            std::fill(certificate.begin(), certificate.end(), 0);
            certificate.clear();
            std::string aside;
            for (int n = 0; n < 100 && aside.empty(); n++) {
                std::string name = path + ".unusable" + (n ? "." + std::to_string(n) : std::string());
                struct stat st;
                if (lstat(name.c_str(), &st) != 0 && errno == ENOENT && rename(path.c_str(), name.c_str()) == 0)
                    aside = name;
            }
            std::string why = regular ? CertificateFault(result) : "it is not a regular file";
            if (!aside.empty())
                debug->printf("ordalis: %s is not a usable certificate with its key (%s): it is kept as %s, and a new "
                              "one is made",
                              path.c_str(), why.c_str(), aside.c_str());
            else
                debug->printf("ordalis: %s is not a usable certificate with its key (%s) and cannot be set aside "
                              "(%s): it is kept as it is",
                              path.c_str(), why.c_str(), strerror(errno));
        }
    }
    if (certificate.empty()) {
        size_t length = 0;
        char* made = ssl->CreateCertificate(browser, &length, 0);
        if (made) {
            certificate.assign(made, length);
            memset(made, 0, length);
            free(made);
            if (!WriteNewFile(path, certificate))
                debug->printf("ordalis: cannot write %s (%s); the certificate lasts for this run only", path.c_str(),
                              strerror(errno));
        }
    }
    serverCertificate = certificate;
    if (!opts.httpsCert.empty()) {
        // The user's own certificate, or no start: a server on another
        // certificate than the one asked for, or on one no handshake can use,
        // only looks as if it served.
        std::string why = CheckGivenCertificate(ssl, opts.httpsCert);
        if (!why.empty()) {
            failed = true;
            failure = "--https-cert=" + opts.httpsCert + ": " + why;
            return false;
        }
        serverCertificate.clear();
        ReadSmallFile(opts.httpsCert, MAX_CERTIFICATE_FILE, &serverCertificate);
    }
    else if (!certificate.empty()) {
        std::string b64(certificate.size() * 4 / 3 + 8, 0);
        int n = base64_encode(certificate.data(), &b64[0], (int)certificate.size());
        b64.resize((size_t)n);
        platform->SetCertificate(b64.c_str());
    }
    if (!serverCertificate.empty())
        ssl->ValidateCertificate(browser, serverCertificate.data(), serverCertificate.size(), &servedNames, false,
                                 false);
    return true;
}

static std::string InAddress(const std::string& host);

void AppClientMain::MakeWebserver()
{
    webserver = new Webserver(iomux, tcp, tls, local, args);
    webserver->SetRestrictToAllowedAddresses(true);
    if (!webserverLogins) webserverLogins = new WebserverLogins;
    webserver->SetLoginGuard(webserverLogins);
    if (!serverCertificate.empty()) {
        webserver->SetServerCertificate(webserver->GetServerPassword(), serverCertificate.data(),
                                        serverCertificate.size(), opts.httpHostname.c_str());
        GetSSLProvider()->SetDefaultClientCertificate(webserver, serverCertificate.data(), serverCertificate.size());
    }
    // Without plain HTTP listeners, and no other name of this machine
    // that the certificate names, the Download's marked addresses are at
    // the pages' name on a port of their own.
    if (args->disableHttp && LogMarkName(InAddress(opts.httpHostname), false).empty()) webserver->WantLogPort();
    registry->AddInstance("webserver", "", webserver);
    webserver->Start(this);
}

AppClientMain::~AppClientMain()
{
    debug->printf("shutdown complete, deleting services");
    phone_set_browser(nullptr);
    if (browser) browser->SetSignalingApp(nullptr, nullptr, nullptr);
    // The service tells the signaling app that its instance is gone.
    delete signaling;
    if (app) {
        if (registry) registry->RemoveInstance(static_cast<SignalingAppRelayLog*>(app));
        delete app;
    }
    delete signalingConfig;
    delete websocketClients;
    if (webserver) {
        delete ringer;
        delete urlHandler;
        if (medialib) registry->RemoveInstance(medialib);
        delete medialib;
        delete launcher;
        delete apirelay;
        delete appproxy;
        delete client;
        delete browser;
        browser = nullptr;
        delete webserver;
    }
    delete browser;
    if (registry && listening) registry->RemoveListener(this);
    delete registry;
    delete loginGuard;
    delete webserverLogins;
    delete plugins;
    delete local;
    delete tls;
    delete tcp;
    delete udp;
    delete dns;
    delete mediaConfig;
    std::fill(certificate.begin(), certificate.end(), 0);
    std::fill(serverCertificate.begin(), serverCertificate.end(), 0);
    AppLoginAcceptAlso(nullptr, nullptr);
    std::fill(servicePassword.begin(), servicePassword.end(), 0);
    std::fill(appPasswordOption.begin(), appPasswordOption.end(), 0);
    for (auto* list : { &rest, &pristine, &retryArgs })
        for (std::string& r : *list) std::fill(r.begin(), r.end(), 0);
    contacts_set_platform(nullptr);
    debug->printf("deleting services complete");
    if (app_client_main == this) app_client_main = nullptr;
}

void AppClientMain::LogFlagsChanged(DebugLogFlags* r, const char* name, const char* domain, uint64 flags,
                                    bool disableHexdumps, UDebugLogFlags* origin)
{
    platform->LogFlagsChanged(r, name, domain, flags, disableHexdumps, origin);
}

void AppClientMain::WebserverInitDone(uint16 http, uint16 https)
{
    debug->printf("InitWebserver::WebserverInitDone Ports %d,%d", (int)http, (int)https);
    if ((!http && !args->disableHttp) || !https) {
        iomux->SetExec(static_cast<UIoExecSubclass<AppClientMainWebserverBindFailed>*>(this), nullptr);
        return;
    }
    httpPort = http;
    httpsPort = https;
    loginGuard->ServedAt(http, https);
    // Only the start address's portsChanged would tell otherwise, and a
    // person reads the terminal, not the address.
    if (retries && !firstPortTrouble.empty()) {
        debug->printf("ordalis: %s; the web server uses http port %u and https port %u instead of %u and %u",
                      firstPortTrouble.c_str(), http, https, askedHttpPort, askedHttpsPort);
        firstPortTrouble.clear();
    }
    // A machine without ::1 (or without 127.0.0.1) has the server at the
    // other address alone.
    const bool v4 = webserver && webserver->TlsListensOn(false), v6 = webserver && webserver->TlsListensOn(true);
    const char* at = v4 == v6 ? "127.0.0.1 and ::1" : v4 ? "127.0.0.1" : "::1";
    if (args->disableHttp)
        debug->printf("ordalis: web server on %s, https port %u (no plain HTTP: --disable-http)", at, https);
    else
        debug->printf("ordalis: web server on %s, http port %u, https port %u", at, http, https);
    // The https addresses work in a browser only once it trusts the
    // certificate: one made here is trusted by nobody yet.
    if (!opts.plainHttp && opts.httpsCert.empty() && !certificateFile.empty())
        debug->printf("ordalis: the https addresses use %s, a certificate made here, which a browser trusts only "
                      "once you add it (the README's \"Trusting certificates\" says how), or give "
                      "--https-cert=FILE with one your browser trusts",
                      certificateFile.c_str());
    // One of the person's own is taken as it is, but at a name it does not
    // name every https address the program gives fails: as the start
    // refuses such a name with the certificate made here, it is said. A
    // browser reads the names in the subject alternative names alone; a
    // tool may still take the subject's common name (curl does, when there
    // are no alternative names), so only that a tool may refuse is said.
    const std::string pagesName = InAddress(opts.httpHostname);
    if (!opts.plainHttp && !opts.httpsCert.empty() && !CertificateNamesHost(servedNames, pagesName))
        debug->printf("ordalis: warning: the certificate of --https-cert=%s does not name %s, the name of the https "
                      "addresses: a browser warns at each of them, and tools that check names (curl) may refuse "
                      "them; give one that names %s in its subject alternative names (DNS: for a name, IP: for an "
                      "address)",
                      opts.httpsCert.c_str(), pagesName.c_str(), pagesName.c_str());
    if (!started) {
        started = true;
        StartServices();
    }
}

void AppClientMain::IoExec(AppClientMainWebserverBindFailed*, void*)
{
    // The start failed before there was a server (the certificate).
    if (!webserver && failed) {
        iomux->OnShutdown();
        return;
    }
    registry->RemoveInstance(webserver);
    delete webserver;
    webserver = nullptr;
    // A server told to close while it started reports no ports either: that
    // is the stop that was asked for.
    if (browser->IsShuttingDown()) return;
    // Other ports help only when ports were the trouble: a plugin socket
    // that cannot be made fails every try alike.
    std::string why = WhyStartFailed(args->disableHttp, httpPort, httpsPort, args->webserver);
    if (why.compare(0, 5, "port ") != 0) {
        failed = true;
        failure = why;
        iomux->OnShutdown();
        return;
    }
    if (!retries) {
        askedHttpPort = httpPort;
        askedHttpsPort = httpsPort;
        firstPortTrouble = why;
    }
    if (++retries > MAX_BIND_RETRIES) {
        failed = true;
        failure = "no web server after " + std::to_string(retries) + " tries, the last on ports " +
                  std::to_string(httpPort) + "," + std::to_string(httpsPort) + ": " +
                  WhyStartFailed(args->disableHttp, httpPort, httpsPort, args->webserver);
        iomux->OnShutdown();
        return;
    }
    unsigned step = (httpPort + 1 == httpsPort || httpsPort + 1 == httpPort) ? 2 : 1;
    if ((unsigned)httpPort + step > 65535 || (unsigned)httpsPort + step > 65535) {
        failed = true;
        failure = "no free ports above " + std::to_string(httpPort) + "," + std::to_string(httpsPort);
        iomux->OnShutdown();
        return;
    }
    httpPort = (uint16)(httpPort + step);
    httpsPort = (uint16)(httpsPort + step);
    // The server undoes the password's disguise in place, in the argument
    // text: every try reads fresh copies, with the new ports last.
    retryArgs = pristine;
    retryArgs.push_back("--http=" + std::to_string(httpPort));
    retryArgs.push_back("--https=" + std::to_string(httpsPort));
    std::vector<char*> v;
    for (std::string& a : retryArgs) v.push_back(&a[0]);
    ParseAppServiceArgsInto(args, (int)v.size(), v.data());
    debug->printf("start webserver again with ports %d,%d", (int)httpPort, (int)httpsPort);
    MakeWebserver();
}

// The services that reach the relay by its path would meet whatever else
// listens there: without the relay the start has failed.
void AppClientMain::ApiRelayLocalSocketFailed(const char*)
{
    iomux->SetExec(static_cast<UIoExecSubclass<AppClientMainRelayFailed>*>(this), nullptr);
}

void AppClientMain::IoExec(AppClientMainRelayFailed*, void*)
{
    if (failed || browser->IsShuttingDown()) return;
    failed = true;
    failure = "API relay socket " + opts.apirelay + ": " + WhyRelayFailed(opts.apirelay);
    iomux->OnShutdown();
}

// The host name as it stands in an address, as a browser writes it there
// and in "Host" and "Origin" (which are compared with it as text): an IP
// literal in the one form a browser gives it, an IPv6 one in brackets with
// lower-case hexadecimal groups and the longest run of zero groups left
// out ("0:0:0:0:0:0:0:1" is "[::1]"); any other name as given.
static std::string InAddress(const std::string& host)
{
    // The program hands on only names taken there, in that form already.
    std::string why, taken = StartCode::LocalHostName(host, &why);
    if (!taken.empty()) return taken;
    std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2)
                                                                                    : host;
    in6_addr v6;
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
        unsigned groups[8];
        for (int i = 0; i < 8; i++) groups[i] = (unsigned)v6.s6_addr[2 * i] << 8 | v6.s6_addr[2 * i + 1];
        int run = -1, runLength = 1;
        for (int i = 0; i < 8;) {
            int j = i;
            while (j < 8 && groups[j] == 0) j++;
            if (j - i > runLength) {
                run = i;
                runLength = j - i;
            }
            i = j == i ? i + 1 : j;
        }
        std::string out = "[";
        char group[8];
        for (int i = 0; i < 8; i++) {
            if (i == run) {
                out += i == 0 ? "::" : ":";
                i += runLength - 1;
                continue;
            }
            snprintf(group, sizeof(group), "%x", groups[i]);
            out += group;
            if (i < 7) out += ":";
        }
        return out + "]";
    }
    in_addr v4;
    if (host.find_first_of(" \t\n") == std::string::npos && inet_aton(host.c_str(), &v4)) return inet_ntoa(v4);
    if (host.find(':') == std::string::npos || (!host.empty() && host[0] == '[')) return host;
    return "[" + host + "]";
}

std::string AppClientMain::Local(const char* scheme, const char* path) const
{
    const char* s = opts.plainHttp ? "" : "s";
    unsigned port = opts.plainHttp ? httpPort : httpsPort;
    return std::string(scheme) + s + "://" + InAddress(opts.httpHostname) + ":" + std::to_string(port) + path;
}

// The name the log's marked addresses are at where there are no plain
// HTTP listeners: another name than the pages' one that reaches the https
// listener (the loopback names it is bound to, and "localhost", which the
// browser takes for both) and that the served certificate names, so the
// browser takes the window there as it takes the pages. Empty: none. For
// pages at an address "localhost" comes first, for pages at a name the
// addresses. With served false, whether the https listener is up at the
// name is not asked (to tell the start why none was found).
std::string AppClientMain::LogMarkName(const std::string& pages, bool served) const
{
    const bool atAddress = pages == "127.0.0.1" || pages == "[::1]";
    const char* const byName[] = { "127.0.0.1", "[::1]", "localhost" };
    const char* const byAddress[] = { "localhost", "127.0.0.1", "[::1]" };
    for (const char* name : atAddress ? byAddress : byName) {
        if (!ascii_casecmp(name, pages.c_str())) continue;
        if (served && !strcmp(name, "127.0.0.1") && !(webserver && webserver->TlsListensOn(false))) continue;
        if (served && !strcmp(name, "[::1]") && !(webserver && webserver->TlsListensOn(true))) continue;
        // The browser tries each loopback address for "localhost".
        if (served && !strcmp(name, "localhost") &&
            !(webserver && (webserver->TlsListensOn(false) || webserver->TlsListensOn(true))))
            continue;
        if (CertificateNamesHost(servedNames, name)) return name;
    }
    return std::string();
}

// The address the start page is opened at. Over plain HTTP at "localhost",
// or at a name below it, each run has a host of its own below that name,
// drawn afresh (a browser takes every name under "localhost" for the
// loopback): an origin nobody served before, so that nothing an earlier
// program on the port left in the browser for the origin (a page kept
// open, a worker, cached scripts, cookies) belongs to it. Over HTTPS the
// name stays the certificate's.
std::string AppClientMain::RunAddress()
{
    unsigned port = opts.plainHttp ? httpPort : httpsPort;
    return std::string(opts.plainHttp ? "http" : "https") + "://" +
           (opts.plainHttp ? RunHost() : InAddress(opts.httpHostname)) +
           ":" + std::to_string(port);
}

// The run's own host below "localhost" or a name below it; an address of
// the loopback (127.0.0.1, ::1) as given:
// no name can be drawn below it that a browser would take for the loopback.
std::string AppClientMain::RunHost()
{
    std::string host = InAddress(opts.httpHostname);
    static const char LOCALHOST[] = "localhost";
    const size_t n = sizeof(LOCALHOST) - 1;
    bool below = host.size() > n + 1 && host[host.size() - n - 1] == '.' &&
                 !ascii_casecmp_n(host.c_str() + host.size() - n, LOCALHOST, (int)n);
    if (!ascii_casecmp_n(host.c_str(), LOCALHOST, (int)n + 1) || below) host = RunLabel() + "." + host;
    return host;
}

// The label of the run's own hosts, drawn at the first use.
const std::string& AppClientMain::RunLabel()
{
    if (runLabel.empty()) {
        static const char DIGITS[] = "0123456789abcdef";
        uint8 bits[StartCode::RUN_LABEL_DIGITS / 2];
        random_bytes(bits, sizeof(bits));
        runLabel = "run";
        for (uint8 b : bits) {
            runLabel += DIGITS[b >> 4];
            runLabel += DIGITS[b & 15];
        }
    }
    return runLabel;
}

// The host of the plain HTTP addresses the person or the system hands a
// browser by themselves, outside the pages (the log bundle's, which a
// terminal opens with a click, the certificate repair page): the run's own
// host, and at a name every run shares (127.0.0.1, ::1) one below
// "localhost" all the same. A worker an
// earlier occupant of the port left for the shared name would stand before
// such an address and show a page of its own there (one asking for the
// service password, a certificate to trust); only the start page file's
// sweep clears it, and these are not opened through it.
std::string AppClientMain::StateHost()
{
    std::string run = RunHost();
    return StartCode::IsRunHost(run) ? run : RunLabel() + ".localhost";
}

// An address of the local services for the browser's pages: at the run's
// own host, the start page's, so that the whole session the start page
// leads to (the PBX's app through the app proxy, the settings page) shares
// its origin and what the tab holds for it.
std::string AppClientMain::RunLocal(const char* scheme, const char* path)
{
    std::string run = RunAddress();
    return std::string(scheme) + run.substr(run.find("://") - (opts.plainHttp ? 0 : 1)) + path;
}

void AppClientMain::StartServices()
{
    const char* webserverSocket = args->webserver;
    const std::string& password = servicePassword;

    debug->printf("start client");
    client = new Client(iomux, plugins, local, webserverSocket, "/client", platform, browser, password.c_str());
    browser->SetClient(client);
    registry->AddInstance("client", "", client);

    debug->printf("start appproxy");
    std::string cache = opts.documents + "/appproxy/";
    if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) debug->printf("CreateDirectory failed \"%s\"", cache.c_str());
    AppServiceParams proxyParams;
    proxyParams.serviceID = "appproxy";
    proxyParams.logFlags = args->logFlags;
    appproxy = new AppProxyService(iomux, local, plugins, tcp, tls, &proxyParams, browser, opts.plainHttp);
    registry->AddInstance("appproxy", "", appproxy, appproxy);
    AppInstanceParams proxyApp;
    proxyApp.appName = "appproxy";
    proxyApp.appDomain = "localhost";
    proxyApp.webserver = webserverSocket;
    proxyApp.webserverPath = "/appproxy";
    proxyApp.workingPath = cache.c_str();
    // The instance logs from its start: the flags set before it existed
    // reached only the service.
    proxyApp.logFlags = args->logFlags;
    appproxy->AppStart(&proxyApp);
    std::string proxyAddress = RunLocal("http", "/appproxy/ext/");
    browser->SetAppProxy(appproxy, proxyAddress.c_str());
    browser->AllowProxyOrigin(opts.server.c_str());

    debug->printf("start apirelay");
    AppServiceParams relayParams;
    relayParams.serviceID = "apirelay";
    apirelay = new ApiRelayService(iomux, local, plugins, &relayParams, opts.apirelay.c_str());
    apirelay->SetLocalSocketUser(this);
    registry->AddInstance("apirelay", "", apirelay, apirelay);
    AppInstanceParams relayApp;
    relayApp.appName = "apirelay";
    relayApp.appDomain = "localhost";
    relayApp.appPassword = password.c_str();
    relayApp.webserver = webserverSocket;
    relayApp.webserverPath = "apirelay";
    apirelay->AppStart(&relayApp);

    debug->printf("start launcherapi");
    // Programs hand addresses to the client only where a platform gives the
    // handler a socket; this one gives none.
    urlHandler = new UrlHandler(iomux, local, nullptr);
    registry->AddInstance(urlHandler->GetLogName(), urlHandler->GetLogDomain(), urlHandler);
    std::string relayAddress = Local("ws", "/apirelay/local");
    AppServiceParams launcherParams;
    launcherParams.serviceID = "launcherapi";
    launcher = new LauncherApiHandlerService(iomux, nullptr, local, tcp, tls, dns, &launcherParams,
                                             relayAddress.c_str(), password.c_str(), CLIENT_NAME,
                                             opts.apirelay.c_str());
    registry->AddInstance("launcherapi", "", launcher, launcher);
    AppInstanceParams launcherApp;
    launcherApp.appName = "launcherapi";
    launcherApp.appDomain = "localhost";
    launcher->AppStart(&launcherApp);
    launcherApi = launcher->GetInstance();
    if (launcherApi) urlHandler->SetLauncherApi(launcherApi);
    if (launcherApi) {
        launcherApi->SetClose(true);
        launcherApi->AddUser(browser);
        // In the run's page folder: a page an earlier program on the port
        // left in the browser's cache at the plain address would open in
        // its place, with the session of the tab that opens it.
        const std::string settings = "/client/" + client->PageFolder() + "/config.htm";
        launcherApi->SetConfigApp(RunLocal("http", settings.c_str()).c_str());
        launcherApi->SetNoPushAutostart(true);
        launcherApi->SetAutoOffline(true, false);
        browser->AddNotificationUser(browser);
        browser->AddLauncherApi(launcherApi);
    }
    else
        debug->printf("ordalis: the launcher API did not start");

    // The address book, on the launcher's relay client.
    if (LauncherApiHandler* relayClient = launcher->GetInstance()) {
        debug->printf("start contactsSearch");
        new ContactsSearchApiProvider(relayClient, platform);
        debug->printf("start contactsLookup");
        new ContactsLookupApiProvider(relayClient, platform);
    }

    debug->printf("start ringer");
    ringer = new AppClientRinger(iomux, plugins, local, webserverSocket, "/ringer", mediaConfig, password.c_str());
    registry->AddInstance(ringer->GetLogName(), ringer->GetLogDomain(), ringer);
    debug->printf("start medialib");
    AppClientMediaOptions mediaOptions;
    mediaOptions.password = password.c_str();
    mediaOptions.webserver = webserverSocket;
    mediaOptions.logFlags = args->logFlags;
    medialib = new AppClientMedia(iomux, plugins, local, udp, tcp, tls, mediaOptions, mediaConfig);
    registry->AddInstance("medialib", "", medialib);

    if (browser->SignalingApp()) {
        debug->printf("start signaling");
        websocketClients = new SignalingAppWebsocketClientProvider(iomux, tcp, tls != nullptr, dns);
        signalingConfig = new SignalingServiceConfig;
        signalingConfig->udp = udp;
        signalingConfig->tcp = tcp;
        signalingConfig->tls = tls;
        signalingConfig->dtls = medialib->SrtpContext();
        signalingConfig->turnOnly = opts.turnOnly;
        signalingConfig->iceNoHost = opts.iceNoHost;
        AppServiceParams signalingParams;
        signalingParams.serviceID = "signaling";
        // Calls share the bridge's media provider, DTLS-SRTP context and
        // device I/O, so that they have sound.
        signaling = ISignalingService::Create(iomux, local, tcp, tls, plugins, websocketClients,
                                              medialib->MediaProvider(), signalingConfig, medialib->AudioIo(), ringer->GetRingerIo(),
                                              medialib->GetVideoIo(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                              &signalingParams);
        AppInstanceParams signalingApp;
        signalingApp.appName = "signaling";
        signalingApp.appDomain = "localhost";
        signalingApp.appPassword = password.c_str();
        signalingApp.webserver = webserverSocket;
        signalingApp.webserverPath = "/signaling";
        // The signaling app keeps caller pictures' and ring tones' files here.
        std::string notificationsDir = opts.documents + "/notifications/";
        if (mkdir(notificationsDir.c_str(), 0700) != 0 && errno != EEXIST)
            debug->printf("CreateDirectory failed \"%s\"", notificationsDir.c_str());
        app = new SignalingApp(iomux, browser, launcherApi, local, tcp, tls, dns, browser, relayAddress.c_str(),
                               password.c_str(), notificationsDir.c_str(), opts.apirelay.c_str(), browser, browser);
        registry->AddInstance("SignalingApp", "", static_cast<SignalingAppRelayLog*>(app));
        signaling->AppStart(&signalingApp);
        // The instance takes its log flags from the service.
        registry->AddInstance("signaling", "", signaling->GetAppService(), signaling->GetAppService());
        if (ISignaling* instance = signaling->GetSignaling()) {
            instance->SetSignalingUser(app);
            app->SetSignaling(instance);
        }
        if (launcherApi) launcherApi->AddUser(app);
        browser->SetSignalingApp(app, app, app);
        browser->AddNotificationUser(app);
    }

    if (launcherApi) {
        // Read by the PBX's app in the browser: this run's credential.
        launcherApi->SetServicePwd(RunCredential().c_str());
        launcherApi->SetAudioService(RunLocal("ws", "/medialib/audio").c_str());
        launcherApi->SetVideoService(RunLocal("ws", "/medialib/video").c_str());
        launcherApi->SetAppSharingService(RunLocal("ws", "/medialib/appsharing").c_str());
        launcherApi->SetRingerService(RunLocal("ws", "/ringer").c_str());
        if (signaling) launcherApi->SetSignalingService(RunLocal("ws", "/signaling").c_str());
    }

    browser->SetAutostartSettingsApp(opts.autostartSettingsApp.c_str());
    registry->AddListener(this);
    listening = true;

    // The addresses of the local user interface.
    client->SetRunHost(RunAddress().substr(RunAddress().find("://") + 3));
    // The pages' websockets come from the run's own host (over https from
    // the certificate's name) and from no other name of the port; over
    // plain HTTP no page is handed out over https, so no https origin is a
    // page's (its name would be the same for every run).
    if (webserver)
        webserver->SetPageHosts(RunHost(), opts.plainHttp ? std::string() : InAddress(opts.httpHostname));
    client->SetPageHosts(RunHost(), InAddress(opts.httpHostname));
    client->SetStateHost(StateHost());
    // The log's own hosts, below the run's own (the log bundle's) host over
    // plain HTTP: a name drawn for each Download of the settings page.
    // Nothing but the log is served there, so no page is of their origin.
    // Where such a host is of another site than the pages (an address of
    // the loopback, pages over https) the browser asks no login for a
    // frame of it, nor lets an https page frame a plain one: the settings
    // page opens its Download in a window of its own there.
    if (httpPort && !args->disableHttp) {
        client->SetLogHosts(StateHost(), httpPort, !opts.plainHttp || !StartCode::IsRunHost(RunHost()));
        if (webserver) webserver->SetLogHosts(StateHost(), "/client/log");
    }
    // Without plain HTTP listeners there are no such hosts (no certificate
    // names a name drawn at the start). The Download's window goes to
    // another name of the https listener that the certificate names (the
    // one made here names "localhost", 127.0.0.1 and ::1: the pages at
    // "localhost" send it to 127.0.0.1, the pages at an address to
    // "localhost"), another origin than the pages, at an address marked for
    // it: no login a page's address carries reaches it there. Where the
    // certificate names no such name, the window goes to the pages' name at
    // a https port of the log's own, another origin too; the browser keeps
    // the person's leave for the certificate by the name, so it asks no
    // more there.
    else if (args->disableHttp && httpsPort) {
        const std::string pages = InAddress(opts.httpHostname);
        const std::string other = LogMarkName(pages);
        const uint16 logPort = webserver ? webserver->GetLogPort() : 0;
        const bool reaches = pages == "127.0.0.1"   ? webserver && webserver->LogListensOn(false)
                             : pages == "[::1]" ? webserver && webserver->LogListensOn(true)
                             // The browser tries each loopback address for
                             // a name: where the log's port is not ours at
                             // one the pages are served at (someone else
                             // holds it there), the window could land on
                             // theirs.
                             : logPort != 0 && (!webserver->TlsListensOn(false) || webserver->LogListensOn(false)) &&
                                   (!webserver->TlsListensOn(true) || webserver->LogListensOn(true));
        if (!other.empty()) {
            client->SetLogMarks(other, httpsPort);
            if (webserver) webserver->SetLogMarkHost(other, "/client/log");
        }
        // A name the certificate names where the listener is not up (a
        // machine without ::1): the certificate is not what is missing.
        else if (const std::string named = LogMarkName(pages, false); !named.empty()) {
            const std::string bare = named[0] == '[' ? named.substr(1, named.size() - 2) : named;
            debug->printf("ordalis: the certificate names %s besides %s, but the web server could not listen at %s: "
                          "the settings page's Download stays at https://%s:%u, where a page of that address (a "
                          "PBX's app) can keep it waiting and be answered with the log by the login you gave; a "
                          "start without --disable-http keeps the Download apart",
                          bare.c_str(), pages.c_str(), bare.c_str(), pages.c_str(), (unsigned)httpsPort);
        }
        else if (logPort && reaches) {
            client->SetLogMarks(pages, logPort);
            webserver->SetLogPortPath("/client/log");
            debug->printf("ordalis: the settings page's Download is at https://%s:%u, a port of its own",
                          pages.c_str(), (unsigned)logPort);
        }
        else {
            debug->printf("ordalis: no port of the log's own came up at %s: the settings page's Download stays "
                          "at https://%s:%u, where a page of that address (a PBX's app) can keep it waiting and be "
                          "answered with the log by the login you gave; a start without --disable-http keeps the "
                          "Download apart",
                          pages.c_str(), pages.c_str(), (unsigned)httpsPort);
        }
    }
    startUrl = RunAddress() + "/client/start.htm" + "?launcherVersion=" + VERSION + "&launcherBuild=" + BUILD;
    auto room = [&]() { return startUrl.size() < START_URL_ROOM ? START_URL_ROOM - startUrl.size() : 0; };
    if (!opts.noAppproxy) startUrl += "&proxy=" + UrlEncoded(proxyAddress, room());
    startUrl += "&apirelay=" + UrlEncoded(RunLocal("ws", "/apirelay/client"), room());
    // No service password: the client state object adds a one-time code
    // each time it hands the address out, which the start page exchanges
    // for the password.
    if (retries) startUrl += "&portsChanged=true";
    if (!opts.server.empty() && opts.server.size() < room() / 3)
        startUrl += "&server=" + UrlEncoded(opts.server, room());
    // The state object's addresses the person is given (the log bundle's,
    // which a terminal opens in the browser with a click) and those of the
    // contacts' photos: at the run's own host too (below "localhost" also
    // at a host name every run shares), over plain HTTP even when the pages
    // are HTTPS only, so that no worker an earlier occupant left for the
    // port's plain name stands between them and the browser.
    // Without plain HTTP listeners (--disable-http) they are at the https
    // port, at the name the certificate names: a plain address would lead
    // nowhere.
    const std::string own = args->disableHttp
                                ? "https://" + InAddress(opts.httpHostname) + ":" + std::to_string(httpsPort)
                                : "http://" + StateHost() + ":" + std::to_string(httpPort);
    clientUrl = own + "/client";
    // The certificate repair's pages are the browser's, like the start
    // page: at the run's own host (the log's), so that the credential the
    // repair address carries reaches no page or worker an earlier occupant
    // of the port left at the plain name or the name given. Over plain HTTP also when the pages are
    // HTTPS only: the repair is for a browser that does not trust the
    // certificate yet, and a worker at the plain name would show a guide
    // and a certificate of its own.
    fixStartUrl = own + "/client/start.htm?action=fixcert&servicePwd=" + UrlEncoded(RunCredential(), 512);
    fixUrl = own + "/client/fixcert.htm";
    debug->printf("set url: %s", startUrl.c_str());
    browser->SetFixCertificate(webserver);
    browser->SetAddresses(startUrl.c_str(), clientUrl.c_str(), webserver->GetServerPassword(), fixStartUrl.c_str(),
                          fixUrl.c_str(), certificate.data(), certificate.size());

    // Last: the external apps, on the relay's local socket.
    browser->StartExternalApps(local, password.c_str(), opts.apirelay.c_str());
}

// ------------------------------------------------------------ entry points

int phone_run(IIoMux* iomux, UAppClientMain* platform, int argc, char** argv)
{
    AppClientMain* root = new AppClientMain(iomux, platform, argc, argv);
    debug->printf("run");
    iomux->Run();
    bool failed = root->failed;
    std::string failure = root->failure;
    delete root;
    if (failed) fprintf(stderr, "ordalis: %s\n", failure.c_str());
    return failed ? 1 : 0;
}

void phone_unbind_sockets()
{
    if (!app_client_main) return;
    app_client_main->Udp()->ShutdownSockets();
    app_client_main->Tcp()->ShutdownSockets();
}

void phone_rebind_sockets()
{
    if (!app_client_main) return;
    app_client_main->Udp()->RebindSockets();
    app_client_main->Tcp()->RebindSockets();
}

void phone_close_tcp_sockets()
{
    if (app_client_main) app_client_main->Tcp()->ShutdownConnectedSockets();
}

void phone_ras_registration_check()
{
    if (!app_client_main) return;
    app_client_main->Tcp()->CheckInterfaces();
    if (app_client_main->GetBrowser()) app_client_main->GetBrowser()->RegistrationCheck();
    // After a network change a PBX link may be dead without a word: one
    // that does not answer its ping is dropped and registers again.
    if (SignalingAppWebsocketClientProvider* links = app_client_main->GetSignalingWebsocketClients())
        links->PingConnected();
    if (SignalingApp* app = app_client_main->GetSignalingApp()) app->RegistrationCheck();
}
