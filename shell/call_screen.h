// The shell's side of the native call screen: the core's reports and
// requests (forms calls 18-29) become provider reports and call-controller
// transactions; the user's actions on the call screen and the audio
// session's activation become calls towards the core (18-25, 36). The list
// of call records (PhoneIosState::cxCalls) ties the core's call ids to the
// call screen's UUIDs; timers keep an unanswered call ringing beyond the
// platform's own limit, hold back an end that comes too soon after the call
// appeared, and end pushed calls the core never claimed.
//
// A call id is 32 hexadecimal digits. Any other text converts to no UUID,
// which matches no record; a report or request of the core whose id does
// not convert is ignored. A record's conf_id of all zeros means "no call id
// yet" (a pushed call waiting for its claim): nothing the user does on such
// a record is sent to the core.
//
// Timers run on the shell's clock (PhoneIosState::now): the module keeps its
// own list of due steps and one loop timer for the earliest; RunTimers()
// performs every step that is due.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/ios_event.h"
#include "shell/phone_ios_state.h"
#include "shell/platform/call_provider.h"
#include "runtime/iomux.h"

class IOSForms;

// What the call screen asks of the rest of the shell.
class UCallScreen {
public:
    // The audio driver waits for the call screen to activate the session.
    virtual void CallScreenConfigureAudioSession() = 0;
    // The call screen activated (1) or deactivated (0) the audio session.
    virtual void CallScreenAudioSessionActivated(int active) = 0;
    // A call ended: the audio session may be given up.
    virtual void CallScreenAudioSessionMayDeactivate() = 0;
    // The tone file of the core's ringtone name (not a notification tone).
    virtual std::optional<std::string> CallScreenRingtonePath(const IosString& ringtone) = 0;
    // The bundle's "CallKitIconTemplate" PNG bytes, empty for none.
    virtual std::string CallScreenIconTemplate() = 0;
    // The configuration file's "hide_from_native_call_list".
    virtual bool CallScreenHideFromNativeCallList() = 0;
    // The current locale's country code.
    virtual std::string CallScreenLocaleCountry() = 0;
    // The platform log.
    virtual void CallScreenLog(const std::string& line) = 0;

protected:
    ~UCallScreen() {}
};

class PhoneCallScreen final : public cx::ProviderDelegate, public UTimer {
public:
    // screen: the system's call screen, null where there is none (then no
    // provider is ever made and calls reach the user as notifications).
    PhoneCallScreen(PhoneIosState& state, IOSForms* forms, IosEventWriter* events, IIoMux* iomux,
                    cx::CallScreen* screen, UCallScreen* user);
    ~PhoneCallScreen();
    PhoneCallScreen(const PhoneCallScreen&) = delete;
    PhoneCallScreen& operator=(const PhoneCallScreen&) = delete;

    // Call ids and UUIDs.
    static std::optional<IosUuid> UUIDWithString(const IosString& text);
    static std::u16string stringWithUUID(const std::optional<IosUuid>& uuid);
    // A record's call id as the core knows it ("null" for none).
    static std::u16string callIdText(const CxCall& call);
    static bool hasCallId(const CxCall& call);
    static int formsCxCallErrorMap(const cx::Error& error);
    // The remote handle of a number (absent: the empty phone number).
    static cx::Handle handleForNumber(const IosString& number);

    // Lookups (null for none).
    CxCall* findByCallId(const std::optional<IosUuid>& id);
    CxCall* findByUUID(const std::optional<IosUuid>& uuid);

    // Forms calls 18-29.
    void formsCxUse(bool use, const IosString& ringtone, bool supportsVideo, int maximumCallGroups,
                    int maximumCallsPerCallGroup);
    void formsCxReportNewIncomingCall(const IosString& uuid, const IosString& number, const IosString& name,
                                      const IosString& transfer, const IosString& called, int flags);
    void formsCxReportOutgoingCallConnecting(const IosString& uuid);
    void formsCxReportOutgoingCallConnected(const IosString& uuid);
    void formsCxReportCallUpdated(const IosString& uuid, const IosString& number, const IosString& name,
                                  const IosString& transfer, const IosString& called, int flags);
    void formsCxReportCallEnded(const IosString& uuid, int reason);
    void formsCxRequestStartCall(const IosString& uuid, const IosString& number, const IosString& name, bool video);
    void formsCxRequestEndCall(const IosString& uuid);
    void formsCxRequestSetHeldCall(const IosString& uuid, bool held);
    void formsCxRequestSetMutedCall(const IosString& uuid, bool muted);
    void formsCxRequestSetGroupCall(const IosString& uuid, const IosString& with);
    void formsCxRequestPlayDTMF(const IosString& uuid, const IosString& digits);

    // Shell events passed on to the core.
    void forms_event_webcam_added_(const IosString& cameraId, bool facingFront, int orientation,
                                   const IosString& context, const IosString& description);
    void forms_event_webcam_query_result_(const IosString& context);
    void forms_event_webcam_failed_(const IosString& cameraId, const IosString& context);
    void forms_event_call_error_(const IosString& uuid, int error);
    void forms_event_open_permalink_(const IosString& link);

    // Released records beyond two, released more than 30 s ago, leave the list.
    void obsoleteCxCalls();

    // The audio side (moved to the main thread before it gets here).
    void performAudioRouteChanged_(const std::optional<IosUuid>& uuid, const IosString& deviceName);
    void setMicrophoneMute_();
    void setMicrophoneUnmute_();

    // Ends the calls no report of the core ever claimed; scheduled by the
    // push reports and the registration state, replacing a pending one.
    void clear_unclaimed_calls_runnable();
    void scheduleClearUnclaimedCalls(double seconds);
    // After a successful push report: 2 s while a call is presented or off
    // hook, else 10 s.
    void pushReported();
    // The core's registration came up: unclaimed calls are ended in 2 s
    // unless claimed by then, and the core is asked once per record with a
    // call id whether it knows it (call 37).
    void registrationUp();
    // Ends and re-reports a call still ringing this many seconds ahead, so
    // that it rings beyond the platform's limit (a pushed call's report).
    void scheduleExtendRinging(const IosUuid& id, double seconds);
    // A record neither claimed nor released exists.
    bool hasUnclaimedCall() const;

    // Releases a record now (the one way this module releases): a provider
    // configuration kept back while calls ran is applied once none runs.
    void releaseNow(CxCall& call);

    // The provider's delegate.
    void providerDidReset(cx::Provider* provider) override;
    void providerDidBegin(cx::Provider* provider) override;
    void performStartCallAction(cx::Provider* provider, cx::Action& action) override;
    void performAnswerCallAction(cx::Provider* provider, cx::Action& action) override;
    void performEndCallAction(cx::Provider* provider, cx::Action& action) override;
    void performSetHeldCallAction(cx::Provider* provider, cx::Action& action) override;
    void performSetMutedCallAction(cx::Provider* provider, cx::Action& action) override;
    void performSetGroupCallAction(cx::Provider* provider, cx::Action& action) override;
    void performPlayDTMFCallAction(cx::Provider* provider, cx::Action& action) override;
    void timedOutPerformingAction(cx::Provider* provider, cx::Action& action) override;
    void didActivateAudioSession(cx::Provider* provider) override;
    void didDeactivateAudioSession(cx::Provider* provider) override;

    // Performs every timer step that is due on the shell's clock.
    void RunTimers();
    // When the next step is due (nothing: none waits).
    std::optional<IosDate> nextTimer() const;
    void TimerOnTimeout(ITimer* timer) override;

    cx::Provider* cxProvider() const { return provider.get(); }
    cx::CallController* cxCallController() const { return controller.get(); }
    // A configuration waiting for the calls to end.
    bool configurationWaiting() const { return pendingConfiguration.has_value(); }
    // "FORMS/HIDE-FROM-NATIVE-CALL-LIST": the provider's include-in-recents
    // setting, applied as any other change of its configuration (after the
    // last call while calls run); nothing without a provider.
    void setIncludesCallsInRecents(bool include);

    // Seconds.
    static constexpr double EXTEND_RINGING = 50;
    static constexpr double RESTART_RINGING = 0.1;
    static constexpr double RINGING_LIMIT = 240;
    static constexpr double SHORTEST_CALL = 2;
    static constexpr double RELEASED_KEPT = 30;
    static constexpr size_t RELEASED_MIN = 3;
    static constexpr double CLEAR_UNCLAIMED_SOON = 2;
    static constexpr double CLEAR_UNCLAIMED = 10;
    static constexpr double TIMER_SLACK = 0.0005;

private:
    enum class Step { ExtendRinging, RestartRinging, DelayedEnd, ClearUnclaimed };
    struct Timed {
        IosDate due;
        Step step;
        IosUuid uuid;
        int reason;
    };

    IosDate now() const;
    void trace(const std::string& text);
    void trace(const std::u16string& text);
    void post(unsigned index, std::initializer_list<IosEventArg> args);
    void schedule(IosDate due, Step step, const IosUuid& uuid, int reason = 0);
    void armTimer();
    cx::CallUpdate updateFor(const IosString& number, const IosString& name, int flags) const;
    void request(const cx::Action& action, cx::Completion completion);
    // Requests the action; a failure is traced as "<name> failed <error>"
    // and, when call is given, told to the core as that call's error.
    void requestTracingFailure(const cx::Action& action, const char* name, std::optional<std::u16string> call);
    void reportEnded(const IosUuid& uuid, int reason);
    void extendRinging(const IosUuid& id);
    void restartRinging(const IosUuid& id);
    void delayedEnd(const IosUuid& uuid, int reason);
    bool ringing(const CxCall* call) const;

    PhoneIosState& state;
    IOSForms* forms;
    IosEventWriter* events;
    cx::CallScreen* screen;
    UCallScreen* user;
    std::unique_ptr<cx::Provider> provider;
    std::unique_ptr<cx::CallController> controller;
    std::optional<cx::ProviderConfiguration> pendingConfiguration;
    bool hideRead = false;
    std::vector<Timed> timers;
    std::optional<ITimer> timer;
    // Cleared by the destructor: completions that run after it do nothing.
    std::shared_ptr<bool> alive;
};
