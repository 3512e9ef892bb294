// The ordalis program: checks the command line and the documents folder,
// then runs the application: the platform application loop on this thread
// with the application delegate, which starts the client core on its own
// thread (the core's command line followed by the user's options) and shows
// the start page. SIGINT and SIGTERM are the user's stop (SIGHUP is logged
// and ignored); a core loop that ends unasked restarts the program.
//
//   ordalis --documents=DIR [options] [URL]
//
// With a URL, a program already running on the folder is handed it first
// (exit 0 when it takes it, 1 when it refuses); without one running, the
// program starts with the URL as its launch URL.
//
// Exit status: 0 after a clean end (and for --help), 1 when the start
// failed, 2 for a bad command line.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "client/app_client_main.h"
#include "client/browser.h"
#include "client/start_code.h"
#include "bridge/ios_core.h"
#include "shell/number_rules.h"
#include "shell/phone_ios_delegate.h"
#include "shell/platform/control_socket.h"
#include "shell/platform/ios_application.h"
#include "bridge/webview/web_view_recording.h"
#include "bridge/webview/web_view_services.h"
#include "shell/trace_file.h"
#include "client/linux_app_client.h"
#include "client/service_password.h"
#include "deviceio/platform/linux_audio.h"
#include "deviceio/video/video_platform.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/json_io.h"
#include "runtime/platform_log.h"

namespace {

// The plugin socket and the API relay's socket in the documents folder.
const char PLUGIN_SOCKET_NAME[] = "w";
const char RELAY_SOCKET_NAME[] = "a";
// Held locked while the program runs, so that a second ordalis on the same
// documents folder neither takes over nor deletes the first one's sockets.
// The kernel drops the lock with the process, however it ends.
const char LOCK_NAME[] = "ordalis.lock";
constexpr int EXIT_START_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// The ports the core starts with when none are given.
constexpr unsigned DEFAULT_HTTP_PORT = 10008;
constexpr unsigned DEFAULT_HTTPS_PORT = 10009;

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

const char USAGE[] =
    "usage: ordalis --documents=DIR [options] [URL]\n"
    "\n"
    "  --documents=DIR        the state folder: configuration, certificate, trace files, sockets\n"
    "                         (required; made owner-only when missing, refused when others can write it\n"
    "                         or when it or anything in it belongs to another user)\n"
    "  --http=PORT            plain HTTP port on 127.0.0.1 and ::1 (default 10008; when taken, the\n"
    "                         next free pair is used: the terminal says which, and the start\n"
    "                         address says portsChanged=true)\n"
    "  --https=PORT           HTTPS port on 127.0.0.1 and ::1 (default 10009)\n"
    "  --webserver=PATH       the plugin socket (default DIR/w)\n"
    "  --apirelay=PATH        the API relay's local socket (default DIR/a)\n"
    "  --http-hostname=NAME   host name in the local addresses: localhost (the default), a name\n"
    "                         below it, 127.0.0.1 or ::1\n"
    "  --https-cert=FILE      PEM file (certificate and key) for HTTPS instead of DIR/cert<YEAR>.pem\n"
    "  --no-plain-http        local addresses use https/wss; the app proxy reaches origins over TLS only\n"
    "  --no-appproxy          the start address names no app proxy\n"
    "  --tls-profile=NAME     fast, normal or strict (default normal)\n"
    "  --log-flags=HEX        log flags in hexadecimal, 0x optional (default 0); with any flag on,\n"
    "                         the terminal shows every log line, not only the start address, ports,\n"
    "                         state folder, registration, calls and errors (DIR/trace.txt has them all)\n"
    "  --log-size=N           accepted; no effect: trace.txt always rotates at 1,000,000 bytes into\n"
    "                         trace0.txt to trace3.txt (the start says so when it is given)\n"
    "  --app-password=TEXT    the web server's own password, disguised (default: a new one each run)\n"
    "  --header-timeout=S     seconds a client has to send a request header (default 30)\n"
    "  --idle-timeout=S       seconds an idle kept-alive connection stays open (default 120)\n"
    "  --server=ADDRESS       the PBX the start page goes on to\n"
    "  --turn-only            media: relay (TURN) candidates only\n"
    "  --ice-no-host          media: no host candidates (no local addresses offered)\n"
    "  --phoneload            application sharing: a load-test peer that only answers requests\n"
    "  --hd-video             cameras: HD resolution\n"
    "  --record-rtp-stream    recordings also keep the audio RTP stream\n"
    "  --appsharing-num-updates=N         application sharing: updates in flight (default 32)\n"
    "  --appsharing-jpeg-quality=N        application sharing: JPEG quality 1-100 (default 65)\n"
    "  --appsharing-capture-timer=MS      application sharing: capture period, 1-60000 (default 100)\n"
    "  --appsharing-bitrate=N             application sharing: kbit/s (default 500)\n"
    "  --appsharing-update-sum=N          application sharing: update sum (default 5000)\n"
    "  --appsharing-wait-milliseconds-ack=MS  application sharing: wait for an ack (default 200)\n"
    "  --media-drop-packets-tx=N  a test switch: drop this percentage (0-100) of media packets sent (default 0)\n"
    "  --media-drop-packets-rx=N  a test switch: drop this percentage (0-100) of media packets received (default 0)\n"
    "  --exec-interval=N      the audio device period in 8 kHz samples, 1-8000 (default 160, 20 ms)\n"
    "  --autostart-settings-app=NAME  the settings app the start page opens by itself\n"
    "  --no-update-service    accepted; no effect\n"
    "  --manager=PATH         the app manager's socket the web server reports to, instead of starting alone\n"
    "  --service-id=ID        this program's id towards --manager\n"
    "  --default-path=PATH    where the web server sends a request for \"/\"\n"
    "  --tls-upgrade          plain HTTP requests are sent on to HTTPS\n"
    "  --disable-http         no plain HTTP listeners (HTTPS only; every address given is https)\n"
    "  --do-not-reuse-addr    bind the ports without SO_REUSEADDR\n"
    "  --disable-hexdumps     no hex dumps of messages in the log\n"
    "  --segfaulted           the program was restarted after a crash (set by the restart)\n"
    "  --version              the program's version and the folder of its resources\n"
    "  --help                 this text\n"
    "\n"
    "URL, a tel: or sip: URL to call (or a com.velmora.ordalis: link), is handed to the ordalis\n"
    "running on DIR: exit status 0 when it takes it, 1 when it does not (the line says why: one\n"
    "not registered with a PBX takes no call). With none running on DIR, the program starts.\n"
    "\n"
    "ORDALIS_AUDIO_FILES=IN.wav:OUT.wav: the audio device reads IN (16 kHz, 16-bit mono PCM) and\n"
    "writes what it plays to OUT instead of the sound card; a file it cannot use stops the start.\n"
    "\n"
    "The service password of the local services comes from the environment variable\n"
    "ORDALIS_SERVICE_PASSWORD, else it is new each run. The start address printed on\n"
    "standard output does not carry it but a one-time code, which the start page trades\n"
    "once, within five minutes, for a credential of this run (good until the program\n"
    "stops). Give a browser the start page file printed beside it (DIR/start.html,\n"
    "readable only by you) rather than the address: a browser's command line is seen by\n"
    "every user. Once its code is used, or refused as too old, the file holds a new one.\n"
    "The log bundle (/client/log, user log) opens with the service password only: one new\n"
    "each run is shown on standard output, on the line \"ordalis: the log bundle: ...\".\n"
    "Stop the program with Ctrl-C or SIGTERM.\n";

// The program's resources (ringtones, notification tones, icons): installed
// beside the program under ORDALIS_DATA_DIR (relative to the prefix); a
// program run from its build tree takes them from the source tree.
std::string BundleDir()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        std::string dir(exe, size_t(n));
        dir = dir.substr(0, dir.rfind('/'));                  // .../bin
        dir = dir.substr(0, dir.rfind('/')) + "/" + ORDALIS_DATA_DIR;  // .../share/ordalis
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    }
    return ORDALIS_BUNDLE_DIR;
}

// The mistake and where the options are told: the whole usage after it
// would scroll the one line that matters off the screen.
const char USAGE_POINTER[] = "ordalis: ordalis --help lists the options";

int Usage(const std::string& what)
{
    fprintf(stderr, "ordalis: %s\n%s\n", what.c_str(), USAGE_POINTER);
    return EXIT_USAGE;
}

// --------------------------------------------------------------- options

// What an option's value must look like; the web server would skip a value it
// cannot read and run on its default, which is never what the user meant.
enum ValueKind { FLAG, TEXT, PATH, PORT, TLS_PROFILE, HEX, DECIMAL, SOCKET_PATH, HOST };

struct OptionRule {
    const char* name;  // without "--" and "="
    ValueKind kind;
};

// The numbers --help gives a range for: a value outside it is refused, not
// passed on for the core to use as it stands (a JPEG quality of 1000, a
// percentage of 150, a timer of 0 that fires without pause).
struct NumberRange {
    const char* name;
    unsigned long min, max;
    const char* what;  // how the range is said
};

// A value of 0 in these was taken without a word and did nothing the person
// could see: a timeout of 0 gave the default, a sharing count of 0 nothing
// to send.
const NumberRange RANGES[] = {
    { "header-timeout", 1, 86400, "a number of seconds from 1 to 86400 (a day)" },
    { "idle-timeout", 1, 86400, "a number of seconds from 1 to 86400 (a day)" },
    { "appsharing-num-updates", 1, 2147483647, "a number of updates from 1 to 2147483647" },
    { "appsharing-update-sum", 1, 2147483647, "an update sum from 1 to 2147483647" },
    { "appsharing-bitrate", 1, 2147483647, "a bitrate from 1 to 2147483647 kbit/s" },
    { "appsharing-jpeg-quality", 1, 100, "a JPEG quality from 1 to 100" },
    { "appsharing-capture-timer", 1, 60000, "a capture period from 1 to 60000 milliseconds" },
    { "media-drop-packets-tx", 0, 100, "a percentage from 0 to 100" },
    { "media-drop-packets-rx", 0, 100, "a percentage from 0 to 100" },
    { "exec-interval", 1, 8000, "an audio period from 1 to 8000 samples at 8 kHz (160 is 20 ms)" },
    // Any nine digits, as before; a longer number is too large, not no number.
    { "appsharing-wait-milliseconds-ack", 0, 999999999, "a wait from 0 to 999999999 milliseconds" },
    { "log-size", 0, 999999999, "a size from 0 to 999999999 bytes" },
    // Said as for a port that is no number: the range and the port are one.
    { "http", 1, 65535, "a port number from 1 to 65535" },
    { "https", 1, 65535, "a port number from 1 to 65535" },
};

const OptionRule OPTIONS[] = {
    { "documents", PATH },     { "webserver", SOCKET_PATH }, { "http", PORT },
    { "https", PORT },         { "tls-profile", TLS_PROFILE }, { "log-flags", HEX },
    { "log-size", DECIMAL },   { "app-password", TEXT },     { "manager", TEXT },
    { "service-id", TEXT },    { "default-path", TEXT },     { "tls-upgrade", FLAG },
    { "disable-http", FLAG },  { "do-not-reuse-addr", FLAG }, { "disable-hexdumps", FLAG },
    { "segfaulted", FLAG },    { "header-timeout", DECIMAL }, { "idle-timeout", DECIMAL },
    { "no-plain-http", FLAG }, { "apirelay", SOCKET_PATH },  { "no-appproxy", FLAG },
    { "no-update-service", FLAG }, { "turn-only", FLAG },    { "ice-no-host", FLAG },
    { "phoneload", FLAG },     { "hd-video", FLAG },         { "record-rtp-stream", FLAG },
    { "http-hostname", HOST }, { "https-cert", PATH },       { "autostart-settings-app", TEXT },
    { "server", TEXT },        { "appsharing-num-updates", DECIMAL }, { "appsharing-jpeg-quality", DECIMAL },
    { "appsharing-capture-timer", DECIMAL }, { "appsharing-bitrate", DECIMAL },
    { "appsharing-update-sum", DECIMAL }, { "appsharing-wait-milliseconds-ack", DECIMAL },
    { "media-drop-packets-tx", DECIMAL }, { "media-drop-packets-rx", DECIMAL }, { "exec-interval", DECIMAL },
};

// The server takes a value of one character for a typo and skips it: the
// texts it reads need two, a path is written so that it has them.
constexpr size_t MIN_TEXT_LENGTH = 2;

bool AllOf(const std::string& v, int (*is)(int))
{
    if (v.empty()) return false;
    for (char c : v)
        if (!is((unsigned char)c)) return false;
    return true;
}

// The digits of a hexadecimal value, without 0x and the zeros in front (one
// zero for none but zeros).
std::string HexDigits(const std::string& v)
{
    std::string digits = v.compare(0, 2, "0x") == 0 || v.compare(0, 2, "0X") == 0 ? v.substr(2) : v;
    size_t first = digits.find_first_not_of('0');
    if (digits.empty()) return digits;
    return first == std::string::npos ? "0" : digits.substr(first);
}

// Why the value does not fit the kind, or an empty text when it does.
std::string CheckValue(ValueKind kind, const std::string& v)
{
    switch (kind) {
    case TEXT:
        return v.size() >= MIN_TEXT_LENGTH ? "" : "needs a value of at least two characters";
    case PATH:
        return v.empty() ? "needs a path" : "";
    case SOCKET_PATH:
        if (v.empty()) return "needs a path";
        return v.size() < sizeof(sockaddr_un::sun_path) ? "" : "is too long for a socket path";
    case PORT: {
        if (!AllOf(v, isdigit) || v.size() > 5 || std::stoul(v) < 1 || std::stoul(v) > 65535)
            return "must be a port number from 1 to 65535";
        return "";
    }
    case TLS_PROFILE:
        return v == "fast" || v == "normal" || v == "strict" ? "" : "must be fast, normal or strict";
    case HEX: {
        // Leading zeros change no number, as in the decimal options.
        std::string digits = HexDigits(v);
        return AllOf(digits, isxdigit) && digits.size() <= 16 ? "" : "must be a hexadecimal number";
    }
    case DECIMAL:
        return AllOf(v, isdigit) && v.size() <= 9 ? "" : "must be a decimal number";
    case HOST: {
        // It is written into every local address, in the form a browser
        // gives it; a name the browser would not lead to this program, or
        // where the start page file could not clear what an earlier
        // program on the port left, is refused rather than taken.
        std::string why;
        StartCode::LocalHostName(v, &why);
        return why;
    }
    case FLAG:
        return "takes no value";
    }
    return "";
}

// The URL as a line quotes it: no control characters.
std::string Printable(const std::string& url)
{
    std::string said = url.substr(0, 200);
    for (char& c : said)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    return said;
}

// Every bit a log line of this program is written under: the flags of the
// settings page and those of the runtime's own classes. Another bit turns
// nothing on, yet, as a flag given, would show the whole log on the
// terminal.
uint64 LogFlagsKnown()
{
    return ClientLogFlagsMask() | LOG_CLIENT_PLUGIN | LOG_DNS | LOG_FILES | LOG_HTTP_CLIENT | LOG_TLS | LOG_TCP |
           LOG_UNIX | LOG_WEBSERVER_MESSAGE | LOG_WEBSERVER_PLUGIN | LOG_WEBSOCKET_CLIENT | LOG_APP_WEBSOCKET |
           LOG_UDP | LOG_DTLS | LOG_MEDIA | LOG_MEDIA_CHANNEL | LOG_ICE | LOG_TURN | LOG_APP_SHARING | LOG_AUDIO |
           LOG_VIDEO | LOG_CLIENT_STATE | LOG_APP_PROXY | LOG_WEBSERVER | LOG_SIGNALING;
}

// Checks every argument; on success the options for the client (log flags
// written as the hex they are) and the documents folder. Returns an error
// text naming the option, or an empty text.
std::string ReadOptions(int argc, char** argv, std::string* documents, std::vector<std::string>* options,
                        std::string* url)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.compare(0, 2, "--") != 0) {
            // One address to open; anything else is a mistake.
            if (a.find(':') == std::string::npos) return "unknown option " + a;
            // A second address is no option: the person is told the
            // program opens one per start.
            if (!url->empty())
                return "one URL at a time: " + Printable(*url) + " and " + Printable(a) +
                       " are both given (start it with one, and hand it the other once it runs)";
            *url = a;
            continue;
        }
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
        const NumberRange* range = nullptr;
        for (const NumberRange& r : RANGES)
            if (name == r.name) range = &r;
        // A number of any length is a number: one too large for the range
        // is said to be out of it, not to be no number.
        if (range && AllOf(value, isdigit)) {
            size_t digits = value.find_first_not_of('0');
            digits = digits == std::string::npos ? 0 : value.size() - digits;
            if (digits > 10 || std::stoull(value) < range->min || std::stoull(value) > range->max)
                return "option --" + name + " must be " + range->what + " (got \"" + value + "\")";
            // The server reads it as it stands; leading zeros do not change it.
            options->push_back("--" + name + "=" + std::to_string(std::stoull(value)));
            continue;
        }
        std::string why = CheckValue(rule->kind, value);
        if (!why.empty()) return "option --" + name + " " + why + " (got \"" + value + "\")";
        if (name == "log-flags") {
            uint64 flags = std::strtoull(HexDigits(value).c_str(), nullptr, 16);
            if (flags & ~LogFlagsKnown()) {
                char known[17], unknown[17];
                snprintf(known, sizeof(known), "%llx", (unsigned long long)LogFlagsKnown());
                snprintf(unknown, sizeof(unknown), "%llx", (unsigned long long)(flags & ~LogFlagsKnown()));
                return "option --log-flags must be made of log flags, the bits of " + std::string(known) +
                       " (that mask turns every one on) (got \"" + value + "\", where " + unknown +
                       " stands for no flag)";
            }
        }
        if (name == "documents") {
            // One program runs on one state folder: which of two was meant
            // is not for the program to guess.
            if (!documents->empty())
                return "option --documents is given twice (--documents=" + *documents + " and --documents=" + value +
                       "): the program runs on one state folder";
            *documents = value;
            continue;
        }
        // Any path is a path: the server would skip one of a single
        // character, the same path written with "./" it takes.
        if (rule->kind == SOCKET_PATH && value.size() < MIN_TEXT_LENGTH) a = "--" + name + "=./" + value;
        // The server reads a bare number as decimal, and one with a leading
        // 0 as octal; the value is hex.
        if (rule->kind == HEX) a = "--" + name + "=0x" + HexDigits(value);
        // The host name as every address writes it ("LocalHost." and
        // "localhost" are one host, "127.1" is 127.0.0.1).
        if (rule->kind == HOST) a = "--" + name + "=" + StartCode::LocalHostName(value, &why);
        options->push_back(a);
    }
    if (documents->empty()) return "--documents=DIR is required";
    // Both listeners on one port: the second cannot listen, and a program
    // serving neither would be worse than none.
    std::string http = std::to_string(DEFAULT_HTTP_PORT), https = std::to_string(DEFAULT_HTTPS_PORT);
    bool httpGiven = false, disableHttp = false;
    for (const std::string& o : *options) {
        if (o.compare(0, 7, "--http=") == 0) http = o.substr(7), httpGiven = true;
        if (o.compare(0, 8, "--https=") == 0) https = o.substr(8);
        if (o == "--disable-http") disableHttp = true;
    }
    if (!disableHttp && std::stoul(http) == std::stoul(https))
        return std::string("option ") + (httpGiven ? "--http=" + http : "--https=" + https) +
               " is the port of " + (httpGiven ? "--https" : "--http") + " too: HTTP and HTTPS need two ports";
    // With https addresses alone, the start address and the start page
    // file lead to the name given: the certificate made here names only
    // localhost, 127.0.0.1 and ::1, and a browser refuses it at a name below
    // localhost however the person trusts it.
    std::string host, httpsOnly;
    bool certificateGiven = false;
    for (const std::string& o : *options) {
        if (o.compare(0, 16, "--http-hostname=") == 0) host = o.substr(16);
        if (o == "--no-plain-http" || o == "--disable-http") httpsOnly = o;
        if (o.compare(0, 13, "--https-cert=") == 0) certificateGiven = true;
    }
    if (!httpsOnly.empty() && !certificateGiven && !host.empty() && host != "localhost" && host != "127.0.0.1" &&
        host != "[::1]")
        return "option --http-hostname=" + host + " with " + httpsOnly + " needs --https-cert=FILE with a certificate "
               "for " + host + ": the certificate made here names localhost, 127.0.0.1 and ::1 only, and a browser "
               "refuses it at any other name";
    return "";
}

// Whether the options (as ReadOptions wrote them) turn a log flag on.
bool LogFlagsGiven(const std::vector<std::string>& options)
{
    bool on = false;
    for (const std::string& o : options)
        if (o.compare(0, 12, "--log-flags=") == 0) on = std::strtoull(o.c_str() + 12, nullptr, 16) != 0;
    return on;
}

// ------------------------------------------------------ a URL handed over

// How long the running program has to answer a URL handed over.
constexpr int URL_ANSWER_MS = 5000;

// What the user learns when the running program did not take the URL: its
// own reason when it gave one, else the kinds of URL it takes, and for one
// of them where to look.
std::string WhyRefused(const std::string& documents, const std::string& url, const std::string& reason)
{
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) c = (char)tolower((unsigned char)c);
    std::string text = "the ordalis running on " + documents + " did not take " + url + ": ";
    if (!reason.empty()) {
        std::string said = reason;
        for (char& c : said)
            if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
        return text + said;
    }
    if (scheme == "tel" || scheme == "sip" || scheme == "com.velmora.tel" || scheme == "com.velmora.sip")
        return text + "it does not call an emergency number, a number with a bad %-escape or while a mobile call "
                      "is being handed over (its log says which)";
    if (scheme == "http" || scheme == "https")
        return text + "it opens links of its configuration service only";
    return text + "it takes tel: and sip: URLs (a number or address to call, such as tel:+4930123 or "
                  "sip:alice@example.com) and its own com.velmora.ordalis: links, no " + scheme + ": URLs";
}

// The dialing rules' user while a launch URL is judged: judging acts on
// nothing.
struct JudgeOnly : UDialing {
    void DialingDialNumber(const std::string&) override {}
    void DialingTransferToNumber(const std::string&) override {}
    void DialingDialSip(const std::string&) override {}
    void DialingStartChat(const std::string&) override {}
    void DialingMobility(const std::string&) override {}
    void DialingDialNumberLater(const std::string&) override {}
    bool DialingOpenPermalink(const std::string&) override { return false; }
    bool DialingCanOpenUrl(const std::string&) override { return false; }
    void DialingOpenUrl(const std::string&) override {}
    void DialingShowToast(const std::string&) override {}
    int DialingReachabilityStatus() override { return 1; }
};

// Why the program would not open URL as its launch URL, or "".
std::string LaunchUrlRefusal(const std::string& url)
{
    IIoMux* iomux = IIoMux::Create(true, 0);
    std::string why;
    // No trace is open yet: the rules' own trace lines would reach the
    // terminal in front of the person's line, which says all of it.
    bool logging = debug->logging;
    debug->SetLogging(false);
    {
        JudgeOnly user;
        Dialing rules(iomux, &user, std::string(), std::string());
        if (!rules.ShouldOpenUrl(url, std::string(), &why) && why.empty()) why = "it does not open such URLs";
    }
    debug->SetLogging(logging);
    delete iomux;
    return why;
}

// Whether the state folder's settings name a registration with a PBX: any
// of the SignalingService* settings of config.json (config_.json while
// config.json is missing). A file that is no JSON counts as naming one: the
// start says what is wrong with it, and what it holds is not guessed at
// here. Only a regular file is read (a FIFO would hold the start).
bool RegistrationSetUp(const std::string& documents)
{
    static const char* const KEYS[] = { "SignalingServiceUrl", "SignalingServiceApp", "SignalingServiceUsr",
                                        "SignalingServicePwd", "SignalingServiceDomain", "SignalingServiceHw" };
    for (const char* name : { "/config.json", "/config_.json" }) {
        int fd = open((documents + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        std::vector<char> text;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 16 * 1024 * 1024) {
            text.resize(size_t(st.st_size) + 1);
            ssize_t got = read(fd, text.data(), size_t(st.st_size));
            text.resize(got > 0 ? size_t(got) + 1 : 1);
        }
        close(fd);
        if (text.size() <= 1) return true;
        text.back() = 0;
        json_io json(text.data());
        if (!json.decode()) return true;
        uint16 base = json.get_object(JSON_ID_NONE, nullptr);
        uint16 storage = base == JSON_ID_NONE ? JSON_ID_NONE : json.get_object(base, "localStorage");
        if (storage == JSON_ID_NONE) return false;
        for (const char* key : KEYS) {
            bool present = false;
            json.get_value(storage, true, key, &present);
            if (present) return true;
        }
        return false;
    }
    return false;
}

// ----------------------------------------------------- the documents folder

// The first entry of the folder's tree that is not this user's, with its
// owner; a symbolic link whose target belongs to another user than this one
// or root counts too (the program reads through it). nftw passes no context:
// the walk is the only one at a time, before any thread starts.
std::string strangerPath;
uid_t strangerOwner = 0;

int CheckOwner(const char* path, const struct stat* st, int type, struct FTW*)
{
    uid_t me = getuid();
    uid_t owner = st->st_uid;
    if (type == FTW_SL && owner == me) {
        struct stat target;
        // A dangling link leads nowhere to read from.
        if (stat(path, &target) == 0 && target.st_uid != me && target.st_uid != 0) owner = target.st_uid;
    }
    if (owner == me) return 0;
    strangerPath = path;
    strangerOwner = owner;
    return 1;
}

// Everything the program reads from the folder (config.json, the
// certificate with its key, the address book, the tones, the app proxy's
// cache) must be this user's: a file someone else put there is their
// configuration, their certificate, their answers.
std::string CheckDocumentsContent(const std::string& documents)
{
    strangerPath.clear();
    int rc = nftw(documents.c_str(), CheckOwner, 16, FTW_PHYS);
    if (rc == 1)
        return "documents folder " + documents + ": " + strangerPath + " belongs to another user (uid " +
               std::to_string(strangerOwner) + "); remove it or make it yours";
    if (rc != 0) return "documents folder " + documents + ": " + strerror(errno);
    return "";
}

// The folders above the documents folder: one that another user owns, or
// that others may write without the sticky bit, lets them rename the
// documents folder away after the start and put one of theirs in its place,
// into which later settings would be written. Each folder on the way is
// checked, on the path as given and on the path its links lead to; root's
// folders and this user's are trusted, a shared one (/tmp) only with the
// sticky bit.
std::string CheckDocumentsAncestors(const std::string& documents)
{
    std::vector<std::string> paths;
    std::string given = documents;
    if (given[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd))) return std::string("cannot read the current folder: ") + strerror(errno);
        given = std::string(cwd) + "/" + given;
    }
    paths.push_back(given);
    if (char* real = realpath(documents.c_str(), nullptr)) {
        paths.push_back(real);
        free(real);
    }
    uid_t me = getuid();
    for (std::string dir : paths) {
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        while (dir != "/") {
            size_t slash = dir.rfind('/');
            dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
            struct stat st;
            if (stat(dir.c_str(), &st) != 0) return "documents folder " + documents + ": " + dir + ": " + strerror(errno);
            if (st.st_uid != 0 && st.st_uid != me)
                return "documents folder " + documents + ": the folder " + dir + " above it belongs to another user (uid " +
                       std::to_string(st.st_uid) + ") who could swap it; use a folder of your own";
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
                char mode[8];
                snprintf(mode, sizeof(mode), "%04o", (unsigned)(st.st_mode & 07777));
                return "documents folder " + documents + ": the folder " + dir +
                       " above it is writable by other users (mode " + mode +
                       ") without the sticky bit; use a folder whose parents only you and root can write";
            }
        }
    }
    return "";
}

// The folder holds the plugin socket and the certificate's key. A folder
// that belongs to another user, or that other users can write, lets them
// put their own socket, key or configuration in place: the program does not
// run from it.
std::string CheckDocuments(const std::string& documents)
{
    if (mkdir(documents.c_str(), 0700) != 0 && errno != EEXIST) {
        int e = errno;
        if (e == ENOENT) {
            // The folder is made, not the folders above it: the one that is
            // missing is named, not the one asked for.
            std::string parent = documents;
            while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
            size_t slash = parent.rfind('/');
            parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
            return "cannot make the documents folder " + documents + ": the folder above it, " + parent +
                   ", does not exist (ordalis makes the documents folder only, not the folders above it)";
        }
        return "cannot make the documents folder " + documents + ": " + strerror(e);
    }
    struct stat st;
    if (stat(documents.c_str(), &st) != 0) return "documents folder " + documents + ": " + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "documents folder " + documents + ": " + strerror(ENOTDIR);
    if (st.st_uid != getuid())
        return "documents folder " + documents + " belongs to another user (uid " + std::to_string(st.st_uid) +
               "); use a folder of your own";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", (unsigned)(st.st_mode & 07777));
        return "documents folder " + documents + " is writable by other users (mode " + mode +
               "); make it owner-only (chmod 700)";
    }
    std::string ancestors = CheckDocumentsAncestors(documents);
    if (!ancestors.empty()) return ancestors;
    return CheckDocumentsContent(documents);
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

// ------------------------------------------------------- the audio files

// ORDALIS_AUDIO_FILES=<in.wav>:<out.wav> stands in for a sound card. A file
// the audio device cannot use would give a call that sends silence or an
// octave too high, or hears into nowhere: the start is refused, naming the
// file and why, rather than a program that seems to run as asked.
const char AUDIO_FILES_VARIABLE[] = "ORDALIS_AUDIO_FILES";

// Why the audio device could not write its WAV at path, or an empty text.
// The file itself is made only when a call plays.
std::string WhyNotWritable(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "a folder, not a file to write to";
        if (access(path.c_str(), W_OK) != 0) return std::string("not writable (") + strerror(errno) + ")";
        return "";
    }
    if (errno != ENOENT) return std::string("not writable (") + strerror(errno) + ")";
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "not writable: its folder " + folder + ": " + strerror(errno);
    return "";
}

std::string CheckAudioFiles()
{
    const char* files = getenv(AUDIO_FILES_VARIABLE);
    if (!files) return "";
    std::string both = files;
    size_t colon = both.find(':');
    std::string input = both.substr(0, colon);
    std::string output = colon == std::string::npos ? "" : both.substr(colon + 1);
    std::string why = input.empty() ? "" : file_device_check_input(input);
    if (!why.empty()) return std::string(AUDIO_FILES_VARIABLE) + ": " + input + " is " + why;
    why = output.empty() ? "" : WhyNotWritable(output);
    if (!why.empty()) return std::string(AUDIO_FILES_VARIABLE) + ": " + output + " is " + why;
    return "";
}

// ------------------------------------------------------------- the core

std::vector<std::string> userOptions;
std::string documentsFolder;
std::atomic<bool> startFailed{false};
// Set before the core thread starts; the core's platform reaches the shell's
// trace file through it.
PhoneIosDelegate* programDelegate = nullptr;

// The core's platform: this machine's services (trace files, the
// audio files of ORDALIS_AUDIO_FILES, the start address on standard
// output), with what the application shell handles handed on to the
// bridge: the web server's start, the stop, the call screen, the device
// settings, the mailing of the logs and the certificate repair.
class ProgramPlatform : public LinuxAppClient {
public:
    ProgramPlatform(IIoMux* iomux, UAppClientMain* bridge) : LinuxAppClient(iomux, documentsFolder), bridge(bridge)
    {
        certificateFile = AppClientCertificateFile(documentsFolder);
        for (const std::string& o : userOptions)
            if (o.compare(0, 13, "--https-cert=") == 0) certificateFile = o.substr(13);
    }
    void WebserverStarted(const char* startUrl, const char* webserverUrl, const char* fixUrl) override
    {
        LinuxAppClient::WebserverStarted(startUrl, webserverUrl, fixUrl);
        bridge->WebserverStarted(startUrl, webserverUrl, fixUrl);
    }
    // The shell answers with "CPU/SHUTDOWN" and keeps the 2 s rule.
    void Shutdown() override { bridge->Shutdown(); }

    // -- call screen: the shell's call-screen module (idle without a call
    // screen: the core does not use these then) --
    void CxUse(bool use, const char* ringtone, bool video, int maxGroups, int callsPerGroup) override
    {
        LinuxAppClient::CxUse(use, ringtone, video, maxGroups, callsPerGroup);
        bridge->CxUse(use, ringtone, video, maxGroups, callsPerGroup);
    }
    void CxReportNewIncomingCall(const char* uuid, const char* number, const char* name, const char* transfer,
                                 const char* called, unsigned flags) override
    {
        LinuxAppClient::CxReportNewIncomingCall(uuid, number, name, transfer, called, flags);
        bridge->CxReportNewIncomingCall(uuid, number, name, transfer, called, flags);
    }
    void CxReportOutgoingCallConnecting(const char* uuid) override
    {
        LinuxAppClient::CxReportOutgoingCallConnecting(uuid);
        bridge->CxReportOutgoingCallConnecting(uuid);
    }
    void CxReportOutgoingCallConnected(const char* uuid) override
    {
        LinuxAppClient::CxReportOutgoingCallConnected(uuid);
        bridge->CxReportOutgoingCallConnected(uuid);
    }
    void CxReportCallUpdated(const char* uuid, const char* number, const char* name, const char* transfer,
                             const char* called, unsigned flags) override
    {
        LinuxAppClient::CxReportCallUpdated(uuid, number, name, transfer, called, flags);
        bridge->CxReportCallUpdated(uuid, number, name, transfer, called, flags);
    }
    void CxReportCallEnded(const char* uuid, int reason) override
    {
        LinuxAppClient::CxReportCallEnded(uuid, reason);
        bridge->CxReportCallEnded(uuid, reason);
    }
    void CxRequestStartCall(const char* uuid, const char* number, const char* name, bool video) override
    {
        LinuxAppClient::CxRequestStartCall(uuid, number, name, video);
        bridge->CxRequestStartCall(uuid, number, name, video);
    }
    void CxRequestEndCall(const char* uuid) override
    {
        LinuxAppClient::CxRequestEndCall(uuid);
        bridge->CxRequestEndCall(uuid);
    }
    void CxRequestSetHeldCall(const char* uuid, bool held) override
    {
        LinuxAppClient::CxRequestSetHeldCall(uuid, held);
        bridge->CxRequestSetHeldCall(uuid, held);
    }
    void CxRequestSetMutedCall(const char* uuid, bool muted) override
    {
        LinuxAppClient::CxRequestSetMutedCall(uuid, muted);
        bridge->CxRequestSetMutedCall(uuid, muted);
    }
    void CxRequestSetGroupCall(const char* uuid, const char* other) override
    {
        LinuxAppClient::CxRequestSetGroupCall(uuid, other);
        bridge->CxRequestSetGroupCall(uuid, other);
    }
    void CxRequestPlayDtmf(const char* uuid, const char* digits) override
    {
        LinuxAppClient::CxRequestPlayDtmf(uuid, digits);
        bridge->CxRequestPlayDtmf(uuid, digits);
    }

    // Device settings, registration check, connection information: the shell's devices.
    void LogFlagsChanged(DebugLogFlags* registry, const char* name, const char* domain, uint64 flags,
                         bool disableHexdumps, UDebugLogFlags* origin) override
    {
        LinuxAppClient::LogFlagsChanged(registry, name, domain, flags, disableHexdumps, origin);
        bridge->LogFlagsChanged(registry, name, domain, flags, disableHexdumps, origin);
    }
    void SetCertificate(const char* certificate) override
    {
        LinuxAppClient::SetCertificate(certificate);
        bridge->SetCertificate(certificate);
    }
    void RasRegistrationCheckConfirm() override
    {
        LinuxAppClient::RasRegistrationCheckConfirm();
        bridge->RasRegistrationCheckConfirm();
    }
    void ActiveUserRegState(bool on) override
    {
        LinuxAppClient::ActiveUserRegState(on);
        bridge->ActiveUserRegState(on);
    }
    void OrientationAdaptationOff(bool on) override
    {
        LinuxAppClient::OrientationAdaptationOff(on);
        bridge->OrientationAdaptationOff(on);
    }
    void DisplayOnIfCharging(unsigned mode) override
    {
        LinuxAppClient::DisplayOnIfCharging(mode);
        bridge->DisplayOnIfCharging(mode);
    }
    void StatusBarAppearance(bool flag1, bool flag2, unsigned value) override
    {
        LinuxAppClient::StatusBarAppearance(flag1, flag2, value);
        bridge->StatusBarAppearance(flag1, flag2, value);
    }
    void RingInHeadset(bool on) override
    {
        LinuxAppClient::RingInHeadset(on);
        bridge->RingInHeadset(on);
    }
    void HideFromNativeCallList(bool on) override
    {
        LinuxAppClient::HideFromNativeCallList(on);
        bridge->HideFromNativeCallList(on);
    }
    void SetLanguage(int column) override
    {
        LinuxAppClient::SetLanguage(column);
        bridge->SetLanguage(column);
    }
    // The shell writes cert.pem and opens the repair address.
    void FixCertificate(const char* fixUrl, const char* pem, size_t length) override
    {
        LinuxAppClient::FixCertificate(fixUrl, pem, length);
        bridge->FixCertificate(fixUrl, pem, length);
    }
    // The shell keeps the desktop's autostart entry.
    void SetAutostart(bool on) override
    {
        LinuxAppClient::SetAutostart(on);
        bridge->SetAutostart(on);
    }
    // The shell decides which notifications the desktop shows.
    void SetDesktopNotifications(bool on) override
    {
        LinuxAppClient::SetDesktopNotifications(on);
        bridge->SetDesktopNotifications(on);
    }
    // The shell mails the logs with the desktop's mail program.
    void EmailLogs() override
    {
        LinuxAppClient::EmailLogs();
        bridge->EmailLogs();
    }
    // The broadcast link's state is the shell's screen-capture state.
    void ScreenCaptureRunning(bool running) override
    {
        LinuxAppClient::ScreenCaptureRunning(running);
        if (auto* receiver = dynamic_cast<UIosScreenCaptureReceiver*>(bridge)) receiver->ScreenCaptureRunning(running);
    }
    void SetConnInfo(bool up, bool standby, const char* current, const char* primary, const char* secondary,
                     const char* master) override
    {
        LinuxAppClient::SetConnInfo(up, standby, current, primary, secondary, master);
        bridge->SetConnInfo(up, standby, current, primary, secondary, master);
    }

    // Notifications, badge and pushes: the shell shows and keeps them (the
    // push password is not recorded on the way).
    void AddLocalNotification(const char* ref, int type, const char* title, const char* text, const char* smallIcon,
                              const char* largeIcon, const char* sound, const char* buttonTitle,
                              const char* acceptTitle, const char* rejectTitle, const char* link) override
    {
        bridge->AddLocalNotification(ref, type, title, text, smallIcon, largeIcon, sound, buttonTitle, acceptTitle,
                                     rejectTitle, link);
    }
    void RemoveLocalNotification(const char* ref) override { bridge->RemoveLocalNotification(ref); }
    void SetBadgeCount(const char* ref, unsigned count, const char* text) override
    {
        bridge->SetBadgeCount(ref, count, text);
    }
    void SetPushPassword(const char* text) override { bridge->SetPushPassword(text); }
    void PushNotificationsState(int state) override { bridge->PushNotificationsState(state); }

    // -- trace file: the shell's trace file is the one writer of trace.txt --
    // The files are gone: the shell's open trace file ends too, so that the
    // next line starts a new trace.txt instead of going to the removed one.
    void ClearLogs() override
    {
        LinuxAppClient::ClearLogs();
        if (TraceFile* trace = programDelegate ? programDelegate->traceFile() : nullptr) trace->Delete();
    }

    // Address book: the shell's vCard folder answers searches, lookups and photos.
    void ContactsSearch(const char* ref, const char* pattern) override { bridge->ContactsSearch(ref, pattern); }
    void ContactsLookup(const char* ref, const char* number, const char* intl, const char* ntl,
                        const char* subscriber, const char* area, const char* country) override
    {
        bridge->ContactsLookup(ref, number, intl, ntl, subscriber, area, country);
    }
    void WebserverGet(const char* key, const char* resource) override { bridge->WebserverGet(key, resource); }
    void WebserverGetSent(const char* key) override { bridge->WebserverGetSent(key); }

private:
    UAppClientMain* bridge;

    // -- cameras and transcoding: the shell's cameras and codecs, reached over the ring --
public:
    void DetectWebcams(void* context) override { bridge->DetectWebcams(context); }
    void StartWebcam(const char* id, void* context, int width, int height, bool hd) override
    {
        bridge->StartWebcam(id, context, width, height, hd);
    }
    void StopWebcam(const char* id) override { bridge->StopWebcam(id); }
    void WebcamFullIntraRequest(const char* id) override { bridge->WebcamFullIntraRequest(id); }
    void VideoTranscode(void* transcoder, uint64 timestamp, unsigned duration, int seqDiff, const uint8* frame,
                        size_t length, int width, int height, int stride, unsigned flags, int from, int to) override
    {
        bridge->VideoTranscode(transcoder, timestamp, duration, seqDiff, frame, length, width, height, stride, flags,
                               from, to);
    }

private:
    // Device I/O's video calls (with the first and last video channel) go to
    // the bridge as well, not to this platform's own Linux video.
    struct VideoToBridge {
        explicit VideoToBridge(UAppClientMain* bridge)
        {
            if (auto* video = dynamic_cast<UVideoPlatform*>(bridge)) video_platform_install(video);
        }
    } videoToBridge{ bridge };
};

// The core thread's run: the core's command line, then the user's options
// (a later option overrides an earlier one).
int RunCore(IIoMux* iomux, UAppClientMain* bridge, int argc, char** argv)
{
    std::vector<std::string> texts(argv, argv + argc);
    texts.push_back("--documents=" + documentsFolder);
    for (const std::string& o : userOptions) texts.push_back(o);
    std::vector<char*> v;
    for (std::string& t : texts) v.push_back(&t[0]);
    v.push_back(nullptr);
    int result;
    {
        ProgramPlatform platform(iomux, bridge);
        result = phone_run(iomux, &platform, int(texts.size()), v.data());
    }
    for (std::string& t : texts) std::fill(t.begin(), t.end(), 0);
    if (result) startFailed = true;
    return result;
}

// The window's web view: the page is not drawn here; the start address is
// printed by the platform above.
struct ProgramWebView {
    ProgramWebView(IIoMux* iomux, const std::string& documents) : queue(iomux)
    {
        platform.engine = &engine;
        platform.mainQueue = &queue;
        platform.urlOpener = &opener;
        platform.alerts = &alerts;
        platform.preview = &preview;
        platform.documentInteraction = &documentInteraction;
        platform.documentsDirectory = documents;
    }
    webview::RecordingWebViewEngine engine;
    webview::LoopMainQueue queue;
    webview::RecordingUrlOpener opener;
    webview::RecordingAlertPresenter alerts;
    webview::RecordingPreviewPresenter preview;
    webview::RecordingDocumentInteraction documentInteraction;
    webview::WebViewPlatform platform;
};

}  // namespace

int main(int argc, char** argv)
{
    HoldSignals(true);
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(USAGE, stdout);
            return 0;
        }
        if (!strcmp(argv[i], "--version")) {
            printf("ordalis %s\nresources %s\n", ORDALIS_VERSION, BundleDir().c_str());
            return 0;
        }
    }
    std::string documents;
    std::vector<std::string> options;
    std::string url;
    std::string error = ReadOptions(argc, argv, &documents, &options, &url);
    if (error.empty()) error = ServicePasswordRefusal();
    if (!error.empty()) return Usage(error);
    if (!url.empty()) {
        std::string reason;
        ControlSendResult sent = ControlSendUrl(documents, url, URL_ANSWER_MS, &reason);
        if (sent == ControlSendResult::Refused)
            fprintf(stderr, "ordalis: %s\n", WhyRefused(documents, url, reason).c_str());
        if (sent == ControlSendResult::Taken)
            fprintf(stderr, "ordalis: the ordalis running on %s took %s\n", documents.c_str(), Printable(url).c_str());
        if (sent != ControlSendResult::NoServer) return ControlUrlExitCode(sent);
        // None runs: the program starts with it, so it is judged by the
        // rules it would be opened by; one it would never open is refused
        // now rather than dropped once the program runs.
        std::string why = LaunchUrlRefusal(url);
        if (!why.empty()) {
            fprintf(stderr, "ordalis: %s is not taken: %s\n", Printable(url).c_str(), why.c_str());
            return EXIT_USAGE;
        }
    }
    // The documents folder first: an output file in it is a file the
    // program can write once the folder is made.
    error = CheckDocuments(documents);
    if (error.empty()) error = CheckAudioFiles();
    if (error.empty()) error = LockDocuments(documents);
    if (!error.empty()) {
        fprintf(stderr, "ordalis: %s\n", error.c_str());
        return EXIT_START_FAILED;
    }
    userOptions = options;
    documentsFolder = documents;
    // The log's size is fixed; a person who asked for another one hears that
    // it is not taken rather than finding a trace of another size.
    for (const std::string& o : options)
        if (o.compare(0, 11, "--log-size=") == 0) {
            fprintf(stderr, "ordalis: %s is ignored: trace.txt always rotates at 1,000,000 bytes into trace0.txt to "
                            "trace3.txt\n", o.c_str());
            break;
        }

    static IosClientCore table = *ios_client_core();
    table.phone_run = RunCore;
    ios_core_install(&table);

    IIoMux* iomux = IIoMux::Create(true, 0);
    int status = 0;
    {
        IosApplication app(iomux, documents, BundleDir());
        app.argv.assign(argv, argv + argc);
        // The loop has its handlers in place when its first pass runs this:
        // what was held back is delivered to them now.
        app.post([] { HoldSignals(false); });
        ProgramWebView web(iomux, documents);
        PhoneIosDelegate delegate(&app);
        delegate.launchUrl = url;
        delegate.launchUrlNoRegistration = !url.empty() && !RegistrationSetUp(documents);
        delegate.webPlatform = &web.platform;
        delegate.coreStartFailure = [] { return startFailed.load() ? EXIT_START_FAILED : 0; };
        // -- trace file --
        // Standard error (the runtime's log lines and the shell's) reaches
        // trace.txt through the shell's trace pipe only: a second writer of
        // the same file doubled the lines the stop flushed.
        delegate.traceAlways = true;
        // The terminal is for the person who started the program: the start
        // address, the ports, the state folder, registration, calls and
        // errors. Everything else goes there too while a log flag is on.
        delegate.briefTerminal = true;
        delegate.logFlagsAtLaunch = LogFlagsGiven(options);
        programDelegate = &delegate;
        status = app.run(&delegate);
        programDelegate = nullptr;
    }
    HoldSignals(true);
    delete iomux;
    return status;
}
