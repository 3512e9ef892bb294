// The ordalis program. Grows with the client core; for now it runs the core's
// event loop with the embedded web server on this machine's loopback, and
// ends cleanly on SIGINT or SIGTERM (SIGHUP is logged and ignored).
//
//   ordalis --documents=DIR [--webserver=PATH] [--http=PORT] [--https=PORT]
//           [the web server's own options: --log-flags=, --tls-profile=, ...]
//
// Exit status: 0 after a clean end (and for --help), 1 when the start
// failed, 2 for a bad command line.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "network/client_tcp_socket.h"
#include "network/client_ud_socket.h"
#include "network/client_udp_socket.h"
#include "network/tls/ssl.h"
#include "network/tls_socket.h"
#include "program/apirelay_start.h"
#include "program/appproxy_start.h"
#include "program/signaling_start.h"
#include "runtime/debug.h"
#include "runtime/identifiers.h"
#include "runtime/iomux.h"
#include "webserver/app_service_args.h"
#include "webserver/webserver.h"

namespace {

const char WEBSERVER_OPTION[] = "--webserver=";
const char APP_PASSWORD_OPTION[] = "--app-password=";
const char DEFAULT_HTTP[] = "--http=10008";
const char DEFAULT_HTTPS[] = "--https=10009";
// The plugin socket, and the server's certificate with its key, in the
// documents directory.
const char PLUGIN_SOCKET_NAME[] = "w";
const char CERTIFICATE_NAME[] = "webserver.pem";
// Held locked while the program runs, so that a second ordalis on the same
// documents folder neither takes over nor deletes the first one's plugin
// socket. The kernel drops the lock with the process, however it ends.
const char LOCK_NAME[] = "ordalis.lock";
// A PEM file larger than this is not ours.
constexpr long MAX_CERTIFICATE_FILE = 1024 * 1024;
// Length of the password made for this run when none is given.
constexpr unsigned PASSWORD_LENGTH = 32;
// A clean end must not take longer than this after the signal.
constexpr unsigned SHUTDOWN_GUARD_MS = 1500;
constexpr int EXIT_START_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The signals the loop handles. They are held back from the first moment of
// main until the loop runs, so that one arriving during start-up (making the
// certificate takes a while) is handled by the loop rather than ending the
// process with the default action.
const int HELD_SIGNALS[] = { SIGHUP, SIGINT, SIGTERM, SIGUSR1 };

void HoldSignals(bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : HELD_SIGNALS) sigaddset(&set, sig);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Posted before the loop runs: the loop has its handlers in place when its
// first pass runs this, so what was held back is delivered to them now.
class ReleaseSignals : public UIoExec {
public:
    void IoExec(void*) override { HoldSignals(false); }
};

bool ReadFile(const std::string& path, std::string* out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out->append(buf, n);
        if ((long)out->size() > MAX_CERTIFICATE_FILE) break;
    }
    fclose(f);
    return (long)out->size() <= MAX_CERTIFICATE_FILE;
}

// The key is written owner-only, and only when the file does not exist yet.
bool WriteNewFile(const std::string& path, const char* data, size_t length)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            unlink(path.c_str());
            return false;
        }
        done += (size_t)n;
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(path.c_str());
        return false;
    }
    return true;
}

// The certificate file holds the private key: owner-only. One that others
// may read (copied in, or made under a loose umask) is closed, and the log
// says so, since the key may have been read already.
void KeepPrivate(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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

class Program : public UWebserver, public UTimer, public IShutdownHandler, public ISignalHandler, public IInstanceLog {
public:
    Program(IIoMux* iomux) : iomux(iomux), guard(iomux, this)
    {
        iomux->RegisterShutdownHandler(this);
        iomux->RegisterSignalHandler(this);
    }
    ~Program() override { iomux->UnregisterShutdownHandler(this); }

    void WebserverInitDone(uint16 httpPort, uint16 httpsPort) override
    {
        // A server told to close before its start completed reports no
        // ports as well; that is the stop we asked for, not a failed start.
        if (!httpPort && !httpsPort && stopping) return;
        if (!httpPort && !httpsPort) {
            // What failed is found out once the listeners are closed again.
            failed = true;
            iomux->OnShutdown();
            return;
        }
        debug->printf("ordalis: web server on 127.0.0.1 and ::1, http port %u, https port %u", httpPort, httpsPort);
        ApiRelayStart(iomux, httpPort);
    }

    // Nothing is reloaded on SIGHUP; a terminal that goes away must not end
    // the program.
    void OnSignal(int signal) override
    {
        if (signal == SIGHUP) debug->printf("ordalis: SIGHUP ignored");
    }

    void Shutdown() override
    {
        stopping = true;
        // The services close on their own; this only makes sure that the
        // process does not hang if one does not.
        guard.Start(SHUTDOWN_GUARD_MS);
        iomux->UnregisterShutdownHandler(this);
    }
    void ShutdownTimeout() override {}

    void TimerOnTimeout(ITimer*) override
    {
        debug->printf("ordalis: shutdown did not finish in time");
        iomux->ShutdownTimeout();
        fflush(stderr);
        _exit(1);
    }

    const char* GetLogName() override { return "ordalis"; }
    const char* GetLogDomain() override { return ""; }

    bool failed = false;

private:
    bool stopping = false;
    IIoMux* iomux;
    ITimer guard;
};

// The certificate and key of the HTTPS listener: made on first start and
// kept, so that a browser that was told to trust it goes on trusting it.
bool LoadCertificate(const std::string& documents, IInstanceLog* log, std::string* pem)
{
    ISSLProvider* ssl = GetSSLProvider();
    std::string path = documents + "/" + CERTIFICATE_NAME;
    KeepPrivate(path);
    if (ReadFile(path, pem)) {
        CertificateInfo info;
        if (ssl->ValidateCertificate(log, pem->data(), pem->size(), &info, true, false) == CERTIFICATE_VALID)
            return true;
        debug->printf("ordalis: %s is not a usable certificate with its key; making a new one", path.c_str());
        pem->clear();
        unlink(path.c_str());
    }
    size_t length = 0;
    char* made = ssl->CreateCertificate(log, &length, 0);
    if (!made) return false;
    pem->assign(made, length);
    memset(made, 0, length);
    free(made);
    if (!WriteNewFile(path, pem->data(), pem->size()))
        debug->printf("ordalis: cannot write %s (%s); the certificate lasts for this run only", path.c_str(),
                      strerror(errno));
    return true;
}

const char USAGE[] =
    "usage: ordalis --documents=DIR [options]\n"
    "\n"
    "  --documents=DIR        the state folder: certificate, plugin socket (required; made owner-only\n"
    "                         when missing, refused when other users can write it)\n"
    "  --http=PORT            plain HTTP port on 127.0.0.1 and ::1 (default 10008)\n"
    "  --https=PORT           HTTPS port on 127.0.0.1 and ::1 (default 10009)\n"
    "  --webserver=PATH       the plugin socket (default DIR/w)\n"
    "  --tls-profile=NAME     fast, normal or strict (default normal)\n"
    "  --log-flags=HEX        log flags in hexadecimal, 0x optional (default 0)\n"
    "  --log-size=N           size of the log in bytes\n"
    "  --app-password=TEXT    password of the local login (default: a new one each run)\n"
    "  --header-timeout=S     seconds a client has to send a request header (default 30)\n"
    "  --idle-timeout=S       seconds an idle kept-alive connection stays open (default 120)\n"
    "  --apirelay=PATH        the API relay's local socket (default DIR/a)\n"
    "  --manager=PATH --service-id=ID --default-path=PATH\n"
    "  --tls-upgrade --disable-http --do-not-reuse-addr --disable-hexdumps --segfaulted\n"
    "  --no-plain-http        the app proxy reaches origins as the local connection does, not over TLS\n"
    "  --help                 this text\n"
    "\n"
    "Stop it with Ctrl-C or SIGTERM.\n";

int Usage(const std::string& what)
{
    fprintf(stderr, "ordalis: %s\n%s", what.c_str(), USAGE);
    return EXIT_USAGE;
}

// --------------------------------------------------------------- options

// What an option's value must look like; the web server would skip a value it
// cannot read and run on its default, which is never what the user meant.
enum ValueKind { FLAG, TEXT, PORT, TLS_PROFILE, HEX, DECIMAL, SOCKET_PATH };

struct OptionRule {
    const char* name;  // without "--" and "="
    ValueKind kind;
};

const OptionRule OPTIONS[] = {
    { "documents", TEXT },     { "webserver", SOCKET_PATH }, { "http", PORT },
    { "https", PORT },         { "tls-profile", TLS_PROFILE }, { "log-flags", HEX },
    { "log-size", DECIMAL },   { "app-password", TEXT },     { "manager", TEXT },
    { "service-id", TEXT },    { "default-path", TEXT },     { "tls-upgrade", FLAG },
    { "disable-http", FLAG },  { "do-not-reuse-addr", FLAG }, { "disable-hexdumps", FLAG },
    { "segfaulted", FLAG },    { "header-timeout", DECIMAL }, { "idle-timeout", DECIMAL },
    { "no-plain-http", FLAG },
};

// The server takes a value of one character for a typo and skips it.
constexpr size_t MIN_TEXT_LENGTH = 2;

bool AllOf(const std::string& v, int (*is)(int))
{
    if (v.empty()) return false;
    for (char c : v)
        if (!is((unsigned char)c)) return false;
    return true;
}

// Why the value does not fit the kind, or an empty text when it does.
std::string CheckValue(ValueKind kind, const std::string& v)
{
    switch (kind) {
    case TEXT:
        return v.size() >= MIN_TEXT_LENGTH ? "" : "needs a value of at least two characters";
    case SOCKET_PATH:
        if (v.size() < MIN_TEXT_LENGTH) return "needs a path of at least two characters";
        return v.size() < sizeof(sockaddr_un::sun_path) ? "" : "is too long for a socket path";
    case PORT: {
        if (!AllOf(v, isdigit) || v.size() > 5 || std::stoul(v) < 1 || std::stoul(v) > 65535)
            return "must be a port number from 1 to 65535";
        return "";
    }
    case TLS_PROFILE:
        return v == "fast" || v == "normal" || v == "strict" ? "" : "must be fast, normal or strict";
    case HEX: {
        std::string digits = v.compare(0, 2, "0x") == 0 || v.compare(0, 2, "0X") == 0 ? v.substr(2) : v;
        return AllOf(digits, isxdigit) && digits.size() <= 16 ? "" : "must be a hexadecimal number";
    }
    case DECIMAL:
        return AllOf(v, isdigit) && v.size() <= 19 ? "" : "must be a decimal number";
    case FLAG:
        return "takes no value";
    }
    return "";
}

// Checks every argument; on success the arguments for the web server (the
// documents folder taken out, log flags written as the hex they are) and the
// folder. Returns an error text naming the option, or an empty text.
std::string ReadOptions(int argc, char** argv, std::string* documents, std::vector<std::string>* serverArgs,
                        bool* webserverGiven, bool* passwordGiven, bool* httpDisabled)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Options of the services the program starts, kept out of the
        // server's arguments.
        if (ApiRelayOption(argv[i])) continue;
        if (a.compare(0, 2, "--") != 0) return "unknown option " + a;
        size_t eq = a.find('=');
        std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionRule* rule = nullptr;
        for (const OptionRule& r : OPTIONS)
            if (name == r.name) rule = &r;
        if (!rule) return "unknown option " + a;
        if (rule->kind == FLAG) {
            if (eq != std::string::npos) return "option --" + name + " takes no value";
            if (name == "disable-http") *httpDisabled = true;
            serverArgs->push_back(a);
            continue;
        }
        if (eq == std::string::npos) return "option --" + name + " needs a value: --" + name + "=...";
        std::string value = a.substr(eq + 1);
        std::string why = CheckValue(rule->kind, value);
        if (!why.empty()) return "option --" + name + " " + why + " (got \"" + value + "\")";
        if (name == "documents") {
            *documents = value;
            continue;
        }
        if (name == "webserver") *webserverGiven = true;
        if (name == "app-password") *passwordGiven = true;
        // The server reads a bare number as decimal, and one with a leading
        // 0 as octal; the value is hex.
        if (rule->kind == HEX && value.compare(0, 2, "0x") != 0 && value.compare(0, 2, "0X") != 0)
            a = "--" + name + "=0x" + value;
        serverArgs->push_back(a);
    }
    if (documents->empty()) return "--documents=DIR is required";
    return "";
}

// ----------------------------------------------------- the documents folder

// The folder holds the plugin socket and the certificate's key. A folder
// that other users can write lets them put their own socket or key in place:
// the program does not run from it.
std::string CheckDocuments(const std::string& documents)
{
    if (mkdir(documents.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot make the documents folder " + documents + ": " + strerror(errno);
    struct stat st;
    if (stat(documents.c_str(), &st) != 0) return "documents folder " + documents + ": " + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "documents folder " + documents + ": " + strerror(ENOTDIR);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", (unsigned)(st.st_mode & 07777));
        return "documents folder " + documents + " is writable by other users (mode " + mode +
               "); make it owner-only (chmod 700)";
    }
    return "";
}

// Locks the folder for this process; the descriptor stays open (and the lock
// held) until the process ends.
std::string LockDocuments(const std::string& documents)
{
    std::string path = documents + "/" + LOCK_NAME;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot open " + path + ": " + strerror(errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) return "another ordalis is running on the documents folder " + documents;
        return "cannot lock " + path + ": " + strerror(e);
    }
    return "";
}

// ------------------------------------------------------ start-up failures

// Whether a TCP listener could be bound the way the server binds it; the
// system's error text when not.
bool TryBind(bool v6, uint16 port, bool reuse, int* error)
{
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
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

// The server reports only that its start failed; this finds out what, once
// its listeners are closed again, by trying what it tried: "port 10008 on
// 127.0.0.1: Address already in use".
std::string WhyStartFailed(const AppServiceArgs& args, uint16 httpPort, uint16 httpsPort, const std::string& socket)
{
    std::vector<uint16> ports;
    if (!args.disableHttp) ports.push_back(httpPort);
    ports.push_back(httpsPort);
    for (uint16 port : ports) {
        int e4 = 0, e6 = 0;
        bool ok4 = TryBind(false, port, args.reuseAddress, &e4);
        bool ok6 = TryBind(true, port, args.reuseAddress, &e6);
        // One family missing (no IPv6 on this machine) is fine for the
        // server; a port taken on either is not.
        if (e4 == EADDRINUSE || (!ok4 && !ok6))
            return "port " + std::to_string(port) + " on 127.0.0.1: " + strerror(e4);
        if (e6 == EADDRINUSE) return "port " + std::to_string(port) + " on ::1: " + strerror(e6);
    }
    std::string folder = socket.substr(0, socket.rfind('/') == std::string::npos ? 0 : socket.rfind('/'));
    if (folder.empty() && socket[0] != '/') folder = ".";
    if (folder.empty()) folder = "/";
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "plugin socket " + socket + ": " + strerror(errno);
    return "the web server could not start (see the log above)";
}

// The port the server is told to use: the last of the options, as the server
// reads them.
uint16 LastPort(const std::vector<std::string>& texts, const char* option)
{
    uint16 port = 0;
    size_t n = strlen(option);
    for (const std::string& t : texts)
        if (!t.compare(0, n, option)) port = (uint16)std::stoul(t.substr(n));
    return port;
}

}  // namespace

int main(int argc, char** argv)
{
    HoldSignals(true);
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(USAGE, stdout);
            return 0;
        }
    }
    std::string documents;
    std::vector<std::string> options;
    bool haveWebserver = false, havePassword = false, httpDisabled = false;
    std::string error =
        ReadOptions(argc, argv, &documents, &options, &haveWebserver, &havePassword, &httpDisabled);
    if (!error.empty()) return Usage(error);
    error = CheckDocuments(documents);
    if (error.empty()) error = LockDocuments(documents);
    if (!error.empty()) {
        fprintf(stderr, "ordalis: %s\n", error.c_str());
        return EXIT_START_FAILED;
    }

    // The arguments the web server reads: our defaults first, so that the
    // caller's options override them. The server rewrites the password text
    // in place, so every text lives in storage of our own.
    std::vector<std::string> texts;
    texts.push_back(argv[0]);
    texts.push_back(DEFAULT_HTTP);
    texts.push_back(DEFAULT_HTTPS);
    if (!haveWebserver) texts.push_back(std::string(WEBSERVER_OPTION) + documents + "/" + PLUGIN_SOCKET_NAME);
    if (!havePassword) {
        // A password for this run only: it guards the local login and the
        // certificate exchange, and never appears on a command line.
        char password[PASSWORD_LENGTH + 1];
        random_chars(password, PASSWORD_LENGTH, 0);
        password[PASSWORD_LENGTH] = 0;
        std::string option(webserver_password_option_size(password), 0);
        webserver_password_to_option(password, &option[0]);
        option.resize(strlen(option.c_str()));
        texts.push_back(std::string(APP_PASSWORD_OPTION) + option);
        memset(password, 0, sizeof(password));
    }
    for (std::string& o : options) texts.push_back(o);
    uint16 httpPort = LastPort(texts, "--http=");
    uint16 httpsPort = LastPort(texts, "--https=");
    std::vector<char*> serverArgv;
    for (std::string& t : texts) serverArgv.push_back(&t[0]);
    AppServiceArgs* args = ParseAppServiceArgs((int)serverArgv.size(), serverArgv.data());
    std::string socketPath = args->webserver ? args->webserver : "";

    IIoMux* iomux = IIoMux::Create(true, 0);
    Program* program = new Program(iomux);
    ReleaseSignals* release = new ReleaseSignals();
    iomux->SetExec(release, nullptr);
    ClientTCPSocketProvider* tcp = CreateClientTCPSocketProvider();
    ClientUDPSocketProvider* udp = CreateClientUDPSocketProvider();
    ClientUDSocketProvider* local = CreateClientUDSocketProvider();
    TLSSocketProvider* tls = CreateTLSSocketProvider(tcp);

    Webserver* server = new Webserver(iomux, tcp, tls, local, args);
    server->SetRestrictToAllowedAddresses(true);
    std::string pem;
    if (LoadCertificate(documents, program, &pem))
        server->SetServerCertificate(server->GetServerPassword(), pem.data(), pem.size(), "localhost");
    else
        debug->printf("ordalis: no certificate could be made; HTTPS answers without one");
    for (char& c : pem) c = 0;
    ApiRelayPrepare(tcp, tls, local, documents, args->webserver);
    server->Start(program);
    AppProxyStart* appproxy = StartAppProxy(iomux, tcp, tls, local, documents, socketPath,
                                            std::find(argv, argv + argc, std::string("--no-plain-http")) == argv + argc);
    StartSignaling(iomux, local, tcp, tls, args->webserver);
    iomux->Run();
    // The loop's handlers are gone: hold the signals again for the rest.
    HoldSignals(true);
    ApiRelayEnd();

    bool failed = program->failed;
    StopAppProxy(appproxy);
    delete server;
    delete program;
    delete tls;
    delete local;
    delete udp;
    delete tcp;
    delete release;
    delete iomux;
    if (failed) fprintf(stderr, "ordalis: %s\n", WhyStartFailed(*args, httpPort, httpsPort, socketPath).c_str());
    for (std::string& t : texts) std::fill(t.begin(), t.end(), 0);
    return failed ? EXIT_START_FAILED : 0;
}
