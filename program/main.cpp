// The ordalis program. Grows with the client core; for now it runs the core's
// event loop with the embedded web server on this machine's loopback, and
// ends cleanly on SIGINT or SIGTERM.
//
//   ordalis --documents=DIR [--webserver=PATH] [--http=PORT] [--https=PORT]
//           [the web server's own options: --log-flags=, --tls-profile=, ...]
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/client_tcp_socket.h"
#include "network/client_ud_socket.h"
#include "network/client_udp_socket.h"
#include "network/tls/ssl.h"
#include "network/tls_socket.h"
#include "program/signaling_start.h"
#include "runtime/debug.h"
#include "runtime/identifiers.h"
#include "runtime/iomux.h"
#include "webserver/app_service_args.h"
#include "webserver/webserver.h"

namespace {

const char DOCUMENTS_OPTION[] = "--documents=";
const char WEBSERVER_OPTION[] = "--webserver=";
const char APP_PASSWORD_OPTION[] = "--app-password=";
const char DEFAULT_HTTP[] = "--http=10008";
const char DEFAULT_HTTPS[] = "--https=10009";
// The plugin socket, and the server's certificate with its key, in the
// documents directory.
const char PLUGIN_SOCKET_NAME[] = "w";
const char CERTIFICATE_NAME[] = "webserver.pem";
// A PEM file larger than this is not ours.
constexpr long MAX_CERTIFICATE_FILE = 1024 * 1024;
// Length of the password made for this run when none is given.
constexpr unsigned PASSWORD_LENGTH = 32;
// A clean end must not take longer than this after the signal.
constexpr unsigned SHUTDOWN_GUARD_MS = 1500;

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

class Program : public UWebserver, public UTimer, public IShutdownHandler, public IInstanceLog {
public:
    Program(IIoMux* iomux) : iomux(iomux), guard(iomux, this) { iomux->RegisterShutdownHandler(this); }
    ~Program() override { iomux->UnregisterShutdownHandler(this); }

    void WebserverInitDone(uint16 httpPort, uint16 httpsPort) override
    {
        // A server told to close before its start completed reports no
        // ports as well; that is the stop we asked for, not a failed start.
        if (!httpPort && !httpsPort && stopping) return;
        if (!httpPort && !httpsPort) {
            debug->printf("ordalis: the web server could not start (ports in use, or the plugin socket path "
                          "unusable)");
            failed = true;
            iomux->OnShutdown();
            return;
        }
        debug->printf("ordalis: web server on 127.0.0.1 and ::1, http port %u, https port %u", httpPort, httpsPort);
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

int Usage(const char* what)
{
    fprintf(stderr, "ordalis: %s\nusage: ordalis --documents=DIR [--webserver=PATH] [--http=PORT] [--https=PORT] "
                    "[--log-flags=N] [--tls-profile=fast|normal|strict] ...\n",
            what);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string documents;
    bool haveWebserver = false;
    bool havePassword = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!strncmp(a, DOCUMENTS_OPTION, sizeof(DOCUMENTS_OPTION) - 1)) {
            documents = a + sizeof(DOCUMENTS_OPTION) - 1;
            continue;
        }
        if (!IsAppServiceOption(a)) return Usage((std::string("unknown option ") + a).c_str());
        if (!strncmp(a, WEBSERVER_OPTION, sizeof(WEBSERVER_OPTION) - 1)) haveWebserver = true;
        if (!strncmp(a, APP_PASSWORD_OPTION, sizeof(APP_PASSWORD_OPTION) - 1)) havePassword = true;
    }
    if (documents.empty()) return Usage("--documents=DIR is required");
    if (mkdir(documents.c_str(), 0700) != 0 && errno != EEXIST)
        return Usage(("cannot make the documents directory " + documents).c_str());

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
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], DOCUMENTS_OPTION, sizeof(DOCUMENTS_OPTION) - 1)) texts.push_back(argv[i]);
    std::vector<char*> serverArgv;
    for (std::string& t : texts) serverArgv.push_back(&t[0]);
    AppServiceArgs* args = ParseAppServiceArgs((int)serverArgv.size(), serverArgv.data());

    IIoMux* iomux = IIoMux::Create(true, 0);
    Program* program = new Program(iomux);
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
    server->Start(program);
    StartSignaling(iomux, local, tcp, tls, args->webserver);
    iomux->Run();

    bool failed = program->failed;
    delete server;
    delete program;
    delete tls;
    delete local;
    delete udp;
    delete tcp;
    delete iomux;
    for (std::string& t : texts) std::fill(t.begin(), t.end(), 0);
    return failed ? 1 : 0;
}
