// The delegate's device modules: the audio session (IosPhone), the sensors
// and the headset button (DeviceSensors), the forms properties of the shell
// (FormsProperties) and the functions through which the core's threads reach
// the delegate (ShellFunctions). Start-up makes them in one step before the
// core starts, so that device I/O's table carries their entries from the
// core's first call on.
#include <cmath>

#include "shell/device_sensors.h"
#include "shell/forms_properties.h"
#include "shell/ios_phone.h"
#include "bridge/ios_data.h"
#include "bridge/ios_tables.h"
#include "shell/phone_ios_delegate.h"
#include "shell/platform/audio_session.h"
#include "shell/platform/dbus_bus.h"
#include "shell/reachability_state.h"
#include "shell/shell_functions.h"
#include "shell/trace_file.h"
#include "deviceio/platform/ios_shell.h"
#include "bridge/ios_main.h"

namespace {

// Device I/O's table with the modules' entries; each start copies the table
// in force, so the entries the bridge and the ringer fill in later stay.
IosShell devicesShell;

uint32_t Rgb(const IosColor& c)
{
    auto byte = [](double v) { return uint32_t(std::lround(std::fmin(std::fmax(v, 0.0), 1.0) * 255.0)); };
    return byte(c.red) << 16 | byte(c.green) << 8 | byte(c.blue);
}

}  // namespace

// What the modules ask of the rest of the shell: each callback goes to the
// module that owns the concern (the call screen, the web view services, the
// trace file, the cameras).
struct PhoneIosDelegate::Devices final : UIosPhone, USensors, UFormsProperties, UShellFunctions {
    explicit Devices(PhoneIosDelegate* d) : d(d) {}
    ~Devices()
    {
        // The core's threads find no receiver from here on.
        functions.reset();
        phone.reset();
        // The shared session must not keep the loop of a delegate that is gone.
        AudioSession::Shared().SetLoop(nullptr);
        sensors.reset();
        properties.reset();
    }

    // ---- UIosPhone (main loop): reported as the core's threads would ----
    void IosPhoneAudioFocus(int loss) override { ios_audio_focus(loss); }
    void IosPhoneSessionActive(int active) override { ios_audio_session_active(active); }
    void IosPhoneRouteChanged(const std::string& device) override { ios_audio_route_changed(nullptr, device.c_str()); }
    void IosPhoneSetAudioUnitRunning(int running) override { ios_main_set_audio_unit_running(running); }
    void IosPhoneRequestUpdateDsp() override { ios_main_request_update_dsp(); }

    // ---- USensors ----
    bool SensorsApplicationActive() override { return d->app->applicationState == IosApplicationState::Active; }
    void SensorsBlankOutVideo(bool blank) override { d->blankOutVideo(blank); }
    void SensorsReconfigureVideo() override
    {
        if (sensors) d->videoOrientation(int(sensors->DeviceOrientation()));
        d->configureVideoSessions();
    }
    // The reachability module hears of address changes from the kernel as
    // they happen: the once-a-second look adds nothing.
    void SensorsPollReachability() override {}
    void SensorsExternalCallReachability() override
    {
        if (!d->reach) d->reach.reset(new ReachabilityState(d->app->iomux(), d));
        d->updateInterfaceWithReachability();
    }
    void SensorsUpdateTextZoom(double factor) override
    {
        if (d->rootController) d->rootController->updateTextZoomFactor(float(factor));
    }

    // ---- UFormsProperties ----
    void FormsIdleTimerRule() override { sensors->on_display_on_if_charging_(); }
    void FormsAddContact(const IosString& name, const IosString& h323, const IosString& e164) override
    {
        if (!d->webServicesModule) return;
        std::optional<std::string> n, h, e;
        if (name) n = ios_utf8(*name);
        if (h323) h = ios_utf8(*h323);
        if (e164) e = ios_utf8(*e164);
        d->webServicesModule->add_contact(n ? &*n : nullptr, h ? &*h : nullptr, e ? &*e : nullptr);
    }
    void FormsEmailLogs() override
    {
        if (d->webServicesModule) d->webServicesModule->email_logs();
    }
    // Where the trace file takes standard error all the time (the program:
    // a desktop keeps no system log to read lines back from), every line is
    // saved already: "CPU/SAVE-LOG" has nothing to switch and a clearing
    // deletes the files at once. Otherwise the saving task does both, the
    // clearing at its next pass.
    void FormsSaveLog(bool on) override
    {
        // The core sets it while any of its log flags is on: then the
        // terminal shows every line, else only the person's.
        if (d->briefTerminal && d->trace) d->trace->TerminalBrief(!on);
        if (d->traceAlways || !d->trace) return;
        if (!d->traceSaver) d->traceSaver.reset(new TraceSaver(d->trace.get()));
        d->traceSaver->SaveLog(on);
    }
    void FormsClearLogs() override
    {
        if (!d->trace) return;
        if (d->traceAlways) d->trace->Delete();
        else {
            if (!d->traceSaver) d->traceSaver.reset(new TraceSaver(d->trace.get()));
            d->traceSaver->ClearLogs();
        }
    }
    void FormsIncludeCallsInRecents(bool include) override
    {
        if (!d->callScreenModule) return;
        d->callScreenModule->setIncludesCallsInRecents(include);
        d->syncCxProvider();
    }
    void FormsClearUnclaimedCalls() override
    {
        if (d->callScreenModule) d->callScreenModule->clear_unclaimed_calls_runnable();
    }
    void FormsLogBrowser(bool on) override
    {
        webview::WebViewController::logBrowserFlag = on;
        if (d->rootController && d->rootController->logBrowser) d->rootController->logBrowser(on);
    }
    void FormsRingInHeadset(bool on) override
    {
        if (phone) phone->SetRingInHeadset(on);
    }
    void FormsShutdown() override { d->forms_event_shutdown_(nullptr); }
    void FormsStopReachabilityTask() override { d->stopReachabilityTask(); }
    void FormsWebserverStarted() override { d->on_webserver_started(); }
    void FormsOpenUrl(const std::string& url) override { d->openURL(url); }
    void FormsRegistered() override { d->openLaunchUrl(); }
    // The copy in the application group's defaults is for a push extension,
    // which this platform does not have: the secret is not written to a
    // second file.
    void FormsPushPassword(const std::string&) override {}
    void FormsPreviewCoder(int coder) override { d->changePreviewCoder(coder); }
    void FormsWebcamCoder(int coder) override { d->changeWebcamCoder(coder); }
    void FormsStatusBarAppearance(const StatusBarLook& look) override
    {
        if (!d->rootController || !d->rootController->setStatusBarAppearance) return;
        d->rootController->setStatusBarAppearance(look.hidden, look.style, Rgb(look.color), Rgb(look.textColor));
    }
    void FormsWebViewBlank() override
    {
        webview::WebView* view = d->rootController ? d->rootController->webView.get() : nullptr;
        if (!view) return;
        view->stopLoading();
        webview::Request blank;
        blank.url = "about:blank";
        view->loadRequest(blank);
    }
    void FormsWebViewClearCache() override
    {
        if (d->rootController && d->rootController->webView) d->rootController->webView->stopLoading();
        if (d->webPlatform && d->webPlatform->engine) d->webPlatform->engine->removeAllCachedResponses();
    }

    // ---- UShellFunctions (main loop) ----
    void ShellStopProximitySensor() override { sensors->stopProximitySensor_(); }
    void ShellUpdateProximitySensor() override { sensors->updateProximitySensor_(); }
    void ShellStartReachabilityTask() override { d->startReachabilityTask(); }
    void ShellIdleTimerDisabled(bool disabled) override { sensors->idleTimer().setIdleTimerDisabled(disabled); }
    void ShellDialNumber(const std::string& number) override { d->dial->DialNumber(number); }
    void ShellAudioFocus(bool loss) override
    {
        if (loss) ios_audio_focus_loss(d->state, d->formsObject.get());
        else ios_audio_focus_gain(d->state, d->formsObject.get());
    }
    void ShellAudioSessionActive(bool active) override
    {
        if (active) d->onAudioSessionActive_();
        else d->onAudioSessionInactive_();
    }
    void ShellAudioRouteChanged(const std::optional<IosUuid>& call, const std::string& device) override
    {
        if (d->onAudioRouteChanged) d->onAudioRouteChanged(call, device);
    }
    void ShellMicrophoneMute(bool mute) override
    {
        if (d->onMicrophoneMute) d->onMicrophoneMute(mute);
    }

    PhoneIosDelegate* d;
    std::unique_ptr<IosPhone> phone;
    std::unique_ptr<DeviceSensors> sensors;
    std::unique_ptr<FormsProperties> properties;
    std::unique_ptr<ShellFunctions> functions;
};

// ------------------------------------------------------------ audio session

void PhoneIosDelegate::createIosPhone()
{
    if (devices) return;
    devices = {new Devices(this), [](Devices* m) { delete m; }};
    Devices& m = *devices;
    m.sensors.reset(new DeviceSensors(state, &m, sessionBus.get(), systemBus.get()));
    m.properties.reset(new FormsProperties(state, &m, dial.get()));
    m.functions.reset(new ShellFunctions(state, &m));

    m.phone.reset(new IosPhone(app->iomux(), &m));
    m.phone->SetPaths(app->documentsPath(), app->bundlePath());
    m.phone->SetRingInHeadset(state.ringInHeadset);
    m.phone->StartSession(soundFolder, soundProcFolder);

    devicesShell = *ios_shell();
    IosPhone::FillShell(devicesShell);
    ShellFunctions::FillShellTable(&devicesShell);
    ios_shell_install(&devicesShell);
}

IosPhone* PhoneIosDelegate::iosPhone() const
{
    return devices ? devices->phone.get() : nullptr;
}

std::optional<std::string> PhoneIosDelegate::tone_path_from_ident(const std::string& ident, bool notificationTone)
{
    std::string path = ::tone_path_from_ident(ident, notificationTone, state.defaultTunesData, state.defaultTonesData,
                                              app->documentsPath(), app->bundlePath());
    if (path.empty()) return std::nullopt;
    return path;
}

// ------------------------------------------------------ sensors and headset

DeviceSensors* PhoneIosDelegate::deviceSensors() const
{
    return devices ? devices->sensors.get() : nullptr;
}

void PhoneIosDelegate::startPolling()
{
    if (DeviceSensors* s = deviceSensors()) s->startPolling();
}

void PhoneIosDelegate::stopPolling()
{
    if (DeviceSensors* s = deviceSensors()) s->stopPolling();
}

void PhoneIosDelegate::batteryStateChange()
{
    if (DeviceSensors* s = deviceSensors()) s->batteryStateChange(s->power().State());
}

void PhoneIosDelegate::updateContentSizeCategory()
{
    if (DeviceSensors* s = deviceSensors()) s->updateContentSizeCategory();
}

void PhoneIosDelegate::didChangePreferredContentSize()
{
    if (DeviceSensors* s = deviceSensors()) s->didChangePreferredContentSize();
}

void PhoneIosDelegate::onRemoteControl()
{
    if (DeviceSensors* s = deviceSensors()) s->onRemoteControl();
}

void PhoneIosDelegate::startProximitySensor_()
{
    if (DeviceSensors* s = deviceSensors()) s->startProximitySensor_();
}

void PhoneIosDelegate::stopProximitySensor_()
{
    if (DeviceSensors* s = deviceSensors()) s->stopProximitySensor_();
}

void PhoneIosDelegate::updateProximitySensor_()
{
    if (DeviceSensors* s = deviceSensors()) s->updateProximitySensor_();
}

void PhoneIosDelegate::registerRemoteControl_()
{
    if (DeviceSensors* s = deviceSensors()) s->registerRemoteControl_();
}

void PhoneIosDelegate::unregisterRemoteControl_()
{
    if (DeviceSensors* s = deviceSensors()) s->unregisterRemoteControl_();
}

void PhoneIosDelegate::startBatteryMonitoring_()
{
    if (DeviceSensors* s = deviceSensors()) s->startBatteryMonitoring_();
}

void PhoneIosDelegate::stopBatteryMonitoring_()
{
    if (DeviceSensors* s = deviceSensors()) s->stopBatteryMonitoring_();
}

void PhoneIosDelegate::startOrientationMonitoring_()
{
    if (DeviceSensors* s = deviceSensors()) s->startOrientationMonitoring_();
}

void PhoneIosDelegate::stopOrientationMonitoring_()
{
    if (DeviceSensors* s = deviceSensors()) s->stopOrientationMonitoring_();
}

void PhoneIosDelegate::on_display_on_if_charging_()
{
    if (DeviceSensors* s = deviceSensors()) s->on_display_on_if_charging_();
}

void PhoneIosDelegate::forms_event_external_call_(const std::string& call)
{
    if (call == "incoming") forms_event_external_call_(ControlCellularState::Incoming);
    else if (call == "dialing") forms_event_external_call_(ControlCellularState::Dialing);
    else if (call == "connected") forms_event_external_call_(ControlCellularState::Connected);
    else forms_event_external_call_(ControlCellularState::Disconnected);
}

void PhoneIosDelegate::forms_event_external_call_(ControlCellularState call)
{
    DeviceSensors* s = deviceSensors();
    if (!s) return;
    switch (call) {
    case ControlCellularState::Incoming: s->forms_event_external_call_(DeviceSensors::CallIncoming); break;
    case ControlCellularState::Dialing: s->forms_event_external_call_(DeviceSensors::CallDialing); break;
    case ControlCellularState::Connected: s->forms_event_external_call_(DeviceSensors::CallConnected); break;
    case ControlCellularState::Disconnected: s->forms_event_external_call_(DeviceSensors::CallDisconnected); break;
    }
}

void* PhoneIosDelegate::fontForCategory_(int category)
{
    return const_cast<char*>(DeviceSensors::fontForCategory_(category));
}

void PhoneIosDelegate::formsSetConnInfo(bool up, bool standby, const IosString& cur, const IosString& pri,
                                        const IosString& sec, const IosString& master)
{
    if (DeviceSensors* s = deviceSensors()) s->formsSetConnInfo(up, standby, cur, pri, sec, master);
}

// ---------------------------------------------- forms properties of the shell

FormsProperties* PhoneIosDelegate::formsProperties() const
{
    return devices ? devices->properties.get() : nullptr;
}

void PhoneIosDelegate::forms_event_registration_check()
{
    if (FormsProperties* p = formsProperties()) p->RegistrationCheck();
}

void PhoneIosDelegate::formsSetFormsPropertyModule(const IosString& name, const IosString& value)
{
    if (FormsProperties* p = formsProperties()) p->SetFormsProperty(name, value);
}

// --------------------------------------------------------- shell functions

ShellFunctions* PhoneIosDelegate::shellFunctions() const
{
    return devices ? devices->functions.get() : nullptr;
}
