// The phone's sensors and accessories during calls: the proximity sensor
// (phone at the ear: the core learns it, the speakerphone bookkeeping follows,
// the front cameras are blanked after 2 s), the headset's play/pause button
// (the hook switch of the shell), the charger (a dock can take a presented
// call off hook or put it back, and the display may stay on while charging),
// external audio devices polled once a second, the device orientation, the
// native cellular calls, the connection information and the text size.
//
// On Linux the headset button is a media player on the session bus, the
// charger the power service's display device on the system bus, the idle
// timer the desktop's screen saver; proximity, orientation and cellular calls
// arrive from the control socket (SetProximity, SetOrientation,
// forms_event_external_call_). Main thread only.
#pragma once

#include <memory>
#include <string>

#include "bridge/ios_async.h"
#include "shell/platform/dbus_bus.h"
#include "shell/platform/idle_timer.h"
#include "shell/platform/mpris_player.h"
#include "shell/platform/power_monitor.h"
#include "runtime/iomux.h"

struct PhoneIosState;

// What the sensors need from the rest of the shell.
class USensors {
public:
    // The application is active (in the foreground, not inactive).
    virtual bool SensorsApplicationActive() = 0;
    // blankOutVideo: on every active front-facing camera.
    virtual void SensorsBlankOutVideo(bool blank) = 0;
    // The video sessions follow camerasBlanked and the orientation again.
    virtual void SensorsReconfigureVideo() = 0;
    // The network reachability poll of each headset poll.
    virtual void SensorsPollReachability() = 0;
    // After a cellular call event: the reachability notifier (made and
    // started if there is none) re-evaluates the network.
    virtual void SensorsExternalCallReachability() = 0;
    // The web view's text zoom (updateTextZoomFactor:).
    virtual void SensorsUpdateTextZoom(double factor) = 0;

protected:
    ~USensors() { }
};

class DeviceSensors final : public UTimerSubclass<struct SensorsBlankTag>,
                            public UTimerSubclass<struct SensorsPollTag>,
                            public UIoExec {
public:
    using UTimerSubclass<SensorsBlankTag>::TimerOnTimeout;
    using UTimerSubclass<SensorsPollTag>::TimerOnTimeout;

    // The device's orientations.
    enum Orientation {
        OrientationUnknown = 0,
        Portrait = 1,
        PortraitUpsideDown = 2,
        LandscapeLeft = 3,
        LandscapeRight = 4,
        FaceUp = 5,
        FaceDown = 6,
    };
    // A native cellular call's state.
    enum ExternalCall { CallIncoming, CallDialing, CallConnected, CallDisconnected };

    // sessionBus and systemBus are not owned (null: that service is off).
    DeviceSensors(PhoneIosState& state, USensors* user, DBusBus* sessionBus, DBusBus* systemBus);
    ~DeviceSensors() override;
    DeviceSensors(const DeviceSensors&) = delete;
    DeviceSensors& operator=(const DeviceSensors&) = delete;

    // Proximity.
    void startProximitySensor_();
    void stopProximitySensor_();
    void updateProximitySensor_();
    void proximityStateChange(bool nearby);
    void blankCamerasTimeout();
    // The control socket: the phone is near an ear or not. Reported as a
    // change while the sensor runs.
    void SetProximity(bool nearby);

    // Headset button.
    void registerRemoteControl_();
    void unregisterRemoteControl_();
    void remoteControlReceivedWithEvent(int type, int subtype);
    void onRemoteControl();
    void remoteControlRunnable();

    // Charging and the idle timer.
    void startBatteryMonitoring_();
    void stopBatteryMonitoring_();
    void batteryStateChange(PowerMonitor::BatteryState battery);
    void on_display_on_if_charging_();
    IdleTimer& idleTimer() { return idle; }

    // External audio devices.
    void startPolling();
    void stopPolling();
    void pollTimeout();
    void pollHeadset();

    // Orientation (the control socket calls SetOrientation).
    void startOrientationMonitoring_();
    void stopOrientationMonitoring_();
    void orientationChangeNotification();
    void SetOrientation(Orientation orientation);
    Orientation DeviceOrientation() const { return orientation; }

    // Native cellular calls.
    void forms_event_external_call_(ExternalCall call);

    // "forms_set_conn_info".
    void formsSetConnInfo(bool up, bool standby, const IosString& cur, const IosString& pri, const IosString& sec,
                          const IosString& master);
    bool calls_to_display_() const { return false; }
    bool messages_to_display_() const { return false; }

    // Text size: the desktop has no preferred content size, so the category
    // stays large (3) and the zoom 1.0.
    void updateContentSizeCategory();
    void didChangePreferredContentSize();
    void updateContentSize();
    // The text style of fontForCategory_: (0 headline, 1 subheadline,
    // 3 footnote, 4 first caption, 5 second caption, else body).
    static const char* fontForCategory_(int category);

    MprisPlayer& player() { return mpris; }
    PowerMonitor& power() { return battery; }

    void TimerOnTimeout(SensorsBlankTag*, ITimer*) override { blankCamerasTimeout(); }
    void TimerOnTimeout(SensorsPollTag*, ITimer*) override { pollTimeout(); }
    void IoExec(void*) override { remoteControlRunnable(); }

private:
    void Post(const char16_t* name, const char16_t* value);
    void Trace(const char* text);
    bool ApplicationActive();

    PhoneIosState& state;
    USensors* user;
    IIoMux* iomux;
    MprisPlayer mpris;
    PowerMonitor battery;
    IdleTimer idle;
    ITimer blankTimer;
    ITimer pollTimer;
    bool proximityMonitoring = false;
    bool deviceNearby = false;
    Orientation orientation = Portrait;
};
