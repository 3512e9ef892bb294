// The client core as the bridge reaches it: its entry points (phone_run and
// the phone_* functions the shell's calls and named events lead to) and the
// platform interface it asks for services (IosAppClientMain, in the slot
// order of the client core's UAppClientMain). The client core fills the table
// with ios_core_install before the core thread starts; entries left null are
// skipped, so the bridge runs (and is tested) with a core of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/debug.h"

// Both types appear here only as pointers, so declaring them is enough.
class IIoMux;
class IosAppClientMain;

// The screen-broadcast receiver's user (application sharing).
class UIosScreenCaptureReceiver {
public:
    virtual void ScreenCaptureRunning(bool running) = 0;

protected:
    // Protected and not virtual: the receiver cannot delete its user through this interface.
    ~UIosScreenCaptureReceiver() {}
};

// Plain function pointers carry no context, so the functions behind them must find their own
// state. The members have no default values: a table has to be value-initialized before it is
// filled, or entries left out hold garbage instead of null. A caller tests an entry for null
// before calling through it.
struct IosClientCore {
    // Runs the client on the loop; returns when the loop has ended.
    void (*phone_run)(IIoMux* iomux, IosAppClientMain* platform, int argc, char** argv);
    void (*phone_unbind_sockets)();
    void (*phone_rebind_sockets)();
    void (*phone_close_tcp_sockets)();

    void (*phone_dial_number)(const char* number, const char* name, int video);
    void (*phone_dial_sip)(const char* sip, const char* name, int video);
    void (*phone_chat)(const char* sip);
    void (*phone_external_call_idle)(const char* number);
    void (*phone_external_call_ringing)(const char* number);
    void (*phone_external_call_offhook)(const char* number);
    void (*phone_set_proximity)(int present, int flag);
    void (*phone_ras_registration_check)();
    void (*phone_set_push_token)(const char* token);
    void (*phone_push_notification)();
    void (*phone_set_expect_touches)(int present, int flag);
    void (*phone_set_shown_locked)(int present, int flag);
    void (*phone_set_active_after_close)(int flag);
    void (*phone_set_active_after_close_asked)(int flag);
    void (*phone_set_address_book_inaccessible_warned)(int flag);

    void (*phone_local_notification_clicked)(const char* reference);
    void (*phone_local_notification_accept)(const char* reference);
    void (*phone_local_notification_reject)(const char* reference);
    void (*phone_local_notification_reply)(const char* reference, const char* text);
    // Answers to ContactsSearch and ContactsLookup. The reference must come back exactly as the
    // platform got it, as an answer naming no waiting request is dropped. More than one answer may
    // follow a request; SearchResult or LookupResult is the final one and ends it.
    void (*phone_contacts_search_result)(const char* reference, const char* result);
    void (*phone_contacts_lookup_result)(const char* reference, const char* result);
    // Takes int where the function of this name in client/contacts.h takes bool and size_t, so the
    // entry needs a small converting function. length must not be negative, since it would turn
    // into a huge size_t. One chunk holds at most 64000 bytes.
    void (*phone_webserver_get_result)(const char* key, int last, int length, const unsigned char* data);
    void (*phone_cx_supported)(int supported);
    // The entries from here to phone_cx_play_dtmf_call_action mirror CallKit's call actions, which
    // the system hands to the app whether the user or the app itself asked for them. The uuid
    // names the call in both directions.
    void (*phone_cx_start_call_action)(const char* uuid, const char* number, const char* name, int video);
    void (*phone_cx_answer_call_action)(const char* uuid);
    void (*phone_cx_end_call_action)(const char* uuid, int value);
    void (*phone_cx_set_held_call_action)(const char* uuid, int held);
    void (*phone_cx_set_muted_call_action)(const char* uuid, int muted);
    void (*phone_cx_set_group_call_action)(const char* uuid, const char* other);
    void (*phone_cx_play_dtmf_call_action)(const char* uuid, const char* digits);
    void (*phone_cx_call_error)(const char* uuid, int error);
    void (*phone_cx_show_incoming_call_ui)(const char* uuid);
    void (*phone_cx_audio_route_changed)(const char* uuid, const char* device);
    void (*phone_cx_check_incoming_call)(const char* uuid);
    void (*phone_wake_phone)();
    void (*phone_set_offline)(int offline);
    void (*phone_hotkey)(int kind, const char* text);
    void (*phone_open_permalink)(const char* link);

    // Application sharing: the broadcast frames and the receiver of the
    // screen-broadcast extension (created on StartScreenCapture).
    void (*phone_screen_capture_frame)(unsigned timestamp, int length, const unsigned char* pixels, int width,
                                       int height, int stride, int format);
    void (*phone_screen_capture_stopped)();
    // The result is opaque: the caller only keeps it and gives it back to
    // screen_capture_receiver_delete. user has to stay alive as long as the receiver can report to
    // it.
    void* (*screen_capture_receiver_create)(IIoMux* iomux, UIosScreenCaptureReceiver* user);
    // Deleting through a void pointer would run no destructor, so the core, which knows the real
    // type, has to do it.
    void (*screen_capture_receiver_delete)(void* receiver);
};

// Installs the table (null: none). Before the core thread starts.
void ios_core_install(const IosClientCore* core);
// The table in force; never null (all entries null when none is installed).
const IosClientCore* ios_core();

// The platform services the client core asks for, in its slot order.
class IosAppClientMain : public UDebugLogFlags {
public:
    // The order of the declarations is part of the contract. Adding, removing or moving a virtual
    // function shifts the slots of those after it, and a call made through the core's interface
    // would then reach a different function, without a compile error.
    virtual void SetCertificate(const char* certificate) = 0;
    virtual void WebserverStarted(const char* start, const char* webserver, const char* certFix) = 0;
    virtual void SetLanguage(int column) = 0;
    virtual void RasRegistrationCheckConfirm() = 0;
    virtual void DisablePowerSaving(bool on) = 0;
    virtual void SetFocus(const char* app, const char* title) = 0;
    virtual void AppWindowOpened(const char* app, const char* title) = 0;
    virtual void SetResize(const char* app, int width, int height) = 0;
    virtual void SetOffline(int value) = 0;
    virtual void SetAutostart(bool on) = 0;
    virtual void SetDesktopNotifications(bool on) = 0;
    virtual void SetHotkey(int kind, const char* key) = 0;
    // parameter is null when the configured app has none; path comes from the configuration, not
    // from the web app's request.
    virtual void StartExternalApp(const char* path, const char* parameter) = 0;
    virtual void SetDocking(int value) = 0;
    virtual void ActiveUserRegState(bool on) = 0;
    virtual void DialDirectGsm(const char* number) = 0;
    virtual void ShowIfLocked(const char* value, bool show) = 0;
    virtual void ShowUnlock() = 0;
    virtual void AddLocalNotification(const char* reference, int type, const char* title, const char* text,
                                      const char* smallIcon, const char* largeIcon, const char* sound,
                                      const char* buttonTitle, const char* acceptTitle, const char* rejectTitle,
                                      const char* link) = 0;
    virtual void RemoveLocalNotification(const char* reference) = 0;
    virtual void SoftwareUpdate() = 0;
    virtual void SetBadgeCount(const char* reference, int count, const char* text) = 0;
    virtual void SetPushPassword(const char* text) = 0;
    virtual void PushNotificationsState(int state) = 0;
    virtual void DetectWebcams(const char* context) = 0;
    virtual void StartWebcam(const char* cameraId, const char* context, int width, int height, bool hdVideo) = 0;
    virtual void StopWebcam(const char* cameraId) = 0;
    virtual void WebcamFullIntraRequest(const char* cameraId) = 0;
    virtual void VideoTranscode(int id, int timestamp, int duration, int sequenceDiff, const uint8_t* frame,
                                int length, int width, int height, int stride, int flags, int sourceCode,
                                int targetCode) = 0;
    virtual void KeyboardEvent(int key, bool down) = 0;
    virtual void MouseEvent(int x, int y, bool right, bool down) = 0;
    virtual void MouseWheelEvent(bool flag) = 0;
    // Returns nothing: the answers come later through phone_contacts_search_result with the same
    // reference.
    virtual void ContactsSearch(const char* reference, const char* pattern) = 0;
    virtual void ContactsLookup(const char* reference, const char* number, const char* internationalPrefix,
                                const char* nationalPrefix, const char* subscriberPrefix, const char* areaCode,
                                const char* countryCode) = 0;
    // Answered in chunks through phone_webserver_get_result under the same key, with one chunk in
    // flight per request. A photo of 150000 bytes takes at least three: 64000, 64000 and 22000,
    // the third with last set.
    virtual void WebserverGet(const char* key, const char* resource) = 0;
    virtual void WebserverGetSent(const char* key) = 0;
    virtual void Shutdown() = 0;
    virtual void EmailLogs() = 0;
    virtual void ClearLogs() = 0;
    virtual void OrientationAdaptationOff(bool on) = 0;
    virtual void DisplayOnIfCharging(unsigned mode) = 0;
    virtual void StatusBarAppearance(bool flag1, bool flag2, unsigned value) = 0;
    // Holds the 43rd place, counting SetCertificate as the first, so that RingInHeadset stays the
    // 44th. It is pure virtual like the others, so an implementation has to define it even if the
    // body is empty.
    virtual void Reserved43() = 0;
    virtual void RingInHeadset(bool on) = 0;
    virtual void AvoidNativeCallScreen(bool on) = 0;
    virtual void HideFromNativeCallList(bool on) = 0;
    virtual void ActiveAfterClose(bool on) = 0;
    virtual void ActiveAfterCloseAsked(bool on) = 0;
    virtual void CxUse(bool use, const char* ringtone, bool video, int maxGroups, int maxCallsPerGroup) = 0;
    // flags: video 1, DTMF 2, holding 4, grouping 8, ungrouping 16.
    virtual void CxReportNewIncomingCall(const char* uuid, const char* number, const char* name,
                                         const char* transfer, const char* called, int flags) = 0;
    virtual void CxReportOutgoingCallConnecting(const char* uuid) = 0;
    virtual void CxReportOutgoingCallConnected(const char* uuid) = 0;
    // Takes the same arguments as CxReportNewIncomingCall. As an example of the flags, 6 is DTMF 2
    // plus holding 4.
    virtual void CxReportCallUpdated(const char* uuid, const char* number, const char* name, const char* transfer,
                                     const char* called, int flags) = 0;
    virtual void CxReportCallEnded(const char* uuid, int reason) = 0;
    // The CxRequest functions only ask for a change. With CallKit the system then delivers the
    // matching action, which the core learns of through the phone_cx entries.
    virtual void CxRequestStartCall(const char* uuid, const char* number, const char* name, bool video) = 0;
    virtual void CxRequestEndCall(const char* uuid) = 0;
    virtual void CxRequestSetHeldCall(const char* uuid, bool held) = 0;
    virtual void CxRequestSetMutedCall(const char* uuid, bool muted) = 0;
    virtual void CxRequestSetGroupCall(const char* uuid, const char* other) = 0;
    virtual void CxRequestPlayDtmf(const char* uuid, const char* digits) = 0;
    virtual void FixCertificate(const char* certFix, const char* certificate, int length) = 0;
    // The one function of this interface that returns a value: the caller supplies the buffer and
    // has the result when the call returns.
    virtual int GetCertificateProfile(char* buffer, const char* pem, int length) = 0;
    virtual void StartAutostartSettingsApp(const char* name) = 0;
    virtual void StartScreenCapture() = 0;
    virtual void StopScreenCapture() = 0;
    virtual void RccAppConnected(bool on) = 0;
    virtual void SetConnInfo(bool up, bool standby, const char* current, const char* primary, const char* secondary,
                             const char* master) = 0;
    // The log reader's files (UDebugReadLog): paths relative to the first entry.
    virtual void ReadLogFiles(std::vector<std::string>& files) = 0;

protected:
    // Protected, so the core cannot delete the platform through this type.
    ~IosAppClientMain() {}
};
