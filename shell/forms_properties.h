// The settings and one-off requests the core hands the shell as forms
// properties (name, value), the registration liveness check that one of them
// closes, and the screen-capture and status-bar state they carry.
//
// The module writes the delegate state it owns and calls out through
// UFormsProperties for everything that belongs to other parts of the shell
// (views, logs, the call screen, shutdown, cameras); the dialing settings go
// to the dialing rules. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "shell/phone_ios_state.h"
#include "runtime/iomux.h"

class Dialing;

// The status bar and navigation bar look of one "FORMS/STATUS-BAR-APPEARANCE".
struct StatusBarLook {
    bool hidden = false;
    int64_t style = 1;          // 1 dark text on a light bar, 0 light text
    IosColor color;             // the bar's colour
    IosColor textColor;
    int legacyStyle = 3;        // the application's own status bar style: 1 light content, 3 dark content
    int64_t navigationBarStyle = 1;
    IosColor navigationTint;
    bool hideLightBlur = false; // statusBarBlurViewLight
    bool hideDarkBlur = false;  // statusBarBlurViewDark
};

// What the forms properties ask of the rest of the shell. Every method does
// nothing unless the delegate overrides it.
class UFormsProperties {
public:
    // The idle-timer rule after "FORMS/DISPLAY-ON-IF-CHARGING" changed.
    virtual void FormsIdleTimerRule() {}
    // add_contact:h323:e164: (opens the add-contact view).
    virtual void FormsAddContact(const IosString& /*name*/, const IosString& /*h323*/, const IosString& /*e164*/) {}
    // The root view controller's logBrowser block, when there is one.
    virtual void FormsLogBrowser(bool /*on*/) {}
    virtual void FormsSaveLog(bool /*on*/) {}
    virtual void FormsEmailLogs() {}
    virtual void FormsClearLogs() {}
    // The tone playback's ring-in-headset flag.
    virtual void FormsRingInHeadset(bool /*on*/) {}
    // When the call-screen provider exists and its configuration knows the
    // include-in-recents setting: that setting on the configuration object.
    virtual void FormsIncludeCallsInRecents(bool /*include*/) {}
    // The shell's shutdown.
    virtual void FormsShutdown() {}
    // clear_unclaimed_calls_runnable: (the call records a push reported that
    // the core never claimed).
    virtual void FormsClearUnclaimedCalls() {}
    // Stops the reachability background task.
    virtual void FormsStopReachabilityTask() {}
    // on_webserver_started: loads the start page again.
    virtual void FormsWebserverStarted() {}
    // Opens an address with the system.
    virtual void FormsOpenUrl(const std::string& /*url*/) {}
    // The core is registered with the PBX (after each report of it).
    virtual void FormsRegistered() {}
    // Writes "pushPassword" into the application group's shared defaults
    // and synchronises them.
    virtual void FormsPushPassword(const std::string& /*password*/) {}
    // Every active camera's changePreviewCoder: / changeWebcamCoder:.
    virtual void FormsPreviewCoder(int /*coder*/) {}
    virtual void FormsWebcamCoder(int /*coder*/) {}
    // The legacy status bar style and the navigation bar always; the root
    // view controller's setStatusBarAppearance block and the blur views when
    // the window has a root view controller.
    virtual void FormsStatusBarAppearance(const StatusBarLook& /*look*/) {}
    // A registration check went unanswered: stop loading the main web view
    // and load "about:blank".
    virtual void FormsWebViewBlank() {}
    // Half a second later: stop loading again and remove every cached
    // response of the shared address cache (the start page follows through
    // FormsWebserverStarted).
    virtual void FormsWebViewClearCache() {}

protected:
    ~UFormsProperties() {}
};

class FormsProperties final : public UTimer {
public:
    // dialing: the dialing rules (not owned, never null).
    FormsProperties(PhoneIosState& state, UFormsProperties* user, Dialing* dialing);
    ~FormsProperties();

    // formsSetFormsProperty:value: (nullopt texts read as empty).
    void SetFormsProperty(const IosString& name, const IosString& value);
    void SetFormsProperty(const std::string& name, const std::string& value);

    // forms_event_registration_check: asks the core whether it still runs
    // and is registered.
    void RegistrationCheck();

    // The three delayed steps, public so that tests can run them at once.
    void RegistrationCheckTimeout();   // registration_check_confirm_runnable:
    void ReloadWebView();              // reload_webview_runnable:
    void TimerOnTimeout(ITimer* timer) override;

    ITimer registrationCheckTimer;  // 2.0 s after a check was posted
    ITimer reloadTimer;             // 0.5 s after the web view was blanked
    ITimer unclaimedCallsTimer;     // 2.0 s after the registration came up

private:
    void RegistrationState(const std::string& value);
    void RegistrationCheckConfirm();
    void PostCheck();
    void ScreenCaptureRunning(bool running);
    void StatusBarAppearance(int value);
    void MirrorDialing();
    void Named(const char16_t* name);

    PhoneIosState& state;
    UFormsProperties* user;
    Dialing* dialing;
};

// A call id as the core names it: 32 lower-case hexadecimal digits.
std::string ios_call_id_text(const IosUuid& id);
