/*
 * Carries out what the application delegate hands on: toasts, mailing the logs, contacts, page
 * loads, keep-alive and screen sharing. Everything runs on the main loop, and what cannot finish
 * at once comes back through a timer, a snapshot callback or the exit of a child process. Mailing
 * gathers a masked configuration and the log files, starts the mail program and returns; the exit
 * status later becomes a toast. Keep-alive and screen capture are loops that start their own timer
 * again for as long as flags in the shared PhoneIosState call for it, so a change there ends them
 * at their next step.
 */
#include "shell/delegate_web_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bridge/ios_data.h"
#include "bridge/ios_event.h"
#include "bridge/ios_tables.h"
#include "shell/phone_ios_state.h"
#include "bridge/webview/web_view.h"
#include "shell/shell_config.h"
#include "runtime/debug.h"
#include "runtime/json_io.h"

// Handed to posix_spawnp so that the mail program gets the shell's own environment.
extern char** environ;

namespace {

// Used twice: as the duration given to the toast view and, times 1000, as the delay before the
// toast text in the state is cleared.
constexpr double TOAST_SECONDS = 3.0;
// Counted from the end of one snapshot to the request for the next, so it is the shortest distance
// between frames, not a fixed rate.
constexpr unsigned CAPTURE_PERIOD_MS = 100;
constexpr unsigned KEEP_ALIVE_MS = 10;
constexpr unsigned KEEP_ALIVE_OFFHOOK_MS = 100;
// xdg-email's status when no mail program is there.
constexpr int XDG_NO_TOOL = 3;
// Said to the person at the terminal when there is no mail program to hand
// the logs to; the settings page says the same under its buttons.
const char NO_MAIL_PROGRAM[] =
    "ordalis: there is no mail program here to send the logs with: use Download on the settings page and attach the "
    "file to a mail yourself";

bool BeginsWith(const char* name, const char* prefix)
{
    // A name shorter than the prefix differs at its terminating null, so it fails without being
    // read past its end.
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

// Members of that name directly under node.
unsigned CountMembers(json_io& json, uint16 node, const char* name)
{
    // Passing the node itself as the previous position starts the walk; after that each member
    // found leads to the next.
    unsigned n = 0;
    const char* member = nullptr;
    for (uint16 i = json.get_next(node, node, nullptr, nullptr, &member, nullptr); i != JSON_ID_NONE;
         i = json.get_next(node, i, nullptr, nullptr, &member, nullptr))
        if (member && strcmp(member, name) == 0) n++;
    return n;
}

bool Readable(const std::string& path)
{
    // stat follows symbolic links, so a link to a regular file counts, while folders, sockets and
    // pipes do not.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

}  // namespace

DelegateWebServices::DelegateWebServices(PhoneIosState& state, UDelegateWebServices* user, std::string documents)
    : state(state), user(user), documents(std::move(documents)), iomux(state.iomux),
      keepAliveTimer(state.iomux, &keepAliveUser), captureTimer(state.iomux, &captureUser)
{
    // The timers got the addresses of these callbacks in the initializer list; the functions must
    // be filled in before a timer is started, as TimerOnTimeout calls them unchecked.
    keepAliveUser.fn = [this] { keepWkWebViewActive(); };
    captureUser.fn = [this] { screen_capture_runnable(); };
    // The default sender looks up the event writer for each frame, so frames are dropped while
    // there is none. Our own reference to the data ends with the Release after the enqueue.
    postFrame = [this](const ScreenCaptureFrame& f) {
        if (!this->state.ios_event || !f.pixels) return;
        IosData* data = IosData::Copy(f.pixels, size_t(f.length));
        this->state.ios_event->enqueue(IOS_EVENT_SCREEN_CAPTURE_FRAME,
                                       {int(f.timestamp), f.offset, f.length, data, f.width, f.height,
                                        f.bytesPerRow, f.format});
        data->Release();
    };
}

DelegateWebServices::~DelegateWebServices()
{
    // The handler is registered only by the first email_logs that gets as far as starting the
    // program, hence the flag.
    if (childHandler) iomux->UnregisterChildHandler(this);
}

void DelegateWebServices::log(const char* fmt, ...)
{
    char line[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    // The finished line goes out through "%s" so that percent signs in it are not taken as formats
    // again. Lines are cut at 511 characters.
    debug->printf("%s", line);
}

// ---------------------------------------------------------------- toasts

void DelegateWebServices::formsShowToast(const std::string& text)
{
    user->WebServicesShowToastView(text, TOAST_SECONDS);
    state.toastText = ios_utf16(text.c_str());
    // Each toast clears the text 3 s after it: an earlier toast's clear is
    // not cancelled by a later toast.
    for (size_t i = 0; i < toastTimers.size();) {
        // Finished timers are swept here and not in formsToastGone, which runs inside the callback
        // of one of them. The two vectors run in parallel, so both lose the same index, the timer
        // first because it points to its callback.
        if (!toastTimers[i]->IsRunning()) {
            toastTimers.erase(toastTimers.begin() + long(i));
            toastUsers.erase(toastUsers.begin() + long(i));
        }
        else i++;
    }
    toastUsers.emplace_back(new Callback());
    // The callback is held by pointer, so its address stays valid for the timer when the vector
    // grows.
    toastUsers.back()->fn = [this] { formsToastGone(); };
    toastTimers.emplace_back(new ITimer(iomux, toastUsers.back().get()));
    // 3.0 s becomes 3000 ms. With toasts at 0 s and 2 s, the first timer clears the text at 3 s,
    // and the second finds it already empty at 5 s.
    toastTimers.back()->Start(unsigned(TOAST_SECONDS * 1000));
}

void DelegateWebServices::formsToastGone()
{
    state.toastText.reset();
}

// ---------------------------------------------------------------- mail

bool DelegateWebServices::MaskConfig(const std::string& text, std::string* out)
{
    // The parser gets a plain character pointer without a length, so it could not know of text
    // behind an embedded null.
    if (text.find('\0') != std::string::npos) return false;
    // The parser is given a writable buffer; the copy keeps the caller's text unchanged and must
    // live until the encoding below is done.
    std::string copy = text;
    json_io json(&copy[0]);
    uint16 base;
    if (!json.decode() || (base = json.get_object(JSON_ID_NONE, nullptr)) == JSON_ID_NONE) return false;
    // A secret given twice would leave one copy in the clear.
    uint16 storage = json.get_object(base, "localStorage");
    if (CountMembers(json, base, "pushPassword") > 1 ||
        (storage != JSON_ID_NONE && CountMembers(json, storage, "SignalingServicePwd") > 1))
        return false;
    // The push password at the top, the signaling password among the
    // values the core keeps for its subsystems (both strings).
    if (json.get_string(base, "pushPassword")) json.add_replace_string(base, "pushPassword", "***");
    // Replaced only when found, so a configuration without this password does not gain one reading
    // "***".
    if (storage != JSON_ID_NONE && json.get_string(storage, "SignalingServicePwd"))
        json.add_replace_string(storage, "SignalingServicePwd", "***");
    // One byte more than the encoded length leaves room for a terminating null; the resize then
    // cuts the string to what encode reports.
    out->assign(json.encoded_length() + 1, '\0');
    json.set_buffer(&(*out)[0]);
    out->resize(json.encode());
    return true;
}

void DelegateWebServices::email_logs()
{
    std::vector<std::string> attachments;
    // The configuration goes out with its secrets masked, as a copy the
    // mail program may read after this call.
    if (std::optional<std::string> config = ShellConfig(documents).Read()) {
        // When masking fails, the file is left out and the mail still goes ahead with the logs.
        std::string masked;
        if (MaskConfig(*config, &masked)) {
            std::string folder = documents + "/.mail";
            // The result is not checked: the folder usually exists already, and if it could not be
            // made the open below fails.
            mkdir(folder.c_str(), 0700);
            std::string path = folder + "/config.json";
            std::string temp = path + ".new";
            int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // A short write counts as a failure, so a truncated copy is not attached.
            bool written = fd >= 0 && write(fd, masked.data(), masked.size()) == ssize_t(masked.size());
            if (fd >= 0) close(fd);
            // Renaming swaps in the complete file in one step. A mail program that still has the
            // previous copy open goes on reading the old content.
            if (written && rename(temp.c_str(), path.c_str()) == 0) attachments.push_back(path);
            else unlink(temp.c_str());
        }
        else log("email_logs: config.json is no JSON object, not attached");
    }
    std::vector<std::string> names;
    if (DIR* dir = opendir(documents.c_str())) {
        while (struct dirent* e = readdir(dir))
            if (BeginsWith(e->d_name, "crash") || BeginsWith(e->d_name, "trace")) names.push_back(e->d_name);
        closedir(dir);
    }
    // readdir gives no particular order. Sorted, the crash files come before the trace files, and
    // the configuration, if attached, is already first.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        if (Readable(documents + "/" + n)) attachments.push_back(documents + "/" + n);

    std::string subject = std::string("Traces for build ") + kBuild;
    std::string body = subject + ". Details of incident: ";
    std::vector<std::string> args = {mailProgram, "--utf8", "--subject", subject, "--body", body};
    for (const std::string& a : attachments) {
        args.push_back("--attach");
        args.push_back(a);
    }
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not be changed or destroyed before the
    // spawn. The null pointer after them ends the list.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Only one mail program is followed at a time, since mailPid has room for one process.
    if (mailPid > 0) {
        log("email_logs: the mail program still runs");
        formsShowToast("Operation failed");
        return;
    }
    if (!childHandler) {
        iomux->RegisterChildHandler(this);
        childHandler = true;
    }
    pid_t pid = -1;
    // What the mail program and the desktop's helpers behind it print is
    // theirs, not the person's: a desktop without a mail program filled the
    // terminal with their lines. Its outcome is told by its status.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // No shell: the names are arguments, never command text.
    int spawned = posix_spawnp(&pid, mailProgram.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        log("email_logs: %s cannot be started", mailProgram.c_str());
        debug->printf("%s", NO_MAIL_PROGRAM);
        formsShowToast("Operation failed");
        return;
    }
    // Set before control returns to the loop, as OnChildExit knows the child by this value.
    mailPid = pid;
}

void DelegateWebServices::OnChildExit(int pid, int termSignal, int exitCode, bool)
{
    // Exits of other child processes may be reported here too and are ignored.
    if (pid != mailPid) return;
    // Cleared before the result is shown, so a new email_logs can start whatever the outcome was.
    mailPid = -1;
    // Status 0 means the mail program took the message over; the toast says no more about its
    // delivery. Signal 9 gives "Mail sending failed: mail program ended by signal 9".
    if (termSignal == 0 && exitCode == 0) mailComposeControllerDidFinish(MailResult::Sent, "");
    else if (termSignal == 0 && (exitCode == XDG_NO_TOOL || exitCode == 127)) {
        log("email_logs: %s found no mail program (status %d)", mailProgram.c_str(), exitCode);
        debug->printf("%s", NO_MAIL_PROGRAM);
        formsShowToast("Operation failed");
    }
    else
        mailComposeControllerDidFinish(MailResult::Failed,
                                       termSignal ? "mail program ended by signal " + std::to_string(termSignal)
                                                  : "mail program exit status " + std::to_string(exitCode));
}

void DelegateWebServices::mailComposeControllerDidFinish(MailResult result, const std::string& error)
{
    switch (result) {
    case MailResult::Cancelled: formsShowToast("Mail cancelled"); break;
    case MailResult::Saved: formsShowToast("Mail saved"); break;
    case MailResult::Sent: formsShowToast("Mail sent"); break;
    case MailResult::Failed: formsShowToast("Mail sending failed: " + error); break;
    }
}

// ---------------------------------------------------------------- add contact

void DelegateWebServices::add_contact(const std::string* name, const std::string* h323, const std::string* e164)
{
    // The choice is by null pointer, not by content: a given but empty name still wins over the
    // H.323 name.
    const std::string* source = name ? name : h323;
    UnknownPerson person;
    if (source) {
        // Split at the first blank: "Anna Maria Berg" gives first name "Anna" and last name "Maria
        // Berg". Without a blank the whole text is the first name.
        size_t blank = source->find(' ');
        person.firstName = source->substr(0, blank);
        if (blank != std::string::npos) person.lastName = source->substr(blank + 1);
    }
    if (e164) person.workPhone = *e164;
    user->WebServicesPresentUnknownPerson(person);
}

// ---------------------------------------------------------------- start page

void DelegateWebServices::on_webserver_started()
{
    log("on_webserver_started %d %d", state.webserver_started ? 1 : 0, state.uiStarted ? 1 : 0);
    // The two flags may be set in either order. A call that finds one missing does nothing, so
    // this has to be called again once the second is set.
    if (!state.webserver_started || !state.uiStarted) return;
    webview::WebView* view = user->WebServicesRootWebView();
    if (!view || !state.url_to_load) return;
    webview::Request request;
    request.url = ios_utf8(*state.url_to_load);
    view->loadRequest(request);
}

void DelegateWebServices::startFixCert_()
{
    // Keeps a second call from loading the page again while a repair is under way; the flag is not
    // cleared in this class.
    if (state.fix_cert_running) return;
    state.fix_cert_running = true;
    webview::WebView* view = user->WebServicesRootWebView();
    if (!view || !state.start_fix_cert_url) return;
    webview::Request request;
    request.url = ios_utf8(*state.start_fix_cert_url);
    view->loadRequest(request);
}

// ---------------------------------------------------------------- keep alive

void DelegateWebServices::keepWkWebViewActive()
{
    bool ringing = false;
    for (const CxCall& c : state.cxCalls)
        if (!c.claimed && !c.released) {
            ringing = true;
            break;
        }
    // This runs from the timer and can also be called directly; cancelling first keeps a single
    // timer going.
    keepAliveTimer.Cancel();
    // Ends the loop without starting the timer again, so a later call to this method is needed to
    // resume it.
    if (!ringing || user->WebServicesApplicationActive()) return;
    // A script already being evaluated keeps the engine busy by itself. Otherwise a trivial one is
    // run for its effect on the engine, and its result is dropped.
    if (!state.evaluatingJavaScript)
        if (webview::WebView* view = user->WebServicesRootWebView()) view->evaluateJavaScript("1+1", nullptr);
    keepAliveTimer.Start(state.hookstateOffhook ? KEEP_ALIVE_OFFHOOK_MS : KEEP_ALIVE_MS);
}

// ---------------------------------------------------------------- screen capture

void DelegateWebServices::formsStartScreenCapture()
{
    // No broadcast picker here: the web view's snapshots are the frames.
    captureTimer.Cancel();
    state.screen_capture_started = true;
    user->WebServicesUpdateProximitySensor();
    captureTimer.Start(CAPTURE_PERIOD_MS);
}

void DelegateWebServices::formsStopScreenCapture()
{
    // Cancelling covers a waiting timer; a snapshot already asked for is covered by the flag,
    // which its callback checks.
    captureTimer.Cancel();
    state.screen_capture_started = false;
    user->WebServicesUpdateProximitySensor();
}

void DelegateWebServices::screen_capture_runnable()
{
    // The timer starts again only once the snapshot has been answered: one that takes 40 ms makes
    // the period about 140 ms. A null image skips the frame but keeps the loop going. The callback
    // uses this object, which must still exist when it runs.
    bool asked = user->WebServicesTakeSnapshot([this](const WebViewSnapshot* image) {
        // A snapshot arriving after the stop ends the loop.
        if (!state.screen_capture_started) return;
        if (image) onScreenCapture(*image);
        captureTimer.Start(CAPTURE_PERIOD_MS);
    });
    // A failed snapshot still schedules the next one.
    if (!asked && state.screen_capture_started) captureTimer.Start(CAPTURE_PERIOD_MS);
}

void DelegateWebServices::onScreenCapture(const WebViewSnapshot& image)
{
    if (image.width <= 0 || image.height <= 0 || image.bytesPerRow <= 0) return;
    // Multiplied in 64 bits, because two positive ints can exceed 32 bits. The result is then held
    // against the bytes really present and the int range of frame.length.
    uint64_t length = uint64_t(image.height) * uint64_t(image.bytesPerRow);
    if (length > image.pixels.size() || length > uint64_t(INT32_MAX)) return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    ScreenCaptureFrame frame;
    // Whole milliseconds at 90 ticks each: 10 s and 500 ms give 900000 + 45000 = 945000. The cast
    // keeps the low 32 bits, so the value wraps about every 13 hours.
    frame.timestamp = uint32_t(uint64_t(now.tv_sec) * 90000u + uint64_t(now.tv_usec / 1000) * 90u);
    frame.offset = 0;
    frame.length = int(length);
    // Borrowed from the snapshot, so valid only during the postFrame call; a handler that needs
    // the pixels longer must copy them.
    frame.pixels = image.pixels.data();
    frame.width = image.width;
    frame.height = image.height;
    frame.bytesPerRow = image.bytesPerRow;
    frame.format = 2;
    if (postFrame) postFrame(frame);
}

void DelegateWebServices::screenCaptureRunningChanged(bool running)
{
    if (running == state.screen_capture_running) return;
    // Must come before the next assignment, as it needs the previous running state. Going from
    // running to not running while capture is started gives true; going from not running to
    // running gives false.
    state.screen_capture_stopped = state.screen_capture_started ? state.screen_capture_running : false;
    state.screen_capture_running = running;
    log("ScreenCaptureChange %u %u %u", unsigned(state.screen_capture_running),
        unsigned(state.screen_capture_stopped), unsigned(state.didBecomeActive));
    // The core is told only while the application is active; otherwise the flag stays set in the
    // state.
    if (state.screen_capture_stopped && state.didBecomeActive) {
        state.screen_capture_stopped = false;
        user->WebServicesPostEvent("PHONE/SCREEN-CAPTURE-STOPPED", "");
    }
}
