// The delegate's bridge to the core, the core's calls it performs itself,
// and what it offers the dialing rules and the web view controller.
#include "shell/phone_ios_delegate.h"
#include "shell/platform/autostart_entry.h"
#include "shell/platform/dbus_bus.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "bridge/ios_main.h"
#include "bridge/ios_tables.h"
#include "bridge/platform/ios_shell_hooks.h"
#include "shell/platform/ios_shell_loop.h"
#include "shell/shell_config.h"
#include "shell/trace_file.h"
#include "runtime/debug.h"
#include "runtime/platform_log.h"

// Declared by hand, as its address goes into the table that bridge() fills; the signature must
// stay that of the definition.
void phone_ios_audio_session_will_deactivate();

namespace {

// The application's own identifier: URLs it opened itself are refused.
const char OWN_BUNDLE[] = "com.velmora.clientios";

// An absent string and an empty one both come out empty. Where the difference matters, as in
// cert_string, the optional is tested first.
std::string Utf8(const IosString& s)
{
    return s ? ios_utf8(*s) : std::string();
}

}  // namespace

// Fills the table of functions through which the delegate reaches the core. Since the constructor
// takes the table as a value, a delegate can be given other functions in their place.
PhoneIosCore PhoneIosCore::bridge()
{
    PhoneIosCore c;
    c.start = ios_main_start;
    c.stop = ios_main_stop;
    c.wake = ios_main_wake;
    c.set_connectivity = ios_main_set_connectivity;
    c.request_rebind_sockets = ios_main_request_rebind_sockets;
    c.request_close_tcp_sockets = ios_main_request_close_tcp_sockets;
    c.set_ui_started = ios_main_set_ui_started;
    c.audio_session_will_deactivate = phone_ios_audio_session_will_deactivate;
    return c;
}

// Sets up only the state's hooks, the dialing rules and the configuration. The writer, the reader,
// formsObject and the controllers are not made here, which is why many methods test for them.
// Within the body the name core means the parameter, already moved from; the member is this->core.
PhoneIosDelegate::PhoneIosDelegate(IosApplication* application, PhoneIosCore core, IosRingMemory toShell,
                                   IosRingMemory toCore)
    : app(application), core(std::move(core)), toShell(toShell), toCore(toCore)
{
    state.iomux = app->iomux();
    // Wall-clock time in seconds with the fraction kept: 100 s and 250000000 ns give 100.25. It
    // can jump when the system's clock is set.
    state.now = [] {
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    redirectOpen = [this](const std::string& url) { app->openURL(url); };
    // The rules keep this delegate as their host and call back through the Dialing methods below.
    dial.reset(new Dialing(app->iomux(), this, OWN_BUNDLE, std::string()));
    config.reset(new ShellConfig(app->documentsPath()));
}

// The order matters: timers and watchers that call into the delegate stop first, then the objects
// that use the writer go, and the writer and reader go last.
PhoneIosDelegate::~PhoneIosDelegate()
{
    // Releasing what start-up made (the delegate lives as long as the
    // process; tests end it).
    set_reset_target(nullptr);
    app->cancel("keepWkWebViewActive");
    unwireCameras();
    unwireNotifications();
    // The folder is watched only after the system part of start-up, so there is nothing to undo
    // before that.
    if (systemStarted) unregisterAddressBookCallback();
    // The sensors end with their module, quietly: a stop now would post to
    // a core that reads no more.
    devices.reset();
    ios_tunes_xml = nullptr;
    ios_tones_xml = nullptr;
    state.defaultTunesData.clear();
    state.defaultTonesData.clear();
    rootController.reset();
    reach.reset();
    shellLoop.reset();
    // The signal layer must forget the reader before it is destroyed, or a late signal would reach
    // a dead object.
    if (reader) ios_async_set_reader(nullptr);
    formsCP.reset();
    formsObject.reset();
    writer.reset();
    reader.reset();
    if (trace) trace->StopDrain();
}

// ---------------------------------------------------------------- bridge

IosAsyncSignal::Target PhoneIosDelegate::ios_async_get_id_obj(int id)
{
    // There is no test for null: formsObject must exist before the reader hands out its first
    // message.
    return formsObject->target(id);
}

void PhoneIosDelegate::ios_async_signal_handler(IosAsyncReader* r)
{
    // The body is empty because dequeue does the work itself. It is repeated until it returns
    // false, so one signal is enough for several waiting messages.
    while (r->dequeue()) {
    }
}

void PhoneIosDelegate::postNamedEvent(const char16_t* name, const std::u16string& value)
{
    // The writer is not tested here, so this may be called only while it exists.
    writer->enqueue(IOS_EVENT_PROPERTY, {name, value});
}

void PhoneIosDelegate::openURL(const std::string& url)
{
    app->openURL(url);
}

// A property goes to the first taker: the shutdown request, the verdict on a dial, the dialing
// rules, and last the module. The first two are used up here whatever their value, so the dialing
// rules and the module never see them.
void PhoneIosDelegate::formsSetFormsProperty(const IosString& name, const IosString& value)
{
    // The stop the core asks for is the delegate's own path.
    if (name && *name == u"CPU/SHUTDOWN") {
        // A false value does nothing, yet it is not passed on either.
        if (forms_bool(Utf8(value))) forms_event_shutdown_(nullptr);
        return;
    }
    // The core's judgement of a dial of a URL handed over: its answer.
    if (name && *name == u"PHONE/DIAL-VERDICT") {
        // The ticket alone: dialled; else the ticket, a line feed and why not.
        std::string v = Utf8(value);
        // For example "7" means that ticket 7 was dialled, while "7", a line feed and "busy" means
        // that ticket 7 was refused with the reason "busy".
        size_t nl = v.find('\n');
        bool dialled = nl == std::string::npos;
        // atoi stops at the line feed, so it reads the ticket alone in both forms. Without a
        // control object the verdict is dropped.
        if (control) control->AnswerUrl(atoi(v.c_str()), dialled, dialled ? std::string() : v.substr(nl + 1));
        return;
    }
    // An absent name skips the dialing rules and goes straight to the module.
    if (name && dial->SetFormsProperty(ios_utf8(*name), Utf8(value))) return;
    formsSetFormsPropertyModule(name, value);
}

// ------------------------------------------------------ web server started

void PhoneIosDelegate::formsWebserverStarted(const IosString& start, const IosString& userAgent,
                                             const IosString& webserverUrl, const IosString& startFixCertUrl)
{
    // Everything the core reports is stored before on_webserver_started runs at the end, since
    // that loads the page from this state.
    state.start_fix_cert_url = startFixCertUrl;
    state.webserver_url = webserverUrl;
    state.user_agent = userAgent;
    state.registrationStateValue = 1;
    dial->RegistrationState(1);
    // Copied only after dial has taken the new registration state, as dial works the flag out.
    state.registrationStateUp = dial->registrationStateUp;
    state.webserver_started = true;
    // Tokens that arrived before the core could take them are passed on now; one of the two is
    // enough.
    if (state.apnToken || state.apnTokenVoIP) formsObject->event_push_token_(state.apnToken, state.apnTokenVoIP);
    state.url_to_load = start;
    on_webserver_started();
    // A call a push showed before the core ran: the core is to wake up.
    for (const CxCall& c : state.cxCalls) {
        if (!c.claimed && !c.released) {
            // One event is enough however many calls wait, hence the break. Calls already claimed
            // or released do not count.
            writer->enqueue(IOS_EVENT_WAKE_PHONE, {});
            break;
        }
    }
}

void PhoneIosDelegate::on_webserver_started()
{
    // The page needs the web server, the started user interface and the web view together. If one
    // is missing this returns quietly, so it has to be called again when that one arrives. Each
    // call that passes loads the page anew.
    if (!state.webserver_started || !state.uiStarted || !rootController || !rootController->webView) return;
    webview::Request r;
    r.url = url_to_load();
    rootController->webView->loadRequest(r);
}

// ------------------------------------------------------------- dialing

void PhoneIosDelegate::DialingDialNumber(const std::string& number)
{
    // Ticket 0 means that no URL is being handled. With a ticket, the flag records that the dial
    // went to the core, whose verdict will bring the answer.
    urlDialSent = urlDialTicket != 0;
    formsObject->event_dial_number_(ios_utf16(number.c_str()), std::nullopt, 0, urlDialTicket);
}

void PhoneIosDelegate::DialingTransferToNumber(const std::string& number)
{
    // A transfer carries no ticket and leaves urlDialSent as it is, so no verdict is awaited for
    // it.
    formsObject->event_transfer_to_number_(ios_utf16(number.c_str()));
}

void PhoneIosDelegate::DialingDialSip(const std::string& address)
{
    urlDialSent = urlDialTicket != 0;
    formsObject->event_dial_sip_(ios_utf16(address.c_str()), std::nullopt, 0, urlDialTicket);
}

void PhoneIosDelegate::DialingStartChat(const std::string& address)
{
    formsObject->event_start_chat_(ios_utf16(address.c_str()));
}

void PhoneIosDelegate::DialingMobility(const std::string& xml)
{
    formsObject->event_pbx_velmora_data_mobility_(ios_utf16(xml.c_str()));
}

void PhoneIosDelegate::DialingDialNumberLater(const std::string& number)
{
    // A URL's dial made later still answers the program that handed it
    // over: its answer waits, and the dial carries its ticket.
    int ticket = urlDialTicket;
    // Set already now, before the dial is made, so that the URL's handling sees an answer as still
    // to come.
    urlDialSent = ticket != 0;
    app->post([this, number, ticket] {
        // The ticket is put back only for the length of this dial, where DialingDialNumber reads
        // it from the member. The copy is needed because the member may have changed by the time
        // the posted work runs. Clearing it afterwards keeps a later dial by hand from carrying a
        // URL's ticket.
        urlDialTicket = ticket;
        dial->DialNumber(number);
        urlDialTicket = 0;
    });
}

bool PhoneIosDelegate::DialingOpenPermalink(const std::string& commands)
{
    // False tells the dialing rules that the core cannot take the link yet. The event itself goes
    // through the writer, which must exist whenever formsObject does; the destructor keeps to this
    // by releasing formsObject first.
    if (!formsObject) return false;
    writer->enqueue(IOS_EVENT_OPEN_PERMALINK, {ios_utf16(commands.c_str())});
    return true;
}

bool PhoneIosDelegate::DialingCanOpenUrl(const std::string& url)
{
    return app->canOpenURL(url);
}

void PhoneIosDelegate::DialingOpenUrl(const std::string& url)
{
    app->openURL(url);
}

int PhoneIosDelegate::DialingReachabilityStatus()
{
    // Until the reachability module is made the network counts as absent.
    return reach ? reach->Notifier()->Status() : REACHABILITY_NONE;
}

void PhoneIosDelegate::forms_event_open_permalink_(const std::string& link)
{
    // The result is not passed on: a link that comes before formsObject exists is dropped.
    DialingOpenPermalink(link);
}

void PhoneIosDelegate::dialContact_(const std::string& number)
{
    dial->DialContact(number);
}

void PhoneIosDelegate::transferToContact_(const std::string& number)
{
    dial->TransferToContact(number);
}

bool PhoneIosDelegate::no_media_call_mode_()
{
    return dial->NoMediaCallMode();
}

// ------------------------------------------------------------ reachability

void PhoneIosDelegate::ReachabilitySetConnectivity(bool up, bool onWifi)
{
    // Kept in the state as well as sent, so the delegate's other parts can read it without asking
    // the core. The kind of network goes to the core alone.
    state.connectivityUp = up;
    core.set_connectivity(up ? 1 : 0, onWifi ? 1 : 0);
}

void PhoneIosDelegate::ReachabilityUpdateNoMediaCall()
{
    dial->UpdateNoMediaCall();
}

bool PhoneIosDelegate::ReachabilityInBackground()
{
    return app->applicationState == IosApplicationState::Background;
}

bool PhoneIosDelegate::ReachabilityBeginTask(const char* name)
{
    // There is room for one task id, so each begin needs its end before the next begin, or the
    // first id is lost. The expiry handler tests reach because the task may outlast the module.
    state.reachability_background_task = app->beginBackgroundTask(name, [this] {
        if (reach) reach->TaskExpired();
    });
    // False when the system gave no task; the caller then has no background time to count on.
    return state.reachability_background_task != IOS_TASK_INVALID;
}

void PhoneIosDelegate::ReachabilityEndTask()
{
    app->endBackgroundTask(state.reachability_background_task);
    // Reset so that the id of an ended task is not taken for a running one.
    state.reachability_background_task = IOS_TASK_INVALID;
}

// -------------------------------------------------------- web view host

std::string PhoneIosDelegate::url_to_load()
{
    return Utf8(state.url_to_load);
}

std::optional<std::string> PhoneIosDelegate::cert_string()
{
    // Absent stays apart from empty here, unlike in url_to_load, where both give an empty string.
    // The connection details below follow the same rule.
    if (!state.cert_string) return std::nullopt;
    return ios_utf8(*state.cert_string);
}

std::optional<std::string> PhoneIosDelegate::connInfoCur()
{
    if (!state.connInfoCur) return std::nullopt;
    return ios_utf8(*state.connInfoCur);
}

std::optional<std::string> PhoneIosDelegate::connInfoPri()
{
    if (!state.connInfoPri) return std::nullopt;
    return ios_utf8(*state.connInfoPri);
}

std::optional<std::string> PhoneIosDelegate::connInfoSec()
{
    if (!state.connInfoSec) return std::nullopt;
    return ios_utf8(*state.connInfoSec);
}

std::optional<std::string> PhoneIosDelegate::connInfoMaster()
{
    if (!state.connInfoMaster) return std::nullopt;
    return ios_utf8(*state.connInfoMaster);
}

bool PhoneIosDelegate::cameraAuthorized()
{
    // Only a granted permission counts; not yet asked and refused both give false.
    return app->cameraStatus == IosAuthorization::Authorized;
}

// ------------------------------------------------------- forwarding blocks

void PhoneIosDelegate::installBlocks()
{
    // The blocks hold the delegate as a plain pointer: it lives as long as
    // the process, the objects holding the blocks do not.
    PhoneIosDelegate* d = this;
    // The writer is looked up at each call and not when the blocks are installed, so the block can
    // be handed out before the writer exists and called after it has gone.
    blocks.trc = [d](const std::u16string& text) {
        if (d->writer) d->writer->enqueue(IOS_EVENT_TRC, {text});
    };
    blocks.calls_to_display = [d] { return d->calls_to_display_(); };
    blocks.messages_to_display = [d] { return d->messages_to_display_(); };
    blocks.no_media_call_mode = [d] { return d->no_media_call_mode_(); };
    blocks.forms_event_shutdown = [d](void* sender) { d->forms_event_shutdown_(sender); };
    blocks.dialContact = [d](const std::string& n) { d->dialContact_(n); };
    blocks.transferToContact = [d](const std::string& n) { d->transferToContact_(n); };
    blocks.startProximitySensor = [d] { d->startProximitySensor_(); };
    blocks.stopProximitySensor = [d] { d->stopProximitySensor_(); };
    blocks.updateProximitySensor = [d] { d->updateProximitySensor_(); };
    blocks.startFixCert = [d] { d->startFixCert_(); };
    blocks.showToast = [d](const std::string& t) { d->showToast_(t); };
    // Lends a plain pointer that the delegate still owns. It is null when there is no controller,
    // so callers should fetch it anew and not keep it.
    blocks.webViewController = [d] { return d->rootController.get(); };
    blocks.registerRemoteControl = [d] { d->registerRemoteControl_(); };
    blocks.unregisterRemoteControl = [d] { d->unregisterRemoteControl_(); };
    blocks.startBatteryMonitoring = [d] { d->startBatteryMonitoring_(); };
    blocks.stopBatteryMonitoring = [d] { d->stopBatteryMonitoring_(); };
    blocks.startOrientationMonitoring = [d] { d->startOrientationMonitoring_(); };
    blocks.stopOrientationMonitoring = [d] { d->stopOrientationMonitoring_(); };
    blocks.on_display_on_if_charging = [d] { d->on_display_on_if_charging_(); };
    blocks.contactsForSearchString = [d](const std::string& s) { return d->contactsForSearchString_(s); };
    blocks.personForRecordID = [d](int id) { return d->personForRecordID_(id); };
    blocks.forms_event_external_call = [d](const std::string& c) { d->forms_event_external_call_(c); };
    blocks.forms_event_webcam_added = [d](const std::string& id, bool front, int orientation,
                                          const std::string& context, const std::string& description) {
        d->forms_event_webcam_added_(id, front, orientation, context, description);
    };
    blocks.forms_event_webcam_query_result = [d](const std::string& c) { d->forms_event_webcam_query_result_(c); };
    blocks.forms_event_webcam_failed = [d](const std::string& id, const std::string& c) {
        d->forms_event_webcam_failed_(id, c);
    };
    blocks.forms_event_call_error = [d](const std::string& id, int e) { d->forms_event_call_error_(id, e); };
    blocks.forms_event_open_permalink = [d](const std::string& l) { d->forms_event_open_permalink_(l); };
    blocks.fontForCategory = [d](int c) { return d->fontForCategory_(c); };
}

// -------------------------------------------------- scenes and car display

void PhoneIosDelegate::setScene(bool present)
{
    scene = present;
}

void PhoneIosDelegate::formsCPCreate(int)
{
    // The number that comes with the call is not used; without a car display object the request is
    // dropped.
    if (formsCP) formsCP->formsCPCreate();
}

void PhoneIosDelegate::applicationDidConnectCarInterfaceController(
    const std::shared_ptr<carplay::InterfaceController>& controller, carplay::Window* window)
{
    // The session configuration is made at the first connection; while the flag stays set,
    // connecting again adds nothing to the count.
    if (!cpSessionConfiguration) {
        cpSessionConfiguration = true;
        cpSessionConfigurations++;
    }
    if (formsCP) formsCP->didConnectCarInterfaceController(controller, window);
}

void PhoneIosDelegate::applicationDidDisconnectCarInterfaceController(
    const std::shared_ptr<carplay::InterfaceController>& controller, carplay::Window* window)
{
    if (formsCP) formsCP->didDisconnectCarInterfaceController(controller, window);
}

void SceneDelegate::Log(const char* line)
{
    // Each line goes to the system log and is also kept in log, so the order of scene events can
    // be read back.
    ios_nslog_line(line);
    log.push_back(line);
}

void SceneDelegate::sceneWillConnectToSession(const std::vector<std::string>& userActivities)
{
    Log("willConnectToSession");
    // The scene is marked present before the attempt to start the user interface, and the
    // activities that came with the connection follow after that attempt, in the order given.
    delegate->setScene(true);
    delegate->try_start_ui_();
    for (const std::string& a : userActivities) delegate->applicationContinueUserActivity(a);
}

void SceneDelegate::sceneDidDisconnect()
{
    Log("sceneDidDisconnect");
    delegate->setScene(false);
}

void SceneDelegate::sceneWillEnterForeground()
{
    Log("sceneWillEnterForeground");
    // The scene methods have no application object to hand on, so the delegate's application
    // methods must accept null here and in the three below.
    delegate->applicationWillEnterForeground(nullptr);
}

void SceneDelegate::sceneDidBecomeActive()
{
    Log("sceneDidBecomeActive");
    delegate->applicationDidBecomeActive(nullptr);
}

void SceneDelegate::sceneWillResignActive()
{
    Log("sceneWillResignActive");
    delegate->applicationWillResignActive(nullptr);
}

void SceneDelegate::sceneDidEnterBackground()
{
    Log("sceneDidEnterBackground");
    delegate->applicationDidEnterBackground(nullptr);
}

void SceneDelegate::sceneOpenURLContexts(const std::vector<std::pair<std::string, std::string>>& contexts)
{
    Log("openURLContexts");
    // Each URL goes through the dialing rules with the second string of its pair, in the order
    // received.
    for (const auto& c : contexts) delegate->dialing()->OpenUrl(c.first, c.second);
}

void SceneDelegate::sceneContinueUserActivity(const std::string& activity)
{
    Log("continueUserActivity");
    delegate->applicationContinueUserActivity(activity);
}

void SceneDelegate::sceneDidFailToContinueUserActivityWithType(const std::string&)
{
    // The application delegate has no method for a failed continuation:
    // the line is all there is.
    Log("didFailToContinueUserActivityWithType");
}

// ---------------------------------------------------------------- autostart

void PhoneIosDelegate::formsSetAutostart(bool on)
{
    // The entry names this very program and folder, whatever the command
    // line that started it looked like.
    char program[PATH_MAX];
    // readlink does not end the string, so one byte of the buffer is held back for the zero
    // written below. A result of -1 is a failure, and 0 would be an empty path; both leave the
    // entry as it was.
    ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
    if (n <= 0) {
        ios_nslog("Autostart: the program's path is not known");
        return;
    }
    program[n] = 0;
    char documents[PATH_MAX];
    // Makes the path absolute and resolves links, because the entry will be run from another
    // working folder. It fails if the folder does not exist, and then even switching autostart off
    // changes nothing.
    if (!realpath(app->documentsPath().c_str(), documents)) {
        ios_nslog("Autostart: the documents folder %s is not known", app->documentsPath().c_str());
        return;
    }
    AutostartEntry(program, documents).Set(on);
}
