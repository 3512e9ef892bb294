// The platform on Linux: where a phone's shell would show, ring or store
// something, this stand-in writes one log line and keeps the call in a list
// (which tests read). What a person needs of it on a desktop it does: it
// prints the start address, ends the loop on request, clears and lists the
// trace files. Its video calls run on the Linux video platform, whose one
// synthetic camera draws pictures while a session has it started.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "appsharing/platform/ios_screen_capture_receiver.h"
#include "appsharing/platform/screen_capture_hook.h"
#include "client/app_client_platform.h"
#include "client/linux_contacts.h"
#include "deviceio/video/platform/linux_video_platform.h"
#include "runtime/iomux.h"

class LinuxAppClient;

// Device I/O's video calls go to the shell's slots 25 to 29, which run them
// on the Linux video platform with its synthetic cameras.
class LinuxAppVideo : public LinuxVideoPlatform {
public:
    LinuxAppVideo(IIoMux* iomux, LinuxAppClient* owner) : LinuxVideoPlatform(iomux), owner(owner) {}
    void DetectWebcams(const char* context) override;
    void StartWebcam(const char* cameraId, const char* context, int width, int height, bool hdVideo) override;
    void StopWebcam(const char* cameraId) override;
    void WebcamFullIntraRequest(const char* cameraId) override;
    void VideoTranscode(int id, int timestamp, int duration, int sequenceDiff, const uint8_t* frame, int length,
                        int width, int height, int stride, int flags, int sourceCode, int targetCode) override;

private:
    LinuxAppClient* owner;
};

// The platform owns the one broadcast receiver (127.0.0.1:10010): the screen
// source of a sharing session reaches it through the screen-capture hook,
// which this platform takes over while it exists, and slots 64 and 65 make
// and delete it.
class LinuxAppClient : public UAppClientMain,
                       public UTimer,
                       public UIosScreenCaptureReceiver,
                       public UScreenCapturePlatform {
public:
    // The synthetic camera this platform offers.
    static constexpr const char* CAMERA_ID = "synthetic-camera";
    // A running camera delivers a picture this often.
    static constexpr unsigned CAPTURE_INTERVAL_MS = 100;

    // dataDirectory without a trailing separator.
    LinuxAppClient(IIoMux* iomux, const std::string& dataDirectory);
    virtual ~LinuxAppClient();

    // The calls made, as "Name arg1 arg2 ...", oldest first: the last
    // KEPT_CALLS at least, never more than twice that. A program that runs
    // for weeks makes calls at every registration change and every call.
    std::vector<std::string> calls;
    static constexpr size_t KEPT_CALLS = 512;
    // Whether a call whose text begins with prefix was made.
    bool Called(const char* prefix) const;
    // Where "ordalis: open ..." goes (stdout; tests may redirect it).
    FILE* out = stdout;
    // The certificate the https addresses are served with, which the log
    // bundle's curl line trusts when that address is https; none: not
    // named.
    std::string certificateFile;

    void LogFlagsChanged(DebugLogFlags* registry, const char* name, const char* domain, uint64 flags,
                         bool disableHexdumps, UDebugLogFlags* origin) override;
    void ReadLogFiles(IDebugReadLog* reader) override;

    void SetCertificate(const char* base64) override;
    void WebserverStarted(const char* startUrl, const char* webserverUrl, const char* fixUrl) override;
    void StartAddressRenewed(const char* startUrl) override;
    // The start page file in the state folder: a page that sends the
    // browser on to the start address, readable by this user only.
    static constexpr const char* START_PAGE_FILE = "start.html";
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
    void StartExternalApp(const char* path, const char* param) override;
    void SetDocking(int value) override;
    void ActiveUserRegState(bool up) override;
    void RegistrationTrouble(const char* why) override;
    void DialDirectGsm(const char* number) override;
    void ShowIfLocked(const char* value, bool show) override;
    void ShowUnlock() override;
    void AddLocalNotification(const char* ref, int type, const char* title, const char* text, const char* smallIcon,
                              const char* largeIcon, const char* sound, const char* buttonTitle,
                              const char* acceptTitle, const char* rejectTitle, const char* link) override;
    void RemoveLocalNotification(const char* ref) override;
    void SoftwareUpdate() override;
    void SetBadgeCount(const char* ref, unsigned count, const char* text) override;
    void SetPushPassword(const char* text) override;
    void PushNotificationsState(int state) override;
    void DetectWebcams(void* context) override;
    void StartWebcam(const char* id, void* context, int width, int height, bool hd) override;
    void StopWebcam(const char* id) override;
    void WebcamFullIntraRequest(const char* id) override;
    void VideoTranscode(void* transcoder, uint64 timestamp, unsigned duration, int seqDiff, const uint8* frame,
                        size_t length, int width, int height, int stride, unsigned flags, int from, int to) override;
    void KeyboardEvent(int key, bool down) override;
    void MouseEvent(int x, int y, bool right, bool down) override;
    void MouseWheelEvent(bool up) override;
    void ContactsSearch(const char* ref, const char* pattern) override;
    void ContactsLookup(const char* ref, const char* number, const char* intl, const char* ntl,
                        const char* subscriber, const char* area, const char* country) override;
    void WebserverGet(const char* key, const char* resource) override;
    void WebserverGetSent(const char* key) override;
    void Shutdown() override;
    void EmailLogs() override;
    void ClearLogs() override;
    void OrientationAdaptationOff(bool on) override;
    void DisplayOnIfCharging(unsigned mode) override;
    void StatusBarAppearance(bool flag1, bool flag2, unsigned value) override;
    void Reserved43() override;
    void RingInHeadset(bool on) override;
    void AvoidNativeCallScreen(bool on) override;
    void HideFromNativeCallList(bool on) override;
    void ActiveAfterClose(bool on) override;
    void ActiveAfterCloseAsked(bool on) override;
    void CxUse(bool use, const char* ringtone, bool video, int maxGroups, int callsPerGroup) override;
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
    void FixCertificate(const char* fixUrl, const char* pem, size_t length) override;
    size_t GetCertificateProfile(char* out, const char* pem, size_t length) override;
    void StartAutostartSettingsApp(const char* name) override;
    void StartScreenCapture() override;
    void StopScreenCapture() override;
    void RccAppConnected(bool up) override;
    // The screen broadcast link on 127.0.0.1:10010 while a capture runs.
    void ScreenCaptureRunning(bool running) override;
    // The screen source's start of the broadcast: slot 64 (its stop is
    // slot 65 itself).
    void StartScreenCapture(IIoMux* iomux, IInstanceLog* log) override;
    IosScreenCaptureReceiver* ScreenCaptureReceiver() const { return screenCapture; }
    bool ScreenCaptureOpen() const { return screenCapture != nullptr; }
    void SetConnInfo(bool up, bool standby, const char* current, const char* primary, const char* secondary,
                     const char* master) override;

    // The shutdown timer ran out before the loop ended, or the next
    // picture of the running cameras is due.
    void TimerOnTimeout(ITimer* timer) override;

    // The loop is given this long to end after a shutdown request.
    static constexpr unsigned SHUTDOWN_TIMEOUT_MS = 1800;

private:
    // Writes the start page file; false (with a log line) when it cannot.
    bool WriteStartPage(const char* startUrl);
    void SayHowToGetTheLog(const char* clientUrl);
    void Record(const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));

    IIoMux* iomux;
    std::string dataDirectory;
    ITimer shutdownTimer;
    IosScreenCaptureReceiver* screenCapture = nullptr;
    ITimer captureTimer;
    std::vector<std::string> runningCameras;
    uint64 captureStartMs = 0;
    // The registration state last told, none before the first.
    std::optional<bool> registrationUp;
    std::string troubleSaid;  // the registration's trouble last told, until it comes up

public:
    // The address book and contact photos.
    LinuxContacts contacts;
    // The cameras and codecs of video sessions.
    LinuxAppVideo video;
};

// Names of the trace files, oldest first; the current one last.
extern const char* const TRACE_FILES[5];
