/*
 * Turns reports about proximity, the headset button, the charger, audio devices, orientation and
 * cellular calls into changes of the shared PhoneIosState, property events for the core and
 * USensors calls. The hook state ties the parts together: the button and the charger change it,
 * and updateProximitySensor_ then decides whether proximity is monitored. Proximity reports move
 * the speakerphone flags and drive blankTimer, whose expiry blanks the cameras. pollTimer re-arms
 * itself and refreshes headsetEnabled, which the button and the charger consult when they take a
 * call off hook.
 */
#include "shell/device_sensors.h"

#include "bridge/ios_forms.h"
#include "shell/ios_phone.h"
#include "bridge/ios_tables.h"
#include "shell/phone_ios_state.h"
#include "runtime/debug.h"

namespace {

// Counted from the near report. A phone taken away sooner cancels the timer, so the cameras are
// not reconfigured for a brief touch.
constexpr unsigned BLANK_CAMERAS_MS = 2000;
constexpr unsigned POLL_MS = 1000;
// The body text size of each content-size category; 17 is the default.
constexpr double BODY_SIZES[7] = { 13, 14, 15, 17, 19, 21, 24 };
// An index into BODY_SIZES, not a size: entry 3 is 17, which gives a zoom of 17 / 17 = 1.0.
constexpr int CONTENT_SIZE_DEFAULT = 3;

}  // namespace

// The class has two timer bases, so the casts pick which base each ITimer reports to; the tag type
// then leads to blankCamerasTimeout or pollTimeout.
DeviceSensors::DeviceSensors(PhoneIosState& state, USensors* user, DBusBus* sessionBus, DBusBus* systemBus)
    : state(state), user(user), iomux(state.iomux), mpris(sessionBus), battery(systemBus), idle(sessionBus),
      blankTimer(state.iomux, static_cast<UTimerSubclass<SensorsBlankTag>*>(this)),
      pollTimer(state.iomux, static_cast<UTimerSubclass<SensorsPollTag>*>(this))
{
    // The callbacks are in place before registerRemoteControl_ and startBatteryMonitoring_ start
    // the sources, so no event arrives without a receiver.
    mpris.onEvent = [this](int type, int subtype) { remoteControlReceivedWithEvent(type, subtype); };
    battery.onChange = [this](PowerMonitor::BatteryState s) { batteryStateChange(s); };
}

DeviceSensors::~DeviceSensors()
{
    // onRemoteControl may have queued a call of IoExec that has not run yet; it must not reach a
    // destroyed object.
    iomux->CancelSetExec(this);
}

void DeviceSensors::Post(const char16_t* name, const char16_t* value)
{
    // Without forms the event is dropped, not kept for later.
    if (state.forms) state.forms->ios_event->enqueue(IOS_EVENT_PROPERTY, { name, value });
}

void DeviceSensors::Trace(const char* text)
{
    if (state.forms) state.forms->trc_(ios_utf16(text));
}

bool DeviceSensors::ApplicationActive()
{
    // With no user the application counts as active, so PHONE/STOP_FEED_CONTAINERS falls back to
    // "0".
    return user ? user->SensorsApplicationActive() : true;
}

// ---- proximity ----

void DeviceSensors::updateProximitySensor_()
{
    // Only the two landscape values count; face up, face down and unknown leave the sensor
    // allowed.
    bool landscape = orientation == LandscapeLeft || orientation == LandscapeRight;
    // The sensor runs only while off hook, without the headset, without a started screen capture
    // and not in landscape. Start and stop return at once when nothing changes, so this can be
    // called after any change of these inputs.
    if (!state.hookstateOffhook || state.headsetSwitched || state.screen_capture_started || landscape)
        stopProximitySensor_();
    else
        startProximitySensor_();
}

void DeviceSensors::startProximitySensor_()
{
    if (state.proximitySensorOn) return;
    state.proximitySensorOn = true;
    debug->printf("startProximitySensor");
    proximityMonitoring = true;
}

void DeviceSensors::stopProximitySensor_()
{
    if (!state.proximitySensorOn) return;
    state.proximitySensorOn = false;
    debug->printf("stopProximitySensor");
    proximityMonitoring = false;
    // Once monitoring is off no "away" report will come, so the loudspeaker that a near report
    // switched off is given back here if it is still enabled.
    if (state.hookstateOffhook && !state.headsetSwitched && state.speakerphoneEnabled && !state.speakerphoneSwitched)
        state.speakerphoneSwitched = true;
    Post(u"DSP/EARPIECE-PROXIMITY", u"0");
    Post(u"PHONE/STOP_FEED_CONTAINERS", ApplicationActive() ? u"0" : u"1");
    // A pending blank would otherwise set camerasBlanked after the sensor had stopped, with no
    // later report to clear it.
    blankTimer.Cancel();
    if (state.camerasBlanked) {
        state.camerasBlanked = false;
        if (user) user->SensorsReconfigureVideo();
    }
}

void DeviceSensors::SetProximity(bool nearby)
{
    // The position is remembered even while monitoring is off, and a repeated value gives no
    // report.
    if (nearby == deviceNearby) return;
    deviceNearby = nearby;
    // The platform reports proximity only while it is monitored.
    if (proximityMonitoring) proximityStateChange(nearby);
}

void DeviceSensors::proximityStateChange(bool near)
{
    debug->printf("ProximityStateChange nearby %u", unsigned(near));
    // Near takes the sound off the loudspeaker but leaves speakerphoneEnabled set; that flag is
    // how the away branch knows to switch it back on.
    if (near) {
        if (state.hookstateOffhook && !state.headsetSwitched && state.speakerphoneSwitched) {
            state.speakerphoneSwitched = false;
            Trace("proximityStateChange: OFFHOOK");
        }
    }
    else if (state.hookstateOffhook && !state.headsetSwitched && state.speakerphoneEnabled
             && !state.speakerphoneSwitched) {
        state.speakerphoneSwitched = true;
    }
    Post(u"DSP/EARPIECE-PROXIMITY", near ? u"1" : u"0");
    // Near with the sensor on gives "1". Otherwise the value depends on the application alone: "0"
    // when active, "1" when not.
    Post(u"PHONE/STOP_FEED_CONTAINERS", near && state.proximitySensorOn ? u"1" : ApplicationActive() ? u"0" : u"1");
    // The posts above go out on each call; the video work below runs only when the stored position
    // changes.
    if (near == state.proximityNearby) return;
    state.proximityNearby = near;
    if (user) user->SensorsBlankOutVideo(near && state.proximitySensorOn);
    // Each change drops the old countdown first. Near starts a fresh 2000 ms; away within that
    // time finds camerasBlanked still false and leaves the cameras alone.
    blankTimer.Cancel();
    if (near && !state.camerasBlanked) {
        blankTimer.Start(BLANK_CAMERAS_MS);
    }
    else if (!near && state.camerasBlanked) {
        state.camerasBlanked = false;
        if (user) user->SensorsReconfigureVideo();
    }
}

void DeviceSensors::blankCamerasTimeout()
{
    // The flag is set before the call because the video sessions read it while they are
    // reconfigured.
    state.camerasBlanked = true;
    if (user) user->SensorsReconfigureVideo();
}

// ---- headset button ----

void DeviceSensors::registerRemoteControl_()
{
    // Nothing is registered before the UI has started, so the call has to be repeated after that.
    if (!state.uiStarted || state.remoteControlReceiverRegistered) return;
    state.remoteControlReceiverRegistered = true;
    debug->printf("beginReceivingRemoteControlEvents");
    mpris.Register();
}

void DeviceSensors::unregisterRemoteControl_()
{
    if (!state.remoteControlReceiverRegistered) return;
    state.remoteControlReceiverRegistered = false;
    debug->printf("endReceivingRemoteControlEvents");
    mpris.Unregister();
}

void DeviceSensors::remoteControlReceivedWithEvent(int type, int subtype)
{
    debug->printf("remoteControlReceivedWithEvent %d at delegate", type);
    if (type == MprisPlayer::EVENT_REMOTE_CONTROL && subtype == MprisPlayer::SUBTYPE_TOGGLE_PLAY_PAUSE)
        onRemoteControl();
}

void DeviceSensors::onRemoteControl()
{
    debug->printf("onRemoteControl");
    // The branches test the old hook state, which is flipped only after them. Hanging up clears
    // mute and every audio path flag; going off hook chooses the headset if the last poll found
    // one.
    if (state.hookstateOffhook) {
        state.speakerphoneEnabled = false;
        state.microphoneMuted = false;
        state.headsetSwitched = false;
        state.speakerphoneSwitched = false;
        Trace("onRemoteControl: ONHOOK");
    }
    else {
        Trace("onRemoteControl: OFFHOOK");
        if (state.headsetEnabled && !state.headsetSwitched) state.headsetSwitched = true;
    }
    state.hookstateOffhook = !state.hookstateOffhook;
    state.dtmfActive = state.hookstateOffhook;
    // The proximity decision is left to remoteControlRunnable, which the loop calls through IoExec
    // after this handler.
    iomux->SetExec(this, nullptr);
}

void DeviceSensors::remoteControlRunnable()
{
    updateProximitySensor_();
}

// ---- charging ----

void DeviceSensors::startBatteryMonitoring_()
{
    if (state.batteryMonitoringOn) return;
    state.batteryMonitoringOn = true;
    debug->printf("Enable Battery Monitoring");
    battery.Start();
}

void DeviceSensors::stopBatteryMonitoring_()
{
    if (!state.batteryMonitoringOn) return;
    state.batteryMonitoringOn = false;
    battery.Stop();
}

void DeviceSensors::batteryStateChange(PowerMonitor::BatteryState s)
{
    // An unknown state keeps the last known one, so it neither docks nor undocks the phone.
    if (s == PowerMonitor::Unknown) return;
    // Every remaining state but Unplugged counts as plugged, so a move between two plugged states
    // ends at the comparison below.
    bool plugged = s != PowerMonitor::Unplugged;
    if (plugged == state.powerPlugged) return;
    state.powerPlugged = plugged;
    if (plugged) {
        Trace("onPowerConnected");
        // Docking hangs up with the same resets as the headset button, but updates the proximity
        // sensor directly.
        if (state.docking_switches_hook && state.hookstateOffhook) {
            state.hookstateOffhook = false;
            state.speakerphoneEnabled = false;
            state.microphoneMuted = false;
            state.headsetSwitched = false;
            state.speakerphoneSwitched = false;
            Trace("onPowerConnected: ONHOOK");
            state.dtmfActive = false;
            updateProximitySensor_();
        }
    }
    else {
        Trace("onPowerDiscnnected");
        // Leaving the dock answers only when a call is being presented; otherwise the hook state
        // stays as it is.
        if (state.docking_switches_hook && state.callPresentation && !state.hookstateOffhook) {
            state.hookstateOffhook = true;
            Trace("onPowerDisconnected: OFFHOOK");
            if (state.headsetEnabled && !state.headsetSwitched) state.headsetSwitched = true;
        }
    }
    on_display_on_if_charging_();
}

void DeviceSensors::on_display_on_if_charging_()
{
    // The timer is first put back to normal and then disabled if both conditions hold, so the
    // result does not depend on the previous setting.
    idle.setIdleTimerDisabled(false);
    if (state.display_on_if_charging && state.powerPlugged) idle.setIdleTimerDisabled(true);
}

// ---- external audio devices ----

void DeviceSensors::startPolling()
{
    // The first poll happens at once. Cancelling first keeps a second call from leaving an earlier
    // countdown running.
    pollTimer.Cancel();
    pollTimeout();
}

void DeviceSensors::stopPolling()
{
    pollTimer.Cancel();
}

void DeviceSensors::pollTimeout()
{
    // pollHeadset uses state.forms without a test of its own, so this check must stay in front of
    // it. Reachability is polled in the background too.
    if (state.forms && !state.didEnterBackground) pollHeadset();
    if (user) user->SensorsPollReachability();
    pollTimer.Start(POLL_MS);
}

void DeviceSensors::pollHeadset()
{
    IosPhone* phone = IosPhone::Instance();
    // Without an IosPhone instance no external device is assumed.
    bool external = phone && phone->external_device_present();
    // The flag latches, so the plugged event is not repeated at each poll. Actual presence goes
    // into headsetEnabled, which is refreshed every time.
    if (!state.headsetPresent) {
        state.headsetPresent = true;
        state.forms->event_headset_plugged_(true);
    }
    state.headsetEnabled = external;
}

// ---- orientation ----

void DeviceSensors::startOrientationMonitoring_()
{
    state.orientationMonitoringOn = true;
}

void DeviceSensors::stopOrientationMonitoring_()
{
    state.orientationMonitoringOn = false;
}

void DeviceSensors::SetOrientation(Orientation o)
{
    if (o == orientation) return;
    orientation = o;
    // The value is stored even while monitoring is off, so the next updateProximitySensor_ already
    // works with it.
    if (state.orientationMonitoringOn) orientationChangeNotification();
}

void DeviceSensors::orientationChangeNotification()
{
    // A turn to landscape can stop the sensor, which may unblank the cameras; the video is
    // reconfigured after that.
    updateProximitySensor_();
    if (user) user->SensorsReconfigureVideo();
}

// ---- cellular calls, connection information, text size ----

void DeviceSensors::forms_event_external_call_(ExternalCall call)
{
    // Dialing and connected look the same to the core, and anything else, a disconnected call
    // included, is reported as idle.
    switch (call) {
    case CallIncoming: Post(u"PHONE/EXTERNAL-CALL-RINGING", u""); break;
    case CallDialing:
    case CallConnected: Post(u"PHONE/EXTERNAL-CALL-OFFHOOK", u""); break;
    default: Post(u"PHONE/EXTERNAL-CALL-IDLE", u""); break;
    }
    if (user) user->SensorsExternalCallReachability();
}

void DeviceSensors::formsSetConnInfo(bool up, bool standby, const IosString& cur, const IosString& pri,
                                     const IosString& sec, const IosString& master)
{
    state.connInfoUp = up;
    state.connInfoStandby = standby;
    state.connInfoCur = cur;
    state.connInfoPri = pri;
    state.connInfoSec = sec;
    state.connInfoMaster = master;
}

void DeviceSensors::updateContentSizeCategory()
{
    state.content_size_category = CONTENT_SIZE_DEFAULT;
}

void DeviceSensors::didChangePreferredContentSize()
{
    updateContentSizeCategory();
    updateContentSize();
}

void DeviceSensors::updateContentSize()
{
    // The desktop shell has no navigation bar to colour (0x8DA0A6 there).
    int c = state.content_size_category;
    // Keeps the index inside the seven entries. Category 1, for example, gives 14 / 17, about
    // 0.82, and category 6 gives 24 / 17, about 1.41.
    if (c < 0 || c > 6) c = CONTENT_SIZE_DEFAULT;
    if (user) user->SensorsUpdateTextZoom(BODY_SIZES[c] / 17.0);
}

const char* DeviceSensors::fontForCategory_(int category)
{
    switch (category) {
    case 0: return "headline";
    case 1: return "subheadline";
    case 3: return "footnote";
    case 4: return "caption1";
    case 5: return "caption2";
    default: return "body";
    }
}
