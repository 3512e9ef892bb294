#include "client/linux_app_client.h"
#include "client/phone_entry_points.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "deviceio/platform/linux_audio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/app_client_main.h"
#include "client/browser.h"
#include "client/certificate_profile.h"
#include "client/service_password.h"
#include "client/start_code.h"
#include "deviceio/platform/linux_audio.h"
#include "runtime/debug.h"
#include "runtime/platform_log.h"

const char* const TRACE_FILES[5] = { "trace3.txt", "trace2.txt", "trace1.txt", "trace0.txt", "trace.txt" };

LinuxAppClient::LinuxAppClient(IIoMux* iomux, const std::string& dataDirectory)
    : iomux(iomux), dataDirectory(dataDirectory), shutdownTimer(iomux, this), captureTimer(iomux, this),
      contacts(iomux, dataDirectory), video(iomux, this)
{
    // A desktop without a camera still takes part in video calls: one
    // synthetic camera draws a moving pattern.
    video.AddCamera({ CAMERA_ID, "Synthetic Camera", true, { { 640, 480, { { 1, 30 } } } } });
    // A sharing session's screen source starts the broadcast through this
    // platform, so that there is one receiver whoever asks for it.
    screen_capture_platform_install(this);
    // The platform ringer's ringtones and notification tones.
    ios_linux_set_documents(dataDirectory.c_str());
    debug->printf("ordalis: state folder %s (configuration, certificate, trace.txt)", dataDirectory.c_str());
    // Without a sound card (tests, headless machines) the audio device reads
    // and writes WAV files instead: ORDALIS_AUDIO_FILES=<in.wav>:<out.wav>.
    if (const char* files = getenv("ORDALIS_AUDIO_FILES")) {
        std::string both = files;
        size_t colon = both.find(':');
        FileDeviceConfig config;
        config.input = both.substr(0, colon);
        if (colon != std::string::npos) config.output = both.substr(colon + 1);
        // A file the device cannot read is said at the start, not found out
        // from a silent (or octave-high) call.
        std::string why = config.input.empty() ? "" : file_device_check_input(config.input);
        if (!why.empty()) {
            debug->printf("ordalis: ORDALIS_AUDIO_FILES: %s is %s; calls send silence", config.input.c_str(),
                          why.c_str());
        }
        file_device_configure(config);
        debug->printf("ordalis: audio from %s to %s", config.input.empty() ? "silence" : config.input.c_str(),
                      config.output.empty() ? "nowhere" : config.output.c_str());
    }
}

LinuxAppClient::~LinuxAppClient()
{
    if (screen_capture_platform() == this) screen_capture_platform_install(nullptr);
    delete screenCapture;
}

bool LinuxAppClient::Called(const char* prefix) const
{
    for (const std::string& c : calls)
        if (!c.compare(0, strlen(prefix), prefix)) return true;
    return false;
}

void LinuxAppClient::Record(const char* fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    // The older half goes in one step, so that a call costs no more than
    // a copy of its text on the average.
    if (calls.size() >= 2 * KEPT_CALLS) calls.erase(calls.begin(), calls.end() - KEPT_CALLS);
    calls.push_back(text);
    debug->printf("platform: %s", text);
}

void LinuxAppClient::LogFlagsChanged(DebugLogFlags* registry, const char*, const char*, uint64 flags, bool,
                                     UDebugLogFlags*)
{
    Record("LogFlagsChanged %016llx %d", (unsigned long long)flags, registry ? registry->AnyLogEnabled() : 0);
}

// The log a person downloads: the configuration, crash reports, then the
// trace files from the oldest to the current one.
void LinuxAppClient::ReadLogFiles(IDebugReadLog* reader)
{
    std::string dir = dataDirectory.size() < 2 ? dataDirectory : dataDirectory + "/";
    reader->AddFile(dir.c_str(), "config.json");
    if (DIR* d = opendir(dataDirectory.c_str())) {
        while (struct dirent* e = readdir(d)) {
            size_t n = strlen(e->d_name);
            if (e->d_type == DT_REG && n > 8 && !strncmp(e->d_name, "crash", 5) && !strcmp(e->d_name + n - 4, ".txt"))
                reader->AddFile(dir.c_str(), e->d_name);
        }
        closedir(d);
    }
    for (const char* t : TRACE_FILES) reader->AddFile(dir.c_str(), t);
}

namespace {

// The start page file, around its link to the start address. Before the
// code goes to the local origin, the file has the browser clear that origin:
// whoever held the port before this run may have left a service worker
// there (it would read every page of the origin, this one's code and
// credential included), its own scripts in the HTTP cache at the client's
// addresses, or cookies too large for any server. The file asks for an
// address only it names; the program answers with the order to drop what
// the origin stored and with a proof only it can give, and the file sends
// the code only then. A file's request passes no service worker of the
// origin, and its refusal to go on leaves the code unsent wherever it is
// answered otherwise (by another program on the port, or not at all).
const char START_PAGE_HEAD[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
    "<title>ordalis</title></head>\n<body>\n<noscript><style>#said { display: none }</style><p id=\"noscript\">"
    "ordalis: this file needs JavaScript to check the program's address in this browser before it opens it. "
    "Allow JavaScript for files, or open the address ordalis printed (the line \"ordalis: open http...\")."
    "</p></noscript>\n<p id=\"said\">ordalis: checking its address in this browser...</p>\n";
const char START_PAGE_SCRIPT[] = R"(<script>
(function () {
    var link = document.getElementById("start");
    var start = link.href;
    var origin = start.replace(/^(https?:\/\/[^\/?#]*).*$/, "$1");
    function say(text) { document.getElementById("said").textContent = text; }
    // With its credentials: the browser drops the origin's cookies, cache
    // and storage only on such an answer.
    fetch(origin + "/client/sweep?" + link.getAttribute("data-sweep"),
          { cache: "no-store", credentials: "include", referrerPolicy: "no-referrer" })
        .then(function (r) { return r.text().then(function (t) { return r.ok ? t : ""; }); })
        .then(function (answer) {
            if (answer === link.getAttribute("data-proof")) {
                location.replace(start);
                return;
            }
            say("Something other than this run of ordalis answers at " + origin + "/ (another program on its " +
                "port, or an earlier run), so the start code is not sent. Open the start page file that ordalis " +
                "printed last (the line \"ordalis: or open file://...\").");
        }, function () {
            say("ordalis does not answer at " + origin + "/ in this browser" + (/^https:/.test(origin) ?
                ": either it is not running, or this browser does not trust its certificate (cert<YEAR>.pem in " +
                "its state folder, or the one given with --https-cert): trust it in the browser, or open " + origin +
                "/ once and accept it, then open this file again." :
                ": start it, then open the start page file it names (the line \"ordalis: or open file://...\")."));
        });
})();
</script></body></html>
)";

// The start code of a start address (its "startCode" parameter).
std::string StartCodeOf(const std::string& address)
{
    size_t at = address.find("&startCode=");
    if (at == std::string::npos) return std::string();
    at += 11;
    return address.substr(at, address.find('&', at) - at);
}

// A path as a shell takes it whole: quoted when it holds anything but the
// characters of plain paths.
std::string ShellWord(const std::string& path)
{
    if (!path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,@%=:") ==
                             std::string::npos)
        return path;
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

// An address given to a browser on its command line can be read by every
// user of the machine (/proc/PID/cmdline), and its one-time code traded
// before the browser does. The start page file hands the same address over
// through something only this user can read: owner-only, in the owner-only
// state folder, written whole through a temporary file.
bool LinuxAppClient::WriteStartPage(const char* startUrl)
{
    std::string escaped;
    for (const char* c = startUrl ? startUrl : ""; *c; c++) {
        if (*c == '&') escaped += "&amp;";
        else if (*c == '"') escaped += "&quot;";
        else if (*c == '<') escaped += "&lt;";
        else if (*c == '>') escaped += "&gt;";
        else escaped += *c;
    }
    std::string code = StartCodeOf(startUrl ? startUrl : "");
    std::string page = std::string(START_PAGE_HEAD) + "<a id=\"start\" hidden href=\"" + escaped + "\" data-sweep=\"" +
                       StartCode::SweepIdOf(code) + "\" data-proof=\"" + StartCode::SweepProofOf(code) +
                       "\">ordalis</a>\n" + START_PAGE_SCRIPT;
    std::fill(code.begin(), code.end(), 0);
    std::string path = dataDirectory + "/" + START_PAGE_FILE;
    std::string temporary = path + ".tmp";
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < page.size();) {
        ssize_t n = write(fd, page.data() + done, page.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        debug->printf("ordalis: the start page file %s cannot be written: %s", path.c_str(), strerror(errno));
        unlink(temporary.c_str());
    }
    std::fill(page.begin(), page.end(), 0);
    std::fill(escaped.begin(), escaped.end(), 0);
    return ok;
}

void LinuxAppClient::StartAddressRenewed(const char* startUrl)
{
    Record("StartAddressRenewed");
    WriteStartPage(startUrl);
}

// The log opens with the service password only, never with what a page
// holds: a person who did not choose one (no ORDALIS_SERVICE_PASSWORD) learns
// this run's here, on the terminal, as the start code, and never in the log.
void LinuxAppClient::SayHowToGetTheLog(const char* clientUrl)
{
    std::string address = std::string(clientUrl ? clientUrl : "") + "/log";
    // At an https address curl trusts no certificate made here by itself:
    // the command names the one the port serves, wherever it is run from.
    std::string trust;
    if (!address.compare(0, 8, "https://") && !certificateFile.empty()) {
        char* full = realpath(certificateFile.c_str(), nullptr);
        trust = "--cacert " + ShellWord(full ? full : certificateFile.c_str()) + " ";
        free(full);
    }
    if (ServicePasswordIsOwn())
        fprintf(out, "ordalis: the log bundle: curl -f --digest -u log %s-OJ %s (or Download on the settings page) "
                     "asks for the user log and your ORDALIS_SERVICE_PASSWORD\n",
                trust.c_str(), address.c_str());
    else
        fprintf(out, "ordalis: the log bundle: curl -f --digest -u log %s-OJ %s (or Download on the settings page) "
                     "asks for the user log and this run's service password %s (shown only here; "
                     "ORDALIS_SERVICE_PASSWORD sets one of your own)\n",
                trust.c_str(), address.c_str(), ServicePassword().c_str());
}

void LinuxAppClient::WebserverStarted(const char* startUrl, const char* webserverUrl, const char* fixUrl)
{
    Record("WebserverStarted");
    contacts.SetWebserverUrl(webserverUrl);
    (void)fixUrl;
    // The printed address carries no code: it names this run, and leads on
    // to the start page (with a code) only after the browser cleared the
    // origin of what an earlier program on the port left there. Beside it
    // the file that does the same and hands the code to a browser without
    // showing it to other users. Over plain HTTP the address is printed
    // only at a host of the run's own: at a name every run shares, a
    // worker an earlier program on the port left for it would see the way
    // on, so only the file leads in there.
    std::string start = startUrl ? startUrl : "";
    size_t host = start.find("://") == std::string::npos ? 0 : start.find("://") + 3;
    size_t path = start.find('/', host);
    std::string name = start.substr(host, path == std::string::npos ? std::string::npos : path - host);
    if (start.compare(0, 7, "http://") || StartCode::IsRunHost(name))
        fprintf(out, "ordalis: open %s/client/open?%s\n", start.substr(0, path).c_str(),
                StartCode::OpenIdOf(StartCodeOf(start)).c_str());
    else
        fprintf(out, "ordalis: no start address to open at %s: a host name that is the same in every run, where "
                     "a service worker that an earlier program on the port left in the browser would read the "
                     "start code; open the start page file (the next line), which clears it first\n",
                name.c_str());
    std::fill(start.begin(), start.end(), 0);
    if (WriteStartPage(startUrl)) {
        char* full = realpath(dataDirectory.c_str(), nullptr);
        std::string path = std::string(full ? full : dataDirectory.c_str()) + "/" + START_PAGE_FILE;
        free(full);
        std::string url = "file://";
        for (unsigned char c : path) {
            if (isalnum(c) || strchr("/-._~", c)) url += (char)c;
            else {
                char hex[4];
                snprintf(hex, sizeof(hex), "%%%02X", c);
                url += hex;
            }
        }
        fprintf(out, "ordalis: or open %s (only you can read it: give a browser this one on its command "
                     "line; once its code is used, or refused as too old, it holds a new one)\n", url.c_str());
    }
    SayHowToGetTheLog(webserverUrl);
    fflush(out);
    // This platform has no native call screen: the shell says so once its
    // user interface is up, and calls go to notifications.
    phone_cx_supported(false);
}

void LinuxAppClient::Shutdown()
{
    Record("Shutdown");
    iomux->OnShutdown();
    shutdownTimer.Start(SHUTDOWN_TIMEOUT_MS);
}

void LinuxAppClient::TimerOnTimeout(ITimer* timer)
{
    if (timer == &captureTimer) {
        if (runningCameras.empty()) return;
        uint64 now = (uint64)std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
        for (const std::string& id : runningCameras) video.CaptureFrame(id, (int64_t)(now - captureStartMs), 1000);
        captureTimer.Start(CAPTURE_INTERVAL_MS);
        return;
    }
    debug->printf("platform: shutdown did not finish in %u ms", SHUTDOWN_TIMEOUT_MS);
    iomux->ShutdownTimeout();
}

void LinuxAppClient::ClearLogs()
{
    Record("ClearLogs");
    for (const char* t : TRACE_FILES) unlink((dataDirectory + "/" + t).c_str());
    platform_log_trace_close();
}

void LinuxAppClient::FixCertificate(const char* fixUrl, const char*, size_t length)
{
    Record("FixCertificate %s %zu", fixUrl ? fixUrl : "", length);
}

size_t LinuxAppClient::GetCertificateProfile(char* out, const char* pem, size_t length)
{
    Record("GetCertificateProfile %s", out ? "write" : "size");
    return certificate_profile(out, pem, length);
}

void LinuxAppClient::SetCertificate(const char* base64)
{
    Record("SetCertificate %zu", strlen(base64 ? base64 : ""));
}

void LinuxAppClient::SetLanguage(int column)
{
    Record("SetLanguage %d", column);
}

void LinuxAppClient::RasRegistrationCheckConfirm()
{
    Record("RasRegistrationCheckConfirm");
}

void LinuxAppClient::DisablePowerSaving(bool on)
{
    Record("DisablePowerSaving %d", on);
}

void LinuxAppClient::SetFocus(const char* app, const char* title)
{
    Record("SetFocus %s %s", app ? app : "", title ? title : "");
}

void LinuxAppClient::AppWindowOpened(const char* app, const char* title)
{
    Record("AppWindowOpened %s %s", app ? app : "", title ? title : "");
}

void LinuxAppClient::SetResize(const char* app, int width, int height)
{
    Record("SetResize %s %d %d", app ? app : "", width, height);
}

void LinuxAppClient::SetOffline(unsigned value)
{
    Record("SetOffline %u", value);
}

void LinuxAppClient::SetAutostart(bool on)
{
    Record("SetAutostart %d", on);
}

void LinuxAppClient::SetDesktopNotifications(bool on)
{
    Record("SetDesktopNotifications %d", on);
}

void LinuxAppClient::SetHotkey(int kind, const char* key)
{
    Record("SetHotkey %d %s", kind, key ? key : "");
}

void LinuxAppClient::StartExternalApp(const char* path, const char* param)
{
    Record("StartExternalApp %s %s", path ? path : "", param ? param : "");
}

void LinuxAppClient::SetDocking(int value)
{
    Record("SetDocking %d", value);
}

void LinuxAppClient::ActiveUserRegState(bool up)
{
    Record("ActiveUserRegState %d", up);
    // The person at the terminal hears of changes only.
    if (registrationUp && *registrationUp == up) return;
    registrationUp = up;
    // Once up, the same trouble later is news again.
    if (up) troubleSaid.clear();
    debug->printf(up ? "ordalis: registered with the PBX" : "ordalis: not registered with the PBX");
}

void LinuxAppClient::RegistrationTrouble(const char* why)
{
    // Every try fails alike while nothing changes: the person hears of a
    // cause once, and again when it changes.
    if (!why || !*why || troubleSaid == why) return;
    troubleSaid = why;
    // A refused login is mended where the password is kept, a refused
    // registration where the device is named: the person is told where
    // that is.
    static const char REFUSED_LOGIN[] = "the PBX refused the login of ";
    static const char REFUSED_REGISTRATION[] = "the PBX refused the registration of ";
    static const char NOT_TRIED[] = "no registration is tried: ";
    static const char NO_DEVICE[] = "the program logs in to the PBX but registers no device: ";
    // While a config.json that cannot be read is held, the settings came
    // from the copy: that is the file to mend them in.
    Browser* browser = app_client_main ? app_client_main->GetBrowser() : nullptr;
    const std::string file = browser ? browser->SettingsFile() : dataDirectory + "/config.json";
    if (!strncmp(why, NOT_TRIED, sizeof NOT_TRIED - 1) || !strncmp(why, NO_DEVICE, sizeof NO_DEVICE - 1)) {
        // A key of the wrong kind in the file reads as not set: the person
        // who sees it there hears what is wrong with it.
        std::string there;
        const std::string named = std::string(why).substr(0, std::string(why).find("; "));
        if (browser)
            for (const auto& key : browser->MistypedKeys()) {
                size_t at = named.find(key.first);
                size_t end = at + key.first.size();
                if (at != std::string::npos && (end == named.size() || !isalnum((unsigned char)named[end])))
                    there += "; " + key.first + " is there, but as " + key.second + ", not a string";
            }
        debug->printf("ordalis: %s (in %s, read at the start%s)", why, file.c_str(), there.c_str());
        return;
    }
    const char* setting = !strncmp(why, REFUSED_LOGIN, sizeof REFUSED_LOGIN - 1) ? "the password is SignalingServicePwd"
                          : !strncmp(why, REFUSED_REGISTRATION, sizeof REFUSED_REGISTRATION - 1)
                              ? "the device is SignalingServiceHw"
                              : nullptr;
    if (setting) {
        debug->printf("ordalis: %s (%s in %s, read at the start)", why, setting, file.c_str());
        return;
    }
    debug->printf("ordalis: %s", why);
}

void LinuxAppClient::DialDirectGsm(const char* number)
{
    Record("DialDirectGsm %s", number ? number : "");
}

void LinuxAppClient::ShowIfLocked(const char* value, bool show)
{
    Record("ShowIfLocked %s %d", value ? value : "", show);
}

void LinuxAppClient::ShowUnlock()
{
    Record("ShowUnlock");
}

void LinuxAppClient::AddLocalNotification(const char* ref, int type, const char* title, const char* text, const char*, const char*, const char*, const char*, const char*, const char*, const char* link)
{
    Record("AddLocalNotification %s %d %s %s %s", ref ? ref : "", type, title ? title : "", text ? text : "", link ? link : "");
}

void LinuxAppClient::RemoveLocalNotification(const char* ref)
{
    Record("RemoveLocalNotification %s", ref ? ref : "");
}

void LinuxAppClient::SoftwareUpdate()
{
    Record("SoftwareUpdate");
}

void LinuxAppClient::SetBadgeCount(const char* ref, unsigned count, const char* text)
{
    Record("SetBadgeCount %s %u %s", ref ? ref : "", count, text ? text : "");
}

void LinuxAppClient::SetPushPassword(const char* text)
{
    // A secret: only whether there is one.
    Record("SetPushPassword %s", text && *text ? "set" : "none");
}

void LinuxAppClient::PushNotificationsState(int state)
{
    Record("PushNotificationsState %d", state);
}

void LinuxAppClient::DetectWebcams(void* context)
{
    Record("DetectWebcams");
    video.LinuxVideoPlatform::DetectWebcams(static_cast<const char*>(context));
}

void LinuxAppClient::StartWebcam(const char* id, void* context, int width, int height, bool hd)
{
    Record("StartWebcam %s %d %d %d", id ? id : "", width, height, hd);
    video.LinuxVideoPlatform::StartWebcam(id, static_cast<const char*>(context), width, height, hd);
    if (!id || std::find(runningCameras.begin(), runningCameras.end(), id) != runningCameras.end()) return;
    runningCameras.push_back(id);
    if (!captureTimer.IsRunning()) {
        captureStartMs = (uint64)std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        captureTimer.Start(CAPTURE_INTERVAL_MS);
    }
}

void LinuxAppClient::StopWebcam(const char* id)
{
    Record("StopWebcam %s", id ? id : "");
    video.LinuxVideoPlatform::StopWebcam(id);
    if (id) runningCameras.erase(std::remove(runningCameras.begin(), runningCameras.end(), id), runningCameras.end());
    if (runningCameras.empty()) captureTimer.Cancel();
}

void LinuxAppClient::WebcamFullIntraRequest(const char* id)
{
    Record("WebcamFullIntraRequest %s", id ? id : "");
    video.LinuxVideoPlatform::WebcamFullIntraRequest(id);
}

// Every video frame passes here: forwarded without a record of its own.
void LinuxAppClient::VideoTranscode(void* transcoder, uint64 timestamp, unsigned duration, int seqDiff,
                                    const uint8* frame, size_t length, int width, int height, int stride,
                                    unsigned flags, int from, int to)
{
    video.LinuxVideoPlatform::VideoTranscode((int)(intptr_t)transcoder, (int)timestamp, (int)duration, seqDiff, frame,
                                             (int)length, width, height, stride, (int)flags, from, to);
}

void LinuxAppVideo::DetectWebcams(const char* context)
{
    owner->DetectWebcams(const_cast<char*>(context));
}

void LinuxAppVideo::StartWebcam(const char* cameraId, const char* context, int width, int height, bool hdVideo)
{
    owner->StartWebcam(cameraId, const_cast<char*>(context), width, height, hdVideo);
}

void LinuxAppVideo::StopWebcam(const char* cameraId)
{
    owner->StopWebcam(cameraId);
}

void LinuxAppVideo::WebcamFullIntraRequest(const char* cameraId)
{
    owner->WebcamFullIntraRequest(cameraId);
}

void LinuxAppVideo::VideoTranscode(int id, int timestamp, int duration, int sequenceDiff, const uint8_t* frame,
                                   int length, int width, int height, int stride, int flags, int sourceCode,
                                   int targetCode)
{
    owner->VideoTranscode((void*)(intptr_t)id, (uint64)(uint32_t)timestamp, (unsigned)duration, sequenceDiff, frame,
                          length < 0 ? 0 : (size_t)length, width, height, stride, (unsigned)flags, sourceCode,
                          targetCode);
}

void LinuxAppClient::KeyboardEvent(int key, bool down)
{
    Record("KeyboardEvent %d %d", key, down);
}

void LinuxAppClient::MouseEvent(int x, int y, bool right, bool down)
{
    Record("MouseEvent %d %d %d %d", x, y, right, down);
}

void LinuxAppClient::MouseWheelEvent(bool up)
{
    Record("MouseWheelEvent %d", up);
}

void LinuxAppClient::ContactsSearch(const char* ref, const char* pattern)
{
    Record("ContactsSearch %s %s", ref ? ref : "", pattern ? pattern : "");
    contacts.Search(ref, pattern);
}

void LinuxAppClient::ContactsLookup(const char* ref, const char* number, const char* intl, const char* ntl,
                                    const char* subscriber, const char* area, const char* country)
{
    Record("ContactsLookup %s %s", ref ? ref : "", number ? number : "");
    contacts.Lookup(ref, number, intl, ntl, subscriber, area, country);
}

void LinuxAppClient::WebserverGet(const char* key, const char* resource)
{
    Record("WebserverGet %s %s", key ? key : "", resource ? resource : "");
    contacts.WebserverGet(key, resource);
}

void LinuxAppClient::WebserverGetSent(const char* key)
{
    Record("WebserverGetSent %s", key ? key : "");
    contacts.WebserverGetSent(key);
}

void LinuxAppClient::EmailLogs()
{
    Record("EmailLogs");
}

void LinuxAppClient::OrientationAdaptationOff(bool on)
{
    Record("OrientationAdaptationOff %d", on);
}

void LinuxAppClient::DisplayOnIfCharging(unsigned mode)
{
    Record("DisplayOnIfCharging %u", mode);
}

void LinuxAppClient::StatusBarAppearance(bool flag1, bool flag2, unsigned value)
{
    Record("StatusBarAppearance %u", value | (flag1 ? 0x1000000u : 0u) | (flag2 ? 0x2000000u : 0u));
}

void LinuxAppClient::Reserved43()
{
    Record("Reserved43");
}

void LinuxAppClient::RingInHeadset(bool on)
{
    Record("RingInHeadset %d", on);
}

void LinuxAppClient::AvoidNativeCallScreen(bool on)
{
    Record("AvoidNativeCallScreen %d", on);
}

void LinuxAppClient::HideFromNativeCallList(bool on)
{
    Record("HideFromNativeCallList %d", on);
}

void LinuxAppClient::ActiveAfterClose(bool on)
{
    Record("ActiveAfterClose %d", on);
}

void LinuxAppClient::ActiveAfterCloseAsked(bool on)
{
    Record("ActiveAfterCloseAsked %d", on);
}

void LinuxAppClient::CxUse(bool use, const char* ringtone, bool video, int maxGroups, int callsPerGroup)
{
    Record("CxUse %d %s %d %d %d", use, ringtone ? ringtone : "", video, maxGroups, callsPerGroup);
}

void LinuxAppClient::CxReportNewIncomingCall(const char* uuid, const char* number, const char* name, const char* transfer, const char* called, unsigned flags)
{
    Record("CxReportNewIncomingCall %s %s %s %s %s %u", uuid ? uuid : "", number ? number : "", name ? name : "", transfer ? transfer : "", called ? called : "", flags);
}

void LinuxAppClient::CxReportOutgoingCallConnecting(const char* uuid)
{
    Record("CxReportOutgoingCallConnecting %s", uuid ? uuid : "");
}

void LinuxAppClient::CxReportOutgoingCallConnected(const char* uuid)
{
    Record("CxReportOutgoingCallConnected %s", uuid ? uuid : "");
}

void LinuxAppClient::CxReportCallUpdated(const char* uuid, const char* number, const char* name, const char* transfer, const char* called, unsigned flags)
{
    Record("CxReportCallUpdated %s %s %s %s %s %u", uuid ? uuid : "", number ? number : "", name ? name : "", transfer ? transfer : "", called ? called : "", flags);
}

void LinuxAppClient::CxReportCallEnded(const char* uuid, int reason)
{
    Record("CxReportCallEnded %s %d", uuid ? uuid : "", reason);
}

void LinuxAppClient::CxRequestStartCall(const char* uuid, const char* number, const char* name, bool video)
{
    Record("CxRequestStartCall %s %s %s %d", uuid ? uuid : "", number ? number : "", name ? name : "", video);
}

void LinuxAppClient::CxRequestEndCall(const char* uuid)
{
    Record("CxRequestEndCall %s", uuid ? uuid : "");
}

void LinuxAppClient::CxRequestSetHeldCall(const char* uuid, bool held)
{
    Record("CxRequestSetHeldCall %s %d", uuid ? uuid : "", held);
}

void LinuxAppClient::CxRequestSetMutedCall(const char* uuid, bool muted)
{
    Record("CxRequestSetMutedCall %s %d", uuid ? uuid : "", muted);
}

void LinuxAppClient::CxRequestSetGroupCall(const char* uuid, const char* other)
{
    Record("CxRequestSetGroupCall %s %s", uuid ? uuid : "", other ? other : "");
}

void LinuxAppClient::CxRequestPlayDtmf(const char* uuid, const char* digits)
{
    Record("CxRequestPlayDtmf %s %s", uuid ? uuid : "", digits ? digits : "");
}

void LinuxAppClient::StartAutostartSettingsApp(const char* name)
{
    Record("StartAutostartSettingsApp %s", name ? name : "");
}

void LinuxAppClient::StartScreenCapture()
{
    Record("StartScreenCapture");
    if (!screenCapture) screenCapture = new IosScreenCaptureReceiver(iomux, this, nullptr);
}

void LinuxAppClient::StartScreenCapture(IIoMux*, IInstanceLog* log)
{
    // The receiver logs for the sharing that asked for it.
    Record("StartScreenCapture");
    if (!screenCapture) screenCapture = new IosScreenCaptureReceiver(iomux, this, log);
}

void LinuxAppClient::StopScreenCapture()
{
    Record("StopScreenCapture");
    delete screenCapture;
    screenCapture = nullptr;
}

void LinuxAppClient::ScreenCaptureRunning(bool running)
{
    Record("ScreenCaptureRunning %d", running);
}

void LinuxAppClient::RccAppConnected(bool up)
{
    Record("RccAppConnected %d", up);
}

void LinuxAppClient::SetConnInfo(bool up, bool standby, const char* current, const char* primary, const char* secondary, const char* master)
{
    Record("SetConnInfo %d %d %s %s %s %s", up, standby, current ? current : "", primary ? primary : "", secondary ? secondary : "", master ? master : "");
}
