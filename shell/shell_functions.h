// The plain functions through which the core's threads (the core thread, the
// audio driver, the socket layer, the video channels) reach the application
// delegate, and the delegate's call-state handlers behind them.
//
// Every function except ios_address_book_changed hands its work to the
// shell's main loop and returns at once: it copies its texts first, so the
// caller may free them, and never touches delegate state itself. The work
// runs on the main loop in the order one thread made the calls. Without a
// ShellFunctions object the calls are dropped.
//
// The audio driver's call-state functions (ios_call_presentation_start, ...,
// ios_microphone_mute) are entries of device I/O's shell table: the delegate
// fills them into its table with ShellFunctions::FillShellTable before the
// core starts. ios_log stays with the table's platform log and
// ios_user_defaults_dictionary with the start-up's shell hooks.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "shell/phone_ios_state.h"
#include "runtime/iomux.h"

struct IosShell;

// What the handlers ask of the rest of the shell; every method does nothing
// unless the delegate overrides it.
class UShellFunctions {
public:
    // The proximity sensor: stopped while a call is presented, else set up
    // for the hook state.
    virtual void ShellStopProximitySensor() {}
    virtual void ShellUpdateProximitySensor() {}
    // checkNotifyCall, checkNotifyMessage.
    virtual void ShellCheckNotifyCall() {}
    virtual void ShellCheckNotifyMessage() {}
    // The reachability background task.
    virtual void ShellStartReachabilityTask() {}
    // The application's idle timer: disabled keeps the screen on.
    virtual void ShellIdleTimerDisabled(bool /*disabled*/) {}
    // dialNumber_:
    virtual void ShellDialNumber(const std::string& /*number*/) {}
    // audioFocusLoss_: (true) or audioFocusGain_: (false).
    virtual void ShellAudioFocus(bool /*loss*/) {}
    // onAudioSessionActive_: (true) or onAudioSessionInactive_: (false).
    virtual void ShellAudioSessionActive(bool /*active*/) {}
    // performAudioRouteChanged_:deviceId: (no UUID for a missing or malformed call id).
    virtual void ShellAudioRouteChanged(const std::optional<IosUuid>& /*call*/, const std::string& /*device*/) {}
    // setMicrophoneMute_: (true) or setMicrophoneUnmute_: (false).
    virtual void ShellMicrophoneMute(bool /*mute*/) {}
    // addressBookChanged:info:context:, on the thread of the platform's callback.
    virtual void ShellAddressBookChanged(void* /*book*/, void* /*info*/, void* /*context*/) {}

protected:
    ~UShellFunctions() {}
};

class ShellFunctions final : public UIoExec {
public:
    // Becomes the process's receiver of the functions (one at a time).
    ShellFunctions(PhoneIosState& state, UShellFunctions* user);
    // Stops receiving; work not yet run is dropped.
    ~ShellFunctions() override;

    // Puts the audio driver's call-state entries into a shell table; the
    // table's own mute entry keeps running before the delegate hears of it.
    static void FillShellTable(IosShell* table);

    // The delegate's handlers (main thread).
    void OnCallPresentationStart();
    void OnCallPresentationEnd();
    void OnCommunicationStart() {}
    void OnCommunicationEnd() {}
    void OnHandsetStart();
    void OnHandsetEnd();
    void OnSpeakerphoneStart();
    void OnSpeakerphoneEnd();
    void OnHeadsetStart();
    void OnHeadsetEnd();
    void OnVideoStart();
    void OnVideoEnd();

    // The video channels' first start and last end (any thread): the
    // delegate's video platform hands ios_video_start and ios_video_end here.
    static void VideoStart();
    static void VideoEnd();

    // Hands work for the receiver to the main loop (any thread); false when
    // no ShellFunctions object receives.
    static bool Post(std::function<void(ShellFunctions&)> work);

    UShellFunctions* User() const { return user; }

    void IoExec(void* context) override;

private:
    void Trace(const char16_t* line);
    void OnHook(const char16_t* line);

    PhoneIosState& state;
    UShellFunctions* user;
    std::deque<std::function<void(ShellFunctions&)>> work;  // under the process-wide lock
};

// The UUID of a call id text: exactly 32 hexadecimal digits, else none.
std::optional<IosUuid> ios_uuid_with_string(const char* text);

// The functions of the core's threads.
void ios_dial_number(const char* number);
void ios_communication_start();
void ios_communication_end();
void ios_audio_focus(int loss);
void ios_audio_session_active(int active);
void ios_audio_route_changed(const char* uuid, const char* device);
void ios_address_book_changed(void* book, void* info, void* context);
