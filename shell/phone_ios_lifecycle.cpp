// The application between active, inactive and background; the stop the
// user asks for, and the stop or restart when the core's loop has ended.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <string>

#include "shell/device_sensors.h"
#include "bridge/ios_tables.h"
#include "shell/phone_ios_delegate.h"
#include "shell/trace_file.h"
#include "runtime/debug.h"
#include "runtime/platform_log.h"

namespace {

constexpr unsigned SHUTDOWN_NO_RESPONSE_MS = 2000;
constexpr int REDIRECT_LAST_PORT = 32767;
constexpr int REDIRECT_WAIT_MS = 1000;
const char SHUTDOWN_TIMER[] = "shutdown_no_response_runnable";
const char TWO_FACTOR_TASK[] = "TwoFactorBackgroundTask";

// The delegate the core's reset notification goes to.
PhoneIosDelegate* resetDelegate = nullptr;
IosApplication* resetApp = nullptr;

}  // namespace

// ------------------------------------------------------------- lifecycle

void PhoneIosDelegate::applicationWillResignActive(IosApplication*)
{
    ios_nslog("applicationWillResignActive");
    state.didBecomeActive = false;
    if (formsObject) configureVideoSessions();
    if (state.two_factor_background_task == IOS_TASK_INVALID) {
        ios_nslog("two factor background start");
        state.two_factor_background_task = app->beginBackgroundTask(TWO_FACTOR_TASK, [this] {
            ios_nslog("two factor background ExpirationHandler");
            app->endBackgroundTask(state.two_factor_background_task);
            state.two_factor_background_task = IOS_TASK_INVALID;
        });
    }
}

void PhoneIosDelegate::applicationDidEnterBackground(IosApplication*)
{
    ios_nslog("applicationDidEnterBackground %d %d", state.signallingConnected ? 1 : 0, state.connectivityUp ? 1 : 0);
    state.didEnterBackground = true;
    state.pendingLocalNotifications.clear();
    state.presentedLocalNotifications.clear();
    badgeUpdate();
    updateKeepAlive();
    if (formsObject) {
        formsObject->event_pause_subscriptions_(true);
        // The camera module deletes its sessions, always the first, until
        // none is left.
        deleteTranscodingSession();
    }
    registerUNUserNotificationSettings();
}

void PhoneIosDelegate::applicationWillEnterForeground(IosApplication*)
{
    ios_nslog("applicationWillEnterForeground");
}

void PhoneIosDelegate::applicationDidBecomeActive(IosApplication*)
{
    ios_nslog("applicationDidBecomeActive %d %d", state.signallingConnected ? 1 : 0, state.connectivityUp ? 1 : 0);
    state.didBecomeActive = true;
    while (!state.remoteLocalNotifications.empty()) {
        removeDeliveredNotification(state.remoteLocalNotifications.front());
        state.remoteLocalNotifications.erase(state.remoteLocalNotifications.begin());
    }
    if (state.didEnterBackground) {
        state.didEnterBackground = false;
        updateKeepAlive();
        stopReachabilityTask();
        core.request_rebind_sockets();
        // Connections that waited out a long absence are likely dead; a
        // call, a short absence or a network that punishes reconnects keep
        // them.
        std::string country = localeCountry();
        if (!state.anyCallUnreleased() && state.two_factor_background_task == IOS_TASK_INVALID && country != "CN" &&
            country != "CHN") {
            ios_nslog("close TCP sockets");
            core.request_close_tcp_sockets();
        }
        reportConnectivity();
        if (formsObject) {
            formsObject->event_pause_subscriptions_(false);
            if (state.fix_cert_running) {
                state.fix_cert_running = false;
                if (state.got_certificate) {
                    state.got_certificate = false;
                    on_webserver_started();
                }
            }
        }
    }
    else {
        reportConnectivity();
    }
    if (state.two_factor_background_task != IOS_TASK_INVALID) {
        app->endBackgroundTask(state.two_factor_background_task);
        state.two_factor_background_task = IOS_TASK_INVALID;
        ios_nslog("two factor background stop");
    }
    if (app->cameraStatus == IosAuthorization::Authorized) ReportWebcams();
    configureVideoSessions();
    if (state.screen_capture_stopped) {
        state.screen_capture_stopped = false;
        if (writer) postNamedEvent(u"PHONE/SCREEN-CAPTURE-STOPPED", u"");
    }
    if (state.uiStarted && !state.manuallyStarted && app->applicationState == IosApplicationState::Active) {
        state.manuallyStarted = true;
        core.set_ui_started(1);
    }
    startPolling();
}

void PhoneIosDelegate::reportConnectivity()
{
    int status = reach ? reach->Notifier()->Status() : REACHABILITY_NONE;
    if (reach) state.connectivityUp = status != REACHABILITY_NONE;
    core.set_connectivity(state.connectivityUp ? 1 : 0, status == REACHABILITY_WIFI ? 1 : 0);
    if (state.connectivityUp) forms_event_registration_check();
}

void PhoneIosDelegate::applicationWillTerminate(IosApplication*)
{
    ios_nslog("applicationWillTerminate");
}

void PhoneIosDelegate::applicationDidReceiveMemoryWarning(IosApplication*)
{
    ios_nslog("applicationDidReceiveMemoryWarning");
}

void PhoneIosDelegate::audioSessionMayDeactivate()
{
    if (!state.anyCallUnreleased() && core.audio_session_will_deactivate) core.audio_session_will_deactivate();
}

// ------------------------------------------------------------------- stop

void PhoneIosDelegate::applicationUserStop(IosApplication*)
{
    ios_nslog("stop requested");
    if (state.isShutdown) return;
    if (!formsObject) {
        // Nothing was started: nothing to stop in order.
        commonStop();
        app->exitProcess(0);
        return;
    }
    forms_event_shutdown_(nullptr);
}

void PhoneIosDelegate::forms_event_shutdown_(void*)
{
    state.isShutdown = true;
    postNamedEvent(u"CPU/SHUTDOWN", u"");
    app->after(SHUTDOWN_TIMER, SHUTDOWN_NO_RESPONSE_MS, [this] { shutdown_no_response_runnable_(); });
}

void PhoneIosDelegate::shutdown_no_response_runnable_()
{
    ios_nslog("shutdown: no answer from the core");
    commonStop();
    app->exitProcess(0);
}

void PhoneIosDelegate::commonStop()
{
    app->cancel(SHUTDOWN_TIMER);
    if (!core.stop()) app->hardExit = true;
    cancelAllLocalNotifications();
    // The saving task ends first: the stop's flush is the last one.
    traceSaver.reset();
    // The process ends from here without unwinding: the control socket's
    // file goes now, so that no socket of a stopped program is left.
    control.reset();
    if (trace) {
        trace->Flush();
        trace->Close();
    }
}

void PhoneIosDelegate::set_reset_target(PhoneIosDelegate* delegate)
{
    resetDelegate = delegate;
    resetApp = delegate ? delegate->app : nullptr;
}

void PhoneIosDelegate::reset_notify_hook()
{
    // The core thread: the delegate is reached on the main loop.
    if (resetApp && resetDelegate) {
        PhoneIosDelegate* d = resetDelegate;
        resetApp->post([d] { d->onResetNotify_(); });
    }
}

void PhoneIosDelegate::onResetNotify_()
{
    if (state.isShutdown) {
        commonStop();
        app->exitProcess(0);
        return;
    }
    // A core that never got going would fail the same way again: no restart.
    int failure = coreStartFailure ? coreStartFailure() : 0;
    if (failure) {
        ios_nslog("the core did not start; not restarting");
        commonStop();
        app->exitProcess(failure);
        return;
    }
    if (app->canOpenURL(IOS_RESTART_URL) && app->openURL(IOS_RESTART_URL)) {
        commonStop();
        app->exitProcess(0);
        return;
    }
    commonStop();
    restartViaRedirect();
    app->exitProcess(0);
}

// --------------------------------------------------------- browser restart

bool PhoneIosDelegate::restartViaRedirect()
{
    static const char BODY[] =
        "<html>\r\n<head>\r\n<meta charset=\"utf-8\"/>\r\n<title>Ordalis reset</title>\r\n</head>\r\n<body>\r\n"
        "<h1>Ordalis reset<br/>Please confirm opening to restart it.</h1>\r\n<p></p>\r\n</body>\r\n</html>";
    redirectPort = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ios_nslog("start_serve_http_redirect failed Unable to create system socket: %s", strerror(errno));
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) ios_nslog("start_serve_http_redirect failed Cannot fcntl(F_GETFL): %s", strerror(errno));
    else if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        ios_nslog("start_serve_http_redirect failed Unable to set async mode: %s", strerror(errno));
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    // Only this machine's browser is to reach it.
    int port = redirectFirstPort;
    bool bound = false;
    for (; port <= REDIRECT_LAST_PORT; port++) {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0) {
            bound = true;
            break;
        }
        if (errno != EADDRINUSE) break;
    }
    if (!bound) {
        ios_nslog("start_serve_http_redirect failed Socket bind failed %s", strerror(errno));
        close(fd);
        return false;
    }
    if (listen(fd, 128) != 0) {
        ios_nslog("start_serve_http_redirect failed Failed listen: %s", strerror(errno));
        close(fd);
        return false;
    }
    redirectPort = port;
    redirectOpen("http://localhost:" + std::to_string(port));

    struct pollfd p = {fd, POLLIN, 0};
    int c = -1;
    if (poll(&p, 1, REDIRECT_WAIT_MS) > 0) c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        ios_nslog("serve_http_redirect failed Failed accept: %s", errno ? strerror(errno) : "timeout");
        close(fd);
        return false;
    }
    struct pollfd q = {c, POLLIN, 0};
    poll(&q, 1, REDIRECT_WAIT_MS);
    std::string body = BODY;
    std::string response = "HTTP/1.0 200 OK\r\nRefresh: 0;com.velmora.clientiosstart:\r\nContent-Type: text/html\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < response.size()) {
        ssize_t n = send(c, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            ios_nslog("serve_http_redirect failed Sending %i bytes failed: %s", int(response.size()), strerror(errno));
            break;
        }
        sent += size_t(n);
    }
    close(c);
    close(fd);
    return sent == response.size();
}

// ------------------------------------------------------ the control socket

void PhoneIosDelegate::ControlLifecycleEvent(ControlLifecycle event)
{
    // Through the application, so that its state moves with the calls.
    switch (event) {
    case ControlLifecycle::Resign: app->resignActive(); break;
    case ControlLifecycle::Background:
        app->resignActive();
        app->enterBackground();
        break;
    case ControlLifecycle::Foreground: app->enterForeground(); break;
    case ControlLifecycle::Active:
        app->enterForeground();
        app->becomeActive();
        break;
    }
}

namespace {

// The schemes of a URL handed over that ask for a call.
const char* const CALL_SCHEMES[] = { "tel", "sip", "com.velmora.tel", "com.velmora.sip" };
// Said to the person who handed a call over while no PBX is there to put it
// through.
const char NOT_REGISTERED[] = "it is not registered with a PBX, so nobody would put the call through "
                              "(set the PBX up on its start page, then hand the URL over again)";
// How much of a URL the terminal line quotes.
constexpr size_t QUOTED_URL_LENGTH = 200;

// The URL as a terminal line quotes it: short, no control characters.
std::string Quoted(const std::string& url)
{
    std::string quoted = url.substr(0, QUOTED_URL_LENGTH);
    for (char& c : quoted)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    return quoted;
}

bool AsksForACall(const std::string& url)
{
    size_t colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = (char)tolower((unsigned char)c);
    for (const char* s : CALL_SCHEMES)
        if (scheme == s) return true;
    return false;
}

// The schemes of a chat: it is with someone at the PBX, as a call is.
bool AsksForAChat(const std::string& url)
{
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) c = (char)tolower((unsigned char)c);
    return url.find(':') != std::string::npos && (scheme == "im" || scheme == "com.velmora.im");
}

}  // namespace

bool PhoneIosDelegate::ControlOpenUrl(const std::string& url, std::string* why)
{
    // On a phone the system opens the application, which shows that it is
    // not connected; here the URL comes from a terminal, and a call taken
    // with no PBX would vanish without a word on either side.
    if (AsksForACall(url) && !state.pbxRegistered) {
        *why = NOT_REGISTERED;
        debug->printf("ordalis: %s was handed over and not dialled: not registered with the PBX", Quoted(url).c_str());
        return false;
    }
    // A call goes to the core, which may still not make it (one call is
    // dialled at a time): the answer waits for its judgement, so that the
    // program that handed the URL over says what became of it.
    urlDialTicket = control ? control->UrlTicket() : 0;
    urlDialSent = false;
    bool taken = dial->OpenUrl(url, std::string(), why);
    bool judged = taken && urlDialSent;
    urlDialTicket = 0;
    urlDialSent = false;
    if (taken) {
        if (judged) control->AnswerUrlLater();
        // A call says itself once it starts ("calling ..."); a chat has no
        // line of its own.
        if (AsksForAChat(url))
            debug->printf("ordalis: %s was handed over and taken: a chat is opened", Quoted(url).c_str());
        return true;
    }
    // Refused for a cause of its own: the running program's terminal says
    // it too, as the second one's does.
    if (!why->empty())
        debug->printf("ordalis: %s was handed over and not %s: %s", Quoted(url).c_str(),
                      AsksForACall(url) ? "dialled" : "taken", why->c_str());
    return false;
}

void PhoneIosDelegate::takeLaunchUrl()
{
    if (launchUrl.empty()) return;
    if (!AsksForACall(launchUrl) && !AsksForAChat(launchUrl)) {
        // Commands wait, stored, until the core takes them.
        dial->OpenUrl(launchUrl, launchSource);
        return;
    }
    // The person who gave it at the start hears what becomes of it, at once
    // and again when it is opened: a call taken with no PBX would vanish.
    launchUrlWaits = true;
    if (state.pbxRegistered) {
        openLaunchUrl();
        return;
    }
    // With no registration set up the wait has no end unless the person sets
    // one up: said as the hand-over of a URL says it.
    debug->printf("ordalis: %s, given at the start, is %s once registered with the PBX%s", Quoted(launchUrl).c_str(),
                  AsksForACall(launchUrl) ? "dialled" : "opened as a chat",
                  launchUrlNoRegistration ? "; it is not registered with a PBX, and no registration is set up (set "
                                            "the PBX up on its start page)"
                                          : "");
}

void PhoneIosDelegate::openLaunchUrl()
{
    if (!launchUrlWaits) return;
    launchUrlWaits = false;
    std::string why;
    bool call = AsksForACall(launchUrl);
    if (dial->OpenUrl(launchUrl, launchSource, &why))
        debug->printf("ordalis: %s, given at the start, is %s", Quoted(launchUrl).c_str(),
                      call ? "dialled now" : "opened as a chat now");
    else
        debug->printf("ordalis: %s, given at the start, is not %s: %s", Quoted(launchUrl).c_str(),
                      call ? "dialled" : "taken", why.c_str());
}

void PhoneIosDelegate::ControlIntent(const std::string& handle, const std::string& name, bool video)
{
    continueIntent(handle, name, video);
}

void PhoneIosDelegate::ControlCallAction(const ControlMessage& action)
{
    callScreenAction(action);
}

void PhoneIosDelegate::ControlProximity(bool near)
{
    if (DeviceSensors* s = deviceSensors()) s->SetProximity(near);
}

void PhoneIosDelegate::ControlOrientation(int orientation)
{
    // The socket checked the range (0 unknown to 6 face down).
    if (DeviceSensors* s = deviceSensors()) s->SetOrientation(DeviceSensors::Orientation(orientation));
}

void PhoneIosDelegate::ControlCellularCall(const std::string& call, ControlCellularState cellular)
{
    cellularCallChanged(call, cellular);
}
