// What the client core asks of the platform: one interface, in a fixed slot
// order, that the platform layer implements (on Linux the stand-in of
// client/linux_app_client.h). All calls come from the loop thread.
#pragma once

#include <cstddef>

#include "runtime/debug.h"
#include "runtime/int_types.h"
#include "signaling/signaling_app_interfaces.h"

// Forms the call boundary between the client core and the platform it runs on: the core gives
// orders and reports through one abstract class, which the platform implements. Apart from one
// certificate query, the methods declared here return nothing, so whatever the platform finds out
// has to travel back by another route. Related calls are tied together by an id, key, ref or uuid,
// which the implementer has to match up. Log listing works by push: the platform is handed a
// reader and feeds file names into it.
class IDebugReadLog;

// Lists the files that make up the log, in the order they are delivered.
class UDebugReadLog {
public:
    // The implementer answers by calling AddFile on the reader once for each file, so the order of
    // those calls is the order of the log: for an older file a and a newer file b to arrive that
    // way round, a must be added first. Nothing is returned, so a count or an error cannot be
    // reported here.
    virtual void ReadLogFiles(IDebugReadLog* reader) = 0;

protected:
    // Protected and not virtual: a holder of this interface can call it but cannot delete the
    // object through it, so lifetime stays with the concrete type.
    ~UDebugReadLog() {}
};

// The order of the bases matters. UDebugLogFlags comes first so that its method takes slot 0 and
// the methods below continue that numbering; UDebugReadLog has a table of its own, which is why
// ReadLogFiles has no slot number here. A new method belongs after the last slot, and one with an
// empty default body, as in 68 and 69, leaves existing implementers compiling.
class UAppClientMain : public UDebugLogFlags, public UDebugReadLog {
public:
    // slot 0 is UDebugLogFlags::LogFlagsChanged
    virtual void SetCertificate(const char* base64) = 0;                                             // 1
    // The startUrl given here does not stay valid: StartAddressRenewed in slot 68 later supplies
    // its successor. An implementer that stores the address must override that method too, or it
    // keeps a spent one.
    virtual void WebserverStarted(const char* startUrl, const char* webserverUrl, const char* fixUrl) = 0;  // 2
    // Takes a column number, unlike SetLanguage of the media bridge, which takes a text code; the
    // two values are not interchangeable.
    virtual void SetLanguage(int column) = 0;                                                         // 3
    virtual void RasRegistrationCheckConfirm() = 0;                                                   // 4
    virtual void DisablePowerSaving(bool on) = 0;                                                     // 5
    virtual void SetFocus(const char* app, const char* title) = 0;                                    // 6
    virtual void AppWindowOpened(const char* app, const char* title) = 0;                             // 7
    virtual void SetResize(const char* app, int width, int height) = 0;                               // 8
    virtual void SetOffline(unsigned value) = 0;                                                      // 9
    virtual void SetAutostart(bool on) = 0;                                                           // 10
    virtual void SetDesktopNotifications(bool on) = 0;                                                // 11
    virtual void SetHotkey(int kind, const char* key) = 0;                                            // 12
    virtual void StartExternalApp(const char* path, const char* param) = 0;                           // 13
    virtual void SetDocking(int value) = 0;                                                           // 14
    // Carries the state alone; the text that explains a failed registration comes separately
    // through RegistrationTrouble in slot 69.
    virtual void ActiveUserRegState(bool up) = 0;                                                     // 15
    virtual void DialDirectGsm(const char* number) = 0;                                               // 16
    virtual void ShowIfLocked(const char* value, bool show) = 0;                                      // 17
    virtual void ShowUnlock() = 0;                                                                    // 18
    // Nine strings follow type, and the compiler cannot notice two of them swapped, so check the
    // order at every call and override. The ref is what RemoveLocalNotification later receives, so
    // it has to be kept with the notification.
    virtual void AddLocalNotification(const char* ref, int type, const char* title, const char* text,
                                      const char* smallIcon, const char* largeIcon, const char* sound,
                                      const char* buttonTitle, const char* acceptTitle, const char* rejectTitle,
                                      const char* link) = 0;                                          // 19
    virtual void RemoveLocalNotification(const char* ref) = 0;                                        // 20
    virtual void SoftwareUpdate() = 0;                                                                // 21
    virtual void SetBadgeCount(const char* ref, unsigned count, const char* text) = 0;                // 22
    virtual void SetPushPassword(const char* text) = 0;                                               // 23
    virtual void PushNotificationsState(int state) = 0;                                               // 24
    // The context is an untyped pointer and there is no return value, so an implementer can only
    // carry it along with the detection it belongs to.
    virtual void DetectWebcams(void* context) = 0;                                                    // 25
    virtual void StartWebcam(const char* id, void* context, int width, int height, bool hd) = 0;      // 26
    // Only the id arrives here, without the context given to StartWebcam, so the implementer has
    // to find the running camera by id. WebcamFullIntraRequest depends on the same lookup.
    virtual void StopWebcam(const char* id) = 0;                                                      // 27
    virtual void WebcamFullIntraRequest(const char* id) = 0;                                          // 28
    // The frame is binary data, so its extent comes from length and not from a terminator. Unlike
    // the unsigned duration, seqDiff is signed and must not be stored in an unsigned type.
    virtual void VideoTranscode(void* transcoder, uint64 timestamp, unsigned duration, int seqDiff,
                                const uint8* frame, size_t length, int width, int height, int stride,
                                unsigned flags, int from, int to) = 0;                                // 29
    // Press and release are separate calls told apart by down, here and in MouseEvent. A left
    // click at 10, 20 is MouseEvent(10, 20, false, true) followed by MouseEvent(10, 20, false,
    // false); dropping the second leaves the button held.
    virtual void KeyboardEvent(int key, bool down) = 0;                                               // 30
    virtual void MouseEvent(int x, int y, bool right, bool down) = 0;                                 // 31
    virtual void MouseWheelEvent(bool up) = 0;                                                        // 32
    virtual void ContactsSearch(const char* ref, const char* pattern) = 0;                            // 33
    virtual void ContactsLookup(const char* ref, const char* number, const char* intl, const char* ntl,
                                const char* subscriber, const char* area, const char* country) = 0;   // 34
    // The key identifies the request across calls: WebserverGetSent passes nothing else, so it
    // must be remembered from here.
    virtual void WebserverGet(const char* key, const char* resource) = 0;                             // 35
    virtual void WebserverGetSent(const char* key) = 0;                                               // 36
    virtual void Shutdown() = 0;                                                                      // 37
    virtual void EmailLogs() = 0;                                                                     // 38
    virtual void ClearLogs() = 0;                                                                     // 39
    virtual void OrientationAdaptationOff(bool on) = 0;                                               // 40
    virtual void DisplayOnIfCharging(unsigned mode) = 0;                                              // 41
    virtual void StatusBarAppearance(bool flag1, bool flag2, unsigned value) = 0;                     // 42
    // Pure virtual like its neighbours, so an implementer must define it even if the body is
    // empty. Removing it would move every later method down by one: a caller built for the old
    // order that uses slot 44 for RingInHeadset would then reach AvoidNativeCallScreen.
    virtual void Reserved43() = 0;                                                                    // 43
    virtual void RingInHeadset(bool on) = 0;                                                          // 44
    virtual void AvoidNativeCallScreen(bool on) = 0;                                                  // 45
    virtual void HideFromNativeCallList(bool on) = 0;                                                 // 46
    virtual void ActiveAfterClose(bool on) = 0;                                                       // 47
    virtual void ActiveAfterCloseAsked(bool on) = 0;                                                  // 48
    virtual void CxUse(bool use, const char* ringtone, bool video, int maxGroups, int callsPerGroup) = 0;  // 49
    // The uuid names the call in the Cx methods that follow, so it has to be stored with the call
    // for later updates and its end to find it.
    virtual void CxReportNewIncomingCall(const char* uuid, const char* number, const char* name,
                                         const char* transfer, const char* called, unsigned flags) = 0;  // 50
    virtual void CxReportOutgoingCallConnecting(const char* uuid) = 0;                               // 51
    virtual void CxReportOutgoingCallConnected(const char* uuid) = 0;                                // 52
    // Has the same parameters as CxReportNewIncomingCall and no marker for what changed, so the
    // implementer has to compare with its stored values if it needs the difference.
    virtual void CxReportCallUpdated(const char* uuid, const char* number, const char* name,
                                     const char* transfer, const char* called, unsigned flags) = 0;   // 53
    virtual void CxReportCallEnded(const char* uuid, int reason) = 0;                                 // 54
    virtual void CxRequestStartCall(const char* uuid, const char* number, const char* name, bool video) = 0;  // 55
    virtual void CxRequestEndCall(const char* uuid) = 0;                                              // 56
    virtual void CxRequestSetHeldCall(const char* uuid, bool held) = 0;                               // 57
    virtual void CxRequestSetMutedCall(const char* uuid, bool muted) = 0;                             // 58
    // Takes two call ids, uuid and other, so both have to be looked up before anything is joined.
    virtual void CxRequestSetGroupCall(const char* uuid, const char* other) = 0;                      // 59
    virtual void CxRequestPlayDtmf(const char* uuid, const char* digits) = 0;                         // 60
    virtual void FixCertificate(const char* fixUrl, const char* pem, size_t length) = 0;              // 61
    // The one method declared here with a return value. The caller gets its answer from the return
    // value and out, so the work must be finished before returning, and the loop thread waits
    // meanwhile.
    virtual size_t GetCertificateProfile(char* out, const char* pem, size_t length) = 0;              // 62
    virtual void StartAutostartSettingsApp(const char* name) = 0;                                     // 63
    virtual void StartScreenCapture() = 0;                                                            // 64
    virtual void StopScreenCapture() = 0;                                                             // 65
    virtual void RccAppConnected(bool up) = 0;                                                        // 66
    virtual void SetConnInfo(bool up, bool standby, const char* current, const char* primary,
                             const char* secondary, const char* master) = 0;                         // 67
    // The start address with the one-time code that now is the valid one,
    // after the one handed out before was used or ran out; nothing is
    // printed (the address that was printed is spent).
    virtual void StartAddressRenewed(const char* /*startUrl*/) {}                                    // 68
    // Why the registration with the PBX is not up (the PBX refused the login,
    // or cannot be reached), once for each failed try.
    virtual void RegistrationTrouble(const char* /*why*/) {}                                         // 69

protected:
    ~UAppClientMain() {}
};

// The log reader as the platform's lister sees it.
class IDebugReadLog {
public:
    // The directory is passed with each file, so one listing can draw on several directories, and
    // the reader has to combine both parts to reach the file.
    virtual void AddFile(const char* directory, const char* name) = 0;

protected:
    ~IDebugReadLog() {}
};
