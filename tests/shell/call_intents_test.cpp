// Call intents: what the platform's resolution questions get back, and which
// dial request (or record release) a continued activity becomes, as it
// reaches the core through the bridge's ring.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/call_intents.h"
#include "bridge/ios_data.h"
#include "bridge/ios_forms.h"
#include "bridge/ios_tables.h"
#include "runtime/debug.h"

namespace {

using namespace intents;

// Collected outside the fixture because record_core is entered in the handler table as a plain
// function and has no object to reach. SetUp empties it and Core() takes its content, so one
// test's calls never show up in the next.
std::vector<std::string> coreCalls;

// Turns one call from the ring into a line: the handler's index, then its arguments in the order
// of the table's letters. The getters take no position, so each read moves on to the next argument
// and the order must stay that of the letters. A video dial of 100 becomes 1 "PHONE/DIAL-NUMBER"
// "100\nBob\n1".
void record_core(ios_event* e)
{
    std::string line = std::to_string(e->last_handler);
    for (const char* l = ios_event_table[e->last_handler].letters; *l; l++) {
        if (*l == 'I' || *l == 'Z') line += " " + std::to_string(e->get_int());
        else if (*l == 'A') {
            const char* s = e->get_string();
            // A null text is written as nil without quotes, so an expectation can tell it from an
            // empty text, which comes out as two quotes.
            line += s ? " \"" + std::string(s) + "\"" : " nil";
        }
    }
    coreCalls.push_back(line);
}

Person Phone(const std::u16string& number, const std::u16string& name = u"Bob")
{
    Person p;
    p.handleValue = number;
    p.handleType = HandlePhoneNumber;
    p.displayName = name;
    return p;
}

Intent MakeIntent(Kind kind, std::vector<Person> contacts, int capability = CapabilityUnknown)
{
    Intent i;
    i.kind = kind;
    i.contacts = std::move(contacts);
    i.callCapability = capability;
    return i;
}

// The activity type is derived from the intent's kind, so the two always agree here. A test that
// needs an activity without an intent builds the UserActivity by hand.
UserActivity Activity(const Intent& intent)
{
    UserActivity a;
    a.activityType = class_name(intent.kind);
    a.intent = intent;
    return a;
}

class CallIntentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        // The ring only points at the slots and the two counters the fixture owns. It has to be
        // filled before the writer and the reader are made, since both are built from it and must
        // share the same memory.
        ring = {slots.get(), &word, &ack};
        writer.reset(new IosEventWriter(ios_event_table, IOS_EVENT_CALLS, ring));
        // Each entry keeps the real table's letters and swaps only the function, so arguments are
        // decoded as in the real table while nothing of the core's own handlers runs.
        for (unsigned i = 0; i < IOS_EVENT_CALLS; i++) recording[i] = {record_core, ios_event_table[i].letters};
        core.reset(new ios_event(ring));
        ASSERT_EQ(1, core->init(recording, IOS_EVENT_CALLS));
        forms.reset(new IOSForms(0, writer.get()));
        // A fixed clock makes times checkable: a record released by the code under test carries
        // 500, and so does the creation date of a call record offered for calling back.
        state.now = [] { return 500.0; };
        in.reset(new CallIntents(state, forms.get()));
        in->log = [this](const std::string& l) { log.push_back(l); };
        coreCalls.clear();
    }
    void TearDown() override
    {
        Core();   // the ring holds its own copies of the texts
        debug->SetLogging(true);
    }
    // Runs everything waiting in the ring, then hands over the lines and leaves the list empty.
    // Each call therefore returns only what arrived since the one before, and an empty result
    // means that nothing was sent.
    std::vector<std::string> Core()
    {
        while (!core->empty()) core->run_one();
        std::vector<std::string> out;
        out.swap(coreCalls);
        return out;
    }
    // The first byte of the UUID is the record's position plus one, so records differ from each
    // other and none has the all-zero UUID. A record made as released gets the time 2, which
    // cannot be mistaken for the 500 of a release during the test.
    void Live(const std::u16string& number, bool released = false)
    {
        IosUuid u{};
        u[0] = uint8_t(state.cxCalls.size() + 1);
        CxCall c = CxCall::cxCallWithUUID(u, u, number, true, true, u"", false, 1);
        if (released) c.released_now(2);
        state.cxCalls.push_back(c);
    }

    PhoneIosState state;
    std::unique_ptr<uint64_t[]> slots{new uint64_t[IOS_RING_SLOTS]()};
    std::atomic<uint32_t> word{0}, ack{0};
    IosRingMemory ring;
    std::unique_ptr<IosEventWriter> writer;
    tag_ios_event_handler recording[IOS_EVENT_CALLS + 1] = {};
    std::unique_ptr<ios_event> core;
    std::unique_ptr<IOSForms> forms;
    std::unique_ptr<CallIntents> in;
    std::vector<std::string> log;
};

TEST_F(CallIntentsTest, ContinuedIntentsDialOrReleaseTheLiveCall)
{
    Person sip;
    sip.handleValue = u"alice@pbx.example";
    sip.handleType = HandleEmailAddress;
    sip.displayName = u"Alice";
    Person unknown = sip;
    unknown.handleType = HandleUnknown;
    unknown.handleValue = u"alice";
    Person assistant;   // no handle of its own: the first match stands in
    assistant.handleType = HandlePhoneNumber;
    assistant.displayName = u"Carl";
    assistant.siriMatches = {Phone(u"301", u"Carl work"), Phone(u"302", u"Carl home")};
    Person noName = Phone(u"44");
    noName.displayName.reset();

    struct Case {
        const char* what;
        std::vector<std::u16string> live;   // numbers of unreleased records
        Intent intent;
        std::vector<std::string> core;
        // Counts within live, not within the record list. The loop below puts one released record
        // in front, so index 1 here is record 2 there.
        int released;   // index, -1 none
    } cases[] = {
        {"marks around the number go, separators stay", {},
         MakeIntent(Kind::StartCall, {Phone(u"\u200e+49 (89) 12-34\u200f")}, AudioCall),
         {"1 \"PHONE/DIAL-NUMBER\" \"+49 (89) 12-34\nBob\n2\""}, -1},
        {"video capability", {}, MakeIntent(Kind::StartCall, {Phone(u"100")}, VideoCall),
         {"1 \"PHONE/DIAL-NUMBER\" \"100\nBob\n1\""}, -1},
        {"unknown capability", {}, MakeIntent(Kind::StartCall, {Phone(u"100")}, CapabilityUnknown),
         {"1 \"PHONE/DIAL-NUMBER\" \"100\nBob\n0\""}, -1},
        {"SIP address", {}, MakeIntent(Kind::StartCall, {sip}, AudioCall),
         {"1 \"PHONE/DIAL-SIP\" \"alice@pbx.example\nAlice\n2\""}, -1},
        {"unknown handle type", {}, MakeIntent(Kind::StartAudioCall, {unknown}),
         {"1 \"PHONE/DIAL-SIP\" \"alice\nAlice\n2\""}, -1},
        {"no contacts", {}, MakeIntent(Kind::StartCall, {}, CapabilityUnknown), {"1 \"PHONE/DIAL-SIP\" \"\n\n0\""}, -1},
        {"assistant's match", {}, MakeIntent(Kind::StartVideoCall, {assistant}),
         {"1 \"PHONE/DIAL-NUMBER\" \"301\nCarl work\n1\""}, -1},
        {"no display name", {}, MakeIntent(Kind::StartAudioCall, {noName}), {"1 \"PHONE/DIAL-NUMBER\" \"44\n\n2\""}, -1},
        {"video intent for a live number", {u"7", u"100"}, MakeIntent(Kind::StartVideoCall, {Phone(u"100")}), {}, 1},
        {"start call with video for a live number", {u"100"},
         MakeIntent(Kind::StartCall, {Phone(u"100")}, VideoCall), {}, 0},
        {"start call with audio for a live number dials", {u"100"},
         MakeIntent(Kind::StartCall, {Phone(u"100")}, AudioCall), {"1 \"PHONE/DIAL-NUMBER\" \"100\nBob\n2\""}, -1},
        {"audio intent for a live number dials", {u"100"}, MakeIntent(Kind::StartAudioCall, {Phone(u"100")}),
         {"1 \"PHONE/DIAL-NUMBER\" \"100\nBob\n2\""}, -1},
        {"other number", {u"100"}, MakeIntent(Kind::StartVideoCall, {Phone(u"1000")}),
         {"1 \"PHONE/DIAL-NUMBER\" \"1000\nBob\n1\""}, -1},
        {"search history", {}, MakeIntent(Kind::SearchCallHistory, {Phone(u"1")}), {}, -1},
    };
    // The dial text has three lines: number, name and capability, where 1 is video, 2 audio and 0
    // unknown. Only a video request whose number equals that of a live record releases that record
    // instead of dialling; 1000 does not match a live 100, and an audio request dials in spite of
    // the live call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.cxCalls.clear();
        Live(u"100", true);   // a released record with the number never counts
        for (const std::u16string& n : c.live) Live(n);
        // True is expected in every row, also for the history search that neither dials nor
        // releases. The return value says that the activity was taken, not that a call came of it.
        EXPECT_TRUE(in->continueUserActivity(Activity(c.intent)));
        EXPECT_EQ(Core(), c.core);
        // Starts at 1 to pass over the released record put in front. For the live numbers 7 and
        // 100 the list is released 100, 7, 100; the expected index 1 then means that record 2 is
        // released and record 1 is left alone.
        for (size_t i = 1; i < state.cxCalls.size(); i++) {
            EXPECT_EQ(state.cxCalls[i].released, int(i) - 1 == c.released) << i;
            if (state.cxCalls[i].released) {
                EXPECT_EQ(state.cxCalls[i].release_time, 500.0);
            }
        }
    }
}

TEST_F(CallIntentsTest, LogLinesNameWhatHappened)
{
    // Two live records let the lines show which one was hit: the first request releases 200 and
    // the second 100. By the third no live record is left, but an audio intent would dial anyway,
    // and its line adds the person, the number and the handle type.
    Live(u"100");
    Live(u"200");
    in->continueUserActivity(Activity(MakeIntent(Kind::StartCall, {Phone(u"200")}, VideoCall)));
    in->continueUserActivity(Activity(MakeIntent(Kind::StartVideoCall, {Phone(u"100")})));
    in->continueUserActivity(Activity(MakeIntent(Kind::StartAudioCall, {Phone(u"100", u"Ann")})));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "continueUserActivity INStartCallIntent",
                       "continueUserActivity INStartCallIntent released_now 2 1 2",
                       "continueUserActivity INStartVideoCallIntent",
                       "continueUserActivity INStartVideoCallIntent released_now 0 2",
                       "continueUserActivity INStartAudioCallIntent",
                       "continueUserActivity INStartAudioCallIntent 1 intent=INStartAudioCallIntent "
                       "person=<Ann 100> number=100 numtype=2"}));
}

TEST_F(CallIntentsTest, ReleaseGoesThroughTheCallScreenWhenWired)
{
    Live(u"100");
    int released = 0;
    // With this hook set, the module leaves the release to it and does not touch the record
    // itself. The time 9 written here stays; a release by the module as well would have put 500
    // there.
    in->release = [&](CxCall& c) {
        released++;
        c.released_now(9);
    };
    in->continueUserActivity(Activity(MakeIntent(Kind::StartVideoCall, {Phone(u"100")})));
    EXPECT_EQ(released, 1);
    EXPECT_EQ(state.cxCalls[0].release_time, 9.0);
}

TEST_F(CallIntentsTest, WebActivitiesOpenTheirUrl)
{
    std::vector<std::string> opened;
    UserActivity web;
    web.activityType = BROWSING_WEB;
    web.webpageURL = "https://pbx.example/call?n=1";
    web.referrerURL = "https://elsewhere.example/";
    EXPECT_FALSE(in->continueUserActivity(web));   // nobody to open it
    // The hook's answer becomes the result of continueUserActivity, so the second URL, which lacks
    // "pbx", yields false. A missing referrer arrives as an empty text, which is why the second
    // expected entry ends in a space.
    in->openURL = [&](const std::string& url, const std::string& source) {
        opened.push_back(url + " " + source);
        return url.find("pbx") != std::string::npos;
    };
    EXPECT_TRUE(in->continueUserActivity(web));
    web.webpageURL = "https://other.example/";
    web.referrerURL.reset();
    EXPECT_FALSE(in->continueUserActivity(web));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://pbx.example/call?n=1 https://elsewhere.example/",
                                                "https://other.example/ "}));
    UserActivity other;
    other.activityType = "com.example.something";
    // An activity type that is neither an intent nor web browsing still counts as taken, but
    // nothing may reach the core for it.
    EXPECT_TRUE(in->continueUserActivity(other));
    EXPECT_TRUE(Core().empty());
}

// A person with matches is replaced by those matches, a person without them stands for itself, and
// all contacts flow into one list. Phone 9 together with Dora gives 9, 1, 2, 3. The length of that
// list picks the result: none needs a value, one is a success, more ask the user.
TEST_F(CallIntentsTest, ContactsResolveToOneResult)
{
    Person three;
    three.displayName = u"Dora";
    three.siriMatches = {Phone(u"1", u"Dora"), Phone(u"2", u"Dora"), Phone(u"3", u"Dora")};
    struct Case {
        Intent intent;
        PersonResolution::Result result;
        std::vector<std::u16string> numbers;
        const char* resultClass;
    } cases[] = {
        {MakeIntent(Kind::StartCall, {three}), PersonResolution::Disambiguation, {u"1", u"2", u"3"},
         "INStartCallContactResolutionResult"},
        {MakeIntent(Kind::StartAudioCall, {Phone(u"9")}), PersonResolution::Success, {u"9"},
         "INPersonResolutionResult"},
        {MakeIntent(Kind::StartVideoCall, {Phone(u"9"), three}), PersonResolution::Disambiguation,
         {u"9", u"1", u"2", u"3"}, "INPersonResolutionResult"},
        {MakeIntent(Kind::StartCall, {}), PersonResolution::NeedsValue, {}, "INStartCallContactResolutionResult"},
    };
    for (const Case& c : cases) {
        std::vector<PersonResolution> r = in->resolveContacts(c.intent);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].result, c.result);
        EXPECT_EQ(r[0].resultClass, c.resultClass);
        std::vector<std::u16string> numbers;
        for (const Person& p : r[0].people) numbers.push_back(*p.handleValue);
        EXPECT_EQ(numbers, c.numbers);
    }
}

TEST_F(CallIntentsTest, CallRecordsToCallBackAndResponses)
{
    CallRecordResolution none = in->resolveCallRecordToCallBack(MakeIntent(Kind::StartCall, {}));
    EXPECT_EQ(none.result, PersonResolution::NeedsValue);
    CallRecordResolution one = in->resolveCallRecordToCallBack(MakeIntent(Kind::StartCall, {Phone(u"5")}));
    EXPECT_EQ(one.result, PersonResolution::Success);
    // Each contact becomes a record whose identifier is its position as text, here "0" and "1".
    // The creation date comes from the state's clock, and unseen stays unset rather than false.
    CallRecordResolution two =
        in->resolveCallRecordToCallBack(MakeIntent(Kind::StartCall, {Phone(u"5"), Phone(u"6", u"Eve")}));
    ASSERT_EQ(two.records.size(), 2u);
    EXPECT_EQ(two.result, PersonResolution::Disambiguation);
    EXPECT_EQ(two.records[0].identifier, u"0");
    EXPECT_EQ(two.records[1].identifier, u"1");
    EXPECT_EQ(two.records[1].caller.displayName, u"Eve");
    EXPECT_EQ(two.records[1].callRecordType, 1);
    EXPECT_EQ(two.records[1].callCapability, 0);
    EXPECT_EQ(two.records[1].dateCreated, 500.0);
    EXPECT_FALSE(two.records[1].unseen.has_value());

    struct Case {
        Kind kind;
        int confirm, handle;
        const char* type;
        bool handled;
    } cases[] = {
        {Kind::StartCall, Ready, ContinueInApplication, "INStartCallIntent", true},
        {Kind::StartAudioCall, Ready, ContinueInApplication, "INStartAudioCallIntent", true},
        {Kind::StartVideoCall, Ready, ContinueInApplication, "INStartVideoCallIntent", true},
        {Kind::SearchCallHistory, Ready, FailureRequiringAppLaunch, "INSearchCallHistoryIntent", true},
        {Kind::Other, Ready, ContinueInApplication, "", false},
    };
    // The kind Other shows that confirm and handle answer even for intents that are not handled:
    // the codes are the usual ones, but the activity type is empty and handlesIntent is false.
    // Only the history search asks for an app launch.
    for (const Case& c : cases) {
        Intent i = MakeIntent(c.kind, {});
        EXPECT_EQ(CallIntents::confirm(i).code, c.confirm);
        EXPECT_EQ(CallIntents::handle(i).code, c.handle);
        EXPECT_EQ(CallIntents::handle(i).activity.activityType, c.type);
        EXPECT_EQ(CallIntents::handlesIntent(c.kind), c.handled);
    }
    EXPECT_EQ(CallIntents::resolveDestinationType(MakeIntent(Kind::StartCall, {})), 1);
    EXPECT_EQ(CallIntents::resolveCallCapability(MakeIntent(Kind::StartCall, {}, VideoCall)), VideoCall);
}

}  // namespace
