// The native call screen as this platform layer offers it: a provider that
// the application configures and reports its calls to, a call controller
// that requests transactions of one action each, and the provider's delegate
// that performs the user's actions and hears of the audio session.
//
// Linux has no call screen of its own. CallScreen stands in for it: it
// records every configuration, report and transaction in order as one line
// of text, answers each report or transaction with the outcome a test set
// (success by default), and lets tests fire the user's actions and the audio
// session's activation. A transaction that succeeds has its action performed
// by the provider's delegate before its completion runs, as the platform
// does.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/iomux.h"

namespace cx {

typedef std::array<uint8_t, 16> Uuid;

// 32 lower-case hexadecimal digits.
std::string uuid_text(const Uuid& uuid);
// A random (version 4) UUID.
Uuid random_uuid();

enum class HandleType { Generic = 1, PhoneNumber = 2, EmailAddress = 3 };

struct Handle {
    HandleType type = HandleType::PhoneNumber;
    std::u16string value;
};

struct CallUpdate {
    std::optional<Handle> remoteHandle;
    std::optional<std::u16string> localizedCallerName;
    bool hasVideo = false;
    bool supportsDTMF = false;
    bool supportsHolding = false;
    bool supportsGrouping = false;
    bool supportsUngrouping = false;
};

enum EndedReason { Failed = 1, RemoteEnded = 2, Unanswered = 3, AnsweredElsewhere = 4, DeclinedElsewhere = 5 };

struct ProviderConfiguration {
    std::u16string localizedName;
    std::optional<std::string> ringtoneSound;  // a tone file's path
    std::string iconTemplateImageData;         // PNG bytes, empty for none
    bool supportsVideo = false;
    int maximumCallGroups = 2;
    int maximumCallsPerCallGroup = 5;
    std::vector<HandleType> supportedHandleTypes;
    bool includesCallsInRecents = true;
};

// The platform's errors: the incoming-call domain (codes 1-4), the
// request-transaction domain (codes 1-7) and anything else.
enum class ErrorDomain { IncomingCall, RequestTransaction, Other };

struct Error {
    ErrorDomain domain = ErrorDomain::Other;
    int code = 0;
};

// nullopt: success.
typedef std::function<void(const std::optional<Error>& error)> Completion;

enum class ActionKind { Start, Answer, End, SetHeld, SetMuted, SetGroup, PlayDTMF };
enum class DTMFType { SingleTone = 1, SoftPause = 2, HardPause = 3 };

// One call action: what the user did on the call screen, or what a
// transaction asks for. Only the fields of its kind are read.
struct Action {
    enum State { Pending, Fulfilled, Failed };

    ActionKind kind = ActionKind::End;
    Uuid callUUID{};
    Handle handle;                           // start
    std::optional<std::u16string> contactIdentifier;  // start
    bool video = false;                      // start
    bool onHold = false;                     // set held
    bool muted = false;                      // set muted
    std::optional<Uuid> callUUIDToGroupWith; // set group: none ungroups
    std::u16string digits;                   // play DTMF
    DTMFType type = DTMFType::SingleTone;    // play DTMF
    State state = Pending;

    void fulfill() { state = Fulfilled; }
    void fail() { state = Failed; }
};

class Provider;

class ProviderDelegate {
public:
    virtual void providerDidReset(Provider* provider) = 0;
    virtual void providerDidBegin(Provider* provider) = 0;
    virtual void performStartCallAction(Provider* provider, Action& action) = 0;
    virtual void performAnswerCallAction(Provider* provider, Action& action) = 0;
    virtual void performEndCallAction(Provider* provider, Action& action) = 0;
    virtual void performSetHeldCallAction(Provider* provider, Action& action) = 0;
    virtual void performSetMutedCallAction(Provider* provider, Action& action) = 0;
    virtual void performSetGroupCallAction(Provider* provider, Action& action) = 0;
    virtual void performPlayDTMFCallAction(Provider* provider, Action& action) = 0;
    virtual void timedOutPerformingAction(Provider* provider, Action& action) = 0;
    virtual void didActivateAudioSession(Provider* provider) = 0;
    virtual void didDeactivateAudioSession(Provider* provider) = 0;

protected:
    ~ProviderDelegate() {}
};

class CallScreen;

class Provider {
public:
    Provider(CallScreen* screen, const ProviderConfiguration& configuration);
    ~Provider();
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    void setDelegate(ProviderDelegate* d) { delegate = d; }
    ProviderDelegate* getDelegate() const { return delegate; }
    const ProviderConfiguration& configuration() const { return config; }
    void setConfiguration(const ProviderConfiguration& configuration);

    void reportNewIncomingCall(const Uuid& uuid, const CallUpdate& update, Completion completion);
    void reportCallUpdated(const Uuid& uuid, const CallUpdate& update);
    void reportCallEnded(const Uuid& uuid, double date, EndedReason reason);
    void reportOutgoingCallStartedConnecting(const Uuid& uuid, double date);
    void reportOutgoingCallConnected(const Uuid& uuid, double date);
    // The provider stops: no more actions reach its delegate.
    void invalidate();

private:
    friend class CallScreen;
    CallScreen* screen;
    ProviderConfiguration config;
    ProviderDelegate* delegate = nullptr;
    bool invalidated = false;
};

class CallController {
public:
    explicit CallController(CallScreen* screen) : screen(screen) {}
    // A transaction of the actions; the platform answers an empty one with
    // request-transaction error 3.
    void requestTransaction(const std::vector<Action>& actions, Completion completion);

private:
    CallScreen* screen;
};

// The recording call screen; it outlives the call controllers made on it.
class CallScreen : public UTimer {
public:
    // With a loop, completions run from a zero timer on it; without one they
    // wait for Complete().
    explicit CallScreen(IIoMux* iomux = nullptr);
    ~CallScreen();
    CallScreen(const CallScreen&) = delete;
    CallScreen& operator=(const CallScreen&) = delete;

    // The recorded lines since the last Take().
    std::vector<std::string> Take();
    // Runs the waiting completions in order, with those they cause.
    void Complete();
    size_t waiting() const { return pending.size(); }

    // Outcomes of the next incoming-call reports and of the next
    // transactions, one per entry (nullopt succeeds); success once empty.
    std::deque<std::optional<Error>> incomingOutcomes;
    std::deque<std::optional<Error>> transactionOutcomes;

    // The provider that actions reach: the newest one not invalidated.
    Provider* provider() const { return current; }

    // The user's actions on the call screen; each is performed by the
    // provider's delegate at once and comes back with its state (Pending
    // when there is no provider or delegate).
    Action::State UserStart(const Uuid& uuid, const Handle& handle, const std::u16string& contact, bool video);
    Action::State UserAnswer(const Uuid& uuid);
    Action::State UserEnd(const Uuid& uuid);
    Action::State UserHold(const Uuid& uuid, bool onHold);
    Action::State UserMute(const Uuid& uuid, bool muted);
    Action::State UserGroup(const Uuid& uuid, const std::optional<Uuid>& with);
    Action::State UserDTMF(const Uuid& uuid, const std::u16string& digits);
    void ActivateAudioSession();
    void DeactivateAudioSession();
    void Reset();

    void TimerOnTimeout(ITimer* timer) override;

private:
    friend class Provider;
    friend class CallController;
    void Record(const std::string& line);
    void Defer(std::function<void()> step);
    std::optional<Error> NextOutcome(std::deque<std::optional<Error>>& outcomes);
    // The action performed by the current provider's delegate.
    Action::State Perform(Action& action);

    std::vector<std::string> lines;
    std::deque<std::function<void()>> pending;
    Provider* current = nullptr;
    std::vector<Provider*> providers;
    std::optional<ITimer> timer;
};

// The line a transaction's action is recorded with.
std::string action_text(const Action& action);

}  // namespace cx
