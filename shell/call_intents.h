// Calls started from outside the application: the voice assistant, the call
// history and the native call screen hand over a call intent, which the
// shell resolves and confirms and, once the application continues the user
// activity, turns into a dial request for the core ("PHONE/DIAL-NUMBER" or
// "PHONE/DIAL-SIP" with "number\nname\nvideo mode"). A video intent for a
// number that has a call in progress ends that call's record instead.
//
// The intent objects are modelled here; on this platform they arrive from
// the control socket. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/phone_ios_state.h"

class IOSForms;

namespace intents {

enum class Kind { StartCall, StartAudioCall, StartVideoCall, SearchCallHistory, Other };
enum PersonHandleType { HandleUnknown = 0, HandleEmailAddress = 1, HandlePhoneNumber = 2 };
enum CallCapability { CapabilityUnknown = 0, AudioCall = 1, VideoCall = 2 };
enum ResponseCode { Ready = 1, ContinueInApplication = 2, FailureRequiringAppLaunch = 4 };

struct Person {
    std::optional<std::u16string> handleValue;
    int handleType = HandleUnknown;
    std::optional<std::u16string> displayName;
    // The assistant's alternative matches for this contact.
    std::vector<Person> siriMatches;
};

struct Intent {
    Kind kind = Kind::Other;
    std::vector<Person> contacts;
    int callCapability = CapabilityUnknown;  // start call only
};

// The intent's class name ("INStartCallIntent", ...), empty for others.
std::string class_name(Kind kind);

struct UserActivity {
    std::string activityType;  // BROWSING_WEB or an intent's class name
    std::optional<std::string> webpageURL;
    std::optional<std::string> referrerURL;
    std::optional<Intent> intent;
};
extern const char BROWSING_WEB[];

struct Response {
    int code = 0;
    UserActivity activity;
};

struct PersonResolution {
    enum Result { Success, Disambiguation, NeedsValue };
    Result result = NeedsValue;
    std::vector<Person> people;
    // "INStartCallContactResolutionResult" or "INPersonResolutionResult".
    std::string resultClass;
};

struct CallRecord {
    std::u16string identifier;
    double dateCreated = 0;
    Person caller;
    int callRecordType = 1;  // outgoing
    int callCapability = CapabilityUnknown;
    double callDuration = 0;
    std::optional<bool> unseen;
};

struct CallRecordResolution {
    PersonResolution::Result result = PersonResolution::NeedsValue;
    std::vector<CallRecord> records;
};

}  // namespace intents

class CallIntents {
public:
    CallIntents(PhoneIosState& state, IOSForms* forms);

    // The platform log (none: dropped).
    std::function<void(const std::string& line)> log;
    // Opens a URL another application handed over (url, source application).
    std::function<bool(const std::string& url, const std::string& source)> openURL;
    // Releases a record (default: released_now on the shell's clock).
    std::function<void(CxCall& call)> release;

    // Whether the application handles the intent (application:handlerForIntent:).
    static bool handlesIntent(intents::Kind kind);
    static int resolveCallCapability(const intents::Intent& intent) { return intent.callCapability; }
    static int resolveDestinationType(const intents::Intent&) { return 1; }
    static bool resolveUnseenForSearchCallHistory(const intents::Intent&) { return true; }
    intents::CallRecordResolution resolveCallRecordToCallBack(const intents::Intent& intent) const;
    std::vector<intents::PersonResolution> resolveContacts(const intents::Intent& intent) const;
    static intents::Response confirm(const intents::Intent& intent);
    static intents::Response handle(const intents::Intent& intent);

    // application:continueUserActivity:restorationHandler:
    bool continueUserActivity(const intents::UserActivity& activity);

    // The text without the characters above code 127.
    static std::u16string stripNonASCII(const std::u16string& text);
    // The person called: the first contact, or its first alternative match
    // when its handle is empty (none without contacts).
    static std::optional<intents::Person> personOf(const intents::Intent& intent);

private:
    IosDate now() const;
    int unreleasedWithNumber(const std::u16string& number) const;
    void dial(const std::optional<intents::Person>& person, const std::u16string& number, int videoMode);
    void say(const std::string& line);

    PhoneIosState& state;
    IOSForms* forms;
};
