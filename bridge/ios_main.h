// The core's own thread "main_thread" and its top object ios_main: the
// thread's start and stop, the event word through which the shell sends
// requests besides ring calls, the wake-ups in both directions, the shutdown,
// and the platform services the client core asks for (UAppClientMain).
//
// Threads: the ios_main_* functions belong to the shell's main thread, except
// ios_main_request_update_dsp (any thread, through device I/O's table) and
// ios_main_wait; ios_main itself lives on the core thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "bridge/async_forms.h"
#include "bridge/car/forms_cp.h"
#include "bridge/ios_async.h"
#include "bridge/ios_core.h"
#include "bridge/ios_event.h"
#include "deviceio/video/video_platform.h"
#include "runtime/iomux.h"

// Bits of ios_event_word beside the ring's write position.
constexpr uint32_t IOS_EVENT_CLOSE_TCP = 1u << 22;
constexpr uint32_t IOS_EVENT_AUDIO_UNIT = 1u << 23;
constexpr uint32_t IOS_EVENT_UPDATE_DSP = 3u << 24;
constexpr uint32_t IOS_EVENT_UI_STARTED = 1u << 26;
constexpr uint32_t IOS_EVENT_REBIND = 1u << 28;
constexpr uint32_t IOS_EVENT_CONNECTIVITY = 3u << 29;
constexpr uint32_t IOS_EVENT_STOP = 1u << 31;

// The documents directory (set by the shell at launch) and '/'.
void ios_main_set_data_path(const char* path);
const char* ios_main_data_path();
char ios_main_path_separator();

void ios_main_start();
// The stop handshake; false when the core did not take it within 2 s (the
// pipes are left open then and the caller ends the process).
bool ios_main_stop();
void ios_main_wake();
void ios_main_set_connectivity(int up, int onWifi);
void ios_main_request_rebind_sockets();
void ios_main_request_close_tcp_sockets();
void ios_main_set_audio_unit_running(int running);
void ios_main_set_ui_started(int started);
// Media's on-Wi-Fi flag as the shell last reported it.
bool ios_main_on_wifi();

// The core's command line as the thread composes it (server: the managed
// configuration's server, or null).
std::vector<std::string> ios_main_command_line(const char* dataPath, const char* server);

struct ios_main_shutdown_timer;

class ios_main : public UIoContext,
                 public IIoMainLoopExtension,
                 public UAppClientMain,
                 public UVideoPlatform,
                 public UIosScreenCaptureReceiver,
                 public cp::CPApplicationDelegate,
                 public cp::CPInterfaceControllerDelegate,
                 public cp::CPListTemplateDelegate,
                 public cp::CPGridButtonHandler,
                 public cp::CPAlertActionHandler,
                 public UTimerSubclass<ios_main_shutdown_timer> {
public:
    // queue: the core's end of the ring towards the shell (initialised).
    ios_main(IIoMux* iomux, ios_async* queue, ios_event* events, int signalFd);
    ~ios_main() override;
    static ios_main* Instance();

    // The shutdown request of the named event "CPU/SHUTDOWN".
    void RequestShutdown();
    // Tells the shell what became of the dial it gave ticket: why it was
    // not made, or "" when it was ("PHONE/DIAL-VERDICT").
    void DialVerdict(const std::string& ticket, const std::string& why);

    void IoContextNotify(bool readable, bool writable) override;
    void MainLoopHook(int timeout) override;
    using UTimerSubclass<ios_main_shutdown_timer>::TimerOnTimeout;
    void TimerOnTimeout(ios_main_shutdown_timer*, ITimer* timer) override;

    // UAppClientMain
    void LogFlagsChanged(DebugLogFlags* registry, const char* name, const char* domain, uint64 flags,
                         bool disableHexdumps, UDebugLogFlags* origin) override;
    void SetCertificate(const char* certificate) override;
    void WebserverStarted(const char* start, const char* webserver, const char* certFix) override;
    void SetLanguage(int column) override;
    void RasRegistrationCheckConfirm() override;
    void DisablePowerSaving(bool on) override;
    void SetFocus(const char* app, const char* title) override;
    void AppWindowOpened(const char* app, const char* title) override;
    void SetResize(const char* app, int width, int height) override;
    void SetOffline(unsigned value) override;
    void SetAutostart(bool on) override;
    void SetDesktopNotifications(bool on) override;
    void SetHotkey(int kind, const char* key) override;
    void StartExternalApp(const char* path, const char* parameter) override;
    void SetDocking(int value) override;
    void ActiveUserRegState(bool on) override;
    void DialDirectGsm(const char* number) override;
    void ShowIfLocked(const char* value, bool show) override;
    void ShowUnlock() override;
    void AddLocalNotification(const char* reference, int type, const char* title, const char* text,
                              const char* smallIcon, const char* largeIcon, const char* sound,
                              const char* buttonTitle, const char* acceptTitle, const char* rejectTitle,
                              const char* link) override;
    void RemoveLocalNotification(const char* reference) override;
    void SoftwareUpdate() override;
    void SetBadgeCount(const char* reference, unsigned count, const char* text) override;
    void SetPushPassword(const char* text) override;
    void PushNotificationsState(int state) override;
    // Slots 25-29 as the client core calls them: its query context is the
    // device I/O's request text and its transcoder the device I/O's id.
    void DetectWebcams(void* context) override;
    void StartWebcam(const char* cameraId, void* context, int width, int height, bool hdVideo) override;
    void StopWebcam(const char* cameraId) override;
    void WebcamFullIntraRequest(const char* cameraId) override;
    void VideoTranscode(void* transcoder, uint64 timestamp, unsigned duration, int sequenceDiff, const uint8* frame,
                        size_t length, int width, int height, int stride, unsigned flags, int sourceCode,
                        int targetCode) override;
    // UVideoPlatform: the same calls as device I/O makes them.
    void DetectWebcams(const char* context) override;
    void StartWebcam(const char* cameraId, const char* context, int width, int height, bool hdVideo) override;
    void VideoTranscode(int id, int timestamp, int duration, int sequenceDiff, const uint8_t* frame, int length,
                        int width, int height, int stride, int flags, int sourceCode, int targetCode) override;
    // The first video channel's start and the last one's end go to the
    // shell's functions (the screen stays on while video runs).
    void VideoStart() override;
    void VideoEnd() override;
    void KeyboardEvent(int key, bool down) override;
    void MouseEvent(int x, int y, bool right, bool down) override;
    void MouseWheelEvent(bool flag) override;
    void ContactsSearch(const char* reference, const char* pattern) override;
    void ContactsLookup(const char* reference, const char* number, const char* internationalPrefix,
                        const char* nationalPrefix, const char* subscriberPrefix, const char* areaCode,
                        const char* countryCode) override;
    void WebserverGet(const char* key, const char* resource) override;
    void WebserverGetSent(const char* key) override;
    void Shutdown() override;
    void EmailLogs() override;
    void ClearLogs() override;
    void OrientationAdaptationOff(bool on) override;
    void DisplayOnIfCharging(unsigned mode) override;
    void StatusBarAppearance(bool flag1, bool flag2, unsigned value) override;
    void Reserved43() override {}
    void RingInHeadset(bool on) override;
    void AvoidNativeCallScreen(bool) override {}
    void HideFromNativeCallList(bool on) override;
    void ActiveAfterClose(bool on) override;
    void ActiveAfterCloseAsked(bool on) override;
    void CxUse(bool use, const char* ringtone, bool video, int maxGroups, int maxCallsPerGroup) override;
    void CxReportNewIncomingCall(const char* uuid, const char* number, const char* name, const char* transfer,
                                 const char* called, unsigned flags) override;
    void CxReportOutgoingCallConnecting(const char* uuid) override;
    void CxReportOutgoingCallConnected(const char* uuid) override;
    void CxReportCallUpdated(const char* uuid, const char* number, const char* name, const char* transfer,
                             const char* called, unsigned flags) override;
    void CxReportCallEnded(const char* uuid, int reason) override;
    void CxRequestStartCall(const char* uuid, const char* number, const char* name, bool video) override;
    void CxRequestEndCall(const char* uuid) override;
    void CxRequestSetHeldCall(const char* uuid, bool held) override;
    void CxRequestSetMutedCall(const char* uuid, bool muted) override;
    void CxRequestSetGroupCall(const char* uuid, const char* other) override;
    void CxRequestPlayDtmf(const char* uuid, const char* digits) override;
    void FixCertificate(const char* certFix, const char* certificate, size_t length) override;
    size_t GetCertificateProfile(char* buffer, const char* pem, size_t length) override;
    void StartAutostartSettingsApp(const char*) override {}
    void StartScreenCapture() override;
    void StopScreenCapture() override;
    void RccAppConnected(bool on) override;
    void SetConnInfo(bool up, bool standby, const char* current, const char* primary, const char* secondary,
                     const char* master) override;
    // UDebugReadLog: the files LogFiles lists, for the log reader.
    void ReadLogFiles(IDebugReadLog* reader) override;
    // The directory (with its separator) first, then the names in order.
    void LogFiles(std::vector<std::string>& files);

    // UIosScreenCaptureReceiver
    void ScreenCaptureRunning(bool running) override;

    // The demonstration screens of a connected car display.
    void CarPlayDidConnect(cp::CPInterfaceController* controller) override;
    void CarPlayDidDisconnect(cp::CPInterfaceController* controller) override;
    void TemplateWillAppear(cp::CPTemplate*, bool) override {}
    void TemplateDidAppear(cp::CPTemplate*, bool) override {}
    void TemplateWillDisappear(cp::CPTemplate*, bool) override {}
    void TemplateDidDisappear(cp::CPTemplate*, bool) override {}
    void ListItemSelected(cp::CPListTemplate* t, cp::CPListItem* item, cp::CPCompletion* completion) override;
    void GridButtonPressed(cp::CPGridButton* button) override;
    void AlertActionPressed(cp::CPAlertAction* action) override;

    IIoMux* iomux;
    ios_async* queue;
    ios_event* events;
    async_forms* forms;
    async_forms_cp* formsCp;
    cp::CPInterfaceController* carController = nullptr;
    void* screenCaptureReceiver = nullptr;

private:
    void Property(const char* name, const char* value);
    void Flag(const char* name, bool on) { Property(name, on ? "1" : "0"); }

    ITimer shutdownTimer;
    uint32_t lastSignalled;
};
