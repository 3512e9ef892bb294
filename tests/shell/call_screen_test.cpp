// The call screen on a fake clock: the core's reports and requests against
// the recording call screen, the user's actions on it, the timers that hold
// back early ends and keep unanswered calls ringing, the clean-up of the
// record list, the error codes the core gets, and call ids read as python3's
// uuid module reads them.
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/call_screen.h"
#include "bridge/ios_data.h"
#include "bridge/ios_forms.h"
#include "bridge/ios_tables.h"
#include "runtime/debug.h"
#include "tests/bridge/test_core.h"
#include "tests/runtime/loop_helpers.h"

namespace {

std::vector<std::string> coreCalls;

// "<index> <arguments>" for every call that reaches the core.
void record_core(ios_event* e)
{
    std::string line = std::to_string(e->last_handler);
    for (const char* l = ios_event_table[e->last_handler].letters; *l; l++) {
        if (*l == 'I' || *l == 'Z') line += " " + std::to_string(e->get_int());
        else if (*l == 'A') {
            const char* s = e->get_string();
            line += s ? " \"" + std::string(s) + "\"" : " nil";
        }
        else {
            // A letter of another kind still has to be read, though its bytes are not recorded;
            // otherwise the next getter would start at this argument.
            int n = 0;
            e->get_bytes(&n);
        }
    }
    coreCalls.push_back(line);
}

// Call id n as the core sends it.
std::string Id(int n)
{
    // Thirty fixed digits and two from n make the 32 a call id needs. Only the low byte counts, so
    // n has to stay below 256 for ids to differ: Id(0x101) equals Id(1).
    char b[40];
    snprintf(b, sizeof(b), "5eed0000c0ffee0000000000000000%02x", n & 0xff);
    return b;
}
std::u16string U(const std::string& s)
{
    // Widens byte by byte, which is right for ASCII only. Texts with other characters are written
    // as UTF-16 literals in the tests.
    return std::u16string(s.begin(), s.end());
}
IosUuid Uuid(const std::string& text)
{
    // Takes the result without checking it, so the text must be 32 hex digits; the tests of
    // rejected ids call UUIDWithString themselves.
    return *PhoneCallScreen::UUIDWithString(U(text));
}

// Script and arguments stand between single quotes on the shell's command line, so neither may
// contain one. Line breaks in the script are fine. Without python3 the output is empty, and the
// callers use that to skip the comparison.
std::string Python(const std::string& script, const std::vector<std::string>& args)
{
    std::string cmd = "python3 -c '" + script + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        pclose(f);
    }
    return out;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The fixture is the module's shell as well: it is passed as the UCallScreen, notes the audio
// calls in shell and the log lines in log, and answers questions from hide and country. The module
// stands between two recorders, the ring towards the core and the fake screen towards the
// platform.
class CallScreenTest : public ::testing::Test, public UCallScreen {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        toCore = {coreSlots.get(), &coreWord, &coreAck};
        writer.reset(new IosEventWriter(ios_event_table, IOS_EVENT_CALLS, toCore));
        for (unsigned i = 0; i < IOS_EVENT_CALLS; i++) recording[i] = {record_core, ios_event_table[i].letters};
        core.reset(new ios_event(toCore));
        ASSERT_EQ(1, core->init(recording, IOS_EVENT_CALLS));
        forms.reset(new IOSForms(0, writer.get()));
        state.now = [this] { return clock; };
        // No loop is given, so nothing runs by itself: timers fire only in RunTimers and the
        // screen's answers arrive only in Complete. That lets a test look at the state between a
        // request and its completion.
        cs.reset(new PhoneCallScreen(state, forms.get(), writer.get(), nullptr, &screen, this));
        coreCalls.clear();
    }
    void TearDown() override
    {
        // The module goes before the ring is emptied, so it cannot add a call after the last read.
        cs.reset();
        Core(true);   // the ring holds its own copies of the texts
        debug->SetLogging(true);
    }

    // UCallScreen
    void CallScreenConfigureAudioSession() override { shell.push_back("configure audio"); }
    void CallScreenAudioSessionActivated(int active) override { shell.push_back("activated " + std::to_string(active)); }
    void CallScreenAudioSessionMayDeactivate() override { shell.push_back("may deactivate"); }
    std::optional<std::string> CallScreenRingtonePath(const IosString& ringtone) override
    {
        return ringtone ? std::optional<std::string>("/tones/" + ios_utf8(*ringtone) + ".wav") : std::nullopt;
    }
    std::string CallScreenIconTemplate() override { return "PNG"; }
    bool CallScreenHideFromNativeCallList() override
    {
        // The reads are counted because the setting is meant to be asked for once; the
        // configuration test changes it between two configurations and expects no second read.
        hideReads++;
        return hide;
    }
    std::string CallScreenLocaleCountry() override { return country; }
    void CallScreenLog(const std::string& line) override { log.push_back(line); }

    // What the core received since the last call; traces (call 0) only when asked.
    std::vector<std::string> Core(bool traces = false)
    {
        while (!core->empty()) core->run_one();
        std::vector<std::string> out;
        for (const std::string& l : coreCalls)
            if (traces || l.compare(0, 2, "0 ") != 0) out.push_back(l);
        // Traces that were not asked for are dropped here, not kept for later. A test that wants
        // them must pass true on the first read after the event. The filter compares the index and
        // the space, so calls such as 20 are not taken for call 0.
        coreCalls.clear();
        return out;
    }
    std::vector<std::string> Screen() { return screen.Take(); }
    std::vector<std::string> Shell()
    {
        std::vector<std::string> out;
        out.swap(shell);
        return out;
    }
    void Use()
    {
        // The line for the provider or its new configuration is thrown away, so a test starts with
        // an empty screen record. Called while a call is running, the configuration would wait, so
        // tests that loop clear the records first.
        cs->formsCxUse(true, u"bell", true, 2, 5);
        screen.Take();
    }
    // Moves the clock and runs what is due, with the completions it causes.
    void At(double t)
    {
        // The order matters: the clock moves first, then due timers run, then the screen answers.
        // A timer started by one of those answers is not run before the next At, even if its time
        // has come.
        clock = t;
        cs->RunTimers();
        screen.Complete();
    }
    void Incoming(int n, const char* number = "+49 (89) 123-4", const char* name = "Bob", int flags = 0)
    {
        cs->formsCxReportNewIncomingCall(U(Id(n)), U(number), U(name), std::nullopt, std::nullopt, flags);
    }
    // A record a VoIP push made: no call id until the core claims it.
    CxCall& Pushed(uint8_t tag)
    {
        // The UUID begins with 0xab while ids from Id() begin with 0x5e, so an expected line shows
        // whether the screen was addressed by the push's UUID or by the core's call id. The
        // second, all-zero UUID is the record's call id and means that there is none.
        IosUuid u{};
        u[0] = 0xab;
        u[15] = tag;
        CxCall c = CxCall::cxCallWithUUID(u, IosUuid{}, u"", false, true, u"", false, clock);
        c.pushed = true;
        state.cxCalls.push_back(c);
        // Refers to the record inside the list. Tests copy the UUID before they send further
        // reports, since those may add or remove records and leave the reference dangling.
        return state.cxCalls.back();
    }
    CxCall* Record(int n) { return cs->findByCallId(Uuid(Id(n))); }

    double clock = 1000;
    bool hide = false;
    int hideReads = 0;
    std::string country = "DE";
    std::vector<std::string> shell, log;
    PhoneIosState state;
    std::unique_ptr<uint64_t[]> coreSlots{new uint64_t[IOS_RING_SLOTS]()};
    std::atomic<uint32_t> coreWord{0}, coreAck{0};
    IosRingMemory toCore;
    std::unique_ptr<IosEventWriter> writer;
    tag_ios_event_handler recording[IOS_EVENT_CALLS + 1] = {};
    std::unique_ptr<ios_event> core;
    std::unique_ptr<IOSForms> forms;
    cx::CallScreen screen;
    std::unique_ptr<PhoneCallScreen> cs;
};

// ---- call ids ----

TEST(CallScreenIds, TextsConvertAsPythonReadsThemAndNothingElseConverts)
{
    struct Case {
        std::string text;
        bool converts;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", true},
        {"FFEEDDCCBBAA99887766554433221100", true},
        {"5eed0000C0FFEE0000000000000000aB", true},
        {"00000000000000000000000000000000", true},
        {"null", false},
        {"", false},
        {"000102030405060708090a0b0c0d0e0", false},    // 31 digits
        {"000102030405060708090a0b0c0d0e0f0", false},  // 33
        {"00010203-0405-0607-0809-0a0b0c0d", false},   // 32 characters with dashes
        {"000102030405060708090a0b0c0d0e0g", false},
        {"00010203040506070809 a0b0c0d0e0f", false},
        {"0x0102030405060708090a0b0c0d0e0f", false},
    };
    // Gathers the accepted texts for the comparison with Python, which would raise an error on the
    // others and cut its output short.
    std::vector<std::string> valid;
    for (const Case& c : cases) {
        std::optional<IosUuid> u = PhoneCallScreen::UUIDWithString(U(c.text));
        EXPECT_EQ(u.has_value(), c.converts) << c.text;
        if (u) valid.push_back(c.text);
    }
    EXPECT_EQ(PhoneCallScreen::UUIDWithString(std::nullopt), std::nullopt);
    // Two Arabic-Indic digits and thirty zeros have the right length of 32, so only the check of
    // the characters can refuse them. They are digits in Unicode, but not the ASCII hex digits an
    // id is made of.
    EXPECT_EQ(PhoneCallScreen::UUIDWithString(u"\u0660\u0661" + U(std::string(30, '0'))), std::nullopt);
    // A missing UUID is written as "null", and "null" is among the texts above that do not
    // convert. An absent id therefore stays absent when it goes out and comes back.
    EXPECT_EQ(PhoneCallScreen::stringWithUUID(std::nullopt), u"null");

    std::string out = Python("import sys,uuid\nfor a in sys.argv[1:]: print(uuid.UUID(hex=a).bytes.hex())", valid);
    if (out.empty()) GTEST_SKIP() << "python3 is not installed";
    std::vector<std::string> expected = Lines(out);
    ASSERT_EQ(expected.size(), valid.size());
    // Python prints lower case, so this also fixes the case of the way back: the id given as
    // FFEEDDCC... must come out as ffeeddcc....
    for (size_t i = 0; i < valid.size(); i++) {
        std::u16string back = PhoneCallScreen::stringWithUUID(PhoneCallScreen::UUIDWithString(U(valid[i])));
        EXPECT_EQ(ios_utf8(back), expected[i]) << valid[i];
    }
    cx::Uuid r = cx::random_uuid();
    EXPECT_EQ(Lines(Python("import sys,uuid\nprint(uuid.UUID(hex=sys.argv[1]).version)", {cx::uuid_text(r)})),
              std::vector<std::string>{"4"});
}

TEST(CallScreenIds, ErrorsMapToTheCodesTheCoreKnows)
{
    using D = cx::ErrorDomain;
    struct Case {
        D domain;
        int code;
        int mapped;
    } cases[] = {
        {D::IncomingCall, 1, 2}, {D::IncomingCall, 2, 3}, {D::IncomingCall, 3, 4}, {D::IncomingCall, 4, 5},
        {D::IncomingCall, 0, 1}, {D::IncomingCall, 5, 1}, {D::RequestTransaction, 1, 2},
        {D::RequestTransaction, 2, 6}, {D::RequestTransaction, 3, 1}, {D::RequestTransaction, 4, 7},
        {D::RequestTransaction, 5, 3}, {D::RequestTransaction, 6, 8}, {D::RequestTransaction, 7, 9},
        {D::RequestTransaction, 8, 1}, {D::Other, 2, 1}, {D::Other, 7, 1},
    };
    // The domain has to be looked at before the code, since the same number means different
    // things: code 2 becomes 3 for an incoming call, 6 for a transaction and 1 for any other
    // domain. Codes outside the known ones fall back to 1, as do transaction codes 3 and 8.
    for (const Case& c : cases)
        EXPECT_EQ(PhoneCallScreen::formsCxCallErrorMap({c.domain, c.code}), c.mapped)
            << int(c.domain) << " " << c.code;
}

TEST(CallScreenIds, NumbersBecomeRemoteHandles)
{
    using T = cx::HandleType;
    struct Case {
        IosString number;
        T type;
        std::u16string value;
    } cases[] = {
        {std::nullopt, T::PhoneNumber, u""},
        {u"12345", T::PhoneNumber, u"12345"},
        {u"+49 (89) 123-45", T::PhoneNumber, u"+498912345"},
        {u"*21#,5", T::PhoneNumber, u"*21#,5"},
        {u"alice", T::Generic, u"alice"},
        {u"sip:bob", T::Generic, u"sip:bob"},
        {u"bob@example.com", T::EmailAddress, u"bob@example.com"},
        {u"12@3", T::EmailAddress, u"12@3"},
    };
    // An @ decides first, so "12@3" is an e-mail address although the rest is digits. Other texts
    // with letters are generic and keep their value. Phone numbers lose spaces, brackets and
    // dashes, but keep + * # and the comma. A missing number is an empty phone number.
    for (const Case& c : cases) {
        cx::Handle h = PhoneCallScreen::handleForNumber(c.number);
        EXPECT_EQ(h.type, c.type) << (c.number ? ios_utf8(*c.number) : "nil");
        EXPECT_EQ(h.value, c.value) << (c.number ? ios_utf8(*c.number) : "nil");
    }
}

// ---- provider configuration ----

TEST_F(CallScreenTest, ConfigurationIsBuiltFromTheCoresValues)
{
    hide = true;
    // One call per group is raised to two in the expected line, while the 7 of the later
    // configuration passes unchanged.
    cs->formsCxUse(true, u"bell", true, 3, 1);
    EXPECT_EQ(Screen(), (std::vector<std::string>{"provider name=\"Ordalis\" ringtone=/tones/bell.wav icon=3 video=1 "
                                                  "groups=3 perGroup=2 handles=generic,phone,email recents=0"}));
    ASSERT_NE(cs->cxProvider(), nullptr);
    ASSERT_NE(cs->cxCallController(), nullptr);
    EXPECT_TRUE(state.cxHideFromNativeCallList);
    hide = false;
    // A provider already exists, so this changes its configuration instead of making a second one.
    // The line still says recents=0 although hide is now false: the value read for the first
    // configuration stays in force.
    cs->formsCxUse(true, u"chime", false, 1, 7);
    EXPECT_EQ(Screen(), (std::vector<std::string>{"configure name=\"Ordalis\" ringtone=/tones/chime.wav icon=3 "
                                                  "video=0 groups=1 perGroup=7 handles=generic,phone,email recents=0"}));
    EXPECT_EQ(hideReads, 1);
}

TEST_F(CallScreenTest, NoCallScreenWhenNotUsedOrInChina)
{
    for (const char* c : {"CN", "CHN"}) {
        country = c;
        cs->formsCxUse(true, u"bell", true, 2, 5);
        EXPECT_EQ(cs->cxProvider(), nullptr) << c;
        EXPECT_TRUE(Screen().empty());
    }
    country = "DE";
    Use();
    Incoming(1);
    Screen();
    // Switching the call screen off takes effect at once, even with call 1 running, unlike a
    // changed configuration, which waits for the call to end.
    cs->formsCxUse(false, u"bell", true, 2, 5);
    EXPECT_EQ(cs->cxProvider(), nullptr);
    EXPECT_EQ(Screen(), std::vector<std::string>{"invalidate"});
    // Without a provider the records still follow the core; nothing reaches the screen.
    Incoming(2);
    cs->formsCxReportCallEnded(U(Id(1)), 2);
    // Without a provider there is no transaction whose success could add a record, so the start
    // request leaves the list at two. The end report before it still released record 1.
    cs->formsCxRequestStartCall(U(Id(3)), u"100", u"Ann", false);
    EXPECT_TRUE(Screen().empty());
    ASSERT_EQ(state.cxCalls.size(), 2u);
    EXPECT_TRUE(state.cxCalls[0].released);
    EXPECT_FALSE(state.cxCalls[1].released);
}

TEST_F(CallScreenTest, ConfigurationDuringACallWaitsForItsRelease)
{
    Use();
    Incoming(1);
    screen.Complete();
    Screen();
    cs->formsCxUse(true, u"first", true, 2, 5);
    // Only the latest waiting configuration is kept; "first" must never show up on the screen.
    cs->formsCxUse(true, u"second", true, 2, 5);
    EXPECT_TRUE(Screen().empty());
    EXPECT_TRUE(cs->configurationWaiting());
    // Makes the call five seconds old. An end within two seconds would be held back, and the lines
    // read below would lack it.
    clock += 5;
    cs->formsCxReportCallEnded(U(Id(1)), 2);
    std::vector<std::string> lines = Screen();
    ASSERT_EQ(lines.size(), 2u);
    // The waiting configuration goes out as soon as the record is released and before the end is
    // reported, so the order of the two lines is part of the check.
    EXPECT_EQ(lines[0].compare(0, 10, "configure "), 0);
    EXPECT_NE(lines[0].find("/tones/second.wav"), std::string::npos);
    EXPECT_EQ(lines[1].substr(0, 6), "ended ");
    EXPECT_FALSE(cs->configurationWaiting());
}

// ---- reports ----

TEST_F(CallScreenTest, IncomingCallRingsAndItsUpdatesFollow)
{
    Use();
    Incoming(1, "+49 (89) 123-4", "Bob", 1 | 2 | 4 | 16);
    EXPECT_EQ(Screen(), std::vector<std::string>{"incoming " + Id(1) +
                                                 " handle=phone:+49891234 name=\"Bob\" video=1 dtmf=1 holding=1 "
                                                 "grouping=1 ungrouping=1"});
    ASSERT_EQ(state.cxCalls.size(), 1u);
    EXPECT_TRUE(state.cxCalls[0].claimed && state.cxCalls[0].incoming && state.cxCalls[0].video);
    // An update replaces the capabilities instead of adding to them: with flags 8 the video, dtmf,
    // holding and ungrouping of the first report are off again. The next update names an id
    // without a record and must leave no line.
    cs->formsCxReportCallUpdated(U(Id(1)), u"alice", u"Alice", u"t", u"c", 8);
    cs->formsCxReportCallUpdated(U(Id(9)), u"alice", u"Alice", u"t", u"c", 8);
    EXPECT_EQ(Screen(), std::vector<std::string>{"updated " + Id(1) +
                                                 " handle=generic:alice name=\"Alice\" video=0 dtmf=0 holding=0 "
                                                 "grouping=1 ungrouping=0"});
    EXPECT_TRUE(Core().empty());
}

TEST_F(CallScreenTest, ReportsWithIdsThatDoNotConvertAreIgnored)
{
    Use();
    CxCall& p = Pushed(1);
    IosUuid pushedUuid = p.uuid;
    // The all-zero id converts as a UUID but is no call id, because zero is what a record without
    // one holds. If it were let through, it would match the waiting pushed record, which the
    // checks below expect to be unclaimed, running and under its own UUID.
    for (const char16_t* id : {u"null", u"", u"00000000000000000000000000000000", u"5eed0000c0ffee00000000000000001",
                               u"5eed0000-c0ffee-00000000000000001"}) {
        cs->formsCxReportNewIncomingCall(std::u16string(id), u"1", u"n", std::nullopt, std::nullopt, 0);
        cs->formsCxReportCallEnded(std::u16string(id), 2);
        cs->formsCxRequestStartCall(std::u16string(id), u"1", u"n", false);
        cs->formsCxReportOutgoingCallConnected(std::u16string(id));
    }
    cs->formsCxReportNewIncomingCall(std::nullopt, u"1", u"n", std::nullopt, std::nullopt, 0);
    screen.Complete();
    EXPECT_TRUE(Screen().empty());
    EXPECT_TRUE(Core().empty());
    ASSERT_EQ(state.cxCalls.size(), 1u);
    EXPECT_EQ(state.cxCalls[0].uuid, pushedUuid);
    EXPECT_FALSE(PhoneCallScreen::hasCallId(state.cxCalls[0]));
    EXPECT_FALSE(state.cxCalls[0].released);
}

// A report for a call a push already put on the screen claims that record:
// no second ring, an update with the core's number and name, and what the
// user already did goes to the core at once.
TEST_F(CallScreenTest, PushedRecordIsClaimedWithTheUsersEarlierAnswer)
{
    struct Case {
        const char* what;
        int answers, declines;
        std::vector<std::string> core;
        std::vector<std::string> shell;
    } cases[] = {
        {"nothing", 0, 0, {}, {}},
        {"answer", 1, 0, {"19 \"" + Id(1) + "\""}, {"configure audio"}},
        {"answer twice", 2, 0, {"19 \"" + Id(1) + "\""}, {"configure audio"}},
        {"decline", 0, 1, {"20 \"" + Id(1) + "\" 0"}, {}},
    };
    // What the user does before the core knows the call is fulfilled towards the platform and only
    // remembered in the record. The core's report then claims the record and sends it on: two
    // answers give a single call 19, a decline gives call 20 with 0. The decline does not release
    // the record beforehand.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.cxCalls.clear();
        Use();
        CxCall& p = Pushed(7);
        IosUuid pushedUuid = p.uuid;
        for (int i = 0; i < c.answers; i++) EXPECT_EQ(screen.UserAnswer(pushedUuid), cx::Action::Fulfilled);
        for (int i = 0; i < c.declines; i++) EXPECT_EQ(screen.UserEnd(pushedUuid), cx::Action::Fulfilled);
        EXPECT_TRUE(Core().empty());   // the core does not know the call yet
        EXPECT_FALSE(state.cxCalls[0].released);
        Incoming(1, "200", "Carol");
        screen.Complete();
        EXPECT_EQ(Screen(), std::vector<std::string>{"updated " + cx::uuid_text(pushedUuid) +
                                                     " handle=phone:200 name=\"Carol\" video=0 dtmf=0 holding=0 "
                                                     "grouping=1 ungrouping=0"});
        EXPECT_EQ(Core(), c.core);
        EXPECT_EQ(Shell(), c.shell);
        ASSERT_EQ(state.cxCalls.size(), 1u);
        EXPECT_TRUE(state.cxCalls[0].claimed);
        // From here on the record has two ids: the screen goes on using the push's UUID, as in the
        // update above, while the core is addressed by the call id.
        EXPECT_EQ(state.cxCalls[0].conf_id, Uuid(Id(1)));
        EXPECT_EQ(state.cxCalls[0].number, u"200");
        // No extension timer: the push's ring is the platform's.
        EXPECT_EQ(cs->nextTimer(), std::nullopt);
    }
}

TEST_F(CallScreenTest, ReportForAReleasedCallIdRingsAgainUnlessItIsAnUnclaimedOne)
{
    Use();
    Incoming(1);
    screen.Complete();
    // Ten seconds of age let the end go straight to the screen, so no delayed end is left over to
    // mix with the second ring.
    clock += 10;
    cs->formsCxReportCallEnded(U(Id(1)), 2);
    Screen();
    // The released record is dropped and replaced rather than revived, so the list still holds one
    // record and the call rings anew.
    Incoming(1);
    EXPECT_EQ(Screen().size(), 1u);   // a fresh ring
    ASSERT_EQ(state.cxCalls.size(), 1u);
    EXPECT_FALSE(state.cxCalls[0].released);

    // A released unclaimed incoming record with the id stays and is found.
    state.cxCalls.clear();
    CxCall& p = Pushed(3);
    p.conf_id = Uuid(Id(2));
    // This record is released as well, but was never claimed. The report therefore finds it by its
    // call id and claims it, instead of dropping it as it did with the claimed one above.
    p.released_now(clock);
    Incoming(2);
    EXPECT_EQ(Screen().size(), 1u);
    EXPECT_EQ(Screen().size(), 0u);
    ASSERT_EQ(state.cxCalls.size(), 1u);
    EXPECT_TRUE(state.cxCalls[0].claimed);
}

TEST_F(CallScreenTest, EndWithinTwoSecondsIsShownWhenTheCallIsTwoSecondsOld)
{
    struct Case {
        double age;
        int reason;
        double shown;       // clock when the screen hears of the end
        const char* name;   // in the log line
    } cases[] = {
        {0, 2, 1002, "RemoteEnded"},        {0.5, 3, 1002, "Unanswered"},
        {1.99, 4, 1002, "AnsweredElsewhere"}, {2, 5, 1002, "DeclinedElsewhere"},
        {10, 7, 1010, "RemoteEnded"},       {30, 0, 1030, "RemoteEnded"},
    };
    // The end is shown at the later of the report and the call's start plus two seconds: ages 0,
    // 0.5 and 1.99 all give 1002, ages 2 and 10 are shown at once. The record itself is released
    // immediately in every row, so the core's view never waits for the screen.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        state.cxCalls.clear();
        Screen();
        Core(true);
        Use();
        clock = 1000;
        Incoming(1);
        screen.Complete();
        Screen();
        Shell();
        At(1000 + c.age);
        cs->formsCxReportCallEnded(U(Id(1)), c.reason);
        EXPECT_TRUE(state.cxCalls[0].released);
        // Reasons 2 to 5 reach the screen as they are; others, such as the 7 and 0 in the table,
        // count as 2, ended by the remote side.
        int shownReason = c.reason >= 2 && c.reason <= 5 ? c.reason : 2;
        std::string ended = "ended " + Id(1) + " reason=" + std::to_string(shownReason) + " at=";
        char at[32];
        snprintf(at, sizeof(at), "%g", c.shown);
        if (c.shown > 1000 + c.age) {
            EXPECT_TRUE(Screen().empty());
            At(c.shown - 0.01);
            EXPECT_TRUE(Screen().empty());
            At(c.shown);
            EXPECT_EQ(Core(true), std::vector<std::string>{"0 \"cxReportCallEnded delayed " + Id(1) + " " +
                                                           c.name + "\""});
        }
        else {
            // An end shown at once is logged through the shell, a delayed one is traced to the
            // core as call 0. The two branches look in different places for that reason.
            EXPECT_EQ(log.back(), "cxReportCallEnded " + Id(1) + " " + c.name);
        }
        EXPECT_EQ(Screen(), std::vector<std::string>{ended + at});
        EXPECT_EQ(Shell(), std::vector<std::string>{"may deactivate"});
        At(1100);   // the ringing extension finds the call released
        EXPECT_TRUE(Screen().empty());
    }
}

// The platform gives up on a ringing call after a while; the shell ends it
// as unanswered after 50 s and reports it again 0.1 s later, until the
// call has rung for 240 s.
TEST_F(CallScreenTest, RingingIsReportedAgainFrom50sTo240s)
{
    Use();
    clock = 0;
    Incoming(1, "100", "Ann", 1 | 2);
    Screen();
    // Runs the completion of the first report, and with it the 50 s timer starts at clock 0.
    // Without this step the first end would not fall on 50.
    At(0);
    std::string again = "incoming " + Id(1) + " handle=phone:100 name=\"Ann\" video=0 dtmf=0 holding=1 grouping=1 "
                        "ungrouping=0";
    struct Step {
        double at;
        std::vector<std::string> screen;
    } steps[] = {
        {49.9, {}},
        {50, {"ended " + Id(1) + " reason=3 at=50"}},
        {50.1, {again}},
        {100.05, {}},
        {100.1, {"ended " + Id(1) + " reason=3 at=100.1"}},
        {100.2, {again}},
        {150.2, {"ended " + Id(1) + " reason=3 at=150.2"}},
        {150.3, {again}},
        {200.3, {"ended " + Id(1) + " reason=3 at=200.3"}},
        {200.4, {again}},   // under 240 s old: one more extension
        {250.4, {"ended " + Id(1) + " reason=3 at=250.4"}},
        {250.5, {again}},
        {400, {}},
    };
    // Each round starts from the last restart: 50.1 plus 50 is 100.1, then 100.2 plus 50 is 150.2.
    // At 200.4 the call is under 240 s old, so one more end comes at 250.4; the restart at 250.5
    // is over the limit and sets no further timer.
    for (const Step& s : steps) {
        At(s.at);
        EXPECT_EQ(Screen(), s.screen) << s.at;
    }
    EXPECT_EQ(cs->nextTimer(), std::nullopt);
    std::vector<std::string> traces = Core(true);
    // Five ends and five restarts, each traced once and in turn.
    ASSERT_EQ(traces.size(), 10u);
    EXPECT_EQ(traces[0], "0 \"Extend ringing cxReportCallEnded " + Id(1) + "\"");
    EXPECT_EQ(traces[1], "0 \"Restart ringing cxReportNewIncomingCall " + Id(1) + "\"");
}

TEST_F(CallScreenTest, RingingStopsWhenAnsweredAndAFailedRestartEndsTheCall)
{
    Use();
    clock = 0;
    Incoming(1);
    Incoming(2);
    At(0);
    Screen();
    screen.UserAnswer(Uuid(Id(1)));
    At(50);
    EXPECT_EQ(Screen(), std::vector<std::string>{"ended " + Id(2) + " reason=3 at=50"});
    // Queued for the next incoming report, which is the restart 0.1 s after the end. Code 3 maps
    // to 4, and that is the number the core gets with the end of call 2. Call 1 was answered, so
    // its own timer passes without an end or a restart.
    screen.incomingOutcomes.push_back(cx::Error{cx::ErrorDomain::IncomingCall, 3});
    At(50.1);
    EXPECT_EQ(Screen().size(), 1u);
    EXPECT_TRUE(Record(2)->released);
    EXPECT_EQ(Core(), (std::vector<std::string>{"19 \"" + Id(1) + "\"", "20 \"" + Id(2) + "\" 4"}));
    At(500);
    EXPECT_TRUE(Screen().empty());
}

// An incoming call the core turns into an outgoing one leaves the screen as
// answered elsewhere and comes back as an outgoing call whose UUID differs
// in the lowest bit of the first byte.
TEST_F(CallScreenTest, TurnedCallComesBackUnderTheFlippedUuid)
{
    Use();
    struct Case {
        int id;
        std::string expectedUuid;   // from python3's uuid
    } cases[] = {{0x10, ""}, {0x11, ""}};
    std::vector<std::string> args;
    for (const Case& c : cases) args.push_back(Id(c.id));
    std::string out = Python("import sys,uuid\nfor a in sys.argv[1:]:\n b=uuid.UUID(hex=a).bytes\n"
                             " print(uuid.UUID(bytes=bytes([b[0]^1])+b[1:]).hex)",
                             args);
    if (out.empty()) GTEST_SKIP() << "python3 is not installed";
    // Only the first byte differs: 0x5e with its lowest bit flipped is 0x5f, so an id starting
    // with 5eed comes back starting with 5fed. Python computes the expected text, independently of
    // the code under test.
    std::vector<std::string> flipped = Lines(out);
    ASSERT_EQ(flipped.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const Case& c = cases[i];
        clock = 1000;
        Incoming(c.id, "300", "Dan", 1);
        screen.Complete();
        Screen();
        Shell();
        clock = 1005;
        cs->formsCxReportOutgoingCallConnected(U(Id(c.id)));
        // The old UUID must have left the screen before the start under the new one is requested,
        // so the order of the lines counts. Handle, contact and video are taken from the record,
        // as the connected report brings nothing but the id.
        EXPECT_EQ(Screen(), (std::vector<std::string>{
                                "ended " + Id(c.id) + " reason=4 at=1005",
                                "transaction start " + flipped[i] + " handle=phone:300 contact=\"Dan\" video=1"}));
        screen.Complete();
        // The start action for the turned call is answered at once and the
        // core hears nothing of it.
        EXPECT_EQ(Screen(), std::vector<std::string>{"connected " + flipped[i] + " at=1005"});
        EXPECT_TRUE(Core().empty());
        EXPECT_EQ(Shell(), std::vector<std::string>{"configure audio"});
        // Only the UUID for the screen changes. The record is still found by the core's call id,
        // so later reports for the call reach it.
        EXPECT_EQ(cx::uuid_text(Record(c.id)->uuid), flipped[i]);
        EXPECT_TRUE(Record(c.id)->connected);
        // A second connected report is an ordinary one.
        cs->formsCxReportOutgoingCallConnected(U(Id(c.id)));
        EXPECT_EQ(Screen(), std::vector<std::string>{"connected " + Id(c.id) + " at=1005"});
    }
    // A failed turn: the core ends the call unless the UUID already exists.
    Incoming(0x20);
    Incoming(0x21);
    screen.Complete();
    Screen();
    // Outcomes are used up in order, one per transaction: the first fails with 4, which the core
    // hears as 7. The second fails with 5, the UUID already being known, and is not reported,
    // since the call is there after all.
    screen.transactionOutcomes = {cx::Error{cx::ErrorDomain::RequestTransaction, 4},
                                  cx::Error{cx::ErrorDomain::RequestTransaction, 5}};
    cs->formsCxReportOutgoingCallConnected(U(Id(0x20)));
    cs->formsCxReportOutgoingCallConnected(U(Id(0x21)));
    screen.Complete();
    EXPECT_EQ(Core(), std::vector<std::string>{"20 \"" + Id(0x20) + "\" 7"});
}

TEST_F(CallScreenTest, OutgoingCallConnectingAndConnected)
{
    Use();
    cs->formsCxRequestStartCall(U(Id(4)), u"+1 (555) 01", u"Eve", true);
    EXPECT_EQ(Screen(), std::vector<std::string>{"transaction start " + Id(4) +
                                                 " handle=phone:+155501 contact=\"Eve\" video=1"});
    EXPECT_TRUE(state.cxCalls.empty());
    // The record appears only when the transaction succeeds, so a refused start leaves nothing to
    // clean up. The record keeps the number as the core wrote it, while the handle, and so call 18
    // below, carries it without spaces and brackets.
    screen.Complete();
    ASSERT_EQ(state.cxCalls.size(), 1u);
    EXPECT_EQ(state.cxCalls[0].number, u"+1 (555) 01");   // the core's text, unchanged
    EXPECT_TRUE(state.cxCalls[0].claimed && !state.cxCalls[0].incoming && state.cxCalls[0].video);
    // The platform performs the start action: the core hears of it as call 18.
    EXPECT_EQ(Core(), std::vector<std::string>{"18 \"" + Id(4) + "\" \"+155501\" \"Eve\" 1"});
    cs->formsCxReportOutgoingCallConnecting(U(Id(4)));
    cs->formsCxReportOutgoingCallConnected(U(Id(4)));
    cs->formsCxReportOutgoingCallConnected(U(Id(5)));   // unknown: reported all the same
    EXPECT_EQ(Screen(), (std::vector<std::string>{"connecting " + Id(4) + " at=1000", "connected " + Id(4) + " at=1000",
                                                  "connected " + Id(5) + " at=1000"}));
    EXPECT_TRUE(state.cxCalls[0].connected);
}

// ---- requests and the error codes ----

TEST_F(CallScreenTest, FailuresReachTheCoreWithTheirCodes)
{
    using D = cx::ErrorDomain;
    enum Path { INCOMING, START, END, HOLD, GROUP, DTMF, MUTE };
    struct Case {
        Path path;
        cx::Error error;
        // The @ stands for the call id, which differs from row to row and is put in just before
        // the comparison. Failed incoming and start requests end the call with 20; failures on a
        // running call are reported with 25. Two rows expect nothing: a start whose UUID already
        // exists, and mute.
        std::string core;   // "" nothing
        std::string trace;
    } cases[] = {
        {INCOMING, {D::IncomingCall, 1}, "20 \"@\" 2", "cxReportNewIncomingCall failed incoming-call error 1"},
        {INCOMING, {D::IncomingCall, 2}, "20 \"@\" 3", "cxReportNewIncomingCall failed incoming-call error 2"},
        {INCOMING, {D::IncomingCall, 3}, "20 \"@\" 4", "cxReportNewIncomingCall failed incoming-call error 3"},
        {INCOMING, {D::IncomingCall, 4}, "20 \"@\" 5", "cxReportNewIncomingCall failed incoming-call error 4"},
        {INCOMING, {D::Other, 9}, "20 \"@\" 1", "cxReportNewIncomingCall failed error 9"},
        {START, {D::RequestTransaction, 1}, "20 \"@\" 2", "cxRequestStartCall failed request-transaction error 1"},
        {START, {D::RequestTransaction, 2}, "20 \"@\" 6", "cxRequestStartCall failed request-transaction error 2"},
        {START, {D::RequestTransaction, 5}, "", "cxRequestStartCall failed request-transaction error 5"},
        {END, {D::RequestTransaction, 3}, "25 \"@\" 1", "cxRequestEndCall failed request-transaction error 3"},
        {END, {D::RequestTransaction, 4}, "25 \"@\" 7", "cxRequestEndCall failed request-transaction error 4"},
        {HOLD, {D::RequestTransaction, 5}, "25 \"@\" 3", "cxRequestSetHeldCall failed request-transaction error 5"},
        {HOLD, {D::RequestTransaction, 6}, "25 \"@\" 8", "cxRequestSetHeldCall failed request-transaction error 6"},
        {GROUP, {D::RequestTransaction, 7}, "25 \"@\" 9", "cxRequestSetGroupCall failed request-transaction error 7"},
        {DTMF, {D::RequestTransaction, 8}, "25 \"@\" 1", "cxRequestPlayDTMFCall failed request-transaction error 8"},
        {MUTE, {D::RequestTransaction, 6}, "", "cxRequestSetMutedCall failed request-transaction error 6"},
    };
    int n = 0x40;
    for (const Case& c : cases) {
        // A new id for each row keeps a record or timer of an earlier row from being taken for
        // this one's. The ids start at 0x41, away from the Id(1) used as the partner for grouping.
        n++;
        SCOPED_TRACE(c.trace);
        Use();
        std::u16string id = U(Id(n));
        // End, hold, group, digits and mute need a running call. It is completed here, so its own
        // report cannot use up the error queued below.
        if (c.path != INCOMING && c.path != START) {
            Incoming(n);
            screen.Complete();
        }
        Screen();
        Core(true);
        if (c.path == INCOMING) screen.incomingOutcomes.push_back(c.error);
        else screen.transactionOutcomes.push_back(c.error);
        switch (c.path) {
        case INCOMING: Incoming(n); break;
        case START: cs->formsCxRequestStartCall(id, u"1", u"x", false); break;
        case END: cs->formsCxRequestEndCall(id); break;
        case HOLD: cs->formsCxRequestSetHeldCall(id, true); break;
        case GROUP: cs->formsCxRequestSetGroupCall(id, U(Id(1))); break;
        case DTMF: cs->formsCxRequestPlayDTMF(id, u"5"); break;
        case MUTE: cs->formsCxRequestSetMutedCall(id, true); break;
        }
        EXPECT_EQ(Screen().size(), 1u);
        screen.Complete();
        std::vector<std::string> got = Core(true);
        std::vector<std::string> expected;
        // Grouping alone traces the request itself before the failure, with both call ids.
        if (c.path == GROUP) expected.push_back("0 \"cxRequestSetGroupCall " + Id(n) + " " + Id(1) + "\"");
        expected.push_back("0 \"" + c.trace + "\"");
        if (!c.core.empty()) {
            std::string line = c.core;
            line.replace(line.find('@'), 1, Id(n));
            expected.push_back(line);
        }
        EXPECT_EQ(got, expected);
        if (c.path == START) {
            EXPECT_EQ(Record(n), nullptr);
        }
        if (c.path == INCOMING) {
            // The failed incoming call keeps its record but released, while a failed start has
            // none at all.
            EXPECT_TRUE(Record(n)->released);
        }
        // Only a ring that succeeded starts the extension timer, and only the paths with a running
        // call had one.
        EXPECT_EQ(cs->nextTimer().has_value(), c.path != INCOMING && c.path != START);
        // The records go first, then the clock jumps past the 50 s of the timer. It fires without
        // finding its call, so the next row begins with no timer waiting.
        state.cxCalls.clear();
        At(clock + 100);
    }
}

TEST_F(CallScreenTest, RequestsBecomeTransactionsOnlyWhenTheyChangeSomething)
{
    Use();
    Incoming(1);
    Incoming(2);
    screen.Complete();
    Screen();
    Shell();
    // Nine requests lead to five transactions. A hold that matches the record is dropped, which
    // also covers the repeated one, because the record takes the new value at the request and not
    // at the completion. Digits for an unknown call vanish without a word to the core.
    cs->formsCxRequestSetHeldCall(U(Id(1)), false);   // already so
    cs->formsCxRequestSetHeldCall(U(Id(1)), true);
    cs->formsCxRequestSetHeldCall(U(Id(1)), true);
    cs->formsCxRequestSetMutedCall(U(Id(1)), true);
    cs->formsCxRequestSetGroupCall(U(Id(1)), U(Id(2)));
    cs->formsCxRequestSetGroupCall(U(Id(1)), u"null");   // names no call: the core hears of it below
    cs->formsCxRequestPlayDTMF(U(Id(1)), u"12#");
    cs->formsCxRequestPlayDTMF(U(Id(9)), u"1");   // no such call
    cs->formsCxRequestEndCall(U(Id(2)));
    EXPECT_EQ(Screen(), (std::vector<std::string>{
                            "transaction held " + Id(1) + " 1", "transaction muted " + Id(1) + " 1",
                            "transaction group " + Id(1) + " with=" + Id(2),
                            "transaction dtmf " + Id(1) + " \"12#\" type=1", "transaction end " + Id(2)}));
    // The record is released when the end is requested, before the platform has answered, so the
    // audio session may go at once.
    EXPECT_TRUE(Record(2)->released);
    EXPECT_EQ(Shell(), std::vector<std::string>{"may deactivate"});
    EXPECT_EQ(Core(), std::vector<std::string>{"25 \"" + Id(1) + "\" 7"});
    // The transactions' actions come back to the provider's delegate: hold,
    // mute and group match what the records hold; the digits and the end are
    // the core's own, handed back as the platform does.
    screen.Complete();
    EXPECT_EQ(Core(), (std::vector<std::string>{"24 \"" + Id(1) + "\" \"12#\"", "20 \"" + Id(2) + "\" 0"}));
}

TEST_F(CallScreenTest, CleanUpKeepsTwoReleasedRecords)
{
    struct Case {
        std::vector<double> releasedAgo;   // seconds before the new report; -1 not released
        size_t left;
    } cases[] = {
        {{100, 100}, 2},            // never below two
        {{100, 100, 100}, 2},
        {{100, 90, 80, 70, 60}, 2},
        {{100, 20, 10}, 2},          // only the oldest is over 30 s
        {{30, 30, 30}, 3},           // exactly 30 s: kept
        {{31, 25, 20, 10}, 3},
        {{100, -1, -1, 90}, 4},      // two released: nothing goes
        {{100, -1, -1, 90, 80}, 4},  // running calls are never removed
        {{100, 25, 24, 23}, 3},      // the 30 s limit stops the clean-up before the count does
    };
    // Records stand oldest first. From the front, released ones over 30 s old are removed while
    // more than two released ones remain. For 31, 25, 20 and 10 s the first goes, then 25 stops
    // the work and three are left. With 100, 90 and 80 around two running calls only the 100 goes,
    // leaving four.
    for (const Case& c : cases) {
        state.cxCalls.clear();
        clock = 1000;
        for (size_t i = 0; i < c.releasedAgo.size(); i++) {
            CxCall r = CxCall::cxCallWithUUID(Uuid(Id(int(0x80 + i))), Uuid(Id(int(0x80 + i))), u"1", true, true,
                                              u"", false, 0);
            if (c.releasedAgo[i] >= 0) r.released_now(clock - c.releasedAgo[i]);
            state.cxCalls.push_back(r);
        }
        Incoming(1);
        // One is taken off for the record of the report that set off the clean-up.
        EXPECT_EQ(state.cxCalls.size() - 1, c.left) << c.releasedAgo.size() << " " << c.releasedAgo[0];
        // The newest releases stay.
        if (c.left < c.releasedAgo.size()) {
            // Removal from the front keeps the order, so the last of the original records now
            // stands at the end of those left, just before the new call.
            EXPECT_EQ(state.cxCalls[c.left - 1].conf_id, Uuid(Id(int(0x80 + c.releasedAgo.size() - 1))));
        }
    }
}

// ---- the user's actions ----

TEST_F(CallScreenTest, UsersActionsReachTheCore)
{
    Use();
    Incoming(1);
    screen.Complete();
    Shell();
    IosUuid u = Uuid(Id(1));
    struct Step {
        std::function<cx::Action::State()> act;
        std::vector<std::string> core;
    } steps[] = {
        {[&] { return screen.UserAnswer(u); }, {"19 \"" + Id(1) + "\""}},
        {[&] { return screen.UserHold(u, true); }, {"21 \"" + Id(1) + "\" 1"}},
        {[&] { return screen.UserHold(u, true); }, {}},
        {[&] { return screen.UserMute(u, true); }, {"22 \"" + Id(1) + "\" 1"}},
        {[&] { return screen.UserMute(u, true); }, {}},
        {[&] { return screen.UserMute(u, false); }, {"22 \"" + Id(1) + "\" 0"}},
        {[&] { return screen.UserDTMF(u, u"4*"); }, {"24 \"" + Id(1) + "\" \"4*\""}},
        {[&] { return screen.UserGroup(u, std::nullopt); }, {}},
        {[&] { return screen.UserHold(Uuid(Id(7)), true); }, {}},   // no record: fulfilled only
        {[&] { return screen.UserEnd(u); }, {"20 \"" + Id(1) + "\" 0"}},
    };
    // The steps build on one another, so their order counts. An action that leaves the record as
    // it is, such as the second hold or the second mute, is fulfilled but not passed on, which
    // keeps a value the core already has from being sent back to it.
    for (const Step& s : steps) {
        EXPECT_EQ(s.act(), cx::Action::Fulfilled);
        EXPECT_EQ(Core(), s.core);
    }
    EXPECT_TRUE(state.cxCalls[0].released && state.cxCalls[0].connected);
    EXPECT_EQ(Shell(), (std::vector<std::string>{"configure audio", "may deactivate"}));
    screen.ActivateAudioSession();
    EXPECT_TRUE(state.audioSessionActivated);
    screen.DeactivateAudioSession();
    EXPECT_FALSE(state.audioSessionActivated);
    EXPECT_EQ(Shell(), (std::vector<std::string>{"activated 1", "activated 0"}));
    EXPECT_EQ(log, (std::vector<std::string>{"cxDidActivateAudioSession", "cxDidDeactivateAudioSession"}));
}

// Nothing the user does on a pushed call without a call id reaches the core:
// "null" there could name the wrong call.
TEST_F(CallScreenTest, ActionsOnARecordWithoutCallIdAreNotSent)
{
    Use();
    IosUuid u = Pushed(1).uuid;
    screen.UserHold(u, true);
    screen.UserMute(u, true);
    screen.UserDTMF(u, u"1");
    // The general notice about audio devices names no call and may go out. The message with the
    // route, call 36, carries the call id and must be missing here.
    cs->performAudioRouteChanged_(u, u"Headset");
    cs->setMicrophoneUnmute_();
    EXPECT_EQ(Core(), std::vector<std::string>{"1 \"DSP/AUDIO-DEVICES-UPDATED\" \"\""});
    // Hold and mute are still kept in the record, only not sent. The unmute of the microphone
    // above changed nothing either: the record stays muted and no transaction was requested.
    EXPECT_TRUE(state.cxCalls[0].held && state.cxCalls[0].muted);
    EXPECT_TRUE(Screen().empty());
}

TEST_F(CallScreenTest, StartActionOfThePlatformGoesToTheCoreAndGroupsWithTheFirstCall)
{
    Use();
    Incoming(1);
    Incoming(2);
    screen.Complete();
    Screen();
    Shell();
    cx::Uuid fresh = Uuid("0badc0de000000000000000000000001");
    EXPECT_EQ(screen.UserStart(fresh, {cx::HandleType::Generic, u"sip:al"}, u"Al", false), cx::Action::Fulfilled);
    EXPECT_EQ(Shell(), std::vector<std::string>{"configure audio"});
    EXPECT_EQ(Core(true), (std::vector<std::string>{"18 \"0badc0de000000000000000000000001\" \"sip:al\" \"Al\" 0"}));
    // The group request names a call id no record has yet: nothing more.
    EXPECT_TRUE(Screen().empty());
    // Once the call is known, the grouping goes to the screen.
    state.cxCalls.push_back(CxCall::cxCallWithUUID(fresh, fresh, u"", true, false, u"", false, clock));
    cx::Uuid other = Uuid("0badc0de000000000000000000000002");
    state.cxCalls.push_back(CxCall::cxCallWithUUID(other, other, u"", true, false, u"", false, clock));
    // Of the four running records the first in the list, call 1, becomes the partner, not the
    // latest one. The earlier start under the fresh UUID could not be grouped, because it had no
    // record at that moment.
    screen.UserStart(other, {cx::HandleType::PhoneNumber, u"5"}, u"", false);
    EXPECT_EQ(Screen(), std::vector<std::string>{"transaction group " + cx::uuid_text(other) + " with=" + Id(1)});
}

TEST_F(CallScreenTest, RouteChangesTellTheCoreWhenTheyMatter)
{
    struct Case {
        bool speakerBefore, switched, headsetBefore;
        const char16_t* device;
        bool sent;
        bool speakerAfter, headsetAfter;
    } cases[] = {
        {false, false, false, u"Handset", false, false, false},
        {false, false, false, u"Default", false, false, false},
        {false, false, false, u"Handsfree", true, true, false},
        {false, false, false, u"USB Headset", true, false, true},
        {true, false, false, u"Handset", false, false, false},
        {true, true, false, u"Handset", true, false, false},
        {false, false, true, u"Default", true, false, false},
    };
    Use();
    Incoming(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(ios_utf8(c.device));
        // All three flags are set for each row, since the call under test overwrites two of them.
        // The rows show what makes a change worth sending: speaker or headset coming in, a headset
        // going away, or the speaker going off after it had been switched. The speaker going off
        // without that is only noted in the flag.
        state.speakerphoneEnabled = c.speakerBefore;
        state.speakerphoneSwitched = c.switched;
        state.headsetEnabled = c.headsetBefore;
        // No UUID is given, so the module has to pick the running call itself; call 36 is expected
        // with the id of call 1.
        cs->performAudioRouteChanged_(std::nullopt, std::u16string(c.device));
        std::vector<std::string> expected;
        if (c.sent)
            expected = {"1 \"DSP/AUDIO-DEVICES-UPDATED\" \"\"",
                        "36 \"" + Id(1) + "\" \"" + ios_utf8(c.device) + "\""};
        EXPECT_EQ(Core(), expected);
        EXPECT_EQ(state.speakerphoneEnabled, c.speakerAfter);
        EXPECT_EQ(state.headsetEnabled, c.headsetAfter);
    }
    // Without a record nothing happens, the flags included.
    state.cxCalls[0].released_now(clock);
    // Set to true because "Handsfree" would clear it, as the table shows. If it is still true at
    // the end, both calls returned before touching the flags, one for want of a running call and
    // one because the UUID is unknown.
    state.headsetEnabled = true;
    cs->performAudioRouteChanged_(std::nullopt, u"Handsfree");
    cs->performAudioRouteChanged_(Uuid(Id(9)), u"Handsfree");
    EXPECT_TRUE(Core().empty());
    EXPECT_TRUE(state.headsetEnabled);
}

TEST_F(CallScreenTest, MicrophoneMuteOfTheAudioSideMutesEveryRunningCall)
{
    Use();
    Incoming(1);
    Incoming(2);
    Incoming(3);
    screen.Complete();
    cs->formsCxReportCallEnded(U(Id(2)), 2);
    Screen();
    // Goes through the records and asks for a mute only where the value changes: the ended call 2
    // is left out, and the second call finds calls 1 and 3 already muted.
    cs->setMicrophoneMute_();
    cs->setMicrophoneMute_();
    EXPECT_EQ(Screen(), (std::vector<std::string>{"transaction muted " + Id(1) + " 1",
                                                  "transaction muted " + Id(3) + " 1"}));
    cs->setMicrophoneUnmute_();
    EXPECT_EQ(Screen(), (std::vector<std::string>{"transaction muted " + Id(1) + " 0",
                                                  "transaction muted " + Id(3) + " 0"}));
}

TEST_F(CallScreenTest, UnclaimedCallsAreEndedByTheClearTimer)
{
    Use();
    IosUuid a = Pushed(1).uuid;
    Pushed(2).released_now(clock);
    // The report takes the first unclaimed record that is running. The list is then claimed,
    // released, waiting, and only the third is left for the timer.
    Incoming(1);   // claims the first pushed record
    IosUuid b = Pushed(3).uuid;
    screen.UserEnd(b);   // declined: only marked
    EXPECT_FALSE(state.cxCalls[2].released);
    cs->scheduleClearUnclaimedCalls(10);
    // A single timer serves all records, and the later call wins even though its time is earlier:
    // the clearing comes at 1002, not 1010. The jump to 1100 at the end would show a leftover of
    // the first one.
    cs->scheduleClearUnclaimedCalls(2);   // replaces the pending one
    Screen();
    Shell();
    At(1001.9);
    EXPECT_TRUE(Screen().empty());
    At(1002);
    EXPECT_EQ(Screen(), std::vector<std::string>{"ended " + cx::uuid_text(b) + " reason=4 at=1002"});
    EXPECT_EQ(Core(true), std::vector<std::string>{"0 \"Clear unclaimed call cxReportCallEnded " + cx::uuid_text(b) + "\""});
    EXPECT_EQ(Shell(), std::vector<std::string>{"may deactivate"});
    EXPECT_TRUE(state.cxCalls[2].released);
    EXPECT_FALSE(state.cxCalls[0].released);
    EXPECT_EQ(state.cxCalls[0].uuid, a);
    At(1100);
    EXPECT_TRUE(Screen().empty());
}

TEST_F(CallScreenTest, PushesAndTheRegistrationScheduleTheClearing)
{
    struct Case {
        bool offhook, presentation;
        double after;
    } cases[] = {{false, false, 10}, {true, false, 2}, {false, true, 2}};
    // The core normally gets ten seconds to claim a pushed call. With the handset off hook or a
    // call already presented, the wait is two seconds. Each round replaces the timer of the one
    // before.
    for (const Case& c : cases) {
        state.hookstateOffhook = c.offhook;
        state.callPresentation = c.presentation;
        cs->pushReported();
        EXPECT_EQ(cs->nextTimer(), clock + c.after);
    }
    Use();
    cs->registrationUp();   // no unclaimed record: nothing changes
    EXPECT_EQ(cs->nextTimer(), clock + 2);
    clock += 100;
    IosUuid a = Pushed(1).uuid;
    // A call id that came with the push lets the module ask the core about the call, which is call
    // 37. The record without an id cannot be asked about, and the released one need not be. Both
    // open ones are still ended by the timer, because neither was claimed.
    Pushed(2).conf_id = Uuid(Id(2));   // the push carried its call id
    Pushed(3).released_now(clock);
    cs->registrationUp();
    cs->registrationUp();   // each record is checked once
    EXPECT_EQ(Core(), std::vector<std::string>{"37 \"" + Id(2) + "\""});
    EXPECT_TRUE(cs->hasUnclaimedCall());
    At(clock + 2);
    EXPECT_FALSE(cs->hasUnclaimedCall());
    std::vector<std::string> ended = Screen();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].compare(0, 39, "ended " + cx::uuid_text(a) + " "), 0);
}

TEST_F(CallScreenTest, EndReportClaimsAWaitingPushedRecord)
{
    Use();
    IosUuid p = Pushed(1).uuid;
    clock += 5;
    // No record has this call id, so the end claims the pushed record and closes it under the
    // push's UUID. Otherwise the phone would go on ringing for a call the core has given up. The
    // age of five seconds lets the end through without delay.
    cs->formsCxReportCallEnded(U(Id(1)), 5);
    EXPECT_EQ(Screen(), std::vector<std::string>{"ended " + cx::uuid_text(p) + " reason=5 at=1005"});
    EXPECT_TRUE(state.cxCalls[0].claimed && state.cxCalls[0].released);
    cs->formsCxReportCallEnded(U(Id(2)), 2);   // no record: nothing
    EXPECT_TRUE(Screen().empty());
}

TEST_F(CallScreenTest, ForwardersPassTheirArgumentsOn)
{
    cs->forms_event_webcam_added_(u"cam1", true, 90, u"ctx", std::nullopt);
    cs->forms_event_webcam_query_result_(u"q");
    cs->forms_event_webcam_failed_(u"cam1", u"ctx");
    cs->forms_event_call_error_(U(Id(1)), 6);
    cs->forms_event_open_permalink_(u"link");
    EXPECT_EQ(Core(), (std::vector<std::string>{"6 \"cam1\" 1 90 \"ctx\" nil", "8 \"q\"", "9 \"cam1\" \"ctx\"",
                                                "25 \"" + Id(1) + "\" 6", "38 \"link\""}));
}

// Through the bridge's own handler table the actions reach the core's
// call-screen entry points.
TEST_F(CallScreenTest, ActionsReachTheCoresEntryPoints)
{
    test_core::reset();
    IosClientCore table = test_core::table();
    ios_core_install(&table);
    // A second reader on the ring the fixture's recorder uses. Only this one is run until the ring
    // is empty, so the calls go through the real handler table into the test core and not into
    // coreCalls.
    ios_event real(toCore);
    ASSERT_EQ(1, real.init(ios_event_table, IOS_EVENT_CALLS));
    Use();
    Incoming(1);
    screen.Complete();
    IosUuid u = Uuid(Id(1));
    screen.UserAnswer(u);
    screen.UserDTMF(u, u"9");
    screen.UserEnd(u);
    while (!real.empty()) real.run_one();
    // The installed table is a local variable, so the pointer to it has to be withdrawn before the
    // test returns.
    ios_core_install(nullptr);
    EXPECT_EQ(test_core::entries,
              (std::vector<std::string>{"phone_cx_answer_call_action \"" + Id(1) + "\"",
                                        "phone_cx_play_dtmf_call_action \"" + Id(1) + "\" \"9\"",
                                        "phone_cx_end_call_action \"" + Id(1) + "\" 0"}));
}

// A shell with the least possible answers for the test on the loop. The country matters: with CN
// or CHN no provider would be made and the screen would stay empty.
struct QuietShell : UCallScreen {
    void CallScreenConfigureAudioSession() override {}
    void CallScreenAudioSessionActivated(int) override {}
    void CallScreenAudioSessionMayDeactivate() override {}
    std::optional<std::string> CallScreenRingtonePath(const IosString&) override { return std::nullopt; }
    std::string CallScreenIconTemplate() override { return ""; }
    bool CallScreenHideFromNativeCallList() override { return false; }
    std::string CallScreenLocaleCountry() override { return "DE"; }
    void CallScreenLog(const std::string&) override {}
};

// On a real loop the platform's completions and the module's timers run by
// themselves.
TEST(CallScreenLoop, CompletionsAndTimersRunOnTheLoop)
{
    debug->SetLogging(false);
    IIoMux* iomux = IIoMux::Create(true, 0);
    PhoneIosState state;
    auto start = std::chrono::steady_clock::now();
    state.now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    // The inner block ends the life of the timer, the module and the screen before the loop they
    // were given is deleted.
    QuietShell user;
    {
        cx::CallScreen screen(iomux);
        PhoneCallScreen cs(state, nullptr, nullptr, iomux, &screen, &user);
        cs.formsCxUse(true, u"r", false, 2, 5);
        cs.formsCxReportNewIncomingCall(U(Id(1)), u"1", u"A", std::nullopt, std::nullopt, 0);
        CxCall pushed = CxCall::cxCallWithUUID(Uuid(Id(0x70)), IosUuid{}, u"", false, true, u"", false, state.now());
        // Added after the incoming report, which would otherwise have claimed it. It is record 1
        // for that reason, and it is the one the poll watches.
        state.cxCalls.push_back(pushed);
        cs.scheduleClearUnclaimedCalls(0.05);
        std::vector<std::string> lines;
        TimerFn poll([&](ITimer* t) {
            for (const std::string& l : screen.Take()) lines.push_back(l);
            // Stops the loop once the clear timer has released the record, or after 30 s, so that
            // a failure ends in a failed check and not in a hang.
            if (state.cxCalls[1].released || state.now() > 30) iomux->OnShutdown();
            else t->Start(5);
        });
        ITimer pollTimer(iomux, &poll);
        pollTimer.Start(5);
        iomux->Run();
        for (const std::string& l : screen.Take()) lines.push_back(l);
        // One line each for the provider, the incoming call and the cleared one. The end is there
        // although the pushed record was only about 0.05 s old: clearing is not held back for two
        // seconds as an end reported by the core is.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1].compare(0, 10 + 32, "incoming " + Id(1) + " "), 0);
        EXPECT_EQ(lines[2].compare(0, 6 + 32 + 10, "ended " + Id(0x70) + " reason=4 "), 0);
        // The report's completion ran: the ringing extension waits.
        ASSERT_TRUE(cs.nextTimer().has_value());
        // The extension is due 50 s after the completion, which ran shortly after the start; 45
        // leaves room for a slow machine.
        EXPECT_GT(*cs.nextTimer(), 45.0);
        EXPECT_EQ(screen.waiting(), 0u);
    }
    delete iomux;
    debug->SetLogging(true);
}

}  // namespace
