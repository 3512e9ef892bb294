// The application delegate: the one long-lived object of the shell. It
// launches the application (documents, bridge objects, the core thread, the
// permission chain, the window), follows the application between active,
// inactive and background, performs the core's calls that the forms object
// hands it, and stops or restarts the process when the core's loop ends.
//
// The shell's other concerns (call screen, audio session, sensors, cameras,
// notifications, pushes, forms properties, contacts) are modules of their
// own; the members through which the delegate reaches them are grouped at
// the end of this class, one block per concern.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/call_intents.h"
#include "shell/call_screen.h"
#include "shell/camera_bridge.h"
#include "shell/address_book.h"
#include "shell/delegate_web_services.h"
#include "bridge/ios_async.h"
#include "bridge/ios_event.h"
#include "bridge/ios_forms.h"
#include "bridge/ios_ring.h"
#include "shell/local_notifications.h"
#include "shell/number_rules.h"
#include "shell/phone_ios_state.h"
#include "shell/platform/address_book_folder.h"
#include "shell/platform/control_socket.h"
#include "shell/platform/ios_application.h"
#include "shell/platform/logind_sleep.h"
#include "shell/push_registry.h"
#include "shell/reachability_state.h"
#include "bridge/car/shell_cp.h"
#include "bridge/webview/web_view_controller.h"

class IosShellLoop;
class TraceFile;
class TraceSaver;
class ShellConfig;
class DBusBus;

// The core thread and its event word as the delegate reaches them; the
// defaults are the bridge's functions (tests record instead).
struct PhoneIosCore {
    std::function<void()> start;
    std::function<bool()> stop;
    std::function<void()> wake;
    std::function<void(int up, int onWifi)> set_connectivity;
    std::function<void()> request_rebind_sockets;
    std::function<void()> request_close_tcp_sockets;
    std::function<void(int)> set_ui_started;
    std::function<void()> audio_session_will_deactivate;
    static PhoneIosCore bridge();
};

// The call-screen provider as start-up configures it.
struct PhoneIosCxProvider {
    std::string localizedName;
    std::optional<std::string> ringtoneSound;
    std::string iconTemplateImage;   // the bytes of the icon resource
    bool supportsVideo = false;
    int maximumCallGroups = 0;
    int maximumCallsPerCallGroup = 0;
    std::vector<int> supportedHandleTypes;
    bool includesCallsInRecents = true;
};

class PhoneIosDelegate : public UIosApplication,
                         public IOSFormsDelegate,
                         public IosAsyncSignal,
                         public UReachabilityState,
                         public UDialing,
                         public UControlSocket,
                         public ULogindSleep,
                         public webview::WebViewHost {
public:
    // toShell, toCore: the rings (the process-wide ones by default).
    PhoneIosDelegate(IosApplication* application, PhoneIosCore core = PhoneIosCore::bridge(),
                     IosRingMemory toShell = IosRingMemory(), IosRingMemory toCore = IosRingMemory());
    virtual ~PhoneIosDelegate();
    PhoneIosDelegate(const PhoneIosDelegate&) = delete;
    PhoneIosDelegate& operator=(const PhoneIosDelegate&) = delete;

    // The delegate's state (every property).
    PhoneIosState state;

    // ---- platform settings the program or a test chooses ----
    // The platform offers the call-screen provider class.
    bool callScreenProviderClass = false;
    // The platform web view for the window's controller (not owned).
    webview::WebViewPlatform* webPlatform = nullptr;
    // The platform has scenes (the scene delegate stores the scene first).
    bool platformHasScenes = false;
    // Standard error goes into the trace pipe at launch.
    bool redirectStderr = true;
    // The pipe goes into the trace file all the time, not only while the
    // core saves logs (a desktop keeps no system log to read lines back
    // from): the trace file is then the one writer of the trace.
    bool traceAlways = false;
    // The terminal (the standard error there was at launch) shows only the
    // lines meant for the person at it while no log flag is on; the trace
    // file keeps every line. With a log flag on it shows them all.
    bool briefTerminal = false;
    // A log flag is on from the launch (given on the command line), before
    // the core's first "CPU/SAVE-LOG" says so.
    bool logFlagsAtLaunch = false;
    TraceFile* traceFile() const { return trace.get(); }
    // The local-network trigger at start-up (off: no such permission here).
    bool localNetworkTrigger = false;
    // How the redirect listener announces its address (the system's opener
    // by default).
    std::function<void(const std::string& url)> redirectOpen;
    // The first port the redirect listener tries.
    int redirectFirstPort = 10008;
    // The core's loop ended because it could not start: the process ends
    // with this status instead of restarting (0: no such failure).
    std::function<int()> coreStartFailure;

    // ---- launch (start-up) ----
    bool willFinishLaunchingWithOptions(IosApplication* application) override;
    bool didFinishLaunchingWithOptions(IosApplication* application) override;
    void start_system();
    void try_start_ui_(void* ignored = nullptr);
    void alertViewWillDismissWithButtonIndex(int index);
    void buildRingtoneLists();
    void updateKeepAlive() {}

    // ---- lifecycle ----
    void applicationWillResignActive(IosApplication* application) override;
    void applicationDidEnterBackground(IosApplication* application) override;
    void applicationWillEnterForeground(IosApplication* application) override;
    void applicationDidBecomeActive(IosApplication* application) override;
    void applicationWillTerminate(IosApplication* application) override;
    void applicationDidReceiveMemoryWarning(IosApplication* application);
    void applicationUserStop(IosApplication* application) override;
    void onAudioSessionActive_() { state.audioSessionActive = true; }
    void onAudioSessionInactive_() { state.audioSessionActive = false; }
    void audioSessionMayDeactivate();

    // ---- the control socket and the system's sleep ----
    // Made at launch: the socket on <documents>/p, the sleep watch on the
    // system bus (none when the bus cannot be reached).
    ControlSocket* controlSocket() const { return control.get(); }
    LogindSleep* logindSleep() const { return sleepWatch.get(); }
    void ControlLifecycleEvent(ControlLifecycle event) override;
    bool ControlOpenUrl(const std::string& url, std::string* why) override;
    void ControlPush(ControlPushKind kind, const std::string& payload, bool completion) override;
    void ControlIntent(const std::string& handle, const std::string& name, bool video) override;
    void ControlCallAction(const ControlMessage& action) override;
    void ControlProximity(bool near) override;
    void ControlOrientation(int orientation) override;
    void ControlCellularCall(const std::string& call, ControlCellularState state) override;
    void SleepResignActive() override { app->resignActive(); }
    void SleepEnterBackground() override { app->enterBackground(); }
    void SleepBackgroundTasksExpire() override { app->expireBackgroundTasks(); }
    void SleepEnterForeground() override { app->enterForeground(); }
    void SleepBecomeActive() override { app->becomeActive(); }

    // ---- stop and restart ----
    void forms_event_shutdown_(void* sender = nullptr);
    void shutdown_no_response_runnable_();
    // The core's loop has ended (on the main loop).
    void onResetNotify_();
    // Any thread: moves the reset notification to the main loop.
    static void reset_notify_hook();
    static void set_reset_target(PhoneIosDelegate* delegate);
    // Serves one browser redirect to the start address; false when no port
    // could be had or serving failed (logged).
    bool restartViaRedirect();
    int redirectPort = 0;   // the port the last redirect listened on

    // ---- the bridge ----
    Target ios_async_get_id_obj(int id) override;
    void ios_async_signal_handler(IosAsyncReader* reader) override;
    IOSForms* forms() const { return formsObject.get(); }
    IosEventWriter* events() const { return writer.get(); }
    // Shell-to-core call 1, a named event.
    void postNamedEvent(const char16_t* name, const std::u16string& value);
    static IosColor colorRGB(int rgb) { return ::colorRGB(rgb); }
    void openURL(const std::string& url);

    // ---- web server and web view ----
    void formsWebserverStarted(const IosString& start, const IosString& userAgent, const IosString& webserverUrl,
                               const IosString& startFixCertUrl) override;
    void on_webserver_started();
    std::shared_ptr<webview::WebViewController> rootController;

    // ---- scenes and the car display ----
    void setScene(bool present);
    bool scene = false;
    void formsCPCreate(int id) override;
    void applicationDidConnectCarInterfaceController(const std::shared_ptr<carplay::InterfaceController>& controller,
                                                     carplay::Window* window);
    void applicationDidDisconnectCarInterfaceController(
        const std::shared_ptr<carplay::InterfaceController>& controller, carplay::Window* window);
    void sessionConfigurationLimitedUserInterfacesChanged() {}
    int cpSessionConfigurations = 0;   // session configurations made
    bool cpSessionConfiguration = false;

    // ---- what start-up made ----
    std::optional<PhoneIosCxProvider> cxProvider;
    bool cxCallController = false;
    bool addressBook = false;             // the process-wide address book exists
    bool popupDialog = false;             // the address-book warning alert is on screen
    std::string launchUrl, launchSource;  // the launch options' URL and source
    // The launch URL once the launch is through: a call (or chat) waits for
    // the registration with the PBX, anything else is opened at once.
    void takeLaunchUrl();
    // The registration came up: a launch URL that waits for it is opened.
    void openLaunchUrl();
    bool launchUrlWaits = false;
    // Set by the program when the state folder's settings name no
    // registration with a PBX: a call or chat given at the start then waits
    // for one that nothing sets up, and the person is told so.
    bool launchUrlNoRegistration = false;
    std::vector<std::string> nativeCallsInProgress;

    // ---- IOSFormsDelegate: calls the delegate performs itself ----
    void formsSetLanguage() override {}
    void formsSetFormsProperty(const IosString& name, const IosString& value) override;
    // The core's desktop calls: accepted and ignored.
    void formsSetFocus(const IosString&, const IosString&) override {}
    // Start with the system: the desktop's autostart entry for this program
    // on its documents folder, written or removed.
    void formsSetAutostart(bool on) override;
    void formsSetOffline(int) override {}
    void formsSetHotkey(int, const IosString&) override {}
    // The desktop notifications switch: off, only a ringing call's
    // notification is shown (see LocalNotifications::desktopNotifications).
    void formsSetDesktopNotifications(bool on) override;
    void formsStartExternalApp(const IosString&, const IosString&) override {}
    void formsSetDocking(int) override {}
    void formsAppWindowOpened(const IosString&, const IosString&) override {}
    void formsSetResize(const IosString&, int, int) override {}
    void formsKeyboardEvent(int, bool) override {}
    void formsMouseEvent(int, int, bool, bool) override {}
    void formsMouseWheelEvent(bool) override {}

    // ---- UReachabilityState ----
    bool ReachabilityUiStarted() override { return state.uiStarted; }
    void ReachabilitySetConnectivity(bool up, bool onWifi) override;
    void ReachabilityRegistrationCheck() override { forms_event_registration_check(); }
    void ReachabilityUpdateNoMediaCall() override;
    bool ReachabilityInBackground() override;
    bool ReachabilityCallPresentation() override { return state.callPresentation; }
    void ReachabilityUpdateKeepAlive() override { updateKeepAlive(); }
    void ReachabilityStopPolling() override { stopPolling(); }
    bool ReachabilityBeginTask(const char* name) override;
    void ReachabilityEndTask() override;
    ReachabilityState* reachability() { return reach.get(); }

    // ---- UDialing ----
    void DialingDialNumber(const std::string& number) override;
    void DialingTransferToNumber(const std::string& number) override;
    void DialingDialSip(const std::string& address) override;
    void DialingStartChat(const std::string& address) override;
    void DialingMobility(const std::string& xml) override;
    void DialingDialNumberLater(const std::string& number) override;
    bool DialingOpenPermalink(const std::string& commands) override;
    bool DialingCanOpenUrl(const std::string& url) override;
    void DialingOpenUrl(const std::string& url) override;
    void DialingShowToast(const std::string& text) override { showToast_(text); }
    int DialingReachabilityStatus() override;
    Dialing* dialing() { return dial.get(); }

    // ---- webview::WebViewHost ----
    std::string url_to_load() override;
    std::optional<std::string> cert_string() override;
    std::optional<std::string> connInfoCur() override;
    std::optional<std::string> connInfoPri() override;
    std::optional<std::string> connInfoSec() override;
    std::optional<std::string> connInfoMaster() override;
    bool orientation_adaptation_off() override { return state.orientation_adaptation_off; }
    bool proximityNear() override { return state.proximityNearby; }
    bool cameraAuthorized() override;
    void showToast(const std::string& text) override { showToast_(text); }
    void startFixCert() override { startFixCert_(); }
    void forms_event_open_permalink(const std::string& text) override { forms_event_open_permalink_(text); }
    webview::WebViewController* webViewController() override { return rootController.get(); }

    // ---- forwarding blocks (installed by start_system) ----
    struct Blocks {
        std::function<void(const std::u16string&)> trc;
        std::function<bool()> calls_to_display, messages_to_display, no_media_call_mode;
        std::function<void(void*)> forms_event_shutdown;
        std::function<void(const std::string&)> dialContact, transferToContact;
        std::function<void()> startProximitySensor, stopProximitySensor, updateProximitySensor;
        std::function<void()> startFixCert;
        std::function<void(const std::string&)> showToast;
        std::function<webview::WebViewController*()> webViewController;
        std::function<void()> registerRemoteControl, unregisterRemoteControl;
        std::function<void()> startBatteryMonitoring, stopBatteryMonitoring, startOrientationMonitoring,
            stopOrientationMonitoring;
        std::function<void()> on_display_on_if_charging;
        std::function<std::vector<Contact>(const std::string&)> contactsForSearchString;
        std::function<const VCardPerson*(int)> personForRecordID;
        std::function<void(const std::string&)> forms_event_external_call;
        std::function<void(const std::string&, bool, int, const std::string&, const std::string&)>
            forms_event_webcam_added;
        std::function<void(const std::string&)> forms_event_webcam_query_result;
        std::function<void(const std::string&, const std::string&)> forms_event_webcam_failed;
        std::function<void(const std::string&, int)> forms_event_call_error;
        std::function<void(const std::string&)> forms_event_open_permalink;
        std::function<void*(int)> fontForCategory;
    } blocks;

    // ======== the members through which the delegate reaches its modules ========

    // -- reachability task (background task around changes) --
    void startReachabilityTask();
    void stopReachabilityTask();
    void updateInterfaceWithReachability();
    // The notifier and its state, made and started on first use (the launch
    // starts the task, so the state follows the network from then on; the
    // core learns of it once the window exists).
    ReachabilityState* reachabilityState();
    void ReachabilityUpdated(bool up, uint32_t address) override;

    // -- local notifications and badge --
    // The desktop's notification service (on the session bus) is the
    // notification centre; made at launch, with nothing shown and no
    // authorisation when there is no session bus.
    void registerUNUserNotificationSettings();
    void badgeUpdate();
    void cancelAllLocalNotifications();
    void removeDeliveredNotification(const std::u16string& identifier);
    void formsAddLocalNotification(const IosString& reference, int type, const IosString& title,
                                   const IosString& text, const IosString& smallIcon, const IosString& largeIcon,
                                   const IosString& soundUrl, const IosString& buttonTitle,
                                   const IosString& acceptTitle, const IosString& rejectTitle,
                                   const IosString& link) override;
    void formsRemoveLocalNotification(const IosString& reference) override;
    void formsSetBadgeCount(const IosString& reference, int count, const IosString& text) override;
    // Asks the centre for authorisation; the answer (logged) goes on to
    // the push registration.
    void requestNotificationAuthorization();
    UserNotifications* notificationCentre() const { return unCentre.get(); }
    LocalNotifications* localNotifications() const { return notifications.get(); }
    void wireNotifications();
    void unwireNotifications();
    class NotifyLink;
    std::shared_ptr<NotifyLink> notifyLink;
    std::unique_ptr<UserNotifications> unCentre;
    std::unique_ptr<LocalNotifications> notifications;
    // The desktop notifications switch as last set: off until the core says
    // otherwise, as the setting's default is.
    bool desktopNotifications = false;

    // -- push registration --
    void registerForRemoteNotification();
    PushRegistry* pushRegistry() const { return pushes.get(); }
    std::unique_ptr<PushRegistry> pushes;
    // Pushes handed in on the control socket whose completion has been
    // called (each is also logged).
    int pushCompletions = 0;
    // How a call push reaches the call screen; the call screen's module
    // fills these in. Without a provider a call push ends at once, as where
    // the platform has no call screen.
    struct PushCallScreen {
        std::function<bool()> provider;
        std::function<void()> obsoleteCxCalls;
        std::function<void(const IosUuid&, const PushCallUpdate&,
                           std::function<void(const std::optional<std::string>& error)>)>
            reportNewIncomingCall;
        std::function<void(const IosUuid&, const PushCallUpdate&)> reportCallUpdated;
        std::function<void(double seconds)> scheduleClearUnclaimedCalls;
        std::function<void(const IosUuid&, double seconds)> scheduleExtendRinging;
        std::function<void(double seconds)> scheduleKeepWebViewActive;
    } pushCallScreen;

    // -- call screen (reports and requests, provider actions) --
    void formsCxUse(bool use, const IosString& ringtone, bool supportsVideo, int maximumCallGroups,
                    int maximumCallsPerCallGroup) override;
    void formsCxReportNewIncomingCall(const IosString& uuid, const IosString& number, const IosString& name,
                                      const IosString& transfer, const IosString& called, int flags) override;
    void formsCxReportOutgoingCallConnecting(const IosString& uuid) override;
    void formsCxReportOutgoingCallConnected(const IosString& uuid) override;
    void formsCxReportCallUpdated(const IosString& uuid, const IosString& number, const IosString& name,
                                  const IosString& transfer, const IosString& called, int flags) override;
    void formsCxReportCallEnded(const IosString& uuid, int reason) override;
    void formsCxRequestStartCall(const IosString& uuid, const IosString& number, const IosString& name,
                                 bool video) override;
    void formsCxRequestEndCall(const IosString& uuid) override;
    void formsCxRequestSetHeldCall(const IosString& uuid, bool held) override;
    void formsCxRequestSetMutedCall(const IosString& uuid, bool muted) override;
    void formsCxRequestSetGroupCall(const IosString& uuid, const IosString& with) override;
    void formsCxRequestPlayDTMF(const IosString& uuid, const IosString& digits) override;
    // The call-screen module (made at start-up) and the platform's call
    // screen it reports to (the recording stand-in; null unless the
    // platform offers the provider class).
    PhoneCallScreen* callScreen() const { return callScreenModule.get(); }
    cx::CallScreen* callScreenPlatform() const { return callScreenStandIn.get(); }
    // The audio driver's call-screen entry points (tests record instead).
    std::function<void()> cxConfigureAudioSession;
    std::function<void(int active)> cxAudioSessionActivated;
    // The control socket: what the user did on the call screen; a native
    // cellular call's state.
    void callScreenAction(const ControlMessage& action);
    void cellularCallChanged(const std::string& call, ControlCellularState state);
    class CallScreenUser final : public UCallScreen {
    public:
        explicit CallScreenUser(PhoneIosDelegate* delegate) : delegate(delegate) {}
        void CallScreenConfigureAudioSession() override;
        void CallScreenAudioSessionActivated(int active) override;
        void CallScreenAudioSessionMayDeactivate() override;
        std::optional<std::string> CallScreenRingtonePath(const IosString& ringtone) override;
        std::string CallScreenIconTemplate() override;
        bool CallScreenHideFromNativeCallList() override;
        std::string CallScreenLocaleCountry() override;
        void CallScreenLog(const std::string& line) override;

    private:
        PhoneIosDelegate* delegate;
    };
    void wireCalls();
    void syncCxProvider();
    std::unique_ptr<cx::CallScreen> callScreenStandIn;
    std::unique_ptr<CallScreenUser> callScreenUser;
    std::unique_ptr<PhoneCallScreen> callScreenModule;

    // -- call intents --
    // A continued user activity (an intent the platform hands over, a web
    // page); the text form is an activity of that type without details.
    bool applicationContinueUserActivity(const intents::UserActivity& activity);
    bool applicationContinueUserActivity(const std::string& activityType);
    CallIntents* callIntents() const { return intentsModule.get(); }
    // An intent line of the control socket: a call to the handle.
    void continueIntent(const std::string& handle, const std::string& name, bool video);
    std::unique_ptr<CallIntents> intentsModule;

    // -- audio session --
    // Start-up's one call for the device modules: the audio session, the
    // sensors, the forms properties and the shell functions are made here,
    // and device I/O's table gets their entries before the core starts.
    void createIosPhone();
    // The ringtone file of a tone list's tag (nothing: no such file).
    std::optional<std::string> tone_path_from_ident(const std::string& ident, bool notificationTone);
    // The sound cards' device nodes and descriptions the session follows.
    std::string soundFolder = "/dev/snd", soundProcFolder = "/proc/asound";
    class IosPhone* iosPhone() const;

    // -- sensors and headset --
    void startPolling();
    void stopPolling();
    // The charger's state as last heard.
    void batteryStateChange();
    void updateContentSizeCategory();
    void didChangePreferredContentSize();
    void onRemoteControl();
    void startProximitySensor_();
    void stopProximitySensor_();
    void updateProximitySensor_();
    void registerRemoteControl_();
    void unregisterRemoteControl_();
    void startBatteryMonitoring_();
    void stopBatteryMonitoring_();
    void startOrientationMonitoring_();
    void stopOrientationMonitoring_();
    void on_display_on_if_charging_();
    // A native cellular call by its state ("incoming", "dialing",
    // "connected"; anything else has ended).
    void forms_event_external_call_(const std::string& state);
    void forms_event_external_call_(ControlCellularState state);
    bool calls_to_display_() { return false; }
    bool messages_to_display_() { return false; }
    // The text style's name for a category (a static text).
    void* fontForCategory_(int category);
    void formsSetConnInfo(bool up, bool standby, const IosString& cur, const IosString& pri, const IosString& sec,
                          const IosString& master) override;
    class DeviceSensors* deviceSensors() const;

    // -- forms properties of the shell --
    void forms_event_registration_check();
    void formsSetFormsPropertyModule(const IosString& name, const IosString& value);
    class FormsProperties* formsProperties() const;

    // -- shell functions (call state) --
    bool no_media_call_mode_();
    class ShellFunctions* shellFunctions() const;
    // The call screen's side of the audio driver's reports (set by the
    // call screen's wiring): the route of a call, the microphone's mute.
    std::function<void(const std::optional<IosUuid>& call, const std::string& device)> onAudioRouteChanged;
    std::function<void(bool mute)> onMicrophoneMute;
    // The audio session, sensors, forms properties and shell functions
    // (phone_ios_devices.cpp); ended before the buses they use.
    struct Devices;
    std::unique_ptr<Devices, void (*)(Devices*)> devices{nullptr, nullptr};

    // -- cameras and transcoding --
    // The platform's cameras (set before launch; one synthetic front camera
    // by default). They capture only while the application is active, the
    // core wants them and the front ones are not blanked.
    std::vector<SyntheticCamera> cameraDevices = {
        {"synthetic-camera", "Synthetic Camera", true, {{640, 480, {{1, 30}}}}}};
    // A running camera delivers a picture this often.
    static constexpr unsigned CAMERA_FRAME_MS = 100;
    void configureVideoSessions();
    void ReportWebcams(const IosString& context = std::nullopt);
    bool cameraFacingFront(const std::string& uniqueID) const;
    void deleteTranscodingSession(int session);
    // Every session, always the first, until none is left (the background).
    void deleteTranscodingSession();
    void forms_event_webcam_added_(const std::string& id, bool front, int orientation, const std::string& context,
                                   const std::string& description);
    void forms_event_webcam_query_result_(const std::string& context);
    void forms_event_webcam_failed_(const std::string& id, const std::string& context);
    void formsDetectWebcams(const IosString& context) override;
    void formsStartWebcam(const IosString& cameraId, const IosString& context, int width, int height,
                          bool hdVideo) override;
    void formsStopWebcam(const IosString& cameraId) override;
    void formsWebcamFullIntraRequest(const IosString& cameraId) override;
    void formsVideoTranscode(int session, int timestamp, int duration, int16_t sequenceDiff, uint8_t* frame,
                             int length, int width, int height, int stride, int flags, int from, int to) override;
    // The sensors' part: the proximity sensor blanks (or shows again) the
    // front cameras' pictures; the display's orientation for the cameras'
    // rotation (both followed by configureVideoSessions).
    void blankOutVideo(bool blank);
    void videoOrientation(int orientation);
    // The coder choices of the forms properties, handed to every camera.
    void changePreviewCoder(int coder);
    void changeWebcamCoder(int coder);
    CameraBridge* cameraBridge() const { return cameras.get(); }
    void wireCameras();
    void unwireCameras();
    void startCameraClock();
    void captureCameraFrames();
    std::unique_ptr<CameraBridge> cameras;
    uint64_t cameraClockStart = 0;

    // -- delegate's web view services --
    void showToast_(const std::string& text);
    void startFixCert_();
    void forms_event_call_error_(const std::string& callId, int error);
    void formsStartScreenCapture() override;
    void formsStopScreenCapture() override;
    // The services (made by start_system; null before).
    DelegateWebServices* webServices() const { return webServicesModule.get(); }
    // The web view's snapshot for screen sharing: calls done later on the
    // loop with the image (null when none could be taken); false when the
    // platform takes none (the default: the program's web view is not drawn).
    std::function<bool(std::function<void(const WebViewSnapshot*)> done)> takeSnapshot;
    // The add-contact sheets shown, in order.
    std::vector<UnknownPerson> unknownPersonSheets;
    void wireWebServices();
    // Shared: the interface is not deleted through its own type.
    std::shared_ptr<UDelegateWebServices> webServicesPlatform;
    std::unique_ptr<DelegateWebServices> webServicesModule;

    // -- dialing (the permalink block) --
    void forms_event_open_permalink_(const std::string& link);
    void dialContact_(const std::string& number);
    void transferToContact_(const std::string& number);

    // -- address book --
    void addressBookReload();
    void registerAddressBookCallback();
    void unregisterAddressBookCallback();
    // The platform's change callback (through ios_address_book_changed).
    void addressBookChanged(void* book, void* info, void* context);
    // The contacts matching a search text, in list order.
    std::vector<Contact> contactsForSearchString_(const std::string& pattern);
    // Nothing without the address book or access to it.
    const VCardPerson* personForRecordID_(int recordID);
    void formsContactsSearch(const IosString& ref, const IosString& pattern) override;
    void formsContactsSearchMore() override;
    void formsContactsLookup(const IosString& ref, const IosString& number, const IosString& prefixIntl,
                             const IosString& prefixNtl, const IosString& prefixSubs, const IosString& areaCode,
                             const IosString& countryCode) override;
    void formsWebserverGet(const IosString& context, const IosString& resourceName) override;
    void formsWebserverGetSent(const IosString& context) override;
    // The address book (made by start_system; null before).
    AddressBookContacts* contacts() const { return contactsModule.get(); }
    void wireContacts();
    // The vCard folder <documents>/Contacts, the module's view of it (only
    // once access is granted) and the calls towards the core.
    std::unique_ptr<AddressBookFolder> addressBookFolder;
    std::unique_ptr<AddressBookSource> addressBookAccess;
    std::unique_ptr<ContactsCoreCalls> contactsCalls;
    std::unique_ptr<AddressBookContacts> contactsModule;

    // -- push payloads --
    // The message link of the notification the application was launched
    // from: the remote notification's user info decrypted with the push
    // password, else the local notification's user info.
    std::optional<std::string> decryptNotificationPayload();
    // The user info (JSON) of the launching remote or local notification.
    std::optional<std::string> launchRemoteNotification, launchLocalNotification;

private:
    void installBlocks();
    void ringtoneList(const char* documentsDir, const char* bundleDir, const char* open, const char* element,
                      const char* close, std::string* out);
    void reportConnectivity();
    void commonStop();
    void userAgent();
    void makeWindow();
    std::string localeCountry() const;

    IosApplication* app;
    PhoneIosCore core;
    IosRingMemory toShell, toCore;
    std::unique_ptr<IosAsyncReader> reader;
    std::unique_ptr<IosEventWriter> writer;
    std::unique_ptr<IOSForms> formsObject;
    std::unique_ptr<shell_cp::FormsCP> formsCP;
    std::unique_ptr<IosShellLoop> shellLoop;
    std::unique_ptr<ReachabilityState> reach;
    std::unique_ptr<Dialing> dial;
    std::unique_ptr<TraceFile> trace;
    // The log-saving task over trace (made at the first "CPU/SAVE-LOG" or
    // "CPU/CLEAR-LOGS"; none while the trace is kept all the time).
    std::unique_ptr<TraceSaver> traceSaver;
    std::unique_ptr<ShellConfig> config;
    std::unique_ptr<ControlSocket> control;
    // While a URL handed over is opened: the ticket its answer waits under
    // when a dial goes to the core with it (0: none), and whether one went.
    int urlDialTicket = 0;
    bool urlDialSent = false;
    std::unique_ptr<DBusBus> systemBus;
    std::unique_ptr<DBusBus> sessionBus;
    std::unique_ptr<LogindSleep> sleepWatch;
    bool systemStarted = false;
    bool reachabilityObserved = false;
};

// The ringtone list texts the core's ringer reads (kept alive by the
// delegate's defaultTunesData and defaultTonesData).
extern const char* ios_tunes_xml;
extern const char* ios_tones_xml;

// The title of a ringtone file: the name after the last '/' and before the
// last '.' when that comes after the '/'.
std::string phone_ios_ringtone_title(const std::string& path);
// The text as an XML attribute value between single quotes.
std::string phone_ios_xml_attribute(const std::string& text);

// The local-network trigger: one zero byte to port 9 of every broadcast
// interface's addresses, then two connects to IPv6 link-local neighbours.
// Returns the number of datagrams sent.
int phone_ios_local_network_trigger();

// The scene delegates: they forward to the application delegate.
class SceneDelegate {
public:
    explicit SceneDelegate(PhoneIosDelegate* delegate) : delegate(delegate) {}
    void sceneWillConnectToSession(const std::vector<std::string>& userActivities);
    void sceneDidDisconnect();
    void sceneWillEnterForeground();
    void sceneDidBecomeActive();
    void sceneWillResignActive();
    void sceneDidEnterBackground();
    // Each URL context: the URL and its source application.
    void sceneOpenURLContexts(const std::vector<std::pair<std::string, std::string>>& contexts);
    void sceneContinueUserActivity(const std::string& activity);
    void sceneDidFailToContinueUserActivityWithType(const std::string& type);
    std::vector<std::string> log;

private:
    void Log(const char* line);
    PhoneIosDelegate* delegate;
};

class CPSceneDelegate {
public:
    explicit CPSceneDelegate(PhoneIosDelegate* delegate) : delegate(delegate) {}
    // Without a window the same with none.
    void didConnectInterfaceController(const std::shared_ptr<carplay::InterfaceController>& controller,
                                       carplay::Window* window = nullptr)
    {
        delegate->applicationDidConnectCarInterfaceController(controller, window);
    }
    void didDisconnectInterfaceController(const std::shared_ptr<carplay::InterfaceController>& controller,
                                          carplay::Window* window = nullptr)
    {
        delegate->applicationDidDisconnectCarInterfaceController(controller, window);
    }

private:
    PhoneIosDelegate* delegate;
};
