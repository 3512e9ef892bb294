// Pushes: the two channels' device tokens and the handling of a push's
// payload. No push service reaches this platform; the pushes (VoIP or
// alert, as their JSON dictionary) come in over the control socket and
// their completions are handed back there. Each channel's token is 32
// random bytes kept in the documents folder, made once.
//
// A call push becomes an incoming call on the call screen at once; the
// other types become local notifications and badge changes
// (LocalNotifications). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/phone_ios_state.h"

class LocalNotifications;

// The update of an incoming call as the call screen takes it.
struct PushCallUpdate {
    enum class Handle { GENERIC, PHONE_NUMBER, EMAIL_ADDRESS };
    Handle handleType = Handle::GENERIC;
    std::u16string handle;
    std::u16string localizedCallerName;
    bool hasVideo = false, supportsDTMF = false, supportsHolding = true, supportsGrouping = true,
         supportsUngrouping = false;
};

// What the push handling needs from the rest of the shell.
class UPushRegistry {
public:
    // push_autostart: false when "noPushAutostart" is true or the
    // configuration cannot be read.
    virtual bool PushAutostart() = 0;
    // push_password (nullopt: none).
    virtual std::optional<std::u16string> PushPassword() = 0;
    // The locale's country code.
    virtual std::string PushCountryCode() = 0;
    // Ends the process with exit status 0.
    virtual void PushExit() = 0;
    // Both tokens to the core (event_push_token_).
    virtual void PushTokens(const std::optional<std::string>& token, const std::optional<std::string>& tokenVoip) = 0;
    // updateInterfaceWithReachability:ipAddress: with the current state.
    virtual void PushCheckNetwork() = 0;

    // The call screen. PushCallProvider makes the provider when there is
    // none (the fixed configuration of start-up); false: the program has no
    // call screen.
    virtual bool PushCallProvider() = 0;
    // obsoleteCxCalls.
    virtual void PushObsoleteCxCalls() = 0;
    // Reports a new incoming call; completion gets the error text, nullopt
    // on success.
    virtual void PushReportNewIncomingCall(const IosUuid& uuid, const PushCallUpdate& update,
                                           std::function<void(const std::optional<std::string>& error)> completion) = 0;
    virtual void PushReportCallUpdated(const IosUuid& uuid, const PushCallUpdate& update) = 0;
    // The call screen's runnables, (re)scheduled this many seconds ahead:
    // clear_unclaimed_calls_runnable (a pending one cancelled first),
    // extend_ringing_runnable with the uuid, keepWkWebViewActive (a pending
    // one cancelled first).
    virtual void PushScheduleClearUnclaimedCalls(double seconds) = 0;
    virtual void PushScheduleExtendRinging(const IosUuid& uuid, double seconds) = 0;
    virtual void PushScheduleKeepWebViewActive(double seconds) = 0;
    // The application is active (in the foreground).
    virtual bool PushApplicationActive() = 0;

protected:
    ~UPushRegistry() {}
};

// The call id of a "confID" text: 32 hexadecimal digits (dashes between
// them allowed); nothing for any other text.
std::optional<IosUuid> push_conf_id(const std::u16string& text);
// A UUID as text, upper case, 8-4-4-4-12.
std::string push_uuid_text(const IosUuid& uuid);

class PushRegistry {
public:
    // documents: the folder of the tokens' files; notifications may be null
    // (pushes of the notification types change nothing then).
    PushRegistry(PhoneIosState& state, UPushRegistry* user, std::string documents,
                 LocalNotifications* notifications);

    // The platform log (the process-wide debug sink when empty).
    std::function<void(const std::string&)> log;

    // Registration: the notification settings (badge, sound and alert),
    // then both channels' tokens from their files (made when missing).
    void registerForRemoteNotification();
    void didRegisterUserNotificationSettings(unsigned long types);
    void didRegisterForRemoteNotificationsWithDeviceToken(const std::string& token);
    void didFailToRegisterForRemoteNotificationsWithError(const std::string& error);
    void didUpdatePushCredentials(const std::string& type, const std::string& token);
    void didInvalidatePushTokenForType(const std::string& type);

    // The token files' names in the documents folder.
    static const char TOKEN_FILE[];        // "push_token"
    static const char TOKEN_FILE_VOIP[];   // "push_token_voip"
    static constexpr size_t TOKEN_BYTES = 32;

    // Entry points: an alert push (its user info) and a VoIP push (its
    // dictionary payload), as JSON text. The completion (may be empty) is
    // called exactly once.
    void didReceiveRemoteNotification(const std::string& userInfo, std::function<void(int result)> completion);
    void didReceiveIncomingPush(const std::string& payload, std::function<void()> completion);
    // The older entry points, which hand over no completion: an alert push
    // and a push of the given type (the VoIP type is the only one asked for).
    void didReceiveRemoteNotification(const std::string& userInfo);
    void didReceiveIncomingPushWithPayload(const std::string& payload, const std::string& type);

    // The VoIP push type's name.
    static const char VOIP_TYPE[];   // "voip"

    // The common handler: true after a call report and for unreadable or
    // unknown pushes, false for "notification", "obsolete" and "badge".
    bool onMessageReceived(const std::u16string& dictionary, std::function<void()> completion);

private:
    struct Caller {
        std::optional<IosUuid> callId;
        std::u16string number, name, h323;
    };
    void Log(const std::string& line);
    // The common part of the entry points, after their log line: end the
    // process without autostart (the completion first), else handle the
    // push and check the network again when that asks for it.
    void Receive(bool autostart, const std::string& payload, std::function<void()> completion);
    std::optional<std::string> Token(const char* file);
    bool Dispatch(const std::u16string& dictionary, std::function<void()> completion);
    bool CallReport(const Caller& caller, std::function<void()> completion);

    PhoneIosState& state;
    UPushRegistry* user;
    std::string documents;
    LocalNotifications* notifications;
};
