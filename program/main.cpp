// The ordalis program: checks the command line and the documents folder,
// then runs the client core (client/app_client_main.h) on this machine's
// loopback with the core's own command line followed by the user's options.
// It ends cleanly on SIGINT or SIGTERM (SIGHUP is logged and ignored).
//
//   ordalis --documents=DIR [options]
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

#include "client/app_client_main.h"
#include "client/linux_app_client.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/platform_log.h"

namespace {

// The plugin socket and the API relay's socket in the documents folder.
const char PLUGIN_SOCKET_NAME[] = "w";
const char RELAY_SOCKET_NAME[] = "a";
// Held locked while the program runs, so that a second ordalis on the same
// documents folder neither takes over nor deletes the first one's sockets.
// The kernel drops the lock with the process, however it ends.
const char LOCK_NAME[] = "ordalis.lock";
// A clean end must not take longer than this after the signal.
constexpr unsigned SHUTDOWN_GUARD_MS = 1500;
constexpr unsigned SHUTDOWN_HARD_MS = 1000;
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

// Watches the end: SIGHUP is only logged, and a shutdown that does not
// finish in time ends the process.
class Program : public UTimer, public IShutdownHandler, public ISignalHandler {
public:
    Program(IIoMux* iomux) : iomux(iomux), guard(iomux, this)
    {
        iomux->RegisterShutdownHandler(this);
        iomux->RegisterSignalHandler(this);
    }
    virtual ~Program() { iomux->UnregisterShutdownHandler(this); }

    // Nothing is reloaded on SIGHUP; a terminal that goes away must not end
    // the program.
    void OnSignal(int signal) override
    {
        if (signal == SIGHUP) debug->printf("ordalis: SIGHUP ignored");
    }

    void Shutdown() override
    {
        // The services close on their own; this only makes sure that the
        // process does not hang if one does not.
        guard.Start(SHUTDOWN_GUARD_MS);
        iomux->UnregisterShutdownHandler(this);
    }
    void ShutdownTimeout() override {}

    // First the services still closing are told their time is up, which
    // ends the loop as a clean stop; a loop that still runs after that is
    // ended outright.
    void TimerOnTimeout(ITimer*) override
    {
        if (!forced) {
            forced = true;
            debug->printf("ordalis: shutdown did not finish in time");
            guard.Start(SHUTDOWN_HARD_MS);
            iomux->ShutdownTimeout();
            return;
        }
        fflush(stderr);
        _exit(1);
    }

private:
    IIoMux* iomux;
    ITimer guard;
    bool forced = false;
};

const char USAGE[] =
    "usage: ordalis --documents=DIR [options]\n"
    "\n"
    "  --documents=DIR        the state folder: configuration, certificate, trace files, sockets\n"
    "                         (required; made owner-only when missing, refused when others can write it)\n"
    "  --http=PORT            plain HTTP port on 127.0.0.1 and ::1 (default 10008; when taken, the\n"
    "                         next free pair is used and the start address says portsChanged=true)\n"
    "  --https=PORT           HTTPS port on 127.0.0.1 and ::1 (default 10009)\n"
    "  --webserver=PATH       the plugin socket (default DIR/w)\n"
    "  --apirelay=PATH        the API relay's local socket (default DIR/a)\n"
    "  --server=ADDRESS       the PBX the start page goes on to\n"
    "  --http-hostname=NAME   host name in the local addresses (default localhost)\n"
    "  --https-cert=FILE      PEM file (certificate and key) for HTTPS instead of DIR/cert<YEAR>.pem\n"
    "  --no-plain-http        local addresses use https/wss; the app proxy reaches origins over TLS only\n"
    "  --no-appproxy          the start address names no app proxy\n"
    "  --tls-profile=NAME     fast, normal or strict (default normal)\n"
    "  --log-flags=HEX        log flags in hexadecimal, 0x optional (default 0)\n"
    "  --log-size=N           size of the log in bytes\n"
    "  --app-password=TEXT    the web server's own password, disguised (default: a new one each run)\n"
    "  --header-timeout=S     seconds a client has to send a request header (default 30)\n"
    "  --idle-timeout=S       seconds an idle kept-alive connection stays open (default 120)\n"
    "  --turn-only --ice-no-host --phoneload --hd-video --record-rtp-stream\n"
    "  --appsharing-num-updates=N --appsharing-jpeg-quality=N --appsharing-capture-timer=MS\n"
    "  --appsharing-bitrate=N --appsharing-update-sum=N --appsharing-wait-milliseconds-ack=MS\n"
    "  --media-drop-packets-tx=N --media-drop-packets-rx=N --exec-interval=N\n"
    "  --autostart-settings-app=NAME --no-update-service\n"
    "  --manager=PATH --service-id=ID --default-path=PATH\n"
    "  --tls-upgrade --disable-http --do-not-reuse-addr --disable-hexdumps --segfaulted\n"
    "  --help                 this text\n"
    "\n"
    "The service password of the local services comes from the environment variable\n"
    "ORDALIS_SERVICE_PASSWORD, else it is new each run; the start address printed on\n"
    "standard output carries it. Stop the program with Ctrl-C or SIGTERM.\n";

int Usage(const std::string& what)
{
    fprintf(stderr, "ordalis: %s\n%s", what.c_str(), USAGE);
    return EXIT_USAGE;
}

// --------------------------------------------------------------- options

// What an option's value must look like; the web server would skip a value it
// cannot read and run on its default, which is never what the user meant.
enum ValueKind { FLAG, TEXT, PORT, TLS_PROFILE, HEX, DECIMAL, SOCKET_PATH, HOST };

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
    { "no-plain-http", FLAG }, { "apirelay", SOCKET_PATH },  { "no-appproxy", FLAG },
    { "no-update-service", FLAG }, { "turn-only", FLAG },    { "ice-no-host", FLAG },
    { "phoneload", FLAG },     { "hd-video", FLAG },         { "record-rtp-stream", FLAG },
    { "http-hostname", HOST }, { "https-cert", TEXT },       { "autostart-settings-app", TEXT },
    { "server", TEXT },        { "appsharing-num-updates", DECIMAL }, { "appsharing-jpeg-quality", DECIMAL },
    { "appsharing-capture-timer", DECIMAL }, { "appsharing-bitrate", DECIMAL },
    { "appsharing-update-sum", DECIMAL }, { "appsharing-wait-milliseconds-ack", DECIMAL },
    { "media-drop-packets-tx", DECIMAL }, { "media-drop-packets-rx", DECIMAL }, { "exec-interval", DECIMAL },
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
        return AllOf(v, isdigit) && v.size() <= 9 ? "" : "must be a decimal number";
    case HOST:
        // It is written into the local addresses as it is.
        for (char c : v)
            if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
                return "must be a host name";
        return v.empty() ? "must be a host name" : "";
    case FLAG:
        return "takes no value";
    }
    return "";
}

// Checks every argument; on success the options for the client (log flags
// written as the hex they are) and the documents folder. Returns an error
// text naming the option, or an empty text.
std::string ReadOptions(int argc, char** argv, std::string* documents, std::vector<std::string>* options)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.compare(0, 2, "--") != 0) return "unknown option " + a;
        size_t eq = a.find('=');
        std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (name == "password")
            return "option --password= is not taken: a command line is visible to every local user; "
                   "set ORDALIS_SERVICE_PASSWORD instead";
        const OptionRule* rule = nullptr;
        for (const OptionRule& r : OPTIONS)
            if (name == r.name) rule = &r;
        if (!rule) return "unknown option " + a;
        if (rule->kind == FLAG) {
            if (eq != std::string::npos) return "option --" + name + " takes no value";
            options->push_back(a);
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
        // The server reads a bare number as decimal, and one with a leading
        // 0 as octal; the value is hex.
        if (rule->kind == HEX && value.compare(0, 2, "0x") != 0 && value.compare(0, 2, "0X") != 0)
            a = "--" + name + "=0x" + value;
        options->push_back(a);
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
    std::string error = ReadOptions(argc, argv, &documents, &options);
    if (!error.empty()) return Usage(error);
    error = CheckDocuments(documents);
    if (error.empty()) error = LockDocuments(documents);
    if (!error.empty()) {
        fprintf(stderr, "ordalis: %s\n", error.c_str());
        return EXIT_START_FAILED;
    }
    platform_log_trace(documents.c_str());

    // The core's command line, then the user's options (a later option
    // overrides an earlier one).
    std::vector<std::string> texts = { "client",
                                       "--documents=" + documents,
                                       "--webserver=" + documents + "/" + PLUGIN_SOCKET_NAME,
                                       "--http=10008",
                                       "--https=10009",
                                       "--apirelay=" + documents + "/" + RELAY_SOCKET_NAME };
    for (const std::string& o : options) texts.push_back(o);
    std::vector<char*> clientArgv;
    for (std::string& t : texts) clientArgv.push_back(&t[0]);

    IIoMux* iomux = IIoMux::Create(true, 0);
    Program* program = new Program(iomux);
    ReleaseSignals* release = new ReleaseSignals();
    iomux->SetExec(release, nullptr);
    LinuxAppClient* platform = new LinuxAppClient(iomux, documents);
    int result = phone_run(iomux, platform, (int)clientArgv.size(), clientArgv.data());
    // The loop's handlers are gone: hold the signals again for the rest.
    HoldSignals(true);
    delete platform;
    delete program;
    delete release;
    delete iomux;
    for (std::string& t : texts) std::fill(t.begin(), t.end(), 0);
    platform_log_trace(nullptr);
    return result ? EXIT_START_FAILED : 0;
}
